// SPC: a 256-byte ID666 header, the 64 KB snapshot, and an optional "xid6" tag block.
// The glue takes the song texts and the length from the tags and fades the song out.
#include "eng_spc/spc.h"
#include "gme/gme_glue.h"
#include "archive/data_reader.h"
#include "channels.h"
#include "engine.h"
#include "bytes.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Loads a snapshot, gathers its texts and play length, and renders it with a fade applied
// afterwards. spc_start fills the texts from the fixed header, lets xid6 chunks overwrite them,
// and takes the length from xid6 or, failing that, from the header. Both sources end up as
// fade_start and fade_end in output frames, which spc_gen compares with position for each frame it
// renders. State holds one song at a time, so a start has to come before the other calls that use
// it.
struct State {
  gme_song song;
  uint8_t header[256];
  char name[257], game[257], dumper[257], comment[257], author[257], publisher[257], year[257],
      ost[257];
  uint32_t fade_start, fade_end, position;
};

State S;
}  // namespace

// As fade_start this means that no length is known, and it makes spc_start turn to the header's
// digits.
static const uint32_t kSpcEndless = 0xFFFFFFFFu;
static const double kSpcTicksPerFrame = 64000.0 / double(QZ_RATE);

// The header fields need not end in a zero byte; clearing all 257 bytes first supplies one, as
// size is at most 32 here.
static void header_text(char *dst, int offset, int size) {
  memset(dst, 0, 257);
  memcpy(dst, S.header + offset, size_t(size));
  if (!dst[0]) strcpy(dst, "<unknown>");
}

// Reads the xid6 sub-chunks between at and end; sets intro, loop, count and fade (1/64000 s).
static void read_xid6(const uint8_t *bytes, uint64_t at, uint64_t end, int64_t left, uint32_t &intro,
                      uint32_t &loop, uint32_t &count, uint32_t &fade) {
  // left follows the size the block declares and end the real file length, so whichever runs out
  // first stops the walk.
  while (left > 0 && at + 4 <= end) {
    uint8_t id = bytes[at];
    uint16_t len = bytes_le16(bytes + at + 2);
    uint64_t data = at + 4;
    uint64_t avail = end - data;
    uint64_t used = 0;
    char *text = nullptr;
    switch (id) {
      case 1: text = S.name; break;
      case 2: text = S.game; break;
      case 3: text = S.author; break;
      case 4: text = S.dumper; break;
      case 7: text = S.comment; break;
      case 16: text = S.ost; break;
      case 19: text = S.publisher; break;
      // Here the length field itself is the value and no data follows; the loop count of id 53
      // works the same way.
      case 20: snprintf(S.year, sizeof(S.year), "%d", int(len)); break;
      case 48: case 49: case 50: case 51:
        used = 4;
        if (avail >= 4) {
          uint32_t v = bytes_le32(bytes + data);
          if (id == 48) intro = v;
          else if (id == 49) loop = v;
          else if (id == 51) fade = v;
        }
        break;
      case 53: count = len; break;
      case 5: case 54: used = len; break;
      case 6: case 17: case 18: case 52: break;
      default: printf("ERROR: UNKNOWN ID666 TAG %x\n", id); break;
    }
    if (text) {
      memset(text, 0, 257);
      uint64_t n = len < 256 ? len : 256;
      for (uint64_t i = 0; i < n && i < avail && bytes[data + i]; i++) text[i] = char(bytes[data + i]);
      // Text data is padded to a multiple of 4, so a length of 5 moves on by 8 bytes even though
      // fewer may have been copied.
      used = (uint64_t(len) + 3) & ~uint64_t(3);
    }
    at = data + used;
    left -= int64_t(4 + used);
  }
}

int32_t spc_prep(qz_file *, uint8_t *) { return 1; }

