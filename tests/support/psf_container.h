// PSF-family containers for tests: the 16-byte header (signature "PSF" and the version
// byte of the system), an optional reserved area, the zlib-packed program and "[TAG]" lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/bytes.h"

namespace qztest {

// A container of the given version byte holding program packed with zlib (no program
// bytes at all when program is empty and empty_program_packed is false), after reserved.
inline std::vector<uint8_t> psf_container(uint8_t version, const std::vector<uint8_t> &program,
                                          const std::string &tags = "",
                                          const std::vector<uint8_t> &reserved = {},
                                          bool empty_program_packed = true) {
  std::vector<uint8_t> comp;
  if (!program.empty() || empty_program_packed) {
    uLongf n = compressBound(uLong(program.size()));
    comp.resize(n);
    compress2(comp.data(), &n, program.data(), uLong(program.size()), 9);
    comp.resize(n);
  }
  std::vector<uint8_t> f = {'P', 'S', 'F', version};
  f.resize(16);
  bytes_put_le32(f.data() + 4, uint32_t(reserved.size()));
  bytes_put_le32(f.data() + 8, uint32_t(comp.size()));
  bytes_put_le32(f.data() + 12, comp.empty() ? 0 : uint32_t(crc32(0, comp.data(), uInt(comp.size()))));
  f.insert(f.end(), reserved.begin(), reserved.end());
  f.insert(f.end(), comp.begin(), comp.end());
  if (!tags.empty()) {
    const std::string t = "[TAG]" + tags;
    f.insert(f.end(), t.begin(), t.end());
  }
  return f;
}

}  // namespace qztest
