// The SC68 file layer and its services: support helpers, configuration, streams,
// resource paths, the ICE depacker against an independent packer, and SC68/SNDH loading.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/ice.h"
#include "eng_sc68/file/conf68.h"
#include "eng_sc68/file/rsc68.h"
#include "eng_sc68/file/sc68file.h"
#include "eng_sc68/file/stream68.h"
#include "eng_sc68/file/support68.h"
#include "sc68_fixtures.h"

using sc68fx::Bytes;

namespace {

// The error stack and the heap handlers belong to the library, not to a test, so they outlive the
// test that changed them. SetUp therefore puts malloc and free back and empties the stack before
// each test. The helpers work by popping: error() takes one message off, and reason_of() loads
// bytes and cuts the reason out of the newest message, so the order and number of error() calls in
// a test matter.
class Sc68File : public ::testing::Test {
 protected:
  void SetUp() override {
    heap68_set_alloc(malloc);
    heap68_set_free(free);
    // Runs until the pop gives null. A message left by an earlier test would otherwise be taken
    // for a failure of the current one.
    while (err68_pop()) {
    }
  }
  // The newest error text, "" when none.
  static std::string error() {
    // Popping removes the entry, so a second call returns the next older message. ChunkFailures
    // uses this to read the detail that lies under the summary line.
    const char *e = err68_pop();
    return e ? e : "";
  }
  // Loads bytes; the failure reason of "SC68file_load(...) : Failed (reason)" or "".
  static std::string reason_of(const Bytes &b) {
    sc68_disk *d = SC68file_load_mem(b.data(), int(b.size()));
    if (d) {
      heap68_free(d);
      return "";
    }
    std::string e = error();
    size_t p = e.rfind("(");
    // Takes the text after the last "(" and drops the closing ")", so the message must end with
    // it. For "Failed (read data)" the size is 18 and p is 7, which gives 18 - 7 - 2 = 9
    // characters: "read data". A message with no "(" comes back whole.
    return p == std::string::npos ? e : e.substr(p + 1, e.size() - p - 2);
  }
};

using Disk = std::unique_ptr<sc68_disk, int (*)(void *)>;
// The returned pointer owns the disk and releases it through heap68_free. A failed load gives an
// empty Disk, which tests false and frees nothing. Many callers pass a temporary, so the disk has
// to stay valid after the bytes of b are gone.
Disk load(const Bytes &b) { return Disk(SC68file_load_mem(b.data(), int(b.size())), heap68_free); }

// The same seed gives the same bytes on each run, since the standard fixes the output of mt19937.
// Values lie in 0..alphabet-1; a small alphabet produces many repeats and so gives the packer
// something to match.
Bytes random_bytes(size_t n, uint32_t seed, int alphabet = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &v : b) v = uint8_t(rng() % unsigned(alphabet));
  return b;
}

// Asks the header for the unpacked size, then depacks into a buffer of that size. A header that is
// refused gives an empty result, and a depacking failure gives the two bytes DE AD, so that a
// failed unpack can be told from an empty one.
Bytes unpack(const Bytes &packed) {
  int32_t u = ice_depacked_size(packed.data(), nullptr);
  if (u < 0) return {};
  // The extra byte keeps data() a real pointer when the unpacked size is 0. The 0xEE fill makes
  // output bytes that the depacker never wrote stand out in the comparison.
  Bytes out(size_t(u) + 1, 0xEE);
  if (ice_depack(out.data(), packed.data())) return {0xDE, 0xAD};
  out.resize(size_t(u));
  return out;
}

// ---- support services ----------------------------------------------------------------

TEST_F(Sc68File, ErrorStackKeepsTheNewestEight) {
  // Nine pushes go onto a stack of eight, so "message 1" is the one that is lost. The push itself
  // returns -1.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(err68_push("message %d", i), -1);
  // Reads back newest first, 9 down to 2, which is eight pops; the next pop must find the stack
  // empty.
  for (int i = 9; i >= 2; --i) EXPECT_EQ(error(), "message " + std::to_string(i));
  EXPECT_EQ(err68_pop(), nullptr);
  // An entry holds 255 characters, so a text of 300 is cut and not refused.
  err68_push("%s", std::string(300, 'x').c_str());
  EXPECT_EQ(error(), std::string(255, 'x'));
}

TEST_F(Sc68File, TimeTexts) {
  struct Case {
    int track, seconds;
    const char *text;
  } cases[] = {{3, 125, "03 02:05"}, {0, -1, "-- --:--"}, {1, 7000, "01 99:59"}, {120, 0, "99 00:00"}};
  // 125 seconds are 2 * 60 + 5, hence "02:05". 7000 seconds would be 116:40 and stop at 99:59, and
  // track 120 stops at 99. Track 0 and a negative time are shown as dashes.
  for (const Case &c : cases) EXPECT_STREQ(str68_time(nullptr, c.track, c.seconds), c.text);
  // 90061 = 86400 + 3600 + 60 + 1, one of each unit. The longer texts below show that hours appear
  // once there is a day, even when they are 0, and are left out for 61 seconds.
  EXPECT_STREQ(str68_time_long(nullptr, 90061), "1 day,  1h, 01' 01\"");
  EXPECT_STREQ(str68_time_long(nullptr, 2 * 86400), "2 days,  0h, 00' 00\"");
  EXPECT_STREQ(str68_time_long(nullptr, 0), "none");
  EXPECT_STREQ(str68_time_long(nullptr, 61), "01' 01\"");
}

