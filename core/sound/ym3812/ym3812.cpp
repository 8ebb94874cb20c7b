// YM3812 emulation: integer, table-driven, one sample at a time.
#include "sound/ym3812/ym3812.h"
#include "mix/clamp.h"
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Emulates up to YM3812_MAX_CHIPS chips by doing the slow work when registers are written and only
// adding and looking up when samples are made. A write through the address and data ports ends in
// write_register, which turns bit fields into phase steps, envelope rates and attenuations cached
// in the operators. Rendering then takes each sample through tremolo and vibrato, the channels,
// clamping, and last the envelope and noise clocks. Levels stay logarithmic until a final lookup
// makes them linear. The lookup tables are shared by all chips and are built by the first create,
// so create has to come before any other call.
constexpr int kWaveLen = 1024;
constexpr int kLinearLen = 6144;      // any index at or beyond this is silence
// One attenuation unit spans 16 entries of the linear table, so 384 * 16 = 6144 is exactly
// kLinearLen, where silence begins.
constexpr int kQuiet = 384;            // total attenuation from which an operator is silent
constexpr uint32_t kEnvOverflow = 65536;
// The tremolo counter keeps its table position in the top 8 bits and a 24-bit fraction below; it
// wraps at the table's 210 entries, not at 256.
constexpr uint32_t kTremoloWrap = 210u << 24;

// The order matters: key_off treats any state above EG_RELEASE as still sounding, and zeroed
// memory means off.
enum { EG_OFF = 0, EG_RELEASE = 1, EG_SUSTAIN = 2, EG_DECAY = 3, EG_ATTACK = 4 };
// Separate bits let a note be held by several sources at once; it is released when the last of
// them lets go.
enum { KEY_REG = 1, KEY_RHYTHM = 2, KEY_CSM = 4 };

struct opl_slot {
  // Adding ksr (at most 15) to these gives an index into the rate tables: at most 76 + 15 = 91,
  // inside their 96 entries. Rate 0 stays below 16, where envelopes stand still.
  uint32_t ar, dr, rr;        // 0, or 16 + 4 * rate
  uint8_t ksr_shift;          // 0 (KSR set) or 2
  uint8_t ksl_shift;          // 31 (KSL 0) or 3 - KSL
  uint8_t ksr;                // key code >> ksr_shift
  uint8_t mul;                // twice the frequency multiple
  uint32_t phase;             // 16.16
  uint32_t incr;
  uint8_t fb_shift;           // operator 1: 0 or FB + 7
  uint8_t connection;         // operator 1: 0 = FM (into the carrier), 1 = additive
  int32_t prev[2];            // operator 1: last two outputs, oldest first
  uint8_t sus_hold;           // 0x20 or 0
  uint8_t state;
  uint32_t tl;                // TL * 4
  // The shift applies to the channel's key-scale level alone, not to tl.
  int32_t tll;                // tl + channel key-scale level >> ksl_shift
  int32_t att;                // envelope attenuation 0..511
  // This is the only envelope value synthesis reads, so whoever changes tll or att must recompute
  // it.
  int32_t base_att;           // tll + att
  uint32_t sl;
  // Cached lookups for ar, dr and rr plus ksr; they go stale unless recalculated when either part
  // changes.
  uint8_t a_shift, a_row, d_shift, d_row, r_shift, r_row;
  uint32_t key;               // key-on sources
  uint32_t am_mask;
  uint8_t vib;
  uint32_t wave;              // waveform * 1024
  uint32_t eg_mask;           // the current phase's rate: acts when (tick & mask) == 0
  uint8_t eg_shift, eg_row;
};

// Two operators sharing one frequency: slot[0] modulates or adds to slot[1], and alone holds the
// feedback and connection settings.
struct opl_channel {
  opl_slot slot[2];
  uint32_t block_fnum;        // block in bits 10-12, F-number in bits 0-9
  uint32_t base_incr;
  uint32_t ksl;
  uint8_t kcode;
};

struct opl_chip {
  opl_channel ch[9];
  uint32_t eg_count;
  uint32_t eg_timer;
  uint32_t eg_step;
  uint32_t eg_overflow;
  uint8_t rhythm;
  // Phase steps for block 7; lower blocks shift them right. They depend on clock and output rate,
  // so each chip has its own.
  uint32_t fnum_table[1024];
  uint8_t am_depth;           // 0x80 or 0
  uint8_t vib_depth;          // 8 or 0
  uint32_t am_counter, am_step, vib_counter, vib_step;
  uint32_t noise_reg, noise_phase, noise_step;
  uint8_t wave_sel;
  int32_t timer_period[2];
  uint8_t timer_on[2];
  ym3812_timer_handler timer_handler;
  int timer_param;
  ym3812_irq_handler irq_handler;
  int irq_param;
  ym3812_update_handler update_handler;
  int update_param;
  uint8_t type;
  uint8_t address;
  uint8_t status;
  uint8_t status_mask;
  uint8_t mode;
  int32_t clock, rate;
  double freqbase;
  double timer_base;
};

// ---- shared tables -----------------------------------------------------------------

