// YM2151 of the X68000 sound board: integer operators with table-driven envelopes.
#include "sound/opm_x68k/opm_x68k.h"

#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QZ_OPM_AVX2 1
#endif

uint32_t x68k_random_seed = 1;
uint32_t x68k_random() {
  x68k_random_seed = x68k_random_seed * 0x5D588B65u + 1u;
  return x68k_random_seed;
}

namespace {

constexpr int32_t kNoMark = 0x7FFFFFFF;
constexpr int kPitchEntries = 11 * 768;

// Semitone starts of the one-octave frequency base, and the octave above.
constexpr int32_t kAnchors[13] = {1299, 1376, 1458, 1545, 1637, 1734, 1837,
                                  1946, 2062, 2185, 2315, 2452, 2593};
constexpr int32_t kD1lLimit[16] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 62};
constexpr int32_t kDt2[4] = {0, 384, 500, 608};
constexpr int32_t kPmsMul[8] = {0, 1, 2, 4, 8, 16, 32, 32};
constexpr int32_t kPmsShift[8] = {0, 0, 0, 0, 0, 0, 1, 2};
constexpr int kNextAtLimit[6] = {1, 2, 3, 3, 5, 5};
constexpr int kNextAtTop[6] = {0, 3, 3, 3, 5, 5};
constexpr int kSlotK[4] = {0, 2, 1, 3};
constexpr uint8_t kDt1Base[33][4] = {
    {0, 0, 1, 2}, {0, 0, 1, 2}, {0, 0, 1, 2}, {0, 0, 1, 2}, {0, 1, 2, 2}, {0, 1, 2, 3},
    {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 4}, {0, 1, 3, 4}, {0, 1, 3, 4}, {0, 1, 3, 5},
    {0, 2, 4, 5}, {0, 2, 4, 6}, {0, 2, 4, 6}, {0, 2, 5, 7}, {0, 2, 5, 8}, {0, 3, 6, 8},
    {0, 3, 6, 9}, {0, 3, 7, 10}, {0, 4, 8, 11}, {0, 4, 8, 12}, {0, 4, 9, 13}, {0, 5, 10, 14},
    {0, 5, 11, 16}, {0, 6, 12, 17}, {0, 6, 13, 19}, {0, 7, 14, 20}, {0, 8, 16, 22},
    {0, 8, 16, 22}, {0, 8, 16, 22}, {0, 8, 16, 22}, {0, 0, 0, 0}};
// Envelope rate table: and-mask and add per rate index.
constexpr int16_t kRateMask[96] = {
    4095, 2047, 2047, 2047, 2047, 1023, 1023, 1023, 1023, 511, 511, 511, 511, 255, 255, 255,
    255,  127,  127,  127,  127,  63,   63,   63,   63,   31,  31,  31,  31,  15,  15,  15,
    15,   7,    7,    7,    7,    3,    3,    3,    3,    1,   1,   1,   1,   0};
constexpr int8_t kRateAdd[96] = {
    8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,
    8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,  8,  5,  6,  7,
    8,  5,  6,  7,  8,  5,  6,  7,  8,  10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64,
    64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64};
constexpr OpmEnvBlock kNever = {0x1001, 0x800, 0, 0x3F};

struct Tables {
  int32_t base[768];
  int16_t sine[1024 + 2];  // the pad lets a 32-bit gather read the last entry
  uint16_t amp[4097];
  uint16_t noise_amp[4097];
  int32_t pitch[kPitchEntries];
  int32_t dt1[132];
  bool base_ready = false;
};
Tables t;

void build_base() {
  if (t.base_ready) return;
  // Each semitone is filled geometrically between its anchors; the last one reaches the
  // octave's top value at its last entry.
  for (int s = 0; s < 12; ++s) {
    double span = s < 11 ? 64.0 : 63.0;
    for (int k = 0; k < 64; ++k)
      t.base[64 * s + k] = int32_t(std::lround(
          kAnchors[s] * std::pow(double(kAnchors[s + 1]) / kAnchors[s], k / span)));
  }
  t.base_ready = true;
}

}  // namespace

const int32_t *opm_x68k_freq_base() {
  build_base();
  return t.base;
}

void OpmX68k::build_tables(int32_t unit, int32_t rate) {
  unit_ = unit;
  rate_ = rate;
  build_base();
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 1024; ++i)
    t.sine[i] = int16_t(int32_t(std::sin(2 * pi * i / 1024) * 4096 + 0.5));
  std::memset(t.amp, 0, sizeof t.amp);
  for (int d = 0; d <= 1007; ++d)
    t.amp[4096 - d] = uint16_t(std::floor(1024.0 * std::pow(2.0, -d / 64.0)));
  std::memset(t.noise_amp, 0, sizeof t.noise_amp);
  for (int i = 17; i <= 1024; ++i) t.noise_amp[3072 + i] = uint16_t(i / 4);
  for (int o = 0; o < 11; ++o)
    for (int j = 0; j < 768; ++j) {
      int64_t b = t.base[j];
      b = o < 3 ? (b >> (3 - o)) : (b << (o - 3));
      t.pitch[o * 768 + j] = int32_t((b << 6) * unit / rate);
    }
  for (int i = 0; i < 132; ++i)
    t.dt1[i] = int32_t((int64_t(kDt1Base[i >> 2][i & 3]) << 6) * unit / rate);
}

void OpmX68k::construct() {
  std::memset(op_, 0, sizeof op_);
  std::memset(env_mask_, 0, sizeof env_mask_);
  std::memset(env_cmp_, 0, sizeof env_cmp_);
  dirty_ = 0xFF;
  for (int i = 0; i < 512; ++i) {
    int k = i & 255;
    pm_saw_[i] = int8_t(k < 128 ? k : k - 255);
    int q = i & 127;
    switch (i >> 7) {
      case 0: pm_tri_[i] = int8_t(q); break;
      case 1: pm_tri_[i] = int8_t(127 - q); break;
      case 2: pm_tri_[i] = int8_t(-q); break;
      default: pm_tri_[i] = int8_t(-127 + q); break;
    }
    am_saw_[i] = uint8_t(255 - k);
    am_tri_[i] = uint8_t(i < 256 ? 255 - k : k);
  }
}

