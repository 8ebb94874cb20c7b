// Inside the MSX-engine Z80: what its two run loops share. kssz80_execute runs the
// plain Z80 on directly readable pages in the direct interpreter (kssz80_direct.cpp) and
// everything else, one instruction at a time, through the descriptor tables.
#pragma once
#include <array>
#include <cstdint>

#include "cpu/z80_kss/kssz80.h"

// S, Z, Y, X and parity of the low eight bits, H and N set, C from bit 8.
constexpr std::array<uint8_t, 512> kssz80_make_flags() {
  std::array<uint8_t, 512> t{};
  for (int i = 0; i < 512; ++i) {
    uint8_t f = uint8_t((i & 0xA8) | 0x10 | 0x02);
    if ((i & 0xFF) == 0) f |= 0x40;
    int bits = 0;
    for (int b = 0; b < 8; ++b) bits += (i >> b) & 1;
    if ((bits & 1) == 0) f |= 0x04;
    if (i & 0x100) f |= 0x01;
    t[i] = f;
  }
  return t;
}
inline constexpr std::array<uint8_t, 512> kFlags = kssz80_make_flags();

// Z80 extra cycles of the unprefixed opcodes (row: high nibble), and the conditional extras:
// DJNZ, CALL cc, JR cc, JP cc and RET cc when taken, and a block repetition.
inline constexpr uint8_t kssz80_z80_cycles[16][16] = {
    {0, 0, 0, 2, 0, 0, 0, 0, 0, 7, 0, 2, 0, 0, 0, 0}, {1, 0, 0, 2, 0, 0, 0, 0, 5, 7, 0, 2, 0, 0, 0, 0},
    {0, 0, 0, 2, 0, 0, 0, 0, 0, 7, 0, 2, 0, 0, 0, 0}, {0, 0, 0, 2, 1, 1, 0, 0, 0, 7, 0, 2, 0, 0, 0, 0},
    {}, {}, {}, {}, {}, {}, {}, {},
    {1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1},
    {1, 0, 0, 3, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 1, 1, 2, 0, 0, 0, 0, 0, 1}};
inline constexpr uint8_t kssz80_z80_extras[6] = {5, 1, 5, 0, 0, 5};

// One instruction through the descriptor tables (fetch, prefixes, chains, PC, step counts).
void kssz80_table_step(kssz80_context *c);
// What follows every instruction: the halt skip, the event list, interrupt acceptance.
// `mark` is the cycle count already given to the event list; returns the cycles done.
uint32_t kssz80_after_step(kssz80_context *c, uint32_t cycles, uint32_t mark);
// Whether the direct interpreter can run this context: the plain Z80 tables, memory cost 3,
// I/O cost 4 and M1 cost 1 or 2, directly readable pages, no hook, no bus fetch.
bool kssz80_direct_ready(const kssz80_context *c);
// Runs the direct interpreter from the start of a call until `cycles` are done or it can no
// longer run the context; leaves the registers in the context and returns the cycles done
// (the context's cycle counter holds the same).
// The M1 cost is 1 or 2, as kM1.
template <uint32_t kM1>
uint32_t kssz80_run_direct(kssz80_context *c, uint32_t cycles);
