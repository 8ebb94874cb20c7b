// S98 engine: logs built here (S98 of every version and wrapper, X1F, MYM), played through
// the row functions and the player, checked by pitch, levels, timing, loops and titles.
#include <gtest/gtest.h>
#include <zlib.h>
#include <gme/gme.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "eng_s98/loader.h"
#include "eng_s98/player.h"
#include "eng_s98/s98.h"
#include "engine.h"
#include "support/audio_check.h"
#include "s98_build.h"

namespace {

using s98test::Bytes;
using s98test::put32;
using s98test::render;
using s98test::Song;

// One FM channel of the OPN family with operator 4 alone (algorithm 7), keyed on.
void opn_tone(Song &s, int dev, int fnum, int block, bool stereo_reg = true) {
  s.w(dev, 0xB0, 0x07);
  if (stereo_reg) s.w(dev, 0xB4, 0xC0);
  s.w(dev, 0x3C, 0x01).w(dev, 0x4C, 0x00).w(dev, 0x5C, 0x1F).w(dev, 0x6C, 0x00);
  s.w(dev, 0x7C, 0x00).w(dev, 0x8C, 0x0F);
  s.w(dev, 0xA4, (block << 3) | (fnum >> 8)).w(dev, 0xA0, fnum & 0xFF);
  s.w(dev, 0x28, 0x80);
}

// OPM channel 0, carrier C2 alone (algorithm 7), both outputs, keyed on.
void opm_tone(Song &s, int dev, int kc) {
  s.w(dev, 0x20, 0xC7);
  s.w(dev, 0x58, 0x01).w(dev, 0x78, 0x00).w(dev, 0x98, 0x1F).w(dev, 0xB8, 0x00);
  s.w(dev, 0xD8, 0x00).w(dev, 0xF8, 0x0F);
  s.w(dev, 0x28, kc).w(dev, 0x30, 0x00).w(dev, 0x08, 0x40);
}

void ssg_tone(Song &s, int dev, int period) {
  s.w(dev, 0, period & 0xFF).w(dev, 1, period >> 8).w(dev, 7, 0x3E).w(dev, 8, 15);
}

// Through the engine row functions, as the core calls them.
std::vector<int16_t> render_rows(const Bytes &file, uint32_t calls) {
  Bytes copy = file;
  if (!s98_start(copy.data(), uint32_t(copy.size()))) return {};
  std::vector<int16_t> out(size_t(calls) * 735 * 2);
  for (uint32_t i = 0; i < calls; ++i) s98_gen(out.data() + size_t(i) * 735 * 2, 735);
  s98_stop();
  return out;
}

std::vector<double> left(const std::vector<int16_t> &v, size_t from = 0, size_t n = SIZE_MAX) {
  std::vector<double> c = qztest::channel(v, 0);
  if (from >= c.size()) return {};
  n = std::min(n, c.size() - from);
  return std::vector<double>(c.begin() + long(from), c.begin() + long(from + n));
}

int16_t peak(const std::vector<int16_t> &v) {
  int m = 0;
  for (int16_t s : v) m = std::max(m, std::abs(int(s)));
  return int16_t(m);
}

// Last frame (0-based) with a non-zero sample, -1 when all silent.
long last_sound(const std::vector<int16_t> &v) {
  for (long f = long(v.size() / 2) - 1; f >= 0; --f)
    if (v[2 * f] || v[2 * f + 1]) return f;
  return -1;
}

Bytes gzip(const Bytes &in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef *>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A tar archive of one member (ustar header with a valid checksum).
Bytes tar(const Bytes &member, const char *name = "song.s98") {
  Bytes h(512, 0);
  std::strcpy(reinterpret_cast<char *>(h.data()), name);
  std::memcpy(h.data() + 100, "0000644", 7);
  std::snprintf(reinterpret_cast<char *>(h.data()) + 124, 12, "%011o", unsigned(member.size()));
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 5);
  std::memcpy(h.data() + 263, "00", 2);
  uint32_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : h[size_t(i)];
  std::snprintf(reinterpret_cast<char *>(h.data()) + 148, 8, "%06o", sum);
  h[155] = ' ';
  Bytes out((512 + member.size() + 511) / 512 * 512 + 1024, 0);
  std::copy(h.begin(), h.end(), out.begin());
  std::copy(member.begin(), member.end(), out.begin() + 512);
  return out;
}

// ---------------------------------------------------------------------------------------

TEST(S98Rows, NineRowsNameTheFormats) {
  struct Row {
    const char *sig, *name, *ext;
  } rows[] = {
    {"S980", "NEC PC-98 (.s98, rev 0)", ".s98"}, {"S981", "NEC PC-98 (.s98, rev 1)", ".s98"},
    {"S982", "NEC PC-98 (.s98, rev 2)", ".s98"}, {"S983", "NEC PC-98 (.s98, rev 3)", ".s98"},
    {"S98Z", "NEC PC-98 (.s98, compressed)", ".s98"}, {"MYM0", "NEC PC-98 (.mym, rev 0)", ".mym"},
    {"MYM1", "NEC PC-98 (.mym, rev 1)", ".mym"}, {"MYMC", "NEC PC-98 (.mym, type C)", ".mym"},
    {"X1F\0", "NEC PC-98 (.x1f)", ".x1f"},
  };
  for (const Row &r : rows) {
    uint32_t sig = engine_sig(r.sig[0], r.sig[1], r.sig[2], r.sig[3]);
    const engine_entry *found = nullptr;
    for (const engine_entry *e = engine_table; e->type; ++e)
      if (e->type == ENGINE_S98 && e->signature == sig) found = e;
    ASSERT_NE(found, nullptr) << r.sig;
    EXPECT_STREQ(found->name, r.name);
    EXPECT_STREQ(found->ext, r.ext);
    EXPECT_EQ(found->rate, 60u);
    EXPECT_EQ(found->start, &s98_start);
  }
}

// Every device type plays its tone at the pitch its clock gives.
TEST(S98Devices, TonesAtTheirPitch) {
  struct Case {
    const char *what;
    uint32_t type, clock;
    int kind;  // 0 OPN family, 1 OPM, 2 SSG
    int a, b;  // F-number and block, key code, or tone period
    double hz;
    int peak;
  } cases[] = {
    {"OPNA", 4, 7987200, 0, 1038, 4, 439.28, 8168},
    {"OPN", 2, 3993600, 0, 1038, 4, 439.28, 8168},
    {"OPN2", 3, 7670453, 0, 1083, 4, 441.24, 8168},
    {"OPM 4 MHz", 5, 4000000, 1, 0x4A, 0, 490.52, 8168},
    {"OPM 3.58 MHz", 5, 3579545, 1, 0x4A, 0, 439.03, 8168},
    {"YM2149", 1, 4000000, 2, 284, 0, 440.14, 5461},
    {"AY-3-8910", 15, 4000000, 2, 568, 0, 440.14, 5461},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Song s;
    s.with({{c.type, c.clock, 0}});
    if (c.kind == 0) opn_tone(s, 0, c.a, c.b, c.type != 2);
    else if (c.kind == 1) opm_tone(s, 0, c.a);
    else ssg_tone(s, 0, c.a);
    s.sync(120).end();
    std::vector<int16_t> out = render(s.bytes(), 44100);
    ASSERT_FALSE(out.empty());
    double hz = qztest::pitch_hz(left(out, 2000, 40000));
    EXPECT_NEAR(hz, c.hz, c.hz * 0.001);
    EXPECT_EQ(peak(out), c.peak);
    // Both sides alike.
    EXPECT_EQ(qztest::channel(out, 0), qztest::channel(out, 1));
    if (c.kind == 2) {
      int lo = 0, hi = 0;
      for (size_t i = 0; i < out.size(); i += 2) {
        lo = std::min(lo, int(out[i]));
        hi = std::max(hi, int(out[i]));
      }
      EXPECT_EQ(lo, -5461);
      EXPECT_EQ(hi, 5461);
    }
  }
}

TEST(S98Devices, Opn2DacBytesAreExactLevels) {
  for (auto [byte, level] : {std::pair{0xC0, 4096}, std::pair{0x40, -4096}}) {
    Song s;
    s.with({{3, 7670453, 0}});
    s.w(0, 0x2B, 0x80).w(0, 0x2A, byte).sync(10).end();
    std::vector<int16_t> out = render(s.bytes(), 4000);
    // The reset's 0x80 shares the first mix period with the byte; then the byte is held
    // on both sides.
    for (int f = 400; f < 4000; f += 97) {
      EXPECT_EQ(out[size_t(2 * f)], level) << f;
      EXPECT_EQ(out[size_t(2 * f + 1)], level) << f;
    }
  }
}

// A constant level (an SSG channel with tone and noise off adds -level) shows exactly
// which frames the stream covers.
TEST(S98Player, SilenceStartsAtTheExactFrame) {
  struct Case {
    uint32_t num, den, syncs;
    long last;
  } cases[] = {{1, 100, 100, 44100}, {1, 60, 60, 44100}, {1, 44100, 44100, 44099}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.den);
    Song s;
    s.num = c.num;
    s.den = c.den;
    s.with({{1, 4000000, 0}});
    s.w(0, 7, 0x3F).w(0, 8, 15).sync(int(c.syncs)).end();
    std::vector<int16_t> out = render(s.bytes(), 50000);
    EXPECT_EQ(out[0], -5461);
    EXPECT_EQ(last_sound(out), c.last);
    EXPECT_EQ(out[size_t(2 * c.last)], -5461);
  }
}

