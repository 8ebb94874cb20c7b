// PlayStation engines' speed: files built in memory, 300 s of audio each through the
// engine entry points, and the R3000 interpreter alone. Prints "NAME: X x real time" (and
// millions of instructions per second for the interpreter).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "channels.h"
#include "cpu/r3000/r3000.h"
#include "eng_psf/psf.h"
#include "eng_psf/psx.h"
#include "engine.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = 735;
int g_seconds = kSeconds;

// FNV-1a over every output sample, printed so that a faster build can be shown to render
// the same audio.
uint64_t hash_samples(uint64_t h, const int16_t *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= uint16_t(s[i]);
    h *= 0x100000001B3ull;
  }
  return h;
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}

// Encoders for the few instructions the programs use.
uint32_t I(uint32_t op, int rs, int rt, uint32_t imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
uint32_t lui(int rt, uint32_t imm) { return I(0x0F, 0, rt, imm); }
uint32_t ori(int rt, int rs, uint32_t imm) { return I(0x0D, rs, rt, imm); }
uint32_t addiu(int rt, int rs, uint32_t imm) { return I(0x09, rs, rt, imm); }
uint32_t sh(int rt, uint32_t off, int base) { return I(0x29, base, rt, off); }
uint32_t sw(int rt, uint32_t off, int base) { return I(0x2B, base, rt, off); }
uint32_t lw(int rt, uint32_t off, int base) { return I(0x23, base, rt, off); }
uint32_t beq(int rs, int rt, int off) { return I(0x04, rs, rt, uint32_t(off)); }
uint32_t addu(int rd, int rs, int rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
uint32_t xor_(int rd, int rs, int rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x26; }
enum { zero = 0, t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, s0 = 16, s1 = 17 };

// Two looping ADPCM blocks with real content (a saw), for every voice.
std::vector<uint8_t> blocks() {
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x11; b[1] = 0x04;
  b[16] = 0x11; b[17] = 0x03;
  for (int i = 0; i < 14; ++i) {
    b[2 + i] = uint8_t(((i * 2) & 0xF) | (((i * 2 + 1) & 0xF) << 4));
    b[18 + i] = uint8_t(((15 - i) & 0xF) | (((14 - i) & 0xF) << 4));
  }
  return b;
}

// The SPU writes of the load: 24 voices at different pitches, reverb on.
struct Write {
  uint32_t addr;
  uint16_t value;
};
std::vector<Write> spu_setup() {
  std::vector<Write> w = {{0x1F801DAA, 0xC080}, {0x1F801D84, 0x3000}, {0x1F801D86, 0x3000},
                          {0x1F801DA2, 0xE000}, {0x1F801D98, 0xFFFF}, {0x1F801D9A, 0x00FF}};
  const uint16_t reverb[32] = {0x7D, 0x5B, 0x6D80, 0x54B8, 0xBED0, 0, 0, 0xBA80, 0x5800, 0x5300,
                               0x4D6, 0x333, 0x3F0, 0x227, 0x374, 0x1EF, 0x334, 0x1B5, 0, 0, 0,
                               0, 0, 0, 0, 0, 0x1B4, 0x136, 0xB8, 0x5C, 0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) w.push_back({0x1F801DC0u + 2 * i, reverb[i]});
  for (int v = 0; v < 24; ++v) {
    uint32_t b = 0x1F801C00u + 16 * v;
    w.push_back({b + 0, 0x0800});
    w.push_back({b + 2, 0x0800});
    w.push_back({b + 4, uint16_t(0x400 + 97 * v)});
    w.push_back({b + 6, 0x200});
    w.push_back({b + 8, 0x00FF});
    w.push_back({b + 10, 0x1FC0});
  }
  w.push_back({0x1F801D88, 0xFFFF});
  w.push_back({0x1F801D8A, 0x00FF});
  return w;
}

std::vector<uint8_t> psf_file() {
  std::vector<uint32_t> code = {lui(t0, 0x1F80)};
  // DMA of the blocks to sound RAM 0x1000.
  code.insert(code.end(), {ori(t1, zero, 0x200), sh(t1, 0x1DA6, t0), lui(t1, 0x8001), ori(t1, t1, 0x8000),
                           sw(t1, 0x10C0, t0), lui(t1, 1), ori(t1, t1, 8), sw(t1, 0x10C4, t0),
                           lui(t1, 0x0100), ori(t1, t1, 0x0201), sw(t1, 0x10C8, t0)});
  for (const Write &w : spu_setup())
    code.insert(code.end(), {ori(t1, zero, w.value), sh(t1, w.addr & 0xFFFF, t0)});
  // Busy forever: an ALU, load and store loop that never halts.
  code.insert(code.end(), {lui(s0, 0x8002), addiu(t2, t2, 1), lw(t3, 0, s0), addu(t3, t3, t2),
                           sw(t3, 4, s0), xor_(t4, t3, t2), beq(zero, zero, -6), 0});
  std::vector<uint8_t> text(0x8000 + 32, 0);
  for (size_t i = 0; i < code.size(); ++i) put32(text, 4 * i, code[i]);
  std::vector<uint8_t> b = blocks();
  std::memcpy(text.data() + 0x8000, b.data(), b.size());
  std::vector<uint8_t> exe(0x800, 0);
  std::memcpy(exe.data(), "PS-X EXE", 8);
  put32(exe, 0x10, 0x80010000);
  put32(exe, 0x18, 0x80010000);
  put32(exe, 0x1C, uint32_t(text.size()));
  exe.insert(exe.end(), text.begin(), text.end());
  uLongf clen = compressBound(uLong(exe.size()));
  std::vector<uint8_t> comp(clen);
  compress2(comp.data(), &clen, exe.data(), uLong(exe.size()), 9);
  comp.resize(clen);
  std::vector<uint8_t> f = {'P', 'S', 'F', 1};
  put32(f, 4, 0);
  put32(f, 8, uint32_t(comp.size()));
  put32(f, 12, uint32_t(crc32(0, comp.data(), uInt(comp.size()))));
  f.insert(f.end(), comp.begin(), comp.end());
  return f;
}

std::vector<uint8_t> spu_file() {
  std::vector<uint8_t> f(0x80208, 0);
  std::memcpy(f.data(), "SPU", 3);
  std::vector<uint8_t> b = blocks();
  std::memcpy(f.data() + 0x1000, b.data(), b.size());
  std::vector<Write> w = spu_setup();
  put32(f, 0x80200, 44100);
  put32(f, 0x80204, uint32_t(w.size() + 1));
  for (const Write &x : w) {
    size_t at = f.size();
    f.resize(at + 12);
    put32(f, at, 0);
    put32(f, at + 4, x.addr);
    put16(f, at + 8, x.value);
  }
  size_t at = f.size();  // a last event far away keeps the log playing
  f.resize(at + 12);
  put32(f, at, 0xFFFFFFF0u);
  put32(f, at + 4, 0x1F801D9C);
  return f;
}

double run_engine(int32_t (*start)(uint8_t *, uint32_t), int32_t (*gen)(int16_t *, uint32_t),
                  int32_t (*stop)(), std::vector<uint8_t> &file, uint64_t &hash) {
  hash = 0xCBF29CE484222325ull;
  if (start(file.data(), uint32_t(file.size())) != 1) return 0;
  std::vector<int16_t> buf(kFrames * 2);
  long long sum = 0;
  auto t0_ = std::chrono::steady_clock::now();
  for (int i = 0; i < g_seconds * 60; ++i) {
    gen(buf.data(), kFrames);
    sum += buf[100];
    hash = hash_samples(hash, buf.data(), buf.size());
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  stop();
  if (sum == 0) std::fprintf(stderr, "(silent output)\n");
  return g_seconds / secs;
}

}  // namespace

// Optional arguments: the seconds of audio per engine (a shorter run for quick looks and
// instruction counts) and which parts to run ("psf", "spu", "cpu"; all by default).
int main(int argc, char **argv) {
  if (argc > 1) g_seconds = std::atoi(argv[1]);
  auto wanted = [&](const char *part) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
      if (std::strcmp(argv[i], part) == 0) return true;
    return false;
  };
  channel_enable_all();
  std::vector<uint8_t> psf = psf_file(), spu = spu_file();
  uint64_t hash;
  if (wanted("psf")) {
    double x = run_engine(psf_start, psf_gen, psf_stop, psf, hash);
    std::printf("PSF (24 voices, reverb, busy CPU): %.1f x real time (output %016llx)\n", x,
                (unsigned long long)hash);
  }
  if (wanted("spu")) {
    double x = run_engine(spu_start, spu_gen, spu_stop, spu, hash);
    std::printf("SPU log (24 voices, reverb): %.1f x real time (output %016llx)\n", x,
                (unsigned long long)hash);
  }
  if (!wanted("cpu")) return 0;

  // The interpreter alone on the busy loop of the PSF program.
  psf_start(psf.data(), uint32_t(psf.size()));
  const long long kInstructions = 300000000;
  auto t0_ = std::chrono::steady_clock::now();
  for (long long done = 0; done < kInstructions; done += 100000) mips_execute(100000);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
  psf_stop();
  std::printf("R3000 interpreter (ALU, load, branch loop): %.1f x real time (%.0f million instructions per second)\n",
              (kInstructions / secs) / (96.0 * 44100), kInstructions / secs / 1e6);
  return 0;
}
