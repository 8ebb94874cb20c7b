// Saturn 68000 results and condition codes by property, against definitional models in
// wide integers: add/subtract/compare/negate, the eight shifts and rotates with their
// cycle charge, the divides, and the decimal instructions.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "m68k_ssf_model.h"
#include "m68k_ssf_rig.h"

namespace {

using namespace m68kmodel;
using rig::set;

// Fifteen fixed values sit mostly on the sign and carry edges of a byte, a word and a long; twenty
// random ones follow. ArithmeticAgainstWideIntegers takes every ordered pair of the 35, so each
// value added here adds many emulated steps: 1225 pairs times 7 operations, 3 sizes and 4 flag
// states make 102,900.
std::vector<uint32_t> operands(std::mt19937 &rng) {
  std::vector<uint32_t> v = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                             0x80000000, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0, 0x00010000};
  for (int i = 0; i < 20; i++) v.push_back(rng());
  return v;
}

// Builds the register form whose destination is D1, so the caller can check D1 whatever the
// operation. The size goes in bits 6-7: a word ADD is 0xD200 | 0x40 = 0xD240. NEG and NEGX take no
// source, and D0 is then ignored.
uint16_t opcode(Op op, int bytes) {
  const uint16_t sz = (uint16_t)(size_code(bytes) << 6);
  switch (op) {
    case kAdd: return 0xD200 | sz;   // ADD D0,D1
    case kAddx: return 0xD300 | sz;  // ADDX D0,D1
    case kSub: return 0x9200 | sz;
    case kSubx: return 0x9300 | sz;
    case kCmp: return 0xB200 | sz;   // CMP D0,D1
    case kNeg: return 0x4401 | sz;   // NEG D1
    case kNegx: return 0x4001 | sz;
  }
  return 0;
}

TEST(M68kSsfFlags, ArithmeticAgainstWideIntegers) {
  // The fixed seed gives the same operands on each run, so a reported mismatch can be reproduced.
  std::mt19937 rng(68000);
  const std::vector<uint32_t> values = operands(rng);
  const char *names[] = {"ADD", "ADDX", "SUB", "SUBX", "CMP", "NEG", "NEGX"};
  int failures = 0;
  // The loop counter also indexes names, so the enumerators from kAdd to kNegx must stay
  // consecutive from 0 and in the order of that array.
  for (int op = kAdd; op <= kNegx; op++)
    for (int bytes : {1, 2, 4})
      for (uint32_t s : values)
        for (uint32_t d : values)
          for (uint32_t ccr_in : {0u, kX | kZ, kZ, kX}) {
            rig::boot();
            set(M68K_REG_D0, s);
            set(M68K_REG_D1, d);
            set(M68K_REG_SR, 0x2700 | ccr_in);
            rig::step({opcode((Op)op, bytes)});
            const Expect e = model((Op)op, bytes, s, d, ccr_in);
            // D1 is compared over all 32 bits, which also catches a byte or word operation that
            // disturbs the upper part of the register.
            if (rig::reg(M68K_REG_D1) != e.result || rig::ccr() != e.ccr) {
              if (++failures < 10)
                ADD_FAILURE() << names[op] << "." << bytes << std::hex << " s=" << s << " d=" << d
                              << " ccr=" << ccr_in << ": got " << rig::reg(M68K_REG_D1) << "/"
                              << rig::ccr() << " want " << e.result << "/" << e.ccr;
            }
          }
  // Only the first nine mismatches are printed; the count still covers the rest.
  EXPECT_EQ(failures, 0);
}

// ---- shifts and rotates, one bit at a time ------------------------------------------------

TEST(M68kSsfFlags, ShiftsAndRotatesAgainstOneBitSteps) {
  std::mt19937 rng(8);
  const char *names[] = {"AS", "LS", "ROX", "RO"};
  int failures = 0;
  // kind is both the index into names and the two-bit type field at bits 3-4 of the opcode, so the
  // enumerators must run from 0 in the order AS, LS, ROX, RO. Counts go from 0 to 63, taking in
  // the zero count and counts beyond the operand's width.
  for (int kind = kAs; kind <= kRo; kind++)
    for (bool left : {false, true})
      for (int bytes : {1, 2, 4})
        for (unsigned n = 0; n < 64; n++)
          for (uint32_t d : {0x80000001u, 0x7FFFFFFFu, 0x00000000u, 0xFFFFFFFFu, 0x40C08080u,
                             (uint32_t)rng(), (uint32_t)rng()})
            for (uint32_t ccr_in : {0u, kX}) {
              rig::boot();
              set(M68K_REG_D0, d);
              set(M68K_REG_D1, n | 0xABCD00C0u);  // only the low six bits count
              set(M68K_REG_SR, 0x2700 | ccr_in);
              // <kind><dir>.<size> D1,D0
              const uint16_t op = (uint16_t)(0xE220 | (left ? 0x100 : 0) |
                                             size_code(bytes) << 6 | kind << 3);
              const int cycles = rig::step({op});
              const Expect e = shift_model((Kind)kind, left, bytes, d, n, ccr_in);
              // The charge follows the six-bit count, not the operand's width: a long shifted by
              // 63 costs 8 + 126 = 134 cycles, and a byte shifted by 63 still costs 6 + 126 = 132.
              const int want = (bytes == 4 ? 8 : 6) + 2 * (int)n;
              if (rig::reg(M68K_REG_D0) != e.result || rig::ccr() != e.ccr || cycles != want) {
                if (++failures < 10)
                  ADD_FAILURE() << names[kind] << (left ? "L." : "R.") << bytes << " n=" << n
                                << std::hex << " d=" << d << " x=" << ccr_in << ": got "
                                << rig::reg(M68K_REG_D0) << "/" << rig::ccr() << " want "
                                << e.result << "/" << e.ccr << std::dec << " cycles " << cycles;
              }
            }
  EXPECT_EQ(failures, 0);
}

