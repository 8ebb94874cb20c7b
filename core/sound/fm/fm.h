// The four-operator FM voice shared by the OPM and the OPN family: process-wide tables,
// the per-chip state, the operator (phase generator, envelope generator with SSG-type
// envelopes, key scaling, total level, log-sine and exponent output) and the channel
// (four operators, eight algorithms, operator 1 self-feedback, LFO pitch and amplitude
// modulation, the OPM noise variant). Integer fixed point at run time; floating point
// only builds tables. Also the timer-and-status base of every FM chip class.
//
// Operators are numbered 1 to 4 (op[0] to op[3]); operator 1 has the feedback. Register
// slots map to operators in the order 0, 2, 1, 3 (kSlotOrder).
#pragma once
#include <cstdint>

namespace FM {

// Register slot -> operator index.
constexpr int kSlotOrder[4] = {0, 2, 1, 3};

// Process-wide tables (built on first use).
struct Tables {
  int32_t exp[8192];        // linear amplitude for 2 x attenuation + sign
  int32_t sine[1024];       // 2 x log attenuation of the sine + sign bit
  int32_t pm[2][8][256];    // pitch deviation x 65536 by LFO type, PMS, LFO index
  int32_t am[2][4][256];    // attenuation added, by LFO type, AMS, LFO index
  int32_t keyfrac[64];      // 65536 x 2^(i/768)
};
const Tables &tables();

// Shared state of one chip: clock ratio and the current LFO values.
struct ChipState {
  uint32_t ratio = 0;       // internal FM rate / output rate, 7 fractional bits
  uint32_t aml = 0;         // LFO amplitude index 0..255
  uint32_t pml = 0;         // LFO pitch index 0..255
  int32_t pmv = 0;          // pitch-modulation value (65536 = 1.0)
  uint32_t multable[4][16] = {};
  void SetRatio(uint32_t r);
};

class Operator {
 public:
  enum EGPhase { kNext = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4, kOff = 5 };

  Operator();
  void SetChip(ChipState *c) { chip_ = c; }
  void SetLfoType(int t) { type_ = t; param_changed_ = true; }

  void SetBlockFnum(uint32_t word);
  void SetPitch(uint32_t dp, uint32_t bn) { dp_ = dp; bn_ = bn; param_changed_ = true; }
  void SetDT(uint32_t dt) { detune_ = dt * 32; param_changed_ = true; }
  void SetDT2(uint32_t dt2) { detune2_ = dt2 & 3; param_changed_ = true; }
  void SetMULTI(uint32_t mul) { multiple_ = mul & 15; param_changed_ = true; }
  void SetTL(uint32_t tl, bool csm);
  void SetKS(uint32_t ks) { ks_ = ks & 3; param_changed_ = true; }
  void SetAR(uint32_t ar) { ar_ = ar; param_changed_ = true; }
  void SetDR(uint32_t dr) { dr_ = dr; param_changed_ = true; }
  void SetSR(uint32_t sr) { sr_ = sr; param_changed_ = true; }
  void SetSL(uint32_t sl) { sl_ = sl; param_changed_ = true; }
  void SetRR(uint32_t rr) { rr_ = rr; param_changed_ = true; }
  void SetAMON(bool on) { amon_ = on; param_changed_ = true; }
  void SetMS(uint32_t ms) { ms_ = ms; param_changed_ = true; }
  void Mute(bool m) { mute_ = m; param_changed_ = true; }
  void SetSSGType(uint32_t type);

  void Prepare();
  void ShiftPhase(EGPhase next);
  void StepEnvelope();
  void ResetOperator();
  void KeyOn();
  void KeyOff();

  int32_t Calc(int32_t in);
  int32_t CalcL(int32_t in, int32_t pmv, uint32_t aml);
  int32_t CalcFB(uint32_t fb);
  int32_t CalcFBL(uint32_t fb, int32_t pmv, uint32_t aml);
  int32_t CalcN(uint32_t noise);

  bool IsOn() const { return eg_phase_ != kOff; }
  int32_t Out() const { return out_; }
  int32_t Out2() const { return out2_; }
  EGPhase Phase() const { return eg_phase_; }
  int32_t Level() const { return eg_level_; }
  int32_t EgOut() const { return eg_out_; }
  uint32_t PhaseStep() const { return pg_diff_; }
  uint32_t MS() const { return ms_; }
  bool AMON() const { return amon_; }
  int LfoType() const { return type_; }
  uint32_t TL() const { return tl_; }

  friend class FmChannel;

 private:
  void SetEGRate(uint32_t rate);
  void EGUpdate();
  void SsgFromTable();
  uint32_t LfoPhase(int32_t pmv) const;
  void EGStep() {
    eg_count_ -= eg_count_diff_;
    if (eg_count_ <= 0) StepEnvelope();
  }
  int32_t LogToLin(int32_t a) const { return a < 8192 ? tab_->exp[a] : 0; }

