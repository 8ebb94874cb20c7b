// AY-3-8910: integer, event-driven rendering. One output sample is 32768 time units and
// every period is held in those units, so a sample integrates the time each channel was
// high between the noise generator's events: area-averaged output without a filter.
#include "sound/ay8910/ay8910.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kUnit = 32768;             // time units per output sample
constexpr int64_t kMaxPeriod = 0x3FFFFFFF;   // keeps count + period inside 32 bits

struct Chip {
  int32_t rate;
  int32_t latch;
  uint8_t regs[16];
  uint32_t step;  // time units in 8 chip clocks
  int32_t period[3], noise_period, env_period;
  int32_t count[3], noise_count, env_count;
  uint32_t volume[3];
  uint32_t env_volume;
  uint8_t env_flag[3];
  uint8_t output[3];
  uint8_t noise_output;
  int8_t env_pos;
  uint8_t hold, alternate, attack, holding;
  int32_t rng;
  uint32_t vol_table[32];
};

Chip chips[AY8910_CHIPS];


Chip *get(int chip) { return chip >= 0 && chip < AY8910_CHIPS ? &chips[chip] : nullptr; }

uint32_t compute_step(int32_t rate, int32_t clock) {
  const double s = (double(rate) * kUnit * 8 + double(clock / 2)) / double(clock);
  return s < 1 ? 0 : s > double(kMaxPeriod) ? uint32_t(kMaxPeriod) : uint32_t(s);
}

// A period in time units: at least 1, so no rendering loop can stand still.
int32_t units(int64_t v) { return v < 1 ? 1 : v > kMaxPeriod ? int32_t(kMaxPeriod) : int32_t(v); }

void adjust(int32_t &count, int32_t old_period, int32_t new_period) {
  count += new_period - old_period;
  if (count <= 0) count = 1;
}

}  // namespace

bool ay8910_reference = false;

int32_t ay8910_init(int chip, int32_t clock, int32_t rate) {
  Chip *p = get(chip);
  if (!p) return 0;
  std::memset(p, 0, sizeof *p);
  p->rate = rate;
  if (clock > 0) p->step = compute_step(rate, clock);
  double x = 32767;
  for (int i = 31; i >= 1; i--) {
    p->vol_table[i] = uint32_t(x + 0.5);
    x /= 1.188502227;
  }
  p->vol_table[0] = 0;
  return 0;
}

void ay8910_set_clock(int chip, int32_t clock) {
  Chip *p = get(chip);
  if (p && clock > 0) p->step = compute_step(p->rate, clock);
}

void ay8910_reset(int chip) {
  Chip *p = get(chip);
  if (!p) return;
  p->latch = 0;
  p->rng = 1;
  p->output[0] = p->output[1] = p->output[2] = 0;
  p->noise_output = 0xFF;
  for (int r = 0; r <= 13; r++) ay8910_write_reg(chip, r, 0);
}

int32_t ay8910_read(int) { return 0; }

void ay8910_write(int chip, int a0, int value) {
  Chip *p = get(chip);
  if (!p) return;
  if ((a0 & 1) == 0) p->latch = value & 0x0F;
  else ay8910_write_reg(chip, p->latch, value);
}

void ay8910_write_reg(int chip, int reg, int value) {
  Chip *p = get(chip);
  if (!p || reg < 0 || reg > 15) return;
  p->regs[reg] = uint8_t(value);
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      const int ch = reg >> 1;
      p->regs[ch * 2 + 1] &= 0x0F;
      const int64_t n = p->regs[ch * 2 + 1] * 256 + p->regs[ch * 2];
      const int32_t old = p->period[ch];
      p->period[ch] = units(n ? n * p->step : int64_t(p->step));
      adjust(p->count[ch], old, p->period[ch]);
      break;
    }
    case 6: {
      p->regs[6] &= 0x1F;
      const int32_t old = p->noise_period;
      p->noise_period = units(p->regs[6] ? int64_t(p->regs[6]) * p->step : int64_t(p->step));
      adjust(p->noise_count, old, p->noise_period);
      break;
    }
    case 8: case 9: case 10: {
      const int ch = reg - 8;
      p->regs[reg] &= 0x1F;
      p->env_flag[ch] = p->regs[reg] & 0x10;
      const int level = p->regs[reg] & 0x0F;
      p->volume[ch] = p->env_flag[ch] ? p->env_volume : level ? p->vol_table[level * 2 + 1] : p->vol_table[0];
      break;
    }
    case 11: case 12: {
      const int64_t n = p->regs[12] * 256 + p->regs[11];
      const int32_t old = p->env_period;
      p->env_period = units(n ? n * p->step : int64_t(p->step / 2));
      adjust(p->env_count, old, p->env_period);
      break;
    }
    case 13: {
      p->regs[13] &= 0x0F;
      const uint8_t v = p->regs[13];
      p->attack = (v & 0x04) ? 0x1F : 0x00;
      if (!(v & 0x08)) {
        p->hold = 1;
        p->alternate = p->attack;
      } else {
        p->hold = v & 0x01;
        p->alternate = v & 0x02;
      }
      p->env_count = p->env_period;
      p->env_pos = 31;
      p->holding = 0;
      p->env_volume = p->vol_table[31 ^ p->attack];
      for (int ch = 0; ch < 3; ch++)
        if (p->env_flag[ch]) p->volume[ch] = p->env_volume;
      break;
    }
    default: break;  // R7 is read by the renderer; R14, R15 only stored
  }
}

