// S98 OPL3 and SN76489 devices: logs built in memory, 300 s each through the player; the
// SN76489 writes also go to the game-music library as a VGM for 30 s in the same run.
// Prints "NAME: X x real time" and a checksum of each render; an optional first argument
// sets the seconds rendered (300 by default; short runs for instruction counts), an optional
// second one runs only the case "opl3" or "dcsg".
#include <gme/gme.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eng_s98/player.h"

namespace {

using Bytes = std::vector<uint8_t>;
int kSeconds = 300;
uint32_t g_sum = 0;

struct Log {
  uint32_t type, clock;
  Bytes cmd;
  void w(int reg, int val) { cmd.insert(cmd.end(), {uint8_t(reg >= 0x100 ? 1 : 0), uint8_t(reg), uint8_t(val)}); }
  void sync() { cmd.push_back(0xFF); }
  Bytes bytes() const {
    Bytes b(48, 0);
    auto put = [&b](size_t at, uint32_t v) { for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i)); };
    std::memcpy(b.data(), "S983", 4);
    put(4, 1); put(8, 60); put(20, 48); put(28, 1); put(32, type); put(36, clock);
    b.insert(b.end(), cmd.begin(), cmd.end());
    b.push_back(0xFD);
    return b;
  }
};

// 18 busy channels in OPL3 mode: four-operator pairs on 0-2 and 9-11, rhythm on 6-8.
Bytes opl3_song() {
  Log l{9, 14318180, {}};
  l.w(0x105, 1);
  l.w(0x104, 0x3F);
  l.w(0xBD, 0xE0);
  for (int bank : {0, 0x100})
    for (int op = 0; op < 0x16; op++) {
      if ((op & 7) > 5) continue;
      l.w(bank + 0x20 + op, 0x21 + (op & 3));
      l.w(bank + 0x40 + op, 0x08);
      l.w(bank + 0x60 + op, 0xF4);
      l.w(bank + 0x80 + op, 0x24);
      l.w(bank + 0xE0 + op, op & 7);
    }
  for (int f = 0; f < kSeconds * 60; f++) {
    for (int bank : {0, 0x100})
      for (int ch = 0; ch < 9; ch++) {
        int fnum = 0x150 + ((f * 7 + ch * 37) & 0xFF);
        l.w(bank + 0xC0 + ch, 0xF0 | ((ch & 1) ? 1 : 0) | 0x0C);
        l.w(bank + 0xA0 + ch, fnum & 0xFF);
        l.w(bank + 0xB0 + ch, ((f / 8 + ch) & 1 ? 0x20 : 0) | (4 << 2) | (fnum >> 8));
      }
    l.w(0xBD, 0xE0 | (f & 0x1F));
    l.sync();
  }
  return l.bytes();
}

// Three tones and noise; the same writes as a VGM for the library.
void dcsg_song(Bytes &s98, Bytes &vgm, int seconds) {
  Log l{16, 3579545, {}};
  Bytes v(0x40, 0);
  auto put = [&v](size_t at, uint32_t x) { for (int i = 0; i < 4; i++) v[at + i] = uint8_t(x >> (8 * i)); };
  std::memcpy(v.data(), "Vgm ", 4);
  put(8, 0x150);
  put(0x0C, 3579545);
  put(0x34, 0x0C);
  auto psg = [&](int b) { l.w(0, b); v.push_back(0x50); v.push_back(uint8_t(b)); };
  for (int f = 0; f < seconds * 60; f++) {
    for (int c = 0; c < 3; c++) {
      int period = 100 + ((f * (c + 3)) % 400);
      psg(0x80 | (c << 5) | (period & 15));
      psg(period >> 4);
      psg(0x90 | (c << 5) | (c * 2));
    }
    psg(0xE4 | ((f / 30) % 4));
    psg(0xF3);
    l.sync();
    v.push_back(0x62);
  }
  v.push_back(0x66);
  put(4, uint32_t(v.size() - 4));
  put(0x18, uint32_t(seconds * 44100));
  s98 = l.bytes();
  vgm = v;
}

double ours(const Bytes &file, int seconds) {
  g_sum = 2166136261u;
  auto t0 = std::chrono::steady_clock::now();
  S98PLAYER *p = S98PLAYER::Create(file.data(), uint32_t(file.size()));
  if (!p) return 0;
  std::vector<int16_t> buf(735 * 2);
  std::chrono::duration<double> hashing{0};
  for (int i = 0; i < seconds * 60; i++) {
    p->Render(buf.data(), 735);
    auto h0 = std::chrono::steady_clock::now();
    for (int16_t v : buf) g_sum = (g_sum ^ uint16_t(v)) * 16777619u;
    hashing += std::chrono::steady_clock::now() - h0;
  }
  S98PLAYER::Destroy(p);
  return seconds / (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0) - hashing).count();
}

double library(const Bytes &vgm, int seconds) {
  Music_Emu *emu = nullptr;
  if (gme_open_data(vgm.data(), long(vgm.size()), &emu, 44100) || !emu) return 0;
  gme_ignore_silence(emu, 1);
  auto t0 = std::chrono::steady_clock::now();
  gme_start_track(emu, 0);
  std::vector<short> buf(735 * 2);
  for (int i = 0; i < seconds * 60; i++) gme_play(emu, 735 * 2, buf.data());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  gme_delete(emu);
  return seconds / secs;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && std::atoi(argv[1]) > 0) kSeconds = std::atoi(argv[1]);
  const char *only = argc > 2 ? argv[2] : "";
  if (!*only || !std::strcmp(only, "opl3")) {
    std::printf("S98 YMF262 OPL3 mode, 18 busy channels: %.1f x real time\n", ours(opl3_song(), kSeconds));
    std::printf("  checksum %08x\n", g_sum);
  }
  if (*only && std::strcmp(only, "dcsg")) return 0;
  Bytes s98, vgm;
  dcsg_song(s98, vgm, kSeconds);
  std::printf("S98 SN76489 three tones and noise: %.1f x real time\n", ours(s98, kSeconds));
  std::printf("  checksum %08x\n", g_sum);
  if (*only) return 0;
  dcsg_song(s98, vgm, 30);
  std::printf("game-music library, the same writes as a VGM (30 s): %.1f x real time\n", library(vgm, 30));
  return 0;
}
