// S3M engine: pitch, timing, effects, sides, song end, failures, hostile files, real modules.
#include "core/eng_s3m/s3m.h"
#include "core/channels.h"
#include "core/engine.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

// Builds an S3M module in memory.
struct S3mFile {
  std::string name = "s3m test";
  // At tempo 125 a tick lasts 44100 / (125 / 2.5) = 882 frames, the tick length that render and
  // run_ticks take as their unit.
  int speed = 6, tempo = 125;
  int channels = 4;
  struct Inst {
    int type = 1;
    std::vector<uint8_t> data;  // unsigned bytes as stored
    uint32_t length = 0xFFFFFFFF;  // default: data size (or half for 16-bit)
    uint32_t loop_begin = 0, loop_end = 0;
    int volume = 64, flags = 0;
    // With this rate note 0x40 gets period 1712, the number that the period checks in the tests
    // start from.
    uint32_t c2 = 8363;
  };
  std::vector<Inst> inst;
  std::vector<uint8_t> orders{0};
  // A note or vol of -1 and a cmd of 0 leave that field out of the packed cell. The instrument
  // travels with the note, so ins is ignored when note is -1, and param is ignored when cmd is 0.
  struct Cell { int row, ch, note, ins, vol, cmd, param; };
  std::vector<std::vector<Cell>> patterns{{}};
  // -1 stores the real number of patterns. A larger number makes the header and the pointer table
  // claim patterns that have no data; their pointers stay zero.
  int pattern_count = -1;

  // Adds empty patterns up to p as needed, so naming a pattern here also raises the pattern count
  // that build stores.
  void cell(int p, int row, int ch, int note, int ins, int vol, int cmd, int param) {
    while (int(patterns.size()) <= p) patterns.emplace_back();
    patterns[p].push_back({row, ch, note, ins, vol, cmd, param});
  }
  // Little-endian, and only the low 16 bits of v are kept. The two bytes must already exist in f,
  // because nothing is appended here.
  static void put16(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    f[at] = uint8_t(v);
    f[at + 1] = uint8_t(v >> 8);
  }
  static void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    put16(f, at, v & 0xFFFF);
    put16(f, at + 2, v >> 16);
  }
  // Instruments, samples and patterns are addressed by their offset divided by 16, so each must
  // start on a multiple of 16 or its pointer would lose the remainder.
  static void align(std::vector<uint8_t> &f) {
    while (f.size() % 16) f.push_back(0);
  }
  // Lays out header, orders, pointer tables, instrument headers, samples and patterns in that
  // order. The tables come before the blocks they point to, so they are reserved as zeros and
  // filled in once each block's place is known. Places are held as offsets, because growing f can
  // move its storage.
  std::vector<uint8_t> build() const {
    int np = pattern_count >= 0 ? pattern_count : int(patterns.size());
    std::vector<uint8_t> f(96, 0);
    memcpy(f.data(), name.data(), std::min<size_t>(28, name.size()));
    put16(f, 32, uint32_t(orders.size()));
    put16(f, 34, uint32_t(inst.size()));
    put16(f, 36, uint32_t(np));
    memcpy(&f[44], "SCRM", 4);
    f[49] = uint8_t(speed);
    f[50] = uint8_t(tempo);
    // A channel below the count stores its own number and the others store 0xFF, which marks them
    // unused.
    for (int i = 0; i < 32; i++) f[64 + i] = i < channels ? uint8_t(i) : 0xFF;
    f.insert(f.end(), orders.begin(), orders.end());
    size_t ins_ptr = f.size();
    f.resize(f.size() + 2 * inst.size() + 2 * np, 0);
    size_t pat_ptr = ins_ptr + 2 * inst.size();
    align(f);
    std::vector<size_t> headers;
    for (size_t i = 0; i < inst.size(); i++) {
      align(f);
      headers.push_back(f.size());
      // With one order, one instrument and one pattern, the tables end at 96 + 1 + 2 + 2 = 101,
      // alignment moves on to 112, and the pointer stored is 112 / 16 = 7.
      put16(f, ins_ptr + 2 * i, uint32_t(f.size() / 16));
      f.resize(f.size() + 80, 0);
    }
    for (size_t i = 0; i < inst.size(); i++) {
      const Inst &in = inst[i];
      align(f);
      size_t h = headers[i];
      f[h] = uint8_t(in.type);
      put16(f, h + 14, uint32_t(f.size() / 16));
      // The stored length counts samples, not bytes, so 16-bit data (flag 4) counts half its
      // bytes. An explicit length is written as it stands, even if it doesn't match the data.
      uint32_t len = in.length != 0xFFFFFFFF ? in.length
                     : uint32_t((in.flags & 4) ? in.data.size() / 2 : in.data.size());
      put32(f, h + 16, len);
      put32(f, h + 20, in.loop_begin);
      put32(f, h + 24, in.loop_end);
      f[h + 28] = uint8_t(in.volume);
      f[h + 31] = uint8_t(in.flags);
      put32(f, h + 32, in.c2);
      memcpy(&f[h + 44], "SCRS", 4);
      f.insert(f.end(), in.data.begin(), in.data.end());
    }
    for (int p = 0; p < int(patterns.size()) && p < np; p++) {
      align(f);
      put16(f, pat_ptr + 2 * p, uint32_t(f.size() / 16));
      // The first two bytes of a pattern hold its packed size, themselves included, which is known
      // only after the rows are written.
      size_t start = f.size();
      f.resize(f.size() + 2);
      for (int row = 0; row < 64; row++) {
        for (const Cell &c : patterns[p]) {
          if (c.row != row) continue;
          // The low five bits are the channel, so ch must stay below 32 or it would spill into the
          // flag bits. Note 0x40 with instrument 1 and D04 on channel 0 packs as A0 40 01 04 04.
          uint8_t w = uint8_t(c.ch);
          if (c.note >= 0) w |= 0x20;
          if (c.vol >= 0) w |= 0x40;
          if (c.cmd > 0) w |= 0x80;
          f.push_back(w);
          if (c.note >= 0) { f.push_back(uint8_t(c.note)); f.push_back(uint8_t(c.ins)); }
          if (c.vol >= 0) f.push_back(uint8_t(c.vol));
          if (c.cmd > 0) { f.push_back(uint8_t(c.cmd)); f.push_back(uint8_t(c.param)); }
        }
        // A zero byte closes each row, also an empty one, so a reader can count 64 rows without
        // any row numbers.
        f.push_back(0);
      }
      put16(f, start, uint32_t(f.size() - start));
    }
    return f;
  }
};