// Steps one tone generator through a span of `next` units: count is the time to its next
// toggle, period its half period; returns the time its output was high in the span.
static inline int32_t tone_span(int32_t &count, int32_t &o, int32_t period, int32_t next) {
  const int32_t c = count - next;
  if (c > 0) {  // no toggle in this span: the common case
    count = c;
    return o ? next : 0;
  }
  int32_t acc = o ? count : 0;
  count = c;
  while (count <= 0) {
    count += period;
    if (count > 0) {
      o ^= 1;
      if (o) acc += period;
      break;
    }
    count += period;  // two half periods: one high, one low
    acc += period;
  }
  if (o) acc -= count;
  return acc;
}

// The reference rendering, sample by sample. G holds the channels whose noise is enabled:
// only they are cut at the noise generator's events (the stepping of a tone does not depend
// on where a span is cut), the others step through each sample as one span.
template <unsigned G>
static void render_reference(Chip *p, int16_t *buf_a, int16_t *buf_b, int16_t *buf_c, int n) {
  const uint32_t r7 = p->regs[7];
  // The generators live in locals while the block renders.
  int32_t count_a = p->count[0], count_b = p->count[1], count_c = p->count[2];
  int32_t out_a = p->output[0], out_b = p->output[1], out_c = p->output[2];
  const int32_t per_a = p->period[0], per_b = p->period[1], per_c = p->period[2];
  uint32_t vol_a = p->volume[0], vol_b = p->volume[1], vol_c = p->volume[2];
  int32_t noise_count = p->noise_count, rng = p->rng;
  const int32_t noise_period = p->noise_period;
  uint32_t noise_output = p->noise_output;
  int32_t env_count = p->env_count, env_pos = p->env_pos;
  const int32_t env_period = p->env_period;
  uint32_t attack = p->attack, holding = p->holding, env_volume = p->env_volume;
  const bool env_a = p->env_flag[0], env_b = p->env_flag[1], env_c = p->env_flag[2];
  const uint32_t *table = p->vol_table;

  uint32_t mask = noise_output | r7;
  for (int i = 0; i < n; i++) {
    int32_t acc_a = 0, acc_b = 0, acc_c = 0;
    if constexpr (!(G & 1)) acc_a = tone_span(count_a, out_a, per_a, kUnit);
    if constexpr (!(G & 2)) acc_b = tone_span(count_b, out_b, per_b, kUnit);
    if constexpr (!(G & 4)) acc_c = tone_span(count_c, out_c, per_c, kUnit);
    int32_t left = kUnit;
    while (left > 0) {
      const int32_t next = noise_count < left ? noise_count : left;
      // A channel with noise is heard in this span while the noise is high.
      if constexpr (G & 1) {
        const int32_t a = tone_span(count_a, out_a, per_a, next);
        if (mask & 0x08) acc_a += a;
      }
      if constexpr (G & 2) {
        const int32_t b = tone_span(count_b, out_b, per_b, next);
        if (mask & 0x10) acc_b += b;
      }
      if constexpr (G & 4) {
        const int32_t c = tone_span(count_c, out_c, per_c, next);
        if (mask & 0x20) acc_c += c;
      }
      noise_count -= next;
      if (noise_count <= 0) {
        if ((rng + 1) & 2) {
          noise_output ^= 0xFF;
          mask = noise_output | r7;
        }
        if (rng & 1) rng ^= 0x24000;
        rng >>= 1;
        noise_count += noise_period;
      }
      left -= next;
    }

    if (!holding) {
      env_count -= kUnit;
      if (env_count <= 0) {
        // Positions passed until the count is above 0 again.
        const int32_t steps = -env_count < env_period ? 1 : (-env_count) / env_period + 1;
        env_count += int32_t(int64_t(steps) * env_period);
        int32_t pos = env_pos - steps;
        if (pos < 0) {
          if (p->hold) {
            if (p->alternate) attack ^= 0x1F;
            holding = 1;
            pos = 0;
          } else {
            if (p->alternate && (pos & 0x20)) attack ^= 0x1F;  // an odd number of wraps
            pos &= 0x1F;
          }
        }
        env_pos = pos;
        env_volume = table[uint32_t(pos) ^ attack];
        if (env_a) vol_a = env_volume;
        if (env_b) vol_b = env_volume;
        if (env_c) vol_c = env_volume;
      }
    }

    buf_a[i] = int16_t((uint32_t(acc_a) * vol_a) >> 15);
    buf_b[i] = int16_t((uint32_t(acc_b) * vol_b) >> 15);
    buf_c[i] = int16_t((uint32_t(acc_c) * vol_c) >> 15);
  }

  p->count[0] = count_a, p->count[1] = count_b, p->count[2] = count_c;
  p->output[0] = uint8_t(out_a), p->output[1] = uint8_t(out_b), p->output[2] = uint8_t(out_c);
  p->volume[0] = vol_a, p->volume[1] = vol_b, p->volume[2] = vol_c;
  p->noise_count = noise_count, p->rng = rng, p->noise_output = uint8_t(noise_output);
  p->env_count = env_count, p->env_pos = int8_t(env_pos);
  p->attack = uint8_t(attack), p->holding = uint8_t(holding), p->env_volume = env_volume;
}

