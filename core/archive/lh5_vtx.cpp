// "-lh5-" decoding for the VTX engine: LZ77 over an 8 KB window, three static Huffman
// codes sent per block (code lengths, literals/lengths, distances).
#include "archive/lh5_vtx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kWindowBits = 13;
constexpr int kWindowSize = 1 << kWindowBits;  // 8192
constexpr int kWindowMask = kWindowSize - 1;
constexpr int kMaxMatch = 256;
constexpr int kThreshold = 3;
constexpr int kNC = 256 + kMaxMatch - kThreshold + 1;  // 510 literal/length symbols
constexpr int kNT = 19;                                // code-length symbols
constexpr int kNP = kWindowBits + 1;                   // 14 distance symbols
constexpr int kTBit = 5;                               // bits of the code-length count
constexpr int kCBit = 9;                               // bits of the literal/length count
constexpr int kPBit = 4;                               // bits of the distance count
constexpr int kCTableBits = 12;
constexpr int kPTableBits = 8;
constexpr int kMaxCodeLength = 16;
constexpr int kPTLenSize = kNT > kNP ? kNT : kNP;
constexpr int kTreeSize = 2 * kNC - 1;
constexpr uint16_t kEmpty = 0xFFFF;  // table slot or tree child not yet assigned

// Packed input: the top `bits` bits of `buf` are the next ones; past the end come zeros.
struct Bits {
  const uint8_t *in;
  int32_t left;
  uint64_t buf;
  int bits;

  void refill() {
    while (bits <= 56) {
      uint64_t b = 0;
      if (left > 0) {
        b = *in++;
        --left;
      }
      buf |= b << (56 - bits);
      bits += 8;
    }
  }
  uint32_t peek16() {
    if (bits < 16) refill();
    return uint32_t(buf >> 48);
  }
  void drop(int n) {  // n <= 16
    if (bits < n) refill();
    buf <<= n;
    bits -= n;
  }
  uint32_t get(int n) {  // n <= 16
    if (n == 0) return 0;
    if (bits < n) refill();
    const uint32_t v = uint32_t(buf >> (64 - n));
    buf <<= n;
    bits -= n;
    return v;
  }
};

// Code lengths and lookup tables of the three codes; the code-length and distance codes
// share theirs, one being read after the other has served.
struct State {
  uint8_t c_len[kNC];
  uint8_t pt_len[kPTLenSize];
  uint16_t c_table[1 << kCTableBits];
  uint16_t pt_table[1 << kPTableBits];
  uint16_t left[kTreeSize];
  uint16_t right[kTreeSize];
  int c_single;  // the literal/length symbol of a one-symbol code, else -1
};
State s;

// Canonical Huffman lookup table from code lengths: codes up to table_bits long fill
// their slots directly, longer ones hang below their slot in the left/right tree.
// False when the lengths do not describe one complete code.
bool make_table(int nchar, const uint8_t *bitlen, int table_bits, uint16_t *table) {
  uint32_t count[kMaxCodeLength + 1] = {};
  for (int i = 0; i < nchar; ++i) {
    if (bitlen[i] > kMaxCodeLength) return false;
    ++count[bitlen[i]];
  }
  // start[len]: first code of that length, left-justified in 16 bits.
  uint32_t start[kMaxCodeLength + 2];
  start[1] = 0;
  for (int len = 1; len <= kMaxCodeLength; ++len)
    start[len + 1] = start[len] + (count[len] << (kMaxCodeLength - len));
  if (start[kMaxCodeLength + 1] != (1u << kMaxCodeLength)) return false;

  const int jut = kMaxCodeLength - table_bits;
  for (int i = 0; i < (1 << table_bits); ++i) table[i] = kEmpty;

  int avail = nchar;  // next free tree node
  for (int ch = 0; ch < nchar; ++ch) {
    const int len = bitlen[ch];
    if (len == 0) continue;
    const uint32_t code = start[len];
    start[len] += 1u << (kMaxCodeLength - len);
    if (len <= table_bits) {
      const uint32_t first = code >> jut, n = 1u << (table_bits - len);
      for (uint32_t i = 0; i < n; ++i) table[first + i] = uint16_t(ch);
      continue;
    }
    uint16_t *p = &table[code >> jut];
    for (int bit = jut - 1; bit >= kMaxCodeLength - len; --bit) {
      if (*p == kEmpty) {
        if (avail >= kTreeSize) return false;
        s.left[avail] = s.right[avail] = kEmpty;
        *p = uint16_t(avail++);
      }
      p = ((code >> bit) & 1) ? &s.right[*p] : &s.left[*p];
    }
    *p = uint16_t(ch);
  }
  return true;
}

