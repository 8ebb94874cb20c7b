// PPMd variant H decoder and its sub-allocator. The model lives in one heap addressed by
// 32-bit offsets: contexts take one 12-byte unit, states 6 bytes, exactly as the encoder
// counts them, so the model runs out of memory (and restarts) where the encoder did.
#include "archive/rar/rar_ppm.h"

#include <cstdlib>
#include <cstring>

#include "archive/rar/rar_unpack.h"

namespace rar {

namespace {

// Decodes one byte per decode_char call from a range-coded stream, using an adaptive context model
// kept in the sub-allocator's heap. decode_init must come first: it reads the block header, keeps
// or rebuilds the model and primes the range decoder. decode_char then looks for the symbol in
// min_context_ and, on each escape, moves to a shorter context through the suffix link, masking
// symbols already ruled out. Afterwards update_model extends the contexts that lacked the symbol.
// Raw text grows upwards from the bottom of the same heap, and when an allocation fails the whole
// model restarts.
constexpr uint32_t UNIT = 12;
constexpr int N_INDEXES = 38;
constexpr int MAX_O = 64;
constexpr int INT_BITS = 7, PERIOD_BITS = 7, TOT_BITS = INT_BITS + PERIOD_BITS;
constexpr int INTERVAL = 1 << INT_BITS, BIN_SCALE = 1 << TOT_BITS, MAX_FREQ = 124;
constexpr uint32_t TOP = 1u << 24, BOT = 1u << 15;

// Size classes for blocks: 1 to 4 units, then 6 to 12 by twos, 15 to 24 by threes and 28 to 128 by
// fours. units2indx[n - 1] gives the smallest class that holds n units, so a request for 5 units
// uses index 4, a block of 6.
struct unit_tables {
  uint8_t indx2units[N_INDEXES];
  uint8_t units2indx[128];
  unit_tables() {
    int k = 0;
    for (int i = 0; i < 4; i++) indx2units[k++] = (uint8_t)(1 + i);
    for (int i = 0; i < 4; i++) indx2units[k++] = (uint8_t)(6 + 2 * i);
    for (int i = 0; i < 4; i++) indx2units[k++] = (uint8_t)(15 + 3 * i);
    for (int i = 0; i < 26; i++) indx2units[k++] = (uint8_t)(28 + 4 * i);
    int i = 0;
    for (int n = 0; n < 128; n++) {
      i += (indx2units[i] < n + 1);
      units2indx[n] = (uint8_t)i;
    }
  }
};
const unit_tables tabs;

inline uint32_t u2b(uint32_t nu) { return nu * UNIT; }

// The heap's own layout: host byte order, unaligned fields.
inline uint16_t rd16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline void wr16(uint8_t *p, uint32_t v) {
  uint16_t x = (uint16_t)v;
  memcpy(p, &x, 2);
}
inline uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void wr32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Indexed by the top four bits of a 14-bit binary estimate: the less likely the single symbol was,
// the larger the escape share that init_esc_ passes to a context growing to two states.
const uint8_t exp_escape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
const uint16_t init_bin_esc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

}  // namespace

// ---------------------------------------------------------------- sub-allocator
// Offset 0 (the first unit of the block) is the null reference and the head of the
// merge list; the heap proper starts at offset UNIT.

void rar_sub_allocator::stop() {
  if (heap_) {
    rar_zero_free(heap_, alloc_);
    heap_ = nullptr;
  }
  size_ = 0;
}

// A heap of the same size is reused with its old contents, so init must follow before a new model
// is built. The allocation has three spare units: one below the heap for offset 0 and two above
// heap_end_, which let 12 bytes be read at the highest offset that clamp accepts.
void rar_sub_allocator::start(unsigned mb) {
  uint32_t t = (uint32_t)mb << 20;
  if (heap_ && size_ == t) return;
  stop();
  alloc_ = (size_t)t / UNIT * UNIT + 3 * UNIT;
  heap_ = (uint8_t *)rar_zero_alloc(alloc_);
  if (!heap_) rar_fatal_error();
  size_ = t;
  heap_end_ = UNIT + t / UNIT * UNIT;
}

// Splits the heap into text at the bottom and units above it. For 1 MiB, size2 is 12 * (1048576 /
// 8 / 12 * 7) = 917448 bytes for units, which leaves 131128 for text. The division order fixes
// where memory runs out, so it must not be rearranged.
void rar_sub_allocator::init() {
  memset(free_list_, 0, sizeof free_list_);
  text_ = UNIT;
  uint32_t size2 = UNIT * (size_ / 8 / UNIT * 7);
  uint32_t size1 = size_ - size2;
  units_start_ = lo_unit_ = UNIT + size1;
  hi_unit_ = lo_unit_ + size2;
  glue_count_ = 0;
}

// Each free list is a stack whose link sits in the first four bytes of a free block, so inserting
// a block destroys the start of its contents.
void rar_sub_allocator::insert_node(uint32_t p, int idx) {
  if (p == 0 || p > heap_end_) return;  // never for a sound model
  wr32(heap_ + p, free_list_[idx]);
  free_list_[idx] = p;
}

// The list must not be empty: callers test free_list_[idx] first, because 0 would be taken as a
// block.
uint32_t rar_sub_allocator::remove_node(int idx) {
  uint32_t p = free_list_[idx];
  free_list_[idx] = rd32(heap_ + p);
  return p;
}

// Keeps the front of a block for new_idx and frees the tail. If the tail is no exact class it
// becomes two blocks: cutting 12 units down to 1 leaves 11, freed as 10 and 1. Neighbouring
// classes differ by at most 4, so the second piece is at most 3 units and fits a class exactly.
void rar_sub_allocator::split_block(uint32_t p, int old_idx, int new_idx) {
  int udiff = tabs.indx2units[old_idx] - tabs.indx2units[new_idx];
  p += u2b(tabs.indx2units[new_idx]);
  int i = tabs.units2indx[udiff - 1];
  if (tabs.indx2units[i] != udiff) {
    insert_node(p, --i);
    p += u2b(tabs.indx2units[i]);
    udiff -= tabs.indx2units[i];
  }
  insert_node(p, tabs.units2indx[udiff - 1]);
}

// Fights fragmentation by moving every free block onto one doubly linked ring headed by offset 0,
// joining blocks that touch, and dealing the results back to the lists by size.
void rar_sub_allocator::glue_free_blocks() {
  uint8_t *H = heap_;
  // Block layout while merging: stamp (16), units (16), next (32), prev (32).
  auto nu = [&](uint32_t p) { return (uint32_t)rd16(H + p + 2); };
  auto next = [&](uint32_t p) { return rd32(H + p + 4); };
  auto prev = [&](uint32_t p) { return rd32(H + p + 8); };
  auto set_next = [&](uint32_t p, uint32_t v) { wr32(H + p + 4, v); };
  auto set_prev = [&](uint32_t p, uint32_t v) { wr32(H + p + 8, v); };
  auto unlink = [&](uint32_t p) {
    set_next(prev(p), next(p));
    set_prev(next(p), prev(p));
  };
  const uint32_t s0 = 0;
  // The byte breaks any stale 0xFFFF stamp at the start of the unused gap, so a free block ending
  // there isn't joined to it. With no gap left, the byte may belong to a live block and must stay.
  if (lo_unit_ != hi_unit_) H[lo_unit_] = 0;
  set_next(s0, s0);
  set_prev(s0, s0);
  for (int i = 0; i < N_INDEXES; i++)
    while (free_list_[i]) {
      uint32_t p = remove_node(i);
      // insert right after the head
      uint32_t n = next(s0);
      set_prev(p, s0);
      set_next(p, n);
      set_next(s0, p);
      set_prev(n, p);
      wr16(H + p, 0xFFFF);
      wr16(H + p + 2, tabs.indx2units[i]);
    }
  for (uint32_t p = next(s0); p != s0; p = next(p)) {
    for (;;) {
      uint32_t p1 = p + u2b(nu(p));
      if (p1 + UNIT > heap_end_ + 2 * UNIT) break;
      // The stamp marks a neighbour as free. The joined size must fit its 16-bit field, and the
      // inner loop repeats so that a run of free neighbours becomes one block.
      if (rd16(H + p1) != 0xFFFF || nu(p) + nu(p1) >= 0x10000) break;
      unlink(p1);
      wr16(H + p + 2, nu(p) + nu(p1));
    }
  }
  while (next(s0) != s0) {
    uint32_t p = next(s0);
    unlink(p);
    // The size is read before insert_node, whose link overwrites the stamp and size.
    uint32_t sz = nu(p);
    for (; sz > 128; sz -= 128, p += u2b(128)) insert_node(p, N_INDEXES - 1);
    int i = tabs.units2indx[sz - 1];
    // A size between classes is cut in two: 5 units become a block of 4 and one of 1. The
    // remainder k is at most 3, and for those sizes the class index is simply k - 1.
    if (tabs.indx2units[i] != sz) {
      uint32_t k = sz - tabs.indx2units[--i];
      insert_node(p + u2b(sz - k), (int)k - 1);
    }
    insert_node(p, i);
  }
}

// Last resort when the exact list and the fresh gap are empty. It glues free blocks if glue_count_
// is zero, then splits a larger block, then takes space from between the text and units_start_.
// The counter drops only when no larger block exists, so gluing recurs after 255 such misses. A
// result of 0 tells the model to restart.
uint32_t rar_sub_allocator::alloc_units_rare(int idx) {
  if (!glue_count_) {
    glue_count_ = 255;
    glue_free_blocks();
    if (free_list_[idx]) return remove_node(idx);
  }
  int i = idx;
  do {
    if (++i == N_INDEXES) {
      glue_count_--;
      uint32_t j = u2b(tabs.indx2units[idx]);
      if (units_start_ - text_ > j) {
        units_start_ -= j;
        return units_start_;
      }
      return 0;
    }
  } while (!free_list_[i]);
  uint32_t r = remove_node(i);
  split_block(r, i, idx);
  return r;
}

// Contexts are taken from the top of the gap downwards while alloc_units takes arrays from the
// bottom upwards; the gap is used up when the two meet.
uint32_t rar_sub_allocator::alloc_context() {
  if (hi_unit_ != lo_unit_) return hi_unit_ -= UNIT;
  if (free_list_[0]) return remove_node(0);
  return alloc_units_rare(0);
}

uint32_t rar_sub_allocator::alloc_units(unsigned n) {
  if (n == 0 || n > 128) return 0;
  int idx = tabs.units2indx[n - 1];
  if (free_list_[idx]) return remove_node(idx);
  uint32_t r = lo_unit_;
  lo_unit_ += u2b(tabs.indx2units[idx]);
  if (lo_unit_ <= hi_unit_) return r;
  // The gap was too small, so the advance is undone and what is left stays available for contexts.
  lo_unit_ -= u2b(tabs.indx2units[idx]);
  return alloc_units_rare(idx);
}

// Makes room for one more unit. Nothing moves if the class already has slack, as from 5 to 6
// units. On failure it returns 0 and the old block stays allocated. An array of 128 units can't
// grow, since it already holds 256 states.
uint32_t rar_sub_allocator::expand_units(uint32_t p, unsigned old_n) {
  if (old_n == 0 || old_n >= 128) return 0;
  int i0 = tabs.units2indx[old_n - 1], i1 = tabs.units2indx[old_n];
  if (i0 == i1) return p;
  if (p == 0 || p + u2b(old_n) > heap_end_ + UNIT) return 0;
  uint32_t r = alloc_units(old_n + 1);
  if (r) {
    memmove(heap_ + r, heap_ + p, u2b(old_n));
    insert_node(p, i0);
  }
  return r;
}

uint32_t rar_sub_allocator::shrink_units(uint32_t p, unsigned old_n, unsigned new_n) {
  if (old_n == 0 || old_n > 128 || new_n == 0 || new_n > old_n) return p;
  int i0 = tabs.units2indx[old_n - 1], i1 = tabs.units2indx[new_n - 1];
  if (i0 == i1) return p;
  if (p == 0 || p + u2b(old_n) > heap_end_ + UNIT) return p;
  // Moving to a free block of the right size returns the larger block whole; only without one is
  // the block split where it stands.
  if (free_list_[i1]) {
    uint32_t r = remove_node(i1);
    memmove(heap_ + r, heap_ + p, u2b(new_n));
    insert_node(p, i0);
    return r;
  }
  split_block(p, i0, i1);
  return p;
}

void rar_sub_allocator::free_units(uint32_t p, unsigned n) {
  if (n == 0 || n > 128) return;
  insert_node(p, tabs.units2indx[n - 1]);
}

// ---------------------------------------------------------------- model

// State: symbol (1), frequency (1), successor (4).
// Context: states (2), then one state, or total frequency (2) and the states (4); suffix (4).
// Every reference is clamped to the heap, so that a model bent by hostile data can only
// read and write inside its own memory.
#define H (sa_.heap_)
#define AT(x) (sa_.heap_ + sa_.clamp(x))
// These one-byte fields are lvalues, so a frequency wraps at 256 unless it is rescaled in time.
#define ST_SYM(s) AT(s)[0]
#define ST_FREQ(s) AT(s)[1]
#define ST_SUCC(s) rd32(AT(s) + 2)
#define ST_SET_SUCC(s, v) wr32(AT(s) + 2, (v))
#define CX_NS(c) rd16(AT(c))
#define CX_SET_NS(c, v) wr16(AT(c), (v))
#define CX_SUMM(c) rd16(AT(c) + 2)
#define CX_SET_SUMM(c, v) wr16(AT(c) + 2, (v))
#define CX_STATS(c) rd32(AT(c) + 4)
#define CX_SET_STATS(c, v) wr32(AT(c) + 4, (v))
#define CX_SUFFIX(c) rd32(AT(c) + 8)
#define CX_SET_SUFFIX(c, v) wr32(AT(c) + 8, (v))
// A context with one state keeps it in bytes 2 to 7, over the total and the array reference.
// CX_SUMM and CX_STATS therefore mean something only when CX_NS is not 1; the suffix at byte 8 is
// valid in both forms.
#define CX_ONE(c) ((c) + 2)

namespace {
struct state6 {
  uint8_t b[6];
};
}  // namespace
#define ST_GET(s) ([&](uint32_t o_) { state6 t_; memcpy(t_.b, AT(o_), 6); return t_; }(s))
#define ST_PUT(s, t) memcpy(AT(s), (t).b, 6)
#define ST_MOVE(d, s) memmove(AT(d), AT(s), 6)
#define ST_SWAP(a, b)      \
  do {                     \
    state6 t_ = ST_GET(a); \
    ST_MOVE(a, b);         \
    ST_PUT(b, t_);         \
  } while (0)

rar_ppm_model::rar_ppm_model() {}

unsigned rar_ppm_model::next_byte() { return (unsigned)src_->get_byte(); }

// Shifts in bytes while the top byte of low_ and low_ + range_ agree. If they differ but range_ is
// below BOT, the range is cut to end at the next multiple of BOT: low_ 0x12FFFFF0 with range_
// 0x100 gives range_ 0x10, after which the top byte can be shifted out.
void rar_ppm_model::normalize() {
  // A valid stream needs a few steps at most; a range of 0 would never leave the loop.
  for (int steps = 0;; steps++) {
    if (range_ == 0 || steps > 16) {
      bad_ = true;
      return;
    }
    if ((low_ ^ (low_ + range_)) >= TOP) {
      if (range_ >= BOT) break;
      range_ = (0u - low_) & (BOT - 1);
    }
    code_ = (code_ << 8) | next_byte();
    range_ <<= 8;
    low_ <<= 8;
  }
}

// Drops everything learnt and builds the order-0 context: 256 symbols of frequency 1 and a total
// of 257, which leaves 1 for the escape. max_order_ must be set beforehand, since order_fall_ and
// init_rl_ derive from it; order 6 gives init_rl_ -7, and orders of 12 and up give -13.
void rar_ppm_model::restart_model() {
  memset(char_mask_, 0, sizeof char_mask_);
  sa_.init();
  init_rl_ = -(max_order_ < 12 ? max_order_ : 12) - 1;
  min_context_ = max_context_ = sa_.alloc_context();
  CX_SET_SUFFIX(min_context_, 0);
  order_fall_ = max_order_;
  CX_SET_NS(min_context_, 256);
  CX_SET_SUMM(min_context_, 257);
  uint32_t stats = sa_.alloc_units(256 / 2);
  CX_SET_STATS(min_context_, stats);
  found_state_ = stats;
  run_length_ = init_rl_;
  prev_success_ = 0;
  for (int i = 0; i < 256; i++) {
    uint32_t s = stats + 6 * i;
    ST_SYM(s) = (uint8_t)i;
    ST_FREQ(s) = 1;
    ST_SET_SUCC(s, 0);
  }
  for (int i = 0; i < 128; i++)
    for (int k = 0; k < 8; k++)
      for (int m = 0; m < 64; m += 8) bin_summ_[i][k + m] = (uint16_t)(BIN_SCALE - init_bin_esc[k] / (i + 2));
  for (int i = 0; i < 25; i++)
    for (int k = 0; k < 16; k++) {
      see2_[i][k].shift = PERIOD_BITS - 4;
      // summ holds the mean escape frequency scaled by 1 << shift: row 0 starts at 10 << 3 = 80.
      see2_[i][k].summ = (uint16_t)((5 * i + 10) << see2_[i][k].shift);
      see2_[i][k].count = 4;
    }
}

void rar_ppm_model::start_model(int max_order) {
  esc_count_ = 1;
  max_order_ = max_order;
  restart_model();
  ns2bsindx_[0] = 0;
  ns2bsindx_[1] = 2;
  memset(ns2bsindx_ + 2, 4, 9);
  memset(ns2bsindx_ + 11, 6, 256 - 11);
  int i;
  for (i = 0; i < 3; i++) ns2indx_[i] = (uint8_t)i;
  // Groups the remaining counts in runs of 1, 2, 3 and so on, so index 3 maps to 3, indexes 4 and
  // 5 to 4, and 255 to 24, the last row of see2_.
  for (int m = i, k = 1, step = 1; i < 256; i++) {
    ns2indx_[i] = (uint8_t)m;
    if (!--k) {
      k = ++step;
      m++;
    }
  }
  memset(hb2flag_, 0, 0x40);
  memset(hb2flag_ + 0x40, 0x08, 0x100 - 0x40);
  // With shift at PERIOD_BITS, decode_symbol2 never rescales this entry.
  dummy_see2_.shift = PERIOD_BITS;
  dummy_see2_.summ = 0;
  dummy_see2_.count = 64;
}

// In the first byte, bit 0x20 asks for a new model, 0x40 says an escape byte follows, and the low
// five bits give the order. Without a reset the old model carries on and only the range decoder
// starts afresh, so a heap must already exist. The optional bytes must be read in this order,
// before the four code bytes.
bool rar_ppm_model::decode_init(rar_unpacker *src, int *esc) {
  src_ = src;
  int max_order = (int)next_byte();
  bool reset = (max_order & 0x20) != 0;
  int max_mb = 0;
  if (reset)
    max_mb = (int)next_byte();
  else if (!sa_.heap_)
    return false;
  if (max_order & 0x40) *esc = (int)next_byte();
  low_ = code_ = 0;
  range_ = 0xFFFFFFFFu;
  bad_ = false;
  for (int i = 0; i < 4; i++) code_ = (code_ << 8) | next_byte();
  if (reset) {
    max_order = (max_order & 0x1F) + 1;
    // Orders up to 16 are stored directly and larger ones in steps of 3: a stored 31 becomes 32,
    // then 16 + 16 * 3 = 64, which equals MAX_O.
    if (max_order > 16) max_order = 16 + (max_order - 16) * 3;
    if (max_order == 1) {
      sa_.stop();
      min_context_ = 0;
      return false;
    }
    sa_.start((unsigned)max_mb + 1);
    start_model(max_order);
  }
  if (src_->ppm_overrun() > 4) return false;
  return min_context_ != 0;
}

// Leaves range_ divided by scale_, which decode_char relies on when it multiplies by the low and
// high counts. A count outside the scale can't come from a sound stream and ends decoding.
bool rar_ppm_model::get_count(uint32_t &count) {
  if (scale_ == 0) return false;
  range_ /= scale_;
  if (range_ == 0) return false;
  count = (code_ - low_) / range_;
  return count < scale_;
}

// Halves the frequencies of a context once one exceeds MAX_FREQ. The found state goes to the
// front, the others are kept in falling order by insertion, and states that reach 0 are dropped
// from the end. found_state_ must point into this context on entry and is set again on exit, as
// the array may move.
void rar_ppm_model::rescale(uint32_t ctx) {
  int old_ns = CX_NS(ctx), i = old_ns - 1;
  uint32_t stats = CX_STATS(ctx);
  uint32_t p;
  for (p = found_state_; p != stats; p -= 6) ST_SWAP(p, p - 6);
  ST_FREQ(stats) += 4;
  CX_SET_SUMM(ctx, CX_SUMM(ctx) + 4);
  // Subtracting every old frequency from the old total leaves the escape share.
  int esc_freq = CX_SUMM(ctx) - ST_FREQ(p);
  // With an adder of 1 a frequency of 1 stays 1; at full order the adder is 0, so it falls to 0
  // and the state is removed.
  int adder = order_fall_ != 0;
  ST_FREQ(p) = (uint8_t)((ST_FREQ(p) + adder) >> 1);
  unsigned summ = ST_FREQ(p);
  do {
    p += 6;
    esc_freq -= ST_FREQ(p);
    ST_FREQ(p) = (uint8_t)((ST_FREQ(p) + adder) >> 1);
    summ += ST_FREQ(p);
    if (ST_FREQ(p) > ST_FREQ(p - 6)) {
      uint32_t p1 = p;
      state6 tmp = ST_GET(p1);
      do {
        ST_MOVE(p1, p1 - 6);
        p1 -= 6;
      } while (p1 != stats && tmp.b[1] > ST_FREQ(p1 - 6));
      ST_PUT(p1, tmp);
    }
  } while (--i);
  CX_SET_SUMM(ctx, summ);
  if (ST_FREQ(p) == 0) {
    do {
      i++;
      p -= 6;
    } while (ST_FREQ(p) == 0);
    esc_freq += i;
    int ns = old_ns - i;
    CX_SET_NS(ctx, ns);
    if (ns == 1) {
      // The last state moves into the context itself. It is copied out first, because freeing the
      // array overwrites its first bytes.
      state6 tmp = ST_GET(stats);
      do {
        tmp.b[1] = (uint8_t)(tmp.b[1] - (tmp.b[1] >> 1));
        esc_freq >>= 1;
      } while (esc_freq > 1);
      sa_.free_units(stats, (old_ns + 1) >> 1);
      found_state_ = CX_ONE(ctx);
      ST_PUT(found_state_, tmp);
      return;
    }
  }
  esc_freq -= esc_freq >> 1;
  CX_SET_SUMM(ctx, CX_SUMM(ctx) + esc_freq);
  // Two states share a unit, so going from 9 states to 6 shrinks the array from 5 units to 3.
  int n0 = (old_ns + 1) >> 1, n1 = (CX_NS(ctx) + 1) >> 1;
  if (n0 != n1) CX_SET_STATS(ctx, sa_.shrink_units(stats, n0, n1));
  found_state_ = CX_STATS(ctx);
}

// Turns a successor that still points into the text into real contexts. It walks the suffix chain,
// collecting states that share this text pointer, until one has another successor, then builds a
// one-state context for each. p1 is the state update_model already found in the first suffix,
// which saves a search; skip leaves found_state_ for the caller to link. Returns the longest
// context, or 0 on failure.
uint32_t rar_ppm_model::create_successors(bool skip, uint32_t p1) {
  uint32_t pc = min_context_;
  uint32_t up_branch = ST_SUCC(found_state_);
  uint32_t ps[MAX_O * 2];
  int n = 0;
  uint32_t p = 0;
  bool walk = true;
  if (!skip) {
    ps[n++] = found_state_;
    if (!CX_SUFFIX(pc)) walk = false;
  }
  if (walk) {
    bool entry = false;
    if (p1) {
      p = p1;
      pc = CX_SUFFIX(pc);
      entry = true;
    }
    do {
      if (!entry) {
        pc = CX_SUFFIX(pc);
        if (!in_heap(pc)) return 0;
        if (CX_NS(pc) != 1) {
          p = CX_STATS(pc);
          uint8_t sym = ST_SYM(found_state_);
          int left = CX_NS(pc);
          while (ST_SYM(p) != sym) {
            if (--left <= 0) return 0;
            p += 6;
          }
        } else {
          p = CX_ONE(pc);
        }
      }
      entry = false;
      if (ST_SUCC(p) != up_branch) {
        pc = ST_SUCC(p);
        break;
      }
      if (n >= MAX_O * 2) return 0;
      ps[n++] = p;
    } while (CX_SUFFIX(pc));
  }
  if (n == 0) return pc;
  if (up_branch >= sa_.heap_end_ || !in_heap(pc)) return 0;
  // The new contexts predict the byte that followed in the text, and their successor is the text
  // position after it.
  uint8_t up_sym = H[up_branch];
  uint32_t up_succ = up_branch + 1;
  uint8_t up_freq;
  if (CX_NS(pc) != 1) {
    if (pc <= sa_.text_) return 0;
    p = CX_STATS(pc);
    int left = CX_NS(pc);
    while (ST_SYM(p) != up_sym) {
      if (--left <= 0) return 0;
      p += 6;
    }
    // Estimates the first frequency from the shorter context. With frequency 11, total 30 and 6
    // states, cf is 10 and s0 is 14, so the result is 1 + (20 + 42 - 1) / 28 = 3.
    unsigned cf = ST_FREQ(p) - 1u;
    unsigned s0 = CX_SUMM(pc) - CX_NS(pc) - cf;
    if (2 * cf <= s0)
      up_freq = (uint8_t)(1 + (5 * cf > s0));
    else
      up_freq = (uint8_t)(1 + (s0 ? (2 * cf + 3 * s0 - 1) / (2 * s0) : 0));
  } else {
    up_freq = ST_FREQ(CX_ONE(pc));
  }
  // Builds from the shortest context to the longest, since each one becomes the suffix of the
  // next.
  do {
    uint32_t c = sa_.alloc_context();
    if (!c) return 0;
    CX_SET_NS(c, 1);
    uint32_t one = CX_ONE(c);
    ST_SYM(one) = up_sym;
    ST_FREQ(one) = up_freq;
    ST_SET_SUCC(one, up_succ);
    CX_SET_SUFFIX(c, pc);
    ST_SET_SUCC(ps[--n], c);
    pc = c;
  } while (n);
  return pc;
}

// Learns the decoded symbol: raises its frequency in the suffix context, appends it to the text,
// and adds it to each context from max_context_ down to, but not including, min_context_.
// found_state_ is copied at the start because later steps can change the state it names.
void rar_ppm_model::update_model() {
  state6 fsb = ST_GET(found_state_);
  uint8_t fs_sym = fsb.b[0];
  uint8_t fs_freq = fsb.b[1];
  uint32_t fs_succ = rd32(fsb.b + 2);
  uint32_t p = 0, pc;
  if (fs_freq < MAX_FREQ / 4 && (pc = CX_SUFFIX(min_context_)) != 0) {
    if (CX_NS(pc) != 1) {
      p = CX_STATS(pc);
      if (ST_SYM(p) != fs_sym) {
        int left = CX_NS(pc);
        do {
          p += 6;
          if (--left <= 0) goto restart;
        } while (ST_SYM(p) != fs_sym);
        // One swap is enough to keep the array roughly sorted, and p must follow the state because
        // create_successors uses it.
        if (ST_FREQ(p) >= ST_FREQ(p - 6)) {
          ST_SWAP(p, p - 6);
          p -= 6;
        }
      }
      if (ST_FREQ(p) < MAX_FREQ - 9) {
        ST_FREQ(p) += 2;
        CX_SET_SUMM(pc, CX_SUMM(pc) + 2);
      }
    } else {
      p = CX_ONE(pc);
      ST_FREQ(p) += (ST_FREQ(p) < 32);
    }
  }
  if (!order_fall_) {
    uint32_t s = create_successors(true, p);
    min_context_ = max_context_ = s;
    ST_SET_SUCC(found_state_, s);
    if (!s) goto restart;
    return;
  }
  {
    H[sa_.text_++] = fs_sym;
    uint32_t successor = sa_.text_;
    if (sa_.text_ >= sa_.units_start_) goto restart;
    if (fs_succ) {
      // Text lies below all contexts, so a successor not above text_ is a text position that must
      // first become a context.
      if (fs_succ <= sa_.text_ && (fs_succ = create_successors(false, p)) == 0) goto restart;
      // Once full order is regained, new states can link straight to that context, and the text
      // byte just added is taken back if contexts were to be extended.
      if (!--order_fall_) {
        successor = fs_succ;
        sa_.text_ -= (max_context_ != min_context_);
      }
    } else {
      ST_SET_SUCC(found_state_, successor);
      fs_succ = min_context_;
    }
    unsigned ns = CX_NS(min_context_);
    unsigned s0 = CX_SUMM(min_context_) - ns - (fs_freq - 1u);
    for (pc = max_context_; pc != min_context_; pc = CX_SUFFIX(pc)) {
      if (!in_heap(pc)) goto restart;
      unsigned ns1 = CX_NS(pc);
      if (ns1 != 1) {
        // An even number of states fills its units: 4 states occupy 2 units, so a fifth needs a
        // third.
        if ((ns1 & 1) == 0) {
          uint32_t st = sa_.expand_units(CX_STATS(pc), ns1 >> 1);
          CX_SET_STATS(pc, st);
          if (!st) goto restart;
        }
        unsigned summ = CX_SUMM(pc);
        summ += (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ <= 8 * ns1));
        CX_SET_SUMM(pc, summ);
      } else {
        uint32_t st = sa_.alloc_units(1);
        if (!st) goto restart;
        ST_MOVE(st, CX_ONE(pc));
        CX_SET_STATS(pc, st);
        if (ST_FREQ(st) < MAX_FREQ / 4 - 1)
          ST_FREQ(st) = (uint8_t)(ST_FREQ(st) * 2);
        else
          ST_FREQ(st) = MAX_FREQ - 4;
        CX_SET_SUMM(pc, ST_FREQ(st) + init_esc_ + (ns > 3));
      }
      unsigned summ = CX_SUMM(pc);
      // Scales the frequency from min_context_ to this context. With fs_freq 3, summ 10 and s0 20,
      // cf is 6 * 16 = 96 and sf is 30; 96 is below 180 and above 30 but not 120, so the new state
      // gets 2 and the total grows by 3.
      unsigned cf = 2 * fs_freq * (summ + 6);
      unsigned sf = s0 + summ;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        summ += 3;
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        summ += cf;
      }
      CX_SET_SUMM(pc, summ);
      uint32_t np = CX_STATS(pc) + 6 * ns1;
      ST_SET_SUCC(np, successor);
      ST_SYM(np) = fs_sym;
      ST_FREQ(np) = (uint8_t)cf;
      CX_SET_NS(pc, ns1 + 1);
    }
    max_context_ = min_context_ = fs_succ;
    return;
  }
