// Test rig for the Saturn 68000: big-endian images into the sound RAM, a reset from
// chosen vectors, single instructions with their cost.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/m68k_ssf/m68k.h"
#include "eng_ssf/ssf_board.h"

namespace rig {

inline void poke8(uint32_t a, uint32_t v) { ssf_sound_ram[(a & 0x7FFFF) ^ 1] = (uint8_t)v; }
inline void poke16(uint32_t a, uint32_t v) {
  poke8(a, v >> 8);
  poke8(a + 1, v);
}
inline void poke32(uint32_t a, uint32_t v) {
  poke16(a, v >> 16);
  poke16(a + 2, v);
}
inline uint32_t peek8(uint32_t a) { return ssf_sound_ram[(a & 0x7FFFF) ^ 1]; }
inline uint32_t peek16(uint32_t a) { return peek8(a) << 8 | peek8(a + 1); }
inline uint32_t peek32(uint32_t a) { return peek16(a) << 16 | peek16(a + 2); }

inline void load(uint32_t a, const std::vector<uint8_t> &bytes) {
  for (size_t i = 0; i < bytes.size(); i++) poke8(a + (uint32_t)i, bytes[i]);
}
inline void load_words(uint32_t a, const std::vector<uint16_t> &words) {
  for (size_t i = 0; i < words.size(); i++) poke16(a + 2 * (uint32_t)i, words[i]);
}

// Clears the RAM and the registers, places the reset vectors and resets the 68000 there.
// Supervisor mode, mask 7; exception vector v points at kTrapLand + 4v, where a STOP waits,
// so a stopped CPU at kTrapLand + 4v + 4 tells which exception was taken.
constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kStack = 0x7F000;
constexpr uint32_t kTrapLand = 0x800;
inline void boot(uint32_t pc = kCode, uint32_t sp = kStack) {
  memset(ssf_sound_ram, 0, kSsfRamSize);
  m68k_prepare();
  m68k_select_cpu_type(M68K_CPU_68000);
  poke32(0, sp);
  poke32(4, pc);
  for (uint32_t v = 2; v < 256; v++) {
    poke32(v * 4, kTrapLand + 4 * v);
    poke32(kTrapLand + 4 * v, 0x4E722700);  // stop #$2700
  }
  for (int r = 0; r < 16; r++) m68k_write_register(r, 0);
  m68ki_cpu.int_level = 0;
  m68ki_cpu.int_cycles = 0;
  m68k_reset();
  m68k_write_register(M68K_REG_SR, 0x2700);
}

inline uint32_t reg(int r) { return m68k_read_register(nullptr, r); }
inline void set(int r, uint32_t v) { m68k_write_register(r, v); }
inline uint32_t sr() { return reg(M68K_REG_SR); }
inline uint32_t ccr() { return sr() & 0x1F; }
// The vector whose landing STOP the CPU sits after, or -1.
inline int landed_vector() {
  uint32_t pc = reg(M68K_REG_PC);
  if (pc < kTrapLand + 4 || pc > kTrapLand + 1024 || pc % 4) return -1;
  return (int)(pc - kTrapLand - 4) / 4;
}

// Places the words at kCode, points PC there and runs one instruction; gives its cost.
inline int step(const std::vector<uint16_t> &words) {
  load_words(kCode, words);
  set(M68K_REG_PC, kCode);
  m68ki_cpu.pref_addr = 1;  // the prefetch holds no aligned long: the new code is read
  return m68k_run(0);
}

}  // namespace rig
