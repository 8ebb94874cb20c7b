// AHX waveform memory, panning tables, the voice mixer and the 50 Hz frame driver.
#include "eng_ahx/ahx_tune.h"
#include "mix/clamp.h"
#include <cmath>
#include <cstring>

// Builds the shared sound tables, then turns voice state into 16-bit stereo samples.
// ahx_init_tables writes the plain waveforms into the unfiltered set and only then derives the
// low-pass and high-pass sets from it, so that order must stay. For playback, ahx_decode_frame
// divides a fiftieth of a second into parts, advances the replayer one tick before each part and
// has ahx_mix_chunk render it. The chunk mixer sums the voices in file-level buffers shared by all
// tunes, so two mixes must not run at once.
int8_t ahx_waves[AHX_SETS * AHX_SET_SIZE];
int32_t ahx_pan_left[256];
int32_t ahx_pan_right[256];

// Waveform lengths minus one, in memory order: six triangles and six sawtooths of 4 to 128 bytes,
// 32 squares of 128, then the noise. The lengths must add up to AHX_SET_SIZE: 252 + 252 + 4096 +
// 1920 = 6520.
const int16_t ahx_filter_lengths[45] = {
    3,   7,   15,  31,  63,  127, 3,   7,   15,  31,  63,  127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
    127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 1919};

namespace {

void build_pan_tables() {
  double left = 1.5707963705062866, right = 0.0;
  for (int i = 0; i < 256; i++) {
    ahx_pan_left[i] = int32_t(255.0 * std::sin(left));
    ahx_pan_right[i] = int32_t(255.0 * std::sin(right));
    left += 0.00613592314453125;
    right += 0.00613592314453125;
  }
  // The truncated sine still gives 1 here (255 * sin(pi / 512) is about 1.56). A true zero
  // silences the left side at full right and lets mix_voice take its one-sided loop.
  ahx_pan_left[255] = 0;
  ahx_pan_right[0] = 0;
}

void build_sawtooth(int8_t *out, int length) {
  // The step is truncated, so the ramp never passes 127: length 4 gives step 85 and -128, -43, 42,
  // 127.
  int step = 256 / (length - 1);
  int value = -128;
  for (int i = 0; i < length; i++, value += step) out[i] = int8_t(value);
}

void build_triangle(int8_t *out, int length) {
  int q = length / 4, s = 128 / q;
  int n = 0;
  for (int i = 0; i < q; i++) out[n++] = int8_t(i * s);
  out[n++] = 127;
  for (int i = 1; i < q; i++) out[n++] = int8_t(128 - i * s);
  for (int i = 0; i < 2 * q; i++) {
    int8_t v = out[i];
    // The second half negates the first, except that the 127 peak becomes -128 to reach full
    // scale. Length 4 gives 0, 127, 0, -128.
    out[n++] = v == 127 ? int8_t(-128) : int8_t(-v);
  }
}

// Writes 32 waveforms of 128 bytes; number i ends in 2 * i high bytes, from 2 of 128 up to an even
// 64 of 128.
void build_squares(int8_t *out) {
  for (int i = 1; i <= 32; i++) {
    int low = (64 - i) * 2;
    for (int k = 0; k < low; k++) *out++ = -128;
    for (int k = 0; k < 2 * i; k++) *out++ = 127;
  }
}

void build_noise(int8_t *out) {
  uint32_t r = 0x41595321u;
  for (int i = 0; i < AHX_NOISE_LENGTH; i++) {
    out[i] = (r & 0x100) ? int8_t(127) : int8_t(uint8_t(r & 0xff));
    r = (r >> 5) | (r << 27);
    r ^= 0x9a;
    uint32_t b = (r << 2) | (r >> 30);
    uint32_t low = (b ^ (r + b)) & 0xffff;
    b = (b & 0xffff0000u) | low;
    r = (b >> 3) | (b << 29);
  }
}

inline double clip(double x) { return x > 127.0 ? 127.0 : (x < -128.0 ? -128.0 : x); }

void build_filtered_sets() {
  const int8_t *plain = ahx_unfiltered_set();
  for (int t = 0; t < 31; t++) {
    double k = double(8 + 3 * t) * 1.25 / 100.0;
    int8_t *lowset = ahx_waves + t * AHX_SET_SIZE;
    int8_t *highset = ahx_waves + (32 + t) * AHX_SET_SIZE;
    int offset = 0;
    for (int w = 0; w < 45; w++) {
      int n = ahx_filter_lengths[w] + 1;
      const int8_t *src = plain + offset;
      double mid = 0.0, low = 0.0, high;
      // The first pass stores nothing: it brings the filter state to where a repeating waveform
      // would leave it, so the stored second pass starts without the jump from a zero state.
      for (int i = 0; i < n; i++) {
        high = clip(double(src[i]) - mid - low);
        mid = clip(mid + high * k);
        low = clip(low + mid * k);
      }
      for (int i = 0; i < n; i++) {
        high = clip(double(src[i]) - mid - low);
        mid = clip(mid + high * k);
        low = clip(low + mid * k);
        lowset[offset + i] = int8_t(low);
        highset[offset + i] = int8_t(high);
      }
      offset += n;
    }
  }
}

// Per-side sums of one mixed part.
constexpr uint32_t kMixBlock = 1024;
int32_t sum_left[kMixBlock], sum_right[kMixBlock];

inline uint32_t reduce(uint32_t pos) { return pos >= AHX_BUFFER_FIX ? pos % AHX_BUFFER_FIX : pos; }

// Number of samples that can be read before the position reaches the buffer end. It needs a
// reduced pos, or the subtraction wraps. At pos 639 << 16 with step 65536 the result is 1; a step
// of 0 sets no limit.
inline uint32_t block_limit(uint32_t pos, uint32_t step) {
  return step ? (AHX_BUFFER_FIX - 1 - pos) / step + 1 : 0xffffffffu;
}

// Adds one voice's contribution to the sums of n samples. Blocks end where the voice (or its
// ring source) would pass the end of its buffer, so the loop body needs no wrap test.
void mix_voice(ahx_voice &v, uint32_t n) {
  uint32_t pos = v.sample_pos, step = v.step_size;
  const int8_t *src = v.mix_source;
  const int32_t vol = v.voice_volume;
  const int32_t lm = int32_t(v.pan_mult_left), rm = int32_t(v.pan_mult_right);
  const int8_t *ring = v.ring_mix_source;
  uint32_t rpos = v.ring_sample_pos, rstep = v.ring_step_size;
  uint32_t done = 0;
  while (done < n) {
    pos = reduce(pos);
    uint32_t block = n - done;
    uint32_t lim = block_limit(pos, step);
    if (lim < block) block = lim;
    if (ring) {
      rpos = reduce(rpos);
      lim = block_limit(rpos, rstep);
      if (lim < block) block = lim;
    }
    int32_t *l = sum_left + done, *r = sum_right + done;
    if (ring) {
      for (uint32_t k = 0; k < block; k++) {
        int32_t j = ((int32_t(src[pos >> 16]) * int32_t(ring[rpos >> 16])) >> 7) * vol;
        l[k] += (j * lm) >> 7;
        r[k] += (j * rm) >> 7;
        pos += step;
        rpos += rstep;
      }
    } else if (vol == 0 || (lm == 0 && rm == 0)) {
      pos += block * step;  // silent: the position still moves
    } else if (rm == 0) {
      for (uint32_t k = 0; k < block; k++) {
        l[k] += (int32_t(src[pos >> 16]) * vol * lm) >> 7;
        pos += step;
      }
    } else if (lm == 0) {
      for (uint32_t k = 0; k < block; k++) {
        r[k] += (int32_t(src[pos >> 16]) * vol * rm) >> 7;
        pos += step;
      }
    } else {
      for (uint32_t k = 0; k < block; k++) {
        int32_t j = int32_t(src[pos >> 16]) * vol;
        l[k] += (j * lm) >> 7;
        r[k] += (j * rm) >> 7;
        pos += step;
      }
    }
    done += block;
  }
  // The saved positions may lie at or past the buffer end; the next call reduces them before
  // reading.
  v.sample_pos = pos;
  v.ring_sample_pos = rpos;
}

}  // namespace

