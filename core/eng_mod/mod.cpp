// MOD engine: walks the order list and patterns of a tracker module, applies the effects
// tick by tick and mixes the signed 8-bit samples into 16-bit stereo.
#include "eng_mod/mod.h"
#include "mix/trk_mix.h"
#include "channels.h"
#include "engine.h"
#include "qz.h"
#include "bytes.h"
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Size of the channel array. The largest module accepted by the tag table has 12 channels, so
// loops over S.channels stay inside it.
constexpr int kMaxChannels = 16;
constexpr int kRows = 64;

// Five octaves of twelve periods for finetune 0. The index is the note number kept in
// mod_channel::note: 428 is note 24, and twelve entries further on the period is half as long, 214
// at note 36.
const int32_t kModPeriodTable[60] = {
    1712, 1616, 1525, 1440, 1357, 1281, 1209, 1141, 1077, 1017, 961, 907,
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,
    107,  101,  95,   90,   85,   80,   76,   71,   67,   64,   60,  57};

// First octave for the sixteen finetune values, chosen by row. note_period reaches the higher
// octaves by shifting right, so no more than twelve entries a row are needed. Rows 8 to 15 hold
// the negative finetunes, which is why row 8 starts at 1814, above the 1712 of row 0.
const int32_t kModFinetuneTable[16][12] = {
    {1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 907},
    {1700, 1604, 1514, 1430, 1348, 1274, 1202, 1134, 1070, 1010, 954, 900},
    {1688, 1592, 1504, 1418, 1340, 1264, 1194, 1126, 1064, 1004, 948, 894},
    {1676, 1582, 1492, 1408, 1330, 1256, 1184, 1118, 1056, 996, 940, 888},
    {1664, 1570, 1482, 1398, 1320, 1246, 1176, 1110, 1048, 990, 934, 882},
    {1652, 1558, 1472, 1388, 1310, 1238, 1168, 1102, 1040, 982, 926, 874},
    {1640, 1548, 1460, 1378, 1302, 1228, 1160, 1094, 1032, 974, 920, 868},
    {1628, 1536, 1450, 1368, 1292, 1220, 1150, 1086, 1026, 968, 914, 862},
    {1814, 1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960},
    {1800, 1700, 1604, 1514, 1430, 1350, 1272, 1202, 1134, 1070, 1010, 954},
    {1788, 1688, 1592, 1504, 1418, 1340, 1264, 1194, 1126, 1064, 1004, 948},
    {1774, 1676, 1582, 1492, 1408, 1330, 1256, 1184, 1118, 1056, 996, 940},
    {1762, 1664, 1570, 1482, 1398, 1320, 1246, 1176, 1110, 1048, 988, 934},
    {1750, 1652, 1558, 1472, 1388, 1310, 1238, 1168, 1102, 1040, 982, 926},
    {1736, 1640, 1548, 1460, 1378, 1302, 1228, 1160, 1094, 1032, 974, 920},
    {1724, 1628, 1536, 1450, 1368, 1292, 1220, 1150, 1086, 1026, 968, 914}};

// Instruments count from 1, as in the cells. Slot 0 stays zeroed and stands for "no instrument
// yet". mod_start clips length and loop to the file, and effect E5 can change finetune while the
// song plays.
struct mod_instrument {
  char name[23];
  uint32_t length;      // bytes played (0 when 3 or less)
  int32_t finetune;     // 0-15
  int32_t volume;       // 0-64
  uint32_t loop_start;  // bytes
  uint32_t loop_length; // bytes
  uint32_t data;        // offset of the sample data in the file
};

// What one track keeps between ticks. read_row fills it from a cell, tick_effects changes it and
// mod_mix plays it. The speeds and depths outlast the row, because an effect with a zero parameter
// uses the last value again.
struct mod_channel {
  // period is the pitch being played; base_period is the centre that vibrato swings about; target
  // is where the tone slide is heading.
  int32_t period, base_period, target, note, instrument;
  int8_t volume;
  // trigger is a request to the mixer: 1 starts the sample, -1 cuts it, 0 leaves the voice alone.
  // mod_mix sets it back to 0 once it has acted.
  int32_t pan, effect, param, trigger;
  int32_t arp_x, arp_y, porta_speed, vib_speed, vib_depth, vib_pos;
  int32_t loop_row, loop_count;
  int64_t loop_pos;
  trk::voice v;
};

