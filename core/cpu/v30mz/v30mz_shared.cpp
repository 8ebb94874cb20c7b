// The V30MZ's windowed run loop with one shared dispatch: the same steps as the threaded
// form, the opcode chosen by one switch.
#include "cpu/v30mz/v30mz_run.h"

namespace v30mz_internal {

int32_t execute_shared(int32_t cycles) {
  uint16_t regs[12];
  Run<true> k(regs);
  begin_run(k, cycles);
  while (k.remaining > 0) {
    // Outside a window (unmapped page, page end, IP about to wrap) one step byte by byte.
    if (__builtin_expect(uintptr_t(k.fp) >= k.fp_end, 0) && !k.refill()) {
      k.save();
      slow_step();
      k.load();
      continue;
    }
    const int32_t before = k.remaining;
    if (!k.finish(k.execute_op(*k.fp++), before)) {
      k.save();
      slow_step();
      k.load();
    }
  }
  return end_run(k);
}

}  // namespace v30mz_internal
