// DSF engine speed: two DSF files built in memory, 300 s of audio each, through the engine's
// entry points. No installed renderer plays DSF, so there is no peer figure.
// Prints "NAME: X x real time".
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"
#include "eng_dsf/dsf.h"
#include "engine.h"

namespace {

int g_seconds = 300;
constexpr uint32_t kFrames = 735;
constexpr uint32_t kTable = 0x1000;  // (board address, value) pairs, ended by address 0
constexpr uint32_t kCode = 0x40;     // the driver, after the vectors

using Bytes = std::vector<uint8_t>;

void put32(Bytes &ram, uint32_t address, uint32_t v) {
  if (ram.size() < address + 4) ram.resize(address + 4, 0);
  bytes_put_le32(ram.data() + address, v);
}
void put16(Bytes &ram, uint32_t address, uint32_t v) {
  if (ram.size() < address + 2) ram.resize(address + 2, 0);
  bytes_put_le16(ram.data() + address, v);
}
uint32_t branch(uint32_t cond, uint32_t from, uint32_t to) {
  return (cond << 28) | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}

// The driver: stores every pair of the table (32-bit stores), then runs `tail`.
//   mov r4, #0x1000 / loop: ldr r0, [r4], #4 / cmp r0, #0 / beq tail / ldr r1, [r4], #4 /
//   str r1, [r0] / b loop
Bytes driver(const std::vector<uint32_t> &tail) {
  Bytes ram;
  put32(ram, 0, branch(0xE, 0, kCode));
  for (uint32_t v = 4; v < kCode; v += 4) put32(ram, v, 0xEAFFFFFE);
  const uint32_t loop = kCode + 4, end = kCode + 28;
  const uint32_t code[] = {0xE3A04A01, 0xE4940004, 0xE3500000, branch(0x0, kCode + 12, end),
                           0xE4941004, 0xE5801000, branch(0xE, kCode + 24, loop)};
  uint32_t a = kCode;
  for (uint32_t w : code) put32(ram, a, w), a += 4;
  for (uint32_t w : tail) put32(ram, a, w), a += 4;
  return ram;
}

struct Table {
  Bytes &ram;
  uint32_t at = kTable;
  void w(uint32_t chip, uint32_t value) {
    put32(ram, at, 0x800000 + chip);
    put32(ram, at + 4, value);
    at += 8;
  }
  void end() { put32(ram, at, 0); }
};

// 64 slots (0-15 ADPCM looping over 4,000 codes at 0x100000, the others 16- and 8-bit PCM
// looping over a 1,024-sample saw at 0x10000), both LFOs on every slot, sends to all 16
// mixer inputs, and a 128-step DSP program whose odd steps read and write a 32K-word ring.
// The ARM7 then loops for ever over load, add, eor with a shift and store.
Bytes heavy_ram() {
  // mov r6, #0x8000 / busy: add r2, r2, r3 / eor r3, r2, r3, lsl #3 / ldr r5, [r6] /
  // add r5, r5, r2 / str r5, [r6, #4] / b busy
  const uint32_t busy = kCode + 32;
  Bytes ram = driver({0xE3A06902, 0xE0822003, 0xE0223183, 0xE5965000, 0xE0855002, 0xE5865004,
                      branch(0xE, busy + 20, busy)});
  for (uint32_t i = 0; i < 1024; i++) put16(ram, 0x10000 + 2 * i, (i * 64 - 32768) & 0xFFFF);
  uint32_t seed = 1;
  for (uint32_t i = 0; i < 2000; i++) {
    seed = seed * 1103515245 + 12345;
    if (ram.size() < 0x100000 + i + 1) ram.resize(0x100000 + i + 1, 0);
    ram[0x100000 + i] = uint8_t(seed >> 16);
  }
  Table t{ram};
  t.w(0x2804, 0x4000 | 0x100);  // RBL 2 (32K words), ring at word 0x40000
  for (uint32_t i = 0; i < 128; i++) t.w(0x3000 + 4 * i, (0x1000 + i * 0x1D3) & 0xFFF8);
  for (uint32_t i = 0; i < 64; i++) t.w(0x3200 + 4 * i, (i * 0x3A1) & 0x7FFF);
  for (uint32_t i = 0; i < 128; i++) {
    const uint32_t a = 0x3400 + 16 * i;
    t.w(a, (i << 9) | 0x100 | (((i + 3) & 0x7F) << 1));
    t.w(a + 4, 0xA000 | ((0x20 + (i & 15)) << 7) | 0x40 | ((i & 31) << 1));
    t.w(a + 8, 0x6000 | 0x1000 | ((i & 15) << 8) | 0x80 | ((i & 3) << 4) | (i & 1));
    t.w(a + 12, ((i & 63) << 9) | ((i & 1) << 8) | ((i & 1) << 7));  // the last one starts the DSP
  }
  for (uint32_t k = 0; k < 16; k++) t.w(0x2000 + 4 * k, 0x0A00 | (k * 2));
  for (uint32_t n = 0; n < 64; n++) {
    const uint32_t b = 0x80 * n;
    const bool adpcm = n < 16;
    const uint32_t sa = adpcm ? 0x100000 : 0x10000;
    const uint32_t pcms = adpcm ? 2 : (n & 1);
    t.w(b + 0x04, sa & 0xFFFF);
    t.w(b + 0x08, adpcm ? 100 : 0);
    t.w(b + 0x0C, adpcm ? 4000 : (pcms == 1 ? 2048 : 1024));
    t.w(b + 0x10, 0x001F);
    t.w(b + 0x14, 0x3C00 | 10);
    t.w(b + 0x18, (((n % 3) + 15) & 15) << 11 | ((n * 37) & 0x3FF));
    t.w(b + 0x1C, (20 << 10) | (2 << 8) | (3 << 5) | (1 << 3) | 3);
    t.w(b + 0x20, 0x80 | (n & 15));
    t.w(b + 0x24, 0x0A00 | (n & 31));
    t.w(b + 0x28, 20 << 8);
    t.w(b + 0x00, 0x4000 | 0x200 | (pcms << 7) | (sa >> 16));
  }
  t.w(0x00, 0xC000 | 0x200 | (2 << 7) | (0x100000 >> 16));  // the key-on pass
  t.end();
  return ram;
}

// Slot 0 forward-looping a 64-sample 16-bit square at 0x10000; the ARM7 branches to itself.
Bytes tone_ram() {
  Bytes ram = driver({0xEAFFFFFE});
  for (uint32_t i = 0; i < 64; i++) put16(ram, 0x10000 + 2 * i, i < 32 ? 8192 : 0xE000);
  Table t{ram};
  t.w(0x04, 0x0000);
  t.w(0x08, 0);
  t.w(0x0C, 64);
  t.w(0x10, 0x001F);
  t.w(0x14, 0x3C1F);
  t.w(0x24, 0x0F00);
  t.w(0x00, 0xC000 | 0x200 | 1);
  t.end();
  return ram;
}

Bytes container(const Bytes &ram) {
  Bytes program(4, 0);  // load address 0
  program.insert(program.end(), ram.begin(), ram.end());
  uLongf clen = compressBound(uLong(program.size()));
  Bytes comp(clen);
  compress2(comp.data(), &clen, program.data(), uLong(program.size()), 9);
  comp.resize(clen);
  Bytes file = {'P', 'S', 'F', 0x12};
  file.resize(16, 0);
  bytes_put_le32(file.data() + 8, uint32_t(comp.size()));
  bytes_put_le32(file.data() + 12, uint32_t(crc32(0, comp.data(), uInt(comp.size()))));
  file.insert(file.end(), comp.begin(), comp.end());
  return file;
}

uint64_t g_check;  // of the last run's output

double run(Bytes file) {
  if (dsf_start(file.data(), uint32_t(file.size())) != 1) {
    std::fprintf(stderr, "the file did not start\n");
    return 0;
  }
  dsf_command(COMMAND_RESTART, 0);
  std::vector<int16_t> buf(kFrames * 2);
  long long sum = 0;
  g_check = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < g_seconds * 60; i++) {
    dsf_gen(buf.data(), kFrames);
    for (int16_t v : buf) {
      sum += v < 0 ? -v : v;
      g_check = g_check * 31 + uint16_t(v);
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  dsf_stop();
  if (sum == 0) std::fprintf(stderr, "(silent output)\n");
  return g_seconds / secs;
}

}  // namespace

// bench_dsf [SECONDS [heavy|tone]]
int main(int argc, char **argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) g_seconds = std::atoi(argv[1]);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "heavy") {
    const double x = run(container(heavy_ram()));
    std::printf("DSF heavy (64 slots, 16 ADPCM, LFOs, 128-step DSP with ring, busy ARM7): %.1f x real time (checksum %016llx)\n",
                x, (unsigned long long)g_check);
  }
  if (only.empty() || only == "tone") {
    const double x = run(container(tone_ram()));
    std::printf("DSF one tone: %.1f x real time (checksum %016llx)\n", x, (unsigned long long)g_check);
  }
  return 0;
}
