// The 40 built-in drum samples of YM2 files: unsigned 8-bit sounds made for this player
// (decaying noise for the even numbers, decaying tone bursts for the odd ones), of the
// sizes the YM2 drum numbers expect. They are made once, on first use.
#include "eng_ym/ym_song.h"

#include <cmath>

namespace {

constexpr uint16_t kDrumSizes[kYmBuiltinDrums] = {
    631, 631, 490, 490, 699, 505, 727, 480, 2108, 4231, 378, 1527, 258, 258,
    451, 1795, 271, 633, 1379, 147, 139, 85, 150, 507, 230, 120, 271, 293,
    391, 391, 391, 407, 407, 407, 317, 407, 311, 459, 329, 656};

struct State {
  bool made = false;
  std::vector<uint8_t> drums[kYmBuiltinDrums];
} g;

void make_drums() {
  uint32_t seed = 0x2F6B1D35u;
  for (int n = 0; n < kYmBuiltinDrums; ++n) {
    uint32_t size = kDrumSizes[n];
    std::vector<uint8_t> &d = g.drums[n];
    d.resize(size);
    double period = 6.0 + (n % 7) * 3.0;  // in samples of the drum
    for (uint32_t i = 0; i < size; ++i) {
      double decay = std::exp(-4.0 * double(i) / double(size));
      double v;
      if (n % 2 == 0) {
        seed = seed * 1103515245u + 12345u;
        v = (double((seed >> 16) & 0xFF) / 255.0) * decay;
      } else {
        v = (0.5 + 0.5 * std::sin(2.0 * M_PI * double(i) / period)) * decay;
      }
      d[i] = uint8_t(std::lround(v * 255.0));
    }
  }
  g.made = true;
}

}  // namespace

const uint8_t *ym_builtin_drum(int number, uint32_t *size) {
  if (number < 0 || number >= kYmBuiltinDrums) return nullptr;
  if (!g.made) make_drums();
  if (size) *size = uint32_t(g.drums[number].size());
  return g.drums[number].data();
}
