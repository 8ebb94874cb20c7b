// YM2413 (OPLL) emulation: register logic, envelopes, operators, rhythm and resampling.
// Levels are attenuations in 0.1875 dB steps turned into linear amplitudes by one table;
// every per-sample operation is an integer lookup, add, multiply or shift.
#include "sound/ym2413/ym2413.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Produces FM sound from nine channels of two operator slots each, the last three of which can
// turn into five drums. ym2413_write_reg stores each byte and updates the values cached in the
// affected slots (phase step, level, envelope step), while calc_sample advances the LFOs, the
// noise and all slots and then sums the channels. ym2413_update and its stereo twin call it once
// per output sample, or at the chip's own rate with interpolation when quality is set. The lookup
// tables, clock and output rate are shared by the whole process, and ym2413_create sets them up
// before any slot can be refreshed.
constexpr uint32_t kPhaseMask = (1u << 18) - 1;  // operator phase: 18 bits
constexpr uint32_t kEnvFull = 1u << 22;          // envelope phase range
// 2^22 >> 15 is 128, so a phase below kEnvFull gives levels 0..127 of 0.375 dB each.
constexpr int kEnvShift = 15;                    // envelope phase -> 7-bit level
constexpr uint32_t kNativeRate = 49716;          // chip rate at 3579545 Hz, by convention

enum { EG_READY, EG_ATTACK, EG_DECAY, EG_SUSHOLD, EG_SUSTAIN, EG_RELEASE, EG_FINISH };

// Slots of the rhythm section.
enum { SLOT_BD1 = 12, SLOT_BD2 = 13, SLOT_HH = 14, SLOT_SD = 15, SLOT_TOM = 16, SLOT_CYM = 17 };

// The step, level and wave fields are caches derived from the patch, pitch and volume; whoever
// changes one of those must run the matching update function or refresh. The patch pointer leads
// into the owning chip's bank, or to kNullPatch during a reset.
struct Slot {
  const ym2413_patch *patch;
  int32_t type;  // 0 modulator, 1 carrier (uses the volume as its total level)
  int32_t feedback;
  int32_t output[2];
  const uint16_t *sintbl;
  uint32_t phase, dphase, pgout;
  int32_t fnum, block, volume, sustain;
  uint32_t tll, rks;
  int32_t eg_mode;
  uint32_t eg_phase, eg_dphase, egout;
};

}  // namespace

// Holds pointers into itself through its slots, so a chip must not be copied by bytes.
struct ym2413_chip {
  uint32_t adr;
  int32_t out;
  // Times in units of 2^-31 s: the length of an output sample, the lead of the newest chip sample,
  // and the length of a chip sample.
  uint32_t realstep, oplltime, opllstep;
  int32_t prev, next;
  int32_t sprev[2], snext[2];
  // Entries 0-8 are the channels, 9-13 bass drum, high-hat, snare, tom and cymbal. Bit 1 feeds
  // out[0], bit 0 feeds out[1].
  uint32_t pan[16];
  uint8_t reg[64];
  // Key state as of the last update_key_status; the key functions compare against it to find
  // edges.
  int32_t slot_on_flag[18];
  uint32_t pm_phase;
  int32_t lfo_pm;
  uint32_t am_phase;
  int32_t lfo_am;
  uint32_t quality;
  uint32_t noise_seed;
  // 0-15 is an instrument; 16, 17 and 18 mark channels 6, 7 and 8 as running in rhythm mode.
  int32_t patch_number[9];
  int32_t key_status[9];
  Slot slot[18];
  // 19 instruments as pairs: modulator at 2n, carrier at 2n + 1. Pair 0 is the one registers 0-7
  // edit; pairs 16-18 are the drums.
  ym2413_patch patch[38];
  uint32_t spare[2];
  // A set bit mutes: 0-8 the channels, 9 high-hat, 10 cymbal, 11 tom, 12 snare, 13 bass drum.
  uint32_t mask;
};

namespace {

// ---- Built-in instruments (dump layout, two sets of 19) ---------------------------------
const uint8_t kDefaultDumps[2][19][8] = {
    {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x61, 0x61, 0x1E, 0x17, 0xF0, 0x7F, 0x07, 0x17},
        {0x13, 0x41, 0x0F, 0x0D, 0xCE, 0xF5, 0x43, 0x23},
        {0x03, 0x01, 0x9A, 0x04, 0xF3, 0xF4, 0x13, 0x23},
        {0x21, 0x61, 0x1D, 0x07, 0xFA, 0x64, 0x30, 0x28},
        {0x22, 0x21, 0x1E, 0x06, 0xF0, 0x76, 0x18, 0x28},
        {0x31, 0x02, 0x16, 0x05, 0x90, 0x71, 0x00, 0x10},
        {0x21, 0x61, 0x1D, 0x07, 0x82, 0x80, 0x10, 0x17},
        {0x23, 0x21, 0x2D, 0x16, 0xC0, 0x70, 0x07, 0x07},
        {0x61, 0x21, 0x1B, 0x06, 0x64, 0x65, 0x18, 0x18},
        {0x61, 0x61, 0x0C, 0x18, 0x85, 0xA0, 0x79, 0x07},
        {0x23, 0x21, 0x87, 0x11, 0xF0, 0xA4, 0x00, 0xF7},
        {0x97, 0xE1, 0x28, 0x07, 0xFF, 0xF3, 0x02, 0xF8},
        {0x61, 0x10, 0x0C, 0x05, 0xF2, 0xC4, 0x40, 0xC8},
        {0x01, 0x01, 0x56, 0x03, 0xB4, 0xB2, 0x23, 0x58},
        {0x61, 0x41, 0x89, 0x03, 0xF1, 0xF4, 0xF0, 0x13},
        {0x04, 0x21, 0x16, 0x00, 0xDF, 0xF8, 0xFF, 0xF8},
        {0x23, 0x32, 0x00, 0x00, 0xD8, 0xF7, 0xF8, 0xF7},
        {0x25, 0x18, 0x00, 0x00, 0xF8, 0xDA, 0xF8, 0x55},
    },
    {
        {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0x33, 0x01, 0x09, 0x0E, 0x94, 0x90, 0x40, 0x01},
        {0x13, 0x41, 0x0F, 0x0D, 0xCE, 0xD3, 0x43, 0x13},
        {0x01, 0x12, 0x1B, 0x06, 0xFF, 0xD2, 0x00, 0x32},
        {0x61, 0x61, 0x1B, 0x07, 0xAF, 0x63, 0x20, 0x28},
        {0x22, 0x21, 0x1E, 0x06, 0xF0, 0x76, 0x08, 0x28},
        {0x66, 0x21, 0x15, 0x00, 0x93, 0x94, 0x20, 0xF8},
        {0x21, 0x61, 0x1C, 0x07, 0x82, 0x81, 0x10, 0x17},
        {0x23, 0x21, 0x20, 0x1F, 0xC0, 0x71, 0x07, 0x47},
        {0x25, 0x31, 0x26, 0x05, 0x64, 0x41, 0x18, 0xF8},
        {0x17, 0x21, 0x28, 0x07, 0xFF, 0x83, 0x02, 0xF8},
        {0x97, 0x81, 0x25, 0x07, 0xCF, 0xC8, 0x02, 0x14},
        {0x21, 0x21, 0x54, 0x0F, 0x80, 0x7F, 0x07, 0x07},
        {0x01, 0x01, 0x56, 0x03, 0xD3, 0xB2, 0x43, 0x58},
        {0x31, 0x21, 0x0C, 0x03, 0x82, 0xC0, 0x40, 0x07},
        {0x21, 0x01, 0x0C, 0x03, 0xD4, 0xD3, 0x40, 0x84},
        {0x04, 0x21, 0x28, 0x00, 0xDF, 0xF8, 0xFF, 0xF8},
        {0x23, 0x22, 0x00, 0x00, 0xA8, 0xF8, 0xF8, 0xF8},
        {0x25, 0x18, 0x00, 0x00, 0xF8, 0xA9, 0xF8, 0x55},
    },
};

