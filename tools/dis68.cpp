// dis68: lists the 68000 instructions of a file placed at BASE (default 0).
//   dis68 [-b BASE] FILE
// One line per instruction: six upper-case hex digits of the address, a blank, the text.
// Exit 0 when listed, 1 when the file cannot be read, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu/m68k/dis68.h"

namespace {

constexpr uint32_t kSpace = 0x1000000;  // the 68000's 24-bit address space

int usage() {
  fprintf(stderr, "usage: dis68 [-b BASE] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long base = 0;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    std::string opt = argv[i];
    if (opt == "-b" && i + 1 < argc) {
      char *end = nullptr;
      const char *v = argv[++i];
      base = strtoul(v, &end, 0);
      if (!*v || *end || *v == '-' || base >= kSpace) return usage();
    } else {
      return usage();
    }
  }
  if (argc - i != 1) return usage();
  FILE *f = fopen(argv[i], "rb");
  if (!f) {
    fprintf(stderr, "dis68: cannot open %s\n", argv[i]);
    return 1;
  }
  std::vector<uint8_t> image(kSpace, 0);
  size_t size = fread(image.data() + base, 1, kSpace - base, f);
  bool more = fgetc(f) != EOF;
  fclose(f);
  if (more) {
    fprintf(stderr, "dis68: %s does not fit the address space above $%lX\n", argv[i], base);
    return 1;
  }

  char text[128];
  dis68_params p = {};
  p.memory = image.data();
  p.address_mask = kSpace - 1;
  p.text = text;
  p.text_size = sizeof text;
  uint64_t end = base + size;
  for (uint64_t pc = base; pc < end;) {
    p.pc = uint32_t(pc);
    p.flags = 0;
    dis68_disassemble(&p);
    printf("%06X %s\n", uint32_t(pc), text);
    pc += (p.pc - uint32_t(pc)) & (kSpace - 1);
  }
  return 0;
}
