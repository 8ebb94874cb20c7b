// QSound chip: levels, pitch, key on and off, loops, banks, pans and saturation.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sound/qsound/qsound.h"

namespace {

std::vector<int8_t> rom(QSOUND_ROM_SIZE, 0);

void start() {
  std::fill(rom.begin(), rom.end(), 0);
  const qsound_config config = {4000000, rom.data()};
  qsound_start(&config);
}

void reg(int r, int d) {
  qsound_write_data_high(uint8_t(d >> 8));
  qsound_write_data_low(uint8_t(d));
  qsound_write_command(uint8_t(r));
}

// Channel ch plays [start, end) looping by loop, at pitch register p, volume v, pan.
void voice(int ch, int start_at, int end, int loop, int p, int v, int pan = 0x20) {
  reg(8 * ch + 1, start_at);
  reg(8 * ch + 5, end);
  reg(8 * ch + 4, loop);
  reg(8 * ch + 2, p);
  reg(0x80 + ch, pan);
  reg(8 * ch + 6, v);
}

struct Render {
  std::vector<int16_t> l, r;
  explicit Render(int n) : l(size_t(n), 7), r(size_t(n), 7) { qsound_update(l.data(), r.data(), n); }
};

// A square of ±level with a period of 2 × half ROM samples over [0, 2 × half × reps).
void square(uint32_t base, int half, int reps, int level) {
  for (int i = 0; i < 2 * half * reps; i++) rom[base + uint32_t(i)] = int8_t((i / half) % 2 ? -level : level);
}

TEST(QSound, CentredSquareLevelAndPitch) {
  start();
  square(0, 32, 1, 100);
  voice(0, 0, 64, 64, 4787, 0x1000);  // pitch 41850: 440.02 Hz over a 64-sample period
  EXPECT_EQ(qsound_voice_state(0).pitch, 41850);
  Render a(44100);
  int hi = -99999, lo = 99999, rises = 0;
  for (size_t i = 1; i < a.l.size(); i++) {
    ASSERT_EQ(a.l[i], a.r[i]);
    hi = std::max(hi, int(a.l[i]));
    lo = std::min(lo, int(a.l[i]));
    rises += a.l[i - 1] < 0 && a.l[i] > 0;
  }
  EXPECT_EQ(hi, 4525);  // 100 × ((0x1000 × 181) >> 8) >> 6
  EXPECT_EQ(lo, -4525);
  EXPECT_NEAR(rises, 440, 1);
}

TEST(QSound, PitchUsesTheSinglePrecisionRatio) {
  start();
  const float ratio = 4000000.0f / 166.0f / 44100.0f * 16.0f;
  const double wide = 4000000.0 / 166.0 / 44100.0 * 16.0;
  int differing = 0;
  for (int d = 1; d < 0x10000; d++) {
    reg(2, d);
    ASSERT_EQ(qsound_voice_state(0).pitch, int32_t(float(d) * ratio)) << d;
    differing += int32_t(float(d) * ratio) != int32_t(d * wide);
  }
  EXPECT_GT(differing, 0);  // the check above tells the two precisions apart
}

TEST(QSound, KeyOnAndOff) {
  start();
  for (int i = 0; i < 0x8000; i++) rom[size_t(i)] = 50;
  voice(0, 0, 0x8000, 0, 0x1000, 0x1000);
  Render a(100);
  EXPECT_EQ(a.l[0], 0);  // a keyed-on channel starts from a silent sample
  EXPECT_GT(a.l[10], 0);
  // A new volume on a playing channel changes the level only.
  const int32_t at = qsound_voice_state(0).address;
  reg(6, 0x2000);
  EXPECT_EQ(qsound_voice_state(0).address, at);
  EXPECT_EQ(a.l[10], (50 * ((0x1000 * 181) >> 8)) >> 6);
  Render b(10);
  EXPECT_EQ(b.l[0], (50 * ((0x2000 * 181) >> 8)) >> 6);
  // Volume 0 silences at once; so does pitch 0.
  reg(6, 0);
  Render c(10);
  for (int16_t v : c.l) EXPECT_EQ(v, 0);
  reg(6, 0x1000);
  EXPECT_EQ(qsound_voice_state(0).key, 1);
  reg(2, 0);
  EXPECT_EQ(qsound_voice_state(0).key, 0);
}

TEST(QSound, SampleEndsAndLoops) {
  // Without a loop the channel stops at its end and stays off for the rest of the call.
  start();
  for (int i = 0; i < 100; i++) rom[size_t(i)] = 10;
  voice(0, 0, 40, 0, 0x1000, 0x1000);
  Render a(200);
  EXPECT_NE(a.l[50], 0);
  EXPECT_EQ(qsound_voice_state(0).key, 0);
  const auto first_silent = std::find(a.l.begin() + 10, a.l.end(), 0) - a.l.begin();
  EXPECT_NEAR(double(first_silent), 40 * 65536.0 / 35809, 2);
  for (size_t i = size_t(first_silent); i < a.l.size(); i++) ASSERT_EQ(a.l[i], 0);
  Render b(10);
  for (int16_t v : b.l) EXPECT_EQ(v, 0);

  // A loop goes back to end − loop; the overshoot past the end is dropped.
  start();
  voice(0, 0, 20, 10, 0xFFFF, 0x1000);  // 572926: 8.74 ROM samples per output sample
  std::vector<int32_t> seen;
  for (int i = 0; i < 8; i++) {
    Render one(1);
    seen.push_back(qsound_voice_state(0).address);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 8, 17, 10, 18, 10, 19, 10}));
}

