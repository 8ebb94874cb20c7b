// LH5 decoding and the in-memory LHA bridge: streams built here bit by bit, files made
// by jlha, and hostile headers and tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/lh5.h"
#include "archive/lzhbridge.h"
#include "support/audio_check.h"
#include "support/fixtures.h"
#include "vtx_pack.h"

namespace {

// ---- a small "-lh5-" writer: fixed tables chosen by the test ------------------------

// The bit writer of the VTX tests' LH5 packer.
using vtxpack::BitWriter;

struct Code {
  uint32_t bits = 0;
  int len = 0;
};

// Canonical codes: shorter codes first, equal lengths in symbol order.
std::vector<Code> canonical(const std::vector<int> &lengths) {
  std::vector<Code> codes(lengths.size());
  uint32_t next = 0;
  for (int L = 1; L <= 16; L++) {
    for (size_t s = 0; s < lengths.size(); s++) {
      if (lengths[s] != L) continue;
      codes[s].bits = next >> (16 - L);
      codes[s].len = L;
      next += 1u << (16 - L);
    }
  }
  EXPECT_EQ(next, 1u << 16) << "test tables must be complete";
  return codes;
}

// Writes the lengths of a pre-code or position code (3-bit values, 7+ in unary).
void put_small_lengths(BitWriter &w, const std::vector<int> &len, int count_bits, int special) {
  w.put(uint32_t(len.size()), count_bits);
  for (size_t i = 0; i < len.size(); i++) {
    int c = len[i];
    if (c < 7) {
      w.put(uint32_t(c), 3);
    } else {
      w.put(7, 3);
      for (int k = 7; k < c; k++) w.put(1, 1);
      w.put(0, 1);
    }
    if (int(i) + 1 == special) w.put(0, 2);  // no run of zeros
  }
}

struct Token {
  int literal;  // -1 for a match
  int length;   // 3..256
  int position; // distance - 1
};

// Pre-code: symbols 0..12 four bits, 13..18 five bits. Position classes 0,1 three bits,
// 2..13 four bits. Symbols: the lengths given.
std::vector<uint8_t> encode_block(const std::vector<int> &sym_len, const std::vector<Token> &tokens) {
  const std::vector<int> pre_len = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
  const std::vector<int> pos_len = {3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
  std::vector<Code> pre = canonical(pre_len), pos = canonical(pos_len), sym = canonical(sym_len);
  BitWriter w;
  w.put(uint32_t(tokens.size()), 16);
  put_small_lengths(w, pre_len, 5, 3);
  w.put(510, 9);
  for (int L : sym_len) {
    int c = L == 0 ? 0 : L + 2;
    w.put(pre[c].bits, pre[c].len);
  }
  put_small_lengths(w, pos_len, 4, -1);
  for (const Token &t : tokens) {
    int s = t.literal >= 0 ? t.literal : t.length + 253;
    EXPECT_GT(sym[s].len, 0);
    w.put(sym[s].bits, sym[s].len);
    if (t.literal >= 0) continue;
    int p = t.position, cls = 0;
    while ((1 << cls) <= p) cls++;  // p in [2^(cls-1), 2^cls)
    w.put(pos[cls].bits, pos[cls].len);
    if (cls > 1) w.put(uint32_t(p - (1 << (cls - 1))), cls - 1);
  }
  return w.finish();
}

std::vector<uint8_t> apply(const std::vector<Token> &tokens) {
  std::vector<uint8_t> out;
  for (const Token &t : tokens) {
    if (t.literal >= 0) {
      out.push_back(uint8_t(t.literal));
      continue;
    }
    for (int i = 0; i < t.length; i++) {
      size_t from = out.size() - size_t(t.position) - 1;
      out.push_back(out[from]);
    }
  }
  return out;
}

// Symbol lengths with short codes and codes longer than the 12-bit table (tree walks).
// In units of 2^-16: 8 x 4096 + 8 x 2048 + 64 x 64 + 47 x 256 + 128 + 128 x 1 = 65536.
std::vector<int> mixed_symbol_lengths() {
  std::vector<int> len(510, 0);
  for (int c = 'a'; c <= 'h'; c++) len[c] = 4;
  for (int s = 256; s <= 263; s++) len[s] = 5;       // match lengths 3..10
  for (int c = 0; c < 64; c++) len[c] = 10;
  for (int c = 'A'; c <= 'Z'; c++) len[c] = 8;
  for (int s = 264; s <= 284; s++) len[s] = 8;       // match lengths 11..31
  len[285] = 9;                                     // match length 32
  for (int s = 300; s < 428; s++) len[s] = 16;      // match lengths 47..174
  return len;
}

// ---- callbacks over vectors ---------------------------------------------------------

struct Io {
  std::vector<uint8_t> in;
  size_t in_pos = 0;
  int reads = 0;
  std::vector<uint8_t> out;
  std::vector<int> writes;
};
Io *io = nullptr;

int32_t vec_read(uint8_t *buf, int32_t n) {
  io->reads++;
  size_t k = std::min(size_t(n), io->in.size() - io->in_pos);
  if (k == 0) return 0;
  memcpy(buf, io->in.data() + io->in_pos, k);
  io->in_pos += k;
  return int32_t(k);
}
int32_t vec_write(const uint8_t *buf, int32_t n) {
  io->writes.push_back(n);
  io->out.insert(io->out.end(), buf, buf + n);
  return n;
}
int allocs = 0;
void *count_alloc(uint32_t n) {
  allocs++;
  return malloc(n);
}
void count_free(void *p) {
  allocs--;
  free(p);
}

int32_t decode(Io &x, uint32_t size) {
  io = &x;
  allocs = 0;
  int32_t r = lh5_decode(vec_read, vec_write, count_alloc, count_free, size);
  EXPECT_EQ(allocs, 0) << "both work blocks are given back";
  io = nullptr;
  return r;
}

// A block of single-value tables: every symbol is `value`, taking no bits.
void put_single_value_block(BitWriter &w, uint32_t count, uint32_t value) {
  w.put(count, 16);
  w.put(0, 5), w.put(0, 5);      // pre-code: none
  w.put(0, 9), w.put(value, 9);  // symbols: all `value`
  w.put(0, 4), w.put(0, 4);      // positions: all class 0
}
std::vector<uint8_t> single_value_stream(uint32_t count, uint32_t value) {
  BitWriter w;
  put_single_value_block(w, count, value);
  return w.finish();
}

TEST(Lh5, PiecesOfTheWindowSize) {
  const struct {
    uint32_t size;
    std::vector<int> writes;
  } cases[] = {{8192, {8192}}, {8193, {8192, 1}}, {1, {1}}, {20000, {8192, 8192, 3616}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    Io x;
    x.in = single_value_stream(c.size, 'Q');
    ASSERT_EQ(decode(x, c.size), 0);
    EXPECT_EQ(x.writes, c.writes);
    EXPECT_EQ(x.out, std::vector<uint8_t>(c.size, 'Q'));
  }
}

TEST(Lh5, SizeZeroReadsOnceAndWritesNothing) {
  Io x;
  x.in = single_value_stream(10, 'Q');
  EXPECT_EQ(decode(x, 0), 0);
  EXPECT_EQ(x.reads, 1);
  EXPECT_TRUE(x.writes.empty());
}

TEST(Lh5, CutStreamGoesOnWithZeroBitsForAFewBytes) {
  // No input at all: every table is the single value 0, so the output is zeros.
  Io x;
  ASSERT_EQ(decode(x, 10000), 0);
  EXPECT_EQ(x.out, std::vector<uint8_t>(10000, 0));
  // A block of 100 'Q' and then nothing: the next block header reads as zeros.
  Io y;
  y.in = single_value_stream(100, 'Q');
  ASSERT_EQ(decode(y, 300), 0);
  std::vector<uint8_t> want(300, 0);
  std::fill(want.begin(), want.begin() + 100, 'Q');
  EXPECT_EQ(y.out, want);
  // Past 16 zero bytes the stream is damaged: 252 MB from nothing stops at once.
  Io z;
  EXPECT_EQ(decode(z, 0x0F0F0F0Fu), 2);
  EXPECT_LT(z.out.size(), 1u << 20);
}

TEST(Lh5, MatchesAcrossPieceBoundaries) {
  std::mt19937 rng(1234);
  std::vector<int> lengths = mixed_symbol_lengths();
  std::vector<int> literals, matches;
  for (int s = 0; s < 510; s++) {
    if (!lengths[s]) continue;
    (s < 256 ? literals : matches).push_back(s);
  }
  std::vector<Token> tokens;
  size_t produced = 0;
  while (produced < 40000) {
    bool near_boundary = (produced % 8192) > 8150;
    if (produced < 16 || (!near_boundary && rng() % 3 != 0)) {
      int c = literals[rng() % literals.size()];
      tokens.push_back({c, 0, 0});
      produced++;
    } else {
      int s = matches[rng() % matches.size()];
      int len = s - 253;
      int max_pos = int(std::min<size_t>(produced, 8192)) - 1;
      int pos = int(rng() % uint32_t(max_pos + 1));
      tokens.push_back({-1, len, pos});
      produced += size_t(len);
    }
  }
  const std::vector<uint8_t> want = apply(tokens);
  Io x;
  x.in = encode_block(lengths, tokens);
  ASSERT_EQ(decode(x, uint32_t(want.size())), 0);
  ASSERT_EQ(x.out.size(), want.size());
  EXPECT_TRUE(x.out == want);
  // A match that starts 3 bytes before a boundary and runs 10 bytes into the next piece.
  std::vector<Token> t2;
  for (int i = 0; i < 8189; i++) t2.push_back({'a' + i % 8, 0, 0});
  t2.push_back({-1, 13, 4095});
  t2.push_back({'b', 0, 0});
  const std::vector<uint8_t> want2 = apply(t2);
  Io y;
  y.in = encode_block(lengths, t2);
  ASSERT_EQ(decode(y, uint32_t(want2.size())), 0);
  EXPECT_EQ(y.writes, (std::vector<int>{8192, 11}));
  EXPECT_TRUE(y.out == want2);
}

// Invalid tables: the call fails, nothing is written, and it ends at once.
TEST(Lh5, InvalidTablesFailWithoutWriting) {
  struct Case {
    const char *what;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases;
  {
    BitWriter w;  // pre-code lengths 1,0,0 leave half of the code space empty
    w.put(5, 16);
    w.put(3, 5), w.put(1, 3), w.put(0, 3), w.put(0, 3), w.put(0, 2);
    cases.push_back({"incomplete pre-code", w.finish()});
  }
  {
    BitWriter w;  // a pre-code length of 7 + 13 = 20 bits
    w.put(5, 16);
    w.put(1, 5), w.put(7, 3), w.put(0x1FFF, 13), w.put(0, 1);
    cases.push_back({"length above 16", w.finish()});
  }
  {
    BitWriter w;  // 20 pre-code lengths in a table of 19
    w.put(5, 16);
    w.put(20, 5);
    cases.push_back({"pre-code count above its table", w.finish()});
  }
  {
    BitWriter w;  // single-value symbol table of 511: beyond the 510 symbols
    w.put(5, 16);
    w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put(511, 9), w.put(0, 4), w.put(0, 4);
    cases.push_back({"single symbol beyond the alphabet", w.finish()});
  }
  {
    BitWriter w;  // single-value pre-code of 25, beyond its 19 symbols
    w.put(5, 16);
    w.put(0, 5), w.put(25, 5);
    cases.push_back({"single pre-code value beyond the alphabet", w.finish()});
  }
  {
    BitWriter w;  // single-value position table of 15, beyond its 14 classes
    w.put(5, 16);
    w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('x', 9), w.put(0, 4), w.put(15, 4);
    cases.push_back({"single position value beyond the alphabet", w.finish()});
  }
  {
    BitWriter w;  // position count 15 above its table of 14
    w.put(5, 16);
    w.put(0, 5), w.put(0, 5), w.put(0, 9), w.put('x', 9), w.put(15, 4);
    cases.push_back({"position count above its table", w.finish()});
  }
  {
    BitWriter w;  // a run of 20 + 511 zero lengths: past the 510 symbols
    w.put(5, 16);
    w.put(0, 5), w.put(2, 5);  // pre-code: every length code is 2 (a long zero run)
    w.put(100, 9);
    w.put(511, 9);
    cases.push_back({"zero run past the symbol table", w.finish()});
  }
  {
    BitWriter w;  // symbol count 511 above the 510 symbols
    w.put(5, 16);
    w.put(0, 5), w.put(0, 5), w.put(511, 9);
    cases.push_back({"symbol count above its table", w.finish()});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Io x;
    x.in = c.stream;
    EXPECT_EQ(decode(x, 100), 1);
    EXPECT_TRUE(x.writes.empty());
    EXPECT_LE(x.reads, 2);
  }
  // A good first piece is written; the failing second one is not.
  Io x;
  BitWriter w;
  put_single_value_block(w, 8192, 'Q');
  w.put(5, 16);
  w.put(20, 5);
  x.in = w.finish();
  EXPECT_EQ(decode(x, 9000), 1);
  EXPECT_EQ(x.writes, std::vector<int>{8192});
}

TEST(Lh5, RandomStreamsNeverFailUnsafely) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; round++) {
    Io x;
    x.in.resize(rng() % 600);
    for (auto &b : x.in) b = uint8_t(rng());
    int32_t r = decode(x, 5000);
    EXPECT_TRUE(r == 0 || r == 1 || r == 2);
    if (r == 0) {
      EXPECT_EQ(x.out.size(), 5000u);
    }
  }
}

TEST(Lh5, AllocationFailureFails) {
  Io x;
  io = &x;
  auto no_alloc = [](uint32_t) -> void * { return nullptr; };
  EXPECT_EQ(lh5_decode(vec_read, vec_write, no_alloc, count_free, 10), 1);
  static int calls;
  calls = 0;
  auto second_fails = [](uint32_t n) -> void * { return ++calls == 2 ? nullptr : count_alloc(n); };
  allocs = 0;
  EXPECT_EQ(lh5_decode(vec_read, vec_write, second_fails, count_free, 10), 1);
  EXPECT_EQ(allocs, 0);
  io = nullptr;
}

// ---- the in-memory bridge -------------------------------------------------------------

// A level-0 header around a packed stream.
std::vector<uint8_t> level0(const std::vector<uint8_t> &stream, uint32_t unpacked, const std::string &name,
                            uint8_t level = 0) {
  std::vector<uint8_t> v(22 + name.size() + 2, 0);
  v[0] = uint8_t(22 + name.size());  // header size after the first two bytes
  memcpy(&v[2], "-lh5-", 5);
  uint32_t packed = uint32_t(stream.size());
  for (int i = 0; i < 4; i++) v[7 + i] = uint8_t(packed >> (8 * i));
  for (int i = 0; i < 4; i++) v[11 + i] = uint8_t(unpacked >> (8 * i));
  v[20] = level;
  v[21] = uint8_t(name.size());
  memcpy(&v[22], name.data(), name.size());
  v.insert(v.end(), stream.begin(), stream.end());
  return v;
}

uint8_t *heap_copy(const std::vector<uint8_t> &v) {
  uint8_t *p = static_cast<uint8_t *>(malloc(v.size() ? v.size() : 1));
  if (!v.empty()) memcpy(p, v.data(), v.size());
  return p;
}

TEST(LzhBridge, Recognition) {
  std::vector<uint8_t> seven = {0, 0, '-', 'l', 'h', '5', '-'};
  std::vector<uint8_t> eight = {0, 0, '-', 'l', 'h', '5', '-', 0};
  std::vector<uint8_t> lh0 = {0, 0, '-', 'l', 'h', '0', '-', 0};
  EXPECT_EQ(is_lzh_packed(seven.data(), 7), 0);
  EXPECT_EQ(is_lzh_packed(eight.data(), 8), 1);
  EXPECT_EQ(is_lzh_packed(lh0.data(), 8), 0);
  // An 8-byte one is taken but is shorter than the header: refused, buffer untouched.
  uint8_t *buf = heap_copy(eight);
  uint64_t size = 8;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lzh_decompress(&buf, &size), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "QZ WARNING: LH5: the file ends inside its header; it is refused.\n");
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(memcmp(buf, eight.data(), 8), 0);
  free(buf);
}

struct BridgeCase {
  const char *what;
  std::vector<uint8_t> file;
  int32_t result;
  std::vector<uint8_t> unpacked;  // when result is 1
};

TEST(LzhBridge, Cases) {
  std::vector<int> lengths = mixed_symbol_lengths();
  std::vector<Token> tokens;
  for (int i = 0; i < 3000; i++) tokens.push_back({'A' + i % 26, 0, 0});
  for (int i = 0; i < 10; i++) tokens.push_back({-1, 10, 2999 - i * 100});
  const std::vector<uint8_t> text = apply(tokens);
  const std::vector<uint8_t> stream = encode_block(lengths, tokens);
  std::vector<uint8_t> cut_stream(stream.begin(), stream.begin() + long(stream.size() / 2));
  std::vector<uint8_t> cut_want = text;  // first half right, the rest whatever zero bits give
  std::vector<uint8_t> bad_tables;
  {
    BitWriter w;
    w.put(5, 16);
    w.put(3, 5), w.put(1, 3), w.put(0, 3), w.put(0, 3), w.put(0, 2);
    bad_tables = w.finish();
  }
  const BridgeCase cases[] = {
      {"text", level0(stream, uint32_t(text.size()), "song.txt"), 1, text},
      {"empty name", level0(stream, uint32_t(text.size()), ""), 1, text},
      {"size 0", level0({}, 0, "e"), 1, {}},
      {"incomplete code", level0(bad_tables, 100, "x"), 0, {}},
      {"4 GB claimed", level0(stream, 0xFFFFFFFFu, "big"), 0, {}},
      {"over the limit", level0(stream, (256u << 20) + 1, "big"), 0, {}},
      {"level-1 header", level0(stream, uint32_t(text.size()), "x", 1), 0, {}},
      {"level-2 header", level0(stream, uint32_t(text.size()), "x", 2), 0, {}},
  };
  for (const BridgeCase &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t *buf = heap_copy(c.file);
    uint64_t size = c.file.size();
    testing::internal::CaptureStderr();
    const int32_t result = lzh_decompress(&buf, &size);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(result, c.result);
    // A refusal says why in one line; an unpacking says nothing.
    if (c.result == 1) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("QZ WARNING: ", 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    if (c.result == 1) {
      ASSERT_EQ(size, c.unpacked.size());
      EXPECT_TRUE(std::vector<uint8_t>(buf, buf + size) == c.unpacked);
    } else {
      ASSERT_EQ(size, c.file.size());
      EXPECT_TRUE(std::vector<uint8_t>(buf, buf + size) == c.file);
    }
    free(buf);
  }
  // A packed stream cut in half needs far more than a few zero bytes past its end: it is
  // damaged, and so is a bare header announcing 252 MB (which once unpacked in full).
  for (const auto &damaged : {level0(cut_stream, uint32_t(text.size()), "cut"), level0({}, 0x0F0F0F0Fu, "x")}) {
    uint8_t *buf = heap_copy(damaged);
    uint64_t size = damaged.size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lzh_decompress(&buf, &size), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "QZ WARNING: LH5 data ends early\n");
    EXPECT_EQ(size, damaged.size()) << "the packed bytes stay as they were";
    free(buf);
  }
  // Only the header, for a short size: the last codes may read a few zero bytes past the end.
  std::vector<uint8_t> bare = level0({}, 500, "bare");
  uint8_t *buf = heap_copy(bare);
  uint64_t size = bare.size();
  ASSERT_EQ(lzh_decompress(&buf, &size), 1);
  EXPECT_EQ(size, 500u);
  free(buf);
}

TEST(LzhBridge, FilesMadeByLha) {
  if (!qztest::have_program("lha")) GTEST_SKIP() << "lha not installed";
  const std::string dir = qztest::temp_dir();
  std::string text;
  for (int i = 0; i < 4000; i++) text += "line " + std::to_string(i * 37 % 1001) + " of the song text\n";
  std::vector<uint8_t> orig(text.begin(), text.end());
  qztest::write_file(dir + "/song.txt", orig);
  ASSERT_EQ(qztest::run("cd " + dir + " && lha c0q song.lzh song.txt >/dev/null 2>&1"), 0);
  std::vector<uint8_t> file = qztest::read_file(dir + "/song.lzh");
  ASSERT_EQ(is_lzh_packed(file.data(), file.size()), 1);
  ASSERT_EQ(file[20], 0) << "level-0 header";
  uint8_t *buf = heap_copy(file);
  uint64_t size = file.size();
  ASSERT_EQ(lzh_decompress(&buf, &size), 1);
  ASSERT_EQ(size, orig.size());
  EXPECT_EQ(memcmp(buf, orig.data(), orig.size()), 0);
  free(buf);
  // Damaged copies: either refused with the buffer untouched, or the announced size.
  std::mt19937 rng(77);
  for (int round = 0; round < 400; round++) {
    std::vector<uint8_t> m = file;
    for (int f = 0; f < 3; f++) m[24 + 8 + rng() % (m.size() - 32)] = uint8_t(rng());
    buf = heap_copy(m);
    size = m.size();
    int32_t r = lzh_decompress(&buf, &size);
    if (r == 1) {
      EXPECT_EQ(size, orig.size());
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(size, m.size());
      EXPECT_EQ(memcmp(buf, m.data(), m.size()), 0);
    }
    free(buf);
  }
  // lhasa agrees that the file is sound.
  if (qztest::have_program("lhasa")) {
    EXPECT_EQ(qztest::run("cd " + dir + " && lhasa t song.lzh >/dev/null 2>&1"), 0);
  }
}

TEST(LzhBridge, OurStreamsCheckWithLhasa) {
  if (!qztest::have_program("lhasa")) GTEST_SKIP() << "lhasa not installed";
  // A level-0 file around a stream written here, with a correct header checksum and CRC,
  // is accepted by lhasa and gives the same bytes.
  std::vector<int> lengths = mixed_symbol_lengths();
  std::vector<Token> tokens;
  for (int i = 0; i < 9000; i++) tokens.push_back({'a' + (i * 7) % 8, 0, 0});
  tokens.push_back({-1, 150, 8191});
  const std::vector<uint8_t> text = apply(tokens);
  const std::vector<uint8_t> stream = encode_block(lengths, tokens);
  std::vector<uint8_t> file = level0(stream, uint32_t(text.size()), "t.bin");
  // CRC-16 (the LHA one: reflected 0xA001) of the data after the name.
  uint16_t crc = 0;
  for (uint8_t b : text) {
    crc ^= b;
    for (int k = 0; k < 8; k++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  size_t crc_at = 22 + 5;
  file[crc_at] = uint8_t(crc);
  file[crc_at + 1] = uint8_t(crc >> 8);
  uint8_t sum = 0;
  for (size_t i = 2; i < size_t(file[0]) + 2; i++) sum = uint8_t(sum + file[i]);
  file[1] = sum;
  file.push_back(0);  // end of archive
  const std::string dir = qztest::temp_dir();
  qztest::write_file(dir + "/ours.lzh", file);
  ASSERT_EQ(qztest::run("cd " + dir + " && lhasa xq ours.lzh >/dev/null 2>&1"), 0);
  EXPECT_TRUE(qztest::read_file(dir + "/t.bin") == text);
  uint8_t *buf = heap_copy(file);
  uint64_t size = file.size();
  ASSERT_EQ(lzh_decompress(&buf, &size), 1);
  EXPECT_TRUE(std::vector<uint8_t>(buf, buf + size) == text);
  free(buf);
}

}  // namespace

namespace {

// The real LH5-packed files beside the clone (YM files with the "-lh5-" header at 2):
// each unpacks in memory to the bytes lhasa extracts from it.
TEST(LzhBridge, RealPackedFilesUnpackAsLhasaDoes) {
  const std::string dir = qztest::fixtures_dir() + "/real/ym";
  QZ_NEED_FIXTURE(dir);
  if (!qztest::have_program("lhasa")) GTEST_SKIP() << "lhasa not installed";
  const std::vector<std::string> names = vtxpack::folder_files(dir);
  const std::string tmp = qztest::temp_dir();
  int packed = 0;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = qztest::read_file(dir + "/" + name);
    if (!is_lzh_packed(file.data(), file.size())) continue;
    ++packed;
    uint8_t *buf = heap_copy(file);
    uint64_t size = file.size();
    testing::internal::CaptureStderr();
    ASSERT_EQ(lzh_decompress(&buf, &size), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const std::vector<uint8_t> ours(buf, buf + size);
    free(buf);
    qztest::write_file(tmp + "/a.lzh", file);
    ASSERT_EQ(qztest::run("cd '" + tmp + "' && rm -rf x && mkdir x && cd x && lhasa xq ../a.lzh && "
                          "mv -- * ../member"), 0);
    EXPECT_TRUE(qztest::read_file(tmp + "/member") == ours);
  }
  EXPECT_GT(packed, 0);
}

}  // namespace
