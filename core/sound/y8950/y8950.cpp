// Y8950 FM generator: phase and envelope increments are pre-scaled to the output rate,
// so one call is one output sample. Levels count attenuation steps of 0.1875 dB.
#include "sound/y8950/y8950.h"

#include <cmath>
#include <cstdlib>

#include "sound/chip_mask.h"
#include <cstring>
#include "engine.h"

namespace {

// Turns register writes into slot parameters and mixes the FM channels with the ADPCM unit, one
// sample per Y8950_calc call. Sine and envelope are both held as attenuation, so they are added
// and then turned into a linear value by one table lookup. Y8950_new builds the tables, which
// every chip shares through gT; refresh copies the entries a slot needs into the slot whenever its
// pitch, level or key state changes. Y8950_calc then advances the envelope and phase of each
// sounding slot from those stored values.
constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kEgFull = 0x800000;

enum : uint32_t { SETTLE, ATTACK, DECAY, SUSHOLD, SUSTINE, RELEASE, FINISH };

struct Tables {
  uint32_t clk = 0, rate = 0;
  int32_t sine[1024];
  int32_t lin[2048];
  int32_t attack_curve[512];
  int32_t pm[2][256];
  int32_t am[2][256];
  uint32_t tll[16][8][64][4];
  uint32_t rks[2][8][2];
  uint32_t dphase[1024][8][16];
  uint32_t attack[16][16];
  uint32_t decay[16][16];
  uint32_t pm_step, am_step;
};
Tables *gT = nullptr;

// Converts an increment per chip sample (clk / 72) to one per output sample, rounded to nearest.
// At half the chip's sample rate the increments double. gT->clk and gT->rate must be set first.
uint32_t rate_conv(double x) { return uint32_t(std::trunc(x * gT->clk / 72.0 / gT->rate + 0.5)); }

void build_clock_tables() {
  Tables &t = *gT;
  for (int i = 0; i < 256; ++i) {
    const double s = std::sin(2.0 * kPi * i / 1024.0);
    // Entries are attenuations, not amplitudes. Index 0 has no logarithm and takes 511, the silent
    // level; index 128 (45 degrees) is 3.01 dB down, giving 16.
    int32_t v = s == 0.0 ? 511 : int32_t(-std::trunc(20.0 * std::log10(s) / 0.1875));
    if (v > 510) v = 511;
    t.sine[i] = v;
  }
  for (int i = 0; i < 256; ++i) t.sine[511 - i] = t.sine[i];
  // The added 1024 selects the negated half of lin, so the second half wave needs no separate
  // sign.
  for (int i = 0; i < 512; ++i) t.sine[512 + i] = t.sine[i] + 1024;
  t.lin[0] = 2047;
  for (int i = 1; i < 512; ++i) t.lin[i] = int32_t(std::trunc(2047.0 * std::pow(10.0, -0.1875 * i / 20.0)));
  for (int i = 512; i < 1024; ++i) t.lin[i] = 0;
  for (int i = 0; i < 1024; ++i) t.lin[1024 + i] = -t.lin[i];
  // Maps attack progress to attenuation: entry 0 is beyond the silent level, entry 1 is 255, entry
  // 256 is 27 and the last is 0, so the level rises fast at first and then flattens.
  t.attack_curve[0] = 512;
  for (int i = 1; i < 512; ++i)
    t.attack_curve[i] = int32_t(std::trunc(511.0 - 512.0 * std::log(double(i)) / std::log(512.0))) >> 1;
  for (int i = 0; i < 256; ++i) {
    const double s = std::sin(2.0 * kPi * i / 256.0);
    // Vibrato factors are 8.8 fixed point, where 256 leaves the pitch unchanged. The shallow table
    // spans 254-257, the deep one 253-258.
    t.pm[0][i] = int32_t(std::trunc(256.0 * std::pow(2.0, s * 6.875 / 1200.0)));
    t.pm[1][i] = int32_t(std::trunc(256.0 * std::pow(2.0, s * 13.75 / 1200.0)));
    t.am[0][i] = int32_t(std::trunc((s + 1.0) * 2.6666666666666665));
    t.am[1][i] = int32_t(std::trunc((s + 1.0) * 12.799999999999999));
  }
  static const int kKt[16] = {0, 18, 24, 27, 30, 32, 33, 35, 36, 37, 38, 39, 39, 40, 41, 42};
  for (int f = 0; f < 16; ++f)
    for (int b = 0; b < 8; ++b)
      for (int tl = 0; tl < 64; ++tl)
        for (int ks = 0; ks < 4; ++ks) {
          // Key scaling grows by 6 per block and counts from zero upwards. For f 15, b 7, k is 42:
          // ks 3 adds 42 / 0.1875 = 224 steps, ks 1 adds (42 >> 2) / 0.1875 = 53. Each unit of tl
          // adds 4 steps, or 0.75 dB.
          const int k = kKt[f] - 42 + 6 * b;
          t.tll[f][b][tl][ks] =
              (ks == 0 || k <= 0) ? uint32_t(4 * tl) : uint32_t(std::trunc((k >> (3 - ks)) / 0.1875)) + 4 * tl;
        }
  for (int f = 0; f < 2; ++f)
    for (int b = 0; b < 8; ++b) {
      t.rks[f][b][0] = uint32_t(b >> 1);
      t.rks[f][b][1] = uint32_t(b * 2 + f);
    }
}

void build_rate_tables() {
  Tables &t = *gT;
  // Multipliers are doubled so that setting 0 can mean one half; the shift by 2 below allows for
  // it. For f 512, b 4, m 1 the increment is ((512 * 2) << 4) >> 2 = 4096, a period of 2^19 / 4096
  // = 128 chip samples.
  static const uint32_t kMl[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
  for (uint32_t f = 0; f < 1024; ++f)
    for (uint32_t b = 0; b < 8; ++b)
      for (uint32_t m = 0; m < 16; ++m) t.dphase[f][b][m] = rate_conv(double(((f * kMl[m]) << b) >> 2));
  for (uint32_t ar = 0; ar < 16; ++ar)
    for (uint32_t kr = 0; kr < 16; ++kr) {
      uint32_t rm = ar + (kr >> 2);
      if (rm > 15) rm = 15;
      const uint32_t rl = kr & 3;
      // Rate 0 stands still, and attack rate 15 completes in one step. Testing ar == 0 first also
      // keeps the decay line from shifting by rm - 1 when rm is 0.
      t.attack[ar][kr] = ar == 0 ? 0 : ar == 15 ? kEgFull : rate_conv(double((3 * (rl + 4)) << (rm + 1)));
      t.decay[ar][kr] = ar == 0 ? 0 : rate_conv(double((rl + 4) << (rm - 1)));
    }
  // 419430.4 is 6.4 * 65536, so the 16-bit vibrato phase wraps 6.4 times a second; the tremolo
  // constant gives 3.7 in the same way.
  t.pm_step = rate_conv(419430.4 / double(t.clk / 72));
  t.am_step = rate_conv(242483.2 / double(t.clk / 72));
}

// Sustain level in eg_phase units: 0x40000 is 16 steps, or 3 dB, per unit of sl. The value 15
// jumps to 496 steps, or 93 dB.
uint32_t sl_level(uint32_t sl) { return sl == 15 ? 0x7C0000u : sl * 0x40000u; }

uint32_t eg_increment(const Y8950_SLOT &s) {
  switch (s.eg_mode) {
    case ATTACK: return gT->attack[s.AR][s.rks];
    case DECAY: return gT->decay[s.DR][s.rks];
    case SUSTINE: return gT->decay[s.RR][s.rks];
    // After key-off, a slot without the EG flag ignores RR and fades at the fixed rate 7.
    case RELEASE: return s.EG ? gT->decay[s.RR][s.rks] : gT->decay[7][s.rks];
    default: return 0;
  }
}

void refresh(Y8950_SLOT &s) {
  s.dphase = gT->dphase[s.fnum & 1023][s.block & 7][s.ML & 15];
  s.tll = gT->tll[(s.fnum >> 6) & 15][s.block & 7][s.TL & 63][s.KL & 3];
  // rks must be set before eg_increment, which uses it as a table index.
  s.rks = gT->rks[(s.fnum >> 9) & 1][s.block & 7][s.KR & 1];
  s.eg_dphase = eg_increment(s);
}

void slot_reset(Y8950_SLOT &s) {
  std::memset(&s, 0, sizeof s);
  s.eg_mode = FINISH;
  // Full attenuation makes a key-off on an idle slot harmless to the mix: the next envelope step
  // sees 512 and returns to FINISH.
  s.eg_phase = kEgFull;
}

// Slot number of a register offset 0x00-0x15, or -1.
int slot_of(uint32_t off) {
  // Offsets run through three modulators, then their three carriers, with gaps between groups.
  // Register 0x23 has offset 3 and reaches slot 1, the carrier of channel 0.
  static const int kMap[0x16] = {0, 2, 4, 1, 3, 5, -1, -1, 6, 8, 10, 7, 9, 11, -1, -1, 12, 14, 16, 13, 15, 17};
  return off < 0x16 ? kMap[off] : -1;
}

struct Mod {
  int32_t am, pm;
};

inline uint32_t envelope(Y8950_SLOT &s, const Mod &m) {
  uint32_t e;
  switch (s.eg_mode) {
    case ATTACK:
      s.eg_phase += s.eg_dphase;
      // The top 9 bits of eg_phase index the curve, so a phase at or past kEgFull has to leave
      // ATTACK before the lookup.
      if (s.eg_phase >= kEgFull) {
        s.eg_phase = 0;
        s.eg_mode = DECAY;
        s.eg_dphase = eg_increment(s);
        e = 0;
      } else {
        e = uint32_t(gT->attack_curve[s.eg_phase >> 14]);
      }
      break;
    case DECAY:
      s.eg_phase += s.eg_dphase;
      if (s.eg_phase >= sl_level(s.SL)) {
        s.eg_phase = sl_level(s.SL);
        s.eg_mode = s.EG ? SUSHOLD : SUSTINE;
        s.eg_dphase = eg_increment(s);
      }
      e = s.eg_phase >> 14;
      break;
    case SUSHOLD:
      e = s.eg_phase >> 14;
      // The held level starts to decay if the program clears EG while the key is still down.
      if (!s.EG) {
        s.eg_mode = SUSTINE;
        s.eg_dphase = eg_increment(s);
      }
      break;
    case SUSTINE:
    case RELEASE:
      s.eg_phase += s.eg_dphase;
      e = s.eg_phase >> 14;
      if (e > 511) {
        s.eg_mode = FINISH;
        e = 511;
      }
      break;
    default: e = 511; break;
  }
  if (s.AM) e += uint32_t(m.am);
  e += s.tll;
  // The limit of 511 comes after tremolo and total level are added, because wave takes 511 as
  // silence.
  if (e > 511) e = 511;
  s.egout = e;
  return e;
}

inline void phase_step(Y8950_SLOT &s, const Mod &m) {
  if (s.PM) s.phase += (uint32_t(m.pm) * s.dphase) >> 8;
  else s.phase += s.dphase;
  // The phase has 19 bits; its upper 10 are the position in the 1024-entry sine table.
  s.phase &= 0x7FFFF;
  s.pgout = s.phase >> 9;
}

inline int32_t wave(uint32_t index, uint32_t e) {
  // With e at most 510 and a sine entry at most 511 plus its sign offset, the sum stays below 1024
  // within its half of lin.
  if (e > 510) return 0;
  return gT->lin[gT->sine[index & 0x3FF] + int32_t(e)];
}

inline void mod_step(Y8950_SLOT &s, const Mod &m) {
  const uint32_t e = envelope(s, m);
  phase_step(s, m);
  s.prev = s.output;
  // Feedback uses the mean of the two previous outputs, still in avg from the last call. FB 7
  // passes it unshifted, FB 1 divides it by 64. Negative values wrap correctly in the masked table
  // index.
  const int32_t fb = s.FB ? (s.avg >> (7 - s.FB)) : 0;
  s.output = wave(s.pgout + uint32_t(fb), e);
  s.avg = (s.output + s.prev) >> 1;
}

inline int32_t car_step(Y8950_SLOT &s, const Mod &m, int32_t input) {
  const uint32_t e = envelope(s, m);
  phase_step(s, m);
  s.output = wave(s.pgout + uint32_t(input), e);
  return s.output;
}

void key_on(Y8950 *o, uint32_t ch) {
  for (int k = 0; k < 2; ++k) {
    Y8950_SLOT &s = o->slot[ch * 2 + k];
    s.eg_mode = ATTACK;
    s.eg_phase = 0;
    s.phase = 0;
    // refresh comes after eg_mode is set, since the envelope increment depends on the mode.
    refresh(s);
  }
  o->key[ch] = 1;
}

void key_off(Y8950 *o, uint32_t ch) {
  for (int k = 0; k < 2; ++k) {
    Y8950_SLOT &s = o->slot[ch * 2 + k];
    // During attack eg_phase measures progress, elsewhere attenuation, so it is converted before
    // release. Halfway, entry 256 gives 27 steps (about 5 dB); at phase 0 the result is exactly
    // kEgFull.
    if (s.eg_mode == ATTACK) s.eg_phase = uint32_t(gT->attack_curve[(s.eg_phase >> 14) & 511]) << 14;
    s.eg_mode = RELEASE;
    refresh(s);
  }
  o->key[ch] = 0;
}

}  // namespace

Y8950 *Y8950_new(uint32_t clock, uint32_t rate) {
  if (!rate) rate = QZ_RATE;
  if (!gT) {
    gT = static_cast<Tables *>(std::calloc(1, sizeof(Tables)));
    if (!gT) return nullptr;
  }
  if (gT->clk != clock) {
    gT->clk = clock;
    build_clock_tables();
    // The rate tables depend on the clock too, so a new clock forces them to be rebuilt.
    gT->rate = 0;
  }
  if (gT->rate != rate) {
    gT->rate = rate;
    build_rate_tables();
  }
  Y8950 *o = static_cast<Y8950 *>(std::calloc(1, sizeof(Y8950)));
  if (!o) return nullptr;
  o->adpcm = ADPCM_new(clock, rate);
  if (!o->adpcm) {
    std::free(o);
    return nullptr;
  }
  Y8950_reset(o);
  return o;
}

void Y8950_delete(Y8950 *o) {
  if (!o) return;
  ADPCM_delete(o->adpcm);
  std::free(o);
}

void Y8950_setRate(Y8950 *o, uint32_t rate) {
  if (!rate) rate = QZ_RATE;
  // o must come from Y8950_new, which allocates gT. The new rate applies to the tables of every
  // chip.
  gT->rate = rate;
  build_rate_tables();
  ADPCM_setRate(o->adpcm, rate);
}

void Y8950_reset(Y8950 *o) {
  for (auto &s : o->slot) slot_reset(s);
  for (int c = 0; c < 9; ++c) o->key[c] = o->alg[c] = 0;
  o->rhythm_mode = o->pm_mode = o->am_mode = 0;
  o->pm_phase = o->am_phase = 0;
  o->noise_seed = 0xFFFF;
  for (int i = 0; i < 0xFF; ++i) o->reg[i] = 0;
  ADPCM_reset(o->adpcm);
}

uint32_t Y8950_setMask(Y8950 *o, uint32_t mask) { return chip_set_mask(o, mask); }
uint32_t Y8950_toggleMask(Y8950 *o, uint32_t bits) { return chip_toggle_mask(o, bits); }

void Y8950_writeReg(Y8950 *o, uint32_t reg, uint32_t v) {
  reg &= 0xFF;
  v &= 0xFF;
  if (reg >= 0x07 && reg <= 0x12) {
    ADPCM_writeReg(o->adpcm, reg, v);
  } else if (reg >= 0x20 && reg <= 0xC8) {
    const uint32_t group = reg & 0xE0;
    if (group >= 0x20 && group <= 0x80) {
      const int n = slot_of(reg & 0x1F);
      if (n >= 0) {
        Y8950_SLOT &s = o->slot[n];
        switch (group) {
          case 0x20:
            s.AM = (v >> 7) & 1, s.PM = (v >> 6) & 1, s.EG = (v >> 5) & 1, s.KR = (v >> 4) & 1, s.ML = v & 15;
            refresh(s);
            break;
          case 0x40:
            s.KL = (v >> 6) & 3, s.TL = v & 63;
            refresh(s);
            break;
          case 0x60:
            s.AR = v >> 4, s.DR = v & 15;
            s.eg_dphase = eg_increment(s);
            break;
          case 0x80:
            s.SL = v >> 4, s.RR = v & 15;
            s.eg_dphase = eg_increment(s);
            break;
        }
      }
    } else if (reg >= 0xA0 && reg <= 0xA8) {
      const uint32_t ch = reg - 0xA0;
      // The F-number is split over two registers, so each write joins its part with the stored
      // other part.
      const uint32_t f = ((o->reg[0xB0 + ch] & 3u) << 8) + v;
      o->slot[ch * 2].fnum = o->slot[ch * 2 + 1].fnum = f;
      refresh(o->slot[ch * 2 + 1]);
      refresh(o->slot[ch * 2]);
    } else if (reg >= 0xB0 && reg <= 0xB8) {
      const uint32_t ch = reg - 0xB0;
      const uint32_t f = o->reg[0xA0 + ch] + ((v & 3) << 8), b = (v >> 2) & 7;
      for (int k = 0; k < 2; ++k) o->slot[ch * 2 + k].fnum = f, o->slot[ch * 2 + k].block = b;
      if (v & 0x20) {
        // Key-on acts on the 0 to 1 change of bit 5; rewriting the register with the key held
        // changes pitch without restarting the envelope.
        if (!(o->reg[reg] & 0x20)) key_on(o, ch);
      } else {
        key_off(o, ch);
      }
      refresh(o->slot[ch * 2]);
      refresh(o->slot[ch * 2 + 1]);
    } else if (reg == 0xBD) {
      o->rhythm_mode = (v >> 5) & 1;
      o->am_mode = (v >> 7) & 1;
      o->pm_mode = (v >> 6) & 1;
    } else if (reg >= 0xC0) {
      const uint32_t ch = reg - 0xC0;
      o->slot[ch * 2].FB = (v >> 1) & 7;
      o->alg[ch] = v & 1;
    }
  }
  // Stored last, because the key test above needs the previous value.
  o->reg[reg] = uint8_t(v);
}

void Y8950_writeIO(Y8950 *o, uint32_t port, uint32_t v) {
  if (port & 1) Y8950_writeReg(o, o->adr, v);
  else o->adr = v & 0xFF;
}

uint32_t Y8950_readIO(Y8950 *o) { return o->reg[o->adr & 0xFF]; }
uint32_t Y8950_status(Y8950 *o) { return ADPCM_status(o->adpcm); }

int16_t Y8950_calc(Y8950 *o) {
  o->pm_phase = (o->pm_phase + gT->pm_step) & 0xFFFF;
  o->am_phase = (o->am_phase + gT->am_step) & 0xFFFF;
  const Mod m = {gT->am[o->am_mode][o->am_phase >> 8], gT->pm[o->pm_mode][o->pm_phase >> 8]};
  o->noise_seed = ((o->noise_seed << 1) & 0xFFFF) | (((o->noise_seed >> 15) ^ (o->noise_seed >> 12)) & 1);
  int32_t mix = 0;
  const int channels = o->rhythm_mode ? 6 : 9;
  for (int c = 0; c < channels; ++c) {
    Y8950_SLOT &mod = o->slot[c * 2], &car = o->slot[c * 2 + 1];
    // A muted or finished channel is skipped whole, so its phases and envelopes stand still.
    if ((o->mask & (1u << c)) || car.eg_mode == FINISH) continue;
    if (o->alg[c] == 0) {
      mod_step(mod, m);
      // The modulator runs first so the carrier uses this sample's value. An avg of 1024 doubled
      // shifts the carrier by 2048 table steps, two full cycles.
      mix += car_step(car, m, mod.avg * 2);
    } else {
      const int32_t cv = car_step(car, m, 0);
      mod_step(mod, m);
      mix += mod.avg + cv;
    }
  }
  // Masking skips the call itself, so ADPCM playback does not advance while muted.
  if (!(o->mask & (1u << 14))) mix += ADPCM_calc(o->adpcm);
  if (mix > 32767) mix = 32767;
  if (mix < -32768) mix = -32768;
  return int16_t(mix);
}
