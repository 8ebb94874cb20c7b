// MSM6258-style 4-bit ADPCM decoder: 49-step table, value held in -2047..2047.
#pragma once
#include <cstdint>

struct Msm6258 {
  int32_t index = 0;   // 0..48
  int32_t value = 0;   // -2047..2047
  int32_t output = 0;  // (value with its low 2 bits cleared) * 256

  void clear() { index = value = output = 0; }
  // Decodes one nibble (0..15) and returns the new output sample.
  int32_t decode(uint32_t nibble);
};

// Step size of index n (0..48): floor(16 * 1.1^n).
int32_t msm6258_step(int n);
