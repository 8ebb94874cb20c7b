// SN76496 PSG: tone and noise channels integrated per output sample.
#include "sound/sn76496/sn76496.h"

#include <cstdint>

namespace {

constexpr int64_t kStep = 65536;  // one output sample, in 1/65536

const int32_t kVolumeTable[16] = {10922, 10922, 10922, 10922, 10922, 10361, 8230, 6537,
                                  5193,  4125,  3276,  2602,  2067,  1642,  1304, 0};

// Largest step kept: a clock of a few Hz would otherwise give periods beyond any use.
// Periods stay well inside 64 bits even times 2 x 1023.
constexpr int64_t kMaxStep = int64_t(1) << 40;

struct Chip {
  int32_t rate = 0;
  int64_t step = 1;            // half-period of period value 1, samples x 65536
  int32_t reg[8] = {};
  int32_t last_reg = 0;
  int32_t volume[4] = {};      // current amplitude per channel
  int64_t period[4] = {};      // half-periods
  int64_t count[4] = {};       // countdowns to the next edge
  int32_t output[4] = {};      // 0 or 1
  uint32_t rng = 0x0F35;
  uint32_t noise_fb = 0;       // 0 until the first noise-control write; survives resets
  uint32_t mute = 15;
};

Chip chip;

int64_t compute_step(uint32_t clock, int32_t rate) {
  if (clock == 0) return kMaxStep;
  long double s = (long double)rate * 65536.0L * 16.0L / (long double)clock;
  if (s >= (long double)kMaxStep) return kMaxStep;
  int64_t v = (int64_t)s;
  return v < 1 ? 1 : v;
}

void set_tone_period(int r) {
  int c = r >> 1;
  int64_t p = chip.step * chip.reg[r];
  chip.period[c] = p == 0 ? chip.step : p;
  if (r == 4 && (chip.reg[6] & 3) == 3) chip.period[3] = 2 * chip.period[2];
}

void reset_state() {
  for (int i = 0; i < 4; ++i) {
    chip.period[i] = chip.step;
    chip.count[i] = chip.step;
    chip.volume[i] = 0;
  }
  for (int i = 0; i < 8; i += 2) {
    chip.reg[i] = 0;
    chip.reg[i + 1] = 0x0F;
  }
  chip.last_reg = 0;
  chip.mute = 15;
  for (int i = 0; i < 3; ++i) chip.output[i] = 0;
  chip.rng = 0x0F35;
  chip.output[3] = 1;
}

}  // namespace

int sn76496_init(uint32_t clock, uint32_t rate) {
  chip.rate = int32_t(rate > 0x7FFFFFFFu ? 0x7FFFFFFFu : rate);
  chip.step = compute_step(clock, chip.rate);
  reset_state();
  return 0;
}

void sn76496_reset() { reset_state(); }

void sn76496_set_clock(uint32_t clock) { chip.step = compute_step(clock, chip.rate); }

void sn76496_set_mute(int tone1, int tone2, int tone3, int noise) {
  chip.mute = (tone1 ? 1u : 0u) | (tone2 ? 2u : 0u) | (tone3 ? 4u : 0u) | (noise ? 8u : 0u);
}

void sn76496_write(uint8_t data) {
  if (data & 0x80) {
    int r = (data >> 4) & 7;
    int c = r >> 1;
    chip.last_reg = r;
    chip.reg[r] = (chip.reg[r] & 0x3F0) | (data & 0x0F);
    switch (r) {
      case 1: case 3: case 5: case 7:
        chip.volume[c] = kVolumeTable[data & 0x0F];
        break;
      case 0: case 2: case 4:
        set_tone_period(r);
        break;
      case 6: {
        int n = chip.reg[6];
        chip.noise_fb = (n & 4) ? 0x14002u : 0x8000u;
        n &= 3;
        chip.period[3] = n == 3 ? 2 * chip.period[2] : chip.step << (5 + n);
        chip.rng = 0x0F35;
        chip.output[3] = 1;
        break;
      }
    }
  } else {
    int r = chip.last_reg;
    if (r == 0 || r == 2 || r == 4) {
      chip.reg[r] = (chip.reg[r] & 0x0F) | ((data & 0x3F) << 4);
      set_tone_period(r);
    }
  }
}

void sn76496_update(int16_t *buffer, int n) {
  if (n <= 0) return;
  const int64_t span = kStep * n;
  for (int i = 0; i < 4; ++i)
    if (chip.volume[i] == 0 && chip.count[i] <= span) chip.count[i] += span;

  const int64_t vol0 = chip.volume[0], vol1 = chip.volume[1];
  const int64_t vol2 = chip.volume[2], vol3 = chip.volume[3];
  const uint32_t mute = chip.mute;
  const uint32_t feedback = chip.noise_fb;
  const int64_t nper = chip.period[3];
  int64_t count[4] = {chip.count[0], chip.count[1], chip.count[2], chip.count[3]};
  int out[4] = {chip.output[0], chip.output[1], chip.output[2], chip.output[3]};
  uint32_t rng = chip.rng;

  for (int s = 0; s < n; ++s) {
    int64_t h[4];
    for (int c = 0; c < 3; ++c) {
      int64_t high = 0;
      int64_t cnt = count[c];
      int o = out[c];
      if (o) high += cnt;
      cnt -= kStep;
      if (cnt <= 0) {
        // Each pair of half-periods that elapsed whole leaves the level unchanged and
        // adds one half-period of high time; an odd count toggles once at the end.
        const int64_t per = chip.period[c];
        // Additions until the countdown is positive (usually one).
        const int64_t m = -cnt < per ? 1 : (-cnt) / per + 1;
        cnt += m * per;
        high += (m >> 1) * per;
        if (m & 1) {
          o ^= 1;
          if (o) high += per;
        }
      }
      if (o) high -= cnt;
      count[c] = cnt;
      out[c] = o;
      h[c] = high;
    }
    {
      int64_t left = kStep, high = 0;
      int64_t cnt = count[3];
      int o = out[3];
      do {
        const int64_t next = cnt < left ? cnt : left;
        if (o) high += cnt;
        cnt -= next;
        if (cnt <= 0) {
          if (rng & 1) rng ^= feedback;
          rng >>= 1;
          o = rng & 1;
          cnt += nper;
          if (o) high += nper;
        }
        if (o) high -= cnt;
        left -= next;
      } while (left > 0);
      count[3] = cnt;
      out[3] = o;
      h[3] = high;
    }
    int64_t sum = 0;
    if (mute & 1) sum += h[0] * vol0;
    if (mute & 2) sum += h[1] * vol1;
    if (mute & 4) sum += h[2] * vol2;
    if (mute & 8) sum += h[3] * vol3;
    uint64_t u = uint32_t(sum);
    if (sum > 0xFFFFFFFFll) u = 0xFFFFFFFFull;
    if (u > 0x7FFF0000u) u = 0x7FFF0000u;
    const int32_t v = buffer[s] + int32_t(u >> 18);
    buffer[s] = int16_t(v > 32767 ? 32767 : v);
  }
  for (int c = 0; c < 4; ++c) {
    chip.count[c] = count[c];
    chip.output[c] = out[c];
  }
  chip.rng = rng;
}
