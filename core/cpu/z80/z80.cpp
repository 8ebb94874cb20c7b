// The Z80 core: execution loop, prefixes, instructions, interrupts and idle-loop skipping.
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bus.h"
#include "cpu/z80/z80_internal.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte registers assume a little-endian host");

#define INLINE static inline __attribute__((always_inline))

int32_t z80_icount = 0;
uint8_t z80_after_ei = 0;
uint16_t z80_ea = 0;
uint8_t z80_idle_skip = 1;

namespace {

z80_regs Z;

const uint8_t *cycles[Z80_CYCLES_COUNT] = {z80_cycles_main, z80_cycles_cb, z80_cycles_ed,
                                           z80_cycles_index, z80_cycles_index_cb, z80_cycles_extra};

char info_ring[32][48];
int info_last = 0;

// ---- registers and bus ----------------------------------------------------------------

INLINE uint8_t &HI(uint32_t &p) { return reinterpret_cast<uint8_t *>(&p)[1]; }
INLINE uint8_t &LO(uint32_t &p) { return reinterpret_cast<uint8_t *>(&p)[0]; }
#define rA HI(Z.af)
#define rF LO(Z.af)
#define rB HI(Z.bc)
#define rC LO(Z.bc)
#define rD HI(Z.de)
#define rE LO(Z.de)
#define rH HI(Z.hl)
#define rL LO(Z.hl)

INLINE uint32_t CM(int op) { return cycles[Z80_CYCLES_MAIN][op]; }
INLINE uint32_t CX(int op) { return cycles[Z80_CYCLES_EXTRA][op]; }

INLINE uint8_t RD(uint32_t a) { return uint8_t(engine_read8(a & 0xFFFF)); }
INLINE void WR(uint32_t a, uint32_t v) { engine_write8(a & 0xFFFF, v & 0xFF); }
INLINE uint8_t OPR(uint32_t a) { return uint8_t(engine_read_opcode(a & 0xFFFF)); }
INLINE uint8_t ARG() {
  uint8_t v = RD(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  return v;
}
INLINE uint32_t ARG16() {
  uint32_t lo = ARG();
  return lo | (uint32_t(ARG()) << 8);
}
INLINE uint32_t RD16(uint32_t a) {
  uint32_t lo = RD(a);
  return lo | (uint32_t(RD(a + 1)) << 8);
}
INLINE void WR16(uint32_t a, uint32_t v) {
  WR(a, v);
  WR(a + 1, v >> 8);
}
INLINE void PUSH(uint32_t v) {
  Z.sp = (Z.sp - 2) & 0xFFFF;
  WR(Z.sp, v);
  WR(Z.sp + 1, v >> 8);
}
INLINE uint32_t POP() {
  uint32_t v = RD16(Z.sp);
  Z.sp = (Z.sp + 2) & 0xFFFF;
  return v;
}

// Register k of an opcode's 3-bit field (6, the byte at HL, is handled by the callers);
// hl is HL, or IX/IY for the forms that use IXH/IXL.
INLINE uint8_t &R8(int k, uint32_t &hl) {
  switch (k) {
    case 0: return rB;
    case 1: return rC;
    case 2: return rD;
    case 3: return rE;
    case 4: return HI(hl);
    case 5: return LO(hl);
    default: return rA;
  }
}
// Register pair of a 2-bit field: BC, DE, HL (or IX/IY), SP.
INLINE uint32_t &PAIR(int k, uint32_t &hl) {
  switch (k) {
    case 0: return Z.bc;
    case 1: return Z.de;
    case 2: return hl;
    default: return Z.sp;
  }
}

INLINE bool COND(int cc) {
  switch (cc) {
    case 0: return !(rF & 0x40);
    case 1: return rF & 0x40;
    case 2: return !(rF & 0x01);
    case 3: return rF & 0x01;
    case 4: return !(rF & 0x04);
    case 5: return rF & 0x04;
    case 6: return !(rF & 0x80);
    default: return rF & 0x80;
  }
}

// ---- arithmetic -----------------------------------------------------------------------

INLINE void ALU(int k, uint32_t b) {
  uint32_t a = rA, r, c;
  switch (k) {
    case 0: r = (a + b) & 0xFF; rF = z80_flag_add[a << 8 | r]; rA = uint8_t(r); break;
    case 1:
      c = rF & 1;
      r = (a + b + c) & 0xFF;
      rF = z80_flag_add[c << 16 | a << 8 | r];
      rA = uint8_t(r);
      break;
    case 2: r = (a - b) & 0xFF; rF = z80_flag_sub[a << 8 | r]; rA = uint8_t(r); break;
    case 3:
      c = rF & 1;
      r = (a - b - c) & 0xFF;
      rF = z80_flag_sub[c << 16 | a << 8 | r];
      rA = uint8_t(r);
      break;
    case 4: rA = uint8_t(a & b); rF = z80_flag_szp[rA] | 0x10; break;
    case 5: rA = uint8_t(a ^ b); rF = z80_flag_szp[rA]; break;
    case 6: rA = uint8_t(a | b); rF = z80_flag_szp[rA]; break;
    default:
      r = (a - b) & 0xFF;
      rF = uint8_t((z80_flag_sub[a << 8 | r] & ~0x28) | (b & 0x28));
      break;
  }
}
INLINE uint8_t INC8(uint8_t v) {
  v = uint8_t(v + 1);
  rF = (rF & 0x01) | z80_flag_inc[v];
  return v;
}
INLINE uint8_t DEC8(uint8_t v) {
  v = uint8_t(v - 1);
  rF = (rF & 0x01) | z80_flag_dec[v];
  return v;
}
INLINE void ADD16(uint32_t &x, uint32_t y) {
  uint32_t t = x + y;
  rF = uint8_t((rF & 0xC4) | ((t >> 16) & 1) | (((x ^ y ^ t) >> 8) & 0x10) | ((t >> 8) & 0x28));
  x = t & 0xFFFF;
}
INLINE void ADC16(uint32_t y) {
  uint32_t x = Z.hl, t = x + y + (rF & 1);
  rF = uint8_t(((t >> 16) & 1) | ((t >> 8) & 0xA8) | ((t & 0xFFFF) ? 0 : 0x40) |
               (((x ^ y ^ t) >> 8) & 0x10) | ((((y ^ x ^ 0x8000) & (y ^ t)) >> 13) & 0x04));
  Z.hl = t & 0xFFFF;
}
INLINE void SBC16(uint32_t y) {
  uint32_t x = Z.hl, t = x - y - (rF & 1);
  rF = uint8_t(0x02 | ((t >> 16) & 1) | ((t >> 8) & 0xA8) | ((t & 0xFFFF) ? 0 : 0x40) |
               (((x ^ y ^ t) >> 8) & 0x10) | ((((x ^ y) & (x ^ t)) >> 13) & 0x04));
  Z.hl = t & 0xFFFF;
}
INLINE uint8_t ROT(int k, uint32_t v) {
  uint32_t r, c;
  switch (k) {
    case 0: c = v >> 7; r = (v << 1) | c; break;            // RLC
    case 1: c = v & 1; r = (v >> 1) | (c << 7); break;      // RRC
    case 2: c = v >> 7; r = (v << 1) | (rF & 1); break;     // RL
    case 3: c = v & 1; r = (v >> 1) | ((rF & 1) << 7); break;  // RR
    case 4: c = v >> 7; r = v << 1; break;                  // SLA
    case 5: c = v & 1; r = (v >> 1) | (v & 0x80); break;    // SRA
    case 6: c = v >> 7; r = (v << 1) | 1; break;            // SLL
    default: c = v & 1; r = v >> 1; break;                  // SRL
  }
  r &= 0xFF;
  rF = uint8_t(z80_flag_szp[r] | c);
  return uint8_t(r);
}
void op_daa() {
  const uint32_t a = rA, lo = a & 0x0F, hi = a >> 4;
  const bool c = rF & 0x01, h = rF & 0x10, n = rF & 0x02;
  uint32_t d;
  if (!c) {
    if (lo <= 9) d = hi <= 9 ? (h ? 0x06 : 0x00) : (h ? 0x66 : 0x60);
    else d = hi <= 8 ? 0x06 : 0x66;
  } else {
    d = (lo <= 9 && !h) ? 0x60 : 0x66;
  }
  rA = uint8_t(n ? a - d : a + d);
  uint32_t f = (rF & 0x02) | z80_flag_szp[rA];
  if (c || (lo <= 9 ? hi > 9 : hi > 8)) f |= 0x01;
  if (n ? (h && lo <= 5) : (lo > 9)) f |= 0x10;
  rF = uint8_t(f);
}

// ---- halt, interrupts, idle loops ----------------------------------------------------

void leave_halt() {
  if (Z.halt) {
    Z.pc = (Z.pc + 1) & 0xFFFF;
    Z.halt = 0;
  }
}

void take_interrupt() {
  if (!Z.iff1) return;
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
  if (Z.im == 2) {
    PUSH(Z.pc);
    Z.pc = RD16(uint32_t(Z.i) << 8 | (uint32_t(vector) & 0xFF));
    Z.extra_cycles += int32_t(CM(0xCD));
  } else if (Z.im == 1) {
    PUSH(Z.pc);
    Z.pc = 0x0038;
    Z.extra_cycles += int32_t(CM(0xFF) + CX(0xFF));
  } else {
    switch ((uint32_t(vector) >> 16) & 0xFF) {
      case 0xCD:
        PUSH(Z.pc);
        Z.pc = uint32_t(vector) & 0xFFFF;
        Z.extra_cycles += int32_t(CM(0xCD) + CX(0xFF));
        break;
      case 0xC3:
        Z.pc = uint32_t(vector) & 0xFFFF;
        Z.extra_cycles += int32_t(CM(0xC3) + CX(0xFF));
        break;
      default: {
        const int rst = 0xC7 | (vector & 0x38);
        PUSH(Z.pc);
        Z.pc = uint32_t(vector) & 0x38;
        Z.extra_cycles += int32_t(CM(rst) + CX(rst));
        break;
      }
    }
  }
}

void burn_loop(int32_t cycles_left, int32_t fetches, int32_t cost) {
  if (cost <= 0 || cycles_left <= 0) return;
  const int32_t n = cycles_left / cost;
  Z.r = uint8_t(Z.r + uint32_t(n) * uint32_t(fetches));
  z80_icount -= n * cost;
}

// After JR e or JP nn from the opcode at j, jump cost t: a jump to itself, or back over a
// NOP, an EI or an LD SP,nn, spins until the slice ends; consume that in one step.
__attribute__((noinline)) void idle_jump(uint32_t j, int32_t t) {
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
__attribute__((noinline)) void countdown_loop(uint32_t &pair, int dec) {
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

void run_next();

void op_halt() {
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
void op_ei() {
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

void op_retn() {
  Z.pc = POP();
  if (!Z.iff1 && Z.iff2) {
    Z.iff1 = 1;
    if (Z.irq_state || Z.request_device >= 0) take_interrupt();
  } else {
    Z.iff1 = Z.iff2;
  }
}

void op_reti() {
  Z.pc = POP();
  const int s = Z.service_device;
  if (s >= 0 && s < 4 && Z.daisy[s].interrupt_reti) Z.daisy[s].interrupt_reti(Z.daisy[s].param);
}

void prefix_cb();
void prefix_ed();
template <int XY> void prefix_index();
template <int XY> void prefix_index_cb();

// ---- unprefixed opcodes ---------------------------------------------------------------

template <unsigned N>
INLINE void op_main() {
  constexpr int d = (N >> 3) & 7, s = N & 7;
  if constexpr (N == 0x76) {
    op_halt();
  } else if constexpr (N >= 0x40 && N < 0x80) {
    if constexpr (s == 6) R8(d, Z.hl) = RD(Z.hl);
    else if constexpr (d == 6) WR(Z.hl, R8(s, Z.hl));
    else R8(d, Z.hl) = R8(s, Z.hl);
  } else if constexpr (N >= 0x80 && N < 0xC0) {
    if constexpr (s == 6) ALU(d, RD(Z.hl));
    else ALU(d, R8(s, Z.hl));
  } else if constexpr (N < 0x40 && (N & 7) == 4) {  // INC r
    if constexpr (d == 6) WR(Z.hl, INC8(RD(Z.hl)));
    else R8(d, Z.hl) = INC8(R8(d, Z.hl));
  } else if constexpr (N < 0x40 && (N & 7) == 5) {  // DEC r
    if constexpr (d == 6) WR(Z.hl, DEC8(RD(Z.hl)));
    else R8(d, Z.hl) = DEC8(R8(d, Z.hl));
  } else if constexpr (N < 0x40 && (N & 7) == 6) {  // LD r,n
    if constexpr (d == 6) {
      const uint8_t n = ARG();
      WR(Z.hl, n);
    } else {
      R8(d, Z.hl) = ARG();
    }
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x01) {  // LD rr,nn
    PAIR(N >> 4, Z.hl) = ARG16();
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x03) {  // INC rr
    uint32_t &p = PAIR(N >> 4, Z.hl);
    p = (p + 1) & 0xFFFF;
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x09) {  // ADD HL,rr
    ADD16(Z.hl, PAIR(N >> 4, Z.hl));
  } else if constexpr (N < 0x40 && (N & 0x0F) == 0x0B) {  // DEC rr
    uint32_t &p = PAIR(N >> 4, Z.hl);
    p = (p - 1) & 0xFFFF;
    if constexpr (N != 0x3B) countdown_loop(p, N);
  } else if constexpr (N >= 0xC0 && (N & 7) == 0) {  // RET cc
    if (COND(d)) {
      Z.pc = POP();
      z80_icount -= int32_t(CX(N));
    }
  } else if constexpr (N >= 0xC0 && (N & 7) == 2) {  // JP cc,nn
    if (COND(d)) Z.pc = ARG16();
    else Z.pc = (Z.pc + 2) & 0xFFFF;
  } else if constexpr (N >= 0xC0 && (N & 7) == 4) {  // CALL cc,nn
    if (COND(d)) {
      const uint32_t nn = ARG16();
      z80_ea = uint16_t(nn);
      PUSH(Z.pc);
      Z.pc = nn;
      z80_icount -= int32_t(CX(N));
    } else {
      Z.pc = (Z.pc + 2) & 0xFFFF;
    }
  } else if constexpr (N >= 0xC0 && (N & 7) == 6) {  // ALU A,n
    ALU(d, ARG());
  } else if constexpr (N >= 0xC0 && (N & 7) == 7) {  // RST p
    PUSH(Z.pc);
    Z.pc = N & 0x38;
  } else if constexpr (N >= 0xC0 && (N & 0x0F) == 0x01 && N != 0xF1) {  // POP rr
    PAIR((N >> 4) & 3, Z.hl) = POP();
  } else if constexpr (N >= 0xC0 && (N & 0x0F) == 0x05 && N != 0xF5) {  // PUSH rr
    PUSH(PAIR((N >> 4) & 3, Z.hl));
  } else {
    switch (N) {
      case 0x00: break;
      case 0x02: WR(Z.bc, rA); break;
      case 0x07:
        rA = uint8_t((rA << 1) | (rA >> 7));
        rF = uint8_t((rF & 0xC4) | (rA & 0x29));
        break;
      case 0x08: std::swap(Z.af, Z.af2); break;
      case 0x0A: rA = RD(Z.bc); break;
      case 0x0F:
        rF = uint8_t((rF & 0xC4) | (rA & 0x01));
        rA = uint8_t((rA >> 1) | (rA << 7));
        rF |= rA & 0x28;
        break;
      case 0x10:  // DJNZ
        if (--rB) {
          const int8_t e = int8_t(ARG());
          Z.pc = (Z.pc + uint32_t(e)) & 0xFFFF;
          z80_icount -= int32_t(CX(0x10));
        } else {
          Z.pc = (Z.pc + 1) & 0xFFFF;
        }
        break;
      case 0x12: WR(Z.de, rA); break;
      case 0x17: {
        const uint8_t c = rA >> 7;
        rA = uint8_t((rA << 1) | (rF & 1));
        rF = uint8_t((rF & 0xC4) | c | (rA & 0x28));
        break;
      }
      case 0x18: {  // JR e
        const uint32_t j = (Z.pc - 1) & 0xFFFF;
        const int8_t e = int8_t(ARG());
        Z.pc = (Z.pc + uint32_t(e)) & 0xFFFF;
        idle_jump(j, int32_t(CM(0x18)));
        break;
      }
      case 0x1A: rA = RD(Z.de); break;
      case 0x1F: {
        const uint8_t c = rA & 1;
        rA = uint8_t((rA >> 1) | ((rF & 1) << 7));
        rF = uint8_t((rF & 0xC4) | c | (rA & 0x28));
        break;
      }
      case 0x20: case 0x28: case 0x30: case 0x38:  // JR cc
        if (COND(d - 4)) {
          const int8_t e = int8_t(ARG());
          Z.pc = (Z.pc + uint32_t(e)) & 0xFFFF;
          z80_icount -= int32_t(CX(N));
        } else {
          Z.pc = (Z.pc + 1) & 0xFFFF;
        }
        break;
      case 0x22: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        WR16(nn, Z.hl);
        break;
      }
      case 0x27: op_daa(); break;
      case 0x2A: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        Z.hl = RD16(nn);
        break;
      }
      case 0x2F:
        rA ^= 0xFF;
        rF = uint8_t((rF & 0xC5) | 0x12 | (rA & 0x28));
        break;
      case 0x32: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        WR(nn, rA);
        break;
      }
      case 0x37: rF = uint8_t((rF & 0xC4) | (rA & 0x28) | 0x01); break;
      case 0x3A: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        rA = RD(nn);
        break;
      }
      case 0x3F: rF = uint8_t(((rF & 0xC5) | ((rF & 1) << 4) | (rA & 0x28)) ^ 0x01); break;
      case 0xC3: {  // JP nn
        const uint32_t j = (Z.pc - 1) & 0xFFFF;
        Z.pc = ARG16();
        idle_jump(j, int32_t(CM(0xC3)));
        break;
      }
      case 0xC9: Z.pc = POP(); break;
      case 0xCB: prefix_cb(); break;
      case 0xCD: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        PUSH(Z.pc);
        Z.pc = nn;
        break;
      }
      case 0xD3: {
        const uint32_t n = ARG();
        engine_port_write(uint32_t(rA) << 8 | n, rA);
        break;
      }
      case 0xD9:
        std::swap(Z.bc, Z.bc2);
        std::swap(Z.de, Z.de2);
        std::swap(Z.hl, Z.hl2);
        break;
      case 0xDB: {
        const uint32_t n = ARG();
        rA = uint8_t(engine_port_read(uint32_t(rA) << 8 | n));
        break;
      }
      case 0xDD: prefix_index<0>(); break;
      case 0xE3: {
        const uint32_t v = RD16(Z.sp);
        WR16(Z.sp, Z.hl);
        Z.hl = v;
        break;
      }
      case 0xE9: Z.pc = Z.hl; break;
      case 0xEB: std::swap(Z.de, Z.hl); break;
      case 0xED: prefix_ed(); break;
      case 0xF1: Z.af = POP(); break;
      case 0xF3: Z.iff1 = Z.iff2 = 0; break;
      case 0xF5: PUSH(Z.af); break;
      case 0xF9: Z.sp = Z.hl; break;
      case 0xFB: op_ei(); break;
      case 0xFD: prefix_index<1>(); break;
      default: break;
    }
  }
}

// ---- CB ------------------------------------------------------------------------------

template <unsigned N>
INLINE void op_cb() {
  constexpr int k = (N >> 3) & 7, s = N & 7;
  const uint8_t v = s == 6 ? RD(Z.hl) : R8(s, Z.hl);
  uint8_t r;
  if constexpr (N < 0x40) r = ROT(k, v);
  else if constexpr (N < 0x80) {
    rF = uint8_t((rF & 0x01) | 0x10 | z80_flag_sz_bit[v & (1 << k)]);
    return;
  } else if constexpr (N < 0xC0) r = uint8_t(v & ~(1 << k));
  else r = uint8_t(v | (1 << k));
  if constexpr (s == 6) WR(Z.hl, r);
  else R8(s, Z.hl) = r;
}

// The fourth byte of DD CB d op / FD CB d op, on the byte at z80_ea; the result also goes
// to the register that op names (the real H and L).
template <unsigned N>
INLINE void op_index_cb() {
  constexpr int k = (N >> 3) & 7, s = N & 7;
  const uint32_t a = z80_ea;
  const uint8_t v = RD(a);
  uint8_t r;
  if constexpr (N < 0x40) r = ROT(k, v);
  else if constexpr (N < 0x80) {
    rF = uint8_t((rF & 0x01) | 0x10 | (z80_flag_sz_bit[v & (1 << k)] & ~0x28) | ((a >> 8) & 0x28));
    return;
  } else if constexpr (N < 0xC0) r = uint8_t(v & ~(1 << k));
  else r = uint8_t(v | (1 << k));
  WR(a, r);
  if constexpr (s != 6) R8(s, Z.hl) = r;
}

// ---- ED ------------------------------------------------------------------------------

INLINE void block_flags(uint8_t v, uint32_t t) {
  uint32_t f = z80_flag_sz[rB];
  if (v & 0x80) f |= 0x02;
  if (t > 0xFF) f |= 0x11;
  f |= z80_flag_szp[(t & 7) ^ rB] & 0x04;
  rF = uint8_t(f);
}

template <unsigned N>
INLINE void op_ed() {
  constexpr int d = (N >> 3) & 7;
  if constexpr (N >= 0x40 && N < 0x80) {
    switch (N & 7) {
      case 0: {  // IN r,(C)
        const uint8_t v = uint8_t(engine_port_read(Z.bc));
        if constexpr (d != 6) R8(d, Z.hl) = v;
        rF = uint8_t((rF & 0x01) | z80_flag_szp[v]);
        break;
      }
      case 1:  // OUT (C),r
        if constexpr (d == 6) engine_port_write(Z.bc, 0);
        else engine_port_write(Z.bc, R8(d, Z.hl));
        break;
      case 2:
        if constexpr (d & 1) ADC16(PAIR(d >> 1, Z.hl));
        else SBC16(PAIR(d >> 1, Z.hl));
        break;
      case 3: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        if constexpr (d & 1) PAIR(d >> 1, Z.hl) = RD16(nn);
        else WR16(nn, PAIR(d >> 1, Z.hl));
        break;
      }
      case 4: {  // NEG
        const uint32_t r = (0u - rA) & 0xFF;
        rF = z80_flag_sub[r];
        rA = uint8_t(r);
        break;
      }
      case 5:
        if constexpr (d & 1) op_reti();
        else op_retn();
        break;
      case 6: Z.im = (d & 3) == 2 ? 1 : (d & 3) == 3 ? 2 : 0; break;
      default:
        switch (d) {
          case 0: Z.i = rA; break;
          case 1: Z.r = rA; Z.r7 = rA & 0x80; break;
          case 2: rA = Z.i; rF = uint8_t((rF & 0x01) | z80_flag_sz[rA] | (Z.iff2 ? 0x04 : 0)); break;
          case 3:
            rA = uint8_t((Z.r & 0x7F) | Z.r7);
            rF = uint8_t((rF & 0x01) | z80_flag_sz[rA] | (Z.iff2 ? 0x04 : 0));
            break;
          case 4: {  // RRD
            const uint8_t v = RD(Z.hl);
            WR(Z.hl, (v >> 4) | (rA << 4));
            rA = uint8_t((rA & 0xF0) | (v & 0x0F));
            rF = uint8_t((rF & 0x01) | z80_flag_szp[rA]);
            break;
          }
          case 5: {  // RLD
            const uint8_t v = RD(Z.hl);
            WR(Z.hl, (v << 4) | (rA & 0x0F));
            rA = uint8_t((rA & 0xF0) | (v >> 4));
            rF = uint8_t((rF & 0x01) | z80_flag_szp[rA]);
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
        const uint8_t v = RD(Z.hl);
        WR(Z.de, v);
        const uint32_t n = v + rA;
        Z.hl = (Z.hl + step) & 0xFFFF;
        Z.de = (Z.de + step) & 0xFFFF;
        Z.bc = (Z.bc - 1) & 0xFFFF;
        rF = uint8_t((rF & 0xC1) | (n & 0x08) | ((n << 4) & 0x20) | (Z.bc ? 0x04 : 0));
        if (repeat && Z.bc) {
          Z.pc = (Z.pc - 2) & 0xFFFF;
          z80_icount -= int32_t(CX(N));
        }
        break;
      }
      case 1: {  // CPI, CPD
        const uint8_t v = RD(Z.hl);
        uint32_t t = (rA - v) & 0xFF;
        Z.hl = (Z.hl + step) & 0xFFFF;
        Z.bc = (Z.bc - 1) & 0xFFFF;
        const uint32_t h = (rA ^ v ^ t) & 0x10;
        uint32_t f = (rF & 0x01) | 0x02 | h | (z80_flag_sz[t] & ~0x28);
        if (h) t = (t - 1) & 0xFF;
        f |= (t & 0x08) | ((t << 4) & 0x20) | (Z.bc ? 0x04 : 0);
        rF = uint8_t(f);
        if (repeat && Z.bc && !(f & 0x40)) {
          Z.pc = (Z.pc - 2) & 0xFFFF;
          z80_icount -= int32_t(CX(N));
        }
        break;
      }
      case 2: {  // INI, IND
        const uint8_t v = uint8_t(engine_port_read(Z.bc));
        rB--;
        WR(Z.hl, v);
        Z.hl = (Z.hl + step) & 0xFFFF;
        block_flags(v, v + ((rC + step) & 0xFF));
        if (repeat && rB) {
          Z.pc = (Z.pc - 2) & 0xFFFF;
          z80_icount -= int32_t(CX(N));
        }
        break;
      }
      default: {  // OUTI, OUTD
        const uint8_t v = RD(Z.hl);
        rB--;
        engine_port_write(Z.bc, v);
        Z.hl = (Z.hl + step) & 0xFFFF;
        block_flags(v, v + uint32_t(rL));
        if (repeat && rB) {
          Z.pc = (Z.pc - 2) & 0xFFFF;
          z80_icount -= int32_t(CX(N));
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

template <int XY>
INLINE uint32_t IDX_EA() {
  const int8_t e = int8_t(ARG());
  z80_ea = uint16_t((IDX<XY>() + uint32_t(e)) & 0xFFFF);
  return z80_ea;
}

template <int XY, unsigned N>
INLINE void op_index() {
  constexpr int d = (N >> 3) & 7, s = N & 7;
  uint32_t &X = IDX<XY>();
  Z.r++;
  if constexpr (N >= 0x40 && N < 0x80) {
    if constexpr (s == 6) R8(d, Z.hl) = RD(IDX_EA<XY>());
    else if constexpr (d == 6) {
      const uint32_t a = IDX_EA<XY>();
      WR(a, R8(s, Z.hl));
    } else {
      R8(d, X) = R8(s, X);
    }
  } else if constexpr (N >= 0x80 && N < 0xC0) {
    if constexpr (s == 6) ALU(d, RD(IDX_EA<XY>()));
    else ALU(d, R8(s, X));
  } else {
    switch (N) {
      case 0x09: case 0x19: case 0x29: case 0x39: {
        const uint32_t y = PAIR(N >> 4, X);
        ADD16(X, y);
        break;
      }
      case 0x21: X = ARG16(); break;
      case 0x22: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        WR16(nn, X);
        break;
      }
      case 0x23: X = (X + 1) & 0xFFFF; break;
      case 0x24: HI(X) = INC8(HI(X)); break;
      case 0x25: HI(X) = DEC8(HI(X)); break;
      case 0x26: HI(X) = ARG(); break;
      case 0x2A: {
        const uint32_t nn = ARG16();
        z80_ea = uint16_t(nn);
        X = RD16(nn);
        break;
      }
      case 0x2B: X = (X - 1) & 0xFFFF; break;
      case 0x2C: LO(X) = INC8(LO(X)); break;
      case 0x2D: LO(X) = DEC8(LO(X)); break;
      case 0x2E: LO(X) = ARG(); break;
      case 0x34: {
        const uint32_t a = IDX_EA<XY>();
        WR(a, INC8(RD(a)));
        break;
      }
      case 0x35: {
        const uint32_t a = IDX_EA<XY>();
        WR(a, DEC8(RD(a)));
        break;
      }
      case 0x36: {
        const uint32_t a = IDX_EA<XY>();
        const uint8_t n = ARG();
        WR(a, n);
        break;
      }
      case 0xE1: X = POP(); break;
      case 0xE3: {
        const uint32_t v = RD16(Z.sp);
        WR16(Z.sp, X);
        X = v;
        break;
      }
      case 0xE5: PUSH(X); break;
      case 0xE9: Z.pc = X; break;
      case 0xF9: Z.sp = X; break;
      default: break;
    }
  }
}

// ---- handler tables ------------------------------------------------------------------

template <unsigned N> void h_main() { op_main<N>(); }
template <unsigned N> void h_cb() { op_cb<N>(); }
template <unsigned N> void h_ed() { op_ed<N>(); }
template <unsigned N> void h_index_cb() { op_index_cb<N>(); }
template <int XY, unsigned N> void h_index() { op_index<XY, N>(); }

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

constexpr table main_table = make_main(std::make_index_sequence<256>{});
constexpr table cb_table = make_cb(std::make_index_sequence<256>{});
constexpr table ed_table = make_ed(std::make_index_sequence<256>{});
constexpr table dd_table = make_index<0>(std::make_index_sequence<256>{});
constexpr table fd_table = make_index<1>(std::make_index_sequence<256>{});
constexpr table index_cb_table = make_xcb(std::make_index_sequence<256>{});

void prefix_cb() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_CB][op]);
  cb_table[op]();
}

void prefix_ed() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_ED][op]);
  ed_table[op]();
}

