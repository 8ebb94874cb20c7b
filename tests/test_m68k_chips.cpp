// Chips of the 68000 machine, driven through their io plug-ins: MFP timers, YM-2149,
// STE DMA sound with the MicroWire, Paula and the Shifter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cpu/m68k/emu68.h"
#include "eng_sc68/mfp68901.h"
#include "eng_sc68/shifter.h"
#include "sound/paula/paula.h"
#include "sound/ste_dma/ste_dma.h"
#include "sound/ym2149_st/ym2149_st.h"
#include "support/audio_check.h"

namespace {

uint8_t g_mem[kEmu68MemorySize + kEmu68GuardBytes];

void machine(std::initializer_list<io_plugin *> chips) {
  ASSERT_EQ(EMU68_init(g_mem, kEmu68MemorySize), 0);
  EMU68_io_unplug_all();
  for (io_plugin *c : chips) EMU68_io_plug(c);
  EMU68_reset();
}

// ---- MFP ----------------------------------------------------------------------------------

constexpr uint32_t kMfp = 0xFFFFFA00;
void mfp_w(int reg, uint32_t v, uint32_t cycle = 0) {
  EMU68_set_cycle(cycle);
  EMU68_write_b(kMfp + 2 * reg + 1, v);
}
uint32_t mfp_r(int reg, uint32_t cycle = 0) {
  EMU68_set_cycle(cycle);
  return EMU68_read_b(kMfp + 2 * reg + 1);
}
enum { GPIP = 0, IERA = 3, IERB = 4, IMRA = 9, IMRB = 10, VR = 11, TACR = 12, TBCR = 13, TCDCR = 14,
       TADR = 15, TBDR = 16, TCDR = 17, TDDR = 18 };

TEST(Mfp, ResetValuesAndByteLanes) {
  mfp_init();
  machine({&mfp_io});
  for (int r = TADR; r <= TDDR; ++r) EXPECT_EQ(mfp_r(r), 0u);
  EXPECT_EQ(mfp_r(VR), 0x40u);
  EXPECT_EQ(mfp_r(GPIP), 0x80u);
  EXPECT_EQ(EMU68_read_b(kMfp), 0u);             // even byte
  EXPECT_EQ(EMU68_read_w(kMfp + 0x16), 0x40u);  // VR in the low byte
  EXPECT_EQ(EMU68_read_w(kMfp + 0x17), 0u);
  EMU68_write_w(kMfp + 0x2E, 0x1234);  // UDR
  EXPECT_EQ(mfp_r(23), 0x34u);
  EMU68_write_l(kMfp + 0x12, 0x00AA00BB);  // IMRA, IMRB
  EXPECT_EQ(mfp_r(IMRA), 0xAAu);
  EXPECT_EQ(mfp_r(IMRB), 0xBBu);
  EXPECT_EQ(EMU68_read_l(kMfp + 0x12), 0x00AA00BBu);
  EXPECT_EQ(mfp_r(TADR + 32), mfp_r(TADR));  // addresses above 0x3F fold
}

TEST(Mfp, TimerPeriodsAndVectors) {
  mfp_init();
  machine({&mfp_io});
  mfp_w(TADR, 0);
  mfp_w(TACR, 1);
  EXPECT_EQ(mfp_io.next_interrupt(0), 3334);  // 256 * 2500 units = 3333 1/3 cycles
  mfp_w(TACR, 0);
  EXPECT_EQ(mfp_io.next_interrupt(0), kIoNoInterrupt);

  // Divisor 200, count 1: an event every 125000 units (651.04 cycles).
  mfp_w(IERA, 0x20);
  mfp_w(IMRA, 0x20);
  mfp_w(TADR, 1);
  mfp_w(TACR, 7);
  uint64_t p = 0;
  for (int k = 1; k <= 20; ++k) {
    int32_t d = mfp_io.next_interrupt(uint32_t(p));
    ASSERT_GT(d, 0);
    p += uint32_t(d);
    EXPECT_EQ(p, (uint64_t(k) * 125000 + 191) / 192) << k;
    io_irq *irq = mfp_io.interrupt(uint32_t(p));
    ASSERT_NE(irq, nullptr);
    EXPECT_EQ(irq->vector, 0x134u);
    EXPECT_EQ(irq->level, 6u);
  }
  mfp_w(TACR, 8);  // event count mode: stopped here
  EXPECT_EQ(mfp_io.next_interrupt(0), kIoNoInterrupt);

  // Timer B with VR $50.
  mfp_init();
  mfp_w(VR, 0x50);
  mfp_w(IERA, 0x01);
  mfp_w(IMRA, 0x01);
  mfp_w(TBDR, 10);
  mfp_w(TBCR, 1);
  io_irq *b = mfp_io.interrupt(uint32_t(mfp_io.next_interrupt(0)));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->vector, 0x160u);

