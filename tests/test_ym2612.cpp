// YM2612: tables, bus rules, DAC, pitch, levels, algorithms, special mode, envelopes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "sound/ym2612/ym2612.h"
#include "sound/ym2612/ym2612_internal.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kClock = 7670453;

struct ChipGuard {
  explicit ChipGuard(uint32_t clock = kClock, ym2612_timer_handler th = nullptr) {
    ok = ym2612_init(1, clock, 44100, th, nullptr) == 0;
  }
  ~ChipGuard() { ym2612_shutdown(); }
  bool ok;
};

void w0(int reg, int val) {
  ym2612_write(0, 0, reg);
  ym2612_write(0, 1, val);
}
void w1(int reg, int val) {
  ym2612_write(0, 2, reg);
  ym2612_write(0, 3, val);
}
// Register write to channel ch (0..5) at base + channel offset.
void wch(int ch, int base, int val) {
  if (ch < 3)
    w0(base + ch, val);
  else
    w1(base + ch - 3, val);
}
// Operator registers by operator number 1..4 (offsets +0, +8, +4, +C).
void wop(int ch, int op, int base, int val) {
  static const int kOffset[5] = {0, 0, 8, 4, 12};
  wch(ch, base + kOffset[op], val);
}

// A plain operator: MUL 1, given TL, instant attack, no decay, fastest release.
void plain_op(int ch, int op, int tl) {
  wop(ch, op, 0x30, 0x01);
  wop(ch, op, 0x40, tl);
  wop(ch, op, 0x50, 0x1F);
  wop(ch, op, 0x60, 0x00);
  wop(ch, op, 0x70, 0x00);
  wop(ch, op, 0x80, 0x0F);
}
void freq(int ch, int fnum, int block) {
  wch(ch, 0xA4, (block << 3) | (fnum >> 8));
  wch(ch, 0xA0, fnum & 0xFF);
}
void key(int ch, int ops) {  // ops: bits 0..3 = operators 1..4
  w0(0x28, (ops << 4) | (ch < 3 ? ch : (ch - 3) | 4));
}

struct Stereo {
  std::vector<int16_t> l, r;
};
Stereo render(int n) {
  Stereo s{std::vector<int16_t>(size_t(n), 1), std::vector<int16_t>(size_t(n), 1)};
  int16_t *bufs[2] = {s.l.data(), s.r.data()};
  ym2612_update(0, bufs, n);
  return s;
}
std::vector<double> dbl(const std::vector<int16_t> &v) { return {v.begin(), v.end()}; }
double peak(const std::vector<int16_t> &v, size_t from = 0) {
  double p = 0;
  for (size_t i = from; i < v.size(); ++i) p = std::max(p, std::fabs(double(v[i])));
  return p;
}
// Expected tone frequency of an F-number and block at the test clock.
double fm_hz(int fnum, int block) {
  double fb = double(kClock) / 44100.0 / 144.0;
  uint32_t fc = uint32_t(double(fnum * 2) * 32.0 * fb * 64.0) >> (7 - block);
  return double(fc) * 44100.0 / 67108864.0;
}

// One carrier (operator 4, algorithm 7) on channel ch.
void lone_carrier(int ch, int fnum, int block, int tl = 0) {
  wch(ch, 0xB0, 0x07);
  plain_op(ch, 4, tl);
  freq(ch, fnum, block);
  key(ch, 8);
}

}  // namespace

