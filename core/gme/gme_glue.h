// Shared glue of the engines played by the game-music library: one player per engine,
// loaded from memory, with the song commands of the NES and Game Boy family.
#pragma once
#include <cstdint>
#include <gme/gme.h>

class Mem_File_Reader;

struct gme_song {
  Music_Emu *emu = nullptr;
  int32_t current = 0;  // 0-based track
};

// Creates the player of the given type at the output rate with the library's own end and silence
// handling switched off (only our glue ends a song). Asserts that no player exists.
int32_t gme_song_create(gme_song &song, gme_type_t type);
void gme_song_delete(gme_song &song);
// Loads the whole file from memory through the reader (rewound to its start). 1 on success.
int32_t gme_song_load(gme_song &song, Mem_File_Reader &reader, long length);
// The family's start: track 0, the header copy zeroed and read from the bytes, the file
// loaded and track 0 started. On any failure the player is deleted and 0 returned.
int32_t gme_song_start(gme_song &song, uint8_t *header, long header_size, uint8_t *bytes, uint32_t length);
// PREV, NEXT, RESTART, the queries and JUMP for a file of count tracks.
int32_t gme_song_command(gme_song &song, int32_t count, int32_t cmd, int32_t param);
// Rows 1 to 7 shared by the family: "Song: ", the title row, artist, copyright and the
// load, init and play addresses. Texts are shown up to 32 characters, terminated or not.
struct engine_info;
void gme_song_fill_info(engine_info *info, int32_t current, int32_t count, const char *title_label,
                        const char *title, const char *artist, const char *copyright, uint16_t load,
                        uint16_t init, uint16_t play);
// Mute mask from channel_enable[first .. first + voices - 1].
int gme_song_mute_mask(int first, int voices);
