// MSM6258-style 4-bit ADPCM decoder: 49-step table, value held in -2047..2047.
#pragma once
#include <cstdint>

// Step sizes by index, and the index moves by the nibble's low three bits.
extern const int32_t kMsm6258Steps[49];
extern const int32_t kMsm6258Adjust[8];

struct Msm6258 {
  int32_t index = 0;   // 0..48
  int32_t value = 0;   // -2047..2047
  int32_t output = 0;  // (value with its low 2 bits cleared) * 256

  void clear() { index = value = output = 0; }
  // Decodes one nibble (0..15) and returns the new output sample (inline: it runs for
  // every sample of every voice).
  int32_t decode(uint32_t nibble) {
    int32_t step = kMsm6258Steps[index];
    int32_t m = (step >> 3) + ((nibble & 4) ? step : 0) + ((nibble & 2) ? step >> 1 : 0) +
                ((nibble & 1) ? step >> 2 : 0);
    value = (nibble & 8) ? value - m : value + m;
    if (value > 2047) value = 2047;
    if (value < -2047) value = -2047;
    output = (value & ~3) * 256;
    index += kMsm6258Adjust[nibble & 7];
    if (index < 0) index = 0;
    if (index > 48) index = 48;
    return output;
  }
};

// Step size of index n (0..48): floor(16 * 1.1^n).
int32_t msm6258_step(int n);
