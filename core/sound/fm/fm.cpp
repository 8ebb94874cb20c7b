// FM operator, channel, tables and timers.
#include "sound/fm/fm.h"

#include <cmath>

namespace FM {

namespace {

constexpr long double kPi = 3.14159265358979323846264338327950288L;

// Counter step by envelope rate / 4.
constexpr int32_t kCounterStep[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                      256, 512, 1024, 2047, 2047, 2047, 2047, 2047};
constexpr int32_t kEnvelopeReload = 6141 * 128;

// Key-scale code by block x 16 + (F-number >> 7).
struct KeyCodes {
  uint8_t v[128];
  constexpr KeyCodes() : v() {
    // The four top bits of the F-number give the low two bits of the code and the block gives the
    // rest: block 4 with F-number 1024 has index 8, so p is 2 and the code is 4 * 4 + 2 = 18.
    constexpr uint8_t p[16] = {0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 3, 3, 3};
    for (int i = 0; i < 128; ++i) v[i] = uint8_t((i >> 4) * 4 + p[i & 15]);
  }
};
constexpr KeyCodes kKeyCodes;

constexpr int8_t kDetuneRows[4][32] = {
  {0},
  {0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10, 12, 12, 14, 16, 16, 16, 16},
  {2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10, 12, 12, 14, 16, 16, 18, 20, 22, 24, 26, 28, 32, 32, 32, 32},
  {4, 4, 4, 4, 4, 6, 6, 6, 8, 8, 8, 10, 10, 12, 12, 14, 16, 16, 18, 20, 22, 24, 26, 28, 32, 34, 38, 40, 44, 44, 44, 44},
};
// Signed pitch offsets in eight rows of 32 key codes. Rows 4-7 are rows 0-3 negated, so row 5
// lowers the pitch by what row 1 raises it.
struct Detune {
  int32_t v[256];
  constexpr Detune() : v() {
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 32; ++k) {
        v[r * 32 + k] = kDetuneRows[r][k];
        v[(r + 4) * 32 + k] = -kDetuneRows[r][k];
      }
  }
};
constexpr Detune kDetune;

// Decay increment and attack shift by envelope rate and step count & 7.
struct EnvelopeRates {
  int8_t inc[64][8];
  int8_t shift[64][8];
  constexpr EnvelopeRates() : inc(), shift() {
    constexpr int8_t pat[4][8] = {{1, 0, 1, 0, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 0, 1, 0},
                                  {1, 1, 1, 0, 1, 1, 1, 0}, {1, 1, 1, 1, 1, 1, 1, 0}};
    constexpr int8_t hi[4][8] = {{0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0},
                                 {1, 0, 1, 0, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 1, 1, 0}};
    for (int r = 0; r < 64; ++r)
      for (int c = 0; c < 8; ++c) {
        // Rates 0 and 1 never move the level, which is how a rate of 0 holds a phase for good.
        if (r < 2) {
          inc[r][c] = 0; shift[r][c] = -1;
        } else if (r < 6) {
          inc[r][c] = 1; shift[r][c] = 4;
        } else if (r < 48) {
          int8_t p = r < 8 ? pat[2][c] : pat[r & 3][c];
          inc[r][c] = p; shift[r][c] = p ? 4 : -1;
        } else if (r < 60) {
          // From rate 48 each group of four doubles the increment, and h doubles it again on some
          // steps. Rate 53 has k = 1 and the row 1,0,0,0,1,0,0,0, so it adds 4,2,2,2,4,2,2,2 and
          // shifts by 2,3,3,3,2,3,3,3.
          int k = (r - 48) / 4;
          int8_t h = hi[r & 3][c];
          inc[r][c] = int8_t((1 << k) * (h ? 2 : 1));
          shift[r][c] = int8_t(4 - k - h);
        } else {
          // With shift 0 an attack step subtracts 1 + level, so the attack ends in a single step.
          inc[r][c] = 16; shift[r][c] = 0;
        }
      }
  }
};
constexpr EnvelopeRates kRates;

// SSG envelope offset (x 512) and direction by type & 7, m, ssg phase.
struct SsgEntry {
  int8_t off, dir;
};
constexpr SsgEntry kSsgEnvelope[8][2][3] = {
  {{{1, 1}, {1, 1}, {1, 1}}, {{0, 1}, {1, 1}, {1, 1}}},
  {{{0, 1}, {2, 0}, {2, 0}}, {{0, 1}, {2, 0}, {2, 0}}},
  {{{1, -1}, {0, 1}, {1, -1}}, {{0, 1}, {1, -1}, {0, 1}}},
  {{{1, -1}, {0, 0}, {0, 0}}, {{0, 1}, {0, 0}, {0, 0}}},
  {{{2, -1}, {2, -1}, {2, -1}}, {{1, -1}, {2, -1}, {2, -1}}},
  {{{1, -1}, {0, 0}, {0, 0}}, {{1, -1}, {0, 0}, {0, 0}}},
  {{{0, 1}, {1, -1}, {0, 1}}, {{1, -1}, {0, 1}, {1, -1}}},
  {{{0, 1}, {2, 0}, {2, 0}}, {{1, -1}, {2, 0}, {2, 0}}},
};

constexpr uint32_t kFeedbackShift[8] = {31, 7, 6, 5, 4, 3, 2, 1};
// Entries 3, 7 and 11 repeat the one after them, since an octave has 12 notes in 16 codes. Entry
// 15 is twice entry 0, the first note of the next octave.
constexpr uint32_t kOpmKeyCode[16] = {5197, 5506, 5833, 6180, 6180, 6547, 6937, 7349,
                                      7349, 7786, 8249, 8740, 8740, 9259, 9810, 10394};
// Per algorithm: op2 in/out, op3 in/out, op4 in (unused), result index.
constexpr uint8_t kLinks[8][6] = {
  {0, 1, 1, 2, 2, 3}, {1, 0, 0, 1, 1, 2}, {1, 1, 1, 0, 0, 2}, {0, 1, 2, 1, 1, 2},
  {0, 1, 2, 2, 2, 1}, {0, 1, 0, 1, 0, 1}, {0, 1, 2, 1, 2, 1}, {1, 0, 1, 0, 1, 0},
};
constexpr float kDetune2Factor[4] = {1.0f, 1.414f, 1.581f, 1.732f};
constexpr long double kPmDepth[2][8] = {
  {0, 1 / 360.0L, 2 / 360.0L, 3 / 360.0L, 4 / 360.0L, 6 / 360.0L, 12 / 360.0L, 24 / 360.0L},
  {0, 1 / 480.0L, 2 / 480.0L, 4 / 480.0L, 10 / 480.0L, 20 / 480.0L, 80 / 480.0L, 140 / 480.0L},
};
// A shift of 31 marks "no modulation": build_tables writes 0 for it instead of shifting.
constexpr int kAmShift[2][4] = {{31, 6, 4, 3}, {31, 2, 1, 0}};

Tables *build_tables() {
  static Tables t;
  for (int i = 0; i < 256; ++i) {
    int32_t v = int32_t(std::floor(std::pow(2.0L, 13.0L - i / 256.0L)));
    // Rounds to a multiple of 4. Even indices hold the positive value and odd ones the negative,
    // so bit 0 of an index is the sign.
    v = (v + 2) & ~3;
    t.exp[i * 2] = v;
    t.exp[i * 2 + 1] = -v;
  }
  // Every 512 entries are one octave of attenuation. Division, unlike a right shift, truncates
  // both signs towards zero, so each pair stays symmetric.
  for (int k = 512; k < 8192; ++k) t.exp[k] = t.exp[k - 512] / 2;
  for (int i = 0; i < 512; ++i) {
    // Attenuation of a sine half-wave in 1/256 octave, sampled at odd points so that the sine is
    // never 0 and the logarithm stays finite. The first entry is 2 * 2138 = 4276, those at the
    // crest are 2.
    long double q = -256.0L * std::log2(std::sin((2 * i + 1) * kPi / 1024.0L));
    int32_t s = int32_t(std::floor(q + 0.5L)) + 1;
    t.sine[i] = 2 * s;
    // The second half-wave has the same attenuation with the sign bit set, which picks the
    // negative entry in exp.
    t.sine[512 + i] = 2 * s + 1;
  }
  for (int ty = 0; ty < 2; ++ty) {
    for (int d = 0; d < 8; ++d)
      for (int j = 0; j < 256; ++j) {
        long double v = 0.6L * kPmDepth[ty][d] * std::sin(2 * kPi * j / 256.0L) + 1.0L;
        // Only the deviation from 1 is kept, in 16.16. The deepest setting of type 1 peaks at 0.6
        // * 140 / 480 = 0.175, stored as 11468.
        t.pm[ty][d][j] = int32_t(65536.0L * (v - 1.0L));
      }
    for (int a = 0; a < 4; ++a)
      for (int j = 0; j < 256; ++j)
        t.am[ty][a][j] = kAmShift[ty][a] >= 31 ? 0 : ((4 * j) >> kAmShift[ty][a]) * 8;
  }
  // 768 steps to an octave, thus 64 to a semitone.
  for (int i = 0; i < 64; ++i) t.keyfrac[i] = int32_t(65536.0L * std::pow(2.0L, i / 768.0L));
  return &t;
}

}  // namespace

