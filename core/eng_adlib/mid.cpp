// MIDI, CMF and Sierra player: tracks of MIDI events on nine OPL voices, allocated by
// least recent use.
#include "eng_adlib/mid.h"
#include "qz.h"
#include <libbinio/binstr.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// Maps a level of 0 to 127 to one that rises fast at the low end: 1 gives 11 and 32 gives 64. The
// note-on code limits its index to 127 first.
const uint8_t kVolumeTable[128] = {
    0,   11,  16,  19,  22,  25,  27,  29,  32,  33,  35,  37,  39,  40,  42,  43,
    45,  46,  48,  49,  50,  51,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,
    64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  75,  76,  77,
    78,  79,  80,  80,  81,  82,  83,  83,  84,  85,  86,  86,  87,  88,  89,  89,
    90,  91,  91,  92,  93,  93,  94,  95,  96,  96,  97,  97,  98,  99,  99,  100,
    101, 101, 102, 103, 103, 104, 104, 105, 106, 106, 107, 107, 108, 109, 109, 110,
    110, 111, 112, 112, 113, 113, 114, 114, 115, 115, 116, 117, 117, 118, 118, 119,
    119, 120, 120, 121, 121, 122, 122, 123, 123, 124, 124, 125, 125, 126, 126, 127};
// Pitch numbers for the twelve semitones, indexed by note modulo 12. The values need ten bits, so
// start_note splits them over two registers.
const uint16_t kFnums[12] = {0x16B, 0x181, 0x198, 0x1B0, 0x1CA, 0x1E5,
                            0x202, 0x220, 0x241, 0x263, 0x287, 0x2AE};
// Register offset of a voice's first operator (the modulator); its second operator (the carrier)
// lies 3 higher. Voice 3 has offset 0x08, so its carrier level is register 0x4B.
const uint8_t kOpOffset[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};

// Bits that can be combined: STYLE_MIDI selects how a note's volume is worked out, while LUCAS and
// SIERRA change how instruments and levels are written.
enum { STYLE_LUCAS = 1, STYLE_CMF = 2, STYLE_MIDI = 4, STYLE_SIERRA = 8 };
constexpr int kSierraRecords = 48;
constexpr int kSierraRecordSize = 28;

// Offset 0 means the text is absent. The length is bounded by the end of the song, so a text
// without a terminating zero stops there.
std::string text_at(const std::vector<uint8_t> &song, uint32_t offset) {
  if (offset == 0 || offset >= song.size()) return std::string();
  const char *p = reinterpret_cast<const char *>(song.data() + offset);
  return std::string(p, strnlen(p, song.size() - offset));
}
}  // namespace

CmidPlayer::CmidPlayer(Copl *newopl) : CPlayer(newopl) {
  for (int i = 0; i < 128; i++) memcpy(bank[i], mid_gm_bank[i], 11);
}

std::string CmidPlayer::type_name() {
  switch (type) {
    case KIND_LUCASARTS: return "LucasArts AdLib MIDI";
    case KIND_MIDI: return "General MIDI";
    case KIND_CMF: return "Creative Music Format (CMF MIDI)";
    case KIND_SIERRA_EGA: return "Sierra On-Line EGA MIDI";
    case KIND_SIERRA_VGA: return "Sierra On-Line VGA MIDI";
    case KIND_LUCASFILM: return "Lucasfilm Adlib MIDI";
    default: return "MIDI unknown";
  }
}

// ---- reading -----------------------------------------------------------------------

uint8_t CmidPlayer::byte_at(int64_t p) const {
  // Positions outside the song read as 0, which lets the parsers below follow offsets and lengths
  // from the file without checking them first.
  if (p < 0 || p >= int64_t(song.size())) return 0;
  return song[size_t(p)];
}

// Moves the shared cursor by n even beyond the end of the song, where the bytes count as 0; the
// loops that call it do their own end tests.
uint32_t CmidPlayer::read_be(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | byte_at(pos++);
  return v;
}

uint32_t CmidPlayer::read_le(int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v |= uint32_t(byte_at(pos++)) << (8 * i);
  return v;
}

