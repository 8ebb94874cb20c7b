// Game Boy Advance BIOS done in native code: the SWI calls sound drivers make, the
// processor's reset values and the entry into the game's interrupt handler.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu/arm7_gsf/arm7_mem.h"
#include "eng_gsf/gba.h"

namespace {

// Runs BIOS calls natively on the global processor state: gba_swi picks a routine by call number,
// and the routine takes its arguments from the low registers, reaches memory through the bus or
// direct loads and leaves its results in registers or memory. Bulk copies, affine set-ups and
// decompressors first ask gba_work_take for units, so the count a program passes does not alone
// decide how much is moved in a frame. gba_cpu_setup and gba_cpu_reset prepare the processor, and
// gba_take_irq turns it towards the game's handler when an enabled request is pending and both
// gates are open.
struct SineTable {
  int16_t v[256];
  SineTable() {
    // One turn is 256 steps and 1.0 is 16384 (14 fraction bits), so v[64] is 16384 and v[192] is
    // -16384. The cast cuts towards zero.
    for (int i = 0; i < 256; ++i) v[i] = int16_t(16384.0 * std::sin(2.0 * M_PI * i / 256.0));
  }
};
const SineTable kSine;

inline uint32_t &R(int i) { return gba_cpu.r[i]; }

// Clears the block behind a region (the RAM-reset call).
void clear_region(int top) {
  // A region without a block has a null base, as after gba_free_memory, and is skipped.
  const gba_region &r = gba_memory_map[top];
  if (r.base) std::memset(r.base, 0, r.size);
}

// Quotient goes to r0, remainder to r1 and the quotient's magnitude to r3: -7 / 2 gives -3, -1 and
// 3. A zero divisor leaves all three registers as they were.
void div(uint32_t num_u, uint32_t den_u) {
  const int32_t num = int32_t(num_u), den = int32_t(den_u);
  if (den == 0) return;
  int32_t q, rem;
  // This quotient does not fit in 32 bits and the C++ division would be undefined, so the wrapped
  // result is set by hand; r3 then becomes 0x80000000.
  if (num == INT32_MIN && den == -1) {
    q = INT32_MIN;
    rem = 0;
  } else {
    q = num / den;
    rem = num % den;
  }
  R(0) = uint32_t(q);
  R(1) = uint32_t(rem);
  R(3) = q < 0 ? 0u - uint32_t(q) : uint32_t(q);
}

// Rounds down: 99 gives 9. The floating-point root is only a first guess that the two loops
// correct, and the squares are taken in 64 bits because 65536 * 65536 would wrap to 0 in 32.
uint32_t isqrt(uint32_t v) {
  uint32_t r = uint32_t(std::sqrt(double(v)));
  while (uint64_t(r) * r > v) --r;
  while (uint64_t(r + 1) * (r + 1) <= v) ++r;
  return r;
}

// Bit 15 is the sign and the integer part at once, bit 14 is not read.
double fixed14(uint32_t v) {
  // For example 0x2000 gives 0.5 and 0xA000 gives -(1 + 0.5) = -1.5.
  const double x = ((v >> 15) & 1) + double(v & 0x3FFF) / 16384.0;
  return (v & 0x8000) ? -x : x;
}

// Turns the x in r0 and y in r1 into an angle in r0, with 65535 standing for a full turn: x = y =
// 0.5 is an eighth of a turn, 8191. A zero x is answered directly with a quarter or three quarters
// of a turn.
void arc_tan2() {
  const double x = fixed14(R(0) & 0xFFFF), y = fixed14(R(1) & 0xFFFF);
  if (x == 0.0) {
    R(0) = y < 0 ? 0xC000 : 0x4000;
    return;
  }
  R(0) = uint32_t(int32_t(std::atan2(y, x) * 65535.0 / 6.2831852));
}

void cpu_set() {
  // The low 24 bits of r2 count units and the top byte picks the work: 0 copies halfwords, 1 fills
  // halfwords, 4 copies words, 5 fills words. Other values do nothing.
  const uint32_t count = R(2) & 0xFFFFFF, mode = R(2) >> 24;
  if (mode != 0 && mode != 1 && mode != 4 && mode != 5) return;
  const uint32_t n = gba_work_take(count);
  if (mode < 2) {
    uint32_t src = R(0) & ~1u, dst = R(1) & ~1u;
    // Read once before the loop, so a fill keeps its value even when the destination runs over the
    // source.
    const uint16_t fill = gba_read16(src);
    for (uint32_t i = 0; i < n; ++i, dst += 2) {
      gba_write16(dst, mode ? fill : gba_read16(src));
      src += 2;
    }
  } else {
    uint32_t src = R(0) & ~3u, dst = R(1) & ~3u;
    const uint32_t fill = gba_read32(src);
    for (uint32_t i = 0; i < n; ++i, dst += 4) {
      gba_write32(dst, mode == 5 ? fill : gba_read32(src));
      src += 4;
    }
  }
}

// Word-only sibling of cpu_set: mode 0 copies and mode 1 fills. The count is used as given,
// without rounding it to a block size.
void cpu_fast_set() {
  const uint32_t count = R(2) & 0xFFFFFF, mode = R(2) >> 24;
  if (mode > 1) return;
  const uint32_t n = gba_work_take(count);
  uint32_t src = R(0) & ~3u, dst = R(1) & ~3u;
  const uint32_t fill = gba_read32(src);
  for (uint32_t i = 0; i < n; ++i, dst += 4) {
    gba_write32(dst, mode ? fill : gba_read32(src));
    src += 4;
  }
}

// Multiplies by a factor with 14 fraction bits and drops them again: 16384 * 256 >> 14 is 256. The
// unsigned product wraps where a signed one would be undefined.
inline int16_t fix_product(int32_t a, int32_t b) { return int16_t(int32_t(uint32_t(a) * uint32_t(b)) >> 14); }
inline int16_t neg_fix_product(int32_t a, int32_t b) {
  // Negating before the shift matters for rounding: a product of 1 gives -1 >> 14 = -1, while
  // negating afterwards would give 0.
  return int16_t(int32_t(0u - uint32_t(a) * uint32_t(b)) >> 14);
}
inline int32_t s16(uint32_t v) { return int16_t(uint16_t(v)); }

// The cost is returned as a signed 32-bit number, so a huge count in r2 is held at the maximum
// instead of turning negative.
int32_t capped_cycles(uint64_t per, uint64_t count) {
  const uint64_t c = per * count;
  return c > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(c);
}

void affine_start() {
  const uint32_t n = gba_work_take(R(2));
  uint32_t src = R(0), dst = R(1);
  for (uint32_t i = 0; i < n; ++i, src += 20, dst += 16) {
    // Each 20-byte source record holds two origin words, then halfwords for the centre, the two
    // scales and the angle, of which only the upper byte counts.
    const int32_t ox = int32_t(gba_direct_word(src)), oy = int32_t(gba_direct_word(src + 4));
    const int32_t cx = s16(gba_direct_half(src + 8)), cy = s16(gba_direct_half(src + 10));
    const int32_t sx = s16(gba_direct_half(src + 12)), sy = s16(gba_direct_half(src + 14));
    const uint32_t angle = (gba_direct_half(src + 16) >> 8) & 0xFF;
    // The cosine is the sine a quarter turn (64 steps) ahead; the mask wraps it round the table.
    const int32_t sn = kSine.v[angle], cs = kSine.v[(angle + 64) & 0xFF];
    const int16_t pa = fix_product(cs, sx), pb = neg_fix_product(sn, sx);
    const int16_t pc = fix_product(sn, sy), pd = fix_product(cs, sy);
    gba_write16(dst, uint16_t(pa));
    gba_write16(dst + 2, uint16_t(pb));
    gba_write16(dst + 4, uint16_t(pc));
    gba_write16(dst + 6, uint16_t(pd));
    // The start point is the origin minus the matrix times the centre. At angle 0 with scales of
    // 256, pa is 256 and pb is 0, so x is ox - 256 * cx. Unsigned arithmetic lets it wrap.
    const uint32_t x = uint32_t(ox) - uint32_t(pa) * uint32_t(cx) - uint32_t(pb) * uint32_t(cy);
    const uint32_t y = uint32_t(oy) - uint32_t(pc) * uint32_t(cx) - uint32_t(pd) * uint32_t(cy);
    gba_write32(dst + 8, x);
    gba_write32(dst + 12, y);
  }
}

// Same matrix as affine_start without the start point. r3 is the byte distance between
// coefficients: 2 packs a matrix into 8 bytes, while 8 puts them at 0, 8, 16 and 24 with the next
// matrix at 32.
void affine_stride() {
  const uint32_t n = gba_work_take(R(2));
  const uint32_t stride = R(3);
  uint32_t src = R(0), dst = R(1);
  for (uint32_t i = 0; i < n; ++i, src += 8, dst += 4 * stride) {
    const int32_t sx = s16(gba_direct_half(src)), sy = s16(gba_direct_half(src + 2));
    const uint32_t angle = (gba_direct_half(src + 4) >> 8) & 0xFF;
    const int32_t sn = kSine.v[angle], cs = kSine.v[(angle + 64) & 0xFF];
    gba_write16(dst, uint16_t(fix_product(cs, sx)));
    gba_write16(dst + stride, uint16_t(neg_fix_product(sn, sx)));
    gba_write16(dst + 2 * stride, uint16_t(fix_product(sn, sy)));
    gba_write16(dst + 3 * stride, uint16_t(fix_product(cs, sy)));
  }
}

// Decompressor output: bytes whose offset lies beyond their region's block are dropped.
void out_byte(uint32_t addr, uint8_t v) {
  if ((addr & 0xFFFFFF) < gba_memory_map[addr >> 24].size) gba_write8(addr, v);
}

// The size of the unpacked data is the upper 24 bits of the header word, at most 0xFFFFFF, so even
// the 50 cycles per byte charged in gba_swi fit in an int32_t.
uint32_t header_size(uint32_t src) { return gba_read32(src) >> 8; }

void lz77(uint32_t size) {
  const uint32_t src = R(0) & ~3u, dst = R(1);
  const uint32_t limit = gba_work_take(size);
  uint32_t p = src + 4, done = 0;
  while (done < limit) {
    // One flag byte describes the next eight items, top bit first: a set bit is a back reference,
    // a clear one a literal byte.
    const uint8_t flags = gba_read8(p++);
    for (int bit = 7; bit >= 0 && done < limit; --bit) {
      if (flags & (1 << bit)) {
        const uint8_t b0 = gba_read8(p), b1 = gba_read8(p + 1);
        p += 2;
        // Bytes 0x12 0x34 mean length 1 + 3 = 4 at distance 0x234 + 1 = 0x235.
        const uint32_t len = (b0 >> 4) + 3u, dist = ((b0 & 0x0Fu) << 8 | b1) + 1u;
        // A run longer than what is left of the declared size ends the call. The copy below goes
        // byte by byte because a run may overlap its own output: distance 1 repeats the last byte.
        if (len > size - done) return;
        for (uint32_t k = 0; k < len && done < limit; ++k, ++done)
          out_byte(dst + done, gba_read8(dst + done - dist));
      } else {
        out_byte(dst + done, gba_read8(p++));
        ++done;
      }
    }
  }
}

void huffman(uint32_t size) {
  const uint32_t src = R(0) & ~3u, dst = R(1);
  const uint32_t width = (gba_read8(src) & 0x0F) == 8 ? 8 : 4;
  const uint32_t t = gba_read8(src + 4);
  // The byte at src + 4 gives the tree's length: the tree starts right behind it, and the bit
  // stream follows 2 * t + 2 bytes after src + 4.
  const uint32_t tree = src + 5, stream_start = src + 4 + 2 * t + 2;
  const uint32_t tree_len = stream_start - tree;
  const uint32_t limit = gba_work_take(size);
  uint32_t stream = stream_start, word = 0, bits = 0, done = 0, pending = 0;
  bool half = false;
  while (done < limit) {
    uint32_t node = tree;
    uint8_t sym;
    for (;;) {
      // The stream is taken in 32-bit words, top bit first, and a symbol's code may run on into
      // the next word.
      if (!bits) {
        word = gba_read32(stream);
        stream += 4;
        bits = 32;
      }
      const uint32_t bit = word >> 31;
      word <<= 1;
      --bits;
      const uint8_t nb = gba_read8(node);
      // Children sit in pairs counted from the node's even address, and the stream bit picks one
      // of the two. From the root at src + 5, an offset of 0 leads to src + 6 or src + 7.
      const uint32_t child = (node & ~1u) + 2 * (nb & 0x3Fu) + 2 + bit;
      if (child - tree >= tree_len) return;  // the walk left the tree
      // Bit 7 marks the child for a 0 as a symbol, bit 6 the child for a 1.
      if (nb & (bit ? 0x40 : 0x80)) {
        sym = gba_read8(child);
        break;
      }
      node = child;
    }
    if (width == 8) {
      gba_write8(dst + done++, sym);
    } else if (!half) {
      // Two 4-bit symbols make a byte, the first in the low half: 3 and then 0xA give 0xA3.
      pending = sym & 0x0F;
      half = true;
    } else {
      gba_write8(dst + done++, uint8_t(pending | ((sym & 0x0F) << 4)));
      half = false;
    }
  }
}

void run_length(uint32_t size) {
  const uint32_t dst = R(1);
  const uint32_t limit = gba_work_take(size);
  uint32_t p = R(0) + 4, done = 0;
  while (done < limit) {
    const uint8_t f = gba_read8(p++);
    if (f & 0x80) {
      // A set top bit repeats one byte (low bits) + 3 times, so 0x80 stands for 3 copies; a clear
      // one is followed by (low bits) + 1 literal bytes.
      const uint8_t v = gba_read8(p++);
      for (uint32_t k = 0; k < (f & 0x7Fu) + 3; ++k) gba_write8(dst + done++, v);
    } else {
      for (uint32_t k = 0; k < (f & 0x7Fu) + 1; ++k) gba_write8(dst + done++, gba_read8(p++));
    }
  }
}

// Undoes a difference filter by summing modulo 256: 10, 5, 0xFF become 10, 15, 14.
void unfilter8(uint32_t size) {
  const uint32_t src = (R(0) & ~3u) + 4, dst = R(1);
  const uint32_t n = gba_work_take(size);
  uint8_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum = uint8_t(sum + gba_read8(src + i));
    gba_write8(dst + i, sum);
  }
}

