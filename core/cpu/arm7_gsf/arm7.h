// ARM7TDMI-class processor of the Game Boy Advance machine: register state shared by the
// ARM and THUMB interpreters, run in slices of cycles at a flat cost per instruction.
// Kept apart from the Dreamcast sound board's ARM7 because this one runs THUMB code, reaches
// its memory through the GBA region table and answers SWI and interrupts without a BIOS image.
#pragma once
#include <cstdint>

// ---- Supplied by the machine that hosts the processor (core/eng_gsf) ----

// One entry per value of address bits 24..31; an address becomes an offset by AND mask.
struct gba_region {
  uint32_t size;                             // a power of two
  uint32_t mask;                             // size - 1
  uint8_t *base;                             // the block's bytes (at least 4)
  uint8_t (*read)(uint32_t offset);          // or nullptr
  void (*write)(uint32_t offset, uint8_t v); // or nullptr
};
extern gba_region gba_memory_map[256];

uint8_t gba_read8(uint32_t address);
uint16_t gba_read16(uint32_t address);
uint32_t gba_read32(uint32_t address);
void gba_write8(uint32_t address, uint8_t value);
void gba_write16(uint32_t address, uint16_t value);
void gba_write32(uint32_t address, uint32_t value);

// BIOS call by number; returns the cycles it adds to the instruction.
int32_t gba_swi(uint32_t number);

extern uint8_t gba_halt;          // set by the halting calls, cleared at vertical blank
extern uint32_t gba_pending_dma;  // DMA cycles the processor has not paid yet

// ---- The processor ----

struct Arm7State {
  uint32_t r[16];          // r15 holds what an instruction reads for PC
  uint32_t next_pc;        // address of the next fetch
  uint32_t cpsr;
  uint32_t bank_r13[32];   // by 5-bit mode value
  uint32_t bank_r14[32];
  uint32_t spsr[32];
  uint8_t thumb;           // 1 while THUMB state is current
  uint8_t depth;           // nested interpreter calls across state switches
  int32_t (*execute)(int32_t budget);
  uint32_t allowed_gate;   // cleared for good by an instruction that is not executed
  uint32_t outside_gate;   // 0 while an interrupt handler runs
  int32_t thumb_taken[256];      // conditional branch displacement by offset byte
  int32_t thumb_not_taken[256];
};
extern Arm7State gba_cpu;

constexpr uint32_t kArmN = 1u << 31, kArmZ = 1u << 30, kArmC = 1u << 29, kArmV = 1u << 28;
constexpr uint32_t kArmI = 1u << 7, kArmT = 1u << 5;

// Runs whole instructions until budget cycles are used; returns the cycles used.
int32_t gba_arm_execute(int32_t budget);
int32_t gba_thumb_execute(int32_t budget);

// Stores r13/r14 into the banks of the current mode, sets CPSR, loads the new mode's.
void gba_cpu_switch_mode(uint32_t new_cpsr);
// Fetch cost of the region of address, per state.
int32_t gba_arm_cost(uint32_t address);
int32_t gba_thumb_cost(uint32_t address);
// Cost of one THUMB fetch from the ROM window at 0x08000000 (an ARM fetch costs twice that);
// 4 after reset, the machine sets it from its wait-state control.
void gba_set_rom_cost(int32_t thumb_cycles);
