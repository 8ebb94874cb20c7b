// The 68000 interpreter: instruction tables (programs assembled with the cross
// assembler, run to their end, registers, sr and memory compared exactly), exception
// frames, the bus with a recording plug-in, the run loops and the error stack.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/m68k/emu68.h"
#include "m68k_asm.h"

namespace {

// The core works directly on this buffer, and all tests share it, so each one starts with an init
// that clears it. The guard bytes behind the RAM take the tail of a word or long access at the
// last address: a long written at 0x7FFFE puts its last two bytes at 0x80000 and 0x80001.
uint8_t g_mem[kEmu68MemorySize + kEmu68GuardBytes];

// The error stack outlives a test, so a message left there would be taken for the next test's own.
void drain_errors() {
  while (EMU68_error_pop()) {
  }
}

// A bound machine: every vector V points at 0x7000 + V, so the handler address tells
// which exception was taken.
void fresh_machine() {
  // Chips and the interrupt source are dropped first, because earlier tests may have left their
  // static plug-ins connected.
  EMU68_io_unplug_all();
  EMU68_set_interrupt_io(nullptr);
  ASSERT_EQ(EMU68_init(g_mem, kEmu68MemorySize), 0);
  // Vectors 0 and 4 stay zero, so a reset restarts at address 0. Vector 0x100 lies outside this
  // loop; load_frame_program sets it for the interrupt tests.
  for (uint32_t v = 8; v < 0x100; v += 4) EMU68_write_l(v, 0x7000 + v);
  drain_errors();
}

// Expected values are hex without a prefix, so "a7=10" would mean 16. Text that does not start
// with a hex digit makes stoul throw.
uint32_t parse_hex(const std::string &s) { return uint32_t(std::stoul(s, nullptr, 16)); }

// Checks "d0=HEX a7=HEX sr=HEX pc=HEX b@ADDR=HEX w@ADDR=HEX l@ADDR=HEX" against the core.
void expect_state(const std::string &expect, const std::string &what) {
  // Tokens are split at white space, so a token must hold no blank around its "=" or "@".
  std::istringstream in(expect);
  std::string tok;
  while (in >> tok) {
    size_t eq = tok.find('=');
    // An ASSERT leaves only the function it stands in, so a malformed token ends this check while
    // the caller goes on.
    ASSERT_NE(eq, std::string::npos) << tok;
    std::string key = tok.substr(0, eq);
    uint32_t want = parse_hex(tok.substr(eq + 1)), got;
    // The size test keeps longer keys away from the register arrays. Registers are compared over
    // all 32 bits, so a row also checks that a byte or word operation kept the upper part: move.b
    // #0x80 into 12345600 must give 12345680.
    if (key[0] == 'd' && key.size() == 2) got = emu68.d[key[1] - '0'];
    else if (key[0] == 'a' && key.size() == 2) got = emu68.a[key[1] - '0'];
    else if (key == "sr") got = emu68.sr;
    else if (key == "pc") got = emu68.pc;
    else if (key[1] == '@') {
      // Memory is read through the bus, so an address here obeys the same mirroring and io rules
      // as one used by a program.
      uint32_t addr = parse_hex(key.substr(2));
      got = key[0] == 'b' ? EMU68_read_b(addr) : key[0] == 'w' ? EMU68_read_w(addr) : EMU68_read_l(addr);
    } else {
      FAIL() << "bad key " << key;
    }
    EXPECT_EQ(got, want) << what << ": " << key << " is 0x" << std::hex << got << ", want 0x" << want;
  }
}

// Marks a row that gives no stop address of its own; run_case then computes the end from the code
// size.
constexpr uint32_t kEnd = 0xFFFFFFFF;

// One table row. The defaulted members come last, so a plain row needs only its three strings, and
// a row that gives a message must give a stop too, if only kEnd.
struct Case {
  const char *name;
  const char *source;   // runs from 0x8000 to its end
  const char *expect;
  // Rows that expect an exception stop at the handler address, 0x7000 plus the vector: 0x7010 for
  // an illegal instruction, 0x70BC for trap #15. The handler itself holds no code and is not run.
  uint32_t stop = kEnd;  // run until this pc instead of the program's end
  // Null means that the run must leave no error at all.
  const char *message = nullptr;  // newest error expected after the run
};

// Runs one row on a fresh machine. Code sits at 0x8000, test data around 0x3000, handler addresses
// from 0x7008 to 0x70FC and the stack below 0x7FFFC, so a row's parts do not overwrite each other.
void run_case(const Case &c) {
  fresh_machine();
  std::vector<uint8_t> code = qztest::assemble68(c.source);
  ASSERT_FALSE(code.empty()) << c.name << ": does not assemble";
  ASSERT_EQ(EMU68_copy_to_memory(0x8000, code.data(), uint32_t(code.size())), 0);
  emu68.pc = 0x8000;
  // A program ends by running past its last instruction: six bytes of code stop at 0x8006.
  uint32_t stop = c.stop != kEnd ? c.stop : 0x8000 + uint32_t(code.size());
  // A nonzero result means that the stop address was not reached, in which case the state is not
  // worth comparing.
  ASSERT_EQ(EMU68_run_until(stop), 0) << c.name;
  expect_state(c.expect, c.name);
  const char *msg = EMU68_error_pop();
  // Without an expected message, a stray error fails the row even when its registers and memory
  // are right.
  if (c.message) EXPECT_STREQ(msg ? msg : "(none)", c.message) << c.name;
  else EXPECT_EQ(msg, nullptr) << c.name << ": " << msg;
}

// Tests of this fixture need the cross assembler. Those declared with plain TEST write their
// opcodes by hand and run without it.
class M68k : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the assembler
    // reports skipped tests instead of failed ones.
    if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed (binutils-m68k-linux-gnu)";
  }
  void run_all(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      // The trace puts the row's name on failures raised inside the helpers. A failed ASSERT in
      // run_case ends that row only, and the loop goes on to the next.
      SCOPED_TRACE(c.name);
      run_case(c);
    }
  }
};

