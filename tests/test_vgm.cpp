// VGM engine: mixing rules, chip selection, data blocks, waits, looping, GD3 texts,
// hostile files, and .vgz through the core's loader.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "channels.h"
#include "engine.h"
#include "eng_vgm/vgm.h"
#include "qz.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kPsgClock = 3579545;
constexpr uint32_t kOpllClock = 3579545;
constexpr uint32_t kOpn2Clock = 7670453;
// One 60th of a second at 44100 Hz. The call counts expected below are sample totals divided by
// this, rounded up.
constexpr uint32_t kFrames = 735;

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// A VGM file built by the test.
struct Vgm {
  uint32_t version = 0x150;
  uint32_t sn = 0, opll = 0, opn2 = 0, ym2151 = 0;
  uint32_t total = 0, loop_samples = 0;
  int64_t loop_at = -1;            // offset in the command data, or -1
  // Goes into the header as it stands, counted from the field at 0x1C: 0x24 gives 0x40, the first
  // command. The loop length at 0x20 then stays 0.
  uint32_t raw_loop_offset = 0;    // used instead when non-zero
  std::vector<uint8_t> cmds;
  bool with_gd3 = false;
  std::vector<std::vector<uint16_t>> gd3;  // 11 strings, terminators added
  bool gd3_last_unterminated = false;

  // Appends raw bytes and leaves total alone, so waits written this way have to be added to total
  // by hand where the header length matters.
  Vgm &op(std::initializer_list<uint8_t> bytes) {
    cmds.insert(cmds.end(), bytes);
    return *this;
  }
  Vgm &psg(uint8_t b) { return op({0x50, b}); }
  Vgm &fm(uint8_t r, uint8_t v) { return op({0x51, r, v}); }
  Vgm &opn0(uint8_t r, uint8_t v) { return op({0x52, r, v}); }
  Vgm &opn1(uint8_t r, uint8_t v) { return op({0x53, r, v}); }
  // Adds to total and splits long waits into 16-bit pieces: 65536 becomes 65535 and 1. A wait of 0
  // writes no command.
  Vgm &wait(uint32_t n) {
    total += n;
    while (n > 0) {
      const uint32_t k = n > 0xFFFF ? 0xFFFF : n;
      op({0x61, uint8_t(k), uint8_t(k >> 8)});
      n -= k;
    }
    return *this;
  }
  // Remembers both the byte position and the samples so far, so call it between the intro and the
  // loop body; build() takes the loop length as total minus this.
  Vgm &mark_loop() {
    loop_at = int64_t(cmds.size());
    loop_samples = total;
    return *this;
  }
  Vgm &end() { return op({0x66}); }

  // Tone 1 at period n, attenuation att.
  Vgm &tone1(uint32_t n, uint8_t att) {
    // The period goes out as its low 4 bits, then its upper 6, then the attenuation. Period 254 at
    // attenuation 0 gives 0x8E, 0x0F, 0x90. Attenuation 0 is loudest and 15 is silent.
    psg(uint8_t(0x80 | (n & 15)));
    psg(uint8_t((n >> 4) & 0x3F));
    return psg(uint8_t(0x90 | (att & 15)));
  }

  std::vector<uint8_t> build() const {
    // The header is 64 bytes, so the commands start at 0x40. Offsets in it count from their own
    // field, hence the subtractions below.
    std::vector<uint8_t> b(0x40, 0);
    b[0] = 'V', b[1] = 'g', b[2] = 'm', b[3] = ' ';
    put32(b, 0x08, version);
    put32(b, 0x0C, sn);
    put32(b, 0x10, opll);
    put32(b, 0x18, total);
    if (raw_loop_offset) {
      put32(b, 0x1C, raw_loop_offset);
    } else if (loop_at >= 0) {
      put32(b, 0x1C, uint32_t(0x40 + loop_at - 0x1C));
      put32(b, 0x20, total - loop_samples);
    }
    put32(b, 0x2C, opn2);
    put32(b, 0x30, ym2151);
    b.insert(b.end(), cmds.begin(), cmds.end());
    if (with_gd3) {
      // Has to come before the insert, while the size of b is still the position of the mark.
      put32(b, 0x14, uint32_t(b.size() - 0x14));
      // The mark is followed by the tag version and a length left at 0, so the texts must be found
      // by their terminators and the end of the file.
      const char mark[12] = {'G', 'd', '3', ' ', 0, 1, 0, 0, 0, 0, 0, 0};
      b.insert(b.end(), mark, mark + 12);
      for (size_t i = 0; i < gd3.size(); i++) {
        for (uint16_t u : gd3[i]) b.push_back(uint8_t(u)), b.push_back(uint8_t(u >> 8));
        if (!(gd3_last_unterminated && i + 1 == gd3.size())) b.push_back(0), b.push_back(0);
      }
    }
    // Written last, when the final size is known.
    put32(b, 0x04, uint32_t(b.size() - 4));
    return b;
  }
};

