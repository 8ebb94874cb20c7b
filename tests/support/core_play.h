// Playing files through the core as the player does, and fetching real files, for tests.
#pragma once
#include <string>

namespace qztest {

// Adds a file to the playlist, starts it through the core and renders blocks of 882 frames
// until the song ends (at most max_calls blocks). Checks that the file is added and started,
// that the first information row names system before and after playing, and that the song
// ended. Returns the number of render calls (0: not started). Leaves the core unloaded.
int play_through_core(const std::string &path, const char *system, int max_calls);

// Downloads a Debian package into a folder of its own and unpacks it; returns the folder the
// package was unpacked into, "" when it could not be fetched.
std::string fetch_package(const char *pkg);

}  // namespace qztest
