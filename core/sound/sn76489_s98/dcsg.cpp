// SN76489 in the logarithmic domain: attenuations in 1/8192 octave, one shared exponent
// table turning them into amplitudes.
#include "sound/sn76489_s98/dcsg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kOff = 0x1F000;
// Steps of about 2 dB: three of them make 8192, one octave, which halves the amplitude. kOff lies
// 15.5 octaves down.
constexpr uint32_t kSteps[16] = {0,     2730,  5460,  8192,  10922, 13652, 16384, 19114,
                                 21844, 24576, 27306, 30036, 32768, 35498, 38228, kOff};

std::mutex g_guard;
int32_t *g_table = nullptr;
int g_users = 0;

void spare(dcsg_chip *) {}

// Adds attenuations instead of multiplying gains. The offset 0x12000 is nine octaves, so a sum of
// 0 gives 2^30 >> 9 = 2097152, and kOff at master 0 gives 45. Bits 1-12 index the table, and bit 0
// is free to carry the sign; the kSteps entries and master's multiples of 32 leave it clear.
inline int32_t level(const dcsg_chip *c, uint32_t a) {
  uint32_t sum = c->master + a;
  uint32_t v = sum + 0x12000;
  uint32_t shift = v >> 13;
  // Also keeps the shift below the width of the 32-bit table entry.
  if (shift > 29) return 0;
  int32_t amp = c->table[(v >> 1) & 0xFFF] >> shift;
  return (sum & 1) ? -amp : amp;
}

// Rendering reads only the cached amplitudes, so this must follow any change of master.
void refresh_levels(dcsg_chip *c) {
  for (dcsg_tone &t : c->tone) t.amp = level(c, t.attenuation);
  c->noise_amp = level(c, c->noise_attenuation);
}

}  // namespace

void dcsg_table_fill(int32_t *table) {
  for (int i = 0; i < 4096; i++) table[i] = int32_t(std::pow(2.0, 30.0 - i / 4096.0));
}

// The lock is held while the table is filled, so a second user can't get it half built. A failed
// allocation leaves the count at 0, and each successful call needs one release.
const int32_t *dcsg_table_acquire() {
  std::lock_guard<std::mutex> lock(g_guard);
  if (g_users == 0) {
    g_table = static_cast<int32_t *>(std::malloc(4096 * sizeof(int32_t)));
    if (!g_table) return nullptr;
    dcsg_table_fill(g_table);
  }
  g_users++;
  return g_table;
}

void dcsg_table_release(const int32_t *table) {
  std::lock_guard<std::mutex> lock(g_guard);
  if (!table || g_users == 0) return;
  if (--g_users == 0) {
    std::free(g_table);
    g_table = nullptr;
  }
}

int dcsg_table_users() {
  std::lock_guard<std::mutex> lock(g_guard);
  return g_users;
}

// The new chip is all zeros apart from its links and type, with no output routed, until dcsg_reset
// sets the clock step and stereo mask. Returns null if either allocation fails.
dcsg_chip *dcsg_new(int game_gear) {
  dcsg_chip *c = new (std::nothrow) dcsg_chip{};
  if (!c) return nullptr;
  c->self = c;
  c->ops = {dcsg_release, dcsg_reset, dcsg_render_sample, dcsg_set_volume,
            dcsg_write, dcsg_read, spare};
  c->game_gear = uint8_t(game_gear ? 1 : 0);
  c->table = dcsg_table_acquire();
  if (!c->table) {
    delete c;
    return nullptr;
  }
  return c;
}

void dcsg_release(dcsg_chip *c) {
  if (!c) return;
  dcsg_table_release(c->table);
  delete c;
}

// The step is chip counts (clock / 16) per sample with 18 fraction bits, the scale of the periods.
// A clock of 3579545 at rate 44100 gives 1329869; a rate of 0 gives 0 and stops the counters. The
// master level returns to 0, so a volume has to be set after the reset.
void dcsg_reset(dcsg_chip *c, uint32_t clock, uint32_t rate) {
  // floor(clock * 2^18 / (16 * rate)) by long division in 32 bits.
  uint32_t div = 16 * rate;
  uint32_t q = div ? clock / div : 0, r = div ? clock % div : 0;
  for (int i = 0; i < 18 && div; i++) {
    q <<= 1;
    r <<= 1;
    if (r >= div) {
      r -= div;
      q |= 1;
    }
  }
  c->step = q;
  c->master = 0;
  c->latch = 0;
  c->stereo = 0xFF;
  for (dcsg_tone &t : c->tone) t = {0, 0, kOff, 0, 0};
  c->noise_attenuation = kOff;
  c->noise_counter = 0;
  // Must not be 0: with no bit set the feedback would never enter and the noise would stay
  // constant.
  c->shift = 0xF35;
  c->noise_mode = 0;
  c->feedback = 0x8000;
  c->noise_period = 0x400000;
  refresh_levels(c);
}

void dcsg_set_volume(dcsg_chip *c, int32_t lvl) {
  // Attenuation, not gain: 256 becomes 8192 and halves the output, and a negative value raises it
  // through unsigned wraparound.
  c->master = uint32_t(lvl) * 32;
  refresh_levels(c);
}

uint32_t dcsg_read(dcsg_chip *, uint32_t) { return 0; }

