// Inside the Z80 core: registers, bus access, the instructions and the two forms of the
// execution loop, shared by the core's sources. z80.cpp holds the operations and the
// handler tables; each form of the loop on each kind of memory is compiled in a file of
// its own (z80_run_*.cpp), so that each compiles in reasonable time.
#pragma once
#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "bus.h"
#include "checked.h"
#include "cpu/z80/z80_internal.h"

#if defined(__GNUC__) && !defined(__clang__)
// Packing the loop's register copies into vector registers costs more than it saves.
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte registers assume a little-endian host");

// The instructions' helpers are forced inline where checked.h says so.
#define INLINE QZ_HOT_INLINE
#define INLINE_MEMBER INLINE

namespace z80_internal {

inline z80_regs Z;

inline const uint8_t *cycles[Z80_CYCLES_COUNT] = {z80_cycles_main, z80_cycles_cb, z80_cycles_ed,
                                           z80_cycles_index, z80_cycles_index_cb, z80_cycles_extra};


// ---- registers and bus ----------------------------------------------------------------

// The registers an instruction works on. Instructions reached through the handler tables
// work on the processor's own (Globals, references into Z); the execution loop keeps the
// busiest ones in locals (Locals) between bus calls and writes them back before anything
// that reads the processor's state (prefixes, EI, HALT, ports, idle skips, interrupts).
struct Globals {
  uint32_t &pc, &sp, &af, &bc, &de, &hl;
  int32_t &icount;
  uint8_t &r;
};
// kFlat: the slice's memory is one flat 64 KB block (every read, fetch and write page in
// place and in order), reached through mem without the page tables. A port call or an
// interrupt may remap the pages; then the flat loop parks its remaining cycles and stops,
// and the slice goes on through the page tables.
template <bool kFlatMemory>
struct LocalsOf {
  uint32_t pc, sp, af, bc, de, hl;
  int32_t icount;
  uint8_t r;
  uint8_t *mem;    // kFlat: the 64 KB block
  bool parked;     // kFlat: the pages changed; the loop stopped with icount 0
  int32_t parked_icount;
  // Every pair holds 16 bits; telling the compiler spares it masks on addresses.
  INLINE_MEMBER void assume_16bit() const {
    if (pc > 0xFFFF || sp > 0xFFFF || af > 0xFFFF || bc > 0xFFFF || de > 0xFFFF || hl > 0xFFFF)
      __builtin_unreachable();
  }
};
using Locals = LocalsOf<false>;
using FlatLocals = LocalsOf<true>;
INLINE Globals globals() { return Globals{Z.pc, Z.sp, Z.af, Z.bc, Z.de, Z.hl, z80_icount, Z.r}; }

template <class S> constexpr bool kLocal = std::is_same<S, Locals>::value || std::is_same<S, FlatLocals>::value;
template <class S> constexpr bool kFlat = std::is_same<S, FlatLocals>::value;
template <class S> INLINE void write_back(S &s) {
  if constexpr (kLocal<S>) {
    Z.pc = s.pc, Z.sp = s.sp, Z.af = s.af, Z.bc = s.bc, Z.de = s.de, Z.hl = s.hl;
    z80_icount = s.icount;
    Z.r = s.r;
  }
}
template <class S> INLINE void read_back(S &s) {
  if constexpr (kLocal<S>) {
    s.pc = Z.pc, s.sp = Z.sp, s.af = Z.af, s.bc = Z.bc, s.de = Z.de, s.hl = Z.hl;
    s.icount = z80_icount;
    s.r = Z.r;
  }
}

INLINE uint32_t HI(uint32_t p) { return (p >> 8) & 0xFF; }
INLINE uint32_t LO(uint32_t p) { return p & 0xFF; }
INLINE void SET_HI(uint32_t &p, uint32_t v) { p = (p & 0x00FF) | ((v & 0xFF) << 8); }
INLINE void SET_LO(uint32_t &p, uint32_t v) { p = (p & 0xFF00) | (v & 0xFF); }
template <class S> INLINE uint32_t A(S &s) { return HI(s.af); }
template <class S> INLINE uint32_t F(S &s) { return LO(s.af); }
template <class S> INLINE void SET_A(S &s, uint32_t v) { SET_HI(s.af, v); }
template <class S> INLINE void SET_F(S &s, uint32_t v) { SET_LO(s.af, v); }

INLINE uint32_t CM(int op) { return cycles[Z80_CYCLES_MAIN][op]; }
INLINE uint32_t CX(int op) { return cycles[Z80_CYCLES_EXTRA][op]; }

// The current row's page tables of the bus routes, taken once a slice while the routes are
// direct (the row cannot change inside a slice), so an access to a page with memory behind
// it skips the route's row check; outside z80_execute they are empty and every access takes
// the route.
inline const uint8_t *const kNoPages[16] = {};
inline uint8_t *const kNoWritePages[16] = {};
inline const uint8_t *const *slice_read = kNoPages;
inline const uint8_t *const *slice_fetch = kNoPages;
inline uint8_t *const *slice_write = kNoWritePages;

// Set by every call out of the core that may remap the pages (ports, interrupt callbacks),
// so that the flat loop looks at the tables again only after one.
inline bool pages_touched = false;
// The slice's row keeps its pages in place (engine_bus8::fixed_pages): such calls remap
// nothing, and the flat loop goes on without looking.
inline bool slice_fixed_pages = false;
// The slice's row has plain ports (engine_bus8::plain_ports): IN and OUT hand the handler
// the cycle count alone, the registers stay in the loop's locals.
inline bool slice_plain_ports = false;

// The slice's tables as one flat block, or null. The pages a flat block would give are
// kept for the last block seen, so that a look after a port call is a compare or three.
inline uint8_t *flat_memory() {
  static uintptr_t expect[16], expect_base = 0;
  uint8_t *const base = slice_write[0];
  if (!base) return nullptr;
  if (uintptr_t(base) != expect_base) {
    expect_base = uintptr_t(base);
    for (int k = 0; k < 16; k++) expect[k] = expect_base + 0x1000u * uintptr_t(k);
  }
  const void *w = slice_write, *r = slice_read, *f = slice_fetch;
  if (std::memcmp(w, expect, sizeof expect)) return nullptr;
  if (r != w && std::memcmp(r, expect, sizeof expect)) return nullptr;
  if (f != w && f != r && std::memcmp(f, expect, sizeof expect)) return nullptr;
  return base;
}

INLINE uint8_t RD(uint32_t a) {
  a &= 0xFFFF;
  if (const uint8_t *p = slice_read[a >> 12]) return p[a & 0xFFF];
  return uint8_t(engine_read8(a));
}
INLINE void WR(uint32_t a, uint32_t v) {
  a &= 0xFFFF;
  if (uint8_t *p = slice_write[a >> 12]) p[a & 0xFFF] = uint8_t(v);
  else engine_write8(a, v & 0xFF);
}
INLINE uint8_t OPR(uint32_t a) {
  a &= 0xFFFF;
  if (const uint8_t *p = slice_fetch[a >> 12]) return p[a & 0xFFF];
  return uint8_t(engine_read_opcode(a));
}
INLINE uint32_t RD16(uint32_t a) {
  const uint32_t lo = RD(a);
  return lo | (uint32_t(RD(a + 1)) << 8);
}
INLINE void WR16(uint32_t a, uint32_t v) {
  WR(a, v);
  WR(a + 1, v >> 8);
}
INLINE int32_t port_in(uint32_t port) {
  pages_touched = true;
  return engine_port_read(port);
}
INLINE void port_out(uint32_t port, uint32_t value) {
  pages_touched = true;
  engine_port_write(port, value);
}
// The same on an instruction's registers: straight to the block in the flat loop.
template <class S> INLINE uint8_t RD(S &s, uint32_t a) {
  if constexpr (kFlat<S>) return s.mem[a & 0xFFFF];
  else return RD(a);
}
template <class S> INLINE void WR(S &s, uint32_t a, uint32_t v) {
  if constexpr (kFlat<S>) s.mem[a & 0xFFFF] = uint8_t(v);
  else WR(a, v);
}
template <class S> INLINE uint8_t OPR(S &s, uint32_t a) {
  if constexpr (kFlat<S>) return s.mem[a & 0xFFFF];
  else return OPR(a);
}
template <class S> INLINE uint8_t ARG(S &s) {
  const uint8_t v = RD(s, s.pc);
  s.pc = (s.pc + 1) & 0xFFFF;
  return v;
}
template <class S> INLINE uint32_t ARG16(S &s) {
  const uint32_t lo = ARG(s);
  return lo | (uint32_t(ARG(s)) << 8);
}
template <class S> INLINE uint32_t RD16(S &s, uint32_t a) {
  const uint32_t lo = RD(s, a);
  return lo | (uint32_t(RD(s, a + 1)) << 8);
}
template <class S> INLINE void WR16(S &s, uint32_t a, uint32_t v) {
  WR(s, a, v);
  WR(s, a + 1, v >> 8);
}
template <class S> INLINE void PUSH(S &s, uint32_t v) {
  s.sp = (s.sp - 2) & 0xFFFF;
  WR(s, s.sp, v);
  WR(s, s.sp + 1, v >> 8);
}
template <class S> INLINE uint32_t POP(S &s) {
  const uint32_t v = RD16(s, s.sp);
  s.sp = (s.sp + 2) & 0xFFFF;
  return v;
}

// Register k of an opcode's 3-bit field (6, the byte at HL, is handled by the callers);
// hl is HL, or IX/IY for the forms that use IXH/IXL.
template <class S> INLINE uint32_t GET8(S &s, int k, uint32_t &hl) {
  switch (k) {
    case 0: return HI(s.bc);
    case 1: return LO(s.bc);
    case 2: return HI(s.de);
    case 3: return LO(s.de);
    case 4: return HI(hl);
    case 5: return LO(hl);
    default: return HI(s.af);
  }
}
template <class S> INLINE void SET8(S &s, int k, uint32_t &hl, uint32_t v) {
  switch (k) {
    case 0: SET_HI(s.bc, v); break;
    case 1: SET_LO(s.bc, v); break;
    case 2: SET_HI(s.de, v); break;
    case 3: SET_LO(s.de, v); break;
    case 4: SET_HI(hl, v); break;
    case 5: SET_LO(hl, v); break;
    default: SET_HI(s.af, v); break;
  }
}
// Register pair of a 2-bit field: BC, DE, HL (or IX/IY), SP.
template <class S> INLINE uint32_t &PAIR(S &s, int k, uint32_t &hl) {
  switch (k) {
    case 0: return s.bc;
    case 1: return s.de;
    case 2: return hl;
    default: return s.sp;
  }
}

template <class S> INLINE bool COND(S &s, int cc) {
  const uint32_t f = F(s);
  switch (cc) {
    case 0: return !(f & 0x40);
    case 1: return f & 0x40;
    case 2: return !(f & 0x01);
    case 3: return f & 0x01;
    case 4: return !(f & 0x04);
    case 5: return f & 0x04;
    case 6: return !(f & 0x80);
    default: return f & 0x80;
  }
}

// ---- arithmetic -----------------------------------------------------------------------

template <class S> INLINE void ALU(S &s, int k, uint32_t b) {
  const uint32_t a = A(s);
  uint32_t r, c;
  switch (k) {
    case 0: r = (a + b) & 0xFF; s.af = r << 8 | z80_add_flags(a, b, 0); break;
    case 1:
      c = F(s) & 1;
      r = (a + b + c) & 0xFF;
      s.af = r << 8 | z80_add_flags(a, b, c);
      break;
    case 2: r = (a - b) & 0xFF; s.af = r << 8 | z80_sub_flags(a, b, 0); break;
    case 3:
      c = F(s) & 1;
      r = (a - b - c) & 0xFF;
      s.af = r << 8 | z80_sub_flags(a, b, c);
      break;
    case 4: r = a & b; s.af = r << 8 | z80_flag_szp[r] | 0x10; break;
    case 5: r = a ^ b; s.af = r << 8 | z80_flag_szp[r]; break;
    case 6: r = a | b; s.af = r << 8 | z80_flag_szp[r]; break;
    default:  // CP: bits 5 and 3 from the operand
      SET_F(s, (z80_sub_flags(a, b, 0) & ~0x28) | (b & 0x28));
      break;
  }
}
template <class S> INLINE uint32_t INC8(S &s, uint32_t v) {
  v = (v + 1) & 0xFF;
  SET_F(s, (F(s) & 0x01) | z80_flag_inc[v]);
  return v;
}
template <class S> INLINE uint32_t DEC8(S &s, uint32_t v) {
  v = (v - 1) & 0xFF;
  SET_F(s, (F(s) & 0x01) | z80_flag_dec[v]);
  return v;
}
template <class S> INLINE void ADD16(S &s, uint32_t &x, uint32_t y) {
  const uint32_t t = x + y;
  SET_F(s, (F(s) & 0xC4) | ((t >> 16) & 1) | (((x ^ y ^ t) >> 8) & 0x10) | ((t >> 8) & 0x28));
  x = t & 0xFFFF;
}
template <class S> INLINE void ADC16(S &s, uint32_t y) {
  const uint32_t x = s.hl, t = x + y + (F(s) & 1);
  SET_F(s, ((t >> 16) & 1) | ((t >> 8) & 0xA8) | ((t & 0xFFFF) ? 0 : 0x40) |
               (((x ^ y ^ t) >> 8) & 0x10) | ((((y ^ x ^ 0x8000) & (y ^ t)) >> 13) & 0x04));
  s.hl = t & 0xFFFF;
}
template <class S> INLINE void SBC16(S &s, uint32_t y) {
  const uint32_t x = s.hl, t = x - y - (F(s) & 1);
  SET_F(s, 0x02 | ((t >> 16) & 1) | ((t >> 8) & 0xA8) | ((t & 0xFFFF) ? 0 : 0x40) |
               (((x ^ y ^ t) >> 8) & 0x10) | ((((x ^ y) & (x ^ t)) >> 13) & 0x04));
  s.hl = t & 0xFFFF;
}
template <class S> INLINE uint32_t ROT(S &s, int k, uint32_t v) {
  uint32_t r, c;
  switch (k) {
    case 0: c = v >> 7; r = (v << 1) | c; break;                // RLC
    case 1: c = v & 1; r = (v >> 1) | (c << 7); break;          // RRC
    case 2: c = v >> 7; r = (v << 1) | (F(s) & 1); break;       // RL
    case 3: c = v & 1; r = (v >> 1) | ((F(s) & 1) << 7); break; // RR
    case 4: c = v >> 7; r = v << 1; break;                      // SLA
    case 5: c = v & 1; r = (v >> 1) | (v & 0x80); break;        // SRA
    case 6: c = v >> 7; r = (v << 1) | 1; break;                // SLL
    default: c = v & 1; r = v >> 1; break;                      // SRL
  }
  r &= 0xFF;
  SET_F(s, z80_flag_szp[r] | c);
  return r;
}
template <class S> INLINE void DAA(S &s) {
  const uint32_t a = A(s), f = F(s), lo = a & 0x0F, hi = a >> 4;
  const bool c = f & 0x01, h = f & 0x10, n = f & 0x02;
  uint32_t d;
  if (!c) {
    if (lo <= 9) d = hi <= 9 ? (h ? 0x06 : 0x00) : (h ? 0x66 : 0x60);
    else d = hi <= 8 ? 0x06 : 0x66;
  } else {
    d = (lo <= 9 && !h) ? 0x60 : 0x66;
  }
  const uint32_t r = (n ? a - d : a + d) & 0xFF;
  uint32_t nf = (f & 0x02) | z80_flag_szp[r];
  if (c || (lo <= 9 ? hi > 9 : hi > 8)) nf |= 0x01;
  if (n ? (h && lo <= 5) : (lo > 9)) nf |= 0x10;
  s.af = r << 8 | nf;
}

// ---- halt, interrupts, idle loops (on the processor's own registers) -----------------

inline void leave_halt() {
  if (Z.halt) {
    Z.pc = (Z.pc + 1) & 0xFFFF;
    Z.halt = 0;
  }
}

inline void take_interrupt() {
  if (!Z.iff1) return;
  pages_touched = true;
  Z.previous_pc = 0xFFFFFFFFu;
  leave_halt();
  int32_t vector;
  if (Z.daisy_count) {
    if (Z.request_device < 0) return;
    Z.iff1 = Z.iff2 = 0;
    const z80_daisy_entry &dev = Z.daisy[Z.request_device];
    vector = dev.interrupt_entry ? dev.interrupt_entry(dev.param) : 0xFF;
    Z.request_device = -1;
  } else {
    Z.iff1 = Z.iff2 = 0;
    vector = Z.irq_callback ? Z.irq_callback(0) : 0xFF;
  }
  Globals g = globals();
  if (Z.im == 2) {
    PUSH(g, Z.pc);
    Z.pc = RD16(uint32_t(Z.i) << 8 | (uint32_t(vector) & 0xFF));
    Z.extra_cycles += int32_t(CM(0xCD));
  } else if (Z.im == 1) {
    PUSH(g, Z.pc);
    Z.pc = 0x0038;
    Z.extra_cycles += int32_t(CM(0xFF) + CX(0xFF));
  } else {
    switch ((uint32_t(vector) >> 16) & 0xFF) {
      case 0xCD:
        PUSH(g, Z.pc);
        Z.pc = uint32_t(vector) & 0xFFFF;
        Z.extra_cycles += int32_t(CM(0xCD) + CX(0xFF));
        break;
      case 0xC3:
        Z.pc = uint32_t(vector) & 0xFFFF;
        Z.extra_cycles += int32_t(CM(0xC3) + CX(0xFF));
        break;
      default: {
        const int rst = 0xC7 | (vector & 0x38);
        PUSH(g, Z.pc);
        Z.pc = uint32_t(vector) & 0x38;
        Z.extra_cycles += int32_t(CM(rst) + CX(rst));
        break;
      }
    }
  }
}

inline void burn_loop(int32_t cycles_left, int32_t fetches, int32_t cost) {
  if (cost <= 0 || cycles_left <= 0) return;
  const int32_t n = cycles_left / cost;
  Z.r = uint8_t(Z.r + uint32_t(n) * uint32_t(fetches));
  z80_icount -= n * cost;
}

// After JR e or JP nn from the opcode at j, jump cost t: a jump to itself, or back over a
// NOP, an EI or an LD SP,nn, spins until the slice ends; consume that in one step.
__attribute__((noinline)) inline void idle_jump(uint32_t j, int32_t t) {
  if (!z80_idle_skip || z80_after_ei) return;
  const uint32_t p = Z.pc;
  if (p == j) {
    if (t > 0 && z80_icount > 0) {
      const int32_t n = z80_icount / t;
      Z.r = uint8_t(Z.r + uint32_t(n));
      z80_icount -= n * t;
    }
  } else if (p == ((j - 1) & 0xFFFF)) {
    const uint8_t b = OPR(p);
    if (b == 0x00 || b == 0xFB) burn_loop(z80_icount - int32_t(CM(0x00)), 2, int32_t(CM(0x00)) + t);
  } else if (p == ((j - 3) & 0xFFFF)) {
    if (OPR(p) == 0x31) burn_loop(z80_icount - int32_t(CM(0x31)), 2, int32_t(CM(0x31)) + t);
  }
}

// After DEC BC/DE/HL (opcode dec): a countdown loop LD A,hi; OR lo; JR NZ / JP NZ back to
// the DEC runs its passes in one step. A pass is the whole loop, DEC included, so the
// result equals running it: registers, R and cycles; A and F come from the last pass,
// which runs normally.
__attribute__((noinline)) inline void countdown_loop(uint32_t &pair, int dec) {
  if (!z80_idle_skip || z80_after_ei || pair <= 1 || Z.pc > 0xFFFB) return;
  const uint32_t pc = Z.pc;
  const uint8_t b0 = OPR(pc), b1 = OPR(pc + 1);
  int32_t m;
  bool ok;
  switch (dec) {
    case 0x0B: ok = (b0 == 0x78 && b1 == 0xB1) || (b0 == 0x79 && b1 == 0xB0); m = CM(0x78) + CM(0xB1); break;
    case 0x1B: ok = (b0 == 0x7A && b1 == 0xB3) || (b0 == 0x7B && b1 == 0xB2); m = CM(0x7A) + CM(0xB3); break;
    default: ok = (b0 == 0x7C && b1 == 0xB5) || (b0 == 0x7D && b1 == 0xB4); m = CM(0x7C) + CM(0xB5); break;
  }
  if (!ok) return;
  int32_t cost;
  if (OPR(pc + 2) == 0x20 && OPR(pc + 3) == 0xFB) cost = m + int32_t(CM(0x20) + CX(0x20));
  else if (OPR(pc + 2) == 0xC2 && RD16(pc + 3) == ((pc - 1) & 0xFFFF)) cost = m + int32_t(CM(0xC2) + CX(0xC2));
  else return;
  cost += int32_t(CM(dec));
  if (cost <= 0 || z80_icount <= cost) return;
  uint32_t n = uint32_t((z80_icount - 1) / cost);  // passes that leave the slice running
  if (n > pair) n = pair;
  Z.r = uint8_t(Z.r + 4 * n);
  z80_icount -= int32_t(n) * cost;
  pair -= n;
}

// ---- special instructions -------------------------------------------------------------

inline void run_next();

inline void op_halt() {
  Z.pc = (Z.pc - 1) & 0xFFFF;
  Z.halt = 1;
  if (!z80_after_ei && z80_icount > 0) {
    const int32_t n = (z80_icount + 3) / 4;
    Z.r = uint8_t(Z.r + uint32_t(n));
    z80_icount -= 4 * n;
  }
}

// EI takes a run of EIs at once, then runs the following instruction inside itself; a
// pending interrupt is taken only after that instruction.
inline void op_ei() {
  if (Z.iff1) {
    Z.iff2 = 1;
    return;
  }
  Z.iff1 = Z.iff2 = 1;
  Z.r++;
  Z.previous_pc = Z.pc;
  while (OPR(Z.pc) == 0xFB) {
    z80_icount -= int32_t(CM(0xFB));
    Z.previous_pc = Z.pc;
    Z.pc = (Z.pc + 1) & 0xFFFF;
    Z.r++;
  }
  if (Z.irq_state || Z.request_device >= 0) {
    z80_after_ei = 1;
    run_next();
    z80_after_ei = 0;
    take_interrupt();
  } else {
    run_next();
  }
}

inline void op_retn() {
  Globals g = globals();
  Z.pc = POP(g);
  if (!Z.iff1 && Z.iff2) {
    Z.iff1 = 1;
    if (Z.irq_state || Z.request_device >= 0) take_interrupt();
  } else {
    Z.iff1 = Z.iff2;
  }
}

inline void op_reti() {
  Globals g = globals();
  Z.pc = POP(g);
  const int d = Z.service_device;
  pages_touched = true;
  if (d >= 0 && d < 4 && Z.daisy[d].interrupt_reti) Z.daisy[d].interrupt_reti(Z.daisy[d].param);
}

inline void prefix_cb();
inline void prefix_ed();
template <int XY> void prefix_index();
template <int XY> void prefix_index_cb();
template <unsigned N> void h_main();
template <unsigned N, class S> INLINE void op_cb(S &s);
template <int XY, unsigned N, class S> INLINE void op_index(S &s);
constexpr bool uses_index(unsigned n);
template <class S> INLINE void local_cb(S &s);
template <int XY, class S> INLINE void local_index(S &s);

// Runs f on the processor's own registers: locals are written back before and read again
// after.
template <class S, class Fn> INLINE void on_globals(S &s, Fn f) {
  write_back(s);
  f();
  read_back(s);
  if constexpr (kFlat<S>) {
    if (__builtin_expect(pages_touched, 0) && !slice_fixed_pages) {
      pages_touched = false;
      s.mem = flat_memory();
      if (!s.mem) {  // the rest of the slice goes through the page tables
        s.parked = true;
        s.parked_icount = s.icount;
        s.icount = 0;
      }
    }
  }
}

// LDIR and LDDR on the flat block after a pass that repeats: further passes while the
// instruction at PC is one of them and the slice has cycles left, each what the loop's
// dispatch and the ED handler would do (previous PC, R, cycles, the move, flags), without
// going round the dispatch. The bytes at PC are read again before every pass, so a copy
// that overwrites its own instruction goes on as that instruction now reads. Passes that
// all repeat, start with cycles left and write below the instruction's two bytes go as one
// byte loop; only the last of them leaves its mark in F.
template <class S> INLINE void block_copy_passes(S &s) {
  uint8_t *const m = s.mem;
  const uint8_t *const ed = cycles[Z80_CYCLES_ED];
  while (s.icount > 0 && m[s.pc] == 0xED) {
    const uint32_t op = m[(s.pc + 1) & 0xFFFF];
    if ((op | 8) != 0xB8) break;
    const uint32_t step = (op & 8) ? 0xFFFF : 1;
    Z.previous_pc = s.pc;
    const int32_t again = int32_t(CM(0xED)) + int32_t(ed[op]) + int32_t(CX(op));
    if (again > 0) {
      uint32_t k = (s.bc - 1) & 0xFFFF;  // passes that leave BC above 0 (BC 0 counts 65536)
      const uint32_t fit = uint32_t((int64_t(s.icount) + again - 1) / again);
      if (fit < k) k = fit;
      // Writes 0 .. k-1 land at DE + j step: none may reach PC or PC + 1.
      const uint32_t to_pc = (step == 1 ? s.pc - s.de : s.de - s.pc) & 0xFFFF;
      const uint32_t to_next = (step == 1 ? s.pc + 1 - s.de : s.de - s.pc - 1) & 0xFFFF;
      if (to_pc < k) k = to_pc;
      if (to_next < k) k = to_next;
      if (k > 0) {
        uint32_t hl = s.hl, de = s.de, v = 0;
        for (uint32_t j = 0; j < k; j++) {
          v = m[hl];
          m[de] = uint8_t(v);
          hl = (hl + step) & 0xFFFF;
          de = (de + step) & 0xFFFF;
        }
        s.hl = hl, s.de = de;
        s.bc = (s.bc - k) & 0xFFFF;
        s.r = uint8_t(s.r + 2 * k);
        s.icount -= int32_t(k) * again;
        const uint32_t n = v + A(s);
        SET_F(s, (F(s) & 0xC1) | (n & 0x08) | ((n << 4) & 0x20) | 0x04);
        continue;
      }
    }
    s.r = uint8_t(s.r + 2);
    s.icount -= int32_t(CM(0xED)) + int32_t(ed[op]);
    const uint32_t v = m[s.hl];
    m[s.de] = uint8_t(v);
    const uint32_t n = v + A(s);
    s.hl = (s.hl + step) & 0xFFFF;
    s.de = (s.de + step) & 0xFFFF;
    s.bc = (s.bc - 1) & 0xFFFF;
    SET_F(s, (F(s) & 0xC1) | (n & 0x08) | ((n << 4) & 0x20) | (s.bc ? 0x04 : 0));
    if (!s.bc) {
      s.pc = (s.pc + 2) & 0xFFFF;
      break;
    }
    s.icount -= int32_t(CX(op));
  }
}

// ---- unprefixed opcodes ---------------------------------------------------------------

template <unsigned N, class S>
INLINE void op_main(S &s) {
  constexpr int d = (N >> 3) & 7, k = N & 7;
  if constexpr (N == 0x76) {
    on_globals(s, op_halt);
  } else if constexpr (N >= 0x40 && N < 0x80) {
    if constexpr (k == 6) SET8(s, d, s.hl, RD(s, s.hl));
    else if constexpr (d == 6) WR(s, s.hl, GET8(s, k, s.hl));
    else SET8(s, d, s.hl, GET8(s, k, s.hl));
  } else if constexpr (N >= 0x80 && N < 0xC0) {
    if constexpr (k == 6) ALU(s, d, RD(s, s.hl));
    else ALU(s, d, GET8(s, k, s.hl));
  } else if constexpr (N < 0x40 && k == 4) {  // INC r
    if constexpr (d == 6) WR(s, s.hl, INC8(s, RD(s, s.hl)));
    else SET8(s, d, s.hl, INC8(s, GET8(s, d, s.hl)));
  } else if constexpr (N < 0x40 && k == 5) {  // DEC r
    if constexpr (d == 6) WR(s, s.hl, DEC8(s, RD(s, s.hl)));
    else SET8(s, d, s.hl, DEC8(s, GET8(s, d, s.hl)));
  } else if constexpr (N < 0x40 && k == 6) {  // LD r,n
    const uint32_t n = ARG(s);
    if constexpr (d == 6) WR(s, s.hl, n);
    else SET8(s, d, s.hl, n);
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x01) {  // LD rr,nn
    PAIR(s, N >> 4, s.hl) = ARG16(s);
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x03) {  // INC rr
    uint32_t &p = PAIR(s, N >> 4, s.hl);
    p = (p + 1) & 0xFFFF;
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x09) {  // ADD HL,rr
    const uint32_t y = PAIR(s, N >> 4, s.hl);
    ADD16(s, s.hl, y);
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x0B) {  // DEC rr
    uint32_t &p = PAIR(s, N >> 4, s.hl);
    p = (p - 1) & 0xFFFF;
    if constexpr (N != 0x3B) {
      if (p > 1) {
        on_globals(s, [] { countdown_loop(N == 0x0B ? Z.bc : N == 0x1B ? Z.de : Z.hl, N); });
      }
    }
  } else if constexpr (N >= 0xC0 && k == 0) {  // RET cc
    if (COND(s, d)) {
      s.pc = POP(s);
      s.icount -= int32_t(CX(N));
    }
  } else if constexpr (N >= 0xC0 && k == 2) {  // JP cc,nn
    if (COND(s, d)) s.pc = ARG16(s);
    else s.pc = (s.pc + 2) & 0xFFFF;
  } else if constexpr (N >= 0xC0 && k == 4) {  // CALL cc,nn
    if (COND(s, d)) {
      const uint32_t nn = ARG16(s);
      z80_ea = uint16_t(nn);
      PUSH(s, s.pc);
      s.pc = nn;
      s.icount -= int32_t(CX(N));
    } else {
      s.pc = (s.pc + 2) & 0xFFFF;
    }
  } else if constexpr (N >= 0xC0 && k == 6) {  // ALU A,n
    ALU(s, d, ARG(s));
  } else if constexpr (N >= 0xC0 && k == 7) {  // RST p
    PUSH(s, s.pc);
    s.pc = N & 0x38;
  } else if constexpr (N >= 0xC0 && (N & 0x0F) == 0x01 && N != 0xF1) {  // POP rr
    const uint32_t v = POP(s);
    PAIR(s, (N >> 4) & 3, s.hl) = v;
  } else if constexpr (N >= 0xC0 && (N & 0x0F) == 0x05 && N != 0xF5) {  // PUSH rr
    PUSH(s, PAIR(s, (N >> 4) & 3, s.hl));
  } else {
    switch (N) {
      case 0x00: break;
      case 0x02: WR(s, s.bc, A(s)); break;
      case 0x07: {
        const uint32_t a = A(s), r = ((a << 1) | (a >> 7)) & 0xFF;
        s.af = r << 8 | (F(s) & 0xC4) | (r & 0x29);
        break;
      }
      case 0x08: {
        const uint32_t t = s.af;
        s.af = Z.af2;
        Z.af2 = t;
        break;
      }
      case 0x0A: SET_A(s, RD(s, s.bc)); break;
      case 0x0F: {
        const uint32_t a = A(s), r = ((a >> 1) | (a << 7)) & 0xFF;
        s.af = r << 8 | (F(s) & 0xC4) | (a & 0x01) | (r & 0x28);
        break;
      }
      case 0x10: {  // DJNZ
        const uint32_t b = (HI(s.bc) - 1) & 0xFF;
        SET_HI(s.bc, b);
        if (b) {
          const int8_t e = int8_t(ARG(s));
          s.pc = (s.pc + uint32_t(e)) & 0xFFFF;
          s.icount -= int32_t(CX(0x10));
        } else {
          s.pc = (s.pc + 1) & 0xFFFF;
        }
        break;
      }
      case 0x12: WR(s, s.de, A(s)); break;
      case 0x17: {
        const uint32_t a = A(s), r = ((a << 1) | (F(s) & 1)) & 0xFF;
        s.af = r << 8 | (F(s) & 0xC4) | (a >> 7) | (r & 0x28);
        break;
      }
      case 0x18: {  // JR e
        const uint32_t j = (s.pc - 1) & 0xFFFF;
        const int8_t e = int8_t(ARG(s));
        s.pc = (s.pc + uint32_t(e)) & 0xFFFF;
        if (s.pc == j || s.pc == ((j - 1) & 0xFFFF) || s.pc == ((j - 3) & 0xFFFF))
          on_globals(s, [j] { idle_jump(j, int32_t(CM(0x18))); });
        break;
      }
      case 0x1A: SET_A(s, RD(s, s.de)); break;
      case 0x1F: {
        const uint32_t a = A(s), r = ((a >> 1) | ((F(s) & 1) << 7)) & 0xFF;
        s.af = r << 8 | (F(s) & 0xC4) | (a & 1) | (r & 0x28);
        break;
      }
      case 0x20: case 0x28: case 0x30: case 0x38:  // JR cc
        if (COND(s, d - 4)) {
          const int8_t e = int8_t(ARG(s));
          s.pc = (s.pc + uint32_t(e)) & 0xFFFF;
          s.icount -= int32_t(CX(N));
        } else {
          s.pc = (s.pc + 1) & 0xFFFF;
        }
        break;
      case 0x22: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        WR16(s, nn, s.hl);
        break;
      }
      case 0x27: DAA(s); break;
      case 0x2A: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        s.hl = RD16(s, nn);
        break;
      }
      case 0x2F: {
        const uint32_t r = A(s) ^ 0xFF;
        s.af = r << 8 | (F(s) & 0xC5) | 0x12 | (r & 0x28);
        break;
      }
      case 0x32: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        WR(s, nn, A(s));
        break;
      }
      case 0x37: SET_F(s, (F(s) & 0xC4) | (A(s) & 0x28) | 0x01); break;
      case 0x3A: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        SET_A(s, RD(s, nn));
        break;
      }
      case 0x3F: SET_F(s, ((F(s) & 0xC5) | ((F(s) & 1) << 4) | (A(s) & 0x28)) ^ 0x01); break;
      case 0xC3: {  // JP nn
        const uint32_t j = (s.pc - 1) & 0xFFFF;
        s.pc = ARG16(s);
        if (s.pc == j || s.pc == ((j - 1) & 0xFFFF) || s.pc == ((j - 3) & 0xFFFF))
          on_globals(s, [j] { idle_jump(j, int32_t(CM(0xC3))); });
        break;
      }
      case 0xC9: s.pc = POP(s); break;
      case 0xCB:
        if constexpr (kLocal<S>) local_cb(s);
        else prefix_cb();
        break;
      case 0xCD: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        PUSH(s, s.pc);
        s.pc = nn;
        break;
      }
      case 0xD3: {
        const uint32_t n = ARG(s), a = A(s);
        if (kLocal<S> && slice_plain_ports) {
          z80_icount = s.icount;
          port_out(a << 8 | n, a);
        } else {
          on_globals(s, [n, a] { port_out(a << 8 | n, a); });
        }
        break;
      }
      case 0xD9: {
        uint32_t t = s.bc;
        s.bc = Z.bc2, Z.bc2 = t;
        t = s.de;
        s.de = Z.de2, Z.de2 = t;
        t = s.hl;
        s.hl = Z.hl2, Z.hl2 = t;
        break;
      }
      case 0xDB: {
        const uint32_t n = ARG(s), a = A(s);
        uint32_t v = 0;
        if (kLocal<S> && slice_plain_ports) {
          z80_icount = s.icount;
          v = uint32_t(port_in(a << 8 | n));
        } else {
          on_globals(s, [n, a, &v] { v = uint32_t(port_in(a << 8 | n)); });
        }
        SET_A(s, v);
        break;
      }
      case 0xDD:
        if constexpr (kLocal<S>) local_index<0>(s);
        else prefix_index<0>();
        break;
      case 0xE3: {
        const uint32_t v = RD16(s, s.sp);
        WR16(s, s.sp, s.hl);
        s.hl = v;
        break;
      }
      case 0xE9: s.pc = s.hl; break;
      case 0xEB: {
        const uint32_t t = s.de;
        s.de = s.hl, s.hl = t;
        break;
      }
      case 0xED: {
        const uint32_t at = (s.pc - 1) & 0xFFFF;
        if constexpr (kFlat<S>) {
          // IN r,(C) and OUT (C),r on plain ports, in the loop's locals (looked at on the
          // flat block only, where a look at the opcode is a plain read).
          const uint32_t op = s.mem[s.pc];
          if (slice_plain_ports && (op & 0xC6) == 0x40) {
            s.r++;
            s.pc = (s.pc + 1) & 0xFFFF;
            s.icount -= int32_t(cycles[Z80_CYCLES_ED][op]);
            z80_icount = s.icount;
            const int reg = int(op >> 3) & 7;
            if (op & 1) {
              port_out(s.bc, reg == 6 ? 0 : GET8(s, reg, s.hl));
            } else {
              const uint32_t v = uint8_t(port_in(s.bc));
              if (reg != 6) SET8(s, reg, s.hl, v);
              SET_F(s, (F(s) & 0x01) | z80_flag_szp[v]);
            }
            break;
          }
        }
        on_globals(s, prefix_ed);
        if constexpr (kFlat<S>) {
          if (s.pc == at) block_copy_passes(s);  // a block instruction that repeats
        }
        break;
      }
      case 0xF1: s.af = POP(s); break;
      case 0xF3: Z.iff1 = Z.iff2 = 0; break;
      case 0xF5: PUSH(s, s.af); break;
      case 0xF9: s.sp = s.hl; break;
      case 0xFB: on_globals(s, op_ei); break;
      case 0xFD:
        if constexpr (kLocal<S>) local_index<1>(s);
        else prefix_index<1>();
        break;
      default: break;
    }
  }
}

