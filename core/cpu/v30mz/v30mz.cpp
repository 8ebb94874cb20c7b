// V30MZ interpreter. Flags are kept unpacked (a value per flag that the instructions store
// directly); the flags word is built on demand. All address arithmetic wraps at 16 bits
// inside a segment and the machine folds linear addresses to 20 bits.
#include "cpu/v30mz/v30mz.h"

#include <cstring>

namespace {

#define AI inline __attribute__((always_inline))

constexpr int kMaxPrefixes = 15;  // prefix bytes one step may consume

struct Cpu {
  uint16_t r[13];
  int32_t sign, zero, parity;  // SF: sign < 0; ZF: zero == 0; PF: table[parity & 0xFF]
  uint32_t carry, aux, over;   // set when non-zero
  uint8_t tf, ifl, df;
  int32_t remaining, requested;
  bool override_on;
  uint32_t override_base;
  uint16_t ea_offset;
  uint32_t ea_linear;
  bool lock;  // idle shortcuts off
  uint16_t spare[4];
  uint32_t useful;
};
Cpu C;

uint8_t g_parity[256];
uint8_t g_reg_w[256], g_reg_b[256], g_rm_w[256], g_rm_b[256];
uint8_t g_prefix[256];  // segment and repeat prefixes

// ---- registers -------------------------------------------------------------------
AI uint8_t r8(int off) { return uint8_t(off & 1 ? C.r[off >> 1] >> 8 : C.r[off >> 1]); }
AI void set_r8(int off, uint8_t v) {
  uint16_t &w = C.r[off >> 1];
  w = off & 1 ? uint16_t((w & 0x00FF) | (v << 8)) : uint16_t((w & 0xFF00) | v);
}
AI uint32_t seg(int s) { return uint32_t(C.r[s]) << 4; }

// ---- flags -------------------------------------------------------------------------
AI bool CF() { return C.carry != 0; }
AI bool ZF() { return C.zero == 0; }
AI bool SF() { return C.sign < 0; }
AI bool PF() { return g_parity[C.parity & 0xFF] != 0; }
AI bool AF() { return C.aux != 0; }
AI bool OF() { return C.over != 0; }
AI void szp8(uint32_t v) { C.sign = C.zero = C.parity = int8_t(v); }
AI void szp16(uint32_t v) { C.sign = C.zero = C.parity = int16_t(v); }

uint16_t flags_word() {
  return uint16_t((CF() ? V30_CF : 0) | (PF() ? V30_PF : 0) | (AF() ? V30_AF : 0) |
                  (ZF() ? V30_ZF : 0) | (SF() ? V30_SF : 0) | (C.tf ? V30_TF : 0) |
                  (C.ifl ? V30_IF : 0) | (C.df ? V30_DF : 0) | (OF() ? V30_OF : 0));
}
void load_flags(uint16_t w) {
  C.carry = w & V30_CF;
  C.parity = (w & V30_PF) ? 0 : 1;
  C.aux = w & V30_AF;
  C.zero = (w & V30_ZF) ? 0 : 1;
  C.sign = (w & V30_SF) ? -1 : 0;
  C.tf = (w >> 8) & 1;
  C.ifl = (w >> 9) & 1;
  C.df = (w >> 10) & 1;
  C.over = w & V30_OF;
}

// ---- bus ---------------------------------------------------------------------------
AI uint8_t rd8(uint32_t a) {
  const uint8_t *p = wsr_read_page[(a >> 16) & 0x0F];
  return p ? p[a & 0xFFFF] : 0xFF;
}
AI void wr8(uint32_t a, uint8_t v) {
  a &= 0xFFFFF;
  uint8_t *p = wsr_write_page[a >> 16];
  if (p && a - wsr_write_watch >= 64) p[a & 0xFFFF] = v;
  else wsr_mem_write(a, v);
}
AI uint16_t rd16(uint32_t a) {
  const uint8_t *p = wsr_read_page[(a >> 16) & 0x0F];
  const uint32_t o = a & 0xFFFF;
  if (p && o != 0xFFFF) return uint16_t(p[o] | (p[o + 1] << 8));  // both bytes in one page
  return uint16_t(rd8(a) | (rd8(a + 1) << 8));
}
AI void wr16(uint32_t a, uint16_t v) { wr8(a, uint8_t(v)); wr8(a + 1, uint8_t(v >> 8)); }
AI uint8_t fetch8() {
  uint8_t v = rd8(seg(V30_CS) + C.r[V30_IP]);
  C.r[V30_IP]++;
  return v;
}
AI uint16_t fetch16() {
  const uint16_t ip = C.r[V30_IP];
  if (ip != 0xFFFF) {
    const uint32_t a = seg(V30_CS) + ip;
    const uint8_t *p = wsr_read_page[(a >> 16) & 0x0F];
    const uint32_t o = a & 0xFFFF;
    if (p && o != 0xFFFF) {  // both bytes in one page, IP not wrapping
      C.r[V30_IP] = uint16_t(ip + 2);
      return uint16_t(p[o] | (p[o + 1] << 8));
    }
  }
  uint16_t lo = fetch8();
  return uint16_t(lo | (fetch8() << 8));
}
AI void clk(int n) { C.remaining -= n; }

AI void push(uint16_t v) {
  C.r[V30_SP] = uint16_t(C.r[V30_SP] - 2);
  wr16(seg(V30_SS) + C.r[V30_SP], v);
}
AI uint16_t pop() {
  uint16_t v = rd16(seg(V30_SS) + C.r[V30_SP]);
  C.r[V30_SP] = uint16_t(C.r[V30_SP] + 2);
  return v;
}
// Data segment of the string source, XLAT and the accumulator moves.
AI uint32_t data_base(int def) { return C.override_on ? C.override_base : seg(def); }

// ---- effective addresses -------------------------------------------------------------
AI void calc_ea(uint8_t m) {
  int mod = m >> 6, rm = m & 7;
  uint16_t off = 0;
  int def = V30_DS;
  const uint16_t *r = C.r;
  switch (rm) {
    case 0: off = uint16_t(r[V30_BW] + r[V30_IX]); break;
    case 1: off = uint16_t(r[V30_BW] + r[V30_IY]); break;
    case 2: off = uint16_t(r[V30_BP] + r[V30_IX]); def = V30_SS; break;
    case 3: off = uint16_t(r[V30_BP] + r[V30_IY]); def = V30_SS; break;
    case 4: off = r[V30_IX]; break;
    case 5: off = r[V30_IY]; break;
    case 6:
      if (mod == 0) off = 0;
      else { off = r[V30_BP]; def = V30_SS; }
      break;
    default: off = r[V30_BW]; break;
  }
  if (mod == 0 && rm == 6) off = fetch16();
  else if (mod == 1) off = uint16_t(off + int8_t(fetch8()));
  else if (mod == 2) off = uint16_t(off + fetch16());
  C.ea_offset = off;
  C.ea_linear = data_base(def) + off;
}

AI bool is_reg(uint8_t m) { return m >= 0xC0; }
AI uint8_t get_rm8(uint8_t m) {
  if (is_reg(m)) return r8(g_rm_b[m]);
  calc_ea(m);
  return rd8(C.ea_linear);
}
AI uint16_t get_rm16(uint8_t m) {
  if (is_reg(m)) return C.r[g_rm_w[m]];
  calc_ea(m);
  return rd16(C.ea_linear);
}
// Writes back to the operand that get_rm* just read.
AI void put_rm8(uint8_t m, uint8_t v) {
  if (is_reg(m)) set_r8(g_rm_b[m], v);
  else wr8(C.ea_linear, v);
}
AI void put_rm16(uint8_t m, uint16_t v) {
  if (is_reg(m)) C.r[g_rm_w[m]] = v;
  else wr16(C.ea_linear, v);
}
// Computes the address and writes (no read).
AI void store_rm8(uint8_t m, uint8_t v) {
  if (!is_reg(m)) calc_ea(m);
  put_rm8(m, v);
}
AI void store_rm16(uint8_t m, uint16_t v) {
  if (!is_reg(m)) calc_ea(m);
  put_rm16(m, v);
}
AI int costm(uint8_t m, int reg_cost, int mem_cost) { return is_reg(m) ? reg_cost : mem_cost; }

// ---- arithmetic ----------------------------------------------------------------------
AI uint32_t add8(uint32_t a, uint32_t b) {
  uint32_t r = a + b;
  C.carry = r & 0x100;
  C.over = (a ^ r) & (b ^ r) & 0x80;
  C.aux = (a ^ b ^ r) & 0x10;
  szp8(r);
  return r & 0xFF;
}
AI uint32_t add16(uint32_t a, uint32_t b) {
  uint32_t r = a + b;
  C.carry = r & 0x10000;
  C.over = (a ^ r) & (b ^ r) & 0x8000;
  C.aux = (a ^ b ^ r) & 0x10;
  szp16(r);
  return r & 0xFFFF;
}
AI uint32_t sub8(uint32_t a, uint32_t b) {
  uint32_t r = a - b;
  C.carry = r & 0x100;
  C.over = (a ^ b) & (a ^ r) & 0x80;
  C.aux = (a ^ b ^ r) & 0x10;
  szp8(r);
  return r & 0xFF;
}
AI uint32_t sub16(uint32_t a, uint32_t b) {
  uint32_t r = a - b;
  C.carry = r & 0x10000;
  C.over = (a ^ b) & (a ^ r) & 0x8000;
  C.aux = (a ^ b ^ r) & 0x10;
  szp16(r);
  return r & 0xFFFF;
}
AI uint32_t logic8(uint32_t r) { C.carry = C.over = C.aux = 0; szp8(r); return r & 0xFF; }
AI uint32_t logic16(uint32_t r) { C.carry = C.over = C.aux = 0; szp16(r); return r & 0xFFFF; }

// The eight ALU operations in opcode order: ADD OR ADC SBB AND SUB XOR CMP. Returns the
// result; CMP's result is not stored by the callers.
AI uint32_t alu8(int op, uint32_t a, uint32_t b) {
  switch (op) {
    case 0: return add8(a, b);
    case 1: return logic8(a | b);
    case 2: return add8(a, b + (CF() ? 1 : 0));
    case 3: return sub8(a, b + (CF() ? 1 : 0));
    case 4: return logic8(a & b);
    case 5: return sub8(a, b);
    case 6: return logic8(a ^ b);
    default: sub8(a, b); return a;
  }
}
AI uint32_t alu16(int op, uint32_t a, uint32_t b) {
  switch (op) {
    case 0: return add16(a, b);
    case 1: return logic16(a | b);
    case 2: return add16(a, b + (CF() ? 1 : 0));
    case 3: return sub16(a, b + (CF() ? 1 : 0));
    case 4: return logic16(a & b);
    case 5: return sub16(a, b);
    case 6: return logic16(a ^ b);
    default: sub16(a, b); return a;
  }
}

AI uint32_t inc_dec(uint32_t v, bool dec, bool word) {
  uint32_t top = word ? 0x8000 : 0x80, mask = word ? 0xFFFF : 0xFF;
  uint32_t n = (dec ? v - 1 : v + 1) & mask;
  C.over = dec ? (v == top) : (v == top - 1);
  C.aux = (v ^ n) & 0x10;
  if (word) szp16(n); else szp8(n);
  return n;
}

// Shifts and rotations: kind = reg field, count already reduced; word selects the width.
// counted = 0xD2/0xD3/0xC0/0xC1 rules (otherwise the count-1 rules of 0xD0/0xD1).
uint32_t shift(int kind, uint32_t v, uint32_t count, bool word, bool counted) {
  const uint32_t bits = word ? 16 : 8, top = 1u << (bits - 1), mask = (1u << bits) - 1;
  if (kind == 6 || count == 0) return v;
  uint32_t r = v;
  switch (kind) {
    case 0:  // ROL
      for (uint32_t i = 0; i < count; i++) { C.carry = r & top; r = ((r << 1) | (C.carry ? 1 : 0)) & mask; }
      if (!counted) C.over = (v ^ r) & top;
      return r;
    case 1:  // ROR
      for (uint32_t i = 0; i < count; i++) { C.carry = r & 1; r = (r >> 1) | (C.carry ? top : 0); }
      if (!counted) C.over = (v ^ r) & top;
      return r;
    case 2:  // RCL
      for (uint32_t i = 0; i < count; i++) {
        uint32_t c = CF() ? 1 : 0;
        C.carry = r & top;
        r = ((r << 1) | c) & mask;
      }
      if (!counted) C.over = (v ^ r) & top;
      return r;
    case 3:  // RCR
      for (uint32_t i = 0; i < count; i++) {
        uint32_t c = CF() ? top : 0;
        C.carry = r & 1;
        r = (r >> 1) | c;
      }
      if (!counted) C.over = (v ^ r) & top;
      return r;
    case 4: {  // SHL
      uint64_t wide = uint64_t(v) << count;
      C.carry = uint32_t((wide >> bits) & 1);
      r = uint32_t(wide) & mask;
      if (!counted) C.over = (v ^ r) & top;
      C.aux = 1;
      if (word) szp16(r); else szp8(r);
      return r;
    }
    case 5:  // SHR
      C.carry = count <= 32 ? (uint32_t(uint64_t(v) >> (count - 1)) & 1) : 0;
      if (!counted) C.over = v & top;
      r = uint32_t(uint64_t(v) >> count);
      C.aux = 1;
      if (word) szp16(r); else szp8(r);
      return r;
    default: {  // SAR
      int64_t sv = word ? int16_t(v) : int8_t(v);
      C.carry = uint32_t((sv >> (count - 1)) & 1);
      r = uint32_t(sv >> count) & mask;
      if (!counted) {
        C.over = 0;
        if (word) C.aux = 1;
      }
      if (word) szp16(r); else szp8(r);
      return r;
    }
  }
}

// ---- interrupts ----------------------------------------------------------------------
void enter(uint32_t address) {
  push(flags_word());
  clk(2);
  C.ifl = C.tf = 0;
  uint16_t ip = rd16(address), cs = rd16(address + 2);
  push(C.r[V30_CS]);
  push(C.r[V30_IP]);
  C.r[V30_CS] = cs;
  C.r[V30_IP] = ip;
}

// ---- string instructions -----------------------------------------------------------
AI int step_of(bool word) { return (C.df ? -1 : 1) * (word ? 2 : 1); }
AI bool is_string_op(uint8_t op) {
  return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || (op >= 0x6C && op <= 0x6F);
}
// One element of a string instruction.
void string_element(uint8_t op) {
  bool word = op & 1;
  int d = step_of(word);
  uint32_t src = data_base(V30_DS) + C.r[V30_IX];
  uint32_t dst = seg(V30_ES) + C.r[V30_IY];
  switch (op & 0xFE) {
    case 0xA4:  // MOVS
      if (word) wr16(dst, rd16(src)); else wr8(dst, rd8(src));
      C.r[V30_IX] = uint16_t(C.r[V30_IX] + d);
      C.r[V30_IY] = uint16_t(C.r[V30_IY] + d);
      break;
    case 0xA6:  // CMPS
      if (word) sub16(rd16(src), rd16(dst)); else sub8(rd8(src), rd8(dst));
      C.r[V30_IX] = uint16_t(C.r[V30_IX] + d);
      C.r[V30_IY] = uint16_t(C.r[V30_IY] + d);
      break;
    case 0xAA:  // STOS
      if (word) wr16(dst, C.r[V30_AW]); else wr8(dst, r8(0));
      C.r[V30_IY] = uint16_t(C.r[V30_IY] + d);
      break;
    case 0xAC:  // LODS
      if (word) C.r[V30_AW] = rd16(src); else set_r8(0, rd8(src));
      C.r[V30_IX] = uint16_t(C.r[V30_IX] + d);
      break;
    case 0xAE:  // SCAS
      if (word) sub16(C.r[V30_AW], rd16(dst)); else sub8(r8(0), rd8(dst));
      C.r[V30_IY] = uint16_t(C.r[V30_IY] + d);
      break;
    case 0x6C: {  // INS
      uint32_t port = C.r[V30_DW] & 0xFF;
      if (word) wr16(dst, uint16_t((wsr_port_read(port) & 0xFF) | ((wsr_port_read((port + 1) & 0xFF) & 0xFF) << 8)));
      else wr8(dst, uint8_t(wsr_port_read(port)));
      C.r[V30_IY] = uint16_t(C.r[V30_IY] + d);
      break;
    }
    default: {  // OUTS
      uint32_t port = C.r[V30_DW] & 0xFF;
      if (word) {
        uint16_t v = rd16(src);
        wsr_port_write(port, uint8_t(v));
        wsr_port_write((port + 1) & 0xFF, uint8_t(v >> 8));
      } else {
        wsr_port_write(port, rd8(src));
      }
      C.r[V30_IX] = uint16_t(C.r[V30_IX] + d);
      break;
    }
  }
}

int single_string_cost(uint8_t op) {
  switch (op & 0xFE) {
    case 0xA4: return 5;
    case 0xA6: return 6;
    case 0xAA: case 0xAC: return 3;
    case 0xAE: return 4;
    case 0x6C: return 6;
    default: return 7;
  }
}

// A repeated string instruction. seg_read: a segment prefix came with the repeat prefix.
void repeat(uint8_t prefix, uint8_t op, bool seg_read) {
  uint32_t n = C.r[V30_CW];
  int kind = (op & 0xFE);
  bool compare = kind == 0xA6 || kind == 0xAE;
  int start, element;
  bool yields;
  switch (prefix) {
    case 0xF3: {
      start = 5;
      static const int cost[] = {7, 10, 6, 6, 8, 6, 6};
      element = cost[kind == 0xA4 ? 0 : kind == 0xA6 ? 1 : kind == 0xAA ? 2 : kind == 0xAC ? 3 : kind == 0xAE ? 4 : kind == 0x6C ? 5 : 6];
      yields = true;
      break;
    }
    case 0xF2: {
      start = compare ? 5 : 2;
      static const int cost[] = {5, 9, 3, 3, 9, 6, 7};
      element = cost[kind == 0xA4 ? 0 : kind == 0xA6 ? 1 : kind == 0xAA ? 2 : kind == 0xAC ? 3 : kind == 0xAE ? 4 : kind == 0x6C ? 5 : 6];
      yields = compare;
      break;
    }
    default: {  // 0x64 REPNC, 0x65 REPC
      start = 2;
      static const int cost[] = {5, 6, 3, 3, 4, 6, 7};
      element = cost[kind == 0xA4 ? 0 : kind == 0xA6 ? 1 : kind == 0xAA ? 2 : kind == 0xAC ? 3 : kind == 0xAE ? 4 : kind == 0x6C ? 5 : 6];
      yields = false;
      break;
    }
  }
  clk(start);
  while (n > 0) {
    if (yields && C.remaining < 0) {
      C.r[V30_IP] = uint16_t(C.r[V30_IP] - (seg_read ? 3 : 2));
      break;
    }
    string_element(op);
    clk(element);
    n--;
    bool stop = false;
    if (prefix == 0xF3) stop = compare && !ZF();
    else if (prefix == 0xF2) stop = compare && ZF();
    else if (prefix == 0x64) stop = CF();
    else stop = !CF();
    if (stop) break;
  }
  C.r[V30_CW] = uint16_t(n);
}

// ---- the 0x0F group ------------------------------------------------------------------
inline uint8_t bcd_value(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0x0F)); }
inline uint8_t bcd_byte(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

void group_0f() {
  uint8_t s = fetch8();
  if (s >= 0x10 && s <= 0x1F) {
    bool word = s & 1;
    uint8_t m = fetch8();
    uint32_t v = word ? get_rm16(m) : get_rm8(m);
    uint32_t bit = (s & 0x08) ? fetch8() : r8(2);
    bit &= word ? 15 : 7;
    uint32_t mask = 1u << bit;
    switch ((s >> 1) & 3) {
      case 0:
        C.zero = (v & mask) ? 1 : 0;
        C.carry = C.over = 0;
        break;
      case 1: v &= ~mask; break;
      case 2: v |= mask; break;
      default: v ^= mask; break;
    }
    if (((s >> 1) & 3) != 0) {
      if (word) put_rm16(m, uint16_t(v)); else put_rm8(m, uint8_t(v));
    }
    clk(4);
    return;
  }
  switch (s) {
    case 0x20: case 0x22: case 0x26: {
      uint32_t count = (uint32_t(r8(2)) + 1) / 2;
      if (r8(2) == 0) count = 0;
      uint32_t c = 0;
      C.zero = 1;  // ZF starts set
      bool zf = true;
      for (uint32_t i = 0; i < count; i++) {
        uint32_t sa = data_base(V30_DS) + uint16_t(C.r[V30_IX] + i);
        uint32_t da = seg(V30_ES) + uint16_t(C.r[V30_IY] + i);
        uint32_t src = bcd_value(rd8(sa)), dst = bcd_value(rd8(da));
        uint32_t v;
        if (s == 0x20) {
          v = dst + src + c;
          c = v > 99;
          v %= 100;
        } else if (dst < src + c) {
          v = dst + 100 - (src + c);
          c = 1;
        } else {
          v = dst - (src + c);
          c = 0;
        }
        if (v != 0) zf = false;
        if (s != 0x26) wr8(da, bcd_byte(v % 100));
      }
      C.carry = c;
      C.zero = zf ? 0 : 1;
      clk(2);
      return;
    }
    case 0x28: case 0x2A: {
      uint8_t m = fetch8();
      uint8_t v = get_rm8(m), al = r8(0);
      if (s == 0x28) {
        set_r8(0, uint8_t((al & 0xF0) | (v >> 4)));
        put_rm8(m, uint8_t(((v << 4) | (al & 0x0F)) & 0xFF));
        clk(costm(m, 15, 9));
      } else {
        set_r8(0, uint8_t((al & 0xF0) | (v & 0x0F)));
        put_rm8(m, uint8_t(((al << 4) | (v >> 4)) & 0xFF));
        clk(costm(m, 19, 13));
      }
      return;
    }
    case 0x31: case 0x33: case 0xE0: case 0xF0: case 0xFF: fetch8(); return;
    case 0x92: clk(2); return;
    default: return;
  }
}

// ---- groups --------------------------------------------------------------------------
void group_f6(bool word) {
  uint8_t m = fetch8();
  int op = (m >> 3) & 7;
  uint32_t v = word ? get_rm16(m) : get_rm8(m);
  switch (op) {
    case 0:
      if (word) logic16(v & fetch16()); else logic8(v & fetch8());
      clk(costm(m, 1, 2));
      return;
    case 1: return;  // reads the operand, costs nothing
    case 2:
      if (word) put_rm16(m, uint16_t(~v)); else put_rm8(m, uint8_t(~v));
      clk(costm(m, 1, 3));
      return;
    case 3: {
      uint32_t r = (0 - v) & (word ? 0xFFFF : 0xFF);
      C.carry = v != 0;
      if (word) { szp16(r); put_rm16(m, uint16_t(r)); } else { szp8(r); put_rm8(m, uint8_t(r)); }
      clk(costm(m, 1, 3));
      return;
    }
    case 4:
      if (word) {
        uint32_t p = uint32_t(C.r[V30_AW]) * v;
        C.r[V30_AW] = uint16_t(p);
        C.r[V30_DW] = uint16_t(p >> 16);
        C.carry = C.over = C.r[V30_DW] != 0;
      } else {
        C.r[V30_AW] = uint16_t(r8(0) * v);
        C.carry = C.over = (C.r[V30_AW] >> 8) != 0;
      }
      clk(costm(m, 3, 4));
      return;
    case 5:
      if (word) {
        int32_t p = int32_t(int16_t(C.r[V30_AW])) * int16_t(v);
        C.r[V30_AW] = uint16_t(p);
        C.r[V30_DW] = uint16_t(uint32_t(p) >> 16);
        C.carry = C.over = C.r[V30_DW] != 0;
      } else {
        int32_t p = int32_t(int8_t(r8(0))) * int8_t(v);
        C.r[V30_AW] = uint16_t(p);
        C.carry = C.over = (C.r[V30_AW] >> 8) != 0;
      }
      clk(costm(m, 3, 4));
      return;
    case 6: {
      int cost = word ? costm(m, 23, 24) : costm(m, 15, 16);
      if (v == 0) { clk(cost); enter(0); return; }
      if (word) {
        uint64_t dividend = (uint64_t(C.r[V30_DW]) << 16) | C.r[V30_AW];
        uint64_t q = dividend / v;
        if (q > 0xFFFF) { enter(0); return; }
        C.r[V30_AW] = uint16_t(q);
        C.r[V30_DW] = uint16_t(dividend % v);
      } else {
        uint32_t dividend = C.r[V30_AW];
        uint32_t q = dividend / v;
        if (q > 0xFF) { enter(0); return; }
        set_r8(0, uint8_t(q));
        set_r8(1, uint8_t(dividend % v));
      }
      clk(cost);
      return;
    }
    default: {
      int cost = word ? costm(m, 24, 25) : costm(m, 17, 18);
      if (v == 0) { clk(cost); enter(0); return; }
      if (word) {
        int64_t dividend = int32_t((uint32_t(C.r[V30_DW]) << 16) | C.r[V30_AW]);
        int64_t d = int16_t(v);
        int64_t q = dividend / d;
        if (q > 0xFFFF) { enter(0); return; }
        C.r[V30_AW] = uint16_t(q);
        C.r[V30_DW] = uint16_t(dividend % d);
      } else {
        int64_t dividend = int16_t(C.r[V30_AW]);
        int64_t d = int8_t(v);
        int64_t q = dividend / d;
        if (q > 0xFF) { enter(0); return; }
        set_r8(0, uint8_t(q));
        set_r8(1, uint8_t(dividend % d));
      }
      clk(cost);
      return;
    }
  }
}

void group_fe(bool word) {
  uint8_t m = fetch8();
  int op = (m >> 3) & 7;
  if (!word) {
    uint32_t v = get_rm8(m);
    if (op <= 1) { put_rm8(m, uint8_t(inc_dec(v, op == 1, false))); clk(costm(m, 1, 3)); }
    else clk(10);
    return;
  }
  switch (op) {
    case 0: case 1: {
      uint32_t v = get_rm16(m);
      put_rm16(m, uint16_t(inc_dec(v, op == 1, true)));
      clk(costm(m, 1, 3));
      return;
    }
    case 2: {
      uint16_t target = get_rm16(m);
      push(C.r[V30_IP]);
      C.r[V30_IP] = target;
      clk(costm(m, 5, 6));
      return;
    }
    case 3: case 5: {
      uint16_t off = get_rm16(m);
      uint32_t at = (C.ea_linear & 0xF0000) | ((C.ea_linear + 2) & 0xFFFF);
      uint16_t sg = rd16(at);
      if (op == 3) {
        push(C.r[V30_CS]);
        push(C.r[V30_IP]);
        clk(costm(m, 1, 12));
      } else {
        clk(costm(m, 1, 10));
      }
      C.r[V30_CS] = sg;
      C.r[V30_IP] = off;
      return;
    }
    case 4: C.r[V30_IP] = get_rm16(m); clk(costm(m, 4, 5)); return;
    case 6: push(get_rm16(m)); clk(costm(m, 1, 2)); return;
    default: get_rm16(m); clk(10); return;
  }
}

AI void jcc(bool taken) {
  int8_t d = int8_t(fetch8());
  if (taken) { C.r[V30_IP] = uint16_t(C.r[V30_IP] + d); clk(3); }
  else clk(1);
}

// ---- one instruction (no prefixes) ---------------------------------------------------
// Inlined into the run loop; the prefix path calls it through execute_op_outline.
AI void execute_op(uint8_t op) {
  uint16_t *r = C.r;
  switch (op) {
    // ALU forms, the operation a constant of each case
#define ALU_FORMS(K)                                                                          \
    case K * 8 + 0: { uint8_t m = fetch8(); uint32_t a = get_rm8(m); uint32_t v = alu8(K, a, r8(g_reg_b[m])); if (K != 7) put_rm8(m, uint8_t(v)); clk(costm(m, 1, 3)); return; } \
    case K * 8 + 1: { uint8_t m = fetch8(); uint32_t a = get_rm16(m); uint32_t v = alu16(K, a, r[g_reg_w[m]]); if (K != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return; } \
    case K * 8 + 2: { uint8_t m = fetch8(); uint32_t b = get_rm8(m); uint32_t v = alu8(K, r8(g_reg_b[m]), b); if (K != 7) set_r8(g_reg_b[m], uint8_t(v)); clk(costm(m, 1, 2)); return; } \
    case K * 8 + 3: { uint8_t m = fetch8(); uint32_t b = get_rm16(m); uint32_t v = alu16(K, r[g_reg_w[m]], b); if (K != 7) r[g_reg_w[m]] = uint16_t(v); clk(costm(m, 1, 2)); return; } \
    case K * 8 + 4: { uint32_t v = alu8(K, r8(0), fetch8()); if (K != 7) set_r8(0, uint8_t(v)); clk(1); return; } \
    case K * 8 + 5: { uint32_t v = alu16(K, r[V30_AW], fetch16()); if (K != 7) r[V30_AW] = uint16_t(v); clk(1); return; }
    ALU_FORMS(0) ALU_FORMS(1) ALU_FORMS(2) ALU_FORMS(3) ALU_FORMS(4) ALU_FORMS(5) ALU_FORMS(6) ALU_FORMS(7)
#undef ALU_FORMS
    case 0x06: push(r[V30_ES]); clk(2); return;
    case 0x0E: push(r[V30_CS]); clk(2); return;
    case 0x16: push(r[V30_SS]); clk(2); return;
    case 0x1E: push(r[V30_DS]); clk(2); return;
    case 0x07: r[V30_ES] = pop(); clk(3); return;
    case 0x17: r[V30_SS] = pop(); C.lock = true; clk(3); return;
    case 0x1F: r[V30_DS] = pop(); clk(3); return;
    case 0x0F: group_0f(); return;
    case 0x27: case 0x2F: {  // DAA, DAS
      uint8_t al = r8(0);
      bool sub = op == 0x2F;
      if (AF() || (al & 0x0F) > 9) { al = uint8_t(sub ? al - 6 : al + 6); C.aux = 1; }
      if (CF() || al > 0x9F) { al = uint8_t(sub ? al - 0x60 : al + 0x60); C.carry = 1; }
      set_r8(0, al);
      szp8(al);
      clk(10);
      return;
    }
    case 0x37: case 0x3F: {  // AAA, AAS
      uint8_t al = r8(0);
      if (AF() || (al & 0x0F) > 9) {
        set_r8(0, uint8_t(op == 0x37 ? al + 6 : al - 6));
        set_r8(1, uint8_t(op == 0x37 ? r8(1) + 1 : r8(1) - 1));
        C.aux = C.carry = 1;
      } else {
        C.aux = C.carry = 0;
      }
      set_r8(0, r8(0) & 0x0F);
      clk(9);
      return;
    }
    case 0x40 ... 0x4F: {
    int i = op & 7;
    r[i] = uint16_t(inc_dec(r[i], op >= 0x48, true));
    clk(1);
    return;
  }
    case 0x50 ... 0x57: {
    if (op == 0x54) { r[V30_SP] = uint16_t(r[V30_SP] - 2); wr16(seg(V30_SS) + r[V30_SP], r[V30_SP]); }
    else push(r[op & 7]);
    clk(1);
    return;
  }
    case 0x58 ... 0x5F: {
    uint16_t v = pop();
    r[op & 7] = op == 0x5C ? uint16_t(v + 2) : v;
    clk(1);
    return;
  }
    case 0x70: jcc(OF()); return;
    case 0x71: jcc(!OF()); return;
    case 0x72: jcc(CF()); return;
    case 0x73: jcc(!CF()); return;
    case 0x74: jcc(ZF()); return;
    case 0x75: jcc(!ZF()); return;
    case 0x76: jcc(CF() || ZF()); return;
    case 0x77: jcc(!CF() && !ZF()); return;
    case 0x78: jcc(SF()); return;
    case 0x79: jcc(!SF()); return;
    case 0x7A: jcc(PF()); return;
    case 0x7B: jcc(!PF()); return;
    case 0x7C: jcc((SF() != OF()) && !ZF()); return;
    case 0x7D: jcc((SF() == OF()) || ZF()); return;
    case 0x7E: jcc(ZF() || (SF() != OF())); return;
    case 0x7F: jcc(!ZF() && (SF() == OF())); return;
    case 0x91 ... 0x97: { uint16_t t = r[V30_AW]; r[V30_AW] = r[op & 7]; r[op & 7] = t; clk(3); return; }
    case 0xB0 ... 0xB7: { static const int off[8] = {0, 2, 4, 6, 1, 3, 5, 7}; set_r8(off[op & 7], fetch8()); clk(1); return; }
    case 0xB8 ... 0xBF: { r[op & 7] = fetch16(); clk(1); return; }
    case 0xD8 ... 0xDF: { fetch8(); clk(3); return; }
    case 0x60: {
      uint16_t sp = r[V30_SP];
      push(r[V30_AW]); push(r[V30_CW]); push(r[V30_DW]); push(r[V30_BW]);
      push(sp); push(r[V30_BP]); push(r[V30_IX]); push(r[V30_IY]);
      clk(9);
      return;
    }
    case 0x61:
      r[V30_IY] = pop(); r[V30_IX] = pop(); r[V30_BP] = pop(); pop();
      r[V30_BW] = pop(); r[V30_DW] = pop(); r[V30_CW] = pop(); r[V30_AW] = pop();
      clk(8);
      return;
    case 0x62: {
      uint8_t m = fetch8();
      uint16_t low, high, v = r[g_reg_w[m]];
      if (is_reg(m)) {
        low = r[g_rm_w[m]];
      } else {
        calc_ea(m);
        low = rd16(C.ea_linear);
      }
      high = rd16((C.ea_linear & 0xF0000) | ((C.ea_linear + 2) & 0xFFFF));
      if (low <= v && v <= high) clk(13);
      else { clk(20); enter(5 * 4); }
      return;
    }
    case 0x63: case 0x66: case 0x67: case 0xF1: clk(10); return;
    case 0x68: push(fetch16()); clk(1); return;
    case 0x6A: push(uint16_t(int8_t(fetch8()))); clk(1); return;
    case 0x69: case 0x6B: {
      uint8_t m = fetch8();
      int32_t a = int16_t(get_rm16(m));
      int32_t b = op == 0x69 ? int16_t(fetch16()) : int8_t(fetch8());
      int32_t p = a * b;
      r[g_reg_w[m]] = uint16_t(p);
      C.carry = C.over = (p < -32768 || p > 32767);
      clk(costm(m, 3, 4));
      return;
    }
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD:
    case 0xAE: case 0xAF:
      string_element(op);
      clk(single_string_cost(op));
      return;
    case 0x80: case 0x82: { uint8_t m = fetch8(); uint32_t a = get_rm8(m); int k = (m >> 3) & 7; uint32_t v = alu8(k, a, fetch8()); if (k != 7) put_rm8(m, uint8_t(v)); clk(costm(m, 1, 3)); return; }
    case 0x81: { uint8_t m = fetch8(); uint32_t a = get_rm16(m); int k = (m >> 3) & 7; uint32_t v = alu16(k, a, fetch16()); if (k != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return; }
    case 0x83: { uint8_t m = fetch8(); uint32_t a = get_rm16(m); int k = (m >> 3) & 7; uint32_t v = alu16(k, a, uint16_t(int8_t(fetch8()))); if (k != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return; }
    case 0x84: { uint8_t m = fetch8(); logic8(get_rm8(m) & r8(g_reg_b[m])); clk(costm(m, 1, 2)); return; }
    case 0x85: { uint8_t m = fetch8(); logic16(get_rm16(m) & r[g_reg_w[m]]); clk(costm(m, 1, 2)); return; }
    case 0x86: { uint8_t m = fetch8(); uint8_t v = get_rm8(m); put_rm8(m, r8(g_reg_b[m])); set_r8(g_reg_b[m], v); clk(costm(m, 3, 5)); return; }
    case 0x87: { uint8_t m = fetch8(); uint16_t v = get_rm16(m); put_rm16(m, r[g_reg_w[m]]); r[g_reg_w[m]] = v; clk(costm(m, 3, 5)); return; }
    case 0x88: { uint8_t m = fetch8(); store_rm8(m, r8(g_reg_b[m])); clk(1); return; }
    case 0x89: { uint8_t m = fetch8(); store_rm16(m, r[g_reg_w[m]]); clk(1); return; }
    case 0x8A: { uint8_t m = fetch8(); set_r8(g_reg_b[m], get_rm8(m)); clk(1); return; }
    case 0x8B: { uint8_t m = fetch8(); r[g_reg_w[m]] = get_rm16(m); clk(1); return; }
    case 0x8C: {
      uint8_t m = fetch8();
      int s = (m >> 3) & 7;
      uint16_t v = 0;  // reserved fields store 0
      if (s < 4) v = r[V30_ES + s];
      if (s == 4) {
        if (!is_reg(m)) calc_ea(m);  // IP after the instruction's bytes
        v = r[V30_IP];
        put_rm16(m, v);
      } else {
        store_rm16(m, v);
      }
      clk(1);
      return;
    }
    case 0x8D: {
      uint8_t m = fetch8();
      if (!is_reg(m)) { calc_ea(m); r[g_reg_w[m]] = C.ea_offset; }
      clk(1);
      return;
    }
    case 0x8E: {
      uint8_t m = fetch8();
      uint16_t v = get_rm16(m);
      int s = (m >> 3) & 7;
      if (s < 4) r[V30_ES + s] = v;
      C.lock = true;
      clk(costm(m, 2, 3));
      return;
    }
    case 0x8F: {
      uint16_t v = pop();
      uint8_t m = fetch8();
      store_rm16(m, v);
      clk(costm(m, 1, 3));
      return;
    }
    case 0x90: {
      clk(1);
      if (!C.lock && C.remaining > 0) {
        uint32_t at = seg(V30_CS);
        if (rd8(at + C.r[V30_IP]) == 0xEB && rd8(at + uint16_t(C.r[V30_IP] + 1)) == 0xFD)
          C.remaining %= 15;
      }
      return;
    }
    case 0x98: set_r8(1, (r8(0) & 0x80) ? 0xFF : 0); clk(1); return;
    case 0x99: r[V30_DW] = (r[V30_AW] & 0x8000) ? 0xFFFF : 0; clk(1); return;
    case 0x9A: {
      uint16_t ip = fetch16(), cs = fetch16();
      push(r[V30_CS]);
      push(r[V30_IP]);
      r[V30_CS] = cs;
      r[V30_IP] = ip;
      clk(10);
      return;
    }
    case 0x9B: return;
    case 0x9C: push(flags_word()); clk(2); return;
    case 0x9D: load_flags(pop()); clk(3); v30mz_check_irq(); return;
    case 0x9E: load_flags(uint16_t((flags_word() & 0xFF00) | (r8(1) & 0xD5))); clk(4); v30mz_check_irq(); return;
    case 0x9F:
      set_r8(1, uint8_t((CF() ? 1 : 0) | (PF() ? 4 : 0) | (AF() ? 0x10 : 0) | (ZF() ? 0x40 : 0) | (SF() ? 0x80 : 0)));
      clk(2);
      return;
    case 0xA0: set_r8(0, rd8(data_base(V30_DS) + fetch16())); clk(1); return;
    case 0xA1: r[V30_AW] = rd16(data_base(V30_DS) + fetch16()); clk(1); return;
    case 0xA2: wr8(data_base(V30_DS) + fetch16(), r8(0)); clk(1); return;
    case 0xA3: wr16(data_base(V30_DS) + fetch16(), r[V30_AW]); clk(1); return;
    case 0xA8: logic8(r8(0) & fetch8()); clk(1); return;
    case 0xA9: logic16(r[V30_AW] & fetch16()); clk(1); return;
    case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
      uint8_t m = fetch8();
      bool word = op & 1;
      uint32_t v = word ? get_rm16(m) : get_rm8(m);
      int kind = (m >> 3) & 7;
      bool counted = op != 0xD0 && op != 0xD1;
      uint32_t count = op >= 0xD2 ? (r8(2) & 31u) : op >= 0xD0 ? 1u : (fetch8() & 31u);
      uint32_t res = shift(kind, v, count, word, counted);
      if (kind != 6 && count != 0) { if (word) put_rm16(m, uint16_t(res)); else put_rm8(m, uint8_t(res)); }
      if (op <= 0xC1) clk(costm(m, 3, 5));
      else if (op <= 0xD1) clk(costm(m, 1, 3));
      else clk(costm(m, 3, 5) + (kind < 4 ? int(count) : 0));
      return;
    }
    case 0xC2: { uint16_t n = fetch16(); r[V30_IP] = pop(); r[V30_SP] = uint16_t(r[V30_SP] + n); clk(6); return; }
    case 0xC3: r[V30_IP] = pop(); clk(6); return;
    case 0xC4: case 0xC5: {
      uint8_t m = fetch8();
      uint16_t v = get_rm16(m);
      uint16_t sg = rd16((C.ea_linear & 0xF0000) | ((C.ea_linear + 2) & 0xFFFF));
      r[g_reg_w[m]] = v;
      r[op == 0xC4 ? V30_ES : V30_DS] = sg;
      clk(6);
      return;
    }
    case 0xC6: { uint8_t m = fetch8(); if (!is_reg(m)) calc_ea(m); put_rm8(m, fetch8()); clk(1); return; }
    case 0xC7: { uint8_t m = fetch8(); if (!is_reg(m)) calc_ea(m); put_rm16(m, fetch16()); clk(1); return; }
    case 0xC8: {
      uint16_t size = fetch16();
      uint8_t level = fetch8();
      push(r[V30_BP]);
      r[V30_BP] = r[V30_SP];
      r[V30_SP] = uint16_t(r[V30_SP] - size);
      clk(19);
      if (level > 1) {
        uint32_t base = C.override_on ? C.override_base : seg(V30_SS);
        for (int i = 1; i < level; i++) {
          r[V30_SP] = uint16_t(r[V30_SP] - 2);
          wr16(seg(V30_SS) + r[V30_SP], rd16(base + uint16_t(r[V30_BP] - 2 * i)));
          clk(4);
        }
      }
      if (level >= 1) push(r[V30_BP]);
      return;
    }
    case 0xC9: r[V30_SP] = r[V30_BP]; r[V30_BP] = pop(); clk(2); return;
    case 0xCA: { uint16_t n = fetch16(); r[V30_IP] = pop(); r[V30_CS] = pop(); r[V30_SP] = uint16_t(r[V30_SP] + n); clk(9); return; }
    case 0xCB: r[V30_IP] = pop(); r[V30_CS] = pop(); clk(8); return;
    case 0xCC: clk(9); enter(3 * 4); return;
    case 0xCD: { uint8_t v = fetch8(); clk(10); enter(uint32_t(v) * 4); return; }
    case 0xCE: if (OF()) { clk(13); enter(4 * 4); } else clk(6); return;
    case 0xCF:
      r[V30_IP] = pop();
      r[V30_CS] = pop();
      load_flags(pop());
      clk(3);
      v30mz_check_irq();
      clk(10);
      return;
    case 0xD4: {
      fetch8();
      uint8_t al = r8(0);
      set_r8(1, al / 10);
      set_r8(0, al % 10);
      szp16(r[V30_AW]);
      C.parity = r8(0);
      clk(17);
      return;
    }
    case 0xD5: {
      fetch8();
      uint8_t al = uint8_t(r8(1) * 10 + r8(0));
      set_r8(0, al);
      set_r8(1, 0);
      szp8(al);
      clk(6);
      return;
    }
    case 0xD6: set_r8(0, CF() ? 0xFF : 0); clk(3); return;
    case 0xD7: set_r8(0, rd8(data_base(V30_DS) + uint16_t(r[V30_BW] + r8(0)))); clk(5); return;
    case 0xE0: case 0xE1: case 0xE2: {
      int8_t d = int8_t(fetch8());
      r[V30_CW]--;
      bool t = r[V30_CW] != 0 && (op == 0xE2 || (op == 0xE1) == ZF());
      if (t) r[V30_IP] = uint16_t(r[V30_IP] + d);
      clk(op == 0xE2 ? (t ? 5 : 2) : (t ? 6 : 3));
      return;
    }
    case 0xE3: { int8_t d = int8_t(fetch8()); bool t = r[V30_CW] == 0; if (t) r[V30_IP] = uint16_t(r[V30_IP] + d); clk(t ? 4 : 1); return; }
    case 0xE4: set_r8(0, uint8_t(wsr_port_read(fetch8()))); clk(6); return;
    case 0xE5: { uint32_t p = fetch8(); r[V30_AW] = uint16_t((wsr_port_read(p) & 0xFF) | ((wsr_port_read((p + 1) & 0xFF) & 0xFF) << 8)); clk(6); return; }
    case 0xE6: wsr_port_write(fetch8(), r8(0)); clk(6); return;
    case 0xE7: { uint32_t p = fetch8(); wsr_port_write(p, r8(0)); wsr_port_write((p + 1) & 0xFF, r8(1)); clk(6); return; }
    case 0xEC: set_r8(0, uint8_t(wsr_port_read(r8(4)))); clk(6); return;
    case 0xED: { uint32_t p = r8(4); r[V30_AW] = uint16_t((wsr_port_read(p) & 0xFF) | ((wsr_port_read((p + 1) & 0xFF) & 0xFF) << 8)); clk(6); return; }
    case 0xEE: wsr_port_write(r8(4), r8(0)); clk(6); return;
    case 0xEF: { uint32_t p = r8(4); wsr_port_write(p, r8(0)); wsr_port_write((p + 1) & 0xFF, r8(1)); clk(6); return; }
    case 0xE8: { uint16_t d = fetch16(); push(r[V30_IP]); r[V30_IP] = uint16_t(r[V30_IP] + d); clk(5); return; }
    case 0xE9: { uint16_t d = fetch16(); r[V30_IP] = uint16_t(r[V30_IP] + d); clk(4); return; }
    case 0xEA: { uint16_t ip = fetch16(), cs = fetch16(); r[V30_IP] = ip; r[V30_CS] = cs; clk(7); return; }
    case 0xEB: {
      int8_t d = int8_t(fetch8());
      r[V30_IP] = uint16_t(r[V30_IP] + d);
      clk(4);
      if (d == -2 && !C.lock && C.remaining > 0) C.remaining %= 12;
      return;
    }
    case 0xF0: C.lock = true; clk(1); return;
    case 0xF4: C.remaining = 0; return;
    case 0xF5: C.carry = !CF(); clk(4); return;
    case 0xF6: group_f6(false); return;
    case 0xF7: group_f6(true); return;
    case 0xF8: C.carry = 0; clk(4); return;
    case 0xF9: C.carry = 1; clk(4); return;
    case 0xFA: C.ifl = 0; clk(4); return;
    case 0xFB: C.ifl = 1; clk(4); v30mz_check_irq(); return;
    case 0xFC: C.df = 0; clk(4); return;
    case 0xFD: C.df = 1; clk(4); return;
    case 0xFE: group_fe(false); return;
    case 0xFF: group_fe(true); return;
    default: return;  // prefixes are taken by the step loop
  }
}

__attribute__((noinline)) void execute_op_outline(uint8_t op) { execute_op(op); }

inline bool is_segment_prefix(uint8_t op) { return op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E; }
inline int segment_of(uint8_t op) { return V30_ES + ((op >> 3) & 3); }
inline bool is_repeat_prefix(uint8_t op) { return op == 0xF2 || op == 0xF3 || op == 0x64 || op == 0x65; }

// One step: any prefixes, then one instruction. A chain of more than kMaxPrefixes prefix
// bytes ends the step; the next byte starts a new one without an override.
void step() {
  int prefixes = 0;
  uint8_t op = fetch8();
  for (;;) {
    if (is_segment_prefix(op)) {
      C.override_on = true;
      C.override_base = seg(segment_of(op));
      clk(1);
      if (++prefixes >= kMaxPrefixes) break;
      op = fetch8();
      continue;
    }
    if (is_repeat_prefix(op)) {
      uint8_t next = fetch8();
      bool seg_read = false;
      if (is_segment_prefix(next)) {
        C.override_on = true;
        C.override_base = seg(segment_of(next));
        clk(2);
        seg_read = true;
        next = fetch8();
      }
      if (is_string_op(next)) {
        int32_t before = C.remaining;
        repeat(op, next, seg_read);
        if (C.remaining != before) C.useful++;
        break;
      }
      if (++prefixes >= kMaxPrefixes) break;
      op = next;  // executed as if the prefix were not there
      continue;
    }
    int32_t before = C.remaining;
    execute_op_outline(op);
    if (C.remaining != before) C.useful++;
    break;
  }
  C.override_on = false;
}

}  // namespace

void v30mz_reset() {
  std::memset(C.r, 0, sizeof C.r);
  C.sign = C.zero = C.parity = 0;
  C.carry = C.aux = C.over = 0;
  C.tf = C.ifl = C.df = 0;
  std::memset(C.spare, 0, sizeof C.spare);
  C.r[V30_CS] = 0xFFFF;
  C.lock = false;
  for (int i = 0; i < 256; i++) {
    int bits = __builtin_popcount(unsigned(i));
    g_parity[i] = (bits & 1) ? 0 : 1;
    static const int byte_off[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    g_reg_w[i] = uint8_t((i >> 3) & 7);
    g_reg_b[i] = uint8_t(byte_off[(i >> 3) & 7]);
    g_rm_w[i] = uint8_t(i & 7);
    g_rm_b[i] = uint8_t(byte_off[i & 7]);
    g_prefix[i] = is_segment_prefix(uint8_t(i)) || is_repeat_prefix(uint8_t(i));
  }
  C.parity = 1;
  C.zero = 1;
}

int32_t v30mz_execute(int32_t cycles) {
  C.requested = C.remaining = cycles;
  while (C.remaining > 0) {
    int32_t before = C.remaining;
    uint8_t op = rd8(seg(V30_CS) + C.r[V30_IP]);
    if (__builtin_expect(g_prefix[op], 0)) {
      step();
      if (C.remaining == before) C.remaining--;  // nothing is free: every step costs a cycle
    } else {
      // No prefix: the instruction alone, as step() would run it.
      C.r[V30_IP]++;
      execute_op(op);
      if (C.remaining != before) C.useful++;
      else C.remaining--;
    }
  }
  return C.requested - C.remaining;
}

int32_t v30mz_cycles_done() { return C.requested - C.remaining; }

int32_t v30mz_end_run() {
  int32_t left = C.remaining;
  C.requested -= C.remaining;
  C.remaining = 0;
  return left;
}

void v30mz_interrupt(int vector) {
  if (vector < 0) return;
  enter(uint32_t(vector & 0xFF) * 4);
}

void v30mz_check_irq() {
  if (!C.ifl) return;
  int32_t a = wsr_irq_vector();
  if (a != -1) enter(uint32_t(a));
}

uint32_t v30mz_get_reg(int index) {
  switch (index) {
    case 1: return C.r[V30_IP];
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: return C.r[index - 2];
    case 10: return flags_word();
    case 11: case 12: case 13: case 14: return C.r[V30_ES + index - 11];
    case 15: case 16: case 17: case 18: return C.spare[index - 15];
    default: return 0;
  }
}

void v30mz_set_reg(int index, uint32_t value) {
  uint16_t v = uint16_t(value);
  switch (index) {
    case 1: C.r[V30_IP] = v; break;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: C.r[index - 2] = v; break;
    case 10: load_flags(v); break;
    case 11: case 12: case 13: case 14: C.r[V30_ES + index - 11] = v; break;
    case 15: C.spare[0] = v; break;
    default: break;
  }
}

uint32_t v30mz_useful_steps() { return C.useful; }
void v30mz_clear_useful_steps() { C.useful = 0; }
bool v30mz_idle_locked() { return C.lock; }
