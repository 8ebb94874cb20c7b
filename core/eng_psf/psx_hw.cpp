// PlayStation bus: RAM, the registers music programs touch, DMA into the sound chips,
// root counters, the interrupt controller, and the per-sample timing of the machine.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"
#include "sound/spu/spu.h"
#include "sound/spu2/spu2.h"

// Carries the CPU's loads and stores to RAM or to device registers, and moves the machine forward
// in slices. The psx_read and psx_write functions serve RAM directly and pass other addresses to
// psx_hw_read and psx_hw_write with a mask of the bits not accessed. Sound DMA is carried out
// whole when its control register is written, and countdowns in psx_hw report completion some
// slices later. Requests gather in i_stat, and psx_irq_update turns them into the CPU's interrupt
// line. psx_hw_reset prepares all this before psx_run_slice and psx_vblank drive it.
alignas(4) uint8_t psx_ram[kPsxRamSize];
alignas(4) uint8_t psx_ram_saved[kPsxRamSize];
psx_hw_state psx_hw;

namespace {

constexpr uint32_t kDmaStart = 0x01000201;
constexpr uint64_t kMaxSpuHalfwords = kSpuRamSize / 2, kMaxSpu2Halfwords = kSpu2RamHalfwords;
// Added to a running counter on each psx_timers_run; mode bit 0x200 picks the slow step, an eighth
// of the normal one.
constexpr uint32_t kRootStep = 768, kRootStepSlow = 96;
constexpr int kSliceCycles = 96;

struct State {
  int32_t vblank_skip;  // never reset: counts from program start
};
State g;

// Accepts two 8 MB windows; callers mask the address to 2 MB, so RAM repeats inside them:
// 0x80210004 reaches offset 0x10004.
inline bool is_ram(uint32_t a) { return a < 0x800000u || a - 0x80000000u < 0x800000u; }

// RAM is kept in little-endian order on every host, so the byte and halfword paths can index it
// directly.
inline uint32_t load_word(const uint8_t *p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}
inline void store_word(uint8_t *p, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  std::memcpy(p, &w, 4);
}

void note_mask(const char *chip, const char *what, uint32_t mask) {
  char line[64];
  std::snprintf(line, sizeof line, "%s: %s unknown mask %08x", chip, what, mask);
  mips_note(line);
}

// Halfword count of a transfer: blocks times block size times the unit, at most one
// sound RAM's worth (limit, in halfwords) of the chip it goes to or comes from.
uint32_t transfer_count(uint32_t bcr, uint32_t unit, uint64_t limit) {
  // Needs 64 bits, as two 16-bit factors times the unit can pass 32. A bcr of 0x00100010 with unit
  // 2 gives 16 * 16 * 2 = 512 halfwords.
  uint64_t n = uint64_t(bcr >> 16) * (bcr & 0xFFFF) * unit;
  return uint32_t(n > limit ? limit : n);
}

void write_dicr(uint32_t value, uint32_t mask) {
  uint32_t old = psx_hw.dicr;
  // Flag bits 24 to 30 are cleared by writing 1 and kept by writing 0: old 0x18000000 with
  // 0x08000000 written leaves 0x10000000. Bits under the mask keep their old value.
  uint32_t v = (((value & 0x00FFFFFF) | (old & 0x80000000u)) & ~mask) | (old & mask) |
               (old & 0x7F000000u & ~(mask | value));
  if (v & 0x7F000000u) v &= 0x7FFFFFFFu;
  psx_hw.dicr = v;
}

void run_root_counters() {
  for (int n = 0; n < 3; ++n) {
    psx_root_counter &c = psx_hw.root[n];
    // Mode 0 or bit 0 means stopped; reset sets bit 0, so a counter waits for the program to write
    // its mode.
    if (c.mode == 0 || (c.mode & 1)) continue;
    c.count += (c.mode & 0x200) ? kRootStepSlow : kRootStep;
    if (c.count >= c.target) {
      // Mode bit 8 repeats and carries the excess over: count 900 + 768 against target 1000 goes
      // on from 668. Otherwise the counter stops. Either way a step raises one request, even if it
      // passed the target several times.
      if (c.mode & 8) c.count = c.target ? c.count % c.target : 0;
      else c.mode |= 1;
      psx_raise_irq(0x10u << n);
    }
  }
}

}  // namespace