// ---- CB ------------------------------------------------------------------------------

template <unsigned N, class S>
INLINE void op_cb(S &s) {
  constexpr int k = (N >> 3) & 7, r = N & 7;
  const uint32_t v = r == 6 ? RD(s, s.hl) : GET8(s, r, s.hl);
  uint32_t res;
  if constexpr (N < 0x40) res = ROT(s, k, v);
  else if constexpr (N < 0x80) {
    SET_F(s, (F(s) & 0x01) | 0x10 | z80_flag_sz_bit[v & (1u << k)]);
    return;
  } else if constexpr (N < 0xC0) res = v & ~(1u << k);
  else res = v | (1u << k);
  if constexpr (r == 6) WR(s, s.hl, res);
  else SET8(s, r, s.hl, res);
}

// The fourth byte of DD CB d op / FD CB d op, on the byte at z80_ea; the result also goes
// to the register that op names (the real H and L).
template <unsigned N>
INLINE void op_index_cb() {
  Globals s = globals();
  constexpr int k = (N >> 3) & 7, r = N & 7;
  const uint32_t a = z80_ea;
  const uint32_t v = RD(s, a);
  uint32_t res;
  if constexpr (N < 0x40) res = ROT(s, k, v);
  else if constexpr (N < 0x80) {
    SET_F(s, (F(s) & 0x01) | 0x10 | (z80_flag_sz_bit[v & (1u << k)] & ~0x28) | ((a >> 8) & 0x28));
    return;
  } else if constexpr (N < 0xC0) res = v & ~(1u << k);
  else res = v | (1u << k);
  WR(s, a, res);
  if constexpr (r != 6) SET8(s, r, s.hl, res);
}

