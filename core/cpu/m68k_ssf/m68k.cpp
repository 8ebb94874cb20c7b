// The Saturn 68000: context, run loop, exceptions, interrupts and the opcode table build.
#include "cpu/m68k_ssf/m68k.h"

#include <algorithm>
#include <cstring>

#include "cpu/m68k_ssf/m68k_core.h"

// Interprets 68000 code for the sound board. m68k_prepare fills the tables and default callbacks
// and selects a type, and has to come before m68k_reset and m68k_run. The run loop fetches an
// opcode, calls its entry in st.jump and takes its cost off remaining, the counter that exceptions
// raised by handlers adjust too. An interrupt the mask lets through is entered at the request or
// SR write itself, and its cost waits in int_cycles until a run settles it. A saved state carries
// CPU alone, not st or the two counters.
m68k_cpu_state m68ki_cpu;

namespace m68kssf {

int remaining;
int requested;

namespace {

struct State {
  bool tables_built = false;
  Handler jump[0x10000];
  uint8_t cycles[3][0x10000];
  // Points into info, so info must not be changed or reallocated once these are set.
  const m68k_opcode_row *row_of[0x10000];
  Rows info;  // the rows in build order, a zero row last
  uint8_t exc_cycles[3][256];
  // Private words of the default callbacks.
  unsigned bkpt_data = 0, pc_changed = 0, fc = 0;
};
State st;

int default_int_ack(int) {
  // Acknowledging drops the request. With an installed hook in its place, the level stays pending
  // unless something else lowers it, and is taken again once the mask allows.
  CPU.int_level = 0;
  return M68K_INT_ACK_AUTOVECTOR;
}
void default_bkpt_ack(unsigned int data) { st.bkpt_data = data; }
void default_reset_instr(void) {}
void default_pc_changed(unsigned int pc) { st.pc_changed = pc; }
void default_set_fc(unsigned int fc) { st.fc = fc; }
void default_instr_hook(void) {}

void build_exception_tables() {
  // Columns: 68000, 68010, 68EC020/68020.
  struct Span {
    int from, to;
    uint8_t c[3];
  };
  static const Span kSpans[] = {
      {0, 1, {4, 4, 4}},      {2, 3, {50, 126, 50}},  {4, 4, {34, 38, 20}},
      {5, 5, {38, 44, 38}},   {6, 6, {40, 44, 40}},   {7, 7, {34, 34, 20}},
      {8, 8, {34, 38, 34}},   {9, 9, {34, 38, 25}},   {10, 11, {4, 4, 20}},
      {12, 14, {4, 4, 4}},    {15, 15, {44, 44, 30}}, {16, 23, {4, 4, 4}},
      {24, 31, {44, 46, 30}}, {32, 47, {34, 38, 20}}, {48, 255, {4, 4, 4}},
  };
  for (const Span &s : kSpans)
    for (int v = s.from; v <= s.to; v++)
      for (int t = 0; t < 3; t++) st.exc_cycles[t][v] = s.c[t];
}

// Group of a row's mask, in the order the build applies them.
int group_of(uint32_t mask) {
  switch (mask) {
    case 0xF000: return 0;
    case 0xF100: return 1;
    case 0xF180: return 2;
    case 0xF1C0: return 3;
    case 0xFF00: return 4;
    case 0xF1F8: return 5;
    case 0xFFF0: return 6;
    case 0xF1FF: return 7;
    case 0xFFF8: return 8;
    case 0xFFFF: return 9;
  }
  return -1;
}

// Slot of the stack pointer for the current S and M words: 0 USP, 4 ISP, 6 MSP.
inline uint32_t sp_slot() { return CPU.s_flag | ((CPU.s_flag >> 1) & CPU.m_flag); }

inline void set_sm(uint32_t s, uint32_t m) {
  // The live A7 goes back to its slot before the flags change; afterwards sp_slot would name the
  // new slot and the old pointer would be lost.
  CPU.sp[sp_slot()] = A(7);
  CPU.s_flag = s;
  CPU.m_flag = m;
  A(7) = CPU.sp[sp_slot()];
}

// Exception entry steps 1-3: the status register before it, then supervisor mode.
uint32_t enter_exception() {
  uint32_t sr = get_sr();
  CPU.t1_flag = CPU.t0_flag = 0;
  set_sm(4, CPU.m_flag);
  return sr;
}

void push_frame(unsigned vector, uint32_t pc, uint32_t sr) {
  // The 68000 frame is just SR and PC; the other types put a word with the vector offset above
  // them, 0x10 for vector 4.
  if (CPU.cpu_type != 1) push16(vector << 2);
  push32(pc);
  push16(sr);
}

inline uint32_t vector_long(unsigned vector) { return rd32(CPU.vbr + (vector << 2)); }

void take_interrupt(unsigned level) {
  // An interrupt ends STOP but not HALT, and under HALT the callback is not asked.
  CPU.stopped &= ~1u;
  if (CPU.stopped) return;
  int answer = CPU.int_ack_callback((int)level);
  unsigned vector;
  if (answer == M68K_INT_ACK_AUTOVECTOR) vector = 24 + level;
  else if (answer == M68K_INT_ACK_SPURIOUS) vector = 24;
  else if ((unsigned)answer > 255) return;
  else vector = (unsigned)answer;
  uint32_t sr = enter_exception();
  CPU.int_mask = level << 8;
  uint32_t target = vector_long(vector);
  // A zero vector entry falls back to vector 15, the uninitialized interrupt; the frame and the
  // cost keep the original number.
  if (target == 0) target = vector_long(15);
  push_frame(vector, CPU.pc, sr);
  CPU.pc = target;
  // Goes to int_cycles and not to remaining, as a request can arrive between runs.
  CPU.int_cycles += CPU.cyc_exception[vector];
}

void check_interrupts() {
  // Both are level << 8 and equality does not pass: level 4 gets through mask 3 but not mask 4.
  if (CPU.int_level > CPU.int_mask) take_interrupt(CPU.int_level >> 8);
}

}  // namespace

uint32_t sr_of(const m68k_cpu_state &c) {
  // The flag words can hold stray bits from the arithmetic helpers, so each is masked to its one
  // bit before it is moved.
  return c.t1_flag | c.t0_flag | (c.s_flag << 11) | (c.m_flag << 11) | c.int_mask |
         ((c.flag_x & 0x100) >> 4) | ((c.flag_n & 0x80) >> 4) | (c.flag_nz ? 0 : 4) |
         ((c.flag_v & 0x80) >> 6) | ((c.flag_c & 0x100) >> 8);
}
uint32_t get_sr() { return sr_of(CPU); }

void set_ccr(uint32_t v) {
  CPU.flag_x = (v & 0x10) << 4;
  CPU.flag_n = (v & 8) << 4;
  CPU.flag_nz = 1 - ((v >> 2) & 1);
  CPU.flag_v = (v & 2) << 6;
  CPU.flag_c = (v & 1) << 8;
}

void push16(uint32_t v) {
  A(7) -= 2;
  wr16(A(7), v);
}
void push32(uint32_t v) {
  A(7) -= 4;
  wr32(A(7), v);
}

void exception_illegal_kind(unsigned vector) {
  uint32_t sr = enter_exception();
  // Stacks ppc, so the return address is the instruction itself; exception_trap stacks pc, the
  // next one.
  push_frame(vector, CPU.ppc, sr);
  CPU.pc = vector_long(vector);
  // The run loop will still subtract this opcode's cost, so it is added back here. With a cost of
  // 20 and an exception of 34, +20 - 34 - 20 leaves 34 charged.
  remaining += CPU.cyc_instruction[CPU.ir] - CPU.cyc_exception[vector];
}

void exception_trap(unsigned vector) {
  uint32_t sr = enter_exception();
  push_frame(vector, CPU.pc, sr);
  CPU.pc = vector_long(vector);
  remaining -= CPU.cyc_exception[vector];
}

void illegal_handler() { exception_illegal_kind(4); }

}  // namespace m68kssf

