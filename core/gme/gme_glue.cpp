#include "gme/gme_glue.h"
#include "archive/data_reader.h"
#include "base.h"
#include "channels.h"
#include "engine.h"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Requests to the player's process: three 32-bit words (what, and two values).
enum : int32_t { kStartTrack = 1, kPlay = 2 };
constexpr uint32_t kMaxSamples = 1u << 20;  // per play request
// How long a play request may take before the process counts as hung: far above what any
// machine needs for one buffer (well under a millisecond), so only a program stuck for
// good reaches it.
constexpr int kReplyCeilingMs = 20000;

bool send_all(int fd, const void *data, size_t n) {
  const char *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Reads n bytes; waits at most ceiling_ms for each piece (-1: for ever).
bool recv_all(int fd, void *data, size_t n, int ceiling_ms) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    pollfd pf = {fd, POLLIN, 0};
    int r = poll(&pf, 1, ceiling_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The player's process: runs requests until the socket closes.
[[noreturn]] void serve(Music_Emu *emu, int fd) {
  std::vector<int16_t> samples;
  for (;;) {
    int32_t req[3];
    if (!recv_all(fd, req, sizeof(req), -1)) _exit(0);
    if (req[0] == kStartTrack) {
      gme_start_track(emu, req[1]);
    } else if (req[0] == kPlay) {
      uint32_t n = uint32_t(req[2]);
      if (n > kMaxSamples) _exit(1);
      samples.resize(n);
      gme_mute_voices(emu, req[1]);
      gme_play(emu, int(n), samples.data());
      if (!send_all(fd, samples.data(), size_t(n) * 2)) _exit(0);
    } else {
      _exit(1);
    }
  }
}

void end_child(gme_song &song) {
  if (song.socket >= 0) close(song.socket);
  song.socket = -1;
  if (song.child > 0) {
    kill(song.child, SIGKILL);
    while (waitpid(song.child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  song.child = -1;
}

void lose_child(gme_song &song) {
  end_child(song);
  song.dead = true;
  char line[160];
  snprintf(line, sizeof(line), "%s: the file's program stopped the emulation; the song ends here.", song.name);
  qz_warning(line);
}

}  // namespace

int32_t gme_song_create(gme_song &song, gme_type_t type, const char *name) {
  // The previous file is always stopped first.
  if (song.emu) {
    fprintf(stderr, "%s:%d: %s: Assertion `emu == __null' failed.\n", __FILE__, __LINE__, __func__);
    abort();
  }
  song.name = name;
  song.dead = false;
  song.emu = gme_new_emu(type, int(QZ_RATE));
  if (!song.emu) return 0;
  gme_set_autoload_playback_limit(song.emu, 0);
  gme_ignore_silence(song.emu, 1);
  return 1;
}

void gme_song_delete(gme_song &song) {
  end_child(song);
  if (song.emu) gme_delete(song.emu);
  song.emu = nullptr;
}

static gme_err_t read_from_reader(void *context, void *out, int count) {
  return static_cast<Mem_File_Reader *>(context)->read(out, count);
}

int32_t gme_song_load(gme_song &song, Mem_File_Reader &reader, long length) {
  if (reader.seek(0)) return 0;
  return gme_load_custom(song.emu, read_from_reader, length, &reader) ? 0 : 1;
}

int32_t gme_song_start(gme_song &song, uint8_t *header, long header_size, uint8_t *bytes, uint32_t length) {
  Mem_File_Reader reader(bytes, long(length));
  song.current = 0;
  memset(header, 0, size_t(header_size));
  if (reader.read(header, header_size) || !gme_song_load(song, reader, long(length))) {
    gme_song_delete(song);
    return 0;
  }
  return gme_song_begin(song);
}

int32_t gme_song_begin(gme_song &song) {
  end_child(song);
  song.dead = false;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    gme_song_delete(song);
    return 0;
  }
  fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid == 0) {
    // Only the socket is kept open besides the standard streams (no sound device or
    // display connection stays held by this process), and a crash leaves no core file.
    int fd = fds[1];
    if (fd != 3) {
      if (dup2(fd, 3) < 0) _exit(1);
      fd = 3;
    }
    close_range(4, ~0u, 0);
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // A fault ends this process at once: handlers inherited from the player (a sanitizer's
    // or a fuzzer's) would report the library's crash as the player's.
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) signal(sig, SIG_DFL);
    serve(song.emu, fd);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    gme_song_delete(song);
    return 0;
  }
  song.socket = fds[0];
  song.child = pid;
  gme_song_start_track(song, 0);
  return 1;
}

void gme_song_start_track(gme_song &song, int track) {
  if (song.dead || song.socket < 0) return;
  int32_t req[3] = {kStartTrack, track, 0};
  if (!send_all(song.socket, req, sizeof(req))) lose_child(song);
}

void gme_song_play(gme_song &song, int mute_mask, int16_t *buffer, uint32_t frames) {
  memset(buffer, 0, size_t(frames) * 4);
  if (!song.dead && song.socket >= 0) {
    for (uint32_t done = 0; done < frames && !song.dead;) {
      uint32_t n = frames - done < kMaxSamples / 2 ? frames - done : kMaxSamples / 2;
      int32_t req[3] = {kPlay, mute_mask, int32_t(n * 2)};
      if (!send_all(song.socket, req, sizeof(req)) ||
          !recv_all(song.socket, buffer + 2 * size_t(done), size_t(n) * 4, kReplyCeilingMs)) {
        memset(buffer, 0, size_t(frames) * 4);
        lose_child(song);
        break;
      }
      done += n;
    }
  }
  if (song.dead) song_finished = 1;
}

int32_t gme_song_command(gme_song &song, int32_t count, int32_t cmd, int32_t param) {
  switch (cmd) {
    case COMMAND_PREV:
      if (song.current <= 0) return 0;
      gme_song_start_track(song, --song.current);
      return 1;
    case COMMAND_NEXT:
      if (song.current + 1 >= count) return 0;
      gme_song_start_track(song, ++song.current);
      return 1;
    case COMMAND_RESTART:
      gme_song_start_track(song, song.current);
      return 1;
    case COMMAND_HAS_PREV: return song.current > 0;
    case COMMAND_HAS_NEXT: return song.current + 1 < count;
    case COMMAND_GET_MIN: return 0;
    case COMMAND_GET_MAX: return count - 1;
    case COMMAND_JUMP:
      if (param < 0 || param >= count) return 0;
      song.current = param;
      gme_song_start_track(song, param);
      return 1;
    default: return 0;
  }
}

int gme_song_mute_mask(int first, int voices) {
  int mask = 0;
  for (int i = 0; i < voices; i++)
    if (!channel_on(first + i)) mask |= 1 << i;
  return mask;
}

void gme_song_fill_info(engine_info *info, int32_t current, int32_t count, const char *title_label,
                        const char *title, const char *artist, const char *copyright, uint16_t load,
                        uint16_t init, uint16_t play) {
  engine_info_row(info, 1, "Song: ", "%i/%i", current + 1, count);
  engine_info_row(info, 2, title_label, "%.32s", title);
  engine_info_row(info, 3, "Artist: ", "%.32s", artist);
  engine_info_row(info, 4, "Copyright: ", "%.32s", copyright);
  engine_info_row(info, 5, "Load: ", "0x%.4X", unsigned(load));
  engine_info_row(info, 6, "Init: ", "0x%.4X", unsigned(init));
  engine_info_row(info, 7, "Play: ", "0x%.4X", unsigned(play));
}
