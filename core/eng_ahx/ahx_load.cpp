// AHX ("THX", versions 0-2) and HVL (version 0) module loader and subsong selection.
#include "eng_ahx/ahx_tune.h"
#include "bytes.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Turns an AHX or HVL module into a tune held in one memory block. A first walk over the file
// checks that its sections fit and counts the performance-list entries, which gives the block
// size. A second walk decodes into the block, relying on the bounds proved by the first, so both
// must step through the file alike. Subsong selection then sets the playing state and can be
// repeated at will.
const int32_t kStereoLeft[5] = {128, 96, 64, 32, 0};
const int32_t kStereoRight[5] = {128, 160, 193, 225, 255};
// Gain in percent for each stereo mode of an AHX tune; an HVL file brings its own in byte 14.
const int32_t kAhxGain[5] = {71, 72, 76, 85, 100};

ahx_tune *refuse() {
  printf("Invalid file.\n");
  return nullptr;
}

// Rounds up to a multiple of 8, 13 to 16, so that each array placed in the block starts aligned.
inline size_t align_up(size_t n) { return (n + 7) & ~size_t(7); }

// Copies the NUL-terminated text at pos (at most 127 characters kept); returns the position
// after its terminator. A text at or past the end is empty.
size_t read_name(char *out, const uint8_t *b, size_t len, size_t pos) {
  out[0] = 0;
  if (pos >= len) return pos;
  size_t n = 0;
  while (pos + n < len && b[pos + n]) {
    // Counting goes on past the 127 kept characters, so the returned position is still that of the
    // next name.
    if (n < 127) out[n] = char(b[pos + n]);
    n++;
  }
  out[n < 127 ? n : 127] = 0;
  return pos + n + 1;
}

// Reads 22 bytes without a check; the sizing walk has made sure they exist.
void read_instrument_header(ahx_instrument &ins, const uint8_t *h) {
  ins.volume = h[0];
  // The sixth bit of the speed sits in the top bit of byte 12: 0x1A in byte 1 and 0x80 in byte 12
  // give 3 + 32 = 35.
  ins.filter_speed = uint8_t(((h[1] >> 3) & 31) | ((h[12] >> 2) & 32));
  ins.wave_length = uint8_t(h[1] & 7);
  if (ins.wave_length > 5) ins.wave_length = 5;  // 6 and 7 have no wave
  ahx_envelope &e = ins.envelope;
  // An envelope phase of 0 frames takes one frame.
  e.attack_frames = int16_t(h[2] ? h[2] : 1);
  e.attack_volume = h[3];
  e.decay_frames = int16_t(h[4] ? h[4] : 1);
  e.decay_volume = h[5];
  e.sustain_frames = h[6];
  e.release_frames = int16_t(h[7] ? h[7] : 1);
  e.release_volume = h[8];
  ins.filter_lower = uint8_t(h[12] & 127);
  ins.vibrato_delay = h[13];
  ins.hardcut_release = uint8_t(h[14] >> 7);
  ins.hardcut_frames = uint8_t((h[14] >> 4) & 7);
  ins.vibrato_depth = uint8_t(h[14] & 15);
  ins.vibrato_speed = h[15];
  ins.square_lower = h[16];
  ins.square_upper = h[17];
  ins.square_speed = h[18];
  ins.filter_upper = uint8_t(h[19] & 63);
  ins.plist_speed = h[20];
  ins.plist_length = h[21];
}

}  // namespace

