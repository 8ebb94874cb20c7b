// The shared real files beside the clone (QZ_SHARED_DIR/fixtures): a test that needs one
// skips, naming the folder, when it is absent; with QZ_REQUIRE_FIXTURES=1 (as in CI) it fails.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace qztest {

inline std::string fixtures_dir() { return QZ_SHARED_DIR "/fixtures"; }

// True when path exists. Otherwise false, after a failure when QZ_REQUIRE_FIXTURES=1.
inline bool fixture_present(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  const char *req = getenv("QZ_REQUIRE_FIXTURES");
  EXPECT_FALSE(req && strcmp(req, "1") == 0) << "shared fixture missing: " << path;
  return false;
}

}  // namespace qztest

// Skips the test when the fixture at path is missing (fails instead under QZ_REQUIRE_FIXTURES=1).
#define QZ_NEED_FIXTURE(path)                                                                  \
  do {                                                                                        \
    if (!qztest::fixture_present(path))                                                       \
      GTEST_SKIP() << "shared fixture missing: " << (path) << " (the folder "                 \
                   << qztest::fixtures_dir() << " is not beside the clone)";                  \
  } while (0)
