// The KSS machine.
#include "eng_kss/vm.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// Runs a KSS program on the Z80 and routes its memory and port accesses to the banks, sound chips
// and DACs. VM_init_memory and VM_init_bank fill slot 0 with the main image and slot 1 with the
// switchable banks; VM_reset then runs the init routine and starts the play timer. From there
// play_event starts the play routine whenever its time comes and the CPU is halted. A halted CPU
// is the shared sign that a called routine has returned, which VM_reset, VM_call and play_event
// all rely on.
constexpr uint32_t kChipClock = 3579545;
constexpr uint32_t kStub = 0xF37A;
const uint8_t kStubBytes[6] = {0x7C, 0xF3, 0x76, 0x18, 0xFE, 0x00};
const uint8_t kPsgWrite[8] = {0xD3, 0xA0, 0xF5, 0x7B, 0xD3, 0xA1, 0xF1, 0xC9};
const uint8_t kPsgRead[5] = {0xD3, 0xA0, 0xDB, 0xA2, 0xC9};

// Rewritten before each call because the program can overwrite this RAM. It uses MMAP_write_memory
// directly, so it bypasses the chip and bank-select handling in mem_write.
void write_stub(VM *vm) {
  for (int i = 5; i >= 0; --i) MMAP_write_memory(vm->mmap, kStub + uint32_t(i), kStubBytes[i]);
}

uint32_t mem_read(void *user, uint32_t a) { return MMAP_read_memory(static_cast<VM *>(user)->mmap, a & 0xFFFF); }

// The chip, DAC and bank-select windows overlie ordinary memory, so the byte is also stored below.
// A bank switch comes first, and the store therefore goes to the newly selected page, or to the
// sink if that is read-only.
void mem_write(void *user, uint32_t a, uint32_t v) {
  VM *vm = static_cast<VM *>(user);
  a &= 0xFFFF;
  if (!vm->scc_disable && ((a >= 0x9800 && a <= 0x988F) || (a >= 0xB800 && a <= 0xB8AF)))
    SCC_write(vm->scc, a, v);
  // Each write averages with the previous level, centred on 0x80. From 0, writing 0xFF gives 2040
  // - 1024 = 1016, and writing it again gives 508 + 1016 = 1524.
  if (vm->dac8_enable && (a & 0xF000) == 0x5000) vm->dac8 = (vm->dac8 >> 1) + int32_t(v) * 8 - 0x400;
  if (vm->bank_mode == VM_BANK_8K && (a == 0x9000 || a == 0xB000))
    MMAP_select_bank(vm->mmap, a == 0x9000 ? 4 : 5, 1, v & 0xFF);
  MMAP_write_memory(vm->mmap, a, v);
}

uint32_t io_read(void *user, uint32_t port) {
  VM *vm = static_cast<VM *>(user);
  switch (port & 0xFF) {
    case 0xA2: return vm->psg ? PSG_readIO(vm->psg) & 0xFF : 0xFF;
    case 0xC0: return vm->opl ? Y8950_status(vm->opl) & 0xFF : 0xFF;
    case 0xC1: return vm->opl ? Y8950_readIO(vm->opl) & 0xFF : 0xFF;
    default: return 0xFF;
  }
}

void io_write(void *user, uint32_t port, uint32_t v) {
  VM *vm = static_cast<VM *>(user);
  port &= 0xFF;
  v &= 0xFF;
  // Dropped before the latch and the hook, so neither sees the write. VM_reset clears the latches,
  // which keeps these ports closed until the program writes 0x7F to 0x40.
  if (port >= 0x41 && port <= 0x44 && vm->port_latch[0x40] != 0x7F) return;
  vm->port_latch[port] = uint8_t(v);
  if (vm->port_hook[port]) vm->port_hook[port](vm, port, v);
  switch (port) {
    case 0x7C: case 0x7D: case 0xF0: case 0xF1:
      if (vm->opll) ym2413_write_port(vm->opll, port, v);
      break;
    case 0x7E: case 0x7F:
      if (vm->sng) SNG_writeIO(vm->sng, v);
      break;
    case 0xA0: case 0xA1:
      if (vm->psg) PSG_writeIO(vm->psg, port, v);
      break;
    case 0xAA:
      // Halving the old level smooths the one-bit steps: set bits in a row give 0x800, then 0xC00,
      // approaching 0x1000.
      vm->dac1 = (vm->dac1 >> 1) + ((v & 0x80) ? 0x800 : 0);
      return;
    case 0xAB:
      vm->dac1 = (vm->dac1 >> 1) + ((v & 0x01) ? 0x800 : 0);
      return;
    case 0xC0: case 0xC1:
      if (vm->opl) Y8950_writeIO(vm->opl, port, v);
      break;
    default: break;
  }
  if (vm->bank_mode == VM_BANK_16K && port == 0xFE) {
    // bank_max is exclusive. A number outside the range brings back main memory at 0x8000, which
    // is bank 2 of slot 0; page 4 is enough, as a 16 KB bank also covers page 5.
    if (v >= vm->bank_min && v < vm->bank_max) MMAP_select_bank(vm->mmap, 4, 1, v);
    else MMAP_select_bank(vm->mmap, 4, 0, 2);
  }
}

