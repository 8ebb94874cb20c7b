// The PlayStation machine shared by the PSF and .spu engines (and the PlayStation 2 IOP):
// 2 MB of main RAM, the bus with its registers, the per-sample timing and the emulated BIOS.
//
// Memory map (reads and writes through psx_hw_read / psx_hw_write with a keep-mask):
//   0x00000000-0x007FFFFF, 0x80000000-0x807FFFFF   RAM (2 MB seen four times)
//   0xBFC00180, 0xBFC00184                         the BIOS trap word (exception vector)
//   0x1F801014, 0xBF801014                         memory-control word
//   0x1F801070 I_STAT, 0x1F801074 I_MASK, 0x1F8010F4 DICR
//   0x1F8010C0/C4/C8 (and 0xBF8010C0/C4/C6/C8)     DMA channel 4 MADR, BCR, CHCR
//   0xBF801500/04/08/0A                            DMA channel 7 MADR, CHCR, BCR
//   0x1F801100 + 0x10 n (n = 0-2)                  root counters: count, mode, target
//   0x1F801814                                     GPU status (inverted on every read)
//   0x1F801C00-0x1F801DFF SPU, 0xBF900000-0xBF9007FF SPU2, 0xBF920344 reads 0x80808080
#pragma once
#include <cstdint>

constexpr uint32_t kPsxRamSize = 0x200000;
constexpr uint32_t psx_trap_word = 0x0000000B;

extern uint8_t psx_ram[kPsxRamSize];
extern uint8_t psx_ram_saved[kPsxRamSize];

struct psx_root_counter {
  uint32_t count, mode, target;
};

struct psx_hw_state {
  uint32_t i_stat, i_mask, dicr;
  uint32_t dma4_madr, dma4_bcr, dma4_chcr;
  uint32_t dma7_madr, dma7_bcr, dma7_chcr;
  uint32_t memory_control, gpu_status;
  psx_root_counter root[3];
  int32_t dma4_countdown;      // PlayStation channel 4, in slices
  int32_t iop_dma4_countdown;  // IOP channels 4 and 7
  int32_t iop_dma7_countdown;
  bool cpu_halted;
};
extern psx_hw_state psx_hw;

// RAM words (byte offset rounded down to a multiple of 4, wrapped into the 2 MB).
uint32_t psx_ram_word(uint32_t offset);
void psx_ram_set_word(uint32_t offset, uint32_t value);

uint32_t psx_hw_read(uint32_t address, uint32_t keep_mask);
void psx_hw_write(uint32_t address, uint32_t value, uint32_t keep_mask);
void psx_irq_update();
void psx_raise_irq(uint32_t bit);
void psx_hw_reset();

// Timing: one sample's timers, one PlayStation slice, one vertical blank per gen call.
void psx_timers_run();
void psx_run_slice();
void psx_vblank();
extern int32_t psf_refresh;  // 50, 60, or -1 when no file gave one

// Emulated BIOS.
void psx_bios_reset();
void psx_bios_exception();
void psx_bios_refill();  // handler budget, refilled at every vertical blank

// PlayStation 2 side of the machine: the SPU2 window and transfers, the IOP kernel's
// timing and reset (sound/spu2 and eng_psf/iop.cpp).
uint16_t spu2_read_register(uint32_t address);
void spu2_write_register(uint32_t address, uint16_t value);
void spu2_dma4_write(uint32_t ram_address, uint32_t count);
void spu2_dma4_read(uint32_t ram_address, uint32_t count);
void spu2_dma7_write(uint32_t ram_address, uint32_t count);
void spu2_dma4_irq_ack();
void spu2_dma7_irq_ack();
bool iop_irq_suspended();
void iop_dma_done(int channel);  // runs the completion handler of channel 4 or 7, if any
void iop_timers_run();           // thread wake-ups, the IOP clock and hardware timers
void iop_reset();
void ps2_run_slice();
