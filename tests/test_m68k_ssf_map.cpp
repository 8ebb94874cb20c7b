// The Saturn 68000's opcode table against an independent decoder (the cross binutils'
// disassembler) and the base costs that the sound drivers' timing depends on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "m68k_ssf_rig.h"
#include "support/audio_check.h"

namespace {

constexpr char kObjdump[] = "m68k-linux-gnu-objdump";

// objdump's first token for every opcode word, "" where it does not decode the word.
std::vector<std::string> disassemble_all() {
  std::vector<std::string> names(0x10000);
  std::string dir = qztest::temp_dir();
  std::vector<uint8_t> image;
  image.reserve(0x10000 * 12);
  for (uint32_t o = 0; o < 0x10000; o++) {
    image.push_back((uint8_t)(o >> 8));
    image.push_back((uint8_t)o);
    for (int i = 0; i < 5; i++) {
      image.push_back(0x4E);
      image.push_back(0x71);
    }
  }
  qztest::write_file(dir + "/all.bin", image);
  std::string cmd = std::string(kObjdump) + " -D -b binary -m m68k:68000 '" + dir +
                    "/all.bin' > '" + dir + "/all.txt'";
  if (qztest::run(cmd) != 0) return {};
  FILE *f = fopen((dir + "/all.txt").c_str(), "r");
  if (!f) return {};
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned addr;
    char *colon = strchr(line, ':');
    if (!colon || sscanf(line, " %x:", &addr) != 1 || addr % 12) continue;
    // "   c:\t4afc           \tillegal"
    char *tab = strchr(colon, '\t');
    if (!tab) continue;
    tab = strchr(tab + 1, '\t');
    if (!tab) continue;
    std::istringstream in(tab + 1);
    std::string mnemonic;
    in >> mnemonic;
    if (mnemonic == ".short") mnemonic.clear();
    names[addr / 12] = mnemonic;
  }
  fclose(f);
  return names;
}

// objdump's spelling of a row: mnemonic plus size letter, with its few other spellings.
bool same_name(const m68k_opcode_row &row, const std::string &objdump) {
  std::string mine = row.mnemonic;
  std::string sized = mine + (row.size ? std::string(1, row.size) : "");
  if (objdump == sized || objdump == mine) return true;
  if (mine == "dbf" && objdump == "dbf") return true;
  if (mine == "linea" || mine == "linef") return false;
  // objdump names MOVE to/from SR and CCR, MOVE USP by size; rows that carry no size in
  // their mnemonic (ANDI/ORI/EORI to CCR and SR) appear sized there.
  if (!row.size && objdump.size() == mine.size() + 1 && objdump.compare(0, mine.size(), mine) == 0)
    return true;
  return false;
}

