// SAM Coupé COP, SNG and SAA files: a Z80 replay routine with its song data, loaded at
// 0x8000 and called once per 1/50 s frame from a small stub at 4000 (decimal), run for
// 120000 cycles (6 MHz); its writes to ports 0x1FF (register select) and 0xFF (data) drive
// the SAA1099. E-Tracker songs that carry their player are called at 0x8000 once, then
// at 0x8006 every frame.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(sam);

// Bus handlers the Z80 reaches through the bus routes while a SAM row is current.
int32_t sam_read_memory(uint16_t address);
void sam_write_memory(uint16_t address, uint8_t value);
int32_t sam_read_port(uint16_t port);
void sam_port_write(uint16_t port, uint8_t value);
