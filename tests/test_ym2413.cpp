// YM2413 emulator: pitch, levels, key on/off, rhythm section, stereo routing, shared tables.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sound/ym2413/ym2413.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kClock = 3579545;
constexpr uint32_t kRate = 44100;

struct Reg {
  uint32_t reg, value;
};

void write_all(ym2413_chip *c, const std::vector<Reg> &regs) {
  for (const Reg &r : regs) ym2413_write_reg(c, r.reg, r.value);
}

std::vector<double> render_mono(ym2413_chip *c, int n) {
  std::vector<double> out(n);
  for (int i = 0; i < n; i++) out[i] = ym2413_update(c);
  return out;
}

std::vector<double> tail(const std::vector<double> &x, size_t from) {
  return std::vector<double>(x.begin() + long(from), x.end());
}

// User instrument as a plain sine: modulator TL 63, carrier ML 1, AR 15, EG 1.
const std::vector<Reg> kSineInstrument = {
    {0x00, 0x21}, {0x01, 0x21}, {0x02, 0x3F}, {0x03, 0x00},
    {0x04, 0xF0}, {0x05, 0xF0}, {0x06, 0x00}, {0x07, 0x00},
};

// Channel ch on the user instrument at volume attenuation vol, F-number fnum, block.
std::vector<Reg> note(int ch, uint32_t fnum, uint32_t block, uint32_t vol) {
  return {{0x30u + ch, vol & 15},
          {0x10u + ch, fnum & 0xFF},
          {0x20u + ch, 0x10 | (block << 1) | (fnum >> 8)}};
}

ym2413_chip *sine_chip(uint32_t clock = kClock, int quality = 0, uint32_t vol = 0) {
  ym2413_chip *c = ym2413_create(clock, kRate);
  EXPECT_NE(c, nullptr);
  if (quality) ym2413_set_quality(c, 1);
  write_all(c, kSineInstrument);
  write_all(c, note(0, 0x120, 4, vol));
  return c;
}

double measured_pitch(ym2413_chip *c) { return qztest::pitch_hz(tail(render_mono(c, 22050), 2000)); }

double db(double a, double b) { return 20.0 * std::log10(a / b); }

}  // namespace

TEST(Ym2413, SinePitchWithAndWithoutQualityMode) {
  const double expected = 0x120 * 16 * (kClock / 72.0) / (1 << 19);  // 436.96 Hz
  EXPECT_NEAR(expected, 436.96, 0.01);
  for (int quality : {0, 1}) {
    ym2413_chip *c = sine_chip(kClock, quality);
    const double hz = measured_pitch(c);
    EXPECT_NEAR(hz, expected, expected * 0.001) << "quality " << quality;
    ym2413_destroy(c);
  }
}

TEST(Ym2413, VolumeStepsAreThreeDecibels) {
  std::vector<double> level;
  for (uint32_t vol = 0; vol < 6; vol++) {
    ym2413_chip *c = sine_chip(kClock, 0, vol);
    level.push_back(qztest::rms(tail(render_mono(c, 8000), 2000)));
    ym2413_destroy(c);
  }
  EXPECT_GT(level[0], 800.0);
  for (size_t i = 1; i < level.size(); i++) EXPECT_NEAR(db(level[i - 1], level[i]), 3.0, 0.3) << i;
}

TEST(Ym2413, SilentAfterCreateAndKeyOnOffExample) {
  ym2413_chip *c = ym2413_create(kClock, kRate);
  EXPECT_EQ(qztest::peak_abs(render_mono(c, 4410)), 0.0);
  write_all(c, {{0x30, 0x10}, {0x10, 0xAC}, {0x20, 0x14}});
  const double early = qztest::rms(render_mono(c, 4410));
  render_mono(c, 44100);
  const double late = qztest::rms(render_mono(c, 4410));
  EXPECT_GT(early, 100.0);
  EXPECT_GT(late, 100.0);  // sustained instrument: the note stays while keyed
  ym2413_write_reg(c, 0x20, 0x04);  // key off, same block
  render_mono(c, 44100 * 2);
  EXPECT_LT(qztest::peak_abs(render_mono(c, 4410)), 2.0);
  ym2413_destroy(c);
}

