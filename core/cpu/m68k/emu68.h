// The Atari ST / Amiga 68000 interpreter: one processor in module globals, 512 KB of RAM
// in a caller-owned buffer, and chip plug-ins on 256-byte io pages (address bit 23).
// Not core/cpu/m68k_ssf/: that is the Saturn sound board's table-driven 68000, a
// different machine with its own timing and bus; the two share no code.
//
// The interpreter counts no instruction time. Every io access carries the state's
// `cycle`, which the run loops set: 0 inside the play routine, the due position inside
// an interrupt handler.
#pragma once
#include <cstdint>

// The register record exchanged with the core: d0-d7, a0-a7, usp, pc, sr.
struct EMU68_regs {
  uint32_t d[8];
  uint32_t a[8];
  uint32_t usp;
  uint32_t pc;
  uint32_t sr;
};

struct io_plugin;

// The processor state; its first 19 words are laid out as EMU68_regs.
struct EMU68_state {
  uint32_t d[8];
  uint32_t a[8];
  uint32_t usp;      // plain register: only MOVE USP touches it
  uint32_t pc;
  uint32_t sr;       // low 16 bits
  uint32_t cycle;    // cycle stamp handed to every io access
  uint32_t stopped;  // set by STOP; only EMU68_run_cycles looks at it
  uint8_t *memory;   // memory_size + 3 guard bytes, owned by the caller
  uint32_t memory_mask;
  uint32_t memory_size;
  io_plugin *chip_list;  // most recently plugged first
};

extern EMU68_state emu68;

// ---- io plug-ins ---------------------------------------------------------------
typedef uint32_t (*io_read_fn)(uint32_t address, uint32_t cycle);
typedef void (*io_write_fn)(uint32_t address, uint32_t value, uint32_t cycle);

// The answer of a chip's interrupt operation.
struct io_irq {
  uint32_t vector;  // address of the long that holds the handler's address
  uint32_t level;   // interrupt mask the handler runs with
};

struct io_plugin {
  io_plugin *next;
  char name[32];
  uint32_t addr_lo;  // bits 8-15: the one io page the chip owns
  uint32_t addr_hi;
  io_read_fn read_b, read_w, read_l;
  io_write_fn write_b, write_w, write_l;
  io_irq *(*interrupt)(uint32_t cycle);
  int32_t (*next_interrupt)(uint32_t cycle);  // kIoNoInterrupt when none pending
  void (*adjust_cycle)(uint32_t cycles);
  int (*reset)();
};

constexpr int32_t kIoNoInterrupt = int32_t(0x80000000u);

// The hooks of a chip that raises no interrupt and counts no cycles.
inline io_irq *io_no_interrupt(uint32_t) { return nullptr; }
inline int32_t io_no_next_interrupt(uint32_t) { return kIoNoInterrupt; }
inline void io_no_adjust_cycle(uint32_t) {}

// Word and long accesses of a chip whose registers are bytes: its byte access at each
// address in turn, most significant byte first.
template <io_read_fn ReadB>
uint32_t io_read_w_bytes(uint32_t a, uint32_t cycle) {
  const uint32_t hi = ReadB(a, cycle);
  return hi << 8 | ReadB(a + 1, cycle);
}
template <io_read_fn ReadB>
uint32_t io_read_l_bytes(uint32_t a, uint32_t cycle) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v = v << 8 | ReadB(a + i, cycle);
  return v;
}
template <io_write_fn WriteB>
void io_write_w_bytes(uint32_t a, uint32_t v, uint32_t cycle) {
  WriteB(a, v >> 8, cycle);
  WriteB(a + 1, v, cycle);
}
template <io_write_fn WriteB>
void io_write_l_bytes(uint32_t a, uint32_t v, uint32_t cycle) {
  for (uint32_t i = 0; i < 4; ++i) WriteB(a + i, v >> (24 - 8 * i), cycle);
}

// The only memory size the core accepts, and the RAM mask of the bus.
constexpr uint32_t kEmu68MemorySize = 0x80000;
constexpr uint32_t kEmu68RamMask = 0x7FFFF;
constexpr uint32_t kEmu68GuardBytes = 3;

// Runaway bounds, in instructions (and interrupt turns). A frame of non-zero length (a
// play routine and its interrupts) may execute what an 8 MHz 68000 can in that time,
// one instruction per 4 cycles (its shortest), at least kEmu68MinFrameInstructions and
// at most kEmu68FrameInstructions (a 1 s frame). A run of length 0 (a track's init
// code), EMU68_run_until and EMU68_run_cycles may execute kEmu68LongRunInstructions:
// a second of the fastest 68000 code. Music files need far less: the largest start
// measured takes 11,398 instructions, the largest 50 Hz frame 1,180.
constexpr uint32_t kEmu68InstructionCycles = 4;
constexpr uint32_t kEmu68MinFrameInstructions = 4096;
constexpr uint32_t kEmu68FrameInstructions = 2097152;
constexpr uint32_t kEmu68LongRunInstructions = 2097152;
// Sets the two upper bounds in force (the defaults above until called).
void EMU68_set_run_limits(uint32_t frame_instructions, uint32_t long_run_instructions);

