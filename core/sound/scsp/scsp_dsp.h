// SCSP effects DSP: a microprogram of up to 128 steps run once per output sample over 16
// mixer inputs (MIXS, summed by the slots' sends) and a delay ring in the sound RAM, writing
// 16 effect outputs (EFREG) that the chip mixes back through slots 0-15's EFSDL/EFPAN.
//
// Memories, as the register file stores them (chip byte addresses, data AND NOT keep-mask):
//   0x700-0x77F  COEF[64]      signed 16-bit coefficients, used as COEF >> 3 (13 bits)
//   0x780-0x7BF  MADRS[32]     ring word offsets
//   0x800-0xBFF  MPRO[128 × 4] step i's words at 0x800 + 8i; writing 0xBF0 calls SCSPDSP_Begin
//   0x402        RBL (bits 7-8: 0x2000 << RBL words), RBP (bits 0-5, units of 4096 words)
//
// Step word layout:
//   word 0: TRA 8-14, TWT 7, TWA 0-6
//   word 1: XSEL 15, YSEL 13-14, IRA 6-11, IWT 5, IWA 0-4
//   word 2: TABLE 15, MWT 14, MRD 13, EWT 12, EWA 8-11, ADRL 7, FRCL 6, SHIFT 4-5,
//           YRL 3, NEGB 2, ZERO 1, BSEL 0
//   word 3: NOFL 15, COEF 9-14, MASA 2-6, ADREB 1, NXADR 0
// IRA 0x00-0x1F reads MEMS, 0x20-0x2F MIXS (20 bits × 16), 0x30-0x3F reads 0.
//
// The ring is the board's RAM seen as 16-bit words in host order (word w at byte 2w), given
// as a pointer and a length in words; a ring word address is cut to 18 bits and nothing
// outside [0, ram_words) is ever touched. Ring memory is read and written on odd steps only.
// Ring words are plain 16-bit (NOFL) or packed floating point: sign 15, exponent 11-14,
// mantissa 0-10.
#pragma once
#include <cstdint>

// One microprogram step compiled for the sample loop. SCSPDSP_Begin compiles the whole
// program; a step rewritten later is compiled again before the next sample, and the ring
// offset and mask it holds are refreshed whenever MADRS or RBL change.
struct SCSPDSP_Op {
  uint32_t addr;       // MADRS[MASA] + NXADR: the fixed part of its ring address
  uint32_t dec_mask;   // all ones unless TABLE: the ring counter's share of an address
  uint32_t adreb_mask; // 0xFFF under ADREB: the address register's share
  uint32_t mask;       // 0xFFFF under TABLE, else RBL - 1
  uint16_t kind;       // the body that runs it: B source, XSEL, SHIFT, ADRL and ring access
  uint8_t ira;         // input address 0-63 (0x30 and above read 0)
  uint8_t iwa;         // MEMS write address, 64 without IWT
  uint8_t tra;
  uint8_t twa;         // TEMP write address, 128 without TWT
  uint8_t ewa;         // EFREG write address, 16 without EWT
  uint8_t ysrc;        // where Y comes from in the state's ysrc file (YSEL 1: 3 + coefficient)
  uint8_t rare;        // SCSPDSP_OP_YRL, SCSPDSP_OP_FRCL
  uint8_t masa;
  uint8_t table;
  uint8_t nxadr;
};
enum : uint8_t { SCSPDSP_OP_YRL = 1, SCSPDSP_OP_FRCL = 2 };

// The Y file: the fraction register, the Y register as YSEL 2 and 3 read it, then the
// coefficients as YSEL 1 reads them (COEF >> 3). Every entry is a 13-bit signed value.
enum : int { SCSPDSP_Y_FRC = 0, SCSPDSP_Y_HIGH = 1, SCSPDSP_Y_LOW = 2, SCSPDSP_Y_COEF = 3 };

struct SCSPDSP_State {
  uint8_t *ram;        // ring memory: the sound RAM (host-order 16-bit words)
  uint32_t ram_words;  // its length in words (0x40000 for the Saturn board)
  uint32_t RBP;        // ring base, units of 4096 words (0..63)
  uint32_t RBL;        // ring length in words (0x2000..0x10000; 0 until first written)

  uint16_t COEF[64];
  uint16_t MADRS[32];
  uint16_t MPRO[128 * 4];

  int32_t TEMP[128];   // 24-bit values
  int32_t MEMS[32];    // 24-bit values
  uint32_t DEC;        // ring counter, one down per sample
  int32_t MIXS[16];    // 20-bit mixer inputs, summed during a sample
  int16_t EFREG[16];   // effect outputs

  uint32_t Stopped;    // nonzero: Step does nothing
  int32_t LastStep;    // steps run per sample (0..128)
  uint32_t written;    // set by whoever writes COEF, MADRS or MPRO: Step looks at them again

  SCSPDSP_Op ops[128];        // compiled program
  uint16_t decoded[128 * 4];  // the MPRO words the ops were compiled from
  uint16_t coef_seen[64];     // COEF, MADRS and RBL as ysrc and the ops hold them
  uint16_t madrs_seen[32];
  uint32_t rbl_seen;
  uint32_t table_ring;        // a step of the program reaches the ring under TABLE
  uint32_t yrl_frcl;          // a step of the program sets YRL or FRCL
  int32_t ysrc[SCSPDSP_Y_COEF + 64];
};

// Zeroes the record, RBL 0x8000, stopped.
void SCSPDSP_Clear(SCSPDSP_State *dsp);
// Runs the DSP with 1 + the highest non-empty step of MPRO as its step count.
void SCSPDSP_Begin(SCSPDSP_State *dsp);
// MIXS[input & 15] += value; the level is not used.
void SCSPDSP_AddInput(SCSPDSP_State *dsp, int32_t value, int32_t input, int32_t level);
// One sample of the program; clears MIXS and moves the ring counter.
void SCSPDSP_Step(SCSPDSP_State *dsp);

// Packed ring-word format, shared with the AICA.
uint16_t SCSPDSP_PackFloat(int32_t value);  // 24-bit value -> ring word
int32_t SCSPDSP_UnpackFloat(uint16_t word);  // ring word -> sign-extended 24-bit value