// Built on the first call and shared from then on. Operator and channel constructors come through
// here, so objects with static storage find the tables ready too.
const Tables &tables() {
  static const Tables *t = build_tables();
  return *t;
}

// Linear gain with 16384 as 0 dB: -12 gives 8211. The upper limit is the value the formula has at
// 20 (+10 dB), so there is no jump at the clamp.
int32_t LevelFromHalfDb(int level) {
  if (level >= 20) return 51810;
  if (level <= -192) return 0;
  return int32_t(16384.0 * std::pow(10.0, level / 40.0));
}

// Multiple 0 counts as one half, hence the factors 1, 2, 4, 6 and so on for 0, 1, 2, 3. Operators
// keep products of these values, so a new ratio reaches their phase step only when Prepare next
// recomputes it.
void ChipState::SetRatio(uint32_t r) {
  if (r == ratio) return;
  ratio = r;
  for (int h = 0; h < 4; ++h)
    for (int m = 0; m < 16; ++m)
      multable[h][m] = uint32_t((long double)r * (long double)kDetune2Factor[h] *
                                (m == 0 ? 1.0L : 2.0L * m));
}

// ---------------------------------------------------------------------------------------
// Operator

Operator::Operator() : tab_(&tables()), ams_(tables().am[0][0]) {}

