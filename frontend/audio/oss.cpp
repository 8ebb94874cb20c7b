// Sound output over a small device layer: OSS "/dev/dsp", ALSA "default", or a null
// device paced by the monotonic clock so songs still advance without a sound card.
#include "frontend/audio/oss.h"
#include "frontend/audio/wav.h"
#include "core/engine.h"
#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Keeps a sound device fed from a fill callback, choosing the first back end that opens and
// falling back to a clock-driven one that discards the sound. Opening selects the device and
// clears the callback, so the callback has to be set afterwards. Each pump asks the current device
// for its free room and, while a whole buffer fits, has the callback fill the shared output array,
// then passes it to the device and the WAV writer. The back ends share one table of function
// pointers and count in bytes, four to a stereo frame.
constexpr uint32_t OUTPUT_BYTES = QZ_RATE * 4;    // one second of 16-bit stereo
constexpr uint32_t NULL_ROOM = 32768;             // like four 8192-byte fragments
constexpr uint64_t NULL_BYTES_PER_SECOND = QZ_RATE * 4;
// 8192 frames of 4 bytes are 32768 bytes, the same depth as NULL_ROOM.
constexpr snd_pcm_uframes_t ALSA_LATENCY_FRAMES = 8192;

int16_t output[OUTPUT_BYTES / 2];
// 735 frames last a sixtieth of a second at 44100 Hz.
std::atomic<uint32_t> frames_per_buffer{735};
std::atomic<uint64_t> buffer_count{0};
std::atomic<oss_fill_callback> fill_callback{nullptr};
std::atomic<const oss_device *> device{nullptr};

// ---- OSS ------------------------------------------------------------------------

int dsp_fd = -1;

int64_t dsp_free() {
  audio_buf_info info;
  // A failure is reported as negative room, which ends the pump's loop.
  if (ioctl(dsp_fd, SNDCTL_DSP_GETOSPACE, &info) < 0) return -1;
  return info.bytes;
}
int64_t dsp_write(const void *data, uint32_t bytes) { return write(dsp_fd, data, bytes); }
void dsp_close() {
  if (dsp_fd >= 0) close(dsp_fd);
  dsp_fd = -1;
}
const oss_device dsp_device = {"/dev/dsp", dsp_free, dsp_write, dsp_close};

// Opens and sets up /dev/dsp exactly as the OSS interface wants it. A set-up that
// fails closes the device again, so the next back end can be tried.
bool dsp_open(int rate) {
  dsp_fd = open("/dev/dsp", O_WRONLY);
  if (dsp_fd < 0) {
    perror("/dev/dsp");
    return false;
  }
  int arg = 0;
  ioctl(dsp_fd, SNDCTL_DSP_RESET, 0);
  // The high half asks for 4 fragments and the low half for 2^13 = 8192 bytes each. OSS wants this
  // before the format, channel and speed calls.
  arg = 0x0004000d;
  if (ioctl(dsp_fd, SNDCTL_DSP_SETFRAGMENT, &arg) < 0) { perror("SNDCTL_DSP_SETFRAGMENT"); dsp_close(); return false; }
  arg = AFMT_S16_LE;
  if (ioctl(dsp_fd, SNDCTL_DSP_SETFMT, &arg) < 0) { perror("SNDCTL_DSP_SETFMT"); dsp_close(); return false; }
  arg = 1;
  if (ioctl(dsp_fd, SNDCTL_DSP_STEREO, &arg) < 0) { perror("SNDCTL_DSP_STEREO"); dsp_close(); return false; }
  arg = rate;
  if (ioctl(dsp_fd, SNDCTL_DSP_SPEED, &arg) < 0) { perror("SNDCTL_DSP_SPEED"); dsp_close(); return false; }
  ioctl(dsp_fd, SNDCTL_DSP_GETBLKSIZE, &arg);
  return true;
}

// ---- ALSA -----------------------------------------------------------------------

