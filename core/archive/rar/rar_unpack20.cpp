// The 2.0 method: LZ blocks and multimedia (audio) blocks with their predictors.
#include <cstdlib>
#include <cstring>

#include "archive/rar/rar_unpack.h"

namespace rar {

// Decodes one member packed with the 2.0 method, whose blocks hold either LZ codes or interleaved
// audio channels. unpack20 reads the symbols, and read_tables20 replaces the Huffman tables when a
// table symbol appears, taking new code lengths as changes to old_table20_. Audio symbols go
// through audio_decode, which corrects a prediction for the current channel; LZ matches go through
// copy_string, which keeps recent distances in a ring of four. Tables, predictors and history
// outlive the call so that a solid member can go on from them, while reset20 clears the audio
// state and the old lengths for a non-solid one.
void rar_unpacker::copy_string(unsigned length, unsigned distance) {
  last_dist_ = old_dist_[old_dist_ptr_] = distance;
  old_dist_ptr_ = (old_dist_ptr_ + 1) & 3;
  last_length_ = length;
  dest_size_ -= length;
  copy_window(length, distance);
}

void rar_unpacker::reset20(bool solid) {
  if (!solid) {
    channel_delta_ = 0;
    cur_channel_ = 0;
    channels_ = 1;
    memset(aud_, 0, sizeof aud_);
    memset(old_table20_, 0, sizeof old_table20_);
  }
}

// The prediction is the channel's last byte plus weighted recent changes, computed in eighths, and
// the symbol is subtracted from it. From a zeroed state, symbol 5 gives 0 - 5 = -5, returned as
// 251.
int rar_unpacker::audio_decode(int delta) {
  audio_var &v = aud_[cur_channel_];
  v.byte_count++;
  v.d4 = v.d3;
  v.d3 = v.d2;
  // This needs d1 as it was before its own update, so the shifts run from the oldest value to the
  // newest.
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
  // c may be negative. Only its low 8 bits matter, since the next prediction is masked and the
  // change is cut to int8_t.
  v.last_char = c;
  // After every 32 bytes of a channel, the trial with the smallest error sum moves one weight by
  // one step, within -17 to 16. Ties go to the lower index, so index 0, which changes nothing,
  // wins them.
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
    // The new block may have fewer channels than the one before, and the index must stay below
    // channels_.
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
      // Lengths are stored as changes modulo 16: an old length of 5 and symbol 14 give 3.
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
    // cnt[b] slots take b extra bits each, which gives the bases 0, 1, 2, 3, 4, 6, 8, 12, 16 and
    // so on. The loop ends at slot 48, before the 18-bit group.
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
      unsigned length = slot_length(i) + 3;
      unsigned d = decode_symbol(dd_);
      if (d >= 48) d = 47;
      unsigned distance = ddecode[d] + 1;
      if (dbits[d]) {
        distance += peek() >> (16 - dbits[d]);
        skip_bits(dbits[d]);
      }
      // A far match is longer than its code says, by one byte from 0x2000 and by two from 0x40000.
      if (distance >= 0x2000) {
        length++;
        if (distance >= 0x40000) length++;
      }
      copy_string(length, distance);
    } else if (s == 269) {
      if (!read_tables20()) break;
    } else if (s == 256) {
      // The repeat enters its distance into the ring again, which shifts what symbols 257 to 260
      // refer to.
      copy_string(last_length_, last_dist_);
    } else if (s < 261) {
      unsigned distance = old_dist_[(old_dist_ptr_ - (s - 256)) & 3];
      unsigned i = decode_symbol(rd_);
      if (i >= 28) i = 27;
      unsigned length = slot_length(i) + 2;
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
      unsigned distance = short_distance(k) + 1;
      copy_string(2, distance);
    }
  }
  // New tables may follow the member's last byte. They are read now because a solid successor
  // starts without reading any; at least 5 bytes of input must be left for the attempt.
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
