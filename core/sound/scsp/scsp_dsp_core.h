// The effects-DSP sample loop shared by the SCSP and the AICA. A layout class gives what
// differs between the two chips: where the fields sit in a step, which coefficient a step
// uses, the unit of the ring base, the width of a ring word address and the byte order of
// the ring words. Steps are decoded once into selections (SCSPDSP_Op), so the sample loop
// does no bit-field work.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>
#include "sound/scsp/scsp_dsp.h"

namespace scspdsp {

inline int32_t sext24(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8; }
inline int32_t sext13(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 19) >> 19; }

// Ring words in the packed format: sign 15, exponent 11-14 (the run of bits below the sign
// that equal it, at most 12), 11 mantissa bits after the run (e = 12: bits 0-10 as they are).
// The sign and the run are read off bits 11-23 of the value: a table gives the sign and the
// exponent (bits 11-15) and the right shift that brings the mantissa down (bits 0-3; bit 4
// stays 0, so the shift count can be taken as it is).
struct PackHeads {
  uint16_t h[8192];
  constexpr PackHeads() : h() {
    for (uint32_t top = 0; top < 8192; ++top) {
      const uint32_t s = top >> 12;
      const uint32_t run = (s ? ~top : top) & 0xFFF;  // bits 11-22 that differ from the sign
      uint32_t e = 12, shift = 0;                      // the longest run: bits 0-10 as they are
      if (run) {
        uint32_t bit = 11;
        while (!(run >> bit)) --bit;
        e = 11 - bit;
        shift = bit;
      }
      h[top] = static_cast<uint16_t>(s << 15 | e << 11 | shift);
    }
  }
};
inline constexpr PackHeads kPackHeads{};

// A value already sign-extended from 24 bits (the shifter's output is).
inline uint16_t pack_sx(int32_t x) {
  const uint32_t h = kPackHeads.h[static_cast<uint32_t>(x >> 11) & 0x1FFF];
  return static_cast<uint16_t>((h & 0xF800) | ((x >> (h & 31)) & 0x7FF));
}
inline uint16_t pack(int32_t value) { return pack_sx(sext24(value)); }

// Bits 22-23 and the right shift of an unpacked word, by its sign and exponent, kept 8 bits
// higher: the value is built in bits 8-31 and the shift takes the 8 back with it.
struct UnpackHead {
  uint32_t top;
  uint32_t shift;
};
constexpr UnpackHead unpack_head(uint32_t se) {
  const uint32_t s = se >> 4, e = se & 15;
  return {(s << 23 | (e <= 11 ? s ^ 1 : s) << 22) << 8, 8 + (e < 11 ? e : 11)};
}
struct UnpackHeads {
  UnpackHead h[32];
  constexpr UnpackHeads() : h() {
    for (uint32_t se = 0; se < 32; ++se) h[se] = unpack_head(se);
  }
};
inline constexpr UnpackHeads kUnpackHeads{};

inline int32_t unpack(uint16_t word) {
  const UnpackHead &h = kUnpackHeads.h[word >> 11];
  const uint32_t mantissa = (static_cast<uint32_t>(word) << 21) >> 2;  // bits 0-10 to 19-29
  return static_cast<int32_t>(h.top | mantissa) >> h.shift;
}

// The fields of one step, wherever the chip keeps them.
struct Fields {
  unsigned tra, twt, twa, xsel, ysel, ira, iwt, iwa;
  unsigned table, mwt, mrd, ewt, ewa, adrl, frcl, shift, yrl, negb, zero, bsel;
  unsigned nofl, coef, masa, adreb, nxadr;
};

