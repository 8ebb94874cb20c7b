// Saturation of a mixed sample to the 16-bit output range.
#pragma once
#include <cstdint>

inline int16_t mix_clamp16(int32_t v) {
  return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
inline int16_t mix_clamp16(int64_t v) {
  return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}