using namespace m68kssf;

void m68k_take_illegal(void) { exception_illegal_kind(4); }
void m68k_take_trap(unsigned int vector) { exception_trap(vector); }

void m68k_write_sr(uint32_t value) {
  uint32_t v = value & CPU.sr_mask;
  CPU.t1_flag = v & 0x8000;
  CPU.t0_flag = v & 0x4000;
  set_ccr(v);
  CPU.int_mask = v & 0x700;
  set_sm((v >> 11) & 4, (v >> 11) & 2);
  // Comes last, so that an interrupt let in by a lower mask stacks the new SR.
  check_interrupts();
}

void m68k_expand_opcode_table(void) {
  Rows rows;
  rows_a_to_c(rows);
  rows_d_to_m(rows);
  rows_n_to_z(rows);
  // Later rows overwrite earlier ones in the table, so the sort decides which form wins; being
  // stable, it leaves rows of one group in the order they were added.
  std::stable_sort(rows.begin(), rows.end(), [](const m68k_opcode_row &a, const m68k_opcode_row &b) {
    return group_of(a.mask) < group_of(b.mask);
  });
  st.info = rows;
  st.info.push_back(m68k_opcode_row{});
  for (uint32_t o = 0; o < 0x10000; o++) {
    st.jump[o] = illegal_handler;
    st.row_of[o] = nullptr;
    st.cycles[0][o] = st.cycles[1][o] = st.cycles[2][o] = 0;
  }
  for (const m68k_opcode_row &row : st.info) {
    if (!row.handler) break;
    const uint32_t free_bits = ~row.mask & 0xFFFF;
    // Walks every subset of the free bits from all down to none: free bits 1001 give 1001, 1000,
    // 0001, 0000.
    uint32_t sub = free_bits;
    for (;;) {
      const uint32_t o = row.match | sub;
      st.jump[o] = row.handler;
      st.row_of[o] = &row;
      for (int t = 0; t < 3; t++) st.cycles[t][o] = row.cycles[t];
      // Immediate-count shifts cost 2 cycles a place, known only from the opcode: count field 0 is
      // n = 8 and adds 16. Column 2 keeps the row's figure.
      if (row.mask == 0xF1F8 && (o & 0xF020) == 0xE000) {
        const uint32_t n = ((((o >> 9) & 7) - 1) & 7) + 1;
        st.cycles[0][o] = (uint8_t)(row.cycles[0] + 2 * n);
        st.cycles[1][o] = (uint8_t)(row.cycles[1] + 2 * n);
      }
      if (sub == 0) break;
      sub = (sub - 1) & free_bits;
    }
  }
}

