// SAM Coupé and QSF engine speed: files built in memory, 300 s of audio each, through the
// engine's entry points. No other renderer of these formats is at hand.
// Prints "NAME: X x real time".
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bytes.h"
#include "engine.h"
#include "qz.h"

namespace {

// BENCH_SECONDS shortens the run (for callgrind); 300 s otherwise.
const int kSeconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 300;

using Bytes = std::vector<uint8_t>;

void db(Bytes &b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(uint8_t(x));
}

// SAM: six tones at different pitches and levels, noise on channels 2 and 5 from both
// generators, envelopes off; the routine rewrites the registers and returns, and the CPU
// stays halted for the rest of the frame.
Bytes sam_file() {
  Bytes p;
  auto saa = [&](int r, int v) { db(p, {0x01, 0xFF, 0x01, 0x3E, r, 0xED, 0x79, 0x06, 0x00, 0x3E, v, 0xED, 0x79}); };
  const int amps[6] = {0xFF, 0xCC, 0x99, 0x77, 0xAA, 0x55};
  const int freqs[6] = {227, 100, 180, 33, 250, 140};
  for (int c = 0; c < 6; c++) {
    saa(c, amps[c]);
    saa(8 + c, freqs[c]);
  }
  saa(0x10, 0x43);
  saa(0x11, 0x25);
  saa(0x12, 0x61);
  saa(0x14, 0x3F);
  saa(0x15, 0x24);
  saa(0x16, 0x21);
  saa(0x1C, 0x01);
  db(p, {0xC9});
  return p;
}

// Z80 lines writing QSound register r with d.
void qs(Bytes &p, int r, int d) {
  db(p, {0x3E, d >> 8, 0x32, 0x00, 0xD0, 0x3E, d & 0xFF, 0x32, 0x01, 0xD0, 0x3E, r, 0x32, 0x02, 0xD0});
}

Bytes section(char tag, uint32_t offset, const Bytes &data) {
  Bytes s(11 + data.size(), 0);
  s[0] = uint8_t(tag);
  bytes_put_le32(s.data() + 3, offset);
  bytes_put_le32(s.data() + 7, uint32_t(data.size()));
  std::memcpy(s.data() + 11, data.data(), data.size());
  return s;
}

Bytes container(const Bytes &program) {
  uLongf n = compressBound(uLong(program.size()));
  Bytes comp(n);
  compress2(comp.data(), &n, program.data(), uLong(program.size()), 9);
  comp.resize(n);
  Bytes f = {'P', 'S', 'F', 0x41};
  f.resize(16);
  bytes_put_le32(f.data() + 8, uint32_t(comp.size()));
  bytes_put_le32(f.data() + 12, uint32_t(crc32(0, comp.data(), uInt(comp.size()))));
  f.insert(f.end(), comp.begin(), comp.end());
  return f;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes sample_rom() {
  Bytes s(0x10000);
  for (size_t i = 0; i < s.size(); i++) s[i] = uint8_t(int8_t((i * 7 % 251) - 125));
  return s;
}

// QSF: sixteen looping voices at different pitches, volumes and pans; the Z80 then idles.
Bytes qsf_voices() {
  Bytes p;
  db(p, {0xF3});
  for (int c = 0; c < 16; c++) {
    qs(p, 8 * c + 1, 0x100 * c);
    qs(p, 8 * c + 5, 0x8000 + 0x400 * c);
    qs(p, 8 * c + 4, 0x2000);
    qs(p, 8 * c + 2, 0x800 + 0x123 * c);
    qs(p, 0x80 + c, 0x10 + 2 * c);
    qs(p, 8 * c + 6, 0x0400);
  }
  db(p, {0x18, 0xFE});  // jr $
  return container(section('Z', 0, p) + section('S', 0, sample_rom()));
}

// QSF: an endless loop of mixed instructions (memory, arithmetic, index, bit, stack,
// exchange and chip-latch writes) run at 181 cycles a sample, two voices sounding.
Bytes qsf_busy() {
  Bytes p;
  db(p, {0xF3, 0x31, 0x00, 0x00});  // di; ld sp,0
  for (int c = 0; c < 2; c++) {
    qs(p, 8 * c + 1, 0);
    qs(p, 8 * c + 5, 0x8000);
    qs(p, 8 * c + 4, 0x8000);
    qs(p, 8 * c + 2, 0x1000 + 0x800 * c);
    qs(p, 0x80 + c, 0x20);
    qs(p, 8 * c + 6, 0x1000);
  }
  db(p, {0x21, 0x00, 0xC0, 0xDD, 0x21, 0x00, 0xF0, 0xD9, 0x11, 0x01, 0x00, 0xD9, 0x1E, 0x00});
  const int loop = int(p.size());
  db(p, {0x7E, 0x83, 0x77, 0x2C});              // ld a,(hl); add a,e; ld (hl),a; inc l
  db(p, {0xDD, 0x46, 0x01, 0xCB, 0x00, 0xDD, 0x70, 0x02});  // ld b,(ix+1); rlc b; ld (ix+2),b
  db(p, {0xD9, 0x19, 0xD9, 0x1C, 0xC5, 0xC1});  // exx; add hl,de; exx; inc e; push bc; pop bc
  db(p, {0x7B, 0x32, 0x01, 0xD0, 0xE6, 0x0F, 0x20, 0x04});  // ld a,e; ld (D001),a; and 15; jr nz,+4
  db(p, {0x3A, 0x07, 0xD0, 0x00});              // ld a,(D007); nop
  db(p, {0xC3, loop & 0xFF, loop >> 8});
  return container(section('Z', 0, p) + section('S', 0, sample_rom()));
}

double run(const char *name, uint32_t signature, const char *path, Bytes &bytes, uint32_t frames) {
  static int16_t buf[1470 * 2];
  if (!engine_detect(signature, path, 1)) return 0;
  qz_buffer = bytes.data();
  qz_buffer_length = bytes.size();
  const auto t0 = std::chrono::steady_clock::now();
  if (engine_prep(nullptr, bytes.data()) != 1 || engine_start(bytes.data(), uint32_t(bytes.size())) != 1) {
    std::printf("%s: start failed\n", name);
    qz_buffer = nullptr;
    return 0;
  }
  const int calls = kSeconds * int(44100 / frames);
  uint64_t check = 0;
  for (int i = 0; i < calls; i++) {
    engine_gen(buf, frames);
    check = check * 31 + uint16_t(buf[2 * (i % frames)]);
  }
  engine_stop();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  qz_buffer = nullptr;
  qz_buffer_length = 0;
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
  return kSeconds / secs;
}

}  // namespace

int main() {
  struct Bench {
    const char *name;
    uint32_t signature;
    const char *path;
    Bytes bytes;
    uint32_t frames;
  } benches[] = {
      {"sam_halted", 0, "bench.cop", sam_file(), 882},
      {"qsf_voices", engine_sig('P', 'S', 'F', 0x41), "bench.qsf", qsf_voices(), 735},
      {"qsf_busy", engine_sig('P', 'S', 'F', 0x41), "bench.qsf", qsf_busy(), 735},
  };
  // BENCH_SAMQSF_DUMP=folder writes the three files there (to play them with qzrender).
  const char *dump = std::getenv("BENCH_SAMQSF_DUMP");
  // BENCH_ONLY=name runs that case alone, without the library (for callgrind).
  const char *only = std::getenv("BENCH_ONLY");
  for (Bench &b : benches) {
    if (only && std::strcmp(only, b.name)) continue;
    if (dump) {
      const std::string ext = std::strchr(b.path, '.');
      if (FILE *f = std::fopen((std::string(dump) + "/" + b.name + ext).c_str(), "wb")) {
        std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
        std::fclose(f);
      }
      continue;
    }
    std::printf("%s: %.1f x real time\n", b.name, run(b.name, b.signature, b.path, b.bytes, b.frames));
    std::fflush(stdout);
  }
  return 0;
}
