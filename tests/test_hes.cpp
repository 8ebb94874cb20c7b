// HES engine, HuC6280 and its sound generator: programs assembled here with ca65, run on
// the engine's own machine, checked by what they sound like and by the processor state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channels.h"
#include "cpu/huc6280/h6280.h"
#include "eng_hes/hes.h"
#include "engine.h"
#include "sound/huc6280_psg/h6280psg.h"
#include "support/audio_check.h"
#include "support/fixtures.h"

namespace {

constexpr uint32_t kFrames = 735;

// Assembles HuC6280 source into an 8 KB image that sits at logical 0xE000-0xFFFF (and,
// as the ROM's first bank, everywhere else too). The source's vectors go in segment
// "VECTORS" (0xFFF6-0xFFFF: IRQ2/BRK, IRQ1, timer, NMI, reset).
std::vector<uint8_t> assemble(const std::string &source) {
  static const std::string dir = qztest::temp_dir();
  static int n = 0;
  std::string base = dir + "/p" + std::to_string(n++);
  qztest::write_file(base + ".s", std::vector<uint8_t>(source.begin(), source.end()));
  const std::string cfg =
      "MEMORY { ROM: start=$E000, size=$2000, fill=yes, file=%O; }\n"
      "SEGMENTS { CODE: load=ROM, type=ro; VECTORS: load=ROM, type=ro, start=$FFF6; }\n";
  qztest::write_file(base + ".cfg", std::vector<uint8_t>(cfg.begin(), cfg.end()));
  std::string cmd = "ca65 --cpu HuC6280 -o " + base + ".o " + base + ".s && ld65 -C " + base +
                    ".cfg -o " + base + ".bin " + base + ".o";
  if (qztest::run(cmd) != 0) {
    ADD_FAILURE() << "assembly failed:\n" << source;
    return {};
  }
  return qztest::read_file(base + ".bin");
}

// Common opening: I/O on logical page 0, RAM on page 1, then the program's own code.
std::string program(const std::string &body, const std::string &irq1 = "irq_none",
                    const std::string &timer = "irq_none", const std::string &extra = "") {
  return ".segment \"CODE\"\n"
         ".byte \"HESM\"\n"
         "reset:\n sei\n csh\n ldx #$FF\n txs\n"
         " lda #$FF\n tam #$01\n lda #$F8\n tam #$02\n" +
         body + "\nirq_none: rti\n" + extra +
         "\n.segment \"VECTORS\"\n.word irq_none, " + irq1 + ", " + timer +
         ", irq_none, reset\n";
}

// Sound-generator writes for channel c: a waveform of 16 samples of hi then 16 of lo,
// frequency f, volume 31, full balances.
std::string square(int c, int freq, int hi = 31, int lo = 0) {
  std::string s = " lda #" + std::to_string(c) + "\n sta $0800\n lda #$FF\n sta $0801\n";
  s += " stz $0804\n";
  for (int i = 0; i < 32; i++) s += " lda #" + std::to_string(i < 16 ? hi : lo) + "\n sta $0806\n";
  s += " lda #" + std::to_string(freq & 0xFF) + "\n sta $0802\n";
  s += " lda #" + std::to_string(freq >> 8) + "\n sta $0803\n";
  s += " lda #$FF\n sta $0805\n lda #$9F\n sta $0804\n";
  return s;
}

std::vector<int16_t> render(int calls) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(kFrames * 2);
  for (int i = 0; i < calls; i++) {
    EXPECT_EQ(hes_gen(buf.data(), kFrames), 1);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

struct Hes : ::testing::Test {
  std::vector<uint8_t> image;
  void start(const std::string &source) {
    channel_enable_all();
    image = assemble(source);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(hes_start(image.data(), uint32_t(image.size())), 1);
    hes_command(COMMAND_RESTART, 0);
  }
  void TearDown() override {
    hes_stop();
    channel_enable_all();
  }
};

double expected_pitch(int freq) {
  double step = 3579545.0 / 44100.0;
  uint32_t ws = uint32_t((long double)step * 4096 / (freq ? freq : 4096));
  return 44100.0 * ws / 131072.0;
}

// ---- sound generator ------------------------------------------------------------------

TEST_F(Hes, SquareHasExactLevelsAndPitch) {
  start(program(square(0, 254) + "idle: bra idle\n"));
  auto out = render(20);
  std::vector<int16_t> tail(out.begin() + 2 * kFrames * 2, out.end());
  int16_t lo = 0, hi = 0;
  for (int16_t v : tail) { lo = std::min(lo, v); hi = std::max(hi, v); }
  EXPECT_EQ(hi, 5115);
  EXPECT_EQ(lo, -5456);
  auto left = qztest::channel(tail, 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 440.085, 0.1);
  EXPECT_NEAR(expected_pitch(254), 440.085, 0.001);
  EXPECT_EQ(qztest::channel(tail, 1), left);
}

TEST_F(Hes, FrequencyZeroPlaysAs4096) {
  start(program(square(0, 0) + "idle: bra idle\n"));
  auto out = render(60);
  auto left = qztest::channel(std::vector<int16_t>(out.begin() + 4 * kFrames * 2, out.end()), 0);
  EXPECT_NEAR(qztest::pitch_hz(left), expected_pitch(4096), 0.05);
}

TEST_F(Hes, MainBalanceZeroIsSilent) {
  start(program(square(0, 254) + " stz $0801\nidle: bra idle\n"));
  EXPECT_TRUE(qztest::is_silent(render(5)));
}

TEST(HesPsg, TablesAndRegisterRules) {
  h6280psg_init(0, 3579545, 44100, 100);
  const h6280psg_chip *c = h6280psg_state(0);
  EXPECT_EQ(c->wave_freq_tab[1], 332467u);
  EXPECT_EQ(c->wave_freq_tab[256], 1298u);
  EXPECT_EQ(c->wave_freq_tab[0], 81u);
  EXPECT_EQ(c->wave_freq_tab[4095], 81u);
  EXPECT_EQ(c->noise_freq_tab[0], 2597u);
  const int vol[32] = {341, 287, 241, 203, 171, 143, 121, 101, 85, 72, 60, 51, 42, 36, 30, 25,
                       21, 18, 15, 12, 10, 9, 7, 6, 5, 4, 3, 3, 2, 2, 1, 0};
  for (int k = 0; k < 32; k++) EXPECT_EQ(c->volume_table[k], vol[k]) << k;

  // Leaving DDA mode resets the write index; so does 0x80 after 0xC0.
  h6280psg_write(0, 0, 1);
  h6280psg_write(0, 6, 5);
  h6280psg_write(0, 6, 6);
  EXPECT_EQ(c->channel[1].index, 2);
  h6280psg_write(0, 4, 0x40);
  h6280psg_write(0, 6, 9);  // DDA on, channel off: nothing written
  EXPECT_EQ(c->channel[1].index, 2);
  EXPECT_EQ(c->channel[1].dda, 0);
  h6280psg_write(0, 4, 0x00);
  EXPECT_EQ(c->channel[1].index, 0);
  h6280psg_write(0, 6, 7);
  h6280psg_write(0, 4, 0xC0);
  h6280psg_write(0, 6, 0x3F);
  EXPECT_EQ(c->channel[1].dda, 0x1F);
  h6280psg_write(0, 4, 0x80);
  EXPECT_EQ(c->channel[1].index, 0);
  EXPECT_EQ(c->channel[1].waveform[0], 7);
}

TEST(HesPsg, MutedChannelHoldsPhaseAndNoiseHasTwoLevels) {
  h6280psg_init(0, 3579545, 44100, 100);
  auto w = [](int r, int v) { h6280psg_write(0, r, v); };
  w(1, 0xFF);
  w(0, 0);
  for (int i = 0; i < 32; i++) w(6, i);
  w(2, 100); w(5, 0xFF); w(4, 0x9F);
  int16_t l[64], r[64];
  int16_t *out[2] = {l, r};
  h6280psg_update(0, out, 10);
  uint32_t phase = h6280psg_state(0)->channel[0].counter;
  channel_enable[CHANNEL_HES] = 0;
  h6280psg_update(0, out, 64);
  EXPECT_EQ(h6280psg_state(0)->channel[0].counter, phase);
  for (int i = 0; i < 64; i++) EXPECT_EQ(l[i], 0);
  channel_enable_all();

  // Noise on channel 4 alone: only the levels 0 and 31 appear.
  w(4, 0);
  w(0, 4); w(5, 0xFF); w(7, 0x9F); w(4, 0x9F);
  std::vector<int16_t> nl(4096), nr(4096);
  int16_t *nout[2] = {nl.data(), nr.data()};
  h6280psg_update(0, nout, 4096);
  bool saw_hi = false, saw_lo = false;
  for (int16_t v : nl) {
    EXPECT_TRUE(v == 341 * 15 || v == 341 * -16) << v;
    saw_hi |= v > 0;
    saw_lo |= v < 0;
  }
  EXPECT_TRUE(saw_hi && saw_lo);
  // Noise control on channel 2 is ignored: it plays its waveform.
  w(4, 0); w(0, 2); w(7, 0x9F);
  for (int i = 0; i < 32; i++) w(6, i < 16 ? 31 : 0);
  w(2, 254); w(5, 0xFF); w(4, 0x9F);
  h6280psg_update(0, nout, 4096);
  EXPECT_NEAR(qztest::pitch_hz(std::vector<double>(nl.begin(), nl.end())), 440.085, 0.2);
}

// ---- engine ------------------------------------------------------------------------------

// Song n plays frequency freqs[n]; the program counts next-song presses on the joypad.
const char *kJoypadBody =
    " ldx #0\n"
    " stx $2000\n"         // song
    " stx $2001\n"         // last joypad nibble seen pressed
    "poll:\n"
    " stz $1000\n"
    " lda $1000\n"
    " and #$0F\n"
    " cmp #$0E\n"
    " bne released\n"
    " lda $2001\n"
    " bne poll\n"
    " inc $2001\n"
    " inc $2000\n"
    " ldx $2000\n"
    " lda freqs,x\n"
    " stz $0800\n"
    " sta $0802\n"
    " bra poll\n"
    "released:\n"
    " stz $2001\n"
    " bra poll\n"
    "freqs: .byte 254, 200, 160, 127, 100\n";

TEST_F(Hes, JoypadReachesSongInOneCall) {
  start(program(square(0, 254) + kJoypadBody));
  ASSERT_EQ(hes_command(COMMAND_JUMP, 3), 1);
  auto out = render(1);
  EXPECT_EQ(hes_song_on_joypad(), 3);
  engine_info info{};
  hes_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Song: ");
  EXPECT_STREQ(info.value[1], "4");
  auto next = render(10);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(next, 0)), expected_pitch(127), 0.2);
  // Back to song 1: two previous-song presses, which this program ignores.
  ASSERT_EQ(hes_command(COMMAND_JUMP, 1), 1);
  render(1);
  EXPECT_EQ(hes_song_on_joypad(), 1);
  // Restart: back to the first song's tone, then pressed forward again to song 1.
  hes_command(COMMAND_RESTART, 0);
  EXPECT_EQ(hes_song_on_joypad(), 0);
  auto again = render(10);
  EXPECT_EQ(hes_song_on_joypad(), 1);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(again, 0)), expected_pitch(200), 0.2);
}

