// Channel mute masks of the chips that keep one in a `mask` field: set or flip bits and
// answer the previous mask (0 and no change for a missing chip).
#pragma once
#include <cstdint>

template <class Chip>
uint32_t chip_set_mask(Chip *chip, uint32_t mask) {
  if (!chip) return 0;
  const uint32_t old = chip->mask;
  chip->mask = mask;
  return old;
}

template <class Chip>
uint32_t chip_toggle_mask(Chip *chip, uint32_t bits) {
  if (!chip) return 0;
  const uint32_t old = chip->mask;
  chip->mask ^= bits;
  return old;
}
