// KSS file reader and the titles of wrapped driver songs.
#include "eng_kss/kssfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eng_kss/converters.h"

namespace {

// Turns song bytes into a KSS object. KSS_check_type tells the format from the content or, for
// MBM, from the file extension; KSS_from_data then copies a KSS image or has a converter build
// one, and the matching reader fills in the title, id and extra text. The title readers work on
// the source bytes, while the header fields are decoded last, from the finished image. The object
// owns its image and extra text, and KSS_delete frees both.
bool starts(const uint8_t *d, uint32_t n, const char *magic) {
  const uint32_t m = uint32_t(std::strlen(magic));
  return n >= m && std::memcmp(d, magic, m) == 0;
}

// Bytes past the end of the data read as 0.
uint32_t byte_at(const uint8_t *d, uint32_t n, uint32_t i) { return i < n ? d[i] : 0; }
// Little-endian: the bytes 0x34 0x12 give 0x1234.
uint32_t word_at(const uint8_t *d, uint32_t n, uint32_t i) { return byte_at(d, n, i) | (byte_at(d, n, i + 1) << 8); }

// Signed decimal of a short text, reading stops at the first other character.
int small_number(const uint8_t *d, uint32_t n) {
  uint32_t i = 0;
  while (i < n && (d[i] == ' ' || (d[i] >= 9 && d[i] <= 13))) ++i;
  bool neg = false;
  if (i < n && (d[i] == '+' || d[i] == '-')) neg = d[i++] == '-';
  int v = 0;
  while (i < n && d[i] >= '0' && d[i] <= '9') v = v * 10 + (d[i++] - '0');
  return neg ? -v : v;
}

bool is_mgs(const uint8_t *d, uint32_t n) { return n > 32 && starts(d, n, "MGS"); }
// The three characters after the magic are read as a version: "MPK106" gives 106 and is newer,
// "MPK103" is older. Text without digits gives 0 and so counts as older.
bool is_mpk(const uint8_t *d, uint32_t n, bool newer) {
  if (n <= 5 || !starts(d, n, "MPK")) return false;
  const int v = small_number(d + 3, 3);
  return newer ? v > 103 : v < 104;
}
bool is_opx(const uint8_t *d, uint32_t n) { return n > 160 && d[125] == 0x1A; }
bool is_bgm(const uint8_t *d, uint32_t n) {
  if (n <= 7 || d[0] != 0xFE) return false;
  if (n >= 96 && std::memcmp(d + 80, "BTO", 3) == 0) return true;
  // A 7-byte header holds the start and end addresses, the end included: 0x8000 to 0x80FF makes
  // 256 data bytes, and 0xFF + 8 is the matching file size, 263.
  const int32_t span = int32_t(word_at(d, n, 3)) - int32_t(word_at(d, n, 1)) + 8;
  if (span == int32_t(n) && d[7] <= 1) return true;
  return word_at(d, n, 1) == 0xA5B7 && d[7] <= 1;
}

// Longer text is cut to cap - 1 bytes so that the terminator fits; cap must not be 0.
void copy_text(char *dst, uint32_t cap, const uint8_t *src, uint32_t n) {
  if (n >= cap) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The bytes from `pos` up to a carriage return (at most `limit`), stopping at the end.
std::string line_at(const uint8_t *d, uint32_t n, uint32_t pos, uint32_t limit, uint32_t *end) {
  std::string s;
  while (pos < n && d[pos] != 0x0D && s.size() < limit) s.push_back(char(d[pos++]));
  *end = pos;
  return s;
}

// Moves ten double-byte codes to another row, from 0x81AF to 0x8754 up to 0x81B8 to 0x875D. Other
// pairs are stepped over whole, so that a second byte is not mistaken for a first.
void fix_title(char *t) {
  for (uint32_t i = 0; t[i];) {
    const uint8_t a = uint8_t(t[i]), b = uint8_t(t[i + 1]);
    if (a == 0x81 && b >= 0xAF && b <= 0xB8) {
      t[i] = char(0x87);
      t[i + 1] = char(b - 0x5B);
      i += 2;
    } else if ((a >= 0x81 && a <= 0x9F) || (a >= 0xE0 && a <= 0xFC)) {
      i += b ? 2 : 1;  // never past the terminator
    } else {
      i += 1;
    }
  }
}

// Reads the image and not the source song, so it must run after conversion. Bit 3 changes meaning
// with SEGA mode: flags 0x0A give SEGA with RAM, while 0x08 gives MSX-AUDIO.
void decode_header(KSS *k) {
  const uint8_t *d = k->data;
  const uint32_t n = k->size;
  k->kssx = starts(d, n, "KSSX") ? 1 : 0;
  k->load_adr = uint16_t(word_at(d, n, 4));
  k->load_len = uint16_t(word_at(d, n, 6));
  k->init_adr = uint16_t(word_at(d, n, 8));
  k->play_adr = uint16_t(word_at(d, n, 10));
  k->bank_offset = uint8_t(byte_at(d, n, 12));
  k->bank_num = uint8_t(byte_at(d, n, 13) & 0x7F);
  k->bank_mode = uint8_t(byte_at(d, n, 13) >> 7);
  k->extra_size = uint8_t(byte_at(d, n, 14));
  const uint32_t f = byte_at(d, n, 15);
  k->device_flag = uint8_t(f);
  const bool sega = f & 2;
  k->sn76489 = sega;
  k->fmpac = f & 1 ? 1 : 0;
  k->ram_mode = sega ? ((f >> 3) & 1) : ((f >> 2) & 1);
  k->msx_audio = sega ? 0 : ((f >> 3) & 1);
  k->dac8 = sega ? 0 : ((f & 0x18) == 0x10);
  k->pal_mode = (f >> 6) & 1;
  if (k->kssx) {
    k->trk_min = uint8_t(byte_at(d, n, 0x18));
    k->trk_max = uint8_t(byte_at(d, n, 0x1A));
    for (int i = 0; i < 4; ++i) k->vol[i] = uint8_t(byte_at(d, n, 0x1C + uint32_t(i)));
  } else {
    k->trk_min = 0;
    k->trk_max = 255;
    for (int i = 0; i < 4; ++i) k->vol[i] = 0x80;
  }
}

}  // namespace

KSS *KSS_new(const uint8_t *data, uint32_t size) {
  KSS *k = static_cast<KSS *>(std::calloc(1, sizeof(KSS)));
  if (!k) return nullptr;
  // An empty image still gets one byte, so null can only mean that memory ran out.
  k->data = static_cast<uint8_t *>(std::malloc(size ? size : 1));
  if (!k->data) {
    std::free(k);
    return nullptr;
  }
  if (size) std::memcpy(k->data, data, size);
  k->size = size;
  return k;
}

void KSS_delete(KSS *k) {
  if (!k) return;
  std::free(k->data);
  std::free(k->extra);
  std::free(k);
}

bool KSS_resize_data(KSS *k, uint32_t size) {
  // On failure realloc leaves the old block alone and the object is unchanged. On success the
  // block may have moved, so pointers into the old data must be taken again.
  uint8_t *p = static_cast<uint8_t *>(std::realloc(k->data, size ? size : 1));
  if (!p) return false;
  if (size > k->size) std::memset(p + k->size, 0, size - k->size);
  k->data = p;
  k->size = size;
  return true;
}

// The old text is freed before the copy is made, so the new text must not point into it. Null just
// clears it.
void KSS_set_extra(KSS *k, const char *text) {
  std::free(k->extra);
  k->extra = text ? strdup(text) : nullptr;
}

// The order matters: the magic strings come first, since OPX rests on a single byte and BGM on a
// first byte with a few plausible values. MBM has no content test here and needs a name ending in
// exactly .MBM or .mbm. Data under four bytes answers KSS, which KSS_from_data then refuses as too
// short for a header.
uint32_t KSS_check_type(const uint8_t *d, uint32_t n, const char *name) {
  if (n <= 3) return KSS_TYPE_KSS;
  if (is_mgs(d, n)) return KSS_TYPE_MGS;
  if (is_mpk(d, n, true)) return KSS_TYPE_MPK_NEW;
  if (is_mpk(d, n, false)) return KSS_TYPE_MPK_OLD;
  if (starts(d, n, "KSCC") || starts(d, n, "KSSX")) return KSS_TYPE_KSS;
  if (is_opx(d, n)) return KSS_TYPE_OPX;
  if (is_bgm(d, n)) return KSS_TYPE_BGM;
  if (!name) return KSS_TYPE_UNKNOWN;
  const char *dot = std::strrchr(name, '.');
  if (dot && (std::strcmp(dot, ".MBM") == 0 || std::strcmp(dot, ".mbm") == 0)) return KSS_TYPE_MBM;
  return KSS_TYPE_UNKNOWN;
}

void KSS_title_mgs(KSS *k, const uint8_t *d, uint32_t n) {
  copy_text(k->idstr, sizeof k->idstr, d, n < 6 ? n : 6);
  uint32_t end;
  std::string t = line_at(d, n, 8, 128, &end);
  for (char &c : t)
    if (c == 0x09) c = ' ';
  copy_text(k->title, sizeof k->title, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()));
}

