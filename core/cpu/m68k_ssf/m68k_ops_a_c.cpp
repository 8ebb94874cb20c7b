// 68000 handlers A-C: ABCD, ADD*, AND*, ASL/ASR, Bcc/BRA/BSR, the bit instructions, CHK,
// CLR, CMP*, and the later-processor stubs of these letters.
#include "cpu/m68k_ssf/m68k_families.h"

namespace m68kssf {
namespace {

// ---- branches ----------------------------------------------------------------------------

template <int CC> void bcc8() {
  if (cond<CC>()) {
    // The displacement is the low byte of the opcode and counts from the word after it, where pc
    // already stands: 0x60FE adds -2 and lands on the branch itself.
    CPU.pc += (uint32_t)(int32_t)(int8_t)CPU.ir;
    if constexpr (CC == 0)
      if (CPU.pc == CPU.ppc) remaining = 0;  // an idle loop: the slice ends here
  } else {
    remaining -= CPU.cyc_bcc_notake_b;
  }
}
template <int CC> void bcc16() {
  if (cond<CC>()) {
    // The displacement is relative to its own word, so pc is saved before fetch16 moves it on.
    const uint32_t base = CPU.pc;
    CPU.pc = base + (uint32_t)(int32_t)(int16_t)fetch16();
    if constexpr (CC == 0)
      if (CPU.pc == CPU.ppc) remaining = 0;
  } else {
    // The displacement word is stepped over without being read.
    CPU.pc += 2;
    remaining -= CPU.cyc_bcc_notake_w;
  }
}
void bsr8() {
  // pc already points past this one-word instruction, so it is the return address and must be
  // pushed before the jump changes it.
  push32(CPU.pc);
  CPU.pc += (uint32_t)(int32_t)(int8_t)CPU.ir;
}
void bsr16() {
  const uint32_t base = CPU.pc;
  const uint32_t d = (uint32_t)(int32_t)(int16_t)fetch16();
  // The push comes after fetch16, so that the return address lies behind the displacement word,
  // while the target still counts from base.
  push32(CPU.pc);
  CPU.pc = base + d;
}

template <int CC> void branch_row(Rows &rows, const char *name) {
  // This mask accepts any low byte, so the two exact rows below must take precedence: a byte of
  // 0x00 selects the word form and 0xFF the long form, which goes to illegal_handler.
  add_row(rows, bcc8<CC>, 0xFF00, 0x6000u | CC << 8, CC == 0 ? 10 : 8, name, 's');
  add_row(rows, bcc16<CC>, 0xFFFF, 0x6000u | CC << 8, 10, name, 'w');
  add_row(rows, illegal_handler, 0xFFFF, 0x60FFu | CC << 8, 0, 0, 10, name, 'l', true);
}

// ---- bit instructions --------------------------------------------------------------------

enum { kBtst, kBchg, kBclr, kBset };

// The last branch is the set operation; BTST does not get here, as bit_op skips the write for it.
template <int OP> inline uint32_t bit_apply(uint32_t v, uint32_t m) {
  if constexpr (OP == kBchg) return v ^ m;
  else if constexpr (OP == kBclr) return v & ~m;
  else return v | m;
}
template <int OP, int M> inline void bit_op(uint32_t number) {
  if constexpr (M == DN) {
    uint32_t &r = D(ry());
    const uint32_t m = 1u << (number & 31);
    // The flag takes the bit as it was before the change, so it has to be read ahead of the write.
    // Bit numbers wrap at 32 in a register and at 8 in memory: number 35 means bit 3 of Dn, or bit
    // 3 of a byte.
    CPU.flag_nz = r & m;
    if constexpr (OP != kBtst) r = bit_apply<OP>(r, m);
  } else if constexpr (M == IMM) {
    // The operand itself is the immediate word; the mask is at most 0x80, so only its low byte is
    // tested.
    CPU.flag_nz = fetch16() & (1u << (number & 7));
  } else {
    Operand<M, 1> o;
    const uint32_t v = o.read(), m = 1u << (number & 7);
    CPU.flag_nz = v & m;
    if constexpr (OP != kBtst) o.write(bit_apply<OP>(v, m));
  }
}
template <int OP> struct BitDyn {
  template <int SZ, int M> struct T {
    static void run() { bit_op<OP, M>(D(rx())); }
  };
};
template <int OP> struct BitStatic {
  template <int SZ, int M> struct T {
    // The bit number word comes before any address extension words, so it is fetched before bit_op
    // builds the operand.
    static void run() { bit_op<OP, M>(fetch16()); }
  };
};
template <int OP> void bit_rows(Rows &rows, const char *name, int dn_dyn, int mem_dyn) {
  // BTST writes nothing back and so may use read-only modes such as PC-relative ones; the other
  // three need an alterable operand.
  constexpr unsigned modes = OP == kBtst ? kData : kAlt;
  // Dn forms cost dn_dyn (+4 static); memory forms mem_dyn (+4 static) plus the byte EA time.
  // On the 68010 BCLR with the number in Dx costs 2 more on a memory byte.
  auto dyn = [dn_dyn, mem_dyn](int m) {
    const int c = m == DN ? dn_dyn : mem_dyn + ea_time(m, 1);
    return Cols{c, c + (OP == kBclr && m != DN ? 2 : 0), c};
  };
  auto sta = [dn_dyn, mem_dyn](int m) { return m == DN ? dn_dyn + 4 : mem_dyn + 4 + ea_time(m, 1); };
  ea_rows<BitDyn<OP>::template T, 1, modes>(rows, 0xF1C0, 0x0100u | OP << 6, name, dyn);
  // The static form has no immediate operand, so that mode is taken out; for the modes of the
  // other three this changes nothing.
  ea_rows<BitStatic<OP>::template T, 1, modes & ~bit(IMM)>(rows, 0xFFC0, 0x0800u | OP << 6, name, sta);
}

// ---- CHK, CLR, CMP -----------------------------------------------------------------------

template <int SZ, int M> struct Chk {
  static void run() {
    // Bound and value are both compared as signed words. With a bound of 10, the value 10 passes,
    // 11 traps with N clear and -1 traps with N set.
    const int32_t bound = (int16_t)read_ea<M, 2>();
    const int32_t v = (int16_t)D(rx());
    CPU.flag_v = 0;
    CPU.flag_c = 0;
    CPU.flag_nz = (uint32_t)v & 0xFFFF;
    // N is settled before the trap is taken, so that a handler can tell which limit was broken.
    // Within range neither branch runs and N keeps its former value.
    if (v < 0) {
      CPU.flag_n = 0x80;
      exception_trap(6);
    } else if (v > bound) {
      CPU.flag_n = 0;
      exception_trap(6);
    }
  }
};

template <int SZ, int M> struct Clr {
  static void run() {
    // Nothing is read through the Operand first, so the zero goes out by store() rather than by
    // the read and write pair of the other handlers.
    Operand<M, SZ>().store(0);
    CPU.flag_n = CPU.flag_nz = CPU.flag_v = CPU.flag_c = 0;
  }
};

template <int SZ, int M> struct Cmp {
  static void run() {
    const uint32_t s = read_ea<M, SZ>();
    const uint32_t d = D(rx()) & kMask<SZ>;
    flags_cmp<SZ>(s, d, d - s);
  }
};
template <int SZ, int M> struct Cmpa {
  static void run() {
    uint32_t s = read_ea<M, SZ>();
    // The comparison is done on all 32 bits even for a word source: 0xFFFF is extended and equals
    // an An of 0xFFFFFFFF.
    if constexpr (SZ == 2) s = (uint32_t)(int32_t)(int16_t)s;
    const uint32_t d = A(rx());
    flags_cmp<4>(s, d, d - s);
  }
};
template <int SZ, int M> struct Cmpi {
  static void run() {
    // The immediate precedes the address extension words, so it is fetched before read_ea.
    const uint32_t s = SZ == 4 ? fetch32() : fetch16() & kMask<SZ>;
    const uint32_t d = read_ea<M, SZ>();
    flags_cmp<SZ>(s, d, d - s);
  }
};
template <int SZ, bool AY7, bool AX7> void cmpm() {
  const uint32_t sy = (SZ == 1 && AY7) ? 2 : SZ, sx = (SZ == 1 && AX7) ? 2 : SZ;
  const uint32_t ay = A(ry());
  // The first register is stepped before the second is looked at, so CMPM (A0)+,(A0)+ compares
  // neighbours: for words with A0 = 0x1000, it reads 0x1000, then 0x1002, and leaves 0x1004.
  A(ry()) = ay + sy;
  const uint32_t s = rd<SZ>(ay);
  const uint32_t ax = A(rx());
  A(rx()) = ax + sx;
  const uint32_t d = rd<SZ>(ax);
  flags_cmp<SZ>(s, d, d - s);
}

// ---- CCR/SR forms of ANDI ----------------------------------------------------------------

void andi_ccr() { set_ccr(get_ccr() & fetch16()); }
void andi_sr() {
  // Without privilege the handler stops here, before the immediate is fetched and with SR
  // unchanged by the AND.
  if (!privileged()) return;
  const uint32_t v = fetch16();
  // The AND can clear the supervisor bit and lower the interrupt mask, so the new value goes
  // through m68k_write_sr and not into single flag words.
  m68k_write_sr(get_sr() & v);
}

}  // namespace

// Adds the rows of these instructions to the table. Several patterns overlap, so a row with more
// mask bits must win over a wider one.
void rows_a_to_c(Rows &rows) {
  bcd_rows<false>(rows, 0xC000, "abcd");
  arith_rows<kAdd>(rows, 0xD000, "add", "adda", "addx");
  arith_imm_rows<kAdd>(rows, 0x0600, 0x5000, "addi", "addq");
  logic_rows<kAnd>(rows, 0xC000, "and");
  logic_imm_rows<kAnd>(rows, 0x0200, "andi", 14);
  // An immediate mode in the address field (0x3C) makes no sense as a destination; the byte size
  // uses it for CCR and the word size for SR.
  add_row(rows, andi_ccr, 0xFFFF, 0x023C, 20, "andi", 0);
  add_row(rows, andi_sr, 0xFFFF, 0x027C, 20, "andi", 0);
  shift_rows<kAs, true>(rows, "asl");
  shift_rows<kAs, false>(rows, "asr");

  branch_row<0>(rows, "bra");
  // BSR takes the place of condition 1 in the branch line (0x6000 | 1 << 8), which is why no
  // branch_row<1> is added.
  add_row(rows, bsr8, 0xFF00, 0x6100, 18, "bsr", 's');
  add_row(rows, bsr16, 0xFFFF, 0x6100, 18, "bsr", 'w');
  add_row(rows, illegal_handler, 0xFFFF, 0x61FF, 0, 0, 18, "bsr", 'l', true);
  branch_row<2>(rows, "bhi");
  branch_row<3>(rows, "bls");
  branch_row<4>(rows, "bcc");
  branch_row<5>(rows, "bcs");
  branch_row<6>(rows, "bne");
  branch_row<7>(rows, "beq");
  branch_row<8>(rows, "bvc");
  branch_row<9>(rows, "bvs");
  branch_row<10>(rows, "bpl");
  branch_row<11>(rows, "bmi");
  branch_row<12>(rows, "bge");
  branch_row<13>(rows, "blt");
  branch_row<14>(rows, "bgt");
  branch_row<15>(rows, "ble");

  bit_rows<kBtst>(rows, "btst", 6, 4);
  bit_rows<kBchg>(rows, "bchg", 8, 8);
  bit_rows<kBclr>(rows, "bclr", 10, 8);
  bit_rows<kBset>(rows, "bset", 8, 8);

  ea_rows<Chk, 2, kData>(rows, 0xF1C0, 0x4180, "chk", [](int m) { return 10 + ea_time(m, 2); });
  auto clr_w = [](int m) { return m == DN ? 4 : 8 + ea_time(m, 2); };
  auto clr_l = [](int m) { return m == DN ? 6 : 12 + ea_time(m, 4); };
  ea_rows<Clr, 1, kAlt>(rows, 0xFFC0, 0x4200, "clr", clr_w);
  ea_rows<Clr, 2, kAlt>(rows, 0xFFC0, 0x4240, "clr", clr_w);
  ea_rows<Clr, 4, kAlt>(rows, 0xFFC0, 0x4280, "clr", clr_l);

  auto cmp_w = [](int m) { return 4 + ea_time(m, 2); };
  auto cmp_l = [](int m) { return 6 + ea_time(m, 4); };
  ea_rows<Cmp, 1, kData>(rows, 0xF1C0, 0xB000, "cmp", cmp_w);
  ea_rows<Cmp, 2, kAll>(rows, 0xF1C0, 0xB040, "cmp", cmp_w);
  ea_rows<Cmp, 4, kAll>(rows, 0xF1C0, 0xB080, "cmp", cmp_l);
  ea_rows<Cmpa, 2, kAll>(rows, 0xF1C0, 0xB0C0, "cmpa", [](int m) { return 6 + ea_time(m, 2); });
  ea_rows<Cmpa, 4, kAll>(rows, 0xF1C0, 0xB1C0, "cmpa", [](int m) { return 6 + ea_time(m, 4); });
  auto cmpi_w = [](int m) { return 8 + ea_time(m, 2); };
  auto cmpi_l = [](int m) { return m == DN ? 14 : 12 + ea_time(m, 4); };
  ea_rows<Cmpi, 1, kAlt>(rows, 0xFFC0, 0x0C00, "cmpi", cmpi_w);
  ea_rows<Cmpi, 2, kAlt>(rows, 0xFFC0, 0x0C40, "cmpi", cmpi_w);
  ea_rows<Cmpi, 4, kAlt>(rows, 0xFFC0, 0x0C80, "cmpi", cmpi_l);
  // PC-relative operands of CMPI are kept apart as stubs, since the rows above take kAlt only.
  stub_rows<2, bit(PCDI) | bit(PCIX)>(rows, 0xFFC0, 0x0C00, "cmpi");
  stub_rows<2, bit(PCDI) | bit(PCIX)>(rows, 0xFFC0, 0x0C40, "cmpi");
  stub_rows<2, bit(PCDI) | bit(PCIX)>(rows, 0xFFC0, 0x0C80, "cmpi");
  add_row(rows, cmpm<1, false, false>, 0xF1F8, 0xB108, 12, "cmpm", 'b');
  // The A7 twins follow the scheme of the -(An) forms: bytes step A7 by 2, and each A7 row narrows
  // the general one.
  add_row(rows, cmpm<1, true, false>, 0xF1FF, 0xB10F, 12, "cmpm", 'b');
  add_row(rows, cmpm<1, false, true>, 0xFFF8, 0xBF08, 12, "cmpm", 'b');
  add_row(rows, cmpm<1, true, true>, 0xFFFF, 0xBF0F, 12, "cmpm", 'b');
  add_row(rows, cmpm<2, false, false>, 0xF1F8, 0xB148, 12, "cmpm", 'w');
  add_row(rows, cmpm<4, false, false>, 0xF1F8, 0xB188, 20, "cmpm", 'l');

  // Later processors' forms with these letters: illegal on every type here.
  add_stub(rows, 0xFFF8, 0x4848, "bkpt");
  constexpr unsigned kBfRead = bit(DN) | kCtrl;
  // Bit-field forms that write need an alterable target, so this set names its modes one by one,
  // while the reading forms use all of kCtrl.
  constexpr unsigned kBfWrite = bit(DN) | bit(AI) | bit(DI) | bit(IX) | bit(AW) | bit(AL);
  // t is the operation number in bits 8-10: t = 2 gives 0xEAC0.
  for (uint32_t t = 0; t < 8; t++) {
    const bool writes = t == 2 || t == 4 || t == 6 || t == 7;  // BFCHG BFCLR BFSET BFINS
    if (writes) stub_rows<2, kBfWrite>(rows, 0xFFC0, 0xE8C0 | t << 8, "bf");
    else stub_rows<2, kBfRead>(rows, 0xFFC0, 0xE8C0 | t << 8, "bf");
  }
  stub_rows<2, kCtrl>(rows, 0xFFC0, 0x06C0, "callm");
  stub_rows<1, kMem>(rows, 0xFFC0, 0x0AC0, "cas");
  stub_rows<2, kMem>(rows, 0xFFC0, 0x0CC0, "cas");
  stub_rows<4, kMem>(rows, 0xFFC0, 0x0EC0, "cas");
  add_stub(rows, 0xFFFF, 0x0CFC, "cas2");
  add_stub(rows, 0xFFFF, 0x0EFC, "cas2");
  stub_rows<2, kCtrl>(rows, 0xFFC0, 0x00C0, "chk2");
  stub_rows<2, kCtrl>(rows, 0xFFC0, 0x02C0, "chk2");
  stub_rows<2, kCtrl>(rows, 0xFFC0, 0x04C0, "chk2");
  stub_rows<2, kData>(rows, 0xF1C0, 0x4100, "chk");
}

}  // namespace m68kssf
