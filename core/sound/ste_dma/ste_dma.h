// The Atari STE's DMA sound and its MicroWire link to the LMC1992 as a 68000 io
// plug-in (page 0x89). Not part of the YM-2149: a separate circuit whose mixer takes
// the YM frame buffer and turns it into stereo frames with the DMA samples mixed in.
//
// Registers (offset from 0xFFFF8900, folded to 64 bytes):
//   0x01 control: bit 0 play, bit 1 loop (a write restarts at the frame start)
//   0x03,0x05,0x07 frame start, bits 16-23, 8-15, 0-7
//   0x09,0x0B,0x0D frame address counter (read only)
//   0x0F,0x11,0x13 frame end
//   0x21 sound mode: bit 7 mono, bits 0-1 rate 6258, 12516, 25033, 50066 Hz
//   0x22,0x23 MicroWire data (a write of 0x23 runs a transfer); 0x24,0x25 its mask
// Sample bytes are signed; each channel is saturated to 16 bits.
#pragma once
#include <cstdint>

#include "cpu/m68k/emu68.h"

extern io_plugin mw_io;

int mw_init();
uint32_t mw_sampling_rate(uint32_t rate);
// buffer: count YM samples in, count stereo frames out (left low 16 bits, right high).
void mw_mix(int32_t *buffer, const uint8_t *memory, uint32_t count);
// Mixer mode of the LMC1992 (0, 1 or 2), for tests.
int mw_mixer_mode();