restart:
  restart_model();
  // Zero tells decode_char to clear the mask and begin again at 1.
  esc_count_ = 0;
}

// Decodes a one-state context as a yes or no choice with an adaptive 14-bit estimate. A hit moves
// the estimate up and a miss moves it down: 8192 becomes 8256 or 8128.
void rar_ppm_model::decode_bin_symbol(uint32_t ctx) {
  uint32_t rs = CX_ONE(ctx);
  hi_bits_flag_ = hb2flag_[ST_SYM(found_state_)];
  int row = ST_FREQ(rs) - 1;
  if (row < 0) row = 0;
  if (row > 127) row = 127;
  uint32_t suffix = CX_SUFFIX(ctx);
  unsigned sns = in_heap(suffix) ? CX_NS(suffix) : 1;
  // The parts occupy separate bits: previous success, suffix size, the two symbol flags and, in
  // bit 5, the sign of run_length_.
  unsigned col = prev_success_ + ns2bsindx_[(sns - 1) & 0xFF] + hi_bits_flag_ +
                 2 * hb2flag_[ST_SYM(rs)] + ((run_length_ >> 26) & 0x20);
  uint16_t &bs = bin_summ_[row][col & 63];
  range_ >>= TOT_BITS;
  uint32_t count = range_ ? (code_ - low_) / range_ : 0xFFFFFFFFu;
  if (count < bs) {
    found_state_ = rs;
    ST_FREQ(rs) += (ST_FREQ(rs) < 128);
    low_count_ = 0;
    high_count_ = bs;
    bs = (uint16_t)(bs + INTERVAL - ((bs + 32) >> 7));
    prev_success_ = 1;
    run_length_++;
  } else {
    low_count_ = bs;
    bs = (uint16_t)(bs - ((bs + 32) >> 7));
    high_count_ = BIN_SCALE;
    init_esc_ = exp_escape[bs >> 10];
    num_masked_ = 1;
    char_mask_[ST_SYM(rs)] = (uint8_t)esc_count_;
    prev_success_ = 0;
    found_state_ = 0;
  }
}

