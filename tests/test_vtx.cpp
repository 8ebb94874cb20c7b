// VTX register dumps: the "-lh5-" decoder against a test-side writer, the AY/YM emulator
// by what it renders, and the engine row with dumps built here.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/lh5_vtx.h"
#include "eng_vtx/vtx.h"
#include "engine.h"
#include "sound/ay_vtx/ay_vtx.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "support/fixtures.h"
#include "vtx_pack.h"

#include "core/qz.h"

using namespace vtxpack;

namespace {

constexpr char kBadTable[] = "make_table(), Bad table (5)\n";

struct Decoded {
  std::vector<uint8_t> out;
  std::string err;
};

// Decodes into a buffer of exactly `size` bytes (so any overrun trips the sanitizers),
// first filled with zeros.
Decoded decode(const std::vector<uint8_t> &packed, int32_t size) {
  Decoded d;
  d.out.assign(size_t(size), 0);
  testing::internal::CaptureStderr();
  vtx_lh5_decode(packed.empty() ? nullptr : packed.data(), d.out.data(), size,
                 int32_t(packed.size()));
  d.err = testing::internal::GetCapturedStderr();
  return d;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed, int range = 256) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (uint8_t &b : v) b = uint8_t(rng() % unsigned(range));
  return v;
}

// Text-like data with many repeats near and far.
std::vector<uint8_t> repetitive(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char *words[] = {"tone ", "noise ", "envelope ", "period ", "mixer ",
                                "amplitude ", "frame ", "register "};
  std::vector<uint8_t> v;
  while (v.size() < n) {
    if (rng() % 7 == 0 && v.size() > 300) {
      const size_t back = 1 + rng() % std::min<size_t>(v.size(), 8000);
      const size_t len = 3 + rng() % 300;
      const size_t from = v.size() - back;
      for (size_t k = 0; k < len && v.size() < n; ++k) v.push_back(v[from + k]);
    } else {
      const char *w = words[rng() % 8];
      while (*w && v.size() < n) v.push_back(uint8_t(*w++));
    }
  }
  return v;
}

}  // namespace

// ---- the decoder -------------------------------------------------------------------

TEST(VtxLh5, RoundTripsExactly) {
  const BlockShapes flat{}, deep{Shape::Deep, Shape::Deep, Shape::Deep};
  struct Case {
    const char *name;
    std::vector<uint8_t> data;
    bool matches;
    BlockShapes shapes;
    size_t block;
  } cases[] = {
      {"literals only, flat codes", random_bytes(5000, 1), false, flat, 65535},
      {"literals and matches, flat codes", repetitive(40000, 2), true, flat, 65535},
      {"literals and matches, deep codes (long codes, 7+ lengths)", repetitive(40000, 3), true,
       deep, 65535},
      {"few symbols, deep codes", random_bytes(3000, 4, 5), true, deep, 65535},
      {"over 65535 symbols in full blocks", random_bytes(200000, 5), false, flat, 65535},
      {"many small blocks with matches across them", repetitive(30000, 6), true, deep, 777},
      {"one symbol per block", repetitive(300, 7), true, flat, 1},
  };
  for (const Case &c : cases) {
    const std::vector<uint8_t> packed =
        encode_tokens(tokenize(c.data, c.matches), c.shapes, c.block);
    const Decoded d = decode(packed, int32_t(c.data.size()));
    EXPECT_EQ(d.err, "") << c.name;
    EXPECT_TRUE(d.out == c.data) << c.name;
  }
}

// The one-symbol form of all three codes: no bits are read for the symbols themselves.
TEST(VtxLh5, SingleSymbolBlocks) {
  BitWriter w;
  // Block 1: five literals 'A', nothing but the header.
  w.put(5, 16);
  w.put(0, 5), w.put(0, 5);   // code-length code: the one symbol 0
  w.put(0, 9), w.put('A', 9); // literal/length code: the one symbol 'A'
  w.put(0, 4), w.put(0, 4);   // distance code: the one symbol 0
  // Block 2: two matches of 4 bytes at distance 2^(3-1) + bits + 1, the bits 0b10.
  w.put(2, 16);
  w.put(0, 5), w.put(0, 5);
  w.put(0, 9), w.put(4 + 253, 9);
  w.put(0, 4), w.put(3, 4);
  w.put(2, 2), w.put(2, 2);  // d = 4 + 2: copy from 7 back
  // Block 3: one literal 'z'.
  w.put(1, 16);
  w.put(0, 5), w.put(0, 5);
  w.put(0, 9), w.put('z', 9);
  w.put(0, 4), w.put(0, 4);
  const Decoded d = decode(w.finish(), 14);
  EXPECT_EQ(d.err, "");
  // The first match reaches 2 bytes before the start: spaces.
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "AAAAA  AAAAA z");
}

TEST(VtxLh5, MatchBeforeTheStartGivesSpaces) {
  const std::vector<Token> t = {match(6, 300), literal('x'), match(3, 1), literal('y')};
  const Decoded d = decode(encode_tokens(t), 11);
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "      xxxxy");
}

