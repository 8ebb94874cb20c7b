// MOD engine: pitch, timing, effects, layouts, muting, hostile files and real modules.
#include "core/eng_mod/mod.h"
#include "core/channels.h"
#include "core/engine.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

// Builds a module in memory.
struct ModFile {
  std::string tag = "M.K.";
  int channels = 4;
  bool st15 = false;
  std::string name = "test song";
  uint8_t restart = 127;
  struct Inst {
    std::vector<int8_t> data;
    int finetune = 0, volume = 64, loop_start_w = 0, loop_len_w = 1;
    int len_words = -1;  // -1: from the data
  };
  std::vector<Inst> inst;
  std::vector<uint8_t> orders{0};
  int song_length = -1;  // -1: the number of orders
  std::vector<std::vector<uint8_t>> patterns;

  std::vector<uint8_t> &pattern(int p) {
    while (int(patterns.size()) <= p) patterns.emplace_back(64 * channels * 4, 0);
    return patterns[p];
  }
  void cell(int p, int row, int ch, int instrument, int period, int fx, int param) {
    uint8_t *c = &pattern(p)[(row * channels + ch) * 4];
    c[0] = uint8_t((instrument & 0xF0) | ((period >> 8) & 15));
    c[1] = uint8_t(period & 0xFF);
    c[2] = uint8_t(((instrument & 15) << 4) | (fx & 15));
    c[3] = uint8_t(param);
  }
  std::vector<uint8_t> build() {
    int n = st15 ? 15 : 31;
    std::vector<uint8_t> f(20 + 30 * n + 2 + 128, 0);
    memcpy(f.data(), name.data(), std::min<size_t>(20, name.size()));
    for (int i = 0; i < n && i < int(inst.size()); i++) {
      uint8_t *r = &f[20 + 30 * i];
      const Inst &in = inst[i];
      int words = in.len_words >= 0 ? in.len_words : int(in.data.size() / 2);
      r[22] = uint8_t(words >> 8);
      r[23] = uint8_t(words);
      r[24] = uint8_t(in.finetune);
      r[25] = uint8_t(in.volume);
      r[26] = uint8_t(in.loop_start_w >> 8);
      r[27] = uint8_t(in.loop_start_w);
      r[28] = uint8_t(in.loop_len_w >> 8);
      r[29] = uint8_t(in.loop_len_w);
    }
    f[20 + 30 * n] = uint8_t(song_length >= 0 ? song_length : int(orders.size()));
    f[21 + 30 * n] = restart;
    int highest = 0;
    for (size_t i = 0; i < orders.size() && i < 128; i++) {
      f[22 + 30 * n + i] = orders[i];
      highest = std::max<int>(highest, orders[i]);
    }
    if (!st15) f.insert(f.end(), tag.begin(), tag.begin() + 4);
    for (int p = 0; p <= highest; p++) {
      auto &pd = pattern(p);
      f.insert(f.end(), pd.begin(), pd.end());
    }
    for (const Inst &in : inst)
      for (int8_t s : in.data) f.push_back(uint8_t(s));
    return f;
  }
};

std::vector<int8_t> square(int len, int amp = 127) {
  std::vector<int8_t> d(len);
  for (int i = 0; i < len; i++) d[i] = int8_t(i < len / 2 ? amp : -amp);
  return d;
}

// A module with one looped 32-byte square as instrument 1.
ModFile square_mod() {
  ModFile m;
  ModFile::Inst in;
  in.data = square(32);
  in.loop_start_w = 0;
  in.loop_len_w = 16;
  m.inst.push_back(in);
  m.pattern(0);
  return m;
}

std::vector<uint8_t> g_bytes;  // the module being played (the engine reads it in place)

void start(const std::vector<uint8_t> &bytes) {
  g_bytes = bytes;
  ASSERT_EQ(mod_start(g_bytes.data(), uint32_t(g_bytes.size())), 1);
}

std::vector<int16_t> render(size_t frames, uint32_t chunk = 882) {
  std::vector<int16_t> out(frames * 2);
  size_t done = 0;
  while (done < frames) {
    uint32_t n = uint32_t(std::min<size_t>(chunk, frames - done));
    mod_gen(out.data() + 2 * done, n);
    done += n;
  }
  return out;
}

size_t first_nonzero_frame(const std::vector<int16_t> &s) {
  for (size_t i = 0; i < s.size(); i++)
    if (s[i]) return i / 2;
  return s.size() / 2;
}