// At the Mega Drive clock the GYM engine uses: the tone is fnum * 2^(block - 1) * clock / 144
// / 2^20 Hz, detune moves it up and down by the same step, and the slowest LFO, 128 steps of
// 108 chip samples (clock / 144), swings the level at about 3.85 Hz.
TEST(Ym2612, PitchDetuneAndLfoRateAtTheMegaDriveClock) {
  constexpr uint32_t kMegaDrive = 7670442;
  auto tone = [](int fnum, int block, int dt) {
    ChipGuard chip(kMegaDrive);
    lone_carrier(0, fnum, block);
    wop(0, 4, 0x30, (dt << 4) | 0x01);
    return qztest::pitch_hz(dbl(render(44100).l));
  };
  const double want = 1083.0 * 8 * kMegaDrive / 144 / 1048576;
  EXPECT_NEAR(tone(1083, 4, 0), want, want * 0.001);
  const double base = tone(1083, 7, 0), up = tone(1083, 7, 3), down = tone(1083, 7, 7);
  EXPECT_NEAR(base, want * 8, want * 8 * 0.001);
  EXPECT_GT(up - base, 0.5);
  EXPECT_GT(base - down, 0.5);
  EXPECT_NEAR(up - base, base - down, 0.1 * (up - base));

  ChipGuard chip(kMegaDrive);
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x60, 0x80);  // AM on operator 4
  wch(0, 0xB4, 0xC0 | (3 << 4));
  w0(0x22, 0x08 | 0);
  std::vector<double> x = dbl(render(4 * 44100).l);
  std::vector<double> level;  // the peak of each 10 ms
  for (size_t i = 0; i + 441 <= x.size(); i += 441) {
    double p = 0;
    for (size_t j = i; j < i + 441; ++j) p = std::max(p, std::fabs(x[j]));
    level.push_back(p);
  }
  const double lfo = kMegaDrive / 144.0 / (108 * 128);
  EXPECT_NEAR(qztest::pitch_hz(level, 100.0), lfo, lfo * 0.02);
}

// Each total-level step is 0.75 dB; the largest leaves the carrier all but silent.
TEST(Ym2612, TotalLevelSteps) {
  double full;
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 4, 0);
    full = peak(render(8000).l, 100);
  }
  for (int tl : {4, 16, 32, 64}) {
    ChipGuard chip;
    lone_carrier(0, 1083, 4, tl);
    double want = std::pow(10.0, -0.75 * tl / 20);
    EXPECT_NEAR(peak(render(8000).l, 100) / full, want, want * 0.05) << "TL " << tl;
  }
  ChipGuard chip;
  lone_carrier(0, 1083, 4, 127);
  EXPECT_LE(peak(render(8000).l, 100), 1);
}

TEST(Ym2612, InitTwiceFailsUntilShutdown) {
  ASSERT_EQ(ym2612_init(1, kClock, 44100, nullptr, nullptr), 0);
  EXPECT_EQ(ym2612_init(1, kClock, 44100, nullptr, nullptr), -1);
  ym2612_shutdown();
  EXPECT_EQ(ym2612_init(1, kClock, 44100, nullptr, nullptr), 0);
  ym2612_shutdown();
}

