// PlayStation SPU (registers, decoding, envelopes, noise, modulation, reverb, length and
// fade, the interpolation table) and the .spu log engine with logs built here.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channels.h"
#include "eng_psf/psf.h"
#include "psf_build.h"
#include "support/fixtures.h"
#include "sound/spu/interp_table.h"
#include "sound/spu/spu.h"
#include "support/all_channels_on.h"
#include "support/audio_check.h"

using namespace psftest;

namespace {

int g_pending = 0;  // frames produced but not yet delivered by a flush

void spu_fresh() {
  channel_enable_all();
  g_pending = 0;
  spu_close();
  spu_init();
  spu_open();
  spu_set_length(-1, 0);
}
void reg(uint32_t off, uint16_t v) { spu_write_register(0x1F801000u + off, v); }
uint16_t rd(uint32_t off) { return spu_read_register(0x1F801000u + off); }

// n more frames of SPU output, in calls of at most 735 frames each followed by a flush;
// frames that a flush holds back (256 or fewer) come with the next delivery. Stepwise, a
// register read after every frame has each rendered at once.
std::vector<int16_t> produce(int n, bool stepwise = false) {
  std::vector<int16_t> out;
  while (n > 0) {
    int k = n < 735 ? n : 735;
    for (int i = 0; i < k; ++i) {
      spu_async(384);
      if (stepwise) spu_read_register(0x1F801DAE);
    }
    int total = g_pending + k;
    std::vector<int16_t> buf(size_t(total) * 2, 0);
    psf_output_target = buf.data();
    psf_output_capacity = uint32_t(total) * 4;
    spu_flush();
    if (total > 256) {
      out.insert(out.end(), buf.begin() + 2 * g_pending, buf.end());
      g_pending = 0;
    } else {
      g_pending = total;
    }
    n -= k;
  }
  return out;
}

// Puts 16-byte blocks at a sound-RAM address.
void put_block(uint32_t addr, uint8_t header, uint8_t flags, uint8_t fill) {
  spu_ram[addr] = header;
  spu_ram[addr + 1] = flags;
  std::memset(spu_ram + addr + 2, fill, 14);
}

// Voice v on the block at addr: full volume, fastest attack, sustain held.
void voice(int v, uint32_t addr, uint16_t pitch) {
  uint32_t b = 0xC00 + 16 * v;
  reg(b + 0, 0x3FFF);
  reg(b + 2, 0x3FFF);
  reg(b + 4, pitch);
  reg(b + 6, uint16_t(addr / 8));
  reg(b + 8, 0x00FF);
  reg(b + 10, 0x1FC0);
  reg(b + 14, uint16_t(addr / 8));  // repeat at the start: flags 3 loop the block
}
void key_on(uint32_t mask) {
  reg(0xD88, uint16_t(mask & 0xFFFF));
  reg(0xD8A, uint16_t(mask >> 16));
}

TEST(Spu, RegisterRules) {
  spu_fresh();
  struct Vol {
    uint16_t value;
    int32_t volume;
  };
  for (Vol c : {Vol{0x4000, -16384}, Vol{0x3FFF, 16383}, Vol{0x807F, 12288}, Vol{0xA07F, 4096},
                Vol{0x907F, 0}, Vol{0x0000, 0}, Vol{0x7FFF, -1}}) {
    reg(0xC00, c.value);
    EXPECT_EQ(spu_view(0).left, c.volume) << std::hex << c.value;
  }
  struct Pitch {
    uint16_t value;
    int32_t raw, pv;
  };
  for (Pitch c : {Pitch{0x4000, 0x3FFF, 176389}, Pitch{0xFFFF, 0x3FFF, 176389}, Pitch{0, 0, 1},
                  Pitch{0x1000, 0x1000, 44100}}) {
    reg(0xC04, c.value);
    EXPECT_EQ(spu_view(0).raw_pitch, c.raw);
    EXPECT_EQ(spu_view(0).pitch_value, c.pv);
  }
  // Reverb start: off at 0x200, set at 0x201, unchanged when written again.
  reg(0xDA2, 0x200);
  EXPECT_EQ(spu_view(0).reverb_start, 0);
  reg(0xDA2, 0x201);
  EXPECT_EQ(spu_view(0).reverb_start, 0x804);
  EXPECT_EQ(spu_view(0).reverb_current, 0x804);
  reg(0xDA2, 0xFFFF);
  EXPECT_EQ(spu_view(0).reverb_start, 0);
  // Pitch modulation bits in ascending order.
  reg(0xD90, 0xFFFF);
  EXPECT_EQ(spu_view(0).mod_mode, 2);
  EXPECT_EQ(spu_view(14).mod_mode, 2);
  EXPECT_EQ(spu_view(15).mod_mode, 1);
  reg(0xD92, 0x0001);
  EXPECT_EQ(spu_view(15).mod_mode, 2);
  reg(0xD90, 0x0001);
  EXPECT_EQ(spu_view(0).mod_mode, 2);  // a bit for voice 0 changes nothing
  for (int v = 1; v < 15; ++v) EXPECT_EQ(spu_view(v).mod_mode, 0) << v;
  // Transfer data wraps at the end of sound RAM; odd addresses use the even one below.
  reg(0xDA6, 0xFFFF);  // byte address 0x7FFF8
  EXPECT_EQ(rd(0xDA6), 0xFFFFu);
  spu_dma_write(0, 0);
  for (uint16_t v : {0x1111, 0x2222, 0x3333, 0x4444}) reg(0xDA8, v);
  EXPECT_EQ(spu_ram[0x7FFF8], 0x11);
  EXPECT_EQ(spu_ram[0x7FFFE], 0x44);
  EXPECT_EQ(rd(0xDA6), 0u);
  spu_dma_write(0, 1);  // a transfer while the address is unset stays inside sound RAM
  spu_close();
  spu_open();
  reg(0xDA8, 0x5555);
  EXPECT_EQ(rd(0xDA6), 0u);
  // Status keeps only its top bits; IRQ and control read back.
  reg(0xDAE, 0xFFFF);
  EXPECT_EQ(rd(0xDAE), 0xF800u);
  reg(0xDA4, 0x1234);
  EXPECT_EQ(rd(0xDA4), 0x1234u);
  // Shadowed registers, odd addresses and registers outside the window.
  reg(0xD9C, 0xBEEF);
  EXPECT_EQ(rd(0xD9C), 0xBEEFu);
  spu_write_register(0x1F801C03, 0x4444);
  EXPECT_EQ(rd(0xC02), 0x4444u);
  spu_write_register(0x1F801E00, 0x6666);  // past the reverb registers: stored only
  spu_write_register(0x1F801FFE, 0x7777);
  EXPECT_EQ(spu_read_register(0x1F801E00), 0x6666u);
  EXPECT_EQ(spu_read_register(0x1F801FFE), 0x7777u);
  spu_write_register(0x1F801BFE, 0x5555);
  EXPECT_EQ(spu_read_register(0x1F801BFE), 0u);
  // Envelope read-back right after a key on is 1; repeat address reads back / 8.
  key_on(1);
  EXPECT_EQ(rd(0xC0C), 1u);
  reg(0xC0E, 0x40);
  EXPECT_EQ(rd(0xC0E), 0x40u);
  // A second open changes nothing and answers 0.
  reg(0xDAA, 0xC000);
  EXPECT_EQ(spu_open(), 0);
  EXPECT_EQ(rd(0xDAA), 0xC000u);
}

TEST(Spu, DecodesAKnownBlock) {
  spu_fresh();
  reg(0xDAA, 0xC000);
  // Filter 1 (60/64), shift 0: nibble 1 then zeros decays as 4096, 3840, 3600, 3375, ...
  put_block(0x1000, 0x10, 0x00, 0x00);
  spu_ram[0x1002] = 0x01;
  voice(0, 0x1000, 0x1000);
  key_on(1);
  produce(1);
  const int32_t *d = spu_view(0).decoded;
  EXPECT_EQ(d[0], 4096);
  EXPECT_EQ(d[1], 3840);
  EXPECT_EQ(d[2], 3600);
  EXPECT_EQ(d[3], 3375);
  // Filter 4 and shift 12: a nibble of 7 is 28672 >> 12 = 7.
  spu_fresh();
  put_block(0x2000, 0x4C, 0x00, 0x77);
  voice(1, 0x2000, 0x1000);
  key_on(2);
  produce(1);
  d = spu_view(1).decoded;
  EXPECT_EQ(d[0], 7);
  EXPECT_EQ(d[1], 7 + ((7 * 122) >> 6));
  // Filters beyond the table decode as filter 0.
  spu_fresh();
  put_block(0x3000, 0xF0, 0x00, 0x11);
  voice(2, 0x3000, 0x1000);
  key_on(4);
  produce(1);
  EXPECT_EQ(spu_view(2).decoded[5], 4096);
}

TEST(Spu, LoopFlags) {
  struct Case {
    uint8_t flags;
    bool plays_on;
  };
  for (Case c : {Case{0x07, false}, Case{0x03, true}, Case{0x01, false}, Case{0x06, true}}) {
    spu_fresh();
    reg(0xDAA, 0xC000);
    put_block(0x1000, 0x00, c.flags == 0x06 ? 0x06 : c.flags, 0x77);
    put_block(0x1010, 0x00, 0x00, 0x77);
    put_block(0x1020, 0x00, 0x01, 0x77);  // after a loop-start block the data goes on, then ends
    voice(0, 0x1000, 0x1000);
    key_on(1);
    produce(60);
    bool on = spu_view(0).on;
    if (c.flags == 0x06) {
      EXPECT_TRUE(on);
      EXPECT_EQ(spu_view(0).repeat, 0x1000u);
    } else {
      EXPECT_EQ(on, c.plays_on) << int(c.flags);
    }
  }
  // A voice that runs off the end of sound RAM continues at its start.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x7FFF0, 0x00, 0x00, 0x77);
  put_block(0x0, 0x00, 0x07, 0x77);
  voice(0, 0x7FFF0, 0x1000);
  key_on(1);
  produce(40);
  EXPECT_TRUE(spu_view(0).on);
  produce(40);
  EXPECT_FALSE(spu_view(0).on);
}

TEST(Spu, EnvelopePhasesFollowTheRateTable) {
  // The rate table from its recipe: 4, 5, 6, 7, 8, 10, 12, ... doubling every four entries.
  std::vector<int64_t> rt(160, 0);
  int64_t r = 3, s = 1, c = 0;
  for (int i = 32; i < 160; ++i) {
    if (r < 0x3FFFFFFF) {
      ++c;
      r += s;
      if (c == 5) { c = 1; s *= 2; }
    }
    if (r > 0x3FFFFFFF) r = 0x3FFFFFFF;
    rt[i] = r;
  }
  EXPECT_EQ(rt[32], 4);
  EXPECT_EQ(rt[45], 40);
  EXPECT_EQ(rt[144], 0x3FFFFFFF);
  for (int attack : {0x00, 0x20, 0x28}) {
    spu_fresh();
    reg(0xDAA, 0xC000);
    put_block(0x1000, 0x00, 0x03, 0x77);
    voice(0, 0x1000, 0x1000);
    reg(0xC08, uint16_t((attack << 8) | 0x00F0));  // linear attack, decay 15, sustain level 0
    key_on(1);
    int64_t step = rt[(attack ^ 0x7F) + 16];
    int frames_to_top = int((0x7FFFFFFFLL + step) / step);  // the step that passes the top
    int frame = 0;
    while (spu_view(0).phase == 0 && frame < 200000) {
      produce(1);
      ++frame;
    }
    EXPECT_EQ(frame, frames_to_top) << attack;
    EXPECT_EQ(spu_view(0).level, 0x7FFFFFFF);
  }
  // Release: exponential release from the top falls faster while the level is high.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x00, 0x03, 0x77);
  voice(0, 0x1000, 0x1000);
  reg(0xC0A, 0x1FC0 | 0x20 | 0x10);  // exponential release, rate 16
  key_on(1);
  produce(10);
  reg(0xD8C, 1);
  int frames = 0;
  while (spu_view(0).on && frames < 1000000) {
    produce(1);
    ++frames;
  }
  EXPECT_FALSE(spu_view(0).on);
  EXPECT_GT(frames, 10);
}

TEST(Spu, KeyOffBeforeTheStartIsLost) {
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x00, 0x03, 0x77);
  voice(0, 0x1000, 0x1000);
  key_on(1);
  reg(0xD8C, 1);
  produce(1);
  EXPECT_FALSE(spu_view(0).released);
}

