// The OPN family on the shared FM voice: OPNBase (prescaler, operator registers, CSM, SSG),
// OPN (YM2203: three FM channels, no LFO, SSG), OPNABase (six FM channels with LFO, the
// second register bank, status masks and the ADPCM-B unit), OPNA (YM2608: adds the rhythm
// section), OPN2 (YM2612: the DAC replaces channel 6; SSG and ADPCM-B not mixed) and OPNB
// (YM2610: ADPCM-A voices and ADPCM-B from caller-given sample memories).
// FM::OPN2 is not core/sound/ym2612/ nor the SSG core/sound/ay8910/: these chips share
// this family's operator, prescaler and mixing rules, which the Mega Drive chip does not.
//
// Every chip: Configure (clock, rate, ...) -> success, ResetChip, WriteRegister (address
// 0x000-0x1FF: bit 8 selects the second bank), MixInto (32-bit stereo buffer, frames),
// which adds and never clears or saturates.
//
// Main registers (bank 0; bank 1 repeats 0x30-0xB6 for channels 4-6):
//   0x00-0x0F SSG            0x22 LFO (bit 3 on, bits 0-2 rate)
//   0x24-0x27 timers, CSM    0x28 key on (bits 4-7 operators, bit 2 channels 4-6)
//   0x29 interrupt enable (OPNA: bit 7 enables channels 4-6)
//   0x2D-0x2F prescaler      0x30-0x9E operator registers (DT/MUL, TL, KS/AR, AM/DR,
//   SR, SL/RR, SSG-EG)       0xA0-0xAE F-numbers (high byte latched in 0xA4-0xA6, 0xAC-0xAE)
//   0xB0-0xB2 FB/algorithm   0xB4-0xB6 output select (bits 6-7), AMS/PMS
// OPNA: 0x10 rhythm key (bit 7 dump), 0x11 rhythm total level, 0x18-0x1D voice pan/level,
//   0x100-0x10D and 0x110 ADPCM-B. OPN2: 0x2A DAC byte, 0x2B DAC enable.
#pragma once
#include <cstdint>

#include "sound/fm/fm.h"
#include "sound/opn/ssg.h"

namespace FM {

class OPNBase : public Timer {
 public:
  OPNBase();
  void SetLevel(int level) { fmvolume_ = LevelFromHalfDb(level); }
  SsgUnit &Ssg() { return psg_; }
  const ChipState &Chip() const { return chip_; }
  uint8_t Prescale() const { return prescale_; }
  virtual void ResetChip();
  bool StoreClockRate(uint32_t clock, uint32_t rate);

 protected:
  void SetPrescaler(uint32_t p);
  void ForcePrescaler();
  void WriteOperatorParameter(FmChannel &ch, uint32_t addr, uint32_t data);
  void OnTimerA() override;

  int32_t fmvolume_ = 16384;
  uint32_t clock_ = 0, rate_ = 0, psgrate_ = 0;
  FmChannel *csmch_ = nullptr;
  uint8_t prescale_ = 0;
  ChipState chip_;
  SsgUnit psg_;
};

// The process-wide LFO step table (the last prescaler application wins).
const uint32_t *LfoStepTable();

class OPN : public OPNBase {
 public:
  OPN();
  bool Configure(uint32_t clock, uint32_t rate);
  bool ChangeRate(uint32_t clock, uint32_t rate);
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t data);
  uint32_t ReadRegister(uint32_t addr) const;
  void MixInto(int32_t *buffer, uint32_t frames);
  void SetOutputMask(uint32_t value);
  void SetMuteMask(uint32_t mask);
  FmChannel &Channel(int i) { return ch_[i]; }

 protected:
  void RaiseStatus(uint32_t bits) override;
  void ClearStatus(uint32_t bits) override;
  virtual void SignalInterrupt(bool) {}