  // TCDCR $51: C with divisor 64, D with divisor 4.
  mfp_init();
  mfp_w(TCDR, 1);
  mfp_w(TDDR, 1);
  mfp_w(TCDCR, 0x51);
  EXPECT_EQ(mfp_io.next_interrupt(0), 14);  // D: 2500 units
  mfp_io.interrupt(14);
  EXPECT_EQ(mfp_io.next_interrupt(14), 13);  // D again at 5000 units = 26.04 cycles -> 27
}

TEST(Mfp, TiesMasksAndCounters) {
  mfp_init();
  machine({&mfp_io});
  mfp_w(IERA, 0x21);
  mfp_w(IMRA, 0x21);
  mfp_w(TADR, 4);
  mfp_w(TBDR, 4);
  mfp_w(TACR, 1);
  mfp_w(TBCR, 1);
  uint32_t due = uint32_t(mfp_io.next_interrupt(0));
  io_irq *first = mfp_io.interrupt(due);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->vector, 0x120u);  // the later timer wins a tie
  io_irq *second = mfp_io.interrupt(due);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->vector, 0x134u);

  // Enabled but masked: the event passes and is lost, the timer keeps reloading.
  mfp_init();
  mfp_w(IERA, 0x20);
  mfp_w(TADR, 1);
  mfp_w(TACR, 1);
  EXPECT_EQ(mfp_io.interrupt(14), nullptr);
  EXPECT_EQ(mfp_io.next_interrupt(14), 13);

  // Counters are derived on demand; a data write while running moves no event.
  mfp_init();
  mfp_w(TADR, 100);
  mfp_w(TACR, 1, 0);  // 2500 units per count: 13.02 cycles
  uint32_t a = mfp_r(TADR, 1000), b = mfp_r(TADR, 1000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, 100u - (1000u * 192 / 2500));
  int32_t before = mfp_io.next_interrupt(1000);
  mfp_w(TADR, 7, 1000);
  EXPECT_EQ(mfp_io.next_interrupt(1000), before);
  uint32_t fired = 1000 + uint32_t(before);
  mfp_io.interrupt(fired);
  EXPECT_LE(mfp_io.next_interrupt(fired), 7 * 2500 / 192 + 1);  // the next period uses 7
  EXPECT_GE(mfp_io.next_interrupt(fired), 7 * 2500 / 192 - 1);
}

TEST(Mfp, FrameChangeKeepsTheTimeLine) {
  mfp_init();
  machine({&mfp_io});
  mfp_w(TADR, 0);
  mfp_w(TACR, 1);
  mfp_io.adjust_cycle(3000);
  EXPECT_EQ(mfp_io.next_interrupt(0), 334);  // 3334 - 3000
  // A due time inside the finished frame fires at the next frame's start.
  mfp_io.adjust_cycle(5000);
  EXPECT_EQ(mfp_io.next_interrupt(0), 0);
}

// ---- YM-2149 ------------------------------------------------------------------------------

constexpr uint32_t kYm = 0xFFFF8800;
void ym_w(int reg, uint32_t v, uint32_t cycle = 0) {
  EMU68_set_cycle(cycle);
  EMU68_write_b(kYm, uint32_t(reg));
  EMU68_write_b(kYm + 2, v);
}
uint32_t ym_r(int reg) {
  EMU68_write_b(kYm, uint32_t(reg));
  return EMU68_read_b(kYm);
}
constexpr uint32_t kFrame = 0x27200;

void ym_machine() {
  ym_io_init();
  ym_io_sampling_rate(44100);
  machine({&ym_io});
}

