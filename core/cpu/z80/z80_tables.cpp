// Built-in cycle tables of the Z80 core (T-states) and the flag tables.
#include "cpu/z80/z80_internal.h"

// Unprefixed opcodes: the not-taken value of conditional instructions, 0 for prefixes.
const uint8_t z80_cycles_main[256] = {
  4, 10,  7,  6,  4,  4,  7,  4,  4, 11,  7,  6,  4,  4,  7,  4,
  8, 10,  7,  6,  4,  4,  7,  4, 12, 11,  7,  6,  4,  4,  7,  4,
  7, 10, 16,  6,  4,  4,  7,  4,  7, 11, 16,  6,  4,  4,  7,  4,
  7, 10, 13,  6, 11, 11, 10,  4,  7, 11, 13,  6,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  7,  7,  7,  7,  7,  7,  4,  7,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  4,  4,  4,  4,  4,  4,  7,  4,  4,  4,  4,  4,  4,  4,  7,  4,
  5, 10, 10, 10, 10, 11,  7, 11,  5, 10, 10,  0, 10, 17,  7, 11,
  5, 10, 10, 11, 10, 11,  7, 11,  5,  4, 10, 11, 10,  0,  7, 11,
  5, 10, 10, 19, 10, 11,  7, 11,  5,  4, 10,  4, 10,  0,  7, 11,
  5, 10, 10,  4, 10, 11,  7, 11,  5,  6, 10,  4, 10,  0,  7, 11,
};

// CB xx: 8 on a register, 15 on the byte at HL, 12 for BIT b,(HL).
static constexpr uint8_t cb_cost(int op) {
  return (op & 7) != 6 ? 8 : (op >= 0x40 && op < 0x80) ? 12 : 15;
}
#define R16(f, b) f(b + 0), f(b + 1), f(b + 2), f(b + 3), f(b + 4), f(b + 5), f(b + 6), f(b + 7), \
                  f(b + 8), f(b + 9), f(b + 10), f(b + 11), f(b + 12), f(b + 13), f(b + 14), f(b + 15)
#define R256(f) R16(f, 0x00), R16(f, 0x10), R16(f, 0x20), R16(f, 0x30), R16(f, 0x40), R16(f, 0x50), \
                R16(f, 0x60), R16(f, 0x70), R16(f, 0x80), R16(f, 0x90), R16(f, 0xA0), R16(f, 0xB0), \
                R16(f, 0xC0), R16(f, 0xD0), R16(f, 0xE0), R16(f, 0xF0)
const uint8_t z80_cycles_cb[256] = {R256(cb_cost)};

// ED xx: RETN and RETI cost 8; undefined opcodes 8.
const uint8_t z80_cycles_ed[256] = {
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  12, 12, 15, 20, 8, 8, 8, 9, 12, 12, 15, 20, 8, 8, 8, 9,
  12, 12, 15, 20, 8, 8, 8, 9, 12, 12, 15, 20, 8, 8, 8, 9,
  12, 12, 15, 20, 8, 8, 8, 18, 12, 12, 15, 20, 8, 8, 8, 18,
  12, 12, 15, 20, 8, 8, 8, 8, 12, 12, 15, 20, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  16, 16, 16, 16, 8, 8, 8, 8, 16, 16, 16, 16, 8, 8, 8, 8,
  16, 16, 16, 16, 8, 8, 8, 8, 16, 16, 16, 16, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// The byte after DD or FD: the whole instruction's cost (the prefix is 0 in the main table).
// The IXH/IXL register forms cost 9; a plain opcode after the prefix costs 4 in all.
const uint8_t z80_cycles_index[256] = {
  4,  4,  4,  4,  4,  4,  4,  4,  4, 15,  4,  4,  4,  4,  4,  4,
  4,  4,  4,  4,  4,  4,  4,  4,  4, 15,  4,  4,  4,  4,  4,  4,
  4, 14, 20, 10,  9,  9,  9,  4,  4, 15, 20, 10,  9,  9,  9,  4,
  4,  4,  4,  4, 23, 23, 19,  4,  4, 15,  4,  4,  4,  4,  4,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  9,  9,  9,  9,  9,  9, 19,  9,  9,  9,  9,  9,  9,  9, 19,  9,
  19, 19, 19, 19, 19, 19, 4, 19,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  9,  9, 19,  4,  4,  4,  4,  4,  9,  9, 19,  4,
  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  0,  4,  4,  4,  4,
  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,  4,
  4, 14,  4, 23,  4, 15,  4,  4,  4,  8,  4,  4,  4,  4,  4,  4,
  4,  4,  4,  4,  4,  4,  4,  4,  4, 10,  4,  4,  4,  4,  4,  4,
};

// Fourth byte of DD CB d op: 20 for BIT, 23 for everything else.
static constexpr uint8_t index_cb_cost(int op) { return op >= 0x40 && op < 0x80 ? 20 : 23; }
const uint8_t z80_cycles_index_cb[256] = {R256(index_cb_cost)};

// Charged on top when a condition holds: taken JR cc/DJNZ and block repeats 5, taken RET cc 6,
// taken CALL cc 7; the RSTs' 2 serve interrupt timing only.
static constexpr uint8_t extra_cost(int op) {
  return (op == 0x10 || op == 0x20 || op == 0x28 || op == 0x30 || op == 0x38) ? 5
         : ((op & 0xF4) == 0xB0) ? 5          // B0-B3, B8-BB
         : ((op & 0xC7) == 0xC0) ? 6          // RET cc
         : ((op & 0xC7) == 0xC4) ? 7          // CALL cc
         : ((op & 0xC7) == 0xC7) ? 2          // RST
         : 0;
}
const uint8_t z80_cycles_extra[256] = {R256(extra_cost)};
#undef R256
#undef R16

uint8_t z80_flag_sz[256], z80_flag_sz_bit[256], z80_flag_szp[256];
uint8_t z80_flag_inc[256], z80_flag_dec[256];

void z80_build_flag_tables() {
  for (int v = 0; v < 256; v++) {
    uint8_t sz = uint8_t((v ? (v & 0x80) : 0x40) | (v & 0x28));
    int bits = 0;
    for (int b = 0; b < 8; b++) bits += (v >> b) & 1;
    z80_flag_sz[v] = sz;
    z80_flag_sz_bit[v] = uint8_t(v ? (v & 0xA8) : 0x44);
    z80_flag_szp[v] = uint8_t(sz | ((bits & 1) ? 0 : 0x04));
    z80_flag_inc[v] = uint8_t(sz | (v == 0x80 ? 0x04 : 0) | ((v & 0x0F) == 0 ? 0x10 : 0));
    z80_flag_dec[v] = uint8_t(sz | 0x02 | (v == 0x7F ? 0x04 : 0) | ((v & 0x0F) == 0x0F ? 0x10 : 0));
  }
}

