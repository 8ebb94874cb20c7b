// The 2.9 method: LZ and PPM blocks, filter records and the filtered write-out.
#include <cstring>
#include <memory>

#include "archive/rar/rar_filters.h"
#include "archive/rar/rar_unpack.h"

namespace rar {

namespace {
// Decodes one member packed with the 2.9 method, whose blocks hold LZ codes or PPM symbols, and
// runs filter programs over ranges of the output. unpack29 fills the window; filter records met on
// the way pass through read_filter_lz or read_filter_ppm to add_filter, which queues them in
// stack_. write_window29 runs a queued filter once its whole block is decoded and writes the
// result in place of the window bytes. The window itself keeps the unfiltered bytes, because later
// matches copy those. Tables and distance history can outlive the call for a solid member.
unsigned ddecode[60];
uint8_t dbits[60];
bool dist_ready = false;

// The 60 slots cover the window exactly: slot 48 starts at 0x100000, and twelve slots of 18 bits
// from there end at 0x400000. Slot 12, for one, has base 64 and 5 extra bits.
void build_dist_tables() {
  if (dist_ready) return;
  static const uint8_t cnt[19] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
  unsigned base = 0;
  int k = 0;
  for (int b = 0; b < 19; b++)
    for (int j = 0; j < cnt[b]; j++, k++) {
      ddecode[k] = base;
      dbits[k] = (uint8_t)b;
      base += 1u << b;
    }
  dist_ready = true;
}

enum : size_t { MAX_FILTERS = 1024, MAX_PENDING = 8192 };
enum : uint64_t { MEMBER_VM_STEPS = 100000000 };

void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
  v[at + 2] = (uint8_t)(x >> 16);
  v[at + 3] = (uint8_t)(x >> 24);
}
}  // namespace

// filters_ and stack_ own their objects. Both are emptied together, because the prg.cmd of a
// pending filter points into a filter.
void rar_unpacker::clear_filters() {
  for (rar_filter *f : filters_) delete f;
  filters_.clear();
  for (rar_pending_filter *p : stack_) delete p;
  stack_.clear();
  old_filter_len_.clear();
  last_filter_ = 0;
}

// The newest distance sits at index 0, unlike in the ring that the 1.5 and 2.0 methods keep in the
// same array.
void rar_unpacker::insert_old_dist(unsigned d) {
  old_dist_[3] = old_dist_[2];
  old_dist_[2] = old_dist_[1];
  old_dist_[1] = old_dist_[0];
  old_dist_[0] = d;
}

bool rar_unpacker::read_tables29() {
  if ((int)in_addr_ > read_top_ - 25 && !read_input()) return false;
  if (in_bit_) {
    in_bit_ = 0;
    in_addr_++;
  }
  unsigned b = peek();
  // The flag bit is not skipped, so in_addr_ still points at the byte holding it when the model
  // starts.
  if (b & 0x8000) {
    ppm_block_ = true;
    return ppm_.decode_init(this, &ppm_esc_);
  }
  ppm_block_ = false;
  prev_low_dist_ = 0;
  low_dist_rep_ = 0;
  if (!(b & 0x4000)) memset(old_table_, 0, sizeof old_table_);
  skip_bits(2);
  uint8_t bl[20];
  for (unsigned i = 0; i < 20;) {
    unsigned len = peek() >> 12;
    skip_bits(4);
    // 15 is an escape: followed by 0 it means a real length of 15, followed by 3 it means 3 + 2 =
    // 5 zero lengths.
    if (len == 15) {
      unsigned z = peek() >> 12;
      skip_bits(4);
      if (z == 0) {
        bl[i++] = 15;
      } else {
        z += 2;
        while (z-- > 0 && i < 20) bl[i++] = 0;
      }
    } else {
      bl[i++] = (uint8_t)len;
    }
  }
  make_decode_table(bl, bd_, 20);
  uint8_t table[404];
  for (unsigned i = 0; i < 404;) {
    if ((int)in_addr_ > read_top_ - 5 && !read_input()) return false;
    if (exhausted()) return false;
    unsigned n = decode_symbol(bd_);
    if (n < 16) {
      table[i] = (uint8_t)((n + old_table_[i]) & 15);
      i++;
    } else if (n < 18) {
      unsigned k = read_run_length(n == 16);
      if (i == 0) return false;
      while (k-- > 0 && i < 404) {
        table[i] = table[i - 1];
        i++;
      }
    } else {
      unsigned k = read_run_length(n == 18);
      while (k-- > 0 && i < 404) table[i++] = 0;
    }
  }
  tables_read_ = true;
  if ((int)in_addr_ > read_top_) return false;
  make_decode_table(table, ld_, 299);
  make_decode_table(table + 299, dd_, 60);
  make_decode_table(table + 359, ldd_, 17);
  make_decode_table(table + 376, rd_, 28);
  memcpy(old_table_, table, sizeof old_table_);
  return true;
}

