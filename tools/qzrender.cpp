// qzrender: renders a music file through the player's core without a window.
//   qzrender [-t SECONDS] [-s SONG] [-m ENTRY]... [-M MEMBER] [-i] FILE OUT.wav
// OUT.wav "-" writes no file. Exit 0 when the file started, 1 when it did not, 2 on bad usage.
#include "core/qz.h"
#include "core/channels.h"
#include "frontend/audio/wav.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static int usage() {
  fprintf(stderr, "usage: qzrender [-t SECONDS] [-s SONG] [-m ENTRY]... [-M MEMBER] [-i] FILE OUT.wav\n");
  return 2;
}

static std::vector<int32_t> added;
static void on_add_row(int32_t id, int32_t) { added.push_back(id); }

int main(int argc, char **argv) {
  double seconds = 10;
  long song = -1;
  std::vector<int> mutes;
  const char *member = nullptr;
  bool info = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    std::string opt = argv[i];
    auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
    const char *v;
    if (opt == "-t" && (v = value())) seconds = atof(v);
    else if (opt == "-s" && (v = value())) song = atol(v);
    else if (opt == "-m" && (v = value())) {
      int e = atoi(v);
      if (e < 0 || e >= CHANNEL_COUNT) return usage();
      mutes.push_back(e);
    } else if (opt == "-M" && (v = value())) member = v;
    else if (opt == "-i") info = true;
    else return usage();
  }
  if (argc - i != 2 || !(seconds >= 0)) return usage();
  const char *file = argv[i], *out = argv[i + 1];

  qz_init();
  qz_vgm_loop = 1;
  qz_gui_hooks hooks = {on_add_row, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);

  auto fail = []() {
    fprintf(stderr, "rendered 0.000 s, finished no, 0.0 x real time\n");
    return 1;
  };
  if (!qz_add_file(file) || added.empty()) return fail();

  // The entry to play: the plain file, or the named (default first) member of the archive.
  int32_t id = -1;
  for (int32_t a : added) {
    qz_file *f = list_get_by_id(a);
    if (!f || f->is_container) continue;
    if (!member || (f->parent && strcmp(f->path, member) == 0)) { id = a; break; }
  }
  if (id < 0) return fail();
  if (qz_load_and_start(id) != 1) return fail();

  if (song < 0) song = qz_ask_engine(COMMAND_GET_MIN);
  qz_set_command(COMMAND_JUMP, int32_t(song));
  for (int e : mutes) channel_enable[e].store(0);

  bool to_file = strcmp(out, "-") != 0;
  if (to_file) {
    wav_set_path(out);
    wav_set_logging(1);
    if (!wav_open()) {
      qz_unload();
      return fail();
    }
  }

  uint32_t frames = engine_frames();
  std::vector<int16_t> buf(size_t(frames) * 2);
  uint64_t total = 0, wanted = uint64_t(seconds * double(QZ_RATE) + 0.5);
  bool finished = false;
  auto t0 = std::chrono::steady_clock::now();
  while (total < wanted) {
    finished = qz_render(buf.data(), frames) != 0;
    if (to_file) wav_write(buf.data(), frames * 4);
    total += frames;
    if (finished) break;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  if (info) {
    engine_info inf;
    qz_get_info(&inf);
    for (int r = 0; r < 9 && inf.label[r][0]; r++) {
      if (!inf.value[r][0]) continue;
      // As the window shows it: the label (without its trailing blanks), then the value.
      std::string label = inf.label[r];
      while (!label.empty() && label.back() == ' ') label.pop_back();
      printf("%s %s\n", label.c_str(), inf.value[r]);
    }
  }
  qz_unload();
  if (to_file) wav_close();
  double secs = double(total) / double(QZ_RATE);
  fprintf(stderr, "rendered %.3f s, finished %s, %.1f x real time\n", secs, finished ? "yes" : "no",
          elapsed > 0 ? secs / elapsed : 0.0);
  return 0;
}