bool rar_ppm_model::decode_symbol1(uint32_t ctx) {
  scale_ = CX_SUMM(ctx);
  uint32_t p = CX_STATS(ctx);
  uint32_t count;
  if (!get_count(count)) return false;
  unsigned hi = ST_FREQ(p);
  if (count < hi) {
    high_count_ = hi;
    prev_success_ = (2 * hi > scale_);
    run_length_ += prev_success_;
    found_state_ = p;
    hi += 4;
    ST_FREQ(p) = (uint8_t)hi;
    CX_SET_SUMM(ctx, CX_SUMM(ctx) + 4);
    // high_count_ already holds the old frequency, so rescaling can't disturb the interval being
    // decoded.
    if (hi > MAX_FREQ) rescale(ctx);
    low_count_ = 0;
    return true;
  }
  if (!found_state_) return false;
  prev_success_ = 0;
  int ns = CX_NS(ctx);
  if (ns < 2) return false;
  int i = ns - 1;
  for (;;) {
    p += 6;
    hi += ST_FREQ(p);
    if (hi > count) break;
    if (--i == 0) {
      // The flag depends on the previously found symbol, so it must be read before found_state_ is
      // cleared to signal the escape.
      hi_bits_flag_ = hb2flag_[ST_SYM(found_state_)];
      low_count_ = hi;
      char_mask_[ST_SYM(p)] = (uint8_t)esc_count_;
      num_masked_ = ns;
      i = ns - 1;
      found_state_ = 0;
      do {
        p -= 6;
        char_mask_[ST_SYM(p)] = (uint8_t)esc_count_;
      } while (--i);
      high_count_ = scale_;
      return true;
    }
  }
  low_count_ = (high_count_ = hi) - ST_FREQ(p);
  found_state_ = p;
  ST_FREQ(p) += 4;
  CX_SET_SUMM(ctx, CX_SUMM(ctx) + 4);
  if (ST_FREQ(p) > ST_FREQ(p - 6)) {
    ST_SWAP(p, p - 6);
    found_state_ = p -= 6;
    // No check is needed without a swap: the state is then no more frequent than its predecessor,
    // which is kept within MAX_FREQ.
    if (ST_FREQ(p) > MAX_FREQ) rescale(ctx);
  }
  return true;
}