std::vector<uint16_t> u16(const std::string &s) {
  std::vector<uint16_t> v;
  // Going through unsigned char keeps 0xE9 as 0x00E9; a signed char would widen to 0xFFE9.
  for (unsigned char ch : s) v.push_back(ch);
  return v;
}

// The user instrument as a sine on YM2413 channel 0 (436.96 Hz at 3579545 Hz).
void opll_sine(Vgm &v) {
  // Register 0x02 sets the modulator to its greatest attenuation and 0x03 leaves feedback off, so
  // the carrier sounds as a nearly pure sine.
  const uint8_t regs[8][2] = {{0x00, 0x21}, {0x01, 0x21}, {0x02, 0x3F}, {0x03, 0x00},
                              {0x04, 0xF0}, {0x05, 0xF0}, {0x06, 0x00}, {0x07, 0x00}};
  for (auto &r : regs) v.fm(r[0], r[1]);
  // Instrument 0 at full volume, then the low F-number byte, then 0x19: key on, block 4 and the
  // ninth F-number bit, for F-number 0x120. Key on comes last so that the note starts with its
  // settings in place.
  v.fm(0x30, 0x00).fm(0x10, 0x20).fm(0x20, 0x19);
}
// F-number 0x120 times 2^4 for block 4, at the chip's sample rate of clock / 72.
const double kOpllSineHz = 0x120 * 16 * (kOpllClock / 72.0) / (1 << 19);

// A lone carrier (operator 4, algorithm 7) on YM2612 channel 1.
void opn2_tone(Vgm &v, int fnum, int block, bool bank0 = true) {
  auto w = [&](uint8_t r, uint8_t x) {
    if (bank0) v.opn0(r, x);
    else v.opn1(r, x);
  };
  // Algorithm 7 makes each operator a carrier, and 0xB4 sends the channel to both sides. Offset
  // 0x0C in the registers below picks operator 4: level 0 is loudest, attack 31 is fastest and
  // decay 0 holds the note.
  w(0xB0, 0x07);
  w(0xB4, 0xC0);
  w(0x3C, 0x01);
  w(0x4C, 0x00);
  w(0x5C, 0x1F);
  w(0x6C, 0x00);
  w(0x7C, 0x00);
  w(0x8C, 0x0F);
  // The high byte with the block goes first, because the chip holds it back until the low byte is
  // written. F-number 0x400 in block 4 gives 0x24, then 0x00.
  w(0xA4, uint8_t((block << 3) | (fnum >> 8)));
  w(0xA0, uint8_t(fnum & 0xFF));
  // Key off first: the chip's key flags survive a reset, as a restart does one.
  v.opn0(0x28, bank0 ? 0x00 : 0x04);
  // Key on goes through bank 0 for both banks: 0x80 keys operator 4 alone, and adding 4 picks the
  // first channel of bank 1.
  v.opn0(0x28, bank0 ? 0x80 : 0x84);
}
// For example, 0x400 in block 4 is about 416 Hz at 7670453 Hz and about 194 Hz at 3579545 Hz.
double opn2_hz(uint32_t clock, int fnum, int block) {
  return fnum * (clock / 144.0) * std::pow(2.0, block - 1) / 1048576.0;
}

struct Played {
  std::vector<int16_t> frames;  // every frame of the calls before the finishing one
  int calls = 0;                // gen calls before the one that finished the song
  bool finished = false;
};

// Runs gen calls until the song finishes or max_calls have run.
Played run(int max_calls) {
  Played p;
  std::vector<int16_t> buf(kFrames * 2);
  for (int i = 0; i < max_calls; i++) {
    // The engine raises this global at the end of a song; clearing it before each call ties the
    // end to that call.
    song_finished = 0;
    EXPECT_EQ(vgm_gen(buf.data(), kFrames), 1);
    if (song_finished) {
      p.finished = true;
      // The finishing call must hand back silence. Its buffer is neither kept nor counted.
      EXPECT_TRUE(qztest::is_silent(buf));
      break;
    }
    p.frames.insert(p.frames.end(), buf.begin(), buf.end());
    p.calls++;
  }
  return p;
}

// Sets the global channel switches and loop option before each test, so tests don't depend on
// order. The file stays in bytes, which keeps the pointer given to vgm_start valid while the song
// plays.
class VgmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_enable_all();
    qz_vgm_loop = 1;
  }
  void TearDown() override {
    vgm_stop();
    channel_enable_all();
  }
  bool start(const Vgm &v) {
    bytes = v.build();
    return start_bytes();
  }
  // Starts whatever is in bytes, for files patched after build() or made without it. Prep runs
  // before start on the same data.
  bool start_bytes() {
    vgm_prep(nullptr, bytes.data());
    return vgm_start(bytes.data(), uint32_t(bytes.size())) == 1;
  }
  std::string info_value(int row) {
    engine_info info{};
    vgm_fill_info(&info);
    return info.value[row];
  }
  std::vector<uint8_t> bytes;
};