snd_pcm_t *pcm = nullptr;

// Swallows ALSA's own error messages; installed only while the device is being opened.
void alsa_quiet(const char *, int, const char *, int, const char *, ...) {}

int64_t alsa_free() {
  snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
  if (avail < 0) {
    // An underrun (or a suspend) is recovered; the device then has all its room again.
    if (snd_pcm_recover(pcm, int(avail), 1) < 0) return -1;
    avail = snd_pcm_avail_update(pcm);
    if (avail < 0) return -1;
  }
  // ALSA counts frames, while the device table counts bytes.
  return int64_t(avail) * 4;
}

// Returns the bytes accepted, which may be fewer than asked, or -1 if recovery fails before
// anything was taken. Bytes beyond the last whole frame are not written.
int64_t alsa_write(const void *data, uint32_t bytes) {
  snd_pcm_uframes_t frames = bytes / 4;
  const char *p = static_cast<const char *>(data);
  int64_t done = 0;
  while (frames > 0) {
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, frames);
    // The device is open in non-blocking mode, so this means its buffer is full; the rest is left
    // unwritten instead of waiting.
    if (n == -EAGAIN) break;
    if (n < 0) {
      if (snd_pcm_recover(pcm, int(n), 1) < 0) return done ? done : -1;
      // After a successful recovery the same frames are tried again, as neither p nor frames has
      // moved.
      continue;
    }
    frames -= snd_pcm_uframes_t(n);
    p += n * 4;
    done += n * 4;
  }
  return done;
}

void alsa_close() {
  if (pcm) snd_pcm_close(pcm);
  pcm = nullptr;
}
const oss_device alsa_device = {"alsa", alsa_free, alsa_write, alsa_close};

bool alsa_open(int rate) {
  snd_lib_error_set_handler(alsa_quiet);
  bool ok = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) == 0;
  if (ok) {
    // ALSA wants the buffer depth in microseconds: at 44100 Hz, 8192 frames make 185759.
    unsigned latency_us = unsigned(uint64_t(ALSA_LATENCY_FRAMES) * 1000000 / unsigned(rate));
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                           unsigned(rate), 1, latency_us) < 0) {
      alsa_close();
      ok = false;
    }
  } else {
    pcm = nullptr;
  }
  snd_lib_error_set_handler(nullptr);
  return ok;
}

// ---- null device ------------------------------------------------------------------

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

std::atomic<uint64_t (*)()> null_clock{monotonic_ns};
uint64_t null_level = 0;      // bytes still "playing"
uint64_t null_last = 0;       // clock at the last drain
uint64_t null_carry = 0;      // drained bytes × 1e9 not yet taken
bool null_started = false;

// Lowers the level by what a real device would have played since the last call. At 176400 bytes
// per second, 10 ms drains 1764 bytes. The first call only notes the time, since there is no
// earlier moment to measure from.
void null_drain() {
  uint64_t now = null_clock.load()();
  if (!null_started) {
    null_started = true;
    null_last = now;
    return;
  }
  // A clock that steps back counts as no time passed, instead of a huge unsigned difference.
  uint64_t elapsed = now > null_last ? now - null_last : 0;
  null_last = now;
  null_carry += elapsed * NULL_BYTES_PER_SECOND;
  uint64_t drained = null_carry / 1000000000ull;
  // The remainder is kept because frequent polls may each be worth less than a byte; dropping it
  // would make playback run slow.
  null_carry %= 1000000000ull;
  if (drained >= null_level) {
    null_level = 0;
    null_carry = 0;   // an idle device does not bank time
  } else {
    null_level -= drained;
  }
}

