// AY engine speed: seven .ay programs built in memory, 300 s of audio each, through the
// engine's entry points, beside the game-music library on the same bytes in the same run.
// Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gme/gme.h>

#include "channels.h"
#include "engine.h"
#include "qz.h"

namespace {

// BENCH_SECONDS shortens the run (for callgrind); 300 s otherwise.
const int kSeconds = std::getenv("BENCH_SECONDS") ? std::atoi(std::getenv("BENCH_SECONDS")) : 300;
constexpr int kFrames = 882;
const int kCalls = kSeconds * 50;

// A Z80 program under construction at a load address, with backward labels.
struct Prog {
  uint16_t org;
  std::vector<uint8_t> b;
  explicit Prog(uint16_t at) : org(at) {}
  Prog &db(std::initializer_list<int> v) {
    for (int x : v) b.push_back(uint8_t(x));
    return *this;
  }
  uint16_t here() const { return uint16_t(org + b.size()); }
  Prog &jr(int op, uint16_t target) {  // JR/DJNZ-type op to a label already placed
    int d = int(target) - int(here() + 2);
    return db({op, d & 0xFF});
  }
  Prog &jp(uint16_t target) { return db({0xC3, target & 0xFF, target >> 8}); }
  Prog &call(uint16_t target) { return db({0xCD, target & 0xFF, target >> 8}); }
};

// One-song file: the program is loaded at its org; init and play are addresses in it.
std::vector<uint8_t> make_ay(const Prog &p, uint16_t init, uint16_t play) {
  std::vector<uint8_t> f = {'Z', 'X', 'A', 'Y', 'E', 'M', 'U', 'L', 0, 0, 0, 0};
  auto be = [&](size_t at, uint32_t v) {
    f[at] = uint8_t(v >> 8);
    f[at + 1] = uint8_t(v);
  };
  f.resize(58, 0);
  // 12 author, 14 misc (absent), 16 count-1, 18 song table at 20
  be(18, 20 - 18);
  be(20, 52 - 20);  // name at 52, after the block list's end mark at 50
  be(22, 24 - 22);  // song record at 24
  be(24 + 10, 38 - 34);  // points at 38
  be(24 + 12, 44 - 36);  // blocks at 44
  be(38, 0xF000);
  be(40, init);
  be(42, play);
  be(44, p.org);
  be(46, uint32_t(p.b.size()));
  be(48, 58 - 48);  // block bytes at 58
  std::memcpy(&f[52], "bench", 6);
  f.insert(f.end(), p.b.begin(), p.b.end());
  return f;
}

// Tracker-like replay: about 11000 cycles a frame, R0-R12 rewritten every frame, with
// noise on A and the envelope restarted every 16 frames.
std::vector<uint8_t> tracker() {
  Prog p(0x8000);
  const uint16_t frame = 0x9100, regs = 0x9000;
  const uint16_t init = p.here();
  p.db({0x21, 0, 0, 0x22, frame & 0xFF, frame >> 8, 0xC9});  // ld hl,0; ld (frame),hl; ret
  const uint16_t play = p.here();
  p.db({0x2A, frame & 0xFF, frame >> 8, 0x23, 0x22, frame & 0xFF, frame >> 8});  // frame++
  p.db({0xDD, 0x21, regs & 0xFF, regs >> 8, 0x06, 13, 0x7D});  // ld ix,regs; ld b,13; ld a,l
  uint16_t l1 = p.here();
  p.db({0x80, 0x07, 0xDD, 0x77, 0x00, 0xDD, 0x23}).jr(0x10, l1);  // add a,b; rlca; ld (ix),a; inc ix; djnz
  p.db({0x3E, 0x06, 0x32, (regs + 6) & 0xFF, (regs + 6) >> 8});   // noise period 6
  p.db({0x3E, 0x30, 0x32, (regs + 7) & 0xFF, (regs + 7) >> 8});   // tones on, noise on A
  p.db({0x3E, 0x10, 0x32, (regs + 8) & 0xFF, (regs + 8) >> 8});   // A on the envelope
  p.db({0x3E, 0x0F, 0x32, (regs + 9) & 0xFF, (regs + 9) >> 8});
  p.db({0x3E, 0x0C, 0x32, (regs + 10) & 0xFF, (regs + 10) >> 8});
  p.db({0x3E, 0x01, 0x32, (regs + 12) & 0xFF, (regs + 12) >> 8});
  p.db({0x21, regs & 0xFF, regs >> 8, 0x1E, 0x00});  // ld hl,regs; ld e,0
  uint16_t l2 = p.here();
  p.db({0x01, 0xFD, 0xFF, 0xED, 0x59, 0x06, 0xBF, 0x7E, 0xED, 0x79, 0x23, 0x1C, 0x7B, 0xFE, 13}).jr(0x20, l2);
  p.db({0x3A, frame & 0xFF, frame >> 8, 0xE6, 0x0F}).db({0x20, 13});  // every 16 frames: R13
  p.db({0x01, 0xFD, 0xFF, 0x3E, 13, 0xED, 0x79, 0x06, 0xBF, 0x3E, 0x0E, 0xED, 0x79});
  p.db({0x16, 2});  // ld d,2: busy work, about 10000 cycles
  uint16_t outer = p.here();
  p.db({0x06, 160});
  uint16_t inner = p.here();
  p.db({0x7E, 0x80, 0x77}).jr(0x10, inner);
  p.db({0x15}).jr(0x20, outer);
  p.db({0xC9});
  return make_ay(p, init, play);
}

// Busy play routine: about 40000 cycles and 500 AY port writes a frame, cycling through the
// tone, noise, mixer and level registers with values that drift around a musical base.
std::vector<uint8_t> busy() {
  Prog p(0x8000);
  const uint16_t base = 0x9000;  // base value of each register 0-10
  const uint8_t bases[11] = {0x40, 0x01, 0x80, 0x00, 0xC0, 0x02, 0x08, 0x38, 0x0A, 0x0B, 0x0C};
  const uint16_t init = p.here();
  p.db({0xDD, 0x21, 0x00, 0xA0, 0xFD, 0x21, 0x00, 0xA1});  // ld ix,A000; ld iy,A100
  for (int r = 0; r < 11; r++) p.db({0x3E, bases[r], 0x32, (base + r) & 0xFF, (base + r) >> 8});
  p.db({0xC9});
  const uint16_t play = p.here();
  p.db({0x1E, 0x00, 0x16, 250});  // ld e,0; ld d,250
  const uint16_t loop = p.here();
  // ld bc,FFFD; out (c),e; ld hl,base; ld a,l; add a,e; ld l,a (hl = base + e)
  p.db({0x01, 0xFD, 0xFF, 0xED, 0x59, 0x21, base & 0xFF, base >> 8, 0x7D, 0x83, 0x6F});
  // ld a,d; and 7; add a,(hl); ld b,BF; out (c),a
  p.db({0x7A, 0xE6, 0x07, 0x86, 0x06, 0xBF, 0xED, 0x79});
  p.db({0x1C, 0x7B, 0xFE, 11, 0x38, 2, 0x1E, 0x00});      // inc e; ld a,e; cp 11; jr c,+2; ld e,0
  p.db({0xE5, 0xE1, 0xDD, 0x7E, 0x01, 0xFD, 0x86, 0x02});  // push hl; pop hl; ld a,(ix+1); add a,(iy+2)
  p.db({0xDD, 0x77, 0x03, 0xEB, 0xEB});                    // ld (ix+3),a; ex de,hl; ex de,hl
  p.db({0x15, 0xC2, loop & 0xFF, loop >> 8, 0xC9});       // dec d; jp nz,loop; ret
  return make_ay(p, init, play);
}

// An init that never returns: mixed instructions in an endless loop, a new tone period for
// channel A or B every 16 passes.
std::vector<uint8_t> endless() {
  Prog p(0x8000);
  const uint16_t init = p.here();
  // R7 = 0x3C (tones A and B), R8 = R9 = 15
  for (auto [r, v] : {std::pair<int, int>{7, 0x3C}, {8, 15}, {9, 15}})
    p.db({0x01, 0xFD, 0xFF, 0x3E, r, 0xED, 0x79, 0x06, 0xBF, 0x3E, v, 0xED, 0x79});
  p.db({0xD9, 0x11, 0x01, 0x00, 0x21, 0x00, 0xB0, 0xD9});       // exx; ld de,1; ld hl,B000; exx
  p.db({0x21, 0x00, 0x90, 0xDD, 0x21, 0x00, 0xA0, 0x1E, 0x00});  // ld hl,9000; ld ix,A000; ld e,0
  const uint16_t loop = p.here();
  p.db({0x7E, 0x83, 0x77, 0x2C, 0xDD, 0x46, 0x03, 0xCB, 0x00, 0xDD, 0x70, 0x03});
  p.db({0xD9, 0x19, 0xD9, 0x1C, 0x7B, 0xE6, 0x0F}).jr(0x20, loop);
  // ld bc,FFFD; ld a,e; rrca x4; and 3; out (c),a; ld b,BF; ld a,(hl); out (c),a
  p.db({0x01, 0xFD, 0xFF, 0x7B, 0x0F, 0x0F, 0x0F, 0x0F, 0xE6, 0x03, 0xED, 0x79});
  p.db({0x06, 0xBF, 0x7E, 0xED, 0x79}).jp(loop);
  return make_ay(p, init, 0);
}

// Beeper music: an init that never returns and drives the speaker alone, a toggle of port
// 0xFE bit 4 every 60 to 470 cycles (about 300 a frame), the delay stepping every 256.
std::vector<uint8_t> beeper() {
  Prog p(0x8000);
  const uint16_t init = p.here();
  p.db({0x16, 0x00, 0x0E, 0x08, 0x1E, 0x00});  // ld d,0; ld c,8; ld e,0
  const uint16_t loop = p.here();
  p.db({0x7A, 0xEE, 0x10, 0x57, 0xD3, 0xFE, 0x41});  // ld a,d; xor 0x10; ld d,a; out (0xFE),a; ld b,c
  const uint16_t wait = p.here();
  p.jr(0x10, wait);                                    // djnz
  p.db({0x1C}).jr(0x20, loop);                         // inc e; jr nz,loop
  p.db({0x79, 0x3C, 0xE6, 0x1F, 0xF6, 0x08, 0x4F}).jp(loop);  // c = (c + 1) & 31 | 8
  return make_ay(p, init, 0);
}

// Block copies: a play routine that moves 2400 bytes with LDIR and fills 256 with an
// overlapping LDIR (about 56000 cycles a frame), then sends 13 registers with OUTI; the tone
// periods follow a frame counter.
std::vector<uint8_t> ldir() {
  Prog p(0x8000);
  const uint16_t frame = 0x9100, regs = 0x9000;
  const uint16_t init = p.here();
  p.db({0x3E, 0x38, 0x32, (regs + 7) & 0xFF, (regs + 7) >> 8});    // tones on, noise off
  p.db({0x3E, 0x0F, 0x32, (regs + 8) & 0xFF, (regs + 8) >> 8});    // levels 15, 12, 10
  p.db({0x3E, 0x0C, 0x32, (regs + 9) & 0xFF, (regs + 9) >> 8});
  p.db({0x3E, 0x0A, 0x32, (regs + 10) & 0xFF, (regs + 10) >> 8});
  p.db({0xC9});
  const uint16_t play = p.here();
  p.db({0x2A, frame & 0xFF, frame >> 8, 0x23, 0x22, frame & 0xFF, frame >> 8});  // frame++
  p.db({0x7D, 0x32, regs & 0xFF, regs >> 8});                                   // R0 = low byte
  p.db({0x7C, 0xE6, 0x03, 0x32, (regs + 1) & 0xFF, (regs + 1) >> 8});            // R1 = high & 3
  p.db({0x7D, 0x0F, 0x32, (regs + 2) & 0xFF, (regs + 2) >> 8});                  // R2 = low rotated
  p.db({0x21, 0x00, 0x40, 0x11, 0x00, 0xC0, 0x01, 0x60, 0x09, 0xED, 0xB0});      // ldir 2400 bytes
  p.db({0x21, 0x00, 0xC0, 0x11, 0x01, 0xC0, 0x01, 0xFF, 0x00, 0x75, 0xED, 0xB0});  // fill 256
  p.db({0x21, regs & 0xFF, regs >> 8, 0x1E, 0x00});                              // ld hl,regs; ld e,0
  const uint16_t out = p.here();
  // ld bc,FFFD; out (c),e; ld b,C0; outi; inc e; ld a,e; cp 13; jr c,out
  p.db({0x01, 0xFD, 0xFF, 0xED, 0x59, 0x06, 0xC0, 0xED, 0xA3, 0x1C, 0x7B, 0xFE, 13}).jr(0x38, out);
  p.db({0xC9});
  return make_ay(p, init, play);
}

// Table work: a play routine that multiplies 128 numbers by shift and add, stores the
// products through IX and IY and tests and changes their bits (about 60000 cycles a frame),
// then writes two tone periods from the table.
std::vector<uint8_t> table() {
  Prog p(0x8000);
  const uint16_t frame = 0x9100;
  const uint16_t init = p.here();
  // R7 = 0x3C (tones A and B), R8 = 15, R9 = 13
  for (auto [r, v] : {std::pair<int, int>{7, 0x3C}, {8, 15}, {9, 13}})
    p.db({0x01, 0xFD, 0xFF, 0x3E, r, 0xED, 0x79, 0x06, 0xBF, 0x3E, v, 0xED, 0x79});
  p.db({0xC9});
  const uint16_t play = p.here();
  p.db({0x3A, frame & 0xFF, frame >> 8, 0x3C, 0x32, frame & 0xFF, frame >> 8});  // frame++ (a)
  p.db({0xDD, 0x21, 0x00, 0xA0, 0xFD, 0x21, 0x00, 0xA1, 0x4F, 0x3E, 128});       // ix, iy; c = frame
  p.db({0x08});                                                                  // ex af,af' (count)
  const uint16_t outer = p.here();
  // ld a,c; ld e,a; ld d,0; ld hl,0; ld b,8
  p.db({0x79, 0x5F, 0x16, 0x00, 0x21, 0x00, 0x00, 0x06, 0x08});
  const uint16_t mul = p.here();
  p.db({0x29, 0x17, 0x30, 0x01, 0x19}).jr(0x10, mul);  // add hl,hl; rla; jr nc,+1; add hl,de; djnz
  // ld (ix+0),h; ld (iy+0),l; srl h; rr l; bit 0,l; jr z,+4; set 7,(ix+0); res 0,(iy+0)
  p.db({0xDD, 0x74, 0x00, 0xFD, 0x75, 0x00, 0xCB, 0x3C, 0xCB, 0x1D, 0xCB, 0x45, 0x28, 0x04});
  p.db({0xDD, 0xCB, 0x00, 0xFE, 0xFD, 0xCB, 0x00, 0x86});
  // inc ix; inc iy; inc c; ex af,af'; dec a; jr z,done; ex af,af'; jr outer
  p.db({0xDD, 0x23, 0xFD, 0x23, 0x0C, 0x08, 0x3D, 0x28, 0x03, 0x08}).jr(0x18, outer);
  // R0 = (ix-1), R2 = (iy-1)
  p.db({0x01, 0xFD, 0xFF, 0x3E, 0x00, 0xED, 0x79, 0x06, 0xBF, 0xDD, 0x7E, 0xFF, 0xED, 0x79});
  p.db({0x01, 0xFD, 0xFF, 0x3E, 0x02, 0xED, 0x79, 0x06, 0xBF, 0xFD, 0x7E, 0xFF, 0xED, 0x79});
  p.db({0xC9});
  return make_ay(p, init, play);
}

// Sampled sound on the levels: an init that never returns, tones and noise off, and the
// levels of channels A and B rewritten from a byte stream every 170 cycles or so (about 830
// level writes and as many selects a frame).
std::vector<uint8_t> digi() {
  Prog p(0x8000);
  const uint16_t init = p.here();
  p.db({0x01, 0xFD, 0xFF, 0x3E, 0x07, 0xED, 0x79, 0x06, 0xBF, 0x3E, 0x3F, 0xED, 0x79});  // R7 = 3F
  p.db({0x21, 0x00, 0x80});  // ld hl,0x8000: the program's own bytes as the samples
  const uint16_t loop = p.here();
  // ld bc,FFFD; ld a,8; out (c),a; ld b,BF; ld a,(hl); and 0F; out (c),a
  p.db({0x01, 0xFD, 0xFF, 0x3E, 0x08, 0xED, 0x79, 0x06, 0xBF, 0x7E, 0xE6, 0x0F, 0xED, 0x79});
  // ld b,FF; ld a,9; out (c),a; ld b,BF; ld a,(hl); rrca x4; and 0F; out (c),a
  p.db({0x06, 0xFF, 0x3E, 0x09, 0xED, 0x79, 0x06, 0xBF, 0x7E, 0x0F, 0x0F, 0x0F, 0x0F, 0xE6, 0x0F, 0xED, 0x79});
  p.db({0x2C}).jp(loop);  // inc l; jp loop
  return make_ay(p, init, 0);
}

uint64_t checksum(const int16_t *buf, int n) {
  uint64_t s = 0;
  for (int i = 0; i < n; i++) s = s * 31 + uint16_t(buf[i]);
  return s;
}

double ours(const char *name, std::vector<uint8_t> &bytes) {
  static int16_t buf[kFrames * 2];
  if (!engine_detect(engine_sig('Z', 'X', 'A', 'Y'), "bench.ay", 1)) return 0;
  qz_buffer = bytes.data();
  qz_buffer_length = bytes.size();
  auto t0 = std::chrono::steady_clock::now();
  if (engine_prep(nullptr, bytes.data()) != 1 || engine_start(bytes.data(), uint32_t(bytes.size())) != 1) {
    std::printf("%s: start failed\n", name);
    qz_buffer = nullptr;
    return 0;
  }
  uint64_t check = 0;
  for (int i = 0; i < kCalls; i++) {
    engine_gen(buf, kFrames);
    check += checksum(buf, kFrames * 2);
  }
  engine_stop();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  qz_buffer = nullptr;
  qz_buffer_length = 0;
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
  return kSeconds / secs;
}

double library(const std::vector<uint8_t> &bytes) {
  static int16_t buf[kFrames * 2];
  auto t0 = std::chrono::steady_clock::now();
  Music_Emu *emu = gme_new_emu(gme_ay_type, 44100);
  if (!emu) return 0;
  gme_set_autoload_playback_limit(emu, 0);
  gme_ignore_silence(emu, 1);
  if (gme_load_data(emu, bytes.data(), long(bytes.size())) || gme_start_track(emu, 0)) {
    gme_delete(emu);
    return 0;
  }
  uint64_t check = 0;
  for (int i = 0; i < kCalls; i++) {
    gme_play(emu, kFrames * 2, buf);
    check += checksum(buf, kFrames * 2);
  }
  gme_delete(emu);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "(library checksum %llu)\n", (unsigned long long)check);
  return kSeconds / secs;
}

}  // namespace