constexpr int kChunk = 1024;  // samples a block at most (its time stays inside 32 bits)

// What eight shifts of the noise register feed back, by its low eight bits (the bits shifted
// out): eight shifts take r to (r >> 8) ^ kNoiseFeed8[r & 0xFF].
struct NoiseFeed {
  uint32_t v[256];
  constexpr NoiseFeed() : v() {
    for (uint32_t low = 0; low < 256; low++) {
      uint32_t r = low;
      for (int k = 0; k < 8; k++) r = (r ^ (0x24000u & (0u - (r & 1)))) >> 1;
      v[low] = r;
    }
  }
  constexpr uint32_t operator[](uint32_t i) const { return v[i]; }
};
constexpr NoiseFeed kNoiseFeed8;

// For the eight flip bits of a group of events: the events that flip, in order, and how many.
struct FlipAt {
  uint8_t event[256][8];
  uint8_t count[256];
  constexpr FlipAt() : event(), count() {
    for (int x = 0; x < 256; x++) {
      int c = 0;
      for (int j = 0; j < 8; j++)
        if (x >> j & 1) event[x][c++] = uint8_t(j);
      count[x] = uint8_t(c);
    }
  }
};
constexpr FlipAt kFlipAt;

constexpr int kMaxFlips = 8192;
constexpr int kFewSamples = 2;  // blocks this short go sample by sample
constexpr int kFill = 8;        // noise high-time stores a flip makes at once

// The envelope stepped through n samples, a run of samples at a time; with any_env, its
// level after each sample's step goes to env_level.
static void step_envelope(Chip *p, uint32_t *env_level, int n, bool any_env) {
  for (int i = 0; i < n;) {
    if (p->holding) {
      if (any_env) std::fill(env_level + i, env_level + n, p->env_volume);
      break;
    }
    // Samples before the one whose step reaches the next position.
    const int32_t quiet = std::min(n - i, (p->env_count - 1) >> 15);
    if (quiet > 0) {
      if (any_env) std::fill(env_level + i, env_level + i + quiet, p->env_volume);
      p->env_count -= quiet << 15;
      i += quiet;
      continue;
    }
    p->env_count -= kUnit;
    const int32_t steps = -p->env_count < p->env_period ? 1 : (-p->env_count) / p->env_period + 1;
    p->env_count += int32_t(int64_t(steps) * p->env_period);
    int32_t pos = p->env_pos - steps;
    if (pos < 0) {
      if (p->hold) {
        if (p->alternate) p->attack ^= 0x1F;
        p->holding = 1;
        pos = 0;
      } else {
        if (p->alternate && (pos & 0x20)) p->attack ^= 0x1F;  // an odd number of wraps
        pos &= 0x1F;
      }
    }
    p->env_pos = int8_t(pos);
    p->env_volume = p->vol_table[uint32_t(pos) ^ p->attack];
    if (any_env) env_level[i] = p->env_volume;
    i++;
  }
}

