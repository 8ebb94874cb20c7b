/*
 * Turns 4-bit codes into samples: each code moves a running value by a fraction of the current
 * step, then shifts the step index for the next, so codes must arrive in order.
 */
#include "sound/msm6258/msm6258.h"

namespace {

constexpr int32_t kSteps[49] = {
    16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,  45,  50,  55,  60,  66,  73,
    80,  88,  97,  107, 118, 130, 143, 157, 173, 190, 209, 230, 253, 279, 307, 337, 371,
    408, 449, 494, 544, 598, 658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};
constexpr int32_t kAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

}  // namespace

int32_t msm6258_step(int n) { return kSteps[n < 0 ? 0 : (n > 48 ? 48 : n)]; }

int32_t Msm6258::decode(uint32_t nibble) {
  int32_t step = kSteps[index];
  // The shifts truncate separately: step 19 with nibble 7 moves 2 + 19 + 9 + 4 = 34.
  int32_t m = (step >> 3) + ((nibble & 4) ? step : 0) + ((nibble & 2) ? step >> 1 : 0) +
              ((nibble & 1) ? step >> 2 : 0);
  value = (nibble & 8) ? value - m : value + m;
  if (value > 2047) value = 2047;
  if (value < -2047) value = -2047;
  output = (value & ~3) * 256;
  index += kAdjust[nibble & 7];
  if (index < 0) index = 0;
  if (index > 48) index = 48;
  return output;
}
