// The SC68 file layer: SC68 chunk files and SNDH programs (either may be ICE-packed)
// read into a self-contained disk of 1 to 99 tracks, and SC68 files written back.
//
// SC68: a 56-byte header text "SC68 Music-file / ..." (its author text varies; a
// 12-byte lead-in or a shorter "SC68..." text with its zero byte are taken too), then
// the base chunk "SC68" whose chunks are "SC" + two letters + a little-endian u32 size
// + data. The base chunk's size counts the chunks after it (files in use) or those
// and its own 8 bytes (as once written); both load.
// SNDH: 68000 code with three entry branches; "SNDH" and the tags follow them, up to
// "HDNS".
#pragma once
#include <cstdint>

#include "eng_sc68/file/stream68.h"

constexpr int kSc68MaxTracks = 99;

// Hardware flags of a track.
constexpr uint32_t kSc68HwYm = 1, kSc68HwSte = 2, kSc68HwAmiga = 4;

struct sc68_music_entry {
  uint32_t d0;
  uint32_t load_address;
  uint32_t replay_rate;  // Hz
  uint32_t start;        // ms from the disk's start
  uint32_t time;         // ms
  uint32_t frames;
  uint32_t loops;
  uint32_t track_number;
  uint32_t hardware;
  const char *name;
  const char *author;
  const char *composer;
  const char *replay;  // external replay name, or nullptr
  uint32_t data_size;
  const uint8_t *data;
};

// One heap68 block; every text and data pointer points into its own file data (or at a
// constant text). Release with heap68_free.
struct sc68_disk {
  int32_t default_track;  // 0-based
  int32_t track_count;
  uint32_t total_time;  // ms
  uint32_t hardware;
  const char *name;
  sc68_music_entry tracks[kSc68MaxTracks];
  uint32_t data_size;  // bytes of file data, zero bytes after them not counted
  uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// The 56-byte header (55 characters and their zero byte) and the 12-byte lead-in.
extern const char kSc68Header[56];
extern const uint8_t kSc68LeadIn[12];

// Header kinds: SC68 = the base chunk's content size (>= 0), else these.
constexpr int32_t kSc68KindGzip = -0x677A6970;
constexpr int32_t kSc68KindIce = -0x69636521;
constexpr int32_t kSc68KindSndh = -0x534E4448;

// ICE layers unpacked inside each other at most.
constexpr int kSc68IceDepth = 4;

int32_t SC68file_read_header(stream68 *is);
sc68_disk *SC68file_load(stream68 *is);
sc68_disk *SC68file_load_mem(const void *data, int size);
sc68_disk *SC68file_load_url(const char *url);
int SC68file_verify(stream68 *is);
int SC68file_verify_mem(const void *data, int size);
int SC68file_verify_url(const char *url);
int SC68file_is_our_url(const char *url, const char *exts, int *is_local);
int SC68file_save(stream68 *os, const sc68_disk *disk, int flags);
int SC68file_save_mem(void *buffer, int size, const sc68_disk *disk, int flags);
int SC68file_save_url(const char *url, const sc68_disk *disk, int flags);
int SC68file_write_chunk(stream68 *os, const char *id, const void *data, int size);

int gzip_is_magic(const void *bytes);
void *gzip_load(const char *name, int *size);

// Unpacks a whole ICE stream into a heap68 block of U bytes; nullptr (size 0) on failure.
void *ice_load(stream68 *is, int *size);
void *ice_load_file(const char *path, int *size);