TEST(Spu, ControlMuteAndChannelSwitches) {
  spu_fresh();
  reg(0xDAA, 0x8000);  // on, but samples not audible
  put_block(0x1000, 0x02, 0x04, 0x77);
  put_block(0x1010, 0x02, 0x03, 0x99);
  voice(0, 0x1000, 2294);
  key_on(1);
  EXPECT_TRUE(qztest::is_silent(produce(2000)));
  EXPECT_TRUE(spu_view(0).on);
  reg(0xDAA, 0xC000);
  EXPECT_FALSE(qztest::is_silent(produce(2000)));
  channel_enable[CHANNEL_PSF] = 0;
  EXPECT_TRUE(qztest::is_silent(produce(2000)));
  EXPECT_TRUE(spu_view(0).on);
  channel_enable[CHANNEL_PSF] = 1;
}

TEST(Spu, NoiseAndModulation) {
  spu_fresh();
  reg(0xDAA, 0xC000 | (10 << 9));
  put_block(0x1000, 0x00, 0x03, 0x00);  // silent samples
  voice(0, 0x1000, 0x1000);
  reg(0xD94, 1);
  key_on(1);
  std::vector<int16_t> a = produce(4410);
  EXPECT_GT(qztest::rms(qztest::channel(a, 0)), 500);
  // Its release ends the voice and clears the noise flag; keyed again it plays samples.
  reg(0xD8C, 1);
  produce(100);
  EXPECT_FALSE(spu_view(0).on);
  EXPECT_FALSE(spu_view(0).noise);
  key_on(1);
  EXPECT_TRUE(qztest::is_silent(produce(1000)));

  // A modulator is never heard; with its output at -0x8000 the modulated voice gets step 14.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x02, 0x04, 0x77);
  put_block(0x1010, 0x02, 0x03, 0x99);
  voice(0, 0x1000, 2294);
  voice(1, 0x1000, 2294);
  reg(0xC12, 0);  // voice 1 silent on the right: the left channel shows voice 1 alone
  reg(0xC10, 0);
  reg(0xD90, 2);  // voice 1 modulated by voice 0
  key_on(3);
  EXPECT_TRUE(qztest::is_silent(produce(2000)));
  EXPECT_EQ(spu_view(0).mod_mode, 2);
  EXPECT_NE(spu_view(1).step, 2294 * 16);
  // Raw pitch 0 for the modulated voice: NP = 0.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x02, 0x03, 0x77);
  voice(0, 0x1000, 0x1000);
  voice(1, 0x1000, 0);
  reg(0xD90, 2);
  key_on(3);
  produce(3);
  EXPECT_EQ(spu_view(1).step, 14);
}

