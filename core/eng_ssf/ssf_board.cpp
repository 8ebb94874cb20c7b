// Saturn sound board: the RAM side of the 68000's six access operations.
#include "eng_ssf/ssf_board.h"

#include "base.h"
#include "sound/scsp/scsp.h"

#include <cstdio>
#include <cstring>

// Routes the 68000's byte, word and long accesses either to the sound RAM or to the SCSP register
// window at 0x100000. RAM holds words in host order, so word accesses copy directly while byte
// accesses flip the lowest address bit. Window accesses pass through the two ssf_scsp_window
// functions, which refuse offsets beyond the chip. Reads that nothing answers give 0 and a message
// drawn from a limited count in st.
uint8_t ssf_sound_ram[kSsfRamSize];

namespace {

// Works as a mask because the RAM size, 512 KB, is a power of two.
constexpr uint32_t kRamMask = kSsfRamSize - 1;
constexpr uint32_t kWindowBase = 0x100000;
constexpr uint32_t kWindowSize = 0x1000;

struct State {
  uint32_t messages = 0;
};
State st;

// Host-order word at byte index i; both bytes wrap inside the RAM.
inline uint32_t ram_word(uint32_t a) {
  if ((a & kRamMask) <= kRamMask - 1) {
    uint16_t w;
    memcpy(&w, ssf_sound_ram + (a & kRamMask), 2);
    return w;
  }
  // Only the last byte index gets here: at 0x7FFFF the low byte comes from 0x7FFFF and the high
  // byte from index 0.
  return ssf_sound_ram[a & kRamMask] | (uint32_t)ssf_sound_ram[(a + 1) & kRamMask] << 8;
}

inline void ram_store_word(uint32_t a, uint32_t v) {
  ssf_sound_ram[a & kRamMask] = (uint8_t)v;
  ssf_sound_ram[(a + 1) & kRamMask] = (uint8_t)(v >> 8);
}

constexpr uint32_t kChipSize = 0xC00;

void unmapped(const char *format, uint32_t address) {
  if (ssf_bus_message_allowed()) printf(format, address);
}

}  // namespace

// ssf.cpp also hands this function to the SCSP configuration, so both sides share one count.
int ssf_bus_message_allowed() {
  return qz_line_allowed(&st.messages, uint32_t(kSsfBusMessageCap),
                         "further bus messages suppressed until reset");
}

void ssf_bus_messages_reset() { st.messages = 0; }

// The chip answers 0x000-0xBFF (its registers big-endian to the 68000); offsets from 0xC00
// on are unmapped, so a long write at 0xBFE stops after its first register.
int32_t ssf_scsp_window_read16(uint32_t offset) {
  // -1 lies outside the 16-bit register range, so callers can tell an unmapped offset from a
  // register that reads 0.
  if (offset >= kChipSize) return -1;
  return SCSP_ReadReg(offset >> 1);
}

void ssf_scsp_window_write16(uint32_t offset, uint32_t value, uint32_t keep_mask) {
  if (offset >= kChipSize) return;
  SCSP_WriteReg(offset >> 1, value & 0xFFFF, keep_mask & 0xFFFF);
}

uint32_t ssf_read8(uint32_t address) {
  // The word 0x1234 is stored as 34 12, so the 68000's even address, the high byte, is found at
  // the odd index.
  if (address < kSsfRamSize) return ssf_sound_ram[address ^ 1];
  // The subtraction is unsigned: addresses below the window wrap to huge values, so one comparison
  // checks both ends.
  if (address - kWindowBase < kWindowSize) {
    int32_t w = ssf_scsp_window_read16((address - kWindowBase) & ~1u);
    if (w >= 0) return (address & 1) ? (w & 0xFF) : ((w >> 8) & 0xFF);
  }
  unmapped("R8 @ %x\n", address);
  return 0;
}

uint32_t ssf_read16(uint32_t address) {
  if (address < kSsfRamSize) return ram_word(address);
  if (address - kWindowBase < kWindowSize) {
    int32_t w = ssf_scsp_window_read16(address - kWindowBase);
    if (w >= 0) return (uint32_t)w & 0xFFFF;
  }
  unmapped("R16 @ %x\n", address);
  return 0;
}

uint32_t ssf_read32(uint32_t address) {
  if (address < kSsfRamSize) return ram_word(address) << 16 | ram_word(address + 2);
  unmapped("R32 @ %x\n", address);
  return 0;
}

void ssf_write8(uint32_t address, uint32_t value) {
  if (address < kSsfRamSize) {
    ssf_sound_ram[address ^ 1] = (uint8_t)value;
  } else if (address - kWindowBase < kWindowSize) {
    // A byte write becomes a write to the whole register, with keep_mask marking the half to
    // preserve: an odd address changes the low byte and keeps 0xFF00.
    uint32_t offset = (address - kWindowBase) & ~1u;
    if (address & 1)
      ssf_scsp_window_write16(offset, value & 0xFF, 0xFF00);
    else
      ssf_scsp_window_write16(offset, (value & 0xFF) << 8, 0x00FF);
  }
}

void ssf_write16(uint32_t address, uint32_t value) {
  if (address < kSsfRamSize)
    ram_store_word(address, value);
  else if (address - kWindowBase < kWindowSize)
    ssf_scsp_window_write16(address - kWindowBase, value & 0xFFFF, 0);
}

void ssf_write32(uint32_t address, uint32_t value) {
  if (address < kSsfRamSize) {
    // The high word goes to the lower address, as the 68000 orders a long; ram_store_word drops
    // the upper bits itself.
    ram_store_word(address, value >> 16);
    ram_store_word(address + 2, value);
  } else if (address - kWindowBase < kWindowSize) {
    ssf_scsp_window_write16(address - kWindowBase, value >> 16, 0);
    ssf_scsp_window_write16((address - kWindowBase + 2) & (kWindowSize - 1), value & 0xFFFF, 0);
  }
}