mod_channel_view chan(int i) {
  mod_channel_view v;
  mod_get_channel(i, &v);
  return v;
}
mod_song_view song() {
  mod_song_view v;
  mod_get_song(&v);
  return v;
}

// Runs n ticks of 882 frames each (at the default tempo).
void run_ticks(int n) { render(size_t(n) * 882); }

class ModTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_enable_all(); }
  void TearDown() override { channel_enable_all(); mod_stop(); }
};

TEST_F(ModTest, OneNotePlaysAtPitchAfterSixTicks) {
  ModFile m = square_mod();
  m.cell(0, 0, 0, 1, 428, 0, 0);
  start(m.build());
  auto s = render(44100);
  EXPECT_EQ(first_nonzero_frame(s), 5292u);
  std::vector<int16_t> tail(s.begin() + 2 * 6000, s.end());
  auto l = qztest::channel(tail, 0), r = qztest::channel(tail, 1);
  EXPECT_NEAR(qztest::pitch_hz(l), 258.97, 258.97 * 0.001);
  EXPECT_EQ(qztest::peak_abs(l), 2 * 64 * 127);
  EXPECT_EQ(qztest::peak_abs(r), 0);
}

TEST_F(ModTest, PanGainsAndChannelSides) {
  // channel 0 with E88 (0.5 / 0.5625), channel 1 plain (right only)
  ModFile m = square_mod();
  m.cell(0, 0, 0, 1, 428, 0xE, 0x88);
  start(m.build());
  auto s = render(20000);
  std::vector<int16_t> tail(s.begin() + 2 * 6000, s.end());
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 0)), 2 * 32 * 127);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 1)), 2 * 36 * 127);

  ModFile m2 = square_mod();
  m2.cell(0, 0, 1, 1, 428, 0, 0);
  start(m2.build());
  s = render(20000);
  tail.assign(s.begin() + 2 * 6000, s.end());
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 0)), 0);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(tail, 1)), 2 * 64 * 127);
}

TEST_F(ModTest, SumsSaturateInsteadOfWrapping) {
  struct Case { const char *tag; int channels; double peak; };
  // in-phase squares at full volume: 4 channels (doubled) and 8 channels fit exactly;
  // 12 channels put 6 x 8128 on each side, which saturates rather than wrapping
  const Case cases[] = {{"M.K.", 4, 32512}, {"8CHN", 8, 32512}, {"12CH", 12, 32767}};
  for (const Case &c : cases) {
    ModFile m = square_mod();
    m.tag = c.tag;
    m.channels = c.channels;
    m.patterns.clear();
    for (int ch = 0; ch < c.channels; ch++) m.cell(0, 0, ch, 1, 428, 0, 0);
    start(m.build());
    auto s = render(20000);
    std::vector<int16_t> tail(s.begin() + 2 * 6000, s.end());
    auto l = qztest::channel(tail, 0);
    double mx = -1e9, mn = 1e9;
    for (double v : l) {
      mx = std::max(mx, v);
      mn = std::min(mn, v);
    }
    EXPECT_EQ(mx, c.peak) << c.tag;
    EXPECT_EQ(mn, c.peak == 32767 ? -32768 : -c.peak) << c.tag;
  }
}

TEST_F(ModTest, RowSpacingFollowsSpeedAndTempo) {
  // Default: one row every 6 x 882 frames. F40 on a row: the following rows 6 x 1722 apart.
  ModFile m = square_mod();
  m.cell(0, 1, 0, 0, 0, 0xF, 0x40);
  start(m.build());
  int16_t buf[2];
  std::vector<size_t> at;
  int last = 0;
  for (size_t f = 1; f <= 60000 && at.size() < 4; f++) {
    mod_gen(buf, 1);
    if (song().row != last) {
      last = song().row;
      at.push_back(f);
    }
  }
  ASSERT_EQ(at.size(), 4u);
  EXPECT_EQ(at[0], 5292u);
  EXPECT_EQ(at[1] - at[0], 5292u);
  EXPECT_EQ(at[2] - at[1], 6u * 1722);
  EXPECT_EQ(at[3] - at[2], 6u * 1722);
  EXPECT_EQ(song().samples_per_tick, 1722);

  // A high tempo: ticks still fall exactly when due, whatever the call size.
  ModFile h = square_mod();
  h.cell(0, 0, 0, 0, 0, 0xF, 0xFF);  // 432 samples per tick
  start(h.build());
  std::vector<size_t> at2;
  last = 0;
  size_t f = 0;
  while (at2.size() < 3 && f < 100000) {
    mod_gen(buf, 1);
    f++;
    if (song().row != last) {
      last = song().row;
      at2.push_back(f);
    }
  }
  ASSERT_EQ(at2.size(), 3u);
  EXPECT_EQ(at2[1] - at2[0], 6u * 432);
  EXPECT_EQ(at2[2] - at2[1], 6u * 432);
}

