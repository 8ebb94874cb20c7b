// PSG of the MSX music engine: three square-wave channels, noise and envelope with the
// AY-3-8910 register set, one mono sample per call. Kept apart from core/sound/ay8910/
// because this one ticks at clock / 16 through a 24-bit rate converter with its own
// envelope and noise stepping.
//
// Registers: 0-5 tone periods (12 bits, fine/coarse), 6 noise period (5 bits), 7 mixer
// (bits 0-2 tone off, 3-5 noise off), 8-10 volumes (bit 4 envelope), 11-12 envelope
// period, 13 envelope shape (continue, attack, alternate, hold), 14-15 ports.
// Bus: an even port latches the register number, an odd port writes it.
#pragma once
#include <cstdint>

#include "mix/sample_run.h"

struct PSG {
  const uint32_t *voltbl;
  uint8_t reg[32];
  int32_t out;
  uint32_t clk, rate, base_incr, quality;
  uint32_t count[3], volume[3], freq[3], edge[3];
  uint32_t tmask[3], nmask[3];
  uint32_t mask;
  uint32_t base_count;
  uint32_t env_level, env_dir;
  uint32_t env_continue, env_attack, env_alternate, env_hold, env_stop;
  uint32_t env_period, env_count;
  uint32_t noise_seed, noise_count, noise_period;
  uint32_t realstep, psgtime, psgstep;
  uint32_t adr;
  SampleRun run;  // run mode (PSG_begin_run), core/mix/sample_run.h
};

PSG *PSG_new(uint32_t clock, uint32_t rate);
void PSG_delete(PSG *psg);
void PSG_reset(PSG *psg);
void PSG_setRate(PSG *psg, uint32_t rate);
void PSG_setQuality(PSG *psg, uint32_t on);
void PSG_setVolumeMode(PSG *psg, int mode);
uint32_t PSG_setMask(PSG *psg, uint32_t mask);
uint32_t PSG_toggleMask(PSG *psg, uint32_t bits);
void PSG_writeReg(PSG *psg, uint32_t reg, uint32_t value);
void PSG_writeIO(PSG *psg, uint32_t port, uint32_t value);
uint32_t PSG_readReg(PSG *psg, uint32_t reg);
uint32_t PSG_readIO(PSG *psg);
int16_t PSG_calc(PSG *psg);  // 0..12240 in plain mode
void PSG_render(PSG *psg, int16_t *out, uint32_t n);  // n samples of PSG_calc
// Run mode for a block of frames: the caller keeps *now at the frame being run and
// PSG_end_run renders the block's remaining samples up to n.
void PSG_begin_run(PSG *psg, int16_t *out, const uint32_t *now);
void PSG_end_run(PSG *psg, uint32_t n);