// The same result channel by channel: the noise generator and the envelope are stepped
// once for the block (noise flip times, the time the noise is high in every sample, the
// envelope level of every sample), then each channel renders the samples between two of its
// own toggles as one stretch (silent while its tone is low, otherwise level times the noise's
// high time) and only the samples with a toggle inside them span by span. False (nothing
// done) when the noise would flip more often than the flip list holds.
static bool render_by_channel(Chip *p, int16_t *const bufs[3], int n) {
  const uint32_t r7 = p->regs[7];
  const unsigned gated = (~r7 >> 3) & 7;
  const int32_t total = n * kUnit;
  static int32_t flips[kMaxFlips + 8];  // a group of eight stores past the last flip
  static uint32_t env_level[kChunk];
  // Time units the noise is high in each sample (and room for the last flip's fill).
  static int32_t noise_high[kChunk + 1 + kFill];
  int nflips = 0;
  const bool noise_high_at_start = p->noise_output != 0;

  // Noise events in the block; only flips of the output matter to the channels.
  if (gated) {
    if (int64_t(total) / p->noise_period + 1 > kMaxFlips) return false;
    int32_t t = p->noise_count;
    uint32_t rng = uint32_t(p->rng);
    const int32_t period = p->noise_period;
    int events = t <= total ? (total - t) / period + 1 : 0;
    // Event j of a group of eight lies j periods after the group's first (only worked out
    // when groups fit the block, so that the products stay small).
    int32_t offset[8] = {};
    if (events >= 8)
      for (int j = 0; j < 8; j++) offset[j] = j * period;
    // Eight events at a time: the output flips at event j when bits j and j + 1 of the
    // register differ (the feedback lands 13 bits up, too far to reach them in eight
    // shifts). Without branches: whether the output flips is a coin toss.
    for (; events >= 8; events -= 8) {
      const uint32_t x = (rng ^ (rng >> 1)) & 0xFF;
      rng = (rng >> 8) ^ kNoiseFeed8[rng & 0xFF];
      const uint8_t *at = kFlipAt.event[x];  // the flipping events first; eight stores always
      for (int j = 0; j < 8; j++) flips[nflips + j] = t + offset[at[j]];
      nflips += kFlipAt.count[x];
      t += 8 * period;
    }
    for (; events > 0; events--) {
      flips[nflips] = t;
      nflips += int(((rng + 1) >> 1) & 1);
      rng = (rng ^ (0x24000u & (0u - (rng & 1)))) >> 1;
      t += period;
    }
    // The high time per sample: between flips whole samples of the level before the flip;
    // a flip at offset r into sample s adds d (32768 - r) to that sample (d = +1 rising,
    // -1 falling). Each flip fills up to its sample with eight stores at once, longer gaps
    // in a loop; stores past the flip's sample are overwritten by the next fill.
    int32_t level = noise_high_at_start ? kUnit : 0, next = 0, last = 0;
    for (int k = 0; k < nflips; k++) {
      const int32_t s = flips[k] >> 15, r = flips[k] & (kUnit - 1);
      for (int j = 0; j < kFill; j++) noise_high[next + j] = level;
      for (int j = next + kFill; j <= s; j++) noise_high[j] = level;
      const int32_t d = kUnit - 2 * level;  // +32768 rising from 0, -32768 falling
      // A second flip in the same sample adds to what the first left there (kept in a
      // register rather than read back).
      last = (s + 1 == next ? last : level) + ((d * (kUnit - r)) >> 15);
      noise_high[s] = last;
      level += d;
      next = s + 1;
    }
    for (int j = next; j < n; j++) noise_high[j] = level;
    p->noise_count = t - total;
    p->rng = int32_t(rng);
    if (nflips & 1) p->noise_output ^= 0xFF;
  } else {
    p->noise_count -= total;  // pushed past the block: no events
  }

  // The envelope's level after each sample's step.
  const bool any_env = p->env_flag[0] || p->env_flag[1] || p->env_flag[2];
  step_envelope(p, env_level, n, any_env);

  for (int ch = 0; ch < 3; ch++) {
    int16_t *const out = bufs[ch];
    int32_t count = p->count[ch], o = p->output[ch];
    const int32_t period = p->period[ch];
    const bool env = p->env_flag[ch], gate = gated & (1u << ch);
    const uint32_t fixed = p->volume[ch];
    int f = 0;  // flips up to sample i's start, for a channel that listens to the noise
    for (int i = 0; i < n;) {
      // Whole samples ahead without a toggle inside them.
      const int32_t run = std::min(n - i, (count - 1) >> 15);
      if (run > 0) {
        const int end = i + run;
        if (!o) {
          std::fill(out + i, out + end, int16_t(0));
        } else if (gate) {
          if (env) {
            for (int j = i; j < end; j++) out[j] = int16_t((uint32_t(noise_high[j]) * env_level[j]) >> 15);
          } else {
            for (int j = i; j < end; j++) out[j] = int16_t((uint32_t(noise_high[j]) * fixed) >> 15);
          }
        } else if (env) {
          for (int j = i; j < end; j++) out[j] = int16_t(env_level[j]);
        } else {
          std::fill(out + i, out + end, int16_t(fixed));
        }
        count -= run << 15;
        i = end;
        continue;
      }
      // One sample with a toggle, cut at the noise flips inside it.
      const int32_t t0 = i * kUnit, t1 = t0 + kUnit;
      int32_t acc;
      if (gate) {
        // The flips up to t0: a few steps ahead, otherwise a binary search.
        for (int ahead = 0; f < nflips && flips[f] <= t0; f++) {
          if (++ahead == 8) {
            f = int(std::upper_bound(flips + f, flips + nflips, t0) - flips);
            break;
          }
        }
        bool high = noise_high_at_start != bool(f & 1);
        int32_t pos = t0;
        acc = 0;
        while (f < nflips && flips[f] < t1) {
          const int32_t a = tone_span(count, o, period, flips[f] - pos);
          if (high) acc += a;
          high = !high;
          pos = flips[f++];
        }
        const int32_t a = tone_span(count, o, period, t1 - pos);
        if (high) acc += a;
      } else {
        acc = tone_span(count, o, period, kUnit);
      }
      out[i] = int16_t((uint32_t(acc) * (env ? env_level[i] : fixed)) >> 15);
      i++;
    }
    p->count[ch] = count;
    p->output[ch] = uint8_t(o);
    if (env) p->volume[ch] = p->env_volume;
  }
  return true;
}