// Seven bits per byte, high part first, with bit 7 set when another byte follows: 0x81 0x48 gives
// 1 * 128 + 72 = 200. A fourth byte ends the number whatever its top bit says.
uint32_t CmidPlayer::read_var() {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    uint8_t b = byte_at(pos++);
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return v;
}

// Sierra files store a delay in one plain byte, so it is at most 255 ticks; the other kinds use
// the variable-length form.
uint32_t CmidPlayer::read_delay() {
  return (type == KIND_SIERRA_EGA || type == KIND_SIERRA_VGA) ? read_be(1) : read_var();
}

// ---- loading -----------------------------------------------------------------------

bool CmidPlayer::load_sierra_patch() {
  // The patch buffer belongs to this function and is freed on both paths. Without the companion
  // file load_song rejects the Sierra song.
  uint8_t *patch = nullptr;
  uint64_t length = 0;
  if (qz_load_companion("patch.003", &patch, &length) != 1 || !patch) {
    free(patch);
    return false;
  }
  if (length > 0xFFFFFFFFull) length = 0xFFFFFFFFull;
  {
    binisstream f(patch, static_cast<unsigned long>(length));
    adlib_stream_setup(f);
    f.ignore(2);
    for (int group = 0; group < 2; group++) {
      for (int k = 0; k < kSierraRecords; k++) {
        // A record holds one parameter per byte, and these lines pack them into register layout.
        // For instance, r[0] = 1 and r[8] = 20 make the level byte 84: scaling bits 1 above an
        // attenuation of 20.
        uint8_t r[kSierraRecordSize];
        for (uint8_t &b : r) b = uint8_t(f.readInt(1));
        uint8_t *ins = bank[group * kSierraRecords + k];
        ins[0] = uint8_t(r[9] * 128 + r[10] * 64 + r[5] * 32 + r[11] * 16 + r[1]);
        ins[1] = uint8_t(r[22] * 128 + r[23] * 64 + r[18] * 32 + r[24] * 16 + r[14]);
        ins[2] = uint8_t(r[0] * 64 + r[8]);
        ins[3] = uint8_t(r[13] * 64 + r[21]);
        ins[4] = uint8_t(r[3] * 16 + r[6]);
        ins[5] = uint8_t(r[16] * 16 + r[19]);
        ins[6] = uint8_t(r[4] * 16 + r[7]);
        ins[7] = uint8_t(r[17] * 16 + r[20]);
        ins[8] = r[26];
        ins[9] = r[27];
        // The connection bit is stored inverted: an even r[12] sets bit 0, which makes both
        // operators audible.
        ins[10] = uint8_t(r[2] * 2 + (1 - (r[12] & 1)));
      }
      f.ignore(2);
    }
  }
  // The stream reads from this buffer, so the inner block ends its life before the memory is
  // released.
  free(patch);
  sierra_count = 2 * kSierraRecords;
  // restart_song refills the bank with the built-in programs, so the Sierra instruments need a
  // copy of their own to be restored from. Rows 96 to 127 are copied as they stood.
  memcpy(sierra_bank, bank, sizeof bank);
  return true;
}

bool CmidPlayer::load_song(const uint8_t *bytes, uint32_t size) {
  static uint8_t empty = 0;
  binisstream f(bytes ? const_cast<uint8_t *>(bytes) : &empty, bytes ? size : 0);
  adlib_stream_setup(f);
  uint8_t s[6];
  // Six bytes are enough to tell the kinds apart. Where no signature matches, the kind stays
  // KIND_NONE and the song is refused before the stored one is replaced.
  for (uint8_t &b : s) b = uint8_t(f.readInt(1));
  subsongs = 0;
  int kind = KIND_NONE;
  if (s[0] == 'A' && s[1] == 'D' && s[2] == 'L') {
    kind = KIND_LUCASARTS;
  } else if (s[0] == 'M' && s[1] == 'T' && s[2] == 'h' && s[3] == 'd') {
    kind = KIND_MIDI;
  } else if (s[0] == 'C' && s[1] == 'T' && s[2] == 'M' && s[3] == 'F') {
    kind = KIND_CMF;
  } else if (s[0] == 0x84 && s[1] == 0x00) {
    if (!load_sierra_patch()) return false;
    kind = s[2] == 0xF0 ? KIND_SIERRA_VGA : KIND_SIERRA_EGA;
  } else if (s[0] != 'A' && s[0] != 'M' && s[0] != 'C' && s[0] != 0x84 && s[4] == 'A' &&
             s[5] == 'D') {
    kind = KIND_LUCASFILM;
  }
  if (kind == KIND_NONE) return false;
  subsongs = 1;
  type = kind;
  song.assign(bytes, bytes + size);
  // Needs type and song in place, since it parses the header again from the stored copy.
  restart_song(0);
  return true;
}

