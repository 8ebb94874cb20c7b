// WAV recorder. Open, append and close are serialised by the recorder's own lock,
// so the audio thread may append while the GTK thread starts or finishes a file.
#include "frontend/audio/wav.h"
#include "frontend/audio/oss.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

static std::mutex wav_lock;
static FILE *wav_file = nullptr;
static int wav_logging = 0;
static std::string wav_path;
static uint64_t wav_data_bytes = 0;

// The data size field is 32 bits: a recording stops before it would overflow.
static const uint64_t WAV_MAX_DATA = 0xFFFFFFFFull - 44;

static void put_le32(FILE *f, uint32_t v) {
  unsigned char b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  fwrite(b, 1, 4, f);
}

static void finish_locked() {
  if (!wav_file) return;
  fflush(wav_file);
  long size = ftell(wav_file);
  if (size >= 44) {
    fseek(wav_file, 4, SEEK_SET);
    put_le32(wav_file, uint32_t(size - 8));
    fseek(wav_file, 40, SEEK_SET);
    put_le32(wav_file, uint32_t(size - 44));
  }
  fclose(wav_file);
  wav_file = nullptr;
}

void wav_set_path(const char *path) {
  std::lock_guard<std::mutex> g(wav_lock);
  wav_path = path ? path : "";
}

void wav_set_logging(int flag) {
  std::lock_guard<std::mutex> g(wav_lock);
  wav_logging = flag;
  finish_locked();
}

int wav_open() {
  std::lock_guard<std::mutex> g(wav_lock);
  if (!wav_logging) return 0;
  finish_locked();
  FILE *f = fopen(wav_path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "Cannot record to %s: %s\n", wav_path.c_str(), strerror(errno));
    return 0;
  }
  // Written out in pieces of 64 KB rather than one call per block of samples (the file
  // before is always closed first, so one buffer serves them all).
  static char buffer[1 << 16];
  setvbuf(f, buffer, _IOFBF, sizeof(buffer));
  static const unsigned char header[44] = {
    'R', 'I', 'F', 'F', ' ', ' ', ' ', ' ', 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
    16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,
    4, 0, 16, 0, 'd', 'a', 't', 'a', ' ', ' ', ' ', ' '};
  fwrite(header, 1, sizeof(header), f);
  fflush(f);
  wav_file = f;
  wav_data_bytes = 0;
  return 1;
}

int wav_start() {
  int opened = wav_open();
  oss_reset_buffer_count();
  return opened;
}

void wav_write(const int16_t *data, uint32_t bytes) {
  std::lock_guard<std::mutex> g(wav_lock);
  if (!wav_file) return;
  uint32_t samples = bytes / 2;
  if (wav_data_bytes + uint64_t(samples) * 2 > WAV_MAX_DATA) {
    fprintf(stderr, "Recording stopped: the WAV file reached its 4 GiB limit.\n");
    finish_locked();
    return;
  }
  // Samples are stored little-endian, as the machine holds them.
  fwrite(data, 2, samples, wav_file);
  wav_data_bytes += uint64_t(samples) * 2;
}

void wav_finish() {
  std::lock_guard<std::mutex> g(wav_lock);
  finish_locked();
}

void wav_close() { wav_finish(); }

int wav_is_recording() {
  std::lock_guard<std::mutex> g(wav_lock);
  return wav_file != nullptr;
}