  const Tables *tab_;
  ChipState *chip_ = nullptr;
  int32_t out_ = 0, out2_ = 0;
  uint32_t dp_ = 0;               // pitch base
  uint32_t detune_ = 0, detune2_ = 0, multiple_ = 0;
  uint32_t pg_count_ = 0, pg_diff_ = 0, pg_diff_lfo_ = 0;
  int type_ = 0;
  uint32_t bn_ = 0;               // key-scale code
  uint32_t ksr_ = 0;
  int32_t eg_level_ = 955, eg_level_on_next_phase_ = 955;
  int32_t eg_count_ = 0, eg_count_diff_ = 0;
  int32_t eg_out_ = 8184;
  int32_t tl_out_ = 0;
  uint32_t eg_rate_ = 0, eg_curve_count_ = 0;
  int32_t ssg_offset_ = 0, ssg_vector_ = 0;
  int ssg_phase_ = 0;
  EGPhase eg_phase_ = kOff;
  const int32_t *ams_;
  uint32_t ms_ = 0;
  uint32_t tl_ = 127, tl_latch_ = 127;
  uint32_t ar_ = 0, dr_ = 0, sr_ = 0, sl_ = 0, rr_ = 0, ks_ = 0;
  uint32_t ssg_type_ = 0;
  bool keyon_ = false, amon_ = false, param_changed_ = true, mute_ = false;
};

class FmChannel {
 public:
  FmChannel();
  void SetChip(ChipState *c);
  void SetLfoType(int t);
  void SetFB(uint32_t fb);
  void SelectAlgorithm(uint32_t algo);
  void SetBlockFnum(uint32_t word);
  void SetKeyCodeFraction(uint32_t kc, uint32_t kf);
  void SetMS(uint32_t ms);
  void Mute(bool m);
  int PrepareOperators();
  void ApplyKeyMask(uint32_t bits);
  void ResetChannel();
  int32_t ComputeSample();
  int32_t ComputeSampleLfo();
  int32_t ComputeNoiseSample(uint32_t noise);
  int32_t ComputeNoiseSampleLfo(uint32_t noise);
  uint32_t FB() const { return fb_; }
  uint32_t Algorithm() const { return algo_; }

  Operator op[4];

 private:
  uint32_t fb_ = 31;
  int32_t buf_[4] = {};
  int in_[3] = {}, out_[3] = {}, result_ = 0;
  const int32_t *pms_;
  uint32_t algo_ = 0;
  ChipState *chip_ = nullptr;
};

// Timer A and B with the status bits; the chips store periods and control bits. Nothing
// in the player advances them (AdvanceTimers has no caller in playback).
class Timer {
 public:
  virtual ~Timer() = default;
  bool AdvanceTimers(int32_t us);
  int32_t TimeToNextEvent() const;
  uint8_t TimerControl() const { return regtc_; }

 protected:
  virtual void RaiseStatus(uint32_t bits) = 0;
  virtual void ClearStatus(uint32_t bits) = 0;
  virtual void OnTimerA() {}
  void SetTimerTick(uint32_t clock);
  void SetTimerA(uint32_t addr, uint32_t data);
  void SetTimerB(uint32_t data);
  void WriteTimerControl(uint32_t data);
  void ResetTimers() { timera_count_ = timerb_count_ = 0; }

  uint32_t status_ = 0;
  uint8_t regtc_ = 0;
  uint8_t regta_[2] = {};
  int32_t timera_ = 0, timera_count_ = 0, timerb_ = 0, timerb_count_ = 0;
  int32_t timer_step_ = 0;
};

// Per-sample operator outputs, inline for the channel loops.
inline int32_t Operator::Calc(int32_t in) {
  EGStep();
  out2_ = out_;
  int32_t idx = int32_t(pg_count_ >> 19) + (in >> 1);
  pg_count_ += pg_diff_;
  out_ = LogToLin(eg_out_ + tab_->sine[idx & 1023]);
  return out_;
}

// Pitch-modulation share of the phase step (64-bit product: a high multiple times a deep
// modulation overflows 32 bits).
inline uint32_t Operator::LfoPhase(int32_t pmv) const {
  return uint32_t((int64_t(pg_diff_lfo_) * pmv) >> 5);
}

inline int32_t Operator::CalcL(int32_t in, int32_t pmv, uint32_t aml) {
  EGStep();
  out2_ = out_;
  int32_t idx = int32_t(pg_count_ >> 19) + (in >> 1);
  pg_count_ += pg_diff_ + LfoPhase(pmv);
  out_ = LogToLin(eg_out_ + tab_->sine[idx & 1023] + ams_[aml & 255]);
  return out_;
}

inline int32_t Operator::CalcFB(uint32_t fb) {
  EGStep();
  int32_t in = out_ + out2_;
  out2_ = out_;
  int32_t idx = int32_t(pg_count_ >> 19);
  if (fb <= 30) idx += (int32_t(uint32_t(in) << 17) >> fb) >> 19;
  pg_count_ += pg_diff_;
  out_ = LogToLin(eg_out_ + tab_->sine[idx & 1023]);
  return out2_;
}

inline int32_t Operator::CalcFBL(uint32_t fb, int32_t pmv, uint32_t aml) {
  EGStep();
  int32_t in = out_ + out2_;
  out2_ = out_;
  int32_t idx = int32_t(pg_count_ >> 19);
  if (fb <= 30) idx += (int32_t(uint32_t(in) << 17) >> fb) >> 19;
  pg_count_ += pg_diff_ + LfoPhase(pmv);
  out_ = LogToLin(eg_out_ + tab_->sine[idx & 1023] + ams_[aml & 255]);
  return out_;
}

inline int32_t Operator::CalcN(uint32_t noise) {
  EGStep();
  int32_t lv = 1023 - (tl_out_ + eg_level_);
  if (lv < 0) lv = 0;
  lv *= 2;
  int32_t m = int32_t(noise & 1) - 1;
  out_ = (lv + m) ^ m;
  return out_;
}


// Output level for a level in 0.5 dB steps (16384 = unity).
int32_t LevelFromHalfDb(int level);

}  // namespace FM