int32_t OpmX68k::wait(int32_t n) {
  if (n >= 0) {
    opm_wait_ = n;
    budget_ = n == 0 ? 0xFFFF000 : (0xA0000 / n > 0 ? 0xA0000 / n : 1);
  }
  return opm_wait_;
}

void OpmX68k::calc_pitch(OpmOperator &op) {
  op.pitch_index = op.note * 64 + op.kf + op.dt2;
  int32_t d = t.dt1[(op.kc & 0xFC) + (op.dt1 & 3)];
  op.dt1_offset = (op.dt1 & 4) ? -d : d;
  op.pitch_key = kNoMark;
  touch(op);
}

void OpmX68k::calc_blocks(OpmOperator &op) {
  int32_t r = op.kc >> (5 - op.ks);
  auto make = [&](int32_t idx, int32_t limit, bool attack) {
    if (idx > 95) idx = 95;
    OpmEnvBlock b;
    b.mask = kRateMask[idx];
    b.cmp = b.mask >> 1;
    b.add = (attack && idx >= 62) ? 0x80 : kRateAdd[idx];
    b.limit = limit;
    return b;
  };
  op.blocks[0] = op.ar ? make(r + 2 * op.ar, 0, true) : OpmEnvBlock{0x1001, 0x800, 0, 0};
  op.blocks[1] = op.d1r ? make(r + 2 * op.d1r, op.blocks[1].limit, false)
                        : OpmEnvBlock{0x1001, 0x800, 0, op.blocks[1].limit};
  op.blocks[2] = op.d2r ? make(r + 2 * op.d2r, 0x3F, false) : kNever;
  op.blocks[3] = kNever;
  op.blocks[4] = make(r + 2 + 4 * op.rr, 0x3F, false);
  op.blocks[5] = kNever;
  int32_t lim = op.cur.limit;
  op.cur = op.blocks[op.state];
  if (op.state != 1) op.cur.limit = lim;
  else op.cur.limit = op.blocks[1].limit;
  sync_env(op);
}

void OpmX68k::enter(OpmOperator &op, int state) {
  op.state = state;
  op.cur = op.blocks[state];
  sync_env(op);
}

void OpmX68k::set_routes(int ch, int con) { con_[ch] = con; }

void OpmX68k::reset() {
  before_change_all();
  budget_ = opm_wait_ == 0 ? 0xFFFF000 : (0xA0000 / opm_wait_ > 0 ? 0xA0000 / opm_wait_ : 1);
  q_count_ = q_read_ = q_write_ = 0;
  for (int i = 0; i < 32; ++i) {
    OpmOperator &op = op_[i];
    std::memset(&op, 0, sizeof op);
    op.note = 68; op.kc = 89; op.kf = 5; op.ar = 10; op.d1r = 10; op.d2r = 5; op.rr = 12;
    op.ks = 1; op.dt2 = 0; op.dt1 = 0; op.mul = 2; op.tl = 8;
    op.level = 0x400; op.state = 5;
    op.fb_shift = 31; op.fb_mask = 0;
    op.noise_value = 1;
    op.noise_step = int32_t((int64_t(unit_) << 26) / rate_);
    op.blocks[1].limit = 0;
    calc_pitch(op);
    calc_blocks(op);
    enter(op, 5);
    op.amp_key = kNoMark;
  }
  dirty_ = 0xFF;
  for (int c = 0; c < 8; ++c) {
    pan_l_[c] = pan_r_[c] = 0;
    pms_mul_[c] = pms_shift_[c] = pm_mul_[c] = pitch_off_[c] = am_level_[c] = 0;
    ams_shift_[c] = 31;
    set_routes(c, 0);
  }
  noise_reg_ = 0;
  pmd_ = amd_ = 0;
  lfo_running_ = true;
  lfrq_ = 0; lfo_add_ = 16; lfo_period_ = 0x40000000u; lfo_counter_ = 0; lfo_phase_ = 0;
  lfo_acc_ = 0; lfo_wave_ = 0;
  lfo_step_ = uint32_t(256000000 / rate_);
  lfo_values_from_phase();
  env_counter_ = 0; env_div_ = 3;
  ta_hi_ = ta_lo_ = 0; ta_period_ = 1024; tb_period_ = 4096; ta_count_ = tb_count_ = 0;
  control_ = 0; status_ = 0; irq_ = nullptr; latch_ = 0;
}

void OpmX68k::rate_reset() {
  before_change_all();
  budget_ = opm_wait_ == 0 ? 0xFFFF000 : (0xA0000 / opm_wait_ > 0 ? 0xA0000 / opm_wait_ : 1);
  for (auto &op : op_) {
    op.noise_step = int32_t((int64_t(unit_) << 26) / rate_);
    if (op.noise_period && op.noise_period < op.noise_step) op.noise_period = op.noise_step;
    calc_pitch(op);
    calc_blocks(op);
  }
  lfo_step_ = uint32_t(256000000 / rate_);
}

void OpmX68k::lfo_values_from_phase() {
  switch (lfo_wave_) {
    case 0: lfo_pm_ = pm_saw_[lfo_phase_]; lfo_am_ = am_saw_[lfo_phase_]; break;
    case 1:
      if ((lfo_phase_ & 0xFF) < 0x80) { lfo_pm_ = 128; lfo_am_ = 256; }
      else { lfo_pm_ = -128; lfo_am_ = 0; }
      break;
    case 2: lfo_pm_ = pm_tri_[lfo_phase_]; lfo_am_ = am_tri_[lfo_phase_]; break;
    default: lfo_pm_ = pm_saw_[lfo_phase_]; lfo_am_ = am_saw_[lfo_phase_]; break;
  }
  lfo_update_channels();
}

void OpmX68k::lfo_update_channels() {
  int32_t mag = lfo_pm_ < 0 ? -lfo_pm_ : lfo_pm_;
  int32_t p[8], a[8];
  uint32_t moved = 0;
  for (int c = 0; c < 8; ++c) {
    p[c] = ((mag * pm_mul_[c]) >> 12) << pms_shift_[c];
    if (lfo_pm_ < 0) p[c] = -p[c];
    a[c] = int32_t((uint32_t((amd_ * lfo_am_) >> 7) << ams_shift_[c]) & 0x7FFFFFFFu);
    if (p[c] != pitch_off_[c] || a[c] != am_level_[c]) moved |= 1u << c;
  }
  if (block_ && moved) catch_up_set(moved, pos_);
  for (int c = 0; c < 8; ++c) {
    pitch_off_[c] = p[c];
    am_level_[c] = a[c];
  }
}

