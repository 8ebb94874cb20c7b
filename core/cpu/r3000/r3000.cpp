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

// The instruction kinds with a fast path in mips_execute, each with a label for an
// instruction with nothing pending and one for an instruction in a delay slot. The kinds
// before beq work the same in every mode.
#define R3000_KINDS(X)                                                                     \
  X(nop) X(sll) X(srl) X(sra) X(sllv) X(srlv) X(srav) X(mfhi) X(mflo) X(addu) X(subu)      \
  X(and_) X(or_) X(xor_) X(nor_) X(slt) X(sltu) X(addiu) X(slti) X(sltiu) X(andi) X(ori)  \
  X(xori) X(lui) X(mthi) X(mtlo) X(mult) X(multu) X(div) X(divu)                          \
  X(beq) X(bne) X(bltz) X(bgez) X(blez) X(bgtz) X(j) X(jal) X(jr) X(jalr)                 \
  X(lw) X(lb) X(lbu) X(lh) X(lhu) X(sw) X(sb) X(sh) X(other)
#define KIND_ENUM(name) K_##name,
enum Kind : uint8_t { R3000_KINDS(KIND_ENUM) K_count };
#undef KIND_ENUM
static_assert(K_nop == 0, "a zero-filled decode slot must read as the word 0, a nop");

// One decode slot: the word it was filled from, its kind, the register fields (d is the
// destination of an ALU kind, never 0, or JALR's link register, 0 for none) and the
// immediate as the kind uses it (branches: the offset from the branch's own address).
struct Decoded {
  uint32_t op;
  uint8_t kind, s, t, d;
  uint32_t imm;
  uint32_t unused;
};
static_assert(sizeof(Decoded) == 16, "slots are found as 4 x the word's byte offset");

// The fast paths serve main RAM of this size (both machines have it); with another size
// every word goes through step().
constexpr uint32_t kSlotRamSize = 0x200000, kSlotRamMask = kSlotRamSize - 1;
constexpr uint32_t kLastSlot = kSlotRamSize / 4 - 1;

struct State {
  uint8_t *ram;      // direct path into main RAM, or none
  uint32_t ram_mask;  // size - 1
  Decoded slots[kSlotRamSize / 4];  // one decode slot per RAM word, zero-filled
  int32_t icount;
  int in_exception;  // exception entry in progress: its own SR/Cause writes skip the PC check
  uint32_t notes;    // lines printed through mips_note since the last reset
};
State g;

mips_context &C = mips_cpu;