TEST_F(ModTest, SpeedSettings) {
  struct Case { int param, subtype_b951; int speed, per_tick; };
  const Case cases[] = {
      {0x1F, 127, 31, 882},
      {0x20, 127, 6, 3445},   // ProTracker: tempo 32
      {0x20, 0, 32, 882},     // NoiseTracker: speed 32
      {0x03, 127, 3, 882},
  };
  for (const Case &c : cases) {
    ModFile m = square_mod();
    m.restart = uint8_t(c.subtype_b951);
    m.cell(0, 0, 0, 0, 0, 0xF, c.param);
    start(m.build());
    run_ticks(6);
    run_ticks(1);
    EXPECT_EQ(song().speed, c.speed) << std::hex << c.param;
    EXPECT_EQ(song().samples_per_tick, c.per_tick) << std::hex << c.param;
  }
}

// One effect row on channel 0 after a note row, checked on the channel state after the row.
struct FxCase {
  const char *what;
  int fx, param;
  int ticks;          // ticks run after the effect row was read (0 = just read)
  int period, volume;  // expected, -1 = not checked
  int active;          // expected, -1 = not checked
};

TEST_F(ModTest, EffectRows) {
  const FxCase cases[] = {
      {"portamento down 2 per tick", 0x2, 0x02, 5, 428 + 12, 32, 1},
      {"portamento up 2 per tick", 0x1, 0x02, 5, 428 - 12, 32, 1},
      {"portamento up clamps at 57", 0x1, 0xFF, 5, 57, 32, 1},
      {"portamento down clamps at 1712", 0x2, 0xFF, 5, 1712, 32, 1},
      {"set volume", 0xC, 0x20, 0, -1, 0x20, 1},
      {"set volume above 64 is clamped", 0xC, 0x7F, 0, -1, 64, 1},
      {"volume slide up", 0xA, 0x30, 5, -1, 50, 1},
      {"volume slide down", 0xA, 0x02, 5, -1, 20, 1},
      {"volume slide down stops at 0", 0xA, 0x0F, 5, -1, 0, 1},
      {"fine portamento up", 0xE, 0x13, 5, 425, -1, 1},
      {"fine portamento down", 0xE, 0x23, 5, 431, -1, 1},
      {"fine volume up", 0xE, 0xA5, 5, -1, 37, 1},
      {"fine volume down", 0xE, 0xB5, 5, -1, 27, 1},
      {"note cut on tick 0", 0xE, 0xC0, 0, -1, -1, 0},
      {"note cut on tick 2: not yet at tick 1", 0xE, 0xC2, 1, -1, -1, 1},
      {"note cut on tick 2", 0xE, 0xC2, 2, -1, -1, 0},
      {"unused effect 8", 0x8, 0x55, 5, 428, 32, 1},
  };
  for (const FxCase &c : cases) {
    ModFile m = square_mod();
    m.inst[0].volume = 32;
    m.cell(0, 0, 0, 1, 428, 0, 0);
    m.cell(0, 1, 0, 0, 0, c.fx, c.param);
    start(m.build());
    run_ticks(6 + 6);  // row 0 read at tick 6, row 1 at tick 12
    render(10);        // the mixer has seen the effect row
    run_ticks(c.ticks);
    render(10);
    mod_channel_view v = chan(0);
    if (c.period >= 0) {
      EXPECT_EQ(v.period, c.period) << c.what;
    }
    if (c.volume >= 0) {
      EXPECT_EQ(v.volume, c.volume) << c.what;
    }
    if (c.active >= 0) {
      EXPECT_EQ(v.active, c.active) << c.what;
    }
  }
}

