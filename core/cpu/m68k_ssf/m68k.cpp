// Temporary definitions so the interface links; the interpreter replaces them.
#include "cpu/m68k_ssf/m68k.h"

#include <cstring>

m68k_cpu_state m68ki_cpu;

void m68k_prepare(void) {}
void m68k_select_cpu_type(unsigned int) {}
void m68k_reset(void) { ssf_bus_messages_reset(); }
int m68k_run(int cycles) { return cycles; }
void m68k_request_irq(unsigned int) {}
unsigned int m68k_read_register(const m68k_cpu_state *, int) { return 0; }
void m68k_write_register(int, unsigned int) {}
int m68k_cycles_done(void) { return 0; }
int m68k_cycles_left(void) { return 0; }
void m68k_adjust_cycles(int) {}
void m68k_end_run(void) {}
void m68k_halt(void) {}
unsigned int m68k_state_size(void) { return sizeof m68ki_cpu; }
unsigned int m68k_save_state(void *d) {
  if (d) memcpy(d, &m68ki_cpu, sizeof m68ki_cpu);
  return sizeof m68ki_cpu;
}
void m68k_load_state(const void *s) {
  if (s) memcpy(&m68ki_cpu, s, sizeof m68ki_cpu);
}
void m68k_install_irq_ack_hook(m68k_irq_ack_fn) {}
void m68k_install_bkpt_ack_hook(m68k_bkpt_ack_fn) {}
void m68k_install_reset_hook(m68k_reset_fn) {}
void m68k_install_pc_changed_hook(m68k_pc_changed_fn) {}
void m68k_install_fc_hook(m68k_fc_fn) {}
void m68k_install_instr_hook(m68k_instr_hook_fn) {}
uint32_t m68k_fetch16(void) { return 0; }
uint32_t m68k_fetch32(void) { return 0; }
void m68k_take_illegal(void) {}
void m68k_take_trap(unsigned int) {}
void m68k_write_sr(uint32_t) {}
void m68k_expand_opcode_table(void) {}
const m68k_opcode_row *m68k_opcode_row_of(uint32_t) { return nullptr; }
uint8_t m68k_base_cycles(uint32_t, int) { return 0; }