const m68k_opcode_row *m68k_opcode_info(void) { return st.tables_built ? st.info.data() : nullptr; }

const m68k_opcode_row *m68k_opcode_row_of(uint32_t opcode) {
  return st.tables_built ? st.row_of[opcode & 0xFFFF] : nullptr;
}

uint8_t m68k_base_cycles(uint32_t opcode, int column) {
  return st.cycles[column < 0 ? 0 : column > 2 ? 2 : column][opcode & 0xFFFF];
}

void m68k_prepare(void) {
  if (!st.tables_built) {
    build_exception_tables();
    m68k_expand_opcode_table();
    st.tables_built = true;
  }
  // A second call keeps the tables but puts back the default callbacks, so hooks are installed
  // after it.
  CPU.int_ack_callback = default_int_ack;
  CPU.bkpt_ack_callback = default_bkpt_ack;
  CPU.reset_instr_callback = default_reset_instr;
  CPU.pc_changed_callback = default_pc_changed;
  CPU.set_fc_callback = default_set_fc;
  CPU.instr_hook_callback = default_instr_hook;
  if (!CPU.cpu_type) m68k_select_cpu_type(M68K_CPU_68000);
}

void m68k_select_cpu_type(unsigned int type) {
  struct Type {
    uint32_t id, amask, srmask;
    int column;
    int32_t bcc_b, bcc_w, db_loop, db_exp;
    uint32_t mw, ml, sh, reset;
  };
  static const Type kTypes[4] = {
      {1, 0xFFFFFF, 0xA71F, 0, -2, 2, -2, 2, 2, 3, 1, 132},
      {2, 0xFFFFFF, 0xA71F, 1, -4, 0, 0, 6, 2, 3, 1, 130},
      {4, 0xFFFFFF, 0xF71F, 2, -2, 0, 0, 4, 2, 2, 0, 518},
      {8, 0xFFFFFFFF, 0xF71F, 2, -2, 0, 0, 4, 2, 2, 0, 518},
  };
  if (type < 1 || type > 4) return;
  const Type &t = kTypes[type - 1];
  CPU.cpu_type = t.id;
  CPU.address_mask = t.amask;
  CPU.sr_mask = t.srmask;
  CPU.cyc_instruction = st.cycles[t.column];
  CPU.cyc_exception = st.exc_cycles[t.column];
  CPU.cyc_bcc_notake_b = t.bcc_b;
  CPU.cyc_bcc_notake_w = t.bcc_w;
  CPU.cyc_dbcc_f_noexp = t.db_loop;
  CPU.cyc_dbcc_f_exp = t.db_exp;
  CPU.cyc_movem_w = t.mw;
  CPU.cyc_movem_l = t.ml;
  CPU.cyc_shift = t.sh;
  CPU.cyc_reset = t.reset;
}

