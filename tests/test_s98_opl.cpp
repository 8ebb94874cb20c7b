// S98 files with OPL2, OPL3, OPLL and SN76489 devices, and the SN76489 (DCSG) and YMF262
// emulators behind them: logs built here, checked by pitch, exact levels and pans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "eng_s98/player.h"
#include "sound/sn76489_s98/dcsg.h"
#include "sound/ym3812/ym3812.h"
#include "sound/ymf262/ymf262.h"
#include "support/audio_check.h"
#include "s98_build.h"

namespace {

using s98test::Bytes;
using s98test::render;
// A version 3 log: devices (type, clock, pan), then writes; the tests end it with 60 Hz syncs.
using Log = s98test::Song;

Bytes ended(Log l, int syncs = 120) { return l.sync(syncs).end().bytes(); }

std::vector<int16_t> tail(const std::vector<int16_t> &v, size_t skip_frames) {
  return std::vector<int16_t>(v.begin() + 2 * skip_frames, v.end());
}

struct Peaks { int16_t lo = 0, hi = 0; };
Peaks peaks(const std::vector<int16_t> &v, int side) {
  Peaks p;
  for (size_t i = side; i < v.size(); i += 2) { p.lo = std::min(p.lo, v[i]); p.hi = std::max(p.hi, v[i]); }
  return p;
}

// One carrier on channel 0 of an OPL-family chip: operator 1 sounding, operator 0 silent.
void opl_tone(Log &l, int d, int fnum, int block, int c0 = 0x01) {
  l.w(d, 0x40, 0x3F).w(d, 0x20, 0x01);
  l.w(d, 0x23, 0x21).w(d, 0x43, 0x00).w(d, 0x63, 0xF0).w(d, 0x83, 0x00).w(d, 0xE3, 0x00);
  l.w(d, 0xC0, c0).w(d, 0xA0, fnum & 0xFF).w(d, 0xB0, 0x20 | (block << 2) | (fnum >> 8));
}

void dcsg_tone(Log &l, int d, int period) {
  l.w(d, 0, 0x80 | (period & 0x0F)).w(d, 0, (period >> 4) & 0x3F).w(d, 0, 0x90);
}

// ---- through the S98 player ------------------------------------------------------------

TEST(S98Opl, DevicesPlayAtPitchAndLevel) {
  {  // SN76489, Game Gear stereo: both sides exactly 0 or 8192.
    Log l;
    l.dev(16, 3579545);
    dcsg_tone(l, 0, 254);
    auto out = tail(render(ended(l), 44100), 2000);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 440.40, 0.44);
    for (int side : {0, 1}) {
      Peaks p = peaks(out, side);
      EXPECT_EQ(p.hi, 8192);
      EXPECT_EQ(p.lo, 0);
    }
  }
  {  // YMF262 outside OPL3 mode: left = A + C.
    Log l;
    l.dev(9, 14318180);
    opl_tone(l, 0, 0x244, 4);
    auto out = tail(render(ended(l), 44100), 4410);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 439.99, 0.44);
    EXPECT_EQ(peaks(out, 0).hi, 8168);
    EXPECT_EQ(peaks(out, 1).hi, 8168);
  }
  {  // YMF262 in OPL3 mode with only A and B enabled.
    Log l;
    l.dev(9, 14318180);
    l.w(0, 0x105, 0x01);
    opl_tone(l, 0, 0x244, 4, 0x31);
    auto out = tail(render(ended(l), 44100), 4410);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 439.99, 0.44);
    EXPECT_EQ(peaks(out, 0).hi, 4084);
    EXPECT_EQ(peaks(out, 1).hi, 4084);
  }
  {  // YM3812 with the same registers.
    Log l;
    l.dev(8, 3579545);
    opl_tone(l, 0, 0x244, 4);
    auto out = tail(render(ended(l), 44100), 4410);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 439.99, 0.44);
    EXPECT_GT(peaks(out, 0).hi, 1000);
  }
  {  // YM2413 user instrument (a sine carrier), F-number 0x120 block 4.
    Log l;
    l.dev(6, 3579545);
    l.w(0, 0x00, 0x21).w(0, 0x01, 0x21).w(0, 0x02, 0x3F).w(0, 0x03, 0x00);
    l.w(0, 0x04, 0xF0).w(0, 0x05, 0xF0).w(0, 0x06, 0x0F).w(0, 0x07, 0x0F);
    l.w(0, 0x30, 0x00).w(0, 0x10, 0x20).w(0, 0x20, 0x10 | (4 << 1) | 0x01);
    auto out = tail(render(ended(l), 44100), 4410);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 436.96, 0.44);
  }
}