// Decodes after an escape, counting only states whose symbols aren't masked. The escape frequency
// comes from a see2_ entry picked by the number of such states and the context's shape; the
// 256-state context uses a fixed 1.
bool rar_ppm_model::decode_symbol2(uint32_t ctx) {
  int ns = CX_NS(ctx);
  int diff = ns - num_masked_;
  if (diff <= 0) return false;
  see2 *psee;
  if (ns != 256) {
    uint32_t suffix = CX_SUFFIX(ctx);
    if (!in_heap(suffix)) return false;
    psee = &see2_[ns2indx_[diff - 1]][(diff < (int)CX_NS(suffix) - ns) +
                                     2 * (CX_SUMM(ctx) < 11 * ns) + 4 * (num_masked_ > diff) +
                                     hi_bits_flag_];
    unsigned r = psee->summ >> psee->shift;
    // Takes the mean out now; an escape adds the whole scale back below, so the estimate rises
    // with escapes and decays with hits.
    psee->summ = (uint16_t)(psee->summ - r);
    scale_ = r + (r == 0);
  } else {
    psee = &dummy_see2_;
    scale_ = 1;
  }
  uint32_t ps[256];
  int n = 0;
  unsigned hi = 0;
  uint32_t p = CX_STATS(ctx);
  uint32_t end = p + 6 * (uint32_t)ns;
  if (p == 0 || (uint64_t)p + 6u * ns > (uint64_t)sa_.heap_end_ + 12 || diff > 256) return false;
  {
    // The whole state array lies in the heap: scan it directly.
    const uint8_t *base = H;
    const uint8_t esc = (uint8_t)esc_count_;
    for (int k = diff; k > 0; k--) {
      while (p < end && char_mask_[base[p]] == esc) p += 6;
      if (p >= end) return false;
      hi += base[p + 1];
      ps[n++] = p;
      p += 6;
    }
  }
  scale_ += hi;
  uint32_t count;
  if (!get_count(count)) return false;
  if (count < hi) {
    hi = 0;
    int k = 0;
    p = ps[0];
    while ((hi += ST_FREQ(p)) <= count) p = ps[++k];
    low_count_ = (high_count_ = hi) - ST_FREQ(p);
    if (psee->shift < PERIOD_BITS && --psee->count == 0) {
      // Doubling summ as shift grows by one keeps the mean and makes later adaptation slower.
      psee->summ = (uint16_t)(psee->summ * 2);
      psee->count = (uint8_t)(3 << psee->shift++);
    }
    found_state_ = p;
    ST_FREQ(p) += 4;
    CX_SET_SUMM(ctx, CX_SUMM(ctx) + 4);
    if (ST_FREQ(p) > MAX_FREQ) rescale(ctx);
    // A mask entry counts only if it equals esc_count_, so stepping the counter unmasks all
    // symbols at once. On wrapping to 0, decode_char clears the array.
    esc_count_ = (esc_count_ + 1) & 0xFF;
    run_length_ = init_rl_;
  } else {
    low_count_ = hi;
    high_count_ = scale_;
    for (int k = 0; k < n; k++) char_mask_[ST_SYM(ps[k])] = (uint8_t)esc_count_;
    psee->summ = (uint16_t)(psee->summ + scale_);
    num_masked_ = ns;
  }
  return true;
}

