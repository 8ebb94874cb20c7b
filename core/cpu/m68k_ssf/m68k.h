// The Saturn sound CPU: a table-driven 68000 interpreter with per-opcode cycle costs.
// Kept apart from core/cpu/m68k/ (the Atari machine's 68000): this one is a separate design,
// one handler per instruction/size/mode through a 65,536-entry table; no code is shared.
#pragma once
#include <cstddef>
#include <cstdint>

// The memory the core needs; the board that runs it provides all of it.
// The sound RAM at 68000 addresses 0x000000-0x07FFFF, which the core reads and writes in
// place: each aligned 68000 word is stored in host order, so the byte the 68000 sees at
// address a lives at index a ^ 1.
constexpr uint32_t kSsfRamSize = 0x80000;
extern uint8_t ssf_sound_ram[kSsfRamSize];
// The six access operations for everything else (and for the RAM's last bytes). Addresses
// arrive already cut by the address mask; values come back zero-extended.
uint32_t ssf_read8(uint32_t address);
uint32_t ssf_read16(uint32_t address);
uint32_t ssf_read32(uint32_t address);
void ssf_write8(uint32_t address, uint32_t value);
void ssf_write16(uint32_t address, uint32_t value);
void ssf_write32(uint32_t address, uint32_t value);
// Starts a new allowance of board diagnostic lines (called by m68k_reset).
void ssf_bus_messages_reset();

// Register numbers of m68k_read_register / m68k_write_register.
enum m68k_register {
  M68K_REG_D0 = 0, M68K_REG_D1, M68K_REG_D2, M68K_REG_D3,
  M68K_REG_D4, M68K_REG_D5, M68K_REG_D6, M68K_REG_D7,
  M68K_REG_A0, M68K_REG_A1, M68K_REG_A2, M68K_REG_A3,
  M68K_REG_A4, M68K_REG_A5, M68K_REG_A6, M68K_REG_A7,
  M68K_REG_PC,        // 16
  M68K_REG_SR,        // 17
  M68K_REG_SP,        // 18
  M68K_REG_USP,       // 19
  M68K_REG_ISP,       // 20
  M68K_REG_MSP,       // 21
  M68K_REG_SFC,       // 22
  M68K_REG_DFC,       // 23
  M68K_REG_VBR,       // 24
  M68K_REG_CACR,      // 25
  M68K_REG_CAAR,      // 26
  M68K_REG_PREF_ADDR, // 27
  M68K_REG_PREF_DATA, // 28
  M68K_REG_PPC,       // 29
  M68K_REG_IR,        // 30
  M68K_REG_CPU_TYPE   // 31
};

// Arguments of m68k_select_cpu_type and answers of register 31.
enum { M68K_CPU_68000 = 1, M68K_CPU_68010 = 2, M68K_CPU_68EC020 = 3, M68K_CPU_68020 = 4 };

// Answers of the interrupt-acknowledge callback besides a vector number.
enum { M68K_INT_ACK_AUTOVECTOR = -1, M68K_INT_ACK_SPURIOUS = -2 };

typedef int (*m68k_irq_ack_fn)(int level);
typedef void (*m68k_bkpt_ack_fn)(unsigned int data);
typedef void (*m68k_reset_fn)(void);
typedef void (*m68k_pc_changed_fn)(unsigned int new_pc);
typedef void (*m68k_fc_fn)(unsigned int fc);
typedef void (*m68k_instr_hook_fn)(void);

