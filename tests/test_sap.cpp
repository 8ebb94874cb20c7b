// SAP engine and POKEY: replay routines assembled here with ca65, played through the
// engine row and the core; POKEY channels, filters and interrupts on the chip itself.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gme/gme.h>

#include "core/qz.h"
#include "cpu/6502_sap/cpu6502.h"
#include "eng_sap/sap.h"
#include "sound/pokey/pokey.h"
#include "support/audio_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Assembles 6502 source placed at origin into the bytes from origin on; empty on failure.
Bytes assemble(const std::string &source, uint16_t origin) {
  std::string dir = qztest::temp_dir();
  char cfg[200];
  std::snprintf(cfg, sizeof cfg,
                "MEMORY { RAM: start = $%04X, size = $%04X, file = %%O; }\n"
                "SEGMENTS { CODE: load = RAM, type = rw; }\n",
                origin, 0x10000 - origin);
  qztest::write_file(dir + "/raw.cfg", Bytes(cfg, cfg + std::strlen(cfg)));
  char org[32];
  std::snprintf(org, sizeof org, "        .org $%04X\n", origin);
  std::string text = std::string(org) + source;
  qztest::write_file(dir + "/p.s", Bytes(text.begin(), text.end()));
  if (qztest::run("cd '" + dir + "' && ca65 -o p.o p.s && ld65 -C raw.cfg -o p.bin p.o") != 0) return {};
  return qztest::read_file(dir + "/p.bin");
}

bool have_assembler() { return qztest::have_program("ca65") && qztest::have_program("ld65"); }
#define NEED_ASSEMBLER() \
  if (!have_assembler()) GTEST_SKIP() << "ca65/ld65 (cc65) are not installed"