// ---- ED ------------------------------------------------------------------------------

INLINE void block_flags(Globals &s, uint32_t v, uint32_t t) {
  const uint32_t b = HI(s.bc);
  uint32_t f = z80_flag_sz[b];
  if (v & 0x80) f |= 0x02;
  if (t > 0xFF) f |= 0x11;
  f |= z80_flag_szp[(t & 7) ^ b] & 0x04;
  SET_F(s, f);
}

template <unsigned N>
INLINE void op_ed() {
  Globals s = globals();
  constexpr int d = (N >> 3) & 7;
  if constexpr (N >= 0x40 && N < 0x80) {
    switch (N & 7) {
      case 0: {  // IN r,(C)
        const uint32_t v = uint8_t(port_in(s.bc));
        if constexpr (d != 6) SET8(s, d, s.hl, v);
        SET_F(s, (F(s) & 0x01) | z80_flag_szp[v]);
        break;
      }
      case 1:  // OUT (C),r
        if constexpr (d == 6) port_out(s.bc, 0);
        else port_out(s.bc, GET8(s, d, s.hl));
        break;
      case 2:
        if constexpr (d & 1) ADC16(s, PAIR(s, d >> 1, s.hl));
        else SBC16(s, PAIR(s, d >> 1, s.hl));
        break;
      case 3: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        if constexpr (d & 1) PAIR(s, d >> 1, s.hl) = RD16(s, nn);
        else WR16(s, nn, PAIR(s, d >> 1, s.hl));
        break;
      }
      case 4: {  // NEG
        const uint32_t r = (0u - A(s)) & 0xFF;
        s.af = r << 8 | z80_sub_flags(0, A(s), 0);
        break;
      }
      case 5:
        if constexpr (d & 1) op_reti();
        else op_retn();
        break;
      case 6: Z.im = (d & 3) == 2 ? 1 : (d & 3) == 3 ? 2 : 0; break;
      default:
        switch (d) {
          case 0: Z.i = uint8_t(A(s)); break;
          case 1: Z.r = uint8_t(A(s)); Z.r7 = uint8_t(A(s) & 0x80); break;
          case 2: SET_A(s, Z.i); SET_F(s, (F(s) & 0x01) | z80_flag_sz[Z.i] | (Z.iff2 ? 0x04 : 0)); break;
          case 3: {
            const uint32_t a = (Z.r & 0x7Fu) | Z.r7;
            SET_A(s, a);
            SET_F(s, (F(s) & 0x01) | z80_flag_sz[a] | (Z.iff2 ? 0x04 : 0));
            break;
          }
          case 4: {  // RRD
            const uint32_t v = RD(s, s.hl), a = A(s);
            WR(s, s.hl, (v >> 4) | (a << 4));
            const uint32_t r = (a & 0xF0) | (v & 0x0F);
            s.af = r << 8 | (F(s) & 0x01) | z80_flag_szp[r];
            break;
          }
          case 5: {  // RLD
            const uint32_t v = RD(s, s.hl), a = A(s);
            WR(s, s.hl, (v << 4) | (a & 0x0F));
            const uint32_t r = (a & 0xF0) | (v >> 4);
            s.af = r << 8 | (F(s) & 0x01) | z80_flag_szp[r];
            break;
          }
          default: break;
        }
        break;
    }
  } else if constexpr (N >= 0xA0 && N < 0xC0 && (N & 7) < 4) {
    constexpr uint32_t step = (N & 8) ? 0xFFFF : 1;  // decrementing forms
    constexpr bool repeat = N >= 0xB0;
    switch (N & 3) {
      case 0: {  // LDI, LDD
        const uint32_t v = RD(s, s.hl);
        WR(s, s.de, v);
        const uint32_t n = v + A(s);
        s.hl = (s.hl + step) & 0xFFFF;
        s.de = (s.de + step) & 0xFFFF;
        s.bc = (s.bc - 1) & 0xFFFF;
        SET_F(s, (F(s) & 0xC1) | (n & 0x08) | ((n << 4) & 0x20) | (s.bc ? 0x04 : 0));
        if (repeat && s.bc) {
          s.pc = (s.pc - 2) & 0xFFFF;
          s.icount -= int32_t(CX(N));
        }
        break;
      }
      case 1: {  // CPI, CPD
        const uint32_t v = RD(s, s.hl), a = A(s);
        uint32_t t = (a - v) & 0xFF;
        s.hl = (s.hl + step) & 0xFFFF;
        s.bc = (s.bc - 1) & 0xFFFF;
        const uint32_t h = (a ^ v ^ t) & 0x10;
        uint32_t f = (F(s) & 0x01) | 0x02 | h | (z80_flag_sz[t] & ~0x28);
        if (h) t = (t - 1) & 0xFF;
        f |= (t & 0x08) | ((t << 4) & 0x20) | (s.bc ? 0x04 : 0);
        SET_F(s, f);
        if (repeat && s.bc && !(f & 0x40)) {
          s.pc = (s.pc - 2) & 0xFFFF;
          s.icount -= int32_t(CX(N));
        }
        break;
      }
      case 2: {  // INI, IND
        const uint32_t v = uint8_t(port_in(s.bc));
        SET_HI(s.bc, HI(s.bc) - 1);
        WR(s, s.hl, v);
        s.hl = (s.hl + step) & 0xFFFF;
        block_flags(s, v, v + ((LO(s.bc) + step) & 0xFF));
        if (repeat && HI(s.bc)) {
          s.pc = (s.pc - 2) & 0xFFFF;
          s.icount -= int32_t(CX(N));
        }
        break;
      }
      default: {  // OUTI, OUTD
        const uint32_t v = RD(s, s.hl);
        SET_HI(s.bc, HI(s.bc) - 1);
        port_out(s.bc, v);
        s.hl = (s.hl + step) & 0xFFFF;
        block_flags(s, v, v + LO(s.hl));
        if (repeat && HI(s.bc)) {
          s.pc = (s.pc - 2) & 0xFFFF;
          s.icount -= int32_t(CX(N));
        }
        break;
      }
    }
  }
  // Every other ED opcode does nothing.
}