void m68k_reset(void) {
  ssf_bus_messages_reset();
  CPU.stopped = 0;
  remaining = 0;
  CPU.t1_flag = CPU.t0_flag = 0;
  CPU.int_mask = 0x700;
  CPU.vbr = 0;
  set_sm(4, 0);
  CPU.pc = 0;
  CPU.pref_addr = 0;
  // fetch32 refills only when the address differs from pref_addr, so the long at 0 is loaded by
  // hand; otherwise stale data could become the stack pointer.
  CPU.pref_data = rd32(0);
  A(7) = fetch32();
  CPU.pc = fetch32();
}

int m68k_run(int cycles) {
  if (CPU.stopped) {
    remaining = 0;
    CPU.int_cycles = 0;
    return cycles;
  }
  requested = cycles;
  remaining = (int)((uint32_t)cycles - CPU.int_cycles);
  CPU.int_cycles = 0;
  const uint8_t *cost = CPU.cyc_instruction;
  // Runs at least one instruction, and the last may overrun: 10 cycles with two instructions of 8
  // leave -6 and return 16.
  do {
    CPU.ppc = CPU.pc;
    const uint32_t ir = fetch16();
    CPU.ir = ir;
    st.jump[ir]();
    remaining -= cost[ir];
  } while (remaining > 0);
  CPU.ppc = CPU.pc;
  // Interrupts entered during the loop are charged here, so they do not shorten it.
  remaining -= (int)CPU.int_cycles;
  CPU.int_cycles = 0;
  return requested - remaining;
}

void m68k_request_irq(unsigned int level) {
  if (level > 7) return;
  const uint32_t old = CPU.int_level;
  CPU.int_level = level << 8;
  // A rise to level 7 ignores the mask; while 7 is held, a repeat goes through the usual
  // comparison.
  if (old != 0x700 && CPU.int_level == 0x700) take_interrupt(7);
  else check_interrupts();
}

unsigned int m68k_read_register(const m68k_cpu_state *context, int reg) {
  const m68k_cpu_state &c = context ? *context : CPU;
  if (reg >= 0 && reg < 16) return c.dar[reg];
  switch (reg) {
    case M68K_REG_PC: return c.pc;
    case M68K_REG_SR: return sr_of(c);
    case M68K_REG_SP: return c.dar[15];
    // The active stack pointer lives in A7 and its slot is out of date until set_sm saves it, so
    // the S and M flags choose where to look.
    case M68K_REG_USP: return c.s_flag ? c.sp[0] : c.dar[15];
    case M68K_REG_ISP: return (c.s_flag && !c.m_flag) ? c.dar[15] : c.sp[4];
    case M68K_REG_MSP: return (c.s_flag && c.m_flag) ? c.dar[15] : c.sp[6];
    case M68K_REG_SFC: return c.sfc;
    case M68K_REG_DFC: return c.dfc;
    case M68K_REG_VBR: return c.vbr;
    case M68K_REG_CACR: return c.cacr;
    case M68K_REG_CAAR: return c.caar;
    case M68K_REG_PREF_ADDR: return c.pref_addr;
    case M68K_REG_PREF_DATA: return c.pref_data;
    case M68K_REG_PPC: return c.ppc;
    case M68K_REG_IR: return c.ir;
    case M68K_REG_CPU_TYPE:
      switch (c.cpu_type) {
        case 1: return 1;
        case 2: return 2;
        case 4: return 3;
        case 8: return 4;
      }
      return 0;
  }
  return 0;
}

