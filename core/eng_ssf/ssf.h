// Sega Saturn music (SSF and MINISSF): PSF-family containers whose program, and that of
// each _lib.._lib9 library, is an image of the 512 KB sound RAM (load address, then
// big-endian 68000 words). The 68000 runs 256 cycles per output sample beside the SCSP.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(ssf);

// Starts the board on the loaded, word-swapped RAM: the 68000 (tables, plain 68000 type,
// reset from the vectors at 0 and 4), then a fresh SCSP whose interrupts go to ssf_scsp_irq.
void ssf_hw_init();
// The SCSP's interrupt line: levels above 0 become 68000 interrupt requests; the rest
// are ignored.
void ssf_scsp_irq(int32_t level);
