/*
 * Computes the lookup tables that slot playback reads instead of doing floating-point math per
 * sample: pitch, envelope gains and rates, LFO waves with their depth rows, and level-and-pan
 * gains. scsp_build_tables fills SCSP_Tables and ends with scsp_seed_noise, which can be run again
 * alone to restart the noise. Waves and depth rows must exist before fill_factors composes them
 * into the factors scsp_lfo looks up. scsp_build_levels stands apart and writes to the caller's
 * arrays.
 */
#include "sound/scsp/scsp_voice.h"

#include <cmath>
#include "engine.h"

namespace {

const double kAttackMs[64] = {
    100000, 100000, 8100, 6900, 6000, 4800, 4000, 3400, 3000, 2400, 2000, 1700, 1500,
    1200,   1000,   860,  760,  600,  500,  430,  380,  300,  250,  220,  190,  150,
    130,    110,    95,   76,   63,   55,   47,   38,   31,   27,   24,   19,   15,
    13,     12,     9.4,  7.9,  6.8,  6.0,  4.7,  3.8,  3.4,  3.0,  2.4,  2.0,  1.8,
    1.6,    1.3,    1.1,  0.93, 0.85, 0.65, 0.53, 0.44, 0.4,  0.35, 0,    0};
const double kDecayMs[64] = {
    100000, 100000, 118200, 101300, 88600, 70900, 59100, 50700, 44300, 35500, 29600,
    25300,  22200,  17700,  14800,  12700, 11100, 8900,  7400,  6300,  5500,  4400,
    3700,   3200,   2800,   2200,   1800,  1600,  1400,  1100,  920,   790,   690,
    550,    460,    390,    340,    270,   230,   200,   170,   140,   110,   98,
    85,     68,     57,     49,     43,    34,    28,    25,    22,    18,    14,
    12,     11,     8.5,    7.1,    6.1,   5.4,   4.3,   3.6,   3.1};
const double kLfoHz[32] = {0.17, 0.19, 0.23, 0.27, 0.34, 0.39, 0.45, 0.55, 0.68, 0.78, 0.92,
                           1.1,  1.39, 1.6,  1.87, 2.27, 2.87, 3.31, 3.92, 4.79, 6.15, 7.18,
                           8.6,  10.8, 14.4, 17.2, 21.5, 28.7, 43.1, 57.4, 86.1, 172.3};
const double kPitchCents[8] = {0, 7, 13.5, 27, 55, 112, 230, 494};
const double kAmpDb[8] = {0, 0.4, 0.8, 1.5, 3, 6, 12, 24};
const double kTlDb[8] = {0.4, 0.8, 1.5, 3, 6, 12, 24, 48};

// Spreads 1023 levels over ms milliseconds of samples, as a 10.16 step. A time of 0 would divide
// by zero; it gives 1024 levels instead, enough to end an attack on its first sample.
int32_t rate_entry(double ms) {
  return ms == 0 ? 0x4000000 : int32_t(1023000.0 / (ms * double(QZ_RATE)) * 65536.0);
}

void fill_factors(SCSP_Tables *t, int wave) {
  for (int d = 0; d < 8; d++)
    for (int i = 0; i < 256; i++) {
      // Depth rows are ×256, so 16 brings them to the ×4096 that scsp_lfo_step shifts out again.
      // The wave runs from -128 to 127, hence the +128.
      t->pfactor[wave][d][i] = 16 * t->pscale[d][t->pwave[wave][i] + 128];
      t->afactor[wave][d][i] = 16 * t->ascale[d][t->awave[wave][i]];
    }
}

}  // namespace

