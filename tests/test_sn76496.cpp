// SN76496 PSG: pitch, levels, the write protocol, noise and mutes.
#include <gtest/gtest.h>

#include <vector>

#include "sound/sn76496/sn76496.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kClock = 3579545;

std::vector<int16_t> render(int n) {
  std::vector<int16_t> buf(size_t(n), 0);
  sn76496_update(buf.data(), n);
  return buf;
}

std::vector<double> to_double(const std::vector<int16_t> &v) {
  return std::vector<double>(v.begin(), v.end());
}

// Tone channel c (0..2): period and attenuation.
void tone(int c, int period, int att) {
  sn76496_write(uint8_t(0x80 | (c << 5) | (period & 0x0F)));
  sn76496_write(uint8_t((period >> 4) & 0x3F));
  sn76496_write(uint8_t(0x90 | (c << 5) | (att & 0x0F)));
}

int count_changes(const std::vector<int16_t> &v) {
  int n = 0;
  for (size_t i = 1; i < v.size(); ++i) n += v[i] != v[i - 1];
  return n;
}

}  // namespace

// Must stay the first test: before any noise-control write the feedback pattern is 0,
// so the seed shifts out and the noise falls silent; once set, the pattern survives a
// reset and init.
TEST(Sn76496, NoiseFeedbackPatternStartsAtZeroAndSurvivesReset) {
  sn76496_init(kClock, 44100);
  sn76496_write(0xF0);  // noise attenuation 0, no control write
  std::vector<int16_t> a = render(2000);
  for (size_t i = 100; i < a.size(); ++i) ASSERT_EQ(a[i], 0) << i;

  sn76496_write(0xE4);  // white noise: the pattern becomes the white-noise taps
  sn76496_reset();
  sn76496_write(0xF0);
  std::vector<int16_t> b = render(4000);
  EXPECT_GT(count_changes(b), 1000);
  sn76496_init(kClock, 44100);
  sn76496_write(0xF0);
  std::vector<int16_t> c = render(4000);
  EXPECT_GT(count_changes(c), 1000);
}

TEST(Sn76496, SilentAfterInit) {
  sn76496_init(kClock, 44100);
  std::vector<int16_t> v = render(4410);
  for (int16_t s : v) ASSERT_EQ(s, 0);
}

TEST(Sn76496, Period254Gives440Hz) {
  sn76496_init(kClock, 44100);
  tone(0, 254, 0);
  std::vector<int16_t> v = render(44100);
  double hz = qztest::pitch_hz(to_double(v));
  EXPECT_NEAR(hz, 440.41, 440.41 * 0.001);
  for (int16_t s : v) {
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 2730);
  }
}

TEST(Sn76496, PitchOnEveryToneChannel) {
  const int periods[3] = {127, 254, 508};
  for (int c = 0; c < 3; ++c) {
    sn76496_init(kClock, 44100);
    tone(c, periods[c], 2);
    double hz = qztest::pitch_hz(to_double(render(44100)));
    double want = double(kClock) / (32.0 * periods[c]);
    EXPECT_NEAR(hz, want, want * 0.001) << "channel " << c;
  }
}

TEST(Sn76496, PeriodZeroPlaysAsOne) {
  sn76496_init(kClock, 44100);
  tone(1, 0, 0);
  std::vector<int16_t> a = render(3000);
  sn76496_init(kClock, 44100);
  tone(1, 1, 0);
  std::vector<int16_t> b = render(3000);
  EXPECT_EQ(a, b);
}

TEST(Sn76496, FullyHighSamplePerAttenuation) {
  // The volume table over 4 (one channel holding high for a whole sample).
  const int expected[16] = {2730, 2730, 2730, 2730, 2730, 2590, 2057, 1634,
                            1298, 1031, 819,  650,  516,  410,  326,  0};
  for (int att = 0; att < 16; ++att) {
    sn76496_init(kClock, 44100);
    tone(0, 1023, att);  // half-period of about 200 samples
    std::vector<int16_t> v = render(50);
    EXPECT_EQ(v[10], expected[att]) << "attenuation " << att;
    EXPECT_EQ(v[40], expected[att]) << "attenuation " << att;
  }
}

TEST(Sn76496, FourChannelsHighClipAt8191) {
  sn76496_init(kClock, 44100);
  tone(0, 1023, 0);
  tone(1, 1023, 0);
  tone(2, 1023, 0);
  sn76496_write(0xE6);  // white noise at the slowest fixed rate: starts high
  sn76496_write(0xF0);
  std::vector<int16_t> v = render(12);
  EXPECT_EQ(v[5], 8191);
  EXPECT_EQ(v[10], 8191);
}

TEST(Sn76496, AddsIntoTheCallersBuffer) {
  sn76496_init(kClock, 44100);
  tone(0, 1023, 0);
  std::vector<int16_t> buf(20, 100);
  sn76496_update(buf.data(), 20);
  EXPECT_EQ(buf[10], 2830);
}

TEST(Sn76496, DataByteAfterAttenuationLatchIsIgnored) {
  sn76496_init(kClock, 44100);
  tone(0, 300, 0);
  sn76496_write(0x90);  // attenuation latch
  sn76496_write(0x3F);  // would make the period 0x3F0 | low bits
  std::vector<int16_t> a = render(8000);
  sn76496_init(kClock, 44100);
  tone(0, 300, 0);
  std::vector<int16_t> b = render(8000);
  EXPECT_EQ(a, b);
}

