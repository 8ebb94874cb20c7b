// SAA1099: register writes, envelope stepping and sample-by-sample rendering.
#include "sound/saa1099/saa1099.h"

#include <cstring>
#include <initializer_list>
#include "engine.h"

namespace {

constexpr double kOutputRate = double(QZ_RATE);

struct Channel {
  // tone and noise hold the isolated register bit, so any nonzero value means on.
  int32_t frequency, tone, noise, octave;
  int32_t amp_left, amp_right;
  int32_t env_left, env_right;  // envelope factors 0-15, or 16 without an envelope
  double counter, rate;         // half-wave rate; 0 = not yet computed
  int32_t level;                // bit 0: the square wave's output
};

struct Noise {
  double counter, rate;
  uint32_t shift;
};

struct State {
  int32_t noise_params[2];
  int32_t env_enable[2], env_reverse_right[2], env_mode[2], env_bits[2], env_clock[2], env_step[2];
  int32_t all_enable;
  int32_t selected;
  Channel channels[6];
  Noise noise[2];
  double sample_rate = kOutputRate;  // output samples a second
};
State S;

// Amplitude table: n × 32767 / 16.
constexpr int32_t amplitude(int n) { return n * 32767 / 16; }

// Envelope shapes: eight modes of 64 levels, built from rising and falling runs of 16.
struct Shapes {
  uint8_t level[8][64];
  constexpr Shapes() : level() {
    // Per mode, the four quarters: 'u' up 0-15, 'd' down 15-0, '0' zero, 'f' fifteen.
    const char *quarters[8] = {"0000", "ffff", "d000", "dddd", "ud00", "udud", "u000", "uuuu"};
    for (int m = 0; m < 8; m++)
      for (int q = 0; q < 4; q++)
        for (int i = 0; i < 16; i++) {
          const char k = quarters[m][q];
          level[m][q * 16 + i] = uint8_t(k == 'u' ? i : k == 'd' ? 15 - i : k == 'f' ? 15 : 0);
        }
  }
};
constexpr Shapes kShapes;

// Half-waves a second. frequency is a byte, so the divisor stays between 256 and 511; octave 7
// with frequency 255 gives 4000000 / 256 = 15625.
inline double half_wave_rate(const Channel &c) {
  return double(31250 << c.octave) / double(511 - c.frequency);
}

// Moves the envelope of group g (channels 0-2 or 3-5) and sets its factors. It matters with the
// envelope off as well: the factors are 0 after a reset, and this call raises them to 16, which
// the later shift by 4 turns into unity.
void envelope_step(int g) {
  Channel *ch = S.channels + 3 * g;
  if (S.env_enable[g]) {
    // Bit 5 is kept once set: the steps run 0-63 and then repeat 32-63, so the first half plays
    // once. Mode 4 thus stays at zero after its triangle.
    const int32_t step = S.env_step[g] = ((S.env_step[g] + 1) & 0x3F) | (S.env_step[g] & 0x20);
    const int32_t mask = S.env_bits[g] ? 14 : 15;
    const int32_t level = kShapes.level[S.env_mode[g]][step];
    const int32_t left = level & mask;
    // With reversal, level 5 gives 5 left and 10 right; under mask 14 it gives 4 and 10.
    const int32_t right = S.env_reverse_right[g] ? ((15 - level) & mask) : left;
    for (int i = 0; i < 3; i++) {
      ch[i].env_left = left;
      ch[i].env_right = right;
    }
  } else {
    for (int i = 0; i < 3; i++) ch[i].env_left = ch[i].env_right = 16;
  }
}

}  // namespace

int32_t saa1099_reset() {
  S = State();
  return 1;
}

void saa1099_write_control(int, int value) {
  S.selected = value & 0x1F;
  // Selecting either envelope register acts as the external clock and steps both groups set for
  // it, whichever of the two was selected.
  if (S.selected == 0x18 || S.selected == 0x19) {
    if (S.env_clock[0]) envelope_step(0);
    if (S.env_clock[1]) envelope_step(1);
  }
}

void saa1099_write_data(int, int value) {
  value &= 0xFF;
  const int reg = S.selected;
  const int ch = reg & 7;
  switch (reg) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05:
      S.channels[ch].amp_left = amplitude(value & 0x0F);
      S.channels[ch].amp_right = amplitude((value >> 4) & 0x0F);
      break;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      // The running half-wave keeps its old rate; saa1099_update takes the new one at the next
      // level change.
      S.channels[ch].frequency = value;
      break;
    case 0x10: case 0x11: case 0x12: {
      const int first = 2 * (reg - 0x10);
      S.channels[first].octave = value & 7;
      S.channels[first + 1].octave = (value >> 4) & 7;
      break;
    }
    case 0x14:
      for (int i = 0; i < 6; i++) S.channels[i].tone = value & (1 << i);
      break;
    case 0x15:
      for (int i = 0; i < 6; i++) S.channels[i].noise = value & (1 << i);
      break;
    case 0x16:
      S.noise_params[0] = value & 3;
      S.noise_params[1] = (value >> 4) & 3;
      break;
    case 0x18: case 0x19: {
      const int g = reg - 0x18;
      S.env_reverse_right[g] = value & 1;
      S.env_mode[g] = (value >> 1) & 7;
      S.env_bits[g] = value & 0x10;
      S.env_clock[g] = value & 0x20;
      S.env_enable[g] = value & 0x80;
      // envelope_step increments before its lookup, so the first level used is that of step 1; the
      // factors stay as they were until then.
      S.env_step[g] = 0;
      break;
    }
    case 0x1C:
      S.all_enable = value & 1;
      if (value & 2)
        for (Channel &c : S.channels) {
          c.counter = 0.0;
          c.level = 0;
        }
      break;
    default: break;
  }
}

