// PlayStation engines: PSF and MINIPSF files (a PS-X EXE program with its libraries, run on
// the emulated R3000 with the SPU), and .spu sound-processor logs (a sound-RAM snapshot and
// timed register writes).
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(psf);
ENGINE_FUNCTIONS(spu);

// Output hook of the SPU flush: the gen buffer in progress and its size in bytes.
extern int16_t *psf_output_target;
extern uint32_t psf_output_capacity;
