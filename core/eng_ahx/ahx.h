// AHX and HVL engine: synthesised tracker modules (".ahx" and ".hvl").
#pragma once
#include "engine.h"

struct ahx_tune;

ENGINE_FUNCTIONS(ahx);

// The tune being played, or nullptr (for tests and tools).
ahx_tune *ahx_current_tune();