// Unsigned looped 32-byte square.
S3mFile square_s3m(int amp = 127) {
  S3mFile m;
  S3mFile::Inst in;
  // Samples are unsigned around 0x80: the default amplitude gives 0xFF for the first half and 0x01
  // for the second. An amp above 127 would wrap round in the byte.
  for (int i = 0; i < 32; i++) in.data.push_back(uint8_t(0x80 + (i < 16 ? amp : -amp)));
  in.loop_begin = 0;
  in.loop_end = 32;
  // Flag 1 turns the loop on. Without it the 32 samples would run out after about 169 frames at
  // the middle C step.
  in.flags = 1;
  m.inst.push_back(in);
  return m;
}

// Commands are stored as letter numbers, A = 1 up to Z = 26, so T is 20.
int cmd(char letter) { return letter - 'A' + 1; }

// Holds the module beyond the call to start, so the pointer given to the engine does not dangle
// while the song plays.
std::vector<uint8_t> g_bytes;

// A failed ASSERT leaves only this helper; the calling test still runs on.
void start(const std::vector<uint8_t> &bytes) {
  g_bytes = bytes;
  ASSERT_EQ(s3m_start(g_bytes.data(), uint32_t(g_bytes.size())), 1);
}

// Renders in pieces of at most chunk frames, by default one tick at tempo 125, with a shorter last
// piece. The result is interleaved stereo, two values per frame.
std::vector<int16_t> render(size_t frames, uint32_t chunk = 882) {
  std::vector<int16_t> out(frames * 2);
  for (size_t done = 0; done < frames;) {
    uint32_t n = uint32_t(std::min<size_t>(chunk, frames - done));
    s3m_gen(out.data() + 2 * done, n);
    done += n;
  }
  return out;
}
// Counts true ticks only while the tempo is 125. Row 0 is read after one row's worth of silent
// ticks, so at speed 6 run_ticks(6) stops on tick 0 of row 0 and run_ticks(12) on tick 0 of row 1.
void run_ticks(int n) { render(size_t(n) * 882); }

s3m_channel_view chan(int i) {
  s3m_channel_view v;
  s3m_get_channel(i, &v);
  return v;
}
s3m_song_view song() {
  s3m_song_view v;
  s3m_get_song(&v);
  return v;
}
// Looks at both sides and turns the value index into a frame index; a silent buffer gives its
// frame count.
size_t first_nonzero_frame(const std::vector<int16_t> &s) {
  for (size_t i = 0; i < s.size(); i++)
    if (s[i]) return i / 2;
  return s.size() / 2;
}

class S3mTest : public ::testing::Test {
 protected:
  // The channel switches are global, so a test that mutes some would otherwise silence channels in
  // the tests after it.
  void SetUp() override { channel_enable_all(); }
  void TearDown() override {
    channel_enable_all();
    s3m_stop();
  }
};