// Key-scale levels in dB, indexed by F-number / 32.
const double kKeyScale[16] = {0.0,   18.0,  24.0,  27.75, 30.0,  32.25, 33.75, 35.25,
                              36.0,  37.5,  38.25, 39.0,  39.75, 40.5,  41.25, 42.0};
// Frequency multipliers (×2).
const int32_t kMultiple[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Sustain levels as envelope phases.
const uint32_t kSustainLevel[16] = {
    0u << 18, 1u << 18, 2u << 18,  3u << 18,  4u << 18,  5u << 18,  6u << 18,  7u << 18,
    8u << 18, 9u << 18, 10u << 18, 11u << 18, 12u << 18, 13u << 18, 14u << 18, kEnvFull};

// ---- Shared tables ------------------------------------------------------------------------
// Group built once per clock (values do not depend on it).
int32_t g_pm_table[256];
// Tremolo as extra attenuation, 0..25 steps of 0.1875 dB, at most about 4.7 dB.
int32_t g_am_table[256];
// Four blocks of 256: positive amplitudes, zeros, negative amplitudes, zeros. A wave entry (up to
// 255, plus 512 when negative) and an egout (up to 255) can thus be added and looked up without a
// range check.
int16_t g_lin[1024];
uint16_t g_ar_adjust[128];
int32_t g_tll[16][8][64][4];
int32_t g_rks[2][8][2];
uint16_t g_full_sin[512];
uint16_t g_half_sin[512];
ym2413_patch g_default_patch[2][38];
// Group depending on the clock and the table rate.
uint32_t g_dphase[512][8][16];
uint32_t g_ar_inc[16][16];
uint32_t g_dr_inc[16][16];
uint32_t g_pm_dphase;
uint32_t g_am_dphase;

const ym2413_patch kNullPatch = {};

// Process-wide clock and output rate (those of the most recent create).
uint32_t g_clock = 0;
uint32_t g_rate = 0;
// What each group was last built for.
bool g_fixed_built = false;
uint32_t g_fixed_clock = 0;
bool g_rate_built = false;
uint32_t g_rate_clock = 0;
uint32_t g_rate_rate = 0;

// The order matters within the wave tables: a quarter sine is computed, mirrored, then copied with
// the sign offset, and the half sine is taken from the result. Decoding the default patches is
// part of this too.
void make_fixed_tables() {
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < 256; i++) {
    // Vibrato of 13.75 cents either way as a factor in 1/256 units, from 253 to 258.
    g_pm_table[i] = int32_t(std::pow(2.0, std::sin(2.0 * pi * i / 256) * 13.75 / 1200) * 256);
    g_am_table[i] = int32_t((std::sin(2.0 * pi * i / 256) + 1.0) * 12.8);
  }
  for (int i = 0; i < 256; i++) {
    // 32 steps are 6 dB: entry 32 is 1025, about half of 2047.
    g_lin[i] = i == 0 ? 2047 : int16_t(2047.0 * std::pow(10.0, -0.1875 * i / 20.0));
    g_lin[256 + i] = 0;
  }
  for (int i = 0; i < 512; i++) g_lin[512 + i] = int16_t(-g_lin[i]);
  // The logarithm has no value at 0, so the start of the attack is set by hand to 128, past the
  // 7-bit range; envelope_step clamps it to full attenuation.
  g_ar_adjust[0] = 128;
  for (int i = 1; i < 128; i++) {
    const double v = 127.0 - 128.0 * std::log(double(i)) / std::log(128.0);
    g_ar_adjust[i] = v > 0 ? uint16_t(v) : 0;  // truncation toward zero; negatives are 0
  }
  for (int f = 0; f < 16; f++)
    for (int b = 0; b < 8; b++)
      for (int tl = 0; tl < 64; tl++)
        for (int kl = 0; kl < 4; kl++) {
          // Key scaling loses 6 dB for each octave below block 7 and never goes negative. For f =
          // 15, b = 7, t is 42: KL 1 adds 10 / 0.375 = 26, KL 2 adds 56 and KL 3 adds 112 units of
          // 0.375 dB. TL itself counts 0.75 dB, hence the factor 2.
          const int32_t t = int32_t(kKeyScale[f] - 6.0 * (7 - b));
          int32_t v = 2 * tl;
          if (kl != 0 && t > 0) v += int32_t(double(t >> (3 - kl)) / 0.375);
          g_tll[f][b][tl][kl] = v;
        }
  for (int f = 0; f < 2; f++)
    for (int b = 0; b < 8; b++) {
      g_rks[f][b][0] = b >> 1;
      g_rks[f][b][1] = b * 2 + f;
    }
  for (int i = 0; i < 128; i++) {
    const double s = std::sin(2.0 * pi * i / 512);
    int32_t d = 255;
    if (s != 0.0) {
      // Sine as attenuation in 0.1875 dB steps, so multiplying by a level becomes an addition in
      // calc_mod and calc_car.
      d = int32_t(-20.0 * std::log10(s) / 0.1875);
      if (d > 254) d = 255;
    }
    g_full_sin[i] = uint16_t(d);
  }
  for (int i = 0; i < 128; i++) g_full_sin[255 - i] = g_full_sin[i];
  // Adding 512 moves the second half of the wave into the negative block of g_lin.
  for (int i = 0; i < 256; i++) g_full_sin[256 + i] = uint16_t(g_full_sin[i] + 512);
  for (int i = 0; i < 256; i++) g_half_sin[i] = g_full_sin[i];
  for (int i = 256; i < 512; i++) g_half_sin[i] = 255;
  for (int s = 0; s < 2; s++)
    for (int i = 0; i < 19; i++) ym2413_dump_to_patch(kDefaultDumps[s][i], &g_default_patch[s][2 * i]);
}

