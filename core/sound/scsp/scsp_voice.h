// The slot machinery the Saturn and Dreamcast chips share: lookup tables, pitch steps,
// key-on rates, LFOs, the four-state envelope, the three timers, interrupt levels and the
// MIDI FIFO. Gains are ×4096; positions 20.12 samples; envelope levels 10.16 (bits 16-25).
#pragma once
#include <cstdint>
#include "engine.h"

// A low-frequency oscillator: a 16-bit phase stepping through a 256-entry waveform whose
// value indexes a depth row (pitch: signed wave, row index v + 128; amplitude: 0..255).
// `factor` is that composition for the LFO's waveform and depth, times 16 (a gain ×4096).
// Phase and step sit in the top 16 bits, so the wrap is the 32-bit one.
struct SCSP_Lfo {
  uint32_t phase;
  uint32_t step;
  const int32_t *factor;
};

enum : int32_t { kEnvAttack = 0, kEnvDecay1 = 1, kEnvDecay2 = 2, kEnvRelease = 3 };

// The part of a slot that plays: position, pitch, envelope and LFOs.
struct SCSP_Voice {
  uint32_t pos;        // 20.12 samples
  uint32_t next;       // second interpolation point, normally pos + 0x1000
  uint32_t step;       // 20.12 samples per output sample
  int32_t level;       // envelope level, 10.16
  int32_t state;       // kEnvAttack .. kEnvRelease
  int32_t ar, d1r, d2r, rr;
  int32_t decay_level; // 31 - DL
  uint8_t active;
  uint8_t hold;        // EGHOLD (Saturn only)
  uint8_t backwards;   // playing towards the loop start (Saturn only)
  SCSP_Lfo plfo, alfo;
  // Level-table gains of the current TL, send and direct level/pan registers, refreshed
  // when those registers are written.
  int32_t gain_stack, gain_send, gain_left, gain_right;
};

// Process-wide tables of one chip (each chip keeps its own copy).
struct SCSP_Tables {
  uint32_t pitch[1024];       // by FNS: QZ_RATE·4096·(1024 + FNS)/1024
  int32_t env[1024];          // envelope level -> gain, 0.09375 dB per level
  int32_t attack[64];         // level steps per sample by rate index
  int32_t decay[64];
  int32_t lfo_step[32];       // by LFOF (0-7 stand still)
  int32_t pwave[4][256];      // pitch LFO waves: saw, square, triangle, noise (signed)
  int32_t awave[4][256];      // amplitude LFO waves (0..255)
  int32_t pscale[8][256];     // pitch depth rows, ×256, index v + 128
  int32_t ascale[8][256];     // amplitude depth rows, ×256
  int32_t pfactor[4][8][256]; // 16 · pscale[depth][pwave[wave][i] + 128]
  int32_t afactor[4][8][256]; // 16 · ascale[depth][awave[wave][i]]
};

// Builds every table but the noise waves (once per process is enough).
void scsp_build_tables(SCSP_Tables *t);
// Refills the two noise waves from our fixed-seed generator: every chip start plays the
// same noise.
void scsp_seed_noise(SCSP_Tables *t);
// Level-and-pan tables, index (SDL << 13) | (PAN << 8) | TL, for 2^sdl_bits SDL values
// whose gains in dB are sdl_db[1..] (SDL 0 is silent). left/right hold 2^(13 + sdl_bits).
void scsp_build_levels(int32_t *left, int32_t *right, int sdl_bits, const double *sdl_db);

inline uint32_t scsp_pitch_step(const SCSP_Tables &t, uint32_t fns, uint32_t oct) {
  uint64_t f = t.pitch[fns & 1023];
  oct &= 15;
  f = oct < 8 ? f << oct : f >> (16 - oct);
  return uint32_t(f / QZ_RATE);
}

// Rates at key-on, scaled by key: KRS 15 turns the scaling off.
inline void scsp_key_rates(SCSP_Voice &v, const SCSP_Tables &t, int krs, int fns, int oct,
                           int ar, int d1r, int d2r, int rr) {
  const int k = krs == 15 ? 0 : 2 * krs + ((fns >> 9) & 1) + (oct >= 8 ? oct - 16 : oct);
  auto at = [k](int rate) { int i = k + 2 * rate; return i < 0 ? 0 : i > 63 ? 63 : i; };
  v.ar = t.attack[at(ar)];
  v.d1r = t.decay[at(d1r)];
  v.d2r = t.decay[at(d2r)];
  v.rr = t.decay[at(rr)];
}

inline void scsp_setup_lfo(SCSP_Lfo &lfo, const SCSP_Tables &t, int lfof, int waveform,
                           int depth, bool amplitude) {
  lfo.step = uint32_t(t.lfo_step[lfof & 31]) << 16;
  lfo.factor = amplitude ? t.afactor[waveform & 3][depth & 7] : t.pfactor[waveform & 3][depth & 7];
}

