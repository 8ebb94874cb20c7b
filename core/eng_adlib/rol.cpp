// ROL player: per-voice note, instrument, volume and pitch lists timed in ticks.
#include "eng_adlib/rol.h"
#include "qz.h"
#include <libbinio/binstr.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace {
// Loads a ROL song with its instrument bank and plays it as register writes. load_song turns the
// file into event lists per voice and resolves instrument names to ready register values, then
// rewinds. After that play_tick applies a due tempo event, passes each voice to voice_update and
// moves the shared tick on. voice_update fires the events whose tick has come and hands them to
// the set_ and note_ methods, which keep shadow copies of registers whose bits have several users.
// The helpers here convert file fields, pitches and names.
const uint16_t kNoteTable[12] = {340, 363, 385, 408, 432, 458, 485, 514, 544, 577, 611, 647};
// Operator offset of each voice's modulator; the carrier lies 3 above it, so voice 3 uses 0x08 and
// 0x0B.
const uint8_t kMelodicOffset[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};
// These drums have a single operator each, so there is no carrier to add 3 for.
const uint8_t kDrumOffset[4] = {0x14, 0x12, 0x15, 0x11};  // voices 7-10
constexpr float kPitchFactor = 400.0f;
// Pitch multipliers beyond these take every note-table frequency out of the 16-bit range
// (below: to 0; above: the lowest note past 0xFFFF), so they are clamped to them.
constexpr float kPitchMin = 1.0f - kPitchFactor;
constexpr float kPitchMax = 1.0f + kPitchFactor * 65535.0f / 340.0f;
constexpr int kMaxTempoTicks = 60;
// A stored note of 0 arrives here as -12, because load_song subtracts 12 from the notes it reads.
constexpr int kSilence = -12;
constexpr int kBassDrum = 6, kSnare = 7, kTomTom = 8;
constexpr int kTomToSnare = 7;
constexpr int kTomRestartNote = 24, kSnareRestartNote = 31;

// Truncation toward zero that stays defined for any float.
int32_t trunc_int(float x) {
  // NaN is the one value that differs from itself, and casting it to an integer would be
  // undefined.
  if (!(x == x)) return 0;
  // 2147483520 is the largest float below 2^31; anything above it would overflow the cast.
  if (x >= 2147483520.0f) return INT32_MAX;
  if (x <= -2147483648.0f) return INT32_MIN;
  return int32_t(x);
}

float usable_pitch(float multiplier) {
  if (!(multiplier == multiplier)) return 1.0f;  // NaN bends nothing
  return std::min(std::max(multiplier, kPitchMin), kPitchMax);
}

// f bent by a multiplier, wrapped to 16 bits as the register pair holds it.
uint16_t bend(uint16_t f, float multiplier) {
  // Multiplier 1 adds nothing. With f = 1364 and multiplier 2 the addition is 1364 / 400 = 3.41,
  // cut to 3, which gives 1367. The sum is done in 64 bits because a clamped multiplier can still
  // push it far past 16.
  int64_t add = int64_t(float(f) * (multiplier - 1.0f) / kPitchFactor);
  return uint16_t(int64_t(f) + add);
}

std::string lower(std::string s) {
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A name of n bytes that ends at its first NUL.
std::string read_name(binistream &f, int n) {
  std::string s;
  bool ended = false;
  // The loop reads on past the NUL so that the stream moves exactly n bytes and the next field
  // lines up.
  for (int i = 0; i < n; i++) {
    char c = char(f.readInt(1));
    if (c == 0) ended = true;
    if (!ended) s += c;
  }
  return s;
}

int16_t read_s16(binistream &f) { return int16_t(uint16_t(f.readInt(2))); }
float read_float(binistream &f) { return float(f.readFloat(binio::Single)); }

CrolPlayer::rol_operator read_operator(binistream &f) {
  uint8_t b[13];
  for (uint8_t &x : b) x = uint8_t(f.readInt(1));
  // key-scale level, multiplier, feedback, attack, sustain level, sustaining sound,
  // decay, release, output level, amplitude vibrato, frequency vibrato, envelope
  // scaling, FM type
  CrolPlayer::rol_operator op;
  op.r20 = uint8_t(((b[9] & 1) << 7) | (b[10] << 6) | (b[5] << 5) | (b[11] << 4) | b[1]);
  op.r40 = uint8_t((b[0] << 6) | b[8]);
  op.r60 = uint8_t((b[3] << 4) | b[6]);
  op.r80 = uint8_t((b[4] << 4) | b[7]);
  // The FM byte is inverted on its way into bit 0: feedback 3 with FM type 1 gives 6, with FM type
  // 0 it gives 7.
  op.rc0 = uint8_t((b[2] << 1) | (b[12] ^ 1));
  // The wave bytes follow both operators in the bank record, so instrument_index fills this in
  // afterwards.
  op.wave = 0;
  return op;
}
}  // namespace

