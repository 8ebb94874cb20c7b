// ARM-state interpreter: one loop, a 256-way dispatch on bits 27..20, a flat cost per
// instruction by the region the code is fetched from. The THUMB loop (thumb.cpp) has the
// same frame by design; what both share is in arm7_mem.h.
#include "cpu/arm7_gsf/arm7.h"

#include "cpu/arm7_gsf/arm7_mem.h"

// Interprets ARM-state code in slices. gba_arm_execute takes a cycle budget and fetches at pc. It
// tests the condition, jumps through a 256-entry label table on bits 20 to 27, and charges one
// flat cost per instruction. Indexes 0x00 to 0x3F go to data_processing, instantiated once per
// index so most decoding is settled at compile time; it returns a Step saying how the loop goes
// on. State lives in the global gba_cpu, while pc, cost and the remaining cycles are locals, so
// next_pc must be stored before the loop returns or hands over to the THUMB interpreter.
Arm7State gba_cpu;

namespace {

// Fetch costs by region, ARM then THUMB; the entries of the 0x08000000 window follow the
// machine's wait-state setting (gba_set_rom_cost).
int32_t arm_cost[16] = {4, 4, 4, 1, 4, 4, 4, 4, 8, 4, 8, 4, 8, 4, 4, 4};
// Both tables are indexed by address bits 24 to 27, so costs repeat every 0x10000000. An ARM entry
// is twice its THUMB entry, except region 3, where both cost 1.
int32_t thumb_cost[16] = {2, 2, 2, 1, 2, 2, 2, 2, 4, 2, 4, 2, 4, 2, 2, 2};

// n must be 0 to 31. Zero is handled apart because shifting a 32-bit value by 32 is undefined in
// C++.
inline uint32_t ror32(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// Register shifted by an immediate amount; carry in/out through `carry`.
__attribute__((always_inline)) inline uint32_t shift_imm(const Arm7State &c, uint32_t op, uint32_t &carry) {
  // Reads of r15 give whatever the caller left there: the loop puts addr + 8 in it before each
  // dispatch.
  uint32_t rm = c.r[op & 15];
  uint32_t n = (op >> 7) & 31;
  switch ((op >> 5) & 3) {
    case 0:
      // LSL #0 is the plain register operand: the carry stays as the caller passed it in.
      if (n == 0) return rm;
      carry = (rm >> (32 - n)) & 1;
      return rm << n;
    case 1:
      // An amount of 0 encodes LSR #32: the result is 0 and the last bit shifted out is bit 31.
      if (n == 0) {
        carry = rm >> 31;
        return 0;
      }
      carry = (rm >> (n - 1)) & 1;
      return rm >> n;
    case 2:
      // ASR #0 likewise means 32, so all result bits become copies of the sign bit.
      if (n == 0) {
        carry = rm >> 31;
        return uint32_t(int32_t(rm) >> 31);
      }
      carry = (rm >> (n - 1)) & 1;
      return uint32_t(int32_t(rm) >> n);
    default:
      // ROR #0 encodes RRX, a 33-bit rotate by one through the carry. The old carry must be saved
      // before it is overwritten: rm = 3 with carry 1 gives 0x80000001 and carry 1.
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
  // Only the low byte counts, so amounts run from 0 to 255. Unlike the immediate form, 0 really
  // means no shift and leaves the carry alone; amounts of 32 and more need their own cases because
  // the C++ shift would be undefined.
  s &= 0xFF;
  if (s == 0) return rm;
  switch (type & 3) {
    case 0:
      if (s < 32) {
        carry = (rm >> (32 - s)) & 1;
        return rm << s;
      }
      // At exactly 32 the last bit shifted out is bit 0; beyond that only zeros leave the
      // register.
      carry = s == 32 ? (rm & 1) : 0;
      return 0;
    case 1:
      if (s < 32) {
        carry = (rm >> (s - 1)) & 1;
        return rm >> s;
      }
      // At exactly 32 the last bit out is bit 31, and above that it is 0.
      carry = s == 32 ? (rm >> 31) : 0;
      return 0;
    case 2:
      if (s < 32) {
        carry = (rm >> (s - 1)) & 1;
        return uint32_t(int32_t(rm) >> s);
      }
      // From 32 upwards the result is all sign bits, and the carry is the sign too.
      carry = rm >> 31;
      return uint32_t(int32_t(rm) >> 31);
    default: {
      // Rotation repeats every 32, so an amount of 40 acts as 8. A nonzero multiple of 32 leaves
      // the value whole but still sets the carry to bit 31.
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

// The top four address bits are ignored, so any 32-bit address gives a valid index.
int32_t gba_arm_cost(uint32_t address) { return arm_cost[(address >> 24) & 0xF]; }
int32_t gba_thumb_cost(uint32_t address) { return thumb_cost[(address >> 24) & 0xF]; }

// Changes only region 8 in both tables. The execute loop keeps its cost in a local, so a change
// made during a slice shows there only after the next jump or reload of cost.
void gba_set_rom_cost(int32_t thumb_cycles) {
  thumb_cost[8] = thumb_cycles;
  arm_cost[8] = 2 * thumb_cycles;
}

// The outgoing r13 and r14 must be saved under the old mode before cpsr is replaced, or they would
// land in the wrong bank. Switching to the mode already current stores and reloads the same
// values, so it only changes the other CPSR bits. SPSR entries are not touched; callers read the
// one they need before the switch.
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



namespace {
// MSR to CPSR: flags only for the mask 1000 or in user mode, else the whole word.
inline void msr_cpsr(Arm7State &c, uint32_t op, uint32_t value) {
  // The flag-only path leaves the mode bits alone, so no banking is needed. Any other write may
  // change the mode and therefore goes through gba_cpu_switch_mode.
  if (((op >> 16) & 0xF) == 0x8 || (c.cpsr & 0x1F) == 0x10)
    c.cpsr = (c.cpsr & 0x0FFFFFFFu) | (value & 0xF0000000u);
  else
    gba_cpu_switch_mode(value);
}


// What the loop does after data_processing: kNext goes on at the same cost, kBranch looks up the
// cost for the new pc, kThumb hands over to the other interpreter, and kLock repeats the
// instruction for good.
enum Step : int { kNext, kBranch, kThumb, kLock };

// Index bit 0 asks for flags and bit 1 for accumulation; indexes from 8 up are the 64-bit forms,
// where bit 2 selects signed. C and V are left as they were in every form.
template <uint32_t kIndex>
__attribute__((always_inline)) inline void multiply(Arm7State &c, uint32_t op) {
  // In multiplies the destination sits in bits 16 to 19 and the accumulator or low half in bits 12
  // to 15, the reverse of data processing.
  const uint32_t rd = (op >> 16) & 15, rn = (op >> 12) & 15;
  // Both operands are copied before any write, so a destination may also be a source.
  const uint32_t rs = c.r[(op >> 8) & 15], rm = c.r[op & 15];
  if constexpr (kIndex < 0x04) {
    uint32_t res = rm * rs;
    if constexpr (kIndex & 2) res += c.r[rn];
    c.r[rd] = res;
    if constexpr (kIndex & 1) gba_set_nz(c.cpsr, res);
  } else {
    uint64_t res;
    if constexpr (kIndex & 4)
      res = uint64_t(int64_t(int32_t(rm)) * int64_t(int32_t(rs)));
    else
      res = uint64_t(rm) * rs;
    // The accumulator is the pair rd:rn, read before either half is overwritten; the sum wraps at
    // 64 bits.
    if constexpr (kIndex & 2) res += (uint64_t(c.r[rd]) << 32) | c.r[rn];
    c.r[rn] = uint32_t(res);
    c.r[rd] = uint32_t(res >> 32);
    // N comes from bit 63, but Z needs the whole 64-bit result to be zero, so a product of
    // 0x100000000 clears Z although its low word is 0.
    if constexpr (kIndex & 1)
      c.cpsr = (c.cpsr & ~(kArmN | kArmZ)) | (uint32_t(res >> 32) & kArmN) | (res ? 0 : kArmZ);
  }
}

// Halfword and signed byte transfers.
template <uint32_t kIndex>
__attribute__((always_inline)) inline void halfword(Arm7State &c, uint32_t op) {
  const uint32_t rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  // The immediate offset is split into two nibbles, bits 8 to 11 and 0 to 3: nibbles 1 and 2 give
  // 0x12. Otherwise the offset is an unshifted register.
  const uint32_t offset = (kIndex & 0x04) ? (((op >> 4) & 0xF0) | (op & 0xF)) : c.r[op & 15];
  const uint32_t base = c.r[rn];
  const uint32_t moved = (kIndex & 0x08) ? base + offset : base - offset;
  constexpr bool kPre = kIndex & 0x10;
  const uint32_t ea = kPre ? moved : base;
  // Post-indexed forms always write the base back; pre-indexed ones do so only with the W bit.
  constexpr bool kWback = !kPre || (kIndex & 0x02);
  if constexpr (!(kIndex & 1)) {
    // The value is stored before the write-back, so when rd is also the base the old base goes to
    // memory.
    gba_write16(ea, uint16_t(c.r[rd]));
    if (kWback) c.r[rn] = moved;
  } else {
    const uint32_t sh = (op >> 5) & 3;
    // A load with both type bits clear transfers nothing and only updates the base.
    if (sh == 0) {
      if (kWback) c.r[rn] = moved;
      return;
    }
    uint32_t v;
    if (sh == 1)
      v = gba_direct_half(ea);
    else if (sh == 2)
      v = uint32_t(int32_t(int8_t(gba_direct_byte(ea))));
    else
      v = uint32_t(int32_t(int16_t(gba_direct_half(ea))));
    // When the base is also the destination, the loaded value wins over the write-back.
    if (kWback && rn != rd) c.r[rn] = moved;
    c.r[rd] = v;
  }
}

// Indexes 0x00 to 0x3F: data processing and what shares its encodings.
template <uint32_t kIndex>
__attribute__((always_inline)) inline int data_processing(Arm7State &c, uint32_t op, uint32_t addr,
                                                          uint32_t &pc) {
  constexpr bool kImm = kIndex & 0x20;
  if constexpr (kIndex == 0x30) return kLock;
  if constexpr (!kImm) {
    const uint32_t low = (op >> 4) & 0xF;
    // Bit 4 set means a shift by register or, when bit 7 is set too, one of the encodings tested
    // here. The tests run from the most specific to the least, and whatever matches none falls
    // through to ordinary data processing.
    if (low & 1) {
      if constexpr (kIndex < 0x04 || (kIndex >= 0x08 && kIndex < 0x10)) {
        if (low == 0x9) {  // multiplies come before the halfword transfers
          multiply<kIndex>(c, op);
          return kNext;
        }
      }
      if constexpr (kIndex == 0x10 || kIndex == 0x14) {
        if (((op >> 4) & 0xFF) == 0x09) {  // swaps
          const uint32_t base = c.r[(op >> 16) & 15];
          // The source is read before the destination is written, so SWP with the same register
          // for both exchanges it with memory properly.
          const uint32_t rm = c.r[op & 15];
          uint32_t old;
          if constexpr (kIndex == 0x10) {
            old = gba_direct_word(base);
            gba_write32(base, rm);
          } else {
            old = gba_direct_byte(base);
            gba_write8(base, uint8_t(rm));
          }
          c.r[(op >> 12) & 15] = old;
          return kNext;
        }
      }
      if constexpr (kIndex == 0x12) {
        if ((op & 0x0FFFFFF0u) == 0x012FFF10u) {  // BX
          const uint32_t rm = c.r[op & 15];
          // Bit 0 of the target picks the state and is never part of the address: 0x08000101
          // enters THUMB at 0x08000100, while an even target is aligned to a word and stays in ARM
          // state.
          if (rm & 1) {
            c.cpsr |= kArmT;
            pc = rm & ~1u;
            return kThumb;
          }
          pc = rm & ~3u;
          return kBranch;
        }
      }
      constexpr bool kImmOff = kIndex & 0x04;
      const bool store = !(kIndex & 1) && low == 0xB;
      const bool load = (kIndex & 1) && (low & 0x9) == 0x9;
      // The register-offset form needs bits 8 to 11 to be zero; with an immediate offset they are
      // the high nibble.
      if ((store || load) && (kImmOff || ((op >> 8) & 0xF) == 0)) {
        halfword<kIndex>(c, op);
        return kNext;
      }
    }
    // Indexes 0x10, 0x12, 0x14 and 0x16 would be TST, TEQ, CMP and CMN without the S bit, which
    // makes no sense for a compare; the instruction set uses them for moves to and from the status
    // registers.
    if constexpr (kIndex == 0x10) {
      c.r[(op >> 12) & 15] = c.cpsr;
      return kNext;
    }
    if constexpr (kIndex == 0x14) {
      c.r[(op >> 12) & 15] = c.spsr[c.cpsr & 0x1F];
      return kNext;
    }
    if constexpr (kIndex == 0x12) {  // MSR CPSR, Rm: Rm unshifted
      msr_cpsr(c, op, c.r[op & 15]);
      return kNext;
    }
  }

  // Starts as the C flag, so an operand that involves no shift hands the old C on to
  // gba_set_logic.
  uint32_t carry = (c.cpsr >> 29) & 1;
  uint32_t op2;
  if constexpr (kImm) {
    // The 4-bit field counts in steps of two. A byte of 0xFF with field 4 rotates by 8 to
    // 0xFF000000, and the carry becomes bit 31, here 1; with field 0 the carry is unchanged.
    const uint32_t rot = ((op >> 8) & 0xF) * 2;
    op2 = ror32(op & 0xFF, rot);
    if (rot) carry = op2 >> 31;
  } else if (op & 0x10) {
    // With a shift by register, r15 reads as addr + 12. It must be set before the operands are
    // fetched, and rn, read further down, sees it as well.
    c.r[15] = addr + 12;
    op2 = gba_shift_by_register((op >> 5) & 3, c.r[op & 15], c.r[(op >> 8) & 15], carry);
  } else {
    op2 = shift_imm(c, op, carry);
  }
  if constexpr (kIndex == 0x32) {
    msr_cpsr(c, op, op2);
    return kNext;
  }
  // Writes the saved status that belongs to the current mode; the live CPSR and the register banks
  // do not change.
  if constexpr (kIndex == 0x16 || kIndex == 0x36) {
    c.spsr[c.cpsr & 0x1F] = op2;
    return kNext;
  }

  constexpr uint32_t kOpcode = (kIndex >> 1) & 0xF;
  constexpr bool kS = (kIndex & 1) || kIndex == 0x34;
  const uint32_t rn = c.r[(op >> 16) & 15];
  // Carry in for ADC, SBC and RSC is the C flag, not the shifter's carry held in carry.
  const uint32_t cin = (c.cpsr >> 29) & 1;
  uint32_t res;
  // At most one of these compile-time branches exists in an instance. Opcodes 8 to 0xB return
  // without using res.
  if constexpr (kOpcode == 0x0) res = rn & op2;
  if constexpr (kOpcode == 0x1) res = rn ^ op2;
  // The last argument of gba_sub_flags is an ARM carry, where 1 means no borrow, so plain
  // subtraction passes 1.
  if constexpr (kOpcode == 0x2) res = kS ? gba_sub_flags(c.cpsr, rn, op2, 1) : rn - op2;
  if constexpr (kOpcode == 0x3) res = kS ? gba_sub_flags(c.cpsr, op2, rn, 1) : op2 - rn;
  if constexpr (kOpcode == 0x4) res = kS ? gba_add_flags(c.cpsr, rn, op2, 0) : rn + op2;
  if constexpr (kOpcode == 0x5) res = kS ? gba_add_flags(c.cpsr, rn, op2, cin) : rn + op2 + cin;
  // A clear carry takes one more away: 5 - 3 with C clear gives 1, with C set 2.
  if constexpr (kOpcode == 0x6) res = kS ? gba_sub_flags(c.cpsr, rn, op2, cin) : rn - op2 - (1 - cin);
  if constexpr (kOpcode == 0x7) res = kS ? gba_sub_flags(c.cpsr, op2, rn, cin) : op2 - rn - (1 - cin);
  if constexpr (kOpcode == 0x8) {
    gba_set_logic(c.cpsr, rn & op2, carry);
    return kNext;
  }
  if constexpr (kOpcode == 0x9) {
    gba_set_logic(c.cpsr, rn ^ op2, carry);
    return kNext;
  }
  if constexpr (kOpcode == 0xA) {
    gba_sub_flags(c.cpsr, rn, op2, 1);
    return kNext;
  }
  if constexpr (kOpcode == 0xB) {
    gba_add_flags(c.cpsr, rn, op2, 0);
    return kNext;
  }
  if constexpr (kOpcode == 0xC) res = rn | op2;
  if constexpr (kOpcode == 0xD) res = op2;
  if constexpr (kOpcode == 0xE) res = rn & ~op2;
  if constexpr (kOpcode == 0xF) res = ~op2;
  // Logical operations take C from the shifter; the arithmetic ones have already set their flags
  // above.
  if constexpr (kS && (kOpcode < 2 || kOpcode >= 0xC)) gba_set_logic(c.cpsr, res, carry);
  if constexpr (kOpcode < 0x8 || kOpcode >= 0xC) {
    const uint32_t rd = (op >> 12) & 15;
    c.r[rd] = res;
    if (rd != 15) return kNext;
    // A write to r15 is a jump, and the loop follows pc, not r[15], so the result has to be copied
    // over.
    pc = res;
    if constexpr (kIndex == 0x1B || kIndex == 0x25) {  // MOVS pc, Rm / SUBS pc, Rn, #imm
      // The S form with r15 as destination returns from an exception. The saved status is read
      // under the old mode, then replaces the CPSR whole, including the flags this instruction
      // just set.
      gba_cpu_switch_mode(c.spsr[c.cpsr & 0x1F]);
      // Marks the interrupt handler as finished, since outside_gate is 0 while one runs.
      if constexpr (kIndex == 0x25) c.outside_gate = 1;
      // The restored status may have T set, in which case execution goes on in THUMB state.
      if (c.cpsr & kArmT) return kThumb;
    }
    return kBranch;
  }
  return kNext;
}

}  // namespace

// Dispatch is threaded: every handler ends by fetching and dispatching the next instruction.
int32_t gba_arm_execute(int32_t budget) {
  // The position is the index of bits 20 to 27: 0x00 data processing, 0x40 single transfers, 0x80
  // block transfers, 0xA0 branches, 0xC0 and 0xE0 coprocessor, 0xD0 lock, 0xF0 SWI. Order and
  // count must stay exact, as the jump has no range check.
  static const void *const kDispatch[256] = {
      &&dp_00, &&dp_01, &&dp_02, &&dp_03, &&dp_04, &&dp_05, &&dp_06, &&dp_07,
      &&dp_08, &&dp_09, &&dp_0A, &&dp_0B, &&dp_0C, &&dp_0D, &&dp_0E, &&dp_0F,
      &&dp_10, &&dp_11, &&dp_12, &&dp_13, &&dp_14, &&dp_15, &&dp_16, &&dp_17,
      &&dp_18, &&dp_19, &&dp_1A, &&dp_1B, &&dp_1C, &&dp_1D, &&dp_1E, &&dp_1F,
      &&dp_20, &&dp_21, &&dp_22, &&dp_23, &&dp_24, &&dp_25, &&dp_26, &&dp_27,
      &&dp_28, &&dp_29, &&dp_2A, &&dp_2B, &&dp_2C, &&dp_2D, &&dp_2E, &&dp_2F,
      &&dp_30, &&dp_31, &&dp_32, &&dp_33, &&dp_34, &&dp_35, &&dp_36, &&dp_37,
      &&dp_38, &&dp_39, &&dp_3A, &&dp_3B, &&dp_3C, &&dp_3D, &&dp_3E, &&dp_3F,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&single, &&single, &&single, &&single, &&single, &&single, &&single, &&single,
      &&block, &&block, &&block, &&block, &&block, &&block, &&block, &&block,
      &&block, &&block, &&block, &&block, &&block, &&block, &&block, &&block,
      &&block, &&block, &&block, &&block, &&block, &&block, &&block, &&block,
      &&block, &&block, &&block, &&block, &&block, &&block, &&block, &&block,
      &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch,
      &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch,
      &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch,
      &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch, &&branch,
      &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor,
      &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor,
      &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock,
      &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock,
      &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor,
      &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor, &&coprocessor,
      &&swi, &&swi, &&swi, &&swi, &&swi, &&swi, &&swi, &&swi,
      &&swi, &&swi, &&swi, &&swi, &&swi, &&swi, &&swi, &&swi,
  };
  Arm7State &c = gba_cpu;
  int64_t remaining;
  // When the slice does not start, the whole budget is reported as used and no instruction runs.
  if (!gba_slice_begin(budget, remaining)) return budget;
  uint32_t pc = c.next_pc;
  // cost is kept between instructions and looked up again only where pc is set to a new place, so
  // straight-line code pays no table access.
  int32_t cost = gba_arm_cost(pc);
  GbaCodeRegion code(pc);
  uint32_t addr, op;
  int step;

// Fetches at pc and leaves r[15] at addr + 8 and pc at addr + 4 before the handler runs; handlers
// that jump overwrite pc. An address with bit 1 set is read as two halfwords, each masked
// separately so the second can wrap at the region's end. Condition 0xE skips the table lookup. In
// the others, the four CPSR flags select one bit of the condition's mask, and a clear bit skips
// the instruction, which still costs its cycles.
#define ARM_DISPATCH()                                                                      \
  do {                                                                                      \
    addr = pc;                                                                              \
    code.follow(addr);                                                                      \
    op = (addr & 2) ? gba_ld16(code.base + ((addr & code.mask) & ~1u)) |                    \
                          (gba_ld16(code.base + (((addr + 2) & code.mask) & ~1u)) << 16)    \
                    : gba_ld32(code.base + ((addr & code.mask) & ~3u));                     \
    c.r[15] = addr + 8;                                                                     \
    pc = addr + 4;                                                                          \
    if ((op < 0xE0000000u || op >= 0xF0000000u) &&                                          \
        !((kGbaCond.m[op >> 28] >> (c.cpsr >> 28)) & 1))                                       \
      goto next;                                                                            \
    goto *kDispatch[(op >> 20) & 0xFF];                                                     \
  } while (0)
// Charges after the instruction, so the last one may overrun the budget and remaining may end
// below zero. Expanding the dispatch here gives each handler its own indirect jump, which helps
// branch prediction.
#define ARM_NEXT()                                             \
  do {                                                         \
    remaining -= cost;                                         \
    if (__builtin_expect(remaining > 0, 1)) ARM_DISPATCH();    \
    goto out;                                                  \
  } while (0)

  ARM_DISPATCH();

next:
  ARM_NEXT();

  dp_00: step = data_processing<0x00>(c, op, addr, pc); goto dp_done;
  dp_01: step = data_processing<0x01>(c, op, addr, pc); goto dp_done;
  dp_02: step = data_processing<0x02>(c, op, addr, pc); goto dp_done;
  dp_03: step = data_processing<0x03>(c, op, addr, pc); goto dp_done;
  dp_04: step = data_processing<0x04>(c, op, addr, pc); goto dp_done;
  dp_05: step = data_processing<0x05>(c, op, addr, pc); goto dp_done;
  dp_06: step = data_processing<0x06>(c, op, addr, pc); goto dp_done;
  dp_07: step = data_processing<0x07>(c, op, addr, pc); goto dp_done;
  dp_08: step = data_processing<0x08>(c, op, addr, pc); goto dp_done;
  dp_09: step = data_processing<0x09>(c, op, addr, pc); goto dp_done;
  dp_0A: step = data_processing<0x0A>(c, op, addr, pc); goto dp_done;
  dp_0B: step = data_processing<0x0B>(c, op, addr, pc); goto dp_done;
  dp_0C: step = data_processing<0x0C>(c, op, addr, pc); goto dp_done;
  dp_0D: step = data_processing<0x0D>(c, op, addr, pc); goto dp_done;
  dp_0E: step = data_processing<0x0E>(c, op, addr, pc); goto dp_done;
  dp_0F: step = data_processing<0x0F>(c, op, addr, pc); goto dp_done;
  dp_10: step = data_processing<0x10>(c, op, addr, pc); goto dp_done;
  dp_11: step = data_processing<0x11>(c, op, addr, pc); goto dp_done;
  dp_12: step = data_processing<0x12>(c, op, addr, pc); goto dp_done;
  dp_13: step = data_processing<0x13>(c, op, addr, pc); goto dp_done;
  dp_14: step = data_processing<0x14>(c, op, addr, pc); goto dp_done;
  dp_15: step = data_processing<0x15>(c, op, addr, pc); goto dp_done;
  dp_16: step = data_processing<0x16>(c, op, addr, pc); goto dp_done;
  dp_17: step = data_processing<0x17>(c, op, addr, pc); goto dp_done;
  dp_18: step = data_processing<0x18>(c, op, addr, pc); goto dp_done;
  dp_19: step = data_processing<0x19>(c, op, addr, pc); goto dp_done;
  dp_1A: step = data_processing<0x1A>(c, op, addr, pc); goto dp_done;
  dp_1B: step = data_processing<0x1B>(c, op, addr, pc); goto dp_done;
  dp_1C: step = data_processing<0x1C>(c, op, addr, pc); goto dp_done;
  dp_1D: step = data_processing<0x1D>(c, op, addr, pc); goto dp_done;
  dp_1E: step = data_processing<0x1E>(c, op, addr, pc); goto dp_done;
  dp_1F: step = data_processing<0x1F>(c, op, addr, pc); goto dp_done;
  dp_20: step = data_processing<0x20>(c, op, addr, pc); goto dp_done;
  dp_21: step = data_processing<0x21>(c, op, addr, pc); goto dp_done;
  dp_22: step = data_processing<0x22>(c, op, addr, pc); goto dp_done;
  dp_23: step = data_processing<0x23>(c, op, addr, pc); goto dp_done;
  dp_24: step = data_processing<0x24>(c, op, addr, pc); goto dp_done;
  dp_25: step = data_processing<0x25>(c, op, addr, pc); goto dp_done;
  dp_26: step = data_processing<0x26>(c, op, addr, pc); goto dp_done;
  dp_27: step = data_processing<0x27>(c, op, addr, pc); goto dp_done;
  dp_28: step = data_processing<0x28>(c, op, addr, pc); goto dp_done;
  dp_29: step = data_processing<0x29>(c, op, addr, pc); goto dp_done;
  dp_2A: step = data_processing<0x2A>(c, op, addr, pc); goto dp_done;
  dp_2B: step = data_processing<0x2B>(c, op, addr, pc); goto dp_done;
  dp_2C: step = data_processing<0x2C>(c, op, addr, pc); goto dp_done;
  dp_2D: step = data_processing<0x2D>(c, op, addr, pc); goto dp_done;
  dp_2E: step = data_processing<0x2E>(c, op, addr, pc); goto dp_done;
  dp_2F: step = data_processing<0x2F>(c, op, addr, pc); goto dp_done;
  dp_30: step = data_processing<0x30>(c, op, addr, pc); goto dp_done;
  dp_31: step = data_processing<0x31>(c, op, addr, pc); goto dp_done;
  dp_32: step = data_processing<0x32>(c, op, addr, pc); goto dp_done;
  dp_33: step = data_processing<0x33>(c, op, addr, pc); goto dp_done;
  dp_34: step = data_processing<0x34>(c, op, addr, pc); goto dp_done;
  dp_35: step = data_processing<0x35>(c, op, addr, pc); goto dp_done;
  dp_36: step = data_processing<0x36>(c, op, addr, pc); goto dp_done;
  dp_37: step = data_processing<0x37>(c, op, addr, pc); goto dp_done;
  dp_38: step = data_processing<0x38>(c, op, addr, pc); goto dp_done;
  dp_39: step = data_processing<0x39>(c, op, addr, pc); goto dp_done;
  dp_3A: step = data_processing<0x3A>(c, op, addr, pc); goto dp_done;
  dp_3B: step = data_processing<0x3B>(c, op, addr, pc); goto dp_done;
  dp_3C: step = data_processing<0x3C>(c, op, addr, pc); goto dp_done;
  dp_3D: step = data_processing<0x3D>(c, op, addr, pc); goto dp_done;
  dp_3E: step = data_processing<0x3E>(c, op, addr, pc); goto dp_done;
  dp_3F: step = data_processing<0x3F>(c, op, addr, pc); goto dp_done;

dp_done:
  if (__builtin_expect(step == kNext, 1)) ARM_NEXT();
  if (step == kLock) goto lock;
  if (step == kBranch) {
    // A taken jump is charged at its target's cost: from region 8 to region 3 it costs 1 with the
    // starting table.
    cost = gba_arm_cost(pc);
    ARM_NEXT();
  }
  // To THUMB state at pc: nested calls of the THUMB interpreter while cycles remain.
  c.thumb = 1;
  // These fields hand the machine over: next_pc must hold the target before the call, because pc
  // is only a local here.
  c.execute = gba_thumb_execute;
  c.next_pc = pc;
  if (!gba_run_switched(gba_thumb_execute, 0, remaining)) return gba_cycles_used(budget, remaining);
  // The nested run may have moved anywhere, so pc and cost are both taken anew before the
  // switching instruction is charged.
  pc = c.next_pc;
  cost = gba_arm_cost(pc);
  remaining -= cost;
  // Still in THUMB state, or out of cycles: leave, and let next_pc carry the position to the next
  // slice.
  if (c.thumb || remaining <= 0) goto out;
  ARM_DISPATCH();

single: {
  const uint32_t rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  uint32_t offset;
  if (op & (1u << 25)) {
    // A local copy: RRX needs the C flag as input, but the carry a transfer's shift produces is
    // thrown away and CPSR stays as it was.
    uint32_t carry = (c.cpsr >> 29) & 1;
    offset = shift_imm(c, op, carry);
  } else {
    offset = op & 0xFFF;
  }
  const uint32_t base = c.r[rn];
  const uint32_t moved = (op & (1u << 23)) ? base + offset : base - offset;
  const bool pre = op & (1u << 24);
  const uint32_t ea = pre ? moved : base;
  // Post-indexed transfers always update the base, whatever bit 21 says.
  const bool wback = !pre || (op & (1u << 21));
  const bool byte = op & (1u << 22);
  if (op & (1u << 20)) {
    const uint32_t v = byte ? gba_direct_byte(ea) : gba_direct_word(ea);
    // Write-back comes before the loaded value, so when rd equals rn the load wins.
    if (wback) c.r[rn] = moved;
    c.r[rd] = v;
    // Loading a word into r15 jumps there without changing state.
    if (rd == 15 && !byte) {
      pc = v;
      cost = gba_arm_cost(v);
    }
  } else {
    const uint32_t v = c.r[rd];
    if (byte)
      gba_write8(ea, uint8_t(v));
    else
      gba_write32(ea, v);
    // Comes after the store, so a base that is also the source is stored with its old value.
    if (wback) c.r[rn] = moved;
  }
  ARM_NEXT();
}

block: {
  // Of the forms with bit 22 set only index 0x94 is carried out; the rest go to lock.
  if ((op & (1u << 22)) && ((op >> 20) & 0xFF) != 0x94) goto lock;
  const uint32_t list = op & 0xFFFF;
  // An empty list moves nothing and leaves the base alone, but still costs one instruction.
  if (!list) ARM_NEXT();
  const uint32_t rn = (op >> 16) & 15;
  const bool up = op & (1u << 23), pre = op & (1u << 24);
  const bool wb = op & (1u << 21), load = op & (1u << 20);
  // Makes a stored r15 come out as addr + 12.
  if (!load || (!up && !pre)) c.r[15] = addr + 12;
  const uint32_t count = uint32_t(__builtin_popcount(list));
  const uint32_t base = c.r[rn];
  const uint32_t after = up ? base + 4 * count : base - 4 * count;
  // Registers go in ascending order from the lowest address, whatever the direction. With base
  // 0x100 and three registers the first address is 0x100 for IA, 0x104 for IB, 0xF8 for DA and
  // 0xF4 for DB; write-back gives 0x10C going up and 0xF4 going down.
  uint32_t a = up ? (pre ? base + 4 : base) : (pre ? base - 4 * count : base - 4 * count + 4);
  if (!load) {
    for (uint32_t i = 0; i < 16; ++i)
      if (list & (1u << i)) {
        gba_write32(a, c.r[i]);
        a += 4;
      }
    // The base changes only after all stores, so a listed base is stored with its old value.
    if (wb) c.r[rn] = after;
  } else {
    for (uint32_t i = 0; i < 16; ++i)
      if (list & (1u << i)) {
        c.r[i] = gba_direct_word(a);
        a += 4;
      }
    // LDMIA! keeps a loaded base; the other forms end with the written-back base.
    if (wb && (!(list & (1u << rn)) || !(up && !pre))) c.r[rn] = after;
    // r15 in the list is a jump, so pc and cost must follow the loaded value.
    if (list & 0x8000) {
      pc = c.r[15];
      cost = gba_arm_cost(pc);
    }
  }
  ARM_NEXT();
}

branch:
  // The return address is the instruction after the branch.
  if (op & (1u << 24)) c.r[14] = addr + 4;
  // Shifting left by 8 and arithmetically right by 6 sign-extends the 24-bit offset and multiplies
  // it by 4. A field of 0xFFFFFE gives -8, which cancels the + 8 and branches to itself.
  pc = addr + 8 + uint32_t(int32_t(op << 8) >> 6);
  cost = gba_arm_cost(pc);
  ARM_NEXT();

swi:
  // The call number is the top byte of the 24-bit field, so SWI 0x060000 is call 6. A true result
  // ends the slice with the whole budget reported as used; pc is already past the SWI, so the next
  // slice resumes behind it.
  if (gba_run_swi((op >> 16) & 0xFF, remaining)) {
    c.next_pc = pc;
    return budget;
  }
  ARM_NEXT();

coprocessor:  // coprocessor transfers do nothing
  ARM_NEXT();

lock:
  // Not executed: the processor spins on this instruction with interrupts shut out.
  c.allowed_gate = 0;
  c.outside_gate = 0;
  // Going back to the same address repeats the instruction; each pass is charged, so the slice
  // still ends.
  pc = addr;
  ARM_NEXT();

out:
#undef ARM_NEXT
#undef ARM_DISPATCH
  // The exit for a used-up budget: without this store the next slice would start from an old
  // address.
  c.next_pc = pc;
  return gba_cycles_used(budget, remaining);
}
