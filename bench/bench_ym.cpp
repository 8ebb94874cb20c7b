// YM player speed: songs built in memory, 300 s of audio each, through the engine's entry
// points. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eng_ym/ym.h"
#include "engine.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = 882;
// Fifty calls of 882 frames make a second. The same 15000 is the number of frames in the YM6! and
// YMT2 songs, so they last as long as the rendering.
constexpr int kCalls = kSeconds * 50;

using Bytes = std::vector<uint8_t>;

void be32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void be16(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
// The + 1 copies the terminating NUL too, which is how the reader finds the end of the string.
void text(Bytes &b, const char *s) { b.insert(b.end(), s, s + std::strlen(s) + 1); }
void head(Bytes &b, const char *id) {
  b.insert(b.end(), id, id + 4);
  b.insert(b.end(), {'L', 'e', 'O', 'n', 'A', 'r', 'D', '!'});  // as the files carry it
}

// YM6!: three voices with noise, an envelope on C, SID on A, drums on B, buzzer at times.
Bytes ym6_effects() {
  const uint32_t frames = kCalls;
  Bytes b;
  head(b, "YM6!");
  be32(b, frames);
  // Attribute bit 0 says that the registers are stored interleaved, matching the order in which
  // the loop at the end writes them.
  be32(b, 1);
  be16(b, 2);
  be32(b, 2000000);
  be16(b, 50);
  be32(b, 0);
  be16(b, 0);
  for (int d = 0; d < 2; ++d) {
    be32(b, 800);
    for (int i = 0; i < 800; ++i) b.push_back(uint8_t((i * (d + 3)) & 0xFF));
  }
  text(b, "bench");
  text(b, "");
  text(b, "");
  std::vector<uint8_t> f(16 * frames);
  for (uint32_t k = 0; k < frames; ++k) {
    uint8_t *r = &f[16 * k];
    uint32_t a = 200 + (k * 7) % 900, bb = 300 + (k * 11) % 700, c = 150 + (k * 13) % 400;
    r[0] = uint8_t(a); r[1] = uint8_t((a >> 8) | 0x10);  // slot 1 on voice A
    // The upper nibble holds an effect beside the 4-bit period part: bits 4-5 the voice, bits 6-7
    // the kind. 0x60 is voice 2 with a drum.
    r[2] = uint8_t(bb); r[3] = uint8_t((bb >> 8) | 0x60);  // slot 2: drum on voice B
    r[4] = uint8_t(c); r[5] = uint8_t(c >> 8);
    r[6] = uint8_t(5 | (1 << 5));
    // Set bits switch a source off: tone stays on for the three voices, noise only for A.
    r[7] = 0x30;
    r[8] = uint8_t(13 | (3 << 5));
    // While a drum plays on B, its volume register holds the drum number, so the two drums
    // alternate.
    r[9] = uint8_t(k & 1);
    r[10] = 0x10;
    r[11] = uint8_t(k);
    r[12] = 1;
    // 0xFF means no write to the shape register. Writing it restarts the envelope even with the
    // same value, so this happens every 16 frames only.
    r[13] = (k % 16 == 0) ? 14 : 0xFF;
    r[14] = uint8_t(40 + k % 50);
    r[15] = uint8_t(20 + k % 30);
    if (k % 3 == 0) r[1] = uint8_t((a >> 8) | 0xD0);  // buzzer in slot 1
  }
  // Writes register 0 of all frames, then register 1, and so on.
  for (int reg = 0; reg < 16; ++reg)
    for (uint32_t k = 0; k < frames; ++k) b.push_back(f[16 * k + uint32_t(reg)]);
  return b;
}

Bytes mix1() {
  Bytes b;
  head(b, "MIX1");
  be32(b, 1);
  const uint32_t length = 20000;
  be32(b, length);
  be32(b, 3);
  for (uint32_t k = 0; k < 3; ++k) {
    // The blocks overlap by half, starting at 0, 5000 and 10000; the last ends exactly at the
    // 20000 sample bytes.
    be32(b, k * 5000);
    be32(b, 10000);
    be16(b, 200);  // about 400 s in all
    be16(b, uint16_t(11025 + k * 8000));
  }
  text(b, "bench");
  text(b, "");
  text(b, "");
  for (uint32_t i = 0; i < length; ++i) b.push_back(uint8_t((i * 37) ^ (i >> 3)));
  return b;
}

Bytes ymt2() {
  Bytes b;
  head(b, "YMT2");
  const uint16_t voices = 8;
  be16(b, voices);
  be16(b, 50);
  be32(b, kCalls);
  be32(b, 0);
  be16(b, 4);
  be32(b, 0);
  text(b, "bench");
  text(b, "");
  text(b, "");
  for (int s = 0; s < 4; ++s) {
    uint32_t size = 2000 + 500 * uint32_t(s);
    be16(b, size);
    be16(b, size / 2);
    be16(b, 0);
    for (uint32_t i = 0; i < size; ++i) b.push_back(uint8_t(128 + ((i * (s + 1) * 3) & 63) - 32));
  }
  for (uint32_t f = 0; f < uint32_t(kCalls); ++f)
    for (uint32_t v = 0; v < voices; ++v) {
      // Ranges from 4000 to 33999, so it fits the two bytes written below.
      uint32_t freq = 4000 + ((f * 13 + v * 977) % 30000);
      // A voice starts a sample every 16 frames, and the voices take turns: voice 3 does so at
      // frames 13, 29 and so on. 0xFF leaves the current one running.
      b.push_back(uint8_t((f + v) % 16 == 0 ? v % 4 : 0xFF));
      b.push_back(uint8_t(40 | 64));
      b.push_back(uint8_t(freq >> 8));
      b.push_back(uint8_t(freq));
    }
  return b;
}

void run(const char *name, Bytes data) {
  std::vector<int16_t> buf(kFrames * 2);
  uint64_t check = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (ym_start(data.data(), uint32_t(data.size())) != 1) {
    std::printf("%s: start failed\n", name);
    return;
  }
  ym_command(COMMAND_RESTART, 0);
  // Start-up counts towards the time. After it only ym_gen is timed, so the checksum loop does not
  // slow the figure.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < kCalls; ++i) {
    auto g0 = std::chrono::steady_clock::now();
    ym_gen(buf.data(), kFrames);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  ym_stop();
  std::printf("%s: %.1f x real time\n", name, kSeconds / secs);
  // Goes to stderr, keeping stdout to the speed lines. A changed checksum for the same song shows
  // that the audio changed.
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
}

}  // namespace

int main() {
  run("ym6-effects", ym6_effects());
  run("ym-mix1", mix1());
  run("ym-ymt2", ymt2());
  return 0;
}
