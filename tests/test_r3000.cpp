// R3000 interpreter, coprocessor 0 and the geometry coprocessor: small programs encoded
// from the MIPS I definition, run on the PlayStation bus, checked by register tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"
#include "mips_encode.h"

using namespace mips;

namespace {

constexpr uint32_t kBase = 0x80010000;
constexpr uint32_t kVector = 0x80000080;  // BEV clear

mips_context &C = mips_cpu;

// Fresh machine: RAM cleared, registers zero, kernel mode, exceptions to 0x80000080.
void fresh(const std::vector<uint32_t> &words, uint32_t base = kBase) {
  std::memset(psx_ram, 0, kPsxRamSize);
  psx_hw_reset();
  mips_reset();
  C.pc = base;
  std::memset(C.r, 0, sizeof C.r);
  C.hi = C.lo = 0;
  std::memset(C.cp0, 0, sizeof C.cp0);
  C.delay_reg = C.delay_value = 0;
  for (size_t i = 0; i < words.size(); ++i) psx_ram_set_word((base & 0x1FFFFF) + 4 * uint32_t(i), words[i]);
}

uint32_t exc_code() { return (C.cp0[13] >> 2) & 0x1F; }

struct RegCase {
  const char *name;
  std::function<void(Program &)> build;
  std::function<void()> setup;  // after loading, before running
  int steps;
  std::vector<std::pair<int, uint32_t>> regs;  // expected general registers
  std::function<void()> check;                 // further checks, may be empty
};

void run_cases(const std::vector<RegCase> &cases) {
  for (const RegCase &c : cases) {
    SCOPED_TRACE(c.name);
    Program p(kBase);
    c.build(p);
    fresh(p.link());
    if (c.setup) c.setup();
    for (int i = 0; i < c.steps; ++i) mips_execute(1);
    for (auto &r : c.regs) EXPECT_EQ(C.r[r.first], r.second) << "r" << r.first;
    if (c.check) c.check();
  }
}

TEST(R3000, BudgetAndTimeslice) {
  fresh({addiu(t0, zero, 1), addiu(t0, t0, 1), addiu(t0, t0, 1)});
  EXPECT_EQ(mips_execute(0), 1);
  EXPECT_EQ(C.r[t0], 1u);
  EXPECT_EQ(mips_execute(-5), 1);
  EXPECT_EQ(C.r[t0], 2u);
  EXPECT_EQ(mips_execute(1), 1);
  EXPECT_EQ(C.pc, kBase + 12);
}

// Words are decoded once and kept: a word rewritten by the program or by the machine
// runs as rewritten, and code running off the end of RAM carries on at the next address.
TEST(R3000, RewrittenCodeAndTheEndOfRam) {
  fresh({addiu(t0, t0, 1), sw(t2, 0, t1), beq(zero, zero, -3), nop});
  C.r[t1] = kBase;
  C.r[t2] = addiu(t0, t0, 16);
  mips_execute(5);  // the first pass stores over its first word; the second runs it
  EXPECT_EQ(C.r[t0], 17u);
  mips_execute(3);
  ASSERT_EQ(C.pc, kBase);
  psx_ram_set_word(kBase & 0x1FFFFF, addiu(t0, t0, 100));
  mips_execute(1);
  EXPECT_EQ(C.r[t0], 117u);

  // 0x801FFFFC runs on into 0x80200000, RAM offset 0 again; 0x807FFFFC into 0x80800000,
  // outside RAM (the bus answers 0 there: a nop).
  for (uint32_t base : {0x801FFFF8u, 0x807FFFF8u}) {
    SCOPED_TRACE(base);
    fresh({addiu(t0, t0, 1), addiu(t0, t0, 2)}, base);
    psx_ram_set_word(0, addiu(t0, t0, 4));
    mips_execute(3);
    EXPECT_EQ(C.r[t0], base == 0x801FFFF8u ? 7u : 3u);
    EXPECT_EQ(C.pc, base + 12);
  }
}

// A taken branch with a nop in its delay slot stops between the two when the budget ends
// there, and the delay slot's nop counts as an instruction.
TEST(R3000, BudgetEndsInsideABranch) {
  const std::vector<uint32_t> code = {beq(zero, zero, 2), nop, addiu(t0, t0, 1), addiu(t0, t0, 2)};
  fresh(code);
  EXPECT_EQ(mips_execute(1), 1);
  EXPECT_EQ(C.delay_reg, 32u);
  EXPECT_EQ(C.delay_value, kBase + 12);
  EXPECT_EQ(C.pc, kBase + 4);
  EXPECT_EQ(mips_execute(1), 1);
  EXPECT_EQ(C.delay_reg, 0u);
  EXPECT_EQ(C.pc, kBase + 12);
  fresh(code);
  EXPECT_EQ(mips_execute(2), 2);
  EXPECT_EQ(C.pc, kBase + 12);
  EXPECT_EQ(C.r[t0], 0u);
  fresh(code);
  EXPECT_EQ(mips_execute(3), 3);
  EXPECT_EQ(C.r[t0], 2u);
  EXPECT_EQ(C.pc, kBase + 16);
}

TEST(R3000, DelaySlotsAndLoads) {
  const uint32_t data = 0x80020000;
  auto setup = [&] {
    psx_ram_set_word(0x20000, 0x12345678);
    C.r[a0] = data;
    C.r[t0] = 7;
  };
  run_cases({
      {"load visible to the next instruction", [](Program &p) { p << lw(t0, 0, a0) << addu(t1, t0, zero); },
       setup, 2, {{t1, 0x12345678}, {t0, 0x12345678}}, {}},
      {"load in a branch delay slot is delayed once",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << lw(t0, 0, a0) << nop; p.label("L") << addu(t1, t0, zero); },
       setup, 3, {{t1, 7}, {t0, 0x12345678}}, {}},
      {"ALU result lands after the pending load",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << lw(t0, 0, a0) << nop; p.label("L") << addiu(t0, zero, 5); },
       setup, 3, {{t0, 5}}, {}},
      {"load to r0 in a delay slot leaves nothing pending",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << lw(zero, 0, a0) << nop; p.label("L") << nop; },
       setup, 3, {{zero, 0}}, [] { EXPECT_EQ(C.delay_reg, 0u); }},
      {"jump in a delay slot replaces the pending one",
       [](Program &p) {
         p.jump(j(0), "A").jump(j(0), "B") << addiu(t1, zero, 1) << addiu(t2, zero, 9);
         p.label("A") << addiu(t3, zero, 1);
         p.label("B") << addiu(t4, zero, 1);
       },
       {}, 4, {{t1, 1}, {t2, 0}, {t3, 0}, {t4, 1}}, {}},
      {"JALR t0, t0 jumps to the old t0",
       [](Program &p) { p << jalr(t0, t0) << nop << nop << nop; p.label("T") << addiu(t1, zero, 3); },
       [] { C.r[t0] = kBase + 16; }, 3, {{t0, kBase + 8}, {t1, 3}}, {}},
      {"BGEZAL links whether taken or not",
       [](Program &p) { p << bgezal(t0, 4) << nop; },
       [] { C.r[t0] = 0xFFFFFFFF; }, 1, {{ra, kBase + 8}}, [] { EXPECT_EQ(C.pc, kBase + 4); }},
      {"DIV by zero keeps hi and lo",
       [](Program &p) { p << div_(t0, t1); },
       [] { C.r[t0] = 7; C.hi = 11; C.lo = 22; }, 1, {}, [] { EXPECT_EQ(C.hi, 11u); EXPECT_EQ(C.lo, 22u); }},
      {"DIV truncates toward zero",
       [](Program &p) { p << div_(t0, t1) << mflo(t2) << mfhi(t3); },
       [] { C.r[t0] = uint32_t(-7); C.r[t1] = 2; }, 3, {{t2, uint32_t(-3)}, {t3, uint32_t(-1)}}, {}},
      {"DIV of the most negative value by -1",
       [](Program &p) { p << div_(t0, t1); },
       [] { C.r[t0] = 0x80000000; C.r[t1] = 0xFFFFFFFF; }, 1, {},
       [] { EXPECT_EQ(C.lo, 0x80000000u); EXPECT_EQ(C.hi, 0u); }},
      {"MULT and MULTU",
       [](Program &p) { p << mult(t0, t1) << mfhi(t2) << multu(t0, t1) << mfhi(t3); },
       [] { C.r[t0] = 0xFFFFFFFF; C.r[t1] = 2; }, 4, {{t2, 0xFFFFFFFF}, {t3, 1}}, {}},
      {"MTHI takes the value after the commit",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << lw(t0, 0, a0) << nop; p.label("L") << mthi(t0); },
       setup, 3, {}, [] { EXPECT_EQ(C.hi, 0x12345678u); }},
      {"ADDIU wraps, SLTI and SLTIU compare signed and unsigned",
       [](Program &p) { p << addiu(t1, t0, 1) << slti(t2, t0, -1) << sltiu(t3, zero, -1) << sltu(t4, t0, zero); },
       [] { C.r[t0] = 0x7FFFFFFF; }, 4, {{t1, 0x80000000}, {t2, 0}, {t3, 1}, {t4, 0}}, {}},
      {"LWR then LWL assemble an unaligned word",
       [](Program &p) { p << lwr(t0, 1, a0) << lwl(t0, 4, a0); },
       [] {
         for (int i = 0; i < 8; ++i) psx_ram[0x1000 + i] = uint8_t(0x10 + i);
         C.r[a0] = 0x80001000;
       },
       2, {{t0, 0x14131211}}, {}},
      {"SWL and SWR store an unaligned word",
       [](Program &p) { p << swr(t0, 1, a0) << swl(t0, 4, a0) << lw(t1, 0, a0) << lw(t2, 4, a0); },
       [] { C.r[a0] = 0x80001000; C.r[t0] = 0xAABBCCDD; }, 4, {{t1, 0xBBCCDD00}, {t2, 0x000000AA}}, {}},
      {"byte and halfword loads extend",
       [](Program &p) { p << lb(t0, 0, a0) << lbu(t1, 0, a0) << lh(t2, 2, a0) << lhu(t3, 2, a0); },
       [] { psx_ram_set_word(0x1000, 0x8001FF80); C.r[a0] = 0x80001000; }, 4,
       {{t0, 0xFFFFFF80}, {t1, 0x80}, {t2, 0xFFFF8001}, {t3, 0x8001}}, {}},
      {"reverse endian in user mode flips byte lanes",
       [](Program &p) { p << lbu(t0, 0, a0) << lhu(t1, 0, a0); },
       [] {
         psx_ram_set_word(0x1000, 0x44332211);
         C.r[a0] = 0x00001000;
         C.cp0[12] = (1u << 25) | 2;  // RE, user mode
       },
       2, {{t0, 0x44}, {t1, 0x4433}}, {}},
      {"isolated cache: loads and stores do nothing",
       [](Program &p) { p << sw(t1, 0, a0) << lw(t0, 0, a0); },
       [] { psx_ram_set_word(0x1000, 0x55); C.r[a0] = 0x80001000; C.r[t1] = 9; C.r[t0] = 3; C.cp0[12] = 1u << 16; },
       2, {{t0, 3}}, [] { EXPECT_EQ(psx_ram_word(0x1000), 0x55u); }},
  });
}

