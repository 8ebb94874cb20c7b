// YM3812 emulator: pitch and level of a pure tone, saturation, register rules, key
// sources, envelopes, timers and the create/destroy contract.
#include "sound/ym3812/ym3812.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <vector>

namespace {

struct Chips : ::testing::Test {
  void SetUp() override {
    ym3812_destroy();
    ASSERT_EQ(ym3812_create(2, 3579545, 44100), 0);
  }
  void TearDown() override { ym3812_destroy(); }
};

void w(int chip, int reg, int value) {
  ym3812_write(chip, 0, reg);
  ym3812_write(chip, 1, value);
}

std::vector<int16_t> render(int chip, int n) {
  std::vector<int16_t> out(static_cast<size_t>(n));
  ym3812_update(chip, out.data(), n);
  return out;
}

std::vector<double> as_double(const std::vector<int16_t> &s) {
  return std::vector<double>(s.begin(), s.end());
}

// Channel ch plays its carrier alone (the modulator never attacks) at full level with
// instant attack; `keyon` adds the key bit.
void carrier_tone(int chip, int ch, int fnum, int block, bool keyon = true) {
  static const int off[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
  int o = off[ch];
  w(chip, 0x20 + o, 0x01);
  w(chip, 0x40 + o, 0x3F);
  w(chip, 0x60 + o, 0x00);  // modulator: attack rate 0, stays silent
  w(chip, 0x23 + o, 0x21);  // carrier: multiple 1, sustain held
  w(chip, 0x43 + o, 0x00);
  w(chip, 0x63 + o, 0xF0);
  w(chip, 0x83 + o, 0x0F);
  w(chip, 0xC0 + ch, 0x00);
  w(chip, 0xA0 + ch, fnum & 0xFF);
  w(chip, 0xB0 + ch, (keyon ? 0x20 : 0) | (block << 2) | ((fnum >> 8) & 3));
}

TEST_F(Chips, CarrierAtNumber580Block4Is440HzAtFullLevel) {
  carrier_tone(0, 0, 580, 4);
  auto s = render(0, 44100);
  std::vector<double> x = as_double(s);
  EXPECT_NEAR(qztest::pitch_hz(x), 439.99, 439.99 * 0.001);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 4084);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), -4084);
}

TEST_F(Chips, AllZeroRegistersGiveSilence) {
  auto s = render(0, 4000);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }));
  std::vector<int16_t> untouched(4, 77);
  ym3812_update(0, untouched.data(), 0);
  EXPECT_EQ(untouched[0], 77) << "0 samples writes nothing";
}

TEST_F(Chips, NineFullChannelsSaturateWithoutWrapping) {
  for (int ch = 0; ch < 9; ch++) carrier_tone(0, ch, 580, 4);
  auto s = render(0, 8000);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
  for (size_t i = 1; i < s.size(); i++)
    ASSERT_LT(std::abs(int(s[i]) - int(s[i - 1])), 30000) << "a wrapped sum at " << i;
}

TEST_F(Chips, WaveformWriteIsDroppedUnlessSelectIsEnabled) {
  carrier_tone(0, 0, 580, 4);
  w(0, 0xE3, 1);  // half sine, but waveform select is off
  w(0, 0x01, 0x20);
  auto s = render(0, 4410);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), -4084) << "the lost write stays lost";
  w(0, 0xE3, 1);
  s = render(0, 4410);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), 0) << "half sine has no negative half";
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 4084);
}

TEST_F(Chips, RegisterAliasesAndIgnoredAddresses) {
  // 0xD0 acts as 0xC0: connection 1 makes the modulator audible on its own.
  for (int chip = 0; chip < 2; chip++) {
    w(chip, 0x20, 0x21);
    w(chip, 0x40, 0x00);
    w(chip, 0x60, 0xF0);
    w(chip, 0x80, 0x0F);
    w(chip, 0xA0, 0x44);
  }
  w(0, 0xC0, 0x01);
  w(1, 0xD0, 0x01);
  w(0, 0xB0, 0x32);
  w(1, 0xB0, 0x32);
  // Addresses past the ninth channel change nothing.
  for (int r : {0xA9, 0xAF, 0xB9, 0xBC, 0xBE, 0xBF, 0xC9, 0xCF}) w(1, r, 0xFF);
  auto a = render(0, 2000), b = render(1, 2000);
  EXPECT_EQ(a, b);
  EXPECT_GT(qztest::peak_abs(as_double(a)), 4000);
}

TEST_F(Chips, DataBeforeAnyAddressGoesToRegisterZero) {
  ym3812_destroy();
  ASSERT_EQ(ym3812_create(1, 3579545, 44100), 0);
  ym3812_write(0, 1, 0xFF);
  auto s = render(0, 500);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; }));
}