TEST_F(Sc68File, TextHelpers) {
  char buf[16];
  EXPECT_EQ(str68_protocol(buf, sizeof buf, "file://x"), 0);
  EXPECT_STREQ(buf, "file");
  // A drive letter with a single colon is no protocol, because "://" is missing. The buffer is
  // emptied as well, so the "file" of the call before does not stay in it.
  EXPECT_EQ(str68_protocol(buf, sizeof buf, "c:/x"), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(str68_protocol(buf, 3, "ab://x"), -1);
  EXPECT_EQ(str68_strcmp("Sampling_RATE", "sampling_rate"), 0);
  // A null string sorts before any text, in either argument position.
  EXPECT_LT(str68_strcmp(nullptr, "a"), 0);
  EXPECT_GT(str68_strcmp("a", nullptr), 0);
  // An empty or null protocol means a plain path and counts as local. The comparison ignores case.
  for (const char *p : {"", "FILE", "local", "Null"}) EXPECT_EQ(str68_is_local_protocol(p), 1) << p;
  EXPECT_EQ(str68_is_local_protocol(nullptr), 1);
  EXPECT_EQ(str68_is_local_protocol("http"), 0);
  char cat[8] = "ab";
  // The size counts the whole buffer with its zero byte: 8 leaves room for 7 characters, so "ab"
  // takes on "cdefg" and the rest is dropped.
  EXPECT_STREQ(str68_strcat(cat, "cdefghij", 8), "abcdefg");
}

TEST_F(Sc68File, MixBlendAndMono) {
  // Packs a stereo frame with left in the low 16 bits and right in the high 16. The cast to
  // uint16_t comes first so that the sign of a negative left value does not spill into the right
  // half: -2000 becomes 0xF830.
  auto frame = [](int l, int r) { return uint32_t(uint16_t(l)) | uint32_t(uint16_t(r)) << 16; };
  const uint32_t in = frame(1000, -2000);
  struct Case {
    int factor;
    uint32_t out;
  } cases[] = {{0, in}, {-1, in}, {0x10000, frame(-2000, 1000)}, {0x20000, frame(-2000, 1000)}};
  // Factor 0 leaves the channels as they are and 0x10000 swaps them. Values outside that range act
  // like the nearer end, so -1 equals 0 and 0x20000 equals 0x10000.
  for (const Case &c : cases) {
    uint32_t v = in;
    mix68_blend(&v, &v, 1, c.factor, 0, 0);
    EXPECT_EQ(v, c.out) << c.factor;
  }
  // At the midpoint both sides get the mean of left and right: 0x7FFF / 2 is 16383.5 and rounds
  // down to 0x3FFF.
  uint32_t half = frame(0x7FFF, 0);
  mix68_blend(&half, &half, 1, 0x8000, 0, 0);
  EXPECT_EQ(half, frame(0x3FFF, 0x3FFF));

  // Five frames: one block of four and one single frame, in place; a count of 0 writes nothing.
  uint32_t buf[6] = {1, 2, 0xFFFF, 0x8000, 0x12345678, 77};
  mix68_dup_mono(buf, buf, 5, 0);
  EXPECT_EQ(buf[0], 0x00010001u);
  EXPECT_EQ(buf[2], 0xFFFFFFFFu);
  // The low 16 bits are the mono sample. They are copied to both halves, and what stood in the
  // high half (0x1234) is lost.
  EXPECT_EQ(buf[4], 0x56785678u);
  // The sixth element lies just past the count and must keep its 77.
  EXPECT_EQ(buf[5], 77u);
  mix68_dup_mono(buf + 5, buf + 5, 0, 0);
  EXPECT_EQ(buf[5], 77u);
  uint32_t m = frame(0x4000, -0x4000);
  // Each side has its own factor, with 0x10000 as unity: left is halved from 0x4000 to 0x2000 and
  // right stays the same.
  mix68_mult_lr(&m, &m, 1, 0x8000, 0x10000, 0, 0);
  EXPECT_EQ(m, frame(0x2000, -0x4000));
}

TEST_F(Sc68File, HeapWithoutHandlers) {
  heap68_alloc_fn a = heap68_set_alloc(nullptr);
  EXPECT_EQ(a, static_cast<heap68_alloc_fn>(malloc));  // none keeps the handler
  // Freeing null must be harmless, since ChunkFailures passes the null result of a failed load
  // straight to heap68_free.
  EXPECT_EQ(heap68_free(nullptr), 0);
}

// ---- configuration -------------------------------------------------------------------

TEST_F(Sc68File, ConfigurationClampsAndDefaults) {
  conf_table *t = conf_create(0);
  ASSERT_NE(t, nullptr);
  // Thirteen entries make 0 to 12 the valid indices. That is why index 13 further down is the
  // first one to be refused.
  EXPECT_EQ(t->count, 13);
  struct Case {
    const char *key;
    int set, stored;
  } cases[] = {{"force_track", 250, 99}, {"force_track", -5, 0},    {"amiga_interpol", 7, 1},
               {"total_time", 1234, 1234}, {"sampling_rate", 100, 6000}, {"force_loop", -9, -1}};
  for (const Case &c : cases) {
    // Index -1 asks for a lookup by name. The result tells the type of the entry: 1 for a number,
    // 2 for a text, -1 when there is no such entry.
    EXPECT_EQ(conf_set(t, -1, c.key, c.set, nullptr), 1);
    // conf_get uses both arguments in two directions: they carry the index and the key in, and the
    // number or the text out. They have to be set again before each call.
    int v = -1;
    const char *name = c.key;
    EXPECT_EQ(conf_get(t, &v, &name), 1);
    EXPECT_EQ(v, c.stored) << c.key;
  }
  EXPECT_EQ(conf_idx(t, "SAMPLING_RATE"), 1);
  EXPECT_EQ(conf_idx(t, "nothing"), -1);
  int idx = -1;
  const char *text = "music_path";
  EXPECT_EQ(conf_get(t, &idx, &text), 2);
  // The text pointer, which carried the key in, comes back null because no path has been set yet.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(conf_set(t, -1, "music_path", 0, "/music"), 2);
  text = "music_path";
  idx = -1;
  conf_get(t, &idx, &text);
  EXPECT_STREQ(text, "/music");
  EXPECT_EQ(conf_set(t, -1, "music_path", 0, nullptr), 2);  // no text drops the value
  EXPECT_EQ(conf_set(t, -1, "no_such_key", 1, nullptr), -1);
  EXPECT_EQ(conf_set(t, 13, nullptr, 1, nullptr), -1);

  // Loading puts the entries changed above back to their defaults: force_track goes from 0 to 1,
  // sampling_rate from 6000 to 44100 and total_time from 1234 to 0.
  EXPECT_EQ(SC68config_load(t), 0);
  for (auto kv : {std::make_pair("sampling_rate", 44100), std::make_pair("amiga_blend", 20480),
                  std::make_pair("default_time", 3600), std::make_pair("force_track", 1),
                  std::make_pair("total_time", 0)}) {
    int v = -1;
    const char *name = kv.first;
    conf_get(t, &v, &name);
    EXPECT_EQ(v, kv.second) << kv.first;
  }
  EXPECT_EQ(SC68config_save(), 0);
  conf_destroy(t);
}

// ---- streams -------------------------------------------------------------------------

TEST_F(Sc68File, MemoryStreams) {
  uint8_t data[4] = {1, 2, 3, 4}, buf[10];
  stream68 *s = stream68_mem_create(data, 4, kStream68Read);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(stream68_read(s, buf, 10), -1);  // not opened
  ASSERT_EQ(stream68_open(s), 0);
  // A stream that is already open refuses a second open.
  EXPECT_EQ(stream68_open(s), -1);
  // Asking for more than is left gives a short read: 4 of 10 bytes, then 0 at the end. The end is
  // not an error; -1 is kept for calls that are not allowed.
  EXPECT_EQ(stream68_read(s, buf, 10), 4);
  EXPECT_EQ(stream68_read(s, buf, 10), 0);
  EXPECT_EQ(stream68_write(s, buf, 1), -1);
  // seek_to returns the new position. From 1, getc gives data[1], which is 2, and moves on to 2,
  // so the relative seek by -5 would land at -3 and is refused.
  EXPECT_EQ(stream68_seek_to(s, 1), 1);
  EXPECT_EQ(stream68_getc(s), 2);
  EXPECT_EQ(stream68_seek(s, -5), -1);
  EXPECT_EQ(stream68_length(s), 4);
  EXPECT_EQ(stream68_destroy(s), 0);
  EXPECT_EQ(stream68_mem_create(nullptr, 4, kStream68Read), nullptr);
  EXPECT_EQ(stream68_mem_create(data, -1, kStream68Read), nullptr);

  const char text[] = "ab\ncd";
  // The length 5 leaves out the zero byte of the literal, so the stream holds exactly "ab", the
  // newline and "cd".
  s = stream68_mem_create(text, 5, kStream68Read);
  stream68_open(s);
  char line[8];
  // The count includes the newline, which stays in the line.
  EXPECT_EQ(stream68_gets(s, line, 8), 3);
  EXPECT_STREQ(line, "ab\n");
  // One byte of room is just enough for the ending zero, so the call succeeds with nothing read.
  // With size 0 there is no room even for that, and the call fails.
  EXPECT_EQ(stream68_gets(s, line, 1), 0);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(stream68_gets(s, line, 0), -1);
  stream68_destroy(s);
}

TEST_F(Sc68File, NullStreamsCountBytes) {
  uint8_t buf[64] = {};
  stream68 *s = stream68_null_create("x");
  EXPECT_STREQ(stream68_name(s), "null://x");
  ASSERT_EQ(stream68_open(s), 0);
  EXPECT_EQ(stream68_write(s, buf, 56), 56);
  EXPECT_EQ(stream68_write(s, buf, 8), 8);
  // After 56 + 8 bytes the position is 64; going back 8 and writing 8 again ends at 64. The length
  // must be the furthest position reached, not the 72 bytes written in all.
  EXPECT_EQ(stream68_seek(s, -8), 56);
  EXPECT_EQ(stream68_write(s, buf, 8), 8);
  EXPECT_EQ(stream68_length(s), 64);
  stream68_destroy(s);
  for (int mode : {kStream68Read, kStream68Write}) {
    s = stream68_url("null://song", mode);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(stream68_name(s), "null://null://song");
    stream68_destroy(s);
  }
  EXPECT_EQ(stream68_url("file:///tmp/x", kStream68Read), nullptr);  // no file streams
  EXPECT_EQ(stream68_url("http://host/x", kStream68Read), nullptr);
}

TEST_F(Sc68File, TrackSuffixOfScUrls) {
  stream68_info info = {0, 0, 0, 0};
  stream68 *s = stream68_create_url("sc68://null://music/song/:3", kStream68Read, &info);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(stream68_name(s), "null://null://music/song");
  EXPECT_EQ(info.kind, 4);
  EXPECT_EQ(info.track, 3);
  // Parts of the suffix that are not given come back as -1, unlike the zeros that info started
  // with.
  EXPECT_EQ(info.loop, -1);
  EXPECT_EQ(info.time, -1);
  stream68_destroy(s);
  // The fields are track, loop and time in that order, and the result points at the first
  // character after them.
  EXPECT_STREQ(rsc68_track_suffix(&info, ":1:2:30/rest"), "/rest");
  // Checks two fields at once: track 1 gives 100 and loop 2 gives 20.
  EXPECT_EQ(info.track * 100 + info.loop * 10, 120);
  EXPECT_EQ(info.time, 30);
  // Text that does not start with a colon has no suffix and is returned unchanged.
  EXPECT_STREQ(rsc68_track_suffix(&info, "plain"), "plain");
  EXPECT_EQ(info.kind, 5);
}

// ---- resource paths ------------------------------------------------------------------

TEST_F(Sc68File, ResourcePathPrecedence) {
  const char *home0 = getenv("HOME");
  // Copied into a string because the pointer from getenv may go stale once setenv changes the same
  // variable.
  std::string saved = home0 ? home0 : "";
  // Cleared so that the settings of the machine running the test cannot take part in the result.
  unsetenv("SC68_HOME");
  unsetenv("SC68_MUSIC");
  setenv("SC68_DATA", "/env/data", 1);
  setenv("HOME", "/home/tester", 1);
  // Drops paths that earlier calls have stored. It has to come before rsc68_set_remote_music,
  // whose value is meant to survive rsc68_options.
  rsc68_shutdown();
  rsc68_set_remote_music("/set/before");
  // Writable arrays, as argv holds char pointers and not constants. rsc68_options takes the
  // entries it understands out of the list and moves the others up.
  char a0[] = "player", a1[] = "--sc68_music=/cmd/music", a2[] = "other", a3[] = "--",
       a4[] = "--sc68_home=/late";
  char *argv[] = {a0, a1, a2, a3, a4};
  // Five entries less the one that was used leaves 4: "player", "other", "--" and the late option.
  EXPECT_EQ(rsc68_options(argv, 5), 4);
  EXPECT_STREQ(argv[1], "other");
  EXPECT_STREQ(argv[3], "--sc68_home=/late");  // after "--": left in the list
  const char *share, *user, *music, *remote;
  rsc68_get_path(&share, &user, &music, &remote);
  EXPECT_STREQ(share, "/env/data");
  // Built from HOME with "/.sc68" added. The "--sc68_home=/late" after "--" has no effect on it.
  EXPECT_STREQ(user, "/home/tester/.sc68");
  EXPECT_STREQ(music, "/cmd/music");
  EXPECT_STREQ(remote, "/set/before");

  // A HOME too long to take a suffix stays as it is; an overlong variable is passed over.
  rsc68_shutdown();
  std::string long_home(1100, 'h');
  // HOME gets 1101 characters and SC68_DATA 2201. The first is still taken, without a suffix; the
  // second is ignored, so the share path stays null.
  setenv("HOME", ("/" + long_home).c_str(), 1);
  setenv("SC68_DATA", ("/" + long_home + long_home).c_str(), 1);
  // With no arguments at all the call still reads the environment.
  EXPECT_EQ(rsc68_options(nullptr, 0), 0);
  rsc68_get_path(&share, &user, &music, &remote);
  EXPECT_EQ(share, nullptr);
  EXPECT_EQ(std::string(user), "/" + long_home);
  // With a user path this long, opening a resource has to fail cleanly and return null.
  EXPECT_EQ(default_open(4, "song", kStream68Read, nullptr), nullptr);
  // Clears the overlong paths, so that later tests do not start with them.
  rsc68_shutdown();
  unsetenv("SC68_DATA");
  setenv("HOME", saved.c_str(), 1);
}

// ---- ICE -----------------------------------------------------------------------------

Bytes header(uint32_t packed, uint32_t unpacked, const char *magic = "ICE!") {
  Bytes h(12);
  std::memcpy(h.data(), magic, 4);
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = uint8_t(packed >> (24 - 8 * i));
    h[8 + i] = uint8_t(unpacked >> (24 - 8 * i));
  }
  return h;
}

