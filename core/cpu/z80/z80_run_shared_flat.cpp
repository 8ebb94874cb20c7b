// The Z80 execution loop, shared-dispatch form, on one flat 64 KB block: compiled apart from the
// other forms so that each file compiles in reasonable time.
#include "cpu/z80/z80_core.h"

namespace z80_internal {
template bool run_shared<true>(uint8_t *);
}  // namespace z80_internal
