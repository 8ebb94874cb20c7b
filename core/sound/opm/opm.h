// OPM (YM2151) on the shared FM voice: eight four-operator channels with key code and
// key fraction pitch, an LFO with four waveforms (saw, square, triangle, noise), the noise
// generator on channel 8, CSM key-on from timer A and left/right output selection.
// Configure (clock, rate) -> success, ResetChip, WriteRegister, MixInto (adds into a 32-bit
// stereo buffer, never clears or saturates it).
//
// Registers:
//   0x01 test (bit 1: LFO reset and hold)   0x08 key on (bits 0-2 channel, 3-6 operators)
//   0x0F noise (bit 7 on, bits 0-4 frequency)  0x10-0x12 timers A, B   0x14 timer control
//   0x18 LFO frequency   0x19 bit 7 set: PM depth, clear: AM depth   0x1B waveform (bits 0-1)
//   0x20-0x27 bits 6-7 output (left, right), FB, algorithm   0x28-0x2F key code
//   0x30-0x37 key fraction (bits 2-7)   0x38-0x3F PMS (4-6), AMS (0-1)
//   0x40-0xFF per operator (slots M1, M2, C1, C2): DT/MUL, TL, KS/AR, AM/D1R, DT2/D2R, D1L/RR
#pragma once
#include <cstdint>

#include "sound/fm/fm.h"

namespace FM {

class OPM : public Timer {
 public:
  OPM();
  bool Configure(uint32_t clock, uint32_t rate);
  bool ChangeRate(uint32_t clock, uint32_t rate);
  void ResetChip();
  void WriteRegister(uint32_t addr, uint32_t data);
  void MixInto(int32_t *buffer, uint32_t frames);
  void SetLevel(int level) { fmvolume_ = LevelFromHalfDb(level); }
  void SetMuteMask(uint32_t mask);

  FmChannel &Channel(int i) { return ch_[i]; }
  const ChipState &Chip() const { return chip_; }
  uint32_t LfoCounter() const { return lfocount_; }
  uint32_t LfoStep() const { return lfodcount_; }
  uint32_t Noise() const { return noise_; }
  uint32_t NoiseCounter() const { return noisecount_; }
  uint32_t PmDepth() const { return pmd_; }
  uint32_t AmDepth() const { return amd_; }
  void NoiseStep();
  void LfoStep1();

 protected:
  void RaiseStatus(uint32_t bits) override;
  void ClearStatus(uint32_t bits) override;
  void OnTimerA() override;
  virtual void SignalInterrupt(bool) {}

 private:
  void RebuildTimeTable();
  void WriteOperatorRegister(uint32_t addr, uint32_t data);

  int32_t fmvolume_ = 16384;
  uint32_t clock_ = 0, rate_ = 0, pcmrate_ = 0;
  ChipState chip_;
  uint32_t lfocount_ = 0, lfodcount_ = 0, lfo_count_ = 0, lfo_count_prev_ = ~0u;
  uint32_t lfowaveform_ = 0, pmd_ = 0, amd_ = 0, lfofreq_ = 0;
  uint32_t noise_ = 12345, noisecount_ = 0, noisedelta_ = 0;
  uint32_t reg01_ = 0;
  uint8_t kc_[8] = {}, kf_[8] = {}, pan_[8] = {};
  FmChannel ch_[8];
};

}  // namespace FM
