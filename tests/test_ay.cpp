// AY engine: .ay files built here (programs assembled with z80asm), played through the core:
// pitches on both machines, song switching, information rows, the beeper, mutes, write
// positions within the frame, tones back from a rest in step, memory set-up, and refused or
// hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "channels.h"
#include "eng_ay/ay.h"
#include "engine.h"
#include "mix/dc_block.h"
#include "qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "z80_test_util.h"

namespace {

constexpr int kFrames = 882;
// Z80 cycles a frame: the Spectrum's 3546900 Hz and the CPC's 4 MHz, 50 frames a second.
constexpr int kSpectrumCycles = 70908, kCpcCycles = 80000;

// ---- building .ay files ----------------------------------------------------------------

struct Block {
  uint16_t address;
  std::vector<uint8_t> bytes;
  int declared = -1;  // length written in the entry, when not the bytes' size
};

struct SongSpec {
  std::string name;
  uint8_t hi = 0, lo = 0;
  uint16_t stack = 0xF000, init = 0, play = 0;
  std::vector<Block> blocks;
};

struct AyFile {
  std::string author, misc;
  std::vector<SongSpec> songs;

  std::vector<uint8_t> build() const {
    std::vector<uint8_t> f(20, 0);
    std::memcpy(f.data(), "ZXAYEMUL", 8);
    auto put16 = [&](size_t at, uint32_t v) {
      f[at] = uint8_t(v >> 8);
      f[at + 1] = uint8_t(v);
    };
    auto rel = [&](size_t field, size_t target) { put16(field, uint32_t(target - field)); };
    f[16] = uint8_t(songs.size() - 1);
    const size_t table = f.size();
    f.resize(table + 4 * songs.size());
    rel(18, table);
    std::vector<size_t> records, lists;
    for (size_t i = 0; i < songs.size(); i++) {
      const SongSpec &s = songs[i];
      const size_t rec = f.size();
      f.resize(rec + 14 + 6);
      rel(table + 4 * i + 2, rec);
      f[rec + 8] = s.hi;
      f[rec + 9] = s.lo;
      rel(rec + 10, rec + 14);
      put16(rec + 14, s.stack);
      put16(rec + 16, s.init);
      put16(rec + 18, s.play);
      const size_t list = f.size();
      rel(rec + 12, list);
      f.resize(list + 6 * s.blocks.size() + 2);
      records.push_back(rec);
      lists.push_back(list);
    }
    auto text = [&](const std::string &t) {
      const size_t at = f.size();
      f.insert(f.end(), t.begin(), t.end());
      f.push_back(0);
      return at;
    };
    if (!author.empty()) rel(12, text(author));
    if (!misc.empty()) rel(14, text(misc));
    for (size_t i = 0; i < songs.size(); i++) {
      rel(table + 4 * i, text(songs[i].name));
      for (size_t k = 0; k < songs[i].blocks.size(); k++) {
        const Block &b = songs[i].blocks[k];
        const size_t e = lists[i] + 6 * k;
        put16(e, b.address);
        put16(e + 2, b.declared >= 0 ? uint32_t(b.declared) : uint32_t(b.bytes.size()));
        const size_t at = f.size();
        f.insert(f.end(), b.bytes.begin(), b.bytes.end());
        rel(e + 4, at);
      }
    }
    return f;
  }
};

// A file of one song loaded at 0x8000.
std::vector<uint8_t> one_song(const std::vector<uint8_t> &code, uint16_t init = 0x8000, uint16_t play = 0) {
  AyFile f;
  SongSpec s;
  s.name = "song";
  s.init = init;
  s.play = play;
  s.blocks.push_back({0x8000, code});
  f.songs.push_back(s);
  return f.build();
}

// Spectrum sound routines shared by the test programs: A = register, then A = value.
const char *kSpectrumIo = R"(
sel:    ld bc,0xFFFD
        out (c),a
        ret
wr:     ld bc,0xBFFD
        out (c),a
        ret
)";

// The CPC's: register D gets value E through the PPI (ports 0xF4xx and 0xF6xx).
const char *kCpcIo = R"(
cpc:    ld b,0xF4
        out (c),d
        ld b,0xF6
        ld a,0xC0
        out (c),a
        xor a
        out (c),a
        ld b,0xF4
        out (c),e
        ld b,0xF6
        ld a,0x80
        out (c),a
        xor a
        out (c),a
        ret
)";

