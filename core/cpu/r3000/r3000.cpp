// R3000A interpreter, coprocessor 0, exception entry and the numbered state interface.
#include "cpu/r3000/r3000.h"

#include <cstdio>
#include <cstring>

#include "base.h"

mips_context mips_cpu;

namespace {

constexpr uint32_t kNoteLimit = 32;

// MTC0 write masks; registers not listed are read-only for programs.
constexpr uint32_t kCp0WriteMask[32] = {
    0xFFFFFFFF, 0, 0xFFFFFF00, 0, 0xFFE00000, 0, 0, 0, 0, 0, 0xFFFFFFC0, 0, 0xF27FFF3F,
    0x00000300, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr uint32_t kSrIEc = 1u << 0, kSrKUc = 1u << 1, kSrIsC = 1u << 16, kSrBEV = 1u << 22,
                   kSrRE = 1u << 25, kSrCU0 = 1u << 28, kSrCU1 = 1u << 29, kSrCU2 = 1u << 30;

struct State {
  uint8_t *ram;      // direct path into main RAM, or none
  uint32_t ram_mask;  // size - 1
  int32_t icount;
  int in_exception;  // exception entry in progress: its own SR/Cause writes skip the PC check
  uint32_t notes;    // lines printed through mips_note since the last reset
};
State g;

mips_context &C = mips_cpu;

// 0x00000000-0x007FFFFF and 0x80000000-0x807FFFFF: bits 23-30 clear.
inline bool direct(uint32_t a) { return (a & 0x7F800000u) == 0 && g.ram; }
inline uint32_t ram32(uint32_t a) {
  uint32_t w;
  std::memcpy(&w, g.ram + (a & g.ram_mask & ~3u), 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}
inline uint32_t read32(uint32_t a) { return direct(a) ? ram32(a) : psx_read32(a); }
inline uint32_t read16(uint32_t a) {
  if (!direct(a)) return psx_read16(a);
  uint32_t o = a & g.ram_mask & ~1u;
  return g.ram[o] | (g.ram[o + 1] << 8);
}
inline uint32_t read8(uint32_t a) { return direct(a) ? g.ram[a & g.ram_mask] : psx_read8(a); }
inline void write32(uint32_t a, uint32_t v) {
  if (!direct(a)) return psx_write32(a, v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(g.ram + (a & g.ram_mask & ~3u), &v, 4);
}
inline void write16(uint32_t a, uint32_t v) {
  if (!direct(a)) return psx_write16(a, v);
  uint32_t o = a & g.ram_mask & ~1u;
  g.ram[o] = uint8_t(v);
  g.ram[o + 1] = uint8_t(v >> 8);
}
inline void write8(uint32_t a, uint32_t v) {
  if (!direct(a)) return psx_write8(a, v);
  g.ram[a & g.ram_mask] = uint8_t(v);
}

inline uint32_t sext16(uint32_t op) { return uint32_t(int32_t(int16_t(op & 0xFFFF))); }

inline void commit() {
  if (C.delay_reg != 0 && C.delay_reg < 32) {
    C.r[C.delay_reg] = C.delay_value;
    C.delay_reg = 0;
    C.delay_value = 0;
  }
}

inline void advance_pc() {
  if (__builtin_expect(C.delay_reg == 0, 1)) {
    C.pc += 4;
    return;
  }
  if (C.delay_reg == 32) {
    C.pc = C.delay_value;
    C.delay_reg = 0;
    C.delay_value = 0;
  } else {
    commit();
    C.pc += 4;
  }
}

inline void advance_set_reg(uint32_t reg, uint32_t value) {
  advance_pc();
  if (reg) C.r[reg] = value;
}

inline void delayed_load(uint32_t reg, uint32_t value) {
  if (__builtin_expect(C.delay_reg == 0, 1)) {
    C.pc += 4;
    if (reg) C.r[reg] = value;
    return;
  }
  if (C.delay_reg == 32) {
    C.pc = C.delay_value;
    if (reg) {
      C.delay_reg = reg;
      C.delay_value = value;
    } else {
      C.delay_reg = 0;
      C.delay_value = 0;
    }
  } else {
    commit();
    C.pc += 4;
    if (reg) C.r[reg] = value;
  }
}

inline uint32_t user_mask() { return (C.cp0[12] & kSrKUc) ? 0x80000000u : 0u; }

inline void jump(uint32_t target) {
  uint32_t mask = (C.cp0[12] & kSrKUc) ? 0x80000003u : 3u;
  if (target & mask) {
    mips_exception(4);
    C.cp0[8] = target;
    return;
  }
  commit();
  C.delay_reg = 32;
  C.delay_value = target;
  C.pc += 4;
}

// Coprocessor-unusable exception naming coprocessor n in Cause.CE.
inline void unusable(uint32_t n) {
  mips_exception(11);
  mips_set_cp0(13, (C.cp0[13] & 0xCFFFFFFFu) | (n << 28));
}

inline void address_error(int code, uint32_t address) {
  mips_exception(code);
  C.cp0[8] = address;
}

// The interrupt test and the PC test that follow every SR or Cause change.
void check_state() {
  uint32_t sr = C.cp0[12];
  if ((sr & kSrIEc) && (sr & C.cp0[13] & 0xFF00)) {
    mips_exception(0);
    return;
  }
  if (g.in_exception) return;
  uint32_t m = (sr & kSrKUc) ? 0x80000003u : 3u;
  if (C.delay_reg != 32 && (C.pc & m)) {
    uint32_t bad = C.pc;
    mips_exception(4);
    C.cp0[8] = bad;
  }
}

inline void op_special(uint32_t op) {
  uint32_t rs = (op >> 21) & 31, rt = (op >> 16) & 31, rd = (op >> 11) & 31, sa = (op >> 6) & 31;
  uint32_t a = C.r[rs], b = C.r[rt];
  switch (op & 63) {
    case 0x00: advance_set_reg(rd, b << sa); break;
    case 0x02: advance_set_reg(rd, b >> sa); break;
    case 0x03: advance_set_reg(rd, uint32_t(int32_t(b) >> sa)); break;
    case 0x04: advance_set_reg(rd, b << (a & 31)); break;
    case 0x06: advance_set_reg(rd, b >> (a & 31)); break;
    case 0x07: advance_set_reg(rd, uint32_t(int32_t(b) >> (a & 31))); break;
    case 0x08:
      if (rd) { mips_exception(10); break; }
      jump(a);
      break;
    case 0x09: {
      uint32_t link = C.pc + 8;
      jump(a);
      if (rd) C.r[rd] = link;
      break;
    }
    case 0x0B: psx_bios_call(C.pc); break;
    case 0x0C: mips_exception(8); break;
    case 0x0D: mips_note("BREAK!"); break;
    case 0x10: advance_set_reg(rd, C.hi); break;
    case 0x12: advance_set_reg(rd, C.lo); break;
    case 0x11:
    case 0x13:
      if (rd) { mips_exception(10); break; }
      advance_pc();
      if ((op & 63) == 0x11) C.hi = C.r[rs]; else C.lo = C.r[rs];
      break;
    case 0x18:
    case 0x19: {
      if (rd) { mips_exception(10); break; }
      uint64_t p = (op & 1) ? uint64_t(a) * uint64_t(b)
                            : uint64_t(int64_t(int32_t(a)) * int64_t(int32_t(b)));
      advance_pc();
      C.lo = uint32_t(p);
      C.hi = uint32_t(p >> 32);
      break;
    }
    case 0x1A:
    case 0x1B:
      if (rd) { mips_exception(10); break; }
      advance_pc();
      if (b == 0) break;
      if (op & 1) {
        C.lo = a / b;
        C.hi = a % b;
      } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
        C.lo = 0x80000000u;  // the quotient does not fit: keep the dividend, remainder 0
        C.hi = 0;
      } else {
        C.lo = uint32_t(int32_t(a) / int32_t(b));
        C.hi = uint32_t(int32_t(a) % int32_t(b));
      }
      break;
    case 0x20: {
      uint32_t s = a + b;
      if (~(a ^ b) & (a ^ s) & 0x80000000u) { mips_exception(12); break; }
      advance_set_reg(rd, s);
      break;
    }
    case 0x21: advance_set_reg(rd, a + b); break;
    case 0x22: {
      uint32_t s = a - b;
      if ((a ^ b) & (a ^ s) & 0x80000000u) { mips_exception(12); break; }
      advance_set_reg(rd, s);
      break;
    }
    case 0x23: advance_set_reg(rd, a - b); break;
    case 0x24: advance_set_reg(rd, a & b); break;
    case 0x25: advance_set_reg(rd, a | b); break;
    case 0x26: advance_set_reg(rd, a ^ b); break;
    case 0x27: advance_set_reg(rd, ~(a | b)); break;
    case 0x2A: advance_set_reg(rd, int32_t(a) < int32_t(b) ? 1 : 0); break;
    case 0x2B: advance_set_reg(rd, a < b ? 1 : 0); break;
    default: mips_exception(10); break;
  }
}

void op_cop0(uint32_t op) {
  uint32_t sr = C.cp0[12];
  if ((sr & kSrKUc) && !(sr & kSrCU0)) { unusable(0); return; }
  uint32_t rs = (op >> 21) & 31, rt = (op >> 16) & 31, rd = (op >> 11) & 31;
  if (rs == 0) {
    delayed_load(rt, C.cp0[rd]);
  } else if (rs == 4) {
    uint32_t value = C.r[rt];
    advance_pc();
    uint32_t m = kCp0WriteMask[rd];
    mips_set_cp0(int(rd), (value & m) | (C.cp0[rd] & ~m));
  } else if (rs >= 16 && (op & 63) == 0x10) {
    advance_pc();
    uint32_t s = C.cp0[12];
    mips_set_cp0(12, (s & ~0xFu) | ((s >> 2) & 0xF));
  } else {
    advance_pc();
  }
}

void op_cop2(uint32_t op) {
  if (!(C.cp0[12] & kSrCU2)) { unusable(2); return; }
  uint32_t rs = (op >> 21) & 31, rt = (op >> 16) & 31, rd = (op >> 11) & 31;
  switch (rs) {
    case 0: delayed_load(rt, gte_read_data(int(rd))); break;
    case 2: delayed_load(rt, C.cp2_control[rd]); break;
    case 4: gte_write_data(int(rd), C.r[rt]); advance_pc(); break;
    case 6: C.cp2_control[rd] = C.r[rt]; advance_pc(); break;
    default:
      if (rs >= 16) gte_command(op & 0x1FFFFFF);
      advance_pc();
      break;
  }
}

// Loads and stores (opcodes 0x20..0x3A).
inline void op_memory(uint32_t op) {
  uint32_t opcode = op >> 26, rs = (op >> 21) & 31, rt = (op >> 16) & 31;
  uint32_t sr = C.cp0[12];
  if ((opcode == 0x32 || opcode == 0x3A) && !(sr & kSrCU2)) { unusable(2); return; }
  if (sr & kSrIsC) {
    if (opcode == 0x2A) mips_note("SR_ISC not supported");
    advance_pc();
    return;
  }
  uint32_t a = C.r[rs] + sext16(op);
  uint32_t v = C.r[rt];
  uint32_t u = user_mask();
  bool re = (sr & kSrRE) && (sr & kSrKUc);
  switch (opcode) {
    case 0x20:  // LB
    case 0x24:  // LBU
      if (a & u) { address_error(4, a); return; }
      if (re) a ^= 3;
      {
        uint32_t x = read8(a) & 0xFF;
        delayed_load(rt, opcode == 0x20 ? uint32_t(int32_t(int8_t(x))) : x);
      }
      return;
    case 0x21:  // LH
    case 0x25:  // LHU
      if (a & (u | 1)) { address_error(4, a); return; }
      if (re) a ^= 2;
      {
        uint32_t x = read16(a) & 0xFFFF;
        delayed_load(rt, opcode == 0x21 ? uint32_t(int32_t(int16_t(x))) : x);
      }
      return;
    case 0x23: delayed_load(rt, read32(a)); return;
    case 0x22: {  // LWL
      if (a & u) { address_error(4, a); return; }
      uint32_t x;
      switch (a & 3) {
        case 0: x = re ? ((read8(a + 3) & 0xFF) << 24) | (v & 0x00FFFFFF)
                       : ((read8(a) & 0xFF) << 24) | (v & 0x00FFFFFF); break;
        case 1: x = re ? ((read16(a + 1) & 0xFFFF) << 16) | (v & 0xFFFF)
                       : ((read16(a - 1) & 0xFFFF) << 16) | (v & 0xFFFF); break;
        case 2: x = re ? ((read16(a) & 0xFFFF) << 16) | ((read8(a - 1) & 0xFF) << 8) | (v & 0xFF)
                       : ((read8(a) & 0xFF) << 24) | ((read16(a - 2) & 0xFFFF) << 8) | (v & 0xFF);
          break;
        default: x = read32(a - 3); break;
      }
      delayed_load(rt, x);
      return;
    }
    case 0x26: {  // LWR
      if (a & u) { address_error(4, a); return; }
      uint32_t x;
      switch (a & 3) {
        case 0: x = read32(a); break;
        case 1: x = re ? (read16(a - 1) & 0xFFFF) | ((read8(a + 1) & 0xFF) << 16) | (v & 0xFF000000)
                       : (read8(a) & 0xFF) | ((read16(a + 1) & 0xFFFF) << 8) | (v & 0xFF000000);
          break;
        case 2: x = (read16(re ? a - 2 : a) & 0xFFFF) | (v & 0xFFFF0000); break;
        default: x = (read8(re ? a - 3 : a) & 0xFF) | (v & 0xFFFFFF00); break;
      }
      delayed_load(rt, x);
      return;
    }
    case 0x28:  // SB
      if (a & u) { address_error(5, a); return; }
      write8(re ? a ^ 3 : a, v & 0xFF);
      advance_pc();
      return;
    case 0x29:  // SH
      if (a & (u | 1)) { address_error(5, a); return; }
      write16(re ? a ^ 2 : a, v & 0xFFFF);
      advance_pc();
      return;
    case 0x2B:  // SW
      write32(a, v);
      advance_pc();
      return;
    case 0x2A:  // SWL
      if (a & u) {
        mips_note(re ? "permission violation?" : "permission violation 2");
        address_error(5, a);
        return;
      }
      switch (a & 3) {
        case 0: write8(re ? a + 3 : a, v >> 24); break;
        case 1: write16(re ? a + 1 : a - 1, v >> 16); break;
        case 2:
          if (re) {
            write8(a - 1, (v >> 8) & 0xFF);
            write16(a, v >> 16);
          } else {
            write16(a - 2, (v >> 8) & 0xFFFF);
            write8(a, v >> 24);
          }
          break;
        default: write32(a - 3, v); break;
      }
      advance_pc();
      return;
    case 0x2E:  // SWR
      if (a & u) { address_error(5, a); return; }
      switch (a & 3) {
        case 0: write32(a, v); break;
        case 1:
          if (re) {
            write16(a - 1, v & 0xFFFF);
            write8(a + 1, (v >> 16) & 0xFF);
          } else {
            write8(a, v & 0xFF);
            write16(a + 1, (v >> 8) & 0xFFFF);
          }
          break;
        case 2: write16(re ? a - 2 : a, v & 0xFFFF); break;
        default: write8(re ? a - 3 : a, v & 0xFF); break;
      }
      advance_pc();
      return;
    case 0x32:  // LWC2
      if (a & (u | 3)) { address_error(4, a); return; }
      gte_write_data(int(rt), read32(a));
      advance_pc();
      return;
    case 0x3A:  // SWC2
      if (a & (u | 3)) { address_error(5, a); return; }
      write32(a, gte_read_data(int(rt)));
      advance_pc();
      return;
    default: return;
  }
}

inline void step(uint32_t op) {
  uint32_t rs = (op >> 21) & 31, rt = (op >> 16) & 31;
  uint32_t primary = op >> 26;
  if (primary == 0) {
    op_special(op);
    return;
  }
  switch (primary) {
    case 0x01: {
      bool lt = int32_t(C.r[rs]) < 0;
      uint32_t link = C.pc + 8;
      switch (rt) {
        case 0: if (lt) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc(); break;
        case 1: if (!lt) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc(); break;
        case 16: if (lt) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc(); C.r[31] = link; break;
        case 17: if (!lt) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc(); C.r[31] = link; break;
        default: break;  // no row: the processor stays on this word
      }
      break;
    }
    case 0x02: jump(((C.pc + 4) & 0xF0000000u) | ((op & 0x3FFFFFF) << 2)); break;
    case 0x03: {
      uint32_t link = C.pc + 8;
      jump(((C.pc + 4) & 0xF0000000u) | ((op & 0x3FFFFFF) << 2));
      C.r[31] = link;
      break;
    }
    case 0x04:
      if (C.r[rs] == C.r[rt]) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc();
      break;
    case 0x05:
      if (C.r[rs] != C.r[rt]) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc();
      break;
    case 0x06:
      if (rt) { mips_exception(10); break; }
      if (int32_t(C.r[rs]) <= 0) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc();
      break;
    case 0x07:
      if (rt) { mips_exception(10); break; }
      if (int32_t(C.r[rs]) > 0) jump(C.pc + 4 + (sext16(op) << 2)); else advance_pc();
      break;
    case 0x08: {
      uint32_t a = C.r[rs], b = sext16(op), s = a + b;
      if (~(a ^ b) & (a ^ s) & 0x80000000u) { mips_exception(12); break; }
      advance_set_reg(rt, s);
      break;
    }
    case 0x09:
      if (rt == 0) {
        iop_hle_call(C.pc, op & 0xFFFF);
        advance_pc();
      } else {
        advance_set_reg(rt, C.r[rs] + sext16(op));
      }
      break;
    case 0x0A: advance_set_reg(rt, int32_t(C.r[rs]) < int32_t(sext16(op)) ? 1 : 0); break;
    case 0x0B: advance_set_reg(rt, C.r[rs] < sext16(op) ? 1 : 0); break;
    case 0x0C: advance_set_reg(rt, C.r[rs] & (op & 0xFFFF)); break;
    case 0x0D: advance_set_reg(rt, C.r[rs] | (op & 0xFFFF)); break;
    case 0x0E: advance_set_reg(rt, C.r[rs] ^ (op & 0xFFFF)); break;
    case 0x0F: advance_set_reg(rt, (op & 0xFFFF) << 16); break;
    case 0x10: op_cop0(op); break;
    case 0x11:
      if (!(C.cp0[12] & kSrCU1)) { unusable(1); break; }
      advance_pc();
      break;
    case 0x12: op_cop2(op); break;
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x32: case 0x3A:
      op_memory(op);
      break;
    case 0x31:
    case 0x39: advance_pc(); break;
    default: break;  // no row: the processor stays on this word
  }
}

// The interpreter's locals into the module state, out of line so that the dispatch of the
// fast paths never prepares them.
__attribute__((noinline)) void save_state(uint32_t op, uint32_t pc, uint32_t dreg, uint32_t dval, int icount) {
  C.op = op;
  C.pc = pc;
  C.delay_reg = dreg;
  C.delay_value = dval;
  g.icount = icount;
}

}  // namespace

// The most frequent instructions run from their own labels, each ending in its own
// dispatch of the next word (so the host predicts every dispatch on its own), with the pc,
// the pending delay and the budget in locals; every other word, and every access that
// leaves main RAM, goes through the module state and step() or the bus, exactly as if it
// ran there (the state is written out before and read back after).
int mips_execute(int cycles) {
  static void *const kPrimary[64] = {
      &&special, &&other, &&j_, &&jal_, &&beq_, &&bne_, &&other, &&other,
      &&other, &&addiu_, &&slti_, &&sltiu_, &&andi_, &&ori_, &&xori_, &&lui_,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&lw_, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&sw_, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other};
  static void *const kSpecial[64] = {
      &&sll_, &&other, &&srl_, &&sra_, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&mfhi_, &&other, &&mflo_, &&other, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&other, &&addu_, &&other, &&subu_, &&and_, &&or_, &&xor_, &&nor_,
      &&other, &&other, &&slt_, &&sltu_, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other,
      &&other, &&other, &&other, &&other, &&other, &&other, &&other, &&other};
  uint32_t *const r = C.r;
  uint32_t op, pc, dreg, dval;
  int icount;
  const uint8_t *ram;
  uint32_t ram_mask;
  // The module state into the locals (after any call that may have changed it) and back.
#define LOAD_STATE                   \
  do {                               \
    pc = C.pc;                       \
    dreg = C.delay_reg;              \
    dval = C.delay_value;            \
    icount = g.icount;               \
    ram = g.ram;                     \
    ram_mask = g.ram_mask & ~3u;     \
    if (!ram) goto unmapped;         \
  } while (0)
#define SAVE_STATE save_state(op, pc, dreg, dval, icount)
#define COMMIT                          \
  do {                                  \
    if (dreg != 0 && dreg < 32) {       \
      r[dreg] = dval;                   \
      dreg = 0;                         \
      dval = 0;                         \
    }                                   \
  } while (0)
  // advance_pc() on the locals.
#define ADVANCE                                   \
  do {                                            \
    if (__builtin_expect(dreg == 0, 1)) {         \
      pc += 4;                                    \
    } else if (dreg == 32) {                      \
      pc = dval;                                  \
      dreg = 0;                                   \
      dval = 0;                                   \
    } else {                                      \
      COMMIT;                                     \
      pc += 4;                                    \
    }                                             \
  } while (0)
#define SET_REG(reg, expr)       \
  do {                           \
    uint32_t reg_ = (reg);       \
    uint32_t value_ = (expr);    \
    ADVANCE;                     \
    if (reg_) r[reg_] = value_;  \
  } while (0)
  // delayed_load() on the locals.
#define LOAD_RESULT(reg, value)                   \
  do {                                            \
    uint32_t reg_ = (reg), value_ = (value);      \
    if (__builtin_expect(dreg == 0, 1)) {         \
      pc += 4;                                    \
      if (reg_) r[reg_] = value_;                 \
    } else if (dreg == 32) {                      \
      pc = dval;                                  \
      dreg = reg_;                                \
      dval = reg_ ? value_ : 0;                   \
    } else {                                      \
      COMMIT;                                     \
      pc += 4;                                    \
      if (reg_) r[reg_] = value_;                 \
    }                                             \
  } while (0)
  // jump() on the locals; a target that raises an address error goes through step().
#define JUMP(target_expr, link_reg)                                          \
  do {                                                                       \
    uint32_t target_ = (target_expr);                                        \
    if (target_ & ((C.cp0[12] & kSrKUc) ? 0x80000003u : 3u)) goto other;    \
    uint32_t link_ = pc + 8;                                                 \
    COMMIT;                                                                  \
    dreg = 32;                                                               \
    dval = target_;                                                          \
    pc += 4;                                                                 \
    if (link_reg) r[31] = link_;                                             \
  } while (0)
#define RS r[(op >> 21) & 31]
#define RT r[(op >> 16) & 31]
#define RT_N ((op >> 16) & 31)
#define RD_N ((op >> 11) & 31)
#define SA ((op >> 6) & 31)
#define IMM sext16(op)
#define UIMM (op & 0xFFFF)
#define BRANCH (pc + 4 + (sext16(op) << 2))
#define FETCH                                                    \
  do {                                                           \
    if (__builtin_expect((pc & 0x7F800000u) == 0, 1)) {          \
      std::memcpy(&op, ram + (pc & ram_mask), 4);                \
      if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)                \
        op = __builtin_bswap32(op);                              \
    } else {                                                     \
      SAVE_STATE;                                                \
      op = psx_read32(pc);                                       \
      LOAD_STATE;                                                \
    }                                                            \
    goto *kPrimary[op >> 26];                                    \
  } while (0)
#define NEXT                          \
  do {                                \
    if (--icount <= 0) goto done;     \
    FETCH;                            \
  } while (0)
  g.icount = cycles;
  if (!g.ram) {  // no RAM mapped: every word from the bus and through step()
    do {
      C.op = psx_read32(C.pc);
      step(C.op);
    } while (--g.icount > 0);
    return cycles - g.icount;
  }
  op = C.op;
  LOAD_STATE;
  FETCH;
special:
  goto *kSpecial[op & 63];
other:
  SAVE_STATE;
  step(op);
  LOAD_STATE;
  NEXT;
sll_: SET_REG(RD_N, RT << SA); NEXT;
srl_: SET_REG(RD_N, RT >> SA); NEXT;
sra_: SET_REG(RD_N, uint32_t(int32_t(RT) >> SA)); NEXT;
mfhi_: SET_REG(RD_N, C.hi); NEXT;
mflo_: SET_REG(RD_N, C.lo); NEXT;
addu_: SET_REG(RD_N, RS + RT); NEXT;
subu_: SET_REG(RD_N, RS - RT); NEXT;
and_: SET_REG(RD_N, RS & RT); NEXT;
or_: SET_REG(RD_N, RS | RT); NEXT;
xor_: SET_REG(RD_N, RS ^ RT); NEXT;
nor_: SET_REG(RD_N, ~(RS | RT)); NEXT;
slt_: SET_REG(RD_N, int32_t(RS) < int32_t(RT) ? 1 : 0); NEXT;
sltu_: SET_REG(RD_N, RS < RT ? 1 : 0); NEXT;
j_: JUMP(((pc + 4) & 0xF0000000u) | ((op & 0x3FFFFFF) << 2), false); NEXT;
jal_: JUMP(((pc + 4) & 0xF0000000u) | ((op & 0x3FFFFFF) << 2), true); NEXT;
beq_:
  if (RS == RT) JUMP(BRANCH, false);
  else ADVANCE;
  NEXT;
bne_:
  if (RS != RT) JUMP(BRANCH, false);
  else ADVANCE;
  NEXT;
addiu_:
  if (RT_N == 0) goto other;
  SET_REG(RT_N, RS + IMM);
  NEXT;
slti_: SET_REG(RT_N, int32_t(RS) < int32_t(IMM) ? 1 : 0); NEXT;
sltiu_: SET_REG(RT_N, RS < IMM ? 1 : 0); NEXT;
andi_: SET_REG(RT_N, RS & UIMM); NEXT;
ori_: SET_REG(RT_N, RS | UIMM); NEXT;
xori_: SET_REG(RT_N, RS ^ UIMM); NEXT;
lui_: SET_REG(RT_N, UIMM << 16); NEXT;
lw_: {
  if (C.cp0[12] & kSrIsC) goto other;
  uint32_t a = RS + IMM, v;
  if (__builtin_expect((a & 0x7F800000u) == 0, 1)) {
    std::memcpy(&v, ram + (a & ram_mask), 4);
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
  } else {
    SAVE_STATE;
    v = psx_read32(a);
    LOAD_STATE;
  }
  LOAD_RESULT(RT_N, v);
  NEXT;
}
sw_: {
  if (C.cp0[12] & kSrIsC) goto other;
  uint32_t a = RS + IMM, v = RT;
  if (__builtin_expect((a & 0x7F800000u) == 0, 1)) {
    if (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap32(v);
    std::memcpy(g.ram + (a & ram_mask), &v, 4);
  } else {
    SAVE_STATE;
    psx_write32(a, v);
    LOAD_STATE;
  }
  ADVANCE;
  NEXT;
}
done:
  SAVE_STATE;
  return cycles - g.icount;
unmapped:  // RAM was unmapped by a call: the rest of the budget word by word
  while (--g.icount > 0) {
    C.op = psx_read32(C.pc);
    step(C.op);
  }
#undef LOAD_STATE
#undef SAVE_STATE
#undef COMMIT
#undef ADVANCE
#undef SET_REG
#undef LOAD_RESULT
#undef JUMP
#undef RS
#undef RT
#undef RT_N
#undef RD_N
#undef SA
#undef IMM
#undef UIMM
#undef BRANCH
#undef FETCH
#undef NEXT
  return cycles - g.icount;
}

void mips_end_timeslice() { g.icount = 0; }
int mips_get_icount() { return g.icount; }
void mips_set_icount(int count) { g.icount = count; }

void mips_note(const char *line) {
  if (!qz_line_allowed(&g.notes, kNoteLimit, "R3000: further messages of this song are suppressed"))
    return;
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void mips_exception(int code) {
  ++g.in_exception;
  uint32_t sr = C.cp0[12];
  mips_set_cp0(12, (sr & ~0x3Fu) | ((sr << 2) & 0x3F));
  uint32_t cause = C.cp0[13] & 0x7FFFFF83u;
  if (C.delay_reg == 32) {
    C.cp0[14] = C.pc - 4;
    mips_set_cp0(13, cause | 0x80000000u | (uint32_t(code) << 2));
  } else {
    commit();
    C.cp0[14] = C.pc;
    mips_set_cp0(13, cause | (uint32_t(code) << 2));
  }
  C.pc = (C.cp0[12] & kSrBEV) ? 0xBFC00180u : 0x80000080u;
  C.delay_reg = 0;
  C.delay_value = 0;
  --g.in_exception;
}

void mips_set_cp0(int reg, uint32_t value) {
  C.cp0[reg & 31] = value;
  if (reg == 12 || reg == 13) check_state();
}

void mips_set_irq_line(int line, int state) {
  if (line < 0 || line > 5) return;
  uint32_t bit = 0x400u << line;
  if (state == 0) {
    C.cp0[13] &= ~bit;
  } else if (state == 1) {
    C.cp0[13] |= bit;
  } else {
    return;
  }
  check_state();
}

uint32_t mips_get_cause() { return C.cp0[13]; }
uint32_t mips_get_status() { return C.cp0[12]; }
void mips_set_status(uint32_t value) { C.cp0[12] = value; }
uint32_t mips_get_epc() { return C.cp0[14]; }

void mips_init() {}

void mips_map_ram(uint8_t *ram, uint32_t size) {
  g.ram = ram;
  g.ram_mask = size - 1;
}

void mips_reset() {
  g.notes = 0;
  mips_set_cp0(12, (C.cp0[12] & 0xFF9DFFFCu) | 0x00400000u);
  C.cp0[1] = 63;
  C.cp0[15] = 0x200;
  C.pc = 0xBFC00000u;
  C.delay_reg = 0;
  C.delay_value = 0;
}

void mips_get_info(uint32_t id, uint64_t *value) {
  if (id == MIPS_PC || id == MIPS_PC2) *value = C.pc;
  else if (id >= 22 && id <= 27) *value = (C.cp0[13] >> (10 + id - 22)) & 1;
  else if (id == MIPS_DELAY_VALUE) *value = C.delay_value;
  else if (id == MIPS_DELAY_REG) *value = C.delay_reg;
  else if (id == MIPS_HI) *value = C.hi;
  else if (id == MIPS_LO) *value = C.lo;
  else if (id >= 95 && id <= 126) *value = C.r[id - 95];
  else if (id >= 127 && id <= 158) *value = C.cp0[id - 127];
  else if (id >= 159 && id <= 190) *value = C.cp2_data[id - 159];
  else if (id >= 191 && id <= 222) *value = C.cp2_control[id - 191];
}

void mips_set_info(uint32_t id, const uint64_t *value) {
  uint32_t v = uint32_t(*value);
  if (id == MIPS_PC || id == MIPS_PC2) {
    C.pc = v;
    C.delay_reg = 0;
    C.delay_value = 0;
  } else if (id >= 22 && id <= 27) {
    mips_set_irq_line(int(id - 22), *value == 0 ? 0 : *value == 1 ? 1 : 2);
  } else if (id == MIPS_DELAY_VALUE) {
    C.delay_value = v;
  } else if (id == MIPS_DELAY_REG) {
    int64_t s = int64_t(*value);
    if (s >= 0 && s <= 32) C.delay_reg = uint32_t(s);
  } else if (id == MIPS_HI) {
    C.hi = v;
  } else if (id == MIPS_LO) {
    C.lo = v;
  } else if (id >= 95 && id <= 126) {
    C.r[id - 95] = v;
  } else if (id >= 127 && id <= 158) {
    mips_set_cp0(int(id - 127), v);
  } else if (id >= 159 && id <= 190) {
    C.cp2_data[id - 159] = v;
  } else if (id >= 191 && id <= 222) {
    C.cp2_control[id - 191] = v;
  }
}