template <int XY>
void prefix_index() {
  Z.r++;
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(cycles[Z80_CYCLES_INDEX][op]);
  (XY ? fd_table : dd_table)[op]();
}

// DD CB d op: the displacement and the fourth byte come through the data route.
template <int XY>
void prefix_index_cb() {
  Z.r++;
  IDX_EA<XY>();
  const uint8_t op = ARG();
  z80_icount -= int32_t(cycles[Z80_CYCLES_INDEX_CB][op]);
  index_cb_table[op]();
}

// Fetches, charges and performs one instruction (the one inside an EI).
void run_next() {
  const uint8_t op = OPR(Z.pc);
  Z.pc = (Z.pc + 1) & 0xFFFF;
  z80_icount -= int32_t(CM(op));
  main_table[op]();
}

}  // namespace

const z80_handler *const z80_handler_tables[6] = {main_table.data(), cb_table.data(), ed_table.data(),
                                                  dd_table.data(), fd_table.data(), index_cb_table.data()};

// ---- operations ------------------------------------------------------------------------

void z80_init() { z80_build_flag_tables(); }

void z80_exit() { z80_forget_flag_tables(); }

void z80_reset(const z80_daisy_entry *daisy) {
  std::memset(&Z, 0, sizeof Z);
  Z.ix = Z.iy = 0xFFFF;
  Z.af = 0x0040;
  Z.request_device = Z.service_device = -1;
  if (!daisy) return;
  while (daisy->param != -1 && Z.daisy_count < 4) {
    Z.daisy[Z.daisy_count++] = *daisy;
    if (daisy->reset) daisy->reset(daisy->param);
    daisy++;
  }
}