void OpmX68k::lfo_reset() {
  lfo_running_ = false;
  lfo_phase_ = 0;
  lfo_values_from_phase();
}

void OpmX68k::write(uint32_t data) {
  uint8_t d = uint8_t(data);
  if (q_count_ <= 65534) {
    queue_[q_write_] = uint16_t((latch_ << 8) | d);
    q_write_ = (q_write_ + 1) & (kQueueSize - 1);
    ++q_count_;
  }
  switch (latch_) {
    case 0x10: ta_hi_ = d; ta_period_ = 1024 - (ta_hi_ * 4 + ta_lo_); break;
    case 0x11: ta_lo_ = d & 3; ta_period_ = 1024 - (ta_hi_ * 4 + ta_lo_); break;
    case 0x12: tb_period_ = (256 - d) * 16; break;
    case 0x14:
      writing_ = 1;
      control_ = d & 0x0F;
      if (d & 0x10) status_ &= ~1u;
      if (d & 0x20) status_ &= ~2u;
      writing_ = 0;
      break;
    case 0x1B:
      if (ct_changed) ct_changed(d >> 7);
      break;
    default: break;
  }
}

void OpmX68k::key(int ch, int data) {
  for (int k = 0; k < 4; ++k) {
    OpmOperator &op = op_[ch * 4 + k];
    bool on = (data >> (3 + k)) & 1;
    if (!on) {
      touch(op);
      enter(op, 4);
      if ((op.level >> 4) > 0x3E) { op.level = 0x400; enter(op, 5); }
    } else if (op.state >= 4) {
      op.t = 0;
      op.pitch_key = kNoMark;
      op.amp_key = kNoMark;
      touch(op);
      if (op.level == 0) enter(op, op.blocks[1].limit == 0 ? 2 : 1);
      else enter(op, 0);
    }
  }
}

void OpmX68k::apply(uint8_t reg, uint8_t d) {
  if (block_) {
    // The channel's samples so far are made with what it had.
    // (LFO values are checked channel by channel where they are recomputed.)
    if (reg >= 0x40 || (reg >= 0x20 && reg < 0x38)) catch_up(reg & 7, pos_);
    else if (reg == 0x08) catch_up(d & 7, pos_);
    else if (reg == 0x0F) catch_up(7, pos_);
  }
  if (reg >= 0x40) {
    int s = reg & 31;
    OpmOperator &op = op_[(s & 7) * 4 + kSlotK[s >> 3]];
    switch (reg >> 5) {
      case 2:  // 0x40-0x5F
        op.dt1 = (d >> 4) & 7;
        op.mul = (d & 0x0F) ? (d & 0x0F) * 2 : 1;
        calc_pitch(op);
        break;
      case 3:
        op.tl = (128 - (d & 0x7F)) * 8;
        op.amp_key = kNoMark;
        touch(op);
        break;
      case 4:
        op.ks = d >> 6; op.ar = d & 0x1F;
        calc_blocks(op);
        break;
      case 5:
        op.ams_mask = (d & 0x80) ? -1 : 0;
        op.d1r = d & 0x1F;
        op.amp_key = kNoMark;
        touch(op);
        calc_blocks(op);
        break;
      case 6:
        op.dt2 = kDt2[d >> 6];
        calc_pitch(op);
        op.d2r = d & 0x1F;
        calc_blocks(op);
        break;
      default:
        op.blocks[1].limit = kD1lLimit[d >> 4];
        op.rr = d & 0x0F;
        calc_blocks(op);
        break;
    }
    return;
  }
  if (reg >= 0x20) {
    int c = reg & 7;
    switch (reg & 0x38) {
      case 0x20: {
        set_routes(c, d & 7);
        pan_l_[c] = (d & 0x40) ? -1 : 0;
        pan_r_[c] = (d & 0x80) ? -1 : 0;
        int fb = (d >> 3) & 7;
        op_[c * 4].fb_shift = fb ? 9 - fb : 31;
        op_[c * 4].fb_mask = fb ? -1 : 0;
        break;
      }
      case 0x28:
        for (int k = 0; k < 4; ++k) {
          OpmOperator &op = op_[c * 4 + k];
          int oct = (d >> 4) & 7, n = d & 0x0F;
          op.note = 12 * (oct + 1) + n - (n >> 2);
          op.kc = (d & 0x7F) + 1;
          calc_pitch(op);
          calc_blocks(op);
        }
        break;
      case 0x30:
        for (int k = 0; k < 4; ++k) {
          op_[c * 4 + k].kf = d >> 2;
          calc_pitch(op_[c * 4 + k]);
        }
        break;
      default: {
        int pms = (d >> 4) & 7;
        pms_mul_[c] = kPmsMul[pms];
        pms_shift_[c] = kPmsShift[pms];
        pm_mul_[c] = pms_mul_[c] * pmd_;
        ams_shift_[c] = ((d & 3) - 1) & 31;
        lfo_update_channels();
        break;
      }
    }
    return;
  }
  switch (reg) {
    case 0x01:
      if (d & 2) lfo_reset();
      else lfo_running_ = true;
      break;
    case 0x08: key(d & 7, d); break;
    case 0x0F: {
      OpmOperator &op = op_[31];
      if ((d ^ noise_reg_) & 0x80) { op.amp_key = kNoMark; touch(op); }
      noise_reg_ = d;
      if (d & 0x80) {
        op.noise_period = (32 - (d & 0x1F)) * 0x2000000;
        if (op.noise_period < op.noise_step) op.noise_period = op.noise_step;
        op.noise_counter = op.noise_period;
      } else {
        op.noise_period = 0;
      }
      break;
    }
    case 0x18:
      lfrq_ = d;
      lfo_add_ = (d & 0x0F) + 16;
      if ((d >> 4) == 15) { lfo_add_ *= 2; lfo_period_ = 0x10000; }
      else lfo_period_ = 0x8000u << (15 - (d >> 4));
      lfo_counter_ = 0;
      break;
    case 0x19:
      if (d & 0x80) {
        pmd_ = d & 0x7F;
        for (int c = 0; c < 8; ++c) pm_mul_[c] = pms_mul_[c] * pmd_;
      } else {
        amd_ = d & 0x7F;
      }
      lfo_update_channels();
      break;
    case 0x1B:
      lfo_wave_ = d & 3;
      lfo_values_from_phase();
      break;
    default: break;
  }
}

