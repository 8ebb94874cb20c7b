// SSF engine: the images laid into the sound RAM (libraries first, the file's own last),
// the board started, and per output frame one 68000 slice and one SCSP sample.
#include "eng_ssf/ssf.h"

#include <cstring>

#include "cpu/m68k_ssf/m68k.h"
#include "eng_ssf/ssf_board.h"
#include "sound/scsp/scsp.h"
#include "tavolen_song.h"

namespace {

constexpr int kCyclesPerFrame = 256;

struct State {
  tavolen_song song;
  SCSP_Config config = {1, nullptr, 0, 0x02640164, 0, ssf_scsp_irq, 0, ssf_bus_message_allowed};
};
State S;

void place(void *, const uint8_t *program, uint64_t length) {
  tavolen_place_image(ssf_sound_ram, kSsfRamSize, program, length);
}

// The images hold big-endian words; the board keeps them in host order.
// Four words at a time.
void swap_words() {
  for (uint32_t i = 0; i < kSsfRamSize; i += 8) {
    uint64_t w;
    std::memcpy(&w, ssf_sound_ram + i, 8);
    w = ((w & 0x00FF00FF00FF00FFull) << 8) | ((w >> 8) & 0x00FF00FF00FF00FFull);
    std::memcpy(ssf_sound_ram + i, &w, 8);
  }
}

void render(int16_t *left, int16_t *right, uint32_t frames) {
  for (uint32_t i = 0; i < frames; i++) {
    m68k_run(kCyclesPerFrame);
    int16_t *const out[2] = {left + i, right + i};
    SCSP_Render(0, nullptr, out, 1);
  }
}

}  // namespace

void ssf_hw_init() {
  m68k_prepare();
  m68k_select_cpu_type(M68K_CPU_68000);
  m68k_reset();
  S.config.ram = ssf_sound_ram;
  SCSP_Start(&S.config);
}

void ssf_scsp_irq(int32_t level) {
  if (level > 0) m68k_request_irq(uint32_t(level));
}

int32_t ssf_prep(qz_file *, uint8_t *) { return 1; }

int32_t ssf_start(uint8_t *bytes, uint32_t length) {
  tavolen_song_release(&S.song);
  std::memset(ssf_sound_ram, 0, kSsfRamSize);
  if (!tavolen_song_load(&S.song, bytes, length, place, nullptr)) return 0;
  swap_words();
  ssf_hw_init();
  tavolen_song_timing(&S.song);
  return 1;
}

int32_t ssf_gen(int16_t *buffer, uint32_t frames) {
  if (!S.song.tags || !buffer) return 0;
  return tavolen_song_gen(&S.song, buffer, frames, render);
}

int32_t ssf_stop() {
  SCSP_Free();
  tavolen_song_release(&S.song);
  return 1;
}

int32_t ssf_command(int32_t cmd, int32_t) { return cmd == COMMAND_RESTART ? 1 : 0; }

int32_t ssf_fill_info(engine_info *info) { return tavolen_song_fill_info(&S.song, info); }