// Takes frames from up to but not including to, of one side. There is no range check, so the run
// must have produced that many frames.
std::vector<double> segment(const std::vector<int16_t> &st, int which, size_t from, size_t to) {
  std::vector<double> c = qztest::channel(st, which);
  return std::vector<double>(c.begin() + long(from), c.begin() + long(to));
}

bool sides_equal(const std::vector<int16_t> &st) {
  for (size_t i = 0; i + 1 < st.size(); i += 2)
    if (st[i] != st[i + 1]) return false;
  return true;
}

}  // namespace

TEST_F(VgmTest, PsgOnlyPlaysTwicePsgOnBothSidesAtPitch) {
  Vgm v;
  v.sn = kPsgClock;
  v.tone1(254, 0).wait(44100).end();
  ASSERT_TRUE(start(v));
  vgm_command(COMMAND_RESTART, 0);
  Played p = run(100);
  EXPECT_TRUE(p.finished);
  // 44100 samples fill exactly 60 calls. Call 61 meets the end command and still delivers sound,
  // and call 62 finishes.
  EXPECT_EQ(p.calls, 61) << "the call after the last wait runs the end command and is filled";
  EXPECT_TRUE(sides_equal(p.frames));
  const auto left = segment(p.frames, 0, 1000, 44100);
  // One tone at full level peaks at 2730, and without a YM2413 the PSG counts double.
  EXPECT_NEAR(qztest::peak_abs(left), 2 * 2730, 2);
  EXPECT_NEAR(qztest::pitch_hz(left), kPsgClock / (32.0 * 254), 0.5);

  // Switch 106 mutes tone 1.
  vgm_command(COMMAND_RESTART, 0);
  // Set after the restart and without a new start, so the switch has to act on a song that is
  // already running.
  channel_enable[CHANNEL_VGM + 0] = 0;
  Played m = run(10);
  EXPECT_TRUE(qztest::is_silent(m.frames));
}

TEST_F(VgmTest, Ym2413WeightRulesAndSwitch110) {
  Vgm v;
  v.sn = kPsgClock;
  v.opll = kOpllClock;
  // 7350 samples are ten whole calls, so the weight change falls on a call boundary.
  v.tone1(254, 0).wait(7350);
  // A YM2413 clock in the header alone leaves the PSG at double weight; the first write brings it
  // down to half, from 5460 to 1365.
  v.fm(0x0F, 0x00).wait(7350);  // first YM2413 write (a register that only stores)
  v.end();
  ASSERT_TRUE(start(v));
  Played p = run(100);
  EXPECT_EQ(p.calls, 21);
  EXPECT_TRUE(sides_equal(p.frames));
  EXPECT_NEAR(qztest::peak_abs(segment(p.frames, 0, 0, 7350)), 5460, 2) << "2 x PSG";
  EXPECT_NEAR(qztest::peak_abs(segment(p.frames, 0, 7350, 14700)), 1365, 2) << "PSG / 2";

  // A restart keeps the written flags: from the first sample the PSG is at half weight.
  vgm_command(COMMAND_RESTART, 0);
  p = run(100);
  // These are the samples that peaked at 5460 in the first run, before the write.
  EXPECT_NEAR(qztest::peak_abs(segment(p.frames, 0, 0, 7350)), 1365, 2);

  // With the YM2413 switch off the mix falls back to 2 x PSG.
  vgm_command(COMMAND_RESTART, 0);
  channel_enable[CHANNEL_VGM + 4] = 0;
  p = run(100);
  EXPECT_NEAR(qztest::peak_abs(segment(p.frames, 0, 7350, 14700)), 5460, 2);

  // The FM itself: both sides, twice the chip output, at pitch.
  Vgm f;
  f.opll = kOpllClock;
  opll_sine(f);
  f.wait(22050).end();
  channel_enable_all();
  ASSERT_TRUE(start(f));
  p = run(100);
  EXPECT_TRUE(sides_equal(p.frames));
  const auto left = segment(p.frames, 0, 2000, 22050);
  EXPECT_NEAR(qztest::pitch_hz(left), kOpllSineHz, kOpllSineHz * 0.001);
  EXPECT_GT(qztest::peak_abs(left), 2 * 1900.0);
  channel_enable[CHANNEL_VGM + 4] = 0;
  vgm_command(COMMAND_RESTART, 0);
  // No PSG plays here, so switching off the YM2413 leaves nothing to mix.
  EXPECT_TRUE(qztest::is_silent(run(100).frames));
}