TEST_F(Hes, CommandTable) {
  start(program("idle: bra idle\n"));
  struct { int cmd, param, want; } cases[] = {
      {COMMAND_PREV, 0, 0},     {COMMAND_HAS_PREV, 0, 0}, {COMMAND_GET_MIN, 0, 0},
      {COMMAND_GET_MAX, 0, 255}, {COMMAND_JUMP, 256, 0},   {COMMAND_JUMP, -1, 0},
      {COMMAND_JUMP, 255, 1},   {COMMAND_NEXT, 0, 0},     {COMMAND_HAS_NEXT, 0, 0},
      {COMMAND_PREV, 0, 1},     {COMMAND_HAS_NEXT, 0, 1}, {COMMAND_HAS_PREV, 0, 1},
      {99, 0, 0},
  };
  for (auto &c : cases) EXPECT_EQ(hes_command(c.cmd, c.param), c.want) << c.cmd << " " << c.param;
}

// A vertical-blank driver lowering the volume by 2 steps every 15 frames.
TEST_F(Hes, VblankDriverStepsDownThreeDecibelsPerQuarterSecond) {
  std::string body = square(0, 254) +
                     " lda #31\n sta $2000\n lda #15\n sta $2001\n"
                     " st0 #5\n st1 #$08\n st2 #0\n"
                     " lda #$05\n sta $1402\n cli\n"
                     "idle: bra idle\n";
  std::string handler =
      "vbl:\n pha\n lda a:$0000\n dec $2001\n bne done\n lda #15\n sta $2001\n"
      " lda $2000\n sec\n sbc #2\n bmi done\n sta $2000\n ora #$80\n stz $0800\n sta $0804\n"
      "done:\n pla\n rti\n";
  start(program(body, "vbl", "irq_none", handler));
  auto out = render(15 * 5);
  std::vector<double> level;
  for (int q = 1; q < 5; q++) {
    std::vector<int16_t> part(out.begin() + (q * 15 + 5) * kFrames * 2,
                              out.begin() + (q * 15 + 12) * kFrames * 2);
    level.push_back(qztest::rms(qztest::channel(part, 0)));
  }
  for (size_t i = 1; i < level.size(); i++)
    EXPECT_NEAR(20 * std::log10(level[i] / level[i - 1]), -3.0, 0.25) << i;
}