// A song (init at 0x8000, play at 0x8003) whose init sets a tone (register pair reg, reg+1 = period) at level 15, and whose
// play routine switches the period to period2 after 50 frames.
std::string tone_song(int reg, int period, int period2, int mixer, int level_reg) {
  char buf[2048];
  snprintf(buf, sizeof buf, R"(
        org 0x8000
        jp init
        jp play
init:   ld a,%d
        call sel
        ld a,%d
        call wr
        ld a,%d
        call sel
        ld a,%d
        call wr
        ld a,7
        call sel
        ld a,%d
        call wr
        ld a,%d
        call sel
        ld a,15
        call wr
        ret
play:   ld a,(count)
        inc a
        ld (count),a
        cp 50
        ret nz
        ld a,%d
        call sel
        ld a,%d
        call wr
        ld a,%d
        call sel
        ld a,%d
        call wr
        ret
count:  db 0
)",
           reg, period & 0xFF, reg + 1, period >> 8, mixer, level_reg, reg, period2 & 0xFF, reg + 1, period2 >> 8);
  return std::string(buf) + kSpectrumIo;
}

// ---- playing through the core ----------------------------------------------------------

// Files played through the core as the window plays them; AY songs never end by
// themselves, so a song end during a render fails the test.
struct Player : qztest::CorePlayer {
  Player() : CorePlayer(".ay", kFrames) { channel_enable_all(); }
};

std::vector<double> side(const std::vector<int16_t> &s, int which, int from_frame = 0) {
  std::vector<double> x = qztest::channel(s, which);
  return std::vector<double>(x.begin() + long(from_frame) * kFrames, x.end());
}

double peak(const std::vector<int16_t> &s, int which, bool max) {
  int v = max ? -32768 : 32767;
  for (size_t i = size_t(which); i < s.size(); i += 2) v = max ? std::max(v, int(s[i])) : std::min(v, int(s[i]));
  return v;
}

// The output is AC-coupled: a wave between 0 and a level swings about 0 by the same range.
double peak_to_peak(const std::vector<int16_t> &s, int which) { return peak(s, which, true) - peak(s, which, false); }
double mean(const std::vector<int16_t> &s, int which) {
  double sum = 0;
  for (size_t i = size_t(which); i < s.size(); i += 2) sum += s[i];
  return sum / double(s.size() / 2);
}
std::vector<int16_t> from_frame(const std::vector<int16_t> &s, int frame) {
  return std::vector<int16_t>(s.begin() + 2L * kFrames * frame, s.end());
}

class AyEngine : public ::testing::Test {
 protected:
  void SetUp() override { Z80_NEED_ASSEMBLER(); }
};

std::vector<uint8_t> two_song_file() {
  AyFile f;
  f.author = "Test Author";
  f.misc = "Built by the test";
  const std::vector<uint8_t> a = z80test::assemble(tone_song(0, 252, 126, 0x3E, 8));
  const std::vector<uint8_t> c = z80test::assemble(tone_song(4, 300, 300, 0x3B, 10));
  for (const auto &[code, name] : {std::pair{a, "First"}, std::pair{c, "Second"}}) {
    SongSpec s;
    s.name = name;
    s.init = 0x8000;
    s.play = 0x8003;
    s.blocks.push_back({0x8000, code});
    f.songs.push_back(s);
  }
  return f.build();
}