// ---- Sierra VGA sections -----------------------------------------------------------

void CmidPlayer::sierra_next_section() {
  // Reads one section's track list at sierra_pos and leaves sierra_pos on the next section. Tracks
  // of the previous section are switched off first, because the new list may be shorter.
  for (track_state &t : track) t.on = 0;
  pos = sierra_pos;
  const int64_t size = int64_t(song.size());
  for (int j = 0; pos < size; j++) {
    pos++;
    uint32_t lo = read_be(1);
    uint32_t hi = read_be(1);
    if (j < 16) {  // the player has 16 tracks; further entries are passed over
      track_state &t = track[j];
      t.on = 1;
      // The stored offset is little-endian and counted from byte 4 of the song: bytes 0x10 0x01
      // give 16 + 256 + 4 = 276. The end is provisional; a stop event in the track pulls it in.
      t.start = lo + 256 * hi + 4;
      t.end = uint32_t(song.size());
      t.wait = 0;
      t.prev_status = 0;
    }
    pos += 2;
    // An entry takes six bytes, and 0xFF in the last of them closes the list.
    if (read_be(1) == 0xFF) break;
  }
  pos += 2;
  ticks_per_quarter = 32;
  sierra_pos = pos;
  refresh = 0.0f;
  first_delay = true;
}

// Valid after sierra_next_section, which skips two bytes behind the closing 0xFF. The first of
// those two is tested here: another 0xFF there means that no section follows.
bool CmidPlayer::sierra_more_sections() const {
  return sierra_pos < int64_t(song.size()) && byte_at(sierra_pos - 2) != 0xFF;
}

// ---- restart -----------------------------------------------------------------------