void unfilter16(uint32_t size) {
  const uint32_t src = (R(0) & ~3u) + 4, dst = R(1);
  // The budget is asked for in bytes with an odd size rounded up, then halved into halfwords: size
  // 5 asks for 6 and gives 3.
  const uint32_t n = gba_work_take((uint64_t(size) + 1) / 2 * 2) / 2;
  uint16_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum = uint16_t(sum + gba_read16(src + 2 * i));
    gba_write16(dst + 2 * i, sum);
  }
}

void key_to_frequency() {
  const double f = double(int32_t(gba_read32(R(0) + 4)));
  const double k = double(uint32_t(180u - R(1)));
  const double fine = double(R(2));
  // Divides the word at r0 + 4 by two for every 12 semitones that r1 lies below 180; r2 adds 1/256
  // semitone steps upwards. Key 168 with r2 = 0 gives half the value.
  double q = f / std::pow(2.0, (k + fine * (-1.0 / 256.0)) / 12.0);
  // A zero word with a power that underflowed to 0 gives 0/0. The limits below are needed because
  // converting an out-of-range double to int32_t is undefined.
  if (std::isnan(q)) q = 0;
  if (q > 2147483647.0) q = 2147483647.0;
  if (q < -2147483648.0) q = -2147483648.0;
  R(0) = uint32_t(int32_t(q)) - 2u;
}

}  // namespace