struct State {
  // Borrowed from the caller and not copied. Cells and samples are read from it while the song
  // plays, so it must stay valid until then.
  const uint8_t *file;
  uint32_t file_length;
  int channels, instruments, header_size, pattern_size, row_size;
  bool st15;
  int subtype;
  char subtype_text[49];
  char name[21];
  int song_length;
  uint8_t orders[128];
  int highest_pattern;
  // After read_row has taken a row, order, row and row_pos already name the next one, and
  // saved_row keeps the row now playing. Jump effects work by overwriting that next position.
  int speed, tick, order, row, saved_row, delay;
  int64_t row_pos;
  // jumped is set by effect B so that a D on a later channel of the same row picks a row in the
  // new order instead of moving on one more.
  bool jumped, ended;
  bool stopping;  // the sequencer has run out of orders; the last row still plays its ticks
  trk::clock clk;
  mod_instrument inst[32];
  mod_channel ch[kMaxChannels];
};

State S;

// File offset of a row. With four channels, pattern 2 and row 3 give 1084 + 2 * 1024 + 3 * 16 =
// 3180.
int64_t pattern_row(int pattern, int row) {
  return int64_t(S.header_size) + int64_t(pattern) * S.pattern_size + int64_t(row) * S.row_size;
}

// The four bytes of a cell; cells outside the file read as empty.
void read_cell(int64_t offset, uint8_t cell[4]) {
  // The sum is made in 64 bits, so it cannot wrap. With no file the length is 0, so the null
  // pointer is not read.
  if (offset < 0 || offset + 4 > int64_t(S.file_length)) {
    memset(cell, 0, 4);
    return;
  }
  memcpy(cell, S.file + offset, 4);
}

// Period of the channel's current note under its instrument's finetune. c.note must be set first,
// since the passed period counts only at finetune 0. Note 24 at finetune 1 gives 1700 >> 2 = 425.
int32_t note_period(const mod_channel &c, int32_t period) {
  int ft = c.instrument ? S.inst[c.instrument].finetune : 0;
  if (ft == 0) return period;
  int n = c.note;
  if (n < 0) n = 0;
  if (n > 59) n = 59;
  return kModFinetuneTable[ft][n % 12] >> (n / 12);
}

// Stops this engine's ticks through S.ended and tells the player through song_finished.
void end_song() {
  S.ended = true;
  song_finished = 1;
}

// No order follows: the row just read is the last, and the song ends once its ticks (and
// a pattern delay on it) have been played. The sequencer makes no further moves.
void stop_after_row() { S.stopping = true; }

void warn(const char *fmt, int a, int b) {
  char text[64];
  snprintf(text, sizeof text, fmt, a, b);
  qz_warning(text);
}

// Rewinds to the first order without parsing the file again, for a new load and for the restart
// command. S.orders and the pattern sizes must be in place, because the start offset is worked out
// from them.
void reset() {
  for (int i = 0; i < kMaxChannels; i++) {
    mod_channel &c = S.ch[i];
    c.instrument = 0;
    c.volume = 0;
    c.effect = c.param = 0;
    c.period = c.base_period = 0;
    c.trigger = 0;
    c.v.active = false;
    c.arp_x = c.arp_y = 0;
    c.porta_speed = 0;
    c.vib_speed = c.vib_depth = c.vib_pos = 0;
    c.loop_count = 0;
    c.loop_row = 0;
    c.loop_pos = pattern_row(S.orders[0], 0);
  }
  S.row_pos = pattern_row(S.orders[0], 0);
  S.speed = 6;
  // mod_tick counts up before it compares, so at speed 6 the first five ticks pass with empty
  // effects and the sixth reads row 0.
  S.tick = S.order = S.row = 0;
  S.ended = S.stopping = false;
  S.delay = 0;
  S.jumped = false;
  S.saved_row = 0;
}