TEST_F(VgmTest, Version101TakesTheYm2612ClockFromTheYm2413Field) {
  // 0x52 commands: the YM2612 plays at the YM2413 field's clock.
  Vgm a;
  a.version = 0x101;
  a.opll = kOpllClock;
  // Some 3.4 times the other clock, so taking it by mistake would put the pitch far outside the 1%
  // tolerance.
  a.opn2 = 12345678;  // not read for 1.01
  opn2_tone(a, 0x400, 4);
  a.wait(22050).end();
  ASSERT_TRUE(start(a));
  Played p = run(100);
  auto left = segment(p.frames, 0, 2000, 22050);
  // Checks the level first, as a pitch measured on near silence would mean little.
  EXPECT_GT(qztest::rms(left), 500.0);
  const double hz = opn2_hz(kOpllClock, 0x400, 4);
  EXPECT_NEAR(qztest::pitch_hz(left), hz, hz * 0.01);

  // The same file with 0x51 plays the YM2413 and leaves the YM2612 silent.
  Vgm b;
  b.version = 0x101;
  b.opll = kOpllClock;
  opll_sine(b);
  b.wait(22050).end();
  ASSERT_TRUE(start(b));
  p = run(100);
  left = segment(p.frames, 0, 2000, 22050);
  EXPECT_NEAR(qztest::pitch_hz(left), kOpllSineHz, kOpllSineHz * 0.001);
}

TEST_F(VgmTest, WritesToAbsentChipsSkipTheirOperands) {
  Vgm v;
  v.sn = kPsgClock;
  // The operands look like commands themselves. If the 0x50 after 0x4F ran as one, it would
  // swallow the next opcode and leave the tone's 0x8E to be read as a command.
  v.opn0(0x50, 0x90).opn1(0x50, 0x90).fm(0x50, 0x90).op({0x5A, 0x50, 0x90}).op({0x4F, 0x50});
  v.tone1(254, 0).wait(4410).end();
  ASSERT_TRUE(start(v));
  Played p = run(100);
  EXPECT_NEAR(qztest::pitch_hz(segment(p.frames, 0, 500, 4410)), kPsgClock / (32.0 * 254), 1.0);
  EXPECT_NEAR(qztest::peak_abs(segment(p.frames, 0, 500, 4410)), 5460, 2);
}

TEST_F(VgmTest, DataBlockPlaysThroughTheDac) {
  Vgm v;
  v.opn2 = kOpn2Clock;
  // Turns the DAC on and sends channel 6, which carries it, to both sides.
  v.opn0(0x2B, 0x80).opn1(0xB6, 0xC0);
  std::vector<uint8_t> block;
  for (int i = 0; i < 100; i++) block.push_back(i < 50 ? 0xFF : 0x00);
  v.op({0x67, 0x66, 0x00});
  // The size is four bytes, low byte first; 100 fits in the first.
  v.op({uint8_t(block.size()), 0, 0, 0});
  v.cmds.insert(v.cmds.end(), block.begin(), block.end());
  // 0xE0 moves back to byte 0, and each 0x81 writes one byte and waits one sample. That is 100
  // samples a period, so 441 periods last one second at 441 Hz.
  for (int period = 0; period < 441; period++) {
    v.op({0xE0, 0, 0, 0, 0});
    for (int i = 0; i < 100; i++) v.op({0x81});
  }
  v.total += 44100;
  // A second block replaces the first: its 0x80 bytes are the DAC's zero.
  v.op({0x67, 0x66, 0x00, 4, 0, 0, 0, 0x80, 0x80, 0x80, 0x80});
  // No 0xE0 comes before these, so the new block must be read from its own start. Had the position
  // stayed at 100, the last level of the square wave would remain.
  v.op({0x82, 0x82, 0x82, 0x82});
  v.wait(1000).end();
  ASSERT_TRUE(start(v));
  Played p = run(200);
  const auto left = segment(p.frames, 0, 0, 44100);
  EXPECT_NEAR(qztest::pitch_hz(left), 441.0, 0.5);
  EXPECT_GT(qztest::peak_abs(left), 4000.0);
  // The four writes of 2 samples end at 44108, so this begins just past them.
  const auto after = segment(p.frames, 0, 44110, 45100);
  EXPECT_EQ(qztest::peak_abs(after), 0.0);

  // Before any block the bank is the command data: 0x80 reads the first command byte.
  Vgm w;
  w.opn2 = kOpn2Clock;
  w.opn0(0x2B, 0x80).op({0x80}).wait(100).end();
  ASSERT_TRUE(start(w));
  p = run(10);
  const auto l = segment(p.frames, 0, 10, 100);
  EXPECT_LT(l[0], 0.0) << "0x52 is below the DAC's midpoint";
  // One byte was written, so the level is constant and its first value is also the peak.
  EXPECT_EQ(qztest::peak_abs(l), -l[0]);
}

