// THUMB-state interpreter: threaded dispatch on bits 15..8, a flat cost per instruction by
// the region the code is fetched from, every load and store through the bus. Its loop looks
// like the ARM one (arm7.cpp) by design: a dispatch table, a fetch and a cost test per
// instruction, each decoding its own encodings; the parts they share (slice entry, code
// region, state switches, SWI) are in arm7_mem.h.
#include "cpu/arm7_gsf/arm7.h"
#include "cpu/arm7_gsf/arm7_mem.h"

// Runs THUMB instructions until the cycle budget is spent and returns the cycles used. Each
// opcode's high byte picks a label that decodes the rest, works on the registers and flags in
// gba_cpu, and ends in THUMB_NEXT or THUMB_BRANCH, which charge the cost and fetch again. The
// program counter, the cost and the remaining cycles live in locals, so an exit has to leave
// c.next_pc right for the next slice. BX to an even address runs the ARM interpreter nested inside
// this call, then resumes here if cycles are left.
int32_t gba_thumb_execute(int32_t budget) {
  // Indexed by the opcode's high byte, so the order is the encoding itself: the ninth row covers
  // 0x40-0x47 and its last entry, 0x47, is bx. All 256 entries are filled, so the jump needs no
  // range check.
  static const void *const kDispatch[256] = {
      &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm,
      &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm,
      &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm, &&shift_imm,
      &&add_sub, &&add_sub, &&add_sub, &&add_sub, &&add_sub, &&add_sub, &&add_sub, &&add_sub,
      &&mov_imm, &&mov_imm, &&mov_imm, &&mov_imm, &&mov_imm, &&mov_imm, &&mov_imm, &&mov_imm,
      &&cmp_imm, &&cmp_imm, &&cmp_imm, &&cmp_imm, &&cmp_imm, &&cmp_imm, &&cmp_imm, &&cmp_imm,
      &&add_imm, &&add_imm, &&add_imm, &&add_imm, &&add_imm, &&add_imm, &&add_imm, &&add_imm,
      &&sub_imm, &&sub_imm, &&sub_imm, &&sub_imm, &&sub_imm, &&sub_imm, &&sub_imm, &&sub_imm,
      &&alu, &&alu, &&alu, &&alu, &&hi_add, &&hi_cmp, &&hi_mov, &&bx,
      &&ldr_pc, &&ldr_pc, &&ldr_pc, &&ldr_pc, &&ldr_pc, &&ldr_pc, &&ldr_pc, &&ldr_pc,
      &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset,
      &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset, &&reg_offset,
      &&str_imm, &&str_imm, &&str_imm, &&str_imm, &&str_imm, &&str_imm, &&str_imm, &&str_imm,
      &&ldr_imm, &&ldr_imm, &&ldr_imm, &&ldr_imm, &&ldr_imm, &&ldr_imm, &&ldr_imm, &&ldr_imm,
      &&strb_imm, &&strb_imm, &&strb_imm, &&strb_imm, &&strb_imm, &&strb_imm, &&strb_imm, &&strb_imm,
      &&ldrb_imm, &&ldrb_imm, &&ldrb_imm, &&ldrb_imm, &&ldrb_imm, &&ldrb_imm, &&ldrb_imm, &&ldrb_imm,
      &&strh_imm, &&strh_imm, &&strh_imm, &&strh_imm, &&strh_imm, &&strh_imm, &&strh_imm, &&strh_imm,
      &&ldrh_imm, &&ldrh_imm, &&ldrh_imm, &&ldrh_imm, &&ldrh_imm, &&ldrh_imm, &&ldrh_imm, &&ldrh_imm,
      &&str_sp, &&str_sp, &&str_sp, &&str_sp, &&str_sp, &&str_sp, &&str_sp, &&str_sp,
      &&ldr_sp, &&ldr_sp, &&ldr_sp, &&ldr_sp, &&ldr_sp, &&ldr_sp, &&ldr_sp, &&ldr_sp,
      &&add_pc, &&add_pc, &&add_pc, &&add_pc, &&add_pc, &&add_pc, &&add_pc, &&add_pc,
      &&add_sp, &&add_sp, &&add_sp, &&add_sp, &&add_sp, &&add_sp, &&add_sp, &&add_sp,
      &&sp_adjust, &&lock, &&lock, &&lock, &&push, &&push, &&lock, &&lock,
      &&lock, &&lock, &&lock, &&lock, &&pop, &&pop, &&lock, &&lock,
      &&stmia, &&stmia, &&stmia, &&stmia, &&stmia, &&stmia, &&stmia, &&stmia,
      &&ldmia, &&ldmia, &&ldmia, &&ldmia, &&ldmia, &&ldmia, &&ldmia, &&ldmia,
      &&bcond, &&bcond, &&bcond, &&bcond, &&bcond, &&bcond, &&bcond, &&bcond,
      &&bcond, &&bcond, &&bcond, &&bcond, &&bcond, &&bcond, &&lock, &&swi,
      &&b, &&b, &&b, &&b, &&b, &&b, &&b, &&b,
      &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock, &&lock,
      &&bl_high, &&bl_high, &&bl_high, &&bl_high, &&bl_high, &&bl_high, &&bl_high, &&bl_high,
      &&bl_low, &&bl_low, &&bl_low, &&bl_low, &&bl_low, &&bl_low, &&bl_low, &&bl_low,
  };
  Arm7State &c = gba_cpu;
  int64_t remaining;
  if (!gba_slice_begin(budget, remaining)) return budget;
  uint32_t pc = c.next_pc;
  // Looked up here and after writes to PC only; straight-line code that runs into another region
  // keeps the old cost.
  int32_t cost = gba_thumb_cost(pc);
  GbaCodeRegion code(pc);
  uint32_t addr, op;

// While a handler runs, r[15] reads as the instruction's address plus 4, and pc already points at
// the next instruction, so a handler that does not branch leaves both alone.
#define THUMB_DISPATCH()                                                   \
  do {                                                                     \
    addr = pc;                                                             \
    code.follow(addr);                                                     \
    op = gba_ld16(code.base + ((addr & code.mask) & ~1u));                 \
    c.r[15] = addr + 4;                                                    \
    pc = addr + 2;                                                         \
    goto *kDispatch[op >> 8];                                              \
  } while (0)
// The cost is charged after the instruction has run, so the last one may take remaining below
// zero.
#define THUMB_NEXT()                                            \
  do {                                                          \
    remaining -= cost;                                          \
    if (__builtin_expect(remaining > 0, 1)) THUMB_DISPATCH();   \
    goto out;                                                   \
  } while (0)
// A write to PC: the destination's region sets the cost from here on.
#define THUMB_BRANCH(target)            \
  do {                                  \
    pc = (target);                      \
    cost = gba_thumb_cost(pc);          \
    THUMB_NEXT();                       \
  } while (0)

  uint32_t *const r = c.r;
  THUMB_DISPATCH();

shift_imm: {
  const uint32_t rs = r[(op >> 3) & 7], n = (op >> 6) & 31;
  uint32_t carry = (c.cpsr >> 29) & 1, res;
  switch ((op >> 11) & 3) {
    case 0:
      // LSL by 0 keeps both value and carry. It needs its own case because rs >> 32 is undefined
      // in C++.
      if (n == 0) {
        res = rs;
      } else {
        carry = (rs >> (32 - n)) & 1;
        res = rs << n;
      }
      break;
    case 1:
      // A count of 0 encodes a shift by 32: the result is 0 and the carry is the old bit 31.
      carry = n ? (rs >> (n - 1)) & 1 : rs >> 31;
      res = n ? rs >> n : 0;
      break;
    default:
      carry = n ? (rs >> (n - 1)) & 1 : rs >> 31;
      // Here too 0 means 32. Shifting by 31 gives the same sign fill without an undefined shift:
      // 0x80000000 becomes 0xFFFFFFFF.
      res = uint32_t(int32_t(rs) >> (n ? n : 31));
      break;
  }
  r[op & 7] = res;
  gba_set_logic(c.cpsr, res, carry);
  THUMB_NEXT();
}

add_sub: {
  const uint32_t rs = r[(op >> 3) & 7];
  const uint32_t v = (op & 0x0400) ? (op >> 6) & 7 : r[(op >> 6) & 7];
  // A carry-in of 1 makes a plain subtraction: 5 - 5 is 5 + 0xFFFFFFFA + 1, which wraps to 0 and
  // sets Z and C.
  r[op & 7] = (op & 0x0200) ? gba_sub_flags(c.cpsr, rs, v, 1) : gba_add_flags(c.cpsr, rs, v, 0);
  THUMB_NEXT();
}

mov_imm: {
  const uint32_t v = op & 0xFF;
  r[(op >> 8) & 7] = v;
  gba_set_nz(c.cpsr, v);
  THUMB_NEXT();
}

cmp_imm:
  gba_sub_flags(c.cpsr, r[(op >> 8) & 7], op & 0xFF, 1);
  THUMB_NEXT();

add_imm: {
  uint32_t &d = r[(op >> 8) & 7];
  d = gba_add_flags(c.cpsr, d, op & 0xFF, 0);
  THUMB_NEXT();
}

sub_imm: {
  uint32_t &d = r[(op >> 8) & 7];
  d = gba_sub_flags(c.cpsr, d, op & 0xFF, 1);
  THUMB_NEXT();
}

alu: {
  uint32_t &d = r[op & 7];
  const uint32_t s = r[(op >> 3) & 7];
  const uint32_t cin = (c.cpsr >> 29) & 1;
  switch ((op >> 6) & 0xF) {
    case 0x0: d &= s; gba_set_nz(c.cpsr, d); break;
    case 0x1: d ^= s; gba_set_nz(c.cpsr, d); break;
    case 0x2:
    case 0x3:
    case 0x4:
    case 0x7: {
      // Maps the operation's low three bits to a shift type: 2, 3, 4 and 7 give 0, 1, 2 and 3. The
      // other entries are fillers that these cases never index.
      static constexpr uint32_t kType[8] = {0, 0, 0, 1, 2, 0, 0, 3};
      // Starts from the current C because a shift by zero leaves it as it is.
      uint32_t carry = cin;
      d = gba_shift_by_register(kType[(op >> 6) & 7], d, s, carry);
      gba_set_logic(c.cpsr, d, carry);
      break;
    }
    case 0x5: d = gba_add_flags(c.cpsr, d, s, cin); break;
    case 0x6: d = gba_sub_flags(c.cpsr, d, s, cin); break;
    case 0x8: gba_set_nz(c.cpsr, d & s); break;
    // Negation as 0 - s; C ends up set only when s is 0, the one case without a borrow.
    case 0x9: d = gba_sub_flags(c.cpsr, 0, s, 1); break;
    case 0xA: gba_sub_flags(c.cpsr, d, s, 1); break;
    case 0xB: gba_add_flags(c.cpsr, d, s, 0); break;
    case 0xC: d |= s; gba_set_nz(c.cpsr, d); break;
    case 0xD: d *= s; gba_set_nz(c.cpsr, d); break;
    case 0xE: d &= ~s; gba_set_nz(c.cpsr, d); break;
    default: d = ~s; gba_set_nz(c.cpsr, d); break;
  }
  THUMB_NEXT();
}

// High-register forms: bit 7 selects a high destination, bit 6 a high source.
hi_add: {
  // Bit 7 moves down to become bit 3 of the register number: 0x4487 gives 7 | 8 = 15, an addition
  // to PC. This form and hi_mov leave the flags alone.
  const uint32_t rd = (op & 7) | ((op >> 4) & 8);
  const uint32_t res = r[rd] + r[(op >> 3) & 15];
  r[rd] = res;
  if (rd == 15) THUMB_BRANCH(res & ~1u);
  THUMB_NEXT();
}

hi_cmp:
  gba_sub_flags(c.cpsr, r[(op & 7) | ((op >> 4) & 8)], r[(op >> 3) & 15], 1);
  THUMB_NEXT();

hi_mov: {
  const uint32_t rd = (op & 7) | ((op >> 4) & 8);
  const uint32_t res = r[(op >> 3) & 15];
  r[rd] = res;
  if (rd == 15) THUMB_BRANCH(res & ~1u);
  THUMB_NEXT();
}

bx: {
  const uint32_t target = r[(op >> 3) & 15];
  // An odd target stays in THUMB state, with bit 0 dropped from the address.
  if (target & 1) THUMB_BRANCH(target & ~1u);
  // To ARM state: nested calls of the ARM interpreter while cycles remain.
  c.cpsr &= ~kArmT;
  // The state must be complete before the nested run, which starts from c.next_pc and uses c.thumb
  // to tell when the program has switched back.
  c.thumb = 0;
  c.execute = gba_arm_execute;
  c.next_pc = target & ~3u;
  // Returns directly when the nesting is too deep: going through out would overwrite c.next_pc
  // with the stale local pc.
  if (!gba_run_switched(gba_arm_execute, 1, remaining)) return gba_cycles_used(budget, remaining);
  // The ARM side has moved on, so pc and cost are taken afresh; BX itself is charged at the rate
  // of the place it resumes.
  pc = c.next_pc;
  cost = gba_thumb_cost(pc);
  remaining -= cost;
  // If the budget ran out in ARM state, pc points at ARM code and must not be decoded here.
  if (!c.thumb || remaining <= 0) goto out;
  THUMB_DISPATCH();
}

ldr_pc:
  // The base is rounded down to a word: at 0x08000002 with an offset field of 1, the load reads
  // 0x08000004 + 4 = 0x08000008.
  r[(op >> 8) & 7] = gba_read32(((addr + 4) & ~3u) + (op & 0xFF) * 4);
  THUMB_NEXT();

reg_offset: {
  // Formed before the switch because a load may overwrite one of the registers it is made from.
  const uint32_t a = r[(op >> 3) & 7] + r[(op >> 6) & 7];
  uint32_t &d = r[op & 7];
  switch ((op >> 9) & 7) {
    case 0: gba_write32(a, d); break;
    case 1: gba_write16(a, uint16_t(d)); break;
    case 2: gba_write8(a, uint8_t(d)); break;
    // Sign-extends the byte, so 0x80 loads as 0xFFFFFF80.
    case 3: d = uint32_t(int32_t(int8_t(gba_read8(a)))); break;
    case 4: d = gba_read32(a); break;
    case 5: d = gba_read16(a); break;
    case 6: d = gba_read8(a); break;
    default: d = uint32_t(int32_t(int16_t(gba_read16(a)))); break;
  }
  THUMB_NEXT();
}

str_imm:
  gba_write32(r[(op >> 3) & 7] + ((op >> 6) & 31) * 4, r[op & 7]);
  THUMB_NEXT();
ldr_imm:
  r[op & 7] = gba_read32(r[(op >> 3) & 7] + ((op >> 6) & 31) * 4);
  THUMB_NEXT();
strb_imm:
  gba_write8(r[(op >> 3) & 7] + ((op >> 6) & 31), uint8_t(r[op & 7]));
  THUMB_NEXT();
ldrb_imm:
  r[op & 7] = gba_read8(r[(op >> 3) & 7] + ((op >> 6) & 31));
  THUMB_NEXT();
strh_imm:
  gba_write16(r[(op >> 3) & 7] + ((op >> 6) & 31) * 2, uint16_t(r[op & 7]));
  THUMB_NEXT();
ldrh_imm:
  r[op & 7] = gba_read16(r[(op >> 3) & 7] + ((op >> 6) & 31) * 2);
  THUMB_NEXT();
str_sp:
  gba_write32(r[13] + (op & 0xFF) * 4, r[(op >> 8) & 7]);
  THUMB_NEXT();
ldr_sp:
  r[(op >> 8) & 7] = gba_read32(r[13] + (op & 0xFF) * 4);
  THUMB_NEXT();
add_pc:
  r[(op >> 8) & 7] = ((addr + 4) & ~3u) + (op & 0xFF) * 4;
  THUMB_NEXT();
add_sp:
  r[(op >> 8) & 7] = r[13] + (op & 0xFF) * 4;
  THUMB_NEXT();
sp_adjust:
  if (op & 0x80)
    r[13] -= (op & 0x7F) * 4;
  else
    r[13] += (op & 0x7F) * 4;
  THUMB_NEXT();

push: {
  const uint32_t list = op & 0x1FF;  // bit 8: LR
  if (!list) THUMB_NEXT();
  // SP drops by the whole size first, then the stores go upwards, lowest register at the lowest
  // address. Pushing r0, r1 and LR from 0x03007F00 sets SP to 0x03007EF4, with LR last at
  // 0x03007EFC.
  uint32_t a = r[13] - 4 * uint32_t(__builtin_popcount(list));
  r[13] = a;
  for (uint32_t i = 0; i < 8; ++i)
    if (list & (1u << i)) {
      gba_write32(a, r[i]);
      a += 4;
    }
  if (list & 0x100) gba_write32(a, r[14]);
  THUMB_NEXT();
}

pop: {
  const uint32_t list = op & 0x1FF;  // bit 8: PC
  if (!list) THUMB_NEXT();
  uint32_t a = r[13];
  for (uint32_t i = 0; i < 8; ++i)
    if (list & (1u << i)) {
      r[i] = gba_read32(a);
      a += 4;
    }
  if (list & 0x100) {
    const uint32_t target = gba_read32(a);
    // SP has to be written before THUMB_BRANCH, which leaves the handler. Bit 0 of the popped
    // value is dropped and the state stays THUMB, even for an even address.
    r[13] = a + 4;
    THUMB_BRANCH(target & ~1u);
  }
  r[13] = a;
  THUMB_NEXT();
}

stmia: {
  const uint32_t rb = (op >> 8) & 7, list = op & 0xFF;
  if (!list) THUMB_NEXT();
  const uint32_t base = r[rb];
  uint32_t a = base;
  for (uint32_t i = 0; i < 8; ++i)
    if (list & (1u << i)) {
      // A base register in the list is stored with its value from before the instruction; the
      // write-back comes after the loop.
      gba_write32(a, i == rb ? base : r[i]);
      a += 4;
    }
  r[rb] = a;
  THUMB_NEXT();
}

ldmia: {
  const uint32_t rb = (op >> 8) & 7, list = op & 0xFF;
  if (!list) THUMB_NEXT();
  uint32_t a = r[rb];
  for (uint32_t i = 0; i < 8; ++i)
    if (list & (1u << i)) {
      r[i] = gba_read32(a);
      a += 4;
    }
  // When the base is in the list, the loaded value stays and there is no write-back.
  if (!(list & (1u << rb))) r[rb] = a;
  THUMB_NEXT();
}

// A conditional branch keeps the cost of the code it is in, taken or not.
bcond:
  // Both tables hold offsets from the branch's own address, not from pc, which is already 2
  // further on. Conditions 14 and 15 never get here: the dispatch table sends them to lock and
  // swi.
  if (gba_cond_passes((op >> 8) & 0xF, c.cpsr))
    pc = addr + uint32_t(c.thumb_taken[op & 0xFF]);
  else
    pc = addr + uint32_t(c.thumb_not_taken[op & 0xFF]);
  THUMB_NEXT();

swi:
  if (gba_run_swi(op & 0xFF, remaining)) {
    // pc is already past the SWI, so execution resumes at the instruction after it.
    c.next_pc = pc;
    return budget;
  }
  THUMB_NEXT();

b:
  // The shifts sign-extend the 11-bit offset and double it: 0xE7FE gives -4, a branch to itself.
  THUMB_BRANCH(addr + 4 + (uint32_t(int32_t(op << 21) >> 20)));

bl_high:
  // The upper half of the offset waits in r[14] for bl_low, so a slice may end between the two
  // halves.
  r[14] = addr + 4 + (uint32_t(int32_t(op << 21) >> 21) << 12);
  THUMB_NEXT();

bl_low: {
  // Read before r[14] is replaced by the return address, whose bit 0 is set so that a BX to it
  // stays in THUMB state.
  const uint32_t target = r[14] + (op & 0x7FF) * 2;
  r[14] = (addr + 2) | 1;
  THUMB_BRANCH(target);
}

lock:
  // Not executed: the processor spins here and no interrupt is entered again.
  c.allowed_gate = 0;
  // Going back to the same opcode uses up this slice, and the next one starts here again.
  pc = addr;
  THUMB_NEXT();

out:
#undef THUMB_BRANCH
#undef THUMB_NEXT
#undef THUMB_DISPATCH
  c.next_pc = pc;
  // The overshoot counts as used: with a budget of 10 and a cost of 3, four instructions run and
  // 12 is returned.
  return gba_cycles_used(budget, remaining);
}