// The high digit slides up and wins over the low digit, which slides down. Volume 63 with
// parameter 0x25 becomes 65, is held at 64 and reports the bound, so the caller can end the
// effect. bound is not set to false here; the caller must do that.
void volume_slide(mod_channel &c, int param, bool *bound) {
  int x = param >> 4, y = param & 15;
  int8_t v = c.volume;
  if (x) {
    v = int8_t(v + x);
    if (v > 64) { v = 64; *bound = true; }
  } else {
    v = int8_t(v - y);
    if (v < 0) { v = 0; *bound = true; }
  }
  c.volume = v;
}

// The offset is added to base_period and not to the last period, so the swing does not drift. The
// position wraps at 64 steps, and subtypes other than 0 shift one bit less, which doubles the
// depth.
void vibrato_step(mod_channel &c) {
  c.vib_pos = (c.vib_pos + c.vib_speed) & 63;
  int shift = S.subtype == 0 ? 7 : 6;
  c.period = c.base_period + ((trk::kSineTable[c.vib_pos] * c.vib_depth) >> shift);
}

// Moves the period toward the target; true when it got there.
bool tone_step(mod_channel &c) {
  // Clamping at the target prevents overshoot. From 428 toward 404 at speed 10 the period goes
  // 418, 408, 404, and the last step reports arrival.
  if (c.period < c.target) {
    c.period += c.porta_speed;
    if (c.period >= c.target) { c.period = c.target; return true; }
  } else if (c.period > c.target) {
    c.period -= c.porta_speed;
    if (c.period <= c.target) { c.period = c.target; return true; }
  } else {
    return true;
  }
  return false;
}

void clear_fx(mod_channel &c) { c.effect = c.param = 0; }