// A SAP file: header lines, then one load block (with its FF FF marker).
Bytes sap_file(const std::string &header, const Bytes &code, uint16_t origin, const char *eol = "\r\n") {
  std::string h = std::string("SAP") + eol;
  size_t start = 0;
  while (start < header.size()) {
    size_t nl = header.find('\n', start);
    if (nl == std::string::npos) nl = header.size();
    h += header.substr(start, nl - start) + eol;
    start = nl + 1;
  }
  Bytes b(h.begin(), h.end());
  uint16_t end = uint16_t(origin + code.size() - 1);
  b.insert(b.end(), {0xFF, 0xFF, uint8_t(origin), uint8_t(origin >> 8), uint8_t(end), uint8_t(end >> 8)});
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// INIT picks the AUDF of POKEY 1 channel 1 by song (71: 439.8 Hz, 35: 879.7 Hz); a stereo
// build also sounds POKEY 2 at 879.7 Hz. PLAYER ($2080) counts its calls at $80/$81.
std::string tone_source(bool stereo) {
  std::string s =
      "init:   ldx #0\n"
      "        stx $D208\n"
      "        stx $80\n"
      "        stx $81\n"
      "        cmp #1\n"
      "        beq hi\n"
      "        ldx #71\n"
      "        jmp set\n"
      "hi:     ldx #35\n"
      "set:    stx $D200\n"
      "        lda #$AF\n"
      "        sta $D201\n";
  if (stereo)
    s += "        ldx #0\n"
         "        stx $D218\n"
         "        ldx #35\n"
         "        stx $D210\n"
         "        sta $D211\n";
  s += "        rts\n"
       "        .res $2080-*\n"
       "play:   inc $80\n"
       "        bne done\n"
       "        inc $81\n"
       "done:   rts\n";
  return s;
}

std::vector<int16_t> render(uint32_t calls, uint32_t frames = 735) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(frames * 2);
  for (uint32_t i = 0; i < calls; ++i) {
    EXPECT_EQ(sap_gen(buf.data(), frames), 1);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

double pitch(const std::vector<int16_t> &stereo, int ch) {
  std::vector<double> x = qztest::channel(stereo, ch);
  x.erase(x.begin(), x.begin() + long(x.size() / 10));
  return qztest::pitch_hz(x);
}

uint32_t player_calls() { return cpu6502_mem[0x80] | (cpu6502_mem[0x81] << 8); }

std::string info_value(int row) {
  engine_info info{};
  sap_fill_info(&info);
  return info.value[row];
}

TEST(SapEngine, TypeBSongsPitchAndInfo) {
  NEED_ASSEMBLER();
  Bytes code = assemble(tone_source(false), 0x2000);
  ASSERT_FALSE(code.empty());
  Bytes file = sap_file("AUTHOR \"Here\"\nSONGS 2\nTYPE B\nINIT 2000\nPLAYER 2080\nTIME 03:25.500 LOOP",
                        code, 0x2000);
  ASSERT_EQ(sap_start(file.data(), uint32_t(file.size())), 1);
  EXPECT_EQ(sap_command(COMMAND_JUMP, 0), 1);
  std::vector<int16_t> a = render(60);
  EXPECT_NEAR(pitch(a, 0), 439.8, 439.8 * 0.001);
  for (size_t i = 0; i < a.size(); i += 2) ASSERT_EQ(a[i], a[i + 1]);
  EXPECT_EQ(sap_command(COMMAND_HAS_NEXT, 0), 1);
  EXPECT_EQ(sap_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(sap_command(COMMAND_NEXT, 0), 1);
  EXPECT_NEAR(pitch(render(60), 0), 879.7, 879.7 * 0.001);
  EXPECT_EQ(sap_command(COMMAND_NEXT, 0), 1);  // already the last: nothing changes
  EXPECT_EQ(info_value(1), "2/2");
  EXPECT_EQ(sap_command(COMMAND_GET_MAX, 0), 1);
  EXPECT_EQ(sap_command(COMMAND_GET_MIN, 0), 0);
  EXPECT_EQ(sap_command(COMMAND_JUMP, 2), 0);
  EXPECT_EQ(sap_command(COMMAND_PREV, 0), 1);
  EXPECT_EQ(info_value(1), "1/2");
  engine_info info{};
  sap_fill_info(&info);
  const char *rows[8][2] = {{"", ""},
                            {"Song: ", "1/2"},
                            {"Start: ", "1"},
                            {"Channels: ", "Mono"},
                            {"Length: ", "3:25"},
                            {"Load: ", "n/a"},
                            {"Init: ", "0x2000"},
                            {"Play: ", "0x2080"}};
  for (int r = 1; r < 8; ++r) {
    EXPECT_STREQ(info.label[r], rows[r][0]);
    EXPECT_STREQ(info.value[r], rows[r][1]);
  }
  // About 884 entries per 312-line period: 50 PLAYER calls in the first second.
  sap_command(COMMAND_RESTART, 0);
  render(60);
  EXPECT_EQ(player_calls(), 50u);
  sap_stop();
}

TEST(SapEngine, StereoAndMonoRouting) {
  NEED_ASSEMBLER();
  Bytes code = assemble(tone_source(true), 0x2000);
  Bytes stereo = sap_file("TYPE B\nSTEREO\nINIT 2000\nPLAYER 2080", code, 0x2000);
  ASSERT_EQ(sap_start(stereo.data(), uint32_t(stereo.size())), 1);
  sap_command(COMMAND_JUMP, 0);
  std::vector<int16_t> s = render(60);
  EXPECT_NEAR(pitch(s, 0), 439.8, 439.8 * 0.001);
  EXPECT_NEAR(pitch(s, 1), 879.7, 879.7 * 0.001);
  EXPECT_EQ(info_value(3), "Stereo");
  // The same writes in a mono file: $D21x reach POKEY 1, whose channel 1 then has AUDF 35.
  Bytes mono = sap_file("TYPE B\nINIT 2000\nPLAYER 2080", code, 0x2000);
  ASSERT_EQ(sap_start(mono.data(), uint32_t(mono.size())), 1);
  sap_command(COMMAND_JUMP, 0);
  std::vector<int16_t> m = render(60);
  EXPECT_NEAR(pitch(m, 0), 879.7, 879.7 * 0.001);
  for (size_t i = 0; i < m.size(); i += 2) ASSERT_EQ(m[i], m[i + 1]);
  sap_stop();
}

// Types C, D and S (one with an LF signature) through the core, picked by extension.
TEST(SapEngine, TypesCDSThroughTheCore) {
  NEED_ASSEMBLER();
  const std::string tone = "        lda #0\n        sta $D208\n        lda #71\n        sta $D200\n"
                           "        lda #$AF\n        sta $D201\n";
  struct Case {
    const char *name, *header, *eol;
    std::string source;
  } cases[] = {
      {"c.sap", "TYPE C\nPLAYER 3000\nMUSIC 4000", "\r\n",
       "        rts\n        nop\n        nop\n        jmp init\n        jmp play\n"
       "init:   cmp #$70\n        beq skip\n" + tone + "skip:   rts\n"
       "play:   rts\n"},
      {"d.sap", "TYPE D\nINIT 3000\nPLAYER 3100", "\r\n",
       tone + "loop:   jmp loop\n        .res $3100-*\n        rts\n"},
      {"s.sap", "TYPE S\nINIT 3000\nPLAYER 3000", "\n", tone + "loop:   lda $D40B\n        jmp loop\n"},
  };
  std::string dir = qztest::temp_dir();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes code = assemble(c.source, 0x3000);
    ASSERT_FALSE(code.empty());
    Bytes file = sap_file(c.header, code, 0x3000, c.eol);
    std::string path = dir + "/" + c.name;
    qztest::write_file(path, file);
    qz_init();
    static std::vector<int32_t> ids;
    ids.clear();
    qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
    qz_set_gui_hooks(&hooks);
    ASSERT_EQ(qz_add_file(path.c_str()), 1);
    ASSERT_FALSE(ids.empty());
    ASSERT_EQ(qz_load_and_start(ids.back()), 1);
    qz_set_command(COMMAND_JUMP, qz_ask_engine(COMMAND_GET_MIN));
    std::vector<int16_t> out, buf(735 * 2);
    for (int i = 0; i < 60; ++i) {
      EXPECT_EQ(qz_render(buf.data(), 735), 0);  // a SAP song never ends
      out.insert(out.end(), buf.begin(), buf.end());
    }
    EXPECT_NEAR(pitch(out, 0), 439.8, 439.8 * 0.001);
    qz_unload();
    qz_set_gui_hooks(nullptr);
  }
}

TEST(SapEngine, PeriodsFastplayAndWsync) {
  NEED_ASSEMBLER();
  Bytes code = assemble(tone_source(false), 0x2000);
  // FASTPLAY 156: PLAYER twice per 312 lines; FASTPLAY 0 is ignored.
  for (auto [line, calls] : {std::pair<const char *, uint32_t>{"FASTPLAY 156", 100}, {"FASTPLAY 0", 50}}) {
    Bytes file = sap_file(std::string("TYPE B\nINIT 2000\nPLAYER 2080\n") + line, code, 0x2000);
    ASSERT_EQ(sap_start(file.data(), uint32_t(file.size())), 1);
    sap_command(COMMAND_RESTART, 0);
    render(60);
    EXPECT_EQ(player_calls(), calls) << line;
  }
  // Type D main program stalling on WSYNC: one loop per scanline.
  Bytes d = assemble(
      "init:   lda #0\n        sta $90\n        sta $91\n"
      "loop:   sta $D40A\n        inc $90\n        bne loop\n        inc $91\n        jmp loop\n"
      "        .res $2040-*\n"
      "play:   rts\n",
      0x2000);
  Bytes file = sap_file("TYPE D\nINIT 2000\nPLAYER 2040", d, 0x2000);
  ASSERT_EQ(sap_start(file.data(), uint32_t(file.size())), 1);
  sap_command(COMMAND_RESTART, 0);
  render(60);
  uint32_t lines = cpu6502_mem[0x90] | (cpu6502_mem[0x91] << 8);
  // 50 periods of 312 lines, less the lines the replay routine takes.
  EXPECT_NEAR(double(lines), 50 * 312, 50 * 312 * 0.02);
  sap_stop();
}

TEST(SapEngine, TimerInterrupt) {
  NEED_ASSEMBLER();
  Bytes code = assemble(
      "init:   lda #0\n        sta $D208\n        sta $A0\n        lda #255\n        sta $D200\n"
      "        lda #$A0\n        sta $D201\n        lda #<irq\n        sta $FFFE\n"
      "        lda #>irq\n        sta $FFFF\n        lda #1\n        sta $D20E\n        cli\n"
      "loop:   jmp loop\n"
      "irq:    inc $A0\n        pha\n        lda #0\n        sta $D20E\n        lda #1\n"
      "        sta $D20E\n        pla\n        rti\n"
      "play:   rts\n",
      0x2000);
  ASSERT_FALSE(code.empty());
  // PLAYER is the last byte.
  char header[80];
  std::snprintf(header, sizeof header, "TYPE D\nINIT 2000\nPLAYER %04X", 0x2000 + unsigned(code.size()) - 1);
  Bytes file = sap_file(header, code, 0x2000);
  ASSERT_EQ(sap_start(file.data(), uint32_t(file.size())), 1);
  sap_command(COMMAND_RESTART, 0);
  render(60);
  // Channel 1 expires every 256 base ticks: 1773447 / 7168 = 247 per second.
  EXPECT_NEAR(double(cpu6502_mem[0xA0]), 247.0 - 0, 12.0);
  sap_stop();
}

TEST(SapFiles, HeaderRules) {
  Bytes ret = {0x60};
  struct Case {
    const char *what;
    std::string header;
    int32_t start;  // expected start result
    int32_t gen;    // expected gen result after start
  } cases[] = {
      {"lower-case type", "TYPE b\nINIT 2000\nPLAYER 2000", 1, 1},
      {"type X only", "TYPE X\nINIT 2000\nPLAYER 2000", 0, 0},
      {"no type", "INIT 2000\nPLAYER 2000", 0, 0},
      {"type B without PLAYER", "TYPE B\nINIT 2000", 1, 0},
      {"type C without MUSIC", "TYPE C\nPLAYER 2000", 1, 0},
      {"20-digit PLAYER saturates", "TYPE B\nINIT 2000\nPLAYER 123456789ABCDEF01234", 1, 0},
      {"PLAYER with 0x", "TYPE B\nINIT 2000\nPLAYER   0x2000", 1, 1},
      {"keyword needs a blank", "TYPE B\nINIT 2000\nPLAYERS 2000", 1, 0},
  };
  for (const Case &c : cases) {
    Bytes f = sap_file(c.header, ret, 0x2000);
    EXPECT_EQ(sap_start(f.data(), uint32_t(f.size())), c.start) << c.what;
    int16_t buf[2 * 735];
    if (c.start) {
      EXPECT_EQ(sap_gen(buf, 735), c.gen) << c.what;
    }
  }
  // Songs and default song; 20-digit numbers are out of range and ignored.
  struct Songs {
    std::string header;
    int max;
    const char *song, *start;
  } songs[] = {
      {"SONGS 2\nDEFSONG 3", 1, "1/2", "1"},
      {"SONGS 3\nDEFSONG 2", 2, "3/3", "3"},
      {"", 0, "1/1", "1"},
      {"SONGS 99999999999999999999\nDEFSONG 99999999999999999999", 0, "1/1", "1"},
  };
  for (const Songs &s : songs) {
    Bytes f = sap_file("TYPE B\nINIT 2000\nPLAYER 2000\n" + s.header, ret, 0x2000);
    ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
    EXPECT_EQ(sap_command(COMMAND_GET_MAX, 0), s.max) << s.header;
    EXPECT_EQ(info_value(1), s.song) << s.header;
    EXPECT_EQ(info_value(2), s.start) << s.header;
  }
  {
    Bytes f = sap_file("TYPE B\nINIT 2000\nPLAYER 2000\nTIME 99999999999:99999999999999", ret, 0x2000);
    ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
    EXPECT_EQ(info_value(4), "35791394:07");  // INT32_MAX seconds
    Bytes g = sap_file("TYPE B\nINIT 2000\nPLAYER 2000\nMUSIC 4000", ret, 0x2000);
    ASSERT_EQ(sap_start(g.data(), uint32_t(g.size())), 1);
    EXPECT_EQ(info_value(4), "Unspecified");
    EXPECT_EQ(info_value(5), "0x4000");
    Bytes h = sap_file("TYPE S\nPLAYER 2000", ret, 0x2000);
    ASSERT_EQ(sap_start(h.data(), uint32_t(h.size())), 1);
    EXPECT_EQ(info_value(6), "0xFFFFFFFF");
  }
  // Signatures.
  for (const char *bad : {"SAPX\r\nTYPE B\r\n", "SAP \r\nTYPE B\r\n", "SAP", "SA"}) {
    Bytes f(bad, bad + std::strlen(bad));
    EXPECT_EQ(sap_start(f.data(), uint32_t(f.size())), 0) << bad;
  }
  // A 70,000-byte line is cut and the parse goes on.
  std::string long_line = "NAME \"" + std::string(70000, 'x') + "\"";
  Bytes f = sap_file(long_line + "\nTYPE B\nINIT 2000\nPLAYER 2000", ret, 0x2000);
  EXPECT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
}

TEST(SapFiles, LoadBlocks) {
  // A block across $FFFF stores 32 bytes: 16 at the top, 16 from $0000.
  std::string h = "SAP\r\nTYPE B\r\nINIT 2000\r\nPLAYER 2000\r\n";
  Bytes f(h.begin(), h.end());
  f.insert(f.end(), {0xFF, 0xFF, 0x00, 0x20, 0x00, 0x20, 0x60});           // $2000: RTS
  f.insert(f.end(), {0xF0, 0xFF, 0x0F, 0x00});                             // no marker
  for (int i = 0; i < 32; ++i) f.push_back(uint8_t(0x40 + i));
  f.insert(f.end(), {0xFF, 0xFF, 0x00, 0x50, 0xFF, 0x50, 0xAA, 0xBB, 0xCC});  // cut short
  ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
  EXPECT_EQ(cpu6502_mem[0xFFF0], 0x40);
  EXPECT_EQ(cpu6502_mem[0xFFFF], 0x4F);
  EXPECT_EQ(cpu6502_mem[0x0000], 0x50);
  EXPECT_EQ(cpu6502_mem[0x000F], 0x5F);
  EXPECT_EQ(cpu6502_mem[0x0010], 0x00);
  EXPECT_EQ(cpu6502_mem[0x5002], 0xCC);
  EXPECT_EQ(cpu6502_mem[0x5003], 0x00);
  // A byte FF inside a header line ends the parse: memory stays empty but for the presets.
  std::string g = "SAP\r\nTYPE B\r\nINIT 2000\r\nPLAYER 2000\r\nNAME \xFF\xFF\x00\x20\x00\x20\x60";
  Bytes gb(g.begin(), g.end());
  ASSERT_EQ(sap_start(gb.data(), uint32_t(gb.size())), 1);
  EXPECT_EQ(cpu6502_mem[0x2000], 0x00);
  EXPECT_EQ(cpu6502_mem[0x0000], 0xFF);
  EXPECT_EQ(cpu6502_mem[0xFEFF], 0xFF);
  int16_t buf[2 * 735];
  EXPECT_EQ(sap_gen(buf, 735), 1);
}

// A set-up routine assembled here exercises the core: decimal mode, flags, an indirect jump
// across a page end, writes during set-up, and a stop that ends the routine.
TEST(SapEngine, SetUpRoutineOnTheCore) {
  NEED_ASSEMBLER();
  Bytes code = assemble(
      "init:   sed\n"
      "        clc\n        lda #$58\n        adc #$46\n        sta $10\n        php\n        pla\n        sta $11\n"
      "        sec\n        lda #$10\n        sbc #$01\n        sta $12\n        php\n        pla\n        sta $13\n"
      "        cld\n"
      "        clc\n        lda #$7F\n        adc #$01\n        php\n        pla\n        sta $14\n"
      "        lda #$55\n        sta $D40A\n"  // stored to memory during set-up
      "        lda #<after\n        sta $20FF\n        lda #>after\n        sta $2000\n"
      "        jmp ($20FF)\n"                   // high byte from $2000, not $2100
      "        .res $2100-*\n"
      "        brk\n"                           // a jump through $2100 would stop here
      "after:  lda #$AA\n        sta $15\n"
      "        brk\n"                           // a stop ends the routine
      "        lda #$BB\n        sta $16\n        rts\n",
      0x2000);
  ASSERT_FALSE(code.empty());
  // The routine overwrites its own first byte with the high byte of `after` ($21).
  Bytes file = sap_file("TYPE B\nINIT 2000\nPLAYER 2100", code, 0x2000);
  ASSERT_EQ(sap_start(file.data(), uint32_t(file.size())), 1);
  EXPECT_EQ(cpu6502_mem[0x10], 0x04);         // 58 + 46 = 104 in decimal
  EXPECT_EQ(cpu6502_mem[0x11] & 0x01, 0x01);  // with carry
  EXPECT_EQ(cpu6502_mem[0x12], 0x09);         // 10 - 01
  EXPECT_EQ(cpu6502_mem[0x13] & 0x01, 0x01);
  EXPECT_EQ(cpu6502_mem[0x14] & 0xC3, 0xC0);  // $7F + 1: N and V, no C, not Z
  EXPECT_EQ(cpu6502_mem[0xD40A], 0x55);
  EXPECT_EQ(cpu6502_mem[0x15], 0xAA);
  EXPECT_EQ(cpu6502_mem[0x16], 0x00);
}

// Type S: 78-line periods whose ends count down $45 and count $B07B up when it reaches 0.
TEST(SapEngine, TypeSCounters) {
  std::string h = "SAP\r\nTYPE S\r\nINIT 2000\r\nPLAYER 2000\r\n";
  Bytes f(h.begin(), h.end());
  f.insert(f.end(), {0xFF, 0xFF, 0x00, 0x20, 0x02, 0x20, 0x4C, 0x00, 0x20});  // jmp *
  f.insert(f.end(), {0x45, 0x00, 0x45, 0x00, 0x03});                          // $45 = 3
  ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
  sap_command(COMMAND_RESTART, 0);
  int16_t buf[2 * 735];
  ASSERT_EQ(sap_gen(buf, 735), 1);  // 78 * 114 cycles give about 221 frames: four periods
  EXPECT_EQ(cpu6502_mem[0x45], 0xFF);
  EXPECT_EQ(cpu6502_mem[0xB07B], 1);
}

// Replays that stop, never return, or ask for huge periods end in bounded time.
TEST(SapHostile, StopsLongPeriodsAndRandomFiles) {
  NEED_ASSEMBLER();
  Bytes tone = assemble(
      "        lda #0\n        sta $D208\n        lda #71\n        sta $D200\n"
      "        lda #$AF\n        sta $D201\n        rts\n"
      "        .res $2020-*\n"
      "        .byte $02\n"          // $2020: PLAYER is a JAM
      "        .res $2030-*\n"
      "spin:   jmp spin\n",          // $2030: a routine that never returns
      0x2000);
  ASSERT_FALSE(tone.empty());
  {
    Bytes f = sap_file("TYPE B\nINIT 2000\nPLAYER 2020", tone, 0x2000);
    ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
    sap_command(COMMAND_RESTART, 0);
    // The JAM ends each period at once; the lines still sound (the tone INIT set).
    EXPECT_NEAR(pitch(render(60), 0), 439.8, 439.8 * 0.001);
  }
  {
    Bytes f = sap_file("TYPE B\nINIT 2030\nPLAYER 2030", tone, 0x2000);
    ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);  // INIT cut after 10^6 cycles
    render(10);
  }
  {
    // FASTPLAY 65535 in stereo: one period fills most of the ring; nothing read is lost.
    Bytes f = sap_file("TYPE B\nSTEREO\nFASTPLAY 65535\nINIT 2000\nPLAYER 2020", tone, 0x2000);
    ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
    sap_command(COMMAND_RESTART, 0);
    std::vector<int16_t> out = render(260);  // 4.3 s: the first period and the next
    std::vector<double> left = qztest::channel(out, 0);
    std::vector<double> crossings;  // the output is unipolar: cross its middle
    const double mid = 15 * 4096 / 8 / 2;
    for (size_t i = 1; i < left.size(); ++i)
      if (left[i - 1] < mid && left[i] >= mid) crossings.push_back(double(i));
    ASSERT_GT(crossings.size(), 1000u);
    double period = 44100 / 439.84;
    for (size_t i = 2; i < crossings.size(); ++i)
      ASSERT_NEAR(crossings[i] - crossings[i - 1], period, 1.5) << "at sample " << crossings[i];
  }
  // Random bytes after a valid header: no crash, no hang.
  uint32_t seed = 12345;
  auto rnd = [&]() { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 60; ++round) {
    std::string h = "SAP\r\nTYPE " + std::string(1, "BCDS"[round % 4]) +
                    "\r\nINIT 2000\r\nPLAYER 2000\r\nMUSIC 2000\r\n" + (round % 2 ? "STEREO\r\n" : "");
    Bytes f(h.begin(), h.end());
    f.insert(f.end(), {0xFF, 0xFF, 0x00, 0x20, 0xFF, 0x2F});
    for (int i = 0; i < 4096; ++i) f.push_back(uint8_t(rnd() >> 24));
    if (sap_start(f.data(), uint32_t(f.size())) == 1) {
      sap_command(COMMAND_RESTART, 0);
      render(3);
    }
  }
}

// POKEY on its own: a small ring and single cycles.
struct Chip {
  pokey_chip c;
  std::vector<int16_t> ring = std::vector<int16_t>(1 << 16);
  pokey_ring out{ring.data(), (1u << 16) - 1, 0, 1};
  Chip() {
    pokey_init();
    pokey_reset(&c, false);
  }
  // Cycles (from now) at which channel n's output changes, over `cycles` cycles.
  std::vector<uint32_t> toggles(int n, uint32_t cycles) {
    std::vector<uint32_t> t;
    uint8_t last = c.ch[n].out;
    for (uint32_t i = 1; i <= cycles; ++i) {
      pokey_render(&c, 1, &out);
      if (c.ch[n].out != last) t.push_back(i);
      last = c.ch[n].out;
    }
    return t;
  }
  std::vector<double> samples(uint32_t cycles) {
    out.pos = 0;
    pokey_render(&c, cycles, &out);
    return std::vector<double>(ring.begin(), ring.begin() + out.pos);
  }
};

TEST(Pokey, ChannelsClocksAndFilters) {
  {
    Chip p;  // AUDF1 0 and 1: a pure tone too fast to hear is silent
    pokey_write(&p.c, POKEY_AUDC1, 0xAF);
    for (uint8_t f : {0, 1}) {
      pokey_write(&p.c, POKEY_AUDF1, f);
      for (double v : p.samples(20000)) ASSERT_EQ(v, 0) << int(f);
    }
    pokey_write(&p.c, POKEY_AUDF1, 2);  // reload 3: flips every 3 base ticks
    std::vector<uint32_t> t = p.toggles(0, 2000);
    ASSERT_GT(t.size(), 10u);
    for (size_t i = 1; i < t.size(); ++i) ASSERT_EQ(t[i] - t[i - 1], 84u);
  }
  {
    Chip p;  // 15 kHz base clock: 112 cycles per tick
    pokey_write(&p.c, POKEY_AUDCTL, 0x01);
    pokey_write(&p.c, POKEY_AUDF1, 2);
    pokey_write(&p.c, POKEY_AUDC1, 0xA8);
    std::vector<uint32_t> t = p.toggles(0, 5000);
    ASSERT_GT(t.size(), 5u);
    for (size_t i = 1; i < t.size(); ++i) ASSERT_EQ(t[i] - t[i - 1], 336u);
  }
  {
    Chip p;  // volume only: a constant level; silence is 0, four channels 30720
    EXPECT_EQ(p.samples(50000).back(), 0);
    pokey_write(&p.c, POKEY_AUDC1, 0x1F);
    EXPECT_NEAR(p.samples(50000).back(), 15 * 4096 >> 3, 1);  // the filter settles within 1
    for (int r : {POKEY_AUDC2, POKEY_AUDC3, POKEY_AUDC4}) pokey_write(&p.c, uint32_t(r), 0x1F);
    EXPECT_NEAR(p.samples(50000).back(), 30720, 1);
  }
  {
    Chip p;  // channels 1 and 2 joined, channel 1 at 1.77 MHz
    pokey_write(&p.c, POKEY_AUDF1, 0x34);
    pokey_write(&p.c, POKEY_AUDF2, 0x02);
    pokey_write(&p.c, POKEY_AUDC2, 0xAF);
    pokey_write(&p.c, POKEY_AUDCTL, 0x50);
    EXPECT_EQ(p.c.ch[0].audible, 0);
    EXPECT_EQ(p.c.ch[1].reload, 0x02 * 256 + 0x34 + 7);
    std::vector<uint32_t> t = p.toggles(1, 20000);
    ASSERT_GT(t.size(), 5u);
    for (size_t i = 2; i < t.size(); ++i) ASSERT_EQ(t[i] - t[i - 1], uint32_t(0x234 + 7));
  }
  {
    // High-pass: channel 3 at the rate of channel 1 latches its output, so it cancels.
    Chip loud, filtered;
    for (Chip *p : {&loud, &filtered}) {
      pokey_write(&p->c, POKEY_AUDF1, 40);
      pokey_write(&p->c, POKEY_AUDC1, 0xAF);
      pokey_write(&p->c, POKEY_AUDF3, 40);
      pokey_write(&p->c, POKEY_AUDC3, 0xA0);
    }
    pokey_write(&filtered.c, POKEY_AUDCTL, 0x04);
    EXPECT_GT(qztest::rms(loud.samples(100000)), 1000);
    EXPECT_LT(qztest::rms(filtered.samples(100000)), 10);
  }
  {
    // Two channels given the same pure tone run in step from reset and add: a tune that
    // doubles a voice on channels 3 and 4 (International Karate) is twice as loud, never
    // cancelled. Writes do not restart counters, so the order of the writes does not matter.
    Chip one, two;
    for (Chip *p : {&one, &two}) {
      pokey_write(&p->c, POKEY_AUDF3, 0x65);
      pokey_write(&p->c, POKEY_AUDC3, 0xA6);
    }
    pokey_write(&two.c, POKEY_AUDC4, 0xA6);
    pokey_write(&two.c, POKEY_AUDF4, 0x65);
    std::vector<double> a = one.samples(200000), b = two.samples(200000);
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(b[i], 2 * a[i], 2) << i;
    EXPECT_GT(qztest::rms(b), 1000);
    EXPECT_EQ(two.c.ch[2].out, two.c.ch[3].out);
    EXPECT_EQ(two.c.ch[2].counter, two.c.ch[3].counter);
  }
  {
    // Poly counters give noise, not silence; a 9-bit poly repeats.
    Chip p;
    pokey_write(&p.c, POKEY_AUDF1, 3);
    pokey_write(&p.c, POKEY_AUDC1, 0x8F);
    EXPECT_GT(qztest::rms(p.samples(100000)), 1000);
  }
}

// Rendering in runs between events gives what rendering cycle by cycle gives, for every
// clock arrangement of AUDCTL and random channel settings.
TEST(Pokey, RunsEqualSingleCycles) {
  uint32_t seed = 99;
  auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 24; };
  for (int round = 0; round < 64; ++round) {
    Chip whole, single;
    uint8_t regs[9];
    for (int r = 0; r < 8; ++r) regs[r] = uint8_t(r % 2 ? rnd() : rnd() % 24);
    regs[8] = uint8_t(round < 32 ? round * 8 : rnd());
    for (Chip *p : {&whole, &single})
      for (int r = 0; r < 9; ++r) pokey_write(&p->c, uint32_t(r), regs[r]);
    for (int line = 0; line < 40; ++line) {
      pokey_render(&whole.c, 114, &whole.out);
      for (int i = 0; i < 114; ++i) pokey_render(&single.c, 1, &single.out);
      if (line == 20) {  // a change of settings mid-way, as a replay routine makes
        uint8_t r = uint8_t(rnd() % 9), v = uint8_t(rnd());
        pokey_write(&whole.c, r, v);
        pokey_write(&single.c, r, v);
      }
    }
    ASSERT_EQ(whole.out.pos, single.out.pos) << round;
    ASSERT_GT(whole.out.pos, 100u);
    for (uint32_t i = 0; i < whole.out.pos; ++i) ASSERT_EQ(whole.ring[i], single.ring[i]) << round << " " << i;
    EXPECT_EQ(whole.c.filter, single.c.filter);
    EXPECT_EQ(whole.c.cycle, single.c.cycle);
  }
}

