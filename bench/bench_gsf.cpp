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

// A THUMB loop (add, sub, eor, b) in ROM, entered from ARM.
Bytes thumb_rom_loop() { return words({0xE28F0001, 0xE12FFF10, 0x3A013101, 0xE7FB404B}); }

// A sound driver's shape: the VBlank handler (ARM, in ROM) calls a THUMB mixing loop of
// 40,000 instructions copied into on-chip RAM; FIFOs A and B are fed at 13379 Hz by timers 0
// and 1 through DMA 1 and 2; channels 1 and 4 sound; the main loop waits in SWI 5.
Bytes driver_mix() {
  Bytes img = words({
      0xE59F00E0, 0xE3A01403, 0xE59F20DC, 0xE4903004, 0xE4813004, 0xE1500002, 0x3AFFFFFB,
      0xE59F00CC, 0xE59F10CC, 0xE5801000, 0xE3A00301, 0xE3A01080, 0xE5C01084, 0xE59F10BC,
      0xE1C018B0, 0xE59F10B8, 0xE1C018B2, 0xE3A01080, 0xE5C01062, 0xE3A010F0, 0xE5C01063,
      0xE3A01B21, 0xE1C016B4, 0xE3A010F0, 0xE5C01079, 0xE59F1094, 0xE1C017BC, 0xE59F1090,
      0xE58010BC, 0xE59F108C, 0xE58010C0, 0xE59F1088, 0xE58010C8, 0xE59F1084, 0xE58010CC,
      0xE59F1080, 0xE58010C4, 0xE58010D0, 0xE59F1078, 0xE5801100, 0xE5801104, 0xE3A01008,
      0xE1C010B4, 0xE2802C02, 0xE3A01001, 0xE1C210B0, 0xE1C210B8, 0xEF050000, 0xEAFFFFFD,
      0xE92D4000, 0xE59F004C, 0xE1D010B2, 0xE1C010B2, 0xE59F0044, 0xE1A0E00F, 0xE12FFF10,
      0xE8BD4000, 0xE12FFF1E, 0x08000124, 0x08000134, 0x03007FFC, 0x080000C4, 0x00009977,
      0x0000FB0E, 0x00008023, 0x08001000, 0x040000A0, 0x08001100, 0x040000A4, 0xB6400004,
      0x0080FB1A, 0x04000200, 0x03000001, 0x191B4A02, 0x3A01089D, 0x4770D1FB, 0x00002710});
  img.resize(0x1000);
  // 120 s of samples at 13379 Hz for each FIFO, a sawtooth.
  for (int i = 0; i < 0x190000; ++i) img.push_back(uint8_t(i * 3));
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
  run("thumb-rom-loop", thumb_rom_loop());
  run("driver-mix", driver_mix());
  return 0;
}