TEST(Ym2413, RegistersAreTakenModulo64AndPortLatches) {
  ym2413_chip *a = ym2413_create(kClock, kRate);
  ym2413_chip *b = ym2413_create(kClock, kRate);
  ym2413_chip *p = ym2413_create(kClock, kRate);
  write_all(a, kSineInstrument);
  write_all(a, note(0, 0x120, 4, 0));
  for (const Reg &r : kSineInstrument) ym2413_write_reg(b, r.reg + 0x40, r.value);
  for (const Reg &r : note(0, 0x120, 4, 0)) ym2413_write_reg(b, r.reg + 0xC0, r.value);
  // Odd port before any address write goes to register 0.
  ym2413_write_port(p, 1, kSineInstrument[0].value);
  for (size_t i = 1; i < kSineInstrument.size(); i++) {
    ym2413_write_port(p, 0x7C, kSineInstrument[i].reg);
    ym2413_write_port(p, 0x7D, kSineInstrument[i].value);
  }
  for (const Reg &r : note(0, 0x120, 4, 0)) {
    ym2413_write_port(p, 0xF0, r.reg);
    ym2413_write_port(p, 0xF1, r.value);
  }
  const auto ya = render_mono(a, 4000), yb = render_mono(b, 4000), yp = render_mono(p, 4000);
  EXPECT_EQ(ya, yb);
  EXPECT_EQ(ya, yp);
  EXPECT_GT(qztest::rms(ya), 100.0);
  ym2413_destroy(a);
  ym2413_destroy(b);
  ym2413_destroy(p);
}

TEST(Ym2413, PatchSetsLoadModuloTwoAndMatchTheirDumps) {
  // A few instruments of each built-in set, byte for byte.
  const uint8_t set0_1[8] = {0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x07, 0x17};
  const uint8_t set0_18[8] = {0x25, 0x18, 0x00, 0x00, 0xF8, 0xDA, 0xF8, 0x55};
  const uint8_t set1_3[8] = {0x01, 0x12, 0x1B, 0x06, 0xFF, 0xD2, 0x00, 0x32};
  const uint8_t set1_16[8] = {0x04, 0x21, 0x28, 0x00, 0xDF, 0xF8, 0xFF, 0xF8};
  struct Case {
    int set, inst;
    const uint8_t *bytes;
  } cases[] = {{0, 1, set0_1}, {0, 18, set0_18}, {1, 3, set1_3}, {1, 16, set1_16}, {3, 3, set1_3}};
  for (const Case &k : cases) {
    ym2413_patch p[2];
    ym2413_get_default_patch(k.set, 2 * k.inst, &p[0]);
    ym2413_get_default_patch(k.set, 2 * k.inst + 1, &p[1]);
    uint8_t dump[8];
    ym2413_patch_to_dump(p, dump);
    for (int i = 0; i < 8; i++) EXPECT_EQ(dump[i], k.bytes[i]) << k.set << "/" << k.inst << " byte " << i;
  }
  // Set 3 plays as set 1, and differently from set 0.
  std::vector<double> out[3];
  const int sets[3] = {1, 3, 0};
  for (int i = 0; i < 3; i++) {
    ym2413_chip *c = ym2413_create(kClock, kRate);
    ym2413_load_patch_set(c, sets[i]);
    write_all(c, {{0x30, 0x30}, {0x10, 0xAC}, {0x20, 0x14}});
    out[i] = render_mono(c, 4000);
    ym2413_destroy(c);
  }
  EXPECT_EQ(out[0], out[1]);
  EXPECT_NE(out[0], out[2]);
}

TEST(Ym2413, PatchesFromDumpActLikeTheUserRegisters) {
  uint8_t dumps[19 * 8] = {};
  for (size_t i = 0; i < kSineInstrument.size(); i++) dumps[8 + i] = uint8_t(kSineInstrument[i].value);
  ym2413_chip *a = ym2413_create(kClock, kRate);
  ym2413_chip *b = ym2413_create(kClock, kRate);
  write_all(a, kSineInstrument);
  write_all(a, note(0, 0x120, 4, 0));
  ym2413_set_patches_from_dump(b, dumps);  // the sine as instrument 1
  write_all(b, {{0x30, 0x10}, {0x10, 0x20}, {0x20, 0x19}});
  EXPECT_EQ(render_mono(a, 4000), render_mono(b, 4000));
  ym2413_destroy(a);
  ym2413_destroy(b);
}

