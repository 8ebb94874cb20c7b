// SCC wave-table chip of MSX cartridges: five channels of 32 signed 8-bit samples, 12-bit
// frequency, 4-bit volume; one mono sample per call.
//
// Bus window (standard type, bank register at 0x3F): 0x9800-0x987F waveforms of channels
// 0-3 (channel 4 shares channel 3's in mode 0), 0x9880-0x9889 frequencies, 0x988A-0x988E
// volumes, 0x988F channel enable, 0x98E0-0x98FF test register; 0x9000-0x97FF bank register.
// The enhanced type adds the 0xB800 window and a mode register at 0xBFFE.
#pragma once
#include <cstdint>

#include "mix/sample_run.h"

struct SCC {
  uint32_t clk, rate, base_incr, quality;
  int32_t out, prev, next;
  uint32_t type, mode, mask;
  uint32_t realstep, scctime, sccstep;
  uint32_t incr[5];
  uint32_t bank_reg, active, mode_reg;
  int8_t wave[5][32];
  uint32_t count[5], freq[5], phase[5], volume[5], offset[5];
  uint32_t ch_enable, ch_enable_next;
  uint32_t cycle_4bit, cycle_8bit, refresh;
  uint32_t rotate[5];
  // Each channel's samples times its volume, 0 while muted; rebuilt before stepping
  // when a waveform, a volume or the mask changed.
  int32_t level[5][32];
  uint32_t level_mask, level_ok, level_silent;  // level_silent: channels all 0
  SampleRun run;  // run mode (SCC_begin_run), core/mix/sample_run.h
};

enum : uint32_t { SCC_STANDARD = 0, SCC_ENHANCED = 1 };

SCC *SCC_new(uint32_t clock, uint32_t rate);
void SCC_delete(SCC *scc);
void SCC_reset(SCC *scc);
void SCC_setType(SCC *scc, uint32_t type);
void SCC_setRate(SCC *scc, uint32_t rate);
void SCC_setQuality(SCC *scc, uint32_t on);
uint32_t SCC_setMask(SCC *scc, uint32_t mask);
uint32_t SCC_toggleMask(SCC *scc, uint32_t bits);
void SCC_write(SCC *scc, uint32_t address, uint32_t value);
void SCC_writeReg(SCC *scc, uint32_t reg, uint32_t value);
int32_t SCC_read(SCC *scc, uint32_t address);
int32_t SCC_readReg(SCC *scc, uint32_t reg);
int16_t SCC_calc(SCC *scc);  // -9600..9520 in plain mode
void SCC_render(SCC *scc, int16_t *out, uint32_t n);  // n samples of SCC_calc
// Run mode for a block of frames: the caller keeps *now at the frame being run and
// SCC_end_run renders the block's remaining samples up to n.
void SCC_begin_run(SCC *scc, int16_t *out, const uint32_t *now);
void SCC_end_run(SCC *scc, uint32_t n);
