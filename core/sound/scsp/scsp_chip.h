// The frame the Saturn and Dreamcast sound chips share around their slots: the tables of
// one chip, start, the key-on pass, the voice words' write handlers, the sample frame
// (slots, effects DSP, effect returns, output, timers, interrupt check), the timers' and
// MIDI FIFO's register actions and the entry points that only pass through.
//
// Each chip describes itself by a map (a struct of constants and a few functions):
//   State, Slot, Dsp: its state, slot and effects-DSP records
//   kSlots, kRamSize, kSdlBits (bits of its direct/effect level fields)
//   kW0, kWEnv1, kWEnv2, kWPitch, kWLfo: slot word indices; kKeyOn (KYONB), kKeyEx
//   (KYONEX): their bits in word kW0
//   kCMidi: common word of the MIDI byte; kCTimerA, kCScilv0, kTimerStride: common words
//   of timer A and SCILV0, and the distance to the next timer's (and level's) word;
//   kCScipd: the pending word
//   kOutShift: the shift of the summed output
//   start_slot(State *, Slot &): the chip's own fields of a fresh slot
//   keyed_on(State *, Slot &): the chip's own fields at key-on
//   after_key_on_pass(State *): what the chip refreshes after a key-on pass
//   slots(State *, left, right): one turn of every slot, adding to the two sums
//   dsp_step(Dsp *): one sample of the effects DSP
//   signal_irq(State *): the interrupt check after the timers' tick
#pragma once
#include <cstdint>
#include <new>