TEST_F(AyEngine, TwoSongsPitchesSwitchingAndInformation) {
  Player p;
  ASSERT_TRUE(p.load(two_song_file()));
  EXPECT_EQ(p.info(0), "System:CPC/Spectrum (.ay)");
  std::vector<int16_t> s = p.frames(100);
  // Channel A on the left only: 1773400 / (16 x 252), then an octave up after 50 frames.
  const std::vector<double> left = side(s, 0);
  EXPECT_NEAR(qztest::pitch_hz(std::vector<double>(left.begin() + 2 * kFrames, left.begin() + 48 * kFrames)),
              439.83, 0.05);
  EXPECT_NEAR(qztest::pitch_hz(side(s, 0, 55)), 879.66, 0.1);
  // A 0 to 8191 square, AC-coupled: the same swing about 0; nothing on the right.
  EXPECT_NEAR(peak_to_peak(from_frame(s, 10), 0), 8191, 300);
  EXPECT_NEAR(mean(from_frame(s, 10), 0), 0, 0.005 * 32768);
  EXPECT_EQ(peak(s, 1, true), 0);
  EXPECT_EQ(peak(s, 1, false), 0);
  EXPECT_EQ(p.info(1), "Song: 1/2");
  EXPECT_EQ(p.info(2), "Name: First");
  EXPECT_EQ(p.info(3), "Author: Test Author");
  EXPECT_EQ(p.info(4), "Misc: Built by the test");
  EXPECT_EQ(p.info(5), "Stack: 0xF000");
  EXPECT_EQ(p.info(6), "Init: 0x8000");
  EXPECT_EQ(p.info(7), "Play: 0x8003");
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_PREV), 0);
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_NEXT), 1);
  EXPECT_EQ(qz_ask_engine(COMMAND_GET_MIN), 0);
  EXPECT_EQ(qz_ask_engine(COMMAND_GET_MAX), 1);

  // Song 2: channel C, right only.
  qz_set_command(COMMAND_NEXT, 0);
  s = p.frames(30);
  EXPECT_NEAR(qztest::pitch_hz(side(s, 1, 2)), 1773400.0 / (16 * 300), 0.05);
  EXPECT_EQ(peak(s, 0, true), 0);
  EXPECT_EQ(p.info(1), "Song: 2/2");
  EXPECT_EQ(p.info(2), "Name: Second");
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_PREV), 1);
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_NEXT), 0);
  // NEXT on the last song restarts it; a jump past the songs is refused and changes nothing.
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 1);
  EXPECT_EQ(p.info(1), "Song: 2/2");
  EXPECT_EQ(engine_command(COMMAND_JUMP, 2), 0);
  EXPECT_EQ(engine_command(COMMAND_JUMP, -1), 0);
  EXPECT_EQ(p.info(1), "Song: 2/2");
  EXPECT_EQ(engine_command(COMMAND_GET_MIN, 0), 0);
  EXPECT_EQ(engine_command(99, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_JUMP, 0), 1);
  EXPECT_EQ(p.info(1), "Song: 1/2");
  EXPECT_EQ(engine_command(COMMAND_PREV, 0), 1);  // the first song again
  EXPECT_EQ(p.info(1), "Song: 1/2");
  s = p.frames(20);
  EXPECT_NEAR(qztest::pitch_hz(side(s, 0, 2)), 439.83, 0.05);
  // Songs never end by themselves.
  std::vector<int16_t> buf(kFrames * 2);
  for (int i = 0; i < 200; i++) ASSERT_EQ(qz_render(buf.data(), kFrames), 0);
}

TEST_F(AyEngine, CpcSongSetsOneMegahertzAndIgnoresSpectrumPorts) {
  // Registers through the CPC's PPI ports; then Spectrum writes that must not be heard.
  const std::vector<uint8_t> code = z80test::assemble(std::string(R"(
        org 0x8000
        ld d,0
        ld e,142
        call cpc
        ld d,7
        ld e,0x3E
        call cpc
        ld d,8
        ld e,15
        call cpc
        ld bc,0xFFFD
        xor a
        out (c),a
        ld bc,0xBFFD
        ld a,50
        out (c),a
        ld a,0
        out (0xFE),a
        ret
)") + kCpcIo);
  ASSERT_FALSE(code.empty());
  Player p;
  ASSERT_TRUE(p.load(one_song(code, 0)));  // init 0: the first block's address
  std::vector<int16_t> out = p.frames(60);
  EXPECT_NEAR(qztest::pitch_hz(side(out, 0, 2)), 440.14, 0.05);
  EXPECT_EQ(peak(out, 1, true), 0);  // no beeper, nothing on the right
  EXPECT_EQ(p.info(6), "Init: 0x8000");
  EXPECT_EQ(p.info(7), "Play: 0x0000");
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_PREV), 0);
  EXPECT_EQ(qz_ask_engine(COMMAND_HAS_NEXT), 0);
  EXPECT_EQ(qz_ask_engine(COMMAND_GET_MAX), 0);
}