TEST_F(Sc68File, IceDepackedSize) {
  // The packed size counts the header's own 12 bytes, so 11 cannot be right and gets its own code,
  // -2.
  EXPECT_EQ(ice_depacked_size(header(11, 100).data(), nullptr), -2);
  EXPECT_EQ(ice_depacked_size(header(20, 100, "ICE?").data(), nullptr), -1);
  EXPECT_EQ(ice_depacked_size(header(20, 100).data(), nullptr), 100);
  // On the way in this is the number of bytes at hand, with 0 meaning not known. On the way out it
  // is the data after the header: 20 - 12 = 8.
  int32_t avail = 0;
  EXPECT_EQ(ice_depacked_size(header(20, 100).data(), &avail), 100);
  EXPECT_EQ(avail, 8);
  avail = 100;
  // 100 bytes at hand do not agree with a packed size of 20. The result is the complement, ~100 =
  // -101: negative as a failure, yet the unpacked size can still be got back from it.
  EXPECT_EQ(ice_depacked_size(header(20, 100).data(), &avail), ~100);
  EXPECT_EQ(avail, 8);
  avail = 8;
  EXPECT_EQ(ice_depacked_size(header(20, 100).data(), &avail), -1);  // below 12
  avail = 5;
  EXPECT_EQ(ice_depacked_size(header(20, 100).data(), &avail), -1);
  // A match is reported as 0, in the manner of memcmp.
  EXPECT_EQ(ice_is_magic(header(20, 0).data()), 0);
  EXPECT_EQ(ice_version(), 240);
}

