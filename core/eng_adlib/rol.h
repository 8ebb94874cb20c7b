// AdLib Visual Composer songs (.rol) with their instrument bank "standard.bnk".
#pragma once
#include "eng_adlib/player.h"
#include <map>
#include <vector>

// Holds a ROL song as lists of timed events per voice, with cursors that chase a shared tick.
// Loading fills the tracks and the table of used instruments, a restart puts the cursors back, and
// each tick moves them forward while the shadow fields record what the chip was last told.
class binistream;

class CrolPlayer : public CPlayer {
 public:
  explicit CrolPlayer(Copl *newopl);
  ~CrolPlayer() override {}

  bool load_song(const uint8_t *bytes, uint32_t size) override;
  bool play_tick() override;
  void restart_song(int subsong) override;
  float refresh_rate() override { return refresh; }
  std::string type_name() override { return "Adlib Visual Composer"; }

  // One operator as register values.
  struct rol_operator {
    // Both operators get an rc0, but set_instrument sends the modulator's alone, because that
    // register serves the whole voice.
    uint8_t r20, r40, r60, r80, rc0, wave;
  };
  struct rol_instrument {
    uint8_t mode, voice;
    rol_operator mod, car;
  };

 private:
  struct note_event { int32_t note; int16_t duration; };
  // The index points into used, so that vector must not be reordered while tracks exist.
  struct instrument_event { int16_t tick; uint32_t index; };
  struct value_event { int16_t tick; float value; };  // volume, pitch or tempo multiplier

  struct rol_voice_track {
    std::vector<note_event> notes;
    std::vector<instrument_event> instruments;
    std::vector<value_event> volumes;
    std::vector<value_event> pitches;
    bool force_note = true;
    int status = 0;
    uint32_t note_index = 0;
    // Ticks the current note has lasted; the next note starts once this reaches duration.
    int32_t sounded = 0;
    int32_t duration = 0;
    uint32_t next_instrument = 0, next_volume = 0, next_pitch = 0;
  };
  // Bits of status, set when a list runs out and cleared by restart_song. NOTES_ENDED silences the
  // whole voice.
  enum { NOTES_ENDED = 1, PITCH_ENDED = 2, INSTRUMENTS_ENDED = 4, VOLUMES_ENDED = 8 };

  struct bank_name { uint16_t record; std::string name; };
  struct used_instrument { std::string name; rol_instrument ins; };

  bool percussive() const { return mode == 0; }
  // Percussive mode has six melodic voices and five drums.
  int voices() const { return percussive() ? 11 : 9; }
  uint32_t instrument_index(const std::string &name, binistream &bank);
  void voice_update(int v, rol_voice_track &track);
  void note_melodic(int v, int note);
  void note_drum(int v, int note);
  void set_frequency(int v, int note, bool key_on);
  void set_pitch(int v, float multiplier);
  void set_volume(int v, int volume);
  void set_instrument(int v, const rol_instrument &ins);
  void set_refresh(float multiplier);

  uint16_t ticks_per_beat = 0, beats_per_measure = 0, edit_scale_y = 0, edit_scale_x = 0;
  uint8_t mode = 1;
  float basic_tempo = 0.0f;
  std::vector<value_event> tempo_events;
  uint32_t next_tempo = 0;
  std::vector<rol_voice_track> tracks;

  std::vector<bank_name> bank_names;
  uint32_t bank_data_offset = 0;
  std::vector<used_instrument> used;
  std::map<std::string, uint32_t> used_by_name;  // lower-case name -> index in used

  int32_t tick = 0;
  // The longest voice length in ticks; play_tick reports the end once tick passes it.
  int32_t last_note_time = 0;
  float refresh = 18.2f;
  // The chip's registers can't be read back, so these shadows supply the bits that a write must
  // preserve.
  uint8_t bd_shadow = 0;
  uint8_t b0_shadow[9] = {};
  uint8_t volume_shadow[11] = {};
  uint16_t frequency[11] = {};
  float pitch_multiplier[11];
};