// The renderer against the exact path (every expiry in the event loop, one event cycle at
// a time): random settings written between runs of random lengths, biased to what the fast
// paths take (unheard channels: volume 0, volume only, too fast to hear; high-pass pairs;
// every clock arrangement), samples and state compared after every run.
TEST(Pokey, RendererEqualsExactPath) {
  uint32_t seed = 2024;
  auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  auto setting = [&](uint32_t r) -> uint8_t {
    switch (r) {
      case POKEY_AUDF1: case POKEY_AUDF2: case POKEY_AUDF3: case POKEY_AUDF4: {
        uint32_t k = rnd() % 4;
        return uint8_t(k == 0 ? rnd() % 3 : k == 1 ? rnd() % 16 : rnd());
      }
      case POKEY_AUDC1: case POKEY_AUDC2: case POKEY_AUDC3: case POKEY_AUDC4: {
        uint32_t k = rnd() % 4;
        uint8_t routine = uint8_t((rnd() % 16) << 4);
        uint8_t volume = uint8_t(rnd() % 2 ? 15 : rnd() % 16);  // loud often: big level steps
        return uint8_t(k == 0 ? routine : k == 1 ? routine | 0x10 | volume : routine | volume);
      }
      default:
        return uint8_t(rnd());
    }
  };
  for (int round = 0; round < 480; ++round) {
    Chip fast, exact;
    // The last rounds: all four channels volume only, between silence and full (the
    // filter's whole range of distances from its level), at random moments.
    const bool steps = round >= 400;
    for (int i = 0; i < 12; ++i) {
      uint32_t r = rnd() % 9;
      uint8_t v = setting(r);
      pokey_write(&fast.c, r, v);
      pokey_write(&exact.c, r, v);
    }
    for (int run = 0; run < 40; ++run) {
      uint32_t k = rnd() % 8;
      uint32_t cycles = k == 0 ? rnd() % 4 : k < 5 ? 114 : k == 5 ? rnd() % 3000 : rnd() % 40000;
      fast.out.pos = exact.out.pos = 0;
      pokey_exact = false;
      pokey_render(&fast.c, cycles, &fast.out);
      pokey_exact = true;
      pokey_render(&exact.c, cycles, &exact.out);
      pokey_exact = false;
      ASSERT_EQ(fast.out.pos, exact.out.pos) << round << " " << run;
      for (uint32_t i = 0; i < fast.out.pos; ++i)
        ASSERT_EQ(fast.ring[i], exact.ring[i]) << round << " " << run << " sample " << i;
      const pokey_chip &a = fast.c, &b = exact.c;
      ASSERT_EQ(a.cycle, b.cycle);
      ASSERT_EQ(a.tick_left, b.tick_left) << round << " " << run;
      ASSERT_EQ(a.filter, b.filter);
      ASSERT_EQ(a.phase, b.phase);
      ASSERT_EQ(a.subcount, b.subcount);
      ASSERT_EQ(a.timer1, b.timer1) << round << " " << run;
      for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(a.ch[n].counter, b.ch[n].counter) << round << " " << run << " channel " << n;
        ASSERT_EQ(a.ch[n].out, b.ch[n].out) << round << " " << run << " channel " << n;
        ASSERT_EQ(a.ch[n].latch, b.ch[n].latch) << round << " " << run << " channel " << n;
      }
      fast.c.timer1 = exact.c.timer1 = 0;
      if (steps) {
        const uint8_t all = uint8_t(rnd() % 2 ? 0x1F : 0x10);  // often all four at once
        const bool together = rnd() % 2;
        for (uint32_t r : {POKEY_AUDC1, POKEY_AUDC2, POKEY_AUDC3, POKEY_AUDC4}) {
          uint8_t v = together ? all : uint8_t(0x10 | (rnd() % 3 == 0 ? rnd() % 16 : rnd() % 2 ? 15 : 0));
          pokey_write(&fast.c, r, v);
          pokey_write(&exact.c, r, v);
        }
        continue;
      }
      // New settings, and now and then the poly counters' frame step.
      for (int i = int(rnd() % 4); i > 0; --i) {
        uint32_t r = rnd() % 9;
        uint8_t v = setting(r);
        pokey_write(&fast.c, r, v);
        pokey_write(&exact.c, r, v);
      }
      if (rnd() % 8 == 0) {
        pokey_advance_poly(&fast.c);
        pokey_advance_poly(&exact.c);
      }
    }
  }
}