// The literal counts and the short match of the method, bit by bit.
TEST_F(Sc68File, IceBitExamples) {
  // After the first 1, a 0 means one literal. A second 1 opens groups of 2, 2 and 3 bits, where a
  // group of all ones passes on to the next. So 1 1 10 is 2 + 2 = 4, and 1 1 11 11 110 is 2 + 3 +
  // 3 + 6 = 14.
  struct Case {
    std::vector<int> count_bits;
    uint32_t count;
  } cases[] = {{{1, 0}, 1}, {{1, 1, 1, 0}, 4}, {{1, 1, 1, 1, 1, 1, 1, 1, 0}, 14}};
  for (const Case &c : cases) {
    Bytes data = random_bytes(c.count, c.count);
    sc68fx::IceBits s;
    for (int b : c.count_bits) s.bit(b);
    // The depacker fills its output from the end downwards, so the last byte has to be stored
    // first.
    for (uint32_t i = 0; i < c.count; ++i) s.literal(data[c.count - 1 - i]);
    s.bit(0);  // no bit-plane pass
    EXPECT_EQ(unpack(s.finish(c.count)), data) << c.count;
  }
  // One literal, then a match of length class 3 with offset bit 0 and six zero bits.
  sc68fx::IceBits s;
  s.bit(1), s.bit(0), s.literal(0x5A);
  // The match adds two bytes to the single literal. As just one byte has been written by then, the
  // copy has to go byte by byte: the second one repeats a byte that the match itself has put
  // there.
  s.bit(0), s.bit(0), s.bits(0, 6);
  s.bit(0), s.bit(0);  // no literal and the output is full; no bit-plane pass
  EXPECT_EQ(unpack(s.finish(3)), (Bytes{0x5A, 0x5A, 0x5A}));
}

TEST_F(Sc68File, IcePackerRoundTrips) {
  struct Case {
    size_t size;
    int alphabet;
    bool bitplane;
  } cases[] = {{0, 256, false},     {1, 256, false},     {37, 256, false},   {5000, 256, false},
               {40000, 4, false},   {70000, 256, false}, {130000, 3, true},  {122888, 256, true}};
  for (const Case &c : cases) {
    Bytes data = random_bytes(c.size, uint32_t(c.size), c.alphabet);
    // Runs and repeats, so that every match class turns up.
    for (size_t i = 0; i + 2000 < data.size(); i += 9000) {
      // The 1200 bytes from i become one run, whose first 700 are repeated at i + 1300, after 100
      // random bytes. The repeat ends at i + 2000, which the loop condition keeps inside the data.
      // Sizes up to 2000 are left as they are.
      std::fill(data.begin() + long(i), data.begin() + long(i + 1200), uint8_t(i));
      std::copy(data.begin() + long(i), data.begin() + long(i + 700), data.begin() + long(i + 1300));
    }
    Bytes packed = sc68fx::ice_pack(data, c.bitplane);
    // Stops the test here, because unpack would read a header from a buffer that has none.
    ASSERT_FALSE(packed.empty()) << c.size;
    EXPECT_EQ(unpack(packed), data) << c.size << (c.bitplane ? " bit-plane" : "");
  }
}

TEST_F(Sc68File, IceBoundsOnHostileData) {
  // A back-reference above the output's end: the first bit 0 asks for a match.
  sc68fx::IceBits s;
  // Encodes no literals, the short match, the long form of the offset and then 400 in 9 bits.
  // Nothing has been written yet and the output has 16 bytes, so the source lies far beyond its
  // end.
  s.bit(0), s.bit(0), s.bit(1), s.bits(400, 9);
  Bytes packed = s.finish(16);
  Bytes out(16);
  EXPECT_EQ(ice_depack(out.data(), packed.data()), -1);
  // Literals beyond the packed data, and more literals than the output holds.
  sc68fx::IceBits t;
  // Each group is filled with ones to reach the 8-bit one, which holds 200. The count is then far
  // above both the 16 bytes of output and the data in the stream, which has no literals at all.
  t.bit(1), t.bit(1), t.bits(3, 2), t.bits(3, 2), t.bits(7, 3), t.bits(200, 8);
  EXPECT_EQ(ice_depack(out.data(), t.finish(16).data()), -1);
  // Random data behind a header never reads or writes outside the buffers.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Bytes junk = random_bytes(12 + seed % 200, seed);
    // The packed size matches the real length of 12 to 211 bytes, so that the depacker does not
    // stop at the header but goes on into the random bits.
    Bytes h = header(uint32_t(junk.size()), seed % 3000);
    std::copy(h.begin(), h.end(), junk.begin());
    // One byte more than the header promises, so that the buffer is never empty.
    Bytes o(seed % 3000 + 1);
    int r = ice_depack(o.data(), junk.data());
    // Random bits may happen to form a valid stream, so success is as acceptable as -1.
    EXPECT_TRUE(r == 0 || r == -1);
  }
}

