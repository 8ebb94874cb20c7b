// Speed of the YM3812 emulator and the AdLib players, in times real time (one thread).
#include "core/eng_adlib/adlib.h"
#include "core/eng_raw/raw.h"
#include "core/engine.h"
#include "sound/ym3812/ym3812.h"
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr double SECONDS = 30.0;
const int op_off[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

// Register writes that key all nine channels with a two-operator FM voice, vibrato and
// tremolo on (channels 6-8 become the rhythm instruments when rhythm is set).
std::vector<std::pair<int, int>> nine_voices(bool rhythm) {
  // 0x01 = 0x20 comes first because it unlocks waveform select, without which the chip ignores the
  // 0xE0 writes below. 0xBD = 0xC0 picks the deep tremolo and vibrato.
  std::vector<std::pair<int, int>> w = {{0x01, 0x20}, {0xBD, 0xC0}};
  for (int ch = 0; ch < 9; ch++) {
    int o = op_off[ch];
    // The second operator sits 3 above the first. 0xB0 goes last because its bit 5 keys the note,
    // when envelopes and levels must be in place. For channel 2 it is 0x32: key on, block 4,
    // F-number 0x256.
    w.insert(w.end(), {{0x20 + o, 0xE1}, {0x40 + o, 0x10}, {0x60 + o, 0xF2}, {0x80 + o, 0x24},
                       {0x23 + o, 0xE1}, {0x43 + o, 0x04}, {0x63 + o, 0xF1}, {0x83 + o, 0x25},
                       {0xE0 + o, ch & 3}, {0xC0 + ch, 0x0A},
                       {0xA0 + ch, 0x44 + 9 * ch}, {0xB0 + ch, 0x30 | (ch & 3)}});
  }
  // 0xFF keeps the two depth bits, sets rhythm mode (0x20) and keys all five drums (0x1F), after
  // channels 6-8 have their operators loaded.
  if (rhythm) w.push_back({0xBD, 0xFF});
  return w;
}

// Best of three runs of SECONDS of audio each (the machine may be shared).
double run(const char *name, const std::function<void()> &setup,
           const std::function<void(int16_t *, int)> &gen, const std::function<void()> &stop) {
  std::vector<int16_t> buf(735 * 2);
  long frames = long(SECONDS * 44100);
  double best = 0;
  for (int round = 0; round < 3; round++) {
    setup();
    auto t0 = std::chrono::steady_clock::now();
    // 30 s is 1,323,000 frames, exactly 1800 calls of 735; setup and stop stay outside the timing.
    for (long done = 0; done < frames; done += 735) gen(buf.data(), 735);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop();
    if (SECONDS / secs > best) best = SECONDS / secs;
  }
  printf("%s: %.1f x real time\n", name, best);
  return best;
}

void chip_bench(const char *name, bool rhythm) {
  run(name,
      [&] {
        ym3812_destroy();
        ym3812_create(2, 3579545, 44100);
        for (auto &p : nine_voices(rhythm)) {
          ym3812_write(0, 0, p.first);
          ym3812_write(0, 1, p.second);
        }
      },
      [](int16_t *b, int n) { ym3812_update(0, b, n); }, [] { ym3812_destroy(); });
}

Bytes imf_song() {
  Bytes b = {0, 0};
  auto ev = [&](int r, int v, int d) { b.insert(b.end(), {uint8_t(r), uint8_t(v), uint8_t(d), uint8_t(d >> 8)}); };
  for (auto &p : nine_voices(false)) ev(p.first, p.second, 0);
  for (int i = 0; i < 2000; i++) {  // a new note on one channel every 10 ticks of 700 Hz
    int ch = i % 9;
    // Clearing bit 5 releases the key, so the 0x30 write below is a new key-on that restarts the
    // envelope.
    ev(0xB0 + ch, 0x10, 0);
    ev(0xA0 + ch, 0x40 + (i * 7) % 150, 0);
    ev(0xB0 + ch, 0x30 | (i % 3), 10);
  }
  // The length excludes its own two bytes and has to fit 16 bits: 110 setup events plus 6000 note
  // events, 4 bytes each, give 24,440.
  size_t len = b.size() - 2;
  b[0] = uint8_t(len);
  b[1] = uint8_t(len >> 8);
  return b;
}

Bytes raw_song() {
  Bytes b = {'R', 'A', 'W', 'A', 'D', 'A', 'T', 'A', 0xA9, 0x04};  // 1193: 1000 ticks/s
  // The value comes before the register here, the reverse of imf_song().
  auto w = [&](int r, int v) { b.insert(b.end(), {uint8_t(v), uint8_t(r)}); };
  for (auto &p : nine_voices(false)) w(p.first, p.second);
  for (int i = 0; i < 30000; i++) {
    int ch = i % 9;
    w(0xB0 + ch, 0x10);
    w(0xA0 + ch, 0x40 + (i * 7) % 150);
    w(0xB0 + ch, 0x30 | (i % 3));
    // Register 0 is a delay, not a chip write: 2 ticks, so the 30,000 notes last 60 s, longer than
    // one run.
    w(0x00, 2);
  }
  return b;
}

Bytes midi_song() {
  Bytes t;
  for (int i = 0; i < 4000; i++) {  // nine overlapping notes, 24 ticks apart at 96 tpq
    int ch = i % 9, note = 40 + (i * 5) % 40;
    t.insert(t.end(), {0x00, uint8_t(0xC0 | ch), uint8_t((i * 13) % 128)});
    // The trailing 24 is the delta time of the note-off inserted next; each delta is under 128 and
    // so takes one byte.
    t.insert(t.end(), {0x00, uint8_t(0x90 | ch), uint8_t(note), 100, 24});
    t.insert(t.end(), {uint8_t(0x80 | ch), uint8_t(note), 0});
  }
  t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
  Bytes b = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
  uint32_t n = uint32_t(t.size());
  b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// The song is held by value and captured by reference, so its bytes stay in place for all three
// rounds of run().
void engine_bench(const char *name, Bytes song) {
  run(name, [&] { adlib_start(song.data(), uint32_t(song.size())); },
      [](int16_t *b, int n) { adlib_gen(b, uint32_t(n)); }, [] { adlib_stop(); });
}

}  // namespace

int main() {
  chip_bench("YM3812_9CH", false);
  chip_bench("YM3812_RHYTHM", true);
  engine_bench("ADLIB_IMF", imf_song());
  engine_bench("ADLIB_MIDI", midi_song());
  Bytes r = raw_song();
  run("RAW", [&] { raw_start(r.data(), uint32_t(r.size())); },
      [](int16_t *b, int n) { raw_gen(b, uint32_t(n)); }, [] { raw_stop(); });
  return 0;
}
