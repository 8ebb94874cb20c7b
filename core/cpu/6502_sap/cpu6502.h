// NMOS 6502 interpreter of the Atari 8-bit machine of the SAP player, documented and most
// undocumented opcodes, one instruction per call with its cycle count.
// Separate from any other 6502-family core: its cycle table, stop opcodes and pending-write
// hand-off are those the SAP machine's scanline timing is built on.
#pragma once
#include <cstdint>

struct cpu6502_regs {
  uint16_t pc;
  uint8_t a, x, y, s;
  uint8_t n;  // bit 7 is N
  uint8_t z;  // Z is set when this byte is 0
  uint8_t c, v, d, i, b;  // bit 0 counts
};

// A store to a 16-bit address, left for the caller to carry out.
enum : uint8_t { CPU6502_WRITE_NONE = 0, CPU6502_WRITE_STORE = 1, CPU6502_WRITE_RMW = 2 };
struct cpu6502_write {
  uint16_t address;
  uint8_t value;
  uint8_t kind;
};

// Results above this are stops (the stop opcodes return kCpu6502Stop).
constexpr int kCpu6502MaxCycles = 10;
constexpr int kCpu6502Stop = 20;

extern uint8_t cpu6502_mem[65536];
extern cpu6502_regs cpu6502_state;
extern cpu6502_write cpu6502_pending_write;
// What reads of VCOUNT ($D40B and its mirrors) return; kept by the machine.
extern uint8_t sap_vcount;
// Where the read-modify-write instructions that store at once send their byte
// (ASL abs/abs,X; SLO abs/abs,X/abs,Y/(zp,X)/(zp),Y; RLA (zp,X)). Default: memory.
extern void (*cpu6502_store_now)(uint16_t address, uint8_t value);

typedef int (*cpu6502_op)();
extern const cpu6502_op cpu6502_ops[256];

void cpu6502_reset();
uint8_t cpu6502_get_p();
void cpu6502_set_p(uint8_t p);
// A read through the machine's map: POKEY at $D200-$D2FF, VCOUNT, else memory.
uint8_t cpu6502_read_abs(uint16_t address);
// Interrupt entry: push PC and status, set I, jump through $FFFE.
void cpu6502_irq();
// Executes the instruction at PC; returns its cycle count (above 10: a stop).
inline int cpu6502_execute() { return cpu6502_ops[cpu6502_mem[cpu6502_state.pc]](); }