TEST(Ym2413, RhythmSection) {
  ym2413_chip *c = ym2413_create(kClock, kRate);
  write_all(c, {{0x16, 0x20}, {0x26, 0x05}, {0x17, 0x50}, {0x27, 0x05}, {0x18, 0xC0}, {0x28, 0x01}});
  ym2413_write_reg(c, 0x0E, 0x20);
  EXPECT_EQ(qztest::peak_abs(render_mono(c, 4410)), 0.0) << "entering rhythm mode sounds nothing";
  ym2413_write_reg(c, 0x0E, 0x30);  // bass drum
  const double bd_loud = qztest::rms(render_mono(c, 2205));
  EXPECT_GT(bd_loud, 100.0);
  ym2413_write_reg(c, 0x0E, 0x20);
  render_mono(c, 44100);
  ym2413_write_reg(c, 0x36, 0x04);  // bass-drum volume attenuation 4 (12 dB)
  ym2413_write_reg(c, 0x0E, 0x30);
  const double bd_quiet = qztest::rms(render_mono(c, 2205));
  EXPECT_NEAR(db(bd_loud, bd_quiet), 12.0, 0.5);

  // High-hat volume from 0x37's high nibble, snare from its low nibble (3 dB per step).
  auto drum_level = [](uint32_t r37, uint32_t keys, uint32_t mask) {
    ym2413_chip *d = ym2413_create(kClock, kRate);
    write_all(d, {{0x17, 0x50}, {0x27, 0x05}, {0x18, 0xC0}, {0x28, 0x01}, {0x0E, 0x20}});
    ym2413_write_reg(d, 0x37, r37);
    ym2413_set_mask(d, mask);
    ym2413_write_reg(d, 0x0E, 0x20 | keys);
    const double level = qztest::rms(render_mono(d, 2205));
    ym2413_destroy(d);
    return level;
  };
  const uint32_t only_hh = 0x3FFF & ~(1u << 9), only_sd = 0x3FFF & ~(1u << 12);
  EXPECT_NEAR(db(drum_level(0x00, 0x01, only_hh), drum_level(0x5A, 0x01, only_hh)), 15.0, 0.5);
  EXPECT_NEAR(db(drum_level(0x00, 0x08, only_sd), drum_level(0x5A, 0x08, only_sd)), 30.0, 0.5);
  // Mask bits: muting the bass drum (bit 13) silences it.
  EXPECT_EQ(drum_level(0x00, 0x10, 1u << 13), 0.0);

  // Channel 7 leaves the rhythm section only once not both the high-hat and the snare are
  // keyed: with both keyed it stays (still sounding) until the next update.
  for (uint32_t keys : {0x09u, 0x01u}) {
    ym2413_chip *d = ym2413_create(kClock, kRate);
    write_all(d, {{0x17, 0x50}, {0x27, 0x05}, {0x0E, 0x20}});
    ym2413_set_mask(d, 0x3FFF & ~((1u << 9) | (1u << 12)));
    ym2413_write_reg(d, 0x0E, 0x20 | keys);
    EXPECT_GT(qztest::rms(render_mono(d, 2205)), 10.0);
    ym2413_write_reg(d, 0x0E, 0x00);
    const double after_one = qztest::rms(render_mono(d, 2205));
    if (keys == 0x09) EXPECT_GT(after_one, 10.0) << "still rhythmic";
    else EXPECT_EQ(after_one, 0.0) << "left at once";
    ym2413_write_reg(d, 0x0E, 0x00);
    EXPECT_EQ(qztest::rms(render_mono(d, 2205)), 0.0);
    ym2413_destroy(d);
  }

  // Leaving rhythm mode gives channels 6 to 8 back as melodic channels.
  ym2413_write_reg(c, 0x0E, 0x00);
  render_mono(c, 100);
  write_all(c, {{0x00, 0x21}, {0x01, 0x21}, {0x02, 0x3F}, {0x03, 0x00}, {0x04, 0xF0}, {0x05, 0xF0},
                {0x06, 0x00}, {0x07, 0x00}});
  write_all(c, note(7, 0x120, 4, 0));
  const double hz = qztest::pitch_hz(tail(render_mono(c, 22050), 2000));
  EXPECT_NEAR(hz, 436.96, 0.5);
  ym2413_destroy(c);
}

