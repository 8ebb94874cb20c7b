// Game Boy Advance GSF/MINIGSF engine: the cartridge image runs on the emulated machine, one
// video frame per gen call.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(gsf);
