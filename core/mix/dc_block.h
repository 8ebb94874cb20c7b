// DC blocking for chips whose output levels are all of one sign (or carry a bias): a one-pole
// high-pass at about 5 Hz, as the coupling capacitor of a machine's audio output is, so the
// output swings about 0 and a stop, pause or song change does not jump by the offset.
//
// y = x - d, d += (x - d) x k with k = 47 / 65536 (corner QZ_RATE x k / 2 pi = 5.03 Hz), all in
// integers: the same samples in every build. d is kept in 1/65536 steps and taken rounded,
// so a steady input settles to exactly 0. The first sample after a reset seeds d, so a song
// that starts at a constant level (a bias) starts at 0 rather than with a step.
#pragma once

#include <cstdint>

#include "mix/clamp.h"

struct DcBlock {
  int64_t level[2];  // d of the left and right side, in 1/65536 steps
  bool primed;
};

// At every song start: the next sample seeds the filter.
inline void dc_block_reset(DcBlock &f) {
  f.level[0] = f.level[1] = 0;
  f.primed = false;
}

constexpr int64_t kDcBlockStep = 47;

// Filters frames interleaved stereo frames from `from` into `to` (the same place or another).
inline void dc_block_copy(DcBlock &f, const int16_t *from, int16_t *to, uint32_t frames) {
  constexpr int64_t kStep = kDcBlockStep;
  if (frames == 0) return;
  if (!f.primed) {
    f.level[0] = int64_t(from[0]) * 65536;
    f.level[1] = int64_t(from[1]) * 65536;
    f.primed = true;
  }
  // d + 1/2, so that the rounded d is a plain shift.
  int64_t el = f.level[0] + 32768, er = f.level[1] + 32768;
  for (uint32_t i = 0; i < frames; i++) {
    const int32_t yl = int32_t(from[2 * i]) - int32_t(el >> 16);
    const int32_t yr = int32_t(from[2 * i + 1]) - int32_t(er >> 16);
    el += int64_t(yl) * kStep;
    er += int64_t(yr) * kStep;
    to[2 * i] = mix_clamp16(yl);
    to[2 * i + 1] = mix_clamp16(yr);
  }
  f.level[0] = el - 32768;
  f.level[1] = er - 32768;
}

// Filters frames interleaved stereo frames in place.
inline void dc_block_run(DcBlock &f, int16_t *stereo, uint32_t frames) {
  dc_block_copy(f, stereo, stereo, frames);
}

// The same for a mono source (every stride-th entry of `from`) written to both sides of
// `to`: each sample filtered once, as dc_block_copy leaves frames of two equal sides.
inline void dc_block_copy_mono(DcBlock &f, const int16_t *from, uint32_t stride, int16_t *to,
                               uint32_t frames) {
  if (frames == 0) return;
  if (!f.primed) {
    f.level[0] = f.level[1] = int64_t(from[0]) * 65536;
    f.primed = true;
  }
  if (f.level[0] != f.level[1]) {
    for (uint32_t i = 0; i < frames; i++) to[2 * i] = to[2 * i + 1] = from[size_t(i) * stride];
    dc_block_run(f, to, frames);
    return;
  }
  int64_t e = f.level[0] + 32768;
  for (uint32_t i = 0; i < frames; i++) {
    const int32_t y = int32_t(from[size_t(i) * stride]) - int32_t(e >> 16);
    e += int64_t(y) * kDcBlockStep;
    to[2 * i] = to[2 * i + 1] = mix_clamp16(y);
  }
  f.level[0] = f.level[1] = e - 32768;
}

// The same in place for frames whose two sides are equal (a mono source written to both).
inline void dc_block_run_mono(DcBlock &f, int16_t *stereo, uint32_t frames) {
  dc_block_copy_mono(f, stereo, 2, stereo, frames);
}
