// Unpacker core: window, bit input, Huffman tables, output and the choice of method.
#include "archive/rar/rar_unpack.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/rar/rar_filters.h"

namespace rar {

// Provides the parts the unpacking methods share: window, input buffer, Huffman tables and output.
// init supplies a window and calls start, which resets the state, and unpack then picks the method
// by version. Input goes from io_ through read_input into in_, and output from the window at
// wr_ptr_ through write_out back to io_. Failed allocations of the window or input buffer end in a
// thrown rar_fatal.
void rar_fatal_error() { throw rar_fatal(); }

// Anonymous mappings arrive zero-filled. The size must be kept, because rar_zero_free needs it to
// unmap.
void *rar_zero_alloc(size_t n) {
  void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void rar_zero_free(void *p, size_t n) {
  if (p) munmap(p, n);
}

uint32_t rar_crc32(uint32_t crc, const void *data, size_t n) {
  // The running value is the complement of a finished CRC-32, which zlib computes.
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (n) {
    // zlib takes a 32-bit length, so larger buffers go through in pieces of at most 1 GiB.
    uInt k = n > 0x40000000u ? 0x40000000u : (uInt)n;
    crc = ~(uint32_t)crc32(~crc & 0xFFFFFFFFu, p, k);
    p += k;
    n -= k;
  }
  return crc;
}

// Adds each byte, then rotates left by one bit: 0x8000 plus 1 is 0x8001, which becomes 0x0003.
uint16_t rar_old_checksum(uint16_t v, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; i++) {
    v = (uint16_t)(v + p[i]);
    v = (uint16_t)((v << 1) | (v >> 15));
  }
  return v;
}

// ---------------------------------------------------------------- bit reader

void rar_bit_reader::set(const uint8_t *data, size_t n) {
  buf.assign(n + 16, 0);
  if (n) memcpy(buf.data(), data, n);
  size = n;
  addr = 0;
  bit = 0;
}

// Joins three bytes because 16 bits starting at bit 1 to 7 span three. Reading doesn't advance the
// position, and beyond the data the bits are zero.
unsigned rar_bit_reader::peek16() const {
  if (addr + 3 > buf.size()) {
    unsigned b[3];
    for (int i = 0; i < 3; i++) b[i] = (addr + i < size) ? buf[addr + i] : 0;
    return (((b[0] << 16) | (b[1] << 8) | b[2]) >> (8 - bit)) & 0xFFFF;
  }
  const uint8_t *p = buf.data() + addr;
  return ((((unsigned)p[0] << 16) | ((unsigned)p[1] << 8) | p[2]) >> (8 - bit)) & 0xFFFF;
}

// ---------------------------------------------------------------- unpacker core

rar_unpacker::rar_unpacker(rar_data_io *io) : io_(io) {
  in_ = new (std::nothrow) uint8_t[RAR_INPUT_SIZE + RAR_INPUT_PAD]();
  if (!in_) rar_fatal_error();
}

rar_unpacker::~rar_unpacker() {
  if (own_window_) rar_zero_free(window_, RAR_WINDOW_SIZE);
  clear_filters();
  ppm_.stop();
  delete[] in_;
}

// A window passed in stays the caller's property and replaces one owned here; otherwise an owned
// window is allocated once and reused by later calls.
void rar_unpacker::init(uint8_t *window) {
  if (window) {
    if (own_window_) rar_zero_free(window_, RAR_WINDOW_SIZE);
    window_ = window;
    own_window_ = false;
  } else if (!window_) {
    window_ = (uint8_t *)rar_zero_alloc(RAR_WINDOW_SIZE);
    if (!window_) rar_fatal_error();
    own_window_ = true;
  }
  start(false);
}

// In solid mode the window position, old distances, tables and pending filters carry over from the
// previous file; input position and output count restart in both modes.
void rar_unpacker::start(bool solid) {
  if (!solid) {
    tables_read_ = false;
    memset(old_dist_, 0, sizeof old_dist_);
    old_dist_ptr_ = 0;
    last_dist_ = last_length_ = 0;
    memset(old_table_, 0, sizeof old_table_);
    unp_ptr_ = wr_ptr_ = 0;
    ppm_esc_ = 2;
    prev_low_dist_ = low_dist_rep_ = 0;
    clear_filters();
  }
  in_addr_ = in_bit_ = 0;
  written_ = 0;
  read_top_ = read_border_ = 0;
  src_done_ = false;
  sink_failed_ = false;
  ppm_overrun_ = 0;
  memset(in_, 0, RAR_INPUT_PAD);
  reset20(solid);
}

void rar_unpacker::test_set_input(const uint8_t *data, size_t n) {
  if (n > RAR_INPUT_SIZE) n = RAR_INPUT_SIZE;
  memcpy(in_, data, n);
  memset(in_ + n, 0, RAR_INPUT_PAD);
  in_addr_ = in_bit_ = 0;
  read_top_ = (int)n;
  read_border_ = read_top_ - 30;
  src_done_ = true;
}

// Refills the buffer behind the unread bytes, moving those to the front only once the position has
// passed the middle. A short read marks the end of the source. Returns false on a read error or if
// the position is already past the data, but true when there was simply nothing more to read.
bool rar_unpacker::read_input() {
  int valid = read_top_ - (int)in_addr_;
  if (valid < 0) return false;
  if (in_addr_ > RAR_INPUT_SIZE / 2) {
    if (valid > 0) memmove(in_, in_ + in_addr_, valid);
    in_addr_ = 0;
    read_top_ = valid;
  }
  int want = (RAR_INPUT_SIZE - read_top_) & ~15;
  bool ok = true;
  if (want > 0 && !src_done_) {
    int got = io_->read(in_ + read_top_, want);
    if (got < 0) {
      src_done_ = true;
      ok = false;
    } else {
      if (got > want) got = want;
      if (got < want) src_done_ = true;
      read_top_ += got;
    }
  }
  // Zeros after the data let look-ahead run a little past the end without meeting stale bytes.
  memset(in_ + read_top_, 0, RAR_INPUT_PAD);
  read_border_ = read_top_ - 30;
  return ok;
}

int rar_unpacker::get_byte() {
  if (in_addr_ > RAR_INPUT_SIZE - 30) read_input();
  if ((int)in_addr_ >= read_top_) {
    // Past the packed data: answer zeros and count them, so the model gives up soon.
    if (ppm_overrun_ < 1000) ppm_overrun_++;
    return 0;
  }
  return in_[in_addr_++];
}

// Builds a canonical Huffman table. limit[l] is the first left-aligned 16-bit value beyond the
// codes of length l, and pos[l] is where their symbols start. Lengths 1, 2, 2 give limit[1]
// 0x8000, limit[2] capped at 0xFFFF, pos[1] 0 and pos[2] 1.
void rar_unpacker::make_decode_table(const uint8_t *lengths, rar_decode_table &t, unsigned n) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; i++) count[lengths[i] & 15]++;
  // Length 0 means an unused symbol, which must take neither codes nor positions.
  count[0] = 0;
  memset(t.symbol, 0, sizeof t.symbol);
  t.limit[0] = 0;
  t.pos[0] = 0;
  unsigned m = 0;
  for (unsigned l = 1; l < 16; l++) {
    m = 2 * (m + count[l]);
    unsigned lim = m << (15 - l);
    if (lim > 0xFFFF) lim = 0xFFFF;
    t.limit[l] = lim;
    t.pos[l] = t.pos[l - 1] + count[l - 1];
  }
  unsigned next[16];
  memcpy(next, t.pos, sizeof next);
  for (unsigned i = 0; i < n; i++) {
    unsigned l = lengths[i] & 15;
    if (l) t.symbol[next[l]++] = (uint16_t)i;
  }
  t.count = n;
  // The limits of lengths up to 10 are multiples of 64 (or the 0xFFFF cap), so the
  // next 10 bits decide such codes completely.
  unsigned b = 1;
  for (unsigned c = 0; c < 1024; c++) {
    unsigned v = c << 6;
    while (b <= 10 && v >= t.limit[b]) b++;
    if (b > 10) {
      // A zero length sends decode_symbol to the limit search.
      t.quick_len[c] = 0;
      continue;
    }
    unsigned idx = t.pos[b] + ((v - t.limit[b - 1]) >> (16 - b));
    if (idx >= t.count) idx = 0;
    t.quick_len[c] = (uint8_t)b;
    t.quick_sym[c] = t.symbol[idx];
  }
}

