// The MDX sequence driver: a 68000-style register machine whose 32 services load MDX and
// PDX data and control playback, and whose sequencer runs from the OPM timer-B interrupt
// of the X68000 sound board.
//
// A registers are pointer-wide: they carry the caller's buffer addresses unchanged.
// Sound addresses given to the board are offsets into the driver's PDX area.
#pragma once
#include <cstdint>

struct mxdrv_regs {
  uint32_t d[8];
  uintptr_t a[8];
};

// Starts the driver (0, 1 when an area cannot be taken, 10097..10099 on board errors).
int32_t mxdrv_start(int32_t rate, int32_t p1, int32_t p2, int32_t p3, uint32_t mdx_size,
                    uint32_t pdx_size, int32_t mode);
void mxdrv_end();
void mxdrv_call(mxdrv_regs *regs);
// Work areas: 0 tracks 1-9, 1 tracks 10-16, 2 global work, 3 key flags, 4 OPM image,
// 5 PCM8 flag byte, 6 version text, 7 user-hook slot; anything else: nullptr.
void *mxdrv_get_work(int32_t index);
void mxdrv_play(const uint8_t *mdx, uint32_t mdx_len, const uint8_t *pdx, uint32_t pdx_len);
uint32_t mxdrv_total_volume(uint32_t v);
int32_t mxdrv_get_pcm(int16_t *buffer, uint32_t frames);
void mxdrv_opm_interrupt();

// The end check (a user hook): done when the song-length cap is reached, the song has
// finished or ended, or its loop count reaches the limit (with the fade flag: a fade-out
// at speed 19 starts there once, and the song is done when the fade has finished it).
void mxdrv_end_check();
// Runs the loaded song silently (all tracks masked, no rendering) from its start until
// `ms` milliseconds of song time or the end check; then playback goes on from there.
void mxdrv_run_until(uint32_t ms, uint16_t loop_limit, bool fade);
// Loads a song and measures its length in milliseconds (+ 2000) with the OPM output off:
// register writes reach only the register image and PCM8 calls do nothing.
uint32_t mxdrv_measure(const uint8_t *mdx, uint32_t mdx_len, const uint8_t *pdx,
                       uint32_t pdx_len, uint16_t loop_limit, bool fade);
// ADPCM output of `length` bytes at a sound address (an offset from the DMA memory base);
// outputs longer than 0xFF00 bytes go out in blocks chained from the DMA end handler.
void mxdrv_adpcm_out(uint32_t address, uint32_t mode, uint32_t length);
// 0 idle, 2 a transfer is running.
uint8_t mxdrv_adpcm_state();

// Inspection for tests: the track record fields a listener's checks need.
struct MxdrvTrackView {
  uint32_t pos;
  uint8_t flags_a, flags_b, duration, gate, volume;
  uint16_t pitch;
  bool parked;
};
MxdrvTrackView mxdrv_track_view(int track);
struct MxdrvStatusView {
  uint16_t tick_counter, alive, loop_mask, loop_count;
  uint8_t play_state, finished, tempo, fade_level, pcm8_active, list_active;
  uint32_t error_code, elapsed;
};
MxdrvStatusView mxdrv_status_view();
// The driver's random generator (seed 0x1234 at program start, never reset).
int16_t mxdrv_random();