// ---- DD / FD -------------------------------------------------------------------------

// Opcodes after DD/FD that use IX/IY (the prefix steps CB, DD, ED and FD aside).
constexpr bool uses_index(unsigned n) {
  if (n >= 0x40 && n < 0x80) {
    if (n == 0x76) return false;
    const unsigned d = (n >> 3) & 7, s = n & 7;
    return d == 4 || d == 5 || d == 6 || s == 4 || s == 5 || s == 6;
  }
  if (n >= 0x80 && n < 0xC0) {
    const unsigned s = n & 7;
    return s == 4 || s == 5 || s == 6;
  }
  switch (n) {
    case 0x09: case 0x19: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: case 0x34: case 0x35:
    case 0x36: case 0x39: case 0xE1: case 0xE3: case 0xE5: case 0xE9: case 0xF9:
      return true;
    default:
      return false;
  }
}

template <int XY>
INLINE uint32_t &IDX() { return XY ? Z.iy : Z.ix; }

template <int XY, class S>
INLINE uint32_t IDX_EA(S &s) {
  const int8_t e = int8_t(ARG(s));
  z80_ea = uint16_t((IDX<XY>() + uint32_t(e)) & 0xFFFF);
  return z80_ea;
}

template <int XY, unsigned N, class S>
INLINE void op_index(S &s) {
  constexpr int d = (N >> 3) & 7, k = N & 7;
  uint32_t &X = IDX<XY>();
  s.r++;
  if constexpr (N >= 0x40 && N < 0x80) {
    if constexpr (k == 6) SET8(s, d, s.hl, RD(s, IDX_EA<XY>(s)));
    else if constexpr (d == 6) {
      const uint32_t a = IDX_EA<XY>(s);
      WR(s, a, GET8(s, k, s.hl));
    } else {
      SET8(s, d, X, GET8(s, k, X));
    }
  } else if constexpr (N >= 0x80 && N < 0xC0) {
    if constexpr (k == 6) ALU(s, d, RD(s, IDX_EA<XY>(s)));
    else ALU(s, d, GET8(s, k, X));
  } else {
    switch (N) {
      case 0x09: case 0x19: case 0x29: case 0x39: {
        const uint32_t y = PAIR(s, N >> 4, X);
        ADD16(s, X, y);
        break;
      }
      case 0x21: X = ARG16(s); break;
      case 0x22: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        WR16(s, nn, X);
        break;
      }
      case 0x23: X = (X + 1) & 0xFFFF; break;
      case 0x24: SET_HI(X, INC8(s, HI(X))); break;
      case 0x25: SET_HI(X, DEC8(s, HI(X))); break;
      case 0x26: SET_HI(X, ARG(s)); break;
      case 0x2A: {
        const uint32_t nn = ARG16(s);
        z80_ea = uint16_t(nn);
        X = RD16(s, nn);
        break;
      }
      case 0x2B: X = (X - 1) & 0xFFFF; break;
      case 0x2C: SET_LO(X, INC8(s, LO(X))); break;
      case 0x2D: SET_LO(X, DEC8(s, LO(X))); break;
      case 0x2E: SET_LO(X, ARG(s)); break;
      case 0x34: {
        const uint32_t a = IDX_EA<XY>(s);
        WR(s, a, INC8(s, RD(s, a)));
        break;
      }
      case 0x35: {
        const uint32_t a = IDX_EA<XY>(s);
        WR(s, a, DEC8(s, RD(s, a)));
        break;
      }
      case 0x36: {
        const uint32_t a = IDX_EA<XY>(s);
        const uint32_t n = ARG(s);
        WR(s, a, n);
        break;
      }
      case 0xE1: X = POP(s); break;
      case 0xE3: {
        const uint32_t v = RD16(s, s.sp);
        WR16(s, s.sp, X);
        X = v;
        break;
      }
      case 0xE5: PUSH(s, X); break;
      case 0xE9: s.pc = X; break;
      case 0xF9: s.sp = X; break;
      default: break;
    }
  }
}

