// Lines 8 to B: OR, DIVU, DIVS, SBCD; SUB, SUBA, SUBX; the line-A trap; CMP, CMPA,
// CMPM, EOR. Bits 6-8 choose size and direction, bits 3-5 the addressing mode.
#include "inst68.h"

namespace m68k {
namespace {

template <int K> struct Line8 {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 3) {
      if constexpr (M == 1) return EMU68_illegal(reg9, reg0);
      else {
        constexpr int S = OPM;
        uint32_t r = logic(align<S>(src<S, M>(reg0)) | align<S>(emu68.d[reg9]));
        merge<S>(emu68.d[reg9], unalign<S>(r));
      }
    } else if constexpr (OPM == 3 || OPM == 7) {
      uint32_t divisor = src<1, M>(reg0) << 16;
      uint32_t &d = emu68.d[reg9];
      d = OPM == 3 ? alu_divu(divisor, d) : alu_divs(divisor, d);
    } else if constexpr (OPM == 4 && M == 0) {
      // bcd_sub takes the source first and the destination second, the reverse of sub.
      merge<0>(emu68.d[reg9], bcd_sub(emu68.d[reg0], emu68.d[reg9]));
    } else if constexpr (OPM == 4 && M == 1) {
      // The source steps and is read before the destination steps. With both fields naming A0 =
      // 0x1002, the source byte comes from 0x1001 and the destination is 0x1000.
      uint32_t s = rd_b(predec<0>(reg0));
      uint32_t addr = predec<0>(reg9);
      wr_b(addr, bcd_sub(s, rd_b(addr)));
    } else if constexpr (M == 1) {
      EMU68_illegal(reg9, reg0);
    } else {
      constexpr int S = OPM - 4;
      if constexpr (M == 0) {
        uint32_t r = logic(align<S>(emu68.d[reg9]) | align<S>(emu68.d[reg0]));
        merge<S>(emu68.d[reg0], unalign<S>(r));
      } else {
        uint32_t addr = ea<S, M>(reg0);
        uint32_t r = logic(align<S>(rd<S>(addr)) | align<S>(emu68.d[reg9]));
        wr<S>(addr, unalign<S>(r));
      }
    }
  }
};

template <int K> struct Line9 {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 3) {
      constexpr int S = OPM;
      uint32_t r = sub(align<S>(emu68.d[reg9]), align<S>(src<S, M>(reg0)), 0);
      merge<S>(emu68.d[reg9], unalign<S>(r));
    } else if constexpr (OPM == 3) {
      // The word is sign-extended and all 32 bits of the register change. The right side is
      // evaluated first, so with (A0)+ and A0 the subtraction starts from the stepped register.
      emu68.a[reg9] -= sext<1>(src<1, M>(reg0));
    } else if constexpr (OPM == 7) {
      emu68.a[reg9] -= src<2, M>(reg0);
    } else {
      constexpr int S = OPM - 4;
      if constexpr (M == 0) {
        // Saved before sub replaces the flags: an extended subtract may clear Z but not set it, so
        // a chain over several words ends with Z set only if each part was zero.
        uint32_t z = emu68.sr & SR_Z;
        uint32_t r = sub(align<S>(emu68.d[reg9]), align<S>(emu68.d[reg0]), x_bit<S>());
        keep_z(r, z);
        merge<S>(emu68.d[reg9], unalign<S>(r));
      } else if constexpr (M == 1) {
        uint32_t z = emu68.sr & SR_Z;
        uint32_t s = rd<S>(predec<S>(reg0));
        uint32_t addr = predec<S>(reg9);
        uint32_t r = sub(align<S>(rd<S>(addr)), align<S>(s), x_bit<S>());
        keep_z(r, z);
        wr<S>(addr, unalign<S>(r));
      } else {
        uint32_t addr = ea<S, M>(reg0);
        uint32_t r = sub(align<S>(rd<S>(addr)), align<S>(emu68.d[reg9]), 0);
        wr<S>(addr, unalign<S>(r));
      }
    }
  }
};

template <int K> struct LineA {
  // 0x28 is the table offset of vector 10: 10 * 4.
  static void run(int, int) { EMU68_exception(0x28); }
};

template <int K> struct LineB {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 3) {
      constexpr int S = OPM;
      cmp(align<S>(emu68.d[reg9]), align<S>(src<S, M>(reg0)));
    } else if constexpr (OPM == 3) {
      cmp(emu68.a[reg9], sext<1>(src<1, M>(reg0)));
    } else if constexpr (OPM == 7) {
      cmp(emu68.a[reg9], src<2, M>(reg0));
    } else {
      constexpr int S = OPM - 4;
      if constexpr (M == 0) {
        uint32_t r = logic(align<S>(emu68.d[reg9]) ^ align<S>(emu68.d[reg0]));
        merge<S>(emu68.d[reg0], unalign<S>(r));
      } else if constexpr (M == 1) {
        // With the same register in both fields, the two reads take consecutive elements, the
        // source first.
        uint32_t s = rd<S>(postinc<S>(reg0));
        uint32_t v = rd<S>(postinc<S>(reg9));
        cmp(align<S>(v), align<S>(s));
      } else {
        uint32_t addr = ea<S, M>(reg0);
        uint32_t r = logic(align<S>(rd<S>(addr)) ^ align<S>(emu68.d[reg9]));
        wr<S>(addr, unalign<S>(r));
      }
    }
  }
};

}  // namespace

void build_line8_b() {
  fill_line<Line8, 8>();
  fill_line<Line9, 9>();
  fill_line<LineA, 10>();
  fill_line<LineB, 11>();
}

}  // namespace m68k
