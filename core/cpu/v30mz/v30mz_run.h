// Inside the V30MZ interpreter: the processor state, the tables and the run (Run) that the
// three run loops share: the byte-wise step (v30mz.cpp), and the windowed forms with one
// shared dispatch (v30mz_shared.cpp) and with a dispatch after every opcode
// (v30mz_threaded.cpp), each in its own file so that each compiles in reasonable time.
#pragma once
#include "cpu/v30mz/v30mz.h"

#include <cstring>

#include "checked.h"

// The run loop's flags and counters are separate scalars; packing them into vector
// registers (as the vectoriser likes to) costs shuffles on every instruction.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-slp-vectorize")
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte registers assume a little-endian host");

namespace v30mz_internal {

// The run loop's helpers are forced inline where checked.h says so.
#define AI QZ_HOT_INLINE

constexpr int kMaxPrefixes = 15;      // prefix bytes one step may consume
constexpr uint32_t kMargin = 64;      // bytes a step may fetch at most, with room to spare
constexpr uint32_t kNoWindow = 0x80000000u;

// What aux and over wait for (Run::lz): nothing (they, zero and parity hold the flags), or
// the operands of an addition or subtraction of bytes or words (increments and decrements
// add or subtract 1), or a logic operation (both clear). While they wait, zero and parity
// are stale and ZF and PF come from sign, which holds the result.
enum : uint32_t { kFlagsSet = 0, kAdd8, kAdd16, kSub8, kSub16, kLogic };

// The state a run keeps in locals; the register file (Run points at a local copy) and IP
// (the windowed form derives it from the fetch pointer) apart. lz, la, lb: the flags that
// wait (Run::settle). ea_linear is the last address formed: the register forms of LES,
// LDS, BOUND and the far indirect jumps read beside it. wasted: cycles of the present
// run's steps that ran nothing real.
#define V30_STATE(X)                                                                         \
  X(int32_t, sign) X(int32_t, zero) X(int32_t, parity) /* SF: sign < 0; ZF: zero == 0 */   \
  X(uint32_t, carry) X(uint32_t, aux) X(uint32_t, over) /* set when non-zero */             \
  X(uint32_t, lz) X(uint32_t, la) X(uint32_t, lb)                                           \
  X(int32_t, remaining) X(int32_t, wasted) X(uint32_t, ea_linear)

struct Cpu {
  uint16_t r[12];  // AW CW DW BW SP BP IX IY ES CS SS DS
  uint16_t spare[4];
  uint32_t ip;
#define X(type, name) type name;
  V30_STATE(X)
#undef X
  // Read and written here directly: seldom used.
  uint32_t useful;  // cycles of steps that ran a real instruction, since the last clear
  uint8_t tf, ifl, df;
  bool lock;  // idle shortcuts off
  int32_t requested;
};
extern Cpu C;  // v30mz.cpp

struct Tables {
  uint8_t parity[256];  // 1: even number of bits
  uint8_t reg_b[256], rm_b[256];  // byte offsets of the byte registers in the register file
  uint8_t prefix[256];  // segment and repeat prefixes
  constexpr Tables() : parity(), reg_b(), rm_b(), prefix() {
    constexpr uint8_t byte_off[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    for (int i = 0; i < 256; i++) {
      int bits = 0;
      for (int b = 0; b < 8; b++) bits += (i >> b) & 1;
      parity[i] = (bits & 1) ? 0 : 1;
      reg_b[i] = byte_off[(i >> 3) & 7];
      rm_b[i] = byte_off[i & 7];
      prefix[i] = i == 0x26 || i == 0x2E || i == 0x36 || i == 0x3E || i == 0xF2 || i == 0xF3 ||
                  i == 0x64 || i == 0x65;
    }
  }
};
inline constexpr Tables kT;

// Case labels for every ModRM byte with the mod and r/m fields of b.
#define V30_REG_CASES(b)                                                                      \
  case (b): case (b) + 0x08: case (b) + 0x10: case (b) + 0x18: case (b) + 0x20: case (b) + 0x28: \
  case (b) + 0x30: case (b) + 0x38:

AI bool is_segment_prefix(uint8_t op) { return op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E; }
AI int segment_of(uint8_t op) { return V30_ES + ((op >> 3) & 3); }
AI bool is_repeat_prefix(uint8_t op) { return op == 0xF2 || op == 0xF3 || op == 0x64 || op == 0x65; }
AI bool is_string_op(uint8_t op) {
  return (op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF) || (op >= 0x6C && op <= 0x6F);
}
// Whether the opcode kOp (-1: any) is one of kOps.
template <int kOp, int... kOps>
constexpr bool op_is() { return kOp < 0 || ((kOp == kOps) || ...); }
inline uint8_t bcd_value(uint8_t b) { return uint8_t((b >> 4) * 10 + (b & 0x0F)); }
inline uint8_t bcd_byte(uint32_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// kFast: instruction bytes through the code window (fp), which the caller has checked.
template <bool kFast>
struct Run {
  uint16_t *r;  // the register file, a local array of the caller
#define X(type, name) type name;
  V30_STATE(X)
#undef X
  uint32_t ip = 0;  // the byte-wise form's IP; the windowed form's only in refill
  // Per step.
  bool override_on = false;
  uint32_t override_base = 0;
  // The code window: IPs win_lo to win_lo + win_span read from win[ip - win_lo].
  uint32_t win_lo = kNoWindow, win_span = 0;
  const uint8_t *win = nullptr;
  // kFast: the next instruction byte, at IP + ipbase; from fp_end on (0: no window) the
  // window has to be opened again.
  const uint8_t *fp = nullptr;
  uintptr_t ipbase = 0, fp_end = 0;

  explicit Run(uint16_t *regs) : r(regs) {}

  AI uint32_t get_ip() {
    if constexpr (kFast) return uint32_t(uintptr_t(fp) - ipbase);
    return ip;
  }
  // v below 0x10000. A jump out of the window closes it.
  AI void set_ip(uint32_t v) {
    if constexpr (kFast) {
      fp = reinterpret_cast<const uint8_t *>(ipbase + v);
      if (v - win_lo > win_span) fp_end = 0;
    } else {
      ip = v;
    }
  }
  // IP + d (16 bits wide); in the window the fetch pointer just moves.
  AI void jump_by(int32_t d) {
    if constexpr (kFast) {
      const uintptr_t to = uintptr_t(fp) + uintptr_t(intptr_t(d));
      fp = reinterpret_cast<const uint8_t *>(to);
      if (__builtin_expect(to - uintptr_t(win) > win_span, 0)) set_ip(uint16_t(get_ip()));
    } else {
      ip = uint16_t(ip + d);
    }
  }
  // Opens the window around the present IP; false when it cannot be opened (see
  // open_window), and then the step has to go byte by byte.
  AI bool refill() {
    ip = get_ip();
    if (!open_window()) return false;
    ipbase = uintptr_t(win) - win_lo;
    fp = win + (ip - win_lo);
    fp_end = uintptr_t(win) + win_span + 1;
    return true;
  }

  AI void load() {
    std::memcpy(r, C.r, sizeof C.r);
#define X(type, name) name = C.name;
    V30_STATE(X)
#undef X
    if constexpr (kFast) {
      fp = reinterpret_cast<const uint8_t *>(ipbase + C.ip);
      fp_end = 0;  // a hook may have remapped the pages or moved CS
    } else {
      ip = C.ip;
    }
  }
  AI void save() {
    std::memcpy(C.r, r, sizeof C.r);
#define X(type, name) C.name = name;
    V30_STATE(X)
#undef X
    C.ip = get_ip();
  }

  // ---- registers -----------------------------------------------------------------
  AI uint8_t r8(int off) { return reinterpret_cast<const uint8_t *>(r)[off]; }
  AI void set_r8(int off, uint8_t v) { reinterpret_cast<uint8_t *>(r)[off] = v; }
  AI uint32_t seg(int s) { return uint32_t(r[s]) << 4; }
  AI void set_cs(uint16_t v) {
    r[V30_CS] = v;
    if constexpr (kFast) fp_end = 0;
  }

  // ---- flags ---------------------------------------------------------------------
  AI bool CF() { return carry != 0; }
  AI bool ZF() { return (lz != kFlagsSet ? sign : zero) == 0; }
  AI bool SF() { return sign < 0; }
  AI bool PF() { return kT.parity[(lz != kFlagsSet ? sign : parity) & 0xFF] != 0; }
  AI bool AF() { settle(); return aux != 0; }
  AI bool OF() { settle(); return over != 0; }
  // Works out AF, OF, ZF and PF of the last operation that left them waiting; the low bits
  // of its result are those of sign. Code that writes sign, zero, parity, aux or over by
  // itself settles first.
  AI void settle() {
    const uint32_t res = uint32_t(sign);
    if (lz == kFlagsSet) return;
    zero = parity = sign;
    switch (lz) {
      case kAdd8: over = (la ^ res) & (lb ^ res) & 0x80; break;
      case kAdd16: over = (la ^ res) & (lb ^ res) & 0x8000; break;
      case kSub8: over = (la ^ lb) & (la ^ res) & 0x80; break;
      case kSub16: over = (la ^ lb) & (la ^ res) & 0x8000; break;
      default: over = aux = 0; lz = kFlagsSet; return;
    }
    aux = (la ^ lb ^ res) & 0x10;
    lz = kFlagsSet;
  }
  // The result's sign, zero and parity source, and what AF and OF wait for.
  AI void wait_flags(uint32_t kind, uint32_t a, uint32_t b, int32_t res) {
    lz = kind;
    la = a;
    lb = b;
    sign = res;
  }
  AI void szp8(uint32_t v) { sign = zero = parity = int8_t(v); }
  AI void szp16(uint32_t v) { sign = zero = parity = int16_t(v); }

  AI uint16_t flags_word() {
    return uint16_t((CF() ? V30_CF : 0) | (PF() ? V30_PF : 0) | (AF() ? V30_AF : 0) |
                    (ZF() ? V30_ZF : 0) | (SF() ? V30_SF : 0) | (C.tf ? V30_TF : 0) |
                    (C.ifl ? V30_IF : 0) | (C.df ? V30_DF : 0) | (OF() ? V30_OF : 0));
  }
  AI void load_flags(uint16_t w) {
    carry = w & V30_CF;
    parity = (w & V30_PF) ? 0 : 1;
    aux = w & V30_AF;
    zero = (w & V30_ZF) ? 0 : 1;
    sign = (w & V30_SF) ? -1 : 0;
    C.tf = (w >> 8) & 1;
    C.ifl = (w >> 9) & 1;
    C.df = (w >> 10) & 1;
    over = w & V30_OF;
    lz = kFlagsSet;
  }

  // ---- bus -------------------------------------------------------------------------
  AI uint8_t rd8(uint32_t a) {
    const uint8_t *p = wsr_read_page[(a >> 16) & 0x0F];
    return p ? p[a & 0xFFFF] : 0xFF;
  }
  AI void wr8(uint32_t a, uint8_t v) {
    a &= 0xFFFFF;
    uint8_t *p = wsr_write_page[a >> 16];
    if (p && a - wsr_write_watch >= 64) {
      p[a & 0xFFFF] = v;
    } else {
      save();
      wsr_mem_write(a, v);
      load();
    }
  }
  AI uint16_t rd16(uint32_t a) {
    const uint8_t *p = wsr_read_page[(a >> 16) & 0x0F];
    const uint32_t o = a & 0xFFFF;
    if (p && o != 0xFFFF) {  // both bytes in one page
      uint16_t v;
      std::memcpy(&v, p + o, 2);
      return v;
    }
    return uint16_t(rd8(a) | (rd8(a + 1) << 8));
  }
  AI void wr16(uint32_t a, uint16_t v) {
    a &= 0xFFFFF;
    uint8_t *p = wsr_write_page[a >> 16];
    const uint32_t o = a & 0xFFFF;
    if (p && o != 0xFFFF && a + 1 - wsr_write_watch >= 65) {  // neither byte watched
      std::memcpy(p + o, &v, 2);
      return;
    }
    wr8(a, uint8_t(v));
    wr8(a + 1, uint8_t(v >> 8));
  }
  AI int32_t port_in(uint32_t port) {
    save();
    int32_t v = wsr_port_read(port);
    load();
    return v;
  }
  AI uint16_t port_in16(uint32_t port) {
    uint16_t lo = uint16_t(port_in(port) & 0xFF);
    return uint16_t(lo | ((port_in((port + 1) & 0xFF) & 0xFF) << 8));
  }
  AI void port_out(uint32_t port, uint8_t v) {
    save();
    wsr_port_write(port, v);
    load();
  }

  AI uint8_t fetch8() {
    if constexpr (kFast) return *fp++;
    uint8_t v = rd8(seg(V30_CS) + ip);
    ip = (ip + 1) & 0xFFFF;
    return v;
  }
  AI uint16_t fetch16() {
    if constexpr (kFast) {
      uint16_t v;
      std::memcpy(&v, fp, 2);
      fp += 2;
      return v;
    }
    uint16_t lo = fetch8();
    return uint16_t(lo | (fetch8() << 8));
  }
  // Opens the window around IP; false when IP's page is unmapped or IP is too near the
  // page's end or the segment's.
  AI bool open_window() {
    const uint32_t lin = seg(V30_CS) + ip;
    const uint8_t *p = wsr_read_page[(lin >> 16) & 0x0F];
    const uint32_t at = lin & 0xFFFF, last = 0xFFFF - kMargin;
    if (!p || at > last || ip > last) return false;
    const uint32_t back = at < ip ? at : ip;
    const uint32_t ahead = last - (at > ip ? at : ip);
    win_lo = ip - back;
    win_span = back + ahead;
    win = p + (at - back);
    return true;
  }

  AI void clk(int n) { remaining -= n; }

  AI void push(uint16_t v) {
    r[V30_SP] = uint16_t(r[V30_SP] - 2);
    wr16(seg(V30_SS) + r[V30_SP], v);
  }
  AI uint16_t pop() {
    uint16_t v = rd16(seg(V30_SS) + r[V30_SP]);
    r[V30_SP] = uint16_t(r[V30_SP] + 2);
    return v;
  }
  // Data segment of the string source, XLAT and the accumulator moves.
  // The windowed form runs no prefixed instruction, so has no override.
  AI uint32_t data_base(int def) {
    if constexpr (kFast) return seg(def);
    return override_on ? override_base : seg(def);
  }

  // ---- effective addresses -----------------------------------------------------------
  // Forms the address of a memory operand (m below 0xC0) in ea_linear; returns its offset.
  // Each form adds its own default segment. The switch covers every byte (the register
  // forms, never passed, as mod 0) so that it needs no range check.
  AI uint16_t calc_ea(uint8_t m) {
    uint16_t off;
    switch (m) {
#define EA_DS(off_expr) off = uint16_t(off_expr); ea_linear = data_base(V30_DS) + off; break;
#define EA_SS(off_expr) off = uint16_t(off_expr); ea_linear = data_base(V30_SS) + off; break;
#define EA_MOD(MOD, RM) V30_REG_CASES((MOD) + (RM))
#define EA_FORMS(MOD, DISP)                                             \
      EA_MOD(MOD, 0) EA_DS(r[V30_BW] + r[V30_IX] DISP)                 \
      EA_MOD(MOD, 1) EA_DS(r[V30_BW] + r[V30_IY] DISP)                 \
      EA_MOD(MOD, 2) EA_SS(r[V30_BP] + r[V30_IX] DISP)                 \
      EA_MOD(MOD, 3) EA_SS(r[V30_BP] + r[V30_IY] DISP)                 \
      EA_MOD(MOD, 4) EA_DS(r[V30_IX] DISP)                             \
      EA_MOD(MOD, 5) EA_DS(r[V30_IY] DISP)                             \
      EA_MOD(MOD, 7) EA_DS(r[V30_BW] DISP)
      EA_MOD(0xC0, 0) EA_MOD(0xC0, 1) EA_MOD(0xC0, 2) EA_MOD(0xC0, 3) EA_MOD(0xC0, 4)
      EA_MOD(0xC0, 5) EA_MOD(0xC0, 6) EA_MOD(0xC0, 7)
      EA_FORMS(0x00, )
      EA_FORMS(0x40, + int8_t(fetch8()))
      EA_FORMS(0x80, + fetch16())
      EA_MOD(0x00, 6) EA_DS(fetch16())
      EA_MOD(0x40, 6) EA_SS(r[V30_BP] + int8_t(fetch8()))
      EA_MOD(0x80, 6) EA_SS(r[V30_BP] + fetch16())
#undef EA_FORMS
#undef EA_MOD
#undef EA_SS
#undef EA_DS
    }
    return off;
  }

  AI static bool is_reg(uint8_t m) { return m >= 0xC0; }
  AI uint8_t get_rm8(uint8_t m) {
    if (is_reg(m)) return r8(kT.rm_b[m]);
    calc_ea(m);
    return rd8(ea_linear);
  }
  AI uint16_t get_rm16(uint8_t m) {
    if (is_reg(m)) return r[m & 7];
    calc_ea(m);
    return rd16(ea_linear);
  }
  // Writes back to the operand that get_rm* just read.
  AI void put_rm8(uint8_t m, uint8_t v) {
    if (is_reg(m)) set_r8(kT.rm_b[m], v);
    else wr8(ea_linear, v);
  }
  AI void put_rm16(uint8_t m, uint16_t v) {
    if (is_reg(m)) r[m & 7] = v;
    else wr16(ea_linear, v);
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
  AI static int costm(uint8_t m, int reg_cost, int mem_cost) { return is_reg(m) ? reg_cost : mem_cost; }
  AI static int reg_w(uint8_t m) { return (m >> 3) & 7; }

  // ---- arithmetic --------------------------------------------------------------------
  AI uint32_t add8(uint32_t a, uint32_t b) {
    uint32_t res = a + b;
    carry = res & 0x100;
    wait_flags(kAdd8, a, b, int8_t(res));
    return res & 0xFF;
  }
  AI uint32_t add16(uint32_t a, uint32_t b) {
    uint32_t res = a + b;
    carry = res & 0x10000;
    wait_flags(kAdd16, a, b, int16_t(res));
    return res & 0xFFFF;
  }
  AI uint32_t sub8(uint32_t a, uint32_t b) {
    uint32_t res = a - b;
    carry = res & 0x100;
    wait_flags(kSub8, a, b, int8_t(res));
    return res & 0xFF;
  }
  AI uint32_t sub16(uint32_t a, uint32_t b) {
    uint32_t res = a - b;
    carry = res & 0x10000;
    wait_flags(kSub16, a, b, int16_t(res));
    return res & 0xFFFF;
  }
  AI uint32_t logic8(uint32_t v) { carry = 0; lz = kLogic; sign = int8_t(v); return v & 0xFF; }
  AI uint32_t logic16(uint32_t v) { carry = 0; lz = kLogic; sign = int16_t(v); return v & 0xFFFF; }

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
      case 7: sub8(a, b); return a;
      default: __builtin_unreachable();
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
      case 7: sub16(a, b); return a;
      default: __builtin_unreachable();
    }
  }

  AI uint32_t inc_dec(uint32_t v, bool dec, bool word) {
    uint32_t n = (dec ? v - 1 : v + 1) & (word ? 0xFFFF : 0xFF);
    // AF and OF as for adding or subtracting 1 (OF set only on the step past the sign).
    wait_flags(dec ? (word ? kSub16 : kSub8) : (word ? kAdd16 : kAdd8), v, 1,
               word ? int16_t(n) : int8_t(n));
    return n;
  }

  // Shifts and rotations: kind = reg field, count already reduced; word selects the width.
  // counted = 0xD2/0xD3/0xC0/0xC1 rules (otherwise the count-1 rules of 0xD0/0xD1).
  AI uint32_t shift(int kind, uint32_t v, uint32_t count, bool word, bool counted) {
    const uint32_t bits = word ? 16 : 8, top = 1u << (bits - 1), mask = (1u << bits) - 1;
    if (kind == 6 || count == 0) return v;
    settle();
    uint32_t res = v;
    switch (kind) {
      case 0:  // ROL
        for (uint32_t i = 0; i < count; i++) { carry = res & top; res = ((res << 1) | (carry ? 1 : 0)) & mask; }
        if (!counted) over = (v ^ res) & top;
        return res;
      case 1:  // ROR
        for (uint32_t i = 0; i < count; i++) { carry = res & 1; res = (res >> 1) | (carry ? top : 0); }
        if (!counted) over = (v ^ res) & top;
        return res;
      case 2:  // RCL
        for (uint32_t i = 0; i < count; i++) {
          uint32_t c = CF() ? 1 : 0;
          carry = res & top;
          res = ((res << 1) | c) & mask;
        }
        if (!counted) over = (v ^ res) & top;
        return res;
      case 3:  // RCR
        for (uint32_t i = 0; i < count; i++) {
          uint32_t c = CF() ? top : 0;
          carry = res & 1;
          res = (res >> 1) | c;
        }
        if (!counted) over = (v ^ res) & top;
        return res;
      case 4: {  // SHL
        uint64_t wide = uint64_t(v) << count;
        carry = uint32_t((wide >> bits) & 1);
        res = uint32_t(wide) & mask;
        if (!counted) over = (v ^ res) & top;
        aux = 1;
        if (word) szp16(res); else szp8(res);
        return res;
      }
      case 5:  // SHR
        carry = count <= 32 ? (uint32_t(uint64_t(v) >> (count - 1)) & 1) : 0;
        if (!counted) over = v & top;
        res = uint32_t(uint64_t(v) >> count);
        aux = 1;
        if (word) szp16(res); else szp8(res);
        return res;
      default: {  // SAR
        int64_t sv = word ? int16_t(v) : int8_t(v);
        carry = uint32_t((sv >> (count - 1)) & 1);
        res = uint32_t(sv >> count) & mask;
        if (!counted) {
          over = 0;
          if (word) aux = 1;
        }
        if (word) szp16(res); else szp8(res);
        return res;
      }
    }
  }

  // ---- interrupts --------------------------------------------------------------------
  AI void enter(uint32_t address) {
    push(flags_word());
    clk(2);
    C.ifl = C.tf = 0;
    uint16_t new_ip = rd16(address), cs = rd16(address + 2);
    push(r[V30_CS]);
    push(uint16_t(get_ip()));
    set_cs(cs);
    set_ip(new_ip);
  }
  AI void check_irq() {
    if (!C.ifl) return;
    save();
    int32_t a = wsr_irq_vector();
    load();
    if (a != -1) enter(uint32_t(a));
  }

  // ---- string instructions -------------------------------------------------------------
  AI int step_of(bool word) { return (C.df ? -1 : 1) * (word ? 2 : 1); }
  // One element of a string instruction.
  AI void string_element(uint8_t op) {
    bool word = op & 1;
    int d = step_of(word);
    uint32_t src = data_base(V30_DS) + r[V30_IX];
    uint32_t dst = seg(V30_ES) + r[V30_IY];
    switch (op & 0xFE) {
      case 0xA4:  // MOVS
        if (word) wr16(dst, rd16(src)); else wr8(dst, rd8(src));
        r[V30_IX] = uint16_t(r[V30_IX] + d);
        r[V30_IY] = uint16_t(r[V30_IY] + d);
        break;
      case 0xA6:  // CMPS
        if (word) sub16(rd16(src), rd16(dst)); else sub8(rd8(src), rd8(dst));
        r[V30_IX] = uint16_t(r[V30_IX] + d);
        r[V30_IY] = uint16_t(r[V30_IY] + d);
        break;
      case 0xAA:  // STOS
        if (word) wr16(dst, r[V30_AW]); else wr8(dst, r8(0));
        r[V30_IY] = uint16_t(r[V30_IY] + d);
        break;
      case 0xAC:  // LODS
        if (word) r[V30_AW] = rd16(src); else set_r8(0, rd8(src));
        r[V30_IX] = uint16_t(r[V30_IX] + d);
        break;
      case 0xAE:  // SCAS
        if (word) sub16(r[V30_AW], rd16(dst)); else sub8(r8(0), rd8(dst));
        r[V30_IY] = uint16_t(r[V30_IY] + d);
        break;
      case 0x6C: {  // INS
        uint32_t port = r[V30_DW] & 0xFF;
        if (word) wr16(dst, port_in16(port));
        else wr8(dst, uint8_t(port_in(port)));
        r[V30_IY] = uint16_t(r[V30_IY] + d);
        break;
      }
      default: {  // OUTS
        uint32_t port = r[V30_DW] & 0xFF;
        if (word) {
          uint16_t v = rd16(src);
          port_out(port, uint8_t(v));
          port_out((port + 1) & 0xFF, uint8_t(v >> 8));
        } else {
          port_out(port, rd8(src));
        }
        r[V30_IX] = uint16_t(r[V30_IX] + d);
        break;
      }
    }
  }

  AI static int single_string_cost(uint8_t op) {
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
  AI void repeat(uint8_t prefix, uint8_t op, bool seg_read) {
    uint32_t n = r[V30_CW];
    const int kind = op & 0xFE;
    const bool compare = kind == 0xA6 || kind == 0xAE;
    const int which = kind == 0xA4 ? 0 : kind == 0xA6 ? 1 : kind == 0xAA ? 2 : kind == 0xAC ? 3
                      : kind == 0xAE ? 4 : kind == 0x6C ? 5 : 6;
    static constexpr int kRepCost[7] = {7, 10, 6, 6, 8, 6, 6};
    static constexpr int kRepneCost[7] = {5, 9, 3, 3, 9, 6, 7};
    static constexpr int kRepcCost[7] = {5, 6, 3, 3, 4, 6, 7};
    int start, element;
    bool yields;
    switch (prefix) {
      case 0xF3: start = 5; element = kRepCost[which]; yields = true; break;
      case 0xF2: start = compare ? 5 : 2; element = kRepneCost[which]; yields = compare; break;
      default: start = 2; element = kRepcCost[which]; yields = false; break;  // 0x64 REPNC, 0x65 REPC
    }
    clk(start);
    while (n > 0) {
      if (yields && remaining < 0) {
        set_ip(uint16_t(get_ip() - (seg_read ? 3 : 2)));
        break;
      }
      string_element(op);
      clk(element);
      n--;
      bool stop;
      if (prefix == 0xF3) stop = compare && !ZF();
      else if (prefix == 0xF2) stop = compare && ZF();
      else if (prefix == 0x64) stop = CF();
      else stop = !CF();
      if (stop) break;
    }
    r[V30_CW] = uint16_t(n);
  }

  // ---- the 0x0F group --------------------------------------------------------------
  AI void group_0f() {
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
          settle();
          zero = (v & mask) ? 1 : 0;
          carry = over = 0;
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
        settle();
        zero = 1;  // ZF starts set
        bool zf = true;
        for (uint32_t i = 0; i < count; i++) {
          uint32_t sa = data_base(V30_DS) + uint16_t(r[V30_IX] + i);
          uint32_t da = seg(V30_ES) + uint16_t(r[V30_IY] + i);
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
        carry = c;
        zero = zf ? 0 : 1;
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

  // ---- groups ------------------------------------------------------------------------
  AI void group_f6(bool word) {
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
        uint32_t res = (0 - v) & (word ? 0xFFFF : 0xFF);
        settle();
        carry = v != 0;
        if (word) { szp16(res); put_rm16(m, uint16_t(res)); } else { szp8(res); put_rm8(m, uint8_t(res)); }
        clk(costm(m, 1, 3));
        return;
      }
      case 4:
        settle();
        if (word) {
          uint32_t p = uint32_t(r[V30_AW]) * v;
          r[V30_AW] = uint16_t(p);
          r[V30_DW] = uint16_t(p >> 16);
          carry = over = r[V30_DW] != 0;
        } else {
          r[V30_AW] = uint16_t(r8(0) * v);
          carry = over = (r[V30_AW] >> 8) != 0;
        }
        clk(costm(m, 3, 4));
        return;
      case 5:
        settle();
        if (word) {
          int32_t p = int32_t(int16_t(r[V30_AW])) * int16_t(v);
          r[V30_AW] = uint16_t(p);
          r[V30_DW] = uint16_t(uint32_t(p) >> 16);
          carry = over = r[V30_DW] != 0;
        } else {
          int32_t p = int32_t(int8_t(r8(0))) * int8_t(v);
          r[V30_AW] = uint16_t(p);
          carry = over = (r[V30_AW] >> 8) != 0;
        }
        clk(costm(m, 3, 4));
        return;
      case 6: {
        int cost = word ? costm(m, 23, 24) : costm(m, 15, 16);
        if (v == 0) { clk(cost); enter(0); return; }
        if (word) {
          uint64_t dividend = (uint64_t(r[V30_DW]) << 16) | r[V30_AW];
          uint64_t q = dividend / v;
          if (q > 0xFFFF) { enter(0); return; }
          r[V30_AW] = uint16_t(q);
          r[V30_DW] = uint16_t(dividend % v);
        } else {
          uint32_t dividend = r[V30_AW];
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
          int64_t dividend = int32_t((uint32_t(r[V30_DW]) << 16) | r[V30_AW]);
          int64_t d = int16_t(v);
          int64_t q = dividend / d;
          if (q > 0xFFFF) { enter(0); return; }
          r[V30_AW] = uint16_t(q);
          r[V30_DW] = uint16_t(dividend % d);
        } else {
          int64_t dividend = int16_t(r[V30_AW]);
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

  AI void group_fe(bool word) {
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
        push(uint16_t(get_ip()));
        set_ip(target);
        clk(costm(m, 5, 6));
        return;
      }
      case 3: case 5: {
        uint16_t off = get_rm16(m);
        uint32_t at = (ea_linear & 0xF0000) | ((ea_linear + 2) & 0xFFFF);
        uint16_t sg = rd16(at);
        if (op == 3) {
          push(r[V30_CS]);
          push(uint16_t(get_ip()));
          clk(costm(m, 1, 12));
        } else {
          clk(costm(m, 1, 10));
        }
        set_cs(sg);
        set_ip(off);
        return;
      }
      case 4: set_ip(get_rm16(m)); clk(costm(m, 4, 5)); return;
      case 6: push(get_rm16(m)); clk(costm(m, 1, 2)); return;
      default: get_rm16(m); clk(10); return;
    }
  }

  AI void jcc(bool taken) {
    int8_t d = int8_t(fetch8());
    if (taken) { jump_by(d); clk(3); }
    else clk(1);
  }

  // ---- one instruction (no prefixes) -------------------------------------------------
  // What an instruction tells the step: kCharged, it charged at least one cycle on every
  // path (so a step begun with cycles left ends with fewer); kCheck, it may have charged
  // nothing; kPrefix (the windowed form only), op is a prefix and nothing ran.
  // kOp: the opcode as a constant (each threaded dispatch target has its own copy, which
  // holds only its case from the start), or -1 for the opcode in op_in. V30_ONLY names a
  // case's opcodes: in the copy for any other opcode the case is a bare return (never
  // reached), so that the 256 copies do not each compile the whole switch first.
  enum Outcome { kCheck, kCharged, kPrefix };
#define V30_ONLY(...) if constexpr (!op_is<kOp, __VA_ARGS__>()) return kCheck; else
#define V30_ONLY_RANGE(lo, hi) if constexpr (kOp >= 0 && (kOp < (lo) || kOp > (hi))) return kCheck; else
  template <int kOp = -1>
  AI Outcome execute_op(uint8_t op_in) {
    const uint8_t op = kOp < 0 ? op_in : uint8_t(kOp);
    switch (kOp < 0 ? op_in : uint8_t(kOp)) {
      // ALU forms, the operation a constant of each case
#define ALU_FORMS(K)                                                                          \
      case K * 8 + 0: V30_ONLY(K * 8 + 0) { uint8_t m = fetch8(); uint32_t a = get_rm8(m); uint32_t v = alu8(K, a, r8(kT.reg_b[m])); if (K != 7) put_rm8(m, uint8_t(v)); clk(costm(m, 1, 3)); return kCharged; } \
      case K * 8 + 1: V30_ONLY(K * 8 + 1) { uint8_t m = fetch8(); uint32_t a = get_rm16(m); uint32_t v = alu16(K, a, r[reg_w(m)]); if (K != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return kCharged; } \
      case K * 8 + 2: V30_ONLY(K * 8 + 2) { uint8_t m = fetch8(); uint32_t b = get_rm8(m); uint32_t v = alu8(K, r8(kT.reg_b[m]), b); if (K != 7) set_r8(kT.reg_b[m], uint8_t(v)); clk(costm(m, 1, 2)); return kCharged; } \
      case K * 8 + 3: V30_ONLY(K * 8 + 3) { uint8_t m = fetch8(); uint32_t b = get_rm16(m); uint32_t v = alu16(K, r[reg_w(m)], b); if (K != 7) r[reg_w(m)] = uint16_t(v); clk(costm(m, 1, 2)); return kCharged; } \
      case K * 8 + 4: V30_ONLY(K * 8 + 4) { uint32_t v = alu8(K, r8(0), fetch8()); if (K != 7) set_r8(0, uint8_t(v)); clk(1); return kCharged; } \
      case K * 8 + 5: V30_ONLY(K * 8 + 5) { uint32_t v = alu16(K, r[V30_AW], fetch16()); if (K != 7) r[V30_AW] = uint16_t(v); clk(1); return kCharged; }
      ALU_FORMS(0) ALU_FORMS(1) ALU_FORMS(2) ALU_FORMS(3) ALU_FORMS(4) ALU_FORMS(5) ALU_FORMS(6) ALU_FORMS(7)
#undef ALU_FORMS
      case 0x06: V30_ONLY(0x06) { push(r[V30_ES]); clk(2); return kCharged; }
      case 0x0E: V30_ONLY(0x0E) { push(r[V30_CS]); clk(2); return kCharged; }
      case 0x16: V30_ONLY(0x16) { push(r[V30_SS]); clk(2); return kCharged; }
      case 0x1E: V30_ONLY(0x1E) { push(r[V30_DS]); clk(2); return kCharged; }
      case 0x07: V30_ONLY(0x07) { r[V30_ES] = pop(); clk(3); return kCharged; }
      case 0x17: V30_ONLY(0x17) { r[V30_SS] = pop(); C.lock = true; clk(3); return kCharged; }
      case 0x1F: V30_ONLY(0x1F) { r[V30_DS] = pop(); clk(3); return kCharged; }
      case 0x0F: V30_ONLY(0x0F) { group_0f(); return kCheck; }
      case 0x27: case 0x2F: V30_ONLY(0x27, 0x2F) {  // DAA, DAS
        uint8_t al = r8(0);
        bool sub = op == 0x2F;
        if (AF() || (al & 0x0F) > 9) { al = uint8_t(sub ? al - 6 : al + 6); aux = 1; }
        if (CF() || al > 0x9F) { al = uint8_t(sub ? al - 0x60 : al + 0x60); carry = 1; }
        set_r8(0, al);
        szp8(al);
        clk(10);
        return kCharged;
      }
      case 0x37: case 0x3F: V30_ONLY(0x37, 0x3F) {  // AAA, AAS
        uint8_t al = r8(0);
        if (AF() || (al & 0x0F) > 9) {
          set_r8(0, uint8_t(op == 0x37 ? al + 6 : al - 6));
          set_r8(1, uint8_t(op == 0x37 ? r8(1) + 1 : r8(1) - 1));
          aux = carry = 1;
        } else {
          aux = carry = 0;
        }
        set_r8(0, r8(0) & 0x0F);
        clk(9);
        return kCharged;
      }
      case 0x40 ... 0x4F: V30_ONLY_RANGE(0x40, 0x4F) {
        int i = op & 7;
        r[i] = uint16_t(inc_dec(r[i], op >= 0x48, true));
        clk(1);
        return kCharged;
      }
      case 0x50 ... 0x57: V30_ONLY_RANGE(0x50, 0x57) {
        if (op == 0x54) { r[V30_SP] = uint16_t(r[V30_SP] - 2); wr16(seg(V30_SS) + r[V30_SP], r[V30_SP]); }
        else push(r[op & 7]);
        clk(1);
        return kCharged;
      }
      case 0x58 ... 0x5F: V30_ONLY_RANGE(0x58, 0x5F) {
        uint16_t v = pop();
        r[op & 7] = op == 0x5C ? uint16_t(v + 2) : v;
        clk(1);
        return kCharged;
      }
      case 0x70: V30_ONLY(0x70) { jcc(OF()); return kCharged; }
      case 0x71: V30_ONLY(0x71) { jcc(!OF()); return kCharged; }
      case 0x72: V30_ONLY(0x72) { jcc(CF()); return kCharged; }
      case 0x73: V30_ONLY(0x73) { jcc(!CF()); return kCharged; }
      case 0x74: V30_ONLY(0x74) { jcc(ZF()); return kCharged; }
      case 0x75: V30_ONLY(0x75) { jcc(!ZF()); return kCharged; }
      case 0x76: V30_ONLY(0x76) { jcc(CF() || ZF()); return kCharged; }
      case 0x77: V30_ONLY(0x77) { jcc(!CF() && !ZF()); return kCharged; }
      case 0x78: V30_ONLY(0x78) { jcc(SF()); return kCharged; }
      case 0x79: V30_ONLY(0x79) { jcc(!SF()); return kCharged; }
      case 0x7A: V30_ONLY(0x7A) { jcc(PF()); return kCharged; }
      case 0x7B: V30_ONLY(0x7B) { jcc(!PF()); return kCharged; }
      case 0x7C: V30_ONLY(0x7C) { jcc((SF() != OF()) && !ZF()); return kCharged; }
      case 0x7D: V30_ONLY(0x7D) { jcc((SF() == OF()) || ZF()); return kCharged; }
      case 0x7E: V30_ONLY(0x7E) { jcc(ZF() || (SF() != OF())); return kCharged; }
      case 0x7F: V30_ONLY(0x7F) { jcc(!ZF() && (SF() == OF())); return kCharged; }
      case 0x91 ... 0x97: V30_ONLY_RANGE(0x91, 0x97) { uint16_t t = r[V30_AW]; r[V30_AW] = r[op & 7]; r[op & 7] = t; clk(3); return kCharged; }
      case 0xB0 ... 0xB7: V30_ONLY_RANGE(0xB0, 0xB7) { static constexpr int off[8] = {0, 2, 4, 6, 1, 3, 5, 7}; set_r8(off[op & 7], fetch8()); clk(1); return kCharged; }
      case 0xB8 ... 0xBF: V30_ONLY_RANGE(0xB8, 0xBF) { r[op & 7] = fetch16(); clk(1); return kCharged; }
      case 0xD8 ... 0xDF: V30_ONLY_RANGE(0xD8, 0xDF) { fetch8(); clk(3); return kCharged; }
      case 0x60: V30_ONLY(0x60) {
        uint16_t sp = r[V30_SP];
        push(r[V30_AW]); push(r[V30_CW]); push(r[V30_DW]); push(r[V30_BW]);
        push(sp); push(r[V30_BP]); push(r[V30_IX]); push(r[V30_IY]);
        clk(9);
        return kCharged;
      }
      case 0x61: V30_ONLY(0x61) {
        r[V30_IY] = pop(); r[V30_IX] = pop(); r[V30_BP] = pop(); pop();
        r[V30_BW] = pop(); r[V30_DW] = pop(); r[V30_CW] = pop(); r[V30_AW] = pop();
        clk(8);
        return kCharged;
      }
      case 0x62: V30_ONLY(0x62) {
        uint8_t m = fetch8();
        uint16_t low, high, v = r[reg_w(m)];
        if (is_reg(m)) {
          low = r[m & 7];
        } else {
          calc_ea(m);
          low = rd16(ea_linear);
        }
        high = rd16((ea_linear & 0xF0000) | ((ea_linear + 2) & 0xFFFF));
        if (low <= v && v <= high) clk(13);
        else { clk(20); enter(5 * 4); }
        return kCharged;
      }
      case 0x63: case 0x66: case 0x67: case 0xF1: V30_ONLY(0x63, 0x66, 0x67, 0xF1) { clk(10); return kCharged; }
      case 0x68: V30_ONLY(0x68) { push(fetch16()); clk(1); return kCharged; }
      case 0x6A: V30_ONLY(0x6A) { push(uint16_t(int8_t(fetch8()))); clk(1); return kCharged; }
      case 0x69: case 0x6B: V30_ONLY(0x69, 0x6B) {
        uint8_t m = fetch8();
        int32_t a = int16_t(get_rm16(m));
        int32_t b = op == 0x69 ? int16_t(fetch16()) : int8_t(fetch8());
        int32_t p = a * b;
        r[reg_w(m)] = uint16_t(p);
        settle();
        carry = over = (p < -32768 || p > 32767);
        clk(costm(m, 3, 4));
        return kCharged;
      }
      case 0x6C: case 0x6D: case 0x6E: case 0x6F:
      case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xAA: case 0xAB: case 0xAC: case 0xAD:
      case 0xAE: case 0xAF:
      V30_ONLY(0x6C, 0x6D, 0x6E, 0x6F, 0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF) {
        string_element(op);
        clk(single_string_cost(op));
        return kCharged;
      }
      case 0x80: case 0x82: V30_ONLY(0x80, 0x82) { uint8_t m = fetch8(); uint32_t a = get_rm8(m); int k = (m >> 3) & 7; uint32_t v = alu8(k, a, fetch8()); if (k != 7) put_rm8(m, uint8_t(v)); clk(costm(m, 1, 3)); return kCharged; }
      case 0x81: V30_ONLY(0x81) { uint8_t m = fetch8(); uint32_t a = get_rm16(m); int k = (m >> 3) & 7; uint32_t v = alu16(k, a, fetch16()); if (k != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return kCharged; }
      case 0x83: V30_ONLY(0x83) { uint8_t m = fetch8(); uint32_t a = get_rm16(m); int k = (m >> 3) & 7; uint32_t v = alu16(k, a, uint16_t(int8_t(fetch8()))); if (k != 7) put_rm16(m, uint16_t(v)); clk(costm(m, 1, 3)); return kCharged; }
      case 0x84: V30_ONLY(0x84) { uint8_t m = fetch8(); logic8(get_rm8(m) & r8(kT.reg_b[m])); clk(costm(m, 1, 2)); return kCharged; }
      case 0x85: V30_ONLY(0x85) { uint8_t m = fetch8(); logic16(get_rm16(m) & r[reg_w(m)]); clk(costm(m, 1, 2)); return kCharged; }
      case 0x86: V30_ONLY(0x86) { uint8_t m = fetch8(); uint8_t v = get_rm8(m); put_rm8(m, r8(kT.reg_b[m])); set_r8(kT.reg_b[m], v); clk(costm(m, 3, 5)); return kCharged; }
      case 0x87: V30_ONLY(0x87) { uint8_t m = fetch8(); uint16_t v = get_rm16(m); put_rm16(m, r[reg_w(m)]); r[reg_w(m)] = v; clk(costm(m, 3, 5)); return kCharged; }
      case 0x88: V30_ONLY(0x88) { uint8_t m = fetch8(); store_rm8(m, r8(kT.reg_b[m])); clk(1); return kCharged; }
      case 0x89: V30_ONLY(0x89) { uint8_t m = fetch8(); store_rm16(m, r[reg_w(m)]); clk(1); return kCharged; }
      case 0x8A: V30_ONLY(0x8A) { uint8_t m = fetch8(); set_r8(kT.reg_b[m], get_rm8(m)); clk(1); return kCharged; }
      case 0x8B: V30_ONLY(0x8B) { uint8_t m = fetch8(); r[reg_w(m)] = get_rm16(m); clk(1); return kCharged; }
      case 0x8C: V30_ONLY(0x8C) {
        uint8_t m = fetch8();
        int s = (m >> 3) & 7;
        uint16_t v = 0;  // reserved fields store 0
        if (s < 4) v = r[V30_ES + s];
        if (s == 4) {
          if (!is_reg(m)) calc_ea(m);  // IP after the instruction's bytes
          v = uint16_t(get_ip());
          put_rm16(m, v);
        } else {
          store_rm16(m, v);
        }
        clk(1);
        return kCharged;
      }
      case 0x8D: V30_ONLY(0x8D) {
        uint8_t m = fetch8();
        if (!is_reg(m)) r[reg_w(m)] = calc_ea(m);
        clk(1);
        return kCharged;
      }
      case 0x8E: V30_ONLY(0x8E) {
        uint8_t m = fetch8();
        uint16_t v = get_rm16(m);
        int s = (m >> 3) & 7;
        if (s < 4) r[V30_ES + s] = v;
        if (s == 1) set_cs(v);
        C.lock = true;
        clk(costm(m, 2, 3));
        return kCharged;
      }
      case 0x8F: V30_ONLY(0x8F) {
        uint16_t v = pop();
        uint8_t m = fetch8();
        store_rm16(m, v);
        clk(costm(m, 1, 3));
        return kCharged;
      }
      case 0x90: V30_ONLY(0x90) {
        clk(1);
        if (!C.lock && remaining > 0) {
          uint32_t at = seg(V30_CS);
          if (rd8(at + get_ip()) == 0xEB && rd8(at + uint16_t(get_ip() + 1)) == 0xFD) remaining %= 15;
        }
        return kCharged;
      }
      case 0x98: V30_ONLY(0x98) { set_r8(1, (r8(0) & 0x80) ? 0xFF : 0); clk(1); return kCharged; }
      case 0x99: V30_ONLY(0x99) { r[V30_DW] = (r[V30_AW] & 0x8000) ? 0xFFFF : 0; clk(1); return kCharged; }
      case 0x9A: V30_ONLY(0x9A) {
        uint16_t new_ip = fetch16(), cs = fetch16();
        push(r[V30_CS]);
        push(uint16_t(get_ip()));
        set_cs(cs);
        set_ip(new_ip);
        clk(10);
        return kCharged;
      }
      case 0x9B: V30_ONLY(0x9B) { return kCheck; }
      case 0x9C: V30_ONLY(0x9C) { push(flags_word()); clk(2); return kCharged; }
      case 0x9D: V30_ONLY(0x9D) { load_flags(pop()); clk(3); check_irq(); return kCharged; }
      case 0x9E: V30_ONLY(0x9E) { load_flags(uint16_t((flags_word() & 0xFF00) | (r8(1) & 0xD5))); clk(4); check_irq(); return kCharged; }
      case 0x9F: V30_ONLY(0x9F) {
        set_r8(1, uint8_t((CF() ? 1 : 0) | (PF() ? 4 : 0) | (AF() ? 0x10 : 0) | (ZF() ? 0x40 : 0) | (SF() ? 0x80 : 0)));
        clk(2);
        return kCharged;
      }
      case 0xA0: V30_ONLY(0xA0) { set_r8(0, rd8(data_base(V30_DS) + fetch16())); clk(1); return kCharged; }
      case 0xA1: V30_ONLY(0xA1) { r[V30_AW] = rd16(data_base(V30_DS) + fetch16()); clk(1); return kCharged; }
      case 0xA2: V30_ONLY(0xA2) { wr8(data_base(V30_DS) + fetch16(), r8(0)); clk(1); return kCharged; }
      case 0xA3: V30_ONLY(0xA3) { wr16(data_base(V30_DS) + fetch16(), r[V30_AW]); clk(1); return kCharged; }
      case 0xA8: V30_ONLY(0xA8) { logic8(r8(0) & fetch8()); clk(1); return kCharged; }
      case 0xA9: V30_ONLY(0xA9) { logic16(r[V30_AW] & fetch16()); clk(1); return kCharged; }
      case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: V30_ONLY(0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3) {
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
        return kCharged;
      }
      case 0xC2: V30_ONLY(0xC2) { uint16_t n = fetch16(); set_ip(pop()); r[V30_SP] = uint16_t(r[V30_SP] + n); clk(6); return kCharged; }
      case 0xC3: V30_ONLY(0xC3) { set_ip(pop()); clk(6); return kCharged; }
      case 0xC4: case 0xC5: V30_ONLY(0xC4, 0xC5) {
        uint8_t m = fetch8();
        uint16_t v = get_rm16(m);
        uint16_t sg = rd16((ea_linear & 0xF0000) | ((ea_linear + 2) & 0xFFFF));
        r[reg_w(m)] = v;
        r[op == 0xC4 ? V30_ES : V30_DS] = sg;
        clk(6);
        return kCharged;
      }
      case 0xC6: V30_ONLY(0xC6) { uint8_t m = fetch8(); if (!is_reg(m)) calc_ea(m); put_rm8(m, fetch8()); clk(1); return kCharged; }
      case 0xC7: V30_ONLY(0xC7) { uint8_t m = fetch8(); if (!is_reg(m)) calc_ea(m); put_rm16(m, fetch16()); clk(1); return kCharged; }
      case 0xC8: V30_ONLY(0xC8) {
        uint16_t size = fetch16();
        uint8_t level = fetch8();
        push(r[V30_BP]);
        r[V30_BP] = r[V30_SP];
        r[V30_SP] = uint16_t(r[V30_SP] - size);
        clk(19);
        if (level > 1) {
          uint32_t base = data_base(V30_SS);
          for (int i = 1; i < level; i++) {
            r[V30_SP] = uint16_t(r[V30_SP] - 2);
            wr16(seg(V30_SS) + r[V30_SP], rd16(base + uint16_t(r[V30_BP] - 2 * i)));
            clk(4);
          }
        }
        if (level >= 1) push(r[V30_BP]);
        return kCharged;
      }
      case 0xC9: V30_ONLY(0xC9) { r[V30_SP] = r[V30_BP]; r[V30_BP] = pop(); clk(2); return kCharged; }
      case 0xCA: V30_ONLY(0xCA) { uint16_t n = fetch16(); set_ip(pop()); set_cs(pop()); r[V30_SP] = uint16_t(r[V30_SP] + n); clk(9); return kCharged; }
      case 0xCB: V30_ONLY(0xCB) { set_ip(pop()); set_cs(pop()); clk(8); return kCharged; }
      case 0xCC: V30_ONLY(0xCC) { clk(9); enter(3 * 4); return kCharged; }
      case 0xCD: V30_ONLY(0xCD) { uint8_t v = fetch8(); clk(10); enter(uint32_t(v) * 4); return kCharged; }
      case 0xCE: V30_ONLY(0xCE) { if (OF()) { clk(13); enter(4 * 4); } else clk(6); return kCharged; }
      case 0xCF: V30_ONLY(0xCF) {
        set_ip(pop());
        set_cs(pop());
        load_flags(pop());
        clk(3);
        check_irq();
        clk(10);
        return kCharged;
      }
      case 0xD4: V30_ONLY(0xD4) {
        fetch8();
        uint8_t al = r8(0);
        set_r8(1, al / 10);
        set_r8(0, al % 10);
        settle();
        szp16(r[V30_AW]);
        parity = r8(0);
        clk(17);
        return kCharged;
      }
      case 0xD5: V30_ONLY(0xD5) {
        fetch8();
        uint8_t al = uint8_t(r8(1) * 10 + r8(0));
        set_r8(0, al);
        set_r8(1, 0);
        settle();
        szp8(al);
        clk(6);
        return kCharged;
      }
      case 0xD6: V30_ONLY(0xD6) { set_r8(0, CF() ? 0xFF : 0); clk(3); return kCharged; }
      case 0xD7: V30_ONLY(0xD7) { set_r8(0, rd8(data_base(V30_DS) + uint16_t(r[V30_BW] + r8(0)))); clk(5); return kCharged; }
      case 0xE0: case 0xE1: case 0xE2: V30_ONLY(0xE0, 0xE1, 0xE2) {
        int8_t d = int8_t(fetch8());
        r[V30_CW]--;
        bool t = r[V30_CW] != 0 && (op == 0xE2 || (op == 0xE1) == ZF());
        if (t) jump_by(d);
        clk(op == 0xE2 ? (t ? 5 : 2) : (t ? 6 : 3));
        return kCharged;
      }
      case 0xE3: V30_ONLY(0xE3) { int8_t d = int8_t(fetch8()); bool t = r[V30_CW] == 0; if (t) jump_by(d); clk(t ? 4 : 1); return kCharged; }
      case 0xE4: V30_ONLY(0xE4) { set_r8(0, uint8_t(port_in(fetch8()))); clk(6); return kCharged; }
      case 0xE5: V30_ONLY(0xE5) { r[V30_AW] = port_in16(fetch8()); clk(6); return kCharged; }
      case 0xE6: V30_ONLY(0xE6) { uint32_t p = fetch8(); port_out(p, r8(0)); clk(6); return kCharged; }
      case 0xE7: V30_ONLY(0xE7) { uint32_t p = fetch8(); port_out(p, r8(0)); port_out((p + 1) & 0xFF, r8(1)); clk(6); return kCharged; }
      case 0xEC: V30_ONLY(0xEC) { set_r8(0, uint8_t(port_in(r8(4)))); clk(6); return kCharged; }
      case 0xED: V30_ONLY(0xED) { r[V30_AW] = port_in16(r8(4)); clk(6); return kCharged; }
      case 0xEE: V30_ONLY(0xEE) { port_out(r8(4), r8(0)); clk(6); return kCharged; }
      case 0xEF: V30_ONLY(0xEF) { uint32_t p = r8(4); port_out(p, r8(0)); port_out((p + 1) & 0xFF, r8(1)); clk(6); return kCharged; }
      case 0xE8: V30_ONLY(0xE8) { int16_t d = int16_t(fetch16()); push(uint16_t(get_ip())); jump_by(d); clk(5); return kCharged; }
      case 0xE9: V30_ONLY(0xE9) { int16_t d = int16_t(fetch16()); jump_by(d); clk(4); return kCharged; }
      case 0xEA: V30_ONLY(0xEA) { uint16_t new_ip = fetch16(), cs = fetch16(); set_ip(new_ip); set_cs(cs); clk(7); return kCharged; }
      case 0xEB: V30_ONLY(0xEB) {
        int8_t d = int8_t(fetch8());
        jump_by(d);
        clk(4);
        if (d == -2 && !C.lock && remaining > 0) remaining %= 12;
        return kCharged;
      }
      case 0xF0: V30_ONLY(0xF0) { C.lock = true; clk(1); return kCharged; }
      case 0xF4: V30_ONLY(0xF4) { remaining = 0; return kCharged; }
      case 0xF5: V30_ONLY(0xF5) { carry = !CF(); clk(4); return kCharged; }
      case 0xF6: V30_ONLY(0xF6) { group_f6(false); return kCheck; }
      case 0xF7: V30_ONLY(0xF7) { group_f6(true); return kCheck; }
      case 0xF8: V30_ONLY(0xF8) { carry = 0; clk(4); return kCharged; }
      case 0xF9: V30_ONLY(0xF9) { carry = 1; clk(4); return kCharged; }
      case 0xFA: V30_ONLY(0xFA) { C.ifl = 0; clk(4); return kCharged; }
      case 0xFB: V30_ONLY(0xFB) { C.ifl = 1; clk(4); check_irq(); return kCharged; }
      case 0xFC: V30_ONLY(0xFC) { C.df = 0; clk(4); return kCharged; }
      case 0xFD: V30_ONLY(0xFD) { C.df = 1; clk(4); return kCharged; }
      case 0xFE: V30_ONLY(0xFE) { group_fe(false); return kCharged; }
      case 0xFF: V30_ONLY(0xFF) { group_fe(true); return kCharged; }
      case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65: case 0xF2: case 0xF3:
      V30_ONLY(0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0xF2, 0xF3) {
        return kFast ? kPrefix : kCheck;  // the byte-wise step takes prefixes before this
      }
      default: return kCheck;
    }
  }
#undef V30_ONLY
#undef V30_ONLY_RANGE

  // The prefix bytes from op on. Returns true with op set to the instruction to run, or
  // false when the step is over: a repeated string instruction ran (real when it charged
  // something), or the chain reached kMaxPrefixes (the next byte starts a new step without
  // an override).
  AI bool prefixes(uint8_t &op, bool &real) {
    int count = 0;
    for (;;) {
      if (is_segment_prefix(op)) {
        override_on = true;
        override_base = seg(segment_of(op));
        clk(1);
        if (++count >= kMaxPrefixes) return false;
        op = fetch8();
        continue;
      }
      if (is_repeat_prefix(op)) {
        uint8_t next = fetch8();
        bool seg_read = false;
        if (is_segment_prefix(next)) {
          override_on = true;
          override_base = seg(segment_of(next));
          clk(2);
          seg_read = true;
          next = fetch8();
        }
        if (is_string_op(next)) {
          int32_t before = remaining;
          repeat(op, next, seg_read);
          real = remaining != before;
          return false;
        }
        if (++count >= kMaxPrefixes) return false;
        op = next;  // executed as if the prefix were not there
        continue;
      }
      return true;
    }
  }

  // The windowed step's end (Run::step for an instruction without prefixes); false when
  // the opcode was a prefix, with IP back on it: the whole step goes byte by byte then.
  AI bool finish(Outcome outcome, int32_t before) {
    if (outcome == kCheck) {
      if (remaining == before) {  // nothing is free
        remaining--;
        wasted++;
      }
    } else if (outcome == kPrefix) {
      fp--;
      return false;
    }
    return true;
  }

  // One step: any prefixes, then one instruction. A step that charged nothing is charged
  // one cycle; one whose instruction charged nothing is wasted.
  AI void step() {
    const int32_t before = remaining;
    uint8_t op = fetch8();
    override_on = false;
    bool real = false;
    if (!kT.prefix[op] || prefixes(op, real)) {
      const int32_t at = remaining;
      execute_op(op);
      real = remaining != at;
    }
    if (remaining == before) remaining--;  // nothing is free
    if (!real) wasted += before - remaining;
  }
};

// The start of a windowed run of `cycles`, and its end (returns the cycles done).
AI void begin_run(Run<true> &k, int32_t cycles) {
  C.wasted = 0;
  k.load();
  C.requested = k.remaining = cycles;
}
AI int32_t end_run(Run<true> &k) {
  k.save();
  // Every cycle of the run went to some step.
  const int32_t done = C.requested - C.remaining;
  C.useful += uint32_t(done - C.wasted);
  return done;
}

// A step outside any code window, byte by byte through the page table.
void slow_step();
// The windowed run loops: the same steps, dispatched once (shared) or after every opcode
// (threaded). Each runs the budget and returns the cycles done.
int32_t execute_shared(int32_t cycles);
int32_t execute_threaded(int32_t cycles);

}  // namespace v30mz_internal
