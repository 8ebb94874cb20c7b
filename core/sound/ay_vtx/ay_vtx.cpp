// AY/YM emulation in chip ticks of 8 clocks. Each output sample runs a whole number of
// ticks; in each tick the tone, noise and envelope generators advance by
// clock / (8 * 44100 * ticks) of a step (16.16 fixed point, remainders kept), so a tone
// of period N sounds at clock / (16 N) whatever the clock. Every audible channel adds its
// level to a left and a right sum through level tables that hold the stereo gains.
#include "sound/ay_vtx/ay_vtx.h"

#include <cstring>

namespace {

constexpr int32_t kRate = 44100;
constexpr int kFrac = 16;
constexpr int32_t kMaxTicks = 16;       // keeps absurd clocks from slowing rendering
constexpr int kMaxNoiseShifts = 64;     // per tick, for the same reason
constexpr int32_t kFullScale = 24575;   // three channels at full volume
constexpr uint16_t kOn = 0xFFFF;

// Pan gains in percent: A left, A right, B left, B right, C left, C right.
constexpr int32_t kPresetsAy[kVtxayPresets][6] = {
    {100, 100, 100, 100, 100, 100}, {100, 33, 70, 70, 33, 100}, {100, 33, 33, 100, 70, 70},
    {70, 70, 100, 33, 33, 100},     {33, 100, 100, 33, 70, 70}, {70, 70, 33, 100, 100, 33},
    {33, 100, 70, 70, 100, 33},
};
constexpr int32_t kPresetsYm[kVtxayPresets][6] = {
    {100, 100, 100, 100, 100, 100}, {100, 5, 70, 70, 5, 100}, {100, 5, 5, 100, 70, 70},
    {70, 70, 100, 5, 5, 100},       {5, 100, 100, 5, 70, 70}, {70, 70, 5, 100, 100, 5},
    {5, 100, 70, 70, 100, 5},
};

constexpr uint16_t kVolumes[32] = {
    0,     0,     248,   450,   670,   826,   1010,  1239,  1552,  1919,  2314,
    2626,  3131,  3778,  4407,  5031,  5968,  7161,  8415,  9622,  11421, 13689,
    15957, 18280, 21759, 26148, 30523, 34879, 41434, 49404, 57492, 65535,
};

struct State {
  // Settings.
  int32_t chip_type = VTXAY_CHIP_AY;
  int32_t clock = kVtxayDefaultClock;
  int32_t preset = kVtxayDefaultPreset;

  // Tables.
  int32_t pan[6] = {};
  uint16_t volume[32] = {};
  int32_t level[6][32] = {};
  uint8_t envelope[16][128] = {};
  bool envelopes_built = false;

  // Derived values.
  int32_t ticks = 1;
  int32_t divisor = 1;
  uint64_t step = 1u << kFrac;  // generator advance per tick

  // Registers of the last frame.
  uint32_t tone_period[3] = {};
  uint32_t noise_period = 0;
  uint8_t mixer = 0;
  uint8_t amplitude[3] = {};
  uint32_t envelope_period = 0;
  uint16_t tone_off[3] = {};
  uint16_t noise_off[3] = {};

  // Running state.
  uint64_t tone_count[3] = {};
  uint64_t noise_count = 0;
  uint64_t envelope_count = 0;
  int envelope_shape = 0;
  int envelope_pos = 0;
  uint16_t tone_out[3] = {};
  uint16_t noise_out = 0;
  uint32_t noise_shift = 0xFFFF;
};
State s;

void build_envelopes() {
  for (int e = 0; e < 16; ++e) {
    bool hold = false;
    int dir = (e & 4) ? 1 : -1;
    int level = (e & 4) ? -1 : 32;
    for (int pos = 0; pos < 128; ++pos) {
      if (!hold) level += dir;
      if (level < 0 || level > 31) {
        if (e & 8) {
          if (e & 2) dir = -dir;
          level = dir > 0 ? 0 : 31;
          if (e & 1) {
            hold = true;
            level = dir > 0 ? 31 : 0;
          }
        } else {
          level = 0;
          hold = true;
        }
      }
      s.envelope[e][pos] = uint8_t(level);
    }
  }
  s.envelopes_built = true;
}

// Advances a counter by one tick's step against a period in whole ticks; returns how many
// times the period was reached in this tick, keeping the remainder. A counter already past
// a period that was just lowered reaches it once and starts again from 0, and a period of
// 0 is reached once at every tick.
inline uint32_t advance(uint64_t &count, uint32_t period) {
  const uint64_t p = uint64_t(period) << kFrac;
  if (count >= p) {
    count = 0;
    return 1;
  }
  count += s.step;
  if (count < p) return 0;
  count -= p;
  if (count < p) return 1;
  const uint64_t more = count / p;
  count -= more * p;
  return uint32_t(more) + 1;
}

inline void shift_noise() {
  const uint32_t r = s.noise_shift;
  s.noise_shift = (2 * r + 1) ^ (((r >> 16) ^ (r >> 13)) & 1);
}

}  // namespace

