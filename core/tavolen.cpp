// PSF family container: checks the header and CRC, inflates the program, reads the tags.
#include "tavolen.h"
#include "bytes.h"
#include "engine.h"
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>
#include <zlib.h>

// Turns a PSF container held in memory into an inflated program and a block of tag strings, and
// converts tag times to milliseconds. Decoding goes through bounds, CRC, inflation and then tags;
// the output pointers are set only after the program and tag block exist, so a failed call leaves
// them untouched. The caller owns both blocks and releases them with free(). Tag lines first land
// in the numbered name and value slots, and recognised ones then move to their own fields, so
// whatever stays in the slots is unrecognised.
static const uint64_t kTavolenMaxProgram = 33554444;  // 32 MiB and 12 bytes

// The field must have room for 256 bytes; longer text is cut to 255 characters and a zero.
static void set_field(char *field, const char *value) {
  snprintf(field, 256, "%s", value);
}

int32_t tavolen_decode(const uint8_t *file, uint32_t file_length, uint8_t **program,
                       uint64_t *program_length, tavolen_tags **tags_out) {
  if (!file || file_length < 16 || memcmp(file, "PSF", 3) != 0) return 0;
  // Widened to 64 bits so that 16 + r + n cannot wrap and slip past the bounds check.
  uint64_t r = bytes_le32(file + 4), n = bytes_le32(file + 8);
  uint32_t crc = bytes_le32(file + 12);
  uint64_t end = 16 + r + n;
  // The reserved area must lie within the file whatever N is.
  if (16 + r > file_length || (n != 0 && end > file_length)) {
    printf("TAVOLEN: input_len < comp_length: %i, %i\n", int(file_length), int(uint32_t(end)));
    return 0;
  }

  uint8_t *prog = nullptr;
  uint64_t prog_len = 0;
  if (n != 0) {
    const uint8_t *comp = file + 16 + r;
    // The checksum covers the compressed bytes, so damage is caught before anything is allocated
    // or inflated.
    if (uint32_t(crc32(0L, comp, uInt(n))) != crc) {
      printf("TAVOLEN: crc mismatch on decompression\n");
      return 0;
    }
    // The header gives no inflated size, so the largest accepted one is reserved; a program
    // needing more makes uncompress fail.
    prog = static_cast<uint8_t *>(malloc(kTavolenMaxProgram));
    if (!prog) return 0;
    uLongf dest_len = kTavolenMaxProgram;
    int zerr = uncompress(prog, &dest_len, comp, uLong(n));
    if (zerr != Z_OK) {
      printf("TAVOLEN: Uncompress @ %p failed %d\n", static_cast<const void *>(comp), zerr);
      free(prog);
      return 0;
    }
    prog_len = dest_len;
    // The extra byte keeps the request above zero for an empty program. If realloc fails, the old
    // block is still valid and is kept.
    uint8_t *shrunk = static_cast<uint8_t *>(realloc(prog, prog_len + 1));
    if (shrunk) prog = shrunk;
  }

  // The zero fill is relied on: the tag scan below writes at most 255 characters without a
  // terminator, and an empty library field means no library.
  tavolen_tags *tags = static_cast<tavolen_tags *>(calloc(1, sizeof(tavolen_tags)));
  if (!tags) {
    printf("TAVOLEN: malloc of struct failed\n");
    free(prog);
    return 0;
  }
  for (char *f : {tags->title, tags->copyright, tags->artist, tags->game, tags->year,
                  tags->length, tags->fade})
    strcpy(f, "n/a");
  // Points into the caller's buffer, so it can be read only while that buffer lives.
  tags->reserved = file + 16;
  tags->reserved_size = uint32_t(r);
  *program = prog;
  *program_length = prog_len;
  *tags_out = tags;

  // A file without tags still succeeds, with the "n/a" defaults in place.
  if (uint64_t(file_length) <= end + 5 || memcmp(file + end, "[TAG]", 5) != 0) return 1;

  // Split the tag text into at most 32 name=value lines; nothing is trimmed.
  const uint8_t *p = file + end + 5, *stop = file + file_length;
  int lines = 0;
  while (p < stop && lines < 32) {
    char *name = tags->other_names[lines], *value = tags->other_values[lines];
    size_t nl = 0, vl = 0;
    while (p < stop && *p != '=') {
      // Characters past 255 are dropped but still consumed, so the scan stays in step with the
      // text.
      if (nl < 255) name[nl++] = char(*p);
      p++;
    }
    if (p >= stop) { lines++; break; }
    p++;  // '='
    while (p < stop && *p != '\n' && *p != 0) {
      if (vl < 255) value[vl++] = char(*p);
      p++;
    }
    if (p < stop) p++;  // line feed or zero
    lines++;
  }

  static const struct { const char *prefix; size_t offset; } named[] = {
    {"title", offsetof(tavolen_tags, title)},     {"copyright", offsetof(tavolen_tags, copyright)},
    {"artist", offsetof(tavolen_tags, artist)},   {"game", offsetof(tavolen_tags, game)},
    {"year", offsetof(tavolen_tags, year)},       {"length", offsetof(tavolen_tags, length)},
    {"fade", offsetof(tavolen_tags, fade)},
  };
  for (int i = 0; i < lines; i++) {
    char *name = tags->other_names[i], *value = tags->other_values[i];
    char *field = nullptr;
    if (strcasecmp(name, "_lib") == 0) {
      field = tags->lib;
    } else if (strncmp(name, "_lib", 4) == 0 && name[4] >= '2' && name[4] <= '9') {
      // "_lib2" goes to index 0 and "_lib9" to index 7.
      field = tags->lib_extra[name[4] - '2'];
    } else if (strncmp(name, "_refresh", 8) == 0) {
      field = tags->refresh;
    } else {
      for (const auto &nm : named) {
        // Only the beginning of the name has to match, in exact case. When a tag occurs twice, the
        // later line overwrites the earlier.
        if (strncmp(name, nm.prefix, strlen(nm.prefix)) == 0) {
          field = reinterpret_cast<char *>(tags) + nm.offset;
          break;
        }
      }
    }
    if (!field) continue;
    if (field == tags->copyright && uint8_t(value[0]) == 0xA9) {
      char utf8[257];
      utf8[0] = char(0xC2);
      memcpy(utf8 + 1, value, 256);
      utf8[256] = 0;
      set_field(field, utf8);
    } else {
      set_field(field, value);
    }
    name[0] = 0;
    value[0] = 0;
  }
  return 1;
}