TEST_F(ModTest, ToneVibratoArpeggioAndFinetune) {
  {  // tone portamento toward 404 at 4 per tick, keeping the instrument and volume
    ModFile m = square_mod();
    ModFile::Inst other;
    other.data = square(64);
    other.volume = 10;
    m.inst.push_back(other);
    m.inst[0].volume = 40;
    m.cell(0, 0, 0, 1, 428, 0, 0);
    m.cell(0, 1, 0, 2, 404, 3, 4);
    start(m.build());
    run_ticks(12);
    render(10);
    EXPECT_EQ(chan(0).period, 424);
    EXPECT_EQ(chan(0).instrument, 1);
    EXPECT_EQ(chan(0).volume, 40);
    EXPECT_EQ(chan(0).target, 404);
    run_ticks(5);
    EXPECT_EQ(chan(0).period, 404);
    EXPECT_EQ(chan(0).effect, 0);
  }
  {  // vibrato depth: ProTracker shifts by 7, NoiseTracker by 6 (twice as deep)
    for (int b951 : {127, 0}) {
      ModFile m = square_mod();
      m.restart = uint8_t(b951);
      m.cell(0, 0, 0, 1, 428, 4, 0x48);  // speed 4: position 4 after the first tick
      start(m.build());
      run_ticks(6);
      int expect = 428 + ((49 * 8) >> (b951 == 127 ? 7 : 6));
      EXPECT_EQ(chan(0).period, expect) << b951;
    }
  }
  {  // arpeggio: ticks 0, 1, 2 give note, +x, +y
    ModFile m = square_mod();
    m.cell(0, 0, 0, 1, 428, 0, 0x47);
    start(m.build());
    run_ticks(6);
    EXPECT_EQ(chan(0).period, 428);
    run_ticks(1);
    EXPECT_EQ(chan(0).period, 339);
    run_ticks(1);
    EXPECT_EQ(chan(0).period, 285);
    run_ticks(1);
    EXPECT_EQ(chan(0).period, 428);
  }
  {  // E5 sets the instrument's finetune; later notes of any channel use it
    ModFile m = square_mod();
    m.cell(0, 0, 0, 1, 428, 0xE, 0x53);
    m.cell(0, 1, 1, 1, 428, 0, 0);
    start(m.build());
    run_ticks(6);
    EXPECT_EQ(chan(0).period, 428);  // the row's own note was tuned before
    EXPECT_EQ(mod_get_finetune(1), 3);
    run_ticks(6);
    EXPECT_EQ(chan(1).period, 1676 >> 2);
    start(m.build());  // loading again restores the file's finetune
    EXPECT_EQ(mod_get_finetune(1), 0);
  }
}

TEST_F(ModTest, PatternLoopDelayBreakAndJump) {
  {  // E60 on row 8, E62 on row 15: rows 8-15 three times
    ModFile m = square_mod();
    m.cell(0, 8, 0, 0, 0, 0xE, 0x60);
    m.cell(0, 15, 0, 0, 0, 0xE, 0x62);
    start(m.build());
    int reads = 0;
    std::vector<int> rows;
    int16_t buf[2 * 882];
    for (int i = 0; i < 6 * 100 && !song().ended; i++) {
      int before = song().tick;
      mod_gen(buf, 882);
      if (song().tick == 0 && before != 0) rows.push_back(song().row);
      reads++;
    }
    int count8 = 0;
    for (int r : rows) count8 += r == 9;  // the row after row 8 is next
    EXPECT_EQ(count8, 3);
    EXPECT_EQ(int(rows.size()), 64 + 16);
    EXPECT_TRUE(song().ended);
  }
  {  // EE2: the row lasts 3 x speed ticks
    ModFile m = square_mod();
    m.cell(0, 0, 0, 0, 0, 0xE, 0xE2);
    start(m.build());
    int16_t buf[2];
    std::vector<size_t> at;
    int last = 0;
    for (size_t f = 1; f < 200000 && at.size() < 2; f++) {
      mod_gen(buf, 1);
      if (song().row != last) { last = song().row; at.push_back(f); }
    }
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], 3u * 6 * 882);
  }
  {  // D to row 12 of the next order; D above 63 goes to row 0
    for (int param : {0x12, 0x99}) {
      ModFile m = square_mod();
      m.orders = {0, 1};
      m.pattern(1);
      m.cell(0, 2, 0, 0, 0, 0xD, param);
      start(m.build());
      run_ticks(6 * 3);
      EXPECT_EQ(song().order, 1);
      EXPECT_EQ(song().row, param == 0x12 ? 12 : 0);
    }
  }
  {  // a break on the last order ends the song; so do B past the song length and order end,
     // each once the row that ends it has played all its ticks
    for (int fx : {0xD, 0xB}) {
      ModFile m = square_mod();
      m.cell(0, 2, 0, 0, 0, fx, fx == 0xB ? 0x50 : 0);
      start(m.build());
      song_finished = 0;
      run_ticks(6 * 4 - 1);
      EXPECT_FALSE(song().ended) << fx << ": row 2 still sounds";
      run_ticks(1);
      EXPECT_TRUE(song().ended) << fx;
      EXPECT_EQ(song_finished, 1);
    }
    ModFile m = square_mod();
    start(m.build());
    song_finished = 0;
    run_ticks(6 * 65 - 1);
    EXPECT_FALSE(song().ended) << "row 63 still sounds";
    run_ticks(1);
    EXPECT_TRUE(song().ended);
    EXPECT_EQ(song_finished, 1);
  }
  {  // a pattern delay on the last row is heard in full: EE3 makes row 63 last 4 times
    ModFile m = square_mod();
    m.cell(0, 0, 0, 1, 428, 0, 0);
    m.cell(0, 63, 0, 0, 0, 0xE, 0xE3);
    start(m.build());
    run_ticks(6 * 64 + 4 * 6 - 1);
    EXPECT_FALSE(song().ended);
    EXPECT_GT(qztest::rms(qztest::channel(render(882), 0)), 100) << "the tone still plays";
    EXPECT_TRUE(song().ended);
  }
  {  // E6 loop end on row 63 goes on to row 0 of the next pattern once
    ModFile m = square_mod();
    m.orders = {0, 1};
    m.pattern(1);
    m.cell(0, 63, 0, 0, 0, 0xE, 0x61);
    start(m.build());
    run_ticks(6 * 64);
    EXPECT_EQ(song().order, 1);
    EXPECT_EQ(song().row, 0);
    run_ticks(6 * 65);
    EXPECT_TRUE(song().ended);
  }
  {  // E60 on row 63 sets its loop at row 0 of the next pattern, inside the pattern data
    ModFile m = square_mod();
    m.orders = {0, 1};
    m.pattern(1);
    m.cell(0, 63, 0, 0, 0, 0xE, 0x60);
    m.cell(1, 3, 0, 0, 0, 0xE, 0x61);
    start(m.build());
    run_ticks(6 * 64);
    EXPECT_EQ(chan(0).loop_row, 0);
    run_ticks(6 * 4);
    EXPECT_EQ(song().row, 0);  // jumped back once
    EXPECT_EQ(song().order, 1);
  }
}

