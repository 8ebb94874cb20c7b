// PSF2 engine speed: a song built in memory whose module keys all 48 SPU2 voices on a
// looping sample with both reverbs on and then spins in a thread that never blocks;
// 300 s of audio through the engine entry points. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "channels.h"
#include "eng_psf/psf2.h"
#include "tests/psf2_build.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = 735;

std::vector<uint8_t> heavy_song() {
  using namespace mips;
  psf2test::Module m;
  Program &p = m.p;
  p.label("main");
  auto w = [&p](uint32_t off, uint32_t v) { p << ori(t1, zero, int32_t(v)) << sh(t1, int32_t(off), t0); };
  p << lui(t0, 0xBF90) << lui(t2, 0xBF80);
  w(0x1A8, 0);
  w(0x1AA, 0x2000);
  m.la(t1, "square");
  p << sw(t1, 0x10C0, t2);
  p.li(t1, 0x00010004) << sw(t1, 0x10C4, t2);
  p.li(t1, 0x01000201) << sw(t1, 0x10C8, t2);
  for (uint32_t core = 0; core < 2; ++core) {
    uint32_t c = 0x400 * core, vb = 0x28 * core;
    for (uint32_t v = 0; v < 24; ++v) {
      w(c + 16 * v + 0, 0x1000);
      w(c + 16 * v + 2, 0x1000);
      w(c + 16 * v + 4, 0x600 + 97 * (v + 24 * core));
      w(c + 16 * v + 6, 0x000F);
      w(c + 16 * v + 8, 0x1FC0);
      w(c + 0x1C0 + 12 * v, 0);
      w(c + 0x1C2 + 12 * v, 0x2000);
    }
    for (uint32_t r = 0x188; r <= 0x196; r += 2) w(c + r, (r & 2) ? 0xFF : 0xFFFF);
    w(c + 0x19A, 0x80);
    for (uint32_t r = 0x2E4; r <= 0x338; r += 4) {
      w(c + r, 0);
      w(c + r + 2, (r >= 0x2EC && r <= 0x310) ? 0x400 + r : 0x100 + r / 8);
    }
    w(c + 0x2E0, core ? 0xC : 0);
    w(c + 0x2E2, core ? 0 : 0x8000);
    w(c + 0x33C, core ? 0xC : 0);
    w(0x764 + vb, 0x3000);
    w(0x766 + vb, 0x3000);
    for (uint32_t r = 0x774; r <= 0x786; r += 2) w(r + vb, 0x2800);
    w(c + 0x1A0, 0xFFFF);
    w(c + 0x1A2, 0xFF);
  }
  p.label("spin") << addiu(s2, s2, 1) << addu(s3, s3, s2);
  p.branch(beq(zero, zero, 0), "spin") << nop;
  std::vector<uint8_t> sq(32, 0);
  sq[0] = 0x11; sq[1] = 0x04; sq[16] = 0x11; sq[17] = 0x03;
  for (int i = 0; i < 14; ++i) {
    sq[2 + i] = uint8_t(((i * 2) & 0xF) | (((i * 2 + 1) & 0xF) << 4));
    sq[18 + i] = uint8_t(((15 - i) & 0xF) | (((14 - i) & 0xF) << 4));
  }
  m.data("square", sq);
  return psf2test::container(psf2test::file_system({psf2test::file("psf2.irx", m.elf())}), "");
}

}  // namespace

int main(int argc, char **argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : kSeconds;  // a shorter run for quick looks
  channel_enable_all();
  std::vector<uint8_t> song = heavy_song();
  if (!psf2_start(song.data(), uint32_t(song.size()))) {
    std::printf("PSF2: the song did not start\n");
    return 1;
  }
  std::vector<int16_t> buf(kFrames * 2);
  int calls = seconds * 60;
  auto t0 = std::chrono::steady_clock::now();
  long long sum = 0;
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over every sample: the same audio, the same figure
  for (int i = 0; i < calls; ++i) {
    psf2_gen(buf.data(), kFrames);
    sum += buf[i % kFrames];
    for (int16_t x : buf) {
      hash ^= uint16_t(x);
      hash *= 0x100000001B3ull;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  psf2_stop();
  std::printf("PSF2 (48 voices, two reverbs, busy IOP thread): %.1f x real time (output %016llx)\n", seconds / s,
              (unsigned long long)hash);
  return sum == 0x7FFFFFFFFFFFLL ? 2 : 0;
}
