// YM2151 (OPM) of the X68000 sound board: 8 channels of 4 operators, LFO, noise, two
// timers with an interrupt callback, and a register-write queue drained at the chip's
// write rate. Kept apart from any other FM generator because its integer pipeline, tables
// and queue timing are those of the X68000 board and must not change with another chip.
//
// Registers: 0x01 LFO reset (bit 1), 0x08 key on/off, 0x0F noise, 0x10/0x11 timer A,
// 0x12 timer B, 0x14 timer control, 0x18 LFRQ, 0x19 PMD/AMD, 0x1B CT and LFO wave,
// 0x20+ch pan/FB/CON, 0x28+ch KC, 0x30+ch KF, 0x38+ch PMS/AMS, 0x40-0xFF operator slots.
#pragma once
#include <cstdint>

// The board's shared pseudo-random generator (LFO noise wave, OPM noise); seed 1 at start.
uint32_t x68k_random();
extern uint32_t x68k_random_seed;

struct OpmEnvBlock {
  int32_t mask, cmp, add, limit;
};

struct OpmOperator {
  // Read on every sample: kept together.
  uint32_t t, inc;
  int32_t pitch_key, pitch_index, dt1_offset, mul;
  int32_t amp, amp_key, ams_mask, tl, level, state;
  int32_t fb_in, fb_prev, fb_shift, fb_mask;
  // Register-derived values and the envelope.
  int32_t note, kc, kf, ar, d1r, d2r, rr, ks, dt2, dt1;
  int32_t frac;
  OpmEnvBlock cur, blocks[6];
  int32_t noise_counter, noise_step, noise_period, noise_value;
};

class OpmX68k {
 public:
  // Builds the clock- and rate-dependent tables; unit = clock >> 6, rate = internal rate.
  void build_tables(int32_t unit, int32_t rate);
  void reset();          // full reset of operators, LFO, timers and queue
  void rate_reset();     // recompute rate-dependent values, keep register state
  void construct();      // before the first start: LFO tables, cleared operators

  void select(uint32_t reg) { latch_ = uint8_t(reg); }
  uint8_t latch() const { return latch_; }
  // Queues (latch, data) and applies the immediate part (timers, CT).
  void write(uint32_t data);
  uint32_t status() const { return status_; }
  void (*set_interrupt(void (*cb)()))() { irq_ = cb; return cb; }
  int32_t wait(int32_t n);

  // One internal sample: due ticks (timers, queue, envelopes), LFO, then the 32 operators.
  // Gives the sums of the channels sent to the left and to the right output.
  void sample(int64_t *left, int64_t *right);

  // The same samples made a block at a time: begin_block(left, right) with two sums of at
  // least as many entries as the block will have, cleared; block_sample() for each sample
  // (the chip's ticks and LFO, run now; the operators of a channel are run later, when
  // something about the channel is about to change, or at end_block(), which adds every
  // channel's outputs into the sums).
  void begin_block(int64_t *left, int64_t *right);
  void block_sample();
  void end_block();

  // ADPCM clock select (register 0x1B bit 7), updated by writes; called back on change.
  void (*ct_changed)(int ct) = nullptr;

  // Tick bookkeeping (process-wide, never reset).
  int32_t tick_counter = 0;
  int32_t wait_counter = 0;
  int32_t tick_gain = 62500;   // 62500, or 22050 for the 22050 Hz generator
  bool exact = false;          // the plain per-operator reference loop instead of the fast one
  bool wide = true;            // blocks eight samples at a time where the processor has AVX2

  int32_t timer_a_period() const { return ta_period_; }
  int32_t timer_b_period() const { return tb_period_; }
  uint32_t queue_count() const { return q_count_; }

