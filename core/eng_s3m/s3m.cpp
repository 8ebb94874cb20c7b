// S3M engine: unpacks the patterns into a grid, converts the samples to signed bytes and
// plays the order list tick by tick through the tracker mixer.
#include "eng_s3m/s3m.h"
#include "mix/trk_mix.h"
#include "channels.h"
#include "engine.h"
#include "qz.h"
#include "bytes.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plays a module in two phases: s3m_start turns the file into a grid of pattern cells plus signed
// sample data, then s3m_gen drives playback from them. trk::render alternates between s3m_tick,
// which reads a row or runs the effects between rows, and s3m_mix, which turns channel state into
// sound. The two halves meet in the single state S: ticks leave periods, volumes and trigger
// requests in the channels, and the mixer consumes the triggers. Loading must succeed before
// playback, and the order list is read from the caller's file bytes, so these must stay in place
// while the song plays.
constexpr int kChannels = 32;
// Cell layout: note, instrument, volume, command, parameter. 0xFF in the note or volume byte means
// nothing was given there; 0 does so for the instrument and command.
constexpr int kCell = 5;
constexpr int kRowBytes = kChannels * kCell;   // 160
constexpr int kPatternBytes = 64 * kRowBytes;  // 10240
constexpr int kMaxInstruments = 127;
// Order bytes 254 and 255 are markers, so no pattern above 253 can be played.
constexpr int kMaxPatterns = 254;

// Periods of the twelve semitones in octave 0. Each higher octave halves them by a right shift in
// compute_period.
const int32_t kS3mNoteTable[12] = {1712, 1616, 1524, 1440, 1356, 1280,
                                    1208, 1140, 1076, 1016, 960,  907};

// Values are letter positions with A as 1, which lets the "Unhandled FX" message print 64 +
// command as the letter. A and T are consumed by read_row and do not reach tick_effects.
enum { CMD_A = 1, CMD_C = 3, CMD_D, CMD_E, CMD_F, CMD_G, CMD_H, CMD_K = 11, CMD_O = 15,
       CMD_Q = 17, CMD_S = 19, CMD_T, CMD_U, CMD_X = 24, CMD_Z = 26 };

// Slots are numbered from 1 as in the pattern cells. Slot 0 stays zeroed and stands for a channel
// that has no instrument yet.
struct s3m_instrument {
  char name[29];
  uint32_t length;  // samples (bytes of the converted copy)
  bool loop;
  uint32_t loop_begin, loop_end;
  int32_t c2speed;
  int32_t volume;
  const int8_t *data;  // signed copy
};

// base_period is the pitch that vibrato swings around, while period is what is heard. trigger is a
// request to the mixer: 1 starts the voice, -1 cuts it, 0 leaves it alone. pan is -1 until an
// effect sets it to 0-15. The _mem, speed and depth fields hold the last non-zero parameters,
// reused when an effect comes with 0.
struct s3m_channel {
  int32_t period, base_period, target, instrument;
  int8_t volume, pan;
  int32_t command, param, trigger;
  int32_t slide_mem, porta_mem, porta_speed, vib_speed, vib_depth, fine_speed, fine_depth;
  int32_t vib_pos, retrig;
  uint32_t step;
  trk::voice v;
};

// orders points into the file bytes, whereas grid and samples are owned here and released by
// free_all. row and row_index already name the next row while the effects of the current one run;
// saved_row keeps the row just read.
struct State {
  const uint8_t *orders;
  int channels, instruments, order_count, pattern_count, grid_patterns;
  char name[29];
  int initial_speed;
  uint8_t *grid;
  int8_t *samples;
  int speed, tick, order, row, saved_row;
  int pattern;  // pattern of the row position, -1 when none
  int row_index;
  bool ended;
  bool stopping;  // the sequencer has run out of orders; the last row still plays its ticks
  int loop_row, loop_pattern, loop_index, loop_count;
  trk::clock clk;
  s3m_instrument inst[kMaxInstruments + 1];
  s3m_channel ch[kChannels];
};

State S;