uint32_t psx_ram_word(uint32_t offset) { return load_word(psx_ram + (offset & 0x1FFFFC)); }
void psx_ram_set_word(uint32_t offset, uint32_t value) {
  store_word(psx_ram + (offset & 0x1FFFFC), value);
}

// Set bits in mask are those the access does not want. The result stays in its place within the
// 32-bit word, and the narrower reads shift it down.
uint32_t psx_hw_read(uint32_t a, uint32_t mask) {
  if (is_ram(a)) return load_word(psx_ram + (a & 0x1FFFFC));
  if (a == 0xBFC00180u || a == 0xBFC00184u) return psx_trap_word;
  if (a == 0x1F801014u || a == 0xBF801014u) return psx_hw.memory_control;
  // Flips on each read, so a program polling a bit for either value gets out of its loop.
  if (a == 0x1F801814u) return psx_hw.gpu_status = ~psx_hw.gpu_status;
  if (a >= 0x1F801C00u && a <= 0x1F801DFFu) {
    if (mask == 0xFFFF0000u || mask == 0xFFFFFF00u) return spu_read_register(a) & ~mask & 0xFFFF;
    if (mask == 0x0000FFFFu) return uint32_t(spu_read_register(a)) << 16;
    // An unsupported width is noted and then falls through to the last switch, which answers 0.
    note_mask("SPU", "read", mask);
  }
  if (a >= 0xBF900000u && a <= 0xBF9007FFu) {
    if (mask == 0xFFFF0000u || mask == 0xFFFFFF00u) return spu2_read_register(a) & ~mask & 0xFFFF;
    if (mask == 0x0000FFFFu) return uint32_t(spu2_read_register(a)) << 16;
    if (mask == 0) return (spu2_read_register(a) & 0xFFFFu) | (uint32_t(spu2_read_register(a + 2)) << 16);
    note_mask("SPU2", "read", mask);
  }
  if (a >= 0x1F801100u && a <= 0x1F801128u) {
    // The range test above limits the index to 0 to 2: 0x1F801114 is counter 1, offset 4, its
    // mode.
    const psx_root_counter &c = psx_hw.root[(a >> 4) & 0xF];
    switch (a & 0xF) {
      case 0: return c.count;
      case 4: return c.mode;
      case 8: return c.target;
      default: return 0;
    }
  }
  switch (a) {
    case 0x1F8010F4u: return psx_hw.dicr;
    case 0x1F801070u: return psx_hw.i_stat;
    case 0x1F801074u: return psx_hw.i_mask;
    case 0xBF920344u: return 0x80808080u;
    default: return 0;
  }
}

