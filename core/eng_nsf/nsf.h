// NES music (NSF) through the game-music library.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(nsf);