// Bits 11-13 are the block and bits 0-10 the F-number: 0x2400 is block 4 with 1024, which gives
// dp_ 16384 and key code 18. The phase step itself waits for Prepare.
void Operator::SetBlockFnum(uint32_t word) {
  uint32_t block = (word >> 11) & 7, fnum = word & 2047;
  dp_ = fnum << block;
  bn_ = kKeyCodes.v[block * 16 + (fnum >> 7)];
  param_changed_ = true;
}

// With csm set only the latch changes, and tl_ takes it over when ShiftPhase next enters the
// attack.
void Operator::SetTL(uint32_t tl, bool csm) {
  if (!csm) {
    tl_ = tl;
    param_changed_ = true;
  }
  tl_latch_ = tl;
}

// Only types with bit 3 set are kept, so a nonzero ssg_type_ means that the SSG envelope is on.
// The phase is matched to where the envelope already stands.
void Operator::SetSSGType(uint32_t type) {
  if (type & 8) {
    ssg_type_ = type & 15;
    ssg_phase_ = eg_phase_ == kAttack ? 0 : (eg_phase_ == kDecay ? 1 : 2);
  } else {
    ssg_type_ = 0;
  }
}

// The rate must be 0-63, as it also indexes kRates. Without a chip the counter step is 0.
void Operator::SetEGRate(uint32_t rate) {
  eg_rate_ = rate;
  eg_count_diff_ = int32_t(uint32_t(kCounterStep[rate / 4]) * (chip_ ? chip_->ratio : 0));
}

