// V30MZ interpreter. Flags are kept unpacked (a value per flag that the instructions store
// directly); the flags word is built on demand. All address arithmetic wraps at 16 bits
// inside a segment and the machine folds linear addresses to 20 bits.
//
// An execute call works on a copy of the processor state in locals (Run), so that stores
// through the memory pages cannot force the registers back to memory. The machine's hooks
// see the state in C: it is written back before and read again after every hook call.
// Instruction bytes come through a code window, a stretch of one mapped page that holds
// the next 64 bytes after any IP inside it; outside a window (an unmapped page, a page end,
// IP about to wrap) a step fetches byte by byte.
#include "cpu/v30mz/v30mz_run.h"

#include <cstring>

namespace v30mz_internal {

Cpu C;

// A step outside any code window, byte by byte through the page table.
__attribute__((noinline)) void slow_step() {
  uint16_t regs[12];
  Run<false> s(regs);
  s.load();
  s.step();
  s.save();
}

}  // namespace v30mz_internal

using namespace v30mz_internal;

void v30mz_reset() {
  std::memset(C.r, 0, sizeof C.r);
  C.ip = 0;
  C.sign = C.zero = C.parity = 0;
  C.carry = C.aux = C.over = 0;
  C.lz = kFlagsSet;
  C.la = C.lb = 0;
  C.ea_linear = 0;  // read by the register forms of LES, LDS, BOUND and the far jumps
  C.remaining = C.requested = C.wasted = 0;
  C.tf = C.ifl = C.df = 0;
  std::memset(C.spare, 0, sizeof C.spare);
  C.r[V30_CS] = 0xFFFF;
  C.lock = false;
  C.parity = 1;
  C.zero = 1;
}

namespace {
bool threaded_dispatch = true;
}  // namespace

void v30mz_set_threaded_dispatch(bool on) { threaded_dispatch = on; }

int32_t v30mz_execute(int32_t cycles) {
  return threaded_dispatch ? execute_threaded(cycles) : execute_shared(cycles);
}

int32_t v30mz_cycles_done() { return C.requested - C.remaining; }

int32_t v30mz_end_run() {
  int32_t left = C.remaining;
  C.requested -= C.remaining;
  C.remaining = 0;
  return left;
}

void v30mz_interrupt(int vector) {
  if (vector < 0) return;
  uint16_t regs[12];
  Run<false> s(regs);
  s.load();
  s.enter(uint32_t(vector & 0xFF) * 4);
  s.save();
}

void v30mz_check_irq() {
  if (!C.ifl) return;
  uint16_t regs[12];
  Run<false> s(regs);
  s.load();
  s.check_irq();
  s.save();
}

uint32_t v30mz_get_reg(int index) {
  switch (index) {
    case 1: return C.ip;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: return C.r[index - 2];
    case 10: {
      uint16_t regs[12];
      Run<false> s(regs);
      s.load();
      return s.flags_word();
    }
    case 11: case 12: case 13: case 14: return C.r[V30_ES + index - 11];
    case 15: case 16: case 17: case 18: return C.spare[index - 15];
    default: return 0;
  }
}

void v30mz_set_reg(int index, uint32_t value) {
  uint16_t v = uint16_t(value);
  switch (index) {
    case 1: C.ip = v; break;
    case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: C.r[index - 2] = v; break;
    case 10: {
      uint16_t regs[12];
      Run<false> s(regs);
      s.load();
      s.load_flags(v);
      s.save();
      break;
    }
    case 11: case 12: case 13: case 14: C.r[V30_ES + index - 11] = v; break;
    case 15: C.spare[0] = v; break;
    default: break;
  }
}

uint32_t v30mz_useful_cycles() { return C.useful; }
void v30mz_clear_useful_cycles() { C.useful = 0; }
bool v30mz_idle_locked() { return C.lock; }