TEST(S98Opl, PansTwoOpl2DevicesAndSaturation) {
  {  // OPL2 pan bit 0 silences the left side.
    Log l;
    l.dev(8, 3579545, 1);
    opl_tone(l, 0, 0x244, 4);
    auto out = tail(render(ended(l), 22050), 2205);
    EXPECT_EQ(peaks(out, 0).hi, 0);
    EXPECT_GT(peaks(out, 1).hi, 1000);
  }
  {  // Two OPL2 devices: both sound, on chips 0 and 1; after the player both are free.
    Log l;
    l.dev(7, 3579545).dev(8, 3579545);
    opl_tone(l, 0, 0x244, 4);
    opl_tone(l, 1, 0x244, 5);
    auto out = tail(render(ended(l), 44100), 4410);
    auto left = qztest::channel(out, 0);
    EXPECT_GT(qztest::tone_amplitude(left, 439.99), 500);
    EXPECT_GT(qztest::tone_amplitude(left, 879.98), 500);
    EXPECT_EQ(ym3812_chip_count(), 0);
  }
  {  // Nine loud OPLL channels reach 32767 without wrapping.
    Log l;
    l.dev(6, 3579545);
    l.w(0, 0x00, 0x21).w(0, 0x01, 0x21).w(0, 0x02, 0x3F).w(0, 0x03, 0x00);
    l.w(0, 0x04, 0xF0).w(0, 0x05, 0xF0).w(0, 0x06, 0x0F).w(0, 0x07, 0x0F);
    for (int ch = 0; ch < 9; ch++)
      l.w(0, 0x30 + ch, 0x00).w(0, 0x10 + ch, 0x20).w(0, 0x20 + ch, 0x10 | (4 << 1) | 0x01);
    auto out = tail(render(ended(l), 22050), 2205);
    EXPECT_EQ(peaks(out, 0).hi, 32767);
    EXPECT_EQ(peaks(out, 0).lo, -32768);
  }
}

TEST(S98Opl, ClockTablesEndInBoundedTime) {
  const uint32_t clocks[] = {0, 1, 50, 71, 72, 288, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t type : {6u, 7u, 8u, 9u, 16u}) {
    for (uint32_t clock : clocks) {
      Log l;
      l.dev(type, clock);
      opl_tone(l, 0, 0x244, 4);
      dcsg_tone(l, 0, 100);
      auto out = render(ended(l, 8), 2205);
      EXPECT_FALSE(out.empty()) << type << " " << clock;
    }
  }
}

// ---- the SN76489 ---------------------------------------------------------------------

TEST(Dcsg, ResetLevelsPeriodsLatchNoiseStereoAndTable) {
  dcsg_chip *c = dcsg_new(1);
  ASSERT_NE(c, nullptr);
  c->ops.reset(c, 3579545, 44100);
  EXPECT_EQ(c->step, 1329869u);
  int32_t out[2] = {0, 0};
  c->ops.render(c, out);
  EXPECT_EQ(out[0], 3 * 45);  // every tone off adds 45; the noise's bit 0 is set (0xF35)
  // Period 16: a square at clock / 512; period 15: a constant level.
  auto run = [&](int n) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) { int32_t o[2] = {0, 0}; c->ops.render(c, o); v.push_back(o[0]); }
    return v;
  };
  c->ops.write(c, 0, 0x80);
  c->ops.write(c, 0, 0x01);
  c->ops.write(c, 0, 0x90);
  EXPECT_NEAR(qztest::pitch_hz(run(44100)), 3579545.0 / 512, 3579545.0 / 512 * 0.002);
  c->ops.write(c, 0, 0x8F);
  c->ops.write(c, 0, 0x00);
  c->ops.write(c, 1, 0x10);  // tone 0 alone on the first output
  auto flat = run(100);
  EXPECT_EQ(*std::min_element(flat.begin(), flat.end()), *std::max_element(flat.begin(), flat.end()));
  // A data byte with bit 7 set after a latch is data: period 0x1F0, attenuation kept.
  c->ops.write(c, 0, 0x80);
  c->ops.write(c, 0, 0x9F);
  EXPECT_EQ(c->tone[0].period, 0x1F0u << 18);
  EXPECT_EQ(c->tone[0].attenuation, 0u);
  // White noise in mode 3 follows tone 2's period.
  c->ops.write(c, 0, 0xE7);
  c->ops.write(c, 0, 0xC5);
  c->ops.write(c, 0, 0x06);
  EXPECT_EQ(c->noise_period, c->tone[2].period);
  EXPECT_EQ(c->feedback, 0x14002u);
  // Stereo: 0x10 puts tone 0 on the left only.
  c->ops.reset(c, 3579545, 44100);
  c->ops.write(c, 0, 0x8F);
  c->ops.write(c, 0, 0x00);
  c->ops.write(c, 0, 0x90);
  c->ops.write(c, 1, 0x10);
  int32_t o[2] = {0, 0};
  c->ops.render(c, o);
  EXPECT_EQ(o[0], 2097152);
  EXPECT_EQ(o[1], 0);
  // Two chips share one table, freed after both.
  int before = dcsg_table_users();
  dcsg_chip *d = dcsg_new(0);
  EXPECT_EQ(d->table, c->table);
  EXPECT_EQ(dcsg_table_users(), before + 1);
  d->ops.release(d);
  c->ops.release(c);
  EXPECT_EQ(dcsg_table_users(), before - 1);
}

