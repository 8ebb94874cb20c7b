// OPM: LFO, noise, register map and mixing.
#include "sound/opm/opm.h"

#include <cstdlib>

namespace FM {

namespace {

struct LfoWaves {
  int32_t am[4][512];
  int32_t pm[4][512];
};

const LfoWaves &lfo_waves() {
  static const LfoWaves w = [] {
    LfoWaves t{};
    int32_t r = 0;
    for (int type = 0; type < 4; ++type)
      for (int c = 0; c < 512; ++c) {
        int32_t a = 0, p = 0;
        switch (type) {
          case 0:
            p = (((c + 256) & 511) / 2) - 128;
            a = 255 - c / 2;
            break;
          case 1:
            if (c < 256) { a = 255; p = 127; } else { a = 0; p = -128; }
            break;
          case 2: {
            int32_t u = (c + 128) & 511;
            p = u < 256 ? u - 128 : 383 - u;
            a = c < 256 ? 255 - c : c - 256;
            break;
          }
          default:
            if (!(c & 3)) r = (std::rand() / 17) & 255;
            a = r;
            p = r - 128;
            break;
        }
        t.am[type][c] = a;
        // Flips the sign without leaving -128..127: 127 becomes -128 and -128 becomes 127, where a
        // plain negation would give 128.
        t.pm[type][c] = -p - 1;
      }
    return t;
  }();
  return w;
}

// Sustain levels rise by 4 per step, but code 15 jumps to 124 instead of 60.
constexpr uint8_t kSustain[16] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 124};

}  // namespace

OPM::OPM() {
  lfo_waves();
  lfocount_ = 0;
  // All ones differs from the zeroed count above bit 16, so the noise waveform draws a level on
  // the very next LfoStep1.
  lfo_count_prev_ = ~0u;
  for (auto &c : ch_) {
    c.SetChip(&chip_);
    c.SetLfoType(1);
  }
}

bool OPM::Configure(uint32_t clock, uint32_t rate) {
  // The internal clock (clock / 64) must stay below 2^24.
  if (!rate || clock >= (1u << 30)) return false;
  clock_ = clock;
  pcmrate_ = rate_ = rate;
  // Must precede ResetChip: its write to register 0x18 derives the LFO step from chip_.ratio,
  // which is set here.
  RebuildTimeTable();
  ResetChip();
  fmvolume_ = 16384;
  SetMuteMask(0);
  return true;
}

bool OPM::ChangeRate(uint32_t clock, uint32_t rate) {
  if (!rate || clock >= (1u << 30)) return false;
  clock_ = clock;
  pcmrate_ = rate_ = rate;
  RebuildTimeTable();
  return true;
}

void OPM::RebuildTimeTable() {
  uint32_t fmclock = clock_ / 64;
  // Internal rate over output rate in 1/128 units, rounded: clock 4000000 and rate 44100 give
  // 62500 * 128 / 44100, so 181.
  uint32_t ratio = (fmclock * 128 + rate_ / 2) / rate_;
  SetTimerTick(fmclock);
  chip_.SetRatio(ratio);
}

void OPM::ResetChip() {
  for (uint32_t r = 0; r < 0x100; ++r) WriteRegister(r, 0);
  // Register 0x19 reaches two depths: the zero written in the loop cleared AM, and bit 7 is needed
  // to clear PM.
  WriteRegister(0x19, 0x80);
  ResetTimers();
  status_ = 0;
  noise_ = 12345;
  noisecount_ = 0;
  for (auto &c : ch_) c.ResetChannel();
}

void OPM::SetMuteMask(uint32_t mask) {
  for (int i = 0; i < 8; ++i) ch_[i].Mute((mask & (1u << i)) != 0);
}

// A raise signals when none of its bits was set, even with another one pending; ClearStatus
// signals only once no bit is left.
void OPM::RaiseStatus(uint32_t bits) {
  if (!(status_ & bits)) {
    status_ |= bits;
    SignalInterrupt(true);
  }
}

