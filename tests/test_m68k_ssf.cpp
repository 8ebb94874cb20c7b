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

// Reads a register of the live CPU context, so its value is current only until the next run, step
// or boot.
uint32_t R(int r) { return rig::reg(r); }
// D0 to D7 are 0 to 7 and A0 to A7 are 8 to 15, so a loop over 0 to 14 covers D0 to A6 and leaves
// the stack pointer alone.
constexpr int D0 = 0, D1 = 1, D2 = 2, D3 = 3, D4 = 4, D5 = 5, D6 = 6, D7 = 7;
constexpr int A0 = 8, A1 = 9, A2 = 10, A3 = 11, A4 = 12, A5 = 13, A6 = 14, A7 = 15;
// The five condition code bits at their places in the low byte of SR. A check against all of
// rig::ccr() therefore also proves that the flags not listed are clear.
constexpr uint32_t kX = 0x10, kN = 8, kZ = 4, kV = 2, kC = 1;

// Assembles the source at the code address (ending it with a branch to itself), boots,
// lets setup place registers and memory, and runs until the program sits in that branch
// or the CPU stops (an exception landing). Returns the cycles used.
long long run_asm(const std::string &source, const std::function<void()> &setup = nullptr) {
  // The closing label and branch are assembled with the source, so a program that falls off its
  // end lands in the loop instead of in whatever the RAM holds.
  std::vector<uint8_t> bin = qztest::assemble68(source + "\nrun_asm_end: bra.s run_asm_end\n", rig::kCode);
  EXPECT_FALSE(bin.empty()) << source;
  rig::boot();
  rig::load(rig::kCode, bin);
  // The prefetch buffer is tagged with a long-aligned address, which 1 cannot match. The first
  // fetch therefore reads the code just loaded instead of longs buffered earlier.
  m68ki_cpu.pref_addr = 1;
  // Setup comes after the boot and the load, so neither can overwrite the registers and memory it
  // places. An empty function means the case needs no setup.
  if (setup) setup();
  // The closing BRA.S is a single word, so its address is the start plus the image size minus 2.
  const uint32_t end = rig::kCode + (uint32_t)bin.size() - 2;
  long long used = 0;
  // The end is tested only between slices of 256 cycles, and the 4000 slices bound a runaway
  // program at about a million cycles.
  for (int i = 0; i < 4000 && !m68ki_cpu.stopped && R(M68K_REG_PC) != end; i++) used += m68k_run(256);
  EXPECT_TRUE(m68ki_cpu.stopped || R(M68K_REG_PC) == end) << "program did not finish: " << source;
  return used;
}

// One program with its starting state and its checks. The setup may be nullptr, but the check is
// called unconditionally and reads the registers and RAM just as the program left them.
struct Case {
  const char *source;
  std::function<void()> setup;
  std::function<void()> check;
};

// GTEST_SKIP returns from this helper alone, so a test must do nothing after calling it. Each case
// boots afresh in run_asm, so no case depends on the one before it.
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
         // A byte access through A7 moves it by 2 to keep the stack even, while A6 moves by 1. A7
         // goes 0x2000, 0x2002 after the byte, 0x2004 after the word and 0x2008 after the long, so
         // the word read is 0x3344 and 0x22 is skipped.
         EXPECT_EQ(R(D0) & 0xFF, 0x11u);
         EXPECT_EQ(R(D1) & 0xFF, 0x99u);
         EXPECT_EQ(R(A6), 0x3001u);
         EXPECT_EQ(R(D2) & 0xFFFF, 0x3344u);
         EXPECT_EQ(R(D3), 0x55667788u);
         EXPECT_EQ(R(A7), 0x2008u);
       }},
      {"move.b d0,-(a7)", [] { set(A7, 0x2000), set(D0, 0xAB); },
       [] {
         // Predecrement through A7 also takes 2 for a byte, and the byte lands at the even address
         // 0x1FFE.
         EXPECT_EQ(R(A7), 0x1FFEu);
         EXPECT_EQ(peek8(0x1FFE), 0xABu);
       }},
      {"move.l (-128,a0,d1.w),d2\n move.l (-128,a0,d1.l),d3",
       [] { set(A0, 0x4000), set(D1, 0x0001FFFE), poke32(0x4000 - 2 - 128, 0xCAFEF00D),
            poke32(0x4000 + 0x1FFFE - 128, 0x0BADBEEF); },
       [] {
         // As a word index D1 is 0xFFFE, sign-extended to -2, which gives 0x4000 - 2 - 128 =
         // 0x3F7E. As a long index all of 0x1FFFE counts, which gives 0x23F7E.
         EXPECT_EQ(R(D2), 0xCAFEF00Du);
         EXPECT_EQ(R(D3), 0x0BADBEEFu);
       }},
      // A brief extension word with bit 8 or the scale bits set addresses the same.
      {"move.l (0x10,a0,d1.w),d2\n .word 0x2030, 0x1710\n .word 0x2830, 0x1110",
       [] { set(A0, 0x4000), set(D1, 4), poke32(0x4014, 0x12345678); },
       [] {
         // Extension word 0x1710 has bit 8 and both scale bits set, 0x1110 has bit 8 alone. All
         // three loads still reach 0x4000 + 4 + 0x10 = 0x4014, because the 68000 ignores those
         // bits.
         EXPECT_EQ(R(D2), 0x12345678u);
         EXPECT_EQ(R(D0), 0x12345678u);
         EXPECT_EQ(R(D4), 0x12345678u);
       }},
      {"lea (here,pc),a0\nhere: move.w (-2,pc),d0\n move.l (tbl,pc,d1.w),d2\n bra.s past\n"
       "tbl: .long 0x11111111, 0x22222222\npast:",
       [] { set(D1, 4); },
       [] {
         // PC-relative addresses count from the extension word. LEA takes 4 bytes, so the MOVE
         // sits at code + 4 and its extension word at code + 6, and a displacement of -2 points
         // back at the opcode.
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
         // The source increment is finished before the destination address is taken: the read is
         // at 0x100, the write at 0x102, and A0 ends at 0x104.
         EXPECT_EQ(peek16(0x102), 0x5A5Au);
         EXPECT_EQ(R(A0), 0x104u);
       }},
      {"move.l -(a0),-(a0)\n move.l a1,-(a1)",
       [] { set(A0, 0x208), set(A1, 0x308), poke32(0x204, 0x77777777); },
       [] {
         // A0 steps to 0x204 for the read and to 0x200 for the write. In the second move the
         // source A1 is read before its own predecrement, so 0x308 is stored and not 0x304.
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
         // A long at an odd address is two such words, high one first: 0x201 gives 0x8855 from
         // bytes 0x200 and 0x203, and 0x203 gives 0xAA77 from bytes 0x202 and 0x205.
         EXPECT_EQ(R(D1), 0x8855AA77u);
       }},
  });
}