TEST(R3000, Exceptions) {
  run_cases({
      {"ADDI overflow traps and writes nothing",
       [](Program &p) { p << addi(t1, t0, 1); },
       [] { C.r[t0] = 0x7FFFFFFF; C.r[t1] = 4; }, 1, {{t1, 4}},
       [] { EXPECT_EQ(exc_code(), 12u); EXPECT_EQ(C.cp0[14], kBase); EXPECT_EQ(C.pc, kVector); }},
      {"SUB overflow", [](Program &p) { p << sub(t1, t0, t2); },
       [] { C.r[t0] = 0x80000000; C.r[t2] = 1; }, 1, {{t1, 0}}, [] { EXPECT_EQ(exc_code(), 12u); }},
      {"SW to an odd address goes to the bus",
       [](Program &p) { p << sw(t0, 1, a0); },
       [] { C.r[a0] = 0x80001000; C.r[t0] = 0x11223344; }, 1, {},
       [] { EXPECT_EQ(psx_ram_word(0x1000), 0x11223344u); EXPECT_EQ(C.pc, kBase + 4); }},
      {"SH to an odd address is an address error",
       [](Program &p) { p << sh(t0, 1, a0); },
       [] { C.r[a0] = 0x80001000; }, 1, {},
       [] { EXPECT_EQ(exc_code(), 5u); EXPECT_EQ(C.cp0[8], 0x80001001u); }},
      {"reserved encodings", [](Program &p) { p << R(0x08, t0, 0, 1); }, {}, 1, {},
       [] { EXPECT_EQ(exc_code(), 10u); }},
      {"BLEZ with rt set", [](Program &p) { p << I(6, t0, 1, 2); }, {}, 1, {}, [] { EXPECT_EQ(exc_code(), 10u); }},
      {"MULT with rd set", [](Program &p) { p << R(0x18, t0, t1, 2); }, {}, 1, {}, [] { EXPECT_EQ(exc_code(), 10u); }},
      {"unknown SPECIAL function", [](Program &p) { p << R(0x3F, 0, 0, 0); }, {}, 1, {}, [] { EXPECT_EQ(exc_code(), 10u); }},
      {"SYSCALL", [](Program &p) { p << syscall(); }, {}, 1, {}, [] { EXPECT_EQ(exc_code(), 8u); }},
      {"COP2 unusable names coprocessor 2",
       [](Program &p) { p << mfc2(t0, 0); }, {}, 1, {},
       [] { EXPECT_EQ(exc_code(), 11u); EXPECT_EQ((C.cp0[13] >> 28) & 3, 2u); }},
      {"exception with a load pending commits the load",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << lw(t0, 0, a0) << nop; p.label("L") << addi(t1, t2, 1); },
       [] { psx_ram_set_word(0x1000, 77); C.r[a0] = 0x80001000; C.r[t2] = 0x7FFFFFFF; }, 3, {{t0, 77}},
       [] { EXPECT_EQ(exc_code(), 12u); }},
      {"exception in a delay slot sets BD and EPC at the branch",
       [](Program &p) { p.branch(beq(zero, zero, 0), "L") << syscall() << nop; p.label("L") << nop; },
       {}, 2, {},
       [] { EXPECT_EQ(C.cp0[14], kBase); EXPECT_TRUE(C.cp0[13] & 0x80000000u); EXPECT_EQ(C.pc, kVector); }},
  });
}

