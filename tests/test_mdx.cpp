// MDX engine, MDX driver and the X68000 sound board: songs, sample banks and register
// programs built here, checked by pitch, timing, silence and the board's own registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eng_mdx/mdx.h"
#include "eng_mdx/mxdrv.h"
#include "eng_mdx/x68k_sound.h"
#include "engine.h"
#include "qz.h"
#include "sound/msm6258/msm6258.h"
#include "sound/opm_x68k/opm_x68k.h"
#include "support/audio_check.h"
#include "support/core_play.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFrames = 735;
constexpr double kTick = 0.014336;  // one tick at tempo 200

// A voice of connection 7 keying only M1: a pure sine at MUL 1, instant attack, fast
// release.
Bytes sine_voice(uint8_t number = 0) {
  return {number, 0x07, 0x01,                    // number, FL/CON, slot mask
          0x01, 0,    0,    0,                    // DT1/MUL
          0x00, 0x7F, 0x7F, 0x7F,                 // TL
          0x1F, 0x1F, 0x1F, 0x1F,                 // KS/AR
          0,    0,    0,    0,    0, 0, 0, 0,     // AME/D1R, DT2/D2R
          0x0F, 0x0F, 0x0F, 0x0F};                // D1L/RR
}

// An MDX file: title line, PDX name, then the body (tone table and 16 track offsets).
struct Song {
  std::string title = "Test song";
  std::string line_end = "\r\n";
  std::string pdx;
  std::vector<Bytes> tracks;
  std::vector<Bytes> voices = {sine_voice()};