// The filter from every distance near its level (where the renderer takes several steps at
// once) and from rest after every level step (whose way to rest it reads off), at every
// place in the eight sub-samples between kept ones, over runs that end before, at and after
// it settles: the same samples and filter state as the exact path.
TEST(Pokey, FilterNearItsLevelEqualsExactPath) {
  uint32_t seed = 77;
  auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  Chip fast, exact;
  for (Chip *p : {&fast, &exact}) {
    pokey_write(&p->c, POKEY_AUDC1, 0x1F);  // volume only: a constant level of 15
    pokey_write(&p->c, POKEY_AUDC2, 0x17);
  }
  const int32_t x = 22 * 4096;
  std::vector<int32_t> distances;
  for (int32_t d = -4100; d < 4100; ++d) distances.push_back(d);
  for (int32_t k = -61; k <= 61; ++k)
    for (int32_t r = -1; r <= 5; ++r) distances.push_back(k * 4096 + r);
  for (int32_t d : distances) {
    for (uint32_t align = 0; align < 8; ++align) {
      const uint32_t cycles = 1 + rnd() % (d < -4100 || d >= 4100 ? 160 : 90);
      const int32_t phase = int32_t(rnd() * 7u % 0x506DAu);
      const uint32_t subcount = align + 8 * (rnd() % 4);
      for (Chip *p : {&fast, &exact}) {
        p->c.filter = x - d;
        p->c.subcount = subcount;
        p->c.phase = phase;
        p->out.pos = 0;
      }
      pokey_exact = false;
      pokey_render(&fast.c, cycles, &fast.out);
      pokey_exact = true;
      pokey_render(&exact.c, cycles, &exact.out);
      pokey_exact = false;
      ASSERT_EQ(fast.out.pos, exact.out.pos) << d << " " << align;
      for (uint32_t i = 0; i < fast.out.pos; ++i)
        ASSERT_EQ(fast.ring[i], exact.ring[i]) << d << " " << align << " sample " << i;
      ASSERT_EQ(fast.c.filter, exact.c.filter) << d << " " << align;
      ASSERT_EQ(fast.c.subcount, exact.c.subcount) << d << " " << align;
      ASSERT_EQ(fast.c.phase, exact.c.phase) << d << " " << align;
    }
  }
}

