// The YM engine rows over one ymSong.
#include "eng_ym/ym.h"

#include <cstdio>
#include <string>

#include "eng_ym/ym_song.h"

namespace {

constexpr int32_t kMonoBuffer = 1470;

// The engine has one song at a time and owns it: ym_start stores it only after a successful load,
// and ym_stop destroys it and restores the null that the other functions test for.
struct State {
  ymSong *song = nullptr;
} g;

}  // namespace

int32_t ym_prep(qz_file *, uint8_t *) { return 1; }

int32_t ym_start(uint8_t *bytes, uint32_t length) {
  if (g.song) ym_stop();
  ymSong *song = ymSong_create();
  if (!ymSong_load_memory(song, bytes, length)) {
    // The loader's texts may end in a newline of their own: one line either way.
    std::string why = ymSong_get_last_error(song);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    std::fprintf(stderr, "YM: %s\n", why.empty() ? "the file could not be loaded" : why.c_str());
    ymSong_destroy(song);
    return 0;
  }
  ymSong_play(song);
  g.song = song;
  return 1;
}

// Renders mono in pieces of at most kMonoBuffer samples and copies each sample to both channels:
// 2000 frames become pieces of 1470 and 530. With no song the pieces are zeros, so the buffer is
// filled either way.
int32_t ym_gen(int16_t *buffer, uint32_t frames) {
  int16_t mono[kMonoBuffer];
  while (frames > 0) {
    int32_t n = frames < uint32_t(kMonoBuffer) ? int32_t(frames) : kMonoBuffer;
    if (g.song) {
      ymSong_compute(g.song, mono, n);
    } else {
      for (int32_t i = 0; i < n; ++i) mono[i] = 0;
    }
    for (int32_t i = 0; i < n; ++i) buffer[2 * i] = buffer[2 * i + 1] = mono[i];
    buffer += 2 * n;
    frames -= uint32_t(n);
  }
  if (g.song && ymSong_is_over(g.song)) song_finished = 1;
  return 1;
}

int32_t ym_stop() {
  if (g.song) {
    ymSong_stop(g.song);
    ymSong_destroy(g.song);
    g.song = nullptr;
  }
  return 1;
}

int32_t ym_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !g.song) return 0;
  // The stop puts the position back to the start but also pauses; without the play the song would
  // stay silent.
  ymSong_stop(g.song);
  ymSong_play(g.song);
  return 1;
}

int32_t ym_fill_info(engine_info *info) {
  if (!g.song) return 0;
  // si only borrows text held by the song, so the rows must be made while it is still loaded.
  ymSongInfo si;
  ymSong_get_info(g.song, &si);
  engine_info_row(info, 1, "Song name: ", "%.255s", si.name);
  engine_info_row(info, 2, "Author name: ", "%.255s", si.author);
  engine_info_row(info, 3, "Comment: ", "%.255s", si.comment);
  engine_info_row(info, 4, "Type: ", "%s", si.type);
  engine_info_row(info, 5, "Player: ", "%s", si.player);
  return 1;
}