// The low three bits of the first byte give the record's length: 0 to 5 mean 1 to 6 bytes, 6 means
// the next byte plus 7, and 7 means the next 16 bits. The record is only collected here;
// add_filter parses it.
bool rar_unpacker::read_filter_lz() {
  unsigned f = peek() >> 8;
  skip_bits(8);
  unsigned len = (f & 7) + 1;
  if (len == 7) {
    len = (peek() >> 8) + 7;
    skip_bits(8);
  } else if (len == 8) {
    len = peek();
    skip_bits(16);
  }
  std::vector<uint8_t> rec(len);
  for (unsigned i = 0; i < len; i++) {
    if ((int)in_addr_ >= read_top_ - 1 && !read_input() && i < len - 1) return false;
    if ((int)in_addr_ > read_top_ + 8) return false;  // the packed data is used up
    rec[i] = (uint8_t)(peek() >> 8);
    skip_bits(8);
  }
  return add_filter(f, rec.data(), len);
}

bool rar_unpacker::read_filter_ppm() {
  int f = ppm_.decode_char();
  if (f < 0) return false;
  unsigned len = (f & 7) + 1;
  if (len == 7) {
    int b = ppm_.decode_char();
    if (b < 0) return false;
    len = b + 7;
  } else if (len == 8) {
    int b1 = ppm_.decode_char();
    if (b1 < 0) return false;
    int b2 = ppm_.decode_char();
    if (b2 < 0) return false;
    len = b1 * 256 + b2;
  }
  std::vector<uint8_t> rec(len);
  for (unsigned i = 0; i < len; i++) {
    int c = ppm_.decode_char();
    if (c < 0) return false;
    rec[i] = (uint8_t)c;
  }
  return add_filter((unsigned)f, rec.data(), len);
}

void (*rar_filter_code_hook)(const uint8_t *code, size_t n) = nullptr;

// The first code byte must equal the XOR of the others, or the program is left with just the
// closing default command. A recognised standard filter becomes a single VM_STANDARD command and
// skips both decoding and optimising.
void rar_prepare_program(const uint8_t *code, size_t n, rar_filter &flt, bool recognise_standard) {
  rar_bit_reader in;
  in.set(code, n);
  uint8_t x = 0;
  for (size_t i = 1; i < n; i++) x ^= code[i];
  in.skip(8);
  flt.cmd.clear();
  bool standard = false;
  if (n > 0 && x == code[0]) {
    int type = recognise_standard ? rar_vm::standard_filter_type(code, n) : 0;
    if (type) {
      rar_vm_command c;
      c.opcode = VM_STANDARD;
      c.op1.data = (uint32_t)type;
      flt.cmd.push_back(c);
      standard = true;
    } else {
      if (in.bits(1)) {
        uint32_t size = rar_vm::read_number(in) + 1;
        for (uint32_t i = 0; i < size && in.addr < n; i++) flt.static_data.push_back((uint8_t)in.bits(8));
      }
      while (in.addr < n) {
        rar_vm_command c;
        unsigned v = in.peek16();
        // Opcodes 0 to 7 take 4 bits and the others 6: the leading bits 100000 are 32, and 32 - 24
        // gives opcode 8.
        if (!(v & 0x8000)) {
          c.opcode = (uint8_t)(v >> 12);
          in.skip(4);
        } else {
          c.opcode = (uint8_t)((v >> 10) - 24);
          in.skip(6);
        }
        uint8_t fl = rar_vm_cmd_flags[c.opcode];
        if (fl & VMCF_BYTEMODE) c.byte_mode = in.bits(1) != 0;
        int ops = fl & VMCF_OPMASK;
        if (ops > 0) {
          rar_vm::decode_operand(in, c.op1, c.byte_mode);
          if (ops == 2) {
            rar_vm::decode_operand(in, c.op2, c.byte_mode);
          } else if (c.op1.type == RAR_VM_INT && (fl & (VMCF_JUMP | VMCF_PROC))) {
            uint32_t t = c.op1.data;
            // From 256 up the target is absolute, less 256. Below that it is an offset from this
            // command: 10 gives -6, 20 gives +12 and 200 gives -64. Negative offsets rely on
            // uint32_t wrapping, and cmd.size() is this command's index only until it is pushed
            // below.
            if (t >= 256) {
              t -= 256;
            } else {
              if (t >= 136)
                t -= 264;
              else if (t >= 16)
                t -= 8;
              else if (t >= 8)
                t -= 16;
              t += (uint32_t)flt.cmd.size();
            }
            c.op1.data = t;
          }
        }
        flt.cmd.push_back(c);
      }
    }
  }
  flt.cmd.push_back(rar_vm_command());
  if (!standard) rar_vm::optimize(flt.cmd);
}

