// The effects-DSP sample loop shared by the SCSP and the AICA. A layout class gives what
// differs between the two chips: where the fields sit in a step, which coefficient a step
// uses, the unit of the ring base, the width of a ring word address and the byte order of
// the ring words. Steps are compiled once into ops (SCSPDSP_Op) whose kind selects a body
// specialised for it, so the sample loop does no bit-field work and few tests.
#pragma once
#include <cstdint>
#include <cstring>
#include "checked.h"
#include "sound/scsp/scsp_dsp.h"

namespace scspdsp {

inline int32_t sext24(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 8) >> 8; }
inline int32_t sext13(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 19) >> 19; }

// Ring words in the packed format: sign 15, exponent 11-14 (the run of bits below the sign
// that equal it, at most 12), 11 mantissa bits after the run (e = 12: bits 0-10 as they are).
// The sign and the run are read off bits 11-23 of the value: a table gives the sign and the
// exponent (bits 11-15) and the right shift that brings the mantissa down (bits 0-3; bit 4
// stays 0, so the shift count can be taken as it is). The table runs in the order of the
// signed value of bits 11-23, so that entry (x + 0x800000) >> 11 is the one of x.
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
      h[top ^ 0x1000] = static_cast<uint16_t>(s << 15 | e << 11 | shift);
    }
  }
};
// Bits 22-23 and the right shift of an unpacked word, by its sign and exponent, kept 8 bits
// higher: the value is built in bits 8-31 and the shift takes the 8 back with it. The word
// shifted up by 19 brings the mantissa to bits 19-29 and exponent bits 0-1 to bits 30-31;
// `top` holds those two bits as well, so one XOR leaves the mantissa under bits 22-23.
struct UnpackHead {
  uint32_t top;
  uint32_t shift;
};
constexpr UnpackHead unpack_head(uint32_t se) {
  const uint32_t s = se >> 4, e = se & 15;
  return {((s << 23 | (e <= 11 ? s ^ 1 : s) << 22) << 8) ^ (se & 3) << 30, 8 + (e < 11 ? e : 11)};
}
struct UnpackHeads {
  UnpackHead h[32];
  constexpr UnpackHeads() : h() {
    for (uint32_t se = 0; se < 32; ++se) h[se] = unpack_head(se);
  }
};

// Both tables in one object, so that a step reading and writing the ring forms one address.
struct FloatTables {
  UnpackHeads unpack;
  PackHeads pack;
};
inline constexpr FloatTables kFloatTables{};

// A value already sign-extended from 24 bits (the shifter's output is).
inline uint16_t pack_sx(int32_t x) {
  const uint32_t h = kFloatTables.pack.h[static_cast<uint32_t>(x + 0x800000) >> 11];
  return static_cast<uint16_t>((h & 0xF800) | ((x >> (h & 31)) & 0x7FF));
}
inline uint16_t pack(int32_t value) { return pack_sx(sext24(value)); }

