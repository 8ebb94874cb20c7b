// Test-side writer of "-lh5-" streams and VTX files, for the VTX tests and benchmark.
// The writer takes tokens (literals and matches) and sends them in blocks whose three
// codes it chooses itself: complete codes, flat or deliberately deep (lengths up to 16,
// so the decoder's long-code trees and the 7+ length extension are used).
#pragma once
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vtxpack {

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc_ = uint8_t((acc_ << 1) | ((value >> i) & 1));
      if (++n_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  std::vector<uint8_t> finish() const {
    std::vector<uint8_t> v = out_;
    if (n_) v.push_back(uint8_t(acc_ << (8 - n_)));
    return v;
  }

 private:
  std::vector<uint8_t> out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

constexpr int kNC = 510, kNT = 19, kNP = 14;

// A literal (sym < 256) or a match of sym - 253 bytes copied from dist + 1 bytes back.
struct Token {
  uint16_t sym;
  uint16_t dist;
};
inline Token literal(uint8_t b) { return {b, 0}; }
inline Token match(int len, int back) { return {uint16_t(len + 253), uint16_t(back - 1)}; }

enum class Shape { Flat, Deep };

inline int ceil_log2(uint32_t m) {
  int k = 0;
  while ((1u << k) < m) ++k;
  return k;
}

// Lengths of a complete code over the symbols with a non-zero count (most frequent first
// get the shortest codes). Fewer than two such symbols give all zeros: the caller sends
// the one-symbol form.
inline std::vector<uint8_t> code_lengths(const std::vector<uint32_t> &freq, Shape shape) {
  std::vector<int> used;
  for (size_t i = 0; i < freq.size(); ++i)
    if (freq[i]) used.push_back(int(i));
  std::vector<uint8_t> len(freq.size(), 0);
  const uint32_t m = uint32_t(used.size());
  if (m < 2) return len;
  std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return freq[a] > freq[b]; });
  // Deep: lengths 1..j for the first j symbols, then a flat code in the last 2^-j.
  uint32_t j = 0;
  if (shape == Shape::Deep)
    while (j < 7 && m - j > 1 && int(j + 1) + ceil_log2(m - j - 1) <= 16) ++j;
  for (uint32_t i = 0; i < j; ++i) len[used[i]] = uint8_t(i + 1);
  const uint32_t rest = m - j;
  const int k = ceil_log2(rest);
  const uint32_t shorter = (1u << k) - rest;  // codes of length k - 1
  for (uint32_t i = 0; i < rest; ++i)
    len[used[j + i]] = uint8_t(j + (i < shorter ? k - 1 : k));
  return len;
}

// Canonical codes for the lengths, as the decoder assigns them.
inline std::vector<uint32_t> canonical_codes(const std::vector<uint8_t> &len) {
  uint32_t count[17] = {}, next[18] = {};
  for (uint8_t l : len) ++count[l];
  count[0] = 0;
  for (int l = 1; l <= 16; ++l) next[l + 1] = next[l] + (count[l] << (16 - l));
  std::vector<uint32_t> code(len.size(), 0);
  for (size_t i = 0; i < len.size(); ++i)
    if (len[i]) {
      code[i] = next[len[i]] >> (16 - len[i]);
      next[len[i]] += 1u << (16 - len[i]);
    }
  return code;
}

struct Code {
  std::vector<uint8_t> len;
  std::vector<uint32_t> code;
  int single = -1;  // the one symbol of a one-symbol code
  void put(BitWriter &w, int sym) const {
    if (single < 0) w.put(code[sym], len[sym]);
  }
};

inline Code make_code(const std::vector<uint32_t> &freq, Shape shape) {
  Code c;
  c.len = code_lengths(freq, shape);
  c.code = canonical_codes(c.len);
  if (std::all_of(c.len.begin(), c.len.end(), [](uint8_t l) { return l == 0; })) {
    c.single = 0;
    for (size_t i = 0; i < freq.size(); ++i)
      if (freq[i]) c.single = int(i);
  }
  return c;
}

inline int last_nonzero(const std::vector<uint8_t> &len) {
  int n = int(len.size());
  while (n > 0 && len[n - 1] == 0) --n;
  return n;
}

// A code-length or distance code: count, 3-bit lengths with the 7+ extension, and after
// length number `special` a 2-bit count of zero lengths.
inline void put_pt(BitWriter &w, const Code &c, int nbit, int special) {
  if (c.single >= 0) {
    w.put(0, nbit);
    w.put(uint32_t(c.single), nbit);
    return;
  }
  const int n = last_nonzero(c.len);
  w.put(uint32_t(n), nbit);
  for (int i = 0; i < n;) {
    const int l = c.len[i++];
    if (l < 7) {
      w.put(uint32_t(l), 3);
    } else {
      w.put(7, 3);
      for (int k = 7; k < l; ++k) w.put(1, 1);
      w.put(0, 1);
    }
    if (i == special) {
      int z = 0;
      while (z < 3 && i + z < n && c.len[i + z] == 0) ++z;
      w.put(uint32_t(z), 2);
      i += z;
    }
  }
}