TEST(Spu, OutputClampsSymmetrically) {
  for (uint16_t vol : {uint16_t(0x3FFF), uint16_t(0x4000)}) {
    spu_fresh();
    reg(0xDAA, 0xC000);
    put_block(0x1000, 0x00, 0x03, 0x77);  // 28672
    for (int v = 0; v < 3; ++v) {
      voice(v, 0x1000, 0x1000);
      reg(0xC00 + 16 * v, vol);
      reg(0xC02 + 16 * v, vol);
    }
    key_on(7);
    std::vector<int16_t> a = produce(600);
    int16_t extreme = a[2 * 500];
    EXPECT_EQ(extreme, vol == 0x3FFF ? 32767 : -32767);
  }
}

TEST(Spu, LengthAndFade) {
  spu_fresh();
  spu_set_length(0, 0);
  song_finished = 0;
  EXPECT_EQ(spu_async(384), 0);
  EXPECT_EQ(song_finished, 1);
  // The voices still run for a frame that comes after the end and is not produced.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x00, 0x03, 0x22);
  voice(0, 0x1000, 0x1000);
  key_on(1);
  spu_set_length(0, 0);
  EXPECT_EQ(spu_async(384), 0);
  EXPECT_TRUE(spu_view(0).on);
  int32_t level = spu_view(0).level;
  EXPECT_GT(level, 0);
  EXPECT_EQ(spu_async(384), 0);
  EXPECT_GT(spu_view(0).level, level);

  // A constant voice, then 1 s at full level and a linear fade over 1 s.
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x00, 0x03, 0x22);
  voice(0, 0x1000, 0x1000);
  key_on(1);
  spu_set_length(1000, 1000);
  song_finished = 0;
  std::vector<int16_t> a = produce(88200);
  EXPECT_EQ(song_finished, 0);
  int16_t full = a[2 * 44000];
  EXPECT_GT(full, 1000);
  EXPECT_NEAR(a[2 * 66150], full / 2, 2);
  EXPECT_EQ(spu_async(384), 0);
  EXPECT_EQ(song_finished, 1);
  EXPECT_EQ(spu_async(384), 0);  // and on every later call

  // Lengths beyond the 32-bit products: 2:42:19.155 ends far away; a fade over 400 s never
  // jumps back up.
  spu_fresh();
  spu_set_length(9739155, 0);
  song_finished = 0;
  produce(1000);
  EXPECT_EQ(song_finished, 0);
  spu_fresh();
  reg(0xDAA, 0xC000);
  put_block(0x1000, 0x00, 0x03, 0x22);
  voice(0, 0x1000, 0x1000);
  key_on(1);
  spu_set_length(0, 400000);
  // Past 16.7 million frames the 32-bit product of the fade would wrap and the level jump
  // back up; the level only ever falls.
  std::vector<int16_t> buf(735 * 2);
  psf_output_target = buf.data();
  psf_output_capacity = 735 * 4;
  int16_t last = 32767;
  for (int call = 0; call < 17000000 / 735; ++call) {
    for (int i = 0; i < 735; ++i) spu_async(384);
    spu_flush();
    if ((call >= 10 && call % 1000 == 0) || call > 16700000 / 735) {
      ASSERT_LE(buf[0], last) << call;
      last = buf[0];
    }
  }
  EXPECT_LT(last, 8150 / 20);
}

