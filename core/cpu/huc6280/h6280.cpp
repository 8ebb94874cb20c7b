// HuC6280 interpreter: one handler per opcode, each instantiated from one switch so that
// the compiler keeps only its own case; the run loop inlines the same handlers. Every logical address wraps to 16 bits, so no page
// index ever leaves 0-7.
#include "cpu/huc6280/h6280.h"

#include <cstring>
#include <utility>

h6280_regs_t h6280_regs;
int32_t h6280_icount = 0;
uint8_t h6280_speed = 0;
int32_t h6280_transfer_left = 65536;
bool h6280_count_turns = true;
uint64_t h6280_turns_counted = 0;

const uint8_t h6280_cycles[256] = {
  8, 7, 3, 4, 6, 4, 6, 7, 3, 2, 2, 2, 7, 5, 7, 6,   // 0x
  2, 7, 7, 4, 6, 4, 6, 7, 2, 5, 2, 2, 7, 5, 7, 6,   // 1x
  7, 7, 3, 4, 4, 4, 6, 7, 4, 2, 2, 2, 5, 5, 7, 6,   // 2x
  2, 7, 7, 2, 4, 4, 6, 7, 2, 5, 2, 2, 5, 5, 7, 6,   // 3x
  7, 7, 3, 4, 8, 4, 6, 7, 3, 2, 2, 2, 4, 5, 7, 6,   // 4x
  2, 7, 7, 5, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,   // 5x
  7, 7, 2, 2, 4, 4, 6, 7, 4, 2, 2, 2, 7, 5, 7, 6,   // 6x
  2, 7, 7, 11, 4, 4, 6, 7, 2, 5, 4, 2, 7, 5, 7, 6,  // 7x
  4, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6,   // 8x
  2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,   // 9x
  2, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6,   // Ax
  2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,   // Bx
  2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6,  // Cx
  2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,  // Dx
  2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6,  // Ex
  2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 4, 2, 2, 5, 7, 6,  // Fx
};

namespace {

h6280_regs_t &R = h6280_regs;

#define AI inline __attribute__((always_inline))

// N and Z of each result byte.
struct NzTable {
  uint8_t v[256];
  constexpr NzTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = uint8_t((i & 0x80) | (i ? 0 : H6280_Z));
  }
};
constexpr NzTable kNz;

// ---- the watch over one turn of a loop ----------------------------------------------------
// While on, the exact form notes every byte of writable memory that an instruction reads or
// writes, with its value before the first access; after each instruction the bytes that
// changed are logged. The turn repeats only if every byte is back at its first value at its
// end.
constexpr int kTurnBytes = 192, kTurnChanges = 256;
struct Change {
  uint8_t step, byte, value;
};
struct Watch {
  bool on = false;
  bool spoilt = false;  // something the turn did or met keeps it from repeating
  uint8_t sets = 0;     // the instruction formed a zero-page address (1), an address (2)
  int bytes = 0, changes = 0;
  uint8_t *at[kTurnBytes];
  uint8_t first[kTurnBytes], now[kTurnBytes];
  Change change[kTurnChanges];
  void note(uint8_t *p) {
    for (int i = 0; i < bytes; i++)
      if (at[i] == p) return;
    if (bytes == kTurnBytes) { spoilt = true; return; }
    at[bytes] = p;
    first[bytes] = now[bytes] = *p;
    bytes++;
  }
  void log(int step) {
    for (int i = 0; i < bytes; i++) {
      if (*at[i] == now[i]) continue;
      now[i] = *at[i];
      if (changes == kTurnChanges) { spoilt = true; return; }
      change[changes++] = {uint8_t(step), uint8_t(i), now[i]};
    }
  }
  bool back() const {
    for (int i = 0; i < bytes; i++)
      if (*at[i] != first[i]) return false;
    return true;
  }
};
Watch W;

// The working registers of one run live in a local object, so that stores through the
// memory pages cannot force them back to memory; the I/O hooks see them through
// h6280_regs, written before and read back after every hook call.
//
// kFast: the run loop's form, for an instruction whose bytes all lie in one memory page
// (its opcode at most 0x1FFB into it): operand bytes come straight through fp. The other
// form fetches every byte through the page table or the I/O hook.
template <bool kFast>
struct Run {
  // Each register in a word of its own, so each gets a host register; every store
  // keeps it inside its width.
  uint32_t rpc;
  uint32_t ra, rx, ry, rp, rs;
  int32_t icount;
  const uint8_t *fp;  // kFast: the next instruction byte
  uint32_t timer_on;  // bit 0 of the timer control, as last seen
  // The run loop's window: the logical page starting at win_lo, read through win;
  // kNoWindow after TAM, so that the next instruction looks the page up again.
  static constexpr uint32_t kNoWindow = 0x80000000u;
  uint32_t win_lo = kNoWindow;
  const uint8_t *win = nullptr;