void Operator::SsgFromTable() {
  // A fast enough attack selects the second half of the table; two of the types switch over at 56
  // instead of 60.
  int m = ar_ >= ((ssg_type_ == 8 || ssg_type_ == 12) ? 56u : 60u);
  // KeyOn leaves the phase at -1 for ShiftPhase to raise, so the index is held to 0-2.
  int ph = ssg_phase_ < 0 ? 0 : (ssg_phase_ > 2 ? 2 : ssg_phase_);
  const SsgEntry &e = kSsgEnvelope[ssg_type_ & 7][m][ph];
  ssg_offset_ = e.off * 512;
  ssg_vector_ = e.dir;
}

// Sums total level and envelope into eg_out_, at most 1023 * 8 = 8184. An inverted SSG shape with
// offset 512 and direction -1 turns level 200 and tl_out_ 80 into 392, stored as 3136.
void Operator::EGUpdate() {
  int32_t x = ssg_type_ ? tl_out_ + eg_level_ * ssg_vector_ + ssg_offset_ : tl_out_ + eg_level_;
  // An SSG shape inverted past its top would index the tables below 0.
  if (x < 0) x = 0;
  eg_out_ = x > 1022 ? 8184 : x * 8;
}

// Setters only mark the operator as changed; the derived values are computed here, once for any
// number of writes. The order matters: the rates need ksr_, and EGUpdate needs tl_out_ and the SSG
// offset.
void Operator::Prepare() {
  if (!param_changed_) return;
  param_changed_ = false;
  // A negative detune wraps as unsigned, and the sum wraps back to dp_ less the detune.
  pg_diff_ = (dp_ + uint32_t(kDetune.v[(detune_ + bn_) & 255])) *
             (chip_ ? chip_->multable[detune2_][multiple_] : 0);
  pg_diff_lfo_ = pg_diff_ >> 11;
  // Key scaling of the rates: key code 18 adds 2 with ks_ 0 and 18 with ks_ 3.
  ksr_ = bn_ >> (3 - ks_);
  // Muting replaces the total level by full attenuation, while the envelope rates below are still
  // set, so the envelope keeps its course.
  tl_out_ = mute_ ? 1023 : int32_t(tl_ * 8);
  // A rate of 0 stays 0 whatever the key scaling, so that phase stands still. Release has no such
  // exception.
  auto rate = [&](uint32_t r) { return r ? (r + ksr_ < 63 ? r + ksr_ : 63) : 0; };
  switch (eg_phase_) {
    case kAttack: SetEGRate(rate(ar_)); break;
    case kDecay:
      SetEGRate(rate(dr_));
      eg_level_on_next_phase_ = int32_t(sl_ * 8);
      break;
    case kSustain: SetEGRate(rate(sr_)); break;
    case kRelease: SetEGRate(rr_ + ksr_ < 63 ? rr_ + ksr_ : 63); break;
    default: break;
  }
  if (ssg_type_ && eg_phase_ != kRelease) SsgFromTable();
  ams_ = tab_->am[type_][amon_ ? (ms_ >> 4) & 3 : 0];
  EGUpdate();
}