// Converts a value given for the native chip rate to the table rate.
uint32_t rate_adjust(long double x, uint32_t table_rate) {
  // At the native rate values are used as they stand, without rounding or clock scaling. Otherwise
  // they grow as the rate falls: at 3579545 Hz and 44100 a step of 1000 becomes 1127.
  if (table_rate == kNativeRate) return uint32_t(x);
  return uint32_t(x * (long double)g_clock / 72.0L / (long double)table_rate + 0.5L);
}

void make_rate_tables(uint32_t table_rate) {
  // kMultiple holds doubled factors, hence the shift by 2 rather than 1. F-number 290, block 4, ML
  // 1 gives (580 << 4) >> 2 = 2320; over 2^18 at 49716 Hz that is 440 Hz.
  for (int f = 0; f < 512; f++)
    for (int b = 0; b < 8; b++)
      for (int m = 0; m < 16; m++)
        g_dphase[f][b][m] = rate_adjust(((f * kMultiple[m]) << b) >> 2, table_rate);
  for (int ar = 0; ar < 16; ar++)
    for (int rks = 0; rks < 16; rks++) {
      // The key-scale rate raises the effective rate by a quarter of its value, capped at 15; the
      // low two bits refine the step.
      const int rm = ar + (rks >> 2) < 15 ? ar + (rks >> 2) : 15;
      const int rl = rks & 3;
      // Rate 0 never moves. Rate 15 needs no step because envelope_step ends that attack at once.
      g_ar_inc[ar][rks] = (ar == 0 || ar == 15) ? 0 : rate_adjust((3 * (rl + 4)) << (rm + 1), table_rate);
      // Rate 0 is tested first, as it could make the shift count -1. Rate 4 with rks 5 gives 5 <<
      // 4 = 80, so the full range takes about 52429 native samples.
      g_dr_inc[ar][rks] = ar == 0 ? 0 : rate_adjust((rl + 4) << (rm - 1), table_rate);
    }
  const uint32_t native = g_clock / 72;
  // 6.4 Hz for vibrato and 3.7 Hz for tremolo, times the 65536 steps of the LFO phase. At the
  // native rate the vibrato step of 8.44 is cut to 8.
  const long double pm = native ? 419430.4L / native : 0;
  const long double am = native ? 242483.2L / native : 0;
  g_pm_dphase = rate_adjust(pm, table_rate);
  g_am_dphase = rate_adjust(am, table_rate);
  g_rate_built = true;
  g_rate_clock = g_clock;
  g_rate_rate = table_rate;
}

// Brings both groups up to date for the process-wide clock and the given table rate.
void update_tables(uint32_t table_rate) {
  if (!g_fixed_built || g_fixed_clock != g_clock) {
    make_fixed_tables();
    g_fixed_built = true;
    g_fixed_clock = g_clock;
  }
  if (!g_rate_built || g_rate_clock != g_clock || g_rate_rate != table_rate)
    make_rate_tables(table_rate);
}

// ---- Slot helpers -------------------------------------------------------------------------
uint32_t eg_increment(const Slot &s) {
  const ym2413_patch &p = *s.patch;
  switch (s.eg_mode) {
    case EG_ATTACK: return g_ar_inc[p.AR][s.rks];
    case EG_DECAY: return g_dr_inc[p.DR][s.rks];
    case EG_SUSTAIN: return g_dr_inc[p.RR][s.rks];
    case EG_RELEASE:
      if (s.sustain) return g_dr_inc[5][s.rks];
      if (p.EG == 0) return g_dr_inc[7][s.rks];
      return g_dr_inc[p.RR][s.rks];
    default: return 0;
  }
}

inline void update_pg(Slot &s) { s.dphase = g_dphase[s.fnum][s.block][s.patch->ML]; }
inline void update_tll(Slot &s) {
  // A type 1 slot takes its level from the channel volume, which is stored times 4 to index the
  // same table as TL.
  s.tll = g_tll[s.fnum >> 5][s.block][s.type ? s.volume : s.patch->TL][s.patch->KL];
}
inline void update_rks(Slot &s) { s.rks = g_rks[s.fnum >> 8][s.block][s.patch->KR]; }
inline void update_wf(Slot &s) { s.sintbl = s.patch->WF ? g_half_sin : g_full_sin; }
inline void update_eg(Slot &s) { s.eg_dphase = eg_increment(s); }
// update_rks has to run before update_eg, whose table lookups use the new rks.
void refresh(Slot &s) {
  update_pg(s);
  update_tll(s);
  update_rks(s);
  update_wf(s);
  update_eg(s);
}