// 0x00000000-0x007FFFFF and 0x80000000-0x807FFFFF: bits 23-30 clear.
inline bool direct(uint32_t a) { return (a & 0x7F800000u) == 0 && g.ram; }
inline uint32_t ram32_at(const uint8_t *ram, uint32_t off) {
  uint32_t w;
  std::memcpy(&w, ram + off, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  return w;
}
inline void ram32_set(uint8_t *ram, uint32_t off, uint32_t w) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap32(w);
#endif
  std::memcpy(ram + off, &w, 4);
}
inline uint32_t ram16_at(const uint8_t *ram, uint32_t off) { return ram[off] | (ram[off + 1] << 8); }
inline void ram16_set(uint8_t *ram, uint32_t off, uint32_t v) {
  ram[off] = uint8_t(v);
  ram[off + 1] = uint8_t(v >> 8);
}
inline uint32_t ram32(uint32_t a) { return ram32_at(g.ram, a & g.ram_mask & ~3u); }
inline uint32_t read32(uint32_t a) { return direct(a) ? ram32(a) : psx_read32(a); }
inline uint32_t read16(uint32_t a) { return direct(a) ? ram16_at(g.ram, a & g.ram_mask & ~1u) : psx_read16(a); }
inline uint32_t read8(uint32_t a) { return direct(a) ? g.ram[a & g.ram_mask] : psx_read8(a); }
inline void write32(uint32_t a, uint32_t v) {
  if (!direct(a)) return psx_write32(a, v);
  ram32_set(g.ram, a & g.ram_mask & ~3u, v);
}
inline void write16(uint32_t a, uint32_t v) {
  if (!direct(a)) return psx_write16(a, v);
  ram16_set(g.ram, a & g.ram_mask & ~1u, v);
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

// MULT/MULTU and DIV/DIVU into hi and lo.
inline void multiply(uint32_t a, uint32_t b, bool is_unsigned) {
  uint64_t p = is_unsigned ? uint64_t(a) * uint64_t(b)
                           : uint64_t(int64_t(int32_t(a)) * int64_t(int32_t(b)));
  C.lo = uint32_t(p);
  C.hi = uint32_t(p >> 32);
}
inline void divide(uint32_t a, uint32_t b, bool is_unsigned) {
  if (b == 0) return;  // hi and lo kept
  if (is_unsigned) {
    C.lo = a / b;
    C.hi = a % b;
  } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
    C.lo = 0x80000000u;  // the quotient does not fit: keep the dividend, remainder 0
    C.hi = 0;
  } else {
    C.lo = uint32_t(int32_t(a) / int32_t(b));
    C.hi = uint32_t(int32_t(a) % int32_t(b));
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
    case 0x19:
      if (rd) { mips_exception(10); break; }
      advance_pc();
      multiply(a, b, op & 1);
      break;
    case 0x1A:
    case 0x1B:
      if (rd) { mips_exception(10); break; }
      advance_pc();
      divide(a, b, op & 1);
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

// What the fast paths need of a word, worked out from the word alone (so a slot that
// still holds the same word is valid wherever and whenever it was filled). Words that
// only write r0 become nop; everything without a fast path becomes other.
__attribute__((noinline)) void decode(Decoded *e, uint32_t op) {
  uint32_t rs = (op >> 21) & 31, rt = (op >> 16) & 31, rd = (op >> 11) & 31, sa = (op >> 6) & 31;
  uint32_t simm = sext16(op), uimm = op & 0xFFFF;
  Kind k = K_other;
  uint32_t d = 0, imm = 0;
  auto alu = [&](Kind kind, uint32_t dest, uint32_t value) {
    k = dest ? kind : K_nop;
    d = dest;
    imm = value;
  };
  switch (op >> 26) {
    case 0x00:
      switch (op & 63) {
        case 0x00: alu(K_sll, rd, sa); break;
        case 0x02: alu(K_srl, rd, sa); break;
        case 0x03: alu(K_sra, rd, sa); break;
        case 0x04: alu(K_sllv, rd, 0); break;
        case 0x06: alu(K_srlv, rd, 0); break;
        case 0x07: alu(K_srav, rd, 0); break;
        case 0x08: if (rd == 0) k = K_jr; break;
        case 0x09: k = K_jalr; d = rd; break;
        case 0x10: alu(K_mfhi, rd, 0); break;
        case 0x12: alu(K_mflo, rd, 0); break;
        case 0x11: if (rd == 0) k = K_mthi; break;  // a nonzero rd field is reserved
        case 0x13: if (rd == 0) k = K_mtlo; break;
        case 0x18: if (rd == 0) k = K_mult; break;
        case 0x19: if (rd == 0) k = K_multu; break;
        case 0x1A: if (rd == 0) k = K_div; break;
        case 0x1B: if (rd == 0) k = K_divu; break;
        case 0x21: alu(K_addu, rd, 0); break;
        case 0x23: alu(K_subu, rd, 0); break;
        case 0x24: alu(K_and_, rd, 0); break;
        case 0x25: alu(K_or_, rd, 0); break;
        case 0x26: alu(K_xor_, rd, 0); break;
        case 0x27: alu(K_nor_, rd, 0); break;
        case 0x2A: alu(K_slt, rd, 0); break;
        case 0x2B: alu(K_sltu, rd, 0); break;
        default: break;
      }
      break;
    case 0x01:
      if (rt == 0) k = K_bltz;
      else if (rt == 1) k = K_bgez;
      imm = (simm << 2) + 4;
      break;
    case 0x02: k = K_j; imm = (op & 0x3FFFFFF) << 2; break;
    case 0x03: k = K_jal; imm = (op & 0x3FFFFFF) << 2; break;
    case 0x04: k = K_beq; imm = (simm << 2) + 4; break;
    case 0x05: k = K_bne; imm = (simm << 2) + 4; break;
    case 0x06: if (rt == 0) k = K_blez; imm = (simm << 2) + 4; break;
    case 0x07: if (rt == 0) k = K_bgtz; imm = (simm << 2) + 4; break;
    case 0x09: if (rt) alu(K_addiu, rt, simm); break;  // rt 0 is the IOP's trap
    case 0x0A: alu(K_slti, rt, simm); break;
    case 0x0B: alu(K_sltiu, rt, simm); break;
    case 0x0C: alu(K_andi, rt, uimm); break;
    case 0x0D: alu(K_ori, rt, uimm); break;
    case 0x0E: alu(K_xori, rt, uimm); break;
    case 0x0F: alu(K_lui, rt, uimm << 16); break;
    case 0x20: if (rt) k = K_lb; imm = simm; break;  // loads into r0 only through step()
    case 0x21: if (rt) k = K_lh; imm = simm; break;
    case 0x23: if (rt) k = K_lw; imm = simm; break;
    case 0x24: if (rt) k = K_lbu; imm = simm; break;
    case 0x25: if (rt) k = K_lhu; imm = simm; break;
    case 0x28: k = K_sb; imm = simm; break;
    case 0x29: k = K_sh; imm = simm; break;
    case 0x2B: k = K_sw; imm = simm; break;
    default: break;
  }
  if (e == &g.slots[kLastSlot]) k = K_other;
  e->op = op;
  e->kind = uint8_t(k);
  e->s = uint8_t(rs);
  e->t = uint8_t(rt);
  e->d = uint8_t(d);
  e->imm = imm;
}

}  // namespace

// The frequent instructions run from their own labels with the pc, the budget and a taken
// branch's target in locals, each ending in its own dispatch of the next word. Words in
// main RAM are looked up in the decode slots (one per RAM word, checked against the word
// itself, so code that rewrites itself or is rewritten by anyone else just decodes again).
// Two sets of labels: one for an instruction with nothing pending, one for an instruction
// in a taken branch's delay slot; a delayed load pending, every other word and every
// access outside main RAM go through the module state and step(), exactly as if they ran
// there (the state is written out before and read back after).
// GCC would merge the labels' identical endings into one shared dispatch, which the host
// predicts far worse than one dispatch per label.
#if defined(__GNUC__) && !defined(__clang__)
#define R3000_OWN_DISPATCHES __attribute__((optimize("no-crossjumping")))
#else
#define R3000_OWN_DISPATCHES
#endif
R3000_OWN_DISPATCHES int mips_execute(int cycles) {
#define LABEL_N(name) &&name##_n,
#define LABEL_D(name) &&name##_d,
  static void *const kNormal[K_count] = {R3000_KINDS(LABEL_N)};
  static void *const kDelay[K_count] = {R3000_KINDS(LABEL_D)};
#undef LABEL_N
#undef LABEL_D
  // In user mode or with the cache isolated, loads, stores and taken branches go through
  // step() (their address checks and the reverse-endian and isolated-cache rules); the
  // fast labels may then assume kernel mode.
  static void *kNormalUser[K_count], *kDelayUser[K_count];
  static bool user_tables = false;
  if (!user_tables) {
    for (int k = 0; k < K_count; ++k) {
      bool plain = k < K_beq;
      kNormalUser[k] = plain ? kNormal[k] : &&other_n;
      kDelayUser[k] = plain ? kDelay[k] : &&other_d;
    }
    user_tables = true;
  }
  uint32_t *r = C.r;
  asm("" : "+r"(r));  // kept in a register rather than worked out again at every use
  void *const *normal, *const *delay;
  static const Decoded kNopWord = {};
  uint32_t pc, target = 0;
  uint32_t fetched;  // a word read through the bus
  int left;          // the budget less one
  uint8_t *ram;
  Decoded scratch;   // holds the word for a call through step()
  const Decoded *e;  // the word being executed (its slot, or scratch)
  // The module state into the locals, after any call that may have changed it.
#define LOAD_STATE                                                \
  do {                                                            \
    pc = C.pc;                                                    \
    left = int(uint32_t(g.icount) - 1u);                          \
    ram = g.ram;                                                  \
    if (!ram || g.ram_mask != kSlotRamMask) goto unmapped;        \
    bool user_ = C.cp0[12] & (kSrKUc | kSrIsC);                   \
    normal = user_ ? kNormalUser : kNormal;                       \
    delay = user_ ? kDelayUser : kDelay;                          \
    asm("" : "+r"(normal));                                       \
  } while (0)
#define BUDGET int(uint32_t(left) + 1u)
#define IN_RAM(a) (((a) & 0x7F800000u) == 0)
  // The slot of the word at pc in main RAM, decoded again if the word changed.
#define LOOKUP                                                    \
  do {                                                            \
    uint32_t off_ = pc & kSlotRamMask & ~3u;                      \
    uint32_t w_ = ram32_at(ram, off_);                            \
    Decoded *slot_ = reinterpret_cast<Decoded *>(                 \
        reinterpret_cast<char *>(g.slots) + size_t(off_) * 4);    \
    if (__builtin_expect(slot_->op != w_, 0)) decode(slot_, w_);  \
    e = slot_;                                                    \
  } while (0)
#define FETCH(ctx, table)                                         \
  do {                                                            \
    if (__builtin_expect(!IN_RAM(pc), 0)) goto fetch_slow_##ctx;  \
    LOOKUP;                                                       \
    goto *table[e->kind];                                         \
  } while (0)
  // The next word after one that ran here: at pc + 4 still in main RAM, since the last
  // word of each RAM mirror always goes through step() (its slot is never fast).
#define NEXT_N                        \
  do {                                \
    if (--left < 0) goto done_n;      \
    LOOKUP;                           \
    goto *normal[e->kind];            \
  } while (0)
#define NEXT_D                        \
  do {                                \
    if (--left < 0) goto done_d;      \
    LOOKUP;                           \
    goto *delay[e->kind];             \
  } while (0)
  // The next word at a branch target: anywhere.
#define NEXT_TARGET                   \
  do {                                \
    if (--left < 0) goto done_n;      \
    FETCH(n, normal);                 \
  } while (0)
#define S r[e->s]
#define T r[e->t]
#define IMM e->imm
  // The two labels of a kind that, unless slow holds (then it goes through step()), does
  // its work and moves on: to pc + 4, or in a delay slot to the branch target.
#define BOTH(name, slow, ...)          \
  name##_n : {                         \
    if (slow) goto other_n;            \
    __VA_ARGS__;                       \
    pc += 4;                           \
    NEXT_N;                            \
  }                                    \
  name##_d : {                         \
    if (slow) goto other_d;            \
    __VA_ARGS__;                       \
    pc = target;                       \
    NEXT_TARGET;                       \
  }
  // An instruction whose only effect is its register result.
