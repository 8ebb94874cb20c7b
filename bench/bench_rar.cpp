// RAR decoding throughput (MB of output per second) for the 2.9 LZ, PPMd and filter
// archives of the shared fixtures, beside unar extracting the same archive in this run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace {

// Seconds from an arbitrary starting point on a clock that never runs backwards, so just the
// difference of two calls has a meaning.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Extracts every member once; returns the bytes produced.
uint64_t extract_all(const std::string &path) {
  archive_member *h = nullptr;
  uint64_t total = 0;
  urarlib_list_members(path.c_str(), &h);
  for (archive_member *m = h; m; m = m->next) {
    uint8_t *buf = nullptr;
    uint64_t size = 0;
    // A member that fails to decode adds nothing, so a wholly unreadable archive returns 0. After
    // a success the buffer must be freed here.
    if (urarlib_get(&buf, &size, m->name, path.c_str(), nullptr)) {
      total += size;
      free(buf);
    }
  }
  archive_free_members(h);
  return total;
}

// Returns -1 when there is no figure to give: unar is absent, the temporary directory can't be
// made or removed, or the first run fails.
double unar_rate(const std::string &path, uint64_t bytes_per_run) {
  if (system("command -v unar >/dev/null 2>&1") != 0) return -1;
  char dir[] = "/tmp/qzbenchrarXXXXXX";
  if (!mkdtemp(dir)) return -1;
  std::string cmd = "unar -q -f -D -o '" + std::string(dir) + "' '" + path + "' >/dev/null 2>&1";
  int runs = 0;
  double t0 = now();
  // At least 5 runs, then more until 3 s have passed or 200 are done; -f lets later runs overwrite
  // the files of earlier ones.
  while (runs < 200 && (runs < 5 || now() - t0 < 3.0)) {
    if (system(cmd.c_str()) != 0) break;
    runs++;
  }
  // Read before the clean-up, so deleting the files isn't counted.
  double t = now() - t0;
  if (system(("rm -rf '" + std::string(dir) + "'").c_str()) != 0) return -1;
  return runs ? bytes_per_run * (double)runs / t / 1e6 : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : QZ_SHARED_DIR "/fixtures/rar";
  struct item {
    const char *name, *file;
  } items[] = {
      {"rar29_lz", "test_read_format_rar_compress_normal.rar"},
      {"rar29_ppmd", "test_read_format_rar_compress_best.rar"},
      {"rar29_filters_e8e9_delta", "test_read_format_rar_filter.rar"},
      {"rar29_audio_ppmd", "BoatModernEnglish-audio-text-unpack30.rar"},
      {"rar20_audio", "BoatModernEnglish-audio-text-unpack20.rar"},
      {"rar15", "Rar15.rar"},
  };
  for (const auto &it : items) {
    std::string path = dir + "/" + it.file;
    uint64_t per_run = extract_all(path);
    // Zero must skip the archive: the timed loop below adds up output until 100 MB and would never
    // end.
    if (!per_run) {
      printf("%s: archive not readable (%s)\n", it.name, path.c_str());
      continue;
    }
    // Whole passes are timed: an archive giving 30 MB runs 4 times, and the rate is taken from 120
    // MB.
    uint64_t total = 0;
    double t0 = now();
    while (total < 100000000ull) total += extract_all(path);
    double t = now() - t0;
    double rate = total / t / 1e6;
    double u = unar_rate(path, per_run);
    if (u > 0)
      printf("%s: %.1f MB/s (unar on the same archive: %.1f MB/s, including its start-up)\n", it.name, rate, u);
    else
      printf("%s: %.1f MB/s (unar not available)\n", it.name, rate);
  }
  return 0;
}
