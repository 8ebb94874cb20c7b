// Handler templates of the instruction families whose mnemonics fall in more than one of
// the three handler files: add/subtract, and/or/eor, the eight shifts, and BCD. Each file
// instantiates the members it owns.
#pragma once
#include "cpu/m68k_ssf/m68k_core.h"

namespace m68kssf {

// ---- add and subtract ------------------------------------------------------------------

enum { kAdd, kSub };

// Adds or subtracts two operands already cut to SZ; subtraction is d - s, so the destination is
// the second argument. The carry out is left in the return value: byte 0xF0 + 0x20 returns 0x110,
// with 0x10 in flag_nz. Callers must therefore store it through a write limited to the size.
// flag_nz holds the masked result itself, so Z counts as set when it is 0.
template <int OP, int SZ> inline uint32_t arith(uint32_t s, uint32_t d) {
  if constexpr (OP == kAdd) {
    uint32_t r = s + d;
    flags_add<SZ>(s, d, r);
    CPU.flag_nz = r & kMask<SZ>;
    return r;
  } else {
    uint32_t r = d - s;
    flags_sub<SZ>(s, d, r);
    CPU.flag_nz = r & kMask<SZ>;
    return r;
  }
}

// The addressing mode and size sit in a nested template, so that ea_rows can be handed
// ArithEr<OP>::template T with the operation already bound.
template <int OP> struct ArithEr {  // <ea>,Dn
  template <int SZ, int M> struct T {
    static void run() {
      uint32_t s = read_ea<M, SZ>();
      uint32_t &dr = D(rx());
      // Only the low SZ bytes of Dn change; the upper part must survive a byte or word operation.
      set_low<SZ>(dr, arith<OP, SZ>(s, dr & kMask<SZ>));
    }
  };
};
template <int OP> struct ArithRe {  // Dn,<ea>
  template <int SZ, int M> struct T {
    static void run() {
      // One Operand serves both the read and the write back, so the effective address is set up
      // once for the whole read-modify-write.
      Operand<M, SZ> o;
      uint32_t d = o.read();
      o.write(arith<OP, SZ>(D(rx()) & kMask<SZ>, d));
    }
  };
};
template <int OP> struct ArithA {  // <ea>,An; no flags
  template <int SZ, int M> struct T {
    static void run() {
      uint32_t s = read_ea<M, SZ>();
      // A word source is sign-extended because the full address register takes part: 0x8000
      // becomes 0xFFFF8000, so adding it lowers An by 0x8000.
      if constexpr (SZ == 2) s = (uint32_t)(int32_t)(int16_t)s;
      uint32_t &ar = A(rx());
      ar = OP == kAdd ? ar + s : ar - s;
    }
  };
};
template <int OP> struct ArithI {  // #<data>,<ea>
  template <int SZ, int M> struct T {
    static void run() {
      // The immediate must be fetched before the Operand is built, since its words come ahead of
      // the address extension words in the instruction stream. A byte immediate still takes up a
      // whole word, of which the low half is kept.
      uint32_t s = SZ == 4 ? fetch32() : fetch16() & kMask<SZ>;
      Operand<M, SZ> o;
      uint32_t d = o.read();
      o.write(arith<OP, SZ>(s, d));
    }
  };
};
template <int OP> struct ArithQ {  // #<1-8>,<ea>; on An the whole register, no flags
  template <int SZ, int M> struct T {
    static void run() {
      // The 3-bit field codes 1 to 7 directly and 8 as 0: for 0, (0 - 1) & 7 is 7, plus 1 gives 8.
      const uint32_t q = ((rx() - 1) & 7) + 1;
      if constexpr (M == AN) {
        uint32_t &ar = A(ry());
        ar = OP == kAdd ? ar + q : ar - q;
      } else {
        Operand<M, SZ> o;
        uint32_t d = o.read();
        o.write(arith<OP, SZ>(q, d));
      }
    }
  };
};

// ADDX/SUBX: X joins in and Z is only ever cleared.
template <int OP, int SZ> inline uint32_t arith_x(uint32_t s, uint32_t d) {
  // X is kept in bit 8 of its flag word, where the carry of a byte operation falls, so it is
  // brought down to 0 or 1 here.
  const uint32_t x = (CPU.flag_x >> 8) & 1;
  uint32_t r;
  if constexpr (OP == kAdd) {
    r = s + d + x;
    flags_add<SZ>(s, d, r);
  } else {
    r = d - s - x;
    flags_sub<SZ>(s, d, r);
  }
  // OR-ing keeps an earlier nonzero part visible, so after a multi-word chain Z tells whether the
  // whole number is zero. If the low long gave 5 and the high long gives 0, flag_nz stays nonzero.
  CPU.flag_nz |= r & kMask<SZ>;
  return r;
}
template <int OP, int SZ> void arith_x_reg() {
  uint32_t &dr = D(rx());
  set_low<SZ>(dr, arith_x<OP, SZ>(D(ry()) & kMask<SZ>, dr & kMask<SZ>));
}
// -(Ay),-(Ax); SRC7/DST7: the register is A7 and a byte steps it by 2.
template <int SZ, bool A7> inline uint32_t predec(uint32_t reg) {
  // A7 moves by 2 even for a byte, which keeps the stack pointer on a word boundary. SZ and A7 are
  // template arguments, so the step is fixed for each handler.
  const uint32_t step = (SZ == 1 && A7) ? 2 : SZ;
  uint32_t a = A(reg) - step;
  A(reg) = a;
  return a;
}
// The source step and read come before the destination step, which matters when both name the same
// register: with A0 = 0x1004, a byte ADDX -(A0),-(A0) reads the source at 0x1003, then reads and
// writes the destination at 0x1002.
template <int OP, int SZ, bool SRC7, bool DST7> void arith_x_mem() {
  uint32_t s = rd<SZ>(predec<SZ, SRC7>(ry()));
  uint32_t a = predec<SZ, DST7>(rx());
  uint32_t d = rd<SZ>(a);
  wr<SZ>(a, arith_x<OP, SZ>(s, d));
}

// Rows of one add or subtract instruction family (ADD/SUB, ADDA/SUBA, ADDX/SUBX).
template <int OP> void arith_rows(Rows &rows, uint32_t line, const char *name, const char *name_a,
                                  const char *name_x) {
  // Byte and word share one cost function. An immediate source has a fixed total instead of the
  // base plus the address time.
  auto er_b = [](int m) { return m == IMM ? 10 : 4 + ea_time(m, 2); };
  auto er_l = [](int m) { return (m == DN || m == AN) ? 6 : 6 + ea_time(m, 4) + (m == IMM ? 2 : 0); };
  // The byte form takes kData rather than kAll, because an address register can't be a byte
  // source.
  ea_rows<ArithEr<OP>::template T, 1, kData>(rows, 0xF1C0, line | 0x000, name, er_b);
  ea_rows<ArithEr<OP>::template T, 2, kAll>(rows, 0xF1C0, line | 0x040, name, er_b);
  ea_rows<ArithEr<OP>::template T, 4, kAll>(rows, 0xF1C0, line | 0x080, name, er_l);
  auto re_w = [](int m) { return 8 + ea_time(m, 2); };
  auto re_l = [](int m) { return 12 + ea_time(m, 4); };
  // Only memory destinations are listed: the register encodings of this direction belong to
  // ADDX/SUBX, whose rows below use line | 0x100 for Dn and line | 0x108 for -(An).
  ea_rows<ArithRe<OP>::template T, 1, kMem>(rows, 0xF1C0, line | 0x100, name, re_w);
  ea_rows<ArithRe<OP>::template T, 2, kMem>(rows, 0xF1C0, line | 0x140, name, re_w);
  ea_rows<ArithRe<OP>::template T, 4, kMem>(rows, 0xF1C0, line | 0x180, name, re_l);
  auto a_w = [](int m) { return m == IMM ? 14 : 8 + ea_time(m, 2); };
  auto a_l = [](int m) { return (m == DN || m == AN) ? 6 : 6 + ea_time(m, 4) + (m == IMM ? 2 : 0); };
  ea_rows<ArithA<OP>::template T, 2, kAll>(rows, 0xF1C0, line | 0x0C0, name_a, a_w);
  ea_rows<ArithA<OP>::template T, 4, kAll>(rows, 0xF1C0, line | 0x1C0, name_a, a_l);
  // ADDX/SUBX: register form and the four memory forms (A7 twins for bytes).
  add_row(rows, arith_x_reg<OP, 1>, 0xF1F8, line | 0x100, 4, name_x, 'b');
  add_row(rows, arith_x_reg<OP, 2>, 0xF1F8, line | 0x140, 4, name_x, 'w');
  add_row(rows, arith_x_reg<OP, 4>, 0xF1F8, line | 0x180, 8, name_x, 'l');
  add_row(rows, arith_x_mem<OP, 1, false, false>, 0xF1F8, line | 0x108, 18, name_x, 'b');
  // The A7 rows overlap the general one: 0xD10F matches both 0xF1F8/0xD108 and 0xF1FF/0xD10F. The
  // row with more mask bits has to win, or A7 would step by 1. Word and long need no twins, as
  // their step is the operand size for any register.
  add_row(rows, arith_x_mem<OP, 1, true, false>, 0xF1FF, line | 0x10F, 18, name_x, 'b');
  add_row(rows, arith_x_mem<OP, 1, false, true>, 0xFFF8, line | 0xF08, 18, name_x, 'b');
  add_row(rows, arith_x_mem<OP, 1, true, true>, 0xFFFF, line | 0xF0F, 18, name_x, 'b');
  add_row(rows, arith_x_mem<OP, 2, false, false>, 0xF1F8, line | 0x148, 18, name_x, 'w');
  add_row(rows, arith_x_mem<OP, 4, false, false>, 0xF1F8, line | 0x188, 30, name_x, 'l');
}

// Rows of ADDI/SUBI (line 0, bits 9-11 = sel) and ADDQ/SUBQ (line 5, bit 8 = sub).
template <int OP> void arith_imm_rows(Rows &rows, uint32_t imatch, uint32_t qmatch,
                                      const char *name_i, const char *name_q) {
  auto i_w = [](int m) { return m == DN ? 8 : 12 + ea_time(m, 2); };
  auto i_l = [](int m) { return m == DN ? 16 : 20 + ea_time(m, 4); };
  ea_rows<ArithI<OP>::template T, 1, kAlt>(rows, 0xFFC0, imatch | 0x00, name_i, i_w);
  ea_rows<ArithI<OP>::template T, 2, kAlt>(rows, 0xFFC0, imatch | 0x40, name_i, i_w);
  ea_rows<ArithI<OP>::template T, 4, kAlt>(rows, 0xFFC0, imatch | 0x80, name_i, i_l);
  auto q_b = [](int m) { return m == DN ? 4 : 8 + ea_time(m, 2); };
  // Address registers have their own word cost, and it differs between ADDQ (4) and SUBQ (8).
  auto q_w = [](int m) { return m == DN ? 4 : m == AN ? (OP == kAdd ? 4 : 8) : 8 + ea_time(m, 2); };
  auto q_l = [](int m) { return m == DN || m == AN ? 8 : 12 + ea_time(m, 4); };
  ea_rows<ArithQ<OP>::template T, 1, kAlt>(rows, 0xF1C0, qmatch | 0x00, name_q, q_b);
  // Word and long also accept An, which ArithQ handles apart; the byte row above leaves it out.
  // The mask 0xF1C0 keeps bits 9-11 free for the count.
  ea_rows<ArithQ<OP>::template T, 2, kAlt | bit(AN)>(rows, 0xF1C0, qmatch | 0x40, name_q, q_w);
  ea_rows<ArithQ<OP>::template T, 4, kAlt | bit(AN)>(rows, 0xF1C0, qmatch | 0x80, name_q, q_l);
}

// ---- and, or, eor ------------------------------------------------------------------------

enum { kAnd, kOr, kEor };

// Bitwise results of operands cut to the size stay within it, so no mask is needed afterwards,
// unlike in arith.
template <int OP> inline uint32_t logic(uint32_t s, uint32_t d) {
  if constexpr (OP == kAnd) return s & d;
  else if constexpr (OP == kOr) return s | d;
  else return s ^ d;
}
template <int OP> struct LogicEr {
  template <int SZ, int M> struct T {
    static void run() {
      uint32_t s = read_ea<M, SZ>();
      uint32_t &dr = D(rx());
      uint32_t r = logic<OP>(s, dr & kMask<SZ>);
      set_low<SZ>(dr, r);
      flags_logic<SZ>(r);
    }
  };
};
template <int OP> struct LogicRe {
  template <int SZ, int M> struct T {
    static void run() {
      // Dn is masked first so that r has no stray upper bits when it reaches flags_logic.
      const uint32_t s = D(rx()) & kMask<SZ>;
      Operand<M, SZ> o;
      uint32_t r = logic<OP>(s, o.read());
      o.write(r);
      flags_logic<SZ>(r);
    }
  };
};
template <int OP> struct LogicI {
  template <int SZ, int M> struct T {
    static void run() {
      // Same order as ArithI: immediate words first, then the words of the effective address.
      uint32_t s = SZ == 4 ? fetch32() : fetch16() & kMask<SZ>;
      Operand<M, SZ> o;
      uint32_t r = logic<OP>(s, o.read());
      o.write(r);
      flags_logic<SZ>(r);
    }
  };
};

// 68020 column of the logical instructions: by mode, and whether the destination is memory.
inline int logic020_src(int m, int size) {
  // Indexed by the mode number, so the entries must keep the order of the mode enumeration. The
  // table has one value per mode for all sizes; a long immediate is the exception, handled below.
  static const uint8_t kSrc[kModes] = {2, 2, 6, 6, 7, 7, 9, 6, 6, 7, 9, 4, 6, 7};
  return m == IMM && size == 4 ? 6 : kSrc[m];
}
inline int logic020_dst(int m) {
  static const uint8_t kDst[kModes] = {2, 0, 8, 8, 9, 9, 11, 8, 8, 0, 0, 0, 8, 9};
  return kDst[m];
}

// AND/OR <ea>,Dn and Dn,<ea> (line 0xC000 / 0x8000). On the 68010 an immediate source
// costs 8 (byte, word) or 14 (long).
template <int OP> void logic_rows(Rows &rows, uint32_t line, const char *name) {
  auto er_w = [](int m) {
    // The three columns are the 68000, 68010 and 68020 costs. Only the immediate source separates
    // the first two.
    return m == IMM ? Cols{10, 8, logic020_src(m, 2)} : Cols{4 + ea_time(m, 2), 4 + ea_time(m, 2), logic020_src(m, 2)};
  };
  auto er_l = [](int m) {
    const int c = m == DN ? 6 : 6 + ea_time(m, 4) + (m == IMM ? 2 : 0);
    return Cols{c, m == IMM ? 14 : c, logic020_src(m, 4)};
  };
  auto re_w = [](int m) { return Cols{8 + ea_time(m, 2), 8 + ea_time(m, 2), logic020_dst(m)}; };
  auto re_l = [](int m) { return Cols{12 + ea_time(m, 4), 12 + ea_time(m, 4), logic020_dst(m)}; };
  ea_rows<LogicEr<OP>::template T, 1, kData>(rows, 0xF1C0, line | 0x000, name, er_w);
  ea_rows<LogicEr<OP>::template T, 2, kData>(rows, 0xF1C0, line | 0x040, name, er_w);
  ea_rows<LogicEr<OP>::template T, 4, kData>(rows, 0xF1C0, line | 0x080, name, er_l);
  ea_rows<LogicRe<OP>::template T, 1, kMem>(rows, 0xF1C0, line | 0x100, name, re_w);
  ea_rows<LogicRe<OP>::template T, 2, kMem>(rows, 0xF1C0, line | 0x140, name, re_w);
  ea_rows<LogicRe<OP>::template T, 4, kMem>(rows, 0xF1C0, line | 0x180, name, re_l);
}
// ANDI/ORI/EORI (line 0: 0x0200, 0x0000, 0x0A00); dn_long: the .L cost on Dn (68000),
// which is 14 on the 68010 for all three.
template <int OP> void logic_imm_rows(Rows &rows, uint32_t match, const char *name, int dn_long) {
  auto i_w = [](int m) {
    const int c = m == DN ? 8 : 12 + ea_time(m, 2);
    return Cols{c, c, logic020_dst(m)};
  };
  ea_rows<LogicI<OP>::template T, 1, kAlt>(rows, 0xFFC0, match | 0x00, name, i_w);
  ea_rows<LogicI<OP>::template T, 2, kAlt>(rows, 0xFFC0, match | 0x40, name, i_w);
  const size_t first = rows.size();
  ea_rows<LogicI<OP>::template T, 4, kAlt>(rows, 0xFFC0, match | 0x80, name, [](int m) {
    // Zero marks the Dn row, whose cost depends on dn_long and is filled in below. It can't be
    // mistaken for a real cost, as the memory forms start at 20.
    const int c = m == DN ? 0 : 20 + ea_time(m, 4);
    return Cols{c, c, logic020_dst(m)};
  });
  // The scan starts at the rows added by the call just above, so earlier entries of the table are
  // not touched. The 68020 column already holds its value.
  for (size_t i = first; i < rows.size(); i++)
    if (rows[i].cycles[0] == 0) {
      rows[i].cycles[0] = (uint8_t)dn_long;
      rows[i].cycles[1] = 14;
    }
}

// ---- shifts and rotates ------------------------------------------------------------------

enum { kAs, kLs, kRox, kRo };

// Top n bits of a w-bit value set (n = 0..64).
template <int SZ> struct SignFill {
  uint32_t v[65];
  constexpr SignFill() : v() {
    for (int n = 0; n <= 64; n++) {
      const int w = SZ * 8;
      // For a byte and n = 3 this is 0xFF & ~0x1F = 0xE0. Counts from w up are split off because
      // shifting a 32-bit mask by 32 or more is undefined.
      v[n] = n == 0 ? 0 : n >= w ? kMask<SZ> : (uint32_t)(kMask<SZ> & ~(kMask<SZ> >> n));
    }
  }
};
template <int SZ> constexpr SignFill<SZ> kSignFill{};

// Shift or rotate d (masked to the size) by n, 1..63; sets every flag word and returns the result.
template <int KIND, bool LEFT, int SZ> inline uint32_t shift_op(uint32_t d, uint32_t n) {
  constexpr uint32_t w = SZ * 8;
  constexpr uint32_t mask = kMask<SZ>;
  const uint32_t sign = (d >> (w - 1)) & 1;
  uint32_t r = 0, c = 0;
  CPU.flag_v = 0;
  if constexpr (KIND == kAs && LEFT) {
    if (n < w) {
      r = (uint32_t)((uint64_t)d << n) & mask;
      c = (d >> (w - n)) & 1;
      // V is set if the sign changes at any point of the shift, which means that the top n + 1
      // bits are not all alike. Byte 0x40 by 1: m = 0xC0 and t = 0x40, neither 0 nor m, so V is
      // set. For 0xC0 t equals m and V stays clear.
      const uint32_t m = kSignFill<SZ>.v[n + 1], t = d & m;
      CPU.flag_v = (t != 0 && t != m) ? 0x80 : 0;
    } else {
      // At n == w the last bit pushed out is bit 0; beyond that only zeros follow. V is set for
      // any nonzero d, because some 1 passes through the sign position and a 0 comes after it.
      c = n == w ? (d & 1) : 0;
      CPU.flag_v = d ? 0x80 : 0;
    }
    CPU.flag_x = CPU.flag_c = c << 8;
  } else if constexpr (KIND == kAs) {
    if (n < w) {
      r = d >> n;
      // The unsigned shift brings in zeros, so the n vacated bits are filled from the table for a
      // negative value: byte 0x90 by 2 gives 0x24 | 0xC0 = 0xE4.
      if (sign) r |= kSignFill<SZ>.v[n];
      c = (d >> (n - 1)) & 1;
    } else {
      // Once the count reaches the width, only copies of the sign remain, and the last bit out is
      // a sign bit too.
      r = sign ? mask : 0;
      c = sign;
    }
    CPU.flag_x = CPU.flag_c = c << 8;
  } else if constexpr (KIND == kLs && LEFT) {
    // n == w belongs here because it still yields a carry, bit 0 of d, with a zero result. The
    // 64-bit cast makes the shift by 32 legal for longs. Larger counts keep r and c at 0.
    if (n <= w) {
      r = (uint32_t)((uint64_t)d << n) & mask;
      c = (d >> (w - n)) & 1;
    }
    CPU.flag_x = CPU.flag_c = c << 8;
  } else if constexpr (KIND == kLs) {
    // As on the left side, n == w gives a zero result but a real carry, here the top bit of d.
    if (n <= w) {
      r = (uint32_t)((uint64_t)d >> n);
      c = (d >> (n - 1)) & 1;
    }
    CPU.flag_x = CPU.flag_c = c << 8;
  } else if constexpr (KIND == kRo) {
    const uint32_t k = n % w;
    // A full turn is split off because w - k would then be w, an undefined shift of d for longs. C
    // is still set from the result: byte 0x01 rotated left by 8 stays 0x01 and sets C.
    if (k == 0) r = d;
    else if constexpr (LEFT) r = (uint32_t)(((uint64_t)d << k) | (d >> (w - k))) & mask;
    else r = (uint32_t)((d >> k) | ((uint64_t)d << (w - k))) & mask;
    // The bit that left last has come in at the other end, so C is read from bit 0 after a left
    // turn and from the top bit after a right one. X is not touched by this kind.
    CPU.flag_c = LEFT ? (r & 1) << 8 : ((r >> (w - 1)) & 1) << 8;
  } else {
    // X takes part as one more bit above the operand, so the cycle is w + 1 long: a byte turned by
    // 9 is unchanged.
    const uint32_t k = n % (w + 1);
    const uint64_t all = ((uint64_t)1 << (w + 1)) - 1;
    // Byte 0x80 with X clear, turned left by 1, makes v = 0x100: the result is 0 and the 1 has
    // moved into X and C. Longs need 33 bits, hence the 64-bit type.
    uint64_t v = (uint64_t)((CPU.flag_x >> 8) & 1) << w | d;
    if (k) {
      if constexpr (LEFT) v = ((v << k) | (v >> (w + 1 - k))) & all;
      else v = ((v >> k) | (v << (w + 1 - k))) & all;
    }
    r = (uint32_t)v & mask;
    // This also runs for k == 0, where C then simply takes the value of X.
    CPU.flag_x = CPU.flag_c = (uint32_t)(v >> w & 1) << 8;
  }
  CPU.flag_n = nflag<SZ>(r);
  CPU.flag_nz = r;
  return r;
}

template <int KIND, bool LEFT, int SZ> void shift_imm() {
  uint32_t &dr = D(ry());
  // The register field is a count here, with 0 standing for 8; the register being shifted comes
  // from ry().
  const uint32_t n = ((rx() - 1) & 7) + 1;
  set_low<SZ>(dr, shift_op<KIND, LEFT, SZ>(dr & kMask<SZ>, n));
}
template <int KIND, bool LEFT, int SZ> void shift_reg() {
  uint32_t &dr = D(ry());
  const uint32_t n = D(rx()) & 63;
  if (n) {
    // Register counts cost time per bit, on top of the fixed cost in the row.
    remaining -= (int)(n << CPU.cyc_shift);
    set_low<SZ>(dr, shift_op<KIND, LEFT, SZ>(dr & kMask<SZ>, n));
    return;
  }
  const uint32_t d = dr & kMask<SZ>;
  // A zero count leaves the register and X alone. C is cleared, except that the rotate through X
  // copies X into it; N and Z still describe the operand.
  CPU.flag_c = KIND == kRox ? CPU.flag_x : 0;
  CPU.flag_v = 0;
  CPU.flag_n = nflag<SZ>(d);
  CPU.flag_nz = d;
}
template <int KIND, bool LEFT> struct ShiftMem {
  template <int SZ, int M> struct T {
    static void run() {
      // Memory shifts work on a word and by one bit, whatever SZ says.
      Operand<M, 2> o;
      o.write(shift_op<KIND, LEFT, 2>(o.read(), 1));
    }
  };
};

// The 13 rows of one shift: immediate and register count in three sizes, memory modes.
template <int KIND, bool LEFT> void shift_rows(Rows &rows, const char *name) {
  const uint32_t dir = LEFT ? 0x100 : 0;
  const uint32_t kind = (uint32_t)KIND << 3;
  add_row(rows, shift_imm<KIND, LEFT, 1>, 0xF1F8, 0xE000 | dir | 0x00 | kind, 6, name, 'b');
  add_row(rows, shift_imm<KIND, LEFT, 2>, 0xF1F8, 0xE000 | dir | 0x40 | kind, 6, name, 'w');
  add_row(rows, shift_imm<KIND, LEFT, 4>, 0xF1F8, 0xE000 | dir | 0x80 | kind, 8, name, 'l');
  add_row(rows, shift_reg<KIND, LEFT, 1>, 0xF1F8, 0xE020 | dir | 0x00 | kind, 6, name, 'b');
  add_row(rows, shift_reg<KIND, LEFT, 2>, 0xF1F8, 0xE020 | dir | 0x40 | kind, 6, name, 'w');
  add_row(rows, shift_reg<KIND, LEFT, 4>, 0xF1F8, 0xE020 | dir | 0x80 | kind, 8, name, 'l');
  // The kind moves from bits 3-4 to bits 9-10, because the low six bits now hold the address mode.
  // LSL in memory is 0xE0C0 | 0x100 | 0x200 = 0xE3C0. With bits 9-11 used up, the mask is 0xFFC0.
  ea_rows<ShiftMem<KIND, LEFT>::template T, 2, kMem>(
      rows, 0xFFC0, 0xE0C0 | dir | (uint32_t)KIND << 9, name,
      [](int m) { return 8 + ea_time(m, 2); });
}

// ---- BCD ----------------------------------------------------------------------------------

inline uint32_t bcd_add(uint32_t s, uint32_t d) {
  const uint32_t x = (CPU.flag_x >> 8) & 1;
  const uint32_t lo = (s & 0x0F) + (d & 0x0F) + x;
  // A low digit above 9 skips the six unused codes and carries into the high digit: 0x19 + 0x28
  // has lo = 17, becomes 0x17, and with the high digits gives 0x47.
  uint32_t res = lo > 9 ? lo + 6 : lo;
  res += (s & 0xF0) + (d & 0xF0);
  if (res > 0x99) {
    CPU.flag_c = CPU.flag_x = 0x100;
    // Taking off 0xA0 removes ten tens: 0x50 + 0x60 = 0xB0 becomes 0x10 with carry, meaning 110.
    res -= 0xA0;
  } else {
    CPU.flag_c = CPU.flag_x = 0;
  }
  CPU.flag_v = res & ~lo;
  CPU.flag_n = res;
  // Z is sticky as in arith_x, so a chain of digit pairs can be tested as one number.
  CPU.flag_nz |= res & 0xFF;
  return res & 0xFF;
}
inline uint32_t bcd_sub(uint32_t s, uint32_t d) {
  const uint32_t x = (CPU.flag_x >> 8) & 1;
  const int32_t lo = (int32_t)(d & 0x0F) - (int32_t)(s & 0x0F) - (int32_t)x;
  // A borrow takes 6 more off: 0x42 - 0x13 has lo = -1, t = -7, and 0x40 - 0x10 - 7 = 0x29.
  const int32_t t = (lo >= 0 && lo <= 9) ? lo : lo - 6;
  uint32_t res = (uint32_t)(t + (int32_t)(d & 0xF0) - (int32_t)(s & 0xF0));
  // A negative total wraps to a huge unsigned value, so one comparison catches the borrow: 0x10 -
  // 0x20 gives 0xFFFFFFF0, and adding 0xA0 leaves 0x90 in the low byte.
  if (res > 0x99) {
    CPU.flag_c = CPU.flag_x = 0x100;
    res += 0xA0;
  } else {
    CPU.flag_c = CPU.flag_x = 0;
  }
  const uint32_t b = res & 0xFF;
  CPU.flag_v = b & ~(uint32_t)lo;
  CPU.flag_n = b;
  CPU.flag_nz |= b;
  return b;
}
template <bool SUB> void bcd_reg() {
  uint32_t &dr = D(rx());
  const uint32_t s = D(ry()) & 0xFF, d = dr & 0xFF;
  set_low<1>(dr, SUB ? bcd_sub(s, d) : bcd_add(s, d));
}
// Source step and read come first, then the destination, as in arith_x_mem; both registers may be
// the same.
template <bool SUB, bool SRC7, bool DST7> void bcd_mem() {
  const uint32_t s = rd8(predec<1, SRC7>(ry()));
  const uint32_t a = predec<1, DST7>(rx());
  const uint32_t d = rd8(a);
  wr8(a, SUB ? bcd_sub(s, d) : bcd_add(s, d));
}
// The byte memory forms need the same A7 twins and the same precedence of narrower masks as in
// arith_rows.
template <bool SUB> void bcd_rows(Rows &rows, uint32_t line, const char *name) {
  add_row(rows, bcd_reg<SUB>, 0xF1F8, line | 0x100, 6, name, 'b');
  add_row(rows, bcd_mem<SUB, false, false>, 0xF1F8, line | 0x108, 18, name, 'b');
  add_row(rows, bcd_mem<SUB, true, false>, 0xF1FF, line | 0x10F, 18, name, 'b');
  add_row(rows, bcd_mem<SUB, false, true>, 0xFFF8, line | 0xF08, 18, name, 'b');
  add_row(rows, bcd_mem<SUB, true, true>, 0xFFFF, line | 0xF0F, 18, name, 'b');
}

}  // namespace m68kssf
