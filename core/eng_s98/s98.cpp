// S98 engine rows: one player per file, the title for the information panel.
#include "eng_s98/s98.h"

#include <cstring>
#include <new>

#include "base.h"
#include "bytes.h"
#include "eng_s98/player.h"

namespace {

constexpr char kUnknown[] = "(unknown)";
constexpr uint32_t kTitleShown = 128;

struct State {
  S98PLAYER *player = nullptr;
  char title[512] = "(unknown)";
};

State g;

void set_title(const S98PLAYER *p) {
  std::strcpy(g.title, kUnknown);
  const uint8_t *img = p->Image();
  uint32_t len = p->ImageLength();
  uint32_t off = bytes_le32_at(img, len, 16);
  if (!off || off >= len - 1) return;
  // The text runs to its zero byte or the image end; copied to a terminated buffer first.
  uint32_t end = off;
  while (end < len && img[end]) ++end;
  char *text = new (std::nothrow) char[end - off + 1];
  if (!text) return;
  std::memcpy(text, img + off, end - off);
  text[end - off] = 0;
  qz_sjis_to_utf8(text, g.title, sizeof(g.title));
  delete[] text;
  g.title[sizeof(g.title) - 1] = 0;
}

}  // namespace

void ym_update_request(int) {}

int32_t s98_prep(qz_file *, uint8_t *) { return 1; }

int32_t s98_start(uint8_t *bytes, uint32_t length) {
  S98PLAYER::Destroy(g.player);
  g.player = S98PLAYER::Create(bytes, length);
  if (!g.player) return 0;
  set_title(g.player);
  qz_set_sjis(1);
  return 1;
}

int32_t s98_gen(int16_t *buffer, uint32_t frames) {
  S98PLAYER::RenderIfOpen(g.player, buffer, frames);
  return 1;
}

int32_t s98_stop() {
  S98PLAYER::Destroy(g.player);
  g.player = nullptr;
  return 1;
}

int32_t s98_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  S98PLAYER::SeekTo(g.player, 0);
  return 1;
}

int32_t s98_fill_info(engine_info *info) {
  // At most 128 bytes of the title, cut back to a whole UTF-8 character.
  uint32_t n = uint32_t(std::strlen(g.title));
  if (n > kTitleShown) {
    n = kTitleShown;
    while (n > 0 && (uint8_t(g.title[n]) & 0xC0) == 0x80) --n;
  }
  engine_info_row(info, 1, "Name: ", "%.*s", int(n), g.title);
  return 1;
}