// Enters a phase, falling through those that would take no time: a very fast attack goes on to
// decay, a sustain level of 0 goes on to sustain, and a release that is already quiet ends in off.
void Operator::ShiftPhase(EGPhase next) {
  auto rate = [&](uint32_t r) { return r ? (r + ksr_ < 63 ? r + ksr_ : 63) : 0; };
  switch (next) {
    case kAttack:
      tl_ = tl_latch_;
      if (ssg_type_) {
        // Goes from -1 to 0 at key-on, then alternates between 1 and 2 as the shape repeats, which
        // lets the table reverse the direction at each pass.
        ssg_phase_ = ssg_phase_ + 1;
        if (ssg_phase_ > 2) ssg_phase_ = 1;
        SsgFromTable();
      }
      // The attack starts from the current level, which is not touched here, so a note struck
      // during release rises from where it was.
      if (ar_ + ksr_ < 62) {
        SetEGRate(rate(ar_));
        eg_phase_ = kAttack;
        break;
      }
      [[fallthrough]];
    case kDecay:
      if (sl_) {
        eg_level_ = 0;
        eg_level_on_next_phase_ = ssg_type_ ? (sl_ * 8 < 512 ? int32_t(sl_ * 8) : 512) : int32_t(sl_ * 8);
        SetEGRate(rate(dr_));
        eg_phase_ = kDecay;
        break;
      }
      [[fallthrough]];
    case kSustain:
      eg_level_ = int32_t(sl_ * 8);
      // An SSG shape spans half the range, so its sustain ends at 512 and StepEnvelope starts the
      // next pass.
      eg_level_on_next_phase_ = ssg_type_ ? 512 : 1024;
      SetEGRate(rate(sr_));
      eg_phase_ = kSustain;
      break;
    case kRelease:
      if (ssg_type_) {
        // Turns the SSG level into a plain one before the release, so that the output does not
        // jump: level 100 with offset 512 and direction -1 becomes 412.
        eg_level_ = eg_level_ * ssg_vector_ + ssg_offset_;
        ssg_vector_ = 1;
        ssg_offset_ = 0;
      }
      // An attack cut short is released even from a level of 955 or more; other phases that quiet
      // go straight to off.
      if (eg_phase_ == kAttack || eg_level_ < 955) {
        eg_level_on_next_phase_ = 1024;
        SetEGRate(rr_ + ksr_ < 63 ? rr_ + ksr_ : 63);
        eg_phase_ = kRelease;
        break;
      }
      [[fallthrough]];
    default:
      eg_level_ = 955;
      eg_level_on_next_phase_ = 955;
      EGUpdate();
      SetEGRate(0);
      eg_phase_ = kOff;
      break;
  }
}

void Operator::StepEnvelope() {
  eg_count_ = kEnvelopeReload;
  uint32_t c = eg_curve_count_ & 7;
  if (eg_phase_ == kAttack) {
    int s = kRates.shift[eg_rate_][c];
    if (s >= 0) {
      // The step is proportional to the level, which makes the attack fast at first and slow near
      // the top: 955 with shift 4 falls by 1 + 59 to 895.
      eg_level_ -= 1 + (eg_level_ >> s);
      if (eg_level_ <= 0) ShiftPhase(kDecay);
    }
    EGUpdate();
  } else if (!ssg_type_) {
    eg_level_ += kRates.inc[eg_rate_][c];
    // Relies on decay, sustain, release and off being consecutive values of EGPhase. A sustain
    // that reaches 1024 asks for release, which finds the level above 955 and ends in off.
    if (eg_level_ >= eg_level_on_next_phase_) ShiftPhase(EGPhase(eg_phase_ + 1));
    EGUpdate();
  } else {
    // SSG shapes run four times as fast. Their sustain leads back to the attack, which is what
    // makes them repeat until key-off.
    eg_level_ += 4 * kRates.inc[eg_rate_][c];
    if (eg_level_ >= eg_level_on_next_phase_) {
      EGUpdate();
      switch (eg_phase_) {
        case kDecay: ShiftPhase(kSustain); break;
        case kSustain: ShiftPhase(kAttack); break;
        case kRelease: ShiftPhase(kOff); break;
        default: break;
      }
    }
  }
  eg_curve_count_++;
}

// ShiftPhase still uses the old tl_out_ for its output; marking the operator as changed makes the
// next Prepare apply the total level of 127.
void Operator::ResetOperator() {
  tl_ = tl_latch_ = 127;
  ShiftPhase(kOff);
  eg_count_ = 0;
  eg_curve_count_ = 0;
  ssg_phase_ = 0;
  pg_count_ = 0;
  out_ = out2_ = 0;
  param_changed_ = true;
}

// A repeated key-on is ignored, so a held note is not restarted. The SSG phase is set to -1 first
// because ShiftPhase adds 1 on entering the attack.
void Operator::KeyOn() {
  if (keyon_) return;
  keyon_ = true;
  if (eg_phase_ == kOff || eg_phase_ == kRelease) {
    ssg_phase_ = -1;
    ShiftPhase(kAttack);
    EGUpdate();
    out_ = out2_ = 0;
    pg_count_ = 0;
  }
}