int32_t z80_execute(int32_t budget) {
  z80_icount = budget - Z.extra_cycles;
  Z.extra_cycles = 0;
  do {
    Z.previous_pc = Z.pc;
    Z.r++;
    const uint8_t op = OPR(Z.pc);
    Z.pc = (Z.pc + 1) & 0xFFFF;
    z80_icount -= int32_t(cycles[Z80_CYCLES_MAIN][op]);
#define Z80_CASE(n) case n: op_main<n>(); break;
#define Z80_CASE16(b) Z80_CASE(b + 0) Z80_CASE(b + 1) Z80_CASE(b + 2) Z80_CASE(b + 3) Z80_CASE(b + 4) \
  Z80_CASE(b + 5) Z80_CASE(b + 6) Z80_CASE(b + 7) Z80_CASE(b + 8) Z80_CASE(b + 9) Z80_CASE(b + 10)   \
  Z80_CASE(b + 11) Z80_CASE(b + 12) Z80_CASE(b + 13) Z80_CASE(b + 14) Z80_CASE(b + 15)
    switch (op) {
      Z80_CASE16(0x00) Z80_CASE16(0x10) Z80_CASE16(0x20) Z80_CASE16(0x30)
      Z80_CASE16(0x40) Z80_CASE16(0x50) Z80_CASE16(0x60) Z80_CASE16(0x70)
      Z80_CASE16(0x80) Z80_CASE16(0x90) Z80_CASE16(0xA0) Z80_CASE16(0xB0)
      Z80_CASE16(0xC0) Z80_CASE16(0xD0) Z80_CASE16(0xE0) Z80_CASE16(0xF0)
    }
#undef Z80_CASE16
#undef Z80_CASE
  } while (z80_icount > 0);
  z80_icount -= Z.extra_cycles;
  Z.extra_cycles = 0;
  return budget - z80_icount;
}

