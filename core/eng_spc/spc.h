// Super Nintendo sound-processor snapshots (SPC) through the game-music library.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(spc);