void m68k_write_register(int reg, unsigned int value) {
  if (reg >= 0 && reg < 16) {
    CPU.dar[reg] = value;
    return;
  }
  switch (reg) {
    case M68K_REG_PC: CPU.pc = value; break;
    case M68K_REG_SR: m68k_write_sr(value); break;
    case M68K_REG_SP: CPU.dar[15] = value; break;
    case M68K_REG_USP:
      if (CPU.s_flag) CPU.sp[0] = value;
      else CPU.dar[15] = value;
      break;
    case M68K_REG_ISP:
      if (CPU.s_flag && !CPU.m_flag) CPU.dar[15] = value;
      else CPU.sp[4] = value;
      break;
    case M68K_REG_MSP:
      if (CPU.s_flag && CPU.m_flag) CPU.dar[15] = value;
      else CPU.sp[6] = value;
      break;
    case M68K_REG_SFC: CPU.sfc = value & 7; break;
    case M68K_REG_DFC: CPU.dfc = value & 7; break;
    case M68K_REG_VBR: CPU.vbr = value; break;
    case M68K_REG_CACR: CPU.cacr = value; break;
    case M68K_REG_CAAR: CPU.caar = value; break;
    case M68K_REG_PPC: CPU.ppc = value; break;
    case M68K_REG_IR: CPU.ir = value & 0xFFFF; break;
    case M68K_REG_CPU_TYPE: m68k_select_cpu_type(value); break;
  }
}

int m68k_cycles_done(void) { return requested - remaining; }
int m68k_cycles_left(void) { return remaining; }
void m68k_adjust_cycles(int n) {
  // Raising both lengthens the run and leaves the count done unchanged.
  requested += n;
  remaining += n;
}
void m68k_end_run(void) {
  // With requested 100 and remaining 60 this leaves 40 and 0. Called from a handler, the loop then
  // takes off the current opcode's cost, say 8, stops, and returns 48.
  requested -= remaining;
  remaining = 0;
}
// Interrupts clear only bit 0, so this lasts until m68k_reset or a loaded state replaces the word.
void m68k_halt(void) { CPU.stopped |= 2; }

unsigned int m68k_state_size(void) { return sizeof CPU; }
unsigned int m68k_save_state(void *destination) {
  // The bytes include host pointers to the cycle tables and callbacks, so a state is valid only
  // within the process that saved it.
  if (destination) memcpy(destination, &CPU, sizeof CPU);
  return sizeof CPU;
}
void m68k_load_state(const void *source) {
  if (source) memcpy(&CPU, source, sizeof CPU);
}

void m68k_install_irq_ack_hook(m68k_irq_ack_fn fn) {
  CPU.int_ack_callback = fn ? fn : default_int_ack;
}
void m68k_install_bkpt_ack_hook(m68k_bkpt_ack_fn fn) {
  CPU.bkpt_ack_callback = fn ? fn : default_bkpt_ack;
}
void m68k_install_reset_hook(m68k_reset_fn fn) {
  CPU.reset_instr_callback = fn ? fn : default_reset_instr;
}
void m68k_install_pc_changed_hook(m68k_pc_changed_fn fn) {
  CPU.pc_changed_callback = fn ? fn : default_pc_changed;
}
void m68k_install_fc_hook(m68k_fc_fn fn) { CPU.set_fc_callback = fn ? fn : default_set_fc; }
void m68k_install_instr_hook(m68k_instr_hook_fn fn) {
  CPU.instr_hook_callback = fn ? fn : default_instr_hook;
}

uint32_t m68k_fetch16(void) { return fetch16(); }
uint32_t m68k_fetch32(void) { return fetch32(); }
