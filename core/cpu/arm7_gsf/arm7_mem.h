// Direct reads of the region storage for fetches and loads, and helpers both interpreters
// share. Direct reads never call a region's read callback.
#pragma once
#include <cstdint>
#include <cstring>

#include "cpu/arm7_gsf/arm7.h"

inline uint32_t gba_ld16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t gba_ld32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint32_t gba_direct_byte(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  return r.base[a & r.mask];
}
inline uint32_t gba_direct_half(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  return gba_ld16(r.base + ((a & r.mask) & ~1u));
}
// Bit 1 clear: the aligned word, unrotated. Bit 1 set: the halfword at the address and the
// one after it, the second masked within the same region.
inline uint32_t gba_direct_word(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  if (!(a & 2)) return gba_ld32(r.base + ((a & r.mask) & ~3u));
  return gba_ld16(r.base + ((a & r.mask) & ~1u)) |
         (gba_ld16(r.base + (((a + 2) & r.mask) & ~1u)) << 16);
}
inline uint32_t gba_fetch_word(uint32_t a) { return gba_direct_word(a); }

// Flags of results: N and Z; N, Z and the shifter carry; all four of an addition.
__attribute__((always_inline)) inline void gba_set_nz(uint32_t &cpsr, uint32_t res) {
  cpsr = (cpsr & ~(kArmN | kArmZ)) | (res & kArmN) | (res ? 0 : kArmZ);
}
__attribute__((always_inline)) inline void gba_set_logic(uint32_t &cpsr, uint32_t res, uint32_t carry) {
  cpsr = (cpsr & ~(kArmN | kArmZ | kArmC)) | (res & kArmN) | (res ? 0 : kArmZ) | (carry ? kArmC : 0);
}
// a + b + cin with all four flags.
__attribute__((always_inline)) inline uint32_t gba_add_flags(uint32_t &cpsr, uint32_t a, uint32_t b, uint32_t cin) {
  uint64_t wide = uint64_t(a) + b + cin;
  uint32_t res = uint32_t(wide);
  uint32_t v = ((~(a ^ b)) & (a ^ res)) >> 31;
  cpsr = (cpsr & 0x0FFFFFFFu) | (res & kArmN) | (res ? 0 : kArmZ) | ((wide >> 32) ? kArmC : 0) |
         (v ? kArmV : 0);
  return res;
}
// a - b - (1 - cin): C set when no borrow.
__attribute__((always_inline)) inline uint32_t gba_sub_flags(uint32_t &cpsr, uint32_t a, uint32_t b, uint32_t cin) {
  return gba_add_flags(cpsr, a, ~b, cin);
}

// Cycles a slice reports: the budget minus what remains, kept within 32 bits (a BIOS call
// may report up to 0x7FFFFFFF cycles).
inline int32_t gba_cycles_used(int32_t budget, int64_t remaining) {
  const int64_t used = int64_t(budget) - remaining;
  return used > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(used);
}

// ---- Pieces of a slice that both interpreters run the same way ----

// Slice entry: a halted processor outside a handler sleeps through the budget, and pending
// DMA cycles are paid first (not inside a handler). False when that used the whole budget;
// otherwise `remaining` holds what is left for instructions.
__attribute__((always_inline)) inline bool gba_slice_begin(int32_t budget, int64_t &remaining) {
  const Arm7State &c = gba_cpu;
  if (gba_halt && c.outside_gate) return false;
  remaining = budget;
  if (gba_pending_dma && c.outside_gate) {
    if (int64_t(gba_pending_dma) >= int64_t(budget)) {
      gba_pending_dma -= uint32_t(budget);
      return false;
    }
    remaining -= gba_pending_dma;
    gba_pending_dma = 0;
  }
  return true;
}

// The region of the code being run, looked up again when the top address byte changes.
// Fetches mask within its block every time, so code that runs off the end of a block
// continues in its mirror.
struct GbaCodeRegion {
  uint32_t top;
  const uint8_t *base;
  uint32_t mask;
  explicit GbaCodeRegion(uint32_t pc) { set(pc >> 24); }
  void set(uint32_t t) {
    top = t;
    base = gba_memory_map[t].base;
    mask = gba_memory_map[t].mask;
  }
  __attribute__((always_inline)) void follow(uint32_t addr) {
    if (__builtin_expect((addr >> 24) != top, 0)) set(addr >> 24);
  }
};

// A state switch: the other state's interpreter `run` is called, nested, while cycles remain
// and until the state is switched back (`thumb` again). False when the nesting is too deep:
// the slice then ends at once.
inline bool gba_run_switched(int32_t (*run)(int32_t), uint8_t thumb, int64_t &remaining) {
  Arm7State &c = gba_cpu;
  while (remaining > 0) {
    if (c.depth > 7) return false;
    ++c.depth;
    remaining -= run(int32_t(remaining));
    --c.depth;
    if (c.thumb == thumb) break;
  }
  return true;
}

// SWI: the BIOS call's cycles are charged to `remaining`; true when the call halted the
// processor (the slice then ends and reports its whole budget as used).
inline bool gba_run_swi(uint32_t number, int64_t &remaining) {
  const uint8_t was = gba_halt;
  gba_halt = 0;
  const int32_t extra = gba_swi(number);
  if (gba_halt) return true;
  gba_halt = was;
  remaining -= extra;
  return false;
}

// Shift by the low byte of s with the ARM rules (0 keeps the carry).
uint32_t gba_shift_by_register(uint32_t type, uint32_t rm, uint32_t s, uint32_t &carry);
// Condition codes 0..15 against the NZCV nibble: bit (nzcv) set when the condition holds.
constexpr uint16_t gba_cond_mask(int cond) {
  uint16_t m = 0;
  for (int f = 0; f < 16; ++f) {
    bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, ok = false;
    switch (cond) {
      case 0: ok = z; break;
      case 1: ok = !z; break;
      case 2: ok = c; break;
      case 3: ok = !c; break;
      case 4: ok = n; break;
      case 5: ok = !n; break;
      case 6: ok = v; break;
      case 7: ok = !v; break;
      case 8: ok = c && !z; break;
      case 9: ok = !c || z; break;
      case 10: ok = n == v; break;
      case 11: ok = n != v; break;
      case 12: ok = !z && n == v; break;
      case 13: ok = z || n != v; break;
      case 14: ok = true; break;
      default: ok = false; break;
    }
    if (ok) m |= uint16_t(1u << f);
  }
  return m;
}
struct GbaCondTable {
  uint16_t m[16];
  constexpr GbaCondTable() : m() {
    for (int c = 0; c < 16; ++c) m[c] = gba_cond_mask(c);
  }
};
inline constexpr GbaCondTable kGbaCond;
inline bool gba_cond_passes(uint32_t cond, uint32_t cpsr) {
  return (kGbaCond.m[cond & 15] >> (cpsr >> 28)) & 1;
}