TEST_F(AyEngine, SpectrumSongIgnoresCpcPortsAndPartialDecodes) {
  // 0xFFFD fixes the Spectrum; 0xF4xx/0xF6xx writes then do nothing; 0x7FFD does nothing;
  // the partial decodes 0xC0FD (select) and 0x80FD (data) still reach the chip.
  const std::vector<uint8_t> code = z80test::assemble(std::string(R"(
        org 0x8000
        ld a,7
        call sel
        ld a,0x3E
        call wr
        ld a,8
        call sel
        ld a,15
        call wr
        ld bc,0xC0FD
        xor a
        out (c),a
        ld bc,0x80FD
        ld a,200
        out (c),a
        ld bc,0x7FFD
        ld a,100
        out (c),a
        ld b,0xF4
        ld c,0
        out (c),c
        ld b,0xF6
        ld a,0xC0
        out (c),a
        ld b,0xF4
        ld c,20
        out (c),c
        ld b,0xF6
        ld a,0x80
        out (c),a
        ret
)") + kSpectrumIo);
  ASSERT_FALSE(code.empty());
  Player p;
  ASSERT_TRUE(p.load(one_song(code)));
  std::vector<int16_t> out = p.frames(40);
  EXPECT_NEAR(qztest::pitch_hz(side(out, 0, 2)), 1773400.0 / (16 * 200), 0.1);
}

TEST_F(AyEngine, BeeperAndMutes) {
  // Init never returns: a square on the beeper of 2500 cycles a half period, so its pitch
  // comes from the Spectrum's clock: 3546900 / 5000 = 709.4 Hz, less the 21 cycles a frame
  // of each NMI, which returns at once through the RET at 0x0066.
  const std::vector<uint8_t> beeper = z80test::assemble(R"(
        org 0x8000
loop:   ld a,0x00
        out (0xFE),a
        ld b,190
d1:     djnz d1
        jp h2
h2:     ld a,0x10
        out (0xFE),a
        ld b,190
d2:     djnz d2
        jp loop
)");
  // Tones on A, B and C at three pitches.
  const std::vector<uint8_t> tones = z80test::assemble(std::string(R"(
        org 0x8000
        ld hl,table
        ld d,0
next:   ld a,d
        call sel
        ld a,(hl)
        call wr
        inc hl
        inc d
        ld a,d
        cp 11
        jr nz,next
        ret
table:  db 200,0, 150,0, 100,0, 0, 0x38, 15,15,15
)") + kSpectrumIo);
  ASSERT_FALSE(beeper.empty());
  ASSERT_FALSE(tones.empty());
  AyFile f;
  for (const auto &code : {beeper, tones}) {
    SongSpec s;
    s.name = "b";
    s.init = 0x8000;
    s.blocks.push_back({0x8000, code});
    f.songs.push_back(s);
  }
  Player p;
  ASSERT_TRUE(p.load(f.build()));
  std::vector<int16_t> out = p.frames(50);
  const double beep = 3546900.0 / 5000 * (1 - 21.0 / kSpectrumCycles);
  EXPECT_NEAR(qztest::pitch_hz(side(out, 0, 1)), beep, 0.5);
  EXPECT_NEAR(qztest::pitch_hz(side(out, 1, 1)), beep, 0.5);
  // The speaker swings 8191 about 0 (bit 4 high half the time).
  for (int s = 0; s < 2; s++) {
    EXPECT_NEAR(peak_to_peak(from_frame(out, 10), s), 8191, 300);
    EXPECT_NEAR(mean(from_frame(out, 10), s), 0, 0.005 * 32768);
  }
  // Muted, the coupling settles to exact silence within a few hundred milliseconds.
  channel_enable[CHANNEL_AY + 3].store(0);
  p.frames(25);
  EXPECT_TRUE(qztest::is_silent(p.frames(10)));
  channel_enable_all();

  // Each switch takes its own voice out: A is left only, B on both sides, C right only.
  qz_set_command(COMMAND_JUMP, 1);
  p.frames(2);
  const double fa = 1773400.0 / (16 * 200), fb = 1773400.0 / (16 * 150), fc = 1773400.0 / (16 * 100);
  struct Expect {
    int muted;
    bool a_left, b_left, b_right, c_right;
  };
  const Expect cases[] = {{-1, true, true, true, true},
                          {0, false, true, true, true},
                          {1, true, false, false, true},
                          {2, true, true, true, false}};
  for (const Expect &e : cases) {
    SCOPED_TRACE(e.muted);
    channel_enable_all();
    if (e.muted >= 0) channel_enable[CHANNEL_AY + e.muted].store(0);
    out = p.frames(10);
    const std::vector<double> l = side(out, 0), r = side(out, 1);
    EXPECT_EQ(qztest::tone_amplitude(l, fa) > 500, e.a_left);
    EXPECT_EQ(qztest::tone_amplitude(l, fb) > 500, e.b_left);
    EXPECT_EQ(qztest::tone_amplitude(r, fb) > 500, e.b_right);
    EXPECT_EQ(qztest::tone_amplitude(r, fc) > 500, e.c_right);
    EXPECT_LT(qztest::tone_amplitude(r, fa), 50);
    EXPECT_LT(qztest::tone_amplitude(l, fc), 50);
  }
  // All four off: silence while the program keeps running.
  for (int k = 0; k < 4; k++) channel_enable[CHANNEL_AY + k].store(0);
  p.frames(25);
  EXPECT_TRUE(qztest::is_silent(p.frames(5)));
  channel_enable_all();
  EXPECT_FALSE(qztest::is_silent(p.frames(2)));
}

TEST_F(AyEngine, TheZ80RunsAtTheMachinesClock) {
  // A square made by the Z80 itself: R8 switched between 15 and 0 (R7 = 0x3F: constant
  // levels) in a loop of 340 + 26 x 100 cycles, heard at the machine's clock over that
  // period. The CPC runs 80000 cycles a frame (4 MHz); the port decoding picks it.
  const std::vector<uint8_t> code = z80test::assemble(std::string(R"(
        org 0x8000
        ld d,7
        ld e,0x3F
        call cpc
loop:   ld d,8
        ld e,15
        call cpc
        ld b,100
d1:     djnz d1
        ld d,8
        ld e,0
        call cpc
        ld b,100
d2:     djnz d2
        jp loop
)") + kCpcIo);
  ASSERT_FALSE(code.empty());
  Player p;
  ASSERT_TRUE(p.load(one_song(code)));
  const std::vector<int16_t> out = p.frames(50);
  EXPECT_NEAR(qztest::pitch_hz(side(out, 0, 2)), 4000000.0 / 2940 * (1 - 21.0 / kCpcCycles), 1.0);
  EXPECT_NEAR(mean(from_frame(out, 10), 0), 0, 0.005 * 32768);
}

// Channel A plays a tone (period 200, left only); on the 10th play call register reg gets
// rest, on the 17th back. A rest equal to the playing value makes the unbroken reference,
// run with the same cycles.
std::vector<uint8_t> resting_tone(int reg, int rest, int back) {
  char buf[1024];
  snprintf(buf, sizeof buf, R"(
        org 0x8000
        jp init
        jp play
init:   ld hl,setup
next:   ld a,(hl)
        cp 0xFF
        ret z
        call sel
        inc hl
        ld a,(hl)
        call wr
        inc hl
        jr next
setup:  db 0,200,7,0x3E,8,15,0xFF
play:   ld a,(count)
        inc a
        ld (count),a
        ld e,%d
        cp 10
        jr z,put
        ld e,%d
        cp 17
        ret nz
put:    ld a,%d
        call sel
        ld a,e
        jp wr
count:  db 0
)",
           rest, back, reg);
  return one_song(z80test::assemble(std::string(buf) + kSpectrumIo), 0x8000, 0x8003);
}

// The samples of the left side where the square steps.
std::vector<int> steps_at(const std::vector<int16_t> &s) {
  std::vector<int> at;
  for (size_t i = 2; i < s.size(); i += 2)
    if (std::abs(s[i] - s[i - 2]) > 2000) at.push_back(int(i / 2));
  return at;
}

TEST_F(AyEngine, AToneComesBackFromARestInStep) {
  // A rest by level 0 or by the mixer leaves the tone's counter running: after it, the
  // square steps at the very samples of a tone that never stopped.
  for (const auto &[reg, rest, back] : {std::tuple{8, 0, 15}, std::tuple{7, 0x3F, 0x3E}}) {
    SCOPED_TRACE(reg);
    Player p;
    ASSERT_TRUE(p.load(resting_tone(reg, back, back)));
    const std::vector<int16_t> steady = from_frame(p.frames(40), 18);
    ASSERT_TRUE(p.load(resting_tone(reg, rest, back)));
    const std::vector<int16_t> rested = p.frames(40);
    // No square during the rest (only the coupling's settling).
    EXPECT_TRUE(steps_at(std::vector<int16_t>(rested.begin() + 2L * kFrames * 11, rested.begin() + 2L * kFrames * 15)).empty());
    const std::vector<int> want = steps_at(steady);
    EXPECT_GT(want.size(), 200u);
    EXPECT_EQ(steps_at(from_frame(rested, 18)), want);
  }
}

TEST_F(AyEngine, ABorderWriteLeavesTheSpeakerLow) {
  // Port 0xFE with bit 4 clear (the border colour alone, what nearly every program writes)
  // keeps the speaker low: silence. Bit 4 set raises it, which the coupling lets through
  // as a step that settles back to 0.
  const std::vector<uint8_t> code = z80test::assemble(R"(
        org 0x8000
        xor a
        out (0xFE),a
        ld a,7
        out (0xFE),a
        ld a,(count)
        inc a
        ld (count),a
        cp 20
        ret nz
        ld a,0x17
        out (0xFE),a
        ret
count:  db 0
)");
  ASSERT_FALSE(code.empty());
  Player p;
  ASSERT_TRUE(p.load(one_song(code, 0x8000, 0x8000)));
  EXPECT_TRUE(qztest::is_silent(p.frames(19)));
  const std::vector<int16_t> out = p.frames(40);
  EXPECT_GT(peak(out, 0, true), 8000);  // the step, at the 20th call
  EXPECT_TRUE(qztest::is_silent(from_frame(out, 30)));
}

// R7 = 0x3F (constant levels), then R8 selected: 81 cycles, BC left at 0xFFFD. A write of
// 15 to R8 then steps the left side from 0 to 8191.
const char *const kLevelsThenR8 = R"(
        org 0x8000
        ld bc,0xFFFD
        ld a,7
        out (c),a
        ld b,0xBF
        ld a,0x3F
        out (c),a
        ld b,0xFF
        ld a,8
        out (c),a
)";

TEST_F(AyEngine, AWriteLandsAtItsCyclesSample) {
  // R7 = 0x3F (constant levels), then after a delay R8 = 15: the left side steps from 0 to
  // 8191 at sample floor(cycles x 882 / 70908), cycles counted from the frame's start up to
  // and including the OUT: DI 4, CALL 17, the 81 of the set-up, the delay, the final LD
  // and OUT 19. The frame is that step through the output's coupling, sample for sample.
  // Delays: a countdown loop of k passes (LD B 7, LD DE 10, 26 a pass, 21 the last), and
  // a block copy of k bytes (three loads of 10, LDIR 21 a repeated byte and 16 the last, as
  // the processor manual has it; a player that copies in its init sets the phase of the
  // tones it starts there by this), then LD BC 10.
  const char *const countdown = R"(
        ld b,0xBF
        ld de,%d
l:      dec de
        ld a,d
        or e
        jr nz,l
)";
  const char *const copy = R"(
        ld hl,0x9000
        ld de,0xA000
        ld bc,%d
        ldir
        ld bc,0xBFFD
)";
  struct Delay {
    const char *code;
    int k, cycles;
  };
  const Delay delays[] = {
      {countdown, 1000, 17 + 26 * 999 + 21}, {countdown, 2200, 17 + 26 * 2199 + 21}, {countdown, 37, 17 + 26 * 36 + 21},
      {copy, 1, 30 + 16 + 10},               {copy, 40, 30 + 21 * 39 + 16 + 10},      {copy, 300, 30 + 21 * 299 + 16 + 10},
  };
  for (const Delay &d : delays) {
    SCOPED_TRACE(::testing::Message() << (d.code == copy ? "copy " : "countdown ") << d.k);
    char src[1024];
    snprintf(src, sizeof src, d.code, d.k);
    Player p;
    ASSERT_TRUE(p.load(one_song(z80test::assemble(kLevelsThenR8 + std::string(src) + R"(
        ld a,15
        out (c),a
        ret
)"))));
    const std::vector<int16_t> out = p.frames(1);
    const int cycles = 4 + 17 + 81 + d.cycles + 7 + 12;
    const int at = int(int64_t(cycles) * 882 / kSpectrumCycles);
    ASSERT_GT(at, 0);
    std::vector<int16_t> step(2 * kFrames, 0);
    for (int i = at; i < kFrames; i++) step[2 * i] = 8191;
    DcBlock dc;
    dc_block_reset(dc);
    dc_block_run(dc, step.data(), kFrames);
    EXPECT_EQ(out, step);
    EXPECT_EQ(out[2 * (at - 1)], 0);
    EXPECT_EQ(out[2 * at], 8191);
  }
}

TEST_F(AyEngine, MemoryStubAndBlocks) {
  AyFile f;
  SongSpec s;
  s.name = "m";
  s.init = 0x8000;
  s.play = 0x8001;
  s.blocks.push_back({0x8000, {0xC9, 0xC9}});
  std::vector<uint8_t> top(16, 0xAA);
  s.blocks.push_back({0xFFF0, top});  // ends at 0x10000: the last byte is dropped
  std::vector<uint8_t> low = {0x11, 0x22};
  s.blocks.push_back({0x0005, low});  // blocks may overwrite the stub
  f.songs.push_back(s);
  SongSpec idle = s;
  idle.play = 0;
  idle.blocks.resize(1);
  f.songs.push_back(idle);
  Player p;
  ASSERT_TRUE(p.load(f.build()));
  p.frames(1);
  engine_command(COMMAND_RESTART, 0);  // memory as set up, before any instruction
  const uint8_t stub[] = {0xF3, 0xCD, 0x00, 0x80, 0xED, 0x11, 0x22, 0x76, 0xCD, 0x01, 0x80, 0x18, 0xF7};
  for (int i = 0; i < 13; i++) EXPECT_EQ(ay_read_memory(uint16_t(i)), stub[i]) << i;
  EXPECT_EQ(ay_read_memory(0x0038), 0xFB);
  EXPECT_EQ(ay_read_memory(0x0066), 0xC9);
  EXPECT_EQ(ay_read_memory(0x00FF), 0xC9);
  EXPECT_EQ(ay_read_memory(0x0100), 0xFF);
  EXPECT_EQ(ay_read_memory(0x3FFF), 0xFF);
  EXPECT_EQ(ay_read_memory(0x4000), 0x00);
  EXPECT_EQ(ay_read_memory(0xFFFE), 0xAA);
  EXPECT_EQ(ay_read_memory(0xFFFF), 0x00);
  EXPECT_EQ(ay_read_port(0xFE), 0xFF);
  ay_write_memory(0x0000, 0x12);  // every address is writable
  EXPECT_EQ(ay_read_memory(0x0000), 0x12);
  // Play address 0: IM 2 and a jump back to the HALT loop.
  engine_command(COMMAND_NEXT, 0);
  EXPECT_EQ(ay_read_memory(0x0005), 0x5E);
  EXPECT_EQ(ay_read_memory(0x0008), 0x18);
  EXPECT_EQ(ay_read_memory(0x0009), 0xFA);
}

// ---- refused and hostile files ---------------------------------------------------------

std::vector<uint8_t> header(uint8_t count_byte, uint16_t table_off) {
  std::vector<uint8_t> f(20, 0);
  std::memcpy(f.data(), "ZXAYEMUL", 8);
  f[16] = count_byte;
  f[18] = uint8_t(table_off >> 8);
  f[19] = uint8_t(table_off);
  return f;
}

// Loads a file with standard error captured; returns the captured text.
std::string load_quietly(Player &p, const std::vector<uint8_t> &bytes, bool *started) {
  testing::internal::CaptureStderr();
  *started = p.load(bytes);
  return testing::internal::GetCapturedStderr();
}

TEST(AyFiles, RefusedFilesSayWhyInOneLine) {
  const std::vector<uint8_t> good = [] {
    std::vector<uint8_t> f = header(0, 2);   // table at 20
    f.insert(f.end(), {0, 0, 0, 2});         // name at 20 (empty text: the bytes are 0), record at 24
    f.resize(24 + 14 + 6 + 2, 0);
    f[24 + 11] = 4;                           // points at 38
    f[24 + 13] = 8;                           // blocks at 44 (an empty list)
    return f;
  }();
  std::vector<uint8_t> short_file(good.begin(), good.begin() + 19);
  std::vector<uint8_t> bad_sig = good;
  bad_sig[4] = 'X';
  std::vector<uint8_t> many = good;
  many[16] = 0x7F;  // 128 songs
  std::vector<uint8_t> all = good;
  all[16] = 0xFF;  // 256 songs
  std::vector<uint8_t> table_out = good;
  table_out[18] = 0x7F;  // table far past the end
  std::vector<uint8_t> table_before = good;
  table_before[18] = 0x80;  // position 0x8012: negative, before the file
  std::vector<uint8_t> record_out = good;
  record_out[22] = 0x40;
  std::vector<uint8_t> points_out = good;
  points_out[24 + 10] = 0x10;
  std::vector<uint8_t> points_cut(good.begin(), good.begin() + 40);
  const std::vector<uint8_t> twenty = header(0, 0);
  const struct {
    const char *name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"19 bytes", short_file}, {"20-byte file", twenty},  {"bad signature", bad_sig},
      {"128 songs", many},      {"256 songs", all},        {"song table past the end", table_out},
      {"song table before the file", table_before},        {"song record outside", record_out},
      {"points outside", points_out},                      {"points cut short", points_cut},
  };
  Player p;
  bool started = false;
  EXPECT_EQ(load_quietly(p, good, &started), "");
  EXPECT_TRUE(started) << "the well-formed base file plays";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = load_quietly(p, c.bytes, &started);
    EXPECT_FALSE(started);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("AY: ", 0), 0u) << err;
    engine_info info{};
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "No file active.");
  }
}