TEST(Ym2612, FreshChipRendersZeros) {
  ChipGuard chip;
  Stereo s = render(2000);
  EXPECT_TRUE(std::all_of(s.l.begin(), s.l.end(), [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(std::all_of(s.r.begin(), s.r.end(), [](int16_t v) { return v == 0; }));
}

TEST(Ym2612, DacLevelsOnEnabledSides) {
  ChipGuard chip;
  w0(0x2B, 0x80);
  struct Case {
    int byte, value;
  };
  for (Case c : {Case{0xFF, 8128}, Case{0x80, 0}, Case{0x00, -8192}}) {
    w0(0x2A, c.byte);
    Stereo s = render(10);
    EXPECT_EQ(s.l[0], c.value);
    EXPECT_EQ(s.r[9], c.value);
    EXPECT_EQ(ym2612_detail::g_chips[0].dac_level, (c.byte - 128) * 256);
  }
  w0(0x2A, 0xFF);
  w1(0xB6, 0x80);  // channel 6 left only
  Stereo s = render(4);
  EXPECT_EQ(s.l[3], 8128);
  EXPECT_EQ(s.r[3], 0);
  ym2612_set_mute_mask(0, 0x1F);  // channel 6 muted
  s = render(4);
  EXPECT_EQ(s.l[3], 0);
  ym2612_set_mute_mask(0, 0x3F);
  w0(0x2B, 0x00);  // disabled: channel 6 computes FM again (silent here)
  s = render(4);
  EXPECT_EQ(s.l[3], 0);
}

TEST(Ym2612, DacEnableTakesEffectAtTheNextUpdateAndResetDisablesIt) {
  ChipGuard chip;
  w0(0x2A, 0xFF);
  w0(0x2B, 0x80);
  EXPECT_EQ(render(3).l[2], 8128);
  ym2612_reset(0);
  EXPECT_EQ(render(3).l[2], 0);
  w0(0x2B, 0x80);  // the DAC level survived the reset
  EXPECT_EQ(render(3).l[2], 8128);
}

TEST(Ym2612, PortRules) {
  ChipGuard chip;
  w0(0x2B, 0x80);
  w0(0x2A, 0xFF);
  // Data through port 1 after an address through port 2: dropped.
  ym2612_write(0, 2, 0x2A);
  ym2612_write(0, 1, 0x00);
  EXPECT_EQ(render(2).l[1], 8128);
  // Data through port 3 after an address through port 0: dropped.
  ym2612_write(0, 0, 0xB6);
  ym2612_write(0, 3, 0x00);
  EXPECT_EQ(render(2).r[1], 8128);
  // Bank-1 0x2A is no DAC register; only the low two port bits count.
  w1(0x2A, 0x00);
  EXPECT_EQ(render(2).l[1], 8128);
  ym2612_write(0, 4, 0x2A);
  ym2612_write(0, 5, 0x00);
  EXPECT_EQ(render(2).l[1], -8192);
}

TEST(Ym2612, KeyOnOnlyThroughBankZero) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  key(0, 0);
  render(4000);  // released to silence
  w1(0x28, 0xF0);  // bank-1 0x128: no effect
  EXPECT_EQ(peak(render(2000).l), 0);
  w0(0x28, 0xF3);  // channel field 3: ignored
  EXPECT_EQ(peak(render(2000).l), 0);
  w0(0x28, 0x80);  // operator 4 of channel 1
  EXPECT_GT(peak(render(2000).l), 8000);
  w0(0x28, 0x84);  // bit 2 selects channels 4-6: channel 4 off, channel 1 stays
  EXPECT_GT(peak(render(2000).l), 8000);
}

TEST(Ym2612, CarrierPitch) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  Stereo s = render(44100);
  double hz = qztest::pitch_hz(dbl(s.l));
  EXPECT_NEAR(hz, 440.13, 440.13 * 0.001);
  EXPECT_NEAR(qztest::pitch_hz(dbl(s.r)), hz, 0.01);
  EXPECT_EQ(peak(s.l, 100), 8168);
}

TEST(Ym2612, PitchOnEveryChannelAndMultiple) {
  for (int ch = 0; ch < 6; ++ch) {
    ChipGuard chip;
    lone_carrier(ch, 1083, 3);
    wop(ch, 4, 0x30, 0x02);  // MUL 2: one octave up
    double hz = qztest::pitch_hz(dbl(render(22050).l));
    EXPECT_NEAR(hz, 440.13, 440.13 * 0.002) << "channel " << ch + 1;
  }
}

TEST(Ym2612, TotalLevel8HalvesThePeak) {
  double full, half;
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 4, 0);
    full = peak(render(8000).l, 100);
  }
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 4, 8);
    half = peak(render(8000).l, 100);
  }
  EXPECT_NEAR(half / full, 0.5, 0.005);
}

