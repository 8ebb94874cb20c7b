// Shared glue of the engines played by the game-music library: one player per engine,
// loaded from memory, with the song commands of the NES and Game Boy family.
//
// The library runs the file's own program (6502, Game Boy or SPC700 code) and trusts it:
// some programs bring the library down (a Game Boy program running on into 0xFF80-0xFFFF
// crashes it). So a loaded player runs in a child process of ours, forked from the player
// that holds the file: tracks are started and samples made there and sent back through a
// socket. When that process dies or stops answering, the song turns silent with one
// warning and reports its end; the player process is never touched. The parent's copy of
// the library player is only read (track count and texts), never run.
#pragma once
#include <cstdint>
#include <sys/types.h>
#include <gme/gme.h>

class Mem_File_Reader;

struct gme_song {
  Music_Emu *emu = nullptr;
  int32_t current = 0;  // 0-based track
  const char *name = "";  // the format, for the warning ("GBS")
  int socket = -1;      // to the process that runs the player; -1 when none
  pid_t child = -1;
  bool dead = false;    // that process died or hung: silence from now on
};

// Creates the player of the given type at the output rate with the library's own end and silence
// handling switched off (only our glue ends a song). Asserts that no player exists.
int32_t gme_song_create(gme_song &song, gme_type_t type, const char *name);
// Stops the player's process and deletes the player.
void gme_song_delete(gme_song &song);
// Loads the whole file from memory through the reader (rewound to its start). 1 on success.
int32_t gme_song_load(gme_song &song, Mem_File_Reader &reader, long length);
// After a load: starts the process that runs the player and track 0 in it. 1 on success;
// on failure the player is deleted and 0 returned.
int32_t gme_song_begin(gme_song &song);
// The family's start: track 0, the header copy zeroed and read from the bytes, the file
// loaded and track 0 started. On any failure the player is deleted and 0 returned.
int32_t gme_song_start(gme_song &song, uint8_t *header, long header_size, uint8_t *bytes, uint32_t length);
// Starts a track of the loaded file (0-based).
void gme_song_start_track(gme_song &song, int track);
// frames stereo frames into buffer with the voices of mute_mask muted (bit i: voice i).
// Silence, one warning and song_finished once the player's process is gone.
void gme_song_play(gme_song &song, int mute_mask, int16_t *buffer, uint32_t frames);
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
