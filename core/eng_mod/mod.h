// MOD engine: Amiga and PC tracker modules (4 to 12 channels, 15 or 31 instruments).
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(mod);

// Read-only view of the player state, for tests and tools.
struct mod_channel_view {
  int32_t period, base_period, target, note, instrument, volume, pan, effect, param;
  int32_t active, porta_speed, vib_speed, vib_depth, vib_pos, loop_row, loop_count;
};
struct mod_song_view {
  int32_t channels, instruments, subtype, song_length, highest_pattern;
  int32_t speed, tick, order, row, ended, samples_per_tick, pattern_delay;
};
void mod_get_song(mod_song_view *out);
void mod_get_channel(int index, mod_channel_view *out);
// Finetune of instrument i (1-based) as the player now holds it.
int32_t mod_get_finetune(int instrument);
