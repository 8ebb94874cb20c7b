// What the Saturn and Dreamcast chip tests share: registers by chip byte address, 16-bit
// samples stored little-endian in a test RAM, and renders one sample per call.
#pragma once
#include <cstdint>
#include <vector>

namespace scsptest {

struct Out {
  std::vector<int16_t> left, right;
};

// Chip words at byte addresses (index = address / 2), keep-mask as the chips take it.
template <void (*Write)(uint32_t, uint32_t, uint32_t), uint16_t (*Read)(uint32_t),
          void (*Render)(int, void *, int16_t *const *, int)>
struct Bus {
  static void wr(uint32_t addr, uint32_t data, uint32_t keep = 0) { Write(addr / 2, data, keep); }
  static uint16_t rd(uint32_t addr) { return Read(addr / 2); }
  static Out render(int n) {
    Out o;
    o.left.resize(n);
    o.right.resize(n);
    for (int j = 0; j < n; j++) {
      int16_t *bufs[2] = {&o.left[j], &o.right[j]};
      Render(0, nullptr, bufs, 1);
    }
    return o;
  }
};

// xorshift32: the tests' seeded random words.
struct XorShift {
  uint32_t x;
  uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

inline void put16(uint8_t *ram, uint32_t a, int16_t v) {
  ram[a] = uint8_t(v);
  ram[a + 1] = uint8_t(uint16_t(v) >> 8);
}

}  // namespace scsptest
