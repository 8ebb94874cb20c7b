// MSX PSG: tone, noise and envelope stepped in ticks of clock / 16.
#include "sound/psg_kss/psg_kss.h"

#include <cstdlib>

#include "sound/chip_mask.h"
#include "engine.h"

namespace {

// Indexed by a 5-bit level. Register volumes use only the even entries (volume 15 is index 30,
// giving 255), where both tables agree; the odd entries are reached by envelope steps alone.
const uint32_t kVolume32[32] = {0,  1,  1,  2,  2,  3,  3,  4,  5,   6,   7,   9,   11,  13,  15,  18,
                                22, 26, 31, 37, 45, 53, 63, 76, 90, 106, 127, 151, 180, 214, 255, 255};
// Each pair of entries is equal, so an envelope's 32 steps sound as 16 levels.
const uint32_t kVolume16[32] = {0,  0,  1,  1,  2,  2,  3,  3,  5,  5,  7,   7,   11,  11,  15,  15,
                                22, 22, 31, 31, 45, 45, 63, 63, 90, 90, 127, 127, 180, 180, 255, 255};

// Must run after a change of clock, rate or quality, since the step sizes are derived here. With
// clock 2097152 and rate 32768, plain mode gets base_incr 4 << 24, four ticks a sample; in quality
// mode realstep 65536 against psgstep 16384 makes PSG_calc run four single ticks.
void internal_refresh(PSG *p) {
  if (p->quality) {
    p->base_incr = 1u << 24;
    p->realstep = uint32_t((1u << 31) / p->rate);
    p->psgstep = uint32_t((1u << 31) / (p->clk / 16));
    p->psgtime = 0;
  } else {
    p->base_incr = uint32_t(double(p->clk) * double(1 << 24) / (double(p->rate) * 16.0));
  }
}

// The tone counter of one channel moved by n ticks.
inline void tone_tick(uint32_t &count, uint32_t &edge, uint32_t f, uint32_t n) {
  // The counter runs up to 0x1000 and drops by f there, so the next flip comes f ticks later: f =
  // 0x100 restarts it at 0xF00. A call flips at most once, however large n is.
  count += n;
  if (count & 0x1000) {
    if (f > 1) {
      edge = !edge;
      count -= f;
    } else {
      edge = 1;
    }
  }
}

// The chip's moving state in locals for a run of plain steps, the registers holding
// still meanwhile; store() writes it back.
struct Stepper {
  PSG *p;
  const uint32_t *vt;
  uint32_t inc, base;
  uint32_t env_period, env_continue, env_flip, env_hold;
  uint32_t env_count, env_level, env_dir, env_stop;
  uint32_t noise_period, noise_count, seed;
  uint32_t f[3], count[3], edge[3];
  bool heard[3], tone_open[3], noise_open[3], use_env[3];
  int32_t level[3];

  // Registers must not be written between construction and store(): a write to register 13, for
  // example, would have its envelope restart overwritten by the stale locals.
  explicit Stepper(PSG *psg)
      : p(psg), vt(psg->voltbl), inc(psg->base_incr), base(psg->base_count),
        env_period(psg->env_period), env_continue(psg->env_continue),
        env_flip(psg->env_alternate != psg->env_hold), env_hold(psg->env_hold),
        env_count(psg->env_count), env_level(psg->env_level), env_dir(psg->env_dir),
        env_stop(psg->env_stop), noise_period(psg->noise_period),
        noise_count(psg->noise_count), seed(psg->noise_seed) {
    for (int i = 0; i < 3; ++i) {
      f[i] = p->freq[i], count[i] = p->count[i], edge[i] = p->edge[i];
      heard[i] = !(p->mask & (1u << i));
      tone_open[i] = p->tmask[i] != 0;
      noise_open[i] = p->nmask[i] != 0;
      use_env[i] = (p->volume[i] & 32) != 0;
      level[i] = int32_t(vt[p->volume[i] & 31]);
    }
  }

