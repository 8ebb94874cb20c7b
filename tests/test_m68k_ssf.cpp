// The Saturn 68000 running assembled programs on its board: addressing modes and the
// instruction edge cases, exceptions and interrupts, the run loop's accounting, and the
// board's RAM edges and message cap.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "m68k_asm.h"
#include "m68k_ssf_rig.h"

namespace {

using rig::peek16;
using rig::peek32;
using rig::peek8;
using rig::poke16;
using rig::poke32;
using rig::poke8;
using rig::set;

uint32_t R(int r) { return rig::reg(r); }
constexpr int D0 = 0, D1 = 1, D2 = 2, D3 = 3, D4 = 4, D5 = 5, D6 = 6, D7 = 7;
constexpr int A0 = 8, A1 = 9, A2 = 10, A3 = 11, A4 = 12, A5 = 13, A6 = 14, A7 = 15;
constexpr uint32_t kX = 0x10, kN = 8, kZ = 4, kV = 2, kC = 1;

// Assembles the source at the code address (ending it with a branch to itself), boots,
// lets setup place registers and memory, and runs until the program sits in that branch
// or the CPU stops (an exception landing). Returns the cycles used.
long long run_asm(const std::string &source, const std::function<void()> &setup = nullptr) {
  std::vector<uint8_t> bin = qztest::assemble68(source + "\nrun_asm_end: bra.s run_asm_end\n", rig::kCode);
  EXPECT_FALSE(bin.empty()) << source;
  rig::boot();
  rig::load(rig::kCode, bin);
  m68ki_cpu.pref_addr = 1;
  if (setup) setup();
  const uint32_t end = rig::kCode + (uint32_t)bin.size() - 2;
  long long used = 0;
  for (int i = 0; i < 4000 && !m68ki_cpu.stopped && R(M68K_REG_PC) != end; i++) used += m68k_run(256);
  EXPECT_TRUE(m68ki_cpu.stopped || R(M68K_REG_PC) == end) << "program did not finish: " << source;
  return used;
}

struct Case {
  const char *source;
  std::function<void()> setup;
  std::function<void()> check;
};

void run_cases(const std::vector<Case> &cases) {
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "no m68k-linux-gnu-as";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    run_asm(c.source, c.setup);
    c.check();
  }
}

