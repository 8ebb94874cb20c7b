// OPN base (prescaler, operator registers, CSM) and the OPN (three FM channels and SSG).
#include "sound/opn/opn.h"

namespace FM {

namespace {
// Stays all zero until a prescaler change gets past the early return in SetPrescaler, the only
// place that fills it.
uint32_t g_lfo_steps[8];
}

const uint32_t *LfoStepTable() { return g_lfo_steps; }

// ---------------------------------------------------------------------------------------
// OPNBase

OPNBase::OPNBase() {}

// Only stores the two values; the dividers keep their old results until SetPrescaler next runs to
// its end.
bool OPNBase::StoreClockRate(uint32_t clock, uint32_t rate) {
  clock_ = clock;
  psgrate_ = rate;
  return true;
}

// Derives every clock-dependent value from one selector. An unchanged or out-of-range p returns
// early, so a new clock or rate needs ForcePrescaler.
void OPNBase::SetPrescaler(uint32_t p) {
  static constexpr uint8_t kTable[3][2] = {{6, 4}, {3, 2}, {2, 1}};
  static constexpr uint8_t kLfoDiv[8] = {108, 77, 71, 67, 62, 44, 8, 5};
  if (prescale_ == p || p >= 3) return;
  prescale_ = uint8_t(p);
  uint32_t fmclock = clock_ / kTable[p][0] / 12;
  rate_ = psgrate_;
  // Internal FM steps per output sample with 7 fraction bits, rounded to nearest. For clock
  // 3993600, p = 0 and rate 44100, fmclock is 55466 and the ratio 161, about 1.26 steps; a zero
  // rate gives 0 instead of dividing by zero.
  uint32_t ratio = rate_ ? (fmclock * 128 + rate_ / 2) / rate_ : 0;
  SetTimerTick(fmclock);
  chip_.SetRatio(ratio);
  psg_.SetClock(clock_ / kTable[p][1], psgrate_);
  for (int i = 0; i < 8; ++i) g_lfo_steps[i] = (ratio << 9) / kLfoDiv[i];
}

// 255 matches no selector, so the current one is applied again in full.
void OPNBase::ForcePrescaler() {
  uint8_t p = prescale_;
  prescale_ = 255;
  SetPrescaler(p);
}

void OPNBase::WriteOperatorParameter(FmChannel &ch, uint32_t addr, uint32_t data) {
  if ((addr & 3) == 3) return;
  Operator &op = ch.op[kSlotOrder[(addr >> 2) & 3]];
  switch ((addr >> 4) & 15) {
    case 3: op.SetDT((data >> 4) & 7); op.SetMULTI(data & 15); break;
    // The second argument is true only for the CSM channel while bit 7 of the timer control is
    // set.
    case 4: op.SetTL(data & 0x7F, (regtc_ & 0x80) && csmch_ == &ch); break;
    // Five-bit rates are doubled onto a 0-62 scale; the four-bit release rate below reaches the
    // same top as 15 * 4 + 2 = 62.
    case 5: op.SetKS((data >> 6) & 3); op.SetAR((data & 31) * 2); break;
    case 6: op.SetDR((data & 31) * 2); op.SetAMON((data & 0x80) != 0); break;
    case 7: op.SetSR((data & 31) * 2); break;
    case 8: {
      // Steps of 4, except that the last entry jumps to 124 instead of 60.
      static constexpr uint8_t kSustain[16] = {0, 4, 8, 12, 16, 20, 24, 28,
                                               32, 36, 40, 44, 48, 52, 56, 124};
      op.SetSL(kSustain[(data >> 4) & 15]);
      op.SetRR((data & 15) * 4 + 2);
      break;
    }
    case 9: op.SetSSGType(data & 15); break;
    default: break;
  }
}

void OPNBase::OnTimerA() {
  if ((regtc_ & 0x80) && csmch_) {
    // Release comes before key-on, so operators already held down still get a new key-on edge.
    csmch_->ApplyKeyMask(0);
    csmch_->ApplyKeyMask(15);
  }
}

void OPNBase::ResetChip() {
  status_ = 0;
  SetPrescaler(0);
  ResetTimers();
  psg_.ResetChip();
}

// ---------------------------------------------------------------------------------------
// OPN

OPN::OPN() {
  for (auto &c : ch_) {
    c.SetChip(&chip_);
    c.SetLfoType(0);
  }
  fmvolume_ = 16384;
  psg_.SetLevel(0);
  csmch_ = &ch_[2];
}

bool OPN::Configure(uint32_t clock, uint32_t rate) {
  // Prescaler 2 (any time through 0x2F) gives the highest internal clock, clock / 24;
  // prescaler 0 the lowest, clock / 72.
  if (!rate || clock / 72 == 0 || clock / 24 >= (1u << 24)) return false;
  clock_ = clock;
  psgrate_ = rate;
  // A new object already holds prescaler 0, so the SetPrescaler(0) inside ResetChip would return
  // early and leave the new clock unused.
  ForcePrescaler();
  ResetChip();
  fmvolume_ = 16384;
  psg_.SetLevel(0);
  for (auto &c : ch_) c.Mute(false);
  psg_.SetMuteMask(0);
  fm_mask_ = 3;
  psg_.MuteChannels(63);
  return true;
}

// Keeps the registers and the selected prescaler, recomputing only what depends on clock and rate.
bool OPN::ChangeRate(uint32_t clock, uint32_t rate) {
  clock_ = clock;
  psgrate_ = rate;
  ForcePrescaler();
  return true;
}

void OPN::ResetChip() {
  // The ranges skip 0x28-0x2F, so no write here touches the prescaler; the base reset selects 0
  // afterwards.
  for (uint32_t r = 0x20; r < 0x28; ++r) WriteRegister(r, 0);
  for (uint32_t r = 0x30; r < 0xC0; ++r) WriteRegister(r, 0);
  OPNBase::ResetChip();
  for (auto &c : ch_) c.ResetChannel();
}

void OPN::SetOutputMask(uint32_t value) {
  fm_mask_ = uint8_t((value >> 6) & 3);
  psg_.MuteChannels(value & 0x3F);
}

void OPN::SetMuteMask(uint32_t mask) {
  for (int i = 0; i < 3; ++i) ch_[i].Mute((mask & (1u << i)) != 0);
  psg_.SetMuteMask(mask >> 6);
}

uint32_t OPN::ReadRegister(uint32_t addr) const {
  return addr < 16 ? psg_.ReadRegister(addr) : 0;
}

void OPN::RaiseStatus(uint32_t bits) {
  if (!(status_ & bits)) {
    status_ |= bits;
    SignalInterrupt(true);
  }
}

void OPN::ClearStatus(uint32_t bits) {
  status_ &= ~bits;
  // The line drops only when no flag is left, so clearing one timer's flag keeps it raised for the
  // other.
  if (!status_) SignalInterrupt(false);
}

void OPN::WriteRegister(uint32_t addr, uint32_t data) {
  if (addr >= 0x100) return;
  data &= 0xFF;
  uint32_t c = addr & 3;
  switch (addr) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
      psg_.WriteRegister(addr, data);
      break;
    case 0x24: case 0x25: SetTimerA(addr, data); break;
    case 0x26: SetTimerB(data); break;
    case 0x27: WriteTimerControl(data); break;
    case 0x28:
      if ((data & 3) != 3) ch_[data & 3].ApplyKeyMask(data >> 4);
      break;
    case 0x2D: case 0x2E: case 0x2F: SetPrescaler(addr - 0x2D); break;
    // The high byte is only latched by 0xA4-0xA6 and joins here, so it must be written first: 0x22
    // to 0xA4, then 0x69 to 0xA0, gives 0x2269.
    case 0xA0: case 0xA1: case 0xA2: fnum_[c] = data + fnum2_[c] * 256u; break;
    case 0xA4: case 0xA5: case 0xA6: fnum2_[c] = uint8_t(data); break;
    case 0xA8: case 0xA9: case 0xAA: fnum3_[c] = data + fnum2_[c + 3] * 256u; break;
    case 0xAC: case 0xAD: case 0xAE: fnum2_[c + 3] = uint8_t(data); break;
    case 0xB0: case 0xB1: case 0xB2:
      ch_[c].SetFB((data >> 3) & 7);
      ch_[c].SelectAlgorithm(data & 7);
      break;
    default:
      if (c < 3) {
        // Drops bit 7, so SetAMON always receives false on this chip, which has no LFO.
        if ((addr & 0xF0) == 0x60) data &= 0x1F;
        WriteOperatorParameter(ch_[c], addr, data);
      }
      break;
  }
}