// Matches of every kind of distance (1, short periods, the full 8192) at every window
// position, against the plain meaning of the tokens: byte by byte, spaces before the start.
TEST(VtxLh5, MatchesAtAnyDistance) {
  std::mt19937 rng(21);
  const int backs[] = {1, 2, 3, 7, 64, 255, 4096, 8191, 8192};
  std::vector<Token> tokens;
  std::vector<uint8_t> want;
  while (want.size() < 400000) {
    if (rng() % 3 == 0) {
      tokens.push_back(literal(uint8_t(rng())));
      want.push_back(uint8_t(tokens.back().sym));
      continue;
    }
    const int back = rng() % 2 ? backs[rng() % 9] : int(1 + rng() % 8192);
    const int len = rng() % 4 ? int(3 + rng() % 20) : int(3 + rng() % 254);
    tokens.push_back(match(len, back));
    for (int k = 0; k < len; ++k)
      want.push_back(want.size() >= size_t(back) ? want[want.size() - size_t(back)] : ' ');
  }
  const Decoded d = decode(encode_tokens(tokens, {Shape::Deep, Shape::Flat, Shape::Deep}),
                           int32_t(want.size()));
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(d.out == want);
}

// Empty input reads as zero bits: block count 0 (65536 symbols), every code the one
// symbol 0, so the literal 0 over and over.
TEST(VtxLh5, EmptyInputIsZeroBits) {
  Decoded d;
  d.out.assign(100000, 0xAA);
  testing::internal::CaptureStderr();
  vtx_lh5_decode(nullptr, d.out.data(), int32_t(d.out.size()), 0);
  d.err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.err, "");
  EXPECT_TRUE(std::all_of(d.out.begin(), d.out.end(), [](uint8_t b) { return b == 0; }));
}

// A match running past the unpacked size is cut there, inside the window and at a piece
// boundary alike.
TEST(VtxLh5, LastMatchIsCutAtTheSize) {
  for (int32_t size : {50, 8192 + 10, 3 * 8192}) {
    std::vector<Token> t = {literal('a'), literal('b')};
    std::string want = "ab";
    while (int32_t(want.size()) < size + 300) {
      t.push_back(match(256, 2));
      for (int k = 0; k < 256; ++k) want += want[want.size() - 2];
    }
    const Decoded d = decode(encode_tokens(t), size);
    EXPECT_EQ(d.err, "") << size;
    EXPECT_EQ(std::string(d.out.begin(), d.out.end()), want.substr(0, size_t(size))) << size;
  }
}

// Each bad table prints the message once and stops: what was decoded before stays, the
// rest of the output is zero.
TEST(VtxLh5, BadTablesStopDecoding) {
  // A good first block of three literals, then a block header cut off by `bad`.
  auto stream = [](void (*bad)(BitWriter &)) {
    BitWriter w;
    w.put(3, 16);
    w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('Q', 9), w.put(0, 4), w.put(0, 4);
    w.put(100, 16);
    bad(w);
    for (int i = 0; i < 64; ++i) w.put(0xFFFF, 16);  // what follows must not matter
    return w.finish();
  };
  struct Case {
    const char *name;
    void (*bad)(BitWriter &);
  } cases[] = {
      {"code-length count 20 of 19", [](BitWriter &w) { w.put(20, 5); }},
      {"code-length single symbol 19", [](BitWriter &w) { w.put(0, 5), w.put(19, 5); }},
      {"code length over 16",
       [](BitWriter &w) {
         w.put(3, 5);
         w.put(7, 3);
         for (int i = 0; i < 10; ++i) w.put(1, 1);
         w.put(0, 1);
       }},
      {"incomplete code-length code",
       [](BitWriter &w) { w.put(3, 5), w.put(1, 3), w.put(0, 3), w.put(0, 3), w.put(0, 2); }},
      {"literal count 511 of 510",
       [](BitWriter &w) { w.put(0, 5), w.put(3, 5), w.put(511, 9); }},
      {"literal single symbol 510",
       [](BitWriter &w) { w.put(0, 5), w.put(3, 5), w.put(0, 9), w.put(510, 9); }},
      {"zero run past the literal alphabet",
       [](BitWriter &w) {
         w.put(0, 5), w.put(2, 5);  // every entry is a run of 20 + 9 bits zeros
         w.put(510, 9);
         w.put(511, 9);
       }},
      {"incomplete literal code",
       [](BitWriter &w) {
         w.put(0, 5), w.put(3, 5);  // every entry the length 1
         w.put(1, 9);
       }},
      {"over-full literal code",
       [](BitWriter &w) {
         w.put(0, 5), w.put(3, 5);
         w.put(3, 9);
       }},
      {"distance count 15 of 14",
       [](BitWriter &w) { w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('a', 9), w.put(15, 4); }},
      {"distance single symbol 14",
       [](BitWriter &w) {
         w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('a', 9), w.put(0, 4), w.put(14, 4);
       }},
  };
  for (const Case &c : cases) {
    const Decoded d = decode(stream(c.bad), 1000);
    EXPECT_EQ(d.err, kBadTable) << c.name;
    EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + 3), "QQQ") << c.name;
    EXPECT_TRUE(std::all_of(d.out.begin() + 3, d.out.end(), [](uint8_t b) { return b == 0; }))
        << c.name;
  }
}