  // One step of n ticks; returns the channel sum.
  int32_t step() {
    // The top 8 bits are the whole ticks to run now; the fraction is carried to the next step so
    // that the rate holds on average.
    base += inc;
    const uint32_t n = base >> 24;
    base &= (1u << 24) - 1;

    env_count += n;
    while (env_count >= 0x10000) {
      if (!env_stop) {
        env_level = (env_dir ? env_level + 1 : env_level - 1) & 63;
        // Bit 5 marks both ends: 31 + 1 is 32 going up, and 0 - 1 wraps to 63 going down.
        if (env_level & 0x20) {
          if (!env_continue) {
            env_stop = 1;
            env_level = 0;
          } else {
            // Hold without alternate also turns the direction, so that the level set below is the
            // last one reached: shape 13 rises to 31, flips to down and holds 31, while shape 15
            // does not flip and holds 0.
            if (env_flip) env_dir ^= 1;
            if (env_hold) env_stop = 1;
            env_level = env_dir ? 0 : 31;
          }
        }
      }
      // A zero period would leave the count above the threshold and the loop without an end, so
      // the level moves once per step instead.
      if (env_period == 0) break;
      env_count -= env_period;
    }

    noise_count += n;
    if (noise_count & 0x40) {
      // XOR with 0x24000 before the shift puts the feedback into bits 16 and 13 of a 17-bit
      // register, which moves at most once per step.
      if (seed & 1) seed ^= 0x24000;
      seed >>= 1;
      noise_count -= noise_period;
    }
    const bool noise = seed & 1;

    const int32_t env = int32_t(vt[env_level & 31]);
    int32_t mix = 0;
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) {
      tone_tick(count[i], edge[i], f[i], n);
      // With tone and noise both off at the mixer, both gates are open and the channel puts out
      // its level as a constant.
      if (heard[i] && (tone_open[i] || edge[i]) && (noise_open[i] || noise)) mix += use_env[i] ? env : level[i];
    }
    return mix;
  }

  void store() const {
    p->base_count = base;
    p->env_count = env_count, p->env_level = env_level, p->env_dir = env_dir, p->env_stop = env_stop;
    p->noise_count = noise_count, p->noise_seed = seed;
    for (int i = 0; i < 3; ++i) p->count[i] = count[i], p->edge[i] = edge[i];
  }
};

inline int32_t step(PSG *p) {
  Stepper s(p);
  const int32_t mix = s.step();
  s.store();
  return mix;
}

// The tone counter of channel bit `bit` moved by n ticks, its edge kept in a bit mask.
inline void tone_tick_bits(uint32_t &count, uint32_t &edges, uint32_t bit, uint32_t f, uint32_t n) {
  count += n;
  if (count & 0x1000) {
    if (f > 1) {
      edges ^= bit;
      count -= f;
    } else {
      edges |= bit;
    }
  }
}