void saa1099_update(int, int16_t *left, int16_t *right, int count) {
  if (count <= 0) return;
  // While disabled, the counters stand still, and the sound later resumes where it stopped.
  if (!S.all_enable) {
    std::memset(left, 0, sizeof(int16_t) * size_t(count));
    std::memset(right, 0, sizeof(int16_t) * size_t(count));
    return;
  }
  static const double kNoiseRates[3] = {62500.0, 31250.0, 15625.0};
  // Setting 3 takes the rate of channel 0 or 3 as the last render left it, fixed for this whole
  // call; the three-entry table is not indexed then.
  for (int n = 0; n < 2; n++)
    S.noise[n].rate = S.noise_params[n] == 3 ? S.channels[3 * n].rate : kNoiseRates[S.noise_params[n]];

  // Registers stay as they are during a render, so each channel's next half-wave rate is
  // fixed; a rate not yet computed is taken before the first sample, as the first sample
  // would. The per-channel contributions change only at half-waves and envelope steps.
  const double out_rate = S.sample_rate;
  double cnt[6], rate[6], next[6];
  int32_t lvl[6], tl[6], tr[6], nl[6], nr[6];
  for (int ch = 0; ch < 6; ch++) {
    const Channel &c = S.channels[ch];
    next[ch] = half_wave_rate(c);
    // A changed pitch waits in next while rate finishes the half-wave in progress.
    rate[ch] = c.rate == 0.0 ? next[ch] : c.rate;
    cnt[ch] = c.counter;
    lvl[ch] = c.level;
  }
  // Levels and factors are non-negative: the divisions by 16 and 32 are shifts.
  auto contribution = [&](int ch) {
    const Channel &c = S.channels[ch];
    const int32_t al = c.amp_left * c.env_left, ar = c.amp_right * c.env_right;
    const bool tone = c.tone && (lvl[ch] & 1);
    tl[ch] = tone ? al >> 4 : 0;
    tr[ch] = tone ? ar >> 4 : 0;
    nl[ch] = c.noise ? al >> 5 : 0;
    nr[ch] = c.noise ? ar >> 5 : 0;
  };
  for (int ch = 0; ch < 6; ch++) contribution(ch);

  Noise &n0 = S.noise[0], &n1 = S.noise[1];
  for (int i = 0; i < count; i++) {
    int32_t l = 0, r = 0;
    // All ones while the noise bit is set, so the AND below passes the noise level or 0. Taken
    // before the generators move for this sample.
    const int32_t mask[2] = {-int32_t(n0.shift & 1), -int32_t(n1.shift & 1)};
#pragma GCC unroll 6
    for (int ch = 0; ch < 6; ch++) {
      // The counter loses rate per sample and regains out_rate per half-wave, which gives rate
      // flips a second; a rate above out_rate can flip more than once within a sample, hence the
      // loop.
      cnt[ch] -= rate[ch];
      if (__builtin_expect(cnt[ch] < 0.0, 0)) {
        do {
          rate[ch] = next[ch];
          cnt[ch] += out_rate;
          lvl[ch] ^= 1;
          contribution(ch);
          // Channels 1 and 4 clock the envelopes of their groups at each half-wave, unless the
          // external clock is chosen.
          const int g = ch == 1 ? 0 : ch == 4 ? 1 : -1;
          if (g >= 0 && !S.env_clock[g]) {
            envelope_step(g);
            // All three channels take the new factors, but the group's first channel has already
            // been added to this sample, so it changes from the next one.
            for (int k = 3 * g; k < 3 * g + 3; k++) contribution(k);
          }
        } while (cnt[ch] < 0.0);
      }
      l += tl[ch] - (nl[ch] & mask[ch >= 3]);
      r += tr[ch] - (nr[ch] & mask[ch >= 3]);
    }
    for (Noise *n : {&n0, &n1}) {
      n->counter -= n->rate;
      while (n->counter < 0.0) {
        n->counter += out_rate;
        const uint32_t s = n->shift;
        // The inverted feedback lets the register start from 0, where a plain XOR would stay
        // stuck.
        n->shift = (s << 1) | (((s >> 14) ^ (s >> 6) ^ 1) & 1);
      }
    }
    left[i] = int16_t(l / 6);
    right[i] = int16_t(r / 6);
  }
  for (int ch = 0; ch < 6; ch++) {
    Channel &c = S.channels[ch];
    c.counter = cnt[ch];
    c.rate = rate[ch];
    c.level = lvl[ch];
  }
}

// Gives 0 for a channel out of range, and until a render with the output enabled has run since the
// reset.
double saa1099_half_wave_rate(int channel) {
  return channel >= 0 && channel < 6 ? S.channels[channel].rate : 0.0;
}
int32_t saa1099_amplitude(int channel, int right) {
  if (channel < 0 || channel >= 6) return 0;
  return right ? S.channels[channel].amp_right : S.channels[channel].amp_left;
}
int32_t saa1099_envelope_factor(int channel, int right) {
  if (channel < 0 || channel >= 6) return 0;
  return right ? S.channels[channel].env_right : S.channels[channel].env_left;
}
