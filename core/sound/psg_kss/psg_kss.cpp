// MSX PSG: tone, noise and envelope stepped in ticks of clock / 16.
#include "sound/psg_kss/psg_kss.h"

#include <cstdlib>

#include "sound/chip_mask.h"

namespace {

const uint32_t kVolume32[32] = {0,  1,  1,  2,  2,  3,  3,  4,  5,   6,   7,   9,   11,  13,  15,  18,
                                22, 26, 31, 37, 45, 53, 63, 76, 90, 106, 127, 151, 180, 214, 255, 255};
const uint32_t kVolume16[32] = {0,  0,  1,  1,  2,  2,  3,  3,  5,  5,  7,   7,   11,  11,  15,  15,
                                22, 22, 31, 31, 45, 45, 63, 63, 90, 90, 127, 127, 180, 180, 255, 255};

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

// One step of n ticks; returns the channel sum.
inline int32_t step(PSG *p) {
  const uint32_t base = p->base_count + p->base_incr;
  const uint32_t n = base >> 24;
  p->base_count = base & ((1u << 24) - 1);

  uint32_t env_count = p->env_count + n;
  while (env_count >= 0x10000) {
    if (!p->env_stop) {
      p->env_level = (p->env_dir ? p->env_level + 1 : p->env_level - 1) & 63;
      if (p->env_level & 0x20) {
        if (!p->env_continue) {
          p->env_stop = 1;
          p->env_level = 0;
        } else {
          if (p->env_alternate != p->env_hold) p->env_dir ^= 1;
          if (p->env_hold) p->env_stop = 1;
          p->env_level = p->env_dir ? 0 : 31;
        }
      }
    }
    if (p->env_period == 0) break;
    env_count -= p->env_period;
  }
  p->env_count = env_count;

  uint32_t noise_count = p->noise_count + n;
  if (noise_count & 0x40) {
    uint32_t seed = p->noise_seed;
    if (seed & 1) seed ^= 0x24000;
    p->noise_seed = seed >> 1;
    noise_count -= p->noise_period;
  }
  p->noise_count = noise_count;
  const uint32_t noise = p->noise_seed & 1;

  const uint32_t *const vt = p->voltbl;
  const uint32_t mask = p->mask, env = vt[p->env_level & 31];
  int32_t mix = 0;
  for (int i = 0; i < 3; ++i) {
    uint32_t count = p->count[i] + n;
    if (count & 0x1000) {
      const uint32_t f = p->freq[i];
      if (f > 1) {
        p->edge[i] = !p->edge[i];
        count -= f;
      } else {
        p->edge[i] = 1;
      }
    }
    p->count[i] = count;
    if (mask & (1u << i)) continue;
    if ((p->tmask[i] || p->edge[i]) && (p->nmask[i] || noise)) {
      const uint32_t v = p->volume[i];
      mix += int32_t((v & 32) ? env : vt[v & 31]);
    }
  }
  return mix;
}

}  // namespace

PSG *PSG_new(uint32_t clock, uint32_t rate) {
  PSG *p = static_cast<PSG *>(std::calloc(1, sizeof(PSG)));
  if (!p) return nullptr;
  p->voltbl = kVolume32;
  p->clk = clock;
  p->rate = rate ? rate : 44100;
  p->quality = 0;
  internal_refresh(p);
  return p;
}

void PSG_delete(PSG *p) { std::free(p); }

void PSG_setRate(PSG *p, uint32_t rate) {
  p->rate = rate ? rate : 44100;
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
  val &= 0xFF;
  p->reg[reg] = uint8_t(val);
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5: {
      const uint32_t c = reg >> 1;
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
    case 8: case 9: case 10: p->volume[reg - 8] = val << 1; break;
    case 11: case 12: p->env_period = uint32_t(p->reg[12] << 8) + p->reg[11]; break;
    case 13:
      p->env_continue = (val >> 3) & 1;
      p->env_attack = (val >> 2) & 1;
      p->env_alternate = (val >> 1) & 1;
      p->env_hold = val & 1;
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
  while (p->realstep > p->psgtime) {
    p->psgtime += p->psgstep;
    p->out = (int32_t(int16_t(step(p))) + p->out) >> 1;
  }
  p->psgtime -= p->realstep;
  return int16_t(p->out * 16);
}
