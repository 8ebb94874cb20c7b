// Archive members and packed data: zip, CAB and 7z listing and extraction, in-memory
// gzip, and the core's intake, loading and companion lookup of archive members.
// Fixtures are made here with Debian's zip, 7zip, gcab, gzip and jlha.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "core/archive/archive.h"
#include "archive/lzhbridge.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include "support/fixtures.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes text_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }

// Builds repeatable rows that compress well. The row number is (i * 131 + seed) % 977: seed 1
// gives 1, 132, 263 and so on, and wraps at i = 8, where 1049 becomes 72. The same seed and length
// give the same bytes again, so a test can rebuild its expected data instead of keeping it.
bytes song_text(int seed, size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; i++) s += "row " + std::to_string((i * 131 + size_t(seed)) % 977) + " note C-4\n";
  // The loop stops after a whole row that reaches or passes n; the cut makes the size exactly n,
  // which the size checks rely on.
  s.resize(n);
  return text_bytes(s);
}

bool have(const char *tool) { return qztest::have_program(tool); }

// Wraps a string so that the shell takes it as one literal word. A quote inside ends the quoting,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. File names with spaces or
// non-ASCII bytes pass through unchanged.
std::string sh_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Creates the parent folders first, so callers can name nested files directly. The path needs a
// slash: without one find_last_of gives npos, substr takes the whole string and mkdir would create
// a folder under the file's own name.
void make_file(const std::string &path, const bytes &b) {
  qztest::run("mkdir -p " + sh_quote(path.substr(0, path.find_last_of('/'))));
  qztest::write_file(path, b);
}

using lister = int32_t (*)(const char *, archive_member **);
using getter = int32_t (*)(uint8_t **, uint64_t *, const char *, const char *);

// A copy of a listing that outlives the linked list it came from. The returned count is kept
// beside the names, so that tests can check that the two agree.
struct Listed {
  int32_t count;
  std::vector<std::string> names;
  std::vector<uint32_t> sizes;
};

// Runs one lister and copies each node's name and size before the list is freed. Nothing in the
// result points into the freed nodes. The vectors keep the order of the list, so names[i] and
// sizes[i] belong together.
Listed list_with(lister f, const std::string &path) {
  archive_member *head = nullptr;
  Listed l;
  l.count = f(path.c_str(), &head);
  for (archive_member *m = head; m; m = m->next) {
    l.names.push_back(m->name);
    l.sizes.push_back(m->size);
  }
  // A count of 0 covers both a refused archive and one with nothing to list; in either case head
  // must still be the null it started as.
  if (l.count == 0) {
    EXPECT_EQ(head, nullptr) << "a failed listing leaves the list empty";
  }
  // The list belongs to the caller, and this is the one place where these tests release it. It
  // also runs after an empty listing, with a null head.
  archive_free_members(head);
  return l;
}

// Extracts; on failure checks that the caller's buffer was left alone.
bool get_with(getter f, const std::string &path, const std::string &member, bytes *out) {
  // The address of this local marks an untouched pointer. A getter that fails after storing its
  // own buffer, or a null, is caught because buf no longer equals it. The failure path returns
  // before free, so the stack address is not freed.
  uint8_t sentinel = 0;
  uint8_t *buf = &sentinel;
  uint64_t size = 12345;
  // The getter takes the member name before the archive path, the reverse of this helper's own
  // order. Both are const char *, so swapped arguments would still compile.
  int32_t r = f(&buf, &size, member.c_str(), path.c_str());
  if (r != 1) {
    EXPECT_EQ(r, 0);
    EXPECT_EQ(buf, &sentinel) << "the caller's buffer pointer is not replaced on failure";
    return false;
  }
  // On success the buffer is the caller's and came from malloc, so it is copied and then freed
  // here. An empty member has size 0 and leaves out empty, which still counts as found.
  out->assign(buf, buf + size);
  free(buf);
  return true;
}

// ---- the three kinds through one table -------------------------------------------

struct Kind {
  // Doubles as the suffix of the generated test names and as the key by which some tests branch on
  // the kind.
  const char *name;
  // Program that must be installed to make the fixtures; without it the tests of this kind are
  // skipped.
  const char *tool;
  lister list;
  getter get;
  char sep;  // folder separator as the kind stores it
  // Shell command that packs the files named in $FILES (relative to the folder) into $OUT.
  std::string pack;
};

// Adding a row runs every PerKind test on another format. Each command must hold $OUT with its
// double quotes and a bare $FILES, since pack() replaces exactly those texts.
const Kind kinds[] = {
    {"zip", "zip", zip_list_members, zip_get, '/', "zip -q -X \"$OUT\" $FILES"},
    {"cab", "gcab", cabby_list_members, cabby_get, '\\', "gcab -c -z \"$OUT\" $FILES"},
    {"7z", "7zz", sevenzip_list_members, sevenzip_get, '/', "7zz a -bd -bso0 -bsp0 \"$OUT\" $FILES"},
};

// Tests written once and run for each row of the table above. Each test gets its own temporary
// folder, so fixed archive names such as a.arc do not collide.
class PerKind : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no body sees an empty dir.
    if (!have(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " not installed";
    dir = qztest::temp_dir();
  }
  // Packs the files (name -> bytes) given into an archive; returns its path.
  std::string pack(const std::vector<std::pair<std::string, bytes>> &files, const std::string &out_name) {
    // Each file is written under src and its relative name quoted for the command line. The order
    // given here is the order in which the packer receives the names.
    std::string list;
    for (auto &f : files) {
      make_file(dir + "/src/" + f.first, f.second);
      list += " " + sh_quote(f.first);
    }
    std::string out = dir + "/" + out_name;
    std::string cmd = GetParam().pack;
    // The replaced text is six characters long with its quotes, which have to go too because
    // sh_quote adds its own. $FILES on the next line is also six characters, but has no quotes
    // around it.
    cmd.replace(cmd.find("\"$OUT\""), 6, sh_quote(out));
    cmd.replace(cmd.find("$FILES"), 6, list);
    // The packer runs inside src so that the archive stores music/Song.PSF and not a path starting
    // at the temporary folder.
    cmd = "cd " + sh_quote(dir + "/src") + " && " + cmd + " >/dev/null 2>&1";
    EXPECT_EQ(qztest::run(cmd), 0) << cmd;
    // With the sources gone, whatever a getter returns must have come out of the archive.
    qztest::run("rm -rf " + sh_quote(dir + "/src"));
    return out;
  }
  // Gives a name as the archive kind spells it: music/Song.PSF stays as it is for zip and 7z and
  // becomes music\Song.PSF for CAB. Listings and lookups are checked with this form.
  std::string stored(const std::string &name) const {
    std::string s = name;
    for (char &c : s)
      if (c == '/') c = GetParam().sep;
    return s;
  }
  std::string dir;
};

TEST_P(PerKind, ListAndGet) {
  const Kind &k = GetParam();
  const bytes song = song_text(1, 30000), lib = song_text(2, 5000);
  std::string a = pack({{"music/Song.PSF", song},
                        {"music/lib.bin", lib},
                        {"empty.psf", {}},
                        {"__MACOSX/music/._Song.PSF", text_bytes("resource fork")},
                        {"notes.txt", text_bytes("hello")}},
                       "a.arc");
  Listed l = list_with(k.list, a);
  // The __MACOSX entry was packed but is missing here on purpose: listers must leave it out. The
  // empty member and the text file stay, since listing does not filter by music type.
  std::vector<std::string> want = {stored("music/Song.PSF"), stored("music/lib.bin"), "empty.psf", "notes.txt"};
  std::vector<std::string> got = l.names;
  // zip also lists its folder entries; 7z never does.
  got.erase(std::remove_if(got.begin(), got.end(), [](const std::string &n) { return !n.empty() && n.back() == '/'; }),
            got.end());
  // Packers may order members as they like, so both sides are sorted before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Compared with the unfiltered names, because the count also includes the folder entries that
  // were removed from got.
  EXPECT_EQ(size_t(l.count), l.names.size());
  for (const std::string &n : l.names) EXPECT_EQ(n.find("__MACOSX"), std::string::npos);
  if (std::string(k.name) == "7z") {
    for (const std::string &n : l.names) EXPECT_NE(n, "music") << "no folder entries";
  }
  for (size_t i = 0; i < l.names.size(); i++) {
    if (l.names[i] == stored("music/Song.PSF")) {
      EXPECT_EQ(l.sizes[i], song.size());
    }
  }

  // The Song.PS row is a prefix of a real name and must miss, so a lookup has to compare whole
  // names. The empty name must miss as well. A null want on a found row stands for a member of
  // zero bytes.
  const struct {
    std::string member;
    bool found;
    const bytes *want;
  } cases[] = {
      {stored("music/Song.PSF"), true, &song},
      {stored("MUSIC/song.psf"), true, &song},  // letter case ignored
      {stored("music/LIB.BIN"), true, &lib},
      {"empty.psf", true, nullptr},
      {"missing.psf", false, nullptr},
      {stored("music/Song.PS"), false, nullptr},
      {"", false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.member);
    bytes out;
    ASSERT_EQ(get_with(k.get, a, c.member, &out), c.found);
    if (c.found) {
      EXPECT_TRUE(out == (c.want ? *c.want : bytes{}));
    }
  }
}

