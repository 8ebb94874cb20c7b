// SN76496 programmable sound generator (Master System / Mega Drive PSG): three square-wave
// tone channels and one noise channel, each with a 4-bit attenuation. One chip, held in
// module storage. Output is mono and unipolar: update adds samples of 0..8191 into the
// caller's (zeroed) buffer. Not re-entrant.
//
// Write protocol (one byte per write):
//   1 r r r d d d d   latch register rrr and write its low four bits dddd
//   0 x d d d d d d   data: bits 9-4 of the latched tone period (ignored unless the
//                     latched register is a tone period)
// Registers:
//   0, 2, 4   10-bit period N of tones 1, 2, 3 (pitch clock / (32 N); N = 0 plays as 1)
//   1, 3, 5   attenuation of tones 1, 2, 3 (0 loudest, 15 off)
//   6         noise control: bit 2 white (1) / periodic (0); bits 1-0 shift rate
//             (clock/512, /1024, /2048, 3 = follow tone 3)
//   7         noise attenuation
#pragma once
#include <cstdint>

// Sets the chip up for `clock` Hz rendering at `rate` Hz; every channel silent. Returns 0.
int sn76496_init(uint32_t clock, uint32_t rate);
// Restarts the chip with the clock and rate already set up.
void sn76496_reset();
// One byte in the latch/data protocol above.
void sn76496_write(uint8_t data);
// Adds n samples (0..8191 each) into buffer[0..n-1].
void sn76496_update(int16_t *buffer, int n);
// Non-zero = audible; muted channels keep running.
void sn76496_set_mute(int tone1, int tone2, int tone3, int noise);
// Recomputes the period step for a new clock (rate unchanged).
void sn76496_set_clock(uint32_t clock);