void OpmX68k::flush_queue() {
  wait_counter -= budget_;
  if (wait_counter >= 0) return;
  int64_t n = (int64_t(-wait_counter) + 0xFFF) >> 12;
  wait_counter += int32_t(n << 12);
  while (n-- > 0 && q_count_) {
    uint16_t e = queue_[q_read_];
    q_read_ = (q_read_ + 1) & (kQueueSize - 1);
    --q_count_;
    apply(uint8_t(e >> 8), uint8_t(e));
  }
}

// True when channel c's envelope steps in a block can leave its run whole: the fast
// path with one tick per sample at most, the eight-sample loops, and a channel on the
// steady path (no stale caches, no noise), whose amplitudes are all that the steps move.
bool OpmX68k::can_defer(int c) const {
#ifdef QZ_OPM_AVX2
  return !exact && tick_gain >= unit_ && wide && has_avx2() && pos_ < kChainSamples &&
         !((dirty_ >> c) & 1) &&
         pitch_off_[c] == seen_pitch_[c] && am_level_[c] == seen_am_[c] &&
         !(c == 7 && op_[31].noise_period);
#else
  (void)c;
  return false;
#endif
}

void OpmX68k::env_step(OpmOperator &op) {
  const int i = int(&op - op_), c = i >> 2;
  if (block_ && can_defer(c)) {
    // The amplitude so far, sample by sample; the channel's run goes on past the step.
    if (!((deferred_ >> c) & 1)) {
      deferred_ = uint8_t(deferred_ | (1u << c));
      for (int k = 0; k < 4; ++k) amp_to_[c * 4 + k] = done_[c];
    }
    for (int j = amp_to_[i]; j < pos_; ++j) amp_at_[i][j] = op.amp;
    amp_to_[i] = pos_;
    env_level(op);
    refresh_amp(op);
    return;
  }
  if (block_) catch_up(c, pos_);
  env_level(op);
  // With at most one tick per sample nothing else moves the level or TL between here and
  // the operator's next run, so its amplitude can be brought up to date now.
  if (exact || tick_gain < unit_) {
    op.amp_key = kNoMark;
    touch(op);
  } else {
    refresh_amp(op);
  }
}

// The operator's amplitude as its next run would compute it from the new level (the full
// path's lazy update, done now so that its channel can stay on the steady path). An
// operator in state 5 is at level 0x400, where every amplitude is 0 (it stays silent until
// a key-on restarts its phase).
void OpmX68k::refresh_amp(OpmOperator &op) {
  int i = int(&op - op_);
  if (i == 31 && op.noise_period) {
    op.amp_key = kNoMark;
    touch(op);
    return;
  }
  const int32_t am = am_level_[i >> 2] & op.ams_mask;
  op.amp_key = am;
  int32_t idx = op.tl + 0xC00 - op.level - am;
  if (idx < 0) idx = 0;
  if (idx > 4096) idx = 4096;
  op.amp = t.amp[idx];
}

void OpmX68k::env_level(OpmOperator &op) {
  int32_t acc = op.cur.add + op.frac;
  if (op.state == 0) {
    op.frac = acc & 7;
    op.level += ((acc >> 3) * (-op.level - 1)) >> 4;
    if (op.level < 1) {
      op.level = 0;
      enter(op, op.blocks[1].limit == 0 ? 2 : 1);
    }
    return;
  }
  op.level += acc >> 3;
  op.frac = acc & 7;
  if ((op.level >> 4) >= 0x3F) {
    op.level = 0x400;
    enter(op, kNextAtTop[op.state]);
  } else if ((op.level >> 4) == op.cur.limit) {
    enter(op, kNextAtLimit[op.state]);
  }
}

void OpmX68k::tick() {
  if (!writing_) {
    uint32_t before = status_, taken = 0;
    if (control_ & 1) {
      if (++ta_count_ >= ta_period_) { ta_count_ = 0; taken |= (control_ >> 2) & 1; }
    }
    if (control_ & 2) {
      if (++tb_count_ >= tb_period_) { tb_count_ = 0; taken |= (control_ >> 2) & 2; }
    }
    status_ |= taken;
    if (taken && before == 0 && irq_) irq_();
  }
  flush_queue();
  if (--env_div_ <= 0) {
    env_div_ = 3;
    ++env_counter_;
    if (exact) {
      for (auto &op : op_)
        if ((env_counter_ & op.cur.mask) == op.cur.cmp) env_step(op);
    } else {
      // The operators step independently: find the due ones over the packed rates first.
      uint32_t due = 0;
#ifdef __SSE2__
      const __m128i n = _mm_set1_epi32(env_counter_);
      auto hits = [&](int at) {
        auto eq = [&](int k) {
          return _mm_cmpeq_epi32(
              _mm_and_si128(n, _mm_loadu_si128(reinterpret_cast<const __m128i *>(env_mask_ + k))),
              _mm_loadu_si128(reinterpret_cast<const __m128i *>(env_cmp_ + k)));
        };
        __m128i a = _mm_packs_epi32(eq(at), eq(at + 4));
        __m128i b = _mm_packs_epi32(eq(at + 8), eq(at + 12));
        return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
      };
      due = hits(0) | (hits(16) << 16);
#else
      for (int i = 0; i < 32; ++i)
        due |= uint32_t((env_counter_ & env_mask_[i]) == env_cmp_[i]) << i;
#endif
      if (block_ && due) {
        uint32_t chans = 0;
        for (int c = 0; c < 8; ++c)
          chans |= uint32_t(((due >> (4 * c)) & 15) != 0 && !can_defer(c)) << c;
        if (chans) catch_up_set(chans, pos_);
      }
      while (due) {
        int i = __builtin_ctz(due);
        due &= due - 1;
        env_step(op_[i]);
      }
    }
  }
}

