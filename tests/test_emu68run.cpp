// The emu68run tool on generated replays: what a listener hears of a 68000 self-check,
// a YM tone, MFP timer interrupts, a Paula voice and STE DMA sound; runaway and random
// code; bad usage.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "m68k_asm.h"
#include "support/audio_check.h"

namespace {

// The replay convention: init at +0, stop at +4, play at +8.
const char *kHeader =
    "  bra.w init\n"
    "  rts\n"
    "  nop\n"
    "  bra.w play\n";

// GTEST_SKIP in SetUp keeps the test body from running, so a body can rely on dir and tool being
// set.
class Emu68Run : public ::testing::Test {
 protected:
  std::string dir, tool;
  void SetUp() override {
    if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed";
    dir = qztest::temp_dir();
    tool = std::string(QZ_BINARY_DIR) + "/tools/emu68run";
  }
  // Assembles the replay, runs the tool, returns its exit status; the WAV goes to out.
  int render(const std::string &body, const std::string &options, std::vector<int16_t> *out = nullptr,
             std::string *errors = nullptr) {
    // The header takes 4 + 2 + 2 + 4 bytes, which puts the three entries at +0, +4 and +8; the .w
    // suffix keeps both branches at four bytes however near their targets are. A body has to
    // define the labels init and play, because the header branches to them.
    std::vector<uint8_t> code = qztest::assemble68(std::string(kHeader) + body);
    // This is EXPECT because ASSERT returns without a value and so cannot be used in a function
    // that returns int. The run goes on with an empty program and the test is already marked as
    // failed.
    EXPECT_FALSE(code.empty());
    // The counter gives each render its own file names, so a second render in the same test cannot
    // read back the first one's WAV.
    static int n = 0;
    std::string base = dir + "/r" + std::to_string(n++);
    qztest::write_file(base + ".bin", code);
    // The options stand unquoted so that the shell splits them into words, while the paths are
    // quoted. The error text goes to a file because only the exit status comes back from the call.
    int rc = qztest::run("'" + tool + "' " + options + " '" + base + ".bin' '" + base + ".wav' 2> '" + base + ".err'");
    // The WAV is read whatever the exit status was, so a caller checks the status before it trusts
    // the samples.
    if (out) *out = qztest::read_wav(base + ".wav");
    if (errors) {
      std::vector<uint8_t> e = qztest::read_file(base + ".err");
      *errors = std::string(e.begin(), e.end());
    }
    return rc;
  }
};

double mean(const std::vector<double> &x) {
  double s = 0;
  for (double v : x) s += v;
  return x.empty() ? 0 : s / double(x.size());
}

// Sets the YM tone of voice A from the period in d1 and plays it at level 15.
const char *kYmTone =
    "tone:\n"
    "  lea 0xffff8800,a0\n"
    "  move.b #0,(a0)\n"
    "  move.b d1,2(a0)\n"
    "  lsr.w #8,d1\n"
    "  move.b #1,(a0)\n"
    "  move.b d1,2(a0)\n"
    "  move.b #7,(a0)\n"
    "  move.b #0x3e,2(a0)\n"
    "  move.b #8,(a0)\n"
    "  move.b #15,2(a0)\n"
    "  rts\n"
    "play: rts\n";

TEST_F(Emu68Run, YmTone) {
  // The period is 284 divided by d0: 284 when d0 is 1 and 142 when it is 2. Both divisions leave
  // remainder 0, and tone sends just the low word of d1 to the chip, low byte first.
  std::string body = std::string("init:\n  move.l #284,d1\n  divu.w d0,d1\n  bra.w tone\n") + kYmTone;
  std::vector<int16_t> wav;
  ASSERT_EQ(render(body, "-t 1", &wav), 0);
  // One second of interleaved stereo is 44100 frames of two samples.
  ASSERT_EQ(wav.size(), 2u * 44100);
  // 250 kHz / 568 steps, heard through 884 outputs per frame.
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(wav, 0)), 440.1, 440.1 * 0.002);
  EXPECT_EQ(qztest::channel(wav, 0), qztest::channel(wav, 1));
  // Song 2 halves the period, so the pitch doubles: 250000 / 284 = 880.3 Hz.
  ASSERT_EQ(render(body, "-t 1 -d 2", &wav), 0);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(wav, 0)), 880.3, 880.3 * 0.002);
}

