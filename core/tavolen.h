// Reader of the PSF family container: header, reserved area, zlib program, [TAG] lines.
#pragma once
#include <cstdint>

struct tavolen_tags {
  char lib[256];
  char lib_extra[8][256];
  char title[256];
  char copyright[256];
  char artist[256];
  char game[256];
  char year[256];
  char length[256];
  char fade[256];
  char refresh[256];
  char other_names[32][256];
  char other_values[32][256];
  const uint8_t *reserved;
  uint32_t reserved_size;
};

int32_t tavolen_decode(const uint8_t *file, uint32_t file_length, uint8_t **program,
                       uint64_t *program_length, tavolen_tags **tags);
uint32_t tavolen_time_to_ms(const char *text);

struct engine_info;
// Information rows 1-8 of a PSF-family song: Name, Game, Artist, Copyright, Year, Length,
// Fade from the tags, and Ripper.
void tavolen_fill_info(engine_info *info, const tavolen_tags *tags, const char *ripper);
