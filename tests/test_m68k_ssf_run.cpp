// The m68krun tool: a generated self-checking program of some 550 instruction cases whose
// expected registers and condition codes come from the models in m68k_ssf_model.h,
// single-instruction costs, hostile images, and the command-line contract.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "m68k_asm.h"
#include "m68k_ssf_model.h"
#include "m68k_ssf_selfcheck.h"
#include "support/audio_check.h"

namespace {

using namespace m68kmodel;
using namespace m68kselfcheck;

const std::string kTool = std::string(QZ_BINARY_DIR) + "/tools/m68krun";

struct Output {
  int status = -1;
  std::map<std::string, uint64_t> regs;
  std::string out, err;
};

// Runs the tool (bounded in time) and reads its "NAME %08X" lines.
Output run_tool(const std::string &args) {
  Output o;
  EXPECT_EQ(qztest::run("test -x '" + kTool + "'"), 0) << kTool << " is not built";
  std::string dir = qztest::temp_dir();
  std::string cmd = "timeout 300 '" + kTool + "' " + args + " > '" + dir + "/out' 2> '" + dir + "/err'";
  int rc = qztest::run(cmd);
  o.status = rc;
  auto slurp = [](const std::string &path) {
    std::vector<uint8_t> b = qztest::read_file(path);
    return std::string(b.begin(), b.end());
  };
  o.out = slurp(dir + "/out");
  o.err = slurp(dir + "/err");
  std::istringstream in(o.out);
  std::string name, value;
  while (in >> name >> value) {
    if (name == "cycles") o.regs[name] = std::stoull(value);
    else if (value.size() <= 8 && value.find_first_not_of("0123456789ABCDEF") == std::string::npos)
      o.regs[name] = std::stoull(value, nullptr, 16);
  }
  return o;
}

std::string write_image(const std::vector<uint8_t> &bytes) {
  std::string path = qztest::temp_dir() + "/image.bin";
  qztest::write_file(path, bytes);
  return path;
}

TEST(M68kRun, SelfCheckingProgram) {
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "no m68k-linux-gnu-as";
  Generator g = self_check_cases();
  EXPECT_GE(g.count, 540);
  std::vector<uint8_t> bin = qztest::assemble68(g.source(), 0);
  ASSERT_FALSE(bin.empty());
  Output o = run_tool("'" + write_image(bin) + "'");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.regs["D7"], 0x600Du) << "case " << o.regs["D6"] << " of " << g.count << " failed";
  EXPECT_EQ(o.regs["D6"], (uint64_t)g.count);
  EXPECT_GE(o.regs["cycles"], 2000000u);
  EXPECT_NE(o.err.find(" x real time"), std::string::npos);
}

TEST(M68kRun, SingleInstructionCosts) {
  struct {
    std::vector<uint8_t> code;
    uint64_t cycles;
  } cases[] = {
      {{0x4A, 0xFC}, 34},                    // ILLEGAL
      {{0xE0, 0x00}, 22},                    // ASR.B #8,D0
      {{0x4E, 0x40}, 38},                    // TRAP #0
      {{0x48, 0xE7, 0xFF, 0xFE}, 128},       // MOVEM.L D0-D7/A0-A6,-(A7)
      {{0xC0, 0xC1}, 54},                    // MULU D1,D0
      {{0x4E, 0x70}, 132},                   // RESET
  };
  for (auto &c : cases) {
    std::vector<uint8_t> image = {0x00, 0x07, 0xF0, 0x00, 0x00, 0x00, 0x04, 0x00};
    image.resize(0x400);
    image.insert(image.end(), c.code.begin(), c.code.end());
    Output o = run_tool("-c 0 '" + write_image(image) + "'");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.regs["cycles"], c.cycles);
    EXPECT_EQ(o.regs["A7"] <= 0x7F000u, true);
  }
}

// Prints at most the 19 register lines, the capped bus messages and their notice.
void expect_bounded(const Output &o) {
  EXPECT_EQ(o.status, 0) << o.err;
  size_t lines = 0;
  for (char ch : o.out) lines += ch == '\n';
  EXPECT_LE(lines, 19u + 33u);
  EXPECT_EQ(o.regs.count("PC"), 1u);
}

TEST(M68kRun, HostileImagesStayBounded) {
  std::mt19937 rng(27);
  for (int i = 0; i < 6; i++) {
    std::vector<uint8_t> image(i < 3 ? 0x10000 : 600 * 1024);  // the second kind is cut at 512 KB
    for (uint8_t &b : image) b = (uint8_t)rng();
    SCOPED_TRACE(i);
    expect_bounded(run_tool("-c 3000000 '" + write_image(image) + "'"));
  }
  // An exception loop: the reset PC is an ILLEGAL whose vector points back at it; the
  // stack runs down through the whole address space.
  std::vector<uint8_t> loop(0x404, 0);
  const uint8_t head[] = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x04, 0x00,
                          0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x04, 0x00};
  std::copy(head, head + sizeof head, loop.begin());
  loop[0x400] = 0x4A;
  loop[0x401] = 0xFC;
  expect_bounded(run_tool("'" + write_image(loop) + "'"));
  // A program counter in unmapped space, and an empty image.
  std::vector<uint8_t> away = {0x00, 0x07, 0xF0, 0x00, 0x00, 0xC0, 0x00, 0x00};
  Output o = run_tool("'" + write_image(away) + "'");
  expect_bounded(o);
  EXPECT_NE(o.out.find("R32 @ c00000\n"), std::string::npos);
  expect_bounded(run_tool("'" + write_image({}) + "'"));
}

TEST(M68kRun, CommandLine) {
  std::vector<uint8_t> nop_loop = {0x00, 0x07, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x08, 0x4E, 0x71, 0x60, 0xFC};
  std::string image = write_image(nop_loop);
  Output o = run_tool("-c 1000 '" + image + "'");
  EXPECT_EQ(o.status, 0);
  EXPECT_GE(o.regs["cycles"], 1000u);
  EXPECT_LT(o.regs["cycles"], 1300u);
  const char *order[] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7", "A0", "A1",
                         "A2", "A3", "A4", "A5", "A6", "A7", "PC", "SR", "cycles"};
  size_t at = 0;
  for (const char *name : order) {
    size_t p = o.out.find(std::string(name) + " ", at);
    ASSERT_NE(p, std::string::npos) << name;
    at = p;
  }
  EXPECT_NE(o.out.find("SR 27"), std::string::npos);  // supervisor, mask 7 after reset
  EXPECT_EQ(o.err.rfind("ran ", 0), 0u);
  EXPECT_EQ(run_tool("").status, 2);
  EXPECT_EQ(run_tool("-c").status, 2);
  EXPECT_EQ(run_tool("-c x '" + image + "'").status, 2);
  EXPECT_EQ(run_tool("'" + image + "' '" + image + "'").status, 2);
  EXPECT_EQ(run_tool("/nonexistent/image.bin").status, 1);
}

}  // namespace