  AI void load() {
    rpc = R.pc; ra = R.a; rx = R.x; ry = R.y; rp = R.p; rs = R.s;
    icount = h6280_icount;
    timer_on = R.timer_status & 1;
  }
  AI void save() {
    R.pc = rpc; R.a = ra; R.x = rx; R.y = ry; R.p = rp; R.s = rs;
    h6280_icount = icount;
  }
  // Around a machine hook: what it can see or change (the interrupt entry it may cause).
  AI void hook_save() { R.pc = rpc; R.p = rp; R.s = rs; }
  AI void hook_load() { rpc = R.pc; rp = R.p; rs = R.s; timer_on = R.timer_status & 1; }

// ---- memory -----------------------------------------------------------------
AI uint8_t rd(uint16_t a) {
  const uint8_t *p = h6280_read_page[a >> 13];
  if (p) {
    if constexpr (!kFast)
      if (W.on && h6280_write_page[a >> 13] == p) W.note(h6280_write_page[a >> 13] + (a & 0x1FFF));
    return p[a & 0x1FFF];
  }
  if constexpr (!kFast)
    if (W.on && !hes_io_steady(a & 0x1FFF)) W.spoilt = true;
  hook_save();
  uint8_t v = hes_io_read(a & 0x1FFF);
  hook_load();
  return v;
}
AI void wr(uint16_t a, uint8_t v) {
  uint8_t *p = h6280_write_page[a >> 13];
  if (p) {
    if constexpr (!kFast)
      if (W.on && p != hes_discard_page) W.note(p + (a & 0x1FFF));
    p[a & 0x1FFF] = v;
    return;
  }
  if constexpr (!kFast)
    if (W.on && !hes_io_steady(a & 0x1FFF)) W.spoilt = true;
  hook_save();
  hes_io_write(a & 0x1FFF, v);
  hook_load();
}
// Instruction bytes. A page mapped to the I/O bank is fetched through the I/O hook as
// well, so that a program running into it cannot follow a null pointer.
AI uint8_t fetch() {
  if constexpr (kFast) {
    rpc++;
    return *fp++;
  }
  uint16_t a = uint16_t(rpc);
  rpc = (rpc + 1) & 0xFFFF;
  const uint8_t *p = h6280_read_page[a >> 13];
  if (p) {
    if (W.on && h6280_write_page[a >> 13] == p) W.note(h6280_write_page[a >> 13] + (a & 0x1FFF));
    return p[a & 0x1FFF];
  }
  W.spoilt = W.spoilt || W.on;
  hook_save();
  uint8_t v = hes_io_read(a & 0x1FFF);
  hook_load();
  return v;
}
AI uint16_t fetch16() {
  uint16_t lo = fetch();
  return uint16_t(lo | (fetch() << 8));
}
AI void watch(uint8_t *p) {
  if constexpr (!kFast)
    if (W.on) W.note(p);
}
AI void formed(uint8_t what) {
  if constexpr (!kFast) W.sets |= what;
}
AI uint8_t &zpage(uint8_t n) { R.zp = n; formed(1); watch(&hes_ram[n]); return hes_ram[n]; }
AI void push(uint8_t v) { watch(&hes_ram[0x100 + rs]); hes_ram[0x100 + rs] = v; rs = (rs - 1) & 0xFF; }
AI uint8_t pull() { rs = (rs + 1) & 0xFF; watch(&hes_ram[0x100 + rs]); return hes_ram[0x100 + rs]; }
AI uint16_t vector(uint16_t a) { return uint16_t(rd(a) | (rd(uint16_t(a + 1)) << 8)); }

// ---- addressing -------------------------------------------------------------
AI uint16_t zp_pointer(uint8_t n) {
  R.zp = n;
  formed(1);
  watch(&hes_ram[n]);
  watch(&hes_ram[uint8_t(n + 1)]);
  return uint16_t(hes_ram[n] | (hes_ram[uint8_t(n + 1)] << 8));
}
AI uint16_t ea(uint16_t a) { formed(2); return R.ea = a; }
AI uint16_t ea_abs() { return ea(fetch16()); }
AI uint16_t ea_absx() { return ea(uint16_t(fetch16() + rx)); }
AI uint16_t ea_absy() { return ea(uint16_t(fetch16() + ry)); }
AI uint16_t ea_izp() { return ea(zp_pointer(fetch())); }
AI uint16_t ea_izpx() { return ea(zp_pointer(uint8_t(fetch() + rx))); }
AI uint16_t ea_izpy() { return ea(uint16_t(zp_pointer(fetch()) + ry)); }
AI uint8_t &m_zp() { return zpage(fetch()); }
AI uint8_t &m_zpx() { return zpage(uint8_t(fetch() + rx)); }
AI uint8_t &m_zpy() { return zpage(uint8_t(fetch() + ry)); }

// ---- flags and arithmetic ---------------------------------------------------
AI uint8_t nz(uint8_t v) {
  rp = (rp & uint8_t(~(H6280_N | H6280_Z | H6280_T))) | kNz.v[v];
  return v;
}
AI void bit_flags(uint8_t mask, uint8_t m) {
  rp = uint8_t((rp & ~(H6280_N | H6280_V | H6280_Z | H6280_T)) | (m & 0xC0) |
                ((mask & m) ? 0 : H6280_Z));
}
AI uint8_t adc(uint8_t a, uint8_t m) {
  int c = rp & H6280_C;
  rp &= uint8_t(~(H6280_V | H6280_C));
  uint8_t result;
  if (!(rp & H6280_D)) {
    int sum = a + m + c;
    if (~(a ^ m) & (a ^ sum) & 0x80) rp |= H6280_V;
    if (sum > 0xFF) rp |= H6280_C;
    result = uint8_t(sum);
  } else {
    int lo = (a & 0x0F) + (m & 0x0F) + c;
    int hi = (a & 0xF0) + (m & 0xF0);
    if (lo > 9) { hi += 0x10; lo += 6; }
    if (~(a ^ m) & (a ^ hi) & 0x80) rp |= H6280_V;
    if (hi > 0x90) hi += 0x60;
    if (hi > 0xFF) rp |= H6280_C;
    result = uint8_t((hi & 0xF0) | (lo & 0x0F));
  }
  return nz(result);
}
AI void sbc(uint8_t m) {
  uint8_t a = ra;
  int borrow = 1 - (rp & H6280_C);
  rp &= uint8_t(~(H6280_V | H6280_C));
  int diff = a - m - borrow;
  if ((a ^ m) & (a ^ diff) & 0x80) rp |= H6280_V;
  if ((diff & 0xFF00) == 0) rp |= H6280_C;
  if (!(rp & H6280_D)) {
    ra = uint8_t(diff);
  } else {
    int lo = ((a & 0x0F) - (m & 0x0F) - borrow) & 0xFF;
    if (lo & 0xF0) lo = (lo - 6) & 0xFF;
    int16_t hi = int16_t((a & 0xF0) - (m & 0xF0));
    if (lo & 0x80) hi = int16_t(hi - 0x10);
    if (hi & 0x0F00) hi = int16_t(hi - 0x60);
    ra = uint8_t((hi & 0xF0) | (lo & 0x0F));
  }
  nz(ra);
}
AI void cmp(uint8_t r, uint8_t m) {
  int d = r - m;
  rp = uint8_t((rp & ~(H6280_N | H6280_Z | H6280_C | H6280_T)) | (d & 0x80) |
                (d == 0 ? H6280_Z : 0) | (r >= m ? H6280_C : 0));
}
AI uint8_t asl(uint8_t v) { rp = uint8_t((rp & ~H6280_C) | (v >> 7)); return nz(uint8_t(v << 1)); }
AI uint8_t lsr(uint8_t v) { rp = uint8_t((rp & ~H6280_C) | (v & 1)); return nz(v >> 1); }
AI uint8_t rol(uint8_t v) {
  uint8_t c = rp & H6280_C;
  rp = uint8_t((rp & ~H6280_C) | (v >> 7));
  return nz(uint8_t((v << 1) | c));
}
AI uint8_t ror(uint8_t v) {
  uint8_t c = rp & H6280_C;
  rp = uint8_t((rp & ~H6280_C) | (v & 1));
  return nz(uint8_t((v >> 1) | (c << 7)));
}
AI uint8_t tsb(uint8_t m) { bit_flags(ra, m); return uint8_t(m | ra); }
AI uint8_t trb(uint8_t m) { bit_flags(ra, m); return uint8_t(m & ~ra); }

// Read-modify-write on a data address: v is the byte read, expr the byte written.
#define RMW_AT(addr, expr) { uint16_t at_ = addr; uint8_t v = rd(at_); wr(at_, expr); }

AI void branch(bool taken) {
  int8_t off = int8_t(fetch());
  if (taken) { rpc = uint16_t(rpc + off); icount -= 2; }
}
AI void bb(int n, bool set) {
  uint8_t m = m_zp();
  int8_t off = int8_t(fetch());
  if (bool((m >> n) & 1) == set) { rpc = uint16_t(rpc + off); icount -= 2; }
}

// ---- interrupts -------------------------------------------------------------
AI void take_interrupt(uint16_t vec) {
  R.extra_cycles += 7;
  push(uint8_t(rpc >> 8));
  push(uint8_t(rpc));
  rp &= uint8_t(~H6280_B);
  push(rp);
  rp = uint8_t((rp & ~H6280_D) | H6280_I);
  rpc = vector(vec);
}
AI void check_irq() {
  if (rp & H6280_I) return;
  if (R.irq_state[H6280_IRQ1] && !(R.irq_mask & 2)) take_interrupt(0xFFF8);
  else if (R.irq_state[H6280_IRQ2] && !(R.irq_mask & 1)) take_interrupt(0xFFF6);
  else if (R.irq_state[H6280_TIMER] && !(R.irq_mask & 4)) {
    R.irq_state[H6280_TIMER] = 0;
    take_interrupt(0xFFFA);
  }
}

// ---- block transfers ----------------------------------------------------------
// Source and destination step as the instruction says: +1, -1, 0 or alternating.
// Logical pages (bit per page) that len bytes from start reach, stepping by +1, -1, 0 or
// alternating (2).
static uint8_t pages_touched(uint16_t start, int step, uint32_t len) {
  if (len == 0) return 0;
  uint8_t first = uint8_t(1u << (start >> 13));
  if (step == 0) return first;
  if (step == 2) return uint8_t(first | (len > 1 ? 1u << (uint16_t(start + 1) >> 13) : 0));
  uint8_t m = 0;
  uint32_t a = start, left = len;
  for (;;) {
    m = uint8_t(m | (1u << ((a >> 13) & 7)));
    uint32_t room = step > 0 ? 8192 - (a & 0x1FFF) : (a & 0x1FFF) + 1;
    if (room >= left || m == 0xFF) return m;
    left -= room;
    a = (step > 0 ? a + room : a - room) & 0xFFFF;
  }
}

AI void transfer(int src_step, int dst_step) {
  uint16_t pc = rpc;
  uint16_t src = uint16_t(rd(pc) | (rd(uint16_t(pc + 1)) << 8));
  uint16_t dst = uint16_t(rd(uint16_t(pc + 2)) | (rd(uint16_t(pc + 3)) << 8));
  uint16_t len = uint16_t(rd(uint16_t(pc + 4)) | (rd(uint16_t(pc + 5)) << 8));
  rpc = uint16_t(pc + 6);
  // A copy from memory pages into pages that discard their writes changes nothing: skip it.
  uint8_t from = pages_touched(src, src_step, len), to = pages_touched(dst, dst_step, len);
  bool silent = true;
  for (int i = 0; i < 8 && silent; i++) {
    if ((from >> i) & 1) silent = h6280_read_page[i] != nullptr;
    if (((to >> i) & 1) && silent) silent = h6280_write_page[i] == hes_discard_page;
  }
  if (silent) return;
  uint32_t count = len;
  if (int64_t(count) > h6280_transfer_left) count = h6280_transfer_left > 0 ? uint32_t(h6280_transfer_left) : 0;
  h6280_transfer_left -= int32_t(count);
  int salt = 1, dalt = 1;
  for (uint32_t i = 0; i < count; i++) {
    wr(dst, rd(src));
    if (src_step == 2) { src = uint16_t(src + salt); salt = -salt; }
    else src = uint16_t(src + src_step);
    if (dst_step == 2) { dst = uint16_t(dst + dalt); dalt = -dalt; }
    else dst = uint16_t(dst + dst_step);
  }
}

AI int lowest_bit(uint8_t v) { return __builtin_ctz(v); }

// SET: carries out a following ORA/AND/EOR/ADC # on the RAM byte X.
AI void op_set() {
  uint8_t next = h6280_read_page[rpc >> 13] ? h6280_read_page[rpc >> 13][rpc & 0x1FFF]
                                             : hes_io_read(rpc & 0x1FFF);
  if (next == 0x09 || next == 0x29 || next == 0x49 || next == 0x69) {
    if constexpr (kFast) { rpc++; fp++; } else { rpc = (rpc + 1) & 0xFFFF; }  // read above
    uint8_t imm = fetch();
    uint8_t &m = hes_ram[rx];
    switch (next) {
      case 0x09: m = nz(uint8_t(m | imm)); break;
      case 0x29: m = nz(uint8_t(m & imm)); break;
      case 0x49: m = nz(uint8_t(m ^ imm)); break;
      default: m = adc(m, imm); break;
    }
    icount -= 6;
  }
  rp &= uint8_t(~H6280_T);
}

template <int OP>
AI void step() {
  switch (OP) {
    // ORA, AND, EOR, ADC, STA, LDA, CMP, SBC
#define ALU(base, expr)                                  \
    case base + 0x01: { uint8_t m = rd(ea_izpx()); expr; } break; \
    case base + 0x05: { uint8_t m = m_zp(); expr; } break;        \
    case base + 0x09: { uint8_t m = fetch(); expr; } break;       \
    case base + 0x0D: { uint8_t m = rd(ea_abs()); expr; } break;  \
    case base + 0x11: { uint8_t m = rd(ea_izpy()); expr; } break; \
    case base + 0x12: { uint8_t m = rd(ea_izp()); expr; } break;  \
    case base + 0x15: { uint8_t m = m_zpx(); expr; } break;       \
    case base + 0x19: { uint8_t m = rd(ea_absy()); expr; } break; \
    case base + 0x1D: { uint8_t m = rd(ea_absx()); expr; } break;
    ALU(0x00, ra = nz(uint8_t(ra | m)))
    ALU(0x20, ra = nz(uint8_t(ra & m)))
    ALU(0x40, ra = nz(uint8_t(ra ^ m)))
    ALU(0x60, ra = adc(ra, m))
    ALU(0xA0, ra = nz(m))
    ALU(0xC0, cmp(ra, m))
    ALU(0xE0, sbc(m))
#undef ALU
    case 0x81: wr(ea_izpx(), ra); break;
    case 0x85: m_zp() = ra; break;
    case 0x8D: wr(ea_abs(), ra); break;
    case 0x91: wr(ea_izpy(), ra); break;
    case 0x92: wr(ea_izp(), ra); break;
    case 0x95: m_zpx() = ra; break;
    case 0x99: wr(ea_absy(), ra); break;
    case 0x9D: wr(ea_absx(), ra); break;
    case 0x89: bit_flags(ra, fetch()); break;  // BIT #

    // Shifts and increments: A, zp, zp,X, abs, abs,X
#define RMW(a_op, zp_op, zpx_op, abs_op, absx_op, fn)      \
    case a_op: ra = fn(ra); break;                     \
    case zp_op: { uint8_t &m = m_zp(); m = fn(m); } break;   \
    case zpx_op: { uint8_t &m = m_zpx(); m = fn(m); } break; \
    case abs_op: RMW_AT(ea_abs(), fn(v)) break; \
    case absx_op: RMW_AT(ea_absx(), fn(v)) break;
    RMW(0x0A, 0x06, 0x16, 0x0E, 0x1E, asl)
    RMW(0x2A, 0x26, 0x36, 0x2E, 0x3E, rol)
    RMW(0x4A, 0x46, 0x56, 0x4E, 0x5E, lsr)
    RMW(0x6A, 0x66, 0x76, 0x6E, 0x7E, ror)
#undef RMW
    case 0x1A: ra = nz(uint8_t(ra + 1)); break;
    case 0x3A: ra = nz(uint8_t(ra - 1)); break;
    case 0xE6: { uint8_t &m = m_zp(); m = nz(uint8_t(m + 1)); } break;
    case 0xF6: { uint8_t &m = m_zpx(); m = nz(uint8_t(m + 1)); } break;
    case 0xEE: RMW_AT(ea_abs(), nz(uint8_t(v + 1))) break;
    case 0xFE: RMW_AT(ea_absx(), nz(uint8_t(v + 1))) break;
    case 0xC6: { uint8_t &m = m_zp(); m = nz(uint8_t(m - 1)); } break;
    case 0xD6: { uint8_t &m = m_zpx(); m = nz(uint8_t(m - 1)); } break;
    case 0xCE: RMW_AT(ea_abs(), nz(uint8_t(v - 1))) break;
    case 0xDE: RMW_AT(ea_absx(), nz(uint8_t(v - 1))) break;
    case 0x04: { uint8_t &m = m_zp(); m = tsb(m); } break;
    case 0x0C: RMW_AT(ea_abs(), tsb(v)) break;
    case 0x14: { uint8_t &m = m_zp(); m = trb(m); } break;
    case 0x1C: RMW_AT(ea_abs(), trb(v)) break;

    // BIT
    case 0x24: bit_flags(ra, m_zp()); break;
    case 0x2C: bit_flags(ra, rd(ea_abs())); break;
    case 0x34: bit_flags(ra, m_zpx()); break;
    case 0x3C: bit_flags(ra, rd(ea_absx())); break;

    // TST #imm, memory
    case 0x83: { uint8_t imm = fetch(); bit_flags(imm, m_zp()); } break;
    case 0x93: { uint8_t imm = fetch(); bit_flags(imm, rd(ea_abs())); } break;
    case 0xA3: { uint8_t imm = fetch(); bit_flags(imm, m_zpx()); } break;
    case 0xB3: { uint8_t imm = fetch(); bit_flags(imm, rd(ea_absx())); } break;

    // Loads and stores of X and Y, STZ
    case 0xA2: rx = nz(fetch()); break;
    case 0xA6: rx = nz(m_zp()); break;
    case 0xB6: rx = nz(m_zpy()); break;
    case 0xAE: rx = nz(rd(ea_abs())); break;
    case 0xBE: rx = nz(rd(ea_absy())); break;
    case 0xA0: ry = nz(fetch()); break;
    case 0xA4: ry = nz(m_zp()); break;
    case 0xB4: ry = nz(m_zpx()); break;
    case 0xAC: ry = nz(rd(ea_abs())); break;
    case 0xBC: ry = nz(rd(ea_absx())); break;
    case 0x86: m_zp() = rx; break;
    case 0x96: m_zpy() = rx; break;
    case 0x8E: wr(ea_abs(), rx); break;
    case 0x84: m_zp() = ry; break;
    case 0x94: m_zpx() = ry; break;
    case 0x8C: wr(ea_abs(), ry); break;
    case 0x64: m_zp() = 0; break;
    case 0x74: m_zpx() = 0; break;
    case 0x9C: wr(ea_abs(), 0); break;
    case 0x9E: wr(ea_absx(), 0); break;

    // Compares of X and Y
    case 0xE0: cmp(rx, fetch()); break;
    case 0xE4: cmp(rx, m_zp()); break;
    case 0xEC: cmp(rx, rd(ea_abs())); break;
    case 0xC0: cmp(ry, fetch()); break;
    case 0xC4: cmp(ry, m_zp()); break;
    case 0xCC: cmp(ry, rd(ea_abs())); break;

    // Register transfers, increments, exchanges, clears
    case 0xAA: rx = nz(ra); break;
    case 0xA8: ry = nz(ra); break;
    case 0x8A: ra = nz(rx); break;
    case 0x98: ra = nz(ry); break;
    case 0xBA: rx = nz(rs); break;
    case 0x9A: rs = rx; break;
    case 0xE8: rx = nz(uint8_t(rx + 1)); break;
    case 0xC8: ry = nz(uint8_t(ry + 1)); break;
    case 0xCA: rx = nz(uint8_t(rx - 1)); break;
    case 0x88: ry = nz(uint8_t(ry - 1)); break;
    case 0x02: std::swap(rx, ry); break;
    case 0x22: std::swap(ra, rx); break;
    case 0x42: std::swap(ra, ry); break;
    case 0x62: ra = 0; break;
    case 0x82: rx = 0; break;
    case 0xC2: ry = 0; break;

    // Stack
    case 0x08: push(rp); break;
    case 0x48: push(ra); break;
    case 0xDA: push(rx); break;
    case 0x5A: push(ry); break;
    case 0x68: ra = nz(pull()); break;
    case 0xFA: rx = nz(pull()); break;
    case 0x7A: ry = nz(pull()); break;
    case 0x28: rp = pull(); check_irq(); break;

    // Flags
    case 0x18: rp &= uint8_t(~H6280_C); break;
    case 0x38: rp |= H6280_C; break;
    case 0x58:
      if (rp & H6280_I) { rp &= uint8_t(~H6280_I); check_irq(); }
      break;
    case 0x78: rp |= H6280_I; break;
    case 0xD8: rp &= uint8_t(~H6280_D); break;
    case 0xF8: rp |= H6280_D; break;
    case 0xB8: rp &= uint8_t(~H6280_V); break;

    // Branches
    case 0x10: branch(!(rp & H6280_N)); break;
    case 0x30: branch(rp & H6280_N); break;
    case 0x50: branch(!(rp & H6280_V)); break;
    case 0x70: branch(rp & H6280_V); break;
    case 0x90: branch(!(rp & H6280_C)); break;
    case 0xB0: branch(rp & H6280_C); break;
    case 0xD0: branch(!(rp & H6280_Z)); break;
    case 0xF0: branch(rp & H6280_Z); break;
    case 0x80: { int8_t off = int8_t(fetch()); rpc = uint16_t(rpc + off); } break;

    // Jumps, calls, returns
    case 0x4C: rpc = fetch16(); break;
    case 0x6C: { uint16_t a = fetch16(); rpc = vector(a); } break;
    case 0x7C: { uint16_t a = uint16_t(fetch16() + rx); rpc = vector(a); } break;
    case 0x20: {
      uint16_t target = fetch16();
      uint16_t last = uint16_t(rpc - 1);
      push(uint8_t(last >> 8));
      push(uint8_t(last));
      rpc = target;
    } break;
    case 0x44: {
      int8_t off = int8_t(fetch());
      uint16_t last = uint16_t(rpc - 1);
      push(uint8_t(last >> 8));
      push(uint8_t(last));
      rpc = uint16_t(rpc + off);
    } break;
    case 0x60: {
      uint16_t lo = pull();
      rpc = uint16_t((lo | (pull() << 8)) + 1);
    } break;
    case 0x40: {
      rp = pull();
      uint16_t lo = pull();
      rpc = uint16_t(lo | (pull() << 8));
      check_irq();
    } break;
    case 0x00:
      rpc = (rpc + 1) & 0xFFFF;
      push(uint8_t(rpc >> 8));
      push(uint8_t(rpc));
      push(uint8_t(rp | H6280_B));
      rp = uint8_t((rp & ~H6280_D) | H6280_I);
      rpc = vector(0xFFF6);
      break;

    // Bank mapping and video ports
    case 0x53: {
      uint8_t imm = fetch();
      if (imm) {
        int i = lowest_bit(imm);
        R.mpr[i] = uint32_t(ra) * 8192;
        hes_set_mpr(i, ra);
        win_lo = kNoWindow;
      }
    } break;
    case 0x43: {
      uint8_t imm = fetch();
      if (imm) ra = uint8_t(R.mpr[lowest_bit(imm)] / 8192);
    } break;
    case 0x03: hes_vdc_write(0, fetch()); break;
    case 0x13: hes_vdc_write(2, fetch()); break;
    case 0x23: hes_vdc_write(3, fetch()); break;
    case 0x54: h6280_speed = 0; break;
    case 0xD4: h6280_speed = 1; break;
    case 0xF4: op_set(); break;

    // Block transfers
    case 0x73: transfer(1, 1); break;    // TII
    case 0xC3: transfer(-1, -1); break;  // TDD
    case 0xD3: transfer(1, 0); break;    // TIN
    case 0xE3: transfer(1, 2); break;    // TIA
    case 0xF3: transfer(2, 1); break;    // TAI

    default:
      // RMB n, SMB n, BBR n, BBS n; everything else is a 2-cycle no-operation.
      if ((OP & 0x0F) == 0x07) {
        uint8_t &m = m_zp();
        if (OP & 0x80) m = uint8_t(m | (1 << ((OP >> 4) & 7)));
        else m = uint8_t(m & ~(1 << ((OP >> 4) & 7)));
      } else if ((OP & 0x0F) == 0x0F) {
        bb((OP >> 4) & 7, OP & 0x80);
      }
      break;
  }
}