#define ALU(name, expr) BOTH(name, false, r[e->d] = (expr))
  // A taken branch or jump; a target that raises an address error goes through step().
  // In a delay slot every branch goes through step() (it replaces the pending one).
  // A nop (the word 0) in the delay slot is run here at once when the budget covers both.
#define TAKE(target_expr, link_reg)                                   \
  do {                                                                \
    uint32_t t_ = (target_expr);                                      \
    if (t_ & 3) goto other_n;                                         \
    if (link_reg) r[link_reg] = pc + 8;                               \
    if (ram32_at(ram, (pc + 4) & kSlotRamMask & ~3u) == 0 && left >= 2) { \
      left -= 2;                                                      \
      pc = t_;                                                        \
      e = &kNopWord;                                                  \
      FETCH(n, normal);                                               \
    }                                                                 \
    target = t_;                                                      \
    pc += 4;                                                          \
    NEXT_D;                                                           \
  } while (0)
#define BRANCH(name, cond)                          \
  name##_n:                                         \
  if (cond) TAKE(pc + IMM, 0);                  \
  pc += 4;                                          \
  NEXT_N;                                           \
  name##_d:                                         \
  goto other_d;
  // Loads and stores in main RAM with the processor in kernel mode and the cache not
  // isolated; anything else through step(), which does the access itself. A load in a
  // delay slot leaves its value pending for the instruction at the target.