TEST_F(S3mTest, MiddleCStepAndPitch) {
  S3mFile m = square_s3m();
  m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
  start(m.build());
  auto s = render(44100);
  EXPECT_EQ(chan(0).period, 1712);
  EXPECT_EQ(chan(0).step, 12427u);
  EXPECT_EQ(first_nonzero_frame(s), 6u * 882);
  // Leaves out the silent lead-in of 5292 frames, so the pitch is measured on steady tone alone.
  std::vector<int16_t> tail(s.begin() + 2 * 8000, s.end());
  auto l = qztest::channel(tail, 0);
  // The step is a 16.16 fraction: 12427 / 65536 = 0.1896 samples per frame, or about 8362 samples
  // per second, and a 32-sample cycle then gives about 261.3 Hz.
  EXPECT_NEAR(qztest::pitch_hz(l), 12427.0 / 65536 * 44100 / 32, 0.3);
  // The peak is volume times sample, 64 * 127 = 8128, all of it on the left for channel 0.
  EXPECT_EQ(qztest::peak_abs(l), 64 * 127);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 1)), 0);
}

TEST_F(S3mTest, SpeedAndTempoTiming) {
  {  // initial speed 3: rows every 3 ticks from the start
    S3mFile m = square_s3m();
    m.speed = 3;
    start(m.build());
    int16_t buf[2];
    std::vector<size_t> at;
    int last = 0;
    for (size_t f = 1; f < 40000 && at.size() < 3; f++) {
      s3m_gen(buf, 1);
      // song().row is the next row to be read, so it steps on at the moment a row is read.
      // Rendering single frames gives that moment to the exact frame.
      if (song().row != last) { last = song().row; at.push_back(f); }
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[0], 3u * 882);
    EXPECT_EQ(at[1] - at[0], 3u * 882);
  }
  {  // initial tempo 150 after the first tick; T50 (80) on row 1 from its tick on
    S3mFile m = square_s3m();
    m.tempo = 150;
    m.cell(0, 1, 0, -1, 0, -1, cmd('T'), 0x50);
    start(m.build());
    int16_t buf[2];
    std::vector<size_t> at;
    int last = 0;
    for (size_t f = 1; f < 100000 && at.size() < 3; f++) {
      s3m_gen(buf, 1);
      if (song().row != last) { last = song().row; at.push_back(f); }
    }
    ASSERT_EQ(at.size(), 3u);
    // The first tick still has 882 frames and the five after it have 44100 / (150 / 2.5) = 735, so
    // row 0 is read at 4557.
    EXPECT_EQ(at[0], 882u + 5 * 735);
    EXPECT_EQ(at[1] - at[0], 6u * 735);
    // 0x50 is tempo 80: 44100 / (80 / 2.5) = 1378.125, cut to 1378 whole frames.
    EXPECT_EQ(at[2] - at[1], 6u * 1378);
  }
  {  // T00 and A with speed: T00 does nothing
    S3mFile m = square_s3m();
    // A tempo of zero has no tick length, so the 882 frames of tempo 125 must remain.
    m.cell(0, 0, 0, -1, 0, -1, cmd('T'), 0);
    m.cell(0, 0, 1, -1, 0, -1, cmd('A'), 4);
    start(m.build());
    run_ticks(8);
    EXPECT_EQ(song().samples_per_tick, 882);
    EXPECT_EQ(song().speed, 4);
  }
}

// Effects on channel 0 in row 1 after a note row; state checked after n ticks of that row.
TEST_F(S3mTest, EffectsNeverOnTheFirstTick) {
  // ticks counts on from tick 0 of row 1, and -1 in volume or period means it is not checked.
  // Slides act from tick 1, so D04 over five ticks gives 40 - 5 * 4 = 20. Period slides move by
  // four times the parameter: E02 adds 5 * 8 = 40.
  struct Case { const char *what; char c; int param; int speed, ticks; int volume, period; };
  const Case cases[] = {
      {"D04 not on tick 0", 'D', 0x04, 6, 0, 40, -1},
      {"D04 on ticks 1-5", 'D', 0x04, 6, 5, 20, -1},
      {"D0F slides 15 per tick", 'D', 0x0F, 6, 2, 10, -1},
      {"D1F adds 1 once", 'D', 0x1F, 6, 5, 41, -1},
      {"DF1 takes 1 once", 'D', 0xF1, 6, 5, 39, -1},
      {"D40 slides up to 64", 'D', 0x40, 6, 5, 60, -1},
      {"D04 at speed 1 never acts", 'D', 0x04, 1, 3, 40, -1},
      {"E02 adds 8 per tick", 'E', 0x02, 6, 5, -1, 1712 + 40},
      {"FF2 takes 8 once", 'F', 0xF2, 6, 5, -1, 1712 - 8},
      {"FE3 takes 3 once", 'F', 0xE3, 6, 5, -1, 1712 - 3},
      {"F80 clamps at 1", 'F', 0x80, 6, 5, -1, 1},
      {"QE3 one restart and x1.5", 'Q', 0xE3, 6, 3, 60, -1},
  };
  for (const Case &c : cases) {
    S3mFile m = square_s3m();
    m.speed = c.speed;
    // Volume 40 leaves room to slide either way without reaching 0 or 64 in these cases.
    m.cell(0, 0, 0, 0x40, 1, 40, 0, 0);
    m.cell(0, 1, 0, -1, 0, -1, cmd(c.c), c.param);
    start(m.build());
    // One speed's worth of ticks leads to row 0 and another to tick 0 of row 1. At speed 1 a row
    // has no later ticks, so its slide never gets a turn.
    run_ticks(2 * c.speed + c.ticks);
    render(5);
    if (c.volume >= 0) {
      EXPECT_EQ(chan(0).volume, c.volume) << c.what;
    }
    if (c.period >= 0) {
      EXPECT_EQ(chan(0).period, c.period) << c.what;
    }
  }
}