  AI void dispatch(uint8_t op) {
    switch (op) {
#define C1(n) case n: icount -= h6280_cycles[n]; step<n>(); break;
#define C4(n) C1(n) C1(n + 1) C1(n + 2) C1(n + 3)
#define C16(n) C4(n) C4(n + 4) C4(n + 8) C4(n + 12)
#define C64(n) C16(n) C16(n + 16) C16(n + 32) C16(n + 48)
      C64(0) C64(64) C64(128) C64(192)
#undef C64
#undef C16
#undef C4
#undef C1
    }
  }
};

template <int OP> void handler() {
  Run<false> r;
  r.load();
  r.step<OP>();
  r.save();
}

// ---- repeating loops ----------------------------------------------------------------------
// A turn: the instructions from one of a loop's instructions back to it, each with the
// registers before it and the cycles from the turn's start to its end. It repeats as long as
// the bytes it touched hold their values, the I/O it touched reports the same key, the pages
// are mapped as they were and no interrupt is waiting to be taken: every later turn then runs
// the same instructions on the same inputs, so a run of them is counted, not run.
constexpr int kTurnSteps = 128;
struct TurnStep {
  uint16_t pc, ea;
  uint8_t a, x, y, p, s, zp;
  uint8_t sets;  // what the step forms (Watch::sets)
  int32_t end;
  uint32_t key;  // hes_io_key()
};
struct Turn {
  bool valid = false;
  int n = 0;
  int32_t cycles = 0;
  uint8_t sets = 0;  // what the whole turn forms
  uint8_t *read_page[8], *write_page[8];  // the mapping the turn ran with
  int bytes = 0, changes = 0;
  uint8_t *at[kTurnBytes];
  uint8_t value[kTurnBytes];  // before the first step
  Change change[kTurnChanges];
  TurnStep step[kTurnSteps];
  // The bytes as they are before step k (k = n: after the last).
  void bytes_before(int k, uint8_t *out) const {
    for (int i = 0; i < bytes; i++) out[i] = value[i];
    for (int c = 0; c < changes && change[c].step < k; c++) out[change[c].byte] = change[c].value;
  }
};
Turn g_turns[2];
Turn *g_turn = &g_turns[0];   // the loop known
Turn *g_spare = &g_turns[1];  // the one being watched
int32_t g_watch_wait = 0;     // calls before the next watch
int32_t g_watch_backoff = 1;

