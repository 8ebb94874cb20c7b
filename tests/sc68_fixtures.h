// Fixture builders for the SNDH and SC68 tests and benchmark: small 68000 replays as
// words, an SNDH wrapper, an SC68 chunk writer and an ICE packer (literal runs,
// matches and the bit-plane form), written from the packed format, not from the
// depacker, so that the depacker is not its own oracle.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace sc68fx {

using Bytes = std::vector<uint8_t>;

inline Bytes words(std::initializer_list<uint16_t> w) {
  Bytes b;
  for (uint16_t v : w) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  return b;
}

// Replays: init at +0, stop at +4, play at +8 (one call per frame), position independent.
// YM voice A at period 284 / d0 (440.1 Hz for d0 = 1, 880.3 Hz for 2), level 15.
inline Bytes tone_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0036, 0x223C, 0x0000, 0x011C, 0x82C0, 0x41F8, 0x8800,
    0x10BC, 0x0000, 0x1141, 0x0002, 0xE049, 0x10BC, 0x0001, 0x1141, 0x0002, 0x10BC, 0x0007, 0x117C,
    0x003E, 0x0002, 0x10BC, 0x0008, 0x117C, 0x000F, 0x0002, 0x4E75, 0x4E75,
  });
}

// MFP timer A (prescale 4, data 192: 3200 interrupts a second) set up through XBIOS
// Xbtimer; its handler flips YM voice A's level between 0 and 15 (a 1600 Hz square).
inline Bytes xbtimer_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0038, 0x41F8, 0x8800, 0x10BC, 0x0007, 0x117C, 0x003F,
    0x0002, 0x487A, 0x0028, 0x3F3C, 0x00C0, 0x3F3C, 0x0001, 0x3F3C, 0x0000, 0x3F3C, 0x001F, 0x4E4E,
    0x4FEF, 0x000C, 0x08F8, 0x0005, 0xFA07, 0x08F8, 0x0005, 0xFA13, 0x4E75, 0x4E75, 0x3F00, 0x11FC,
    0x0008, 0x8800, 0x1038, 0x8800, 0x0A00, 0x000F, 0x11C0, 0x8802, 0x301F, 0x4E73,
  });
}

// The same timer programmed directly: vector at $134, TADR, TACR, IERA and IMRA.
inline Bytes mfp_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0032, 0x41F8, 0x8800, 0x10BC, 0x0007, 0x117C, 0x003F,
    0x0002, 0x43FA, 0x0022, 0x21C9, 0x0134, 0x11FC, 0x00C0, 0xFA1F, 0x11FC, 0x0001, 0xFA19, 0x08F8,
    0x0005, 0xFA07, 0x08F8, 0x0005, 0xFA13, 0x4E75, 0x4E75, 0x3F00, 0x11FC, 0x0008, 0x8800, 0x1038,
    0x8800, 0x0A00, 0x000F, 0x11C0, 0x8802, 0x301F, 0x4E73,
  });
}

// Paula voices 0 (left, volume 64) and 1 (right, volume 16) on a 2-byte square, period
// 4066 (440.2 Hz).
inline Bytes paula_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0042, 0x43FA, 0x0040, 0x2009, 0x41F9, 0x00DF, 0xF0A0,
    0x2080, 0x317C, 0x0001, 0x0004, 0x317C, 0x0FE2, 0x0006, 0x317C, 0x0040, 0x0008, 0x2140, 0x0010,
    0x317C, 0x0001, 0x0014, 0x317C, 0x0FE2, 0x0016, 0x317C, 0x0010, 0x0018, 0x33FC, 0x8203, 0x00DF,
    0xF096, 0x4E75, 0x4E75, 0x649C,
  });
}

// STE DMA sound, mono at 50066 Hz, looping a 114-byte square of +100/-100.
inline Bytes ste_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0040, 0x43FA, 0x003E, 0x2009, 0x41F8, 0x8900, 0x1140,
    0x0007, 0xE088, 0x1140, 0x0005, 0xE088, 0x1140, 0x0003, 0x43FA, 0x0096, 0x2009, 0x1140, 0x0013,
    0xE088, 0x1140, 0x0011, 0xE088, 0x1140, 0x000F, 0x117C, 0x0083, 0x0021, 0x117C, 0x0003, 0x0001,
    0x4E75, 0x4E75, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464,
    0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464,
    0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x649C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C,
    0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C,
    0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C,
  });
}

// A play routine that never returns, and an init that never returns.
inline Bytes runaway_play_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0004, 0x4E75, 0x60FE,
  });
}
inline Bytes runaway_init_replay() {
  return words({
    0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0004, 0x60FE, 0x4E75,
  });
}

// ---- SNDH ---------------------------------------------------------------------------