// Streams made by lha (level-0 header: its size in byte 0, the packed size at 7) decode
// to the original: text, a skewed byte mix with long codes, and register planes.
TEST(VtxLh5, StreamsMadeByLha) {
  if (!qztest::have_program("lha")) GTEST_SKIP() << "lha not installed";
  const std::string dir = qztest::temp_dir();
  std::mt19937 rng(11);
  std::vector<uint8_t> skewed(150000);
  for (uint8_t &b : skewed) {
    int v = 0;
    while (v < 255 && rng() % 3 == 0) ++v;
    b = uint8_t(v * 37);
  }
  VtxFile dump;
  for (int f = 0; f < 3000; ++f)
    dump.frames.push_back(frame(100 + f % 50, f / 7, 200 - f % 30, f % 32, 0x38, 15, f % 16,
                                0x10, 400, f % 64 == 0 ? 10 : 0xFF));
  const std::vector<std::vector<uint8_t>> inputs = {repetitive(70000, 12), skewed,
                                                    dump.planes()};
  for (size_t i = 0; i < inputs.size(); ++i) {
    qztest::write_file(dir + "/data.bin", inputs[i]);
    ASSERT_EQ(qztest::run("cd " + dir + " && rm -f d.lzh && lha c0q d.lzh data.bin >/dev/null 2>&1"),
              0);
    const std::vector<uint8_t> lzh = qztest::read_file(dir + "/d.lzh");
    ASSERT_GT(lzh.size(), 22u);
    ASSERT_EQ(std::string(lzh.begin() + 2, lzh.begin() + 7), "-lh5-") << i;
    ASSERT_EQ(lzh[20], 0) << "level-0 header";
    const size_t start = size_t(lzh[0]) + 2;
    const size_t packed = lzh[7] | lzh[8] << 8 | lzh[9] << 16 | size_t(lzh[10]) << 24;
    ASSERT_LE(start + packed, lzh.size());
    const Decoded d = decode(std::vector<uint8_t>(lzh.begin() + long(start),
                                                  lzh.begin() + long(start + packed)),
                             int32_t(inputs[i].size()));
    EXPECT_EQ(d.err, "") << i;
    EXPECT_TRUE(d.out == inputs[i]) << i;
  }
}

// Hostile streams: no overrun (sanitizers), an end, at most one message.
TEST(VtxLh5, HostileStreamsEndSafely) {
  std::vector<std::vector<uint8_t>> streams = {std::vector<uint8_t>(64, 0xFF),
                                               std::vector<uint8_t>(64, 0x00), {0x00}, {0xFF}};
  for (uint32_t seed = 0; seed < 300; ++seed) streams.push_back(random_bytes(1 + seed % 97, seed));
  // Valid streams cut short.
  const std::vector<uint8_t> good = pack(repetitive(20000, 9));
  for (size_t cut : {size_t(1), size_t(7), good.size() / 3, good.size() - 1})
    streams.emplace_back(good.begin(), good.begin() + long(cut));
  for (const auto &s : streams) {
    const Decoded d = decode(s, 1 << 18);
    EXPECT_TRUE(d.err.empty() || d.err == kBadTable) << d.err;
  }
}

// ---- the emulator ------------------------------------------------------------------

namespace {

std::vector<int16_t> render(uint32_t samples) {
  std::vector<int16_t> b(size_t(samples) * 2);
  vtxay_generate(b.data(), samples);
  return b;
}

void prepare(int32_t chip, int32_t clock, int32_t preset, const Frame &f) {
  vtxay_set_chip(chip, clock, preset);
  vtxay_make_envelopes();
  vtxay_set_regs(f.data());
}

bool constant(const std::vector<int16_t> &b, int16_t left, int16_t right) {
  for (size_t i = 0; i < b.size(); i += 2)
    if (b[i] != left || b[i + 1] != right) return false;
  return true;
}

constexpr int kVolumes[32] = {0,     0,     248,   450,   670,   826,   1010,  1239,
                              1552,  1919,  2314,  2626,  3131,  3778,  4407,  5031,
                              5968,  7161,  8415,  9622,  11421, 13689, 15957, 18280,
                              21759, 26148, 30523, 34879, 41434, 49404, 57492, 65535};

}  // namespace