// `len` plain steps with the envelope stopped: its level holds, so each channel sounds at
// a fixed level whenever its gates are open, and the sum is one of eight values.
void render_plain_env_stopped(PSG *p, int16_t *out, uint32_t len) {
  // Valid only while env_stop is set, which a write to register 13 clears. The counters must end
  // exactly as Stepper would leave them, since the two paths can alternate between calls.
  const uint32_t inc = p->base_incr;
  uint32_t base = p->base_count;
  const uint32_t env_period = p->env_period;
  uint32_t env_count = p->env_count;
  const uint32_t noise_period = p->noise_period;
  uint32_t noise_count = p->noise_count, seed = p->noise_seed;
  const uint32_t f0 = p->freq[0], f1 = p->freq[1], f2 = p->freq[2];
  uint32_t c0 = p->count[0], c1 = p->count[1], c2 = p->count[2];
  uint32_t edges = (p->edge[0] ? 1u : 0u) | (p->edge[1] ? 2u : 0u) | (p->edge[2] ? 4u : 0u);
  const uint32_t *const vt = p->voltbl;
  const int32_t env = int32_t(vt[p->env_level & 31]);
  uint32_t tone_open = 0, noise_open = 0;
  int32_t level[3];
  for (int i = 0; i < 3; ++i) {
    if (p->tmask[i]) tone_open |= 1u << i;
    if (p->nmask[i]) noise_open |= 1u << i;
    const uint32_t v = p->volume[i];
    // A masked channel adds 0, but its counter and edge still advance, so unmasking picks it up in
    // phase.
    level[i] = (p->mask & (1u << i)) ? 0 : (v & 32) ? env : int32_t(vt[v & 31]);
  }
  int32_t sum[8];
  for (uint32_t g = 0; g < 8; ++g)
    sum[g] = ((g & 1) ? level[0] : 0) + ((g & 2) ? level[1] : 0) + ((g & 4) ? level[2] : 0);
  uint32_t ticks = 0;
  for (uint32_t k = 0; k < len; ++k) {
    base += inc;
    const uint32_t n = base >> 24;
    base &= (1u << 24) - 1;
    ticks += n;
    // The level is frozen, but the count still runs to match Stepper; period 0 is kept out because
    // subtracting it would not end the loop.
    if (env_period) {
      env_count += n;
      while (env_count >= 0x10000) env_count -= env_period;
    }
    noise_count += n;
    if (noise_count & 0x40) {
      if (seed & 1) seed ^= 0x24000;
      seed >>= 1;
      noise_count -= noise_period;
    }
    tone_tick_bits(c0, edges, 1, f0, n);
    tone_tick_bits(c1, edges, 2, f1, n);
    tone_tick_bits(c2, edges, 4, f2, n);
    const uint32_t gates = (tone_open | edges) & (noise_open | (0u - (seed & 1)));
    out[k] = int16_t(sum[gates & 7] << 4);
  }
  if (!env_period) env_count += ticks;  // a stopped envelope with period 0 only counts
  p->base_count = base;
  p->env_count = env_count;
  p->noise_count = noise_count, p->noise_seed = seed;
  p->count[0] = c0, p->count[1] = c1, p->count[2] = c2;
  p->edge[0] = edges & 1, p->edge[1] = (edges >> 1) & 1, p->edge[2] = (edges >> 2) & 1;
}

// `len` plain steps.
void render_plain(PSG *p, int16_t *out, uint32_t len) {
  if (p->env_stop) {
    render_plain_env_stopped(p, out, len);
    return;
  }
  Stepper s(p);
  for (uint32_t k = 0; k < len; ++k) out[k] = int16_t(s.step() << 4);
  s.store();
}

}  // namespace

void PSG_render(PSG *p, int16_t *out, uint32_t n) {
  if (!p->quality) {
    render_plain(p, out, n);
    return;
  }
  for (uint32_t k = 0; k < n; ++k) out[k] = PSG_calc(p);
}

void PSG_begin_run(PSG *p, int16_t *out, const uint32_t *now) { sample_run_begin(p->run, out, now); }

void PSG_end_run(PSG *p, uint32_t n) { sample_run_end(p, p->run, n, PSG_render); }

// The chip's own entry points (each chip of the KSS machine exports its own set, as its header lists).
PSG *PSG_new(uint32_t clock, uint32_t rate) {
  // Zeroed memory leaves noise_seed at 0, a value the shift register cannot leave, so PSG_reset
  // has to be called before noise can sound. Returns null when the allocation fails.
  PSG *p = static_cast<PSG *>(std::calloc(1, sizeof(PSG)));
  if (!p) return nullptr;
  p->voltbl = kVolume32;
  p->clk = clock;
  p->rate = rate ? rate : QZ_RATE;
  p->quality = 0;
  internal_refresh(p);
  return p;
}

void PSG_delete(PSG *p) { std::free(p); }

void PSG_setRate(PSG *p, uint32_t rate) {
  p->rate = rate ? rate : QZ_RATE;
  internal_refresh(p);
}