// Markers fail this test too: grid_patterns is at most 254, so neither 254 nor 255 is below it.
bool order_playable(int order) {
  return order < S.order_count && S.orders[order] < S.grid_patterns;
}

// The order at or after `order` that is not the marker 254 ("+++"), which players pass
// over: trackers save it as a separator. Only 255 or the end of the list end the song.
int skip_markers(int order) {
  while (order < S.order_count && S.orders[order] == 254) order++;
  return order;
}

// Grid cell of the row position for a channel; empty cells for rows outside the grid.
const uint8_t *cell_at(int pattern, int row, int channel) {
  static const uint8_t empty[kCell] = {0xFF, 0, 0xFF, 0, 0};
  if (pattern < 0 || pattern >= S.grid_patterns || row < 0 || row > 63) return empty;
  return S.grid + size_t(pattern) * kPatternBytes + size_t(row) * kRowBytes + channel * kCell;
}

// Sets the flag that makes s3m_tick fade the channels, and tells the host through song_finished.
void end_song() {
  S.ended = true;
  song_finished = 1;
}

// No order follows: the row just read is the last, and the song ends once its ticks have
// been played. The sequencer makes no further moves.
void stop_after_row() { S.stopping = true; }

void set_row(int pattern, int row) {
  S.pattern = pattern;
  S.row_index = row;
}

// Rewinds the sequencer without touching the unpacked data. A restart keeps pan and the portamento
// and fine vibrato memories; loading clears them, and pan needs -1 because 0 is a real position.
void reset(bool loading) {
  for (int i = 0; i < kChannels; i++) {
    s3m_channel &c = S.ch[i];
    c.instrument = 0;
    c.volume = 0;
    c.command = c.param = 0;
    c.trigger = 0;
    c.v.active = false;
    c.period = c.base_period = 0;
    c.porta_speed = 0;
    c.vib_speed = c.vib_depth = c.vib_pos = 0;
    c.slide_mem = 0;
    if (loading) {
      c.fine_speed = c.fine_depth = 0;
      c.porta_mem = 0;
      c.retrig = 0;
      c.pan = -1;
    }
  }
  S.speed = S.initial_speed;
  // Counting starts at 0, so the first row is read when tick reaches the speed: with speed 6, on
  // the sixth call of s3m_tick.
  S.tick = S.row = S.saved_row = 0;
  S.order = skip_markers(0);
  S.ended = S.stopping = false;
  S.loop_count = 0;
  S.loop_row = 0;
  int first = S.order < S.order_count ? S.orders[S.order] : 0xFF;
  set_row(first, 0);
  S.loop_pattern = first;
  S.loop_index = 0;
  // a song whose first order names no pattern has nothing to play
  if (!order_playable(S.order)) S.ended = true;
}

// Returns 0 without an instrument, -1 for a note to be ignored, otherwise the period. The high
// nibble is the octave and the low one the semitone. Note 0x40 gives 1712 >> 4 = 107; with a
// c2speed of 8363 the factor 133808 / 8363 is 16, so the period is 1712.
int compute_period(const s3m_channel &c, int note) {
  if (!c.instrument) return 0;
  int semitone = note & 15, octave = note >> 4;
  int32_t c2 = S.inst[c.instrument].c2speed;
  if (semitone > 11 || c2 <= 0) return -1;  // no such note: ignored
  int32_t p = (kS3mNoteTable[semitone] >> octave) * 133808 / c2;
  return p > 0 ? p : -1;
}