// Leaves the slot at the quiet end of the envelope with the null patch; the caller must then
// assign a real patch and refresh.
void slot_reset(Slot &s, int type) {
  s.type = type;
  s.sintbl = g_full_sin;
  s.phase = s.dphase = s.pgout = 0;
  s.output[0] = s.output[1] = 0;
  s.feedback = 0;
  s.fnum = s.block = s.volume = s.sustain = 0;
  s.tll = s.rks = 0;
  s.eg_mode = EG_READY;
  s.eg_phase = kEnvFull;
  s.eg_dphase = 0;
  s.egout = 0;
  s.patch = &kNullPatch;
}

// Attack-curve level of an envelope phase. At very high clocks one step can carry the
// phase far past the end of the curve, so the index is clamped to the table.
inline uint32_t attack_level(uint32_t eg_phase) {
  const uint32_t i = eg_phase >> kEnvShift;
  return g_ar_adjust[i < 127 ? i : 127];
}

// Attack with the phase restarted.
inline void slot_on(Slot &s) {
  // The attack step is not set here: the register handlers refresh the slot after keying it.
  s.eg_mode = EG_ATTACK;
  s.eg_phase = 0;
  s.phase = 0;
}
// Attack keeping the phase (high-hat, top cymbal).
inline void slot_on_keep_phase(Slot &s) {
  s.eg_mode = EG_ATTACK;
  s.eg_phase = 0;
}
void slot_off(Slot &s) {
  // Attack phases follow a curve but release phases are linear, so the phase is converted to keep
  // the level continuous. Index 64 maps to level 17, and release starts from 17 << 15.
  if (s.eg_mode == EG_ATTACK) s.eg_phase = attack_level(s.eg_phase) << kEnvShift;
  s.eg_mode = EG_RELEASE;
  update_eg(s);
}

inline Slot &mod_of(ym2413_chip *c, int ch) { return c->slot[ch * 2]; }
inline Slot &car_of(ym2413_chip *c, int ch) { return c->slot[ch * 2 + 1]; }

// Moves only the pointers. The slots' cached values stay those of the old patch until refreshed.
void set_patch(ym2413_chip *c, int ch, int num) {
  c->patch_number[ch] = num;
  mod_of(c, ch).patch = &c->patch[num * 2];
  car_of(c, ch).patch = &c->patch[num * 2 + 1];
}

void key_on(ym2413_chip *c, int ch) {
  // Only a clear flag starts an attack, so rewriting a register with the key bit still set does
  // not retrigger the note.
  if (!c->slot_on_flag[ch * 2]) slot_on(mod_of(c, ch));
  if (!c->slot_on_flag[ch * 2 + 1]) slot_on(car_of(c, ch));
  c->key_status[ch] = 1;
}
void key_off(ym2413_chip *c, int ch) {
  // Only the carrier is released; the modulator's envelope carries on, and the fading carrier
  // alone silences the channel.
  if (c->slot_on_flag[ch * 2 + 1]) slot_off(car_of(c, ch));
  c->key_status[ch] = 0;
}

// Rebuilds the flags from the registers, a drum bit counting in addition to its channel's key bit.
// It must follow the key functions, which need the previous flags to see a change.
void update_key_status(ym2413_chip *c) {
  for (int ch = 0; ch < 9; ch++)
    c->slot_on_flag[ch * 2] = c->slot_on_flag[ch * 2 + 1] = (c->reg[0x20 + ch] & 0x10) ? 1 : 0;
  const uint8_t r = c->reg[0x0E];
  if (r & 0x20) {
    c->slot_on_flag[SLOT_BD1] |= (r & 0x10) ? 1 : 0;
    c->slot_on_flag[SLOT_BD2] |= (r & 0x10) ? 1 : 0;
    c->slot_on_flag[SLOT_HH] |= (r & 0x01) ? 1 : 0;
    c->slot_on_flag[SLOT_SD] |= (r & 0x08) ? 1 : 0;
    c->slot_on_flag[SLOT_TOM] |= (r & 0x04) ? 1 : 0;
    c->slot_on_flag[SLOT_CYM] |= (r & 0x02) ? 1 : 0;
  }
}

// Enters or leaves the rhythm section, channel by channel.
void update_rhythm_mode(ym2413_chip *c) {
  const bool rhythm = (c->reg[0x0E] & 0x20) != 0;
  // A channel returns to melody only when the rhythm bit is off and its drum flag is clear. The
  // 0x0E handler calls this before updating the flags, so there they still describe the previous
  // state.
  if (c->patch_number[6] >= 16) {
    if (!(c->slot_on_flag[SLOT_BD2] || rhythm)) {
      // Both slots are silenced so the old envelope is not heard with the new patch.
      c->slot[SLOT_BD1].eg_mode = EG_FINISH;
      c->slot[SLOT_BD2].eg_mode = EG_FINISH;
      set_patch(c, 6, c->reg[0x36] >> 4);
    }
  } else if (rhythm) {
    c->patch_number[6] = 16;
    c->slot[SLOT_BD1].eg_mode = EG_FINISH;
    c->slot[SLOT_BD2].eg_mode = EG_FINISH;
    c->slot[SLOT_BD1].patch = &c->patch[32];
    c->slot[SLOT_BD2].patch = &c->patch[33];
  }
  if (c->patch_number[7] >= 16) {
    if (!((c->slot_on_flag[SLOT_HH] && c->slot_on_flag[SLOT_SD]) || rhythm)) {
      // Back to being a modulator, with its level taken from TL again.
      c->slot[SLOT_HH].type = 0;
      c->slot[SLOT_HH].eg_mode = EG_FINISH;
      c->slot[SLOT_SD].eg_mode = EG_FINISH;
      set_patch(c, 7, c->reg[0x37] >> 4);
    }
  } else if (rhythm) {
    c->patch_number[7] = 17;
    // The high-hat sits in a modulator slot but is heard directly, so type 1 makes it use a
    // volume. The tom is treated the same way below.
    c->slot[SLOT_HH].type = 1;
    c->slot[SLOT_HH].eg_mode = EG_FINISH;
    c->slot[SLOT_SD].eg_mode = EG_FINISH;
    c->slot[SLOT_HH].patch = &c->patch[34];
    c->slot[SLOT_SD].patch = &c->patch[35];
  }
  if (c->patch_number[8] >= 16) {
    if (!((c->slot_on_flag[SLOT_CYM] && c->slot_on_flag[SLOT_TOM]) || rhythm)) {
      c->slot[SLOT_TOM].type = 0;
      c->slot[SLOT_TOM].eg_mode = EG_FINISH;
      c->slot[SLOT_CYM].eg_mode = EG_FINISH;
      set_patch(c, 8, c->reg[0x38] >> 4);
    }
  } else if (rhythm) {
    c->patch_number[8] = 18;
    c->slot[SLOT_TOM].type = 1;
    c->slot[SLOT_TOM].eg_mode = EG_FINISH;
    c->slot[SLOT_CYM].eg_mode = EG_FINISH;
    c->slot[SLOT_TOM].patch = &c->patch[36];
    c->slot[SLOT_CYM].patch = &c->patch[37];
  }
}