void KSS_title_mpk(KSS *k, const uint8_t *d, uint32_t n) {
  copy_text(k->idstr, sizeof k->idstr, d, n < 6 ? n : 6);
  uint32_t pos;
  const std::string t = line_at(d, n, 8, 255, &pos);
  copy_text(k->title, sizeof k->title, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()));
  // Without CR LF after the title there are no further lines, and the extra text stays as it was.
  // In the loop below, the first line that lacks CR LF is still kept and the ones after it stay
  // empty.
  if (!(pos + 1 < n && d[pos] == 0x0D && d[pos + 1] == 0x0A)) return;
  std::string lines[3];
  pos += 2;
  for (int i = 0; i < 3; ++i) {
    lines[i] = line_at(d, n, pos, 255, &pos);
    if (!(pos + 1 < n && d[pos] == 0x0D && d[pos + 1] == 0x0A)) break;
    pos += 2;
  }
  const std::string extra = "Composer: " + lines[0] + "\r\nArranger: " + lines[1] + "\r\n" + lines[2];
  KSS_set_extra(k, extra.c_str());
}

void KSS_title_bgm(KSS *k, const uint8_t *d, uint32_t n) {
  k->title[0] = 0;
  if (!(n > 96 && std::memcmp(d + 80, "BTO", 3) == 0)) {
    KSS_set_extra(k, nullptr);
    return;
  }
  std::strcpy(k->idstr, "BTO");
  auto read_at = [&](uint32_t ptr_off) {
    std::string s;
    // The pointers are addresses: taking off the base at 0x59 and adding the 7 header bytes makes
    // a file offset. Base 0x8000 and pointer 0x8100 give 0x107.
    const int64_t at = int64_t(word_at(d, n, ptr_off)) - int64_t(word_at(d, n, 0x59)) + 7;
    if (at < 0) return s;  // offsets before the data give no text
    for (uint64_t i = uint64_t(at); i < n && d[i] >= 0x20 && s.size() < 255; ++i) s.push_back(char(d[i]));
    return s;
  };
  const std::string t = read_at(0x5B), e = read_at(0x5D);
  copy_text(k->title, sizeof k->title, reinterpret_cast<const uint8_t *>(t.data()), uint32_t(t.size()));
  KSS_set_extra(k, e.c_str());
}

