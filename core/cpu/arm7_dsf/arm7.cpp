// ARM7 interpreter of the Dreamcast sound board.
//
// Decoding: the condition field is tested against a 16-entry table of NZCV masks, then the
// instruction goes to one of 4096 handlers chosen by opcode bits 20-27 and 4-7. Each
// handler is a template specialised on the bits that choose its form (operation, S, I,
// shift type, load/store, addressing), so the fields are known at compile time; encodings
// whose other bits do not matter share one handler.
#include "cpu/arm7_dsf/arm7.h"
#include "bytes.h"
#include <array>
#include <cstddef>
#include <utility>

// Runs ARM instructions against one shared register state until a cycle budget is spent, taking a
// pending FIQ between instructions. The run loop fetches a word; execute moves r15 on, sets the
// base cycle count and calls a handler, which finds its operands through S.opcode and S.r and adds
// its extra time to S.cycles. Inside a handler r15 is therefore already the instruction's address
// + 4. Mode changes made by instructions and exceptions go through dsfarm7_set_cpsr, which
// exchanges the banked registers, so values meant for the new mode must be written after that
// call. It and the line setters raise S.check to bring the loop back to its interrupt test.
dsfarm7_context dsfarm7_state;

// Indexed by the low five CPSR bits. Modes 0x10 and 0x1F share bank 0, so moving between them
// exchanges nothing; -1 marks mode numbers that have no bank.
const int8_t dsfarm7_mode_bank[32] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  1,  2,  3,  -1, -1, -1, 4,  -1, -1, -1, 5,  -1, -1, -1, 0};