TEST(R3000, StaysOnWordsWithoutARow) {
  for (uint32_t word : {0x4C000000u /* COP3 */, I(1, t0, 5, 0) /* REGIMM rt 5 */, 0xFC000000u}) {
    fresh({word, addiu(t0, zero, 1)});
    mips_execute(50);
    EXPECT_EQ(C.pc, kBase) << std::hex << word;
    EXPECT_EQ(C.r[t0], 0u);
  }
}

TEST(R3000, LinksAfterAddressErrors) {
  // User mode: a JAL whose target has bit 31 set (reached from a user page).
  fresh({});
  C.pc = 0x80010000;
  C.cp0[12] = 2;  // user mode; pc itself is not checked at fetch
  psx_ram_set_word(0x10000, jal(0x00020000));
  mips_execute(1);
  EXPECT_EQ(exc_code(), 4u);
  EXPECT_EQ(C.cp0[8], 0x80020000u);
  EXPECT_EQ(C.r[ra], 0x80010008u);

  fresh({jalr(t1, t0)});
  C.cp0[12] = 2;
  C.r[t0] = 0x80001235;
  mips_execute(1);
  EXPECT_EQ(exc_code(), 4u);
  EXPECT_EQ(C.cp0[8], 0x80001235u);
  EXPECT_EQ(C.r[t1], kBase + 8);
}

