// Y8950 (MSX-AUDIO): nine two-operator FM channels of sine waves with vibrato and tremolo,
// plus the ADPCM unit; one mono sample per call. Rhythm mode is not synthesised: while it
// is on, channels 6-8 are silent.
//
// Registers: 0x07-0x12 ADPCM; 0x20-0x35 AM, VIB, EG, KSR, ML; 0x40-0x55 KS, TL;
// 0x60-0x75 AR, DR; 0x80-0x95 SL, RR; 0xA0-0xA8 F-number low; 0xB0-0xB8 key (5),
// block (4-2), F-number high (1-0); 0xBD tremolo depth (7), vibrato depth (6), rhythm (5);
// 0xC0-0xC8 feedback (3-1), connection (0).
// Bus: an even port latches the register, an odd port writes it. Mask bits 0-8 mute
// channels 0-8, bit 14 the ADPCM unit.
#pragma once
#include <cstdint>

#include "sound/y8950/emuadpcm.h"

struct Y8950_SLOT {
  int32_t avg, output, prev;
  uint32_t phase, dphase, pgout;
  uint32_t fnum, block, tll, rks;
  uint32_t eg_mode, eg_phase, eg_dphase, egout;
  uint32_t TL, FB, EG, ML, AR, DR, SL, RR, KR, KL, AM, PM;
};

struct Y8950 {
  ADPCM *adpcm;
  uint32_t adr;
  uint8_t reg[0x100];
  uint32_t rhythm_mode, pm_mode, am_mode;
  uint32_t pm_phase, am_phase;
  uint32_t noise_seed;
  uint32_t key[9], alg[9];
  Y8950_SLOT slot[18];  // 2c modulator, 2c + 1 carrier
  uint32_t mask;
};

Y8950 *Y8950_new(uint32_t clock, uint32_t rate);
void Y8950_delete(Y8950 *opl);
void Y8950_reset(Y8950 *opl);
void Y8950_setRate(Y8950 *opl, uint32_t rate);
void Y8950_writeReg(Y8950 *opl, uint32_t reg, uint32_t value);
void Y8950_writeIO(Y8950 *opl, uint32_t port, uint32_t value);
uint32_t Y8950_readIO(Y8950 *opl);
uint32_t Y8950_status(Y8950 *opl);
int16_t Y8950_calc(Y8950 *opl);
uint32_t Y8950_setMask(Y8950 *opl, uint32_t mask);
uint32_t Y8950_toggleMask(Y8950 *opl, uint32_t bits);