unsigned rar_unpacker::decode_symbol(const rar_decode_table &t) {
  // Codes have at most 15 bits, so the last bit is dropped; this also keeps v below the 0xFFFF
  // cap.
  unsigned v = peek() & 0xFFFE;
  unsigned q = v >> 6;
  if (t.quick_len[q]) {
    skip_bits(t.quick_len[q]);
    return t.quick_sym[q];
  }
  unsigned b;
  if (v < t.limit[8]) {
    if (v < t.limit[4]) {
      if (v < t.limit[2])
        b = (v < t.limit[1]) ? 1 : 2;
      else
        b = (v < t.limit[3]) ? 3 : 4;
    } else if (v < t.limit[6])
      b = (v < t.limit[5]) ? 5 : 6;
    else
      b = (v < t.limit[7]) ? 7 : 8;
  } else if (v < t.limit[12]) {
    if (v < t.limit[10])
      b = (v < t.limit[9]) ? 9 : 10;
    else
      b = (v < t.limit[11]) ? 11 : 12;
  } else if (v < t.limit[14])
    b = (v < t.limit[13]) ? 13 : 14;
  else
    b = 15;
  skip_bits(b);
  unsigned idx = t.pos[b] + ((v - t.limit[b - 1]) >> (16 - b));
  // An incomplete table can yield an index beyond its symbols; symbol entry 0 is used then.
  if (idx >= t.count) idx = 0;
  return t.symbol[idx];
}

