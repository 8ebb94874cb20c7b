// VTX engine. A dump is a 16-byte header and five texts (a 14-byte header without the
// year and two texts in "AY"/"YM" dumps), then "-lh5-" packed register data: 14 planes,
// one per register, of size / 14 frames each. The whole data is unpacked at start; each
// gen call feeds one frame to the AY/YM emulator and renders it. The song plays once:
// after the last frame every gen reports the end and keeps the last registers.
#include "eng_vtx/vtx.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/lh5_vtx.h"
#include "bytes.h"
#include "mix/dc_block.h"
#include "sound/ay_vtx/ay_vtx.h"

namespace {

constexpr int32_t kHeaderSize = 16;
constexpr int32_t kHeaderSizeNoYear = 14;
constexpr int32_t kMaxUnpacked = 64 << 20;
constexpr uint8_t kPlayerFrequency = 50;

struct State {
  vtx_song song;
  bool running = false;
  DcBlock dc = {};  // the AY's levels are all positive; the output is AC-coupled
};
State g;

// One NUL-terminated text into a field of kVtxTextSize bytes: at most 254 characters are
// kept; without a NUL in its first 255 bytes the 255th is taken and dropped. A text stops
// at the end of the file.
void read_text(vtx_song *song, char *field) {
  int kept = 0;
  for (int n = 0; n < kVtxTextSize && song->pos < song->length; ++n) {
    const char c = char(song->file[song->pos++]);
    if (c == 0) break;
    if (kept < kVtxTextSize - 1) field[kept++] = c;
  }
  field[kept] = 0;
}

}  // namespace

int32_t vtx_read_header(vtx_song *song, const uint8_t *bytes, int32_t length) {
  song->file = bytes;
  song->length = length;
  song->pos = 0;
  // "ay"/"ym" dumps carry a year at 10 and five texts from 16 on. The older "AY"/"YM" dumps
  // have no year, their unpacked size at 10 and two texts (title, author) from 14 on.
  const bool has_year = bytes && length > 0 && (bytes[0] == 'a' || bytes[0] == 'y');
  const int32_t header_size = has_year ? kHeaderSize : kHeaderSizeNoYear;
  if (!bytes || length < header_size) {
    std::fprintf(stderr, "VTX: the file is %d bytes long, shorter than its %d-byte header.\n",
                 bytes ? length : 0, header_size);
    return 0;
  }
  auto id_is = [bytes](const char *id) { return std::memcmp(bytes, id, 2) == 0; };
  if (id_is("ay") || id_is("AY")) {
    song->chip = "ay";
  } else if (id_is("ym") || id_is("YM")) {
    song->chip = "ym";
  } else {
    std::fputs("File is _not_ VORTEX format!\nIt not begins from AY or YM.\n", stderr);
    return 0;
  }
  song->stereo = bytes[2];
  song->loop = bytes_le16(bytes + 3);
  song->clock = int32_t(bytes_le32(bytes + 5));
  song->frequency = bytes[9];
  song->year = has_year ? bytes_le16(bytes + 10) : 0;
  song->size = int32_t(bytes_le32(bytes + header_size - 4));
  if (song->size <= 0 || song->size > kMaxUnpacked) {
    std::fprintf(stderr, "VTX: unpacked size %d is out of range (1 to %d bytes).\n", song->size,
                 kMaxUnpacked);
    return 0;
  }
  song->pos = header_size;
  read_text(song, song->title);
  read_text(song, song->author);
  if (has_year) {
    read_text(song, song->from);
    read_text(song, song->tracker);
    read_text(song, song->comment);
  }
  return 1;
}

int32_t VTX_ReadData(vtx_song *song) {
  const int32_t packed_length = song->length - song->pos;
  uint8_t *packed = static_cast<uint8_t *>(std::malloc(size_t(packed_length) + 1));
  if (!packed) {
    std::fputs("VTX_ReadData: Packed data out ofmemory!\n", stderr);
    return 0;
  }
  std::memcpy(packed, song->file + song->pos, size_t(packed_length));
  song->regdata = static_cast<uint8_t *>(std::calloc(size_t(song->size), 1));
  if (!song->regdata) {
    std::fputs("VTX_ReadData: No memory for regdata!\n", stderr);
    std::free(packed);
    return 0;
  }
  vtx_lh5_decode(packed, song->regdata, song->size, packed_length);
  std::free(packed);
  song->frame = 0;
  return 1;
}

int32_t vtx_next_frame(vtx_song *song, uint8_t *regs) {
  const int32_t frames = song->size / kVtxRegisters;
  if (!song->regdata || song->frame >= frames) return 0;
  const uint8_t *p = song->regdata + song->frame;
  for (int r = 0; r < kVtxRegisters; ++r) regs[r] = p[r * frames];
  ++song->frame;
  return 1;
}

void vtx_free(vtx_song *song) {
  std::free(song->regdata);
  song->regdata = nullptr;
}

int32_t vtx_prep(qz_file *, uint8_t *) { return 1; }

int32_t vtx_start(uint8_t *bytes, uint32_t length) {
  vtx_free(&g.song);  // nothing is held unless a previous start was never stopped
  g.running = false;
  std::memset(&g.song, 0, sizeof g.song);
  const int32_t len = length > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(length);
  if (!vtx_read_header(&g.song, bytes, len)) return 0;
  if (g.song.frequency != kPlayerFrequency) {
    std::fprintf(stderr, "VTX: the dump plays at %u frames per second; only %u play.\n",
                 unsigned(g.song.frequency), unsigned(kPlayerFrequency));
    return 0;
  }
  if (!VTX_ReadData(&g.song)) {
    vtx_free(&g.song);
    return 0;
  }
  vtxay_set_chip(g.song.chip[0] == 'a' ? VTXAY_CHIP_AY : VTXAY_CHIP_YM, g.song.clock,
                 g.song.stereo);
  vtxay_make_envelopes();
  dc_block_reset(g.dc);
  g.running = true;
  return 1;
}

int32_t vtx_gen(int16_t *buffer, uint32_t frames) {
  if (!g.running) {
    std::memset(buffer, 0, size_t(frames) * 2 * sizeof(int16_t));
    song_finished = 1;
    return 1;
  }
  uint8_t regs[kVtxRegisters];
  if (vtx_next_frame(&g.song, regs))
    vtxay_set_regs(regs);
  else
    song_finished = 1;
  vtxay_generate(buffer, frames);
  dc_block_run(g.dc, buffer, frames);
  return 1;
}

int32_t vtx_stop() {
  vtx_free(&g.song);
  g.running = false;
  g.song.file = nullptr;
  return 1;
}

int32_t vtx_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  g.song.frame = 0;
  dc_block_reset(g.dc);
  return 1;
}

int32_t vtx_fill_info(engine_info *info) {
  const vtx_song &s = g.song;
  engine_info_row(info, 1, "Title: ", "%.32s", s.title);
  engine_info_row(info, 2, "Author: ", "%.32s", s.author);
  engine_info_row(info, 3, "From: ", "%.32s", s.from);
  engine_info_row(info, 4, "Tracker: ", "%.32s", s.tracker);
  engine_info_row(info, 5, "Comment: ", "%.32s", s.comment);
  engine_info_row(info, 6, "Chip: ", "%s", s.chip && s.chip[0] == 'a' ? "AY-3-8912" : "YM2149");
  engine_info_row(info, 7, "Frequency: ", "%d", s.clock);
  return 1;
}
