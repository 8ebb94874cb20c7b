// A model of the ARM data-processing instructions (barrel shifter as a bit loop, ALU on
// 64-bit integers) and a self-checking ARM program built from it: the program runs each
// case on the CPU under test and compares the result and the NZCV flags with the model's.
// Header-only, usable by any test that needs ARM code checking itself.
#pragma once
#include <cstdint>
#include <vector>

namespace arm7_model {

struct Shifted {
  uint32_t value, carry;
};

// Operand 2 of a register form: type 0 LSL, 1 LSR, 2 ASR, 3 ROR. An immediate amount of 0
// means LSL #0 (nothing), LSR #32, ASR #32 or RRX; a register amount (0-255) of 0 changes
// nothing. The shift runs one bit at a time, the carry being the last bit shifted out.
inline Shifted shift(uint32_t type, uint32_t v, uint32_t amount, bool by_register, uint32_t cin) {
  if (amount == 0) {
    if (by_register || type == 0) return {v, cin};
    if (type == 3) return {(cin << 31) | (v >> 1), v & 1};
    amount = 32;
  }
  uint32_t c = cin;
  for (uint32_t i = 0; i < amount; i++) {
    if (type == 0) {
      c = v >> 31;
      v <<= 1;
    } else {
      c = v & 1;
      const uint32_t top = type == 1 ? 0 : type == 2 ? (v & 0x80000000u) : (c << 31);
      v = (v >> 1) | top;
    }
  }
  return {v, c};
}

inline uint32_t rotated_immediate(uint32_t imm8, uint32_t rotate_field) {
  const uint32_t n = 2 * rotate_field;
  return n ? (imm8 >> n) | (imm8 << (32 - n)) : imm8;
}

constexpr bool writes_result(uint32_t opc) { return opc < 8 || opc >= 12; }
constexpr bool arithmetic(uint32_t opc) { return (opc >= 2 && opc <= 7) || opc == 10 || opc == 11; }

struct Outcome {
  uint32_t value;  // the result (also for the compare and test operations)
  uint32_t nzcv;   // flags afterwards, N bit 3 ... V bit 0
};

// One ALU operation with operand 1 a, operand 2 b and the shifter's carry-out; with s clear
// the flags stay nzcv_in.
inline Outcome alu(uint32_t opc, uint32_t a, uint32_t b, uint32_t shifter_carry, uint32_t nzcv_in, bool s) {
  const uint32_t cin = (nzcv_in >> 1) & 1;
  uint32_t r = 0, c = cin, v = nzcv_in & 1;
  auto add = [&](uint32_t x, uint32_t y, uint32_t carry_in) {
    const uint64_t u = uint64_t(x) + y + carry_in;
    const int64_t sv = int64_t(int32_t(x)) + int32_t(y) + carry_in;
    r = uint32_t(u);
    c = uint32_t(u >> 32);
    v = sv != int64_t(int32_t(r));
  };
  auto sub = [&](uint32_t x, uint32_t y, uint32_t borrow) {
    const int64_t sv = int64_t(int32_t(x)) - int32_t(y) - borrow;
    r = uint32_t(uint64_t(x) - y - borrow);
    c = uint64_t(x) >= uint64_t(y) + borrow;
    v = sv != int64_t(int32_t(r));
  };
  switch (opc) {
    case 0: case 8: r = a & b; break;
    case 1: case 9: r = a ^ b; break;
    case 2: case 10: sub(a, b, 0); break;
    case 3: sub(b, a, 0); break;
    case 4: case 11: add(a, b, 0); break;
    case 5: add(a, b, cin); break;
    case 6: sub(a, b, 1 - cin); break;
    case 7: sub(b, a, 1 - cin); break;
    case 12: r = a | b; break;
    case 13: r = b; break;
    case 14: r = a & ~b; break;
    default: r = ~b; break;
  }
  if (!s) return {r, nzcv_in};
  if (!arithmetic(opc)) c = shifter_carry;
  return {r, ((r >> 31) << 3) | (uint32_t(r == 0) << 2) | (c << 1) | v};
}

// ---- encodings (condition AL) ---------------------------------------------------------
constexpr uint32_t kAl = 0xE0000000u;
// Operand-2 field of a register form.
constexpr uint32_t op2_shift_immediate(uint32_t rm, uint32_t type, uint32_t amount) {
  return (amount << 7) | (type << 5) | rm;
}
constexpr uint32_t op2_shift_register(uint32_t rm, uint32_t type, uint32_t rs) {
  return (rs << 8) | (type << 5) | 0x10 | rm;
}
constexpr uint32_t op2_immediate(uint32_t imm8, uint32_t rotate_field) {
  return 0x02000000u | (rotate_field << 8) | imm8;
}
constexpr uint32_t data_processing(uint32_t opc, bool s, uint32_t rd, uint32_t rn, uint32_t op2) {
  return kAl | (opc << 21) | (s ? 0x00100000u : 0) | (rn << 16) | (rd << 12) | op2;
}

}  // namespace arm7_model

