// SAP engine speed: replay routines built in memory, 300 s of audio each, through the
// engine's entry points, beside the game-music library rendering the same files.
// Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gme/gme.h>

#include "eng_sap/sap.h"
#include "engine.h"

namespace {

constexpr int kSeconds = 300;
// 735 frames are 1/60 s at 44100 Hz, so 300 * 60 = 18000 calls render the full 300 s.
constexpr int kFrames = 735;
constexpr int kCalls = kSeconds * 60;

// Appends an absolute store, low address byte first: 0xD208 becomes 8D 08 D2.
void sta(std::vector<uint8_t> &p, uint16_t a) {
  p.insert(p.end(), {0x8D, uint8_t(a), uint8_t(a >> 8)});
}

// Type B: INIT sets a pure tone and three poly-counter channels; PLAYER changes every AUDF.
std::vector<uint8_t> replay(bool stereo) {
  const uint16_t init = 0x2000;
  std::vector<uint8_t> p;
  for (uint16_t base : {uint16_t(0xD200), uint16_t(0xD210)}) {
    if (base == 0xD210 && !stereo) break;
    p.insert(p.end(), {0xA9, 0x00}); sta(p, base + 8);
    p.insert(p.end(), {0xA9, 0xAF}); sta(p, base + 1);
    p.insert(p.end(), {0xA9, 0x8A}); sta(p, base + 3);
    p.insert(p.end(), {0xA9, 0x2A}); sta(p, base + 5);
    p.insert(p.end(), {0xA9, 0xCA}); sta(p, base + 7);
  }
  // The RTS closes INIT, so PLAYER starts at the next byte: five 5-byte load/store pairs plus this
  // one put it at 0x201A in mono, 0x2033 in stereo.
  p.push_back(0x60);
  uint16_t player = uint16_t(init + p.size());
  p.insert(p.end(), {0xE6, 0x80, 0xA5, 0x80});  // inc $80, lda $80
  for (uint16_t base : {uint16_t(0xD200), uint16_t(0xD210)}) {
    if (base == 0xD210 && !stereo) break;
    sta(p, base + 0);
    // No CLC comes before these adds, so the carry of one enters the next. The accumulator also
    // runs on into the second chip's stores.
    p.insert(p.end(), {0x69, 0x07}); sta(p, base + 2);
    p.insert(p.end(), {0x69, 0x0D}); sta(p, base + 4);
    p.insert(p.end(), {0x69, 0x1D}); sta(p, base + 6);
  }
  p.push_back(0x60);
  char header[160];
  std::snprintf(header, sizeof header, "SAP\r\nNAME \"bench\"\r\nTYPE B\r\n%sINIT %04X\r\nPLAYER %04X\r\n",
                stereo ? "STEREO\r\n" : "", init, player);
  std::vector<uint8_t> file(header, header + std::strlen(header));
  // The segment's end address is inclusive, hence the -1: 49 bytes of mono code span 0x2000 to
  // 0x2030.
  uint16_t end = uint16_t(init + p.size() - 1);
  file.insert(file.end(), {0xFF, 0xFF, uint8_t(init), uint8_t(init >> 8), uint8_t(end), uint8_t(end >> 8)});
  file.insert(file.end(), p.begin(), p.end());
  return file;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes its own copy of the file, so the engine cannot alter the bytes the library renders later.
// Start and restart count towards the time; the checksum loop and the stop do not.
void run(const char *name, std::vector<uint8_t> data) {
  std::vector<int16_t> buf(kFrames * 2);
  uint64_t check = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (sap_start(data.data(), uint32_t(data.size())) != 1) {
    std::printf("%s: start failed\n", name);
    return;
  }
  sap_command(COMMAND_RESTART, 0);
  double secs = seconds_since(t0);
  for (int i = 0; i < kCalls; ++i) {
    auto g0 = std::chrono::steady_clock::now();
    sap_gen(buf.data(), kFrames);
    secs += seconds_since(g0);
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  sap_stop();
  std::printf("%s: %.1f x real time\n", name, kSeconds / secs);
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
}

void run_gme(const char *name, const std::vector<uint8_t> &data) {
  Music_Emu *emu = nullptr;
  std::vector<short> buf(kFrames * 2);
  auto t0 = std::chrono::steady_clock::now();
  // Both calls return null on success. The || starts the track only once the file has opened, and
  // emu stays null if opening fails.
  if (gme_open_data(data.data(), long(data.size()), &emu, 44100) || gme_start_track(emu, 0)) {
    std::printf("%s: the library refused the file\n", name);
    if (emu) gme_delete(emu);
    return;
  }
  // Keeps silence detection from ending the track early, which would shorten the work measured.
  gme_ignore_silence(emu, 1);
  // gme_play counts single 16-bit samples, not stereo frames, hence the doubling.
  for (int i = 0; i < kCalls; ++i) gme_play(emu, kFrames * 2, buf.data());
  gme_delete(emu);
  std::printf("%s: %.1f x real time\n", name, kSeconds / seconds_since(t0));
}

}  // namespace

int main() {
  std::vector<uint8_t> mono = replay(false), stereo = replay(true);
  run("sap-mono", mono);
  run("sap-stereo", stereo);
  run_gme("sap-mono-libgme", mono);
  run_gme("sap-stereo-libgme", stereo);
  return 0;
}