void KSS_title_opx(KSS *k, const uint8_t *d, uint32_t n) {
  std::strcpy(k->idstr, "OPX");
  if (n < 128) {
    std::strcpy(k->title, "Not a opx file.");
    return;
  }
  // The title is 53 bytes padded with spaces. The 70 bytes of extra text from offset 55 end just
  // before the byte at 125 that is_opx tests.
  uint32_t len = 53;
  while (len > 0 && d[len - 1] == ' ') --len;
  copy_text(k->title, sizeof k->title, d, len);
  char extra[71];
  std::memcpy(extra, d + 55, 70);
  extra[70] = 0;
  KSS_set_extra(k, extra);
}

void KSS_title_mbm(KSS *k, const uint8_t *d, uint32_t n) {
  if (n < 512) return;
  std::strcpy(k->idstr, "MBM");
  copy_text(k->title, sizeof k->title, d + 207, 40);
  // Extra text that is already set is kept.
  if (!k->extra) {
    std::string e = "MBKFILE: " + std::string(reinterpret_cast<const char *>(d + 320), 8);
    e = e.c_str();  // the name ends at a zero byte
    if (!KSS_mbk_loaded()) e += "\r\n(MBK is not Found)";
    KSS_set_extra(k, e.c_str());
  }
}

// With no name to go by, KSS_check_type cannot answer MBM here, so the default case looks for the
// letters at the start of the data instead.
void KSS_title_probe(KSS *k, const uint8_t *d, uint32_t n) {
  k->type = KSS_check_type(d, n, nullptr);
  switch (k->type) {
    case KSS_TYPE_MGS: KSS_title_mgs(k, d, n); return;
    case KSS_TYPE_MPK_NEW:
    case KSS_TYPE_MPK_OLD: KSS_title_mpk(k, d, n); return;
    case KSS_TYPE_BGM: KSS_title_bgm(k, d, n); return;
    case KSS_TYPE_OPX: KSS_title_opx(k, d, n); return;
    default:
      if (n > 256 && starts(d, n, "MBM")) copy_text(k->title, sizeof k->title, d + 16, 40);
      else k->title[0] = 0;
      return;
  }
}