bool line_waiting() {
  return (R.irq_state[H6280_IRQ1] && !(R.irq_mask & 2)) ||
         (R.irq_state[H6280_IRQ2] && !(R.irq_mask & 1)) ||
         (R.irq_state[H6280_TIMER] && !(R.irq_mask & 4));
}

void snap(TurnStep &t, const Run<false> &s) {
  t.pc = uint16_t(s.rpc);
  t.a = uint8_t(s.ra); t.x = uint8_t(s.rx); t.y = uint8_t(s.ry);
  t.p = uint8_t(s.rp); t.s = uint8_t(s.rs);
  t.ea = R.ea; t.zp = R.zp;
  t.key = hes_io_key();
}

bool at_step(const TurnStep &t, const Run<false> &s, uint32_t key) {
  return t.pc == s.rpc && t.a == s.ra && t.x == s.rx && t.y == s.ry && t.p == s.rp &&
         t.s == s.rs && t.key == key;
}

// The run loop's tail after an instruction of cost cycles at ppc: the call's result when it
// ends here (s saved), else -1.
template <bool kFast>
AI int32_t step_tail(Run<kFast> &s, int32_t cycles, int32_t cost, uint32_t ppc) {
  if (s.timer_on) {
    R.timer_value -= cost;
    if (R.timer_value <= 0 && R.timer_ack) {
      R.timer_ack = 0;
      R.irq_state[H6280_TIMER] = 1;
      s.check_irq();
    }
  }
  if (s.rpc == ppc) {
    if (s.icount > 0) s.icount = 0;
    R.extra_cycles = 0;
    R.ppc = uint16_t(ppc);
    s.save();
    return cycles;
  }
  if (s.icount <= 0) {
    int32_t rest = s.icount - R.extra_cycles;
    R.extra_cycles = 0;
    R.ppc = uint16_t(ppc);
    s.save();
    return cycles - rest;
  }
  return -1;
}