// Applies one row to the channels, then moves the position on at once. Effects that change the
// position later in the row therefore start from the following row.
void read_row() {
  for (int i = 0; i < S.channels; i++) {
    s3m_channel &c = S.ch[i];
    const uint8_t *cell = cell_at(S.pattern, S.row_index, i);
    int note = cell[0], ins = cell[1], vol = cell[2], cmd = cell[3], param = cell[4];
    c.retrig = 0;
    // Treated as if none was given, so the channel keeps its previous instrument.
    if (ins > S.instruments) ins = 0;  // no such instrument
    if (ins != 0 && ins != 0xFF) {
      c.instrument = ins;
      // A volume in the cell beats the instrument's default volume.
      int v = vol != 0xFF ? vol : S.inst[ins].volume;
      c.volume = int8_t(v > 64 ? 64 : v);
    } else if (vol != 0xFF) {
      c.volume = int8_t(vol > 64 ? 64 : vol);
    }
    bool is_note = note != 0 && note != 0xFE && note != 0xFF;
    int period = is_note ? compute_period(c, note) : 0;
    if (period < 0) is_note = false;
    // With G the note is a slide target instead of a new attack: the voice plays on and no trigger
    // is set. A row without a note leaves the earlier target in force.
    if (cmd == CMD_G) {
      if (period > 0) c.target = period;
      c.command = cmd;
      c.param = param;
      continue;
    }
    if (is_note) {
      c.period = c.base_period = period;
      // With SDx the pitch is set now, but the start is left to tick_effects, which counts the
      // delay down.
      if (c.instrument && !(cmd == CMD_S && (param >> 4) == 0xD)) c.trigger = 1;
    } else if (note == 0xFE) {
      c.trigger = -1;
    }
    if (cmd == CMD_A) {
      // The new speed already governs the length of this row, since tick is compared with it from
      // the next call on.
      S.speed = param;
      c.command = c.param = 0;
    } else if (cmd == CMD_T) {
      S.clk.pending = trk::tempo_samples(param);
      c.command = c.param = 0;
    } else {
      c.command = cmd;
      c.param = param;
    }
  }
  S.tick = 0;
  // Must be taken before the increment: command C needs to know whether this row was 63, in which
  // case the order has already moved on.
  S.saved_row = S.row;
  S.row_index++;
  S.row++;
  if (S.row > 63) {
    S.order = skip_markers(S.order + 1);
    if (!order_playable(S.order)) {
      stop_after_row();
      return;
    }
    set_row(S.orders[S.order], 0);
    S.row = 0;
    // Entering a pattern this way makes its top the default loop start, used if SBx comes without
    // an earlier SB0.
    S.loop_row = 0;
    S.loop_pattern = S.pattern;
    S.loop_index = 0;
  }
}

// Stores the volume held to 0-64 and returns true if it went past a limit, so callers can drop the
// slide for the rest of the row. Landing exactly on 0 or 64 returns false.
bool slide_bound(s3m_channel &c, int v) {
  if (v > 64) { c.volume = 64; return true; }
  if (v < 0) { c.volume = 0; return true; }
  c.volume = int8_t(v);
  return false;
}

// Moves through a 64-step sine and offsets the period from base_period, so the swing does not
// accumulate. A table value of 64 at depth 2 gives 64 * 4 * 2 >> 6 = 8.
void vibrato(s3m_channel &c) {
  c.vib_pos = (c.vib_pos + c.vib_speed) & 63;
  c.period = c.base_period + ((trk::kSineTable[c.vib_pos] * 4 * c.vib_depth) >> 6);
}

void clear(s3m_channel &c) { c.command = c.param = 0; }

// Sign +1 raises the period and lowers the pitch; -1 does the reverse. Parameter 0xF3 moves by 12
// once, 0xE3 by 3 once, and 0x03 by 12 on each effect tick. The one-time forms work by clearing
// the command after the first tick.
void portamento(s3m_channel &c, int sign) {
  if (c.param) c.porta_mem = c.param;
  int v = c.porta_mem, x = v >> 4, y = v & 15;
  if (x == 0xF) {
    c.period += sign * 4 * y;
    clear(c);
  } else if (x == 0xE) {
    c.period += sign * y;
    clear(c);
  } else {
    c.period += sign * 4 * v;
    c.base_period = c.period;
  }
  // The mixer divides by the period and silences a voice below 1, so the slide stops at 1.
  if (c.period <= 0) {
    c.period = 1;
    clear(c);
  }
}

