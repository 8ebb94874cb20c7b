// The 1.5 method: adaptive order tables, short and long matches and literal runs.
#include <cstring>

#include "archive/rar/rar_unpack.h"

namespace rar {

namespace {
// Decodes one member packed with the 1.5 method, which stores no code tables: each choice adapts
// to what was decoded before. unpack15 takes flag bits that pick a literal, a long match or a
// short match; the handlers read most numbers through decode_num, write to the window and lower
// dest_size_. The order tables, the running averages and the nhfb_ and nlzb_ weights steer how
// later bits are read, so one update out of order garbles the rest. A solid member carries them
// on, while a non-solid one resets them. flush_window is called as the window fills and once at
// the end.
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

// The lim entries of a row are rising bounds: each one passed makes the code a bit longer, and pos
// gives the first value of that length. With table 0 and v 0xB000 two bounds are passed, so s is 4
// and (0xB000 - 0xA000) >> 12 plus pos[4] gives 1 + 3 = 4.
unsigned rar_unpacker::decode_num(int table) {
  const num_table &t = num_tables[table];
  // Only 12 bits count, so v is at most 0xFFF0 and the search stops at the 0xFFFF closing each
  // row, before the zero-filled tail.
  unsigned v = peek() & 0xFFF0;
  unsigned i = 0;
  while (i < 11 && t.lim[i] <= v) i++;
  unsigned s = t.start + i;
  if (s > 12) s = 12;
  skip_bits(s);
  return ((v - (i ? t.lim[i - 1] : 0)) >> (16 - s)) + t.pos[s];
}

// The low byte of an entry is its use count, the bits above it the symbol. Entries keep their
// places but are regrouped in 32s with counts 7 down to 0, and counters[g] becomes the first index
// of group g: for g 6 that is (7 - 6) * 32 = 32.
void rar_unpacker::renormalise(unsigned *table, unsigned *counters) {
  int k = 0;
  for (int g = 7; g >= 0; g--)
    for (int j = 0; j < 32; j++, k++) table[k] = (table[k] & ~0xFFu) | (unsigned)g;
  memset(counters, 0, 256 * sizeof(unsigned));
  for (int g = 0; g < 7; g++) counters[g] = (7 - g) * 32;
}

void rar_unpacker::copy15(unsigned length, unsigned distance) {
  dest_size_ -= length;
  copy_window(length, distance);
}

void rar_unpacker::read_flags15() {
  unsigned p = decode_num(NT_P2) & 0xFF;
  for (;;) {
    unsigned v = ch_set_c_[p];
    flag_buf_ = v >> 8;
    // The entry swaps with the first one of the group sharing its count, then has its count
    // raised, which keeps the table sorted by falling count.
    unsigned q = n_to_pl_c_[v & 0xFF]++ & 0xFF;
    v++;
    // A count of 255 has wrapped and carried into the symbol bits of v. Nothing is stored yet, so
    // the table is regrouped and the step repeated.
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
    // A decoded 256 was cut to 0 above. A real 0 needs a peeked value of at most 0xFFF, which
    // tells the two apart.
    if (place == 0 && peekv > 0xFFF) place = 0x100;
    // Place 0 is the escape of literal mode: a 1 bit leaves the mode, a 0 bit brings a match of 3
    // or 4 bytes that stays out of the distance history.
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
    // Literal mode starts only when the flag byte is used up, because the main loop takes no flags
    // while the mode lasts.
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
    // Eight leading zero bits mean that the low byte is the length itself. Otherwise the zeros are
    // counted: 0x1000 gives 3 and uses 4 bits.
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
    // Compares the top n bits with each prefix. Code 14 is not compared but is what remains, and
    // only while buf60_ is 1: at 0 the 3-bit prefix 101 of code 1 also covers 1011.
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
    // Nothing is copied here: this value only switches the length of one prefix in each table
    // between 3 and 4 bits.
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
  // Counting starts one low so that the loop ends below 0: size 1 becomes 0 and allows one
  // literal, size 0 skips both the flags and the loop.
  dest_size_--;
  if (dest_size_ >= 0) {
    read_flags15();
    flags_cnt_ = 8;
  }
  while (dest_size_ >= 0) {
    unp_ptr_ &= RAR_WINDOW_MASK;
    if ((int)in_addr_ > read_top_ - 30 && !read_input()) break;
    if (exhausted() || sink_failed_) break;
    // A match here is at most 255 + 3 + 8 = 266 bytes, so 270 free bytes hold the next one. Equal
    // pointers mean that nothing is waiting, not that the window is full.
    if (((wr_ptr_ - unp_ptr_) & RAR_WINDOW_MASK) < 270 && wr_ptr_ != unp_ptr_) flush_window();
    if (st_mode_) {
      literal15();
      continue;
    }
    if (--flags_cnt_ < 0) {
      read_flags15();
      flags_cnt_ = 7;
    }
    // Flag 1 stands for whichever of literal and long match has the greater weight, 01 for the
    // other and 00 for a short match. On a tie, 1 is a literal.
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

}  // namespace rar