namespace {

constexpr dsfarm7_context &S = dsfarm7_state;

// Bit v of entry c is set when condition c holds for NZCV = v (N bit 3 ... V bit 0).
constexpr std::array<uint16_t, 16> make_conditions() {
  std::array<uint16_t, 16> t{};
  for (uint32_t v = 0; v < 16; v++) {
    const bool n = v & 8, z = v & 4, c = v & 2, ov = v & 1;
    // Listed in the order of the condition field, EQ first. EQ passes for v = 4-7 and 12-15, which
    // makes its mask 0xF0F0. The last entry is false throughout, so condition 15 never executes.
    const bool pass[16] = {z,  !z, c,       !c,       n,          !n,           ov,          !ov,
                           c && !z, !c || z, n == ov, n != ov, !z && n == ov, z || n != ov, true, false};
    for (int k = 0; k < 16; k++)
      if (pass[k]) t[k] = uint16_t(t[k] | (1u << v));
  }
  return t;
}
constexpr std::array<uint16_t, 16> kConditions = make_conditions();

// The test for 0 is needed because a 32-bit shift by 32 is undefined in C++.
inline uint32_t ror32(uint32_t v, uint32_t n) { return n ? (v >> n) | (v << (32 - n)) : v; }
inline uint32_t carry_flag() { return (S.cpsr >> 29) & 1; }

// r15 as an operand: the instruction's address + 4 + Extra, bits 0 and 1 cleared.
template <uint32_t Extra>
inline uint32_t operand(uint32_t n) {
  // With r15 already at address + 4, Extra 4 gives the usual address + 8, and Extra 8 gives
  // address + 12 for register-specified shifts and stored r15.
  return n == 15 ? (S.r[15] & ~3u) + Extra : S.r[n];
}

// Barrel shifter, amount from the instruction (0 means 32 for LSR and ASR, RRX for ROR).
template <uint32_t Type>
inline uint32_t shift_immediate(uint32_t v, uint32_t amount, uint32_t &carry) {
  if constexpr (Type == 0) {
    // LSL #0 is the plain register operand: the caller's carry, loaded from the C flag, must come
    // through unchanged.
    if (amount == 0) return v;
    carry = (v >> (32 - amount)) & 1;
    return v << amount;
  } else if constexpr (Type == 1) {
    if (amount == 0) { carry = v >> 31; return 0; }
    carry = (v >> (amount - 1)) & 1;
    return v >> amount;
  } else if constexpr (Type == 2) {
    if (amount == 0) { carry = v >> 31; return uint32_t(int32_t(v) >> 31); }
    carry = (v >> (amount - 1)) & 1;
    return uint32_t(int32_t(v) >> amount);
  } else {
    if (amount == 0) {
      // RRX shifts the old C into bit 31, so carry has to be used here before bit 0 replaces it.
      const uint32_t r = (carry << 31) | (v >> 1);
      carry = v & 1;
      return r;
    }
    carry = (v >> (amount - 1)) & 1;
    return ror32(v, amount);
  }
}

// Barrel shifter, amount 0-255 from a register (0 leaves value and carry alone).
template <uint32_t Type>
inline uint32_t shift_register(uint32_t v, uint32_t amount, uint32_t &carry) {
  if (amount == 0) return v;
  if constexpr (Type == 0) {
    if (amount < 32) { carry = (v >> (32 - amount)) & 1; return v << amount; }
    // A shift by exactly 32 still pushes one last bit out, bit 0 here; from 33 on the carry is 0.
    // Amounts of 32 and more are handled apart because C++ leaves such shifts undefined.
    carry = amount == 32 ? v & 1 : 0;
    return 0;
  } else if constexpr (Type == 1) {
    if (amount < 32) { carry = (v >> (amount - 1)) & 1; return v >> amount; }
    carry = amount == 32 ? v >> 31 : 0;
    return 0;
  } else if constexpr (Type == 2) {
    if (amount < 32) { carry = (v >> (amount - 1)) & 1; return uint32_t(int32_t(v) >> amount); }
    // From 32 on, the sign bit fills both the result and the carry.
    carry = v >> 31;
    return uint32_t(int32_t(v) >> 31);
  } else {
    const uint32_t a = amount & 31;
    // A nonzero multiple of 32 leaves the value whole but still sets carry from bit 31, unlike
    // amount 0, which returned earlier.
    if (a == 0) { carry = v >> 31; return v; }
    carry = (v >> (a - 1)) & 1;
    return ror32(v, a);
  }
}

inline uint32_t nz_of(uint32_t r) { return (r & kDsfArm7N) | (r == 0 ? kDsfArm7Z : 0); }

// V is kept: the mask clears only N, Z and C. The carry argument is the shifter's carry-out, or
// the old C when nothing was shifted out.
inline void set_logical_flags(uint32_t r, uint32_t carry) {
  S.carry = carry;
  S.cpsr = (S.cpsr & 0x1FFFFFFFu) | nz_of(r) | (carry << 29);
}
inline void set_arithmetic_flags(uint32_t r, uint32_t carry, uint32_t overflow) {
  S.carry = carry;
  S.overflow = overflow;
  S.cpsr = (S.cpsr & 0x0FFFFFFFu) | nz_of(r) | (carry << 29) | (overflow << 28);
}

// ---- exception entries --------------------------------------------------------------
inline void enter_exception(uint32_t mode, uint32_t mask, uint32_t link, uint32_t vector) {
  const uint32_t old = S.cpsr;
  // The switch comes before the writes below: it saves the interrupted mode's r13, r14 and SPSR
  // and loads the new mode's. Writing r14 or SPSR first would store them in the old bank and then
  // lose them from view.
  dsfarm7_set_cpsr((old & ~kDsfArm7ModeMask) | mode | mask);
  S.spsr = old;
  S.r[14] = link;
  S.r[15] = vector;
}
// Taken between instructions, when r15 is the address of the next one, so the link is that address
// + 4. SWI and undefined entries run inside a handler, where r15 itself already is the next
// instruction.
void take_fiq() { enter_exception(DSFARM7_FIQ, kDsfArm7I | kDsfArm7F, S.r[15] + 4, 0x1C); }
void take_swi() { enter_exception(DSFARM7_SUPERVISOR, kDsfArm7I, S.r[15], 0x08); }
void take_undefined() { enter_exception(DSFARM7_UNDEFINED, kDsfArm7I, S.r[15], 0x04); }

// Adds bits in parallel within pairs, nibbles and bytes. A full list 0xFFFF goes 0xAAAA, 0x4444,
// 0x0808, then 16, which is why the final mask is five bits wide.
inline uint32_t count_registers(uint32_t list) {
  list = list - ((list >> 1) & 0x5555);
  list = (list & 0x3333) + ((list >> 2) & 0x3333);
  list = (list + (list >> 4)) & 0x0F0F;
  return (list + (list >> 8)) & 0x1F;
}

// ---- decoding keys --------------------------------------------------------------------
// The key of an opcode: bits 20-27 as key bits 4-11, bits 4-7 as key bits 0-3.
constexpr uint32_t key_of(uint32_t op) { return ((op >> 16) & 0xFF0) | ((op >> 4) & 0xF); }
constexpr uint32_t opcode_of(uint32_t key) { return ((key & 0xFF0) << 16) | ((key & 0xF) << 4); }

enum Form { kSwap, kMultiply, kStatus, kAlu, kUndefined, kSingle, kBlock, kBranch, kNothing, kSwi };

constexpr Form form_of(uint32_t op) {
  switch ((op >> 25) & 7) {
    case 0:
    case 1:
      // The order matters: a swap also satisfies the status test below, so it must be picked out
      // first by bits 7 and 4.
      if ((op & 0x03B00090) == 0x01000090) return kSwap;
      if ((op & 0x03C00090) == 0x00000090) return kMultiply;
      // Compare operations 8-11 without S are status transfers, so alu sees those four only with S
      // set.
      if ((op & 0x01900000) == 0x01000000) return kStatus;
      return kAlu;
    case 2:
    case 3: return (op & 0x02000010) == 0x02000010 ? kUndefined : kSingle;
    case 4: return kBlock;
    case 5: return kBranch;
    case 6: return kNothing;
    default: return (op & 0x01000000) ? kSwi : kNothing;
  }
}

// One representative key per handler: the bits a form does not look at are dropped.
constexpr uint32_t canonical_key(uint32_t key) {
  const uint32_t op = opcode_of(key);
  switch (form_of(op)) {
    case kSwap: return key_of(0x01000090 | (op & 0x00400000));
    case kMultiply: return key_of(0x00000090 | (op & 0x00300000));
    case kStatus: return key_of(0x01000000 | (op & 0x02600000));
    case kAlu: return key_of(op & ((op & 0x02000000) ? 0x03F00000 : 0x03F00070));
    case kUndefined: return key_of(0x06000010);
    case kSingle: return key_of(op & ((op & 0x02000000) ? 0x0FF00060 : 0x0FF00000));
    case kBlock: return key_of(op & 0x0FF00000);
    case kBranch: return key_of(op & 0x0F000000);
    case kSwi: return key_of(0x0F000000);
    default: return key_of(0x0C000000);
  }
}

// ---- data processing ------------------------------------------------------------------
template <uint32_t Op>
void swap() {
  constexpr bool kByte = Op & 0x00400000;
  const uint32_t op = S.opcode;
  const uint32_t address = S.r[(op >> 16) & 15];
  // Read before the destination is written, so both may be the same register.
  const uint32_t source = S.r[op & 15];
  uint32_t old;
  if constexpr (kByte) {
    old = uint32_t(dsf_read8(address)) & 0xFF;
    dsf_write8(address, source & 0xFF);
  } else {
    // An unaligned word is read from the aligned address and rotated so the addressed byte comes
    // lowest: 0x44332211 read at offset 1 gives 0x11443322.
    old = ror32(uint32_t(dsf_read32(address & ~3u)), 8 * (address & 3));
    dsf_write32(address & ~3u, source);
  }
  S.r[(op >> 12) & 15] = old;
  S.cycles += 4;
}

template <uint32_t Op>
void multiply() {
  constexpr bool kAccumulate = Op & 0x00200000, kFlags = Op & 0x00100000;
  const uint32_t op = S.opcode;
  uint32_t r = S.r[op & 15] * S.r[(op >> 8) & 15];
  if constexpr (kAccumulate) r += S.r[(op >> 12) & 15];
  S.r[(op >> 16) & 15] = r;
  // Only N and Z change; C and V keep their values.
  if constexpr (kFlags) S.cpsr = (S.cpsr & 0x3FFFFFFFu) | nz_of(r);
  S.cycles += 2;
}

// Field mask bits 16-19 of an MSR applied to a status word.
inline uint32_t msr_fields(uint32_t psr, uint32_t value, uint32_t op, bool control) {
  // Without control, as for a CPSR write in user mode, only the top field can change, so the mode
  // and interrupt masks stay out of reach.
  if (control) {
    if (op & 0x00010000) psr = (psr & ~0x000000FFu) | (value & 0x000000FFu);
    if (op & 0x00020000) psr = (psr & ~0x0000FF00u) | (value & 0x0000FF00u);
    if (op & 0x00040000) psr = (psr & ~0x00FF0000u) | (value & 0x00FF0000u);
  }
  if (op & 0x00080000) psr = (psr & 0x00FFFFFFu) | (value & 0xF0000000u);
  return psr;
}

template <uint32_t Op>
void status() {
  constexpr bool kSpsr = Op & 0x00400000, kWrite = Op & 0x00200000, kImmediate = Op & 0x02000000;
  const uint32_t op = S.opcode;
  if constexpr (!kWrite) {
    S.r[(op >> 12) & 15] = kSpsr ? S.spsr : S.cpsr;
  } else {
    // The 4-bit rotate field counts in steps of two; shifting by 7 rather than 8 doubles it. Field
    // 4 with value 0xFF rotates by 8 and gives 0xFF000000.
    const uint32_t value = kImmediate ? ror32(op & 0xFF, (op >> 7) & 30) : S.r[op & 15];
    const uint32_t mode = S.cpsr & kDsfArm7ModeMask;
    if constexpr (!kSpsr) {
      // Bit 4 is forced on, keeping the mode number in the upper half of the bank table. The call
      // also exchanges registers if the mode changed.
      dsfarm7_set_cpsr(msr_fields(S.cpsr, value, op, mode != DSFARM7_USER) | 0x10);
    } else {
      // User (0x10) and system (0x1F) modes have no SPSR of their own, so the write is skipped
      // there.
      if (mode >= 0x11 && mode <= 0x1E) S.spsr = msr_fields(S.spsr, value, op, true);
      S.spsr |= 0x10;
    }
  }
}

constexpr bool is_arithmetic(uint32_t opc) { return (opc >= 2 && opc <= 7) || opc == 10 || opc == 11; }

template <uint32_t Op>
void alu() {
  constexpr uint32_t kOpc = (Op >> 21) & 15;
  constexpr bool kFlags = Op & 0x00100000, kImmediate = Op & 0x02000000;
  constexpr bool kRegisterShift = !kImmediate && (Op & 0x10);
  constexpr uint32_t kType = (Op >> 5) & 3;
  constexpr bool kWrites = kOpc < 8 || kOpc >= 12;
  const uint32_t op = S.opcode;
  uint32_t carry = carry_flag();
  uint32_t op2, op1;
  if constexpr (kImmediate) {
    op2 = ror32(op & 0xFF, (op >> 7) & 30);
    op1 = operand<4>((op >> 16) & 15);
  } else if constexpr (!kRegisterShift) {
    op2 = shift_immediate<kType>(operand<4>(op & 15), (op >> 7) & 31, carry);
    op1 = operand<4>((op >> 16) & 15);
  } else {
    // The shift amount from a register costs one more cycle, and r15 reads 4 further on than in
    // the other forms.
    S.cycles += 1;
    op2 = shift_register<kType>(operand<8>(op & 15), operand<8>((op >> 8) & 15) & 0xFF, carry);
    op1 = operand<8>((op >> 16) & 15);
  }
  uint32_t r, c = 0, v = 0;
  if constexpr (kOpc == 0 || kOpc == 8) r = op1 & op2;
  else if constexpr (kOpc == 1 || kOpc == 9) r = op1 ^ op2;
  else if constexpr (kOpc == 12) r = op1 | op2;
  else if constexpr (kOpc == 13) r = op2;
  else if constexpr (kOpc == 14) r = op1 & ~op2;
  else if constexpr (kOpc == 15) r = ~op2;
  else {
    // a + b + carry-in, or a - b - borrow as a + ~b + (1 - borrow).
    uint32_t a, b, cin;
    if constexpr (kOpc == 4 || kOpc == 11) { a = op1; b = op2; cin = 0; }
    else if constexpr (kOpc == 5) { a = op1; b = op2; cin = carry_flag(); }
    else if constexpr (kOpc == 2 || kOpc == 10) { a = op1; b = ~op2; cin = 1; }
    else if constexpr (kOpc == 3) { a = op2; b = ~op1; cin = 1; }
    else if constexpr (kOpc == 6) { a = op1; b = ~op2; cin = carry_flag(); }
    else { a = op2; b = ~op1; cin = carry_flag(); }
    // The 33rd bit is the carry, meaning "no borrow" for subtraction: 5 - 3 gives 0x100000002,
    // result 2 and C 1, while 3 - 5 gives 0xFFFFFFFE and C 0.
    const uint64_t wide = uint64_t(a) + b + cin;
    r = uint32_t(wide);
    c = uint32_t(wide >> 32);
    // Overflow means both addends have a sign the result lacks: 0x7FFFFFFF + 1 gives 0x80000000
    // and V 1.
    v = ((a ^ r) & (b ^ r)) >> 31;
  }
  if constexpr (kWrites) {
    const uint32_t rd = (op >> 12) & 15;
    S.r[rd] = r;
    if constexpr (kFlags) {
      if (rd == 15) {
        // Exception return: the saved status replaces CPSR whole, so the flags of the result must
        // not be written afterwards, hence the early return.
        dsfarm7_set_cpsr(S.spsr);
        S.cycles += 4;
        return;
      }
    }
  }
  if constexpr (kFlags) {
    if constexpr (is_arithmetic(kOpc)) set_arithmetic_flags(r, c, v);
    else set_logical_flags(r, carry);
  }
}

// ---- transfers ------------------------------------------------------------------------
template <uint32_t Op>
void single_transfer() {
  constexpr bool kRegister = Op & 0x02000000, kPre = Op & 0x01000000, kUp = Op & 0x00800000,
                 kByte = Op & 0x00400000, kWriteback = Op & 0x00200000, kLoad = Op & 0x00100000;
  constexpr uint32_t kType = (Op >> 5) & 3;
  const uint32_t op = S.opcode;
  uint32_t offset;
  if constexpr (kRegister) {
    uint32_t carry = carry_flag();
    offset = shift_immediate<kType>(operand<4>(op & 15), (op >> 7) & 31, carry);
  } else {
    offset = op & 0xFFF;
  }
  // Subtraction is done by adding the two's complement, so one addition modulo 2^32 serves both
  // directions.
  if constexpr (!kUp) offset = 0u - offset;
  const uint32_t rn = (op >> 16) & 15, rd = (op >> 12) & 15;
  uint32_t value = 0;
  // Taken before any writeback, so a store whose source is also the base stores the old base.
  if constexpr (!kLoad) value = operand<8>(rd);
  const uint32_t base = operand<4>(rn);
  uint32_t address;
  if constexpr (kPre) {
    address = base + offset;
    // Writeback precedes the load, so when base and destination are one register the loaded value
    // wins.
    if constexpr (kWriteback) S.r[rn] = address;
  } else {
    address = base;
    // Post-indexed forms update the base whatever the writeback bit says.
    S.r[rn] = base + offset;
  }
  if constexpr (kLoad) {
    S.cycles += 3;
    if constexpr (kByte) S.r[rd] = uint32_t(dsf_read8(address)) & 0xFF;
    else S.r[rd] = ror32(uint32_t(dsf_read32(address & ~3u)), 8 * (address & 3));
  } else {
    S.cycles += 2;
    if constexpr (kByte) dsf_write8(address, value & 0xFF);
    else dsf_write32(address & ~3u, value);
  }
}

template <uint32_t Op>
void block_transfer() {
  constexpr bool kPre = Op & 0x01000000, kUp = Op & 0x00800000, kUserBank = Op & 0x00400000,
                 kWriteback = Op & 0x00200000, kLoad = Op & 0x00100000;
  const uint32_t op = S.opcode;
  const uint32_t list = op & 0xFFFF, rn = (op >> 16) & 15;
  const uint32_t n = count_registers(list);
  // The S bit selects the user registers except in a load that includes r15, where it asks for
  // CPSR to be restored instead.
  const bool user = kUserBank && !(kLoad && (list & 0x8000));
  uint32_t saved = 0;
  if (user) {
    saved = S.cpsr;
    // Entering user mode for the transfer makes S.r hold the user registers, so the loops need no
    // special case; the last line of the method switches back.
    dsfarm7_set_cpsr((saved & ~kDsfArm7ModeMask) | DSFARM7_USER);
  }
  const uint32_t base = S.r[rn];
  // The lowest register goes to the lowest address in every form, so descending forms start at the
  // bottom and count up. With base 0x1000 and four registers, decrement-before covers 0xFF0-0xFFC
  // and decrement-after 0xFF4-0x1000; both write back 0xFF0.
  uint32_t address = kUp ? (kPre ? base + 4 : base) : (kPre ? base - 4 * n : base - 4 * n + 4);
  const uint32_t written = kUp ? base + 4 * n : base - 4 * n;
  if constexpr (kLoad) {
    // Done before the loop so that a base register in the list ends with its loaded value.
    if constexpr (kWriteback) S.r[rn] = written;
    S.cycles += int32_t(2 * n + 1);
    const uint32_t rotate = 8 * (address & 3);
    // Each round clears the lowest set bit, giving ascending register numbers; an empty list
    // transfers nothing.
    for (uint32_t bits = list; bits; bits &= bits - 1) {
      S.r[__builtin_ctz(bits)] = ror32(uint32_t(dsf_read32(address & ~3u)), rotate);
      address += 4;
    }
    // Must follow the loop: the loaded registers belong to the mode being left, and an earlier
    // switch would put r13 and r14 into the wrong bank.
    if (kUserBank && (list & 0x8000)) dsfarm7_set_cpsr(S.spsr);
  } else {
    S.cycles += int32_t(2 * n);
    // A base that is first in the list is stored with its old value, so its writeback waits until
    // after the loop; in any later position the updated base is stored.
    const bool lowest = (list >> rn) & 1 && !(list & ((1u << rn) - 1));
    if (kWriteback && !lowest) S.r[rn] = written;
    for (uint32_t bits = list; bits; bits &= bits - 1) {
      const uint32_t i = uint32_t(__builtin_ctz(bits));
      dsf_write32(address & ~3u, i == 15 ? (S.r[15] & ~3u) + 8 : S.r[i]);
      address += 4;
    }
    if (kWriteback && lowest) S.r[rn] = written;
  }
  if (user) dsfarm7_set_cpsr(saved);
}

template <uint32_t Op>
void branch() {
  const uint32_t op = S.opcode;
  // Shifting left by 8 drops the condition and opcode, and the arithmetic shift by 6 leaves the
  // signed word offset times four. 0xEAFFFFFE gives -8, which with the 4 added below leads back to
  // the instruction itself.
  const uint32_t offset = uint32_t(int32_t(op << 8) >> 6);
  if constexpr ((Op & 0x01000000) != 0) S.r[14] = S.r[15] & ~3u;
  S.r[15] = S.r[15] + 4 + offset;
  S.cycles += 4;
}

void nothing() {}

template <uint32_t Key>
void handler() {
  constexpr uint32_t kOp = opcode_of(Key);
  constexpr Form kForm = form_of(kOp);
  if constexpr (kForm == kSwap) swap<kOp>();
  else if constexpr (kForm == kMultiply) multiply<kOp>();
  else if constexpr (kForm == kStatus) status<kOp>();
  else if constexpr (kForm == kAlu) alu<kOp>();
  else if constexpr (kForm == kUndefined) take_undefined();
  else if constexpr (kForm == kSingle) single_transfer<kOp>();
  else if constexpr (kForm == kBlock) block_transfer<kOp>();
  else if constexpr (kForm == kBranch) branch<kOp>();
  else if constexpr (kForm == kSwi) take_swi();
  else nothing();
}

using Handler = void (*)();
// Expands to one entry per key, so any key can index the table unchecked; keys with the same
// canonical form get the same function pointer.
template <std::size_t... Keys>
constexpr std::array<Handler, 4096> make_handlers(std::index_sequence<Keys...>) {
  return {{&handler<canonical_key(Keys)>...}};
}
constexpr std::array<Handler, 4096> kHandlers = make_handlers(std::make_index_sequence<4096>());

constexpr uint32_t kBranchToItself = 0xEAFFFFFEu;  // B . (condition AL)

inline void execute(uint32_t op) {
  S.opcode = op;
  // Advanced before the handler runs, since operands, links and branches count from address + 4. A
  // failed condition thus simply moves on, at the base cost of 2 cycles.
  S.r[15] += 4;
  S.cycles = 2;
  if ((kConditions[op >> 28] >> (S.cpsr >> 28)) & 1) kHandlers[key_of(op)]();
}

inline int32_t step() {
  execute(uint32_t(dsf_read32(S.r[15] & ~3u)));
  return S.cycles;
}

}  // namespace

