// Assembles 68000 source for tests with the cross binutils (m68k-linux-gnu-as and -ld):
// the code is linked at the given origin and returned as raw bytes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/audio_check.h"

namespace qztest {

inline bool have_m68k_as() {
  return have_program("m68k-linux-gnu-as") && have_program("m68k-linux-gnu-ld") &&
         have_program("m68k-linux-gnu-objcopy");
}

// Empty on failure (the assembler's messages go to standard error).
inline std::vector<uint8_t> assemble68(const std::string &source, uint32_t origin = 0x8000) {
  static std::map<std::pair<std::string, uint32_t>, std::vector<uint8_t>> cache;
  auto key = std::make_pair(source, origin);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  static std::string dir = temp_dir();
  static int n = 0;
  std::string base = dir + "/p" + std::to_string(n++);
  std::string text = source + "\n";
  write_file(base + ".s", std::vector<uint8_t>(text.begin(), text.end()));
  char org[32];
  snprintf(org, sizeof org, "0x%x", origin);
  std::string cmd = "m68k-linux-gnu-as -m68000 --register-prefix-optional -o '" + base + ".o' '" +
                    base + ".s' && m68k-linux-gnu-ld -e 0 -Ttext=" + org + " -o '" + base +
                    ".elf' '" + base + ".o' && m68k-linux-gnu-objcopy -O binary '" + base +
                    ".elf' '" + base + ".bin'";
  std::vector<uint8_t> bin;
  if (run(cmd) == 0) bin = read_file(base + ".bin");
  cache[key] = bin;
  return bin;
}

}  // namespace qztest
