// Dreamcast DSF/MINIDSF engine: images of the 8 MB sound RAM in a PSF-family container,
// played by the board's ARM7 (187 cycles per output frame) beside the AICA.
#pragma once
#include <cstddef>

#include "engine.h"

ENGINE_FUNCTIONS(dsf);

// Where the engine takes its two 8 MB blocks (the sound RAM and the copy kept for
// restarts); a test may point it at an allocator that fails. Blocks go back with free().
extern void *(*dsf_block_alloc)(size_t size);