// Runs instructions from the present one under watch until the program is back at it with
// the same registers (a turn: g_turn), or plainly is in no repeating loop. The call's result
// when it ended meanwhile, else -1.
int32_t watch_turn(int32_t cycles, bool &found) {
  Turn &t = *g_spare;
  t.valid = false;
  Run<false> s;
  s.load();
  W.on = true;
  W.spoilt = line_waiting();
  W.bytes = W.changes = 0;
  int n = 0;
  int32_t total = 0;
  bool back = false;
  for (;;) {
    TurnStep &st = t.step[n];
    snap(st, s);
    const uint32_t ppc = s.rpc;
    const int32_t before = s.icount, extra = R.extra_cycles;
    const uint8_t *page = h6280_read_page[ppc >> 13];
    const uint8_t op = page ? page[ppc & 0x1FFF] : 0;
    // SET peeks at the next opcode unwatched; TAM, the video ports, transfers, CSL and CSH
    // change or touch what the turn does not hold.
    if (!page || op == 0xF4 || op == 0x53 || op == 0x03 || op == 0x13 || op == 0x23 ||
        op == 0x73 || op == 0xC3 || op == 0xD3 || op == 0xE3 || op == 0xF3 || op == 0x54 ||
        op == 0xD4)
      W.spoilt = true;
    W.sets = 0;
    s.dispatch(s.fetch());
    st.sets = W.sets;
    const int32_t cost = before - s.icount;
    st.end = total += cost;
    W.log(n);
    if (R.extra_cycles != extra) W.spoilt = true;
    if (s.timer_on && R.timer_ack && R.timer_value - cost <= 0) W.spoilt = true;
    int32_t result = step_tail(s, cycles, cost, ppc);
    if (result >= 0) {
      W.on = false;
      return result;
    }
    if (W.spoilt || ++n == kTurnSteps) break;
    if (at_step(t.step[0], s, hes_io_key())) {
      back = W.back() && !W.spoilt;
      break;
    }
  }
  W.on = false;
  s.save();
  if (back) {
    t.n = n;
    t.cycles = total;
    // Before the steps ahead of the turn's first address formed: what the turn's last one
    // left (when the turn forms none, the counted turns leave the registers as they are).
    uint8_t seen = 0;
    for (int j = 0; j < n; j++) {
      if (!(seen & 1)) t.step[j].zp = R.zp;
      if (!(seen & 2)) t.step[j].ea = R.ea;
      seen |= t.step[j].sets;
    }
    t.sets = seen;
    t.bytes = W.bytes;
    for (int i = 0; i < W.bytes; i++) { t.at[i] = W.at[i]; t.value[i] = W.first[i]; }
    t.changes = W.changes;
    for (int c = 0; c < W.changes; c++) t.change[c] = W.change[c];
    std::memcpy(t.read_page, h6280_read_page, sizeof t.read_page);
    std::memcpy(t.write_page, h6280_write_page, sizeof t.write_page);
    t.valid = true;
    std::swap(g_turn, g_spare);
  }
  found = back;
  return -1;
}

