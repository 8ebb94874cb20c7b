// The output coupling (a 5 Hz DC-blocking high-pass) on its own, and on a POKEY program
// played through the core: levels that are all positive come out swinging about 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "channels.h"
#include "mix/dc_block.h"
#include "qz.h"
#include "list.h"
#include "support/audio_check.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<int16_t> run(DcBlock &f, std::vector<int16_t> stereo, uint32_t block = 882) {
  for (size_t at = 0; at < stereo.size() / 2; at += block) {
    const uint32_t n = uint32_t(std::min<size_t>(block, stereo.size() / 2 - at));
    dc_block_run(f, stereo.data() + 2 * at, n);
  }
  return stereo;
}

std::vector<int16_t> sine(double hz, double amplitude, double offset, int frames) {
  std::vector<int16_t> s(2 * size_t(frames));
  for (int i = 0; i < frames; i++)
    s[2 * i] = s[2 * i + 1] = int16_t(std::lround(offset + amplitude * std::sin(2 * kPi * hz * i / 44100.0)));
  return s;
}

double side_mean(const std::vector<int16_t> &s, int which, size_t from_frame = 0) {
  double sum = 0;
  for (size_t i = 2 * from_frame + size_t(which); i < s.size(); i += 2) sum += s[i];
  return sum / double(s.size() / 2 - from_frame);
}

// Amplitude of the last second of a sine through the filter, as a fraction of its input's.
double gain(double hz) {
  DcBlock f;
  dc_block_reset(f);
  const std::vector<int16_t> out = run(f, sine(hz, 10000, 0, 44100 * 3));
  std::vector<double> x = qztest::channel(out, 0);
  x.erase(x.begin(), x.end() - 44100);
  return qztest::tone_amplitude(x, hz) / 10000;
}

// The mono form against the stereo one on equal sides: random levels with offsets, steps
// and clipping, blocks of random length, and a filter whose sides differ (after a stereo
// block) falling back to the stereo form; the forms that filter on the way from another
// buffer (a mono source, a stereo one) leave what filtering in place does.
TEST(DcBlock, MonoFormEqualsStereoOnEqualSides) {
  uint32_t seed = 5;
  auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (int round = 0; round < 40; ++round) {
    DcBlock mono, stereo, copied, apart;
    for (DcBlock *f : {&mono, &stereo, &copied, &apart}) dc_block_reset(*f);
    int32_t level = int32_t(rnd() % 65536) - 32768;
    for (int block = 0; block < 30; ++block) {
      const uint32_t frames = rnd() % 1500;
      std::vector<int16_t> a(2 * size_t(frames) + 2);
      for (uint32_t i = 0; i < frames; ++i) {
        if (rnd() % 200 == 0) level = int32_t(rnd() % 65536) - 32768;
        const int32_t v = level + int32_t(rnd() % 2001) - 1000;
        a[2 * i] = a[2 * i + 1] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
      }
      std::vector<int16_t> b = a;
      // The forms that read from elsewhere: a mono source, a stereo one.
      std::vector<int16_t> source(frames + 1), c(a.size()), d(a.size());
      for (uint32_t i = 0; i < frames; ++i) source[i] = a[2 * i];
      if (round % 4 == 3 && block == 10 && frames > 0) {
        a[1] = b[1] = int16_t(a[1] ^ 0x4000);  // one unequal frame: the sides part
        dc_block_run(mono, a.data(), frames);
        dc_block_copy(copied, b.data(), c.data(), frames);
      } else {
        dc_block_run_mono(mono, a.data(), frames);
        dc_block_copy_mono(copied, source.data(), 1, c.data(), frames);
      }
      dc_block_copy(apart, b.data(), d.data(), frames);
      dc_block_run(stereo, b.data(), frames);
      ASSERT_EQ(a, b) << round << " " << block;
      ASSERT_EQ(c, b) << round << " " << block;
      ASSERT_EQ(d, b) << round << " " << block;
      ASSERT_EQ(mono.level[0], stereo.level[0]);
      ASSERT_EQ(mono.level[1], stereo.level[1]);
      ASSERT_EQ(copied.level[0], stereo.level[0]);
      ASSERT_EQ(copied.level[1], stereo.level[1]);
    }
  }
}

TEST(DcBlock, CornerNearFiveHertzAndTheAudibleRangeUntouched) {
  EXPECT_NEAR(gain(5.03), std::sqrt(0.5), 0.03);
  EXPECT_LT(gain(1.0), 0.25);
  EXPECT_GT(gain(20.0), 0.96);
  EXPECT_GT(gain(50.0), 0.99);
  EXPECT_GT(gain(1000.0), 0.999);
}

