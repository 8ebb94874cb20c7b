// The V30MZ's windowed run loop in its threaded form: every opcode ends in its own copy of
// the fetch and dispatch, so that the host predicts each opcode's successor apart. Each
// copy runs the instruction compiled for its opcode alone.
#include "cpu/v30mz/v30mz_run.h"

#define V30_ROW(C, h) C(h, 0) C(h, 1) C(h, 2) C(h, 3) C(h, 4) C(h, 5) C(h, 6) C(h, 7) \
  C(h, 8) C(h, 9) C(h, 10) C(h, 11) C(h, 12) C(h, 13) C(h, 14) C(h, 15)
#define V30_ROWS(C) V30_ROW(C, 0) V30_ROW(C, 1) V30_ROW(C, 2) V30_ROW(C, 3) V30_ROW(C, 4) \
  V30_ROW(C, 5) V30_ROW(C, 6) V30_ROW(C, 7) V30_ROW(C, 8) V30_ROW(C, 9) V30_ROW(C, 10)     \
  V30_ROW(C, 11) V30_ROW(C, 12) V30_ROW(C, 13) V30_ROW(C, 14) V30_ROW(C, 15)

namespace v30mz_internal {

// Clang's address checks on a loop of 256 dispatches take it many minutes to compile, so
// the fuzzing build checks this form for undefined behaviour only (execute_shared keeps
// the address checks too).
#if defined(__clang__)
__attribute__((no_sanitize("address")))
#endif
int32_t execute_threaded(int32_t cycles) {
  uint16_t regs[12];
  Run<true> k(regs);
  begin_run(k, cycles);
  // Outside a window (unmapped page, page end, IP about to wrap) one step byte by byte.
#define V30_SLOW_STEP \
  k.save();           \
  slow_step();        \
  k.load();
#define V30_LABEL(h, l) &&op_##h##_##l,
  static const void *const kOps[256] = {V30_ROWS(V30_LABEL)};
#undef V30_LABEL
#define V30_DISPATCH                                                   \
  if (__builtin_expect(k.remaining <= 0, 0)) goto done;                \
  if (__builtin_expect(uintptr_t(k.fp) >= k.fp_end, 0)) goto refill;   \
  goto *kOps[*k.fp++];
  V30_DISPATCH
#define V30_OP(h, l)                                                     \
  op_##h##_##l : {                                                       \
    const int32_t before = k.remaining;                                  \
    if (!k.finish(k.template execute_op<(h) * 16 + (l)>(0), before)) goto slow; \
  }                                                                      \
  V30_DISPATCH
  V30_ROWS(V30_OP)
#undef V30_OP
refill:
  if (k.refill()) goto *kOps[*k.fp++];
slow:
  V30_SLOW_STEP
  V30_DISPATCH
#undef V30_DISPATCH
done:
#undef V30_SLOW_STEP
  return end_run(k);
}

}  // namespace v30mz_internal
