// The Z80 processor shared by the Z80-driven engines: one global processor that runs
// slices of T-states, charged from replaceable per-opcode cycle tables, with the NMI,
// interrupt modes 0/1/2, an optional daisy chain of up to four devices, and idle-loop
// skipping. It owns no memory: every access goes through the bus routes of core/bus.h.
//
// Handlers: inside z80_execute the busiest registers live in locals. Port handlers (IN, OUT
// and the block I/O forms) run with the processor's state written back, so they may read
// z80_icount, read or set registers and raise lines. Memory handlers see neither a current
// z80_icount nor current registers and must leave the processor alone.
#pragma once
#include <cstdint>

// Register numbers of z80_get_reg / z80_set_reg (and z80_info queries 1-24).
enum {
  Z80_PC = 1, Z80_SP, Z80_AF, Z80_BC, Z80_DE, Z80_HL, Z80_IX, Z80_IY,
  Z80_AF2, Z80_BC2, Z80_DE2, Z80_HL2, Z80_R, Z80_I, Z80_IM, Z80_IFF1, Z80_IFF2,
  Z80_HALT, Z80_NMI_STATE, Z80_IRQ_STATE, Z80_DC0, Z80_DC1, Z80_DC2, Z80_DC3,
  Z80_PREVIOUS_PC = -1,  // -2 - k reads stack slot k
};

// Line number of the non-maskable interrupt; any other line is the maskable one.
constexpr int Z80_LINE_NMI = 10;

// z80_info queries beyond the registers.
enum {
  Z80_INFO_FLAGS = 64, Z80_INFO_NAME, Z80_INFO_FAMILY, Z80_INFO_VERSION, Z80_INFO_FILE,
  Z80_INFO_CREDITS, Z80_INFO_REG_LAYOUT, Z80_INFO_WIN_LAYOUT,
};

// Cycle tables: main (unprefixed), CB, ED, the byte after DD/FD, the fourth byte of
// DD CB d op / FD CB d op, and the extra cycles of taken branches, block repeats and RSTs.
enum {
  Z80_CYCLES_MAIN = 0, Z80_CYCLES_CB, Z80_CYCLES_ED, Z80_CYCLES_INDEX, Z80_CYCLES_INDEX_CB,
  Z80_CYCLES_EXTRA, Z80_CYCLES_COUNT,
};

// Daisy-chain device state bits.
enum { Z80_DAISY_REQUEST = 1, Z80_DAISY_BLOCKED = 2 };

// One daisy-chain device; in a list given to z80_reset, param -1 ends the list.
struct z80_daisy_entry {
  void (*reset)(int32_t param);            // may be absent
  int32_t (*interrupt_entry)(int32_t param);  // returns the vector
  void (*interrupt_reti)(int32_t param);
  int32_t param;
};

// The register context. Pairs hold their value in the low 16 bits (high 16 bits zero);
// the byte registers are a pair's low (F, C, E, L, IXL, IYL) and high byte.
struct z80_regs {
  uint32_t previous_pc;  // address of the instruction being executed; all ones after an interrupt
  uint32_t pc, sp, af, bc, de, hl, ix, iy;
  uint32_t af2, bc2, de2, hl2;
  uint8_t r;   // refresh counter; bits 0-6 are the register's value
  uint8_t r7;  // bit 7 of R as last loaded
  uint8_t iff1, iff2, halt, im, i;
  uint8_t daisy_count;
  int8_t request_device, service_device;
  uint8_t nmi_state, irq_state;
  uint8_t device_state[4];
  z80_daisy_entry daisy[4];
  int32_t (*irq_callback)(int32_t line);
  int32_t extra_cycles;  // owed by interrupts and NMIs
};

// Cycles left in the running slice (port handlers read it during an OUT).
extern int32_t z80_icount;
// Set while the instruction after an EI runs inside the EI with an interrupt pending.
extern uint8_t z80_after_ei;
// The last effective address an instruction computed.
extern uint16_t z80_ea;
// Idle-loop skipping (on by default); tests turn it off to compare against plain runs.
extern uint8_t z80_idle_skip;

// Flag tables.
extern uint8_t z80_flag_sz[256], z80_flag_sz_bit[256], z80_flag_szp[256];
extern uint8_t z80_flag_inc[256], z80_flag_dec[256];
// Flags of a + b + c and a - b - c (c the carry in, 0 or 1): S, Z, 5 and 3 from the result,
// H, V and C from the operation, N for the subtraction. Worked out rather than looked up:
// a table of all operand pairs misses the cache on every other instruction.
inline uint32_t z80_add_flags(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t t = a + b + c, r = t & 0xFF;
  return z80_flag_sz[r] | ((a ^ b ^ r) & 0x10) | (((a ^ ~b) & (a ^ r) & 0x80) >> 5) | (t >> 8);
}
inline uint32_t z80_sub_flags(uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t t = a - b - c, r = t & 0xFF;
  return 0x02 | z80_flag_sz[r] | ((a ^ b ^ r) & 0x10) | (((a ^ b) & (a ^ r) & 0x80) >> 5) | ((t >> 8) & 1);
}

// The six handler tables: main, CB, ED, DD, FD and DD/FD-CB.
typedef void (*z80_handler)();
extern const z80_handler *const z80_handler_tables[6];

void z80_init();
void z80_reset(const z80_daisy_entry *daisy);
void z80_exit();
int32_t z80_execute(int32_t cycles);
// The execution loop dispatches after every opcode (threaded, the default) or through one
// shared dispatch; both run the same instructions (tests compare them).
void z80_set_threaded_dispatch(bool on);
void z80_burn(int32_t cycles);
uint32_t z80_get_context(void *buffer);
void z80_set_context(const void *buffer);
uint32_t z80_get_reg(int32_t reg);
void z80_set_reg(int32_t reg, uint32_t value);
void z80_set_irq_line(int32_t line, int32_t state);
void z80_set_irq_callback(int32_t (*callback)(int32_t line));
const uint8_t *z80_get_cycle_table(int32_t which);
void z80_set_cycle_table(int32_t which, const uint8_t *table);
const char *z80_info(const void *context, int32_t query);
uint32_t z80_dasm(char *buffer, uint32_t address);
