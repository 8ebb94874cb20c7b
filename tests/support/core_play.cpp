/*
 * Drives the core from file to samples: a file is added to the playlist, started by its list id,
 * rendered block by block and unloaded. play_through_core does this for one whole song and checks
 * each stage, while CorePlayer keeps a song loaded between calls so that a test can render it in
 * portions. Both go through the same global core, so one song is handled at a time.
 */
#include "support/core_play.h"
#include "core/engine.h"
#include "core/list.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

namespace qztest {

int play_through_core(const std::string &path, const char *system, int max_calls) {
  qz_init();
  // Static because a lambda passed as a plain function pointer cannot capture locals; cleared so
  // that ids from an earlier call do not count.
  static std::vector<int32_t> ids;
  ids.clear();
  qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  int calls = 0;
  int added = qz_add_file(path.c_str());
  EXPECT_EQ(added, 1) << path;
  EXPECT_FALSE(ids.empty()) << path;
  // Starts nothing unless the add succeeded and reported an id, so ids.back() is never called on
  // an empty list.
  int32_t started = added == 1 && !ids.empty() ? qz_load_and_start(ids.back()) : 0;
  EXPECT_EQ(started, 1) << path;
  if (started == 1) {
    engine_info info;
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], system);
    int16_t buf[2 * 882];
    int finished = 0;
    while (calls < max_calls && !finished) {
      finished = qz_render(buf, 882);
      calls++;
    }
    EXPECT_TRUE(finished);
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], system) << "after the song ended";
  }
  qz_unload();
  qz_set_gui_hooks(nullptr);
  return calls;
}

std::string fetch_package(const char *pkg) {
  static std::string dir;
  if (dir.empty()) dir = temp_dir();
  // The glob stands in for the version in the downloaded file's name. The folder is reused by
  // later calls, so packages unpack into the same x tree.
  std::string cmd = "cd '" + dir + "' && timeout 120 apt-get download " + pkg +
                    " >/dev/null 2>&1 && for f in " + pkg + "_*.deb; do dpkg-deb -x \"$f\" x; done";
  if (run(cmd) != 0) return "";
  return dir + "/x";
}

CorePlayer::CorePlayer(const std::string &default_ext, uint32_t frames)
    : dir(temp_dir()), ext(default_ext), frames_per_call(frames) {
  qz_init();
}

CorePlayer::~CorePlayer() { stop(); }

void CorePlayer::stop() {
  // Unloads just what load() started, so repeated calls and the destructor do no harm.
  if (started) qz_unload();
  started = false;
}

std::string CorePlayer::put(const std::vector<uint8_t> &bytes, const std::string &name) {
  const std::string path = dir + "/" + name;
  write_file(path, bytes);
  return path;
}

bool CorePlayer::load(const std::vector<uint8_t> &bytes, const std::string &name) {
  stop();
  std::string file = name;
  // The counter keeps generated names distinct: ".cop" gives song0.cop, then an empty name gives
  // song1 plus the default extension.
  if (file.empty() || file[0] == '.') file = "song" + std::to_string(files++) + (file.empty() ? ext : file);
  const std::string path = put(bytes, file);
  if (qz_add_file(path.c_str()) != 1) return false;
  started = qz_load_and_start(list_last_id()) == 1;
  return started;
}

std::vector<int16_t> CorePlayer::frames(int n, bool *ended) {
  std::vector<int16_t> out, buf(size_t(frames_per_call) * 2);
  if (ended) *ended = false;
  for (int i = 0; i < n; i++) {
    const bool end = qz_render(buf.data(), frames_per_call) != 0;
    if (ended && end) *ended = true;
    // Rendering goes on after an end, so the result has a fixed size: 3 calls of 882 frames give
    // 5292 samples.
    EXPECT_TRUE(ended || !end);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

std::string CorePlayer::info(int row) {
  engine_info info{};
  qz_get_info(&info);
  return std::string(info.label[row]) + info.value[row];
}

}  // namespace qztest