TEST_F(Sc68File, IceLoadChecksSizesFirst) {
  Bytes data = random_bytes(300, 7, 8);
  Bytes packed = sc68fx::ice_pack(data);
  // One byte is missing from the stream while the header still states the full size, so the read
  // comes up short.
  stream68 *s = stream68_mem_create(packed.data(), int(packed.size()) - 1, kStream68Read);
  stream68_open(s);
  int size = -1;
  EXPECT_EQ(ice_load(s, &size), nullptr);
  // The size is set to 0 on failure and does not keep the -1 from before the call.
  EXPECT_EQ(size, 0);
  EXPECT_NE(error().find("read failed"), std::string::npos);
  stream68_destroy(s);
  // The packed size of 20 agrees with the stream, so the header is accepted. The unpacked size of
  // nearly 2 GiB has to be refused at the step that gets the output buffer.
  Bytes huge = header(20, 0x7FFFFFF0u);
  huge.resize(20);
  s = stream68_mem_create(huge.data(), 20, kStream68Read);
  stream68_open(s);
  EXPECT_EQ(ice_load(s, &size), nullptr);
  EXPECT_NE(error().find("alloc output buffer failed"), std::string::npos);
  stream68_destroy(s);
}

// ---- SC68 and SNDH files -------------------------------------------------------------

TEST_F(Sc68File, HeaderKinds) {
  // Opens a new stream for each sample because reading the header moves the position. The result
  // is the size of the contents for an SC68 file, a kind code for a packed or SNDH file, or -1.
  auto kind = [](const Bytes &b) {
    stream68 *s = stream68_mem_create(b.data(), int(b.size()), kStream68Read);
    stream68_open(s);
    int32_t k = SC68file_read_header(s);
    stream68_destroy(s);
    return k;
  };
  sc68fx::Sc68 f;
  f.mu().chunk("DA", {0x4E, 0x75});
  EXPECT_EQ(kind(f.file()), int32_t(f.body.size()));
  Bytes lead(kSc68LeadIn, kSc68LeadIn + 12);
  // The base chunk's size, low byte first, is 16 here and counts its own 8 bytes as well as the 8
  // of the empty "EF" chunk. The header reader returns what is left: 8.
  Bytes base = {'S', 'C', '6', '8', 8 + 8, 0, 0, 0, 'S', 'C', 'E', 'F', 0, 0, 0, 0};
  lead.insert(lead.end(), base.begin(), base.end());
  EXPECT_EQ(kind(lead), 8);
  // A shorter ID text before the base chunk: "SC68", a text and its zero byte.
  for (const std::string &text : {std::string("SC68 M2"), std::string("SC68"), std::string(55, 'x')}) {
    Bytes shorter(text.begin(), text.end());
    // With its zero byte the 55-character text fills the full 56 bytes of an ID, the longest case.
    if (text[0] == 'x') std::memcpy(shorter.data(), "SC68", 4);
    shorter.push_back(0);
    shorter.insert(shorter.end(), base.begin(), base.end());
    EXPECT_EQ(kind(shorter), 8) << text << ": " << error();
  }
  // 60 bytes without a zero: the text never ends within the space for an ID, so the right first
  // letters are not enough.
  Bytes no_zero(60, 'x');
  std::memcpy(no_zero.data(), "SC68", 4);
  EXPECT_EQ(kind(no_zero), -1);
  EXPECT_EQ(error(), "Not SC68 file : Missing ID");
  EXPECT_EQ(kind(Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kSc68KindGzip);
  EXPECT_EQ(kind(sc68fx::ice_pack(random_bytes(100, 1))), kSc68KindIce);
  Bytes sndh(32, 0);
  // 28 is the last place where the four letters still fit into the 32 bytes.
  for (size_t at : {0, 6, 12, 28}) {
    std::fill(sndh.begin(), sndh.end(), 0);
    std::memcpy(&sndh[at], "SNDH", 4);
    EXPECT_EQ(kind(sndh), kSc68KindSndh) << at;
  }
  for (size_t at : {4, 5, 29}) {
    std::fill(sndh.begin(), sndh.end(), 0);
    // The limit keeps the copy inside the buffer: at 29 just three letters fit, so the name is
    // incomplete and must not be found.
    std::memcpy(&sndh[at], "SNDH", std::min<size_t>(4, 32 - at));
    EXPECT_EQ(kind(sndh), -1) << at;
    EXPECT_EQ(error(), "Not SC68 file : Missing ID");
  }
  EXPECT_EQ(kind(Bytes{'S', 'C'}), -1);
  EXPECT_EQ(error(), "missing ID bytes (2)");
  Bytes weird(kSc68Header, kSc68Header + 56);
  // A base size of 8 covers the chunk's own ID and size and leaves no contents.
  for (uint8_t b : Bytes{'S', 'C', '6', '8', 8, 0, 0, 0}) weird.push_back(b);
  EXPECT_EQ(kind(weird), -1);
  EXPECT_EQ(error(), "Not SC68 file : Weird BASE Chunk size");
  // Byte 56 is the first letter of the base chunk's ID, right after the ID text.
  weird[56] = 'X';
  EXPECT_EQ(kind(weird), -1);
  EXPECT_EQ(error(), "Not SC68 file : Missing BASE Chunk");
}

TEST_F(Sc68File, ChunksTimesAndDefaults) {
  sc68fx::Sc68 f;
  f.text("FN", "Disk").u32("DF", 7);
  f.mu().text("AN", "Alice").u32("FR", 500).u32("FQ", 50).chunk("DA", {1, 2, 3});
  f.mu().u32("TI", 30).text("CN", "Carol").u32("TY", 4);
  f.mu().text("MN", "Third").u32("AT", 0x10000).u32("FQ", 60).u32("TY", 0x1F);
  f.chunk("EF", {});
  Disk d = load(f.file());
  ASSERT_TRUE(d) << error();
  EXPECT_EQ(d->track_count, 3);
  EXPECT_EQ(d->default_track, 0);  // 7 is out of range
  EXPECT_STREQ(d->name, "Disk");
  const sc68_music_entry *t = d->tracks;
  // 500 frames at 50 per second are 10 seconds, kept in milliseconds.
  EXPECT_EQ(t[0].time, 10000u);
  // The reverse way: 30 seconds at 50 per second are 1500 frames. The third track gives neither,
  // so its time stays unknown as 0.
  EXPECT_EQ(t[1].frames, 1500u);
  EXPECT_EQ(t[1].time, 30000u);
  EXPECT_EQ(t[2].frames, 0u);
  EXPECT_EQ(t[1].start, 10000u);
  // A start is the sum of the times before it: 10000 + 30000. The third track adds nothing, so the
  // total is the same number.
  EXPECT_EQ(t[2].start, 40000u);
  EXPECT_EQ(d->total_time, 40000u);
  // Names, authors, composers and data carried from earlier tracks.
  EXPECT_STREQ(t[0].name, "Disk");
  EXPECT_STREQ(t[1].name, "Disk");
  EXPECT_STREQ(t[2].name, "Third");
  EXPECT_STREQ(t[2].author, "Alice");
  // With no composer given, the author stands in. From the second track on "Carol" is carried
  // forward.
  EXPECT_STREQ(t[0].composer, "Alice");
  EXPECT_STREQ(t[1].composer, "Carol");
  EXPECT_STREQ(t[2].composer, "Carol");
  for (int i = 0; i < 3; ++i) {
    // Tracks without a "DA" chunk share the pointer of the earlier one; the data is not copied.
    EXPECT_EQ(t[i].data, t[0].data);
    EXPECT_EQ(t[i].data_size, 4u);  // the stored size, padded to even
    EXPECT_EQ(t[i].loops, 1u);
  }
  EXPECT_EQ(t[0].load_address, 0x8000u);
  EXPECT_EQ(t[2].load_address, 0x10000u);
  EXPECT_EQ(t[0].replay_rate, 50u);
  EXPECT_EQ(t[0].hardware, 1u);  // flags 0 play as YM
  EXPECT_EQ(t[1].hardware, 4u);
  // 0x1F is cut down to its low four bits, 15.
  EXPECT_EQ(t[2].hardware, 15u);
  EXPECT_EQ(d->hardware, 15u);
}

TEST_F(Sc68File, ChunkFailures) {
  // reason is the text in brackets of the newest message. message is the next older one, or null
  // where it is not checked.
  struct Case {
    const char *what;
    sc68fx::Sc68 f;
    const char *reason, *message;
  };
  std::vector<Case> cases;
  cases.push_back({"only EF", sc68fx::Sc68().chunk("EF", {}), "validation test", "No music defined"});
  // A track name needs a track, so "MN" ahead of the first "MU" fails, and the reason names the
  // chunk.
  cases.push_back({"MN first", sc68fx::Sc68().text("MN", "x").mu(), "MN", nullptr});
  cases.push_back({"no data", sc68fx::Sc68().mu(), "validation test", "music #0 as no data"});
  sc68fx::Sc68 huge;
  huge.mu();
  // Written into the body by hand so that the stated size, 0x7FFFFFF0, can differ from the data.
  // Added to a position in the file it would pass the range of a signed 32-bit number, so it has
  // to be compared with what is left.
  huge.body.insert(huge.body.end(), {'S', 'C', 'D', 'A', 0xF0, 0xFF, 0xFF, 0x7F});
  cases.push_back({"chunk size near 2^31", huge, "prematured end of file", nullptr});
  sc68fx::Sc68 neg;
  neg.mu();
  // The same bytes with the top bit set, which read as a signed number are -16.
  neg.body.insert(neg.body.end(), {'S', 'C', 'D', 'A', 0xF0, 0xFF, 0xFF, 0xFF});
  cases.push_back({"negative size", neg, "prematured end of file", nullptr});
  sc68fx::Sc68 bad_next;
  bad_next.mu().chunk("DA", {1, 2});
  bad_next.body.insert(bad_next.body.end(), {'X', 'X', 'E', 'F', 0, 0, 0, 0});
  cases.push_back({"no SC", bad_next, "prematured end of file", nullptr});
  sc68fx::Sc68 tail;
  tail.mu().chunk("DA", {1, 2});
  // Three bytes are too few for the 8 of a chunk's ID and size.
  tail.body.insert(tail.body.end(), {'S', 'C', 'D'});
  cases.push_back({"3 bytes left", tail, "prematured end of file", nullptr});
  for (Case &c : cases) {
    Bytes file = c.f.file();
    sc68_disk *d = SC68file_load_mem(file.data(), int(file.size()));
    EXPECT_EQ(d, nullptr) << c.what;
    // Must be popped before the detail message. Messages that an earlier case left behind lie
    // deeper in the stack and do not get in the way.
    std::string e = error();
    EXPECT_NE(e.find(std::string("Failed (") + c.reason + ")"), std::string::npos) << c.what << ": " << e;
    if (c.message) {
      EXPECT_EQ(error(), c.message) << c.what;
    }
    heap68_free(d);
  }
  // A base chunk larger than the file is refused before anything is allocated.
  Bytes big = sc68fx::Sc68().mu().chunk("DA", {1, 2}).file();
  // Bytes 60 to 63 hold the base chunk's size, after 56 bytes of ID text and the 4 letters "SC68".
  // They now say 0x7FFFFFFF.
  big[60] = 0xFF, big[61] = 0xFF, big[62] = 0xFF, big[63] = 0x7F;
  EXPECT_EQ(reason_of(big), "read data");
  // A size-0 integer chunk at the end reads only its own bytes.
  sc68fx::Sc68 d0;
  d0.mu().chunk("DA", {1, 2}).chunk("D0", {});
  Disk disk = load(d0.file());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->tracks[0].d0, 0u);
}