TEST_F(S3mTest, VibratoLoopsAndBreaks) {
  {  // U44 swings a quarter as far as H44
    int swing[2];
    for (int k = 0; k < 2; k++) {
      S3mFile m = square_s3m();
      m.cell(0, 0, 0, 0x40, 1, -1, k ? cmd('U') : cmd('H'), 0x44);
      start(m.build());
      // Six ticks reach tick 0 of row 0; four more advance the position by 4 each, to 16.
      run_ticks(6 + 4);  // position 16: the sine peak
      swing[k] = chan(0).period - 1712;
    }
    EXPECT_EQ(swing[0], (127 * 16) >> 6);
    // 508 >> 6 is 7 and 2032 >> 6 is 31, so the cut makes the small swing slightly less than an
    // exact quarter.
    EXPECT_EQ(swing[1], (127 * 4) >> 6);
  }
  {  // SB0 on row 4 and SB2 on row 7 play rows 4-7 three times
    S3mFile m = square_s3m();
    m.cell(0, 4, 0, -1, 0, -1, cmd('S'), 0xB0);
    m.cell(0, 7, 0, -1, 0, -1, cmd('S'), 0xB2);
    start(m.build());
    int rows_read = 0;
    int16_t buf[2 * 882];
    // The bound ends the test if the loop command never lets go; the song needs only about 440
    // ticks.
    for (int i = 0; i < 2000 && !song().ended; i++) {
      int t = song().tick;
      s3m_gen(buf, 882);
      // A return of tick to 0 marks a newly read row. This needs a speed above 1, since otherwise
      // tick would not leave 0.
      if (song().tick == 0 && t != 0) rows_read++;
    }
    EXPECT_TRUE(song().ended);
    // Rows 4 to 7 are played once in the normal 64 and twice more, adding 2 * 4 = 8.
    EXPECT_EQ(rows_read, 64 + 8);
  }
  {  // C00 on row 63 goes on with row 0 of the next order, C10 with row 10 (the row number is
     // the next row to be read)
    for (int param : {0x00, 0x10, 0x99}) {
      S3mFile m = square_s3m();
      m.orders = {0, 1};
      m.patterns.resize(2);
      m.cell(0, 63, 0, -1, 0, -1, cmd('C'), param);
      start(m.build());
      // Row r is read after 6 * (r + 1) ticks, so row 63 comes at 384. Two more ticks are needed
      // because the break does not act on tick 0.
      run_ticks(6 * 64 + 2);
      EXPECT_EQ(song().order, 1) << param;
      // 0x99 names row 99, outside the pattern: row 0
      EXPECT_EQ(song().row, param == 0x10 ? 10 : 0) << param;
    }
  }
}

