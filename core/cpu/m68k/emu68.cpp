// The 68000 core: memory binding, reset, the run loops, guest exceptions, the error
// stack, the bus and its io pages, effective-address tables and flag helpers.
#include "emu68.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inst68.h"

// Executes 68000 code held in one caller-owned byte buffer. Opcodes are dispatched through a
// 1024-entry handler table, and the handlers and run loops share the registers, pc, sr and cycle
// count in emu68. EMU68_init must bind the buffer before guest memory is touched. The frame loop
// runs a routine until the stack pointer shows that it has returned, then runs due interrupt
// handlers the same way; the cycle loop steps to a time budget and takes interrupts between
// instructions. Failures leave a text in a four-slot ring and return a nonzero code.
EMU68_state emu68;
EMU68_line_fn EMU68_line_table[1024];

namespace m68k {

io_read_fn io_rb[256], io_rw[256], io_rl[256];
io_write_fn io_wb[256], io_ww[256], io_wl[256];
// Indexed by condition code: bit f is set when the condition holds with the low four sr bits equal
// to f.
uint16_t cond_mask[16];

namespace {

struct State {
  io_plugin *interrupt_io = nullptr;
  char errors[4][128] = {};  // a ring: the newest text is the slot before error_top
  int error_count = 0;
  int error_top = 0;
  bool tables_built = false;
  uint32_t frame_limit = kEmu68FrameInstructions;
  // Caps EMU68_run_until and EMU68_run_cycles, and EMU68_run_frame when it is given zero cycles.
  uint32_t long_limit = kEmu68LongRunInstructions;
  uint32_t last_run = 0;   // turns of the last EMU68_run_frame
  uint64_t total_run = 0;  // turns of every EMU68_run_frame so far
} S;

// The condition table holds only the odd code of each pair, so even codes are stored as its
// complement: code 7 (EQ) gives 0xF0F0 and code 6 (NE) 0x0F0F. The condition functions read
// emu68.sr, which is therefore borrowed for the trials and put back at the end.
void build_cond_mask() {
  uint32_t sr = emu68.sr;
  for (int cc = 0; cc < 16; ++cc) {
    uint16_t m = 0;
    for (uint32_t f = 0; f < 16; ++f) {
      emu68.sr = f;
      int t = EMU68_cond_table[cc >> 1]();
      if ((cc & 1) ? t : !t) m |= uint16_t(1u << f);
    }
    cond_mask[cc] = m;
  }
  emu68.sr = sr;
}

void build_tables() {
  if (S.tables_built) return;
  // Must come before the line builders: an entry they leave alone then raises the illegal
  // instruction exception.
  for (auto &e : EMU68_line_table) e = EMU68_illegal;
  build_line0_3();
  build_line4();
  build_line5_7();
  build_line8_b();
  build_linec_f();
  build_cond_mask();
  S.tables_built = true;
}

// Builds the tables during static initialisation. EMU68_init calls build_tables as well, which
// covers a call from another unit's initialiser that runs earlier.
const bool kBuiltAtStart = (build_tables(), true);

inline void step() {
  const uint8_t *p = ram(emu68.pc);
  uint32_t op = uint32_t(p[0]) << 8 | p[1];
  // pc moves on before the handler runs, so an exception raised there stacks an address past the
  // opcode word.
  emu68.pc += 2;
  // The index is the top four opcode bits times 64 plus bits 3-8; the handler receives bits 9-11
  // and 0-2. For 0x4E71 that is 4 * 64 + 14 = 270, called with (7, 1).
  EMU68_line_table[(op >> 12) * 64 + ((op >> 3) & 63)](int((op >> 9) & 7), int(op & 7));
}

// Runs until a7 is no longer below base; false when the budget ran out first.
inline bool run_to_return(uint32_t base, uint32_t &budget) {
  // The stack is tested after the step because a7 starts below base. A return on the very last
  // turn still counts as success, with the budget at 0.
  do {
    if (!budget) return false;
    --budget;
    step();
  } while (emu68.a[7] < base);
  return true;
}

}  // namespace
}  // namespace m68k