TEST(Spu, FlushOnlyAboveAThreshold) {
  spu_fresh();
  std::vector<int16_t> buf(2000, 7);
  psf_output_target = buf.data();
  psf_output_capacity = uint32_t(buf.size() * 2);
  for (int i = 0; i < 256; ++i) spu_async(384);
  spu_flush();
  EXPECT_EQ(buf[0], 7);
  spu_async(384);
  spu_flush();
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[2 * 257], 7);
}

TEST(Spu, ReverbImpulse) {
  // A pure delay: the input lands at dst_a_l and is read back 4 * 100 + 1 steps later
  // through acc_a_l, which feeds mix_a_l and the output.
  auto run = [](bool reverb) {
    spu_fresh();
    reg(0xDAA, reverb ? 0xC080 : 0xC000);
    put_block(0x1000, 0x00, 0x07, 0x77);  // one block, then the voice ends
    voice(0, 0x1000, 0x1000);
    reg(0xD98, 1);
    reg(0xD84, 0x3FFF);
    reg(0xD86, 0x3FFF);
    reg(0xDA2, 0xF000);
    reg(0xDC4, 0x7FFF);  // alpha
    reg(0xDC6, 0x7FFF);  // acc_vol_a
    reg(0xDD4, 200);     // dst_a_l
    reg(0xDD8, 100);     // acc_a_l
    reg(0xDF4, 300);     // mix_a_l
    reg(0xDF8, 400);     // mix_b_l
    reg(0xDFC, 0x7FFF);  // in_vol_l
    key_on(1);
    return produce(1470);
  };
  std::vector<double> dry = qztest::channel(run(false), 0), wet = qztest::channel(run(true), 0);
  auto energy = [](const std::vector<double> &x, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += x[i] * x[i];
    return e;
  };
  ASSERT_EQ(dry.size(), 1470u);
  EXPECT_EQ(energy(dry, 100, 1470), 0.0);
  EXPECT_EQ(energy(wet, 100, 750), 0.0);
  EXPECT_GT(energy(wet, 780, 900), 1e6);
}

