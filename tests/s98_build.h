// Builders of S98 test files, and rendering one through the player directly, for the S98
// tests of the OPN/OPM family and of the OPL family.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "eng_s98/player.h"

namespace s98test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes &b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct Dev {
  uint32_t type, clock, pan;
};

// An S98 file under construction: header fields, devices, command stream, title.
struct Song {
  char version = '3';
  uint32_t num = 1, den = 60;
  std::vector<Dev> devs;
  Bytes cmd;
  long loop = -1;    // offset into cmd, or none
  Bytes title;       // raw bytes, zero added

  Song &dev(uint32_t type, uint32_t clock, uint32_t pan = 0) {
    devs.push_back({type, clock, pan});
    return *this;
  }
  Song &with(std::initializer_list<Dev> list) {
    devs.clear();
    for (const Dev &d : list) devs.push_back(d);
    return *this;
  }
  Song &w(int dev, int reg, int val) {
    cmd.insert(cmd.end(), {uint8_t(dev * 2 + (reg >= 0x100 ? 1 : 0)), uint8_t(reg), uint8_t(val)});
    return *this;
  }
  Song &sync(int n = 1) {
    cmd.insert(cmd.end(), size_t(n), 0xFF);
    return *this;
  }
  Song &end() {
    cmd.push_back(0xFD);
    return *this;
  }
  Song &mark_loop() {
    loop = long(cmd.size());
    return *this;
  }
  uint32_t header_size() const {
    size_t n = version == '3' ? devs.size() : 16;
    return uint32_t(32 + 16 * (n ? n : 1));
  }
  Bytes bytes() const {
    Bytes b(header_size(), 0);
    std::memcpy(b.data(), "S98", 3);
    b[3] = uint8_t(version);
    put32(b, 4, num);
    put32(b, 8, den);
    if (version == '3') put32(b, 28, uint32_t(devs.size()));
    for (size_t i = 0; i < devs.size(); ++i) {
      put32(b, 32 + 16 * i, devs[i].type);
      put32(b, 36 + 16 * i, devs[i].clock);
      put32(b, 40 + 16 * i, devs[i].pan);
    }
    uint32_t data = header_size();
    put32(b, 20, data);
    if (loop >= 0) put32(b, 24, data + uint32_t(loop));
    b.insert(b.end(), cmd.begin(), cmd.end());
    if (!title.empty()) {
      put32(b, 16, uint32_t(b.size()));
      b.insert(b.end(), title.begin(), title.end());
      b.push_back(0);
    }
    if (b.size() < 64) b.resize(64, 0);  // the loader's minimum; after the end command
    return b;
  }
};

// Renders frames through the player directly (the row's gen fills 735 at a time).
inline std::vector<int16_t> render(const Bytes &file, uint32_t frames) {
  S98PLAYER *p = S98PLAYER::Create(file.data(), uint32_t(file.size()));
  if (!p) return {};
  std::vector<int16_t> out(size_t(frames) * 2);
  p->Render(out.data(), frames);
  S98PLAYER::Destroy(p);
  return out;
}

}  // namespace s98test
