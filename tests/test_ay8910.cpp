// AY-3-8910 chip: levels, pitches, envelope shapes, degenerate periods, and the channel by
// channel renderer against the plain sample-by-sample integration.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "sound/ay8910/ay8910.h"
#include "support/audio_check.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSpectrum = 1773400, kCpc = 1000000;

struct Out {
  std::vector<int16_t> a, b, c;
};

Out render(int chip, int n) {
  Out o{std::vector<int16_t>(n), std::vector<int16_t>(n), std::vector<int16_t>(n)};
  ay8910_update(chip, o.a.data(), o.b.data(), o.c.data(), n);
  return o;
}

std::vector<double> to_double(const std::vector<int16_t> &v) { return std::vector<double>(v.begin(), v.end()); }

void fresh(int chip, int clock = kSpectrum) {
  ay8910_reference = false;
  ay8910_init(chip, clock, kRate);
  ay8910_reset(chip);
}

void regs(int chip, std::initializer_list<std::pair<int, int>> writes) {
  for (auto [r, v] : writes) {
    ay8910_write(chip, 0, r);
    ay8910_write(chip, 1, v);
  }
}

const uint32_t kTable[32] = {0,    184,  219,  260,  309,  368,  437,  519,  617,  734,  872,
                             1036, 1232, 1464, 1740, 2067, 2457, 2920, 3471, 4125, 4903, 5827,
                             6925, 8231, 9782, 11626, 13818, 16422, 19518, 23197, 27570, 32767};

TEST(Ay8910, SilentAfterResetAndFixedLevels) {
  fresh(0);
  Out o = render(0, 500);
  for (int i = 0; i < 500; i++) ASSERT_EQ(o.a[i] | o.b[i] | o.c[i], 0);
  // Tones and noise off: a channel's output is its level, entry 2n + 1 of the table.
  for (int level = 0; level <= 15; level++) {
    regs(0, {{7, 0x3F}, {8, level}, {9, 0}, {10, level}});
    o = render(0, 64);
    const int16_t want = int16_t(level ? kTable[2 * level + 1] : 0);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(o.a[i], want) << "level " << level;
      ASSERT_EQ(o.b[i], 0);
      ASSERT_EQ(o.c[i], want);
    }
  }
  EXPECT_EQ(ay8910_read(0), 0);  // register reads are not emulated
}

TEST(Ay8910, TonePitchIsClockOver16N) {
  for (int clock : {kSpectrum, kCpc}) {
    for (int n : {40, 252, 1000, 4095}) {
      SCOPED_TRACE(::testing::Message() << "clock " << clock << " N " << n);
      fresh(1, clock);
      regs(1, {{0, n & 0xFF}, {1, n >> 8}, {7, 0x3E}, {8, 15}});
      Out o = render(1, 4 * kRate);
      const double want = double(clock) / (16.0 * n);
      EXPECT_NEAR(qztest::pitch_hz(to_double(o.a)) / want, 1.0, 1e-4);
    }
  }
}

TEST(Ay8910, RegisterMasksAndZeroPeriods) {
  // The coarse register keeps 4 bits: 0xF3 plays as 0x03.
  fresh(0);
  fresh(1);
  regs(0, {{0, 0x20}, {1, 0xF3}, {7, 0x3E}, {8, 15}});
  regs(1, {{0, 0x20}, {1, 0x03}, {7, 0x3E}, {8, 15}});
  EXPECT_EQ(render(0, 3000).a, render(1, 3000).a);
  // A tone period of 0 plays as 1.
  fresh(0);
  fresh(1);
  regs(0, {{0, 0}, {7, 0x3E}, {8, 15}});
  regs(1, {{0, 1}, {7, 0x3E}, {8, 15}});
  EXPECT_EQ(render(0, 3000).a, render(1, 3000).a);
  // An envelope period of 0 lasts half of period 1: the triangle is an octave up.
  fresh(0);
  fresh(1);
  regs(0, {{7, 0x3F}, {8, 0x10}, {11, 1}, {12, 0}, {13, 0x0E}});
  regs(1, {{7, 0x3F}, {8, 0x10}, {11, 0}, {12, 0}, {13, 0x0E}});
  const double p1 = qztest::pitch_hz(to_double(render(0, kRate).a));
  const double p0 = qztest::pitch_hz(to_double(render(1, kRate).a));
  EXPECT_NEAR(p0 / p1, 2.0, 0.02);
  EXPECT_NEAR(p1, kSpectrum / (8.0 * 64), 0.01 * kSpectrum / (8.0 * 64));
}

