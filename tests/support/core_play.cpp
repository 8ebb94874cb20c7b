#include "support/core_play.h"
#include "core/engine.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

namespace qztest {

int play_through_core(const std::string &path, const char *system, int max_calls) {
  qz_init();
  static std::vector<int32_t> ids;
  ids.clear();
  qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  int calls = 0;
  int added = qz_add_file(path.c_str());
  EXPECT_EQ(added, 1) << path;
  EXPECT_FALSE(ids.empty()) << path;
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
  std::string cmd = "cd '" + dir + "' && timeout 120 apt-get download " + pkg +
                    " >/dev/null 2>&1 && for f in " + pkg + "_*.deb; do dpkg-deb -x \"$f\" x; done";
  if (run(cmd) != 0) return "";
  return dir + "/x";
}

}  // namespace qztest
