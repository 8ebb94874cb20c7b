// SSF engine speed: two SSF files built in memory, 300 s of audio each, through the engine's
// entry points. No installed renderer plays SSF, so there is no peer figure.
// Prints "NAME: X x real time". BENCH_SECONDS shortens the runs (for callgrind), BENCH_ONLY
// runs only the benchmarks whose name contains it.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytes.h"
#include "eng_ssf/ssf.h"
#include "engine.h"

namespace {

const int kSeconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 300;
constexpr uint32_t kFrames = 735;

using Bytes = std::vector<uint8_t>;

// Heavy driver (68000 words at 0): RBL 2 / RBP 32 (ring at byte 0x40000); COEF and MADRS
// copied from 0x1000, the 128-step program from 0x1200 (then its word at 0xBF0 written
// again, so that all 128 steps run), the 32 slots'
// words 1-15 from 0x1A00 and their word 0 last; a key-off pass, KYONB set on every slot, the
// key-on pass; then an endless loop over 8 KB at 0x20000 (load, add, rotate, eor, store,
// multiply, shift, dbra) that never idles.
const uint16_t kHeavyCode[] = {
    0x0007, 0xF000, 0x0000, 0x0008, 0x33FC, 0x0120, 0x0010, 0x0402, 0x41F8, 0x1000, 0x43F9, 0x0010,
    0x0700, 0x303C, 0x005F, 0x32D8, 0x51C8, 0xFFFC, 0x41F8, 0x1200, 0x43F9, 0x0010, 0x0800, 0x303C,
    0x01FF, 0x32D8, 0x51C8, 0xFFFC, 0x33F8, 0x13F0, 0x0010, 0x0BF0, 0x41F8, 0x1A00, 0x43F9, 0x0010,
    0x0000, 0x323C, 0x001F, 0x3418, 0x5489, 0x303C, 0x000E, 0x32D8, 0x51C8, 0xFFFC, 0x3342, 0xFFE0,
    0x51C9, 0xFFEC, 0x33FC, 0x1020, 0x0010, 0x0000, 0x43F9, 0x0010, 0x0000, 0x323C, 0x001F, 0x0051,
    0x0800, 0x43E9, 0x0020, 0x51C9, 0xFFF6, 0x0079, 0x1000, 0x0010, 0x0000, 0x41F9, 0x0002, 0x0000,
    0x383C, 0x07FF, 0x2218, 0xD481, 0xE69A, 0xB543, 0x3143, 0xFFFE, 0xCBC3, 0xE88D, 0x51CC, 0xFFEE,
    0x6000, 0xFFE0,
};

// One tone: slot 0 forward-looping a 64-sample 16-bit square at 0x4000, then bra.s to itself.
const uint16_t kToneCode[] = {
    0x0007, 0xF000, 0x0000, 0x0008, 0x33FC, 0x4000, 0x0010, 0x0002, 0x33FC, 0x0000, 0x0010, 0x0004,
    0x33FC, 0x0040, 0x0010, 0x0006, 0x33FC, 0x001F, 0x0010, 0x0008, 0x33FC, 0x3C00, 0x0010, 0x000A,
    0x33FC, 0xE000, 0x0010, 0x0016, 0x33FC, 0x1020, 0x0010, 0x0000, 0x33FC, 0x1820, 0x0010, 0x0000,
    0x60FE,
};

void put_be16(Bytes &image, uint32_t address, uint32_t v) {
  if (image.size() < address + 2) image.resize(address + 2, 0);
  image[address] = uint8_t(v >> 8);
  image[address + 1] = uint8_t(v);
}

template <size_t N> Bytes code_image(const uint16_t (&code)[N]) {
  Bytes image;
  for (size_t i = 0; i < N; i++) put_be16(image, uint32_t(2 * i), code[i]);
  return image;
}

// The tables the heavy driver copies: coefficients, ring addresses, every step with TEMP,
// MEMS, MIXS, COEF and ring reads and writes (the odd steps reach the ring), and the slots:
// 8- and 16-bit PCM looping from 0x10000, both LFOs at LFOF 20, FM from the stack, sends.
Bytes heavy_image() {
  Bytes image = code_image(kHeavyCode);
  for (uint32_t i = 0; i < 64; i++) put_be16(image, 0x1000 + 2 * i, (0x1000 + i * 0x1D3) & 0xFFF8);
  for (uint32_t i = 0; i < 32; i++) put_be16(image, 0x1080 + 2 * i, (i * 0x3A1) & 0x7FFF);
  for (uint32_t i = 0; i < 128; i++) {
    const uint32_t a = 0x1200 + 8 * i;
    put_be16(image, a, (i << 8) | 0x80 | ((i + 3) & 0x7F));
    put_be16(image, a + 2, 0xA000 | ((0x20 + (i & 15)) << 6) | 0x20 | (i & 31));
    put_be16(image, a + 4, 0x6000 | 0x1000 | ((i & 15) << 8) | 0x80 | ((i & 3) << 4) | (i & 1));
    put_be16(image, a + 6, ((i & 63) << 9) | ((i & 31) << 2) | (i & 3));
  }
  for (uint32_t n = 0; n < 32; n++) {
    const uint32_t words[16] = {0x0020 | ((n & 1) << 4) | 0x0001,
                                (n * 0x400) & 0xFFFF,
                                0x0010,
                                0x0300,
                                0x001F,
                                0x3C00 | 10,
                                n * 2,
                                0x2000 | (0x1F << 6) | 0x21,
                                ((n % 3) << 11) | (n * 29),
                                (20 << 10) | ((n & 3) << 8) | (3 << 5) | (((n + 1) & 3) << 3) | 2,
                                ((n & 15) << 3) | 5,
                                (5 << 13) | ((n & 31) << 8) | (3 << 5) | ((31 - n) & 31),
                                0, 0, 0, 0};
    for (uint32_t k = 0; k < 16; k++) put_be16(image, 0x1A00 + 32 * n + 2 * k, words[k]);
  }
  uint32_t x = 12345;
  for (uint32_t a = 0x10000; a < 0x19000; a += 2) {
    x = x * 1103515245 + 12345;
    put_be16(image, a, x >> 16);
  }
  return image;
}

Bytes tone_image() {
  Bytes image = code_image(kToneCode);
  for (uint32_t i = 0; i < 64; i++) put_be16(image, 0x4000 + 2 * i, i < 32 ? 8192 : uint16_t(-8192));
  return image;
}

// An SSF container around the program (load address 0, then the image).
Bytes ssf_file(const Bytes &image) {
  Bytes program(4, 0);
  program.insert(program.end(), image.begin(), image.end());
  uLongf n = compressBound(uLong(program.size()));
  Bytes comp(n);
  compress2(comp.data(), &n, program.data(), uLong(program.size()), 9);
  comp.resize(n);
  Bytes f = {'P', 'S', 'F', 0x11};
  f.resize(16, 0);
  bytes_put_le32(f.data() + 8, uint32_t(comp.size()));
  bytes_put_le32(f.data() + 12, uint32_t(crc32(0, comp.data(), uInt(comp.size()))));
  f.insert(f.end(), comp.begin(), comp.end());
  return f;
}

void run(const char *name, Bytes file) {
  const char *only = std::getenv("BENCH_ONLY");
  if (only && !std::strstr(name, only)) return;
  if (ssf_start(file.data(), uint32_t(file.size())) != 1) {
    std::printf("%s: did not start\n", name);
    return;
  }
  std::vector<int16_t> buf(kFrames * 2);
  uint64_t check = 0;
  double secs = 0;
  const int calls = kSeconds * 60;
  for (int i = 0; i < calls; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    ssf_gen(buf.data(), kFrames);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  ssf_stop();
  std::printf("%s: %.1f x real time (checksum %016llx)\n", name, kSeconds / secs, (unsigned long long)check);
}

}  // namespace

int main() {
  run("SSF heavy (32 slots, LFOs, FM, 128-step DSP with ring, busy 68000)", ssf_file(heavy_image()));
  run("SSF one tone", ssf_file(tone_image()));
  return 0;
}