// Runs on every tick that the song is playing, including the one that reads the row, so slides act
// there too. Effects meant to act once call clear_fx on themselves. Channels are handled in rising
// order, which decides who wins when two of them move the song position.
void tick_effects() {
  for (int i = 0; i < S.channels; i++) {
    mod_channel &c = S.ch[i];
    int p = c.param, x = p >> 4, y = p & 15;
    switch (c.effect) {
      case 0x0:
        // Arpeggio steps through the note, note + x and note + y by tick. With 0x47 on note 24 the
        // periods are 428, 339 and 285. A zero digit uses the last value kept for that step, and
        // 000 is no effect at all.
        if (p) {
          int n = c.note;
          switch (S.tick % 3) {
            case 1: if (x) c.arp_x = x; n += c.arp_x; break;
            case 2: if (y) c.arp_y = y; n += c.arp_y; break;
            default: break;
          }
          if (n < 0) n = 0;
          if (n > 59) n = 59;
          c.period = kModPeriodTable[n];
        }
        break;
      case 0x1:
        c.period -= p;
        // 57 is the smallest period in the table. Holding the slide there keeps the period well
        // above zero, where mod_mix would drop the voice. base_period follows so that a later
        // vibrato swings about the new pitch.
        if (c.period <= 56) { c.period = 57; clear_fx(c); }
        c.base_period = c.period;
        break;
      case 0x2:
        c.period += p;
        if (c.period > 1712) { c.period = 1712; clear_fx(c); }
        c.base_period = c.period;
        break;
      case 0x3:
        // A zero parameter goes on with the speed of an earlier slide.
        if (p) c.porta_speed = p;
        if (tone_step(c)) clear_fx(c);
        c.base_period = c.period;
        break;
      case 0x4:
        if (x) c.vib_speed = x;
        if (y) c.vib_depth = y;
        vibrato_step(c);
        break;
      case 0x5: {
        // The parameter of effect 5 is the volume slide, so the tone slide runs at the speed left
        // by effect 3.
        if (tone_step(c)) { clear_fx(c); break; }
        bool bound = false;
        volume_slide(c, p, &bound);
        if (bound) clear_fx(c);
        break;
      }
      case 0x6: {
        bool bound = false;
        volume_slide(c, p, &bound);
        // The vibrato goes on with the speed and depth left by effect 4, as the parameter here
        // belongs to the volume slide.
        vibrato_step(c);
        if (bound) clear_fx(c);
        break;
      }
      case 0x7:
        warn("Unhandled FX %x %02x\n", c.effect, p);
        break;
      case 0x8:
      case 0x9:  // sample offset: the mixer acts on it
        break;
      case 0xA: {
        bool bound = false;
        volume_slide(c, p, &bound);
        if (bound) clear_fx(c);
        break;
      }
      case 0xB:
        clear_fx(c);
        if (S.ended || S.stopping) break;
        // A target beyond the song length counts as the end of the song. Otherwise the next
        // position that read_row prepared is replaced.
        if (p >= S.song_length) { stop_after_row(); break; }
        S.order = p;
        S.row = 0;
        S.row_pos = pattern_row(S.orders[p], 0);
        S.jumped = true;
        break;
      case 0xC:
        c.volume = int8_t(p > 64 ? 64 : p);
        clear_fx(c);
        break;
      case 0xD: {
        clear_fx(c);
        if (S.ended || S.stopping) break;
        // The parameter is decimal in two digits: 0x32 means row 32, not 50. Values above 63 fall
        // back to row 0.
        int r = 10 * x + y;
        if (r > 63) r = 0;
        S.row = r;
        // On row 63 advance_pattern has already moved to the next order, and after a B the order
        // is already chosen. Adding one in either case would skip a pattern. With B05 and then D10
        // on a later channel, the song goes on at order 5, row 10.
        if (!S.jumped && S.saved_row != 63) {
          S.order++;
          if (S.order >= S.song_length) { stop_after_row(); break; }
        }
        S.row_pos = pattern_row(S.orders[S.order], r);
        break;
      }
      case 0xE:
        switch (x) {
          case 0x0: break;
          case 0x1: c.period -= y; clear_fx(c); break;
          case 0x2: c.period += y; clear_fx(c); break;
          case 0x5:
            // This changes the instrument itself, so it reaches other channels that play it. The
            // periods of the present row were worked out before, so it is heard from a later note
            // on.
            if (c.instrument) S.inst[c.instrument].finetune = y;
            clear_fx(c);
            break;
          case 0x6:
            if (S.ended || S.stopping) {
              // the sequencer has stopped: no loop point lies in a pattern any more
            } else if (y == 0) {
              // A loop start is taken only while no loop is being counted. S.row is already the
              // next row, hence the step back by one here and in the offset below.
              if (c.loop_count == 0) {
                c.loop_row = S.row - 1;
                c.loop_pos = S.row_pos - S.row_size;
                if (c.loop_row < 0) {
                  // the row just read ended a pattern: the loop starts at row 0
                  c.loop_row = 0;
                  c.loop_pos = pattern_row(S.orders[S.order], 0);
                }
              }
            } else {
              // Row and offset move together; the sequencer reads by offset but counts rows by
              // S.row, and the two must agree.
              if (trk::loop_again(c.loop_count, y)) {
                S.row = c.loop_row;
                S.row_pos = c.loop_pos;
              }
            }
            clear_fx(c);
            break;
          case 0x8: c.pan = y; clear_fx(c); break;
          case 0x9:
            // The low digit counts down inside the parameter itself. E93 goes 0x92, 0x91, 0x90 and
            // restarts the sample on the third pass, which is tick 2. As y is not zero, the
            // subtraction cannot reach the high digit.
            if (y) {
              c.param = --p;
              if ((p & 15) == 0) { c.trigger = 1; clear_fx(c); }
            }
            break;
          case 0xA: {
            int v = c.volume + y;
            c.volume = int8_t(v > 64 ? 64 : v);
            clear_fx(c);
            break;
          }
          case 0xB: {
            int v = c.volume - y;
            c.volume = int8_t(v < 0 ? 0 : v);
            clear_fx(c);
            break;
          }
          case 0xC:
            // Counts down like E9 but tests before subtracting: EC2 cuts the voice on tick 2, and
            // EC0 cuts it at once.
            if (y) c.param = p - 1;
            else { c.trigger = -1; clear_fx(c); }
            break;
          case 0xD:
            // read_row held back the trigger for this effect; it is given here y ticks into the
            // row.
            if (y) c.param = p - 1;
            else { c.trigger = 1; clear_fx(c); }
            break;
          case 0xE:
            // mod_tick subtracts one before testing, hence y + 1: EE2 sets 3, which leaves 2 and
            // then 1 for two repeats, and 0 moves on. The test keeps the repeated row from setting
            // the delay again.
            if (S.delay == 0) S.delay = y + 1;
            clear_fx(c);
            break;
          default:
            warn("Unhandled E-FX %x %02x\n", 14, p);
            break;
        }
        break;
      default:  // F acts when the row is read
        break;
    }
  }
}