void ahx_init_tables() {
  build_pan_tables();
  int8_t *plain = ahx_unfiltered_set();
  int8_t *p = plain + AHX_OFS_SAWTOOTH;
  for (int l = 0; l < 6; l++) {
    build_sawtooth(p, 4 << l);
    p += 4 << l;
  }
  p = plain + AHX_OFS_TRIANGLE;
  for (int l = 0; l < 6; l++) {
    build_triangle(p, 4 << l);
    p += 4 << l;
  }
  build_squares(plain + AHX_OFS_SQUARE);
  build_noise(plain + AHX_OFS_NOISE);
  build_filtered_sets();
}

void ahx_mix_chunk(ahx_tune *tune, uint32_t samples, int16_t *left, int16_t *right,
                   int32_t step) {
  char *lp = reinterpret_cast<char *>(left), *rp = reinterpret_cast<char *>(right);
  const int64_t gain = tune->mix_gain;
  uint32_t voices = tune->channels > AHX_MAX_VOICES ? AHX_MAX_VOICES : tune->channels;
  while (samples > 0) {
    uint32_t n = samples > kMixBlock ? kMixBlock : samples;
    memset(sum_left, 0, n * sizeof(int32_t));
    memset(sum_right, 0, n * sizeof(int32_t));
    for (uint32_t v = 0; v < voices; v++) mix_voice(tune->voices[v], n);
    for (uint32_t k = 0; k < n; k++) {
      // The gain has 8 fraction bits, so 256 leaves the sum unchanged. The product is formed in 64
      // bits and clamped only after all voices are added.
      int16_t l = mix_clamp16((int64_t(sum_left[k]) * gain) >> 8);
      int16_t r = mix_clamp16((int64_t(sum_right[k]) * gain) >> 8);
      memcpy(lp, &l, 2);
      memcpy(rp, &r, 2);
      lp += step;
      rp += step;
    }
    samples -= n;
  }
}

// Writes frequency / 50 samples per side. At 44100 Hz with a multiplier of 4, the parts are 220,
// 220, 220 and 222 samples.
void ahx_decode_frame(ahx_tune *tune, int16_t *left, int16_t *right, int32_t step) {
  uint32_t mult = tune->speed_multiplier ? tune->speed_multiplier : 1;
  uint32_t frame = tune->frequency / 50;
  uint32_t part = frame / mult;
  char *lp = reinterpret_cast<char *>(left), *rp = reinterpret_cast<char *>(right);
  for (uint32_t i = 0; i < mult; i++) {
    // The last part takes what the division left over, so the whole frame is written.
    uint32_t n = (i + 1 == mult) ? frame - part * (mult - 1) : part;
    ahx_play_irq(tune);
    ahx_mix_chunk(tune, n, reinterpret_cast<int16_t *>(lp), reinterpret_cast<int16_t *>(rp),
                  step);
    lp += int64_t(n) * step;
    rp += int64_t(n) * step;
  }
}
