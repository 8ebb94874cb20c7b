// The Saturn sound board's memory map as the 68000 sees it: 512 KB of sound RAM at 0,
// the SCSP register window at 0x100000, nothing else.
#pragma once
#include <cstdint>

// 68000 addresses 0x000000-0x07FFFF. Each aligned 68000 word is stored in host order, so
// the byte the 68000 sees at address a lives at index a ^ 1.
constexpr uint32_t kSsfRamSize = 0x80000;
extern uint8_t ssf_sound_ram[kSsfRamSize];

uint32_t ssf_read8(uint32_t address);
uint32_t ssf_read16(uint32_t address);
uint32_t ssf_read32(uint32_t address);
void ssf_write8(uint32_t address, uint32_t value);
void ssf_write16(uint32_t address, uint32_t value);
void ssf_write32(uint32_t address, uint32_t value);

// The chip window, 0x100000-0x100FFF, by byte offset from 0x100000. read16 gives the
// register word, or -1 when nothing answers there (the access then counts as unmapped).
// write16 stores value; set bits of keep_mask keep the register's old bits.
int32_t ssf_scsp_window_read16(uint32_t offset);
void ssf_scsp_window_write16(uint32_t offset, uint32_t value, uint32_t keep_mask);

// Diagnostic lines of the board (and of the chip's DMA) are capped per reset: each caller
// asks before printing; after kSsfBusMessageCap lines one notice says the rest are dropped.
constexpr int kSsfBusMessageCap = 32;
int ssf_bus_message_allowed();
void ssf_bus_messages_reset();
