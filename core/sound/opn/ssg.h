// SSG part of the OPN family (register-compatible with the AY-3-8910 and YM2149): three
// square-wave tone channels, one noise generator, one envelope generator with sixteen
// shapes, a 16-step logarithmic volume per channel and a left/right switch per channel.
// Renders four sub-samples per output frame and adds into a 32-bit stereo buffer.
//
// Registers:
//   0-5   tone period of channels A, B, C (12 bits: low byte, high nibble)
//   6     noise period (5 bits)
//   7     mixer: bits 0-2 tone off A-C, bits 3-5 noise off A-C (a set bit disables)
//   8-10  channel volume: bits 0-3 level, bit 4 follow the envelope
//   11,12 envelope period (16 bits)
//   13    envelope shape (4 bits; every write restarts the envelope)
//   14,15 I/O ports (stored only)
#pragma once
#include <cstdint>

namespace FM {

class SsgUnit {
 public:
  SsgUnit();
  // clock: half the chip clock (tone frequency = clock / (8 x period)).
  void SetClock(uint32_t clock, uint32_t rate);
  void SetLevel(int level);          // 0.5 dB steps; rebuilds the process-wide tables
  void WriteRegister(uint32_t reg, uint32_t data);
  uint32_t ReadRegister(uint32_t reg) const { return reg < 16 ? reg_[reg] : 0; }
  void ResetChip();
  void SetMuteMask(uint32_t mask);   // bit i mutes channel i + 1
  void MuteChannels(uint32_t sides); // bit 2i left, 2i + 1 right of channel i + 1
  void MixInto(int32_t *dest, uint32_t frames);

  uint32_t ToneStep(int ch) const { return speriod_[ch]; }
  uint32_t NoiseStep() const { return nperiod_; }
  uint32_t EnvelopeStep() const { return eperiod_; }
  uint32_t EnvelopeCounter() const { return ecount_; }
  int32_t OutputLevel(int ch) const { return olevel_[ch]; }

  static const int32_t *VolumeTable();

 private:
  void UpdateTone(int ch);
  void UpdateEnvelope();
  void UpdateLevels();

  uint8_t reg_[16] = {};
  const uint32_t *envelope_row_;
  int32_t olevel_[3] = {};
  uint32_t scount_[3] = {}, speriod_[3] = {};
  uint32_t ecount_ = 0, eperiod_ = 0, ncount_ = 0, nperiod_ = 0;
  uint32_t tperiodbase_ = 0, eperiodbase_ = 0, nperiodbase_ = 0;
  uint32_t mask_ = 63;
  uint32_t sides_ = 63;
};

}  // namespace FM