// Channels with tone and noise off sound constantly at their level through the pan gains.
TEST(VtxAy, ConstantLevelsThroughThePanGains) {
  struct Case {
    const char *name;
    int32_t chip, preset;
    Frame f;
    int16_t left, right;
  } cases[] = {
      {"AY ABC, A alone", VTXAY_CHIP_AY, 1, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 12136, 4004},
      {"AY mono, A alone", VTXAY_CHIP_AY, 0, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 8191, 8191},
      {"AY mono, all three", VTXAY_CHIP_AY, 0, frame(0, 0, 0, 0, 0x3F, 15, 15, 15), 24575,
       24575},
      {"AY ABC, B alone", VTXAY_CHIP_AY, 1, frame(0, 0, 0, 0, 0x3F, 0, 15, 0), 8495, 8495},
      {"AY ACB, B alone", VTXAY_CHIP_AY, 2, frame(0, 0, 0, 0, 0x3F, 0, 15, 0), 4004, 12136},
      {"YM ABC, A alone", VTXAY_CHIP_YM, 1, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 14246, 712},
      {"YM CBA, A alone", VTXAY_CHIP_YM, 6, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 712, 14246},
      {"amplitudes 0", VTXAY_CHIP_AY, 1, frame(100, 200, 300, 5, 0x00, 0, 0, 0), 0, 0},
      {"preset 9 plays as ABC", VTXAY_CHIP_AY, 9, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 12136,
       4004},
      {"preset 255 plays as ABC", VTXAY_CHIP_AY, 255, frame(0, 0, 0, 0, 0x3F, 15, 0, 0), 12136,
       4004},
  };
  for (const Case &c : cases) {
    prepare(c.chip, 1773400, c.preset, c.f);
    EXPECT_EQ(vtxay_ticks_per_sample(), 5) << c.name;
    EXPECT_TRUE(constant(render(2000), c.left, c.right))
        << c.name << ": first frame " << render(1)[0] << "/" << render(1)[1];
  }
  prepare(VTXAY_CHIP_AY, 1773400, 1, frame(0, 0, 0, 0, 0x3F, 15, 0, 0));
  EXPECT_EQ(vtxay_divisor(), 27);
}

// A clock of 0 or less plays at the default; tiny clocks still run one tick per sample.
TEST(VtxAy, ClockLimits) {
  for (int32_t clock : {0, -5}) {
    prepare(VTXAY_CHIP_AY, clock, 1, frame(0, 0, 0, 0, 0x3F, 15, 0, 0));
    EXPECT_EQ(vtxay_ticks_per_sample(), 5) << clock;
    EXPECT_EQ(vtxay_divisor(), 27) << clock;
  }
  prepare(VTXAY_CHIP_AY, 1, 1, frame(0, 0, 0, 0, 0x3F, 15, 0, 0));
  EXPECT_EQ(vtxay_ticks_per_sample(), 1);
  EXPECT_TRUE(constant(render(100), 65535 / 5, 21626 / 5));
  // An absurd clock renders in bounded time, with every generator at its fastest.
  prepare(VTXAY_CHIP_AY, 0x7FFFFFFF, 1, frame(1, 0, 1, 1, 0x00, 15, 16, 15, 1, 10));
  for (int i = 0; i < 50; ++i) render(882);
}

// A tone of period N sounds at clock / (16 N) at any clock.
TEST(VtxAy, TonePitchFollowsTheClock) {
  struct Case {
    int32_t clock;
    int period;
  } cases[] = {{1773400, 252}, {1000000, 142}, {2000000, 284}, {100000, 252},
               {1773400, 31},  {3546800, 4000}, {8000000, 1000}};
  for (const Case &c : cases) {
    prepare(VTXAY_CHIP_AY, c.clock, 0, frame(c.period, 0, 0, 0, 0x3E, 15, 0, 0));
    const double want = c.clock / (16.0 * c.period);
    const double got = qztest::pitch_hz(qztest::channel(render(88200), 0));
    EXPECT_NEAR(got, want, want * 0.001) << c.clock << " Hz, period " << c.period;
  }
}

// Period 0 is reached at every tick: at one tick per sample the tone alternates.
TEST(VtxAy, PeriodZeroTogglesEveryTick) {
  prepare(VTXAY_CHIP_AY, 8 * 44100, 1, frame(0, 0, 0, 0, 0x3E, 15, 0, 0));
  const std::vector<int16_t> b = render(100);
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(b[2 * i], i % 2 == 0 ? 65535 / 5 : 0) << i;
}

// Shape 14 with period 1 (one position per tick, one tick per sample): ramps of 32
// positions up and down, the position having advanced before each sample's level.
TEST(VtxAy, EnvelopeTriangleRamps) {
  prepare(VTXAY_CHIP_AY, 8 * 44100, 1, frame(0, 0, 0, 0, 0x3F, 0x10, 0, 0, 1, 14));
  const std::vector<int16_t> b = render(300);
  for (int n = 0; n < 300; ++n) {
    const int pos = (n + 1) % 64;
    const int level = pos < 32 ? pos : 63 - pos;
    EXPECT_EQ(b[2 * n], kVolumes[level] / 5) << n;
  }
}

// R13 = 0xFF keeps the running envelope across frames; any other value restarts it.
TEST(VtxAy, EnvelopeContinuesThroughFF) {
  const Frame first = frame(0, 0, 0, 0, 0x3F, 0x10, 0, 0, 300, 12);
  Frame keep = first, again = first;
  keep[13] = 0xFF;
  prepare(VTXAY_CHIP_AY, 1773400, 1, first);
  const std::vector<int16_t> whole = render(2 * 882);

  prepare(VTXAY_CHIP_AY, 1773400, 1, first);
  std::vector<int16_t> split = render(882);
  vtxay_set_regs(keep.data());
  const std::vector<int16_t> second = render(882);
  split.insert(split.end(), second.begin(), second.end());
  EXPECT_TRUE(split == whole);

  prepare(VTXAY_CHIP_AY, 1773400, 1, first);
  const std::vector<int16_t> a = render(882);
  vtxay_set_regs(again.data());
  EXPECT_TRUE(render(882) == a);
  EXPECT_FALSE(std::vector<int16_t>(whole.begin() + 2 * 882, whole.end()) == a);
}