void Operator::KeyOff() {
  if (!keyon_) return;
  keyon_ = false;
  ShiftPhase(kRelease);
}

// ---------------------------------------------------------------------------------------
// Channel

FmChannel::FmChannel() : pms_(tables().pm[0][0]) { SelectAlgorithm(0); }

void FmChannel::SetChip(ChipState *c) {
  chip_ = c;
  for (auto &o : op) o.SetChip(c);
}

void FmChannel::SetLfoType(int t) {
  for (auto &o : op) o.SetLfoType(t);
}

void FmChannel::SetFB(uint32_t fb) { fb_ = kFeedbackShift[fb & 7]; }

// The links serve the noise paths, which route through buf_; ComputeSample and ComputeSampleLfo
// switch on algo_ directly. Both must describe the same connections.
void FmChannel::SelectAlgorithm(uint32_t algo) {
  algo_ = algo & 7;
  const uint8_t *l = kLinks[algo_];
  in_[0] = l[0]; out_[0] = l[1];
  in_[1] = l[2]; out_[1] = l[3];
  in_[2] = l[4]; result_ = l[5];
  op[0].out_ = op[0].out2_ = 0;
}

void FmChannel::SetBlockFnum(uint32_t word) {
  for (auto &o : op) o.SetBlockFnum(word);
}

// Bits 4-6 of kc are the octave, bits 0-3 the note, and kf is 1/64 semitone. For kc 0x40 and kf 0,
// 5197 rounds to 5196, the product keeps 649 above the mask, and the shift by 15 gives 10384.
void FmChannel::SetKeyCodeFraction(uint32_t kc, uint32_t kf) {
  uint32_t c = kOpmKeyCode[kc & 15];
  c = (c + 2) / 4 * 4;
  uint32_t dp = c * uint32_t(tables().keyfrac[kf & 63]);
  // The low bits are cleared before the octave shift, so octaves stay exact doublings of each
  // other.
  dp = (dp & ~uint32_t(0x7FFFF)) >> (19 - ((kc >> 4) & 7));
  uint32_t bn = (kc >> 2) & 31;
  for (auto &o : op) o.SetPitch(dp, bn);
}

void FmChannel::SetMS(uint32_t ms) {
  for (auto &o : op) o.SetMS(ms);
}

void FmChannel::Mute(bool m) {
  for (auto &o : op) o.Mute(m);
}

// Bit 0 of the result: some operator is sounding. Bit 1: the LFO matters, through pitch depth (ms
// bits 0-2) or, if at least one operator has amplitude modulation on, through bits 4-5. SetMS
// gives all operators the same value, so op[0] speaks for the channel.
int FmChannel::PrepareOperators() {
  for (auto &o : op) o.Prepare();
  pms_ = tables().pm[op[0].type_][op[0].ms_ & 7];
  int key = (op[0].IsOn() || op[1].IsOn() || op[2].IsOn() || op[3].IsOn()) ? 1 : 0;
  bool am = op[0].amon_ || op[1].amon_ || op[2].amon_ || op[3].amon_;
  int lfo = (op[0].ms_ & (am ? 0x37u : 0x07u)) ? 2 : 0;
  return key | lfo;
}

// Bit i is operator i. Both key calls ignore a state they already have, so writing the same mask
// again changes nothing.
void FmChannel::ApplyKeyMask(uint32_t bits) {
  for (int i = 0; i < 4; ++i) {
    if (bits & (1u << i)) op[i].KeyOn();
    else op[i].KeyOff();
  }
}

void FmChannel::ResetChannel() {
  for (auto &o : op) o.ResetOperator();
}