TEST_F(Sc68File, TrackLimitAndDiskRoundTrip) {
  sc68fx::Sc68 f;
  f.text("FN", "Many");
  // Each track carries its own number in "D0", so that the 99th entry can be recognised after the
  // other 21 are dropped.
  for (int i = 0; i < 120; ++i) f.mu().u32("D0", uint32_t(i + 1)).chunk("DA", {uint8_t(i), 0x4E});
  Disk d = load(f.file());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->track_count, 99);
  EXPECT_EQ(d->tracks[98].d0, 99u);

  sc68fx::Sc68 g;
  // Track numbers count from 0 here, so 1 is the second track and in range, unlike the 7 in
  // ChunksTimesAndDefaults.
  g.text("FN", "Saved").u32("DF", 1);
  g.mu().text("MN", "One").text("AN", "Ann").text("RE", "sndh_ice").u32("FR", 100).chunk("DA", {9, 8, 7});
  g.mu().text("MN", "Two").u32("FQ", 200).u32("TY", 6).u32("AT", 0x9000).u32("D0", 3);
  Disk a = load(g.file());
  ASSERT_TRUE(a);
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(SC68file_save_mem(out.data(), int(out.size()), a.get(), 0), 0) << error();
  // Loads the whole 4096-byte buffer, including the part the save did not fill, so the loader has
  // to stop at the end that the file itself states.
  Disk b = load(out);
  ASSERT_TRUE(b) << error();
  // The base chunk's size counts the chunks after its 8 bytes: "EF" ends them.
  const uint32_t base = uint32_t(out[60]) | uint32_t(out[61]) << 8 | uint32_t(out[62]) << 16;
  ASSERT_LT(base, 4096u - 64);
  // "EF" is an empty chunk of 8 bytes and the last of the contents, so it starts 8 before their
  // end. The limit checked above keeps this index inside the buffer.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&out[64 + base - 8]), 4), "SCEF");
  ASSERT_EQ(b->track_count, 2);
  EXPECT_EQ(b->default_track, 1);
  EXPECT_STREQ(b->name, "Saved");
  for (int i = 0; i < 2; ++i) {
    const sc68_music_entry &x = a->tracks[i], &y = b->tracks[i];
    EXPECT_STREQ(x.name, y.name);
    EXPECT_STREQ(x.author, y.author);
    EXPECT_EQ(x.frames, y.frames);
    EXPECT_EQ(x.replay_rate, y.replay_rate);
    EXPECT_EQ(x.hardware, y.hardware);
    EXPECT_EQ(x.load_address, y.load_address);
    EXPECT_EQ(x.d0, y.d0);
    EXPECT_EQ(Bytes(x.data, x.data + x.data_size), Bytes(y.data, y.data + y.data_size));
  }
  EXPECT_STREQ(b->tracks[0].replay, "sndh_ice");
  // The replay name belongs to its own track and is not carried forward, unlike the author.
  EXPECT_EQ(b->tracks[1].replay, nullptr);
  // 60 bytes cannot even hold the 56 of the ID text and the 8 of the base chunk's head.
  EXPECT_EQ(SC68file_save_mem(out.data(), 60, a.get(), 0), -1);
  std::string e = error();
  // rfind from position 0 tests whether the text begins this way. The part between this and the
  // ending is left unchecked.
  EXPECT_EQ(e.rfind("SC68file_save(mem://", 0), 0u) << e;
  EXPECT_NE(e.find(") : chunk write error"), std::string::npos) << e;
}

