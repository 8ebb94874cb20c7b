// VTX engine speed: a 300 s dump built in memory (three tones, noise and the envelope)
// rendered through the engine's entry points, and "-lh5-" decoding of a large register
// stream. Prints "NAME: X x real time" and "NAME: X MB/s".
#include <chrono>
#include <cstdio>
#include <vector>

#include "archive/lh5_vtx.h"
#include "eng_vtx/vtx.h"
#include "tests/vtx_pack.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = kSeconds * 50;
constexpr uint32_t kSamples = 882;

vtxpack::VtxFile dump(int frames) {
  vtxpack::VtxFile v;
  v.title = "bench";
  for (int f = 0; f < frames; ++f) {
    const int bar = f / 25;
    v.frames.push_back(vtxpack::frame(120 + (bar * 37) % 800, 300 + (bar * 11) % 900,
                                      60 + (f * 3) % 200, (f / 5) % 32, 0x30, 0x10,
                                      12 + f % 4, 10, 200 + bar % 300,
                                      f % 50 == 0 ? 8 + (bar % 8) : 0xFF));
  }
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void bench_render() {
  std::vector<uint8_t> file = dump(kFrames).bytes();
  std::vector<int16_t> buf(kSamples * 2);
  const auto t0 = std::chrono::steady_clock::now();
  if (vtx_start(file.data(), uint32_t(file.size())) != 1) {
    std::printf("vtx_render: start failed\n");
    return;
  }
  uint64_t check = 0;
  double secs = seconds_since(t0);
  for (int i = 0; i < kFrames; ++i) {
    const auto g0 = std::chrono::steady_clock::now();
    vtx_gen(buf.data(), kSamples);
    secs += seconds_since(g0);
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  vtx_stop();
  std::printf("vtx_render_3tones_noise_env: %.1f x real time\n", kSeconds / secs);
  std::fprintf(stderr, "(render checksum %llu)\n", (unsigned long long)check);
}

void bench_decode() {
  // About 29 MB of register planes: 35 minutes of a dump.
  const std::vector<uint8_t> planes = dump(kFrames * 140).planes();
  const std::vector<uint8_t> packed = vtxpack::pack(planes);
  std::vector<uint8_t> out(planes.size());
  double secs = 0;
  const int rounds = 3;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    vtx_lh5_decode(packed.data(), out.data(), int32_t(out.size()), int32_t(packed.size()));
    secs += seconds_since(t0);
  }
  if (out != planes) std::printf("vtx_lh5_decode: output differs\n");
  std::printf("vtx_lh5_decode_registers: %.1f MB/s\n",
              double(out.size()) * rounds / 1e6 / secs);
  std::fprintf(stderr, "(decode: %zu bytes packed to %zu)\n", planes.size(), packed.size());
}

}  // namespace

int main() {
  bench_render();
  bench_decode();
  return 0;
}
