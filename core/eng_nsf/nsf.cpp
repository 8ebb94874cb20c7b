// NSF: a 128-byte header (track count, addresses, texts) then the 6502 program.
#include "eng_nsf/nsf.h"
#include "gme/gme_glue.h"
#include "channels.h"
#include "bytes.h"
#include <cstdio>
#include <cstring>

namespace {
// nsf_prep creates the library's song, nsf_start loads the file into it and has the header copied
// here, and nsf_stop deletes it. The header copy serves the track count and the info rows.
struct State {
  gme_song song;
  uint8_t header[128];
};

State S;
}  // namespace

// Header byte 6 holds the number of tracks; it reads 0 until a file has been started.
static int32_t nsf_count() { return S.header[6]; }

int32_t nsf_prep(qz_file *, uint8_t *) { return gme_song_create(S.song, gme_nsf_type, "NSF"); }

int32_t nsf_start(uint8_t *bytes, uint32_t length) {
  return gme_song_start(S.song, S.header, sizeof(S.header), bytes, length);
}

// The row functions: each library-played engine exports its own over core/gme/gme_glue.h.
int32_t nsf_gen(int16_t *buffer, uint32_t frames) {
  gme_song_play(S.song, gme_song_mute_mask(CHANNEL_NSF, 8), buffer, frames);
  return 1;
}

int32_t nsf_stop() {
  gme_song_delete(S.song);
  return 1;
}

int32_t nsf_command(int32_t cmd, int32_t param) { return gme_song_command(S.song, nsf_count(), cmd, param); }

int32_t nsf_fill_info(engine_info *info) {
  const uint8_t *h = S.header;
  auto text = [&](int at) { return reinterpret_cast<const char *>(h + at); };
  gme_song_fill_info(info, S.song.current, nsf_count(), "Title: ", text(14), text(46), text(78), bytes_le16(h + 8),
                     bytes_le16(h + 10), bytes_le16(h + 12));
  return 1;
}