TEST(QSound, BankRegisterServesTheNextChannel) {
  start();
  reg(0x00, 3);   // channel 0's group: channel 1's bank
  reg(0x78, 5);   // channel 15's group: channel 0's bank
  reg(0x08, 0xFF);  // masked to 0x7F
  EXPECT_EQ(qsound_voice_state(1).bank, 3 << 16);
  EXPECT_EQ(qsound_voice_state(0).bank, 5 << 16);
  EXPECT_EQ(qsound_voice_state(2).bank, 0x7F << 16);
  // Channel 1 plays from its bank.
  for (int i = 0; i < 0x100; i++) rom[(3u << 16) + uint32_t(i)] = 64;
  voice(1, 0, 0x100, 0x100, 0x1000, 0x1000);
  Render a(50);
  EXPECT_EQ(a.l[20], (64 * 2896) >> 6);
}

TEST(QSound, Pans) {
  start();
  struct Case {
    int pan, left, right;
  };
  std::vector<Case> cases = {{0x10, 255, 0}, {0x20, 181, 181}, {0x30, 0, 255}, {0x50, 255, 0},
                             {0x18, 221, 127}, {0x00, 0, 255}};
  for (int p = 0x31; p <= 0x4F; p++) cases.push_back({p, 0, 255});
  for (const Case &c : cases) {
    reg(0x83, c.pan);
    EXPECT_EQ(qsound_voice_state(3).left_gain, c.left) << std::hex << c.pan;
    EXPECT_EQ(qsound_voice_state(3).right_gain, c.right) << std::hex << c.pan;
  }
  // Entries 2, 8 and 32 of the table stay just short of 64, 128 and 256.
  reg(0x80, 0x12);
  EXPECT_EQ(qsound_voice_state(0).right_gain, 63);
  reg(0x80, 0x18);
  EXPECT_EQ(qsound_voice_state(0).right_gain, 127);
}

TEST(QSound, SumsSaturate) {
  start();
  square(0, 32, 1, 127);
  for (int i = 32; i < 64; i++) rom[size_t(i)] = -128;
  voice(0, 0, 64, 64, 4787, 0xFFFF, 0x10);  // one full-left channel reaches ±130000
  Render a(4410);
  EXPECT_EQ(*std::max_element(a.l.begin(), a.l.end()), 32767);
  EXPECT_EQ(*std::min_element(a.l.begin(), a.l.end()), -32768);
  for (int16_t v : a.r) ASSERT_EQ(v, 0);
  // Two loud channels of opposite sign meet in the 32-bit sum before it saturates.
  start();
  for (int i = 0; i < 64; i++) rom[size_t(i)] = 127, rom[0x100 + size_t(i)] = -100;
  voice(0, 0, 64, 64, 4787, 0xFFFF, 0x10);
  voice(1, 0x100, 0x140, 0x40, 4787, 0xFFFF, 0x10);
  Render b(100);
  const int32_t f = (0xFFFF * 255) >> 8;
  for (int i = 10; i < 100; i++) ASSERT_EQ(b.l[size_t(i)], ((127 * f) >> 6) + ((-100 * f) >> 6));
}

}  // namespace