TEST(Ym2612, ModulationAddsHarmonics) {
  const double f = fm_hz(1083, 3);
  double pure, modulated;
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 3);
    std::vector<double> x = dbl(render(44100).l);
    pure = (qztest::tone_amplitude(x, 2 * f) + qztest::tone_amplitude(x, 3 * f)) /
           qztest::tone_amplitude(x, f);
  }
  {
    ChipGuard chip;
    wch(0, 0xB0, 0x04);  // algorithm 4: 3 -> 4 -> out, 1 -> 2 -> out
    plain_op(0, 3, 0);
    plain_op(0, 4, 0);
    freq(0, 1083, 3);
    key(0, 4 | 8);
    std::vector<double> x = dbl(render(44100).l);
    modulated = (qztest::tone_amplitude(x, 2 * f) + qztest::tone_amplitude(x, 3 * f)) /
                qztest::tone_amplitude(x, f);
  }
  EXPECT_LT(pure, 0.01);
  EXPECT_GT(modulated, 0.2);
}

TEST(Ym2612, FeedbackAddsHarmonics) {
  const double f = fm_hz(1083, 3);
  ChipGuard chip;
  wch(0, 0xB0, 0x07 | (4 << 3));  // algorithm 7, feedback 4 on operator 1
  plain_op(0, 1, 0);
  freq(0, 1083, 3);
  key(0, 1);
  std::vector<double> x = dbl(render(44100).l);
  EXPECT_GT(qztest::tone_amplitude(x, f), qztest::tone_amplitude(x, 2 * f));
  EXPECT_GT(qztest::tone_amplitude(x, 2 * f) / qztest::tone_amplitude(x, f), 0.1);
}

TEST(Ym2612, EveryAlgorithmSounds) {
  for (int alg = 0; alg < 8; ++alg) {
    ChipGuard chip;
    wch(1, 0xB0, alg);
    for (int op = 1; op <= 4; ++op) plain_op(1, op, op == 4 ? 0 : 20);
    freq(1, 1083, 4);
    key(1, 15);
    Stereo s = render(8000);
    EXPECT_GT(peak(s.l, 200), 1000) << "algorithm " << alg;
    EXPECT_EQ(s.l, s.r) << "algorithm " << alg;
  }
}

TEST(Ym2612, SpecialModeGivesFourFrequencies) {
  ChipGuard chip;
  w0(0x27, 0x40);
  wch(2, 0xB0, 0x07);
  for (int op = 1; op <= 4; ++op) plain_op(2, op, 0);
  const int fn[4] = {738, 1230, 1722, 1107};  // operators 1, 2, 3, 4
  const int blk[4] = {4, 4, 4, 5};
  // Operator 1 through 0xA9, operator 2 through 0xAA, operator 3 through 0xA8, 4 the channel's.
  const int reg[3] = {0xA9, 0xAA, 0xA8};
  for (int i = 0; i < 3; ++i) {
    w0(reg[i] + 4, (blk[i] << 3) | (fn[i] >> 8));
    w0(reg[i], fn[i] & 0xFF);
  }
  freq(2, fn[3], blk[3]);
  key(2, 15);
  std::vector<double> x = dbl(render(44100).l);
  for (int i = 0; i < 4; ++i) {
    double f = fm_hz(fn[i], blk[i]);
    EXPECT_GT(qztest::tone_amplitude(x, f), 6000) << "operator " << i + 1 << " at " << f;
  }
  EXPECT_LT(qztest::tone_amplitude(x, 600), 300);

  // Leaving special mode takes effect at the next refresh of channel 3.
  w0(0x27, 0x00);
  render(10);
  wop(2, 1, 0x30, 0x01);
  x = dbl(render(44100).l);
  EXPECT_GT(qztest::tone_amplitude(x, fm_hz(fn[3], blk[3])), 25000);
}

TEST(Ym2612, KeyOffReleases) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x80, 0x08);  // moderate release (about half a second)
  EXPECT_GT(peak(render(4410).l), 8000);
  key(0, 0);
  Stereo s = render(44100);
  EXPECT_GT(peak(s.l), 4000);                // starts loud
  EXPECT_LT(peak(s.l, 40000), 10);           // ends silent
  EXPECT_EQ(ym2612_detail::g_chips[0].ch[0].op[3].state, ym2612_detail::EG_OFF);
}