TEST(M68kSsfFlags, ImmediateCountsAndMemoryForms) {
  // ASR.B #8 of 0x80 fills with the sign; ASL.B #8 of 0xFF sets V and leaves 0.
  for (unsigned field = 0; field < 8; field++) {
    // A three-bit count field cannot hold 8, so the encoding uses 0 for it.
    const unsigned n = field ? field : 8;
    for (int kind = kAs; kind <= kRo; kind++)
      for (bool left : {false, true}) {
        // The low byte 0x81 has both end bits set, so the first bit shifted out is a 1 in either
        // direction. SR 0x2710 sets X, which the rotates through X take in, and the model is given
        // kX to match.
        rig::boot();
        set(M68K_REG_D0, 0x1234C081);
        set(M68K_REG_SR, 0x2710);
        const uint16_t op = (uint16_t)(0xE000 | field << 9 | (left ? 0x100 : 0) | kind << 3);  // .B #n,D0
        EXPECT_EQ(rig::step({op}), 6 + 2 * (int)n);
        const Expect e = shift_model((Kind)kind, left, 1, 0x1234C081, n, kX);
        EXPECT_EQ(rig::reg(M68K_REG_D0), e.result) << kind << left << n;
        EXPECT_EQ(rig::ccr(), e.ccr) << kind << left << n;
      }
  }
  // Memory forms: one word at (A0), count 1.
  for (int kind = kAs; kind <= kRo; kind++)
    for (bool left : {false, true}) {
      rig::boot();
      set(M68K_REG_A0, 0x3000);
      rig::poke16(0x3000, 0xC001);
      set(M68K_REG_SR, 0x2700);
      // Size bits of 11 select the memory form. The kind then moves up to bits 9-10, where the
      // register form keeps its count: LSR (A0) is 0xE0D0 | 0x200 = 0xE2D0.
      const uint16_t op = (uint16_t)(0xE0D0 | kind << 9 | (left ? 0x100 : 0));
      EXPECT_EQ(rig::step({op}), 12);
      const Expect e = shift_model((Kind)kind, left, 2, 0xC001, 1, 0);
      EXPECT_EQ(rig::peek16(0x3000), e.result & 0xFFFF);
      EXPECT_EQ(rig::ccr(), e.ccr);
    }
}

// ---- divides ------------------------------------------------------------------------------

