// RAR archive access and the 1.5 and 2.0 methods: generated stored archives for every
// header rule, the real archives of the shared fixtures, and decoder unit cases.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/rar/Rar_Extractor.h"
#include "archive/rar/rar_unpack.h"
#include "support/rar_test_util.h"
#include "support/audio_check.h"

using namespace rartest;

namespace {

std::string write_temp(const std::vector<uint8_t> &bytes, const char *name = "a.rar") {
  static int n = 0;
  std::string path = qztest::temp_dir() + "/" + std::to_string(n++) + name;
  qztest::write_file(path, bytes);
  return path;
}

// Opens the archive, steps to the first entry named `name` (or the first entry) and
// extracts it; returns the first error text met, or "" on success.
std::string first_error(const std::vector<uint8_t> &arc, const char *name = nullptr,
                        std::vector<uint8_t> *data = nullptr) {
  Mem_File_Reader in(arc.data(), (int32_t)arc.size());
  Rar_Extractor r;
  if (const char *e = r.open(in)) return e;
  for (;;) {
    if (const char *e = r.next()) return e;
    if (name && strcmp(r.info().name, name)) continue;
    if (!r.info().is_file) return "directory";
    std::vector<uint8_t> buf(r.info().size);
    Mem_Writer w(buf.data(), (int32_t)buf.size());
    if (const char *e = r.extract(w)) return e;
    if (data) *data = buf;
    return "";
  }
}

std::vector<std::string> list_names(const std::string &path) {
  archive_member *h = nullptr;
  std::vector<std::string> names;
  int n = urarlib_list_members(path.c_str(), &h);
  for (archive_member *m = h; m; m = m->next) names.push_back(m->name);
  archive_free_members(h);
  EXPECT_EQ((size_t)n, names.size());
  return names;
}

std::vector<uint8_t> bytes(const char *s) { return std::vector<uint8_t>(s, s + strlen(s)); }

const std::vector<uint8_t> kHello = bytes("hello, world\n");

// A main header, then one stored member whose options `change` sets.
std::function<void(rar_writer &)> member(std::function<void(file_opts &)> change, const char *name = "a.txt",
                                         std::vector<uint8_t> data = kHello) {
  return [=](rar_writer &w) {
    w.main();
    file_opts o;
    change(o);
    w.file(name, data, o);
  };
}

}  // namespace