// The reverb's rate-converter rings outlive init and open: sixteen frames with the reverb
// running on zero registers and no voices clear them, then a fresh start clears the RAM.
void clear_reverb_rings() {
  spu_fresh();
  reg(0xDAA, 0xC080);
  reg(0xDA2, 0xF000);
  produce(16);
  spu_fresh();
}

void reverb_setup() {
  const uint16_t r[32] = {0x7D, 0x5B, 0x6D80, 0x54B8, 0xBED0, 0, 0, 0xBA80, 0x5800, 0x5300, 0x4D6,
                          0x333, 0x3F0, 0x227, 0x374, 0x1EF, 0x334, 0x1B5, 0, 0, 0, 0, 0, 0, 0, 0,
                          0x1B4, 0x136, 0xB8, 0x5C, 0x8000, 0x8000};
  for (int i = 0; i < 32; ++i) reg(0xDC0 + 2 * i, r[i]);
  reg(0xD84, 0x3000);
  reg(0xD86, 0x3000);
  reg(0xDA2, 0xE000);  // the work area from byte 0x70000
  reg(0xD98, 0xFFFF);
  reg(0xD9A, 0x00FF);
}

// n voices on two looping blocks at 0x1000 (or at base), each at its own pitch, with
// envelopes of every kind.
void voices(int n, uint32_t base = 0x1000) {
  put_block(base, 0x12, 0x04, 0x37);
  put_block(base + 16, 0x23, 0x03, 0x9B);
  for (int v = 0; v < n; ++v) {
    voice(v, base, uint16_t(0x500 + 0x137 * v));
    uint32_t b = 0xC00 + 16 * v;
    reg(b + 0, uint16_t(0x2000 - 0x300 * v));
    reg(b + 8, uint16_t(((v & 1) << 15) | ((0x18 + 6 * v) << 8) | ((v % 5) << 4) | (v % 16)));
    reg(b + 10, uint16_t(((v & 2) << 14) | ((v & 4) << 12) | ((0x30 + 5 * v) << 6) | ((v & 1) << 5) | (8 + v)));
  }
}

