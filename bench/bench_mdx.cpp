// MDX engine speed: songs and a sample bank built here, 300 s of audio each, played
// through the core (so the bank is fetched beside the song). Prints
// "NAME: X x real time" and a checksum of the audio; an argument sets the seconds (for
// short profiling runs).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine.h"
#include "qz.h"

namespace {

int seconds = 300;
constexpr int kFrames = 735;
using Bytes = std::vector<uint8_t>;

// A four-operator voice (connection 4: two FM pairs) with a slow decay.
Bytes voice() {
  return {0, 0x3C, 0x0F,  0x01, 0x02, 0x01, 0x04, 0x20, 0x10, 0x00, 0x00,
          0x1F, 0x1F, 0x1F, 0x1F, 0x05, 0x05, 0x05, 0x05, 0x02, 0x02, 0x02, 0x02,
          0x26, 0x26, 0x26, 0x26};
}

// Track that sets up voice, volume, pitch LFO and then loops over a run of notes.
Bytes fm_track(int n) {
  Bytes t = {0xFD, 0x00, 0xFB, 0x0D, 0xEC, 0x02, 0x00, 0x10, 0x00, 0x20, 0xEB, 0x00, 0x00, 0x20,
             0x00, 0x02};
  size_t loop = t.size();
  for (int i = 0; i < 8; ++i) {
    t.push_back(uint8_t(0xA0 + (n * 3 + i * 5) % 40));
    t.push_back(0x0B);
  }
  uint32_t back = uint32_t(t.size() + 3 - loop);
  t.push_back(0xF1);
  t.push_back(uint8_t((65536 - back) >> 8));
  t.push_back(uint8_t(65536 - back));
  return t;
}

// PCM track: sample n every 24 ticks, for ever.
Bytes pcm_track(int n, bool pcm8 = false) {
  Bytes t;
  if (pcm8) t = {0xE8};
  size_t loop = t.size();
  t.insert(t.end(), {uint8_t(0x80 + n), 0x17});
  uint32_t back = uint32_t(t.size() + 3 - loop);
  t.push_back(0xF1);
  t.push_back(uint8_t((65536 - back) >> 8));
  t.push_back(uint8_t(65536 - back));
  return t;
}

Bytes song(const std::vector<Bytes> &tracks, const char *pdx) {
  std::string head = std::string("Bench\r\n\x1a") + pdx;
  Bytes f(head.begin(), head.end());
  f.push_back(0);
  Bytes tone = voice();
  uint32_t pos = 34 + uint32_t(tone.size());
  Bytes body = {0, 34}, data;
  for (int i = 0; i < 16; ++i) {
    Bytes t = i < int(tracks.size()) ? tracks[i] : Bytes{0xF1, 0x00};
    uint32_t o = pos + uint32_t(data.size());
    body.push_back(uint8_t(o >> 8));
    body.push_back(uint8_t(o));
    data.insert(data.end(), t.begin(), t.end());
  }
  body.insert(body.end(), tone.begin(), tone.end());
  body.insert(body.end(), data.begin(), data.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A bank of 8 noisy tones of 0.3 s each (4-bit data of a slowly turning pattern).
Bytes bank() {
  Bytes table(96 * 8, 0), data;
  for (int s = 0; s < 8; ++s) {
    uint32_t off = uint32_t(table.size() + data.size()), len = 2400;
    for (int k = 0; k < 4; ++k) {
      table[s * 8 + k] = uint8_t(off >> (24 - 8 * k));
      table[s * 8 + 4 + k] = uint8_t(len >> (24 - 8 * k));
    }
    for (uint32_t i = 0; i < len; ++i) data.push_back(uint8_t((i * (s + 3)) % 7 == 0 ? 0x7F : 0x19));
  }
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

void write(const std::string &path, const Bytes &b) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

std::vector<int32_t> ids;

void run(const char *name, const std::string &path) {
  ids.clear();
  qz_init();
  qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  if (qz_add_file(path.c_str()) != 1 || ids.empty() || qz_load_and_start(ids.back()) != 1) {
    std::printf("%s: not started\n", name);
    return;
  }
  std::vector<int16_t> buf(kFrames * 2);
  uint64_t sum = 1469598103934665603ull;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * 60; ++i) {
    qz_render(buf.data(), kFrames);
    for (int16_t v : buf) sum = (sum ^ uint16_t(v)) * 1099511628211ull;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  qz_unload();
  qz_set_gui_hooks(nullptr);
  std::printf("%s: %.1f x real time (checksum %016llx)\n", name, seconds / secs,
              static_cast<unsigned long long>(sum));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) seconds = std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : seconds;
  char tmpl[] = "/tmp/bench_mdx_XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) return 1;
  std::string d = dir;
  write(d + "/bank.pdx", bank());
  std::vector<Bytes> fm;
  for (int i = 0; i < 8; ++i) fm.push_back(fm_track(i));
  std::vector<Bytes> a = fm;
  a.push_back(pcm_track(0));
  write(d + "/fm.mdx", song(a, "bank"));
  std::vector<Bytes> b = fm;
  b[0].insert(b[0].begin(), 0xE8);
  for (int i = 0; i < 8; ++i) b.push_back(pcm_track(i));
  write(d + "/pcm8.mdx", song(b, "bank"));
  run("MDX eight FM tracks with LFO and ADPCM", d + "/fm.mdx");
  run("MDX PCM8 with eight PCM channels", d + "/pcm8.mdx");
  std::system(("rm -rf '" + d + "'").c_str());
  return 0;
}
