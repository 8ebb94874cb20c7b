// The HuC6280 interpreter's working parts, shared by its two source files: h6280.cpp (the
// exact form of each instruction, the watch over loops and the counting of their turns,
// interrupts and timer) and h6280_run.cpp (the run loop). Nothing outside core/cpu/huc6280/
// includes this file.
#pragma once
#include <cstdint>
#include <cstring>
#include <utility>

#include "checked.h"
#include "cpu/huc6280/h6280.h"

// The instructions' parts are forced inline into the run loop; checked builds (checked.h)
// leave that to the compiler, which otherwise spends minutes on the instrumented loop.
#if QZ_CHECKED_BUILD
#define AI inline
#else
#define AI inline __attribute__((always_inline))
#endif

// The base cost of each opcode, in cycles.
#define H6280_CYCLES \
  8, 7, 3, 4, 6, 4, 6, 7, 3, 2, 2, 2, 7, 5, 7, 6,  /* 0x */ \
  2, 7, 7, 4, 6, 4, 6, 7, 2, 5, 2, 2, 7, 5, 7, 6,  /* 1x */ \
  7, 7, 3, 4, 4, 4, 6, 7, 4, 2, 2, 2, 5, 5, 7, 6,  /* 2x */ \
  2, 7, 7, 2, 4, 4, 6, 7, 2, 5, 2, 2, 5, 5, 7, 6,  /* 3x */ \
  7, 7, 3, 4, 8, 4, 6, 7, 3, 2, 2, 2, 4, 5, 7, 6,  /* 4x */ \
  2, 7, 7, 5, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,  /* 5x */ \
  7, 7, 2, 2, 4, 4, 6, 7, 4, 2, 2, 2, 7, 5, 7, 6,  /* 6x */ \
  2, 7, 7, 11, 4, 4, 6, 7, 2, 5, 4, 2, 7, 5, 7, 6,  /* 7x */ \
  4, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6,  /* 8x */ \
  2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,  /* 9x */ \
  2, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6,  /* Ax */ \
  2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,  /* Bx */ \
  2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6,  /* Cx */ \
  2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,  /* Dx */ \
  2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6,  /* Ex */ \
  2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 4, 2, 2, 5, 7, 6,  /* Fx */

namespace h6280_impl {

static constexpr h6280_regs_t &R = h6280_regs;


// N and Z of each result byte.
struct NzTable {
  uint8_t v[256];
  constexpr NzTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = uint8_t((i & 0x80) | (i ? 0 : H6280_Z));
  }
};
inline constexpr NzTable kNz;
inline constexpr uint8_t kCycles[256] = {H6280_CYCLES};