TEST(Ym2612, ZeroAttackRateStandsStill) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x50, 0xC0);  // AR 0 with the highest key scaling
  key(0, 0);
  render(8000);
  key(0, 8);
  EXPECT_EQ(peak(render(20000).l), 0);
  EXPECT_EQ(ym2612_detail::g_chips[0].ch[0].op[3].volume, 1023);
}

TEST(Ym2612, DecayToSustainLevel) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x60, 0x10);  // D1R 16
  wop(0, 4, 0x80, 0x4F);  // SL 4: 12 dB down
  render(44100);
  const ym2612_detail::Operator &op = ym2612_detail::g_chips[0].ch[0].op[3];
  EXPECT_EQ(op.state, ym2612_detail::EG_SUS);
  EXPECT_GE(op.volume, 128);
  EXPECT_LT(op.volume, 140);
  EXPECT_NEAR(peak(render(4000).l) / 8168.0, 0.25, 0.02);
}

TEST(Ym2612, SsgEgAlternateHoldInvertsOnceAndHolds) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x60, 0x1F);  // fast decay to silence
  wop(0, 4, 0x70, 0x1F);
  wop(0, 4, 0x80, 0xFF);
  wop(0, 4, 0x90, 0x0B);  // SSG-EG on, alternate + hold
  key(0, 0);
  render(3000);
  key(0, 8);
  render(20000);
  // Decayed to 1023, inverted once: full level, and it stays there.
  EXPECT_GT(peak(render(4000).l), 8000);
  EXPECT_GT(peak(render(20000).l, 16000), 8000);
  const ym2612_detail::Operator &op = ym2612_detail::g_chips[0].ch[0].op[3];
  EXPECT_EQ(op.ssgn & 3, 3);

  // Without SSG-EG the same envelope ends silent.
  wop(0, 4, 0x90, 0x00);
  key(0, 0);
  render(3000);
  key(0, 8);
  render(20000);
  EXPECT_LT(peak(render(4000).l), 10);
}

TEST(Ym2612, SsgEgRepeatRestartsTheAttack) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wop(0, 4, 0x60, 0x14);
  wop(0, 4, 0x70, 0x14);
  wop(0, 4, 0x80, 0xFF);
  wop(0, 4, 0x90, 0x08);
  key(0, 0);
  render(3000);
  key(0, 8);
  // The envelope keeps coming back: loud stretches all through a long render.
  for (int i = 0; i < 5; ++i) EXPECT_GT(peak(render(8820).l), 4000) << i;
}

TEST(Ym2612, LfoAmplitudeAndPhaseModulation) {
  const double f = fm_hz(1083, 4);
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 4);
    wop(0, 4, 0x60, 0x80);  // AM on operator 4
    wch(0, 0xB4, 0xC0 | (3 << 4));
    w0(0x22, 0x08 | 0);     // LFO slowest: about 3.9 Hz
    std::vector<double> x = dbl(render(44100).l);
    double lo = 1e9, hi = 0;
    for (size_t i = 0; i + 441 <= x.size(); i += 441) {
      double p = 0;
      for (size_t j = i; j < i + 441; ++j) p = std::max(p, std::fabs(x[j]));
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    EXPECT_LT(lo, hi * 0.5);  // AMS 3: the level swings by about 12 dB
  }
  {
    ChipGuard chip;
    lone_carrier(0, 1083, 4);
    wch(0, 0xB4, 0xC0 | 7);  // PMS 7
    w0(0x22, 0x08 | 3);
    std::vector<double> x = dbl(render(44100).l);
    // The pitch wanders around the note: much less energy at the exact frequency.
    EXPECT_LT(qztest::tone_amplitude(x, f), 0.8 * 8168);
    EXPECT_NEAR(qztest::pitch_hz(x), f, f * 0.02);
  }
  {
    using namespace ym2612_detail;
    ChipGuard chip;
    w0(0x22, 0x08);
    g_chips[0].lfo_cnt = (63u << 24) - g_chips[0].lfo_inc;
    render(1);  // position 63
    EXPECT_EQ((g_chips[0].lfo_cnt >> 24) & 127, 63u);
    w0(0x22, 0x00);  // off: the counter stays
    uint32_t keep = g_chips[0].lfo_cnt;
    render(100);
    EXPECT_EQ(g_chips[0].lfo_cnt, keep);
  }
}

