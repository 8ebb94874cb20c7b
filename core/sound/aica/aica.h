// Dreamcast sound chip, built on the Saturn chip's slot machinery (core/sound/scsp/):
// 64 slots playing 16-bit PCM, 8-bit PCM or 4-bit ADPCM from the 8 MB sound RAM (the
// ARM7's little-endian memory), forward loops only, a 4-bit level table, no sound stack,
// no FM and no DMA; timers and interrupts that drive the ARM7's fast-interrupt line.
//
// Registers are 16-bit words; index = chip byte address / 2; keep-mask as on the SCSP.
//
// Slot n, chip addresses 0x80·n + offset (the other words are stored only):
//   0x00  15 KYONEX  14 KYONB  10 SSCTL  9 LPCTL (0 none, 1 forward)
//         7-8 PCMS (0 16-bit, 1 8-bit, 2 ADPCM, 3 ADPCM without loop-start restore)
//         0-5 SA bits 16-21
//   0x04  SA bits 0-15      0x08  LSA      0x0C  LEA
//   0x10  11-15 D2R  6-10 D1R  0-4 AR
//   0x14  14 LPSLNK  10-13 KRS  5-9 DL  0-4 RR
//   0x18  11-14 OCT  0-9 FNS
//   0x1C  10-14 LFOF  8-9 PLFOWS  5-7 PLFOS  3-4 ALFOWS  0-2 ALFOS
//   0x20  4-7 IMXL  0-3 ISEL     0x24  8-11 DISDL  0-4 DIPAN     0x28  8-15 TL
// Effect outputs: 0x2000 + 4k (k 0..17): 8-11 EFSDL, 0-4 EFPAN (DSP output k, k < 16).
// Common (0x2800 + b, and 0x2045-0x27FF aliased by the low byte b):
//   0x2804 13-14 RBL, 0-11 RBP (DSP ring, 1024-word units)
//   0x2808 MIDI byte (an access pops; a write then pushes the low byte)
//   0x280C 14 AFSET, 8-13 MSLC      0x2810 15 LP, 13-14 envelope state, 0-9 level
//   (monitor bits OR-ed in; a read clears LP after returning it)     0x2814 CA
//   0x2890/0x2894/0x2898 timers A/B/C: 8-10 prescale, 0-7 count
//   0x289C SCIEB  0x28A0 SCIPD  0x28A4 SCIRE  0x28A8/0x28AC/0x28B0 SCILV0-2
//   0x2D00 interrupt level of the last request   0x2D04 non-zero write drops the line
//   0x3000 + 4i COEF (128)   0x3200 + 4i MADRS (64)   0x3400 + 16i + 4j MPRO step i word j;
//   a write of 0x3BFE starts the DSP program; DSP memories read 0.
#pragma once
#include <cstdint>

#include "sound/aica/aica_dsp.h"
#include "sound/scsp/scsp_voice.h"

// Same seven words as the Saturn record; the last field is the board's bus-message cap.
struct AICA_Config {
  uint32_t chips;                      // 1
  void *ram;                           // the 8 MB sound RAM
  uint32_t reserved0;
  uint32_t mix_level;                  // 0x02640164, never read
  uint32_t reserved1;
  void (*irq)(int32_t level);          // 1 raises the FIQ line, 0 drops it
  uint32_t reserved2;
  int (*message_allowed)();            // unused by this chip; kept for symmetry
};

constexpr uint32_t AICA_RAM_SIZE = 0x800000;
constexpr int AICA_SLOTS = 64;

struct AICA_Slot {
  uint16_t regs[64];
  SCSP_Voice v;
  // ADPCM decoder: the codes run forward from SA (or from LSA after a loop).
  int32_t adpcm_value, adpcm_step;
  uint32_t adpcm_count;      // codes decoded since SA, or since LSA after a loop
  uint32_t adpcm_byte;       // RAM offset of the next code's byte
  // Value and step after the first LSA codes, taken when the decoder passes them.
  int32_t loop_value, loop_step;
  uint32_t loop_target;      // LSA at key-on
  uint8_t loop_known;
  uint32_t last_step;        // the previous sample's step, bounding the next decode run
  uint8_t monitored;
  int32_t number;
};

struct AICA_State {
  uint16_t common[128];      // 0x2800 + 2k (and the aliases 0x2045-0x27FF)
  uint16_t effect[36];       // 0x2000-0x2047: EFSDL/EFPAN at even k·2
  uint16_t irq_level_word;   // 0x2D00
  uint16_t irq_clear_word;   // 0x2D04
  AICA_Slot slots[AICA_SLOTS];
  uint8_t *ram;
  uint32_t ram_length;
  uint8_t master;
  void (*irq)(int32_t level);
  int (*message_allowed)();
  int32_t irq_level[3];      // timer A, timers B/C, MIDI
  SCSP_Midi midi;
  int32_t timer[3];
  uint64_t adpcm_decodes;    // codes decoded since start (a measure of decoder work)
  int16_t return_gain[2][16];  // effect output k's EFSDL/EFPAN gains, left/right
  AICADSP_State dsp;
};

AICA_State *AICA_Start(AICA_Config *config);
void AICA_Free();
void AICA_AttachRam(int chip, void *ram);
uint16_t AICA_ReadReg(uint32_t reg);
void AICA_WriteReg(uint32_t reg, uint32_t data, uint32_t keep_mask);
void AICA_Render(int chip, void *param, int16_t *const *out, int n);
void AICA_PushMidiIn(int chip, uint8_t byte);
uint8_t AICA_PopMidiOut();

void AICA_ADPCMReset(int32_t *value, int32_t *step);
int32_t AICA_ADPCMStep(int32_t *value, int code, int32_t *step);

void AICA_SetupLfo(SCSP_Lfo *lfo, int lfof, int waveform, int depth, int amplitude);
int32_t AICA_StepPitchLfo(SCSP_Lfo *lfo);
int32_t AICA_StepAmpLfo(SCSP_Lfo *lfo);
int32_t AICA_SlotSample(AICA_State *state, AICA_Slot *slot);
void AICA_AdvanceTimers(AICA_State *state, int n);
int32_t AICA_SignalIrq(AICA_State *state);

// Read-only view of the level-and-pan gains (index (SDL << 13) | (PAN << 8) | TL, 4-bit SDL).
int32_t AICA_LevelGain(uint32_t index, int right);