using namespace m68k;

// ---- lifecycle -------------------------------------------------------------------------

int EMU68_init(uint8_t *buffer, uint32_t size) {
  (void)kBuiltAtStart;
  build_tables();
  // This also forgets plugged chips, so they have to be plugged again after each init. Error texts
  // live in S and survive.
  std::memset(&emu68, 0, sizeof emu68);
  S.interrupt_io = nullptr;
  if (!buffer) return EMU68_error_push("EMU68_init : NULL pointer");
  if (size < 0x20000) return EMU68_error_push("EMU68_init : memory amount must be >= 128Kb");
  if (size > 0x1000000) return EMU68_error_push("EMU68_init : memory amount must be < 16mb");
  if (size & (size - 1)) return EMU68_error_push("EMU68_init : memory amount must be a power of 2");
  emu68.memory = buffer;
  emu68.memory_size = size;
  emu68.memory_mask = size == 0x1000000 ? 0xFFFFFF : size - 1;
  if (size != kEmu68MemorySize)
    return EMU68_error_push("EMU68_init : memory amount incompatible with EMU68 version");
  // The buffer must hold kEmu68GuardBytes more than the size passed in, since the guard area is
  // cleared too.
  std::memset(buffer, 0, kEmu68MemorySize + kEmu68GuardBytes);
  EMU68_io_tables_reset();
  EMU68_reset();
  return 0;
}

// The buffer is not freed; it stays the caller's. Guest memory is out of reach until the next
// EMU68_init.
void EMU68_shutdown() {
  std::memset(&emu68, 0, sizeof emu68);
  S.interrupt_io = nullptr;
}

// The stack starts four bytes below the top of memory, and pc is 0 rather than read from the
// vector table, so the caller sets the entry point. usp and the memory contents are kept.
void EMU68_reset() {
  for (io_plugin *c = emu68.chip_list; c; c = c->next)
    if (c->reset) c->reset();
  std::memset(emu68.d, 0, sizeof emu68.d);
  std::memset(emu68.a, 0, sizeof emu68.a);
  emu68.cycle = 0;
  emu68.pc = 0;
  emu68.sr = 0x2700;
  emu68.stopped = 0;
  emu68.a[7] = emu68.memory_size - 4;
}

int EMU68_debug_mode() { return 0; }

io_plugin *EMU68_set_interrupt_io(io_plugin *io) {
  io_plugin *old = S.interrupt_io;
  S.interrupt_io = io;
  return old;
}

// The cycle count and the stopped state are not part of the set and stay as they are.
void EMU68_set_registers(const EMU68_regs *r) {
  if (!r) return;
  std::memcpy(emu68.d, r->d, sizeof r->d);
  std::memcpy(emu68.a, r->a, sizeof r->a);
  emu68.usp = r->usp;
  emu68.pc = r->pc;
  emu68.sr = r->sr;
}

void EMU68_get_registers(EMU68_regs *r) {
  if (!r) return;
  std::memcpy(r->d, emu68.d, sizeof r->d);
  std::memcpy(r->a, emu68.a, sizeof r->a);
  r->usp = emu68.usp;
  r->pc = emu68.pc;
  r->sr = emu68.sr;
}

void EMU68_set_cycle(uint32_t cycle) { emu68.cycle = cycle; }
uint32_t EMU68_get_cycle() { return emu68.cycle; }

// Peek and poke index the buffer directly, so they bypass the io pages; addresses beyond the
// memory wrap round.
uint8_t EMU68_peek(uint32_t address) { return emu68.memory[address & emu68.memory_mask]; }
uint8_t EMU68_poke(uint32_t address, uint8_t value) {
  return emu68.memory[address & emu68.memory_mask] = value;
}

