// Saturn sound chip: 32 sample-playing slots reading 8- or 16-bit PCM from the 512 KB
// sound RAM, each with pitch, a four-state envelope, pitch and amplitude LFOs, frequency
// modulation from a 64-word sound stack, direct level/pan and a send into the effects DSP;
// three timers, an interrupt controller, a MIDI FIFO, a slot monitor and a DMA register
// set. Renders 16-bit stereo at the output rate (QZ_RATE), one sample per call in the Saturn engine.
//
// Registers are 16-bit words; index = chip byte address / 2. A write carries a keep-mask
// whose set bits keep the old bits (0 for a word write, 0x00FF / 0xFF00 for a byte write).
//
// Slot n, chip addresses 0x20·n + offset:
//   0x00  12 KYONEX (writing 1 runs the key-on pass over all slots, then reads back 0)
//         11 KYONB  9-10 SBCTL  7-8 SSCTL  5-6 LPCTL (0 none, 1 forward, 2 reverse,
//         3 alternating)  4 PCM8B  0-3 SA bits 16-19
//   0x02  SA bits 0-15 (byte address in the sound RAM)
//   0x04  LSA (loop start, samples from SA)      0x06  LEA (loop end)
//   0x08  11-15 D2R  6-10 D1R  5 EGHOLD  0-4 AR
//   0x0A  14 LPSLNK  10-13 KRS  5-9 DL  0-4 RR
//   0x0C  9 STWINH  8 SDIR (the sample goes by the envelope, TL and the amplitude LFO)
//         0-7 TL
//   0x0E  11-13 modulation level  6-11 MDXSL  0-5 MDYSL
//   0x10  11-14 OCT (8-15 are -8..-1)  0-9 FNS
//   0x12  15 LFORE (stored)  10-14 LFOF  8-9 PLFOWS  5-7 PLFOS  3-4 ALFOWS  0-2 ALFOS
//   0x14  3-6 ISEL  0-2 IMXL
//   0x16  13-15 DISDL  8-12 DIPAN  5-7 EFSDL  0-4 EFPAN (slot n returns DSP output n)
// Common:
//   0x400 master volume/flags (stored)   0x402 7-8 RBL, 0-5 RBP (DSP ring buffer)
//   0x404 MIBUF (a read or write pops the MIDI FIFO)   0x406 MOBUF (pushes the FIFO)
//   0x408 11-15 MSLC, 7-10 CA (position of slot MSLC, refreshed on access)
//   0x412 DMEA 1-15   0x414 12-15 DMEA high, 1-11 DRGA
//   0x416 14 DGATE 13 DDIR 12 DEXE 1-11 DTLG (DEXE reports the transfer, moves nothing)
//   0x418/0x41A/0x41C timers A/B/C: 8-10 prescale, 0-7 count (fires at count 255)
//   0x41E SCIEB  0x420 SCIPD (6 timer A, 7 timer B, 8 timer C)  0x422 SCIRE
//   0x424/0x426/0x428 SCILV0-2 (interrupt level bits per source)
//   0x42A-0x42E MCIEB/MCIPD/MCIRE (stored)
//   0x430-0x5FF nothing (0)   0x600-0x67F sound stack (64 words)   0x680-0x6FF read 0
//   0x700-0x77F DSP COEF   0x780-0x7BF DSP MADRS   0x800-0xBFF DSP MPRO (128 × 4 words;
//   a write of 0xBF0 starts the DSP program); DSP memories read 0 and store without merge.
#pragma once
#include <cstdint>

#include "sound/scsp/scsp_dsp.h"
#include "sound/scsp/scsp_voice.h"

// The board's start record: seven words as the board lays them out; the chip takes only
// the callback (and reaches RAM through `ram`). The last field is ours: the board's cap
// on bus messages, asked before the DMA report is printed (null: always print).
struct SCSP_Config {
  uint32_t chips;                      // 1
  void *ram;                           // the 512 KB sound RAM, words in host order
  uint32_t reserved0;
  uint32_t mix_level;                  // 0x02640164, never read
  uint32_t reserved1;
  void (*irq)(int32_t level);          // interrupt request: level > 0 raises
  uint32_t reserved2;
  int (*message_allowed)();            // nonzero while the board may print
};

constexpr uint32_t SCSP_RAM_SIZE = 0x80000;
constexpr int SCSP_SLOTS = 32;

struct SCSP_Slot {
  uint16_t regs[16];
  SCSP_Voice v;
  int32_t number;
  // Kept by register writes: PCM8B, LPCTL, LFOs and FM in use, and whether the slot is
  // silent (voice off or SSCTL set; key-on passes and the voice's own end keep that too, so
  // a change of v.active from outside needs a key-on pass to be seen); the start address;
  // the loop start and end in 20.12 and the greater of them; the send's DSP input; the
  // modulation's two stack offsets and its shift (16 - level).
  uint8_t kind;
  uint32_t sa;
  uint32_t lsa12, lea12, end12;
  uint8_t mix_ix;
  uint8_t fm_x, fm_y, fm_shift;
};

struct SCSP_State {
  uint16_t common[24];          // 0x400-0x42F
  SCSP_Slot slots[SCSP_SLOTS];
  int16_t stack[64];            // 0x600-0x67F: the slots' recent outputs, for FM
  uint8_t stack_pos;
  uint8_t *ram;
  uint32_t ram_length;
  uint8_t master;               // gates the timer and interrupt writes
  void (*irq)(int32_t level);
  int (*message_allowed)();
  int32_t irq_level[3];         // timer A, timers B/C, MIDI
  SCSP_Midi midi;
  int32_t timer[3];             // 8.8 counters
  uint32_t dma_mem;
  uint16_t dma_reg, dma_len;
  int16_t return_gain[2][16];   // effect returns: slot n's EFSDL/EFPAN gains, left/right
  SCSPDSP_State dsp;
};

SCSP_State *SCSP_Start(SCSP_Config *config);   // fresh state, made current
void SCSP_Free();                              // releases the current state
void SCSP_AttachRam(int chip, void *ram);      // new RAM base for slots and DSP ring
uint16_t SCSP_ReadReg(uint32_t reg);
void SCSP_WriteReg(uint32_t reg, uint32_t data, uint32_t keep_mask);
// Renders n samples; sample j goes to out[0][j] (left) and out[1][j] (right).
void SCSP_Render(int chip, void *param, int16_t *const *out, int n);
void SCSP_PushMidiIn(int chip, uint8_t byte);
uint8_t SCSP_PopMidiOut();

// The per-slot and per-sample steps as separate operations (Render carries them in line).
void SCSP_SetupLfo(SCSP_Lfo *lfo, int lfof, int waveform, int depth, int amplitude);
int32_t SCSP_StepPitchLfo(SCSP_Lfo *lfo);
int32_t SCSP_StepAmpLfo(SCSP_Lfo *lfo);
int32_t SCSP_SlotSample(SCSP_State *state, SCSP_Slot *slot);
void SCSP_AdvanceTimers(SCSP_State *state, int n);
int32_t SCSP_SignalIrq(SCSP_State *state);

// Nonzero: every sample takes each slot's kind (its body and whether it is silent) from its
// registers afresh, the exact path that the kind kept by register writes is tested against.
void SCSP_SetExactKinds(int on);

// Read-only views of the chip's tables: the shared ones, and the level-and-pan gain at
// index (SDL << 13) | (PAN << 8) | TL for the left (0) or right (1) output.
const SCSP_Tables *SCSP_GetTables();
int32_t SCSP_LevelGain(uint32_t index, int right);
