// KSS engine rows: the song object, the player at the output rate in stereo, and the song commands.
#include "eng_kss/kss.h"

#include <cstring>

#include "base.h"
#include "eng_kss/kssfile.h"
#include "eng_kss/kssplay.h"

namespace {

// Plays one song at a time: a single static object holds the loaded song, its player and the
// current song number, and the functions below work on it. Starting loads the bytes, builds a
// player and resets it to the first song; generating then pulls samples from that player. Song
// commands change the number and reset the player, so each switch begins the song anew. Stopping,
// or starting again, frees both objects.
struct State {
  KSS *kss = nullptr;
  KSSPLAY *player = nullptr;
  int32_t song = 0;
};
State g;

// The player goes first because it keeps pointers into the song's data. With both pointers
// cleared, a second call does nothing.
void release() {
  KSSPLAY_delete(g.player);
  KSS_delete(g.kss);
  g.player = nullptr;
  g.kss = nullptr;
}

bool is_ascii(const char *s) {
  for (; *s; ++s)
    if (uint8_t(*s) >= 0x80) return false;
  return true;
}

// Speed 0 leaves the CPU clock to the song's device flags.
void restart(int32_t song) {
  g.song = song;
  KSSPLAY_reset(g.player, uint32_t(song), 0);
}

}  // namespace

int32_t kss_prep(qz_file *, uint8_t *) { return 1; }

int32_t kss_start(uint8_t *bytes, uint32_t length) {
  release();
  // No file name is passed, so the type is told by content alone.
  g.kss = KSS_from_data(bytes, length, nullptr);
  if (!g.kss) return 0;
  g.player = KSSPLAY_new(QZ_RATE, 2, 16);
  if (!g.player || KSSPLAY_set_data(g.player, g.kss) != 0) {
    release();
    return 0;
  }
  restart(g.kss->trk_min);
  return 1;
}

int32_t kss_gen(int16_t *buffer, uint32_t frames) {
  if (!g.player) return 0;
  KSSPLAY_calc(g.player, buffer, frames);
  return 1;
}

int32_t kss_stop() {
  release();
  return 1;
}

int32_t kss_command(int32_t cmd, int32_t param) {
  if (!g.kss) return 0;
  // A KSCC image always has the range 0 to 255; KSSX brings its own.
  const int32_t first = g.kss->trk_min, last = g.kss->trk_max;
  switch (cmd) {
    case COMMAND_PREV:
      if (first < g.song) {
        restart(g.song - 1);
        return 1;
      }
      return 0;
    case COMMAND_NEXT:
      if (g.song < last) {
        restart(g.song + 1);
        return 1;
      }
      return 0;
    case COMMAND_RESTART: restart(g.song); return 1;
    case COMMAND_HAS_PREV: return last > first && g.song > first ? 1 : 0;
    case COMMAND_HAS_NEXT: return last > first && g.song < last ? 1 : 0;
    case COMMAND_GET_MIN: return first;
    case COMMAND_GET_MAX: return last;
    case COMMAND_JUMP:
      if (param >= first && param <= last) {
        restart(param);
        return 1;
      }
      return 0;
    default: return 0;
  }
}

int32_t kss_fill_info(engine_info *info) {
  if (!g.kss) return 0;
  engine_info_row(info, 1, "Song: ", "%i/%i", g.song, int32_t(g.kss->trk_max));
  if (g.kss->title[0] == 0) {
    engine_info_row(info, 2, "Title:", "%s", "n/a");
  } else if (is_ascii(g.kss->title)) {
    engine_info_row(info, 2, "Title:", "%s", g.kss->title);
  } else {
    // Bytes from 0x80 up are taken as Shift-JIS and converted.
    char utf8[256];
    qz_sjis_to_utf8(g.kss->title, utf8, sizeof utf8);
    utf8[sizeof utf8 - 1] = 0;
    engine_info_row(info, 2, "Title:", "%s", utf8);
  }
  engine_info_row(info, 3, "ID:", "%s", g.kss->idstr);
  engine_info_row(info, 4, "Load: ", "0x%.4X", unsigned(g.kss->load_adr));
  engine_info_row(info, 5, "Init: ", "0x%.4X", unsigned(g.kss->init_adr));
  engine_info_row(info, 6, "Play: ", "0x%.4X", unsigned(g.kss->play_adr));
  return 1;
}
