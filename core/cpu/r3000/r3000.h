// MIPS R3000A interpreter: one processor in module state, with coprocessor 0 (status,
// cause, exception entry, six interrupt lines) and the geometry coprocessor (GTE).
// One cycle per instruction; the branch delay slot exactly, and a load delay only for a
// load that sits in a branch delay slot.
//
// The machine that runs it defines the bus and the two trap calls declared at the end.
#pragma once
#include <cstdint>

struct mips_context {
  uint32_t op;           // instruction word being executed
  uint32_t pc;           // next instruction to execute
  uint32_t delay_value;  // pending load value, or branch target when delay_reg is 32
  uint32_t delay_reg;    // 0 none, 1..31 delayed load into that register, 32 branch pending
  uint32_t hi, lo;
  uint32_t r[32];
  uint32_t cp0[32];
  uint32_t cp2_control[32];
  uint32_t cp2_data[32];
};

// Numbers of the state interface (mips_get_info / mips_set_info).
enum mips_state_id : uint32_t {
  MIPS_PC = 20,
  MIPS_IRQ_LINE0 = 22,  // 22..27: interrupt lines 0..5
  MIPS_PC2 = 90,
  MIPS_DELAY_VALUE = 91,
  MIPS_DELAY_REG = 92,
  MIPS_HI = 93,
  MIPS_LO = 94,
  MIPS_R0 = 95,  // 95..126: r0..r31
  MIPS_V0 = 97, MIPS_V1 = 98, MIPS_A0 = 99, MIPS_A1 = 100, MIPS_A2 = 101, MIPS_A3 = 102,
  MIPS_T1 = 104, MIPS_S0 = 111, MIPS_GP = 123, MIPS_SP = 124, MIPS_FP = 125, MIPS_RA = 126,
  MIPS_CP0 = 127,  // 127..158: cp0 registers (139 SR, 140 Cause, 141 EPC)
  MIPS_SR = 139, MIPS_CAUSE = 140, MIPS_EPC = 141,
  MIPS_CP2_DATA = 159,     // 159..190
  MIPS_CP2_CONTROL = 191,  // 191..222 (222 is FLAG)
};

// The processor (exposed for tests and for the coprocessor code).
extern mips_context mips_cpu;

// Runs until the budget is spent; at least one instruction. Returns cycles run.
int mips_execute(int cycles);
void mips_end_timeslice();
int mips_get_icount();
void mips_set_icount(int count);

void mips_init();
void mips_reset();
void mips_get_info(uint32_t id, uint64_t *value);
void mips_set_info(uint32_t id, const uint64_t *value);
// The same for a 32-bit register (the machines' kernels and loaders).
inline uint32_t mips_get_reg(uint32_t id) {
  uint64_t v = 0;
  mips_get_info(id, &v);
  return uint32_t(v);
}
inline void mips_set_reg(uint32_t id, uint32_t value) {
  const uint64_t v = value;
  mips_set_info(id, &v);
}

// Coprocessor 0 and exceptions.
void mips_exception(int code);
void mips_set_cp0(int reg, uint32_t value);
void mips_set_irq_line(int line, int state);
uint32_t mips_get_cause();
uint32_t mips_get_status();
void mips_set_status(uint32_t value);
uint32_t mips_get_epc();

// Main RAM of the machine, for the interpreter's direct path: fetches, loads and stores
// at 0x00000000-0x007FFFFF and 0x80000000-0x807FFFFF (the RAM and its mirrors, as both
// machines map it) go straight to it, all others through the bus. size is a power of two.
void mips_map_ram(uint8_t *ram, uint32_t size);

// Prints a line that a program can raise on every instruction: at most 32 such lines
// between two resets, then one line saying the rest are suppressed.
void mips_note(const char *line);

// Geometry coprocessor: data-register reads and writes as MFC2/MTC2 see them, commands.
uint32_t gte_read_data(int reg);
void gte_write_data(int reg, uint32_t value);
void gte_command(uint32_t cmd);

// Defined by the machine: the bus (results zero-extended), and the two traps.
uint32_t psx_read32(uint32_t address);
uint32_t psx_read16(uint32_t address);
uint32_t psx_read8(uint32_t address);
void psx_write32(uint32_t address, uint32_t value);
void psx_write16(uint32_t address, uint32_t value);
void psx_write8(uint32_t address, uint32_t value);
void psx_bios_call(uint32_t pc);                 // SPECIAL function 0x0B
void iop_hle_call(uint32_t pc, uint32_t imm16);  // ADDIU with rt = 0