TEST_F(Hes, VideoStatusAndIoDecoding) {
  start(program("idle: bra idle\n"));
  render(1);
  EXPECT_EQ(hes_vdc_status() & 0x20, 0x20);  // vertical blank without interrupts enabled
  EXPECT_EQ(hes_io_read(0x0000) & 0x20, 0x20);
  EXPECT_EQ(hes_io_read(0x0000), 0x20);
  EXPECT_EQ(hes_io_read(0x0001), 0xFF);
  EXPECT_EQ(hes_io_read(0x0004), 0);
  EXPECT_EQ(hes_io_read(0x0800), 0);
  EXPECT_EQ(hes_io_read(0x1FFF), 0);
}

TEST_F(Hes, RasterCompareOf64FiresBeforeLineZero) {
  // The handler counts entries at $2000 and records the first one's timer-free line marker.
  std::string body = " stz $2000\n st0 #6\n st1 #64\n st2 #0\n st0 #5\n st1 #$04\n st2 #0\n"
                     " lda #$05\n sta $1402\n cli\nidle: bra idle\n";
  std::string handler = "ras:\n pha\n lda a:$0000\n sta $2001\n inc $2000\n pla\n rti\n";
  start(program(body, "ras", "irq_none", handler));
  // The first frame sets the registers up during line 0, too late for that frame's match;
  // each later frame matches once, before its line 0 runs.
  render(3);
  // RAM bank F8 is logical page 1 in this program: $2000 is RAM byte 0.
  EXPECT_EQ(hes_ram[0], 2);
  EXPECT_EQ(hes_ram[1], 0x04);
  for (int value : {63, 326}) {
    hes_command(COMMAND_RESTART, 0);
    render(1);
    hes_vdc_write(0, 6);
    hes_vdc_write(2, uint8_t(value));
    hes_vdc_write(3, uint8_t(value >> 8));
    render(3);
    EXPECT_EQ(hes_ram[0], 0) << value;
  }
}

TEST_F(Hes, RestartKeepsWaveforms) {
  start(program(square(0, 254) + "idle: bra idle\n"));
  render(2);
  hes_command(COMMAND_RESTART, 0);
  const h6280psg_chip *c = h6280psg_state(0);
  EXPECT_EQ(c->channel[0].waveform[0], 31);
  EXPECT_EQ(c->channel[0].waveform[31], 0);
}

TEST_F(Hes, MuteRemovesOnlyItsChannel) {
  start(program(square(0, 254) + square(1, 127) + "idle: bra idle\n"));
  channel_enable[CHANNEL_HES + 1] = 0;
  auto out = render(10);
  auto left = qztest::channel(out, 0);
  EXPECT_GT(qztest::tone_amplitude(left, expected_pitch(254)), 1000);
  EXPECT_LT(qztest::tone_amplitude(left, expected_pitch(127)), 50);
}

TEST_F(Hes, LongGenCallRendersFurtherFrames) {
  start(program(square(0, 254) + "idle: bra idle\n"));
  std::vector<int16_t> buf(3000 * 2, 0x7777);
  ASSERT_EQ(hes_gen(buf.data(), 3000), 1);
  EXPECT_NE(buf[2 * 2999], 0x7777);
}

TEST(HesEngine, SizeLimitsAndTinyFiles) {
  std::vector<uint8_t> big(1048576, 0);
  EXPECT_EQ(hes_start(big.data(), uint32_t(big.size())), 0);
  EXPECT_EQ(hes_start(big.data(), uint32_t(big.size() - 1)), 1);
  std::vector<int16_t> buf(kFrames * 2);
  EXPECT_EQ(hes_gen(buf.data(), kFrames), 1);
  hes_stop();
  uint8_t tiny[4] = {'H', 'E', 'S', 'M'};
  EXPECT_EQ(hes_start(tiny, 4), 1);
  EXPECT_EQ(hes_gen(buf.data(), kFrames), 1);
  hes_stop();
}

// ---- processor --------------------------------------------------------------------------

// Runs the bytes placed at logical 0xE000 (ROM bank 0, all MPRs on bank 0 after reset)
// for one instruction and returns the cycles counted.
struct Cpu : ::testing::Test {
  std::vector<uint8_t> rom;
  void load(std::vector<uint8_t> code) {
    rom.assign(0x2000, 0xEA);
    std::copy(code.begin(), code.end(), rom.begin());
    rom[0x1FFE] = 0x00;
    rom[0x1FFF] = 0xE0;
    ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
  }
  void TearDown() override { hes_stop(); }
};

TEST_F(Cpu, ResetState) {
  load({0x08});  // PHP
  EXPECT_EQ(h6280_regs.pc, 0xE000);
  EXPECT_EQ(h6280_regs.s, 0xFF);
  h6280_execute(1);
  EXPECT_EQ(hes_ram[0x1FF], 0x06);
}

TEST_F(Cpu, CycleTableOpcodeByOpcode) {
  const uint8_t table[256] = {
      8, 7, 3, 4, 6, 4, 6, 7, 3, 2, 2, 2, 7, 5, 7, 6, 2, 7, 7, 4, 6, 4, 6, 7, 2, 5, 2, 2, 7, 5, 7, 6,
      7, 7, 3, 4, 4, 4, 6, 7, 4, 2, 2, 2, 5, 5, 7, 6, 2, 7, 7, 2, 4, 4, 6, 7, 2, 5, 2, 2, 5, 5, 7, 6,
      7, 7, 3, 4, 8, 4, 6, 7, 3, 2, 2, 2, 4, 5, 7, 6, 2, 7, 7, 5, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,
      7, 7, 2, 2, 4, 4, 6, 7, 4, 2, 2, 2, 7, 5, 7, 6, 2, 7, 7, 11, 4, 4, 6, 7, 2, 5, 4, 2, 7, 5, 7, 6,
      4, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6, 2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,
      2, 7, 2, 7, 4, 4, 4, 7, 2, 2, 2, 2, 5, 5, 5, 6, 2, 7, 7, 8, 4, 4, 4, 7, 2, 5, 2, 2, 5, 5, 5, 6,
      2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6, 2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 3, 2, 2, 5, 7, 6,
      2, 7, 2, 11, 4, 4, 6, 7, 2, 2, 2, 2, 5, 5, 7, 6, 2, 7, 7, 11, 2, 4, 6, 7, 2, 5, 4, 2, 2, 5, 7, 6,
  };
  for (int op = 0; op < 256; op++) {
    // Operands of zero: branches with offset 0 land on the next instruction, never on
    // themselves; the zero-page byte 0 is clear, so BBR is taken and BBS is not.
    load({uint8_t(op), 0, 0, 0, 0, 0, 0});
    uint8_t p = h6280_regs.p;  // Z and I set
    int want = table[op];
    bool taken = false;
    switch (op) {
      case 0x10: taken = !(p & H6280_N); break;
      case 0x30: taken = p & H6280_N; break;
      case 0x50: taken = !(p & H6280_V); break;
      case 0x70: taken = p & H6280_V; break;
      case 0x90: taken = !(p & H6280_C); break;
      case 0xB0: taken = p & H6280_C; break;
      case 0xD0: taken = !(p & H6280_Z); break;
      case 0xF0: taken = p & H6280_Z; break;
      default: taken = (op & 0x0F) == 0x0F && !(op & 0x80); break;
    }
    if (taken) want += 2;
    EXPECT_EQ(h6280_execute(1), want) << std::hex << op;
    hes_stop();
  }
}

