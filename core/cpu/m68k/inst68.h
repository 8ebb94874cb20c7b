// What the instruction handlers share: the inline bus, effective addresses by size and
// mode, operand access and the flag helpers. Sizes are 0 byte, 1 word, 2 long.
#pragma once
#include <cstdint>
#include <utility>

#include "emu68.h"

namespace m68k {

constexpr uint32_t SR_C = 1, SR_V = 2, SR_Z = 4, SR_N = 8, SR_X = 16;

extern io_read_fn io_rb[256], io_rw[256], io_rl[256];
extern io_write_fn io_wb[256], io_ww[256], io_wl[256];
// For each condition 0-15, bit NZVC set when the condition holds for those flags.
extern uint16_t cond_mask[16];

inline uint32_t &reg(int n) { return n < 8 ? emu68.d[n & 7] : emu68.a[n & 7]; }

inline bool is_io(uint32_t a) { return (a & 0x800000u) != 0; }
inline uint8_t *ram(uint32_t a) { return emu68.memory + (a & kEmu68RamMask); }

inline uint32_t rd_b(uint32_t a) {
  if (is_io(a)) return io_rb[(a >> 8) & 0xFF](a, emu68.cycle);
  return *ram(a);
}
inline uint32_t rd_w(uint32_t a) {
  if (is_io(a)) return io_rw[(a >> 8) & 0xFF](a, emu68.cycle);
  const uint8_t *p = ram(a);
  return uint32_t(p[0]) << 8 | p[1];
}
inline uint32_t rd_l(uint32_t a) {
  if (is_io(a)) return io_rl[(a >> 8) & 0xFF](a, emu68.cycle);
  const uint8_t *p = ram(a);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void wr_b(uint32_t a, uint32_t v) {
  if (is_io(a)) return io_wb[(a >> 8) & 0xFF](a, v, emu68.cycle);
  *ram(a) = uint8_t(v);
}
inline void wr_w(uint32_t a, uint32_t v) {
  if (is_io(a)) return io_ww[(a >> 8) & 0xFF](a, v, emu68.cycle);
  uint8_t *p = ram(a);
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void wr_l(uint32_t a, uint32_t v) {
  if (is_io(a)) return io_wl[(a >> 8) & 0xFF](a, v, emu68.cycle);
  uint8_t *p = ram(a);
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

template <int S> inline uint32_t rd(uint32_t a) {
  if constexpr (S == 0) return rd_b(a);
  else if constexpr (S == 1) return rd_w(a);
  else return rd_l(a);
}
template <int S> inline void wr(uint32_t a, uint32_t v) {
  if constexpr (S == 0) wr_b(a, v);
  else if constexpr (S == 1) wr_w(a, v);
  else wr_l(a, v);
}

inline uint32_t fetch_w() {
  const uint8_t *p = ram(emu68.pc);
  emu68.pc += 2;
  return uint32_t(int32_t(int16_t(uint16_t(p[0] << 8 | p[1]))));
}
inline uint32_t fetch_l() {
  const uint8_t *p = ram(emu68.pc);
  emu68.pc += 4;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void push_w(uint32_t v) { emu68.a[7] -= 2; wr_w(emu68.a[7], v); }
inline void push_l(uint32_t v) { emu68.a[7] -= 4; wr_l(emu68.a[7], v); }
inline uint32_t pop_w() { uint32_t v = rd_w(emu68.a[7]); emu68.a[7] += 2; return v; }
inline uint32_t pop_l() { uint32_t v = rd_l(emu68.a[7]); emu68.a[7] += 4; return v; }

// ---- sizes -----------------------------------------------------------------------
template <int S> constexpr int kShift = S == 0 ? 24 : S == 1 ? 16 : 0;
template <int S> constexpr uint32_t kBytes = S == 0 ? 1 : S == 1 ? 2 : 4;
template <int S> constexpr uint32_t kMask = S == 0 ? 0xFFu : S == 1 ? 0xFFFFu : 0xFFFFFFFFu;

template <int S> inline uint32_t align(uint32_t v) { return v << kShift<S>; }
template <int S> inline uint32_t unalign(uint32_t v) { return v >> kShift<S>; }
// A result of size S into the low byte, low word or whole of a register.
template <int S> inline void merge(uint32_t &r, uint32_t v) {
  r = (r & ~kMask<S>) | (v & kMask<S>);
}
template <int S> inline uint32_t sext(uint32_t v) {
  if constexpr (S == 0) return uint32_t(int32_t(int8_t(uint8_t(v))));
  else if constexpr (S == 1) return uint32_t(int32_t(int16_t(uint16_t(v))));
  else return v;
}

// ---- effective addresses -----------------------------------------------------------
inline uint32_t ea_index(uint32_t base) {
  uint32_t ext = fetch_w();
  uint32_t x = reg((ext >> 12) & 15);
  if (!(ext & 0x800)) x = sext<1>(x);
  return base + uint32_t(int32_t(int8_t(uint8_t(ext)))) + x;
}

template <int S> inline uint32_t ea_mode7(int r) {
  switch (r) {
    case 0: return fetch_w();
    case 1: return fetch_l();
    case 2: { uint32_t base = emu68.pc; return base + fetch_w(); }
    case 3: return ea_index(emu68.pc);
    case 4: {
      uint32_t pc = emu68.pc;
      if constexpr (S == 2) { emu68.pc += 4; return pc; }
      else { emu68.pc += 2; return S == 0 ? pc + 1 : pc; }
    }
    default: return get_ea_bad(r);
  }
}

// Effective address of mode M (0-7) and size S, with the mode's side effects.
template <int S, int M> inline uint32_t ea(int r) {
  uint32_t &an = emu68.a[r & 7];
  if constexpr (M == 0 || M == 1) return get_ea_bad(r);
  else if constexpr (M == 2) return an;
  else if constexpr (M == 3) {
    uint32_t v = an;
    an += (S == 0 && (r & 7) == 7) ? 2 : kBytes<S>;
    return v;
  } else if constexpr (M == 4) {
    an -= (S == 0 && (r & 7) == 7) ? 2 : kBytes<S>;
    return an;
  } else if constexpr (M == 5) {
    return an + fetch_w();
  } else if constexpr (M == 6) {
    return ea_index(an);
  } else {
    return ea_mode7<S>(r);
  }
}

// Source operand of mode M: Dn, An or memory, not yet masked to the size.
template <int S, int M> inline uint32_t src(int r) {
  if constexpr (M == 0) return emu68.d[r & 7];
  else if constexpr (M == 1) return emu68.a[r & 7];
  else return rd<S>(ea<S, M>(r));
}

// ---- flags -------------------------------------------------------------------------
inline void set_ccr(uint32_t ccr) { emu68.sr = (emu68.sr & 0xFF00) | ccr; }
inline uint32_t nz(uint32_t r) { return ((r >> 28) & SR_N) | (r ? 0 : SR_Z); }

inline uint32_t add(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t r = a + b + c;
  uint32_t sa = a >> 31, sb = b >> 31, sr = r >> 31;
  uint32_t v = (sa == sb) & (sr != sa);
  uint32_t cy = (sa & sb) | (~sr & 1 & (sa | sb));
  set_ccr((cy ? SR_X | SR_C : 0) | (v ? SR_V : 0) | nz(r));
  return r;
}
inline uint32_t sub(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t r = a - b - c;
  uint32_t sa = a >> 31, sb = b >> 31, sr = r >> 31;
  uint32_t v = (sa != sb) & (sr != sa);
  uint32_t cy = (sb & sr) | (~sa & 1 & (sb | sr));
  set_ccr((cy ? SR_X | SR_C : 0) | (v ? SR_V : 0) | nz(r));
  return r;
}
// Logic results: N, Z; V = C = 0; X kept.
inline uint32_t logic(uint32_t r) {
  set_ccr((emu68.sr & SR_X) | nz(r));
  return r;
}
// Flags of a compare: as sub, X as before.
inline void cmp(uint32_t a, uint32_t b) {
  uint32_t x = emu68.sr & SR_X;
  sub(a, b, 0);
  emu68.sr = (emu68.sr & ~SR_X) | x;
}
// After an extend operation: Z kept when the result is zero.
inline void keep_z(uint32_t r, uint32_t z_before) {
  if (!r) emu68.sr = (emu68.sr & ~SR_Z) | z_before;
}
template <int S> inline uint32_t x_bit() { return (emu68.sr & SR_X) ? (1u << kShift<S>) : 0; }

inline bool cond(int cc) { return (cond_mask[cc & 15] >> (emu68.sr & 15)) & 1; }

// Decimal add and subtract of bytes (source, destination) with X; flags as the 68000.
uint32_t bcd_add(uint32_t s, uint32_t d);
uint32_t bcd_sub(uint32_t s, uint32_t d);

// -(An) and (An)+ steps of size S on register r (a byte on a7 moves it by 2).
template <int S> inline uint32_t predec(int r) {
  emu68.a[r] -= (S == 0 && r == 7) ? 2 : kBytes<S>;
  return emu68.a[r];
}
template <int S> inline uint32_t postinc(int r) {
  uint32_t a = emu68.a[r];
  emu68.a[r] += (S == 0 && r == 7) ? 2 : kBytes<S>;
  return a;
}

// The handler table builders of each line group.
void build_line0_3();
void build_line4();
void build_line5_7();
void build_line8_b();
void build_linec_f();

// A compile-time loop over the 64 entries of one line.
template <template <int> class H, int LINE, int... K>
inline void fill_line(std::integer_sequence<int, K...>) {
  ((EMU68_line_table[LINE * 64 + K] = &H<K>::run), ...);
}
template <template <int> class H, int LINE> inline void fill_line() {
  fill_line<H, LINE>(std::make_integer_sequence<int, 64>());
}

}  // namespace m68k
