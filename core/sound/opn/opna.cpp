// OPNA base (six FM channels, LFO, status, ADPCM-B) and the OPNA with its rhythm section.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sound/opn/opn.h"
#include "engine.h"

namespace FM {

namespace {

// level holds attenuation in steps of an eighth of an octave, offset by 32 so that boosts down to
// -32 can be looked up. Step 0 gives 65535, step 8 gives 32767 and step -32 gives 1048575. lfo_am
// is a triangle with its low two bits cleared: 252 at phase 0, 0 at 127 and 128, and 252 again at
// 255.
struct OpnaTables {
  int32_t level[160];
  uint8_t lfo_am[256];
};

const OpnaTables &opna_tables() {
  // Built on first use and constant afterwards, so all chips share one copy.
  static const OpnaTables t = [] {
    OpnaTables s{};
    for (int i = -32; i < 128; ++i)
      s.level[i + 32] = int32_t(65536.0 * std::pow(2.0, -i / 8.0)) - 1;
    for (int c = 0; c < 256; ++c)
      s.lfo_am[c] = uint8_t((c < 128 ? 255 - c * 2 : (c - 128) * 2) & ~3);
    return s;
  }();
  return t;
}

// Bit 3 of the nibble is the sign and the low three bits the size, as the odd number 2n + 1.
constexpr int32_t kAdpcmValue[16] = {1, 3, 5, 7, 9, 11, 13, 15, -1, -3, -5, -7, -9, -11, -13, -15};
// Step size factors in 64ths: small nibbles shrink the step to 57/64, large ones grow it up to
// 153/64. The sign bit makes no difference, hence the repeated half.
constexpr int32_t kAdpcmStep[16] = {57, 57, 57, 57, 77, 102, 128, 153,
                                    57, 57, 57, 57, 77, 102, 128, 153};
constexpr uint32_t kAdpcmMemory = 0x40000;

int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

const int32_t *OPNABase::LevelTable() { return opna_tables().level; }

// ---------------------------------------------------------------------------------------
// OPNABase

OPNABase::OPNABase() {
  opna_tables();
  csmch_ = &ch_[2];
  for (auto &c : ch_) {
    // All six channels point at the one chip_, so the LFO values MixFm stores there reach each of
    // them.
    c.SetChip(&chip_);
    c.SetLfoType(0);
  }
  ch6fm_ = true;
  dacactive_ = false;
  granuality_ = 4;
  deltan_ = 256;
}

bool OPNABase::ChangeRate(uint32_t clock, uint32_t rate) {
  clock_ = clock / 2;
  psgrate_ = rate;
  adplbase_ = rate ? uint32_t(8192.0L * ((long double)clock_ / 72.0L) / rate) : 0;
  adpld_ = uint32_t((uint64_t(deltan_) * adplbase_) >> 16);
  ForcePrescaler();
  lfodcount_ = (reg22_ & 8) ? LfoStepTable()[reg22_ & 7] : 0;
  return true;
}

bool OPNABase::ConfigureCommon() {
  ResetChip();
  // 16384 is unity, since MixFm shifts its product right by 14.
  fmvolume_ = 16384;
  psg_.SetLevel(0);
  for (auto &c : ch_) c.Mute(false);
  psg_.SetMuteMask(0);
  adpcmmute_ = false;
  rhythmmask_ = 0;
  return true;
}

void OPNABase::ResetAdpcm() {
  memaddr_ = 0;
  // 127 is the smallest step size DecodeAdpcmBNibble allows, and a new sample has to start from
  // it.
  adpcmd_ = 127;
  adpcmx_ = 0;
  adpcmplay_ = false;
  adplc_ = 0;
  adpld_ = 256;
}

// Register writes here name the base class explicitly. Derived chips give addresses such as 0x10
// other meanings, and a virtual call would start or stop their ADPCM or rhythm voices. Register
// 0x28 is left out of the loops, so no key mask is written.
void OPNABase::ResetChip() {
  status_ = 0;
  SetPrescaler(0);
  ResetTimers();
  psg_.ResetChip();
  for (uint32_t r = 0x20; r < 0x28; ++r) OPNABase::WriteRegister(r, 0);
  for (uint32_t r = 0x30; r < 0xC0; ++r) OPNABase::WriteRegister(r, 0);
  for (uint32_t r = 0x130; r < 0x1C0; ++r) OPNABase::WriteRegister(r, 0);
  for (uint32_t r = 0x100; r < 0x110; ++r) OPNABase::WriteRegister(r, 0);
  for (uint32_t r = 0x10; r < 0x20; ++r) OPNABase::WriteRegister(r, 0);
  for (int i = 0; i < 6; ++i) {
    // The loops above wrote 0 to the panning registers, which selects neither side; 3 restores
    // both.
    pan_[i] = 3;
    ch_[i].ResetChannel();
  }
  statusmask_ = ~0x1Cu;
  statusnext_ = 0;
  ResetAdpcm();
  lfocount_ = 0;
  // Cleared a second time in case the register writes raised a flag; UpdateInterrupt then drops
  // the interrupt line.
  status_ = 0;
  UpdateInterrupt();
}

// A set bit mutes. Bits 0 to 5 are the FM channels, 6 to 8 the SSG channels, 9 is ADPCM-B and 10
// to 15 are the rhythm or ADPCM-A voices.
void OPNABase::SetMuteMask(uint32_t mask) {
  for (int i = 0; i < 6; ++i) ch_[i].Mute((mask & (1u << i)) != 0);
  psg_.SetMuteMask(mask >> 6);
  adpcmmute_ = (mask & (1u << 9)) != 0;
  rhythmmask_ = (mask >> 10) & 63;
}

// Nothing happens if one of the bits is already up, and masked bits are not stored, so unmasking
// later does not bring back a past event.
void OPNABase::RaiseStatus(uint32_t bits) {
  if (!(status_ & bits)) {
    status_ |= bits & statusmask_;
    UpdateInterrupt();
  }
}

void OPNABase::ClearStatus(uint32_t bits) {
  status_ &= ~bits;
  UpdateInterrupt();
}

void OPNABase::UpdateInterrupt() {
  SignalInterrupt((status_ & statusmask_ & reginterrupt_) != 0);
}

// The result is taken before statusnext_ is merged, so an end flag noted by a memory transfer
// shows again on the following read. Bit 3 reads as ready unless masked; bit 5 reports playback
// and is added after the mask, so it cannot be hidden.
uint32_t OPNABase::ReadExtendedStatus() {
  uint32_t r = ((status_ | 8) & statusmask_) | (adpcmplay_ ? 0x20 : 0);
  status_ |= statusnext_;
  statusnext_ = 0;
  return r;
}

void OPNABase::WriteRegister(uint32_t addr, uint32_t data) {
  addr &= 0x1FF;
  data &= 0xFF;
  uint32_t c = addr & 3;
  // The second register bank addresses channels 3 to 5 with the same low bits.
  uint32_t bank = (addr & 0x100) ? 3 : 0;
  switch (addr) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
      psg_.WriteRegister(addr, data);
      return;
    case 0x22:
      // The LFO phase restarts only when the enable bit changes; a new speed alone keeps the
      // phase.
      if ((data ^ reg22_) & 8) lfocount_ = 0;
      reg22_ = uint8_t(data);
      lfodcount_ = (data & 8) ? LfoStepTable()[data & 7] : 0;
      return;
    case 0x24: case 0x25: SetTimerA(addr, data); return;
    case 0x26: SetTimerB(data); return;
    case 0x27: WriteTimerControl(data); return;
    case 0x28:
      // The low two bits pick the channel within a group of three, with 3 naming none, and bit 2
      // picks the group. Data 0xF5 gives 1 + 3 = channel 4 with all four operators keyed.
      if ((data & 3) != 3) ch_[(data & 3) + ((data & 4) ? 3 : 0)].ApplyKeyMask(data >> 4);
      return;
    case 0x29: reginterrupt_ = data; return;
    case 0x2D: case 0x2E: case 0x2F: SetPrescaler(addr - 0x2D); return;
    // The low byte completes the pitch: the high part must have been written before, because it is
    // only latched and changes nothing by itself.
    case 0xA0: case 0xA1: case 0xA2: case 0x1A0: case 0x1A1: case 0x1A2: {
      uint32_t n = c + bank;
      fnum_[n] = data + fnum2_[n] * 256u;
      ch_[n].SetBlockFnum(fnum_[n]);
      return;
    }
    case 0xA4: case 0xA5: case 0xA6: case 0x1A4: case 0x1A5: case 0x1A6:
      fnum2_[c + bank] = uint8_t(data);
      return;
    // Separate operator pitches of channel 3, latched the same way in slots 6 to 8 of fnum2_.
    // MixFm applies them.
    case 0xA8: case 0xA9: case 0xAA: fnum3_[c] = data + fnum2_[c + 6] * 256u; return;
    case 0xAC: case 0xAD: case 0xAE: fnum2_[c + 6] = uint8_t(data); return;
    case 0xB0: case 0xB1: case 0xB2: case 0x1B0: case 0x1B1: case 0x1B2:
      ch_[c + bank].SetFB((data >> 3) & 7);
      ch_[c + bank].SelectAlgorithm(data & 7);
      return;
    case 0xB4: case 0xB5: case 0xB6: case 0x1B4: case 0x1B5: case 0x1B6:
      pan_[c + bank] = uint8_t((data >> 6) & 3);
      ch_[c + bank].SetMS(data);
      return;
    default:
      // Low bits of 3 name no channel, so those addresses are ignored.
      if (c < 3) WriteOperatorParameter(ch_[c + bank], addr, data);
      return;
  }
}

void OPNABase::MixFm(int32_t *buffer, uint32_t frames) {
  if (fmvolume_ <= 0) return;
  // In the special modes of channel 3 each operator has its own pitch, the fourth taking the
  // channel's normal one. Setting the pitches at each mix lets a change of mode or of fnum3_ take
  // effect without extra work in WriteRegister.
  if (regtc_ & 0xC0) {
    csmch_->op[0].SetBlockFnum(fnum3_[1]);
    csmch_->op[1].SetBlockFnum(fnum3_[2]);
    csmch_->op[2].SetBlockFnum(fnum3_[0]);
    csmch_->op[3].SetBlockFnum(fnum_[2]);
  } else {
    csmch_->SetBlockFnum(fnum_[2]);
  }
  // Two bits per channel, channel 0 lowest: the lower bit says that it sounds, the upper one that
  // it needs the LFO.
  int flags = ((ch_[2].PrepareOperators() << 2) | ch_[1].PrepareOperators()) << 2;
  flags |= ch_[0].PrepareOperators();
  // Bit 7 of register 0x29 enables channels 4 to 6; without it they are not even prepared.
  if (reginterrupt_ & 0x80) {
    int hi = ch_[5].PrepareOperators() << 2;
    hi = (hi | ch_[4].PrepareOperators()) << 2;
    hi |= ch_[3].PrepareOperators();
    flags |= hi << 6;
  }
  if (!(reg22_ & 8)) flags &= 0x555;
  // 0xC00 is the bit pair of the sixth channel, whose place the DAC has taken.
  if (!ch6fm_) flags &= ~0xC00;
  // With nothing sounding, the frame loop is skipped and the LFO phase stands still.
  if (!(flags & 0x555)) return;
  const uint8_t *lfo_am = opna_tables().lfo_am;
  for (uint32_t f = 0; f < frames; ++f) {
    // Sums are indexed by panning: 1 is right, 2 left, 3 both. Entry 0 collects channels sent to
    // neither side and is never read.
    int32_t s[4] = {0, 0, 0, 0};
    // One channel using the LFO is enough to put all sounding channels on the LFO path.
    if (flags & 0xAAA) {
      // The phase is an 8-bit number above 15 fraction bits, and it advances once per frame.
      uint32_t c = (lfocount_ >> 15) & 255;
      chip_.pml = c;
      chip_.aml = lfo_am[c];
      lfocount_ += lfodcount_;
      for (int i = 0; i < 6; ++i)
        if (flags & (1 << (2 * i))) s[pan_[i]] += ch_[i].ComputeSampleLfo();
    } else {
      for (int i = 0; i < 6; ++i)
        if (flags & (1 << (2 * i))) s[pan_[i]] += ch_[i].ComputeSample();
    }
    // FM is limited to 16 bits before the volume is applied and before it is added to the other
    // sections.
    int32_t l = clampi(s[2] + s[3], -32768, 32767);
    int32_t r = clampi(s[1] + s[3], -32768, 32767);
    buffer[2 * f] += int32_t((int64_t(l) * fmvolume_) >> 14);
    buffer[2 * f + 1] += int32_t((int64_t(r) * fmvolume_) >> 14);
  }
}

// ---------------------------------------------------------------------------------------
// ADPCM-B

void OPNABase::WriteAdpcmBRegister(uint32_t reg, uint32_t data) {
  data &= 0xFF;
  switch (reg) {
    case 0x00:
      // A start while already playing does not rewind the sample. The stop bit is tested
      // afterwards, so it wins when both are set.
      if ((data & 0x80) && !adpcmplay_) {
        adpcmplay_ = true;
        memaddr_ = startaddr_;
        adpcmx_ = 0;
        adpcmd_ = 127;
        adplc_ = 0;
      }
      if (data & 1) adpcmplay_ = false;
      control1_ = uint8_t(data);
      break;
    case 0x01:
      control2_ = uint8_t(data);
      granuality_ = (data & 2) ? 1 : 4;
      break;
    case 0x02: case 0x03:
      adpcmreg_[reg - 0x02] = uint8_t(data);
      // Addresses have four fraction bits below the byte, so one register unit is 4 bytes in byte
      // mode. With the 1-bit layout a byte takes 2 units instead of 16, which makes it 32 bytes.
      startaddr_ = (adpcmreg_[1] * 256u + adpcmreg_[0]) << 6;
      memaddr_ = startaddr_;
      break;
    case 0x04: case 0x05:
      adpcmreg_[reg - 0x04 + 2] = uint8_t(data);
      // The added 1 makes the stop address exclusive: the block named by the register is still
      // played.
      stopaddr_ = (adpcmreg_[3] * 256u + adpcmreg_[2] + 1) << 6;
      break;
    case 0x08:
      if ((control1_ & 0x60) == 0x60) WriteAdpcmMemory(data);
      break;
    case 0x09: case 0x0A: {
      adpcmreg_[reg - 0x09 + 4] = uint8_t(data);
      uint32_t d = adpcmreg_[5] * 256u + adpcmreg_[4];
      // Deltas below 256 are raised to 256, which sets the slowest playback rate.
      deltan_ = d < 256 ? 256 : d;
      adpld_ = uint32_t((uint64_t(deltan_) * adplbase_) >> 16);
      break;
    }
    case 0x0B:
      adpcmlevel_ = int32_t(data);
      // Full level 255 at the default volume gives 4080, about half of the 8192 by which MixAdpcm
      // divides; its sum of two samples makes up the other half.
      adpcmvolume_ = int32_t((int64_t(adpcmvol_) * adpcmlevel_) >> 12);
      break;
    case 0x0C: case 0x0D:
      adpcmreg_[reg - 0x0C + 6] = uint8_t(data);
      limitaddr_ = (adpcmreg_[7] * 256u + adpcmreg_[6] + 1) << 6;
      break;
    case 0x10:
      // Bit 7 clears all flags and leaves the mask alone; without it the low five bits become the
      // new mask.
      if (data & 0x80) {
        status_ = 0;
        UpdateInterrupt();
      } else {
        statusmask_ = ~(data & 0x1F);
      }
      break;
    default: break;
  }
}

void OPNABase::WriteAdpcmMemory(uint32_t data) {
  if (!adpcmbuf_) return;
  // 1-bit layout: bit k of the data goes to the block at k x 0x8000, and all eight land on the
  // same bit number. At memaddr_ 0x26 that is bit 3 of byte 2 in each block. DecodeAdpcmB and
  // ReadAdpcmMemory depend on this same layout.
  if (control2_ & 2) {
    uint32_t p = (memaddr_ >> 4) & 0x7FFF;
    uint32_t bank = (memaddr_ >> 1) & 7;
    uint8_t bit = uint8_t(1u << bank);
    for (uint32_t k = 0; k < 8; ++k) {
      uint32_t i = p + k * 0x8000;
      if (i < adpcmsize_)
        adpcmbuf_[i] = uint8_t((adpcmbuf_[i] & ~bit) | (((data >> k) & 1) << bank));
    }
    memaddr_ += 2;
  } else {
    uint32_t i = (memaddr_ >> 4) & 0x3FFFF;
    if (i < adpcmsize_) adpcmbuf_[i] = uint8_t(data);
    memaddr_ += 16;
  }
  // The test is for equality and works because the address moves by whole bytes. statusnext_ makes
  // the end flag reappear after the next status read.
  if (memaddr_ == stopaddr_) {
    RaiseStatus(4);
    statusnext_ = 0x04;
    memaddr_ &= 0x3FFFFF;
  }
  if (memaddr_ == limitaddr_) memaddr_ = 0;
  RaiseStatus(8);
}

uint32_t OPNABase::ReadAdpcmMemory() {
  uint32_t data = 0;
  if (control2_ & 2) {
    uint32_t p = (memaddr_ >> 4) & 0x7FFF;
    uint32_t bank = (memaddr_ >> 1) & 7;
    for (uint32_t k = 0; k < 8; ++k) data |= ((AdpcmByte(p + k * 0x8000) >> bank) & 1u) << k;
    memaddr_ += 2;
  } else {
    data = AdpcmByte((memaddr_ >> 4) & 0x3FFFF);
    memaddr_ += 16;
  }
  if (memaddr_ == stopaddr_) {
    RaiseStatus(4);
    statusnext_ = 0x04;
    memaddr_ &= 0x3FFFFF;
  }
  if (memaddr_ == limitaddr_) memaddr_ = 0;
  // Unlike a write, a read reports ready only while data remains before the stop address.
  if (memaddr_ < stopaddr_) RaiseStatus(8);
  return data;
}

// A two-byte pipeline: the byte fetched now goes into the upper half and comes out two reads
// later. Starting from an empty buffer the first two reads return 0 and the third the first byte
// of memory. Memory is touched only in read mode.
uint32_t OPNABase::ReadAdpcmData() {
  uint32_t r = adpcmreadbuf_ & 0xFF;
  adpcmreadbuf_ >>= 8;
  if ((control1_ & 0x60) == 0x20) adpcmreadbuf_ |= ReadAdpcmMemory() << 8;
  return r;
}

int32_t OPNABase::DecodeAdpcmBNibble(uint32_t n) {
  n &= 15;
  // The sample uses the old step size, so it must be updated before adpcmd_. From 0 and 127,
  // nibble 7 adds 15 x 127 / 8 = 238 and raises the step to 127 x 153 / 64 = 303.
  adpcmx_ = clampi(adpcmx_ + kAdpcmValue[n] * adpcmd_ / 8, -32768, 32767);
  adpcmd_ = clampi(adpcmd_ * kAdpcmStep[n] / 64, 127, 24576);
  return adpcmx_;
}

// Decodes one nibble per call, high one first. The call for the high nibble returns early, so the
// stop and limit tests run only on byte boundaries. A sample that ends without repeat clears
// adpcmplay_, which the caller has to test after each call.
int32_t OPNABase::DecodeAdpcmB() {
  if (granuality_ <= 0) {
    uint8_t b = AdpcmByte((memaddr_ >> 1) & adpcmmask_);
    memaddr_++;
    if (memaddr_ & 1) return DecodeAdpcmBNibble(b >> 4);
    DecodeAdpcmBNibble(b & 15);
  } else if (control2_ & 2) {
    // The high nibble lies in the upper four blocks, hence 0x20000 while the lowest address bit is
    // 0.
    uint32_t q = ((memaddr_ >> 4) & 0x7FFF) + ((memaddr_ & 1) ? 0 : 0x20000);
    uint32_t bank = (memaddr_ >> 1) & 7;
    uint32_t n = (((AdpcmByte(q + 0x18000) >> bank) & 1) << 3) |
                 (((AdpcmByte(q + 0x10000) >> bank) & 1) << 2) |
                 (((AdpcmByte(q + 0x08000) >> bank) & 1) << 1) |
                 ((AdpcmByte(q) >> bank) & 1);
    memaddr_++;
    if (memaddr_ & 1) return DecodeAdpcmBNibble(n);
    DecodeAdpcmBNibble(n);
  } else {
    uint8_t b = AdpcmByte((memaddr_ >> 4) & 0x3FFFF);
    memaddr_ += 8;
    if (memaddr_ & 8) return DecodeAdpcmBNibble(b >> 4);
    DecodeAdpcmBNibble(b & 15);
  }
  if (memaddr_ == stopaddr_) {
    // On repeat the last sample is returned before the decoder restarts, since the new pass has to
    // begin from the initial predictor and step.
    if (control1_ & 0x10) {
      memaddr_ = startaddr_;
      int32_t data = adpcmx_;
      adpcmx_ = 0;
      adpcmd_ = 127;
      return data;
    }
    memaddr_ &= adpcmmask_;
    RaiseStatus(adpcmnotice_);
    adpcmplay_ = false;
  }
  if (memaddr_ == limitaddr_) memaddr_ = 0;
  return adpcmx_;
}

void OPNABase::MixAdpcm(int32_t *dest, uint32_t frames) {
  const int32_t lmask = ((control2_ & 0x80) && !adpcmmute_) ? -1 : 0;
  const int32_t rmask = ((control2_ & 0x40) && !adpcmmute_) ? -1 : 0;
  // Each output point is the sum of two neighbouring scaled samples, a simple smoothing. apout0_
  // keeps the point before it for interpolation.
  auto source_step = [&] {
    apout0_ = apout1_;
    int32_t s = int32_t((int64_t(DecodeAdpcmB()) * adpcmvolume_) >> 13);
    apout1_ = adpcmout_ + s;
    adpcmout_ = s;
  };
  if (adpcmplay_) {
    // Source no faster than the output: interpolate linearly. adplc_ falls from 8192 to 0 and is
    // the weight of the older point; below 0 the next sample is decoded. With a step of 4096 every
    // second frame lies halfway between two points.
    if (adpld_ <= 8192) {
      const int32_t step = int32_t(adpld_);
      for (; frames > 0; --frames) {
        if (adplc_ < 0) {
          adplc_ += 8192;
          source_step();
          if (!adpcmplay_) break;
        }
        int32_t o = int32_t((int64_t(adplc_) * apout0_ + int64_t(8192 - adplc_) * apout1_) >> 13);
        dest[0] += o & lmask;
        dest[1] += o & rmask;
        dest += 2;
        adplc_ -= step;
      }
      // The sample ended inside this buffer, so the last point is ramped to zero instead of being
      // cut off.
      for (; frames > 0 && apout0_; --frames) {
        if (adplc_ < 0) {
          apout0_ = apout1_;
          apout1_ = 0;
          adplc_ += 8192;
        }
        int32_t o = int32_t((int64_t(adplc_) * apout1_) >> 13);
        dest[0] += o & lmask;
        dest[1] += o & rmask;
        dest += 2;
        adplc_ -= step;
      }
    } else {
      // Source faster than the output: average all points that fall within a frame. -t is the
      // length of one point in 1/8192 frame; adpld_ = 16384 gives 4096, so each frame averages two
      // points. The part of a point that reaches past the frame is carried in adplc_ and opens the
      // next sum.
      const int32_t t = int32_t(-67108864 / int64_t(adpld_));
      for (; frames > 0; --frames) {
        int64_t s = int64_t(apout0_) * (8192 + adplc_);
        bool ended = false;
        while (adplc_ < 0) {
          source_step();
          if (!adpcmplay_) {
            ended = true;
            break;
          }
          s -= int64_t(apout0_) * (adplc_ > t ? adplc_ : t);
          adplc_ -= t;
        }
        if (ended) break;
        adplc_ -= 8192;
        int32_t o = int32_t(s >> 13);
        dest[0] += o & lmask;
        dest[1] += o & rmask;
        dest += 2;
      }
    }
  }
  // A later start must not interpolate from the previous sample.
  if (!adpcmplay_) {
    apout0_ = apout1_ = adpcmout_ = 0;
    adplc_ = 0;
  }
}

// ---------------------------------------------------------------------------------------
// OPNA

OPNA::OPNA() {
  for (auto &r : rhythm_) r = Rhythm();
  rhythmtvol_ = 0;
  adpcmmask_ = 0x3FFFF;
  adpcmnotice_ = 4;
  csmch_ = &ch_[2];
}

// The sample RAM belongs to this object and comes from calloc, so it needs free.
OPNA::~OPNA() { std::free(adpcmbuf_); }

bool OPNA::Configure(uint32_t clock, uint32_t rate, uint32_t, uint32_t) {
  // The internal clock is clock / 2 / 12 / (6, 3 or 2 by prescaler).
  if (!rate || clock / 144 == 0 || clock / 48 >= (1u << 24)) return false;
  // Provisional rate for the first step calculation; ChangeRate below replaces the steps with
  // those for the real rate.
  ratefield_ = 8000;
  DecodeRhythmSamples();
  // Allocated on the first call only, so later calls keep the contents of the sample RAM.
  if (!adpcmbuf_) {
    adpcmbuf_ = static_cast<uint8_t *>(std::calloc(kAdpcmMemory, 1));
    if (!adpcmbuf_) return false;
    adpcmsize_ = kAdpcmMemory;
  }
  ChangeRate(clock, rate);
  ConfigureCommon();
  ResetChip();
  SetAdpcmLevel(0);
  SetRhythmTotalLevel(0);
  for (int i = 0; i < 6; ++i) SetRhythmLevel(i, 0);
  return true;
}

bool OPNA::ChangeRate(uint32_t clock, uint32_t rate) {
  OPNABase::ChangeRate(clock, rate);
  ratefield_ = rate;
  // Playback positions have 10 fraction bits, so 1024 advances one recorded sample per frame.
  for (auto &r : rhythm_) r.step = rate ? r.rate * 1024 / rate : 0;
  return true;
}

bool OPNA::DecodeRhythmSamples() {
  for (int i = 0; i < 6; ++i) {
    RhythmSound s = RhythmRecording(i);
    Rhythm &r = rhythm_[i];
    r.sample = s.samples;
    r.rate = QZ_RATE;
    r.step = ratefield_ ? r.rate * 1024 / ratefield_ : 0;
    // A position at the end means silent, so no voice sounds before its first key-on.
    r.pos = r.size = s.count * 1024;
  }
  return true;
}

void OPNA::ResetChip() {
  // Bit 7 is clear, so channels 4 to 6 stay silent until the program sets it through register
  // 0x29.
  reginterrupt_ = 0x1F;
  rhythmkey_ = 0;
  limitaddr_ = 0x3FFFF;
  OPNABase::ResetChip();
}

void OPNA::SetAdpcmLevel(int level) {
  if (level >= 20) adpcmvol_ = 207243;
  else if (level <= -192) adpcmvol_ = 0;
  else adpcmvol_ = int32_t(65536.0 * std::pow(10.0, level / 40.0));
  // Recomputed here so that a new volume is heard without another write to the level register.
  adpcmvolume_ = int32_t((int64_t(adpcmvol_) * adpcmlevel_) >> 12);
}

// Turns half-decibel units into table steps of about 0.75 dB with the sign reversed: -6 gives an
// attenuation of 4.
void OPNA::SetRhythmTotalLevel(int level) { rhythmtvol_ = level >= 20 ? -13 : -(level * 2 / 3); }

void OPNA::SetRhythmLevel(int voice, int level) {
  rhythm_[voice].volume = level >= 20 ? -13 : -(level * 2 / 3);
}

void OPNA::WriteRegister(uint32_t addr, uint32_t data) {
  addr &= 0x1FF;
  data &= 0xFF;
  switch (addr) {
    case 0x10:
      // Bit 7 clear keys voices on and rewinds them, even if they are still playing; bit 7 set
      // stops the voices named.
      if (!(data & 0x80)) {
        rhythmkey_ |= uint8_t(data & 0x3F);
        for (int i = 0; i < 6; ++i)
          if (data & (1u << i)) rhythm_[i].pos = 0;
      } else {
        rhythmkey_ &= uint8_t(~data);
      }
      return;
    case 0x11: rhythmtl_ = int8_t(~data & 63); return;
    case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x1C: case 0x1D: {
      Rhythm &r = rhythm_[addr & 7];
      r.pan = uint8_t((data >> 6) & 3);
      r.level = int8_t(~data & 31);
      return;
    }
    case 0x29: reginterrupt_ = data; return;
    case 0x100: case 0x101: case 0x102: case 0x103: case 0x104: case 0x105:
    case 0x108: case 0x109: case 0x10A: case 0x10B: case 0x10C: case 0x10D:
      WriteAdpcmBRegister(addr - 0x100, data);
      return;
    case 0x110: WriteAdpcmBRegister(0x10, data); return;
    default: OPNABase::WriteRegister(addr, data); return;
  }
}

uint32_t OPNA::ReadRegister(uint32_t addr) {
  if (addr < 16) return psg_.ReadRegister(addr);
  // This read has side effects: it advances the data pipeline and, in read mode, the memory
  // address.
  if (addr == 0x108) return ReadAdpcmData();
  if (addr == 0xFF) return 1;
  return 0;
}

void OPNA::MixRhythm(int32_t *buffer, uint32_t frames) {
  if (rhythmtvol_ >= 128 || !rhythm_[0].sample || !(rhythmkey_ & 0x3F)) return;
  const int32_t *level = opna_tables().level;
  for (int i = 0; i < 6; ++i) {
    Rhythm &r = rhythm_[i];
    if (!(rhythmkey_ & (1u << i)) || !r.sample) continue;
    int32_t db = clampi(r.volume + rhythmtvol_ + rhythmtl_ + r.level, -31, 127);
    int32_t vol = level[db + 32] >> 4;
    int32_t lmask = (r.pan & 2) ? -1 : 0;
    int32_t rmask = (r.pan & 1) ? -1 : 0;
    // Muting clears only the output, so the voice still advances and is in the right place when
    // unmuted.
    if (rhythmmask_ & (1u << i)) lmask = rmask = 0;
    int32_t *dest = buffer;
    // A finished voice keeps its key bit; this bound is what ends it.
    for (uint32_t f = 0; f < frames && r.pos < r.size; ++f) {
      int32_t s = (r.sample[r.pos >> 10] * vol) >> 12;
      r.pos += r.step;
      dest[0] += s & lmask;
      dest[1] += s & rmask;
      dest += 2;
    }
  }
}

void OPNA::MixInto(int32_t *buffer, uint32_t frames) {
  MixFm(buffer, frames);
  psg_.MixInto(buffer, frames);
  MixAdpcm(buffer, frames);
  MixRhythm(buffer, frames);
}

// ---------------------------------------------------------------------------------------
// The rhythm recordings: synthesised once, deterministically. Each voice is a decaying
// tone, noise or both, normalised to a peak of 24000.

namespace {

struct RhythmBank {
  int16_t *voice[6];
  uint32_t count[6];
};

const RhythmBank &rhythm_bank() {
  static const RhythmBank bank = [] {
    static constexpr uint32_t kCounts[6] = {3696, 3240, 28640, 3096, 6912, 1380};
    // The size must stay the sum of kCounts, because the voices are packed one after another.
    static int16_t store[3696 + 3240 + 28640 + 3096 + 6912 + 1380];
    RhythmBank b{};
    int16_t *p = store;
    uint32_t seed = 0x2545F491u;
    // All voices draw from one noise sequence, so changing the length or order of an earlier voice
    // alters the later ones. The upper 24 bits of the seed are scaled to the range from -1 up to
    // just below 1.
    auto noise = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return double(int32_t(seed >> 8) - (1 << 23)) / double(1 << 23);
    };
    for (int v = 0; v < 6; ++v) {
      const uint32_t n = kCounts[v];
      double *tmp = new double[n];
      double phase = 0, prev = 0, peak = 0;
      for (uint32_t i = 0; i < n; ++i) {
        double t = double(i) / double(QZ_RATE), x = 0;
        switch (v) {
          case 0:  // bass drum: a sine falling from 150 Hz to 50 Hz
            // The phase is accumulated because the frequency changes with each sample.
            phase += 2 * M_PI * (50 + 100 * std::exp(-t * 40)) / double(QZ_RATE);
            x = std::sin(phase) * std::exp(-t * 30);
            break;
          case 1:  // snare: 190 Hz tone under noise
            phase += 2 * M_PI * 190 / double(QZ_RATE);
            x = (0.5 * std::sin(phase) + 0.7 * noise()) * std::exp(-t * 40);
            break;
          case 2: {  // top cymbal: differenced noise, long decay
            double w = noise();
            x = (w - prev) * std::exp(-t * 6);
            prev = w;
            break;
          }
          case 3: {  // hi-hat: differenced noise, short decay
            double w = noise();
            x = (w - prev) * std::exp(-t * 60);
            prev = w;
            break;
          }
          case 4:  // tom: a sine falling from 260 Hz to 140 Hz
            phase += 2 * M_PI * (140 + 120 * std::exp(-t * 25)) / double(QZ_RATE);
            x = std::sin(phase) * std::exp(-t * 18);
            break;
          default:  // rim shot: 1700 Hz click
            phase += 2 * M_PI * 1700 / double(QZ_RATE);
            x = (std::sin(phase) + 0.3 * noise()) * std::exp(-t * 150);
            break;
        }
        tmp[i] = x;
        if (std::fabs(x) > peak) peak = std::fabs(x);
      }
      // A second pass is needed because the peak is known only once the whole voice exists. A
      // silent voice avoids the division by zero.
      for (uint32_t i = 0; i < n; ++i)
        p[i] = int16_t(std::lround(peak > 0 ? tmp[i] * 24000.0 / peak : 0));
      delete[] tmp;
      b.voice[v] = p;
      b.count[v] = n;
      p += n;
    }
    return b;
  }();
  return bank;
}

}  // namespace

// voice must be 0 to 5. The samples lie in static storage and must not be freed.
RhythmSound RhythmRecording(int voice) {
  const RhythmBank &b = rhythm_bank();
  return {b.voice[voice], b.count[voice]};
}

}  // namespace FM