TEST_F(Emu68Run, SelfCheckSoundsItsPassTone) {
  // The first failing check sets d7 to 1 and returns, which turns the period from 284 into 1136
  // and the tone from 440 Hz into 110 Hz. Some of the expected results: a shift by 40 empties the
  // register but still sets the flags; roxr.b by 9 goes once round eight bits plus X and so
  // restores 0x5a; -7 / 2 gives quotient -3 and remainder -1, packed as 0xfffffffd; 100000 / 7
  // gives 14285 (0x37cd) remainder 5. A quotient over 16 bits must set V. The BCD sums are 45 + 38
  // = 83 and 0 - 1 = 99 with a borrow.
  std::string body = std::string(
                         "init:\n"
                         "  bsr.w checks\n"
                         "  move.l #284,d1\n"
                         "  tst.l d7\n"
                         "  beq.s ok\n"
                         "  move.l #1136,d1\n"
                         "ok: bra.w tone\n"
                         "checks:\n"
                         "  moveq #0,d7\n"
                         "  moveq #0x7f,d0\n"
                         "  addq.b #1,d0\n"
                         "  bvc.w fail\n"
                         "  bpl.w fail\n"
                         "  move.l #0x80000001,d0\n"
                         "  rol.l #1,d0\n"
                         "  bcc.w fail\n"
                         "  cmp.l #3,d0\n"
                         "  bne.w fail\n"
                         "  moveq #40,d1\n"
                         "  moveq #1,d0\n"
                         "  asl.l d1,d0\n"
                         "  bvc.w fail\n"
                         "  bne.w fail\n"
                         "  move.l #0x80000000,d0\n"
                         "  asr.l d1,d0\n"
                         "  bcc.w fail\n"
                         "  addq.l #1,d0\n"
                         "  bne.w fail\n"
                         "  moveq #0x5a,d0\n"
                         "  moveq #9,d1\n"
                         "  ori.b #0x10,ccr\n"
                         "  roxr.b d1,d0\n"
                         "  bcc.w fail\n"
                         "  cmp.b #0x5a,d0\n"
                         "  bne.w fail\n"
                         "  moveq #-7,d0\n"
                         "  moveq #2,d1\n"
                         "  divs.w d1,d0\n"
                         "  cmp.l #0xfffffffd,d0\n"
                         "  bne.w fail\n"
                         "  move.l #100000,d0\n"
                         "  moveq #7,d1\n"
                         "  divu.w d1,d0\n"
                         "  cmp.l #0x000537cd,d0\n"
                         "  bne.w fail\n"
                         "  move.l #0x20000,d0\n"
                         "  moveq #1,d1\n"
                         "  divu.w d1,d0\n"
                         "  bvc.w fail\n"
                         "  moveq #0x45,d0\n"
                         "  moveq #0x38,d1\n"
                         "  andi.b #0,ccr\n"
                         "  abcd d1,d0\n"
                         "  cmp.b #0x83,d0\n"
                         "  bne.w fail\n"
                         "  moveq #0,d0\n"
                         "  moveq #1,d1\n"
                         "  andi.b #0,ccr\n"
                         "  sbcd d1,d0\n"
                         "  bcc.w fail\n"
                         "  cmp.b #0x99,d0\n"
                         "  bne.w fail\n"
                         "  moveq #1,d0\n"
                         "  moveq #2,d1\n"
                         "  move.l #3,a1\n"
                         "  movem.l d0-d1/a1,-(a7)\n"
                         "  moveq #0,d0\n"
                         "  moveq #0,d1\n"
                         "  suba.l a1,a1\n"
                         "  movem.l (a7)+,d0-d1/a1\n"
                         "  cmp.l #1,d0\n"
                         "  bne.w fail\n"
                         "  cmp.l #2,d1\n"
                         "  bne.w fail\n"
                         "  cmpa.l #3,a1\n"
                         "  bne.w fail\n"
                         "  lea divz(pc),a0\n"
                         "  move.l a0,0x14\n"
                         "  moveq #0,d6\n"
                         "  moveq #0,d1\n"
                         "  divu.w d1,d0\n"
                         "  cmp.w #1,d6\n"
                         "  bne.w fail\n"
                         "  lea trp(pc),a0\n"
                         "  move.l a0,0x8c\n"
                         "  trap #3\n"
                         "  cmp.w #2,d6\n"
                         "  bne.w fail\n"
                         "  lea ill(pc),a0\n"
                         "  move.l a0,0x10\n"
                         "  illegal\n"
                         "  cmp.w #3,d6\n"
                         "  bne.w fail\n"
                         "  rts\n"
                         "fail:\n"
                         "  moveq #1,d7\n"
                         "  rts\n"
                         "divz: moveq #1,d6\n  rte\n"
                         "trp: moveq #2,d6\n  rte\n"
                         "ill: moveq #3,d6\n  rte\n") +
                     kYmTone;
  std::vector<int16_t> wav;
  ASSERT_EQ(render(body, "-t 1", &wav), 0);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(wav, 0)), 440.0, 2.0);  // 110 Hz when a check fails
}