// Looks up one symbol of a code whose table is table_bits wide; long codes go down the
// tree with the bits after the table's. Takes the symbol's bits.
inline int decode_symbol(Bits &in, const uint16_t *table, int table_bits, int nchar,
                         const uint8_t *len) {
  const uint32_t look = in.peek16();
  int j = table[look >> (16 - table_bits)];
  uint32_t mask = 1u << (15 - table_bits);
  while (j >= nchar) {
    if (j >= kTreeSize || !mask) {  // cannot happen with a complete code
      j = 0;
      break;
    }
    j = (look & mask) ? s.right[j] : s.left[j];
    mask >>= 1;
  }
  in.drop(len[j]);
  return j;
}

// The one-symbol form of a code: every lookup gives sym and takes no bits.
void single_symbol(uint8_t *len, int nchar, uint16_t *table, int table_bits, int sym) {
  std::memset(len, 0, size_t(nchar));
  for (int i = 0; i < (1 << table_bits); ++i) table[i] = uint16_t(sym);
}

// Code-length or distance code: a count of nbit bits, 3-bit lengths with the 7+ extension,
// and after length number `special` a 2-bit count of zero lengths.
bool read_pt_len(Bits &in, int nn, int nbit, int special) {
  const int n = int(in.get(nbit));
  if (n == 0) {
    const int c = int(in.get(nbit));
    if (c >= nn) return false;
    single_symbol(s.pt_len, nn, s.pt_table, kPTableBits, c);
    return true;
  }
  if (n > nn) return false;
  int i = 0;
  while (i < n) {
    int c = int(in.get(3));
    if (c == 7) {
      while (in.get(1)) {
        if (++c > kMaxCodeLength) return false;
      }
    }
    s.pt_len[i++] = uint8_t(c);
    if (i == special) {
      int zeros = int(in.get(2));
      while (zeros-- > 0 && i < nn) s.pt_len[i++] = 0;
    }
  }
  while (i < nn) s.pt_len[i++] = 0;
  return make_table(nn, s.pt_len, kPTableBits, s.pt_table);
}

// Literal/length code: a 9-bit count, then lengths sent through the code-length code,
// symbols 0, 1 and 2 standing for runs of zero lengths.
bool read_c_len(Bits &in) {
  s.c_single = -1;
  const int n = int(in.get(kCBit));
  if (n == 0) {
    const int c = int(in.get(kCBit));
    if (c >= kNC) return false;
    single_symbol(s.c_len, kNC, s.c_table, kCTableBits, c);
    s.c_single = c;
    return true;
  }
  if (n > kNC) return false;
  int i = 0;
  while (i < n) {
    const int c = decode_symbol(in, s.pt_table, kPTableBits, kNT, s.pt_len);
    if (c <= 2) {
      int run = c == 0 ? 1 : c == 1 ? int(in.get(4)) + 3 : int(in.get(9)) + 20;
      if (run > kNC - i) return false;
      while (run-- > 0) s.c_len[i++] = 0;
    } else {
      s.c_len[i++] = uint8_t(c - 2);
    }
  }
  while (i < kNC) s.c_len[i++] = 0;
  return make_table(kNC, s.c_len, kCTableBits, s.c_table);
}