void KSS_title_kss(KSS *k, const uint8_t *d, uint32_t n) {
  if (n <= 15) return;
  const uint32_t head = 16 + uint32_t(d[14]);
  if (head < n) KSS_title_probe(k, d + head, n - head);
  // When the data right after the header yields no title, a second place is tried; 8202 bytes is
  // the least that leaves one byte to read there.
  if (k->title[0] == 0 && n >= 8202) KSS_title_probe(k, d + 8201, n - 8201);
  // The probe may have left the wrapped song's id and type, so the image's own are put back.
  copy_text(k->idstr, sizeof k->idstr, d, 4);
  k->type = KSS_TYPE_KSS;
}

KSS *KSS_from_data(const uint8_t *data, uint32_t size, const char *name) {
  if (!data) return nullptr;
  const uint32_t type = KSS_check_type(data, size, name);
  KSS *k = nullptr;
  if (type == KSS_TYPE_KSS) {
    if (size <= 15) return nullptr;
    k = KSS_new(data, size);
    if (k) KSS_title_kss(k, data, size);
  } else {
    // The driver songs: each type's converter builds the image, its reader the title.
    static const struct {
      uint32_t type;
      KSS *(*convert)(const uint8_t *, uint32_t);
      void (*title)(KSS *, const uint8_t *, uint32_t);
    } kReaders[] = {
        {KSS_TYPE_MGS, KSS_from_mgs, KSS_title_mgs},         {KSS_TYPE_MPK_NEW, KSS_from_mpk_new, KSS_title_mpk},
        {KSS_TYPE_MPK_OLD, KSS_from_mpk_old, KSS_title_mpk}, {KSS_TYPE_BGM, KSS_from_bgm, KSS_title_bgm},
        {KSS_TYPE_OPX, KSS_from_opx, KSS_title_opx},         {KSS_TYPE_MBM, KSS_from_mbm, KSS_title_mbm},
    };
    // An unknown type matches no row and k stays null, just as when a converter refuses.
    for (const auto &r : kReaders)
      if (r.type == type) {
        k = r.convert(data, size);
        if (k) r.title(k, data, size);
      }
  }
  if (!k) return nullptr;
  k->type = type;
  fix_title(k->title);
  decode_header(k);
  return k;
}

KSS *KSS_load_file(const char *path) {
  FILE *f = std::fopen(path, "rb");
  if (!f) {
    // A file that does not open is tried again with its extension replaced, song.mgs as song.KSS.
    // The type check still gets the original path.
    std::string alt = path;
    const size_t dot = alt.rfind('.');
    if (dot != std::string::npos) alt.resize(dot);
    alt += ".KSS";
    f = std::fopen(alt.c_str(), "rb");
    if (!f) return nullptr;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  std::fclose(f);
  if (bytes.size() > 0xFFFFFFFFu) return nullptr;
  return KSS_from_data(bytes.data(), uint32_t(bytes.size()), path);
}