TEST(AyFiles, OddButPlayableFiles) {
  // Texts without a terminator end at the file's end and are cut to 255 characters; block
  // bytes are cut to what the file holds; block-list entries past the end are not read.
  std::vector<uint8_t> f = header(0, 2);
  f.insert(f.end(), {0, 32, 0, 2});  // name at 52, record at 24
  f.resize(52, 0);                   // the block list's end mark at 50
  f[24 + 11] = 4;                    // points at 38
  f[24 + 13] = 8;                    // blocks at 44
  f[38] = 0xF0;                      // stack F000
  f[40] = 0x80;                      // init 8000
  f[44] = 0x80;                      // block at 0x8000
  f[46] = 0xFF;                      // 0xFFxx bytes declared
  f[48] = 0x00;
  f[49] = 0x04;                      // data at 52
  f[12] = 0x00;
  f[13] = 40;                        // author at 52 too
  for (int i = 0; i < 400; i++) f.push_back(uint8_t('a' + i % 26));
  Player p;
  ASSERT_TRUE(p.load(f));
  EXPECT_EQ(p.info(2).size(), std::string("Name: ").size() + 255);
  EXPECT_EQ(p.info(3).substr(0, 11), "Author: abc");
  EXPECT_EQ(ay_read_memory(0x8000 + 399), uint8_t('a' + 399 % 26));
  EXPECT_EQ(ay_read_memory(0x8000 + 400), 0x00);
  p.frames(3);

  // The block list runs off the end of the file.
  std::vector<uint8_t> g = f;
  g.resize(48);
  EXPECT_TRUE(p.load(g));
  p.frames(3);
}