TEST(M68kSsfMap, HandlersMatchTheDisassembler) {
  if (!qztest::have_program(kObjdump)) GTEST_SKIP() << "no " << kObjdump;
  std::vector<std::string> names = disassemble_all();
  ASSERT_EQ(names.size(), 0x10000u);
  m68k_prepare();
  int mismatches = 0;
  std::map<std::string, std::pair<uint32_t, int>> groups;
  for (uint32_t o = 0; o < 0x10000; o++) {
    const m68k_opcode_row *row = m68k_opcode_row_of(o);
    const bool working = row && !row->stub && o != 0x4AFC &&
                         strcmp(row->mnemonic, "linea") && strcmp(row->mnemonic, "linef");
    bool decoded = !names[o].empty();
    // ILLEGAL decodes but only raises the exception; branch words with displacement byte
    // 0xFF are the later processors' long form, which objdump shows as a short branch.
    if (o == 0x4AFC) decoded = false;
    if ((o & 0xF0FF) == 0x60FF) decoded = false;
    // The disassembler also decodes, where the 68000 has no instruction: the coprocessor
    // forms of the F line (floating point, memory management), which this core sends to
    // the line 1111 exception like every F-line word; SUBQ.B to an address register (a byte
    // operation on An); and 0x4AFD, an assembler's switch-table marker.
    if ((o & 0xF000) == 0xF000 || (o & 0xF1F8) == 0x5108 || o == 0x4AFD) decoded = false;
    if (working != decoded || (working && !same_name(*row, names[o]))) {
      std::string key = std::string(row ? row->mnemonic : "-") +
                        (row && row->size ? std::string(1, row->size) : "") +
                        (row && row->stub ? " (stub)" : "") + " / '" + names[o] + "'";
      if (!groups.count(key)) groups[key] = {o, 0};
      groups[key].second++;
      mismatches++;
    }
  }
  for (auto &g : groups)
    ADD_FAILURE() << "table / objdump " << g.first << ": " << g.second.second
                  << " opcodes, first " << std::hex << g.second.first;
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

namespace {

struct CostCase {
  const char *name;
  std::vector<uint16_t> words;
  void (*setup)();
  int cycles;
};

TEST(M68kSsfMap, CostsOfThe68000) {
  using rig::set;
  const CostCase cases[] = {
      {"ASR.B #8,D0", {0xE000}, nullptr, 22},
      {"ASR.B #1,D0", {0xE200}, nullptr, 8},
      {"ASR.W #3,D2", {0xE642}, nullptr, 12},
      {"ASR.L #8,D0", {0xE080}, nullptr, 24},
      {"ILLEGAL", {0x4AFC}, nullptr, 34},
      {"unlisted TAS A0", {0x4AC8}, nullptr, 34},
      {"TRAP #0", {0x4E40}, nullptr, 38},
      {"MOVEM.L D0-D7/A0-A6,-(A7)", {0x48E7, 0xFFFE}, nullptr, 128},
      {"MOVEM.W (A0),D0-D7/A0-A6", {0x4C90, 0x7FFF}, [] { set(M68K_REG_A0, 0x2000); }, 76},
      {"MOVEM.W (A0) of no register", {0x4C90, 0x0000}, [] { set(M68K_REG_A0, 0x2000); }, 16},
      {"ASL.L D1,D0 by 63", {0xE3A0}, [] { set(M68K_REG_D1, 63); }, 134},
      {"ROXR.L D1,D0 by 33", {0xE2B0}, [] { set(M68K_REG_D1, 33); }, 74},
      {"LSL.W D1,D0 by 64 (count 0)", {0xE368}, [] { set(M68K_REG_D1, 64); }, 6},
      {"BEQ.S taken", {0x6702}, [] { set(M68K_REG_SR, 0x2704); }, 8},
      {"BEQ.S not taken", {0x6702}, [] { set(M68K_REG_SR, 0x2700); }, 6},
      {"BEQ.W taken", {0x6700, 0x0010}, [] { set(M68K_REG_SR, 0x2704); }, 10},
      {"BEQ.W not taken", {0x6700, 0x0010}, [] { set(M68K_REG_SR, 0x2700); }, 12},
      {"BRA.S", {0x6002}, nullptr, 10},
      {"BSR.W", {0x6100, 0x0010}, nullptr, 18},
      {"DBF looping", {0x51C8, 0xFFFE}, [] { set(M68K_REG_D0, 5); }, 14},
      {"DBF expiring", {0x51C8, 0xFFFE}, [] { set(M68K_REG_D0, 0); }, 14},
      {"DBNE looping", {0x56C9, 0xFFFE}, [] { set(M68K_REG_D1, 5), set(M68K_REG_SR, 0x2704); }, 10},
      {"DBNE expiring", {0x56C9, 0xFFFE}, [] { set(M68K_REG_D1, 0), set(M68K_REG_SR, 0x2704); }, 14},
      {"DBNE condition true", {0x56C9, 0xFFFE}, [] { set(M68K_REG_SR, 0x2700); }, 12},
      {"AND.L D1,D0", {0xC081}, nullptr, 6},
      {"AND.W #,D0", {0xC07C, 0x1234}, nullptr, 10},
      {"ANDI.L #,D0", {0x0280, 0x1234, 0x5678}, nullptr, 14},
      {"ORI.L #,D0", {0x0080, 0x1234, 0x5678}, nullptr, 16},
      {"NOT.B (A7)+", {0x461F}, nullptr, 12},
      {"ADDQ.W #1,A0", {0x5248}, nullptr, 4},
      {"SUBQ.W #1,A0", {0x5348}, nullptr, 8},
      {"PEA (A0)", {0x4850}, nullptr, 10},
      {"JMP (2,A0,D0.W)", {0x4EF0, 0x0002}, [] { set(M68K_REG_A0, 0x3000); }, 12},
      {"ST D0", {0x50C0}, nullptr, 6},
      {"SNE D0", {0x56C0}, [] { set(M68K_REG_SR, 0x2700); }, 4},
      {"SF D0", {0x51C0}, nullptr, 4},
      {"MULU D1,D0", {0xC0C1}, [] { set(M68K_REG_D1, 0xFFFF), set(M68K_REG_D0, 0xFFFF); }, 54},
      {"MULS #,D0", {0xC1FC, 0x7FFF}, nullptr, 58},
      {"DIVU D1,D0", {0x80C1}, [] { set(M68K_REG_D1, 3), set(M68K_REG_D0, 100); }, 140},
      {"DIVS D1,D0", {0x81C1}, [] { set(M68K_REG_D1, 3), set(M68K_REG_D0, 100); }, 158},
      {"DIVU by zero", {0x80C1}, [] { set(M68K_REG_D1, 0); }, 178},
      {"CHK D1,D0 trapping", {0x4181}, [] { set(M68K_REG_D1, 5), set(M68K_REG_D0, 6); }, 50},
      {"CHK D1,D0 in bounds", {0x4181}, [] { set(M68K_REG_D1, 5), set(M68K_REG_D0, 5); }, 10},
      {"RESET", {0x4E70}, nullptr, 132},
      {"MOVE.L (A0),(A1)", {0x2290}, nullptr, 20},
      {"MOVE.W (A0)+,-(A1)", {0x3318}, nullptr, 12},
      {"line 1010", {0xA123}, nullptr, 4},
      {"privileged MOVE to SR from user mode", {0x46C0}, [] { set(M68K_REG_SR, 0x0000); }, 34},
  };
  for (const CostCase &c : cases) {
    rig::boot();
    if (c.setup) c.setup();
    EXPECT_EQ(rig::step(c.words), c.cycles) << c.name;
  }
}

TEST(M68kSsfMap, ColumnsOfTheOtherTypes) {
  m68k_prepare();
  EXPECT_EQ(m68k_base_cycles(0xE000, 0), 22);
  EXPECT_EQ(m68k_base_cycles(0xE000, 1), 22);
  EXPECT_EQ(m68k_base_cycles(0xE000, 2), 6);
  EXPECT_EQ(m68k_base_cycles(0x7000, 2), 2);
  EXPECT_EQ(m68k_base_cycles(0x60FF, 2), 10);
  for (int t = 0; t < 3; t++) EXPECT_EQ(m68k_base_cycles(0x4AC8, t), 0);
  // The logical instructions' own 68010 and 68020 figures.
  EXPECT_EQ(m68k_base_cycles(0xC07C, 1), 8);   // AND.W #,D0
  EXPECT_EQ(m68k_base_cycles(0xC07C, 2), 4);
  EXPECT_EQ(m68k_base_cycles(0xC0BC, 1), 14);  // AND.L #,D0
  EXPECT_EQ(m68k_base_cycles(0xB380, 1), 6);   // EOR.L D1,D0
  EXPECT_EQ(m68k_base_cycles(0x0080, 1), 14);  // ORI.L #,D0
  EXPECT_EQ(m68k_base_cycles(0x4650, 2), 8);   // NOT.W (A0)
  EXPECT_EQ(m68k_base_cycles(0x0190, 0), 12);  // BCLR D0,(A0)
  EXPECT_EQ(m68k_base_cycles(0x0190, 1), 14);
  EXPECT_EQ(m68k_base_cycles(0x48D0, 2), 8);   // MOVEM.L <list>,(A0)
  EXPECT_EQ(m68k_base_cycles(0x56C0, 1), 4);   // SNE D0
  EXPECT_EQ(m68k_base_cycles(0x50C0, 1), 4);   // ST D0
  // The rows stand in the build's mask groups, in group order, each group from the fewer
  // fixed bits to the more, so a later row refines an earlier one.
  static const uint32_t kOrder[] = {0xF000, 0xF100, 0xF180, 0xF1C0, 0xFF00,
                                    0xF1F8, 0xFFF0, 0xF1FF, 0xFFF8, 0xFFFF};
  int last = 0, rows = 0;
  for (const m68k_opcode_row *row = m68k_opcode_info(); row->handler; row++, rows++) {
    const uint32_t *at = std::find(std::begin(kOrder), std::end(kOrder), row->mask);
    ASSERT_NE(at, std::end(kOrder)) << std::hex << row->match;
    EXPECT_GE(at - kOrder, last) << std::hex << row->match;
    last = (int)(at - kOrder);
    EXPECT_EQ(row->match & ~row->mask, 0u) << std::hex << row->match;
  }
  EXPECT_GT(rows, 1900);
  // Dispatch of the branch words and the lines without rows.
  EXPECT_STREQ(m68k_opcode_row_of(0x6000)->mnemonic, "bra");
  EXPECT_EQ(m68k_opcode_row_of(0x6000)->size, 'w');
  EXPECT_EQ(m68k_opcode_row_of(0x6002)->size, 's');
  EXPECT_TRUE(m68k_opcode_row_of(0x60FF)->stub);
  EXPECT_EQ(m68k_opcode_row_of(0x7100), nullptr);
  EXPECT_EQ(m68k_opcode_row_of(0x4AC8), nullptr);
}

}  // namespace