// Two promises are checked for each damaged file: a getter may fail, but if it succeeds the bytes
// are right, and a failure leaves no state behind that spoils the next request on a good archive.
TEST_P(PerKind, DamagedArchivesAreRefusedAndTheNextGoodOneWorks) {
  const Kind &k = GetParam();
  const bytes song = song_text(3, 200000);
  std::string good = pack({{"a.psf", song}, {"b.psf", song_text(4, 100)}}, "good.arc");
  bytes whole = qztest::read_file(good);
  std::mt19937 rng(7);
  bytes garbage(3000);
  for (auto &b : garbage) b = uint8_t(rng());
  std::vector<std::pair<std::string, bytes>> bad = {
      {"empty file", {}},
      {"garbage", garbage},
      {"first half", bytes(whole.begin(), whole.begin() + long(whole.size() / 2))},
      {"first 40 bytes", bytes(whole.begin(), whole.begin() + 40)},
  };
  // Everything after the first 64 bytes scrambled.
  bytes scrambled = whole;
  // Setting the lowest bit keeps the XOR value from being 0, so each byte from offset 64 on really
  // changes: a random 0x40 is used as 0x41. The first 64 bytes keep the signature, which lets the
  // readers get past recognition.
  for (size_t i = 64; i < scrambled.size(); i++) scrambled[i] ^= uint8_t(rng() | 1);
  bad.push_back({"scrambled body", scrambled});
  for (auto &b : bad) {
    SCOPED_TRACE(b.first);
    std::string p = dir + "/bad.arc";
    qztest::write_file(p, b.second);
    // How many members a damaged archive still lists is left open. The check here is the one
    // inside list_with, that a count of 0 comes with an empty list.
    Listed l = list_with(k.list, p);
    bytes out;
    // Both outcomes are allowed, because damage can lie outside the data of a.psf, for instance
    // when only the end of the file is missing.
    bool ok = get_with(k.get, p, "a.psf", &out);
    if (ok) {
      EXPECT_TRUE(out == song) << "a member handed out is the right one";
    }
    (void)l;
    // Reading the good archive after each bad one shows that readers and caches were reset on the
    // failure path.
    bytes again;
    ASSERT_TRUE(get_with(k.get, good, "a.psf", &again));
    EXPECT_TRUE(again == song);
  }
  // A missing archive.
  bytes out;
  EXPECT_FALSE(get_with(k.get, dir + "/nothing.arc", "a.psf", &out));
  EXPECT_EQ(list_with(k.list, dir + "/nothing.arc").count, 0);
}

TEST_P(PerKind, FlippedDataByteFailsItsChecksum) {
  const Kind &k = GetParam();
  // Stored data, so that the flipped byte is a byte of the member itself.
  const bytes song = song_text(13, 40000);
  // The table's commands compress, and a changed byte in compressed data could fail in the decoder
  // before a checksum is reached. These variants store the data: -0 for zip, no -z for gcab and
  // the Copy method for 7z.
  std::string cmd = k.pack;
  if (std::string(k.name) == "zip") cmd = "zip -q -0 -X \"$OUT\" $FILES";
  if (std::string(k.name) == "cab") cmd = "gcab -c \"$OUT\" $FILES";
  if (std::string(k.name) == "7z") cmd = "7zz a -bd -bso0 -bsp0 -m0=Copy \"$OUT\" $FILES";
  make_file(dir + "/src/a.psf", song);
  cmd.replace(cmd.find("\"$OUT\""), 6, sh_quote(dir + "/s.arc"));
  cmd.replace(cmd.find("$FILES"), 6, "a.psf");
  ASSERT_EQ(qztest::run("cd " + sh_quote(dir + "/src") + " && " + cmd + " >/dev/null 2>&1"), 0);
  bytes whole = qztest::read_file(dir + "/s.arc");
  bytes out;
  // The archive must extract before it is changed; otherwise the failure expected below could have
  // another cause.
  ASSERT_TRUE(get_with(k.get, dir + "/s.arc", "a.psf", &out));
  // The member's bytes are found in the archive and one of them is flipped.
  auto at = std::search(whole.begin(), whole.end(), song.begin() + 20000, song.begin() + 20016);
  // The search returns the first match, which may be an earlier copy of the text. Rows repeat
  // after 977 of them, or 16499 bytes, so the text at offset 20000 also stands at 3501. Either
  // place is member data, which is all the flip needs.
  ASSERT_NE(at, whole.end());
  *at ^= 0x01;
  qztest::write_file(dir + "/f.arc", whole);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(get_with(k.get, dir + "/f.arc", "a.psf", &out));
  std::string said = testing::internal::GetCapturedStdout();
  // A reader may stay silent or print one line about the bad checksum, but not a series of
  // messages.
  EXPECT_LE(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// Feeds 300 slightly changed archives to the lister and the getter. Most results are left open;
// what counts is that nothing crashes, that a returned member has its listed size, and that a good
// archive still works afterwards. The fixed generator seed makes a failing round repeatable.
TEST_P(PerKind, MutatedArchivesNeverFailUnsafely) {
  const Kind &k = GetParam();
  const bytes song = song_text(8, 20000);
  std::string good = pack({{"a.psf", song}, {"d/b.psf", song_text(9, 3000)}, {"c.psf", {}}}, "m.arc");
  const bytes whole = qztest::read_file(good);
  std::mt19937 rng(11);
  const std::string p = dir + "/mutant.arc";
  // Damaged input may print a message in any round; the output is captured here and thrown away
  // after the loop.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  for (int round = 0; round < 300; round++) {
    bytes m = whole;
    // One to four bytes are hit per round. Half of the hits on average get a random value and the
    // rest 0xFF or 0x00, which push size, count and offset fields to their extremes. A random
    // value can equal the old byte, so a round may change less than it tried to.
    int flips = 1 + int(rng() % 4);
    for (int f = 0; f < flips; f++) {
      size_t at = rng() % m.size();
      if (rng() % 2) {
        m[at] = uint8_t(rng());
      } else {
        m[at] = uint8_t(rng() % 2 ? 0xFF : 0x00);
      }
    }
    // Rounds 9, 19, 29 and so on also cut the file to a random length below its full size,
    // possibly to 0.
    if (round % 10 == 9) m.resize(rng() % m.size());
    qztest::write_file(p, m);
    Listed l = list_with(k.list, p);
    for (size_t i = 0; i < l.names.size(); i++) {
      bytes out;
      if (get_with(k.get, p, l.names[i], &out)) {
        // The content is not compared, as the mutation may have changed stored data together with
        // its check value. The length is narrowed to 32 bits because the listed size has that
        // width.
        EXPECT_EQ(uint32_t(out.size()), l.sizes[i]) << "round " << round;
      }
    }
    bytes out;
    // Asked for by name even if the damaged listing no longer shows it, so the getter's search is
    // also run on archives the lister refused.
    get_with(k.get, p, "a.psf", &out);
  }
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  bytes out;
  ASSERT_TRUE(get_with(k.get, good, "a.psf", &out));
  EXPECT_TRUE(out == song);
}

TEST_P(PerKind, EveryMemberUnderMacosxListsNothing) {
  const Kind &k = GetParam();
  std::string a = pack({{"__MACOSX/._a.psf", text_bytes("x")}, {"__MACOSX/._b.psf", text_bytes("y")}}, "mac.arc");
  Listed l = list_with(k.list, a);
  std::vector<std::string> left;
  for (auto &n : l.names)
    if (n.find("__MACOSX") == std::string::npos) left.push_back(n);
  // For zip the check stops at the names; the other two kinds must also report a count of 0.
  EXPECT_TRUE(left.empty());
  if (std::string(k.name) != "zip") {
    EXPECT_EQ(l.count, 0);
  }
}

// The lambda turns the kind's name into the test suffix, as in Kinds/PerKind.ListAndGet/zip. Names
// must be unique and made of letters, digits or underscores, so a new row's name has to follow
// that.
INSTANTIATE_TEST_SUITE_P(Kinds, PerKind, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

// ---- zip specifics --------------------------------------------------------------

class Zip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("zip")) GTEST_SKIP() << "zip not installed";
    dir = qztest::temp_dir();
  }
  std::string dir;
};

