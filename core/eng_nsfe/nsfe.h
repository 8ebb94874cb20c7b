// Extended NES music (NSFE chunk files) through the game-music library.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(nsfe);