TEST(Ay8910, EnvelopeShapes) {
  // With R12 = 1 one position lasts 256 x 8 clocks, about 51 samples; a ramp is 32 of them.
  struct Shape {
    int shape;
    bool first_rising;
    int after;  // -1: keeps moving, else the level held after the first ramp
  };
  const Shape shapes[] = {
      {0x00, false, 0}, {0x01, false, 0}, {0x02, false, 0}, {0x03, false, 0},
      {0x04, true, 0},  {0x05, true, 0},  {0x06, true, 0},  {0x07, true, 0},
      {0x08, false, -1}, {0x09, false, 0}, {0x0A, false, -1}, {0x0B, false, 32767},
      {0x0C, true, -1}, {0x0D, true, 32767}, {0x0E, true, -1}, {0x0F, true, 0},
  };
  for (const Shape &s : shapes) {
    SCOPED_TRACE(s.shape);
    fresh(2);
    regs(2, {{7, 0x3F}, {8, 0x10}, {11, 0}, {12, 1}, {13, s.shape}});
    Out o = render(2, 6000);
    const int ramp = int(256.0 * 6519 * 32 / 32768);  // samples of one ramp
    EXPECT_EQ(s.first_rising, o.a[ramp / 2] > o.a[ramp / 4]);
    EXPECT_EQ(o.a[10], s.first_rising ? 0 : 32767);
    if (s.after >= 0) {
      for (int i = ramp + 60; i < 6000; i += 97) ASSERT_EQ(o.a[i], s.after) << "sample " << i;
    } else {
      EXPECT_NE(o.a[ramp + 200], o.a[ramp + 600]);
      EXPECT_NE(o.a[3 * ramp + 200], o.a[3 * ramp + 600]);
    }
  }
  // A falling ramp passes through every entry of the table, 32767 down to 0.
  fresh(2);
  regs(2, {{7, 0x3F}, {8, 0x10}, {11, 0}, {12, 1}, {13, 0x09}});
  Out o = render(2, 1800);
  std::vector<uint32_t> seen;
  for (int16_t v : o.a)
    if (seen.empty() || seen.back() != uint32_t(v)) seen.push_back(uint32_t(v));
  std::vector<uint32_t> falling(std::rbegin(kTable), std::rend(kTable));
  EXPECT_EQ(seen, falling);
}

TEST(Ay8910, SetClockTakesEffectWhenAPeriodIsWritten) {
  fresh(3);
  regs(3, {{0, 252}, {7, 0x3E}, {8, 15}});
  const double before = qztest::pitch_hz(to_double(render(3, kRate).a));
  ay8910_set_clock(3, kCpc);
  EXPECT_NEAR(qztest::pitch_hz(to_double(render(3, kRate).a)), before, before * 1e-3);
  regs(3, {{0, 252}});
  EXPECT_NEAR(qztest::pitch_hz(to_double(render(3, kRate).a)), kCpc / (16.0 * 252), 0.05);
}

TEST(Ay8910, BadChipsAndClocksDoNothingHarmful) {
  // Chip numbers outside 0-4 are ignored.
  int16_t a[8] = {1, 1, 1, 1, 1, 1, 1, 1}, b[8], c[8];
  ay8910_init(5, kSpectrum, kRate);
  ay8910_init(-1, kSpectrum, kRate);
  ay8910_reset(7);
  ay8910_write(9, 1, 3);
  ay8910_write_reg(0, 16, 1);
  ay8910_update(5, a, b, c, 8);
  EXPECT_EQ(a[0], 1);
  // A clock of 0 is not taken: the chip still renders, in bounded time.
  ay8910_init(4, 0, kRate);
  ay8910_reset(4);
  ay8910_set_clock(4, -5);
  regs(4, {{7, 0x38}, {8, 15}, {9, 15}, {10, 15}, {13, 0x0E}, {8, 0x1F}});
  Out o = render(4, 4);
  EXPECT_EQ(o.a.size(), 4u);
}