TEST(Ym2149, VolumeTable) {
  ym_io_init();
  const uint32_t one[16] = {0, 110, 230, 355, 582, 801, 1227, 1701, 2471, 3403, 5071, 6940, 10426, 14762, 23799, 36754};
  const uint32_t two[16] = {0, 258, 528, 806, 1221, 1684, 2505, 3369, 4903, 6639, 9705, 13142, 19381, 26964, 41133, 56457};
  const uint32_t three[16] = {0, 414, 832, 1261, 1860, 2616, 3741, 5139, 7224, 9906, 13892, 18898, 26359, 35979, 50235, 65535};
  const uint32_t ab[16] = {56457, 56460, 56463, 56471, 56477, 56480, 56486, 56497, 56511, 56534, 56594, 56767, 57247, 58506, 61273, 65535};
  auto at = [](int a, int b, int c) { return uint32_t(ym_volume_table[a << 8 | b << 4 | c]); };
  for (int l = 0; l < 16; ++l) {
    EXPECT_EQ(at(l, 0, 0), one[l] * 13 / 16) << l;
    EXPECT_EQ(at(l, l, 0), two[l] * 13 / 16) << l;
    EXPECT_EQ(at(l, l, l), three[l] * 13 / 16) << l;
    EXPECT_EQ(at(15, 15, l), ab[l] * 13 / 16) << l;
  }
  EXPECT_EQ(at(15, 15, 15), 53247u);
  for (int a = 0; a < 16; ++a)
    for (int b = 0; b < 16; ++b)
      for (int c = 0; c < 16; ++c) {
        uint32_t v = at(a, b, c);
        ASSERT_EQ(v, at(b, a, c));
        ASSERT_EQ(v, at(c, b, a));
        ASSERT_EQ(v, at(a, c, b));
        if (a < 15) {
          ASSERT_LE(v, at(a + 1, b, c)) << a << b << c;
        }
      }
  ym_io_init();  // a second init changes nothing
  EXPECT_EQ(at(15, 0, 0), 36754u * 13 / 16);
}

TEST(Ym2149, RegistersAndQueues) {
  ym_machine();
  EXPECT_EQ(ym_r(7), 0x3Fu);
  EXPECT_EQ(ym_r(13), 0x0Au);
  ym_w(8, 0x10, 500);
  EXPECT_EQ(ym_r(8), 0x10u);  // the newest queued value, before the frame is rendered
  ym_w(14, 0x55);
  EXPECT_EQ(ym_r(14), 0u);
  EXPECT_EQ(EMU68_read_b(kYm + 1), 0u);
  // A long write RR00VV00 selects and writes.
  EMU68_write_l(kYm, 0x09000C00);
  EXPECT_EQ(ym_r(9), 0x0Cu);
  // 5000 writes to one register in a frame: the first 4095 are replayed at their cycles
  // (level 15 up to cycle 131040), the last queue entry holds the 5000th (level 0 at
  // cycle 140000); the writes in between are lost.
  EMU68_reset();
  ym_w(7, 0x3F);
  for (int i = 0; i < 4095; ++i) ym_w(10, 15, uint32_t(i * 32));
  for (int i = 4095; i < 4999; ++i) ym_w(10, uint32_t(i & 15), 131072);
  ym_w(10, 0, 140000);
  EXPECT_EQ(ym_r(10), 0u);
  EXPECT_EQ(ym_io_mix(kFrame), 884u);
  EXPECT_EQ(ym_r(10), 0u);
  auto out_at = [](uint32_t cycle) { return ym_io_buffer()[size_t(cycle / 128.0 * 65536.0 / 92879.0)]; };
  EXPECT_EQ(out_at(100000), 14930);
  EXPECT_EQ(out_at(136000), 14930);
  EXPECT_EQ(out_at(155000), -14931);
  EXPECT_EQ(ym_io_sampling_rate(5000), 6000u);
  EXPECT_EQ(ym_io_sampling_rate(60000), 50000u);
  EXPECT_EQ(ym_io_sampling_rate(0), 50000u);
  EMU68_reset();
  ym_io.adjust_cycle(kFrame);
  EXPECT_EQ(ym_io_mix(kFrame), 1002u);  // 1252 blocks at step 81920
  ym_io_sampling_rate(44100);
}