TEST(AyFiles, RandomBytesAfterTheSignatureEndInBoundedTime) {
  std::mt19937 rng(99);
  Player p;
  int played = 0;
  for (int round = 0; round < 300; round++) {
    std::vector<uint8_t> f = {'Z', 'X', 'A', 'Y', 'E', 'M', 'U', 'L'};
    const size_t n = 12 + rng() % (round % 3 == 0 ? 600 : 60);
    for (size_t i = 0; i < n; i++) f.push_back(uint8_t(rng()));
    if (round % 2) {
      // Offsets that lead inside the file, so that most files get past the header and run
      // whatever random blocks and code they hold.
      f.resize(std::max<size_t>(f.size(), 120));
      const int songs = 1 + int(rng() % 3);
      f[16] = uint8_t(songs - 1);
      f[18] = 0, f[19] = 2;  // song table at 20
      for (int i = 0; i < songs; i++) {
        const size_t e = 20 + 4 * size_t(i), rec = 40 + 14 * size_t(i);
        f[e] = 0, f[e + 1] = uint8_t(rng() % 64);
        f[e + 2] = 0, f[e + 3] = uint8_t(rec - (e + 2));
        f[rec + 10] = 0, f[rec + 11] = uint8_t(rng() % 40);
        f[rec + 12] = uint8_t(rng() % 2), f[rec + 13] = uint8_t(rng());
      }
    }
    bool started = false;
    load_quietly(p, f, &started);
    if (started) {
      played++;
      std::vector<int16_t> out = p.frames(3);
      engine_info info{};
      qz_get_info(&info);
      for (int c : {COMMAND_NEXT, COMMAND_PREV, COMMAND_JUMP}) engine_command(c, 1);
      p.frames(1);
    }
  }
  EXPECT_GT(played, 10);
}

}  // namespace