// At a clock far above the chip's own, one envelope step can overshoot the attack curve:
// every look-up stays inside its table, and the drums still sound and decay.
TEST(Ym2413, HugeClockKeepsTheEnvelopeInsideItsTables) {
  for (uint32_t clock : {561000000u, 0x7FFFFFFFu}) {
    ym2413_chip *c = ym2413_create(clock, kRate);
    ASSERT_NE(c, nullptr);
    write_all(c, {{0x00, 0x21}, {0x01, 0x21}, {0x04, 0xE0}, {0x05, 0xE0}, {0x16, 0x20}, {0x26, 0x05},
                  {0x17, 0x50}, {0x27, 0x05}, {0x18, 0xC0}, {0x28, 0x01}});
    ym2413_write_reg(c, 0x0E, 0x3F);  // rhythm mode, every drum keyed
    std::vector<double> out = render_mono(c, 4410);
    ym2413_write_reg(c, 0x0E, 0x20);  // keyed off during the attack
    std::vector<double> more = render_mono(c, 4410);
    out.insert(out.end(), more.begin(), more.end());
    for (double v : out) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 32768.0);
    ym2413_destroy(c);
  }
}

TEST(Ym2413, MaskMutesChannelsAndReturnsPreviousMask) {
  EXPECT_EQ(ym2413_set_mask(nullptr, 5), 0u);
  ym2413_chip *c = sine_chip();
  EXPECT_EQ(ym2413_set_mask(c, 1), 0u);
  EXPECT_EQ(qztest::peak_abs(render_mono(c, 2000)), 0.0);
  EXPECT_EQ(ym2413_toggle_mask(c, 3), 1u);  // now bit 1 only: channel 0 audible
  EXPECT_GT(qztest::rms(render_mono(c, 2000)), 100.0);
  EXPECT_EQ(ym2413_set_mask(c, 0), 2u);
  ym2413_destroy(c);
}

TEST(Ym2413, StereoRoutingByPan) {
  // After reset everything sounds on output 0.
  ym2413_chip *c = sine_chip();
  write_all(c, {{0x0E, 0x20}, {0x0E, 0x3F}});
  double left = 0, right = 0;
  for (int i = 0; i < 4000; i++) {
    int32_t o[2];
    ym2413_update_stereo(c, o);
    left += std::fabs(double(o[0]));
    right += std::fabs(double(o[1]));
  }
  EXPECT_GT(left, 1e5);
  EXPECT_EQ(right, 0.0);
  ym2413_destroy(c);

  // With every pan 3 both outputs equal the mono output of a twin chip.
  for (int quality : {0, 1}) {
    ym2413_chip *s = sine_chip(kClock, quality);
    ym2413_chip *m = sine_chip(kClock, quality);
    for (ym2413_chip *x : {s, m}) {
      write_all(x, note(3, 0x1A0, 3, 2));
      write_all(x, {{0x0E, 0x20}, {0x0E, 0x3F}});
    }
    for (uint32_t e = 0; e < 14; e++) ym2413_set_pan(s, e + 16, 3 + 4);  // taken modulo 16 / & 3
    int mismatches = 0;
    for (int i = 0; i < 4000; i++) {
      int32_t o[2];
      ym2413_update_stereo(s, o);
      const int32_t mono = ym2413_update(m);
      if (o[0] != o[1] || o[0] != mono) mismatches++;
    }
    EXPECT_EQ(mismatches, 0) << "quality " << quality;
    ym2413_destroy(s);
    ym2413_destroy(m);
  }

  // Pan 1 feeds only output 1.
  ym2413_chip *r = sine_chip();
  ym2413_set_pan(r, 0, 1);
  left = right = 0;
  for (int i = 0; i < 4000; i++) {
    int32_t o[2];
    ym2413_update_stereo(r, o);
    left += std::fabs(double(o[0]));
    right += std::fabs(double(o[1]));
  }
  EXPECT_EQ(left, 0.0);
  EXPECT_GT(right, 1e5);
  ym2413_destroy(r);
}