void z80_burn(int32_t n_cycles) {
  if (n_cycles <= 0) return;
  const int32_t n = (n_cycles + 3) / 4;
  Z.r = uint8_t(Z.r + uint32_t(n));
  z80_icount -= 4 * n;
}

uint32_t z80_get_context(void *buffer) {
  if (buffer) std::memcpy(buffer, &Z, sizeof Z);
  return sizeof Z;
}

void z80_set_context(const void *buffer) {
  if (buffer) std::memcpy(&Z, buffer, sizeof Z);
}

static uint32_t *pair_of(const z80_regs &c, int32_t reg) {
  z80_regs &m = const_cast<z80_regs &>(c);
  switch (reg) {
    case Z80_PC: return &m.pc;
    case Z80_SP: return &m.sp;
    case Z80_AF: return &m.af;
    case Z80_BC: return &m.bc;
    case Z80_DE: return &m.de;
    case Z80_HL: return &m.hl;
    case Z80_IX: return &m.ix;
    case Z80_IY: return &m.iy;
    case Z80_AF2: return &m.af2;
    case Z80_BC2: return &m.bc2;
    case Z80_DE2: return &m.de2;
    case Z80_HL2: return &m.hl2;
    default: return nullptr;
  }
}

static uint32_t reg_of(const z80_regs &c, int32_t reg) {
  if (const uint32_t *p = pair_of(c, reg)) return *p & 0xFFFF;
  switch (reg) {
    case Z80_R: return (c.r7 & 0x80u) | (c.r & 0x7Fu);
    case Z80_I: return c.i;
    case Z80_IM: return c.im;
    case Z80_IFF1: return c.iff1;
    case Z80_IFF2: return c.iff2;
    case Z80_HALT: return c.halt;
    case Z80_NMI_STATE: return c.nmi_state;
    case Z80_IRQ_STATE: return c.irq_state;
    case Z80_DC0: case Z80_DC1: case Z80_DC2: case Z80_DC3: return c.device_state[reg - Z80_DC0];
    case Z80_PREVIOUS_PC: return c.previous_pc & 0xFFFF;
    default: break;
  }
  if (reg <= -2) {
    const int64_t at = int64_t(c.sp) + 2 * (int64_t(-2) - reg);
    if (at <= 0xFFFE) return RD(uint32_t(at)) | (uint32_t(RD(uint32_t(at) + 1)) << 8);
  }
  return 0;
}