// Besides the masked-end test, the block must lie inside the memory as a whole: at
// 512 KB the masked test alone passes any start address.
int EMU68_check_memory(uint32_t address, uint32_t size) {
  if (emu68.memory_size < size)
    return EMU68_error_push("Not enought 68K memory ($%X>$%X)", size, emu68.memory_size);
  uint32_t end = (address + size) & emu68.memory_mask;
  // The second sum is taken in 64 bits so that it cannot wrap past zero.
  if (end < address || uint64_t(address) + size > emu68.memory_size)
    return EMU68_error_push("68K memory overflow :($%X-$%X)", address, end);
  return 0;
}

int EMU68_copy_to_memory(uint32_t address, const void *src, uint32_t size) {
  int err = EMU68_check_memory(address, size);
  if (err) return err;
  if (size) std::memcpy(emu68.memory + address, src, size);
  return 0;
}

int EMU68_copy_from_memory(void *dst, uint32_t address, uint32_t size) {
  int err = EMU68_check_memory(address, size);
  if (err) return err;
  if (size) std::memcpy(dst, emu68.memory + address, size);
  return 0;
}

// ---- running ---------------------------------------------------------------------------

void EMU68_step() { step(); }

// Zero is raised to 1, so a run can always make at least one turn.
void EMU68_set_run_limits(uint32_t frame_instructions, uint32_t long_run_instructions) {
  S.frame_limit = frame_instructions ? frame_instructions : 1;
  S.long_limit = long_run_instructions ? long_run_instructions : 1;
}

uint32_t EMU68_last_run_instructions() { return S.last_run; }
uint64_t EMU68_total_run_instructions() { return S.total_run; }

int EMU68_run_until(uint32_t address) {
  uint32_t budget = S.long_limit;
  while (emu68.pc != address) {
    // With a limit of 3, three steps run and the fourth test fails. pc then stays where execution
    // got to.
    if (!budget--)
      return EMU68_error_push("EMU68_run_until : pc:%06x never reached", address & 0xFFFFFF);
    step();
  }
  return 0;
}

// Calls the guest routine at pc and restores a7 and pc afterwards, whatever the outcome. A
// negative result is an error code; the 64-bit type keeps a large frame_cycles from looking like
// one.
int64_t EMU68_run_frame(uint32_t frame_cycles) {
  uint32_t base = emu68.a[7], saved_pc = emu68.pc;
  // Makes room for a return address without writing one: the final RTS lifts a7 back to base,
  // which ends the run, and the pc it pops is replaced by saved_pc.
  emu68.a[7] = base - 4;
  for (io_plugin *c = emu68.chip_list; c; c = c->next)
    if (c->adjust_cycle) c->adjust_cycle(emu68.cycle);
  emu68.cycle = 0;
  uint32_t given = S.long_limit;
  if (frame_cycles) {
    given = std::max(frame_cycles / kEmu68InstructionCycles, kEmu68MinFrameInstructions);
    // Applied after the minimum, so the configured limit wins when it is the smaller.
    given = std::min(given, S.frame_limit);
  }
  uint32_t budget = given;
  bool done = run_to_return(base, budget);

  io_plugin *io = S.interrupt_io;
  // The mask is tested once, after the routine has returned; an interrupt mask of 6 or 7
  // suppresses interrupts for the whole frame.
  if (done && io && (emu68.sr & 0x700) <= 0x500) {
    uint64_t p = 0;
    while (budget) {
      --budget;  // every turn counts, so no chip can hold the loop at one position
      int32_t d = io->next_interrupt(uint32_t(p));
      if (d == kIoNoInterrupt) break;
      if (d > 0) p += uint32_t(d);
      // Positions at or past the frame's end are not served, so a run with zero cycles takes no
      // interrupts.
      if (p >= frame_cycles) break;
      io_irq *r = io->interrupt(uint32_t(p));
      if (!r) continue;
      emu68.cycle = uint32_t(p);
      emu68.a[7] = base;
      // The return address is only a marker. The six-byte frame puts a7 at base - 6, and the RTE
      // that brings it back to base stops the loop before code at that address could run.
      EMU68_interrupt(r->vector, r->level, 0x12345678);
      if (!(done = run_to_return(base, budget))) break;
    }
  }
  // The count includes polling turns as well as instructions.
  S.last_run = given - budget;
  S.total_run += S.last_run;
  uint32_t pc = emu68.pc;
  emu68.a[7] = base;
  emu68.pc = saved_pc;
  emu68.cycle = frame_cycles;
  // Running out of budget between handlers is not an error; only an unfinished routine or handler
  // is.
  if (!done) return EMU68_error_push("EMU68_run_frame : routine did not return (pc:%06x)", pc & 0xFFFFFF);
  return frame_cycles;
}

