// Orchestra-90 engine: interprets the music text one bar at a time, synthesises each of the
// five voices as a sine tone into its own buffer and mixes the buffers to stereo.
#include "eng_orc/orc.h"
#include "channels.h"
#include "engine.h"
#include "qz.h"
#include "mix/clamp.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kVoices = 5;
constexpr uint32_t kBufferBytes = 2646001;
// In samples, not bytes: 1322999 * 2 = 2645998, which stays inside kBufferBytes.
constexpr int32_t kMaxSamples = 1322999;
// Frequency in Hz of semitone 0, which is slot 60 in the accidental tables.
constexpr double kReference = 261.64;
// Peak of one voice. The pan settings put two voices on the left and three on the right, so a side
// reaches at most 3 * 8191 = 24573 and fits in 16 bits.
constexpr double kAmplitude = 8191;
// Semitones for the seven scale steps, counted up from the reference. The second table counts down
// from it, so both lead to the same notes of the major scale: one step down is 1 semitone, two
// steps are 3.
const int kAscending[7] = {0, 2, 4, 5, 7, 9, 11};
const int kDescending[7] = {0, 1, 3, 5, 7, 8, 10};
// A character's place in this string is its distance in scale steps, 0 to 16.
const char kNoteAlphabet[] = "0123456789ABCDEFG";
// Commands one gen call may interpret without a sample being made, beyond one per text byte:
// past that the song makes no progress and ends.
constexpr int64_t kIdleCommands = 1000000;
constexpr uint32_t kNoPart = 0xFFFFFFFFu;

// Warnings, each printed once per load: unknown characters, unknown N letters and pan modes
// by character, then the part marker and the overflow.
enum { kWarnChar = 0, kWarnN = 256, kWarnPan = 512, kWarnPart = 768, kWarnOverflow = 769, kWarnKinds = 770 };

enum direction { DIR_NONE, DIR_UP, DIR_DOWN };

// interpret reads commands at pos and appends samples to the voice buffers, a bar line sets
// bar_ready, and output takes samples from the front. For each voice played does not pass written,
// and the difference is what waits to be heard.
struct State {
  const uint8_t *text;
  uint32_t length, pos;
  char fields[8][256];
  int field_count;

  int16_t *voice[kVoices];
  int32_t written[kVoices];  // samples in the buffer
  int32_t played[kVoices];   // of which already output
  // Phase is counted in cycles and the increment in cycles per sample. The phase carries over from
  // note to note, so the sine goes on without a jump.
  double phase[kVoices], increment[kVoices];
  int32_t step_transpose[kVoices];

  int current;  // 0-4
  int32_t note_length, unit;
  // oneshot holds for the next note and is then cleared; standing applies whenever oneshot is not
  // set.
  direction oneshot, standing;
  int32_t transpose;
  int key_count;
  bool key_flats;
  // key_template holds what the key signature asks for. accidentals is the working copy for the
  // present bar, refreshed from it at each bar line.
  int8_t key_template[120], accidentals[120];
  uint32_t mark;
  bool mark_silent;  // the part after the mark made no sound: its repeats are passed over
  int64_t repeat_count;
  bool repeat_active;
  int64_t produced_at_mark;  // samples produced when the repeat last jumped back
  int64_t produced;          // samples produced in all
  // 0 means that no part is being played. A real return place lies after an R and its
  // two-character name, so it is not 0. With one place kept, parts do not nest.
  uint32_t part_return;
  bool left[kVoices];
  bool bar_ready;
  bool dead;  // a voice overflowed or the text made no progress: the song is over

  uint32_t part_at[65536];  // first "P x y" of each x y: the place after it, or kNoPart
  bool warned[kWarnKinds];
  uint32_t suppressed;      // warnings not printed again
  bool suppressed_told;
};

State S;

int32_t pending(int v) { return S.written[v] - S.played[v]; }