TEST(R3000, BreakStaysAndMessagesAreBounded) {
  fresh({brk()});
  testing::internal::CaptureStdout();
  mips_execute(100);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(C.pc, kBase);
  size_t lines = 0, breaks = 0;
  for (size_t p = 0; (p = out.find('\n', p)) != std::string::npos; ++p) ++lines;
  for (size_t p = 0; (p = out.find("BREAK!\n", p)) != std::string::npos; ++p) ++breaks;
  EXPECT_EQ(breaks, 32u);
  EXPECT_EQ(lines, 33u);
}

TEST(R3000, Coprocessor0) {
  // MTC0 write masks.
  fresh({mtc0(t0, 13), mtc0(t0, 14), mtc0(t0, 8), mtc0(t0, 15), mtc0(t0, 1)});
  C.r[t0] = 0xFFFFFFFF;
  C.cp0[15] = 0x200;
  mips_execute(5);
  EXPECT_EQ(C.cp0[13], 0x300u);
  EXPECT_EQ(C.cp0[14], 0u);
  EXPECT_EQ(C.cp0[8], 0u);
  EXPECT_EQ(C.cp0[15], 0x200u);

  // RFE pops one level and keeps bits 4 and 5 (run from a user address, since the pop
  // enters user mode).
  fresh({rfe()}, 0x00010000);
  C.cp0[12] = 0x3C;
  mips_execute(1);
  EXPECT_EQ(C.cp0[12] & 0x3F, 0x3Fu);

  // Reset.
  fresh({});
  C.cp0[12] = 0x00220003;
  mips_reset();
  EXPECT_EQ(C.cp0[12], 0x00400000u);
  EXPECT_EQ(C.pc, 0xBFC00000u);
  EXPECT_EQ(C.cp0[1], 63u);
  EXPECT_EQ(C.cp0[15], 0x200u);
  mips_exception(8);
  EXPECT_EQ(C.pc, 0xBFC00180u);
}

