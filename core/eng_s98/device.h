// S98 sound devices: thin adapters between the logged register writes and one chip each,
// adding the chip's output into the player's 32-bit stereo mix buffer.
#pragma once
#include <cstdint>

#include "sound/opm/opm.h"
#include "sound/opn/opn.h"
#include "sound/opn/ssg.h"

class S98DEVICEIF {
 public:
  virtual ~S98DEVICEIF() = default;
  // Sets up the chip and resets it; false when the clock cannot be served.
  virtual bool Configure(uint32_t clock, uint32_t rate) = 0;
  virtual void ResetChip() = 0;
  // addr 0x000-0x1FF: bit 8 selects the chip's second bank or port.
  virtual void WriteRegister(uint32_t addr, uint32_t value) = 0;
  virtual void MixInto(int32_t *buffer, uint32_t frames) = 0;
  virtual void Disable() = 0;
  virtual void SetPan(uint32_t pan) = 0;
};

// Device types of the file's device list.
enum : uint32_t {
  S98_TYPE_PSG = 1,      // YM2149: SSG clock = clock / 4
  S98_TYPE_OPN = 2,
  S98_TYPE_OPN2 = 3,
  S98_TYPE_OPNA = 4,
  S98_TYPE_OPM = 5,
  S98_TYPE_AY = 15,      // AY-3-8910: SSG clock = clock / 2
};

// Active flag shared by every device: set by a write, cleared by Disable and ResetChip;
// a device that is not active adds nothing.
class S98DeviceBase : public S98DEVICEIF {
 public:
  void Disable() override { active_ = false; }
  bool Active() const { return active_; }

 protected:
  bool active_ = false;
};

// One adapter for the FM generator's chips: they differ only in how the chip is configured,
// what its reset writes and how the pan word reaches it (the specialisations in device.cpp).
template <class Chip>
class S98FmDevice : public S98DeviceBase {
 public:
  bool Configure(uint32_t clock, uint32_t rate) override {
    if (!ConfigureChip(clock, rate)) return false;
    ResetChip();
    return true;
  }
  void ResetChip() override {
    chip.ResetChip();
    AfterReset();
    active_ = false;
  }
  void WriteRegister(uint32_t addr, uint32_t value) override {
    active_ = true;
    chip.WriteRegister(addr, value);
  }
  void MixInto(int32_t *buffer, uint32_t frames) override {
    if (active_) chip.MixInto(buffer, frames);
  }
  void SetPan(uint32_t) override {}
  Chip chip;

 private:
  // Every chip's own defaults: OPNA with its ADPCM unit, OPN2 with spread output.
  bool ConfigureChip(uint32_t clock, uint32_t rate) { return chip.Configure(clock, rate); }
  void AfterReset() {}
};

template <> void S98FmDevice<FM::OPNA>::AfterReset();
template <> void S98FmDevice<FM::OPN2>::AfterReset();
template <> void S98FmDevice<FM::OPN>::SetPan(uint32_t pan);

using S98DEVICE_OPM = S98FmDevice<FM::OPM>;
using S98DEVICE_OPN = S98FmDevice<FM::OPN>;
using S98DEVICE_OPNA = S98FmDevice<FM::OPNA>;
using S98DEVICE_OPN2 = S98FmDevice<FM::OPN2>;

class S98DEVICE_PSG : public S98DeviceBase {
 public:
  explicit S98DEVICE_PSG(uint32_t divisor) : divisor_(divisor) {}
  bool Configure(uint32_t clock, uint32_t rate) override;
  void ResetChip() override;
  void WriteRegister(uint32_t addr, uint32_t value) override;
  void MixInto(int32_t *buffer, uint32_t frames) override;
  void SetPan(uint32_t pan) override { chip.MuteChannels(~pan & 63); }
  FM::SsgUnit chip;

 private:
  uint32_t divisor_;
  uint32_t latch_ = 0;
};

// The device of a type with its chip configured and reset, or nullptr for a type without
// a device or a clock the chip cannot serve (0, above s98_device_max_clock, or out of the
// chip's range).
S98DEVICEIF *s98_create_device(uint32_t type, uint32_t clock, uint32_t rate);
// The chip that a device type names, or nullptr for a type that no device plays.
const char *s98_device_name(uint32_t type);
// The highest clock a device of the type is made for (0 for a type without a device).
uint32_t s98_device_max_clock(uint32_t type);