// Moves to row 0 of the next order. It runs before the effects of the row just read, so B, D and
// E6 see the new position. Loop points are moved along, or they would lead back into the old
// pattern.
void advance_pattern() {
  S.order++;
  if (S.order >= S.song_length) {
    stop_after_row();
    return;
  }
  S.row = 0;
  S.row_pos = pattern_row(S.orders[S.order], 0);
  for (int i = 0; i < S.channels; i++) {
    S.ch[i].loop_row = 0;
    S.ch[i].loop_pos = S.row_pos;
  }
}

// Takes one row in three stages: decode the cells, set the next position, then run the first tick
// of the effects. The effects must come last, because jumps and loops overwrite that next
// position.
void read_row() {
  S.tick = 0;
  S.saved_row = S.row;
  for (int i = 0; i < S.channels; i++) {
    mod_channel &c = S.ch[i];
    uint8_t b[4];
    read_cell(S.row_pos + 4 * i, b);
    // The instrument number is split over two bytes. The cell 11 AC 2C 40 gives instrument 0x12 =
    // 18, period 0x1AC = 428, effect C and parameter 0x40, so volume 64. A number above the
    // instrument count is taken as none.
    int inst = (b[0] & 0xF0) | (b[2] >> 4);
    if (inst > S.instruments) inst = 0;
    int32_t period = ((b[0] & 0x0F) << 8) | b[1];
    int fx = b[2] & 0x0F, param = b[3];
    if (period) {
      for (int n = 0; n < 60; n++)
        if (kModPeriodTable[n] == period) { c.note = n; break; }
    }
    // For tone slides the period is a target. The sample plays on, and the cell's instrument and
    // volume are left unused.
    if (fx == 3 || fx == 5) {
      if (period) c.target = note_period(c, period);
    } else {
      if (inst) {
        c.instrument = inst;
        c.volume = int8_t(S.inst[inst].volume);
      }
      if (period) {
        c.period = c.base_period = note_period(c, period);
        // A note with ED is not started here; tick_effects triggers it when its count runs out.
        if (c.instrument && !(fx == 0xE && (param >> 4) == 0xD)) c.trigger = 1;
      }
    }
    // Speed and tempo act at once and leave no effect behind. Values up to 31 are ticks per row.
    // Above that, subtypes 0 and 5 take the value as a tempo, handed to the clock as pending,
    // while the others still take it as ticks per row.
    if (fx == 0xF) {
      if (param <= 31) {
        S.speed = param;
      } else if (S.subtype == 0 || S.subtype == 5) {
        S.clk.pending = trk::tempo_samples(param);
      } else {
        S.speed = param;
      }
      c.effect = c.param = 0;
    } else {
      c.effect = fx;
      c.param = param;
    }
  }
  S.row_pos += S.row_size;
  S.jumped = false;
  S.row = S.saved_row + 1;
  if (S.row > 63) advance_pattern();
  tick_effects();
}

// Runs the effects of a delayed row again but reads no notes, instruments or volumes, so samples
// are not restarted. F is blanked because it acted when the row was first read.
void repeat_row() {
  S.tick = 0;
  for (int i = 0; i < S.channels; i++) {
    uint8_t b[4];
    read_cell(S.row_pos - S.row_size + 4 * i, b);
    int fx = b[2] & 0x0F;
    S.ch[i].effect = fx == 0xF ? 0 : fx;
    S.ch[i].param = fx == 0xF ? 0 : b[3];
  }
  tick_effects();
}