// Besides the moved values, these cases pin down when an instruction reads a register that it also
// changes, as with PEA, LINK and MOVEM on their own address register.
TEST(M68kSsfPrograms, DataMovement) {
  run_cases({
      {"move.b d0,d1", [] { set(D0, 0x80), set(D1, 0xFFFFFFFF); },
       [] {
         // A byte move replaces the low 8 bits of a data register and keeps the rest; N comes from
         // bit 7 of the byte.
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
         // The setup turns on all five flags, so the unchanged 0x1F proves that MOVEA leaves them
         // alone. The word is sign-extended over the whole address register.
         EXPECT_EQ(R(A0), 0xFFFF8000u);
         EXPECT_EQ(rig::ccr(), 0x1Fu);
       }},
      {"moveq #-1,d0", nullptr, [] {
         EXPECT_EQ(R(D0), 0xFFFFFFFFu);
         EXPECT_EQ(rig::ccr(), kN);
       }},
      {"movep.l d0,(0,a0)\n movep.w (1,a0),d1", [] { set(D0, 0x11223344), set(A0, 0x400), poke32(0x404, 0xEEEEEEEE); },
       [] {
         // MOVEP writes the register's bytes, highest first, to every second address. The 0xEE
         // planted at 0x405 must survive between the bytes at 0x404 and 0x406.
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
         // The effective address is worked out before the push, so the stored value is 0x1000 and
         // not the decremented 0xFFC.
         EXPECT_EQ(peek32(0xFFC), 0x1000u);
         EXPECT_EQ(R(A7), 0xFFCu);
       }},
      {"link a6,#-8\n move.l a6,d0\n move.l a7,d1\n unlk a6",
       [] { set(A6, 0x2000), set(A7, 0x1000); },
       [] {
         // LINK pushes A6 at 0xFFC, copies that address to A6 and then adds -8 to A7, giving
         // 0xFF4. UNLK goes back through A6, so both registers regain their old values.
         EXPECT_EQ(R(D0), 0xFFCu);
         EXPECT_EQ(R(D1), 0xFF4u);
         EXPECT_EQ(R(A7), 0x1000u);
         EXPECT_EQ(R(A6), 0x2000u);
       }},
      {"link a7,#0", [] { set(A7, 0x1000); },
       [] {
         // With A7 as the frame register, LINK stores the already decremented pointer: the long at
         // 0xFFC holds 0xFFC.
         EXPECT_EQ(peek32(0xFFC), 0xFFCu);
         EXPECT_EQ(R(A7), 0xFFCu);
       }},
      {"unlk a7", [] { set(A7, 0x2000), poke32(0x2000, 0x3000); }, [] { EXPECT_EQ(R(A7), 0x3000u); }},
      {"swap d0\n move.w sr,d1\n swap d2", [] { set(D0, 0x8000), set(D2, 0); },
       [] {
         // N and Z describe the full 32 bits after the swap. SR is copied to D1 between the two
         // swaps because the second one replaces the flags of the first.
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
         // Fifteen longs take 60 bytes, so the block starts at 0x7FFF0 - 0x3C = 0x7FFB4 with D0
         // lowest and A6 at 0x7FFEC. The program overwrites D0 between store and load, so the loop
         // below also proves that the load happened.
         EXPECT_EQ(peek32(0x7FFB4), 0x100u);
         EXPECT_EQ(peek32(0x7FFEC), 0x10Eu);
         EXPECT_EQ(R(A7), 0x7FFF0u);
         for (int r = 0; r < 15; r++) EXPECT_EQ(R(r), 0x100u + r);
       }},
      {"movem.w (a0)+,d0/a1", [] { set(A0, 0x400), poke16(0x400, 0x8000), poke16(0x402, 1); },
       [] {
         // MOVEM.W sign-extends into data registers as well as address registers, unlike MOVE.W,
         // which keeps the upper half of a data register.
         EXPECT_EQ(R(D0), 0xFFFF8000u);
         EXPECT_EQ(R(A1), 1u);
         EXPECT_EQ(R(A0), 0x404u);
       }},
      {"movem.w d0,-(a0)\n movem.l a1,-(a1)", [] { set(D0, 0x12345678), set(A0, 0x400), set(A1, 0x500); },
       [] {
         EXPECT_EQ(peek16(0x3FE), 0x5678u);
         EXPECT_EQ(R(A0), 0x3FEu);
         // The base register is in its own list, and the value stored is the one from before the
         // decrement, 0x500.
         EXPECT_EQ(peek32(0x4FC), 0x500u);
         EXPECT_EQ(R(A1), 0x4FCu);
       }},
      {"movem.l (a0)+,d0/a0\n movem.l (a1),d1/a1",
       [] { set(A0, 0x400), poke32(0x400, 7), poke32(0x404, 9), set(A1, 0x500), poke32(0x500, 3),
            poke32(0x504, 0x600); },
       [] {
         // With postincrement the final address wins over the value loaded into A0, so the 9 from
         // memory is lost and A0 is 0x408. Without it the loaded value stays, so A1 becomes 0x600.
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
         // 0x80 + 0x80 = 0x100: the byte is 0, which sets Z, the carry out sets C and X, and two
         // negatives giving a non-negative result sets V.
         EXPECT_EQ(R(D1), 0xABCDEF00u);
         EXPECT_EQ(rig::ccr(), kX | kZ | kV | kC);
       }},
      {"addq.w #8,d0\n subq.w #1,a0\n adda.w #0x8000,a1\n addi.b #0x34,d2\n .word 0x0603, 0x1234",
       [] { set(A0, 0x10000), set(A1, 0x10000), set(D2, 0), set(D3, 0); },
       [] {
         // Arithmetic on an address register works on all 32 bits even with a word size: 0x10000 -
         // 1 = 0xFFFF, and adding the sign-extended 0x8000 gives 0x10000 - 0x8000 = 0x8000. A byte
         // immediate is the low half of its word, so 0x1234 adds 0x34.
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
         // The source is decremented first and the destination second: 5 is read at 0x2002, 6 at
         // 0x2000, and the sum goes back to 0x2000. X must be clear at the start for the sum to be
         // exactly 11.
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
         // CMPA.W sign-extends D0 to 0xFFFF8000, which equals A0. Against A1 the 32-bit
         // subtraction 0x8000 - 0xFFFF8000 borrows, so C is set and Z is clear.
         EXPECT_EQ(R(D1) & kZ, kZ);
         EXPECT_EQ(rig::ccr() & (kZ | kC), kC);
       }},
      {"cmpm.w (a0)+,(a0)+\n cmpm.b (a7)+,(a7)+",
       [] { set(A0, 0x1000 + 0x3000), poke16(0x4000, 1), poke16(0x4002, 1), set(A7, 0x2000); },
       [] {
         // Both operands use the same register, so it advances twice: by 2 + 2 for words, and
         // again by 2 + 2 for bytes through A7.
         EXPECT_EQ(R(A0), 0x4004u);
         EXPECT_EQ(R(A7), 0x2004u);
       }},
      {"negx.l d0", [] { set(D0, 0), set(M68K_REG_SR, 0x2700); },
       [] {
         // NEGX can clear Z but not set it, so that a multi-precision result counts as zero only
         // if all its parts are. Z starts clear here and stays clear although the result is 0.
         EXPECT_EQ(R(D0), 0u);
         EXPECT_EQ(rig::ccr(), 0u);
       }},
      {"clr.w (a0)", [] { set(A0, 0x400), poke32(0x400, 0xFFFFFFFF), set(M68K_REG_SR, 0x2710); },
       [] {
         // Only the word at 0x400 is cleared; X keeps the value given in the setup, while N, V and
         // C are cleared.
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
         // The byte AND gives 0x78 & 0x0F = 0x08 and leaves the upper 24 bits. Its flags are saved
         // in D2 before the later instructions replace them.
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
         // The two NOTs through A7 move it up by 2 and back by 2, so they invert the same byte. A6
         // moves by 1.
         EXPECT_EQ(R(D0), 0x0Fu);
         EXPECT_EQ(peek16(0x402), 0xF0u);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(R(A6), 0x3001u);
         EXPECT_EQ(peek8(0x2000), 0x00u);  // inverted twice
       }},
      {"bset d1,d0\n btst #9,(a0)\n move.w sr,d2\n bchg d3,d3\n move.w sr,d4\n bclr #31,d5",
       [] { set(D1, 33), set(A0, 0x400), poke8(0x400, 0x02), set(D3, 5), set(D5, 0x80000001); },
       [] {
         // Bit numbers wrap at 32 for a register and at 8 for memory: 33 sets bit 1, and bit 9 of
         // the byte tests bit 1. BCHG takes its number from D3 before changing it, so 5 becomes 5
         // + 32 = 0x25. Z reports the bit as it was before the change.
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
         // The immediate operand counts as a byte, so bit 15 wraps to bit 7, which is set in 0x81.
         // TAS takes its flags from the old byte, so D3 gives Z although bit 7 is set afterwards.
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
         // The 16-bit operands are signed for MULS, so -1 * 2 = -2, and unsigned for MULU. DIVS
         // truncates toward zero: -7 / 2 is -3 with remainder -1, the quotient 0xFFFD in the low
         // word and the remainder 0xFFFF in the high word.
         EXPECT_EQ(R(D1), 0xFFFFFFFEu);
         EXPECT_EQ(R(D3), 0xFFFE0001u);
         EXPECT_EQ(R(D4), 0xFFFFFFFDu);
       }},
      {"abcd d0,d1\n sbcd d2,d3\n abcd -(a7),-(a7)",
       [] { set(D0, 0x38), set(D1, 0x45), set(D2, 1), set(D3, 0), set(A7, 0x2004), poke8(0x2002, 1),
            poke8(0x2000, 2); },
       [] {
         // In decimal, 38 + 45 = 83, and 0 - 1 wraps to 99 and leaves a borrow in X.
         EXPECT_EQ(R(D1), 0x83u);
         EXPECT_EQ(R(D3), 0x99u);
         EXPECT_EQ(R(A7), 0x2000u);
         EXPECT_EQ(peek8(0x2000), 0x04u);  // 2 + 1 + the X left by the SBCD
       }},
      {"seq d0\n sne d0\n st (a0)\n scc (a7)+\n scs -(a7)", [] { set(D0, 0x12345678), set(A0, 0x400), set(A7, 0x2000),
                                                                  set(M68K_REG_SR, 0x2704); },
       [] {
         // Z is set at the start and Scc changes no flags, so SEQ writes 0xFF and SNE then writes
         // 0x00, in the low byte only. Through A7 the SCC and SCS hit the same byte, and the last
         // write remains.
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
         // ADDQ leaves Z clear each time, so only the counter ends the loop. DBcc stops when the
         // count passes from 0 to -1, so a start of 5 gives six passes.
         EXPECT_EQ(R(D2), 6u);
         EXPECT_EQ(R(D1) & 0xFFFF, 0xFFFFu);
       }},
      {"bsr.w sub\n bra.s out\nsub: move.l (a7),d0\n rts\nout:", nullptr,
       [] { EXPECT_EQ(R(D0), rig::kCode + 4); }},
      {"jsr (0,a7,d0.w)\n", [] {
         set(A7, 0x1000 + 0x2000), set(D0, 0);
         // The target must be computed from A7 before the return address is pushed. The STOP is
         // placed at 0x3000, so a jump to 0x2FFC would not end as the checks expect.
         poke16(0x3000, 0x4E72), poke16(0x3002, 0x2700);  // stop #$2700 at the target
       },
       [] {
         EXPECT_EQ(R(M68K_REG_PC), 0x3004u);
         EXPECT_EQ(peek32(0x2FFC), rig::kCode + 4);
       }},
      {"rtr", [] { set(A7, 0x2000), poke16(0x2000, 0xFFFF), poke32(0x2002, 0x3000),
                   poke16(0x3000, 0x40C7), poke32(0x3002, 0x4E722700); },  // move.w sr,d7 / stop
       [] {
         // RTR pops a word for the CCR and a long for the PC, 6 bytes in all. Of the 0xFFFF only
         // the five flag bits are taken, so the supervisor bit and the mask stay at 0x2700.
         EXPECT_EQ(R(A7), 0x2006u);
         EXPECT_EQ(R(D7), 0x271Fu);
       }},
      {"move.l #0x7fffffff,d0\n addq.l #1,d0\n trapv\n nop", nullptr,
       [] {
         // Adding 1 to 0x7FFFFFFF sets V, so TRAPV takes vector 7. The code before the return
         // address is 6 + 2 + 2 = 10 bytes long.
         EXPECT_EQ(rig::landed_vector(), 7);
         EXPECT_EQ(peek32(R(A7) + 2), rig::kCode + 10);  // the address after TRAPV
       }},
  });
}

