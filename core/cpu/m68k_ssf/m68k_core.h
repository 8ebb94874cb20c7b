// Inside the Saturn 68000: operand access, effective addresses, flag helpers and the
// row builders that the three handler files use to describe their opcode forms.
#pragma once
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "cpu/m68k_ssf/m68k.h"

namespace m68kssf {

#define CPU m68ki_cpu

// Cycles left in the running m68k_run call, and the count it was asked for.
extern int remaining;
extern int requested;

inline uint32_t &D(uint32_t n) { return CPU.dar[n]; }
inline uint32_t &A(uint32_t n) { return CPU.dar[8 + n]; }
inline uint32_t ry() { return CPU.ir & 7; }
inline uint32_t rx() { return (CPU.ir >> 9) & 7; }

// ---- memory: the board's six operations, with its RAM answered in place -------------
// The in-place paths give exactly what ssf_read*/ssf_write* give for RAM addresses; the
// last bytes of the RAM and everything else go through the board.

inline uint32_t rd8(uint32_t a) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize) return ssf_sound_ram[a ^ 1];
  return ssf_read8(a);
}
inline uint32_t rd16(uint32_t a) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize - 1) {
    uint16_t w;
    memcpy(&w, ssf_sound_ram + a, 2);
    return w;
  }
  return ssf_read16(a);
}
inline uint32_t rd32(uint32_t a) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize - 3) {
    uint32_t v;
    memcpy(&v, ssf_sound_ram + a, 4);
    return v << 16 | v >> 16;
  }
  return ssf_read32(a);
}
inline void wr8(uint32_t a, uint32_t v) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize)
    ssf_sound_ram[a ^ 1] = (uint8_t)v;
  else
    ssf_write8(a, v & 0xFF);
}
inline void wr16(uint32_t a, uint32_t v) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize - 1) {
    uint16_t w = (uint16_t)v;
    memcpy(ssf_sound_ram + a, &w, 2);
  } else {
    ssf_write16(a, v & 0xFFFF);
  }
}
inline void wr32(uint32_t a, uint32_t v) {
  a &= CPU.address_mask;
  if (a < kSsfRamSize - 3) {
    uint32_t h = v << 16 | v >> 16;
    memcpy(ssf_sound_ram + a, &h, 4);
  } else {
    ssf_write32(a, v);
  }
}

template <int SZ> inline uint32_t rd(uint32_t a) {
  if constexpr (SZ == 1) return rd8(a);
  else if constexpr (SZ == 2) return rd16(a);
  else return rd32(a);
}
template <int SZ> inline void wr(uint32_t a, uint32_t v) {
  if constexpr (SZ == 1) wr8(a, v);
  else if constexpr (SZ == 2) wr16(a, v);
  else wr32(a, v);
}

// ---- the instruction stream ----------------------------------------------------------

inline void refill(uint32_t pc) {
  CPU.pref_addr = pc & ~3u;
  CPU.pref_data = rd32(CPU.pref_addr);
}
inline uint32_t fetch16() {
  uint32_t pc = CPU.pc;
  if ((pc & ~3u) != CPU.pref_addr) refill(pc);
  CPU.pc = pc + 2;
  return (CPU.pref_data >> ((~pc & 2) << 3)) & 0xFFFF;
}
inline uint32_t fetch32() {
  uint32_t pc = CPU.pc;
  if ((pc & ~3u) != CPU.pref_addr) refill(pc);
  uint32_t r = CPU.pref_data;
  pc += 2;
  if ((pc & ~3u) != CPU.pref_addr) {
    refill(pc);
    r = r << 16 | CPU.pref_data >> 16;
  }
  CPU.pc = pc + 2;
  return r;
}

// ---- sizes and flags -------------------------------------------------------------------

template <int SZ> constexpr uint32_t kMask = SZ == 1 ? 0xFFu : SZ == 2 ? 0xFFFFu : 0xFFFFFFFFu;
// Shift that brings the top bit of an operand into bit 7 (N, V) ...
template <int SZ> constexpr int kHi = SZ == 1 ? 0 : SZ == 2 ? 8 : 24;
template <int SZ> inline uint32_t nflag(uint32_t r) { return r >> kHi<SZ>; }

template <int SZ> inline void set_low(uint32_t &reg, uint32_t r) {
  if constexpr (SZ == 4) reg = r;
  else reg = (reg & ~kMask<SZ>) | (r & kMask<SZ>);
}

