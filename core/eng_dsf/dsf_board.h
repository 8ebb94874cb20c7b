// Dreamcast sound board: the ARM7's address space and the AICA's interrupt line.
//
//   0x000000-0x7FFFFF  sound RAM, 8 MB, little-endian (the ARM7's byte order)
//   0x800000-0x807FFF  AICA registers: register n = (A - 0x800000) / 2 holds the bytes
//                      2n (low) and 2n+1 (high) of the window
//   anything else      unmapped: one line on standard output, writes dropped, reads all ones
//
// 32-bit register accesses take registers n (bits 0-15) and n+1 (bits 16-31), low half
// first; byte writes keep the other byte of the register. The handlers serve the ARM7's
// fetches and data accesses and the core's bus routes while the DSF row is current; with
// no song loaded (no RAM block) every access answers as unmapped.
#pragma once
#include <cstdint>

struct AICA_State;

constexpr uint32_t kDsfRamSize = 0x800000;
constexpr uint32_t kDsfRegBase = 0x800000;
constexpr uint32_t kDsfRegSize = 0x8000;

// The sound RAM: a heap block of kDsfRamSize bytes while a song is loaded, else null.
// The engine takes and releases it; the AICA reads its samples and DSP ring from it.
extern uint8_t *dsf_sound_ram;

int32_t dsf_read8(uint32_t address);   // 0-255, or 0xFFFFFFFF unmapped
int32_t dsf_read16(uint32_t address);  // zero-extended, or 0xFFFFFFFF unmapped
int32_t dsf_read32(uint32_t address);  // 0xFFFFFFFF unmapped
void dsf_write8(uint32_t address, uint32_t value);
void dsf_write16(uint32_t address, uint32_t value);
void dsf_write32(uint32_t address, uint32_t value);

// Starts a new AICA on the current sound RAM with dsf_aica_irq as its callback; returns
// what AICA_Start returns. The caller frees the previous state first.
AICA_State *dsf_hw_init();
// The AICA's interrupt callback: a level above 0 raises the ARM7's FIQ line, else drops it.
void dsf_aica_irq(int32_t level);

// Unmapped-access lines are printed at most kDsfBusMessageLimit times between two resets
// (a runaway program would print one per fetch), then one line saying the rest are
// suppressed. The engine resets the count at every start and restart.
constexpr uint32_t kDsfBusMessageLimit = 32;
void dsf_bus_messages_reset();
