// RAW engine: tick lengths from the PIT divisor, waits, chip select, clock changes,
// the end of the data, restart, and undoubled output.
#include "core/qz.h"
#include "eng_raw/raw.h"
#include "sound/ym3812/ym3812.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes raw(int divisor, const std::vector<std::pair<int, int>> &events) {  // (reg, data)
  Bytes b = {'R', 'A', 'W', 'A', 'D', 'A', 'T', 'A', uint8_t(divisor), uint8_t(divisor >> 8)};
  for (auto &e : events) {
    b.push_back(uint8_t(e.second));
    b.push_back(uint8_t(e.first));
  }
  return b;
}

// Channel 0 carrier at full level, keyed at F-number 580, block 4.
std::vector<std::pair<int, int>> tone() {
  return {{0x20, 0x01}, {0x40, 0x3F}, {0x60, 0x00}, {0x23, 0x21}, {0x43, 0x00},
          {0x63, 0xF0}, {0x83, 0x0F}, {0xC0, 0x01}, {0xA0, 0x44}, {0xB0, 0x32}};
}

struct Raw : ::testing::Test {
  Bytes file;
  void TearDown() override {
    raw_stop();
    ym3812_destroy();
  }
  void start(const Bytes &b) {
    file = b;
    ASSERT_EQ(raw_start(file.data(), uint32_t(file.size())), 1);
  }
  // Gen calls of n frames until song_finished; returns the frames rendered.
  long frames_to_end(uint32_t n, long limit = 2000000) {
    std::vector<int16_t> buf(n * 2);
    long done = 0;
    while (done < limit) {
      song_finished = 0;
      raw_gen(buf.data(), n);
      done += n;
      if (song_finished) return done;
    }
    return -1;
  }
  std::vector<int16_t> render(uint32_t frames) {
    std::vector<int16_t> buf(frames * 2);
    raw_gen(buf.data(), frames);
    return buf;
  }
};

TEST_F(Raw, TickLengthFollowsTheDivisor) {
  // Wait 1 ends tick 0, the end marker is read on tick 1, tick 2 reports the end: the
  // end comes on the third tick, exactly when the countdown expires.
  struct Case { int divisor; long tick; } cases[] = {
      {1193, 44}, {0, 2756}, {65535, 2450}, {20, 1}, {28, 1}, {27, 1}};
  for (auto &c : cases) {
    start(raw(c.divisor, {{0x00, 1}, {0xFF, 0xFF}}));
    EXPECT_EQ(frames_to_end(1), 3 * c.tick) << "divisor " << c.divisor;
    raw_stop();
  }
}

TEST_F(Raw, TicksFallInsideGenCalls) {
  start(raw(1193, {{0x00, 1}, {0xFF, 0xFF}}));
  std::vector<int16_t> buf(735 * 2);
  song_finished = 0;
  raw_gen(buf.data(), 735);
  EXPECT_EQ(song_finished, 1) << "three 44-sample ticks fall within one 735-frame call";
}

TEST_F(Raw, WaitZeroHoldsFor256Ticks) {
  start(raw(1193, {{0x00, 0}, {0xFF, 0xFF}}));
  EXPECT_EQ(frames_to_end(1), 44L * 258);
  raw_stop();
  start(raw(1193, {{0x00, 3}, {0xFF, 0xFF}}));
  EXPECT_EQ(frames_to_end(1), 44L * 5);
}

TEST_F(Raw, OutputIsNotDoubledAndBothSidesMatch) {
  auto ev = tone();
  ev.push_back({0x00, 1});
  start(raw(1193, ev));
  auto s = render(44100);
  int16_t hi = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    ASSERT_EQ(s[i], s[i + 1]);
    hi = std::max(hi, s[i]);
  }
  EXPECT_EQ(hi, 4084);
  std::vector<double> left = qztest::channel(std::vector<int16_t>(s.begin() + 4000, s.end()), 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 439.99, 0.5);
}

TEST_F(Raw, WritesWhileAnotherChipIsSelectedAreDropped) {
  auto ev = std::vector<std::pair<int, int>>{{0x02, 2}};
  for (auto e : tone()) ev.push_back(e);
  ev.push_back({0x00, 10});
  ev.push_back({0x02, 1});
  ev.push_back({0xB0, 0x32});  // only this reaches chip 0: no instrument, stays silent
  ev.push_back({0x00, 10});
  for (auto e : tone()) ev.push_back(e);
  ev.push_back({0x00, 0});
  start(raw(1193, ev));
  auto s = render(44 * 20);
  EXPECT_TRUE(qztest::is_silent(s));
  s = render(44 * 20);
  EXPECT_GT(qztest::peak_abs(qztest::channel(s, 0)), 4000);
}