TEST(R3000, InterruptsEnterOnlyAtChanges) {
  // A line asserted while interrupts are off only sets Cause; the MTC0 that enables them
  // enters at once with EPC at the next instruction.
  fresh({nop, mtc0(t0, 12), nop});
  C.r[t0] = 0x401;
  mips_set_irq_line(0, 1);
  EXPECT_EQ(C.cp0[13] & 0x400, 0x400u);
  EXPECT_EQ(C.pc, kBase);
  mips_execute(2);
  EXPECT_EQ(exc_code(), 0u);
  EXPECT_EQ(C.cp0[14], kBase + 8);
  EXPECT_EQ(C.pc, kVector);

  // Asserted between runs while a branch is pending: EPC at the branch, BD set.
  fresh({beq(zero, zero, 4), nop});
  C.cp0[12] = 0x401;
  mips_execute(1);
  mips_set_irq_line(0, 1);
  EXPECT_EQ(C.cp0[14], kBase);
  EXPECT_TRUE(C.cp0[13] & 0x80000000u);
  EXPECT_EQ(C.delay_reg, 0u);

  // Clearing one line while another enabled one is pending enters for the other.
  fresh({});
  C.cp0[13] = 0xC00;
  C.cp0[12] = 0x800;  // IM for line 1 only, IEc off
  C.cp0[12] |= 1;
  mips_set_irq_line(0, 0);
  EXPECT_EQ(C.pc, kVector);

  // Lines outside 0-5 and states other than 0 and 1 change nothing.
  fresh({});
  mips_set_irq_line(6, 1);
  mips_set_irq_line(0, 2);
  EXPECT_EQ(C.cp0[13], 0u);

  // A store to I_MASK that lets a pending request through: EPC at the store, and the
  // store's completion moves on to the vector + 4.
  fresh({lui(t0, 0x1F80), sw(t1, 0x1074, t0), nop});
  C.r[t1] = 1;
  C.cp0[12] = 0x401;
  psx_hw.i_stat = 1;
  mips_execute(2);
  EXPECT_EQ(C.cp0[14], kBase + 4);
  EXPECT_EQ(C.pc, kVector + 4);

  // JR to a kernel address with an RFE in its delay slot that returns to user mode.
  fresh({jr(t0), rfe()});
  C.r[t0] = 0x80020000;
  C.cp0[12] = 0x08;  // KUp set: the RFE makes KUc 1
  mips_execute(2);
  EXPECT_EQ(exc_code(), 4u);
  EXPECT_EQ(C.cp0[14], 0x80020000u);
  EXPECT_EQ(C.cp0[8], 0x80020000u);
}