  Bytes body() const {
    std::vector<Bytes> t = tracks;
    while (t.size() < 16) t.push_back({0xF1, 0x00});
    Bytes tone;
    for (auto &v : voices) tone.insert(tone.end(), v.begin(), v.end());
    uint32_t pos = 34 + uint32_t(tone.size());
    Bytes b = {0, 34};
    Bytes data;
    for (auto &tr : t) {
      uint32_t o = pos + uint32_t(data.size());
      b.push_back(uint8_t(o >> 8));
      b.push_back(uint8_t(o));
      data.insert(data.end(), tr.begin(), tr.end());
    }
    b.insert(b.end(), tone.begin(), tone.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
  Bytes bytes() const {
    Bytes f(title.begin(), title.end());
    f.insert(f.end(), line_end.begin(), line_end.end());
    f.push_back(0x1A);
    f.insert(f.end(), pdx.begin(), pdx.end());
    f.push_back(0);
    Bytes b = body();
    f.insert(f.end(), b.begin(), b.end());
    return f;
  }
};

// The standard tone: voice 0, volume 15, detune -5 and note 0xB8 (KC 0x4A, KF 0).
Bytes tone_track(uint8_t duration, bool end = true) {
  Bytes t = {0xFD, 0x00, 0xFB, 0x0F, 0xF3, 0xFF, 0xFB, 0xB8, duration};
  if (end) t.insert(t.end(), {0xF1, 0x00});
  return t;
}

// ADPCM encoding of 16-bit-ish values (range +-2047) by the decoder's own steps.
Bytes adpcm_encode(const std::vector<int> &samples) {
  Msm6258 st;
  std::vector<uint8_t> nib;
  for (int s : samples) {
    int best = 0, dist = 1 << 30;
    for (int n = 0; n < 16; ++n) {
      Msm6258 c = st;
      c.decode(uint32_t(n));
      int d = std::abs(c.value - s);
      if (d < dist) { dist = d; best = n; }
    }
    st.decode(uint32_t(best));
    nib.push_back(uint8_t(best));
  }
  if (nib.size() & 1) nib.push_back(0);
  Bytes out;
  for (size_t i = 0; i < nib.size(); i += 2) out.push_back(uint8_t(nib[i] | (nib[i + 1] << 4)));
  return out;
}

Bytes sine_samples(double freq, double rate, int n) {
  std::vector<int> s(n);
  for (int i = 0; i < n; ++i) s[i] = int(1500 * std::sin(2 * M_PI * freq * i / rate));
  return adpcm_encode(s);
}

// A PDX bank: 96 entries of {offset, length}, then the sample data.
Bytes pdx_bank(const std::vector<Bytes> &samples, int entries = 96) {
  Bytes table(size_t(entries) * 8, 0), data;
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t off = uint32_t(table.size() + data.size()), len = uint32_t(samples[i].size());
    for (int k = 0; k < 4; ++k) {
      table[i * 8 + k] = uint8_t(off >> (24 - 8 * k));
      table[i * 8 + 4 + k] = uint8_t(len >> (24 - 8 * k));
    }
    data.insert(data.end(), samples[i].begin(), samples[i].end());
  }
  table.insert(table.end(), data.begin(), data.end());
  return table;
}

std::vector<int16_t> render(int calls) {
  std::vector<int16_t> all;
  std::vector<int16_t> buf(kFrames * 2);
  for (int i = 0; i < calls; ++i) {
    song_finished = 0;
    EXPECT_EQ(engine_gen(buf.data(), kFrames), 1);
    EXPECT_EQ(song_finished, 0);
    all.insert(all.end(), buf.begin(), buf.end());
  }
  return all;
}

int calls_for(double seconds) { return int(std::ceil(seconds * 60)); }

// Plays bytes through the MDX row without a playlist entry (no companion files).
struct Player {
  Bytes data;
  bool started = false;
  std::string out, err;
  explicit Player(const Bytes &bytes) : data(bytes) {
    engine_detect(0, "song.mdx", 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (engine_prep(nullptr, data.data()) == 1)
      started = engine_start(data.data(), uint32_t(data.size())) == 1;
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
  }
  ~Player() {
    if (started) engine_stop();
  }
};

// Plays the song through the core as the window does, from a file of the player's scratch
// folder with the files beside it (so that a PDX can be fetched); the warning line, if
// any, goes to *err.
bool start_beside(qztest::CorePlayer &p, const Bytes &mdx,
                  const std::vector<std::pair<std::string, Bytes>> &beside, std::string *err) {
  for (auto &f : beside) p.put(f.second, f.first);
  testing::internal::CaptureStderr();
  bool started = p.load(mdx, "song.mdx");
  *err = testing::internal::GetCapturedStderr();
  return started;
}

// The board's integer filters settle to within a few units of zero.
bool quiet(const std::vector<int16_t> &st) {
  for (int16_t v : st)
    if (std::abs(v) > 8) return false;
  return true;
}

// Times (s) at which the left channel turns from silence to sound. The first 8 ms are
// skipped: the board keeps running between songs, so a stopped song's release may still
// ring there (a song's first key-on comes with its first tick, 14 ms in).
std::vector<double> onsets(const std::vector<int16_t> &st, int gap_frames = 200) {
  std::vector<double> t;
  int quiet = gap_frames;
  for (size_t i = 353; i < st.size() / 2; ++i) {
    if (std::abs(st[2 * i]) > 150) {
      if (quiet >= gap_frames) t.push_back(double(i) / 44100);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return t;
}

// First and last loud frame (s) of the left channel.
std::pair<double, double> active_span(const std::vector<int16_t> &st) {
  int first = -1, last = -1;
  for (size_t i = 0; i < st.size() / 2; ++i)
    if (std::abs(st[2 * i]) > 150) {
      if (first < 0) first = int(i);
      last = int(i);
    }
  return {first / 44100.0, last / 44100.0};
}

std::vector<double> slice(const std::vector<int16_t> &st, double a, double b) {
  std::vector<double> l = qztest::channel(st, 0);
  size_t i = size_t(a * 44100), j = std::min(l.size(), size_t(b * 44100));
  return std::vector<double>(l.begin() + long(i), l.begin() + long(j));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The sound board

TEST(X68kBoard, RandomAndTables) {
  uint32_t keep = x68k_random_seed;
  x68k_random_seed = 1;
  EXPECT_EQ(x68k_random(), 0x5D588B66u);
  x68k_random_seed = keep;

  const int32_t *b = opm_x68k_freq_base();
  const int32_t anchors[12] = {1299, 1376, 1458, 1545, 1637, 1734,
                               1837, 1946, 2062, 2185, 2315, 2452};
  for (int s = 0; s < 12; ++s) EXPECT_EQ(b[64 * s], anchors[s]);
  EXPECT_EQ(b[767], 2593);
  for (int j = 1; j < 768; ++j) ASSERT_GT(b[j], b[j - 1]) << j;
  for (int j = 0; j < 768; ++j) EXPECT_NEAR(b[j], 1299 * std::pow(2.0, j / 768.0), 4.0) << j;

  EXPECT_EQ(msm6258_step(0), 16);
  EXPECT_EQ(msm6258_step(48), 1552);
  Msm6258 d;
  for (int i = 1; i <= 8; ++i) {
    d.decode(7);
    EXPECT_EQ(d.index, std::min(48, 8 * i));
  }
  for (int i = 0; i < 40; ++i) d.decode(7);
  EXPECT_EQ(d.value, 2047);
  for (int i = 0; i < 80; ++i) d.decode(15);
  EXPECT_EQ(d.value, -2047);
}

TEST(X68kBoard, ResamplerPhases) {
  struct Set { int set, phases; int32_t lo, hi; } sets[2] = {{0, 441, 32706, 32720},
                                                             {1, 96, 32804, 32812}};
  for (auto &s : sets)
    for (int p = 0; p < s.phases; ++p) {
      const int16_t *c = x68k_fir_phase(s.set, p);
      int32_t sum = 0, abs_half[2] = {0, 0}, top = 0;
      for (int k = 0; k < 64; ++k) {
        sum += c[k];
        abs_half[k / 32] += std::abs(c[k]);
        if (c[k] > c[top]) top = k;
      }
      EXPECT_GE(sum, s.lo);
      EXPECT_LE(sum, s.hi);
      EXPECT_LT(abs_half[0], 65536);  // 32-bit half sums cannot overflow
      EXPECT_LT(abs_half[1], 65536);
      EXPECT_TRUE(top == 31 || top == 32) << s.set << " " << p;
    }
}

// The board is started by the driver for every test that plays a song; these tests start
// it the same way and drive the registers directly.
class Board : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mxdrv_start(44100, 5, 5, 200, 0, 0, 0), 0);
    mxdrv_regs r = {};
    r.d[0] = 5;
    mxdrv_call(&r);
    x68k_sound_reset();
  }
  void TearDown() override { x68k_sound_reset(); }
  static void write(int reg, int val) {
    x68k_opm_select(uint32_t(reg));
    x68k_opm_write(uint32_t(val));
  }
  static void tick() {
    int64_t l, r;
    x68k_opm().sample(&l, &r);
  }
};

TEST_F(Board, StartAnswersAlreadyRunning) {
  EXPECT_EQ(x68k_sound_start(44100, 1, 1, 5, 5, 200, 1.0), -5);
  EXPECT_EQ(x68k_sound_get_pcm(nullptr, 1), -4);
  EXPECT_EQ(x68k_opm_set_clock(63), -6);
  EXPECT_EQ(x68k_internal_rate(), 62500);
}

TEST_F(Board, WriteQueueTiming) {
  x68k_opm_wait(240);
  x68k_sound_reset();
  OpmX68k &opm = x68k_opm();
  opm.wait_counter = 0;
  for (int i = 0; i < 3; ++i) write(0x60 + i, 0x10);
  std::vector<uint32_t> left;
  for (int i = 0; i < 4; ++i) {
    tick();
    left.push_back(opm.queue_count());
  }
  EXPECT_EQ(left, (std::vector<uint32_t>{2, 1, 1, 0}));

  x68k_opm_wait(0);
  for (int i = 0; i < 3; ++i) write(0x60 + i, 0x10);
  tick();
  EXPECT_EQ(opm.queue_count(), 0u);
  EXPECT_EQ(x68k_opm_wait(-1), 0);
  x68k_opm_wait(240);
}

int irq_count = 0;
bool irq_clears = false;
void count_irq() {
  ++irq_count;
  if (irq_clears) {
    x68k_opm_select(0x14);
    x68k_opm_write(0x15);
  }
}

TEST_F(Board, TimersAndInterrupt) {
  write(0x10, 0xFF);
  write(0x11, 0x03);
  EXPECT_EQ(x68k_opm().timer_a_period(), 1);
  write(0x12, 0x00);
  EXPECT_EQ(x68k_opm().timer_b_period(), 4096);
  irq_count = 0;
  irq_clears = false;
  x68k_opm_set_interrupt(count_irq);
  write(0x14, 0x05);  // load and enable timer A
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(irq_count, 1);  // the flag is held
  EXPECT_EQ(x68k_opm_status() & 1, 1u);
  write(0x14, 0x15);  // clear the flag
  tick();
  EXPECT_EQ(irq_count, 2);

  // Over 441 output frames exactly 625 internal samples (one tick each) are made.
  irq_clears = true;
  write(0x14, 0x15);
  irq_count = 0;
  std::vector<int16_t> buf(441 * 2);
  x68k_sound_render(buf.data(), 441);
  EXPECT_EQ(irq_count, 625);
  x68k_opm_set_interrupt(nullptr);
  write(0x14, 0x30);
}

TEST_F(Board, AdpcmRatesAndDmaErrors) {
  EXPECT_EQ(x68k_adpcm_rate(), 187500u);
  x68k_ppi_write(0x03);
  EXPECT_EQ(x68k_adpcm_rate(), 93750u);
  write(0x1B, 0x80);
  EXPECT_EQ(x68k_adpcm_rate(), 46875u);
  write(0x1B, 0x00);

  // Count error: a start with no bytes to move.
  x68k_dma_write(7, 0x88);
  EXPECT_EQ(x68k_dma_read(1), 13u);
  EXPECT_EQ(x68k_dma_read(0) & 0x90, 0x90u);
  // Timing error: COC still set from that transfer.
  x68k_dma_write(0x0B, 0x10);
  x68k_dma_write(7, 0x88);
  EXPECT_EQ(x68k_dma_read(1), 2u);
  // Clearing the status lets the start through; an abort then ends it with error 17.
  x68k_dma_write(0, 0xFF);
  EXPECT_EQ(x68k_dma_read(1), 0u);
  x68k_dma_write(7, 0x88);
  EXPECT_EQ(x68k_dma_read(0) & 0x08, 0x08u);
  x68k_dma_write(0x0C, 0x00);  // MAR while active: dropped, error 2
  EXPECT_EQ(x68k_dma_read(1), 2u);
  x68k_dma_write(0, 0xFF);
  x68k_dma_write(7, 0x88);
  x68k_dma_write(7, 0x10);
  EXPECT_EQ(x68k_dma_read(1), 17u);
  // A 16-bit device port: error 10 with the line on standard output.
  x68k_dma_write(0, 0xFF);
  x68k_dma_write(4, 0x88);
  testing::internal::CaptureStdout();
  x68k_dma_write(7, 0x88);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "taking it\n");
  EXPECT_EQ(x68k_dma_read(1), 10u);
}

TEST_F(Board, Pcm8ChannelRules) {
  static const uint8_t mem[4] = {0x7F, 0x7F, 0x7F, 0x7F};
  x68k_set_sound_memory(mem, sizeof mem);
  EXPECT_EQ(x68k_pcm8_get_mode(1), 0x080403u);
  x68k_pcm8_out(9, 0, 0xFFFFFF, 100);  // channel 9 is channel 1; mode 0xFFFFFF keeps all
  EXPECT_EQ(x68k_pcm8_status(1), 100);
  EXPECT_EQ(x68k_pcm8_get_mode(1), 0x080403u);
  x68k_pcm8_set_mode(1, 0xFF06FF);
  EXPECT_EQ(x68k_pcm8_get_mode(1), 0x080603u);
  x68k_pcm8_out(2, 0, 0x080400, 100);  // pan 0: stays idle
  EXPECT_EQ(x68k_pcm8_status(2), 0);

  // An 8-bit sample steps up from silence; the inverted output swings negative.
  x68k_pcm8_reset();
  x68k_pcm8_out(1, 0, 0x080603, 100);
  std::vector<int16_t> buf(64 * 2);
  x68k_sound_render(buf.data(), 64);
  int loudest = 0;
  for (size_t i = 0; i < buf.size(); i += 2)
    if (std::abs(buf[i]) > std::abs(loudest)) loudest = buf[i];
  EXPECT_LT(loudest, -1000);
  // The reader fails past the four bytes: the channel stops and keeps its length.
  EXPECT_EQ(x68k_pcm8_status(1), 96);
  x68k_set_sound_memory(nullptr, 0);
}

uint32_t hook_value() { return 0x00010002u; }

TEST_F(Board, HookAndTotalVolume) {
  std::vector<int16_t> buf(16 * 2);
  x68k_set_sample_hook(hook_value);
  x68k_sound_render(buf.data(), 16);
  EXPECT_EQ(buf[30], 2);
  EXPECT_EQ(buf[31], 1);
  x68k_set_sample_hook(nullptr);
  EXPECT_EQ(x68k_total_volume(0x10000), 256u);
  EXPECT_EQ(x68k_total_volume(512), 512u);
}

// The PCM8 calls of render_program's timer interrupt, as a driver makes them between
// samples: starts of every kind, mode changes, status reads and resets.
std::mt19937 irq_rng;
void pcm8_irq() {
  x68k_opm_select(0x14);
  x68k_opm_write(0x15);  // clear the flag, reload timer A
  const uint32_t pick = irq_rng() % 100;
  const int ch = int(irq_rng() % 8);
  const uint32_t mode = ((irq_rng() % 16) << 16) | ((irq_rng() % 7) << 8) | (irq_rng() % 4);
  if (pick < 40) x68k_pcm8_out(ch, irq_rng() % 4000, mode, int(irq_rng() % 400));
  else if (pick < 55) x68k_pcm8_set_mode(ch, irq_rng() % 2 ? mode : 0xFF00FF | (mode & 0xFF00));
  else if (pick < 70) x68k_pcm8_status(ch);
  else if (pick < 80) x68k_pcm8_out_array(ch, irq_rng() % 4000, mode, int(irq_rng() % 4));
  else if (pick < 88) x68k_pcm8_out_link(ch, irq_rng() % 4000, mode);
  else if (pick < 90) x68k_pcm8_reset();
  else if (pick < 95) x68k_pcm8_out(ch, 0, mode, 0);  // stop
}

// A random program of register writes and PCM8 starts, rendered in blocks of random
// length through the paths that x68k_sound_exact selects, from the same start; with
// irq, timer A's interrupt also makes PCM8 calls in the middle of the blocks.
std::vector<int16_t> render_program(uint32_t seed, int exact, int32_t rate, bool irq = false) {
  static uint8_t mem[4096];
  std::mt19937 rng(seed);
  for (auto &b : mem) b = uint8_t(rng());
  x68k_sound_exact(exact);
  EXPECT_EQ(x68k_sound_set_rate(rate), 0);
  x68k_sound_reset();
  x68k_set_sound_memory(mem, sizeof mem);
  OpmX68k &opm = x68k_opm();
  opm.tick_counter = opm.wait_counter = 0;
  x68k_random_seed = 1;
  auto put = [](int reg, int val) {
    x68k_opm_select(uint32_t(reg));
    x68k_opm_write(uint32_t(val));
  };
  // Loud voices on every channel first, so that most operators sound.
  for (int c = 0; c < 8; ++c) {
    put(0x20 + c, 0xC0 | int(rng() & 0x3F));
    put(0x28 + c, int(rng() & 0x7F));
    for (int k = 0; k < 4; ++k) {
      int s = c + 8 * k;
      put(0x40 + s, int(rng() & 0x7F));
      put(0x60 + s, int(rng() & 0x1F));
      put(0x80 + s, 0x10 | int(rng() & 0xDF));
      put(0xA0 + s, int(rng() & 0x9F));
      put(0xC0 + s, int(rng() & 0xC7));
      put(0xE0 + s, int(rng() & 0xFF));
    }
  }
  if (irq) {
    irq_rng.seed(seed);
    put(0x10, 0xC0 + int(rng() % 0x3C));  // a period of 20 to 256 ticks
    put(0x11, 0);
    x68k_opm_set_interrupt(pcm8_irq);
    put(0x14, 0x15);
  }
  std::vector<int16_t> all;
  std::vector<int16_t> buf;
  for (int block = 0; block < 160; ++block) {
    int writes = int(rng() % 6);
    for (int w = 0; w < writes; ++w) {
      uint32_t pick = rng() % 100, d = rng() & 0xFF;
      if (pick < 30) put(0x08, int(d));                             // keys
      else if (pick < 45) put(0x20 + int(rng() % 32), int(d));     // channel registers
      else if (pick < 85) put(0x40 + int(rng() % 192), int(d));    // operator slots
      else if (pick < 95) put(std::vector<int>{0x01, 0x18, 0x19, 0x1B}[rng() % 4], int(d));
      else if (pick < 98) put(0x0F, int(d));                        // noise
      else x68k_pcm8_out(int(rng() % 8), rng() % 4000, 0x080003 | ((rng() % 7) << 8),
                         int(rng() % 600));
    }
    uint32_t frames = 1 + rng() % 400;
    buf.assign(frames * 2, 0);
    x68k_sound_render(buf.data(), frames);
    all.insert(all.end(), buf.begin(), buf.end());
  }
  if (irq) {
    put(0x14, 0x30);
    x68k_opm_set_interrupt(nullptr);
  }
  x68k_set_sound_memory(nullptr, 0);
  return all;
}

// Every fast path (block rendering with the OPM's channels made late, a run at a time,
// eight samples at a time where the processor has AVX2, several channels' M1 feedback
// chains side by side, envelope steps kept as amplitudes per sample inside a run; its steady channels, packed envelope scan and early amplitude updates; the resampler's
// vector sums; the idle PCM8 mixer, its channels made late a channel at a time, and the
// settled ADPCM filter) gives the reference samples, at the output rate, at 48000 Hz and at
// 22050 Hz (several ticks per sample). Seeds 10 to 15 add the interrupt's PCM8 calls.
TEST_F(Board, FastPathsMatchTheReference) {
  const int32_t rates[3] = {QZ_RATE, 48000, 22050};
  for (uint32_t seed = 1; seed <= 15; ++seed) {
    int32_t rate = rates[seed % 3];
    const bool irq = seed >= 10;
    std::vector<int16_t> ref = render_program(seed, 1, rate, irq);
    int loudest = 0;
    for (int16_t v : ref) loudest = std::max(loudest, std::abs(int(v)));
    EXPECT_GT(loudest, 1000) << "seed " << seed;
    for (int fast_kind : {0, 2}) {  // with and without the eight-sample loops
      std::vector<int16_t> fast = render_program(seed, fast_kind, rate, irq);
      ASSERT_EQ(ref.size(), fast.size());
      size_t first = 0;
      while (first < ref.size() && ref[first] == fast[first]) ++first;
      EXPECT_EQ(first, ref.size()) << "seed " << seed << " rate " << rate << " kind "
                                   << fast_kind << ": first difference at sample " << first;
    }
  }
  x68k_sound_exact(0);
  x68k_sound_set_rate(QZ_RATE);
}

// ---------------------------------------------------------------------------------------
// The engine row

TEST(MdxEngine, RowInformationAndPitch) {
  Song s;
  s.tracks = {tone_track(69)};
  Player p(s.bytes());
  ASSERT_TRUE(p.started);
  const engine_entry *row = engine_current_row();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, ENGINE_MDX);
  EXPECT_STREQ(row->name, "Sharp X68000 (.mdx)");
  EXPECT_EQ(row->signature, 0x88AB9682u);
  EXPECT_EQ(row->rate, 60u);
  engine_info info = {};
  engine_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Name: ");
  EXPECT_STREQ(info.value[1], "Test song");
  EXPECT_STREQ(info.label[2], "PCM Data: ");
  EXPECT_STREQ(info.value[2], "None");
  EXPECT_STREQ(info.label[3], "PCM8: ");
  EXPECT_STREQ(info.value[3], "No");
  for (int c : {COMMAND_NEXT, COMMAND_PREV, COMMAND_HAS_NEXT, COMMAND_GET_MAX, COMMAND_JUMP})
    EXPECT_EQ(engine_command(c, 0), 0);

