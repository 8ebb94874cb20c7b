// AHX/HVL engine speed: waveform-table build time and rendering speed in times real time.
#include "eng_ahx/ahx_tune.h"
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using clk = std::chrono::steady_clock;

void put16(bytes &b, int v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A busy tune: every channel plays its own track of notes with slides and vibrato; the
// instruments run filter and square modulation, and (HVL) ring modulation.
bytes busy_tune(bool hvl, int channels) {
  const int tracks = channels, len = 16;
  bytes b = hvl ? bytes{'H', 'V', 'L', 0} : bytes{'T', 'H', 'X', 0};
  // Placeholder for the offset of the names, filled in once the size is known.
  put16(b, 0);
  b.push_back(0x80);  // track 0 not stored, multiplier 1
  b.push_back(2);     // two positions
  if (hvl) {
    b.push_back(uint8_t((channels - 4) << 2));
    b.push_back(0);
  } else {
    put16(b, 0);
  }
  b.push_back(len);
  b.push_back(uint8_t(tracks));
  b.push_back(3);  // instruments
  b.push_back(0);
  if (hvl) {
    b.push_back(100);
    b.push_back(2);
  }
  for (int p = 0; p < 2; p++)
    for (int ch = 0; ch < channels; ch++) {
      // A position holds a track and a transpose for each channel. Tracks rotate by one in the
      // second position and stay in 1..tracks: with 4 channels, channel 3 goes from track 4 to
      // track 1.
      b.push_back(uint8_t(1 + (ch + p) % tracks));
      b.push_back(uint8_t(p * 5));
    }
  for (int t = 1; t <= tracks; t++)
    for (int s = 0; s < len; s++) {
      int note = (s % 4 == 0) ? 13 + (t * 7 + s) % 36 : 0;
      int ins = note ? 1 + (t + s / 4) % 3 : 0;
      int cmd = (s % 4 == 2) ? 1 : (s % 4 == 3 ? 3 : 0);
      int par = cmd ? 3 : 0;
      if (hvl) {
        b.insert(b.end(), {uint8_t(note), uint8_t(ins), uint8_t((cmd << 4) | 14), uint8_t(par),
                           0x43});
      } else {
        // 24 bits: 6 of note, 6 of instrument, 4 of command, 8 of parameter. Track 1, row 0 has
        // note 20 and instrument 2, so it packs to 0x50, 0x20, 0x00.
        b.push_back(uint8_t((note << 2) | (ins >> 4)));
        b.push_back(uint8_t(((ins & 15) << 4) | cmd));
        b.push_back(uint8_t(par));
      }
    }
  for (int i = 0; i < 3; i++) {
    uint8_t h[22] = {};
    h[0] = 64;
    h[1] = uint8_t((2 + i) | ((i & 31) << 3));
    h[2] = 4; h[3] = 64; h[4] = 8; h[5] = 48; h[6] = 100; h[7] = 20; h[8] = 0;
    h[12] = 4;
    h[13] = 2;
    h[14] = 5;
    h[15] = 6;
    h[16] = 8; h[17] = 56; h[18] = 1;
    h[19] = 60;
    h[20] = 2;
    // Number of playlist rows; it must match the three inserted below, or the next instrument
    // would be read from the wrong offset.
    h[21] = 3;
    b.insert(b.end(), h, h + 22);
    if (hvl) {
      // waveform, filter/square modulation on, then ring modulation
      b.insert(b.end(), {4, uint8_t((0 << 3) | (1 + i % 3)), 0, 0x11, 0});
      // Command 7 when i is 0 or 2 and 8 when i is 1, so both ring modulation commands get used.
      b.insert(b.end(), {uint8_t(7 + (i & 1)), 0, 0, uint8_t(0x81 + 7 * i), 0});
      b.insert(b.end(), {1, uint8_t(3), 0, 2, 0});
    } else {
      // waveform and modulation on, slide, then a square offset
      b.insert(b.end(), {uint8_t((4 << 2) | ((1 + i % 3) >> 1)), uint8_t(((1 + i % 3) & 1) << 7), 0x11, 0});
      b.insert(b.end(), {uint8_t(1 << 2), 0, 2, 0});
      b.insert(b.end(), {uint8_t(3 << 2), 0, 20, 0});
    }
  }
  size_t at = b.size();
  // The names start right after the last instrument: the 4-channel AHX tune gives 324, stored as
  // 0x01, 0x44.
  b[4] = uint8_t(at >> 8);
  b[5] = uint8_t(at);
  b.insert(b.end(), {'b', 0});
  return b;
}

double seconds_since(clk::time_point t0) {
  return std::chrono::duration<double>(clk::now() - t0).count();
}

void render(const char *name, const bytes &b, double audio_seconds) {
  ahx_tune *t = ahx_load_tune(b.data(), uint32_t(b.size()), 44100, 4);
  if (!t) {
    printf("%s: load failed\n", name);
    return;
  }
  std::vector<int16_t> buf(882 * 2);
  int frames = int(audio_seconds * 50);
  long long check = 0;
  auto t0 = clk::now();
  for (int f = 0; f < frames; f++) {
    // Left and right are interleaved in one buffer, so each side steps 4 bytes; a call covers 882
    // frames, 1/50 s at 44100 Hz.
    ahx_decode_frame(t, &buf[0], &buf[1], 4);
    // One sample per frame, from a position that moves on and wraps within the 1764 values, ties
    // the checksum to the output at little cost to the timing.
    check += buf[f % 1764];
  }
  double s = seconds_since(t0);
  int ring = 0, filter = 0;
  // Counted after the clock is read, so it costs the figure nothing; it reflects only the voices'
  // state after the last frame.
  for (int v = 0; v < t->channels; v++) {
    ring += t->voices[v].ring_mix_source != nullptr;
    filter += t->voices[v].filter_on;
  }
  printf("%s: %.1f x real time (checksum %lld; now %d ring, %d filter voices)\n", name,
         audio_seconds / s, check, ring, filter);
  ahx_free_tune(t);
}

}  // namespace

int main() {
  // Table build: best of several runs (it runs on every prep).
  double best = 1e9;
  // The shortest run is kept, as the one least disturbed by other load.
  for (int i = 0; i < 10; i++) {
    auto t0 = clk::now();
    ahx_init_tables();
    double s = seconds_since(t0);
    if (s < best) best = s;
  }
  printf("AHX table build: %.2f ms\n", best * 1000.0);
  render("AHX 4 voices, filters and square modulation", busy_tune(false, 4), 600);
  render("HVL 4 voices, filters and ring modulation", busy_tune(true, 4), 600);
  render("HVL 16 voices", busy_tune(true, 16), 300);
  return 0;
}