// Returns null when the file is refused or memory runs out. Otherwise the caller owns the tune and
// releases it with ahx_free_tune; the tune copies what it needs and keeps no pointer into b.
ahx_tune *ahx_load_tune(const uint8_t *b, uint32_t length, uint32_t frequency,
                        int32_t stereo_mode) {
  const size_t len = length;
  bool hvl;
  if (b && len >= 4 && b[0] == 'T' && b[1] == 'H' && b[2] == 'X' && b[3] <= 2) hvl = false;
  else if (b && len >= 4 && b[0] == 'H' && b[1] == 'V' && b[2] == 'L' && b[3] == 0) hvl = true;
  else return refuse();

  const size_t header = hvl ? 16 : 14;
  if (len < header) return refuse();
  const bool track0_empty = (b[6] & 0x80) != 0;
  // Byte 6 is shared by three fields. 0xA1 with 0x20 in byte 7 means that track 0 is not stored,
  // the speed multiplier is 2 and there are 0x120 = 288 positions.
  const int positions = ((b[6] & 15) << 8) | b[7];
  const int restart = hvl ? ((b[8] & 3) << 8) | b[9] : bytes_be16(b + 8);
  const int track_length = b[10], highest = b[11], instruments = b[12], subsongs = b[13];
  // The upper six bits count the voices beyond four and the lower two belong to the restart
  // position: 0x11 gives 8 voices and a restart of 256 plus byte 9.
  const int channels = hvl ? (b[8] >> 2) + 4 : 4;

  if (positions > AHX_MAX_POSITIONS || track_length > AHX_MAX_TRACK_LENGTH ||
      instruments > AHX_MAX_INSTRUMENTS) {
    printf("%d,%d,%d\n", positions, track_length, instruments);
    return refuse();
  }
  // A tune needs a position to play; an HVL tune has at most 16 voices and 5 stereo modes.
  if (positions == 0) return refuse();
  if (hvl && (channels > AHX_MAX_VOICES || b[15] > 4)) return refuse();

  // Sizing walk: find the performance lists, refusing a file that ends inside any section.
  size_t p = header + 2 * size_t(subsongs);
  p += size_t(positions) * size_t(channels) * 2;
  if (p > len) return refuse();
  const size_t tracks_at = p;
  for (int t = track0_empty ? 1 : 0; t <= highest; t++) {
    if (!hvl) {
      p += 3 * size_t(track_length);
      if (p > len) return refuse();
      continue;
    }
    for (int s = 0; s < track_length; s++) {
      // The step's length depends on its first byte, so that byte must lie inside the file before
      // it is read.
      if (p >= len) return refuse();
      p += b[p] == 0x3f ? 1 : 5;
      if (p > len) return refuse();
    }
  }
  const size_t instruments_at = p;
  size_t entries = 0;
  for (int i = 1; i <= instruments; i++) {
    if (p + 22 > len) return refuse();
    size_t l = b[p + 21];
    entries += l;
    // The header is followed by its performance list, whose length is the header's last byte.
    p += 22 + l * (hvl ? 5 : 4);
    if (p > len) return refuse();
  }

  size_t size = align_up(sizeof(ahx_tune));
  const size_t ins_off = size;
  // Instruments count from 1; the extra entry 0 stays zeroed.
  size += align_up(sizeof(ahx_instrument) * size_t(instruments + 1));
  const size_t pos_off = size;
  size += align_up(sizeof(ahx_position) * size_t(positions));
  const size_t sub_off = size;
  size += align_up(sizeof(uint16_t) * size_t(subsongs));
  const size_t plist_off = size;
  size += sizeof(ahx_plist_entry) * entries;
  uint8_t *block = static_cast<uint8_t *>(calloc(1, size));
  if (!block) {
    printf("Out of memory!\n");
    return nullptr;
  }
  // Built in place inside the calloc block, which is why ahx_free_tune runs the destructor by hand
  // and then calls free.
  ahx_tune *t = new (block) ahx_tune();
  t->instruments = reinterpret_cast<ahx_instrument *>(block + ins_off);
  t->positions = reinterpret_cast<ahx_position *>(block + pos_off);
  t->subsongs = reinterpret_cast<uint16_t *>(block + sub_off);
  ahx_plist_entry *plist = reinterpret_cast<ahx_plist_entry *>(block + plist_off);

  t->is_hvl = hvl;
  t->frequency = frequency;
  t->frequency_real = double(frequency);
  const int8_t *plain = ahx_unfiltered_set();
  t->wave_sources[0] = plain + AHX_OFS_TRIANGLE;
  t->wave_sources[1] = plain + AHX_OFS_SAWTOOTH;
  t->wave_sources[2] = plain + AHX_OFS_SQUARE;
  t->wave_sources[3] = plain + AHX_OFS_NOISE;
  t->channels = uint16_t(channels);
  t->speed_multiplier = uint8_t(((b[6] >> 5) & 3) + 1);
  t->position_count = uint16_t(positions);
  // A restart past the end becomes the last position: 12 in a tune of 10 gives 9.
  t->restart = uint16_t(restart >= positions ? positions - 1 : restart);
  t->track_length = uint8_t(track_length);
  t->highest_track = uint8_t(highest);
  t->instrument_count = uint8_t(instruments);
  t->subsong_count = uint8_t(subsongs);
  if (hvl) {
    t->stereo_mode = b[15];
    // Turns percent into a factor with 256 as one, so 50 becomes 128.
    t->mix_gain = (b[14] * 256) / 100;
  } else {
    t->stereo_mode = stereo_mode >= 0 && stereo_mode <= 4 ? stereo_mode : 4;
    t->mix_gain = (kAhxGain[t->stereo_mode] * 256) / 100;
  }
  t->default_pan_left = kStereoLeft[t->stereo_mode];
  t->default_pan_right = kStereoRight[t->stereo_mode];

  // The title comes first and the instrument names follow it, so names carries the position on
  // from one to the next. The offset is not covered by the sizing walk; read_name checks it
  // against len.
  size_t names = read_name(t->name, b, len, bytes_be16(b + 4));

  p = header;
  for (int s = 0; s < subsongs; s++, p += 2) {
    int start = bytes_be16(b + p);
    // A subsong that starts beyond the last position starts at 0 instead.
    t->subsongs[s] = uint16_t(start >= positions ? 0 : start);
  }
  for (int i = 0; i < positions; i++) {
    for (int ch = 0; ch < channels; ch++, p += 2) {
      t->positions[i].track[ch] = b[p];
      t->positions[i].transpose[ch] = int8_t(b[p + 1]);
    }
  }

  p = tracks_at;
  for (int tr = track0_empty ? 1 : 0; tr <= highest; tr++) {
    for (int s = 0; s < track_length; s++) {
      ahx_step &st = t->tracks[tr][s];
      if (!hvl) {
        // Three bytes pack 6 bits of note, 6 of instrument, 4 of command and 8 of parameter: 0x61
        // 0x2C 0x40 is note 24, instrument 18, command 12, parameter 0x40.
        st.note = uint8_t(b[p] >> 2);
        st.instrument = uint8_t(((b[p] & 3) << 4) | (b[p + 1] >> 4));
        st.command = uint8_t(b[p + 1] & 15);
        st.parameter = b[p + 2];
        p += 3;
      } else if (b[p] == 0x3f) {
        // An empty step takes one byte and leaves st untouched.
        p += 1;
      } else {
        st.note = b[p];
        st.instrument = b[p + 1];
        st.command = uint8_t(b[p + 2] >> 4);
        st.parameter = b[p + 3];
        st.command2 = uint8_t(b[p + 2] & 15);
        st.parameter2 = b[p + 4];
        p += 5;
      }
    }
  }

  p = instruments_at;
  for (int i = 1; i <= instruments; i++) {
    ahx_instrument &ins = t->instruments[i];
    names = read_name(ins.name, b, len, names);
    read_instrument_header(ins, b + p);
    p += 22;
    // The instruments share one array: plist moves on with each entry, so the next list begins
    // where this one ends.
    ins.plist = plist;
    for (int k = 0; k < ins.plist_length; k++, plist++) {
      ahx_plist_entry &e = *plist;
      if (!hvl) {
        const uint8_t b0 = b[p], b1 = b[p + 1];
        int c2 = b0 >> 5, c1 = (b0 >> 2) & 7;
        // AHX has three bits for a command, so 6 and 7 stand for 12 and 15 in the four-bit
        // numbering that HVL stores directly.
        e.command[0] = uint8_t(c1 == 6 ? 12 : (c1 == 7 ? 15 : c1));
        e.command[1] = uint8_t(c2 == 6 ? 12 : (c2 == 7 ? 15 : c2));
        // The waveform number is split over two bytes: b0 = 0x01 and b1 = 0x80 give 2 + 1 = 3.
        e.waveform = uint8_t(((b0 << 1) & 6) | (b1 >> 7));
        e.fixed = int16_t((b1 >> 6) & 1);
        e.note = uint8_t(b1 & 63);
        e.parameter[0] = b[p + 2];
        e.parameter[1] = b[p + 3];
        p += 4;
      } else {
        e.command[0] = uint8_t(b[p] & 15);
        e.command[1] = uint8_t((b[p + 1] >> 3) & 15);
        e.waveform = uint8_t(b[p + 1] & 7);
        e.fixed = int16_t((b[p + 2] >> 6) & 1);
        e.note = uint8_t(b[p + 2] & 63);
        e.parameter[0] = b[p + 3];
        e.parameter[1] = b[p + 4];
        p += 5;
      }
      // Only waveforms 1..4 exist; other values keep the current waveform.
      if (e.waveform > 4) e.waveform = 0;
    }
  }

  ahx_init_subsong(t, 0);
  return t;
}