// Runs on the ticks between two rows: with speed 6, five times per row. An effect meant to act
// once clears its command, the others stay in place and repeat.
void tick_effects() {
  for (int i = 0; i < S.channels && !S.ended; i++) {
    s3m_channel &c = S.ch[i];
    int p = c.param, x = p >> 4, y = p & 15;
    switch (c.command) {
      case 0:
      case CMD_O:
      case CMD_Z:
        break;
      case CMD_C: {
        // Cleared first so the jump is made on the first effect tick and not repeated on the later
        // ones.
        clear(c);
        if (S.stopping) break;
        // After row 63 read_row has already advanced the order; advancing here as well would skip
        // a pattern.
        if (S.saved_row != 63) S.order = skip_markers(S.order + 1);
        if (!order_playable(S.order)) {
          stop_after_row();
          break;
        }
        // The parameter is read as two decimal digits: 0x32 means row 32, not 50. Results above 63
        // go to row 0.
        int r = 10 * x + y;
        if (r > 63) r = 0;
        S.row = r;
        set_row(S.orders[S.order], r);
        break;
      }
      // The order of the tests decides the meaning. 0x2F adds 2 once and 0xF2 subtracts 2 once;
      // 0x20 adds 2 and 0x02 subtracts 2 per effect tick. 0x0F and 0xF0 would otherwise look like
      // one-time slides by 0, so they are taken out as repeated slides by 15.
      case CMD_D: {
        if (p) c.slide_mem = p;
        int v = c.slide_mem, sx = v >> 4, sy = v & 15;
        if (sx == 0 && sy == 0xF) {
          if (slide_bound(c, c.volume - 15)) clear(c);
        } else if (sx != 0 && sy == 0xF) {
          int n = c.volume + sx;
          c.volume = int8_t(n > 64 ? 64 : n);
          clear(c);
        } else if (sx == 0xF && sy == 0) {
          if (slide_bound(c, c.volume + 15)) clear(c);
        } else if (sx == 0xF) {
          int n = c.volume - sy;
          c.volume = int8_t(n < 0 ? 0 : n);
          clear(c);
        } else if (sx == 0) {
          if (slide_bound(c, c.volume - sy)) clear(c);
        } else {
          if (slide_bound(c, c.volume + sx)) clear(c);
        }
        break;
      }
      case CMD_E: portamento(c, +1); break;
      case CMD_F: portamento(c, -1); break;
      // Slides towards the target from either side and snaps to it on overshoot. From 1712 to 1616
      // with parameter 0x10 the step is 64: 1648 first, then 1584, which is replaced by 1616 and
      // ends the slide.
      case CMD_G: {
        if (p) c.porta_speed = 4 * p;
        bool done;
        if (c.period < c.target) {
          c.period += c.porta_speed;
          done = c.period >= c.target;
        } else if (c.period > c.target) {
          c.period -= c.porta_speed;
          done = c.period <= c.target;
        } else {
          done = true;
        }
        if (done) {
          c.period = c.target;
          clear(c);
        }
        // Later vibrato must swing around the pitch reached here.
        c.base_period = c.period;
        break;
      }
      case CMD_H:
        // Speed and depth are remembered separately, so a zero nibble keeps just that one.
        if (x) c.vib_speed = x;
        if (y) c.vib_depth = y;
        vibrato(c);
        break;
      // Volume slide and vibrato together: the parameter belongs to the slide and shares its
      // memory with D, while the vibrato goes on with the values H left. A non-zero high nibble
      // wins over the low one.
      case CMD_K: {
        if (p) c.slide_mem = p;
        int v = c.slide_mem, sx = v >> 4, sy = v & 15;
        if (slide_bound(c, sx ? c.volume + sx : c.volume - sy)) clear(c);
        vibrato(c);
        break;
      }
      case CMD_Q: {
        if (y == 0) break;
        // read_row zeroes the counter, so counting starts afresh with the row. With y = 2 and
        // speed 6 the note restarts on the second and fourth of the five effect ticks.
        if (++c.retrig == y) {
          c.trigger = 1;
          c.retrig = 0;
          int v = c.volume;
          // The high nibble picks the volume change at a restart; 0 and 8 leave it as it is.
          switch (x) {
            case 1: v -= 1; break;
            case 2: v -= 2; break;
            case 3: v -= 4; break;
            case 4: v -= 8; break;
            case 5: v -= 16; break;
            case 6: v = v * 2 / 3; break;
            case 7: v = v / 2; break;
            case 9: v += 1; break;
            case 0xA: v += 2; break;
            case 0xB: v += 4; break;
            case 0xC: v += 8; break;
            case 0xD: v += 16; break;
            case 0xE: v = v * 3 / 2; break;
            case 0xF: v = v * 2; break;
            default: break;
          }
          // The sum is formed in an int and limited before the cast: doubling 64 gives 128, which
          // an int8_t cannot hold.
          c.volume = int8_t(v <= 0 ? 0 : v > 64 ? 64 : v);
        }
        break;
      }
      case CMD_S:
        switch (x) {
          case 0x8: c.pan = int8_t(y); break;
          case 0xB:
            if (y == 0) {
              // While a loop is being counted the mark is left alone, so passing SB0 again does
              // not move it.
              if (S.loop_count == 0) {
                // The position has already advanced, hence the - 1 to get back to the row holding
                // the command.
                S.loop_row = S.row - 1;
                S.loop_pattern = S.pattern;
                S.loop_index = S.row_index - 1;
                if (S.loop_row < 0 || S.loop_index < 0) {
                  // the row just read ended its pattern: the loop starts at row 0
                  S.loop_row = 0;
                  S.loop_index = 0;
                }
                clear(c);
              }
            } else {
              // stopping is tested first, so loop_again is not called and the count stays as it is
              // once the orders have run out.
              if (!S.stopping && trk::loop_again(S.loop_count, y)) {
                S.row = S.loop_row;
                set_row(S.loop_pattern, S.loop_index);
              }
              clear(c);
            }
            break;
          case 0xC:
            if (y) {
              // Counts down in the low nibble of the stored parameter. SC2 goes 0xC2, 0xC1, 0xC0
              // and cuts on the second effect tick; y is non-zero here, so the subtraction does
              // not borrow from the high nibble.
              c.param = --p;
              if ((p & 15) == 0) { c.trigger = -1; clear(c); }
            }
            break;
          case 0xD:
            if (y) {
              // The same countdown as SCx, ending in the start that read_row held back.
              c.param = --p;
              if ((p & 15) == 0) { c.trigger = 1; clear(c); }
            }
            break;
          default:
            printf("Unhandled FX S %x %x\n", x, y);
            break;
        }
        break;
      // Shares the sine position with H but has its own speed and depth, and leaves out the factor
      // 4, so the swing is a quarter as wide for equal depth.
      case CMD_U:
        if (x) c.fine_speed = x;
        if (y) c.fine_depth = y;
        c.vib_pos = (c.vib_pos + c.fine_speed) & 63;
        c.period = c.base_period + ((trk::kSineTable[c.vib_pos] * c.fine_depth) >> 6);
        break;
      case CMD_X:
        // The high nibble becomes the 0-15 position: X80 gives 8.
        c.pan = int8_t(p >> 4);
        break;
      default:
        printf("Unhandled FX %x (%c) %02x\n", c.command, 64 + c.command, p);
        break;
    }
  }
}