// Word 2 is laid out alike on both chips.
inline void word2_fields(uint16_t w, Fields &f) {
  f.table = (w >> 15) & 1;
  f.mwt = (w >> 14) & 1;
  f.mrd = (w >> 13) & 1;
  f.ewt = (w >> 12) & 1;
  f.ewa = (w >> 8) & 15;
  f.adrl = (w >> 7) & 1;
  f.frcl = (w >> 6) & 1;
  f.shift = (w >> 4) & 3;
  f.yrl = (w >> 3) & 1;
  f.negb = (w >> 2) & 1;
  f.zero = (w >> 1) & 1;
  f.bsel = w & 1;
}

// B sources of a step kind (NEGB folded in).
enum : int { kBZero = 0, kBTemp = 1, kBAcc = 2, kBNegTemp = 3, kBNegAcc = 4 };

// 8 B slots so that every byte is a kind (make_op never gives 5-7; their cases only fill
// the jump table).
constexpr int kind_of(int ysel, int bsrc, int xsel, int shift) {
  return ((shift * 2 + xsel) * 8 + bsrc) * 4 + ysel;
}

inline SCSPDSP_Op make_op(const Fields &f, int32_t step) {
  SCSPDSP_Op op{};
  const int bsrc = f.zero ? kBZero : f.bsel ? (f.negb ? kBNegAcc : kBAcc)
                                           : (f.negb ? kBNegTemp : kBTemp);
  op.kind = static_cast<uint8_t>(kind_of(static_cast<int>(f.ysel), bsrc, f.xsel ? 1 : 0,
                                         static_cast<int>(f.shift)));
  op.ira = static_cast<uint8_t>(f.ira);
  op.iwa = static_cast<uint8_t>(f.iwt ? f.iwa : 64);
  op.tra = static_cast<uint8_t>(f.tra);
  op.twa = static_cast<uint8_t>(f.twt ? f.twa : 128);
  op.coef_index = static_cast<uint8_t>(f.coef);
  op.dec_mask = f.table ? 0 : 0xFFFFFFFFu;
  op.adreb_mask = f.adreb ? 0xFFF : 0;
  op.masa = static_cast<uint8_t>(f.masa);
  op.ewa = static_cast<uint8_t>(f.ewt ? f.ewa : 16);
  const bool odd = step & 1;
  op.flags = static_cast<uint16_t>(
      (f.twt ? SCSPDSP_OP_TWT : 0) | (f.frcl ? SCSPDSP_OP_FRCL : 0) | (f.yrl ? SCSPDSP_OP_YRL : 0) |
      (f.adrl ? SCSPDSP_OP_ADRL : 0) | (f.ewt ? SCSPDSP_OP_EWT : 0) |
      (odd && f.mrd ? SCSPDSP_OP_MRD : 0) | (odd && f.mwt ? SCSPDSP_OP_MWT : 0) |
      (f.nofl ? SCSPDSP_OP_NOFL : 0) | (f.table ? SCSPDSP_OP_TABLE : 0) |
      (f.nxadr ? SCSPDSP_OP_NXADR : 0));
  op.tail = static_cast<uint8_t>((op.flags & 31) | (f.shift == 3 ? 32 : 0));
  op.mem = static_cast<uint8_t>(op.flags & (SCSPDSP_OP_MRD | SCSPDSP_OP_MWT) ? (op.flags >> 5) & 7 : 0);
  op.table = static_cast<uint8_t>(f.table);
  return op;
}

// The coefficient and the ring offset an op names, from the memories as they are now.
template <class State>
void refresh_operands(const State *d, SCSPDSP_Op &op) {
  op.coef = static_cast<int16_t>(d->COEF[op.coef_index]) >> 3;
  op.addr = static_cast<uint32_t>(d->MADRS[op.masa]) + ((op.flags & SCSPDSP_OP_NXADR) ? 1 : 0);
}

template <class Layout, class State>
void decode_step(State *d, int32_t i) {
  d->ops[i] = make_op(Layout::fields(&d->MPRO[4 * i], i), i);
  refresh_operands(d, d->ops[i]);
  std::memcpy(&d->decoded[4 * i], &d->MPRO[4 * i], 4 * sizeof d->MPRO[0]);
}