TEST_F(ModTest, PeriodBelowOneSilencesUntilTheNextNote) {
  ModFile m = square_mod();
  m.cell(0, 0, 0, 1, 10, 0xE, 0x1F);  // period 10 - 15: below 1
  m.cell(0, 1, 0, 0, 0, 0x1, 0x05);   // slides on: still silent
  m.cell(0, 2, 0, 1, 428, 0, 0);      // the next note sounds again
  start(m.build());
  run_ticks(6);
  auto s = render(6 * 882);
  EXPECT_TRUE(qztest::is_silent(s));
  EXPECT_FALSE(chan(0).active);
  s = render(6 * 882 + 2000);
  EXPECT_GT(qztest::peak_abs(qztest::channel(s, 0)), 0);
  EXPECT_TRUE(chan(0).active);
}

TEST_F(ModTest, RetriggerAndNoteDelay) {
  // E93: one restart on tick 2; ED3: the note starts on tick 3
  ModFile m = square_mod();
  m.inst[0].loop_start_w = 0;
  m.inst[0].loop_len_w = 1;  // no loop: plays 32 bytes once
  m.inst[0].data = square(32);
  m.cell(0, 0, 0, 1, 428, 0xE, 0xD3);
  start(m.build());
  auto s = render(5292 + 4 * 882);
  EXPECT_EQ(first_nonzero_frame(s), 5292u + 3 * 882);

  ModFile r = square_mod();
  r.inst[0].loop_len_w = 1;
  r.inst[0].data = std::vector<int8_t>(2000, 100);
  r.cell(0, 0, 0, 1, 428, 0xE, 0x93);
  start(r.build());
  run_ticks(6);
  render(10);
  run_ticks(2);  // tick 2: restart
  render(1);
  // the sample restarted: after one frame its position is one step from 0
  int16_t buf[2];
  mod_gen(buf, 1);
  EXPECT_EQ(buf[0], 2 * 64 * 100);
}

