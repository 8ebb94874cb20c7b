// PC Engine HES engine: the file runs as a cartridge from its reset vector on a HuC6280
// with its sound generator; songs are chosen by simulated joypad presses.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(hes);

// The machine's state, for tests.
uint8_t hes_vdc_status();
int32_t hes_song_on_joypad();