TEST(Pokey, InterruptsAndRandom) {
  Chip p;
  std::memset(cpu6502_mem, 0, sizeof cpu6502_mem);
  cpu6502_reset();
  cpu6502_state.pc = 0x1234;
  cpu6502_mem[0xFFFE] = 0x00;
  cpu6502_mem[0xFFFF] = 0x40;
  pokey_write(&p.c, POKEY_IRQEN, 1);
  pokey_write(&p.c, POKEY_AUDF1, 9);
  p.samples(28 * 10);
  EXPECT_EQ(p.c.timer1, 1);
  pokey_raise_irq(&p.c, 1);
  EXPECT_EQ(cpu6502_state.pc, 0x4000);
  EXPECT_EQ(p.c.irqst, 1);
  pokey_write(&p.c, POKEY_IRQEN, 0);
  EXPECT_EQ(p.c.irqst, 0);
  // With I set, the interrupt waits for a later raise.
  cpu6502_state.pc = 0x1234;
  pokey_write(&p.c, POKEY_IRQEN, 1);
  pokey_raise_irq(&p.c, 1);
  EXPECT_EQ(cpu6502_state.pc, 0x1234);
  // POKEY 2 ignores IRQEN.
  pokey_chip second;
  pokey_reset(&second, true);
  pokey_write(&second, POKEY_IRQEN, 1);
  EXPECT_EQ(second.irqen, 0);
  int histogram[4] = {};
  for (int i = 0; i < 4000; ++i) histogram[pokey_read_random(0xD20A) >> 6]++;
  for (int h : histogram) EXPECT_GT(h, 800);
  for (uint32_t a = 0xD200; a < 0xD210; ++a) {
    if (a == 0xD20A) continue;
    EXPECT_EQ(pokey_read_random(a), 0xFF);
  }
}