void scsp_build_tables(SCSP_Tables *t) {
  for (int i = 0; i < 1024; i++) {
    const float cents = float(1200.0 * std::log2((1024.0 + i) / 1024.0));
    const float hz = float(std::pow(2.0, cents / 1200.0) * double(QZ_RATE));
    t->pitch[i] = uint32_t(double(hz) * 4096.0);
    // Level 1023 is 0 dB and gives 4096; level 0 is about -95.9 dB and truncates to 0.
    t->env[i] = int32_t(4096.0 * std::pow(10.0, (3.0 * i - 3069.0) / 32.0 / 20.0));
  }
  for (int i = 0; i < 64; i++) {
    // Rate indices 0 and 1 stand still, whatever time the ms tables hold for them.
    t->attack[i] = i < 2 ? 0 : rate_entry(kAttackMs[i]);
    t->decay[i] = i < 2 ? 0 : rate_entry(kDecayMs[i]);
  }
  for (int i = 0; i < 32; i++)
    t->lfo_step[i] = int32_t(float(256.0 * kLfoHz[i] / double(QZ_RATE)) * 256.0f);
  for (int i = 0; i < 256; i++) {
    t->pwave[0][i] = i < 128 ? i : i - 256;
    t->awave[0][i] = 255 - i;
    t->pwave[1][i] = i < 128 ? 127 : -128;
    t->awave[1][i] = i < 128 ? 255 : 0;
    t->pwave[2][i] = i < 64 ? 2 * i : i < 128 ? 255 - 2 * i : i < 192 ? 256 - 2 * i : 2 * i - 511;
    t->awave[2][i] = i < 128 ? 255 - 2 * i : 2 * i - 256;
  }
  for (int d = 0; d < 8; d++)
    for (int j = 0; j < 256; j++) {
      t->pscale[d][j] = int32_t(256.0 * std::pow(2.0, (j - 128) * kPitchCents[d] / 128.0 / 1200.0));
      t->ascale[d][j] = int32_t(256.0 * std::pow(10.0, -j * kAmpDb[d] / 256.0 / 20.0));
    }
  for (int w = 0; w < 3; w++) fill_factors(t, w);
  scsp_seed_noise(t);
}

// Needs pscale and ascale already built, because fill_factors reads them. The seed must not be 0,
// or xorshift would yield only zeros.
void scsp_seed_noise(SCSP_Tables *t) {
  uint32_t x = 0x2F6B1D35u;  // xorshift32, fixed seed
  for (int i = 0; i < 256; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const int32_t r = int32_t(x >> 24);
    // 128 - r reaches 128 for r = 0, one past the depth rows: held at 127.
    t->pwave[3][i] = r == 0 ? 127 : 128 - r;
    t->awave[3][i] = r;
  }
  fill_factors(t, 3);
}

void scsp_build_levels(int32_t *left, int32_t *right, int sdl_bits, const double *sdl_db) {
  double tl_gain[256], pan_gain[16];
  for (int tl = 0; tl < 256; tl++) {
    double db = 0;
    for (int b = 0; b < 8; b++)
      if (tl & (1 << b)) db += kTlDb[b];
    tl_gain[tl] = std::pow(10.0, -db / 20.0);
  }
  // Each pan step takes off 3 dB, but step 15 mutes the side completely.
  for (int p = 0; p < 16; p++) pan_gain[p] = p == 15 ? 0.0 : std::pow(10.0, -3.0 * p / 20.0);
  for (int sdl = 0; sdl < (1 << sdl_bits); sdl++) {
    const double s = sdl == 0 ? 0.0 : std::pow(10.0, sdl_db[sdl] / 20.0);
    for (int pan = 0; pan < 32; pan++)
      for (int tl = 0; tl < 256; tl++) {
        const int i = (sdl << 13) | (pan << 8) | tl;
        const double t = tl_gain[tl], q = pan_gain[pan & 15];
        const int32_t full = int32_t(4.0 * t * s * 4096.0);
        const int32_t panned = int32_t(4.0 * q * t * s * 4096.0);
        // Bit 4 of pan picks the side that is lowered. With TL 0 and a 0 dB send, pan 2 gives left
        // 8211 and right 16384; pan 18 swaps them.
        left[i] = pan & 16 ? full : panned;
        right[i] = pan & 16 ? panned : full;
      }
  }
}