// True the first time a warning is met in this load; later ones are counted.
bool first_warning(int kind) {
  if (!S.warned[kind]) {
    S.warned[kind] = true;
    return true;
  }
  S.suppressed++;
  return false;
}

void tell_suppressed() {
  if (S.suppressed && !S.suppressed_told) printf("ORC: %u repeated warnings not shown\n", S.suppressed);
  S.suppressed_told = true;
}

// Gives -1 past the end, which matches no character, so callers can look ahead without testing the
// length.
int peek(uint32_t at) { return at < S.length ? S.text[at] : -1; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void overflow() {
  if (first_warning(kWarnOverflow)) {
    printf("ORC: Voice buffers too small for track!");
    printf("\n");
  }
  S.dead = true;
}

// Moves the unplayed samples of a voice to the start of its buffer.
void compact(int v) {
  if (S.played[v] == 0) return;
  int32_t n = pending(v);
  if (n > 0) memmove(S.voice[v], S.voice[v] + S.played[v], size_t(n) * sizeof(int16_t));
  S.written[v] = n;
  S.played[v] = 0;
}

// Makes space for more samples by dropping the played ones first. On false the song is already
// marked dead, and the caller must not write.
bool room(int v, int32_t more) {
  compact(v);
  if (int64_t(S.written[v]) + more > kMaxSamples) {
    overflow();
    return false;
  }
  return true;
}

// Sharps and flats are listed in the order in which key signatures add them, so K2# raises
// semitones 5 and 0, that is F and C. The extra + 12 keeps the remainder positive below slot 60:
// slot 53 gives -7, then 5. The result is heard from the next bar line on.
void build_key_signature() {
  memset(S.key_template, 0, sizeof S.key_template);
  static const int sharps[7] = {5, 0, 7, 2, 9, 4, 11};
  static const int flats[7] = {11, 4, 9, 2, 7, 0, 5};
  for (int k = 0; k < S.key_count && k < 7; k++) {
    int semitone = S.key_flats ? flats[k] : sharps[k];
    for (int i = 0; i < 120; i++)
      if (((i - 60) % 12 + 12) % 12 == semitone) S.key_template[i] = int8_t(S.key_flats ? -1 : 1);
  }
}

// Puts the interpreter back at the start of the text for a load or a restart. The buffers, the
// text fields and the index of parts are kept.
void reset() {
  S.pos = 0;
  for (int v = 0; v < kVoices; v++) {
    if (S.voice[v]) memset(S.voice[v], 0, kBufferBytes - 1);
    S.written[v] = S.played[v] = 0;
    S.phase[v] = S.increment[v] = 0;
    S.step_transpose[v] = 0;
  }
  memset(S.accidentals, 0, sizeof S.accidentals);
  // Samples in a sixty-fourth note. A quarter note is 16 of them, 30720 samples.
  S.unit = 1920;
  S.note_length = 4;
  S.left[0] = S.left[1] = true;
  S.left[2] = S.left[3] = S.left[4] = false;
  S.key_count = 0;
  S.key_flats = false;
  S.standing = DIR_UP;
  S.current = 0;
  S.oneshot = DIR_NONE;
  build_key_signature();
  S.part_return = 0;
  S.repeat_active = false;
  S.repeat_count = 0;
  S.mark = 0;
  S.mark_silent = false;
  S.transpose = 0;
  S.bar_ready = false;
  S.dead = false;
  S.produced = S.produced_at_mark = 0;
}

// Collects up to eight '/' lines for the info display, with runs of spaces made one and the text
// cut at 254 characters. It scans on its own index and leaves S.pos alone; interpret passes over
// the same lines later.
void read_fields() {
  S.field_count = 0;
  uint32_t i = 0;
  while (i < S.length && S.field_count < 8) {
    if (S.text[i] != '/') {
      i++;
      continue;
    }
    char *out = S.fields[S.field_count++];
    int n = 0;
    i++;
    while (i < S.length && S.text[i] != '\r' && S.text[i] != '\n') {
      char c = char(S.text[i++]);
      if (c == ' ' && n > 0 && out[n - 1] == ' ') continue;
      if (n < 254) out[n++] = c;
    }
    out[n] = 0;
  }
}

// Reads an optional mark after a note and returns how far to shift the length to get the silent
// tail: ',' is half the note, ';' a quarter, '"' an eighth and '\'' a sixteenth.
int gap_mark() {
  switch (peek(S.pos)) {
    case '\'': S.pos++; return 4;
    case '"': S.pos++; return 3;
    case ';': S.pos++; return 2;
    case ',': S.pos++; return 1;
    default: return 0;
  }
}

// Appends silence to a voice, keeping its phase running.
void pad(int v, int32_t n) {
  // Does not check for space: gen_note has called room, and balance_voices pads no further than a
  // length it has tested.
  int16_t *b = S.voice[v] + S.written[v];
  memset(b, 0, size_t(n) * sizeof(int16_t));
  S.phase[v] += n * S.increment[v];
  S.written[v] += n;
  S.produced += n;
}

// Turns scale steps into a semitone, then into a frequency, and appends the note to the current
// voice. Character 9 going up is octave 1, step 2, so r = 12 + 4 = 16 and slot 76; going down it
// is -(12 + 3) = -15.
void gen_note(int index) {
  int v = S.current;
  int n = index + S.step_transpose[v];
  direction d = S.oneshot != DIR_NONE ? S.oneshot : S.standing;
  S.oneshot = DIR_NONE;
  // Division that rounds down, so the step stays within 0 to 6. For n = -1 it gives octave -1 and
  // step 6, which going up is -12 + 11 = -1 semitone.
  int oct = n >= 0 ? n / 7 : -((-n + 6) / 7);
  int step = n - 7 * oct;
  int r = d == DIR_DOWN ? -(12 * oct + kDescending[step]) : 12 * oct + kAscending[step];
  int slot = r + 60;
  if (slot < 0) slot = 0;
  if (slot > 119) slot = 119;
  int c = peek(S.pos);
  if (c == '%' || c == '&' || c == '#') {
    // The accidental is stored for the slot, so it also holds for later notes of that pitch in any
    // voice until the bar line. A second '#' or '&' makes it a double one.
    S.accidentals[slot] = int8_t(c == '%' ? 0 : c == '&' ? -1 : 1);
    S.pos++;
    int c2 = peek(S.pos);
    if (c2 == '#' || c2 == '&') {
      S.accidentals[slot] = int8_t(c2 == '#' ? 2 : -2);
      S.pos++;
    }
  }
  if (peek(S.pos) == '\n') S.pos++;
  if (peek(S.pos) == '\r') S.pos++;
  int shift = gap_mark();
  int32_t len = S.note_length;
  int32_t gap = shift ? len >> shift : 0;
  // Equal temperament: r = 9 without accidental or transposition gives 261.64 * 2^(9/12), about
  // 440 Hz.
  float freq = float(kReference * pow(2.0, (r + S.accidentals[slot] + S.transpose) / 12.0));
  S.increment[v] = double(freq) / double(QZ_RATE);
  if (!room(v, len)) return;
  int16_t *b = S.voice[v] + S.written[v];
  double ph = S.phase[v], inc = S.increment[v];
  const double two_pi = 2.0 * M_PI;
  // The tone stops short of the full length by the gap, and pad fills the rest, so the voice still
  // advances by exactly len samples.
  for (int32_t i = 0; i < len - gap; i++) {
    ph += inc;
    b[i] = int16_t(kAmplitude * sin(two_pi * ph));
  }
  S.phase[v] = ph;
  S.written[v] += len - gap;
  S.produced += len - gap;
  pad(v, gap);
}

void gen_rest() {
  int v = S.current;
  // A mark after a rest is read so that it is not taken as a command, but it changes nothing.
  gap_mark();
  if (!room(v, S.note_length)) return;
  int16_t *b = S.voice[v] + S.written[v];
  memset(b, 0, size_t(S.note_length) * sizeof(int16_t));
  S.written[v] += S.note_length;
  S.produced += S.note_length;
}

// Pads the shorter voices with silence up to the longest one, so that the next bar starts together
// in all five. This is also why orc_gen may look at voice 0 alone to know how much is ready.
void balance_voices() {
  int32_t longest = 0;
  for (int v = 0; v < kVoices; v++) {
    compact(v);
    if (S.written[v] > longest) longest = S.written[v];
  }
  if (longest > kMaxSamples) {
    overflow();
    return;
  }
  for (int v = 0; v < kVoices; v++)
    if (S.written[v] < longest) pad(v, longest - S.written[v]);
}

void unknown(int c) {
  if (!first_warning(kWarnChar + c)) return;
  printf("ORC: Unknown character 0x%.2X encountered: '%c'\n\n", c, c);
  printf("*************\n");
  // Expects S.pos on the unknown character itself; it prints up to ten characters before it and
  // ten from it on.
  uint32_t at = S.pos;
  if (at >= 10) {
    uint32_t end = at + 10 < S.length ? at + 10 : S.length;
    fwrite(S.text + at - 10, 1, end - (at - 10), stdout);
    printf("\n");
  }
  printf("*************\n");
}

void take_return() {
  S.pos = S.part_return;
  S.part_return = 0;
}

// Carries out one command at S.pos, which must lie inside the text. Time passes only through
// notes, rests and the padding at bar lines; the other commands change state or move the position.
void interpret() {
  int c = S.text[S.pos];
  // strchr also finds the closing zero of the string, so a zero byte in the text is kept away from
  // it.
  const char *note = c ? strchr(kNoteAlphabet, c) : nullptr;
  if (note) {
    S.pos++;
    gen_note(int(note - kNoteAlphabet));
    return;
  }
  // at keeps the place of the command letter, while S.pos already points past it; the marks and
  // part names are measured from at.
  uint32_t at = S.pos++;
  switch (c) {
    case '$':
      gen_rest();
      break;
    case 'M':
      while (S.pos < S.length && S.text[S.pos] != ' ') S.pos++;
      // Accidentals and step shifts last for one bar, so the bar line drops them here. After that
      // the voices are made equally long and the bar is handed to orc_gen.
      memcpy(S.accidentals, S.key_template, sizeof S.accidentals);
      for (int v = 0; v < kVoices; v++) S.step_transpose[v] = 0;
      balance_voices();
      S.current = 0;
      S.bar_ready = true;
      break;
    case 'V': {
      int d = peek(S.pos);
      if (d >= '1' && d <= '5') S.current = d - '1';
      if (d >= '0' && d <= '9') S.pos++;  // a digit out of range is passed over too
      break;
    }
    case 'W': case 'H': case 'Q': case 'I': case 'S': case 'T': case 'X': {
      // Lengths in sixty-fourths. With unit 1920 a quarter is 30720 samples, dotted 46080, doubly
      // dotted 53760 and as a triplet 20480.
      int units = c == 'W' ? 64 : c == 'H' ? 32 : c == 'Q' ? 16 : c == 'I' ? 8 : c == 'S' ? 4 : c == 'T' ? 2 : 1;
      uint32_t d = uint32_t(units) * uint32_t(S.unit);
      if (peek(S.pos) == '.') {
        S.pos++;
        if (peek(S.pos) == '.') {
          S.pos++;
          d = d + 3 * d / 4;
        } else {
          d = d + d / 2;
        }
      } else if (peek(S.pos) == ':') {
        S.pos++;
        d = 2 * d / 3;
      }
      // One more than a buffer can hold is enough for room to refuse the note, and the value fits
      // in 32 bits.
      S.note_length = int32_t(d > uint32_t(kMaxSamples) + 1 ? uint32_t(kMaxSamples) + 1 : d);
      break;
    }
    case 'N': {
      int v = peek(S.pos), eq = peek(S.pos + 1), h1 = hex_value(peek(S.pos + 2)),
          h2 = hex_value(peek(S.pos + 3));
      // Sets the tempo by the length of the named note. The two digits are hexadecimal: "NQ=30" is
      // 48 * 2.5 * 4 = 480 samples for a sixty-fourth.
      int divisor = v == 'H' ? 2 : v == 'Q' ? 4 : v == 'I' ? 8 : v == 'S' ? 16 : v == 'T' ? 32 : 0;
      if (!divisor) {
        if (first_warning(kWarnN + (v < 0 ? 0 : v)))
          printf("ORC: Unknown 'N' command: 0x%.2X or '%c'\n", v < 0 ? 0 : v, v < 0 ? ' ' : v);
      }
      else if (eq == '=' && h1 >= 0 && h2 >= 0) S.unit = int32_t((h1 * 16 + h2) * 2.5 * divisor);
      S.pos = S.pos + 4 < S.length ? S.pos + 4 : S.length;
      break;
    }
    case '+': S.oneshot = DIR_UP; break;
    case '-': S.oneshot = DIR_DOWN; break;
    case '@': S.standing = DIR_DOWN; break;
    case '*': S.standing = DIR_UP; break;
    case '>':
    case '<': {
      int h = hex_value(peek(S.pos));
      if (h >= 0) {
        // Semitones, up for '>' and down for '<', applied to the notes of all voices from here on.
        S.transpose = c == '>' ? h : -h;
        S.pos++;
      }
      break;
    }
    case 'U': {
      // Shifts the current voice by scale steps, not semitones. Without a sign the shift goes
      // down. S.pos moves only when a digit follows.
      int sign = -1;
      uint32_t p = S.pos;
      if (peek(p) == '+') { sign = 1; p++; }
      else if (peek(p) == '-') { p++; }
      int h = hex_value(peek(p));
      if (h >= 0) {
        S.step_transpose[S.current] = sign * h;
        S.pos = p + 1;
      }
      break;
    }
    case 'K': {
      int d = peek(S.pos), s = peek(S.pos + 1);
      if (d >= '0' && d <= '7' && (s == '#' || s == '&')) {
        S.key_count = d - '0';
        S.key_flats = s == '&';
        build_key_signature();
        S.pos += 2;
      } else if (d >= '0' && d <= '9') {
        // a bad key signature is ignored with what belongs to it
        S.pos += (s == '#' || s == '&') ? 2 : 1;
      }
      break;
    }
    case 'Z': {
      int d = peek(S.pos);
      // The two voices that go to the left for each digit; the other three go to the right. Z0
      // puts voices 1 and 2 on the left.
      static const int pairs[10][2] = {{1, 2}, {1, 3}, {2, 3}, {1, 4}, {2, 4},
                                       {3, 4}, {1, 5}, {2, 5}, {3, 5}, {4, 5}};
      if (d >= '0' && d <= '9') {
        for (int v = 0; v < kVoices; v++) S.left[v] = false;
        S.left[pairs[d - '0'][0] - 1] = S.left[pairs[d - '0'][1] - 1] = true;
      } else if (first_warning(kWarnPan + (d < 0 ? 0 : d))) {
        printf("ORC: Unknown pan mode: 0x%.2X or '%c'\n", d < 0 ? 0 : d, d < 0 ? ' ' : d);
      }
      if (d >= 0) S.pos++;
      break;
    }
    case '(':
      if (S.mark != at) {
        S.mark = at;
        S.mark_silent = false;
      }
      break;
    case ')': {
      int h = hex_value(peek(S.pos));
      if (h < 0) break;  // no count: not a repeat
      S.pos++;
      if (S.mark_silent) break;  // once silent, always silent: never armed again
      if (!S.repeat_active) {
        S.repeat_active = true;
        // The digit is the number of extra passes: ")3" sets 2, jumps back, jumps again at 2 and
        // at 1, and goes on at 0, four passes in all. A digit of 0 starts at -1 and does not count
        // down to zero, so the passage repeats for as long as it makes sound.
        S.repeat_count = h - 1;
        S.produced_at_mark = S.produced;
        S.pos = S.mark + 1;
      } else if (S.produced == S.produced_at_mark) {
        // the repeated part made no sound: repeating it again would never end
        S.repeat_active = false;
        S.mark_silent = true;
      } else if (S.repeat_count != 0) {
        S.repeat_count--;
        S.produced_at_mark = S.produced;
        S.pos = S.mark + 1;
      } else {
        S.repeat_active = false;
      }
      break;
    }
    case 'P':
      // A part ends at the next P or R met while it plays. Outside a part the marker is passed
      // over with its two-character name, and its music plays in place.
      if (S.part_return) take_return();
      else S.pos = at + 3 < S.length ? at + 3 : S.length;
      break;
    case 'R': {
      if (S.part_return) {
        take_return();
        break;
      }
      int x = peek(at + 1), y = peek(at + 2);
      uint32_t after = at + 3 < S.length ? at + 3 : S.length;
      uint32_t part = x >= 0 && y >= 0 ? S.part_at[(x << 8) | y] : kNoPart;
      if (part != kNoPart) {
        // The return place is stored before the jump, and its being set is what tells later P and
        // R commands that a part is playing.
        S.part_return = after;
        S.pos = part;
      } else {
        if (first_warning(kWarnPart)) {
          printf("ORC: Invalid repeat part marker");
          printf("\n");
        }
        S.pos = after;
      }
      break;
    }
    case '/':
      while (S.pos < S.length && S.text[S.pos] != '\r' && S.text[S.pos] != '\n') S.pos++;
      break;
    case 'J': {
      // Passes over the command and up to ten characters after it, but no further than the end of
      // the line.
      uint32_t skip = 11;
      for (uint32_t k = 1; k <= 10; k++) {
        int e = peek(at + k);
        if (e == '\r' || e == '\n') { skip = k + 1; break; }
      }
      S.pos = at + skip < S.length ? at + skip : S.length;
      break;
    }
    case 'L': case 'O': case 'Y':
      if (S.pos < S.length) S.pos++;
      break;
    case ' ': case '\r': case '\n': case '_':
      break;
    default:
      // Put back for unknown, which prints the text around S.pos, and then moved on by one so that
      // reading continues.
      S.pos = at;
      unknown(c);
      S.pos = at + 1;
      break;
  }
}

void output(int16_t *out, uint32_t frames) {
  bool on[kVoices];
  for (int v = 0; v < kVoices; v++) on[v] = channel_on(CHANNEL_ORC + v);
  for (uint32_t i = 0; i < frames; i++) {
    int32_t l = 0, r = 0;
    for (int v = 0; v < kVoices; v++) {
      if (!on[v]) continue;
      // A voice with fewer samples waiting than the call asks for gives silence for the rest.
      int32_t s = uint32_t(S.played[v]) + i < uint32_t(S.written[v]) ? S.voice[v][S.played[v] + i] : 0;
      if (S.left[v]) l += s;
      else r += s;
    }
    out[2 * i] = mix_clamp16(l);
    out[2 * i + 1] = mix_clamp16(r);
  }
  // Muted voices move on as well, so they are still in step when switched on again.
  for (int v = 0; v < kVoices; v++) {
    int32_t n = pending(v) < int32_t(frames) ? pending(v) : int32_t(frames);
    S.played[v] += n;
  }
}

bool buffers_held() {
  for (int v = 0; v < kVoices; v++)
    if (!S.voice[v]) return false;
  return true;
}

// Keeps buffers it already has. If one cannot be had, the others stay in place, and a later call
// asks just for those missing.
bool allocate() {
  for (int v = 0; v < kVoices; v++) {
    if (S.voice[v]) continue;
    S.voice[v] = static_cast<int16_t *>(malloc(kBufferBytes + 1));
    if (!S.voice[v]) return false;
    memset(S.voice[v], 0, kBufferBytes - 1);
  }
  return true;
}

}  // namespace

