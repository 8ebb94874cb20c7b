// "-lh5-" decoding: blocks of static Huffman codes (a pre-code for the code lengths, a
// code for literals and match lengths, a code for match position classes) over an 8 KB
// sliding window that doubles as the output piece.
#include "archive/lh5.h"

#include <cstring>

namespace {

constexpr uint32_t kDictBits = 13;
constexpr uint32_t kDictSize = 1u << kDictBits;  // 8192: window and output piece
constexpr uint32_t kDictMask = kDictSize - 1;
constexpr int kSymbols = 510;          // 256 literals + match lengths 3..256
constexpr int kSymbolCountBits = 9;
constexpr int kPreSymbols = 19;        // codes the symbol code lengths
constexpr int kPreCountBits = 5;
constexpr int kPosSymbols = 14;        // position classes 0..13
constexpr int kPosCountBits = 4;
constexpr int kMinMatch = 3;
constexpr int kSymbolTableBits = 12;
constexpr int kSmallTableBits = 8;
constexpr int kNodes = 2 * kSymbols - 1;  // 1019 tree links each side
constexpr int kMaxCodeLength = 16;
constexpr uint32_t kInputBuffer = 4096;
constexpr int32_t kInputRead = 4064;
// Zero bytes the stream may take past the end of its input: the last codes and the bits
// read ahead of them need a few; a stream that needs more is damaged.
constexpr int32_t kSlackBytes = 16;

struct decoder {
  lh5_read_fn read;
  bool error;
  // Input.
  uint8_t *in;
  int32_t in_count, in_pos;
  bool in_ended;
  int32_t past_end;  // zero bytes handed out since the input ended
  bool ended_early;  // more than kSlackBytes of them
  // Bits: the next 16 bits of the stream, and the current byte's unused bits
  // (left-aligned in cur).
  uint32_t bitbuf;
  uint32_t cur;
  int cur_bits;
  // Codes.
  uint16_t block_left;
  uint8_t sym_len[kSymbols];
  uint8_t small_len[kPreSymbols > kPosSymbols ? kPreSymbols : kPosSymbols];
  uint16_t sym_table[1u << kSymbolTableBits];
  uint16_t small_table[1u << kSmallTableBits];
  uint16_t left[kNodes], right[kNodes];
};

// A zero byte past the end of the input; past the slack the stream is damaged.
uint32_t zero_past_end(decoder &d) {
  if (++d.past_end > kSlackBytes) d.ended_early = d.error = true;
  return 0;
}

uint32_t next_byte(decoder &d) {
  if (d.in_pos >= d.in_count) {
    if (d.in_ended) return zero_past_end(d);
    int32_t got = d.read(d.in, kInputRead);
    if (got <= 0) {
      d.in_ended = true;
      d.in_count = d.in_pos = 0;
      return zero_past_end(d);
    }
    d.in_count = got > kInputRead ? kInputRead : got;
    d.in_pos = 0;
  }
  return d.in[d.in_pos++];
}

// Takes n (0..16) bits off the top of the bit buffer and refills it.
void take_bits(decoder &d, int n) {
  while (n > d.cur_bits) {
    n -= d.cur_bits;
    d.bitbuf = ((d.bitbuf << d.cur_bits) | (d.cur >> (8 - d.cur_bits))) & 0xFFFF;
    d.cur = next_byte(d);
    d.cur_bits = 8;
  }
  d.bitbuf = ((d.bitbuf << n) | (d.cur >> (8 - n))) & 0xFFFF;
  d.cur = (d.cur << n) & 0xFF;
  d.cur_bits -= n;
}

uint32_t get_bits(decoder &d, int n) {
  if (n == 0) return 0;
  uint32_t v = d.bitbuf >> (16 - n);
  take_bits(d, n);
  return v;
}

// Builds the lookup table (and tree for longer codes) of nchar code lengths. Lengths
// that do not fill the code space exactly, or that are longer than 16, are invalid.
bool make_table(decoder &d, int nchar, const uint8_t *len, int bits, uint16_t *table) {
  uint32_t count[kMaxCodeLength + 1] = {0};
  uint32_t start[kMaxCodeLength + 2] = {0};
  uint32_t weight[kMaxCodeLength + 1] = {0};
  for (int i = 0; i < nchar; i++) {
    if (len[i] > kMaxCodeLength) return false;
    count[len[i]]++;
  }
  start[1] = 0;
  for (int L = 1; L <= kMaxCodeLength; L++) start[L + 1] = start[L] + (count[L] << (16 - L));
  if (start[kMaxCodeLength + 1] != (1u << 16)) return false;

  const int shift = 16 - bits;
  for (int L = 1; L <= bits; L++) {
    start[L] >>= shift;
    weight[L] = 1u << (bits - L);
  }
  for (int L = bits + 1; L <= kMaxCodeLength; L++) weight[L] = 1u << (16 - L);

  const uint32_t table_size = 1u << bits;
  uint32_t first_long = start[bits + 1] >> shift;
  for (uint32_t i = first_long; i < table_size; i++) table[i] = 0;

  uint32_t avail = uint32_t(nchar);
  const uint32_t step_mask = 1u << (15 - bits);
  for (int ch = 0; ch < nchar; ch++) {
    int L = len[ch];
    if (L == 0) continue;
    uint32_t next = start[L] + weight[L];
    if (L <= bits) {
      for (uint32_t i = start[L]; i < next; i++) table[i] = uint16_t(ch);
    } else {
      uint32_t k = start[L];
      uint16_t *slot = &table[k >> shift];
      for (int extra = L - bits; extra > 0; extra--) {
        if (*slot == 0) {
          if (avail >= uint32_t(kNodes)) return false;
          d.left[avail] = d.right[avail] = 0;
          *slot = uint16_t(avail++);
        } else if (*slot < nchar) {
          return false;  // a code would pass through a leaf
        }
        slot = (k & step_mask) ? &d.right[*slot] : &d.left[*slot];
        k <<= 1;
      }
      *slot = uint16_t(ch);
    }
    start[L] = next;
  }
  return true;
}

// Follows the tree below a table entry: bit set goes right, clear goes left, starting
// at mask. A code can take at most 16 bits, so the walk ends within the bit buffer.
uint32_t walk(decoder &d, uint32_t j, uint32_t limit, uint32_t mask) {
  while (j >= limit) {
    if (mask == 0 || j >= uint32_t(kNodes)) {
      d.error = true;
      return 0;
    }
    j = (d.bitbuf & mask) ? d.right[j] : d.left[j];
    mask >>= 1;
  }
  return j;
}

// Code lengths of the pre-code or the position code (into small_len / small_table).
void read_small_lengths(decoder &d, int nn, int count_bits, int special) {
  uint32_t n = get_bits(d, count_bits);
  if (n == 0) {
    uint32_t c = get_bits(d, count_bits);
    if (c >= uint32_t(nn)) {
      d.error = true;
      return;
    }
    memset(d.small_len, 0, sizeof(d.small_len));
    for (uint32_t i = 0; i < (1u << kSmallTableBits); i++) d.small_table[i] = uint16_t(c);
    return;
  }
  if (n > uint32_t(nn)) {
    d.error = true;
    return;
  }
  int i = 0;
  while (i < int(n)) {
    uint32_t c = d.bitbuf >> 13;
    if (c == 7) {
      uint32_t mask = 1u << 12;
      while (mask & d.bitbuf) {
        mask >>= 1;
        c++;
      }
    }
    if (c > uint32_t(kMaxCodeLength)) {
      d.error = true;
      return;
    }
    take_bits(d, c < 7 ? 3 : int(c) - 3);
    d.small_len[i++] = uint8_t(c);
    if (i == special) {
      uint32_t run = get_bits(d, 2);
      while (run-- > 0 && i < nn) d.small_len[i++] = 0;
    }
  }
  while (i < nn) d.small_len[i++] = 0;
  if (!make_table(d, nn, d.small_len, kSmallTableBits, d.small_table)) d.error = true;
}

void read_symbol_lengths(decoder &d) {
  uint32_t n = get_bits(d, kSymbolCountBits);
  if (n == 0) {
    uint32_t c = get_bits(d, kSymbolCountBits);
    if (c >= uint32_t(kSymbols)) {
      d.error = true;
      return;
    }
    memset(d.sym_len, 0, sizeof(d.sym_len));
    for (uint32_t i = 0; i < (1u << kSymbolTableBits); i++) d.sym_table[i] = uint16_t(c);
    return;
  }
  if (n > uint32_t(kSymbols)) {
    d.error = true;
    return;
  }
  uint32_t i = 0;
  while (i < n) {
    uint32_t c = walk(d, d.small_table[d.bitbuf >> 8], kPreSymbols, 1u << 7);
    if (d.error) return;
    take_bits(d, d.small_len[c]);
    if (c <= 2) {
      uint32_t zeros = c == 0 ? 1 : c == 1 ? get_bits(d, 4) + 3 : get_bits(d, 9) + 20;
      if (zeros > uint32_t(kSymbols) - i) {
        d.error = true;  // a run of zero lengths past the table
        return;
      }
      while (zeros-- > 0) d.sym_len[i++] = 0;
    } else {
      d.sym_len[i++] = uint8_t(c - 2);
    }
  }
  while (i < uint32_t(kSymbols)) d.sym_len[i++] = 0;
  if (!make_table(d, kSymbols, d.sym_len, kSymbolTableBits, d.sym_table)) d.error = true;
}

void read_block_header(decoder &d) {
  d.block_left = uint16_t(get_bits(d, 16));
  read_small_lengths(d, kPreSymbols, kPreCountBits, 3);
  if (d.error) return;
  read_symbol_lengths(d);
  if (d.error) return;
  read_small_lengths(d, kPosSymbols, kPosCountBits, -1);
}

uint32_t decode_symbol(decoder &d) {
  if (d.block_left == 0) {
    read_block_header(d);
    if (d.error) return 0;
  }
  d.block_left--;
  uint32_t j = walk(d, d.sym_table[d.bitbuf >> 4], kSymbols, 1u << 3);
  if (d.error) return 0;
  take_bits(d, d.sym_len[j]);
  return j;
}

uint32_t decode_position(decoder &d) {
  uint32_t j = walk(d, d.small_table[d.bitbuf >> 8], kPosSymbols, 1u << 7);
  if (d.error) return 0;
  take_bits(d, d.small_len[j]);
  if (j != 0) j = (1u << (j - 1)) + get_bits(d, int(j) - 1);
  return j;
}

}  // namespace