uint32_t z80_get_reg(int32_t reg) { return reg_of(Z, reg); }

void z80_set_reg(int32_t reg, uint32_t value) {
  if (uint32_t *p = pair_of(Z, reg)) {
    *p = value & 0xFFFF;
    return;
  }
  switch (reg) {
    case Z80_R: Z.r = uint8_t(value); Z.r7 = uint8_t(value & 0x80); return;
    case Z80_I: Z.i = uint8_t(value); return;
    case Z80_IM: Z.im = uint8_t(value); return;
    case Z80_IFF1: Z.iff1 = uint8_t(value); return;
    case Z80_IFF2: Z.iff2 = uint8_t(value); return;
    case Z80_HALT: Z.halt = uint8_t(value); return;
    case Z80_NMI_STATE: z80_set_irq_line(Z80_LINE_NMI, int32_t(value)); return;
    case Z80_IRQ_STATE: z80_set_irq_line(0, int32_t(value)); return;
    case Z80_DC0: case Z80_DC1: case Z80_DC2: case Z80_DC3:
      Z.device_state[reg - Z80_DC0] = uint8_t(value);
      return;
    default: break;
  }
  if (reg <= -2) {
    const int64_t at = int64_t(Z.sp) + 2 * (int64_t(-2) - reg);
    if (at <= 0xFFFE) {
      WR(uint32_t(at), value);
      WR(uint32_t(at) + 1, value >> 8);
    }
  }
}

