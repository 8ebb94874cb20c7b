// SEGA-mode SN76489: tone and noise stepped in ticks of clock / 16.
#include "sound/sng_kss/sng_kss.h"

#include <cstdlib>
#include "engine.h"

namespace {

// Register writes only set periods, volumes and the noise mode; sound comes from step, which turns
// elapsed chip ticks into edges and sums the channels that are high. Plain mode takes one step per
// sample covering several ticks, while quality mode steps tick by tick and smooths the results. A
// clock, rate or quality change must pass through internal_refresh, since both modes run on
// increments derived there.
const uint32_t kAttenuation[16] = {255, 203, 161, 128, 101, 80, 64, 51, 40, 32, 25, 20, 16, 12, 10, 0};

void internal_refresh(SNG *s) {
  if (s->quality) {
    s->base_incr = 1u << 24;
    s->realstep = uint32_t((1u << 31) / s->rate);
    s->sngstep = uint32_t((1u << 31) / (s->clk / 16));
    s->sngtime = 0;
  } else {
    // Ticks per sample in 8.24 fixed point: 3579545 Hz at 44100 Hz gives about 5.07, so step
    // mostly sees n = 5, sometimes 6.
    s->base_incr = uint32_t(double(s->clk) * double(1 << 24) / (double(s->rate) * 16.0));
  }
}

inline int32_t step(SNG *s) {
  s->base_count += s->base_incr;
  const uint32_t n = s->base_count >> 24;
  s->base_count &= (1u << 24) - 1;
  int32_t mix = 0;
  s->noise_count += n;
  if (s->noise_count & 0x100) {
    // Mode 0 feeds the low bit back in at bit 14 after the shift, so the pattern repeats every 15
    // shifts.
    if (s->noise_seed & 1) s->noise_seed ^= s->noise_mode ? 0x12000 : 0x8000;
    s->noise_seed >>= 1;
    s->noise_count -= s->noise_freq;
  }
  if (s->noise_seed & 1) mix += int32_t(kAttenuation[s->noise_volume & 15]);
  for (int i = 0; i < 3; ++i) {
    s->count[i] += n;
    if (s->count[i] & 0x400) {
      if (s->freq[i] > 1) {
        s->edge[i] = !s->edge[i];
        // Subtracting keeps the overshoot: with period 254, a count of 1026 becomes 772, and the
        // next edge comes 252 ticks later.
        s->count[i] -= s->freq[i];
      } else {
        s->edge[i] = 1;
      }
    }
    if (s->edge[i] && !s->mute[i]) mix += int32_t(kAttenuation[s->volume[i] & 15]);
  }
  return mix;
}

}  // namespace

// The chip's own entry points (each chip of the KSS machine exports its own set, as its header lists).
SNG *SNG_new(uint32_t clock, uint32_t rate) {
  // Zeroed volumes mean loudest and a zero noise seed stays zero, so SNG_reset must run before
  // samples are drawn.
  SNG *s = static_cast<SNG *>(std::calloc(1, sizeof(SNG)));
  if (!s) return nullptr;
  s->clk = clock;
  s->rate = rate ? rate : QZ_RATE;
  internal_refresh(s);
  return s;
}

void SNG_delete(SNG *s) { std::free(s); }

void SNG_setRate(SNG *s, uint32_t rate) {
  s->rate = rate ? rate : QZ_RATE;
  internal_refresh(s);
}

void SNG_setQuality(SNG *s, uint32_t on) {
  s->quality = on;
  internal_refresh(s);
}

void SNG_reset(SNG *s) {
  s->base_count = 0;
  for (int i = 0; i < 3; ++i) {
    s->count[i] = 0;
    s->freq[i] = 0;
    s->edge[i] = 0;
    s->volume[i] = 15;
    s->mute[i] = 0;
  }
  s->adr = 0;
  s->noise_seed = 0xFFFF;
  s->noise_count = 0;
  s->noise_freq = 0;
  s->noise_volume = 15;
  s->noise_mode = 0;
  s->out = 0;
}

void SNG_writeIO(SNG *s, uint32_t val) {
  val &= 0xFF;
  if (val & 0x80) {
    s->adr = (val >> 4) & 7;
    switch (s->adr) {
      case 0: case 2: case 4:
        s->freq[s->adr >> 1] = (s->freq[s->adr >> 1] & 0x3F0) | (val & 0x0F);
        break;
      case 1: case 3: case 5: s->volume[(s->adr - 1) >> 1] = val & 0x0F; break;
      case 6:
        s->noise_mode = (val >> 2) & 1;
        // Tone 3's period is copied now; later tone writes leave the noise rate alone.
        s->noise_freq = (val & 3) == 3 ? s->freq[2] : 32u << (val & 3);
        if (s->noise_freq == 0) s->noise_freq = 1;
        s->noise_seed = 0xF35;
        break;
      case 7: s->noise_volume = val & 0x0F; break;
    }
  } else if (s->adr < 6) {
    // An attenuation latch also selects its channel here: after register 3, data changes tone 2's
    // period.
    const uint32_t c = s->adr >> 1;
    s->freq[c] = ((val & 0x3F) << 4) | (s->freq[c] & 0x0F);
  }
}

int16_t SNG_calc_plain(SNG *s) { return int16_t(step(s)); }

int16_t SNG_calc(SNG *s) {
  if (!s->quality) return int16_t(step(s) << 4);
  while (s->realstep > s->sngtime) {
    s->sngtime += s->sngstep;
    // Each tick counts half, older ones progressively less.
    s->out = (int32_t(int16_t(step(s))) + s->out) >> 1;
  }
  s->sngtime -= s->realstep;
  return int16_t(s->out * 16);
}
