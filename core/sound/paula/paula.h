// The Amiga's Paula (four sample DMA voices) and the custom-chip control words that
// replay routines touch, as a 68000 io plug-in (page 0xF0, address 0xDFF000). Voices 0
// and 2 play left, 1 and 3 right; positions are 19.13 fixed point.
//
// Registers (offset from 0xDFF000): 0x02 DMACONR, 0x06 VHPOSR (a counter of byte reads),
// 0x10 ADKCONR, 0x1C INTENAR, 0x1E INTREQR, 0x96 DMACON, 0x9A INTENA, 0x9C INTREQ,
// 0x9E ADKCON (set/clear words: bit 15 sets, else clears), and per voice v at 0xA0 + 16v:
// +0 LC (bytes 1-3 the address), +4 LEN (words, 0 = 65536), +6 PER, +9 VOL, +0xA DAT.
#pragma once
#include <cstdint>

#include "cpu/m68k/emu68.h"

extern io_plugin paula_io;
extern const int32_t paula_volumes[65];

int paula_init();
// A non-zero rate is stored and the step recomputed; returns the rate in force.
uint32_t paula_sampling_rate(uint32_t rate);
// Linear interpolation between sample bytes (on after paula_init).
void paula_set_interpolation(int on);
// count stereo frames from the 68000 memory (left low 16 bits, right high).
void paula_mix(uint32_t *buffer, const uint8_t *memory, int count);