template <int SZ> inline void flags_logic(uint32_t r) {
  CPU.flag_n = nflag<SZ>(r);
  CPU.flag_nz = r & kMask<SZ>;
  CPU.flag_v = 0;
  CPU.flag_c = 0;
}

// r = s + d (+ x), unmasked for bytes and words.
template <int SZ> inline void flags_add(uint32_t s, uint32_t d, uint32_t r) {
  CPU.flag_n = nflag<SZ>(r);
  CPU.flag_v = ((s ^ r) & (d ^ r)) >> kHi<SZ>;
  if constexpr (SZ == 4) CPU.flag_x = CPU.flag_c = ((s & d) | (~r & (s | d))) >> 23;
  else CPU.flag_x = CPU.flag_c = r >> (SZ == 1 ? 0 : 8);
}
// r = d - s (- x) modulo 2^32.
template <int SZ> inline void flags_sub(uint32_t s, uint32_t d, uint32_t r) {
  CPU.flag_n = nflag<SZ>(r);
  CPU.flag_v = ((s ^ d) & (r ^ d)) >> kHi<SZ>;
  if constexpr (SZ == 4) CPU.flag_x = CPU.flag_c = ((s & r) | (~d & (s | r))) >> 23;
  else CPU.flag_x = CPU.flag_c = r >> (SZ == 1 ? 0 : 8);
}
template <int SZ> inline void flags_cmp(uint32_t s, uint32_t d, uint32_t r) {
  CPU.flag_n = nflag<SZ>(r);
  CPU.flag_nz = r & kMask<SZ>;
  CPU.flag_v = ((s ^ d) & (r ^ d)) >> kHi<SZ>;
  if constexpr (SZ == 4) CPU.flag_c = ((s & r) | (~d & (s | r))) >> 23;
  else CPU.flag_c = r >> (SZ == 1 ? 0 : 8);
}

// The sixteen condition tests.
template <int CC> inline bool cond() {
  const uint32_t c = CPU.flag_c & 0x100, nz = CPU.flag_nz, n = CPU.flag_n & 0x80,
                 v = CPU.flag_v & 0x80;
  if constexpr (CC == 0) return true;
  else if constexpr (CC == 1) return false;
  else if constexpr (CC == 2) return !c && nz;
  else if constexpr (CC == 3) return c || !nz;
  else if constexpr (CC == 4) return !c;
  else if constexpr (CC == 5) return c;
  else if constexpr (CC == 6) return nz != 0;
  else if constexpr (CC == 7) return nz == 0;
  else if constexpr (CC == 8) return !v;
  else if constexpr (CC == 9) return v;
  else if constexpr (CC == 10) return !n;
  else if constexpr (CC == 11) return n;
  else if constexpr (CC == 12) return n == v;
  else if constexpr (CC == 13) return n != v;
  else if constexpr (CC == 14) return n == v && nz;
  else return n != v || !nz;
}

uint32_t sr_of(const m68k_cpu_state &c);
uint32_t get_sr();
void set_ccr(uint32_t v);
inline uint32_t get_ccr() { return get_sr() & 0x1F; }

// ---- effective addresses ---------------------------------------------------------------

// Modes, in the order of the encoding; PI7 and PD7 are the byte forms on A7, which step 2.
enum Mode { DN, AN, AI, PI, PD, DI, IX, AW, AL, PCDI, PCIX, IMM, PI7, PD7, kModes };

constexpr unsigned bit(int m) { return 1u << m; }
constexpr unsigned kAll = bit(DN) | bit(AN) | bit(AI) | bit(PI) | bit(PD) | bit(DI) | bit(IX) |
                          bit(AW) | bit(AL) | bit(PCDI) | bit(PCIX) | bit(IMM);
constexpr unsigned kData = kAll & ~bit(AN);                                  // data modes
constexpr unsigned kMem = bit(AI) | bit(PI) | bit(PD) | bit(DI) | bit(IX) | bit(AW) | bit(AL);
constexpr unsigned kAlt = kMem | bit(DN);                                    // data alterable
constexpr unsigned kCtrl = bit(AI) | bit(DI) | bit(IX) | bit(AW) | bit(AL) | bit(PCDI) | bit(PCIX);

