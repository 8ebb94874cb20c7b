// AHX replayer: sequencer, step commands, envelopes, modulations and performance lists,
// advanced one tick at a time.
#include "eng_ahx/ahx_tune.h"
#include <cstring>

// Advances a tune by one tick and leaves each active voice ready for the mixer. When a step
// begins, ahx_play_irq copies a new position's tracks into the voices and runs process_step on
// them; process_frame then applies envelopes, slides, modulation and the performance list, and
// set_audio converts the result into step sizes, volume and filled buffers. The stages communicate
// through flags in the voice: plant_period asks for a new step size, plant_square for a rebuilt
// square, new_waveform for a refilled buffer. Sequencer counters and jump requests live in the
// tune and are shared by its voices.
const uint16_t ahx_period_table[61] = {
    0,    3424, 3232, 3048, 2880, 2712, 2560, 2416, 2280, 2152, 2032, 1920, 1812, 1712, 1616, 1524,
    1440, 1356, 1280, 1208, 1140, 1076, 1016, 960,  906,  856,  808,  762,  720,  678,  640,  604,
    570,  538,  508,  480,  453,  428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240,
    226,  214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120,  113};

// trunc(255 * sin(2 * pi * i / 64))
const int16_t ahx_vibrato_table[64] = {
    0,    24,   49,   74,   97,   120,  141,  161,  180,  197,  212,  224,  235,  244,  250,  253,
    255,  253,  250,  244,  235,  224,  212,  197,  180,  161,  141,  120,  97,   74,   49,   24,
    0,    -24,  -49,  -74,  -97,  -120, -141, -161, -180, -197, -212, -224, -235, -244, -250, -253,
    -255, -253, -250, -244, -235, -224, -212, -197, -180, -161, -141, -120, -97,  -74,  -49,  -24};

// Start of each waveform length inside the triangle or sawtooth block, indexed by wave_length.
// Each entry is the sum of the shorter lengths: 4 + 8 + 16 = 28 for the 32-byte wave.
const uint8_t ahx_wave_offsets[6] = {0, 4, 12, 28, 60, 124};

