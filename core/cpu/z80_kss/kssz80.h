// Table-driven Z80 interpreter of the MSX music engine, with R800 and LR35902 variants
// and a cycle-driven event list. Kept apart from core/cpu/z80/ because this one prices
// every memory, I/O and opcode access separately and runs against per-context callbacks.
//
// Flags in F: S 0x80, Z 0x40, Y 0x20, H 0x10, X 0x08, P/V 0x04, N 0x02, C 0x01.
// A step runs one instruction with its prefixes; prefixes and EI/DI chain the following
// opcode in the same step, so no interrupt is accepted in between.
#pragma once
#include <cstdint>

struct kssz80_event_list;

// One table entry: destination kind, source kind, address mode, operation.
struct kssz80_desc {
  uint8_t dst, src, mode, op;
};

struct kssz80_context {
  // Each pair low byte first (C B, E D, L H, F A), so a pair reads as one 16-bit word.
  uint8_t C, B, E, D, L, H, F, A;
  uint8_t IXL, IXH, IYL, IYH;
  uint8_t R, R7, I;
  uint8_t IFF1, IFF2;
  uint8_t interrupt_mode;   // 0-2 Z80, 3 LR35902, 4-6 vector table
  uint8_t nmi_request;      // bit 0
  uint8_t int_request;      // bits 0-4
  uint8_t halt_state;       // 0 running, 1 HALT, 2 two-byte stop
  uint8_t m1_cost, mem_cost, io_cost;
  uint8_t decode;           // bit 0 chain, 1 IX, 2 IY, 3 write back to memory
  uint8_t lr_nibble;        // low nibble of the last F popped in LR35902 layout
  uint8_t opcode;           // opcode of the running descriptor

  uint32_t SP, PC, AF2, BC2, DE2, HL2;
  uint32_t working_flags;
  uint32_t latch;           // internal address register
  uint32_t next_pc;
  uint32_t data, address;   // operands of the running descriptor
  uint32_t cycles;          // cycles run in the current call

  const kssz80_desc *op_table;
  const uint8_t *cb_table;  // 32 operation codes
  const kssz80_desc *ed_table;
  const uint8_t *cycle_table;  // 1291 entries
  const void *op_handlers, *ed_handlers;  // the tables' descriptors compiled, set with them
  uint32_t r800_page;
  uint32_t vectors[5];
  uint32_t rst_base;
  uint32_t variant;         // bit 0: DAA carry from working flags; bit 1: clear served request
  uint8_t r800;             // memory wrapper adds the page-change cycle
  uint8_t bus_fetch;        // opcode fetch from the bus (interrupt mode 0)
  uint8_t block_irq;        // EI/DI chain cut short: accept nothing after this step

  void *user;
  // Optional: eight 8 KB pages that memory reads come from directly, in place of mem_read.
  // The pages may be switched at any time; the array itself stays for the whole call.
  uint8_t *const *read_pages;
  uint32_t (*mem_read)(void *user, uint32_t address);
  void (*mem_write)(void *user, uint32_t address, uint32_t value);
  uint32_t (*io_read)(void *user, uint32_t port);
  void (*io_write)(void *user, uint32_t port, uint32_t value);
  uint32_t (*bus_read)(void *user, uint32_t kind);
  int (*pre_hook)(void *user, kssz80_context *ctx);
  void (*escape_hook)(void *user, kssz80_context *ctx);
  kssz80_event_list *events;

  // Steps that ran a whole instruction, and steps cut short by a prefix or EI/DI chain.
  uint64_t steps_done, chains_cut;
};

void kssz80_reset_core(kssz80_context *ctx);
void kssz80_reset_z80(kssz80_context *ctx);
void kssz80_reset_r800(kssz80_context *ctx);
void kssz80_reset_lr35902(kssz80_context *ctx);
// Runs whole instructions until at least `cycles` have passed (or the pre-instruction hook
// stops it); returns the cycles run.
uint32_t kssz80_execute(kssz80_context *ctx, uint32_t cycles);
// When the CPU sits in a HALT with no request pending and its next event lies beyond
// `cycles`, leaves the state kssz80_execute(ctx, cycles) would leave (one HALT fetch, the
// event clock moved on) and returns 1; otherwise changes nothing and returns 0. For users
// whose memory reads have no side effects.
int kssz80_skip_halted(kssz80_context *ctx, uint32_t cycles);

// Event list: 31 timed events ordered by due time (entry 0 is the head and the clock).
struct kssz80_event_entry {
  void *user;
  void (*handler)(kssz80_event_list *list, uint32_t slot, void *user);
  uint32_t due;
  uint8_t prev, next, flags;
};
struct kssz80_event_list {
  kssz80_event_entry e[32];
};

void kssz80_event_reset(kssz80_event_list *list);
void kssz80_event_init_links(kssz80_event_list *list);  // clears only the in-use bit
uint32_t kssz80_event_alloc(kssz80_event_list *list);   // 0 when all are taken
void kssz80_event_free(kssz80_event_list *list, uint32_t slot);
void kssz80_event_set_handler(kssz80_event_list *list, uint32_t slot,
                              void (*handler)(kssz80_event_list *, uint32_t, void *), void *user);
void kssz80_event_set(kssz80_event_list *list, uint32_t slot, uint32_t delay);
int kssz80_event_remaining(kssz80_event_list *list, uint32_t slot, uint32_t *out);
void kssz80_event_advance(kssz80_event_list *list, uint32_t cycles);