// Offsets of the local and central headers' size fields of the only member.
void patch_sizes(bytes &z, uint32_t crc_or_keep, bool set_crc, uint32_t size) {
  // Looks for header signatures at every offset instead of walking the archive. The bound of 46 is
  // the fixed size of a central header, and the furthest byte written is i + 27, so the writes
  // stay inside z.
  for (size_t i = 0; i + 46 <= z.size(); i++) {
    uint32_t sig = uint32_t(z[i]) | uint32_t(z[i + 1]) << 8 | uint32_t(z[i + 2]) << 16 | uint32_t(z[i + 3]) << 24;
    size_t at = 0;
    if (sig == 0x04034b50) at = i + 14;       // local: crc, compressed, uncompressed
    else if (sig == 0x02014b50) at = i + 16;  // central
    else continue;
    if (set_crc)
      for (int b = 0; b < 4; b++) z[at + size_t(b)] = uint8_t(crc_or_keep >> (8 * b));
    // The three fields are four bytes each, so the unpacked size is 8 bytes after the CRC; the
    // packed size between them is left as it was. The value goes in lowest byte first: 1024 is
    // written as 00 04 00 00.
    for (int b = 0; b < 4; b++) z[at + 8 + size_t(b)] = uint8_t(size >> (8 * b));
  }
}

TEST_F(Zip, FlippedDeflatedByteFails) {
  bytes data = song_text(9, 5000);
  make_file(dir + "/s/a.psf", data);
  ASSERT_EQ(qztest::run("cd " + dir + "/s && zip -q -9 ../deflated.zip a.psf"), 0);
  for (const char *name : {"deflated.zip"}) {
    SCOPED_TRACE(name);
    std::string p = dir + "/" + name;
    bytes z = qztest::read_file(p);
    bytes out;
    ASSERT_TRUE(get_with(zip_get, p, "a.psf", &out));
    EXPECT_TRUE(out == data);
    // The first data byte sits after the 30-byte local header and the name.
    size_t name_len = z[26] | (z[27] << 8), extra = z[28] | (z[29] << 8);
    // This archive is made without -X, so the local header may carry extra fields after the name.
    // With the five letters of a.psf the data starts at 35 plus their length.
    size_t data_at = 30 + name_len + extra;
    // Three of the field's four bytes are enough for packed sizes below 16 MiB, and 5000 bytes of
    // text are far below that.
    size_t packed = z[18] | (z[19] << 8) | (z[20] << 16);
    // The middle of the packed stream is hit, well away from both headers. Whether the decoder
    // stumbles or the CRC differs, the getter must report a failure.
    z[data_at + packed / 2] ^= 0x01;
    std::string flipped = dir + "/flipped.zip";
    qztest::write_file(flipped, z);
    EXPECT_FALSE(get_with(zip_get, flipped, "a.psf", &out));
  }
}

TEST_F(Zip, DeclaredSizesOverTheLimitOrUnderTheDataAreRefused) {
  // A bomb: 20 MB of zeros that claims 300 MB, and the same claiming 1 KB.
  ASSERT_EQ(qztest::run("cd " + dir + " && head -c 20000000 /dev/zero > z.psf && zip -q -9 bomb.zip z.psf"), 0);
  bytes z = qztest::read_file(dir + "/bomb.zip");
  bytes out;
  bytes huge = z;
  // 300 << 20 is 314572800, above the limit of 256 MiB, which is 268435456. Only the declared size
  // is raised; the data still unpacks to 20 MB, so the refusal must rest on the claim.
  patch_sizes(huge, 0, false, 300u << 20);
  qztest::write_file(dir + "/huge.zip", huge);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(get_with(zip_get, dir + "/huge.zip", "z.psf", &out));
  // Both streams are joined, so the test does not depend on which one carries the message, and the
  // line count covers them together.
  std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("256 MiB"), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  bytes small = z;
  patch_sizes(small, 0, false, 1024);
  qztest::write_file(dir + "/small.zip", small);
  EXPECT_FALSE(get_with(zip_get, dir + "/small.zip", "z.psf", &out)) << "the CRC of the first 1 KB does not match";
  // The unpatched archive still extracts, so a very high compression ratio is not by itself a
  // reason to refuse.
  EXPECT_TRUE(get_with(zip_get, dir + "/bomb.zip", "z.psf", &out));
  EXPECT_EQ(out.size(), 20000000u);
}

TEST_F(Zip, NameOfMoreThan1023CharactersIsCut) {
  // Five folders of 200 characters and a file: 1100 characters in the archive.
  std::string path;
  // Each folder takes 201 characters with its slash, 1005 for five, and the file name adds 95. The
  // length is spread over folders because common file systems limit a single name to 255 bytes.
  for (int i = 0; i < 5; i++) path += std::string(200, char('a' + i)) + "/";
  path += std::string(91, 'f') + ".psf";
  ASSERT_EQ(path.size(), 1100u);
  bytes data = text_bytes("long name");
  make_file(dir + "/s/" + path, data);
  // -D leaves out the folder entries, so the listing holds exactly one name.
  ASSERT_EQ(qztest::run("cd " + dir + "/s && zip -q -D ../long.zip " + sh_quote(path)), 0);
  Listed l = list_with(zip_list_members, dir + "/long.zip");
  ASSERT_EQ(l.count, 1);
  EXPECT_EQ(l.names[0], path.substr(0, 1023));
  bytes out;
  // The shortened name from the listing must also work as the key for extraction; otherwise a long
  // member could be listed but not opened.
  ASSERT_TRUE(get_with(zip_get, dir + "/long.zip", l.names[0], &out));
  EXPECT_TRUE(out == data);
}

// ---- CAB specifics --------------------------------------------------------------

TEST(Cab, MissingMemberAndMessages) {
  if (!have("gcab")) GTEST_SKIP() << "gcab not installed";
  std::string dir = qztest::temp_dir();
  make_file(dir + "/a.psf", song_text(5, 70000));
  ASSERT_EQ(qztest::run("cd " + dir + " && gcab -c plain.cab a.psf >/dev/null && gcab -cz zipped.cab a.psf >/dev/null"), 0);
  // Another program may have left a file of this name, so its presence is noted before the readers
  // run and the check below is made only if it was absent.
  const bool temp_existed = qztest::run("test -e /tmp/tmp.cxt") == 0;
  for (const char *cab : {"plain.cab", "zipped.cab"}) {
    SCOPED_TRACE(cab);
    testing::internal::CaptureStdout();
    bytes out;
    // Asking for a missing member is an ordinary miss and must print nothing; the captured output
    // covers this request and the successful one after it.
    EXPECT_FALSE(get_with(cabby_get, dir + "/" + cab, "b.psf", &out));
    EXPECT_TRUE(get_with(cabby_get, dir + "/" + cab, "A.PSF", &out));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(out == song_text(5, 70000));
  }
  if (!temp_existed) {
    EXPECT_NE(qztest::run("test -e /tmp/tmp.cxt"), 0) << "nothing is written to disk";
  }
  // A member whose data is cut off: the library's extraction fails.
  bytes c = qztest::read_file(dir + "/zipped.cab");
  // The cabinet's directory is at the front and the data behind it, so cutting 200 bytes from the
  // end leaves the member listed while its data is incomplete.
  c.resize(c.size() - 200);
  qztest::write_file(dir + "/cut.cab", c);
  testing::internal::CaptureStdout();
  bytes out;
  EXPECT_FALSE(get_with(cabby_get, dir + "/cut.cab", "a.psf", &out));
  std::string said = testing::internal::GetCapturedStdout();
  // Two outcomes are accepted, a silent refusal or this single message. Any other output fails the
  // test.
  EXPECT_TRUE(said == "" || said == "CAB extract failed!\n") << said;
}

