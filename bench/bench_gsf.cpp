// GSF engine speed: programs built in memory as ARM words, packed into a GSF container,
// 120 s of audio each through the engine's entry points. Prints "NAME: X x real time".
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channels.h"
#include "eng_gsf/gsf.h"

namespace {

constexpr int kSeconds = 120;
constexpr int kFramesPerCall = 735;
constexpr int kCalls = kSeconds * 60;

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w) put32(b, v);
  return b;
}

Bytes container(const Bytes &image) {
  Bytes program;
  put32(program, 0x08000000);
  put32(program, 0x08000000);
  put32(program, uint32_t(image.size()));
  program.insert(program.end(), image.begin(), image.end());
  uLongf zlen = compressBound(uLong(program.size()));
  Bytes z(zlen);
  compress2(z.data(), &zlen, program.data(), uLong(program.size()), 9);
  z.resize(zlen);
  Bytes f = {'P', 'S', 'F', 0x22};
  put32(f, 0);
  put32(f, uint32_t(z.size()));
  put32(f, uint32_t(crc32(0, z.data(), uInt(z.size()))));
  f.insert(f.end(), z.begin(), z.end());
  return f;
}

// Copies a four-instruction loop (add, subs, eor, b) into on-chip RAM and jumps there.
Bytes arm_iwram_loop() {
  return words({0xE3A00403, 0xE28F1008, 0xE891003C, 0xE880003C, 0xE1A0F000,  // copy, jump
                0xE2800001, 0xE2511001, 0xE0222000, 0xEAFFFFFB});            // the loop
}

// FIFO A on both sides, DMA 1 refilling it on timer 0 (2096 cycles per byte) from a square
// wave table at ROM 0x100; the main loop waits in SWI 5.
Bytes fifo_halt() {
  Bytes img = words({0xE3A00301, 0xE3A01080, 0xE5C01084, 0xE59F1030, 0xE1C018B2, 0xE59F102C,
                     0xE58010BC, 0xE59F1028, 0xE58010C0, 0xE3A01004, 0xE1C01CB4, 0xE59F101C,
                     0xE1C01CB6, 0xE59F1018, 0xE5801100, 0xEF050000, 0xEAFFFFFD, 0x00000B04,
                     0x08000100, 0x040000A0, 0x0000B640, 0x0080F7D0});
  img.resize(0x100);
  // 130 s of table at 8040 bytes a second.
  for (int i = 0; i < 0x110000; ++i) img.push_back((i & 31) < 16 ? 0x40 : 0xC0);
  return img;
}

void run(const char *name, const Bytes &image) {
  Bytes file = container(image);
  std::vector<int16_t> buf(kFramesPerCall * 2);
  if (gsf_start(file.data(), uint32_t(file.size())) != 1) {
    std::printf("%s: start failed\n", name);
    return;
  }
  uint64_t check = 0;
  double secs = 0;
  for (int i = 0; i < kCalls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    gsf_gen(buf.data(), kFramesPerCall);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  gsf_stop();
  std::printf("%s: %.1f x real time\n", name, kSeconds / secs);
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
}

}  // namespace

int main() {
  channel_enable_all();
  run("arm-iwram-loop", arm_iwram_loop());
  run("fifo-halt", fifo_halt());
  return 0;
}
