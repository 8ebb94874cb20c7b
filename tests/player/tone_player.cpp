// The real front end and core with one extra engine for ".tone" test files.
#include "frontend/gui.h"
#include "tone_engine.h"

// Fontconfig keeps its caches until the process ends; that is not ours to free.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

int main(int argc, char **argv) {
  tone_install();
  return gui_main(argc, argv);
}