  std::vector<int16_t> st = render(calls_for(1.5));
  double f = qztest::pitch_hz(slice(st, 0.2, 0.9));
  EXPECT_NEAR(f, 491.60, 491.60 * 0.001);
  // Duration byte 69 sounds 70 ticks, then the fast release.
  auto span = active_span(st);
  EXPECT_NEAR(span.second - span.first, 70 * kTick, 0.012);
  EXPECT_TRUE(quiet(std::vector<int16_t>(st.end() - 4410, st.end())));
}

TEST(MdxEngine, HeaderChecks) {
  struct Case {
    const char *what;
    std::string title, line_end;
    bool ok;
  } cases[] = {
      {"CR LF at an even position", "ab", "\r\n", true},
      {"CR LF at an odd position", "abc", "\r\n", true},
      {"ESC in the title", "a\x1b[1mb", "\r\n", true},
      {"TAB in the title", "a\tb", "\r\n", false},
      {"lone LF, CR later", "abc", "\n..\r", true},
      {"lone LF, no CR", "abc", "\n..", false},
  };
  for (auto &c : cases) {
    Song s;
    s.title = c.title;
    s.line_end = c.line_end;
    s.tracks = {tone_track(20)};
    Player p(s.bytes());
    EXPECT_EQ(p.started, c.ok) << c.what;
    if (!p.started) continue;
    std::vector<int16_t> st = render(calls_for(0.3));
    EXPECT_NEAR(qztest::pitch_hz(slice(st, 0.05, 0.25)), 491.6, 0.5) << c.what;
  }

  Bytes good = [] {
    Song s;
    s.tracks = {tone_track(20)};
    return s.bytes();
  }();
  size_t eof = std::string(good.begin(), good.end()).find('\x1a');
  struct Bad {
    const char *what;
    Bytes bytes;
  } bad[] = {
      {"no 0x1A", Bytes(good.begin(), good.begin() + long(eof))},
      {"name without NUL", Bytes(good.begin(), good.begin() + long(eof) + 1)},
      {"nothing after the terminator", Bytes({'a', 'b', '\r'})},
      {"control byte", Bytes({'a', 0x01, '\r', '\n', 0x1A, 0, 0, 0})},
  };
  for (auto &b : bad) {
    Player p(b.bytes);
    EXPECT_FALSE(p.started) << b.what;
    EXPECT_EQ(p.out, "") << b.what;
  }
  Bytes lzx = good;
  std::memcpy(lzx.data() + eof + 6, "LZX ", 4);
  EXPECT_FALSE(Player(lzx).started);
  // "LZX " would lie past the end: read nothing outside the file.
  Bytes tiny = {'t', '\r', '\n', 0x1A, 0, 'L', 'Z'};
  Player t(tiny);
  EXPECT_TRUE(t.started);  // a 2-byte body plays nothing, but the header is sound
  if (t.started) {
    std::vector<int16_t> st = render(10);
    // After the last song's filter tail has settled.
    EXPECT_TRUE(quiet(std::vector<int16_t>(st.begin() + 2 * 2205, st.end())));
  }
}

