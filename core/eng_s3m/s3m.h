// S3M engine: ScreamTracker 3 modules with sampled instruments.
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t s3m_prep(qz_file *file, uint8_t *bytes);
int32_t s3m_start(uint8_t *bytes, uint32_t length);
int32_t s3m_gen(int16_t *buffer, uint32_t frames);
int32_t s3m_stop();
int32_t s3m_command(int32_t cmd, int32_t param);
int32_t s3m_fill_info(engine_info *info);

// Read-only view of the player state, for tests and tools.
struct s3m_channel_view {
  int32_t period, base_period, target, instrument, volume, pan, command, param, active;
  uint32_t step;  // 16.16 step of the last mix
};
struct s3m_song_view {
  int32_t channels, instruments, orders, patterns, speed, tick, order, row, ended;
  int32_t samples_per_tick;
};
void s3m_get_song(s3m_song_view *out);
void s3m_get_channel(int index, s3m_channel_view *out);