TEST_F(Cpu, IdleExitAndTimer) {
  // Timer: counter 1024 cycles, running; then BRA -2.
  load({0xA9, 0x00, 0x8D, 0x00, 0x0C, 0xA9, 0x01, 0x8D, 0x01, 0x0C, 0x80, 0xFE});
  // Map I/O on page 0 for the timer stores: TAM needs A = 0xFF first.
  rom.assign(0x2000, 0xEA);
  std::vector<uint8_t> code = {0xA9, 0xFF, 0x53, 0x01,              // lda #$FF, tam #1
                               0x9C, 0x00, 0x0C,                    // stz $0C00
                               0xA9, 0x01, 0x8D, 0x01, 0x0C,        // start the timer
                               0x80, 0xFE};                          // bra *
  load(code);
  int32_t run = h6280_execute(2 + 5 + 5 + 2 + 5);  // up to the BRA
  EXPECT_GE(run, 19);
  int32_t before = h6280_regs.timer_value;
  EXPECT_EQ(h6280_execute(456), 456);
  EXPECT_EQ(before - h6280_regs.timer_value, 4);
}

TEST_F(Cpu, FlagsAndArithmetic) {
  struct Case {
    std::vector<uint8_t> code;
    uint8_t a, p_set, p_clear;
    const char *what;
  };
  // Every program starts with P = 0x06; RAM is not mapped, so memory is the ROM itself.
  const Case cases[] = {
      {{0xA9, 0x00}, 0x00, H6280_Z, H6280_T, "LDA #0 sets Z"},
      {{0xF8, 0x18, 0xA9, 0x09, 0x69, 0x01}, 0x10, 0, H6280_C, "decimal 09+01"},
      {{0xF8, 0x18, 0xA9, 0x99, 0x69, 0x01}, 0x00, H6280_C | H6280_Z, 0, "decimal 99+01"},
      {{0xF8, 0x38, 0xA9, 0x10, 0xE9, 0x01}, 0x09, H6280_C, 0, "decimal 10-01"},
      {{0x18, 0xA9, 0x7F, 0x69, 0x01}, 0x80, H6280_V | H6280_N, H6280_C, "binary overflow"},
      {{0x38, 0xA9, 0x00, 0xE9, 0x01}, 0xFF, H6280_N, H6280_C, "binary borrow"},
      {{0xA9, 0xF0, 0x89, 0x0F}, 0xF0, H6280_Z, H6280_N | H6280_V, "BIT # without bits"},
      {{0xA9, 0x05, 0x43, 0x00}, 0x05, 0, 0, "TMA 0 leaves A"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> code = c.code;
    code.push_back(0x80);
    code.push_back(0xFE);
    load(code);
    h6280_execute(1000);
    EXPECT_EQ(h6280_regs.a, c.a) << c.what;
    EXPECT_EQ(h6280_regs.p & c.p_set, c.p_set) << c.what;
    EXPECT_EQ(h6280_regs.p & c.p_clear, 0) << c.what;
    hes_stop();
  }
}

TEST_F(Cpu, TFlagAndSet) {
  // PLP with T set from the stack, then CLC leaves T, LDA clears it.
  load({0xA9, 0x20, 0x48, 0x28, 0x18, 0x80, 0xFE});
  h6280_execute(100);
  EXPECT_TRUE(h6280_regs.p & H6280_T);
  hes_stop();
  load({0xA9, 0x20, 0x48, 0x28, 0xA9, 0x01, 0x80, 0xFE});
  h6280_execute(100);
  EXPECT_FALSE(h6280_regs.p & H6280_T);
  hes_stop();
  // SET + ORA #$0F with X = $10: the RAM byte changes, A does not, 8 cycles, PC + 3.
  load({0xA2, 0x10, 0xA9, 0x42, 0xF4, 0x09, 0x0F, 0x80, 0xFE});
  h6280_execute(4);  // LDX, LDA
  hes_ram[0x10] = 0x30;
  EXPECT_EQ(h6280_execute(1), 8);
  EXPECT_EQ(hes_ram[0x10], 0x3F);
  EXPECT_EQ(h6280_regs.a, 0x42);
  EXPECT_EQ(h6280_regs.pc, 0xE007);
  EXPECT_FALSE(h6280_regs.p & H6280_T);
}

TEST_F(Cpu, BankMappingAndAddressing) {
  // TAM #$06 sets MPR 1 only; TII of length 0 costs 11; (zp,X) at $FF wraps to $00.
  load({0xA9, 0xF8, 0x53, 0x06, 0x73, 0, 0, 0, 0, 0, 0, 0x80, 0xFE});
  h6280_execute(1);
  h6280_execute(1);
  EXPECT_EQ(h6280_regs.mpr[1], 0xF8u * 8192);
  EXPECT_EQ(h6280_regs.mpr[2], 0u);
  EXPECT_EQ(h6280_write_page[1], hes_ram);
  EXPECT_EQ(h6280_execute(1), 11);
  hes_stop();

  load({0xA2, 0x01, 0xA1, 0xFE, 0x80, 0xFE});  // LDX #1, LDA ($FE,X)
  hes_ram[0xFF] = 0x10;                        // pointer low at $FF
  hes_ram[0x00] = 0xE0;                        // pointer high wraps to $00
  h6280_execute(2);
  h6280_execute(1);
  EXPECT_EQ(h6280_regs.ea, 0xE010);
  EXPECT_EQ(h6280_regs.a, 0xEA);
  hes_stop();

  // JMP ($12FF): high byte from $1300 (ROM bank 0 everywhere: offset $12FF/$1300).
  rom.assign(0x2000, 0xEA);
  std::vector<uint8_t> jmp = {0x6C, 0xFF, 0x12};
  load(jmp);
  rom[0x12FF] = 0x34;
  rom[0x1300] = 0xE0;
  hes_stop();
  std::vector<uint8_t> image = rom;
  ASSERT_EQ(hes_start(image.data(), uint32_t(image.size())), 1);
  h6280_execute(1);
  EXPECT_EQ(h6280_regs.pc, 0xE034);
}

TEST_F(Cpu, InterruptsOrderMaskAndCost) {
  // IRQ1 raised while I is set: nothing; CLI enters at the IRQ1 vector with B clear.
  std::vector<uint8_t> code = {0x58, 0x80, 0xFE};  // CLI, BRA *
  rom.assign(0x2000, 0xEA);
  std::copy(code.begin(), code.end(), rom.begin());
  rom[0x1FF8] = 0x00; rom[0x1FF9] = 0xF0;  // IRQ1 -> $F000 (ROM offset $1000)
  rom[0x1000] = 0x80; rom[0x1001] = 0xFE;
  rom[0x1FFE] = 0x00; rom[0x1FFF] = 0xE0;
  ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
  h6280_set_irq_line(H6280_IRQ1, 1);
  EXPECT_EQ(h6280_regs.pc, 0xE000);
  EXPECT_EQ(h6280_regs.extra_cycles, 0);
  h6280_execute(1);  // CLI takes it
  EXPECT_EQ(h6280_regs.pc, 0xF000);
  EXPECT_EQ(hes_ram[0x100 + h6280_regs.s + 1] & H6280_B, 0);
  EXPECT_TRUE(h6280_regs.p & H6280_I);
  hes_stop();

  // Raised between calls with I clear: the next call's budget is 7 cycles shorter.
  code = {0x58, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA, 0xEA};
  std::copy(code.begin(), code.end(), rom.begin());
  rom[0x1000] = 0xEA; rom[0x1001] = 0xEA;
  ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
  h6280_execute(1);  // CLI, nothing pending
  h6280_set_irq_line(H6280_IRQ1, 1);
  EXPECT_EQ(h6280_regs.extra_cycles, 7);
  EXPECT_EQ(h6280_execute(10), 11);  // 7 taken off: budget 3, two NOPs overrun by 1
  EXPECT_EQ(h6280_regs.pc, 0xF002);
}

// Random sound-register programs: waveforms of few and many distinct entries, low and
// high frequencies (where the phase skips entries), DDA, noise, balance and volume.
struct PsgProgram {
  std::vector<std::pair<int, int>> writes;  // register, value; -1 register: render n samples
};
PsgProgram random_psg_program(uint32_t seed, int noise_channels) {
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x](uint32_t n) { x = x * 1103515245u + 12345u; return (x >> 8) % n; };
  PsgProgram p;
  auto w = [&p](int r, int v) { p.writes.push_back({r, v}); };
  w(1, 0xFF);
  for (int c = 0; c < 6; c++) {
    w(0, c);
    w(4, 0);
    int kind = int(next(3));
    for (int i = 0; i < 32; i++) w(6, kind == 0 ? (i < 16 ? 24 : 6) : kind == 1 ? int(next(32)) : (i == 7 ? 30 : 3));
    w(2, int(next(256))); w(3, int(next(3)));
    w(5, int(next(256)));
    bool noise = (noise_channels & 1 && c == 4) || (noise_channels & 2 && c == 5);
    w(7, noise ? 0x80 | int(next(32)) : 0);
    w(4, 0x80 | int(next(32)));
  }
  for (int step = 0; step < 200; step++) {
    p.writes.push_back({-1, int(next(400)) + 1});
    int c = int(next(6));
    w(0, c);
    p.writes.push_back({-1, int(next(3))});  // samples between the select and the write
    switch (next(8)) {
      case 0: w(2, int(next(256))); break;
      case 1: w(3, int(next(16))); break;
      case 2: w(4, int(next(4)) == 0 ? 0xC0 | int(next(32)) : 0x80 | int(next(32))); break;
      case 3: w(6, int(next(32))); break;
      case 4: w(5, int(next(256))); break;
      case 5: w(1, int(next(256))); break;
      case 6: {  // noise on and off, only on the channels the program gives noise
        int n = noise_channels == 3 ? 4 + int(next(2)) : noise_channels == 2 ? 5 : noise_channels ? 4 : 2;
        w(0, n);
        w(7, int(next(2)) ? 0x80 | int(next(32)) : 0);
        break;
      }
      default: w(2, 1 + int(next(8))); w(3, 0); break;  // steps of whole entries and more
    }
  }
  return p;
}