bool rar_unpacker::add_filter(unsigned f, const uint8_t *rec, size_t len) {
  rar_bit_reader in;
  in.set(rec, len);
  vm_.init();
  size_t num = last_filter_;
  // Without this bit the last used filter is taken again. Number 0 drops all filters and so
  // defines a new one at index 0; other numbers count from 1, and an index equal to the filter
  // count also defines a new one.
  if (f & 0x80) {
    num = rar_vm::read_number(in);
    if (num == 0)
      clear_filters();
    else
      num--;
  }
  if (num > filters_.size() || num > old_filter_len_.size()) return false;
  last_filter_ = (unsigned)num;
  bool is_new = num == filters_.size();
  rar_filter *flt;
  if (is_new) {
    if (filters_.size() >= MAX_FILTERS) return false;
    // Filters are held by pointer, so the prg.cmd of a pending filter stays valid while filters_
    // grows.
    flt = new rar_filter;
    filters_.push_back(flt);
    old_filter_len_.push_back(0);
  } else {
    flt = filters_[num];
    flt->exec_count++;
  }
  std::unique_ptr<rar_pending_filter> pf(new rar_pending_filter);
  pf->exec_count = flt->exec_count;
  uint32_t start = rar_vm::read_number(in);
  if (f & 0x40) start += 258;
  pf->block_start = (start + unp_ptr_) & RAR_WINDOW_MASK;
  pf->block_length = (f & 0x20) ? rar_vm::read_number(in) : old_filter_len_[num];
  // True when the block starts at or beyond wr_ptr_, going forward from unp_ptr_, where older
  // unwritten data still sits. write_window29 must pass over such a filter once, or its start
  // would seem to lie in that older data.
  pf->next_window = wr_ptr_ != unp_ptr_ && ((wr_ptr_ - unp_ptr_) & RAR_WINDOW_MASK) <= start;
  old_filter_len_[num] = pf->block_length;
  uint32_t *r = pf->prg.init_r;
  memset(r, 0, sizeof pf->prg.init_r);
  r[3] = RAR_VM_GLOBALADDR;
  r[4] = pf->block_length;
  r[5] = pf->exec_count;
  if (f & 0x10) {
    unsigned mask = in.bits(7);
    for (int i = 0; i < 7; i++)
      if (mask & (1u << i)) r[i] = rar_vm::read_number(in);
  }
  if (is_new) {
    uint32_t code_size = rar_vm::read_number(in);
    if (code_size == 0 || code_size > 0xFFFF) return false;
    std::vector<uint8_t> code(code_size);
    for (uint32_t i = 0; i < code_size; i++) code[i] = (uint8_t)in.bits(8);
    if (rar_filter_code_hook) rar_filter_code_hook(code.data(), code_size);
    rar_prepare_program(code.data(), code_size, *flt);
  }
  pf->prg.cmd = &flt->cmd;
  if (!flt->static_data.empty() && flt->static_data.size() < RAR_VM_GLOBALSIZE)
    pf->prg.static_data = flt->static_data;
  std::vector<uint8_t> &g = pf->prg.global;
  // The program finds its registers at 0, the block length at 0x1C, the output position at 0x24
  // and 0x28 (filled in by set_run_position before each run), the use count at 0x2C and the
  // record's own data after the fixed part.
  g.assign(RAR_VM_FIXEDGLOBALSIZE, 0);
  for (int i = 0; i < 7; i++) put32(g, i * 4, r[i]);
  put32(g, 0x1C, pf->block_length);
  put32(g, 0x2C, pf->exec_count);
  if (f & 0x08) {
    uint32_t ds = rar_vm::read_number(in);
    if (ds > 0xFFFF) return false;
    g.resize(RAR_VM_FIXEDGLOBALSIZE + ds);
    for (uint32_t i = 0; i < ds; i++) g[RAR_VM_FIXEDGLOBALSIZE + i] = (uint8_t)in.bits(8);
  }
  // File the pending filter in the first free slot after the occupied ones.
  size_t empty = 0;
  // Closes the gaps without changing the order, since write_window29 works by index and chains
  // neighbours. A, null, B becomes A, B, null, and the new filter goes to index 2.
  for (size_t i = 0; i < stack_.size(); i++) {
    if (!stack_[i])
      empty++;
    else if (empty) {
      stack_[i - empty] = stack_[i];
      stack_[i] = nullptr;
    }
  }
  if (empty == 0) {
    if (stack_.size() >= MAX_PENDING) return false;
    stack_.push_back(nullptr);
    empty = 1;
  }
  stack_[stack_.size() - empty] = pf.release();
  return true;
}