TEST_F(VgmTest, LongWaitSpansCallsAndMixedWaitsCount) {
  Vgm v;
  v.sn = kPsgClock;
  v.tone1(1, 15);  // period 1: a constant level once audible
  // 65535 samples are 89 full calls and 120 frames, so the remainder has to be carried from call
  // to call.
  v.op({0x61, 0xFF, 0xFF});
  v.psg(0x90);                             // tone 1 at full level after 65535 samples
  // 0x80 and 0x8F still wait their 0 and 15 samples without a YM2612; only the DAC write drops
  // out.
  v.op({0x62, 0x63, 0x70, 0x7F, 0x80, 0x8F});  // 735 + 882 + 1 + 16 + 0 + 15 (no YM2612)
  v.psg(0x9F);
  v.wait(1000).end();
  ASSERT_TRUE(start(v));
  Played p = run(200);
  const auto left = qztest::channel(p.frames, 0);
  size_t first = 0;
  while (first < left.size() && left[first] == 0) first++;
  EXPECT_EQ(first, 65535u);
  size_t last = first;
  while (last < left.size() && left[last] != 0) last++;
  EXPECT_EQ(last - first, 735u + 882 + 1 + 16 + 15);
}

TEST_F(VgmTest, LoopPlaysTwiceMoreWhenOn) {
  auto looped = [] {
    Vgm v;
    v.sn = kPsgClock;
    v.tone1(254, 0).wait(1000).mark_loop().tone1(300, 0).wait(2000).end();
    return v;
  };
  ASSERT_TRUE(start(looped()));
  Played on = run(100);
  EXPECT_TRUE(on.finished);
  EXPECT_EQ(on.calls, 10) << "intro 1000 + 3 x 2000 samples in 735-frame calls";
  // The data ends 385 frames into the tenth call (7000 - 9 x 735). The last 350 frames, 700
  // values, therefore lie wholly past it.
  EXPECT_FALSE(qztest::is_silent(std::vector<int16_t>(on.frames.end() - 700, on.frames.end())))
      << "the request in which the data ends is filled from the chips";

  qz_vgm_loop = 0;
  ASSERT_TRUE(start(looped()));
  // 3000 samples need four full calls and part of a fifth.
  EXPECT_EQ(run(100).calls, 5) << "intro + loop once";
  qz_vgm_loop = 1;

  // No loop point, or one outside the data: one pass.
  Vgm n;
  n.sn = kPsgClock;
  n.tone1(254, 0).wait(3000).end();
  ASSERT_TRUE(start(n));
  EXPECT_EQ(run(100).calls, 5);
  n.raw_loop_offset = 0x7FFFFFF0;
  ASSERT_TRUE(start(n));
  EXPECT_EQ(run(100).calls, 5);
  n.raw_loop_offset = 0x24;  // the first command
  ASSERT_TRUE(start(n));
  EXPECT_EQ(run(100).calls, 13) << "3 x 3000 samples";
  // A stream without 0x66 ends at the end of the file after the loop handling.
  Vgm u = looped();
  // Drops the 0x66, so the loop has to be taken at the end of the bytes instead.
  u.cmds.pop_back();
  ASSERT_TRUE(start(u));
  EXPECT_EQ(run(100).calls, 10);
}