// Runs a program; each render of n samples is cut into pieces of at most `piece` samples,
// and, when `heard_only`, writes the chip calls unheard are not preceded by a render.
std::vector<int16_t> run_psg_program(const PsgProgram &p, int piece, bool heard_only) {
  // The noise level left by earlier renders: set by one random draw from a known seed.
  h6280psg_init(0, 3579545, 44100, 100);
  std::srand(7);
  h6280psg_write(0, 0, 4); h6280psg_write(0, 7, 0x9F); h6280psg_write(0, 4, 0x80);
  int16_t l0, r0, *o0[2] = {&l0, &r0};
  h6280psg_update(0, o0, 1);
  h6280psg_init(0, 3579545, 44100, 100);
  std::vector<int16_t> out;
  int owed = 0;
  std::vector<int16_t> l, r;
  auto render = [&](int n) {
    while (n > 0) {
      int m = n < piece ? n : piece;
      if (l.size() < size_t(m)) l.resize(size_t(m)), r.resize(size_t(m));
      int16_t *o[2] = {l.data(), r.data()};
      h6280psg_update(0, o, m);
      for (int i = 0; i < m; i++) { out.push_back(l[size_t(i)]); out.push_back(r[size_t(i)]); }
      n -= m;
    }
  };
  for (auto [reg, value] : p.writes) {
    if (reg < 0) { owed += value; continue; }
    if (!heard_only || h6280psg_write_is_heard(0, reg, value)) { render(owed); owed = 0; }
    h6280psg_write(0, reg, value);
  }
  render(owed);
  return out;
}

TEST(HesPsg, RenderingInRunsEqualsSampleBySample) {
  // Sample by sample, each render is the plain definition: every channel's level added to
  // every sample. Whole renders and renders that skip unheard writes must equal it.
  channel_enable_all();
  for (uint32_t seed = 1; seed <= 4; seed++) {
    for (int noise : {0, 1, 2, 3}) {
      PsgProgram p = random_psg_program(seed, noise);
      std::vector<int16_t> single = run_psg_program(p, 1, false);
      std::vector<int16_t> whole = run_psg_program(p, 1 << 20, false);
      EXPECT_EQ(run_psg_program(p, 1, true), single) << seed << " " << noise;
      if (noise != 3) {
        EXPECT_EQ(whole, single) << seed << " " << noise;
      }
      // Two sounding noise channels: the heard test keeps every render where it was.
      EXPECT_EQ(run_psg_program(p, 1 << 20, true), whole)
          << seed << " " << noise;
    }
  }
}

