// NEC V30MZ: the 16-bit x86-family processor of the WonderSwan (8086/80186 real-mode set
// with the NEC bit, nibble and packed-decimal group and the REPC/REPNC prefixes).
// Time is counted in cycles against the budget of each execute call.
//
// The machine supplies the bus: memory at 20-bit linear addresses (an unmapped byte answers
// -1, read as 0xFF), 256 I/O ports and the vector address of a pending interrupt.
#pragma once
#include <cstdint>

// ---- provided by the machine ----------------------------------------------
int32_t wsr_mem_read(uint32_t address);
void wsr_mem_write(uint32_t address, uint8_t value);
int32_t wsr_port_read(uint32_t port);
void wsr_port_write(uint32_t port, uint8_t value);
int32_t wsr_irq_vector();  // linear address of the vector to take, -1 when none
// Read side of the sixteen 64 KB segments as wsr_mem_read sees them (null: unmapped, reads
// 0xFF); the machine keeps it current, the processor reads through it without a call.
extern const uint8_t *wsr_read_page[16];
// Write side of the segments that take plain stores (null: through wsr_mem_write), and the
// linear address of a 64-byte window whose writes go through wsr_mem_write all the same.
extern uint8_t *wsr_write_page[16];
extern uint32_t wsr_write_watch;

// Register indices of the register file.
enum : int {
  V30_AW = 0, V30_CW, V30_DW, V30_BW, V30_SP, V30_BP, V30_IX, V30_IY,
  V30_ES, V30_CS, V30_SS, V30_DS, V30_IP,
};

// Flags-word bits (bits 1, 3, 5 and 12-15 always read 0).
enum : uint16_t {
  V30_CF = 0x001, V30_PF = 0x004, V30_AF = 0x010, V30_ZF = 0x040, V30_SF = 0x080,
  V30_TF = 0x100, V30_IF = 0x200, V30_DF = 0x400, V30_OF = 0x800,
};

void v30mz_reset();
int32_t v30mz_execute(int32_t cycles);  // returns the cycles run
// The run loop dispatches after every opcode (threaded, the default) or through one shared
// dispatch; both run the same steps (tests compare them).
void v30mz_set_threaded_dispatch(bool on);
int32_t v30mz_cycles_done();            // used so far in the present run
int32_t v30mz_end_run();                // ends the run after the current instruction
void v30mz_interrupt(int vector);       // -1 does nothing
void v30mz_check_irq();

// 1 IP, 2-9 AW..IY, 10 flags word, 11-14 ES, CS, SS, DS, 15-18 spare words.
uint32_t v30mz_get_reg(int index);
void v30mz_set_reg(int index, uint32_t value);

// Cycles since the last clear of steps that ran a real instruction (not only prefixes or
// cost-free operations): 0 when there was none; the machine uses it to stop code that
// does nothing but those.
uint32_t v30mz_useful_cycles();
void v30mz_clear_useful_cycles();
bool v30mz_idle_locked();