// Rhythm key on (slot flag clear) / key off (slot flag set) of one slot.
void rhythm_key(ym2413_chip *c, int slot, bool on, bool keep_phase) {
  Slot &s = c->slot[slot];
  if (on) {
    if (!c->slot_on_flag[slot]) {
      if (keep_phase) slot_on_keep_phase(s);
      else slot_on(s);
    }
  } else if (c->slot_on_flag[slot]) {
    slot_off(s);
  }
}

// ---- One chip sample ----------------------------------------------------------------------
inline void envelope_step(Slot &s, const ym2413_patch &p, uint32_t lfo_am) {
  uint32_t e;
  switch (s.eg_mode) {
    case EG_ATTACK:
      e = attack_level(s.eg_phase);
      s.eg_phase += s.eg_dphase;
      // Rate 15 jumps to full level on its first sample, whatever its phase.
      if (s.eg_phase >= kEnvFull || p.AR == 15) {
        e = 0;
        s.eg_phase = 0;
        s.eg_mode = EG_DECAY;
        s.eg_dphase = g_dr_inc[p.DR][s.rks];
      }
      break;
    case EG_DECAY:
      e = s.eg_phase >> kEnvShift;
      s.eg_phase += s.eg_dphase;
      if (s.eg_phase >= kSustainLevel[p.SL]) {
        // Clamped so a large step cannot overshoot the sustain level. Each SL unit is 1 << 18, or
        // 8 levels, 3 dB.
        s.eg_phase = kSustainLevel[p.SL];
        s.eg_mode = p.EG ? EG_SUSHOLD : EG_SUSTAIN;
        s.eg_dphase = eg_increment(s);
      }
      break;
    case EG_SUSHOLD:
      e = s.eg_phase >> kEnvShift;
      // Registers 0 and 1 can clear EG while a note is held; the envelope then starts to fall.
      if (p.EG == 0) {
        s.eg_mode = EG_SUSTAIN;
        s.eg_dphase = eg_increment(s);
      }
      break;
    case EG_SUSTAIN:
    case EG_RELEASE: {
      const uint32_t before = s.eg_phase;
      e = before >> kEnvShift;
      s.eg_phase += s.eg_dphase;
      // Tests the phase from before the step, so the slot finishes one sample after passing the
      // end.
      if (before >= kEnvFull) {
        s.eg_mode = EG_FINISH;
        e = 127;
      }
      break;
    }
    default:
      e = 127;
      break;
  }
  // Doubling turns 0.375 dB units into the 0.1875 dB steps of g_lin: level 10 with tll 8 gives 36,
  // or 6.75 dB. Clamping to 255 keeps the table index in range.
  uint32_t g = 2 * (e + s.tll);
  if (p.AM) g += lfo_am;
  s.egout = g > 255 ? 255 : g;
}

// Phase and envelope of one slot for one sample.
inline void advance_slot(Slot &s, uint32_t lfo_pm, uint32_t lfo_am) {
  const ym2413_patch &p = *s.patch;
  // Vibrato scales the step by lfo_pm / 256, and the mask wraps the phase at one wave period.
  const uint32_t phase = (s.phase + (p.PM ? (s.dphase * lfo_pm) >> 8 : s.dphase)) & kPhaseMask;
  s.phase = phase;
  s.pgout = phase >> 9;
  envelope_step(s, p, lfo_am);
}

inline int32_t calc_mod(Slot &s) {
  s.output[1] = s.output[0];
  // Needed as a cutoff: g_lin[255] is still 8, so a fully attenuated slot would otherwise leak a
  // faint wave.
  if (s.egout >= 255) {
    s.output[0] = 0;
  } else {
    int32_t index = int32_t(s.pgout);
    // FB 7 shifts by 0 and FB 1 by 6. At FB 7 the offset reaches about 1023, two wave periods; the
    // mask below also wraps negative values.
    if (s.patch->FB != 0) index += (s.feedback >> 1) >> (7 - s.patch->FB);
    s.output[0] = g_lin[s.sintbl[index & 511] + s.egout];
  }
  // The average of the last two outputs serves both as the next feedback and as the carrier's
  // phase offset.
  s.feedback = (s.output[1] + s.output[0]) >> 1;
  return s.feedback;
}

inline int32_t calc_car(Slot &s, int32_t m) {
  s.output[1] = s.output[0];
  // The modulator's output is added to the phase in units of 1/512 period, so 2047 is nearly four
  // periods.
  s.output[0] = s.egout >= 255 ? 0 : g_lin[s.sintbl[(int32_t(s.pgout) + m) & 511] + s.egout];
  return (s.output[1] + s.output[0]) >> 1;
}