inline int32_t unpack(uint32_t word) {  // a 16-bit word
  const UnpackHead &h = kFloatTables.unpack.h[word >> 11];
  return static_cast<int32_t>((word << 19) ^ h.top) >> h.shift;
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

// The step kinds: a kind fixes the B source (NEGB folded in), XSEL, SHIFT, ADRL and the
// ring access, so its body has no tests for them; the other fields are data in the op.
// Bits 0-2 B source (5-7 unused), 3 XSEL, 4-5 SHIFT, 6 ADRL, 7-9 ring access: MRD 1, MWT 2,
// NOFL 4 (4 alone unused). Every 10-bit value is a case of the odd steps' switch and every
// 7-bit one of the even steps', so neither switch needs a range test.
enum : int { kBZero = 0, kBTemp = 1, kBAcc = 2, kBNegTemp = 3, kBNegAcc = 4 };
constexpr int kind_of(int bsrc, int xsel, int shift, int adrl, int mem) {
  return mem << 7 | adrl << 6 | shift << 4 | xsel << 3 | bsrc;
}

template <class State>
uint32_t ring_mask(const State *d, unsigned table) {
  return table ? 0xFFFF : d->RBL - 1;  // RBL 0 keeps every bit
}

inline SCSPDSP_Op make_op(const Fields &f, int32_t step) {
  SCSPDSP_Op op{};
  const int bsrc = f.zero ? kBZero : f.bsel ? (f.negb ? kBNegAcc : kBAcc)
                                           : (f.negb ? kBNegTemp : kBTemp);
  const bool odd = step & 1;  // the ring is reached on odd steps only
  const unsigned mem = odd && (f.mrd || f.mwt) ? f.mrd | f.mwt << 1 | f.nofl << 2 : 0;
  op.kind = static_cast<uint16_t>(kind_of(bsrc, f.xsel ? 1 : 0, static_cast<int>(f.shift),
                                          f.adrl ? 1 : 0, static_cast<int>(mem)));
  op.ira = static_cast<uint8_t>(f.ira);
  op.iwa = static_cast<uint8_t>(f.iwt ? f.iwa : 64);
  op.tra = static_cast<uint8_t>(f.tra);
  op.twa = static_cast<uint8_t>(f.twt ? f.twa : 128);
  op.ewa = static_cast<uint8_t>(f.ewt ? f.ewa : 16);
  const unsigned ysrc[4] = {SCSPDSP_Y_FRC, SCSPDSP_Y_COEF + f.coef, SCSPDSP_Y_HIGH, SCSPDSP_Y_LOW};
  op.ysrc = static_cast<uint8_t>(ysrc[f.ysel & 3]);
  op.rare = static_cast<uint8_t>((f.yrl ? SCSPDSP_OP_YRL : 0) | (f.frcl ? SCSPDSP_OP_FRCL : 0));
  op.dec_mask = f.table ? 0 : 0xFFFFFFFFu;
  op.adreb_mask = f.adreb ? 0xFFF : 0;
  op.masa = static_cast<uint8_t>(f.masa);
  op.table = static_cast<uint8_t>(f.table);
  op.nxadr = static_cast<uint8_t>(f.nxadr);
  return op;
}

// The ring offset and mask an op holds, from MADRS and RBL as they are now.
template <class State>
void refresh_operands(const State *d, SCSPDSP_Op &op) {
  op.addr = static_cast<uint32_t>(d->MADRS[op.masa]) + op.nxadr;
  op.mask = ring_mask(d, op.table);
}

template <class State>
void refresh_coefs(State *d) {
  for (size_t k = 0; k < sizeof d->COEF / sizeof d->COEF[0]; ++k)
    d->ysrc[SCSPDSP_Y_COEF + k] = static_cast<int16_t>(d->COEF[k]) >> 3;
}

// Whether a step of the program reaches the ring under TABLE, and whether one sets YRL or
// FRCL.
template <class State>
void note_program(State *d) {
  d->table_ring = d->yrl_frcl = 0;
  for (const SCSPDSP_Op &op : d->ops) {
    if (op.table && (op.kind >> 7 & 3)) d->table_ring = 1;
    if (op.rare) d->yrl_frcl = 1;
  }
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

// Forced inlining of the step bodies (where checked.h says so) keeps GCC's sample loop tight.
// Each pass over the steps is compiled in a file of its own (the chips' *_dsp_*.cpp).
#define SCSPDSP_INLINE QZ_HOT_INLINE

// The places a step reads and writes, and the working registers of one sample (kept apart,
// so that the registers can live in machine registers).
struct Files {
  int32_t in[65];    // input values: MEMS, MIXS, zeros, then the spare entry for no IWT
  int32_t temp[129]; // TEMP turned by the ring counter, then the spare entry for no TWT
  int32_t efreg[17]; // outputs, the last one for no EWT
};
struct Regs {
  int32_t acc, latch, adrs;
  int32_t *ysrc;  // the Y file (SCSPDSP_Y_*)
  Files *f;
};

// How a sample runs. kDirect: every address a step forms stays inside the RAM once the
// ring base is added, so the base is folded into the pointer and nothing is tested.
// kRare: a step of the program sets YRL or FRCL, so every step looks at its `rare` flags.
enum : int { kDirect = 1, kRare = 2 };

// Where the ring words are.
template <class Layout, int kMode>
struct Ring {
  uint8_t *ram;  // kDirect: the RAM from the ring base on
  uint32_t dec, base, limit;

  bool locate(uint32_t offset, uint32_t &addr) const {
    if (kMode & kDirect) {
      addr = offset;
      return true;
    }
    addr = (offset + base) & Layout::kWordAddressMask;
    return addr < limit;
  }
};

// YRL and FRCL, seldom set, out of the bodies' way.
template <int kShift>
__attribute__((noinline, cold)) void rare_step(int32_t *ysrc, unsigned rare, int32_t input,
                                                int32_t shifted) {
  if (rare & SCSPDSP_OP_YRL) {
    ysrc[SCSPDSP_Y_HIGH] = sext13((input >> 11) & 0x1FFF);
    ysrc[SCSPDSP_Y_LOW] = (input >> 4) & 0xFFF;
  }
  if (rare & SCSPDSP_OP_FRCL)
    ysrc[SCSPDSP_Y_FRC] = kShift == 3 ? shifted & 0xFFF : sext13((shifted >> 11) & 0x1FFF);
}

// One step of the kind K, or (K -1) of the kind `kind`, for unoptimised and checked builds
// (checked.h): there one body for all kinds compiles many times faster than one for each
// (a minute a pass with clang's checks).
template <int K, class Layout, int kMode>
SCSPDSP_INLINE void run_step(Regs &r, const SCSPDSP_Op &op, const Ring<Layout, kMode> &ring, int kind = K) {
  const int k = K >= 0 ? K : kind;
  const int kB = k & 7;
  const int kXsel = k >> 3 & 1;
  const int kShift = k >> 4 & 3;
  const int kAdrl = k >> 6 & 1;
  const bool kRead = k >> 7 & 1, kWrite = k >> 8 & 1, kNofl = k >> 9 & 1;

  r.f->in[op.iwa] = r.latch;  // 1-2: IWT (IWA 64 without it), then the input
  const int32_t input = r.f->in[op.ira];

  // 3-5: B, X and Y.
  int32_t temp = 0;
  if (kB == kBTemp || kB == kBNegTemp || !kXsel) temp = sext24(r.f->temp[op.tra]);
  const int32_t b0 = kB == kBZero ? 0 : kB == kBTemp || kB == kBNegTemp ? temp : r.acc;
  const int32_t b = kB == kBNegTemp || kB == kBNegAcc ? static_cast<int32_t>(0u - static_cast<uint32_t>(b0)) : b0;
  const int32_t x = kXsel ? input : temp;
  const int32_t y = r.ysrc[op.ysrc];

  // 7: the shifter.
  int32_t shifted;
  if (kShift == 0 || kShift == 1) {
    const int64_t a = static_cast<int64_t>(r.acc) * (kShift ? 2 : 1);
    shifted = static_cast<int32_t>(a < -0x800000 ? -0x800000 : a > 0x7FFFFF ? 0x7FFFFF : a);
  } else {
    shifted = sext24(static_cast<int32_t>(static_cast<uint32_t>(r.acc) << (kShift == 2)));
  }
  // 13, taken early: nothing between here and the end of the step reads the accumulator.
  const int64_t product = (static_cast<int64_t>(x) * y) >> 12;
  r.acc = static_cast<int32_t>(static_cast<uint32_t>(b) + static_cast<uint32_t>(product));

  // 6, 8-9: TEMP (always written, to the spare without TWT), YRL and FRCL (after this
  // step's Y is taken).
  r.f->temp[op.twa] = shifted;
  if ((kMode & kRare) && __builtin_expect(op.rare != 0, 0))
  {
    if constexpr (K >= 0) rare_step<(K >> 4 & 3)>(r.ysrc, op.rare, input, shifted);
    else if (kShift == 3) rare_step<3>(r.ysrc, op.rare, input, shifted);
    else rare_step<0>(r.ysrc, op.rare, input, shifted);
  }

  // 10: ring memory (odd steps only; it reads ADRS before this step's ADRL).
  if (kRead || kWrite) {
    const uint32_t offset = (op.addr + (ring.dec & op.dec_mask) +
                             (static_cast<uint32_t>(r.adrs) & op.adreb_mask)) & op.mask;
    uint32_t addr;
    const bool inside = ring.locate(offset, addr);
    if (kRead) {
      const uint32_t w = inside ? Layout::read_word(ring.ram, addr) : 0;
      r.latch = kNofl ? static_cast<int32_t>(static_cast<int16_t>(w)) * 256 : unpack(w);
    }
    if (kWrite && inside)
      Layout::write_word(ring.ram, addr, kNofl ? static_cast<uint16_t>(shifted >> 8) : pack_sx(shifted));
  }

  // 11-12: ADRL, EFREG (always added to, the spare without EWT).
  if (kAdrl) r.adrs = kShift == 3 ? (shifted >> 12) & 0xFFF : input >> 16;
  r.f->efreg[op.ewa] += shifted >> 8;  // 16 bits kept at the end
}

// The rings that need tests (see run_sample) run each kind as a call, so that the file
// compiles in reasonable time; the direct ones have every body inlined.
template <int K, class Layout, int kMode>
__attribute__((noinline)) void run_step_call(Regs &r, const SCSPDSP_Op &op,
                                             const Ring<Layout, kMode> &ring) {
  run_step<K>(r, op, ring);
}
template <int K, class Layout, int kMode>
SCSPDSP_INLINE void dispatch(Regs &r, const SCSPDSP_Op &op, const Ring<Layout, kMode> &ring) {
  if (kMode & kDirect)
    run_step<K>(r, op, ring);
  else
    run_step_call<K>(r, op, ring);
}

// Eight kinds that differ in the B source; 5-7 share the body of 0 (make_op never gives
// them), so that the switches cover every value and need no range test.
#define SCSPDSP_CASE1(k) \
  case (k): dispatch<(k)>(r, op, ring); break;
#define SCSPDSP_CASE8(k)                                                             \
  case (k) + 5: case (k) + 6: case (k) + 7: SCSPDSP_CASE1(k) SCSPDSP_CASE1((k) + 1)    \
  SCSPDSP_CASE1((k) + 2) SCSPDSP_CASE1((k) + 3) SCSPDSP_CASE1((k) + 4)
#define SCSPDSP_CASE32(k) SCSPDSP_CASE8(k) SCSPDSP_CASE8((k) + 8) SCSPDSP_CASE8((k) + 16) \
  SCSPDSP_CASE8((k) + 24)
#define SCSPDSP_CASE128(k) SCSPDSP_CASE32(k) SCSPDSP_CASE32((k) + 32) \
  SCSPDSP_CASE32((k) + 64) SCSPDSP_CASE32((k) + 96)

// The kind as the switches below take it (unoptimised and checked builds): 5-7 run as 0.
inline int step_kind(unsigned kind) { return static_cast<int>((kind & 7) >= 5 ? kind & ~7u : kind); }

// The even steps: no ring access.
template <class Layout, int kMode>
SCSPDSP_INLINE void even_step(Regs &r, const SCSPDSP_Op &op, const Ring<Layout, kMode> &ring) {
#if defined(__OPTIMIZE__) && !QZ_CHECKED_BUILD
  switch (op.kind & 127) { SCSPDSP_CASE128(0) }
#else
  run_step<-1>(r, op, ring, step_kind(op.kind & 127));
#endif
}

// The odd steps. NOFL without a ring access (512-639) is never given: make_op gives 0.
template <class Layout, int kMode>
SCSPDSP_INLINE void odd_step(Regs &r, const SCSPDSP_Op &op, const Ring<Layout, kMode> &ring) {
#if defined(__OPTIMIZE__) && !QZ_CHECKED_BUILD
  switch (op.kind & 1023) {
    SCSPDSP_CASE128(0) SCSPDSP_CASE128(128) SCSPDSP_CASE128(256) SCSPDSP_CASE128(384)
    SCSPDSP_CASE128(640) SCSPDSP_CASE128(768) SCSPDSP_CASE128(896)
    default: break;
  }
#else
  const unsigned kind = op.kind & 1023;
  if (kind < 512 || kind >= 640) run_step<-1>(r, op, ring, step_kind(kind));
#endif
}
#undef SCSPDSP_CASE1
#undef SCSPDSP_CASE8
#undef SCSPDSP_CASE32
#undef SCSPDSP_CASE128

// One sample of the program. Steps run in pairs, even then odd, so that the even ones
// carry no ring code.
template <class Layout, int kMode, class State>
void run_steps(State *d) {
  const SCSPDSP_Op *const ops = d->ops;
  const int32_t steps = d->LastStep;
  Ring<Layout, kMode> ring;
  ring.dec = d->DEC;
  ring.base = d->RBP << Layout::kRingUnitShift;
  ring.limit = d->ram ? d->ram_words : 0;
  ring.ram = (kMode & kDirect) ? d->ram + 2 * static_cast<size_t>(ring.base) : d->ram;

  // The 64 input addresses as values: MEMS (24 bits), MIXS (20 bits × 16), then nothing (0).
  // A MEMS write lands here first, so a step reading the address it writes sees the latch.
  Files files;
  Regs r;
  r.acc = r.latch = r.adrs = 0;
  r.ysrc = d->ysrc;
  r.f = &files;
  for (int k = 0; k < 32; ++k) r.f->in[k] = sext24(d->MEMS[k]);
  for (int k = 0; k < 16; ++k)
    r.f->in[32 + k] = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[k]) << 12) >> 8;
  for (int k = 48; k < 65; ++k) r.f->in[k] = 0;
  // TEMP turned by the ring counter: entry k is TEMP[(k + DEC) & 127] during this sample.
  const uint32_t turn = ring.dec & 127;
  std::memcpy(r.f->temp, d->TEMP + turn, (128 - turn) * sizeof r.f->temp[0]);
  std::memcpy(r.f->temp + (128 - turn), d->TEMP, turn * sizeof r.f->temp[0]);
  std::memset(r.f->efreg, 0, sizeof r.f->efreg);
  // The fraction and Y registers start every sample at 0.
  d->ysrc[SCSPDSP_Y_FRC] = d->ysrc[SCSPDSP_Y_HIGH] = d->ysrc[SCSPDSP_Y_LOW] = 0;

  const SCSPDSP_Op *op = ops;
  for (const SCSPDSP_Op *const pairs_end = ops + (steps & ~1); op != pairs_end; op += 2) {
    even_step(r, op[0], ring);
    odd_step(r, op[1], ring);
  }
  if (steps & 1) even_step(r, op[0], ring);

  for (int k = 0; k < 16; ++k) d->EFREG[k] = static_cast<int16_t>(static_cast<uint16_t>(r.f->efreg[k]));
  for (int k = 0; k < 32; ++k) d->MEMS[k] = r.f->in[k];
  std::memcpy(d->TEMP + turn, r.f->temp, (128 - turn) * sizeof r.f->temp[0]);
  std::memcpy(d->TEMP, r.f->temp + (128 - turn), turn * sizeof r.f->temp[0]);
}