// The order of calls is part of the sound: op[0] runs last, so the operators it modulates read its
// output of the sample before. In algorithm 0, op[2] likewise reads op[1] before op[1] runs.
int32_t FmChannel::ComputeSample() {
  int32_t r = 0;
  switch (algo_) {
    case 0:
      op[2].Calc(op[1].out_); op[1].Calc(op[0].out_); r = op[3].Calc(op[2].out_);
      op[0].CalcFB(fb_);
      break;
    case 1:
      op[2].Calc(op[0].out_ + op[1].out_); op[1].Calc(0); r = op[3].Calc(op[2].out_);
      op[0].CalcFB(fb_);
      break;
    case 2:
      op[2].Calc(op[1].out_); op[1].Calc(0); r = op[3].Calc(op[0].out_ + op[2].out_);
      op[0].CalcFB(fb_);
      break;
    case 3:
      op[2].Calc(0); op[1].Calc(op[0].out_); r = op[3].Calc(op[1].out_ + op[2].out_);
      op[0].CalcFB(fb_);
      break;
    case 4:
      op[2].Calc(0); r = op[1].Calc(op[0].out_); r += op[3].Calc(op[2].out_);
      op[0].CalcFB(fb_);
      break;
    case 5:
      r = op[2].Calc(op[0].out_); r += op[1].Calc(op[0].out_); r += op[3].Calc(op[0].out_);
      op[0].CalcFB(fb_);
      break;
    case 6:
      r = op[2].Calc(0); r += op[1].Calc(op[0].out_); r += op[3].Calc(0);
      op[0].CalcFB(fb_);
      break;
    default:
      r = op[2].Calc(0); r += op[1].Calc(0); r += op[3].Calc(0);
      r += op[0].CalcFB(fb_);
      break;
  }
  return r;
}