// One sequencer step. When the row has had its ticks, a pattern delay is used up first, and only
// then does the song end or the next row come. That order lets the last row play in full.
void mod_tick() {
  if (S.ended) return;
  S.tick++;
  if (S.tick == S.speed) {
    if (S.delay) {
      S.delay--;
      if (S.delay) {
        repeat_row();
        return;
      }
    }
    if (S.stopping) end_song();
    else read_row();
  } else {
    tick_effects();
  }
}

// Acts on each channel's requests in a fixed order: start or cut first, then the sample offset,
// then the mixing. The offset must follow the start, since it moves the voice that was just
// started.
void mod_mix(int32_t *left, int32_t *right, int count) {
  for (int i = 0; i < S.channels; i++) {
    mod_channel &c = S.ch[i];
    const mod_instrument &in = S.inst[c.instrument];
    if (c.trigger == 1) {
      c.trigger = 0;
      if (c.instrument) {
        // Bytes left in the file from the sample on, given to the voice as its limit.
        uint32_t avail = in.data < S.file_length ? S.file_length - in.data : 0;
        c.v.start(reinterpret_cast<const int8_t *>(S.file + in.data), avail);
        if (in.length == 0) c.v.active = false;
      }
    } else if (c.trigger == -1) {
      c.trigger = 0;
      c.v.active = false;
    }
    if (c.effect == 9) {
      trk::set_offset(c.v, in.length, c.param);
      c.effect = c.param = 0;
    }
    if (!c.v.active) continue;
    // Muting is tested after the trigger and the offset, so notes on a muted channel still start
    // and are there when it is switched on again.
    if (i < 12 && !channel_on(CHANNEL_MOD + i)) continue;
    if (c.period < 1) {
      // no pitch: silent until the next note
      c.v.active = false;
      continue;
    }
    // The Amiga PAL clock divided by twice the period is the sample's rate: period 428 gives about
    // 8287 Hz. Dividing by the output rate and multiplying by 65536 makes a step with 16
    // fractional bits.
    double stepf = 7093789.0 / (2.0 * c.period) / double(QZ_RATE) * 65536.0;
    uint32_t step = trk::step_of(stepf);
    trk::bounds b;
    b.length = in.length;
    b.loop_begin = in.loop_start;
    b.loop_end = in.loop_start + in.loop_length;
    // Start 0 with length 2 is the mark for "no loop". mod_start writes the same pair for samples
    // whose loop cannot be used.
    b.stop_at_end = in.loop_start == 0 && in.loop_length == 2;
    int32_t vol = c.volume;
    trk::mix(c.v, b, step, trk::pan_volume(vol, c.pan), trk::pan_volume(vol, 15 - c.pan),
             left, right, count);
  }
}

}  // namespace

int32_t mod_prep(qz_file *, uint8_t *) { return 1; }