TEST(Ym2612, TwoFullChannelsClip) {
  ChipGuard chip;
  for (int ch = 0; ch < 2; ++ch) {
    wch(ch, 0xB0, 0x07);
    for (int op = 1; op <= 4; ++op) plain_op(ch, op, 0);
    freq(ch, 1083, 4);
    key(ch, 15);
  }
  Stereo s = render(4000);
  EXPECT_EQ(peak(s.l, 100), 32768);
  int16_t mx = *std::max_element(s.l.begin(), s.l.end());
  int16_t mn = *std::min_element(s.l.begin(), s.l.end());
  EXPECT_EQ(mx, 32767);
  EXPECT_EQ(mn, -32768);
}

TEST(Ym2612, OutputMasksAndMuteMask) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  wch(0, 0xB4, 0x40);  // right only
  Stereo s = render(2000);
  EXPECT_EQ(peak(s.l), 0);
  EXPECT_GT(peak(s.r), 8000);
  ym2612_set_mute_mask(0, 0x3E);
  s = render(2000);
  EXPECT_EQ(peak(s.r), 0);
  ym2612_set_mute_mask(0, 0x3F);
  EXPECT_GT(peak(render(2000).r), 8000);  // kept running
}

TEST(Ym2612, CountZeroAppliesPendingFrequencyChanges) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  EXPECT_EQ(ym2612_detail::g_chips[0].ch[0].op[0].incr, -1);
  int16_t *bufs[2] = {nullptr, nullptr};
  ym2612_update(0, bufs, 0);
  EXPECT_NE(ym2612_detail::g_chips[0].ch[0].op[0].incr, -1);
  EXPECT_EQ(uint32_t(ym2612_detail::g_chips[0].ch[0].op[3].incr),
            ym2612_detail::g_chips[0].ch[0].fc);
}

TEST(Ym2612, ResetKeepsKeyFlags) {
  ChipGuard chip;
  lone_carrier(0, 1083, 4);
  EXPECT_GT(peak(render(2000).l), 8000);
  ym2612_reset(0);
  EXPECT_EQ(peak(render(2000).l), 0);
  lone_carrier(0, 1083, 4);  // key-on ignored: the flag is still set
  EXPECT_EQ(peak(render(2000).l), 0);
  key(0, 0);
  key(0, 8);
  EXPECT_GT(peak(render(2000).l), 8000);
  const ym2612_detail::Chip &c = ym2612_detail::g_chips[0];
  for (int k = 0; k < 12; ++k) EXPECT_EQ(c.pan[k], ~0u);
}

namespace {
std::vector<std::pair<int, int>> g_timer_calls;
void timer_handler(int, int timer, int count, double) { g_timer_calls.push_back({timer, count}); }
}  // namespace

TEST(Ym2612, TimersOnlyTellTheHandler) {
  ChipGuard chip(kClock, timer_handler);
  g_timer_calls.clear();
  w0(0x24, 0xFF);
  w0(0x25, 0x02);
  w0(0x26, 0x10);
  w0(0x27, 0x01);
  w0(0x27, 0x01);  // already running: not restarted
  ASSERT_EQ(g_timer_calls.size(), 1u);
  EXPECT_EQ(g_timer_calls[0], std::make_pair(0, 1024 - 0x3FE));
  w0(0x27, 0x02);  // timer A stops, timer B starts
  ASSERT_EQ(g_timer_calls.size(), 3u);
  EXPECT_EQ(g_timer_calls[1], std::make_pair(1, (256 - 0x10) * 16));
  EXPECT_EQ(g_timer_calls[2], std::make_pair(0, 0));
  render(10000);
  EXPECT_EQ(ym2612_read_status(0), 0);
  EXPECT_EQ(ym2612_write(0, 0, 0x27), 0);
}

