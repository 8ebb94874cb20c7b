// Playing files through the core as the player does, and fetching real files, for tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// Adds a file to the playlist, starts it through the core and renders blocks of 882 frames
// until the song ends (at most max_calls blocks). Checks that the file is added and started,
// that the first information row names system before and after playing, and that the song
// ended. Returns the number of render calls (0: not started). Leaves the core unloaded.
int play_through_core(const std::string &path, const char *system, int max_calls);

// Downloads a Debian package into a folder of its own and unpacks it; returns the folder the
// package was unpacked into, "" when it could not be fetched.
std::string fetch_package(const char *pkg);

// A song played through the core as the window plays it: each load writes the bytes to a
// file of a scratch folder, adds it to the playlist and starts it.
struct CorePlayer {
  explicit CorePlayer(const std::string &default_ext, uint32_t frames_per_call);
  ~CorePlayer();
  CorePlayer(const CorePlayer &) = delete;
  CorePlayer &operator=(const CorePlayer &) = delete;

  void stop();
  // Writes bytes to the scratch folder under name; returns the path.
  std::string put(const std::vector<uint8_t> &bytes, const std::string &name);
  // Adds and starts the bytes as a file named name, or songN with the extension name gives
  // (".cop"), or songN with the default extension when name is empty. False when refused.
  bool load(const std::vector<uint8_t> &bytes, const std::string &name = "");
  // Renders n calls; *ended is set when the core saw the song end (without ended, a song
  // end is a test failure).
  std::vector<int16_t> frames(int n, bool *ended = nullptr);
  // Label and value of an information row.
  std::string info(int row);

  std::string dir;
  std::string ext;
  uint32_t frames_per_call;
  int files = 0;
  bool started = false;
};

}  // namespace qztest
