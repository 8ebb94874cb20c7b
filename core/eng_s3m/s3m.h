// S3M engine: ScreamTracker 3 modules with sampled instruments.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(s3m);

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