// Steps a tone through span units at once: its count and flip-flop as they are after it.
static void tone_skip(int32_t &count, uint8_t &o, int32_t period, int32_t span) {
  count -= span;
  if (count > 0) return;
  if (period <= 0) {  // a chip never reset: no period to step by
    count = 1;
    return;
  }
  const int64_t toggles = -count < period ? 1 : (-int64_t(count)) / period + 1;
  count += int32_t(toggles * period);
  if (toggles & 1) o ^= 1;
}

// A block in which no channel's tone can be heard and the noise reaches no channel with a
// level: each channel is silent (level 0), or holds its level or the envelope's (tone and
// noise off). The noise and the envelope step on as in the other renderers: the noise
// register by its events (eight at a time), its output by the number of flips.
static void render_held(Chip *p, int16_t *const bufs[3], int n) {
  static uint32_t env_level[kChunk];
  const int32_t total = n * kUnit;
  if ((~p->regs[7] >> 3) & 7) {
    int32_t t = p->noise_count;
    uint32_t rng = uint32_t(p->rng);
    const int32_t period = p->noise_period;
    int events = t <= total ? (total - t) / period + 1 : 0;
    uint32_t flips = 0;
    for (; events >= 8; events -= 8) {
      flips += kFlipAt.count[(rng ^ (rng >> 1)) & 0xFF];
      rng = (rng >> 8) ^ kNoiseFeed8[rng & 0xFF];
      t += 8 * period;
    }
    for (; events > 0; events--) {
      flips += ((rng + 1) >> 1) & 1;
      rng = (rng ^ (0x24000u & (0u - (rng & 1)))) >> 1;
      t += period;
    }
    p->noise_count = t - total;
    p->rng = int32_t(rng);
    if (flips & 1) p->noise_output ^= 0xFF;
  } else {
    p->noise_count -= total;
  }
  const bool any_env = p->env_flag[0] || p->env_flag[1] || p->env_flag[2];
  step_envelope(p, env_level, n, any_env);
  for (int ch = 0; ch < 3; ch++) {
    int16_t *const out = bufs[ch];
    if (p->env_flag[ch]) {
      for (int j = 0; j < n; j++) out[j] = int16_t(env_level[j]);
      p->volume[ch] = p->env_volume;
    } else {
      // Level 0 or a fixed level (blocks are mostly a sample or two: a loop, not a memset).
      const int16_t v = p->regs[8 + ch] == 0 ? int16_t(0) : int16_t(p->volume[ch]);
      out[0] = v;
      for (int j = 1; j < n; j++) out[j] = v;
    }
  }
}