// Decimal number with leading blanks skipped; saturates instead of overflowing.
static uint64_t read_number(const char *s, size_t len, size_t *digits = nullptr) {
  size_t i = 0;
  while (i < len && (s[i] == ' ' || s[i] == '\t')) i++;
  uint64_t v = 0;
  size_t d = 0;
  for (; i < len && s[i] >= '0' && s[i] <= '9'; i++, d++) {
    // Further digits are skipped once v reaches 10^11, so v stays below 10^12 and even the hour
    // factor 3600000 fits in 64 bits.
    if (v < 100000000000ull) v = v * 10 + uint64_t(s[i] - '0');
  }
  if (digits) *digits = d;
  return v;
}

// The figures after the point as a decimal fraction, in milliseconds (rounded down).
static uint64_t read_fraction_ms(const char *s, size_t len) {
  size_t i = 0;
  while (i < len && (s[i] == ' ' || s[i] == '\t')) i++;
  uint64_t ms = 0, scale = 100;
  // The scale runs 100, 10, 1 and then 0, so "5" gives 500 and "0625" gives 62.
  for (; i < len && s[i] >= '0' && s[i] <= '9' && scale > 0; i++, scale /= 10)
    ms += uint64_t(s[i] - '0') * scale;
  return ms;
}

// Reads from the right, so the last field is seconds however many there are. "1:02:03.5" gives
// 500, then 3500, then 123500, and the leading 1 adds an hour for 3723500. Text without digits,
// such as "n/a", gives 0.
uint32_t tavolen_time_to_ms(const char *text) {
  if (!text) return 0;
  size_t len = strnlen(text, 99);
  uint64_t ms = 0;  // accumulated milliseconds
  int colons = 0;
  size_t end = len;  // the text is cut at each separator met from the right
  for (size_t i = len; i-- > 0;) {
    char c = text[i];
    if (c == '.' || c == ',') {
      ms = read_fraction_ms(text + i + 1, end - i - 1);
      end = i;
    } else if (c == ':') {
      uint64_t v = read_number(text + i + 1, end - i - 1);
      if (colons == 0) ms += v * 1000;
      else if (colons == 1) ms += v * 60000;
      colons++;
      end = i;
    }
  }
  uint64_t lead = read_number(text, end);
  if (colons == 0) ms += lead * 1000;
  else if (colons == 1) ms += lead * 60000;
  else if (colons == 2) ms += lead * 3600000;
  return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(ms);
}

// Tags absent from the file show the decoder's "n/a"; the ripper comes separately because the tag
// block has no field for it.
void tavolen_fill_info(engine_info *info, const tavolen_tags *t, const char *ripper) {
  engine_info_row(info, 1, "Name: ", "%s", t->title);
  engine_info_row(info, 2, "Game: ", "%s", t->game);
  engine_info_row(info, 3, "Artist: ", "%s", t->artist);
  engine_info_row(info, 4, "Copyright: ", "%s", t->copyright);
  engine_info_row(info, 5, "Year: ", "%s", t->year);
  engine_info_row(info, 6, "Length: ", "%s", t->length);
  engine_info_row(info, 7, "Fade: ", "%s", t->fade);
  engine_info_row(info, 8, "Ripper: ", "%s", ripper);
}
