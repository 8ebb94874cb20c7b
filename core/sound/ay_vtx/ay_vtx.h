// AY-3-8912 / YM2149 emulator of the VTX engine: register frames in, 16-bit stereo out.
// Separate from sound/ay8910: its own volume and pan tables, stereo presets and stepping.
//
// Registers, as set once per frame by vtxay_set_regs:
//   R0/R1   tone A period, 12 bits (fine, coarse)   R7   mixer: bits 0-2 tone off A/B/C,
//   R2/R3   tone B period                                       bits 3-5 noise off A/B/C
//   R4/R5   tone C period                           R8-R10 amplitude A/B/C: level 0-15,
//   R6      noise period, 5 bits                            bit 4 follows the envelope
//   R11/R12 envelope period, 16 bits (fine, coarse) R13  envelope shape; 0xFF keeps the
//                                                        running envelope
#pragma once
#include <cstdint>

enum : int32_t { VTXAY_CHIP_AY = 0, VTXAY_CHIP_YM = 1 };

constexpr int32_t kVtxayDefaultClock = 1773400;
constexpr int32_t kVtxayDefaultPreset = 1;  // ABC stereo
constexpr int32_t kVtxayPresets = 7;        // 0 mono, 1 ABC, 2 ACB, 3 BAC, 4 BCA, 5 CAB, 6 CBA

// Chooses the chip type (0 AY, any other YM), the chip clock in Hz and the stereo preset
// for the next vtxay_make_envelopes. -1 selects the default of each; a clock of 0 or less
// plays at 1773400 Hz and a preset above 6 as preset 1.
void vtxay_set_chip(int32_t chip_type, int32_t clock, int32_t preset);
// Prepares the emulator for a new file: tables for the chosen chip and preset, running
// state reset, ticks per sample and output divisor.
void vtxay_make_envelopes();
// Applies one frame of the 14 registers R0-R13.
void vtxay_set_regs(const uint8_t *regs);
// Renders `samples` interleaved stereo frames at the output rate (QZ_RATE).
void vtxay_generate(int16_t *buffer, uint32_t samples);

// Derived values of the last preparation, for checks: chip ticks per output sample and
// the divisor that scales three channels at full volume to about 24575.
int32_t vtxay_ticks_per_sample();
int32_t vtxay_divisor();