void gba_cpu_setup() {
  Arm7State &c = gba_cpu;
  c.execute = gba_arm_execute;
  c.thumb = 0;
  c.cpsr &= ~kArmT;
  c.allowed_gate = 1;
  c.outside_gate = 1;
  for (int i = 0; i < 256; ++i) {
    c.thumb_not_taken[i] = 2;
    // Distance from the branch itself for its signed 8-bit operand: 0xFE is -2, so 4 - 4 = 0
    // branches onto itself.
    c.thumb_taken[i] = 4 + 2 * int8_t(uint8_t(i));
  }
}

void gba_cpu_reset() {
  Arm7State &c = gba_cpu;
  std::memset(c.r, 0, sizeof c.r);
  std::memset(c.bank_r13, 0, sizeof c.bank_r13);
  std::memset(c.bank_r14, 0, sizeof c.bank_r14);
  std::memset(c.spsr, 0, sizeof c.spsr);
  // System mode with interrupts unmasked. The banks below are indexed by mode number, 0x12 for IRQ
  // and 0x13 for supervisor, and each mode gets its own stack top.
  c.cpsr = 0x1F;
  c.thumb = 0;
  c.bank_r13[0x12] = 0x03007FA0;
  c.bank_r14[0x12] = 0;
  c.bank_r13[0x13] = 0x03007FE0;
  c.bank_r14[0x13] = 0;
  c.r[13] = 0x03007F00;
  c.r[15] = 0x08000000;
  c.next_pc = 0x08000000;
}