// The one context. Flags are unpacked: X and C in bit 8, N and V in bit 7, Z when flag_nz == 0.
struct m68k_cpu_state {
  uint32_t cpu_type;      // 1 = 68000, 2 = 68010, 4 = 68EC020, 8 = 68020
  uint32_t dar[16];       // D0-D7 then A0-A7; A7 is the active stack pointer
  uint32_t ppc;           // address of the instruction being executed
  uint32_t pc;
  uint32_t sp[7];         // 0 USP, 4 ISP, 6 MSP
  uint32_t vbr;
  uint32_t sfc, dfc;
  uint32_t cacr, caar;
  uint32_t ir;
  uint32_t t1_flag;       // 0x8000 or 0
  uint32_t t0_flag;       // 0x4000 or 0
  uint32_t s_flag;        // 4 or 0
  uint32_t m_flag;        // 2 or 0
  uint32_t flag_x, flag_n, flag_nz, flag_v, flag_c;
  uint32_t int_mask;      // mask level << 8
  uint32_t int_level;     // pending level << 8
  uint32_t int_cycles;    // interrupt entry cycles not yet charged to a run
  uint32_t stopped;       // bit 0 STOP, bit 1 HALT
  uint32_t pref_addr;
  uint32_t pref_data;
  uint32_t address_mask;
  uint32_t sr_mask;
  int32_t cyc_bcc_notake_b;
  int32_t cyc_bcc_notake_w;
  int32_t cyc_dbcc_f_noexp;
  int32_t cyc_dbcc_f_exp;
  uint32_t cyc_movem_w;
  uint32_t cyc_movem_l;
  uint32_t cyc_shift;
  uint32_t cyc_reset;
  const uint8_t *cyc_instruction;
  const uint8_t *cyc_exception;
  m68k_irq_ack_fn int_ack_callback;
  m68k_bkpt_ack_fn bkpt_ack_callback;
  m68k_reset_fn reset_instr_callback;
  m68k_pc_changed_fn pc_changed_callback;
  m68k_fc_fn set_fc_callback;
  m68k_instr_hook_fn instr_hook_callback;
};

extern m68k_cpu_state m68ki_cpu;

void m68k_prepare(void);
void m68k_select_cpu_type(unsigned int cpu_type);
void m68k_reset(void);
int m68k_run(int cycles);
void m68k_request_irq(unsigned int level);

unsigned int m68k_read_register(const m68k_cpu_state *context, int reg);
void m68k_write_register(int reg, unsigned int value);

int m68k_cycles_done(void);
int m68k_cycles_left(void);
void m68k_adjust_cycles(int n);
void m68k_end_run(void);
void m68k_halt(void);

unsigned int m68k_state_size(void);
unsigned int m68k_save_state(void *destination);
void m68k_load_state(const void *source);

void m68k_install_irq_ack_hook(m68k_irq_ack_fn fn);
void m68k_install_bkpt_ack_hook(m68k_bkpt_ack_fn fn);
void m68k_install_reset_hook(m68k_reset_fn fn);
void m68k_install_pc_changed_hook(m68k_pc_changed_fn fn);
void m68k_install_fc_hook(m68k_fc_fn fn);
void m68k_install_instr_hook(m68k_instr_hook_fn fn);

// Instruction-stream words through the prefetch long (for handlers).
uint32_t m68k_fetch16(void);
uint32_t m68k_fetch32(void);

// Exceptions (for handlers).
void m68k_take_illegal(void);
void m68k_take_trap(unsigned int vector);
void m68k_write_sr(uint32_t value);

// The opcode table: one row per instruction form, covering every o with (o & mask) == match.
// Mnemonic and size ('b', 'w', 'l' or 0) name the form for tools and tests.
struct m68k_opcode_row {
  void (*handler)(void);
  uint32_t mask;
  uint32_t match;
  uint8_t cycles[3];  // 68000, 68010, 68020
  const char *mnemonic;
  char size;
  bool stub;  // a 68010/68020 form that only enters the illegal-instruction exception
};
// Builds the jump table and the three cycle tables (once; m68k_prepare calls it).
void m68k_expand_opcode_table(void);
// The rows in the order the build applies them, ended by a row whose fields are all 0.
const m68k_opcode_row *m68k_opcode_info(void);
// The row that decides opcode o, or null when o keeps the illegal-instruction default.
const m68k_opcode_row *m68k_opcode_row_of(uint32_t opcode);
// Base cost of opcode o in the cycle table of type column 0-2.
uint8_t m68k_base_cycles(uint32_t opcode, int column);