// Value must be zero under the mask, as psx_write8 and psx_write16 make it, since registers are
// merged as (old & mask) | value.
void psx_hw_write(uint32_t a, uint32_t value, uint32_t mask) {
  if (is_ram(a)) {
    uint8_t *p = psx_ram + (a & 0x1FFFFC);
    store_word(p, (load_word(p) & mask) | value);
    return;
  }
  if (a == 0x1F801014u || a == 0xBF801014u) {
    psx_hw.memory_control = (psx_hw.memory_control & mask) | value;
    return;
  }
  if (a >= 0x1F801C00u && a <= 0x1F801DFFu) {
    if (mask == 0xFFFF0000u) spu_write_register(a, uint16_t(value & 0xFFFF));
    else if (mask == 0x0000FFFFu) spu_write_register(a, uint16_t(value >> 16));
    else note_mask("SPU", "write", mask);
    return;
  }
  if (a >= 0xBF900000u && a <= 0xBF9007FFu) {
    if (mask == 0xFFFF0000u) {
      spu2_write_register(a, uint16_t(value & 0xFFFF));
    } else if (mask == 0x0000FFFFu) {
      spu2_write_register(a, uint16_t(value >> 16));
    } else if (mask == 0) {
      spu2_write_register(a, uint16_t(value & 0xFFFF));
      spu2_write_register(a + 2, uint16_t(value >> 16));
    } else {
      note_mask("SPU2", "write", mask);
    }
    return;
  }
  if (a >= 0x1F801100u && a <= 0x1F801128u) {
    psx_root_counter &c = psx_hw.root[(a >> 4) & 0xF];
    switch (a & 0xF) {
      case 0: c.count = value; break;
      case 4: c.mode = value; break;
      case 8: c.target = value; break;
      default: break;
    }
    return;
  }
  switch (a) {
    case 0x1F8010C0u:
    case 0xBF8010C0u: psx_hw.dma4_madr = value; break;
    case 0x1F8010C4u: psx_hw.dma4_bcr = value; break;
    case 0xBF8010C4u:
    case 0xBF8010C6u: psx_hw.dma4_bcr = (psx_hw.dma4_bcr & mask) | value; break;
    // The transfer happens inside this write, so address and block count must already be set. Any
    // value but kDmaStart reads from the chip into RAM.
    case 0x1F8010C8u:
      psx_hw.dma4_chcr = value;
      if (value == kDmaStart)
        spu_dma_write(psx_hw.dma4_madr & 0x1FFFFF, int32_t(transfer_count(psx_hw.dma4_bcr, 2, kMaxSpuHalfwords)));
      else
        spu_dma_read(psx_hw.dma4_madr & 0x1FFFFF, int32_t(transfer_count(psx_hw.dma4_bcr, 2, kMaxSpuHalfwords)));
      // psx_run_slice counts this down, starting with the slice now running, so the interrupt
      // comes at the end of the second slice after it.
      if (psx_hw.dicr & 0x100000) psx_hw.dma4_countdown = 3;
      break;
    case 0x1F8010F4u: write_dicr(value, mask); break;
    case 0x1F801070u:
      // Writing 0 acknowledges a request and writing 1 cannot create one. Disabled requests go as
      // well: i_stat 0x11 with i_mask 0x01 and all ones written leaves 0x01.
      psx_hw.i_stat = (psx_hw.i_stat & mask) | (psx_hw.i_stat & psx_hw.i_mask & value);
      psx_irq_update();
      break;
    case 0x1F801074u:
      psx_hw.i_mask = (psx_hw.i_mask & mask) | value;
      psx_irq_update();
      break;
    case 0xBF8010C8u:
      psx_hw.dma4_chcr = value;
      if (value == kDmaStart)
        spu2_dma4_write(psx_hw.dma4_madr & 0x1FFFFF, transfer_count(psx_hw.dma4_bcr, 4, kMaxSpu2Halfwords));
      else
        spu2_dma4_read(psx_hw.dma4_madr & 0x1FFFFF, transfer_count(psx_hw.dma4_bcr, 4, kMaxSpu2Halfwords));
      psx_hw.iop_dma4_countdown = 80;
      if (psx_hw.dicr & 0x100000) psx_hw.dma4_countdown = 3;
      break;
    case 0xBF801500u: psx_hw.dma7_madr = value; break;
    case 0xBF801508u:
    case 0xBF80150Au: psx_hw.dma7_bcr = (psx_hw.dma7_bcr & mask) | value; break;
    case 0xBF801504u:
      psx_hw.dma7_chcr = value;
      if (value == kDmaStart || value == 0x00100010u || value == 0x000F0010u || value == 0x00010010u)
        spu2_dma7_write(psx_hw.dma7_madr & 0x1FFFFF, transfer_count(psx_hw.dma7_bcr, 4, kMaxSpu2Halfwords));
      // Starts even when the value written caused no transfer.
      psx_hw.iop_dma7_countdown = 80;
      break;
    default: break;
  }
}