TEST_F(S3mTest, RetriggerCutDelayAndTonePortamento) {
  {  // Q84: the note restarts on ticks 4, 8, ... without a volume change
    S3mFile m = square_s3m();
    m.speed = 12;
    m.inst[0].flags = 0;  // no loop: a restart is the only way to sound again
    m.inst[0].data.assign(400, 0xC0);
    // The low digit 4 is the interval in ticks and the high digit 8 leaves the volume alone.
    m.cell(0, 0, 0, 0x40, 1, 40, cmd('Q'), 0x84);
    start(m.build());
    // At speed 12 this stops on tick 0 of row 0, so index tick * 882 in the next buffer is the
    // first frame of that tick.
    run_ticks(12);
    auto s = render(12 * 882);
    // 400 samples last about 2108 frames; each restart sounds again for that long
    auto l = qztest::channel(s, 0);
    for (int tick : {4, 8}) {
      // The sample dies out after about 2.4 ticks, well before the next restart four ticks later.
      // Its constant level means any non-zero value shows that it is sounding again.
      EXPECT_EQ(l[size_t(tick) * 882 - 1], 0) << tick;  // silent before the restart
      EXPECT_NE(l[size_t(tick) * 882 + 10], 0) << tick;
    }
    EXPECT_EQ(chan(0).volume, 40);
  }
  {  // SC2 cuts on tick 2; SD2 starts the note on tick 2
    S3mFile m = square_s3m();
    m.cell(0, 0, 0, 0x40, 1, -1, cmd('S'), 0xC2);
    m.cell(0, 0, 1, 0x40, 1, -1, cmd('S'), 0xD2);
    start(m.build());
    run_ticks(6);
    // The extra frames stay inside the current tick, so the two ticks that follow still land on
    // tick 2.
    render(10);
    EXPECT_TRUE(chan(0).active);
    EXPECT_FALSE(chan(1).active);
    run_ticks(2);
    render(10);
    EXPECT_FALSE(chan(0).active);
    EXPECT_TRUE(chan(1).active);
  }
  {  // G: toward the target at 4 x parameter per tick, the note does not restart
    S3mFile m = square_s3m();
    m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
    m.cell(0, 1, 0, 0x50, 1, -1, cmd('G'), 0x10);
    start(m.build());
    run_ticks(12);
    // 53 * 133808 / 8363 is 848, an octave above 1712, far enough that the slides below don't
    // reach it.
    EXPECT_EQ(chan(0).target, 53 * 133808 / 8363);
    EXPECT_EQ(chan(0).period, 1712);
    run_ticks(3);
    // Parameter 0x10 moves the period by 4 * 16 = 64 per tick, so three ticks give 1520. Tick 0
    // only sets the target.
    EXPECT_EQ(chan(0).period, 1712 - 3 * 64);
    run_ticks(3);
    EXPECT_EQ(chan(0).period, 1712 - 5 * 64);  // the row ended after 5 ticks of sliding
  }
}

TEST_F(S3mTest, UnhandledCommandsPrintOnEveryTick) {
  S3mFile m = square_s3m();
  m.speed = 3;
  m.cell(0, 0, 0, -1, 0, -1, cmd('J'), 0x37);
  m.cell(0, 1, 1, -1, 0, -1, cmd('S'), 0x12);
  start(m.build());
  testing::internal::CaptureStdout();
  // Three ticks lead in, then row 0 and row 1 take three each. Eight ticks therefore end on tick 2
  // of row 1, and each row has printed on its ticks 1 and 2.
  run_ticks(8);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unhandled FX a (J) 37\nUnhandled FX a (J) 37\nUnhandled FX S 1 2\nUnhandled FX S 1 2\n");
}

TEST_F(S3mTest, ChannelsAboveSixteenStayAudible) {
  S3mFile m = square_s3m();
  m.channels = 20;
  m.cell(0, 0, 17, 0x40, 1, -1, 0, 0);
  start(m.build());
  // Switches 79 to 94 belong to channels 0 to 15. Channel 17 has none of them and must sound with
  // all sixteen off.
  for (int i = 79; i <= 94; i++) channel_enable[i].store(0);
  auto s = render(20000);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(s, 1)), 64 * 127);  // channel 17: right
}

TEST_F(S3mTest, SidesFollowChannelNumbers) {
  S3mFile m = square_s3m();
  m.channels = 8;
  for (int ch = 0; ch < 8; ch++) m.cell(0, 0, ch, 0x40, 1, -1, 0, 0);
  // If it were played it would join the right side and break the peak check there.
  m.cell(0, 0, 9, 0x40, 1, -1, 0, 0);  // a channel beyond the count: not played
  start(m.build());
  auto s = render(20000);
  std::vector<int16_t> tail(s.begin() + 2 * 8000, s.end());
  // channels 0, 3, 4, 7 left and 1, 2, 5, 6 right, all in phase
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 0)), 4 * 64 * 127);
  // Four square waves in phase add up to 4 * 8128 = 32512, just within the 16-bit range.
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 1)), 4 * 64 * 127);
  // muting S3M channel 1 (switch 79) takes channel 0 off the left
  channel_enable[79].store(0);
  auto muted = render(5000);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(muted, 0)), 3 * 64 * 127);
  channel_enable[79].store(1);

  S3mFile p = square_s3m();
  p.cell(0, 0, 0, 0x40, 1, -1, cmd('X'), 0x80);  // pan 8 from tick 1
  start(p.build());
  s = render(20000);
  tail.assign(s.begin() + 2 * 8000, s.end());
  // The sides are not equal at pan 8: 64 * 8 / 16 = 32 on the left and 64 * 9 / 16 = 36 on the
  // right.
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 0)), 32 * 127);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 1)), 36 * 127);
}