// ---- the watch over one turn of a loop ----------------------------------------------------
// While on, the exact form notes every byte of writable memory that an instruction reads or
// writes, with its value before the first access; after each instruction the bytes that
// changed are logged. The turn repeats only if every byte is back at its first value at its
// end.
constexpr int kTurnBytes = 192, kTurnChanges = 256, kTurnSteps = 128;
enum : uint8_t { kRead = 1, kWrite = 2 };  // how an instruction touches a byte
struct Change {
  uint8_t step, byte, value;
};
struct Watch {
  bool on = false;
  bool spoilt = false;  // something the turn did or met keeps it from repeating
  uint8_t sets = 0;     // the instruction formed a zero-page address (1), an address (2)
  int bytes = 0, changes = 0;
  int cur = 0;          // the step being run
  uint8_t *at[kTurnBytes];
  uint8_t first[kTurnBytes], now[kTurnBytes];
  uint8_t how[kTurnSteps][kTurnBytes];  // kRead | kWrite of each byte in each step
  Change change[kTurnChanges];
  void note(uint8_t *p, uint8_t what) {
    int i = 0;
    while (i < bytes && at[i] != p) i++;
    if (i == bytes) {
      if (bytes == kTurnBytes) { spoilt = true; return; }
      at[bytes] = p;
      first[bytes] = now[bytes] = *p;
      bytes++;
    }
    how[cur][i] |= what;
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
extern Watch W;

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
  uint8_t *ram;       // hes_ram, which no instruction moves
  const uint8_t *fp;  // kFast: the next instruction byte
  uint32_t timer_on;  // bit 0 of the timer control, as last seen
  // The run loop's window: the logical page starting at win_lo, read through win;
  // kNoWindow after TAM, so that the next instruction looks the page up again.
  static constexpr uint32_t kNoWindow = 0x80000000u;
  uint32_t win_lo = kNoWindow;
  const uint8_t *win = nullptr;
  // kFast: the timer is counted down lazily. R.timer_value is its value when icount was
  // t_icount; while it runs, it has gone down by what icount has since. The run loop takes
  // its exact tail whenever icount reaches stop: the call's end (0) or, with the timer
  // running and armed, the instruction that makes it underflow.
  int32_t before = 0;   // icount before the running instruction
  int32_t t_icount = 0;
  int32_t stop = 0;
  bool rti = false;     // kFast: the instruction was RTI

  AI void load() {
    ram = hes_ram;
    rpc = R.pc; ra = R.a; rx = R.x; ry = R.y; rp = R.p; rs = R.s;
    icount = h6280_icount;
    timer_on = R.timer_status & 1;
  }
  AI void save() {
    R.pc = rpc; R.a = ra; R.x = rx; R.y = ry; R.p = rp; R.s = rs;
    h6280_icount = icount;
  }
  // Around a machine hook: what it can see or change (the interrupt entry it may cause).
  // A hook sees the timer as it was before the running instruction, whose cost is
  // taken at its end whatever the hook does.
  AI void hook_save() {
    R.pc = rpc; R.p = rp; R.s = rs;
    if constexpr (kFast) timer_sync(before);
  }
  AI void hook_load() {
    rpc = R.pc; rp = R.p; rs = R.s; timer_on = R.timer_status & 1;
    if constexpr (kFast) timer_stop();
  }
  // kFast: R.timer_value brought to what it is at icount at (at >= icount).
  AI void timer_sync(int32_t at) {
    if (timer_on) R.timer_value -= t_icount - at;
    t_icount = at;
  }
  AI void timer_stop() {
    stop = 0;
    if (timer_on && R.timer_ack) {
      int32_t under = t_icount - R.timer_value;  // icount where the timer reaches 0
      if (under > 0) stop = under;
    }
  }

// ---- memory -----------------------------------------------------------------
AI uint8_t rd(uint16_t a) {
  const uint8_t *p = h6280_read_page[a >> 13];
  if (p) {
    if constexpr (!kFast)
      if (W.on && h6280_write_page[a >> 13] == p) W.note(h6280_write_page[a >> 13] + (a & 0x1FFF), kRead);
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
      if (W.on && p != hes_discard_page) W.note(p + (a & 0x1FFF), kWrite);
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
    if (W.on && h6280_write_page[a >> 13] == p) W.note(h6280_write_page[a >> 13] + (a & 0x1FFF), kRead);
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
AI void watch(uint8_t *p, uint8_t what) {
  if constexpr (!kFast)
    if (W.on) W.note(p, what);
}
AI void formed(uint8_t what) {
  if constexpr (!kFast) W.sets |= what;
}
AI uint8_t &zpage(uint8_t n) { R.zp = n; formed(1); watch(&ram[n], kRead | kWrite); return ram[n]; }
AI void push(uint8_t v) { watch(&ram[0x100 + rs], kWrite); ram[0x100 + rs] = v; rs = (rs - 1) & 0xFF; }
AI uint8_t pull() { rs = (rs + 1) & 0xFF; watch(&ram[0x100 + rs], kRead); return ram[0x100 + rs]; }
AI uint16_t vector(uint16_t a) { return uint16_t(rd(a) | (rd(uint16_t(a + 1)) << 8)); }

// ---- addressing -------------------------------------------------------------
AI uint16_t zp_pointer(uint8_t n) {
  R.zp = n;
  formed(1);
  watch(&ram[n], kRead);
  watch(&ram[uint8_t(n + 1)], kRead);
  return uint16_t(ram[n] | (ram[uint8_t(n + 1)] << 8));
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
    uint8_t &m = ram[rx];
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

  // Each opcode's instruction, its base cost not charged: op_0x00() .. op_0xFF().
#define OP(n) AI void op_##n() {
#define END }
#include "cpu/huc6280/h6280_ops.inc"
#undef END
#undef OP

  // The exact form: one instruction, its base cost charged first (h6280.cpp).
  void dispatch(uint8_t op);
};

// Every opcode once: L(n) for each.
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

// Between instructions, with the registers in h6280_regs and h6280_icount (h6280.cpp).
// The known loop's turns counted from here on: the call's result when it ended, -1 when
// it goes on, -2 when the loop does not apply. When the call ends counting, up to `more`
// calls after it are counted too, as h6280_execute_lines asks.
int32_t count_turns(int32_t cycles, int more);
// h6280_execute_lines: the calls after the running one that count_turns may count too (0
// once the machine has called h6280_end_lines), and those it counted.
extern int g_more_lines, g_lines_counted;
// Before the run loop: the known turn, or a watch for one now and then (same results).
int32_t repeat_turns(int32_t cycles);
// Whether a loop is known whose first instruction is at pc.
bool turn_may_start(uint32_t pc);
// One instruction in the exact form.
void step_exact();
// The call's instructions one by one in the exact form, nothing counted (h6280_count_turns
// off: the reference the run loop and the counting are tested against).
int32_t exact_run(int32_t cycles);
// Whether pc holds BRA or JMP to itself, read from a memory page: its cost (0 when not).
int self_jump_cost(uint16_t pc);

}  // namespace h6280_impl