// The multipliers have no initialiser in the class, and set_frequency reads them even for voices
// without pitch events; 1 leaves a note unbent.
CrolPlayer::CrolPlayer(Copl *newopl) : CPlayer(newopl) {
  for (float &p : pitch_multiplier) p = 1.0f;
}

// Reads the header at fixed offsets, then the tempo list, the bank and the voices. Song and bank
// streams are open together because each instrument event looks up its record while the voices are
// read. A wrong version or an absent bank gives false; success ends with a rewind, which already
// writes to the chip.
bool CrolPlayer::load_song(const uint8_t *bytes, uint32_t size) {
  // Null input becomes a stream of length zero over this byte, so that the stream is not handed a
  // null pointer.
  static uint8_t empty = 0;
  binisstream f(bytes ? const_cast<uint8_t *>(bytes) : &empty, bytes ? size : 0);
  adlib_stream_setup(f);
  unsigned major = unsigned(f.readInt(2));
  unsigned minor = unsigned(f.readInt(2));
  if (major != 0 || minor != 4) return false;

  f.seek(44);
  ticks_per_beat = uint16_t(f.readInt(2));
  beats_per_measure = uint16_t(f.readInt(2));
  edit_scale_y = uint16_t(f.readInt(2));
  edit_scale_x = uint16_t(f.readInt(2));
  f.seek(53);
  mode = uint8_t(f.readInt(1));
  // Appends count events of a tick and a multiplier each.
  auto read_values = [&f](int count, std::vector<value_event> &out) {
    for (int i = 0; i < count; i++) {
      value_event e;
      e.tick = read_s16(f);
      e.value = read_float(f);
      out.push_back(e);
    }
  };
  f.seek(197);
  basic_tempo = read_float(f);
  int16_t tempo_count = read_s16(f);
  tempo_events.clear();
  read_values(tempo_count, tempo_events);
  last_note_time = 0;

  uint8_t *bank_bytes = nullptr;
  uint64_t bank_length = 0;
  if (qz_load_companion("standard.bnk", &bank_bytes, &bank_length) != 1 || !bank_bytes) {
    free(bank_bytes);
    return false;
  }
  if (bank_length > 0xFFFFFFFFull) bank_length = 0xFFFFFFFFull;
  {
    // The enclosing block ends this stream before the bank bytes are freed below.
    binisstream bank(bank_bytes, static_cast<unsigned long>(bank_length));
    adlib_stream_setup(bank);
    bank.ignore(8);  // versions and signature
    uint16_t names_used = uint16_t(bank.readInt(2));
    bank.ignore(2);  // total number of names
    uint32_t name_offset = uint32_t(bank.readInt(4));
    bank_data_offset = uint32_t(bank.readInt(4));
    bank.seek(long(name_offset));
    bank_names.clear();
    // The end-of-file test stops a bank that is shorter than its name count claims.
    for (unsigned i = 0; i < names_used && !bank.eof(); i++) {
      bank_name n;
      n.record = uint16_t(bank.readInt(2));
      bank.ignore(1);
      // Names are lowered to match the lowered search key. The binary search in instrument_index
      // also needs them in ascending order, which has to come from the bank, as nothing sorts them
      // here.
      n.name = lower(read_name(bank, 9));
      bank_names.push_back(n);
    }

    // The number of tracks depends on mode, so the header must have been read by now.
    tracks.assign(size_t(voices()), rol_voice_track());
    used.clear();
    used_by_name.clear();
    // A voice is stored as four lists in a row: notes, instruments, volumes and pitches, each
    // behind 15 skipped bytes.
    for (rol_voice_track &t : tracks) {
      f.ignore(15);
      int16_t last = read_s16(f);
      if (last != 0) {
        int16_t total = 0;
        // The list has no count; it ends when the durations reach last. With last = 10 and
        // durations of 4, three notes are read and total stops at 12.
        while (total < last && !f.eof()) {
          note_event n;
          n.note = int32_t(read_s16(f)) - 12;
          n.duration = read_s16(f);
          // A note cut off by the end of the file is dropped rather than stored half read.
          if (f.eof()) break;
          t.notes.push_back(n);
          // Adding as unsigned lets the 16-bit total wrap without signed overflow.
          total = int16_t(uint16_t(total) + uint16_t(n.duration));
        }
        if (last > last_note_time) last_note_time = last;
      }
      f.ignore(15);
      int16_t count = read_s16(f);
      // A count of zero or below reads no events.
      for (int i = 0; i < count; i++) {
        instrument_event e;
        e.tick = read_s16(f);
        std::string name = read_name(f, 9);
        f.ignore(3);
        e.index = instrument_index(name, bank);
        t.instruments.push_back(e);
      }
      f.ignore(15);
      count = read_s16(f);
      read_values(count, t.volumes);
      f.ignore(15);
      count = read_s16(f);
      read_values(count, t.pitches);
    }
  }
  free(bank_bytes);
  restart_song(0);
  return true;
}