#include "mix/clamp.h"
#include "sound/scsp/scsp_voice.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A chip's current state and tables: the voice tables and its level-and-pan gains, index
// (SDL << 13) | (PAN << 8) | TL.
template <class Map> struct ScspChip {
  typename Map::State *chip = nullptr;
  bool tables_built = false;
  SCSP_Tables tables;
  int32_t left[1 << (13 + Map::kSdlBits)], right[1 << (13 + Map::kSdlBits)];

  void ensure_tables() {
    if (tables_built) return;
    scsp_build_tables(&tables);
    scsp_build_levels(left, right, Map::kSdlBits, Map::kSdlDb);
    tables_built = true;
  }

  static void call_irq(typename Map::State *s, int32_t level) {
    if (s->irq) s->irq(level);
  }

  template <class Slot> void refresh_lfos(Slot &sl) const {
    const uint16_t w = sl.regs[Map::kWLfo];
    const int lfof = (w >> 10) & 31;
    if ((w >> 5) & 7) scsp_setup_lfo(sl.v.plfo, tables, lfof, (w >> 8) & 3, (w >> 5) & 7, false);
    if (w & 7) scsp_setup_lfo(sl.v.alfo, tables, lfof, (w >> 3) & 3, w & 7, true);
  }

  template <class Slot> uint32_t pitch_step(const Slot &sl) const {
    const uint16_t w = sl.regs[Map::kWPitch];
    return scsp_pitch_step(tables, w & 1023, (w >> 11) & 15);
  }

  // For every slot in order: KYONB 0 releases; KYONB 1 keys on a slot in release (idle
  // slots are in release too) and leaves a playing one alone.
  void key_on_pass(typename Map::State *s) {
    for (typename Map::Slot &sl : s->slots) {
      const uint16_t *r = sl.regs;
      SCSP_Voice &v = sl.v;
      if (!(r[Map::kW0] & Map::kKeyOn)) {
        v.state = kEnvRelease;
        continue;
      }
      if (v.state != kEnvRelease) continue;
      const uint16_t env1 = r[Map::kWEnv1], env2 = r[Map::kWEnv2], pitch = r[Map::kWPitch];
      scsp_voice_key_on(v, pitch_step(sl), (env2 >> 5) & 31);
      scsp_key_rates(v, tables, (env2 >> 10) & 15, pitch & 1023, (pitch >> 11) & 15, env1 & 31,
                     (env1 >> 6) & 31, (env1 >> 11) & 31, env2 & 31);
      refresh_lfos(sl);
      Map::keyed_on(s, sl);
    }
    Map::after_key_on_pass(s);
  }

  // The handlers of the voice words after the word is stored: KYONEX runs the key-on pass
  // (and reads back 0), the release rate and decay level, the pitch, the LFOs.
  void write_voice(typename Map::State *s, typename Map::Slot &sl, int w) {
    const uint16_t d = sl.regs[w];
    if (w == Map::kW0) {
      if (d & Map::kKeyEx) {
        key_on_pass(s);
        sl.regs[Map::kW0] &= uint16_t(~Map::kKeyEx);
      }
    } else if (w == Map::kWEnv2) {
      sl.v.rr = tables.decay[2 * (d & 31)];
      sl.v.decay_level = 31 - ((d >> 5) & 31);
    } else if (w == Map::kWPitch) {
      sl.v.step = pitch_step(sl);
    } else if (w == Map::kWLfo) {
      refresh_lfos(sl);
    }
  }

  // A read or write of the MIDI word: the byte at the read index, the callback with 0,
  // the FIFO popped, the byte into the word's low byte.
  static void midi_pop(typename Map::State *s) {
    const uint8_t b = s->midi.fifo[s->midi.r];
    call_irq(s, 0);
    scsp_midi_pop(s->midi);
    uint16_t &w = s->common[Map::kCMidi];
    w = uint16_t((w & 0xFF00) | b);
  }

  static void advance_timers(typename Map::State *s, int n) {
    uint16_t *const regs[3] = {&s->common[Map::kCTimerA], &s->common[Map::kCTimerA + Map::kTimerStride],
                               &s->common[Map::kCTimerA + 2 * Map::kTimerStride]};
    scsp_timers_tick(s->timer, regs, s->common[Map::kCScipd], n);
  }

  // Writes of a timer's word (timer i) and of the level words SCILV0-2, taken only while
  // the master flag is set.
  static void write_timer(typename Map::State *s, int i) {
    if (s->master) scsp_timer_reload(s->timer[i], s->common[Map::kCTimerA + i * Map::kTimerStride]);
  }
  static void write_irq_levels(typename Map::State *s) {
    const uint16_t *lv = &s->common[Map::kCScilv0];
    if (s->master) scsp_irq_levels(lv[0], lv[Map::kTimerStride], lv[2 * Map::kTimerStride], s->irq_level);
  }

  typename Map::State *start(void *ram, void (*irq)(int32_t), int (*message_allowed)()) {
    if (!ram) return nullptr;
    typename Map::State *s = new (std::nothrow) typename Map::State();
    if (!s) return nullptr;
    ensure_tables();
    scsp_seed_noise(&tables);
    s->ram = static_cast<uint8_t *>(ram);
    s->ram_length = Map::kRamSize;
    s->master = 1;
    s->dsp.ram = s->ram;
    s->dsp.ram_words = Map::kRamSize / 2;
    for (int n = 0; n < Map::kSlots; n++) {
      typename Map::Slot &sl = s->slots[n];
      sl.number = n;
      // Idle slots sit in release, so that a driver's first key-on pass (KYONB set, then
      // KYONEX, with no key-off pass before it) starts its voices.
      sl.v.state = kEnvRelease;
      sl.v.plfo.factor = tables.pfactor[0][0];
      sl.v.alfo.factor = tables.afactor[0][0];
      Map::start_slot(s, sl);
    }
    for (int32_t &t : s->timer) t = 0xFFFF;
    s->irq = irq;
    s->message_allowed = message_allowed;
    delete chip;
    chip = s;
    return s;
  }

  void free() {
    delete chip;
    chip = nullptr;
  }

  void attach_ram(void *ram) {
    if (!chip || !ram) return;
    chip->ram = static_cast<uint8_t *>(ram);
    chip->dsp.ram = chip->ram;
  }

  void render(int16_t *const *out, int n);

  void push_midi_in(uint8_t byte) {
    if (chip) scsp_midi_push(chip->midi, byte);
  }
  // The read index advances modulo 8, without an emptiness test.
  uint8_t pop_midi_out() {
    if (!chip) return 0;
    SCSP_Midi &m = chip->midi;
    const uint8_t b = m.fifo[m.r];
    m.r = (m.r + 1) & 7;
    return b;
  }
  void setup_lfo(SCSP_Lfo *lfo, int lfof, int waveform, int depth, int amplitude) {
    ensure_tables();
    scsp_setup_lfo(*lfo, tables, lfof, waveform, depth, amplitude != 0);
  }
  static void advance_timers_api(typename Map::State *state, int n) {
    if (state && n > 0) advance_timers(state, n);
  }
  static int32_t signal_irq_api(typename Map::State *state) {
    if (state) Map::signal_irq(state);
    return -1;
  }
  int32_t level_gain(uint32_t index, int right_side) {
    ensure_tables();
    return (right_side ? right : left)[index & ((1u << (13 + Map::kSdlBits)) - 1)];
  }
};