TEST_F(Cpu, TimerUnderflowThenSilenceUntilAcknowledged) {
  rom.assign(0x2000, 0xEA);
  std::vector<uint8_t> code = {0xA9, 0xFF, 0x53, 0x01,        // I/O on page 0
                               0x9C, 0x00, 0x0C,              // counter 1024
                               0xA9, 0x01, 0x8D, 0x01, 0x0C,  // start
                               0xA9, 0x03, 0x8D, 0x02, 0x14,  // mask IRQ1, IRQ2
                               0x58,                          // CLI
                               0xEA, 0x80, 0xFD};             // loop: NOP, BRA loop
  std::copy(code.begin(), code.end(), rom.begin());
  rom[0x1FFA] = 0x00; rom[0x1FFB] = 0xF0;  // timer -> $F000: INC $2000... via RTI only
  rom[0x1000] = 0xE6; rom[0x1001] = 0x10;  // INC $10 (zero page)
  rom[0x1002] = 0x40;                      // RTI
  rom[0x1FFE] = 0x00; rom[0x1FFF] = 0xE0;
  ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
  for (int i = 0; i < 20; i++) h6280_execute(456);
  EXPECT_EQ(hes_ram[0x10], 1);
  EXPECT_EQ(h6280_regs.irq_state[H6280_TIMER], 0);
  h6280_irq_write(1, 0);  // acknowledge: reloaded and armed
  for (int i = 0; i < 20; i++) h6280_execute(456);
  EXPECT_EQ(hes_ram[0x10], 2);
}

// ---- repeating loops ----------------------------------------------------------------------

// What a run leaves: every sample, the RAM and the registers.
struct RunResult {
  std::vector<int16_t> samples;
  std::vector<uint8_t> ram;
  h6280_regs_t regs;
  uint64_t counted;
};

// Starts image and renders frames gen calls, with turns counted or every instruction run;
// at frame `jump` it asks for song 2 (joypad presses, which the polling loop reads).
RunResult run_image(const std::vector<uint8_t> &image, bool count, int frames, int jump = -1) {
  RunResult r;
  h6280_count_turns = count;
  uint64_t before = h6280_turns_counted;
  EXPECT_EQ(hes_start(const_cast<uint8_t *>(image.data()), uint32_t(image.size())), 1);
  std::vector<int16_t> buf(kFrames * 2);
  for (int i = 0; i < frames; i++) {
    if (i == jump) hes_command(COMMAND_JUMP, 2);
    EXPECT_EQ(hes_gen(buf.data(), kFrames), 1);
    r.samples.insert(r.samples.end(), buf.begin(), buf.end());
  }
  r.ram.assign(hes_ram, hes_ram + 32768);
  r.regs = h6280_regs;
  r.counted = h6280_turns_counted - before;
  hes_stop();
  h6280_count_turns = true;
  return r;
}

void expect_same_run(const RunResult &fast, const RunResult &exact) {
  ASSERT_EQ(fast.samples.size(), exact.samples.size());
  size_t first = 0;
  while (first < fast.samples.size() && fast.samples[first] == exact.samples[first]) first++;
  EXPECT_EQ(first, fast.samples.size()) << "first differing sample " << first;
  EXPECT_TRUE(fast.ram == exact.ram);
  const h6280_regs_t &a = fast.regs, &b = exact.regs;
  EXPECT_EQ(a.ppc, b.ppc);
  EXPECT_EQ(a.pc, b.pc);
  EXPECT_EQ(a.s, b.s);
  EXPECT_EQ(a.zp, b.zp);
  EXPECT_EQ(a.ea, b.ea);
  EXPECT_EQ(a.a, b.a);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.y, b.y);
  EXPECT_EQ(a.p, b.p);
  EXPECT_EQ(std::memcmp(a.mpr, b.mpr, sizeof a.mpr), 0);
  EXPECT_EQ(a.irq_mask, b.irq_mask);
  EXPECT_EQ(a.timer_status, b.timer_status);
  EXPECT_EQ(a.timer_ack, b.timer_ack);
  EXPECT_EQ(a.timer_value, b.timer_value);
  EXPECT_EQ(a.extra_cycles, b.extra_cycles);
  EXPECT_EQ(std::memcmp(a.irq_state, b.irq_state, sizeof a.irq_state), 0);
  EXPECT_EQ(exact.counted, 0u);
}

// Renders image both ways and expects the same of both; what the counted run left.
RunResult expect_counted_as_run(const std::vector<uint8_t> &image, int frames, int jump = -1) {
  RunResult fast = run_image(image, true, frames, jump);
  RunResult exact = run_image(image, false, frames, jump);
  expect_same_run(fast, exact);
  return fast;
}

// A main loop that polls the joypad, keeps scratch values in RAM, pushes and pulls, and
// waits for a flag that the timer interrupt sets now and then; the timer switches a bank and
// back and changes the pitch, the vertical blank the volume. Counting its turns must leave
// every sample, byte and register as running each instruction does.
TEST(HesLoops, CountedTurnsMatchEveryInstruction) {
  channel_enable_all();
  const std::string body = square(0, 254) +
      " lda #1\n sta $0C00\n sta $0C01\n"   // timer: 2048 cycles, running
      " lda #$01\n sta $1402\n"             // IRQ1 and the timer on
      " st0 #5\n st1 #$08\n st2 #0\n"       // vertical-blank interrupt
      " cli\n"
      "poll:\n lda #1\n sta $1000\n lda $1000\n sta $2030\n lda $2030\n eor #$FF\n sta $2031\n"
      " pha\n pla\n ldx #3\n"
      "inner:\n lda $2020,x\n sta $2020,x\n dex\n bpl inner\n"
      " stz $1000\n lda $2012\n beq poll\n stz $2012\n inc $2013\n jmp poll\n";
  const std::string handlers =
      "timer:\n pha\n stz $1403\n tma #$04\n pha\n lda #$F9\n tam #$04\n inc $4000\n pla\n tam #$04\n"
      " inc $2014\n lda $2014\n and #$07\n bne tdone\n inc $2012\n lda $2014\n sta $0802\n"
      "tdone:\n pla\n rti\n"
      "vblank:\n pha\n lda $0000\n lda $2013\n and #$1F\n ora #$80\n sta $0804\n pla\n rti\n";
  std::vector<uint8_t> image = assemble(program(body, "vblank", "timer", handlers));
  ASSERT_FALSE(image.empty());
  RunResult fast = expect_counted_as_run(image, 240, 100);
  // Instructions were counted, not run.
  EXPECT_GT(fast.counted, 10000u);
  EXPECT_NE(qztest::rms(qztest::channel(fast.samples, 0)), 0);
}

// The real files whose players poll the joypad: the same samples both ways.
TEST(HesLoops, RealFilesCountedAsRun) {
  for (const char *name : {"vitamin-caig__zxtune__raiden.hes", "Thysbelon__Web-Chiptune-Player__TP03017.hes"}) {
    std::string path = qztest::fixtures_dir() + "/real/hes/" + name;
    if (!qztest::fixture_present(path)) continue;
    std::vector<uint8_t> image = qztest::read_file(path);
    SCOPED_TRACE(name);
    RunResult fast = expect_counted_as_run(image, 600);
    EXPECT_GT(fast.counted, 0u);
  }
}