// The host hook: this program's own definition counts the calls.
namespace {
int g_update_requests = 0;
}
void ym2612_update_request(int) { ++g_update_requests; }

TEST(Ym2612, UpdateRequestBeforeEveryWriteButDacEnable) {
  ChipGuard chip;
  struct Case {
    int port_a, addr, port_d, calls;
  };
  const Case cases[] = {
      {0, 0x2A, 1, 1},  // DAC sample
      {0, 0x2B, 1, 0},  // DAC enable: no hook
      {0, 0x22, 1, 1},  // mode register
      {0, 0x30, 1, 1},  // operator register, bank 0
      {2, 0x30, 3, 1},  // bank 1
      {2, 0x30, 1, 0},  // dropped: other bank's data port
      {0, 0x30, 3, 0},  // dropped
  };
  for (const Case &c : cases) {
    g_update_requests = 0;
    ym2612_write(0, c.port_a, c.addr);
    EXPECT_EQ(g_update_requests, 0);
    ym2612_write(0, c.port_d, 0x80);
    EXPECT_EQ(g_update_requests, c.calls) << std::hex << c.addr << " port " << c.port_d;
  }
}

// The update skips work it can prove changes nothing (silent channels, envelopes that
// cannot move). Rendering the same writes in one call per step or in many small calls
// with no-op writes in between must give the same samples.
TEST(Ym2612, SameOutputHoweverTheCallsAreCut) {
  std::mt19937 rng(2612);
  auto rnd = [&](int n) { return int(rng() % uint32_t(n)); };
  struct Write {
    int bank, reg, val;
  };
  std::vector<std::vector<Write>> steps(160);
  // Whole patches first: every operator register of every channel.
  for (int ch = 0; ch < 6; ++ch) {
    const int bank = ch / 3, c = ch % 3;
    for (int op = 0; op < 16; op += 4) {
      steps[0].push_back({bank, 0x30 + op + c, rnd(128)});
      steps[0].push_back({bank, 0x40 + op + c, rnd(30)});
      steps[0].push_back({bank, 0x50 + op + c, rnd(256) | 0x10});
      steps[0].push_back({bank, 0x60 + op + c, rnd(2) ? rnd(256) : 0});
      steps[0].push_back({bank, 0x70 + op + c, rnd(2) ? rnd(32) : 0});
      steps[0].push_back({bank, 0x80 + op + c, rnd(256) | 0x08});
      steps[0].push_back({bank, 0x90 + op + c, rnd(2) ? 0 : 8 + rnd(8)});
    }
    steps[0].push_back({bank, 0xB0 + c, rnd(64)});
    steps[0].push_back({bank, 0xB4 + c, rnd(256) | 0xC0});
    steps[0].push_back({bank, 0xA4 + c, 0x20 | rnd(8)});
    steps[0].push_back({bank, 0xA0 + c, rnd(256)});
  }
  for (auto &step : steps) {
    if (rnd(2)) {  // key-offs outnumber key-ons, so channels fall idle now and then
      const int ch = rnd(6);
      step.push_back({0, 0x28, (rnd(3) ? 0 : rnd(16) << 4) | (ch < 3 ? ch : (ch - 3) | 4)});
    }
    if (rnd(4) == 0) step.push_back({0, 0x22, rnd(16)});
    if (rnd(8) == 0) step.push_back({0, 0x27, rnd(2) ? 0x40 : 0x00});
    if (rnd(10) == 0) step.push_back({0, 0x2B, rnd(2) ? 0x80 : 0});
    step.push_back({0, 0x2A, rnd(256)});
    for (int n = rnd(6); n > 0; --n) {
      const int ch = rnd(6), bank = ch / 3, c = ch % 3, op = rnd(4) * 4;
      switch (rnd(12)) {
        case 0: step.push_back({bank, 0x30 + op + c, rnd(128)}); break;
        case 1: step.push_back({bank, 0x40 + op + c, rnd(3) ? rnd(40) : 127}); break;
        case 2: step.push_back({bank, 0x50 + op + c, rnd(256)}); break;
        case 3: step.push_back({bank, 0x60 + op + c, rnd(3) ? rnd(256) : 0x80}); break;
        case 4: step.push_back({bank, 0x70 + op + c, rnd(2) ? rnd(32) : 0}); break;
        case 5: step.push_back({bank, 0x80 + op + c, rnd(256)}); break;
        case 6: step.push_back({bank, 0x90 + op + c, rnd(3) ? 0 : 8 + rnd(8)}); break;
        case 7:
          step.push_back({bank, 0xA4 + c, rnd(64)});
          step.push_back({bank, 0xA0 + c, rnd(256)});
          break;
        case 8: step.push_back({bank, 0xB0 + c, rnd(64)}); break;
        case 9: step.push_back({bank, 0xB4 + c, rnd(256)}); break;
        case 10:
          step.push_back({0, 0xAC + rnd(3), rnd(64)});
          step.push_back({0, 0xA8 + rnd(3), rnd(256)});
          break;
        default: step.push_back({0, 0x28, (rnd(2) ? 0 : rnd(16) << 4) | (ch < 3 ? ch : (ch - 3) | 4)}); break;
      }
    }
  }
  std::vector<uint32_t> state[2];
  auto play = [&](bool cut) {
    std::mt19937 cuts(7);
    ChipGuard chip;
    std::vector<int16_t> all;
    for (const auto &step : steps) {
      for (const Write &w : step) (w.bank ? w1 : w0)(w.reg, w.val);
      int left = (&step - &steps[0]) % 5 == 4 ? 4000 : 300;
      while (left > 0) {
        int n = cut ? std::min(left, 1 + int(cuts() % 7)) : left;
        if (cut && cuts() % 3 == 0) w0(0x21, 0);  // no effect
        Stereo s = render(n);
        for (int i = 0; i < n; ++i) {
          all.push_back(s.l[size_t(i)]);
          all.push_back(s.r[size_t(i)]);
        }
        left -= n;
      }
    }
    // The chip's running state must agree too, audible or not.
    for (const ym2612_detail::Channel &ch : ym2612_detail::g_chips[0].ch)
      for (const ym2612_detail::Operator &op : ch.op)
        state[cut].insert(state[cut].end(), {op.phase, uint32_t(op.volume), op.vol_out,
                                             op.state, op.ssgn});
    return all;
  };
  std::vector<int16_t> whole = play(false);
  std::vector<int16_t> pieces = play(true);
  ASSERT_EQ(whole.size(), pieces.size());
  size_t first = 0;
  while (first < whole.size() && whole[first] == pieces[first]) ++first;
  EXPECT_EQ(first, whole.size()) << "first difference at sample " << first / 2;
  EXPECT_EQ(state[0], state[1]);
  EXPECT_GT(qztest::rms(dbl(whole)), 100);
}

TEST(Ym2612, ExtremeClocksStayBounded) {
  for (uint32_t clock : {0u, 1u, 1000u, 0xFFFFFFFFu}) {
    ChipGuard chip(clock);
    ASSERT_TRUE(chip.ok);
    w0(0x22, 0x0F);
    lone_carrier(0, 2047, 7);
    wch(0, 0xB4, 0xF7);
    wop(0, 4, 0x30, 0x7F);
    Stereo s = render(2000);
    key(0, 0);
    render(2000);
    EXPECT_EQ(s.l.size(), 2000u);
  }
}
