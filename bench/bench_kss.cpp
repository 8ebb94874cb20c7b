// KSS engine speed: three images built in memory, 300 s of audio each, through the engine's
// entry points; the first two also through the game-music library, same bytes, same run.
// Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gme/gme.h>

#include "eng_kss/kss.h"
#include "engine.h"

namespace {

constexpr int kFrames = 735;
// BENCH_SECONDS shortens the run (for callgrind); 300 s otherwise.
const int kSeconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 300;
const int kCalls = kSeconds * 60;

struct Code {
  std::vector<uint8_t> b;
  uint16_t at(uint16_t base) const { return uint16_t(base + b.size()); }
  void bytes(std::initializer_list<uint8_t> x) { b.insert(b.end(), x); }
  void out(uint8_t port, uint8_t v) { bytes({0x3E, v, 0xD3, port}); }
  void poke(uint16_t a, uint8_t v) { bytes({0x3E, v, 0x32, uint8_t(a), uint8_t(a >> 8)}); }
  void psg(uint8_t r, uint8_t v) { out(0xA0, r), out(0xA1, v); }
};

std::vector<uint8_t> image(uint8_t flags, const Code &code, uint16_t init, uint16_t play) {
  std::vector<uint8_t> b(16, 0);
  std::memcpy(b.data(), "KSCC", 4);
  const uint16_t load = 0x4000, size = uint16_t(code.b.size());
  const uint16_t w[4] = {load, size, init, play};
  for (int i = 0; i < 4; ++i) b[4 + 2 * i] = uint8_t(w[i]), b[5 + 2 * i] = uint8_t(w[i] >> 8);
  b[15] = flags;
  b.insert(b.end(), code.b.begin(), code.b.end());
  return b;
}

// PSG and SCC set-up: three tones, five SCC channels on a sawtooth.
void psg_scc_setup(Code &c) {
  c.psg(7, 0x38);
  for (uint8_t r = 8; r < 11; ++r) c.psg(r, 12);
  c.bytes({0x21, 0x00, 0x98, 0x06, 0x80, 0x75, 0x23, 0x10, 0xFC});  // LD HL,9800; LD B,128; LD (HL),L; INC HL; DJNZ
  for (uint16_t a = 0x988A; a <= 0x988E; ++a) c.poke(a, 12);
  c.poke(0x988F, 0x1F);
}

// One step of the tune: a counter moves the PSG and SCC periods.
void psg_scc_step(Code &c) {
  c.bytes({0x2A, 0x00, 0xC0, 0x23, 0x22, 0x00, 0xC0});  // LD HL,(C000); INC HL; LD (C000),HL
  c.bytes({0x3E, 0x00, 0xD3, 0xA0, 0x7D, 0xD3, 0xA1});  // PSG 0 = L
  c.bytes({0x3E, 0x02, 0xD3, 0xA0, 0x7D, 0x07, 0xD3, 0xA1});
  c.bytes({0x3E, 0x04, 0xD3, 0xA0, 0x7D, 0x0F, 0xD3, 0xA1});
  for (uint16_t a = 0x9880; a <= 0x9888; a += 2) c.bytes({0x7D, 0x32, uint8_t(a), uint8_t(a >> 8), 0x07});
  c.bytes({0x3E, 0x01, 0x32, 0x81, 0x98});
}

std::vector<uint8_t> played_image() {
  Code c;
  psg_scc_setup(c);
  c.bytes({0xC9});
  const uint16_t play = c.at(0x4000);
  psg_scc_step(c);
  c.bytes({0xC9});
  return image(0, c, 0x4000, play);
}

std::vector<uint8_t> endless_init_image() {
  Code c;
  psg_scc_setup(c);
  const uint16_t loop = c.at(0x4000);
  psg_scc_step(c);
  c.bytes({0x01, 0xD0, 0x07});                          // LD BC,2000
  c.bytes({0x0B, 0x78, 0xB1, 0x20, 0xFB});              // DEC BC; LD A,B; OR C; JR NZ
  c.bytes({0xC3, uint8_t(loop), uint8_t(loop >> 8)});   // JP loop
  return image(0, c, 0x4000, 0x4000);
}

std::vector<uint8_t> busy_fm_image() {
  Code c;
  for (uint8_t ch = 0; ch < 9; ++ch) {  // YM2413: nine instruments keyed
    c.out(0x7C, 0x30 + ch), c.out(0x7D, uint8_t(((ch % 15) + 1) << 4));
    c.out(0x7C, 0x10 + ch), c.out(0x7D, uint8_t(0x80 + ch * 9));
    c.out(0x7C, 0x20 + ch), c.out(0x7D, 0x10 | (4 << 1) | 1);
  }
  static const uint8_t kSlot[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
  for (uint8_t ch = 0; ch < 9; ++ch) {  // Y8950: nine FM channels keyed
    for (uint8_t op = 0; op < 2; ++op) {
      const uint8_t s = uint8_t(kSlot[ch] + op * 3);
      c.out(0xC0, 0x20 + s), c.out(0xC1, 0x01 | (op ? 0x20 : 0));
      c.out(0xC0, 0x40 + s), c.out(0xC1, op ? 0x00 : 0x20);
      c.out(0xC0, 0x60 + s), c.out(0xC1, 0xF2);
      c.out(0xC0, 0x80 + s), c.out(0xC1, 0x24);
    }
    c.out(0xC0, 0xC0 + ch), c.out(0xC1, 0x06);
    c.out(0xC0, 0xA0 + ch), c.out(0xC1, uint8_t(0x40 + ch * 11));
    c.out(0xC0, 0xB0 + ch), c.out(0xC1, 0x20 | (4 << 2) | 1);
  }
  // ADPCM: 256 bytes of data, then a repeating playback of them.
  c.out(0xC0, 0x07), c.out(0xC1, 0x60);
  c.out(0xC0, 0x0F);
  c.bytes({0x06, 0x00, 0x78, 0xD3, 0xC1, 0x10, 0xFB});  // LD B,0; LD A,B; OUT (C1),A; DJNZ
  const uint8_t regs[][2] = {{0x09, 0}, {0x0A, 0}, {0x0B, 0x20}, {0x0C, 0}, {0x10, 0x00}, {0x11, 0x30},
                             {0x12, 0xC0}, {0x07, 0x90}};
  for (auto &r : regs) c.out(0xC0, r[0]), c.out(0xC1, r[1]);
  c.bytes({0xC9});
  const uint16_t play = c.at(0x4000);
  c.bytes({0x3A, 0x00, 0xC0, 0x3C, 0x32, 0x00, 0xC0});  // LD A,(C000); INC A; LD (C000),A
  c.bytes({0x47, 0x3E, 0x10, 0xD3, 0x7C, 0x78, 0xD3, 0x7D});
  c.bytes({0x3E, 0xA0, 0xD3, 0xC0, 0x78, 0xD3, 0xC1});
  c.bytes({0xC9});
  return image(0x09, c, 0x4000, play);
}

volatile int gSink = 0;

double ours(const char *name, const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> copy = bytes;
  std::vector<int16_t> buf(kFrames * 2);
  const auto t0 = std::chrono::steady_clock::now();
  if (!kss_start(copy.data(), uint32_t(copy.size()))) return 0;
  uint64_t check = 0;
  std::chrono::steady_clock::duration checking{};  // the checksum is not the engine's time
  for (int i = 0; i < kCalls; ++i) {
    kss_gen(buf.data(), kFrames);
    const auto c0 = std::chrono::steady_clock::now();
    for (int k = 0; k < kFrames * 2; ++k) check = check * 31 + uint16_t(buf[k]);
    checking += std::chrono::steady_clock::now() - c0;
  }
  kss_stop();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0 - checking).count();
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
  return kSeconds / s;
}

bool gLibrary = true;

double library(const std::vector<uint8_t> &bytes) {
  if (!gLibrary) return 0;
  Music_Emu *emu = gme_new_emu(gme_kss_type, 44100);
  if (!emu) return 0;
  std::vector<int16_t> buf(kFrames * 2);
  const auto t0 = std::chrono::steady_clock::now();
  if (gme_load_data(emu, bytes.data(), long(bytes.size()))) {
    gme_delete(emu);
    return 0;
  }
  gme_ignore_silence(emu, 1);
  gme_set_autoload_playback_limit(emu, 0);
  gme_start_track(emu, 0);
  for (int i = 0; i < kCalls; ++i) {
    gme_play(emu, kFrames * 2, buf.data());
    gSink += buf[i % (kFrames * 2)];
  }
  gme_delete(emu);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return kSeconds / s;
}

}  // namespace

// With an argument 1, 2 or 3 only that image runs (for profiling); a second argument 0
// leaves the library out.
int main(int argc, char **argv) {
  const int only = argc > 1 ? std::atoi(argv[1]) : 0;
  if (argc > 2 && std::atoi(argv[2]) == 0) gLibrary = false;
  const std::vector<uint8_t> a = played_image(), b = endless_init_image(), c = busy_fm_image();
  if (!only || only == 1)
    std::printf("KSS PSG + SCC, 60 Hz play routine: %.1f x real time (library %.1f x)\n", ours("kss_played", a), library(a));
  if (!only || only == 2)
    std::printf("KSS PSG + SCC, endless init: %.1f x real time (library %.1f x)\n", ours("kss_endless", b), library(b));
  if (!only || only == 3) std::printf("KSS YM2413 + Y8950 + ADPCM, busy: %.1f x real time\n", ours("kss_busy", c));
  return 0;
}