uint32_t psx_read32(uint32_t a) {
  if (is_ram(a)) return load_word(psx_ram + (a & 0x1FFFFC));
  return psx_hw_read(a, 0);
}
uint32_t psx_read16(uint32_t a) {
  if (is_ram(a)) {
    uint32_t off = a & 0x1FFFFE;
    return psx_ram[off] | (psx_ram[off + 1] << 8);
  }
  if (a & 2) return psx_hw_read(a, 0x0000FFFF) >> 16;
  return psx_hw_read(a, 0xFFFF0000u) & 0xFFFF;
}
uint32_t psx_read8(uint32_t a) {
  if (is_ram(a)) return psx_ram[a & 0x1FFFFF];
  // For an address ending in 3 the shift is 24 and the mask 0x00FFFFFF.
  uint32_t shift = (a & 3) * 8;
  return (psx_hw_read(a, ~(0xFFu << shift)) >> shift) & 0xFF;
}
void psx_write32(uint32_t a, uint32_t v) {
  if (is_ram(a)) {
    store_word(psx_ram + (a & 0x1FFFFC), v);
    return;
  }
  psx_hw_write(a, v, 0);
}
void psx_write16(uint32_t a, uint32_t v) {
  if (is_ram(a)) {
    uint32_t off = a & 0x1FFFFE;
    psx_ram[off] = uint8_t(v);
    psx_ram[off + 1] = uint8_t(v >> 8);
    return;
  }
  if (a & 2) psx_hw_write(a, (v & 0xFFFF) << 16, 0x0000FFFF);
  else psx_hw_write(a, v & 0xFFFF, 0xFFFF0000u);
}
void psx_write8(uint32_t a, uint32_t v) {
  if (is_ram(a)) {
    psx_ram[a & 0x1FFFFF] = uint8_t(v);
    return;
  }
  uint32_t shift = (a & 3) * 8;
  psx_hw_write(a, (v & 0xFF) << shift, ~(0xFFu << shift));
}

// Has to follow a change to i_stat or i_mask, or the CPU sees a stale line. Only an enabled
// request wakes a halted CPU.
void psx_irq_update() {
  uint64_t line = (psx_hw.i_stat & psx_hw.i_mask) ? 1 : 0;
  if (line) psx_hw.cpu_halted = false;
  mips_set_info(MIPS_IRQ_LINE0, &line);
}

void psx_raise_irq(uint32_t bit) {
  psx_hw.i_stat |= bit;
  psx_irq_update();
}

void psx_spu_irq() {}

void psx_hw_reset() {
  mips_map_ram(psx_ram, kPsxRamSize);
  psx_hw.i_stat = psx_hw.i_mask = psx_hw.dicr = 0;
  psx_hw.memory_control = psx_hw.gpu_status = 0;
  psx_hw.dma4_madr = psx_hw.dma4_bcr = psx_hw.dma4_chcr = 0;
  psx_hw.cpu_halted = false;
  for (psx_root_counter &c : psx_hw.root) c.mode = 1;
  // The function entry points hold the trap word, so a jump there ends up in psx_bios_call; the
  // rest of RAM is left as it is.
  for (uint32_t off : {0xA0u, 0xB0u, 0xC0u}) psx_ram_set_word(off, psx_trap_word);
  psx_bios_reset();
  iop_reset();
  psx_irq_update();  // the interrupt line follows the cleared registers
}

void psx_timers_run() {
  // While suspended, these countdowns and timers stand still and lose nothing; the root counters
  // run on regardless.
  if (!iop_irq_suspended()) {
    if (psx_hw.iop_dma4_countdown && --psx_hw.iop_dma4_countdown == 0) {
      spu2_dma4_irq_ack();
      iop_dma_done(4);
    }
    if (psx_hw.iop_dma7_countdown && --psx_hw.iop_dma7_countdown == 0) {
      spu2_dma7_irq_ack();
      iop_dma_done(7);
    }
    iop_timers_run();
  }
  run_root_counters();
}

void psx_run_slice() {
  // Runs before the CPU, so a request raised here can wake it within the same slice.
  psx_timers_run();
  if (!psx_hw.cpu_halted) mips_execute(kSliceCycles);
  if (psx_hw.dma4_countdown && --psx_hw.dma4_countdown == 0) {
    psx_hw.dicr |= 0x10000000u;
    psx_raise_irq(0x08);
  }
}

void psx_vblank() {
  psx_bios_refill();
  // At 50 Hz each sixth call is skipped, turning 60 calls into 50 interrupts; the handler budget
  // is refilled even then.
  if (psf_refresh == 50 && ++g.vblank_skip > 5) {
    g.vblank_skip = 0;
    return;
  }
  psx_raise_irq(0x01);
}