inline uint64_t step_words(const uint16_t *mpro, int32_t i) {
  uint64_t raw;
  std::memcpy(&raw, &mpro[4 * i], sizeof raw);
  return raw;
}

// The operand selections of one step, by its kind (YSEL, the B source, XSEL, SHIFT), made
// with no tests: B (after NEGB), X, Y and the shifter's output.
struct Operands {
  int32_t b, x, y, shifted;
};

template <int kYsel, int kB, int kXsel, int kShift>
inline __attribute__((always_inline)) Operands operands(const int32_t *temp_ring, uint32_t tra,
                                                          int32_t input, int32_t acc,
                                                          int32_t coef, int32_t frc,
                                                          int32_t yreg) {
  Operands o;
  int32_t temp = 0;
  if (kB == kBTemp || kB == kBNegTemp || !kXsel) temp = sext24(temp_ring[tra]);
  const int32_t b = kB == kBZero ? 0 : kB == kBTemp || kB == kBNegTemp ? temp : acc;
  o.b = kB == kBNegTemp || kB == kBNegAcc ? static_cast<int32_t>(0u - static_cast<uint32_t>(b)) : b;
  o.x = kXsel ? input : temp;
  o.y = kYsel == 0 ? frc : kYsel == 1 ? coef
      : kYsel == 2 ? sext13((yreg >> 11) & 0x1FFF) : (yreg >> 4) & 0xFFF;
  if (kShift == 0 || kShift == 1) {
    const int64_t a = static_cast<int64_t>(acc) * (kShift ? 2 : 1);
    o.shifted = static_cast<int32_t>(a < -0x800000 ? -0x800000 : a > 0x7FFFFF ? 0x7FFFFF : a);
  } else {
    o.shifted = sext24(static_cast<int32_t>(static_cast<uint32_t>(acc) << (kShift == 2)));
  }
  return o;
}