// One sequencer step. After the end, volumes drop by 1 per tick, so the sound fades within 64
// ticks. Otherwise the tick that reaches the speed reads the next row or ends the song, and the
// ticks before it run the effects.
void s3m_tick() {
  if (S.ended) {
    for (int i = 0; i < kChannels; i++)
      if (S.ch[i].volume != 0) S.ch[i].volume--;
    return;
  }
  S.tick++;
  if (S.tick != S.speed) tick_effects();
  else if (S.stopping) end_song();
  else read_row();
}

// Mixes count samples of the channels into left and right. Triggers are cleared as they are taken,
// so another call before the next tick carries the voice on instead of restarting it.
void s3m_mix(int32_t *left, int32_t *right, int count) {
  for (int i = 0; i < S.channels; i++) {
    s3m_channel &c = S.ch[i];
    const s3m_instrument &in = S.inst[c.instrument];
    if (c.trigger == 1) {
      c.trigger = 0;
      if (c.instrument) c.v.start(in.data, in.length);
    } else if (c.trigger == -1) {
      c.trigger = 0;
      c.v.active = false;
      continue;
    }
    if (!c.v.active) continue;
    // The first 16 channels have on/off switches. The test comes after the triggers so that starts
    // and cuts still register on a muted channel; its voice does not advance meanwhile.
    if (i < 16 && !channel_on(CHANNEL_S3M + i)) continue;
    // Guards the division below.
    if (c.period < 1) {
      c.v.active = false;
      continue;
    }
    // 14317056 / period is the sample rate in Hz, scaled to a 16.16 step per output sample. Period
    // 1712 gives about 8363 Hz, a step near 12428 at 44100 Hz output.
    double stepf = 14317056.0 / c.period / double(QZ_RATE) * 65536.0;
    c.step = trk::step_of(stepf);
    // Handled here instead of in tick_effects because it must follow the start of this row's note.
    // Clearing the command keeps the next call from jumping back again.
    if (c.command == CMD_O) {
      trk::set_offset(c.v, in.length, c.param);
      c.command = c.param = 0;
    }
    trk::bounds b;
    b.length = in.length;
    b.loop_begin = in.loop_begin;
    b.loop_end = in.loop_end;
    b.stop_at_end = !in.loop;
    int32_t vol = c.volume, lv, rv;
    if (c.pan < 0) {
      // Without a pan setting, channels are placed fully left or right in the repeating pattern L
      // R R L: 0, 3, 4 and 7 go left.
      bool on_left = (i & 3) == 0 || (i & 3) == 3;
      lv = on_left ? vol : 0;
      rv = on_left ? 0 : vol;
    } else {
      // The sides use mirrored positions: pan 4 passes 4 for the left and 11 for the right.
      lv = trk::pan_volume(vol, c.pan);
      rv = trk::pan_volume(vol, 15 - c.pan);
    }
    trk::mix(c.v, b, c.step, lv, rv, left, right, count);
  }
}