TEST(Spu, BatchedFramesSoundAsFrameByFrame) {
  // Frames are rendered several at a time, voice by voice, when nothing reads the state in
  // between; each scene must come out the same, sample for sample, with every frame
  // rendered at once.
  using Play = std::function<void(int)>;
  struct Scene {
    const char *name;
    void (*run)(const Play &play);
  };
  const Scene scenes[] = {
      {"envelopes and key-offs",
       [](const Play &play) {
         reg(0xDAA, 0xC000);
         voices(8);
         key_on(0xFF);
         play(1000);
         reg(0xD8C, 0x15);
         play(1000);
         key_on(0x04);
         play(1200);
       }},
      {"reverb",
       [](const Play &play) {
         reg(0xDAA, 0xC080);
         reverb_setup();
         voices(6);
         key_on(0x3F);
         play(2000);
       }},
      {"noise voices and a modulator",
       [](const Play &play) {
         reg(0xDAA, 0xC000 | (12 << 9));
         voices(6);
         reg(0xD94, 0x12);
         reg(0xD90, 0x08);
         key_on(0x3F);
         play(1500);
         reg(0xD8C, 0x02);
         play(1500);
       }},
      {"a voice inside the reverb work area",
       [](const Play &play) {
         reg(0xDAA, 0xC080);
         reverb_setup();
         voices(3);
         voices(1, 0x70400);
         key_on(0x7);
         play(504);
         key_on(0x1);
         play(1000);
       }},
      {"interrupt address in a played block",
       [](const Play &play) {
         reg(0xDAA, 0xC040);
         reg(0xDA4, 0x1010 / 8);
         voices(4);
         key_on(0xF);
         play(1500);
       }},
      {"muted output, then a muted channel",
       [](const Play &play) {
         reg(0xDAA, 0x8000);
         voices(4);
         key_on(0xF);
         play(500);
         reg(0xDAA, 0xC000);
         channel_enable[CHANNEL_PSF + 1] = 0;
         play(1000);
         channel_enable[CHANNEL_PSF + 1] = 1;
       }},
      {"song end within a call",
       [](const Play &play) {
         reg(0xDAA, 0xC000);
         voices(4);
         key_on(0xF);
         spu_set_length(30, 10);
         play(2500);  // the end after 1764 frames; later calls still run the voices
       }},
  };
  for (const Scene &scene : scenes) {
    std::vector<int16_t> out[2];
    std::vector<int64_t> state[2];
    for (int stepwise = 0; stepwise < 2; ++stepwise) {
      clear_reverb_rings();
      scene.run([&](int n) {
        std::vector<int16_t> a = produce(n, stepwise != 0);
        out[stepwise].insert(out[stepwise].end(), a.begin(), a.end());
      });
      for (int v = 0; v < 24; ++v) {
        spu_voice_view w = spu_view(v);
        state[stepwise].insert(state[stepwise].end(), {w.on, w.level, w.phase, w.step, w.noise, w.reverb_current});
      }
    }
    EXPECT_FALSE(qztest::is_silent(out[0])) << scene.name;
    EXPECT_TRUE(out[0] == out[1]) << scene.name;
    EXPECT_TRUE(state[0] == state[1]) << scene.name;
  }
}

TEST(Spu, InterpolationTable) {
  const auto &w = spu_interp.w;
  auto row = [&](int k, std::vector<int32_t> e) {
    EXPECT_EQ(std::vector<int32_t>(w[k], w[k] + 4), e) << "row " << k;
  };
  row(0, {370, 1305, 374, 0});
  row(1, {366, 1305, 378, 0});
  row(16, {311, 1298, 439, 1});
  row(64, {168, 1210, 659, 11});
  row(127, {58, 969, 965, 56});
  row(128, {56, 965, 969, 58});
  row(255, {0, 374, 1305, 370});
  for (int k = 0; k < 256; ++k) {
    int sum = w[k][0] + w[k][1] + w[k][2] + w[k][3];
    EXPECT_GE(sum, 2047) << k;
    EXPECT_LE(sum, 2049) << k;
    for (int c = 0; c < 4; ++c) {
      EXPECT_EQ(w[k][c], w[255 - k][3 - c]);
      EXPECT_GE(w[k][c], 0);
      EXPECT_LE(w[k][c], 1305);
    }
    if (k > 0) {
      EXPECT_LE(w[k][0], w[k - 1][0]);
      EXPECT_LE(w[k][1], w[k - 1][1]);
      EXPECT_GE(w[k][2], w[k - 1][2]);
      EXPECT_GE(w[k][3], w[k - 1][3]);
    }
  }
}

// ---- .spu engine ----