// Generated programs: a main loop of random pieces (stack, RAM, the joypad, bit tests,
// pieces that never repeat) under a timer of random period whose handler pushes, switches
// a bank, changes the pitch and moves the raster line, and a raster or vertical-
// blank interrupt; then images of random bytes. Counted turns, lines counted together and
// the run loop's lazy timer must leave every sample, byte and register as the plain form
// that runs each instruction.
TEST(HesLoops, GeneratedAndRandomProgramsCountedAsRun) {
  channel_enable_all();
  uint32_t seed = 2024;
  auto next = [&](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char *pieces[] = {
      " pha\n pla\n",
      " lda $2030\n sta $2030\n",
      " lda #1\n sta $1000\n lda $1000\n sta $2031\n stz $1000\n",
      " ldx #2\n:\n lda $2020,x\n sta $2020,x\n dex\n bpl :-\n",
      " tst #$01, $2010\n",
      " bbr0 $10, :+\n nop\n:\n",
      " nop\n nop\n",
      " ldy $2032\n iny\n sty $2033\n",
      " phx\n plx\n pha\n lda #3\n pla\n",
      " cly\n",
      " inc $2040\n",  // never repeats: every turn differs
  };
  uint64_t counted = 0;
  int runs = 0;
  for (int prog = 0; prog < 12; prog++) {
    std::string loop = "poll:\n";
    const int n = 1 + int(next(5));
    for (int i = 0; i < n; i++) loop += pieces[next(prog < 10 ? 10 : 11)];
    loop += " lda $2012\n beq poll\n stz $2012\n inc $2013\n jmp poll\n";
    const int period = int(next(2) ? next(4) : next(128));  // timer: 1024 to 131072 cycles
    const int raster = 64 + int(next(263));
    std::string body = square(0, 200 + int(next(400))) +
        " lda #" + std::to_string(period) + "\n sta $0C00\n lda #1\n sta $0C01\n"
        " stz $1402\n"
        " st0 #6\n st1 #" + std::to_string(raster & 0xFF) + "\n st2 #" + std::to_string(raster >> 8) + "\n"
        " st0 #5\n st1 #" + (next(2) ? "$0C" : "$08") + "\n st2 #0\n cli\n" + loop;
    std::string handlers =
        "timer:\n pha\n phx\n stz $1403\n tma #$04\n pha\n lda #$F9\n tam #$04\n inc $4000\n"
        " pla\n tam #$04\n inc $2014\n"
        " st0 #6\n lda $2014\n asl\n asl\n asl\n ora #$40\n sta $0002\n st2 #0\n"  // a new raster line
        " lda $2014\n and #$03\n bne tdone\n inc $2012\n lda $2014\n sta $0802\n"
        "tdone:\n plx\n pla\n rti\n"
        "vdc:\n pha\n lda $0000\n inc $2050\n lda $2013\n and #$1F\n ora #$80\n sta $0804\n"
        " lda $2050\n sta $0803\n pla\n rti\n";
    std::vector<uint8_t> image = assemble(program(body, "vdc", "timer", handlers));
    ASSERT_FALSE(image.empty());
    SCOPED_TRACE("program " + std::to_string(prog));
    counted += expect_counted_as_run(image, 90, 40).counted;
    runs++;
  }
  EXPECT_GT(counted, 100000u);
  // Random bytes, with the reset vector into them and the I/O and RAM banks mapped.
  for (int k = 0; k < 8; k++) {
    std::vector<uint8_t> img(0x2000);
    for (auto &b : img) b = uint8_t(next(256));
    const uint8_t map[] = {0xA9, 0xFF, 0x53, 0x01, 0xA9, 0xF8, 0x53, 0x02};  // I/O, RAM
    std::copy(map, map + sizeof map, img.begin());
    img[0x1FFE] = 0x00;
    img[0x1FFF] = 0xE0;
    SCOPED_TRACE("random image " + std::to_string(k));
    expect_counted_as_run(img, 20, 10);
  }
  EXPECT_EQ(runs, 12);
}

// The machine's lines asked for together: a polling loop under a timer whose handler writes
// the video controller. Each group of lines must leave the registers, the RAM and the timer
// as the same count of single calls in the plain form does, and a group in which the
// handler ran (it may have moved the interrupt lines) has no line after that one.
TEST_F(Cpu, LinesAskedTogetherRunAsSingleCalls) {
  struct Loop {
    std::vector<uint8_t> body;  // ends in a branch back to its start
    bool counted;
  };
  const Loop loops[] = {
      // pha, pla, lda $2000, beq loop: counted again right after the handler's RTI, up to
      // the end of that line only.
      {{0x48, 0x68, 0xAD, 0x00, 0x20, 0xF0, 0xF9}, true},
      // pha, pla, inc $2002, dec $2002, lda $2000, beq loop: the handler's change of $2002,
      // which the loop reads before it writes it, must be seen.
      {{0x48, 0x68, 0xEE, 0x02, 0x20, 0xCE, 0x02, 0x20, 0xAD, 0x00, 0x20, 0xF0, 0xF3}, true},
      // inc $2003, lda $2000, beq loop: never the same twice, every instruction run.
      {{0xEE, 0x03, 0x20, 0xAD, 0x00, 0x20, 0xF0, 0xF8}, false},
  };
  for (const Loop &loop : loops) {
    rom.assign(0x2000, 0xEA);
    std::vector<uint8_t> code = {
        0xA9, 0xFF, 0x53, 0x01,        // lda #$FF, tam #1: I/O at $0000
        0xA9, 0xF8, 0x53, 0x02,        // lda #$F8, tam #2: RAM at $2000
        0xA9, 0x0B, 0x8D, 0x00, 0x0C,  // timer: 12 x 1024 cycles
        0xA9, 0x01, 0x8D, 0x01, 0x0C,  // start
        0x9C, 0x02, 0x14, 0x58};       // stz $1402, cli
    code.insert(code.end(), loop.body.begin(), loop.body.end());
    std::copy(code.begin(), code.end(), rom.begin());
    const std::vector<uint8_t> handler = {0x9C, 0x03, 0x14,  // stz $1403
                                          0xEE, 0x01, 0x20,  // inc $2001
                                          0xEE, 0x02, 0x20,  // inc $2002
                                          0x03, 0x06,        // st0 #6
                                          0x40};             // rti
    std::copy(handler.begin(), handler.end(), rom.begin() + 0x1000);
    rom[0x1FFA] = 0x00; rom[0x1FFB] = 0xF0;
    rom[0x1FFE] = 0x00; rom[0x1FFF] = 0xE0;
    struct State {
      h6280_regs_t regs;
      int32_t icount;
      std::vector<uint8_t> ram;
    };
    // The plain form, one call a line.
    h6280_count_turns = false;
    ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
    std::vector<State> plain;
    for (int line = 0; line < 2000; line++) {
      h6280_execute(456);
      plain.push_back({h6280_regs, h6280_icount, std::vector<uint8_t>(hes_ram, hes_ram + 0x100)});
    }
    hes_stop();
    h6280_count_turns = true;
    ASSERT_EQ(hes_start(rom.data(), uint32_t(rom.size())), 1);
    uint64_t counted_before = h6280_turns_counted;
    int line = 0, groups = 0, longest = 0;
    while (line < 2000) {
      const uint8_t ticks = hes_ram[1];
      const int n = h6280_execute_lines(std::min(2000 - line, 40), 456);
      ASSERT_GE(n, 1);
      ASSERT_LE(line + n, 2000);
      line += n;
      groups++;
      longest = std::max(longest, n);
      if (hes_ram[1] != ticks) EXPECT_EQ(n, 1) << "line " << line;
      const State &want = plain[size_t(line - 1)];
      ASSERT_EQ(h6280_regs.pc, want.regs.pc) << "line " << line;
      ASSERT_EQ(h6280_regs.a, want.regs.a) << "line " << line;
      ASSERT_EQ(h6280_regs.p, want.regs.p) << "line " << line;
      ASSERT_EQ(h6280_regs.s, want.regs.s) << "line " << line;
      ASSERT_EQ(h6280_regs.ea, want.regs.ea) << "line " << line;
      ASSERT_EQ(h6280_regs.timer_value, want.regs.timer_value) << "line " << line;
      ASSERT_EQ(h6280_regs.ppc, want.regs.ppc) << "line " << line;
      ASSERT_EQ(h6280_icount, want.icount) << "line " << line;
      ASSERT_TRUE(std::equal(want.ram.begin(), want.ram.end(), hes_ram)) << "line " << line;
    }
    hes_stop();
    EXPECT_GT(plain.back().ram[1], 50);  // the timer ran its handler all along
    if (loop.counted) {
      EXPECT_GT(longest, 10);  // lines were counted together
      EXPECT_LT(groups, 1000);
      EXPECT_GT(h6280_turns_counted - counted_before, 100000u);
    }
  }
}

// Block transfers copy at most 64 KB a frame: a frame that has copied that much copies no
// more, and the next frame copies again.
TEST(HesHostile, TransfersCopyAtMost64KBAFrame) {
  channel_enable_all();
  std::string body = " lda #$F9\n tam #$04\n";               // RAM bank F9 on page 2
  for (int i = 0; i < 8; i++) body += " tii $E000, $4000, $2000\n";  // 64 KB in all
  body += " tii one, $3000, 1\n"                              // over the limit: nothing
          " st0 #5\n st1 #$08\n st2 #0\n lda #$05\n sta $1402\n cli\n"
          "idle: bra idle\n";
  const std::string extra = "one: .byte $55\n"
                            "vblank:\n pha\n lda $0000\n tii one, $3001, 1\n pla\n rti\n";
  std::vector<uint8_t> image = assemble(program(body, "vblank", "irq_none", extra));
  ASSERT_FALSE(image.empty());
  ASSERT_EQ(hes_start(image.data(), uint32_t(image.size())), 1);
  std::vector<int16_t> buf(kFrames * 2);
  ASSERT_EQ(hes_gen(buf.data(), kFrames), 1);
  EXPECT_EQ(hes_ram[0x1000], 0);     // the ninth transfer of the first frame
  EXPECT_EQ(hes_ram[0x1001], 0);     // the first frame's vertical blank
  EXPECT_EQ(hes_ram[0x2000], image[0]);  // the eight that fitted
  ASSERT_EQ(hes_gen(buf.data(), kFrames), 1);
  EXPECT_EQ(hes_ram[0x1001], 0x55);  // the second frame's
  hes_stop();
}

// ---- hostile programs -------------------------------------------------------------------

TEST(HesHostile, ProgramsThatMisbehaveEndInBoundedTime) {
  std::vector<std::vector<uint8_t>> images;
  // Random bytes.
  uint32_t seed = 12345;
  for (int k = 0; k < 4; k++) {
    std::vector<uint8_t> img(0x2000 + k * 4096);
    for (auto &b : img) { seed = seed * 1103515245 + 12345; b = uint8_t(seed >> 16); }
    images.push_back(img);
  }
  // Reset vector into the I/O page (all pages on bank 0, so map I/O over the running page).
  std::vector<uint8_t> io(0x2000, 0xEA);
  const uint8_t map_io[] = {0xA9, 0xFF, 0x53, 0x80};  // LDA #$FF, TAM #$80: I/O over page 7
  std::copy(map_io, map_io + 4, io.begin());
  io[0x1FFE] = 0x00; io[0x1FFF] = 0xE0;
  images.push_back(io);
  // Block transfer across 0xFFFF, JMP ($FFFF), opcode at 0xFFFF, unacknowledged IRQs.
  std::vector<uint8_t> wrap(0x2000, 0xEA);
  const uint8_t w[] = {0x73, 0xF0, 0xFF, 0xF8, 0xFF, 0x00, 0x10,  // TII $FFF0 -> $FFF8, 4096
                       0xD3, 0x00, 0xE0, 0x06, 0x08, 0xFF, 0xFF,  // TIN to the PSG data port
                       0x03, 0x05, 0x13, 0x0C, 0x23, 0x00, 0x58,  // vblank+raster irq, CLI
                       0x6C, 0xFF, 0xFF};                          // JMP ($FFFF)
  std::copy(w, w + sizeof w, wrap.begin());
  wrap[0x1FF8] = 0xFF; wrap[0x1FF9] = 0xFF;  // IRQ1 -> $FFFF, never acknowledged
  wrap[0x1FFE] = 0x00; wrap[0x1FFF] = 0xE0;
  images.push_back(wrap);
  std::vector<int16_t> buf(kFrames * 2);
  for (auto &img : images) {
    ASSERT_EQ(hes_start(img.data(), uint32_t(img.size())), 1);
    hes_command(COMMAND_JUMP, 5);
    for (int i = 0; i < 10; i++) ASSERT_EQ(hes_gen(buf.data(), kFrames), 1);
    hes_stop();
  }
}

TEST(HesEngine, PlaysThroughTheCore) {
  std::string dir = qztest::temp_dir();
  std::vector<uint8_t> img = assemble(program(square(0, 254) + "idle: bra idle\n"));
  ASSERT_FALSE(img.empty());
  std::string path = dir + "/tone.hes";
  qztest::write_file(path, img);
  std::string wav = dir + "/tone.wav";
  std::string cmd = std::string(QZ_BINARY_DIR) + "/tools/qzrender -t 1 " + path + " " + wav;
  ASSERT_EQ(qztest::run(cmd + " >/dev/null"), 0);
  auto out = qztest::read_wav(wav);
  ASSERT_GT(out.size(), 44100u);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 440.085, 0.1);
}

}  // namespace
