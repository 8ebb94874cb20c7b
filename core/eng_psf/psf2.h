// PSF2 engine: PSF2 and MINIPSF2 files (a file system of IOP modules and data files in the
// reserved area, with a library beside them), run on the emulated I/O processor with the
// SPU2.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(psf2);