void OPM::ClearStatus(uint32_t bits) {
  if (status_ & bits) {
    status_ &= ~bits;
    if (!status_) SignalInterrupt(false);
  }
}

void OPM::OnTimerA() {
  if (regtc_ & 0x80)
    for (auto &c : ch_) {
      c.ApplyKeyMask(0);
      c.ApplyKeyMask(15);
    }
}

void OPM::WriteRegister(uint32_t addr, uint32_t data) {
  if (addr >= 0x100) return;
  data &= 0xFF;
  uint32_t c = addr & 7;
  switch (addr & 0xFF) {
    case 0x01:
      reg01_ = data;
      if (data & 2) {
        lfocount_ = 0;
        lfo_count_prev_ = ~0u;
      }
      break;
    case 0x08:
      if (!(regtc_ & 0x80)) {
        ch_[data & 7].ApplyKeyMask(data >> 3);
      } else {
        // In CSM mode a write can only release operators; key-on is left to OnTimerA.
        uint32_t bits = data >> 3;
        for (int i = 0; i < 4; ++i)
          if (!(bits & (1u << i))) ch_[data & 7].op[i].KeyOff();
      }
      break;
    case 0x0F:
      noisedelta_ = data;
      noisecount_ = 0;
      break;
    case 0x10: case 0x11: SetTimerA(addr, data); break;
    case 0x12: SetTimerB(data); break;
    case 0x14: WriteTimerControl(data); break;
    case 0x18:
      lfofreq_ = data;
      // The high nibble is an exponent, the low nibble a fraction on top of 16: at ratio 128, 0xC5
      // gives (128 * 21 * 32) >> 3 = 10752, added on every eighth LfoStep1.
      lfodcount_ = (chip_.ratio * ((16 + (data & 15)) * 32)) >> (15 - (data >> 4));
      break;
    case 0x19:
      if (data & 0x80) pmd_ = data & 0x7F;
      else amd_ = data & 0x7F;
      break;
    case 0x1B: lfowaveform_ = data & 3; break;
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27:
      ch_[c].SetFB((data >> 3) & 7);
      ch_[c].SelectAlgorithm(data & 7);
      pan_[c] = uint8_t((data >> 6) & 3);
      break;
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: case 0x2F:
      kc_[c] = uint8_t(data);
      ch_[c].SetKeyCodeFraction(kc_[c], kf_[c]);
      break;
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x36: case 0x37:
      kf_[c] = uint8_t(data >> 2);
      ch_[c].SetKeyCodeFraction(kc_[c], kf_[c]);
      break;
    case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F:
      // Swaps the nibbles so that PMS lands in bits 0-2 and AMS in bits 4-5: 0x53 becomes 0x535,
      // whose low byte is 0x35.
      ch_[c].SetMS((data << 4) | (data >> 4));
      break;
    default:
      if (addr >= 0x40) WriteOperatorRegister(addr, data);
      break;
  }
}

void OPM::WriteOperatorRegister(uint32_t addr, uint32_t data) {
  Operator &op = ch_[addr & 7].op[kSlotOrder[(addr >> 3) & 3]];
  switch ((addr >> 5) & 7) {
    case 2: op.SetDT((data >> 4) & 7); op.SetMULTI(data & 15); break;
    case 3: op.SetTL(data & 0x7F, (regtc_ & 0x80) != 0); break;
    case 4: op.SetKS((data >> 6) & 3); op.SetAR((data & 31) * 2); break;
    case 5: op.SetDR((data & 31) * 2); op.SetAMON((data & 0x80) != 0); break;
    case 6: op.SetSR((data & 31) * 2); op.SetDT2((data >> 6) & 3); break;
    case 7: op.SetSL(kSustain[(data >> 4) & 15]); op.SetRR((data & 15) * 4 + 2); break;
    default: break;
  }
}