TEST(Ym2149, SilenceAndConstantLevel) {
  ym_machine();
  ym_io.adjust_cycle(0);
  uint32_t n = ym_io_mix(kFrame);
  ASSERT_EQ(n, 884u);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(ym_io_buffer()[i], 0);
  // Tone and noise off, A at 15: the level itself, centred.
  ym_w(7, 0x3F);
  ym_w(8, 15);
  ym_io.adjust_cycle(kFrame);
  n = ym_io_mix(kFrame);
  // Every step is 29862 - 14931 = 14931; the filter's rounding settles one below.
  for (uint32_t i = 100; i < n; ++i) ASSERT_EQ(ym_io_buffer()[i], 14930) << i;
}

double frame_rate() { return 884.0 / (double(kFrame) / 8000000.0); }

std::vector<double> ym_render(int frames) {
  std::vector<double> out;
  for (int f = 0; f < frames; ++f) {
    ym_io.adjust_cycle(kFrame);
    uint32_t n = ym_io_mix(kFrame);
    for (uint32_t i = 0; i < n; ++i) out.push_back(ym_io_buffer()[i]);
  }
  return out;
}

TEST(Ym2149, TonePitch) {
  ym_machine();
  ym_w(0, 284 & 0xFF);
  ym_w(1, 284 >> 8);
  ym_w(7, 0x3E);
  ym_w(8, 15);
  std::vector<double> x = ym_render(50);
  EXPECT_NEAR(qztest::pitch_hz(x, frame_rate()), 440.14, 440.14 * 0.002);
  // Period 0 acts as 1: the voice's field inverts every step (125 kHz), far above hearing.
  ym_w(0, 0);
  ym_w(1, 0);
  x = ym_render(5);
  EXPECT_LT(qztest::rms(std::vector<double>(x.begin() + 1000, x.end())), 3000.0);
}

TEST(Ym2149, NoiseIsBroadband) {
  ym_machine();
  ym_w(6, 1);
  ym_w(7, 0x37);  // noise on A only
  ym_w(8, 15);
  std::vector<double> x = ym_render(20);
  EXPECT_GT(qztest::rms(x), 5000.0);
  EXPECT_EQ(qztest::pitch_hz(x, frame_rate()) > 0, true);
}

// The sixteen envelope shapes, read back as the level in the middle of each of the first
// three cycles' sixteen steps.
TEST(Ym2149, EnvelopeShapes) {
  ym_machine();
  const int E = 64;  // one level: 128 steps
  int32_t h = int32_t((uint32_t(ym_volume_table[0xF00]) + 1) >> 1);
  auto level_of = [&](int32_t v) {
    int best = 0;
    for (int l = 0; l < 16; ++l)
      if (std::abs(int32_t(ym_volume_table[l << 8]) - h - v) < std::abs(int32_t(ym_volume_table[best << 8]) - h - v))
        best = l;
    return best;
  };
  for (int shape = 0; shape < 16; ++shape) {
    EMU68_reset();
    ym_io.adjust_cycle(0);
    ym_w(7, 0x3F);
    ym_w(8, 0x10);
    ym_w(11, E);
    ym_w(12, 0);
    ym_w(13, uint32_t(shape));
    std::vector<double> x = ym_render(4);
    bool attack = shape & 4, cont = shape & 8, alt = shape & 2, hold = shape & 1;
    for (int n = 1; n < 48; ++n) {
      int c = n / 16, k = n % 16;
      int want;
      if (c == 0) want = attack ? k : 15 - k;
      else if (!cont) want = 0;
      else if (hold) want = (alt != attack) ? 15 : 0;
      else if (alt) want = ((c & 1) ? !attack : attack) ? k : 15 - k;
      else want = attack ? k : 15 - k;
      double step = 2.0 * n * E;  // the middle of the level's two positions
      size_t out = size_t(step / 4.0 * 65536.0 / 92879.0);
      ASSERT_LT(out, x.size());
      EXPECT_EQ(level_of(int32_t(x[out])), want) << "shape " << shape << " step " << n;
    }
  }
}

// ---- STE DMA sound and MicroWire -------------------------------------------------------------

constexpr uint32_t kSte = 0xFFFF8900;
void mw_word(uint32_t data, uint32_t mask) {
  EMU68_write_w(kSte + 0x24, mask);
  EMU68_write_w(kSte + 0x22, data);
}
void ste_frame(uint32_t start, uint32_t end, uint32_t mode, uint32_t control) {
  EMU68_write_b(kSte + 0x03, start >> 16);
  EMU68_write_b(kSte + 0x05, start >> 8);
  EMU68_write_b(kSte + 0x07, start);
  EMU68_write_b(kSte + 0x0F, end >> 16);
  EMU68_write_b(kSte + 0x11, end >> 8);
  EMU68_write_b(kSte + 0x13, end);
  EMU68_write_b(kSte + 0x21, mode);
  EMU68_write_b(kSte + 0x01, control);
}
uint32_t ste_counter() {
  return EMU68_read_b(kSte + 0x09) << 16 | EMU68_read_b(kSte + 0x0B) << 8 | EMU68_read_b(kSte + 0x0D);
}