// Builds the whole player state from the file. The order matters: the tag fixes the layout, the
// layout locates the instruments and orders, and the highest pattern locates the samples. Data
// without a known tag is taken as the 15-instrument layout, so the load does not fail.
int32_t mod_start(uint8_t *bytes, uint32_t length) {
  S = State();
  // Everything is read from a copy padded to the largest header, so short files read zeros.
  S.file = bytes;
  S.file_length = bytes ? length : 0;
  static uint8_t head[1084];
  memset(head, 0, sizeof head);
  if (bytes) memcpy(head, bytes, length < sizeof head ? length : sizeof head);

  S.clk.per_tick = S.clk.left = 882;
  S.clk.pending = 0;
  S.channels = 4;
  S.instruments = 31;
  // Title 20, 31 instruments of 30 bytes, song length and one more byte, 128 orders and the 4-byte
  // tag: 20 + 930 + 2 + 128 + 4 = 1084.
  S.header_size = 1084;
  S.pattern_size = 1024;
  S.subtype = 0;
  S.st15 = false;
  // Amiga layout: of each four channels, the first and last go to one side and the middle two to
  // the other.
  for (int i = 0; i < kMaxChannels; i++) S.ch[i].pan = (i % 4 == 1 || i % 4 == 2) ? 15 : 0;

  struct tag_row { const char *tag; int channels, mask, subtype; const char *text; };
  static const tag_row tags[] = {
      {"M.K.", 4, 63, 0, "ProTracker/NoiseTracker"},
      {"M!K!", 4, 127, 0, "ProTracker 100 pattern"},
      {"M&K!", 4, 127, 1, "NoiseTracker 31 instrument"},
      {"FLT4", 4, 63, 4, "StarTrekker"},
      {"EXO4", 4, 63, 4, "StarTrekker"},
      {"6CHN", 6, 63, 0, "6 channel PC"},
      {"8CHN", 8, 63, 0, "8 channel PC"},
      {"12CH", 12, 63, 0, "12 channel PC"},
  };
  int mask = 63;
  const tag_row *found = nullptr;
  for (const tag_row &t : tags)
    if (memcmp(head + 1080, t.tag, 4) == 0) { found = &t; break; }
  if (found) {
    S.channels = found->channels;
    // 64 rows of 4-byte cells make 256 bytes per channel.
    S.pattern_size = 256 * found->channels;
    mask = found->mask;
    S.subtype = found->subtype;
    snprintf(S.subtype_text, sizeof S.subtype_text, "%s", found->text);
  } else {
    S.instruments = 15;
    // The same layout with 15 instruments and no tag: 20 + 450 + 2 + 128 = 600.
    S.header_size = 600;
    S.st15 = true;
    S.subtype = 2;
    snprintf(S.subtype_text, sizeof S.subtype_text, "%s", "SoundTracker");
  }
  S.row_size = 4 * S.channels;
  memcpy(S.name, head, 20);
  S.name[20] = 0;

  // Lengths as written in the header. The played length may be cut or zeroed below, but the next
  // sample still begins after the full stored length.
  uint32_t stored[32] = {0};
  for (int i = 1; i <= S.instruments; i++) {
    const uint8_t *r = head + 20 + 30 * (i - 1);
    mod_instrument &in = S.inst[i];
    memcpy(in.name, r, 22);
    in.name[22] = 0;
    // Lengths and loop points are stored in 16-bit words; doubling makes bytes.
    in.length = uint32_t(bytes_be16(r + 22)) * 2;
    stored[i] = in.length;
    in.finetune = S.st15 ? 0 : (r[24] & 15);
    in.volume = r[25] & 0x7F;
    if (in.volume > 64) in.volume = 64;
    in.loop_start = uint32_t(bytes_be16(r + 26)) * 2;
    in.loop_length = uint32_t(bytes_be16(r + 28)) * 2;
    // Some modules give the loop start in bytes, so doubling it puts the loop past the end. With
    // length 1000, start 600 and loop 600 the end is 1200; halving the start gives 300 + 600 =
    // 900, which fits and is kept.
    if (in.loop_length > 2 && in.loop_start + in.loop_length > in.length &&
        in.loop_start / 2 + in.loop_length <= in.length)
      in.loop_start /= 2;
    if (in.length <= 3) in.length = 0;
  }

  // The byte after the song length (20 + 930 + 1 = 951) refines the subtype and can replace the
  // one from the tag. Values 120 to 126 leave the tag's choice. The result decides how effect F
  // and the vibrato depth are read.
  if (S.channels == 4 && S.instruments == 31) {
    int b = head[951];
    if (b == 127) {
      S.subtype = 0;
      snprintf(S.subtype_text, sizeof S.subtype_text, "%s", "ProTracker");
    } else if (b < 120) {
      bool any = false;
      for (int i = 1; i <= 31; i++) any |= S.inst[i].finetune != 0;
      S.subtype = any ? 5 : 1;
      snprintf(S.subtype_text, sizeof S.subtype_text, "%s", any ? "FastTracker" : "NoiseTracker");
    } else if (b >= 128) {
      S.subtype = 1;
      snprintf(S.subtype_text, sizeof S.subtype_text, "%s", "FastTracker or ProTracker");
    }
  }

  int n = S.instruments;
  S.song_length = head[20 + 30 * n];
  // One song is recognised by its title; its subtype and its length of 93 orders override what was
  // read and detected above.
  if (memcmp(S.name, "klisje paa klisje", 17) == 0) {
    S.subtype = 1;
    snprintf(S.subtype_text, sizeof S.subtype_text, "%s", "NoiseTracker");
    S.song_length = 93;
  }
  if (S.song_length > 128) S.song_length = 128;
  S.highest_pattern = 0;
  // Looks at all 128 entries, also those past the song length, because patterns named there still
  // take up room before the samples. With highest pattern 9 and four channels the samples begin at
  // 1084 + 10 * 1024 = 11324.
  for (int i = 0; i < 128; i++) {
    S.orders[i] = uint8_t(head[22 + 30 * n + i] & mask);
    if (S.orders[i] > S.highest_pattern) S.highest_pattern = S.orders[i];
  }

  // Sample data follows the patterns; each sample advances by its stored length.
  uint64_t pos = uint64_t(S.header_size) + uint64_t(S.highest_pattern + 1) * S.pattern_size;
  for (int i = 1; i <= S.instruments; i++) {
    mod_instrument &in = S.inst[i];
    // Holding the offset at the file's end keeps the subtraction below from wrapping; a sample
    // that lies past the end then gets length 0.
    in.data = pos > S.file_length ? S.file_length : uint32_t(pos);
    uint32_t avail = S.file_length - in.data;
    if (in.length > avail) in.length = avail <= 3 ? 0 : avail;
    if (in.length == 0) {
      in.loop_start = 0;
      in.loop_length = 2;
    } else if (in.loop_start >= in.length) {
      in.loop_start = 0;
      in.loop_length = 2;
    } else if (in.loop_start + in.loop_length > in.length) {
      // A loop that runs past the sample is shortened: length 1000, start 800 and loop 400 leave a
      // loop of 200.
      in.loop_length = in.length - in.loop_start;
    }
    pos += stored[i];
  }
  reset();
  return 1;
}

