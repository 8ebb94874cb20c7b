// SSG unit: tone, noise and envelope generators.
#include "sound/opn/ssg.h"

#include <cmath>

namespace FM {

namespace {

struct SsgTables {
  int32_t volume[32];
  uint32_t envelope[16][64];
  uint32_t noise[2048];
};

// One set of tables serves all units. Only the noise is made here; build_volume fills the rest and
// must run before they are used.
SsgTables &ssg_tables() {
  static SsgTables t = [] {
    SsgTables s{};
    uint32_t r = 14321;
    for (auto &w : s.noise) {
      uint32_t n = 0;
      for (int j = 0; j < 32; ++j) {
        n = n * 2 + (r & 1);
        // A 17-bit shift register fed back from bits 0 and 2; the first bit produced ends up as
        // the top bit of each word.
        r = (r >> 1) | (((r << 14) ^ (r << 16)) & 0x10000);
      }
      w = n;
    }
    return s;
  }();
  return t;
}

void build_volume(int level) {
  SsgTables &t = ssg_tables();
  // Each entry is a fourth root of two below the next, so four steps halve it: entry 31 is 5461
  // and entry 27 is 2730 at level 0.
  double base = 5461.333333333333 * std::pow(10.0, level / 40.0);
  for (int i = 31; i >= 2; --i) {
    t.volume[i] = int32_t(base);
    base /= 1.189207115;
  }
  t.volume[0] = t.volume[1] = 0;
  // Halves per shape: 0 low, 1 up, 2 down, 3 high.
  static constexpr uint8_t kHalves[16][2] = {
    {2, 0}, {2, 0}, {2, 0}, {2, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},
    {2, 2}, {2, 0}, {2, 1}, {2, 3}, {1, 1}, {1, 3}, {1, 2}, {1, 0},
  };
  for (int s = 0; s < 16; ++s)
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < 32; ++i) {
        int32_t v = 0;
        switch (kHalves[s][h]) {
          case 0: v = t.volume[0]; break;
          case 1: v = t.volume[i]; break;
          case 2: v = t.volume[31 - i]; break;
          default: v = t.volume[31]; break;
        }
        // A row is both halves in sequence, 64 steps, indexed by the top bits of the envelope
        // counter.
        t.envelope[s][h * 32 + i] = uint32_t(v);
      }
}

// Step base clock x scale / rate in 64 bits, capped to the signed 32-bit range.
uint32_t step_base(uint32_t clock, uint32_t scale, uint32_t rate) {
  if (!rate) return 0;
  long double v = (long double)clock * scale / rate;
  return v >= 2147483647.0L ? 2147483647u : uint32_t(v);
}

}  // namespace

const int32_t *SsgUnit::VolumeTable() { return ssg_tables().volume; }

SsgUnit::SsgUnit() {
  // The tables must be filled and mask_ set before ResetChip, whose register writes read both.
  build_volume(0);
  envelope_row_ = ssg_tables().envelope[0];
  mask_ = 63;
  sides_ = 63;
  ResetChip();
}

void SsgUnit::SetLevel(int level) {
  build_volume(level);
  UpdateLevels();
}

// The 4-bit levels use the odd entries: 15 gives entry 31, and 0 gives entry 1, which is silent.
void SsgUnit::UpdateLevels() {
  const int32_t *vol = ssg_tables().volume;
  for (int i = 0; i < 3; ++i)
    olevel_[i] = (mask_ & (1u << i)) ? vol[(reg_[8 + i] & 15) * 2 + 1] : 0;
}

void SsgUnit::UpdateTone(int ch) {
  uint32_t t = (reg_[ch * 2] + reg_[ch * 2 + 1] * 256u) & 0xFFF;
  speriod_[ch] = t ? tperiodbase_ / t : tperiodbase_;
}

void SsgUnit::UpdateEnvelope() {
  uint32_t e = reg_[11] + reg_[12] * 256u;
  // Period 0 runs twice as fast as period 1, whereas tone period 0 equals period 1.
  eperiod_ = e ? eperiodbase_ / e : eperiodbase_ * 2u;
}

void SsgUnit::SetClock(uint32_t clock, uint32_t rate) {
  // A wave spans 2^27 counts and each frame takes four steps, so a tone has clock / (8 x period)
  // Hz: 1 MHz and period 284 give about 440 Hz.
  tperiodbase_ = step_base(clock, 4194304, rate);
  eperiodbase_ = step_base(clock, 1048576, rate);
  nperiodbase_ = step_base(clock, 4096, rate);
  for (int i = 0; i < 3; ++i) UpdateTone(i);
  uint32_t n = reg_[6] & 31;
  nperiod_ = n ? nperiodbase_ / n / 2 : nperiodbase_ / 2;
  UpdateEnvelope();
}

void SsgUnit::WriteRegister(uint32_t reg, uint32_t data) {
  if (reg >= 16) return;
  reg_[reg] = uint8_t(data);
  switch (reg) {
    case 0: case 1: case 2: case 3: case 4: case 5: UpdateTone(int(reg / 2)); break;
    case 6: {
      uint32_t n = data & 31;
      nperiod_ = n ? nperiodbase_ / n : nperiodbase_;
      break;
    }
    case 8: case 9: case 10: UpdateLevels(); break;
    case 11: case 12: UpdateEnvelope(); break;
    // Any write restarts the envelope, even with the same shape.
    case 13:
      ecount_ = 0;
      envelope_row_ = ssg_tables().envelope[data & 15];
      break;
    default: break;
  }
}

void SsgUnit::ResetChip() {
  for (uint32_t r = 0; r < 14; ++r) WriteRegister(r, 0);
  WriteRegister(7, 0xFF);
  WriteRegister(14, 0xFF);
  WriteRegister(15, 0xFF);
}