TEST(M68kSsfPrograms, AddressingModes) {
  run_cases({
      {"move.b (a7)+,d0\n move.b (a6)+,d1\n move.w (a7)+,d2\n move.l (a7)+,d3",
       [] { set(A7, 0x2000), set(A6, 0x3000), poke32(0x2000, 0x11223344), poke32(0x2004, 0x55667788),
            poke8(0x3000, 0x99); },
       [] {
         EXPECT_EQ(R(D0) & 0xFF, 0x11u);
         EXPECT_EQ(R(D1) & 0xFF, 0x99u);
         EXPECT_EQ(R(A6), 0x3001u);
         EXPECT_EQ(R(D2) & 0xFFFF, 0x3344u);
         EXPECT_EQ(R(D3), 0x55667788u);
         EXPECT_EQ(R(A7), 0x2008u);
       }},
      {"move.b d0,-(a7)", [] { set(A7, 0x2000), set(D0, 0xAB); },
       [] {
         EXPECT_EQ(R(A7), 0x1FFEu);
         EXPECT_EQ(peek8(0x1FFE), 0xABu);
       }},
      {"move.l (-128,a0,d1.w),d2\n move.l (-128,a0,d1.l),d3",
       [] { set(A0, 0x4000), set(D1, 0x0001FFFE), poke32(0x4000 - 2 - 128, 0xCAFEF00D),
            poke32(0x4000 + 0x1FFFE - 128, 0x0BADBEEF); },
       [] {
         EXPECT_EQ(R(D2), 0xCAFEF00Du);
         EXPECT_EQ(R(D3), 0x0BADBEEFu);
       }},
      // A brief extension word with bit 8 or the scale bits set addresses the same.
      {"move.l (0x10,a0,d1.w),d2\n .word 0x2030, 0x1710\n .word 0x2830, 0x1110",
       [] { set(A0, 0x4000), set(D1, 4), poke32(0x4014, 0x12345678); },
       [] {
         EXPECT_EQ(R(D2), 0x12345678u);
         EXPECT_EQ(R(D0), 0x12345678u);
         EXPECT_EQ(R(D4), 0x12345678u);
       }},
      {"lea (here,pc),a0\nhere: move.w (-2,pc),d0\n move.l (tbl,pc,d1.w),d2\n bra.s past\n"
       "tbl: .long 0x11111111, 0x22222222\npast:",
       [] { set(D1, 4); },
       [] {
         EXPECT_EQ(R(A0), rig::kCode + 4);
         EXPECT_EQ(R(D0) & 0xFFFF, 0x303Au);  // the opcode word of the MOVE itself
         EXPECT_EQ(R(D2), 0x22222222u);
       }},
      {".word 0x103c, 0x1234", nullptr, [] { EXPECT_EQ(R(D0) & 0xFF, 0x34u); }},  // move.b #$1234
      {"move.w 0x0100.w,d0\n move.l 0x01000104,d1\n move.w 0x8000.w,d2",
       [] { poke16(0x100, 0xBEEF), poke32(0x104, 0x01020304), set(D2, 0xFFFFFFFF); },
       [] {
         EXPECT_EQ(R(D0) & 0xFFFF, 0xBEEFu);
         EXPECT_EQ(R(D1), 0x01020304u);      // 24-bit bus: 0x01000104 is 0x104
         EXPECT_EQ(R(D2), 0xFFFF0000u);      // 0xFF8000 is unmapped: reads 0
       }},
      {"move.w (a0)+,(a0)+", [] { set(A0, 0x100), poke16(0x100, 0x5A5A); },
       [] {
         EXPECT_EQ(peek16(0x102), 0x5A5Au);
         EXPECT_EQ(R(A0), 0x104u);
       }},
      {"move.l -(a0),-(a0)\n move.l a1,-(a1)",
       [] { set(A0, 0x208), set(A1, 0x308), poke32(0x204, 0x77777777); },
       [] {
         EXPECT_EQ(peek32(0x200), 0x77777777u);
         EXPECT_EQ(R(A0), 0x200u);
         EXPECT_EQ(peek32(0x304), 0x308u);
       }},
      {"move.l -(a0),d0", [] { set(A0, 2); },
       [] { EXPECT_EQ(R(A0), 0xFFFFFFFEu); }},  // the register keeps the full value
      {"move.w (a0),d0\n move.l (a1),d1",  // odd addresses: the host bytes there, no error
       [] { set(A0, 0x101), set(A1, 0x201), poke32(0x100, 0x11223344), poke32(0x200, 0x55667788),
            poke32(0x204, 0x99AABBCC); },
       [] {
         // The word at odd a is host bytes a and a+1: 68000 bytes a-1 and a+2.
         EXPECT_EQ(R(D0) & 0xFFFF, 0x4411u);
         EXPECT_EQ(R(D1), 0x8855AA77u);
       }},
  });
}