TEST(SteDma, MicroWire) {
  mw_init();
  machine({&mw_io});
  EXPECT_EQ(mw_mixer_mode(), 1);
  mw_word(0x0402, 0x07FF);
  EXPECT_EQ(mw_mixer_mode(), 2);
  mw_word(0x0403, 0x07FF);
  EXPECT_EQ(mw_mixer_mode(), 2);
  mw_word(0x0401, 0x07FF);
  EXPECT_EQ(mw_mixer_mode(), 1);
  mw_word(0x0400, 0x07FF);
  EXPECT_EQ(mw_mixer_mode(), 0);
  mw_word(0x0000, 0x07FF);  // device address 00: ignored
  EXPECT_EQ(mw_mixer_mode(), 0);
  mw_word(0x0401, 0x0000);  // no mask: ignored
  EXPECT_EQ(mw_mixer_mode(), 0);
  mw_word(0x0804, 0x0FFE);  // the same command one bit to the left under its mask
  EXPECT_EQ(mw_mixer_mode(), 2);
  EXPECT_EQ(EMU68_read_w(kSte + 0x22), 0x0804u);
  EXPECT_EQ(EMU68_read_b(kSte + 0x02), 0u);  // even offsets below 0x22 read 0
}

TEST(SteDma, MixerLevelsAndSignedBytes) {
  mw_init();
  mw_sampling_rate(44100);
  machine({&mw_io});
  int32_t buf[4] = {1000, 1000, -1000, 0};
  mw_mix(buf, g_mem, 4);  // stopped, mode 1: 3/4 of the YM
  EXPECT_EQ(uint32_t(buf[0]), 750u << 16 | 750u);
  EXPECT_EQ(uint32_t(buf[2]) & 0xFFFF, uint32_t(-750) & 0xFFFF);

  g_mem[0x10000] = 0xFF;
  g_mem[0x10001] = 0xFF;
  g_mem[0x10002] = 0x80;
  g_mem[0x10003] = 0x7F;
  mw_word(0x0402, 0x07FF);  // mode 2: DMA only
  ste_frame(0x10000, 0x10100, 0x80 | 3, 1);
  int32_t one[1] = {5000};
  mw_mix(one, g_mem, 1);
  EXPECT_EQ(uint32_t(one[0]), 0xFF00FF00u);  // byte $FF is -1: $FF00 in both halves
  mw_word(0x0401, 0x07FF);
  ste_frame(0x10002, 0x10100, 0, 1);  // stereo, 6258 Hz
  int32_t st[1] = {0};
  mw_mix(st, g_mem, 1);
  EXPECT_EQ(uint32_t(st[0]) & 0xFFFF, uint32_t(-8192) & 0xFFFF);  // left $80
  EXPECT_EQ(uint32_t(st[0]) >> 16, 127u * 64);                     // right $7F
}

TEST(SteDma, StepLoopAndStop) {
  mw_init();
  mw_sampling_rate(44100);
  machine({&mw_io});
  // Mono at 50066 Hz: 290/256 bytes per output sample.
  ste_frame(0x010000, 0x010100, 0x80 | 3, 1);
  std::vector<int32_t> buf(100, 0);
  mw_mix(buf.data(), g_mem, 100);
  EXPECT_EQ(ste_counter(), 0x010000u + (100u * 290) / 256);
  // No loop: stops after 256 bytes (226 samples) and the control reads 0.
  buf.assign(200, 0);
  mw_mix(buf.data(), g_mem, 200);
  EXPECT_EQ(EMU68_read_b(kSte + 0x01), 0u);
  EXPECT_EQ(ste_counter(), 0x010000u);

  // With the loop bit it wraps to the start and keeps going; a new end waits for the wrap.
  ste_frame(0x010000, 0x010100, 0x80 | 3, 3);
  buf.assign(200, 0);
  mw_mix(buf.data(), g_mem, 200);  // 226.6 bytes
  EMU68_write_b(kSte + 0x11, 0x02);  // end 0x010200 from the next pass on
  buf.assign(30, 0);
  mw_mix(buf.data(), g_mem, 30);  // 200 + 30 samples = 260.6 bytes: wrapped at 256
  uint32_t pos = (230u * 290) - 256u * 256;
  EXPECT_EQ(ste_counter(), 0x010000u + (pos >> 8));
  EXPECT_EQ(EMU68_read_b(kSte + 0x01), 3u);
  buf.assign(400, 0);
  mw_mix(buf.data(), g_mem, 400);  // runs on past 0x010100 to the new end
  EXPECT_GT(ste_counter(), 0x010100u);

  // A frame far outside the memory reads inside it.
  ste_frame(0xFF0000, 0xFFFF00, 0x80 | 3, 1);
  mw_mix(buf.data(), g_mem, 400);
}

