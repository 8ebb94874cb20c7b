// SN76489 of the MSX music engine's SEGA mode: three square-wave channels and noise behind
// the latch/data byte interface, one mono sample per call. Kept apart from
// core/sound/sn76496/ and sn76489_s98/ because this one ticks at clock / 16 through the
// same 24-bit rate converter as the engine's PSG, with its own noise rules.
//
// Bytes: 1rrrdddd latches register r (0/2/4 tone low bits, 1/3/5 attenuation, 6 noise
// control, 7 noise attenuation) and writes d; 0-dddddd writes tone bits 4-9 of the
// channel of the latched register.
#pragma once
#include <cstdint>

struct SNG {
  int32_t out;
  uint32_t clk, rate, base_incr, quality;
  uint32_t count[3], volume[3], freq[3], edge[3], mute[3];
  uint32_t noise_seed, noise_count, noise_freq, noise_volume, noise_mode;
  uint32_t base_count;
  uint32_t realstep, sngtime, sngstep;
  uint32_t adr;
};

SNG *SNG_new(uint32_t clock, uint32_t rate);
void SNG_delete(SNG *sng);
void SNG_reset(SNG *sng);
void SNG_setRate(SNG *sng, uint32_t rate);
void SNG_setQuality(SNG *sng, uint32_t on);
void SNG_writeIO(SNG *sng, uint32_t value);
int16_t SNG_calc(SNG *sng);          // 0..16320 in plain mode
int16_t SNG_calc_plain(SNG *sng);    // one plain step, unscaled (0..1020)
