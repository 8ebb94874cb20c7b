// S98 devices for the OPL family and the SN76489.
#include "eng_s98/device_opl.h"

#include <new>

#include "mix/clamp.h"
#include "sound/sn76489_s98/dcsg.h"
#include "sound/ym2413/ym2413.h"
#include "sound/ym3812/ym3812.h"
#include "sound/ymf262/ymf262.h"

namespace {

// OPL2 and OPL3 mixing generates its output in pieces of at most this many frames, so the stack
// buffers have a fixed size whatever frame count the caller asks for.
constexpr uint32_t kBlock = 1024;
constexpr uint32_t kOpllMinClock = 72;  // below it the YM2413's native step is 0

// The YM3812 chips the OPL2 devices share.
struct Opl2Pool {
  // Counts claimed indices, so it also tells which device is the last one and may create the
  // chips.
  int devices = 0;   // configured OPL2 devices alive
  // Stays 0 until the creation succeeds; once it is set, Configure gives out no further index
  // until the last indexed device is destroyed.
  int chips = 0;     // chips created for them
  uint32_t clock = 0, rate = 0;
};
Opl2Pool g_opl2;

}  // namespace

// ---- OPL2 -----------------------------------------------------------------------------
S98DEVICE_OPL2::~S98DEVICE_OPL2() {
  // A device that never got an index holds no share in the pool and must not lower the count.
  if (index_ < 0) return;
  if (--g_opl2.devices == 0 && g_opl2.chips > 0) {
    ym3812_destroy();
    g_opl2.chips = 0;
  }
}

bool S98DEVICE_OPL2::Configure(uint32_t clock, uint32_t rate) {
  clock_ = clock;
  rate_ = rate;
  // Indices are given out only before the chips exist and to two devices at most. A device that
  // misses out keeps index -1 and is silent, yet Configure still succeeds.
  if (index_ < 0 && g_opl2.devices < 2 && g_opl2.chips == 0) {
    index_ = g_opl2.devices++;
    // The first device fixes the clock and rate for the whole pool, because one call creates all
    // the chips.
    if (index_ == 0) {
      g_opl2.clock = clock;
      g_opl2.rate = rate;
    }
  }
  // The chips come at the player's first reset, once every OPL2 device of the file exists.
  return true;
}

bool S98DEVICE_OPL2::HasChip() const { return index_ >= 0 && index_ < g_opl2.chips; }

void S98DEVICE_OPL2::ResetChip() {
  if (index_ < 0) return;
  // The first reset after the devices were configured creates one chip for each.
  if (g_opl2.chips == 0 && index_ == g_opl2.devices - 1 && ym3812_chip_count() == 0) {
    // Only the device with the highest index gets here. On failure the chip count stays 0, the
    // devices stay silent and a later reset tries again.
    if (ym3812_create(g_opl2.devices, int(g_opl2.clock), int(g_opl2.rate)) == 0)
      g_opl2.chips = g_opl2.devices;
  }
  if (!HasChip()) return;
  ym3812_reset(index_);
  // Port 0 takes the register number and port 1 its value, so this pair writes 0x00 to register
  // 0x01.
  ym3812_write(index_, 0, 0x01);
  ym3812_write(index_, 1, 0x00);
}

void S98DEVICE_OPL2::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  if (!HasChip()) return;
  ym3812_write(index_, 0, int(addr & 0xFF));
  ym3812_write(index_, 1, int(value & 0xFF));
}

void S98DEVICE_OPL2::MixInto(int32_t *buffer, uint32_t frames) {
  if (!active_ || !HasChip()) return;
  int16_t s[kBlock];
  while (frames > 0) {
    uint32_t n = frames < kBlock ? frames : kBlock;
    ym3812_update(index_, s, int(n));
    for (uint32_t i = 0; i < n; i++) {
      // A set pan bit mutes a side: bit 0 the left, bit 1 the right. The chip is mono, so pan 0
      // puts the same sample on both sides.
      if (!(pan_ & 1)) buffer[2 * i] += s[i];
      if (!(pan_ & 2)) buffer[2 * i + 1] += s[i];
    }
    buffer += 2 * n;
    frames -= n;
  }
}

// ---- OPL3 -----------------------------------------------------------------------------
S98DEVICE_OPL3::~S98DEVICE_OPL3() { ymf262_shutdown(chip); }

