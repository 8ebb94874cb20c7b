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

// Filters frames interleaved stereo frames in place.
inline void dc_block_run(DcBlock &f, int16_t *stereo, uint32_t frames) {
  constexpr int64_t kStep = kDcBlockStep;
  if (frames == 0) return;
  if (!f.primed) {
    f.level[0] = int64_t(stereo[0]) * 65536;
    f.level[1] = int64_t(stereo[1]) * 65536;
    f.primed = true;
  }
  int64_t dl = f.level[0], dr = f.level[1];
  for (uint32_t i = 0; i < frames; i++) {
    const int32_t yl = int32_t(stereo[2 * i]) - int32_t((dl + 32768) >> 16);
    const int32_t yr = int32_t(stereo[2 * i + 1]) - int32_t((dr + 32768) >> 16);
    dl += int64_t(yl) * kStep;
    dr += int64_t(yr) * kStep;
    stereo[2 * i] = mix_clamp16(yl);
    stereo[2 * i + 1] = mix_clamp16(yr);
  }
  f.level[0] = dl;
  f.level[1] = dr;
}

// The same for frames whose two sides are equal (a mono source written to both): one side
// is filtered and copied to the other, as dc_block_run leaves them.
inline void dc_block_run_mono(DcBlock &f, int16_t *stereo, uint32_t frames) {
  if (frames == 0) return;
  if (!f.primed) {
    f.level[0] = f.level[1] = int64_t(stereo[0]) * 65536;
    f.primed = true;
  }
  if (f.level[0] != f.level[1]) {
    dc_block_run(f, stereo, frames);
    return;
  }
  int64_t d = f.level[0];
  for (uint32_t i = 0; i < frames; i++) {
    const int32_t y = int32_t(stereo[2 * i]) - int32_t((d + 32768) >> 16);
    d += int64_t(y) * kDcBlockStep;
    stereo[2 * i] = stereo[2 * i + 1] = mix_clamp16(y);
  }
  f.level[0] = f.level[1] = d;
}
