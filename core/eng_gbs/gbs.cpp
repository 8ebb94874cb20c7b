// GBS: a 112-byte header (track count, addresses, stack, texts) then the Game Boy program.
#include "eng_gbs/gbs.h"
#include "gme/gme_glue.h"
#include "channels.h"
#include "bytes.h"
#include "base.h"
#include <cstdio>
#include <cstring>

namespace {
struct State {
  gme_song song;
  uint8_t header[112];
};

State S;
}  // namespace

static int32_t gbs_count() { return S.header[4]; }

int32_t gbs_prep(qz_file *, uint8_t *) { return gme_song_create(S.song, gme_gbs_type, "GBS"); }

// Header fields the library trusts and cannot run with: code outside the cartridge ROM
// (0x0000-0x7FFF) ends in pages the library crashes on, and a stack outside work RAM
// (0xC000-0xDFFF) and high RAM (0xFF80-0xFFFE) loses the return address of its calls.
// SP 0 wraps to the top of high RAM. Returns the reason for refusing, or nullptr.
static const char *header_fault(const uint8_t *h, uint32_t length) {
  if (length < sizeof(S.header)) return nullptr;  // the load refuses it
  if (bytes_le16(h + 6) >= 0x8000) return "GBS: load address outside the ROM; not played.";
  if (bytes_le16(h + 8) >= 0x8000) return "GBS: init address outside the ROM; not played.";
  if (bytes_le16(h + 10) >= 0x8000) return "GBS: play address outside the ROM; not played.";
  uint16_t sp = bytes_le16(h + 12);
  bool stack_ok = sp == 0 || (sp >= 0xC002 && sp <= 0xE001) || sp >= 0xFF82;
  if (!stack_ok) return "GBS: stack pointer outside RAM; not played.";
  return nullptr;
}

int32_t gbs_start(uint8_t *bytes, uint32_t length) {
  if (const char *fault = header_fault(bytes, length)) {
    qz_warning(fault);
    gme_song_delete(S.song);
    return 0;
  }
  return gme_song_start(S.song, S.header, sizeof(S.header), bytes, length);
}

// The row functions: each library-played engine exports its own over core/gme/gme_glue.h.
int32_t gbs_gen(int16_t *buffer, uint32_t frames) {
  gme_song_play(S.song, gme_song_mute_mask(CHANNEL_GBS, 4), buffer, frames);
  return 1;
}

int32_t gbs_stop() {
  gme_song_delete(S.song);
  return 1;
}

int32_t gbs_command(int32_t cmd, int32_t param) { return gme_song_command(S.song, gbs_count(), cmd, param); }

int32_t gbs_fill_info(engine_info *info) {
  const uint8_t *h = S.header;
  auto text = [&](int at) { return reinterpret_cast<const char *>(h + at); };
  gme_song_fill_info(info, S.song.current, gbs_count(), "Title: ", text(16), text(48), text(80), bytes_le16(h + 6),
                     bytes_le16(h + 8), bytes_le16(h + 10));
  engine_info_row(info, 8, "Stack: ", "0x%.4X", unsigned(bytes_le16(h + 12)));
  return 1;
}
