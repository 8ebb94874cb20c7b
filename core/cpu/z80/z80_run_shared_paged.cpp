// The Z80 execution loop, shared-dispatch form, on the page tables: compiled apart from the
// other forms so that each file compiles in reasonable time.
#include "cpu/z80/z80_core.h"

namespace z80_internal {
template bool run_shared<false>(uint8_t *);
}  // namespace z80_internal