TEST_F(Chips, RhythmAndRegisterKeysAreSeparateSources) {
  // Channel 6 as bass drum on both chips; chip 0 also gets a register key-on, which
  // must neither restart the phase nor outlast the rhythm key when released.
  for (int chip = 0; chip < 2; chip++) {
    carrier_tone(chip, 6, 580, 4, false);
    w(chip, 0xBD, 0x30);
  }
  auto a = render(0, 300), b = render(1, 300);
  w(0, 0xB6, 0x32);  // key on from 0xB0 while the rhythm key holds
  a = render(0, 600);
  b = render(1, 600);
  EXPECT_EQ(a, b) << "no phase restart";
  EXPECT_GT(qztest::peak_abs(as_double(a)), 8000) << "the bass drum is doubled";
  w(0, 0xBD, 0x20);  // rhythm key off; the register key still holds chip 0
  w(1, 0xBD, 0x20);
  a = render(0, 4000);
  b = render(1, 4000);
  EXPECT_GT(qztest::peak_abs(std::vector<double>(a.end() - 500, a.end())), 8000);
  EXPECT_EQ(qztest::peak_abs(std::vector<double>(b.end() - 500, b.end())), 0) << "released";
  w(0, 0xB6, 0x12);
  a = render(0, 4000);
  EXPECT_EQ(qztest::peak_abs(std::vector<double>(a.end() - 500, a.end())), 0);
}

TEST_F(Chips, RhythmModeSoundsOnlyThroughItsInstruments) {
  carrier_tone(0, 7, 580, 4, false);
  carrier_tone(0, 8, 580, 4, false);
  w(0, 0xBD, 0x20);  // rhythm mode, no instrument keyed
  auto s = render(0, 2000);
  EXPECT_EQ(qztest::peak_abs(as_double(s)), 0);
  w(0, 0xBD, 0x21);  // hi-hat: channel 7 operator 1's envelope
  w(0, 0x31, 0x21);
  w(0, 0x51, 0x00);
  w(0, 0x71, 0xF0);
  s = render(0, 4410);
  auto x = as_double(s);
  EXPECT_GT(qztest::rms(x), 500);
  // Noise makes the hi-hat aperiodic: it is no 440 Hz tone.
  EXPECT_LT(qztest::tone_amplitude(x, 439.99), qztest::rms(x) * 0.5);
}

TEST_F(Chips, AttackIndexFrom78ReachesFullLevelOnTheFirstTick) {
  // KSR set: key-scale rate = key code = 8 at block 4, attack 15 -> index 84.
  for (int chip = 0; chip < 2; chip++) {
    carrier_tone(chip, 0, 580, chip == 0 ? 4 : 0, false);
    w(chip, 0xB0, 0x20 | (chip == 0 ? 0x12 : 0x02));
  }
  w(0, 0x23, 0x31);  // KSR on at block 4
  w(1, 0x23, 0x21);  // key-scale rate 0 at block 0: attack index 76
  w(0, 0xB0, 0x32);
  w(1, 0xB0, 0x22);
  auto a = render(0, 3), b = render(1, 3);
  EXPECT_EQ(a[0], 0);
  EXPECT_GT(std::abs(int(a[1])), 100) << "full level after one envelope tick";
  EXPECT_LT(std::abs(int(b[1])), 20) << "the slower attack is still climbing";
}

