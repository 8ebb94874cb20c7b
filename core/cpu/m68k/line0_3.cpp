// Lines 0 to 3: bit operations, MOVEP, the immediate instructions with their CCR and SR
// forms, and MOVE / MOVEA of bytes (line 1), longs (line 2) and words (line 3).
#include "inst68.h"

namespace m68k {
namespace {

typedef void (*imm_fn)(int reg0);
imm_fn line0_imm_table[256];

enum BitOp { kBtst, kBchg, kBclr, kBset };

// Bit operation OP on mode M / register reg0 with bit number n.
template <int OP, int M> inline void bit_op(int reg0, uint32_t n) {
  if constexpr (M == 0) {
    uint32_t &d = emu68.d[reg0];
    // A data register takes the bit number modulo 32, memory modulo 8 within one byte: number 12
    // is bit 12 of a register but bit 4 of a byte.
    uint32_t bit = 1u << (n & 31);
    // Z describes the bit before the change, so it is taken before d is modified.
    emu68.sr = (emu68.sr & ~SR_Z) | ((d & bit) ? 0 : SR_Z);
    if constexpr (OP == kBchg) d ^= bit;
    if constexpr (OP == kBclr) d &= ~bit;
    if constexpr (OP == kBset) d |= bit;
  } else {
    uint32_t addr = ea<0, M>(reg0);
    uint32_t v = rd_b(addr), bit = 1u << (n & 7);
    emu68.sr = (emu68.sr & ~SR_Z) | ((v & bit) ? 0 : SR_Z);
    if constexpr (OP == kBtst) return;
    if constexpr (OP == kBchg) v ^= bit;
    if constexpr (OP == kBclr) v &= ~bit;
    if constexpr (OP == kBset) v |= bit;
    wr_b(addr, v);
  }
}

enum ImmOp { kOri, kAndi, kSubi, kAddi, kNone4, kEori, kCmpi };

template <int OP, int S, int M> void imm_op(int reg0) {
  // The immediate precedes the address's extension words, so it is fetched before ea runs. A byte
  // immediate still occupies a whole word; align drops the upper half.
  uint32_t imm = S == 2 ? fetch_l() : fetch_w();
  // Mode 7 with register 4 names the status register here. The byte form changes only the
  // condition codes, which is why ANDI ors in 0xFF00.
  if constexpr (M == 7 && S < 2 && (OP == kOri || OP == kAndi || OP == kEori)) {
    if (reg0 == 4) {
      uint32_t &sr = emu68.sr;
      if constexpr (S == 0) {
        if constexpr (OP == kOri) sr |= imm & 0xFF;
        if constexpr (OP == kAndi) sr &= imm | 0xFF00;
        if constexpr (OP == kEori) sr ^= imm & 0xFF;
      } else {
        if constexpr (OP == kOri) sr |= imm & 0xFFFF;
        if constexpr (OP == kAndi) sr &= imm & 0xFFFF;
        if constexpr (OP == kEori) sr ^= imm & 0xFFFF;
      }
      return;
    }
  }
  uint32_t addr = 0, v;
  if constexpr (M == 0) {
    v = emu68.d[reg0];
  } else {
    addr = ea<S, M>(reg0);
    v = rd<S>(addr);
  }
  uint32_t a = align<S>(v), b = align<S>(imm), r;
  if constexpr (OP == kOri) r = logic(b | a);
  if constexpr (OP == kAndi) r = logic(b & a);
  if constexpr (OP == kEori) r = logic(b ^ a);
  if constexpr (OP == kAddi) r = add(b, a, 0);
  if constexpr (OP == kSubi) r = sub(a, b, 0);
  if constexpr (OP == kCmpi) {
    cmp(a, b);
    return;
  } else {
    if constexpr (M == 0) merge<S>(emu68.d[reg0], unalign<S>(r));
    else wr<S>(addr, unalign<S>(r));
  }
}

void imm_illegal(int reg0) { EMU68_illegal(0, reg0); }

template <int OP, int S, int M> constexpr imm_fn imm_entry() {
  if constexpr (OP == kNone4 || OP == 7 || S == 3 || M == 1) return imm_illegal;
  else return imm_op<OP, S, M>;
}

template <int... I> void fill_imm(std::integer_sequence<int, I...>) {
  ((line0_imm_table[I] = imm_entry<(I >> 5), ((I >> 3) & 3), (I & 7)>()), ...);
}

template <int K> struct Line0 {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 4) {
      if (reg9 == 4) {
        uint32_t n = fetch_w();
        bit_op<OPM, M>(reg0, n);
      } else {
        // ADDI.W on (An) gives 3 * 32 + 1 * 8 + 2 = 106, which fill_imm splits back into operation
        // 3, size 1, mode 2.
        line0_imm_table[reg9 * 32 + OPM * 8 + M](reg0);
      }
    } else if constexpr (M == 1) {
      uint32_t addr = emu68.a[reg0] + fetch_w();
      uint32_t &d = emu68.d[reg9];
      if constexpr (OPM == 4) {
        d = (d & 0xFFFF0000u) | rd_b(addr) << 8 | rd_b(addr + 2);
      } else if constexpr (OPM == 5) {
        d = rd_b(addr) << 24 | rd_b(addr + 2) << 16 | rd_b(addr + 4) << 8 | rd_b(addr + 6);
      } else if constexpr (OPM == 6) {
        wr_b(addr, d >> 8);
        wr_b(addr + 2, d);
      } else {
        wr_b(addr, d >> 24);
        wr_b(addr + 2, d >> 16);
        wr_b(addr + 4, d >> 8);
        wr_b(addr + 6, d);
      }
    } else {
      bit_op<OPM - 4, M>(reg0, emu68.d[reg9]);
    }
  }
};

// MOVE of size S: destination mode bits 6-8, source mode bits 3-5.
template <int S> struct Move {
  template <int K> struct Entry {
    static constexpr int MD = K >> 3, MS = K & 7;
    static void run(int reg9, int reg0) {
      // The source is read, side effects included, before the destination address is formed:
      // MOVE.W (a0)+,(a0)+ with a0 = 0x100 reads 0x100 and writes 0x102.
      uint32_t v = src<S, MS>(reg0);
      if constexpr (MD == 1) {
        emu68.a[reg9] = sext<S>(v);
      } else {
        set_ccr((emu68.sr & SR_X) | nz(align<S>(v)));
        if constexpr (MD == 0) merge<S>(emu68.d[reg9], v);
        else wr<S>(ea<S, MD>(reg9), v);
      }
    }
  };
};

}  // namespace

void build_line0_3() {
  fill_imm(std::make_integer_sequence<int, 256>());
  fill_line<Line0, 0>();
  fill_line<Move<0>::Entry, 1>();
  fill_line<Move<2>::Entry, 2>();
  fill_line<Move<1>::Entry, 3>();
}

}  // namespace m68k
