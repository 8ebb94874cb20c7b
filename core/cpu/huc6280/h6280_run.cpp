// HuC6280 run loop: the fast form of every instruction, one label each, behind one dispatch.
// The working registers live in a local object whose address never leaves this function, so
// that the compiler keeps them in host registers across the stores through the memory pages.
#include "cpu/huc6280/h6280.h"
#include "cpu/huc6280/h6280_run.h"

using namespace h6280_impl;

int32_t h6280_execute(int32_t cycles) {
  // Waiting in a jump to itself with the timer stopped: the step below, without the loop.
  if (!(R.timer_status & 1)) {
    if (int cost = self_jump_cost(R.pc)) {
      int32_t left = cycles - R.extra_cycles - cost;
      h6280_icount = left > 0 ? 0 : left;
      R.extra_cycles = 0;
      R.ppc = R.pc;
      return cycles;
    }
  }
#define L(n) &&op_##n,
  static const void *const kOps[256] = {H6280_OPS};
#undef L
  h6280_icount = cycles - R.extra_cycles;
  R.extra_cycles = 0;
  if (!h6280_count_turns) return exact_run(cycles);
  {
    int32_t result = repeat_turns(cycles);
    if (result >= 0) return result;
  }
  Run<true> r;
  r.load();
  uint32_t ppc, off;
  // Every instruction ends in the one dispatch below: one indirect jump that the host
  // predicts from the opcodes before it. (A copy of it in every instruction made the
  // function's flow graph 256 x 256 edges wide, which some compilers take many minutes over.)
  goto head;
next:
  // The tail only at the call's end, at the timer's underflow, at a jump to itself.
  if (r.icount <= r.stop || r.rpc == ppc) goto tail;
  r.before = r.icount;
  ppc = r.rpc;
  off = r.rpc - r.win_lo;
  if (off > 0x1FFB) goto head_window;
  r.fp = r.win + off;
  r.rpc++;
  goto *kOps[*r.fp++];
head:
  // The timer exact here: counted lazily from here on.
  r.t_icount = r.icount;
  r.timer_stop();
  r.before = r.icount;
  ppc = r.rpc;
  off = r.rpc - r.win_lo;
  if (off > 0x1FFB) {
  head_window:
    r.win = h6280_read_page[r.rpc >> 13];
    r.win_lo = r.rpc & 0xE000;
    off = r.rpc & 0x1FFF;
    if (!r.win) off = r.win_lo = Run<true>::kNoWindow;
  }
  if (off <= 0x1FFB) {
    r.fp = r.win + off;
    r.rpc++;
    goto *kOps[*r.fp++];
  }
  // Near the page's end or in the I/O page: byte by byte, in the exact form.
  r.timer_sync(r.icount);
  r.save();
  step_exact();
  r.load();
  r.win_lo = Run<true>::kNoWindow;  // it may have been TAM
tail: {
  r.timer_sync(r.before);  // the timer as before the instruction; step_tail takes its cost
  const int32_t result = step_tail(r, cycles, r.before - r.icount, ppc);
  if (result >= 0) return result;
  if (r.rti) {
    // Back from an interrupt, perhaps into the loop that waited for it.
    r.rti = false;
    if (h6280_count_turns && turn_may_start(r.rpc)) {
      r.save();
      const int32_t counted = count_turns(cycles, g_more_lines);
      if (counted >= 0) return counted;
      if (counted == -1) {
        r.load();
        r.win_lo = Run<true>::kNoWindow;
      }
    }
  }
}
  goto head;
  // RTI goes on to the tail, which looks for the loop it may return to.
#define L(n)                   \
  op_##n:                      \
  r.icount -= kCycles[n]; \
  r.op_##n();                  \
  if (n == 0x40) {             \
    r.rti = true;              \
    r.stop = INT32_MAX;        \
  }                            \
  goto next;
  H6280_OPS
#undef L
}
