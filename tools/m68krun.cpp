// Runs a 68000 program on the Saturn sound board's memory map and prints the registers.
//   m68krun [-c CYCLES] IMAGE.bin
// The big-endian image is loaded at address 0 (at most 512 KB); the CPU is reset from its
// first two longs and run in 256-cycle slices until CYCLES (default 2,000,000) are used.
// -c 0 runs a single instruction and reports its cost.
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu/m68k_ssf/m68k.h"
#include "eng_ssf/ssf_board.h"

namespace {

constexpr double kClockHz = 11289600.0;

int usage() {
  fprintf(stderr, "usage: m68krun [-c CYCLES] IMAGE.bin\n");
  return 2;
}

bool parse_count(const char *text, long long &out) {
  if (!*text) return false;
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (*end || errno || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  long long cycles = 2000000;
  const char *image = nullptr;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "-c")) {
      if (i + 1 >= argc || !parse_count(argv[i + 1], cycles)) return usage();
      i++;
    } else if (argv[i][0] == '-' && argv[i][1]) {
      return usage();
    } else if (!image) {
      image = argv[i];
    } else {
      return usage();
    }
  }
  if (!image) return usage();

  FILE *f = fopen(image, "rb");
  if (!f) {
    fprintf(stderr, "m68krun: cannot read %s\n", image);
    return 1;
  }
  static uint8_t bytes[kSsfRamSize];
  size_t n = fread(bytes, 1, sizeof bytes, f);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    fprintf(stderr, "m68krun: cannot read %s\n", image);
    return 1;
  }
  memset(ssf_sound_ram, 0, kSsfRamSize);
  for (size_t a = 0; a < n; a++) ssf_sound_ram[a ^ 1] = bytes[a];

  m68k_prepare();
  m68k_select_cpu_type(M68K_CPU_68000);
  m68k_reset();

  long long used = 0;
  auto start = std::chrono::steady_clock::now();
  if (cycles == 0) {
    used = m68k_run(0);
  } else {
    while (used < cycles) used += m68k_run(256);
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fflush(stdout);

  static const char *const kNames[16] = {"D0", "D1", "D2", "D3", "D4", "D5", "D6", "D7",
                                         "A0", "A1", "A2", "A3", "A4", "A5", "A6", "A7"};
  for (int r = 0; r < 16; r++) printf("%s %08X\n", kNames[r], m68k_read_register(nullptr, r));
  printf("PC %08X\n", m68k_read_register(nullptr, M68K_REG_PC));
  printf("SR %04X\n", m68k_read_register(nullptr, M68K_REG_SR));
  printf("cycles %lld\n", used);
  fflush(stdout);
  double speed = seconds > 0 ? used / kClockHz / seconds : 0.0;
  fprintf(stderr, "ran %lld cycles, %.1f x real time\n", used, speed);
  return 0;
}