TEST_F(Sc68File, SndhTags) {
  std::string ctl = "A\tB\x01  ";
  Bytes code = sc68fx::tone_replay();
  struct Case {
    std::string tags;
    int tracks;
    uint32_t rate, time;
  } cases[] = {
      {"##03TC50!V60", 3, 50, 0},
      {"!V60TC200##01", 1, 200, 0},
      {"##02TIME12", 2, 50, 12000},
      {"##250TC4000000000", 99, 1000, 0},
      {"##1TC0", 1, 50, 0},
      {"YEAR1989##01", 1, 50, 0},
  };
  // "TC" wins over "!V" whichever comes first. A track count of 250 is held at 99 and a rate of
  // 4000000000 at 1000, while a rate of 0 falls back to 50.
  for (const Case &c : cases) {
    Disk d = load(sc68fx::sndh(c.tags, code));
    ASSERT_TRUE(d) << c.tags << ": " << error();
    EXPECT_EQ(d->track_count, c.tracks) << c.tags;
    EXPECT_EQ(d->tracks[0].replay_rate, c.rate) << c.tags;
    EXPECT_EQ(d->tracks[0].time, c.time) << c.tags;
    // The replay code is told which track to play through d0, counting from 1.
    for (int i = 0; i < c.tracks; ++i) EXPECT_EQ(d->tracks[i].d0, uint32_t(i + 1));
    EXPECT_STREQ(d->tracks[0].replay, "sndh_ice");
    if (c.tracks > 1) {
      EXPECT_EQ(d->tracks[1].replay, nullptr);
    }
  }
  Disk t = load(sc68fx::sndh(sc68fx::tag("TITL", ctl) + sc68fx::tag("COMM", "Bob") + "##01", code));
  ASSERT_TRUE(t);
  // The tab becomes a space, and the control byte and the spaces at the end are dropped.
  EXPECT_STREQ(t->name, "A B");
  EXPECT_STREQ(t->tracks[0].author, "Bob");
  EXPECT_STREQ(t->tracks[0].composer, "Bob");
  // The data of an SNDH track is the complete file, tags included, and not just the code behind
  // them.
  EXPECT_EQ(t->tracks[0].data_size, sc68fx::sndh(sc68fx::tag("TITL", ctl) + sc68fx::tag("COMM", "Bob") + "##01", code).size());
  // A 2000-character title is kept whole here and cut when shown.
  Disk long_title = load(sc68fx::sndh(sc68fx::tag("TITL", std::string(2000, 'T')) + "##01", code));
  ASSERT_TRUE(long_title);
  EXPECT_EQ(std::strlen(long_title->name), 2000u);

  // Without "##" (as files in use have it) a file holds one track; "##00" none.
  EXPECT_EQ(reason_of(sc68fx::sndh("TC50", code)), "");
  EXPECT_EQ(reason_of(sc68fx::sndh("##00TC50", code)), "validation test");
  // Eight unknown names in a row end the scan before "##03".
  Disk cut = load(sc68fx::sndh("xxxxxxxx##03", code));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->track_count, 1);
  Disk read_on = load(sc68fx::sndh("xxxxxxx##03", code));
  ASSERT_TRUE(read_on);
  EXPECT_EQ(read_on->track_count, 3);
  Bytes tiny = sc68fx::sndh("", {});
  tiny.resize(32);
  EXPECT_EQ(reason_of(tiny), "read header");
}

// The header layouts of SNDH files in use, each built here: raw files without "##",
// zero-terminated numbers padded to even positions, "YEAR" and "FLAG" texts, "TIME"
// as a word of seconds per track, "FRMS" as a long of frames per track, "!#SN" track
// names, "!#" the default track, timer tags TA to TD, and "HDNS" ending the header
// before code that holds tag-like bytes.
TEST_F(Sc68File, SndhHeadersInUse) {
  // Zero bytes have to be added as a string of length 1, because a literal would end at its first
  // zero when it is joined.
  const std::string z(1, '\0');
  Bytes code = sc68fx::tone_replay();
  // Gives the two bytes of a word with the high byte first: 72 becomes 00 48.
  auto be16 = [](uint32_t v) { return std::string{char(v >> 8), char(v)}; };
  auto be32 = [&](uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); };
  struct Case {
    const char *what;
    std::string tags;
    int tracks;
    uint32_t rate, time0, frames0, default_track;
    const char *title, *author, *name1;
  } cases[] = {
      {"raw, no ##", sc68fx::tag("TITL", "Barf") + sc68fx::tag("COMM", "Art") + sc68fx::tag("RIPP", "R") +
           sc68fx::tag("CONV", "C") + "YEAR1992" + z + "TC50" + z + sc68fx::tag("FLAG", "~y") + "FRMS" +
           be32(3520),
       1, 50, 70400, 3520, 0, "Barf", "Art", nullptr},
      {"TIME words", "TITL4rce" + z + "##02" + z + "!#02" + z + "TC50" + z + z + "TIME" + be16(72) + be16(5),
       2, 50, 72000, 3600, 1, "4rce", "???", nullptr},
      {"timer A, names", "##02" + z + "TA200" + z + "!#SN" + be16(8) + be16(12) + "One" + z + "Two" + z + z,
       2, 200, 0, 0, 0, "???", "???", "Two"},
      {"!V then TD", "!V60" + z + "TD100" + z + "##01", 1, 100, 0, 0, 0, "???", "???", nullptr},
      {"HDNS ends the tags", "TC50" + z + "HDNS##05TC99", 1, 50, 0, 0, 0, "???", "???", nullptr},
  };
  for (const Case &c : cases) {
    Bytes file = sc68fx::sndh(c.tags, code);
    Disk d = load(file);
    ASSERT_TRUE(d) << c.what << ": " << error();
    EXPECT_EQ(d->track_count, c.tracks) << c.what;
    EXPECT_EQ(d->default_track, int32_t(c.default_track)) << c.what;
    EXPECT_EQ(d->tracks[0].replay_rate, c.rate) << c.what;
    EXPECT_EQ(d->tracks[0].time, c.time0) << c.what;
    EXPECT_EQ(d->tracks[0].frames, c.frames0) << c.what;
    EXPECT_STREQ(d->name, c.title) << c.what;
    EXPECT_STREQ(d->tracks[0].author, c.author) << c.what;
    if (c.name1) {
      EXPECT_STREQ(d->tracks[0].name, "One") << c.what;
      EXPECT_STREQ(d->tracks[1].name, c.name1) << c.what;
    }
    EXPECT_EQ(d->tracks[0].data_size, file.size()) << c.what;
  }
  // The second track's time word.
  Disk w = load(sc68fx::sndh("##02" + z + "TIME" + be16(72) + be16(5), code));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->tracks[1].time, 5000u);
  // Hostile tables: offsets and tables past the file's end are not followed.
  for (const std::string &t : {std::string("##03!#SN") + be16(0xFFF0) + be16(2), std::string("##99FRMS"),
                               std::string("##99TIME"), std::string("!#SN")}) {
    // A table that cannot be used costs its own values but not the file, which still loads.
    Disk h = load(sc68fx::sndh(t, code));
    EXPECT_TRUE(h) << error();
  }
}