// The literal/length lengths as code-length symbols: 0 one zero, 1 3-18 zeros (4 bits),
// 2 20-531 zeros (9 bits), c + 2 a length c. Each item: symbol and its extra bits.
inline std::vector<std::array<uint32_t, 3>> c_len_items(const std::vector<uint8_t> &len) {
  std::vector<std::array<uint32_t, 3>> items;  // symbol, extra value, extra bits
  const int n = last_nonzero(len);
  for (int i = 0; i < n;) {
    if (len[i]) {
      items.push_back({uint32_t(len[i] + 2), 0, 0});
      ++i;
      continue;
    }
    int run = 0;
    while (i + run < n && len[i + run] == 0) ++run;
    i += run;
    while (run > 0) {
      if (run >= 20) {
        const int r = std::min(run, 531);
        items.push_back({2, uint32_t(r - 20), 9});
        run -= r;
      } else if (run >= 3 && run != 19) {
        items.push_back({1, uint32_t(run - 3), 4});
        run = 0;
      } else {
        items.push_back({0, 0, 0});
        --run;
      }
    }
  }
  return items;
}

inline int distance_symbol(uint32_t d) {
  int k = 0;
  while (d >> k) ++k;
  return k;  // 0 for d = 0, else the bit length of d
}

struct BlockShapes {
  Shape t = Shape::Flat, c = Shape::Flat, p = Shape::Flat;
};

// One block of at most 65535 tokens.
inline void put_block(BitWriter &w, const Token *tok, size_t n, BlockShapes shapes) {
  std::vector<uint32_t> cf(kNC, 0), pf(kNP, 0);
  for (size_t i = 0; i < n; ++i) {
    ++cf[tok[i].sym];
    if (tok[i].sym >= 256) ++pf[distance_symbol(tok[i].dist)];
  }
  const Code c = make_code(cf, shapes.c);
  std::vector<std::array<uint32_t, 3>> items;
  std::vector<uint32_t> tf(kNT, 0);
  if (c.single < 0) {
    items = c_len_items(c.len);
    for (auto &it : items) ++tf[it[0]];
  }
  const Code t = make_code(tf, shapes.t);
  const Code p = make_code(pf, shapes.p);

  w.put(uint32_t(n), 16);
  put_pt(w, t, 5, 3);
  if (c.single >= 0) {
    w.put(0, 9);
    w.put(uint32_t(c.single), 9);
  } else {
    w.put(uint32_t(last_nonzero(c.len)), 9);
    for (auto &it : items) {
      t.put(w, int(it[0]));
      w.put(it[1], int(it[2]));
    }
  }
  put_pt(w, p, 4, -1);
  for (size_t i = 0; i < n; ++i) {
    c.put(w, tok[i].sym);
    if (tok[i].sym < 256) continue;
    const int ps = distance_symbol(tok[i].dist);
    p.put(w, ps);
    if (ps > 1) w.put(tok[i].dist - (1u << (ps - 1)), ps - 1);
  }
}

inline std::vector<uint8_t> encode_tokens(const std::vector<Token> &tokens, BlockShapes shapes = {},
                                          size_t block = 65535) {
  BitWriter w;
  for (size_t at = 0; at < tokens.size(); at += block)
    put_block(w, tokens.data() + at, std::min(block, tokens.size() - at), shapes);
  return w.finish();
}