// ---- the YMF262 ------------------------------------------------------------------------

TEST(Ymf262, TablesPortsPairsRhythmTimersAndLimits) {
  ymf262_chip *c = ymf262_init(14318180, 44100);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ymf262_exp_entry(0), 4084);
  EXPECT_EQ(ymf262_exp_entry(1), ~4084);
  auto reg = [&](int r, int v) {
    ymf262_write(c, r >= 0x100 ? 2 : 0, r & 0xFF);
    ymf262_write(c, r >= 0x100 ? 3 : 1, v);
  };
  int32_t a[64], b[64], cc[64], d[64];
  int32_t *out[4] = {a, b, cc, d};
  // Outside OPL3 mode port 2 with 0xA0 addresses bank 0: channel 0 gets the F-number.
  reg(0x20, 0x01);
  ymf262_write(c, 2, 0xA0);
  ymf262_write(c, 3, 0x00);
  ymf262_write(c, 2, 0xB0);
  ymf262_write(c, 3, 0x12);  // block 4, F-number 0x200
  uint32_t fn = uint32_t(0x200 * 64 * (14318180.0 / 288 / 44100) * 64);
  EXPECT_EQ(ymf262_operator_increment(c, 0, 0), (fn >> 3) * 2);
  // 0x104 = 1 in OPL3 mode pairs channels 0 and 3: 0xB0 keys four operators, 0xB3 none.
  reg(0x105, 1);
  reg(0x104, 1);
  for (int r : {0x40, 0x43, 0x48, 0x4B}) reg(r, 0);
  for (int r : {0x60, 0x63, 0x68, 0x6B}) reg(r, 0xF0);
  reg(0xC0, 0x31);
  reg(0xC3, 0x31);
  reg(0xA0, 0x44);
  reg(0xB3, 0x32);
  ymf262_update(c, out, 64);
  int32_t silent = 0;
  for (int i = 0; i < 64; i++) silent |= a[i];
  EXPECT_EQ(silent, 0);
  reg(0xB0, 0x32);
  ymf262_update(c, out, 64);
  int32_t loud = 0;
  for (int i = 0; i < 64; i++) loud = std::max(loud, std::abs(a[i]));
  EXPECT_GT(loud, 0);
  reg(0xB0, 0x12);
  // Timer 0 with 0xFF: period 4 x 288 / clock; its flag through the mask.
  double period = -1;
  ymf262_set_timer_handler(c, [](void *u, int t, double p) { if (t == 0) *static_cast<double *>(u) = p; }, &period);
  reg(0x02, 0xFF);
  reg(0x04, 0x01);
  EXPECT_DOUBLE_EQ(period, 4 * 288.0 / 14318180);
  EXPECT_EQ(ymf262_timer_over(c, 0), 1);
  EXPECT_EQ(ymf262_read(c, 0) & 0xC0, 0xC0);
  reg(0x04, 0x80);
  EXPECT_EQ(ymf262_read(c, 0) & 0xE0, 0);
  ymf262_shutdown(c);

  // Rhythm: 0xBD = 0x30 keys the bass drum; a loud sum is limited to 32767.
  c = ymf262_init(14318180, 44100);
  for (int ch = 0; ch < 9; ch++) {
    static const int op1[9] = {0x03, 0x04, 0x05, 0x0B, 0x0C, 0x0D, 0x13, 0x14, 0x15};
    reg(0x20 + op1[ch], 0x21);
    reg(0x40 + op1[ch], 0x00);
    reg(0x60 + op1[ch], 0xF0);
    reg(0x40 + op1[ch] - 3, 0x3F);
    reg(0xE0 + op1[ch], 0x06);  // square (OPL2 mode keeps waveforms 0-3: still loud)
    reg(0xC0 + ch, 0x01);
    reg(0xA0 + ch, 0x44);
    reg(0xB0 + ch, 0x32);
  }
  std::vector<int32_t> big[4];
  for (auto &v : big) v.resize(4410);
  int32_t *bo[4] = {big[0].data(), big[1].data(), big[2].data(), big[3].data()};
  ymf262_update(c, bo, 4410);
  EXPECT_EQ(*std::max_element(big[0].begin(), big[0].end()), 32767);
  reg(0xBD, 0x30);
  ymf262_update(c, bo, 4410);
  EXPECT_GT(*std::max_element(big[0].begin(), big[0].end()), 0);
  ymf262_shutdown(c);
}