void vtxay_set_chip(int32_t chip_type, int32_t clock, int32_t preset) {
  s.chip_type = chip_type == -1 ? VTXAY_CHIP_AY : chip_type;
  s.clock = clock <= 0 ? kVtxayDefaultClock : clock;
  s.preset = preset < 0 || preset >= kVtxayPresets ? kVtxayDefaultPreset : preset;
}

void vtxay_make_envelopes() {
  if (!s.envelopes_built) build_envelopes();
  const int32_t(*presets)[6] = s.chip_type == VTXAY_CHIP_AY ? kPresetsAy : kPresetsYm;
  std::memcpy(s.pan, presets[s.preset], sizeof s.pan);

  for (int c = 0; c < 3; ++c) {
    s.tone_count[c] = 0;
    s.tone_out[c] = 0;
  }
  s.noise_count = 0;
  s.envelope_count = 0;
  s.noise_shift = 0xFFFF;
  s.noise_out = 0;
  s.envelope_shape = 0;
  s.envelope_pos = 0;
  // A new file starts from silent registers, not from the last frame of the one before.
  static const uint8_t kSilent[14] = {};
  vtxay_set_regs(kSilent);

  int32_t ticks = (s.clock / kRate) / 8;
  if (ticks < 1) ticks = 1;
  if (ticks > kMaxTicks) ticks = kMaxTicks;
  s.ticks = ticks;
  s.step = (uint64_t(s.clock) << kFrac) / (uint64_t(8) * kRate * uint64_t(ticks));

  std::memcpy(s.volume, kVolumes, sizeof s.volume);
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 32; ++i) s.level[k][i] = s.pan[k] * int32_t(s.volume[i]) / 100;

  const int32_t left = s.level[0][31] + s.level[2][31] + s.level[4][31];
  const int32_t right = s.level[1][31] + s.level[3][31] + s.level[5][31];
  s.divisor = ticks * (left > right ? left : right) / kFullScale;
  if (s.divisor < 1) s.divisor = 1;
}

void vtxay_set_regs(const uint8_t *r) {
  for (int c = 0; c < 3; ++c) {
    s.tone_period[c] = (r[2 * c] + 256u * r[2 * c + 1]) & 0xFFF;
    s.amplitude[c] = r[8 + c] & 0x1F;
    s.tone_off[c] = (r[7] >> c) & 1 ? kOn : 0;
    s.noise_off[c] = (r[7] >> (3 + c)) & 1 ? kOn : 0;
  }
  s.noise_period = r[6] & 0x1F;
  s.mixer = r[7];
  s.envelope_period = r[11] + 256u * r[12];
  if (r[13] != 0xFF) {
    s.envelope_shape = r[13] & 0x0F;
    s.envelope_pos = 0;
    s.envelope_count = 0;
  }
}

void vtxay_generate(int16_t *buffer, uint32_t samples) {
  const int32_t ticks = s.ticks, divisor = s.divisor;
  for (uint32_t n = 0; n < samples; ++n) {
    int32_t left = 0, right = 0;
    for (int32_t t = 0; t < ticks; ++t) {
      for (int c = 0; c < 3; ++c)
        if (advance(s.tone_count[c], s.tone_period[c]) & 1) s.tone_out[c] ^= kOn;

      uint32_t shifts = advance(s.noise_count, 2 * s.noise_period);
      if (shifts) {
        if (shifts > kMaxNoiseShifts) shifts = kMaxNoiseShifts;
        while (shifts--) shift_noise();
        s.noise_out = (s.noise_shift >> 16) & 1 ? kOn : 0;
      }

      if (const uint32_t steps = advance(s.envelope_count, s.envelope_period)) {
        int pos = s.envelope_pos + int(steps > 128 ? 64 + steps % 64 : steps);
        if (pos > 127) pos = 64 + (pos - 64) % 64;
        s.envelope_pos = pos;
      }
      const int env = s.envelope[s.envelope_shape][s.envelope_pos];

      for (int c = 0; c < 3; ++c) {
        if (!((s.tone_out[c] | s.tone_off[c]) & (s.noise_out | s.noise_off[c]))) continue;
        const uint8_t a = s.amplitude[c];
        const int index = (a & 0x10) ? env : 2 * (a & 0x0F) + 1;
        left += s.level[2 * c][index];
        right += s.level[2 * c + 1][index];
      }
    }
    buffer[2 * n] = int16_t(left / divisor);
    buffer[2 * n + 1] = int16_t(right / divisor);
  }
}

int32_t vtxay_ticks_per_sample() { return s.ticks; }
int32_t vtxay_divisor() { return s.divisor; }
