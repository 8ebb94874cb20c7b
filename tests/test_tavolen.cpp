// The PSF family container reader and its time texts.
#include "core/tavolen.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

// Writes x low byte first over four bytes that already exist; v must reach at + 4, as nothing here
// grows it.
void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i));
}

// Builds a container with a reserved area, a compressed program and optional tag text.
std::vector<uint8_t> container(const std::string &reserved, const std::string &program, const std::string *tags,
                               int crc_delta = 0) {
  std::vector<uint8_t> comp;
  // An empty program skips zlib, so N is 0 and no bytes follow the reserved area; compressing
  // nothing would still give a short stream.
  if (!program.empty()) {
    // compressBound is the worst case; compress then sets n to the real length, and the second
    // resize drops the slack so that N and the CRC cover the stream alone.
    uLongf n = compressBound(program.size());
    comp.resize(n);
    compress(comp.data(), &n, reinterpret_cast<const Bytef *>(program.data()), program.size());
    comp.resize(n);
  }
  std::vector<uint8_t> f(16);
  memcpy(f.data(), "PSF\x01", 4);
  put32(f, 4, uint32_t(reserved.size()));
  put32(f, 8, uint32_t(comp.size()));
  // The CRC is over the compressed bytes, not the program. A non-zero crc_delta makes it mismatch.
  put32(f, 12, uint32_t(crc32(0, comp.data(), uInt(comp.size())) + crc_delta));
  f.insert(f.end(), reserved.begin(), reserved.end());
  f.insert(f.end(), comp.begin(), comp.end());
  // A null pointer leaves the marker out as well, while an empty string would still write it.
  if (tags) {
    f.insert(f.end(), {'[', 'T', 'A', 'G', ']'});
    f.insert(f.end(), tags->begin(), tags->end());
  }
  return f;
}

// Runs one decode in its constructor and owns the two blocks it returns. Don't copy it: both
// copies would free the same pointers.
struct Decoded {
  int32_t ok = 0;
  uint8_t *program = nullptr;
  uint64_t length = 0;
  tavolen_tags *tags = nullptr;
  std::string out;
  std::vector<uint8_t> f;  // the reserved area points into it
  // f is filled before the body runs, so the decoder sees the bytes at the address they keep for
  // the object's life.
  explicit Decoded(std::vector<uint8_t> file) : f(std::move(file)) {
    testing::internal::CaptureStdout();
    ok = tavolen_decode(f.data(), uint32_t(f.size()), &program, &length, &tags);
    out = testing::internal::GetCapturedStdout();
  }
  ~Decoded() { free(program); free(tags); }
};

}  // namespace

TEST(Tavolen, ProgramReservedAreaAndTags) {
  std::string tags = "title=Song\n_LIB=base.psflib\n_lib2=second\n_Lib2=odd\ncopyright=\xA9" "2001\n"
                     "length=3:25\nfade=10\nartist=\n_refresh=50\nnoequals\nvolume=1.0\r\n";
  Decoded d(container("RSVD", std::string(1000, 'p'), &tags));
  ASSERT_EQ(d.ok, 1);
  EXPECT_EQ(d.length, 1000u);
  EXPECT_EQ(d.program[999], 'p');
  EXPECT_EQ(d.tags->reserved_size, 4u);
  EXPECT_EQ(memcmp(d.tags->reserved, "RSVD", 4), 0);
  EXPECT_STREQ(d.tags->title, "Song");
  EXPECT_STREQ(d.tags->lib, "base.psflib");
  EXPECT_STREQ(d.tags->lib_extra[0], "second");
  EXPECT_STREQ(d.tags->copyright, "\xC2\xA9" "2001");
  EXPECT_STREQ(d.tags->artist, "") << "an empty value replaces the preset";
  EXPECT_STREQ(d.tags->game, "n/a");
  EXPECT_STREQ(d.tags->refresh, "50");
  EXPECT_EQ(tavolen_time_to_ms(d.tags->length), 205000u);
  EXPECT_EQ(tavolen_time_to_ms(d.tags->fade), 10000u);
  // Lines not taken into a field stay, untrimmed; a line without '=' runs into the next name.
  bool odd = false, joined = false;
  // Searches by name, so the test doesn't depend on which slot a line lands in.
  for (int i = 0; i < 32; i++) {
    if (!strcmp(d.tags->other_names[i], "_Lib2")) odd = !strcmp(d.tags->other_values[i], "odd");
    if (!strcmp(d.tags->other_names[i], "noequals\nvolume")) joined = !strcmp(d.tags->other_values[i], "1.0\r");
  }
  EXPECT_TRUE(odd);
  EXPECT_TRUE(joined);
}