TEST(MdxEngine, OversizedMdxIsRefused) {
  Song s;
  Bytes big = {0xFD, 0x00};
  big.resize(70000, 0x00);  // rests
  s.tracks = {big};
  Player p(s.bytes());
  EXPECT_FALSE(p.started);
  EXPECT_NE(p.out.find("too large"), std::string::npos);
}

TEST(MdxEngine, LoopStaysInStep) {
  Song s;
  // Note and rest of 35 ticks each: a 70-tick (1.00352 s) period for ever.
  s.tracks = {{0xFD, 0x00, 0xFB, 0x0F, 0xF3, 0xFF, 0xFB, 0xB8, 0x22, 0x22, 0xF1, 0xFF, 0xFA}};
  Player p(s.bytes());
  ASSERT_TRUE(p.started);
  std::vector<int16_t> st = render(calls_for(31));
  std::vector<double> on = onsets(st);
  ASSERT_GE(on.size(), 30u);
  // The first key-on waits behind the voice load in the OPM's write queue; from then on
  // every onset keeps the period.
  for (size_t k = 2; k < on.size(); ++k)
    EXPECT_NEAR(on[k] - on[1], (k - 1) * 70 * kTick, 0.002) << k;
  EXPECT_NEAR(on[1] - on[0], 70 * kTick, 0.008);
  EXPECT_GE(mxdrv_status_view().loop_count, 29);
  EXPECT_EQ(mxdrv_status_view().finished, 0);

  // Restart plays from the start again.
  engine_command(COMMAND_RESTART, 0);
  EXPECT_EQ(mxdrv_status_view().tick_counter, 0);
  EXPECT_EQ(mxdrv_status_view().loop_count, 0);
  std::vector<double> again = onsets(render(calls_for(2.2)));
  ASSERT_GE(again.size(), 2u);
  EXPECT_LT(again[0], 0.03);
  EXPECT_NEAR(again[1] - again[0], 70 * kTick, 0.003);
}

// Sequencer cases: each song's onsets and the driver's state after a few seconds.
TEST(MdxEngine, SequencerCases) {
  const Bytes head = {0xFD, 0x00, 0xFB, 0x0F};
  auto with_head = [&](Bytes t) {
    t.insert(t.begin(), head.begin(), head.end());
    return t;
  };
  struct Case {
    const char *what;
    Bytes track;
    size_t onsets;
    bool finished;
  } cases[] = {
      {"repeat body three times",
       with_head({0xF6, 0x03, 0x00, 0xB8, 0x0A, 0x0A, 0xF5, 0xFF, 0xFA, 0xF1, 0x00}), 3, true},
      {"repeat exit on the last pass",
       with_head({0xF6, 0x03, 0x00, 0xB8, 0x0A, 0x0A, 0xF4, 0x00, 0x04, 0xBC, 0x0A, 0x0A,
                  0xF5, 0xFF, 0xF4, 0xF1, 0x00}),
       5, true},
      {"E7 07 ends the track", with_head({0xB8, 0x0A, 0x0A, 0xE7, 0x07, 0xB8, 0x0A, 0xF1, 0x00}),
       1, true},
      {"0xDF is a note", with_head({0xDF, 0x0A, 0xF1, 0x00}), 1, true},
      {"E8 without the PCM8 flag", with_head({0xE8, 0xB8, 0x0A, 0xF1, 0x00}), 1, true},
      {"volume 100 uses the quietest entry", with_head({0xFB, 100, 0xB8, 0x0A, 0xF1, 0x00}), 1,
       true},
      {"sync to and from track numbers above 15",
       with_head({0xEF, 0x20, 0xE7, 0x04, 0x20, 0xB8, 0x0A, 0xB8, 0x0A, 0xF1, 0x00}), 1, true},
      {"loop through commands only", with_head({0xB8, 0x0A, 0x0A, 0xF1, 0xFF, 0xFD}), 1, true},
      {"track data running off the area", with_head({0xB8, 0x0A}), 1, true},
      {"loop target below the area", with_head({0xB8, 0x0A, 0x0A, 0xF1, 0x80, 0x00}), 1, false},
  };
  for (auto &c : cases) {
    Song s;
    s.tracks = {c.track};
    Player p(s.bytes());
    ASSERT_TRUE(p.started) << c.what;
    testing::internal::CaptureStderr();
    std::vector<int16_t> st = render(calls_for(2.5));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(onsets(st, 100).size(), c.onsets) << c.what;
    MxdrvStatusView v = mxdrv_status_view();
    EXPECT_EQ(v.finished, c.finished ? 1 : 0) << c.what;
    if (c.finished) {
      EXPECT_EQ(v.loop_count, 0xFFFF) << c.what;
    }
    EXPECT_TRUE(quiet(std::vector<int16_t>(st.end() - 4410, st.end()))) << c.what;
    if (std::string(c.what).find("loop target") != std::string::npos) {
      EXPECT_EQ(v.error_code, 5094u);
    }
  }
}