// A block header; the symbol count read as 0 stands for 65536.
bool read_block_header(Bits &in, uint32_t &symbols) {
  symbols = in.get(16);
  if (symbols == 0) symbols = 0x10000;
  return read_pt_len(in, kNT, kTBit, 3) && read_c_len(in) && read_pt_len(in, kNP, kPBit, -1);
}

// The 8 KB window, appended to the output whenever it fills.
struct Window {
  uint8_t *buf;
  int pos;
  uint8_t *out;
  int32_t written;

  void flush() {
    std::memcpy(out + written, buf, size_t(pos));
    written += pos;
    pos = 0;
  }
  void put(uint8_t b) {
    buf[pos++] = b;
    if (pos == kWindowSize) flush();
  }
  void fill(uint8_t b, int32_t n) {
    while (n > 0) {
      const int chunk = n < kWindowSize - pos ? int(n) : kWindowSize - pos;
      std::memset(buf + pos, b, size_t(chunk));
      pos += chunk;
      n -= chunk;
      if (pos == kWindowSize) flush();
    }
  }
  // n bytes copied from dist bytes back (1 to 8192), as one byte at a time would.
  void copy(int dist, int32_t n) {
    int from = (pos - dist) & kWindowMask;
    while (n > 0) {
      int chunk = kWindowSize - (from > pos ? from : pos);
      if (chunk > n) chunk = int(n);
      if (from == pos) {
        // 8192 back is the byte already there.
      } else if (from > pos || pos - from >= chunk) {
        std::memmove(buf + pos, buf + from, size_t(chunk));
      } else {
        // Overlapping a run of period pos - from: repeat it piece by piece.
        const int period = pos - from;
        for (int k = 0; k < chunk; k += period)
          std::memcpy(buf + pos + k, buf + from + k, size_t(chunk - k < period ? chunk - k : period));
      }
      pos += chunk;
      from = (from + chunk) & kWindowMask;
      n -= chunk;
      if (pos == kWindowSize) flush();
    }
  }
};

}  // namespace

void vtx_lh5_decode(const uint8_t *packed, uint8_t *output, int32_t unpacked_size,
                    int32_t packed_length) {
  Window w{static_cast<uint8_t *>(std::malloc(kWindowSize)), 0, output, 0};
  if (!w.buf) {
    std::fputs("No mem\n", stderr);
    return;
  }
  std::memset(w.buf, 0x20, kWindowSize);
  Bits in{packed, packed && packed_length > 0 ? packed_length : 0, 0, 0};
  in.refill();

  const int32_t size = output && unpacked_size > 0 ? unpacked_size : 0;
  int32_t decoded = 0;
  uint32_t block_left = 0;
  while (decoded < size) {
    if (block_left == 0 && !read_block_header(in, block_left)) {
      std::fputs("make_table(), Bad table (5)\n", stderr);
      break;
    }
    if (s.c_single >= 0 && s.c_single < 256) {
      // A block of one literal and no bits: the rest of it at once.
      int32_t n = size - decoded;
      if (uint32_t(n) > block_left) n = int32_t(block_left);
      w.fill(uint8_t(s.c_single), n);
      decoded += n;
      block_left -= uint32_t(n);
      continue;
    }
    --block_left;
    const int c = decode_symbol(in, s.c_table, kCTableBits, kNC, s.c_len);
    if (c < 256) {
      ++decoded;
      w.put(uint8_t(c));
      continue;
    }
    int32_t len = c - (256 - kThreshold);
    int p = decode_symbol(in, s.pt_table, kPTableBits, kNP, s.pt_len);
    if (p != 0) p = (1 << (p - 1)) + int(in.get(p - 1));
    if (len > size - decoded) len = size - decoded;
    decoded += len;
    w.copy(p + 1, len);
  }
  w.flush();
  std::free(w.buf);
}
