// Helpers shared by the Z80 and AY tests: assembling small programs with the z80asm
// assembler (undocumented opcodes are written as db bytes, since assemblers differ on them).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/audio_check.h"

namespace z80test {

inline bool have_assembler() { return qztest::have_program("z80asm"); }

// Assembles src; the bytes start at the source's first org. Empty (and a test failure)
// when the assembler rejects the source.
inline std::vector<uint8_t> assemble(const std::string &src) {
  const std::string dir = qztest::temp_dir();
  const std::string in = dir + "/prog.asm", out = dir + "/prog.bin";
  qztest::write_file(in, std::vector<uint8_t>(src.begin(), src.end()));
  const int status = qztest::run("z80asm -o '" + out + "' '" + in + "' 2>'" + dir + "/err'");
  if (status != 0) {
    std::vector<uint8_t> err = qztest::read_file(dir + "/err");
    ADD_FAILURE() << "z80asm failed: " << std::string(err.begin(), err.end()) << "\n" << src;
    return {};
  }
  return qztest::read_file(out);
}

}  // namespace z80test

// Skips the current test when the assembler is missing (scripts/deps.sh test installs it).
#define Z80_NEED_ASSEMBLER()                                                  \
  do {                                                                        \
    if (!z80test::have_assembler()) GTEST_SKIP() << "z80asm is not installed"; \
  } while (0)