TEST(MdxEngine, FadeOutAtSpeedZero) {
  Song s;
  s.tracks = {{0xFD, 0x00, 0xFB, 0x0F, 0xE7, 0x01, 0x00, 0xB8, 0xFF, 0xB8, 0xFF, 0xF1, 0x00}};
  Player p(s.bytes());
  ASSERT_TRUE(p.started);
  // 63 steps of 2 ticks each: still fading at 120 ticks, stopped by 130.
  render(calls_for(120 * kTick));
  EXPECT_EQ(mxdrv_status_view().finished, 0);
  EXPECT_GT(mxdrv_status_view().fade_level, 50);
  render(calls_for(10 * kTick));
  EXPECT_EQ(mxdrv_status_view().finished, 1);
  EXPECT_EQ(mxdrv_status_view().fade_level, 0x7F);
  EXPECT_EQ(mxdrv_status_view().play_state, 0xFF);
}

TEST(MdxDriver, Services) {
  ASSERT_EQ(mxdrv_start(44100, 5, 5, 200, 0, 0, 0), 0);
  mxdrv_regs r = {};
  r.d[0] = 32;
  r.d[1] = 0x1234;
  mxdrv_regs keep = r;
  mxdrv_call(&r);
  EXPECT_EQ(std::memcmp(&r, &keep, sizeof r), 0);
  EXPECT_EQ(mxdrv_get_work(8), nullptr);

  r = {};
  r.d[0] = 17;
  r.d[1] = 0xFFFFFFFDu;
  mxdrv_call(&r);
  r.d[0] = 17;
  r.d[1] = 5;
  mxdrv_call(&r);
  EXPECT_EQ(r.d[0], 0xFDu);

  Song s;
  s.tracks = {tone_track(10)};
  Bytes f = s.bytes();
  Bytes area(65536, 0);
  Bytes buf(65537, 0);
  r = {};
  r.d[0] = 2;
  r.d[1] = 65536;
  r.a[1] = reinterpret_cast<uintptr_t>(area.data());
  mxdrv_call(&r);
  EXPECT_EQ(r.d[0], 0u);
  r.d[0] = 2;
  r.d[1] = 65537;
  r.a[1] = reinterpret_cast<uintptr_t>(buf.data());
  mxdrv_call(&r);
  EXPECT_TRUE(int32_t(r.d[0]) < 0);

  // A 9-track song just started: tracks 10 to 16 count as ended.
  Player p(f);
  ASSERT_TRUE(p.started);
  r = {};
  r.d[0] = 20;
  mxdrv_call(&r);
  EXPECT_EQ(r.d[0], 0xFFFFFE00u);
}

// ---------------------------------------------------------------------------------------
// Samples

class MdxSamples : public testing::Test {
 protected:
  std::string err;
};

TEST_F(MdxSamples, AdpcmAndPcm8PlayTheirPitch) {
  Bytes bank = pdx_bank({sine_samples(500, 15625, 15625)});
  const Bytes t9 = {0x80, 0x7F, 0xF1, 0x00};
  for (bool pcm8 : {false, true}) {
    Song s;
    s.pdx = "SND";
    s.tracks.assign(8, Bytes{0xF1, 0x00});
    if (pcm8) s.tracks[0] = {0xE8, 0xF1, 0x00};
    s.tracks.push_back(t9);
    qztest::CorePlayer p(".mdx", kFrames);
    ASSERT_TRUE(start_beside(p, s.bytes(), {{"SND.pdx", bank}}, &err));
    EXPECT_EQ(err, "");  // found as SND.pdx after SND
    engine_info info = {};
    engine_fill_info(&info);
    EXPECT_STREQ(info.value[2], "SND");
    EXPECT_STREQ(info.value[3], pcm8 ? "Yes" : "No");
    std::vector<int16_t> st = render(calls_for(1.5));
    EXPECT_NEAR(qztest::pitch_hz(slice(st, 0.2, 0.9)), 500.0, 1.0) << pcm8;
    auto span = active_span(st);
    EXPECT_NEAR(span.second - span.first, 1.0, 0.02) << pcm8;
    EXPECT_EQ(qztest::channel(st, 0), qztest::channel(st, 1));
  }
}

TEST_F(MdxSamples, LongSampleKeepsLow16Bits) {
  // 70000 bytes: the driver plays 70000 mod 65536 = 4464 bytes (8928 samples).
  Bytes bank = pdx_bank({sine_samples(500, 15625, 140000)});
  Song s;
  s.pdx = "LONG.PDX";
  s.tracks.assign(8, Bytes{0xF1, 0x00});
  s.tracks.push_back({0x80, 0xFF, 0xF1, 0x00});
  qztest::CorePlayer p(".mdx", kFrames);
  ASSERT_TRUE(start_beside(p, s.bytes(), {{"LONG.PDX", bank}}, &err));
  auto span = active_span(render(calls_for(3)));
  EXPECT_NEAR(span.second - span.first, 8928 / 15625.0, 0.02);
}

TEST_F(MdxSamples, MissingOrUnusablePdx) {
  const std::string warning = std::string("QZ WARNING: ") + kMdxPdxWarning + "\n";
  Bytes bank = pdx_bank({sine_samples(500, 15625, 2000)});
  Bytes lzx = bank;
  std::memcpy(lzx.data() + 5, "LZX ", 4);
  Bytes outside = bank;
  outside[0] = 0x7F;  // entry 0 points far outside the bank
  struct Case {
    const char *what;
    std::string name;
    std::vector<std::pair<std::string, Bytes>> files;
    bool loaded;
  } cases[] = {
      {"missing", "GONE", {}, false},
      {"LZX packed", "PK", {{"PK.pdx", lzx}}, false},
      {"3-byte PDX", "TINY", {{"TINY", Bytes{1, 2, 3}}}, true},
      {"name too long", std::string(300, 'n'), {}, false},
      {"entry outside the data", "OUT", {{"OUT", outside}}, true},
      {"note past the table", "ODD", {{"ODD", pdx_bank({}, 1)}}, true},
      // The X68000's names ignore case: a bank named in capitals beside a song that
      // writes it in small letters, and the other way round.
      {"name in other case", "Snd", {{"SND.PDX", bank}}, true},
      {"name in other case, suffixed", "BANK.PDX", {{"bank.pdx", bank}}, true},
  };
  for (auto &c : cases) {
    Song s;
    s.pdx = c.name;
    s.tracks = {tone_track(40)};
    s.tracks.resize(8, Bytes{0xF1, 0x00});
    s.tracks.push_back({0xDF, 0x20, 0x80, 0x20, 0xF1, 0x00});
    qztest::CorePlayer p(".mdx", kFrames);
    ASSERT_TRUE(start_beside(p, s.bytes(), c.files, &err)) << c.what;
    EXPECT_EQ(err, c.loaded ? "" : warning) << c.what;
    engine_info info = {};
    engine_fill_info(&info);
    EXPECT_STREQ(info.value[2], c.loaded ? c.name.c_str() : "None") << c.what;
    std::vector<int16_t> st = render(calls_for(1.0));
    EXPECT_NEAR(qztest::pitch_hz(slice(st, 0.1, 0.5)), 491.6, 1.0) << c.what;  // FM plays
  }
}