TEST(M68kSsfPrograms, DataMovement) {
  run_cases({
      {"move.b d0,d1", [] { set(D0, 0x80), set(D1, 0xFFFFFFFF); },
       [] {
         EXPECT_EQ(R(D1), 0xFFFFFF80u);
         EXPECT_EQ(rig::ccr(), kN);
       }},
      {"move.w #0,d1", [] { set(D1, 0x12345678); },
       [] {
         EXPECT_EQ(R(D1), 0x12340000u);
         EXPECT_EQ(rig::ccr(), kZ);
       }},
      {"movea.w #0x8000,a0\n", [] { set(M68K_REG_SR, 0x271F); },
       [] {
         EXPECT_EQ(R(A0), 0xFFFF8000u);
         EXPECT_EQ(rig::ccr(), 0x1Fu);
       }},
      {"moveq #-1,d0", nullptr, [] {
         EXPECT_EQ(R(D0), 0xFFFFFFFFu);
         EXPECT_EQ(rig::ccr(), kN);
       }},
      {"movep.l d0,(0,a0)\n movep.w (1,a0),d1", [] { set(D0, 0x11223344), set(A0, 0x400), poke32(0x404, 0xEEEEEEEE); },
       [] {
         EXPECT_EQ(peek8(0x400), 0x11u);
         EXPECT_EQ(peek8(0x402), 0x22u);
         EXPECT_EQ(peek8(0x404), 0x33u);
         EXPECT_EQ(peek8(0x406), 0x44u);
         EXPECT_EQ(peek8(0x405), 0xEEu);
         EXPECT_EQ(R(D1) & 0xFFFF, 0x0000u);  // bytes at 0x401 and 0x403 are 0
       }},
      {"lea (-4,a7),a7", [] { set(A7, 2); }, [] { EXPECT_EQ(R(A7), 0xFFFFFFFEu); }},
      {"pea (a7)", [] { set(A7, 0x1000); },
       [] {
         EXPECT_EQ(peek32(0xFFC), 0x1000u);
         EXPECT_EQ(R(A7), 0xFFCu);
       }},
      {"link a6,#-8\n move.l a6,d0\n move.l a7,d1\n unlk a6",
       [] { set(A6, 0x2000), set(A7, 0x1000); },
       [] {
         EXPECT_EQ(R(D0), 0xFFCu);
         EXPECT_EQ(R(D1), 0xFF4u);
         EXPECT_EQ(R(A7), 0x1000u);
         EXPECT_EQ(R(A6), 0x2000u);
       }},
      {"link a7,#0", [] { set(A7, 0x1000); },
       [] {
         EXPECT_EQ(peek32(0xFFC), 0xFFCu);
         EXPECT_EQ(R(A7), 0xFFCu);
       }},
      {"unlk a7", [] { set(A7, 0x2000), poke32(0x2000, 0x3000); }, [] { EXPECT_EQ(R(A7), 0x3000u); }},
      {"swap d0\n move.w sr,d1\n swap d2", [] { set(D0, 0x8000), set(D2, 0); },
       [] {
         EXPECT_EQ(R(D0), 0x80000000u);
         EXPECT_EQ(R(D1) & kN, kN);
         EXPECT_EQ(rig::ccr(), kZ);
       }},
      {"exg d0,d0\n exg d1,a1\n exg a2,a3", [] { set(D0, 5), set(D1, 1), set(A1, 2), set(A2, 3), set(A3, 4); },
       [] {
         EXPECT_EQ(R(D0), 5u);
         EXPECT_EQ(R(D1), 2u);
         EXPECT_EQ(R(A1), 1u);
         EXPECT_EQ(R(A2), 4u);
         EXPECT_EQ(R(A3), 3u);
       }},
      {"movem.l d0-d7/a0-a6,-(a7)\n move.l a7,d0\n movem.l (a7)+,d0-d7/a0-a6",
       [] {
         set(A7, 0x7FFF0);
         for (int r = 0; r < 15; r++) set(r, 0x100 + r);
       },
       [] {
         EXPECT_EQ(peek32(0x7FFB4), 0x100u);
         EXPECT_EQ(peek32(0x7FFEC), 0x10Eu);
         EXPECT_EQ(R(A7), 0x7FFF0u);
         for (int r = 0; r < 15; r++) EXPECT_EQ(R(r), 0x100u + r);
       }},
      {"movem.w (a0)+,d0/a1", [] { set(A0, 0x400), poke16(0x400, 0x8000), poke16(0x402, 1); },
       [] {
         EXPECT_EQ(R(D0), 0xFFFF8000u);
         EXPECT_EQ(R(A1), 1u);
         EXPECT_EQ(R(A0), 0x404u);
       }},
      {"movem.w d0,-(a0)\n movem.l a1,-(a1)", [] { set(D0, 0x12345678), set(A0, 0x400), set(A1, 0x500); },
       [] {
         EXPECT_EQ(peek16(0x3FE), 0x5678u);
         EXPECT_EQ(R(A0), 0x3FEu);
         EXPECT_EQ(peek32(0x4FC), 0x500u);
         EXPECT_EQ(R(A1), 0x4FCu);
       }},
      {"movem.l (a0)+,d0/a0\n movem.l (a1),d1/a1",
       [] { set(A0, 0x400), poke32(0x400, 7), poke32(0x404, 9), set(A1, 0x500), poke32(0x500, 3),
            poke32(0x504, 0x600); },
       [] {
         EXPECT_EQ(R(D0), 7u);
         EXPECT_EQ(R(A0), 0x408u);
         EXPECT_EQ(R(D1), 3u);
         EXPECT_EQ(R(A1), 0x600u);
       }},
  });
}