int32_t spc_start(uint8_t *bytes, uint32_t length) {
  Mem_File_Reader reader(bytes, long(length));
  S.fade_start = kSpcEndless;
  // The smallest accepted file is 66048 bytes (0x10200), which is also where the xid6 block
  // starts.
  if (length <= 66047) return 0;
  if (!gme_song_create(S.song, gme_spc_type, "SPC")) return 0;
  S.song.current = 0;
  if (reader.read(S.header, sizeof(S.header))) {
    gme_song_delete(S.song);
    return 0;
  }
  header_text(S.name, 0x2E, 32);
  header_text(S.game, 0x4E, 32);
  header_text(S.dumper, 0x6E, 16);
  header_text(S.comment, 0x7E, 32);
  header_text(S.author, 0xB1, 32);
  strcpy(S.publisher, "<unknown>");
  strcpy(S.year, "<unknown>");
  strcpy(S.ost, "<unknown>");

  if (length > 66048 && uint64_t(length) >= 0x10208 && memcmp(bytes + 0x10200, "xid6", 4) == 0) {
    int32_t size = int32_t(bytes_le32(bytes + 0x10204));
    if (size > 0) {
      uint32_t intro = 0, loop = 0, count = 0, fade = 0;
      read_xid6(bytes, 0x10208, length, size, intro, loop, count, fade);
      // In 1/64000 s: intro 640000 and loop 1280000 played twice give 3200000, or 50 seconds
      // before the fade.
      uint32_t total = loop * count + intro;
      if (total != 0 && total != 0xFFFFFFFFu) {
        S.fade_start = uint32_t(double(total) / kSpcTicksPerFrame);
        S.fade_end = S.fade_start + uint32_t(double(fade) / kSpcTicksPerFrame);
      }
    }
  }

  if (!gme_song_load(S.song, reader, long(length))) {
    gme_song_delete(S.song);
    return 0;
  }
  if (!gme_song_begin(S.song)) return 0;

  if (S.fade_start == kSpcEndless) {
    char secs[4] = {0}, ms[6] = {0};
    // The fields touch each other, three digits of seconds, five of milliseconds, then the author,
    // so each is copied out to get its own end. "180" and "5000" mean a 5 second fade after 3
    // minutes.
    memcpy(secs, S.header + 0xA9, 3);
    memcpy(ms, S.header + 0xAC, 5);
    unsigned long s = strtoul(secs, nullptr, 0), m = strtoul(ms, nullptr, 0);
    if (s != 0 && s != ~0ul) {
      S.fade_start = uint32_t(s * QZ_RATE);
      S.fade_end = uint32_t(uint64_t(S.fade_start) + uint64_t(m) * QZ_RATE / 1000);
    }
  }
  S.position = 0;
  return 1;
}

int32_t spc_gen(int16_t *buffer, uint32_t frames) {
  gme_song_play(S.song, gme_song_mute_mask(CHANNEL_SPC, 8), buffer, frames);
  for (uint32_t i = 0; i < frames; i++) {
    // position counts rendered frames and stops at fade_end, so later calls keep giving silence
    // and setting song_finished.
    if (S.position < S.fade_start) {
      S.position++;
      continue;
    }
    int16_t *s = buffer + 2 * i;
    if (S.position < S.fade_end) {
      uint64_t done = uint64_t(S.position - S.fade_start) * 256;
      // The factor falls from 256 towards 0: 500 frames into a 1000 frame fade it is 256 - 128 =
      // 128, half volume. This branch needs fade_end above fade_start, so the divisor is never 0.
      int32_t factor = int32_t(256 - done / (S.fade_end - S.fade_start));
      s[0] = int16_t((s[0] * factor) >> 8);
      s[1] = int16_t((s[1] * factor) >> 8);
      S.position++;
    } else {
      s[0] = s[1] = 0;
      song_finished = 1;
    }
  }
  return 1;
}

int32_t spc_stop() {
  gme_song_delete(S.song);
  return 1;
}

int32_t spc_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  gme_song_start_track(S.song, 0);
  return 1;
}

int32_t spc_fill_info(engine_info *info) {
  // The values point at the buffers in S, so the static table shows whichever song is loaded. The
  // precisions cut long xid6 texts to the row's width.
  static const struct { const char *label; const char *fmt; const char *value; } rows[] = {
    {"Name: ", "%.32s", S.name},       {"Game: ", "%.32s", S.game},
    {"Dumper: ", "%.16s", S.dumper},   {"Comment: ", "%.32s", S.comment},
    {"Author: ", "%.32s", S.author},   {"Publisher: ", "%.32s", S.publisher},
    {"Year: ", "%.16s", S.year},       {"OST Title: ", "%.32s", S.ost},
  };
  for (int r = 0; r < 8; r++) engine_info_row(info, r + 1, rows[r].label, rows[r].fmt, rows[r].value);
  return 1;
}