// One LFO sample: the factor ×4096 (pitch or amplitude, as set up).
inline int32_t scsp_lfo(SCSP_Lfo &lfo) {
  lfo.phase += lfo.step;
  return lfo.factor[lfo.phase >> 24];
}
inline uint32_t scsp_lfo_step(uint32_t step, int32_t factor) {
  return uint32_t((int64_t(step) * factor) >> 12);
}

// One envelope sample; answers the gain. The Dreamcast chip has no attack hold and leaves
// decay 1 only strictly below the decay level. A release reaching 0 stops the voice.
template <bool kDreamcast>
inline int32_t scsp_envelope(SCSP_Voice &v, bool lpslnk, bool d2r_set, const int32_t *env) {
  switch (v.state) {
    case kEnvAttack:
      v.level += v.ar;
      if (v.level > 0x3FEFFFF) {
        v.level = 0x3FF0000;
        if (!lpslnk) v.state = v.d1r > 0x3FFFFFF ? kEnvDecay2 : kEnvDecay1;
      }
      return (!kDreamcast && v.hold) ? 0xFFC : (v.level >> 16) * 4;
    case kEnvDecay1:
      v.level -= v.d1r;
      if (v.level < 0) v.level = 0;
      if (kDreamcast ? (v.level >> 21) < v.decay_level : (v.level >> 21) <= v.decay_level)
        v.state = kEnvDecay2;
      return env[v.level >> 16];
    case kEnvDecay2:
      if (d2r_set) {
        v.level -= v.d2r;
        if (v.level < 0) v.level = 0;
      }
      return env[v.level >> 16];
    default:
      v.level -= v.rr;
      if (v.level <= 0) {
        v.level = 0;
        v.active = 0;
      }
      return env[v.level >> 16];
  }
}

// Key-on of a voice (the chip adds its own fields): start of the sample, attack from
// level 0x17F.
inline void scsp_voice_key_on(SCSP_Voice &v, uint32_t step, int dl) {
  v.active = 1;
  v.backwards = 0;
  v.pos = 0;
  v.next = 0x1000;
  v.step = step;
  v.state = kEnvAttack;
  v.level = 0x17F0000;
  v.decay_level = 31 - dl;
}

// The three timers: 8.8 counters, stopped above 0xFF00. reg[i] is timer i's register
// (prescale in bits 8-10, count in bits 0-7); the pending bits are 0x40 << i.
inline void scsp_timers_tick(int32_t *counter, uint16_t *const *reg, uint16_t &pending, int n) {
  if (n > 0x10000) n = 0x10000;
  for (int i = 0; i < 3; i++) {
    if (counter[i] <= 0xFF00) {
      counter[i] += n << (8 - ((*reg[i] >> 8) & 7));
      if (counter[i] > 0xFF00) {
        pending |= uint16_t(0x40 << i);
        counter[i] = 0xFFFF;
      }
    }
    *reg[i] = uint16_t((*reg[i] & 0xFF00) | (counter[i] >> 8));
  }
}

inline void scsp_timer_reload(int32_t &counter, uint16_t reg) { counter = (reg << 8) & 0xFFFF; }

// Acknowledge without the callbacks: a fired timer not yet reloaded pends again.
inline void scsp_timers_ack(const int32_t *counter, uint16_t &pending, uint16_t reset) {
  pending &= uint16_t(~reset);
  for (int i = 0; i < 3; i++)
    if (counter[i] > 0xFEFF) pending |= uint16_t(0x40 << i);
}

// Levels of timer A, timers B/C and MIDI from the low bytes of SCILV0-2.
inline void scsp_irq_levels(uint16_t lv0, uint16_t lv1, uint16_t lv2, int32_t *level) {
  static const int kBit[3] = {6, 7, 3};
  for (int i = 0; i < 3; i++) {
    const int b = kBit[i];
    level[i] = ((lv2 >> b) & 1) * 4 + ((lv1 >> b) & 1) * 2 + ((lv0 >> b) & 1);
  }
}

// 16 bytes, empty when the indices meet; nothing stops an overflow.
struct SCSP_Midi {
  uint8_t fifo[16];
  uint8_t w, r;
};
inline bool scsp_midi_empty(const SCSP_Midi &m) { return m.w == m.r; }
inline void scsp_midi_push(SCSP_Midi &m, uint8_t b) {
  m.fifo[m.w] = b;
  m.w = (m.w + 1) & 15;
}
inline uint8_t scsp_midi_pop(SCSP_Midi &m) {
  const uint8_t b = m.fifo[m.r];
  if (m.r != m.w) m.r = (m.r + 1) & 15;
  return b;
}