TEST(M68kSsfPrograms, ArithmeticLogicAndBits) {
  run_cases({
      {"add.b d0,d1", [] { set(D0, 0x80), set(D1, 0xABCDEF80); },
       [] {
         EXPECT_EQ(R(D1), 0xABCDEF00u);
         EXPECT_EQ(rig::ccr(), kX | kZ | kV | kC);
       }},
      {"addq.w #8,d0\n subq.w #1,a0\n adda.w #0x8000,a1\n addi.b #0x34,d2\n .word 0x0603, 0x1234",
       [] { set(A0, 0x10000), set(A1, 0x10000), set(D2, 0), set(D3, 0); },
       [] {
         EXPECT_EQ(R(D0), 8u);
         EXPECT_EQ(R(A0), 0xFFFFu);
         EXPECT_EQ(R(A1), 0x8000u);
         EXPECT_EQ(R(D2), 0x34u);
         EXPECT_EQ(R(D3), 0x34u);
       }},
      {"addx.b -(a7),-(a7)\n addx.w -(a3),-(a3)",
       [] { set(A7, 0x2004), poke8(0x2002, 5), poke8(0x2000, 6), set(A3, 0x3004), poke16(0x3002, 1),
            poke16(0x3000, 2); },
       [] {
         EXPECT_EQ(peek8(0x2000), 11u);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(peek16(0x3000), 3u);
         EXPECT_EQ(R(A3), 0x3000u);
       }},
      {"addi.w #0x1111,(4,a0)\n subi.l #1,0x00000410", [] { set(A0, 0x400), poke16(0x404, 0x1000), poke32(0x410, 0); },
       [] {
         EXPECT_EQ(peek16(0x404), 0x2111u);
         EXPECT_EQ(peek32(0x410), 0xFFFFFFFFu);
       }},
      {"adda.l (a2)+,a2", [] { set(A2, 0x1000 + 0x3000), poke32(0x4000, 0x10); },
       [] { EXPECT_EQ(R(A2), 0x4014u); }},
      {"cmpa.w d0,a0\n move.w sr,d1\n cmpa.w d0,a1", [] { set(D0, 0x8000), set(A0, 0xFFFF8000), set(A1, 0x8000); },
       [] {
         EXPECT_EQ(R(D1) & kZ, kZ);
         EXPECT_EQ(rig::ccr() & (kZ | kC), kC);
       }},
      {"cmpm.w (a0)+,(a0)+\n cmpm.b (a7)+,(a7)+",
       [] { set(A0, 0x1000 + 0x3000), poke16(0x4000, 1), poke16(0x4002, 1), set(A7, 0x2000); },
       [] {
         EXPECT_EQ(R(A0), 0x4004u);
         EXPECT_EQ(R(A7), 0x2004u);
       }},
      {"negx.l d0", [] { set(D0, 0), set(M68K_REG_SR, 0x2700); },
       [] {
         EXPECT_EQ(R(D0), 0u);
         EXPECT_EQ(rig::ccr(), 0u);
       }},
      {"clr.w (a0)", [] { set(A0, 0x400), poke32(0x400, 0xFFFFFFFF), set(M68K_REG_SR, 0x2710); },
       [] {
         EXPECT_EQ(peek32(0x400), 0x0000FFFFu);
         EXPECT_EQ(rig::ccr(), kX | kZ);
       }},
      {"ext.w d0\n ext.l d1", [] { set(D0, 0x12340080), set(D1, 0xFFFF0000); },
       [] {
         EXPECT_EQ(R(D0), 0x1234FF80u);
         EXPECT_EQ(R(D1), 0u);
         EXPECT_EQ(rig::ccr(), kZ);
       }},
      {"and.b d1,d0\n move.w sr,d2\n not.w d3\n eor.l d4,d4\n or.w (a0),d5",
       [] { set(D0, 0xAAAAAA78), set(D1, 0x0F), set(D3, 0x1234FFFF), set(A0, 0x400), poke16(0x400, 0x8000),
            set(D5, 0x77770000); },
       [] {
         EXPECT_EQ(R(D0), 0xAAAAAA08u);
         EXPECT_EQ(R(D2) & 0xF, 0u);
         EXPECT_EQ(R(D3), 0x12340000u);
         EXPECT_EQ(R(D4), 0u);
         EXPECT_EQ(R(D5), 0x77778000u);
         EXPECT_EQ(rig::ccr(), kN);
       }},
      {".word 0x0200, 0xFF0F\n ori.w #0x00F0,(2,a0)\n not.b (a7)+\n not.b -(a7)\n not.b (a6)+",
       [] { set(D0, 0xFF), set(A0, 0x400), set(A7, 0x2000), set(A6, 0x3000); },
       [] {
         EXPECT_EQ(R(D0), 0x0Fu);
         EXPECT_EQ(peek16(0x402), 0xF0u);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(R(A6), 0x3001u);
         EXPECT_EQ(peek8(0x2000), 0x00u);  // inverted twice
       }},
      {"bset d1,d0\n btst #9,(a0)\n move.w sr,d2\n bchg d3,d3\n move.w sr,d4\n bclr #31,d5",
       [] { set(D1, 33), set(A0, 0x400), poke8(0x400, 0x02), set(D3, 5), set(D5, 0x80000001); },
       [] {
         EXPECT_EQ(R(D0), 2u);
         EXPECT_EQ(R(D2) & kZ, 0u);
         EXPECT_EQ(R(D3), 0x25u);
         EXPECT_EQ(R(D4) & kZ, kZ);
         EXPECT_EQ(R(D5), 1u);
         EXPECT_EQ(rig::ccr() & kZ, 0u);
       }},
      {"btst d2,#0x81\n move.w sr,d0\n bset #0,(a7)+\n bset #0,(a1)+\n tas (a0)\n tas d3",
       [] { set(D2, 15), set(A7, 0x2000), set(A1, 0x3000), set(A0, 0x400), poke8(0x400, 0), set(D3, 0x100); },
       [] {
         EXPECT_EQ(R(D0) & kZ, 0u);
         EXPECT_EQ(R(A7), 0x2002u);
         EXPECT_EQ(R(A1), 0x3001u);
         EXPECT_EQ(peek8(0x400), 0x80u);
         EXPECT_EQ(R(D3), 0x180u);
         EXPECT_EQ(rig::ccr(), kZ);
       }},
      {"muls d0,d1\n mulu d2,d3\n divs #2,d4", [] { set(D0, 0xFFFF), set(D1, 2), set(D2, 0xFFFF), set(D3, 0xFFFF),
                                                     set(D4, (uint32_t)-7); },
       [] {
         EXPECT_EQ(R(D1), 0xFFFFFFFEu);
         EXPECT_EQ(R(D3), 0xFFFE0001u);
         EXPECT_EQ(R(D4), 0xFFFFFFFDu);
       }},
      {"abcd d0,d1\n sbcd d2,d3\n abcd -(a7),-(a7)",
       [] { set(D0, 0x38), set(D1, 0x45), set(D2, 1), set(D3, 0), set(A7, 0x2004), poke8(0x2002, 1),
            poke8(0x2000, 2); },
       [] {
         EXPECT_EQ(R(D1), 0x83u);
         EXPECT_EQ(R(D3), 0x99u);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(peek8(0x2000), 0x04u);  // 2 + 1 + the X left by the SBCD
       }},
      {"seq d0\n sne d0\n st (a0)\n scc (a7)+\n scs -(a7)", [] { set(D0, 0x12345678), set(A0, 0x400), set(A7, 0x2000),
                                                                  set(M68K_REG_SR, 0x2704); },
       [] {
         EXPECT_EQ(R(D0), 0x12345600u);
         EXPECT_EQ(peek8(0x400), 0xFFu);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(peek8(0x2000), 0x00u);
       }},
  });
}