// Each turn counts as four cycles whatever the instruction, so a budget of 10 takes three turns.
// Execution continues from the current pc, and registers are not restored.
int EMU68_run_cycles(uint32_t budget) {
  for (io_plugin *c = emu68.chip_list; c; c = c->next)
    if (c->adjust_cycle) c->adjust_cycle(emu68.cycle);
  emu68.cycle = 0;
  uint32_t left = S.long_limit;
  // 64 bits wide, so that adding 4 near the top of the 32-bit range cannot wrap and keep the loop
  // going.
  uint64_t n = 0;
  int result = 0;
  while (n < budget) {
    n += 4;  // a stopped turn takes the time of an instruction, so time moves on
    if (!emu68.stopped) {
      if (!left--) {
        result = EMU68_error_push("EMU68_run_cycles : instruction limit reached (pc:%06x)",
                                  emu68.pc & 0xFFFFFF);
        break;
      }
      step();
    }
    emu68.cycle = uint32_t(n);
    io_plugin *io = S.interrupt_io;
    if (io && (emu68.sr & 0x700) <= 0x500) {
      if (io_irq *r = io->interrupt(uint32_t(n))) {
        // An accepted interrupt ends the stopped state; here the real pc is stacked, so the guest
        // resumes where it was.
        emu68.stopped = 0;
        EMU68_interrupt(r->vector, r->level, emu68.pc);
      }
    }
  }
  emu68.cycle = budget;
  return result;
}

// ---- exceptions and errors ---------------------------------------------------------

void EMU68_exception(uint32_t vector) {
  // The old sr is saved before it changes and ends up on top of the stack, with pc above it in
  // memory. The new one has trace off, supervisor on and mask 7: 0x8304 becomes 0x2704. vector is
  // a byte address, not a vector number.
  uint32_t sr = emu68.sr;
  push_l(emu68.pc);
  push_w(sr);
  emu68.sr = (sr & 0x70FF) | 0x2700;
  emu68.pc = rd_l(vector);
}

void EMU68_interrupt(uint32_t vector, uint32_t level, uint32_t return_address) {
  uint32_t sr = emu68.sr;
  push_l(return_address);
  push_w(sr);
  // The old mask is cleared before the level goes in: sr 0x2300 at level 6 becomes 0x2600.
  emu68.sr = (sr & 0x70FF) | 0x2000 | ((level & 7) << 8);
  emu68.pc = rd_l(vector);
}

namespace {

// The next error slot; when all four are used the oldest is given up.
char *error_slot() {
  char *slot = S.errors[S.error_top];
  S.error_top = (S.error_top + 1) & 3;
  if (S.error_count < 4) S.error_count++;
  return slot;
}

}  // namespace

void EMU68_illegal(int, int) {
  // "Illegal pc:%06x" written directly: code that loops over an illegal word comes here
  // millions of times before the run gives up.
  char *slot = error_slot();
  std::memcpy(slot, "Illegal pc:", 11);
  uint32_t pc = emu68.pc;
  // At least six digits, more only if pc needs them. An illegal word at 0x1000 reports 001002, as
  // pc has already moved on.
  int digits = 6;
  while (digits < 8 && (pc >> (4 * digits))) ++digits;
  for (int i = 0; i < digits; ++i) slot[11 + i] = "0123456789abcdef"[(pc >> (4 * (digits - 1 - i))) & 15];
  slot[11 + digits] = 0;
  EMU68_exception(0x10);
}

