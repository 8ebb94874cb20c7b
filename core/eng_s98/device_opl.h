// S98 devices over the YM3812 (OPL2), YMF262 (OPL3), YM2413 (OPLL) and the SN76489 with
// Game Gear stereo (SNG). A device without a chip is silent; the others play.
#pragma once
#include <cstdint>

#include "eng_s98/device.h"
#include "engine.h"

struct ym2413_chip;
struct ymf262_chip;
struct dcsg_chip;

enum : uint32_t {
  S98_TYPE_OPLL = 6,
  S98_TYPE_OPL = 7,
  S98_TYPE_OPL2 = 8,
  S98_TYPE_OPL3 = 9,
  S98_TYPE_SNG = 16,
};

// One YM3812 chip per OPL2 device of the file (at most two): the chips are created together
// at the first reset after every OPL2 device has been configured, device k using chip k.
class S98DEVICE_OPL2 : public S98DeviceBase {
 public:
  ~S98DEVICE_OPL2() override;
  bool Configure(uint32_t clock, uint32_t rate) override;
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t value) override;
  void MixInto(int32_t *buffer, uint32_t frames) override;
  void SetPan(uint32_t pan) override { pan_ = pan; }
  bool HasChip() const;

 private:
  int index_ = -1;  // chip index, -1 for none
  uint32_t pan_ = 0;
  uint32_t clock_ = 0, rate_ = 0;
};

class S98DEVICE_OPL3 : public S98DeviceBase {
 public:
  ~S98DEVICE_OPL3() override;
  bool Configure(uint32_t clock, uint32_t rate) override;
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t value) override;
  void MixInto(int32_t *buffer, uint32_t frames) override;
  void SetPan(uint32_t) override {}
  ymf262_chip *chip = nullptr;
};

class S98DEVICE_OPLL : public S98DeviceBase {
 public:
  ~S98DEVICE_OPLL() override;
  bool Configure(uint32_t clock, uint32_t rate) override;
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t value) override;
  void MixInto(int32_t *buffer, uint32_t frames) override;
  void SetPan(uint32_t pan) override;
  ym2413_chip *chip = nullptr;

 private:
  uint32_t clock_ = 3579545, rate_ = QZ_RATE;
};

class S98DEVICE_SNG : public S98DeviceBase {
 public:
  S98DEVICE_SNG();
  ~S98DEVICE_SNG() override;
  bool Configure(uint32_t clock, uint32_t rate) override;
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t value) override;
  void MixInto(int32_t *buffer, uint32_t frames) override;
  void SetPan(uint32_t) override {}
  dcsg_chip *chip = nullptr;

 private:
  uint32_t clock_ = 0, rate_ = QZ_RATE;
};