// Brings an operator's phase increment and amplitude up to date with its channel's LFO
// values; false when the operator is off and silent, so that computing it changes nothing
// audible until its next key-on (which restarts its phase and marks its caches).
// p and am_c are the channel's LFO pitch offset and amplitude level.
inline bool OpmX68k::prepare(OpmOperator &op, int32_t p, int32_t am_c, bool noise) {
  if (op.amp == 0 && op.state == 5 && !noise && (op.fb_in | op.fb_prev) == 0) return false;
  if (p != op.pitch_key) {
    op.pitch_key = p;
    int32_t idx = op.pitch_index + p;
    if (idx < 0) idx = 0;
    if (idx >= kPitchEntries) idx = kPitchEntries - 1;
    op.inc = uint32_t((int64_t(t.pitch[idx]) + op.dt1_offset) * op.mul >> 7);
  }
  op.t += op.inc;
  const int32_t am = am_c & op.ams_mask;
  if (am != op.amp_key) {
    op.amp_key = am;
    int32_t idx = op.tl + 0xC00 - op.level - am;
    if (idx < 0) idx = 0;
    if (idx > 4096) idx = 4096;
    op.amp = noise ? t.noise_amp[idx] : t.amp[idx];
  }
  return true;
}

namespace {

// What a block run of a channel's operators o works on: phases, phase steps and
// amplitudes (an idle operator gets step 0 and amplitude 0), M1's feedback.
struct BlockRun {
  uint32_t t0, t1, t2, t3, i[4];
  int32_t a[4], fb_in, fb_prev, fb_mask, fb_shift;
  // False when every operator is idle and no feedback is left: the channel gives 0 and
  // stays as it is.
  bool load(const OpmOperator *o) {
    for (int k = 0; k < 4; ++k) {
      const bool idle = o[k].amp == 0 && o[k].state == 5;
      i[k] = idle ? 0 : o[k].inc;
      a[k] = idle ? 0 : o[k].amp;
    }
    t0 = o[0].t; t1 = o[1].t; t2 = o[2].t; t3 = o[3].t;
    fb_in = o[0].fb_in; fb_prev = o[0].fb_prev;
    fb_mask = o[0].fb_mask; fb_shift = o[0].fb_shift;
    return (a[0] | a[1] | a[2] | a[3] | fb_in | fb_prev) != 0 || (i[0] | i[1] | i[2] | i[3]) != 0;
  }
  void store(OpmOperator *o) const {
    o[0].t = t0; o[1].t = t1; o[2].t = t2; o[3].t = t3;
    o[0].fb_in = fb_in;
    o[0].fb_prev = fb_prev;
  }
  // M1's next output.
  int32_t m1(const int16_t *sine) {
    t0 += i[0];
    const int32_t v0 = sine[((t0 + uint32_t(fb_in)) >> 10) & 0x3FF] * a[0];
    fb_in = ((v0 + fb_prev) & fb_mask) >> fb_shift;
    fb_prev = v0;
    return v0;
  }
};

}  // namespace

// M1's output with its feedback, sent where connection CON routes it.
template <int CON>
inline void m1_output(OpmOperator &op, int32_t &in_c1, int32_t &in_m2, int32_t &in_c2,
                      int32_t &out) {
  int32_t v = 0;
  if (op.amp) v = t.sine[((op.t + uint32_t(op.fb_in)) >> 10) & 0x3FF] * op.amp;
  op.fb_in = ((v + op.fb_prev) & op.fb_mask) >> op.fb_shift;
  op.fb_prev = v;
  if (CON == 1) in_m2 = v;
  else if (CON == 2) in_c2 = v;
  else if (CON == 5) in_c1 = in_m2 = in_c2 = v;
  else if (CON == 7) out = v;
  else in_c1 = v;
}

// One channel's operators in the order M1, C1, M2, C2, each output going where connection
// CON routes it: into a later operator's phase or into the channel's sum (M1 also keeps
// its feedback).
template <int CON>
int32_t OpmX68k::run_channel(int c) {
  OpmOperator *o = &op_[c * 4];
  const int32_t p = pitch_off_[c], am = am_level_[c];
  int32_t in_c1 = 0, in_m2 = 0, in_c2 = 0, out = 0;
  if (prepare(o[0], p, am, false)) m1_output<CON>(o[0], in_c1, in_m2, in_c2, out);
  if (prepare(o[1], p, am, false) && o[1].amp) {
    int32_t v = t.sine[((o[1].t + uint32_t(in_c1)) >> 10) & 0x3FF] * o[1].amp;
    if (CON <= 2) in_m2 += v;
    else if (CON == 3) in_c2 += v;
    else out += v;
  }
  if (prepare(o[2], p, am, false) && o[2].amp) {
    int32_t v = t.sine[((o[2].t + uint32_t(in_m2)) >> 10) & 0x3FF] * o[2].amp;
    if (CON <= 4) in_c2 += v;
    else out += v;
  }
  OpmOperator &op = o[3];
  if (c == 7 && op.noise_period) {
    prepare(op, p, am, true);
    op.noise_counter -= op.noise_step;
    if (op.noise_counter < 1) {
      op.noise_value = (x68k_random() & 0x80000000u) ? 1 : -1;
      op.noise_counter += op.noise_period;
    }
    out += op.amp * op.noise_value * 4096;
  } else if (prepare(op, p, am, false) && op.amp) {
    out += t.sine[((op.t + uint32_t(in_c2)) >> 10) & 0x3FF] * op.amp;
  }
  return out;
}

// run_channel for a channel whose caches are all valid (no operator marked or re-entered,
// the channel's LFO values as at its last full run, no noise): the same outputs without
// the cache checks. An operator skipped then stays skipped, as its amplitude and state
// have not moved; only M1's feedback can wake it.
template <int CON>
int32_t OpmX68k::run_steady(int c) {
  OpmOperator *o = &op_[c * 4];
  int32_t in_c1 = 0, in_m2 = 0, in_c2 = 0, out = 0;
  if (!(o[0].amp == 0 && o[0].state == 5 && (o[0].fb_in | o[0].fb_prev) == 0)) {
    o[0].t += o[0].inc;
    m1_output<CON>(o[0], in_c1, in_m2, in_c2, out);
  }
  if (!(o[1].amp == 0 && o[1].state == 5)) {
    o[1].t += o[1].inc;
    if (o[1].amp) {
      int32_t v = t.sine[((o[1].t + uint32_t(in_c1)) >> 10) & 0x3FF] * o[1].amp;
      if (CON <= 2) in_m2 += v;
      else if (CON == 3) in_c2 += v;
      else out += v;
    }
  }
  if (!(o[2].amp == 0 && o[2].state == 5)) {
    o[2].t += o[2].inc;
    if (o[2].amp) {
      int32_t v = t.sine[((o[2].t + uint32_t(in_m2)) >> 10) & 0x3FF] * o[2].amp;
      if (CON <= 4) in_c2 += v;
      else out += v;
    }
  }
  if (!(o[3].amp == 0 && o[3].state == 5)) {
    o[3].t += o[3].inc;
    if (o[3].amp) out += t.sine[((o[3].t + uint32_t(in_c2)) >> 10) & 0x3FF] * o[3].amp;
  }
  return out;
}

