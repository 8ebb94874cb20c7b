// The FM generator's chips on their own: tables, clock ratios and the edge cases of the
// operator, the OPM, the OPN family, the SSG, ADPCM-B, OPN2 DAC and OPNB units.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sound/fm/fm.h"
#include "sound/opm/opm.h"
#include "sound/opn/opn.h"
#include "sound/opn/ssg.h"

namespace {

using Mix = std::vector<int32_t>;

template <class Chip>
Mix mix(Chip &c, uint32_t frames) {
  Mix m(size_t(frames) * 2, 0);
  c.MixInto(m.data(), frames);
  return m;
}

int32_t peak(const Mix &m) {
  int32_t p = 0;
  for (int32_t v : m) p = std::max(p, std::abs(v));
  return p;
}

// Operator 4 of an OPN-family channel alone, at full level, keyed on.
template <class Chip>
void opn_carrier(Chip &c, uint32_t bank, uint32_t ch, uint32_t fnum = 1038, uint32_t block = 4) {
  c.WriteRegister(bank + 0xB0 + ch, 0x07);
  c.WriteRegister(bank + 0xB4 + ch, 0xC0);
  c.WriteRegister(bank + 0x3C + ch, 0x01);
  c.WriteRegister(bank + 0x4C + ch, 0x00);
  c.WriteRegister(bank + 0x5C + ch, 0x1F);
  c.WriteRegister(bank + 0x8C + ch, 0x0F);
  c.WriteRegister(bank + 0xA4 + ch, (block << 3) | (fnum >> 8));
  c.WriteRegister(bank + 0xA0 + ch, fnum & 0xFF);
  c.WriteRegister(0x28, 0xF0 | (bank ? 4 : 0) | ch);
}

TEST(FmTables, ValuesByTheirRules) {
  const FM::Tables &t = FM::tables();
  EXPECT_EQ(t.exp[0], 8192);
  EXPECT_EQ(t.exp[1], -8192);
  EXPECT_EQ(t.exp[2], 8168);
  EXPECT_EQ(t.exp[512], 4096);
  EXPECT_EQ(t.exp[513], -4096);
  EXPECT_EQ(t.sine[0], 4276);
  EXPECT_EQ(t.sine[255], 2);
  EXPECT_EQ(t.sine[512], 4277);
  const int32_t kf[] = {65536, 65595, 65654, 65713};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.keyfrac[i], kf[i]);
  EXPECT_EQ(t.keyfrac[63], 69370);
  EXPECT_EQ(t.am[0][0][255], 0);       // shift 31
  EXPECT_EQ(t.am[1][3][255], 1020 * 8);
  const int32_t *level = FM::OPNABase::LevelTable();
  EXPECT_EQ(level[32], 65535);
  EXPECT_EQ(level[33], 60095);
  EXPECT_EQ(level[32 + 127], 0);
  FM::SsgUnit ssg;
  ssg.SetLevel(0);
  const int32_t vols[16] = {0, 42, 60, 85, 120, 170, 241, 341, 482, 682, 965, 1365, 1930, 2730, 3861, 5461};
  for (int v = 0; v < 16; ++v) EXPECT_EQ(FM::SsgUnit::VolumeTable()[2 * v + 1], vols[v]) << v;
}

