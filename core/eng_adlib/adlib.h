// AdLib engine: IMF, ROL and SCI rows, played by the first player that accepts the file.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(adlib);