// Advances the chip by one sample. Mono: returns channel sum + 2 × rhythm sum. Stereo:
// fills out[2] from the pan buckets.
template <bool Stereo>
inline int32_t calc_sample(ym2413_chip *c, int32_t *out) {
  c->pm_phase = (c->pm_phase + g_pm_dphase) & 0xFFFF;
  c->am_phase = (c->am_phase + g_am_dphase) & 0xFFFF;
  const int32_t lfo_pm = c->lfo_pm = g_pm_table[c->pm_phase >> 8];
  const int32_t lfo_am = c->lfo_am = g_am_table[c->am_phase >> 8];

  // Feedback shift register: the constant is folded in when the bit about to leave is 1. A seed of
  // 0 would stay 0, hence the 0xFFFF set at reset.
  if (c->noise_seed & 1) c->noise_seed ^= 0x8003020;
  c->noise_seed >>= 1;
  const uint32_t noise = c->noise_seed & 1;

  int32_t sum = 0, rsum = 0;
  int32_t bucket[4] = {0, 0, 0, 0}, rbucket[4] = {0, 0, 0, 0};
  const uint32_t mask = c->mask;
  // Each channel's two slots advance, then the channel's output is taken (a melodic
  // channel reads only its own slots; the rhythm section follows once all have moved).
  for (int ch = 0; ch < 9; ch++) {
    Slot &m = c->slot[ch * 2], &k = c->slot[ch * 2 + 1];
    advance_slot(m, uint32_t(lfo_pm), uint32_t(lfo_am));
    advance_slot(k, uint32_t(lfo_pm), uint32_t(lfo_am));
    if (c->patch_number[ch] >= 16) continue;
    // Muted channels skip only the output; their slots have already advanced, so phase and
    // envelope are in step when the mute ends.
    if ((mask & (1u << ch)) || k.eg_mode == EG_FINISH) continue;
    const int32_t v = calc_car(k, calc_mod(m));
    if (Stereo) bucket[c->pan[ch]] += v;
    else sum += v;
  }

  if (c->patch_number[6] >= 16) {
    if (!(mask & (1u << 13)) && c->slot[SLOT_BD2].eg_mode != EG_FINISH) {
      const int32_t v = calc_car(c->slot[SLOT_BD2], calc_mod(c->slot[SLOT_BD1]));
      if (Stereo) rbucket[c->pan[9]] += v;
      else rsum += v;
    }
  }
  if (c->patch_number[7] >= 16 || c->patch_number[8] >= 16) {
    const uint32_t p = c->slot[SLOT_HH].pgout, q = c->slot[SLOT_CYM].pgout;
    // High-hat and cymbal share this flag, built from phase bits of both slots, so both must have
    // advanced for this sample.
    const bool metal = (((p >> 2) | ((p >> 8) ^ (p >> 1))) & 1) || ((q & 4) && !(q & 16));
    if (c->patch_number[7] >= 16) {
      const Slot &hh = c->slot[SLOT_HH];
      if (!(mask & (1u << 9)) && hh.eg_mode != EG_FINISH && hh.egout < 255) {
        // Indexes from 512 up are negative, so the flag sets the sign. The noise bit picks the
        // loudness: 16 is 3 dB down, 64 is 12 dB and 128 is 24 dB.
        const uint32_t h = metal ? (noise ? 528 : 576) : (noise ? 64 : 128);
        const int32_t v = g_lin[h + hh.egout];
        if (Stereo) rbucket[c->pan[10]] += v;
        else rsum += v;
      }
      const Slot &sd = c->slot[SLOT_SD];
      if (!(mask & (1u << 12)) && sd.eg_mode != EG_FINISH && sd.egout < 255) {
        // Noise switches the snare between full level and 15 dB less, while a phase bit sets the
        // sign.
        int32_t v = g_lin[(noise ? 0 : 80) + sd.egout];
        if (sd.pgout & 0x80) v = -v;
        if (Stereo) rbucket[c->pan[11]] += v;
        else rsum += v;
      }
    }
    if (c->patch_number[8] >= 16) {
      const Slot &tom = c->slot[SLOT_TOM];
      if (!(mask & (1u << 11)) && tom.eg_mode != EG_FINISH && tom.egout < 255) {
        // The tom is a plain wave without a modulator.
        const int32_t v = g_lin[tom.sintbl[tom.pgout] + tom.egout];
        if (Stereo) rbucket[c->pan[12]] += v;
        else rsum += v;
      }
      const Slot &cym = c->slot[SLOT_CYM];
      if (!(mask & (1u << 10)) && cym.eg_mode != EG_FINISH && cym.egout < 255) {
        // Both offsets are 3 dB down with opposite signs, so the cymbal is a square wave driven by
        // the flag.
        const int32_t v = -g_lin[(metal ? 528 : 16) + cym.egout];
        if (Stereo) rbucket[c->pan[13]] += v;
        else rsum += v;
      }
    }
  }

  if (Stereo) {
    // Bucket 3 goes to both sides, 2 and 1 to one side each, and 0 to neither. Drums count double.
    out[0] = bucket[3] + bucket[2] + 2 * (rbucket[3] + rbucket[2]);
    out[1] = bucket[3] + bucket[1] + 2 * (rbucket[3] + rbucket[1]);
    return 0;
  }
  return sum + 2 * rsum;
}

}  // namespace

// ---- Public interface ---------------------------------------------------------------------

ym2413_chip *ym2413_create(uint32_t clock, uint32_t rate) {
  // Clock, rate and tables are common to all chips, so a new chip changes them for the existing
  // ones too.
  g_clock = clock;
  g_rate = rate;
  // Must precede the reset, whose register writes read the rate tables, and the patch load, which
  // copies decoded defaults.
  update_tables(rate);
  // Zeroed memory matters: reset does not touch quality or the mono interpolation history.
  ym2413_chip *c = static_cast<ym2413_chip *>(std::calloc(1, sizeof(ym2413_chip)));
  if (!c) return nullptr;
  std::memset(c->patch, 0, sizeof c->patch);
  c->mask = 0;
  ym2413_reset(c);
  ym2413_load_patch_set(c, 0);
  return c;
}

void ym2413_destroy(ym2413_chip *chip) { std::free(chip); }

void ym2413_reset(ym2413_chip *c) {
  if (!c) return;
  c->adr = 0;
  c->out = 0;
  c->pm_phase = 0;
  c->am_phase = 0;
  c->noise_seed = 0xFFFF;
  c->mask = 0;
  for (int i = 0; i < 18; i++) slot_reset(c->slot[i], i & 1);
  for (int ch = 0; ch < 9; ch++) {
    c->key_status[ch] = 0;
    set_patch(c, ch, 0);
  }
  // Clearing goes through the normal write path so the slots' cached values follow. It also zeroes
  // instrument 0, while the other patches are kept.
  for (uint32_t r = 0; r < 64; r++) ym2413_write_reg(c, r, 0);
  // At 44100 Hz this is 48695; a chip sample at 3579545 Hz is 43195.
  c->realstep = g_rate ? uint32_t((1u << 31) / g_rate) : 0;
  const uint32_t native = g_clock / 72;
  c->opllstep = native ? uint32_t((1u << 31) / native) : 0;
  c->oplltime = 0;
  c->sprev[0] = c->sprev[1] = c->snext[0] = c->snext[1] = 0;
  for (int i = 0; i < 14; i++) c->pan[i] = 2;
}

