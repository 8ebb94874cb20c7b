// YM-2149 of the Atari ST as a 68000 io plug-in (page 0x88). Not the VTX engine's or
// the YM player's PSG: this one queues the 68000's cycle-stamped register writes and
// renders whole 68000 frames at one step per 32 cycles, with its own level table,
// centring and 62.5 kHz resampler, as the 68000 machine's mixers expect.
//
// Bus: an address with bit 1 clear selects a register (byte write), bit 1 set writes
// the selected register; reads at address & 3 == 0 give the selected register.
// Registers:
//   0,1 / 2,3 / 4,5  tone period of A / B / C (12 bits)
//   6   noise period (6 bits)
//   7   mixer: bits 0-2 tone off A,B,C; bits 3-5 noise off A,B,C
//   8,9,10  level of A,B,C: bits 0-3 fixed level, bit 4 envelope
//   11,12   envelope period (16 bits)
//   13  envelope shape: bit 0 hold, 1 alternate, 2 attack, 3 continue
// Levels are 12-bit words, A in bits 8-11, B in 4-7, C in 0-3.
#pragma once
#include <cstdint>

#include "cpu/m68k/emu68.h"

extern io_plugin ym_io;

// Mixed output of the three levels (A << 8 | B << 4 | C); ym_io_init scales it to
// 13/16 once.
extern uint16_t ym_volume_table[4096];
extern const uint32_t ym_voice_masks[8];

// Writes kept per queue and frame; the buffers hold a 1 Hz frame (250000 steps).
constexpr int kYmQueueSize = 4096;
constexpr int kYmMaxSteps = 250000;

int ym_io_init();
// Clamped to 6000..50000; 0 only asks. Returns the rate in force.
uint32_t ym_io_sampling_rate(uint32_t rate);
// Renders a frame of the given cycles (a multiple of 32) from the queued writes;
// returns the samples now at the start of ym_io_buffer().
uint32_t ym_io_mix(uint32_t cycles);
int32_t *ym_io_buffer();
void ym_io_set_voices(uint32_t set);
uint32_t ym_io_get_voices();
