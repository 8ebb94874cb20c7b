// The song side shared by the PSF-family engines whose program is one image of a sound RAM
// (Saturn and Dreamcast): the file and its _lib, _lib2.._lib9 libraries decoded and handed
// to the engine's placement, the ripper, the end and fade-end frames, the fade and the
// information rows.
#pragma once
#include <cstdint>

#include "tavolen.h"

struct engine_info;

// Lays one decoded program (load address in bytes 0-3, little-endian, then the image) into
// the engine's RAM. Called once per library in tag order, then once for the file itself.
typedef void (*tavolen_place_fn)(void *user, const uint8_t *program, uint64_t length);

// Bounded image copy for a RAM of ram_size bytes: a program under 4 bytes copies nothing,
// a load address at or past ram_size copies nothing, an image running past the end is cut.
void tavolen_place_image(uint8_t *ram, uint32_t ram_size, const uint8_t *program, uint64_t length);

// Frames of work arrays per render call (gen requests above this go in pieces).
constexpr uint32_t kTavolenSongPiece = 1470;

// Renders `frames` (1..kTavolenSongPiece) raw chip frames into the two work arrays.
typedef void (*tavolen_render_fn)(int16_t *left, int16_t *right, uint32_t frames);

struct tavolen_song {
  tavolen_tags *tags = nullptr;    // owned from a successful load until release
  char ripper[256] = "";           // at most 255 characters
  uint32_t end_frame = 0xFFFFFFFF;       // the fade begins here; 0xFFFFFFFF never ends
  uint32_t fade_end_frame = 0xFFFFFFFF;  // the song ends here
  uint32_t position = 0;                 // frames emitted since the last timing reset
};

// Decodes the file, then each non-empty library slot by itself (_lib, then _lib2.._lib9;
// libraries' own tags are not followed), placing every library's program and the file's
// own last. Sets the tags and the ripper; 1 on success. On any failure (the reader's own
// "TAVOLEN: " lines aside, nothing printed) everything taken is released, tags stay null.
int32_t tavolen_song_load(tavolen_song *song, const uint8_t *data, uint32_t length,
                          tavolen_place_fn place, void *user);

// The ripper: the value of the last unmatched tag named "psfby" or "ssfby" (case ignored),
// "n/a" without one, at most 255 characters.
void tavolen_song_find_ripper(const tavolen_tags *tags, char ripper[256]);

// End and fade-end frames from the length and fade tags (ms x 441 / 10 in 64 bits,
// saturated at 0xFFFFFFFE); a length of 0 or 0xFFFFFFFF ms is endless, both frames
// 0xFFFFFFFF. Sets the position to 0.
void tavolen_song_timing(tavolen_song *song);

// Applies the linear fade to the frames and writes them interleaved (left first): full
// level before the end frame, gain 256 - (pos - end) * 256 / (fade_end - end) up to the fade
// end (the product in 64 bits), then silence with song_finished raised. An endless song's
// position stops short of 0xFFFFFFFF.
void tavolen_song_fade(tavolen_song *song, const int16_t *left, const int16_t *right,
                       int16_t *buffer, uint32_t frames);

// One gen call: 0 frames renders nothing; otherwise pieces of at most kTavolenSongPiece
// frames through render, each faded into the buffer. Returns 1.
int32_t tavolen_song_gen(tavolen_song *song, int16_t *buffer, uint32_t frames,
                         tavolen_render_fn render);

// Rows 1-8 (Name, Game, Artist, Copyright, Year, Length, Fade, Ripper); 0 without a song.
int32_t tavolen_song_fill_info(const tavolen_song *song, engine_info *info);

// Releases the tags; the song is empty again.
void tavolen_song_release(tavolen_song *song);