// An SNDH program: three branches to the replay's entries, "SNDH", the tags, "HDNS"
// and the replay (at an even offset).
inline Bytes sndh(const std::string &tags, const Bytes &replay) {
  Bytes b(12, 0);
  const std::string head = "SNDH" + tags + "HDNS";
  b.insert(b.end(), head.begin(), head.end());
  if (b.size() & 1) b.push_back(0);
  uint16_t disp = uint16_t(b.size() - 2);
  for (int k = 0; k < 3; ++k) {
    b[4 * k] = 0x60;
    b[4 * k + 1] = 0x00;
    b[4 * k + 2] = uint8_t(disp >> 8);
    b[4 * k + 3] = uint8_t(disp);
  }
  b.insert(b.end(), replay.begin(), replay.end());
  return b;
}

// A text tag with its terminating zero.
inline std::string tag(const std::string &name, const std::string &text) {
  return name + text + std::string(1, '\0');
}

// ---- SC68 ---------------------------------------------------------------------------

constexpr char kHeader[] = "SC68 Music-file / (c) Vandermoltrixcape / Brimvolk-Qa  ";

// Chunks of an SC68 file; file() adds the 56-byte header and the base chunk.
struct Sc68 {
  Bytes body;
  Sc68 &chunk(const char *id, const Bytes &data, bool pad = true) {
    uint32_t n = uint32_t(data.size());
    uint32_t stored = pad ? (n + 1) & ~1u : n;
    const uint8_t h[8] = {'S', 'C', uint8_t(id[0]), uint8_t(id[1]), uint8_t(stored),
                          uint8_t(stored >> 8), uint8_t(stored >> 16), uint8_t(stored >> 24)};
    body.insert(body.end(), h, h + 8);
    body.insert(body.end(), data.begin(), data.end());
    if (stored > n) body.push_back(0);
    return *this;
  }
  Sc68 &text(const char *id, const std::string &s) {
    Bytes d(s.begin(), s.end());
    d.push_back(0);
    return chunk(id, d);
  }
  Sc68 &u32(const char *id, uint32_t v) {
    return chunk(id, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  Sc68 &mu() { return chunk("MU", {}); }
  Bytes file() const {
    const uint32_t size = uint32_t(body.size() + 8);
    Bytes f(64 + body.size());
    std::memcpy(f.data(), kHeader, 56);
    const uint8_t h[8] = {'S', 'C', '6', '8', uint8_t(size), uint8_t(size >> 8),
                          uint8_t(size >> 16), uint8_t(size >> 24)};
    std::memcpy(f.data() + 56, h, 8);
    if (!body.empty()) std::memcpy(f.data() + 64, body.data(), body.size());
    return f;
  }
};

// ---- ICE packer ---------------------------------------------------------------------

// The packed byte stream in the order the depacker takes it: bits from the top of the
// last byte (7 bits above its end marker), then 8 bits from each further bit byte;
// literal bytes are taken from the next byte down when the depacker copies them.
struct IceBits {
  Bytes bytes;  // in the order taken (0 = the last packed byte)
  int cur = -1, filled = 0, cap = 0;
  void bit(int b) {
    if (cur < 0 || filled == cap) {
      cur = int(bytes.size());
      bytes.push_back(0);
      filled = 0;
      cap = cur == 0 ? 7 : 8;
    }
    if (b) bytes[size_t(cur)] |= uint8_t(0x80 >> filled);
    ++filled;
  }
  void bits(uint32_t v, int k) {
    for (int i = k - 1; i >= 0; --i) bit(int(v >> i) & 1);
  }
  void literal(uint8_t v) { bytes.push_back(v); }
  // The bit-plane flag's count register replaces the reservoir: its unread bits go.
  void drop_reservoir() { filled = cap; }
  Bytes finish(uint32_t unpacked) const {
    Bytes out(12 + bytes.size(), 0);
    const uint32_t packed = uint32_t(out.size());
    std::memcpy(out.data(), "ICE!", 4);
    for (int i = 0; i < 4; ++i) {
      out[4 + i] = uint8_t(packed >> (24 - 8 * i));
      out[8 + i] = uint8_t(unpacked >> (24 - 8 * i));
    }
    for (size_t k = 0; k < bytes.size(); ++k) out[out.size() - 1 - k] = bytes[k];
    if (!bytes.empty()) out[out.size() - 1] |= 1;  // end marker of the first reservoir
    return out;
  }

  // A literal run of count (1..33037) bytes, taken from data below position o.
  void literal_run(const Bytes &data, size_t o, uint32_t count) {
    bit(1);
    if (count == 1) {
      bit(0);
    } else {
      bit(1);
      if (count <= 4) {
        bits(count - 2, 2);
      } else if (count <= 7) {
        bits(3, 2), bits(count - 5, 2);
      } else if (count <= 14) {
        bits(3, 2), bits(3, 2), bits(count - 8, 3);
      } else if (count <= 269) {
        bits(3, 2), bits(3, 2), bits(7, 3), bits(count - 15, 8);
      } else {
        bits(3, 2), bits(3, 2), bits(7, 3), bits(255, 8), bits(count - 270, 15);
      }
    }
    for (uint32_t i = 0; i < count; ++i) literal(data[o - 1 - i]);
  }

  // A match of length (2..1033) at distance dist (valid by match_ok).
  void match(uint32_t length, uint32_t dist) {
    const uint32_t n = length - 2;
    if (n == 0) bit(0);
    else if (n == 1) bit(1), bit(0);
    else if (n <= 3) bits(6, 3), bits(n - 2, 1);
    else if (n <= 7) bits(14, 4), bits(n - 4, 2);
    else bits(15, 4), bits(n - 8, 10);
    if (n == 0) {
      if (dist <= 64) bit(0), bits(dist - 1, 6);  // offset dist - 2, stored + 1
      else bit(1), bits(dist - 65, 9);
      return;
    }
    if (dist == 1) {
      bit(1), bit(0), bits(0, 5);  // offset -1: repeat the last byte
      return;
    }
    uint32_t offset = dist - n - 2;
    if (offset <= 30) bit(1), bit(0), bits(offset + 1, 5);
    else if (offset <= 286) bit(0), bits(offset - 31, 8);
    else bit(1), bit(1), bits(offset - 287, 12);
  }
};

inline bool match_ok(uint32_t length, uint32_t dist) {
  const uint32_t n = length - 2;
  if (n == 0) return dist >= 1 && dist <= 576;
  return dist == 1 || (dist >= n + 2 && dist <= n + 2 + 4382);
}

// The bit-plane pass's inverse on one 8-byte block: the depacker reads words 3 to 0 and
// deals their bits out in fours to planes 0 to 3.
inline void unplane_block(uint8_t *block) {
  uint16_t q[4], w[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4; ++k) q[k] = uint16_t(block[2 * k] << 8 | block[2 * k + 1]);
  for (int s = 0; s < 64; ++s) {
    int plane = s % 4, bitpos = 15 - s / 4;
    int b = (q[plane] >> bitpos) & 1;
    int word = 3 - s / 16, wpos = 15 - s % 16;
    w[word] = uint16_t(w[word] | (b << wpos));
  }
  for (int k = 0; k < 4; ++k) {
    block[2 * k] = uint8_t(w[k] >> 8);
    block[2 * k + 1] = uint8_t(w[k]);
  }
}

// Packs data (greedy matches over hash chains); with bitplane the data must hold at
// least 122,888 bytes. Empty when a literal run would exceed 33037 bytes.
inline Bytes ice_pack(Bytes data, bool bitplane = false) {
  const size_t u = data.size();
  uint32_t low10 = 0;
  if (bitplane) {
    if (u < 0x3C01 * 8) return {};
    low10 = uint32_t(std::min<size_t>(1023, u / 8 - 0x3C01));
    const size_t blocks = 0x3C00 + low10 + 1;
    for (size_t b = 0; b < blocks; ++b) unplane_block(&data[u - 8 * (b + 1)]);
  }
  IceBits s;
  std::vector<int64_t> head(65536, -1), next(u + 1, -1);
  auto insert = [&](size_t q) {
    if (q < 1) return;
    uint32_t key = uint32_t(data[q]) << 8 | data[q - 1];
    next[q] = head[key];
    head[key] = int64_t(q);
  };
  size_t o = u, run_start = u;
  uint32_t lit = 0;
  while (o > 0) {
    uint32_t best_len = 0, best_dist = 0;
    if (o >= 2) {
      uint32_t key = uint32_t(data[o - 1]) << 8 | data[o - 2];
      int tries = 48;
      for (int64_t q = head[key]; q >= 0 && tries--; q = next[size_t(q)]) {
        uint32_t dist = uint32_t(size_t(q) - (o - 1));
        if (dist > 4382 + 1033 + 2) break;
        uint32_t len = 0, max = uint32_t(std::min<size_t>(1033, o));
        while (len < max && data[o - 1 - len] == data[size_t(q) - len]) ++len;
        if (dist > 1 && len > dist) len = dist;
        while (len >= 2 && !match_ok(len, dist)) --len;
        if (len >= 2 && len > best_len) best_len = len, best_dist = dist;
      }
    }
    if (best_len >= 2) {
      if (lit) s.literal_run(data, run_start, lit);
      else s.bit(0);
      s.match(best_len, best_dist);
      for (size_t q = o; q-- > o - best_len;) insert(q);
      o -= best_len;
      lit = 0;
    } else {
      if (!lit) run_start = o;
      if (++lit > 33037) return {};
      insert(--o);
    }
  }
  if (lit) s.literal_run(data, run_start, lit);
  else s.bit(0);
  if (bitplane) {
    s.bit(1);
    s.drop_reservoir();
    s.bits(low10, 10);
  } else {
    s.bit(0);
  }
  return s.finish(uint32_t(u));
}

}  // namespace sc68fx
