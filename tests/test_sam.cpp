// SAM Coupé engine: COP, SNG and SAA files built here (programs assembled with z80asm),
// played through the core: pitch and level, the stub guard, ports, size limit, E-Tracker
// detection, the player patches, refusals and hostile bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eng_sam/sam.h"
#include "engine.h"
#include "qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "z80_test_util.h"

namespace {

constexpr int kFrames = 882;

// Assembler lines that write the SAA1099 register r with v.
std::string saa(int r, int v) {
  return "  ld bc,0x01ff\n  ld a," + std::to_string(r) + "\n  out (c),a\n  ld bc,0x00ff\n  ld a," +
         std::to_string(v) + "\n  out (c),a\n";
}

// Channel 0 at full level on both sides, 15625 × 8 / 284 = 440.14 Hz, all channels on.
std::string tone_writes() {
  return saa(0x00, 0xFF) + saa(0x08, 227) + saa(0x10, 3) + saa(0x14, 1) + saa(0x1C, 1);
}

std::vector<uint8_t> program(const std::string &body) {
  return z80test::assemble("  org 0x8000\n" + body);
}

struct Player : qztest::CorePlayer {
  Player() : CorePlayer(".cop", kFrames) {}
};

int extreme(const std::vector<int16_t> &s, int side, bool max) {
  int v = max ? -32768 : 32767;
  for (size_t i = size_t(side); i < s.size(); i += 2) v = max ? std::max(v, int(s[i])) : std::min(v, int(s[i]));
  return v;
}

TEST(Sam, ToneAtItsPitchAndLevelInEveryExtension) {
  Z80_NEED_ASSEMBLER();
  const std::vector<uint8_t> cop = program(tone_writes() + "  ret\n");
  ASSERT_FALSE(cop.empty());
  struct Case {
    const char *ext, *system;
  };
  for (const Case &c : {Case{".cop", "SAM Coupe (.cop)"}, Case{".sng", "SAM Coupe (.cop)"},
                        Case{".saa", "SAM Coupe (.saa)"}}) {
    SCOPED_TRACE(c.ext);
    Player p;
    ASSERT_TRUE(p.load(cop, c.ext));
    EXPECT_EQ(p.info(0), std::string("System:") + c.system);
    EXPECT_EQ(p.info(1), "E-Tracker: No");
    const std::vector<int16_t> s = p.frames(100);
    for (int side = 0; side < 2; side++) {
      EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, side)), 125000.0 / 284.0, 0.05);
      EXPECT_EQ(extreme(s, side, true), 5119);
      EXPECT_EQ(extreme(s, side, false), 0);
    }
    EXPECT_EQ(engine_command(COMMAND_HAS_NEXT, 0), 0);
    EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
    EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  }
}

TEST(Sam, SilentWithoutTheEnableBit) {
  Z80_NEED_ASSEMBLER();
  Player p;
  ASSERT_TRUE(p.load(program(saa(0x00, 0xFF) + saa(0x08, 100) + saa(0x14, 0x3F) + saa(0x15, 0x3F) + "  ret\n")));
  EXPECT_TRUE(qztest::is_silent(p.frames(20)));
}

TEST(Sam, StubWritesAreRefusedWithAWarningEachTime) {
  Z80_NEED_ASSEMBLER();
  Player p;
  ASSERT_TRUE(p.load(program("  xor a\n  ld (4003),a\n  ld (4006),a\n  ld (4007),a\n  ld (3999),a\n  ret\n")));
  testing::internal::CaptureStderr();
  p.frames(3);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "QZ WARNING: COP: Attempt to overwrite initialisation code. This song probably won't play.\n";
  size_t count = 0;
  for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) count++;
  EXPECT_EQ(count, 6u);  // 4003 and 4006 in each of three frames
  const uint8_t stub[6] = {0xF3, 0xCD, 0x00, 0x80, 0xFB, 0x76};
  for (int i = 0; i < 6; i++) EXPECT_EQ(sam_read_memory(uint16_t(4000 + i)), stub[i]);
  EXPECT_EQ(sam_read_memory(0x7FFF), 0xC9);  // everything else the file does not fill: RET
  EXPECT_EQ(sam_read_memory(0x9000), 0xC9);
  EXPECT_EQ(sam_read_memory(4006), 0xC9);
  EXPECT_EQ(sam_read_memory(4007), 0x00);
  EXPECT_EQ(sam_read_memory(3999), 0x00);
}

TEST(Sam, PortsAreComparedOnSixteenBits) {
  Z80_NEED_ASSEMBLER();
  Player p;
  // 0x02FF and 0x01FE are neither chip port; the reads answer 0.
  ASSERT_TRUE(p.load(program("  ld bc,0x1234\n  in a,(c)\n  ld (0x9000),a\n  ld bc,0x02ff\n  ld a,5\n"
                             "  out (c),a\n  ld bc,0x01fe\n  out (c),a\n  ret\n")));
  testing::internal::CaptureStdout();
  p.frames(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("COP: Port read 0x1234\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown SAM port write 0x02FF=0x05\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown SAM port write 0x01FE=0x05\n"), std::string::npos) << out;
  EXPECT_EQ(sam_read_memory(0x9000), 0);
}