// One sample of the program. kChecked: the RAM is shorter than a ring word address
// reaches, so every ring access is tested against its length (the boards' RAMs cover the
// whole range). Steps run in pairs, even then odd, so the even ones carry no ring code.
template <class Layout, bool kChecked, class State>
void run_steps(State *d) {
  const SCSPDSP_Op *const ops = d->ops;
  const int32_t steps = d->LastStep;
  uint8_t *const ram = d->ram;
  const uint32_t ram_limit = ram ? d->ram_words : 0;
  const uint32_t dec = d->DEC;
  const uint32_t ring_base = d->RBP << Layout::kRingUnitShift;
  const uint32_t addr_masks[2] = {d->RBL - 1, 0xFFFF};  // by TABLE; RBL 0 keeps every bit

  // The 64 input addresses as values: MEMS (24 bits), MIXS (20 bits × 16), then nothing (0).
  // A MEMS write lands here first, so a step reading the address it writes sees the latch;
  // entry 64 takes the writes of steps without IWT.
  int32_t in[65];
  for (int k = 0; k < 32; ++k) in[k] = sext24(d->MEMS[k]);
  for (int k = 0; k < 16; ++k)
    in[32 + k] = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[k]) << 12) >> 8;
  for (int k = 48; k < 65; ++k) in[k] = 0;
  // TEMP turned by the ring counter: entry k is TEMP[(k + DEC) & 127] during this sample;
  // entry 128 takes the writes of steps without TWT.
  const uint32_t turn = dec & 127;
  int32_t temp[129];
  std::memcpy(temp, d->TEMP + turn, (128 - turn) * sizeof temp[0]);
  std::memcpy(temp + (128 - turn), d->TEMP, turn * sizeof temp[0]);
  // Outputs; entry 16 takes the writes of steps without EWT.
  int32_t efreg[17] = {};

  // Y sources 0, 2 and 3: the fraction register (13 bits, signed) and the Y register, read
  // as bits 11-23 (signed) or 4-15 (1, the coefficient, is the step's own).
  int32_t frc = 0, yreg = 0;
  int32_t acc = 0, latch = 0, adrs = 0;

  const auto step = [&](const SCSPDSP_Op &op, auto odd) __attribute__((always_inline)) {
    in[op.iwa] = latch;  // 1-2: IWT (IWA 64 without it), then the input
    const int32_t input = in[op.ira];

    // 3-7: B, X, Y and the shifter.
    Operands o{0, 0, 0, 0};
    switch (op.kind) {
#define SCSPDSP_KIND(y, b, x, s)                                                 \
  case kind_of(y, b, x, s):                                                      \
    o = operands<y, b, x, s>(temp, op.tra, input, acc, op.coef, frc, yreg);      \
    break;
#define SCSPDSP_KIND_Y(b, x, s) \
  SCSPDSP_KIND(0, b, x, s) SCSPDSP_KIND(1, b, x, s) SCSPDSP_KIND(2, b, x, s) SCSPDSP_KIND(3, b, x, s)
#define SCSPDSP_KIND_B(x, s) \
  SCSPDSP_KIND_Y(kBZero, x, s) SCSPDSP_KIND_Y(kBTemp, x, s) SCSPDSP_KIND_Y(kBAcc, x, s) \
  SCSPDSP_KIND_Y(kBNegTemp, x, s) SCSPDSP_KIND_Y(kBNegAcc, x, s) SCSPDSP_KIND_Y(5, x, s) \
  SCSPDSP_KIND_Y(6, x, s) SCSPDSP_KIND_Y(7, x, s)
#define SCSPDSP_KIND_X(s) SCSPDSP_KIND_B(0, s) SCSPDSP_KIND_B(1, s)
      SCSPDSP_KIND_X(0)
      SCSPDSP_KIND_X(1)
      SCSPDSP_KIND_X(2)
      SCSPDSP_KIND_X(3)
#undef SCSPDSP_KIND
#undef SCSPDSP_KIND_Y
#undef SCSPDSP_KIND_B
#undef SCSPDSP_KIND_X
    }
    const int32_t shifted = o.shifted;

    // 10: ring memory, odd steps only (it reads ADRS before this step's ADRL).
    if constexpr (decltype(odd)::value) {
      const auto memory = [&](auto mem) __attribute__((always_inline)) {
        constexpr unsigned kMem = decltype(mem)::value;
        constexpr bool kRead = kMem & 1, kWrite = kMem & 2, kNofl = kMem & 4;
        uint32_t addr = op.addr + (dec & op.dec_mask) + (static_cast<uint32_t>(adrs) & op.adreb_mask);
        addr &= addr_masks[op.table];
        addr = (addr + ring_base) & Layout::kWordAddressMask;
        const bool inside = !kChecked || addr < ram_limit;
        if (kRead) {
          const uint16_t w = inside ? Layout::read_word(ram, addr) : 0;
          latch = kNofl ? static_cast<int32_t>(static_cast<int16_t>(w)) * 256 : unpack(w);
        }
        if (kWrite && inside)
          Layout::write_word(ram, addr, kNofl ? static_cast<uint16_t>(shifted >> 8) : pack_sx(shifted));
      };
      switch (op.mem & 7) {
        case 0: case 4: break;
#define SCSPDSP_MEM(m) \
  case m: memory(std::integral_constant<unsigned, m>{}); break;
        SCSPDSP_MEM(1) SCSPDSP_MEM(2) SCSPDSP_MEM(3) SCSPDSP_MEM(5) SCSPDSP_MEM(6) SCSPDSP_MEM(7)
#undef SCSPDSP_MEM
      }
    }

    // 6, 8-9, 11-12: the register, TEMP, fraction, address and output writes of the step
    // (bit 5 of the tail: SHIFT 3, which changes where FRCL and ADRL take their bits). Plain
    // tests: on irregular programs they predict better than a jump table over the tails.
    // TEMP and EFREG are always written, to their spare entries without TWT / EWT.
    const unsigned tail = op.tail;
    if (tail & SCSPDSP_OP_YRL) yreg = input;
    temp[op.twa] = shifted;
    if (tail & SCSPDSP_OP_FRCL) frc = (tail & 32) ? shifted & 0xFFF : sext13((shifted >> 11) & 0x1FFF);
    if (tail & SCSPDSP_OP_ADRL) adrs = (tail & 32) ? (shifted >> 12) & 0xFFF : input >> 16;
    efreg[op.ewa] += shifted >> 8;  // 16 bits kept at the end

    const int64_t product = (static_cast<int64_t>(o.x) * o.y) >> 12;  // 13
    acc = static_cast<int32_t>(static_cast<uint32_t>(o.b) + static_cast<uint32_t>(product));
  };
  using std::integral_constant;

  int32_t i = 0;
  for (; i + 1 < steps; i += 2) {
    step(ops[i], integral_constant<bool, false>{});
    step(ops[i + 1], integral_constant<bool, true>{});
  }
  if (i < steps) step(ops[i], integral_constant<bool, false>{});

  for (int k = 0; k < 16; ++k) d->EFREG[k] = static_cast<int16_t>(static_cast<uint16_t>(efreg[k]));
  for (int k = 0; k < 32; ++k) d->MEMS[k] = in[k];
  std::memcpy(d->TEMP + turn, temp, (128 - turn) * sizeof temp[0]);
  std::memcpy(d->TEMP, temp + (128 - turn), turn * sizeof temp[0]);
}

