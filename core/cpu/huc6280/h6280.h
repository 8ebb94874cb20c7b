// HuC6280: a 65C02-family processor with eight bank-mapping registers, block transfers,
// the T flag, its timer and its interrupt controller. One processor, module-global.
//
// The machine owns the memory: eight read and eight write page pointers (logical address
// bits 13-15; a null pointer is the I/O page, reached through hes_io_read/hes_io_write)
// and the RAM whose first 512 bytes are the zero page and the stack, whatever MPR 1 holds.
#pragma once
#include <cstdint>

// ---- provided by the machine ----------------------------------------------
extern uint8_t *h6280_read_page[8];
extern uint8_t *h6280_write_page[8];
extern uint8_t *hes_ram;                          // zero page 0x000-0x0FF, stack 0x100-0x1FF
extern uint8_t *hes_discard_page;                 // write page whose bytes nothing reads
uint8_t hes_io_read(uint16_t offset);             // offset = logical address & 0x1FFF
void hes_io_write(uint16_t offset, uint8_t value);
void hes_set_mpr(int index, int bank);            // TAM: page pointers of MPR index
void hes_vdc_write(int port, uint8_t value);      // ST0 (port 0), ST1 (2), ST2 (3)
// Whether reads and writes of an I/O offset see and change nothing but what hes_io_key
// reports (a joypad port), which hes_io_restore puts back: a loop that touches no other
// port repeats as long as its memory does.
bool hes_io_steady(uint16_t offset);
uint32_t hes_io_key();
void hes_io_restore(uint32_t key);

// ---- flags of P ------------------------------------------------------------
enum : uint8_t {
  H6280_C = 0x01, H6280_Z = 0x02, H6280_I = 0x04, H6280_D = 0x08,
  H6280_B = 0x10, H6280_T = 0x20, H6280_V = 0x40, H6280_N = 0x80,
};

// Interrupt lines, in the order they are taken.
enum : int { H6280_IRQ1 = 0, H6280_IRQ2 = 1, H6280_TIMER = 2 };

struct h6280_regs_t {
  uint16_t ppc;          // address of the opcode being run (idle test)
  uint16_t pc;
  uint8_t s;             // stack byte: hes_ram[0x100 + s]
  uint8_t zp;            // last zero-page address formed
  uint16_t ea;           // last effective address formed
  uint8_t a, x, y, p;
  uint32_t mpr[8];       // bank * 8192
  uint8_t irq_mask;      // bit 0 disables IRQ2, bit 1 IRQ1, bit 2 the timer
  uint8_t timer_status;  // running: bit 0 of the last control write
  uint8_t timer_ack;     // armed: the next underflow raises the timer line
  int32_t timer_value;   // cycles before the underflow
  int32_t timer_load;    // ((value & 0x7F) + 1) * 1024
  int32_t extra_cycles;  // interrupt entries still to be charged
  int32_t irq_state[3];  // non-zero = raised
};
extern h6280_regs_t h6280_regs;
extern int32_t h6280_icount;   // cycles left in the running execute call
extern uint8_t h6280_speed;    // CSH/CSL; timing does not depend on it
// Bytes that block transfers may still copy; the machine refills it every frame. A transfer
// copies no more than what is left (it costs its 11 cycles whatever it copies).
extern int32_t h6280_transfer_left;
// Repeating loops (a program polling the joypad until an interrupt comes): one turn is run
// under watch, and while its inputs stay the same, later turns are counted, not run. Every
// register, byte, cycle and interrupt comes out as when each instruction runs; false (for
// tests) runs them all, one by one in the plain form, without the run loop's shortcuts
// (its lazy timer, the lines counted together). h6280_turns_counted: instructions counted so.
extern bool h6280_count_turns;
extern uint64_t h6280_turns_counted;

typedef void (*h6280_handler)();
extern const h6280_handler h6280_opcode_table[256];
extern const uint8_t h6280_cycles[256];  // base cost of each opcode

void h6280_reset();
// Runs instructions until the budget is spent or the program jumps to itself;
// returns the cycles counted as run.
int32_t h6280_execute(int32_t cycles);
// As `lines` calls of h6280_execute(cycles) one after the other with nothing between them,
// as far as they only count a loop's turns: returns the calls made (at least 1). After the
// first, a call runs only when no instruction of the one before ran other than counted and
// the timer underflows in neither, so that the machine has nothing to look at in between.
int h6280_execute_lines(int lines, int32_t cycles);
// For the machine, when the program changes which lines raise interrupts (the video
// controller's registers): the running h6280_execute_lines makes no further call.
void h6280_end_lines();
// Whether the processor waits in a jump to itself with the timer stopped and nothing to
// charge, as the last execute call left it: further calls change nothing until an
// interrupt line is raised.
bool h6280_waiting();
void h6280_set_irq_line(int line, int state);
void h6280_timer_write(int port, uint8_t value);  // offsets 0x0C00, 0x0C01
uint8_t h6280_timer_read(int port);
void h6280_irq_write(int port, uint8_t value);    // offsets 0x1402, 0x1403
uint8_t h6280_irq_read(int port);