 private:
  uint32_t fnum_[3] = {}, fnum3_[3] = {};
  uint8_t fnum2_[6] = {};
  FmChannel ch_[3];
  uint8_t fm_mask_ = 3;
};

class OPNABase : public OPNBase {
 public:
  OPNABase();
  bool ChangeRate(uint32_t clock, uint32_t rate);
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t data);
  void MixFm(int32_t *buffer, uint32_t frames);
  void MixAdpcm(int32_t *buffer, uint32_t frames);
  void SetMuteMask(uint32_t mask);
  uint32_t ReadExtendedStatus();
  FmChannel &Channel(int i) { return ch_[i]; }
  // ADPCM-B observers.
  bool AdpcmPlaying() const { return adpcmplay_; }
  uint32_t AdpcmStep() const { return adpld_; }
  uint32_t AdpcmBaseStep() const { return adplbase_; }
  uint32_t AdpcmDeltaN() const { return deltan_; }
  uint32_t AdpcmAddress() const { return memaddr_; }
  int32_t AdpcmX() const { return adpcmx_; }
  int32_t AdpcmD() const { return adpcmd_; }
  uint32_t Status() const { return status_; }

  static const int32_t *LevelTable();  // index -32..127 at [i + 32]

 protected:
  bool ConfigureCommon();
  void RaiseStatus(uint32_t bits) override;
  void ClearStatus(uint32_t bits) override;
  virtual void SignalInterrupt(bool) {}
  void UpdateInterrupt();
  void WriteAdpcmBRegister(uint32_t reg, uint32_t data);
  void WriteAdpcmMemory(uint32_t data);
  uint32_t ReadAdpcmMemory();
  uint32_t ReadAdpcmData();
  int32_t DecodeAdpcmBNibble(uint32_t n);
  int32_t DecodeAdpcmB();
  uint8_t AdpcmByte(uint32_t index) const {
    return adpcmbuf_ && index < adpcmsize_ ? adpcmbuf_[index] : 0;
  }
  void ResetAdpcm();

  uint8_t pan_[6] = {};
  uint8_t fnum2_[9] = {};
  uint8_t reg22_ = 0;
  uint32_t reginterrupt_ = 0;
  uint32_t statusmask_ = 0, statusnext_ = 0;
  uint32_t lfocount_ = 0, lfodcount_ = 0;
  uint32_t fnum_[6] = {}, fnum3_[3] = {};

  // ADPCM-B
  uint8_t *adpcmbuf_ = nullptr;
  uint32_t adpcmsize_ = 0;
  uint32_t adpcmmask_ = 0;
  uint32_t adpcmnotice_ = 0;
  uint32_t startaddr_ = 0, stopaddr_ = 0, memaddr_ = 0, limitaddr_ = 0;
  int32_t adpcmlevel_ = 0, adpcmvolume_ = 0, adpcmvol_ = 0;
  uint32_t deltan_ = 256;
  int32_t adplc_ = 0;
  uint32_t adpld_ = 0, adplbase_ = 0;
  int32_t adpcmx_ = 0, adpcmd_ = 127;
  int32_t adpcmout_ = 0, apout0_ = 0, apout1_ = 0;
  uint32_t adpcmreadbuf_ = 0;
  bool adpcmplay_ = false;
  int8_t granuality_ = 4;
  uint8_t control1_ = 0, control2_ = 0;
  uint8_t adpcmreg_[8] = {};
  bool adpcmmute_ = false;
  uint32_t rhythmmask_ = 0;

  FmChannel ch_[6];
  bool ch6fm_ = true;
  bool dacactive_ = false;
};