TEST(M68kSsfFlags, DividesAgainst64BitDivision) {
  std::mt19937 rng(140);
  std::vector<uint32_t> dividends = {0, 1, 7, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
                                     0xFFFFFFFF, 0xFFFFFFF9, 0x00123456};
  std::vector<uint16_t> divisors = {1, 2, 3, 7, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE, 0x100};
  // The random right shift of 0 to 23 bits varies the magnitude, so that both fitting and
  // overflowing quotients turn up.
  for (int i = 0; i < 30; i++) dividends.push_back(rng() >> (rng() % 24));
  // Setting bit 0 keeps the divisor from being zero, which would trap instead of dividing.
  for (int i = 0; i < 10; i++) divisors.push_back((uint16_t)(rng() | 1));
  for (bool is_signed : {false, true})
    for (uint32_t n : dividends)
      for (uint16_t dv : divisors) {
        rig::boot();
        const uint32_t before = 0x2700 | kX | kN | kC;  // X and C must survive
        set(M68K_REG_D0, n);
        set(M68K_REG_D1, 0xDEAD0000u | dv);
        set(M68K_REG_SR, before);
        rig::step({(uint16_t)(is_signed ? 0x81C1 : 0x80C1)});
        const uint32_t d0 = rig::reg(M68K_REG_D0), ccr = rig::ccr();
        int64_t q, r;
        bool overflow;
        if (is_signed) {
          // Widening to 64 bits keeps the test's own division from overflowing. C++ truncates
          // toward zero and gives the remainder the dividend's sign, as DIVS does: 0xFFFFFFF9 (-7)
          // by 2 gives quotient -3 and remainder -1, so D0 becomes 0xFFFFFFFD.
          const int64_t a = (int32_t)n, b = (int16_t)dv;
          // This pair must leave before the general path, which would compute 2147483648 and
          // expect an overflow.
          if (n == 0x80000000u && b == -1) {  // settled: 0 with Z set, no overflow
            EXPECT_EQ(d0, 0u);
            EXPECT_EQ(ccr, kX | kZ);
            continue;
          }
          q = a / b;
          r = a % b;
          overflow = q < -32768 || q > 32767;
        } else {
          q = n / dv;
          r = n % dv;
          overflow = q > 0xFFFF;
        }
        // An overflowing divide must leave the dividend in D0 and add V to the flags set
        // beforehand. Unsigned 0x10000 by 1 overflows, while 0xFFFF by 1 fits.
        if (overflow) {
          EXPECT_EQ(d0, n) << std::hex << n << "/" << dv;
          EXPECT_EQ(ccr, kX | kN | kC | kV) << std::hex << n << "/" << dv;
        } else {
          EXPECT_EQ(d0, ((uint32_t)r & 0xFFFF) << 16 | ((uint32_t)q & 0xFFFF)) << std::hex << n << "/" << dv;
          // When the quotient fits, only X carries over. N and Z are derived from the quotient, N
          // being its bit 15, so unsigned 0xFFFF by 1 expects N.
          uint32_t want = kX;
          if (q & 0x8000) want |= kN;
          if (q == 0) want |= kZ;
          EXPECT_EQ(ccr, want) << std::hex << n << "/" << dv;
        }
      }
}

// ---- decimal ------------------------------------------------------------------------------

TEST(M68kSsfFlags, DecimalArithmeticForEveryDigitPair) {
  int failures = 0;
  for (int a = 0; a < 100; a++)
    for (int b = 0; b < 100; b++)
      for (uint32_t x : {0u, 1u})
        for (int op = 0; op < 3; op++) {  // ABCD D0,D1; SBCD D0,D1; NBCD D1
          // NBCD does not read D0, so one value of a is enough.
          if (op == 2 && a) continue;
          rig::boot();
          set(M68K_REG_D0, 0xFFFFFF00u | bcd(a));
          set(M68K_REG_D1, 0x12345600u | bcd(b));
          set(M68K_REG_SR, 0x2700 | kZ | (x ? kX : 0));
          static const uint16_t kOps[] = {0xC300, 0x8300, 0x4801};
          rig::step({kOps[op]});
          // D1 is the destination, hence b - a for SBCD. With b = 5, a = 7 and x = 1 this gives
          // -3, a borrow, and the next step turns it into 97.
          int v = op == 0 ? b + a + (int)x : op == 1 ? b - a - (int)x : 0 - b - (int)x;
          const bool carry = op == 0 ? v > 99 : v < 0;
          // v lies between -100 and 199, so adding 200 makes it positive before the remainder is
          // taken; C++ would otherwise return a negative one.
          v = (v + 200) % 100;
          const uint32_t want = 0x12345600u | bcd(v);
          uint32_t ccr = rig::ccr();
          // NBCD of 0 with X clear is settled as N set (the uncorrected 0x9A), nothing written.
          const bool nbcd_of_zero = op == 2 && b == 0 && x == 0;
          // Z can be compared with v == 0 only because it was set before the step: these
          // instructions clear it on a nonzero result and otherwise leave it alone. V is not
          // compared.
          bool ok = rig::reg(M68K_REG_D1) == want && !!(ccr & kC) == carry &&
                    !!(ccr & kX) == carry && !!(ccr & kZ) == (v == 0) &&
                    !!(ccr & kN) == (!!(bcd(v) & 0x80) || nbcd_of_zero);
          if (!ok && ++failures < 10)
            ADD_FAILURE() << "op " << op << " a=" << a << " b=" << b << " x=" << x << std::hex
                          << ": got " << rig::reg(M68K_REG_D1) << "/" << ccr << " want " << want;
        }
  EXPECT_EQ(failures, 0);
  // Z is only ever cleared: a zero result keeps a clear Z.
  rig::boot();
  set(M68K_REG_D0, 0x01);
  set(M68K_REG_D1, 0x99);
  set(M68K_REG_SR, 0x2700);
  // 99 + 1 wraps to 00 with a carry out, so C and X must be set while Z stays clear.
  rig::step({0xC300});
  EXPECT_EQ(rig::reg(M68K_REG_D1) & 0xFF, 0u);
  EXPECT_EQ(rig::ccr() & (kZ | kC | kX), kC | kX);
}

}  // namespace
