// libFuzzer target "archive": one input per call through qzfuzz::run_archive.
#include "fuzz/entries.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  qzfuzz::init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qzfuzz::run_archive(data, size);
  return 0;
}