TEST_F(Emu68Run, MfpTimerSquare) {
  // Mixer value 0x3f switches tone and noise off, so voice A puts out a constant level and the
  // sound comes from the interrupt alone, which flips that level between 0 and 15. Vector address
  // 0x134 is 4 x 77, the timer A entry. The timer divides by 4 and counts 192, so it fires 2457600
  // / 768 = 3200 times a second, and two flips make one period: 1600 Hz. The level starts at 0, so
  // the first interrupt raises it.
  std::string body =
      "init:\n"
      "  lea 0xffff8800,a0\n"
      "  move.b #7,(a0)\n"
      "  move.b #0x3f,2(a0)\n"
      "  lea timer(pc),a1\n"
      "  move.l a1,0x134\n"
      "  lea 0xfffffa00,a1\n"
      "  move.b #192,0x1f(a1)\n"
      "  move.b #1,0x19(a1)\n"
      "  bset #5,0x07(a1)\n"
      "  bset #5,0x13(a1)\n"
      "play: rts\n"
      "timer:\n"
      "  eori.b #15,level\n"
      "  move.b #8,0xffff8800\n"
      "  move.b level,0xffff8802\n"
      "  rte\n"
      "level: .byte 0\n"
      "  .even\n";
  std::vector<int16_t> wav;
  ASSERT_EQ(render(body, "-t 1", &wav), 0);
  // 2500 cycles between interrupts: 3200 toggles per second, at the 8 MHz frame time.
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(wav, 0)), 1600.0, 1600.0 * 0.002);
  EXPECT_GT(qztest::rms(qztest::channel(wav, 0)), 10000.0);
}

TEST_F(Emu68Run, PaulaVoiceOnTheLeft) {
  // The length register counts words, so 16 covers the 32 sample bytes, which form one period of
  // the square. The DMA write comes last, when address, length, period and volume are in place;
  // its top bit means set, and the low bits start channel 0.
  std::string body =
      "init:\n"
      "  move.l #sample,0xdff0a0\n"
      "  move.w #16,0xdff0a4\n"
      "  move.w #254,0xdff0a6\n"
      "  move.w #64,0xdff0a8\n"
      "  move.w #0x8201,0xdff096\n"
      "play: rts\n"
      "sample:\n"
      "  .fill 16,1,100\n"
      "  .fill 16,1,-100\n";
  std::vector<int16_t> wav;
  ASSERT_EQ(render(body, "-t 1 -c paula", &wav), 0);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(wav, 0)), 440.2, 0.5);
  EXPECT_GT(qztest::rms(qztest::channel(wav, 0)), 5000.0);
  // Channel 0 belongs to the left side alone, so the right must be exactly zero; a trace of
  // crosstalk fails here.
  EXPECT_EQ(qztest::rms(qztest::channel(wav, 1)), 0.0);
}

