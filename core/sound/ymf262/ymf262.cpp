// YMF262 in the logarithmic domain: envelopes, levels and the sine table are attenuations;
// one exponent table turns their sum into a signed linear value. One sample per step at the
// host rate, the chip's own rate folded into the increments.
#include "sound/ymf262/ymf262.h"

#include <cmath>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The exponent table spans 13 octaves of 256 steps with a positive and a negative entry per step.
// An index is therefore twice the attenuation with the sign in its lowest bit, and adding 512
// halves the output.
constexpr int kExpSize = 13 * 2 * 256;  // 6656
// Equal to the table size, so a sine entry with this value puts the sum past the end of the table
// at every envelope level and the lookup gives 0.
constexpr int kSilent = 6656;
// Envelope units become table indices by a factor of 16, and 416 * 16 = 6656. From this level on
// the sum is past the table whatever the sine entry, so the lookup can be skipped.
constexpr int kEnvQuiet = 416;
constexpr int kMaxEnvelope = 511;
// One envelope step in the timer's 16.16 fixed-point format.
constexpr uint32_t kEnvOverflow = 1u << 16;
// Host steps of the envelope timer and the noise per output sample; real clocks need a few,
// absurd ones would otherwise spin for ever.
constexpr uint32_t kMaxStepsPerSample = 64;

// The order matters: key_off moves a state to kRelease when it compares greater, which has to
// cover sustain, decay and attack but leave kOff alone.
enum { kOff = 0, kRelease = 1, kSustain = 2, kDecay = 3, kAttack = 4 };

int32_t g_exp[kExpSize];
uint32_t g_sin[8 * 1024];
// Number of live chips. The shared tables are built when a chip is created while this is 0.
int g_chips = 0;

