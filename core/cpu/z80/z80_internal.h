// Private to the Z80 core's sources: the built-in tables and the flag-table builder.
#pragma once
#include "cpu/z80/z80.h"

extern const uint8_t z80_cycles_main[256], z80_cycles_cb[256], z80_cycles_ed[256];
extern const uint8_t z80_cycles_index[256], z80_cycles_index_cb[256], z80_cycles_extra[256];

// Builds the flag tables (256 entries each).
void z80_build_flag_tables();
