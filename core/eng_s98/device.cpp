// S98 devices over the FM generator and its SSG unit.
#include "eng_s98/device.h"
#include "eng_s98/device_opl.h"

#include <new>

bool S98DEVICE_OPM::Configure(uint32_t clock, uint32_t rate) {
  if (!chip.Configure(clock, rate)) return false;
  ResetChip();
  return true;
}
void S98DEVICE_OPM::ResetChip() {
  chip.ResetChip();
  active_ = false;
}
void S98DEVICE_OPM::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  chip.WriteRegister(addr, value);
}
void S98DEVICE_OPM::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_) chip.MixInto(buffer, frames);
}

bool S98DEVICE_OPN::Configure(uint32_t clock, uint32_t rate) {
  if (!chip.Configure(clock, rate)) return false;
  ResetChip();
  return true;
}
void S98DEVICE_OPN::ResetChip() {
  chip.ResetChip();
  active_ = false;
}
void S98DEVICE_OPN::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  chip.WriteRegister(addr, value);
}
void S98DEVICE_OPN::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_) chip.MixInto(buffer, frames);
}

bool S98DEVICE_OPNA::Configure(uint32_t clock, uint32_t rate) {
  if (!chip.Configure(clock, rate, 1, 0)) return false;
  ResetChip();
  return true;
}
void S98DEVICE_OPNA::ResetChip() {
  chip.ResetChip();
  chip.WriteRegister(0x29, 0x9F);
  active_ = false;
}
void S98DEVICE_OPNA::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  chip.WriteRegister(addr, value);
}
void S98DEVICE_OPNA::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_) chip.MixInto(buffer, frames);
}

bool S98DEVICE_OPN2::Configure(uint32_t clock, uint32_t rate) {
  if (!chip.Configure(clock, rate, true)) return false;
  ResetChip();
  return true;
}
void S98DEVICE_OPN2::ResetChip() {
  chip.ResetChip();
  chip.WriteRegister(0x29, 0x9F);
  chip.WriteRegister(0x2A, 0x80);
  chip.WriteRegister(0x2B, 0x00);
  active_ = false;
}
void S98DEVICE_OPN2::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  chip.WriteRegister(addr, value);
}
void S98DEVICE_OPN2::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_) chip.MixInto(buffer, frames);
}

bool S98DEVICE_PSG::Configure(uint32_t clock, uint32_t rate) {
  if (!rate) return false;
  chip.SetClock(clock / 2 / divisor_, rate);
  ResetChip();
  return true;
}
void S98DEVICE_PSG::ResetChip() {
  chip.ResetChip();
  active_ = false;
}
void S98DEVICE_PSG::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  if (!(addr & 0x100)) chip.WriteRegister(addr, value);
  else if (addr == 0x100) latch_ = value;
  else chip.WriteRegister(latch_, value);
}
void S98DEVICE_PSG::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_) chip.MixInto(buffer, frames);
}

S98DEVICEIF *s98_create_device(uint32_t type, uint32_t clock, uint32_t rate) {
  if (clock == 0 || clock >= 0x80000000u) return nullptr;
  S98DEVICEIF *d = nullptr;
  switch (type) {
    case S98_TYPE_PSG: d = new (std::nothrow) S98DEVICE_PSG(2); break;
    case S98_TYPE_OPN: d = new (std::nothrow) S98DEVICE_OPN; break;
    case S98_TYPE_OPN2: d = new (std::nothrow) S98DEVICE_OPN2; break;
    case S98_TYPE_OPNA: d = new (std::nothrow) S98DEVICE_OPNA; break;
    case S98_TYPE_OPM: d = new (std::nothrow) S98DEVICE_OPM; break;
    case S98_TYPE_AY: d = new (std::nothrow) S98DEVICE_PSG(1); break;
    default: return s98_create_opl_device(type, clock, rate);
  }
  if (d && !d->Configure(clock, rate)) {
    delete d;
    d = nullptr;
  }
  return d;
}