TEST(S98Player, StepsFromTheSyncRate) {
  struct Case {
    uint32_t num, den, step;
  } cases[] = {{1, 60, 365218}, {0, 0, 608697}, {1, 44100, 0x10000000}, {10, 1000, 608697}};
  for (const Case &c : cases) {
    Song s;
    s.num = c.num;
    s.den = c.den;
    s.with({{1, 4000000, 0}});
    s.sync().end();
    Bytes b = s.bytes();
    S98PLAYER *p = S98PLAYER::Create(b.data(), uint32_t(b.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Step(), c.step) << c.den;
    S98PLAYER::Destroy(p);
  }
}

TEST(S98Player, WaitForms) {
  struct Case {
    Bytes waits;
    uint32_t syncs;
  } cases[] = {{{0xFE, 0x00}, 2}, {{0xFE, 0x80, 0x01}, 130}, {{0xFF, 0xFF, 0xFE, 0x01}, 5},
               {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu},  // saturates
               {{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu}};
  for (const Case &c : cases) {
    Song s;
    s.with({{1, 4000000, 0}});
    s.w(0, 8, 15);
    s.cmd.insert(s.cmd.end(), c.waits.begin(), c.waits.end());
    s.end();
    Bytes b = s.bytes();
    S98PLAYER *p = S98PLAYER::Create(b.data(), uint32_t(b.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(), c.syncs);
    EXPECT_EQ(p->TotalSyncs(), c.syncs);
    S98PLAYER::Destroy(p);
  }
}

TEST(S98Player, OddCommandReachesTheSecondBank) {
  // Channel 4 of the OPNA (bank 1) carries the tone.
  Song s;
  s.with({{4, 7987200, 0}});
  s.w(0, 0x1B4, 0xC0).w(0, 0x1B0, 0x07);
  s.w(0, 0x13C, 0x01).w(0, 0x14C, 0x00).w(0, 0x15C, 0x1F).w(0, 0x18C, 0x0F);
  s.w(0, 0x1A4, (4 << 3) | 4).w(0, 0x1A0, 0x0E).w(0, 0x28, 0x84);
  s.sync(60).end();
  std::vector<int16_t> out = render(s.bytes(), 22050);
  EXPECT_NEAR(qztest::pitch_hz(left(out, 1000)), 439.28, 0.5);
}

TEST(S98Player, EndWithoutLoopIsSilentForGoodAndRestartPlaysAgain) {
  Song s;
  s.with({{1, 4000000, 0}});
  ssg_tone(s, 0, 284);
  s.sync(30).end();
  Bytes b = s.bytes();
  std::vector<int16_t> first = render_rows(b, 60);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(last_sound(first), -1);
  EXPECT_LT(last_sound(first), 31 * 735);
  Bytes copy = b;
  ASSERT_EQ(s98_start(copy.data(), uint32_t(copy.size())), 1);
  std::vector<int16_t> buf(735 * 2);
  for (int i = 0; i < 40; ++i) s98_gen(buf.data(), 735);
  EXPECT_TRUE(qztest::is_silent(buf));
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(s98_command(COMMAND_RESTART, 0), 1);
  s98_gen(buf.data(), 735);
  EXPECT_FALSE(qztest::is_silent(buf));
  EXPECT_EQ(s98_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(s98_command(COMMAND_GET_MAX, 0), 0);
  s98_stop();
}

TEST(S98Player, LoopKeepsPlaying) {
  Song s;
  s.with({{1, 4000000, 0}});
  ssg_tone(s, 0, 284);
  s.sync(5).mark_loop().w(0, 8, 15).sync(30).w(0, 8, 12).sync(30).end();
  std::vector<int16_t> out = render(s.bytes(), 7 * 44100);
  // Still sounding at 6 s, and the loop's level change repeats every second.
  std::vector<int16_t> at6(out.begin() + 6 * 44100 * 2, out.begin() + (6 * 44100 + 4410) * 2);
  EXPECT_FALSE(qztest::is_silent(at6));
  for (int second = 1; second < 6; ++second) {
    size_t f = size_t(second) * 44100 + 5 * 735 + 2000;
    EXPECT_EQ(peak(std::vector<int16_t>(out.begin() + long(f * 2), out.begin() + long((f + 500) * 2))),
              5461) << second;
  }
}

TEST(S98Player, LoopWithoutWaitEnds) {
  Song s;
  s.with({{1, 4000000, 0}});
  s.w(0, 8, 15).sync(3).mark_loop().w(0, 7, 0x3F).end();
  std::vector<int16_t> out = render(s.bytes(), 10000);
  ASSERT_FALSE(out.empty());
  EXPECT_LE(last_sound(out), 3 * 735 + 1);
}

// The OPL family is served up to about twice the clocks real files give it (its work grows
// with the clock): the highest such clock plays, above it one line names the device.
TEST(S98Loader, OplClockCeiling) {
  for (auto [type, clock] : {std::pair{6u, 1u << 23}, std::pair{8u, 1u << 23},
                             std::pair{9u, 1u << 25}}) {
    Song t;
    t.with({{type, clock, 0}});
    t.sync().end();
    Bytes tb = t.bytes();
    S98PLAYER *p = S98PLAYER::Create(tb.data(), uint32_t(tb.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->Device(0), nullptr) << type;
    S98PLAYER::Destroy(p);
  }
  Song t;
  t.with({{1, 4000000, 0}, {6, 1499410073, 0}});
  t.sync().end();
  Bytes tb = t.bytes();
  testing::internal::CaptureStdout();
  S98PLAYER *p = S98PLAYER::Create(tb.data(), uint32_t(tb.size()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "S98 device 1 (YM2413 (OPLL)) runs at 1499410073 Hz, above the 8388608 Hz served: "
            "its part is silent.\n");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Device(1), nullptr);
  S98PLAYER::Destroy(p);
}

// A start and a Render call apply at most kWritesPerCall writes; the stream holds at the next
// write and goes on in the next call, so no write is lost. 70000 writes that keep the PSG
// silent, then a tone: the first call after the start is silent, the second sounds.
TEST(S98Player, WritesPerCallAreBounded) {
  Song s;
  s.with({{1, 4000000, 0}});
  for (int i = 0; i < 70000; ++i) s.w(0, 8, 0);
  s.w(0, 7, 0x3E).w(0, 0, 0x40).w(0, 8, 15).sync(1000).end();
  const Bytes b = s.bytes();
  S98PLAYER *p = S98PLAYER::Create(b.data(), uint32_t(b.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Held());
  std::vector<int16_t> first(735 * 2), second(735 * 2);
  p->Render(first.data(), 735);
  EXPECT_TRUE(p->Held()) << "2 x 32768 writes are not yet all";
  EXPECT_EQ(peak(first), 0);
  p->Render(second.data(), 735);
  EXPECT_FALSE(p->Held());
  EXPECT_GT(peak(second), 1000);
  EXPECT_GE(p->Wait(), 999u) << "the wait starts after the held writes";
  S98PLAYER::Destroy(p);
}

TEST(S98Player, MixSaturatesAndRunsInBlocks) {
  // Six SSG channels (two PSGs) at -5461 with an OPN2 DAC at -8192: -40958 saturates.
  Song s;
  s.with({{1, 4000000, 0}, {1, 4000000, 0}, {3, 7670453, 0}});
  for (int d = 0; d < 2; ++d) s.w(d, 7, 0x3F).w(d, 8, 15).w(d, 9, 15).w(d, 10, 15);
  s.w(2, 0x2B, 0x80).w(2, 0x2A, 0x00).sync(60).end();
  std::vector<int16_t> out = render(s.bytes(), 1000);
  for (int f : {400, 734, 735, 999}) EXPECT_EQ(out[size_t(2 * f)], -32768) << f;
}

// One song in every container form gives the same samples.
TEST(S98Loader, FormsOfOneSongAreIdentical) {
  Song s;
  s.version = '1';
  // No devices: the word at 32 is zero, so the default OPNA plays.
  opn_tone(s, 0, 1038, 4);
  s.w(0, 0x11, 0x3F).w(0, 0x18, 0xDF).w(0, 0x10, 0x01);
  s.sync(40).end();
  Bytes v1 = s.bytes();
  std::vector<int16_t> ref = render(v1, 30000);
  ASSERT_FALSE(ref.empty());
  EXPECT_NEAR(qztest::pitch_hz(left(ref, 6000, 20000)), 439.28, 0.5);

  // Version 2 with a zlib body behind a header of data-offset length.
  Bytes v2 = v1;
  v2[3] = '2';
  uint32_t data = s.header_size();
  Bytes body(v1.begin() + data, v1.end());
  uLongf clen = compressBound(body.size());
  Bytes packed(clen);
  compress(packed.data(), &clen, body.data(), body.size());
  v2.resize(data);
  put32(v2, 12, uint32_t(body.size()));
  v2.insert(v2.end(), packed.begin(), packed.begin() + long(clen));
  // Version 2 with the header length in field 28.
  Bytes v2h = v2;
  put32(v2h, 28, data);

  Bytes gz = gzip(v1);
  Bytes tarred = tar(v1);
  Bytes tar_gz = gzip(tar(v1));
  Bytes tar_chain;  // header blocks without a size, each followed by 0x9C
  {
    // A header whose name begins with 0x9C (so the block before it reads as chained) and
    // whose size field is all spaces.
    Bytes blk(512, 0);
    blk[0] = 0x9C;
    std::memset(blk.data() + 124, ' ', 12);
    std::memcpy(blk.data() + 257, "ustar", 5);
    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : blk[size_t(i)];
    std::snprintf(reinterpret_cast<char *>(blk.data()) + 148, 8, "%06o", sum);
    blk[155] = ' ';
    for (int i = 0; i < 40000; ++i) tar_chain.insert(tar_chain.end(), blk.begin(), blk.end());
    tar_chain.insert(tar_chain.end(), v1.begin(), v1.end());
  }
  EXPECT_EQ(s98_skip_tar_headers(tar_chain.data(), tar_chain.size()), 40000u * 512);

  struct Form {
    const char *what;
    const Bytes &bytes;
  } forms[] = {{"zlib", v2}, {"zlib, header length", v2h}, {"gzip", gz},
               {"tar", tarred}, {"gzip tar", tar_gz}, {"chained tar", tar_chain}};
  for (const Form &f : forms) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(render(f.bytes, 30000), ref);
  }
}

TEST(S98Loader, DeviceLists) {
  // Type 10 leaves slot 0 empty, with one line that names it; the PSG stays stream device 1.
  Song s;
  s.with({{10, 4000000, 0}, {1, 4000000, 0}});
  s.w(1, 7, 0x3F).w(1, 8, 15).w(0, 8, 15).w(0, 9, 15).sync(10).w(0, 8, 0).sync(10).end();
  Bytes b = s.bytes();
  testing::internal::CaptureStdout();
  S98PLAYER *p = S98PLAYER::Create(b.data(), uint32_t(b.size()));
  if (p) p->Render(nullptr, 2000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "S98 device 0 is a chip of type 10, which is not played: its part is silent.\n")
      << "one line at start, none for its writes";
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->DeviceCount(), 2);
  EXPECT_EQ(p->Device(0), nullptr);
  EXPECT_NE(p->Device(1), nullptr);
  EXPECT_EQ(p->MapEntry(0), 16);
  EXPECT_EQ(p->MapEntry(1), 1);
  S98PLAYER::Destroy(p);
  EXPECT_EQ(render(b, 100)[0], -5461);

  struct Case {
    const char *what;
    uint32_t count;
    int devices;
    bool default_opna;
  } cases[] = {{"count 0", 0, 1, true}, {"count 0x80000000", 0x80000000u, 0, false},
               {"count 20", 20, 16, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Song t;
    for (int i = 0; i < 20; ++i) t.devs.push_back({1, 4000000, 0});
    t.sync().end();
    Bytes tb = t.bytes();
    put32(tb, 28, c.count);
    p = S98PLAYER::Create(tb.data(), uint32_t(tb.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->DeviceCount(), c.devices);
    if (c.default_opna) {
      EXPECT_NE(dynamic_cast<S98DEVICE_OPNA *>(p->Device(0)), nullptr);
    }
    S98PLAYER::Destroy(p);
  }

  // Empty entries (type 0) and every played type say nothing.
  {
    Song t;
    t.with({{0, 0, 0}, {1, 4000000, 0}, {2, 4000000, 0}, {3, 7670453, 0}, {4, 7987200, 0},
            {5, 4000000, 0}, {6, 3579545, 0}, {7, 3579545, 0}, {8, 3579545, 0},
            {9, 14318180, 0}, {15, 1789773, 0}, {16, 3579545, 0}});
    t.sync().end();
    Bytes tb = t.bytes();
    testing::internal::CaptureStdout();
    p = S98PLAYER::Create(tb.data(), uint32_t(tb.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_NE(p, nullptr);
    for (int slot = 1; slot < 12; ++slot) EXPECT_NE(p->Device(slot), nullptr) << slot;
    S98PLAYER::Destroy(p);
  }

  // Clocks the chips cannot serve leave the slot empty.
  for (auto [type, clock] : {std::pair{5u, 0u}, std::pair{5u, 0x80000000u}, std::pair{5u, 1u << 30},
                             std::pair{2u, 402653184u}, std::pair{4u, 805306368u},
                             std::pair{3u, 805306368u}, std::pair{2u, 71u},
                             std::pair{6u, (1u << 23) + 1}, std::pair{8u, (1u << 23) + 1},
                             std::pair{9u, (1u << 25) + 1}}) {
    SCOPED_TRACE(type);
    Song t;
    t.with({{type, clock, 0}});
    t.sync().end();
    Bytes tb = t.bytes();
    p = S98PLAYER::Create(tb.data(), uint32_t(tb.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Device(0), nullptr) << clock;
    S98PLAYER::Destroy(p);
  }
}

TEST(S98Loader, OpnPanMutesFmLeft) {
  Song s;
  s.with({{2, 3993600, 0x40}});
  opn_tone(s, 0, 1038, 4, false);
  s.sync(30).end();
  std::vector<int16_t> out = render(s.bytes(), 10000);
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(qztest::channel(out, 0).size(), 0)) &&
              qztest::peak_abs(qztest::channel(out, 0)) == 0);
  EXPECT_EQ(qztest::peak_abs(qztest::channel(out, 1)), 8168);
}

TEST(S98Loader, X1fConversion) {
  Bytes x(256, 0);
  std::memcpy(x.data(), "X1F", 3);
  // OPM register image: channel 0 carrier C2 alone at key code 0x4A.
  x[0x20] = 0xC7;
  x[0x28] = 0x4A;
  x[0x58] = 0x01;
  x[0x98] = 0x1F;
  x[0xF8] = 0x0F;
  for (int r : {0x60, 0x68, 0x70}) x[size_t(r)] = 0x7F;
  x[0x78] = 0x00;
  auto rec = [&](std::initializer_list<uint8_t> b) { x.insert(x.end(), b); };
  rec({0x40, 0x08});              // key on
  rec({0x01, 0x00});              // wait 1
  rec({0x00, 0x00, 0x2C, 0x01});  // wait 300
  rec({0x07, 0x02, 0x3F, 0x03});  // PSG register 7 = 0x3F
  rec({0x08, 0x02, 0x0F, 0x03});  // PSG register 8 = 15
  rec({0x3C, 0x00});              // wait 60
  rec({0x00});                    // cut-off record: ends the conversion
  uint32_t len = 0;
  uint8_t *img = s98_convert_x1f(x.data(), uint32_t(x.size()), &len);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(std::memcmp(img, "S982", 4), 0);
  EXPECT_EQ(img[884], 0x00);
  EXPECT_EQ(img[885], 0x08);
  EXPECT_EQ(img[886], 0x40);
  EXPECT_EQ(img[887], 0xFF);
  EXPECT_EQ(Bytes(img + 888, img + 891), (Bytes{0xFE, 0xAA, 0x02}));
  EXPECT_EQ(Bytes(img + 891, img + 894), (Bytes{0x02, 0x07, 0x3F}));
  EXPECT_EQ(img[len - 1], 0xFD);
  std::free(img);

  std::vector<int16_t> out = render(x, 7 * 44100);
  ASSERT_FALSE(out.empty());
  EXPECT_NEAR(qztest::pitch_hz(left(out, 3000, 30000)), 490.52, 0.5);
  // 361 syncs at 60/s, then silence; the PSG's constant level arrives after 301 syncs.
  long end = last_sound(out);
  EXPECT_NEAR(double(end), 361 * 735.0, 2);

  // A file under 256 bytes: the missing registers read as 0, and it still opens.
  Bytes shortx(100, 0);
  std::memcpy(shortx.data(), "X1F", 3);
  EXPECT_NE(render(shortx, 100).size(), 0u);
}

TEST(S98Loader, MymConversion) {
  // Header: numerator 2, denominator 1 x 120 (60 syncs/s), loop at the second record.
  Bytes m(16, 0);
  std::memcpy(m.data(), "MYM1", 4);
  m[5] = 2;
  m[7] = 1;
  Bytes clock = {'M', 'Y', 'M', 'C', 0, 0, 0, 0x3D, 0, 0x09, 0, 0x00};  // 4000000 Hz
  m.insert(m.end(), clock.begin(), clock.end());
  Bytes log = {0x20, 0xC7, 0x58, 0x01, 0x98, 0x1F, 0xF8, 0x0F, 0x28, 0x4A, 0x08, 0x40};
  for (int r : {0x60, 0x68, 0x70}) log.insert(log.end(), {uint8_t(r), 0x7F});
  log.insert(log.end(), {0x78, 0x00});
  uint32_t loop = uint32_t(m.size() + log.size());
  for (int i = 0; i < 30; ++i) log.push_back(0);
  log.push_back(0x08);  // cut-off record
  m.insert(m.end(), log.begin(), log.end());
  m[9] = uint8_t(loop >> 24);
  m[11] = uint8_t(loop >> 16);
  m[13] = uint8_t(loop >> 8);
  m[15] = uint8_t(loop);
  Bytes b = m;
  S98PLAYER *p = S98PLAYER::Create(b.data(), uint32_t(b.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_DOUBLE_EQ(p->SyncsPerSecond(), 60.0);
  EXPECT_TRUE(p->HasLoop());
  EXPECT_EQ(p->Image()[p->LoopOffset()], 0xFF);
  S98PLAYER::Destroy(p);
  std::vector<int16_t> out = render(m, 5 * 44100);
  EXPECT_NEAR(qztest::pitch_hz(left(out, 3000, 30000)), 490.52, 0.5);
  EXPECT_GT(last_sound(out), 4 * 44100);  // loops

  // No header: 60 syncs/s on an OPM at 3579545 Hz, no loop.
  Bytes plain(log.begin(), log.end() - 1);
  plain.insert(plain.end(), 40, 0);
  std::vector<int16_t> o2 = render(plain, 2 * 44100);
  EXPECT_NEAR(qztest::pitch_hz(left(o2, 3000, 20000)), 439.03, 0.5);
  EXPECT_NEAR(double(last_sound(o2)), 70 * 735.0, 2);
}

TEST(S98Info, TitleInShiftJis) {
  Song s;
  s.with({{1, 4000000, 0}});
  s.title = {0x83, 0x65, 0x83, 0x58, 0x83, 0x67};
  s.sync().end();
  Bytes b = s.bytes();
  ASSERT_EQ(s98_start(b.data(), uint32_t(b.size())), 1);
  engine_info info{};
  s98_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Name: ");
  EXPECT_STREQ(info.value[1], "テスト");
  s98_stop();

  // No title, a title offset past the end, and a long title cut on a character boundary.
  Song none;
  none.with({{1, 4000000, 0}});
  none.sync().end();
  Bytes nb = none.bytes();
  Bytes past = nb;
  put32(past, 16, 100000);
  Bytes lng = nb;
  put32(lng, 16, uint32_t(lng.size()));
  lng.push_back('A');
  for (int i = 0; i < 100; ++i) lng.insert(lng.end(), {0x83, 0x65});
  lng.push_back(0);
  for (Bytes *f : {&nb, &past}) {
    ASSERT_EQ(s98_start(f->data(), uint32_t(f->size())), 1);
    s98_fill_info(&info);
    EXPECT_STREQ(info.value[1], "(unknown)");
    s98_stop();
  }
  ASSERT_EQ(s98_start(lng.data(), uint32_t(lng.size())), 1);
  s98_fill_info(&info);
  EXPECT_EQ(std::strlen(info.value[1]), 1u + 42 * 3);
  s98_stop();
}

TEST(S98Loader, RefusedFiles) {
  Song ok;
  ok.with({{1, 4000000, 0}});
  ok.sync().end();
  Bytes good = ok.bytes();
  std::vector<std::pair<const char *, Bytes>> bad;
  bad.push_back({"short", Bytes(good.begin(), good.begin() + 63)});
  Bytes z = good;
  z[3] = 'Z';
  bad.push_back({"S98Z", z});
  Bytes s4 = good;
  s4[3] = '4';
  bad.push_back({"S984", s4});
  Song fast = ok;
  fast.den = 44101;
  bad.push_back({"44101 syncs/s", fast.bytes()});
  Bytes garbage = good;
  put32(garbage, 12, 5000);
  garbage.insert(garbage.end(), 40, 0x55);
  bad.push_back({"garbage zlib body", garbage});
  Bytes beyond = good;
  beyond[3] = '2';
  put32(beyond, 12, 100);
  put32(beyond, 28, 100000);
  bad.push_back({"header length beyond the data", beyond});
  Bytes huge = good;
  huge[3] = '2';
  put32(huge, 12, 0xFFFFFF00u);
  bad.push_back({"unpacked size above the limit", huge});
  Bytes gz = gzip(good);
  bad.push_back({"cut gzip", Bytes(gz.begin(), gz.begin() + long(gz.size() / 2))});
  Bytes gzbad = gz;
  gzbad[3] = 0x08;  // a name field running off the end
  std::fill(gzbad.begin() + 10, gzbad.end(), 0x41);
  bad.push_back({"gzip name past the end", gzbad});
  for (auto &[what, bytes] : bad) {
    SCOPED_TRACE(what);
    Bytes copy = bytes;
    EXPECT_EQ(s98_start(copy.data(), uint32_t(copy.size())), 0);
    EXPECT_EQ(S98PLAYER::Create(bytes.data(), uint32_t(bytes.size())), nullptr);
  }
  int16_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(s98_gen(buf, 4), 1);  // no player: untouched
  EXPECT_EQ(buf[0], 1);
}

TEST(S98Loader, HugeGzipLayerIsRefused) {
  // 1 GiB of zeros deflated; the unpacker stops at the core's block limit.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes zeros(1 << 20, 0), out;
  Bytes chunk(1 << 16);
  for (int i = 0; i < 1024; ++i) {
    z.next_in = zeros.data();
    z.avail_in = uInt(zeros.size());
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      deflate(&z, i == 1023 ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  EXPECT_EQ(S98PLAYER::Create(out.data(), uint32_t(out.size())), nullptr);
}

// Hostile images open and play to their end without reading outside the image.
TEST(S98Loader, HostileImagesPlaySafely) {
  Song base;
  base.with({{1, 4000000, 0}});
  base.w(0, 8, 15).sync(2).end();
  Bytes good = base.bytes();
  std::vector<std::pair<const char *, Bytes>> cases;
  Bytes d = good;
  put32(d, 20, 0x7FFFFFFF);
  put32(d, 24, 0xFFFFFFF0u);
  cases.push_back({"offsets outside", d});
  Bytes cut = good;
  cut.resize(cut.size() - 3);
  cut.insert(cut.end(), {0x00, 0x08});
  cases.push_back({"cut write", cut});
  Bytes cutw = good;
  cutw.pop_back();
  cutw.insert(cutw.end(), {0xFE, 0x80, 0x80});
  cases.push_back({"cut wait", cutw});
  Song many;
  for (int i = 0; i < 16; ++i) many.devs.push_back({1, 4000000, 0});
  many.version = '3';
  Bytes m = many.bytes();
  m.resize(64);  // count 16 on a short file
  cases.push_back({"count 16 on a short file", m});
  Bytes odd(65, 0x80);  // "other data" converts as MYM
  cases.push_back({"odd MYM", odd});
  Bytes ustar(1024, 0);
  std::memcpy(ustar.data() + 257, "ustar", 5);
  EXPECT_EQ(s98_skip_tar_headers(ustar.data(), ustar.size()), 0u);
  cases.push_back({"bad tar checksum", ustar});
  for (auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    S98PLAYER *p = S98PLAYER::Create(bytes.data(), uint32_t(bytes.size()));
    if (p) {
      std::vector<int16_t> out(20000 * 2);
      EXPECT_EQ(p->Render(out.data(), 20000), 20000u);
      S98PLAYER::Destroy(p);
    }
  }
}

// A sine written into the OPNA's sample memory through 0x108 and played repeating.
TEST(S98Devices, AdpcmBRepeatsASineAtItsRate) {
  // Encode 16 periods of 32 samples with the decoder's own rules, high nibble first.
  static constexpr int kValue[16] = {1, 3, 5, 7, 9, 11, 13, 15, -1, -3, -5, -7, -9, -11, -13, -15};
  static constexpr int kStep[16] = {57, 57, 57, 57, 77, 102, 128, 153, 57, 57, 57, 57, 77, 102, 128, 153};
  int x = 0, d = 127;
  Bytes mem;
  uint8_t hi = 0;
  for (int k = 0; k < 512; ++k) {
    double t = 12000 * std::sin(2 * M_PI * k / 32.0);
    int best = 0, bx = 0, bd = 0;
    double err = 1e18;
    for (int n = 0; n < 16; ++n) {
      int nx = std::clamp(x + kValue[n] * d / 8, -32768, 32767);
      if (std::fabs(nx - t) < err) {
        err = std::fabs(nx - t);
        best = n;
        bx = nx;
        bd = std::clamp(d * kStep[n] / 64, 127, 24576);
      }
    }
    x = bx;
    d = bd;
    if (k & 1) mem.push_back(uint8_t(hi << 4 | best));
    else hi = uint8_t(best);
  }
  ASSERT_EQ(mem.size(), 256u);
  Song s;
  s.with({{4, 7987200, 0}});
  s.w(0, 0x100, 0x01).w(0, 0x101, 0x00).w(0, 0x100, 0x60);
  s.w(0, 0x102, 0).w(0, 0x103, 0).w(0, 0x104, 63).w(0, 0x105, 0).w(0, 0x10C, 0xFF).w(0, 0x10D, 0xFF);
  for (uint8_t b : mem) s.w(0, 0x108, b);
  s.w(0, 0x100, 0x00).w(0, 0x101, 0xC0).w(0, 0x109, 18904 & 0xFF).w(0, 0x10A, 18904 >> 8);
  s.w(0, 0x10B, 0xFF).w(0, 0x100, 0xB0);
  s.sync(120).end();
  std::vector<int16_t> out = render(s.bytes(), 2 * 44100);
  ASSERT_FALSE(out.empty());
  double expect = 44100.0 * 2971 / 8192 / 32;  // step 18904 x 10303 >> 16 = 2971
  EXPECT_NEAR(qztest::pitch_hz(left(out, 4000, 60000)), expect, expect * 0.001);
  EXPECT_EQ(qztest::channel(out, 0), qztest::channel(out, 1));
  EXPECT_GT(qztest::peak_abs(left(out, 60000, 20000)), 4000);  // still repeating
}

// Each rhythm voice sounds once per key-on, for exactly its recording's length.
TEST(S98Devices, RhythmVoicesPlayOncePerKeyOn) {
  const uint32_t counts[6] = {3696, 3240, 28640, 3096, 6912, 1380};
  for (int v = 0; v < 6; ++v) {
    SCOPED_TRACE(v);
    Song s;
    s.with({{4, 7987200, 0}});
    s.w(0, 0x11, 0x3F).w(0, 0x18 + v, 0xDF).w(0, 0x10, 1 << v).sync(60);
    s.w(0, 0x10, 1 << v).sync(60).end();
    std::vector<int16_t> out = render(s.bytes(), 3 * 44100);
    ASSERT_FALSE(out.empty());
    std::vector<int16_t> first(out.begin(), out.begin() + 60 * 735 * 2);
    long last = last_sound(first);
    EXPECT_LE(last, long(counts[v]) - 1);
    EXPECT_GT(last, long(counts[v]) - 200);
    EXPECT_GT(peak(first), 20000);
    EXPECT_LE(peak(first), 24000);
    // The second key-on plays it again, from the start.
    std::vector<int16_t> second(out.begin() + 60 * 735 * 2 + 2, out.begin() + 120 * 735 * 2 + 2);
    EXPECT_EQ(std::vector<int16_t>(second.begin(), second.begin() + 2000),
              std::vector<int16_t>(first.begin(), first.begin() + 2000));
    EXPECT_EQ(last_sound(second), last);
  }
  FM::RhythmSound bd = FM::RhythmRecording(0);
  EXPECT_EQ(bd.count, 3696u);
}

// The OPN2 tone against the game-music library's render of the same writes as a VGM.
TEST(S98Devices, Opn2PitchMatchesTheLibrary) {
  Song s;
  s.with({{3, 7670453, 0}});
  opn_tone(s, 0, 1083, 4);
  s.sync(60).end();
  std::vector<int16_t> ours = render(s.bytes(), 44100);
  Bytes vgm(0x40, 0);
  for (size_t i = 0; i + 2 < s.cmd.size() && s.cmd[i] < 0x80; i += 3)
    vgm.insert(vgm.end(), {uint8_t(0x52 + (s.cmd[i] & 1)), s.cmd[i + 1], s.cmd[i + 2]});
  for (int i = 0; i < 60; ++i) vgm.push_back(0x62);
  vgm.push_back(0x66);
  std::memcpy(vgm.data(), "Vgm ", 4);
  put32(vgm, 0x04, uint32_t(vgm.size() - 4));
  put32(vgm, 0x08, 0x150);
  put32(vgm, 0x18, 60 * 735);
  put32(vgm, 0x2C, 7670453);
  Music_Emu *emu = gme_new_emu(gme_vgm_type, 44100);
  ASSERT_NE(emu, nullptr);
  gme_ignore_silence(emu, 1);
  ASSERT_EQ(gme_load_data(emu, vgm.data(), long(vgm.size())), nullptr);
  ASSERT_EQ(gme_start_track(emu, 0), nullptr);
  std::vector<int16_t> theirs(44100 * 2);
  gme_play(emu, int(theirs.size()), theirs.data());
  gme_delete(emu);
  double a = qztest::pitch_hz(left(ours, 4000, 30000));
  double b = qztest::pitch_hz(left(theirs, 4000, 30000));
  ASSERT_GT(b, 0);
  EXPECT_NEAR(a, b, b * 0.003);
}

}  // namespace