struct SpuLog {
  std::vector<uint8_t> b = std::vector<uint8_t>(0x80208, 0);
  SpuLog(const char *sig = "SPU") {
    std::memcpy(b.data(), sig, std::strlen(sig));
    std::vector<uint8_t> sq = square_blocks();
    std::memcpy(b.data() + 0x1000, sq.data(), sq.size());
    // Register block: value n goes to 0x1F801C00 + 2n (voice 0 first, the globals from
    // n = 0xC0 on), as the logs in circulation hold it.
    auto r = [&](int n, uint16_t v) { put16(b, 0x80000 + 2 * n, v); };
    r(0, 0x3FFF);
    r(1, 0x3FFF);
    r(2, 2294);
    r(3, 0x200);
    r(4, 0x00FF);
    r(5, 0x1FC0);
    r(0xC0, 0x3FFF);  // main volume
    r(0xC1, 0x3FFF);
    r(0xD5, 0xC000);  // control: on, unmuted
  }
  void text(size_t off, const std::string &s) { std::memcpy(b.data() + off, s.data(), std::min<size_t>(64, s.size())); }
  void events(const std::vector<std::array<uint32_t, 3>> &ev) {
    put32(b, 0x80200, 44100);
    put32(b, 0x80204, uint32_t(ev.size()));
    for (auto &e : ev) {
      size_t at = b.size();
      b.resize(at + 12);
      put32(b, at, e[0]);
      put32(b, at + 4, e[1]);
      put16(b, at + 8, e[2]);
    }
  }
  void opcodes(uint32_t end_tick, uint32_t start_tick) {
    put32(b, 0x80200, end_tick);
    put32(b, 0x80204, start_tick);
  }
  void op_write(uint32_t addr, uint16_t v, uint32_t next) {
    size_t at = b.size();
    b.push_back(0);
    put32(b, at + 1, addr);
    put16(b, at + 5, v);
    put32(b, at + 7, next);
  }
  void op_raw(std::vector<uint8_t> bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
};

TEST(SpuLogEngine, EventFormatPlaysAndEnds) {
  SpuLog log;
  log.text(0x04, "\x83\x65\x83\x58\x83\x67");  // katakana "tesuto" in Shift-JIS
  log.text(0x44, "Song");
  log.text(0x84, std::string(64, 'C'));
  log.events({{0, 0x1F801DAA, 0xC000}, {0, 0x1F801D88, 1}, {44100, 0x1F801D8C, 1}});
  std::string dir = qztest::temp_dir();
  qztest::write_file(dir + "/a.spu", log.b);
  Played r = play(dir + "/a.spu", 200);
  ASSERT_EQ(r.started, 1);
  EXPECT_STREQ(r.info.value[0], "Sony PlayStation (.spu)");
  EXPECT_STREQ(r.info.label[1], "Game: ");
  EXPECT_STREQ(r.info.value[1], "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
  EXPECT_STREQ(r.info.value[2], "Song");
  EXPECT_EQ(std::string(r.info.value[3]), std::string(64, 'C'));
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.calls, 44100 / 735 + 2);  // the call after the last event reports the end
  std::vector<double> l = qztest::channel(r.audio, 0);
  std::vector<double> tone(l.begin() + 4410, l.begin() + 40000);
  EXPECT_NEAR(qztest::pitch_hz(tone), 44100.0 * 2294 / 4096 / 56, 0.45);
}

// The register block is a snapshot of every SPU register: the globals it holds (the
// control register among them) take effect, so a log that only keys the voice on plays.
TEST(SpuLogEngine, RegisterBlockSetsTheGlobals) {
  std::string dir = qztest::temp_dir();
  SpuLog log;
  log.events({{0, 0x1F801D88, 1}, {44100, 0x1F801D8C, 1}});
  qztest::write_file(dir + "/b.spu", log.b);
  Played r = play(dir + "/b.spu", 200);
  ASSERT_EQ(r.started, 1);
  std::vector<double> l = qztest::channel(r.audio, 0);
  std::vector<double> tone(l.begin() + 4410, l.begin() + 40000);
  EXPECT_NEAR(qztest::pitch_hz(tone), 44100.0 * 2294 / 4096 / 56, 0.45);
  EXPECT_GT(qztest::rms(tone), 1000);
  // The same log with the block's control register at 0 (SPU off) is silent.
  put16(log.b, 0x80000 + 2 * 0xD5, 0);
  qztest::write_file(dir + "/b.spu", log.b);
  r = play(dir + "/b.spu", 200);
  ASSERT_EQ(r.started, 1);
  EXPECT_TRUE(qztest::is_silent(r.audio));
}

// A log as they circulate: voice 0 with its 1 kHz loop keyed on at tick 0, keyed off at
// 10 s; the left side plays the tone, the right is silent, the song ends at the key-off.
TEST(SpuLogEngine, RealLogPlaysItsTone) {
  const std::string path = qztest::fixtures_dir() + "/real/spu/denjhang__Modular-multi-chip-hardware-chiptune-Player__spu@33868800_voice0-l@1000.spu";
  QZ_NEED_FIXTURE(path);
  Played r = play(path, 1000);
  ASSERT_EQ(r.started, 1);
  EXPECT_TRUE(r.finished);
  std::vector<double> l = qztest::channel(r.audio, 0), rt = qztest::channel(r.audio, 1);
  std::vector<double> tone(l.begin() + 44100, l.begin() + 44100 * 9);
  EXPECT_NEAR(qztest::pitch_hz(tone), 1000.0, 5.0);
  EXPECT_GT(qztest::rms(tone), 3000);
  EXPECT_LT(qztest::rms(rt), 1);
}

TEST(SpuLogEngine, OpcodeFormat) {
  SpuLog log("SPU1");
  log.opcodes(30000, 0);
  log.op_write(0x1F801DAA, 0xC000, 0);
  log.op_raw({3, 0, 0, 0, 0, 0, 0, 0, 0});               // nothing, next tick 0
  log.op_raw({2, 2, 0, 0, 0, 0xAA, 0xBB, 0, 0, 0, 0});  // skip 2 bytes, next tick 0
  log.op_write(0x1F801D88, 1, 100000);
  std::string dir = qztest::temp_dir();
  qztest::write_file(dir + "/o.spu", log.b);
  Played r = play(dir + "/o.spu", 100);
  ASSERT_EQ(r.started, 1);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.calls, 30000 / 735 + 1);  // ends in the call that reaches the end tick
  std::vector<double> l = qztest::channel(r.audio, 0);
  std::vector<double> tone(l.begin() + 4410, l.begin() + 29000);
  EXPECT_NEAR(qztest::pitch_hz(tone), 44100.0 * 2294 / 4096 / 56, 0.45);
  // The frames after the end tick in that call are still mixed.
  EXPECT_NE(r.audio[2 * 30100], 0);

