#include "gme/gme_glue.h"
#include "archive/data_reader.h"
#include "channels.h"
#include "engine.h"
#include <cstdlib>
#include <cstdio>
#include <cstring>

int32_t gme_song_create(gme_song &song, gme_type_t type) {
  // The previous file is always stopped first.
  if (song.emu) {
    fprintf(stderr, "%s:%d: %s: Assertion `emu == __null' failed.\n", __FILE__, __LINE__, __func__);
    abort();
  }
  song.emu = gme_new_emu(type, int(QZ_RATE));
  if (!song.emu) return 0;
  gme_set_autoload_playback_limit(song.emu, 0);
  gme_ignore_silence(song.emu, 1);
  return 1;
}

void gme_song_delete(gme_song &song) {
  if (song.emu) gme_delete(song.emu);
  song.emu = nullptr;
}

static gme_err_t read_from_reader(void *context, void *out, int count) {
  return static_cast<Mem_File_Reader *>(context)->read(out, count);
}

int32_t gme_song_load(gme_song &song, Mem_File_Reader &reader, long length) {
  if (reader.seek(0)) return 0;
  return gme_load_custom(song.emu, read_from_reader, length, &reader) ? 0 : 1;
}

int32_t gme_song_start(gme_song &song, uint8_t *header, long header_size, uint8_t *bytes, uint32_t length) {
  Mem_File_Reader reader(bytes, long(length));
  song.current = 0;
  memset(header, 0, size_t(header_size));
  if (reader.read(header, header_size) || !gme_song_load(song, reader, long(length))) {
    gme_song_delete(song);
    return 0;
  }
  gme_start_track(song.emu, 0);
  return 1;
}

int32_t gme_song_command(gme_song &song, int32_t count, int32_t cmd, int32_t param) {
  switch (cmd) {
    case COMMAND_PREV:
      if (song.current <= 0) return 0;
      gme_start_track(song.emu, --song.current);
      return 1;
    case COMMAND_NEXT:
      if (song.current + 1 >= count) return 0;
      gme_start_track(song.emu, ++song.current);
      return 1;
    case COMMAND_RESTART:
      gme_start_track(song.emu, song.current);
      return 1;
    case COMMAND_HAS_PREV: return song.current > 0;
    case COMMAND_HAS_NEXT: return song.current + 1 < count;
    case COMMAND_GET_MIN: return 0;
    case COMMAND_GET_MAX: return count - 1;
    case COMMAND_JUMP:
      if (param < 0 || param >= count) return 0;
      song.current = param;
      gme_start_track(song.emu, param);
      return 1;
    default: return 0;
  }
}

int gme_song_mute_mask(int first, int voices) {
  int mask = 0;
  for (int i = 0; i < voices; i++)
    if (!channel_on(first + i)) mask |= 1 << i;
  return mask;
}

void gme_song_fill_info(engine_info *info, int32_t current, int32_t count, const char *title_label,
                        const char *title, const char *artist, const char *copyright, uint16_t load,
                        uint16_t init, uint16_t play) {
  engine_info_row(info, 1, "Song: ", "%i/%i", current + 1, count);
  engine_info_row(info, 2, title_label, "%.32s", title);
  engine_info_row(info, 3, "Artist: ", "%.32s", artist);
  engine_info_row(info, 4, "Copyright: ", "%.32s", copyright);
  engine_info_row(info, 5, "Load: ", "0x%.4X", unsigned(load));
  engine_info_row(info, 6, "Init: ", "0x%.4X", unsigned(init));
  engine_info_row(info, 7, "Play: ", "0x%.4X", unsigned(play));
}