 private:
  void tick();
  void control();
  void catch_up(int c, int upto) { catch_up_set(1u << c, upto); }
  void catch_up_set(uint32_t channels, int upto);
  bool catch_up_start(int c, int &s, int upto);
  void before_change_all();
  template <int CON>
  void run_block(int c, int s, int upto);
  static bool has_avx2();
  void flush_queue();
  void apply(uint8_t reg, uint8_t data);
  void env_step(OpmOperator &op);
  void env_level(OpmOperator &op);
  void refresh_amp(OpmOperator &op);
  void enter(OpmOperator &op, int state);
  void calc_blocks(OpmOperator &op);
  void calc_pitch(OpmOperator &op);
  void set_routes(int ch, int con);
  void lfo_reset();
  void lfo_values_from_phase();
  void lfo_update_channels();
  void key(int ch, int data);
  bool prepare(OpmOperator &op, int32_t p, int32_t am_c, bool noise);
  template <int CON>
  int32_t run_channel(int c);
  template <int CON>
  int32_t run_steady(int c);
  template <bool STEADY>
  int32_t run(int c);
  // A channel whose operator caches may be stale runs the full path once.
  void touch(const OpmOperator &op) { dirty_ = uint8_t(dirty_ | (1u << ((&op - op_) >> 2))); }
  void sync_env(const OpmOperator &op) {
    env_mask_[&op - op_] = op.cur.mask;
    env_cmp_[&op - op_] = op.cur.cmp;
  }

  OpmOperator op_[32];
  int32_t env_mask_[32] = {}, env_cmp_[32] = {};  // op_[i].cur's rate, packed for the scan
  uint8_t dirty_ = 0xFF;
  int32_t seen_pitch_[8] = {}, seen_am_[8] = {};
  // Block rendering: the sums, the sample being made and, per channel, the samples made.
  bool block_ = false;
  int64_t *block_l_ = nullptr, *block_r_ = nullptr;
  int pos_ = 0;
  int done_[8] = {};
  // M1's outputs per channel and block sample, made ahead of the channel's other operators
  // (several channels' feedback chains side by side); 8 entries of pad for the last group.
  static constexpr int kChainSamples = 1024;
  alignas(32) int32_t m1_out_[8][kChainSamples + 8];
  // An envelope step of a steady channel in a block leaves the channel's run whole: the
  // operator's amplitudes up to the step are kept per sample (amp_at_[i][done .. amp_to_[i])),
  // and the run reads them there; deferred_ marks the channels that have them.
  alignas(32) int32_t amp_at_[32][kChainSamples + 8];
  int amp_to_[32] = {};
  uint8_t deferred_ = 0;
  bool can_defer(int c) const;
  int32_t pan_l_[8], pan_r_[8];
  int32_t con_[8];
  uint8_t latch_ = 0;
  uint8_t noise_reg_ = 0;
  int32_t env_counter_ = 0, env_div_ = 3;

  // LFO
  int32_t pms_mul_[8], pms_shift_[8], ams_shift_[8], pm_mul_[8], pitch_off_[8], am_level_[8];
  int32_t pmd_ = 0, amd_ = 0;
  bool lfo_running_ = true;
  uint32_t lfo_counter_ = 0, lfo_period_ = 0x40000000u, lfo_step_ = 4096;
  int32_t lfo_phase_ = 0, lfo_acc_ = 0, lfo_add_ = 16;
  int32_t lfrq_ = 0, lfo_wave_ = 0, lfo_pm_ = 0, lfo_am_ = 0;
  int8_t pm_saw_[512], pm_tri_[512];
  uint8_t am_saw_[512], am_tri_[512];

  // Timers
  int32_t ta_hi_ = 0, ta_lo_ = 0, ta_period_ = 1024, tb_period_ = 4096;
  int32_t ta_count_ = 0, tb_count_ = 0;
  uint32_t control_ = 0, status_ = 0;
  volatile int32_t writing_ = 0;
  void (*irq_)() = nullptr;

  // Queue
  static constexpr uint32_t kQueueSize = 65536;
  uint16_t queue_[kQueueSize];
  uint32_t q_count_ = 0, q_read_ = 0, q_write_ = 0;
  int32_t opm_wait_ = 240, budget_ = 2730;

  int32_t unit_ = 62500, rate_ = 62500;
};

// Table access for tests: the frequency base (768 entries) and the pitch-step table.
const int32_t *opm_x68k_freq_base();
