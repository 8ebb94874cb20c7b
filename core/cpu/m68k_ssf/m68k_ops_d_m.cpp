// 68000 handlers D-M: DBcc, DIVS/DIVU, EOR*, EXG, EXT, ILLEGAL, JMP, JSR, LEA, LINK,
// LSL/LSR, the line 1010/1111 opcodes, MOVE and its relatives, MOVEM, MOVEP, MOVEQ,
// MULS/MULU, and the later-processor stubs of these letters.
#include "cpu/m68k_ssf/m68k_families.h"

namespace m68kssf {
namespace {

// ---- DBcc ----------------------------------------------------------------------------------

template <int CC> void dbcc() {
  // DBT ends the loop at once: the counter stays as it is and the displacement word is stepped
  // over.
  if constexpr (CC == 0) {
    CPU.pc += 2;
    return;
  } else {
    // CC 1 is "false", so DBF skips the test and goes straight to the counter; for the rest a true
    // condition leaves the loop with the counter unchanged.
    if (CC != 1 && cond<CC>()) {
      CPU.pc += 2;
      return;
    }
    uint32_t &r = D(ry());
    // The counter is the low word alone and the upper half of Dn is preserved. The loop ends when
    // it wraps from 0 to 0xFFFF, so a start value of 3 branches three times and falls through on
    // the fourth pass.
    const uint32_t low = (r - 1) & 0xFFFF;
    r = (r & 0xFFFF0000u) | low;
    if (low != 0xFFFF) {
      // The displacement counts from the address of its own word, so pc has to be saved before
      // fetch16 moves it on.
      const uint32_t base = CPU.pc;
      CPU.pc = base + (uint32_t)(int32_t)(int16_t)fetch16();
      // The charge depends on whether the counter ran out. DBF pays neither amount, because its
      // table row already holds 14 instead of 12.
      if (CC != 1) remaining -= CPU.cyc_dbcc_f_noexp;
    } else {
      CPU.pc += 2;
      if (CC != 1) remaining -= CPU.cyc_dbcc_f_exp;
    }
  }
}
// Adds one row per condition by fold expansion. The condition number goes into bits 8-11, so CC 5
// gives 0x55C8 "dbcs", and the mask leaves the three register bits free.
template <int... CC> void dbcc_rows(Rows &rows, std::integer_sequence<int, CC...>) {
  static const char *const kNames[16] = {"dbt", "dbf", "dbhi", "dbls", "dbcc", "dbcs",
                                         "dbne", "dbeq", "dbvc", "dbvs", "dbpl", "dbmi",
                                         "dbge", "dblt", "dbgt", "dble"};
  (add_row(rows, dbcc<CC>, 0xFFF8, 0x50C8u | CC << 8, CC == 1 ? 14 : 12, kNames[CC], 0), ...);
}

// ---- divide and multiply -------------------------------------------------------------------

template <int SZ, int M> struct Divu {
  static void run() {
    const uint32_t s = read_ea<M, 2>();
    // A zero divisor raises vector 5 before Dn is touched, and must be caught before the C++
    // division below.
    if (s == 0) {
      exception_trap(5);
      return;
    }
    uint32_t &dr = D(rx());
    // The full 32-bit register is divided by a 16-bit operand. With Dn = 0x00010003 and s = 2, q
    // is 0x8001 and r is 1, so Dn becomes 0x00018001: remainder high, quotient low.
    const uint32_t q = dr / s, r = dr % s;
    // A quotient wider than 16 bits, such as 0x20000 / 1, sets V and leaves Dn alone.
    if (q > 0xFFFF) {
      CPU.flag_v = 0x80;
      return;
    }
    dr = r << 16 | q;
    CPU.flag_nz = q;
    // N is held in bit 7 of flag_n, so the sign bit of the 16-bit quotient is shifted from bit 15
    // to bit 7. flag_nz works the other way round from Z: zero there means Z is set.
    CPU.flag_n = q >> 8;
    CPU.flag_v = CPU.flag_c = 0;
  }
};
template <int SZ, int M> struct Divs {
  static void run() {
    const int32_t s = (int16_t)read_ea<M, 2>();
    if (s == 0) {
      exception_trap(5);
      return;
    }
    uint32_t &dr = D(rx());
    // The true quotient, 2^31, does not fit int32_t and the C++ division would be undefined, so
    // this pair is taken out before it.
    if (dr == 0x80000000u && s == -1) {
      dr = 0;
      CPU.flag_n = CPU.flag_nz = CPU.flag_v = CPU.flag_c = 0;
      return;
    }
    const int32_t dividend = (int32_t)dr;
    // Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2
    // gives q = -3 and r = -1, stored as 0xFFFFFFFD.
    const int32_t q = dividend / s, r = dividend - q * s;
    if (q < -32768 || q > 32767) {
      CPU.flag_v = 0x80;
      return;
    }
    dr = ((uint32_t)r & 0xFFFF) << 16 | ((uint32_t)q & 0xFFFF);
    CPU.flag_nz = (uint32_t)q;
    CPU.flag_n = (uint32_t)(q >> 8);
    CPU.flag_v = CPU.flag_c = 0;
  }
};
template <int SZ, int M> struct Mulu {
  static void run() {
    const uint32_t s = read_ea<M, 2>();
    uint32_t &dr = D(rx());
    // Two 16-bit factors cannot overflow 32 unsigned bits: 0xFFFF * 0xFFFF is 0xFFFE0001. V and C
    // can therefore be cleared without a test.
    const uint32_t p = s * (dr & 0xFFFF);
    dr = p;
    CPU.flag_nz = p;
    CPU.flag_n = p >> 24;
    CPU.flag_v = CPU.flag_c = 0;
  }
};
template <int SZ, int M> struct Muls {
  static void run() {
    const int32_t s = (int16_t)read_ea<M, 2>();
    uint32_t &dr = D(rx());
    // Both factors are sign-extended from their low words. The largest product, -32768 * -32768 =
    // 0x40000000, still fits int32_t.
    const uint32_t p = (uint32_t)(s * (int32_t)(int16_t)dr);
    dr = p;
    CPU.flag_nz = p;
    CPU.flag_n = p >> 24;
    CPU.flag_v = CPU.flag_c = 0;
  }
};

// ---- EOR to CCR/SR, EXG, EXT -----------------------------------------------------------------

void eori_ccr() { set_ccr(get_ccr() ^ fetch16()); }
// The privilege test comes first, so a refused instruction neither fetches its immediate nor
// reaches the SR write.
void eori_sr() {
  if (!privileged()) return;
  const uint32_t v = fetch16();
  m68k_write_sr(get_sr() ^ v);
}
void exg_dd() {
  const uint32_t t = D(rx());
  D(rx()) = D(ry());
  D(ry()) = t;
}
void exg_aa() {
  const uint32_t t = A(rx());
  A(rx()) = A(ry());
  A(ry()) = t;
}
// The data register comes from bits 9-11 and the address register from bits 0-2. All three
// exchanges move full 32-bit values and leave the flags alone.
void exg_da() {
  const uint32_t t = D(rx());
  D(rx()) = A(ry());
  A(ry()) = t;
}
// Sign-extends the low byte to a word and keeps the upper half: 0x12340080 becomes 0x1234FF80.
void ext_w() {
  uint32_t &r = D(ry());
  r = (r & 0xFFFF0000u) | ((uint32_t)(int32_t)(int8_t)r & 0xFFFF);
  // Bits of the upper half spill into flag_n here, which does no harm because bit 15 of the result
  // still lands in bit 7.
  CPU.flag_n = r >> 8;
  CPU.flag_nz = r & 0xFFFF;
  CPU.flag_v = CPU.flag_c = 0;
}
void ext_l() {
  uint32_t &r = D(ry());
  r = (uint32_t)(int32_t)(int16_t)r;
  CPU.flag_n = r >> 24;
  CPU.flag_nz = r;
  CPU.flag_v = CPU.flag_c = 0;
}

// ---- jumps, LEA, LINK ------------------------------------------------------------------------

template <int SZ, int M> struct Jmp {
  static void run() {
    // The effective address is itself the target; nothing is read from it.
    CPU.pc = ea<M, 4>();
    if (CPU.pc == CPU.ppc) remaining = 0;  // an idle loop: the slice ends here
  }
};
template <int SZ, int M> struct Jsr {
  static void run() {
    // The address is worked out before the push for two reasons: it consumes the extension words,
    // so pc then points at the return address, and an A7-based mode must see the stack pointer
    // before it drops.
    const uint32_t target = ea<M, 4>();
    push32(CPU.pc);
    CPU.pc = target;
  }
};
template <int SZ, int M> struct Lea {
  // Stores the address without reading memory there, and changes no flags.
  static void run() { A(rx()) = ea<M, 4>(); }
};
// Builds a stack frame: the old register is pushed, the register then points at the saved copy,
// and the signed displacement moves A7. With A7 = 0x1000 and a displacement of -8, the old value
// goes to 0xFFC, Ar becomes 0xFFC and A7 ends at 0xFF4.
void link() {
  const uint32_t r = ry();
  A(7) -= 4;
  wr32(A(7), A(r));
  A(r) = A(7);
  A(7) += (uint32_t)(int32_t)(int16_t)fetch16();
}
// With A7 as the frame register, the value pushed is the already lowered pointer: A7 = 0x1000
// stores 0xFFC at address 0xFFC.
void link_a7() {
  A(7) -= 4;
  wr32(A(7), A(7));
  A(7) += (uint32_t)(int32_t)(int16_t)fetch16();
}
void line_a() { exception_illegal_kind(10); }
void line_f() { exception_illegal_kind(11); }

// ---- MOVE ---------------------------------------------------------------------------------------

template <int SZ, int MS, int MD> struct Move {
  static void run() {
    // The source must be read first, because its extension words come before those of the
    // destination and its register side effects must precede the destination address.
    const uint32_t v = read_ea<MS, SZ>();
    // A data register takes just the low SZ bytes. For memory, the 9 tells ea to find the
    // destination register in bits 9-11 instead of bits 0-2.
    if constexpr (MD == DN) set_low<SZ>(D(rx()), v);
    else wr<SZ>(ea<MD, SZ, 9>(), v);
    flags_logic<SZ>(v);
  }
};
// MOVEA differs from MOVE in two ways: it writes the whole address register and it leaves the
// flags unchanged.
template <int SZ, int MS, int MD> struct Movea {
  static void run() {
    uint32_t v = read_ea<MS, SZ>();
    // A word is sign-extended first, so 0x8000 loads 0xFFFF8000.
    if constexpr (SZ == 2) v = (uint32_t)(int32_t)(int16_t)v;
    A(rx()) = v;
  }
};

// Destination time of MOVE (the write side of the published table).
constexpr uint8_t kMoveDstW[kModes] = {0, 0, 4, 4, 4, 8, 10, 8, 12, 0, 0, 0, 4, 4};
// Each memory mode costs 4 more than its word entry. Zeros mark the registers and the modes that
// cannot be a destination.
constexpr uint8_t kMoveDstL[kModes] = {0, 0, 8, 8, 8, 12, 14, 12, 16, 0, 0, 0, 8, 8};

// SRC and DST are bit sets of addressing modes. A pair outside them produces no row, and its
// handler is not even instantiated.
template <int SZ, unsigned SRC, unsigned DST, int MS, int MD> void move_one(Rows &rows) {
  if constexpr (((SRC >> MS) & 1) && ((DST >> MD) & 1)) {
    // MOVE has its own size code in bits 12-13: 1 for byte, 3 for word, 2 for long.
    constexpr uint32_t size = SZ == 1 ? 1 : SZ == 2 ? 3 : 2;
    uint32_t mask = 0xF000, match = size << 12;
    mode_field(MS, mask, match);
    static const uint16_t kDstField[kModes] = {0x000, 0x040, 0x080, 0x0C0, 0x100, 0x140, 0x180,
                                               0x1C0, 0x3C0, 0, 0, 0, 0xEC0, 0xF00};
    match |= kDstField[MD];
    // From AW upward the register field is part of the mode, so it has to be matched too; below
    // that it stays free. MOVE.W D0 to an absolute long address thus matches 0x3000 | 0x3C0 =
    // 0x33C0.
    mask |= (MD >= AW) ? 0xFC0 : 0x1C0;
    const int c = 4 + ea_time(MS, SZ) + (SZ == 4 ? kMoveDstL[MD] : kMoveDstW[MD]);
    if constexpr (MD == AN)
      add_row(rows, &Movea<SZ, MS, MD>::run, mask, match, c, "movea", size_letter(SZ));
    else
      add_row(rows, &Move<SZ, MS, MD>::run, mask, match, c, "move", size_letter(SZ));
  }
}
template <int SZ, unsigned SRC, unsigned DST, int MS, int... MD>
void move_src(Rows &rows, std::integer_sequence<int, MD...>) {
  (move_one<SZ, SRC, DST, MS, MD>(rows), ...);
}
// Expands every source mode and, through move_src, every destination mode, leaving move_one to
// drop the illegal pairs.
template <int SZ, unsigned SRC, unsigned DST, int... MS>
void move_rows(Rows &rows, std::integer_sequence<int, MS...>) {
  (move_src<SZ, SRC, DST, MS>(rows, std::make_integer_sequence<int, kModes>{}), ...);
}

// MOVE to/from SR and CCR, MOVE USP.
template <int SZ, int M> struct MoveToSr {
  static void run() {
    if (!privileged()) return;
    m68k_write_sr(read_ea<M, 2>());
  }
};
template <int SZ, int M> struct MoveToCcr {
  static void run() { set_ccr(read_ea<M, 2>()); }
};
template <int SZ, int M> struct MoveFromSr {
  // On the 68000 user code may read SR, so there is no privilege test here, unlike in the write.
  static void run() { Operand<M, 2>().store(get_sr()); }
};
void move_to_usp() {
  if (!privileged()) return;
  // sp[0] holds the user stack pointer. It needs its own instruction because A(7) is the
  // supervisor stack pointer while privileged code runs.
  CPU.sp[0] = A(ry());
}
void move_from_usp() {
  if (!privileged()) return;
  A(ry()) = CPU.sp[0];
}

// ---- MOVEM --------------------------------------------------------------------------------------

template <int SZ> inline void movem_charge(int count) {
  // The cycle fields are shift counts, not cycles: with a shift of 2, three registers cost 12.
  remaining -= count << (SZ == 2 ? CPU.cyc_movem_w : CPU.cyc_movem_l);
}
template <int SZ, int M> struct MovemToMem {
  static void run() {
    // The register list directly follows the opcode, so it must be fetched before ea reads any
    // extension words.
    const uint32_t list = fetch16();
    int count = 0;
    if constexpr (M == PD) {
      uint32_t a = A(ry());
      // For the predecrement mode the list is reversed: bit 0 is A7 and bit 15 is D0. Storing
      // downward from A7 leaves the registers in memory in the same ascending order as the other
      // modes.
      for (int i = 0; i < 16; i++)
        if (list & (1u << i)) {
          a -= SZ;
          wr<SZ>(a, CPU.dar[15 - i]);
          count++;
        }
      // The address register is updated after the loop, so if it is in the list itself, its
      // starting value is what gets stored.
      A(ry()) = a;
    } else {
      uint32_t a = ea<M, SZ>();
      for (int i = 0; i < 16; i++)
        if (list & (1u << i)) {
          wr<SZ>(a, CPU.dar[i]);
          a += SZ;
          count++;
        }
    }
    movem_charge<SZ>(count);
  }
};
template <int SZ, int M> struct MovemToReg {
  static void run() {
    const uint32_t list = fetch16();
    int count = 0;
    // Postincrement starts from the plain register, since the step depends on how many registers
    // are loaded. The inner choice of AI keeps ea from being instantiated for PI.
    uint32_t a = M == PI ? A(ry()) : ea<M == PI ? AI : M, SZ>();
    for (int i = 0; i < 16; i++)
      if (list & (1u << i)) {
        const uint32_t v = rd<SZ>(a);
        // Word loads fill the whole register, data registers included, by sign extension.
        CPU.dar[i] = SZ == 2 ? (uint32_t)(int32_t)(int16_t)v : v;
        a += SZ;
        count++;
      }
    // Written last, so the final address replaces a value the loop may have loaded into the same
    // register.
    if constexpr (M == PI) A(ry()) = a;
    movem_charge<SZ>(count);
  }
};

// ---- MOVEP, MOVEQ --------------------------------------------------------------------------------

template <int SZ> void movep_to_reg() {
  const uint32_t a = A(ry()) + (uint32_t)(int32_t)(int16_t)fetch16();
  uint32_t &dr = D(rx());
  if constexpr (SZ == 2) {
    // The bytes sit at every second address, high byte first, as on an 8-bit device wired to half
    // of the 16-bit bus. The word form keeps the upper half of Dn.
    const uint32_t b0 = rd8(a), b1 = rd8(a + 2);
    dr = (dr & 0xFFFF0000u) | b0 << 8 | b1;
  } else {
    const uint32_t b0 = rd8(a), b1 = rd8(a + 2), b2 = rd8(a + 4), b3 = rd8(a + 6);
    dr = b0 << 24 | b1 << 16 | b2 << 8 | b3;
  }
}
// The mirror of movep_to_reg: a long 0x11223344 is written as 0x11, 0x22, 0x33, 0x44 at a, a + 2,
// a + 4 and a + 6.
template <int SZ> void movep_to_mem() {
  const uint32_t a = A(ry()) + (uint32_t)(int32_t)(int16_t)fetch16();
  const uint32_t v = D(rx());
  if constexpr (SZ == 2) {
    wr8(a, v >> 8);
    wr8(a + 2, v);
  } else {
    wr8(a, v >> 24);
    wr8(a + 2, v >> 16);
    wr8(a + 4, v >> 8);
    wr8(a + 6, v);
  }
}
void moveq() {
  // The operand is the low byte of the opcode, so no extension word is fetched; 0x70FF loads
  // 0xFFFFFFFF into D0.
  const uint32_t v = (uint32_t)(int32_t)(int8_t)CPU.ir;
  D(rx()) = v;
  CPU.flag_n = v >> 24;
  CPU.flag_nz = v;
  CPU.flag_v = CPU.flag_c = 0;
}

}  // namespace

void rows_d_to_m(Rows &rows) {
  // Line 1010 and line 1111 catch-alls.
  add_row(rows, line_a, 0xF000, 0xA000, 4, "linea", 0);
  add_row(rows, line_f, 0xF000, 0xF000, 4, "linef", 0);

  dbcc_rows(rows, std::make_integer_sequence<int, 16>{});
  // Divide and multiply are charged a fixed time plus the operand fetch, whatever the operand
  // values are.
  ea_rows<Divs, 2, kData>(rows, 0xF1C0, 0x81C0, "divs", [](int m) { return 158 + ea_time(m, 2); });
  ea_rows<Divu, 2, kData>(rows, 0xF1C0, 0x80C0, "divu", [](int m) { return 140 + ea_time(m, 2); });

  // Cols holds the 68000, 68010 and 68020 costs in that order.
  auto eor_w = [](int m) {
    const int c = m == DN ? 4 : 8 + ea_time(m, 2);
    return Cols{c, c, logic020_dst(m)};
  };
  auto eor_l = [](int m) {
    return m == DN ? Cols{8, 6, 2} : Cols{12 + ea_time(m, 4), 12 + ea_time(m, 4), logic020_dst(m)};
  };
  ea_rows<LogicRe<kEor>::template T, 1, kAlt>(rows, 0xF1C0, 0xB100, "eor", eor_w);
  ea_rows<LogicRe<kEor>::template T, 2, kAlt>(rows, 0xF1C0, 0xB140, "eor", eor_w);
  ea_rows<LogicRe<kEor>::template T, 4, kAlt>(rows, 0xF1C0, 0xB180, "eor", eor_l);
  logic_imm_rows<kEor>(rows, 0x0A00, "eori", 16);
  // These opcodes occupy the immediate-mode slot of EORI, which is no valid destination, and
  // therefore need exact matches.
  add_row(rows, eori_ccr, 0xFFFF, 0x0A3C, 20, "eori", 0);
  add_row(rows, eori_sr, 0xFFFF, 0x0A7C, 20, "eori", 0);
  add_row(rows, exg_dd, 0xF1F8, 0xC140, 6, "exg", 0);
  add_row(rows, exg_aa, 0xF1F8, 0xC148, 6, "exg", 0);
  add_row(rows, exg_da, 0xF1F8, 0xC188, 6, "exg", 0);
  add_row(rows, ext_w, 0xFFF8, 0x4880, 4, "ext", 'w');
  add_row(rows, ext_l, 0xFFF8, 0x48C0, 4, "ext", 'l');
  add_row(rows, illegal_handler, 0xFFFF, 0x4AFC, 4, "illegal", 0);

  // Whole costs indexed by addressing mode, so ea_time is not added. Zeros stand at modes outside
  // kCtrl, and the missing tail is zero-initialised.
  static const int kJmp[kModes] = {0, 0, 8, 0, 0, 10, 12, 10, 12, 10, 14};
  static const int kJsr[kModes] = {0, 0, 16, 0, 0, 18, 22, 18, 20, 18, 22};
  static const int kLea[kModes] = {0, 0, 4, 0, 0, 8, 12, 8, 12, 8, 12};
  ea_rows<Jmp, 4, kCtrl>(rows, 0xFFC0, 0x4EC0, "jmp", [](int m) { return kJmp[m]; });
  ea_rows<Jsr, 4, kCtrl>(rows, 0xFFC0, 0x4E80, "jsr", [](int m) { return kJsr[m]; });
  ea_rows<Lea, 4, kCtrl>(rows, 0xF1C0, 0x41C0, "lea", [](int m) { return kLea[m]; });
  add_row(rows, link, 0xFFF8, 0x4E50, 16, "link", 'w');
  // 0x4E57 also fits the row above; the full mask makes this the more exact match.
  add_row(rows, link_a7, 0xFFFF, 0x4E57, 16, "link", 'w');
  shift_rows<kLs, true>(rows, "lsl");
  shift_rows<kLs, false>(rows, "lsr");

  // Address registers have no byte access. PI7 and PD7 are separate modes because a byte step
  // through A7 moves it by 2, keeping the stack even.
  constexpr unsigned kByteSrc = kData | bit(PI7) | bit(PD7);
  constexpr unsigned kByteDst = kAlt | bit(PI7) | bit(PD7);
  move_rows<1, kByteSrc, kByteDst>(rows, std::make_integer_sequence<int, kModes>{});
  // Word and long sizes add An as a source and, with MOVEA, as a destination.
  move_rows<2, kAll, kAlt | bit(AN)>(rows, std::make_integer_sequence<int, kModes>{});
  move_rows<4, kAll, kAlt | bit(AN)>(rows, std::make_integer_sequence<int, kModes>{});
  ea_rows<MoveToSr, 2, kData>(rows, 0xFFC0, 0x46C0, "move", [](int m) { return 12 + ea_time(m, 2); });
  ea_rows<MoveToCcr, 2, kData>(rows, 0xFFC0, 0x44C0, "move", [](int m) { return 12 + ea_time(m, 2); });
  ea_rows<MoveFromSr, 2, kAlt>(rows, 0xFFC0, 0x40C0, "move",
                               [](int m) { return m == DN ? 6 : 8 + ea_time(m, 2); });
  add_row(rows, move_to_usp, 0xFFF8, 0x4E60, 4, "move", 'l');
  add_row(rows, move_from_usp, 0xFFF8, 0x4E68, 4, "move", 'l');

  // MOVEM: base costs per mode (68000/68010, 68020); registers are charged in the handler.
  static const uint8_t kToMemW[kModes][2] = {{0}, {0}, {12, 8}, {0}, {8, 4}, {16, 9}, {18, 11}, {16, 8}, {20, 8}};
  static const uint8_t kToMemL[kModes][2] = {{0}, {0}, {16, 8}, {0}, {8, 4}, {20, 9}, {22, 11}, {20, 8}, {24, 8}};
  static const uint8_t kToRegW[kModes][2] = {{0}, {0}, {16, 12}, {12, 8}, {0}, {20, 13}, {22, 15},
                                             {20, 12}, {24, 12}, {16, 9}, {18, 11}};
  static const uint8_t kToRegL[kModes][2] = {{0}, {0}, {20, 12}, {12, 8}, {0}, {24, 13}, {26, 15},
                                             {24, 12}, {28, 12}, {20, 9}, {22, 11}};
  // Predecrement exists just for storing and postincrement just for loading; PC-relative modes can
  // be loaded from but not stored to.
  constexpr unsigned kToMem = bit(AI) | bit(PD) | bit(DI) | bit(IX) | bit(AW) | bit(AL);
  constexpr unsigned kToReg = kCtrl | bit(PI);
  ea_rows<MovemToMem, 2, kToMem>(rows, 0xFFC0, 0x4880, "movem", [](int m) {
    return Cols{kToMemW[m][0], kToMemW[m][0], kToMemW[m][1]};
  });
  ea_rows<MovemToMem, 4, kToMem>(rows, 0xFFC0, 0x48C0, "movem", [](int m) {
    return Cols{kToMemL[m][0], kToMemL[m][0], kToMemL[m][1]};
  });
  ea_rows<MovemToReg, 2, kToReg>(rows, 0xFFC0, 0x4C80, "movem", [](int m) {
    return Cols{kToRegW[m][0], kToRegW[m][0], kToRegW[m][1]};
  });
  ea_rows<MovemToReg, 4, kToReg>(rows, 0xFFC0, 0x4CC0, "movem", [](int m) {
    return Cols{kToRegL[m][0], kToRegL[m][0], kToRegL[m][1]};
  });

  add_row(rows, movep_to_reg<2>, 0xF1F8, 0x0108, 16, "movep", 'w');
  add_row(rows, movep_to_reg<4>, 0xF1F8, 0x0148, 24, "movep", 'l');
  add_row(rows, movep_to_mem<2>, 0xF1F8, 0x0188, 16, "movep", 'w');
  add_row(rows, movep_to_mem<4>, 0xF1F8, 0x01C8, 24, "movep", 'l');
  add_row(rows, moveq, 0xF100, 0x7000, 4, 4, 2, "moveq", 'l');

  ea_rows<Muls, 2, kData>(rows, 0xF1C0, 0xC1C0, "muls", [](int m) { return 54 + ea_time(m, 2); });
  ea_rows<Mulu, 2, kData>(rows, 0xF1C0, 0xC0C0, "mulu", [](int m) { return 54 + ea_time(m, 2); });

  // Later processors' forms with these letters: illegal on every type here.
  stub_rows<4, kData>(rows, 0xFFC0, 0x4C40, "divl");
  add_stub(rows, 0xFFF8, 0x49C0, "extb");
  // 0x4808 is the address-register slot of NBCD, which NBCD itself cannot use.
  add_stub(rows, 0xFFF8, 0x4808, "link");
  add_stub(rows, 0xFFFF, 0x480F, "link");
  stub_rows<2, kAlt>(rows, 0xFFC0, 0x42C0, "move");  // MOVE from CCR
  add_stub(rows, 0xFFFF, 0x4E7A, "movec");
  add_stub(rows, 0xFFFF, 0x4E7B, "movec");
  stub_rows<1, kMem>(rows, 0xFFC0, 0x0E00, "moves");
  stub_rows<2, kMem>(rows, 0xFFC0, 0x0E40, "moves");
  stub_rows<4, kMem>(rows, 0xFFC0, 0x0E80, "moves");
  stub_rows<4, kData>(rows, 0xFFC0, 0x4C00, "mull");
}

}  // namespace m68kssf