int64_t null_free() {
  null_drain();
  // Cannot go negative, because null_write never raises the level above NULL_ROOM.
  return int64_t(NULL_ROOM - null_level);
}
int64_t null_write(const void *, uint32_t bytes) {
  null_drain();
  uint64_t room = NULL_ROOM - null_level;
  uint64_t n = bytes < room ? bytes : room;
  null_level += n;
  return int64_t(n);
}
// Clearing null_started makes the next drain take a fresh starting time, so time spent closed is
// not counted.
void null_close() {
  null_level = 0;
  null_carry = 0;
  null_started = false;
}
const oss_device null_dev = {"null", null_free, null_write, null_close};

bool null_forced() {
  const char *v = getenv("QZ_AUDIO");
  return v && strcmp(v, "null") == 0;
}

}  // namespace

// Returns 1 for a real device and 0 for the null one, which is still usable. A rate of zero or
// less becomes QZ_RATE.
int oss_open(int rate) {
  // The pointer is cleared before closing, so a pump that starts meanwhile finds no device.
  const oss_device *old = device.exchange(nullptr);
  if (old && old->close) old->close();
  memset(output, 0, sizeof(output));
  fill_callback = nullptr;
  if (rate <= 0) rate = int(QZ_RATE);
  if (!null_forced()) {
    if (dsp_open(rate)) { device = &dsp_device; return 1; }
    if (alsa_open(rate)) { device = &alsa_device; return 1; }
    printf("ERROR: unable to open soundcard.  Aborting.\n");
    printf("No sound device: playback goes on silently.\n");
  }
  null_close();
  device = &null_dev;
  return 0;
}

void oss_set_callback(oss_fill_callback callback) {
  // Null is reported but still stored; the pump then skips the fill and sends the buffer as it
  // stands.
  if (!callback) printf("ERROR: NULL CALLBACK!\n");
  fill_callback = callback;
}

void oss_set_frames(uint32_t frames) {
  if (frames == 0) frames = 1;
  // The output array holds OUTPUT_BYTES / 4 frames, so a larger request would let the callback
  // write past its end.
  if (frames > OUTPUT_BYTES / 4) frames = OUTPUT_BYTES / 4;
  frames_per_buffer = frames;
}
uint32_t oss_get_frames() { return frames_per_buffer; }
int16_t *oss_get_buffer() { return output; }
uint64_t oss_get_buffer_count() { return buffer_count.load(std::memory_order_relaxed); }
void oss_reset_buffer_count() { buffer_count.store(0, std::memory_order_relaxed); }
const char *oss_device_name() {
  const oss_device *d = device.load();
  return d ? d->name : "none";
}

// Meant to be called repeatedly: each call sends as many whole buffers as fit, up to
// OSS_MAX_BUFFERS_PER_PUMP, so one call cannot keep the caller indefinitely.
void oss_pump() {
  const oss_device *dev = device.load();
  if (dev) {
    int64_t room = dev->free_bytes();
    for (int n = 0; n < OSS_MAX_BUFFERS_PER_PUMP; n++) {
      // Read again for each buffer, so a new size takes effect from the next one.
      uint32_t frames = frames_per_buffer.load(std::memory_order_relaxed);
      uint32_t bytes = frames * 4;
      if (room < int64_t(bytes)) break;
      oss_fill_callback cb = fill_callback.load();
      if (cb) cb(frames, output);
      buffer_count.fetch_add(1, std::memory_order_relaxed);
      dev->write(output, bytes);   // a failed write is ignored
      // Gets the full buffer whatever the device accepted, so the recording does not depend on the
      // sound card.
      wav_write(output, bytes);
      room = dev->free_bytes();
    }
  }
  // A short sleep, taken even without a device, keeps a loop around the pump from spinning.
  usleep(50);
}

// The previous device is not closed here, unlike in oss_open; with null the pump only sleeps.
void oss_set_device(const oss_device *d) { device = d; }
const oss_device *oss_null_device() { return &null_dev; }
void oss_set_clock(uint64_t (*now_ns)()) {
  null_clock = now_ns ? now_ns : monotonic_ns;
  // Times from two clocks cannot be compared, so the null device starts afresh with the new one.
  null_close();
}