// ---- rendering in runs -----------------------------------------------------------------

// A fixed pseudo-random byte stream for register programs.
struct Lcg {
  uint32_t x;
  uint8_t next() { return uint8_t((x = x * 1103515245u + 12345u) >> 16); }
};

// The block renderer of the SN76489 gives dcsg_render_sample's samples, shifted per side.
TEST(Dcsg, BlocksMatchSingleSamples) {
  dcsg_chip *one = dcsg_new(1), *blk = dcsg_new(1);
  ASSERT_TRUE(one && blk);
  for (dcsg_chip *c : {one, blk}) c->ops.reset(c, 3579545, 44100);
  Lcg g{7};
  std::vector<int32_t> a, b(2 * 700);
  for (int frame = 0; frame < 200; frame++) {
    for (int k = g.next() % 6; k > 0; k--) {
      uint32_t port = g.next() < 20 ? 1 : 0, v = g.next();
      one->ops.write(one, port, v);
      blk->ops.write(blk, port, v);
    }
    for (int i = 0; i < 700; i++) {
      int32_t o[2] = {0, 0};
      dcsg_render_sample(one, o);
      a.push_back(o[0] >> 8);
      a.push_back(o[1] >> 8);
    }
    std::fill(b.begin(), b.end(), 0);
    dcsg_mix_block(blk, b.data(), 700, 8);
    ASSERT_TRUE(std::equal(b.begin(), b.end(), a.end() - 1400)) << "frame " << frame;
  }
  one->ops.release(one);
  blk->ops.release(blk);
}

// The YMF262 renders the same samples whatever the length of each update: LFOs, envelopes,
// pairs, rhythm and pans carried across the internal runs.
TEST(Ymf262, UpdatesOfAnyLengthGiveTheSameSamples) {
  auto render = [](int chunk) {
    ymf262_chip *c = ymf262_init(14318180, 44100);
    Lcg g{11};
    auto reg = [&](int r, int v) {
      ymf262_write(c, r >= 0x100 ? 2 : 0, r & 0xFF);
      ymf262_write(c, r >= 0x100 ? 3 : 1, v);
    };
    reg(0x105, 1);
    std::vector<int32_t> all, buf[4];
    for (auto &v : buf) v.resize(size_t(chunk));
    int32_t *out[4] = {buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()};
    for (int frame = 0; frame < 60; frame++) {
      for (int k = g.next() % 24; k > 0; k--) {
        int bank = (g.next() & 1) ? 0x100 : 0;
        static const int kBases[] = {0x20, 0x40, 0x60, 0x80, 0xE0, 0xA0, 0xB0, 0xC0};
        int base = kBases[g.next() % 8];
        int r = base >= 0xA0 && base <= 0xC0 ? base + g.next() % 9 : base + g.next() % 0x16;
        reg(bank + r, base == 0x40 ? g.next() & 0x3F : g.next());
      }
      if (g.next() < 40) reg(0xBD, g.next());
      if (g.next() < 20) reg(0x104, g.next() & 0x3F);
      for (int done = 0; done < 735; done += chunk) {
        int n = std::min(chunk, 735 - done);
        ymf262_update(c, out, n);
        for (int i = 0; i < n; i++)
          for (auto &v : buf) all.push_back(v[size_t(i)]);
      }
    }
    ymf262_shutdown(c);
    return all;
  };
  std::vector<int32_t> whole = render(735), single = render(1), odd = render(300);
  int32_t loud = 0;
  for (int32_t v : whole) loud = std::max(loud, std::abs(v));
  EXPECT_GT(loud, 1000);
  EXPECT_TRUE(whole == single);
  EXPECT_TRUE(whole == odd);
}

}  // namespace
