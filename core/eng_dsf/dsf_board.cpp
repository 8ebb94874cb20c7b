// Dreamcast sound board: sound RAM, the AICA register window and the unmapped rest.
#include "eng_dsf/dsf_board.h"

#include <cstdarg>
#include <cstdio>

#include "base.h"
#include "bus.h"
#include "bytes.h"
#include "cpu/arm7_dsf/arm7.h"
#include "sound/aica/aica.h"

uint8_t *dsf_sound_ram = nullptr;

namespace {

constexpr uint32_t kRamMask = kDsfRamSize - 1;
constexpr uint32_t kRegCount = kDsfRegSize / 2;

struct State {
  AICA_Config config = {};
  uint32_t messages = 0;  // unmapped-access lines printed since the last reset
};
State g;

// Prints one unmapped-access line under the cap.
__attribute__((cold, format(printf, 1, 2))) void bus_message(const char *fmt, ...) {
  if (!qz_line_allowed(&g.messages, kDsfBusMessageLimit,
                       "DSF: further bus messages of this song are suppressed"))
    return;
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}

// Window of an address: the RAM (only while it exists), the AICA registers, or neither.
inline bool in_ram(uint32_t address) { return address < kDsfRamSize && dsf_sound_ram; }
inline bool in_regs(uint32_t address) {
  return address - kDsfRegBase < kDsfRegSize && dsf_sound_ram;
}
inline uint32_t reg_index(uint32_t address) { return (address - kDsfRegBase) >> 1; }

// RAM bytes of a wide access that runs past the last byte wrap to the start of the RAM.
uint32_t ram_read_wrapped(uint32_t address, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(dsf_sound_ram[(address + i) & kRamMask]) << (8 * i);
  return v;
}
void ram_write_wrapped(uint32_t address, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) dsf_sound_ram[(address + i) & kRamMask] = uint8_t(value >> (8 * i));
}

}  // namespace

void dsf_bus_messages_reset() { g.messages = 0; }

// The slow halves of the handlers: RAM accesses running past its end, the register window,
// unmapped addresses and the time without a song. Kept out of line so that the RAM path,
// which every instruction fetch takes, stays a leaf.
namespace {

__attribute__((noinline)) int32_t read8_slow(uint32_t address) {
  if (in_regs(address)) {
    const uint32_t v = AICA_ReadReg(reg_index(address));
    return int32_t((address & 1) ? (v >> 8) & 0xFF : v & 0xFF);
  }
  bus_message("R8 @ %x\n", address);
  return int32_t(0xFFFFFFFF);
}

__attribute__((noinline)) int32_t read16_slow(uint32_t address) {
  if (in_ram(address)) return int32_t(ram_read_wrapped(address, 2));
  if (in_regs(address)) return int32_t(AICA_ReadReg(reg_index(address)) & 0xFFFF);
  bus_message("R16 @ %x\n", address);
  return int32_t(0xFFFFFFFF);
}

__attribute__((noinline)) int32_t read32_slow(uint32_t address) {
  if (in_ram(address)) return int32_t(ram_read_wrapped(address, 4));
  if (in_regs(address)) {
    const uint32_t n = reg_index(address);
    const uint32_t low = AICA_ReadReg(n) & 0xFFFF;
    // The last register has no upper neighbour inside the window.
    const uint32_t high = n + 1 < kRegCount ? AICA_ReadReg(n + 1) & 0xFFFF : 0xFFFF;
    return int32_t((high << 16) | low);
  }
  bus_message("R32 @ %x\n", address);
  return int32_t(0xFFFFFFFF);
}

__attribute__((noinline)) void write8_slow(uint32_t address, uint32_t value) {
  if (in_regs(address)) {
    const uint32_t byte = value & 0xFF;
    if (address & 1) AICA_WriteReg(reg_index(address), uint16_t(byte << 8), 0x00FF);
    else AICA_WriteReg(reg_index(address), uint16_t(byte), 0xFF00);
  } else {
    bus_message("W8 %x @ %x\n", value & 0xFF, address);
  }
}

__attribute__((noinline)) void write16_slow(uint32_t address, uint32_t value) {
  if (in_ram(address)) ram_write_wrapped(address, value, 2);
  else if (in_regs(address)) AICA_WriteReg(reg_index(address), uint16_t(value), 0);
  else bus_message("W16 %x @ %x\n", value & 0xFFFF, address);
}

__attribute__((noinline)) void write32_slow(uint32_t address, uint32_t value) {
  if (in_ram(address)) {
    ram_write_wrapped(address, value, 4);
  } else if (in_regs(address)) {
    const uint32_t n = reg_index(address);
    AICA_WriteReg(n, uint16_t(value), 0);
    if (n + 1 < kRegCount) AICA_WriteReg(n + 1, uint16_t(value >> 16), 0);
  } else {
    bus_message("W32 %x @ %x\n", value, address);
  }
}

// True when an access of `bytes` bytes lies wholly inside the loaded RAM.
inline bool ram_fits(uint32_t address, uint32_t bytes) {
  return __builtin_expect(address <= kDsfRamSize - bytes && dsf_sound_ram != nullptr, 1);
}

}  // namespace

int32_t dsf_read8(uint32_t address) {
  return ram_fits(address, 1) ? dsf_sound_ram[address] : read8_slow(address);
}
int32_t dsf_read16(uint32_t address) {
  return ram_fits(address, 2) ? bytes_le16(dsf_sound_ram + address) : read16_slow(address);
}
int32_t dsf_read32(uint32_t address) {
  return ram_fits(address, 4) ? int32_t(bytes_le32(dsf_sound_ram + address)) : read32_slow(address);
}
void dsf_write8(uint32_t address, uint32_t value) {
  if (ram_fits(address, 1)) dsf_sound_ram[address] = uint8_t(value);
  else write8_slow(address, value);
}
void dsf_write16(uint32_t address, uint32_t value) {
  if (ram_fits(address, 2)) bytes_put_le16(dsf_sound_ram + address, value);
  else write16_slow(address, value);
}
void dsf_write32(uint32_t address, uint32_t value) {
  if (ram_fits(address, 4)) bytes_put_le32(dsf_sound_ram + address, value);
  else write32_slow(address, value);
}

AICA_State *dsf_hw_init() {
  g.config.chips = 1;
  g.config.ram = dsf_sound_ram;
  g.config.mix_level = 0x02640164;
  g.config.irq = dsf_aica_irq;
  return AICA_Start(&g.config);
}

void dsf_aica_irq(int32_t level) { dsfarm7_set_fiq(level > 0 ? 1 : 0); }

namespace {
// The core's bus routes reach the board through these while the DSF row is current.
const engine_bus32 kBus = {dsf_read8, dsf_read16, dsf_read32, dsf_write8, dsf_write16, dsf_write32};
struct Registration {
  Registration() { engine_register_dsf_bus(&kBus); }
} registration;
}  // namespace
