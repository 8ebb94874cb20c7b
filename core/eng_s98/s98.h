// S98 engine: PC-98 style chip register logs (S98 versions 0 to 3, MYM and X1F rebuilt
// into S98 form) replayed at their logged times into OPM, OPN, OPNA, OPN2 and PSG devices.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(s98);

// Hook for the YM2608 emulation of the chip-log engines, called before a register write
// of chip `index` takes effect. Does nothing.
void ym_update_request(int index);
