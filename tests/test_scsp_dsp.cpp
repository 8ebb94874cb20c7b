// Effects DSPs of the SCSP and the AICA: the packed ring-word format, the step datapath
// (inputs, shifter, TEMP, ring memory, EFREG) run through both chips' field layouts, and the
// AICA's per-step coefficients and finer ring base.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "sound/aica/aica_dsp.h"
#include "sound/scsp/scsp_dsp.h"

namespace {

// One step's fields, by name; each chip encodes them in its own layout.
struct F {
  int tra = 0, twt = 0, twa = 0, xsel = 0, ysel = 0, ira = 0, iwt = 0, iwa = 0;
  int table = 0, mwt = 0, mrd = 0, ewt = 0, ewa = 0, adrl = 0, frcl = 0, shift = 0;
  int yrl = 0, negb = 0, zero = 0, bsel = 0, nofl = 0, coef = 0, masa = 0, adreb = 0, nxadr = 0;

  F &Tra(int v) { tra = v; return *this; }
  F &Twa(int v) { twt = 1; twa = v; return *this; }
  F &Xin() { xsel = 1; return *this; }
  F &Ysel(int v) { ysel = v; return *this; }
  F &Ira(int v) { ira = v; return *this; }
  F &Iwa(int v) { iwt = 1; iwa = v; return *this; }
  F &Table() { table = 1; return *this; }
  F &Mwt() { mwt = 1; return *this; }
  F &Mrd() { mrd = 1; return *this; }
  F &Ewa(int v) { ewt = 1; ewa = v; return *this; }
  F &Adrl() { adrl = 1; return *this; }
  F &Frcl() { frcl = 1; return *this; }
  F &Shift(int v) { shift = v; return *this; }
  F &Yrl() { yrl = 1; return *this; }
  F &Negb() { negb = 1; return *this; }
  F &Zero() { zero = 1; return *this; }
  F &Bsel() { bsel = 1; return *this; }
  F &Nofl() { nofl = 1; return *this; }
  F &Masa(int v) { masa = v; return *this; }
  F &Adreb() { adreb = 1; return *this; }
  F &Nxadr() { nxadr = 1; return *this; }
  // X from the input, Y from the step's coefficient, B = 0: acc = input * coef / 4096.
  F &Scale(int ira_) { return Xin().Ysel(1).Ira(ira_).Zero(); }
};

uint16_t word2(const F &f) {
  return uint16_t(f.table << 15 | f.mwt << 14 | f.mrd << 13 | f.ewt << 12 | f.ewa << 8 |
                  f.adrl << 7 | f.frcl << 6 | f.shift << 4 | f.yrl << 3 | f.negb << 2 |
                  f.zero << 1 | f.bsel);
}

F fields2(uint16_t w) {
  F f;
  f.table = w >> 15, f.mwt = w >> 14 & 1, f.mrd = w >> 13 & 1, f.ewt = w >> 12 & 1;
  f.ewa = w >> 8 & 15, f.adrl = w >> 7 & 1, f.frcl = w >> 6 & 1, f.shift = w >> 4 & 3;
  f.yrl = w >> 3 & 1, f.negb = w >> 2 & 1, f.zero = w >> 1 & 1, f.bsel = w & 1;
  return f;
}

struct Scsp {
  using State = SCSPDSP_State;
  static constexpr uint32_t kWords = 0x40000;
  static constexpr uint32_t kUnit = 4096;
  static constexpr uint32_t kAddressMask = 0x3FFFF;
  static constexpr uint32_t kMaxRbp = 63;
  static F decode(const uint16_t *w, int) {
    F f = fields2(w[2]);
    f.tra = w[0] >> 8 & 0x7F, f.twt = w[0] >> 7 & 1, f.twa = w[0] & 0x7F;
    f.xsel = w[1] >> 15, f.ysel = w[1] >> 13 & 3, f.ira = w[1] >> 6 & 0x3F;
    f.iwt = w[1] >> 5 & 1, f.iwa = w[1] & 0x1F;
    f.nofl = w[3] >> 15, f.coef = w[3] >> 9 & 0x3F, f.masa = w[3] >> 2 & 0x1F;
    f.adreb = w[3] >> 1 & 1, f.nxadr = w[3] & 1;
    return f;
  }
  static void encode(const F &f, uint16_t *w) {
    w[0] = uint16_t(f.tra << 8 | f.twt << 7 | f.twa);
    w[1] = uint16_t(f.xsel << 15 | f.ysel << 13 | f.ira << 6 | f.iwt << 5 | f.iwa);
    w[2] = word2(f);
    w[3] = uint16_t(f.nofl << 15 | f.coef << 9 | f.masa << 2 | f.adreb << 1 | f.nxadr);
  }
  // Step i uses COEF[i] through its COEF field, as the AICA does by its step number.
  static void program(State &s, int i, F f, uint16_t coef) {
    f.coef = i & 63;
    if (coef) s.COEF[i & 63] = coef;
    encode(f, &s.MPRO[4 * i]);
  }
  static uint16_t word(const std::vector<uint8_t> &ram, uint32_t a) {
    uint16_t w;
    std::memcpy(&w, &ram[2 * size_t(a)], 2);
    return w;
  }
  static void set_word(std::vector<uint8_t> &ram, uint32_t a, uint16_t w) {
    std::memcpy(&ram[2 * size_t(a)], &w, 2);
  }
  static void begin(State *s) { SCSPDSP_Begin(s); }
  static void step(State *s) { SCSPDSP_Step(s); }
  static void add(State *s, int32_t v, int in) { SCSPDSP_AddInput(s, v, in, 0); }
  static void clear(State *s) { SCSPDSP_Clear(s); }
};

struct Aica {
  using State = AICADSP_State;
  static constexpr uint32_t kWords = 0x400000;
  static constexpr uint32_t kUnit = 1024;
  static constexpr uint32_t kAddressMask = 0x3FFFFF;
  static constexpr uint32_t kMaxRbp = 4095;
  static F decode(const uint16_t *w, int step) {
    F f = fields2(w[2]);
    f.tra = w[0] >> 9 & 0x7F, f.twt = w[0] >> 8 & 1, f.twa = w[0] >> 1 & 0x7F;
    f.xsel = w[1] >> 15, f.ysel = w[1] >> 13 & 3, f.ira = w[1] >> 7 & 0x3F;
    f.iwt = w[1] >> 6 & 1, f.iwa = w[1] >> 1 & 0x1F;
    f.nofl = w[3] >> 15, f.coef = step, f.masa = w[3] >> 9 & 0x3F;
    f.adreb = w[3] >> 8 & 1, f.nxadr = w[3] >> 7 & 1;
    return f;
  }
  static void encode(const F &f, uint16_t *w) {
    w[0] = uint16_t(f.tra << 9 | f.twt << 8 | f.twa << 1);
    w[1] = uint16_t(f.xsel << 15 | f.ysel << 13 | f.ira << 7 | f.iwt << 6 | f.iwa << 1);
    w[2] = word2(f);
    w[3] = uint16_t(f.nofl << 15 | f.masa << 9 | f.adreb << 8 | f.nxadr << 7);
  }
  static void program(State &s, int i, const F &f, uint16_t coef) {
    s.COEF[i] = coef;
    encode(f, &s.MPRO[4 * i]);
  }
  static uint16_t word(const std::vector<uint8_t> &ram, uint32_t a) {
    return uint16_t(ram[2 * size_t(a)] | ram[2 * size_t(a) + 1] << 8);
  }
  static void set_word(std::vector<uint8_t> &ram, uint32_t a, uint16_t w) {
    ram[2 * size_t(a)] = uint8_t(w);
    ram[2 * size_t(a) + 1] = uint8_t(w >> 8);
  }
  static void begin(State *s) { AICADSP_Begin(s); }
  static void step(State *s) { AICADSP_Step(s); }
  static void add(State *s, int32_t v, int in) { AICADSP_AddInput(s, v, in, 0); }
  static void clear(State *s) { AICADSP_Clear(s); }
};

// A DSP as the chip leaves it after its start: zeroed, running, with the board's RAM.
template <class Chip>
struct Rig {
  std::unique_ptr<typename Chip::State> dsp{new typename Chip::State()};
  std::vector<uint8_t> ram;
  explicit Rig(uint32_t words = Chip::kWords) : ram(2 * size_t(words), 0) {
    dsp->ram = ram.data();
    dsp->ram_words = words;
  }
  Rig &step(int i, const F &f, uint16_t coef = 0) {
    Chip::program(*dsp, i, f, coef);
    dsp->written = 1;  // as the register file does
    return *this;
  }
  void begin() { Chip::begin(dsp.get()); }
  // One sample with MIXS[0] = mix; returns EFREG[0].
  int sample(int32_t mix = 0) {
    if (mix) Chip::add(dsp.get(), mix, 0);
    Chip::step(dsp.get());
    return dsp->EFREG[0];
  }
};

template <class Chip>
class Dsp : public ::testing::Test {};
using Chips = ::testing::Types<Scsp, Aica>;
TYPED_TEST_SUITE(Dsp, Chips);

constexpr uint16_t kUnity = 0x7FFF;  // COEF >> 3 = 4095

TEST(DspFloat, CornerValuesPackAndUnpack) {
  struct Case { int32_t value; uint16_t word; int32_t back; };
  const Case cases[] = {
      {0x000800, 0x5800, 0x000800},  {0x000400, 0x6400, 0x000400},
      {0, 0x6000, 0},                {-1, 0xE7FF, -1},
      {0x7FFFFF, 0x07FF, 0x7FF800},  {-0x800000, 0x8000, -0x800000},
      {0x0007FF, 0x67FF, 0x0007FF},  {-0x000800, 0xE000, -0x000800},
      {0x400000, 0x0000, 0x400000},  {0x3FFFFF, 0x0FFF, 0x3FFC00},
      {0x200000, 0x0800, 0x200000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(SCSPDSP_PackFloat(c.value), c.word) << std::hex << c.value;
    EXPECT_EQ(SCSPDSP_UnpackFloat(c.word), c.back) << std::hex << c.word;
  }
}

TEST(DspFloat, EveryWordSurvivesUnpackThenPack) {
  // Exponents 13-15 unpack as 12 does, so they come back as exponent 12.
  for (uint32_t w = 0; w < 0x10000; ++w) {
    const uint32_t e = (w >> 11) & 15;
    const uint16_t want = e > 12 ? uint16_t((w & ~0x7800u) | 12u << 11) : uint16_t(w);
    ASSERT_EQ(SCSPDSP_PackFloat(SCSPDSP_UnpackFloat(uint16_t(w))), want) << std::hex << w;
  }
}

TEST(DspFloat, PackKeepsElevenBitsBelowTheSignRun) {
  for (int32_t x = -0x800000; x < 0x800000; x += 97) {
    const int32_t back = SCSPDSP_UnpackFloat(SCSPDSP_PackFloat(x));
    const uint32_t e = (SCSPDSP_PackFloat(x) >> 11) & 15;
    const int32_t lost = e >= 11 ? 0 : (1 << (11 - e)) - 1;  // low bits dropped
    ASSERT_EQ(back, x & ~lost) << std::hex << x;
  }
}

TYPED_TEST(Dsp, TwoStepPassThroughScalesBy4095Over4096) {
  Rig<TypeParam> r;
  r.step(0, F().Scale(0x20), kUnity).step(1, F().Ewa(0));
  r.begin();
  EXPECT_EQ(r.dsp->LastStep, 2);
  for (int e : {4096, -4096, 8192, -8192, 16}) {
    EXPECT_EQ(r.sample(16 * e), e * 4095 / 4096) << e;
    for (int32_t m : r.dsp->MIXS) EXPECT_EQ(m, 0);
  }
  EXPECT_EQ(r.dsp->DEC, uint32_t(-5));
}

TYPED_TEST(Dsp, StepCountComesFromTheProgramAtBegin) {
  Rig<TypeParam> r;
  r.begin();  // an empty program: EFREG stays 0, only the counter and MIXS move
  EXPECT_EQ(r.dsp->LastStep, 0);
  r.dsp->EFREG[3] = 77;
  r.dsp->TEMP[0] = 5;
  EXPECT_EQ(r.sample(123), 0);
  EXPECT_EQ(r.dsp->EFREG[3], 0);
  EXPECT_EQ(r.dsp->TEMP[0], 5);
  EXPECT_EQ(r.dsp->MIXS[0], 0);
  EXPECT_EQ(r.dsp->DEC, 0xFFFFFFFFu);

  r.step(5, F().Ewa(1));
  r.begin();
  EXPECT_EQ(r.dsp->LastStep, 6);
  r.step(127, F().Ewa(1));
  r.begin();
  EXPECT_EQ(r.dsp->LastStep, 128);
}

TYPED_TEST(Dsp, RewrittenStepsRunAtOnceButTheCountWaitsForBegin) {
  Rig<TypeParam> r;
  r.step(0, F().Scale(0x20), kUnity).step(1, F().Ewa(0));
  r.begin();
  EXPECT_EQ(r.sample(16 * 4096), 4095);
  r.step(1, F().Ewa(2).Bsel());  // takes effect on the next sample
  EXPECT_EQ(r.sample(16 * 4096), 0);
  EXPECT_EQ(r.dsp->EFREG[2], 4095);
  r.step(2, F().Ewa(0).Bsel()).step(3, F().Ewa(0));  // past the count: not run yet
  r.sample(16 * 4096);
  EXPECT_EQ(r.dsp->EFREG[0], 0);
  r.begin();
  r.sample(16 * 4096);
  EXPECT_EQ(r.dsp->EFREG[0], 2 * 4095);
}

TYPED_TEST(Dsp, ClearStopsTheDsp) {
  Rig<TypeParam> r;
  TypeParam::clear(r.dsp.get());
  EXPECT_EQ(r.dsp->RBL, 0x8000u);
  r.dsp->ram = r.ram.data();
  r.dsp->ram_words = TypeParam::kWords;
  r.step(0, F().Scale(0x20), kUnity).step(1, F().Ewa(0));
  r.dsp->LastStep = 2;
  r.dsp->EFREG[0] = 9;
  EXPECT_EQ(r.sample(16 * 4096), 9);
  EXPECT_EQ(r.dsp->DEC, 0u);
  r.begin();
  EXPECT_EQ(r.sample(0), 4095);  // the input summed while stopped is still there
}

// One sample's shifter: acc = TEMP + MEMS / 2, then SHIFT mode into TEMP, EFREG and FRC.
TYPED_TEST(Dsp, ShiftModesSaturateOrWrap) {
  struct Case { int32_t b, x; int shift; int32_t shifted; };
  const Case cases[] = {
      {0x700000, 0x400000, 0, 0x7FFFFF},   {0x700000, 0x400000, 1, 0x7FFFFF},
      {0x700000, 0x400000, 2, 0x200000},   {0x700000, 0x400000, 3, -0x700000},
      {-0x700000, -0x400000, 0, -0x800000}, {-0x700000, -0x400000, 1, -0x800000},
      {-0x700000, -0x400000, 2, -0x200000}, {-0x700000, -0x400000, 3, 0x700000},
      {0x200000, 0x200000, 0, 0x300000},   {0x200000, 0x200000, 1, 0x600000},
      {0x200000, 0x200000, 2, 0x600000},   {0x200000, 0x200000, 3, 0x300000},
      {0x400000, 0x200000, 1, 0x7FFFFF},   {0x400000, 0x200000, 2, -0x600000},
  };
  for (const Case &c : cases) {
    Rig<TypeParam> r;
    r.dsp->TEMP[0] = c.b & 0xFFFFFF;
    r.dsp->MEMS[0] = c.x & 0xFFFFFF;
    r.step(0, F().Xin().Ysel(1).Ira(0), 0x4000)
        .step(1, F().Shift(c.shift).Twa(1).Ewa(0).Frcl())
        .step(2, F().Xin().Ira(1).Ysel(0).Zero())  // Y = FRC
        .step(3, F().Twa(2));
    r.dsp->MEMS[1] = 0x100000;
    r.begin();
    r.sample();
    EXPECT_EQ(r.dsp->TEMP[1], c.shifted) << c.b << " shift " << c.shift;
    EXPECT_EQ(r.dsp->EFREG[0], int16_t(c.shifted >> 8));
    const int32_t frc = c.shift == 3 ? c.shifted & 0xFFF : (c.shifted >> 11) & 0x1FFF;
    const int32_t y = frc >= 0x1000 ? frc - 0x2000 : frc;
    EXPECT_EQ(r.dsp->TEMP[2], y * 256) << c.b << " shift " << c.shift;
  }
}

// Small programs, each ending in EFREG[0] (or EFREG[0] of the last step).
TYPED_TEST(Dsp, DatapathSources) {
  struct Prog { const char *what; std::vector<std::pair<F, uint16_t>> steps; int32_t out; };
  const Prog progs[] = {
      {"NEGB of TEMP", {{F().Xin().Ira(1).Ysel(1).Negb(), 0}, {F().Ewa(0), 0}}, -0x1000},
      {"ZERO wins over NEGB", {{F().Xin().Ira(1).Ysel(1).Negb().Zero(), 0}, {F().Ewa(0), 0}}, 0},
      {"BSEL adds the accumulator",
       {{F().Scale(1), 0x4000}, {F().Bsel().Xin().Ira(1).Ysel(1), 0x4000}, {F().Ewa(0), 0}},
       0x1000},
      {"YSEL 2 takes Y bits 11-23",
       {{F().Ira(2).Yrl(), 0}, {F().Xin().Ira(1).Ysel(2).Zero(), 0}, {F().Ewa(0), 0}}, 0x246},
      {"YSEL 3 takes Y bits 4-15",
       {{F().Ira(2).Yrl(), 0}, {F().Xin().Ira(1).Ysel(3).Zero(), 0}, {F().Ewa(0), 0}}, 0x345},
      {"X from TEMP at TRA",
       {{F().Tra(3).Ysel(1).Zero(), 0x4000}, {F().Ewa(0), 0}}, 0x20},
      {"EFREG sums its writes",
       {{F().Scale(1), kUnity}, {F().Ewa(0).Zero().Xin().Ira(1).Ysel(1), kUnity}, {F().Ewa(0), 0}},
       2 * 0xFFF},
      {"MIXS input number", {{F().Scale(0x23), kUnity}, {F().Ewa(0), 0}}, 3 * 4095 / 4096},
  };
  for (const Prog &p : progs) {
    Rig<TypeParam> r;
    r.dsp->TEMP[0] = 0x100000;
    r.dsp->TEMP[3] = 0x4000;
    r.dsp->MEMS[1] = 0x100000;
    r.dsp->MEMS[2] = 0x123456;
    for (size_t i = 0; i < p.steps.size(); ++i) r.step(int(i), p.steps[i].first, p.steps[i].second);
    r.begin();
    TypeParam::add(r.dsp.get(), 3 * 16, 3);
    EXPECT_EQ(r.sample(), p.out) << p.what;
  }
}

// An impulse written to the ring at MADRS[0] and read back at MADRS[1] = MADRS[0] + N comes
// out N samples later; ring memory moves only on odd steps.
TYPED_TEST(Dsp, RingDelayOfNSamples) {
  struct Case { int n; int write_step, read_step; bool nofl; bool heard; };
  const Case cases[] = {
      {100, 1, 3, true, true}, {37, 1, 3, false, true}, {1, 1, 3, true, true},
      {5, 1, 2, true, false},  // a read on an even step leaves the latch alone
      {5, 2, 3, true, false},  // a write on an even step stores nothing
  };
  for (const Case &c : cases) {
    Rig<TypeParam> r;
    F write = F().Mwt().Masa(0), read = F().Mrd().Masa(1);
    if (c.nofl) write.Nofl(), read.Nofl();
    r.step(0, F().Scale(0x20), kUnity)
        .step(c.write_step, write)
        .step(c.read_step, read)
        .step(4, F().Scale(0).Iwa(0), kUnity)  // MEMS[0] = latch, used at once
        .step(5, F().Ewa(0));
    r.dsp->MADRS[0] = 0x10;
    r.dsp->MADRS[1] = uint16_t(0x10 + c.n);
    r.dsp->RBL = 0x2000;
    r.dsp->RBP = 2;
    if (!c.nofl)  // a zero word unpacks to 0x400000: the ring starts out holding packed 0s
      for (uint32_t a = 0; a < 0x2000; ++a)
        TypeParam::set_word(r.ram, 2 * TypeParam::kUnit + a, SCSPDSP_PackFloat(0));
    r.begin();
    const int32_t acc = 0xFFF00;  // the impulse 16 × 4096 × 4095 / 4096
    const int32_t stored = c.nofl ? acc >> 8 : SCSPDSP_UnpackFloat(SCSPDSP_PackFloat(acc)) >> 8;
    const int32_t heard = int32_t((int64_t(stored) * 256 * 4095) >> 12) >> 8;
    for (int t = 0; t <= c.n + 2; ++t) {
      const int out = r.sample(t == 0 ? 16 * 4096 : 0);
      ASSERT_EQ(out, c.heard && t == c.n ? heard : 0) << "n " << c.n << " t " << t;
    }
    const uint16_t word = TypeParam::word(r.ram, 2 * TypeParam::kUnit + 0x10);
    if (c.write_step & 1)
      EXPECT_EQ(word, c.nofl ? uint16_t(acc >> 8) : SCSPDSP_PackFloat(acc));
    else
      EXPECT_EQ(word, 0);
  }
}

// Where a write lands: MADRS + ring counter (unless TABLE) + address register (ADREB) + 1
// (NXADR), cut to the ring (or 16 bits under TABLE), plus the ring base.
TYPED_TEST(Dsp, RingAddress) {
  struct Case { uint16_t madrs; bool table, adreb, nxadr; uint32_t rbl; uint32_t offset; };
  const Case cases[] = {
      {0x100, false, false, false, 0x2000, 0x103}, {0x100, true, false, false, 0x2000, 0x100},
      {0x100, false, true, false, 0x2000, 0x108},  {0x100, false, false, true, 0x2000, 0x104},
      {0x100, true, true, true, 0x2000, 0x106},    {0x1FFF, false, false, false, 0x2000, 2},
      {0x1FFF, false, false, false, 0x4000, 0x2002}, {0xFFFF, true, true, false, 0x2000, 4},
      {0xFFFF, false, false, false, 0x10000, 2},
  };
  for (const Case &c : cases) {
    Rig<TypeParam> r;
    F write = F().Mwt().Nofl().Masa(3);
    if (c.table) write.Table();
    if (c.adreb) write.Adreb();
    if (c.nxadr) write.Nxadr();
    // Step 0 loads the address register with MEMS[0] >> 16 = 5.
    r.step(0, F().Scale(0).Adrl(), kUnity).step(1, write);
    r.dsp->MEMS[0] = 0x050000;
    r.dsp->MADRS[3] = c.madrs;
    r.dsp->RBL = c.rbl;
    r.dsp->RBP = 1;
    r.dsp->DEC = 3;
    r.begin();
    r.sample();
    const uint32_t at = TypeParam::kUnit + c.offset;
    EXPECT_EQ(TypeParam::word(r.ram, at), 0x4FF) << std::hex << c.madrs << " " << c.offset;
    int written = 0;
    for (uint32_t a = 0; a < 0x20000; ++a) written += TypeParam::word(r.ram, a) != 0;
    EXPECT_EQ(written, 1);
  }
}

TYPED_TEST(Dsp, AddressRegisterFromTheShifterUnderShift3) {
  Rig<TypeParam> r;
  // acc = 0x7A000 -> SHIFT 3 -> address register (0x7A000 >> 12) & 0xFFF = 0x7A.
  r.dsp->MEMS[0] = 0x7A000;
  r.step(0, F().Ira(0).Xin().Ysel(1).Zero(), 0x7FF8)  // COEF >> 3 = 4095
      .step(1, F().Shift(3).Adrl())
      .step(2, F().Scale(0), 0x7FF8)
      .step(3, F().Mwt().Nofl().Masa(0).Table().Adreb());
  r.begin();
  r.sample();
  // 0x7A000 × 4095 / 4096 = 0x79F86 in step 0; the address register takes 0x79.
  EXPECT_EQ(TypeParam::word(r.ram, 0x79), 0x79F);
}

// Ring addresses stay inside the RAM: cut to the RAM's words after the base is added, also
// before RBL is written and with the counter far from 0; a shorter RAM is never overrun.
TYPED_TEST(Dsp, RingAddressesStayInsideTheRam) {
  struct Case { uint32_t dec, rbl, rbp; uint16_t madrs; uint32_t ram_words; int64_t at; };
  const uint32_t top = TypeParam::kMaxRbp * TypeParam::kUnit;
  const uint32_t mask = TypeParam::kAddressMask;
  const Case cases[] = {
      {0, 0, TypeParam::kMaxRbp, 0xFFFF, TypeParam::kWords, (top + 0xFFFF) & mask},
      {0xFFFFFFF0u, 0, TypeParam::kMaxRbp, 0xFFFF, TypeParam::kWords, (top + 0xFFEF) & mask},
      {0x80000000u, 0x10000, TypeParam::kMaxRbp, 0xFFFF, TypeParam::kWords,
       (top + 0xFFFF) & mask},
      {0, 0x2000, 8, 0x100, 0x1000, -1},  // past a short RAM: nothing is touched
  };
  for (const Case &c : cases) {
    Rig<TypeParam> r(c.ram_words);
    r.step(0, F().Scale(0x20), kUnity).step(1, F().Mwt().Nofl().Masa(0));
    r.step(3, F().Mrd().Nofl().Masa(0)).step(4, F().Scale(0).Iwa(0), kUnity).step(5, F().Ewa(0));
    r.dsp->DEC = c.dec;
    r.dsp->RBL = c.rbl;
    r.dsp->RBP = c.rbp;
    r.dsp->MADRS[0] = c.madrs;
    r.begin();
    const int out = r.sample(16 * 4096);
    if (c.at >= 0) {
      EXPECT_EQ(TypeParam::word(r.ram, uint32_t(c.at)), 4095) << std::hex << c.at;
      EXPECT_EQ(out, 4094);  // read back in the same sample
    } else {
      for (uint8_t b : r.ram) ASSERT_EQ(b, 0);
      EXPECT_EQ(out, 0);
    }
  }
}

// TEMP is a ring too: the counter is unsigned and the index wraps at 128, so a value
// written at TWA 0 is read back at TRA 1 one sample later, forever.
TYPED_TEST(Dsp, TempRingFollowsTheCounter) {
  for (uint32_t dec0 : {0u, 0x80000001u, 0x7FFFFFFFu}) {
    Rig<TypeParam> r;
    r.step(0, F().Scale(0x20), kUnity)
        .step(1, F().Twa(0))
        .step(2, F().Tra(1).Ysel(1).Zero(), kUnity)
        .step(3, F().Ewa(0));
    r.dsp->DEC = dec0;
    r.begin();
    for (int t = 0; t < 260; ++t) {
      const bool impulse = t % 7 == 0;
      const int out = r.sample(impulse ? 16 * 4096 : 0);
      ASSERT_EQ(out, t > 0 && (t - 1) % 7 == 0 ? 4094 : 0) << t;
      ASSERT_EQ(r.dsp->TEMP[(dec0 - uint32_t(t)) & 127], impulse ? 0xFFF00 : 0) << t;
    }
  }
}

TYPED_TEST(Dsp, InputAddressesWithoutASourceReadZero) {
  for (int ira = 0; ira < 0x40; ++ira) {
    Rig<TypeParam> r;
    for (int k = 0; k < 32; ++k) r.dsp->MEMS[k] = 0x10000 * (k + 1);
    r.step(0, F().Scale(ira), kUnity).step(1, F().Ewa(0));
    r.step(2, F().Scale(0x20), kUnity).step(3, F().Ewa(1));
    r.begin();
    for (int k = 0; k < 16; ++k) TypeParam::add(r.dsp.get(), 0x1000 * (k + 1), k);
    const int out = r.sample();
    const int32_t in = ira < 0x20 ? 0x10000 * (ira + 1) : ira < 0x30 ? 0x10000 * (ira - 0x1F) : 0;
    EXPECT_EQ(out, int32_t((int64_t(in) * 4095) >> 12) >> 8) << std::hex << ira;
    EXPECT_EQ(r.dsp->EFREG[1], 0xFF) << "the program goes on past IRA " << ira;
  }
}

TEST(AicaDsp, YSel1UsesTheCoefficientOfItsOwnStep) {
  Rig<Aica> r;
  F f = F().Scale(0x20).Masa(3);  // word 3 names something else
  r.step(5, f, 0x4000).step(6, F().Ewa(0));
  r.dsp->COEF[3] = kUnity;
  r.dsp->COEF[0] = kUnity;
  r.begin();
  EXPECT_EQ(r.dsp->LastStep, 7);
  EXPECT_EQ(r.sample(16 * 4096), 2048);
}

TEST(AicaDsp, RingBase1IsByte2048LittleEndian) {
  Rig<Aica> r;
  r.step(0, F().Scale(0x20), kUnity).step(1, F().Mwt().Nofl().Table().Masa(0));
  r.dsp->RBP = 1;
  r.begin();
  r.sample(16 * 0x1234);
  // 16 × 0x1234 × 16 × 4095 / 4096 >> 8 = 0x1232
  EXPECT_EQ(r.ram[2048], 0x32);
  EXPECT_EQ(r.ram[2049], 0x12);
  for (size_t b = 0; b < 4096; ++b) {
    if (b != 2048 && b != 2049) {
      ASSERT_EQ(r.ram[b], 0) << b;
    }
  }
}

TEST(ScspDsp, RingWordsAreHostOrder) {
  Rig<Scsp> r;
  r.step(0, F().Scale(0x20), kUnity).step(1, F().Mwt().Nofl().Table().Masa(0));
  r.dsp->RBP = 1;
  r.begin();
  r.sample(16 * 0x1234);
  uint16_t w;
  std::memcpy(&w, &r.ram[8192], 2);
  EXPECT_EQ(w, 0x1232);
}

// A plain model of one sample, the steps' fields taken apart as they run, in the order of
// the thirteen sub-steps; the DSP under test must agree with it on every register and RAM word.
int32_t sx24(int64_t v) { return int32_t(uint32_t(v) << 8) >> 8; }
int32_t sx13(int32_t v) { return int32_t(uint32_t(v) << 19) >> 19; }

template <class Chip>
void model_sample(typename Chip::State &d, std::vector<uint8_t> &ram) {
  if (d.Stopped) return;
  for (auto &e : d.EFREG) e = 0;
  int32_t acc = 0, latch = 0, frc = 0, yreg = 0, adrs = 0;
  for (int i = 0; i < d.LastStep; ++i) {
    const F f = Chip::decode(&d.MPRO[4 * i], i);
    const int32_t mix20 = f.ira < 0x30 ? int32_t(uint32_t(d.MIXS[f.ira & 15]) << 12) >> 12 : 0;
    int32_t input = f.ira < 0x20 ? sx24(d.MEMS[f.ira]) : f.ira < 0x30 ? mix20 * 16 : 0;
    if (f.iwt) {
      d.MEMS[f.iwa] = latch;
      if (f.ira == f.iwa) input = latch;
    }
    const int32_t temp = sx24(d.TEMP[(f.tra + d.DEC) % 128]);
    int32_t b = f.zero ? 0 : f.bsel ? acc : temp;
    if (f.negb && !f.zero) b = int32_t(0u - uint32_t(b));
    const int32_t x = f.xsel ? input : temp;
    int32_t y = f.ysel == 0 ? frc
              : f.ysel == 1 ? int16_t(d.COEF[f.coef]) >> 3
              : f.ysel == 2 ? (yreg >> 11) & 0x1FFF : (yreg >> 4) & 0xFFF;
    if (f.yrl) yreg = input;
    int64_t a = f.shift == 1 || f.shift == 2 ? int64_t(acc) * 2 : acc;
    const int32_t shifted =
        f.shift < 2 ? int32_t(std::min<int64_t>(std::max<int64_t>(a, -0x800000), 0x7FFFFF)) : sx24(a);
    if (f.twt) d.TEMP[(f.twa + d.DEC) % 128] = shifted;
    if (f.frcl) frc = f.shift == 3 ? shifted & 0xFFF : (shifted >> 11) & 0x1FFF;
    if ((i & 1) && (f.mrd || f.mwt)) {
      uint32_t addr = d.MADRS[f.masa];
      if (!f.table) addr += d.DEC;
      if (f.adreb) addr += uint32_t(adrs) & 0xFFF;
      if (f.nxadr) addr += 1;
      addr &= f.table ? 0xFFFF : d.RBL - 1;
      addr = (addr + d.RBP * Chip::kUnit) & Chip::kAddressMask;
      const bool inside = addr < d.ram_words;
      if (f.mrd) {
        const uint16_t w = inside ? Chip::word(ram, addr) : 0;
        latch = f.nofl ? sx24(int32_t(w) << 8) : SCSPDSP_UnpackFloat(w);
      }
      if (f.mwt && inside)
        Chip::set_word(ram, addr, f.nofl ? uint16_t(shifted >> 8) : SCSPDSP_PackFloat(shifted));
    }
    if (f.adrl) adrs = f.shift == 3 ? (shifted >> 12) & 0xFFF : input >> 16;
    if (f.ewt) d.EFREG[f.ewa] = int16_t(d.EFREG[f.ewa] + (shifted >> 8));
    acc = int32_t(uint32_t(b) + uint32_t(int32_t((int64_t(x) * sx13(y)) >> 12)));
  }
  d.DEC -= 1;
  for (auto &m : d.MIXS) m = 0;
}

// Random programs, coefficients, addresses, ring settings and inputs, with steps rewritten
// while the DSP runs, on a RAM of the board's size and on a short one.
TYPED_TEST(Dsp, AgreesWithThePlainModelOnRandomPrograms) {
  uint32_t seed = 2024;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int round = 0; round < 32; ++round) {
    const uint32_t words = round % 3 == 2 ? 0x2345 : TypeParam::kWords;
    // Every fourth program sets neither YRL nor FRCL (bits 3 and 6 of each step's third
    // word), also in the steps rewritten later: those run through the pass without them.
    const bool plain = round % 4 == 1;
    const auto word = [&](size_t k) {
      const uint16_t w = uint16_t(next());
      return plain && k % 4 == 2 ? uint16_t(w & ~0x48) : w;
    };
    Rig<TypeParam> r(words);
    for (size_t k = 0; k < std::size(r.dsp->MPRO); ++k) r.dsp->MPRO[k] = word(k);
    for (auto &c : r.dsp->COEF) c = uint16_t(next());
    for (auto &m : r.dsp->MADRS) m = uint16_t(next());
    const uint32_t rbls[] = {0, 0x2000, 0x4000, 0x8000, 0x10000};
    r.dsp->RBL = rbls[next() % 5];
    r.dsp->RBP = next() % (TypeParam::kMaxRbp + 1);
    r.dsp->DEC = round % 2 ? next() : next() % 4;
    for (auto &t : r.dsp->TEMP) t = int32_t(next()) & 0xFFFFFF;
    if (round % 4 == 3)  // a short program, the rest zeros
      for (size_t k = 4 * (next() % 20); k < std::size(r.dsp->MPRO); ++k) r.dsp->MPRO[k] = 0;
    r.begin();
    auto model = std::make_unique<typename TypeParam::State>(*r.dsp);
    std::vector<uint8_t> model_ram = r.ram;
    for (int t = 0; t < 200; ++t) {
      for (int k = 0; k < 16; ++k) {
        const int32_t v = int32_t(next() % 0x20000) - 0x10000;
        TypeParam::add(r.dsp.get(), v, k);
        model->MIXS[k] += v;
      }
      if (t % 50 == 25) {  // the driver rewrites a few steps
        for (int n = 0; n < 4; ++n) {
          const size_t k = next() % std::size(r.dsp->MPRO);
          r.dsp->MPRO[k] = model->MPRO[k] = word(k);
        }
      }
      if (t % 50 == 40) {  // and a coefficient and a ring offset
        const size_t c = next() % std::size(r.dsp->COEF), m = next() % std::size(r.dsp->MADRS);
        r.dsp->COEF[c] = model->COEF[c] = uint16_t(next());
        r.dsp->MADRS[m] = model->MADRS[m] = uint16_t(next());
      }
      if (t % 50 == 25 || t % 50 == 40) r.dsp->written = 1;  // as the register file does
      TypeParam::step(r.dsp.get());
      model_sample<TypeParam>(*model, model_ram);
      ASSERT_EQ(0, std::memcmp(r.dsp->EFREG, model->EFREG, sizeof model->EFREG)) << round << " " << t;
      ASSERT_EQ(0, std::memcmp(r.dsp->TEMP, model->TEMP, sizeof model->TEMP)) << round << " " << t;
      ASSERT_EQ(0, std::memcmp(r.dsp->MEMS, model->MEMS, sizeof model->MEMS)) << round << " " << t;
      ASSERT_EQ(r.dsp->DEC, model->DEC);
    }
    EXPECT_TRUE(r.ram == model_ram) << round;
  }
}

}  // namespace