void gba_take_irq() {
  Arm7State &c = gba_cpu;
  if (!c.allowed_gate || !c.outside_gate || !gba_io) return;
  // The master enable at 0x208 and the processor's own mask must both allow the interrupt; then
  // some bit must be set in both enable (0x200) and request (0x202).
  if (!(gba_io[0x208] & 1) || (c.cpsr & kArmI)) return;
  const uint32_t ie = uint32_t(gba_io[0x200]) | (uint32_t(gba_io[0x201]) << 8);
  const uint32_t iflag = uint32_t(gba_io[0x202]) | (uint32_t(gba_io[0x203]) << 8);
  if (!(ie & iflag)) return;
  // The status must be saved before the mode switch changes it.
  c.spsr[0x12] = c.cpsr;
  gba_cpu_switch_mode((c.cpsr & 0xFFE0) | 0x12);
  // Pushed downwards, so r0 ends up lowest. next_pc + 4 follows the ARM convention for the IRQ
  // link address.
  const uint32_t saved[6] = {c.next_pc + 4, c.r[12], c.r[3], c.r[2], c.r[1], c.r[0]};
  for (uint32_t v : saved) {
    c.r[13] -= 4;
    gba_write32(c.r[13], v);
  }
  const uint32_t handler = gba_read32(0x03007FFC);
  // The handler returns to BIOS address 0x2C, where gba_reset has placed the return stub.
  c.r[14] = 0x2C;
  c.cpsr &= ~kArmT;
  c.thumb = 0;
  c.execute = gba_arm_execute;
  c.next_pc = handler;
  c.r[0] = handler;
  // Keeps a further request from entering on top of this one until the gate is opened again.
  c.outside_gate = 0;
}