// ---- exceptions and interrupts -------------------------------------------------------------

int g_ack_calls;
// With the level left standing, a repeated request for it is no rise in level. The counter shows
// whether the CPU acknowledged again.
int keep_pending_ack(int) {
  g_ack_calls++;
  return M68K_INT_ACK_AUTOVECTOR;  // leaves the pending level alone
}
// The acknowledge answer for the next request; a scenario sets it before each call of
// m68k_request_irq.
int answer_value;
// Drops the request itself, as a device would on acknowledge, so that the next request of the same
// level counts as new.
int fixed_ack(int) {
  m68ki_cpu.int_level = 0;
  return answer_value;
}

// Frame of the last exception on the 68000: SR at A7, return address at A7 + 2.
uint32_t frame_sr() { return peek16(R(A7)); }
// The helper fits the longer 68010 and 68020 frames too, since their format word comes after these
// six bytes.
uint32_t frame_pc() { return peek32(R(A7) + 2); }

struct Scenario {
  const char *name;
  std::function<void()> body;
};

// Each scenario begins with a boot. Those that install an acknowledge hook or select another CPU
// type put the default back before they end, so the order of the table does not matter.
TEST(M68kSsfExceptions, Table) {
  const uint32_t code = rig::kCode;
  const std::vector<Scenario> scenarios = {
      {"a held request is taken when MOVE to SR lowers the mask", [&] {
         rig::load_words(code, {0x46FC, 0x2200, 0x4E71});  // move #$2200,sr / nop
         set(M68K_REG_SR, 0x2300);
         // A request is taken only if its level is above the mask, so level 3 waits under mask 3.
         m68k_request_irq(3);
         EXPECT_EQ(rig::sr() & 0x700, 0x300u);  // held: mask 3
         // A budget of 0 still executes one instruction. The interrupt is taken right after it,
         // before the NOP, so the frame holds the NOP's address and the SR that the MOVE has just
         // set.
         m68k_run(0);
         EXPECT_EQ(frame_pc(), code + 4);
         EXPECT_EQ(frame_sr(), 0x2200u);
         EXPECT_EQ(rig::sr() & 0x700, 0x300u);
         // Autovectors start at 24 plus the level, so level 3 uses vector 27, whose entry is at 27
         // * 4.
         EXPECT_EQ(R(M68K_REG_PC), peek32(27 * 4));
       }},
      {"level 7 with mask 7 is taken; a held 7 is not taken twice", [&] {
         m68k_request_irq(7);
         EXPECT_EQ(R(M68K_REG_PC), peek32(31 * 4));
         g_ack_calls = 0;
         m68k_install_irq_ack_hook(keep_pending_ack);
         set(M68K_REG_PC, code);
         // Level 7 ignores the mask but needs a rise from a lower level. The hook leaves the level
         // at 7, so this request is acknowledged and the next identical one is not.
         m68k_request_irq(7);
         EXPECT_EQ(g_ack_calls, 1);
         m68k_request_irq(7);
         EXPECT_EQ(g_ack_calls, 1);
         m68k_install_irq_ack_hook(nullptr);
         // Clearing the level by hand makes the next request a rise again. Without a hook the
         // level is dropped on acknowledge, so both of the following requests are taken.
         m68ki_cpu.int_level = 0;
         m68k_request_irq(7);
         m68k_request_irq(7);
         // Four entries were taken in this scenario, each costing 44 cycles. They add up because
         // nothing has run since to use them.
         EXPECT_EQ(m68ki_cpu.int_cycles, 4u * 44);
       }},
      {"an interrupt from user mode switches to the supervisor stack", [&] {
         set(M68K_REG_SR, 0x0000);  // user mode, mask 0: A7 becomes the USP (0)
         set(A7, 0x6000);
         set(M68K_REG_ISP, 0x7000);
         set(M68K_REG_SR, 0x8000);  // T1 set, still user
         m68k_request_irq(2);
         EXPECT_EQ(R(M68K_REG_USP), 0x6000u);
         EXPECT_EQ(R(A7), 0x7000u - 6);
         EXPECT_EQ(frame_sr(), 0x8000u);
         // Entry sets S, clears the trace bit and raises the mask to the level taken, while the
         // frame keeps the old SR.
         EXPECT_EQ(rig::sr(), 0x2200u);
       }},
      {"an autovector of 0 falls back to vector 15", [&] {
         poke32(25 * 4, 0);
         set(M68K_REG_SR, 0x2000);
         m68k_request_irq(1);
         EXPECT_EQ(R(M68K_REG_PC), peek32(15 * 4));
       }},
      {"ILLEGAL pushes its own address, TRAP the next", [&] {
         // An illegal instruction and a line A word save their own address so that a handler can
         // inspect or emulate them; TRAP saves the next one so that a return goes on. TRAP #15
         // uses vector 32 + 15 = 47.
         EXPECT_EQ(rig::step({0x4AFC}), 34);
         EXPECT_EQ(frame_pc(), code);
         EXPECT_EQ(R(M68K_REG_PC), peek32(4 * 4));
         EXPECT_EQ(rig::step({0x4E4F}), 38);
         EXPECT_EQ(frame_pc(), code + 2);
         EXPECT_EQ(R(M68K_REG_PC), peek32(47 * 4));
         rig::step({0xA000});
         EXPECT_EQ(frame_pc(), code);
         EXPECT_EQ(R(M68K_REG_PC), peek32(10 * 4));
         rig::step({0xFFFF});
         EXPECT_EQ(R(M68K_REG_PC), peek32(11 * 4));
         rig::step({0x4E7A, 0x0801});  // MOVEC: a stub on every type
         EXPECT_EQ(R(M68K_REG_PC), peek32(4 * 4));
       }},
      {"later processors' forms are illegal on every type, the 68020 included", [&] {
         m68k_select_cpu_type(M68K_CPU_68020);
         // The stack pointer and SR are put back at the end of each pass, so each opcode meets the
         // same supervisor state and the same stack.
         for (uint16_t op : {0x4C00, 0x49C0, 0xE8C0, 0x4E7A, 0x06D0, 0x60FF, 0x4A48}) {
           set(D0, 0x55);
           const uint32_t sp = R(A7);
           rig::step({op, 0x0000, 0x0000});
           EXPECT_EQ(R(M68K_REG_PC), peek32(4 * 4)) << std::hex << op;
           // This CPU type pushes eight bytes: SR at sp - 8, the PC at sp - 6 and the format word
           // at sp - 2.
           EXPECT_EQ(peek32(sp - 6), code) << std::hex << op;  // its own address, no word taken
           EXPECT_EQ(R(D0), 0x55u);
           set(A7, sp);
           set(M68K_REG_SR, 0x2700);
         }
         m68k_select_cpu_type(M68K_CPU_68000);
       }},
      {"the 68010 frame carries the format word", [&] {
         m68k_select_cpu_type(M68K_CPU_68010);
         const uint32_t sp = R(A7);
         rig::step({0x4AFC});
         EXPECT_EQ(R(A7), sp - 8);
         // The top four bits are frame format 0 and the rest is the vector offset, 4 * 4 = 0x10
         // for the illegal instruction.
         EXPECT_EQ(peek16(sp - 2), 0x0010u);
         m68k_select_cpu_type(M68K_CPU_68000);
       }},
      {"STOP below a pending level takes it at once", [&] {
         m68k_request_irq(1);  // held by mask 7
         // STOP loads SR with mask 0, which frees the waiting level 1. The CPU leaves the stopped
         // state within the same step, and the saved PC is the instruction after STOP.
         EXPECT_EQ(rig::step({0x4E72, 0x2000}), 4 + 44);  // the entry is charged to this run
         EXPECT_EQ(m68ki_cpu.stopped, 0u);
         EXPECT_EQ(R(M68K_REG_PC), peek32(25 * 4));
         EXPECT_EQ(frame_pc(), code + 4);
       }},
      {"STOP #$2700 waits for level 7; a stopped run forgets interrupt cycles", [&] {
         rig::step({0x4E72, 0x2700});
         EXPECT_EQ(m68ki_cpu.stopped, 1u);
         const uint32_t pc = R(M68K_REG_PC);
         // Stands for entry cycles left over from an earlier interrupt. A stopped CPU uses up the
         // whole budget at once and clears them, so they do not shorten a later run.
         m68ki_cpu.int_cycles = 40;
         EXPECT_EQ(m68k_run(256), 256);
         EXPECT_EQ(m68ki_cpu.int_cycles, 0u);
         EXPECT_EQ(R(M68K_REG_PC), pc);
         // Level 6 is below mask 7 and does not wake the CPU; level 7 passes any mask.
         m68k_request_irq(6);
         EXPECT_EQ(m68ki_cpu.stopped, 1u);
         m68k_request_irq(7);
         EXPECT_EQ(m68ki_cpu.stopped, 0u);
         EXPECT_EQ(R(M68K_REG_PC), peek32(31 * 4));
       }},
      {"an interrupt of 44 cycles leaves 212 of the next run", [&] {
         std::vector<uint16_t> nops(200, 0x4E71);
         const uint32_t handler = 0x3000;
         rig::load_words(handler, nops);
         poke32(26 * 4, handler);
         set(M68K_REG_SR, 0x2000);
         m68k_request_irq(2);
         EXPECT_EQ(m68k_run(256), 256);
         // The entry's 44 cycles come out of this run's 256, which leaves 212, or 53 NOPs of 4
         // cycles and 2 bytes each. The run still reports 256.
         EXPECT_EQ(R(M68K_REG_PC), handler + 2 * 212 / 4);
       }},
      {"acknowledge answers: spurious, a vector, and a cancel", [&] {
         m68k_install_irq_ack_hook(fixed_ack);
         set(M68K_REG_SR, 0x2000);
         // A spurious answer selects vector 24 instead of the autovector of the level. SR must be
         // lowered again before each later request, since the entry raised the mask to 3.
         answer_value = M68K_INT_ACK_SPURIOUS;
         m68k_request_irq(3);
         EXPECT_EQ(R(M68K_REG_PC), peek32(24 * 4));
         set(M68K_REG_SR, 0x2000);
         answer_value = 64;
         m68k_request_irq(3);
         EXPECT_EQ(R(M68K_REG_PC), peek32(64 * 4));
         set(M68K_REG_SR, 0x2000);
         const uint32_t pc = R(M68K_REG_PC), sp = R(A7);
         // Vectors end at 255, so 256 cancels the entry: neither the PC nor the stack moves.
         answer_value = 256;
         m68k_request_irq(3);
         EXPECT_EQ(R(M68K_REG_PC), pc);
         EXPECT_EQ(R(A7), sp);
         m68k_install_irq_ack_hook(nullptr);
       }},
      {"privilege: MOVE USP from user mode traps before touching A0", [&] {
         set(M68K_REG_SR, 0x0000);
         set(A0, 0x1234);
         // The privilege check comes before any operand work, so A0 keeps its value and the frame
         // points at the instruction itself.
         EXPECT_EQ(rig::step({0x4E68}), 34);
         EXPECT_EQ(R(A0), 0x1234u);
         EXPECT_EQ(R(M68K_REG_PC), peek32(8 * 4));
         EXPECT_EQ(frame_pc(), code);
         set(M68K_REG_SR, 0x0000);
         rig::step({0x4E72, 0x2000});  // STOP: no immediate word fetched, not stopped
         EXPECT_EQ(m68ki_cpu.stopped, 0u);
         EXPECT_EQ(frame_pc(), code);
       }},
      {"EORI to SR enters user mode; ANDI releases a pending interrupt", [&] {
         set(A7, 0x1000 + 0x5000);
         set(M68K_REG_USP, 0x2000);
         // Toggling S in 0x2700 clears it. A7 is then saved as the supervisor pointer and replaced
         // by the user pointer.
         rig::step({0x0A7C, 0x2000});
         EXPECT_EQ(R(M68K_REG_ISP), 0x6000u);
         EXPECT_EQ(R(A7), 0x2000u);
         rig::boot();
         m68k_request_irq(2);
         // The AND clears the mask, so the waiting level 2 is taken right after this instruction,
         // and the saved SR already shows mask 0.
         rig::step({0x027C, 0xF8FF});
         EXPECT_EQ(R(M68K_REG_PC), peek32(26 * 4));
         EXPECT_EQ(frame_sr() & 0x700, 0u);
         EXPECT_EQ(frame_pc(), code + 4);
       }},
      {"RTE restores SR and PC", [&] {
         set(A7, 0x6000);
         poke16(0x6000, 0x0015);
         poke32(0x6002, 0x3456);
         set(M68K_REG_USP, 0x4444);
         // The 6-byte frame is popped from the supervisor stack before the stacks are switched:
         // ISP ends at 0x6006, while A7 shows the USP because the restored SR has S clear.
         EXPECT_EQ(rig::step({0x4E73}), 20);
         EXPECT_EQ(R(M68K_REG_PC), 0x3456u);
         EXPECT_EQ(rig::sr(), 0x0015u);
         EXPECT_EQ(R(A7), 0x4444u);
         EXPECT_EQ(R(M68K_REG_ISP), 0x6006u);
       }},
      {"CHK sets N before trapping; a zero divide traps after (A0)+", [&] {
         set(D0, 0xFFFF);
         set(D1, 5);
         // CHK compares D0 with the range 0 to D1, which is 5. The value -1 is too low and sets N;
         // the 6 used below is too high and clears it.
         rig::step({0x4181});
         EXPECT_EQ(frame_sr() & kN, kN);
         EXPECT_EQ(frame_pc(), code + 2);
         set(D0, 6);
         rig::step({0x4181});
         EXPECT_EQ(frame_sr() & kN, 0u);
         set(A0, 0x5000);
         rig::step({0x80D8});  // divu (a0)+,d0
         // The divisor's postincrement is kept although the division traps.
         EXPECT_EQ(R(A0), 0x5002u);
         EXPECT_EQ(R(M68K_REG_PC), peek32(5 * 4));
       }},
      {"MOVE #$FFFF to SR keeps the implemented bits only", [&] {
         rig::step({0x46FC, 0xFFFF});
         // 0xA71F is T1, S, the three mask bits and the five flags; the other bits read back as 0.
         EXPECT_EQ(rig::sr(), 0xA71Fu);
         rig::step({0x44FC, 0x0000});  // move to ccr
         EXPECT_EQ(rig::sr(), 0xA700u);
         rig::step({0x003C, 0x0004});  // ori #4,ccr
         // flag_nz is 0 exactly when Z is set, so setting Z through the CCR has to clear this
         // field.
         EXPECT_EQ(m68ki_cpu.flag_nz, 0u);
       }},
  };
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.name);
    rig::boot();
    s.body();
  }
}

