// Speed of the SNDH/SC68 engine: in-memory files through the engine entry points, 300 s
// of audio each, and the ICE depacker. Prints "NAME: X x real time" and "ice-depack: N MB/s".
//   sndh-timer  an SNDH whose MFP timer A interrupts 3200 times a second (set through XBIOS)
//   sc68-paula  an SC68 track on two Paula voices
// Then the work of every file of the shared folder's sndh/ and sc68/ (and of the files
// named on the command line): 68000 instructions of the start and of the largest gen
// call, the CPU time of the start and of the slowest gen call, and the speed over up to
// 120 s of audio:
//   FILE: start N instr T ms, gen max N instr T ms, X x real time
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "archive/ice.h"
#include "cpu/m68k/emu68.h"
#include "eng_sc68/sc68.h"
#include "engine.h"
#include "tests/sc68_fixtures.h"

namespace {

constexpr int kSeconds = 300;
volatile int32_t g_sink;

double engine_run(sc68fx::Bytes file) {
  if (sc68_start(file.data(), uint32_t(file.size())) != 1) return 0;
  std::vector<int16_t> buf(2 * 882);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kSeconds * 50; ++i) {
    sc68_gen(buf.data(), 882);
    g_sink = g_sink + buf[i % 1764];
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sc68_stop();
  return kSeconds / s;
}

double ice_run() {
  std::mt19937 rng(1);
  sc68fx::Bytes data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(rng() % 7 == 0 ? rng() : i / 64);
  sc68fx::Bytes packed = sc68fx::ice_pack(data);
  sc68fx::Bytes out(data.size());
  const int rounds = 40;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    if (ice_depack(out.data(), packed.data())) return 0;
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (out != data) return 0;
  return rounds * double(data.size()) / (1 << 20) / s;
}

double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

sc68fx::Bytes read_file(const std::string &path) {
  sc68fx::Bytes b;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
  }
  return b;
}

void file_work(const std::string &path) {
  sc68fx::Bytes file = read_file(path);
  std::string name = path.substr(path.rfind('/') + 1);
  uint64_t i0 = EMU68_total_run_instructions();
  double t0 = cpu_now();
  int started = sc68_start(file.data(), uint32_t(file.size()));
  double start_s = cpu_now() - t0;
  uint64_t start_i = EMU68_total_run_instructions() - i0;
  if (started != 1) {
    printf("%s: refused, start %llu instr %.1f ms\n", name.c_str(), (unsigned long long)start_i,
           start_s * 1e3);
    return;
  }
  std::vector<int16_t> buf(2 * 882);
  uint64_t gen_i = 0;
  double gen_s = 0, all = 0;
  int calls = 0;
  song_finished = 0;
  for (; calls < 120 * 50 && !song_finished; ++calls) {
    uint64_t i1 = EMU68_total_run_instructions();
    double t1 = cpu_now();
    sc68_gen(buf.data(), 882);
    double dt = cpu_now() - t1;
    all += dt;
    gen_s = std::max(gen_s, dt);
    gen_i = std::max<uint64_t>(gen_i, EMU68_total_run_instructions() - i1);
  }
  sc68_stop();
  printf("%s: start %llu instr %.1f ms, gen max %llu instr %.2f ms, %.0f x real time\n",
         name.c_str(), (unsigned long long)start_i, start_s * 1e3, (unsigned long long)gen_i,
         gen_s * 1e3, calls * 0.02 / (all > 0 ? all : 1e-9));
}

// An SC68 track whose data is an ICE-packed SNDH of 256 KB that the "sndh_ice" replay
// unpacks in 68000 code at the start: the largest start work a file of the format
// needs.
void ice_start_work() {
  std::mt19937 rng(2);
  sc68fx::Bytes inner = sc68fx::sndh("##01", sc68fx::tone_replay());
  while (inner.size() < 256 * 1024) inner.push_back(uint8_t(rng() % 5 == 0 ? rng() : inner.size() / 16));
  sc68fx::Sc68 f;
  f.mu().text("RE", "sndh_ice").u32("D0", 1).chunk("DA", sc68fx::ice_pack(inner));
  sc68fx::Bytes file = f.file();
  uint64_t i0 = EMU68_total_run_instructions();
  double t0 = cpu_now();
  int started = sc68_start(file.data(), uint32_t(file.size()));
  printf("sc68-ice-256k: start %llu instr %.1f ms%s\n",
         (unsigned long long)(EMU68_total_run_instructions() - i0), (cpu_now() - t0) * 1e3,
         started == 1 ? "" : ", refused");
  if (started == 1) sc68_stop();
}

void folder_work(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) {
    printf("%s: not there, skipped\n", dir.c_str());
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) file_work(dir + "/" + n);
}

}  // namespace

int main(int argc, char **argv) {
  song_finished = 0;
  printf("sndh-timer: %.0f x real time\n", engine_run(sc68fx::sndh("##01", sc68fx::xbtimer_replay())));
  sc68fx::Sc68 paula;
  paula.mu().u32("TY", 4).chunk("DA", sc68fx::paula_replay());
  printf("sc68-paula: %.0f x real time\n", engine_run(paula.file()));
  printf("ice-depack: %.0f MB/s\n", ice_run());
  ice_start_work();
  folder_work(std::string(QZ_SHARED_DIR) + "/fixtures/real/sndh");
  folder_work(std::string(QZ_SHARED_DIR) + "/fixtures/real/sc68");
  for (int i = 1; i < argc; ++i) file_work(argv[i]);
  return 0;
}