TEST_F(ModTest, UnhandledEffectsWarnOnEveryTick) {
  ModFile m = square_mod();
  m.cell(0, 0, 0, 0, 0, 0xF, 2);     // speed 2
  m.cell(0, 1, 0, 0, 0, 0x7, 0x44);  // tremolo: not handled
  m.cell(0, 2, 1, 0, 0, 0xE, 0x31);  // glissando control: not handled
  start(m.build());
  run_ticks(7);  // row 0 on tick 6, row 1 on tick 8
  testing::internal::CaptureStderr();
  run_ticks(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QZ WARNING: Unhandled FX 7 44\n\nQZ WARNING: Unhandled FX 7 44\n\n");
  testing::internal::CaptureStderr();
  run_ticks(1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QZ WARNING: Unhandled E-FX e 31\n\n");
}

TEST_F(ModTest, SubtypesAndInfo) {
  struct Case { const char *tag; int b951; int finetune; const char *text; int subtype; int channels; };
  const Case cases[] = {
      {"M.K.", 127, 0, "ProTracker", 0, 4},
      {"M.K.", 0, 0, "NoiseTracker", 1, 4},
      {"M.K.", 0, 3, "FastTracker", 5, 4},
      {"M.K.", 200, 0, "FastTracker or ProTracker", 1, 4},
      {"M.K.", 122, 0, "ProTracker/NoiseTracker", 0, 4},
      {"M!K!", 122, 0, "ProTracker 100 pattern", 0, 4},
      {"M&K!", 122, 0, "NoiseTracker 31 instrument", 1, 4},
      {"FLT4", 122, 0, "StarTrekker", 4, 4},
      {"EXO4", 127, 0, "ProTracker", 0, 4},
      {"6CHN", 0, 0, "6 channel PC", 0, 6},
      {"8CHN", 0, 0, "8 channel PC", 0, 8},
      {"12CH", 0, 0, "12 channel PC", 0, 12},
  };
  for (const Case &c : cases) {
    ModFile m = square_mod();
    m.tag = c.tag;
    m.channels = c.channels;
    m.patterns.clear();
    m.restart = uint8_t(c.b951);
    m.inst[0].finetune = c.finetune;
    m.orders = {0, 3, 1};
    m.pattern(3);
    start(m.build());
    engine_info info;
    memset(&info, 0, sizeof info);
    mod_fill_info(&info);
    EXPECT_STREQ(info.label[2], "Subtype: ");
    EXPECT_STREQ(info.value[2], c.text) << c.tag << " " << c.b951;
    EXPECT_EQ(song().subtype, c.subtype) << c.tag;
    EXPECT_STREQ(info.value[1], "test song");
    EXPECT_STREQ(info.value[3], "31");
    EXPECT_STREQ(info.value[4], "3");
    EXPECT_STREQ(info.value[5], "3");
    EXPECT_EQ(atoi(info.value[6]), c.channels);
    EXPECT_STREQ(info.label[6], "Tracks: ");
  }
}

TEST_F(ModTest, FifteenInstrumentLayout) {
  ModFile m = square_mod();
  m.st15 = true;
  m.restart = 120;
  m.inst[0].finetune = 5;  // ignored in 15-instrument files
  m.cell(0, 0, 0, 1, 428, 0, 0);
  auto bytes = m.build();
  ASSERT_EQ(bytes.size(), 600u + 1024 + 32);
  start(bytes);
  engine_info info;
  memset(&info, 0, sizeof info);
  mod_fill_info(&info);
  EXPECT_STREQ(info.value[2], "SoundTracker");
  EXPECT_STREQ(info.value[3], "15");
  auto s = render(20000);
  EXPECT_EQ(first_nonzero_frame(s), 5292u);
  EXPECT_EQ(chan(0).period, 428);
  std::vector<int16_t> tail(s.begin() + 12000, s.end());
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(tail, 0)), 258.97, 0.3);
}

TEST_F(ModTest, LoopStartHalvingAndSampleAdvance) {
  // instrument 1 is 4 bytes (played as 0 length) yet its stored length still advances the data
  ModFile m;
  ModFile::Inst a;
  a.data = {127, 127};
  a.len_words = 1;
  m.inst.push_back(a);
  ModFile::Inst b;
  b.data = std::vector<int8_t>(32, 40);
  for (int8_t v : square(32, 90)) b.data.push_back(v);
  b.loop_start_w = 32;  // stored in bytes (32): 32 + 32 words runs past 32 words; halved to 16
  b.loop_len_w = 16;
  m.inst.push_back(b);
  m.cell(0, 0, 0, 2, 428, 0, 0);
  m.cell(0, 0, 3, 1, 428, 0, 0);
  start(m.build());
  auto s = render(30000);
  // the first byte played is instrument 2's own, two bytes after instrument 1's data
  EXPECT_EQ(s[2 * first_nonzero_frame(s)], 2 * 64 * 40);
  std::vector<int16_t> tail(s.begin() + 2 * 8000, s.end());
  auto l = qztest::channel(tail, 0);
  EXPECT_EQ(qztest::peak_abs(l), 2 * 64 * 90);
  // the looped half is a full square period of 32 bytes... 16 words from byte 32: 32 bytes
  EXPECT_NEAR(qztest::pitch_hz(l), 7093789.0 / 856 / 32, 0.5);
  EXPECT_FALSE(chan(3).active);
}