// ---- handler tables ------------------------------------------------------------------

template <unsigned N> void h_main() {
  Globals g = globals();
  op_main<N>(g);
}
template <unsigned N> void h_cb() {
  Globals g = globals();
  op_cb<N>(g);
}
template <unsigned N> void h_ed() { op_ed<N>(); }
template <unsigned N> void h_index_cb() { op_index_cb<N>(); }
template <int XY, unsigned N> void h_index() {
  Globals g = globals();
  op_index<XY, N>(g);
}

template <int XY, unsigned N>
constexpr z80_handler index_entry() {
  if constexpr (N == 0xCB) return &prefix_index_cb<XY>;
  else if constexpr (N == 0xDD) return &prefix_index<0>;
  else if constexpr (N == 0xFD) return &prefix_index<1>;
  else if constexpr (N == 0xED) return &prefix_ed;
  else if constexpr (uses_index(N)) return &h_index<XY, N>;
  else return &h_main<N>;  // the plain opcode, unchanged
}

using table = std::array<z80_handler, 256>;
template <size_t... I> constexpr table make_main(std::index_sequence<I...>) { return {{&h_main<I>...}}; }
template <size_t... I> constexpr table make_cb(std::index_sequence<I...>) { return {{&h_cb<I>...}}; }
template <size_t... I> constexpr table make_ed(std::index_sequence<I...>) { return {{&h_ed<I>...}}; }
template <size_t... I> constexpr table make_xcb(std::index_sequence<I...>) { return {{&h_index_cb<I>...}}; }
template <int XY, size_t... I> constexpr table make_index(std::index_sequence<I...>) {
  return {{index_entry<XY, I>()...}};
}