// ---- Paula -------------------------------------------------------------------------------------

constexpr uint32_t kPaula = 0xFFDFF000;
void paula_voice(int v, uint32_t location, uint32_t len_words, uint32_t period, uint32_t volume) {
  uint32_t base = kPaula + 0xA0 + 16 * uint32_t(v);
  EMU68_write_l(base, location);
  EMU68_write_w(base + 4, len_words);
  EMU68_write_w(base + 6, period);
  EMU68_write_w(base + 8, volume);
}

TEST(Paula, ControlWords) {
  paula_init();
  machine({&paula_io});
  EXPECT_EQ(EMU68_read_w(kPaula + 0x02), 0x0200u);
  EXPECT_EQ(EMU68_read_w(kPaula + 0x1C), 0x4000u);
  EXPECT_EQ(EMU68_read_b(kPaula + 0x06), 0u);
  EXPECT_EQ(EMU68_read_b(kPaula + 0x06), 1u);
  EXPECT_EQ(EMU68_read_b(kPaula + 0x06), 2u);
  uint32_t frame[4];
  paula_mix(frame, g_mem, 4);
  EXPECT_EQ(EMU68_read_b(kPaula + 0x06), 0u);
  EMU68_write_w(kPaula + 0x9E, 0x8011);
  EXPECT_EQ(EMU68_read_w(kPaula + 0x9E), 0x0011u);
  EMU68_write_w(kPaula + 0x9E, 0x0001);
  EXPECT_EQ(EMU68_read_l(kPaula + 0x9C), 0x00000010u);
  EXPECT_EQ(EMU68_read_b(kPaula + 0x11), 0x10u);  // ADKCONR byte
}

TEST(Paula, GainsAndStarts) {
  paula_init();
  paula_set_interpolation(0);
  machine({&paula_io});
  std::memset(g_mem + 0x1000, 127, 64);
  paula_voice(0, 0x1000, 32, 428, 64);
  EMU68_write_b(kPaula + 0x96, 0x82);  // a byte write starts nothing
  uint32_t f[8];
  paula_mix(f, g_mem, 8);
  EXPECT_EQ(f[0], 0u);
  EMU68_write_w(kPaula + 0x96, 0x8201);
  paula_mix(f, g_mem, 8);
  EXPECT_EQ(f[0], 16256u);  // left only
  struct Row {
    uint32_t vol;
    uint32_t out;
  } rows[] = {{0x40, 16256}, {0x7F, 16256}, {0x80, 0}, {32, (127u * 35966) >> 9}};
  for (const Row &r : rows) {
    EMU68_write_w(kPaula + 0xA8, r.vol);
    paula_mix(f, g_mem, 8);
    EXPECT_EQ(f[3], r.out) << r.vol;
  }
  // Voice 1 plays right.
  paula_voice(1, 0x1000, 32, 428, 64);
  EMU68_write_w(kPaula + 0x96, 0x8202);
  EMU68_write_w(kPaula + 0xA8, 0);
  paula_mix(f, g_mem, 8);
  EXPECT_EQ(f[2], 16256u << 16);
  EXPECT_EQ(EMU68_read_b(kPaula + 0xBA), 127u);  // AUD1DAT's byte
}