// Generators at period 0 that nothing audible follows still step at every tick: after a
// frame in which they were unheard, the next frame sounds as after one in which they were.
TEST(VtxAy, UnheardGeneratorsKeepStepping) {
  struct Case {
    const char *name;
    Frame unheard, heard, next;
  } cases[] = {
      {"tone", frame(0, 0, 0, 0, 0x3E, 0, 0, 0), frame(0, 0, 0, 0, 0x3E, 15, 0, 0),
       frame(0, 0, 0, 0, 0x3E, 15, 0, 0)},
      {"noise", frame(0, 0, 0, 0, 0x3F, 15, 0, 0), frame(0, 0, 0, 0, 0x37, 15, 0, 0),
       frame(0, 0, 0, 0, 0x37, 15, 0, 0)},
      {"envelope", frame(0, 0, 0, 0, 0x3F, 0, 0, 0, 0, 10), frame(0, 0, 0, 0, 0x3F, 0x10, 0, 0, 0, 10),
       frame(0, 0, 0, 0, 0x3F, 0x10, 0, 0, 0, 0xFF)},
  };
  for (int32_t clock : {1773400, 8 * 44100, 2 * 8 * 44100}) {
    for (const Case &c : cases) {
      prepare(VTXAY_CHIP_AY, clock, 1, c.unheard);
      render(881);
      vtxay_set_regs(c.next.data());
      const std::vector<int16_t> after_unheard = render(500);
      prepare(VTXAY_CHIP_AY, clock, 1, c.heard);
      render(881);
      vtxay_set_regs(c.next.data());
      EXPECT_TRUE(render(500) == after_unheard) << c.name << " at " << clock;
    }
  }
}

// Noise shifts every 2 N ticks: its output changes about half as often as it shifts.
TEST(VtxAy, NoiseRateFollowsItsPeriod) {
  for (int period : {1, 4, 16}) {
    prepare(VTXAY_CHIP_AY, 8 * 44100, 1, frame(0, 0, 0, period, 0x37, 15, 0, 0));
    const std::vector<int16_t> b = render(44100);
    int changes = 0, on = 0;
    for (size_t i = 1; i < 44100; ++i) {
      changes += b[2 * i] != b[2 * i - 2];
      on += b[2 * i] != 0;
    }
    const double shifts = 44100.0 / (2 * period);
    EXPECT_NEAR(changes, shifts / 2, shifts * 0.08) << period;
    EXPECT_NEAR(on / 44100.0, 0.5, 0.08) << period;
  }
}

// ---- the engine --------------------------------------------------------------------

namespace {

Frame tone_a(int period, int amp = 15) { return frame(period, 0, 0, 0, 0x3E, amp, 0, 0); }

// Plays a dump through the engine row; stops it when it goes out of scope.
struct Player {
  std::vector<uint8_t> data;
  bool started = false;
  std::string err;

  explicit Player(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    engine_detect(0, "song.vtx", 1);
    testing::internal::CaptureStderr();
    if (engine_prep(nullptr, data.data()) == 1)
      started = engine_start(data.data(), uint32_t(data.size())) == 1;
    err = testing::internal::GetCapturedStderr();
  }
  ~Player() { engine_stop(); }

  std::vector<int16_t> gen(bool *finished = nullptr) {
    std::vector<int16_t> buf(882 * 2, 0x5555);
    song_finished = 0;
    EXPECT_EQ(engine_gen(buf.data(), 882), 1);
    if (finished) *finished = song_finished != 0;
    return buf;
  }
  engine_info info() {
    engine_info i;
    engine_fill_info(&i);
    return i;
  }
};

VtxFile song(int frames, Frame f = tone_a(252)) {
  VtxFile v;
  v.frames.assign(size_t(frames), f);
  return v;
}

}  // namespace

TEST(Vtx, RowAndInformation) {
  VtxFile v = song(10);
  v.id = "ym";
  v.clock = 2000000;
  Player p(v.bytes());
  ASSERT_TRUE(p.started) << p.err;
  EXPECT_EQ(p.err, "");
  const engine_entry *row = engine_current_row();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, ENGINE_VTX);
  EXPECT_EQ(row->rate, 50u);
  EXPECT_EQ(row->signature, 0u);
  const engine_info i = p.info();
  const char *rows[8][2] = {{"System:", "Spectrum (.vtx)"}, {"Title: ", "Title"},
                            {"Author: ", "Author"},         {"From: ", "From"},
                            {"Tracker: ", "Tracker"},       {"Comment: ", "Comment"},
                            {"Chip: ", "YM2149"},           {"Frequency: ", "2000000"}};
  for (int r = 0; r < 8; ++r) {
    EXPECT_STREQ(i.label[r], rows[r][0]) << r;
    EXPECT_STREQ(i.value[r], rows[r][1]) << r;
  }
  EXPECT_STREQ(i.label[8], "");
}