  // An end tick on a call's boundary (180 x 735): the call that reaches it has mixed its
  // frames already; the next one is silent and reports the end.
  SpuLog edge("SPU1");
  edge.opcodes(180 * 735, 0);
  edge.op_write(0x1F801DAA, 0xC000, 0);
  edge.op_write(0x1F801D88, 1, 1000000);  // the next entry lies past the end tick
  qztest::write_file(dir + "/o.spu", edge.b);
  r = play(dir + "/o.spu", 400);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.calls, 181);
  EXPECT_NE(r.audio[2 * (180 * 735 - 1)], 0);
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(r.audio.end() - 735 * 2, r.audio.end())));
}

TEST(SpuLogEngine, BadLogs) {
  std::string dir = qztest::temp_dir();
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    int started;
    const char *message;
    bool ends;
  };
  SpuLog unknown("SPU1");
  unknown.opcodes(50000, 0);
  unknown.op_write(0x1F801DAA, 0xC000, 0);
  unknown.op_raw({9});
  SpuLog cut("SPU1");
  cut.opcodes(50000, 0);
  cut.op_raw({2, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2});  // a skip past the end
  SpuLog overflow;
  overflow.events({});
  put32(overflow.b, 0x80204, 0x40000000);  // 12 * count wraps in 32 bits: not an event log
  std::vector<uint8_t> short_file(0x80100, 0);
  std::memcpy(short_file.data(), "SPU", 3);
  std::vector<Case> cases = {
      {"unknown opcode", unknown.b, 1, "Unknown opcode 9\n", true},
      {"skip past the end", cut.b, 1, nullptr, true},
      // Read as the opcode format with end tick 44100 below the start tick: over at once.
      {"event count that does not fit", overflow.b, 1, nullptr, true},
      {"shorter than its header", short_file, 0, nullptr, false},
  };
  for (const Case &c : cases) {
    qztest::write_file(dir + "/b.spu", c.file);
    testing::internal::CaptureStdout();
    Played r = play(dir + "/b.spu", 200);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.started, c.started) << c.name;
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name;
    }
    if (c.ends) {
      EXPECT_LT(r.calls, 200) << c.name << ": the song must end";
    }
  }
  // Not "SPU" at all: refused by start.
  std::vector<uint8_t> junk(0x90000, 0);
  EXPECT_EQ(spu_start(junk.data(), uint32_t(junk.size())), 0);
}

TEST(SpuLogEngine, LateEventHoldsTheRestAndRestartRewinds) {
  SpuLog log;
  log.events({{0, 0x1F801DAA, 0xC000}, {0, 0x1F801D88, 1}, {10, 0x1F801D9C, 0}, {5, 0x1F801D8C, 1},
              {800, 0x1F801D8C, 1}});
  ASSERT_EQ(spu_start(log.b.data(), uint32_t(log.b.size())), 1);
  std::vector<int16_t> buf(735 * 2);
  song_finished = 0;
  for (int i = 0; i < 4; ++i) spu_gen(buf.data(), 735);
  EXPECT_EQ(song_finished, 0);           // the event at tick 5 waits forever
  EXPECT_FALSE(qztest::is_silent(buf));  // and the voice keeps sounding
  EXPECT_EQ(spu_command(COMMAND_RESTART, 0), 1);
  // After the restart the log starts again from tick 0: the key on is applied again.
  spu_gen(buf.data(), 735);
  EXPECT_EQ(spu_view(0).phase, 2);
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(spu_command(COMMAND_JUMP, 0), 0);
  spu_stop();
  EXPECT_EQ(spu_open(), 1);  // stop closed the SPU: the next file starts from a fresh one
  spu_close();
}

}  // namespace
