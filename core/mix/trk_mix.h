// Software mixing shared by the engines: 8-bit sample voices without interpolation into
// 32-bit accumulators (MOD, S3M), tick-exact sequencer timing with the saturating
// conversion to 16-bit stereo (MOD, S3M, and the AdLib and RAW chip engines).
#pragma once
#include <cstdint>
#include <cstring>
#include "engine.h"
#include "mix/clamp.h"

namespace trk {

// Largest number of frames mixed into the accumulators at once.
constexpr int kBlock = 1470;

// 127 * sin(2 pi i / 64), rounded to the nearest integer.
constexpr int8_t kSineTable[64] = {
    0,    12,   25,   37,   49,   60,   71,   81,   90,   98,   106,  112,  117,
    122,  125,  126,  127,  126,  125,  122,  117,  112,  106,  98,   90,   81,
    71,   60,   49,   37,   25,   12,   0,    -12,  -25,  -37,  -49,  -60,  -71,
    -81,  -90,  -98,  -106, -112, -117, -122, -125, -126, -127, -126, -125, -122,
    -117, -112, -106, -98,  -90,  -81,  -71,  -60,  -49,  -37,  -25,  -12};

// Pan gains in sixteenths: entry i is 1 - i/16, except the last, which is 0.
constexpr int32_t kPanGain16[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 0};

// volume x gain, truncated toward zero.
inline int32_t pan_volume(int32_t volume, int pan) {
  return volume * kPanGain16[pan & 15] / 16;
}

// One playing sample voice.
struct voice {
  const int8_t *data = nullptr;  // sample data taken at the last start
  uint32_t limit = 0;            // bytes that may be read from data
  uint64_t pos = 0;              // position, 16-bit fraction
  bool looping = false;          // the sample has reached its end once
  bool active = false;