namespace {

inline int clampi(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }
inline int note_index(int n) { return n > 60 ? 60 : (n < 0 ? 0 : n); }
// x << n for a possibly negative x.
inline int shl(int x, int n) { return x * (1 << n); }

// Keeps the position and both multipliers in agreement; the mask also keeps the table index within
// 256 entries.
void set_pan(ahx_voice &v, uint32_t pan) {
  v.pan = pan & 255;
  v.pan_mult_left = uint32_t(ahx_pan_left[v.pan]);
  v.pan_mult_right = uint32_t(ahx_pan_right[v.pan]);
}

// Waveform set of a filter position (1..63, 32 = unfiltered), relative to the unfiltered set.
inline int filter_set_offset(int filter_pos) {
  // Position 1 lies 31 sets below the unfiltered one and 63 lies 31 above, so the clamp keeps the
  // result inside ahx_waves.
  return (clampi(filter_pos, 1, 63) - 32) * AHX_SET_SIZE;
}

void process_step(ahx_tune *t, ahx_voice &v);

// First command pass. Returns false when a note delay holds the rest of the step back.
bool step_effects(ahx_tune *t, ahx_voice &v, int c, int p) {
  switch (c) {
    case 0:
      // Supplies the hundreds digit for a later command 11 in the same step: 3 here, then
      // parameter 0x25 there, gives 3 * 100 + 25 = 325.
      if ((p & 15) >= 1 && (p & 15) <= 9) t->jump_position = uint16_t(p & 15);
      break;
    case 5:
    case 10:
      v.vol_slide_down = int16_t(p & 15);
      v.vol_slide_up = int16_t(p >> 4);
      break;
    case 7:
      // The parameter is a signed byte around the centre: 0x80 gives 0 (left), 0 gives 128, 0x7f
      // gives 255 (right). The value is also kept in set_pan so load_instrument can undo panning
      // done by a performance list.
      v.set_pan = uint32_t(int8_t(uint8_t(p)) + 128);
      set_pan(v, v.set_pan);
      break;
    case 11:
      t->jump_position = uint16_t(t->jump_position * 100 + (p & 15) + 10 * (p >> 4));
      t->pattern_break = 1;
      break;
    case 13: {
      t->jump_position = uint16_t(t->position + 1);
      // The parameter is read as two decimal digits, so 0x16 means step 16. A step beyond the
      // track falls back to 0.
      int s = (p & 15) + 10 * (p >> 4);
      t->jump_step = uint16_t(s < t->track_length ? s : 0);
      t->pattern_break = 1;
      break;
    }
    case 14:
      if ((p >> 4) == 12) {
        if ((p & 15) < t->speed) {
          v.note_cut_wait = int16_t(p & 15);
          if (v.note_cut_wait) {
            v.note_cut_on = 1;
            // Clearing the release flag makes the cut in process_frame drop the note volume at
            // once instead of starting a release.
            v.hard_cut_release = 0;
          }
        }
      } else if ((p >> 4) == 13) {
        // When the delay has run out, process_step reads the same step again and meets this
        // command a second time. The flag is still set then, which lets the step through instead
        // of delaying it again.
        if (v.note_delay_on) {
          v.note_delay_on = 0;
        } else if ((p & 15) < t->speed) {
          v.note_delay_wait = int16_t(p & 15);
          if (v.note_delay_wait) {
            v.note_delay_on = 1;
            return false;
          }
        }
      }
      break;
    case 15:
      t->speed = int16_t(p);
      break;
    default:
      break;
  }
  return true;
}

// Resets the voice to the start of instrument i, which the caller has checked against
// instrument_count. The attack, decay and release frame counts must be nonzero, since each is a
// divisor here.
void load_instrument(ahx_tune *t, ahx_voice &v, int i) {
  ahx_instrument *ins = &t->instruments[i];
  set_pan(v, v.set_pan);
  v.period_slide_speed = v.period_slide_period = v.period_slide_limit = 0;
  v.perf_volume = 64;
  v.env_volume = 0;
  v.instrument = ins;
  v.sample_pos = 0;
  const ahx_envelope &e = ins->envelope;
  v.attack_frames = e.attack_frames;
  // Steps are in 1/256 volume units and truncated: volume 64 over 3 frames gives 5461, which adds
  // up to 16383. process_frame therefore sets the exact target on the last frame of a stage.
  v.attack_step = int16_t(e.attack_volume * 256 / e.attack_frames);
  v.decay_frames = e.decay_frames;
  v.decay_step = int16_t((e.decay_volume - e.attack_volume) * 256 / e.decay_frames);
  v.sustain_frames = e.sustain_frames;
  v.release_frames = e.release_frames;
  v.release_step = int16_t((e.release_volume - e.decay_volume) * 256 / e.release_frames);
  v.wave_length = ins->wave_length;
  v.note_volume = ins->volume;
  v.vibrato_pos = 0;
  v.vibrato_delay = ins->vibrato_delay;
  v.vibrato_depth = ins->vibrato_depth;
  v.vibrato_speed = ins->vibrato_speed;
  v.vibrato_offset = 0;
  v.hard_cut_release = ins->hardcut_release;
  v.hard_cut = ins->hardcut_frames;
  v.ignore_square = v.square_sliding_in = v.square_wait = v.square_on = 0;
  // Square limits are stored for the longest waveform and scaled down to this one: with
  // wave_length 3 the shift is 2, so 32 becomes 8. wave_length must not exceed 5, or the shift
  // turns negative.
  int shift = 5 - v.wave_length;
  int lo = ins->square_lower >> shift, hi = ins->square_upper >> shift;
  if (hi < lo) {
    int x = lo;
    lo = hi;
    hi = x;
  }
  v.square_lower = int16_t(lo);
  v.square_upper = int16_t(hi);
  v.ignore_filter = v.filter_wait = v.filter_on = v.filter_sliding_in = 0;
  v.filter_speed = ins->filter_speed;
  lo = ins->filter_lower;
  hi = ins->filter_upper;
  // The modulation code expects lower <= upper, so reversed limits are swapped, as for the square
  // above.
  if (hi < lo) {
    int x = lo;
    lo = hi;
    hi = x;
  }
  v.filter_lower = int16_t(lo);
  v.filter_upper = int16_t(hi);
  v.filter_pos = 32;
  // A zero wait makes the first list entry run in the next process_frame.
  v.perf_wait = v.perf_current = 0;
  v.perf_speed = ins->plist_speed;
  v.perf_list = ins->plist;
  // Without a ring source mix_voice plays the voice plainly until a performance list command
  // starts a ring again.
  v.ring_mix_source = nullptr;
  v.ring_sample_pos = 0;
  v.ring_plant_period = 0;
  v.ring_new_waveform = 0;
}

void third_pass(ahx_tune *t, ahx_voice &v, int c, int p) {
  switch (c) {
    case 1:
      // A negative speed shortens the period and so raises the pitch. process_step clears
      // period_slide_on beforehand, so the slide lasts only for steps that ask for it.
      v.period_slide_speed = int16_t(-p);
      v.period_slide_on = 1;
      v.slide_with_limit = 0;
      break;
    case 2:
      v.period_slide_speed = int16_t(p);
      v.period_slide_on = 1;
      v.slide_with_limit = 0;
      break;
    case 4:
      if (p == 0 || p == 0x40) break;
      // Values 1..0x3f are held back and replace the next filter position set by the performance
      // list. Values 0x41..0x7f take effect directly, for example 0x60 as position 32.
      if (p < 0x40) v.ignore_filter = int16_t(p);
      else if (p < 0x80) v.filter_pos = int16_t(p - 0x40);
      break;
    case 12:
      // Three ranges, each covering volumes 0..64: 0..64 sets the note, 80..144 the master volume
      // of all channels, 160..224 that of this voice. Values in between are ignored.
      if (p <= 64) {
        v.note_volume = int16_t(p);
      } else if (p >= 80 && p <= 144) {
        for (int ch = 0; ch < t->channels; ch++) t->voices[ch].track_master_volume = uint8_t(p - 80);
      } else if (p >= 160 && p <= 224) {
        v.track_master_volume = uint8_t(p - 160);
      }
      break;
    case 14:
      // Subcommands 12 and above are not for this pass; the note cut and note delay were taken by
      // step_effects.
      if (p >= 0xc0) break;
      switch (p >> 4) {
        case 1:
          v.period_slide_period = int16_t(-(p & 15));
          v.plant_period = 1;
          break;
        case 2:
          v.period_slide_period = int16_t(p & 15);
          v.plant_period = 1;
          break;
        case 4:
          v.vibrato_depth = int16_t(p & 15);
          break;
        case 10:
          v.note_volume = int16_t(v.note_volume + (p & 15) > 64 ? 64 : v.note_volume + (p & 15));
          break;
        case 11:
          v.note_volume = int16_t(v.note_volume - (p & 15) < 0 ? 0 : v.note_volume - (p & 15));
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

// Applies one track step to a voice. Timing and jump commands come first because a note delay must
// stop everything after them; the instrument is loaded next, then the note is set, and the
// remaining commands go last so they can override instrument defaults such as the volume.
void process_step(ahx_tune *t, ahx_voice &v) {
  v.vol_slide_up = v.vol_slide_down = 0;
  // The uint8_t cast and the mask keep both indices inside tracks[256][64].
  const ahx_step &st = t->tracks[uint8_t(v.track)][t->step & 63];
  int n = st.note, i = st.instrument;
  const int cmd[2] = {st.command, st.command2};
  const int par[2] = {st.parameter, st.parameter2};

  for (int k = 0; k < 2; k++)
    if (!step_effects(t, v, cmd[k], par[k])) return;

  // Instrument 0 means none, and a number above the count is ignored too; either way the voice
  // keeps its current instrument and envelope.
  if (i >= 1 && i <= t->instrument_count) load_instrument(t, v, i);

  v.period_slide_on = 0;
  for (int k = 0; k < 2; k++) {
    int c = cmd[k], p = par[k];
    if (c == 3 || c == 5) {
      if (p) v.period_slide_speed = int16_t(p);
      if (n) {
        // The limit is the target period minus the current note's period. From note 25 (856) to
        // note 28 (720), d is 136 and the limit -136.
        int d = ahx_period_table[note_index(v.track_note)] - ahx_period_table[note_index(n)];
        if (d + v.period_slide_period != 0) v.period_slide_limit = int16_t(-d);
      }
      v.period_slide_on = 1;
      v.slide_with_limit = 1;
      // Dropping the note leaves track_note at the old value, which the slide offset is measured
      // from; otherwise the pitch would jump at once.
      n = 0;
    } else if (c == 9) {
      v.square_pos = int16_t(p >> (5 - v.wave_length));
      v.plant_square = 1;
      // Makes the voice skip the next square position from its performance list, which would
      // otherwise overwrite this one.
      v.ignore_square = 1;
    }
  }

  if (n) {
    v.track_note = uint16_t(n);
    v.plant_period = 1;
  }

  for (int k = 0; k < 2; k++) third_pass(t, v, cmd[k], par[k]);
}

void plist_command(ahx_voice &v, int c, int p) {
  switch (c) {
    case 0:
      if (p >= 1 && p <= 63) {
        if (v.ignore_filter) {
          v.filter_pos = v.ignore_filter;
          v.ignore_filter = 0;
        } else {
          v.filter_pos = int16_t(p);
        }
        v.new_waveform = 1;
      }
      break;
    case 1:
      v.perf_slide_speed = int16_t(p);
      v.perf_slide_on = 1;
      break;
    case 2:
      v.perf_slide_speed = int16_t(-p);
      v.perf_slide_on = 1;
      break;
    case 3:
      if (v.ignore_square) v.ignore_square = 0;
      else v.square_pos = int16_t(p >> (5 - v.wave_length));
      break;
    case 4:
      if (p == 0) {
        // The command toggles the modulation, and square_init copies the new state so that the
        // starting direction is checked only after switching on.
        v.square_on ^= 1;
        v.square_init = v.square_on;
        v.square_sign = 1;
      } else {
        // The low nibble controls the square and the high nibble the filter, independently. A
        // nibble of 15 starts downwards, other nonzero values upwards: 0xf1 toggles both, with the
        // filter going down and the square up.
        if (p & 0x0f) {
          v.square_on ^= 1;
          v.square_init = v.square_on;
          v.square_sign = (p & 0x0f) == 0x0f ? -1 : 1;
        }
        if (p & 0xf0) {
          v.filter_on ^= 1;
          v.filter_init = v.filter_on;
          v.filter_sign = (p & 0xf0) == 0xf0 ? -1 : 1;
        }
      }
      break;
    case 5:
      // process_frame has already moved perf_current past this entry, so the value set here is the
      // entry that runs next.
      v.perf_current = int16_t(p);
      break;
    case 7:
    case 8:
      // 1..60 is a fixed note. 0x81..0xbc is a note 1..60 that follows the track note and
      // transpose. Any other value switches the ring off.
      if (p >= 1 && p <= 0x3c) {
        v.ring_base_note = int16_t(p);
        v.ring_fixed_note = 1;
      } else if (p >= 0x81 && p <= 0xbc) {
        v.ring_base_note = int16_t(p - 128);
        v.ring_fixed_note = 0;
      } else {
        v.ring_base_note = 0;
        v.ring_fixed_note = 0;
        v.ring_new_waveform = 0;
        v.ring_audio_source = nullptr;
        v.ring_mix_source = nullptr;
        break;
      }
      v.ring_waveform = c == 7 ? 0 : 1;
      v.ring_new_waveform = 1;
      v.ring_plant_period = 1;
      break;
    case 9:
      set_pan(v, uint32_t(int8_t(uint8_t(p)) + 128));
      break;
    case 12:
      if (p <= 64) v.note_volume = int16_t(p);
      else if (p >= 80 && p <= 144) v.perf_volume = uint16_t(p - 80);
      else if (p >= 160 && p <= 224) v.track_master_volume = uint8_t(p - 160);
      break;
    case 15:
      // The wait was loaded from the old speed just before the commands ran, so setting both makes
      // the new speed count from this entry.
      v.perf_speed = v.perf_wait = int16_t(p);
      break;
    default:
      break;
  }
}

// Square and filter modulation share this: the first update after switching on decides
// whether the position first slides into the limits; at a limit the direction turns.
template <typename T>
void modulation_init(T &init, int16_t &sliding_in, int16_t &sign, int pos, int lower, int upper) {
  if (!init) return;
  init = 0;
  if (pos <= lower) {
    sliding_in = 1;
    sign = 1;
  } else if (pos >= upper) {
    sliding_in = 1;
    sign = -1;
  }
}

inline void modulation_turn(int16_t &sliding_in, int16_t &sign, int pos, int lower, int upper) {
  if (pos == lower || pos == upper) {
    if (sliding_in) sliding_in = 0;
    else sign = int16_t(-sign);
  }
}

// Turns a note into a period. A relative base is offset by the track note, so base 1 with track
// note 25 and no transpose gives entry 25, 856. A fixed note ignores track note, transpose and
// period slide, but still follows the performance slide and vibrato. The result stays within
// 113..3424, so step_for never divides by zero with it.
int period_for(int base, const ahx_voice &v, bool fixed) {
  int p = base;
  if (!fixed) p += v.track_note + v.transpose - 1;
  p = ahx_period_table[clampi(p, 0, 60)];
  if (!fixed) p += v.period_slide_period;
  // vibrato_offset is stored unsigned; the cast restores its sign, so 65534 counts as -2.
  p += v.perf_slide_period + int16_t(v.vibrato_offset);
  if (p > 3424) p = 3424;
  if (p <= 112) p = 113;
  return p;
}

void process_frame(ahx_tune *t, ahx_voice &v) {
  // 1. note delay
  if (v.note_delay_on) {
    // The wait is also counted down on the tick that set it, so a delay of 2 plays the step two
    // ticks after its normal start.
    if (v.note_delay_wait <= 0) process_step(t, v);
    else v.note_delay_wait--;
  }

  // 2. hard cut: look at the instrument of the next step
  if (v.hard_cut) {
    int next_step = t->step + 1;
    int track = v.track;
    if (next_step >= t->track_length) {
      next_step = 0;
      track = v.next_track;
    }
    int ni = t->tracks[uint8_t(track)][next_step & 63].instrument;
    if (ni) {
      if (v.note_cut_on) {
        // A cut that is still pending on the following tick clears hard_cut, so it is not armed
        // again.
        v.hard_cut = 0;
      } else {
        // Times the release to end with the step. At speed 6 and hard_cut 2, the cut waits 4 ticks
        // and the release gets the remaining 2.
        int d = t->speed - v.hard_cut;
        if (d < 0) d = 0;
        v.note_cut_on = 1;
        v.note_cut_wait = int16_t(d);
        v.hard_cut_release_frames = int16_t(t->speed - d);
      }
    }
  }

  // 3. note cut
  if (v.note_cut_on) {
    if (v.note_cut_wait <= 0) {
      v.note_cut_on = 0;
      if (v.hard_cut_release && v.instrument) {
        // A release of no frames (speed 0) takes one frame.
        int frames = v.hard_cut_release_frames > 0 ? v.hard_cut_release_frames : 1;
        // The release starts from the present envelope value, wherever it is: from 16384 to 0 in 2
        // frames gives -8192 per frame. Zeroing the earlier stages below sends the envelope
        // straight into its release branch.
        v.release_step = int16_t((v.instrument->envelope.release_volume * 256 - v.env_volume) / frames);
        v.release_frames = int16_t(frames);
        v.attack_frames = v.decay_frames = v.sustain_frames = 0;
      } else {
        v.note_volume = 0;
      }
    } else {
      v.note_cut_wait--;
    }
  }

  // 4. envelope
  if (v.instrument) {
    const ahx_envelope &e = v.instrument->envelope;
    // Only one stage advances per tick, the first with frames left. When all counts are zero the
    // envelope holds its last value.
    if (v.attack_frames) {
      v.env_volume += v.attack_step;
      if (--v.attack_frames <= 0) v.env_volume = e.attack_volume * 256;
    } else if (v.decay_frames) {
      v.env_volume += v.decay_step;
      if (--v.decay_frames <= 0) v.env_volume = e.decay_volume * 256;
    } else if (v.sustain_frames) {
      v.sustain_frames--;
    } else if (v.release_frames) {
      v.env_volume += v.release_step;
      if (--v.release_frames <= 0) v.env_volume = e.release_volume * 256;
    }
  }

  // 5. volume slide
  v.note_volume = int16_t(clampi(v.note_volume + v.vol_slide_up - v.vol_slide_down, 0, 64));

  // 6. period slide
  if (v.period_slide_on) {
    if (v.slide_with_limit) {
      int d = v.period_slide_period - v.period_slide_limit;
      int s = v.period_slide_speed;
      if (d > 0) s = -s;
      if (d) {
        int nd = d + s;
        // A sign change means the step would pass the limit, so the offset lands on it. With limit
        // -100 and speed 30 it goes -30, -60, -90, -100.
        bool same = (nd >= 0) == (d >= 0);
        v.period_slide_period = int16_t(same ? v.period_slide_period + s : v.period_slide_limit);
        v.plant_period = 1;
      }
    } else {
      v.period_slide_period = int16_t(v.period_slide_period + v.period_slide_speed);
      v.plant_period = 1;
    }
  }

  // 7. vibrato
  if (v.vibrato_depth) {
    if (v.vibrato_delay > 0) {
      v.vibrato_delay--;
    } else {
      // Table values reach 255, so depth 4 swings the period between 1020 >> 7 = 7 and -1020 >> 7
      // = -8.
      v.vibrato_offset = uint16_t((ahx_vibrato_table[v.vibrato_pos & 63] * v.vibrato_depth) >> 7);
      v.plant_period = 1;
      v.vibrato_pos = int16_t((v.vibrato_pos + v.vibrato_speed) & 63);
    }
  }

  // 8. performance list
  if (v.perf_list) {
    if (v.instrument && v.perf_current < v.instrument->plist_length) {
      if (--v.perf_wait <= 0) {
        const ahx_plist_entry &e = v.perf_list[v.perf_current];
        v.perf_current++;
        v.perf_wait = v.perf_speed;
        if (e.waveform) {
          v.waveform = uint8_t(e.waveform - 1);
          v.new_waveform = 1;
          v.perf_slide_speed = v.perf_slide_period = 0;
        }
        // A slide ends with the next entry unless that entry's own commands start it again, so
        // this must come before them.
        v.perf_slide_on = 0;
        plist_command(v, e.command[0], e.parameter[0]);
        plist_command(v, e.command[1], e.parameter[1]);
        if (e.note) {
          v.instr_note = e.note;
          v.plant_period = 1;
          v.fixed_note = uint8_t(e.fixed);
        }
      }
    } else {
      // After the last entry a running slide continues until the wait expires; then its speed
      // becomes 0 and the offset reached so far remains.
      if (v.perf_wait) v.perf_wait--;
      else v.perf_slide_speed = 0;
    }
  }

  // 9. performance slide
  if (v.perf_slide_on) {
    // The speed is subtracted, so the positive speed of list command 1 lowers the period and
    // raises the pitch.
    v.perf_slide_period = int16_t(v.perf_slide_period - v.perf_slide_speed);
    if (v.perf_slide_period) v.plant_period = 1;
  }

  // 10. square modulation
  if (v.waveform == 2 && v.square_on) {
    if (--v.square_wait <= 0) {
      modulation_init(v.square_init, v.square_sliding_in, v.square_sign, v.square_pos,
                      v.square_lower, v.square_upper);
      modulation_turn(v.square_sliding_in, v.square_sign, v.square_pos, v.square_lower,
                      v.square_upper);
      v.square_pos = int16_t(v.square_pos + v.square_sign);
      v.plant_square = 1;
      v.square_wait = v.instrument ? v.instrument->square_speed : 0;
    }
  }

  // 11. filter modulation
  if (v.filter_on) {
    if (--v.filter_wait <= 0) {
      modulation_init(v.filter_init, v.filter_sliding_in, v.filter_sign, v.filter_pos,
                      v.filter_lower, v.filter_upper);
      // Speeds below 3 move several positions per update: speed 0 moves 5, speed 2 moves 3. From 3
      // on it is one position, and the wait below does the slowing: speed 8 updates every 5 ticks.
      int repeat = v.filter_speed < 3 ? 5 - v.filter_speed : 1;
      for (int k = 0; k < repeat; k++) {
        modulation_turn(v.filter_sliding_in, v.filter_sign, v.filter_pos, v.filter_lower,
                        v.filter_upper);
        v.filter_pos = int16_t(v.filter_pos + v.filter_sign);
      }
      v.filter_pos = int16_t(clampi(v.filter_pos, 1, 63));
      v.new_waveform = 1;
      v.filter_wait = int16_t(v.filter_speed - 3 < 1 ? 1 : v.filter_speed - 3);
    }
  }

  // 12. square build
  if (v.waveform == 2 || v.plant_square) {
    int wl = v.wave_length;
    // Scales the position to the 32 stored squares and folds the upper half back. With wave_length
    // 3, position 10 becomes 40, then 24. The lower bound of 1 keeps the pointer from going before
    // the first square.
    int x = shl(v.square_pos, 5 - wl);
    if (x > 32) x = 64 - x;
    if (x < 1) x = 1;
    const int8_t *sq = ahx_unfiltered_set() + filter_set_offset(v.filter_pos) + AHX_OFS_SQUARE +
                       (x - 1) * 128;
    int count = 4 << wl, skip = 32 >> wl;
    // Thins the 128-byte square to the voice's length: for wave_length 3, 32 bytes taken 4 apart.
    for (int k = 0; k < count; k++) v.square_buffer[k] = sq[k * skip];
    // This slot is shared by the whole tune and overwritten for each voice, so it is valid only
    // until the audio source is chosen further down in the same call.
    t->wave_sources[2] = v.square_buffer;
    v.new_waveform = 1;
    v.waveform = 2;
    v.plant_square = 0;
  }
  // Noise gets a new source each tick, so the voice does not simply loop one 640-byte stretch.
  if (v.waveform == 3) v.new_waveform = 1;

  // 13. ring source
  if (v.ring_new_waveform) {
    if (v.ring_waveform > 1) v.ring_waveform = 1;
    v.ring_audio_source = t->wave_sources[v.ring_waveform] + ahx_wave_offsets[v.wave_length];
  }

  // 14. audio source
  if (v.new_waveform) {
    const int8_t *src = t->wave_sources[v.waveform];
    if (v.waveform != 2) src += filter_set_offset(v.filter_pos);
    if (v.waveform < 2) src += ahx_wave_offsets[v.wave_length];
    if (v.waveform == 3) {
      // The masked start is even and at most 1278, so the 640 bytes copied by set_audio end at
      // 1918 or earlier, inside the 1920 bytes of noise.
      src += uint32_t(v.noise_offset) & 0x4fe;
      uint32_t x = uint32_t(v.noise_offset) + 2239384u;
      x = (x >> 8) | (x << 24);
      x = ((x + 782323u) ^ 75u) - 6735u;
      v.noise_offset = int32_t(x);
    }
    v.audio_source = src;
  }

  // 15. ring period
  if (v.ring_audio_source)
    v.ring_audio_period = int16_t(period_for(v.ring_base_note, v, v.ring_fixed_note != 0));

  // 16. audio period
  v.audio_period = int16_t(period_for(v.instr_note, v, v.fixed_note != 0));

  // 17. audio volume
  int vol = ((((((v.env_volume >> 8) * v.note_volume) >> 6) * v.perf_volume) >> 6) *
             v.track_master_volume) >> 6;
  // Volumes are on a 0..64 scale and each shift by 6 divides by 64: envelope 64 with note volume
  // 32 and the other two at 64 gives 32.
  v.audio_volume = int16_t(vol);
}

// Converts a period to a 16.16 step through the waveform. Period 428 at 44100 Hz gives 12315,
// about 0.19 bytes per output sample. Taking off one whole buffer from an oversized step leaves
// the wrapped position the same, and the result is at least 1.
uint32_t step_for(int period, uint32_t frequency) {
  if (frequency == 0) return 1;
  uint32_t s = uint32_t((232449441792.0 / period) / frequency);
  if (s > AHX_BUFFER_FIX) s -= AHX_BUFFER_FIX;
  return s ? s : 1;
}

// Repeats the waveform over the whole buffer. 640 is a multiple of every length from 4 to 128, so
// the copies fit exactly and the loop joins without a break.
void fill_buffer(int8_t *buf, const int8_t *src, int wave_length) {
  int len = 4 << wave_length;
  for (int k = 0; k < AHX_BUFFER; k += len) memcpy(buf + k, src, size_t(len));
  buf[AHX_BUFFER] = buf[0];
}

// Hands the finished tick to the mixer. It has to run after process_frame, which computes the
// periods, volume and sources read here.
void set_audio(ahx_tune *t, ahx_voice &v) {
  v.voice_volume = uint8_t(v.audio_volume);
  if (v.plant_period) {
    v.plant_period = 0;
    v.step_size = step_for(v.audio_period, t->frequency);
  }
  if (v.new_waveform && v.audio_source) {
    if (v.waveform == 3) {
      memcpy(v.voice_buffer, v.audio_source, AHX_BUFFER);
      v.voice_buffer[AHX_BUFFER] = v.voice_buffer[0];
    } else {
      fill_buffer(v.voice_buffer, v.audio_source, v.wave_length);
    }
    v.mix_source = v.voice_buffer;
  }
  if (v.ring_plant_period) {
    v.ring_plant_period = 0;
    v.ring_step_size = step_for(v.ring_audio_period, t->frequency);
  }
  if (v.ring_new_waveform && v.ring_audio_source) {
    fill_buffer(v.ring_buffer, v.ring_audio_source, v.wave_length);
    v.ring_mix_source = v.ring_buffer;
  }
}

}  // namespace

// Clears the voices but keeps their panning. mix_source points into the voice itself, at the
// zeroed buffer, so a voice is silent until its first waveform; copying a voice elsewhere would
// leave that pointer aimed at the original.
void ahx_reset_voices(ahx_tune *tune) {
  for (int i = 0; i < AHX_MAX_VOICES; i++) {
    ahx_voice &v = tune->voices[i];
    uint32_t pan = v.pan, set = v.set_pan, ml = v.pan_mult_left, mr = v.pan_mult_right;
    memset(&v, 0, sizeof v);
    v.pan = pan;
    v.set_pan = set;
    v.pan_mult_left = ml;
    v.pan_mult_right = mr;
    v.step_size = 1;
    v.noise_offset = 640;
    v.voice_number = uint8_t(i);
    v.track_master_volume = 64;
    v.mix_source = v.voice_buffer;
  }
}

void ahx_play_irq(ahx_tune *t) {
  int channels = t->channels;
  if (t->step_wait <= 0) {
    if (t->new_position) {
      int next = t->position + 1;
      if (next >= t->position_count) next = 0;
      const ahx_position &cur = t->positions[t->position];
      const ahx_position &nxt = t->positions[next];
      for (int ch = 0; ch < channels; ch++) {
        ahx_voice &v = t->voices[ch];
        v.track = cur.track[ch];
        v.transpose = cur.transpose[ch];
        v.next_track = nxt.track[ch];
        v.next_transpose = nxt.transpose[ch];
      }
      t->new_position = 0;
    }
    for (int ch = 0; ch < channels; ch++) process_step(t, t->voices[ch]);
    t->step_wait = t->speed;
  }
  for (int ch = 0; ch < channels; ch++) process_frame(t, t->voices[ch]);
  // Moving on has to wait until process_frame is done, because its hard cut looks one step past
  // t->step. At speed 0 the tune stays on the current step.
  if (t->speed > 0 && --t->step_wait <= 0) {
    // A jump requested by a command takes priority; otherwise the end of the track is turned into
    // a jump to step 0 of the next position, so both go through the same code below.
    if (!t->pattern_break) {
      t->step++;
      if (t->step >= t->track_length) {
        t->jump_position = uint16_t(t->position + 1);
        t->jump_step = 0;
        t->pattern_break = 1;
      }
    }
    if (t->pattern_break) {
      t->pattern_break = 0;
      // A jump to or past the last position goes to the restart position.
      t->position = int16_t(t->jump_position >= t->position_count ? t->restart : t->jump_position);
      t->step = int16_t(t->jump_step);
      t->jump_step = 0;
      t->jump_position = 0;
      // The new tracks are not copied to the voices here but when the next step begins.
      t->new_position = 1;
    }
  }
  for (int ch = 0; ch < channels; ch++) set_audio(t, t->voices[ch]);
}
