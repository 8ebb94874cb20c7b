// ARM-state interpreter: one loop, a 256-way dispatch on bits 27..20, a flat cost per
// instruction by the region the code is fetched from.
#include "cpu/arm7_gsf/arm7.h"

#include <cstring>

#include "cpu/arm7_gsf/arm7_mem.h"

Arm7State gba_cpu;

namespace {

constexpr int32_t kArmCost[16] = {4, 4, 4, 1, 4, 4, 4, 4, 8, 4, 8, 4, 8, 4, 4, 4};

// Condition codes 0..15 against the NZCV nibble: bit (nzcv) set when the condition holds.
constexpr uint16_t cond_mask(int cond) {
  uint16_t m = 0;
  for (int f = 0; f < 16; ++f) {
    bool n = f & 8, z = f & 4, c = f & 2, v = f & 1, ok = false;
    switch (cond) {
      case 0: ok = z; break;
      case 1: ok = !z; break;
      case 2: ok = c; break;
      case 3: ok = !c; break;
      case 4: ok = n; break;
      case 5: ok = !n; break;
      case 6: ok = v; break;
      case 7: ok = !v; break;
      case 8: ok = c && !z; break;
      case 9: ok = !c || z; break;
      case 10: ok = n == v; break;
      case 11: ok = n != v; break;
      case 12: ok = !z && n == v; break;
      case 13: ok = z || n != v; break;
      case 14: ok = true; break;
      default: ok = false; break;
    }
    if (ok) m |= uint16_t(1u << f);
  }
  return m;
}
struct CondTable {
  uint16_t m[16];
  constexpr CondTable() : m() {
    for (int c = 0; c < 16; ++c) m[c] = cond_mask(c);
  }
};
constexpr CondTable kCond;

inline uint32_t ror32(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }

inline void set_nz(uint32_t &cpsr, uint32_t res) {
  cpsr = (cpsr & ~(kArmN | kArmZ)) | (res & kArmN) | (res ? 0 : kArmZ);
}
inline void set_logic(uint32_t &cpsr, uint32_t res, uint32_t carry) {
  cpsr = (cpsr & ~(kArmN | kArmZ | kArmC)) | (res & kArmN) | (res ? 0 : kArmZ) | (carry ? kArmC : 0);
}
// a + b + cin with all four flags.
inline uint32_t add_flags(uint32_t &cpsr, uint32_t a, uint32_t b, uint32_t cin) {
  uint64_t wide = uint64_t(a) + b + cin;
  uint32_t res = uint32_t(wide);
  uint32_t v = ((~(a ^ b)) & (a ^ res)) >> 31;
  cpsr = (cpsr & 0x0FFFFFFFu) | (res & kArmN) | (res ? 0 : kArmZ) | ((wide >> 32) ? kArmC : 0) |
         (v ? kArmV : 0);
  return res;
}
// a - b - (1 - cin): C set when no borrow.
inline uint32_t sub_flags(uint32_t &cpsr, uint32_t a, uint32_t b, uint32_t cin) {
  return add_flags(cpsr, a, ~b, cin);
}

// Register shifted by an immediate amount; carry in/out through `carry`.
inline uint32_t shift_imm(const Arm7State &c, uint32_t op, uint32_t &carry) {
  uint32_t rm = c.r[op & 15];
  uint32_t n = (op >> 7) & 31;
  switch ((op >> 5) & 3) {
    case 0:
      if (n == 0) return rm;
      carry = (rm >> (32 - n)) & 1;
      return rm << n;
    case 1:
      if (n == 0) {
        carry = rm >> 31;
        return 0;
      }
      carry = (rm >> (n - 1)) & 1;
      return rm >> n;
    case 2:
      if (n == 0) {
        carry = rm >> 31;
        return uint32_t(int32_t(rm) >> 31);
      }
      carry = (rm >> (n - 1)) & 1;
      return uint32_t(int32_t(rm) >> n);
    default:
      if (n == 0) {
        uint32_t in = carry;
        carry = rm & 1;
        return (in << 31) | (rm >> 1);
      }
      carry = (rm >> (n - 1)) & 1;
      return ror32(rm, n);
  }
}

}  // namespace

// Register shifted by the low byte of a register (also used by THUMB state).
uint32_t gba_shift_by_register(uint32_t type, uint32_t rm, uint32_t s, uint32_t &carry) {
  s &= 0xFF;
  if (s == 0) return rm;
  switch (type & 3) {
    case 0:
      if (s < 32) {
        carry = (rm >> (32 - s)) & 1;
        return rm << s;
      }
      carry = s == 32 ? (rm & 1) : 0;
      return 0;
    case 1:
      if (s < 32) {
        carry = (rm >> (s - 1)) & 1;
        return rm >> s;
      }
      carry = s == 32 ? (rm >> 31) : 0;
      return 0;
    case 2:
      if (s < 32) {
        carry = (rm >> (s - 1)) & 1;
        return uint32_t(int32_t(rm) >> s);
      }
      carry = rm >> 31;
      return uint32_t(int32_t(rm) >> 31);
    default: {
      uint32_t r = s & 31;
      if (r == 0) {
        carry = rm >> 31;
        return rm;
      }
      carry = (rm >> (r - 1)) & 1;
      return ror32(rm, r);
    }
  }
}