inline uint32_t index_of(uint32_t base) {
  uint32_t ext = fetch16();
  uint32_t x = CPU.dar[ext >> 12];
  if (!(ext & 0x800)) x = (uint32_t)(int32_t)(int16_t)x;
  return base + (uint32_t)(int32_t)(int8_t)ext + x;
}

// Address of a memory mode; SH picks the register field (0: bits 0-2, 9: bits 9-11).
template <int M, int SZ, int SH = 0> inline uint32_t ea() {
  const uint32_t r = (CPU.ir >> SH) & 7;
  if constexpr (M == AI) {
    return A(r);
  } else if constexpr (M == PI) {
    uint32_t a = A(r);
    A(r) = a + SZ;
    return a;
  } else if constexpr (M == PI7) {
    uint32_t a = A(7);
    A(7) = a + 2;
    return a;
  } else if constexpr (M == PD) {
    uint32_t a = A(r) - SZ;
    A(r) = a;
    return a;
  } else if constexpr (M == PD7) {
    uint32_t a = A(7) - 2;
    A(7) = a;
    return a;
  } else if constexpr (M == DI) {
    uint32_t base = A(r);
    return base + (uint32_t)(int32_t)(int16_t)fetch16();
  } else if constexpr (M == IX) {
    return index_of(A(r));
  } else if constexpr (M == AW) {
    return (uint32_t)(int32_t)(int16_t)fetch16();
  } else if constexpr (M == AL) {
    return fetch32();
  } else if constexpr (M == PCDI) {
    uint32_t base = CPU.pc;
    return base + (uint32_t)(int32_t)(int16_t)fetch16();
  } else {
    static_assert(M == PCIX, "no address for this mode");
    return index_of(CPU.pc);
  }
}

// Source operand of the size, zero-extended.
template <int M, int SZ, int SH = 0> inline uint32_t read_ea() {
  if constexpr (M == DN) return CPU.dar[(CPU.ir >> SH) & 7] & kMask<SZ>;
  else if constexpr (M == AN) return CPU.dar[8 + ((CPU.ir >> SH) & 7)] & kMask<SZ>;
  else if constexpr (M == IMM) {
    if constexpr (SZ == 4) return fetch32();
    else return fetch16() & kMask<SZ>;
  } else return rd<SZ>(ea<M, SZ, SH>());
}

// A read-modify-write operand: the address is formed once.
template <int M, int SZ> struct Operand {
  uint32_t addr = 0;
  uint32_t read() {
    if constexpr (M == DN) return D(ry()) & kMask<SZ>;
    else {
      addr = ea<M, SZ>();
      return rd<SZ>(addr);
    }
  }
  void write(uint32_t v) {
    if constexpr (M == DN) set_low<SZ>(D(ry()), v);
    else wr<SZ>(addr, v);
  }
  // Write-only destinations (CLR, Scc, MOVE) form the address without reading.
  void store(uint32_t v) {
    if constexpr (M == DN) set_low<SZ>(D(ry()), v);
    else wr<SZ>(ea<M, SZ>(), v);
  }
};

// ---- exceptions ------------------------------------------------------------------------

void exception_illegal_kind(unsigned vector);  // illegal, line A/F, privilege
inline bool privileged() {
  if (CPU.s_flag) return true;
  exception_illegal_kind(8);
  return false;
}
void exception_trap(unsigned vector);           // TRAP, TRAPV, CHK, zero divide
void push16(uint32_t v);
void push32(uint32_t v);
inline uint32_t pull16() {
  uint32_t v = rd16(A(7));
  A(7) += 2;
  return v;
}
inline uint32_t pull32() {
  uint32_t v = rd32(A(7));
  A(7) += 4;
  return v;
}

// ---- rows --------------------------------------------------------------------------------

using Rows = std::vector<m68k_opcode_row>;
typedef void (*Handler)(void);

void illegal_handler();  // every stub and the default

// Effective-address time of the published 68000 timings: byte/word and long.
constexpr uint8_t kEaTimeW[kModes] = {0, 0, 4, 4, 6, 8, 10, 8, 12, 8, 10, 4, 4, 6};
constexpr uint8_t kEaTimeL[kModes] = {0, 0, 8, 8, 10, 12, 14, 12, 16, 12, 14, 8, 8, 10};
inline int ea_time(int mode, int size) { return size == 4 ? kEaTimeL[mode] : kEaTimeW[mode]; }
inline char size_letter(int size) { return size == 1 ? 'b' : size == 2 ? 'w' : size == 4 ? 'l' : 0; }