TEST_F(Emu68Run, SteDmaSignedAndCentred) {
  // Each movep writes four bytes to every second address. The first one's top byte lands on the
  // control register and is 0 for a 24-bit address, so playback stays off until the last write
  // starts it with repeat. The sample is one period of 114 bytes, and bit 7 of the mode byte
  // selects mono, which is why both sides must match.
  std::string body =
      "init:\n"
      "  lea 0xffff8900,a0\n"
      "  move.l #sample,d0\n"
      "  movep.l d0,1(a0)\n"  // start at 3, 5, 7 (the top byte lands on the control)
      "  move.l #sample_end,d0\n"
      "  movep.l d0,0x0d(a0)\n"  // end at 0x0f, 0x11, 0x13
      "  move.b #0x83,0x21(a0)\n"
      "  move.b #3,0x01(a0)\n"
      "play: rts\n"
      "sample:\n"
      "  .fill 57,1,64\n"
      "  .fill 57,1,-64\n"
      "sample_end:\n";
  std::vector<int16_t> wav;
  ASSERT_EQ(render(body, "-t 1 -c ym,ste", &wav), 0);
  std::vector<double> left = qztest::channel(wav, 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 438.2, 0.5);
  // Signed bytes of 64 and -64 average to zero. Read as unsigned they would be 64 and 192, and the
  // output would sit on a large offset.
  EXPECT_NEAR(mean(left), 0.0, 100.0);
  EXPECT_GT(qztest::rms(left), 3000.0);
  EXPECT_EQ(left, qztest::channel(wav, 1));
}

TEST_F(Emu68Run, RunawayAndRandomCode) {
  std::string errors;
  // Here init returns and play branches to itself, so the call made for a frame can end only
  // through the tool's own limit, with status 1 and a message instead of a hang.
  EXPECT_EQ(render("init: rts\nplay: bra.s play\n", "-t 5", nullptr, &errors), 1);
  EXPECT_NE(errors.find("EMU68_run_frame : routine did not return (pc:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("finished no"), std::string::npos);

  // Random code: each run ends, cleanly or with the runaway message.
  uint32_t seed = 99;
  // The seed is fixed, so each run of the test meets the same three programs and a failure can be
  // repeated. The top byte of the generator is used because the low bits of such a sequence repeat
  // after short cycles, the lowest byte after at most 256 steps.
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> code(4096);
    for (uint8_t &b : code) {
      seed = seed * 1664525u + 1013904223u;
      b = uint8_t(seed >> 24);
    }
    std::string path = dir + "/random" + std::to_string(round) + ".bin";
    qztest::write_file(path, code);
    int rc = qztest::run("'" + tool + "' -t 1 -c ym,mfp,shifter,ste,paula '" + path + "' - 2>/dev/null");
    // Either normal ending will do for random code, but status 2 fails as well, since these
    // options are valid.
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
  }
}

TEST_F(Emu68Run, Usage) {
  // A bad command line gives 2 and an unreadable input gives 1. The options must therefore be
  // judged before the input is opened: x.bin is never created here, yet those calls expect 2.
  EXPECT_EQ(qztest::run("'" + tool + "' 2>/dev/null"), 2);
  EXPECT_EQ(qztest::run("'" + tool + "' -c ym,opl x.bin - 2>/dev/null"), 2);
  EXPECT_EQ(qztest::run("'" + tool + "' -r 0 x.bin - 2>/dev/null"), 2);
  EXPECT_EQ(qztest::run("'" + tool + "' -t -1 x.bin - 2>/dev/null"), 2);
  EXPECT_EQ(qztest::run("'" + tool + "' '" + dir + "/missing.bin' - 2>/dev/null"), 1);
}

}  // namespace
