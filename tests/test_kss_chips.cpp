// The MSX engine's sound chips: PSG, SN76489, SCC and Y8950 with its ADPCM unit, driven
// through their registers and measured as a listener would (pitch, range, envelope).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "sound/psg_kss/psg_kss.h"
#include "sound/scc/scc.h"
#include "sound/sng_kss/sng_kss.h"
#include "sound/y8950/y8950.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kClock = 3579545, kRate = 44100;

template <typename F>
std::vector<double> render(F next, int n = 44100) {
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i) v[i] = next();
  return v;
}

TEST(KssPsg, PitchRangeAndFixedLevels) {
  PSG *p = PSG_new(kClock, kRate);
  PSG_reset(p);
  PSG_writeReg(p, 0, 254);
  PSG_writeReg(p, 7, 0x3E);
  PSG_writeReg(p, 8, 15);
  EXPECT_NEAR(qztest::pitch_hz(render([&] { return PSG_calc(p); })), 440.40, 0.05);
  // All channels on, tone and noise off: the top of the range.
  PSG_writeReg(p, 7, 0x3F);
  PSG_writeReg(p, 9, 15);
  PSG_writeReg(p, 10, 15);
  EXPECT_EQ(PSG_calc(p), 12240);
  PSG_writeReg(p, 8, 1), PSG_writeReg(p, 9, 0), PSG_writeReg(p, 10, 0);
  EXPECT_EQ(PSG_calc(p), 16);  // volume 1 reads entry 2
  PSG_writeReg(p, 16, 0xFF);   // no register 16
  EXPECT_EQ(PSG_readReg(p, 16), 0u);
  PSG_writeIO(p, 0, 31);  // but the port can latch it
  EXPECT_EQ(p->adr, 31u);
  PSG_delete(p);
}

TEST(KssPsg, EnvelopeShapesAfterOneRamp) {
  struct Case {
    uint32_t shape;
    bool stopped;
    uint32_t level;
  };
  const Case cases[] = {{0x00, true, 0},  {0x04, true, 0},  {0x09, true, 0},  {0x0F, true, 0},
                        {0x0B, true, 31}, {0x0D, true, 31}, {0x08, false, 0}, {0x0C, false, 0},
                        {0x0A, false, 0}, {0x0E, false, 0}};
  for (const Case &k : cases) {
    PSG *p = PSG_new(kClock, kRate);
    PSG_reset(p);
    PSG_writeReg(p, 11, 1);
    PSG_writeReg(p, 13, k.shape);
    EXPECT_EQ(p->env_level, (k.shape & 4) ? 0u : 31u);
    // Period 1 steps the envelope about five times a sample: nine samples are one ramp
    // and part of the next.
    for (int i = 0; i < 9; ++i) PSG_calc(p);
    EXPECT_EQ(bool(p->env_stop), k.stopped) << k.shape;
    if (k.stopped) {
      EXPECT_EQ(p->env_level, k.level) << k.shape;
    }
    PSG_delete(p);
  }
}

TEST(KssSng, PitchRangeAndNoisePeriod) {
  SNG *s = SNG_new(kClock, kRate);
  SNG_reset(s);
  EXPECT_EQ(SNG_calc(s), 0);  // fresh: all four silent
  SNG_writeIO(s, 0x80 | (254 & 15));
  SNG_writeIO(s, 254 >> 4);
  SNG_writeIO(s, 0x90);
  EXPECT_NEAR(qztest::pitch_hz(render([&] { return SNG_calc(s); })), 440.40, 0.05);
  // Noise control 3 takes channel 2's period at the write.
  SNG_writeIO(s, 0xC0 | 5);
  SNG_writeIO(s, 0x10);
  SNG_writeIO(s, 0xE3);
  EXPECT_EQ(s->noise_freq, 0x105u);
  SNG_writeIO(s, 0xC0 | 1);
  EXPECT_EQ(s->noise_freq, 0x105u);
  // Data after a noise latch changes nothing; after a volume latch it sets bits 4-9.
  SNG_writeIO(s, 0xF0);
  SNG_writeIO(s, 0x3F);
  EXPECT_EQ(s->freq[2], 0x101u);
  SNG_writeIO(s, 0xB0);
  SNG_writeIO(s, 0x01);
  EXPECT_EQ(s->freq[1], 0x010u | 0x00u);
  // Top of the range: all tones at period 1 and noise on full.
  SNG_reset(s);
  for (uint32_t c = 0; c < 3; ++c) SNG_writeIO(s, 0x90 | (c << 5));
  SNG_writeIO(s, 0xF0);
  int32_t top = 0;
  for (int i = 0; i < 2000; ++i) top = std::max<int32_t>(top, SNG_calc(s));
  EXPECT_EQ(top, 16320);
  SNG_delete(s);
}