void PSG_setQuality(PSG *p, uint32_t on) {
  p->quality = on;
  internal_refresh(p);
}

void PSG_setVolumeMode(PSG *p, int mode) { p->voltbl = mode == 1 ? kVolume32 : kVolume16; }

uint32_t PSG_setMask(PSG *p, uint32_t mask) { return chip_set_mask(p, mask); }
uint32_t PSG_toggleMask(PSG *p, uint32_t bits) { return chip_toggle_mask(p, bits); }

void PSG_reset(PSG *p) {
  p->base_count = 0;
  for (int i = 0; i < 3; ++i) {
    p->count[i] = 0x1000;
    p->freq[i] = 0;
    p->edge[i] = 0;
    p->volume[i] = 0;
  }
  p->mask = 0;
  for (int i = 0; i < 16; ++i) p->reg[i] = 0;
  p->adr = 0;
  p->noise_seed = 0xFFFF;
  p->noise_count = 0x40;
  p->noise_period = 0;
  p->env_level = 0;
  p->env_count = 0;
  p->env_period = 0;
  p->env_stop = 1;
  p->out = 0;
}

void PSG_writeReg(PSG *p, uint32_t reg, uint32_t val) {
  if (reg > 15) return;
  // During a run the pending samples are rendered first, so that they still use the old register
  // values.
  if (p->run.out) sample_run_sync(p, p->run, PSG_render);
  val &= 0xFF;
  p->reg[reg] = uint8_t(val);
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      const uint32_t c = reg >> 1;
      // Rebuilt from both stored bytes, so the halves may arrive in either order; fine 0x34 and
      // coarse 0x12 give 0x234, the coarse byte's upper bits being dropped.
      p->freq[c] = uint32_t((p->reg[c * 2 + 1] & 15) << 8) + p->reg[c * 2];
      break;
    }
    case 6: p->noise_period = val == 0 ? 1 : (val & 31) << 1; break;
    case 7:
      for (int i = 0; i < 3; ++i) {
        p->tmask[i] = val & (1u << i);
        p->nmask[i] = val & (8u << i);
      }
      break;
    // Doubled to index the 32-entry tables; register bit 4 becomes bit 5, the envelope flag tested
    // as volume & 32.
    case 8: case 9: case 10: p->volume[reg - 8] = val << 1; break;
    case 11: case 12: p->env_period = uint32_t(p->reg[12] << 8) + p->reg[11]; break;
    case 13:
      p->env_continue = (val >> 3) & 1;
      p->env_attack = (val >> 2) & 1;
      p->env_alternate = (val >> 1) & 1;
      p->env_hold = val & 1;
      // Places the first envelope move one full period after the write. Writing the same shape
      // again restarts it too.
      p->env_count = 0x10000 - p->env_period;
      p->env_dir = p->env_attack;
      p->env_stop = 0;
      p->env_level = p->env_attack ? 0 : 31;
      break;
    default: break;
  }
}

void PSG_writeIO(PSG *p, uint32_t port, uint32_t val) {
  if (port & 1) PSG_writeReg(p, p->adr, val);
  else p->adr = val & 0x1F;
}

uint32_t PSG_readReg(PSG *p, uint32_t reg) { return p->reg[reg & 0x1F]; }
uint32_t PSG_readIO(PSG *p) { return p->reg[p->adr & 0x1F]; }

int16_t PSG_calc(PSG *p) {
  if (!p->quality) return int16_t(step(p) << 4);
  // Runs single ticks until they cover one output sample, carrying the surplus time over. Halving
  // the sum each time is a simple low-pass: the last tick weighs 1/2, the one before it 1/4.
  while (p->realstep > p->psgtime) {
    p->psgtime += p->psgstep;
    p->out = (int32_t(int16_t(step(p))) + p->out) >> 1;
  }
  p->psgtime -= p->realstep;
  return int16_t(p->out * 16);
}