int32_t orc_prep(qz_file *, uint8_t *) { return allocate() ? 1 : 0; }

// The first part marker of each name, so that a part call costs no search of the text.
void index_parts() {
  for (uint32_t &p : S.part_at) p = kNoPart;
  for (uint32_t i = 0; i + 2 < S.length; i++) {
    if (S.text[i] != 'P') continue;
    uint32_t &p = S.part_at[(uint32_t(S.text[i + 1]) << 8) | S.text[i + 2]];
    // The first marker of a name wins; a later one with the same name does not replace it.
    if (p == kNoPart) p = i + 3;
  }
}

int32_t orc_start(uint8_t *text, uint32_t length) {
  if (!buffers_held() && !allocate()) return 0;
  // The text is not copied. interpret and the warnings read it while the song plays, so it must
  // stay valid.
  S.text = text;
  S.length = text ? length : 0;
  read_fields();
  index_parts();
  memset(S.warned, 0, sizeof S.warned);
  S.suppressed = 0;
  S.suppressed_told = false;
  reset();
  return 1;
}

// Fills one block of output. It plays from finished bars while they hold enough samples and
// otherwise interprets further, so that several short bars add up to a block. The loop ends with a
// full block, with the padded last part, or with silence and song_finished.
int32_t orc_gen(int16_t *buffer, uint32_t frames) {
  if (frames > uint32_t(kMaxSamples)) frames = kMaxSamples;
  int64_t idle = 0, idle_limit = kIdleCommands + int64_t(S.length);
  int64_t produced = S.produced;
  for (;;) {
    if (S.dead || !buffers_held()) {
      memset(buffer, 0, size_t(frames) * 4);
      tell_suppressed();
      song_finished = 1;
      return 1;
    }
    if (S.bar_ready) {
      if (pending(0) >= int32_t(frames)) {
        output(buffer, frames);
        return 1;
      }
      // Too little is ready: the samples stay in the buffers, and the next bar is added behind
      // them.
      S.bar_ready = false;
    }
    if (S.pos >= S.length) {
      if (pending(0) > 0) {
        // the last part of the song, padded with silence
        output(buffer, frames);
        return 1;
      }
      memset(buffer, 0, size_t(frames) * 4);
      tell_suppressed();
      song_finished = 1;
      return 1;
    }
    // The count starts again whenever samples were made. It ends songs whose repeats and parts
    // lead round without a sound, which would otherwise keep this loop from returning.
    if (S.produced != produced) {
      produced = S.produced;
      idle = 0;
    } else if (++idle > idle_limit) {
      printf("ORC: The song makes no progress; stopped.\n");
      S.dead = true;
      continue;
    }
    interpret();
    // The text may end without a closing bar line; what was written since the last one is evened
    // out and released here.
    if (S.pos >= S.length && !S.dead) {
      balance_voices();
      S.bar_ready = true;
    }
  }
}

int32_t orc_stop() {
  for (int v = 0; v < kVoices; v++) {
    free(S.voice[v]);
    // With the pointers cleared, a second stop does no harm, orc_gen ends the song instead of
    // reading freed memory, and orc_start allocates anew.
    S.voice[v] = nullptr;
  }
  return 1;
}

int32_t orc_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  reset();
  return 1;
}

int32_t orc_fill_info(engine_info *info) {
  for (int i = 0; i < S.field_count && i < 8; i++) {
    char label[16];
    snprintf(label, sizeof label, "Field %i:", i + 1);
    engine_info_row(info, i + 1, label, "%s", S.fields[i]);
  }
  return 1;
}