// Entries from kLinearLen on are 0, so that every index an operator can form
// (attenuation below 384, times 16, plus a wave entry up to 6144) reads silence there.
constexpr int kLinearPadded = kQuiet * 16 + kLinearLen;
int16_t opl_linear_table[kLinearPadded];
// Each entry is twice a logarithmic attenuation, with the sign in bit 0, matching the positive and
// negative pairs in the linear table.
uint16_t opl_wave_table[4 * kWaveLen];
uint32_t opl_ksl_table[128];
uint32_t opl_sustain_table[16];
// Each row covers eight successive envelope steps, so uneven rows give average speeds between
// whole increments. Row 14 freezes the envelope and row 13 is used only for the fastest attacks.
const uint8_t kOplEnvIncrements[15 * 8] = {
    0, 1, 0, 1, 0, 1, 0, 1,  0, 1, 0, 1, 1, 1, 0, 1,  0, 1, 1, 1, 0, 1, 1, 1,
    0, 1, 1, 1, 1, 1, 1, 1,  1, 1, 1, 1, 1, 1, 1, 1,  1, 1, 1, 2, 1, 1, 1, 2,
    1, 2, 1, 2, 1, 2, 1, 2,  1, 2, 2, 2, 1, 2, 2, 2,  2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 4, 2, 2, 2, 4,  2, 4, 2, 4, 2, 4, 2, 4,  2, 4, 4, 4, 2, 4, 4, 4,
    4, 4, 4, 4, 4, 4, 4, 4,  8, 8, 8, 8, 8, 8, 8, 8,  0, 0, 0, 0, 0, 0, 0, 0,
};
uint8_t opl_rate_shift[96];
uint8_t opl_rate_row[96];
const uint8_t kOplMultipliers[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
uint8_t opl_tremolo_table[210];
int8_t opl_vibrato_table[128];
// Turns the low five bits of an operator register into channel * 2 + operator; -1 marks addresses
// with no operator.
const int kOplSlotMap[32] = {0,  2,  4,  1,  3,  5,  -1, -1, 6,  8,  10, 7,  9,  11, -1, -1,
                              12, 14, 16, 13, 15, 17, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

void build_tables() {
  for (int x = 0; x < 256; x++) {
    // For x = 0, m is 65358, n becomes 4084 after the shift and rounding, and the first pair is
    // 4084 and -4084. Each further block of 512 entries halves the magnitude, so entry 512 is
    // 2042.
    int32_t m = int32_t(std::floor(65536.0 / std::pow(2.0, (x + 1) / 256.0)));
    int32_t n = m >> 4;
    n = (n + 1) >> 1;
    n <<= 1;
    opl_linear_table[2 * x] = int16_t(n);
    opl_linear_table[2 * x + 1] = int16_t(-n);
    for (int i = 1; i < 12; i++) {
      opl_linear_table[2 * x + 512 * i] = int16_t(n >> i);
      opl_linear_table[2 * x + 1 + 512 * i] = int16_t(-(n >> i));
    }
  }
  for (int i = 0; i < kWaveLen; i++) {
    // Sampling at odd half steps keeps the sine away from zero, so the logarithm stays finite.
    // Entry 0 comes out as 4274 and the peak at entry 256 as 0.
    double s = std::sin((2 * i + 1) * 3.14159265358979323846 / 1024.0);
    double o = 256.0 * std::log2(1.0 / std::fabs(s));
    int32_t n = int32_t(2.0 * o);
    n = (n + 1) >> 1;
    opl_wave_table[i] = uint16_t(2 * n + (s < 0 ? 1 : 0));
  }
  // The other three waveforms are cut from the finished sine, so this must follow the loop above:
  // the positive half then silence, the positive half repeated, and the rising quarter alternating
  // with silence.
  for (int i = 0; i < kWaveLen; i++) {
    opl_wave_table[kWaveLen + i] = (i & 512) ? kLinearLen : opl_wave_table[i];
    opl_wave_table[2 * kWaveLen + i] = opl_wave_table[i & 511];
    opl_wave_table[3 * kWaveLen + i] = (i & 256) ? kLinearLen : opl_wave_table[i & 255];
  }
  static const int ksl_base[16] = {0,   96,  128, 148, 160, 172, 180, 188,
                                   192, 200, 204, 208, 212, 216, 220, 224};
  for (int block = 0; block < 8; block++)
    for (int j = 0; j < 16; j++) {
      // Each block down takes off 32, and negative results become 0: block 6 with j = 1 gives 96 -
      // 32 = 64, while block 0 gives 0 throughout.
      int v = ksl_base[j] - 32 * (7 - block);
      opl_ksl_table[block * 16 + j] = uint32_t(v > 0 ? v : 0);
    }
  for (int i = 0; i < 15; i++) opl_sustain_table[i] = uint32_t(16 * i);
  // The last level breaks the pattern: 496 instead of 240, so decay runs almost to the 511 limit.
  opl_sustain_table[15] = 496;
  for (int i = 0; i < 96; i++) {
    if (i < 16) {
      opl_rate_shift[i] = 0;
      opl_rate_row[i] = 14 * 8;
    } else if (i < 64) {
      // Every four indexes double the speed, and the row gives the quarter steps between. Index 37
      // gives shift 7 and row offset 8, so the envelope acts on every 128th tick.
      opl_rate_shift[i] = uint8_t(12 - (i - 16) / 4);
      opl_rate_row[i] = uint8_t(((i - 16) % 4) * 8);
    } else if (i < 76) {
      opl_rate_shift[i] = 0;
      opl_rate_row[i] = uint8_t((i - 64) * 8);
    } else {
      opl_rate_shift[i] = 0;
      opl_rate_row[i] = 12 * 8;
    }
  }
  // The runs add up to 7 + 100 + 3 + 100 = 210, exactly filling the table.
  int k = 0;
  for (int i = 0; i < 7; i++) opl_tremolo_table[k++] = 0;
  for (int v = 1; v <= 25; v++)
    for (int i = 0; i < 4; i++) opl_tremolo_table[k++] = uint8_t(v);
  for (int i = 0; i < 3; i++) opl_tremolo_table[k++] = 26;
  for (int v = 25; v >= 1; v--)
    for (int i = 0; i < 4; i++) opl_tremolo_table[k++] = uint8_t(v);
  for (int n = 0; n < 8; n++)
    for (int d = 0; d < 2; d++) {
      // The offset grows with the top three F-number bits and is halved at shallow depth. For n =
      // 7 the deep cycle is 7, 3, 0, -3, -7, -3, 0, 3 and the shallow one starts from 3.
      int p = d ? n : n >> 1;
      const int steps[8] = {p, p >> 1, 0, -(p >> 1), -p, -(p >> 1), 0, p >> 1};
      for (int s = 0; s < 8; s++) opl_vibrato_table[16 * n + 8 * d + s] = int8_t(steps[s]);
    }
}

// ---- process-wide state ------------------------------------------------------------

opl_chip *g_chips[YM3812_MAX_CHIPS];
int g_chip_count;   // chips made by the last successful create
int g_live_chips;   // chips holding the shared tables
bool g_tables_ready;
uint32_t g_vib_index;  // vibrato index of the last computed sample

opl_chip *chip_at(int chip) {
  // A bad number and a chip that was not created both give null, which the interface functions
  // turn into doing nothing or returning 0.
  if (chip < 0 || chip >= YM3812_MAX_CHIPS) return nullptr;
  return g_chips[chip];
}

// ---- status and IRQ ----------------------------------------------------------------

void status_set(opl_chip *c, uint8_t bits) {
  c->status |= bits;
  // Bit 7 is the interrupt line. The handler hears only its change from low to high, so further
  // flags while it is high make no new call.
  if (!(c->status & 0x80) && (c->status & c->status_mask)) {
    c->status |= 0x80;
    if (c->irq_handler) c->irq_handler(c->irq_param, 1);
  }
}

void status_clear(opl_chip *c, uint8_t bits) {
  c->status &= uint8_t(~bits);
  // The line drops only when no unmasked flag remains; clearing one of two pending flags leaves it
  // high.
  if ((c->status & 0x80) && !(c->status & c->status_mask)) {
    c->status &= 0x7F;
    if (c->irq_handler) c->irq_handler(c->irq_param, 0);
  }
}

void status_mask(opl_chip *c, uint8_t mask) {
  c->status_mask = mask;
  // Passing no bits merely re-evaluates the line: the first call raises it if a pending flag was
  // just unmasked, the second drops it if all were masked. At most one has an effect.
  status_set(c, 0);
  status_clear(c, 0);
}

// ---- operator parameters -----------------------------------------------------------

// Picks the rate of the operator's current envelope phase; an operator that is off or
// held in sustain gets a mask that skips it on every tick but tick 0.
inline void eg_select_rate(opl_slot &s) {
  // Must be called again after any change to the state, the cached rates or sus_hold, since
  // envelope_step relies on these copies.
  uint8_t shift = 0, row = 0;
  bool busy = true;
  switch (s.state) {
    case EG_ATTACK: shift = s.a_shift; row = s.a_row; break;
    case EG_DECAY: shift = s.d_shift; row = s.d_row; break;
    case EG_SUSTAIN:
      if (s.sus_hold) busy = false;
      shift = s.r_shift;
      row = s.r_row;
      break;
    case EG_RELEASE: shift = s.r_shift; row = s.r_row; break;
    default: busy = false; break;
  }
  s.eg_shift = shift;
  s.eg_row = row;
  s.eg_mask = busy ? (1u << shift) - 1 : ~0u;
}

inline void calc_attack(opl_slot &s) {
  // At 78 and above the increment is 8, which takes any attenuation to 0 in one tick. Rate 15
  // gives ar = 76, so it needs ksr of at least 2 to get there.
  uint32_t idx = s.ar + s.ksr;
  if (idx < 78) {
    s.a_shift = opl_rate_shift[idx];
    s.a_row = opl_rate_row[idx];
  } else {
    s.a_shift = 0;
    s.a_row = 13 * 8;
  }
}
inline void calc_decay(opl_slot &s) {
  uint32_t idx = s.dr + s.ksr;
  s.d_shift = opl_rate_shift[idx];
  s.d_row = opl_rate_row[idx];
}
inline void calc_release(opl_slot &s) {
  uint32_t idx = s.rr + s.ksr;
  s.r_shift = opl_rate_shift[idx];
  s.r_row = opl_rate_row[idx];
}

void refresh_frequency(opl_channel &ch, opl_slot &s) {
  s.incr = ch.base_incr * s.mul;
  uint8_t k = uint8_t(ch.kcode >> s.ksr_shift);
  // The multiple can change without the key code, so the step is always recomputed but the three
  // rates only when their index moves.
  if (k != s.ksr) {
    s.ksr = k;
    calc_attack(s);
    calc_decay(s);
    calc_release(s);
    eg_select_rate(s);
  }
}

inline void key_on(opl_slot &s, uint32_t source) {
  // Only the first source restarts the note. att is left alone, so a retriggered attack climbs
  // from the current level instead of from silence.
  if (!s.key) {
    s.phase = 0;
    s.state = EG_ATTACK;
    eg_select_rate(s);
  }
  s.key |= source;
}

inline void key_off(opl_slot &s, uint32_t source) {
  if (s.key) {
    s.key &= ~source;
    // An operator already releasing or off keeps its state, so a late key-off does not restart
    // anything.
    if (!s.key && s.state > EG_RELEASE) {
      s.state = EG_RELEASE;
      eg_select_rate(s);
    }
  }
}

void set_block_fnum(opl_chip *c, opl_channel &ch, uint32_t bn) {
  // Everything below depends on the block, the F-number and the mode bit alone. Returning early
  // also means that a mode change reaches kcode only with the next different frequency.
  if (ch.block_fnum == bn) return;
  ch.block_fnum = bn;
  uint32_t block = (bn >> 10) & 7;
  // The index is the block and the top four F-number bits. Block 4 with F-number 580 gives 4 * 16
  // + 9 = 73; kcode is then 9, or 8 when mode bit 0x40 selects bit 8 instead of bit 9.
  ch.ksl = opl_ksl_table[(bn >> 6) & 127];
  ch.base_incr = c->fnum_table[bn & 1023] >> (7 - block);
  uint32_t bit = (c->mode & 0x40) ? (bn >> 8) & 1 : (bn >> 9) & 1;
  ch.kcode = uint8_t(block * 2 + bit);
  for (opl_slot &s : ch.slot) {
    s.tll = int32_t(s.tl + (ch.ksl >> s.ksl_shift));
    s.base_att = s.tll + s.att;
    refresh_frequency(ch, s);
  }
}

void write_rhythm(opl_chip *c, uint8_t v) {
  c->am_depth = v & 0x80;
  // 8 selects the deep half of each 16-entry vibrato group, and is simply ORed into the index.
  c->vib_depth = (v & 0x40) ? 8 : 0;
  c->rhythm = v & 0x3F;
  opl_slot &bd1 = c->ch[6].slot[0], &bd2 = c->ch[6].slot[1];
  opl_slot &hh = c->ch[7].slot[0], &sd = c->ch[7].slot[1];
  opl_slot &tom = c->ch[8].slot[0], &cym = c->ch[8].slot[1];
  if (v & 0x20) {
    auto set = [](opl_slot &s, bool on) {
      on ? key_on(s, KEY_RHYTHM) : key_off(s, KEY_RHYTHM);
    };
    set(bd1, v & 0x10);
    set(bd2, v & 0x10);
    set(sd, v & 0x08);
    set(tom, v & 0x04);
    set(cym, v & 0x02);
    set(hh, v & 0x01);
  } else {
    // Leaving rhythm mode withdraws only the rhythm source, so notes also keyed through their
    // channel registers play on.
    key_off(bd1, KEY_RHYTHM);
    key_off(bd2, KEY_RHYTHM);
    key_off(hh, KEY_RHYTHM);
    key_off(sd, KEY_RHYTHM);
    key_off(tom, KEY_RHYTHM);
    key_off(cym, KEY_RHYTHM);
  }
}

void write_timer_control(opl_chip *c, uint8_t v) {
  // With bit 7 set the write only clears flags; the masks and timer run bits in the same byte are
  // ignored.
  if (v & 0x80) {
    status_clear(c, 0x77);
    return;
  }
  // A set bit here both clears its flag and disables it: 0x40 clears flag 0x40 and leaves a mask
  // of 0x38.
  status_clear(c, v & 0x70);
  status_mask(c, uint8_t(~v & 0x78));
  uint8_t t2 = (v >> 1) & 1;
  // The handler is told only when a run bit changes, with 0.0 meaning stop. Rewriting the same bit
  // does not restart a running timer.
  if (t2 != c->timer_on[1]) {
    c->timer_on[1] = t2;
    if (c->timer_handler)
      c->timer_handler(c->timer_param + 1, t2 ? c->timer_period[1] * c->timer_base : 0.0);
  }
  uint8_t t1 = v & 1;
  if (t1 != c->timer_on[0]) {
    c->timer_on[0] = t1;
    if (c->timer_handler)
      c->timer_handler(c->timer_param + 0, t1 ? c->timer_period[0] * c->timer_base : 0.0);
  }
}

void write_register(opl_chip *c, int r, int vv) {
  uint8_t v = uint8_t(vv);
  r &= 0xFF;
  if (r < 0x20) {
    switch (r) {
      case 0x01:
        if (c->type & 1) c->wave_sel = v & 0x20;
        break;
      // Periods count units of timer_base, 72 clocks each. Value 0 gives 1024 units, or 20.48 ms
      // at a clock of 3.6 MHz. The new period is used when the timer next starts or expires.
      case 0x02: c->timer_period[0] = (256 - v) * 4; break;
      case 0x03: c->timer_period[1] = (256 - v) * 16; break;
      case 0x04: write_timer_control(c, v); break;
      case 0x08: c->mode = v; break;
      default: break;
    }
    return;
  }
  if (r >= 0xA0 && r < 0xC0) {
    if (r == 0xBD) {
      write_rhythm(c, v);
      return;
    }
    int n = r & 15;
    if (n > 8) return;
    opl_channel &ch = c->ch[n];
    if (r < 0xB0) {
      set_block_fnum(c, ch, (ch.block_fnum & 0x1F00) | v);
    } else {
      // The frequency is set before the key bit is handled, so a new note's attack already uses
      // the rates of its new key code.
      set_block_fnum(c, ch, (uint32_t(v & 0x1F) << 8) | (ch.block_fnum & 0xFF));
      if (v & 0x20) {
        key_on(ch.slot[0], KEY_REG);
        key_on(ch.slot[1], KEY_REG);
      } else {
        key_off(ch.slot[0], KEY_REG);
        key_off(ch.slot[1], KEY_REG);
      }
    }
    return;
  }
  if (r >= 0xC0 && r < 0xE0) {
    int n = r & 15;
    if (n > 8) return;
    opl_slot &s = c->ch[n].slot[0];
    int fb = (v >> 1) & 7;
    // Feedback settings 1 to 7 become shifts of 8 to 14, applied before a fixed right shift by 16.
    // The largest sum, 8168, then moves the phase by 31 positions at setting 1 and 2042 at setting
    // 7.
    s.fb_shift = uint8_t(fb ? fb + 7 : 0);
    s.connection = v & 1;
    return;
  }
  int slot = kOplSlotMap[r & 0x1F];
  if (slot < 0) return;
  opl_channel &ch = c->ch[slot / 2];
  opl_slot &s = ch.slot[slot & 1];
  switch (r & 0xE0) {
    case 0x20:
      s.mul = kOplMultipliers[v & 15];
      s.ksr_shift = (v & 0x10) ? 0 : 2;
      s.sus_hold = v & 0x20;
      // Needed here because sus_hold can freeze or free an operator already in sustain, and
      // refresh_frequency reselects the rate only if ksr changes.
      eg_select_rate(s);
      s.vib = v & 0x40;
      s.am_mask = (v & 0x80) ? ~0u : 0u;
      refresh_frequency(ch, s);
      break;
    case 0x40:
      // KSL 1, 2 and 3 shift by 2, 1 and 0. A shift of 31 wipes out the level, which is at most
      // 224.
      s.ksl_shift = uint8_t((v >> 6) ? 3 - (v >> 6) : 31);
      s.tl = uint32_t(v & 0x3F) * 4;
      s.tll = int32_t(s.tl + (ch.ksl >> s.ksl_shift));
      s.base_att = s.tll + s.att;
      break;
    case 0x60:
      s.ar = (v >> 4) ? 16 + 4 * uint32_t(v >> 4) : 0;
      s.dr = (v & 15) ? 16 + 4 * uint32_t(v & 15) : 0;
      calc_attack(s);
      calc_decay(s);
      eg_select_rate(s);
      break;
    case 0x80:
      s.sl = opl_sustain_table[v >> 4];
      s.rr = (v & 15) ? 16 + 4 * uint32_t(v & 15) : 0;
      calc_release(s);
      eg_select_rate(s);
      break;
    case 0xE0:
      // While waveform selection is off the write is dropped, not kept for later.
      if (c->wave_sel) s.wave = uint32_t(v & 3) * kWaveLen;
      break;
    default: break;
  }
}

// ---- synthesis ---------------------------------------------------------------------

inline int32_t op_calc(uint32_t phase, int32_t env, int32_t pm, uint32_t wave) {
  // Adding logarithms stands in for multiplying wave by level. An attenuation of 32 adds 512,
  // which halves the output: the sine peak gives 2042 instead of 4084. pm counts whole wave
  // positions, and the mask wraps negative offsets too.
  uint32_t idx = uint32_t(env) * 16 +
                 uint32_t(opl_wave_table[wave + (((phase >> 16) + uint32_t(pm)) & 1023)]);
  return opl_linear_table[idx];
}

inline int32_t direct_calc(int32_t env, uint32_t wave, uint32_t index) {
  // The rhythm sounds pass a wave position directly; nothing wraps it, so it must be below 1024.
  uint32_t idx = uint32_t(env) * 16 + uint32_t(opl_wave_table[wave + index]);
  return opl_linear_table[idx];
}

inline int32_t total_att(const opl_slot &s, uint32_t am) {
  return s.base_att + int32_t(am & s.am_mask);
}

__attribute__((always_inline)) inline void melodic(opl_channel &ch, uint32_t am, int32_t &out) {
  opl_slot &m = ch.slot[0];
  opl_slot &c = ch.slot[1];
  int32_t pm = 0;
  // The sum must be taken before the history shifts. After the shift prev[0] is the modulator's
  // previous output, so the carrier is modulated one sample late.
  int32_t s = m.prev[0] + m.prev[1];
  m.prev[0] = m.prev[1];
  if (m.connection) out += m.prev[0];
  else pm += m.prev[0];
  // A silent modulator records 0, so its feedback dies out within two samples.
  m.prev[1] = 0;
  int32_t e = total_att(m, am);
  if (e < kQuiet) {
    // Multiplying instead of shifting left keeps negative sums well defined.
    int32_t fb = m.fb_shift ? (s * (1 << m.fb_shift)) >> 16 : 0;
    m.prev[1] = op_calc(m.phase, e, fb, m.wave);
  }
  e = total_att(c, am);
  if (e < kQuiet) out += op_calc(c.phase, e, pm, c.wave);
}

__attribute__((always_inline)) inline void envelope_step(opl_slot &s, uint32_t t) {
  if (t & s.eg_mask) return;
  // The three tick bits just above the mask step through the row, one entry for each time the
  // envelope acts.
  const int32_t inc = kOplEnvIncrements[s.eg_row + ((t >> s.eg_shift) & 7)];
  switch (s.state) {
    case EG_ATTACK:
      // ~att is -att - 1, so the fall slows as it nears 0: with inc 4, 511 goes to 255. The right
      // shift rounds down, so any nonzero increment moves at least one unit and the attack always
      // ends.
      s.att += (inc * ~s.att) >> 3;
      if (s.att <= 0) {
        s.att = 0;
        s.state = EG_DECAY;
        eg_select_rate(s);
      }
      break;
    case EG_DECAY:
      s.att += inc;
      if (uint32_t(s.att) >= s.sl) {
        s.state = EG_SUSTAIN;
        eg_select_rate(s);
      }
      break;
    case EG_SUSTAIN:
      // Without the hold, sustain keeps fading at the release rate but stops at 511 without
      // turning off.
      if (s.sus_hold) break;
      s.att += inc;
      if (s.att > 511) s.att = 511;
      break;
    case EG_RELEASE:
      s.att += inc;
      if (s.att > 510) {
        s.att = 511;
        s.state = EG_OFF;
        eg_select_rate(s);
      }
      break;
    default: break;
  }
  s.base_att = s.tll + s.att;
}

// Phase step of one channel's operators, with vibrato.
__attribute__((always_inline)) inline void advance_phase(const opl_chip *c, opl_channel &ch,
                                                         uint32_t vib_index) {
  opl_slot &m = ch.slot[0], &k = ch.slot[1];
  if (m.vib | k.vib) {
    // Both operators of a channel share the vibrato offset of its frequency.
    int32_t o = opl_vibrato_table[vib_index + 16 * ((ch.block_fnum & 0x380) >> 7)];
    if (o) {
      // The offset is added to block and F-number together, so a carry moves into the next block:
      // block 3, F-number 1022 plus 7 becomes block 4, F-number 5. Nonzero offsets need an
      // F-number of at least 128, so there is no borrow.
      uint32_t n = ch.block_fnum + uint32_t(o);
      uint32_t base = c->fnum_table[n & 1023] >> (7 - ((n & 0x1C00) >> 10));
      m.phase += m.vib ? base * m.mul : m.incr;
      k.phase += k.vib ? base * k.mul : k.incr;
      return;
    }
  }
  m.phase += m.incr;
  k.phase += k.incr;
}

// The rest of the per-sample step: envelopes and noise (phases advance right after each
// channel has been computed, which gives the same result as advancing them here).
__attribute__((always_inline)) inline void advance_chip(opl_chip *c) {
  c->eg_timer += c->eg_step;
  // The envelope runs at clock / 72, not at the output rate, so a sample can take no tick or
  // several. With a ratio of 1.5, successive samples after a reset take 1 and 2 ticks.
  while (c->eg_timer >= c->eg_overflow) {
    c->eg_timer -= c->eg_overflow;
    uint32_t t = ++c->eg_count;
    // Operators in order; those that are off or held in sustain do nothing.
    for (int i = 0; i < 9; i++) {
      envelope_step(c->ch[i].slot[0], t);
      envelope_step(c->ch[i].slot[1], t);
    }
  }
  c->noise_phase += c->noise_step;
  uint32_t shifts = c->noise_phase >> 16;
  c->noise_phase &= 0xFFFF;
  uint32_t reg = c->noise_reg;
  while (shifts--) {
    // The feedback bits go in before the shift, keeping the register to 23 bits. A zero register
    // would stay zero, so reset seeds it with 1.
    if (reg & 1) reg ^= 0x800302;
    reg >>= 1;
  }
  c->noise_reg = reg;
}

void rhythm(opl_chip *c, uint32_t am, int32_t &out) {
  const uint32_t noise = c->noise_reg & 1;
  // Bass drum: channel 6 as a melodic channel whose additive path is dropped, doubled.
  opl_channel &bd = c->ch[6];
  {
    opl_slot &m = bd.slot[0];
    opl_slot &car = bd.slot[1];
    int32_t pm = 0;
    int32_t s = m.prev[0] + m.prev[1];
    m.prev[0] = m.prev[1];
    if (!m.connection) pm += m.prev[0];
    m.prev[1] = 0;
    int32_t e = total_att(m, am);
    if (e < kQuiet) {
      int32_t fb = m.fb_shift ? (s * (1 << m.fb_shift)) >> 16 : 0;
      m.prev[1] = op_calc(m.phase, e, fb, m.wave);
    }
    e = total_att(car, am);
    if (e < kQuiet) out += 2 * op_calc(car.phase, e, pm, car.wave);
  }
  opl_slot &hh = c->ch[7].slot[0];
  opl_slot &sd = c->ch[7].slot[1];
  opl_slot &tom = c->ch[8].slot[0];
  opl_slot &cym = c->ch[8].slot[1];
  const uint32_t a = hh.phase, cp = cym.phase;
  // Hi-hat and cymbal share these two bits, mixed from the phases of both operators, so changing
  // either one's frequency alters both sounds.
  const uint32_t r1 = (((a >> 18) ^ (a >> 23)) | (a >> 19)) & 1;
  const uint32_t r2 = ((cp >> 19) ^ (cp >> 21)) & 1;
  int32_t e = total_att(hh, am);
  if (e < kQuiet) {
    uint32_t idx = (r1 | r2) ? 0x234 : 0xD0;
    // Noise swaps the position within the same half of the wave: 0x234 becomes 0x2D0 and 0xD0
    // becomes 0x34.
    if (noise) idx = (idx == 0x234) ? 0x2D0 : 0x34;
    out += 2 * direct_calc(e, hh.wave, idx);
  }
  e = total_att(sd, am);
  if (e < kQuiet) {
    // The snare takes its half of the wave from the hi-hat's phase, not its own; noise then flips
    // between 0x200 and 0x300, or 0x100 and 0.
    uint32_t idx = ((a >> 24) & 1) ? 0x200 : 0x100;
    if (noise) idx ^= 0x100;
    out += 2 * direct_calc(e, sd.wave, idx);
  }
  e = total_att(tom, am);
  if (e < kQuiet) out += 2 * op_calc(tom.phase, e, 0, tom.wave);
  e = total_att(cym, am);
  if (e < kQuiet) out += 2 * direct_calc(e, cym.wave, (r1 | r2) ? 0x300 : 0x100);
}

void render(opl_chip *c, int16_t *buf, int samples) {
  const bool rhythm_mode = (c->rhythm & 0x20) != 0;
  const int melodic_channels = rhythm_mode ? 6 : 9;
  uint32_t vib_index = g_vib_index;
  for (int i = 0; i < samples; i++) {
    int32_t out = 0;
    c->am_counter += c->am_step;
    if (c->am_counter >= kTremoloWrap) c->am_counter -= kTremoloWrap;
    uint32_t am = opl_tremolo_table[c->am_counter >> 24];
    // Shallow tremolo is a quarter of the deep one, so its peak is 26 >> 2 = 6.
    if (!c->am_depth) am >>= 2;
    c->vib_counter += c->vib_step;
    vib_index = ((c->vib_counter >> 24) & 7) | c->vib_depth;

    for (int n = 0; n < melodic_channels; n++) {
      melodic(c->ch[n], am, out);
      advance_phase(c, c->ch[n], vib_index);
    }
    if (rhythm_mode) {
      rhythm(c, am, out);
      // These phases move only after all rhythm sounds are computed, because the sounds read one
      // another's phases.
      for (int n = 6; n < 9; n++) advance_phase(c, c->ch[n], vib_index);
    }

    buf[i] = mix_clamp16(out);
    advance_chip(c);
  }
  g_vib_index = vib_index;
}

void destroy_chip(int i) {
  // Skipping empty entries keeps the live count right when this is called twice for one chip.
  if (!g_chips[i]) return;
  free(g_chips[i]);
  g_chips[i] = nullptr;
  g_live_chips--;
}

}  // namespace

// ---- interface ---------------------------------------------------------------------

void ym3812_reset(int chip) {
  opl_chip *c = chip_at(chip);
  if (!c) return;
  c->eg_timer = 0;
  c->eg_count = 0;
  c->noise_reg = 1;
  // Mode is cleared before the register writes below so that they derive their key codes from the
  // default bit.
  c->mode = 0;
  status_clear(c, 0x7F);
  write_register(c, 0x01, 0);
  write_register(c, 0x02, 0);
  write_register(c, 0x03, 0);
  write_register(c, 0x04, 0);
  for (int r = 0xFF; r >= 0x20; r--) write_register(c, r, 0);
  for (opl_channel &ch : c->ch)
    for (opl_slot &s : ch.slot) {
      // Selection was switched off above, so the zero writes to the waveform registers had no
      // effect and the field must be cleared directly.
      s.wave = 0;
      // Zeroing the registers only moves sounding operators to release; this silences them at
      // once.
      s.state = EG_OFF;
      s.att = 511;
      s.base_att = s.tll + s.att;
      eg_select_rate(s);
    }
}

int ym3812_create(int chips, int clock, int rate) {
  // An existing set must be destroyed first; it is not replaced.
  if (g_chip_count != 0) return -1;
  if (chips < 0 || chips > YM3812_MAX_CHIPS) return -1;
  for (int i = 0; i < chips; i++) {
    if (g_live_chips == 0 && !g_tables_ready) {
      build_tables();
      g_tables_ready = true;
    }
    // Zeroed memory leaves the handlers null, so the reset below calls nobody. Handlers have to be
    // installed after create.
    opl_chip *c = static_cast<opl_chip *>(calloc(1, sizeof(opl_chip)));
    if (!c) {
      // A failed allocation undoes the chips already made, so create yields the full set or none.
      for (int j = 0; j < i; j++) destroy_chip(j);
      g_chip_count = 0;
      return -1;
    }
    g_chips[i] = c;
    g_live_chips++;
    c->type = 1;
    c->clock = clock;
    c->rate = rate;
    // Chip samples per output sample. A zero rate gives 0, which stops all the clocks and avoids
    // the division.
    c->freqbase = rate ? double(clock) / 72.0 / double(rate) : 0.0;
    const double f = c->freqbase;
    // The factor is half the true block 7 step because mul holds twice the multiple. At a ratio of
    // 1, F-number 1 with multiple 1 moves 8192 per sample, where 65536 is one wave position.
    for (int n = 0; n < 1024; n++) c->fnum_table[n] = uint32_t(n * 4096.0 * f);
    // In chip samples, tremolo moves one entry every 64, vibrato one every 1024, and noise once
    // each.
    c->am_step = uint32_t(f * 262144.0);
    c->vib_step = uint32_t(f * 16384.0);
    c->noise_step = uint32_t(f * 65536.0);
    c->eg_step = c->noise_step;
    c->eg_overflow = kEnvOverflow;
    c->timer_base = clock ? 72.0 / double(clock) : 0.0;
    // Reset finds the chip through g_chips and reads its frequency table, so both must be in place
    // first.
    ym3812_reset(i);
  }
  g_chip_count = chips;
  return 0;
}

int ym3812_destroy() {
  int previous = g_chip_count;
  for (int i = 0; i < YM3812_MAX_CHIPS; i++) destroy_chip(i);
  g_chip_count = 0;
  if (g_live_chips == 0) g_tables_ready = false;  // rebuilt by the next create
  return previous;
}

int ym3812_chip_count() { return g_chip_count; }

int ym3812_write(int chip, int a0, int value) {
  opl_chip *c = chip_at(chip);
  if (!c) return 0;
  if (!(a0 & 1)) {
    c->address = uint8_t(value & 0xFF);
  } else {
    // Called before the register changes, giving the owner the chance to render pending samples
    // with the old settings.
    if (c->update_handler) c->update_handler(c->update_param, 0);
    write_register(c, c->address, value & 0xFF);
  }
  return c->status >> 7;
}

int ym3812_read(int chip) {
  opl_chip *c = chip_at(chip);
  if (!c) return 0;
  // Flags masked off are hidden from the reader though they stay set in status.
  return c->status & (0x80 | c->status_mask);
}

int ym3812_timer_over(int chip, int timer) {
  opl_chip *c = chip_at(chip);
  if (!c || timer < 0 || timer > 1) return 0;
  // The flags run opposite to the numbering: timer 0 sets 0x40 and timer 1 sets 0x20.
  status_set(c, timer ? 0x20 : 0x40);
  if (timer == 0 && (c->mode & 0x80)) {
    // A key-on and key-off with no sample between leaves idle operators in release at their
    // current level. Those held by another source are untouched.
    for (opl_channel &ch : c->ch)
      for (opl_slot &s : ch.slot) key_on(s, KEY_CSM);
    for (opl_channel &ch : c->ch)
      for (opl_slot &s : ch.slot) key_off(s, KEY_CSM);
  }
  // Rearms with the period now in the register, so a value written while the timer ran takes
  // effect here.
  if (c->timer_handler)
    c->timer_handler(c->timer_param + timer, c->timer_period[timer] * c->timer_base);
  return c->status >> 7;
}

void ym3812_update(int chip, int16_t *buffer, int samples) {
  opl_chip *c = chip_at(chip);
  if (!c || !buffer || samples <= 0) return;
  render(c, buffer, samples);
}

void ym3812_set_timer_handler(int chip, ym3812_timer_handler handler, int param) {
  if (opl_chip *c = chip_at(chip)) {
    c->timer_handler = handler;
    // The handler receives this value plus the timer number 0 or 1, so chips sharing a handler
    // need values at least two apart.
    c->timer_param = param;
  }
}

void ym3812_set_irq_handler(int chip, ym3812_irq_handler handler, int param) {
  if (opl_chip *c = chip_at(chip)) {
    c->irq_handler = handler;
    c->irq_param = param;
  }
}

void ym3812_set_update_handler(int chip, ym3812_update_handler handler, int param) {
  if (opl_chip *c = chip_at(chip)) {
    c->update_handler = handler;
    c->update_param = param;
  }
}