TEST(DcBlock, OffsetsComeOutAsZero) {
  // A steady level seeds the filter: exact silence from the first sample.
  DcBlock f;
  dc_block_reset(f);
  std::vector<int16_t> level(2 * 4410);
  for (size_t i = 0; i < level.size(); i += 2) level[i] = 12000, level[i + 1] = -7000;
  EXPECT_TRUE(qztest::is_silent(run(f, level)));

  // A step from 0 passes at once, then decays with the 32 ms time constant to exact 0.
  dc_block_reset(f);
  std::vector<int16_t> step(2 * 44100, 0);
  for (size_t i = 2 * 100; i < step.size(); i++) step[i] = 8191;
  const std::vector<int16_t> out = run(f, step);
  EXPECT_EQ(out[2 * 99], 0);
  EXPECT_EQ(out[2 * 100], 8191);
  EXPECT_NEAR(out[2 * (100 + 1394)], 8191 / std::exp(1.0), 8191 * 0.01);
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(out.end() - 2 * 4410, out.end())));

  // A tone riding on an offset: the mean goes, the swing stays.
  dc_block_reset(f);
  const std::vector<int16_t> tone = run(f, sine(440, 8000, 9000, 44100 * 2));
  EXPECT_NEAR(side_mean(tone, 0, 44100), 0, 5);
  EXPECT_NEAR(qztest::tone_amplitude(qztest::channel(tone, 1), 440), 8000, 80);
}

TEST(DcBlock, BlocksSidesResetsAndExtremes) {
  // Block sizes do not matter; the two sides are independent; a reset makes a run repeat.
  std::vector<int16_t> in = sine(300, 9000, 5000, 20000);
  for (size_t i = 1; i < in.size(); i += 2) in[i] = int16_t(-in[i] / 2);
  DcBlock a, b;
  dc_block_reset(a);
  dc_block_reset(b);
  const std::vector<int16_t> whole = run(a, in, 20000), pieces = run(b, in, 37);
  EXPECT_EQ(whole, pieces);
  std::vector<int16_t> left_only = in;
  for (size_t i = 1; i < left_only.size(); i += 2) left_only[i] = 0;
  dc_block_reset(a);
  const std::vector<int16_t> l = run(a, left_only);
  for (size_t i = 0; i < l.size(); i += 2) ASSERT_EQ(l[i], whole[i]) << i;
  dc_block_reset(a);
  EXPECT_EQ(run(a, in), whole);
  DcBlock c;
  dc_block_reset(c);
  dc_block_run(c, nullptr, 0);  // nothing to do, and the next sample still seeds
  EXPECT_TRUE(qztest::is_silent(run(c, std::vector<int16_t>(64, 300))));

  // Full-scale swings saturate rather than wrap.
  dc_block_reset(a);
  std::vector<int16_t> jump(2 * 10, -32768);
  for (size_t i = 2; i < jump.size(); i++) jump[i] = 32767;
  const std::vector<int16_t> j = run(a, jump);
  EXPECT_EQ(j[0], 0);
  EXPECT_EQ(j[2], 32767);
  EXPECT_EQ(j[3], 32767);
}

// A SAP file (TYPE B) whose INIT sounds POKEY channel 1 at AUDF 35, pure tone, volume 15.
std::vector<uint8_t> pokey_tone_file() {
  const std::string header = "SAP\r\nTYPE B\r\nINIT 2000\r\nPLAYER 2010\r\n";
  std::vector<uint8_t> f(header.begin(), header.end());
  std::vector<uint8_t> code(0x11, 0xEA);  // NOPs between the two routines
  const uint8_t init[] = {0xA9, 35, 0x8D, 0x00, 0xD2, 0xA9, 0xAF, 0x8D, 0x01, 0xD2, 0x60};
  std::copy(init, init + sizeof init, code.begin());
  code[0x10] = 0x60;  // PLAYER: RTS
  const uint16_t end = uint16_t(0x2000 + code.size() - 1);
  f.insert(f.end(), {0xFF, 0xFF, 0x00, 0x20, uint8_t(end), uint8_t(end >> 8)});
  f.insert(f.end(), code.begin(), code.end());
  return f;
}

TEST(DcBlock, APokeyToneSwingsAboutZero) {
  // POKEY's levels are all positive: without the coupling this tone's mean would be half
  // its swing.
  qz_init();
  channel_enable_all();
  const std::string path = qztest::temp_dir() + "/tone.sap";
  qztest::write_file(path, pokey_tone_file());
  ASSERT_EQ(qz_add_file(path.c_str()), 1);
  ASSERT_EQ(qz_load_and_start(list_last_id()), 1);
  std::vector<int16_t> out, buf(882 * 2);
  for (int i = 0; i < 100; i++) {
    qz_render(buf.data(), 882);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  qz_unload();
  const std::vector<double> left = qztest::channel(out, 0);
  EXPECT_NEAR(qztest::pitch_hz(std::vector<double>(left.begin() + 882 * 10, left.end())), 879.7, 1.0);
  EXPECT_GT(qztest::rms(left), 1000);
  EXPECT_NEAR(side_mean(out, 0, 882 * 10), 0, 0.005 * 32768);
  EXPECT_NEAR(side_mean(out, 1, 882 * 10), 0, 0.005 * 32768);
}

}  // namespace