int32_t lh5_decode(lh5_read_fn read, lh5_write_fn write, lh5_alloc_fn alloc, lh5_free_fn free_block,
                   uint32_t unpacked_size) {
  if (!read || !write || !alloc || !free_block) return 1;
  static decoder d;  // one decoding at a time
  memset(&d, 0, sizeof(d));
  d.read = read;

  d.in = static_cast<uint8_t *>(alloc(kInputBuffer));
  if (!d.in) return 1;
  uint8_t *window = static_cast<uint8_t *>(alloc(kDictSize));
  if (!window) {
    free_block(d.in);
    return 1;
  }
  memset(window, 0, kDictSize);

  take_bits(d, 16);
  uint32_t remaining = unpacked_size;
  uint32_t match_left = 0, match_src = 0;
  while (remaining > 0) {
    const uint32_t piece = remaining < kDictSize ? remaining : kDictSize;
    uint32_t r = 0;
    while (match_left > 0 && r < piece) {
      window[r++] = window[match_src];
      match_src = (match_src + 1) & kDictMask;
      match_left--;
    }
    while (r < piece) {
      uint32_t s = decode_symbol(d);
      if (d.error) break;
      if (s < 256) {
        window[r++] = uint8_t(s);
        continue;
      }
      match_left = s - (256 - kMinMatch);
      uint32_t pos = decode_position(d);
      if (d.error) break;
      match_src = (r - pos - 1) & kDictMask;
      while (match_left > 0 && r < piece) {
        window[r++] = window[match_src];
        match_src = (match_src + 1) & kDictMask;
        match_left--;
      }
    }
    if (d.error) {
      free_block(d.in);
      free_block(window);
      return d.ended_early ? 2 : 1;
    }
    write(window, int32_t(piece));
    remaining -= piece;
  }
  free_block(d.in);
  free_block(window);
  return 0;
}
