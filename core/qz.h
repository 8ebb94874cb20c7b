// The core's face toward the front end, and services for the engines.
#pragma once
#include <cstdint>
#include <atomic>
#include "engine.h"
#include "list.h"
#include "base.h"
#include "hooks.h"

// Options fixed at start-up.
extern int32_t qz_vgm_loop;
extern int32_t qz_normalize;
extern int32_t qz_normalize_seconds;
extern int16_t qz_peak_min, qz_peak_max;

// Loaded bytes of the current entry.
extern uint8_t *qz_buffer;
extern uint64_t qz_buffer_length;
extern qz_file *qz_current_file;

// Prints the greeting, resets the options, the channel switches and the announced rate,
// and empties the playlist.
void qz_init();
// Adds a file to the playlist: a playable file as one entry, an archive as its entry followed
// by one entry per playable member. 1 when something was added; 0 when nothing was (not
// playable, already open, an archive without playable members, or the playlist is full).
int32_t qz_add_file(const char *path);
// Loads the entry's bytes (unpacking LH5 and gzip), prepares its row and starts it.
// 1: playing; 0: not started (no such entry, an archive entry, something already loaded,
// unreadable, or refused by the engine), with nothing held; -1: an unpacker failed, the
// packed bytes are still held until qz_unload.
int32_t qz_load_and_start(int32_t id);
// Detects the row of the loaded bytes and prepares it; 1 when prepared.
int32_t qz_prep_current(qz_file *file);
// Stops the engine (when started) and releases the loaded bytes.
void qz_unload();
// Runs a pending command, then renders frames (silence when the engine gives nothing).
// Returns 1 when the song has ended.
int32_t qz_render(int16_t *buffer, uint32_t frames);
// Queues a command for the next qz_render.
void qz_set_command(int32_t cmd, int32_t param);
// Answers a query (COMMAND_HAS_PREV to COMMAND_GET_MAX); 0 for anything else.
int32_t qz_ask_engine(int32_t cmd);
// The current row's information, or "System:" "No file active." when no row is current.
void qz_get_info(engine_info *info);

// For the engines: reads the named file beside the current one (or the member of the same
// archive), unpacked. 1 with a new heap block in *buffer, 0 when unreadable, -1 when an
// unpacker failed.
int32_t qz_load_companion(const char *name, uint8_t **buffer, uint64_t *length);

