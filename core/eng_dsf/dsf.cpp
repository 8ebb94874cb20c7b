// Dreamcast DSF engine: loads the libraries and the file into the sound RAM, keeps a copy
// for restarts, and renders one AICA sample after every 187-cycle ARM7 slice.
#include "eng_dsf/dsf.h"

#include <cstdlib>
#include <cstring>

#include "cpu/arm7_dsf/arm7.h"
#include "eng_dsf/dsf_board.h"
#include "sound/aica/aica.h"
#include "tavolen_song.h"
#include "engine.h"

void *(*dsf_block_alloc)(size_t size) = std::malloc;

namespace {

constexpr int32_t kSliceCycles = 187;  // 8,246,700 ARM7 cycles per second at QZ_RATE frames

struct State {
  tavolen_song song;
  uint8_t *saved_ram = nullptr;  // the sound RAM as loaded
  bool chip = false;             // an AICA state is running
};
State g;

void place(void *, const uint8_t *program, uint64_t length) {
  tavolen_place_image(dsf_sound_ram, kDsfRamSize, program, length);
}

void release() {
  if (g.chip) AICA_Free();
  g.chip = false;
  std::free(g.saved_ram);
  g.saved_ram = nullptr;
  std::free(dsf_sound_ram);
  dsf_sound_ram = nullptr;
  tavolen_song_release(&g.song);
}

// Resets the ARM7, starts a fresh AICA and the timing; false when the chip cannot start.
bool begin() {
  dsfarm7_reset();
  dsf_bus_messages_reset();
  if (g.chip) AICA_Free();
  g.chip = dsf_hw_init() != nullptr;
  tavolen_song_timing(&g.song);
  return g.chip;
}

void render(int16_t *left, int16_t *right, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    dsfarm7_run(kSliceCycles);  // the overrun is not carried into the next slice
    int16_t *out[2] = {left + i, right + i};
    AICA_Render(0, nullptr, out, 1);
  }
}

}  // namespace

int32_t dsf_prep(qz_file *, uint8_t *) { return 1; }

int32_t dsf_start(uint8_t *bytes, uint32_t length) {
  release();
  dsf_sound_ram = static_cast<uint8_t *>(dsf_block_alloc(kDsfRamSize));
  if (!dsf_sound_ram) return 0;
  std::memset(dsf_sound_ram, 0, kDsfRamSize);
  if (!tavolen_song_load(&g.song, bytes, length, place, nullptr)) {
    release();
    return 0;
  }
  g.saved_ram = static_cast<uint8_t *>(dsf_block_alloc(kDsfRamSize));
  if (!g.saved_ram) {
    release();
    return 0;
  }
  std::memcpy(g.saved_ram, dsf_sound_ram, kDsfRamSize);
  if (!begin()) {
    release();
    return 0;
  }
  return 1;
}

int32_t dsf_gen(int16_t *buffer, uint32_t frames) {
  if (!g.song.tags) return 0;
  return tavolen_song_gen(&g.song, buffer, frames, render);
}

int32_t dsf_stop() {
  release();
  return 1;
}

int32_t dsf_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !g.song.tags) return 0;
  std::memcpy(dsf_sound_ram, g.saved_ram, kDsfRamSize);
  begin();
  return 1;
}

int32_t dsf_fill_info(engine_info *info) { return tavolen_song_fill_info(&g.song, info); }