int32_t gba_arm_cost(uint32_t address) { return kArmCost[(address >> 24) & 0xF]; }

void gba_cpu_switch_mode(uint32_t new_cpsr) {
  Arm7State &c = gba_cpu;
  uint32_t old = c.cpsr & 0x1F;
  c.bank_r13[old] = c.r[13];
  c.bank_r14[old] = c.r[14];
  c.cpsr = new_cpsr;
  uint32_t now = new_cpsr & 0x1F;
  c.r[13] = c.bank_r13[now];
  c.r[14] = c.bank_r14[now];
}

bool gba_cond_passes(uint32_t cond, uint32_t cpsr) {
  return (kCond.m[cond & 15] >> (cpsr >> 28)) & 1;
}

int32_t gba_arm_execute(int32_t budget) {
  Arm7State &c = gba_cpu;
  if (gba_halt && c.outside_gate) return budget;
  int64_t remaining = budget;
  if (gba_pending_dma && c.outside_gate) {
    if (int64_t(gba_pending_dma) >= int64_t(budget)) {
      gba_pending_dma -= uint32_t(budget);
      return budget;
    }
    remaining -= gba_pending_dma;
    gba_pending_dma = 0;
  }
  int32_t cost = gba_arm_cost(c.next_pc);

  do {
    const uint32_t addr = c.next_pc;
    const uint32_t op = gba_fetch_word(addr);
    c.r[15] = addr + 8;
    c.next_pc = addr + 4;
    if (!((kCond.m[op >> 28] >> (c.cpsr >> 28)) & 1)) {
      remaining -= cost;
      continue;
    }
    // Set when the instruction changes to THUMB state at next_pc.
    bool to_thumb = false;
    const uint32_t index = (op >> 20) & 0xFF;

    switch (index) {
      // ---- data processing, multiplies, swaps, halfword transfers, PSR transfers, BX ----
      case 0x00 ... 0x3F: {
        if (index < 0x20) {
          const uint32_t low = (op >> 4) & 0xF;
          // Multiplies, decoded before the halfword transfers.
          if (low == 0x9 && (index < 0x04 || (index >= 0x08 && index < 0x10))) {
            const uint32_t rd = (op >> 16) & 15, rn = (op >> 12) & 15;
            const uint32_t rs = c.r[(op >> 8) & 15], rm = c.r[op & 15];
            if (index < 0x04) {
              uint32_t res = rm * rs;
              if (index & 2) res += c.r[rn];
              c.r[rd] = res;
              if (index & 1) set_nz(c.cpsr, res);
            } else {
              uint64_t res;
              if (index & 4)
                res = uint64_t(int64_t(int32_t(rm)) * int64_t(int32_t(rs)));
              else
                res = uint64_t(rm) * rs;
              if (index & 2) res += (uint64_t(c.r[rd]) << 32) | c.r[rn];
              c.r[rn] = uint32_t(res);
              c.r[rd] = uint32_t(res >> 32);
              if (index & 1)
                c.cpsr = (c.cpsr & ~(kArmN | kArmZ)) | (uint32_t(res >> 32) & kArmN) |
                         (res ? 0 : kArmZ);
            }
            break;
          }
          // Swaps.
          if ((index == 0x10 || index == 0x14) && ((op >> 4) & 0xFF) == 0x09) {
            const uint32_t base = c.r[(op >> 16) & 15];
            const uint32_t rm = c.r[op & 15];
            const uint32_t rd = (op >> 12) & 15;
            if (index == 0x10) {
              uint32_t old = gba_direct_word(base);
              gba_write32(base, rm);
              c.r[rd] = old;
            } else {
              uint32_t old = gba_direct_byte(base);
              gba_write8(base, uint8_t(rm));
              c.r[rd] = old;
            }
            break;
          }
          // Branch and exchange.
          if (index == 0x12 && (op & 0x0FFFFFF0u) == 0x012FFF10u) {
            const uint32_t rm = c.r[op & 15];
            if (rm & 1) {
              c.cpsr |= kArmT;
              c.next_pc = rm & ~1u;
              to_thumb = true;
            } else {
              c.next_pc = rm & ~3u;
              cost = gba_arm_cost(c.next_pc);
            }
            break;
          }
          // Halfword and signed byte transfers.
          const bool imm_off = index & 0x04;
          const bool hw_store = !(index & 1) && low == 0xB;
          const bool hw_load = (index & 1) && (low & 0x9) == 0x9;
          if ((hw_store || hw_load) && (imm_off || ((op >> 8) & 0xF) == 0)) {
            const uint32_t rn = (op >> 16) & 15, rd = (op >> 12) & 15;
            const uint32_t offset = imm_off ? (((op >> 4) & 0xF0) | (op & 0xF)) : c.r[op & 15];
            const uint32_t base = c.r[rn];
            const uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
            const bool pre = op & (1u << 24);
            const uint32_t ea = pre ? moved : base;
            const bool wback = !pre || (op & (1u << 21));
            if (hw_store) {
              gba_write16(ea, uint16_t(c.r[rd]));
              if (wback) c.r[rn] = moved;
            } else {
              const uint32_t sh = (op >> 5) & 3;
              if (sh == 0) {
                if (wback) c.r[rn] = moved;
                break;
              }
              uint32_t v;
              if (sh == 1)
                v = gba_direct_half(ea);
              else if (sh == 2)
                v = uint32_t(int32_t(int8_t(gba_direct_byte(ea))));
              else
                v = uint32_t(int32_t(int16_t(gba_direct_half(ea))));
              if (wback && rn != rd) c.r[rn] = moved;
              c.r[rd] = v;
            }
            break;
          }
          // PSR transfers.
          if (index == 0x10) {
            c.r[(op >> 12) & 15] = c.cpsr;
            break;
          }
          if (index == 0x14) {
            c.r[(op >> 12) & 15] = c.spsr[c.cpsr & 0x1F];
            break;
          }
        }
        if (index == 0x30) goto lock;

        // Second operand and shifter carry.
        uint32_t carry = (c.cpsr >> 29) & 1;
        uint32_t op2;
        if (op & (1u << 25)) {
          const uint32_t rot = ((op >> 8) & 0xF) * 2;
          op2 = ror32(op & 0xFF, rot);
          if (rot) carry = op2 >> 31;
        } else if (op & 0x10) {
          c.r[15] = addr + 12;
          op2 = gba_shift_by_register((op >> 5) & 3, c.r[op & 15], c.r[(op >> 8) & 15], carry);
        } else {
          op2 = shift_imm(c, op, carry);
        }

        if (index == 0x12 || index == 0x32) {  // MSR CPSR
          if (((op >> 16) & 0xF) == 0x8 || (c.cpsr & 0x1F) == 0x10)
            c.cpsr = (c.cpsr & 0x0FFFFFFFu) | (op2 & 0xF0000000u);
          else
            gba_cpu_switch_mode(op2);
          break;
        }
        if (index == 0x16 || index == 0x36) {  // MSR SPSR
          c.spsr[c.cpsr & 0x1F] = op2;
          break;
        }

        const uint32_t rn = c.r[(op >> 16) & 15];
        const uint32_t rd = (op >> 12) & 15;
        const bool s = (op & (1u << 20)) || index == 0x34;
        const uint32_t cin = (c.cpsr >> 29) & 1;
        uint32_t res = 0;
        bool write = true;
        switch ((op >> 21) & 0xF) {
          case 0x0: res = rn & op2; if (s) set_logic(c.cpsr, res, carry); break;
          case 0x1: res = rn ^ op2; if (s) set_logic(c.cpsr, res, carry); break;
          case 0x2: res = s ? sub_flags(c.cpsr, rn, op2, 1) : rn - op2; break;
          case 0x3: res = s ? sub_flags(c.cpsr, op2, rn, 1) : op2 - rn; break;
          case 0x4: res = s ? add_flags(c.cpsr, rn, op2, 0) : rn + op2; break;
          case 0x5: res = s ? add_flags(c.cpsr, rn, op2, cin) : rn + op2 + cin; break;
          case 0x6: res = s ? sub_flags(c.cpsr, rn, op2, cin) : rn - op2 - (1 - cin); break;
          case 0x7: res = s ? sub_flags(c.cpsr, op2, rn, cin) : op2 - rn - (1 - cin); break;
          case 0x8: set_logic(c.cpsr, rn & op2, carry); write = false; break;
          case 0x9: set_logic(c.cpsr, rn ^ op2, carry); write = false; break;
          case 0xA: sub_flags(c.cpsr, rn, op2, 1); write = false; break;
          case 0xB: add_flags(c.cpsr, rn, op2, 0); write = false; break;
          case 0xC: res = rn | op2; if (s) set_logic(c.cpsr, res, carry); break;
          case 0xD: res = op2; if (s) set_logic(c.cpsr, res, carry); break;
          case 0xE: res = rn & ~op2; if (s) set_logic(c.cpsr, res, carry); break;
          default: res = ~op2; if (s) set_logic(c.cpsr, res, carry); break;
        }
        if (!write) break;
        c.r[rd] = res;
        if (rd == 15) {
          c.next_pc = res;
          if (index == 0x1B || index == 0x25) {  // MOVS pc, Rm / SUBS pc, Rn, #imm
            gba_cpu_switch_mode(c.spsr[c.cpsr & 0x1F]);
            if (index == 0x25) c.outside_gate = 1;
            if (c.cpsr & kArmT) {
              to_thumb = true;
              break;
            }
          }
          cost = gba_arm_cost(c.next_pc);
        }
        break;
      }

      // ---- single data transfer ----
      case 0x40 ... 0x7F: {
        const uint32_t rn = (op >> 16) & 15, rd = (op >> 12) & 15;
        uint32_t offset;
        if (op & (1u << 25)) {
          uint32_t carry = (c.cpsr >> 29) & 1;
          offset = shift_imm(c, op, carry);
        } else {
          offset = op & 0xFFF;
        }
        const uint32_t base = c.r[rn];
        const uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
        const bool pre = op & (1u << 24);
        const uint32_t ea = pre ? moved : base;
        const bool wback = !pre || (op & (1u << 21));
        const bool byte = op & (1u << 22);
        if (op & (1u << 20)) {
          const uint32_t v = byte ? gba_direct_byte(ea) : gba_direct_word(ea);
          if (wback) c.r[rn] = moved;
          c.r[rd] = v;
          if (rd == 15 && !byte) {
            c.next_pc = v;
            cost = gba_arm_cost(v);
          }
        } else {
          const uint32_t v = c.r[rd];
          if (byte)
            gba_write8(ea, uint8_t(v));
          else
            gba_write32(ea, v);
          if (wback) c.r[rn] = moved;
        }
        break;
      }

      // ---- block data transfer ----
      case 0x80 ... 0x9F: {
        if ((op & (1u << 22)) && index != 0x94) goto lock;
        const uint32_t list = op & 0xFFFF;
        if (!list) break;
        const uint32_t rn = (op >> 16) & 15;
        const bool up = op & (1u << 23), pre = op & (1u << 24);
        const bool wb = op & (1u << 21), load = op & (1u << 20);
        if (!load || (!up && !pre)) c.r[15] = addr + 12;
        const uint32_t count = uint32_t(__builtin_popcount(list));
        const uint32_t base = c.r[rn];
        const uint32_t after = up ? base + 4 * count : base - 4 * count;
        uint32_t a = up ? (pre ? base + 4 : base) : (pre ? base - 4 * count : base - 4 * count + 4);
        if (!load) {
          for (uint32_t i = 0; i < 16; ++i)
            if (list & (1u << i)) {
              gba_write32(a, c.r[i]);
              a += 4;
            }
          if (wb) c.r[rn] = after;
        } else {
          bool branch = false;
          for (uint32_t i = 0; i < 16; ++i)
            if (list & (1u << i)) {
              const uint32_t v = gba_direct_word(a);
              c.r[i] = v;
              if (i == 15) {
                c.next_pc = v;
                branch = true;
              }
              a += 4;
            }
          if (wb && (!(list & (1u << rn)) || !(up && !pre))) c.r[rn] = after;
          if (branch) cost = gba_arm_cost(c.next_pc);
        }
        break;
      }

      // ---- branches ----
      case 0xA0 ... 0xBF: {
        if (index >= 0xB0) c.r[14] = addr + 4;
        c.next_pc = addr + 8 + uint32_t(int32_t(op << 8) >> 6);
        cost = gba_arm_cost(c.next_pc);
        break;
      }

      case 0xD0 ... 0xDF: goto lock;

      case 0xF0 ... 0xFF: {
        const uint8_t was = gba_halt;
        gba_halt = 0;
        const int32_t extra = gba_swi((op >> 16) & 0xFF);
        if (gba_halt) return budget;
        gba_halt = was;
        remaining -= extra;
        break;
      }

      default:  // coprocessor transfers: nothing
        break;
    }

    if (to_thumb) {
      c.thumb = 1;
      c.execute = gba_thumb_execute;
      while (remaining > 0) {
        if (c.depth > 7) return gba_cycles_used(budget, remaining);
        ++c.depth;
        remaining -= gba_thumb_execute(int32_t(remaining));
        --c.depth;
        if (!c.thumb) break;
      }
      cost = gba_arm_cost(c.next_pc);
      remaining -= cost;
      if (c.thumb) break;
      continue;
    }
    remaining -= cost;
    continue;

  lock:
    c.allowed_gate = 0;
    c.outside_gate = 0;
    c.next_pc = addr;
    remaining -= cost;
  } while (remaining > 0);

  return gba_cycles_used(budget, remaining);
}