void CmidPlayer::restart_song(int subsong) {
  // Puts the player back to defaults, then lets the header of the song's kind override them. A
  // subsong number matters for Sierra VGA alone.
  pos = 0;
  instruments = 0;
  style = STYLE_MIDI | STYLE_CMF;
  rhythm = 0;
  for (int i = 0; i < 128; i++) {
    memset(bank[i], 0, sizeof bank[i]);
    memcpy(bank[i], mid_gm_bank[i], 11);
  }
  for (channel_state &c : ch) {
    c.program = 0;
    memcpy(c.ins, bank[0], 11);
    c.vol = 127;
    c.note_shift = -25;
    c.on = 1;
  }
  for (voice_state &v : voice) {
    v.channel = -1;
    v.age = 0;
  }
  ticks_per_quarter = 250;
  usec_per_quarter = 500000;
  refresh = 123.0f;
  min_wait = 0;
  subsongs = 1;
  for (track_state &t : track) t = track_state();

  const uint32_t size = uint32_t(song.size());
  // The steps in the cases below count from 1. For Standard MIDI, 1 + 11 = 12 is the division
  // field, and 4 more bytes after it skip the track tag to reach the length at 18.
  pos = 1;
  switch (type) {
    case KIND_LUCASARTS:
    case KIND_MIDI: {
      if (type == KIND_LUCASARTS) {
        pos = 25;
        style = STYLE_LUCAS | STYLE_MIDI;
      } else {
        instruments = 128;
      }
      pos += 11;
      // A zero division keeps the default of 250, since compute_refresh divides by this value.
      uint32_t tpq = read_be(2);
      if (tpq) ticks_per_quarter = int32_t(tpq);
      pos += 4;
      track[0].on = 1;
      uint64_t length = read_be(4);
      track[0].start = uint32_t(pos < size ? pos : size);
      uint64_t end = uint64_t(track[0].start) + length;
      track[0].end = uint32_t(end < size ? end : size);  // never past the file
      break;
    }
    case KIND_CMF: {
      pos += 3;
      pos += 2;
      uint32_t ins_offset = read_le(2);
      uint32_t music_offset = read_le(2);
      uint32_t tpq = read_le(2);
      if (tpq) ticks_per_quarter = int32_t(tpq);
      uint32_t ticks_per_second = read_le(2);
      if (ticks_per_second) {
        // Turns a fixed tick rate into a tempo, so that compute_refresh serves CMF too: 96 ticks
        // per second with 48 per quarter gives 10416 * 48 = 499968 microseconds, which leads back
        // to about 96 Hz.
        int64_t us = int64_t(1000000 / ticks_per_second) * ticks_per_quarter;
        usec_per_quarter = int32_t(us > INT32_MAX ? INT32_MAX : us);
      }
      title = text_at(song, read_le(2));
      author = text_at(song, read_le(2));
      remarks = text_at(song, read_le(2));
      pos += 16;
      instruments = read_le(2);
      // The bank has 128 rows, so a larger count from the file is cut before the copy.
      if (instruments > 128) instruments = 128;
      for (unsigned i = 0; i < instruments; i++)
        for (int j = 0; j < 16; j++) bank[i][j] = byte_at(int64_t(ins_offset) + 16 * i + j);
      for (channel_state &c : ch) c.note_shift = -13;
      style = STYLE_CMF;
      track[0].on = 1;
      track[0].end = size;
      track[0].start = music_offset;
      break;
    }
    case KIND_SIERRA_EGA:
      memcpy(bank, sierra_bank, sizeof bank);
      instruments = sierra_count;
      pos += 2;
      ticks_per_quarter = 32;
      track[0].on = 1;
      track[0].end = size;
      // Sixteen pairs of switch and program follow, one per channel, and the music starts right
      // behind them. A program above 127 leaves the channel's instrument as it was.
      for (channel_state &c : ch) {
        c.note_shift = -13;
        c.on = int32_t(read_be(1));
        c.program = int32_t(read_be(1));
        if (c.program < 128) memcpy(c.ins, bank[c.program], 11);
      }
      track[0].start = uint32_t(pos);
      style = STYLE_SIERRA | STYLE_MIDI;
      break;
    case KIND_SIERRA_VGA: {
      memcpy(bank, sierra_bank, sizeof bank);
      instruments = sierra_count;
      ticks_per_quarter = 32;
      pos += 11;
      const int64_t first = pos;
      sierra_pos = first;
      sierra_next_section();
      unsigned count = 1;
      // The first pass walks through the sections to count them. The second starts over and stops
      // on the chosen one, so subsong 2 takes three calls; a number out of range selects the
      // first.
      while (sierra_more_sections()) {
        sierra_next_section();
        count++;
      }
      subsongs = count;
      int chosen = (subsong < 0 || unsigned(subsong) >= count) ? 0 : subsong;
      sierra_pos = first;
      for (int i = 0; i <= chosen; i++) sierra_next_section();
      style = STYLE_SIERRA | STYLE_MIDI;
      break;
    }
    case KIND_LUCASFILM: {
      usec_per_quarter = 250000;
      if (byte_at(9)) ticks_per_quarter = byte_at(9);
      instruments = 8;
      // Target slot for each stored byte: the feedback and connection byte comes first in the
      // file, then the modulator's five registers, then the carrier's.
      static const int order[11] = {10, 0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
      for (int i = 0; i < 8; i++)
        for (int k = 0; k < 11; k++) bank[i][order[k]] = byte_at(25 + 16 * i + 2 + k);
      for (int i = 0; i < 8; i++) {
        ch[i].program = i;
        memcpy(ch[i].ins, bank[i], 11);
      }
      style = STYLE_LUCAS | STYLE_MIDI;
      track[0].on = 1;
      track[0].end = size;
      track[0].start = 152;
      break;
    }
    default: break;
  }
  // Sets the cursors after the switch because the starts are known only then. The initial delays
  // are left unread; first_delay makes play_tick fetch them.
  for (track_state &t : track)
    if (t.on) {
      t.pos = t.start;
      t.prev_status = 0;
      t.wait = 0;
    }
  first_delay = true;
  opl->reset();
}

// ---- chip operations ---------------------------------------------------------------

void CmidPlayer::write(int reg, int value) {
  // The chip's registers cannot be read back, so key_off and set_volume take the old bits from
  // this copy.
  shadow[reg & 0xFF] = uint8_t(value);
  opl->write_reg(reg, value & 0xFF);
}

// Clears the key bit and keeps the octave and pitch bits, so the note fades out at its own pitch.
void CmidPlayer::key_off(int v) { write(0xB0 + v, shadow[0xB0 + v] & 0xDF); }

// In b, even slots hold the modulator's registers, odd slots the carrier's, and slot 10 the
// feedback and connection. Must run before start_note, whose volume step reads the connection and
// scaling bits written here.
void CmidPlayer::send_instrument(int v, const uint8_t *b) {
  const int op = kOpOffset[v];
  if (style & STYLE_SIERRA) write(0xBD, 0);
  write(0x20 + op, b[0]);
  write(0x23 + op, b[1]);
  if (style & STYLE_LUCAS) {
    // 0x3F is full attenuation: the audible operators stay silent until set_volume gives them the
    // note's level. With bit 0 of b[10] set the modulator is audible too.
    write(0x43 + op, 0x3F);
    write(0x40 + op, (b[10] & 1) ? 0x3F : b[2]);
  } else if (style & STYLE_SIERRA) {
    write(0x40 + op, b[2]);
    write(0x43 + op, b[3]);
  } else {
    write(0x40 + op, b[2]);
    write(0x43 + op, (b[10] & 1) ? 0 : b[3]);
  }
  write(0x60 + op, b[4]);
  write(0x63 + op, b[5]);
  write(0x80 + op, b[6]);
  write(0x83 + op, b[7]);
  write(0xE0 + op, b[8]);
  write(0xE3 + op, b[9]);
  write(0xC0 + v, b[10]);
}

void CmidPlayer::set_volume(int v, int x) {
  // Sierra instruments keep the levels of their patch, so velocity has no effect on them.
  if (style & STYLE_SIERRA) return;
  const int op = kOpOffset[v];
  // The register holds attenuation, so the scale is turned round: 254 gives 0, the loudest, and 0
  // gives 63. The modulator follows only when the connection bit makes it audible; otherwise its
  // level shapes the timbre.
  int t = 63 - x / 4;
  if (shadow[0xC0 + v] & 1) write(0x40 + op, (shadow[0x40 + op] & 0xC0) | t);
  write(0x43 + op, (shadow[0x43 + op] & 0xC0) | t);
}

void CmidPlayer::start_note(int v, int n, int x) {
  const int f = kFnums[n % 12];
  const int octave = n / 12;
  set_volume(v, x);
  write(0xA0 + v, f & 0xFF);
  // Joins the top two pitch bits, the key-on bit and the octave. Note 35 is semitone 11 of octave
  // 2: pitch 0x2AE, so 0xAE goes to the low register and 0x22 + 8 = 0x2A here.
  write(0xB0 + v, ((((f >> 8) & 3) | 0x20) + 4 * octave) & 0xFF);
}

// ---- events ------------------------------------------------------------------------

void CmidPlayer::event(track_state &t) {
  // Handles one event at the shared cursor and leaves the cursor behind it. The delay that follows
  // is left for play_tick.
  uint8_t v = byte_at(pos);
  if (v < 0x80) v = t.prev_status;  // running status: the byte is data
  else pos++;
  t.prev_status = v;
  const int c = v & 0x0F;
  switch (v & 0xF0) {
    case 0x80: {
      int note = int(read_be(1));
      read_be(1);
      for (int i = 0; i < 9; i++)
        if (voice[i].channel == c && voice[i].note == note) {
          key_off(i);
          voice[i].channel = -1;
        }
      break;
    }
    case 0x90: {
      int note = int(read_be(1));
      int vel = int(read_be(1));
      // Tested after both data bytes are read, so a muted channel still leaves the cursor on the
      // next delay.
      if (!ch[c].on) break;
      for (voice_state &vs : voice) vs.age++;
      // Picks the free voice that has gone longest without a new note, leaving recent ones time to
      // fade. With none free, the voice with the oldest note is cut off.
      int chosen = -1;
      for (int i = 0; i < 9; i++)
        if (voice[i].channel == -1 && (chosen < 0 || voice[i].age > voice[chosen].age)) chosen = i;
      if (chosen < 0) {
        for (int i = 0; i < 9; i++)
          if (chosen < 0 || voice[i].age > voice[chosen].age) chosen = i;
        key_off(chosen);
      }
      // A note-on with velocity 0 counts as a note-off.
      if (vel == 0) {
        for (int i = 0; i < 9; i++)
          if (voice[i].channel == c && voice[i].note == note) {
            key_off(i);
            voice[i].channel = -1;
          }
        break;
      }
      if (ch[c].program < 0 || ch[c].program > 127) {
        voice[chosen].channel = -1;
        voice[chosen].age = 0;
        break;
      }
      if (rhythm != 0 && c >= 12) {
        // On channels 12 to 15 the modulator's settings are copied to the carrier and both are
        // made audible, so a one-operator drum sounds on a normal voice. A local copy keeps the
        // channel's instrument unchanged.
        uint8_t ins[11];
        memcpy(ins, ch[c].ins, 11);
        ins[1] = ins[0];
        ins[3] = ins[2];
        ins[5] = ins[4];
        ins[7] = ins[6];
        ins[9] = ins[8];
        ins[10] |= 1;
        send_instrument(chosen, ins);
      } else {
        send_instrument(chosen, ch[c].ins);
      }
      int nv;
      if (style & STYLE_MIDI) {
        // With volume 127 and velocity 100, nv is 99, the table gives 112, and doubled to 224 that
        // is attenuation 7. In the Lucas style the doubled level is capped at 127 and ends as 123,
        // attenuation 2.
        nv = ch[c].vol * vel / 128;
        if (style & STYLE_LUCAS) {
          int k = 2 * nv < 127 ? 2 * nv : 127;
          nv = int(std::sqrt(double(kVolumeTable[k])) * 11.0);
        } else {
          nv = kVolumeTable[nv < 127 ? nv : 127];
        }
      } else {
        // Plain CMF uses the velocity alone and ignores the channel volume.
        nv = vel;
      }
      const int n = note + ch[c].note_shift;
      if (n >= 0) start_note(chosen, n, 2 * nv);  // notes below 0 are not played
      voice[chosen].channel = c;
      voice[chosen].note = note;
      voice[chosen].age = 0;
      break;
    }
    case 0xA0: pos += 2; break;
    case 0xB0: {
      uint32_t ctrl = read_be(1);
      uint32_t value = read_be(1);
      // Takes effect from the next note-on; voices already sounding keep their level.
      if (ctrl == 7) ch[c].vol = int32_t(value);
      else if (ctrl == 0x67 && (style & STYLE_CMF)) rhythm = int(value);
      break;
    }
    case 0xC0: {
      uint32_t p = read_be(1);
      ch[c].program = int32_t(p);
      if (p < 128) memcpy(ch[c].ins, bank[p], 11);
      break;
    }
    case 0xD0: pos += 1; break;
    case 0xE0: pos += 2; break;
    case 0xF0:
      switch (v) {
        case 0xF0:
        case 0xF7: {
          uint32_t l = read_var();
          const int64_t s = pos;
          // This message carries an instrument for the channel in its third byte, as pairs of
          // nibbles from the fifth byte on. It also switches the song to the Lucas style until the
          // next restart.
          if (byte_at(s) == 0x7D && byte_at(s + 1) == 0x10 && byte_at(s + 2) < 16) {
            style = STYLE_LUCAS | STYLE_MIDI;
            auto pair = [&](int k) {
              int64_t q = s + 4 + 2 * (k - 1);
              return uint8_t(byte_at(q) * 16 + byte_at(q + 1));
            };
            // Written to the channel and not to the bank, so a later program change replaces it.
            uint8_t *ins = ch[byte_at(s + 2)].ins;
            ins[0] = pair(1);
            ins[2] = uint8_t(0xFF - (pair(2) & 0x3F));
            ins[4] = uint8_t(0xFF - pair(3));
            ins[6] = uint8_t(0xFF - pair(4));
            ins[8] = pair(5);
            ins[1] = pair(6);
            ins[3] = uint8_t(0xFF - (pair(7) & 0x3F));
            ins[5] = uint8_t(0xFF - pair(8));
            ins[7] = uint8_t(0xFF - pair(9));
            ins[9] = pair(10);
            ins[10] = pair(11);
          }
          // Computed from the start and the stated length, however much was decoded above.
          pos = s + l;
          if (byte_at(pos) == 0xF7) pos++;
          break;
        }
        case 0xF2: pos += 2; break;
        case 0xF3: pos += 1; break;
        case 0xF6:
        case 0xF8:
        case 0xFA:
        case 0xFB:
        case 0xFC:
          // In Sierra songs these end the track: its end moves to the cursor, so play_tick reads
          // no further delay from it.
          if (type == KIND_SIERRA_EGA || type == KIND_SIERRA_VGA)
            t.end = uint32_t(pos < 0 ? 0 : pos > int64_t(t.end) ? t.end : pos);
          break;
        case 0xFF: {
          uint32_t meta = read_be(1);
          uint32_t n = read_var();
          if (meta == 0x51) {
            int k = n < 4 ? int(n) : 4;  // the tempo's own bytes, at most four
            uint32_t us = read_be(k);
            pos += int64_t(n) - k;
            if (us != 0) usec_per_quarter = int32_t(us);
          } else {
            // Other meta events are skipped, the end-of-track one included; the track stops at its
            // end position.
            pos += n;
          }
          break;
        }
        default: break;
      }
      break;
    default: break;
  }
}

// A position before the track's start or past its end ends the track.
void CmidPlayer::clamp_position(track_state &t) {
  if (pos < int64_t(t.start) || pos > int64_t(t.end)) pos = t.end;
}

void CmidPlayer::compute_refresh(uint32_t w) {
  // Converts w ticks to seconds and inverts them: 50 ticks at 250 per quarter and 500000
  // microseconds is 0.1 s, so 10 Hz. The caller passes a w above 0.
  refresh = 1.0f / ((float(w) / float(ticks_per_quarter)) * (float(usec_per_quarter) / 1000000.0f));
}

bool CmidPlayer::play_tick() {
  // Delays precede events, so the first one of each active track must be read before the loop may
  // treat a wait of 0 as due.
  if (first_delay) {
    for (track_state &t : track)
      if (t.on) {
        pos = t.pos;
        t.wait += read_delay();
        t.pos = uint32_t(pos < 0 ? 0 : pos > UINT32_MAX ? UINT32_MAX : pos);
      }
    first_delay = false;
  }
  bool active;
  uint32_t w;
  // Repeats until no running track is due, so events at the same moment sound in one call. The
  // next call then comes after the shortest wait.
  do {
    for (track_state &t : track) {
      if (!t.on || t.wait != 0 || t.pos >= t.end) continue;
      pos = t.pos;
      event(t);
      clamp_position(t);
      if (pos < int64_t(t.end)) {
        t.wait = read_delay();
        clamp_position(t);
      } else {
        t.wait = 0;
      }
      t.pos = uint32_t(pos);
    }
    active = false;
    // Also the longest step: a delay above this is counted down over several calls.
    w = 0xFFFFFF;
    for (const track_state &t : track)
      if (t.on == 1 && t.pos < t.end) {
        active = true;
        if (t.wait < w) w = t.wait;
      }
  } while (active && w == 0);
  min_wait = w;
  if (active && w > 0) {
    for (track_state &t : track)
      if (t.on) t.wait -= w;
    compute_refresh(w);
  } else {
    refresh = 50.0f;
  }
  return active;
}
