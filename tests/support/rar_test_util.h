// Helpers shared by the RAR tests: the real archives of the shared fixtures and the loops
// over them, extraction of whole archives, a writer of small archives (both layouts), a bit
// writer with canonical Huffman codes, and a memory source/sink for the decoders.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/archive.h"
#include "archive/rar/rar_unpack.h"
#include "support/audio_check.h"
#include "support/fixtures.h"

namespace rartest {

// Lists an archive and extracts every member, throwing the bytes away; with a trace, a
// member that comes out longer than listed fails the test.
inline void extract_all(const std::string &path, const char *trace = nullptr) {
  archive_member *h = nullptr;
  urarlib_list_members(path.c_str(), &h);
  for (archive_member *m = h; m; m = m->next) {
    uint8_t *buf = nullptr;
    uint64_t size = 0;
    if (urarlib_get(&buf, &size, m->name, path.c_str(), nullptr)) {
      if (trace) EXPECT_LE(size, m->size) << trace << ": " << m->name;
      free(buf);
    }
  }
  archive_free_members(h);
}

// Extracts every listed member of an archive, checking that each comes out at its listed
// size; returns how many came out.
inline int extract_checked(const std::string &path, const archive_member *h) {
  int ok = 0;
  for (const archive_member *m = h; m; m = m->next) {
    uint8_t *buf = nullptr;
    uint64_t size = 0;
    if (urarlib_get(&buf, &size, m->name, path.c_str(), nullptr)) {
      ok++;
      EXPECT_EQ(size, m->size) << m->name;
      free(buf);
    }
  }
  return ok;
}

// The shared RAR fixture of that name.
inline std::string fixture(const char *name) { return std::string(QZ_SHARED_DIR "/fixtures/rar/") + name; }

// True when the shared RAR fixtures are there. Without them the tests that read them skip,
// unless QZ_REQUIRE_FIXTURES=1 asks for them (the test then fails).
inline bool fixtures_present() { return qztest::fixture_present(fixture("")); }
#define RAR_NEEDS_FIXTURES() QZ_NEED_FIXTURE(rartest::fixture(""))

// A real archive: the members it lists and how many of them extract at their listed size.
struct real_archive {
  const char *file;
  int listed;
  int ok;
};

// Lists every archive and extracts every listed member.
inline void check_real_archives(const std::vector<real_archive> &archives) {
  for (const real_archive &f : archives) {
    SCOPED_TRACE(f.file);
    std::string path = fixture(f.file);
    archive_member *h = nullptr;
    int n = urarlib_list_members(path.c_str(), &h);
    EXPECT_EQ(n, f.listed);
    int ok = extract_checked(path, h);
    EXPECT_EQ(ok, f.ok);
    archive_free_members(h);
  }
}

// unar, where installed, extracts the same bytes from each archive (members unar places
// under another name are passed over; at least one member per archive is compared).
inline void check_same_bytes_as_unar(const std::vector<const char *> &files) {
  for (const char *f : files) {
    SCOPED_TRACE(f);
    std::string path = fixture(f);
    std::string dir = qztest::temp_dir();
    ASSERT_EQ(qztest::run("unar -q -f -D -o '" + dir + "' '" + path + "' >/dev/null 2>&1"), 0);
    archive_member *h = nullptr;
    EXPECT_GT(urarlib_list_members(path.c_str(), &h), 0);
    int checked = 0;
    for (archive_member *m = h; m; m = m->next) {
      uint8_t *buf = nullptr;
      uint64_t size = 0;
      EXPECT_EQ(urarlib_get(&buf, &size, m->name, path.c_str(), nullptr), 1) << m->name;
      std::string local = m->name;
      for (char &c : local)
        if (c == '\\') c = '/';
      std::vector<uint8_t> want = qztest::read_file(dir + "/" + local);
      if (!(want.empty() && size)) {
        checked++;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + size), want) << m->name;
      }
      free(buf);
    }
    archive_free_members(h);
    EXPECT_GT(checked, 0);
  }
}