// Greedy LZ77 over an 8 KB window (hash of three bytes, a short chain).
inline std::vector<Token> tokenize(const std::vector<uint8_t> &data, bool matches = true) {
  std::vector<Token> out;
  const size_t n = data.size();
  std::vector<int32_t> head(1 << 15, -1), prev(n, -1);
  auto hash = [&](size_t i) {
    return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & 0x7FFF;
  };
  auto insert = [&](size_t i) {
    if (i + 2 >= n) return;
    const int h = hash(i);
    prev[i] = head[h];
    head[h] = int32_t(i);
  };
  for (size_t i = 0; i < n;) {
    size_t best = 0, best_back = 0;
    if (matches && i + 2 < n) {
      int chain = 16;
      for (int32_t j = head[hash(i)]; j >= 0 && chain-- > 0; j = prev[j]) {
        const size_t back = i - size_t(j);
        if (back > 8192) break;
        size_t l = 0;
        while (l < 256 && i + l < n && data[j + l] == data[i + l]) ++l;
        if (l > best) {
          best = l;
          best_back = back;
        }
      }
    }
    if (best >= 3) {
      out.push_back(match(int(best), int(best_back)));
      for (size_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      out.push_back(literal(data[i]));
      insert(i);
      ++i;
    }
  }
  return out;
}

inline std::vector<uint8_t> pack(const std::vector<uint8_t> &data, bool matches = true) {
  return encode_tokens(tokenize(data, matches));
}

using Frame = std::array<uint8_t, 14>;

// A VTX file: header fields, texts and frames of registers R0-R13.
struct VtxFile {
  std::string id = "ay";
  uint8_t stereo = 1;
  uint16_t loop = 0;
  int32_t clock = 1773400;
  uint8_t frequency = 50;
  uint16_t year = 2001;
  std::string title = "Title", author = "Author", from = "From", tracker = "Tracker",
              comment = "Comment";
  std::vector<Frame> frames;
  static constexpr int64_t kNoOverride = INT64_MIN;
  int64_t size_override = kNoOverride;  // unpacked size to write instead of 14 * frames

  std::vector<uint8_t> planes() const {
    const size_t f = frames.size();
    std::vector<uint8_t> p(14 * f);
    for (size_t r = 0; r < 14; ++r)
      for (size_t i = 0; i < f; ++i) p[r * f + i] = frames[i][r];
    return p;
  }
  // "ay"/"ym" dumps: a 16-byte header with the year and five texts. "AY"/"YM" dumps: a
  // 14-byte header without the year, then the title and the author only.
  bool has_year() const { return id.empty() || id[0] == 'a' || id[0] == 'y'; }
  std::vector<uint8_t> header() const {
    const bool year_field = has_year();
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), id.data(), std::min<size_t>(2, id.size()));
    b[2] = stereo;
    b[3] = uint8_t(loop);
    b[4] = uint8_t(loop >> 8);
    for (int i = 0; i < 4; ++i) b[5 + i] = uint8_t(uint32_t(clock) >> (8 * i));
    b[9] = frequency;
    const int size_at = year_field ? 12 : 10;
    if (year_field) {
      b[10] = uint8_t(year);
      b[11] = uint8_t(year >> 8);
    } else {
      b.resize(14);
    }
    const uint32_t size = uint32_t(size_override != kNoOverride ? size_override : int64_t(14 * frames.size()));
    for (int i = 0; i < 4; ++i) b[size_t(size_at + i)] = uint8_t(size >> (8 * i));
    std::vector<const std::string *> texts = {&title, &author};
    if (year_field) texts.insert(texts.end(), {&from, &tracker, &comment});
    for (const std::string *t : texts) {
      b.insert(b.end(), t->begin(), t->end());
      b.push_back(0);
    }
    return b;
  }
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b = header();
    const std::vector<uint8_t> packed = pack(planes());
    b.insert(b.end(), packed.begin(), packed.end());
    return b;
  }
};

// A frame with tone periods, mixer, amplitudes, envelope period and shape.
inline Frame frame(int ta, int tb, int tc, int noise, int mixer, int aa, int ab, int ac,
                   int env_period = 0, int shape = 0xFF) {
  return {uint8_t(ta), uint8_t(ta >> 8), uint8_t(tb), uint8_t(tb >> 8), uint8_t(tc),
          uint8_t(tc >> 8), uint8_t(noise), uint8_t(mixer), uint8_t(aa), uint8_t(ab),
          uint8_t(ac), uint8_t(env_period), uint8_t(env_period >> 8), uint8_t(shape)};
}

// A level-0 LHA archive member as packed files in circulation are laid out: header size,
// header checksum, "-lh5-" at 2, packed and unpacked sizes, a time, attribute 0x20, level
// 0, the name, the CRC-16 of the unpacked bytes, then the stream.
inline std::vector<uint8_t> lha_level0(const std::vector<uint8_t> &stream,
                                       const std::vector<uint8_t> &unpacked, const std::string &name) {
  std::vector<uint8_t> b(22, 0);
  b[0] = uint8_t(22 + name.size());
  std::memcpy(b.data() + 2, "-lh5-", 5);
  for (int i = 0; i < 4; ++i) b[size_t(7 + i)] = uint8_t(stream.size() >> (8 * i));
  for (int i = 0; i < 4; ++i) b[size_t(11 + i)] = uint8_t(unpacked.size() >> (8 * i));
  b[15] = 0x5B, b[16] = 0x17, b[17] = 0x76, b[18] = 0x27;
  b[19] = 0x20;
  b[21] = uint8_t(name.size());
  b.insert(b.end(), name.begin(), name.end());
  uint16_t crc = 0;
  for (uint8_t c : unpacked) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  b.push_back(uint8_t(crc));
  b.push_back(uint8_t(crc >> 8));
  uint8_t sum = 0;
  for (size_t i = 2; i < size_t(b[0]) + 2; ++i) sum = uint8_t(sum + b[i]);
  b[1] = sum;
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// The names of the files in a folder (the real files beside the clone), sorted.
inline std::vector<std::string> folder_files(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vtxpack