// ---- the run loop --------------------------------------------------------------------------

TEST(M68kSsfRunLoop, Accounting) {
  // 64 NOPs in one run of 256.
  rig::boot();
  rig::load_words(rig::kCode, std::vector<uint16_t>(100, 0x4E71));
  m68ki_cpu.pref_addr = 1;
  EXPECT_EQ(m68k_run(256), 256);
  // At 4 cycles each, 256 cycles are 64 NOPs, or 128 bytes.
  EXPECT_EQ(R(M68K_REG_PC), rig::kCode + 128);
  // A 10-cycle instruction started with 4 left overruns by 6; the next run has its own budget.
  rig::boot();
  std::vector<uint16_t> words(63, 0x4E71);  // 252 cycles of NOPs, then bra.w +2 (10 cycles)
  words.push_back(0x6000);
  words.push_back(0x0002);
  words.push_back(0x4E71);
  rig::load_words(rig::kCode, words);
  m68ki_cpu.pref_addr = 1;
  EXPECT_EQ(m68k_run(256), 256 + 6);
  // A run starts an instruction while cycles remain and lets it finish, so the count can go
  // negative.
  EXPECT_EQ(m68k_cycles_left(), -6);
  EXPECT_EQ(m68k_run(4), 4);  // one NOP: the overrun was not carried
  // BRA.S * ends the slice; BEQ.S * does not.
  rig::boot();
  rig::load_words(rig::kCode, {0x60FE});
  m68ki_cpu.pref_addr = 1;
  // A branch to itself uses up the rest of the slice, and its own 10 cycles come on top.
  EXPECT_EQ(m68k_run(256), 266);
  rig::boot();
  set(M68K_REG_SR, 0x2704);
  rig::load_words(rig::kCode, {0x67FE});
  m68ki_cpu.pref_addr = 1;
  EXPECT_EQ(m68k_run(256), 256);
  // JMP to itself ends the slice too.
  rig::boot();
  // The short absolute operand is sign-extended, so this form reaches the code address only while
  // that lies below 0x8000.
  rig::load_words(rig::kCode, {0x4EF8, (uint16_t)rig::kCode});
  m68ki_cpu.pref_addr = 1;
  EXPECT_EQ(m68k_run(256), 266);
}

