// The MSX / SEGA machine a KSS program runs on: the Z80 with the paged memory map, the
// sound chips on their ports and memory windows, ROM bank switching, two DACs and the play
// timer that calls the play routine through a return stub at 0xF37A.
//
// Ports (OUT): 0x40-0x44 driver status (0x41-0x44 only while 0x40 holds 0x7F), 0x7C/0x7D
// and 0xF0/0xF1 YM2413, 0x7E/0x7F SN76489, 0xA0/0xA1 PSG, 0xAA/0xAB one-bit DAC, 0xC0/0xC1
// Y8950, 0xFE 16 KB bank select. IN: 0xA2 PSG register, 0xC0 ADPCM status, 0xC1 Y8950
// register. Memory windows: 0x5000-0x5FFF 8-bit DAC, 0x9000/0xB000 8 KB bank select,
// 0x9800-0x988F / 0xB800-0xB8AF SCC.
#pragma once
#include <cstdint>

#include "cpu/z80_kss/kssz80.h"
#include "eng_kss/mmap.h"
#include "sound/psg_kss/psg_kss.h"
#include "sound/scc/scc.h"
#include "sound/sng_kss/sng_kss.h"
#include "sound/y8950/y8950.h"
#include "sound/ym2413/ym2413.h"

struct VM;
typedef void (*VM_PORT_HOOK)(VM *vm, uint32_t port, uint32_t value);

struct VM {
  kssz80_context context;  // first, so the CPU's user pointer is the VM
  kssz80_event_list events;
  uint32_t play_slot;
  uint32_t play_period_q, play_period_r, play_acc, play_rate, play_address;
  MMAP *mmap;
  uint8_t port_latch[256];
  VM_PORT_HOOK port_hook[256];
  uint32_t clock;
  uint32_t bank_mode, bank_min, bank_max;
  uint32_t ram_mode, scc_disable, dac8_enable;
  int32_t dac1, dac8;
  PSG *psg;
  SCC *scc;
  ym2413_chip *opll;
  Y8950 *opl;
  SNG *sng;
};

enum : uint32_t { VM_BANK_16K = 0, VM_BANK_8K = 1 };

VM *VM_new(uint32_t rate);
void VM_delete(VM *vm);
void VM_init_memory(VM *vm, uint32_t ram_mode, uint32_t load_address, uint32_t load_size,
                    const uint8_t *data);
void VM_init_bank(VM *vm, uint32_t bank_mode, uint32_t count, uint32_t first, const uint8_t *data);
void VM_reset(VM *vm, uint32_t clock, uint32_t init_address, uint32_t play_address,
              uint32_t play_rate, uint32_t song, uint32_t dac8_enable);
// Runs the machine for `cycles` (a halted CPU with nothing due skips them at once).
inline uint32_t VM_exec(VM *vm, uint32_t cycles) {
  if (vm->context.halt_state && kssz80_skip_halted(&vm->context, cycles)) return cycles;
  return kssz80_execute(&vm->context, cycles);
}
void VM_set_port_hook(VM *vm, uint32_t port, VM_PORT_HOOK hook);
void VM_set_play_rate(VM *vm, uint32_t clock, uint32_t play_rate);
void VM_next_play_event(VM *vm);
uint32_t VM_call(VM *vm, uint32_t address);
