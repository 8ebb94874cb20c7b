// ARM7 interpreter of the Dreamcast sound board: 32-bit ARM code (ARMv3 instruction set,
// no halfword transfers, no long multiplies, no Thumb) run in slices of cycles.
// Not core/cpu/arm7_gsf/: specified apart, ARMv3 without THUMB, its own r15 and cycle rules.
//
// While an instruction runs r[15] holds its address + 4; every instruction costs 2 cycles
// plus its group's extras. The FIQ line is looked at only at the run loop's check points.
#pragma once
#include <cstdint>

// CPSR bits.
constexpr uint32_t kDsfArm7N = 0x80000000u, kDsfArm7Z = 0x40000000u, kDsfArm7C = 0x20000000u,
                   kDsfArm7V = 0x10000000u, kDsfArm7I = 0x80u, kDsfArm7F = 0x40u, kDsfArm7T = 0x20u,
                   kDsfArm7ModeMask = 0x1Fu;
// Mode bits.
enum : uint32_t {
  DSFARM7_USER = 0x10, DSFARM7_FIQ = 0x11, DSFARM7_IRQ = 0x12, DSFARM7_SUPERVISOR = 0x13,
  DSFARM7_ABORT = 0x17, DSFARM7_UNDEFINED = 0x1B, DSFARM7_SYSTEM = 0x1F
};
// Bank records: 0 user and system, 1 FIQ, 2 IRQ, 3 supervisor, 4 abort, 5 undefined.
constexpr int kDsfArm7Banks = 6;
constexpr int kDsfArm7FiqBank = 1;
// Check-request bits.
constexpr uint32_t kDsfArm7CheckFiq = 1, kDsfArm7CheckIrq = 2;

struct dsfarm7_bank {
  uint32_t r13, r14, spsr;
};

struct dsfarm7_context {
  uint32_t r[16];    // registers of the current mode
  uint32_t cpsr;
  uint32_t spsr;     // saved status of the current mode (live copy)
  dsfarm7_bank bank[kDsfArm7Banks];  // the modes that are not live
  uint32_t fiq_r8_12[5];     // FIQ's r8-r12 while another mode is live
  uint32_t shared_r8_12[5];  // the other modes' r8-r12 while FIQ mode is live
  uint32_t fiq_line, irq_line;
  uint32_t check;            // kDsfArm7CheckFiq / kDsfArm7CheckIrq
  uint32_t carry, overflow;  // latches of the last shift or arithmetic operation
  uint32_t opcode;           // the instruction being executed
  int32_t cycles;            // its cost so far
};

extern dsfarm7_context dsfarm7_state;
// Mode bits -> bank record, -1 for the values without one.
extern const int8_t dsfarm7_mode_bank[32];

// CPSR 0xD3 (supervisor, I and F set), r15 0, lines, requests and latches 0; every other
// register keeps its value.
void dsfarm7_reset();
// Runs whole instructions until at least budget cycles are used and returns the cycles
// used (the overrun included); a budget of 0 or less returns 0 at once.
int32_t dsfarm7_run(int32_t budget);
// Executes the instruction at r15 and returns its cycles.
int32_t dsfarm7_step();
// Writes the CPSR, moving the banked registers when the bank changes; a high FIQ line
// requests a check.
void dsfarm7_set_cpsr(uint32_t value);
// Interrupt lines (1 when level is not 0); a rising edge requests a check. The IRQ line is
// kept but never taken.
void dsfarm7_set_fiq(int32_t level);
void dsfarm7_set_irq(int32_t level);

// The board's handlers (core/eng_dsf/): every fetch and data access of the core. Reads
// answer 0xFFFFFFFF outside the map.
int32_t dsf_read8(uint32_t address);
int32_t dsf_read32(uint32_t address);
void dsf_write8(uint32_t address, uint32_t value);
void dsf_write32(uint32_t address, uint32_t value);
// The board's sound RAM at address 0 (null while no song is loaded), little-endian; the
// core reads its instruction words from it in place.
extern uint8_t *dsf_sound_ram;
constexpr uint32_t kDsfArm7RamSize = 0x800000;