// Same routing and order as ComputeSample. The LFO values are read once, so all four operators use
// the same point of the wave; a chip must have been set.
int32_t FmChannel::ComputeSampleLfo() {
  const int32_t pmv = chip_->pmv = pms_[chip_->pml & 255];
  const uint32_t aml = chip_->aml;
  int32_t r = 0;
  switch (algo_) {
    case 0:
      op[2].CalcL(op[1].out_, pmv, aml); op[1].CalcL(op[0].out_, pmv, aml); r = op[3].CalcL(op[2].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 1:
      op[2].CalcL(op[0].out_ + op[1].out_, pmv, aml); op[1].CalcL(0, pmv, aml); r = op[3].CalcL(op[2].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 2:
      op[2].CalcL(op[1].out_, pmv, aml); op[1].CalcL(0, pmv, aml); r = op[3].CalcL(op[0].out_ + op[2].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 3:
      op[2].CalcL(0, pmv, aml); op[1].CalcL(op[0].out_, pmv, aml); r = op[3].CalcL(op[1].out_ + op[2].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 4:
      op[2].CalcL(0, pmv, aml); r = op[1].CalcL(op[0].out_, pmv, aml); r += op[3].CalcL(op[2].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 5:
      r = op[2].CalcL(op[0].out_, pmv, aml); r += op[1].CalcL(op[0].out_, pmv, aml); r += op[3].CalcL(op[0].out_, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    case 6:
      r = op[2].CalcL(0, pmv, aml); r += op[1].CalcL(op[0].out_, pmv, aml); r += op[3].CalcL(0, pmv, aml);
      op[0].CalcFBL(fb_, pmv, aml);
      break;
    default:
      r = op[2].CalcL(0, pmv, aml); r += op[1].CalcL(0, pmv, aml); r += op[3].CalcL(0, pmv, aml);
      r += op[0].CalcFBL(fb_, pmv, aml);
      break;
  }
  return r;
}

// The fourth operator plays noise and the other three follow the links. In algorithm 4, op[1] puts
// its output in buf_[1], the result, while op[2] writes to buf_[2], which is not heard.
int32_t FmChannel::ComputeNoiseSample(uint32_t noise) {
  buf_[1] = buf_[2] = buf_[3] = 0;
  buf_[0] = op[0].out_;
  op[0].CalcFB(fb_);
  buf_[out_[0]] += op[1].Calc(buf_[in_[0]]);
  buf_[out_[1]] += op[2].Calc(buf_[in_[1]]);
  // Taken before CalcN, so the noise operator is heard one sample late.
  int32_t o = op[3].out_;
  op[3].CalcN(noise);
  return buf_[result_] + o;
}

int32_t FmChannel::ComputeNoiseSampleLfo(uint32_t noise) {
  const int32_t pmv = chip_->pmv = pms_[chip_->pml & 255];
  const uint32_t aml = chip_->aml;
  buf_[1] = buf_[2] = buf_[3] = 0;
  buf_[0] = op[0].out_;
  op[0].CalcFBL(fb_, pmv, aml);
  buf_[out_[0]] += op[1].CalcL(buf_[in_[0]], pmv, aml);
  buf_[out_[1]] += op[2].CalcL(buf_[in_[1]], pmv, aml);
  int32_t o = op[3].out_;
  op[3].CalcN(noise);
  return buf_[result_] + o;
}

// ---------------------------------------------------------------------------------------
// Timer

void Timer::SetTimerTick(uint32_t clock) {
  // A clock of 0 (an input clock under the divider) gives no usable tick; the timers never
  // run during playback, so any value serves.
  timer_step_ = clock ? int32_t(int64_t(65536000000ll) / clock) : 0;
}

// Ten bits in two registers: the first holds the upper eight, the second the lower two. At a tick
// clock of 1 MHz the step is 65536, and a value of 1000 gives 24 ticks, or 24 microseconds. A
// running count is not changed.
void Timer::SetTimerA(uint32_t addr, uint32_t data) {
  regta_[addr & 1] = uint8_t(data);
  uint32_t tmp = (uint32_t(regta_[0]) << 2) + (regta_[1] & 3);
  timera_ = int32_t((1024 - tmp) * uint32_t(timer_step_));
}

// Uses the same step as timer A, but AdvanceTimers counts it down 16 times slower: at 1 MHz a
// value of 255 lasts 16 microseconds.
void Timer::SetTimerB(uint32_t data) {
  timerb_ = int32_t((256 - (data & 255)) * uint32_t(timer_step_));
}

void Timer::WriteTimerControl(uint32_t data) {
  uint32_t old = regtc_;
  regtc_ = uint8_t(data);
  if (data & 0x10) ClearStatus(1);
  if (data & 0x20) ClearStatus(2);
  // Only a change of a run bit loads or stops a timer, so rewriting the register to clear a status
  // flag leaves the counts alone. A count of 0 means stopped.
  uint32_t changed = old ^ data;
  if (changed & 1) timera_count_ = (data & 1) ? timera_ : 0;
  if (changed & 2) timerb_count_ = (data & 2) ? timerb_ : 0;
}

// Expired timers add whole periods until the count is positive, which keeps the overshoot: a 24
// microsecond period advanced by 30 has 18 left. The result reports an expiry even when bits 2-3
// keep the status from being raised.
bool Timer::AdvanceTimers(int32_t us) {
  bool event = false;
  if (timera_count_) {
    timera_count_ = int32_t(uint32_t(timera_count_) - uint32_t(us) * 65536u);
    if (timera_count_ <= 0) {
      event = true;
      OnTimerA();
      if (timera_ > 0)
        while (timera_count_ <= 0) timera_count_ += timera_;
      if (regtc_ & 4) RaiseStatus(1);
    }
  }
  if (timerb_count_) {
    timerb_count_ = int32_t(uint32_t(timerb_count_) - uint32_t(us) * 4096u);
    if (timerb_count_ <= 0) {
      event = true;
      if (timerb_ > 0)
        while (timerb_count_ <= 0) timerb_count_ += timerb_;
      if (regtc_ & 8) RaiseStatus(2);
    }
  }
  return event;
}

// Rounds up to whole microseconds. A stopped timer gives 0 - 1, the largest unsigned value, and so
// loses the comparison; with both stopped the final + 1 wraps to 0.
int32_t Timer::TimeToNextEvent() const {
  uint32_t a = uint32_t(((timera_count_ + 0xFFFF) >> 16) - 1);
  uint32_t b = uint32_t(((timerb_count_ + 0xFFF) >> 12) - 1);
  return int32_t((a < b ? a : b) + 1);
}

}  // namespace FM