inline constexpr table main_table = make_main(std::make_index_sequence<256>{});
inline constexpr table cb_table = make_cb(std::make_index_sequence<256>{});
inline constexpr table ed_table = make_ed(std::make_index_sequence<256>{});
inline constexpr table dd_table = make_index<0>(std::make_index_sequence<256>{});
inline constexpr table fd_table = make_index<1>(std::make_index_sequence<256>{});
inline constexpr table index_cb_table = make_xcb(std::make_index_sequence<256>{});

inline void prefix_cb() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_CB][op]);
  cb_table[op]();
}

inline void prefix_ed() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_ED][op]);
  ed_table[op]();
}

template <int XY>
inline void prefix_index() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_INDEX][op]);
  (XY ? fd_table : dd_table)[op]();
}

// DD CB d op: the displacement and the fourth byte come through the data route.
template <int XY>
inline void prefix_index_cb() {
  Z.r++;
  Globals g = globals();
  IDX_EA<XY>(g);
  const uint8_t op = ARG(g);
  z80_icount -= int32_t(cycles[Z80_CYCLES_INDEX_CB][op]);
  index_cb_table[op]();
}

#define Z80_CASE16(C, b) C(b + 0) C(b + 1) C(b + 2) C(b + 3) C(b + 4) C(b + 5) C(b + 6) C(b + 7) \
  C(b + 8) C(b + 9) C(b + 10) C(b + 11) C(b + 12) C(b + 13) C(b + 14) C(b + 15)