// Nulling the pointers lets this run repeatedly, as happens when s3m_stop is followed by
// s3m_start.
void free_all() {
  free(S.grid);
  free(S.samples);
  S.grid = nullptr;
  S.samples = nullptr;
}

// A failed load leaves nothing to play.
int failed() {
  free_all();
  S = State();
  return 0;
}

int malformed() {
  qz_warning("Malformed or not an S3M file\n");
  return failed();
}

}  // namespace

int32_t s3m_prep(qz_file *, uint8_t *) { return 1; }

// Loads in dependent steps: header and table bounds, instrument headers, sample sizes and copies,
// patterns, then the sequencer reset. Returns 1 on success; failures release what was allocated
// and return 0.
int32_t s3m_start(uint8_t *f, uint32_t length) {
  free_all();
  S = State();
  S.clk.per_tick = S.clk.left = 882;
  if (!f || length < 96 || memcmp(f + 44, "SCRM", 4) != 0) return malformed();
  memcpy(S.name, f, 28);
  S.name[28] = 0;
  if (S.name[0] == 0) strcpy(S.name, "n/a");
  // Counts the channel settings that are not 0xFF. There are 32 of them, so the count fits S.ch.
  for (int i = 0; i < 32; i++)
    if (f[64 + i] != 0xFF) S.channels++;
  S.order_count = bytes_le16(f + 32);
  S.instruments = bytes_le16(f + 34);
  S.pattern_count = bytes_le16(f + 36);
  S.initial_speed = f[49];
  int tempo = f[50];
  // Checked before pointers into the tables are used, and in 64 bits so the sum cannot wrap. With
  // 20 orders, 10 instruments and 12 patterns the file must have at least 96 + 20 + 20 + 24 = 160
  // bytes.
  uint64_t tables = 96ull + S.order_count + 2ull * S.instruments + 2ull * S.pattern_count;
  if (S.instruments > kMaxInstruments || tables > length) return malformed();
  S.orders = f + 96;
  const uint8_t *ins_ptr = f + 96 + S.order_count;
  const uint8_t *pat_ptr = ins_ptr + 2 * S.instruments;

  // Instrument headers; one past the file reads as an empty instrument.
  uint32_t data_pos[kMaxInstruments + 2] = {0};
  bool wide[kMaxInstruments + 2] = {false};
  for (int i = 1; i <= S.instruments; i++) {
    s3m_instrument &in = S.inst[i];
    // File positions are stored in units of 16 bytes: 0x0123 means offset 0x1230.
    uint32_t at = uint32_t(bytes_le16(ins_ptr + 2 * (i - 1))) * 16;
    // The skipped slot keeps c2speed 0, for which compute_period returns -1, so its notes are
    // ignored.
    if (uint64_t(at) + 80 > length) continue;
    const uint8_t *h = f + at;
    // Type 0 is an empty slot and 1 a sample; a higher type refuses the whole song.
    if (h[0] > 1) {
      printf("Unhandled instrument type %d\n", h[0]);
      return failed();
    }
    memcpy(in.name, h + 48, 28);
    in.name[28] = 0;
    data_pos[i] = uint32_t(bytes_le16(h + 14)) * 16;
    in.length = bytes_le32(h + 16);
    in.loop_begin = bytes_le32(h + 20);
    in.loop_end = bytes_le32(h + 24);
    in.volume = h[28] > 64 ? 64 : h[28];
    in.loop = h[31] & 1;
    wide[i] = (h[31] & 4) != 0;
    uint32_t c2 = bytes_le32(h + 32);
    // Capped so that the signed field cannot turn negative.
    in.c2speed = c2 > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(c2);
  }

  // Samples: converted from unsigned to signed into one copy of their own.
  uint64_t total = 0;
  for (int i = 1; i <= S.instruments; i++) {
    s3m_instrument &in = S.inst[i];
    if (in.length == 0) continue;
    if (!wide[i]) {
      uint32_t next = i < S.instruments ? data_pos[i + 1] : 0;
      // An 8-bit sample that would run into the next instrument's data is halved: start 0x1000 and
      // length 0x800 with the next at 0x1400 becomes 0x400. A length of 1 is kept, as half of it
      // would be 0.
      if (next != 0 && uint64_t(data_pos[i]) + in.length > next && in.length / 2 != 0)
        in.length /= 2;
    }
    uint32_t avail = data_pos[i] < length ? length - data_pos[i] : 0;
    // Lengths count samples, and a 16-bit sample takes two bytes of the file.
    if (wide[i]) avail /= 2;
    if (in.length > avail) in.length = avail;
    total += in.length;
  }
  // malloc may return null for size 0, which would be mistaken for a failure, so a song without
  // sample data asks for one byte.
  S.samples = static_cast<int8_t *>(malloc(total ? total : 1));
  if (!S.samples) return malformed();
  uint64_t put = 0;
  for (int i = 1; i <= S.instruments; i++) {
    s3m_instrument &in = S.inst[i];
    in.data = S.samples + put;
    const uint8_t *src = f + data_pos[i];
    if (wide[i]) {
      // Keeps the high byte of each little-endian 16-bit sample. Adding 0x80 moves the unsigned
      // midpoint to zero: 0x80 becomes 0, 0xFF becomes 127 and 0x00 becomes -128.
      for (uint32_t k = 0; k < in.length; k++) S.samples[put + k] = int8_t(src[2 * k + 1] + 0x80);
    } else {
      for (uint32_t k = 0; k < in.length; k++) S.samples[put + k] = int8_t(src[k] + 0x80);
    }
    put += in.length;
  }

  // Patterns unpacked into the grid.
  S.grid_patterns = S.pattern_count < kMaxPatterns ? S.pattern_count : kMaxPatterns;
  S.grid = static_cast<uint8_t *>(malloc(size_t(S.grid_patterns ? S.grid_patterns : 1) * kPatternBytes));
  if (!S.grid) return malformed();
  for (int p = 0; p < S.grid_patterns; p++) {
    uint8_t *g = S.grid + size_t(p) * kPatternBytes;
    // Packed patterns leave out empty cells, so the grid has to start out empty.
    for (int k = 0; k < 64 * kChannels; k++) {
      g[k * kCell] = 0xFF;
      g[k * kCell + 1] = 0;
      g[k * kCell + 2] = 0xFF;
      g[k * kCell + 3] = 0;
      g[k * kCell + 4] = 0;
    }
    uint32_t at = uint32_t(bytes_le16(pat_ptr + 2 * p)) * 16;
    if (at == 0) continue;  // no pattern data
    // Skips the two-byte size in front of the packed data; the 64-row count and the file end bound
    // the loop instead. Rows not reached stay empty.
    uint64_t pos = uint64_t(at) + 2, end = length;
    int row = 0;
    while (row < 64 && pos < end) {
      // 0 ends the row. Otherwise the low five bits name the channel and the top three say what
      // follows: 0xA3 is channel 3 with note and instrument, then command and parameter, four
      // bytes in all.
      int w = f[pos++];
      if (w == 0) {
        row++;
        continue;
      }
      uint8_t *cell = g + row * kRowBytes + (w & 31) * kCell;
      if (w & 0x20) {
        // Leaves the unpacking loop, keeping the cells filled so far.
        if (pos + 2 > end) break;
        cell[0] = f[pos];
        cell[1] = f[pos + 1];
        pos += 2;
      }
      if (w & 0x40) {
        if (pos + 1 > end) break;
        cell[2] = f[pos++];
      }
      if (w & 0x80) {
        if (pos + 2 > end) break;
        cell[3] = f[pos];
        cell[4] = f[pos + 1];
        pos += 2;
      }
    }
  }

  // Needs the orders, the pattern count and the initial speed, so it comes after they are in
  // place.
  reset(true);
  S.clk.pending = trk::tempo_samples(tempo);
  return 1;
}