// Damaged copies of real archives: damage(bytes, round) spoils a copy for each round; every
// copy is listed and extracted without a crash, and no member comes out longer than it is
// listed (the outcome is not checked otherwise).
inline void extract_damaged_copies(const std::vector<const char *> &files, unsigned seed, int rounds,
                                   const std::function<void(std::vector<uint8_t> &, int)> &damage) {
  srand(seed);
  for (const char *f : files) {
    std::vector<uint8_t> orig = qztest::read_file(fixture(f));
    for (int round = 0; round < rounds; round++) {
      std::vector<uint8_t> d = orig;
      damage(d, round);
      std::string path = qztest::temp_dir() + "/x.rar";
      qztest::write_file(path, d);
      extract_all(path, f);
    }
  }
}

inline void put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
inline void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

struct file_opts {
  uint16_t flags = 0x8000;
  uint8_t host = 2;
  uint32_t attr = 0x20;
  uint8_t ver = 29;
  uint8_t method = '0';
  bool bad_crc = false;        // stored CRC of the data is wrong
  bool bad_head_crc = false;   // header CRC is wrong
  uint32_t hi_pack = 0, hi_unp = 0;
  bool unp_unknown = false;    // unpacked size FFFFFFFF
  std::vector<uint8_t> raw_name;  // used instead of the name when set
  std::vector<uint8_t> ext_time;  // bytes after the name (with flag 0x1000)
  std::vector<uint8_t> comment;   // bytes after the fields (with flag 0x08)
  int64_t pack_override = -1;     // packed size field
};

// Writes block-format archives with stored members and correct CRCs.
struct rar_writer {
  std::vector<uint8_t> out;
  explicit rar_writer(bool marker = true) {
    if (marker) out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  }
  void block(std::vector<uint8_t> h, size_t crc_end = 0, bool bad = false) {
    // h starts at the type byte; the CRC goes in front.
    std::vector<uint8_t> b = {0, 0};
    b.insert(b.end(), h.begin(), h.end());
    size_t end = crc_end ? crc_end : b.size();
    uint32_t c = ~rar::rar_crc32(0xFFFFFFFFu, b.data() + 2, end - 2);
    if (bad) c ^= 0x5555;
    b[0] = (uint8_t)c;
    b[1] = (uint8_t)(c >> 8);
    out.insert(out.end(), b.begin(), b.end());
  }
  void main(uint16_t flags = 0, bool bad = false, const std::vector<uint8_t> &comment = {}) {
    std::vector<uint8_t> h = {0x73};
    put16(h, flags);
    put16(h, (uint16_t)(13 + comment.size()));
    put16(h, 0);
    put32(h, 0);
    size_t crc_end = (flags & 0x02) ? 13 : 0;
    h.insert(h.end(), comment.begin(), comment.end());
    block(h, crc_end, bad);
  }
  void file(const std::string &name, const std::vector<uint8_t> &data, const file_opts &o = file_opts(),
            const std::vector<uint8_t> *packed = nullptr) {
    const std::vector<uint8_t> &pk = packed ? *packed : data;
    std::vector<uint8_t> nm = o.raw_name.empty() ? std::vector<uint8_t>(name.begin(), name.end()) : o.raw_name;
    std::vector<uint8_t> h = {0x74};
    uint16_t flags = o.flags;
    if (o.hi_pack || o.hi_unp) flags |= 0x0100;
    if (!o.ext_time.empty()) flags |= 0x1000;
    if (!o.comment.empty()) flags |= 0x08;
    put16(h, flags);
    size_t hs = 32 + nm.size() + ((flags & 0x0100) ? 8 : 0) + o.ext_time.size() + o.comment.size();
    put16(h, (uint16_t)hs);
    put32(h, o.pack_override >= 0 ? (uint32_t)o.pack_override : (uint32_t)pk.size());
    put32(h, o.unp_unknown ? 0xFFFFFFFFu : (uint32_t)data.size());
    h.push_back(o.host);
    uint32_t c = ~rar::rar_crc32(0xFFFFFFFFu, data.data(), data.size());
    put32(h, o.bad_crc ? c ^ 1 : c);
    put32(h, 0x12345678);
    h.push_back(o.ver);
    h.push_back(o.method);
    put16(h, (uint16_t)nm.size());
    put32(h, o.attr);
    if (flags & 0x0100) {
      put32(h, o.hi_pack);
      put32(h, o.hi_unp);
    }
    h.insert(h.end(), nm.begin(), nm.end());
    h.insert(h.end(), o.ext_time.begin(), o.ext_time.end());
    size_t crc_end = o.comment.empty() ? 0 : h.size() + 2;
    h.insert(h.end(), o.comment.begin(), o.comment.end());
    block(h, crc_end, o.bad_head_crc);
    out.insert(out.end(), pk.begin(), pk.end());
  }
  void raw_block(uint8_t type, uint16_t flags, uint16_t hs, const std::vector<uint8_t> &rest) {
    std::vector<uint8_t> h = {type};
    put16(h, flags);
    put16(h, hs);
    h.insert(h.end(), rest.begin(), rest.end());
    block(h);
  }
  void end() { raw_block(0x7B, 0, 7, {}); }
};

