// Sound output: whole buffers of 16-bit stereo frames at the output rate (QZ_RATE), pulled from a fill
// callback and written to the first device that opens: "/dev/dsp", ALSA's "default"
// PCM, or a paced null device that drains in real time. QZ_AUDIO=null forces the
// null device.
#pragma once
#include <cstdint>

// Fill callback: renders frames stereo frames into buffer.
typedef void (*oss_fill_callback)(uint32_t frames, int16_t *buffer);

// A sound device as the pump sees it. free_bytes answers how many bytes can be
// written without blocking (negative on error); write writes bytes and returns
// the count written or a negative value.
struct oss_device {
  const char *name;
  int64_t (*free_bytes)();
  int64_t (*write)(const void *data, uint32_t bytes);
  void (*close)();
};

// Opens the output at rate frames per second. 1 when a real device opened, 0 when
// playback goes on through the null device.
int oss_open(int rate);
void oss_set_callback(oss_fill_callback callback);
void oss_set_frames(uint32_t frames);
uint32_t oss_get_frames();
// The output buffer (176400 bytes); the last buffer written is at its start.
int16_t *oss_get_buffer();
// Buffers written since the last oss_reset_buffer_count (wav_start).
uint64_t oss_get_buffer_count();
void oss_reset_buffer_count();
// Writes as many whole buffers as the device has room for (at most a bounded number
// per call, so a device that always has room cannot hold the caller).
void oss_pump();
// Name of the device in use ("none" before oss_open).
const char *oss_device_name();

// Buffers one pump call writes at most.
constexpr int OSS_MAX_BUFFERS_PER_PUMP = 16;

// ---- for tests ----------------------------------------------------------------
// Replaces the device (nullptr: no device); the sound-on state follows.
void oss_set_device(const oss_device *device);
// The null device: 32768 bytes of room drained at 176400 bytes per second by the
// clock below (monotonic nanoseconds unless a test installs another).
const oss_device *oss_null_device();
void oss_set_clock(uint64_t (*now_ns)());
