// MIDI-like AdLib music: LucasArts ADL, Standard MIDI, Creative CMF, Sierra EGA/VGA
// (with "patch.003") and Lucasfilm files, on the nine melodic OPL voices.
#pragma once
#include "eng_adlib/player.h"
#include <vector>

// The built-in General MIDI bank: 128 programs, 11 register bytes each.
extern const uint8_t mid_gm_bank[128][14];

// Keeps a copy of the file and plays it event by event. One play_tick handles what is due and sets
// the refresh rate to the gap before the next event, so callers must ask for the rate again after
// each tick.
class CmidPlayer : public CPlayer {
 public:
  explicit CmidPlayer(Copl *newopl);
  ~CmidPlayer() override {}

  bool load_song(const uint8_t *bytes, uint32_t size) override;
  bool play_tick() override;
  void restart_song(int subsong) override;
  // The floor keeps the rate above zero, as a new Sierra section sets it to 0 until the first
  // tick.
  float refresh_rate() override { return refresh < 0.01f ? 0.01f : refresh; }
  std::string type_name() override;
  std::string title_text() override { return title; }
  std::string author_text() override { return author; }
  std::string description_text() override { return remarks; }
  unsigned subsong_count() override { return subsongs; }
  unsigned instrument_count() override { return instruments; }

  enum file_kind { KIND_NONE = 0, KIND_LUCASARTS = 1, KIND_MIDI = 2, KIND_CMF = 3, KIND_SIERRA_EGA = 4,
              KIND_SIERRA_VGA = 5, KIND_LUCASFILM = 6 };

 private:
  struct channel_state {
    int32_t program = 0;
    // A private copy, because a system exclusive message can change one channel's sound without
    // touching the bank.
    uint8_t ins[11] = {};
    int32_t vol = 127;
    // Added to the note number before the pitch lookup; several file kinds use -13.
    int32_t note_shift = -25;
    int32_t on = 1;
  };
  struct voice_state {
    // -1 marks the voice as free.
    int32_t channel = -1;
    int32_t note = 0;
    // Note-ons since this voice was last given a note; the highest is reused first.
    int32_t age = 0;
  };
  struct track_state {
    // Byte offsets into song, except wait, which counts ticks.
    uint32_t end = 0, start = 0, pos = 0, wait = 0;
    int32_t on = 0;
    uint8_t prev_status = 0;
  };

  bool load_sierra_patch();
  void sierra_next_section();
  bool sierra_more_sections() const;
  uint8_t byte_at(int64_t p) const;
  uint32_t read_be(int n);
  uint32_t read_le(int n);
  uint32_t read_var();  // at most 4 bytes
  uint32_t read_delay();
  void event(track_state &t);
  void clamp_position(track_state &t);
  void write(int reg, int value);
  void key_off(int v);
  void send_instrument(int v, const uint8_t *ins);
  void set_volume(int v, int volume);
  void start_note(int v, int note, int volume);
  void compute_refresh(uint32_t wait);

  std::vector<uint8_t> song;
  // Read cursor shared by the readers; play_tick loads it from a track and stores it back.
  int64_t pos = 0;
  int64_t sierra_pos = 0;
  unsigned subsongs = 0;
  int type = KIND_NONE;
  std::string title, author, remarks;
  uint8_t shadow[256] = {};  // every register value written
  int style = 0;
  int rhythm = 0;  // set by controller 0x67
  // Rows have 16 bytes, of which the first 11 are used as registers.
  uint8_t bank[128][16] = {};
  uint8_t sierra_bank[128][16] = {};
  unsigned sierra_count = 0;
  channel_state ch[16];
  voice_state voice[9];
  int32_t ticks_per_quarter = 250;
  int32_t usec_per_quarter = 500000;
  track_state track[16];
  float refresh = 123.0f;
  uint32_t min_wait = 0;
  bool first_delay = true;
  unsigned instruments = 0;
};