// Runs the readers over the broken cabinets of a Debian test package. It needs the network and is
// skipped if the package cannot be fetched. Beyond not crashing, a member that extracts must have
// its listed size.
TEST(Cab, HostileCabinetsFromLibgcabTests) {
  if (!have("apt-get") || !have("dpkg-deb")) GTEST_SKIP() << "no apt-get";
  std::string dir = qztest::temp_dir();
  if (qztest::run("cd " + dir + " && timeout 60 apt-get download libgcab-tests >/dev/null 2>&1 && dpkg-deb -x libgcab-tests_*.deb x") != 0)
    GTEST_SKIP() << "libgcab-tests could not be fetched";
  std::string cabs = dir + "/x/usr/libexec/installed-tests/libgcab-1.0";
  qztest::run("ls " + cabs + "/*.cab > " + dir + "/list");
  bytes listing = qztest::read_file(dir + "/list");
  std::string all(listing.begin(), listing.end());
  size_t seen = 0, pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then becomes one more than
    // the size and the loop stops.
    if (nl == std::string::npos) nl = all.size();
    std::string cab = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (cab.empty()) continue;
    SCOPED_TRACE(cab);
    seen++;
    testing::internal::CaptureStdout();
    Listed l = list_with(cabby_list_members, cab);
    for (size_t i = 0; i < l.names.size(); i++) {
      bytes out;
      if (get_with(cabby_get, cab, l.names[i], &out)) {
        EXPECT_EQ(out.size(), l.sizes[i]);
      }
    }
    bytes out;
    // Requested from each cabinet whatever its listing said, so extraction is tried even where
    // nothing could be listed. The result is left open.
    get_with(cabby_get, cab, "test.txt", &out);
    testing::internal::GetCapturedStdout();
  }
  // Guards against an empty list: if the package moved its files, the loop would check nothing and
  // still pass.
  EXPECT_GE(seen, 4u);
}

// ---- 7z specifics ---------------------------------------------------------------

class SevenZip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("7zz")) GTEST_SKIP() << "7zz not installed";
    dir = qztest::temp_dir();
    a = song_text(10, 300000);
    b = song_text(11, 200000);
    c = song_text(12, 1000);
    make_file(dir + "/s/one.psf", a);
    make_file(dir + "/s/two.psf", b);
    make_file(dir + "/s/sub/three.psf", c);
  }
  // The folder sub is handed over as a whole, so the archive may hold an entry for the folder
  // itself besides the three files. A listing must still count 3.
  std::string make(const std::string &name, const std::string &options) {
    std::string p = dir + "/" + name;
    EXPECT_EQ(qztest::run("cd " + dir + "/s && 7zz a -bd -bso0 -bsp0 " + options + " " + sh_quote(p) +
                          " one.psf two.psf sub >/dev/null 2>&1"),
              0);
    return p;
  }
  std::string dir;
  bytes a, b, c;
};

TEST_F(SevenZip, MethodsAndFilters) {
  // The method text is searched for in the output of 7zz. LZMA has a colon because plain LZMA
  // would also match LZMA2.
  const struct {
    const char *name, *options, *method;
  } cases[] = {
      {"lzma2", "-m0=LZMA2", "LZMA2"},
      {"lzma", "-m0=LZMA", "LZMA:"},
      {"bcj", "-m0=BCJ -m1=LZMA2", "BCJ"},
      {"bcj2", "-m0=BCJ2 -m1=LZMA2 -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3", "BCJ2"},
      {"ppmd", "-m0=PPMd", "PPMD"},
      {"stored", "-m0=Copy", "Copy"},
      {"not solid", "-ms=off", "LZMA2"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    std::string p = make(std::string(k.name) + ".7z", k.options);
    // Confirms that the packer really used the wanted method, since a decoder could otherwise pass
    // without being run.
    ASSERT_EQ(qztest::run("7zz l -slt " + sh_quote(p) + " | grep -q 'Method = .*" + k.method + "'"), 0);
    Listed l = list_with(sevenzip_list_members, p);
    EXPECT_EQ(l.count, 3);
    bytes out;
    ASSERT_TRUE(get_with(sevenzip_get, p, "sub/three.psf", &out));
    EXPECT_TRUE(out == c);
    ASSERT_TRUE(get_with(sevenzip_get, p, "TWO.psf", &out));
    EXPECT_TRUE(out == b);
    ASSERT_TRUE(get_with(sevenzip_get, p, "one.psf", &out));
    EXPECT_TRUE(out == a);
  }
}

// Checks when the reader keeps an archive open between requests. Renaming the file is the probe:
// an open file stays readable after the rename, while opening the old path fails. Which requests
// succeed with the file away shows whether the reader was kept.
TEST_F(SevenZip, LaterMembersContinueTheOpenReader) {
  std::string p = make("solid.7z", "-ms=on");
  Listed l = list_with(sevenzip_list_members, p);
  // Member order matters here, so names are taken from the listing and not from the order on the
  // command line.
  ASSERT_EQ(l.count, 3);
  // The archive's order: each member after the previous one.
  bytes out;
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[0], &out));
  // With the archive gone from its folder, only the open reader can give later members.
  ASSERT_EQ(qztest::run("mv " + sh_quote(p) + " " + sh_quote(p + ".away")), 0);
  // Succeeds only by continuing from names[0] in the reader that is still open.
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[1], &out));
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[2], &out));
  // A miss releases the reader; the next request opens afresh, which now fails.
  EXPECT_FALSE(get_with(sevenzip_get, p, "missing.psf", &out));
  ASSERT_EQ(qztest::run("mv " + sh_quote(p + ".away") + " " + sh_quote(p)), 0);
  // The file is back, so this miss comes from a full search and not from a failed open.
  EXPECT_FALSE(get_with(sevenzip_get, p, "missing.psf", &out));
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[0], &out));
  ASSERT_EQ(qztest::run("mv " + sh_quote(p) + " " + sh_quote(p + ".away")), 0);
  EXPECT_FALSE(get_with(sevenzip_get, p, "missing.psf", &out));
  // names[1] follows names[0], which was read last, so a reader that was still open could have
  // supplied it. The failure shows that the miss in between closed it.
  EXPECT_FALSE(get_with(sevenzip_get, p, l.names[1], &out)) << "released after the miss";
  ASSERT_EQ(qztest::run("mv " + sh_quote(p + ".away") + " " + sh_quote(p)), 0);
  // An earlier member than the one just read: a fresh open finds it.
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[2], &out));
  ASSERT_TRUE(get_with(sevenzip_get, p, l.names[0], &out));
  // Starts with the member that was just read, so a repeated request is covered as well as the
  // forward steps.
  for (size_t i = 0; i < 3; i++) {
    ASSERT_TRUE(get_with(sevenzip_get, p, l.names[i], &out));
    EXPECT_EQ(out.size(), l.sizes[i]);
  }
  // Another path releases the cache.
  std::string q = make("other.7z", "");
  ASSERT_TRUE(get_with(sevenzip_get, q, "one.psf", &out));
  EXPECT_TRUE(out == a);
}

TEST_F(SevenZip, FoldersAreNeverListedOrExtracted) {
  std::string p = make("dirs.7z", "");
  Listed l = list_with(sevenzip_list_members, p);
  for (auto &n : l.names) EXPECT_NE(n, "sub");
  bytes out;
  // Member lookup ignores letter case, so both spellings are tried; each has to miss although the
  // archive was built from a folder of that name.
  EXPECT_FALSE(get_with(sevenzip_get, p, "sub", &out));
  EXPECT_FALSE(get_with(sevenzip_get, p, "SUB", &out));
}