int main() {
  channel_enable_all();
  struct Bench {
    const char *name;
    std::vector<uint8_t> bytes;
  } benches[] = {{"ay_tracker", tracker()}, {"ay_busy", busy()}, {"ay_endless", endless()},
                     {"ay_beeper", beeper()},   {"ay_ldir", ldir()},         {"ay_table", table()},
                     {"ay_digi", digi()}};
  // BENCH_AY_DUMP=folder writes the files there (to play them with qzrender).
  const char *dump = std::getenv("BENCH_AY_DUMP");
  // BENCH_ONLY=name runs that case alone, without the library (for callgrind).
  const char *only = std::getenv("BENCH_ONLY");
  for (Bench &b : benches) {
    if (only && std::strcmp(only, b.name)) continue;
    if (dump) {
      if (FILE *f = std::fopen((std::string(dump) + "/" + b.name + ".ay").c_str(), "wb")) {
        std::fwrite(b.bytes.data(), 1, b.bytes.size(), f);
        std::fclose(f);
      }
      continue;
    }
    const double x = ours(b.name, b.bytes);
    const double lib = only ? 0 : library(b.bytes);
    std::printf("%s: %.1f x real time\n", b.name, x);
    std::printf("%s (game-music library): %.1f x real time\n", b.name, lib);
    std::fflush(stdout);
  }
  return 0;
}
