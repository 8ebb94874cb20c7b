// Loading, timing, fading and information of the one-image PSF-family songs.
#include "tavolen_song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bytes.h"
#include "engine.h"
#include "qz.h"

namespace {

// Loads a song together with its libraries, then shapes the rendered sound with an end and a fade.
// Loading hands the decoded programs to the engine's placement callback and keeps the tag block;
// timing must follow, since it turns those tags into frame numbers and rewinds the position.
// Generation then renders in pieces, and the fade step advances the shared position frame by
// frame. Release frees the tags.
constexpr uint32_t kEndless = 0xFFFFFFFFu;
// One below the endless mark, so a very long time cannot be mistaken for an endless song.
constexpr uint64_t kLastFrame = 0xFFFFFFFEull;

// Frames at the output rate (QZ_RATE) of a time in milliseconds, saturated below the endless mark.
uint32_t frames_of_ms(uint64_t ms) {
  // 441 / 10 is 44100 / 1000 in whole numbers: 1000 ms gives 44100 frames, 15 ms gives 661.
  const uint64_t frames = ms * 441 / 10;
  return uint32_t(frames > kLastFrame ? kLastFrame : frames);
}

// Fetches, decodes and places one library; 1 on success.
int32_t load_library(const char *name, tavolen_place_fn place, void *user) {
  uint8_t *bytes = nullptr;
  uint64_t length = 0;
  // The decoder takes a 32-bit length, so a larger file is refused rather than cut by the cast.
  if (qz_load_companion(name, &bytes, &length) != 1 || length > UINT32_MAX) {
    std::free(bytes);
    return 0;
  }
  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  tavolen_tags *tags = nullptr;
  const int32_t ok = tavolen_decode(bytes, uint32_t(length), &program, &program_length, &tags);
  // The program is a separate allocation, so the file can go first; only tags->reserved pointed
  // into it, and that is not read here.
  std::free(bytes);
  if (ok != 1) return 0;
  place(user, program, program_length);
  std::free(program);
  std::free(tags);
  return 1;
}

}  // namespace

void tavolen_place_image(uint8_t *ram, uint32_t ram_size, const uint8_t *program, uint64_t length) {
  if (!ram || !program || length < 4) return;
  const uint32_t address = bytes_le32(program);
  // Must precede the subtraction below, which would wrap for an address past the end. With 0x80000
  // bytes of RAM and address 0x7FFF0, a 100-byte image is cut to 16.
  if (address >= ram_size) return;
  uint64_t n = length - 4;
  if (n > uint64_t(ram_size - address)) n = ram_size - address;
  std::memcpy(ram + address, program + 4, size_t(n));
}

void tavolen_song_find_ripper(const tavolen_tags *tags, char ripper[256]) {
  std::snprintf(ripper, 256, "n/a");
  // No break after a match, which is what lets the last one win.
  for (int i = 0; i < 32; i++)
    if (strcasecmp(tags->other_names[i], "psfby") == 0 || strcasecmp(tags->other_names[i], "ssfby") == 0)
      std::snprintf(ripper, 256, "%s", tags->other_values[i]);
}

int32_t tavolen_song_load(tavolen_song *song, const uint8_t *data, uint32_t length,
                          tavolen_place_fn place, void *user) {
  // Overwritten without being freed, so a song that still holds tags has to be released before it
  // is loaded again.
  song->tags = nullptr;
  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  tavolen_tags *tags = nullptr;
  if (tavolen_decode(data, length, &program, &program_length, &tags) != 1) return 0;
  const char *slots[9] = {tags->lib};
  for (int i = 0; i < 8; i++) slots[1 + i] = tags->lib_extra[i];
  for (const char *name : slots) {
    if (!name[0]) continue;
    if (!load_library(name, place, user)) {
      std::free(program);
      std::free(tags);
      return 0;
    }
  }
  // Placed after the libraries so that the file's own data wins where they overlap.
  place(user, program, program_length);
  std::free(program);
  tavolen_song_find_ripper(tags, song->ripper);
  song->tags = tags;
  return 1;
}

void tavolen_song_timing(tavolen_song *song) {
  song->position = 0;
  const uint32_t length_ms = tavolen_time_to_ms(song->tags ? song->tags->length : nullptr);
  const uint32_t fade_ms = tavolen_time_to_ms(song->tags ? song->tags->fade : nullptr);
  // A missing or unreadable length arrives here as 0, and one too long for 32 bits as the endless
  // mark.
  if (length_ms == 0 || length_ms == kEndless) {
    song->end_frame = kEndless;
    song->fade_end_frame = kEndless;
    return;
  }
  song->end_frame = frames_of_ms(length_ms);
  // Added in 64 bits because the sum can pass 32. A length of 3:00 and a fade of 10 give frames
  // 7938000 and 8379000; without a fade both frames are equal and the fade branch is never
  // entered.
  song->fade_end_frame = frames_of_ms(uint64_t(length_ms) + fade_ms);
}

void tavolen_song_fade(tavolen_song *song, const int16_t *left, const int16_t *right,
                       int16_t *buffer, uint32_t frames) {
  uint32_t pos = song->position;
  const uint32_t end = song->end_frame, fade_end = song->fade_end_frame;
  for (uint32_t j = 0; j < frames; j++) {
    int32_t l = left[j], r = right[j];
    if (end == kEndless) {
      if (pos < kLastFrame) pos++;
    } else if (pos < end) {
      pos++;
    } else if (pos < fade_end) {
      // The branch guarantees end < fade_end, so the divisor is not zero. Halfway through a fade
      // from 44100 to 88200, at 66150, the gain is 256 - 128 = 128.
      const int32_t gain = 256 - int32_t(uint64_t(pos - end) * 256 / (fade_end - end));
      l = (l * gain) >> 8;
      r = (r * gain) >> 8;
      pos++;
    } else {
      // The position no longer advances, so later calls stay silent and raise the flag again.
      song_finished = 1;
      l = r = 0;
    }
    buffer[2 * j] = int16_t(l);
    buffer[2 * j + 1] = int16_t(r);
  }
  song->position = pos;
}

int32_t tavolen_song_gen(tavolen_song *song, int16_t *buffer, uint32_t frames,
                         tavolen_render_fn render) {
  int16_t left[kTavolenSongPiece], right[kTavolenSongPiece];
  while (frames > 0) {
    const uint32_t n = frames < kTavolenSongPiece ? frames : kTavolenSongPiece;
    render(left, right, n);
    tavolen_song_fade(song, left, right, buffer, n);
    // Two samples per frame; the song's position carries the fade across pieces.
    buffer += 2 * n;
    frames -= n;
  }
  return 1;
}

int32_t tavolen_song_fill_info(const tavolen_song *song, engine_info *info) {
  if (!song->tags) return 0;
  tavolen_fill_info(info, song->tags, song->ripper);
  return 1;
}

void tavolen_song_release(tavolen_song *song) {
  // free accepts null, so releasing an empty song does nothing.
  std::free(song->tags);
  song->tags = nullptr;
}