TEST_F(ModTest, MuteResumesWhereItStopped) {
  ModFile m = square_mod();
  m.inst[0].data = std::vector<int8_t>(40000);
  for (size_t i = 0; i < m.inst[0].data.size(); i++) m.inst[0].data[i] = int8_t(i / 256 % 2 ? 50 : -50);
  m.inst[0].loop_len_w = 1;
  m.cell(0, 0, 0, 1, 428, 0, 0);
  start(m.build());
  render(6000);
  channel_enable[30].store(0);
  auto muted = render(3000);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(muted, 0)), 0);
  channel_enable[30].store(1);
  auto a = render(2000);
  // the same module unmuted throughout, skipping the muted stretch
  start(m.build());
  auto ref = render(8000);
  for (int i = 0; i < 2000; i++) ASSERT_EQ(a[2 * i], ref[2 * (6000 + i)]) << i;
}

TEST_F(ModTest, EndsThroughTheCoreAndPlaylistMovesOn) {
  ModFile m = square_mod();
  m.cell(0, 0, 0, 1, 428, 0, 0);
  m.cell(0, 1, 0, 0, 0, 0xF, 1);  // speed 1 from row 1 on
  std::string dir = qztest::temp_dir();
  std::string path = dir + "/tone.mod";
  qztest::write_file(path, m.build());
  // 6 ticks of delay, row 0 at speed 6, 63 rows at speed 1 (the last one heard for its tick)
  EXPECT_EQ(qztest::play_through_core(path, "Amiga *Tracker (.mod)", 1000), 6 + 6 + 63);
}

// Hostile files: every one plays a little without reading outside its bytes.
TEST_F(ModTest, HostileFiles) {
  std::vector<std::vector<uint8_t>> files;
  files.push_back({});
  files.push_back(std::vector<uint8_t>(10, 0xFF));
  files.push_back(std::vector<uint8_t>(1084, 0xFF));
  {
    ModFile m = square_mod();
    m.song_length = 255;  // longer than the order table
    for (int i = 0; i < 128; i++) m.orders.push_back(uint8_t(i % 2));
    m.cell(0, 0, 0, 31, 428, 0xB, 0xFF);  // instrument beyond the file's data, jump past 128
    auto f = m.build();
    files.push_back(f);
    f.resize(1200);  // patterns cut short
    files.push_back(f);
  }
  {
    ModFile m = square_mod();
    m.inst[0].len_words = 0xFFFF;  // sample longer than the file
    m.inst[0].loop_start_w = 0x8000;
    m.inst[0].loop_len_w = 0x7FFF;
    m.cell(0, 0, 0, 1, 428, 9, 0xFF);
    m.cell(0, 1, 0, 1, 1, 0xE, 0x1F);  // period 1, then fine slides below 1
    m.cell(0, 2, 0, 0, 0, 0, 0xFF);    // arpeggio past the table
    m.cell(0, 3, 0, 0, 0, 3, 0xFF);    // tone portamento toward target 0
    m.cell(0, 4, 1, 1, 428, 0xE, 0x60);
    m.cell(0, 5, 1, 0, 0, 0xE, 0x6F);
    m.cell(0, 6, 2, 1, 4095, 0xD, 0xFF);
    files.push_back(m.build());
  }
  {
    ModFile m = square_mod();
    m.st15 = true;
    m.cell(0, 0, 0, 20, 428, 0, 0);  // instrument above the 15 of the file
    m.cell(0, 1, 0, 0, 0, 0xE, 0xEF);
    files.push_back(m.build());
  }
  for (size_t i = 0; i < files.size(); i++) {
    g_bytes = files[i];
    ASSERT_EQ(mod_start(g_bytes.empty() ? nullptr : g_bytes.data(), uint32_t(g_bytes.size())), 1);
    render(44100 * 4);
    SUCCEED() << i;
  }
}

// ---- real modules from Debian game-data packages -----------------------------------------

