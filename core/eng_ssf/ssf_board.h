// The Saturn sound board's memory map as the 68000 sees it: 512 KB of sound RAM at 0,
// the SCSP register window at 0x100000, nothing else.
// It provides the memory the 68000 core declares (cpu/m68k_ssf/m68k.h): the sound RAM
// `ssf_sound_ram` and the six access operations ssf_read8 .. ssf_write32.
#pragma once
#include <cstdint>

#include "cpu/m68k_ssf/m68k.h"

// The chip window, 0x100000-0x100FFF, by byte offset from 0x100000. read16 gives the
// register word, or -1 when nothing answers there (the access then counts as unmapped).
// write16 stores value; set bits of keep_mask keep the register's old bits.
int32_t ssf_scsp_window_read16(uint32_t offset);
void ssf_scsp_window_write16(uint32_t offset, uint32_t value, uint32_t keep_mask);

// Diagnostic lines of the board (and of the chip's DMA) are capped per reset: each caller
// asks before printing; after kSsfBusMessageCap lines one notice says the rest are dropped.
constexpr int kSsfBusMessageCap = 32;
int ssf_bus_message_allowed();