// A tone's counter runs on while its channel is silent (level 0) or its tone is off, as the
// chip's does: when it is heard again it is in the phase of a tone that never stopped, on
// both renderers and whatever the blocks are cut to. Chips 0 and 1 play the same tone;
// chip 1 rests in between.
TEST(Ay8910, ARestingToneKeepsItsPhase) {
  struct Rest {
    int reg, off, on;
  };
  const Rest rests[] = {{8, 0, 15}, {7, 0x3F, 0x3E}};
  std::mt19937 rng(77);
  for (bool reference : {false, true}) {
    for (const Rest &r : rests) {
      for (int period : {37, 300, 1111}) {
        SCOPED_TRACE(::testing::Message() << "reference " << reference << " register " << r.reg << " period " << period);
        fresh(0);
        fresh(1);
        for (int chip : {0, 1}) regs(chip, {{0, period & 0xFF}, {1, period >> 8}, {7, 0x3E}, {8, 15}});
        ay8910_reference = reference;
        auto both = [&](int n) {
          Out a = render(0, n), b = render(1, n);
          return std::pair{a.a, b.a};
        };
        both(700);
        regs(1, {{r.reg, r.off}});
        for (int k = 0; k < 12; k++) both(1 + int(rng() % 900));  // the rest, in uneven blocks
        regs(1, {{r.reg, r.on}});
        const auto [steady, back] = both(3000);
        ay8910_reference = false;
        EXPECT_EQ(steady, back);
      }
    }
  }
}

// n samples of chip 0 in the fast renderers and of chip 1 (the same writes) sample by sample.
::testing::AssertionResult same_block(int n) {
  ay8910_reference = false;
  const Out fast = render(0, n);
  ay8910_reference = true;
  const Out plain = render(1, n);
  ay8910_reference = false;
  if (fast.a == plain.a && fast.b == plain.b && fast.c == plain.c) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the renderers differ over " << n << " samples";
}

// The channel by channel renderer equals the plain integration on random register streams
// (tones, noise, mixer, levels, envelope) cut into random blocks. The 4 MHz clock gives
// blocks with more noise events than the channel renderer takes, the 1 kHz one periods far
// longer than a block.
TEST(Ay8910, ChannelRendererEqualsSampleBySample) {
  std::mt19937 rng(1234);
  for (int clock : {kSpectrum, kCpc, 4000000, 1000}) {
    ay8910_init(0, clock, kRate);
    ay8910_init(1, clock, kRate);
    ay8910_reset(0);
    ay8910_reset(1);
    for (int block = 0; block < 400; block++) {
      const int writes = int(rng() % 4);
      for (int w = 0; w < writes; w++) {
        const int r = int(rng() % 14);
        int v = int(rng() % 256);
        if (r == 6 && rng() % 4) v |= 8;  // mostly audible noise periods
        if (r == 6 && rng() % 5 == 0) v = int(rng() % 3);       // and some of the fastest
        if ((r & 1) && r < 6 && rng() % 3 == 0) v = 0;          // tones of under 256
        if (r == 12 && rng() % 3 == 0) v = 0;                   // short envelope steps
        ay8910_write_reg(0, r, v);
        ay8910_write_reg(1, r, v);
      }
      const int n = 1 + int(rng() % (block % 7 == 0 ? 1500 : 60));
      ASSERT_TRUE(same_block(n)) << "block " << block;
    }
  }
}

// Blocks in which no tone can be heard (tones off or levels 0) go through a renderer of
// their own: on streams that keep the chip mostly there (sampled-sound players, a chip
// left silent with its noise on), with the noise, the envelope and the tone counters running
// on underneath, it equals the plain integration, and the tones come back in step.
TEST(Ay8910, HeldChannelsEqualSampleBySample) {
  std::mt19937 rng(777);
  for (int clock : {kSpectrum, kCpc, 4000000}) {
    ay8910_init(0, clock, kRate);
    ay8910_init(1, clock, kRate);
    ay8910_reset(0);
    ay8910_reset(1);
    for (int block = 0; block < 3000; block++) {
      const int writes = int(rng() % 3);
      for (int w = 0; w < writes; w++) {
        int r = int(rng() % 14), v = int(rng() % 256);
        if (r == 7) v = rng() % 8 ? (v | 0x07) : v;         // tones off, noise as it comes
        if (r >= 8 && r <= 10 && rng() % 3 == 0) v = 0;     // silent channels
        if (r >= 8 && r <= 10 && rng() % 2) v &= 0x0F;      // fixed levels (sampled sound)
        if (r == 6 && rng() % 3 == 0) v = int(rng() % 3);   // fast noise
        if (r == 12 && rng() % 2) v = 0;                    // fast envelope steps
        ay8910_write_reg(0, r, v);
        ay8910_write_reg(1, r, v);
      }
      const int n = 1 + int(rng() % (block % 11 == 0 ? 1100 : 5));
      ASSERT_TRUE(same_block(n)) << "block " << block;
    }
  }
}

}  // namespace