uint32_t bus_read(void *, uint32_t) { return 0x38; }

// Carries the remainder of clock / play_rate so the timer does not drift. With clock 3579545 and
// rate 60 the period is 59659 with remainder 5, so every twelfth period is one cycle longer. The
// timer is set again before the halt test, so a skipped call does not stop later ones.
void play_event(kssz80_event_list *list, uint32_t slot, void *user) {
  VM *vm = static_cast<VM *>(user);
  vm->play_acc += vm->play_period_r;
  uint32_t period = vm->play_period_q;
  if (vm->play_acc >= vm->play_rate) {
    vm->play_acc -= vm->play_rate;
    period++;
  }
  kssz80_event_set(list, slot, period);
  if (!vm->context.halt_state) return;  // the previous call has not returned: skip this one
  write_stub(vm);
  vm->context.SP = kStub;
  vm->context.PC = vm->play_address;
  vm->context.halt_state = 0;
}

}  // namespace

VM *VM_new(uint32_t rate) {
  // Zeroed memory matters: VM_delete may get a half-built machine, and play_slot 0 means no timer
  // has been allocated.
  VM *vm = static_cast<VM *>(std::calloc(1, sizeof(VM)));
  if (!vm) return nullptr;
  vm->sng = SNG_new(kChipClock, rate);
  vm->psg = PSG_new(kChipClock, rate);
  vm->scc = SCC_new(kChipClock, rate);
  vm->opll = ym2413_create(kChipClock, rate);
  vm->opl = Y8950_new(kChipClock, rate);
  vm->mmap = MMAP_new();
  assert(vm->mmap);
  if (!vm->mmap || !vm->sng || !vm->psg || !vm->scc || !vm->opll || !vm->opl) {
    VM_delete(vm);
    return nullptr;
  }
  vm->ram_mode = 0;
  vm->dac8_enable = 0;
  vm->bank_mode = VM_BANK_16K;
  kssz80_event_reset(&vm->events);
  return vm;
}

void VM_delete(VM *vm) {
  if (!vm) return;
  MMAP_delete(vm->mmap);
  SNG_delete(vm->sng);
  PSG_delete(vm->psg);
  SCC_delete(vm->scc);
  if (vm->opll) ym2413_destroy(vm->opll);
  Y8950_delete(vm->opl);
  if (vm->play_slot) kssz80_event_free(&vm->events, vm->play_slot);
  std::free(vm);
}

void VM_init_memory(VM *vm, uint32_t ram_mode, uint32_t load_address, uint32_t load_size,
                    const uint8_t *data) {
  assert(vm);
  assert(vm->mmap);
  vm->ram_mode = ram_mode;
  uint8_t *image = static_cast<uint8_t *>(std::malloc(0x10000));
  assert(image);
  if (!image) std::abort();
  std::memset(image, 0xC9, 0x4000);
  std::memcpy(image + 0x0001, kPsgWrite, sizeof kPsgWrite);
  std::memcpy(image + 0x0009, kPsgRead, sizeof kPsgRead);
  const uint8_t jp1[3] = {0xC3, 0x01, 0x00}, jp2[3] = {0xC3, 0x09, 0x00};
  std::memcpy(image + 0x0093, jp1, 3);
  std::memcpy(image + 0x0096, jp2, 3);
  std::memset(image + 0x4000, 0, 0xC000);
  load_address &= 0xFFFF;
  // Clips data that would run past the top of memory: loading 0x5000 bytes at 0xC000 keeps 0x4000.
  if (load_address + load_size > 0x10000) load_size = 0x10000 - load_address;
  // Copied last, so a low load address replaces the built-in routines and the fill.
  if (data && load_size) std::memcpy(image + load_address, data, load_size);
  for (uint32_t b = 0; b < 4; ++b) {
    MMAP_set_bank_data(vm->mmap, 0, b, MMAP_16K, image + b * 0x4000);
    // Must follow MMAP_set_bank_data, which makes every new bank read-only.
    MMAP_set_bank_attr(vm->mmap, 0, b, MMAP_READ | MMAP_WRITE);
    MMAP_select_bank(vm->mmap, 2 * b, 0, b);
  }
  // Without RAM mode, writes to 0x8000-0xBFFF go to the sink and leave the loaded data intact.
  if (!ram_mode) MMAP_set_bank_attr(vm->mmap, 0, 2, MMAP_READ);
  std::free(image);
}