TEST(Sn76496, NoiseControlWriteRestartsTheShiftRegister) {
  // The countdown keeps its phase, so compare the bit pattern: the lengths of the high
  // and low runs in units of the shift period (25.2 samples at rate 2).
  auto runs = [](const std::vector<int16_t> &v) {
    std::vector<int> out;
    size_t start = 0;
    for (size_t i = 1; i <= v.size(); ++i) {
      if (i == v.size() || (v[i] > 1365) != (v[start] > 1365)) {
        if (start != 0 && i != v.size())  // whole runs only
          out.push_back(int(double(i - start) / (12918.0 * 128 / 65536) + 0.5));
        start = i;
      }
    }
    return out;
  };
  sn76496_init(kClock, 44100);
  sn76496_write(0xE6);
  sn76496_write(0xF0);
  std::vector<int> a = runs(render(4000));
  render(777);
  sn76496_write(0xE6);
  std::vector<int> b = runs(render(4000));
  ASSERT_GT(a.size(), 20u);
  ASSERT_GT(b.size(), 20u);
  EXPECT_EQ(std::vector<int>(a.begin(), a.begin() + 20), std::vector<int>(b.begin(), b.begin() + 20));
}

TEST(Sn76496, NoiseFollowingToneThreeTracksLaterChanges) {
  sn76496_init(kClock, 44100);
  sn76496_write(0xC0 | (100 & 0x0F));  // tone 3 period 100, silent
  sn76496_write(100 >> 4);
  sn76496_write(0xE7);                 // white noise, follow tone 3
  sn76496_write(0xF0);
  int fast = count_changes(render(88200));
  sn76496_write(0xC0 | (200 & 0x0F));  // tone 3 period doubles
  sn76496_write(200 >> 4);
  int slow = count_changes(render(88200));
  ASSERT_GT(slow, 500);
  double ratio = double(fast) / double(slow);
  EXPECT_NEAR(ratio, 2.0, 0.2);
}

TEST(Sn76496, MutedChannelsKeepRunning) {
  sn76496_init(kClock, 44100);
  tone(0, 254, 0);
  tone(2, 181, 3);
  sn76496_write(0xE5);
  sn76496_write(0xF4);
  std::vector<int16_t> ref = render(6000);

  sn76496_init(kClock, 44100);
  tone(0, 254, 0);
  tone(2, 181, 3);
  sn76496_write(0xE5);
  sn76496_write(0xF4);
  sn76496_set_mute(0, 0, 0, 0);
  std::vector<int16_t> muted = render(3000);
  for (int16_t s : muted) ASSERT_EQ(s, 0);
  sn76496_set_mute(1, 1, 1, 1);
  std::vector<int16_t> rest = render(3000);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), ref.begin() + 3000));
}

TEST(Sn76496, ExtremeClocksStayBounded) {
  const uint32_t clocks[] = {0u, 1u, 1000u, 0xFFFFFFFFu};
  for (uint32_t clock : clocks) {
    sn76496_init(clock, 44100);
    tone(0, 1, 0);
    tone(1, 1023, 0);
    sn76496_write(0xE3);
    sn76496_write(0xF0);
    std::vector<int16_t> v = render(2000);
    for (int16_t s : v) {
      ASSERT_GE(s, 0);
      ASSERT_LE(s, 8191);
    }
  }
}

// The output of long random write streams, hashed: any change to how the channels are
// stepped shows here. The figures are those of the plain sample-by-sample stepping.
TEST(Sn76496, RandomStreamsGiveTheirKnownOutput) {
  struct Case { const char *what; uint32_t clock; bool mutes; int16_t fill; uint64_t hash; } cases[] = {
    {"Master System clock", 3579545, false, 0, 0x75e76fa1c4d69dc8ull},
    {"with mutes", 3579545, true, 0, 0x44502bd2046d7f3dull},
    {"into a loud buffer", 3579545, false, 30000, 0xb3388f24a7c8513aull},
    {"100 MHz: edges within a sample", 100000000, false, 0, 0x651c730f63060560ull},
    {"1 kHz: edges far apart", 1000, false, 0, 0x4af4fa4e4fde2230ull},
  };
  for (const Case &c : cases) {
    sn76496_init(c.clock, 44100);
    sn76496_write(0xE4);
    uint32_t x = 2024;
    auto rnd = [&x]() { return (x = x * 1103515245u + 12345u) >> 8; };
    uint64_t h = 1469598103934665603ull;
    std::vector<int16_t> buf;
    for (int round = 0; round < 3000; round++) {
      for (int w = int(rnd() % 6); w > 0; w--) {
        uint32_t r = rnd();
        // mostly tone periods and levels, sometimes noise control and data bytes
        uint8_t b = r % 7 == 0 ? uint8_t(0xE0 | (r >> 4) % 8) : r % 3 == 0 ? uint8_t((r >> 8) & 0x3F)
                                                                         : uint8_t(0x80 | ((r >> 8) & 0x7F));
        sn76496_write(b);
      }
      if (c.mutes && round % 50 == 0) sn76496_set_mute(rnd() & 1, rnd() & 1, rnd() & 1, rnd() & 1);
      int n = 1 + int(rnd() % (round % 10 == 0 ? 2000 : 200));
      buf.assign(size_t(n), c.fill);
      sn76496_update(buf.data(), n);
      for (int16_t v : buf) h = (h ^ uint16_t(v)) * 1099511628211ull;
    }
    sn76496_set_mute(1, 1, 1, 1);
    EXPECT_EQ(h, c.hash) << c.what;
  }
}
