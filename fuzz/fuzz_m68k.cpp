// libFuzzer target "m68k": one input per call through qzfuzz::run_m68k.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qzfuzz::run_m68k(data, size);
  return 0;
}