TEST_F(Raw, ClockChangeTakesEffectAfterItsGenCall) {
  // A clock-change event is 4 bytes; divisor 0 changes nothing.
  Bytes b = raw(1193, {{0x02, 0}});
  b.insert(b.end(), {0x00, 0x00, 1, 0, 0xFF, 0xFF});
  start(b);
  EXPECT_EQ(frames_to_end(1), 3 * 44);
  raw_stop();
  // Divisor 23900: 49 ticks per second, 900 samples. In 100-frame calls: tick 0 (after
  // 44 samples) reads the change and waits, tick 1 comes 44 later in the same call; the
  // new length applies when the countdown is next reloaded after that call: tick 2 at
  // sample 131, tick 3 (end marker) at 1031, tick 4 reports the end at 1931.
  b = raw(1193, {{0x02, 0}});
  b.insert(b.end(), {uint8_t(23900 & 0xFF), uint8_t(23900 >> 8), 1, 0, 1, 0, 1, 0, 0xFF, 0xFF});
  start(b);
  EXPECT_EQ(frames_to_end(100), 2000);
}

TEST_F(Raw, EndSetsFinishedEveryTickAndRestartPlaysAgain) {
  auto ev = tone();
  ev.push_back({0x00, 5});
  ev.push_back({0xFF, 0xFF});
  ev.push_back({0xB0, 0x12});  // after the end marker: never played
  start(raw(1193, ev));
  long first = frames_to_end(1);
  EXPECT_EQ(first, 44L * 7);
  for (int i = 0; i < 3; i++) {
    song_finished = 0;
    render(44);
    EXPECT_EQ(song_finished, 1);
  }
  EXPECT_EQ(raw_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(raw_command(COMMAND_NEXT, 0), 0);
  song_finished = 0;
  auto s = render(200);
  EXPECT_EQ(song_finished, 0);
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(s.begin(), s.begin() + 88)))
      << "the chip was reset; the first tick comes after 44 samples";
  EXPECT_GT(qztest::peak_abs(qztest::channel(s, 0)), 100);
  EXPECT_EQ(frames_to_end(1), 44L * 7 - 200);
}

TEST_F(Raw, BadFilesAndInformation) {
  Bytes shorter = {'R', 'A', 'W', 'A', 'D', 'A', 'T', 'A', 0};
  EXPECT_EQ(raw_start(shorter.data(), uint32_t(shorter.size())), 0);
  EXPECT_EQ(ym3812_chip_count(), 0) << "a failed start leaves no chip";
  Bytes wrong = raw(0, {});
  wrong[3] = 'X';
  EXPECT_EQ(raw_start(wrong.data(), uint32_t(wrong.size())), 0);
  EXPECT_EQ(ym3812_chip_count(), 0);
  ASSERT_EQ(ym3812_create(2, 3579545, 44100), 0);
  Bytes ok = raw(0, {{0xFF, 0xFF}});
  EXPECT_EQ(raw_start(ok.data(), uint32_t(ok.size())), 0) << "chips already exist";
  ym3812_destroy();
  start(ok);
  engine_info info = {};
  EXPECT_EQ(raw_fill_info(&info), 1);
  EXPECT_STREQ(info.label[1], "Name: ");
  EXPECT_STREQ(info.value[1], "(no metadata in .RAW files)");
}

TEST_F(Raw, TruncatedEventsEndTheSong) {
  struct Case { Bytes b; } cases[] = {
      {raw(1193, {{0x02, 0}})},  // clock change without its divisor
      {raw(1193, {{0xA0, 0x44}})},
      {raw(1193, {})},
  };
  cases[1].b.push_back(0x01);  // a lone trailing byte
  for (auto &c : cases) {
    start(c.b);
    EXPECT_GT(frames_to_end(735, 735 * 10), 0);
    raw_stop();
  }
}

TEST_F(Raw, PlaysThroughTheCoreAndEnds) {
  qz_unload();
  qz_init();
  std::string dir = qztest::temp_dir();
  auto ev = tone();
  ev.push_back({0x00, 0});
  ev.push_back({0xFF, 0xFF});
  std::string path = dir + "/capture.raw";
  qztest::write_file(path, raw(1193, ev));
  ASSERT_EQ(qz_add_file(path.c_str()), 1);
  ASSERT_EQ(qz_load_and_start(list_last_id()), 1);
  engine_info info;
  qz_get_info(&info);
  EXPECT_STREQ(info.value[0], "x86 PC AdLib (.raw)");
  std::vector<int16_t> buf(735 * 2);
  int calls = 0;
  bool sound = false;
  while (calls < 100 && !qz_render(buf.data(), 735)) {
    sound = sound || !qztest::is_silent(buf);
    calls++;
  }
  EXPECT_TRUE(sound);
  EXPECT_EQ(calls, 44 * 258 / 735) << "ends on the 258th tick";
  qz_unload();
}

}  // namespace