// With the processor at a step of the known turn and its inputs unchanged: the turns up to
// the instruction where the budget runs out or the timer underflows, counted at once. The
// call's result when it ended, -1 when it goes on, -2 when the turn does not apply.
int32_t count_turns(int32_t cycles) {
  const Turn &t = *g_turn;
  Run<false> s;
  s.load();
  const uint32_t key = hes_io_key();
  int k = 0;
  while (k < t.n && !at_step(t.step[k], s, key)) k++;
  if (k == t.n || line_waiting() ||
      std::memcmp(t.read_page, h6280_read_page, sizeof t.read_page) != 0 ||
      std::memcmp(t.write_page, h6280_write_page, sizeof t.write_page) != 0)
    return -2;
  uint8_t expect[kTurnBytes];
  t.bytes_before(k, expect);
  for (int i = 0; i < t.bytes; i++)
    if (*t.at[i] != expect[i]) return -2;
  const int64_t budget = s.icount;
  int64_t d = budget;
  if (s.timer_on && R.timer_ack && R.timer_value < d) d = R.timer_value;
  if (d <= 0) return -1;
  // The first instruction whose end lies d cycles or more past the start of step k.
  const int64_t from = k ? t.step[k - 1].end : 0;
  const int64_t target = from + d;
  const int64_t q = (target - 1) / t.cycles;
  const int64_t rem = target - q * t.cycles;
  int m = 0;
  while (t.step[m].end < rem) m++;
  const int64_t used = q * t.cycles + t.step[m].end - from;
  h6280_turns_counted += uint64_t(q * t.n + m - k + 1);
  const TurnStep &next = t.step[m + 1 == t.n ? 0 : m + 1];
  t.bytes_before(m + 1, expect);
  for (int i = 0; i < t.bytes; i++) *t.at[i] = expect[i];
  s.rpc = next.pc;
  s.ra = next.a; s.rx = next.x; s.ry = next.y; s.rp = next.p; s.rs = next.s;
  // The addresses last formed, where the counted instructions form any.
  uint8_t sets = 0;
  const int64_t steps = q * t.n + m - k + 1;
  if (steps >= t.n) sets = t.sets;
  else
    for (int64_t j = k; j < k + steps; j++) sets |= t.step[j < t.n ? j : j - t.n].sets;
  if (sets & 1) R.zp = next.zp;
  if (sets & 2) R.ea = next.ea;
  hes_io_restore(next.key);
  s.icount = int32_t(budget - used);
  int32_t result = step_tail(s, cycles, int32_t(used), t.step[m].pc);
  if (result < 0) s.save();
  return result;
}