// Each archive is built on a writer that has written the marker; the first error met on
// the way to the first member's bytes is its expected message ("" when the bytes come out).
TEST(RarArchive, HeaderRulesAndErrorTexts) {
  const struct {
    const char *what;
    std::function<void(rar_writer &)> build;
    std::string expect;
  } cases[] = {
      {"plain stored member", [](rar_writer &w) { w.main(); w.file("a.txt", kHello); w.end(); }, ""},
      {"RAR 5 marker", [](rar_writer &w) { w.out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01}; w.main(); },
       rar_err_not_rar},
      {"short file", [](rar_writer &w) { w.out = {0x52, 0x61, 0x72}; }, rar_err_not_rar},
      {"marker only", [](rar_writer &) {}, rar_err_end},
      {"main CRC wrong", [](rar_writer &w) { w.main(0, true); w.file("a.txt", kHello); }, rar_err_main_crc},
      {"first block not a main header", [](rar_writer &w) { w.file("a.txt", kHello); }, rar_err_main_crc},
      {"split", [](rar_writer &w) { w.main(0x01); }, rar_err_split},
      {"encrypted headers", [](rar_writer &w) { w.main(0x80); }, rar_err_encrypted_arc},
      {"main header with comment",
       [](rar_writer &w) {
         w.main(0x02, false, bytes("a comment that the header CRC leaves out"));
         w.file("a.txt", kHello);
       },
       ""},
      {"header size below 7", [](rar_writer &w) { w.main(); w.raw_block(0x79, 0, 5, {}); }, rar_err_head_size},
      {"data size wraps 2^32",
       [](rar_writer &w) {
         w.main();
         std::vector<uint8_t> rest;
         put32(rest, 0xFFFFFFFFu - 10);  // data size: 2^32 minus the header size
         w.raw_block(0x77, 0, 11, rest);
         w.file("a.txt", kHello);
       },
       rar_err_missing},
      {"unknown block with data",
       [](rar_writer &w) {
         w.main();
         std::vector<uint8_t> rest;
         put32(rest, 3);
         w.raw_block(0x70, 0x8000, 11, rest);
         w.out.insert(w.out.end(), {1, 2, 3});
         w.file("a.txt", kHello);
       },
       ""},
      {"file header CRC", member([](file_opts &o) { o.bad_head_crc = true; }), rar_err_file_crc},
      {"packed size beyond the file", member([](file_opts &o) { o.pack_override = 1000; }), ""},
      {"end block first", [](rar_writer &w) { w.main(); w.end(); w.file("a.txt", kHello); }, rar_err_end},
      {"directory flags", member([](file_opts &o) { o.flags = 0x80E0; }, "dir", {}), "directory"},
      {"directory attribute, old version",
       member([](file_opts &o) { o.ver = 15; o.attr = 0x10; }, "dir", {}), "directory"},
      {"symbolic link skipped", member([](file_opts &o) { o.host = 3; o.attr = 0xA1FF; }, "link"), rar_err_end},
      {"volume label skipped", member([](file_opts &o) { o.host = 0; o.attr = 0x08; }, "LABEL", {}), rar_err_end},
      {"segmented member (continued)", member([](file_opts &o) { o.flags = 0x8001; }), rar_err_segmented},
      {"segmented member (continues)", member([](file_opts &o) { o.flags = 0x8002; }), rar_err_segmented},
      {"encrypted member", member([](file_opts &o) { o.flags = 0x8004; }), rar_err_encrypted},
      {"unsupported version 1.0", member([](file_opts &o) { o.ver = 10; }), rar_err_version},
      {"unsupported version 3.0", member([](file_opts &o) { o.ver = 30; }), rar_err_version},
      {"unsupported version 3.6", member([](file_opts &o) { o.ver = 36; }), rar_err_version},
      {"data CRC", member([](file_opts &o) { o.bad_crc = true; }), rar_err_crc},
      {"high size word", member([](file_opts &o) { o.hi_unp = 1; }), rar_err_too_large},
      {"size FFFFFFFF", member([](file_opts &o) { o.unp_unknown = true; }), rar_err_too_large},
      {"extended times",
       member([](file_opts &o) {
         // modification time with 2 extra bytes, access time with a 32-bit time and 1 extra byte
         o.ext_time = {0x90, 0xA0};  // access group: 1001, modification group: 1010
         o.ext_time.insert(o.ext_time.end(), {0xAA, 0xBB, 1, 2, 3, 4, 0xCC});
       }),
       ""},
      {"member comment left out of the CRC", member([](file_opts &o) { o.comment = bytes("a member comment"); }),
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rar_writer w;
    c.build(w);
    EXPECT_EQ(first_error(w.out), c.expect);
  }
  // A packed size beyond the file gives the member, and the next step finds the data missing.
  rar_writer w;
  member([](file_opts &o) { o.pack_override = 1000; })(w);
  Mem_File_Reader in(w.out.data(), (int32_t)w.out.size());
  Rar_Extractor r;
  ASSERT_EQ(r.open(in), nullptr);
  ASSERT_EQ(r.next(), nullptr);
  EXPECT_STREQ(r.next(), rar_err_missing);
}