TEST(Vtx, ChipIds) {
  struct Case {
    const char *id, *chip;
  } cases[] = {{"ay", "AY-3-8912"}, {"AY", "AY-3-8912"}, {"ym", "YM2149"}, {"YM", "YM2149"},
               {"Ay", nullptr},     {"yM", nullptr},     {"YX", nullptr},  {"\0\0", nullptr}};
  for (const Case &c : cases) {
    VtxFile v = song(3);
    v.id = std::string(c.id, 2);
    Player p(v.bytes());
    EXPECT_EQ(p.started, c.chip != nullptr) << c.id;
    if (c.chip) {
      EXPECT_STREQ(p.info().value[6], c.chip) << c.id;
    } else {
      EXPECT_EQ(p.err, "File is _not_ VORTEX format!\nIt not begins from AY or YM.\n") << c.id;
    }
  }
}

// "AY"/"YM" dumps have no year field: the unpacked size at 10, then only the title and
// the author from 14 on, and the packed data right after the author.
TEST(Vtx, DumpsWithoutTheYear) {
  for (const char *id : {"AY", "YM"}) {
    SCOPED_TRACE(id);
    VtxFile v;
    v.id = id;
    v.title = "Tom & Jerry";
    v.author = "G. B./C. G.";
    for (int f = 0; f < 12; ++f) v.frames.push_back(tone_a(200 + 50 * (f / 6)));
    const std::vector<uint8_t> b = v.bytes();
    ASSERT_EQ(b[10] | b[11] << 8 | b[12] << 16 | b[13] << 24, 14 * 12);
    ASSERT_EQ(std::memcmp(b.data() + 14, "Tom & Jerry", 12), 0);

    vtx_song s;
    std::memset(&s, 0, sizeof s);
    ASSERT_EQ(vtx_read_header(&s, b.data(), int32_t(b.size())), 1);
    EXPECT_EQ(s.size, 14 * 12);
    EXPECT_EQ(s.year, 0);
    EXPECT_EQ(s.pos, int32_t(v.header().size()));
    EXPECT_STREQ(s.author, "G. B./C. G.");
    EXPECT_STREQ(s.from, "");
    EXPECT_STREQ(s.comment, "");

    Player p(b);
    ASSERT_TRUE(p.started) << p.err;
    EXPECT_EQ(p.err, "");
    const engine_info i = p.info();
    EXPECT_STREQ(i.value[1], "Tom & Jerry");
    EXPECT_STREQ(i.value[2], "G. B./C. G.");
    EXPECT_STREQ(i.value[3], "");
    EXPECT_STREQ(i.value[6], id[0] == 'A' ? "AY-3-8912" : "YM2149");
    bool finished = false;
    for (int f = 0; f < 12; ++f) {
      const std::vector<int16_t> out = p.gen(&finished);
      EXPECT_FALSE(finished) << f;
      const double want = 1773400.0 / (16 * (200 + 50 * (f / 6)));
      EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), want, want * 0.02) << f;
    }
    p.gen(&finished);
    EXPECT_TRUE(finished);
  }
  // 14 bytes are a whole header of this kind; 13 are not.
  VtxFile v = song(3);
  v.id = "AY";
  std::vector<uint8_t> h = v.header();
  h.resize(14);
  vtx_song s;
  std::memset(&s, 0, sizeof s);
  EXPECT_EQ(vtx_read_header(&s, h.data(), 14), 1);
  h.resize(13);
  Player p(h);
  EXPECT_FALSE(p.started);
  EXPECT_EQ(p.err, "VTX: the file is 13 bytes long, shorter than its 14-byte header.\n");
}

// Long texts: at most 254 characters stored, 32 shown; without a NUL in the first 255
// bytes the 255th is dropped and the next text starts right after it.
TEST(Vtx, LongTitleSpillsIntoTheAuthor) {
  VtxFile v = song(2);
  v.title = std::string(254, 't') + "!" + "spilled into the author field, 45 chars";
  v.title.resize(300, '.');
  v.author = "the real author";
  Player p(v.bytes());
  ASSERT_TRUE(p.started) << p.err;
  const engine_info i = p.info();
  EXPECT_STREQ(i.value[1], std::string(32, 't').c_str());
  EXPECT_STREQ(i.value[2], "spilled into the author field, 4");
  EXPECT_STREQ(i.value[3], "the real author");
  EXPECT_STREQ(i.value[4], "From");
  EXPECT_STREQ(i.value[5], "Tracker");

  vtx_song s;
  std::memset(&s, 0, sizeof s);
  const std::vector<uint8_t> b = v.header();
  ASSERT_EQ(vtx_read_header(&s, b.data(), int32_t(b.size())), 1);
  EXPECT_EQ(std::string(s.title), std::string(254, 't'));
  EXPECT_EQ(std::string(s.author).size(), 45u);
  EXPECT_EQ(std::string(s.comment), "Tracker");  // the texts moved one place on
}