namespace arm7_selftest {

// One case: the instruction (Rd r7, Rn r1, Rm r2, Rs r3), the registers it reads, the
// flags before (bits 28-31), the expected Rd (kUntouched for the compare and test
// operations, which must leave it) and the expected flags (bits 28-31).
struct Case {
  uint32_t opcode, a, b, s, flags_in, expect_value, expect_flags;
};
constexpr uint32_t kUntouched = 0x5A5A5A5Au;
constexpr int kForms = 28;

// A fixed list: every opcode in 28 operand forms (immediates with and without rotation,
// each shift type by immediate amounts including 0, by register amounts 0, 1, 31, 32, 33,
// 64 and 255), operands mixing edge values and a fixed-seed sequence. 448 cases.
inline std::vector<Case> cases() {
  using namespace arm7_model;
  struct Form {
    int kind;  // 0 immediate, 1 shift by immediate, 2 shift by register
    uint32_t type, amount;
  };
  static const Form forms[kForms] = {
      {0, 0, 0},  {0, 0, 4},  {0, 0, 15}, {1, 0, 0},  {1, 0, 1},  {1, 0, 31}, {1, 1, 0},
      {1, 1, 1},  {1, 1, 31}, {1, 2, 0},  {1, 2, 5},  {1, 3, 0},  {1, 3, 7},  {2, 0, 0},
      {2, 0, 31}, {2, 0, 32}, {2, 0, 33}, {2, 1, 1},  {2, 1, 32}, {2, 1, 255}, {2, 2, 31},
      {2, 2, 32}, {2, 2, 200}, {2, 3, 0}, {2, 3, 32}, {2, 3, 64}, {2, 3, 13}, {2, 1, 0}};
  static const uint32_t edges[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x80000001u, 0xFFFFFFFEu};
  uint32_t seed = 0x2468ACE1u;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed;
  };
  std::vector<Case> out;
  for (uint32_t opc = 0; opc < 16; opc++)
    for (int f = 0; f < kForms; f++) {
      const Form &form = forms[f];
      const uint32_t pick = next();
      const uint32_t a = (pick & 3) == 0 ? edges[(pick >> 2) % 7] : next();
      uint32_t b = (pick & 12) == 0 ? edges[(pick >> 4) % 7] : next();
      const uint32_t flags_in = next() & 0xF0000000u;
      const bool s = !writes_result(opc) || (pick & 0x100);
      uint32_t op2, operand2, carry = (flags_in >> 29) & 1, amount = form.amount;
      if (form.kind == 0) {
        const uint32_t imm8 = next() & 0xFF;
        op2 = op2_immediate(imm8, amount);
        operand2 = rotated_immediate(imm8, amount);
        b = 0;
      } else {
        const Shifted sh = shift(form.type, b, amount, form.kind == 2, carry);
        operand2 = sh.value;
        carry = sh.carry;
        op2 = form.kind == 1 ? op2_shift_immediate(2, form.type, amount) : op2_shift_register(2, form.type, 3);
        // Only the low byte of Rs counts: give it noise above.
        if (form.kind == 2) amount |= next() & 0xFFFFFF00u;
      }
      const Outcome o = alu(opc, a, operand2, carry, flags_in >> 28, s);
      out.push_back({data_processing(opc, s, 7, 1, op2), a, b, form.kind == 2 ? amount : 0, flags_in,
                     writes_result(opc) ? o.value : kUntouched, o.nzcv << 28});
    }
  return out;
}

// The program, to run from `origin` in a privileged mode: it walks its table of cases,
// storing each instruction into the word it executes next, and ends with a jump to
// `pass` when every case held, or to `fail` with r9 = the index of the first failing
// case. It uses r0-r12 and the flags.
inline std::vector<uint32_t> program(uint32_t origin, uint32_t pass, uint32_t fail,
                                     const std::vector<Case> &list = cases()) {
  using arm7_model::kAl;
  std::vector<uint32_t> w;
  enum { kLoop = 4, kSlot = 8, kFail = 19, kLiterals = 20, kTable = 25 };
  auto ldr_pc_relative = [&](uint32_t rd, int at, int literal) {
    return kAl | 0x059F0000u | (rd << 12) | uint32_t(4 * (literal - at) - 8);
  };
  auto branch = [&](uint32_t cond, int at, int to) {
    return (cond << 28) | 0x0A000000u | (uint32_t((to - at - 2)) & 0xFFFFFF);
  };
  w.push_back(ldr_pc_relative(10, 0, kLiterals + 0));    // r10 = table
  w.push_back(ldr_pc_relative(11, 1, kLiterals + 1));    // r11 = case count
  w.push_back(ldr_pc_relative(12, 2, kLiterals + 2));    // r12 = the untouched mark
  w.push_back(0xE3A09000u);                              // mov r9, #0
  w.push_back(0xE8BA007Fu);                              // loop: ldmia r10!, {r0-r6}
  w.push_back(kAl | 0x058F0000u | uint32_t(4 * (kSlot - 5) - 8));  // str r0, [pc, #slot]
  w.push_back(0xE1A0700Cu);                              // mov r7, r12
  w.push_back(0xE128F004u);                              // msr cpsr_f, r4
  w.push_back(0xE1A00000u);                              // slot: the case's instruction
  w.push_back(0xE10F8000u);                              // mrs r8, cpsr
  w.push_back(0xE1570005u);                              // cmp r7, r5
  w.push_back(branch(1, 11, kFail));                     // bne fail
  w.push_back(0xE208820Fu);                              // and r8, r8, #0xF0000000
  w.push_back(0xE1580006u);                              // cmp r8, r6
  w.push_back(branch(1, 14, kFail));                     // bne fail
  w.push_back(0xE2899001u);                              // add r9, r9, #1
  w.push_back(0xE159000Bu);                              // cmp r9, r11
  w.push_back(branch(1, 17, kLoop));                     // bne loop
  w.push_back(ldr_pc_relative(15, 18, kLiterals + 3));   // ldr pc, =pass
  w.push_back(ldr_pc_relative(15, kFail, kLiterals + 4));  // fail: ldr pc, =fail
  w.push_back(origin + 4 * kTable);
  w.push_back(uint32_t(list.size()));
  w.push_back(kUntouched);
  w.push_back(pass);
  w.push_back(fail);
  for (const Case &c : list)
    w.insert(w.end(), {c.opcode, c.a, c.b, c.s, c.flags_in, c.expect_value, c.expect_flags});
  return w;
}

}  // namespace arm7_selftest
