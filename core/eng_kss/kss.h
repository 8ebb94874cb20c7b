// MSX / SEGA KSS engine: KSCC and KSSX images run on the emulated machine.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(kss);