TEST(KssScc, PitchRangeSharingAndEnables) {
  SCC *s = SCC_new(kClock, kRate);
  SCC_reset(s);
  for (int i = 0; i < 32; ++i) SCC_write(s, 0x9800 + i, i < 16 ? 127 : 0x80);
  SCC_write(s, 0x9880, 253);
  SCC_write(s, 0x988A, 15);
  SCC_write(s, 0x988F, 0x01);
  EXPECT_NEAR(qztest::pitch_hz(render([&] { return SCC_calc(s); })), 440.40, 0.05);
  // Full range: all five channels on one sample value.
  SCC_reset(s);
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 32; ++i) SCC_write(s, 0x9800 + 32 * c + i, 0x80);
  for (int c = 0; c < 5; ++c) SCC_write(s, 0x988A + c, 15);
  EXPECT_EQ(s->wave[4][7], -128);  // channel 4 shares channel 3's waveform in mode 0
  EXPECT_EQ(SCC_calc(s), -9600);
  for (int c = 0; c < 4; ++c)
    for (int i = 0; i < 32; ++i) SCC_write(s, 0x9800 + 32 * c + i, 127);
  EXPECT_EQ(SCC_calc(s), 9520);
  // The enhanced window is not the standard chip's.
  SCC_write(s, 0xB800, 0);
  EXPECT_EQ(s->wave[0][0], 127);
  // Disabling takes effect at the end of a waveform cycle.
  SCC_write(s, 0x9880, 100);
  SCC_write(s, 0x988F, 0x00);
  EXPECT_NE(SCC_calc(s), 9520 - 9520);
  for (int i = 0; i < 200; ++i) SCC_calc(s);
  EXPECT_EQ(s->ch_enable & 1, 0u);
  // A reset clears only samples 0-4.
  SCC_reset(s);
  EXPECT_EQ(s->wave[0][4], 0);
  EXPECT_EQ(s->wave[0][5], 127);
  // Test register bit 6 freezes waveforms and rotates them.
  SCC_write(s, 0x98E0, 0x40);
  SCC_write(s, 0x9800, 1);
  EXPECT_EQ(s->wave[0][0], 0);
  SCC_delete(s);
}

// Y8950 channel 0: carrier alone (modulator never leaves attack), sustained.
void y8950_tone(Y8950 *y, uint32_t fnum, uint32_t block) {
  Y8950_writeReg(y, 0x23, 0x21);  // carrier EG, ML 1
  Y8950_writeReg(y, 0x43, 0x00);
  Y8950_writeReg(y, 0x63, 0xF0);  // AR 15
  Y8950_writeReg(y, 0x83, 0x00);
  Y8950_writeReg(y, 0xA0, fnum & 0xFF);
  Y8950_writeReg(y, 0xB0, 0x20 | (block << 2) | (fnum >> 8));
}

TEST(KssY8950, SinePitchPeakAndRhythmSilence) {
  Y8950 *y = Y8950_new(kClock, kRate);
  EXPECT_EQ(Y8950_calc(y), 0);
  y8950_tone(y, 580, 4);
  const std::vector<double> v = render([&] { return Y8950_calc(y); });
  EXPECT_NEAR(qztest::pitch_hz(v), 440.00, 0.05);
  EXPECT_EQ(*std::max_element(v.begin(), v.end()), 2047);
  // Rhythm mode silences channels 6-8 only.
  Y8950_reset(y);
  Y8950_writeReg(y, 0xBD, 0x20);
  Y8950_writeReg(y, 0x33, 0x21), Y8950_writeReg(y, 0x73, 0xF0);  // channel 6 carrier is slot 19
  Y8950_writeReg(y, 0xA6, 0x40), Y8950_writeReg(y, 0xB6, 0x31);
  double peak = 0;
  for (int i = 0; i < 2000; ++i) peak = std::max(peak, double(Y8950_calc(y)));
  EXPECT_EQ(peak, 0);
  Y8950_writeReg(y, 0xBD, 0x00);
  for (int i = 0; i < 2000; ++i) peak = std::max(peak, double(Y8950_calc(y)));
  EXPECT_GT(peak, 1000);
  Y8950_delete(y);
}