// Gives one entry in used per name, ignoring case, so repeated events share it. A name that the
// bank lacks still gets an entry, with all registers zero, so the returned index is valid either
// way.
uint32_t CrolPlayer::instrument_index(const std::string &name, binistream &bank) {
  std::string key = lower(name);
  auto found = used_by_name.find(key);
  if (found != used_by_name.end()) return found->second;

  used_instrument u;
  u.name = name;
  u.ins = rol_instrument{0, 0, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  auto it = std::lower_bound(bank_names.begin(), bank_names.end(), key,
                             [](const bank_name &a, const std::string &k) { return a.name < k; });
  if (it != bank_names.end() && it->name == key) {
    // A record is 30 bytes: mode, voice, 13 for each operator and the two waves. Record 3
    // therefore starts 90 bytes into the data. The reads below must keep this order.
    bank.seek(long(uint64_t(bank_data_offset) + 30ull * it->record));
    u.ins.mode = uint8_t(bank.readInt(1));
    u.ins.voice = uint8_t(bank.readInt(1));
    u.ins.mod = read_operator(bank);
    u.ins.car = read_operator(bank);
    u.ins.mod.wave = uint8_t(bank.readInt(1));
    u.ins.car.wave = uint8_t(bank.readInt(1));
  }
  uint32_t index = uint32_t(used.size());
  used.push_back(u);
  used_by_name[key] = index;
  return index;
}

// The multiplier applies to the basic tempo, not to the current rate, so tempo events don't add
// up. Tempo 120 with 4 ticks per beat gives 120 * 4 / 60 = 8 ticks per second; more than 60 ticks
// per beat count as 60.
void CrolPlayer::set_refresh(float multiplier) {
  int tpb = ticks_per_beat < kMaxTempoTicks ? ticks_per_beat : kMaxTempoTicks;
  refresh = basic_tempo * float(tpb) * multiplier / float(kMaxTempoTicks);
}

// The subsong argument is ignored. The shadows are cleared along with the chip reset so that they
// agree with the registers, and the percussion set-up must follow that reset or it would be lost.
void CrolPlayer::restart_song(int) {
  for (rol_voice_track &t : tracks) {
    t.force_note = true;
    t.status = 0;
    t.note_index = 0;
    t.sounded = 0;
    t.duration = 0;
    t.next_instrument = t.next_volume = t.next_pitch = 0;
  }
  std::fill(std::begin(b0_shadow), std::end(b0_shadow), 0);
  std::fill(std::begin(volume_shadow), std::end(volume_shadow), 0);
  bd_shadow = 0;
  opl->reset();
  // This bit enables waveform selection on the YM3812; without it the 0xE0 writes of
  // set_instrument would have no effect.
  opl->write_reg(0x01, 0x20);
  if (percussive()) {
    // 0x20 switches the chip to rhythm mode. It stays in the shadow, so the drum writes of
    // note_drum keep the mode on.
    bd_shadow = 0x20;
    opl->write_reg(0xBD, bd_shadow);
    set_frequency(kTomTom, kTomRestartNote, false);
    set_frequency(kSnare, kSnareRestartNote, false);
  }
  next_tempo = 0;
  tick = 0;
  set_refresh(1.0f);
}

// Tempo comes first, so refresh_rate already holds the new rate when this returns. With
// last_note_time = 10, ticks 0 to 10 are played and the eleventh call returns false.
bool CrolPlayer::play_tick() {
  // Just the next event is compared, and for equality, so the list must rise in tick order with at
  // most one event per tick. The lists in voice_update work the same way.
  if (next_tempo < tempo_events.size() && int32_t(tempo_events[next_tempo].tick) == tick) {
    set_refresh(tempo_events[next_tempo].value);
    next_tempo++;
  }
  for (size_t v = 0; v < tracks.size(); v++) voice_update(int(v), tracks[v]);
  tick = int32_t(uint32_t(tick) + 1);
  return tick <= last_note_time;
}

// A voice whose notes are over is skipped entirely, including its remaining instrument, volume and
// pitch events. Pitch is handled after the note because set_pitch bends the frequency that the
// note has just stored.
void CrolPlayer::voice_update(int v, rol_voice_track &t) {
  if (t.notes.empty() || (t.status & NOTES_ENDED)) return;

  if (!(t.status & INSTRUMENTS_ENDED)) {
    if (t.next_instrument < t.instruments.size() &&
        int32_t(t.instruments[t.next_instrument].tick) == tick) {
      set_instrument(v, used[t.instruments[t.next_instrument].index].ins);
      t.next_instrument++;
    }
    if (t.next_instrument >= t.instruments.size()) t.status |= INSTRUMENTS_ENDED;
  }
  if (!(t.status & VOLUMES_ENDED)) {
    if (t.next_volume < t.volumes.size() && int32_t(t.volumes[t.next_volume].tick) == tick) {
      // The chip takes attenuation, not loudness: volume 1 gives 0, 0.5 gives 31 and 0 gives 63.
      set_volume(v, trunc_int(63.0f * (1.0f - t.volumes[t.next_volume].value)));
      t.next_volume++;
    }
    if (t.next_volume >= t.volumes.size()) t.status |= VOLUMES_ENDED;
  }

  const bool drum = percussive() && v >= kBassDrum;
  if (t.force_note || t.sounded >= t.duration) {
    // At tick 0 the forced start must play note 0, so the index moves on from later ticks only. A
    // first note of duration 4 sounds in ticks 0 to 3 and gives way at tick 4.
    if (tick != 0) t.note_index++;
    if (t.note_index < t.notes.size()) {
      const note_event &n = t.notes[t.note_index];
      if (drum) note_drum(v, n.note);
      else note_melodic(v, n.note);
      t.sounded = 0;
      t.duration = n.duration;
      t.force_note = false;
    } else {
      // After the last note the voice is keyed off once; the status bit then keeps it silent until
      // a restart.
      if (drum) note_drum(v, kSilence);
      else note_melodic(v, kSilence);
      t.status |= NOTES_ENDED;
      return;
    }
  }

  if (!(t.status & PITCH_ENDED)) {
    if (t.next_pitch < t.pitches.size() && int32_t(t.pitches[t.next_pitch].tick) == tick) {
      set_pitch(v, t.pitches[t.next_pitch].value);
      t.next_pitch++;
    }
    if (t.next_pitch >= t.pitches.size()) t.status |= PITCH_ENDED;
  }
  t.sounded++;
}

void CrolPlayer::set_frequency(int v, int note, bool key_on) {
  if (note < 0) note = 0;  // below the note table
  // Puts the octave in bits 10 to 12 above the table value. Note 21 gives 1024 + 577 = 1601, or
  // 0x641: 0x41 goes to the 0xA0 register and 0x06 to 0xB0, 0x26 with the key on.
  uint16_t f = uint16_t((note / 12) * 1024 + kNoteTable[note % 12]);
  f = bend(f, pitch_multiplier[v]);
  frequency[v] = f;
  uint8_t b0 = uint8_t((f >> 8) & 0x1F);
  if (v < 9) b0_shadow[v] = b0;
  opl->write_reg(0xA0 + v, f & 0xFF);
  opl->write_reg(0xB0 + v, b0 | (key_on ? 0x20 : 0));
}

void CrolPlayer::note_melodic(int v, int note) {
  // Keying off first lets the next key-on start a new envelope. The shadow supplies the octave and
  // high frequency bits, so the released note keeps its pitch.
  opl->write_reg(0xB0 + v, b0_shadow[v] & ~0x20);
  if (note != kSilence) set_frequency(v, note, true);
}

void CrolPlayer::note_drum(int v, int note) {
  // Voice 6 maps to bit 4 and voice 10 to bit 0. The bit is cleared and written before it is set
  // again, since the drum is struck by its change from 0 to 1.
  const uint8_t bit = uint8_t(1 << (10 - v));
  bd_shadow &= uint8_t(~bit);
  opl->write_reg(0xBD, bd_shadow);
  if (note == kSilence) return;
  // The snare's channel follows the tom, 7 semitones higher; a snare note of its own sets no
  // frequency.
  if (v == kTomTom) set_frequency(kSnare, note + kTomToSnare, false);
  if (v == kBassDrum || v == kTomTom) set_frequency(v, note, false);
  bd_shadow |= bit;
  opl->write_reg(0xBD, bd_shadow);
}

void CrolPlayer::set_pitch(int v, float multiplier) {
  pitch_multiplier[v] = usable_pitch(multiplier);
  uint16_t f = bend(frequency[v], pitch_multiplier[v]);
  frequency[v] = f;
  opl->write_reg(0xA0 + v, f & 0xFF);
}

void CrolPlayer::set_volume(int v, int volume) {
  if (volume < 0) volume = 0;
  if (volume > 63) volume = 63;
  // The top two bits are the key scaling left by set_instrument and must survive a volume change.
  volume_shadow[v] = uint8_t((volume_shadow[v] & 0xC0) | volume);
  // Melodic voices and the bass drum are set by their carrier, the other drums by their one
  // operator. Voice 1 writes register 0x44, the tom 0x52.
  int op = (v < 7 || !percussive()) ? kMelodicOffset[v] + 3 : kDrumOffset[v - 7];
  opl->write_reg(0x40 + op, volume_shadow[v]);
}

void CrolPlayer::set_instrument(int v, const rol_instrument &ins) {
  if (v < 7 || !percussive()) {
    const int o = kMelodicOffset[v];
    opl->write_reg(0x20 + o, ins.mod.r20);
    opl->write_reg(0x40 + o, ins.mod.r40);
    opl->write_reg(0x60 + o, ins.mod.r60);
    opl->write_reg(0x80 + o, ins.mod.r80);
    opl->write_reg(0xC0 + v, ins.mod.rc0);
    opl->write_reg(0xE0 + o, ins.mod.wave);
    // Takes key scaling from the instrument but loudness from the song: 0x85 over a shadow of 0x1F
    // gives 0x9F. The modulator level above goes out unchanged, as it shapes the tone.
    volume_shadow[v] = uint8_t((ins.car.r40 & 0xC0) | (volume_shadow[v] & 0x3F));
    opl->write_reg(0x23 + o, ins.car.r20);
    opl->write_reg(0x43 + o, volume_shadow[v]);
    opl->write_reg(0x63 + o, ins.car.r60);
    opl->write_reg(0x83 + o, ins.car.r80);
    opl->write_reg(0xE3 + o, ins.car.wave);
  } else {
    const int o = kDrumOffset[v - 7];
    // A one-operator drum uses the modulator half of the instrument, and its volume lives in that
    // operator's level.
    volume_shadow[v] = uint8_t((ins.mod.r40 & 0xC0) | (volume_shadow[v] & 0x3F));
    opl->write_reg(0x20 + o, ins.mod.r20);
    opl->write_reg(0x40 + o, volume_shadow[v]);
    opl->write_reg(0x60 + o, ins.mod.r60);
    opl->write_reg(0x80 + o, ins.mod.r80);
    opl->write_reg(0xC0 + v, ins.mod.rc0);
    opl->write_reg(0xE0 + o, ins.mod.wave);
  }
}