void ym2413_load_patch_set(ym2413_chip *c, int32_t set) {
  if (!c) return;
  // Slots see the new patches through their pointers, but cached levels and steps change only on a
  // refresh. The unsigned modulo maps any set number to 0 or 1.
  std::memcpy(c->patch, g_default_patch[uint32_t(set) % 2], sizeof c->patch);
}

void ym2413_set_quality(ym2413_chip *c, uint32_t quality) {
  if (!c) return;
  c->quality = quality;
  // Nonzero quality runs the chip at its native rate and interpolates, so the tables must match
  // that rate. Slots keep the steps read from the old tables until they are refreshed.
  make_rate_tables(quality ? kNativeRate : g_rate);
}

void ym2413_set_rate(ym2413_chip *c, uint32_t rate) {
  if (!c) return;
  g_rate = rate;
  make_rate_tables(c->quality ? kNativeRate : rate);
  c->realstep = rate ? uint32_t((1u << 31) / rate) : 0;
}

void ym2413_set_pan(ym2413_chip *c, uint32_t entry, uint32_t pan) {
  if (!c) return;
  c->pan[entry & 15] = pan & 3;
}

void ym2413_write_port(ym2413_chip *c, uint32_t port, uint32_t value) {
  if (!c) return;
  // Odd ports write data to the register last latched through an even port.
  if (port & 1) ym2413_write_reg(c, c->adr, value);
  else c->adr = value;
}

void ym2413_write_reg(ym2413_chip *c, uint32_t reg, uint32_t value) {
  if (!c) return;
  reg &= 0x3F;
  const uint32_t data = value & 0xFF;
  // Stored before dispatch because the rhythm and key functions read the new value back from
  // reg[].
  c->reg[reg] = uint8_t(data);

  switch (reg) {
    case 0x00:
    case 0x01: {
      // Registers 0-7 edit instrument 0, so only channels playing it need their slots updated.
      ym2413_patch &p = c->patch[reg];
      p.AM = (data >> 7) & 1;
      p.PM = (data >> 6) & 1;
      p.EG = (data >> 5) & 1;
      p.KR = (data >> 4) & 1;
      p.ML = data & 15;
      for (int ch = 0; ch < 9; ch++)
        if (c->patch_number[ch] == 0) {
          Slot &s = c->slot[ch * 2 + reg];
          update_pg(s);
          update_rks(s);
          update_eg(s);
        }
      break;
    }
    case 0x02:
      c->patch[0].KL = (data >> 6) & 3;
      c->patch[0].TL = data & 63;
      for (int ch = 0; ch < 9; ch++)
        if (c->patch_number[ch] == 0) update_tll(mod_of(c, ch));
      break;
    case 0x03:
      c->patch[1].KL = (data >> 6) & 3;
      c->patch[1].WF = (data >> 4) & 1;
      c->patch[0].WF = (data >> 3) & 1;
      c->patch[0].FB = data & 7;
      for (int ch = 0; ch < 9; ch++)
        if (c->patch_number[ch] == 0) {
          update_wf(mod_of(c, ch));
          update_wf(car_of(c, ch));
        }
      break;
    case 0x04:
    case 0x05:
      c->patch[reg - 4].AR = (data >> 4) & 15;
      c->patch[reg - 4].DR = data & 15;
      for (int ch = 0; ch < 9; ch++)
        if (c->patch_number[ch] == 0) update_eg(c->slot[ch * 2 + (reg - 4)]);
      break;
    case 0x06:
    case 0x07:
      c->patch[reg - 6].SL = (data >> 4) & 15;
      c->patch[reg - 6].RR = data & 15;
      for (int ch = 0; ch < 9; ch++)
        if (c->patch_number[ch] == 0) update_eg(c->slot[ch * 2 + (reg - 6)]);
      break;
    case 0x0E:
      // Mode first, as entering rhythm finishes the slots and would cut off drums keyed before it.
      update_rhythm_mode(c);
      if (data & 0x20) {
        if (data & 0x10) key_on(c, 6);
        else key_off(c, 6);
        rhythm_key(c, SLOT_SD, (data & 0x08) != 0, false);
        rhythm_key(c, SLOT_TOM, (data & 0x04) != 0, false);
        rhythm_key(c, SLOT_CYM, (data & 0x02) != 0, true);
        rhythm_key(c, SLOT_HH, (data & 0x01) != 0, true);
      }
      // After the keys, which compare with the old flags; the refresh that follows gives newly
      // keyed slots their attack step.
      update_key_status(c);
      for (int i = SLOT_BD1; i <= SLOT_CYM; i++) refresh(c->slot[i]);
      break;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14:
    case 0x15: case 0x16: case 0x17: case 0x18: {
      const int ch = int(reg - 0x10);
      // The F-number has nine bits: the low eight here, the top one in bit 0 of 0x20 + channel.
      // 290 is 0x22 with that bit set.
      const int32_t fnum = int32_t(((c->reg[0x20 + ch] & 1) << 8) | data);
      mod_of(c, ch).fnum = car_of(c, ch).fnum = fnum;
      refresh(mod_of(c, ch));
      refresh(car_of(c, ch));
      break;
    }
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24:
    case 0x25: case 0x26: case 0x27: case 0x28: {
      const int ch = int(reg - 0x20);
      Slot &m = mod_of(c, ch), &k = car_of(c, ch);
      m.fnum = k.fnum = int32_t(((data & 1) << 8) | c->reg[0x10 + ch]);
      m.block = k.block = int32_t((data >> 1) & 7);
      k.sustain = int32_t((data >> 5) & 1);
      // A modulator normally ignores the sustain bit; only a high-hat or tom slot acting as type 1
      // takes it.
      if (m.type) m.sustain = int32_t((data >> 5) & 1);
      if (data & 0x10) key_on(c, ch);
      else key_off(c, ch);
      refresh(m);
      refresh(k);
      update_key_status(c);
      update_rhythm_mode(c);
      break;
    }
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34:
    case 0x35: case 0x36: case 0x37: case 0x38: {
      const int ch = int(reg - 0x30);
      const int32_t hi = int32_t((data >> 4) & 15);
      // In rhythm mode the upper nibble of 0x37 and 0x38 is the high-hat and tom volume, not an
      // instrument; for 0x36 it has no effect.
      if ((c->reg[0x0E] & 0x20) && reg >= 0x36) {
        if (reg == 0x37) c->slot[SLOT_HH].volume = hi << 2;
        else if (reg == 0x38) c->slot[SLOT_TOM].volume = hi << 2;
      } else {
        set_patch(c, ch, hi);
      }
      // Volume steps are 3 dB: times 4 in TL units of 0.75 dB, up to 60.
      car_of(c, ch).volume = int32_t(data & 15) << 2;
      refresh(mod_of(c, ch));
      refresh(car_of(c, ch));
      break;
    }
    default:
      break;
  }
}