// The row functions and the test views, over this engine's own state (each tracker engine has its own).
int32_t mod_gen(int16_t *buffer, uint32_t frames) {
  trk::render(buffer, frames, S.clk, S.channels == 4 ? 2 : 1,
              [](int32_t *l, int32_t *r, int n) { mod_mix(l, r, n); }, []() { mod_tick(); });
  return 1;
}

int32_t mod_stop() { return 1; }

int32_t mod_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  reset();
  return 1;
}

int32_t mod_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Name: ", "%.32s", S.name);
  engine_info_row(info, 2, "Subtype: ", "%.48s", S.subtype_text);
  engine_info_row(info, 3, "Instruments: ", "%d", S.instruments);
  engine_info_row(info, 4, "Orders: ", "%d", S.song_length);
  engine_info_row(info, 5, "Patterns: ", "%d", S.highest_pattern);
  engine_info_row(info, 6, "Tracks: ", "%d", S.channels);
  return 1;
}

void mod_get_song(mod_song_view *o) {
  o->channels = S.channels;
  o->instruments = S.instruments;
  o->subtype = S.subtype;
  o->song_length = S.song_length;
  o->highest_pattern = S.highest_pattern;
  o->speed = S.speed;
  o->tick = S.tick;
  o->order = S.order;
  o->row = S.row;
  o->ended = S.ended;
  o->samples_per_tick = S.clk.per_tick;
  o->pattern_delay = S.delay;
}

void mod_get_channel(int i, mod_channel_view *o) {
  // Cleared before the index test, so an index out of range hands back zeros and not old contents.
  memset(o, 0, sizeof *o);
  if (i < 0 || i >= kMaxChannels) return;
  const mod_channel &c = S.ch[i];
  o->period = c.period;
  o->base_period = c.base_period;
  o->target = c.target;
  o->note = c.note;
  o->instrument = c.instrument;
  o->volume = c.volume;
  o->pan = c.pan;
  o->effect = c.effect;
  o->param = c.param;
  o->active = c.v.active;
  o->porta_speed = c.porta_speed;
  o->vib_speed = c.vib_speed;
  o->vib_depth = c.vib_depth;
  o->vib_pos = c.vib_pos;
  o->loop_row = c.loop_row;
  o->loop_count = c.loop_count;
}

// All 31 slots can be asked for even in a 15-instrument module; the unused ones were zeroed by
// mod_start.
int32_t mod_get_finetune(int i) { return i >= 1 && i <= 31 ? S.inst[i].finetune : 0; }