int32_t gba_swi(uint32_t number) {
  if (number > 0x1F) return 0;
  switch (number) {
    case 0x01:
      if (R(0) & 0x04) clear_region(0x05);
      if (R(0) & 0x08) clear_region(0x06);
      if (R(0) & 0x10) clear_region(0x07);
      return 1;
    case 0x02:
    case 0x04:
    case 0x05: gba_halt = 1; return 0;
    case 0x06: div(R(0), R(1)); return 20;
    case 0x07: div(R(1), R(0)); return 20;
    case 0x08: R(0) = isqrt(R(0)) & 0xFFFF; return 20;
    case 0x09: return 20;
    case 0x0A: arc_tan2(); return 20;
    case 0x0B: {
      const uint32_t count = R(2) & 0xFFFFFF;
      cpu_set();
      return int32_t(4 * count);
    }
    case 0x0C: {
      const uint32_t count = R(2) & 0xFFFFFF;
      cpu_fast_set();
      return int32_t(4 * count);
    }
    case 0x0E: {
      const uint32_t count = R(2);
      affine_start();
      return capped_cycles(40, count);
    }
    case 0x0F: {
      const uint32_t count = R(2);
      affine_stride();
      return capped_cycles(30, count);
    }
    case 0x11:
    case 0x12: {
      const uint32_t size = header_size(R(0) & ~3u);
      if (!size) return 0;
      // Call 0x12 stores single bytes in regions 5 to 7; under 0x11 the bus spreads each byte over
      // its halfword. The flag must be cleared after the call or the program's own byte writes
      // would lose that rule.
      gba_byte_write = number == 0x12;
      lz77(size);
      gba_byte_write = 0;
      return int32_t(10 * size);
    }
    case 0x13: {
      if ((R(0) | R(1)) & 1) return 0;
      const uint32_t size = header_size(R(0) & ~3u);
      if (!size) return 0;
      gba_byte_write = 1;
      huffman(size);
      gba_byte_write = 0;
      return int32_t(50 * size);
    }
    case 0x14:
    case 0x15: {
      const uint32_t size = header_size(R(0));
      if (!size) return 0;
      gba_byte_write = 1;
      run_length(size);
      gba_byte_write = 0;
      return int32_t(10 * size);
    }
    case 0x16:
    case 0x17: {
      const uint32_t size = header_size(R(0) & ~3u);
      if (!size) return 0;
      gba_byte_write = number == 0x17;
      unfilter8(size);
      gba_byte_write = 0;
      return int32_t(10 * size);
    }
    case 0x18: {
      const uint32_t size = header_size(R(0) & ~3u);
      if (!size) return 0;
      unfilter16(size);
      return int32_t(10 * size);
    }
    case 0x1F: key_to_frequency(); return 100;
    default: return 0;
  }
}