// A random replay routine of POKEY writes (IRQEN and AUDCTL among them), WSYNC stalls,
// delays, CLI/SEI, with a timer interrupt handler that writes too; type B (a player that
// returns) or D (a main loop that never does, beside the player).
Bytes random_replay(uint32_t &seed, bool stereo, char type, uint32_t fastplay, bool edges) {
  auto rnd = [&]() { return (seed = seed * 1664525u + 1013904223u) >> 16; };
  auto pokey = [&]() { return uint16_t(0xD200 + rnd() % 16 + (stereo && rnd() % 2 ? 0x10 : 0)); };
  Bytes code(0x400, 0xEA);  // $2000: INIT, $2100: PLAYER, $2300: interrupt handler
  auto put = [&](size_t &at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) code[at++] = b;
  };
  auto body = [&](size_t &at, int items) {
    for (int i = 0; i < items; ++i) {
      uint16_t a = pokey();
      switch (rnd() % (edges ? 4 : 7)) {  // edges: I and IRQEN left alone
        case 0: case 1: put(at, {0xA9, uint8_t(rnd()), 0x8D, uint8_t(a), uint8_t(a >> 8)}); break;
        case 2: put(at, {0x8D, 0x0A, 0xD4}); break;                                // STA WSYNC
        case 3: put(at, {0xA2, uint8_t(rnd()), 0xCA, 0xD0, 0xFD}); break;          // delay
        case 4: put(at, {uint8_t(rnd() % 2 ? 0x58 : 0x78)}); break;                 // CLI / SEI
        case 5: put(at, {0xA9, uint8_t(rnd() % 4), 0x8D, 0x0E, 0xD2}); break;      // IRQEN
        default: put(at, {0xA9, uint8_t(rnd()), 0x8D, 0x08, 0xD2}); break;         // AUDCTL
      }
    }
  };
  size_t at = 0;
  put(at, {0xA9, 0x00, 0x8D, 0xFE, 0xFF, 0xA9, 0x23, 0x8D, 0xFF, 0xFF});  // vector: $2300
  if (edges) put(at, {0xA9, uint8_t(0x80 | rnd()), 0x8D, 0x00, 0xD2, 0x58});  // slow timer, CLI
  size_t loop = at;
  body(at, 6);
  if (type == 'D') put(at, {0x4C, uint8_t(0x2000 + loop), uint8_t((0x2000 + loop) >> 8)});
  else put(at, {0x60});
  at = 0x100;
  // Edges: the timer interrupt enabled by the player's first instruction (A is 1 from the
  // call before) and disabled before it returns, so timer expiries of the lines after the
  // last instruction are seen by the next period's first.
  if (edges) put(at, {0x8D, 0x0E, 0xD2});
  body(at, 10 + int(rnd() % 20));
  if (edges) put(at, {0xA9, 0x00, 0x8D, 0x0E, 0xD2, 0xA9, 0x01});
  put(at, {0x60});
  at = 0x300;
  put(at, {0x48, 0xE6, 0x90});  // PHA, INC $90
  body(at, 2);
  put(at, {0x68, 0x40});  // PLA, RTI
  std::string header = std::string("TYPE ") + type + "\nINIT 2000\nPLAYER 2100" +
                       (stereo ? "\nSTEREO" : "") +
                       (fastplay ? "\nFASTPLAY " + std::to_string(fastplay) : std::string());
  return sap_file(header, code, 0x2000);
}

