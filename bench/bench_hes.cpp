// HES engine speed: two programs built in memory, 300 s of audio each, through the engine's
// entry points, beside the game-music library rendering the same bytes in the same run.
// Prints "NAME: X x real time".
#include <gme/gme.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channels.h"
#include "eng_hes/hes.h"
#include "engine.h"

namespace {

int kSeconds = 300;
const char *only = nullptr;  // argv[3]: run only the program whose name holds this word  // argv[1] shortens the run (for instruction counts)
constexpr int kFrames = 735;
bool with_library = true;
constexpr uint16_t kOrigin = 0xE000;  // the image's first byte, logical, with MPR 7 on bank 0

// A HuC6280 byte emitter for the two programs.
struct Image {
  std::vector<uint8_t> b;
  Image() : b(0x2000, 0xEA) {
    // The library reads this header; the engine ignores it (the image is the cartridge).
    const uint8_t header[32] = {'H', 'E', 'S', 'M', 0, 0, 0x20, 0xE0, 0xFF, 0xF8, 0, 0, 0, 0, 0, 0,
                                'D', 'A', 'T', 'A', 0xE0, 0x1F, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(b.data(), header, sizeof header);
    pc = 0x20;
  }
  size_t pc;
  uint16_t here() const { return uint16_t(kOrigin + pc); }
  void op(std::initializer_list<uint8_t> bytes) { for (uint8_t x : bytes) b[pc++] = x; }
  void lda(uint8_t v) { op({0xA9, v}); }
  void sta(uint16_t a) { op({0x8D, uint8_t(a), uint8_t(a >> 8)}); }
  void psg(int reg, uint8_t v) { lda(v); sta(uint16_t(0x0800 + reg)); }
  void vector(int offset, uint16_t target) {
    b[offset] = uint8_t(target);
    b[offset + 1] = uint8_t(target >> 8);
  }
};

// Reset: I/O on page 0, RAM on page 1; six square channels sounding, noise on channel 5.
void setup(Image &im) {
  im.op({0x78, 0xD4, 0xA2, 0xFF, 0x9A});  // sei, csh, ldx #$FF, txs
  im.lda(0xFF); im.op({0x53, 0x01});
  im.lda(0xF8); im.op({0x53, 0x02});
  im.psg(1, 0xFF);
  for (int c = 0; c < 6; c++) {
    im.psg(0, uint8_t(c));
    im.psg(4, 0);
    for (int i = 0; i < 32; i++) im.psg(6, uint8_t(i < 16 ? 24 : 6));
    im.psg(2, uint8_t(120 + 37 * c));
    im.psg(3, 0);
    im.psg(5, 0xFF);
    if (c == 5) im.psg(7, 0x9A);
    im.psg(4, 0x9A);
  }
}

std::vector<uint8_t> busy_program() {
  Image im;
  setup(im);
  uint16_t loop = im.here();
  im.op({0xE6, 0x10, 0xA5, 0x10, 0x18, 0x75, 0x11, 0x85, 0x12, 0xE8});  // zp and indexed sums
  im.op({0xA5, 0x12, 0x29, 0x7F, 0x09, 0x40});
  im.sta(0x0802);                                                      // one sound write a loop
  im.op({0x4C, uint8_t(loop), uint8_t(loop >> 8)});
  uint16_t rti = im.here();
  im.op({0x40});
  for (int v = 0x1FF6; v < 0x1FFE; v += 2) im.vector(v, rti);
  im.vector(0x1FFE, 0xE020);
  return im.b;
}

std::vector<uint8_t> vblank_program() {
  Image im;
  setup(im);
  im.op({0x03, 0x05, 0x13, 0x08, 0x23, 0x00});  // vertical-blank interrupt on
  im.lda(0x05); im.sta(0x1402);                  // IRQ1 only
  im.op({0x58, 0x80, 0xFE});                     // cli; idle in a jump to itself
  uint16_t handler = im.here();
  im.op({0x48, 0xAD, 0x00, 0x00, 0xE6, 0x20, 0xA5, 0x20, 0x29, 0x3F, 0x09, 0x40});
  im.sta(0x0802);
  im.op({0x68, 0x40});
  uint16_t rti = uint16_t(im.here() - 1);
  im.vector(0x1FF6, rti);
  im.vector(0x1FF8, handler);
  im.vector(0x1FFA, rti);
  im.vector(0x1FFC, rti);
  im.vector(0x1FFE, 0xE020);
  return im.b;
}

double ours(std::vector<uint8_t> data, uint64_t &check) {
  std::vector<int16_t> buf(kFrames * 2);
  auto t0 = std::chrono::steady_clock::now();
  if (hes_start(data.data(), uint32_t(data.size())) != 1) return 0;
  hes_command(COMMAND_RESTART, 0);
  double secs = 0;
  for (int i = 0; i < kSeconds * 60; i++) {
    hes_gen(buf.data(), kFrames);
    auto t1 = std::chrono::steady_clock::now();
    secs += std::chrono::duration<double>(t1 - t0).count();
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
    t0 = std::chrono::steady_clock::now();
  }
  hes_stop();
  return kSeconds / secs;
}

double library(const std::vector<uint8_t> &data) {
  Music_Emu *emu = gme_new_emu(gme_hes_type, 44100);
  if (!emu || gme_load_data(emu, data.data(), long(data.size()))) return 0;
  gme_ignore_silence(emu, 1);
  gme_set_autoload_playback_limit(emu, 0);
  std::vector<short> buf(kFrames * 2);
  auto t0 = std::chrono::steady_clock::now();
  gme_start_track(emu, 0);
  for (int i = 0; i < kSeconds * 60; i++) gme_play(emu, kFrames * 2, buf.data());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  gme_delete(emu);
  return kSeconds / secs;
}

void run(const char *name, std::vector<uint8_t> data) {
  if (only && !std::strstr(name, only)) return;
  uint64_t check = 0;
  double a = ours(data, check);
  double b = with_library ? library(data) : 0;
  std::printf("%s: %.1f x real time (game-music library %.1f x; checksum %016llx)\n", name, a, b,
              (unsigned long long)check);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) kSeconds = std::atoi(argv[1]);
  if (argc > 2) with_library = false;  // argv[2]: our engine only
  if (argc > 3) only = argv[3];
  channel_enable_all();
  run("HES busy program, six channels and noise", busy_program());
  run("HES vertical-blank driver, idle loop", vblank_program());
  return 0;
}
