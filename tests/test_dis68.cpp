// The 68000 disassembler: hand-encoded words with their exact text, status and
// branch; assembled lines whose expected text is given here; the dis68 tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/m68k/dis68.h"
#include "m68k_asm.h"
#include "support/audio_check.h"

namespace {

// A 64 KB memory that the tests share as the disassembler's input. Each test clears it, places
// machine code in it and passes it with the mask 0xFFFF, then checks the text, the advanced pc
// and, in some tests, the status, branch and recorded addresses. Since every use overwrites it, a
// result must be checked without relying on the image's earlier contents.
std::vector<uint8_t> g_image(0x10000);

// Read the text from the string here: p.text still holds the address of a buffer local to dis,
// which ends with that call.
struct Result {
  std::string text;
  dis68_params p;
};

// Places the words at an address, disassembles one instruction there and returns its text with the
// updated parameters. The lo and hi bounds matter to the tests that ask for labels.
Result dis(const std::vector<uint16_t> &words, uint32_t at, uint32_t flags = 0, uint32_t lo = 0,
           uint32_t hi = 0) {
  // Clearing first means that a decoder reading too many extension words finds zeros, not remains
  // of the previous case.
  std::fill(g_image.begin(), g_image.end(), 0);
  for (size_t i = 0; i < words.size(); ++i) {
    // The 68000 stores the high byte first: 0x4E71 becomes 4E, 71. Addresses wrap at 64 KB,
    // matching the address_mask given below.
    g_image[(at + 2 * i) & 0xFFFF] = uint8_t(words[i] >> 8);
    g_image[(at + 2 * i + 1) & 0xFFFF] = uint8_t(words[i]);
  }
  char text[96];
  dis68_params p = {};
  p.memory = g_image.data();
  p.address_mask = 0xFFFF;
  p.pc = at;
  p.flags = flags;
  p.text = text;
  p.text_size = sizeof text;
  p.label_low = lo;
  p.label_high = hi;
  dis68_disassemble(&p);
  return {text, p};
}

struct Row {
  std::vector<uint16_t> words;
  uint32_t at;
  const char *text;
  // In the table, 0 goes with each word that is not decoded and printed as DC.W. BRA and JMP give
  // 3, while BNE, BSR, JSR and DBF, after which execution can continue at the next instruction,
  // give 7.
  int status;
  uint32_t branch;  // 0x10000 (mask + 1) when none
};

TEST(Dis68, WordsTextStatusAndBranch) {
  // One above the mask. Real targets are not masked, so they may be larger still, such as 0x12000
  // for a long JMP. JMP (A0) also has none, as its target depends on a register.
  const uint32_t none = 0x10000;
  // Branch displacements count from the word after the opcode: BSR at 0x2000 with 0x10 goes to
  // 0x2002 + 0x10 = 0x2012. For traps the branch is the vector's address: TRAP #$F gives 4 * (32 +
  // 15) = 0xBC. MOVEM's mask is reversed for -(A7), so 0xC0C0 there and 0x0303 for (A7)+ name the
  // same registers.
  const Row rows[] = {
      {{0x4E71}, 0x1000, "NOP", 33, none},
      {{0x4E75}, 0, "RTS", 9, none},
      {{0x4E73}, 0, "RTE", 9, none},
      {{0x4E74}, 0, "DC.W $4E74", 0, none},
      {{0x51C8, 0xFFFE}, 0x1000, "DBF D0,$1000", 7, 0x1000},
      {{0x50C8, 0x0002}, 0x1000, "DBT D0,$1004", 7, 0x1004},
      {{0x41BC, 0x0064}, 0, "CHK #$64,D0", 17, 0x18},
      {{0x48E7, 0xC0C0}, 0, "MOVEM.L D0-D1/A0-A1,-(A7)", 1, none},
      {{0x4CDF, 0x0303}, 0, "MOVEM.L (A7)+,D0-D1/A0-A1", 1, none},
      {{0x48D0, 0x01C0}, 0, "MOVEM.L D6-A0,(A0)", 1, none},
      {{0x48A7, 0x0000}, 0, "MOVEM.W ,-(A7)", 1, none},
      {{0x8140}, 0, "DC.W $8140", 0, none},
      {{0xC140}, 0, "EXG D0,D0", 1, none},
      {{0xC34B}, 0, "EXG A1,A3", 1, none},
      {{0xC58B}, 0, "EXG D2,A3", 1, none},
      {{0x7080}, 0, "MOVEQ #-$80,D0", 1, none},
      {{0x7180}, 0, "DC.W $7180", 0, none},
      {{0x70FF}, 0, "MOVEQ #-$1,D0", 1, none},
      {{0xE348}, 0, "LSL.W #1,D0", 1, none},
      {{0xE2A2}, 0, "ASR.L D1,D2", 1, none},
      {{0xE4B2}, 0, "ROXR.L D2,D2", 1, none},
      {{0xE1D0}, 0, "ASL (A0)", 1, none},
      {{0xE6D0}, 0, "ROR (A0)", 1, none},
      {{0xE0C0}, 0, "DC.W $E0C0", 0, none},
      {{0x6000, 0xFFFE}, 0x2000, "BRA $2000.L", 3, 0x2000},
      {{0x66FE}, 0x2000, "BNE.S $2000.L", 7, 0x2000},
      {{0x6100, 0x0010}, 0x2000, "BSR $2012.L", 7, 0x2012},
      {{0xA123}, 0, "LINEA $123", 1, none},
      {{0xF00F}, 0, "LINEF $00F", 1, none},
      {{0x4E4F}, 0, "TRAP #$F", 17, 0xBC},
      {{0x4E40}, 0, "TRAP #$0", 17, 0x80},
      {{0x4AFC}, 0, "ILLEGAL", 17, 0x10},
      {{0x4AFA}, 0, "DC.W $4AFA", 0, none},
      {{0x4EF9, 0x0001, 0x2000}, 0, "JMP $12000.L", 3, 0x12000},
      {{0x4EB8, 0x8240}, 0, "JSR $FFFF8240.W", 7, 0xFFFF8240},
      {{0x4ED0}, 0, "JMP (A0)", 3, none},
      {{0x4EC0}, 0, "DC.W $4EC0", 0, none},
      {{0x4E56, 0xFFF8}, 0, "LINK A6,#-$8", 1, none},
      {{0x4E5E}, 0, "UNLK A6", 1, none},
      {{0x4E60}, 0, "MOVE A0,USP", 1, none},
      {{0x4E69}, 0, "MOVE USP,A1", 1, none},
      {{0x4E72, 0x2300}, 0, "STOP #$2300", 1, none},
      {{0x4840}, 0, "SWAP D0", 1, none},
      {{0x4880}, 0, "EXT.W D0", 1, none},
      {{0x48C1}, 0, "EXT.L D1", 1, none},
      {{0x4850}, 0, "PEA (A0)", 1, none},
      {{0x4800}, 0, "NBCD D0", 1, none},
      {{0x40C0}, 0, "MOVE SR,D0", 1, none},
      {{0x44FC, 0x0004}, 0, "MOVE #$4,CCR", 1, none},
      {{0x46FC, 0x2700}, 0, "MOVE #$2700,SR", 1, none},
      {{0x4AD0}, 0, "TAS (A0)", 1, none},
      {{0x4290}, 0, "CLR.L (A0)", 1, none},
      {{0x4A48}, 0, "DC.W $4A48", 0, none},
      {{0x007C, 0x0700}, 0, "ORI #$700,SR", 1, none},
      {{0x023C, 0x00FE}, 0, "ANDI #$FE,CCR", 1, none},
      {{0x0A3C, 0x0001}, 0, "EORI #$1,CCR", 1, none},
      {{0x0C40, 0x0005}, 0, "CMPI.W #$5,D0", 1, none},
      {{0x0680, 0xFFFF, 0xFFFF}, 0, "ADDI.L #-$1,D0", 1, none},
      {{0x0000, 0x00FF}, 0, "ORI.B #-$1,D0", 1, none},
      {{0x00C0}, 0, "DC.W $00C0", 0, none},
      {{0x0E00}, 0, "DC.W $0E00", 0, none},
      {{0x0800, 0x0009}, 0, "BTST #$9,D0", 1, none},
      {{0x0310}, 0, "BTST D1,(A0)", 1, none},
      {{0x01C9, 0x0010}, 0, "MOVEP.L D0,$10(A1)", 1, none},
      {{0x0109, 0xFFFE}, 0, "MOVEP.W -$2(A1),D0", 1, none},
      {{0x2030, 0x10FE}, 0, "MOVE.L -$2(A0,D1.W),D0", 1, none},
      {{0x3070, 0x9800}, 0, "MOVEA.W $0(A0,A1.L),A0", 1, none},
      {{0x11C0, 0x8240}, 0, "MOVE.B D0,$FFFF8240.W", 1, none},
      {{0x13FC, 0x00FF, 0x00FF, 0x8800}, 0, "MOVE.B #-$1,$FF8800.L", 1, none},
      {{0x303A, 0x0010}, 0x2000, "MOVE.W $2012(PC),D0", 1, none},
      {{0x303B, 0x1004}, 0x2000, "MOVE.W $2006(PC,D1.W),D0", 1, none},
      {{0x303C, 0x8000}, 0, "MOVE.W #-$8000,D0", 1, none},
      {{0x303D}, 0, "MOVE.W ?$C?,D0", 1, none},
      {{0x80C1}, 0, "DIVU D1,D0", 1, none},
      {{0xC1FC, 0x0003}, 0, "MULS #$3,D0", 1, none},
      {{0x8101}, 0, "SBCD D1,D0", 1, none},
      {{0xC109}, 0, "ABCD -(A1),-(A0)", 1, none},
      {{0x8041}, 0, "OR.W D1,D0", 1, none},
      {{0x8150}, 0, "OR.W D0,(A0)", 1, none},
      {{0xC081}, 0, "AND.L D1,D0", 1, none},
      {{0x9041}, 0, "SUB.W D1,D0", 1, none},
      {{0x9009}, 0, "DC.W $9009", 0, none},
      {{0x9049}, 0, "SUB.W A1,D0", 1, none},
      {{0x91C8}, 0, "SUBA.L A0,A0", 1, none},
      {{0xD0C1}, 0, "ADDA.W D1,A0", 1, none},
      {{0xD181}, 0, "ADDX.L D1,D0", 1, none},
      {{0x9109}, 0, "SUBX.B -(A1),-(A0)", 1, none},
      {{0xD150}, 0, "ADD.W D0,(A0)", 1, none},
      {{0xB041}, 0, "CMP.W D1,D0", 1, none},
      {{0xB1C8}, 0, "CMPA.L A0,A0", 1, none},
      {{0xB308}, 0, "CMPM (A0)+,(A1)+", 1, none},
      {{0xB181}, 0, "EOR.L D0,D1", 1, none},
      {{0x5280}, 0, "ADDQ.L #1,D0", 1, none},
      {{0x5148}, 0, "SUBQ.W #8,A0", 1, none},
      {{0x57C0}, 0, "SEQ D0", 1, none},
      {{0x50D0}, 0, "ST (A0)", 1, none},
  };
  for (const Row &r : rows) {
    Result got = dis(r.words, r.at);
    EXPECT_EQ(got.text, r.text) << std::hex << r.words[0];
    EXPECT_EQ(got.p.status, r.status) << r.text;
    EXPECT_EQ(got.p.branch, r.branch) << r.text;
    // An undecoded word takes up just its own two bytes, so decoding can resume at the next word.
    // A decoded instruction moves pc over its extension words too: the MOVE.B of four words
    // advances it by 8.
    uint32_t len = r.status == 0 ? 2 : uint32_t(2 * r.words.size());
    EXPECT_EQ(got.p.pc, r.at + len) << r.text;
  }
}

TEST(Dis68, LabelsAndRecordedAddresses) {
  Result nop = dis({0x4E71}, 0x1000);
  // All ones means that the instruction named no address to record.
  EXPECT_EQ(nop.p.source, 0xFFFFFFFFu);
  EXPECT_EQ(nop.p.destination, 0xFFFFFFFFu);

  // 0x12000 lies between the two label bounds, so it is printed as L and six hex digits. The
  // recorded source is the same with or without a label.
  Result jmp = dis({0x4EF9, 0x0001, 0x2000}, 0, DIS68_LABELS, 0x10000, 0x20000);
  EXPECT_EQ(jmp.text, "JMP L012000");
  EXPECT_EQ(jmp.p.source, 0x12000u);
  // 0x30000 is above the upper bound and keeps its numeric form.
  Result outside = dis({0x4EF9, 0x0003, 0x0000}, 0, DIS68_LABELS, 0x10000, 0x20000);
  EXPECT_EQ(outside.text, "JMP $30000.L");
  // With 0x200 added to the flags the same address becomes a label, although the bounds 0 and 0 do
  // not contain it.
  Result forced = dis({0x4EF9, 0x0003, 0x0000}, 0, DIS68_LABELS | 0x200, 0, 0);
  EXPECT_EQ(forced.text, "JMP L030000");

  EXPECT_EQ(dis({0x303A, 0x0010}, 0x2000).text, "MOVE.W $2012(PC),D0");
  // The bounds are left at 0 here as well, so a PC-relative operand gets its label regardless of
  // them. The address is 0x2002 + 0x10 = 0x2012.
  Result pcrel = dis({0x303A, 0x0010}, 0x2000, DIS68_LABELS);
  EXPECT_EQ(pcrel.text, "MOVE.W L002012(PC),D0");
  EXPECT_EQ(pcrel.p.source, 0x2012u);

  // Two absolute longs: source then destination.
  Result two = dis({0x23F9, 0x0000, 0x1000, 0x0000, 0x2000}, 0);
  EXPECT_EQ(two.text, "MOVE.L $1000.L,$2000.L");
  EXPECT_EQ(two.p.source, 0x1000u);
  EXPECT_EQ(two.p.destination, 0x2000u);

  // The long immediate equals the lower bound, which shows that this bound is inclusive and that
  // immediates can become labels.
  Result imm = dis({0x203C, 0x0000, 0x3000}, 0, DIS68_LABELS, 0x3000, 0x4000);
  EXPECT_EQ(imm.text, "MOVE.L #L003000,D0");
  Result bra = dis({0x6000, 0x0010}, 0x2000, DIS68_LABELS, 0x2000, 0x3000);
  EXPECT_EQ(bra.text, "BRA L002012");
}

TEST(Dis68, TextStaysInsideItsBuffer) {
  g_image.assign(g_image.size(), 0);
  // MOVE.L -$2(A0,D1.W),$12345678.L: 30 characters.
  const uint8_t code[] = {0x23, 0xF0, 0x10, 0xFE, 0x12, 0x34, 0x56, 0x78};
  std::copy(code, code + sizeof code, g_image.begin());
  // Four bytes longer than the size passed to the disassembler; the surplus, filled with x,
  // reveals a write past the limit.
  char text[12];
  memset(text, 'x', sizeof text);
  dis68_params p = {};
  p.memory = g_image.data();
  p.address_mask = 0xFFFF;
  p.text = text;
  p.text_size = 8;
  dis68_disassemble(&p);
  // Seven characters and the terminating zero fill the 8 bytes allowed.
  EXPECT_EQ(std::string(text), "MOVE.L ");
  EXPECT_EQ(text[8], 'x');
  // Cutting the text does not cut the decoding: pc still passes all four words.
  EXPECT_EQ(p.pc, 8u);
  // pc is both input and output, so it must be set back to decode the same instruction again.
  p.pc = 0;
  p.text = nullptr;  // the internal buffer
  dis68_disassemble(&p);
  EXPECT_EQ(p.pc, 8u);
}

// Assembled lines and the text expected for each.
TEST(Dis68, AssembledLines) {
  // The expected texts are fixed here, but the machine code comes from an external assembler, so
  // without it there is nothing to decode.
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed";
  struct Line {
    // The texts need not mirror the source: muls.w prints as MULS, and d0-d7/a0-a6 as the single
    // range D0-A6, because a register range may run on from D7 to A0.
    const char *source, *text;
  } lines[] = {
      {"move.l (a0)+,-(a1)", "MOVE.L (A0)+,-(A1)"},
      {"movea.l d0,a2", "MOVEA.L D0,A2"},
      {"move.w 16(a3),d4", "MOVE.W $10(A3),D4"},
      {"lea -8(a6),a5", "LEA -$8(A6),A5"},
      {"movem.l d0-d7/a0-a6,-(sp)", "MOVEM.L D0-A6,-(A7)"},
      {"movem.w (a0)+,d0/d2/a1", "MOVEM.W (A0)+,D0/D2/A1"},
      {"addi.w #0x100,d3", "ADDI.W #$100,D3"},
      {"subq.l #4,a7", "SUBQ.L #4,A7"},
      {"neg.b (a0)", "NEG.B (A0)"},
      {"tst.w d5", "TST.W D5"},
      {"lsr.b #3,d1", "LSR.B #3,D1"},
      {"rol.l d2,d3", "ROL.L D2,D3"},
      {"muls.w d1,d0", "MULS D1,D0"},
      {"divs.w #7,d2", "DIVS #$7,D2"},
      {"bchg d0,(a1)+", "BCHG D0,(A1)+"},
      {"bclr #3,0x400", "BCLR #$3,$400.W"},
      {"move.w sr,-(a7)", "MOVE SR,-(A7)"},
      {"eor.b d1,(a2)", "EOR.B D1,(A2)"},
      {"cmp.l (a0),d0", "CMP.L (A0),D0"},
      {"addx.w -(a1),-(a2)", "ADDX.W -(A1),-(A2)"},
      {"sne d7", "SNE D7"},
      {"rtr", "RTR"},
      {"trapv", "TRAPV"},
      {"reset", "RESET"},
  };
  for (const Line &l : lines) {
    std::vector<uint8_t> bin = qztest::assemble68(l.source, 0);
    // Empty output would leave only zeros in the image, which decode as an unrelated instruction,
    // so the test stops here.
    ASSERT_FALSE(bin.empty()) << l.source;
    g_image.assign(g_image.size(), 0);
    std::copy(bin.begin(), bin.end(), g_image.begin());
    char text[96];
    dis68_params p = {};
    p.memory = g_image.data();
    p.address_mask = 0xFFFF;
    p.text = text;
    p.text_size = sizeof text;
    dis68_disassemble(&p);
    EXPECT_STREQ(text, l.text) << l.source;
    // The code starts at 0, so pc must end exactly at its length; a missed or extra extension word
    // would show.
    EXPECT_EQ(p.pc, bin.size()) << l.source;
  }
}

TEST(Dis68, Tool) {
  std::string tool = std::string(QZ_BINARY_DIR) + "/tools/dis68";
  std::string dir = qztest::temp_dir();
  // NOP, DBF, a word that does not decode, and RTS. The third checks that the listing goes on
  // after a DC.W line. DBF stands at 0x1002 and its displacement of -2 counts from 0x1004, so it
  // targets itself.
  qztest::write_file(dir + "/code.bin", {0x4E, 0x71, 0x51, 0xC8, 0xFF, 0xFE, 0x4E, 0x74, 0x4E, 0x75});
  std::string out = dir + "/out.txt";
  ASSERT_EQ(qztest::run("'" + tool + "' -b 0x1000 '" + dir + "/code.bin' > '" + out + "'"), 0);
  std::vector<uint8_t> got = qztest::read_file(out);
  EXPECT_EQ(std::string(got.begin(), got.end()),
            "001000 NOP\n001002 DBF D0,$1002\n001006 DC.W $4E74\n001008 RTS\n");
  // The exit codes differ by cause: 2 when -b lacks its value, 1 when the input file does not
  // exist.
  EXPECT_EQ(qztest::run("'" + tool + "' -b 2>/dev/null"), 2);
  EXPECT_EQ(qztest::run("'" + tool + "' '" + dir + "/missing' 2>/dev/null"), 1);
}

}  // namespace