// Lines rendered together up to the next write give what lines rendered one by one give,
// with the exact POKEY path as the reference: random replay routines, interrupts on and off.
TEST(SapEngine, RunsOfLinesEqualLineByLine) {
  uint32_t seed = 7;
  int with_interrupts = 0;
  for (int round = 0; round < 64; ++round) {
    bool stereo = round % 2;
    bool edges = round >= 48;
    char type = round % 4 < 2 || edges ? 'B' : 'D';
    uint32_t fastplay = edges ? 30 + seed % 40 : round % 3 == 0 ? 0 : 40 + seed % 400;
    Bytes f = random_replay(seed, stereo, type, fastplay, edges);
    std::vector<int16_t> sound[2];
    uint8_t interrupts[2];
    for (int exact = 0; exact < 2; ++exact) {
      sap_lines_one_by_one = exact;
      pokey_exact = exact;
      ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
      sap_command(COMMAND_RESTART, 0);
      sound[exact] = render(25);
      interrupts[exact] = cpu6502_mem[0x90];
    }
    sap_lines_one_by_one = pokey_exact = false;
    ASSERT_EQ(sound[0].size(), sound[1].size());
    for (size_t i = 0; i < sound[0].size(); ++i)
      ASSERT_EQ(sound[0][i], sound[1][i]) << "round " << round << " sample " << i;
    EXPECT_EQ(interrupts[0], interrupts[1]) << round;
    if (interrupts[0]) ++with_interrupts;
    if (round == 0) {
      EXPECT_GT(qztest::rms(qztest::channel(sound[0], 0)), 10);
    }
  }
  EXPECT_GT(with_interrupts, 5);
  sap_stop();
}

