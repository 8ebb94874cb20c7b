// libFuzzer target "addfile": one input per call through qzfuzz::run_addfile.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qzfuzz::run_addfile(data, size, nullptr);
  return 0;
}