TEST_F(S3mTest, OrderMarkerEndsTheSongAndFades) {
  S3mFile m = square_s3m();
  m.orders = {0, 255, 0};
  m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
  start(m.build());
  // The flag is global and may still be set from an earlier song.
  song_finished = 0;
  // Six lead-in ticks and 64 rows of six make 390, so the song is one tick short of its end here.
  run_ticks(65 * 6 - 1);
  EXPECT_FALSE(song().ended) << "row 63 still sounds for its ticks";
  run_ticks(1);
  EXPECT_TRUE(song().ended);
  EXPECT_EQ(song_finished, 1);
  EXPECT_EQ(chan(0).volume, 64);
  run_ticks(1);
  EXPECT_EQ(chan(0).volume, 63);
  run_ticks(32);
  // The fade takes 1 from the volume on each tick: 63 - 32 = 31. The 40 ticks after that are more
  // than it needs, which shows that it stops at 0.
  EXPECT_EQ(chan(0).volume, 31);
  run_ticks(40);
  EXPECT_EQ(chan(0).volume, 0);
  EXPECT_TRUE(qztest::is_silent(render(2000)));
}

// Order 254 ("+++") is a separator that the sequencer passes over, also where a pattern
// break lands; only 255 or the end of the order list ends the song.
TEST_F(S3mTest, SeparatorOrdersArePassedOver) {
  struct Case { const char *what; std::vector<uint8_t> orders; bool break_on_row_0; int patterns; } cases[] = {
    {"separator between two orders", {0, 254, 1}, false, 2},
    {"separators first and last", {254, 254, 0, 254}, false, 1},
    {"255 ends", {0, 255, 1}, false, 1},
    {"a break lands on a separator", {0, 254, 1}, true, 2},
  };
  for (const Case &c : cases) {
    S3mFile m = square_s3m();
    m.orders = c.orders;
    m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
    // This also creates pattern 1 in every case, so a song that wrongly ran past a 255 would find
    // a pattern to play.
    m.cell(1, 0, 0, 0x40, 1, -1, 0, 0);
    // Note 0xFF is an empty note, and the break sits on channel 1 to leave channel 0's note in
    // place.
    if (c.break_on_row_0) m.cell(0, 0, 1, 0xFF, 0, -1, cmd('C'), 0);
    start(m.build());
    song_finished = 0;
    // With the break, one row of pattern 0 and all 64 of pattern 1 are heard; the tick count below
    // adds one row for the lead-in.
    int rows = c.break_on_row_0 ? 1 + 64 : 64 * c.patterns;
    run_ticks((rows + 1) * 6 - 1);
    EXPECT_FALSE(song().ended) << c.what;
    run_ticks(1);
    EXPECT_TRUE(song().ended) << c.what;
  }
}

