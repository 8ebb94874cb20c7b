// Game Boy music (GBS) through the game-music library.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(gbs);
