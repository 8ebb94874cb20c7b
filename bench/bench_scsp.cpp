// Speed of the two sound chips alone, 60 s of audio each, one sample per render call as
// the engines call them: the Saturn chip with 32 looping 8- and 16-bit slots, both LFOs,
// FM and a 128-step DSP program with ring traffic; the Dreamcast chip with 64 slots (16 of
// them ADPCM), both LFOs and the same kind of DSP program. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sound/aica/aica.h"
#include "sound/scsp/scsp.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kSamples = kSeconds * 44100;

// One step of a busy program: MIXS input times a coefficient, TEMP traffic, ring reads and
// writes (odd steps), an effect output.
void dsp_step(int i, uint16_t *w) {
  w[0] = uint16_t(((i * 5) & 127) << 8 | 0x80 | (i & 127));
  w[1] = uint16_t(0x8000 | 0x2000 | ((0x20 + (i & 15)) << 6));
  w[2] = uint16_t(0x6000 | 0x1000 | ((i & 15) << 8) | (i & 1 ? 0x40 : 0) | 0x01);
  w[3] = uint16_t(((i & 63) << 9) | ((i & 31) << 2) | (i & 1));
}

template <class F>
double seconds(F &&f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char *name, double secs, uint64_t check) {
  std::printf("%s: %.1f x real time (checksum %llx)\n", name, kSeconds / secs,
              static_cast<unsigned long long>(check));
}

void bench_scsp() {
  static uint8_t ram[SCSP_RAM_SIZE];
  for (uint32_t i = 0; i < SCSP_RAM_SIZE; i++) ram[i] = uint8_t(i * 37 + (i >> 9));
  SCSP_Config cfg = {1, ram, 0, 0x02640164, 0, nullptr, 0, nullptr};
  SCSP_Start(&cfg);
  auto wr = [](uint32_t a, uint32_t d) { SCSP_WriteReg(a / 2, d, 0); };
  for (int n = 0; n < 32; n++) {
    const uint32_t base = 0x20 * n, sa = 0x1000 * n;
    wr(base + 0x00, (1 << 5) | (n & 1 ? 0x10 : 0) | (sa >> 16));
    wr(base + 0x02, sa & 0xFFFF);
    wr(base + 0x04, 16);
    wr(base + 0x06, 0x700 + 16 * n);
    wr(base + 0x08, 31 | (4 << 6) | (2 << 11));
    wr(base + 0x0A, (4 << 10) | (8 << 5) | 10);
    wr(base + 0x0C, n & 15);
    wr(base + 0x0E, (n & 3 ? (3 << 11) | (31 << 6) | 33 : 0));
    wr(base + 0x10, ((n % 3 + 15) & 15) << 11 | (n * 29 & 1023));  // OCT -1..1
    wr(base + 0x12, ((20 + n % 10) << 10) | ((n & 3) << 8) | (3 << 5) | ((n & 3) << 3) | 2);
    wr(base + 0x14, ((n & 15) << 3) | 5);
    wr(base + 0x16, (6 << 13) | ((n & 31) << 8) | (n < 16 ? (5 << 5) | (n & 31) : 0));
  }
  for (int i = 0; i < 64; i++) wr(0x700 + 2 * i, uint16_t(0x1000 + 97 * i));
  for (int i = 0; i < 32; i++) wr(0x780 + 2 * i, uint16_t(i * 211));
  const bool dsp = !std::getenv("QZ_BENCH_NO_DSP");
  for (int i = 0; i < 128 && dsp; i++) {
    uint16_t w[4];
    dsp_step(i, w);
    for (int j = 0; j < 4; j++) wr(0x800 + 8 * i + 2 * j, w[j]);
  }
  wr(0x402, (1 << 7) | 8);
  if (dsp) wr(0xBF0, 0);
  wr(0, SCSP_ReadReg(0) | 0x1000);  // slots start in attack: a key-off pass first
  for (int n = 0; n < 32; n++) wr(0x20 * n, (SCSP_ReadReg(0x10 * n) & 0x7FF) | 0x800);
  wr(0, SCSP_ReadReg(0) | 0x1000);
  uint64_t check = 0;
  const double secs = seconds([&] {
    int16_t l, r;
    int16_t *out[2] = {&l, &r};
    for (int j = 0; j < kSamples; j++) {
      SCSP_Render(0, nullptr, out, 1);
      check = check * 31 + uint16_t(l) + uint16_t(r);
    }
  });
  SCSP_Free();
  report("SCSP 32 slots, LFOs, FM, 128-step DSP", secs, check);
}