// The row functions and the test views, over this engine's own state (each tracker engine has its own).
int32_t s3m_gen(int16_t *buffer, uint32_t frames) {
  // Keeps returning 1 after the song has ended; the end is reported through song_finished.
  trk::render(buffer, frames, S.clk, 1, [](int32_t *l, int32_t *r, int n) { s3m_mix(l, r, n); },
              []() { s3m_tick(); });
  return 1;
}

int32_t s3m_stop() {
  free_all();
  return 1;
}

// Restarting reuses the grid and samples from the load. Other commands return 0 as not handled.
int32_t s3m_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  reset(false);
  return 1;
}

int32_t s3m_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Name: ", "%.32s", S.name);
  engine_info_row(info, 2, "Instruments: ", "%d", S.instruments);
  engine_info_row(info, 3, "Orders: ", "%d", S.order_count);
  engine_info_row(info, 4, "Patterns: ", "%d", S.pattern_count);
  engine_info_row(info, 5, "Tracks: ", "%d", S.channels);
  return 1;
}

void s3m_get_song(s3m_song_view *o) {
  o->channels = S.channels;
  o->instruments = S.instruments;
  o->orders = S.order_count;
  o->patterns = S.pattern_count;
  o->speed = S.speed;
  o->tick = S.tick;
  o->order = S.order;
  o->row = S.row;
  o->ended = S.ended;
  // The tick length in force; a tempo change still waiting in clk.pending does not show here.
  o->samples_per_tick = S.clk.per_tick;
}

void s3m_get_channel(int i, s3m_channel_view *o) {
  // Cleared before the range check, so an index outside 0-31 yields a view of zeros.
  memset(o, 0, sizeof *o);
  if (i < 0 || i >= kChannels) return;
  const s3m_channel &c = S.ch[i];
  o->period = c.period;
  o->base_period = c.base_period;
  o->target = c.target;
  o->instrument = c.instrument;
  o->volume = c.volume;
  o->pan = c.pan;
  o->command = c.command;
  o->param = c.param;
  o->active = c.v.active;
  o->step = c.step;
}