TEST(R3000, StateInterface) {
  fresh({beq(zero, zero, 4), nop});
  mips_execute(1);
  uint64_t v = 0x80010000;
  mips_set_info(MIPS_PC, &v);
  uint64_t q = 0;
  mips_get_info(MIPS_PC, &q);
  EXPECT_EQ(q, 0x80010000u);
  EXPECT_EQ(C.delay_reg, 0u);

  C.delay_reg = 5;
  v = 33;
  mips_set_info(MIPS_DELAY_REG, &v);
  EXPECT_EQ(C.delay_reg, 5u);
  v = uint64_t(-1);
  mips_set_info(MIPS_DELAY_REG, &v);
  EXPECT_EQ(C.delay_reg, 5u);

  fresh({nop, nop});
  v = 0x80010100;
  mips_set_info(MIPS_DELAY_VALUE, &v);
  v = 32;
  mips_set_info(MIPS_DELAY_REG, &v);
  mips_execute(1);
  EXPECT_EQ(C.pc, 0x80010100u);

  v = 5;
  mips_set_info(MIPS_R0, &v);
  EXPECT_EQ(C.r[0], 5u);
  fresh({nop});
  for (uint32_t id : {0u, 2u, 50u, 223u}) {
    q = 0xDEAD;
    mips_get_info(id, &q);
    EXPECT_EQ(q, 0xDEADu) << id;
  }

  // Line 0 through the interface enters the interrupt when enabled.
  fresh({nop});
  C.cp0[12] = 0x401;
  v = 1;
  mips_set_info(MIPS_IRQ_LINE0, &v);
  EXPECT_EQ(C.pc, kVector);
  mips_get_info(MIPS_IRQ_LINE0, &q);
  EXPECT_EQ(q, 1u);

  // Raw coprocessor 2 access against MFC2 and MTC2.
  fresh({mfc2(t0, 9)});
  C.cp0[12] = 1u << 30;
  v = 0x0001FFFF;
  mips_set_info(MIPS_CP2_DATA + 9, &v);
  mips_get_info(MIPS_CP2_DATA + 9, &q);
  EXPECT_EQ(q, 0x0001FFFFu);
  mips_execute(1);
  EXPECT_EQ(C.r[t0], 0xFFFFFFFFu);
  EXPECT_EQ(C.cp2_data[9], 0xFFFFFFFFu);
  C.cp2_data[14] = 0x1234;
  v = 0x5555;
  mips_set_info(MIPS_CP2_DATA + 15, &v);
  EXPECT_EQ(C.cp2_data[14], 0x1234u);
  gte_write_data(15, 0x7777);
  EXPECT_EQ(C.cp2_data[14], 0x7777u);
  EXPECT_EQ(C.cp2_data[13], 0x1234u);
}

// ---- Geometry coprocessor ----

void gte_clear() {
  std::memset(C.cp2_data, 0, sizeof C.cp2_data);
  std::memset(C.cp2_control, 0, sizeof C.cp2_control);
}
uint32_t &Dr(int n) { return C.cp2_data[n]; }
uint32_t &Kr(int n) { return C.cp2_control[n]; }

TEST(Gte, Perspective) {
  // RTPS with the identity rotation.
  gte_clear();
  Kr(0) = 0x1000; Kr(2) = 0x1000; Kr(4) = 0x1000;
  Kr(7) = 0x1000;
  Kr(26) = 0x100;
  Dr(0) = 0x100;
  gte_command(0x0180001);
  EXPECT_EQ(Dr(27), 0x1000u);
  EXPECT_EQ(Dr(19) & 0xFFFF, 0x1000u);
  EXPECT_EQ(Dr(14), 0x10u);
  EXPECT_EQ(Kr(31), 0u);

  // SZ3 ending at 0: the divisor becomes H / 2 and E is set.
  gte_clear();
  Kr(0) = 0x1000; Kr(2) = 0x1000; Kr(4) = 0x1000;
  Kr(26) = 0x100;
  Dr(0) = 0x100;
  gte_command(0x0180001);
  EXPECT_EQ(Kr(31), 0x80020000u);
  EXPECT_EQ(Dr(14) & 0xFFFF, 0x200u);  // q = 0x20000

  // H = 1, SZ3 = 0: divisor 1, q = 0x10000, so SX2 = IR1.
  gte_clear();
  Kr(0) = 0x1000; Kr(2) = 0x1000; Kr(4) = 0x1000;
  Kr(26) = 1;
  Dr(0) = 0x20;
  gte_command(0x0180001);
  EXPECT_EQ(Dr(14) & 0xFFFF, 0x20u);
  EXPECT_EQ(Kr(31), 0x80020000u);

  // Encodings that do not run leave everything alone, FLAG included.
  for (uint32_t cmd : {0x0180000u, 0x0680029u, 0x0180401u /* RTPS with lm */}) {
    gte_clear();
    Kr(31) = 0x1234;
    Dr(0) = 0x100;
    Kr(0) = 0x1000;
    gte_command(cmd);
    EXPECT_EQ(Kr(31), 0x1234u) << std::hex << cmd;
    EXPECT_EQ(Dr(25), 0u);
  }
}