bool S98DEVICE_OPL3::Configure(uint32_t clock, uint32_t rate) {
  // A failed init leaves the pointer null; the other methods test it and the device is merely
  // silent.
  if (!chip) chip = ymf262_init(clock, rate);
  ResetChip();
  return true;
}

void S98DEVICE_OPL3::ResetChip() {
  if (chip) ymf262_reset(chip);
}

void S98DEVICE_OPL3::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  if (!chip) return;
  // Ports 0 and 1 address the first register bank, ports 2 and 3 the second. Address 0x105 becomes
  // register 0x05 through port 2.
  if (addr < 0x100) {
    ymf262_write(chip, 0, int(addr));
    ymf262_write(chip, 1, int(value));
  } else {
    ymf262_write(chip, 2, int(addr & 0xFF));
    ymf262_write(chip, 3, int(value));
  }
}

void S98DEVICE_OPL3::MixInto(int32_t *buffer, uint32_t frames) {
  if (!active_ || !chip || frames == 0) return;
  int32_t a[kBlock], b[kBlock], c[kBlock], d[kBlock];
  int32_t *out[4] = {a, b, c, d};
  while (frames > 0) {
    uint32_t n = frames < kBlock ? frames : kBlock;
    ymf262_update(chip, out, int(n));
    for (uint32_t i = 0; i < n; i++) {
      // The four chip outputs fold into stereo: the first and third go left, the second and fourth
      // right.
      buffer[2 * i] += a[i] + c[i];
      buffer[2 * i + 1] += b[i] + d[i];
    }
    buffer += 2 * n;
    frames -= n;
  }
}

// ---- OPLL -----------------------------------------------------------------------------
S98DEVICE_OPLL::~S98DEVICE_OPLL() {
  if (chip) ym2413_destroy(chip);
}

bool S98DEVICE_OPLL::Configure(uint32_t clock, uint32_t rate) {
  clock_ = clock;
  rate_ = rate;
  if (chip) ym2413_destroy(chip);
  chip = nullptr;
  // A clock below the minimum leaves the device without a chip, but the configuration still
  // succeeds, so the device exists and stays silent.
  if (clock >= kOpllMinClock) {
    chip = ym2413_create(clock, rate);
    if (chip) ym2413_set_quality(chip, 1);
  }
  ResetChip();
  return true;
}

void S98DEVICE_OPLL::ResetChip() {
  if (!chip) return;
  ym2413_reset(chip);
  ym2413_load_patch_set(chip, 0);
}

void S98DEVICE_OPLL::WriteRegister(uint32_t addr, uint32_t value) {
  active_ = true;
  if (chip) ym2413_write_reg(chip, addr, value);
}

void S98DEVICE_OPLL::MixInto(int32_t *buffer, uint32_t frames) {
  if (!active_ || !chip) return;
  for (uint32_t i = 0; i < frames; i++) {
    // Doubled and saturated: the doubled sample kept to 16 bits would wrap loud peaks.
    int16_t s = mix_clamp16(int32_t(ym2413_update(chip)) * 2);
    buffer[2 * i] += s;
    buffer[2 * i + 1] += s;
  }
}

void S98DEVICE_OPLL::SetPan(uint32_t pan) {
  if (!chip) return;
  // The pan word has mute bits while the chip takes enable bits, hence the inversion: pan 0 passes
  // 3, pan 1 passes 2.
  for (uint32_t ch = 0; ch < 15; ch++) ym2413_set_pan(chip, ch, ~pan & 3);
}

// ---- SNG ------------------------------------------------------------------------------
S98DEVICE_SNG::S98DEVICE_SNG() : chip(dcsg_new(1)) {}

S98DEVICE_SNG::~S98DEVICE_SNG() {
  if (chip) chip->ops.release(chip);
}

bool S98DEVICE_SNG::Configure(uint32_t clock, uint32_t rate) {
  clock_ = clock;
  rate_ = rate;
  // The chip receives its clock and rate through the reset call, so both must be stored before it.
  ResetChip();
  return true;
}

void S98DEVICE_SNG::ResetChip() {
  if (chip) chip->ops.reset(chip, clock_, rate_);
}

void S98DEVICE_SNG::WriteRegister(uint32_t addr, uint32_t value) {
  if (!chip) return;
  active_ = true;
  // Only the lowest address bit reaches the chip, as its port number.
  chip->ops.write(chip, addr & 1, value);
}

void S98DEVICE_SNG::MixInto(int32_t *buffer, uint32_t frames) {
  if (active_ && chip) dcsg_mix_block(chip, buffer, frames, 8);
}