#define LOAD(name, align, expr)                                           \
  name##_n : {                                                            \
    uint32_t a = S + IMM;                                                 \
    if (!IN_RAM(a) || (a & (align))) goto other_n;                        \
    uint32_t v_ = (expr);                                                 \
    pc += 4;                                                              \
    r[e->t] = v_;                                                         \
    NEXT_N;                                                               \
  }                                                                       \
  name##_d : {                                                            \
    uint32_t a = S + IMM;                                                 \
    if (!IN_RAM(a) || (a & (align))) goto other_d;                        \
    uint32_t v_ = (expr);                                                 \
    save_state(e->op, target, e->t, v_, BUDGET);                          \
    goto resume_next;                                                     \
  }
#define STORE(name, align, body) BOTH(name, !IN_RAM(S + IMM) || ((S + IMM) & (align)), body)
  g.icount = cycles;
  if (!g.ram || g.ram_mask != kSlotRamMask) {  // no RAM mapped (or another size): word by word
    do {
      C.op = psx_read32(C.pc);
      step(C.op);
    } while (--g.icount > 0);
    return cycles - g.icount;
  }
  scratch.op = C.op;  // the last word executed, until the first fetch
  e = &scratch;
  LOAD_STATE;
  goto fetch_c;

resume_next:  // an instruction finished in the module state: count it and go on
  LOAD_STATE;
  if (--left < 0) goto done_c;
