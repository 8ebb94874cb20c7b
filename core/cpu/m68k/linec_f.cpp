// Lines C to F: AND, MULU, MULS, ABCD, EXG; ADD, ADDA, ADDX; shifts and rotates of data
// registers and memory words; the line-F trap.
#include "inst68.h"

namespace m68k {
namespace {

// Runs the opcodes of lines C to F on the emu68 registers and memory. LineC and LineD pass
// operands through align<S>, so that logic and add, which take no size, serve bytes, words and
// longs. LineE works out a count and calls shift, which sets the flags itself and returns the
// result for LineE to store; LineF only raises an exception. exg swaps through references, so one
// register named twice stays unchanged. build_linec_f hands the four templates to fill_line.
inline void exg(uint32_t &a, uint32_t &b) {
  uint32_t t = a;
  a = b;
  b = t;
}

template <int K> struct LineC {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM == 3 || OPM == 7) {
      // Both factors go up to the high half as the multiply routines take them, which also drops
      // the old high word of d.
      uint32_t m = src<1, M>(reg0) << 16;
      uint32_t &d = emu68.d[reg9];
      d = OPM == 3 ? alu_mulu(m, d << 16) : alu_muls(m, d << 16);
    } else if constexpr (M == 1 && (OPM == 1 || OPM == 5)) {
      exg(emu68.a[reg9], emu68.a[reg0]);
    } else if constexpr (M == 1 && (OPM == 2 || OPM == 6)) {
      exg(emu68.d[reg9], emu68.a[reg0]);
    } else if constexpr (OPM == 0 && M == 1) {
      EMU68_illegal(reg9, reg0);
    } else if constexpr (OPM < 3) {
      constexpr int S = OPM;
      uint32_t r = logic(align<S>(src<S, M>(reg0)) & align<S>(emu68.d[reg9]));
      merge<S>(emu68.d[reg9], unalign<S>(r));
    } else if constexpr (OPM == 4 && M == 0) {
      merge<0>(emu68.d[reg9], bcd_add(emu68.d[reg0], emu68.d[reg9]));
    } else if constexpr (OPM == 4 && M == 1) {
      uint32_t s = rd_b(predec<0>(reg0));
      uint32_t addr = predec<0>(reg9);
      wr_b(addr, bcd_add(s, rd_b(addr)));
    } else if constexpr (OPM == 5 && M == 0) {
      exg(emu68.d[reg9], emu68.d[reg0]);
    } else if constexpr (OPM == 6 && M == 0) {
      emu68.d[reg0] = logic(emu68.d[reg9] & emu68.d[reg0]);
    } else {
      constexpr int S = OPM - 4;
      uint32_t addr = ea<S, M>(reg0);
      uint32_t r = logic(align<S>(rd<S>(addr)) & align<S>(emu68.d[reg9]));
      wr<S>(addr, unalign<S>(r));
    }
  }
};

template <int K> struct LineD {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 3) {
      constexpr int S = OPM;
      uint32_t r = add(align<S>(src<S, M>(reg0)), align<S>(emu68.d[reg9]), 0);
      merge<S>(emu68.d[reg9], unalign<S>(r));
    } else if constexpr (OPM == 3) {
      // The sign-extended word is added to the full register after src has made its step, so (A0)+
      // with A0 adds to the stepped value.
      emu68.a[reg9] += sext<1>(src<1, M>(reg0));
    } else if constexpr (OPM == 7) {
      emu68.a[reg9] += src<2, M>(reg0);
    } else {
      constexpr int S = OPM - 4;
      if constexpr (M == 0) {
        uint32_t z = emu68.sr & SR_Z;
        uint32_t r = add(align<S>(emu68.d[reg0]), align<S>(emu68.d[reg9]), x_bit<S>());
        keep_z(r, z);
        merge<S>(emu68.d[reg9], unalign<S>(r));
      } else if constexpr (M == 1) {
        uint32_t z = emu68.sr & SR_Z;
        uint32_t s = rd<S>(predec<S>(reg0));
        uint32_t addr = predec<S>(reg9);
        uint32_t r = add(align<S>(s), align<S>(rd<S>(addr)), x_bit<S>());
        keep_z(r, z);
        wr<S>(addr, unalign<S>(r));
      } else {
        uint32_t addr = ea<S, M>(reg0);
        uint32_t r = add(align<S>(emu68.d[reg9]), align<S>(rd<S>(addr)), 0);
        wr<S>(addr, unalign<S>(r));
      }
    }
  }
};

// The values equal the 2-bit kind field of the opcode, which LineE uses directly, so the order is
// fixed.
enum ShiftKind { kAs, kLs, kRox, kRo };