TEST(Gte, MoveSideEffects) {
  gte_clear();
  gte_write_data(28, 0x7FFF);
  EXPECT_EQ(Dr(9), 0x1F0u);
  EXPECT_EQ(Dr(10), 0x1F0u);
  EXPECT_EQ(Dr(11), 0x1F0u);
  EXPECT_EQ(gte_read_data(29), 0x0C63u);
  struct Lz { uint32_t in, out; };
  for (Lz c : {Lz{0, 32}, Lz{0x00FFFFFF, 8}, Lz{0xFF000000, 8}, Lz{1, 31}, Lz{0xFFFFFFFF, 32}}) {
    gte_write_data(30, c.in);
    EXPECT_EQ(Dr(31), c.out) << std::hex << c.in;
  }
  Dr(17) = 0xABCD1234;
  EXPECT_EQ(gte_read_data(17), 0x1234u);
  Dr(1) = 0x0000FFFE;
  EXPECT_EQ(gte_read_data(1), 0xFFFFFFFEu);
}

TEST(Gte, Commands) {
  // MVMVA overflow into A1+ and the IR limit from MAC1 as signed 32.
  gte_clear();
  Kr(5) = 0x7FFFFFFF;
  Kr(0) = 0x1000;
  Dr(0) = 1;
  gte_command(0x0480012);
  EXPECT_EQ(Dr(25), 0x80000000u);
  EXPECT_EQ(Dr(9), uint32_t(-0x8000));
  EXPECT_EQ(Kr(31), 0xC1000000u);

  // INTPL with IR0 = 0 pushes the IR values unshifted, limited to 255.
  gte_clear();
  Dr(9) = 0x100; Dr(10) = 0x200; Dr(11) = 0x300;
  Dr(6) = 0x5A000000;
  gte_command(0x0980011);
  EXPECT_EQ(Dr(22), 0x5AFFFFFFu);
  EXPECT_EQ(Kr(31), 0x00380000u);

  // OP uses whole control words.
  gte_clear();
  Kr(0) = 0x00011000;  // D1
  Dr(10) = 1;          // IR2
  gte_command(0x0170000C);
  EXPECT_EQ(int32_t(Dr(27)), 0x11000);  // MAC3 = D1 * IR2
  EXPECT_EQ(Dr(11), 0x7FFFu);
  EXPECT_EQ(Kr(31), 0x00400000u);       // B3

  // NCS with a background colour taken unsigned sets A1+.
  gte_clear();
  Kr(13) = 0xFFFFFFFF;
  gte_command(0x0C8041E);
  EXPECT_TRUE(Kr(31) & 0x40000000u);

  // NCLIP of a counter-clockwise triangle.
  gte_clear();
  Dr(12) = 0; Dr(13) = 10; Dr(14) = 10u << 16;
  gte_command(0x1400006);
  EXPECT_EQ(Dr(24), 100u);

  // AVSZ3: ZSF3 * (SZ1 + SZ2 + SZ3) >> 12 into OTZ.
  gte_clear();
  Kr(29) = 0x555; Dr(17) = 0x1000; Dr(18) = 0x2000; Dr(19) = 0x3000;
  gte_command(0x158002D);
  EXPECT_EQ(Dr(24), 0x555u * 0x6000);
  EXPECT_EQ(Dr(7), (0x555u * 0x6000) >> 12);
  // AVSZ4 includes SZ0.
  Kr(30) = 0x400; Dr(16) = 0x1000;
  gte_command(0x168002E);
  EXPECT_EQ(Dr(7), (0x400u * 0x7000) >> 12);

  // SQR with shift.
  gte_clear();
  Dr(9) = 0x1000; Dr(10) = uint32_t(-0x800); Dr(11) = 0x10;
  gte_command(0x0A80428);
  EXPECT_EQ(Dr(25), 0x1000u);
  EXPECT_EQ(Dr(26), 0x400u);
  EXPECT_EQ(Dr(27), 0u);

  // GPF: IR0 * IR >> 12, colour push.
  gte_clear();
  Dr(8) = 0x800; Dr(9) = 0x200; Dr(10) = 0x400; Dr(11) = 0x1000;
  gte_command(0x0098003D);
  EXPECT_EQ(Dr(25), 0x100u);
  EXPECT_EQ(Dr(22) & 0xFFFFFF, 0x802010u);
  // GPL adds the old MAC: 0x100 + (0x800 * 0x100 >> 12).
  gte_command(0x01A8003E);
  EXPECT_EQ(Dr(25), 0x180u);

  // DPCS with IR0 = 0 keeps the colour.
  gte_clear();
  Dr(6) = 0x00302010;
  gte_command(0x0780010);
  EXPECT_EQ(Dr(22) & 0xFFFFFF, 0x302010u);
  // DPCT walks RGB0, RGB1 and RGB2.
  gte_clear();
  Dr(20) = 0x010101; Dr(21) = 0x020202; Dr(22) = 0x030303;
  gte_command(0x0F8002A);
  EXPECT_EQ(Dr(20), 0x010101u);
  EXPECT_EQ(Dr(21), 0x020202u);
  EXPECT_EQ(Dr(22), 0x030303u);

  // CC: background then colour: with BK = 0 and IR = 0x1000 the colour comes out as is.
  gte_clear();
  Kr(16) = 0x1000; Kr(18) = 0x1000; Kr(20) = 0x1000;  // LCM identity
  Dr(9) = 0x1000; Dr(10) = 0x1000; Dr(11) = 0x1000;
  Dr(6) = 0x00804020;
  gte_command(0x138041C);
  EXPECT_EQ(Dr(22) & 0xFFFFFF, 0x804020u);
  // CDP with IR0 = 0 matches CC.
  Dr(9) = 0x1000; Dr(10) = 0x1000; Dr(11) = 0x1000;
  gte_command(0x1280414);
  EXPECT_EQ(Dr(22) & 0xFFFFFF, 0x804020u);

  // NCCS: light matrix identity on V0 = (0x1000, 0, 0) lights red only.
  gte_clear();
  Kr(8) = 0x1000; Kr(10) = 0x1000; Kr(12) = 0x1000;
  Kr(16) = 0x1000; Kr(18) = 0x1000; Kr(20) = 0x1000;
  Dr(0) = 0x1000;
  Dr(6) = 0x00FFFFFF;
  gte_command(0x108041B);
  EXPECT_EQ(Dr(22) & 0xFFFFFF, 0xFFu);
  // NCT and NCCT push three colours, NCDS and NCDT run the depth cue.
  gte_command(0x0D80420);
  EXPECT_EQ(Dr(20) & 0xFF, 0xFFu);
  gte_command(0x118043F);
  gte_command(0x0E80413);
  EXPECT_EQ(Dr(22) & 0xFF, 0xFFu);
  gte_command(0x0F80416);
  EXPECT_EQ(Dr(20) & 0xFF, 0xFFu);

  // RTPT moves the screen FIFO three times.
  gte_clear();
  Kr(0) = 0x1000; Kr(2) = 0x1000; Kr(4) = 0x1000;
  Kr(7) = 0x1000; Kr(26) = 0x100;
  Dr(0) = 0x100; Dr(2) = 0x200; Dr(4) = 0x300;
  gte_command(0x0280030);
  EXPECT_EQ(Dr(12), 0x10u);
  EXPECT_EQ(Dr(13), 0x20u);
  EXPECT_EQ(Dr(14), 0x30u);
}

TEST(Gte, FlagBit31OnlyWithTheErrorFlags) {
  // A3- alone (OP with a large negative product) must not set bit 31.
  gte_clear();
  Kr(0) = 0x7FFFFFFF;  // D1
  Dr(10) = uint32_t(-0x8000);
  gte_command(0x0170000C);
  EXPECT_TRUE(Kr(31) & 0x02000000u);
  EXPECT_FALSE(Kr(31) & 0x80000000u);
}

}  // namespace
