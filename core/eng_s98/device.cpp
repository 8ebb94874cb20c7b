// S98 devices over the FM generator and its SSG unit, and the table of device types.
#include "eng_s98/device.h"
#include "eng_s98/device_opl.h"

#include <new>

// OPNA and OPN2: the reset also opens the chip's interrupt and channel masks (0x29); OPN2
// turns its DAC off (0x2A, 0x2B).
template <> void S98FmDevice<FM::OPNA>::AfterReset() { chip.WriteRegister(0x29, 0x9F); }
template <> void S98FmDevice<FM::OPN2>::AfterReset() {
  chip.WriteRegister(0x29, 0x9F);
  chip.WriteRegister(0x2A, 0x80);
  chip.WriteRegister(0x2B, 0x00);
}
// OPN: pan bits set mute the chip's outputs.
template <> void S98FmDevice<FM::OPN>::SetPan(uint32_t pan) { chip.SetOutputMask(~pan); }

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

namespace {

struct DeviceKind {
  uint32_t type;
  const char *name;
  S98DEVICEIF *(*make)();
  uint32_t max_clock;
};

// The OPL family's work per output sample grows with the clock: those devices serve about
// twice the fastest clock that real files give their chip (3.58 MHz for OPLL, OPL and OPL2,
// 14.3 MHz for OPL3). The other chips' work does not depend on it.
constexpr uint32_t kAnyClock = 0x7FFFFFFF;
constexpr uint32_t kOplClock = 1u << 23;
constexpr uint32_t kOpl3Clock = 1u << 25;

template <class D>
S98DEVICEIF *make() {
  return new (std::nothrow) D;
}
S98DEVICEIF *make_psg() { return new (std::nothrow) S98DEVICE_PSG(2); }
S98DEVICEIF *make_ay() { return new (std::nothrow) S98DEVICE_PSG(1); }

constexpr DeviceKind kKinds[] = {
    {S98_TYPE_PSG, "YM2149 (PSG)", make_psg, kAnyClock},
    {S98_TYPE_OPN, "YM2203 (OPN)", make<S98DEVICE_OPN>, kAnyClock},
    {S98_TYPE_OPN2, "YM2612 (OPN2)", make<S98DEVICE_OPN2>, kAnyClock},
    {S98_TYPE_OPNA, "YM2608 (OPNA)", make<S98DEVICE_OPNA>, kAnyClock},
    {S98_TYPE_OPM, "YM2151 (OPM)", make<S98DEVICE_OPM>, kAnyClock},
    {S98_TYPE_OPLL, "YM2413 (OPLL)", make<S98DEVICE_OPLL>, kOplClock},
    {S98_TYPE_OPL, "YM3526 (OPL)", make<S98DEVICE_OPL2>, kOplClock},
    {S98_TYPE_OPL2, "YM3812 (OPL2)", make<S98DEVICE_OPL2>, kOplClock},
    {S98_TYPE_OPL3, "YMF262 (OPL3)", make<S98DEVICE_OPL3>, kOpl3Clock},
    {S98_TYPE_AY, "AY-3-8910", make_ay, kAnyClock},
    {S98_TYPE_SNG, "SN76489 (DCSG)", make<S98DEVICE_SNG>, kAnyClock},
};

const DeviceKind *find_kind(uint32_t type) {
  for (const DeviceKind &k : kKinds)
    if (k.type == type) return &k;
  return nullptr;
}

}  // namespace

const char *s98_device_name(uint32_t type) {
  const DeviceKind *k = find_kind(type);
  return k ? k->name : nullptr;
}

uint32_t s98_device_max_clock(uint32_t type) {
  const DeviceKind *k = find_kind(type);
  return k ? k->max_clock : 0;
}

S98DEVICEIF *s98_create_device(uint32_t type, uint32_t clock, uint32_t rate) {
  const DeviceKind *k = find_kind(type);
  if (!k || clock == 0 || clock > k->max_clock) return nullptr;
  S98DEVICEIF *d = k->make();
  if (d && !d->Configure(clock, rate)) {
    delete d;
    d = nullptr;
  }
  return d;
}