fetch_c:  // fetch and dispatch by what the module state has pending
  if (C.delay_reg == 0) FETCH(n, normal);
  if (C.delay_reg == 32) {
    target = C.delay_value;
    FETCH(d, delay);
  }
  if (!IN_RAM(pc)) {
    save_state(e->op, pc, C.delay_reg, C.delay_value, BUDGET);
    fetched = psx_read32(pc);
    goto dispatch_c;
  }
  LOOKUP;
other_c:  // a delayed load pending
  scratch.op = e->op;  // a call may decode the slot again: keep the word for C.op
  e = &scratch;
  save_state(e->op, pc, C.delay_reg, C.delay_value, BUDGET);
  step(e->op);
  goto resume_next;
dispatch_c:  // a word from the bus always runs through step()
  LOAD_STATE;
  scratch.op = fetched;
  e = &scratch;
  goto other_c;
fetch_slow_n:
  save_state(e->op, pc, 0, 0, BUDGET);
  fetched = psx_read32(pc);
  goto dispatch_c;
fetch_slow_d:
  save_state(e->op, pc, 32, target, BUDGET);
  fetched = psx_read32(pc);
  goto dispatch_c;
other_n:
  scratch.op = e->op;  // a call may decode the slot again: keep the word for C.op
  e = &scratch;
  save_state(e->op, pc, 0, 0, BUDGET);
  step(e->op);
  goto resume_next;
other_d:
  scratch.op = e->op;  // a call may decode the slot again: keep the word for C.op
  e = &scratch;
  save_state(e->op, pc, 32, target, BUDGET);
  step(e->op);
  goto resume_next;
done_c:
  save_state(e->op, pc, C.delay_reg, C.delay_value, BUDGET);
  return cycles - g.icount;
