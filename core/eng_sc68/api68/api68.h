// The api68 player layer: one handle that attaches a disk, starts its tracks on the
// 68000 machine (chips by the track's hardware flags, memory, replay, init code) and
// renders one 68000 frame per replay tick into interleaved 16-bit stereo at its rate.
// Track changes are requested and carried out at the next processing step.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "cpu/m68k/emu68.h"
#include "eng_sc68/file/conf68.h"
#include "eng_sc68/file/sc68file.h"
#include "eng_sc68/file/support68.h"

// Status bits of api68_process (-1 = error, which has every bit set).
constexpr int API68_STATUS_IDLE = 0x02;
constexpr int API68_STATUS_CHANGE = 0x04;
constexpr int API68_STATUS_LOOP = 0x10;
constexpr int API68_STATUS_END = 0x20;

struct api68_handle {
  int32_t version;
  EMU68_state cpu;  // the state right after the core's init; its registers start tracks
  sc68_disk *disk;
  sc68_music_entry *music;
  int32_t track;
  int32_t requested_track;  // 0 none, -1 stop, n start track n
  int32_t requested_loop;   // -1 not given
  int32_t force_loop;       // -1 off
  int32_t force_track;      // 0 off
  uint32_t play_address;
  int32_t seek_target;  // ms, -1 none
  conf_table *config;
  uint32_t default_time;  // ms
  uint32_t length;        // ms of one loop
  uint32_t elapsed;       // ms in the current track
  uint32_t total_seconds, total_ms;
  uint32_t sampling_rate;
  uint32_t *mix_pointer;
  int32_t samples_left;
  uint32_t frame_samples;
  uint32_t frame_cycles;
  int32_t amiga_blend;
  uint32_t mixed_samples;
  uint32_t frame_count;
  uint32_t frames_per_loop;
  uint32_t loops_done;
  uint32_t loop_limit;  // 0 = for ever
  int32_t seek_speed;
  int32_t seek_speed_limit;
  // What the loop limit asks for (the next track, or -1: stop), carried out once the
  // samples of the frame that reached it are out; 0 none.
  int32_t pending_track;
};

typedef void (*api68_debug_fn)(uint32_t cookie, const char *format, va_list list);

struct api68_init_params {
  uint32_t sampling_rate;  // 0 = from the configuration
  heap68_alloc_fn alloc;
  heap68_free_fn free;
  const char *user_path, *shared_path, *music_path, *remote_music_path;
  api68_debug_fn debug;
  uint32_t debug_cookie;
  int argc;
  char **argv;
};

struct api68_music_info {
  int32_t track, track_count;
  const char *title, *author, *composer, *replay, *hardware;
  char time[12];
  uint8_t flags;  // bit 0 YM-2149, bit 1 STE, bit 2 Amiga
  uint32_t time_ms, start_ms, rate, load_address;
};

extern const char *const api68_hardware_names[8];

api68_handle *api68_init(api68_init_params *params);
void api68_shutdown(api68_handle *h);
int api68_load_mem(api68_handle *h, const void *data, int size);
int api68_load_url(api68_handle *h, const char *url);
int api68_load_stream(api68_handle *h, stream68 *is);
int api68_open(api68_handle *h, sc68_disk *disk);
void api68_close(api68_handle *h);
sc68_disk *api68_disk_load_mem(const void *data, int size);
sc68_disk *api68_disk_load_url(const char *url);
sc68_disk *api68_disk_load_stream(stream68 *is);
int api68_verify_mem(const void *data, int size);
int api68_verify_url(const char *url);
int api68_verify_stream(stream68 *is);
int api68_is_our_url(const char *url, const char *exts, int *is_local);
int api68_play(api68_handle *h, int track, int loop);
int api68_stop(api68_handle *h);
int api68_process(api68_handle *h, void *buffer, int n);
int api68_seek(api68_handle *h, int position, int *seeking);
int api68_get_info(api68_handle *h, api68_music_info *info, int track, const sc68_disk *disk);
int api68_track_count(api68_handle *h);
uint32_t api68_sampling_rate(api68_handle *h, uint32_t rate);
void api68_set_user_path(api68_handle *h, const char *path);
void api68_set_shared_path(api68_handle *h, const char *path);
void *api68_alloc(unsigned size);
void api68_free(void *block);
const char *api68_error();
void api68_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

int api68_config_load(api68_handle *h);
int api68_config_save(api68_handle *h);
void api68_config_apply(api68_handle *h);
void api68_config_update(api68_handle *h);
int api68_config_valid(api68_handle *h);
int api68_config_get(api68_handle *h, int *value, const char **text);
int api68_config_set(api68_handle *h, int index, const char *name, int value, const char *text);
int api68_config_idx(api68_handle *h, const char *name);
int api68_config_entry(api68_handle *h, int index, int *min, int *max, int *def);

// ---- track start ------------------------------------------------------------------
// ICE-packed data of a "sndh_ice" track is unpacked in C++ at the track start (true,
// the default) or by the replay's 68000 code (false: the exact path, for tests).
extern bool api68_native_ice;
// 0 nothing requested, 4 a track started, 0x24 playing stopped, -1 failure.
int apply_change_track(api68_handle *h);
// The 68000 memory the handle's machine runs on (kEmu68MemorySize + guard bytes).
uint8_t *api68_memory();

struct sc68_replay {
  const char *name;
  uint32_t size;
  const uint8_t *code;  // nullptr: not built in
};
// 53 rows and a terminator {nullptr, 0xFFFFFFFF, nullptr}.
extern const sc68_replay sc68_replay_table[54];
// The XBIOS handler placed at $600 and the "sndh_ice" replay.
constexpr uint32_t kXbiosStubAddress = 0x600;
constexpr uint32_t kXbiosStubSize = 308;
constexpr uint32_t kSndhIceSize = 424;
extern const uint8_t xbios_stub[kXbiosStubSize];
extern const uint8_t sndh_ice[kSndhIceSize];
