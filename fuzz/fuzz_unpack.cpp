// libFuzzer target "unpack": one input per call through qzfuzz::run_unpack.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qzfuzz::run_unpack(data, size);
  return 0;
}
