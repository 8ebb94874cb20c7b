// 68000 handlers N-Z: NBCD, NEG, NEGX, NOP, NOT, OR*, PEA, RESET, the rotates, RTE, RTR,
// RTS, SBCD, Scc, STOP, SUB*, SWAP, TAS, TRAP, TRAPV, TST, UNLK, and the later-processor
// stubs of these letters.
#include "cpu/m68k_ssf/m68k_families.h"

namespace m68kssf {
namespace {

// Computes 0 - d - X in packed decimal by subtracting from 0x9A, which is 99 + 1 with the carry
// left in the low digit. For d = 0x25 the result is 0x75 with X clear and 0x74 with X set.
template <int SZ, int M> struct Nbcd {
  static void run() {
    Operand<M, 1> o;
    const uint32_t d = o.read();
    const uint32_t x = (CPU.flag_x >> 8) & 1;
    const uint32_t b = (0x9A - x - d) & 0xFF;
    // For decimal input this means zero with no borrow: the operand already holds the result, so
    // it is not written, and Z keeps its earlier value.
    if (b == 0x9A) {
      CPU.flag_n = 0x9A;
      CPU.flag_v = 0;
      CPU.flag_c = CPU.flag_x = 0;
      return;
    }
    // A low digit of 10 has to carry into the high digit: d = 0x30 gives 0x6A, corrected to 0x70.
    const uint32_t res = (b & 0x0F) == 0x0A ? ((b & 0xF0) + 0x10) & 0xFF : b;
    CPU.flag_v = res & ~b;
    o.write(res);
    CPU.flag_n = res;
    // ORing means a nonzero byte clears Z but a zero byte does not set it, so after a multi-byte
    // chain Z speaks for the whole number. The caller must set Z before the first byte.
    CPU.flag_nz |= res;
    // A borrow occurred. C and X are kept in bit 8, hence 0x100.
    CPU.flag_c = CPU.flag_x = 0x100;
  }
};

// NEG and NEGX share this body; X selects whether the extend bit is subtracted. The inner template
// gives ea_rows the size-and-mode shape it expects.
template <bool X> struct Neg {
  template <int SZ, int M> struct T {
    static void run() {
      Operand<M, SZ> o;
      const uint32_t s = o.read();
      const uint32_t r = 0u - s - (X ? (CPU.flag_x >> 8) & 1 : 0);
      CPU.flag_n = nflag<SZ>(r);
      // Overflow needs operand and result both negative, as when the byte 0x80 negates to 0x80.
      CPU.flag_v = (s & r) >> kHi<SZ>;
      // A long has no spare bit above it to catch the borrow, so it is derived: a borrow happened
      // if operand or result has bit 31 set, and the shift by 23 moves that to bit 8. The smaller
      // sizes read the borrow straight from the bit above the operand.
      if constexpr (SZ == 4) CPU.flag_x = CPU.flag_c = (s | r) >> 23;
      else CPU.flag_x = CPU.flag_c = r >> (SZ == 1 ? 0 : 8);
      // NEGX accumulates into flag_nz so that Z covers a multi-word chain; NEG replaces it.
      if constexpr (X) CPU.flag_nz |= r & kMask<SZ>;
      else CPU.flag_nz = r & kMask<SZ>;
      o.write(r);
    }
  };
};

void nop() {}

template <int SZ, int M> struct Not {
  static void run() {
    Operand<M, SZ> o;
    const uint32_t r = ~o.read() & kMask<SZ>;
    o.write(r);
    flags_logic<SZ>(r);
  }
};

void ori_ccr() { set_ccr(get_ccr() | fetch16()); }
void ori_sr() {
  if (!privileged()) return;
  const uint32_t v = fetch16();
  m68k_write_sr(get_sr() | v);
}

template <int SZ, int M> struct Pea {
  // The address is evaluated before push32 runs, so an A7-based operand uses the stack pointer
  // from before the push.
  static void run() { push32(ea<M, 4>()); }
};

void reset() {
  if (!privileged()) return;
  // The table row costs 0 and the time is charged here, after the privilege test, so a refused
  // RESET does not pay it.
  remaining -= (int)CPU.cyc_reset;
}
// SR is pulled first but written last: writing it may leave supervisor mode and switch A7 to the
// user stack, and every pull must come from the supervisor stack.
void rte() {
  if (!privileged()) return;
  const uint32_t sr = pull16();
  CPU.pc = pull32();
  // Type 1 has the 6-byte frame of SR and PC; the other types step over one more word.
  if (CPU.cpu_type != 1) A(7) += 2;
  m68k_write_sr(sr);
}
// Restores the condition codes and not the rest of SR, so user code may run it and no privilege
// test is needed.
void rtr() {
  set_ccr(pull16());
  CPU.pc = pull32();
}
void rts() { CPU.pc = pull32(); }

template <int CC> struct Scc {
  template <int SZ, int M> struct T {
    // Writes a full byte of 0xFF or 0 and leaves the flags unchanged.
    static void run() { Operand<M, 1>().store(cond<CC>() ? 0xFF : 0); }
  };
};
template <int CC> void scc_rows(Rows &rows, const char *name) {
  ea_rows<Scc<CC>::template T, 1, kAlt>(rows, 0xFFC0, 0x50C0u | CC << 8, name, [](int m) {
    // ST has the 6-cycle cost because its condition is known when the table is built; the others
    // are charged 4 whichever way the test goes.
    if (m == DN) return CC == 0 ? Cols{6, 4, 4} : cols_of(4);
    return cols_of(8 + ea_time(m, 1));
  });
}

void stop() {
  if (!privileged()) return;
  const uint32_t v = fetch16();
  // ORing keeps any other stop reasons already recorded in the field.
  CPU.stopped |= 1;
  m68k_write_sr(v);
  // Gives up the rest of the time slice, since no further instruction follows until the processor
  // is woken.
  remaining = 0;
}

void swap() {
  uint32_t &r = D(ry());
  // 0x12348000 becomes 0x80001234, and N and Z describe this new 32-bit value.
  r = r << 16 | r >> 16;
  CPU.flag_n = r >> 24;
  CPU.flag_nz = r;
  CPU.flag_v = CPU.flag_c = 0;
}

template <int SZ, int M> struct Tas {
  static void run() {
    if constexpr (M == DN) {
      uint32_t &r = D(ry());
      // The flags describe the byte as it was before bit 7 is set, so a caller sees Z if the lock
      // was free. They must be taken before the OR.
      CPU.flag_n = r;
      CPU.flag_nz = r & 0xFF;
      r |= 0x80;
    } else {
      Operand<M, 1> o;
      const uint32_t b = o.read();
      CPU.flag_n = b;
      CPU.flag_nz = b;
      o.write(b | 0x80);
    }
    CPU.flag_v = CPU.flag_c = 0;
  }
};

// TRAP #0 to #15 use vectors 32 to 47, with the number taken from the low four opcode bits.
void trap() { exception_trap(32 + (CPU.ir & 15)); }
void trapv() {
  // V lives in bit 7 of flag_v, so the other bits must be masked out.
  if (CPU.flag_v & 0x80) exception_trap(7);
}

template <int SZ, int M> struct Tst {
  static void run() {
    const uint32_t s = read_ea<M, SZ>();
    CPU.flag_n = nflag<SZ>(s);
    CPU.flag_nz = s;
    CPU.flag_v = CPU.flag_c = 0;
  }
};

// Undoes LINK: with the frame register at 0xFFC, A7 returns to 0x1000 and the register gets back
// the value saved at 0xFFC.
void unlk() {
  const uint32_t r = ry();
  const uint32_t old = A(r);
  A(7) = old + 4;
  A(r) = rd32(old);
}
// When A7 is the frame register, the loaded value is the final stack pointer and no 4 is added.
void unlk_a7() { A(7) = rd32(A(7)); }

}  // namespace

void rows_n_to_z(Rows &rows) {
  ea_rows<Nbcd, 1, kAlt>(rows, 0xFFC0, 0x4800, "nbcd",
                         [](int m) { return m == DN ? 6 : 8 + ea_time(m, 1); });
  // Byte and word sizes share one cost. The long variant below adds 2 for a register and 4 for
  // memory, before the longer operand fetch.
  auto un_w = [](int m) { return m == DN ? 4 : 8 + ea_time(m, 2); };
  auto un_l = [](int m) { return m == DN ? 6 : 12 + ea_time(m, 4); };
  ea_rows<Neg<false>::template T, 1, kAlt>(rows, 0xFFC0, 0x4400, "neg", un_w);
  ea_rows<Neg<false>::template T, 2, kAlt>(rows, 0xFFC0, 0x4440, "neg", un_w);
  ea_rows<Neg<false>::template T, 4, kAlt>(rows, 0xFFC0, 0x4480, "neg", un_l);
  ea_rows<Neg<true>::template T, 1, kAlt>(rows, 0xFFC0, 0x4000, "negx", un_w);
  ea_rows<Neg<true>::template T, 2, kAlt>(rows, 0xFFC0, 0x4040, "negx", un_w);
  ea_rows<Neg<true>::template T, 4, kAlt>(rows, 0xFFC0, 0x4080, "negx", un_l);
  add_row(rows, nop, 0xFFFF, 0x4E71, 4, 4, 2, "nop", 0);
  auto not_w = [](int m) {
    const int c = m == DN ? 4 : 8 + ea_time(m, 2);
    return Cols{c, c, logic020_dst(m)};
  };
  auto not_l = [](int m) {
    const int c = m == DN ? 6 : 12 + ea_time(m, 4);
    return Cols{c, c, logic020_dst(m)};
  };
  ea_rows<Not, 1, kAlt>(rows, 0xFFC0, 0x4600, "not", not_w);
  ea_rows<Not, 2, kAlt>(rows, 0xFFC0, 0x4640, "not", not_w);
  ea_rows<Not, 4, kAlt>(rows, 0xFFC0, 0x4680, "not", not_l);
  logic_rows<kOr>(rows, 0x8000, "or");
  logic_imm_rows<kOr>(rows, 0x0000, "ori", 16);
  add_row(rows, ori_ccr, 0xFFFF, 0x003C, 20, "ori", 0);
  add_row(rows, ori_sr, 0xFFFF, 0x007C, 20, "ori", 0);
  static const int kPea[kModes] = {0, 0, 10, 0, 0, 16, 20, 16, 20, 16, 20};
  ea_rows<Pea, 4, kCtrl>(rows, 0xFFC0, 0x4840, "pea", [](int m) { return kPea[m]; });
  // Costs nothing in the table because the handler charges the time itself.
  add_row(rows, reset, 0xFFFF, 0x4E70, 0, "reset", 0);
  shift_rows<kRo, true>(rows, "rol");
  shift_rows<kRo, false>(rows, "ror");
  shift_rows<kRox, true>(rows, "roxl");
  shift_rows<kRox, false>(rows, "roxr");
  add_row(rows, rte, 0xFFFF, 0x4E73, 20, "rte", 0);
  add_row(rows, rtr, 0xFFFF, 0x4E77, 20, "rtr", 0);
  add_row(rows, rts, 0xFFFF, 0x4E75, 16, "rts", 0);
  bcd_rows<true>(rows, 0x8000, "sbcd");
  // The template argument is the condition number, placed in opcode bits 8-11: SEQ is 7 and so
  // starts at 0x57C0.
  scc_rows<0>(rows, "st");
  scc_rows<1>(rows, "sf");
  scc_rows<2>(rows, "shi");
  scc_rows<3>(rows, "sls");
  scc_rows<4>(rows, "scc");
  scc_rows<5>(rows, "scs");
  scc_rows<6>(rows, "sne");
  scc_rows<7>(rows, "seq");
  scc_rows<8>(rows, "svc");
  scc_rows<9>(rows, "svs");
  scc_rows<10>(rows, "spl");
  scc_rows<11>(rows, "smi");
  scc_rows<12>(rows, "sge");
  scc_rows<13>(rows, "slt");
  scc_rows<14>(rows, "sgt");
  scc_rows<15>(rows, "sle");
  add_row(rows, stop, 0xFFFF, 0x4E72, 4, "stop", 0);
  arith_rows<kSub>(rows, 0x9000, "sub", "suba", "subx");
  arith_imm_rows<kSub>(rows, 0x0400, 0x5100, "subi", "subq");
  add_row(rows, swap, 0xFFF8, 0x4840, 4, "swap", 'w');
  ea_rows<Tas, 1, kAlt>(rows, 0xFFC0, 0x4AC0, "tas",
                        [](int m) { return m == DN ? 4 : 14 + ea_time(m, 1); });
  add_row(rows, trap, 0xFFF0, 0x4E40, 4, "trap", 0);
  add_row(rows, trapv, 0xFFFF, 0x4E76, 4, "trapv", 0);
  auto tst_w = [](int m) { return 4 + ea_time(m, 2); };
  auto tst_l = [](int m) { return 4 + ea_time(m, 4); };
  ea_rows<Tst, 1, kAlt>(rows, 0xFFC0, 0x4A00, "tst", tst_w);
  ea_rows<Tst, 2, kAlt>(rows, 0xFFC0, 0x4A40, "tst", tst_w);
  ea_rows<Tst, 4, kAlt>(rows, 0xFFC0, 0x4A80, "tst", tst_l);
  add_row(rows, unlk, 0xFFF8, 0x4E58, 12, "unlk", 0);
  add_row(rows, unlk_a7, 0xFFFF, 0x4E5F, 12, "unlk", 0);

  // Later processors' forms with these letters: illegal on every type here.
  add_stub(rows, 0xF1F8, 0x8140, "pack");
  add_stub(rows, 0xF1F8, 0x8148, "pack");
  add_stub(rows, 0xF1FF, 0x814F, "pack");
  add_stub(rows, 0xFFF8, 0x8F48, "pack");
  add_stub(rows, 0xFFFF, 0x8F4F, "pack");
  add_stub(rows, 0xF1F8, 0x8180, "unpk");
  add_stub(rows, 0xF1F8, 0x8188, "unpk");
  add_stub(rows, 0xF1FF, 0x818F, "unpk");
  add_stub(rows, 0xFFF8, 0x8F88, "unpk");
  add_stub(rows, 0xFFFF, 0x8F8F, "unpk");
  add_stub(rows, 0xFFFF, 0x4E74, "rtd");
  add_stub(rows, 0xFFF0, 0x06C0, "rtm");
  // TRAPcc takes three slots per condition from the Scc range, mode 7 with register 2, 3 or 4,
  // which Scc cannot write to. Condition 5 gives 0x55FA to 0x55FC.
  for (uint32_t cc = 0; cc < 16; cc++) {
    add_stub(rows, 0xFFFF, 0x50FA | cc << 8, "trapcc");
    add_stub(rows, 0xFFFF, 0x50FB | cc << 8, "trapcc");
    add_stub(rows, 0xFFFF, 0x50FC | cc << 8, "trapcc");
  }
  // TST of an address register has no byte form, so just word and long are listed.
  stub_rows<2, bit(AN)>(rows, 0xFFC0, 0x4A40, "tst");
  stub_rows<4, bit(AN)>(rows, 0xFFC0, 0x4A80, "tst");
  stub_rows<1, bit(PCDI) | bit(PCIX) | bit(IMM)>(rows, 0xFFC0, 0x4A00, "tst");
  stub_rows<2, bit(PCDI) | bit(PCIX) | bit(IMM)>(rows, 0xFFC0, 0x4A40, "tst");
  stub_rows<4, bit(PCDI) | bit(PCIX) | bit(IMM)>(rows, 0xFFC0, 0x4A80, "tst");
}

}  // namespace m68kssf