done_n:
  save_state(e->op, pc, 0, 0, BUDGET);
  return cycles - g.icount;
done_d:
  save_state(e->op, pc, 32, target, BUDGET);
  return cycles - g.icount;

  BOTH(nop, false, (void)0)
  ALU(sll, T << IMM)
  ALU(srl, T >> IMM)
  ALU(sra, uint32_t(int32_t(T) >> IMM))
  ALU(sllv, T << (S & 31))
  ALU(srlv, T >> (S & 31))
  ALU(srav, uint32_t(int32_t(T) >> (S & 31)))
  ALU(mfhi, C.hi)
  ALU(mflo, C.lo)
  ALU(addu, S + T)
  ALU(subu, S - T)
  ALU(and_, S & T)
  ALU(or_, S | T)
  ALU(xor_, S ^ T)
  ALU(nor_, ~(S | T))
  ALU(slt, int32_t(S) < int32_t(T) ? 1 : 0)
  ALU(sltu, S < T ? 1 : 0)
  ALU(addiu, S + IMM)
  ALU(slti, int32_t(S) < int32_t(IMM) ? 1 : 0)
  ALU(sltiu, S < IMM ? 1 : 0)
  ALU(andi, S & IMM)
  ALU(ori, S | IMM)
  ALU(xori, S ^ IMM)
  ALU(lui, IMM)
  BOTH(mthi, false, C.hi = S)
  BOTH(mtlo, false, C.lo = S)
  BOTH(mult, false, multiply(S, T, false))
  BOTH(multu, false, multiply(S, T, true))
  BOTH(div, false, divide(S, T, false))
  BOTH(divu, false, divide(S, T, true))
  BRANCH(beq, S == T)
  BRANCH(bne, S != T)
  BRANCH(bltz, int32_t(S) < 0)
  BRANCH(bgez, int32_t(S) >= 0)
  BRANCH(blez, int32_t(S) <= 0)
  BRANCH(bgtz, int32_t(S) > 0)
j_n:
  TAKE(((pc + 4) & 0xF0000000u) | IMM, 0);
j_d:
  goto other_d;
jal_n:
  TAKE(((pc + 4) & 0xF0000000u) | IMM, 31);
jal_d:
  goto other_d;
jr_n:
  TAKE(S, 0);
jr_d:
  goto other_d;
jalr_n:
  TAKE(S, e->d);
jalr_d:
  goto other_d;
  LOAD(lw, 0, ram32_at(ram, a & kSlotRamMask & ~3u))
  LOAD(lb, 0, uint32_t(int32_t(int8_t(ram[a & kSlotRamMask]))))
  LOAD(lbu, 0, ram[a & kSlotRamMask])
  LOAD(lh, 1, uint32_t(int32_t(int16_t(ram16_at(ram, a & kSlotRamMask & ~1u)))))
  LOAD(lhu, 1, ram16_at(ram, a & kSlotRamMask & ~1u))
  STORE(sw, 0, ram32_set(ram, (S + IMM) & kSlotRamMask & ~3u, T))
  STORE(sb, 0, ram[(S + IMM) & kSlotRamMask] = uint8_t(T))
  STORE(sh, 1, ram16_set(ram, (S + IMM) & kSlotRamMask & ~1u, T))
unmapped:  // RAM was unmapped by a call: the rest of the budget word by word
  while (--g.icount > 0) {
    C.op = psx_read32(C.pc);
    step(C.op);
  }
#undef LOAD_STATE
#undef BUDGET
#undef LOOKUP
#undef FETCH
#undef NEXT_N
#undef NEXT_D
#undef NEXT_TARGET
#undef S
#undef T
#undef IMM
#undef BOTH
#undef ALU
#undef TAKE
#undef BRANCH
#undef IN_RAM
#undef LOAD
#undef STORE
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
  g.slots[kLastSlot].kind = K_other;  // whatever its word, so that pc + 4 is never checked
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
