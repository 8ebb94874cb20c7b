// Definitional models of the 68000's results and condition codes, in wide integers, for
// the Saturn 68000's tests and the self-check program generated for m68krun.
#pragma once
#include <cstdint>

namespace m68kmodel {

constexpr uint32_t kX = 0x10, kN = 8, kZ = 4, kV = 2, kC = 1;

int size_code(int bytes) { return bytes == 1 ? 0 : bytes == 2 ? 1 : 2; }
uint64_t size_mask(int bytes) { return bytes == 4 ? 0xFFFFFFFFull : (1ull << (8 * bytes)) - 1; }
// Higher bits of v do no harm, as only the sign bit of the given size is kept: 0x180 as a byte
// gives 1.
uint64_t msb(uint64_t v, int bytes) { return (v >> (8 * bytes - 1)) & 1; }

struct Expect {
  uint32_t result;  // the destination register afterwards
  uint32_t ccr;
};

// The order matters: the self-check program indexes its mnemonics by these values and treats
// everything from kNeg on as having one operand.
enum Op { kAdd, kAddx, kSub, kSubx, kCmp, kNeg, kNegx };

// The model: operations on 64-bit values, flags from their definitions.
Expect model(Op op, int bytes, uint32_t s, uint32_t d, uint32_t ccr_in) {
  const uint64_t m = size_mask(bytes);
  const uint64_t sv = s & m, dv = d & m, x = (ccr_in & kX) ? 1 : 0;
  uint64_t wide;
  bool carry, overflow;
  const bool with_x = op == kAddx || op == kSubx || op == kNegx;
  const uint64_t xin = with_x ? x : 0;
  if (op == kAdd || op == kAddx) {
    // The 64-bit sum keeps the carry visible: for bytes, 0xFF + 0x01 = 0x100 exceeds the mask, so
    // C is set and the result is 0.
    wide = sv + dv + xin;
    carry = wide > m;
    const uint64_t r = wide & m;
    overflow = msb(sv, bytes) == msb(dv, bytes) && msb(r, bytes) != msb(sv, bytes);
  } else {
    // A negation is modelled as 0 - d, and s is ignored.
    const uint64_t src = op == kNeg || op == kNegx ? dv : sv;
    const uint64_t dst = op == kNeg || op == kNegx ? 0 : dv;
    wide = dst - src - xin;
    // Compared before masking, because wide wraps around on a borrow: 0 - 1 gives 0xFF as a byte,
    // with carry.
    carry = dst < src + xin;
    const uint64_t r = wide & m;
    overflow = msb(src, bytes) != msb(dst, bytes) && msb(r, bytes) != msb(dst, bytes);
  }
  const uint64_t r = wide & m;
  uint32_t ccr = 0;
  if (msb(r, bytes)) ccr |= kN;
  if (overflow) ccr |= kV;
  if (carry) ccr |= kC;
  if (op == kCmp) ccr |= ccr_in & kX;
  else if (carry) ccr |= kX;
  const bool zero = r == 0;
  // The extended operations can only clear Z, never set it, so that a chain over several words
  // ends with Z for the whole number. A zero result with Z clear on entry leaves it clear.
  if (with_x ? (zero && (ccr_in & kZ)) : zero) ccr |= kZ;
  uint32_t result = op == kCmp ? d : (uint32_t)((d & ~m) | r);
  return {result, ccr};
}

enum Kind { kAs, kLs, kRox, kRo };

// Shifts one bit at a time, so counts beyond the operand's width need no special case. n is the
// count already reduced to 0..63; the self-check puts n | 0x100 in the register but passes n here.
Expect shift_model(Kind kind, bool left, int bytes, uint32_t d, unsigned n, uint32_t ccr_in) {
  const int w = 8 * bytes;
  const uint64_t m = size_mask(bytes);
  uint64_t v = d & m;
  uint32_t x = (ccr_in & kX) ? 1 : 0, c = 0;
  bool overflow = false;
  // With a count of zero the loop does not run: C is cleared, or copies X for the rotates through
  // X, and X itself stays.
  if (n == 0) c = kind == kRox ? x : 0;
  for (unsigned i = 0; i < n; i++) {
    const uint32_t top = (uint32_t)msb(v, bytes), low = (uint32_t)(v & 1);
    if (left) {
      c = top;
      uint32_t in = kind == kRo ? top : kind == kRox ? x : 0;
      v = ((v << 1) | in) & m;
      // V records a sign change at any step. ASL.B of 0x40 by 2 goes 0x80, then 0x00: the sign
      // ends as it began, yet V is set.
      if (kind == kAs && msb(v, bytes) != top) overflow = true;
    } else {
      c = low;
      uint64_t in = kind == kAs ? top : kind == kRo ? low : kind == kRox ? x : 0;
      v = (v >> 1) | (in << (w - 1));
    }
    if (kind != kRo) x = c;
  }
  uint32_t ccr = x ? kX : 0;
  if (msb(v, bytes)) ccr |= kN;
  if (v == 0) ccr |= kZ;
  if (overflow) ccr |= kV;
  if (c) ccr |= kC;
  return {(uint32_t)((d & ~m) | v), ccr};
}

// Logical operations, multiplies, divides and decimal arithmetic on D1 with source D0.
enum Other { kAnd, kOr, kEor, kNot, kMulu, kMuls, kDivu, kDivs, kAbcd, kSbcd };

// Needs v in 0..99; 47 becomes 0x47.
inline uint32_t bcd(int v) { return (uint32_t)((v / 10) << 4 | v % 10); }
inline int undecimal(uint32_t b) { return (int)((b >> 4) & 15) * 10 + (int)(b & 15); }

// False when the case has no model here (a zero divisor, a digit that is not decimal).
inline bool other_model(Other op, uint32_t s, uint32_t d, uint32_t ccr_in, Expect &e) {
  const uint32_t x = ccr_in & kX;
  auto nz = [](uint64_t r, int bytes) { return (msb(r, bytes) ? kN : 0) | (r == 0 ? kZ : 0); };
  switch (op) {
    case kAnd: case kOr: case kEor: {
      const uint32_t r = op == kAnd ? (s & d) : op == kOr ? (s | d) : (s ^ d);
      e = {r, x | nz(r, 4)};
      return true;
    }
    case kNot: {
      const uint32_t r = (d & 0xFFFF0000u) | (~d & 0xFFFF);
      e = {r, x | nz(r & 0xFFFF, 2)};
      return true;
    }
    case kMulu: case kMuls: {
      // The signed form extends both low words first. Either product fits 32 bits, at most
      // 0xFFFE0001 unsigned, so V and C stay clear.
      const int64_t p = op == kMulu ? (int64_t)(s & 0xFFFF) * (int64_t)(d & 0xFFFF)
                                    : (int64_t)(int16_t)s * (int64_t)(int16_t)d;
      const uint32_t r = (uint32_t)p;
      e = {r, x | nz(r, 4)};
      return true;
    }
    case kDivu: case kDivs: {
      if ((s & 0xFFFF) == 0) return false;
      int64_t q, rem;
      bool overflow;
      if (op == kDivu) {
        q = d / (s & 0xFFFF);
        rem = d % (s & 0xFFFF);
        overflow = q > 0xFFFF;
      } else {
        const int64_t a = (int32_t)d, b = (int16_t)s;
        // Must precede the range check, which would find the quotient 2^31 too large and set V.
        if (d == 0x80000000u && b == -1) {
          e = {0, x | kZ};
          return true;
        }
        // C++ division truncates towards zero and the remainder takes the dividend's sign, as DIVS
        // needs: -7 / 2 gives -3, remainder -1.
        q = a / b;
        rem = a % b;
        overflow = q < -32768 || q > 32767;
      }
      // An overflow leaves the register as it was. Otherwise the remainder goes into the high
      // word: 100003 / 10 gives 0x00032710.
      if (overflow) e = {d, (ccr_in & ~kV) | kV};
      else e = {((uint32_t)rem & 0xFFFF) << 16 | ((uint32_t)q & 0xFFFF), x | nz((uint64_t)q & 0xFFFF, 2)};
      return true;
    }
    case kAbcd: case kSbcd: {
      if ((s & 0x0F) > 9 || (s & 0xF0) > 0x90 || (d & 0x0F) > 9 || (d & 0xF0) > 0x90) return false;
      const int xi = x ? 1 : 0;
      int v = op == kAbcd ? undecimal(d & 0xFF) + undecimal(s & 0xFF) + xi
                          : undecimal(d & 0xFF) - undecimal(s & 0xFF) - xi;
      const bool carry = op == kAbcd ? v > 99 : v < 0;
      // The sum lies between -100 and 199; adding 200 keeps % from seeing a negative number, so -1
      // becomes 99.
      v = (v + 200) % 100;
      const uint32_t r = bcd(v);
      uint32_t ccr = (carry ? kX | kC : 0) | (r & 0x80 ? kN : 0);
      if (r == 0) ccr |= ccr_in & kZ;
      // V follows N, except after a SBCD whose low digits borrowed.
      const bool low_borrow = op == kSbcd && (int)(d & 15) - (int)(s & 15) - xi < 0;
      // For SBCD without X, 0x90 - 0x10 = 0x80 sets V, while 0x90 - 0x05 = 0x85 borrows in the low
      // digit and leaves it clear.
      if ((r & 0x80) && !low_borrow) ccr |= kV;
      e = {(d & ~0xFFu) | r, ccr};
      return true;
    }
  }
  return false;
}

}  // namespace m68kmodel