// Number 0 is the main song from position 0, and n from 1 up uses entry n - 1, so n may equal
// subsong_count. A null tune or a larger n returns false and changes nothing.
bool ahx_init_subsong(ahx_tune *t, uint32_t n) {
  if (!t || n > t->subsong_count) return false;
  t->current_song = uint16_t(n);
  t->position = int16_t(n == 0 ? 0 : t->subsongs[n - 1]);
  t->jump_position = 0;
  t->pattern_break = 0;
  t->step = 0;
  t->jump_step = 0;
  t->speed = 6;
  t->step_wait = 0;
  t->new_position = 1;
  for (int v = 0; v < AHX_MAX_VOICES; v++) {
    ahx_voice &voice = t->voices[v];
    // Sides repeat in groups of four as left, right, right, left, so voice 5 is panned like voice
    // 1.
    int k = v & 3;
    uint32_t pan = uint32_t(k == 0 || k == 3 ? t->default_pan_left : t->default_pan_right);
    voice.pan = voice.set_pan = pan;
    voice.pan_mult_left = uint32_t(ahx_pan_left[pan & 255]);
    voice.pan_mult_right = uint32_t(ahx_pan_right[pan & 255]);
  }
  ahx_reset_voices(t);
  return true;
}

void ahx_free_tune(ahx_tune *tune) {
  if (!tune) return;
  tune->~ahx_tune();
  free(tune);
}
