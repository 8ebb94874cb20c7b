// Unpacker core (window, bit input, Huffman tables, output) and the 1.5 and 2.0 methods.
#include "archive/rar/rar_unpack.h"

#include <sys/mman.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/rar/rar_filters.h"

namespace rar {

void rar_fatal_error() { throw rar_fatal(); }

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
    uInt k = n > 0x40000000u ? 0x40000000u : (uInt)n;
    crc = ~(uint32_t)crc32(~crc & 0xFFFFFFFFu, p, k);
    p += k;
    n -= k;
  }
  return crc;
}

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

void rar_unpacker::make_decode_table(const uint8_t *lengths, rar_decode_table &t, unsigned n) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; i++) count[lengths[i] & 15]++;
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
  if (idx >= t.count) idx = 0;
  return t.symbol[idx];
}

void rar_unpacker::copy_string(unsigned length, unsigned distance) {
  last_dist_ = old_dist_[old_dist_ptr_] = distance;
  old_dist_ptr_ = (old_dist_ptr_ + 1) & 3;
  last_length_ = length;
  dest_size_ -= length;
  unsigned src = unp_ptr_ - distance;
  if (src < RAR_WINDOW_SIZE - 300 && unp_ptr_ < RAR_WINDOW_SIZE - 300 && length <= 300) {
    uint8_t *w = window_;
    unsigned d = unp_ptr_;
    while (length--) w[d++] = w[src++];
    unp_ptr_ = d;
  } else {
    while (length--) {
      window_[unp_ptr_] = window_[(unp_ptr_ - distance) & RAR_WINDOW_MASK];
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
    }
  }
}

bool rar_unpacker::write_out(const uint8_t *p, size_t n) {
  if (sink_failed_) return false;
  if (n && !io_->write(p, n)) sink_failed_ = true;
  return !sink_failed_;
}

void rar_unpacker::flush_window() {
  if (unp_ptr_ < wr_ptr_) {
    write_out(window_ + wr_ptr_, RAR_WINDOW_SIZE - wr_ptr_);
    write_out(window_, unp_ptr_);
  } else {
    write_out(window_ + wr_ptr_, unp_ptr_ - wr_ptr_);
  }
  wr_ptr_ = unp_ptr_;
}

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

void rar_unpacker::unpack(int version, bool solid) {
  switch (version) {
    case 15: unpack15(solid); break;
    case 20:
    case 26: unpack20(solid); break;
    case 29: unpack29(solid); break;
    default: break;
  }
}

// ---------------------------------------------------------------- 1.5 method

