// AY/YM emulation in chip ticks of 8 clocks. Each output sample runs a whole number of
// ticks; in each tick the tone, noise and envelope generators advance by
// clock / (8 * QZ_RATE * ticks) of a step (16.16 fixed point, remainders kept), so a tone
// of period N sounds at clock / (16 N) whatever the clock. Every audible channel adds its
// level to a left and a right sum through level tables that hold the stereo gains.
#include "sound/ay_vtx/ay_vtx.h"

#include <cstring>
#include "engine.h"

namespace {

constexpr int32_t kRate = int32_t(QZ_RATE);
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

// Advances a counter by one tick's step against a limit (a period in whole ticks, in
// fixed point); returns how many times the period was reached in this tick, keeping the
// remainder. A counter already past a period that was just lowered reaches it once and
// starts again from 0, and a period of 0 is reached once at every tick.
inline uint32_t advance(uint64_t &count, uint64_t limit, uint64_t step) {
  count += step;
  if (count < limit) return 0;
  if (count - step >= limit) {
    count = 0;
    return 1;
  }
  count -= limit;
  if (count < limit) return 1;
  const uint64_t more = count / limit;
  count -= more * limit;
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
  // The running state in locals for the loop, written back at the end.
  const int32_t ticks = s.ticks, divisor = s.divisor;
  const uint64_t step = s.step;
  uint64_t tone_count[3] = {s.tone_count[0], s.tone_count[1], s.tone_count[2]};
  uint64_t tone_limit[3], noise_count = s.noise_count, envelope_count = s.envelope_count;
  uint32_t tone_out[3], tone_off[3], noise_off[3], fixed_index[3];
  bool follows_envelope[3];
  for (int c = 0; c < 3; ++c) {
    tone_limit[c] = uint64_t(s.tone_period[c]) << kFrac;
    tone_out[c] = s.tone_out[c];
    tone_off[c] = s.tone_off[c];
    noise_off[c] = s.noise_off[c];
    follows_envelope[c] = (s.amplitude[c] & 0x10) != 0;
    fixed_index[c] = 2u * (s.amplitude[c] & 0x0F) + 1;
  }
  const uint64_t noise_limit = uint64_t(2 * s.noise_period) << kFrac;
  const uint64_t envelope_limit = uint64_t(s.envelope_period) << kFrac;
  const uint8_t *shape = s.envelope[s.envelope_shape];
  int envelope_pos = s.envelope_pos;
  uint32_t noise_out = s.noise_out;

  // Levels of the channels that sound in the current state.
  auto mix = [&](int32_t &left, int32_t &right) {
    const uint32_t env = shape[envelope_pos];
    for (int c = 0; c < 3; ++c) {
      if (!((tone_out[c] | tone_off[c]) & (noise_out | noise_off[c]))) continue;
      const uint32_t index = follows_envelope[c] ? env : fixed_index[c];
      left += s.level[2 * c][index];
      right += s.level[2 * c + 1][index];
    }
  };
  int32_t steady_left = 0, steady_right = 0;
  mix(steady_left, steady_right);

  // Generators with period 0 step at every tick; they are free-running when what they
  // drive cannot be heard (a channel that cannot sound, or a gate the mixer holds open).
  bool can_sound[3], tone_free[3], noise_free = noise_limit == 0, envelope_free = envelope_limit == 0;
  for (int c = 0; c < 3; ++c) {
    can_sound[c] = follows_envelope[c] || s.level[2 * c][fixed_index[c]] != 0 ||
                   s.level[2 * c + 1][fixed_index[c]] != 0;
    tone_free[c] = tone_limit[c] == 0 && (tone_off[c] || !can_sound[c]);
    if (can_sound[c] && !noise_off[c]) noise_free = false;
    if (follows_envelope[c] && can_sound[c]) envelope_free = false;
  }

  const uint64_t span = step * uint64_t(ticks);
  for (uint32_t n = 0; n < samples; ++n) {
    int32_t left = 0, right = 0;
    if ((tone_free[0] || tone_count[0] + span < tone_limit[0]) &&
        (tone_free[1] || tone_count[1] + span < tone_limit[1]) &&
        (tone_free[2] || tone_count[2] + span < tone_limit[2]) &&
        (noise_free || noise_count + span < noise_limit) &&
        (envelope_free || envelope_count + span < envelope_limit)) {
      // Nothing that is heard changes within this sample: every tick sounds the same.
      for (int c = 0; c < 3; ++c) {
        if (!tone_free[c]) {
          tone_count[c] += span;
        } else {
          tone_count[c] = 0;
          if (ticks & 1) tone_out[c] ^= kOn;
        }
      }
      if (!noise_free) {
        noise_count += span;
      } else {
        noise_count = 0;
        for (int32_t t = 0; t < ticks; ++t) shift_noise();
        noise_out = (s.noise_shift >> 16) & 1 ? kOn : 0;
      }
      if (!envelope_free) {
        envelope_count += span;
      } else {
        envelope_count = 0;
        envelope_pos += ticks;
        if (envelope_pos > 127) envelope_pos = 64 + (envelope_pos - 64) % 64;
      }
      left = ticks * steady_left;
      right = ticks * steady_right;
    } else {
      for (int32_t t = 0; t < ticks; ++t) {
        for (int c = 0; c < 3; ++c)
          if (advance(tone_count[c], tone_limit[c], step) & 1) tone_out[c] ^= kOn;

        if (uint32_t shifts = advance(noise_count, noise_limit, step)) {
          if (shifts > kMaxNoiseShifts) shifts = kMaxNoiseShifts;
          while (shifts--) shift_noise();
          noise_out = (s.noise_shift >> 16) & 1 ? kOn : 0;
        }

        if (const uint32_t steps = advance(envelope_count, envelope_limit, step)) {
          int pos = envelope_pos + int(steps > 128 ? 64 + steps % 64 : steps);
          if (pos > 127) pos = 64 + (pos - 64) % 64;
          envelope_pos = pos;
        }
        mix(left, right);
      }
      steady_left = steady_right = 0;
      mix(steady_left, steady_right);
    }
    buffer[2 * n] = int16_t(left / divisor);
    buffer[2 * n + 1] = int16_t(right / divisor);
  }

  for (int c = 0; c < 3; ++c) {
    s.tone_count[c] = tone_count[c];
    s.tone_out[c] = uint16_t(tone_out[c]);
  }
  s.noise_count = noise_count;
  s.envelope_count = envelope_count;
  s.envelope_pos = envelope_pos;
  s.noise_out = uint16_t(noise_out);
}

int32_t vtxay_ticks_per_sample() { return s.ticks; }
int32_t vtxay_divisor() { return s.divisor; }