// ---- the core -----------------------------------------------------------------
// Results of 0 mean success; a negative result is the code of the message pushed on
// the error stack.
int EMU68_init(uint8_t *buffer, uint32_t size);
void EMU68_shutdown();
void EMU68_reset();
int EMU68_debug_mode();
io_plugin *EMU68_set_interrupt_io(io_plugin *io);
void EMU68_set_registers(const EMU68_regs *regs);
void EMU68_get_registers(EMU68_regs *regs);
void EMU68_set_cycle(uint32_t cycle);
uint32_t EMU68_get_cycle();
uint8_t EMU68_peek(uint32_t address);
uint8_t EMU68_poke(uint32_t address, uint8_t value);
int EMU68_check_memory(uint32_t address, uint32_t size);
int EMU68_copy_to_memory(uint32_t address, const void *src, uint32_t size);
int EMU68_copy_from_memory(void *dst, uint32_t address, uint32_t size);
void EMU68_step();
// 0 when pc reached the address; negative when the run was stopped as a runaway.
int EMU68_run_until(uint32_t address);
// The frame's cycles, or negative when the routine or a handler did not return.
int64_t EMU68_run_frame(uint32_t frame_cycles);
// Instructions (and interrupt-polling turns) that the last EMU68_run_frame took, and
// all of them so far: what the runaway bounds are measured against.
uint32_t EMU68_last_run_instructions();
uint64_t EMU68_total_run_instructions();
// 0, or negative when the budget ran into the runaway bound.
int EMU68_run_cycles(uint32_t budget);
int EMU68_error_push(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *EMU68_error_pop();

// Guest exceptions, for the instruction handlers.
void EMU68_exception(uint32_t vector);
void EMU68_interrupt(uint32_t vector, uint32_t level, uint32_t return_address);
void EMU68_illegal(int reg9, int reg0);

// ---- bus -------------------------------------------------------------------------
uint32_t EMU68_read_b(uint32_t address);
uint32_t EMU68_read_w(uint32_t address);
uint32_t EMU68_read_l(uint32_t address);
void EMU68_write_b(uint32_t address, uint32_t value);
void EMU68_write_w(uint32_t address, uint32_t value);
void EMU68_write_l(uint32_t address, uint32_t value);
uint32_t EMU68_fetch_w();  // sign-extended
uint32_t EMU68_fetch_l();
void EMU68_push_w(uint32_t value);
void EMU68_push_l(uint32_t value);
uint32_t EMU68_pop_w();
uint32_t EMU68_pop_l();

uint32_t EMU68_io_none_read(uint32_t address, uint32_t cycle);
void EMU68_io_none_write(uint32_t address, uint32_t value, uint32_t cycle);
void EMU68_io_tables_reset();
void EMU68_io_map(int page, io_read_fn rb, io_read_fn rw, io_read_fn rl, io_write_fn wb,
                  io_write_fn ww, io_write_fn wl);
void EMU68_io_unmap(int page);
void EMU68_io_plug(io_plugin *chip);
int EMU68_io_unplug(io_plugin *chip);
void EMU68_io_unplug_all();

// ---- decoding, addressing and flags ----------------------------------------------
typedef void (*EMU68_line_fn)(int reg9, int reg0);
typedef uint32_t (*get_ea_fn)(int reg);
typedef int (*cond_fn)();

extern EMU68_line_fn EMU68_line_table[1024];
extern get_ea_fn get_ea_table[3][8];        // byte, word, long by mode
extern get_ea_fn get_ea_mode7_table[3][8];  // by register field
extern cond_fn EMU68_cond_table[8];         // F, LS, CS, EQ, VS, MI, LT, LE

uint32_t get_ea_bad(int reg);
uint32_t get_ea_ind(int reg);
uint32_t get_ea_inc_b(int reg);
uint32_t get_ea_inc_w(int reg);
uint32_t get_ea_inc_l(int reg);
uint32_t get_ea_dec_b(int reg);
uint32_t get_ea_dec_w(int reg);
uint32_t get_ea_dec_l(int reg);
uint32_t get_ea_d16(int reg);
uint32_t get_ea_d8x(int reg);
uint32_t get_ea_mode7_b(int reg);
uint32_t get_ea_mode7_w(int reg);
uint32_t get_ea_mode7_l(int reg);
uint32_t get_ea_abs_w(int reg);
uint32_t get_ea_abs_l(int reg);
uint32_t get_ea_pc_d16(int reg);
uint32_t get_ea_pc_d8x(int reg);
uint32_t get_ea_imm_b(int reg);
uint32_t get_ea_imm_w(int reg);
uint32_t get_ea_imm_l(int reg);

// Flag helpers on left-aligned operands (a byte << 24, a word << 16).
uint32_t alu_add(uint32_t a, uint32_t b, uint32_t c);
uint32_t alu_sub(uint32_t a, uint32_t b, uint32_t c);
uint32_t alu_and(uint32_t a, uint32_t b);
uint32_t alu_or(uint32_t a, uint32_t b);
uint32_t alu_eor(uint32_t a, uint32_t b);
// bits is the operand size (8, 16 or 32): Z looks at the top bits of that size.
uint32_t alu_not(uint32_t a, int bits);
uint32_t alu_muls(uint32_t a, uint32_t b);
uint32_t alu_mulu(uint32_t a, uint32_t b);
uint32_t alu_divu(uint32_t a, uint32_t b);
uint32_t alu_divs(uint32_t a, uint32_t b);
