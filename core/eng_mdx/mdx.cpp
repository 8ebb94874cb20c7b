// MDX engine: checks and cuts the MDX file, fetches the PDX beside it, builds the driver's
// MDX and PDX buffers and renders the sound board's output.
#include "eng_mdx/mdx.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "bytes.h"
#include "eng_mdx/mxdrv.h"
#include "eng_mdx/x68k_sound.h"
#include "qz.h"
#include "engine.h"

const char *const kMdxPdxWarning =
    "The selected file appears to have PDX data, but Sondravellumix was unable to load it. "
    "ADPCM samples will probably be missing.\n";

namespace {

constexpr uint32_t kMdxArea = 65536;
constexpr uint32_t kPdxArea = 1048576;
constexpr size_t kNameSize = 256;

struct State {
  char title[512];
  bool pdx_loaded = false;
  char pdx_name[kNameSize];
  bool pcm8 = false;
  uint8_t *mdx = nullptr;
  uint32_t mdx_len = 0;
  uint8_t *pdx = nullptr;
  uint32_t pdx_len = 0;
};

State g;

void put_be16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void release() {
  std::free(g.mdx);
  std::free(g.pdx);
  g.mdx = g.pdx = nullptr;
  g.mdx_len = g.pdx_len = 0;
}

// Header layout found by the check pass.
struct Header {
  uint32_t term;      // position of the title terminator
  bool pad;           // a pad byte follows the terminator
  uint32_t after;     // position after terminator and pad (the body offset - 8)
  uint32_t name;      // first byte of the PDX name
  uint32_t name_end;  // its NUL
};

bool check(const uint8_t *f, uint32_t n, Header *h) {
  uint32_t i = 0;
  while (i < n && f[i] != 0x0D && f[i] != 0x0A) {
    if (f[i] < 0x20 && f[i] != 0x1B) return false;
    ++i;
  }
  if (i >= n) return false;
  h->term = i;
  uint8_t term = f[i++];
  if (i >= n) return false;
  h->pad = (i & 1) != 0;
  if (h->pad) {
    ++i;
    if (i >= n) return false;
  }
  h->after = i;
  if (term == 0x0A) {
    while (i < n && f[i] != 0x0D) ++i;
    if (i >= n) return false;
    if (++i >= n) return false;
  }
  while (i < n && f[i] != 0x1A) ++i;
  if (i >= n) return false;
  uint32_t eof = i++;
  if (i >= n) return false;
  if (uint64_t(eof) + 10 <= n && std::memcmp(f + eof + 6, "LZX ", 4) == 0) return false;
  h->name = i;
  while (i < n && f[i] != 0) ++i;
  if (i >= n) return false;
  h->name_end = i;
  return true;
}

// The X68000's file names ignore case, so a bank copied from its disks may be named in
// another case than the song writes it: tries the name in capitals, then in small letters,
// each as it is and with the suffix in the same case.
bool load_other_case(const char *name, uint8_t **bytes, uint64_t *blen) {
  const size_t n = std::strlen(name);
  if (n + 5 > kNameSize) return false;
  const bool kCapitals[2] = {true, false};
  for (bool upper : kCapitals) {
    char alt[kNameSize];
    for (size_t i = 0; i <= n; ++i)
      alt[i] = char(upper ? std::toupper(uint8_t(name[i])) : std::tolower(uint8_t(name[i])));
    char alt_suffixed[kNameSize + 8];
    std::snprintf(alt_suffixed, sizeof alt_suffixed, "%s%s", alt, upper ? ".PDX" : ".pdx");
    const char *names[2] = {alt, alt_suffixed};
    for (const char *tryname : names) {
      *bytes = nullptr;
      if (qz_load_companion(tryname, bytes, blen) == 1) return true;
    }
  }
  *bytes = nullptr;
  return false;
}

// Fetches the PDX and builds its driver buffer; false leaves the song without samples.
bool load_pdx(const char *name) {
  size_t len = std::strlen(name);
  if (len + 5 > kNameSize) return false;  // the suffixed name must fit the 256-byte texts
  char suffixed[kNameSize];
  std::snprintf(suffixed, sizeof suffixed, "%s.pdx", name);
  uint8_t *bytes = nullptr;
  uint64_t blen = 0;
  if (qz_load_companion(name, &bytes, &blen) != 1) {
    bytes = nullptr;
    if (qz_load_companion(suffixed, &bytes, &blen) != 1 &&
        !load_other_case(name, &bytes, &blen))
      return false;
  }
  uint32_t plen = uint32_t(blen);
  bool ok = !(plen >= 9 && std::memcmp(bytes + 5, "LZX ", 4) == 0);
  uint32_t slen = uint32_t(std::strlen(suffixed));
  uint32_t d = (slen + 10) & ~1u;
  if (ok && uint64_t(d) + plen > kPdxArea) ok = false;  // would not fit the driver's area
  if (ok) {
    g.pdx = static_cast<uint8_t *>(std::calloc(size_t(d) + plen, 1));
    if (!g.pdx) ok = false;
  }
  if (ok) {
    put_be16(g.pdx + 4, d);
    put_be16(g.pdx + 6, 8);
    std::memcpy(g.pdx + 8, suffixed, slen + 1);
    if (plen) std::memcpy(g.pdx + d, bytes, plen);
    g.pdx_len = d + plen;
  }
  std::free(bytes);
  return ok;
}

}  // namespace