namespace {

// Key-on state of a track after each of the first `ticks` ticks, rendering in small
// steps so that no tick is missed.
std::vector<bool> key_on_per_tick(int track, int ticks) {
  std::vector<bool> on;
  std::vector<int16_t> buf(2 * 64);
  uint16_t last = mxdrv_status_view().tick_counter;
  // Bounded by frames too: a finished song stops counting ticks.
  for (int frames = 0; int(on.size()) < ticks && frames < ticks * 700; frames += 64) {
    engine_gen(buf.data(), 64);
    uint16_t now = mxdrv_status_view().tick_counter;
    if (now != last) {
      on.push_back(mxdrv_track_view(track).flags_a & 0x08);
      last = now;
    }
  }
  return on;
}

int count(const std::vector<bool> &v) {
  int n = 0;
  for (bool b : v) n += b;
  return n;
}

}  // namespace

TEST(MdxEngine, GateRules) {
  struct Case {
    uint8_t q, d;
    int ticks_on;
  } cases[] = {
      {8, 9, 10},     // full gate: off on the tick the next event is read
      {4, 9, 5},      // 9 * 4 / 8 = 4, + 1
      {0, 9, 1},      // q 0: off after one tick
      {0xFE, 9, 8},   // two ticks before the end
      {0xF0, 9, 1},   // 9 + 240 - 256 < 0: gate 0, off after one tick
      {8, 255, 256},  // 255 + 1 wraps to 0 in 8 bits: 256 ticks
  };
  for (auto &c : cases) {
    Song s;
    s.tracks = {{0xFD, 0x00, 0xF8, c.q, 0xB8, c.d, 0x7F, 0xF1, 0x00}};
    Player p(s.bytes());
    ASSERT_TRUE(p.started);
    EXPECT_EQ(count(key_on_per_tick(0, 300)), c.ticks_on) << int(c.q) << " " << int(c.d);
  }
}

TEST(MdxEngine, SyncAndKeyFlags) {
  // Track 2 waits for track 1's sync after a 20-tick rest.
  Song s;
  s.tracks = {{0x13, 0xEF, 0x01, 0x7F, 0xF1, 0x00}, {0xFD, 0x00, 0xEE, 0xB8, 0x7F, 0xF1, 0x00}};
  {
    Player p(s.bytes());
    ASSERT_TRUE(p.started);
    std::vector<bool> on = key_on_per_tick(1, 30);
    int first = 0;
    while (first < 30 && !on[size_t(first)]) ++first;
    EXPECT_EQ(first + 1, 21);
  }
  // Key flags 0 and 3 hold timer B at 0 (slowest); 1 and 6 pause once per press.
  s.tracks = {{0xFD, 0x00, 0xB8, 0x7F, 0xF1, 0x00}};
  Player p(s.bytes());
  ASSERT_TRUE(p.started);
  auto *keys = static_cast<uint8_t *>(mxdrv_get_work(3));
  keys[0] = keys[3] = 1;
  render(calls_for(0.1));
  EXPECT_EQ(x68k_opm().timer_b_period(), 4096);
  keys[0] = keys[3] = 0;
  keys[1] = keys[6] = 1;
  render(calls_for(0.2));
  EXPECT_EQ(mxdrv_status_view().play_state, 0xFF);  // paused, and stays so while held
  keys[1] = keys[6] = 0;
  render(calls_for(0.15));  // paused ticks come every 4096 OPM ticks (65.5 ms)
  keys[1] = keys[6] = 1;
  render(calls_for(0.15));
  EXPECT_EQ(mxdrv_status_view().play_state, 0);  // the next press continues
  keys[1] = keys[6] = 0;
}

// Hostile songs: each plays for a while and ends in bounded time without touching memory
// outside the driver's areas (the sanitizer build checks the latter).
TEST(MdxEngine, HostileSongsPlaySafely) {
  const std::vector<Bytes> tracks = {
      {0xE8, 0xE7, 0x02, 0x00, 0x03, 0x00, 0x08, 0x04, 0x03, 0x80, 0x10, 0xE7, 0x02, 0x01,
       0x00, 0, 0, 0, 0, 0xE7, 0x02, 0x01, 0x01, 0, 0, 0, 0, 0xE7, 0x02, 0x01, 0xFC, 0, 0, 0,
       0, 0x80, 0x10, 0xF1, 0x00},                             // PCM8 function codes
      {0xE7, 0x04, 0x01, 0xF1, 0xFF, 0xFD, 0xE7, 0x04, 0x02, 0xEE, 0xE7, 0x04, 0x03, 0xE7,
       0x05, 0x02, 0xE7, 0x04, 0x05, 0xF6, 0x02, 0x00, 0xB8, 0x10, 0xF1, 0x00},  // redirects
      {0xF5, 0x00, 0x00},                                      // repeat end below the area
      {0xF4, 0x7F, 0xFF, 0xB8, 0x04, 0xF1, 0x00},              // repeat exit past the end
      {0xF6, 0x02},                                            // repeat start cut short
      {0xFD, 0x00, 0xEC, 0x03, 0xFF, 0xFF, 0x7F, 0xFF, 0xEB, 0x03, 0x00, 0x00, 0x80, 0x00,
       0xF2, 0x7F, 0xFF, 0xB8, 0xFF, 0xF1, 0xFF, 0xF8},        // extreme LFOs, portamento
      {0xF3, 0x7F, 0xFF, 0xDF, 0x10, 0xF3, 0x80, 0x00, 0x80, 0x10, 0xF1, 0x00},  // pitch clamp
      {0xE7, 0x05, 0x10, 0xE7, 0x06, 0x00, 0xEE},              // re-key, then a sync never sent
      {0xE0},                                                  // end marks
  };
  for (size_t i = 0; i < tracks.size(); ++i) {
    Song s;
    s.pdx = "NONE";
    s.tracks = {tracks[i], tracks[i]};
    s.tracks.resize(9, Bytes{0xF1, 0x00});
    s.tracks.push_back(tracks[i]);
    Player p(s.bytes());
    ASSERT_TRUE(p.started) << i;
    testing::internal::CaptureStderr();
    render(calls_for(1.0));
    testing::internal::GetCapturedStderr();
  }
  // A 3-byte body, and bodies of random bytes after a sound header.
  Bytes head = {'x', '\r', '\n', 0x1A, 0};
  Bytes three = head;
  three.insert(three.end(), {0x00, 0x22, 0xF1});
  EXPECT_TRUE(Player(three).started);
  uint32_t seed = 12345;
  for (int n = 0; n < 60; ++n) {
    Bytes f = head;
    size_t len = 8 + (n * 37) % 400;
    for (size_t k = 0; k < len; ++k) {
      seed = seed * 1103515245u + 12345u;
      f.push_back(uint8_t(seed >> 16));
    }
    for (int k = 0; k < 34 && k + 5 < int(f.size()); k += 2) f[size_t(5 + k)] = 0;  // offsets near
    Player p(f);
    ASSERT_TRUE(p.started);
    testing::internal::CaptureStderr();
    render(12);
    testing::internal::GetCapturedStderr();
  }
}