void OPM::LfoStep1() {
  const LfoWaves &w = lfo_waves();
  if (lfowaveform_ != 3) {
    // Bits 16-23 of the count pick an even entry, so a cycle lasts 2^24 counts. With both depths
    // 0, pml rests at 128 and aml at 0.
    uint32_t c = (lfocount_ >> 15) & 0x1FE;
    chip_.pml = uint32_t(((w.pm[lfowaveform_][c] * int32_t(pmd_)) >> 7) + 128) & 255;
    chip_.aml = uint32_t((w.am[lfowaveform_][c] * int32_t(amd_)) >> 7) & 255;
  } else if ((lfocount_ ^ lfo_count_prev_) & ~((1u << 17) - 1)) {
    // Reached when the count crosses a multiple of 2^17; until then the last level holds, even if
    // a depth register changes.
    int32_t r = (std::rand() / 17) & 255;
    chip_.pml = uint32_t((((r - 128) * int32_t(pmd_)) >> 7) + 128) & 255;
    chip_.aml = uint32_t((r * int32_t(amd_)) >> 7) & 255;
  }
  lfo_count_prev_ = lfocount_;
  lfo_count_++;
  if (!(lfo_count_ & 7)) lfocount_ += lfodcount_;
}

void OPM::NoiseStep() {
  noisecount_ += 2 * chip_.ratio;
  // At ratio 128 each call adds 256, so noise frequency 0 shifts the register once in 16 calls.
  if (noisecount_ >= 4096) {
    uint32_t n = 32 - (noisedelta_ & 31);
    if (n == 1) n = 2;
    noisecount_ -= n * 128;
    if ((noisedelta_ & 31) == 31) noisecount_ -= 7;
    // A zero register would stay zero for good, so the seed must be nonzero.
    noise_ = (noise_ >> 1) ^ ((noise_ & 1) ? 0x8408 : 0);
  }
}

void OPM::MixInto(int32_t *buffer, uint32_t frames) {
  int flags = 0;
  // Channel 0 ends up in bits 14-15 and channel 7 in bits 0-1; the low bit of each pair means
  // render, the high bit asks for the LFO path.
  for (auto &c : ch_) flags = (flags << 2) | c.PrepareOperators();
  // With no channel to render, the LFO and noise counters stand still as well.
  if (!(flags & 0x5555)) return;
  if (reg01_ & 2) flags &= 0x5555;
  const bool lfo = (flags & 0xAAAA) != 0;
  const bool noise = (noisedelta_ & 0x80) != 0;
  for (uint32_t f = 0; f < frames; ++f) {
    // Indexed by a channel's output bits: 1 left, 2 right, 3 both. A channel with 0 is still
    // computed, but its sum is dropped.
    int32_t s[4] = {0, 0, 0, 0};
    LfoStep1();
    for (int i = 0; i < 7; ++i)
      if (flags & (0x4000 >> (2 * i)))
        s[pan_[i]] += lfo ? ch_[i].ComputeSampleLfo() : ch_[i].ComputeSample();
    if (flags & 1) {
      if (noise) {
        NoiseStep();
        s[pan_[7]] += lfo ? ch_[7].ComputeNoiseSampleLfo(noise_) : ch_[7].ComputeNoiseSample(noise_);
      } else {
        s[pan_[7]] += lfo ? ch_[7].ComputeSampleLfo() : ch_[7].ComputeSample();
      }
    }
    int32_t l = s[1] + s[3], r = s[2] + s[3];
    l = l < -65536 ? -65536 : (l > 65535 ? 65535 : l);
    r = r < -65536 ? -65536 : (r > 65535 ? 65535 : r);
    buffer[2 * f] += int32_t((int64_t(l) * fmvolume_) >> 14);
    buffer[2 * f + 1] += int32_t((int64_t(r) * fmvolume_) >> 14);
  }
}

}  // namespace FM