// Texts running off the end stop there; the register data is then empty.
TEST(Vtx, TextsStopAtTheEndOfTheFile) {
  VtxFile v = song(4);
  std::vector<uint8_t> b = v.header();
  b.resize(16 + 3);  // "Tit"
  vtx_song s;
  std::memset(&s, 0, sizeof s);
  ASSERT_EQ(vtx_read_header(&s, b.data(), int32_t(b.size())), 1);
  EXPECT_STREQ(s.title, "Tit");
  EXPECT_STREQ(s.author, "");
  EXPECT_STREQ(s.comment, "");
  EXPECT_EQ(s.pos, int32_t(b.size()));
  Player p(b);
  ASSERT_TRUE(p.started) << p.err;
  bool finished = true;
  for (int k = 0; k < 4; ++k) {
    p.gen(&finished);
    EXPECT_FALSE(finished) << k;
  }
  p.gen(&finished);
  EXPECT_TRUE(finished);
}

TEST(Vtx, RefusedFiles) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  const std::vector<uint8_t> good = song(5).bytes();
  for (size_t n = 0; n < 16; ++n)
    cases.push_back({"short file", std::vector<uint8_t>(good.begin(), good.begin() + long(n))});
  VtxFile v = song(5);
  v.frequency = 60;
  cases.push_back({"60 Hz dump", v.bytes()});
  for (int64_t size : {0ll, -1ll, -14ll, 0x7FFFFFFFll, (64ll << 20) + 1, 0x80000000ll}) {
    VtxFile w = song(5);
    w.size_override = size;
    cases.push_back({"bad size", w.bytes()});
  }
  for (const Case &c : cases) {
    Player p(c.bytes);
    EXPECT_FALSE(p.started) << c.name << " " << c.bytes.size();
    EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << c.name << ": " << p.err;
  }
}

// Each gen plays one frame; the call after the last one reports the end and still sounds
// the last registers; restart plays again from the first frame.
TEST(Vtx, PlaysOnceThenEndsAndRestarts) {
  VtxFile v;
  for (int f = 0; f < 6; ++f) v.frames.push_back(tone_a(100 + 40 * f));
  Player p(v.bytes());
  ASSERT_TRUE(p.started) << p.err;
  std::vector<std::vector<int16_t>> out;
  bool finished = false;
  for (int f = 0; f < 6; ++f) {
    out.push_back(p.gen(&finished));
    EXPECT_FALSE(finished) << f;
    const double want = 1773400.0 / (16 * (100 + 40 * f));
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out.back(), 0)), want, want * 0.02) << f;
  }
  for (int k = 0; k < 3; ++k) {
    const std::vector<int16_t> b = p.gen(&finished);
    EXPECT_TRUE(finished) << k;
    const double want = 1773400.0 / (16 * 300);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(b, 0)), want, want * 0.02) << k;
  }
  EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_GET_MAX, 0), 0);
  const std::vector<int16_t> b = p.gen(&finished);
  EXPECT_FALSE(finished);
  const double want = 1773400.0 / (16 * 100);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(b, 0)), want, want * 0.02);
}

TEST(Vtx, DumpWithoutFramesEndsAtOnce) {
  for (int64_t size : {1, 7, 13}) {
    VtxFile v = song(1);
    v.size_override = size;
    Player p(v.bytes());
    ASSERT_TRUE(p.started) << size << p.err;
    bool finished = false;
    EXPECT_TRUE(qztest::is_silent(p.gen(&finished))) << size;
    EXPECT_TRUE(finished) << size;
  }
}

// A second file with another preset and chip plays with its own gains.
TEST(Vtx, EachFileHasItsOwnStereo) {
  struct Case {
    const char *id;
    uint8_t stereo;
    int16_t left, right;
  } cases[] = {{"ay", 1, 12136, 4004}, {"ay", 0, 8191, 8191}, {"ym", 1, 14246, 712},
               {"ay", 4, 4004, 12136}, {"ay", 9, 12136, 4004}};
  for (const Case &c : cases) {
    // The output is AC-coupled: a level shows as the step from a silent first frame.
    VtxFile v = song(3, frame(0, 0, 0, 0, 0x3F, 15, 0, 0));
    v.frames[0] = frame(0, 0, 0, 0, 0x3F, 0, 0, 0);
    v.id = c.id;
    v.stereo = c.stereo;
    Player p(v.bytes());
    ASSERT_TRUE(p.started) << p.err;
    EXPECT_TRUE(qztest::is_silent(p.gen()));
    const std::vector<int16_t> b = p.gen();
    EXPECT_EQ(b[0], c.left) << c.id << " " << int(c.stereo);
    EXPECT_EQ(b[1], c.right) << c.id << " " << int(c.stereo);
  }
}