// Banks go into slot 1 under their own numbers, and data must hold count banks back to back. They
// stay read-only, as no attribute is set here.
void VM_init_bank(VM *vm, uint32_t bank_mode, uint32_t count, uint32_t first, const uint8_t *data) {
  assert(vm);
  assert(vm->mmap);
  vm->bank_mode = bank_mode;
  vm->bank_min = first;
  vm->bank_max = first + count;
  assert(bank_mode == VM_BANK_16K || bank_mode == VM_BANK_8K);
  const uint32_t size = bank_mode == VM_BANK_16K ? 0x4000 : 0x2000;
  for (uint32_t i = 0; i < count; ++i) {
    if (first + i > 0xFF) break;  // bank numbers are 8 bits: the rest cannot be selected
    MMAP_set_bank_data(vm->mmap, 1, first + i, bank_mode == VM_BANK_16K ? MMAP_16K : MMAP_8K,
                       data + size * i);
  }
}

void VM_reset(VM *vm, uint32_t clock, uint32_t init_address, uint32_t play_address,
              uint32_t play_rate, uint32_t song, uint32_t dac8_enable) {
  kssz80_context &c = vm->context;
  kssz80_reset_z80(&c);
  PSG_reset(vm->psg);
  SCC_reset(vm->scc);
  ym2413_reset(vm->opll);
  Y8950_reset(vm->opl);
  SNG_reset(vm->sng);
  std::memset(vm->port_latch, 0, sizeof vm->port_latch);
  // Hooks on ports 0x40 and above survive a reset.
  for (int i = 0; i < 0x40; ++i) vm->port_hook[i] = nullptr;
  c.m1_cost = 2;
  // This is the map's own pointer array, so bank switches show up in CPU reads without further
  // work.
  c.read_pages = vm->mmap->read_page;  // reads are MMAP_read_memory, straight from the pages
  vm->dac1 = 0;
  c.halt_state = 0;
  c.IFF1 = c.IFF2 = 0;
  // The init routine finds the song number in A, cut to 8 bits.
  c.A = uint8_t(song);
  c.int_request = 0;
  c.interrupt_mode = 1;
  vm->dac8_enable = dac8_enable;
  c.user = vm;
  c.mem_read = mem_read;
  c.mem_write = mem_write;
  c.io_read = io_read;
  c.io_write = io_write;
  c.bus_read = bus_read;
  c.variant = 3;
  write_stub(vm);
  c.SP = kStub;
  c.halt_state = 0;
  c.PC = init_address & 0xFFFF;
  vm->clock = clock;
  // Allows the init routine at most about one second of machine time. If it has not halted by then
  // it simply goes on running, and play_event skips its calls until it does.
  uint64_t ran = 0;
  while (!c.halt_state && ran < clock) ran += kssz80_execute(&c, 256);
  vm->play_address = play_address & 0xFFFF;
  kssz80_event_reset(&vm->events);
  vm->play_slot = kssz80_event_alloc(&vm->events);
  kssz80_event_set_handler(&vm->events, vm->play_slot, play_event, vm);
  c.events = &vm->events;
  // A rate of 0 becomes 60, which also avoids dividing by zero below.
  vm->play_rate = play_rate ? play_rate : 60;
  vm->play_acc = 0;
  vm->play_period_q = clock / vm->play_rate;
  vm->play_period_r = clock % vm->play_rate;
  kssz80_event_set(&vm->events, vm->play_slot, vm->play_period_q);
}

void VM_set_port_hook(VM *vm, uint32_t port, VM_PORT_HOOK hook) { vm->port_hook[port & 0xFF] = hook; }

// Reuses the slot that VM_reset allocated, so it must come after a reset. The current period
// starts anew from here.
void VM_set_play_rate(VM *vm, uint32_t clock, uint32_t play_rate) {
  vm->clock = clock;
  vm->play_rate = play_rate ? play_rate : 60;
  vm->play_acc = 0;
  vm->play_period_q = clock / vm->play_rate;
  vm->play_period_r = clock % vm->play_rate;
  kssz80_event_set(&vm->events, vm->play_slot, vm->play_period_q);
}

// Sets the timer for the next period with the same remainder carry as play_event, but does not
// call the play routine.
void VM_next_play_event(VM *vm) {
  vm->play_acc += vm->play_period_r;
  uint32_t period = vm->play_period_q;
  if (vm->play_acc >= vm->play_rate) {
    vm->play_acc -= vm->play_rate;
    period++;
  }
  kssz80_event_set(&vm->events, vm->play_slot, period);
}

// Drops whatever the CPU was doing, as SP and PC are overwritten, and runs until the routine
// returns or about a second of cycles has passed. The result counts only the last slice of the
// run.
uint32_t VM_call(VM *vm, uint32_t address) {
  kssz80_context &c = vm->context;
  write_stub(vm);
  c.SP = kStub;
  c.halt_state = 0;
  c.PC = address & 0xFFFF;
  uint64_t ran = 0;
  uint32_t last = 0;
  while (!c.halt_state && ran < vm->clock) {
    last = kssz80_execute(&c, 256);
    ran += last;
  }
  return last;
}
