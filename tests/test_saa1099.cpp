// SAA1099 chip: amplitudes, pitch, envelope shapes and clocking, noise, the enable bit.
#include <gtest/gtest.h>

#include <vector>

#include "sound/saa1099/saa1099.h"

namespace {

void reg(int r, int v) {
  saa1099_write_control(0, r);
  saa1099_write_data(0, v);
}

struct Render {
  std::vector<int16_t> l, r;
  explicit Render(int n) : l(size_t(n)), r(size_t(n)) { saa1099_update(0, l.data(), r.data(), n); }
};

// Channel 0 at full amplitude on both sides, frequency f, octave o, tone on.
void tone0(int f, int o) {
  reg(0x00, 0xFF);
  reg(0x08, f);
  reg(0x10, o);
  reg(0x14, 0x01);
  reg(0x1C, 0x01);
}

TEST(Saa1099, AmplitudeNibblesGoThroughTheTable) {
  saa1099_reset();
  reg(0x00, 0x2F);
  EXPECT_EQ(saa1099_amplitude(0, 0), 30719);
  EXPECT_EQ(saa1099_amplitude(0, 1), 4095);
  reg(0x05, 0x81);
  EXPECT_EQ(saa1099_amplitude(5, 0), 2047);
  EXPECT_EQ(saa1099_amplitude(5, 1), 16383);
}

TEST(Saa1099, HalfWaveRateAndPitch) {
  saa1099_reset();
  tone0(255, 0);
  Render a(1);
  EXPECT_DOUBLE_EQ(saa1099_half_wave_rate(0), 31250.0 / 256.0);

  // 15625 × 2^3 / (511 − 227) = 440.14 Hz: count the rising edges over ten seconds.
  saa1099_reset();
  tone0(227, 3);
  Render b(441000);
  int rises = 0, peak = 0;
  for (size_t i = 1; i < b.l.size(); i++) {
    if (b.l[i - 1] <= 0 && b.l[i] > 0) rises++;
    peak = std::max(peak, int(b.l[i]));
    ASSERT_EQ(b.l[i], b.r[i]);
  }
  EXPECT_NEAR(rises / 10.0, 125000.0 / 284.0, 0.15);
  EXPECT_EQ(peak, 30719 / 6);  // 5119: full level with the envelope factor 16
}

TEST(Saa1099, NewFrequencyWaitsForTheNextHalfWave) {
  saa1099_reset();
  tone0(0, 0);  // 61.15 half-waves a second: 721 samples each
  Render a(10);
  reg(0x08, 255);
  reg(0x10, 7);
  Render b(700);
  EXPECT_DOUBLE_EQ(saa1099_half_wave_rate(0), 31250.0 / 511.0);
  Render c(30);
  EXPECT_DOUBLE_EQ(saa1099_half_wave_rate(0), double(31250 << 7) / 256.0);
}

TEST(Saa1099, FactorsStartAtZeroAndBecome16WhenADisabledGeneratorSteps) {
  saa1099_reset();
  EXPECT_EQ(saa1099_envelope_factor(0, 0), 0);
  tone0(0, 0);
  // The first sample toggles every wave (tones off included): channels 1 and 4 step the
  // disabled generators, whose factors become 16, too late for channel 0's first sample.
  Render a(2);
  for (int ch = 0; ch < 6; ch++) EXPECT_EQ(saa1099_envelope_factor(ch, ch & 1), 16);
  EXPECT_EQ(a.l[0], 0);
  EXPECT_EQ(a.l[1], 30719 / 6);
}

TEST(Saa1099, EnvelopeShapesAndStepping) {
  // Shape 2 (decay) steps from level 14 down to 0 and stays there.
  saa1099_reset();
  reg(0x18, 0x80 | 0x20 | (2 << 1));  // enabled, externally clocked
  std::vector<int> seen;
  for (int i = 0; i < 20; i++) {
    saa1099_write_control(0, 0x18);
    seen.push_back(saa1099_envelope_factor(0, 0));
  }
  EXPECT_EQ(seen[0], 14);
  EXPECT_EQ(seen[14], 0);
  EXPECT_EQ(seen[19], 0);

  // Steps run up to 63, then loop over 32-63: shape 7 rises in every quarter.
  saa1099_reset();
  reg(0x18, 0x80 | 0x20 | (7 << 1));
  std::vector<int> lv;
  for (int i = 0; i < 64 + 16; i++) {
    saa1099_write_control(0, 0x19);  // 0x19 clocks generator 0 as well
    lv.push_back(saa1099_envelope_factor(2, 0));
  }
  EXPECT_EQ(lv[62], 15);  // step 63
  EXPECT_EQ(lv[63], 0);   // step 32
  EXPECT_EQ(lv[64], 1);   // step 33

  // Shape 6 rises once: after the loop back to 32 it stays silent.
  saa1099_reset();
  reg(0x18, 0x80 | 0x20 | (6 << 1));
  for (int i = 0; i < 100; i++) saa1099_write_control(0, 0x18);
  EXPECT_EQ(saa1099_envelope_factor(1, 0), 0);

  // Three-bit resolution masks the lowest level bit; the right side can be inverted.
  saa1099_reset();
  reg(0x19, 0x80 | 0x20 | 0x10 | 0x01 | (1 << 1));  // generator 1, shape 1 (level 15)
  saa1099_write_control(0, 0x18);
  EXPECT_EQ(saa1099_envelope_factor(4, 0), 14);
  EXPECT_EQ(saa1099_envelope_factor(4, 1), 0);
  EXPECT_EQ(saa1099_envelope_factor(0, 0), 0);  // generator 0 not externally clocked
}

TEST(Saa1099, ExternalClockingReplacesTheToneClock) {
  saa1099_reset();
  reg(0x09, 255);
  reg(0x11, 0x77);  // channels 2 and 3 at octave 7; channel 1 keeps octave 0
  reg(0x1C, 0x01);
  // Selecting 0x18 steps nothing while the external-clock flag is clear.
  reg(0x18, 0x80 | (7 << 1));
  saa1099_write_control(0, 0x18);
  EXPECT_EQ(saa1099_envelope_factor(0, 0), 0);
  // Clocked by channel 1's half-waves: 122 a second.
  Render a(44100);
  EXPECT_NE(saa1099_envelope_factor(0, 0), 0);

  // Externally clocked: half-waves leave it alone.
  saa1099_reset();
  reg(0x09, 255);
  reg(0x1C, 0x01);
  reg(0x18, 0x80 | 0x20 | (7 << 1));
  Render b(44100);
  EXPECT_EQ(saa1099_envelope_factor(0, 0), 0);
  saa1099_write_control(0, 0x18);
  saa1099_write_control(0, 0x18);
  EXPECT_EQ(saa1099_envelope_factor(0, 0), 2);
}

TEST(Saa1099, NoiseOnlyChannelGivesNegativeHalfPulses) {
  saa1099_reset();
  reg(0x00, 0xFF);
  reg(0x15, 0x01);  // noise on channel 0, tone off
  reg(0x16, 0x00);  // 62500 shifts a second
  reg(0x1C, 0x01);
  Render a(44100);
  int neg = 0, zero = 0;
  for (size_t i = 1; i < a.l.size(); i++) {
    const int v = a.l[i];
    if (v == 0) zero++;
    else if (v == -(30719 * 16 / 32) / 6) neg++;  // −2559: the sum / 6 truncates toward zero
    else ADD_FAILURE() << "sample " << i << " = " << v;
  }
  EXPECT_GT(neg, 10000);
  EXPECT_GT(zero, 10000);
}

TEST(Saa1099, NoiseRatesSetTheRunLengths) {
  // Mean length of equal-valued runs grows as the shift rate falls.
  auto mean_run = [](int param) {
    saa1099_reset();
    reg(0x00, 0xFF);
    reg(0x08, 0);  // channel 0: 61 half-waves a second for parameter 3
    reg(0x15, 0x01);
    reg(0x16, param);
    reg(0x1C, 0x01);
    Render a(2);    // computes channel 0's rate, which parameter 3 takes at the next call
    Render b(44100);
    int changes = 0;
    for (size_t i = 1; i < b.l.size(); i++) changes += b.l[i] != b.l[i - 1];
    return 44100.0 / (changes + 1);
  };
  const double r0 = mean_run(0), r1 = mean_run(1), r2 = mean_run(2), r3 = mean_run(3);
  EXPECT_LT(r0, r1);
  EXPECT_LT(r1, r2);
  EXPECT_NEAR(r2, 2 * 44100.0 / 15625.0, 1.0);  // a changed bit every other shift
  EXPECT_GT(r3, 200.0);
}

TEST(Saa1099, SilentWithoutTheEnableBit) {
  saa1099_reset();
  tone0(200, 4);
  reg(0x15, 0x3F);
  reg(0x1C, 0x00);
  Render a(4410);
  for (size_t i = 0; i < a.l.size(); i++) ASSERT_TRUE(a.l[i] == 0 && a.r[i] == 0);
  // Bit 1 restarts every wave at level 0.
  reg(0x1C, 0x03);
  Render b(1);
  EXPECT_EQ(b.l[0], 0);
}

}  // namespace