// Frequency multiples stored doubled so that the first one, a half, stays an integer; fn_tab is
// scaled to match.
constexpr uint8_t kMul[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Key scale attenuation in envelope units: one row per block, one column per value of the top four
// F-number bits. The operator's ksl shift then reduces it.
constexpr uint8_t kKslBase[8 * 16] = {
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 12, 16, 20, 24, 28, 32,
  0, 0, 0, 0, 0, 12, 20, 28, 32, 40, 44, 48, 52, 56, 60, 64,
  0, 0, 0, 20, 32, 44, 52, 60, 64, 72, 76, 80, 84, 88, 92, 96,
  0, 0, 32, 52, 64, 76, 84, 92, 96, 104, 108, 112, 116, 120, 124, 128,
  0, 32, 64, 84, 96, 108, 116, 124, 128, 136, 140, 144, 148, 152, 156, 160,
  0, 64, 96, 116, 128, 140, 148, 156, 160, 168, 172, 176, 180, 184, 188, 192,
  0, 96, 128, 148, 160, 172, 180, 188, 192, 200, 204, 208, 212, 216, 220, 224,
};

// Envelope increments in rows of eight, indexed by three bits of the envelope counter, so a row
// sets the average speed within one shift. Row 12 is the fastest decay and release, row 13 the
// instant attack, and row 14 never moves.
constexpr uint8_t kEgInc[15 * 8] = {
  0, 1, 0, 1, 0, 1, 0, 1,  0, 1, 0, 1, 1, 1, 0, 1,  0, 1, 1, 1, 0, 1, 1, 1,
  0, 1, 1, 1, 1, 1, 1, 1,  1, 1, 1, 1, 1, 1, 1, 1,  1, 1, 1, 2, 1, 1, 1, 2,
  1, 2, 1, 2, 1, 2, 1, 2,  1, 2, 2, 2, 1, 2, 2, 2,  2, 2, 2, 2, 2, 2, 2, 2,
  2, 2, 2, 4, 2, 2, 2, 4,  2, 4, 2, 4, 2, 4, 2, 4,  2, 4, 4, 4, 2, 4, 4, 4,
  4, 4, 4, 4, 4, 4, 4, 4,  8, 8, 8, 8, 8, 8, 8, 8,  0, 0, 0, 0, 0, 0, 0, 0,
};

// Maps a rate index (16 + 4 * register rate + key scaling) to an increment row and a counter
// shift. Register rate 5 with key scaling 2 gives 38: row 38 & 3 = 2 and shift 12 - 22 / 4 = 7, so
// the envelope steps once in 128 counts. The largest index is 16 + 60 + 15 = 91, inside the 96
// entries.
struct RateTables {
  uint8_t select[96];  // row * 8
  uint8_t shift[96];
  constexpr RateTables() : select(), shift() {
    for (int i = 0; i < 96; i++) {
      // Register rate 0 is stored as 0 rather than 16, so with key scaling of at most 15 it lands
      // here and selects the row of zeros: the envelope stands still.
      if (i < 16) { select[i] = 14 * 8; shift[i] = 0; }
      else if (i < 68) { select[i] = uint8_t((i & 3) * 8); shift[i] = uint8_t(12 - (i - 16) / 4); }
      else if (i < 72) { select[i] = uint8_t((4 + (i - 68)) * 8); shift[i] = 0; }
      else if (i < 76) { select[i] = uint8_t((8 + (i - 72)) * 8); shift[i] = 0; }
      else { select[i] = 12 * 8; shift[i] = 0; }
    }
  }
};
constexpr RateTables kRates;

// Tremolo triangle from 0 up to 26 and back; 7 + 100 + 3 + 100 entries make exactly 210, the
// length at which run_globals wraps its counter.
struct AmTable {
  uint8_t v[210];
  constexpr AmTable() : v() {
    int n = 0;
    for (int i = 0; i < 7; i++) v[n++] = 0;
    for (int x = 1; x <= 25; x++) for (int k = 0; k < 4; k++) v[n++] = uint8_t(x);
    for (int k = 0; k < 3; k++) v[n++] = 26;
    for (int x = 25; x >= 1; x--) for (int k = 0; k < 4; k++) v[n++] = uint8_t(x);
  }
};
constexpr AmTable kAm;

// Vibrato offsets: 8 frequency groups x 2 depths x 8 steps.
constexpr int8_t kPm[8 * 16] = {
  0, 0, 0, 0, 0, 0, 0, 0,          0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0,          1, 0, 0, 0, -1, 0, 0, 0,
  1, 0, 0, 0, -1, 0, 0, 0,         2, 1, 0, -1, -2, -1, 0, 1,
  1, 0, 0, 0, -1, 0, 0, 0,         3, 1, 0, -1, -3, -1, 0, 1,
  2, 1, 0, -1, -2, -1, 0, 1,       4, 2, 0, -2, -4, -2, 0, 2,
  2, 1, 0, -1, -2, -1, 0, 1,       5, 2, 0, -2, -5, -2, 0, 2,
  3, 1, 0, -1, -3, -1, 0, 1,       6, 3, 0, -3, -6, -3, 0, 3,
  3, 1, 0, -1, -3, -1, 0, 1,       7, 3, 0, -3, -7, -3, 0, 3,
};

// Low 5 bits of an operator register to operator 0-17 of the bank, -1 for none.
constexpr int8_t kSlot[32] = {0,  2,  4,  1,  3,  5,  -1, -1, 6,  8,  10, 7,  9,  11, -1, -1,
                              12, 14, 16, 13, 15, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Fills both lookup tables. They share one scale, 512 per octave plus a sign in bit 0, so that a
// sine entry and a scaled envelope can simply be added.
void build_tables() {
  for (int x = 0; x < 256; x++) {
    int32_t m = int32_t(std::floor(65536.0 / std::pow(2.0, (x + 1) / 256.0)));
    int32_t n = m >> 4;
    // Rounds to the nearest 11-bit value before doubling. For x = 0, m is 65358 and n becomes
    // 4084, 2042 and finally 4084 again.
    n = (n & 1) ? (n >> 1) + 1 : n >> 1;
    n *= 2;
    for (int i = 0; i < 13; i++) {
      g_exp[2 * x + 512 * i] = n >> i;
      // Negative entries are the bitwise complement, one further from zero than their positive
      // partner: 4084 pairs with -4085, and a fully shifted 0 pairs with -1.
      g_exp[2 * x + 1 + 512 * i] = ~(n >> i);
    }
  }
  uint32_t *w0 = g_sin;
  for (int i = 0; i < 1024; i++) {
    // Sampling at odd multiples of half a step keeps the sine away from zero, so the logarithm
    // below stays finite. The first entry comes to 2 * 2137 = 4274.
    double s = std::sin((2 * i + 1) * M_PI / 1024);
    double o = 8 * std::log(1.0 / std::fabs(s)) / std::log(2.0) * 32;
    int32_t n = int32_t(2 * o);
    n = (n & 1) ? (n >> 1) + 1 : n >> 1;
    w0[i] = uint32_t(2 * n + (s < 0 ? 1 : 0));
  }
  // The other seven waveforms are cut from the first: half sine, rectified sine, rising quarters,
  // double-speed sine and its rectified form in the first half, square, and a logarithmic
  // sawtooth. Bit 0x200 of the index marks the second half of the cycle, bit 0x100 the odd
  // quarters.
  for (int i = 0; i < 1024; i++) {
    g_sin[1024 + i] = (i & 0x200) ? kSilent : w0[i];
    g_sin[2048 + i] = w0[i & 0x1FF];
    g_sin[3072 + i] = (i & 0x100) ? kSilent : w0[i & 0xFF];
    g_sin[4096 + i] = (i & 0x200) ? kSilent : w0[(2 * i) & 1023];
    g_sin[5120 + i] = (i & 0x200) ? kSilent : w0[(i & 0xFF) * 2];
    g_sin[6144 + i] = (i & 0x200) ? 1 : 0;
    // Attenuation rises by 16 per index, so the output decays exponentially and is silent from
    // index 416; the second half mirrors this with the sign bit set.
    uint32_t x = (i & 0x200) ? uint32_t(1023 - i) * 16 + 1 : uint32_t(i) * 16;
    g_sin[7168 + i] = x < kSilent ? x : kSilent;
  }
}

// A non-negative double truncated and wrapped to 32 bits (absurd clocks must not be UB).
uint32_t wrap32(double d) {
  // Written as a negated comparison so that NaN also ends up here.
  if (!(d > 0)) return 0;
  // Converting a double to uint64_t is defined only below 2^64, about 1.845e19, hence the cap just
  // under it.
  if (d >= 1.8e19) d = 1.8e19;
  return uint32_t(uint64_t(d));
}

}  // namespace

// State of one operator. Register writes store derived values here (rate indices, shifts, masks,
// increments) so that rendering needs no decoding; tl, tll, sl and volume share the envelope unit,
// of which 32 halve the output.
struct ymf262_op {
  // Rate indices before key scaling: 16 + 4 * register value, or 0 for a rate of 0.
  uint32_t ar, dr, rr;
  uint8_t ksr_shift, ksr;
  // Right shift applied to the channel's key scale attenuation; 31 turns it off.
  uint8_t ksl;
  uint32_t mul;
  // Phase in 16.16 format: bits 16 to 25 index the 1024-entry waveform, and higher bits are masked
  // away at the lookup.
  uint32_t cnt, incr;
  uint8_t fb;
  // The last two outputs, oldest first, whose sum drives the feedback.
  int32_t out[2];
  uint8_t con;
  uint8_t eg_type;
  uint8_t state;
  uint32_t tl;
  int32_t tll;
  int32_t volume;
  int32_t sl;
  uint8_t sh_ar, sel_ar, sh_dr, sel_dr, sh_rr, sel_rr;
  uint32_t m_ar, m_dr, m_rr;
  // Set of sources holding the key: 1 for the channel's key bit, 2 for the rhythm register. The
  // operator is released when the last one lets go.
  uint32_t key;
  uint32_t am_mask;
  uint8_t vib;
  uint8_t wave;
  uint32_t wave_offset;
  // A routing tag rather than an output path: dest_of compares this address with the chip's
  // fields, and the samples themselves travel through the run buffers.
  int32_t *connect;
};

// Two operators and the frequency values derived from block_fnum, which packs the block in bits
// 12-10 and the F-number in bits 9-0. The derived values are refreshed when block_fnum changes.
struct ymf262_channel {
  ymf262_op op[2];
  uint32_t block_fnum;
  uint32_t fc;
  uint32_t ksl_base;
  uint8_t kcode;
  // Set on both channels of a four-operator pair, but it counts only while opl3 is set; see
  // in_pair.
  uint8_t extended;
};

struct ymf262_chip {
  ymf262_channel ch[18];
  uint32_t clock, rate;
  double freqbase, timer_base;
  uint32_t fn_tab[1024];
  uint32_t eg_timer, eg_timer_add, eg_cnt;
  uint32_t am_cnt, am_inc, pm_cnt, pm_inc;
  uint32_t lfo_am, lfo_pm;
  uint32_t noise_rng, noise_p, noise_f;
  uint8_t opl3;
  uint8_t rhythm;
  uint8_t am_depth;
  uint8_t pm_range;
  uint8_t nts;
  // Timer periods in units of 288 chip clocks; timer_base turns them into seconds.
  uint32_t period[2];
  uint8_t running[2];
  uint8_t status, status_mask;
  uint32_t address;
  // Four masks per channel, one per output A to D, each all ones or zero.
  uint32_t pan[18 * 4];
  uint8_t pan_ctrl[18];
  int32_t chanout[18];
  int32_t phase_mod, phase_mod2;
  ymf262_timer_handler timer_cb;
  void *timer_user;
  ymf262_irq_handler irq_cb;
  void *irq_user;
  ymf262_update_handler update_cb;
  void *update_user;
};

namespace {

// Raises flags, and the interrupt when an enabled flag is present. The handler runs only on the
// change from clear to set. Passing flag 0 just re-evaluates the interrupt after a mask change.
void status_set(ymf262_chip *c, uint8_t flag) {
  c->status |= flag;
  if (!(c->status & 0x80) && (c->status & c->status_mask)) {
    c->status |= 0x80;
    if (c->irq_cb) c->irq_cb(c->irq_user, 1);
  }
}
void status_reset(ymf262_chip *c, uint8_t flag) {
  c->status &= uint8_t(~flag);
  if ((c->status & 0x80) && !(c->status & c->status_mask)) {
    c->status &= 0x7F;
    if (c->irq_cb) c->irq_cb(c->irq_user, 0);
  }
}

// Looks up shift, mask and row for attack, decay and release. It must run again whenever a rate or
// the key scaling changes, because the envelope code reads only these results.
void calc_rates(ymf262_op &op) {
  uint32_t i = op.ar + op.ksr;
  if (i < 76) {
    op.sh_ar = kRates.shift[i];
    op.m_ar = (1u << op.sh_ar) - 1;
    op.sel_ar = kRates.select[i];
  } else {
    op.sh_ar = 0;
    op.m_ar = 0;
    // From index 76 the attack uses increments of 8: volume + ((~volume * 8) >> 3) is -1 for any
    // volume, so the first step completes the attack.
    op.sel_ar = 13 * 8;
  }
  i = op.dr + op.ksr;
  op.sh_dr = kRates.shift[i];
  op.m_dr = (1u << op.sh_dr) - 1;
  op.sel_dr = kRates.select[i];
  i = op.rr + op.ksr;
  op.sh_rr = kRates.shift[i];
  op.m_rr = (1u << op.sh_rr) - 1;
  op.sel_rr = kRates.select[i];
}

// Frequency-derived values of an operator from the channel that gives the frequency.
void refresh_op(const ymf262_channel &freq, ymf262_op &op) {
  // Unsigned arithmetic, so an oversized product wraps like the phase itself.
  op.incr = freq.fc * op.mul;
  uint8_t ksr = uint8_t(freq.kcode >> op.ksr_shift);
  // The rates depend on the frequency only through this value, so the table lookups are skipped
  // while it is unchanged.
  if (op.ksr != ksr) {
    op.ksr = ksr;
    calc_rates(op);
  }
  op.tll = int32_t(op.tl + (freq.ksl_base >> op.ksl));
}

inline bool pair_first(int c) { return c == 0 || c == 1 || c == 2 || c == 9 || c == 10 || c == 11; }
inline bool pair_second(int c) { return c == 3 || c == 4 || c == 5 || c == 12 || c == 13 || c == 14; }
inline bool in_pair(const ymf262_chip *c, int ch) {
  if (!c->opl3) return false;
  if (pair_first(ch)) return c->ch[ch].extended;
  if (pair_second(ch)) return c->ch[ch - 3].extended;
  return false;
}
// The channel whose frequency an operator of channel ch follows.
inline const ymf262_channel &freq_source(const ymf262_chip *c, int ch) {
  return (pair_second(ch) && in_pair(c, ch)) ? c->ch[ch - 3] : c->ch[ch];
}

// Restarts phase and attack only when no source holds the key yet; a second source just adds its
// bit. The attack starts from the current volume, not from silence.
void key_on(ymf262_op &op, uint32_t bit) {
  if (!op.key) {
    op.cnt = 0;
    op.state = kAttack;
  }
  op.key |= bit;
}
void key_off(ymf262_op &op, uint32_t bit) {
  if (op.key) {
    op.key &= ~bit;
    if (!op.key && op.state > kRelease) op.state = kRelease;
  }
}

void set_connections(ymf262_chip *c, int ch) {
  ymf262_channel &a = c->ch[ch];
  if (in_pair(c, ch)) {
    int first = pair_first(ch) ? ch : ch - 3;
    ymf262_channel &f = c->ch[first], &s = c->ch[first + 3];
    // With both connection bits clear the four operators form one chain. The second operator gets
    // the tag phase_mod2 because its output has to cross into the second channel, where
    // run_channel hands it to the third.
    if (f.op[0].con == 0 && s.op[0].con == 0) {
      f.op[0].connect = &c->phase_mod;
      f.op[1].connect = &c->phase_mod2;
      s.op[0].connect = &c->phase_mod;
      s.op[1].connect = &c->chanout[first + 3];
    } else {
      f.op[0].connect = &c->phase_mod;
      f.op[1].connect = &c->chanout[first];
      s.op[0].connect = &c->phase_mod;
      s.op[1].connect = &c->chanout[first + 3];
    }
    return;
  }
  a.op[0].connect = a.op[0].con ? &c->chanout[ch] : &c->phase_mod;
  a.op[1].connect = &c->chanout[ch];
}

// Decodes one register write; bit 8 of the address selects the upper bank, channels 9 to 17.
// Everything derived from the register is updated here, so a write must not fall inside a run,
// whose operators hold copies in locals.
void write_reg(ymf262_chip *c, uint32_t r, uint8_t v) {
  int ch_offset = 0;
  if (r & 0x100) {
    switch (r) {
      case 0x101: return;
      case 0x104: {
        const int chans[6] = {0, 1, 2, 9, 10, 11};
        for (int i = 0; i < 6; i++) {
          uint8_t on = (v >> i) & 1;
          c->ch[chans[i]].extended = on;
          c->ch[chans[i] + 3].extended = on;
        }
        return;
      }
      case 0x105: c->opl3 = v & 1; return;
      default: break;
    }
    ch_offset = 9;
  }
  r &= 0xFF;
  switch (r & 0xE0) {
    case 0x00:
      if (ch_offset) return;
      switch (r) {
        // The timer counts up from the preset to 256. With v = 255 the period is 4 units, which at
        // a 14.4 MHz clock (20 microseconds a unit) is 80 microseconds.
        case 0x02: c->period[0] = (256 - v) * 4; break;
        case 0x03: c->period[1] = (256 - v) * 16; break;
        case 0x04:
          // With bit 7 set the write only clears the timer flags; its mask and start bits are
          // ignored.
          if (v & 0x80) {
            status_reset(c, 0x60);
          } else {
            status_reset(c, v & 0x60);
            c->status_mask = uint8_t((~v) & 0x60);
            // The new mask may expose a flag that was already pending or hide the one that held
            // the interrupt; these two calls settle the line both ways.
            status_set(c, 0);
            status_reset(c, 0);
            for (int t : {1, 0}) {
              uint8_t run = (v >> t) & 1;
              // The handler is called only when the start bit changes, so rewriting the same value
              // does not restart a running timer.
              if (run != c->running[t]) {
                c->running[t] = run;
                if (c->timer_cb)
                  c->timer_cb(c->timer_user, t, run ? c->period[t] * c->timer_base : 0.0);
              }
            }
          }
          break;
        case 0x08: c->nts = v & 0x40; break;
        default: break;
      }
      return;
    case 0x20: case 0x40: case 0x60: case 0x80: case 0xE0: {
      int slot = kSlot[r & 0x1F];
      if (slot < 0) return;
      // Slots alternate between a channel's two operators: register offset 8 is slot 6, which is
      // channel 3, operator 0.
      int ch = slot / 2 + ch_offset;
      ymf262_op &op = c->ch[ch].op[slot & 1];
      switch (r & 0xE0) {
        case 0x20:
          op.am_mask = (v & 0x80) ? ~0u : 0;
          op.vib = v & 0x40;
          op.eg_type = v & 0x20;
          op.ksr_shift = (v & 0x10) ? 0 : 2;
          op.mul = kMul[v & 0x0F];
          // Key scaling is at most 15, so 0xFF never matches in refresh_op and the new ksr_shift
          // reaches the rates.
          op.ksr = 0xFF;  // forces the rates to be recomputed
          refresh_op(freq_source(c, ch), op);
          break;
        case 0x40: {
          static const uint8_t kKsl[4] = {31, 2, 1, 0};
          op.ksl = kKsl[v >> 6];
          // Four envelope units per step: level 8 becomes 32, or 512 in table indices, which
          // halves the amplitude.
          op.tl = uint32_t(v & 0x3F) << 2;
          op.tll = int32_t(op.tl + (freq_source(c, ch).ksl_base >> op.ksl));
          break;
        }
        case 0x60:
          op.ar = (v >> 4) ? 16 + uint32_t(v >> 4) * 4 : 0;
          op.dr = (v & 0x0F) ? 16 + uint32_t(v & 0x0F) * 4 : 0;
          calc_rates(op);
          break;
        case 0x80:
          // Sixteen envelope units per step, except that the top value jumps to 31 * 16 = 496,
          // close to the quietest level.
          op.sl = (v >> 4) == 15 ? 496 : (v >> 4) * 16;
          op.rr = (v & 0x0F) ? 16 + uint32_t(v & 0x0F) * 4 : 0;
          calc_rates(op);
          break;
        default:
          op.wave = c->opl3 ? (v & 7) : (v & 3);
          op.wave_offset = uint32_t(op.wave) * 1024;
          break;
      }
      return;
    }
    case 0xA0:
      if (r == 0xBD) {
        if (ch_offset) return;
        c->am_depth = v & 0x80;
        // An offset of 8 selects the deeper half of a kPm group.
        c->pm_range = (v & 0x40) ? 8 : 0;
        c->rhythm = v & 0x3F;
        ymf262_channel *k = c->ch;
        // Rhythm keys use their own bit 2 in op.key, so they neither release a note held by the
        // channel's key bit nor are released by it. Leaving rhythm mode drops that bit on channels
        // 6 to 8.
        if (c->rhythm & 0x20) {
          auto key = [](ymf262_op &op, bool on) { on ? key_on(op, 2) : key_off(op, 2); };
          key(k[6].op[0], v & 0x10);
          key(k[6].op[1], v & 0x10);
          key(k[7].op[0], v & 0x01);
          key(k[7].op[1], v & 0x08);
          key(k[8].op[0], v & 0x04);
          key(k[8].op[1], v & 0x02);
        } else {
          for (int ch = 6; ch <= 8; ch++)
            for (ymf262_op &op : k[ch].op) key_off(op, 2);
        }
        return;
      }
      {
        if ((r & 0x0F) > 8) return;
        int ch = (r & 0x0F) + ch_offset;
        ymf262_channel &a = c->ch[ch];
        uint32_t bf;
        if (!(r & 0x10)) {
          // Each of the two registers replaces its own part of the 13-bit value and keeps the
          // rest.
          bf = (a.block_fnum & 0x1F00) | v;
        } else {
          bf = (uint32_t(v & 0x1F) << 8) | (a.block_fnum & 0xFF);
          bool on = v & 0x20;
          if (in_pair(c, ch)) {
            // In a pair the first channel keys all four operators; the second channel's key bit
            // has no effect.
            if (pair_first(ch)) {
              for (int k : {ch, ch + 3})
                for (ymf262_op &op : c->ch[k].op) on ? key_on(op, 1) : key_off(op, 1);
            }
          } else {
            for (ymf262_op &op : a.op) on ? key_on(op, 1) : key_off(op, 1);
          }
        }
        // Skips the work when nothing changed, as with a write that only toggles the key. For
        // block 4 and F-number 580 the column is 580 >> 6 = 9, giving attenuation 104, and kcode
        // is 8 + 1 = 9 with nts clear or 8 with it set.
        if (a.block_fnum != bf) {
          uint32_t block = bf >> 10, fnum = bf & 0x3FF;
          a.block_fnum = bf;
          a.ksl_base = kKslBase[block * 16 + (fnum >> 6)];
          a.fc = c->fn_tab[fnum] >> (7 - block);
          a.kcode = uint8_t(block * 2 + (c->nts ? ((fnum >> 8) & 1) : ((fnum >> 9) & 1)));
          // A paired second channel stores its own values but leaves its operators alone, since
          // they follow the first channel's frequency.
          if (in_pair(c, ch)) {
            if (pair_first(ch))
              for (int k : {ch, ch + 3})
                for (ymf262_op &op : c->ch[k].op) refresh_op(a, op);
          } else {
            for (ymf262_op &op : a.op) refresh_op(a, op);
          }
        }
      }
      return;
    case 0xC0: {
      if ((r & 0x0F) > 8) return;
      int ch = (r & 0x0F) + ch_offset;
      ymf262_channel &a = c->ch[ch];
      uint32_t *pan = &c->pan[ch * 4];
      if (c->opl3) {
        for (int i = 0; i < 4; i++) pan[i] = (v & (0x10 << i)) ? ~0u : 0;
      } else {
        for (int i = 0; i < 4; i++) pan[i] = ~0u;
      }
      c->pan_ctrl[ch] = v;
      uint8_t fb = (v >> 1) & 7;
      // Stored as the left shift for the sum of the last two outputs in 16.16 phase: setting 1
      // shifts by 8 and setting 7 by 14, while 0 means no feedback.
      a.op[0].fb = fb ? uint8_t(fb + 7) : 0;
      a.op[0].con = v & 1;
      set_connections(c, ch);
      if (in_pair(c, ch)) set_connections(c, pair_first(ch) ? ch : ch - 3);
      return;
    }
    default: return;
  }
}

// The chip-wide per-sample values of one run: the LFOs, the envelope timer's steps and the
// noise bit. Every operator depends only on these, on its own state and on the operators
// before it in its chain, so the run is rendered operator by operator with the operator's
// state in locals.
constexpr int kRun = 256;
// Values shared by the operators during one run of at most kRun samples. run_globals fills them
// first; the channels then read them and add their output to by_pan.
struct Run {
  int n;
  uint32_t eg_base;  // the envelope counter before the run
  uint32_t eg_end[kRun];  // the envelope counter after each sample's steps
  uint32_t am[kRun], pm[kRun];
  uint8_t eg_steps[kRun];
  uint8_t noise[kRun];
  // Channel outputs summed by the set of outputs A-D their pan enables (bit 0 = A), and
  // the sets used; the sums go to the outputs once, at the end of the run.
  uint32_t pans_used;
  int32_t by_pan[16][kRun];
  int32_t acc[kRun];
};

// Advances the chip-wide counters over the run and records what each sample sees. The LFO values
// are taken after their step, the noise bit before its own.
void run_globals(ymf262_chip *c, Run &r) {
  r.eg_base = c->eg_cnt;
  for (int i = 0; i < r.n; i++) {
    c->am_cnt += c->am_inc;
    if (c->am_cnt > 0xD1FFFFFFu) c->am_cnt -= 210u << 24;
    c->lfo_am = kAm.v[c->am_cnt >> 24];  // the counter stays below 210 << 24
    // The shallow tremolo is a quarter of the table value: the peak of 26 becomes 6.
    if (!c->am_depth) c->lfo_am >>= 2;
    c->pm_cnt += c->pm_inc;
    c->lfo_pm = ((c->pm_cnt >> 24) & 7) | c->pm_range;
    r.am[i] = c->lfo_am;
    r.pm[i] = c->lfo_pm;
    r.noise[i] = uint8_t(c->noise_rng & 1);

    c->eg_timer += c->eg_timer_add;
    uint32_t steps = 0;
    for (; c->eg_timer >= kEnvOverflow && steps < kMaxStepsPerSample; steps++) c->eg_timer -= kEnvOverflow;
    // After the step limit has been hit, the whole steps left over are dropped and only the
    // fraction is kept.
    if (c->eg_timer >= kEnvOverflow) c->eg_timer %= kEnvOverflow;
    r.eg_steps[i] = uint8_t(steps);
    c->eg_cnt += steps;
    r.eg_end[i] = c->eg_cnt;

    c->noise_p += c->noise_f;
    uint32_t n = c->noise_p >> 16;
    c->noise_p &= 0xFFFF;
    if (n > kMaxStepsPerSample) n = kMaxStepsPerSample;
    while (n--) {
      // A 23-bit shift register: when the outgoing bit is 1 the constant flips the feedback
      // positions, and the shift brings its top bit down to bit 22.
      if (c->noise_rng & 1) c->noise_rng ^= 0x800302;
      c->noise_rng >>= 1;
    }
  }
}

// One envelope step at counter value eg_cnt. A state moves only when the counter bits under its
// mask are zero, and the next three bits pick the increment within the row.
void eg_step(ymf262_op &op, uint32_t eg_cnt) {
  switch (op.state) {
    case kAttack:
      if (!(eg_cnt & op.m_ar)) {
        // ~volume is -(volume + 1), so steps shrink as the level nears 0 and the attack is
        // exponential. From 511 an increment of 1 gives (-512) >> 3 = -64, hence 447.
        op.volume += (~op.volume * kEgInc[op.sel_ar + ((eg_cnt >> op.sh_ar) & 7)]) >> 3;
        if (op.volume <= 0) {
          op.volume = 0;
          op.state = kDecay;
        }
      }
      break;
    case kDecay:
      if (!(eg_cnt & op.m_dr)) {
        op.volume += kEgInc[op.sel_dr + ((eg_cnt >> op.sh_dr) & 7)];
        if (op.volume >= op.sl) op.state = kSustain;
      }
      break;
    case kSustain:
      // With eg_type set the level holds until key-off; otherwise it keeps falling at the release
      // rate, still in this state, and stops at the maximum.
      if (!op.eg_type && !(eg_cnt & op.m_rr)) {
        op.volume += kEgInc[op.sel_rr + ((eg_cnt >> op.sh_rr) & 7)];
        if (op.volume >= kMaxEnvelope) op.volume = kMaxEnvelope;
      }
      break;
    case kRelease:
      if (!(eg_cnt & op.m_rr)) {
        op.volume += kEgInc[op.sel_rr + ((eg_cnt >> op.sh_rr) & 7)];
        if (op.volume >= kMaxEnvelope) {
          op.volume = kMaxEnvelope;
          op.state = kOff;
        }
      }
      break;
    default: break;
  }
}

// The envelope-counter bits that must be zero for the operator's envelope to step; all ones
// where its state does not step (the step itself checks again, so the counter's wrap to 0
// changes nothing).
inline uint32_t eg_mask(const ymf262_op &op) {
  switch (op.state) {
    case kAttack: return op.m_ar;
    case kDecay: return op.m_dr;
    case kSustain: return op.eg_type ? ~0u : op.m_rr;
    case kRelease: return op.m_rr;
    default: return ~0u;
  }
}

// An operator's hot values in locals over one run (written back by store), its envelope
// mask kept with its state and the next counter value at which its envelope may step (far
// ahead while its state does not step).
struct Lop {
  ymf262_op &op;
  uint32_t cnt;
  int32_t volume, out0, out1;
  const int32_t tll;
  uint32_t base;  // total level plus envelope
  const uint32_t am_mask, incr, mul;
  const uint32_t *const sine;
  const uint32_t block_fnum;  // its own channel's, also for the second channel of a pair
  const uint8_t fb, vib;
  uint32_t mask = 0, next = 0;
  // Takes the operator's values at the start of a run. Until store() is called the locals are the
  // valid copy of phase, volume and outputs, while the state is always changed in op itself.
  Lop(ymf262_op &o, uint32_t bf, uint32_t eg_cnt)
      : op(o), cnt(o.cnt), volume(o.volume), out0(o.out[0]), out1(o.out[1]), tll(o.tll),
        base(uint32_t(o.tll + o.volume)), am_mask(o.am_mask), incr(o.incr), mul(o.mul),
        sine(g_sin + o.wave_offset), block_fnum(bf), fb(o.fb), vib(o.vib) {
    plan(eg_cnt);
  }
  // Finds the next counter value above eg_cnt whose masked bits are zero: mask 7 gives 8 from 5
  // and 16 from 8. A resting envelope gets a target no run can reach, since a run counts at most
  // 256 * 64 steps.
  void plan(uint32_t eg_cnt) {
    mask = eg_mask(op);
    next = mask == ~0u ? eg_cnt + 0x40000000u : (eg_cnt | mask) + 1;
  }
  void store() {
    op.cnt = cnt;
    op.volume = volume;
    op.out[0] = out0;
    op.out[1] = out1;
  }
  uint32_t env(uint32_t lfo_am) const { return base + (lfo_am & am_mask); }
  int32_t wave(uint32_t env, uint32_t phase) const {
    // The scaled envelope is even, so the sign in bit 0 of the sine entry survives the addition.
    uint32_t p = env * 16 + sine[phase & 1023];
    return p < uint32_t(kExpSize) ? g_exp[p] : 0;
  }
  uint32_t bit(int b) const { return (cnt >> (16 + b)) & 1; }
  // Operator 0 of a two-operator channel, with its feedback.
  int32_t feedback(uint32_t lfo_am) {
    uint32_t e = env(lfo_am);
    int32_t s = out0 + out1;
    // The history moves on even when the operator is silent, so the feedback dies out within two
    // samples.
    out0 = out1;
    out1 = 0;
    if (e < kEnvQuiet) {
      // The shift is done unsigned because the sum may be negative; the wrapped result is the
      // right phase offset modulo 2^32. The fraction of cnt is dropped before adding it.
      uint32_t fbv = fb ? uint32_t(s) << fb : 0;
      out1 = wave(e, ((cnt & ~0xFFFFu) + fbv) >> 16);
    }
    return out1;
  }
  int32_t modulated(uint32_t lfo_am, int32_t mod) const {
    uint32_t e = env(lfo_am);
    return e < kEnvQuiet ? wave(e, uint32_t(int32_t(cnt >> 16) + mod)) : 0;
  }
  // The envelope steps of sample i, which are due.
  void fire(const Run &r, int i) {
    const uint32_t end = r.eg_end[i];
    op.volume = volume;
    // Replays the counter values that fall in this sample: end 100 with 3 steps gives 98, 99 and
    // 100. The mask is renewed after a step because the state, and with it the rate, may have
    // changed.
    for (uint32_t e = end - r.eg_steps[i] + 1, s = 0; s < r.eg_steps[i]; s++, e++) {
      if (!(e & mask)) {
        eg_step(op, e);
        mask = eg_mask(op);
      }
    }
    volume = op.volume;
    base = uint32_t(tll + volume);
    plan(end);
  }
  // The first sample from i on whose envelope steps are due, or r.n. The counter's
  // distance from the run's start rises with the sample and stays far below 2^31, as does
  // that of `next`.
  int due_from(const Run &r, int i) const {
    const uint32_t target = next - r.eg_base;
    int lo = i, hi = r.n;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (r.eg_end[mid] - r.eg_base >= target) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
  // The envelope steps (when due) and the phase step of sample i.
  void advance(const ymf262_chip *c, const Run &r, int i) {
    // The signed difference keeps the comparison right when the counter wraps past 2^32.
    if (int32_t(r.eg_end[i] - next) >= 0) fire(r, i);
    if (vib) {
      // The top three F-number bits choose the group, pm the depth and position. The offset is in
      // F-number units, and the sum may carry into the block, so the increment is rebuilt from
      // fn_tab instead of being taken from incr.
      int32_t off = kPm[r.pm[i] + 16 * ((block_fnum & 0x380) >> 7)];
      if (off) {
        uint32_t bf2 = uint32_t(int32_t(block_fnum) + off);
        cnt += (c->fn_tab[bf2 & 0x3FF] >> (7 - ((bf2 & 0x1C00) >> 10))) * mul;
        return;
      }
    }
    cnt += incr;
  }
};

// Where an operator's output goes: the modulation of the next operator, the second
// modulation of a pair, or its own channel's output.
enum { kToMod = 0, kToMod2 = 1, kToOut = 2 };
inline int dest_of(const ymf262_chip *c, const ymf262_op &op) {
  if (op.connect == &c->phase_mod) return kToMod;
  if (op.connect == &c->phase_mod2) return kToMod2;
  return kToOut;
}

// One channel's outputs of the run into the sum of its pan's outputs (the pan masks are all
// ones or zero).
void add_panned(const ymf262_chip *c, int ch, const int32_t *__restrict v, Run &r) {
  const uint32_t *pan = &c->pan[ch * 4];
  const int set = (pan[0] ? 1 : 0) | (pan[1] ? 2 : 0) | (pan[2] ? 4 : 0) | (pan[3] ? 8 : 0);
  if (!set) return;
  const int n = r.n;
  int32_t *__restrict sum = r.by_pan[set];
  if (!(r.pans_used & (1u << set))) {
    r.pans_used |= 1u << set;
    // The first channel of a set copies its samples, which saves clearing by_pan for each run.
    std::memcpy(sum, v, sizeof(int32_t) * n);
  } else {
    for (int i = 0; i < n; i++) sum[i] += v[i];
  }
}

// Without tremolo and vibrato an operator's level stays constant between its envelope
// steps: those stretches are rendered in a tight loop (or skipped, when silent).
void run_feedback(const ymf262_chip *c, ymf262_op &op, uint32_t block_fnum, const Run &r, int32_t *out) {
  Lop l(op, block_fnum, r.eg_base);
  if (l.am_mask || l.vib) {
    for (int i = 0; i < r.n; i++) {
      out[i] = l.feedback(r.am[i]);
      l.advance(c, r, i);
    }
    l.store();
    return;
  }
  for (int i = 0; i < r.n;) {
    // The stretch includes the due sample itself, because an envelope step takes effect after that
    // sample has been output. This matches the slow path, which renders first and then calls
    // advance.
    const int due = l.due_from(r, i), end = due < r.n ? due + 1 : r.n;
    const uint32_t env = l.base, incr = l.incr;
    uint32_t cnt = l.cnt;
    int32_t out0 = l.out0, out1 = l.out1;
    if (env < kEnvQuiet) {
      const uint32_t *sine = l.sine;
      const uint32_t env16 = env * 16;
      const uint8_t fb = l.fb;
      for (int k = i; k < end; k++) {
        int32_t sum = out0 + out1;
        out0 = out1;
        uint32_t fbv = fb ? uint32_t(sum) << fb : 0;
        uint32_t p = env16 + sine[(((cnt & ~0xFFFFu) + fbv) >> 16) & 1023];
        out1 = p < uint32_t(kExpSize) ? g_exp[p] : 0;
        out[k] = out1;
        cnt += incr;
      }
    } else {
      for (int k = i; k < end; k++) {
        out0 = out1;
        out1 = 0;
        out[k] = 0;
      }
      // Multiplication modulo 2^32 gives the same phase as adding incr once per sample.
      cnt += incr * uint32_t(end - i);
    }
    l.cnt = cnt;
    l.out0 = out0;
    l.out1 = out1;
    if (due < r.n) l.fire(r, due);
    i = end;
  }
  l.store();
}

// An operator modulated by `mod` (none for nullptr).
void run_modulated(const ymf262_chip *c, ymf262_op &op, uint32_t block_fnum, const Run &r,
                   const int32_t *mod, int32_t *out) {
  Lop l(op, block_fnum, r.eg_base);
  if (l.am_mask || l.vib) {
    for (int i = 0; i < r.n; i++) {
      out[i] = l.modulated(r.am[i], mod ? mod[i] : 0);
      l.advance(c, r, i);
    }
    l.store();
    return;
  }
  for (int i = 0; i < r.n;) {
    const int due = l.due_from(r, i), end = due < r.n ? due + 1 : r.n;
    const uint32_t env = l.base, incr = l.incr;
    uint32_t cnt = l.cnt;
    if (env < kEnvQuiet) {
      const uint32_t *sine = l.sine;
      const uint32_t env16 = env * 16;
      if (mod) {
        for (int k = i; k < end; k++) {
          uint32_t p = env16 + sine[uint32_t(int32_t(cnt >> 16) + mod[k]) & 1023];
          out[k] = p < uint32_t(kExpSize) ? g_exp[p] : 0;
          cnt += incr;
        }
      } else {
        for (int k = i; k < end; k++) {
          uint32_t p = env16 + sine[(cnt >> 16) & 1023];
          out[k] = p < uint32_t(kExpSize) ? g_exp[p] : 0;
          cnt += incr;
        }
      }
    } else {
      for (int k = i; k < end; k++) out[k] = 0;
      cnt += incr * uint32_t(end - i);
    }
    l.cnt = cnt;
    if (due < r.n) l.fire(r, due);
    i = end;
  }
  l.store();
}

// Channel ch over the run; with `pair`, channel ch + 3 follows it as the second half of a
// four-operator pair. Operator by operator: each one's state is its own, and outputs flow
// only forward along the chain (operator 0 of the second channel takes the first channel's
// second modulation).
void run_channel(ymf262_chip *c, int ch, bool pair, Run &r) {
  ymf262_channel &ca = c->ch[ch];
  const int da0 = dest_of(c, ca.op[0]), da1 = dest_of(c, ca.op[1]);
  int32_t o0[kRun], o1[kRun];
  run_feedback(c, ca.op[0], ca.block_fnum, r, o0);
  run_modulated(c, ca.op[1], ca.block_fnum, r, da0 == kToMod ? o0 : nullptr, o1);
  if (da0 == kToOut) add_panned(c, ch, o0, r);
  if (da1 == kToOut) add_panned(c, ch, o1, r);
  if (!pair) return;
  int32_t mod2[kRun];
  const int32_t *in = nullptr;
  // The second modulation has to be saved before o0 and o1 are reused for the second channel.
  if (da0 == kToMod2 || da1 == kToMod2) {
    for (int i = 0; i < r.n; i++)
      mod2[i] = (da0 == kToMod2 ? o0[i] : 0) + (da1 == kToMod2 ? o1[i] : 0);
    in = mod2;
  }
  ymf262_channel &cb = c->ch[ch + 3];
  const int db0 = dest_of(c, cb.op[0]), db1 = dest_of(c, cb.op[1]);
  run_modulated(c, cb.op[0], cb.block_fnum, r, in, o0);
  run_modulated(c, cb.op[1], cb.block_fnum, r, db0 == kToMod ? o0 : nullptr, o1);
  if (db0 == kToOut) add_panned(c, ch + 3, o0, r);
  if (db1 == kToOut) add_panned(c, ch + 3, o1, r);
}

// The rhythm section on channels 6-8 over the run; every output doubled.
void run_rhythm(ymf262_chip *c, Run &r) {
  ymf262_channel *k = c->ch;
  const int n = r.n;
  int32_t o0[kRun], mod[kRun], out6[kRun], out7[kRun], out8[kRun];
  // Bass drum: operator 1 is modulated by operator 0's previous output unless connected
  // in parallel.
  const int32_t before = k[6].op[0].out[1];
  run_feedback(c, k[6].op[0], k[6].block_fnum, r, o0);
  const bool parallel = k[6].op[0].con;
  if (!parallel) {
    mod[0] = before;
    for (int i = 1; i < n; i++) mod[i] = o0[i - 1];
  }
  run_modulated(c, k[6].op[1], k[6].block_fnum, r, parallel ? nullptr : mod, out6);
  // Tom-tom: unmodulated.
  run_modulated(c, k[8].op[0], k[8].block_fnum, r, nullptr, out8);
  for (int i = 0; i < n; i++) {
    out6[i] *= 2;
    out8[i] *= 2;
  }
  // Hi-hat, snare and cymbal from the hi-hat's and cymbal's phase bits and the noise.
  const uint32_t e = r.eg_base;
  // These three are rendered sample by sample together, since the hi-hat and cymbal phases depend
  // on each other's counters. All three advance at the end of the loop, so each sample sees
  // matching phases.
  Lop hh(k[7].op[0], k[7].block_fnum, e), sd(k[7].op[1], k[7].block_fnum, e);
  Lop cym(k[8].op[1], k[8].block_fnum, e);
  for (int i = 0; i < n; i++) {
    const uint32_t am = r.am[i];
    const uint32_t noise = r.noise[i];
    // Bits of the integer phase, combined into a single flag that switches hi-hat and cymbal
    // between two fixed positions in the waveform.
    uint32_t r1 = (hh.bit(2) ^ hh.bit(7)) | hh.bit(3);
    uint32_t r2 = cym.bit(3) ^ cym.bit(5);
    uint32_t rr = r1 | r2;
    int32_t v7 = 0;
    uint32_t env = hh.env(am);
    if (env < kEnvQuiet) {
      uint32_t phase = rr ? 0x234 : 0xD0;
      // Noise moves the hi-hat within the same half of the wave: 0x234 becomes 0x2D0, and 0xD0
      // becomes 0x34.
      if (noise) phase = (phase & 0x200) ? 0x2D0 : 0x34;
      v7 += hh.wave(env, phase) * 2;
    }
    env = sd.env(am);
    if (env < kEnvQuiet) {
      uint32_t phase = hh.bit(8) ? 0x200 : 0x100;
      if (noise) phase ^= 0x100;
      v7 += sd.wave(env, phase) * 2;
    }
    env = cym.env(am);
    if (env < kEnvQuiet) out8[i] += cym.wave(env, rr ? 0x300 : 0x100) * 2;
    out7[i] = v7;
    hh.advance(c, r, i);
    sd.advance(c, r, i);
    cym.advance(c, r, i);
  }
  hh.store();
  sd.store();
  cym.store();
  add_panned(c, 6, out6, r);
  add_panned(c, 7, out7, r);
  add_panned(c, 8, out8, r);
}

}  // namespace

// Returns a reset chip, or nullptr when memory runs out, in which case the count is unchanged. The
// caller releases it with ymf262_shutdown.
ymf262_chip *ymf262_init(uint32_t clock, uint32_t rate) {
  if (g_chips == 0) build_tables();
  ymf262_chip *c = new (std::nothrow) ymf262_chip{};
  if (!c) return nullptr;
  g_chips++;
  c->clock = clock;
  c->rate = rate;
  // Chip samples per output sample. A clock of 14400000 and a rate of 50000 give exactly 1; a rate
  // of 0 gives 0, so phases, LFOs and envelopes stand still.
  c->freqbase = rate ? double(clock) / 288.0 / rate : 0.0;
  c->timer_base = clock ? 288.0 / clock : 0.0;
  // Phase increment at block 7 for a doubled multiple of 1. With freqbase 1, F-number 580 and
  // block 4 give 2375680 >> 3 = 296960; times 2 that is 9.0625 table steps per sample, about 442.5
  // Hz at 50000 Hz.
  for (int i = 0; i < 1024; i++) c->fn_tab[i] = wrap32(i * 64 * c->freqbase * 64);
  // Scaled for counters with 24 fraction bits: tremolo moves one entry every 64 chip samples,
  // vibrato one every 1024.
  c->am_inc = wrap32(c->freqbase * (1 << 18));
  c->pm_inc = wrap32(c->freqbase * (1 << 14));
  c->noise_f = wrap32(c->freqbase * (1 << 16));
  c->eg_timer_add = wrap32(c->freqbase * (1 << 16));
  for (ymf262_channel &ch : c->ch)
    for (ymf262_op &op : ch.op) op.connect = &c->phase_mod;
  for (int ch = 0; ch < 18; ch++) set_connections(c, ch);
  ymf262_reset(c);
  return c;
}

void ymf262_shutdown(ymf262_chip *c) {
  if (!c) return;
  delete c;
  if (g_chips > 0) g_chips--;
}

// Clears the registers through write_reg, so running timers are stopped through their handler. The
// update handler is not called, as these writes bypass ymf262_write.
void ymf262_reset(ymf262_chip *c) {
  c->eg_timer = 0;
  c->eg_cnt = 0;
  // Must not be 0: the shift register would stay at 0 and the noise would stop.
  c->noise_rng = 1;
  c->nts = 0;
  status_reset(c, 0x60);
  for (uint32_t r = 0x01; r <= 0x04; r++) write_reg(c, r, 0);
  for (uint32_t r = 0xFF; r >= 0x20; r--) write_reg(c, r, 0);
  for (uint32_t r = 0x1FF; r >= 0x120; r--) write_reg(c, r, 0);
  for (ymf262_channel &ch : c->ch)
    for (ymf262_op &op : ch.op) {
      // Needed after the register writes, because key-off merely starts a release and old notes
      // would fade out instead of stopping.
      op.volume = kMaxEnvelope;
      op.state = kOff;
    }
}

// Ports 0 and 2 latch an address for the lower and upper bank; both odd ports write to whichever
// address was latched last. Returns the interrupt bit.
int ymf262_write(ymf262_chip *c, int port, int value) {
  uint8_t v = uint8_t(value);
  switch (port & 3) {
    case 0: c->address = v; break;
    case 2:
      if (c->opl3) c->address = 0x100u | v;
      else c->address = v == 5 ? 0x105 : v;
      break;
    default:
      // Called before the register changes, so the host can render the samples up to this moment
      // with the old state.
      if (c->update_cb) c->update_cb(c->update_user, 0);
      write_reg(c, c->address, v);
      break;
  }
  return c->status >> 7;
}

uint8_t ymf262_read(ymf262_chip *c, int port) { return (port & 3) == 0 ? c->status : 0; }

// Sets the timer's flag, which raises the interrupt if unmasked, then asks the host for another
// period using the current preset.
int ymf262_timer_over(ymf262_chip *c, int timer) {
  if (timer == 0) status_set(c, 0x40);
  else status_set(c, 0x20);
  int t = timer ? 1 : 0;
  if (c->timer_cb) c->timer_cb(c->timer_user, t, c->period[t] * c->timer_base);
  return c->status >> 7;
}

void ymf262_set_timer_handler(ymf262_chip *c, ymf262_timer_handler h, void *user) {
  c->timer_cb = h;
  c->timer_user = user;
}
void ymf262_set_irq_handler(ymf262_chip *c, ymf262_irq_handler h, void *user) {
  c->irq_cb = h;
  c->irq_user = user;
}
void ymf262_set_update_handler(ymf262_chip *c, ymf262_update_handler h, void *user) {
  c->update_cb = h;
  c->update_user = user;
}

// Renders into four buffers of at least `samples` entries, in runs of up to kRun samples. Within a
// run the global values must come first and the outputs are mixed once the channels are done. A
// count of 0 or less writes nothing.
void ymf262_update(ymf262_chip *c, int32_t **buffers, int samples) {
  const bool rhythm = c->rhythm & 0x20;
  Run r;
  for (int done = 0; done < samples; done += r.n) {
    r.n = samples - done < kRun ? samples - done : kRun;
    r.pans_used = 0;
    run_globals(c, r);
    for (int base : {0, 9}) {
      for (int k = 0; k < 3; k++) {
        int first = base + k;
        if (c->ch[first].extended && c->opl3) {
          run_channel(c, first, true, r);
        } else {
          run_channel(c, first, false, r);
          run_channel(c, first + 3, false, r);
        }
      }
      if (base == 0 && rhythm) run_rhythm(c, r);
      else
        for (int ch = base + 6; ch < base + 9; ch++) run_channel(c, ch, false, r);
    }
    for (int o = 0; o < 4; o++) {
      const int32_t *src = nullptr;
      for (int set = 1; set < 16; set++) {
        if (!(r.pans_used & (1u << set)) || !(set & (1 << o))) continue;
        // A single contributing set is read in place; the copy into acc is made only when a second
        // one has to be added, because by_pan is still needed for the other outputs.
        if (!src) {
          src = r.by_pan[set];
          continue;
        }
        if (src != r.acc) {
          std::memcpy(r.acc, src, sizeof(int32_t) * r.n);
          src = r.acc;
        }
        for (int i = 0; i < r.n; i++) r.acc[i] += r.by_pan[set][i];
      }
      int32_t *dst = buffers[o] + done;
      if (!src) {
        std::memset(dst, 0, sizeof(int32_t) * r.n);
        continue;
      }
      // Limits the sum to the signed 16-bit range, although the buffers hold 32-bit values.
      for (int i = 0; i < r.n; i++) dst[i] = src[i] > 32767 ? 32767 : src[i] < -32768 ? -32768 : src[i];
    }
  }
}

// The increment without vibrato, in 16.16 waveform steps per output sample.
uint32_t ymf262_operator_increment(const ymf262_chip *c, int channel, int op) {
  return c->ch[channel % 18].op[op & 1].incr;
}
int32_t ymf262_exp_entry(int index) { return g_exp[index % kExpSize]; }
// Returns the raw logarithmic entry, with the sign in bit 0, rather than a linear sample.
int32_t ymf262_sine_entry(int wave, int index) { return int32_t(g_sin[(wave & 7) * 1024 + (index & 1023)]); }
