// The PlayStation 2 half of the shared machine: SPU2 window and transfers, IOP DMA
// completion, the IOP kernel's timers and threads, the IOP slice and the module traps.
// The PSF machine calls them where the bus and the timing step reach the IOP; they do
// nothing until the PlayStation 2 engine provides them.
#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"

uint16_t spu2_read_register(uint32_t) { return 0; }
void spu2_write_register(uint32_t, uint16_t) {}
void spu2_dma4_write(uint32_t, uint32_t) {}
void spu2_dma4_read(uint32_t, uint32_t) {}
void spu2_dma7_write(uint32_t, uint32_t) {}
void spu2_dma4_irq_ack() {}
void spu2_dma7_irq_ack() {}
bool iop_irq_suspended() { return false; }
void iop_dma_done(int) {}
void iop_timers_run() {}
void iop_reset() {}
void ps2_run_slice() { psx_timers_run(); }
void iop_hle_call(uint32_t, uint32_t) {}