// Channel c through its connection's full (false) or steady (true) path.
template <bool STEADY>
int32_t OpmX68k::run(int c) {
  switch (con_[c]) {
    case 0: return STEADY ? run_steady<0>(c) : run_channel<0>(c);
    case 1: return STEADY ? run_steady<1>(c) : run_channel<1>(c);
    case 2: return STEADY ? run_steady<2>(c) : run_channel<2>(c);
    case 3: return STEADY ? run_steady<3>(c) : run_channel<3>(c);
    case 4: return STEADY ? run_steady<4>(c) : run_channel<4>(c);
    case 5: return STEADY ? run_steady<5>(c) : run_channel<5>(c);
    case 6: return STEADY ? run_steady<6>(c) : run_channel<6>(c);
    default: return STEADY ? run_steady<7>(c) : run_channel<7>(c);
  }
}

void OpmX68k::control() {
  tick_counter -= unit_;
  while (tick_counter < 0) {
    tick_counter += tick_gain;
    tick();
  }
  if (lfo_running_) {
    lfo_counter_ += lfo_step_;
    if (lfo_counter_ >= lfo_period_) {
      lfo_counter_ = 0;
      lfo_acc_ += lfo_add_;
      int adv = lfo_acc_ >> 4;
      if (lfo_wave_ == 2) adv *= 2;
      lfo_acc_ &= 15;
      lfo_phase_ = (lfo_phase_ + adv) & 511;
      if (lfo_wave_ == 3) lfo_phase_ = int32_t(x68k_random() >> 23);
      lfo_values_from_phase();
    }
  }
}

void OpmX68k::begin_block(int64_t *left, int64_t *right) {
  block_l_ = left;
  block_r_ = right;
  pos_ = 0;
  for (auto &d : done_) d = 0;
  block_ = true;
}

void OpmX68k::block_sample() {
  control();
  // The noise of channel 7 draws from the generator that the LFO's random wave shares:
  // it is made in step with the samples.
  ++pos_;
  if (op_[31].noise_period) {
    int s = 0;
    catch_up_start(7, s, pos_);  // the full path, sample by sample, while noise plays
  }
}

void OpmX68k::end_block() {
  before_change_all();
  block_ = false;
}

void OpmX68k::before_change_all() {
  if (!block_) return;
  catch_up_set(0xFF, pos_);
}

#ifdef QZ_OPM_AVX2
bool OpmX68k::has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

namespace {

// Eight sine entries at the given indices (0..1023), sign-extended.
__attribute__((target("avx2"))) inline __m256i sine8(__m256i idx) {
  __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int *>(t.sine), idx, 2);
  return _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16);
}

// An operator's outputs over eight samples: phases from t (stepped by inc before each),
// modulated by in, times amp; t moves on by n steps (the samples kept).
__attribute__((target("avx2"))) inline __m256i op8(uint32_t &ph, uint32_t inc, int32_t amp,
                                                   __m256i in, int n) {
  const __m256i steps = _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(inc)),
                                           _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8));
  __m256i p = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(int32_t(ph)), steps), in);
  ph += inc * uint32_t(n);
  __m256i idx = _mm256_and_si256(_mm256_srli_epi32(p, 10), _mm256_set1_epi32(0x3FF));
  return _mm256_mullo_epi32(sine8(idx), _mm256_set1_epi32(amp));
}

// M1 of K channels over samples [s, upto), side by side: each sample's feedback waits
// for the one before, so K independent chains fill the time one would leave idle. The
// outputs go to out[k][s..upto); the phases and feedback are left where they end.
struct Chain {
  uint32_t t, i;
  int32_t a, fb_in, fb_prev, mask, shift;
};

template <int K>
inline void chains(Chain *ch, int32_t *const *out, const int32_t *const *amp, int s, int upto) {
  const int16_t *sine = t.sine;
  uint32_t ph[K], inc[K];
  int32_t a[K], fi[K], fp[K], mk[K], sh[K];
  for (int k = 0; k < K; ++k) {
    ph[k] = ch[k].t; inc[k] = ch[k].i; a[k] = ch[k].a; fi[k] = ch[k].fb_in;
    fp[k] = ch[k].fb_prev; mk[k] = ch[k].mask; sh[k] = ch[k].shift;
  }
  for (int j = s; j < upto; ++j) {
    for (int k = 0; k < K; ++k) {
      ph[k] += inc[k];
      const int32_t v = sine[((ph[k] + uint32_t(fi[k])) >> 10) & 0x3FF] * (amp[k] ? amp[k][j] : a[k]);
      fi[k] = ((v + fp[k]) & mk[k]) >> sh[k];
      fp[k] = v;
      out[k][j] = v;
    }
  }
  for (int k = 0; k < K; ++k) {
    ch[k].t = ph[k]; ch[k].fb_in = fi[k]; ch[k].fb_prev = fp[k];
  }
}

// op8 with an amplitude per sample (amp[0..7]).
__attribute__((target("avx2"))) inline __m256i op8v(uint32_t &ph, uint32_t inc,
                                                    const int32_t *amp, __m256i in, int n) {
  const __m256i steps = _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(inc)),
                                           _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8));
  __m256i p = _mm256_add_epi32(_mm256_add_epi32(_mm256_set1_epi32(int32_t(ph)), steps), in);
  ph += inc * uint32_t(n);
  __m256i idx = _mm256_and_si256(_mm256_srli_epi32(p, 10), _mm256_set1_epi32(0x3FF));
  return _mm256_mullo_epi32(sine8(idx),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(amp)));
}

