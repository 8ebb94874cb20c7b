// The SNDH and SC68 rows: start builds the api68 handle, loads the file and starts
// track 1 at once; gen renders and ends the song at the layer's end or on an error.
#include "eng_sc68/sc68.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eng_sc68/api68/api68.h"
#include "mix/dc_block.h"

namespace {

struct State {
  api68_handle *handle = nullptr;
  int32_t track = 1;  // the track the commands and "Song: " use
  DcBlock dc = {};    // the YM-2149's levels are all of one sign; the output is AC-coupled
};
State S;

void *sys_alloc(size_t size) { return malloc(size); }
void sys_free(void *block) { free(block); }

// Why the load or the first start failed, from the texts the layers pushed since
// the error stack was emptied: the oldest cause, else the innermost load's reason.
std::string why_refused(const char *fallback) {
  std::string cause, reason;
  while (const char *e = err68_pop()) {
    const char *failed = std::strstr(e, ") : Failed (");
    if (!std::strncmp(e, "SC68file_load(", 14) && failed) {
      reason.assign(failed + 12);
      if (!reason.empty() && reason.back() == ')') reason.pop_back();
    } else {
      cause = e;
    }
  }
  return !cause.empty() ? cause : !reason.empty() ? reason : fallback;
}

void replay(int32_t track) {
  api68_stop(S.handle);
  api68_play(S.handle, track, 1);
  dc_block_reset(S.dc);
}

}  // namespace

int32_t sc68_prep(qz_file *, uint8_t *) { return 1; }

int32_t sc68_start(uint8_t *bytes, uint32_t length) {
  api68_init_params params;
  std::memset(&params, 0, sizeof params);
  params.alloc = sys_alloc;
  params.free = sys_free;
  S.track = 1;
  while (err68_pop()) {
  }
  S.handle = api68_init(&params);
  bool loaded = S.handle && length <= 0x7FFFFFFFu && api68_load_mem(S.handle, bytes, int(length)) == 0;
  if (loaded) {
    api68_play(S.handle, 1, 1);
    // The first track starts here; a start that fails (a replay that is not built in
    // has printed its line, an init that never returns has not) refuses the file.
    if (api68_process(S.handle, nullptr, 0) != -1) {
      dc_block_reset(S.dc);
      return 1;
    }
    std::string why = why_refused("the first track did not start");
    if (why.rfind("couldn't load external replay", 0)) printf("Error loading file: %s\n", why.c_str());
  } else if (S.handle) {
    printf("Error loading file: %s\n", why_refused("not an SC68 or SNDH file").c_str());
  } else {
    puts("SC68 API couldn't init");
  }
  fflush(stdout);
  api68_shutdown(S.handle);
  S.handle = nullptr;
  return 0;
}

int32_t sc68_gen(int16_t *buffer, uint32_t frames) {
  int status = api68_process(S.handle, buffer, int(frames));
  dc_block_run(S.dc, buffer, frames);
  if (status & API68_STATUS_END) song_finished = 1;
  return 1;
}

int32_t sc68_stop() {
  api68_stop(S.handle);
  api68_shutdown(S.handle);
  S.handle = nullptr;
  return 1;
}

int32_t sc68_command(int32_t cmd, int32_t param) {
  switch (cmd) {
    case COMMAND_PREV:
      if (S.track > 1) replay(--S.track);
      return 1;
    case COMMAND_NEXT:
      if (S.track < api68_track_count(S.handle)) replay(++S.track);
      return 1;
    case COMMAND_RESTART:
      replay(S.track);
      return 1;
    case COMMAND_HAS_PREV:
      return S.track > 1;
    case COMMAND_HAS_NEXT:
      return api68_track_count(S.handle) > S.track;
    case COMMAND_GET_MIN:
      return 1;
    case COMMAND_GET_MAX:
      return api68_track_count(S.handle);
    case COMMAND_JUMP:
      replay(param);
      S.track = param;
      return 1;
    default:
      return 0;
  }
}

int32_t sc68_fill_info(engine_info *info) {
  api68_music_info m;
  std::memset(&m, 0, sizeof m);
  if (api68_get_info(S.handle, &m, -1, nullptr)) return 1;
  engine_info_row(info, 1, "Song: ", "%i/%i", S.track, api68_track_count(S.handle));
  engine_info_row(info, 2, "Title: ", "%.255s", m.title ? m.title : "");
  engine_info_row(info, 3, "Author: ", "%.255s", m.author ? m.author : "");
  engine_info_row(info, 4, "Composer: ", "%.255s", m.composer ? m.composer : "");
  engine_info_row(info, 5, "Rate: ", "%d", int(m.rate));
  engine_info_row(info, 6, "Load addr: ", "%x", m.load_address);
  return 1;
}