#define Z80_CASE256(C) Z80_CASE16(C, 0x00) Z80_CASE16(C, 0x10) Z80_CASE16(C, 0x20) Z80_CASE16(C, 0x30) \
  Z80_CASE16(C, 0x40) Z80_CASE16(C, 0x50) Z80_CASE16(C, 0x60) Z80_CASE16(C, 0x70) Z80_CASE16(C, 0x80) \
  Z80_CASE16(C, 0x90) Z80_CASE16(C, 0xA0) Z80_CASE16(C, 0xB0) Z80_CASE16(C, 0xC0) Z80_CASE16(C, 0xD0) \
  Z80_CASE16(C, 0xE0) Z80_CASE16(C, 0xF0)

// CB xx from the execution loop, on its locals.
template <class S>
INLINE void local_cb(S &s) {
  s.r++;
  const uint8_t op = OPR(s, s.pc);
  s.pc = (s.pc + 1) & 0xFFFF;
  s.icount -= int32_t(cycles[Z80_CYCLES_CB][op]);
#define Z80_CB_CASE(n) case n: op_cb<n>(s); break;
  switch (op) { Z80_CASE256(Z80_CB_CASE) }
#undef Z80_CB_CASE
}

// The byte after DD or FD from the execution loop: the IX/IY operations on its locals,
// further prefixes and plain opcodes on the processor's own registers.
template <int XY, unsigned N, class S>
INLINE void local_index_op(S &s) {
  if constexpr (N == 0xCB || N == 0xDD || N == 0xFD || N == 0xED || !uses_index(N))
    on_globals(s, (XY ? fd_table : dd_table)[N]);
  else
    op_index<XY, N>(s);
}