void SsgUnit::SetMuteMask(uint32_t mask) {
  mask_ = ~mask;
  UpdateLevels();
}

// Two bits per channel from channel 0 up, left then right; a set bit lets the sound through.
void SsgUnit::MuteChannels(uint32_t sides) { sides_ = sides; }

void SsgUnit::MixInto(int32_t *dest, uint32_t frames) {
  const uint32_t total = frames;
  uint32_t m = uint8_t(~reg_[7]);
  if (!((m & 0x3F) | ((reg_[8] | reg_[9] | reg_[10]) & 0x1F))) return;
  const uint32_t *noise = ssg_tables().noise;
  uint32_t tone_en[3], noise_en[3];
  bool use_env[3];
  bool any_env = false, any_noise = false;
  for (int i = 0; i < 3; ++i) {
    // A step of 2^24 moves half a wave per frame. Faster tones are held at a constant level, since
    // four sub-samples cannot represent them.
    tone_en[i] = ((m >> i) & 1) && speriod_[i] <= (1u << 24) ? 1 : 0;
    noise_en[i] = (m >> (i + 3)) & 1;
    any_noise = any_noise || noise_en[i];
    use_env[i] = (mask_ & (1u << i)) && (reg_[8 + i] & 0x10);
    any_env = any_env || use_env[i];
  }
  // Shapes 10 and 14 repeat both halves; the others stay in the second half, which holds the final
  // level or repeats the ramp.
  const bool env_wraps = (reg_[13] & 0x0B) != 0x0A;
  // Counters in locals: the buffer writes below could otherwise alias them.
  uint32_t sc[3] = {scount_[0], scount_[1], scount_[2]};
  const uint32_t sp[3] = {speriod_[0], speriod_[1], speriod_[2]};
  int32_t lm[3], rm[3], lvl[3];
  for (int i = 0; i < 3; ++i) {
    lm[i] = (sides_ & (1u << (2 * i))) ? -1 : 0;
    rm[i] = (sides_ & (2u << (2 * i))) ? -1 : 0;
    lvl[i] = olevel_[i];
  }
  uint32_t ec = ecount_, nc = ncount_;
  const uint32_t ep = eperiod_, np = nperiod_;
  const uint32_t *row = envelope_row_;
  const bool need_noise = any_noise || any_env;
  if (!need_noise) {
    // Tones only: per channel the four sub-samples give +level for each set tone bit and
    // -level for each clear one, so the frame adds (2 x set bits - 4) x level.
    int32_t ll[3], rl[3];
    for (int i = 0; i < 3; ++i) {
      ll[i] = lvl[i] & lm[i];
      rl[i] = lvl[i] & rm[i];
    }
    for (uint32_t f = 0; f < frames; ++f) {
      int32_t lsum = 0, rsum = 0;
      for (int i = 0; i < 3; ++i) {
        const uint32_t c = sc[i], p = sp[i];
        // Samples the wave at the same four points as the general loop, so switching between the
        // loops leaves no jump.
        const uint32_t ones = tone_en[i] ? ((c >> 26) & 1) + (((c + p) >> 26) & 1) +
                                               (((c + 2 * p) >> 26) & 1) + (((c + 3 * p) >> 26) & 1)
                                         : 0;
        sc[i] = c + 4 * p;
        const int32_t k = int32_t(2 * ones) - 4;
        lsum += k * ll[i];
        rsum += k * rl[i];
      }
      dest[2 * f] += lsum / 4;
      dest[2 * f + 1] += rsum / 4;
    }
    frames = 0;  // done; the counters are stored below
  }
  for (uint32_t f = 0; f < frames; ++f) {
    int32_t lsum = 0, rsum = 0;
    for (int sub = 0; sub < 4; ++sub) {
      if (any_env) {
        int32_t e = int32_t(row[ec >> 24]);
        for (int i = 0; i < 3; ++i)
          if (use_env[i]) lvl[i] = e;
        ec += ep;
        // Past step 63 the counter wraps; setting bit 29 brings it back to step 32 instead of 0.
        if (ec > 0x3FFFFFFF) {
          if (env_wraps) ec |= 0x20000000;
          ec &= 0x3FFFFFFF;
        }
      }
      uint32_t nbit = 0;
      if (need_noise) {
        nbit = noise[nc >> 22] >> ((nc >> 17) & 31);
        nc += np;
      }
      for (int i = 0; i < 3; ++i) {
        // x is 0 when tone or noise is high and -1 when both are low, and the next line negates
        // the level for -1: (5 - 1) ^ -1 is -5.
        int32_t x = int32_t((((sc[i] >> 26) & tone_en[i]) | (nbit & noise_en[i])) & 1) - 1;
        int32_t v = (lvl[i] + x) ^ x;
        lsum += v & lm[i];
        rsum += v & rm[i];
        sc[i] += sp[i];
      }
    }
    dest[2 * f] += lsum / 4;
    dest[2 * f + 1] += rsum / 4;
  }
  for (int i = 0; i < 3; ++i) scount_[i] = sc[i];
  ecount_ = ec;
  ncount_ = nc;
  // With no channel using it the envelope still advances, four steps per frame, so it is in the
  // right place when selected. Dropping 8 bits keeps the product for a long buffer smaller; the
  // wrap constants are scaled to match.
  if (!any_env) {
    uint32_t c = (ecount_ >> 8) + (eperiod_ >> 6) * total;
    if (c > 0x3FFFFF) {
      if (env_wraps) c |= 0x200000;
      c &= 0x3FFFFF;
    }
    ecount_ = c << 8;
  }
}

}  // namespace FM