  void start(const int8_t *d, uint32_t lim) {
    data = d;
    limit = d ? lim : 0;
    pos = 0;
    looping = false;
    active = limit > 0;
  }
};

// Sample offset: the voice goes on param * 256 bytes into a sample of length bytes, or at
// its last byte when that lies beyond the end.
inline void set_offset(voice &v, uint32_t length, int32_t param) {
  uint32_t pos = uint32_t(param) * 256;
  if (pos >= length) pos = length ? length - 1 : 0;
  v.pos = uint64_t(pos) << 16;
}

// 16.16 step from a computed one, saturated to 32 bits.
inline uint32_t step_of(double stepf) {
  return stepf >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(stepf);
}

// Pattern loop count: the first loop end reached sets the count to times, each later one
// counts it down. Returns whether the song goes back to the loop start.
inline bool loop_again(int32_t &count, int times) {
  if (count == 0) {
    count = times;
    return true;
  }
  count--;
  return count > 0;
}

// Bounds of the instrument a voice plays, in bytes.
struct bounds {
  uint32_t length;
  uint32_t loop_begin;
  uint32_t loop_end;
  bool stop_at_end;  // a sample without a loop ends at its length
};

namespace detail {
template <bool L, bool R>
inline uint64_t run(const int8_t *d, uint64_t pos, uint32_t step, int32_t lv, int32_t rv,
                    int32_t *left, int32_t *right, int n) {
  for (int j = 0; j < n; j++) {
    int32_t s = d[pos >> 16];
    if (L) left[j] += lv * s;
    if (R) right[j] += rv * s;
    pos += step;
  }
  return pos;
}
}  // namespace detail

// Moves a position that has run past end back into the loop, keeping the overshoot so that
// a looped waveform keeps its exact pitch.
inline void into_loop(voice &v, uint64_t end, const bounds &b) {
  uint64_t begin = uint64_t(b.loop_begin) << 16;
  uint64_t span = b.loop_end > b.loop_begin ? uint64_t(b.loop_end - b.loop_begin) << 16 : 0;
  uint64_t over = v.pos - end;
  v.pos = span ? begin + over % span : begin;
}

// Handles a position at or past the current bound: wraps into the loop or ends the voice.
// Returns false when the voice has ended.
inline bool wrap(voice &v, const bounds &b) {
  if (v.looping) {
    if ((v.pos >> 16) >= b.loop_end) into_loop(v, uint64_t(b.loop_end) << 16, b);
  } else if ((v.pos >> 16) >= b.length) {
    if (b.stop_at_end) {
      v.active = false;
      return false;
    }
    into_loop(v, uint64_t(b.length) << 16, b);
    v.looping = true;
  }
  if ((v.pos >> 16) >= v.limit) {
    v.active = false;
    return false;
  }
  return true;
}

// Adds n frames of the voice into the accumulators with the given side volumes.
inline void mix(voice &v, const bounds &b0, uint32_t step, int32_t lv, int32_t rv,
                int32_t *left, int32_t *right, int n) {
  if (!v.active) return;
  bounds b = b0;
  if (b.length > v.limit) b.length = v.limit;
  if (b.loop_end > v.limit) b.loop_end = v.limit;
  if (!wrap(v, b)) return;
  while (n > 0) {
    uint32_t bound = v.looping ? b.loop_end : b.length;
    uint64_t end = uint64_t(bound) << 16;
    int m = n;
    if (step) {
      // frames until the position reaches the bound (at least 1: the position is below it
      // unless a zero-length loop keeps it there, which wraps every frame)
      uint64_t k = end > v.pos ? (end - v.pos + step - 1) / step : 1;
      if (k < uint64_t(m)) m = int(k);
    }
    if (v.pos >> 16 >= bound) {
      // zero-length loop: the loop start repeats
      m = 1;
    }
    if (lv && rv) v.pos = detail::run<true, true>(v.data, v.pos, step, lv, rv, left, right, m);
    else if (lv) v.pos = detail::run<true, false>(v.data, v.pos, step, lv, rv, left, right, m);
    else if (rv) v.pos = detail::run<false, true>(v.data, v.pos, step, lv, rv, left, right, m);
    else v.pos += uint64_t(step) * uint32_t(m);
    left += m;
    right += m;
    n -= m;
    if (!wrap(v, b)) return;
  }
}

// Sequencer clock in samples per tick.
struct clock {
  int32_t per_tick = 882;
  int32_t left = 882;
  int32_t pending = 0;  // new samples per tick, applied right after the tick that set it
};

// Samples per tick for a tempo: QZ_RATE / (tempo / 2.5), truncated; 0 for a tempo of 0.
inline int32_t tempo_samples(int tempo) {
  if (tempo <= 0) return 0;
  return int32_t(double(QZ_RATE) / (double(tempo) / 2.5));
}

// Renders frames: mixes up to the next tick, runs the tick exactly when it is due, and
// converts each accumulator times mul to 16 bits with saturation.
template <class Mix, class Tick>
void render(int16_t *out, uint32_t frames, clock &c, int32_t mul, Mix &&mixer, Tick &&tick) {
  static int32_t acc_l[kBlock], acc_r[kBlock];
  while (frames) {
    int block = frames > uint32_t(kBlock) ? kBlock : int(frames);
    memset(acc_l, 0, sizeof(int32_t) * block);
    memset(acc_r, 0, sizeof(int32_t) * block);
    int done = 0;
    while (done < block) {
      int n = block - done;
      if (c.left > 0 && c.left < n) n = c.left;
      mixer(acc_l + done, acc_r + done, n);
      done += n;
      c.left -= n;
      if (c.left <= 0) {
        tick();
        if (c.pending > 0) {
          c.per_tick = c.pending;
          c.pending = 0;
        }
        c.left = c.per_tick;
      }
    }
    for (int j = 0; j < block; j++) {
      out[2 * j] = mix_clamp16(acc_l[j] * mul);
      out[2 * j + 1] = mix_clamp16(acc_r[j] * mul);
    }
    out += 2 * block;
    frames -= uint32_t(block);
  }
}

// The same for a chip that renders mono 16-bit samples: chip(buffer, n) fills n samples,
// which go to both sides. The chip runs sample by sample between ticks, so a tick's
// register writes affect the samples after the one on which it fell.
template <class Chip, class Tick>
void render_mono(int16_t *out, uint32_t frames, clock &c, int32_t mul, Chip &&chip, Tick &&tick) {
  static int16_t mono[kBlock];
  auto mixer = [&](int32_t *left, int32_t *right, int n) {
    chip(mono, n);
    for (int k = 0; k < n; k++) {
      left[k] += mono[k];
      right[k] += mono[k];
    }
  };
  render(out, frames, c, mul, mixer, tick);
}

}  // namespace trk