template <int XY, class S>
INLINE void local_index(S &s) {
  s.r++;
  const uint8_t op = OPR(s, s.pc);
  s.pc = (s.pc + 1) & 0xFFFF;
  s.icount -= int32_t(cycles[Z80_CYCLES_INDEX][op]);
#define Z80_INDEX_CASE(n) case n: local_index_op<XY, n>(s); break;
  switch (op) { Z80_CASE256(Z80_INDEX_CASE) }
#undef Z80_INDEX_CASE
}

// Fetches, charges and performs one instruction (the one inside an EI).
inline void run_next() {
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(CM(op));
  main_table[op]();
}



#define Z80_ROW(C, h) C(h, 0) C(h, 1) C(h, 2) C(h, 3) C(h, 4) C(h, 5) C(h, 6) C(h, 7) \
  C(h, 8) C(h, 9) C(h, 10) C(h, 11) C(h, 12) C(h, 13) C(h, 14) C(h, 15)
#define Z80_ROWS(C) Z80_ROW(C, 0) Z80_ROW(C, 1) Z80_ROW(C, 2) Z80_ROW(C, 3) Z80_ROW(C, 4) Z80_ROW(C, 5) \
  Z80_ROW(C, 6) Z80_ROW(C, 7) Z80_ROW(C, 8) Z80_ROW(C, 9) Z80_ROW(C, 10) Z80_ROW(C, 11) Z80_ROW(C, 12) \
  Z80_ROW(C, 13) Z80_ROW(C, 14) Z80_ROW(C, 15)

// Runs instructions until the slice's cycles run out (at least one), on the page tables or
// (kFlatMemory) on mem. Returns false when the flat loop stopped because the pages changed
// (z80_icount then holds what is left). Two forms run the same instructions:
// run_threaded, where every opcode ends in its own copy of the fetch and dispatch, so that
// the host predicts each opcode's successor apart (the one the core uses), and run_shared,
// with one dispatch for all (tests compare the two).
template <bool kFlatMemory>
INLINE bool end_slice(LocalsOf<kFlatMemory> &s) {
  if (s.parked) s.icount = s.parked_icount;
  write_back(s);
  return !s.parked;
}

template <bool kFlatMemory>
__attribute__((noinline)) bool run_shared(uint8_t *mem) {
  LocalsOf<kFlatMemory> s{Z.pc, Z.sp, Z.af, Z.bc, Z.de, Z.hl, z80_icount, Z.r, mem, false, 0};
  do {
    Z.previous_pc = s.pc;
    s.r++;
    const uint8_t op = OPR(s, s.pc);
    s.pc = (s.pc + 1) & 0xFFFF;
    s.icount -= int32_t(cycles[Z80_CYCLES_MAIN][op]);
    s.assume_16bit();
#define Z80_MAIN_CASE(n) case n: op_main<n>(s); break;
    switch (op) { Z80_CASE256(Z80_MAIN_CASE) }
#undef Z80_MAIN_CASE
  } while (s.icount > 0);
  return end_slice(s);
}

// Clang's address checks on a loop of 256 dispatches take it many minutes to compile, so
// the fuzzing build checks this form for undefined behaviour only (run_shared keeps the
// address checks too).
#if defined(__clang__)
#define Z80_THREADED_CHECKS __attribute__((no_sanitize("address")))
#else
#define Z80_THREADED_CHECKS
#endif
template <bool kFlatMemory>
__attribute__((noinline)) Z80_THREADED_CHECKS bool run_threaded(uint8_t *mem) {
  LocalsOf<kFlatMemory> s{Z.pc, Z.sp, Z.af, Z.bc, Z.de, Z.hl, z80_icount, Z.r, mem, false, 0};
#define Z80_LABEL(h, l) &&op_##h##_##l,
  static const void *const kOps[256] = {Z80_ROWS(Z80_LABEL)};
#undef Z80_LABEL
  uint8_t op;
#define Z80_DISPATCH                                   \
  Z.previous_pc = s.pc;                                \
  s.r++;                                               \
  op = OPR(s, s.pc);                                   \
  s.pc = (s.pc + 1) & 0xFFFF;                          \
  s.icount -= int32_t(cycles[Z80_CYCLES_MAIN][op]);    \
  goto *kOps[op];
  Z80_DISPATCH
#define Z80_OP(h, l)              \
  op_##h##_##l:                   \
  s.assume_16bit();               \
  op_main<(h) * 16 + (l)>(s);     \
  if (s.icount <= 0) goto done;   \
  Z80_DISPATCH
  Z80_ROWS(Z80_OP)
#undef Z80_OP
#undef Z80_DISPATCH
done:
  return end_slice(s);
}

// Each form on each kind of memory is compiled in a file of its own (z80_run_*.cpp).
extern template bool run_shared<false>(uint8_t *);
extern template bool run_shared<true>(uint8_t *);
extern template bool run_threaded<false>(uint8_t *);
extern template bool run_threaded<true>(uint8_t *);

}  // namespace z80_internal