// Stores the outgoing bank before loading the incoming one; a mode without a bank neither saves
// nor loads. r8-r12 are exchanged only on entering or leaving FIQ mode, as the other modes share
// them. The value is passed by copy because callers hand in S.spsr, which the exchange overwrites.
void dsfarm7_set_cpsr(uint32_t value) {
  const int old_bank = dsfarm7_mode_bank[S.cpsr & kDsfArm7ModeMask];
  const int new_bank = dsfarm7_mode_bank[value & kDsfArm7ModeMask];
  if (old_bank != new_bank) {
    if (old_bank >= 0) S.bank[old_bank] = {S.r[13], S.r[14], S.spsr};
    if (old_bank == kDsfArm7FiqBank)
      for (int i = 0; i < 5; i++) {
        S.fiq_r8_12[i] = S.r[8 + i];
        S.r[8 + i] = S.shared_r8_12[i];
      }
    if (new_bank >= 0) {
      S.r[13] = S.bank[new_bank].r13;
      S.r[14] = S.bank[new_bank].r14;
      S.spsr = S.bank[new_bank].spsr;
    }
    if (new_bank == kDsfArm7FiqBank)
      for (int i = 0; i < 5; i++) {
        S.shared_r8_12[i] = S.r[8 + i];
        S.r[8 + i] = S.fiq_r8_12[i];
      }
  }
  S.cpsr = value;
  // The write may have cleared F while the line was already up, which no line change would report,
  // so the run loop is made to look again.
  if (S.fiq_line) S.check |= kDsfArm7CheckFiq;
}