TEST_F(VgmTest, RestartAfterTheEndPlaysAgain) {
  Vgm v;
  v.sn = kPsgClock;
  v.tone1(254, 0).wait(3000).end();
  v.with_gd3 = true;
  v.gd3 = {u16("Song"), {}, u16("Game"), {}, {}, {}, {}, {}, {}, {}, {}};
  ASSERT_TRUE(start(v));
  Played first = run(100);
  ASSERT_TRUE(first.finished);
  std::vector<int16_t> buf(kFrames * 2);
  song_finished = 0;
  vgm_gen(buf.data(), kFrames);
  EXPECT_EQ(song_finished, 1) << "every call after the end finishes again";
  // Next is not taken up by this engine and returns 0, while restart returns 1.
  EXPECT_EQ(vgm_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(vgm_command(COMMAND_RESTART, 0), 1);
  Played again = run(100);
  // Sample for sample equality means the restart must put back the chip state as well as the read
  // position.
  EXPECT_EQ(again.frames, first.frames);
  EXPECT_EQ(info_value(1), "Song");
  EXPECT_EQ(info_value(2), "Game");
}

TEST_F(VgmTest, Ym2612SwitchesMuteTheirChannels) {
  Vgm v;
  v.opn2 = kOpn2Clock;
  opn2_tone(v, 0x400, 4, true);
  v.wait(4410).end();
  ASSERT_TRUE(start(v));
  EXPECT_GT(qztest::rms(qztest::channel(run(100).frames, 0)), 500.0);
  vgm_command(COMMAND_RESTART, 0);
  channel_enable[CHANNEL_VGM + 5] = 0;
  EXPECT_TRUE(qztest::is_silent(run(100).frames));
  channel_enable[CHANNEL_VGM + 5] = 1;
  // The neighbouring switch must leave this channel alone, and a restart must not reset the
  // switches.
  channel_enable[CHANNEL_VGM + 6] = 0;
  vgm_command(COMMAND_RESTART, 0);
  EXPECT_GT(qztest::rms(qztest::channel(run(100).frames, 0)), 500.0);
}

TEST_F(VgmTest, LengthRowBothForms) {
  Vgm v;
  v.sn = kPsgClock;
  v.wait(10).end();
  // One sample short of 76 seconds, to show that the length is rounded down.
  v.total = 75 * 44100 + 44099;
  ASSERT_TRUE(start(v));
  EXPECT_EQ(info_value(8), "1:15");
  v.raw_loop_offset = 0x24;
  std::vector<uint8_t> b = v.build();
  // build() leaves the loop length at 0 with a raw offset, so it is patched in here.
  put32(b, 0x20, 30 * 44100);
  bytes = b;
  ASSERT_TRUE(start_bytes());
  EXPECT_EQ(info_value(8), "1:15 (plus 0:30 loop x2)");
  engine_info info{};
  vgm_fill_info(&info);
  const char *labels[9] = {"", "Track: ", "Game: ", "System: ", "Author: ", "Date: ", "Ripper: ",
                           "Notes: ", "Length: "};
  for (int i = 1; i < 9; i++) EXPECT_STREQ(info.label[i], labels[i]);
  EXPECT_STREQ(info.value[1], "") << "no GD3 tag";
}

TEST_F(VgmTest, Gd3Texts) {
  Vgm v;
  v.sn = kPsgClock;
  v.wait(10).end();
  v.with_gd3 = true;
  std::string long_game(300, 'g');
  // The X is the last character that fits into 255, so a cut one place off would show.
  long_game[254] = 'X';
  // Texts come in pairs, English then Japanese, for track, game, system and author, followed by
  // date, ripper and notes.
  v.gd3 = {u16("Title"),       {0x30BF, 0x30A4},  u16(long_game), u16("jp game"),
           u16("Master System"), u16("jp sys"),   u16("A"),         {},
           u16("1990"),        u16("Caf\xe9"),   {0x3042, 0x3044, 0x3046}};
  ASSERT_TRUE(start(v));
  EXPECT_EQ(info_value(1), "Title");
  EXPECT_EQ(info_value(2), long_game.substr(0, 255));
  EXPECT_EQ(info_value(3), "Master System") << "strings after a long one stay right";
  EXPECT_EQ(info_value(4), "<unknown>") << "one character";
  EXPECT_EQ(info_value(5), "1990");
  EXPECT_EQ(info_value(6), "Caf\xc3\xa9") << "Latin-1 shown as UTF-8";
  // 0x3042, 0x3044 and 0x3046 keep 0x42, 0x44 and 0x46, which are B, D and F.
  EXPECT_EQ(info_value(7), "BDF") << "low halves of a Japanese-only string";

  // A string running to the end of the file without a terminator.
  v.gd3_last_unterminated = true;
  ASSERT_TRUE(start(v));
  EXPECT_EQ(info_value(7), "BDF");
  // An odd byte at the end.
  bytes = v.build();
  // Half a 16-bit character. The header length is patched to match, so no length message is
  // involved.
  bytes.push_back('Z');
  put32(bytes, 4, uint32_t(bytes.size() - 4));
  ASSERT_TRUE(start_bytes());
  EXPECT_EQ(info_value(7), "BDF");
  // Missing mark: texts stay empty, play goes on.
  std::vector<uint8_t> nomark = v.build();
  const uint32_t off = uint32_t(nomark[0x14] | (nomark[0x15] << 8) | (nomark[0x16] << 16));
  // The offset counts from its own field at 0x14, so this hits the first letter of the mark.
  nomark[0x14 + off] = 'X';
  bytes = nomark;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(start_bytes());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "VGM: File header indicated GD3 tag, but none was found.\n");
  // The starts before this one had a title, so a start must also clear old texts.
  EXPECT_EQ(info_value(1), "");
}