TEST(M68kSsfRunLoop, ResetRegistersAndPrefetch) {
  rig::boot();
  set(M68K_REG_SR, 0x0013);
  poke32(0, 0x12340);
  poke32(4, 0x2000);
  m68k_reset();
  EXPECT_EQ(R(A7), 0x12340u);
  EXPECT_EQ(R(M68K_REG_PC), 0x2000u);
  // Reset sets supervisor mode and mask 7 but keeps the flags, here 0x13.
  EXPECT_EQ(rig::sr(), 0x2713u);
  m68k_select_cpu_type(M68K_CPU_68EC020);
  EXPECT_EQ(R(M68K_REG_CPU_TYPE), 3u);
  // The core keeps the type in another encoding than the one callers pass and read back. An
  // unknown type such as 9 is ignored and the old one stays.
  EXPECT_EQ(m68ki_cpu.cpu_type, 4u);
  m68k_select_cpu_type(9);
  EXPECT_EQ(R(M68K_REG_CPU_TYPE), 3u);
  m68k_select_cpu_type(M68K_CPU_68000);
  // A long at PC 0x102 joins the two prefetch longs.
  poke32(0x100, 0xAAAA1111);
  poke32(0x104, 0x2222BBBB);
  set(M68K_REG_PC, 0x102);
  m68ki_cpu.pref_addr = 1;
  // The high word comes from the low half of the long at 0x100 and the low word from the high half
  // of the next one, so the buffer has to be refilled midway.
  EXPECT_EQ(m68k_fetch32(), 0x11112222u);
  EXPECT_EQ(R(M68K_REG_PREF_ADDR), 0x104u);
  // An odd PC fetches the word below it.
  set(M68K_REG_PC, 0x101);
  EXPECT_EQ(m68k_fetch16(), 0xAAAAu);
  EXPECT_EQ(R(M68K_REG_PC), 0x103u);
  // Save and load the whole context.
  std::vector<uint8_t> saved(m68k_state_size());
  EXPECT_EQ(m68k_save_state(saved.data()), saved.size());
  set(D3, 0x5555);
  m68k_load_state(saved.data());
  EXPECT_EQ(R(D3), 0u);
}