void dsfarm7_set_fiq(int32_t level) {
  const uint32_t line = level != 0;
  // Only a rising line needs a new look; one that stays up is covered by dsfarm7_set_cpsr when the
  // mask changes.
  if (line && !S.fiq_line) S.check |= kDsfArm7CheckFiq;
  S.fiq_line = line;
}

void dsfarm7_set_irq(int32_t level) {
  const uint32_t line = level != 0;
  if (line && !S.irq_line) S.check |= kDsfArm7CheckIrq;
  S.irq_line = line;
}

void dsfarm7_reset() {
  S.fiq_line = S.irq_line = 0;
  S.check = 0;
  S.carry = S.overflow = 0;
  // Supervisor mode with IRQ and FIQ masked. It is written directly, without a bank exchange, so
  // r0-r14 and the banks keep their contents.
  S.cpsr = 0xD3;
  S.r[15] = 0;
}

// Runs one instruction without testing the FIQ line; only dsfarm7_run enters FIQ.
int32_t dsfarm7_step() { return step(); }

// Instruction words of the RAM are read in place (what dsf_read32 answers for them, without
// the call). A branch to itself fetched from the RAM changes nothing but the cycles until
// the slice is used up (the FIQ line moves only between slices or inside a register
// access, and the check word is clear here), so its remaining rounds are counted at once.
int32_t dsfarm7_run(int32_t budget) {
  // 64 bits wide, so the rounding below cannot overflow for a budget near the int32_t limit. The
  // result may pass the budget, because the last instruction is always completed.
  int64_t used = 0;
  while (used < budget) {
    // Cleared before the line is tested, so a request raised during the following instructions
    // ends the inner loop and is seen here. FIQ entry sets F, so the next pass goes on to execute.
    S.check = 0;
    if (S.fiq_line && !(S.cpsr & kDsfArm7F)) {
      take_fiq();
      continue;
    }
    do {
      const uint32_t pc = S.r[15] & ~3u;
      const uint8_t *ram = dsf_sound_ram;
      uint32_t op;
      if (__builtin_expect(pc < kDsfArm7RamSize && ram != nullptr, 1)) {
        op = bytes_le32(ram + pc);
        if (__builtin_expect(op == kBranchToItself, 0)) {
          S.opcode = op;
          S.cycles = 6;
          // Rounds up to whole 6-cycle branches, as stepping would: with budget 100 and 90 used,
          // two rounds bring the count to 102. r15 stays on the branch, so the next slice finds it
          // again.
          used += 6 * ((budget - used + 5) / 6);
          break;
        }
      } else {
        op = uint32_t(dsf_read32(pc));
      }
      execute(op);
      used += S.cycles;
    } while (!S.check && used < budget);
  }
  return int32_t(used);
}
