// Effects-DSP speed: 128-step programs with ring reads and writes on odd steps, run for
// 300 s of samples on the SCSP's and the AICA's DSP alone. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "sound/aica/aica_dsp.h"
#include "sound/scsp/scsp_dsp.h"

namespace {

int kSeconds = 300;  // a first argument overrides it (for profiling)
constexpr int kRate = 44100;

// Pseudo-random steps (the worst case for prediction); odd steps read and write the ring,
// plain and packed words alike.
template <class State>
void random_program(State &d) {
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, uint16_t(seed >> 16); };
  for (int i = 0; i < 128; ++i) {
    for (int j = 0; j < 4; ++j) d.MPRO[4 * i + j] = next();
    if (i & 1) d.MPRO[4 * i + 2] |= 0x6000;
  }
  for (auto &c : d.COEF) c = next();
  for (auto &m : d.MADRS) m = next();
  d.RBL = 0x8000;
  d.RBP = 1;
}

// A reverb-like program in the SCSP's layout: even steps scale an input into the
// accumulator, odd steps read the ring into MEMS (every other one also writes it back),
// TEMP taps and EFREG writes spread over the program.
template <class State>
void reverb_program(State &d, bool aica) {
  for (int i = 0; i < 128; ++i) {
    const bool odd = i & 1;
    const int tra = (i * 3) & 127, twa = i & 127, ira = (i / 2) % 48, iwa = (i / 2) % 32;
    const int masa = (i / 2) % 32, coef = i % 64;
    uint16_t *w = &d.MPRO[4 * i];
    const int twt = i % 4 == 0, iwt = odd;
    if (aica) {
      w[0] = uint16_t(tra << 9 | twt << 8 | twa << 1);
      w[1] = uint16_t((!odd) << 15 | 1 << 13 | ira << 7 | iwt << 6 | iwa << 1);
      w[3] = uint16_t(masa << 9);
    } else {
      w[0] = uint16_t(tra << 8 | twt << 7 | twa);
      w[1] = uint16_t((!odd) << 15 | 1 << 13 | ira << 6 | iwt << 5 | iwa);
      w[3] = uint16_t(coef << 9 | masa << 2);
    }
    w[2] = uint16_t((odd ? 0x2000 : 0) | (i % 4 == 1 ? 0x4000 : 0) |
                    (i % 8 == 6 ? 0x1000 | ((i / 8) % 16) << 8 : 0) | (i % 16 != 0 ? 1 : 0));
  }
  for (size_t k = 0; k < sizeof d.COEF / 2; ++k) d.COEF[k] = uint16_t(0x2000 + 0x123 * k);
  for (size_t k = 0; k < sizeof d.MADRS / 2; ++k) d.MADRS[k] = uint16_t(0x321 * k);
  d.RBL = 0x8000;
  d.RBP = 1;
}

template <class State, class Add, class Step>
void run(const char *name, State &d, Add add, Step step) {
  const auto t0 = std::chrono::steady_clock::now();
  const long samples = long(kSeconds) * kRate;
  uint64_t check = 0;
  for (long n = 0; n < samples; ++n) {
    for (int k = 0; k < 16; ++k) add(&d, int32_t((n * (k + 1)) & 0xFFFF) - 0x8000, k, 0);
    step(&d);
    for (int k = 0; k < 16; ++k) check = check * 31 + uint16_t(d.EFREG[k]);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The outputs, then the ring and the DSP's own memories, so any change in behaviour shows.
  for (uint32_t w = 0; w < d.ram_words; ++w)
    check = check * 31 + (uint32_t(d.ram[2 * w]) | uint32_t(d.ram[2 * w + 1]) << 8);
  for (int32_t v : d.TEMP) check = check * 31 + uint32_t(v);
  for (int32_t v : d.MEMS) check = check * 31 + uint32_t(v);
  std::printf("%s: %.1f x real time (checksum %016llx)\n", name, kSeconds / s,
              (unsigned long long)check);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) kSeconds = std::atoi(argv[1]);
  std::vector<uint8_t> saturn(0x80000), dreamcast(0x800000);
  for (int random = 0; random < 2; ++random) {
    auto scsp = std::make_unique<SCSPDSP_State>();
    scsp->ram = saturn.data();
    scsp->ram_words = 0x40000;
    if (random) random_program(*scsp); else reverb_program(*scsp, false);
    SCSPDSP_Begin(scsp.get());
    run(random ? "SCSP DSP, 128 random steps" : "SCSP DSP, 128-step reverb", *scsp,
        SCSPDSP_AddInput, SCSPDSP_Step);

    auto aica = std::make_unique<AICADSP_State>();
    aica->ram = dreamcast.data();
    aica->ram_words = 0x400000;
    if (random) random_program(*aica); else reverb_program(*aica, true);
    AICADSP_Begin(aica.get());
    run(random ? "AICA DSP, 128 random steps" : "AICA DSP, 128-step reverb", *aica,
        AICADSP_AddInput, AICADSP_Step);
  }
  return 0;
}