void dcsg_write(dcsg_chip *c, uint32_t port, uint32_t value) {
  value &= 0xFF;
  if (port & 1) {
    if (c->game_gear) c->stereo = uint8_t(value);
    return;
  }
  // A stored latch byte has bit 7 set, so nonzero means a data byte is due. 0x8E then 0x0F gives n
  // = 254 for tone 0, about 440 Hz at a 3579545 Hz clock.
  if (c->latch) {
    int ch = (c->latch >> 5) & 3;
    uint32_t n = ((value & 0x3F) << 4) | (c->latch & 0x0F);
    if (ch < 3) {
      c->tone[ch].period = n << 18;
      // noise_period is a copy, so it has to follow tone 2 while mode 3 is selected.
      if (ch == 2 && c->noise_mode == 3) c->noise_period = c->tone[2].period;
    }
    c->latch = 0;
    return;
  }
  switch (value & 0xF0) {
    case 0x80: case 0xA0: case 0xC0: c->latch = uint8_t(value); break;
    case 0x90: case 0xB0: case 0xD0: {
      dcsg_tone &t = c->tone[(value >> 5) & 3];
      t.attenuation = kSteps[value & 0x0F];
      t.amp = level(c, t.attenuation);
      break;
    }
    case 0xE0:
      c->noise_mode = value & 3;
      c->feedback = (value & 4) ? 0x14002 : 0x8000;
      // Modes 0 to 2 are 16, 32 and 64 counts in the same 18-bit fraction.
      c->noise_period = c->noise_mode == 3 ? c->tone[2].period : (1u << (22 + c->noise_mode));
      break;
    case 0xF0:
      c->noise_attenuation = kSteps[value & 0x0F];
      c->noise_amp = level(c, c->noise_attenuation);
      break;
    default: break;
  }
}

// Adds to out without clearing it, so the caller sets the starting values.
void dcsg_render_sample(dcsg_chip *c, int32_t out[2]) {
  for (int i = 0; i < 3; i++) {
    dcsg_tone &t = c->tone[i];
    int32_t v;
    // Periods below 16 counts hold the output at the full level. This also keeps period 0 out of
    // the loop below, which would never end.
    if (t.period > 0x3FFFFF) {
      t.counter += c->step;
      while (t.counter >= t.period) {
        t.counter -= t.period;
        t.toggles++;
      }
      v = (t.toggles & 1) ? 0 : t.amp;
    } else {
      v = t.amp;
    }
    if (c->stereo & (0x10 << i)) out[0] += v;
    if (c->stereo & (1 << i)) out[1] += v;
  }
  int32_t nv = 0;
  if (c->noise_period > 0x1FFFFF) {
    // Half the tone step, so in mode 3 the register shifts once per two toggles of tone 2. Below 8
    // counts the noise is silent and its register stands still.
    c->noise_counter += c->step / 2;
    while (c->noise_counter >= c->noise_period) {
      c->noise_counter -= c->noise_period;
      // The feedback enters before the shift: 0xF35 with 0x8000 becomes 0x8F35, then 0x479A.
      if (c->shift & 1) c->shift ^= c->feedback;
      c->shift >>= 1;
    }
    nv = (c->shift & 1) ? 0 : c->noise_amp;
  }
  if (c->stereo & 0x80) out[0] += nv;
  if (c->stereo & 0x08) out[1] += nv;
}

// Has to stay in step with dcsg_render_sample in its period limits, counters and noise. The shift
// must be from 0 to 31.
void dcsg_mix_block(dcsg_chip *c, int32_t *stereo, uint32_t frames, int shift) {
  // Channel by channel over runs of samples; the sides' sums are shifted only at the end.
  constexpr uint32_t kRun = 512;
  int32_t sum[2 * kRun];
  const uint32_t step = c->step;
  while (frames > 0) {
    uint32_t n = frames < kRun ? frames : kRun;
    std::memset(sum, 0, sizeof(int32_t) * 2 * n);
    for (int i = 0; i < 3; i++) {
      dcsg_tone &t = c->tone[i];
      // All ones or all zeros, so the inner loops can route a sample with an AND instead of a
      // branch.
      const int32_t left = (c->stereo & (0x10 << i)) ? -1 : 0;
      const int32_t right = (c->stereo & (1 << i)) ? -1 : 0;
      const int32_t amp = t.amp;
      if (t.period > 0x3FFFFF) {
        uint32_t counter = t.counter;
        const uint32_t period = t.period;
        uint8_t toggles = t.toggles;
        for (uint32_t k = 0; k < n; k++) {
          counter += step;
          while (counter >= period) {
            counter -= period;
            toggles++;
          }
          int32_t v = (toggles & 1) ? 0 : amp;
          sum[2 * k] += v & left;
          sum[2 * k + 1] += v & right;
        }
        // Written back so that the next run, or a call to dcsg_render_sample, continues the wave
        // without a jump.
        t.counter = counter;
        t.toggles = toggles;
      } else if (amp) {
        for (uint32_t k = 0; k < n; k++) {
          sum[2 * k] += amp & left;
          sum[2 * k + 1] += amp & right;
        }
      }
    }
    if (c->noise_period > 0x1FFFFF) {
      const int32_t left = (c->stereo & 0x80) ? -1 : 0;
      const int32_t right = (c->stereo & 0x08) ? -1 : 0;
      const int32_t amp = c->noise_amp;
      const uint32_t period = c->noise_period, half = step / 2, feedback = c->feedback;
      uint32_t counter = c->noise_counter, sr = c->shift;
      for (uint32_t k = 0; k < n; k++) {
        counter += half;
        while (counter >= period) {
          counter -= period;
          if (sr & 1) sr ^= feedback;
          sr >>= 1;
        }
        int32_t v = (sr & 1) ? 0 : amp;
        sum[2 * k] += v & left;
        sum[2 * k + 1] += v & right;
      }
      c->noise_counter = counter;
      c->shift = sr;
    }
    // Shifting the sum keeps low bits that separate shifts would drop: three voices of 3 shifted
    // by 1 give 4, not 3.
    for (uint32_t k = 0; k < 2 * n; k++) stereo[k] += sum[k] >> shift;
    stereo += 2 * n;
    frames -= n;
  }
}