// Before the run loop: the known turn, or a watch for one now and then.
int32_t repeat_turns(int32_t cycles) {
  int32_t result = g_turn->valid ? count_turns(cycles) : -2;
  if (result != -2) return result;
  if (--g_watch_wait > 0) return -1;
  bool found = false;
  result = watch_turn(cycles, found);
  g_watch_backoff = found ? 1 : g_watch_backoff < 256 ? g_watch_backoff * 2 : 256;
  g_watch_wait = g_watch_backoff;
  if (result >= 0 || !found) return result;
  result = count_turns(cycles);
  return result == -2 ? -1 : result;
}

}  // namespace

#define H4(n) &handler<n>, &handler<n + 1>, &handler<n + 2>, &handler<n + 3>
#define H16(n) H4(n), H4(n + 4), H4(n + 8), H4(n + 12)
#define H64(n) H16(n), H16(n + 16), H16(n + 32), H16(n + 48)
const h6280_handler h6280_opcode_table[256] = {H64(0), H64(64), H64(128), H64(192)};
#undef H64
#undef H16
#undef H4

void h6280_set_irq_line(int line, int state) {
  if (line < 0 || line > 2) return;
  R.irq_state[line] = state;
  if (state) {
    Run<false> r;
    r.load();
    r.check_irq();
    r.save();
  }
}

void h6280_reset() {
  R = h6280_regs_t{};
  R.p = H6280_I | H6280_Z;
  R.s = 0xFF;
  Run<false> r;
  r.load();
  R.pc = r.vector(0xFFFE);
  R.timer_ack = 1;
  h6280_speed = 1;
  g_turns[0].valid = g_turns[1].valid = false;
  W.on = false;
  g_watch_wait = 0;
  g_watch_backoff = 1;
}

// Whether pc holds BRA or JMP to itself, read from a memory page (0 when not).
static int self_jump_cost(uint16_t pc) {
  const uint8_t *p = h6280_read_page[pc >> 13];
  uint32_t at = pc & 0x1FFF;
  if (!p || at > 0x1FFD) return 0;
  if (p[at] == 0x80 && p[at + 1] == 0xFE) return h6280_cycles[0x80];
  if (p[at] == 0x4C && (p[at + 1] | (p[at + 2] << 8)) == pc) return h6280_cycles[0x4C];
  return 0;
}

bool h6280_waiting() {
  return !(R.timer_status & 1) && R.extra_cycles == 0 && h6280_icount == 0 && R.ppc == R.pc &&
         self_jump_cost(R.pc) != 0;
}