TEST(M68kSsfPrograms, ProgramControl) {
  run_cases({
      {"dbf d0,.\n move.l d0,d1", [] { set(D0, 0x12340000); }, [] { EXPECT_EQ(R(D1), 0x1234FFFFu); }},
      {"moveq #0,d2\nl: addq.w #1,d2\n dbeq d1,l", [] { set(D1, 5); },
       [] {
         EXPECT_EQ(R(D2), 6u);
         EXPECT_EQ(R(D1) & 0xFFFF, 0xFFFFu);
       }},
      {"bsr.w sub\n bra.s out\nsub: move.l (a7),d0\n rts\nout:", nullptr,
       [] { EXPECT_EQ(R(D0), rig::kCode + 4); }},
      {"jsr (0,a7,d0.w)\n", [] {
         set(A7, 0x1000 + 0x2000), set(D0, 0);
         poke16(0x3000, 0x4E72), poke16(0x3002, 0x2700);  // stop #$2700 at the target
       },
       [] {
         EXPECT_EQ(R(M68K_REG_PC), 0x3004u);
         EXPECT_EQ(peek32(0x2FFC), rig::kCode + 4);
       }},
      {"rtr", [] { set(A7, 0x2000), poke16(0x2000, 0xFFFF), poke32(0x2002, 0x3000),
                   poke16(0x3000, 0x40C7), poke32(0x3002, 0x4E722700); },  // move.w sr,d7 / stop
       [] {
         EXPECT_EQ(R(A7), 0x2006u);
         EXPECT_EQ(R(D7), 0x271Fu);
       }},
      {"move.l #0x7fffffff,d0\n addq.l #1,d0\n trapv\n nop", nullptr,
       [] {
         EXPECT_EQ(rig::landed_vector(), 7);
         EXPECT_EQ(peek32(R(A7) + 2), rig::kCode + 10);  // the address after TRAPV
       }},
  });
}

}  // namespace