TEST(Tavolen, NoProgramAndLimits) {
  std::string many;
  for (int i = 0; i < 40; i++) many += "k" + std::to_string(i) + "=" + std::string(300, 'v') + "\n";
  many += "title=late\n";
  Decoded d(container("", "", &many));
  ASSERT_EQ(d.ok, 1);
  EXPECT_EQ(d.program, nullptr);
  EXPECT_EQ(d.length, 0u);
  EXPECT_STREQ(d.tags->other_names[31], "k31");
  EXPECT_EQ(strlen(d.tags->other_values[0]), 255u) << "values are cut to fit";
  EXPECT_STREQ(d.tags->title, "n/a") << "only the first 32 lines count";

  // The first character grows to two bytes in UTF-8, so the cut to 255 has to hold after the
  // conversion too.
  std::string long_copy = "copyright=\xA9" + std::string(400, 'c') + "\n";
  Decoded c(container("", "x", &long_copy));
  ASSERT_EQ(c.ok, 1);
  EXPECT_EQ(strlen(c.tags->copyright), 255u);
}

TEST(Tavolen, Refusals) {
  std::string none;
  auto good = container("", "program", nullptr);
  {
    Decoded d(container("", "program", nullptr, 1));
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.out, "TAVOLEN: crc mismatch on decompression\n");
  }
  {
    auto cut = good;
    // The cut falls inside the compressed program. The message gives the actual size, then 16 + R
    // + N, which is the uncut size as there are no tags.
    cut.resize(cut.size() - 3);
    Decoded d(cut);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.out, "TAVOLEN: input_len < comp_length: " + std::to_string(cut.size()) + ", " +
                         std::to_string(good.size()) + "\n");
  }
  {
    auto huge = good;
    // 16 + 0xFFFFFFF0 is exactly 2^32, so a 32-bit sum would leave just N and seem to fit.
    put32(huge, 4, 0xFFFFFFF0u);  // 16 + R + N runs past 32 bits
    Decoded d(huge);
    EXPECT_EQ(d.ok, 0);
  }
  {
    auto huge = container("", "", nullptr);
    put32(huge, 4, 0x7FFFFFFFu);  // reserved area beyond the file with N = 0
    Decoded d(huge);
    EXPECT_EQ(d.ok, 0);
  }
  {
    auto bad = good;
    // Here a 32-bit sum of 16 + 0 + 0xFFFFFFFF would wrap to 15, less than the file size.
    put32(bad, 8, 0xFFFFFFFFu);
    Decoded d(bad);
    EXPECT_EQ(d.ok, 0);
  }
  {
    auto garbage = container("", "", nullptr);
    std::string junk = "not zlib at all";
    garbage.insert(garbage.end(), junk.begin(), junk.end());
    put32(garbage, 8, uint32_t(junk.size()));
    // The CRC matches the junk, so the refusal has to come from zlib and not from the checksum
    // test.
    put32(garbage, 12, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(junk.data()), uInt(junk.size()))));
    Decoded d(garbage);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.out.rfind("TAVOLEN: Uncompress @ ", 0), 0u) << d.out;
  }
  // Each size is short of the 16-byte header, and the refusal prints nothing.
  for (size_t n : {0, 3, 15}) {
    std::vector<uint8_t> tiny(good.begin(), good.begin() + n);
    Decoded d(tiny);
    EXPECT_EQ(d.ok, 0);
    EXPECT_EQ(d.out, "");
  }
}

TEST(Tavolen, TimeTexts) {
  // Fractions are cut, not rounded (1.999999 gives 1999), a comma works as a point, and too large
  // a time stays at the 32-bit maximum. For 1:2:3:4 the result is 3 x 60 + 4 = 184 s, so the two
  // leading parts add nothing.
  struct Case { std::string text; uint32_t ms; } cases[] = {
    {"3:25", 205000},  {"10", 10000},      {"1:02:03", 3723000}, {"90", 90000},
    {"", 0},           {"2.5", 2500},      {"2.25", 2250},       {"1:23.45", 83450},
    {"0,5", 500},      {" 7", 7000},       {"1:2:3:4", 184000}, {"abc", 0},
    {std::string(200, '9'), 0xFFFFFFFFu},  {"1.999999", 1999},
  };
  for (const auto &c : cases) EXPECT_EQ(tavolen_time_to_ms(c.text.c_str()), c.ms) << c.text;
}