int EMU68_error_push(const char *format, ...) {
  char *slot = error_slot();
  va_list ap;
  va_start(ap, format);
  vsnprintf(slot, sizeof S.errors[0], format, ap);
  va_end(ap);
  // The low bits vary from call to call, so callers can test only for nonzero; as an int the code
  // is always negative.
  return int(0xDEAD0000u | uint32_t(rand() & 0xFFF));
}

// Returns the newest text first and null when none is left. The pointer refers to the ring itself,
// so later errors can overwrite it.
const char *EMU68_error_pop() {
  if (S.error_count <= 0) return nullptr;
  S.error_count--;
  S.error_top = (S.error_top + 3) & 3;
  return S.errors[S.error_top];
}

// ---- bus ---------------------------------------------------------------------------------

uint32_t EMU68_read_b(uint32_t a) { return rd_b(a); }
uint32_t EMU68_read_w(uint32_t a) { return rd_w(a); }
uint32_t EMU68_read_l(uint32_t a) { return rd_l(a); }
void EMU68_write_b(uint32_t a, uint32_t v) { wr_b(a, v); }
void EMU68_write_w(uint32_t a, uint32_t v) { wr_w(a, v); }
void EMU68_write_l(uint32_t a, uint32_t v) { wr_l(a, v); }
uint32_t EMU68_fetch_w() { return fetch_w(); }
uint32_t EMU68_fetch_l() { return fetch_l(); }
void EMU68_push_w(uint32_t v) { push_w(v); }
void EMU68_push_l(uint32_t v) { push_l(v); }
uint32_t EMU68_pop_w() { return pop_w(); }
uint32_t EMU68_pop_l() { return pop_l(); }

uint32_t EMU68_io_none_read(uint32_t, uint32_t) { return 0; }
void EMU68_io_none_write(uint32_t, uint32_t, uint32_t) {}

// Null handlers become stubs that read 0 or ignore writes, so a mapped page never holds a null
// pointer.
void EMU68_io_map(int page, io_read_fn rb, io_read_fn rw, io_read_fn rl, io_write_fn wb,
                  io_write_fn ww, io_write_fn wl) {
  page &= 0xFF;
  io_rb[page] = rb ? rb : EMU68_io_none_read;
  io_rw[page] = rw ? rw : EMU68_io_none_read;
  io_rl[page] = rl ? rl : EMU68_io_none_read;
  io_wb[page] = wb ? wb : EMU68_io_none_write;
  io_ww[page] = ww ? ww : EMU68_io_none_write;
  io_wl[page] = wl ? wl : EMU68_io_none_write;
}