// ---------------------------------------------------------------------------------------
// Driver services nothing in the player calls: song lists, bank merging, measuring,
// running to a time and long ADPCM outputs.

namespace {

void put16(Bytes &b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(Bytes &b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}
uint32_t get32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The driver's MDX buffer of a song: the 8-byte header (no PDX), a 2-byte title, the body.
Bytes mdx_buffer(const Song &s) {
  Bytes b = {0, 0, 0xFF, 0xFF, 0, 10, 0, 8, 'T', 0};
  Bytes body = s.body();
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Song one_track(Bytes track) {
  Song s;
  s.tracks = {std::move(track)};
  return s;
}

// A note looping every 10 ticks, and one that plays once.
Song looping_note(uint8_t note) { return one_track({0xFD, 0x00, note, 0x09, 0xF1, 0xFF, 0xFB}); }
Song single_note(uint8_t note) { return one_track({0xFD, 0x00, note, 0x09, 0xF1, 0x00}); }

uint16_t pitch_of(uint8_t note) { return uint16_t(5 + (note - 0x80) * 64); }

// A list block: entries {loops, record offset}, a 0 end mark, then the song records.
Bytes list_block(const std::vector<std::pair<uint16_t, Song>> &songs) {
  Bytes b(6 * songs.size() + 6, 0);
  for (size_t i = 0; i < songs.size(); ++i) {
    put16(b, 6 * i, songs[i].first);
    put32(b, 6 * i + 2, uint32_t(b.size()));
    Bytes rec(4, 0), m = mdx_buffer(songs[i].second);
    rec.insert(rec.end(), m.begin(), m.end());
    b.insert(b.end(), rec.begin(), rec.end());
  }
  return b;
}

uint32_t call(uint32_t service, uint32_t d1 = 0, const void *a1 = nullptr, uint32_t d2 = 0,
              const void *a0 = nullptr) {
  mxdrv_regs r = {};
  r.d[0] = service;
  r.d[1] = d1;
  r.d[2] = d2;
  r.a[0] = reinterpret_cast<uintptr_t>(a0);
  r.a[1] = reinterpret_cast<uintptr_t>(a1);
  mxdrv_call(&r);
  return r.d[0];
}

// Runs n ticks of the driver without rendering.
void ticks(int n) {
  for (int i = 0; i < n; ++i) mxdrv_opm_interrupt();
}

// Ticks until track 1 plays `pitch` (at most `limit` ticks); the ticks taken, or -1.
int ticks_until_pitch(uint16_t pitch, int limit) {
  for (int i = 1; i <= limit; ++i) {
    mxdrv_opm_interrupt();
    if (mxdrv_track_view(0).pitch == pitch && !mxdrv_track_view(0).parked) return i;
  }
  return -1;
}

// A fresh board and driver (the board otherwise keeps running between songs).
void fresh_driver() {
  mxdrv_end();
  ASSERT_EQ(mxdrv_start(44100, 5, 5, 200, 0, 0, 0), 0);
}

}  // namespace

TEST(MdxDriver, SongListPlaysFadesAndWraps) {
  fresh_driver();
  const uint8_t a = 0xB8, b = 0xC4;
  Bytes block = list_block({{2, looping_note(a)}, {1, single_note(b)}});
  ASSERT_EQ(call(13, 0, block.data(), uint32_t(block.size())), 0u);
  EXPECT_EQ(call(13, 0xFC), 1u);
  EXPECT_EQ(call(13, 0, block.data(), uint32_t(block.size())), uint32_t(-1));  // one at a time

  // Entry 1 loops twice (20 ticks), then fades at speed 17: a step every 10 ticks.
  ticks(21);
  EXPECT_EQ(mxdrv_track_view(0).pitch, pitch_of(a));
  EXPECT_EQ(mxdrv_status_view().fade_level, 0);
  ticks(300);
  EXPECT_EQ(mxdrv_track_view(0).pitch, pitch_of(a));
  EXPECT_EQ(mxdrv_status_view().fade_level, 30);
  EXPECT_EQ(mxdrv_status_view().loop_count, 0);  // loops of a list entry are not counted
  EXPECT_EQ(ticks_until_pitch(pitch_of(b), 400), 330);  // 63 steps after the loop
  EXPECT_EQ(mxdrv_status_view().fade_level, 0);

  // Entry 2 ends after 11 ticks, fades one level per tick, and the list starts again.
  int to_a = ticks_until_pitch(pitch_of(a), 200);
  EXPECT_NEAR(to_a, 11 + 64, 2);
  EXPECT_EQ(mxdrv_status_view().list_active, 1);

  // Key flags 0 and 5 move to the next entry, 0 and 6 to the previous one (wrapping).
  auto *keys = static_cast<uint8_t *>(mxdrv_get_work(3));
  keys[0] = keys[6] = 1;
  EXPECT_EQ(ticks_until_pitch(pitch_of(b), 3), 2);  // back from the first to the last
  keys[6] = 0;
  ticks(1);
  keys[5] = 1;
  EXPECT_EQ(ticks_until_pitch(pitch_of(a), 3), 2);
  keys[0] = keys[5] = 0;

  // Service 5 leaves list mode: nothing of the block stays in use.
  EXPECT_EQ(call(5), 0u);
  EXPECT_EQ(call(13, 0xFC), 0u);
  for (int t = 0; t < 16; ++t) EXPECT_TRUE(mxdrv_track_view(t).parked) << t;
  EXPECT_EQ(call(4), uint32_t(-1));  // the MDX no longer counts as loaded
}

TEST(MdxDriver, SongListLeavingAndBadEntries) {
  fresh_driver();
  const uint8_t a = 0xB8, b = 0xC4;
  Bytes good = list_block({{1, looping_note(a)}, {1, looping_note(b)}});
  // Leaving by services 0, 2, 13 F0 and 13 with a negative value.
  Song s = single_note(a);
  Bytes f = mdx_buffer(s);
  for (int how : {0, 2, 3, 1}) {
    ASSERT_EQ(call(13, 0, good.data(), uint32_t(good.size())), 0u) << how;
    ticks(2);
    uint32_t d0 = 0;
    if (how == 0) d0 = call(0);
    if (how == 1) d0 = call(2, uint32_t(f.size()), f.data());
    if (how == 2) call(13, 0xF0);
    if (how == 3) call(13, 0xFFFFFFFFu);
    EXPECT_EQ(d0, 0u) << how;
    EXPECT_EQ(call(13, 0xFC), 0u) << how;
    EXPECT_TRUE(mxdrv_track_view(0).parked) << how;
  }
  EXPECT_EQ(call(4), 0u);  // the MDX of service 2 plays
  ticks(2);
  EXPECT_EQ(mxdrv_track_view(0).pitch, pitch_of(a));

  // Refused: an empty list, a block too short for its first entry.
  Bytes empty(6, 0);
  EXPECT_EQ(call(13, 0, empty.data(), 6), uint32_t(-1));
  EXPECT_EQ(call(13, 0, good.data(), 5), uint32_t(-1));

  // Entries whose record or PDX buffer lie outside the block are passed over.
  Bytes bad = list_block({{1, looping_note(a)}, {1, looping_note(b)}, {1, looping_note(a)}});
  put32(bad, 2, 0x7FFFFFF0);                             // record outside
  put32(bad, 8, uint32_t(bad.size()) - 10);              // record cut short by the block end
  put32(bad, get32(bad.data() + 14), uint32_t(bad.size()) - 4);  // its PDX runs out
  ASSERT_EQ(call(13, 0, bad.data(), uint32_t(bad.size())), 0u);
  EXPECT_EQ(ticks_until_pitch(pitch_of(a), 1000), -1);  // every entry is passed over
  EXPECT_EQ(mxdrv_status_view().list_active, 1);
  call(5);
}

TEST(MdxDriver, BankScanAndMerge) {
  fresh_driver();
  // Destination: a 2-entry table, entry 0 = 4 bytes, entry 1 empty; room for the merge.
  Bytes dst(2048, 0xEE);
  std::fill(dst.begin(), dst.begin() + 20, 0);
  put32(dst, 0, 16);
  put32(dst, 4, 4);
  for (int k = 0; k < 4; ++k) dst[size_t(16 + k)] = uint8_t(0xA0 + k);
  // Source: a full table, entries 0 and 1 of 3 and 2 bytes.
  Bytes src(768 + 5, 0);
  put32(src, 0, 768);
  put32(src, 4, 3);
  put32(src, 8, 771);
  put32(src, 12, 2);
  for (int k = 0; k < 5; ++k) src[size_t(768 + k)] = uint8_t(0xB0 + k);

  mxdrv_regs r = {};
  r.d[0] = 26;
  r.d[1] = 20;  // the scan reads only the buffer given
  r.a[0] = reinterpret_cast<uintptr_t>(dst.data());
  mxdrv_call(&r);
  EXPECT_EQ(r.d[0], 2u);
  EXPECT_EQ(r.d[1], 20u);
  r = {};
  r.d[0] = 26;
  r.d[1] = 8;
  r.a[0] = reinterpret_cast<uintptr_t>(dst.data());
  mxdrv_call(&r);
  EXPECT_EQ(r.d[0], 1u);  // the buffer ends before the table does

  struct Case {
    const char *what;
    uint32_t cap, src_len;
    bool overlap;
    uint32_t d0;
  } cases[] = {
      {"merged", 2048, uint32_t(src.size()), false, 768 + 4 + 2},
      {"no room", 770, uint32_t(src.size()), false, uint32_t(-1)},
      {"source larger than its buffer", 2048, 770, false, uint32_t(-1)},
      {"overlapping buffers", 2048, uint32_t(src.size()), true, uint32_t(-1)},
  };
  for (auto &c : cases) {
    Bytes d = dst;
    r = {};
    r.d[0] = 28;
    r.d[1] = c.cap;
    r.d[2] = c.src_len;
    r.a[0] = reinterpret_cast<uintptr_t>(d.data());
    r.a[1] = reinterpret_cast<uintptr_t>(c.overlap ? d.data() + 1024 : src.data());
    mxdrv_call(&r);
    EXPECT_EQ(r.d[0], c.d0) << c.what;
    if (c.d0 == uint32_t(-1)) {
      EXPECT_EQ(d, dst) << c.what;
      continue;
    }
    EXPECT_EQ(r.d[1], 1u);  // entry 1 came from the source
    EXPECT_EQ(get32(&d[0]), 768u);  // the destination's sample moved behind a full table
    EXPECT_EQ(get32(&d[4]), 4u);
    EXPECT_EQ(get32(&d[8]), 772u);
    EXPECT_EQ(get32(&d[12]), 2u);
    EXPECT_EQ(Bytes(d.begin() + 768, d.begin() + 774), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xB3, 0xB4}));
    for (size_t k = 16; k < 768; ++k) ASSERT_EQ(d[k], 0) << k;
    r = {};
    r.d[0] = 26;
    r.d[1] = 2048;
    r.a[0] = reinterpret_cast<uintptr_t>(d.data());
    mxdrv_call(&r);
    EXPECT_EQ(r.d[0], 96u);
    EXPECT_EQ(r.d[1], 774u);
  }
}

