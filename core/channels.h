// The channel registry: 120 mute switches, each engine owning a fixed range.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int CHANNEL_COUNT = 120;

enum : int {
  CHANNEL_AY = 0, CHANNEL_GBS = 4, CHANNEL_GSF = 8, CHANNEL_GYM = 14, CHANNEL_HES = 24,
  CHANNEL_MOD = 30, CHANNEL_NSF = 42, CHANNEL_ORC = 50, CHANNEL_PSF = 55, CHANNEL_S3M = 79,
  CHANNEL_SNDH = 95, CHANNEL_SPC = 98, CHANNEL_VGM = 106, CHANNEL_YM = 117,
};

// 1 = audible, 0 = muted. Flipped by the GTK thread, read by the audio thread.
extern std::atomic<int32_t> channel_enable[CHANNEL_COUNT];
extern const char *const channel_names[CHANNEL_COUNT];

inline bool channel_on(int index) {
  return channel_enable[index].load(std::memory_order_relaxed) != 0;
}
void channel_enable_all();
const char *channel_get_name(int index);