std::vector<std::string> list_files(const std::string &folder, const char *ext) {
  std::vector<std::string> out;
  DIR *d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ext) == 0) out.push_back(folder + "/" + n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Length in seconds that the orders, speeds and tempos of a 4/6/8-channel module imply, walked
// independently of the engine (breaks, forward jumps, pattern delays; loops counted once).
// -1 when the module jumps backward (it then has no end).
double implied_length(const std::vector<uint8_t> &f) {
  static const struct { const char *tag; int ch; } tags[] = {{"M.K.", 4}, {"M!K!", 4}, {"FLT4", 4}, {"6CHN", 6}, {"8CHN", 8}};
  int ch = 0;
  for (auto &t : tags)
    if (f.size() > 1084 && memcmp(&f[1080], t.tag, 4) == 0) ch = t.ch;
  if (!ch) return -1;
  int len = std::min<int>(f[950], 128);
  bool pt = ch != 4 || f[951] == 127;
  double samples = 6 * 882;  // the first row waits six ticks
  int speed = 6, spt = 882, order = 0, row = 0;
  for (int guard = 0; guard < 100000 && order < len; guard++) {
    int pat = f[952 + order] & 63;
    size_t off = 1084 + size_t(pat) * 256 * ch + size_t(row) * 4 * ch;
    int next_order = -1, next_row = 0, delay = 0;
    bool loop_back = false;
    for (int c = 0; c < ch; c++) {
      if (off + 4 * c + 4 > f.size()) break;
      const uint8_t *cell = &f[off + 4 * c];
      int fx = cell[2] & 15, p = cell[3];
      if (fx == 0xF) {
        if (p <= 31) speed = p;
        else if (pt) spt = int(44100 / (p / 2.5));
        else speed = p;
      } else if (fx == 0xB) {
        if (p <= order) loop_back = true;
        next_order = p;
        next_row = 0;
      } else if (fx == 0xD) {
        if (next_order < 0) next_order = order + 1;
        next_row = 10 * (p >> 4) + (p & 15);
        if (next_row > 63) next_row = 0;
      } else if (fx == 0xE && (p >> 4) == 0xE) {
        delay = p & 15;
      }
    }
    if (loop_back) return -1;
    if (speed == 0) return -1;
    samples += double(speed) * spt * (1 + delay);
    if (next_order >= 0) {
      order = next_order;
      row = next_row;
    } else if (++row > 63) {
      row = 0;
      order++;
    }
  }
  return samples / 44100.0;
}

TEST_F(ModTest, RealModulesPlayToTheirEnd) {
  std::vector<std::string> mods;
  std::string root;
  for (const char *pkg : {"tecnoballz-data", "freedroid-data"}) {
    std::string r = qztest::fetch_package(pkg);
    if (!r.empty()) root = r;
  }
  if (!root.empty())
    for (const char *sub : {"/usr/share/games/tecnoballz/musics", "/usr/share/games/freedroid/sound"})
      for (auto &p : list_files(root + sub, ".mod")) mods.push_back(p);
  if (mods.empty()) GTEST_SKIP() << "game-data packages not reachable";
  int checked = 0;
  bool six = false;
  for (const std::string &path : mods) {
    std::vector<uint8_t> f = qztest::read_file(path);
    if (f.size() > 17 && memcmp(f.data(), "Extended Module:", 16) == 0) continue;  // not a MOD
    double expect = implied_length(f);
    if (f.size() > 1084 && memcmp(&f[1080], "6CHN", 4) == 0) six = true;
    g_bytes = f;
    ASSERT_EQ(mod_start(g_bytes.data(), uint32_t(g_bytes.size())), 1);
    // modules without an end, or longer than 4 minutes, are played for 20 s only
    double limit = expect > 0 && expect < 240 ? expect + 10 : 20;
    size_t calls = 0, max_calls = size_t(limit * 50);
    double energy = 0;
    int16_t buf[2 * 882];
    song_finished = 0;
    testing::internal::CaptureStderr();
    while (calls < max_calls && !song().ended) {
      mod_gen(buf, 882);
      for (int i = 0; i < 2 * 882; i += 7) energy += double(buf[i]) * buf[i];
      calls++;
    }
    std::string warnings = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = warnings.find("QZ WARNING"); at != std::string::npos; at = warnings.find("QZ WARNING", at + 1))
      count++;
    EXPECT_LT(count, 200u) << path;
    EXPECT_GT(energy, 0) << path;
    if (expect > 0 && expect < 240) {
      double got = calls / 50.0;
      EXPECT_TRUE(song().ended) << path;
      EXPECT_NEAR(got, expect, std::max(1.0, expect * 0.03)) << path;
      checked++;
    }
  }
  EXPECT_TRUE(six);
  RecordProperty("modules_timed", checked);
}

}  // namespace