template <class Layout, class State>
void run_sample(State *d) {
  if (d->Stopped) return;
  std::memset(d->EFREG, 0, sizeof d->EFREG);
  const int32_t steps = d->LastStep;
  if (steps > 0) {
    // Coefficients, ring offsets, the ring length and program words written since the
    // last sample take effect now.
    if (d->written) {
      d->written = 0;
      if (std::memcmp(d->COEF, d->coef_seen, sizeof d->COEF)) {
        refresh_coefs(d);
        std::memcpy(d->coef_seen, d->COEF, sizeof d->COEF);
      }
      if (std::memcmp(d->MADRS, d->madrs_seen, sizeof d->MADRS)) {
        std::memcpy(d->madrs_seen, d->MADRS, sizeof d->MADRS);
        d->rbl_seen = ~d->RBL;  // refreshed below
      }
      if (std::memcmp(d->MPRO, d->decoded, 4 * sizeof d->MPRO[0] * static_cast<size_t>(steps))) {
        for (int32_t i = 0; i < steps; ++i)
          if (step_words(d->MPRO, i) != step_words(d->decoded, i)) decode_step<Layout>(d, i);
        note_program(d);
      }
    }
    if (d->RBL != d->rbl_seen) {
      for (auto &op : d->ops) refresh_operands(d, op);
      d->rbl_seen = d->RBL;
    }

    // The offsets the steps form stay below RBL, or below 0x10000 under TABLE; when the RAM
    // reaches that far past the ring base and the word address needs no wrap, the base is
    // folded into the pointer and no access is tested.
    const uint64_t base = static_cast<uint64_t>(d->RBP) << Layout::kRingUnitShift;
    const uint64_t reach = base + (d->table_ring ? 0x10000 : d->RBL);
    const uint64_t room = static_cast<uint64_t>(Layout::kWordAddressMask) + 1;
    if (!(d->ram && d->RBL != 0 && reach <= d->ram_words && reach <= room))
      run_steps<Layout, kRare>(d);
    else if (!d->yrl_frcl)
      run_steps<Layout, kDirect>(d);
    else
      run_steps<Layout, kDirect | kRare>(d);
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
  refresh_coefs(d);
  std::memcpy(d->coef_seen, d->COEF, sizeof d->COEF);
  std::memcpy(d->madrs_seen, d->MADRS, sizeof d->MADRS);
  d->rbl_seen = d->RBL;
  d->written = 0;
  for (int32_t i = 0; i < 128; ++i) {
    decode_step<Layout>(d, i);
    if (step_words(d->MPRO, i)) d->LastStep = i + 1;
  }
  note_program(d);
}

template <class State>
void add_input(State *d, int32_t value, int32_t input) {
  d->MIXS[input & 15] = static_cast<int32_t>(static_cast<uint32_t>(d->MIXS[input & 15]) +
                                             static_cast<uint32_t>(value));
}

}  // namespace scspdsp
