// AICA effects DSP: the SCSP's DSP (sound/scsp/scsp_dsp.h) with one coefficient per step,
// 64 memory addresses, a ring base in units of 1024 words and other field positions.
//
// Memories, as the register file stores them (chip byte addresses, data AND NOT keep-mask):
//   0x3000 + 4i  COEF[128]     step i's coefficient (no COEF field in the step)
//   0x3200 + 4i  MADRS[64]     ring word offsets
//   0x3400 + 16i + 4j  MPRO[4i + j]  step i's word j; writing 0x3BFE calls AICADSP_Begin
//   0x2804       RBL (bits 13-14: 0x2000 << RBL words), RBP (bits 0-11, units of 1024 words)
//
// Step word layout (word 2 as the SCSP's):
//   word 0: TRA 9-15, TWT 8, TWA 1-7
//   word 1: XSEL 15, YSEL 13-14, IRA 7-12, IWT 6, IWA 1-5
//   word 3: NOFL 15, MASA 9-14, ADREB 8, NXADR 7
//
// The ring is the board's 8 MB RAM seen as little-endian 16-bit words (word w at byte 2w),
// given as a pointer and a length in words; a ring word address is cut to 22 bits and
// nothing outside [0, ram_words) is ever touched.
#pragma once
#include <cstdint>
#include "sound/scsp/scsp_dsp.h"

struct AICADSP_State {
  uint8_t *ram;        // ring memory: the sound RAM (little-endian 16-bit words)
  uint32_t ram_words;  // its length in words (0x400000 for the Dreamcast board)
  uint32_t RBP;        // ring base, units of 1024 words (0..4095)
  uint32_t RBL;        // ring length in words (0x2000..0x10000; 0 until first written)

  uint16_t COEF[128];
  uint16_t MADRS[64];
  uint16_t MPRO[128 * 4];

  int32_t TEMP[128];
  int32_t MEMS[32];
  uint32_t DEC;
  int32_t MIXS[16];
  int16_t EFREG[16];

  uint32_t Stopped;
  int32_t LastStep;
  uint32_t written;

  SCSPDSP_Op ops[128];
  uint16_t decoded[128 * 4];
  uint16_t coef_seen[128];
  uint16_t madrs_seen[64];
  uint32_t rbl_seen;
  uint32_t table_ring;
  uint32_t yrl_frcl;
  int32_t ysrc[SCSPDSP_Y_COEF + 128];
};

void AICADSP_Clear(AICADSP_State *dsp);
void AICADSP_Begin(AICADSP_State *dsp);
void AICADSP_AddInput(AICADSP_State *dsp, int32_t value, int32_t input, int32_t level);
void AICADSP_Step(AICADSP_State *dsp);
