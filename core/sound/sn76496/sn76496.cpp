// SN76496 PSG: tone and noise channels integrated per output sample, stepped from edge to edge.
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

namespace {

// High time, in 1/65536 of a sample, of each sample of a run: per channel the output only
// changes at its edges, so runs between edges add one constant and only the samples that
// hold an edge are integrated exactly. Channels step independently within one update.
// A channel's high time in one sample is at most 65536, so four of them times the loudest
// level (10922) stay below 2^32 and the sums fit 32 bits.
constexpr int kChunk = 1024;

// One tone channel over n samples; adds high time x vol into acc when `sound`.
void step_tone(int c, uint32_t *acc, int n, int64_t vol, bool sound) {
  int64_t cnt = chip.count[c];
  int o = chip.output[c];
  const int64_t per = chip.period[c];
  const uint32_t level = uint32_t(kStep * vol);
  int s = 0;
  while (s < n) {
    // Samples before the one in which the countdown runs out.
    int64_t k = (cnt - 1) >> 16;
    if (k > n - s) k = n - s;
    if (k > 0) {
      if (o && sound)
        for (int j = s; j < s + int(k); ++j) acc[j] += level;
      cnt -= k * kStep;
      s += int(k);
      if (s == n) break;
    }
    int64_t high = o ? cnt : 0;
    cnt -= kStep;
    // Each pair of half-periods that elapsed whole leaves the level unchanged and adds one
    // half-period of high time; an odd count toggles once at the end.
    const int64_t m = -cnt < per ? 1 : (-cnt) / per + 1;  // additions until positive
    cnt += m * per;
    high += (m >> 1) * per;
    if (m & 1) {
      o ^= 1;
      if (o) high += per;
    }
    if (o) high -= cnt;
    if (sound) acc[s] += uint32_t(high * vol);
    ++s;
  }
  chip.count[c] = cnt;
  chip.output[c] = o;
}

// The noise channel: a shift of the register at every countdown, output its low bit.
void step_noise(uint32_t *acc, int n, int64_t vol, bool sound) {
  int64_t cnt = chip.count[3];
  int o = chip.output[3];
  uint32_t rng = chip.rng;
  const uint32_t feedback = chip.noise_fb;
  const int64_t nper = chip.period[3];
  const uint32_t level = uint32_t(kStep * vol);
  int s = 0;
  while (s < n) {
    int64_t k = (cnt - 1) >> 16;
    if (k > n - s) k = n - s;
    if (k > 0) {
      if (o && sound)
        for (int j = s; j < s + int(k); ++j) acc[j] += level;
      cnt -= k * kStep;
      s += int(k);
      if (s == n) break;
    }
    int64_t left = kStep, high = 0;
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
    if (sound) acc[s] += uint32_t(high * vol);
    ++s;
  }
  chip.count[3] = cnt;
  chip.output[3] = o;
  chip.rng = rng;
}

}  // namespace

void sn76496_update(int16_t *buffer, int n) {
  if (n <= 0) return;
  // A silent channel only counts down: its countdown is carried past the whole update, so
  // it meets no edge in it and keeps its level.
  const int64_t whole = kStep * n;
  for (int c = 0; c < 4; ++c)
    if (chip.volume[c] == 0 && chip.count[c] <= whole) chip.count[c] += whole;
  while (n > 0) {
    const int part = n < kChunk ? n : kChunk;
    const int64_t span = kStep * part;
    uint32_t acc[kChunk];
    bool any = false;
    for (int c = 0; c < 4; ++c) {
      const int64_t vol = chip.volume[c];
      if (vol == 0) {
        chip.count[c] -= span;
        continue;
      }
      const bool sound = (chip.mute >> c) & 1;
      if (sound && !any) {
        for (int j = 0; j < part; ++j) acc[j] = 0;
        any = true;
      }
      if (c < 3) step_tone(c, acc, part, vol, sound);
      else step_noise(acc, part, vol, sound);
    }
    if (any) {
      for (int s = 0; s < part; ++s) {
        const uint32_t u = acc[s] < 0x7FFF0000u ? acc[s] : 0x7FFF0000u;
        const int32_t v = buffer[s] + int32_t(u >> 18);
        buffer[s] = int16_t(v > 32767 ? 32767 : v);
      }
    }
    buffer += part;
    n -= part;
  }
}