TEST(KssY8950, KeyOffDuringAttackGoesThroughTheCurve) {
  Y8950 *y = Y8950_new(kClock, kRate);
  Y8950_writeReg(y, 0x23, 0x01);
  Y8950_writeReg(y, 0x63, 0x50);  // slow attack
  Y8950_writeReg(y, 0x83, 0x0F);
  Y8950_writeReg(y, 0xA0, 0x40);
  Y8950_writeReg(y, 0xB0, 0x31);
  for (int i = 0; i < 100; ++i) Y8950_calc(y);
  const uint32_t heard = y->slot[1].egout;  // attenuation on the attack curve
  ASSERT_GT(y->slot[1].eg_phase >> 14, 0u);
  ASSERT_NE(y->slot[1].eg_phase >> 14, heard);
  Y8950_writeReg(y, 0xB0, 0x11);
  EXPECT_EQ(y->slot[1].eg_phase >> 14, heard);  // the release starts where the attack was heard
  EXPECT_EQ(y->slot[1].eg_mode, 5u);
  Y8950_delete(y);
}

TEST(KssY8950, AdpcmWritePlaybackAndStatus) {
  Y8950 *y = Y8950_new(kClock, kRate);
  Y8950_writeIO(y, 0xC0, 0x07);
  Y8950_writeIO(y, 0xC1, 0x60);
  Y8950_writeIO(y, 0xC0, 0x0F);
  for (int i = 0; i < 16; ++i) Y8950_writeIO(y, 0xC1, 0x77);  // rising nibbles
  EXPECT_EQ(Y8950_status(y), 0x88u);
  EXPECT_EQ(y->adpcm->ram[0], 0x77);
  EXPECT_EQ(y->adpcm->play_addr, 32u);
  Y8950_writeIO(y, 0xC0, 0x0F);
  EXPECT_EQ(Y8950_readIO(y), 0x77u);
  // Play start 0 to stop 8 (64 nibbles) at a fast rate, no repeat.
  Y8950_writeReg(y, 0x04, 0x80);  // register 0x04 is only the Y8950's own
  EXPECT_EQ(Y8950_status(y), 0x88u);
  Y8950_writeReg(y, 0x09, 0), Y8950_writeReg(y, 0x0A, 0);
  Y8950_writeReg(y, 0x0B, 4), Y8950_writeReg(y, 0x0C, 0);
  Y8950_writeReg(y, 0x10, 0x00), Y8950_writeReg(y, 0x11, 0xC0);
  Y8950_writeReg(y, 0x12, 0xFF);
  Y8950_writeReg(y, 0x07, 0x80);
  int32_t peak = 0;
  for (int i = 0; i < 200; ++i) peak = std::max<int32_t>(peak, Y8950_calc(y));
  EXPECT_GT(peak, 100);
  EXPECT_EQ(Y8950_status(y), 0x98u);
  EXPECT_EQ(y->adpcm->play_flag, 0u);
  // Bit 3 mutes and holds playback.
  Y8950_writeReg(y, 0x07, 0x98);
  const uint32_t at = y->adpcm->play_addr;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Y8950_calc(y), 0);
  EXPECT_EQ(y->adpcm->play_addr, at);
  Y8950_delete(y);
}

TEST(KssY8950, AdpcmStatusRegisterThroughTheUnit) {
  ADPCM *a = ADPCM_new(kClock, kRate);
  ADPCM_writeReg(a, 0x07, 0x60);
  ADPCM_writeReg(a, 0x0F, 0x12);
  EXPECT_EQ(ADPCM_status(a), 0x88u);
  ADPCM_writeReg(a, 0x04, 0x80);
  EXPECT_EQ(ADPCM_status(a), 0u);
  EXPECT_EQ(a->reg[0x04], 0x18);
  // With register 0x08 selecting the second memory, data writes land there.
  ADPCM_writeReg(a, 0x08, 0x01);
  ADPCM_writeReg(a, 0x0F, 0x34);
  EXPECT_EQ(a->rom[1], 0x34);
  ADPCM_delete(a);
}