inline void add_row(Rows &rows, Handler h, uint32_t mask, uint32_t match, int c0, int c1, int c2,
                    const char *name, char size, bool stub = false) {
  rows.push_back({h, mask, match, {(uint8_t)c0, (uint8_t)c1, (uint8_t)c2}, name, size, stub});
}
inline void add_row(Rows &rows, Handler h, uint32_t mask, uint32_t match, int c,
                    const char *name, char size) {
  add_row(rows, h, mask, match, c, c, c, name, size);
}
inline void add_stub(Rows &rows, uint32_t mask, uint32_t match, const char *name) {
  add_row(rows, illegal_handler, mask, match, 0, 0, 0, name, 0, true);
}

// Mask and match of the effective-address field for a mode.
inline void mode_field(int m, uint32_t &mask, uint32_t &match) {
  static const uint8_t kField[kModes] = {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30,
                                         0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x1F, 0x27};
  match |= kField[m];
  mask |= (m >= AW) ? 0x3F : 0x38;
}

// Base costs of a row: 68000, 68010, 68020 columns (a plain int fills all three). The 68000
// column follows the published MC68000 timings with the effective-address time included;
// the other two hold their own figures only for the forms whose costs this core knows
// (MOVEQ, NOP, the immediate shifts, Bcc stubs, MOVEM, Scc, the logical instructions, BCLR)
// and the 68000 figure elsewhere. Nothing in this system selects those types.
struct Cols {
  int c0, c1, c2;
};
inline Cols cols_of(int c) { return {c, c, c}; }
inline Cols cols_of(Cols c) { return c; }

// One row per allowed mode for an instruction whose handler is Op<SZ, M>::run. The byte
// forms of (An)+ and -(An) get their A7 twins automatically.
template <template <int, int> class Op, int SZ, unsigned MODES, typename Cost, int M>
void one_mode(Rows &rows, uint32_t mask, uint32_t match, const char *name, Cost cost) {
  constexpr unsigned modes =
      MODES | (SZ == 1 ? ((MODES >> PI & 1) << PI7 | (MODES >> PD & 1) << PD7) : 0);
  if constexpr ((modes >> M) & 1) {
    uint32_t mk = mask, mt = match;
    mode_field(M, mk, mt);
    const Cols c = cols_of(cost(M));
    add_row(rows, &Op<SZ, M>::run, mk, mt, c.c0, c.c1, c.c2, name, size_letter(SZ));
  }
}
template <template <int, int> class Op, int SZ, unsigned MODES, typename Cost, int... Ms>
void modes_impl(Rows &rows, uint32_t mask, uint32_t match, const char *name, Cost cost,
                std::integer_sequence<int, Ms...>) {
  (one_mode<Op, SZ, MODES, Cost, Ms>(rows, mask, match, name, cost), ...);
}
// mask/match: the fixed bits outside the effective-address field.
template <template <int, int> class Op, int SZ, unsigned MODES, typename Cost>
void ea_rows(Rows &rows, uint32_t mask, uint32_t match, const char *name, Cost cost) {
  modes_impl<Op, SZ, MODES>(rows, mask, match, name, cost,
                            std::make_integer_sequence<int, kModes>{});
}

// Stub rows over a mode set: handlers that only enter the illegal-instruction exception.
template <int SZ, int M> struct Stub {
  static void run() { illegal_handler(); }
};
template <int SZ, unsigned MODES> void stub_rows(Rows &rows, uint32_t mask, uint32_t match,
                                                 const char *name) {
  const size_t first = rows.size();
  ea_rows<Stub, SZ, MODES>(rows, mask, match, name, [](int) { return 0; });
  for (size_t i = first; i < rows.size(); i++) {
    rows[i].handler = illegal_handler;
    rows[i].stub = true;
  }
}

// Size field value (bits 6-7) of the common byte/word/long encoding.
template <int SZ> constexpr uint32_t kSizeField = SZ == 1 ? 0x00 : SZ == 2 ? 0x40 : 0x80;

void rows_a_to_c(Rows &rows);
void rows_d_to_m(Rows &rows);
void rows_n_to_z(Rows &rows);

}  // namespace m68kssf