TEST(MdxDriver, MeasureAndRunUntil) {
  // Ticks of 56 units (tempo 200); a song is measured as elapsed x 1024 / 4000 + 2000 ms.
  const Bytes ends = mdx_buffer(one_track(tone_track(69)));  // 71 ticks
  const Bytes loops = mdx_buffer(looping_note(0xB8));      // a loop every 10 ticks
  struct Case {
    const char *what;
    const Bytes &song;
    uint16_t limit;
    bool fade;
    uint32_t elapsed;
  } cases[] = {
      {"song end", ends, 3, false, 71 * 56},
      {"loop limit", loops, 2, false, 21 * 56},
      // The fade at speed 19 steps every 11 ticks; its last tick is stopped (256 units).
      {"loop limit with fade", loops, 2, true, (22 + 10 + 62 * 11 - 1) * 56 + 256},
  };
  for (auto &c : cases) {
    fresh_driver();
    uint32_t ms = mxdrv_measure(c.song.data(), uint32_t(c.song.size()), nullptr, 0, c.limit,
                                c.fade);
    EXPECT_EQ(mxdrv_status_view().elapsed, c.elapsed) << c.what;
    EXPECT_EQ(ms, c.elapsed * 1024 / 4000 + 2000) << c.what;
  }

  // Measuring sends nothing to the board: a song played afterwards renders exactly as on a
  // board that never measured.
  const Bytes tone = mdx_buffer(one_track(tone_track(40)));
  std::vector<int16_t> plain(2 * 22050), after(2 * 22050);
  fresh_driver();
  mxdrv_play(tone.data(), uint32_t(tone.size()), nullptr, 0);
  x68k_sound_render(plain.data(), 22050);
  fresh_driver();
  mxdrv_measure(loops.data(), uint32_t(loops.size()), nullptr, 0, 3, true);
  mxdrv_play(tone.data(), uint32_t(tone.size()), nullptr, 0);
  x68k_sound_render(after.data(), 22050);
  EXPECT_GT(qztest::rms(qztest::channel(plain, 0)), 1000.0);
  EXPECT_EQ(plain, after);

  // Running to 1000 ms stops at the first tick reaching 3906 units; playback then goes on.
  fresh_driver();
  mxdrv_play(loops.data(), uint32_t(loops.size()), nullptr, 0);
  mxdrv_run_until(1000, 0xFFFF, false);
  EXPECT_EQ(mxdrv_status_view().tick_counter, 70);
  EXPECT_EQ(mxdrv_status_view().elapsed, 70u * 56);
  std::vector<int16_t> st(2 * 8820);
  x68k_sound_render(st.data(), 8820);
  EXPECT_GT(mxdrv_status_view().tick_counter, 80);
  EXPECT_GT(qztest::rms(qztest::channel(st, 0)), 100.0);  // the tracks sound again
  EXPECT_EQ(*static_cast<void (**)()>(mxdrv_get_work(7)), nullptr);  // hook restored
  // The end check stops it earlier: at the first loop.
  mxdrv_run_until(30000, 1, false);
  EXPECT_EQ(mxdrv_status_view().tick_counter, 11);
  EXPECT_EQ(mxdrv_status_view().loop_count, 1);
}

TEST_F(MdxSamples, LongAdpcmOutputIsChained) {
  // 70000 bytes (140000 samples at 15625 Hz, 8.96 s): a block of 65280 bytes, then the
  // rest started from the DMA end handler.
  fresh_driver();
  Bytes data = sine_samples(500, 15625, 140000);
  ASSERT_EQ(call(3, uint32_t(data.size()), data.data()), 0u);
  x68k_set_memory_base(0);
  mxdrv_adpcm_out(0, 0x0403, 70000);
  EXPECT_EQ(mxdrv_adpcm_state(), 2);
  std::vector<int16_t> st(2 * 44100 * 19 / 2);
  x68k_sound_render(st.data(), uint32_t(st.size() / 2));
  auto span = active_span(st);
  EXPECT_NEAR(span.second - span.first, 140000 / 15625.0, 0.02);
  EXPECT_NEAR(qztest::pitch_hz(slice(st, 8.5, 8.9)), 500.0, 1.0);  // the second block
  EXPECT_EQ(mxdrv_adpcm_state(), 0);
  EXPECT_EQ(x68k_dma_read(1), 0u);  // no DMA error
}