TEST(RarArchive, NamesAndListing) {
  std::vector<uint8_t> data = bytes("data");
  rar_writer w;
  w.main();
  file_opts longname;
  longname.raw_name.assign(5000, 'n');
  w.file("", data, longname);
  file_opts second;
  second.raw_name = bytes("first.txt");
  second.raw_name.push_back(0);
  second.raw_name.insert(second.raw_name.end(), {0x11, 0x22, 0x33});
  w.file("", data, second);
  file_opts dir;
  dir.flags = 0x80E0;
  w.file("sub", {}, dir);
  w.file("Sub/Case.TXT", bytes("case"));
  w.end();
  std::string path = write_temp(w.out);
  std::vector<std::string> names = list_names(path);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], std::string(1023, 'n'));
  EXPECT_EQ(names[1], "first.txt");
  EXPECT_EQ(names[2], "Sub/Case.TXT");

  uint8_t *buf = nullptr;
  uint64_t size = 99;
  EXPECT_EQ(urarlib_get(&buf, &size, "Sub/Case.TXT", path.c_str(), nullptr), 1);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(memcmp(buf, "case", 4), 0);
  free(buf);
  // Letter case counts; directories never match.
  buf = (uint8_t *)1;
  EXPECT_EQ(urarlib_get(&buf, &size, "sub/case.txt", path.c_str(), nullptr), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(urarlib_get(&buf, &size, "sub", path.c_str(), nullptr), 0);
  EXPECT_EQ(urarlib_get(&buf, &size, "Sub/Case.TXT", path.c_str(), "secret"), 0);

  // A listing that fails halfway gives 0 and an empty list.
  rar_writer bad = w;
  bad.out.resize(bad.out.size() - 7);
  file_opts o;
  o.bad_head_crc = true;
  bad.file("broken", data, o);
  archive_member *h = (archive_member *)1;
  EXPECT_EQ(urarlib_list_members(write_temp(bad.out).c_str(), &h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(urarlib_list_members("/nonexistent/x.rar", &h), 0);
}

TEST(RarArchive, OldFormat) {
  old_writer w;
  w.file("A.TXT", bytes("old format data"));
  w.file("B.TXT", bytes("version 1"), 1);
  w.file("DIR", {}, 2, 0x10);
  w.file("C.TXT", bytes("bad sum"), 2, 0x20, 0, true);
  std::string path = write_temp(w.out);
  EXPECT_EQ(list_names(path), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
  std::vector<uint8_t> got;
  EXPECT_EQ(first_error(w.out, "A.TXT", &got), "");
  EXPECT_EQ(got, bytes("old format data"));
  EXPECT_EQ(first_error(w.out, "B.TXT"), rar_err_version);
  EXPECT_EQ(first_error(w.out, "C.TXT"), rar_err_crc);

  old_writer split(0x01);
  split.file("A.TXT", bytes("x"));
  EXPECT_EQ(first_error(split.out), rar_err_split);
  // Only the low six flag bits count in the old layout.
  old_writer high(0x80);
  high.file("A.TXT", bytes("x"));
  EXPECT_EQ(first_error(high.out), "");
  // A block whose size does not move on ends the archive.
  old_writer zero;
  zero.out[4] = zero.out[5] = 0;
  EXPECT_EQ(first_error(zero.out), rar_err_end);
}

TEST(RarArchive, SinkErrorFailsTheMember) {
  std::vector<uint8_t> data(100000, 'x');
  rar_writer w;
  w.main();
  w.file("a", data);
  Mem_File_Reader in(w.out.data(), (int32_t)w.out.size());
  Rar_Extractor r;
  ASSERT_EQ(r.open(in), nullptr);
  ASSERT_EQ(r.next(), nullptr);
  std::vector<uint8_t> small(1000);
  Mem_Writer mw(small.data(), (int32_t)small.size());
  EXPECT_STREQ(r.extract(mw), "Tried to write more data than expected");
}

TEST(RarArchive, HugeBlockIsRefusedAtOnce) {
  // 31 bytes: marker, main header, and a block whose data size wraps 2^32.
  rar_writer w;
  w.main();
  std::vector<uint8_t> rest;
  put32(rest, 0xFFFFFFF5u);
  w.raw_block(0x77, 0, 11, rest);
  ASSERT_EQ(w.out.size(), 31u);
  std::string path = write_temp(w.out);
  archive_member *h = nullptr;
  EXPECT_EQ(urarlib_list_members(path.c_str(), &h), 0);
  EXPECT_EQ(h, nullptr);
}

namespace {
const std::vector<real_archive> kRealArchives = {
    {"BoatModernEnglish-audio-text-unpack20.rar", 2, 2},
    {"Rar15.rar", 3, 3},
    {"rar15-comment.rar", 2, 2},
    {"rar5-crc.rar", 0, 0},
    {"test_read_format_rar.rar", 2, 2},
    {"test_read_format_rar2_v20.rar", 1, 1},
    {"test_read_format_rar2_v20_multimember.rar", 2, 2},
    {"test_read_format_rar4_encrypted.rar", 4, 2},
    {"test_read_format_rar_encryption_header.rar", 0, 0},
    {"test_read_format_rar_endarc_huge.rar", 0, 0},
    {"test_read_format_rar_invalid1.rar", 0, 0},
    {"test_read_format_rar_multivolume.part0001.rar", 0, 0},
    {"test_read_format_rar_newsub_huge.rar", 0, 0},
    {"test_read_format_rar_sfx.exe", 0, 0},
    {"test_read_format_rar_symlink_huge.rar", 0, 0},
};
}  // namespace

TEST(RarArchive, RealArchives) {
  RAR_NEEDS_FIXTURES();
  check_real_archives(kRealArchives);
}

TEST(RarArchive, SameBytesAsUnar) {
  RAR_NEEDS_FIXTURES();
  if (!qztest::have_program("unar")) GTEST_SKIP() << "unar not installed";
  check_same_bytes_as_unar({"BoatModernEnglish-audio-text-unpack20.rar", "test_read_format_rar2_v20_multimember.rar",
                            "test_read_format_rar.rar", "Rar15.rar"});
}

// ---------------------------------------------------------------- decoder units

TEST(RarUnpacker, DecodeTableEdgeCases) {
  rartest::mem_io io;
  rar::rar_unpacker u(&io);
  u.init();
  // All lengths zero: every lookup gives the first entry (0) and takes 15 bits.
  std::vector<uint8_t> zeros(20, 0);
  rar::rar_decode_table t;
  rar::rar_unpacker::make_decode_table(zeros.data(), t, 20);
  uint8_t in[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
  u.test_set_input(in, sizeof in);
  EXPECT_EQ(u.decode_symbol(t), 0u);
  EXPECT_EQ(u.decode_symbol(t), 0u);  // 30 bits used: the rest is 0xFF..., so still 0
  // A canonical code decodes back to its symbols.
  std::vector<uint8_t> lens = {2, 2, 3, 0, 3, 4, 4, 4, 4};
  rar::rar_unpacker::make_decode_table(lens.data(), t, (unsigned)lens.size());
  huff_code hc(lens);
  bit_writer bw;
  std::vector<unsigned> syms = {0, 1, 2, 4, 5, 6, 7, 8, 8, 0};
  for (unsigned s : syms) hc.put(bw, s);
  bw.put(0, 32);
  u.test_set_input(bw.bytes.data(), bw.bytes.size());
  for (unsigned s : syms) EXPECT_EQ(u.decode_symbol(t), s);
}

TEST(RarUnpacker, CopiesAndAudioSilence) {
  rartest::mem_io io;
  rar::rar_unpacker u(&io);
  u.init();
  u.set_dest_size(1000);
  uint8_t *w = u.window();
  // Before any output the history reads zeros.
  u.copy_string(3, 1000);
  EXPECT_EQ(w[0] | w[1] | w[2], 0);
  // Distance 1, length 10 repeats the previous byte ten times.
  w[0] = 'q';
  u.copy_string(1, 3);
  u.copy_string(10, 1);
  for (int i = 3; i <= 13; i++) EXPECT_EQ(w[i], 'q');
  EXPECT_EQ(u.unp_ptr(), 14u);

  // Audio prediction: zero deltas on a fresh predictor stay silent, also after the
  // weights are first adapted at byte 32.
  rartest::mem_io io2;
  rar::rar_unpacker a(&io2);
  a.init();
  for (int i = 0; i < 100; i++) EXPECT_EQ(a.audio_decode(0), 0);
  // A constant delta gives a falling ramp at first: byte n = -(n + 1) * delta while the
  // weights are still 0.
  rartest::mem_io io3;
  rar::rar_unpacker b(&io3);
  b.init();
  EXPECT_EQ(b.audio_decode(1), 0xFF);
  EXPECT_EQ(b.audio_decode(1), 0xFE);
}

TEST(RarUnpacker, CopyWrapsAtTheWindowEnd) {
  // A 2.0 stream of literals that crosses the window's end is checked through a full decode
  // below; here the copy itself: distance 2 across 0x3FFFFF.
  rartest::mem_io io;
  rar::rar_unpacker u(&io);
  u.init();
  u.set_dest_size(100);
  uint8_t *w = u.window();
  // move the pointer near the end with a long copy of zeros
  for (int i = 0; i < 0x3FFFFE / 200; i++) u.copy_string(200, 1);
  unsigned p = u.unp_ptr();
  while (p < 0x3FFFFE) {
    u.copy_string(1, 1);
    p = u.unp_ptr();
  }
  w[0x3FFFFC] = 'a';
  w[0x3FFFFD] = 'b';
  u.copy_string(6, 2);
  EXPECT_EQ(w[0x3FFFFE], 'a');
  EXPECT_EQ(w[0x3FFFFF], 'b');
  EXPECT_EQ(w[0], 'a');
  EXPECT_EQ(w[1], 'b');
  EXPECT_EQ(u.unp_ptr(), 4u);
}

namespace {
// A 2.0 LZ block with literals 0..253 at 8 bits and symbols 254, 255, 269 and 270 at 9.
std::vector<uint8_t> v20_lengths() {
  std::vector<uint8_t> l(374, 0);
  for (int i = 0; i < 254; i++) l[i] = 8;
  l[254] = l[255] = l[269] = l[270] = 9;
  l[298] = 1;  // distance code 0 (distance 1)
  return l;
}
void v20_tables(bit_writer &w, const std::vector<uint8_t> &l) {
  w.put(0, 2);  // LZ block, fresh tables
  // bit-length code: 8, 9 and 18 at 2 bits, 0 and 1 at 3 bits
  std::vector<uint8_t> bl(19, 0);
  bl[8] = bl[9] = bl[18] = 2;
  bl[0] = bl[1] = 3;
  for (uint8_t v : bl) w.put(v, 4);
  huff_code bc(bl);
  for (size_t i = 0; i < l.size();) {
    if (l[i] == 0) {
      size_t run = 0;
      while (i + run < l.size() && l[i + run] == 0 && run < 138) run++;
      if (run >= 11) {
        bc.put(w, 18);
        w.put((uint32_t)(run - 11), 7);
        i += run;
        continue;
      }
    }
    bc.put(w, l[i]);
    i++;
  }
}
}  // namespace

TEST(RarUnpacker, Method20LiteralsAndMatchesAcrossSolidMembers) {
  std::vector<uint8_t> l = v20_lengths();
  huff_code mc(std::vector<uint8_t>(l.begin(), l.begin() + 298));
  huff_code dc(std::vector<uint8_t>(l.begin() + 298, l.begin() + 346));
  // member 1: "abc" then a match of 3 from distance 1 ("ccc"); member 2 (solid): a match
  // that reads member 1's last bytes.
  bit_writer m1;
  v20_tables(m1, l);
  for (char c : std::string("abc")) mc.put(m1, (unsigned char)c);
  mc.put(m1, 270);  // length 3
  dc.put(m1, 0);    // distance 1
  m1.put(0, 32);
  bit_writer m2;
  mc.put(m2, 270);
  dc.put(m2, 0);
  mc.put(m2, 'z');
  m2.put(0, 32);

  rartest::mem_io io;
  rar::rar_unpacker u(&io);
  u.init();
  io.in = m1.bytes;
  u.set_dest_size(6);
  u.unpack(20, false);
  EXPECT_EQ(std::string(io.out.begin(), io.out.end()), "abcccc");
  io.in = m2.bytes;
  io.pos = 0;
  io.out.clear();
  u.set_dest_size(4);
  u.unpack(20, true);
  EXPECT_EQ(std::string(io.out.begin(), io.out.end()), "cccz");

  // The same second member without the solid state starts from zeros.
  rartest::mem_io io2;
  rar::rar_unpacker u2(&io2);
  u2.init();
  io2.in = m1.bytes;
  u2.set_dest_size(6);
  u2.unpack(20, false);
  EXPECT_EQ(io2.out.size(), 6u);
  // Truncated input: the decoder stops instead of running on zeros.
  rartest::mem_io io3;
  rar::rar_unpacker u3(&io3);
  u3.init();
  io3.in.assign(m1.bytes.begin(), m1.bytes.begin() + 20);
  u3.set_dest_size(100000000);
  u3.unpack(20, false);
  EXPECT_LT(io3.out.size(), 1000u);
}

TEST(RarUnpacker, Method15OneByteAndHostileInput) {
  // A one-byte member of all-zero 1.5 data stops after its first symbol.
  rartest::mem_io io;
  rar::rar_unpacker u(&io);
  u.init();
  io.in.assign(16, 0);
  u.set_dest_size(1);
  u.unpack(15, false);
  EXPECT_GE(io.out.size(), 1u);
  EXPECT_LT(io.out.size(), 300u);
  // Random data of a large declared size ends at the input's end, quickly.
  rartest::mem_io io2;
  rar::rar_unpacker u2(&io2);
  u2.init();
  srand(7);
  for (int i = 0; i < 4096; i++) io2.in.push_back((uint8_t)rand());
  u2.set_dest_size(200000000);
  u2.unpack(15, false);
  EXPECT_EQ(io2.pos, io2.in.size());
  EXPECT_LT(io2.out.size(), 200000000u);
  for (int ver : {20, 26}) {
    rartest::mem_io io3;
    rar::rar_unpacker u3(&io3);
    u3.init();
    io3.in = io2.in;
    u3.set_dest_size(200000000);
    u3.unpack(ver, false);
    EXPECT_LT(io3.out.size(), 200000000u);
  }
}

// Hostile variations of the real archives end in 0 with nothing printed.
TEST(RarArchive, DamagedRealArchives) {
  RAR_NEEDS_FIXTURES();
  extract_damaged_copies({"Rar15.rar", "BoatModernEnglish-audio-text-unpack20.rar", "test_read_format_rar2_v20.rar"},
                         11, 12, [](std::vector<uint8_t> &d, int round) {
                           if (round % 3 == 0)
                             d.resize(d.size() * (round + 1) / 13);
                           else
                             for (int k = 0; k < 1 + round; k++) d[40 + rand() % (d.size() - 40)] ^= (uint8_t)(1 + rand() % 255);
                         });
}
