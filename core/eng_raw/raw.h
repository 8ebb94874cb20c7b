// RAW engine: AdLib register captures ("RAWADATA") paced by the PC timer.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(raw);
