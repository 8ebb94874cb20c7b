// Orchestra-90 engine: TRS-80 Orchestra-90 music texts, five sine voices.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(orc);
