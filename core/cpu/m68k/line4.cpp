// Line 4: single-operand and control instructions. Each line-table entry is specific
// to its size field and addressing mode and chooses the operation by reg9.
#include "inst68.h"

namespace m68k {

// Decimal arithmetic on bytes with extend: X = C = the decimal carry or borrow, Z
// cleared by a non-zero result; N and V keep their values.
uint32_t bcd_add(uint32_t s, uint32_t d) {
  uint32_t x = (emu68.sr >> 4) & 1;
  // Adds the low digits, then the high ones, correcting each past 9. For 0x95 + 0x17 without X the
  // low digits give 12, corrected to 0x12; the high digits make 0xB2, which is above 0x99, so 0x60
  // is added and the result is 0x12 with carry.
  uint32_t r = (d & 0x0F) + (s & 0x0F) + x;
  if (r > 9) r += 6;
  r += (d & 0xF0) + (s & 0xF0);
  bool carry = r > 0x99;
  if (carry) r += 0x60;
  r &= 0xFF;
  // Z is only ever cleared here, so after a multi-byte chain it tells whether the whole number was
  // zero, provided the guest set it first.
  emu68.sr = (emu68.sr & ~(SR_X | SR_C | (r ? SR_Z : 0))) | (carry ? SR_X | SR_C : 0);
  return r;
}

uint32_t bcd_sub(uint32_t s, uint32_t d) {
  int x = (emu68.sr >> 4) & 1;
  // Computes d - s - X. For 0x12 - 0x35 without X, lo is -3 and becomes 7 while hi drops from
  // -0x20 to -0x30; the borrow adds 0xA0, giving 0x77, which is -23 modulo 100.
  int lo = int(d & 0x0F) - int(s & 0x0F) - x;
  int hi = int(d & 0xF0) - int(s & 0xF0);
  if (lo < 0) {
    lo += 10;
    hi -= 0x10;
  }
  bool borrow = hi < 0;
  uint32_t r = uint32_t(hi + lo + (borrow ? 0xA0 : 0)) & 0xFF;
  emu68.sr = (emu68.sr & ~(SR_X | SR_C | (r ? SR_Z : 0))) | (borrow ? SR_X | SR_C : 0);
  return r;
}

namespace {

// The operand of a single-operand instruction: mode 1 acts as mode 0.
template <int S, int M> struct Operand {
  uint32_t addr = 0;
  int r;
  explicit Operand(int reg0) : r(reg0) {
    // The address is formed once, here, so that get and put use the same location and a
    // predecrement or postincrement takes effect a single time.
    if constexpr (M >= 2) addr = ea<S, M>(reg0);
  }
  uint32_t get() const {
    if constexpr (M < 2) return emu68.d[r];
    else return rd<S>(addr);
  }
  void put(uint32_t v) const {
    if constexpr (M < 2) merge<S>(emu68.d[r], v);
    else wr<S>(addr, v);
  }
};

template <int S, int M> void negx(int r0) {
  Operand<S, M> o(r0);
  // sub overwrites the condition codes, so the old Z is saved first for keep_z. X is subtracted at
  // the operand's aligned position: NEGX.B of 0 with X set computes 0 - 0x01000000 and stores
  // 0xFF.
  uint32_t z = emu68.sr & SR_Z;
  uint32_t r = sub(0, align<S>(o.get()), x_bit<S>());
  keep_z(r, z);
  o.put(unalign<S>(r));
}
template <int S, int M> void clr(int r0) {
  if constexpr (M < 2) merge<S>(emu68.d[r0], 0);
  else wr<S>(ea<S, M>(r0), 0);
  emu68.sr = (emu68.sr & ~0xFu) | SR_Z;
}
template <int S, int M> void neg(int r0) {
  Operand<S, M> o(r0);
  o.put(unalign<S>(sub(0, align<S>(o.get()), 0)));
}
template <int S, int M> void not_(int r0) {
  Operand<S, M> o(r0);
  // The complement comes before the alignment so that the bits below the operand are zero. Byte
  // 0xFF then aligns to 0 and sets Z; complementing afterwards would leave ones there and Z could
  // not be set for a byte or word.
  o.put(unalign<S>(logic(align<S>(~o.get()))));
}
template <int S, int M> void tst(int r0) {
  Operand<S, M> o(r0);
  emu68.sr = (emu68.sr & 0xFF10) | nz(align<S>(o.get()));
}
template <int M> void nbcd(int r0) {
  Operand<0, M> o(r0);
  // The operand is the source, subtracted from zero: 0x25 with X clear becomes 0x75 with a borrow.
  // Upper register bits need no masking because bcd_sub picks out the two digits.
  o.put(bcd_sub(o.get(), 0));
}
template <int M> void tas(int r0) {
  if constexpr (M == 7) {
    if (r0 >= 2) return EMU68_illegal(4, r0);
  }
  Operand<0, M> o(r0);
  uint32_t v = o.get() & 0xFF;
  // The flags describe the byte before bit 7 is set.
  emu68.sr = (emu68.sr & 0xFF10) | nz(v << 24);
  o.put(v | 0x80);
}

template <int S, int M> void movem_to_mem(int r0) {
  // The register mask is the word right after the opcode, ahead of the address's extension words.
  uint32_t mask = fetch_w() & 0xFFFF;
  constexpr uint32_t n = kBytes<S>;
  if constexpr (M == 4) {
    uint32_t addr = emu68.a[r0];
    // In predecrement mode the mask is reversed: bit 0 is a7 and bit 15 is d0. Storing downwards
    // from a7 leaves d0 lowest in memory, the same layout as the other modes. The address register
    // is written back after the loop, so if it is in the list its original value is stored.
    for (int i = 0; i < 16; ++i)
      if (mask & (1u << i)) {
        addr -= n;
        wr<S>(addr, reg(15 - i));
      }
    emu68.a[r0] = addr;
  } else {
    uint32_t addr = ea<S, M>(r0);
    for (int i = 0; i < 16; ++i)
      if (mask & (1u << i)) {
        wr<S>(addr, reg(i));
        addr += n;
      }
  }
}
template <int S, int M> void movem_to_reg(int r0) {
  uint32_t mask = fetch_w() & 0xFFFF;
  uint32_t addr = ea<S, M>(r0);
  for (int i = 0; i < 16; ++i)
    if (mask & (1u << i)) {
      // Word loads fill the whole register by sign extension, data registers included.
      reg(i) = sext<S>(rd<S>(addr));
      addr += kBytes<S>;
    }
  // ea has already advanced the register by one element; this replaces that with the true end
  // address, three words giving +6 and an empty mask +0. It also overrides a value loaded into the
  // same register from the list.
  if constexpr (M == 3) emu68.a[r0] = addr;
}

// A data register comes back with its upper half intact, so callers must cut the result to 16 bits
// or fewer.
template <int M> uint32_t word_source(int r0) {
  if constexpr (M == 0) return emu68.d[r0];
  else return rd_w(ea<1, M>(r0));
}

void group_4e70(int r0) {
  switch (r0) {
    case 0: EMU68_reset(); break;
    case 1: break;
    case 2: emu68.sr = fetch_w() & 0xFFFF; emu68.stopped = 1; break;
    // The status word lies on top of the stack with the return address above it, so sr has to be
    // popped first.
    case 3: emu68.sr = pop_w(); emu68.pc = pop_l(); break;
    case 5: emu68.pc = pop_l(); break;
    case 6: if (emu68.sr & SR_V) EMU68_exception(0x1C); break;
    // Unlike case 3, only the condition codes come from the stack; the system byte of sr is kept.
    case 7: { uint32_t c = pop_w(); emu68.sr = (emu68.sr & 0xFF00) | (c & 0xFF); emu68.pc = pop_l(); break; }
    default: EMU68_illegal(7, r0);
  }
}

template <int M> void group_4e40(int r0) {
  uint32_t &an = emu68.a[r0];
  // Vectors are passed as byte addresses, four per trap number. The low mode bit extends reg0 to
  // 16 traps: TRAP #10 arrives as mode 1, register 2 and gives 0x80 + 40 = 0xA8.
  if constexpr (M == 0) EMU68_exception(0x80 + 4 * uint32_t(r0));
  else if constexpr (M == 1) EMU68_exception(0x80 + 4 * uint32_t(8 + r0));
  else if constexpr (M == 2) {
    push_l(an);
    an = emu68.a[7];
    // The displacement is sign-extended, so a negative one reserves space below the saved
    // register.
    emu68.a[7] += fetch_w();
  } else if constexpr (M == 3) {
    emu68.a[7] = an;
    an = pop_l();
  } else if constexpr (M == 4) emu68.usp = an;
  else if constexpr (M == 5) an = emu68.usp;
  else if constexpr (M == 6) group_4e70(r0);
  else EMU68_illegal(7, r0);
}

template <int K> struct Line4 {
  static constexpr int OPM = K >> 3, M = K & 7;
  static void run(int reg9, int reg0) {
    if constexpr (OPM < 3) {
      constexpr int S = OPM;
      switch (reg9) {
        case 0: return negx<S, M>(reg0);
        case 1: return clr<S, M>(reg0);
        case 2: return neg<S, M>(reg0);
        case 3: return not_<S, M>(reg0);
        case 4:
          if constexpr (OPM == 0) return nbcd<M>(reg0);
          else if constexpr (OPM == 1) {
            if constexpr (M == 0) {
              uint32_t &d = emu68.d[reg0];
              d = d << 16 | d >> 16;
              emu68.sr = (emu68.sr & ~0xFu) | nz(d);
            } else {
              push_l(ea<2, M>(reg0));
            }
            return;
          } else {
            if constexpr (M == 0) {
              uint32_t &d = emu68.d[reg0];
              // Only the low word changes, and the flags are taken from that word shifted to the
              // top.
              merge<1>(d, sext<0>(d));
              emu68.sr = (emu68.sr & 0xFF10) | nz(d << 16);
              return;
            } else {
              return movem_to_mem<1, M>(reg0);
            }
          }
        case 5: return tst<S, M>(reg0);
        case 6:
          // MOVEM sizes sit one step higher than the other size fields: OPM 2 moves words and OPM
          // 3 longs.
          if constexpr (OPM == 2) return movem_to_reg<1, M>(reg0);
          else return EMU68_illegal(reg9, reg0);
        default:
          if constexpr (OPM == 1) return group_4e40<M>(reg0);
          else if constexpr (OPM == 2) {
            // The address is formed before the push because ea consumes extension words; the
            // pushed pc then points to the next instruction.
            uint32_t addr = ea<2, M>(reg0);
            push_l(emu68.pc);
            emu68.pc = addr;
            return;
          } else return EMU68_illegal(reg9, reg0);
      }
    } else if constexpr (OPM == 3) {
      switch (reg9) {
        case 0: {
          uint32_t sr = emu68.sr & 0xFFFF;
          if constexpr (M == 0) merge<1>(emu68.d[reg0], sr);
          else wr_w(ea<1, M>(reg0), sr);
          return;
        }
        case 2: emu68.sr = (emu68.sr & 0xFF00) | (word_source<M>(reg0) & 0xFF); return;
        case 3: emu68.sr = word_source<M>(reg0) & 0xFFFF; return;
        case 4:
          if constexpr (M == 0) {
            uint32_t &d = emu68.d[reg0];
            d = sext<1>(d);
            emu68.sr = (emu68.sr & 0xFF10) | nz(d);
            return;
          } else {
            return movem_to_mem<2, M>(reg0);
          }
        case 5: return tas<M>(reg0);
        case 6: return movem_to_reg<2, M>(reg0);
        case 7: emu68.pc = ea<2, M>(reg0); return;
        default: return EMU68_illegal(reg9, reg0);
      }
    } else if constexpr (OPM == 6 && M != 1) {
      // Both values compare as signed words. With a bound of 100, 100 passes without touching the
      // flags, 101 raises the exception with N clear, and 0xFFFF, being -1, raises it with N set.
      // N is written before the exception call so that sr already holds it.
      int32_t bound = int16_t(word_source<M>(reg0));
      int32_t v = int16_t(emu68.d[reg9]);
      if (v < 0) {
        emu68.sr |= SR_N;
        EMU68_exception(0x18);
      } else if (v > bound) {
        emu68.sr &= ~SR_N;
        EMU68_exception(0x18);
      }
    } else if constexpr (OPM == 7 && (M == 2 || M >= 5)) {
      // Only the address is computed; memory is not read and the flags stay as they are.
      emu68.a[reg9] = ea<2, M>(reg0);
    } else {
      EMU68_illegal(reg9, reg0);
    }
  }
};

}  // namespace

void build_line4() { fill_line<Line4, 4>(); }

}  // namespace m68k