TEST(Ym2413, SharedTablesFollowClockRateAndQuality) {
  ym2413_chip *a = sine_chip(kClock);
  const double alone = measured_pitch(a);
  ym2413_destroy(a);
  ym2413_chip *b = sine_chip(kClock * 2);
  EXPECT_NEAR(measured_pitch(b), alone * 2, alone * 0.002);
  ym2413_destroy(b);
  ym2413_chip *c = sine_chip(kClock);
  EXPECT_NEAR(measured_pitch(c), alone, alone * 0.0005);
  ym2413_destroy(c);
  // A chip in quality mode, then a new plain chip at the same clock and rate.
  ym2413_chip *q = sine_chip(kClock, 1);
  EXPECT_NEAR(measured_pitch(q), alone, alone * 0.001);
  ym2413_chip *d = sine_chip(kClock);
  EXPECT_NEAR(measured_pitch(d), alone, alone * 0.0005);
  ym2413_destroy(q);
  ym2413_destroy(d);
}

TEST(Ym2413, ResetOfNoChipDoesNothingAndResetSilences) {
  ym2413_reset(nullptr);
  ym2413_chip *c = sine_chip();
  EXPECT_GT(qztest::rms(render_mono(c, 2000)), 100.0);
  ym2413_reset(c);
  EXPECT_EQ(qztest::peak_abs(render_mono(c, 2000)), 0.0);
  // The user instrument registers were written with 0 by the reset; set it up again.
  write_all(c, kSineInstrument);
  write_all(c, note(0, 0x120, 4, 0));
  EXPECT_NEAR(measured_pitch(c), 436.96, 0.5);
  ym2413_destroy(c);
}

TEST(Ym2413, KeyOffDuringAttackReleasesFromTheAttackLevel) {
  // Slow attack: a key off part-way must not jump to full level or to silence.
  ym2413_chip *c = ym2413_create(kClock, kRate);
  write_all(c, {{0x00, 0x21}, {0x01, 0x21}, {0x02, 0x3F}, {0x03, 0x00}, {0x04, 0xF0}, {0x05, 0x40},
                {0x06, 0x00}, {0x07, 0x04}});
  write_all(c, note(0, 0x120, 4, 0));
  const auto attack = render_mono(c, 3000);
  const double before = qztest::rms(tail(attack, 2500));
  ym2413_write_reg(c, 0x20, 0x09);  // key off
  const double after = qztest::rms(render_mono(c, 500));
  EXPECT_GT(before, 10.0);
  EXPECT_LT(before, 1500.0);
  EXPECT_NEAR(db(before, after), 0.0, 3.0);
  ym2413_destroy(c);
}

TEST(Ym2413, AttackRatesAndSustainLevel15) {
  // Carrier AR/DR in register 0x05, SL/RR in 0x07; everything else as the sine instrument.
  auto level = [](uint8_t ar_dr, uint8_t sl_rr, int skip, int n) {
    ym2413_chip *c = ym2413_create(kClock, kRate);
    write_all(c, kSineInstrument);
    write_all(c, {{0x05, ar_dr}, {0x07, sl_rr}});
    write_all(c, note(0, 0x120, 4, 0));
    render_mono(c, skip);
    const double peak = qztest::peak_abs(render_mono(c, n));
    ym2413_destroy(c);
    return peak;
  };
  EXPECT_GT(level(0xF0, 0x00, 0, 30), 1900.0) << "AR 15: full level at once";
  EXPECT_EQ(level(0x00, 0x00, 0, 4410), 0.0) << "AR 0: silent in the attack";
  EXPECT_GT(level(0xF8, 0x00, 22050, 200), 1900.0) << "SL 0 holds full level";
  EXPECT_LT(level(0xF8, 0xF0, 22050, 200), 2.0) << "SL 15: the decay runs to silence";
}
