// WSR engine, V30MZ and the WonderSwan sound unit: programs assembled here with nasm or
// written as bytes, run on the engine's own machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channels.h"
#include "cpu/v30mz/v30mz.h"
#include "eng_wsr/wsr.h"
#include "engine.h"
#include "sound/wswan_apu/wswan_apu.h"
#include "support/audio_check.h"

namespace {

constexpr uint32_t kFrames = 735;

// Assembles 16-bit code placed at F000:0000 of a 64 KB image whose reset vector jumps there;
// `tail` is assembled after the code (data, handlers).
std::vector<uint8_t> assemble(const std::string &code, int song = 0, size_t size = 0x10000) {
  static const std::string dir = qztest::temp_dir();
  static int n = 0;
  std::string base = dir + "/w" + std::to_string(n++);
  std::string src = "bits 16\ncpu 186\norg 0\n" + code + "\ntimes " + std::to_string(size - 27) +
                    "-($-$$) db 0\ndb " + std::to_string(song) + "\ntimes " +
                    std::to_string(size - 16) + "-($-$$) db 0\njmp 0xF000:0x0000\ntimes " +
                    std::to_string(size) + "-($-$$) db 0\n";
  qztest::write_file(base + ".asm", std::vector<uint8_t>(src.begin(), src.end()));
  if (qztest::run("nasm -f bin -o " + base + ".wsr " + base + ".asm") != 0) {
    ADD_FAILURE() << "nasm failed:\n" << code;
    return {};
  }
  return qztest::read_file(base + ".wsr");
}

// Channel 1 plays a 15/0 nibble square at full volume; the song (AW) picks its frequency.
const char *kTone =
    "  mov bx, ax\n  shl bx, 1\n  mov al, 0x04\n  out 0x8F, al\n  mov di, 0x100\n"
    "  mov cx, 8\nw1: mov byte [di], 0xFF\n  inc di\n  loop w1\n"
    "  mov cx, 8\nw2: mov byte [di], 0x00\n  inc di\n  loop w2\n"
    "  mov ax, [cs:freqs+bx]\n  out 0x80, ax\n  mov al, 0xFF\n  out 0x88, al\n"
    "  mov al, 0x01\n  out 0x90, al\nidle: hlt\n  jmp idle\n"
    "freqs: dw 1830, 1939, 0x700\n";

std::vector<int16_t> render(int calls) {
  std::vector<int16_t> out, buf(kFrames * 2);
  for (int i = 0; i < calls; i++) {
    EXPECT_EQ(wsr_gen(buf.data(), kFrames), 1);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

struct Wsr : ::testing::Test {
  std::vector<uint8_t> image;
  void start(const std::vector<uint8_t> &img) {
    image = img;
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(wsr_start(image.data(), uint32_t(image.size())), 1);
  }
  void TearDown() override { wsr_stop(); }
};

// ---- sound ----------------------------------------------------------------------------------

TEST_F(Wsr, SongByteChoosesThePitchAndLevelsAreExact) {
  const double want[3] = {440.34, 880.72, 374.98};
  for (int song = 0; song < 3; song++) {
    start(assemble(kTone, song));
    EXPECT_EQ(wsr_song(), song);
    auto out = render(20);
    std::vector<int16_t> tail(out.begin() + 2 * kFrames * 2, out.end());
    auto left = qztest::channel(tail, 0);
    EXPECT_NEAR(qztest::pitch_hz(left), want[song], 0.05) << song;
    int16_t lo = 0, hi = 0;
    for (int16_t v : tail) { lo = std::min(lo, v); hi = std::max(hi, v); }
    EXPECT_EQ(hi, 6720);
    EXPECT_EQ(lo, -7680);
    wsr_stop();
  }
}

TEST(WsrSound, StepsNoiseDmaAndClipping) {
  EXPECT_EQ(wsr_sound_step(0x700), 17832u);
  EXPECT_EQ(wsr_sound_step(0xFFFF), 0u);
  EXPECT_EQ(wsr_sound_step(0x7FF), uint32_t(3072000.0 * 65536 / 44100));

  std::vector<uint8_t> img(0x10000, 0xF4);  // HLT everywhere
  ASSERT_EQ(wsr_start(img.data(), uint32_t(img.size())), 1);
  EXPECT_EQ(wsr_port_read(0x91) & 0x80, 0x80);
  wsr_port_write(0x91, 0);
  EXPECT_EQ(wsr_port_read(0x91), 0x80);

  // Noise: taps 0, register 1, one shift step in the first sample.
  wsr_port_write(0x8E, 0x08);
  wsr_port_write(0x86, uint8_t(1979 & 0xFF));
  wsr_port_write(0x87, uint8_t(1979 >> 8));
  wsr_port_write(0x90, 0x88);
  int16_t frame[2];
  wsr_sound_render(frame, 1);
  EXPECT_EQ(wsr_port_read(0x92), 0x00);
  EXPECT_EQ(wsr_port_read(0x93), 0x40);

  // Clipping: channels 1, 3 and 4 at 15 on samples of -128, voice 24 on a byte of 0.
  wsr_sound_reset();
  wsr_port_write(0x8F, 0x04);
  for (int i = 0; i < 64; i++) wsr_mem_write(0x100 + uint32_t(i), 0);
  for (int p : {0x80, 0x84, 0x86}) { wsr_port_write(uint32_t(p), 0xFF); wsr_port_write(uint32_t(p + 1), 0xFF); }
  for (int p : {0x88, 0x8A, 0x8B}) wsr_port_write(uint32_t(p), 0xFF);
  wsr_port_write(0x94, 0x0F);
  wsr_port_write(0x90, 0x2D);
  wsr_port_write(0x89, 0);
  wsr_sound_render(frame, 1);
  EXPECT_EQ(frame[0], -32768);
  EXPECT_EQ(frame[1], -32768);

  // Sound DMA: count 33 plays two bytes, 32 plays one.
  for (int count : {33, 32}) {
    wsr_port_write(0x4A, 0x00); wsr_port_write(0x4B, 0x10); wsr_port_write(0x4C, 0x00);
    wsr_port_write(0x4E, uint8_t(count)); wsr_port_write(0x4F, 0);
    wsr_mem_write(0x1000, 0x11);
    wsr_mem_write(0x1001, 0x22);
    wsr_port_write(0x52, 0x80);
    int bytes = 0;
    while ((wsr_port_read(0x52) & 0x80) && bytes < 100) { wsr_sound_dma_step(); bytes++; }
    EXPECT_EQ(bytes, count == 33 ? 2 : 1) << count;
    EXPECT_EQ(wsr_port_read(0x89), count == 33 ? 0x22 : 0x11);
  }
  wsr_stop();
}

// ---- machine --------------------------------------------------------------------------------

TEST(WsrMachine, RomMappingAndSongByte) {
  std::vector<uint8_t> big(0x100000, 0);
  for (size_t b = 0; b < 16; b++) big[b * 0x10000 + 5] = uint8_t(0xA0 + b);
  ASSERT_EQ(wsr_start(big.data(), uint32_t(big.size())), 1);
  EXPECT_EQ(wsr_first_bank(), 0xF0);
  wsr_port_write(0xC2, 0xF3);
  EXPECT_EQ(wsr_mem_read(0x20005), 0xA3);
  EXPECT_EQ(wsr_mem_read(0xF0005) & 0xFF, 0xAF);
  wsr_stop();

  std::vector<uint8_t> odd(0x10020, 0);
  odd[5] = 0x77;
  odd[0x10020 - 27] = 9;
  ASSERT_EQ(wsr_start(odd.data(), uint32_t(odd.size())), 1);
  EXPECT_EQ(wsr_first_bank(), 0xFF);
  EXPECT_EQ(wsr_mem_read(0xF0005), 0x77);
  EXPECT_EQ(wsr_song(), 9);
  wsr_port_write(0xC2, 0xFE);
  EXPECT_EQ(wsr_mem_read(0x20000), -1);  // below the first bank
  wsr_mem_write(0x20000, 1);             // ROM writes are dropped
  wsr_stop();

  std::vector<uint8_t> tiny(31, 0x55);
  ASSERT_EQ(wsr_start(tiny.data(), 31), 1);
  EXPECT_EQ(wsr_song(), 0);
  EXPECT_EQ(wsr_mem_read(0xFFFF0) & 0xFF, 0xFF);
  render(2);
  wsr_stop();
  EXPECT_EQ(wsr_start(tiny.data(), 0), 0);
}

TEST(WsrMachine, PortsDmaAndCommands) {
  std::vector<uint8_t> img(0x10000, 0xF4);
  img[0x10000 - 27] = 0;  // song 0
  ASSERT_EQ(wsr_start(img.data(), uint32_t(img.size())), 1);
  EXPECT_EQ(wsr_port_read(0xC0), 0x2F);
  EXPECT_EQ(wsr_port_read(0xAA), 0xFF);
  EXPECT_EQ(wsr_port_read(0xCA), 0xD1 | 0x80);
  wsr_ports[0xB6] = 0xC3;
  wsr_port_write(0xB6, 0x81);
  EXPECT_EQ(wsr_port_read(0xB6), 0x42);

  // General DMA of 3 bytes from 0x2FFFF: into SRAM (segment 1) from ROM bank ports.
  img[0xFFFF] = 1;
  wsr_stop();
  img[0] = 2;
  img[1] = 3;
  ASSERT_EQ(wsr_start(img.data(), uint32_t(img.size())), 1);
  wsr_port_write(0xC2, 0xFF);
  wsr_port_write(0xC3, 0xFF);
  wsr_port_write(0x40, 0xFF); wsr_port_write(0x41, 0xFF); wsr_port_write(0x42, 0x02);
  wsr_port_write(0x44, 0x00); wsr_port_write(0x45, 0x00); wsr_port_write(0x43, 0x01);
  wsr_port_write(0x46, 3); wsr_port_write(0x47, 0);
  wsr_port_write(0x48, 0x80);
  EXPECT_EQ(wsr_mem_read(0x10000), 1);
  EXPECT_EQ(wsr_mem_read(0x10001), 2);
  EXPECT_EQ(wsr_mem_read(0x10002), 3);
  EXPECT_EQ(wsr_port_read(0x40), 0x02);
  EXPECT_EQ(wsr_port_read(0x41), 0x00);
  EXPECT_EQ(wsr_port_read(0x42), 0x02);
  EXPECT_EQ(wsr_port_read(0x48), 0);
  EXPECT_EQ(wsr_port_read(0x46) | wsr_port_read(0x47), 0);

  struct { int cmd, want; } table[] = {
      {COMMAND_GET_MAX, 255}, {COMMAND_GET_MIN, 0}, {COMMAND_JUMP, 0}, {COMMAND_HAS_PREV, 0},
      {COMMAND_PREV, 0},      {COMMAND_NEXT, 1},    {COMMAND_HAS_PREV, 1}, {COMMAND_RESTART, 1},
      {99, 0},
  };
  for (auto &t : table) EXPECT_EQ(wsr_command(t.cmd, 5), t.want) << t.cmd;
  EXPECT_EQ(wsr_song(), 1);
  engine_info info{};
  wsr_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Song: ");
  EXPECT_STREQ(info.value[1], "1/255");
  wsr_stop();
}

// The line counter interrupt with 0xA4 = n comes every n lines; the handler counts in RAM.
TEST_F(Wsr, LineCounterInterrupts) {
  for (int n : {1, 3}) {
    std::string code =
        "  mov word [0x200], 0\n"
        "  mov word [0x0000 + 4*7], handler\n  mov word [0x0000 + 4*7 + 2], 0xF000\n"
        "  mov al, " + std::to_string(n) + "\n  out 0xA4, al\n  mov al, 0x80\n  out 0xB2, al\n"
        "  sti\nidle: hlt\n  jmp idle\n"
        "handler: inc word [0x200]\n  mov al, 0x80\n  out 0xB6, al\n  iret\n";
    start(assemble(code));
    render(1);
    int lines = 51200 / 256;
    int count = wsr_mem_read(0x200) | (wsr_mem_read(0x201) << 8);
    EXPECT_NEAR(count, lines / n, 1) << n;
    wsr_stop();
  }
}

TEST_F(Wsr, VblankDriverStepsTheLevelDown) {
  // Every 15 vertical blanks the channel volume drops by 2.
  std::string code = std::string(kTone).substr(0, std::string(kTone).find("idle:")) +
                     "  mov word [0x300], 15\n  mov byte [0x302], 15\n"
                     "  mov word [4*6], vbl\n  mov word [4*6+2], 0xF000\n"
                     "  mov al, 0x40\n  out 0xB2, al\n  sti\n"
                     "idle: hlt\n  jmp idle\n"
                     "vbl: dec word [0x300]\n  jnz done\n  mov word [0x300], 15\n"
                     "  sub byte [0x302], 2\n  mov al, [0x302]\n  mov ah, al\n  shl ah, 4\n"
                     "  or al, ah\n  out 0x88, al\n"
                     "done: mov al, 0x40\n  out 0xB6, al\n  iret\n"
                     "freqs: dw 1830, 1939, 0x700\n";
  start(assemble(code));
  // 51200 cycles a frame, a vertical blank every 40704: about 1.26 per frame.
  auto out = render(60);
  std::vector<double> peaks;
  for (int s = 0; s + 4410 <= int(out.size() / 2); s += 4410) {
    std::vector<int16_t> part(out.begin() + 2 * s, out.begin() + 2 * (s + 4410));
    peaks.push_back(qztest::peak_abs(qztest::channel(part, 0)));
  }
  ASSERT_GE(peaks.size(), 8u);
  EXPECT_GT(peaks[0], peaks[4]);
  EXPECT_GT(peaks[4], peaks[8]);
}

TEST_F(Wsr, SoundDmaVoicePlays200Hz) {
  // 60 bytes of a square (30 x 0xFF, 30 x 0x00) at 12000 bytes per second (256 cycles a
  // byte), restarted by the program whenever the DMA stops; a restart waits one period
  // before its first byte, so a cycle is 61 periods.
  std::string code =
      "  mov di, 0x400\n  mov cx, 30\nf1: mov byte [di], 0xFF\n  inc di\n  loop f1\n"
      "  mov cx, 30\nf2: mov byte [di], 0x00\n  inc di\n  loop f2\n"
      "  mov al, 0x0F\n  out 0x94, al\n  mov al, 0x22\n  out 0x90, al\n"
      "rearm: mov ax, 0x400\n  out 0x4A, ax\n  mov al, 0\n  out 0x4C, al\n"
      "  mov ax, 60 + 32 - 1\n  out 0x4E, ax\n  mov al, 0x80\n  out 0x52, al\n"
      "poll: in al, 0x52\n  test al, 0x80\n  jnz poll\n  jmp rearm\n";
  start(assemble(code));
  auto out = render(30);
  std::vector<int16_t> tail(out.begin() + 5 * kFrames * 2, out.end());
  int16_t lo = 0, hi = 0;
  for (int16_t v : tail) { lo = std::min(lo, v); hi = std::max(hi, v); }
  EXPECT_EQ(hi, 127 * 24 * 4);
  EXPECT_EQ(lo, -128 * 24 * 4);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(tail, 0)), 3072000.0 / (61 * 256), 0.5);
}

// ---- processor ------------------------------------------------------------------------------

// Code at F000:0000 (image offset 0); the machine resets to FFFF:0000, so jump there first.
struct Cpu : ::testing::Test {
  std::vector<uint8_t> img;
  void load(std::vector<uint8_t> code) {
    img.assign(0x10000, 0x90);
    std::copy(code.begin(), code.end(), img.begin());
    ASSERT_EQ(wsr_start(img.data(), uint32_t(img.size())), 1);
    v30mz_set_reg(12, 0xF000);  // CS
    v30mz_set_reg(1, 0);        // IP
  }
  uint32_t reg(int i) { return v30mz_get_reg(2 + i); }
  void TearDown() override { wsr_stop(); }
};

TEST_F(Cpu, ResetState) {
  load({});
  wsr_restart_song(0);
  EXPECT_EQ(v30mz_get_reg(10), 0u);
  EXPECT_EQ(v30mz_get_reg(12), 0xFFFFu);
  EXPECT_EQ(v30mz_get_reg(1), 0u);
}

TEST_F(Cpu, FlagCases) {
  struct Case {
    std::vector<uint8_t> code;
    int instructions;
    uint16_t aw;
    uint16_t set, clear;
    const char *what;
  };
  const Case cases[] = {
      {{0xB0, 0x7F, 0x04, 0x01}, 2, 0x0080, V30_OF | V30_SF | V30_AF, V30_CF, "ADD AL,1 at 7F"},
      {{0xB0, 0x05, 0xF9, 0x14, 0xFF}, 3, 0x0005, V30_CF, 0, "ADC with CF and FF"},
      {{0xB0, 0x00, 0x2C, 0x01}, 2, 0x00FF, V30_CF | V30_SF | V30_AF, V30_ZF, "SUB borrow"},
      {{0xB0, 0x9A, 0x27}, 2, 0x0000, V30_AF | V30_CF | V30_ZF, 0, "DAA 9A"},
      {{0xB0, 0x05, 0xF6, 0xD8}, 2, 0x00FB, V30_CF | V30_SF, 0, "NEG"},
      {{0xB0, 0x01, 0xB3, 0xFF, 0xF6, 0xEB}, 3, 0xFFFF, V30_CF | V30_OF, 0, "IMUL AL by -1"},
      {{0xB8, 0x00, 0xFF, 0xB3, 0x01, 0xF6, 0xFB}, 3, 0x0000, 0, 0, "IDIV -256 by 1"},
      {{0xB0, 0x80, 0x04, 0x80, 0x7C, 0x02, 0xB4, 0x11}, 4, 0x1100, V30_CF | V30_OF | V30_ZF, 0,
       "JL-like 7C does not jump after zero with OF"},
      {{0xB0, 0x80, 0x04, 0x80, 0x7D, 0x02, 0xB4, 0x11}, 3, 0x0000, V30_ZF, 0, "7D jumps"},
      // Flags of an arithmetic step read later, or partly overwritten by the next one.
      {{0xF9, 0xB0, 0x7F, 0xFE, 0xC0}, 3, 0x0080, V30_OF | V30_SF | V30_AF | V30_CF, V30_ZF,
       "INC AL at 7F keeps CF"},
      {{0xB8, 0x00, 0x80, 0x48}, 2, 0x7FFF, V30_OF | V30_AF | V30_PF, V30_SF | V30_ZF | V30_CF,
       "DEC AX at 8000"},
      {{0xB0, 0x0F, 0x04, 0x01, 0x0F, 0x18, 0xC0, 0x00}, 3, 0x0010, V30_ZF | V30_AF,
       V30_CF | V30_OF, "TEST1 after ADD keeps AF"},
      {{0xB0, 0x10, 0x2C, 0x01, 0x9F}, 3, 0x140F, V30_AF | V30_PF, V30_ZF | V30_SF | V30_CF,
       "LAHF after SUB"},
      {{0xB0, 0x7F, 0x04, 0x01, 0xB3, 0x05, 0xF6, 0xDB}, 4, 0x0080,
       V30_OF | V30_AF | V30_CF | V30_SF, V30_ZF, "NEG keeps OF and AF of ADD"},
      {{0xB0, 0x7F, 0x04, 0x01, 0xD0, 0xE0}, 3, 0x0000, V30_CF | V30_OF | V30_ZF | V30_AF | V30_PF,
       V30_SF, "SHL after ADD"},
  };
  for (const Case &c : cases) {
    load(c.code);
    for (int i = 0; i < c.instructions; i++) v30mz_execute(1);
    EXPECT_EQ(reg(V30_AW) & (c.aw > 0xFF ? 0xFFFF : 0xFF), c.aw) << c.what;
    uint32_t f = v30mz_get_reg(10);
    EXPECT_EQ(f & c.set, c.set) << c.what;
    EXPECT_EQ(f & c.clear, 0u) << c.what;
    wsr_stop();
  }
}

TEST_F(Cpu, StackBoundAndDivide) {
  // POP SP with 0x1234 on the stack.
  load({0x5C});
  wsr_mem_write(0x1FFE, 0x34);
  wsr_mem_write(0x1FFF, 0x12);
  v30mz_set_reg(2 + V30_SP, 0x1FFE);
  v30mz_execute(1);
  EXPECT_EQ(reg(V30_SP), 0x1236u);
  wsr_stop();

  // BOUND AW, [0x500] with bounds FFF0..0010 and AW = 5: interrupt 5 (unsigned compare).
  load({0x62, 0x06, 0x00, 0x05});
  wsr_mem_write(0x500, 0xF0); wsr_mem_write(0x501, 0xFF);
  wsr_mem_write(0x502, 0x10); wsr_mem_write(0x503, 0x00);
  wsr_mem_write(5 * 4, 0x34); wsr_mem_write(5 * 4 + 1, 0x12);
  wsr_mem_write(5 * 4 + 2, 0x00); wsr_mem_write(5 * 4 + 3, 0xF0);
  v30mz_set_reg(2 + V30_AW, 5);
  EXPECT_EQ(v30mz_execute(1), 22);
  EXPECT_EQ(v30mz_get_reg(1), 0x1234u);
  wsr_stop();

  // Interrupt entry with SP = 2: flags at SS:0000, CS at SS:FFFE, IP at SS:FFFC.
  load({0xCD, 0x10});
  wsr_mem_write(0x40, 0x00); wsr_mem_write(0x41, 0x01);
  wsr_mem_write(0x42, 0x00); wsr_mem_write(0x43, 0xF0);
  v30mz_set_reg(2 + V30_SP, 2);
  v30mz_execute(1);
  EXPECT_EQ(reg(V30_SP), 0xFFFCu);
  EXPECT_EQ(wsr_mem_read(0xFFFE) | (wsr_mem_read(0xFFFF) << 8), 0xF000);
  EXPECT_EQ(wsr_mem_read(0xFFFC) | (wsr_mem_read(0xFFFD) << 8), 2);
  EXPECT_EQ(v30mz_get_reg(1), 0x100u);
  wsr_stop();

  // Word IDIV of -2^31 by -1 is a divide error (interrupt 0), not a host trap.
  load({0xF7, 0xFB});
  wsr_mem_write(0, 0x00); wsr_mem_write(1, 0x02); wsr_mem_write(2, 0x00); wsr_mem_write(3, 0xF0);
  v30mz_set_reg(2 + V30_DW, 0x8000);
  v30mz_set_reg(2 + V30_AW, 0x0000);
  v30mz_set_reg(2 + V30_BW, 0xFFFF);
  v30mz_execute(1);
  EXPECT_EQ(v30mz_get_reg(1), 0x200u);
}

TEST_F(Cpu, CostsRepeatsAndIdleShortcuts) {
  // A 1-cycle run of a 10-cycle instruction returns 10.
  load({0xF1});
  EXPECT_EQ(v30mz_execute(1), 10);
  wsr_stop();

  // REP MOVSB, CW = 1000, 500 cycles: 71 bytes, CW 929, IP back on the prefix.
  load({0xF3, 0xA4});
  v30mz_set_reg(2 + V30_CW, 1000);
  v30mz_set_reg(2 + V30_IY, 0x1000);
  v30mz_execute(500);
  EXPECT_EQ(reg(V30_CW), 929u);
  EXPECT_EQ(reg(V30_IY), 0x1000u + 71);
  EXPECT_EQ(v30mz_get_reg(1), 0u);
  wsr_stop();

  // REPNE MOVSB runs all 1000 bytes whatever the budget.
  load({0xF2, 0xA4});
  v30mz_set_reg(2 + V30_CW, 1000);
  EXPECT_EQ(v30mz_execute(10), 2 + 5000);
  EXPECT_EQ(reg(V30_CW), 0u);
  wsr_stop();

  // 0xD8 reads only its ModRM byte: the displacement bytes run as instructions.
  load({0xD8, 0x06, 0x40, 0x40});  // then INC AW, INC AW
  v30mz_execute(1);
  EXPECT_EQ(v30mz_get_reg(1), 2u);
  wsr_stop();

  // ADD4S with CL = 3 and 4: two bytes either way.
  for (int cl : {3, 4}) {
    load({0x0F, 0x20});
    wsr_mem_write(0x600, 0x99); wsr_mem_write(0x601, 0x12); wsr_mem_write(0x602, 0x55);
    wsr_mem_write(0x700, 0x01); wsr_mem_write(0x701, 0x34); wsr_mem_write(0x702, 0x55);
    v30mz_set_reg(2 + V30_IX, 0x600);
    v30mz_set_reg(2 + V30_IY, 0x700);
    v30mz_set_reg(2 + V30_CW, uint32_t(cl));
    v30mz_execute(1);
    EXPECT_EQ(wsr_mem_read(0x700), 0x00) << cl;
    EXPECT_EQ(wsr_mem_read(0x701), 0x47) << cl;
    EXPECT_EQ(wsr_mem_read(0x702), 0x55) << cl;
    wsr_stop();
  }

  // JMP $ with 1000 cycles: 996 mod 12 = 0, one instruction; with the lock 250 of them.
  load({0xEB, 0xFE});
  EXPECT_EQ(v30mz_execute(1000), 1000 - 0);
  wsr_stop();
  load({0x8E, 0xC0, 0xEB, 0xFE});  // MOV ES, AW sets the lock
  v30mz_execute(2);
  EXPECT_TRUE(v30mz_idle_locked());
  EXPECT_EQ(v30mz_execute(1000), 1000);
}

// The threaded run loop (every opcode with its own dispatch) against the loop with one
// shared dispatch: random programs, registers, budgets and interrupts on the engine's
// machine; registers, flags, cycles and the internal RAM agree after every call.
struct V30Run {
  std::vector<uint32_t> seen;
  std::vector<uint8_t> ram;
};

V30Run run_v30(uint32_t seed, bool threaded) {
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  std::vector<uint8_t> img(0x10000);
  const int style = int(next() % 3);  // random bytes; few prefixes; short loops
  for (size_t i = 0; i < img.size(); i++) {
    uint8_t b = uint8_t(next());
    if (style == 1 && (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b >= 0xF0) && (next() & 3)) b = 0x90;
    img[i] = b;
    if (style == 2 && (i & 63) == 60 && i + 1 < img.size()) img[i] = 0xEB, img[++i] = uint8_t(0xC0 + (next() & 0x3F));
  }
  const uint8_t reset[] = {0xEA, 0x00, 0x00, 0x00, 0xF0};
  std::copy(reset, reset + sizeof reset, img.begin() + 0xFFF0);
  V30Run run;
  if (wsr_start(img.data(), uint32_t(img.size())) != 1) return run;
  v30mz_set_threaded_dispatch(threaded);
  v30mz_clear_useful_cycles();
  for (int r = 2; r <= 9; r++) v30mz_set_reg(r, next());
  v30mz_set_reg(10, next());
  v30mz_set_reg(11, next() % 2 ? 0xF000 : next());
  v30mz_set_reg(12, 0xF000);
  v30mz_set_reg(13, next() & 0x0FFF);
  v30mz_set_reg(14, next() & 0x0FFF);
  v30mz_set_reg(1, next() % 3 == 0 ? 0xFFC0 + next() % 64 : next());  // some near the segment's end
  for (int call = 0; call < 60; call++) {
    const uint32_t r = next();
    if (r % 9 == 0) v30mz_interrupt(int(r >> 8 & 0xFF));
    run.seen.push_back(uint32_t(v30mz_execute(int32_t(r >> 12) % 2000 + 1)));
    for (int k = 1; k <= 18; k++) run.seen.push_back(v30mz_get_reg(k));
    run.seen.push_back(v30mz_useful_cycles());
  }
  for (uint32_t a = 0; a < 0x10000; a++) run.ram.push_back(uint8_t(wsr_mem_read(a)));
  v30mz_set_threaded_dispatch(true);
  wsr_stop();
  return run;
}

TEST(V30mzDispatch, ThreadedRunsLikeTheSharedDispatch) {
  for (uint32_t seed = 1; seed <= 120; seed++) {
    const V30Run a = run_v30(seed * 2654435761u, false), b = run_v30(seed * 2654435761u, true);
    ASSERT_FALSE(a.seen.empty());
    ASSERT_EQ(a.seen, b.seen) << "seed " << seed;
    ASSERT_TRUE(a.ram == b.ram) << "seed " << seed;
  }
}

// ---- hostile programs -------------------------------------------------------------------

TEST(WsrHostile, RunawayAndBadCodeEndInBoundedTime) {
  std::vector<std::vector<uint8_t>> images;
  // 128 KB: bank FE (segment E000) all prefixes or cost-free bytes, entered once from the
  // reset vector in bank FF.
  for (uint8_t fill : {uint8_t(0x26), uint8_t(0xF3), uint8_t(0x9B), uint8_t(0x64)}) {
    std::vector<uint8_t> img(0x20000, fill);
    uint8_t *v = &img[0x1FFF0];
    v[0] = 0xEA; v[1] = 0; v[2] = 0; v[3] = 0x00; v[4] = 0xE0;
    images.push_back(img);
  }
  uint32_t seed = 99;
  for (int k = 0; k < 4; k++) {
    std::vector<uint8_t> img(0x10000);
    for (auto &b : img) { seed = seed * 1103515245 + 12345; b = uint8_t(seed >> 16); }
    images.push_back(img);
  }
  // Division by zero and overflow in a loop, with the vector table pointing back.
  std::vector<uint8_t> div(0x10000, 0x90);
  const uint8_t d[] = {0x31, 0xDB, 0xF7, 0xF3, 0xB8, 0x00, 0x80, 0xBA, 0x00, 0x80, 0xBB, 0xFF, 0xFF,
                       0xF7, 0xFB, 0xEB, 0xF1};
  std::copy(d, d + sizeof d, div.begin());
  div[0xFFF0] = 0xEA; div[0xFFF1] = 0; div[0xFFF2] = 0; div[0xFFF3] = 0x00; div[0xFFF4] = 0xF0;
  images.push_back(div);
  std::vector<int16_t> buf(kFrames * 2);
  for (size_t i = 0; i < images.size(); i++) {
    ASSERT_EQ(wsr_start(images[i].data(), uint32_t(images[i].size())), 1);
    for (int f = 0; f < 5; f++) ASSERT_EQ(wsr_gen(buf.data(), kFrames), 1);
    if (i < 4) {
      EXPECT_TRUE(wsr_runaway()) << i;
      EXPECT_TRUE(qztest::is_silent(buf)) << i;
    }
    wsr_command(COMMAND_NEXT, 0);
    ASSERT_EQ(wsr_gen(buf.data(), kFrames), 1);
    wsr_stop();
  }
}

TEST(WsrEngine, PlaysThroughTheCore) {
  std::string dir = qztest::temp_dir();
  std::vector<uint8_t> img = assemble(kTone, 1);
  ASSERT_FALSE(img.empty());
  std::string path = dir + "/tone.wsr", wav = dir + "/tone.wav";
  qztest::write_file(path, img);
  ASSERT_EQ(qztest::run(std::string(QZ_BINARY_DIR) + "/tools/qzrender -t 1 -s 2 " + path + " " +
                        wav + " >/dev/null"),
            0);
  auto out = qztest::read_wav(wav);
  ASSERT_GT(out.size(), 44100u);
  // -s sends a jump, which this engine ignores: the file's own song 1 plays.
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(out, 0)), 880.72, 0.1);
}

}  // namespace