void OPN::MixInto(int32_t *buffer, uint32_t frames) {
  psg_.MixInto(buffer, frames);
  ch_[0].SetBlockFnum(fnum_[0]);
  ch_[1].SetBlockFnum(fnum_[1]);
  if (regtc_ & 0xC0) {
    // With either top bit of the timer control set, channel 3's operators take separate pitches;
    // 0xA9, 0xAA and 0xA8 feed op[0], op[1] and op[2], while op[3] keeps the channel's own.
    ch_[2].op[0].SetBlockFnum(fnum3_[1]);
    ch_[2].op[1].SetBlockFnum(fnum3_[2]);
    ch_[2].op[2].SetBlockFnum(fnum3_[0]);
    ch_[2].op[3].SetBlockFnum(fnum_[2]);
  } else {
    ch_[2].SetBlockFnum(fnum_[2]);
  }
  // Each channel's result is shifted to its own bit pair, so 0x15 tests the low bit of all three.
  // The SSG is already mixed by the time of the early return.
  int flags = ((ch_[2].PrepareOperators() << 2) | ch_[1].PrepareOperators()) << 2;
  flags |= ch_[0].PrepareOperators();
  if (!(flags & 0x15)) return;
  for (uint32_t f = 0; f < frames; ++f) {
    int32_t s = 0;
    if (flags & 0x01) s += ch_[0].ComputeSample();
    if (flags & 0x04) s += ch_[1].ComputeSample();
    if (flags & 0x10) s += ch_[2].ComputeSample();
    // Clamped before the volume, where 16384 is unity: a sum of 40000 at volume 8192 gives 16383,
    // not 20000.
    s = s < -32768 ? -32768 : (s > 32767 ? 32767 : s);
    s = int32_t((int64_t(s) * fmvolume_) >> 14);
    if (fm_mask_ & 1) buffer[2 * f] += s;
    if (fm_mask_ & 2) buffer[2 * f + 1] += s;
  }
}

}  // namespace FM