TEST_F(S3mTest, FailuresAreReported) {
  std::vector<uint8_t> bad = square_s3m().build();
  // Byte 44 starts the SCRM tag.
  bad[44] = 'X';
  g_bytes = bad;
  testing::internal::CaptureStderr();
  EXPECT_EQ(s3m_start(g_bytes.data(), uint32_t(g_bytes.size())), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Malformed or not an S3M file"), std::string::npos);

  S3mFile t = square_s3m();
  t.inst[0].type = 2;
  g_bytes = t.build();
  testing::internal::CaptureStdout();
  EXPECT_EQ(s3m_start(g_bytes.data(), uint32_t(g_bytes.size())), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unhandled instrument type 2\n");

  // header or pointer tables past the file, more than 127 instruments
  std::vector<std::vector<uint8_t>> malformed;
  std::vector<uint8_t> ok = square_s3m().build();
  malformed.push_back(std::vector<uint8_t>(ok.begin(), ok.begin() + 60));
  // 97 bytes hold the header and the one order, but none of the pointer tables.
  malformed.push_back(std::vector<uint8_t>(ok.begin(), ok.begin() + 97));
  std::vector<uint8_t> many = ok;
  many[34] = 200;
  malformed.push_back(many);
  for (auto &f : malformed) {
    g_bytes = f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(s3m_start(g_bytes.data(), uint32_t(g_bytes.size())), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Malformed or not an S3M file"), std::string::npos);
  }
}

TEST_F(S3mTest, SixteenBitSamplePlaysAtItsTrueLength) {
  S3mFile m;
  S3mFile::Inst in;
  for (int i = 0; i < 2000; i++) {  // 2000 unsigned 16-bit samples of 0xC000 (+0x4000)
    in.data.push_back(0x00);
    in.data.push_back(0xC0);
  }
  in.flags = 4;
  m.inst.push_back(in);
  m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
  start(m.build());
  auto s = render(20000);
  auto l = qztest::channel(s, 0);
  size_t first = first_nonzero_frame(s), last = 0;
  for (size_t i = 0; i < l.size(); i++)
    if (l[i] != 0) last = i;
  // 2000 samples at 12427/65536 per frame: 10548 frames, every one the high byte's value
  EXPECT_EQ(first, 6u * 882);
  EXPECT_NEAR(double(last + 1 - first), 2000.0 * 65536 / 12427, 2);
  // 0xC000 lies 0x4000 above the middle, whose high byte is 64; at volume 64 each frame is 64 * 64
  // = 4096.
  for (size_t i = first; i <= last; i++) ASSERT_EQ(l[i], 64 * 64) << i;
}

TEST_F(S3mTest, InfoRows) {
  S3mFile m = square_s3m();
  m.orders = {0, 0, 0};
  start(m.build());
  engine_info info;
  // Entries that the engine does not fill must not hold stack leftovers.
  memset(&info, 0, sizeof info);
  s3m_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Name: ");
  EXPECT_STREQ(info.value[1], "s3m test");
  EXPECT_STREQ(info.value[2], "1");
  EXPECT_STREQ(info.value[3], "3");
  EXPECT_STREQ(info.value[4], "1");
  EXPECT_STREQ(info.value[5], "4");
  EXPECT_STREQ(info.label[5], "Tracks: ");
  m.name = "";
  start(m.build());
  s3m_fill_info(&info);
  EXPECT_STREQ(info.value[1], "n/a");
}

TEST_F(S3mTest, EndsThroughTheCore) {
  S3mFile m = square_s3m();
  m.speed = 1;
  m.cell(0, 0, 0, 0x40, 1, -1, 0, 0);
  std::string path = qztest::temp_dir() + "/song.S3M";
  qztest::write_file(path, m.build());
  // 64 rows at speed 1, the last heard for its tick; the first tick lasts 882 frames like
  // every other at tempo 125
  EXPECT_EQ(qztest::play_through_core(path, "PC ScreamTracker (.s3m)", 1000), 65);
}

TEST_F(S3mTest, HostileFiles) {
  std::vector<std::vector<uint8_t>> files;
  {
    S3mFile m = square_s3m();
    m.channels = 32;
    m.cell(0, 0, 20, 0x4C, 1, 200, cmd('O'), 0xFF);  // semitone 12, volume above 64
    m.cell(0, 1, 21, 0x40, 99, -1, cmd('C'), 0xFF);  // instrument beyond the count
    m.cell(0, 2, 22, 0x40, 1, -1, cmd('S'), 0xB0);
    m.cell(0, 3, 23, 0x40, 1, -1, cmd('G'), 0xFF);
    m.cell(0, 63, 24, 0x40, 1, -1, cmd('S'), 0xB0);
    // Order 7 names a pattern beyond the single one stored.
    m.orders = {0, 0, 7, 254};
    auto f = m.build();
    files.push_back(f);
    auto cut = f;
    // The pattern is the last block in the file, so the cut falls in its packed rows.
    cut.resize(cut.size() - 40);  // packed pattern data past the end
    files.push_back(cut);
    auto ptrs = f;
    // Four orders put the instrument pointer at byte 100 and the pattern pointer at 102.
    ptrs[96 + 4] = 0xFF;  // instrument pointer past the end
    ptrs[96 + 5] = 0xFF;
    ptrs[96 + 6] = 0xF0;  // pattern pointer past the end
    ptrs[96 + 7] = 0xFF;
    files.push_back(ptrs);
  }
  {
    S3mFile m = square_s3m();
    m.inst[0].c2 = 0;  // no pitch
    m.inst[0].length = 100000;  // longer than the file
    m.inst[0].loop_begin = 50000;
    m.inst[0].loop_end = 90000;
    m.cell(0, 0, 0, 0x40, 1, -1, cmd('E'), 0x01);
    m.cell(0, 1, 1, 0xF0, 1, -1, 0, 0);
    files.push_back(m.build());
    S3mFile w = square_s3m();
    w.inst[0].flags = 5;
    // Doubled to bytes for 16-bit data, this length no longer fits a signed 32-bit number.
    w.inst[0].length = 0x7FFFFFFF;
    w.cell(0, 0, 0, 0x10, 1, -1, 0, 0);
    w.orders = {3};
    files.push_back(w.build());
    w.orders = {0};
    w.pattern_count = 600;  // more patterns than any order can name
    files.push_back(w.build());
  }
  for (size_t i = 0; i < files.size(); i++) {
    g_bytes = files[i];
    // Either result is accepted: the engine may refuse the file or play it, as long as it survives
    // three seconds and the stop.
    int32_t ok = s3m_start(g_bytes.data(), uint32_t(g_bytes.size()));
    if (ok) render(44100 * 3);
    s3m_stop();
    SUCCEED() << i;
  }
}

// ---- real modules -----------------------------------------------------------------------

uint16_t le16(const std::vector<uint8_t> &f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }

// Length in seconds implied by the orders, speeds, tempos and breaks (walked independently of
// the engine, passing over 254 separators); -1 when the song jumps backward.
double implied_length(const std::vector<uint8_t> &f) {
  int orders = le16(f, 32), ins = le16(f, 34), pats = le16(f, 36);
  int speed = f[49], tempo = f[50];
  int spt = int(44100 / (tempo / 2.5));
  const uint8_t *ord = &f[96];
  // The pattern pointers follow the order bytes and the two-byte instrument pointers.
  size_t pp = 96 + orders + 2 * ins;
  double samples = 882.0 * speed;  // the first row
  samples -= spt;                 // the first tick is 882 long whatever the tempo
  samples += 882;
  int order = 0, row = 0;
  // Holds two bytes, command and parameter, for each of 32 channels in 64 rows. Notes and volumes
  // take no time and are skipped while unpacking.
  std::vector<uint8_t> grid(64 * 32 * 2);
  int loaded = -1;
  for (int guard = 0; guard < 200000; guard++) {
    while (order < orders && ord[order] == 254) order++;  // separators are passed over
    // 255 ends the walk here as well, being no smaller than the pattern count.
    if (order >= orders || ord[order] >= pats) break;
    int p = ord[order];
    if (p != loaded) {
      // Packed rows list only the cells in use, so commands of the previous pattern would
      // otherwise remain.
      std::fill(grid.begin(), grid.end(), 0);
      size_t at = size_t(le16(f, pp + 2 * p)) * 16 + 2;
      for (int r = 0; r < 64 && at < f.size();) {
        int w = f[at++];
        if (!w) { r++; continue; }
        uint8_t *cell = &grid[(r * 32 + (w & 31)) * 2];
        if (w & 0x20) at += 2;
        if (w & 0x40) at += 1;
        if (w & 0x80) { cell[0] = f[at]; cell[1] = f[at + 1]; at += 2; }
      }
      loaded = p;
    }
    int next_order = -1, next_row = 0;
    for (int c = 0; c < 32; c++) {
      int cm = grid[(row * 32 + c) * 2], pa = grid[(row * 32 + c) * 2 + 1];
      // Speed and tempo are taken before the row's time is added, so a change counts for its own
      // row.
      if (cm == 1 && pa) speed = pa;
      if (cm == 20 && pa) spt = int(44100 / (pa / 2.5));
      if (cm == 2) return -1;
      // The parameter is read as two decimal digits, so 0x10 means row 10, not 16.
      if (cm == 3) { next_order = order + 1; next_row = std::min(10 * (pa >> 4) + (pa & 15), 63); }
    }
    samples += double(speed) * spt;
    // A break acts after tick 0, and a row at speed 1 has no such tick, so the walk then goes on
    // to the next row.
    if (next_order >= 0 && speed > 1) { order = next_order; row = next_row; }
    else if (++row > 63) { row = 0; order++; }
  }
  return samples / 44100.0;  // the last row is heard for all its ticks
}

TEST_F(S3mTest, RealModulesPlayToTheirEnd) {
  std::vector<std::string> files;
  const struct { const char *pkg, *dir; } sources[] = {
      {"monsterz-data", "/usr/share/games/monsterz/sound"},
      {"penguin-command", "/usr/share/games/penguin-command/sound"}};
  for (auto &src : sources) {
    std::string root = qztest::fetch_package(src.pkg);
    if (root.empty()) continue;
    DIR *d = opendir((root + src.dir).c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".s3m") files.push_back(root + src.dir + "/" + n);
    }
    closedir(d);
  }
  if (files.empty()) GTEST_SKIP() << "game-data packages not reachable";
  // readdir promises no order; sorting keeps the order of runs the same.
  std::sort(files.begin(), files.end());
  for (const std::string &path : files) {
    std::vector<uint8_t> f = qztest::read_file(path);
    double expect = implied_length(f);
    g_bytes = f;
    testing::internal::CaptureStdout();
    ASSERT_EQ(s3m_start(g_bytes.data(), uint32_t(g_bytes.size())), 1) << path;
    // A predicted length gets ten seconds of grace. A song that jumps backward has no end to wait
    // for and is played for 30 seconds.
    double limit = expect > 0 && expect < 300 ? expect + 10 : 30;
    size_t calls = 0;
    double energy = 0;
    int16_t buf[2 * 882];
    while (calls < size_t(limit * 50) && !song().ended) {
      s3m_gen(buf, 882);
      // The odd stride of 5 takes left and right values in turn, so sound on one side only is
      // still noticed.
      for (int i = 0; i < 2 * 882; i += 5) energy += double(buf[i]) * buf[i];
      calls++;
    }
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = std::count(out.begin(), out.end(), '\n');
    EXPECT_LT(lines, 2000u) << path << " prints too much:\n" << out.substr(0, 400);
    EXPECT_GT(energy, 0) << path;
    if (expect > 0 && expect < 300) {
      EXPECT_TRUE(song().ended) << path;
      // Fifty calls of 882 frames make a second. The tolerance is 3 percent but at least one
      // second, so a 60-second song may be off by 1.8.
      EXPECT_NEAR(calls / 50.0, expect, std::max(1.0, expect * 0.03)) << path;
    }
    s3m_stop();
  }
}

}  // namespace