// OpmX68k::run_block eight samples at a time, for channel operators o panned pan_l/pan_r
// into the sums bl/br, M1's outputs m1[s..upto) made already (by chains); the other three
// operators over eight samples at once. The same integer steps as run_block, so the same
// samples.
// With amp (per sample, for operators 1 to 3, or null) the amplitudes are read there.
template <int CON>
__attribute__((target("avx2"))) void run_block8(OpmOperator *o, const BlockRun &r0,
                                                const int32_t *m1, const int32_t *const *amp,
                                                int32_t pan_l, int32_t pan_r,
                                                int64_t *block_l, int64_t *block_r, int s,
                                                int upto) {
  BlockRun r = r0;
  const __m256i pl = _mm256_set1_epi32(pan_l), pr = _mm256_set1_epi32(pan_r);
  const __m256i zero = _mm256_setzero_si256();
  for (; s < upto; s += 8) {
    // The last group may be short: its lanes past n are made and dropped.
    const int n = upto - s < 8 ? upto - s : 8;
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m1 + s));
    __m256i in_c1 = zero, in_m2 = zero, in_c2 = zero, out = zero;
    if (CON == 1) in_m2 = v0;
    else if (CON == 2) in_c2 = v0;
    else if (CON == 5) in_c1 = in_m2 = in_c2 = v0;
    else if (CON == 7) out = v0;
    else in_c1 = v0;
    const __m256i v1 = amp ? op8v(r.t1, r.i[1], amp[1] + s, in_c1, n)
                           : op8(r.t1, r.i[1], r.a[1], in_c1, n);
    if (CON <= 2) in_m2 = _mm256_add_epi32(in_m2, v1);
    else if (CON == 3) in_c2 = _mm256_add_epi32(in_c2, v1);
    else out = _mm256_add_epi32(out, v1);
    const __m256i v2 = amp ? op8v(r.t2, r.i[2], amp[2] + s, in_m2, n)
                           : op8(r.t2, r.i[2], r.a[2], in_m2, n);
    if (CON <= 4) in_c2 = _mm256_add_epi32(in_c2, v2);
    else out = _mm256_add_epi32(out, v2);
    out = _mm256_add_epi32(out, amp ? op8v(r.t3, r.i[3], amp[3] + s, in_c2, n)
                                    : op8(r.t3, r.i[3], r.a[3], in_c2, n));
    const __m256i ol = _mm256_and_si256(out, pl), orr = _mm256_and_si256(out, pr);
    if (n < 8) {
      alignas(32) int32_t vl[8], vr[8];
      _mm256_store_si256(reinterpret_cast<__m256i *>(vl), ol);
      _mm256_store_si256(reinterpret_cast<__m256i *>(vr), orr);
      for (int k = 0; k < n; ++k) {
        block_l[s + k] += vl[k];
        block_r[s + k] += vr[k];
      }
      break;
    }
    auto *bl = reinterpret_cast<__m256i *>(block_l + s);
    auto *br = reinterpret_cast<__m256i *>(block_r + s);
    _mm256_storeu_si256(bl, _mm256_add_epi64(_mm256_loadu_si256(bl),
                                             _mm256_cvtepi32_epi64(_mm256_castsi256_si128(ol))));
    _mm256_storeu_si256(bl + 1,
                        _mm256_add_epi64(_mm256_loadu_si256(bl + 1),
                                         _mm256_cvtepi32_epi64(_mm256_extracti128_si256(ol, 1))));
    _mm256_storeu_si256(br, _mm256_add_epi64(_mm256_loadu_si256(br),
                                             _mm256_cvtepi32_epi64(_mm256_castsi256_si128(orr))));
    _mm256_storeu_si256(br + 1,
                        _mm256_add_epi64(_mm256_loadu_si256(br + 1),
                                         _mm256_cvtepi32_epi64(_mm256_extracti128_si256(orr, 1))));
  }
  o[1].t = r.t1; o[2].t = r.t2; o[3].t = r.t3;
}

}  // namespace
#endif

// Channel c's first samples from the last one made (s) towards upto, added into the
// block's sums with the channel's pan: the full path once when the channel's caches may be
// stale, every sample while channel 7 plays noise. True when samples [s, upto) are left
// for the steady block run.
bool OpmX68k::catch_up_start(int c, int &s, int upto) {
  s = done_[c];
  if (s >= upto) return false;
  done_[c] = upto;
  const int64_t pl = pan_l_[c], pr = pan_r_[c];
  if (((dirty_ >> c) & 1) || pitch_off_[c] != seen_pitch_[c] || am_level_[c] != seen_am_[c] ||
      (c == 7 && op_[31].noise_period)) {
    int32_t o = run<false>(c);
    dirty_ = uint8_t(dirty_ & ~(1u << c));
    seen_pitch_[c] = pitch_off_[c];
    seen_am_[c] = am_level_[c];
    block_l_[s] += o & pl;
    block_r_[s] += o & pr;
    if (++s >= upto) return false;
    if (c == 7 && op_[31].noise_period) {
      for (; s < upto; ++s) {
        o = run<false>(c);
        block_l_[s] += o & pl;
        block_r_[s] += o & pr;
      }
      return false;
    }
  }
  return true;
}

