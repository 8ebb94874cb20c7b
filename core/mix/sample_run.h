// Run mode of a sample-by-sample chip: while a player runs a block of frames, the chip's
// samples go into the block, and a register write first renders the samples before the
// player's current frame with the registers as they were, so each sample sees what one
// call per sample would have seen.
#pragma once

#include <cstdint>

struct SampleRun {
  int16_t *out;         // the block, or null outside run mode
  const uint32_t *now;  // the frame the player is running
  uint32_t done;        // samples already in the block
};

inline void sample_run_begin(SampleRun &r, int16_t *out, const uint32_t *now) {
  r.out = out;
  r.now = now;
  r.done = 0;
}

// The samples before frame *now.
template <class Chip>
inline void sample_run_sync(Chip *chip, SampleRun &r, void (*render)(Chip *, int16_t *, uint32_t)) {
  const uint32_t now = *r.now;
  if (now <= r.done) return;
  render(chip, r.out + r.done, now - r.done);
  r.done = now;
}

// The rest of a block of n samples, and out of run mode.
template <class Chip>
inline void sample_run_end(Chip *chip, SampleRun &r, uint32_t n, void (*render)(Chip *, int16_t *, uint32_t)) {
  if (n > r.done) render(chip, r.out + r.done, n - r.done);
  r.out = nullptr;
  r.now = nullptr;
  r.done = 0;
}