int32_t mdx_prep(qz_file *, uint8_t *) {
  return mxdrv_start(QZ_RATE, 5, 5, 200, 0, 0, 0) == 0 ? 1 : 0;
}

int32_t mdx_start(uint8_t *bytes, uint32_t length) {
  release();
  g.pdx_loaded = false;
  g.pcm8 = false;
  g.pdx_name[0] = 0;
  g.title[0] = 0;
  Header h;
  if (!bytes || !check(bytes, length, &h)) return 0;
  uint32_t body_off = 8 + h.after;
  uint32_t body_start = h.name_end + 1;
  uint32_t body_len = length - body_start;
  uint64_t total = uint64_t(body_off) + body_len;
  if (total > kMdxArea) {
    std::printf("MDX file too large for the driver (%llu bytes, at most %u)\n",
                static_cast<unsigned long long>(total), kMdxArea);
    return 0;
  }
  g.mdx = static_cast<uint8_t *>(std::calloc(size_t(length) + 8, 1));
  if (!g.mdx) return 0;
  std::memcpy(g.mdx + 8, bytes, h.after);
  g.mdx[8 + h.term] = 0;
  if (h.pad) g.mdx[8 + h.term + 1] = 0;

  if (bytes[h.name] != 0) {
    const char *name = reinterpret_cast<const char *>(bytes + h.name);
    std::snprintf(g.pdx_name, sizeof g.pdx_name, "%s", name);
    g.pdx_loaded = load_pdx(name);
    if (!g.pdx_loaded) {
      std::free(g.pdx);
      g.pdx = nullptr;
      g.pdx_len = 0;
      qz_warning(kMdxPdxWarning);
    }
  }
  if (body_len) std::memmove(g.mdx + body_off, bytes + body_start, body_len);
  g.mdx_len = uint32_t(total);
  qz_sjis_to_utf8(reinterpret_cast<const char *>(g.mdx + 8), g.title, 511);
  put_be16(g.mdx + 0, 0);
  put_be16(g.mdx + 2, g.pdx_loaded ? 0x0000 : 0xFFFF);
  put_be16(g.mdx + 4, body_off);
  put_be16(g.mdx + 6, 8);

  const uint8_t *body = g.mdx + body_off;
  if (body_len >= 4) {
    uint32_t t1 = bytes_be16(body + 2);
    g.pcm8 = t1 < body_len && body[t1] == 0xE8;
  }
  *static_cast<uint8_t *>(mxdrv_get_work(5)) = g.pcm8 ? 1 : 0;
  mxdrv_play(g.mdx, g.mdx_len, g.pdx_loaded ? g.pdx : nullptr, g.pdx_loaded ? g.pdx_len : 0);
  qz_set_sjis(1);
  return 1;
}

int32_t mdx_gen(int16_t *buffer, uint32_t frames) {
  x68k_sound_render(buffer, frames);
  return 1;
}

int32_t mdx_stop() {
  mxdrv_regs r = {};
  r.d[0] = 5;
  mxdrv_call(&r);
  release();
  return 1;
}

int32_t mdx_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  mxdrv_regs r = {};
  r.d[0] = 5;
  mxdrv_call(&r);
  if (g.mdx)
    mxdrv_play(g.mdx, g.mdx_len, g.pdx_loaded ? g.pdx : nullptr, g.pdx_loaded ? g.pdx_len : 0);
  return 1;
}

int32_t mdx_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Name: ", "%.128s", g.title);
  engine_info_row(info, 2, "PCM Data: ", "%s", g.pdx_loaded ? g.pdx_name : "None");
  engine_info_row(info, 3, "PCM8: ", "%s", g.pcm8 ? "Yes" : "No");
  return 1;
}
