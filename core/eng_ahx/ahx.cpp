// AHX and HVL engine: the engine-table functions over the loader, replayer and mixer.
#include "eng_ahx/ahx.h"
#include "eng_ahx/ahx_tune.h"
#include "engine.h"
#include <cstdio>
#include <cstring>

namespace {
// Runs one tune at a time for the engine table, held in the shared state S. Starting loads a tune
// and selects song 0, generating renders it in whole 50 Hz frames, commands switch its songs, and
// stopping frees it. Without a tune, generating and commands return 0.
struct State {
  ahx_tune *tune = nullptr;
  int32_t song = 0;
};

State S;
}  // namespace

ahx_tune *ahx_current_tune() { return S.tune; }

int32_t ahx_prep(qz_file *, uint8_t *) {
  ahx_init_tables();
  return 1;
}

// The old tune goes first, so a failed load leaves none rather than the previous one.
int32_t ahx_start(uint8_t *bytes, uint32_t length) {
  if (S.tune) {
    ahx_free_tune(S.tune);
    S.tune = nullptr;
  }
  S.tune = ahx_load_tune(bytes, length, QZ_RATE, 4);
  if (!S.tune) return 0;
  S.song = 0;
  ahx_init_subsong(S.tune, 0);
  return 1;
}

int32_t ahx_gen(int16_t *buffer, uint32_t frames) {
  if (!S.tune) return 0;
  // One call is one 50 Hz frame; a caller asking for more gets whole frames.
  uint32_t per = S.tune->frequency / 50;
  uint32_t done = 0;
  // At 44100 Hz a frame is 882 samples: a request for 2000 renders two frames, and the last 236
  // are filled with silence below. The 4 is the byte step between samples of one side.
  for (; done + per <= frames; done += per)
    ahx_decode_frame(S.tune, buffer + 2 * done, buffer + 2 * done + 1, 4);
  if (done < frames) memset(buffer + 2 * done, 0, (frames - done) * 4);
  return 1;
}

int32_t ahx_stop() {
  if (S.tune) ahx_free_tune(S.tune);
  S.tune = nullptr;
  S.song = 0;
  return 1;
}

int32_t ahx_command(int32_t cmd, int32_t param) {
  if (!S.tune) return 0;
  // Song 0 is the main song and the subsongs follow it, so two subsongs give songs 0 to 2 and the
  // count itself is the last number.
  const int32_t last = S.tune->subsong_count;
  switch (cmd) {
    case COMMAND_PREV:
      if (S.song > 0) ahx_init_subsong(S.tune, uint32_t(--S.song));
      return 0;
    case COMMAND_NEXT:
      if (S.song < last) ahx_init_subsong(S.tune, uint32_t(++S.song));
      return 0;
    case COMMAND_RESTART:
      ahx_init_subsong(S.tune, uint32_t(S.song));
      return 1;
    case COMMAND_HAS_PREV:
      return S.song > 0;
    case COMMAND_HAS_NEXT:
      return S.song < last;
    case COMMAND_GET_MAX:
      return last;
    case COMMAND_JUMP:
      if (param >= 0 && param <= last) {
        S.song = param;
        ahx_init_subsong(S.tune, uint32_t(S.song));
      }
      return 0;
    default:
      return 0;
  }
}

int32_t ahx_fill_info(engine_info *info) {
  // Counts from 1 for display, and shows 1/1 when no tune is loaded.
  engine_info_row(info, 1, "Song: ", "%i/%i", S.song + 1, S.tune ? S.tune->subsong_count + 1 : 1);
  return 1;
}
