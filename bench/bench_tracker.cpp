// Speed of the MOD, S3M and Orchestra-90 engines on modules built here: every channel busy
// with a looping sample. Prints "NAME: X x real time" per case.
#include "core/eng_mod/mod.h"
#include "core/eng_orc/orc.h"
#include "core/eng_s3m/s3m.h"
#include "core/channels.h"
#include "core/engine.h"
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Amiga periods for sixteen successive semitones, so a lower number is a higher note. The largest,
// 856, fits the 12 bits a pattern cell has for it.
const int periods[] = {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360};

// A module of `channels` channels, 8 patterns of notes on every row and channel, with
// vibrato, slides and arpeggios, all playing looping 2000-byte samples.
std::vector<uint8_t> make_mod(int channels) {
  const char *tag = channels == 4 ? "M.K." : channels == 6 ? "6CHN" : channels == 8 ? "8CHN" : "12CH";
  // 1084 is the fixed header: 20 title bytes, 31 sample headers of 30, song length and restart
  // bytes, 128 orders and the 4-byte tag.
  std::vector<uint8_t> f(1084, 0);
  memcpy(f.data(), "bench", 5);
  const int samples = 4, length = 2000;
  for (int i = 0; i < samples; i++) {
    uint8_t *r = &f[20 + 30 * i];
    // Lengths and loop points count 16-bit words, high byte first: 2000 bytes are 1000 words,
    // stored as 03 E8.
    r[22] = uint8_t((length / 2) >> 8);
    r[23] = uint8_t(length / 2);
    r[25] = 48;
    r[26] = 0;
    r[27] = 100;  // loop from byte 200
    // The loop runs from word 100 to the end, 900 words, so the sample never runs out under a held
    // note.
    r[28] = uint8_t((length / 2 - 100) >> 8);
    r[29] = uint8_t(length / 2 - 100);
  }
  const int patterns = 8;
  f[950] = patterns;
  f[951] = 127;
  for (int i = 0; i < patterns; i++) f[952 + i] = uint8_t(i);
  memcpy(&f[1080], tag, 4);
  for (int p = 0; p < patterns; p++)
    for (int row = 0; row < 64; row++)
      for (int ch = 0; ch < channels; ch++) {
        uint8_t c[4] = {0, 0, 0, 0};
        int fxsel = (row + ch) % 4;
        // Even channels get one note in four rows, odd channels two; the rows between carry
        // effects.
        if (row % 4 == ch % 4 || fxsel == 0) {
          int per = periods[(row * 3 + ch * 5 + p) % 16];
          int ins = 1 + (row + ch) % samples;
          // The instrument number is split around the period. Row 5, channel 1, pattern 0 takes
          // entry 4, 678 (0x2A6), with instrument 3, giving 02 A6 30 00.
          c[0] = uint8_t((ins & 0xF0) | (per >> 8));
          c[1] = uint8_t(per);
          c[2] = uint8_t((ins & 15) << 4);
        } else {
          static const uint8_t fx[4][2] = {{0x0, 0x37}, {0x4, 0x46}, {0xA, 0x01}, {0x6, 0x10}};
          c[2] = fx[fxsel][0];
          c[3] = fx[fxsel][1];
        }
        f.insert(f.end(), c, c + 4);
      }
  // Sample data follows the patterns in header order, as the format stores no offsets. The
  // 1800-byte loop holds 36 cycles of the first sine, 72 of the second and so on, so it joins
  // without a click.
  for (int i = 0; i < samples; i++)
    for (int k = 0; k < length; k++)
      f.push_back(uint8_t(int8_t(100 * sin(k * 2 * M_PI * (i + 1) / 50.0))));
  return f;
}

