// The YM music object: a loaded YM file and its renderer. Register dumps drive the YM2149
// emulator frame by frame (with the YM5/YM6 effects and the YM2 drums); "MIX1" songs play
// sample blocks; "YMT1"/"YMT2" songs mix up to eight sample voices.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sound/ym2149_ym/ym2149_ym.h"
#include "engine.h"

enum : int32_t {
  YM_TYPE_V2 = 0, YM_TYPE_V3 = 1, YM_TYPE_V5 = 3, YM_TYPE_V6 = 4,
  YM_TYPE_TRACKER = 32, YM_TYPE_MIX1 = 64,
};

enum : uint32_t {
  YM_ATTR_INTERLEAVED = 1, YM_ATTR_SIGNED = 2, YM_ATTR_DRUM4BIT = 4, YM_ATTR_TIME_CONTROL = 8,
};

constexpr int kYmMaxVoices = 8;
constexpr int kYmFrameSamplesTracker = 882;

struct ymSample {
  uint32_t size = 0;
  std::vector<uint8_t> bytes;
  uint32_t loop = 0;
};

struct ymMixBlock {
  uint32_t start, length;
  uint16_t repeat, frequency;
};

struct ymTrackerVoice {
  const uint8_t *bytes = nullptr;
  uint32_t size = 0;
  uint32_t pos = 0;    // 16.16
  uint32_t loop = 0;
  int32_t volume = 0;
  int32_t frequency = 0;
  int32_t looping = 0;
  int32_t running = 0;
};

struct ymSong {
  int32_t end = 0;
  ymChip chip;
  std::string last_error;
  int32_t song_type = 0;
  int32_t frame_count = 0;
  int32_t loop_frame = 0;
  int32_t current_frame = 0;
  std::vector<ymSample> drums;       // YM5/YM6 drums, tracker samples
  std::vector<uint8_t> file;         // loaded (unpacked, de-interleaved) bytes
  uint32_t frame_data = 0;           // offset of frame 0 in file
  int32_t loop_mode = 0;
  uint32_t file_length = 0;
  int32_t player_rate = 0;
  uint32_t attributes = 0;
  int32_t loaded = 0, paused = 1;
  int32_t frame_size = 0;
  int32_t frame_samples = 0;         // samples rendered in the current frame period
  int32_t replay_rate = int32_t(QZ_RATE);
  std::string name, author, comment, type, player;
  // MIX1
  int32_t repeat_counter = 0;
  std::vector<ymMixBlock> blocks;
  int32_t current_block = -1;
  std::vector<uint8_t> sample_data;  // signed 8-bit
  uint32_t block_start = 0;          // offset of the current block in sample_data
  uint64_t block_end = 0;            // length << 12
  uint32_t block_step = 0;
  uint64_t block_pos = 0;            // 12 fraction bits
  // Tracker
  int32_t voice_count = 0;
  ymTrackerVoice voices[kYmMaxVoices];
  int32_t tracker_left = 0;
  int16_t tracker_volume[64][256];
  int32_t freq_shift = 0;
};

struct ymSongInfo {
  const char *name, *author, *comment, *type, *player;
  uint32_t duration;  // seconds
};

ymSong *ymSong_create();
void ymSong_destroy(ymSong *song);
bool ymSong_load_memory(ymSong *song, const uint8_t *bytes, uint32_t length);
bool ymSong_load_file(ymSong *song, const char *path);
int32_t ymSong_compute(ymSong *song, int16_t *buffer, int32_t count);
void ymSong_play(ymSong *song);
void ymSong_pause(ymSong *song);
void ymSong_stop(ymSong *song);
void ymSong_get_info(const ymSong *song, ymSongInfo *info);
bool ymSong_is_seekable(const ymSong *song);
uint32_t ymSong_seek(ymSong *song, uint32_t ms);
uint32_t ymSong_get_pos(const ymSong *song);
uint32_t ymSong_get_length(const ymSong *song);
int32_t ymSong_read_register(const ymSong *song, int32_t reg);
const char *ymSong_get_last_error(const ymSong *song);
void ymSong_set_loop_mode(ymSong *song, int32_t mode);
// True once the last frame or block of a song without loop mode has played.
bool ymSong_is_over(const ymSong *song);

// Loader steps (ym_load.cpp).
bool ymSong_depack(ymSong *song);
bool ymSong_parse(ymSong *song);
bool ymSong_deinterleave(ymSong *song);
void ymSong_unload(ymSong *song);
bool ym_lh5_unpack(const uint8_t *packed, uint32_t packed_length, uint8_t *destination,
                   uint32_t unpacked_size);

// Players (ym_players.cpp).
void ymSong_frame_tick(ymSong *song);
void ymSong_render_digimix(ymSong *song, int16_t *buffer, int32_t count);
void ymSong_render_tracker(ymSong *song, int16_t *buffer, int32_t count);
void ymSong_tracker_volume_table(ymSong *song, int32_t percent);

// The 40 built-in drum samples of YM2 files (unsigned 8-bit).
constexpr int kYmBuiltinDrums = 40;
const uint8_t *ym_builtin_drum(int number, uint32_t *size);