TEST(Paula, PitchAndPassRestarts) {
  paula_init();
  paula_sampling_rate(44100);
  machine({&paula_io});
  // A 32-byte square at period 428: 3579610 / (428 * 32) = 261.4 Hz; the step is 1553.
  for (int i = 0; i < 32; ++i) g_mem[0x2000 + i] = uint8_t(i < 16 ? 100 : -100);
  paula_voice(0, 0x2000, 16, 428, 64);
  EMU68_write_w(kPaula + 0x96, 0x8201);
  std::vector<uint32_t> f(44100);
  paula_mix(f.data(), g_mem, int(f.size()));
  std::vector<double> left;
  for (uint32_t v : f) left.push_back(int16_t(uint16_t(v)));
  EXPECT_NEAR(qztest::pitch_hz(left), 44100.0 * 1553 / 8192 / 32, 0.3);

  // A new location waits for the end of the pass.
  std::memset(g_mem + 0x3000, 50, 4000);
  std::memset(g_mem + 0x5000, 0xCE, 4000);  // -50
  paula_voice(2, 0x3000, 2000, 428, 64);
  EMU68_write_w(kPaula + 0x96, 0x8204);
  EMU68_write_w(kPaula + 0x96, 0x0001);  // voice 0 off
  std::vector<uint32_t> g(100);
  paula_mix(g.data(), g_mem, 100);
  EMU68_write_l(kPaula + 0xC0, 0x5000);
  paula_mix(g.data(), g_mem, 100);
  EXPECT_GT(int16_t(uint16_t(g[99])), 0);
  std::vector<uint32_t> h(25000);  // 4000 bytes at 0.19 bytes per frame: 21100 frames
  paula_mix(h.data(), g_mem, int(h.size()));
  EXPECT_LT(int16_t(uint16_t(h.back())), 0);

  // An INTREQ set write restarts a voice whose interrupt is not enabled.
  EMU68_write_l(kPaula + 0xC0, 0x3000);
  EMU68_write_w(kPaula + 0x9C, 0x8000 | (1 << 9));
  paula_mix(g.data(), g_mem, 10);
  EXPECT_GT(int16_t(uint16_t(g[9])), 0);
  EXPECT_EQ(EMU68_read_w(kPaula + 0x1E), 1u << 9);
}

TEST(Paula, SamplesNearTheTopStayInMemory) {
  paula_init();
  machine({&paula_io});
  std::memset(g_mem + 0x70000, 0x40, 16);
  std::memset(g_mem + 0x7FFF0, 0x40, 16);
  paula_voice(0, 0x70000, 0x7FFF, 1, 64);  // a pass that ends 2 bytes below the top
  EMU68_write_w(kPaula + 0x96, 0x8201);
  std::vector<uint32_t> f(44100);
  paula_mix(f.data(), g_mem, int(f.size()));
  bool heard = false;
  for (uint32_t v : f) heard |= (v & 0xFFFF) != 0;
  EXPECT_TRUE(heard);
  // A pass that would run past the fixed-point range is silent.
  paula_voice(1, 0x7FFFE, 0, 1, 64);
  EMU68_write_w(kPaula + 0x96, 0x0001);
  EMU68_write_w(kPaula + 0x96, 0x8202);
  g_mem[0x7FFFE] = 0x40;
  paula_mix(f.data(), g_mem, 100);
  EXPECT_EQ(f[50], 0u);
}

// ---- Shifter -------------------------------------------------------------------------------------

TEST(Shifter, SyncAndResolution) {
  machine({&shifter_io});
  EXPECT_EQ(EMU68_read_b(0xFFFF820A), 0xFEu);
  EXPECT_EQ(EMU68_read_w(0xFFFF8209), 0x00FEu);
  shifter_io.write_b(0xFFFF820A, 0xFC, 0);
  EXPECT_EQ(EMU68_read_b(0xFFFF820A), 0xFCu);
  EMU68_write_w(0xFFFF820A, 0x1234);
  EXPECT_EQ(EMU68_read_b(0xFFFF820A), 0x12u);
  EMU68_write_l(0xFFFF825E, 0x00000200);
  EXPECT_EQ(EMU68_read_b(0xFFFF8260), 0x02u);
  EXPECT_EQ(EMU68_read_l(0xFFFF8260), 0x02000000u);
  EMU68_reset();
  EXPECT_EQ(EMU68_read_b(0xFFFF820A), 0xFEu);
  EXPECT_EQ(EMU68_read_b(0xFFFF8260), 0u);
}

}  // namespace