TEST(FmChips, ClockRatios) {
  struct Case {
    const char *what;
    uint32_t clock, ratio;
    int chip;
  } cases[] = {{"OPM 3579545", 3579545, 162, 0}, {"OPM 4000000", 4000000, 181, 0},
               {"OPN 3993600", 3993600, 161, 1}, {"OPNA 7987200", 7987200, 161, 2},
               {"OPN2 7670453", 7670453, 155, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t r = 0;
    if (c.chip == 0) {
      FM::OPM o;
      ASSERT_TRUE(o.Configure(c.clock, 44100));
      r = o.Chip().ratio;
    } else if (c.chip == 1) {
      FM::OPN o;
      ASSERT_TRUE(o.Configure(c.clock, 44100));
      r = o.Chip().ratio;
    } else if (c.chip == 2) {
      FM::OPNA o;
      ASSERT_TRUE(o.Configure(c.clock, 44100));
      r = o.Chip().ratio;
      EXPECT_EQ(o.AdpcmBaseStep(), 10303u);
    } else {
      FM::OPN2 o;
      ASSERT_TRUE(o.Configure(c.clock, 44100));
      r = o.Chip().ratio;
    }
    EXPECT_EQ(r, c.ratio);
  }
  // Clocks out of range are refused, not trapped on.
  FM::OPM opm;
  EXPECT_FALSE(opm.Configure(1u << 30, 44100));
  EXPECT_TRUE(opm.Configure(63, 44100));  // internal clock 0: silent
  FM::OPN opn;
  EXPECT_FALSE(opn.Configure(402653184, 44100));
  EXPECT_FALSE(opn.Configure(71, 44100));
  FM::OPNA opna;
  EXPECT_FALSE(opna.Configure(805306368, 44100));
}

TEST(FmOperator, EnvelopeAndKeyRules) {
  FM::ChipState chip;
  chip.SetRatio(161);
  FM::FmChannel ch;
  ch.SetChip(&chip);
  ch.ResetChannel();
  FM::Operator &op = ch.op[3];
  op.SetTL(0, false);
  op.SetMULTI(1);
  op.SetBlockFnum((4 << 11) | 1038);
  op.SetSL(0);
  op.SetRR(62);
  // AR 0: key on from off keeps the level at the bottom.
  op.SetAR(0);
  ch.PrepareOperators();
  op.KeyOn();
  for (int i = 0; i < 1000; ++i) ch.ComputeSample();
  EXPECT_EQ(op.Level(), 955);
  op.KeyOff();
  // AR 62: attack skips to decay (SL 0 skips decay too) at level 0.
  op.SetAR(62);
  ch.PrepareOperators();
  op.KeyOn();
  EXPECT_EQ(op.Phase(), FM::Operator::kSustain);
  EXPECT_EQ(op.Level(), 0);
  for (int i = 0; i < 10; ++i) ch.ComputeSample();
  // A second key on without a key off restarts nothing.
  uint32_t phase_before = 0;
  int32_t out_before = op.Out();
  op.KeyOn();
  EXPECT_EQ(op.Out(), out_before);
  (void)phase_before;
  // TL under CSM changes only the latched value, which the next attack takes.
  op.SetTL(100, true);
  EXPECT_EQ(op.TL(), 0u);
  op.KeyOff();
  op.KeyOn();
  EXPECT_EQ(op.TL(), 100u);
  // An exponent index past the table gives 0: TL 127 with the level at the bottom.
  op.SetTL(127, false);
  op.KeyOff();
  for (int i = 0; i < 20000; ++i) ch.ComputeSample();
  EXPECT_EQ(op.Phase(), FM::Operator::kOff);
  EXPECT_EQ(ch.ComputeSample(), 0);
}

TEST(FmChannel, FeedbackAndAlgorithms) {
  FM::ChipState chip;
  chip.SetRatio(161);
  auto run = [&](uint32_t fb, uint32_t algo, bool lfo, int n) {
    FM::FmChannel ch;
    ch.SetChip(&chip);
    ch.ResetChannel();
    ch.SetFB(fb);
    ch.SelectAlgorithm(algo);
    for (auto &o : ch.op) {
      o.SetTL(127, false);
      o.SetAR(62);
      o.SetMULTI(1);
      o.SetBlockFnum((4 << 11) | 1038);
    }
    ch.op[0].SetTL(0, false);
    ch.PrepareOperators();
    ch.ApplyKeyMask(15);
    std::vector<int32_t> r;
    for (int i = 0; i < n; ++i) r.push_back(lfo ? ch.ComputeSampleLfo() : ch.ComputeSample());
    return r;
  };
  // Operator 1 is heard only in algorithm 7: the plain form gives its output one sample
  // late, the LFO form at once.
  std::vector<int32_t> plain = run(0, 7, false, 50), lfo = run(0, 7, true, 50);
  for (int i = 1; i < 50; ++i) EXPECT_EQ(plain[size_t(i)], lfo[size_t(i - 1)]) << i;
  EXPECT_EQ(run(0, 4, false, 50), std::vector<int32_t>(50, 0));
  // FB 7 changes the waveform; FB 0 leaves a pure sine (same as without feedback).
  EXPECT_NE(run(7, 7, false, 50), plain);
  // Selecting an algorithm clears operator 1's history.
  FM::FmChannel ch;
  ch.SetChip(&chip);
  ch.ResetChannel();
  ch.op[0].SetTL(0, false);
  ch.op[0].SetAR(62);
  ch.op[0].SetMULTI(1);
  ch.op[0].SetBlockFnum((4 << 11) | 1038);
  ch.SelectAlgorithm(7);
  ch.PrepareOperators();
  ch.ApplyKeyMask(1);
  for (int i = 0; i < 30; ++i) ch.ComputeSample();
  EXPECT_NE(ch.op[0].Out(), 0);
  ch.SelectAlgorithm(6);
  EXPECT_EQ(ch.op[0].Out(), 0);
  EXPECT_EQ(ch.op[0].Out2(), 0);
}

TEST(FmOpm, RegisterEdges) {
  FM::OPM o;
  ASSERT_TRUE(o.Configure(4000000, 44100));
  EXPECT_EQ(o.LfoStep(), (181u * 512) >> 15);
  EXPECT_EQ(o.PmDepth(), 0u);
  o.WriteRegister(0x19, 0x85);
  o.WriteRegister(0x19, 0x23);
  EXPECT_EQ(o.PmDepth(), 5u);
  EXPECT_EQ(o.AmDepth(), 0x23u);
  // All channels off: nothing added, the LFO stays.
  o.WriteRegister(0x18, 0xFF);
  uint32_t lfo = o.LfoCounter();
  EXPECT_EQ(peak(mix(o, 100)), 0);
  EXPECT_EQ(o.LfoCounter(), lfo);
  // Key on under CSM never keys.
  o.WriteRegister(0x14, 0x80);
  o.WriteRegister(0x08, 0x78);
  EXPECT_FALSE(o.Channel(0).op[3].IsOn());
  o.WriteRegister(0x14, 0x00);
  o.WriteRegister(0x08, 0x78);
  EXPECT_TRUE(o.Channel(0).op[3].IsOn());
  // Noise 0x9F: n = 2 and 7 more off the counter at each step.
  o.WriteRegister(0x0F, 0x9F);
  uint32_t noise = o.Noise();
  while (o.NoiseCounter() + 2 * 181 < 4096) o.NoiseStep();
  uint32_t before = o.NoiseCounter();
  o.NoiseStep();
  EXPECT_EQ(o.NoiseCounter(), before + 362 - 256 - 7);
  EXPECT_EQ(o.Noise(), (noise >> 1) ^ ((noise & 1) ? 0x8408u : 0u));
  // Test bit 1 restarts the LFO.
  o.WriteRegister(0x20, 0xC7);
  o.WriteRegister(0x98, 0x1F);
  o.WriteRegister(0x38, 0x70);
  mix(o, 2000);
  EXPECT_NE(o.LfoCounter(), 0u);
  o.WriteRegister(0x01, 0x02);
  EXPECT_EQ(o.LfoCounter(), 0u);
}

TEST(FmOpna, ChannelsFourToSixNeedTheEnableBit) {
  FM::OPNA o;
  ASSERT_TRUE(o.Configure(7987200, 44100));
  opn_carrier(o, 0x100, 0);
  EXPECT_EQ(peak(mix(o, 500)), 0);
  o.WriteRegister(0x29, 0x80);
  EXPECT_EQ(peak(mix(o, 500)), 8168);
  // Output select 0 silences the channel.
  o.WriteRegister(0x1B4, 0x00);
  EXPECT_EQ(peak(mix(o, 500)), 0);
}

TEST(FmOpn, SpecialModeAndMasks) {
  FM::OPN o;
  ASSERT_TRUE(o.Configure(3993600, 44100));
  opn_carrier(o, 0, 2);
  Mix normal = mix(o, 2000);
  EXPECT_EQ(peak(normal), 8168);
  // Timer control 0x40: operator 4 of channel 3 keeps the channel F-number, so the tone
  // is unchanged; operators 1-3 follow the special words.
  o.WriteRegister(0x27, 0x40);
  EXPECT_EQ(peak(mix(o, 500)), 8168);
  // FM output mask 0 silences FM while SSG plays.
  o.SetOutputMask(0x3F);
  o.WriteRegister(0x07, 0x3F);
  o.WriteRegister(0x08, 0x0F);
  Mix m = mix(o, 100);
  EXPECT_EQ(m[0], -5461);
  // Key-on with channel bits 3 is ignored.
  o.WriteRegister(0x28, 0x03);
  EXPECT_TRUE(o.Channel(2).op[3].IsOn());
}

TEST(FmSsg, Edges) {
  FM::SsgUnit s;
  s.SetClock(1000000, 44100);
  s.WriteRegister(0, 0);
  s.WriteRegister(1, 0);
  s.WriteRegister(2, 1);
  EXPECT_EQ(s.ToneStep(0), s.ToneStep(1));  // period 0 counts as 1
  // Tone far above the output rate counts as off: a constant -level.
  s.WriteRegister(7, 0x3E);
  s.WriteRegister(8, 15);
  Mix m = mix(s, 50);
  for (int f = 0; f < 50; ++f) EXPECT_EQ(m[size_t(2 * f)], -5461);
  // Register 6 written after SetClock: twice the step SetClock gives.
  s.WriteRegister(6, 5);
  uint32_t written = s.NoiseStep();
  s.SetClock(1000000, 44100);
  EXPECT_EQ(s.NoiseStep() * 2, written & ~1u);
  // Side mask 0 silences; the channel mask mutes envelope mode too.
  s.MuteChannels(0);
  EXPECT_EQ(peak(mix(s, 10)), 0);
  s.MuteChannels(63);
  s.WriteRegister(8, 0x10);
  s.WriteRegister(11, 1);
  s.WriteRegister(13, 0x0C);
  EXPECT_NE(peak(mix(s, 100)), 0);
  s.SetMuteMask(1);
  EXPECT_EQ(peak(mix(s, 100)), 0);
  // Writing the shape restarts the envelope.
  s.SetMuteMask(0);
  mix(s, 10);
  s.WriteRegister(13, 0x0C);
  EXPECT_EQ(s.EnvelopeCounter(), 0u);
}

TEST(FmAdpcmB, RegisterEdges) {
  FM::OPNA o;
  ASSERT_TRUE(o.Configure(7987200, 44100));
  o.WriteRegister(0x109, 10);
  o.WriteRegister(0x10A, 0);
  EXPECT_EQ(o.AdpcmDeltaN(), 256u);
  // Memory writes without control 0x60 are ignored (the address stays).
  o.WriteRegister(0x102, 4);
  uint32_t a = o.AdpcmAddress();
  o.WriteRegister(0x100, 0x20);
  o.WriteRegister(0x108, 0x77);
  EXPECT_EQ(o.AdpcmAddress(), a);
  o.WriteRegister(0x100, 0x60);
  o.WriteRegister(0x108, 0x77);
  EXPECT_EQ(o.AdpcmAddress(), a + 16);
  // Decoding all-zero memory: d stays at its floor of 127.
  o.WriteRegister(0x100, 0x01);
  o.WriteRegister(0x102, 0x10);
  o.WriteRegister(0x104, 0x20);
  o.WriteRegister(0x101, 0x00);
  o.WriteRegister(0x109, 0xFF);
  o.WriteRegister(0x10A, 0xFF);
  o.WriteRegister(0x10B, 0xFF);
  o.WriteRegister(0x110, 0x00);  // status mask: every bit may be raised
  o.WriteRegister(0x100, 0x80);
  EXPECT_TRUE(o.AdpcmPlaying());
  mix(o, 3000);
  EXPECT_GE(o.AdpcmD(), 127);
  // Without repeat playback ends with the end-of-sample status.
  EXPECT_FALSE(o.AdpcmPlaying());
  EXPECT_TRUE(o.Status() & 4);
}

TEST(FmOpn2, DacAndIgnoredRegisters) {
  FM::OPN2 held;
  ASSERT_TRUE(held.Configure(7670453, 44100, false));
  held.WriteRegister(0x2B, 0x80);
  held.WriteRegister(0x2A, 0x10);
  held.WriteRegister(0x2A, 0xC0);
  Mix m = mix(held, 10);
  for (int f = 0; f < 10; ++f) EXPECT_EQ(m[size_t(2 * f)], 4096);
  // Spread: the period's bytes in order, then the last held.
  FM::OPN2 s;
  ASSERT_TRUE(s.Configure(7670453, 44100, true));
  s.WriteRegister(0x2B, 0x80);
  s.WriteRegister(0x2A, 0x40);
  s.WriteRegister(0x2A, 0xC0);
  m = mix(s, 10);
  // Two bytes over ten frames: step 2 x 65536 / 10, so the second starts at frame 6.
  for (int f = 0; f < 6; ++f) EXPECT_EQ(m[size_t(2 * f)], -4096) << f;
  for (int f = 6; f < 10; ++f) EXPECT_EQ(m[size_t(2 * f)], 4096) << f;
  m = mix(s, 4);
  EXPECT_EQ(m[6], 4096);
  // 0x2D does not change the prescaler; 0x2B without bit 7 ends the DAC after the mix.
  s.WriteRegister(0x2F, 0);
  EXPECT_EQ(s.Prescale(), 0);
  s.WriteRegister(0x2B, 0x00);
  EXPECT_TRUE(s.Channel6Fm());
  mix(s, 4);
  EXPECT_FALSE(s.DacActive());
  EXPECT_EQ(peak(mix(s, 4)), 0);
}

TEST(FmOpnb, AdpcmReadsStayInsideTheMemories) {
  // Small memories whose sizes are not powers of two; the registers point far past them.
  std::vector<uint8_t> a(1000, 0x77), b(3000, 0x17);
  FM::OPNB o;
  ASSERT_TRUE(o.Configure(8000000, 44100, 0, a.data(), uint32_t(a.size()), b.data(), uint32_t(b.size())));
  EXPECT_EQ(o.AdpcmAMask(), 4095u);
  o.WriteRegister(0x101, 0x3F);
  o.WriteRegister(0x108, 0xDF);
  o.WriteRegister(0x110, 0x00);
  o.WriteRegister(0x118, 0x00);
  o.WriteRegister(0x120, 0xFF);
  o.WriteRegister(0x128, 0xFF);
  o.WriteRegister(0x100, 0x01);
  o.WriteRegister(0x11, 0xC0);
  o.WriteRegister(0x12, 0x00);
  o.WriteRegister(0x13, 0x00);
  o.WriteRegister(0x14, 0xFF);
  o.WriteRegister(0x15, 0xFF);
  o.WriteRegister(0x19, 0xFF);
  o.WriteRegister(0x1A, 0xFF);
  o.WriteRegister(0x1B, 0xFF);
  o.WriteRegister(0x10, 0x80);
  Mix m = mix(o, 20000);
  EXPECT_NE(peak(m), 0);
  EXPECT_EQ(o.AdpcmAKeys(), 1u);
  // A short sample reaches its stop: key bit clears and status bit 8 is raised.
  o.WriteRegister(0x121, 0x00);
  o.WriteRegister(0x129, 0x00);
  o.WriteRegister(0x111, 0x00);
  o.WriteRegister(0x119, 0x00);
  o.WriteRegister(0x109, 0xDF);
  o.WriteRegister(0x100, 0x02);
  mix(o, 20000);
  EXPECT_EQ(o.AdpcmAKeys() & 2, 0u);
  EXPECT_EQ(o.ReadExtendedStatus() & 2, 2u);
}

}  // namespace

namespace {

// SSG-type envelopes: a repeating shape keeps sounding where the plain envelope decays.
TEST(FmOperator, SsgEnvelopeShapes) {
  auto tail_peak = [](uint32_t ssg) {
    FM::OPN o;
    EXPECT_TRUE(o.Configure(3993600, 44100));
    opn_carrier(o, 0, 0);
    o.WriteRegister(0x6C, 0x1F);  // fast decay
    o.WriteRegister(0x7C, 0x1F);
    o.WriteRegister(0x8C, 0xFF);
    o.WriteRegister(0x9C, ssg);
    mix(o, 20000);
    return peak(mix(o, 4000));
  };
  EXPECT_EQ(tail_peak(0x00), 0);     // decays to the bottom
  EXPECT_GT(tail_peak(0x08), 0);     // repeating saw (the second half of the range)
  EXPECT_GT(tail_peak(0x0A), 1000);  // repeating triangle
  EXPECT_EQ(tail_peak(0x09), 0);     // once, then held low
  EXPECT_GT(tail_peak(0x0B), 1000);  // once, then held high
  EXPECT_EQ(tail_peak(0x07), 0);     // bit 3 clear: no SSG shape
}

}  // namespace