class OPNA : public OPNABase {
 public:
  OPNA();
  ~OPNA() override;
  OPNA(const OPNA &) = delete;
  OPNA &operator=(const OPNA &) = delete;
  bool Configure(uint32_t clock, uint32_t rate, uint32_t flag = 1, uint32_t extra = 0);
  bool ChangeRate(uint32_t clock, uint32_t rate);
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t data);
  uint32_t ReadRegister(uint32_t addr);
  void MixInto(int32_t *buffer, uint32_t frames);
  void SetAdpcmLevel(int level);
  void SetRhythmTotalLevel(int level);
  void SetRhythmLevel(int voice, int level);
  bool DecodeRhythmSamples();
  // Rhythm observers.
  uint32_t RhythmKeys() const { return rhythmkey_; }
  uint32_t RhythmPosition(int i) const { return rhythm_[i].pos; }
  uint32_t RhythmSize(int i) const { return rhythm_[i].size; }
  uint32_t RhythmStep(int i) const { return rhythm_[i].step; }

 private:
  void MixRhythm(int32_t *buffer, uint32_t frames);
  struct Rhythm {
    uint8_t pan = 0;
    int8_t level = 0;
    int32_t volume = 0;
    const int16_t *sample = nullptr;
    uint32_t size = 0, pos = 0, step = 0, rate = 0;
  };
  Rhythm rhythm_[6];
  int8_t rhythmtl_ = 0;
  int32_t rhythmtvol_ = 0;
  uint8_t rhythmkey_ = 0;
  uint32_t ratefield_ = 0;
};

// The six built-in rhythm recordings (mono, 16-bit, at the output rate QZ_RATE), in key-bit order.
struct RhythmSound {
  const int16_t *samples;
  uint32_t count;
};
RhythmSound RhythmRecording(int voice);

class OPN2 : public OPNABase {
 public:
  OPN2();
  ~OPN2() override;
  OPN2(const OPN2 &) = delete;
  OPN2 &operator=(const OPN2 &) = delete;
  bool Configure(uint32_t clock, uint32_t rate, bool spread = true);
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t data);
  void MixInto(int32_t *buffer, uint32_t frames);
  bool DacActive() const { return dacactive_; }
  bool Channel6Fm() const { return ch6fm_; }
  uint32_t DacCount() const { return daccount_; }

 private:
  uint8_t *dacbuf_ = nullptr;
  uint32_t daccount_ = 0;
  uint8_t daclatest_ = 0;
  uint8_t dacpan_ = 3;
  bool spread_ = true;
};

class OPNB : public OPNABase {
 public:
  OPNB();
  bool Configure(uint32_t clock, uint32_t rate, uint32_t flag, uint8_t *adpcma,
                 uint32_t adpcma_size, uint8_t *adpcmb, uint32_t adpcmb_size);
  bool ChangeRate(uint32_t clock, uint32_t rate);
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t data);
  uint32_t ReadRegister(uint32_t addr) const;
  uint32_t ReadExtendedStatus() const { return (status_ & statusmask_) >> 8; }
  void MixInto(int32_t *buffer, uint32_t frames);
  void SetAdpcmBLevel(int level);
  void SetAdpcmATotalLevel(int level);
  void SetAdpcmALevel(int ch, int level);
  uint32_t AdpcmAKeys() const { return adpcmakey_; }
  uint32_t AdpcmAMask() const { return adpcmmask_; }

 private:
  void MixAdpcmA(int32_t *buffer, uint32_t frames);
  struct AdpcmA {
    uint8_t pan = 0;
    int8_t level = 0;
    int32_t volume = 0;
    uint32_t pos = 0, step = 0, start = 0, stop = 0;
    uint32_t nibble = 0;
    int32_t adpcmx = 0, adpcmd = 0;
  };
  uint8_t *adpcmabuf_ = nullptr;
  uint32_t adpcmasize_ = 0;
  AdpcmA adpcma_[6];
  int8_t adpcmatl_ = 0;
  int32_t adpcmatvol_ = 0;
  uint8_t adpcmakey_ = 0;
  int32_t adpcmastep_ = 0;
  uint8_t adpcmareg_[32] = {};
  int32_t jedi_[49 * 16] = {};
};

}  // namespace FM