// Copies byte by byte because source and target may overlap: distance 1 repeats the last byte
// length times. A distance reaching back past the window start wraps src to a huge value, which
// fails the test and selects the masked loop.
void rar_unpacker::copy_window(unsigned length, unsigned distance) {
  unsigned src = unp_ptr_ - distance;
  if (length <= RAR_WINDOW_SIZE && src <= RAR_WINDOW_SIZE - length &&
      unp_ptr_ <= RAR_WINDOW_SIZE - length) {
    // neither end wraps
    uint8_t *w = window_;
    unsigned d = unp_ptr_;
    while (length--) w[d++] = w[src++];
    unp_ptr_ = d & RAR_WINDOW_MASK;
  } else {
    while (length--) {
      window_[unp_ptr_] = window_[(unp_ptr_ - distance) & RAR_WINDOW_MASK];
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
    }
  }
}

// The first failed write is remembered, so nothing more reaches io_ until start clears the flag.
bool rar_unpacker::write_out(const uint8_t *p, size_t n) {
  if (sink_failed_) return false;
  if (n && !io_->write(p, n)) sink_failed_ = true;
  return !sink_failed_;
}

void rar_unpacker::flush_window() {
  // The unwritten part wraps round the window end, so it goes out in two pieces, oldest first.
  if (unp_ptr_ < wr_ptr_) {
    write_out(window_ + wr_ptr_, RAR_WINDOW_SIZE - wr_ptr_);
    write_out(window_, unp_ptr_);
  } else {
    write_out(window_ + wr_ptr_, unp_ptr_ - wr_ptr_);
  }
  wr_ptr_ = unp_ptr_;
}

// Output stops at dest_size_, but written_ counts the surplus too, so it can exceed the size.
void rar_unpacker::write_data(const uint8_t *p, size_t n) {
  if (written_ < dest_size_) {
    int64_t left = dest_size_ - written_;
    write_out(p, (int64_t)n < left ? n : (size_t)left);
  }
  written_ += n;
}

void rar_unpacker::write_area(unsigned start, unsigned end) {
  if (end < start) {
    write_data(window_ + start, RAR_WINDOW_SIZE - start);
    write_data(window_, end);
  } else {
    write_data(window_ + start, end - start);
  }
}

// Versions 20 and 26 share one method; an unknown version produces no output and no error here.
void rar_unpacker::unpack(int version, bool solid) {
  switch (version) {
    case 15: unpack15(solid); break;
    case 20:
    case 26: unpack20(solid); break;
    case 29: unpack29(solid); break;
    default: break;
  }
}

}  // namespace rar