int16_t ym2413_update(ym2413_chip *c) {
  if (!c) return 0;
  if (!c->quality) return int16_t(calc_sample<false>(c, nullptr));
  // Chip samples are made until the newest lies at or beyond the output instant. From 0 with steps
  // 48695 and 43195, two are made and the remaining lead is 86390 - 48695 = 37695.
  while (c->oplltime < c->realstep) {
    c->oplltime += c->opllstep;
    c->prev = c->next;
    c->next = calc_sample<false>(c, nullptr);
  }
  c->oplltime -= c->realstep;
  // Linear interpolation: with a lead of 37695, next weighs 5500 and prev 37695, out of 43195.
  c->out = int16_t((double(c->next) * (c->opllstep - c->oplltime) + double(c->prev) * c->oplltime) /
                   c->opllstep);
  return int16_t(c->out);
}

void ym2413_update_stereo(ym2413_chip *c, int32_t out[2]) {
  if (!c) {
    out[0] = out[1] = 0;
    return;
  }
  if (!c->quality) {
    calc_sample<true>(c, out);
    return;
  }
  while (c->oplltime < c->realstep) {
    c->oplltime += c->opllstep;
    // Stereo keeps its own history but shares oplltime with the mono path.
    c->sprev[0] = c->snext[0];
    c->sprev[1] = c->snext[1];
    calc_sample<true>(c, c->snext);
  }
  c->oplltime -= c->realstep;
  for (int i = 0; i < 2; i++)
    out[i] = int32_t((double(c->snext[i]) * (c->opllstep - c->oplltime) +
                      double(c->sprev[i]) * c->oplltime) /
                     c->opllstep);
}

uint32_t ym2413_set_mask(ym2413_chip *c, uint32_t mask) {
  if (!c) return 0;
  const uint32_t old = c->mask;
  c->mask = mask;
  return old;
}

uint32_t ym2413_toggle_mask(ym2413_chip *c, uint32_t mask) {
  if (!c) return 0;
  const uint32_t old = c->mask;
  c->mask ^= mask;
  return old;
}

// Fills two patches from 8 bytes. The carrier's TL and FB stay 0, since the format has no room for
// them.
void ym2413_dump_to_patch(const uint8_t *d, ym2413_patch *p) {
  for (int i = 0; i < 2; i++) {
    p[i] = ym2413_patch{};
    p[i].AM = (d[i] >> 7) & 1;
    p[i].PM = (d[i] >> 6) & 1;
    p[i].EG = (d[i] >> 5) & 1;
    p[i].KR = (d[i] >> 4) & 1;
    p[i].ML = d[i] & 15;
    p[i].AR = (d[4 + i] >> 4) & 15;
    p[i].DR = d[4 + i] & 15;
    p[i].SL = (d[6 + i] >> 4) & 15;
    p[i].RR = d[6 + i] & 15;
  }
  p[0].KL = (d[2] >> 6) & 3;
  p[0].TL = d[2] & 63;
  p[1].KL = (d[3] >> 6) & 3;
  p[1].WF = (d[3] >> 4) & 1;
  p[0].WF = (d[3] >> 3) & 1;
  p[0].FB = d[3] & 7;
}

// Inverse of ym2413_dump_to_patch. Fields are packed without masking, so an oversized value would
// spill into its neighbour.
void ym2413_patch_to_dump(const ym2413_patch *p, uint8_t *d) {
  for (int i = 0; i < 2; i++) {
    d[i] = uint8_t((p[i].AM << 7) | (p[i].PM << 6) | (p[i].EG << 5) | (p[i].KR << 4) | p[i].ML);
    d[4 + i] = uint8_t((p[i].AR << 4) | p[i].DR);
    d[6 + i] = uint8_t((p[i].SL << 4) | p[i].RR);
  }
  d[2] = uint8_t((p[0].KL << 6) | p[0].TL);
  d[3] = uint8_t((p[1].KL << 6) | (p[1].WF << 4) | (p[0].WF << 3) | p[0].FB);
}

void ym2413_set_patches_from_dump(ym2413_chip *c, const uint8_t *dump) {
  if (!c || !dump) return;
  // Reads 19 * 8 = 152 bytes; the slots' cached values are not refreshed here.
  for (int i = 0; i < 19; i++) ym2413_dump_to_patch(dump + i * 8, &c->patch[i * 2]);
}

void ym2413_copy_patch(ym2413_chip *c, int32_t num, const ym2413_patch *patch) {
  // Counts single operators, not instruments: instrument 3 is entries 6 and 7.
  if (!c || !patch || num < 0 || num >= 38) return;
  c->patch[num] = *patch;
}

void ym2413_get_default_patch(int32_t set, int32_t num, ym2413_patch *patch) {
  if (!patch || num < 0 || num >= 38) return;
  // Allows a call before any chip exists, as the defaults are decoded along with the fixed tables.
  if (!g_fixed_built) {
    make_fixed_tables();
    g_fixed_built = true;
    g_fixed_clock = g_clock;
  }
  *patch = g_default_patch[uint32_t(set) % 2][num];
}

// Recomputes every slot's cached values, for use after patches, the rate or the quality changed
// without a register write.
void ym2413_force_refresh(ym2413_chip *c) {
  if (!c) return;
  for (int i = 0; i < 18; i++) refresh(c->slot[i]);
}