// Old layout ("RE~^") with stored members and the 16-bit checksum.
struct old_writer {
  std::vector<uint8_t> out;
  explicit old_writer(uint8_t flags = 0) {
    out = {0x52, 0x45, 0x7E, 0x5E};
    put16(out, 7);
    out.push_back(flags);
  }
  void file(const std::string &name, const std::vector<uint8_t> &data, uint8_t version = 2,
            uint8_t attr = 0x20, uint8_t flags = 0, bool bad_sum = false) {
    put32(out, (uint32_t)data.size());
    put32(out, (uint32_t)data.size());
    uint16_t sum = rar::rar_old_checksum(0, data.data(), data.size());
    put16(out, bad_sum ? sum ^ 1 : sum);
    put16(out, (uint16_t)(21 + name.size()));
    put32(out, 0);
    out.push_back(attr);
    out.push_back(flags);
    out.push_back(version);
    out.push_back((uint8_t)name.size());
    out.push_back(0);  // method 0: stored
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), data.begin(), data.end());
  }
};

// MSB-first bit writer.
struct bit_writer {
  std::vector<uint8_t> bytes;
  unsigned nbits = 0;
  void put(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (nbits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (nbits % 8));
      nbits++;
    }
  }
  void align() {
    while (nbits % 8) put(0, 1);
  }
  // A variable-length number of the filter records.
  void number(uint32_t v) {
    if (v < 16) {
      put(0, 2);
      put(v, 4);
    } else if (v < 256) {
      put(1, 2);
      put(v, 8);
    } else if (v < 65536) {
      put(2, 2);
      put(v, 16);
    } else {
      put(3, 2);
      put(v >> 16, 16);
      put(v & 0xFFFF, 16);
    }
  }
};

// Canonical codes for a list of code lengths, as the decoder's tables read them.
struct huff_code {
  std::vector<uint32_t> code;
  std::vector<uint8_t> len;
  explicit huff_code(const std::vector<uint8_t> &lengths) : code(lengths.size()), len(lengths) {
    unsigned count[16] = {};
    for (uint8_t l : lengths) count[l & 15]++;
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (int l = 1; l < 16; l++) {
      c = (c + count[l - 1]) << 1;
      next[l] = c;
    }
    for (size_t i = 0; i < lengths.size(); i++)
      if (lengths[i]) code[i] = next[lengths[i]]++;
  }
  void put(bit_writer &w, unsigned sym) const { w.put(code[sym], len[sym]); }
};

// Packed bytes in memory as the source, unpacked bytes into a vector.
struct mem_io : rar::rar_data_io {
  std::vector<uint8_t> in, out;
  size_t pos = 0;
  size_t limit = SIZE_MAX;  // sink refuses writes past this many bytes
  int read(uint8_t *buf, int n) override {
    size_t k = in.size() - pos;
    if ((size_t)n < k) k = (size_t)n;
    memcpy(buf, in.data() + pos, k);
    pos += k;
    return (int)k;
  }
  bool write(const uint8_t *buf, size_t n) override {
    if (out.size() + n > limit) return false;
    out.insert(out.end(), buf, buf + n);
    return true;
  }
};

}  // namespace rartest