TEST(Sam, FilesUpTo32768BytesPlay) {
  Z80_NEED_ASSEMBLER();
  std::vector<uint8_t> cop = program(tone_writes() + "  ret\n");
  cop.resize(32768, 0xAA);
  Player p;
  ASSERT_TRUE(p.load(cop));
  EXPECT_EQ(sam_read_memory(0xFFFF), 0xAA);
  const std::vector<int16_t> s = p.frames(20);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, 0)), 440.14, 0.2);
  // The stub's CALL pushes its return address over the last two bytes.
  EXPECT_EQ(sam_read_memory(0xFFFE), 4004 & 0xFF);
  EXPECT_EQ(sam_read_memory(0xFFFF), 4004 >> 8);
  cop.push_back(0);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.load(cop));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("COP: File is larger than 32768 bytes.\n"), std::string::npos);
}

// A file of player and module: 0x8000 initialises (chip set up, still disabled), 0x8006
// plays a frame (enables the chip), and "ETracker" at file offset 1213.
std::vector<uint8_t> etracker_file(bool mark) {
  std::vector<uint8_t> f = program("  jp init\n  nop\n  nop\n  nop\n  jp play\ninit:\n" + tone_writes() +
                                   saa(0x1C, 0) + "  ret\nplay:\n" + saa(0x1C, 1) + "  ret\n");
  f.resize(1300, 0);
  if (mark) std::memcpy(f.data() + 1213, "ETracker", 8);
  return f;
}

TEST(Sam, ETrackerSongsCallTheInitialiserOnceThenThePlayEntry) {
  Z80_NEED_ASSEMBLER();
  Player p;
  ASSERT_TRUE(p.load(etracker_file(true)));
  EXPECT_EQ(p.info(1), "E-Tracker: Yes");
  const std::vector<int16_t> first = p.frames(1);
  EXPECT_TRUE(qztest::is_silent(first));
  EXPECT_EQ(sam_read_memory(4002), 6);
  const std::vector<int16_t> rest = p.frames(20);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(rest, 1)), 440.14, 0.2);
  // A restart calls the initialiser again.
  EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(sam_read_memory(4002), 0);

  // Without the mark, 0x8000 is called every frame and the chip never sounds.
  ASSERT_TRUE(p.load(etracker_file(false)));
  EXPECT_EQ(p.info(1), "E-Tracker: No");
  EXPECT_TRUE(qztest::is_silent(p.frames(10)));
}

TEST(Sam, BareETrackerModulesAreRefused) {
  std::vector<uint8_t> module(2000, 0);
  std::memcpy(module.data() + 10, "ETracker", 8);
  Player p;
  testing::internal::CaptureStdout();
  const bool ok = p.load(module);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("COP: E-Tracker module without its player is not supported.\n"), std::string::npos);
}

TEST(Sam, PlayerPatches) {
  struct Case {
    size_t at;
    std::vector<uint8_t> bytes;
    uint8_t m8001, m8002;
  };
  const std::vector<Case> cases = {
      {0x13, {0x01, 0xFF, 0x01, 0x3E, 0x1C, 0xED}, 1, 0},
      {0x00, {0x43, 0x72, 0x3D, 0xC2, 0x23, 0x81}, 1, 0x3D},
      {0x13, {0x01, 0xFF, 0x01, 0x3E, 0x1C, 0xEE}, 0x77, 0x77},  // one byte off: untouched
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> f(0x40, 0x77);
    std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + long(c.at));
    Player p;
    ASSERT_TRUE(p.load(f));
    EXPECT_EQ(sam_read_memory(0x8001), c.m8001);
    EXPECT_EQ(sam_read_memory(0x8002), c.m8002);
    p.frames(2);
  }
}

TEST(Sam, HostileBytesEndInBoundedTime) {
  std::mt19937 rng(7);
  for (int i = 0; i < 40; i++) {
    std::vector<uint8_t> f(size_t(rng() % 32769));
    for (uint8_t &b : f) b = uint8_t(rng());
    if (i == 0) f.clear();
    Player p;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (p.load(f)) p.frames(10);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
  }
}

TEST(Sam, LongAndEmptyRequests) {
  Z80_NEED_ASSEMBLER();
  Player p;
  ASSERT_TRUE(p.load(program(tone_writes() + "  ret\n")));
  std::vector<int16_t> big(2 * 2000, 1);
  EXPECT_EQ(sam_gen(big.data(), 2000), 1);  // three frames' work in pieces of 882
  EXPECT_EQ(extreme(big, 0, true), 5119);
  EXPECT_EQ(sam_gen(big.data(), 0), 1);
}

}  // namespace