// The game-music library plays the same type B and C files at the same pitch.
TEST(SapPeer, PitchAgreesWithTheLibrary) {
  NEED_ASSEMBLER();
  Bytes b = assemble(tone_source(false), 0x2000);
  Bytes c = assemble(
      "        rts\n        nop\n        nop\n        jmp init\n        jmp play\n"
      "init:   cmp #$70\n        beq skip\n        lda #0\n        sta $D208\n"
      "        txa\n        beq low\n        lda #35\n        jmp set\n"
      "low:    lda #71\nset:    sta $D200\n        lda #$AF\n        sta $D201\n"
      "skip:   rts\nplay:   rts\n",
      0x3000);
  Bytes files[2] = {sap_file("SONGS 2\nTYPE B\nINIT 2000\nPLAYER 2080", b, 0x2000),
                    sap_file("SONGS 2\nTYPE C\nPLAYER 3000\nMUSIC 4000", c, 0x3000)};
  for (Bytes &f : files) {
    for (int song = 0; song < 2; ++song) {
      ASSERT_EQ(sap_start(f.data(), uint32_t(f.size())), 1);
      sap_command(COMMAND_JUMP, song);
      double ours = pitch(render(60), 0);
      Music_Emu *emu = nullptr;
      ASSERT_EQ(gme_open_data(f.data(), long(f.size()), &emu, 44100), nullptr);
      gme_ignore_silence(emu, 1);
      ASSERT_EQ(gme_start_track(emu, song), nullptr);
      std::vector<int16_t> theirs(735 * 2 * 60);
      gme_play(emu, int(theirs.size()), theirs.data());
      gme_delete(emu);
      double hz = pitch(theirs, 0);
      EXPECT_NEAR(ours, hz, hz * 0.001) << "song " << song;
      EXPECT_NEAR(ours, song ? 879.7 : 439.8, 1.0);
    }
  }
  sap_stop();
}

}  // namespace