TEST_F(Chips, DecayStopsAtTheSustainLevelAndTremoloDips) {
  carrier_tone(0, 0, 580, 4, false);
  w(0, 0x63, 0xFF);  // attack 15, decay 15
  w(0, 0x83, 0x4F);  // sustain level 4: 64 units, a quarter of full scale
  w(0, 0xB0, 0x32);
  auto s = render(0, 8820);
  auto tail = std::vector<double>(s.begin() + 4410, s.end());
  EXPECT_EQ(qztest::peak_abs(tail), 1021);
  // Tremolo at full depth: the level swings by up to 26 units (about 4.9 dB).
  carrier_tone(1, 0, 580, 4);
  w(1, 0x23, 0xA1);
  w(1, 0xBD, 0x80);
  s = render(1, 44100);
  double lo = 1e9, hi = 0;
  for (size_t k = 0; k + 441 <= s.size(); k += 441) {
    double p = qztest::peak_abs(std::vector<double>(s.begin() + k, s.begin() + k + 441));
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  EXPECT_GT(hi, 4000);
  EXPECT_LT(lo, 2500);
  EXPECT_GT(lo, 2200);
}

TEST_F(Chips, CsmKeyIsASourceOfItsOwn) {
  // A CSM key-on and key-off on timer 1 leaves an operator held by 0xB0 untouched.
  for (int chip = 0; chip < 2; chip++) carrier_tone(chip, 0, 580, 4);
  w(0, 0x08, 0x80);
  render(0, 100);
  render(1, 100);
  ym3812_timer_over(0, 0);
  EXPECT_EQ(render(0, 2000), render(1, 2000));
}

struct Calls {
  std::vector<std::pair<int, double>> timer;
  std::vector<std::pair<int, int>> irq;
  int updates = 0;
} calls;
void on_timer(int p, double period) { calls.timer.push_back({p, period}); }
void on_irq(int p, int line) { calls.irq.push_back({p, line}); }
void on_update(int, int) { calls.updates++; }

TEST_F(Chips, TimersStatusAndHandlers) {
  calls = Calls();
  ym3812_set_timer_handler(0, on_timer, 10);
  ym3812_set_irq_handler(0, on_irq, 20);
  ym3812_set_update_handler(0, on_update, 30);
  w(0, 0x02, 0x00);
  w(0, 0x04, 0x01);  // start timer 1
  EXPECT_EQ(calls.updates, 2) << "every data write first calls the update handler";
  ASSERT_EQ(calls.timer.size(), 1u);
  EXPECT_EQ(calls.timer[0].first, 10);
  EXPECT_NEAR(calls.timer[0].second, 1024 * 72.0 / 3579545, 1e-12);
  EXPECT_EQ(ym3812_timer_over(0, 0), 1);
  ASSERT_EQ(calls.irq.size(), 1u);
  EXPECT_EQ(calls.irq[0], std::make_pair(20, 1));
  EXPECT_EQ(ym3812_read(0) & 0xC0, 0xC0);
  EXPECT_EQ(ym3812_write(0, 0, 0x04), 1);
  EXPECT_EQ(ym3812_write(0, 1, 0x80), 0) << "flag reset clears the IRQ";
  ASSERT_EQ(calls.irq.size(), 2u);
  EXPECT_EQ(calls.irq[1], std::make_pair(20, 0));
  w(0, 0x04, 0x40);  // timer 1 masked, timers stopped
  EXPECT_EQ(ym3812_timer_over(0, 0), 0) << "a masked flag raises no IRQ";
  ASSERT_EQ(calls.timer.size(), 4u);
  EXPECT_EQ(calls.timer[2].second, 0.0) << "stopping a timer reports period 0";
}

TEST(Ym3812Lifecycle, CreateAndDestroyContract) {
  ym3812_destroy();
  EXPECT_EQ(ym3812_create(2, 3579545, 44100), 0);
  carrier_tone(1, 0, 580, 4);
  EXPECT_EQ(ym3812_create(2, 3579545, 44100), -1) << "chips already exist";
  EXPECT_GT(qztest::peak_abs(as_double(render(1, 2000))), 4000) << "existing chips untouched";
  EXPECT_EQ(ym3812_destroy(), 2);
  EXPECT_EQ(ym3812_destroy(), 0);

  EXPECT_EQ(ym3812_create(0, 3579545, 44100), 0);
  EXPECT_EQ(ym3812_chip_count(), 0);
  EXPECT_EQ(ym3812_create(3, 3579545, 44100), -1) << "only two slots";
  EXPECT_EQ(ym3812_chip_count(), 0) << "a failed create leaves no chip";

  // One chip, as the S98 device makes it at its own clock.
  EXPECT_EQ(ym3812_create(1, 3579545, 44100), 0);
  std::vector<int16_t> none(8, 5);
  ym3812_update(1, none.data(), 8);
  EXPECT_EQ(none[0], 5) << "chip 1 does not exist";
  EXPECT_EQ(ym3812_write(1, 0, 0x20), 0);
  carrier_tone(0, 0, 580, 4);
  EXPECT_NEAR(qztest::pitch_hz(as_double(render(0, 22050))), 439.99, 0.5);
  EXPECT_EQ(ym3812_create(1, 3579545, 44100), -1);
  EXPECT_EQ(ym3812_destroy(), 1);
  EXPECT_EQ(ym3812_create(2, 3579545, 44100), 0) << "a create after destroy works";
  EXPECT_EQ(ym3812_destroy(), 2);
}

TEST_F(Chips, ResetSilencesAndClearsRegisters) {
  carrier_tone(0, 0, 580, 4);
  render(0, 100);
  ym3812_reset(0);
  auto s = render(0, 1000);
  EXPECT_EQ(qztest::peak_abs(as_double(s)), 0);
}

}  // namespace
