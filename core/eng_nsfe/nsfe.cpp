// NSFE: "NSFE" then chunks of (32-bit length, 4-letter id, data); the library reads the
// texts and track labels, the glue reads the addresses of the "INFO" chunk itself.
#include "eng_nsfe/nsfe.h"
#include "gme/gme_glue.h"
#include "bytes.h"
#include "base.h"
#include <cstdio>
#include <cstring>

namespace {
struct State {
  gme_song song;
  uint8_t magic[4];
  uint16_t load, init, play;
};

State S;
}  // namespace

// Walks the chunks up to NEND (or the end of the file) before the library sees them: the
// library cannot take a file without INFO or DATA, and a chunk length past the end of the
// file makes it ask for that much memory. Returns the reason for refusing, or nullptr.
static const char *chunk_fault(const uint8_t *bytes, uint32_t length) {
  if (length < 4) return "NSFE: file too short; not played.";
  bool info = false, data = false;
  uint64_t at = 4;
  while (at < length) {
    if (length - at < 8) return "NSFE: a chunk header runs past the end of the file; not played.";
    uint64_t size = bytes_le32(bytes + at);
    const uint8_t *id = bytes + at + 4;
    if (size > length - at - 8) return "NSFE: a chunk runs past the end of the file; not played.";
    if (memcmp(id, "NEND", 4) == 0) break;
    if (memcmp(id, "INFO", 4) == 0) info = true;
    if (memcmp(id, "DATA", 4) == 0) data = true;
    at += 8 + size;
  }
  if (!info) return "NSFE: no INFO chunk; not played.";
  if (!data) return "NSFE: no DATA chunk; not played.";
  return nullptr;
}

// The load, init and play addresses from the INFO chunk; 0 when it is missing or short.
static void read_info_chunk(const uint8_t *bytes, uint32_t length) {
  S.load = S.init = S.play = 0;
  uint64_t at = 4;
  while (at + 8 <= length) {
    uint64_t size = bytes_le32(bytes + at);
    const uint8_t *id = bytes + at + 4;
    uint64_t data = at + 8;
    if (memcmp(id, "NEND", 4) == 0) break;
    if (memcmp(id, "INFO", 4) == 0) {
      uint64_t usable = size < length - data ? size : length - data;
      const uint8_t *p = bytes + data;
      if (usable >= 2) S.load = bytes_le16(p);
      if (usable >= 4) S.init = bytes_le16(p + 2);
      if (usable >= 6) S.play = bytes_le16(p + 4);
      break;
    }
    at = data + size;
  }
}

static int32_t nsfe_count() { return S.song.emu ? gme_track_count(S.song.emu) : 0; }

int32_t nsfe_prep(qz_file *, uint8_t *) { return gme_song_create(S.song, gme_nsfe_type, "NSFE"); }

int32_t nsfe_start(uint8_t *bytes, uint32_t length) {
  if (const char *fault = chunk_fault(bytes, length)) {
    qz_warning(fault);
    gme_song_delete(S.song);
    return 0;
  }
  if (!gme_song_start(S.song, S.magic, sizeof(S.magic), bytes, length)) return 0;
  read_info_chunk(bytes, length);
  return 1;
}

int32_t nsfe_gen(int16_t *buffer, uint32_t frames) {
  gme_song_play(S.song, 0, buffer, frames);
  return 1;
}

int32_t nsfe_stop() {
  gme_song_delete(S.song);
  return 1;
}

int32_t nsfe_command(int32_t cmd, int32_t param) {
  return gme_song_command(S.song, nsfe_count(), cmd, param);
}

int32_t nsfe_fill_info(engine_info *info) {
  if (!S.song.emu) return 0;
  gme_info_t *ti = nullptr;
  if (gme_track_info(S.song.emu, &ti, S.song.current) || !ti) {
    gme_free_info(ti);
    ti = nullptr;
  }
  const char *label = ti && ti->song ? ti->song : "";
  bool named = label[0] != 0;
  gme_song_fill_info(info, S.song.current, nsfe_count(), named ? "Track Name: " : "Game: ",
                     named ? label : (ti && ti->game ? ti->game : ""), ti && ti->author ? ti->author : "",
                     ti && ti->copyright ? ti->copyright : "", S.load, S.init, S.play);
  gme_free_info(ti);
  return 1;
}
