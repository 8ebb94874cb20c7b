// Lines 5 to 7: ADDQ, SUBQ, Scc, DBcc; BRA, BSR, Bcc; MOVEQ. In lines 6 and 7 the
// entry holds bits 3-7 of the 8-bit field and reg0 adds bits 0-2.
#include "inst68.h"

namespace m68k {
namespace {

template <int K> struct Line5 {
  static constexpr int SZ = (K >> 3) & 3, SUBQ = K >> 5, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (SZ == 3) {
      int cc = reg9 * 2 + SUBQ;
      if constexpr (M == 0) {
        merge<0>(emu68.d[reg0], cond(cc) ? 0xFF : 0);
      } else if constexpr (M == 1) {
        if (cond(cc)) {
          emu68.pc += 2;
          return;
        }
        uint32_t &d = emu68.d[reg0];
        // Only the low word counts, and the test follows the decrement: a counter of 0 becomes
        // 0xFFFF and leaves the loop, so a start value of n gives up to n + 1 passes.
        uint32_t w = (d - 1) & 0xFFFF;
        d = (d & 0xFFFF0000u) | w;
        if (w == 0xFFFF) {
          emu68.pc += 2;
        } else {
          uint32_t base = emu68.pc;
          emu68.pc = base + fetch_w();
        }
      } else {
        uint32_t addr = ea<0, M>(reg0);
        wr_b(addr, cond(cc) ? 0xFF : 0);
      }
    } else if constexpr (M == 1) {
      if constexpr (SZ == 0) {
        EMU68_illegal(reg9, reg0);
      } else {
        // Field 0 stands for 8: (0 - 1) & 7 is 7, plus 1; field 3 stays 3.
        uint32_t q = uint32_t(((reg9 - 1) & 7) + 1);
        if constexpr (SUBQ) emu68.a[reg0] -= q;
        else emu68.a[reg0] += q;
      }
    } else {
      constexpr int S = SZ;
      uint32_t q = align<S>(uint32_t(((reg9 - 1) & 7) + 1));
      uint32_t addr = 0, v;
      if constexpr (M == 0) {
        v = emu68.d[reg0];
      } else {
        // Formed once and reused for the write, as a second ea would step (An)+ or -(An) again.
        addr = ea<S, M>(reg0);
        v = rd<S>(addr);
      }
      uint32_t r = SUBQ ? sub(align<S>(v), q, 0) : add(q, align<S>(v), 0);
      if constexpr (M == 0) merge<S>(emu68.d[reg0], unalign<S>(r));
      else wr<S>(addr, unalign<S>(r));
    }
  }
};

template <int K> struct Line6 {
  static constexpr int BIT8 = K >> 5;
  static constexpr uint32_t HIGH = uint32_t(K & 31) << 3;  // bits 3-7 of the displacement
  static void run(int reg9, int reg0) {
    int cc = reg9 * 2 + BIT8;
    // Taken before fetch_w moves pc; the push for cc 1 comes after it, so the return address lies
    // past the displacement word.
    uint32_t base = emu68.pc, disp;
    if constexpr (HIGH == 0) {
      if (reg0 == 0) disp = fetch_w();
      else disp = uint32_t(reg0);
    } else {
      disp = uint32_t(int32_t(int8_t(uint8_t(HIGH | uint32_t(reg0)))));
    }
    uint32_t target = base + disp;
    if (cc == 0) {
      emu68.pc = target;
    } else if (cc == 1) {
      push_l(emu68.pc);
      emu68.pc = target;
    } else if (cond(cc)) {
      emu68.pc = target;
    }
  }
};

template <int K> struct Line7 {
  static constexpr uint32_t HIGH = uint32_t(K & 31) << 3;
  static void run(int reg9, int reg0) {
    uint32_t v = uint32_t(int32_t(int8_t(uint8_t(HIGH | uint32_t(reg0)))));
    emu68.d[reg9] = v;
    emu68.sr = (emu68.sr & 0xFF10) | nz(v);
  }
};

}  // namespace

void build_line5_7() {
  fill_line<Line5, 5>();
  fill_line<Line6, 6>();
  fill_line<Line7, 7>();
}

}  // namespace m68k