TEST_F(VgmTest, MessagesOfHeaderAndCommands) {
  struct Case {
    const char *what;
    std::vector<uint8_t> file;
    bool starts;
    std::string out;
  };
  const std::string corrupt = "VGM: File has corrupt information in header - aborting.\n";
  std::vector<Case> cases;
  {
    Vgm v;
    v.sn = kPsgClock;
    v.wait(10).end();
    std::vector<uint8_t> b = v.build();
    // A wrong length only warns, while the bad GD3 offsets below stop the start.
    put32(b, 4, 12345);
    cases.push_back({"length mismatch", b, true,
                     "VGM: File length does not match header; possible corrupt track.\n"});
    b = v.build();
    put32(b, 0x14, uint32_t(b.size()));
    cases.push_back({"GD3 beyond the file", b, false, corrupt});
    // Added to 0x14 in 32 bits this wraps to 4, which would look like a place inside the file.
    put32(b, 0x14, 0xFFFFFFF0u);
    cases.push_back({"GD3 offset near 4 GiB", b, false, corrupt});
    b = v.build();
    // One byte short of the 64-byte header.
    b.resize(63);
    cases.push_back({"shorter than the header", b, false, corrupt});
    b.resize(3);
    cases.push_back({"three bytes", b, false, corrupt});
    b = v.build();
    b[0] = 'X';
    cases.push_back({"not a VGM", b, false, ""});
  }
  {
    Vgm v;
    v.ym2151 = 3579545;
    v.wait(10).end();
    cases.push_back({"YM2151", v.build(), true,
                     "VGM: Warning -- header has asked for a YM2151, which we don't support yet.\n"
                     "VGM: There be no sound output from this file!\n"});
  }
  // Clocks outside 1 kHz to 100 MHz for any chip (561 MHz once drove the YM2413 outside
  // its attack table); both ends of the range are played.
  for (uint32_t clock : {1u, 71u, 999u, 100000001u, 561000000u, 0x80000000u, 0xFFFFFFFFu, 1000u, 100000000u}) {
    // Only the two ends of the range start; 999 and 100000001 lie just outside.
    const bool plays = clock == 1000u || clock == 100000000u;
    for (int chip = 0; chip < 3; chip++) {
      Vgm v;
      (chip == 0 ? v.sn : chip == 1 ? v.opll : v.opn2) = clock;
      v.wait(10).end();
      cases.push_back({"clock at the edge or outside", v.build(), plays,
                       plays ? "" : "VGM: Chip clock outside 1 kHz to 100 MHz - aborting.\n"});
    }
  }
  for (const Case &c : cases) {
    bytes = c.file;
    testing::internal::CaptureStdout();
    EXPECT_EQ(start_bytes(), c.starts) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.what;
    // Runs after failed starts too, so each case begins from a stopped engine.
    vgm_stop();
  }

  // Command diagnostics while playing.
  Vgm v;
  v.sn = kPsgClock;
  // 0x30 takes no operand here, so 0x67 is the next command. Without its marker it is dropped, and
  // the 0x00 is then read as a command of its own. The last block has type 1: its two bytes are
  // skipped and give no message.
  v.op({0x30, 0x67, 0x00, 0x67, 0x66, 0x01, 2, 0, 0, 0, 0xAA, 0xBB}).wait(10).end();
  ASSERT_TRUE(start(v));
  testing::internal::CaptureStdout();
  run(10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "unknown VGM command 0x30\n"
            "VGM: Data block without 0x66 marker; probable corrupt file.\n"
            "unknown VGM command 0x00\n"
            "VGM: Data block with data type not supported by Sondravellumix.\n"
            "VGM: File may not play correctly.\n");
}

TEST_F(VgmTest, HostileFilesEndInBoundedTime) {
  struct Case {
    const char *what;
    std::vector<uint8_t> cmds;
  };
  // In the wrapping case the 7 header bytes plus 0xFFFFFFF9 make 2^32, so a 32-bit position would
  // land on the same 0x67 again and never move on.
  const std::vector<Case> cases = {
      {"wait cut off", {0x62, 0x61, 0x10}},
      {"PSG write cut off", {0x62, 0x50}},
      {"FM write cut off", {0x62, 0x52, 0x2B}},
      {"block header cut off", {0x62, 0x67, 0x66, 0x00, 0xFF}},
      {"block marker cut off", {0x62, 0x67}},
      {"block larger than the file", {0x62, 0x67, 0x66, 0x00, 0x00, 0x10, 0x00, 0x00, 1, 2, 3}},
      {"block size wraps 32 bits", {0x67, 0x66, 0x00, 0xF9, 0xFF, 0xFF, 0xFF, 0x62, 0x62, 0x66}},
      {"bank offset cut off", {0x62, 0xE0, 1, 2}},
      {"DAC reads outside", {0x52, 0x2B, 0x80, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x8F, 0x8F,
                             0x67, 0x66, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0xE0, 0xF0,
                             0xFF, 0xFF, 0xFF, 0x8F, 0x8F, 0x66}},
      {"no commands", {}},
      {"skip cut off", {0x62, 0x5F, 0x00}},
  };
  for (const Case &c : cases) {
    Vgm v;
    v.sn = kPsgClock;
    v.opn2 = kOpn2Clock;
    v.cmds = c.cmds;
    // Loops to the first command, so the bad spot is met on each pass and the end must still come.
    v.raw_loop_offset = 0x24;
    ASSERT_TRUE(start(v)) << c.what;
    testing::internal::CaptureStdout();
    Played p = run(50);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(p.finished) << c.what;
    EXPECT_LT(p.calls, 10) << c.what;
  }
  // A DAC read outside the bytes writes nothing but still waits.
  {
    Vgm v;
    v.opn2 = kOpn2Clock;
    v.sn = kPsgClock;
    // Five waits of 15 samples make the 75 expected below, though none of the reads finds a byte.
    v.tone1(1, 15).op({0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F});
    v.psg(0x90).wait(100).end();
    ASSERT_TRUE(start(v));
    const auto left = qztest::channel(run(10).frames, 0);
    size_t first = 0;
    while (first < left.size() && left[first] == 0) first++;
    EXPECT_EQ(first, 75u);
  }
}

