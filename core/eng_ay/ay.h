// ZX Spectrum / Amstrad CPC AY files ("ZXAY" "EMUL"): each song is a Z80 program run on
// the shared Z80 core in a 64 KB memory with a small player stub, 50000 cycles a frame,
// its port writes driving AY-3-8910 chip 0 (1773400 Hz Spectrum, 1000000 Hz CPC, fixed by
// the first sound port written) and the Spectrum beeper.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(ay);

// prep on bytes of a known length (ay_prep takes the core's loaded length).
int32_t ay_prep_bytes(const uint8_t *bytes, uint64_t length);

// Bus handlers the Z80 reaches through the bus routes while this row is current.
int32_t ay_read_memory(uint16_t address);
void ay_write_memory(uint16_t address, uint8_t value);
int32_t ay_read_port(uint16_t port);
void ay_write_port(uint16_t port, uint8_t value);
