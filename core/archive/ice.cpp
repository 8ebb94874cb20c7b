// ICE 2.40 depacker. Every packed byte taken lies in [in, in + P), every byte stored in
// [out, out + U), and every match source inside the output already written.
#include "archive/ice.h"

namespace {

// Unpacks ICE data backwards: control bits and literal bytes come from one pointer moving down
// through the input, while output is stored from its end towards its start. ice_depack alternates
// literal runs with matches copied from higher, already written addresses, then may rearrange the
// result in a bit-plane pass. Bits remembers running out of input, so its callers can read several
// fields before testing failed.
inline uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Bits {
  const uint8_t *in;  // lowest byte that may be taken
  const uint8_t *p;   // last byte taken
  uint32_t reservoir;
  bool failed;

  int bit() {
    reservoir <<= 1;
    int b = int(reservoir >> 8) & 1;
    reservoir &= 0xFF;
    // The lowest set bit of the reservoir is an end marker. When shifting it out leaves zero, the
    // bit in b was the marker and a new byte is needed. Byte 0xA0 then yields 1 and leaves 0x41:
    // seven more bits and a new marker.
    if (!reservoir) {
      if (p <= in) {
        failed = true;
        return 0;
      }
      uint32_t next = *--p;
      b = int(next >> 7);
      reservoir = (next << 1 | 1) & 0xFF;
    }
    return b;
  }

  uint32_t bits(int k) {
    uint32_t v = 0;
    while (k--) v = v << 1 | uint32_t(bit());
    return v;
  }
};

// Literal-run classes 4 down to 0: bits read, go-on value, base.
struct LiteralClass {
  int bits;
  uint32_t go_on, base;
};
// A value equal to go_on moves to the next class. With count = value + base + 1, the classes cover
// 2..4, 5..7, 8..14, 15..269 and 270..33037; the last one accepts all its values.
constexpr LiteralClass kLiteralClasses[5] = {
    {2, 3, 1}, {2, 3, 4}, {3, 7, 7}, {8, 255, 14}, {15, 32767, 269}};

}  // namespace

int32_t ice_depacked_size(const uint8_t *header, int32_t *available) {
  if (be32(header) != 0x49434521u) return -1;
  if (available && *available && *available < 12) return -1;
  uint32_t packed = be32(header + 4), unpacked = be32(header + 8);
  if (packed < 12) return -2;
  int32_t result = int32_t(unpacked);
  if (available) {
    int32_t given = *available;
    *available = int32_t(packed - 12);
    // The complement reports a size mismatch yet keeps U recoverable: U = 1000 gives -1001.
    if (given && uint32_t(given) + 12 != packed) result = int32_t(~unpacked);
  }
  return result;
}

int ice_is_magic(const uint8_t *header) { return ice_depacked_size(header, nullptr) > 0; }

int ice_version() { return 240; }

int ice_depack(uint8_t *out, const uint8_t *in) {
  if (be32(in) != 0x49434521u) return -1;
  uint32_t packed = be32(in + 4), unpacked = be32(in + 8);
  if (packed < 12) return -1;
  uint8_t *const end = out + unpacked;
  uint8_t *o = end;
  // The last packed byte starts the reservoir and carries its own end marker.
  Bits b{in, in + packed - 1, in[packed - 1], false};

  for (;;) {
    if (b.bit()) {
      uint32_t count = 1;
      if (b.bit()) {
        uint32_t value = 0;
        const LiteralClass *c = kLiteralClasses;
        for (int i = 0; i < 5; ++i, ++c) {
          value = b.bits(c->bits);
          if (value != c->go_on || i == 4) break;
        }
        count = value + c->base + 1;
      }
      // Literals are taken straight from the input below the current control byte; bits still in
      // the reservoir remain for later.
      if (b.failed || count > uint32_t(o - out) || count > uint32_t(b.p - in)) return -1;
      while (count--) *--o = *--b.p;
      if (o == out) break;
    } else if (o == out) {
      break;
    }
    if (b.failed) return -1;

    // Match length n: classes 3, 2, 1, 0 and -1.
    uint32_t n;
    if (!b.bit()) n = 0;
    else if (!b.bit()) n = 1;
    else if (!b.bit()) n = 2 + b.bits(1);
    else if (!b.bit()) n = 4 + b.bits(2);
    else n = 8 + b.bits(10);

    int32_t offset;
    if (n == 0) {
      offset = b.bit() ? int32_t(b.bits(9)) + 63 : int32_t(b.bits(6)) - 1;
    } else if (!b.bit()) {
      offset = int32_t(b.bits(8)) + 31;
    } else if (!b.bit()) {
      offset = int32_t(b.bits(5)) - 1;
    } else {
      offset = int32_t(b.bits(12)) + 287;
    }
    // Makes the distance below exactly 1, so the match repeats the last byte written. Other
    // offsets give length + offset: n = 3 and offset 10 copy 5 bytes from 15 higher.
    if (offset < 0) offset = -1 - int32_t(n);
    if (b.failed) return -1;
    uint32_t length = n + 2, distance = uint32_t(int32_t(n) + offset + 2);
    // Each source byte (o - 1 + distance) must already be written: below end.
    if (length > uint32_t(o - out) || distance > uint32_t(end - o)) return -1;
    for (uint32_t i = 0; i < length; ++i) {
      --o;
      o[0] = o[distance];
    }
  }

  if (b.bit()) {
    // Bit-plane pass: the count register shares the reservoir.
    b.reservoir = 0x9F;
    // Drops the leading 1 of 0x9F. The next six bits, 001111, come from the same value and the
    // other ten from the input, so blocks lies in 15361..16384.
    b.bit();
    uint32_t blocks = b.bits(16) + 1;
    if (b.failed) return -1;
    uint8_t *block = end;
    while (blocks--) {
      if (uint32_t(block - out) < 8) return -1;
      block -= 8;
      uint32_t planes[4] = {0, 0, 0, 0};
      for (int w = 3; w >= 0; --w) {
        uint32_t word = uint32_t(block[2 * w]) << 8 | block[2 * w + 1];
        for (int g = 0; g < 4; ++g)
          for (int k = 0; k < 4; ++k) {
            // Bits are dealt to the four planes in turn, last word first, so each plane collects
            // four bits per word. The top bit of word 3 ends as the top bit of planes[0]. All four
            // words are read before the block is overwritten.
            planes[k] = planes[k] << 1 | (word >> 15 & 1);
            word = (word << 1) & 0xFFFF;
          }
      }
      for (int k = 0; k < 4; ++k) {
        block[2 * k] = uint8_t(planes[k] >> 8);
        block[2 * k + 1] = uint8_t(planes[k]);
      }
    }
  }
  return b.failed ? -1 : 0;
}