// held: the channels whose tone cannot be heard (tone off, or level 0).
static void render_block(Chip *p, int16_t *buf_a, int16_t *buf_b, int16_t *buf_c, int n, unsigned held) {
  if (!ay8910_reference && held == 7) {
    // Channels that listen to the noise (noise bit 0) must be the silent ones.
    const unsigned gated = (~p->regs[7] >> 3) & 7;
    const unsigned silent = (p->regs[8] == 0) | (p->regs[9] == 0) << 1 | (p->regs[10] == 0) << 2;
    if ((gated & ~silent) == 0) {
      int16_t *bufs[3] = {buf_a, buf_b, buf_c};
      render_held(p, bufs, n);
      return;
    }
  }
  // A few samples cost less sample by sample than the channel renderer's set-up.
  if (!ay8910_reference && n > kFewSamples) {
    int16_t *bufs[3] = {buf_a, buf_b, buf_c};
    if (render_by_channel(p, bufs, n)) return;
  }
  switch ((~p->regs[7] >> 3) & 7) {
    case 0: render_reference<0>(p, buf_a, buf_b, buf_c, n); break;
    case 1: render_reference<1>(p, buf_a, buf_b, buf_c, n); break;
    case 2: render_reference<2>(p, buf_a, buf_b, buf_c, n); break;
    case 3: render_reference<3>(p, buf_a, buf_b, buf_c, n); break;
    case 4: render_reference<4>(p, buf_a, buf_b, buf_c, n); break;
    case 5: render_reference<5>(p, buf_a, buf_b, buf_c, n); break;
    case 6: render_reference<6>(p, buf_a, buf_b, buf_c, n); break;
    default: render_reference<7>(p, buf_a, buf_b, buf_c, n); break;
  }
}

void ay8910_update(int chip, int16_t *buf_a, int16_t *buf_b, int16_t *buf_c, int n) {
  Chip *p = get(chip);
  if (!p || n <= 0 || !buf_a || !buf_b || !buf_c) return;
  // Long requests go in pieces, so that a block's time in units stays inside 32 bits.
  while (n > kChunk) {
    ay8910_update(chip, buf_a, buf_b, buf_c, kChunk);
    buf_a += kChunk, buf_b += kChunk, buf_c += kChunk, n -= kChunk;
  }
  const int32_t total = n * kUnit;
  const uint32_t r7 = p->regs[7];

  // A tone that cannot be heard in this block (tone off, or level 0 without the envelope)
  // still runs, as the chip's counter does, so that it comes back in the phase it would
  // have had: it is stepped past the block at once and rendered held (high when its tone
  // is off), and takes the stepped state after the block.
  int32_t run_count[3];
  uint8_t run_output[3];
  unsigned held = 0;
  for (int ch = 0; ch < 3; ch++) {
    const bool off = r7 & (1u << ch);
    if (!off && p->regs[8 + ch] != 0) continue;
    held |= 1u << ch;
    run_count[ch] = p->count[ch];
    run_output[ch] = p->output[ch];
    tone_skip(run_count[ch], run_output[ch], p->period[ch], total);
    if (p->count[ch] <= total) p->count[ch] += total;
    if (off) p->output[ch] = 1;
  }
  if ((r7 & 0x38) == 0x38 && p->noise_count <= total) p->noise_count += total;

  render_block(p, buf_a, buf_b, buf_c, n, held);

  for (int ch = 0; ch < 3; ch++) {
    if (!(held & (1u << ch))) continue;
    p->count[ch] = run_count[ch];
    p->output[ch] = run_output[ch];
  }
}
