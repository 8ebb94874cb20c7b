// The effects-DSP sample loop shared by the SCSP and the AICA. A layout class gives what
// differs between the two chips: where the fields sit in a step, which coefficient a step
// uses, the unit of the ring base, the width of a ring word address and the byte order of
// the ring words.
#pragma once
#include <cstdint>
#include <cstring>
#include "sound/scsp/scsp_dsp.h"

namespace scspdsp {

enum : uint16_t {
  kOpTWT = 1u << 0,
  kOpXSEL = 1u << 1,
  kOpIWT = 1u << 2,
  kOpTABLE = 1u << 3,
  kOpMWT = 1u << 4,
  kOpMRD = 1u << 5,
  kOpEWT = 1u << 6,
  kOpADRL = 1u << 7,
  kOpFRCL = 1u << 8,
  kOpYRL = 1u << 9,
  kOpNEGB = 1u << 10,
  kOpZERO = 1u << 11,
  kOpBSEL = 1u << 12,
  kOpNOFL = 1u << 13,
  kOpADREB = 1u << 14,
  kOpNXADR = 1u << 15,
};

inline int32_t sext24(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8; }
inline int32_t sext13(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 19) >> 19; }

inline uint16_t flag_if(uint16_t word, int bit, uint16_t flag) {
  return (word >> bit) & 1 ? flag : 0;
}

// Word 2 is laid out alike on both chips.
inline void decode_word2(uint16_t w, SCSPDSP_Op &op) {
  op.flags |= flag_if(w, 15, kOpTABLE) | flag_if(w, 14, kOpMWT) | flag_if(w, 13, kOpMRD) |
              flag_if(w, 12, kOpEWT) | flag_if(w, 7, kOpADRL) | flag_if(w, 6, kOpFRCL) |
              flag_if(w, 3, kOpYRL) | flag_if(w, 2, kOpNEGB) | flag_if(w, 1, kOpZERO) |
              flag_if(w, 0, kOpBSEL);
  op.ewa = (w >> 8) & 15;
  op.shift = (w >> 4) & 3;
}

// Steps run per sample: 1 + the highest step whose four words are not all 0.
inline int32_t program_length(const uint16_t *mpro) {
  for (int i = 127; i >= 0; --i)
    if (mpro[4 * i] | mpro[4 * i + 1] | mpro[4 * i + 2] | mpro[4 * i + 3]) return i + 1;
  return 0;
}

template <class Layout, class State>
void run_sample(State *d) {
  if (d->Stopped) return;
  std::memset(d->EFREG, 0, sizeof d->EFREG);

  int32_t acc = 0, latch = 0, frc = 0, yreg = 0, adrs = 0;
  const uint32_t dec = d->DEC;
  const uint32_t ring_mask = d->RBL - 1;  // RBL 0 keeps every bit
  const uint32_t ring_base = d->RBP << Layout::kRingUnitShift;
  const int32_t steps = d->LastStep;

  for (int32_t i = 0; i < steps; ++i) {
    const uint16_t *words = &d->MPRO[4 * i];
    uint64_t raw;
    std::memcpy(&raw, words, sizeof raw);
    SCSPDSP_Op &op = d->ops[i];
    if (raw != op.raw) {
      op = Layout::decode(words);
      op.raw = raw;
    }
    const uint16_t f = op.flags;

    int32_t input;
    if (op.ira < 0x20)
      input = sext24(d->MEMS[op.ira]);
    else if (op.ira < 0x30)  // 20 bits, times 16
      input = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[op.ira - 0x20]) << 12) >> 8;
    else
      input = 0;
    if (f & kOpIWT) {
      d->MEMS[op.iwa] = latch;
      if (op.ira == op.iwa) input = latch;
    }

    const int32_t temp = sext24(d->TEMP[(op.tra + dec) & 127]);
    int32_t b = 0;
    if (!(f & kOpZERO)) {
      b = (f & kOpBSEL) ? acc : temp;
      if (f & kOpNEGB) b = static_cast<int32_t>(0u - static_cast<uint32_t>(b));
    }
    const int32_t x = (f & kOpXSEL) ? input : temp;

    int32_t y;
    switch (op.ysel) {
      case 0: y = frc; break;
      case 1: y = static_cast<int16_t>(d->COEF[Layout::coef(op, i)]) >> 3; break;
      case 2: y = (yreg >> 11) & 0x1FFF; break;
      default: y = (yreg >> 4) & 0xFFF; break;
    }
    if (f & kOpYRL) yreg = input;

    int32_t shifted;
    switch (op.shift) {
      case 0:
        shifted = acc < -0x800000 ? -0x800000 : acc > 0x7FFFFF ? 0x7FFFFF : acc;
        break;
      case 1: {
        const int64_t a2 = static_cast<int64_t>(acc) * 2;
        shifted = static_cast<int32_t>(a2 < -0x800000 ? -0x800000 : a2 > 0x7FFFFF ? 0x7FFFFF : a2);
        break;
      }
      case 2: shifted = sext24(static_cast<int32_t>(static_cast<uint32_t>(acc) << 1)); break;
      default: shifted = sext24(acc); break;
    }

    if (f & kOpTWT) d->TEMP[(op.twa + dec) & 127] = shifted;
    if (f & kOpFRCL) frc = op.shift == 3 ? (shifted & 0xFFF) : ((shifted >> 11) & 0x1FFF);

    if ((i & 1) && (f & (kOpMRD | kOpMWT))) {
      uint32_t a = d->MADRS[Layout::masa(op)];
      if (!(f & kOpTABLE)) a += dec;
      if (f & kOpADREB) a += static_cast<uint32_t>(adrs) & 0xFFF;
      if (f & kOpNXADR) a += 1;
      a &= (f & kOpTABLE) ? 0xFFFFu : ring_mask;
      a = (a + ring_base) & Layout::kWordAddressMask;
      const bool inside = d->ram && a < d->ram_words;
      if (f & kOpMRD) {
        const uint16_t w = inside ? Layout::read_word(d->ram, a) : 0;
        latch = (f & kOpNOFL) ? static_cast<int32_t>(static_cast<int16_t>(w)) * 256
                              : SCSPDSP_UnpackFloat(w);
      }
      if ((f & kOpMWT) && inside)
        Layout::write_word(d->ram, a,
                           (f & kOpNOFL) ? static_cast<uint16_t>(shifted >> 8)
                                         : SCSPDSP_PackFloat(shifted));
    }

    if (f & kOpADRL) adrs = op.shift == 3 ? ((shifted >> 12) & 0xFFF) : (input >> 16);
    if (f & kOpEWT)
      d->EFREG[op.ewa] = static_cast<int16_t>(static_cast<uint16_t>(d->EFREG[op.ewa]) +
                                              static_cast<uint16_t>(shifted >> 8));

    const int64_t product = (static_cast<int64_t>(x) * sext13(y)) >> 12;
    acc = static_cast<int32_t>(static_cast<uint32_t>(b) + static_cast<uint32_t>(product));
  }

  d->DEC = dec - 1;
  std::memset(d->MIXS, 0, sizeof d->MIXS);
}

template <class State>
void clear(State *d) {
  std::memset(d, 0, sizeof *d);
  d->RBL = 0x8000;
  d->Stopped = 1;
}

template <class State>
void begin(State *d) {
  d->Stopped = 0;
  d->LastStep = program_length(d->MPRO);
}

template <class State>
void add_input(State *d, int32_t value, int32_t input) {
  d->MIXS[input & 15] = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[input & 15]) +
                                             static_cast<uint32_t>(value));
}

}  // namespace scspdsp