// ---- the board's RAM side --------------------------------------------------------------------

TEST(M68kSsfBoard, RamOrderEdgesAndMessages) {
  rig::boot();
  poke16(0x100, 0x1234);
  EXPECT_EQ(ssf_read16(0x100), 0x1234u);
  EXPECT_EQ(ssf_read8(0x100), 0x12u);
  EXPECT_EQ(ssf_read8(0x101), 0x34u);
  // The RAM holds 16-bit words in host order with the low byte first, so a byte access has to flip
  // the lowest address bit.
  EXPECT_EQ(ssf_sound_ram[0x100], 0x34u);  // host order
  ssf_write32(0x200, 0xA1B2C3D4);
  EXPECT_EQ(ssf_read32(0x200), 0xA1B2C3D4u);
  EXPECT_EQ(peek16(0x202), 0xC3D4u);
  // The last bytes of the RAM wrap to its start and touch nothing beyond it.
  ssf_sound_ram[0x7FFFF] = 0x11;
  ssf_sound_ram[0] = 0x22;
  // An unaligned word takes its low byte from the given index and its high byte from the next one,
  // which wraps to 0 here.
  EXPECT_EQ(ssf_read16(0x7FFFF), 0x2211u);
  ssf_write16(0x7FFFF, 0xBBAA);
  EXPECT_EQ(ssf_sound_ram[0x7FFFF], 0xAAu);
  EXPECT_EQ(ssf_sound_ram[0], 0xBBu);
  // Each of these longs has at least one byte beyond the last index, 0x7FFFF.
  for (uint32_t a : {0x7FFFDu, 0x7FFFEu, 0x7FFFFu}) {
    ssf_write32(a, 0x01020304);
    EXPECT_EQ(ssf_read32(a), 0x01020304u) << std::hex << a;
  }
  // Through the CPU: a long at the top of the RAM.
  set(A0, 0x7FFFE);
  set(D0, 0xCAFEBABE);
  // The step executes the store and the run with budget 0 executes the load. The long's high word
  // is at 0x7FFFE and its low word wraps to address 0.
  rig::step({0x2080, 0x2210});  // move.l d0,(a0) / move.l (a0),d1
  m68k_run(0);
  EXPECT_EQ(R(D1), 0xCAFEBABEu);
  EXPECT_EQ(peek16(0), 0xBABEu);
  // Outside the map: reads print and give 0, writes are dropped silently.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ssf_read16(0x080000), 0u);
  ssf_write16(0x080000, 1);
  ssf_write8(0x200000, 1);
  ssf_write32(0x300000, 1);
  EXPECT_EQ(ssf_read8(0x200001), 0u);
  EXPECT_EQ(ssf_read32(0xABCDE0), 0u);
  // The three writes between the reads add no line, and the addresses print in hex without leading
  // zeros.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "R16 @ 80000\nR8 @ 200001\nR32 @ abcde0\n");
}

TEST(M68kSsfBoard, RunawayProgramCounterMessagesAreCapped) {
  // A program counter outside the RAM fetches zero words: one R32 line per new long.
  rig::boot(0x900000);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 100; i++) m68k_run(256);
  std::string out = testing::internal::GetCapturedStdout();
  int lines = 0, r32 = 0;
  // The increment moves past each match; without it find would return the same position for ever.
  for (size_t p = 0; (p = out.find('\n', p)) != std::string::npos; p++) lines++;
  for (size_t p = 0; (p = out.find("R32 @ ", p)) != std::string::npos; p++) r32++;
  EXPECT_EQ(r32, kSsfBusMessageCap);
  // After the last permitted access message there is one further line, which is not an R32 line,
  // and then silence.
  EXPECT_EQ(lines, kSsfBusMessageCap + 1);
  EXPECT_EQ(out.substr(0, 13), "R32 @ 900000\n");
  // A reset grants a fresh allowance.
  testing::internal::CaptureStdout();
  m68k_reset();
  // Eight cycles are enough for a fetch, so a message appears here only if the reset has restored
  // the allowance.
  m68k_run(8);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(0, 6), "R32 @ ");
}

}  // namespace