// Flags in sr: X 10, N 8, Z 4, V 2, C 1; registers are set up before sr, since MOVE
// changes the flags.
TEST_F(M68k, MoveBitsAndImmediates) {
  // Most rows preset sr to show which flags change: move.b #0x80 turns 2710 into 2718, N set and X
  // kept. cmpi.w #5 with 3 gives -2, so N and C join X as 2719. A bit number counts modulo 32 in a
  // register but modulo 8 in memory, so btst #9 tests bit 1 there. Rows with .word give the opcode
  // directly, mainly for encodings that should be refused. The last row expects an error message
  // but no exception: the run goes on to its end.
  run_all({
      {"move.b 0x80 into d0", "move.l #0x12345600,d0\n move.w #0x2710,sr\n move.b #0x80,d0", "d0=12345680 sr=2718"},
      {"movea.w sign-extends, flags kept", "move.w #0x2705,sr\n movea.w #0x8000,a0", "a0=FFFF8000 sr=2705"},
      {"byte movea of line 1", "move.w #0x2700,sr\n .word 0x107c,0x0080", "a0=FFFFFF80 sr=2700"},
      {"move.l (a0)+,-(a0)", "move.l #0x11223344,0x3000\n lea 0x3000,a0\n move.l (a0)+,-(a0)", "a0=3000 l@3000=11223344"},
      {"byte (a7)+ and -(a7) move a7 by 2", "move.b (a7)+,d0\n move.l a7,a1\n move.b d0,-(a7)", "a1=7FFFE a7=7FFFC"},
      {"btst #9,d0", "move.l #0x200,d0\n move.w #0x2704,sr\n btst #9,d0", "sr=2700"},
      {"btst #9,(a0) tests bit 1", "move.b #2,0x3000\n lea 0x3000,a0\n move.w #0x2704,sr\n btst #9,(a0)", "sr=2700"},
      {"bset on a set bit", "move.b #0x10,0x3000\n lea 0x3000,a0\n move.w #0x2704,sr\n bset #4,(a0)", "sr=2700 b@3000=10"},
      {"bchg/bclr d0", "move.l #0x80000001,d0\n bchg #31,d0\n bclr #0,d0\n moveq #3,d1\n bset d1,d0", "d0=8"},
      {"ori #0x700,sr in user mode", "move.w #0x0000,sr\n ori.w #0x0700,sr", "sr=700"},
      {"andi #0,ccr clears bits 5-7", "move.w #0x27ff,sr\n andi.b #0,ccr", "sr=2700"},
      {"eori ccr", "move.w #0x2700,sr\n eori.b #0x15,ccr", "sr=2715"},
      {"cmpi.w #5,d1 with 3", "moveq #3,d1\n move.w #0x2710,sr\n cmpi.w #5,d1", "d1=3 sr=2719"},
      {"subi.l #1,(a0)+", "move.l #5,0x3000\n lea 0x3000,a0\n subi.l #1,(a0)+", "a0=3004 l@3000=4"},
      {"addi.b overflow", "moveq #0x7f,d0\n addi.b #1,d0", "d0=80 sr=270A"},
      {"eori.w to memory", "move.w #0xff00,0x3000\n eori.w #0x0ff0,0x3000", "w@3000=F0F0 sr=2708"},
      {"movep.w and movep.l", "move.l #0x11223344,d0\n lea 0x3000,a1\n movep.l d0,1(a1)\n movep.w 1(a1),d1\n movep.l 1(a1),d2",
       "b@3001=11 b@3003=22 b@3005=33 b@3007=44 d1=1122 d2=11223344"},
      {"ori size 3 is illegal", ".word 0x00c0", "a7=7FFF6 w@7FFF6=2700 l@7FFF8=8002 sr=2700", 0x7010, "Illegal pc:008002"},
      {"immediate with reg9 7 is illegal", ".word 0x0e00,0x0000", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
      {"btst on an address register reaches get_ea_bad", ".word 0x0808,0x0001", "pc=8004", kEnd, "get_ea(0)"},
  });
}

// Opcodes with 4 in the top four bits: single operand instructions, movem, the stack and control
// instructions, plus nbcd and chk.
TEST_F(M68k, LineFour) {
  // An exception takes six bytes from a7 = 7FFFC: sr as a word at 7FFF6 and the return address at
  // 7FFF8. Trapv after a four byte move to sr therefore stacks 8006. The extended operations clear
  // Z on a nonzero result but do not set it on zero, hence the pairs of rows that differ in Z
  // alone. Nbcd of 1 is 0 - 1 in decimal, which gives 99 with X and C. Link pushes a6 at 7FFF8,
  // copies that address to a6 and then lowers a7 by 8 to 7FFF0.
  run_all({
      {"clr.w d0", "move.l #0x12345678,d0\n move.w #0x271b,sr\n clr.w d0", "d0=12340000 sr=2714"},
      {"neg.b 0x80", "move.l #0x80,d0\n neg.b d0", "d0=80 sr=271B"},
      {"negx.l 0 with X", "moveq #0,d0\n move.w #0x2710,sr\n negx.l d0", "d0=FFFFFFFF sr=2719"},
      {"negx.l 0 keeps Z set", "moveq #0,d0\n move.w #0x2704,sr\n negx.l d0", "d0=0 sr=2704"},
      {"negx.l 0 keeps Z clear", "moveq #0,d0\n move.w #0x2700,sr\n negx.l d0", "d0=0 sr=2700"},
      {"tst.l (a0)+", "lea 0x3000,a0\n move.w #0x2700,sr\n tst.l (a0)+", "a0=3004 sr=2704"},
      {"tst.b 0x80 keeps X", "move.l #0x80,d0\n move.w #0x2710,sr\n tst.b d0", "sr=2718"},
      {"not.b 0xff", "move.l #0x1ff,d0\n not.b d0", "d0=100 sr=2704"},
      {"not.l 0", "moveq #0,d0\n not.l d0", "d0=FFFFFFFF sr=2708"},
      {"swap", "move.l #0x12345678,d0\n swap d0", "d0=56781234 sr=2700"},
      {"ext.w", "move.l #0x12345680,d0\n ext.w d0", "d0=1234FF80 sr=2708"},
      {"ext.l negative", "move.l #0x8000,d0\n ext.l d0", "d0=FFFF8000 sr=2708"},
      {"ext.l to zero", "move.l #0xffff0000,d0\n ext.l d0", "d0=0 sr=2704"},
      {"movem.l d0/a0,-(a0) stores the old a0", "move.l #0xaabbccdd,d0\n lea 0x3010,a0\n movem.l d0/a0,-(a0)",
       "a0=3008 l@3008=AABBCCDD l@300C=3010"},
      {"movem.w (a0)+ sign-extends", "move.l #0x8001fff0,0x3000\n lea 0x3000,a0\n movem.w (a0)+,d0/a1",
       "d0=FFFF8001 a1=FFFFFFF0 a0=3004"},
      {"movem.l (a0)+,a0", "move.l #0x12345678,0x3000\n lea 0x3000,a0\n movem.l (a0)+,a0", "a0=3004"},
      {"movem empty mask", "lea 0x3000,a0\n moveq #7,d0\n .word 0x4cd8,0x0000", "a0=3000 d0=7"},
      {"movem.l to (a0) and back", "moveq #1,d0\n moveq #2,d1\n lea 0x3000,a0\n movem.l d0-d1,(a0)\n moveq #0,d0\n moveq #0,d1\n movem.l (a0),d0-d1",
       "d0=1 d1=2 a0=3000 l@3000=1 l@3004=2"},
      {"move to ccr", "move.l #0x1234,d0\n move.w #0x2700,sr\n move.w d0,ccr", "sr=2734"},
      {"move from sr", "move.l #0xffffffff,d0\n move.w #0x2715,sr\n move.w sr,d0", "d0=FFFF2715"},
      {"rtr pops only the ccr", "lea ret,a0\n move.l a0,-(a7)\n move.w #0xff1f,-(a7)\n rtr\nret:", "sr=271F a7=7FFFC"},
      {"chk negative", "move.l #0xffff,d0\n moveq #10,d1\n move.w #0x2700,sr\n chk.w d1,d0", "sr=2708 w@7FFF6=2708", 0x7018},
      {"chk above bound", "moveq #11,d0\n moveq #10,d1\n move.w #0x2708,sr\n chk.w d1,d0", "sr=2700", 0x7018},
      {"chk in bounds", "moveq #10,d0\n moveq #10,d1\n chk.w d1,d0", "a7=7FFFC"},
      {"trap #15", "trap #15", "a7=7FFF6 l@7FFF8=8002", 0x70BC},
      {"trap #0", "trap #0", "l@7FFF8=8002", 0x7080},
      {"trapv without V", "move.w #0x2700,sr\n trapv", "a7=7FFFC"},
      {"trapv with V", "move.w #0x2702,sr\n trapv", "l@7FFF8=8006", 0x701C},
      {"link and unlk", "move.l #0x1234,a6\n link a6,#-8\n move.l a6,d0\n move.l a7,d1\n unlk a6",
       "d0=7FFF8 d1=7FFF0 a6=1234 a7=7FFFC"},
      {"stop loads sr", "stop #0x2300", "sr=2300 pc=8004"},
      {"reset restarts at 0", "moveq #5,d0\n reset", "pc=0 sr=2700 a7=7FFFC d0=0", 0},
      {"illegal", "illegal", "a7=7FFF6 w@7FFF6=2700 l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
      {"tas (a0)", "lea 0x3000,a0\n move.w #0x2700,sr\n tas (a0)", "sr=2704 b@3000=80"},
      {"nbcd 1", "moveq #1,d0\n move.w #0x2704,sr\n nbcd d0", "d0=99 sr=2711"},
      {"nbcd 0 with X", "moveq #0,d0\n move.w #0x2714,sr\n nbcd d0", "d0=99 sr=2711"},
      {"nbcd 0 keeps Z", "moveq #0,d0\n move.w #0x2704,sr\n nbcd d0", "d0=0 sr=2704"},
      {"jsr pushes the address after it", "jsr sub(pc)\nsub: move.l (a7)+,d0", "d0=8004"},
      {"jsr abs.l", ".word 0x4eb9,0,0x8006\n move.l (a7)+,d0", "d0=8006"},
      {"pea", "pea 0x1234\n move.l (a7)+,d0", "d0=1234"},
      {"move usp", "move.l #0x5000,a0\n move.l a0,usp\n move.l usp,a1", "a1=5000"},
      {"slot 0x4e74 is illegal", ".word 0x4e74", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
      {"move from ccr slot is illegal", ".word 0x42c0", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
      {"lea with (a0)+ is illegal", ".word 0x41d8", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
      {"tas mode 7 reg 2 is illegal", ".word 0x4afa", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
  });
}

// Quick arithmetic, conditions, the decrement loops, branches and moveq.
TEST_F(M68k, LinesFiveToSeven) {
  // Dbf counts in the low word alone: 12340000 becomes 1234FFFF and ends the loop, and a start of
  // 9 makes ten passes. A true condition, as in dbeq with Z set, leaves the counter alone and
  // falls through. F8 + 8 wraps a byte to 0 with X, Z and C, giving 2715. On an address register
  // subq works on 32 bits and keeps the flags.
  run_all({
      {"addq.b #8 wraps", "move.l #0x123456f8,d0\n addq.b #8,d0", "d0=12345600 sr=2715"},
      {"subq.w #1,a0 is 32-bit", "move.l #0x10000,a0\n move.w #0x271f,sr\n subq.w #1,a0", "a0=FFFF sr=271F"},
      {"addq.l #1,(a0)+", "move.l #0xffffffff,0x3000\n lea 0x3000,a0\n addq.l #1,(a0)+", "a0=3004 l@3000=0 sr=2715"},
      {"st d0", "moveq #0,d0\n st d0", "d0=FF"},
      {"sf (a0) writes 0", "move.b #0x55,0x3000\n lea 0x3000,a0\n sf (a0)", "b@3000=0"},
      {"shi / sls", "move.w #0x2700,sr\n shi d0\n sls d1", "d0=FF d1=0"},
      {"dbf ends the loop at -1", "move.l #0x12340000,d0\n moveq #0,d1\n dbf d0,t\n moveq #1,d1\nt:", "d0=1234FFFF d1=1"},
      {"dbf branches", "move.l #0x12340005,d0\n moveq #0,d1\n dbf d0,t\n moveq #1,d1\nt:", "d0=12340004 d1=0"},
      {"dbeq with Z set", "moveq #5,d0\n moveq #0,d1\n move.w #0x2704,sr\n dbeq d0,t\n moveq #1,d1\nt:", "d0=5 d1=1"},
      {"dbf loop counts", "moveq #0,d1\n moveq #9,d0\nl: addq.l #1,d1\n dbf d0,l", "d1=A d0=FFFF"},
      {"bsr.w pushes the address after the displacement", "bsr.w s\ns: move.l (a7)+,d0", "d0=8004"},
      {"bsr.s pushes the address after the opcode", "bsr.s s\n nop\ns: move.l (a7)+,d0", "d0=8002"},
      {"bne.w not taken with Z", "moveq #0,d1\n move.w #0x2704,sr\n bne.w t\n moveq #1,d1\nt:", "d1=1"},
      {"bgt / blt", "moveq #0,d1\n moveq #1,d0\n cmp.l #2,d0\n blt.s a\n moveq #9,d1\na: bgt.s b\n addq.l #2,d1\nb:", "d1=2"},
      {"moveq #-1", "moveq #-1,d0", "d0=FFFFFFFF sr=2708"},
      {"moveq with bit 8 set", ".word 0x7101", "d0=1 sr=2700"},
  });
}

// The displacement counts from the word after the opcode: 0x8002 - 2 is 0x8000 again. A table row
// cannot hold this, since the program would not reach its end, so a single step is checked.
TEST_F(M68k, BranchToItself) {
  fresh_machine();
  EMU68_write_w(0x8000, 0x60FE);
  emu68.pc = 0x8000;
  EMU68_step();
  EXPECT_EQ(emu68.pc, 0x8000u);
}

// Or, the divisions, subtraction, comparison, eor and sbcd, and the trap for opcodes that start
// with A.
TEST_F(M68k, LinesEightToB) {
  // A division leaves the remainder in the high word and the quotient in the low one: 10001 / 2
  // gives 0001 8000, with N from bit 15 of the quotient. When the quotient does not fit in 16
  // bits, d0 stays and V is set. Division by zero stacks the old sr 2000 while the handler runs
  // with 2700. In subx.b -(a7),-(a7) each step is 2, so the source is read at 7FFFA and the
  // destination at 7FFF8: 9 - 2 = 7.
  run_all({
      {"or.b", "move.l #0x1234560f,d0\n moveq #0x70,d1\n add.b d1,d1\n move.w #0x2710,sr\n or.b d1,d0", "d0=123456EF sr=2718"},
      {"divu", "move.l #0x10001,d0\n moveq #2,d1\n divu.w d1,d0", "d0=18000 sr=2708"},
      {"divu overflow", "move.l #0x20000,d0\n moveq #1,d1\n divu.w d1,d0", "d0=20000 sr=2702"},
      {"divs -7/2", "moveq #-7,d0\n moveq #2,d1\n divs.w d1,d0", "d0=FFFFFFFD sr=2708"},
      {"divs overflow sets Z", "move.l #0x20000,d0\n moveq #1,d1\n divs.w d1,d0", "d0=20000 sr=2706"},
      {"divs 0x80000000 / -1", "move.l #0x80000000,d0\n moveq #-1,d1\n divs.w d1,d0", "d0=80000000 sr=270E"},
      {"divu by zero", "move.l #0x1234,d0\n moveq #0,d1\n move.w #0x2000,sr\n divu.w d1,d0",
       "d0=1234 a7=7FFF6 w@7FFF6=2000 l@7FFF8=800E sr=2700", 0x7014},
      {"sub.w", "moveq #0,d0\n moveq #1,d1\n sub.w d1,d0", "d0=FFFF sr=2719"},
      {"subx.l", "moveq #5,d0\n moveq #2,d1\n move.w #0x2714,sr\n subx.l d1,d0", "d0=2 sr=2700"},
      {"subx.l to 0 keeps Z set", "moveq #3,d0\n moveq #2,d1\n move.w #0x2714,sr\n subx.l d1,d0", "d0=0 sr=2704"},
      {"subx.l to 0 keeps Z clear", "moveq #3,d0\n moveq #2,d1\n move.w #0x2710,sr\n subx.l d1,d0", "d0=0 sr=2700"},
      {"subx.b -(a7),-(a7)", "move.b #2,0x7fffa\n move.b #9,0x7fff8\n move.w #0x2700,sr\n subx.b -(a7),-(a7)", "a7=7FFF8 b@7FFF8=7 sr=2700"},
      {"suba.w", "move.l #0xffff,d1\n move.l #0x1000,a0\n move.w #0x2715,sr\n suba.w d1,a0", "a0=1001 sr=2715"},
      {"cmp.b", "moveq #1,d0\n moveq #2,d1\n move.w #0x2710,sr\n cmp.b d1,d0", "d0=1 sr=2719"},
      {"cmp.l equal", "moveq #1,d0\n moveq #1,d1\n move.w #0x2711,sr\n cmp.l d1,d0", "sr=2714"},
      {"cmpa.w", "move.l #0xffff,d0\n move.l #0xffffffff,a0\n cmpa.w d0,a0", "sr=2704"},
      {"cmpm.b", "move.b #5,0x3000\n move.b #5,0x3100\n lea 0x3000,a0\n lea 0x3100,a1\n cmpm.b (a0)+,(a1)+", "a0=3001 a1=3101 sr=2704"},
      {"cmpm.l", "lea 0x3000,a0\n lea 0x3100,a1\n cmpm.l (a0)+,(a1)+", "a0=3004 a1=3104"},
      {"eor.l equal", "move.l #0x1234,d0\n move.l d0,d1\n eor.l d1,d0", "d0=0 sr=2704"},
      {"sbcd", "moveq #0x10,d0\n moveq #1,d1\n move.w #0x2704,sr\n sbcd d1,d0", "d0=9 sr=2700"},
      {"sbcd borrow", "moveq #0,d0\n moveq #1,d1\n sbcd d1,d0", "d0=99 sr=2711"},
      {"sbcd -(a1),-(a0)", "move.w #0x4215,0x3000\n lea 0x3001,a0\n lea 0x3002,a1\n move.w #0x2700,sr\n sbcd -(a1),-(a0)",
       "a0=3000 a1=3001 b@3000=27"},
      {"line a", ".word 0xa000", "a7=7FFF6 l@7FFF8=8002 w@7FFF6=2700", 0x7028},
      {"or.b to an address register slot is illegal", ".word 0x8008", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
  });
}

// And, the multiplications, exg, addition, abcd, shifts and rotates, and the trap for opcodes that
// start with F.
TEST_F(M68k, LinesCToF) {
  // A shift count in a register is taken modulo 64, so lsl.w by 64 acts like 0: the value stays
  // and C is cleared. A count of 16 on a word still shifts the last bit out into X and C. Roxl by
  // 0 copies X to C. Roxr.b turns a ring of eight bits plus X, so a count of 9 brings back both.
  // Abcd adds X as well: 45 + 38 + 1 = 84.
  run_all({
      {"and.w", "move.l #0x1234ffff,d0\n move.l #0x0f0f,d1\n move.w #0x2710,sr\n and.w d1,d0", "d0=12340F0F sr=2710"},
      {"mulu", "move.l #0xffff,d0\n move.l #0xffff,d1\n mulu.w d1,d0", "d0=FFFE0001 sr=2708"},
      {"muls", "move.l #0xffff,d0\n move.l #0xffff,d1\n muls.w d1,d0", "d0=1 sr=2700"},
      {"exg", "moveq #1,d0\n moveq #2,d1\n moveq #3,d2\n move.l #4,a3\n exg d0,d1\n exg d0,d0\n exg d2,a3\n exg a1,a1",
       "d0=2 d1=1 d2=4 a3=3"},
      {"add.b overflow", "moveq #0x7f,d0\n moveq #1,d1\n add.b d1,d0", "d0=80 sr=270A"},
      {"addx.l keeps Z set", "moveq #-1,d0\n moveq #0,d1\n move.w #0x2714,sr\n addx.l d1,d0", "d0=0 sr=2715"},
      {"addx.l keeps Z clear", "moveq #-1,d0\n moveq #0,d1\n move.w #0x2710,sr\n addx.l d1,d0", "d0=0 sr=2711"},
      {"addx.b -(a1),-(a0)", "move.w #0x1020,0x3000\n lea 0x3001,a0\n lea 0x3002,a1\n move.w #0x2710,sr\n addx.b -(a1),-(a0)",
       "a0=3000 a1=3001 b@3000=31"},
      {"adda.w", "move.l #0x8000,d1\n move.l #0x10000,a0\n adda.w d1,a0", "a0=8000"},
      {"abcd", "moveq #0x45,d0\n moveq #0x38,d1\n move.w #0x2710,sr\n abcd d1,d0", "d0=84 sr=2700"},
      {"abcd carry", "move.l #0x99,d0\n moveq #1,d1\n move.w #0x2704,sr\n abcd d1,d0", "d0=0 sr=2715"},
      {"ror.w #8", "move.l #0x1234,d0\n ror.w #8,d0", "d0=3412 sr=2700"},
      {"ror.b #8", "move.l #0x81,d0\n ror.b #8,d0", "d0=81 sr=2709"},
      {"roxr.l #1 into X", "moveq #1,d0\n move.w #0x2700,sr\n roxr.l #1,d0", "d0=0 sr=2715"},
      {"roxr.l #1 from X", "move.l #0x80,d0\n move.w #0x2710,sr\n roxr.l #1,d0", "d0=80000040 sr=2708"},
      {"roxr.b 9 comes back", "moveq #0x5a,d0\n moveq #9,d1\n move.w #0x2710,sr\n roxr.b d1,d0", "d0=5A sr=2711"},
      {"lsr.l by 33", "moveq #-1,d0\n moveq #33,d1\n lsr.l d1,d0", "d0=0 sr=2704"},
      {"lsl.w by 16", "move.l #0x8001,d0\n moveq #16,d1\n lsl.w d1,d0", "d0=0 sr=2715"},
      {"lsr.w by 16", "move.l #0x8001,d0\n moveq #16,d1\n lsr.w d1,d0", "d0=0 sr=2715"},
      {"lsl.w by 0", "move.l #0x1234,d0\n moveq #0,d1\n move.w #0x2711,sr\n lsl.w d1,d0", "d0=1234 sr=2710"},
      {"lsl.w by 64", "move.l #0x1234,d0\n moveq #64,d1\n move.w #0x2711,sr\n lsl.w d1,d0", "d0=1234 sr=2710"},
      {"roxl.w by 0", "move.l #0x1234,d0\n moveq #0,d1\n move.w #0x2710,sr\n roxl.w d1,d0", "d0=1234 sr=2711"},
      {"asl.b #1 overflow", "moveq #0x40,d0\n asl.b #1,d0", "d0=80 sr=270A"},
      {"asl.l #1 of c0000000", "move.l #0xc0000000,d0\n asl.l #1,d0", "d0=80000000 sr=2719"},
      {"asl.l by 40", "moveq #1,d0\n moveq #40,d1\n asl.l d1,d0", "d0=0 sr=2706"},
      {"asr.w #4", "move.l #0x8000,d0\n asr.w #4,d0", "d0=F800 sr=2708"},
      {"asr.l by 40", "move.l #0x80000000,d0\n moveq #40,d1\n asr.l d1,d0", "d0=FFFFFFFF sr=2719"},
      {"rol.l by 32", "move.l #0x80000001,d0\n moveq #32,d1\n rol.l d1,d0", "d0=80000001 sr=2709"},
      {"lsr (a0)", "move.w #0x8001,0x3000\n lea 0x3000,a0\n lsr.w (a0)", "w@3000=4000 sr=2711"},
      {"asl (a0)", "move.w #0x4000,0x3000\n lea 0x3000,a0\n asl.w (a0)", "w@3000=8000 sr=270A"},
      {"line f", ".word 0xf000", "a7=7FFF6 l@7FFF8=8002", 0x702C},
      {"and.b from an address register is illegal", ".word 0xc008", "l@7FFF8=8002", 0x7010, "Illegal pc:008002"},
  });
}

// Effective addresses, mostly observed through lea, which loads the address itself.
TEST_F(M68k, AddressingModes) {
  // A pc relative base is the address of the extension word: 8002 - 2 = 8000. Bit 11 of an index
  // extension word selects the long index: 9801 gives 100 + 20 + 1 = 121, while 9001 takes the low
  // word FFFF as -1 and gives 100 - 1 + 1. In the last row addq.w #1 has an immediate as
  // destination and changes the extension word in place, 5 to 6.
  run_all({
      {"d16(pc) of -2", ".word 0x41fa,0xfffe", "a0=8000"},
      {"d8(a0,a1.l)", "move.l #0x100,a0\n move.l #0x20,a1\n .word 0x41f0,0x9801", "a0=121"},
      {"d8(a0,a1.w) sign-extends", "move.l #0x100,a0\n move.l #0x1ffff,a1\n .word 0x41f0,0x9001", "a0=100"},
      {"d8(pc,d0.w)", "moveq #4,d0\n lea t-2(pc,d0.w),a0\n nop\nt:", "a0=800A"},
      {"abs.w sign-extends", ".word 0x41f8,0x8240", "a0=FFFF8240"},
      {"immediate destination is written", ".word 0x527c,0x0005", "w@8002=6"},
  });
}

// A byte immediate is the low byte of its extension word.
TEST_F(M68k, ImmediateByteIsTheLowByte) {
  // The words are written by hand, so the result does not depend on how an assembler encodes the
  // immediate.
  fresh_machine();
  // move.b #$12,d0 = 103C 0012
  EMU68_write_w(0x8000, 0x103C);
  // In memory this is 00 at 0x8002 and 12 at 0x8003, so taking the first byte would load 0. The pc
  // must still move over the whole word.
  EMU68_write_w(0x8002, 0x0012);
  emu68.pc = 0x8000;
  EMU68_step();
  EXPECT_EQ(emu68.d[0], 0x12u);
  EXPECT_EQ(emu68.pc, 0x8004u);
}

// ---- run loop, memory and errors ---------------------------------------------------------

TEST(M68kCore, InitRefusals) {
  static uint8_t small[0x40003];
  // The messages also pin the order of the checks: 0x1000001 and 0x1FFFF are not powers of 2
  // either, yet the range message must come first. 0x30000 lies within the range and so reaches
  // the power of 2 check.
  struct Row {
    uint32_t size;
    const char *message;
  } rows[] = {
      {0x40000, "EMU68_init : memory amount incompatible with EMU68 version"},
      {0x1000000, "EMU68_init : memory amount incompatible with EMU68 version"},
      {0x1000001, "EMU68_init : memory amount must be < 16mb"},
      {0x30000, "EMU68_init : memory amount must be a power of 2"},
      {0x1FFFF, "EMU68_init : memory amount must be >= 128Kb"},
  };
  for (const Row &r : rows) {
    drain_errors();
    // A marker that a clearing init would wipe.
    small[5] = 0x55;
    EXPECT_LT(EMU68_init(small, r.size), 0);
    const char *m = EMU68_error_pop();
    EXPECT_STREQ(m ? m : "", r.message) << std::hex << r.size;
    // This size is refused late, after the mask was set from it, but the buffer must still be
    // untouched.
    if (r.size == 0x40000) {
      EXPECT_EQ(emu68.memory_mask, 0x3FFFFu);
      EXPECT_EQ(small[5], 0x55);
    }
  }
  EXPECT_LT(EMU68_init(nullptr, 0x80000), 0);
  EXPECT_STREQ(EMU68_error_pop(), "EMU68_init : NULL pointer");
  EXPECT_EQ(emu68.memory, nullptr);

  // This is a guard byte behind the 0x80000 bytes of RAM; init must clear the guard as well.
  g_mem[0x80002] = 9;
  ASSERT_EQ(EMU68_init(g_mem, 0x80000), 0);
  EXPECT_EQ(g_mem[0x80002], 0);
  EXPECT_EQ(emu68.pc, 0u);
  EXPECT_EQ(emu68.sr, 0x2700u);
  EXPECT_EQ(emu68.a[7], 0x7FFFCu);
  // An OR is zero only if all its terms are. The loop leaves out a7, which starts at 0x7FFFC, so
  // d7 is added separately.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(emu68.a[i] | emu68.d[i] | emu68.d[7], 0u);
}

TEST(M68kCore, CheckMemory) {
  fresh_machine();
  // 0x7FF00 + 0x100 is 0x80000, which masks to 0, below the start. A block that reaches exactly to
  // the end of the RAM is therefore refused, and 0xFF is the longest one accepted from here.
  EXPECT_LT(EMU68_check_memory(0x7FF00, 0x100), 0);
  EXPECT_STREQ(EMU68_error_pop(), "68K memory overflow :($7FF00-$0)");
  EXPECT_LT(EMU68_check_memory(0, 0x80001), 0);
  EXPECT_STREQ(EMU68_error_pop(), "Not enought 68K memory ($80001>$80000)");
  EXPECT_EQ(EMU68_check_memory(0x7FF00, 0xFF), 0);
  // A start beyond the memory whose masked end looks fine is refused too.
  uint8_t block[0x100] = {1};
  EXPECT_LT(EMU68_copy_to_memory(0x100000, block, sizeof block), 0);
  // The start is inside the memory but the second byte is not.
  EXPECT_LT(EMU68_copy_to_memory(0x7FFFF, block, 2), 0);
  EXPECT_LT(EMU68_copy_from_memory(block, 0xFFFFFF00, 0x80), 0);
  // The three refused copies left their messages on the stack.
  drain_errors();
  EXPECT_EQ(EMU68_copy_to_memory(0x1000, block, 4), 0);
  // The address is masked to the RAM size: 0x81000 reads 0x1000, where the first byte of the block
  // went.
  EXPECT_EQ(EMU68_peek(0x81000), 1);
  // Poke returns the byte it stored.
  EXPECT_EQ(EMU68_poke(0x1001, 7), 7);
  EXPECT_EQ(EMU68_read_w(0x1000), 0x0107u);
}

// A fifth push drops the oldest message. Push itself returns a negative value, so a failing
// function can return its result directly.
TEST(M68kCore, ErrorStackKeepsTheNewestFour) {
  drain_errors();
  for (int i = 1; i <= 5; ++i) EXPECT_LT(EMU68_error_push("message %d", i), 0);
  EXPECT_STREQ(EMU68_error_pop(), "message 5");
  EXPECT_STREQ(EMU68_error_pop(), "message 4");
  EXPECT_STREQ(EMU68_error_pop(), "message 3");
  EXPECT_STREQ(EMU68_error_pop(), "message 2");
  EXPECT_EQ(EMU68_error_pop(), nullptr);
  // Formatted text longer than a slot is cut to 127 characters.
  std::string longer(300, 'x');
  EMU68_error_push("%s", longer.c_str());
  EXPECT_EQ(strlen(EMU68_error_pop()), 127u);
}

TEST(M68kCore, RegisterExchange) {
  fresh_machine();
  EMU68_regs r;
  EMU68_get_registers(&r);
  EXPECT_EQ(r.a[7], 0x7FFFCu);
  // The structure is a copy: edits reach the core only through EMU68_set_registers.
  r.d[3] = 0x33;
  r.pc = 0x1234;
  r.usp = 9;
  EMU68_set_registers(&r);
  // Null must be ignored both ways; the checks below show that the state set before is still
  // there.
  EMU68_set_registers(nullptr);
  EMU68_get_registers(nullptr);
  EXPECT_EQ(emu68.d[3], 0x33u);
  EXPECT_EQ(emu68.pc, 0x1234u);
  EXPECT_EQ(emu68.usp, 9u);
  EXPECT_EQ(EMU68_debug_mode(), 0);
}

// ---- bus and plug-ins ---------------------------------------------------------------------

struct Access {
  char kind;  // b w l (reads), B W L (writes)
  // The value is recorded as 0 for reads. The cycle is the stamp the core hands to the chip with
  // the access.
  uint32_t addr, value, cycle;
};
std::vector<Access> g_log;
// Each read width returns a different constant, so the value alone shows which slot the bus
// called.
uint32_t rec_rb(uint32_t a, uint32_t c) { g_log.push_back({'b', a, 0, c}); return 0x5A; }
uint32_t rec_rw(uint32_t a, uint32_t c) { g_log.push_back({'w', a, 0, c}); return 0x1234; }
uint32_t rec_rl(uint32_t a, uint32_t c) { g_log.push_back({'l', a, 0, c}); return 0x12345678; }
void rec_wb(uint32_t a, uint32_t v, uint32_t c) { g_log.push_back({'B', a, v, c}); }
void rec_ww(uint32_t a, uint32_t v, uint32_t c) { g_log.push_back({'W', a, v, c}); }
void rec_wl(uint32_t a, uint32_t v, uint32_t c) { g_log.push_back({'L', a, v, c}); }

// A recording chip on page 0x42 that raises interrupts at fixed positions.
std::vector<uint32_t> g_due;
// Index of the next entry of g_due. Tests must set it to 0 whenever they load new positions.
size_t g_next_due;
// Vector address 0x100 and level 6, so an sr mask of 3 lets it through and a mask of 6 holds it
// back.
io_irq g_irq = {0x100, 6};
int g_resets, g_adjusts;
uint32_t g_last_adjust;
// Hands out one interrupt per call and uses up its entry, so a position fires once. The positions
// must be in ascending order, since only the next one is compared.
io_irq *rec_interrupt(uint32_t c) {
  if (g_next_due < g_due.size() && c >= g_due[g_next_due]) {
    g_next_due++;
    return &g_irq;
  }
  return nullptr;
}
// Gives the distance from c to the next position, not the position itself: at 100 with 500 due it
// returns 400.
int32_t rec_next(uint32_t c) {
  if (g_next_due >= g_due.size()) return kIoNoInterrupt;
  return int32_t(g_due[g_next_due] - c);
}
// Keeps the cycle count passed in, which lets the frame tests see the clock as it stood before it
// restarted.
void rec_adjust(uint32_t cycles) { g_adjusts++; g_last_adjust = cycles; }
int rec_reset() { g_resets++; return 0; }

// The first member is the list link, which the core writes when the chip is plugged. Bits 8 to 15
// of the range give the page, here 0x42.
io_plugin g_rec = {nullptr, "recorder", 0xFFFF4200, 0xFFFF42FF, rec_rb, rec_rw, rec_rl, rec_wb, rec_ww,
                   rec_wl, rec_interrupt, rec_next, rec_adjust, rec_reset};
// Only the byte read slot is filled, to test how the bus treats empty slots.
io_plugin g_other = {nullptr, "other", 0xFFFF4300, 0xFFFF43FF, rec_rb, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr};
// Shares page 0x42 with the recorder and has no handlers, so taking over the page shows as reads
// of 0.
io_plugin g_same_page = {nullptr, "same page", 0xFFFF4210, 0xFFFF4220, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(M68kBus, RamMirrorsGuardBytesAndByteOrder) {
  fresh_machine();
  EMU68_write_l(0x7FFFE, 0x11223344);
  EXPECT_EQ(g_mem[0x7FFFE], 0x11);
  EXPECT_EQ(g_mem[0x7FFFF], 0x22);
  EXPECT_EQ(g_mem[0x80000], 0x33);
  EXPECT_EQ(g_mem[0x80001], 0x44);
  // The long ran on into the guard bytes and did not wrap to the start of the RAM.
  EXPECT_EQ(g_mem[0], 0);
  g_mem[0] = 0x77;
  // A fresh access at 0x80000 is masked to 0 and gives 0x77, not the 0x33 that the long left in
  // the guard.
  EXPECT_EQ(EMU68_read_b(0x80000), 0x77u);
  EXPECT_EQ(EMU68_read_b(0x800000), 0u);  // io page 0, no chip
  // Odd word addresses work on this bus and raise no exception.
  EMU68_write_w(0x1001, 0xABCD);
  EXPECT_EQ(EMU68_read_w(0x1001), 0xABCDu);
  EMU68_write_w(0x8000, 0x8000);
  emu68.pc = 0x8000;
  // A fetch sign-extends its word while a bus read of the same word zero-extends it; callers
  // depend on the difference.
  EXPECT_EQ(EMU68_fetch_w(), 0xFFFF8000u);
  EXPECT_EQ(EMU68_read_w(0x8000), 0x8000u);
  EMU68_write_w(0xFFFF8000, 1);  // io write with no chip: dropped
  EXPECT_EQ(EMU68_read_l(0xFFFF8000), 0u);
}

TEST(M68kBus, PagesPlugAndUnplug) {
  fresh_machine();
  g_log.clear();
  EMU68_io_plug(&g_rec);
  // Plugging a chip twice must not link it twice, or its next pointer would lead back to itself.
  // New chips go to the front of the list.
  EMU68_io_plug(&g_rec);
  EMU68_io_plug(&g_other);
  EXPECT_EQ(emu68.chip_list, &g_other);
  EXPECT_EQ(g_other.next, &g_rec);
  EXPECT_EQ(g_rec.next, nullptr);

  EXPECT_EQ(EMU68_read_b(0x00FF4201), 0x5Au);  // any address with bit 23 and page 0x42
  EXPECT_EQ(EMU68_read_w(0xFFFF4202), 0x1234u);
  // 0xC0 in bits 16 to 23 has bit 23 set and the page byte is 0x42; the other address bits do not
  // matter.
  EXPECT_EQ(EMU68_read_l(0x80C04200), 0x12345678u);
  EMU68_write_l(0xFFFF4204, 0xCAFEBABE);
  ASSERT_EQ(g_log.size(), 4u);
  // The chip gets the address as the program gave it, not masked.
  EXPECT_EQ(g_log[0].addr, 0x00FF4201u);
  EXPECT_EQ(g_log[3].kind, 'L');
  EXPECT_EQ(g_log[3].value, 0xCAFEBABEu);
  EXPECT_EQ(EMU68_read_w(0xFFFF4300), 0u);  // the other chip has no word slot

  // Pushes go through the bus; MOVEP.L writes four bytes at every second address.
  g_log.clear();
  emu68.a[7] = 0xFFFF4210;
  EMU68_push_w(0x55);
  // The pop returns the recorder's constant instead of the 0x55 just pushed, which proves that the
  // stack access went to the chip.
  EXPECT_EQ(EMU68_pop_w(), 0x1234u);
  emu68.a[1] = 0xFFFF4200;
  emu68.d[0] = 0x01020304;
  EMU68_write_w(0x8000, 0x01C9);  // movep.l d0,0(a1)
  EMU68_write_w(0x8002, 0x0000);
  emu68.pc = 0x8000;
  EMU68_step();
  // One push, one pop and the four bytes of movep.l.
  ASSERT_EQ(g_log.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_log[2 + i].kind, 'B');
    EXPECT_EQ(g_log[2 + i].addr, 0xFFFF4200u + 2 * i);
    // Bytes go out from the highest to the lowest. Only the low eight bits of the value are
    // compared.
    EXPECT_EQ(g_log[2 + i].value & 0xFF, uint32_t(i + 1));
  }

  // A second chip on the same page takes it; unplugging it empties the page.
  EMU68_io_plug(&g_same_page);
  EXPECT_EQ(EMU68_read_b(0xFFFF4201), 0u);
  EXPECT_EQ(EMU68_io_unplug(&g_same_page), 0);
  // The recorder is still in the list, but its page is not given back to it. It would have to be
  // plugged again to answer there.
  EXPECT_EQ(EMU68_read_b(0xFFFF4201), 0u);
  // A chip that is not in the list gives -1, while null counts as nothing to do and gives 0.
  EXPECT_EQ(EMU68_io_unplug(&g_same_page), -1);
  EXPECT_EQ(EMU68_io_unplug(nullptr), 0);
  EXPECT_EQ(EMU68_read_b(0xFFFF4300), 0x5Au);  // still mapped
  EXPECT_EQ(EMU68_io_unplug(&g_rec), 0);
  EXPECT_EQ(EMU68_read_b(0xFFFF4300), 0x5Au);
  EMU68_io_unplug_all();
  EXPECT_EQ(emu68.chip_list, nullptr);
  EXPECT_EQ(EMU68_read_b(0xFFFF4300), 0u);
  EXPECT_EQ(EMU68_io_unplug(&g_rec), -1);
}

TEST(M68kBus, FetchesNeverReachIo) {
  fresh_machine();
  EMU68_io_plug(&g_rec);
  g_log.clear();
  g_mem[0x0000] = 0x4E;  // pc 0xFF0000 fetches RAM offset 0x70000, not page 0x00
  EMU68_write_w(0x70000, 0x4E71);
  emu68.pc = 0xFF0000;
  EMU68_step();
  // The pc keeps its upper bits; only the fetch masks them.
  EXPECT_EQ(emu68.pc, 0xFF0002u);
  EXPECT_TRUE(g_log.empty());
  EMU68_io_unplug_all();
}

// ---- frames ---------------------------------------------------------------------------------

// Play routine at 0x8000 and handler at 0x9000, each writing a byte to the recorder.
void load_frame_program(const std::vector<uint16_t> &play, const std::vector<uint16_t> &handler) {
  // Entries are 16-bit words, so entry i lies 2 * i bytes after the start.
  for (size_t i = 0; i < play.size(); ++i) EMU68_write_w(0x8000 + 2 * uint32_t(i), play[i]);
  for (size_t i = 0; i < handler.size(); ++i) EMU68_write_w(0x9000 + 2 * uint32_t(i), handler[i]);
  // The recorder's interrupt is taken through this vector.
  EMU68_write_l(0x100, 0x9000);
}
// move.b d0,$ffff4201 ; rts / rte
const std::vector<uint16_t> kPlay = {0x13C0, 0xFFFF, 0x4201, 0x4E75};
// The same write as the play routine, ended by rte instead of rts because an interrupt frame holds
// sr too.
const std::vector<uint16_t> kHandler = {0x13C0, 0xFFFF, 0x4201, 0x4E73};

TEST(M68kFrame, CycleStampsAndInterrupts) {
  fresh_machine();
  EMU68_io_plug(&g_rec);
  EMU68_set_interrupt_io(&g_rec);
  load_frame_program(kPlay, kHandler);
  // 2000 lies past the frame of 1000 cycles, so only the first two may fire.
  g_due = {100, 500, 2000};
  g_next_due = 0;
  g_log.clear();
  g_adjusts = 0;
  emu68.pc = 0x8000;
  // Interrupt mask 3, below the recorder's level 6.
  emu68.sr = 0x2300;
  emu68.a[7] = 0x7FFF0;
  // An arbitrary old clock value: the frame must pass it to the chips' adjust call and then count
  // from 0.
  emu68.cycle = 777;
  EXPECT_EQ(EMU68_run_frame(1000), 1000);
  EXPECT_EQ(g_adjusts, 1);
  EXPECT_EQ(g_last_adjust, 777u);
  ASSERT_EQ(g_log.size(), 3u);
  // The play routine runs at 0, then each handler is stamped with the exact position of its
  // interrupt.
  EXPECT_EQ(g_log[0].cycle, 0u);
  EXPECT_EQ(g_log[1].cycle, 100u);
  EXPECT_EQ(g_log[2].cycle, 500u);
  // The pc and a7 are put back, so the next frame can call the same routine without setting them
  // up again.
  EXPECT_EQ(emu68.pc, 0x8000u);
  EXPECT_EQ(emu68.a[7], 0x7FFF0u);
  EXPECT_EQ(emu68.cycle, 1000u);
  // The return address of an interrupt frame is 0x12345678, below the base.
  EXPECT_EQ(EMU68_read_l(0x7FFF0 - 4), 0x12345678u);
  EXPECT_EQ(EMU68_read_w(0x7FFF0 - 6), 0x2304u);  // Z from the move of d0 = 0

  // Mask 6 after the routine: no interrupt this frame; the next frame starts at 0.
  g_log.clear();
  emu68.sr = 0x2600;
  g_due = {10};
  g_next_due = 0;
  EXPECT_EQ(EMU68_run_frame(1000), 1000);
  EXPECT_EQ(g_log.size(), 1u);
  // The previous frame ended at cycle 1000, and that is the amount handed over.
  EXPECT_EQ(g_last_adjust, 1000u);

  // Length 0: the routine only.
  g_log.clear();
  emu68.sr = 0x2300;
  // The interrupt at 10 is available again, but a frame of length 0 must not take it.
  g_next_due = 0;
  EXPECT_EQ(EMU68_run_frame(0), 0);
  EXPECT_EQ(g_log.size(), 1u);
  EMU68_set_interrupt_io(nullptr);
  EMU68_io_unplug_all();
}

TEST(M68kFrame, RoutineThatPopsTooMuchEnds) {
  fresh_machine();
  // addq.l #8,a7 ; nop : ends after the addq, a7 put back to the base.
  load_frame_program({0x508F, 0x4E71, 0x4E71}, {});
  emu68.pc = 0x8000;
  emu68.a[7] = 0x7FFF0;
  EXPECT_EQ(EMU68_run_frame(0), 0);
  EXPECT_EQ(emu68.a[7], 0x7FFF0u);
  // A play routine's return address is not stored in RAM, unlike that of an interrupt frame.
  EXPECT_EQ(EMU68_read_l(0x7FFEC), 0u);  // nothing written below the base
}

TEST(M68kFrame, RunawayRoutineIsStopped) {
  fresh_machine();
  load_frame_program({0x60FE}, {});  // bra.s *
  emu68.pc = 0x8000;
  emu68.a[7] = 0x7FFF0;
  int64_t r = EMU68_run_frame(160256);
  EXPECT_LT(r, 0);
  EXPECT_STREQ(EMU68_error_pop(), "EMU68_run_frame : routine did not return (pc:008000)");
  // Even a stopped frame restores pc and a7 and moves the clock to its end, so the caller can go
  // on.
  EXPECT_EQ(emu68.pc, 0x8000u);
  EXPECT_EQ(emu68.a[7], 0x7FFF0u);
  EXPECT_EQ(emu68.cycle, 160256u);

  // A handler that never returns is bounded too.
  EMU68_io_plug(&g_rec);
  EMU68_set_interrupt_io(&g_rec);
  // The play routine returns normally here; only the handler branches to itself.
  load_frame_program(kPlay, {0x60FE});
  g_due = {10};
  g_next_due = 0;
  emu68.sr = 0x2300;
  EXPECT_LT(EMU68_run_frame(1000), 0);
  // The message names the place where the code was stuck, 0x9000, although pc is back at the
  // routine afterwards.
  EXPECT_STREQ(EMU68_error_pop(), "EMU68_run_frame : routine did not return (pc:009000)");
  EXPECT_EQ(emu68.pc, 0x8000u);
  EMU68_set_interrupt_io(nullptr);
  EMU68_io_unplug_all();

  // The endless branch is still at 0x9000, so the run can end only by its bound.
  emu68.pc = 0x9000;
  EXPECT_LT(EMU68_run_until(0x1234), 0);
  EXPECT_NE(EMU68_error_pop(), nullptr);

  // Lowered bounds (the fuzz harness's) stop a runaway after that many instructions.
  EMU68_set_run_limits(100, 1000);
  emu68.pc = 0x9000;
  EXPECT_LT(EMU68_run_until(0x1234), 0);
  EXPECT_NE(EMU68_error_pop(), nullptr);
  load_frame_program({0x4E71, 0x4E71, 0x4E75}, kHandler);  // three instructions: within 100
  emu68.pc = 0x8000;
  EXPECT_EQ(EMU68_run_frame(1000), 1000);
  // move.w #1999,d1 ; dbf d1,* ; rts: about 2000 instructions, past 1000 but not the default.
  load_frame_program({0x323C, 1999, 0x51C9, 0xFFFE, 0x4E75}, kHandler);
  emu68.pc = 0x8000;
  EXPECT_LT(EMU68_run_frame(0), 0);
  EXPECT_NE(EMU68_error_pop(), nullptr);
  // The bounds belong to the core, not to this test, so the defaults go back before others run.
  // The same routine must now finish.
  EMU68_set_run_limits(kEmu68FrameInstructions, kEmu68LongRunInstructions);
  emu68.pc = 0x8000;
  EXPECT_EQ(EMU68_run_frame(0), 0);
}

TEST(M68kFrame, RunCycles) {
  fresh_machine();
  EMU68_io_plug(&g_rec);
  EMU68_set_interrupt_io(&g_rec);
  // stop #$2300 then the handler runs on the interrupt at 400.
  load_frame_program({0x4E72, 0x2300, 0x60FE}, kHandler);
  g_due = {400};
  g_next_due = 0;
  g_log.clear();
  emu68.pc = 0x8000;
  emu68.sr = 0x2300;
  EXPECT_EQ(EMU68_run_cycles(1000), 0);
  EXPECT_EQ(emu68.cycle, 1000u);
  ASSERT_EQ(g_log.size(), 1u);
  // A lower limit only: this loop may take the interrupt somewhat after its position, where
  // run_frame is checked for the exact one.
  EXPECT_GE(g_log[0].cycle, 400u);
  EMU68_set_interrupt_io(nullptr);
  EMU68_io_unplug_all();
}

TEST(M68kReset, ResetsChipsAndProcessor) {
  fresh_machine();
  g_resets = 0;
  EMU68_io_plug(&g_rec);
  emu68.usp = 5;
  emu68.d[2] = 9;
  EMU68_reset();
  EXPECT_EQ(g_resets, 1);
  // Usp survives a reset while the data registers are cleared.
  EXPECT_EQ(emu68.usp, 5u);
  EXPECT_EQ(emu68.d[2], 0u);
  EMU68_io_unplug_all();
  EMU68_shutdown();
  // After a shutdown the core has no memory, so fresh_machine must bind it again before anything
  // runs.
  EXPECT_EQ(emu68.memory, nullptr);
  EXPECT_EQ(emu68.chip_list, nullptr);
}

// Random code from random memory ends each frame within the bound and touches nothing
// outside the memory (the sanitizer build watches the host side).
TEST(M68kFrame, RandomCodeEndsInBoundedTime) {
  // A constant seed makes a failure repeatable. It runs on across the rounds, so each round gets
  // different memory.
  uint32_t seed = 12345;
  for (int round = 0; round < 6; ++round) {
    fresh_machine();
    for (uint32_t i = 0; i < 0x80000; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The upper bits are used because the low bits of such a generator repeat after short
      // periods. The fill also replaces the vectors, so exceptions jump to random addresses too.
      g_mem[i] = uint8_t(seed >> 16);
    }
    emu68.pc = 0x8000 + 2 * uint32_t(round);
    emu68.a[7] = 0x7FFF0;
    // The second frame starts from whatever registers and memory the first one left.
    for (int f = 0; f < 2; ++f) {
      int64_t r = EMU68_run_frame(160256);
      // A negative result is allowed, since random code need not return; coming back at all is
      // what counts.
      if (r < 0) drain_errors();
    }
    // Frames that end well may still have pushed errors, for example for illegal opcodes.
    drain_errors();
  }
}

}  // namespace