TEST(Vtx, PlaysThroughTheCore) {
  const std::string path = qztest::temp_dir() + "/two seconds.vtx";
  qztest::write_file(path, song(100).bytes());
  testing::internal::CaptureStderr();
  EXPECT_EQ(qztest::play_through_core(path, "Spectrum (.vtx)", 1000), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Hostile dumps: valid headers over cut, constant or random data, odd clocks and presets.
TEST(Vtx, HostileDumpsPlaySafely) {
  std::vector<std::vector<uint8_t>> files;
  const std::vector<uint8_t> good = song(300, frame(57, 1, 300, 3, 0x00, 15, 16, 9, 7, 10)).bytes();
  for (size_t cut : {size_t(16), size_t(20), size_t(48), good.size() / 2, good.size() - 1})
    files.emplace_back(good.begin(), good.begin() + long(cut));
  VtxFile v = song(0);
  const std::vector<uint8_t> header = v.header();
  for (uint8_t fill : {0x00, 0xFF}) {
    std::vector<uint8_t> b = header;
    b.resize(b.size() + 500, fill);
    for (int32_t size : {14 * 200, 1 << 16}) {
      b[12] = uint8_t(size), b[13] = uint8_t(size >> 8), b[14] = uint8_t(size >> 16), b[15] = 0;
      files.push_back(b);
    }
  }
  for (uint32_t seed = 0; seed < 40; ++seed) {
    std::vector<uint8_t> b = header;
    const std::vector<uint8_t> r = random_bytes(1 + seed * 7, seed);
    b.insert(b.end(), r.begin(), r.end());
    b[12] = uint8_t(seed * 31), b[13] = uint8_t(seed), b[14] = 0, b[15] = 0;
    files.push_back(b);
  }
  for (int32_t clock : {0, 1, 0x7FFFFFFF, -1})
    for (uint8_t stereo : {uint8_t(7), uint8_t(200), uint8_t(255)}) {
      VtxFile w = song(5, frame(1, 0, 0, 1, 0x00, 16, 16, 16, 0, 8));
      w.clock = clock;
      w.stereo = stereo;
      files.push_back(w.bytes());
    }
  for (const auto &f : files) {
    Player p(f);
    bool finished = false;
    for (int k = 0; p.started && k < 6000 && !finished; ++k) p.gen(&finished);
    if (p.started) {
      EXPECT_TRUE(finished);
      EXPECT_TRUE(p.err.empty() || p.err == kBadTable) << p.err;
    } else {
      EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
    }
  }
}

// ---- the real dumps beside the clone -----------------------------------------------

// Each real dump ("ay" with the year and five texts, "AY" without the year and with two)
// starts through the core without a word on standard error, sounds within its first 20 s,
// shows its title and author and holds one song.
TEST(VtxRealFiles, EachPlaysWithItsTexts) {
  const std::string dir = qztest::fixtures_dir() + "/real/vtx";
  QZ_NEED_FIXTURE(dir);
  struct Known {
    const char *file, *title, *chip, *clock;
  } known[] = {
      {"demozoo__cowbell__squareland_story.vtx", "squareland story", "AY-3-8912", "1750000"},
      {"vitamin-caig__zxtune__TOM&JERY.VTX", "Tom & Jerry", "AY-3-8912", "1773400"},
  };
  const std::vector<std::string> names = folder_files(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    qztest::CorePlayer p(".vtx", 882);
    testing::internal::CaptureStderr();
    const bool started = p.load(qztest::read_file(dir + "/" + name), name);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << err;
    EXPECT_EQ(err, "");
    const int32_t songs = qz_ask_engine(COMMAND_GET_MAX) - qz_ask_engine(COMMAND_GET_MIN) + 1;
    EXPECT_EQ(songs < 1 ? 1 : songs, 1);
    qz_set_command(COMMAND_JUMP, qz_ask_engine(COMMAND_GET_MIN));
    bool ended = false;  // a dump may end inside the 20 s
    const std::vector<int16_t> out = p.frames(20 * 50, &ended);
    EXPECT_GT(qztest::rms(qztest::channel(out, 0)), 300.0) << "silent in its first 20 s";
    EXPECT_GT(qztest::rms(qztest::channel(out, 1)), 300.0) << "silent in its first 20 s";
    engine_info info;
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "Spectrum (.vtx)");
    EXPECT_STRNE(info.value[1], "");
    EXPECT_STRNE(info.value[2], "");
    for (const Known &k : known) {
      if (name != k.file) continue;
      EXPECT_STREQ(info.value[1], k.title);
      EXPECT_STREQ(info.value[6], k.chip);
      EXPECT_STREQ(info.value[7], k.clock);
    }
  }
}

// The register data of each real dump, unpacked by the engine's decoder, is what lhasa
// unpacks from the same stream (its CRC, computed from our bytes, must match too).
TEST(VtxRealFiles, RegisterDataAgreesWithLhasa) {
  const std::string dir = qztest::fixtures_dir() + "/real/vtx";
  QZ_NEED_FIXTURE(dir);
  if (!qztest::have_program("lhasa")) GTEST_SKIP() << "lhasa not installed";
  const std::string tmp = qztest::temp_dir();
  for (const std::string &name : folder_files(dir)) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = qztest::read_file(dir + "/" + name);
    vtx_song s;
    std::memset(&s, 0, sizeof s);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vtx_read_header(&s, file.data(), int32_t(file.size())), 1);
    ASSERT_EQ(VTX_ReadData(&s), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<uint8_t> ours(s.regdata, s.regdata + s.size);
    vtx_free(&s);
    const std::vector<uint8_t> stream(file.begin() + s.pos, file.end());
    std::vector<uint8_t> archive = lha_level0(stream, ours, "regs.bin");
    archive.push_back(0);  // end of archive
    qztest::write_file(tmp + "/r.lzh", archive);
    ASSERT_EQ(qztest::run("cd '" + tmp + "' && rm -f regs.bin && lhasa xq r.lzh >/dev/null 2>&1"), 0);
    EXPECT_TRUE(qztest::read_file(tmp + "/regs.bin") == ours);
  }
}