TEST_F(SevenZip, MagicFollowedByGarbage) {
  std::mt19937 rng(5);
  // The six bytes of the 7z signature, so the reader gets past recognition and has to reject what
  // follows.
  bytes g = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  for (int i = 0; i < 5000; i++) g.push_back(uint8_t(rng()));
  qztest::write_file(dir + "/g.7z", g);
  bytes real = qztest::read_file(make("r.7z", ""));
  // A real signature header whose database is damaged.
  bytes damaged = real;
  // A 7z file keeps its member database at the end. XOR with a value other than 0 changes each of
  // the last 60 bytes, so its checksum can no longer match.
  for (size_t i = damaged.size() - 60; i < damaged.size(); i++) damaged[i] ^= 0x5A;
  qztest::write_file(dir + "/d.7z", damaged);
  // 32 bytes are exactly the signature header: it is intact, but the database it points to lies
  // beyond the end of the file.
  bytes cut(real.begin(), real.begin() + 32);
  qztest::write_file(dir + "/c.7z", cut);
  for (const char *name : {"g.7z", "d.7z", "c.7z"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(list_with(sevenzip_list_members, dir + "/" + name).count, 0);
    bytes out;
    EXPECT_FALSE(get_with(sevenzip_get, dir + "/" + name, "one.psf", &out));
    ASSERT_TRUE(get_with(sevenzip_get, dir + "/r.7z", "two.psf", &out));
    EXPECT_TRUE(out == b);
  }
}

TEST_F(SevenZip, NonAsciiNameUnderTheCLocale) {
  // The escapes are the UTF-8 bytes of ü and the katakana ア. The first run of escapes can stand
  // directly before the s because s is not a hexadecimal digit.
  const std::string name = "M\xC3\xBCsik \xE3\x82\xA2.psf";
  make_file(dir + "/u/" + name, a);
  // The UTF-8 locale applies to the packer alone. The test process sets none and so runs in the C
  // locale, where the reader must still return the name as the same UTF-8 bytes.
  ASSERT_EQ(qztest::run("cd " + dir + "/u && LC_ALL=C.UTF-8 7zz a -bd -bso0 -bsp0 ../u.7z " + sh_quote(name) +
                        " >/dev/null 2>&1"),
            0);
  Listed l = list_with(sevenzip_list_members, dir + "/u.7z");
  ASSERT_EQ(l.count, 1);
  EXPECT_EQ(l.names[0], name);
  bytes out;
  ASSERT_TRUE(get_with(sevenzip_get, dir + "/u.7z", name, &out));
  EXPECT_TRUE(out == a);
}

TEST_F(SevenZip, DecodingBudgetPerRequest) {
  // Three members of 100 MB of zeros in one solid block: the third needs 300 MB decoded.
  std::string z = dir + "/z";
  // -mx=1 keeps packing fast, and the large source files are deleted as soon as the archive
  // exists.
  ASSERT_EQ(qztest::run("mkdir -p " + z + " && cd " + z +
                        " && head -c 100000000 /dev/zero > a.psf && cp a.psf b.psf && cp a.psf c.psf && echo x > d.psf"
                        " && 7zz a -bd -bso0 -bsp0 -mx=1 ../z.7z a.psf b.psf c.psf d.psf >/dev/null 2>&1 && rm -f *.psf"),
            0);
  Listed l = list_with(sevenzip_list_members, dir + "/z.7z");
  ASSERT_EQ(l.count, 4);
  bytes out;
  testing::internal::CaptureStderr();
  bool got = get_with(sevenzip_get, dir + "/z.7z", "c.psf", &out);
  std::string said = testing::internal::GetCapturedStderr();
  // The refusal is expected only with a.psf first and c.psf third: a solid block is decoded from
  // its start, so c.psf then costs 300000000 bytes against a budget of 268435456. In another order
  // it could come sooner and fit.
  if (l.names[2] == "c.psf" && l.names[0] == "a.psf") {
    EXPECT_FALSE(got) << "300 MB decoded for one request is over the budget";
    EXPECT_NE(said.find("256 MiB"), std::string::npos) << said;
  }
  // After the costly request a smaller one must work, so the budget is counted per request and
  // does not carry over.
  ASSERT_TRUE(get_with(sevenzip_get, dir + "/z.7z", "a.psf", &out));
  EXPECT_EQ(out.size(), 100000000u);
}

// ---- gzip -----------------------------------------------------------------------

bytes gzip_bytes(const bytes &in, int level = 9) {
  z_stream zs{};
  // The window value 31 is 15, the largest window, plus 16, which makes zlib write a gzip header
  // and trailer instead of its own.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&zs, uLong(in.size())) + 64);
  zs.next_in = const_cast<Bytef *>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is read before deflateEnd releases the stream's state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What one unpacking gave: the return value, the buffer afterwards and the printed text, standard
// output first and then standard error.
struct GzipResult {
  int32_t result;
  bytes data;
  std::string said;
};

// gzip_decompress works in place on the caller's pointer and size and may replace the buffer, so
// the input is handed over as a malloc copy and whichever buffer is left at the end is freed here.
GzipResult gunzip(const bytes &in) {
  // malloc(0) may return null, so an empty input gets one byte to keep the pointer valid.
  uint8_t *buf = static_cast<uint8_t *>(malloc(in.size() ? in.size() : 1));
  if (!in.empty()) memcpy(buf, in.data(), in.size());
  uint64_t size = in.size();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  GzipResult r;
  r.result = gzip_decompress(&buf, &size);
  r.said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  r.data.assign(buf, buf + size);
  // On failure both size and content must be the packed input, because a caller may go on to treat
  // the same bytes as another format.
  if (r.result != 1) {
    EXPECT_EQ(size, in.size());
    EXPECT_TRUE(r.data == in) << "the caller's bytes are untouched";
  }
  free(buf);
  return r;
}

TEST(Gzip, Recognition) {
  const uint8_t two[2] = {0x1F, 0x8B}, wrong[2] = {0x1F, 0x8C};
  EXPECT_EQ(is_gzip_packed(two, 2), 1);
  // With a length of 1 the second byte must not count, although it is there in the array.
  EXPECT_EQ(is_gzip_packed(two, 1), 0);
  EXPECT_EQ(is_gzip_packed(wrong, 2), 0);
  // The two signature bytes alone are recognised as gzip but hold no complete header, so
  // recognition succeeds where unpacking fails.
  GzipResult r = gunzip(bytes{0x1F, 0x8B});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.said, "ERROR: gzip decompression failed (unspecified error)\n");
}

TEST(Gzip, UnpacksThroughSeveralDoublings) {
  // The sizes reach from nothing to 3000000 bytes. Random bytes do not compress, so that input is
  // larger than its output; the repeated text is the opposite case, where the output buffer has to
  // grow many times.
  const struct {
    const char *what;
    bytes data;
  } cases[] = {
      {"small", song_text(20, 300)},
      {"empty", {}},
      {"many doublings", song_text(21, 3000000)},
      {"incompressible", [] {
         bytes v(50000);
         std::mt19937 rng(3);
         for (auto &b : v) b = uint8_t(rng());
         return v;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GzipResult r = gunzip(gzip_bytes(c.data));
    ASSERT_EQ(r.result, 1) << r.said;
    EXPECT_TRUE(r.data == c.data);
    EXPECT_EQ(r.said, "");
  }
  // What the gzip program writes (with a name in the header) unpacks the same.
  if (have("gzip")) {
    std::string dir = qztest::temp_dir();
    bytes d = song_text(22, 100000);
    // The gzip program replaces x.psf by x.psf.gz and stores the original name in the header, a
    // field that gzip_bytes does not write.
    qztest::write_file(dir + "/x.psf", d);
    ASSERT_EQ(qztest::run("cd " + dir + " && gzip -9 x.psf"), 0);
    GzipResult r = gunzip(qztest::read_file(dir + "/x.psf.gz"));
    ASSERT_EQ(r.result, 1);
    EXPECT_TRUE(r.data == d);
  }
}

TEST(Gzip, TruncatedAndDamaged) {
  bytes g = gzip_bytes(song_text(23, 100000));
  // A gzip trailer is 8 bytes, the CRC and then the length. Removing 4 bytes therefore leaves the
  // CRC but loses the length, and the byte at size - 8 is the first one of the CRC. The header
  // made here is 10 bytes, so offsets 20 to 59 lie in the packed data.
  const struct {
    const char *what;
    bytes data;
  } cases[] = {
      {"cut in half", bytes(g.begin(), g.begin() + long(g.size() / 2))},
      {"cut before the trailer", bytes(g.begin(), g.end() - 4)},
      {"header only", bytes(g.begin(), g.begin() + 10)},
      {"damaged data", [&] {
         bytes v = g;
         for (size_t i = 20; i < 60; i++) v[i] ^= 0xA5;
         return v;
       }()},
      {"wrong CRC", [&] {
         bytes v = g;
         v[v.size() - 8] ^= 0xFF;
         return v;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GzipResult r = gunzip(c.data);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.said, "ERROR: gzip decompression failed (unspecified error)\n");
  }
}

TEST(Gzip, BombOfZerosIsRefusedAtTheLimit) {
  // 300 MB of zeros, deflated a megabyte at a time.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const bytes zeros(1 << 20, 0);
  bytes bomb, chunk(1 << 16);
  for (int i = 0; i < 300; i++) {
    zs.next_in = const_cast<Bytef *>(zeros.data());
    zs.avail_in = uInt(zeros.size());
    // Just the last of the 300 blocks finishes the stream; the others let zlib keep data back, so
    // the whole forms one gzip member.
    int flush = i == 299 ? Z_FINISH : Z_NO_FLUSH;
    // A full chunk means zlib may hold more output, so deflate is called again with the same input
    // until it leaves room in the chunk.
    do {
      zs.next_out = chunk.data();
      zs.avail_out = uInt(chunk.size());
      deflate(&zs, flush);
      bomb.insert(bomb.end(), chunk.data(), zs.next_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // The packed form stays below 4 MB, so the refusal must come from the unpacked size: 300 MiB is
  // 314572800 bytes, over the 268435456 of the limit.
  ASSERT_LT(bomb.size(), 4000000u);
  GzipResult r = gunzip(bomb);
  EXPECT_EQ(r.result, 0);
  EXPECT_NE(r.said.find("256 MiB"), std::string::npos) << r.said;
  EXPECT_EQ(std::count(r.said.begin(), r.said.end(), '\n'), 1) << r.said;
}

// ---- the core: intake, loading, companions --------------------------------------

struct Played {
  bytes start_bytes;
  int32_t companion_result = 0;
  bytes companion;
  std::string companion_name = "lib.bin";
};
// Global because the engine table holds plain function pointers, which cannot carry a test object.
Played played;

int32_t rec_prep(qz_file *, uint8_t *) { return 1; }
// Copies the data because the pointer is the core's; tests then compare the copy with the original
// song to prove that unpacking was complete.
int32_t rec_start(uint8_t *b, uint32_t len) {
  played.start_bytes.assign(b, b + len);
  return 1;
}
// A row whose start fetches a companion, as PSF-family engines fetch their libraries.
int32_t comp_start(uint8_t *b, uint32_t len) {
  played.start_bytes.assign(b, b + len);
  uint8_t *buf = nullptr;
  uint64_t size = 0;
  // The result is recorded rather than checked. On 1 the buffer belongs to this engine, which
  // copies and frees it.
  played.companion_result = qz_load_companion(played.companion_name.c_str(), &buf, &size);
  if (played.companion_result == 1) {
    played.companion.assign(buf, buf + size);
    free(buf);
  }
  // Reports success even when the companion is missing, so the load goes through and the test can
  // read companion_result.
  return 1;
}
int32_t rec_gen(int16_t *buf, uint32_t frames) {
  // One frame is two 16-bit samples, hence 4 bytes.
  memset(buf, 0, frames * 4);
  return 1;
}
int32_t rec_stop() { return 1; }
int32_t rec_command(int32_t, int32_t) { return 0; }
int32_t rec_info(engine_info *) { return 1; }

// A small table in place of the built-in one, so that starting a file records its bytes instead of
// playing them. The second row has signature 0 and is reached by its .cmp extension. The row of
// zeros and nulls ends the table.
const engine_entry rows[] = {
    {ENGINE_PSF, engine_sig('P', 'S', 'F', 1), "Sony PlayStation (.psf)", ".psf", ".minipsf", rec_prep, rec_start,
     rec_gen, rec_stop, rec_command, 60, rec_info},
    {ENGINE_GSF, 0, "Companion user (.cmp)", ".cmp", nullptr, rec_prep, comp_start, rec_gen, rec_stop, rec_command, 60,
     rec_info},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

// Each announced row as id and parent id; a file added on its own, or an archive itself, has
// parent -1.
std::vector<std::pair<int32_t, int32_t>> rows_added;
void on_add(int32_t id, int32_t parent) { rows_added.push_back({id, parent}); }
void on_remove(int32_t) {}
void on_rate(int32_t) {}

// Runs the real core with the recording table and hooks, so tests can follow a file from
// qz_add_file to the bytes its engine receives.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    // An entry still loaded from an earlier test is stopped before the core is set up again and
    // the table is exchanged.
    qz_unload();
    testing::internal::CaptureStdout();
    qz_init();
    testing::internal::GetCapturedStdout();
    engine_set_table(rows);
    // Static, so the pointer handed to the core stays valid after SetUp returns.
    static const qz_gui_hooks hooks = {on_add, on_remove, on_rate};
    qz_set_gui_hooks(&hooks);
    rows_added.clear();
    played = Played();
    dir = qztest::temp_dir();
  }
  void TearDown() override {
    // Unloading comes first, while the table with the running engine's stop function is still in
    // place; after that table and hooks are reset.
    qz_unload();
    engine_set_table(nullptr);
    qz_set_gui_hooks(nullptr);
  }
  std::string zip_of(const std::string &name, const std::vector<std::pair<std::string, bytes>> &files,
                     const char *tool = "zip -q -X") {
    // Each archive gets a source folder of its own name, so a test can build several without their
    // files mixing. Despite the helper's name, the tool can be any packer that takes the output
    // file before the members.
    std::string src = dir + "/src_" + name;
    std::string list;
    for (auto &f : files) {
      make_file(src + "/" + f.first, f.second);
      list += " " + sh_quote(f.first);
    }
    std::string out = dir + "/" + name;
    EXPECT_EQ(qztest::run("cd " + sh_quote(src) + " && " + tool + " " + sh_quote(out) + list + " >/dev/null 2>&1"), 0);
    return out;
  }
  // Stops the current entry first, so each load starts from the same state. The result is passed
  // on unchanged, because tests tell 0 from -1.
  int32_t load(int32_t id) {
    qz_unload();
    return qz_load_and_start(id);
  }
  std::string dir;
};

TEST_F(Intake, MembersBecomeEntriesWithConsecutiveIds) {
  if (!have("zip")) GTEST_SKIP();
  const bytes a = song_text(30, 4000), c = song_text(31, 2000);
  std::string z = zip_of("abc.zip", {{"a.psf", a}, {"b.txt", text_bytes("text")}, {"c.minipsf", c}});
  ASSERT_EQ(qz_add_file(z.c_str()), 1);
  // b.txt matches no row of the table and gets neither an entry nor an id, so the second member
  // follows directly with id 3. The archive has to be announced before its members, which name it
  // as their parent.
  ASSERT_EQ(rows_added, (std::vector<std::pair<int32_t, int32_t>>{{1, -1}, {2, 1}, {3, 1}}));
  qz_file *arc = list_get_by_id(1);
  ASSERT_NE(arc, nullptr);
  EXPECT_EQ(arc->is_container, 1);
  EXPECT_EQ(arc->type, uint32_t(ENGINE_ZIP));
  EXPECT_EQ(arc->count, 2);
  EXPECT_STREQ(list_get_by_id(2)->path, "a.psf");
  EXPECT_STREQ(list_get_by_id(3)->path, "c.minipsf");
  EXPECT_EQ(list_get_by_id(2)->parent, arc);
  ASSERT_EQ(load(2), 1);
  EXPECT_TRUE(played.start_bytes == a);
  ASSERT_EQ(load(3), 1);
  EXPECT_TRUE(played.start_bytes == c);
  // A container has no engine of its own; only its members can be loaded.
  EXPECT_EQ(load(1), 0) << "the archive row itself does not play";
}

TEST_F(Intake, ArchiveWithoutRecognisedMembersUsesUpOneId) {
  if (!have("zip")) GTEST_SKIP();
  std::string z = zip_of("text.zip", {{"b.txt", text_bytes("x")}, {"c.doc", text_bytes("y")}});
  EXPECT_EQ(qz_add_file(z.c_str()), 0);
  EXPECT_TRUE(rows_added.empty());
  make_file(dir + "/plain.psf", song_text(1, 100));
  ASSERT_EQ(qz_add_file((dir + "/plain.psf").c_str()), 1);
  ASSERT_EQ(rows_added.size(), 1u);
  // Id 1 was taken for the archive before its members turned out to be unusable, and it is not
  // given out again, so the first file that is accepted gets 2.
  EXPECT_EQ(rows_added[0].first, 2);
  // An archive of only "__MACOSX" entries is no zip member list at all: it goes on as a
  // plain file, which no row knows, and uses no id.
  std::string mac = zip_of("mac.zip", {{"__MACOSX/._a.psf", text_bytes("x")}});
  EXPECT_EQ(qz_add_file(mac.c_str()), 0);
  make_file(dir + "/next.psf", song_text(2, 100));
  ASSERT_EQ(qz_add_file((dir + "/next.psf").c_str()), 1);
  // Directly after 2, which shows that the refused mac.zip took no id.
  EXPECT_EQ(rows_added.back().first, 3);
}

TEST_F(Intake, EveryKindPlaysItsMembers) {
  const bytes song = song_text(40, 50000);
  const struct {
    const char *tool, *name, *cmd;
    uint32_t type;
  } cases[] = {
      {"zip", "m.zip", "zip -q -X", ENGINE_ZIP},
      {"gcab", "m.cab", "gcab -c -z", ENGINE_CAB},
      {"7zz", "m.7z", "7zz a -bd -bso0 -bsp0", ENGINE_7Z},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Only this kind is passed over when its tool is missing; the others are still tested.
    if (!have(c.tool)) continue;
    rows_added.clear();
    std::string a = zip_of(c.name, {{"Tune.PSF", song}, {"x.txt", text_bytes("no")}}, c.cmd);
    ASSERT_EQ(qz_add_file(a.c_str()), 1);
    // The archive and Tune.PSF; x.txt gives no row, and the upper-case extension is still
    // recognised.
    ASSERT_EQ(rows_added.size(), 2u);
    int32_t arc = rows_added[0].first, member = rows_added[1].first;
    EXPECT_EQ(list_get_by_id(arc)->type, c.type);
    ASSERT_EQ(load(member), 1);
    EXPECT_TRUE(played.start_bytes == song);
    // Adding the same archive a second time must be refused rather than produce double entries.
    EXPECT_EQ(qz_add_file(a.c_str()), 0) << "already open";
  }
}

TEST_F(Intake, PackedMembersAndFilesAreUnpacked) {
  if (!have("zip") || !have("lha") || !have("gzip")) GTEST_SKIP();
  const bytes song = song_text(50, 60000);
  make_file(dir + "/p/g.psf", song);
  // gzip inside LH5: a plain file unpacked twice, and the same as an archive member.
  ASSERT_EQ(qztest::run("cd " + dir + "/p && gzip -9 -c g.psf > inner.psf && lha c0q packed.lzh inner.psf >/dev/null 2>&1"), 0);
  bytes twice = qztest::read_file(dir + "/p/packed.lzh");
  // Checks the fixture itself: the outer layer must be recognised as LZH, or the double unpacking
  // below would not be tested.
  ASSERT_EQ(is_lzh_packed(twice.data(), twice.size()), 1);
  make_file(dir + "/twice.psf", twice);
  ASSERT_EQ(qz_add_file((dir + "/twice.psf").c_str()), 1);
  ASSERT_EQ(load(rows_added.back().first), 1);
  EXPECT_TRUE(played.start_bytes == song);

  bytes bad_lh5 = twice;
  // Byte 21 is the name's length in a level-0 LHA header, which is 24 bytes plus the name: 33 for
  // inner.psf. Keeping exactly those bytes leaves a valid header to which broken data can be
  // attached.
  bad_lh5.resize(24 + twice[21]);  // the header only ...
  bytes bad_tables = {0x00, 0x05, 0x19, 0x00, 0x00, 0x00};  // ... then an incomplete pre-code
  bad_lh5.insert(bad_lh5.end(), bad_tables.begin(), bad_tables.end());
  std::string z = zip_of("packed.zip", {{"twice.psf", twice},
                                        {"gz.psf", qztest::read_file(dir + "/p/inner.psf")},
                                        {"bad.psf", bad_lh5}});
  rows_added.clear();
  ASSERT_EQ(qz_add_file(z.c_str()), 1);
  // The archive and all three members: bad.psf is listed too, since its fault shows up only when
  // it is loaded.
  ASSERT_EQ(rows_added.size(), 4u);
  ASSERT_EQ(load(rows_added[1].first), 1);
  EXPECT_TRUE(played.start_bytes == song);
  ASSERT_EQ(load(rows_added[2].first), 1);
  EXPECT_TRUE(played.start_bytes == song);
  EXPECT_EQ(load(rows_added[3].first), -1) << "an LH5 member whose unpacking fails";
}

// An LHA level-0 header for a 9-letter name is 0x1F bytes long; when its checksum byte is
// 0x8B the file begins like gzip data and the gzip reader gives nothing for it. Such a file
// must still be taken in and unpacked (about one LH5 file in 256 of that shape).
TEST_F(Intake, Lh5FileThatBeginsLikeGzipIsStillRead) {
  if (!have("lha")) GTEST_SKIP();
  const bytes song = song_text(51, 30000);
  make_file(dir + "/q/inner.psf", song);
  ASSERT_EQ(qztest::run("cd " + dir + "/q && lha c0q packed.lzh inner.psf >/dev/null 2>&1"), 0);
  bytes lzh = qztest::read_file(dir + "/q/packed.lzh");
  ASSERT_GT(lzh.size(), 32u);
  // The length byte leaves out itself and the checksum byte: 24 + 9 - 2 is 31, or 0x1F, the first
  // byte of gzip data.
  ASSERT_EQ(lzh[0], 0x1F) << "level-0 header for a 9-letter name";
  ASSERT_EQ(is_lzh_packed(lzh.data(), lzh.size()), 1);
  // Move the header checksum to 0x8B through the time stamp, keeping the header valid.
  unsigned sum = 0;
  // The header checksum is the low byte of the sum over the 31 bytes that follow the first two.
  for (int i = 2; i < 2 + lzh[0]; i++) sum += lzh[i];
  // Byte 15 belongs to the time stamp, which does not affect unpacking. Raising it by the
  // difference moves the sum to 0x8B modulo 256: with a sum of 0x80 it grows by 0x0B. The checksum
  // byte set next then matches the header.
  lzh[15] = uint8_t(lzh[15] + (0x8B - sum));
  lzh[1] = 0x8B;
  make_file(dir + "/gzlike.psf", lzh);
  rows_added.clear();
  ASSERT_EQ(qz_add_file((dir + "/gzlike.psf").c_str()), 1);
  ASSERT_EQ(load(rows_added.back().first), 1);
  EXPECT_TRUE(played.start_bytes == song);
}

TEST_F(Intake, CompanionsComeFromTheSameArchiveFolder) {
  const bytes song = song_text(60, 3000), lib = song_text(61, 7000), other = song_text(62, 100);
  const struct {
    const char *tool, *name, *cmd;
  } cases[] = {
      {"zip", "c.zip", "zip -q -X"},
      {"gcab", "c.cab", "gcab -c"},
      {"7zz", "c.7z", "7zz a -bd -bso0 -bsp0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!have(c.tool)) continue;
    rows_added.clear();
    // Three files answer to lib.bin, and only the one beside song.cmp holds the right bytes. A
    // lookup that takes the root or another folder returns other and is caught. The different
    // letter case also rules out an exact comparison.
    std::string a = zip_of(c.name, {{"music/LIB.BIN", lib}, {"music/song.cmp", song}, {"lib.bin", other},
                                    {"other/lib.bin", other}}, c.cmd);
    ASSERT_EQ(qz_add_file(a.c_str()), 1);
    // The archive and song.cmp. The .bin files match no table row, so companions are found in the
    // archive without being playlist entries.
    ASSERT_EQ(rows_added.size(), 2u);
    played = Played();
    ASSERT_EQ(load(rows_added[1].first), 1);
    EXPECT_TRUE(played.start_bytes == song);
    EXPECT_EQ(played.companion_result, 1);
    EXPECT_TRUE(played.companion == lib) << "the member's own folder, letter case ignored";
    played = Played();
    // Set after the reset above, which would otherwise put the default name back.
    played.companion_name = "missing.bin";
    ASSERT_EQ(load(rows_added[1].first), 1);
    EXPECT_EQ(played.companion_result, 0);
  }
}

TEST_F(Intake, AFileThatIsBothRarAndZipIsTakenAsRar) {
  if (!have("zip")) GTEST_SKIP();
  const std::string rar = QZ_SHARED_DIR "/fixtures/rar/test_read_format_rar.rar";
  QZ_NEED_FIXTURE(rar);
  bytes both = qztest::read_file(rar);
  std::string z = zip_of("inner.zip", {{"a.psf", song_text(70, 500)}});
  bytes zb = qztest::read_file(z);
  both.insert(both.end(), zb.begin(), zb.end());
  const std::string p = dir + "/both.rar";
  qztest::write_file(p, both);
  ASSERT_EQ(qztest::run("zip -q -A " + sh_quote(p)), 0);  // the zip's offsets after the RAR part
  // Both listers must accept the file on their own, or its being treated as RAR would prove
  // nothing about the order of the checks.
  ASSERT_GT(list_with(zip_list_members, p).count, 0) << "also a zip";
  ASSERT_GT(list_with(urarlib_list_members, p).count, 0) << "and a RAR";
  // The RAR listing decides; none of its members is music, so the file is refused and
  // the zip's a.psf never becomes an entry.
  int32_t before = list_last_id();
  EXPECT_EQ(qz_add_file(p.c_str()), 0);
  EXPECT_TRUE(rows_added.empty());
  // The refused archive still used up one id, as any archive without usable members does.
  EXPECT_EQ(list_last_id(), before + 1);
}

TEST_F(Intake, IdsRunningOutInTheMiddleOfAnArchive) {
  if (!have("zip")) GTEST_SKIP();
  std::vector<std::pair<std::string, bytes>> files;
  for (int i = 0; i < 5; i++) files.push_back({"m" + std::to_string(i) + ".psf", song_text(i, 100)});
  std::string z = zip_of("five.zip", files);
  // The archive takes one id and its five members one each. With 3 left, the archive and two
  // members fit. With 1 left no member fits, so the file is refused and nothing is announced. With
  // 7 left all 6 rows appear.
  const struct {
    int32_t ids_left;
    int32_t result;
    size_t rows;
  } cases[] = {{3, 1, 3}, {1, 0, 0}, {7, 1, 6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ids_left);
    qz_unload();
    testing::internal::CaptureStdout();
    qz_init();
    while (list_ids_left() > c.ids_left) list_get_next_id();
    rows_added.clear();
    EXPECT_EQ(qz_add_file(z.c_str()), c.result);
    std::string said = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rows_added.size(), c.rows);
    if (c.rows) {
      qz_file *arc = list_get_by_id(rows_added[0].first);
      ASSERT_NE(arc, nullptr);
      EXPECT_EQ(size_t(arc->count), c.rows - 1) << "the count equals the member rows announced";
      for (size_t i = 1; i < rows_added.size(); i++) EXPECT_EQ(rows_added[i].second, arc->id);
    }
    // Fewer than the six ids needed must produce the message, both when part of the archive was
    // taken and when none of it was.
    if (c.ids_left < 6) {
      EXPECT_NE(said.find("Playlist is full."), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// ---- real modules in every kind of archive ------------------------------------------

// One second of what the player makes of a playlist entry.
std::vector<int16_t> render_entry(int32_t id) {
  // Releases whatever is loaded, so rendering starts at the beginning of the entry even if it was
  // played before.
  qz_unload();
  std::vector<int16_t> all;
  // An entry that does not load gives an empty vector, which differs from the audio of any module
  // that rendered.
  if (qz_load_and_start(id) != 1) return all;
  // The rate is the number of calls per second and is read after loading, when the entry's engine
  // is in place. At 60 each call renders 735 frames, and 60 calls make 44100. Each frame has two
  // samples, so the buffer is twice as long.
  const uint32_t frames = uint32_t(44100 / engine_get_rate());
  std::vector<int16_t> buf(frames * 2);
  for (int i = 0; i < engine_get_rate(); i++) {
    qz_render(buf.data(), frames);
    all.insert(all.end(), buf.begin(), buf.end());
  }
  qz_unload();
  return all;
}

TEST(RealModules, PlayTheSameFromEveryKindOfArchive) {
  // Goes back to the built-in engines; the next line confirms that they know .mod, which the
  // recording table does not.
  engine_set_table(nullptr);
  ASSERT_TRUE(engine_detect(0, "x.mod", 0));
  for (const char *tool : {"zip", "7zz", "gcab", "gzip", "lha", "apt-get", "dpkg-deb"})
    if (!have(tool)) GTEST_SKIP() << tool << " not installed";
  const std::string dir = qztest::temp_dir();
  if (qztest::run("cd " + dir + " && timeout 90 apt-get download tecnoballz-data >/dev/null 2>&1 && "
                  "dpkg-deb -x tecnoballz-data_*.deb x") != 0)
    GTEST_SKIP() << "tecnoballz-data could not be fetched";
  // The two smallest modules.
  ASSERT_EQ(qztest::run("cd " + dir + " && mkdir s && ls -S -r x/usr/share/games/tecnoballz/musics/*.mod | head -2 > pick"
                        " && test $(wc -l < pick) -eq 2 && cp $(sed -n 1p pick) s/one.mod && cp $(sed -n 2p pick) s/Two.mod"),
            0);
  const std::string s = dir + "/s";
  // A null member marks a single packed file, which becomes a playable entry itself. Where a
  // member is named, the file is an archive and the module is one of the entries below it.
  const struct {
    const char *what, *cmd, *file, *member;
  } cases[] = {
      {"zip stored", "zip -q -0 ../a.zip one.mod Two.mod", "a.zip", "one.mod"},
      {"zip deflated", "zip -q -9 ../b.zip one.mod Two.mod", "b.zip", "Two.mod"},
      {"solid 7z", "7zz a -bd -bso0 -bsp0 -ms=on ../c.7z one.mod Two.mod", "c.7z", "Two.mod"},
      {"7z ppmd", "7zz a -bd -bso0 -bsp0 -m0=PPMd ../d.7z one.mod Two.mod", "d.7z", "one.mod"},
      {"cab stored", "gcab -c ../e.cab one.mod Two.mod", "e.cab", "one.mod"},
      {"cab mszip", "gcab -c -z ../f.cab one.mod Two.mod", "f.cab", "Two.mod"},
      {"gzip file", "gzip -9 -c one.mod > ../g.mod", "g.mod", nullptr},
      {"lh5 file", "cp one.mod inner.mod && lha c0q ../h.mod inner.mod && rm inner.mod", "h.mod", nullptr},
      {"gzip in a zip", "gzip -9 -c Two.mod > gz.mod && zip -q ../i.zip gz.mod && rm gz.mod", "i.zip", "gz.mod"},
  };
  // All commands are joined with && into one shell run, so the first packer that fails ends the
  // chain and the assertion reports it.
  ASSERT_EQ(qztest::run("cd " + s + " && (" + [&] {
              std::string all;
              for (const auto &c : cases) all += std::string(all.empty() ? "" : " && ") + c.cmd;
              return all;
            }() + ") >/dev/null 2>&1"),
            0);
  testing::internal::CaptureStdout();
  // Ids start again at 1 after this, which the two reference renderings below depend on.
  qz_init();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(qz_add_file((s + "/one.mod").c_str()), 1);
  ASSERT_EQ(qz_add_file((s + "/Two.mod").c_str()), 1);
  const std::vector<int16_t> one = render_entry(1), two = render_entry(2);
  ASSERT_FALSE(one.empty());
  // Two silent renderings would be equal whatever was unpacked, so both references must contain
  // sound.
  ASSERT_FALSE(qztest::is_silent(one));
  ASSERT_FALSE(qztest::is_silent(two));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t before = list_last_id();
    ASSERT_EQ(qz_add_file((dir + "/" + c.file).c_str()), 1);
    // The file itself gets the id after the last one, and members start one later. With 2 as the
    // last id, the first zip becomes 3 and its modules 4 and 5.
    int32_t id = before + 1;
    if (c.member) {
      for (int32_t i = before + 2; i <= list_last_id(); i++) {
        if (strcmp(list_get_by_id(i)->path, c.member) == 0) id = i;
      }
      // An id that still points at the archive means that the member was not found among the new
      // entries.
      ASSERT_NE(id, before + 1) << "member listed";
    }
    const std::string m = c.member ? c.member : "";
    // gz.mod holds the packed Two.mod and is compared with that one. The two cases without a
    // member both pack one.mod.
    const std::vector<int16_t> &want = (m == "Two.mod" || m == "gz.mod") ? two : one;
    EXPECT_TRUE(render_entry(id) == want) << "the same samples as the plain file";
  }
  qz_unload();
  testing::internal::CaptureStdout();
  // Sets the core up afresh, so the modules added here do not stay behind for later tests in the
  // same process.
  qz_init();
  testing::internal::GetCapturedStdout();
}

}  // namespace
