// GBS: a 112-byte header (track count, addresses, stack, texts) then the Game Boy program.
#include "eng_gbs/gbs.h"
#include "gme/gme_glue.h"
#include "channels.h"
#include "bytes.h"
#include <cstdio>
#include <cstring>

static gme_song gbs_song;
static uint8_t gbs_header[112];

static int32_t gbs_count() { return gbs_header[4]; }

int32_t gbs_prep(qz_file *, uint8_t *) { return gme_song_create(gbs_song, gme_gbs_type); }

int32_t gbs_start(uint8_t *bytes, uint32_t length) {
  return gme_song_start(gbs_song, gbs_header, sizeof(gbs_header), bytes, length);
}

int32_t gbs_gen(int16_t *buffer, uint32_t frames) {
  gme_mute_voices(gbs_song.emu, gme_song_mute_mask(CHANNEL_GBS, 4));
  gme_play(gbs_song.emu, int(frames * 2), buffer);
  return 1;
}

int32_t gbs_stop() {
  gme_song_delete(gbs_song);
  return 1;
}

int32_t gbs_command(int32_t cmd, int32_t param) { return gme_song_command(gbs_song, gbs_count(), cmd, param); }

int32_t gbs_fill_info(engine_info *info) {
  const uint8_t *h = gbs_header;
  auto text = [&](int at) { return reinterpret_cast<const char *>(h + at); };
  gme_song_fill_info(info, gbs_song.current, gbs_count(), "Title: ", text(16), text(48), text(80), bytes_le16(h + 6),
                     bytes_le16(h + 8), bytes_le16(h + 10));
  engine_info_row(info, 8, "Stack: ", "0x%.4X", unsigned(bytes_le16(h + 12)));
  return 1;
}