// The position is not known when the record is parsed, because written_ grows until the filter
// runs. It therefore replaces whatever the record put in r[6].
static void set_run_position(rar_vm_run &prg, int64_t written) {
  prg.init_r[6] = (uint32_t)written;
  if (prg.global.size() >= RAR_VM_FIXEDGLOBALSIZE) {
    put32(prg.global, 0x24, (uint32_t)written);
    put32(prg.global, 0x28, (uint32_t)((uint64_t)written >> 32));
  }
}

void rar_unpacker::write_window29() {
  unsigned border = wr_ptr_;
  unsigned pending = (unp_ptr_ - border) & RAR_WINDOW_MASK;
  for (size_t i = 0; i < stack_.size(); i++) {
    rar_pending_filter *f = stack_[i];
    if (!f) continue;
    if (f->next_window) {
      f->next_window = false;
      continue;
    }
    unsigned bs = f->block_start, bl = f->block_length;
    if (((bs - border) & RAR_WINDOW_MASK) >= pending) continue;
    if (border != bs) {
      write_area(border, bs);
      border = bs;
      pending = (unp_ptr_ - border) & RAR_WINDOW_MASK;
    }
    // The block is not fully decoded yet. Output stops at its start and wr_ptr_ stays there, so
    // that a later call finds the block still unwritten.
    if (bl > pending) {
      for (size_t j = i; j < stack_.size(); j++)
        if (stack_[j]) stack_[j]->next_window = false;
      wr_ptr_ = border;
      return;
    }
    unsigned be = (bs + bl) & RAR_WINDOW_MASK;
    if (bs < be || be == 0) {
      vm_.set_memory(0, window_ + bs, bl);
    } else {
      // The block wraps: with start 0x3FFFF0 and length 0x20, 0x10 bytes come from the end of the
      // window and 0x10 from its beginning.
      unsigned first = RAR_WINDOW_SIZE - bs;
      vm_.set_memory(0, window_ + bs, first);
      vm_.set_memory(first, window_, be);
    }
    set_run_position(f->prg, written_);
    vm_.execute(f->prg);
    const uint8_t *data = vm_.mem() + f->prg.filtered_pos;
    uint32_t size = f->prg.filtered_size;
    delete f;
    stack_[i] = nullptr;
    while (i + 1 < stack_.size()) {
      rar_pending_filter *nf = stack_[i + 1];
      // A following filter with the same start, and a length equal to the size just produced, runs
      // on that output instead of on the window.
      if (!nf || nf->block_start != bs || nf->block_length != size || nf->next_window) break;
      vm_.set_memory(0, data, size);
      set_run_position(nf->prg, written_);
      vm_.execute(nf->prg);
      data = vm_.mem() + nf->prg.filtered_pos;
      size = nf->prg.filtered_size;
      i++;
      delete nf;
      stack_[i] = nullptr;
    }
    write_data(data, size);
    border = be;
    pending = (unp_ptr_ - border) & RAR_WINDOW_MASK;
  }
  write_area(border, unp_ptr_);
  wr_ptr_ = unp_ptr_;
}