// Level-table gains of a slot's send and direct level/pan for its TL.
inline void scsp_voice_gains(SCSP_Voice &v, const int32_t *left, const int32_t *right, int send_level,
                             int disdl, int dipan, int tl) {
  const int i = (disdl << 13) | (dipan << 8) | tl;
  v.gain_send = left[(send_level << 13) | tl];
  v.gain_left = left[i];
  v.gain_right = right[i];
}

// An effect output's return gains from its EFSDL/EFPAN (0 while EFSDL is 0).
inline void scsp_return_gains(int16_t *gain_left, int16_t *gain_right, const int32_t *left,
                              const int32_t *right, int efsdl, int efpan) {
  const int i = (efsdl << 13) | (efpan << 8);
  *gain_left = int16_t(efsdl ? left[i] : 0);
  *gain_right = int16_t(efsdl ? right[i] : 0);
}

// A slot's sample e into the DSP mixer input (as the DSP's AddInput would add it, without
// a call per slot) and the two direct sums.
inline void scsp_voice_mix(const SCSP_Voice &v, int32_t e, int32_t &mix, int32_t &left, int32_t &right) {
  mix = int32_t(uint32_t(mix) + uint32_t((e * v.gain_send) >> 10));
  left += (e * v.gain_left) >> 12;
  right += (e * v.gain_right) >> 12;
}

// Sum over the 16 effect outputs of (EFREG × gain) >> 12, each product shifted on its own,
// as written (the exact form the SSE2 one is held against).
inline int32_t scsp_effect_return_exact(const int16_t *x, const int16_t *gain) {
  int32_t sum = 0;
  for (int k = 0; k < 16; k++) sum += (int32_t(x[k]) * gain[k]) >> 12;
  return sum;
}

inline int32_t scsp_effect_return(const int16_t *x, const int16_t *gain) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (int k = 0; k < 16; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(gain + k));
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    sum = _mm_add_epi32(sum, _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 12));
    sum = _mm_add_epi32(sum, _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 12));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
#else
  return scsp_effect_return_exact(x, gain);
#endif
}

// One call renders n samples: every slot's turn, one DSP step, the effect returns, the
// output clamped to 16 bits, one timer tick and the interrupt check.
template <class Map> void ScspChip<Map>::render(int16_t *const *out, int n) {
  typename Map::State *s = chip;
  for (int j = 0; j < n; j++) {
    if (!s) {
      out[0][j] = out[1][j] = 0;
      continue;
    }
    int32_t l = 0, r = 0;
    Map::slots(s, l, r);
    Map::dsp_step(&s->dsp);
    l += scsp_effect_return(s->dsp.EFREG, s->return_gain[0]);
    r += scsp_effect_return(s->dsp.EFREG, s->return_gain[1]);
    out[0][j] = mix_clamp16(l >> Map::kOutShift);
    out[1][j] = mix_clamp16(r >> Map::kOutShift);
    advance_timers(s, 1);
    Map::signal_irq(s);
  }
}