void z80_set_irq_line(int32_t line, int32_t state) {
  if (line == Z80_LINE_NMI) {
    if (uint8_t(state) == Z.nmi_state) return;
    Z.nmi_state = uint8_t(state);
    if (Z.nmi_state == 0) return;  // only a change to a non-zero state is an edge
    Z.previous_pc = 0xFFFFFFFFu;
    leave_halt();
    Z.iff1 = 0;
    PUSH(Z.pc);
    Z.pc = 0x0066;
    Z.extra_cycles += 11;
    return;
  }
  Z.irq_state = uint8_t(state);
  if (Z.irq_state == 0) return;
  if (!Z.daisy_count) {
    take_interrupt();
    return;
  }
  const int32_t ack = Z.irq_callback ? Z.irq_callback(line) : -256;
  const int32_t device = ack >> 8;
  if (device < 0 || device >= Z.daisy_count) return;  // names no device of the chain
  const uint8_t new_state = uint8_t(ack & 0xFF);
  if (Z.device_state[device] == new_state) return;
  Z.device_state[device] = new_state;
  Z.request_device = Z.service_device = -1;
  for (int k = 0; k < Z.daisy_count; k++) {
    if (Z.device_state[k] & Z80_DAISY_BLOCKED) {
      Z.request_device = -1;
      Z.service_device = int8_t(k);
    }
    if (Z.device_state[k] & Z80_DAISY_REQUEST) Z.request_device = int8_t(k);
  }
  if (Z.request_device >= 0) take_interrupt();
}