namespace {
struct num_table {
  unsigned start;
  unsigned lim[12];
  unsigned pos[13];
};
const num_table num_tables[7] = {
    {2, {0x8000, 0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF200, 0xFFFF},
     {0, 0, 0, 2, 3, 5, 7, 11, 16, 20, 24, 32, 32}},
    {3, {0xA000, 0xC000, 0xD000, 0xE000, 0xEA00, 0xEE00, 0xF000, 0xF200, 0xF240, 0xFFFF},
     {0, 0, 0, 0, 5, 7, 9, 13, 18, 22, 26, 34, 36}},
    {4, {0x8000, 0xC000, 0xE000, 0xF200, 0xF200, 0xF200, 0xF200, 0xF200, 0xFFFF},
     {0, 0, 0, 0, 0, 8, 16, 24, 33, 33, 33, 33, 33}},
    {5, {0x2000, 0xC000, 0xE000, 0xF000, 0xF200, 0xF200, 0xF7E0, 0xFFFF},
     {0, 0, 0, 0, 0, 0, 4, 44, 60, 76, 80, 80, 127}},
    {5, {0x1000, 0x2400, 0x8000, 0xC000, 0xFA00, 0xFFFF, 0xFFFF, 0xFFFF},
     {0, 0, 0, 0, 0, 0, 2, 7, 53, 117, 233, 0, 0}},
    {6, {0x0800, 0x2400, 0xEE00, 0xFE80, 0xFFFF, 0xFFFF, 0xFFFF},
     {0, 0, 0, 0, 0, 0, 0, 2, 16, 218, 251, 0, 0}},
    {8, {0xFF00, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0}},
};
enum { NT_L1, NT_L2, NT_P0, NT_P1, NT_P2, NT_P3, NT_P4 };
const uint8_t short_len1[15] = {1, 3, 4, 4, 5, 6, 7, 8, 8, 4, 4, 5, 6, 6, 4};
const uint8_t short_xor1[15] = {0x00, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE,
                                0xFF, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
const uint8_t short_len2[15] = {2, 3, 3, 3, 4, 4, 5, 6, 6, 4, 4, 5, 6, 6, 4};
const uint8_t short_xor2[15] = {0x00, 0x40, 0x60, 0xA0, 0xD0, 0xE0, 0xF0, 0xF8,
                                0xFC, 0xC0, 0x80, 0x90, 0x98, 0x9C, 0xB0};
}  // namespace

unsigned rar_unpacker::decode_num(int table) {
  const num_table &t = num_tables[table];
  unsigned v = peek() & 0xFFF0;
  unsigned i = 0;
  while (i < 11 && t.lim[i] <= v) i++;
  unsigned s = t.start + i;
  if (s > 12) s = 12;
  skip_bits(s);
  return ((v - (i ? t.lim[i - 1] : 0)) >> (16 - s)) + t.pos[s];
}

void rar_unpacker::renormalise(unsigned *table, unsigned *counters) {
  int k = 0;
  for (int g = 7; g >= 0; g--)
    for (int j = 0; j < 32; j++, k++) table[k] = (table[k] & ~0xFFu) | (unsigned)g;
  memset(counters, 0, 256 * sizeof(unsigned));
  for (int g = 0; g < 7; g++) counters[g] = (7 - g) * 32;
}

void rar_unpacker::copy15(unsigned length, unsigned distance) {
  dest_size_ -= length;
  while (length--) {
    window_[unp_ptr_] = window_[(unp_ptr_ - distance) & RAR_WINDOW_MASK];
    unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
  }
}

void rar_unpacker::read_flags15() {
  unsigned p = decode_num(NT_P2) & 0xFF;
  for (;;) {
    unsigned v = ch_set_c_[p];
    flag_buf_ = v >> 8;
    unsigned q = n_to_pl_c_[v & 0xFF]++ & 0xFF;
    v++;
    if ((v & 0xFF) == 0) {
      renormalise(ch_set_c_, n_to_pl_c_);
      continue;
    }
    ch_set_c_[p] = ch_set_c_[q];
    ch_set_c_[q] = v;
    break;
  }
}

void rar_unpacker::literal15() {
  unsigned peekv = peek();
  unsigned place;
  if (avr_plc_ > 0x75FF)
    place = decode_num(NT_P4);
  else if (avr_plc_ > 0x5DFF)
    place = decode_num(NT_P3);
  else if (avr_plc_ > 0x35FF)
    place = decode_num(NT_P2);
  else if (avr_plc_ > 0x0DFF)
    place = decode_num(NT_P1);
  else
    place = decode_num(NT_P0);
  place &= 0xFF;
  if (st_mode_) {
    if (place == 0 && peekv > 0xFFF) place = 0x100;
    if (place == 0) {
      unsigned b = peek();
      skip_bits(1);
      if (b & 0x8000) {
        num_huf_ = st_mode_ = 0;
        return;
      }
      unsigned length = (b & 0x4000) ? 4 : 3;
      skip_bits(1);
      unsigned d = decode_num(NT_P2);
      d = (d << 5) | (peek() >> 11);
      skip_bits(5);
      copy15(length, d);
      return;
    }
    place--;
  } else {
    if (num_huf_++ >= 16 && flags_cnt_ == 0) st_mode_ = 1;
  }
  avr_plc_ += place;
  avr_plc_ -= avr_plc_ >> 8;
  nhfb_ += 16;
  if (nhfb_ > 0xFF) {
    nhfb_ = 0x90;
    nlzb_ >>= 1;
  }
  window_[unp_ptr_] = (uint8_t)(ch_set_[place] >> 8);
  unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
  dest_size_--;
  for (;;) {
    unsigned v = ch_set_[place];
    unsigned q = n_to_pl_[v & 0xFF]++ & 0xFF;
    v++;
    if ((v & 0xFF) > 0xA1) {
      renormalise(ch_set_, n_to_pl_);
      continue;
    }
    ch_set_[place] = ch_set_[q];
    ch_set_[q] = v;
    break;
  }
}

void rar_unpacker::long_match15() {
  num_huf_ = 0;
  nlzb_ += 16;
  if (nlzb_ > 0xFF) {
    nlzb_ = 0x90;
    nhfb_ >>= 1;
  }
  unsigned old_avr2 = avr_ln2_;
  unsigned length;
  unsigned b = peek();
  if (avr_ln2_ >= 122)
    length = decode_num(NT_L2);
  else if (avr_ln2_ >= 64)
    length = decode_num(NT_L1);
  else if (b < 0x100) {
    length = b;
    skip_bits(16);
  } else {
    for (length = 0; ((b << length) & 0x8000) == 0; length++) {
    }
    skip_bits(length + 1);
  }
  avr_ln2_ += length;
  avr_ln2_ -= avr_ln2_ >> 5;
  unsigned place;
  if (avr_plc_b_ > 0x28FF)
    place = decode_num(NT_P2);
  else if (avr_plc_b_ > 0x06FF)
    place = decode_num(NT_P1);
  else
    place = decode_num(NT_P0);
  avr_plc_b_ += place;
  avr_plc_b_ -= avr_plc_b_ >> 8;
  place &= 0xFF;
  unsigned v;
  for (;;) {
    v = ch_set_b_[place];
    unsigned q = n_to_pl_b_[v & 0xFF]++ & 0xFF;
    v++;
    if ((v & 0xFF) == 0) {
      renormalise(ch_set_b_, n_to_pl_b_);
      continue;
    }
    ch_set_b_[place] = ch_set_b_[q];
    ch_set_b_[q] = v;
    break;
  }
  unsigned distance = ((v & 0xFF00) | (peek() >> 8)) >> 1;
  skip_bits(7);
  unsigned old_avr3 = avr_ln3_;
  if (length != 1 && length != 4) {
    if (length == 0 && distance <= max_dist3_) {
      avr_ln3_++;
      avr_ln3_ -= avr_ln3_ >> 8;
    } else if (avr_ln3_ > 0)
      avr_ln3_--;
  }
  length += 3;
  if (distance >= max_dist3_) length++;
  if (distance <= 256) length += 8;
  if (old_avr3 > 0xB0 || (avr_plc_ >= 0x2A00 && old_avr2 < 0x40))
    max_dist3_ = 0x7F00;
  else
    max_dist3_ = 0x2001;
  old_dist_[old_dist_ptr_] = distance;
  old_dist_ptr_ = (old_dist_ptr_ + 1) & 3;
  last_length_ = length;
  last_dist_ = distance;
  copy15(length, distance);
}

void rar_unpacker::short_match15() {
  num_huf_ = 0;
  unsigned b = peek();
  if (lcount_ == 2) {
    skip_bits(1);
    if (b >= 0x8000) {
      copy15(last_length_, last_dist_);
      return;
    }
    b <<= 1;
    lcount_ = 0;
  }
  b = (b >> 8) & 0xFF;
  unsigned code = 0;
  if (avr_ln1_ < 37) {
    for (; code < 14; code++) {
      unsigned n = code == 1 ? (unsigned)buf60_ + 3 : short_len1[code];
      if (((b ^ short_xor1[code]) & (~(0xFFu >> n) & 0xFF)) == 0) break;
    }
    skip_bits(code == 1 ? (unsigned)buf60_ + 3 : short_len1[code]);
  } else {
    for (; code < 14; code++) {
      unsigned n = code == 3 ? (unsigned)buf60_ + 3 : short_len2[code];
      if (((b ^ short_xor2[code]) & (~(0xFFu >> n) & 0xFF)) == 0) break;
    }
    skip_bits(code == 3 ? (unsigned)buf60_ + 3 : short_len2[code]);
  }
  if (code >= 9) {
    if (code == 9) {
      lcount_++;
      copy15(last_length_, last_dist_);
      return;
    }
    if (code == 14) {
      lcount_ = 0;
      unsigned length = decode_num(NT_L2) + 5;
      unsigned distance = (peek() >> 1) | 0x8000;
      skip_bits(15);
      last_length_ = length;
      last_dist_ = distance;
      copy15(length, distance);
      return;
    }
    lcount_ = 0;
    unsigned distance = old_dist_[(old_dist_ptr_ - (code - 9)) & 3];
    unsigned length = decode_num(NT_L1) + 2;
    if (length == 0x101 && code == 10) {
      buf60_ ^= 1;
      return;
    }
    if (distance > 256) length++;
    if (distance >= max_dist3_) length++;
    old_dist_[old_dist_ptr_] = distance;
    old_dist_ptr_ = (old_dist_ptr_ + 1) & 3;
    last_length_ = length;
    last_dist_ = distance;
    copy15(length, distance);
    return;
  }
  lcount_ = 0;
  avr_ln1_ += code;
  avr_ln1_ -= avr_ln1_ >> 4;
  unsigned p = decode_num(NT_P2) & 0xFF;
  unsigned distance = ch_set_a_[p];
  if (p > 0) {
    place_a_[distance & 0xFF]--;
    unsigned w = ch_set_a_[p - 1];
    place_a_[w & 0xFF]++;
    ch_set_a_[p] = w;
    ch_set_a_[p - 1] = distance;
  }
  unsigned length = code + 2;
  distance++;
  old_dist_[old_dist_ptr_] = distance;
  old_dist_ptr_ = (old_dist_ptr_ + 1) & 3;
  last_length_ = length;
  last_dist_ = distance;
  copy15(length, distance);
}

void rar_unpacker::unpack15(bool solid) {
  start(solid);
  if (!solid) {
    avr_plc_b_ = avr_ln1_ = avr_ln2_ = avr_ln3_ = 0;
    buf60_ = num_huf_ = 0;
    avr_plc_ = 0x3500;
    max_dist3_ = 0x2001;
    nhfb_ = nlzb_ = 0x80;
  }
  flags_cnt_ = 0;
  flag_buf_ = 0;
  st_mode_ = 0;
  lcount_ = 0;
  read_top_ = 0;
  read_input();
  if (!solid) {
    for (unsigned i = 0; i < 256; i++) {
      ch_set_[i] = ch_set_b_[i] = i << 8;
      ch_set_a_[i] = i;
      place_a_[i] = i;
      ch_set_c_[i] = ((256 - i) & 0xFF) << 8;
    }
    memset(n_to_pl_, 0, sizeof n_to_pl_);
    memset(n_to_pl_b_, 0, sizeof n_to_pl_b_);
    memset(n_to_pl_c_, 0, sizeof n_to_pl_c_);
    renormalise(ch_set_b_, n_to_pl_b_);
    unp_ptr_ = 0;
  } else {
    unp_ptr_ = wr_ptr_;
  }
  dest_size_--;
  if (dest_size_ >= 0) {
    read_flags15();
    flags_cnt_ = 8;
  }
  while (dest_size_ >= 0) {
    unp_ptr_ &= RAR_WINDOW_MASK;
    if ((int)in_addr_ > read_top_ - 30 && !read_input()) break;
    if (exhausted() || sink_failed_) break;
    if (((wr_ptr_ - unp_ptr_) & RAR_WINDOW_MASK) < 270 && wr_ptr_ != unp_ptr_) flush_window();
    if (st_mode_) {
      literal15();
      continue;
    }
    if (--flags_cnt_ < 0) {
      read_flags15();
      flags_cnt_ = 7;
    }
    if (flag_buf_ & 0x80) {
      flag_buf_ = (flag_buf_ << 1) & 0xFF;
      if (nlzb_ > nhfb_)
        long_match15();
      else
        literal15();
    } else {
      flag_buf_ = (flag_buf_ << 1) & 0xFF;
      if (--flags_cnt_ < 0) {
        read_flags15();
        flags_cnt_ = 7;
      }
      if (flag_buf_ & 0x80) {
        flag_buf_ = (flag_buf_ << 1) & 0xFF;
        if (nlzb_ > nhfb_)
          literal15();
        else
          long_match15();
      } else {
        flag_buf_ = (flag_buf_ << 1) & 0xFF;
        short_match15();
      }
    }
  }
  flush_window();
}

// ---------------------------------------------------------------- 2.0 method

namespace {
const uint8_t ldecode[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                             24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
const uint8_t lbits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                           2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
const uint8_t sddecode[8] = {0, 4, 8, 16, 32, 64, 128, 192};
const uint8_t sdbits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
}  // namespace

void rar_unpacker::reset20(bool solid) {
  if (!solid) {
    channel_delta_ = 0;
    cur_channel_ = 0;
    channels_ = 1;
    memset(aud_, 0, sizeof aud_);
    memset(old_table20_, 0, sizeof old_table20_);
  }
}

int rar_unpacker::audio_decode(int delta) {
  audio_var &v = aud_[cur_channel_];
  v.byte_count++;
  v.d4 = v.d3;
  v.d3 = v.d2;
  v.d2 = v.last_delta - v.d1;
  v.d1 = v.last_delta;
  int p = 8 * v.last_char + v.k1 * v.d1 + v.k2 * v.d2 + v.k3 * v.d3 + v.k4 * v.d4 +
          v.k5 * channel_delta_;
  p = (p >> 3) & 0xFF;
  int c = p - delta;
  int e = ((int)(int8_t)(uint8_t)delta) * 8;
  v.dif[0] += (unsigned)abs(e);
  v.dif[1] += (unsigned)abs(e - v.d1);
  v.dif[2] += (unsigned)abs(e + v.d1);
  v.dif[3] += (unsigned)abs(e - v.d2);
  v.dif[4] += (unsigned)abs(e + v.d2);
  v.dif[5] += (unsigned)abs(e - v.d3);
  v.dif[6] += (unsigned)abs(e + v.d3);
  v.dif[7] += (unsigned)abs(e - v.d4);
  v.dif[8] += (unsigned)abs(e + v.d4);
  v.dif[9] += (unsigned)abs(e - channel_delta_);
  v.dif[10] += (unsigned)abs(e + channel_delta_);
  channel_delta_ = v.last_delta = (int8_t)(uint8_t)(c - v.last_char);
  v.last_char = c;
  if ((v.byte_count & 0x1F) == 0) {
    unsigned min = v.dif[0];
    int idx = 0;
    for (int i = 1; i < 11; i++)
      if (v.dif[i] < min) {
        min = v.dif[i];
        idx = i;
      }
    memset(v.dif, 0, sizeof v.dif);
    switch (idx) {
      case 1: if (v.k1 >= -16) v.k1--; break;
      case 2: if (v.k1 < 16) v.k1++; break;
      case 3: if (v.k2 >= -16) v.k2--; break;
      case 4: if (v.k2 < 16) v.k2++; break;
      case 5: if (v.k3 >= -16) v.k3--; break;
      case 6: if (v.k3 < 16) v.k3++; break;
      case 7: if (v.k4 >= -16) v.k4--; break;
      case 8: if (v.k4 < 16) v.k4++; break;
      case 9: if (v.k5 >= -16) v.k5--; break;
      case 10: if (v.k5 < 16) v.k5++; break;
      default: break;
    }
  }
  return c & 0xFF;
}

bool rar_unpacker::read_tables20() {
  if ((int)in_addr_ > read_top_ - 25 && !read_input()) return false;
  unsigned b = peek();
  audio_block_ = (b & 0x8000) != 0;
  if (!(b & 0x4000)) memset(old_table20_, 0, sizeof old_table20_);
  skip_bits(2);
  unsigned size;
  if (audio_block_) {
    channels_ = ((b >> 12) & 3) + 1;
    if (cur_channel_ >= channels_) cur_channel_ = 0;
    skip_bits(2);
    size = 257 * channels_;
  } else {
    size = 374;
  }
  uint8_t bl[19];
  for (int i = 0; i < 19; i++) {
    bl[i] = (uint8_t)(peek() >> 12);
    skip_bits(4);
  }
  make_decode_table(bl, bd_, 19);
  uint8_t table[1028] = {};
  for (unsigned i = 0; i < size;) {
    if ((int)in_addr_ > read_top_ - 5 && !read_input()) return false;
    if (exhausted()) return false;
    unsigned n = decode_symbol(bd_);
    if (n < 16) {
      table[i] = (uint8_t)((n + old_table20_[i]) & 15);
      i++;
    } else if (n == 16) {
      unsigned k = (peek() >> 14) + 3;
      skip_bits(2);
      if (i == 0) return false;
      while (k-- > 0 && i < size) {
        table[i] = table[i - 1];
        i++;
      }
    } else {
      unsigned k = read_run_length(n == 17);
      while (k-- > 0 && i < size) table[i++] = 0;
    }
  }
  if ((int)in_addr_ > read_top_) return true;
  if (audio_block_) {
    for (int i = 0; i < channels_; i++) make_decode_table(table + i * 257, md_[i], 257);
  } else {
    make_decode_table(table, ld_, 298);
    make_decode_table(table + 298, dd_, 48);
    make_decode_table(table + 346, rd_, 28);
  }
  memcpy(old_table20_, table, size);
  return true;
}

void rar_unpacker::unpack20(bool solid) {
  static unsigned ddecode[48];
  static uint8_t dbits[48];
  static bool ready = false;
  if (!ready) {
    static const uint8_t cnt[] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
    unsigned base = 0;
    int k = 0;
    for (int b = 0; b < 19 && k < 48; b++)
      for (int j = 0; j < cnt[b] && k < 48; j++, k++) {
        ddecode[k] = base;
        dbits[k] = (uint8_t)b;
        base += 1u << b;
      }
    ready = true;
  }
  start(solid);
  if (!read_input()) return;
  if (!solid && !read_tables20()) return;
  dest_size_--;
  while (dest_size_ >= 0) {
    unp_ptr_ &= RAR_WINDOW_MASK;
    if ((int)in_addr_ > read_top_ - 30 && !read_input()) break;
    if (exhausted() || sink_failed_) break;
    if (((wr_ptr_ - unp_ptr_) & RAR_WINDOW_MASK) < 270 && wr_ptr_ != unp_ptr_) flush_window();
    if (audio_block_) {
      unsigned s = decode_symbol(md_[cur_channel_]);
      if (s == 256) {
        if (!read_tables20()) break;
        continue;
      }
      window_[unp_ptr_] = (uint8_t)audio_decode((int)s);
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
      if (++cur_channel_ >= channels_) cur_channel_ = 0;
      dest_size_--;
      continue;
    }
    unsigned s = decode_symbol(ld_);
    if (s < 256) {
      window_[unp_ptr_] = (uint8_t)s;
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
      dest_size_--;
    } else if (s >= 270) {
      unsigned i = s - 270;
      if (i >= 28) i = 27;
      unsigned length = ldecode[i] + 3;
      if (lbits[i]) {
        length += peek() >> (16 - lbits[i]);
        skip_bits(lbits[i]);
      }
      unsigned d = decode_symbol(dd_);
      if (d >= 48) d = 47;
      unsigned distance = ddecode[d] + 1;
      if (dbits[d]) {
        distance += peek() >> (16 - dbits[d]);
        skip_bits(dbits[d]);
      }
      if (distance >= 0x2000) {
        length++;
        if (distance >= 0x40000) length++;
      }
      copy_string(length, distance);
    } else if (s == 269) {
      if (!read_tables20()) break;
    } else if (s == 256) {
      copy_string(last_length_, last_dist_);
    } else if (s < 261) {
      unsigned distance = old_dist_[(old_dist_ptr_ - (s - 256)) & 3];
      unsigned i = decode_symbol(rd_);
      if (i >= 28) i = 27;
      unsigned length = ldecode[i] + 2;
      if (lbits[i]) {
        length += peek() >> (16 - lbits[i]);
        skip_bits(lbits[i]);
      }
      if (distance >= 0x101) {
        length++;
        if (distance >= 0x2000) {
          length++;
          if (distance >= 0x40000) length++;
        }
      }
      copy_string(length, distance);
    } else {
      unsigned k = s - 261;
      unsigned distance = sddecode[k] + 1;
      if (sdbits[k]) {
        distance += peek() >> (16 - sdbits[k]);
        skip_bits(sdbits[k]);
      }
      copy_string(2, distance);
    }
  }
  if (read_top_ >= (int)in_addr_ + 5) {
    if (audio_block_) {
      if (decode_symbol(md_[cur_channel_]) == 256) read_tables20();
    } else if (decode_symbol(ld_) == 269) {
      read_tables20();
    }
  }
  flush_window();
}

}  // namespace rar