template <class Layout, class State>
void run_sample(State *d) {
  if (d->Stopped) return;
  std::memset(d->EFREG, 0, sizeof d->EFREG);
  const int32_t steps = d->LastStep;
  if (steps > 0) {
    // Coefficients, ring offsets and program words written since the last sample take
    // effect now.
    if (std::memcmp(d->COEF, d->coef_seen, sizeof d->COEF) ||
        std::memcmp(d->MADRS, d->madrs_seen, sizeof d->MADRS)) {
      for (auto &op : d->ops) refresh_operands(d, op);
      std::memcpy(d->coef_seen, d->COEF, sizeof d->COEF);
      std::memcpy(d->madrs_seen, d->MADRS, sizeof d->MADRS);
    }
    if (std::memcmp(d->MPRO, d->decoded, 4 * sizeof d->MPRO[0] * static_cast<size_t>(steps)))
      for (int32_t i = 0; i < steps; ++i)
        if (step_words(d->MPRO, i) != step_words(d->decoded, i)) decode_step<Layout>(d, i);

    if (d->ram && d->ram_words > Layout::kWordAddressMask)
      run_steps<Layout, false>(d);
    else
      run_steps<Layout, true>(d);
  }
  d->DEC -= 1;
  std::memset(d->MIXS, 0, sizeof d->MIXS);
}

template <class State>
void clear(State *d) {
  std::memset(d, 0, sizeof *d);
  d->RBL = 0x8000;
  d->Stopped = 1;
}

// Steps run per sample: 1 + the highest step whose four words are not all 0. The whole
// program is decoded here, so the loop only has to notice steps rewritten afterwards.
template <class Layout, class State>
void begin(State *d) {
  d->Stopped = 0;
  d->LastStep = 0;
  std::memcpy(d->coef_seen, d->COEF, sizeof d->COEF);
  std::memcpy(d->madrs_seen, d->MADRS, sizeof d->MADRS);
  for (int32_t i = 0; i < 128; ++i) {
    decode_step<Layout>(d, i);
    if (step_words(d->MPRO, i)) d->LastStep = i + 1;
  }
}

template <class State>
void add_input(State *d, int32_t value, int32_t input) {
  d->MIXS[input & 15] = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[input & 15]) +
                                             static_cast<uint32_t>(value));
}

}  // namespace scspdsp