// The run loop's dispatch: one label per opcode, L(n) for each.
#define H6280_OPS_0 L(0x00) L(0x01) L(0x02) L(0x03) L(0x04) L(0x05) L(0x06) L(0x07) L(0x08) L(0x09) L(0x0A) L(0x0B) L(0x0C) L(0x0D) L(0x0E) L(0x0F)
#define H6280_OPS_1 L(0x10) L(0x11) L(0x12) L(0x13) L(0x14) L(0x15) L(0x16) L(0x17) L(0x18) L(0x19) L(0x1A) L(0x1B) L(0x1C) L(0x1D) L(0x1E) L(0x1F)
#define H6280_OPS_2 L(0x20) L(0x21) L(0x22) L(0x23) L(0x24) L(0x25) L(0x26) L(0x27) L(0x28) L(0x29) L(0x2A) L(0x2B) L(0x2C) L(0x2D) L(0x2E) L(0x2F)
#define H6280_OPS_3 L(0x30) L(0x31) L(0x32) L(0x33) L(0x34) L(0x35) L(0x36) L(0x37) L(0x38) L(0x39) L(0x3A) L(0x3B) L(0x3C) L(0x3D) L(0x3E) L(0x3F)
#define H6280_OPS_4 L(0x40) L(0x41) L(0x42) L(0x43) L(0x44) L(0x45) L(0x46) L(0x47) L(0x48) L(0x49) L(0x4A) L(0x4B) L(0x4C) L(0x4D) L(0x4E) L(0x4F)
#define H6280_OPS_5 L(0x50) L(0x51) L(0x52) L(0x53) L(0x54) L(0x55) L(0x56) L(0x57) L(0x58) L(0x59) L(0x5A) L(0x5B) L(0x5C) L(0x5D) L(0x5E) L(0x5F)
#define H6280_OPS_6 L(0x60) L(0x61) L(0x62) L(0x63) L(0x64) L(0x65) L(0x66) L(0x67) L(0x68) L(0x69) L(0x6A) L(0x6B) L(0x6C) L(0x6D) L(0x6E) L(0x6F)
#define H6280_OPS_7 L(0x70) L(0x71) L(0x72) L(0x73) L(0x74) L(0x75) L(0x76) L(0x77) L(0x78) L(0x79) L(0x7A) L(0x7B) L(0x7C) L(0x7D) L(0x7E) L(0x7F)
#define H6280_OPS_8 L(0x80) L(0x81) L(0x82) L(0x83) L(0x84) L(0x85) L(0x86) L(0x87) L(0x88) L(0x89) L(0x8A) L(0x8B) L(0x8C) L(0x8D) L(0x8E) L(0x8F)
#define H6280_OPS_9 L(0x90) L(0x91) L(0x92) L(0x93) L(0x94) L(0x95) L(0x96) L(0x97) L(0x98) L(0x99) L(0x9A) L(0x9B) L(0x9C) L(0x9D) L(0x9E) L(0x9F)
#define H6280_OPS_A L(0xA0) L(0xA1) L(0xA2) L(0xA3) L(0xA4) L(0xA5) L(0xA6) L(0xA7) L(0xA8) L(0xA9) L(0xAA) L(0xAB) L(0xAC) L(0xAD) L(0xAE) L(0xAF)
#define H6280_OPS_B L(0xB0) L(0xB1) L(0xB2) L(0xB3) L(0xB4) L(0xB5) L(0xB6) L(0xB7) L(0xB8) L(0xB9) L(0xBA) L(0xBB) L(0xBC) L(0xBD) L(0xBE) L(0xBF)
#define H6280_OPS_C L(0xC0) L(0xC1) L(0xC2) L(0xC3) L(0xC4) L(0xC5) L(0xC6) L(0xC7) L(0xC8) L(0xC9) L(0xCA) L(0xCB) L(0xCC) L(0xCD) L(0xCE) L(0xCF)
#define H6280_OPS_D L(0xD0) L(0xD1) L(0xD2) L(0xD3) L(0xD4) L(0xD5) L(0xD6) L(0xD7) L(0xD8) L(0xD9) L(0xDA) L(0xDB) L(0xDC) L(0xDD) L(0xDE) L(0xDF)
#define H6280_OPS_E L(0xE0) L(0xE1) L(0xE2) L(0xE3) L(0xE4) L(0xE5) L(0xE6) L(0xE7) L(0xE8) L(0xE9) L(0xEA) L(0xEB) L(0xEC) L(0xED) L(0xEE) L(0xEF)
#define H6280_OPS_F L(0xF0) L(0xF1) L(0xF2) L(0xF3) L(0xF4) L(0xF5) L(0xF6) L(0xF7) L(0xF8) L(0xF9) L(0xFA) L(0xFB) L(0xFC) L(0xFD) L(0xFE) L(0xFF)
#define H6280_OPS H6280_OPS_0 H6280_OPS_1 H6280_OPS_2 H6280_OPS_3 H6280_OPS_4 H6280_OPS_5 H6280_OPS_6 H6280_OPS_7 H6280_OPS_8 H6280_OPS_9 H6280_OPS_A H6280_OPS_B H6280_OPS_C H6280_OPS_D H6280_OPS_E H6280_OPS_F

int32_t h6280_execute(int32_t cycles) {
  // Waiting in a jump to itself with the timer stopped: the step below, without the loop.
  if (!(R.timer_status & 1)) {
    if (int cost = self_jump_cost(R.pc)) {
      int32_t left = cycles - R.extra_cycles - cost;
      h6280_icount = left > 0 ? 0 : left;
      R.extra_cycles = 0;
      R.ppc = R.pc;
      return cycles;
    }
  }
#define L(n) &&op_##n,
  static const void *const kOps[256] = {H6280_OPS};
#undef L
  h6280_icount = cycles - R.extra_cycles;
  R.extra_cycles = 0;
  if (h6280_count_turns) {
    int32_t result = repeat_turns(cycles);
    if (result >= 0) return result;
  }
  Run<true> r;
  r.load();
  int32_t before;
  uint32_t ppc, off;
  // Every handler ends in the one dispatch below: one indirect jump that the host predicts
  // from the opcodes before it. (A copy of it in every handler made the function's flow
  // graph 256 x 256 edges wide, which some compilers take many minutes over.)
#define H6280_NEXT goto next;
  goto head;
next:
  if (r.timer_on || r.rpc == ppc || r.icount <= 0) goto tail;
  before = r.icount;
  ppc = r.rpc;
  off = r.rpc - r.win_lo;
  if (off > 0x1FFB) goto head_window;
  r.fp = r.win + off;
  r.rpc++;
  goto *kOps[*r.fp++];
head:
  before = r.icount;
  ppc = r.rpc;
  off = r.rpc - r.win_lo;
  if (off > 0x1FFB) {
  head_window:
    r.win = h6280_read_page[r.rpc >> 13];
    r.win_lo = r.rpc & 0xE000;
    off = r.rpc & 0x1FFF;
    if (!r.win) off = r.win_lo = Run<true>::kNoWindow;
  }
  if (off <= 0x1FFB) {
    r.fp = r.win + off;
    r.rpc++;
    goto *kOps[*r.fp++];
  }
  {
    // Near the page's end or in the I/O page: byte by byte.
    r.save();
    Run<false> slow;
    slow.load();
    slow.dispatch(slow.fetch());
    slow.save();
    r.load();
    r.win_lo = Run<true>::kNoWindow;  // it may have been TAM
  }
tail: {
  const int32_t result = step_tail(r, cycles, before - r.icount, ppc);
  if (result >= 0) return result;
}
  goto head;
#define L(n) op_##n: r.icount -= h6280_cycles[n]; r.step<n>(); H6280_NEXT
  H6280_OPS
#undef L
#undef H6280_NEXT
}

void h6280_timer_write(int port, uint8_t value) {
  if (port == 0) {
    R.timer_load = R.timer_value = ((value & 0x7F) + 1) * 1024;
  } else if (port == 1) {
    if ((value & 1) && !(R.timer_status & 1)) R.timer_value = R.timer_load;
    R.timer_status = value & 1;
  }
}

uint8_t h6280_timer_read(int port) {
  if (port == 0) return uint8_t((R.timer_value / 1024) & 0x7F);
  if (port == 1) return R.timer_status & 1;
  return 0;
}

void h6280_irq_write(int port, uint8_t value) {
  if (port == 0) {
    R.irq_mask = value & 7;
    Run<false> r;
    r.load();
    r.check_irq();
    r.save();
  } else if (port == 1) {
    R.timer_ack = 1;
    R.timer_value = R.timer_load;
  }
}

uint8_t h6280_irq_read(int port) {
  if (port == 0) return R.irq_mask;
  if (port == 1)
    return uint8_t((R.irq_state[H6280_IRQ2] ? 1 : 0) | (R.irq_state[H6280_IRQ1] ? 2 : 0) |
                   (R.irq_state[H6280_TIMER] ? 4 : 0));
  return 0;
}