TEST_F(VgmTest, FailedStartReleasesChipsAndMixSaturates) {
  Vgm bad;
  bad.opn2 = kOpn2Clock;
  bad.opll = kOpllClock;
  bad.wait(10).end();
  std::vector<uint8_t> b = bad.build();
  put32(b, 0x14, uint32_t(b.size()));  // GD3 beyond the file: fails after the chips exist
  bytes = b;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(start_bytes());
  testing::internal::GetCapturedStdout();

  // The next file starts normally (the YM2612 was shut down).
  Vgm ok;
  // The failed start gets no vgm_stop before this one, so it has to release its chips itself.
  ok.opn2 = kOpn2Clock;
  opn2_tone(ok, 0x400, 4);
  ok.wait(4410).end();
  ASSERT_TRUE(start(ok));
  EXPECT_GT(qztest::rms(qztest::channel(run(10).frames, 0)), 500.0);

  // Nine YM2413 channels in phase at full level: twice their sum passes 16 bits.
  Vgm v;
  v.opll = kOpllClock;
  const uint8_t regs[8][2] = {{0x00, 0x21}, {0x01, 0x21}, {0x02, 0x3F}, {0x03, 0x00},
                              {0x04, 0xF0}, {0x05, 0xF0}, {0x06, 0x00}, {0x07, 0x00}};
  for (auto &r : regs) v.fm(r[0], r[1]);
  for (uint8_t ch = 0; ch < 9; ch++) v.fm(0x30 + ch, 0x00).fm(0x10 + ch, 0x20);
  // Keys are pressed in a loop of their own with no wait between them, so the nine sines start
  // together and add up in full.
  for (uint8_t ch = 0; ch < 9; ch++) v.fm(0x20 + ch, 0x19);
  v.wait(8000).end();
  ASSERT_TRUE(start(v));
  const auto left = qztest::channel(run(20).frames, 0);
  int at_max = 0, at_min = 0, jumps = 0;
  for (size_t i = 1; i < left.size(); i++) {
    at_max += left[i] == 32767;
    at_min += left[i] == -32768;
    // Wrapping past 32767 would be a step of about 65535, well over the limit here.
    jumps += std::fabs(left[i] - left[i - 1]) > 30000;
  }
  EXPECT_GT(at_max, 100);
  EXPECT_GT(at_min, 100);
  EXPECT_EQ(jumps, 0) << "a wrapped sum would jump between the extremes";
}

TEST(VgmCore, VgzPlaysTheSameSamplesAsItsVgm) {
  if (!qztest::have_program("gzip")) GTEST_SKIP() << "gzip not installed";
  const std::string dir = qztest::temp_dir();
  Vgm v;
  v.sn = kPsgClock;
  v.opll = kOpllClock;
  v.tone1(254, 4).wait(5000);
  opll_sine(v);
  v.wait(10000).end();
  const std::string vgm = dir + "/tone.vgm";
  qztest::write_file(vgm, v.build());
  // With -c gzip keeps the source file, which is needed as the first of the two paths.
  ASSERT_EQ(qztest::run("gzip -c '" + vgm + "' > '" + dir + "/tone.vgz'"), 0);
  qz_init();
  qz_vgm_loop = 1;
  std::vector<std::vector<int16_t>> out(2);
  const std::string paths[2] = {vgm, dir + "/tone.vgz"};
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(qz_add_file(paths[i].c_str()), 1);
    // The id of the entry just added, so it must be read before another file is added.
    const int32_t id = list_last_id();
    ASSERT_EQ(qz_load_and_start(id), 1);
    engine_info info{};
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "Master System (.vgm)");
    std::vector<int16_t> buf(kFrames * 2);
    for (int k = 0; k < 30; k++) {
      // The finishing buffer is left out. The cap of 30 calls lies above the 21 expected, so an
      // endless song would fail the size check.
      if (qz_render(buf.data(), kFrames)) break;
      out[i].insert(out[i].end(), buf.begin(), buf.end());
    }
    qz_unload();
  }
  // 15000 samples fill 20 calls and part of another, at two values a frame.
  EXPECT_EQ(out[0].size(), 21u * kFrames * 2);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_FALSE(qztest::is_silent(out[0]));
}
