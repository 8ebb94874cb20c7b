// AY-3-8910 programmable sound generator: three square-wave tones, one noise generator,
// one envelope, 16 registers behind an address latch. Five chips side by side, addressed
// by number (0-4; other numbers are ignored). Each channel renders into its own buffer as
// non-negative samples 0..32767; mixing, panning and muting are the caller's.
//
// Registers:
//   R0/R1  tone period A (fine 8 bits, coarse 4 bits)    R2/R3 tone B    R4/R5 tone C
//   R6     noise period (5 bits)
//   R7     enable: bits 0-2 tone off A/B/C, bits 3-5 noise off A/B/C (bits 6-7 stored)
//   R8-R10 amplitude A/B/C: bits 0-3 level, bit 4 envelope
//   R11/R12 envelope period (fine, coarse; 16 bits)
//   R13    envelope shape (4 bits: hold, alternate, attack, continue)
//   R14/R15 stored only
// A tone of period N (1-4095) sounds at clock / (16 N) Hz; noise shifts every 8N clocks;
// one of the envelope's 32 positions lasts 8N clocks. A tone's counter runs on while the
// channel is silent or its tone is off, so that it keeps its phase.
#pragma once
#include <cstdint>

constexpr int AY8910_CHIPS = 5;

// Zeroes the chip, keeps the rate, computes its clock step and volume table. Call
// ay8910_reset before rendering. A clock of 0 or less is not taken (the step stays 0).
int32_t ay8910_init(int chip, int32_t clock, int32_t rate);
// Latch 0, noise register 1, all of R0-R13 written with 0 (R14, R15, rate and clock kept).
void ay8910_reset(int chip);
// New clock for periods written from now on; a clock of 0 or less is not taken.
void ay8910_set_clock(int chip, int32_t clock);
// Register reads are not emulated: always 0.
int32_t ay8910_read(int chip);
// a0 even: select register value & 0x0F; a0 odd: write value to the selected register.
void ay8910_write(int chip, int a0, int value);
void ay8910_write_reg(int chip, int reg, int value);
// Renders count samples of channels A, B and C into their buffers (more than 1024 go in
// pieces of 1024, so that a block's time stays inside 32 bits).
void ay8910_update(int chip, int16_t *a, int16_t *b, int16_t *c, int count);

// Renders sample by sample in the plain integration (tests compare the two paths).
extern bool ay8910_reference;