// The channels of the mask brought up to (not including) sample upto of the block: nothing
// about them has changed over those samples. The steady runs hold the operators' phases in
// registers; with AVX2 the channels' M1 feedback chains run side by side first, then each
// channel's other operators eight samples at a time.
void OpmX68k::catch_up_set(uint32_t channels, int upto) {
#ifdef QZ_OPM_AVX2
  if (wide && has_avx2() && upto <= kChainSamples) {
    int list[8], from[8], n = 0;
    BlockRun runs[8];
    Chain ch[8];
    const int32_t *amps[8][4];
    bool per_sample[8];
    for (int c = 0; c < 8; ++c) {
      if (!((channels >> c) & 1)) continue;
      int s;
      per_sample[c] = (deferred_ >> c) & 1;
      if (per_sample[c]) {
        // Envelope steps went by: the amplitudes per sample up to upto, and every operator
        // stepped (one gone silent in the run gives 0 from then on; its phase is of no
        // account until a key-on restarts it).
        deferred_ = uint8_t(deferred_ & ~(1u << c));
        s = done_[c];
        if (s >= upto) continue;
        done_[c] = upto;
        OpmOperator *o = &op_[c * 4];
        runs[c].load(o);
        for (int k = 0; k < 4; ++k) {
          const int i = c * 4 + k;
          for (int j = amp_to_[i]; j < upto; ++j) amp_at_[i][j] = o[k].amp;
          runs[c].i[k] = o[k].inc;
          amps[c][k] = amp_at_[i];
        }
      } else {
        if (!catch_up_start(c, s, upto)) continue;
        if (!runs[c].load(&op_[c * 4])) continue;
      }
      // In order of their first sample, so that those run side by side start close.
      int k = n++;
      while (k > 0 && from[k - 1] > s) {
        list[k] = list[k - 1];
        from[k] = from[k - 1];
        --k;
      }
      list[k] = c;
      from[k] = s;
    }
    for (int g = 0; g < n; g += 4) {
      const int m = n - g < 4 ? n - g : 4;
      int32_t *out[4];
      const int32_t *amp0[4];
      for (int k = 0; k < m; ++k) {
        const int c = list[g + k];
        const BlockRun &r = runs[c];
        ch[k] = Chain{r.t0, r.i[0], r.a[0], r.fb_in, r.fb_prev, r.fb_mask, r.fb_shift};
        out[k] = m1_out_[c];
        amp0[k] = per_sample[c] ? amps[c][0] : nullptr;
      }
      // Each alone up to where the group's last one starts, then all of them together.
      const int join = from[g + m - 1];
      for (int k = 0; k < m - 1; ++k) chains<1>(&ch[k], &out[k], &amp0[k], from[g + k], join);
      switch (m) {
        case 1: chains<1>(ch, out, amp0, join, upto); break;
        case 2: chains<2>(ch, out, amp0, join, upto); break;
        case 3: chains<3>(ch, out, amp0, join, upto); break;
        default: chains<4>(ch, out, amp0, join, upto); break;
      }
      for (int k = 0; k < m; ++k) {
        OpmOperator &m1 = op_[list[g + k] * 4];
        m1.t = ch[k].t;
        m1.fb_in = ch[k].fb_in;
        m1.fb_prev = ch[k].fb_prev;
      }
    }
    for (int k = 0; k < n; ++k) {
      const int c = list[k];
      OpmOperator *o = &op_[c * 4];
      const BlockRun &r = runs[c];
      const int32_t *m1 = m1_out_[c];
      switch (con_[c]) {
        case 0: run_block8<0>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 1: run_block8<1>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 2: run_block8<2>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 3: run_block8<3>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 4: run_block8<4>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 5: run_block8<5>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        case 6: run_block8<6>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
        default: run_block8<7>(o, r, m1, per_sample[c] ? amps[c] : nullptr, pan_l_[c], pan_r_[c], block_l_, block_r_, from[k], upto); break;
      }
    }
    return;
  }
#endif
  for (int c = 0; c < 8; ++c) {
    int s;
    if (!((channels >> c) & 1) || !catch_up_start(c, s, upto)) continue;
    switch (con_[c]) {
      case 0: run_block<0>(c, s, upto); break;
      case 1: run_block<1>(c, s, upto); break;
      case 2: run_block<2>(c, s, upto); break;
      case 3: run_block<3>(c, s, upto); break;
      case 4: run_block<4>(c, s, upto); break;
      case 5: run_block<5>(c, s, upto); break;
      case 6: run_block<6>(c, s, upto); break;
      default: run_block<7>(c, s, upto); break;
    }
  }
}

// run_steady over samples [s, upto) of the block, without branches: an operator skipped at
// silence (amplitude 0 in state 5, where it stays until a key-on restarts its phase) runs
// with no phase step and amplitude 0, which leaves its output 0 as skipping does (its
// phase is then of no account); for M1 that also leaves its feedback as skipping would.
// Amplitude 0 gives an output of 0 as the full path's test for it does.
template <int CON>
void OpmX68k::run_block(int c, int s, int upto) {
  OpmOperator *o = &op_[c * 4];
  const int16_t *sine = t.sine;
  const int64_t pl = pan_l_[c], pr = pan_r_[c];
  BlockRun r;
  if (!r.load(o)) return;
  int64_t *bl = block_l_, *br = block_r_;
  for (; s < upto; ++s) {
    int32_t in_c1 = 0, in_m2 = 0, in_c2 = 0, out = 0;
    const int32_t v0 = r.m1(sine);
    if (CON == 1) in_m2 = v0;
    else if (CON == 2) in_c2 = v0;
    else if (CON == 5) in_c1 = in_m2 = in_c2 = v0;
    else if (CON == 7) out = v0;
    else in_c1 = v0;
    r.t1 += r.i[1];
    const int32_t v1 = sine[((r.t1 + uint32_t(in_c1)) >> 10) & 0x3FF] * r.a[1];
    if (CON <= 2) in_m2 += v1;
    else if (CON == 3) in_c2 += v1;
    else out += v1;
    r.t2 += r.i[2];
    const int32_t v2 = sine[((r.t2 + uint32_t(in_m2)) >> 10) & 0x3FF] * r.a[2];
    if (CON <= 4) in_c2 += v2;
    else out += v2;
    r.t3 += r.i[3];
    out += sine[((r.t3 + uint32_t(in_c2)) >> 10) & 0x3FF] * r.a[3];
    bl[s] += out & pl;
    br[s] += out & pr;
  }
  r.store(o);
}

void OpmX68k::sample(int64_t *left, int64_t *right) {
  control();
  // Channels are independent of each other; the noise of channel 7 comes last.
  int64_t l = 0, r = 0;
  for (int c = 0; c < 8; ++c) {
    int32_t o;
    if (!exact && !((dirty_ >> c) & 1) && pitch_off_[c] == seen_pitch_[c] &&
        am_level_[c] == seen_am_[c] && !(c == 7 && op_[31].noise_period)) {
      o = run<true>(c);
    } else {
      o = run<false>(c);
      dirty_ = uint8_t(dirty_ & ~(1u << c));
      seen_pitch_[c] = pitch_off_[c];
      seen_am_[c] = am_level_[c];
    }
    l += o & pan_l_[c];
    r += o & pan_r_[c];
  }
  *left = l;
  *right = r;
}