void EMU68_io_unmap(int page) {
  EMU68_io_map(page, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void EMU68_io_tables_reset() {
  for (int p = 0; p < 256; ++p) EMU68_io_unmap(p);
}

void EMU68_io_plug(io_plugin *chip) {
  if (!chip) return;
  // Plugging a chip twice would make its next pointer refer to itself and the list walks endless.
  for (io_plugin *c = emu68.chip_list; c; c = c->next)
    if (c == chip) return;
  chip->next = emu68.chip_list;
  emu68.chip_list = chip;
  // The page is bits 8-15 of addr_lo, so 0xFFFF8800 gives page 0x88. A chip gets one page, and the
  // latest one plugged there owns it.
  EMU68_io_map(int((chip->addr_lo >> 8) & 0xFF), chip->read_b, chip->read_w, chip->read_l,
               chip->write_b, chip->write_w, chip->write_l);
}

int EMU68_io_unplug(io_plugin *chip) {
  if (!chip) return 0;
  // Following the address of the link lets the head and later chips be removed alike. A chip not
  // in the list gives -1 and its page is left alone.
  io_plugin **link = &emu68.chip_list;
  while (*link && *link != chip) link = &(*link)->next;
  if (!*link) return -1;
  *link = chip->next;
  EMU68_io_unmap(int((chip->addr_lo >> 8) & 0xFF));
  return 0;
}

void EMU68_io_unplug_all() {
  while (emu68.chip_list) EMU68_io_unplug(emu68.chip_list);
}

// ---- effective addresses ------------------------------------------------------------

uint32_t get_ea_bad(int reg) {
  // Reached for register-direct modes and mode 7 registers 5-7, which have no memory address. It
  // only logs; no guest exception is raised.
  EMU68_error_push("get_ea(%d)", reg);
  return 0xFFFFFFFFu;
}

uint32_t get_ea_ind(int r) { return ea<1, 2>(r); }
uint32_t get_ea_inc_b(int r) { return ea<0, 3>(r); }
uint32_t get_ea_inc_w(int r) { return ea<1, 3>(r); }
uint32_t get_ea_inc_l(int r) { return ea<2, 3>(r); }
uint32_t get_ea_dec_b(int r) { return ea<0, 4>(r); }
uint32_t get_ea_dec_w(int r) { return ea<1, 4>(r); }
uint32_t get_ea_dec_l(int r) { return ea<2, 4>(r); }
uint32_t get_ea_d16(int r) { return ea<1, 5>(r); }
uint32_t get_ea_d8x(int r) { return ea<1, 6>(r); }
uint32_t get_ea_mode7_b(int r) { return get_ea_mode7_table[0][r & 7](r); }
uint32_t get_ea_mode7_w(int r) { return get_ea_mode7_table[1][r & 7](r); }
uint32_t get_ea_mode7_l(int r) { return get_ea_mode7_table[2][r & 7](r); }
uint32_t get_ea_abs_w(int) { return fetch_w(); }
uint32_t get_ea_abs_l(int) { return fetch_l(); }
uint32_t get_ea_pc_d16(int) { return ea_mode7<1>(2); }
uint32_t get_ea_pc_d8x(int) { return ea_mode7<1>(3); }
uint32_t get_ea_imm_b(int) { return ea_mode7<0>(4); }
uint32_t get_ea_imm_w(int) { return ea_mode7<1>(4); }
uint32_t get_ea_imm_l(int) { return ea_mode7<2>(4); }

// Indexed by operand size (byte, word, long), then by mode. Mode 7 goes on to the second table,
// indexed by register.
get_ea_fn get_ea_table[3][8] = {
    {get_ea_bad, get_ea_bad, get_ea_ind, get_ea_inc_b, get_ea_dec_b, get_ea_d16, get_ea_d8x, get_ea_mode7_b},
    {get_ea_bad, get_ea_bad, get_ea_ind, get_ea_inc_w, get_ea_dec_w, get_ea_d16, get_ea_d8x, get_ea_mode7_w},
    {get_ea_bad, get_ea_bad, get_ea_ind, get_ea_inc_l, get_ea_dec_l, get_ea_d16, get_ea_d8x, get_ea_mode7_l},
};
get_ea_fn get_ea_mode7_table[3][8] = {
    {get_ea_abs_w, get_ea_abs_l, get_ea_pc_d16, get_ea_pc_d8x, get_ea_imm_b, get_ea_bad, get_ea_bad, get_ea_bad},
    {get_ea_abs_w, get_ea_abs_l, get_ea_pc_d16, get_ea_pc_d8x, get_ea_imm_w, get_ea_bad, get_ea_bad, get_ea_bad},
    {get_ea_abs_w, get_ea_abs_l, get_ea_pc_d16, get_ea_pc_d8x, get_ea_imm_l, get_ea_bad, get_ea_bad, get_ea_bad},
};

// ---- conditions and flag helpers --------------------------------------------------------

static int cond_f() { return 0; }
static int cond_ls() { return (emu68.sr & (SR_C | SR_Z)) != 0; }
static int cond_cs() { return (emu68.sr & SR_C) != 0; }
static int cond_eq() { return (emu68.sr & SR_Z) != 0; }
static int cond_vs() { return (emu68.sr & SR_V) != 0; }
static int cond_mi() { return (emu68.sr & SR_N) != 0; }
// True when N (bit 3) and V (bit 1) differ: 0x08 gives 1, 0x0A gives 0.
static int cond_lt() { return ((emu68.sr >> 3) ^ (emu68.sr >> 1)) & 1; }
static int cond_le() { return cond_eq() | cond_lt(); }
// Indexed by condition code divided by two; even codes are the negation of the entry.
cond_fn EMU68_cond_table[8] = {cond_f, cond_ls, cond_cs, cond_eq, cond_vs, cond_mi, cond_lt, cond_le};

uint32_t alu_add(uint32_t a, uint32_t b, uint32_t c) { return add(a, b, c); }
uint32_t alu_sub(uint32_t a, uint32_t b, uint32_t c) { return sub(a, b, c); }
uint32_t alu_and(uint32_t a, uint32_t b) { return logic(a & b); }
uint32_t alu_or(uint32_t a, uint32_t b) { return logic(a | b); }
uint32_t alu_eor(uint32_t a, uint32_t b) { return logic(a ^ b); }

uint32_t alu_not(uint32_t a, int bits) {
  uint32_t r = ~a;
  // Operands sit in the top bits of the word, so the ones that inversion leaves below them must
  // not affect Z. With 8 bits, 0xFF000000 inverts to 0x00FFFFFF and Z is set. The 32-bit case
  // avoids an undefined shift.
  uint32_t top = bits >= 32 ? r : r & ~(0xFFFFFFFFu >> bits);
  set_ccr((emu68.sr & SR_X) | ((r >> 28) & SR_N) | (top ? 0 : SR_Z));
  return r;
}

// The factors are the upper halves of both arguments; the product uses all 32 bits.
uint32_t alu_mulu(uint32_t a, uint32_t b) { return logic((a >> 16) * (b >> 16)); }
uint32_t alu_muls(uint32_t a, uint32_t b) {
  return logic(uint32_t(int32_t(int16_t(a >> 16)) * int32_t(int16_t(b >> 16))));
}

// Divides the full 32 bits of b by the upper half of a. The result packs remainder over quotient:
// 100000 / 7 gives 0x000537CD, remainder 5 and quotient 14285. Division by zero and overflow
// return b unchanged.
uint32_t alu_divu(uint32_t a, uint32_t b) {
  uint32_t d = a >> 16;
  if (!d) {
    EMU68_exception(0x14);
    return b;
  }
  uint32_t q = b / d, m = b % d;
  uint32_t x = emu68.sr & SR_X;
  if (q > 0xFFFF) {
    set_ccr(x | ((q >> 28) & SR_N) | SR_V);
    return b;
  }
  // N comes from bit 15, the sign bit of the 16-bit quotient.
  set_ccr(x | ((q >> 12) & SR_N) | (q ? 0 : SR_Z));
  return m << 16 | q;
}

uint32_t alu_divs(uint32_t a, uint32_t b) {
  int32_t d = int16_t(a >> 16);
  if (!d) {
    EMU68_exception(0x14);
    return b;
  }
  // 64 bits are needed because 0x80000000 / -1 does not fit an int32_t. The remainder takes the
  // dividend's sign: -7 / 2 gives quotient -3 and remainder -1, packed as 0xFFFFFFFD.
  int64_t q = int64_t(int32_t(b)) / d, m = int64_t(int32_t(b)) % d;
  uint32_t x = emu68.sr & SR_X;
  if (q < -32768 || q > 32767) {
    // Unlike alu_divu, overflow here sets Z together with V.
    set_ccr(x | ((uint32_t(q) >> 28) & SR_N) | SR_Z | SR_V);
    return b;
  }
  set_ccr(x | (q < 0 ? SR_N : 0) | (q ? 0 : SR_Z));
  return uint32_t(m) << 16 | (uint32_t(q) & 0xFFFF);
}