// Little-endian, and it overwrites in place: the vector must already reach past at + 1.
void put16(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  f[at] = uint8_t(v);
  f[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
  put16(f, at, v & 0xFFFF);
  put16(f, at + 2, v >> 16);
}
// S3M pointers count 16-byte paragraphs, so a block must be padded to a boundary before its
// address is stored.
void align(std::vector<uint8_t> &f) {
  while (f.size() % 16) f.push_back(0);
}

// An S3M module of `channels` channels, 8 patterns, notes and effects on every channel.
std::vector<uint8_t> make_s3m(int channels) {
  const int instruments = 4, patterns = 8, length = 3000;
  std::vector<uint8_t> f(96, 0);
  memcpy(f.data(), "bench", 5);
  put16(f, 32, patterns);
  put16(f, 34, instruments);
  put16(f, 36, patterns);
  memcpy(&f[44], "SCRM", 4);
  f[49] = 6;
  f[50] = 125;
  for (int i = 0; i < 32; i++) f[64 + i] = i < channels ? uint8_t(i) : 0xFF;
  for (int i = 0; i < patterns; i++) f.push_back(uint8_t(i));
  size_t ip = f.size();
  // Reserves both pointer tables, instruments first; the entries are filled in once each block's
  // place is known. The first instrument lands at byte 128, so its entry is 8.
  f.resize(f.size() + 2 * instruments + 2 * patterns);
  size_t pp = ip + 2 * instruments;
  for (int i = 0; i < instruments; i++) {
    align(f);
    size_t h = f.size();
    put16(f, ip + 2 * i, uint32_t(h / 16));
    f.resize(h + 80, 0);
    f[h] = 1;
    put32(f, h + 16, length);
    put32(f, h + 20, 100);
    put32(f, h + 24, length);
    f[h + 28] = 48;
    f[h + 31] = 1;
    put32(f, h + 32, 8363);
    align(f);
    // Taken after the padding and before the sample bytes go in. For the first instrument, 128 +
    // 80 = 208 gives paragraph 13.
    put16(f, h + 14, uint32_t(f.size() / 16));
    for (int k = 0; k < length; k++)
      f.push_back(uint8_t(0x80 + int(100 * sin(k * 2 * M_PI * (i + 1) / 60.0))));
  }
  for (int p = 0; p < patterns; p++) {
    align(f);
    put16(f, pp + 2 * p, uint32_t(f.size() / 16));
    size_t start = f.size();
    // Room for the packed length, which is known only after the last row.
    f.resize(start + 2);
    for (int row = 0; row < 64; row++) {
      for (int ch = 0; ch < channels; ch++) {
        if (row % 4 == ch % 4) {
          // Flag 0x20 announces note and instrument, 0x80 effect and parameter; the low five bits
          // are the channel. Row 9, channel 5 gives 25 58 03: octave 5, semitone 8, instrument 3.
          f.push_back(uint8_t(0x20 | ch));
          f.push_back(uint8_t(((3 + (row + ch) % 3) << 4) | ((row * 7 + ch) % 12)));
          f.push_back(uint8_t(1 + (row + ch) % instruments));
        } else {
          static const uint8_t fx[3][2] = {{8, 0x46}, {4, 0x01}, {11, 0x10}};
          int k = (row + ch) % 3;
          f.push_back(uint8_t(0x80 | ch));
          f.push_back(fx[k][0]);
          f.push_back(fx[k][1]);
        }
      }
      // Zero ends the row. Channel 0 cannot be mistaken for it, because its byte still has a flag
      // set.
      f.push_back(0);
    }
    put16(f, start, uint32_t(f.size() - start));
  }
  return f;
}

// Five voices of continuous quarter notes, bar after bar.
std::string make_orc(int bars) {
  std::string t = "/bench\n";
  for (int b = 0; b < bars; b++) {
    for (int v = 1; v <= 5; v++) {
      t += "V" + std::to_string(v);
      // Neighbouring notes rise by one step and wrap after G. Bar 0 of voice 1 reads V1Q3Q4Q5Q6.
      for (int n = 0; n < 4; n++) t += "Q" + std::string(1, "0123456789ABCDEFG"[(b + v * 3 + n) % 17]);
    }
    t += "M ";
  }
  return t;
}

using clk = std::chrono::steady_clock;

template <class Gen, class Start>
void measure(const char *name, double seconds, Start &&start, Gen &&gen) {
  start();
  std::vector<int16_t> buf(2 * 882);
  // 882 stereo frames are a fiftieth of a second at 44100 Hz, so 600 s takes 30000 calls.
  size_t calls = size_t(seconds * 50);
  auto t0 = clk::now();
  for (size_t i = 0; i < calls; i++) {
    // Cleared before each call, so a set flag means that this call reached the end. The song then
    // starts again, and the time for that counts.
    song_finished = 0;
    gen(buf.data(), 882);
    if (song_finished) start();
  }
  double wall = std::chrono::duration<double>(clk::now() - t0).count();
  printf("%s: %.1f x real time\n", name, seconds / wall);
}

}  // namespace

int main() {
  channel_enable_all();
  for (int ch : {4, 12}) {
    std::vector<uint8_t> m = make_mod(ch);
    std::string name = "MOD " + std::to_string(ch) + " channels";
    measure(name.c_str(), 600, [&]() { mod_start(m.data(), uint32_t(m.size())); }, mod_gen);
  }
  for (int ch : {16, 32}) {
    std::vector<uint8_t> s = make_s3m(ch);
    std::string name = "S3M " + std::to_string(ch) + " channels";
    // The same lambda serves the first start and the restarts, so it stops whatever was playing
    // first.
    measure(name.c_str(), 600, [&]() { s3m_stop(); s3m_start(s.data(), uint32_t(s.size())); }, s3m_gen);
    s3m_stop();
  }
  // Not const, because orc_start gets a writable pointer into this text; it has to outlive the
  // measurement.
  std::string t = make_orc(400);
  orc_prep(nullptr, nullptr);
  measure("ORC 5 voices", 300,
          [&]() { orc_start(reinterpret_cast<uint8_t *>(&t[0]), uint32_t(t.size())); }, orc_gen);
  orc_stop();
  return 0;
}
