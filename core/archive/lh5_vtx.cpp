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
constexpr uint16_t kEmpty = 0xFFFF;  // table slot or tree child not yet assigned

struct State {
  // Input: bytes left, and a bit buffer whose top `bits` bits are the next ones.
  const uint8_t *in = nullptr;
  int32_t in_left = 0;
  uint64_t bitbuf = 0;
  int bits = 0;

  uint16_t block_left = 0;  // literal/length symbols left in the block
  uint8_t c_len[kNC];
  uint8_t pt_len[kPTLenSize];
  uint16_t c_table[1 << kCTableBits];
  uint16_t pt_table[1 << kPTableBits];
  uint16_t left[2 * kNC - 1];
  uint16_t right[2 * kNC - 1];

  uint8_t *out = nullptr;
  int32_t written = 0;  // bytes appended to the output
  int32_t decoded = 0;  // bytes decoded (counted a whole match at once)
  uint8_t *window = nullptr;
  int wpos = 0;
};
State s;

// Keeps at least 57 bits in the buffer; bytes past the end are zeros.
inline void refill() {
  while (s.bits <= 56) {
    uint64_t b = 0;
    if (s.in_left > 0) {
      b = *s.in++;
      --s.in_left;
    }
    s.bitbuf |= b << (56 - s.bits);
    s.bits += 8;
  }
}

// The next 16 bits without taking them.
inline uint32_t peek16() {
  if (s.bits < 16) refill();
  return uint32_t(s.bitbuf >> 48);
}

inline void drop(int n) {
  if (s.bits < n) refill();
  s.bitbuf <<= n;
  s.bits -= n;
}

inline uint32_t getbits(int n) {
  if (n == 0) return 0;
  if (s.bits < n) refill();
  const uint32_t v = uint32_t(s.bitbuf >> (64 - n));
  s.bitbuf <<= n;
  s.bits -= n;
  return v;
}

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
  const int table_size = 1 << table_bits;
  for (int i = 0; i < table_size; ++i) table[i] = kEmpty;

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
        if (avail >= 2 * nchar - 1) return false;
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
inline int decode_symbol(const uint16_t *table, int table_bits, int nchar, const uint8_t *len) {
  const uint32_t look = peek16();
  int j = table[look >> (16 - table_bits)];
  uint32_t mask = 1u << (15 - table_bits);
  while (j >= nchar) {
    if (j >= 2 * kNC - 1 || !mask) {  // cannot happen with a complete code
      j = 0;
      break;
    }
    j = (look & mask) ? s.right[j] : s.left[j];
    mask >>= 1;
  }
  drop(len[j]);
  return j;
}

// The one-symbol form of a code: every lookup gives sym and takes no bits.
void single_symbol(uint8_t *len, int nchar, uint16_t *table, int table_bits, int sym) {
  std::memset(len, 0, size_t(nchar));
  for (int i = 0; i < (1 << table_bits); ++i) table[i] = uint16_t(sym);
}

// Code-length or distance code: a count of nbit bits, 3-bit lengths with the 7+ extension,
// and after length number `special` a 2-bit count of zero lengths.
bool read_pt_len(int nn, int nbit, int special) {
  const int n = int(getbits(nbit));
  if (n == 0) {
    const int c = int(getbits(nbit));
    if (c >= nn) return false;
    single_symbol(s.pt_len, nn, s.pt_table, kPTableBits, c);
    return true;
  }
  if (n > nn) return false;
  int i = 0;
  while (i < n) {
    int c = int(getbits(3));
    if (c == 7) {
      while (getbits(1)) {
        if (++c > kMaxCodeLength) return false;
      }
    }
    s.pt_len[i++] = uint8_t(c);
    if (i == special) {
      int zeros = int(getbits(2));
      while (zeros-- > 0 && i < nn) s.pt_len[i++] = 0;
    }
  }
  while (i < nn) s.pt_len[i++] = 0;
  return make_table(nn, s.pt_len, kPTableBits, s.pt_table);
}

// Literal/length code: a 9-bit count, then lengths sent through the code-length code,
// symbols 0, 1 and 2 standing for runs of zero lengths.
bool read_c_len() {
  const int n = int(getbits(kCBit));
  if (n == 0) {
    const int c = int(getbits(kCBit));
    if (c >= kNC) return false;
    single_symbol(s.c_len, kNC, s.c_table, kCTableBits, c);
    return true;
  }
  if (n > kNC) return false;
  int i = 0;
  while (i < n) {
    const int c = decode_symbol(s.pt_table, kPTableBits, kNT, s.pt_len);
    if (c <= 2) {
      int run = c == 0 ? 1 : c == 1 ? int(getbits(4)) + 3 : int(getbits(9)) + 20;
      if (run > kNC - i) return false;
      while (run-- > 0) s.c_len[i++] = 0;
    } else {
      s.c_len[i++] = uint8_t(c - 2);
    }
  }
  while (i < kNC) s.c_len[i++] = 0;
  return make_table(kNC, s.c_len, kCTableBits, s.c_table);
}

bool read_block_header() {
  s.block_left = uint16_t(getbits(16));
  return read_pt_len(kNT, kTBit, 3) && read_c_len() && read_pt_len(kNP, kPBit, -1);
}

// Appends the window up to its position to the output.
inline void flush_window() {
  std::memcpy(s.out + s.written, s.window, size_t(s.wpos));
  s.written += s.wpos;
  s.wpos = 0;
}

inline void put_byte(uint8_t b) {
  s.window[s.wpos++] = b;
  if (s.wpos == kWindowSize) flush_window();
}

}  // namespace

void vtx_lh5_decode(const uint8_t *packed, uint8_t *output, int32_t unpacked_size,
                    int32_t packed_length) {
  s.window = static_cast<uint8_t *>(std::malloc(kWindowSize));
  if (!s.window) {
    std::fputs("No mem\n", stderr);
    return;
  }
  std::memset(s.window, 0x20, kWindowSize);
  s.in = packed;
  s.in_left = packed && packed_length > 0 ? packed_length : 0;
  s.bitbuf = 0;
  s.bits = 0;
  refill();
  s.block_left = 0;
  s.out = output;
  s.written = 0;
  s.decoded = 0;
  s.wpos = 0;

  const int32_t size = output && unpacked_size > 0 ? unpacked_size : 0;
  while (s.decoded < size) {
    if (s.block_left == 0 && !read_block_header()) {
      std::fputs("make_table(), Bad table (5)\n", stderr);
      break;
    }
    --s.block_left;  // a count of 0 read from the stream stands for 65536 symbols
    const int c = decode_symbol(s.c_table, kCTableBits, kNC, s.c_len);
    if (c < 256) {
      ++s.decoded;
      put_byte(uint8_t(c));
      continue;
    }
    int32_t len = c - (256 - kThreshold);
    int p = decode_symbol(s.pt_table, kPTableBits, kNP, s.pt_len);
    if (p != 0) p = (1 << (p - 1)) + int(getbits(p - 1));
    if (len > size - s.decoded) len = size - s.decoded;
    s.decoded += len;
    int from = (s.wpos - p - 1) & kWindowMask;
    while (len-- > 0) {
      put_byte(s.window[from]);
      from = (from + 1) & kWindowMask;
    }
  }
  flush_window();
  std::free(s.window);
  s.window = nullptr;
  s.in = nullptr;
  s.out = nullptr;
}
