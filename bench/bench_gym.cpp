// GYM engine speed: logs built in memory, 300 s of audio each, through the engine's
// entry points. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "eng_gym/gym.h"
#include "channels.h"
#include "engine.h"

namespace {

// Builds two synthetic GYM logs in memory and times the engine playing them from start to stop.
// The log builders append chip writes followed by a frame marker, one marker for each later
// gym_gen call of 735 samples, so log and playback both last 18,000 frames. The run function then
// starts the engine on the finished bytes, generates every frame and stops it, adding up the time
// of those three stages.
constexpr int kSeconds = 300;
constexpr int kFramesPerCall = 735;
constexpr int kCalls = kSeconds * 60;

struct Log {
  // The 428-byte GYMX header stays zero after its tag; commands are appended behind it.
  std::vector<uint8_t> b = std::vector<uint8_t>(428, 0);
  Log() { std::memcpy(b.data(), "GYMX", 4); }
  void fm(int bank, int reg, int val) {
    b.push_back(uint8_t(bank ? 2 : 1));
    b.push_back(uint8_t(reg));
    b.push_back(uint8_t(val));
  }
  void psg(int v) {
    b.push_back(3);
    b.push_back(uint8_t(v));
  }
  void frame() { b.push_back(0); }
};

// Periods run from 120 to 519, so they fit the PSG's 10 bits: the low four go in the latch byte,
// the rest in the data byte. At f = 0, tone 0 has period 120 and sends 0x88, 0x07.
void psg_notes(Log &log, int f) {
  for (int c = 0; c < 3; ++c) {
    int period = 120 + ((f * (c + 3)) % 400);
    log.psg(0x80 | (c << 5) | (period & 15));
    log.psg(period >> 4);
    log.psg(0x90 | (c << 5) | (c * 2));
  }
  if (f % 30 == 0) log.psg(0xE4 | (f / 30) % 4);
  log.psg(0xF3);
}

std::vector<uint8_t> fm_log() {
  Log log;
  log.fm(0, 0x22, 0x08 | 5);  // LFO on
  log.fm(0, 0x2B, 0x80);      // DAC
  for (int ch = 0; ch < 6; ++ch) {
    int bank = ch / 3, c = ch % 3;
    log.fm(bank, 0xB0 + c, (ch % 8) | (3 << 3));
    log.fm(bank, 0xB4 + c, 0xC0 | (2 << 4) | 3);
    for (int op = 0; op < 4; ++op) {
      int o = op * 4 + c;
      log.fm(bank, 0x30 + o, 0x01 + op);
      // The last operator is a carrier in every algorithm, so it gets full level.
      log.fm(bank, 0x40 + o, op == 3 ? 0x00 : 0x18);
      log.fm(bank, 0x50 + o, 0x1F);
      log.fm(bank, 0x60 + o, 0x85);
      log.fm(bank, 0x70 + o, 0x03);
      log.fm(bank, 0x80 + o, 0x37);
    }
  }
  for (int f = 0; f < kCalls; ++f) {
    for (int ch = 0; ch < 6; ++ch) {
      int bank = ch / 3, c = ch % 3;
      // Key-on codes skip 3: channels 3 to 5 become 4 to 6.
      int key = ch < 3 ? ch : (ch - 3) | 4;
      log.fm(0, 0x28, key);
      int fnum = 600 + (f * 37 + ch * 101) % 1000;
      // The high byte goes first because the chip latches it until the low byte is written.
      log.fm(bank, 0xA4 + c, (4 << 3) | (fnum >> 8));
      log.fm(bank, 0xA0 + c, fnum & 0xFF);
      // Keying on after the key-off above restarts the envelopes every frame.
      log.fm(0, 0x28, 0xF0 | key);
    }
    psg_notes(log, f);
    for (int s = 0; s < kFramesPerCall / 2; ++s) log.fm(0, 0x2A, (s * 7 + f) & 0xFF);
    log.frame();
  }
  return log.b;
}

std::vector<uint8_t> psg_log() {
  Log log;
  for (int f = 0; f < kCalls; ++f) {
    psg_notes(log, f);
    log.frame();
  }
  return log.b;
}

void run(const char *name, std::vector<uint8_t> data) {
  std::vector<int16_t> buf(kFramesPerCall * 2);
  auto t0 = std::chrono::steady_clock::now();
  // The engine's start-up warning is not part of the report.
  std::fflush(stdout);
  int saved = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  int32_t ok = gym_start(data.data(), uint32_t(data.size()));
  // Flushed while stdout still points at /dev/null; otherwise buffered text would appear after the
  // restore.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  if (ok != 1) {
    std::printf("%s: start failed\n", name);
    return;
  }
  uint64_t check = 0;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < kCalls; ++i) {
    auto g0 = std::chrono::steady_clock::now();
    gym_gen(buf.data(), kFramesPerCall);
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - g0).count();
    // A checksum of the output, outside the timing, so nothing is optimised away.
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  auto t1 = std::chrono::steady_clock::now();
  gym_stop();
  secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  std::printf("%s: %.1f x real time\n", name, kSeconds / secs);
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
}

}  // namespace

int main() {
  channel_enable_all();
  run("gym_fm6_lfo_psg_dac", fm_log());
  run("gym_psg_only", psg_log());
  return 0;
}