void z80_set_irq_callback(int32_t (*callback)(int32_t)) { Z.irq_callback = callback; }

const uint8_t *z80_get_cycle_table(int32_t which) {
  return which >= 0 && which < Z80_CYCLES_EXTRA ? cycles[which] : nullptr;
}

void z80_set_cycle_table(int32_t which, const uint8_t *t) {
  if (which >= 0 && which < Z80_CYCLES_COUNT && t) cycles[which] = t;
}

const char *z80_info(const void *context, int32_t query) {
  info_last = (info_last + 1) % 32;
  char *buf = info_ring[info_last];
  buf[0] = 0;
  const z80_regs &c = context ? *static_cast<const z80_regs *>(context) : Z;
  static const char *const pair_fmt[12] = {"PC:%04X", "SP:%04X", "AF:%04X", "BC:%04X",
                                           "DE:%04X", "HL:%04X", "IX:%04X", "IY:%04X",
                                           "AF'%04X", "BC'%04X", "DE'%04X", "HL'%04X"};
  static const char *const byte_fmt[6] = {"IM:%X", "IFF1:%X", "IFF2:%X", "HALT:%X", "NMI:%X", "IRQ:%X"};
  static const uint8_t reg_layout[] = {1, 2, 3, 4, 5, 6, 255, 7, 8, 9, 10, 11, 12, 255, 13, 14,
                                       15, 16, 17, 255, 19, 20, 21, 22, 23, 24, 0};
  static const uint8_t win_layout[20] = {27, 0, 53, 4, 0, 0, 26, 22, 27, 5, 53, 8, 27, 14, 53, 8, 0, 23, 80, 1};
  const size_t n = sizeof info_ring[0];
  if (query >= Z80_PC && query <= Z80_HL2) {
    snprintf(buf, n, pair_fmt[query - 1], *pair_of(c, query) & 0xFFFF);
  } else if (query == Z80_R) {
    snprintf(buf, n, "R:%02X", (c.r7 & 0x80u) | (c.r & 0x7Fu));
  } else if (query == Z80_I) {
    snprintf(buf, n, "I:%02X", c.i);
  } else if (query >= Z80_IM && query <= Z80_IRQ_STATE) {
    snprintf(buf, n, byte_fmt[query - Z80_IM], reg_of(c, query));
  } else if (query >= Z80_DC0 && query <= Z80_DC3) {
    const int dev = query - Z80_DC0;
    if (Z.daisy_count > dev) snprintf(buf, n, "DC%d:%X", dev, c.device_state[dev]);
  } else {
    switch (query) {
      case Z80_INFO_FLAGS: {
        const char names[] = "SZ5H3PNC";
        const uint8_t f = uint8_t(c.af);
        for (int b = 0; b < 8; b++) buf[b] = (f & (0x80 >> b)) ? names[b] : '.';
        buf[8] = 0;
        break;
      }
      case Z80_INFO_NAME: snprintf(buf, n, "Z80"); break;
      case Z80_INFO_FAMILY: snprintf(buf, n, "Zilog Z80"); break;
      case Z80_INFO_VERSION: snprintf(buf, n, "3.5"); break;
      case Z80_INFO_FILE: snprintf(buf, n, "core/cpu/z80"); break;
      case Z80_INFO_CREDITS: snprintf(buf, n, "Z80 core of Sondravellumix"); break;
      case Z80_INFO_REG_LAYOUT: std::memcpy(buf, reg_layout, sizeof reg_layout); break;
      case Z80_INFO_WIN_LAYOUT: std::memcpy(buf, win_layout, sizeof win_layout); break;
      default: break;
    }
  }
  return buf;
}

uint32_t z80_dasm(char *buffer, uint32_t address) {
  if (buffer) snprintf(buffer, 8, "$%02X", OPR(address));
  return 1;
}