// Shift or rotate of the S-sized value v by n (0-63) with the flags of the 68000.
template <int S, int KIND, bool LEFT> uint32_t shift(uint32_t v, uint32_t n) {
  constexpr uint32_t w = 8u << S;
  constexpr uint64_t mask = kMask<S>;
  v &= uint32_t(mask);
  uint32_t x = emu68.sr & SR_X, c = 0, ov = 0, r;
  if (n == 0) {
    r = v;
    // A zero count leaves X alone and clears V; C is cleared too, except that kRox copies X into
    // it.
    if constexpr (KIND == kRox) c = x ? SR_C : 0;
    set_ccr(x | c | nz(align<S>(r)));
    return r;
  }
  if constexpr (KIND == kAs || KIND == kLs) {
    if constexpr (LEFT) {
      r = n < w ? uint32_t((uint64_t(v) << n) & mask) : 0;
      // C is the last bit shifted out, bit w - n: byte 0x81 by 1 gives r = 0x02 and C = 0x81 >> 7
      // = 1. Past w only zeros leave.
      c = n <= w ? (v >> (w - n)) & 1 : 0;
      if constexpr (KIND == kAs) {
        if (n >= w) {
          ov = v != 0;
        } else {
          // V is set when the sign changes at any point, which means the top n + 1 bits are not
          // all equal. Byte 0x40 by 1 gives top = 1 against ones = 3, so V is set; 0xC0 gives 3
          // and V stays clear.
          uint32_t top = v >> (w - n - 1), ones = uint32_t((uint64_t(1) << (n + 1)) - 1);
          ov = top != 0 && top != ones;
        }
      }
    } else if constexpr (KIND == kAs) {
      int64_t sv = int64_t(int32_t(sext<S>(v)));
      r = uint32_t(sv >> (n < 63 ? n : 63)) & uint32_t(mask);
      c = n <= w ? (v >> (n - 1)) & 1 : (v >> (w - 1)) & 1;
    } else {
      r = n < w ? v >> n : 0;
      c = n <= w ? (v >> (n - 1)) & 1 : 0;
    }
    x = c ? SR_X : 0;
  } else if constexpr (KIND == kRo) {
    // A multiple of w gives m = 0 and a shift by w, which for longs is 32 and needs the 64-bit
    // operand. C still comes from the result, and X is left alone.
    uint32_t m = n % w;
    uint64_t wide = LEFT ? (uint64_t(v) << m) | (uint64_t(v) >> (w - m))
                         : (uint64_t(v) >> m) | (uint64_t(v) << (w - m));
    r = uint32_t(wide & mask);
    c = LEFT ? r & 1 : (r >> (w - 1)) & 1;
  } else {
    // X sits as bit w above the value, making a ring of w + 1 bits. A byte turned 9 places comes
    // back unchanged with C equal to X.
    uint32_t m = n % (w + 1);
    uint64_t all = (uint64_t(x ? 1 : 0) << w) | v;
    constexpr uint64_t all_mask = (uint64_t(1) << (w + 1)) - 1;
    if (m) {
      all = LEFT ? ((all << m) | (all >> (w + 1 - m))) & all_mask
                 : ((all >> m) | (all << (w + 1 - m))) & all_mask;
    }
    r = uint32_t(all & mask);
    c = uint32_t(all >> w) & 1;
    x = c ? SR_X : 0;
  }
  set_ccr(x | (c ? SR_C : 0) | (ov ? SR_V : 0) | nz(align<S>(r)));
  return r;
}

template <int K> struct LineE {
  static constexpr int SZ = (K >> 3) & 3, LEFT = K >> 5;
  static void run(int reg9, int reg0) {
    if constexpr (SZ == 3) {
      constexpr int M = K & 7;
      uint32_t addr = ea<1, M>(reg0);
      uint32_t v = rd_w(addr), r;
      switch (reg9 & 3) {
        case kAs: r = shift<1, kAs, LEFT>(v, 1); break;
        case kLs: r = shift<1, kLs, LEFT>(v, 1); break;
        case kRox: r = shift<1, kRox, LEFT>(v, 1); break;
        default: r = shift<1, kRo, LEFT>(v, 1); break;
      }
      wr_w(addr, r);
    } else {
      constexpr int KIND = K & 3;
      // Bit 2 of K selects Dn modulo 64; otherwise the field gives 1 to 8, with 0 meaning 8. The
      // count is copied before d changes, so a register can shift itself.
      uint32_t n = ((K >> 2) & 1) ? emu68.d[reg9] & 63 : uint32_t(((reg9 - 1) & 7) + 1);
      uint32_t &d = emu68.d[reg0];
      merge<SZ>(d, shift<SZ, KIND, bool(LEFT)>(d, n));
    }
  }
};

template <int K> struct LineF {
  static void run(int, int) { EMU68_exception(0x2C); }
};

}  // namespace

void build_linec_f() {
  fill_line<LineC, 12>();
  fill_line<LineD, 13>();
  fill_line<LineE, 14>();
  fill_line<LineF, 15>();
}

}  // namespace m68k