void rar_unpacker::unpack29(bool solid) {
  build_dist_tables();
  start(solid);
  if (!read_input()) return;
  // A solid member goes on with the earlier tables only if the end of the one before left
  // tables_read_ set.
  if ((!solid || !tables_read_) && !read_tables29()) return;
  vm_.member_steps = MEMBER_VM_STEPS;
  for (;;) {
    unp_ptr_ &= RAR_WINDOW_MASK;
    if ((int)in_addr_ > read_border_ && !read_input()) break;
    if (sink_failed_) break;
    if (((wr_ptr_ - unp_ptr_) & RAR_WINDOW_MASK) < 260 && wr_ptr_ != unp_ptr_) {
      write_window29();
      if (written_ > dest_size_) return;
    }
    if (ppm_block_) {
      int c = ppm_.decode_char();
      if (c < 0) break;
      // After the escape symbol, 0 brings new tables, 2 the end, 3 a filter record, 4 a match with
      // a 3-byte distance and 5 a run of the last byte. Other values fall through and write the
      // escape symbol itself as a literal.
      if (c == ppm_esc_) {
        int n = ppm_.decode_char();
        if (n == 0) {
          if (!read_tables29()) break;
          continue;
        }
        if (n == 2 || n < 0) break;
        if (n == 3) {
          if (!read_filter_ppm()) break;
          continue;
        }
        if (n == 4) {
          unsigned d = 0;
          bool bad = false;
          for (int i = 0; i < 3 && !bad; i++) {
            int ch = ppm_.decode_char();
            if (ch < 0)
              bad = true;
            else
              d = (d << 8) | (unsigned)ch;
          }
          int len = bad ? -1 : ppm_.decode_char();
          if (len < 0) break;
          copy_window((unsigned)len + 32, d + 2);
          continue;
        }
        if (n == 5) {
          int len = ppm_.decode_char();
          if (len < 0) break;
          copy_window((unsigned)len + 4, 1);
          continue;
        }
      }
      window_[unp_ptr_] = (uint8_t)c;
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
      continue;
    }
    if (exhausted()) break;
    unsigned s = decode_symbol(ld_);
    if (s < 256) {
      window_[unp_ptr_] = (uint8_t)s;
      unp_ptr_ = (unp_ptr_ + 1) & RAR_WINDOW_MASK;
      continue;
    }
    if (s >= 271) {
      unsigned i = s - 271;
      if (i >= 28) i = 27;
      unsigned length = slot_length(i) + 3;
      unsigned d = decode_symbol(dd_);
      if (d >= 60) d = 59;
      unsigned distance = ddecode[d] + 1;
      unsigned bits = dbits[d];
      if (bits > 0) {
        // From slot 10 up the low four bits are coded through ldd_ and only the bits above them
        // are raw. Slot 12 with raw bit 1 and low value 3 gives 64 + 1 + 16 + 3 = 84. Low symbol
        // 16 reuses the previous low value for this match and the next 15 of this kind.
        if (d > 9) {
          if (bits > 4) {
            distance += (peek() >> (20 - bits)) << 4;
            skip_bits(bits - 4);
          }
          if (low_dist_rep_ > 0) {
            low_dist_rep_--;
            distance += prev_low_dist_;
          } else {
            unsigned l = decode_symbol(ldd_);
            if (l == 16) {
              low_dist_rep_ = 15;
              distance += prev_low_dist_;
            } else {
              distance += l;
              prev_low_dist_ = l;
            }
          }
        } else {
          distance += peek() >> (16 - bits);
          skip_bits(bits);
        }
      }
      if (distance >= 0x2000) {
        length++;
        if (distance >= 0x40000) length++;
      }
      insert_old_dist(distance);
      last_dist_ = distance;
      last_length_ = length;
      copy_window(length, distance);
      continue;
    }
    if (s == 256) {
      unsigned b = peek();
      // A 1 bit goes on with new tables. Otherwise the member ends, and the second bit, when set,
      // makes a solid successor read its own tables.
      if (b & 0x8000) {
        skip_bits(1);
        tables_read_ = false;
        if (!read_tables29()) break;
        continue;
      }
      tables_read_ = !(b & 0x4000);
      skip_bits(2);
      break;
    }
    if (s == 257) {
      if (!read_filter_lz()) break;
      continue;
    }
    if (s == 258) {
      if (last_length_) copy_window(last_length_, last_dist_);
      continue;
    }
    if (s < 263) {
      unsigned k = s - 259;
      unsigned distance = old_dist_[k];
      // The chosen distance moves to the front, so it is not held twice.
      for (unsigned j = k; j > 0; j--) old_dist_[j] = old_dist_[j - 1];
      old_dist_[0] = distance;
      unsigned i = decode_symbol(rd_);
      if (i >= 28) i = 27;
      unsigned length = slot_length(i) + 2;
      last_dist_ = distance;
      last_length_ = length;
      copy_window(length, distance);
      continue;
    }
    unsigned k = s - 263;
    if (k >= 8) k = 7;
    unsigned distance = short_distance(k) + 1;
    insert_old_dist(distance);
    last_dist_ = distance;
    last_length_ = 2;
    copy_window(2, distance);
  }
  // A break on bad or missing data also ends up here, so what was decoded before it is still
  // written.
  write_window29();
}

}  // namespace rar