// SC68 files in use: the header names other authors, the base chunk's size leaves out
// its own 8 bytes, chunk sizes are odd without a pad byte, the time is 0xFFFFFFFF (not
// known), the loop count 0xFFFFFFFF, "D0" is empty and the track is Amiga code loaded
// at its own address.
TEST_F(Sc68File, Sc68FilesInUse) {
  sc68fx::Sc68 f;
  const std::string fn = "Arranged Track";
  // The 14 letters and their zero byte make an odd chunk of 15. With false no pad byte follows, so
  // the next chunk starts at an odd position.
  f.chunk("FN", Bytes(fn.c_str(), fn.c_str() + fn.size() + 1), false).mu().text("AN", "Composer Name").text("CN", "Composer Name");
  f.u32("AT", 0x28EB8).u32("TI", 0xFFFFFFFFu).u32("TY", 4).u32("LP", 0xFFFFFFFFu).chunk("D0", {});
  f.chunk("DA", sc68fx::paula_replay(), false).chunk("EF", {});
  Bytes file = f.file();
  std::string other = "SC68 Music-file / (c) Some Other / Writer Name-Dev";
  // Padding to 55 makes the copy below exactly 56 bytes with the ending zero, so the old ID text
  // is replaced in full.
  other.resize(55, ' ');
  std::memcpy(file.data(), other.c_str(), 56);
  // Leaves out the 56 bytes of ID text and the 8 of the base chunk's own head.
  const uint32_t contents = uint32_t(file.size() - 64);  // the real files' base size
  for (int i = 0; i < 4; ++i) file[60 + i] = uint8_t(contents >> (8 * i));
  Disk d = load(file);
  ASSERT_TRUE(d) << error();
  EXPECT_STREQ(d->name, "Arranged Track");
  EXPECT_EQ(d->track_count, 1);
  const sc68_music_entry &t = d->tracks[0];
  EXPECT_STREQ(t.author, "Composer Name");
  // The stored 0xFFFFFFFF must not be taken as seconds; an unknown time is kept as 0, and so are
  // the frames.
  EXPECT_EQ(t.time, 0u);
  EXPECT_EQ(t.frames, 0u);
  EXPECT_EQ(t.hardware, 4u);
  EXPECT_EQ(t.load_address, 0x28EB8u);
  EXPECT_EQ(t.data_size, sc68fx::paula_replay().size());
  // Both base sizes load the same file; a header text with a control byte is no header.
  for (int i = 0; i < 4; ++i) file[60 + i] = uint8_t((contents + 8) >> (8 * i));
  EXPECT_TRUE(load(file)) << error();
  file[30] = 0x01;
  EXPECT_EQ(reason_of(file), "read header");
}

TEST_F(Sc68File, IceLayersAndGzip) {
  Bytes file = sc68fx::Sc68().text("FN", "Packed").mu().chunk("DA", {1, 2, 3, 4}).file();
  Bytes packed = file;
  for (int layer = 1; layer <= 5; ++layer) {
    // Packs the result of the pass before, so the number of layers grows by one each time.
    packed = sc68fx::ice_pack(packed);
    Disk d = load(packed);
    if (layer <= kSc68IceDepth) {
      ASSERT_TRUE(d) << layer << ": " << error();
      EXPECT_STREQ(d->name, "Packed");
      // Verifying must agree with loading at every depth, both up to the limit and past it.
      EXPECT_EQ(SC68file_verify_mem(packed.data(), int(packed.size())), 0);
    } else {
      EXPECT_FALSE(d);
      EXPECT_NE(error().find("Failed (read header)"), std::string::npos);
      EXPECT_EQ(SC68file_verify_mem(packed.data(), int(packed.size())), -1);
    }
  }
  Bytes gz = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0};
  EXPECT_EQ(reason_of(gz), "read header");
  EXPECT_EQ(SC68file_verify_mem(gz.data(), int(gz.size())), -1);
  int size = 5;
  EXPECT_EQ(gzip_load("x.gz", &size), nullptr);
  // A failed load sets the size to 0, so the 5 from before the call does not remain.
  EXPECT_EQ(size, 0);
  EXPECT_EQ(error(), "gzip_load(x.gz) : no zlib support");
}

TEST_F(Sc68File, OurUrls) {
  struct Case {
    const char *url;
    int ours, local;
  } cases[] = {{"/music/Song.SC68.gz", 1, 1}, {"/music/song.mod", 0, 1}, {"http://h/a.sndh", 1, 0},
               {"rsc68://music/x", 1, 1},      {"sc68://null://x", 1, 1}, {"", 0, 0},
               {"file://a/b.snd", 1, 1},       {"a.sc68.GZ.gz", 1, 1}};
  for (const Case &c : cases) {
    // Starts at a value that is neither answer, so a call that leaves it unset shows up.
    int local = -1;
    // The ending is compared without regard to case, and ".gz" is taken off first, even twice as
    // in "a.sc68.GZ.gz". Being local depends on the protocol and not on the ending, and an empty
    // URL is neither.
    EXPECT_EQ(SC68file_is_our_url(c.url, nullptr, &local), c.ours) << c.url;
    EXPECT_EQ(local, c.local) << c.url;
  }
  // The list of endings stops at an empty entry: the written zero closes ".abc" and the literal's
  // own zero closes the list. The last argument may be null when the answer about being local is
  // not wanted.
  EXPECT_EQ(SC68file_is_our_url("x.abc", ".abc\0", nullptr), 1);
}

}  // namespace