void bench_aica() {
  std::vector<uint8_t> ram(AICA_RAM_SIZE);
  for (uint32_t i = 0; i < AICA_RAM_SIZE; i++) ram[i] = uint8_t(i * 37 + (i >> 9));
  AICA_Config cfg = {1, ram.data(), 0, 0x02640164, 0, nullptr, 0, nullptr};
  AICA_Start(&cfg);
  auto wr = [](uint32_t a, uint32_t d) { AICA_WriteReg(a / 2, d, 0); };
  for (int n = 0; n < 64; n++) {
    const uint32_t base = 0x80 * n, sa = 0x10000 * n;
    const int pcms = n < 16 ? 2 + (n & 1) : n & 1;
    wr(base + 0x00, (1 << 9) | (pcms << 7) | (sa >> 16));
    wr(base + 0x04, sa & 0xFFFF);
    wr(base + 0x08, 32);
    wr(base + 0x0C, 0x2000 + 64 * n);
    wr(base + 0x10, 31 | (4 << 6) | (2 << 11));
    wr(base + 0x14, (4 << 10) | (8 << 5) | 10);
    wr(base + 0x18, ((n % 3 + 15) & 15) << 11 | (n * 29 & 1023));
    wr(base + 0x1C, ((20 + n % 10) << 10) | ((n & 3) << 8) | (3 << 5) | ((n & 3) << 3) | 2);
    wr(base + 0x20, (9 << 4) | (n & 15));
    wr(base + 0x24, (13 << 8) | (n & 31));
    wr(base + 0x28, (n & 15) << 8);
  }
  for (int k = 0; k < 16; k++) wr(0x2000 + 4 * k, (12 << 8) | (k & 31));
  for (int i = 0; i < 128; i++) wr(0x3000 + 4 * i, uint16_t(0x1000 + 97 * i));
  for (int i = 0; i < 64; i++) wr(0x3200 + 4 * i, uint16_t(i * 211));
  for (int i = 0; i < 128; i++) {
    uint16_t w[4];
    dsp_step(i, w);
    for (int j = 0; j < 4; j++) wr(0x3400 + 16 * i + 4 * j, w[j]);
  }
  wr(0x2804, (1 << 13) | 64);
  if (!std::getenv("QZ_BENCH_NO_DSP")) wr(0x3BFE, 0);
  for (int n = 0; n < 64; n++) wr(0x80 * n, (AICA_ReadReg(0x40 * n) & 0x3FFF) | 0x4000);
  wr(0, AICA_ReadReg(0) | 0x8000);
  uint64_t check = 0;
  const double secs = seconds([&] {
    int16_t l, r;
    int16_t *out[2] = {&l, &r};
    for (int j = 0; j < kSamples; j++) {
      AICA_Render(0, nullptr, out, 1);
      check = check * 31 + uint16_t(l) + uint16_t(r);
    }
  });
  AICA_Free();
  report("AICA 64 slots (16 ADPCM), LFOs, 128-step DSP", secs, check);
}

}  // namespace

// Optional argument "scsp" or "aica" runs one of the two.
int main(int argc, char **argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "aica") bench_scsp();
  if (only != "scsp") bench_aica();
  return 0;
}
