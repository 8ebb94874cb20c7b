// Speed of the SNDH/SC68 engine: in-memory files through the engine entry points, 300 s
// of audio each, and the ICE depacker. Prints "NAME: X x real time" and "ice-depack: N MB/s".
//   sndh-timer  an SNDH whose MFP timer A interrupts 3200 times a second (set through XBIOS)
//   sc68-paula  an SC68 track on two Paula voices
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "archive/ice.h"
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

}  // namespace

int main() {
  song_finished = 0;
  printf("sndh-timer: %.0f x real time\n", engine_run(sc68fx::sndh("##01", sc68fx::xbtimer_replay())));
  sc68fx::Sc68 paula;
  paula.mu().u32("TY", 4).chunk("DA", sc68fx::paula_replay());
  printf("sc68-paula: %.0f x real time\n", engine_run(paula.file()));
  printf("ice-depack: %.0f MB/s\n", ice_run());
  return 0;
}
