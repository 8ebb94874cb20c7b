// AHX and HVL tunes: the loaded module, its voices, the replayer and the mixer.
// The waveform memory and the panning tables are shared by every tune.
#pragma once
#include <cstdint>

constexpr int AHX_MAX_VOICES = 16;
constexpr int AHX_MAX_POSITIONS = 1000;
constexpr int AHX_MAX_TRACK_LENGTH = 64;
constexpr int AHX_MAX_INSTRUMENTS = 64;
constexpr int AHX_BUFFER = 640;                      // bytes in a voice buffer
constexpr uint32_t AHX_BUFFER_FIX = 640u * 65536u;   // the same in 16.16 positions

// Waveform memory: 31 low-pass sets, the unfiltered set, 31 high-pass sets.
constexpr int AHX_SET_SIZE = 6520;
constexpr int AHX_SETS = 63;
constexpr int AHX_OFS_TRIANGLE = 0;
constexpr int AHX_OFS_SAWTOOTH = 252;
constexpr int AHX_OFS_SQUARE = 504;
constexpr int AHX_OFS_NOISE = 4600;
constexpr int AHX_NOISE_LENGTH = 1920;

extern int8_t ahx_waves[AHX_SETS * AHX_SET_SIZE];
extern int32_t ahx_pan_left[256];
extern int32_t ahx_pan_right[256];
extern const uint16_t ahx_period_table[61];
extern const int16_t ahx_vibrato_table[64];
extern const uint8_t ahx_wave_offsets[6];
extern const int16_t ahx_filter_lengths[45];

// The unfiltered set (filter position 32).
inline int8_t *ahx_unfiltered_set() { return ahx_waves + 31 * AHX_SET_SIZE; }

struct ahx_position {
  uint8_t track[AHX_MAX_VOICES];
  int8_t transpose[AHX_MAX_VOICES];
};

struct ahx_step {
  uint8_t note;        // 0 = none
  uint8_t instrument;  // 0 = none
  uint8_t command, parameter;
  uint8_t command2, parameter2;
};

struct ahx_plist_entry {
  uint8_t note;      // 0 = none
  uint8_t waveform;  // 0 = keep, 1..4
  int16_t fixed;
  uint8_t command[2];
  uint8_t parameter[2];
};

struct ahx_envelope {
  int16_t attack_frames, attack_volume;
  int16_t decay_frames, decay_volume;
  int16_t sustain_frames;
  int16_t release_frames, release_volume;
};

struct ahx_instrument {
  char name[128];
  uint8_t volume;
  uint8_t wave_length;  // 0..5
  uint8_t filter_lower, filter_upper, filter_speed;
  uint8_t square_lower, square_upper, square_speed;
  uint8_t vibrato_delay, vibrato_speed, vibrato_depth;
  uint8_t hardcut_release, hardcut_frames;
  ahx_envelope envelope;
  int16_t plist_speed, plist_length;
  ahx_plist_entry *plist;
};

struct ahx_voice {
  // sequence
  int16_t track, next_track, transpose, next_transpose;
  // envelope (8.8 fixed point) and its working copy
  int32_t env_volume;
  int16_t attack_frames, attack_step, decay_frames, decay_step;
  int16_t sustain_frames, release_frames, release_step;
  ahx_instrument *instrument;
  // playback (16.16)
  uint32_t sample_pos, step_size;
  // pitch
  uint16_t instr_note, track_note, vibrato_offset, wave_length;
  // volume
  int16_t note_volume;
  uint16_t perf_volume;
  // flags
  uint8_t new_waveform, waveform, plant_period, voice_volume, plant_square, ignore_square;
  uint8_t fixed_note;
  // slides
  int16_t vol_slide_up, vol_slide_down;
  int16_t hard_cut;
  uint8_t hard_cut_release;
  int16_t hard_cut_release_frames;
  uint8_t period_slide_on;
  int16_t period_slide_speed, period_slide_period, period_slide_limit, slide_with_limit;
  int16_t perf_slide_speed, perf_slide_period;
  uint8_t perf_slide_on;
  // vibrato
  int16_t vibrato_delay, vibrato_speed, vibrato_pos, vibrato_depth;
  // square modulation
  int16_t square_on, square_init, square_wait, square_lower, square_upper, square_pos,
      square_sign, square_sliding_in;
  // filter modulation
  uint8_t filter_on, filter_init;
  int16_t filter_wait, filter_speed, filter_upper, filter_lower, filter_pos, filter_sign,
      filter_sliding_in, ignore_filter;
  // performance list
  int16_t perf_current, perf_speed, perf_wait;
  ahx_plist_entry *perf_list;
  // sources
  const int8_t *audio_source;
  // delays
  uint8_t note_delay_on, note_cut_on;
  int16_t note_delay_wait, note_cut_wait;
  // output
  int16_t audio_period, audio_volume;
  int32_t noise_offset;
  // buffers
  const int8_t *mix_source;
  int8_t square_buffer[128];
  int8_t voice_buffer[AHX_BUFFER + 1];
  // channel
  uint8_t voice_number, track_master_volume;
  // pan
  uint32_t pan, set_pan, pan_mult_left, pan_mult_right;
  // ring modulation
  uint32_t ring_sample_pos, ring_step_size;
  const int8_t *ring_mix_source;
  uint8_t ring_plant_period;
  int16_t ring_base_note, ring_audio_period;
  const int8_t *ring_audio_source;
  uint8_t ring_new_waveform, ring_waveform, ring_fixed_note;
  int8_t ring_buffer[AHX_BUFFER + 1];
};

struct ahx_tune {
  char name[128];
  uint16_t current_song;
  uint32_t frequency;
  double frequency_real;
  const int8_t *wave_sources[16];  // triangles, sawtooths, square, noise
  uint16_t restart;
  uint16_t position_count;
  uint8_t speed_multiplier;
  uint8_t track_length;
  uint8_t highest_track;
  uint8_t instrument_count;
  uint8_t subsong_count;
  uint16_t jump_position, jump_step;
  int16_t speed;
  int16_t position;
  int16_t step_wait;
  int16_t step;
  uint8_t new_position, pattern_break;
  uint16_t *subsongs;
  uint16_t channels;
  ahx_position *positions;
  ahx_step tracks[256][AHX_MAX_TRACK_LENGTH];
  ahx_instrument *instruments;
  ahx_voice voices[AHX_MAX_VOICES];
  int32_t stereo_mode;
  int32_t default_pan_left, default_pan_right;
  int32_t mix_gain;
  uint8_t is_hvl;
};

// Tables (waveforms in all filter sets, panning); the same values on every call.
void ahx_init_tables();

// Loader: a tune, or nullptr after printing why ("Invalid file.", "Out of memory!").
ahx_tune *ahx_load_tune(const uint8_t *bytes, uint32_t length, uint32_t frequency,
                        int32_t stereo_mode);
bool ahx_init_subsong(ahx_tune *tune, uint32_t n);
void ahx_free_tune(ahx_tune *tune);

// Replayer: one tick.
void ahx_play_irq(ahx_tune *tune);
void ahx_reset_voices(ahx_tune *tune);

// Mixer and frame driver. The pointers address the first left and right sample; step is
// the distance between consecutive samples of one side in bytes (4 for interleaved stereo).
void ahx_mix_chunk(ahx_tune *tune, uint32_t samples, int16_t *left, int16_t *right,
                   int32_t step);
void ahx_decode_frame(ahx_tune *tune, int16_t *left, int16_t *right, int32_t step);
