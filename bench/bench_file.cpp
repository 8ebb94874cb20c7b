// Speed on a given file: bench_file FILE [SECONDS] [SONG]
// Loads FILE through the player's core as the window does, renders SECONDS (120) of its song
// SONG (the engine's first) and prints "FILE: X x real time" with the start's and the slowest
// gen call's processor time and a checksum of every sample rendered (FNV-1a over the 16-bit
// samples), so that a change of speed can be checked to leave the sound as it was.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/channels.h"
#include "core/qz.h"

namespace {

std::vector<int32_t> added;
void on_add_row(int32_t id, int32_t) { added.push_back(id); }

double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_file FILE [SECONDS] [SONG]\n");
    return 2;
  }
  const char *file = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 120;
  long song = argc > 3 ? std::atol(argv[3]) : -1;
  if (!(seconds > 0)) seconds = 120;

  qz_init();
  qz_vgm_loop = 1;
  qz_gui_hooks hooks = {on_add_row, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  channel_enable_all();

  auto wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_now();
  if (!qz_add_file(file) || added.empty()) {
    std::fprintf(stderr, "%s: not added\n", file);
    return 1;
  }
  int32_t id = -1;
  for (int32_t a : added) {
    qz_file *f = list_get_by_id(a);
    if (f && !f->is_container) { id = a; break; }
  }
  if (id < 0 || qz_load_and_start(id) != 1) {
    std::fprintf(stderr, "%s: did not start\n", file);
    return 1;
  }
  if (song < 0) song = qz_ask_engine(COMMAND_GET_MIN);
  qz_set_command(COMMAND_JUMP, int32_t(song));
  double start_cpu = cpu_now() - cpu0;

  uint32_t frames = engine_frames();
  std::vector<int16_t> buf(size_t(frames) * 2);
  uint64_t total = 0, wanted = uint64_t(seconds * double(QZ_RATE) + 0.5);
  uint64_t check = 1469598103934665603ull;
  double slowest = 0;
  bool finished = false;
  while (total < wanted && !finished) {
    double c = cpu_now();
    finished = qz_render(buf.data(), frames) != 0;
    double d = cpu_now() - c;
    if (d > slowest) slowest = d;
    for (int16_t v : buf) check = (check ^ uint16_t(v)) * 1099511628211ull;
    total += frames;
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  double cpu = cpu_now() - cpu0;
  qz_unload();
  double secs = double(total) / double(QZ_RATE);
  const char *name = std::strrchr(file, '/') ? std::strrchr(file, '/') + 1 : file;
  std::printf("%s: %.1f x real time (%.1f x of processor time; %.2f s rendered%s; start %.1f ms, "
              "slowest gen %.2f ms; checksum %016llx)\n",
              name, wall > 0 ? secs / wall : 0.0, cpu > 0 ? secs / cpu : 0.0, secs,
              finished ? ", song ended" : "", start_cpu * 1e3, slowest * 1e3,
              (unsigned long long)check);
  return 0;
}