// Run mode (a block rendered in runs between register writes) must give exactly what one
// call per sample gives, with each write landing before the sample of its frame.
TEST(KssChipRuns, MatchSampleBySample) {
  struct Case {
    const char *name;
    uint32_t rate;
    bool quality, writes;
    uint32_t psg_mask, scc_mask;
  };
  // At 8000 Hz the SCC's high pitch steps past 2^27, where a cycle end no longer clears
  // the counter: runs without writes keep the counters as they are.
  const Case cases[] = {{"plain", kRate, false, true, 0, 0},
                        {"masked", kRate, false, true, 2, 0x12},
                        {"quality", kRate, true, true, 0, 0},
                        {"8000 Hz", 8000, false, false, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PSG *ref = PSG_new(kClock, c.rate), *run = PSG_new(kClock, c.rate);
    SCC *sref = SCC_new(kClock, c.rate), *srun = SCC_new(kClock, c.rate);
    PSG_reset(ref), PSG_reset(run), SCC_reset(sref), SCC_reset(srun);
    PSG_setQuality(ref, c.quality), PSG_setQuality(run, c.quality);
    SCC_setQuality(sref, c.quality), SCC_setQuality(srun, c.quality);
    PSG_setMask(ref, c.psg_mask), PSG_setMask(run, c.psg_mask);
    SCC_setMask(sref, c.scc_mask), SCC_setMask(srun, c.scc_mask);
    for (SCC *s : {sref, srun}) {  // channel 0: a ramp at a high pitch
      for (uint32_t i = 0; i < 32; ++i) SCC_write(s, 0x9800 + i, i * 8);
      SCC_write(s, 0x9880, 10), SCC_write(s, 0x988A, 15);
    }
    uint32_t seed = 12345;
    auto rnd = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int block = 0; block < 60; ++block) {
      const uint32_t frames = 1 + rnd() % 1024;
      std::vector<int16_t> want(frames), got(frames), swant(frames), sgot(frames);
      uint32_t now = 0;
      PSG_begin_run(run, got.data(), &now);
      SCC_begin_run(srun, sgot.data(), &now);
      for (uint32_t i = 0; i < frames; ++i) {
        now = i;
        if (c.writes && rnd() % 40 == 0) {
          // PSG: small periods, envelope shapes, noise and mixer; SCC: waves, periods,
          // volumes, enables and the test register (rotation, refresh).
          const uint32_t reg = rnd() % 14, v = rnd() & 0xFF;
          const uint32_t val = reg == 13 ? v & 15 : (reg == 11 || reg == 12) ? v & 3 : (reg & 1) && reg < 6 ? 0 : v;
          PSG_writeReg(ref, reg, val), PSG_writeReg(run, reg, val);
          static const uint32_t kScc[] = {0x9800, 0x9860, 0x9880, 0x9883, 0x988A, 0x988D, 0x988F, 0x98E0};
          const uint32_t a = kScc[rnd() % 8] + rnd() % 4, w = a == 0x98E0 ? v & 0xE3 : v;
          SCC_write(sref, a, w), SCC_write(srun, a, w);
        }
        want[i] = PSG_calc(ref);
        swant[i] = SCC_calc(sref);
      }
      PSG_end_run(run, frames);
      SCC_end_run(srun, frames);
      ASSERT_EQ(want, got) << "PSG block " << block;
      ASSERT_EQ(swant, sgot) << "SCC block " << block;
      // and the same counters, which decide when later cycles end
      ASSERT_EQ(std::vector<uint32_t>(sref->count, sref->count + 5), std::vector<uint32_t>(srun->count, srun->count + 5));
      ASSERT_EQ(std::vector<uint32_t>(ref->count, ref->count + 3), std::vector<uint32_t>(run->count, run->count + 3));
    }
    PSG_delete(ref), PSG_delete(run), SCC_delete(sref), SCC_delete(srun);
  }
}

}  // namespace