// Returns -1 once the input is overrun or a reference or count is impossible. low_count_ and
// high_count_ from the symbol decoders narrow the range, and range_ has already been divided by
// the scale at that point.
int rar_ppm_model::decode_char() {
  if (!sa_.heap_ || !src_) return -1;
  if (src_->ppm_overrun() > 4 || bad_) return -1;
  if (!in_model(min_context_)) return -1;
  if (CX_NS(min_context_) != 1) {
    uint32_t st = CX_STATS(min_context_);
    if (st <= sa_.text_ || st > sa_.heap_end_) return -1;
    if (!decode_symbol1(min_context_)) return -1;
  } else {
    decode_bin_symbol(min_context_);
  }
  low_ += range_ * low_count_;
  range_ *= high_count_ - low_count_;
  while (!found_state_) {
    normalize();
    if (bad_) return -1;
    do {
      order_fall_++;
      min_context_ = CX_SUFFIX(min_context_);
      if (!in_model(min_context_)) return -1;
    } while (CX_NS(min_context_) == num_masked_);
    if (!decode_symbol2(min_context_)) return -1;
    low_ += range_ * low_count_;
    range_ *= high_count_ - low_count_;
  }
  int symbol = ST_SYM(found_state_);
  // At full order with a real context as successor there is nothing to add, so the model just
  // moves on.
  if (!order_fall_ && ST_SUCC(found_state_) > sa_.text_) {
    min_context_ = max_context_ = ST_SUCC(found_state_);
  } else {
    update_model();
    if (esc_count_ == 0) {
      esc_count_ = 1;
      memset(char_mask_, 0, sizeof char_mask_);
    }
  }
  normalize();
  if (bad_) return -1;
  return symbol;
}

#undef H

}  // namespace rar
