// QSF engine: QSF and MINIQSF files built here (containers with zlib, programs assembled
// with z80asm), played through the core: tones, library override, the memory map and
// bank window, ports, the decryption seam, the interrupt schedule, refusals and hostile
// section streams.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bytes.h"
#include "eng_qsf/qsf.h"
#include "engine.h"
#include "qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "support/psf_container.h"
#include "z80_test_util.h"

namespace {

constexpr int kFrames = 735;

using Bytes = std::vector<uint8_t>;

// One section: tag, offset, data (declared length when not the data's size).
Bytes section(char tag, uint32_t offset, const Bytes &data, int64_t declared = -1) {
  Bytes s(11 + data.size(), 0);
  s[0] = uint8_t(tag);
  s[1] = s[2] = '-';
  bytes_put_le32(s.data() + 3, offset);
  bytes_put_le32(s.data() + 7, declared < 0 ? uint32_t(data.size()) : uint32_t(declared));
  std::copy(data.begin(), data.end(), s.begin() + 11);
  return s;
}

Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A PSF container of signature byte 0x41 around the program area, with tag lines.
Bytes container(const Bytes &program, const std::string &tags = "") {
  return qztest::psf_container(0x41, program, tags);
}

// Assembler lines writing QSound register r with d through 0xD000-0xD002.
std::string qs(int r, int d) {
  return "  ld a," + std::to_string(d >> 8) + "\n  ld (0xd000),a\n  ld a," + std::to_string(d & 0xFF) +
         "\n  ld (0xd001),a\n  ld a," + std::to_string(r) + "\n  ld (0xd002),a\n";
}

// Channel 0 looping over [0, end) at pitch p, volume v, pan.
std::string voice0(int end, int p, int v, int pan = 0x20) {
  return qs(1, 0) + qs(5, end) + qs(4, end) + qs(2, p) + qs(0x80, pan) + qs(6, v);
}

Bytes z80(const std::string &body) { return z80test::assemble("  org 0\n  di\n" + body); }

// A square of ±level with half-period half, over count bytes.
Bytes square(int half, int count, int level) {
  Bytes b(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) b[size_t(i)] = uint8_t(int8_t((i / half) % 2 ? -level : level));
  return b;
}

struct Player : qztest::CorePlayer {
  Player() : CorePlayer(".qsf", kFrames) {}
};

int extreme(const std::vector<int16_t> &s, int side, bool max) {
  int v = max ? -32768 : 32767;
  for (size_t i = size_t(side); i < s.size(); i += 2) v = max ? std::max(v, int(s[i])) : std::min(v, int(s[i]));
  return v;
}

// Pitch 4787 steps 41850/65536 ROM samples per output sample: 440.02 Hz over 64 samples.
std::string tone_program() { return voice0(64, 4787, 0x1000) + "loop:\n  jr loop\n"; }

TEST(Qsf, SquareToneWithItsTagRows) {
  Z80_NEED_ASSEMBLER();
  const Bytes prog = z80(tone_program());
  ASSERT_FALSE(prog.empty());
  Player p;
  ASSERT_TRUE(p.load(container(section('Z', 0, prog) + section('S', 0, square(32, 64, 100)),
                               "title=Stage 1\ngame=Game\nartist=Someone\ncopyright=1994 Maker\n"
                               "year=1994\nlength=1:00\nfade=10\nQSFby=Ripper\n")));
  const char *rows[9] = {"System:Capcom QSound (.qsf)", "Name: Stage 1", "Game: Game", "Artist: Someone",
                         "Copyright: 1994 Maker", "Year: 1994", "Length: 1:00", "Fade: 10", "Ripper: Ripper"};
  for (int r = 0; r < 9; r++) EXPECT_EQ(p.info(r), rows[r]);
  const std::vector<int16_t> s = p.frames(120);
  for (int side = 0; side < 2; side++) {
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, side)), 41850.0 * 44100 / 65536 / 64, 0.02);
    EXPECT_EQ(extreme(s, side, true), 4525);
    EXPECT_EQ(extreme(s, side, false), -4525);
  }
  EXPECT_EQ(engine_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);

  // Without tags the rows read "n/a".
  ASSERT_TRUE(p.load(container(section('Z', 0, prog))));
  EXPECT_EQ(p.info(1), "Name: n/a");
  EXPECT_EQ(p.info(8), "Ripper: n/a");
}

TEST(Qsf, FullVolumeClipsOnTheLeftOnly) {
  Z80_NEED_ASSEMBLER();
  Player p;
  Bytes sq = square(32, 64, 127);
  std::fill(sq.begin() + 32, sq.end(), 0x80);  // −128
  ASSERT_TRUE(p.load(container(section('Z', 0, z80(voice0(64, 4787, 0xFFFF, 0x10) + "l:\n  jr l\n")) +
                               section('S', 0, sq))));
  const std::vector<int16_t> s = p.frames(10);
  EXPECT_EQ(extreme(s, 0, true), 32767);
  EXPECT_EQ(extreme(s, 0, false), -32768);
  EXPECT_EQ(extreme(s, 1, true), 0);
  EXPECT_EQ(extreme(s, 1, false), 0);
}

TEST(Qsf, MiniqsfOverridesItsLibrary) {
  Z80_NEED_ASSEMBLER();
  Player p;
  const Bytes lib = container(section('Z', 0, z80(tone_program())) + section('S', 0, square(32, 64, 100)));
  p.put(lib, "bank.qsflib");
  // The MINIQSF replaces the library's 64-sample square with a 32-sample one: 880.04 Hz.
  ASSERT_TRUE(p.load(container(section('S', 0, square(16, 64, 100)), "_lib=bank.qsflib\n"), "a.miniqsf"));
  const std::vector<int16_t> s = p.frames(60);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, 0)), 41850.0 * 44100 / 65536 / 32, 0.05);

  // From inside a zip archive, the library comes from the same archive.
  if (qztest::have_program("zip")) {
    const std::string dir = qztest::temp_dir();
    qztest::write_file(dir + "/bank.qsflib", lib);
    qztest::write_file(dir + "/z.miniqsf", container(section('S', 0, square(16, 64, 100)), "_lib=bank.qsflib\n"));
    ASSERT_EQ(qztest::run("cd '" + dir + "' && zip -q songs.zip z.miniqsf bank.qsflib"), 0);
    p.stop();
    ASSERT_EQ(qz_add_file((dir + "/songs.zip").c_str()), 1);
    ASSERT_EQ(qz_load_and_start(list_last_id()), 1);
    p.started = true;
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(p.frames(60), 0)), 41850.0 * 44100 / 65536 / 32, 0.05);
  }

  // A missing library fails the start.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.load(container(section('S', 0, square(16, 64, 100)), "_lib=absent.qsflib\n"), "b.miniqsf"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("QSF: cannot load the library absent.qsflib\n"),
            std::string::npos);
  // So does a library that is not a container.
  p.put(Bytes(100, 1), "junk.qsflib");
  EXPECT_FALSE(p.load(container(Bytes(), "_lib=junk.qsflib\n"), "c.miniqsf"));
}

TEST(Qsf, MemoryMapBankWindowAndPorts) {
  Z80_NEED_ASSEMBLER();
  Bytes rom0(0x20, 0);
  rom0[0x11] = 0x5C;
  const Bytes prog = z80(
      "  ld a,0x0e\n  ld (0xd003),a\n  ld a,(0x8000)\n  ld (0xc000),a\n"  // ROM 0x40000
      "  ld a,0x0f\n  ld (0xd003),a\n  ld a,(0x8001)\n  ld (0xc001),a\n"  // ROM 0x0001
      "  xor a\n  ld (0xd003),a\n  ld a,(0x8000)\n  ld (0xc002),a\n"      // ROM 0x8000
      "  ld a,(0xd007)\n  ld (0xf000),a\n  ld a,(0xd005)\n  ld (0xf001),a\n"
      "  ld a,(0xe123)\n  ld (0xfffe),a\n"
      "  in a,(0x40)\n  ld (0xc003),a\n  ld a,0x7a\n  ld (0x1000),a\n  ld bc,0x1234\n"
      "  ld a,5\n  out (c),a\nl:\n  jr l\n");
  Player p;
  ASSERT_TRUE(p.load(container(section('Z', 0x40000, {0xAB}) + section('Z', 0x8000, {0xCD}) +
                               section('Z', 0x1000, {0x00}) + section('Z', 0, prog))));
  testing::internal::CaptureStdout();
  p.frames(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(qsf_read_memory(0xC000), 0xAB);
  EXPECT_EQ(qsf_read_memory(0xC001), prog[1]);
  EXPECT_EQ(qsf_read_memory(0xC002), 0xCD);
  EXPECT_EQ(qsf_read_memory(0xF000), 0x80);
  EXPECT_EQ(qsf_read_memory(0xF001), 0x05);
  EXPECT_EQ(qsf_read_memory(0xFFFE), 0x23);
  EXPECT_EQ(qsf_read_memory(0xC003), prog[0x11]);
  EXPECT_EQ(qsf_read_memory(0x1000), 0x00);  // ROM is not written
  EXPECT_NE(out.find("Unk port 5 @ 1234\n"), std::string::npos) << out;
}

// The replaced decryption step: opcodes XOR 0xA5, data XOR 0x5A; the keys it is given.
uint32_t seen_keys[4];
uint8_t test_step(uint8_t byte, uint32_t k1, uint32_t k2, uint16_t k16, uint8_t k8, uint32_t, int opcode) {
  seen_keys[0] = k1, seen_keys[1] = k2, seen_keys[2] = k16, seen_keys[3] = k8;
  return uint8_t(byte ^ (opcode ? 0xA5 : 0x5A));
}

struct StepGuard {
  explicit StepGuard(qsf_decrypt_step s) { qsf_decrypt_byte = s; }
  ~StepGuard() { qsf_decrypt_byte = nullptr; }
};

TEST(Qsf, KeyedProgramsGoThroughTheDecryptionStep) {
  // ld a,(0x0100); ld (0xc000),a; jr $ — opcodes stored for the opcode plane, operands
  // and the byte at 0x100 for the data plane.
  Bytes enc = {0x3A ^ 0xA5, 0x00 ^ 0x5A, 0x01 ^ 0x5A, 0x32 ^ 0xA5, 0x00 ^ 0x5A, 0xC0 ^ 0x5A, 0x18 ^ 0xA5, 0xFE ^ 0x5A};
  enc.resize(0x101, 0);
  enc[0x100] = 0x11;
  const Bytes keys = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Player p;
  {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.load(container(section('Z', 0, enc) + section('K', 0, keys))));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "QZ WARNING: QSF: encrypted program; decryption is not available\n"),
              std::string::npos);
  }
  {
    StepGuard g(test_step);
    ASSERT_TRUE(p.load(container(section('Z', 0, enc) + section('K', 0, keys))));
    p.frames(1);
    EXPECT_EQ(qsf_read_memory(0xC000), 0x11 ^ 0x5A);
    EXPECT_EQ(qsf_read_memory(0x0100), 0x11 ^ 0x5A);
    EXPECT_EQ(qsf_fetch_opcode(0x0100), 0x11 ^ 0xA5);
    EXPECT_EQ(qsf_fetch_opcode(0x8000), qsf_read_memory(0x8000));  // above 0x7FFF: like data
    EXPECT_EQ(qsf_fetch_opcode(0xD123), 0x23);
    EXPECT_EQ(seen_keys[0], 0x01020304u);
    EXPECT_EQ(seen_keys[1], 0x05060708u);
    EXPECT_EQ(seen_keys[2], 0x090Au);
    EXPECT_EQ(seen_keys[3], 0x0Au);
    // A zero key plays the program as it is.
    ASSERT_TRUE(p.load(container(section('Z', 0, enc) + section('K', 0, {0, 0, 0, 0, 5, 6, 7, 8, 9, 10}))));
    EXPECT_EQ(qsf_fetch_opcode(0x0100), 0x11);
    EXPECT_EQ(qsf_read_memory(0x0100), 0x11);
    // A short 'K' section reads its missing bytes as 0: one key is 0, nothing is decrypted.
    ASSERT_TRUE(p.load(container(section('Z', 0, enc) + section('K', 0, {1, 2, 3}))));
    EXPECT_EQ(qsf_fetch_opcode(0x0100), 0x11);
  }
}

// IM 1 (or IM 0, where the acknowledge's 0xFF is an RST 38h) program counting interrupts at 0xC000.
Bytes counter_program(int mode = 1) {
  return z80("  ld sp,0\n  im " + std::to_string(mode) +
             "\n  ei\nl:\n  jr l\n  ds 0x38-$\n  push af\n  ld a,(0xc000)\n  inc a\n"
             "  ld (0xc000),a\n  pop af\n  ei\n  reti\n");
}

TEST(Qsf, InterruptsFallOnChunkBoundaries) {
  Z80_NEED_ASSEMBLER();
  Player p;
  ASSERT_TRUE(p.load(container(section('Z', 0, counter_program()))));
  engine_command(COMMAND_RESTART, 0);
  // A countdown of 20: chunks of 20, interrupts at 20, 180, 340, 500 and 660, 79 left.
  qsf_set_countdown(20);
  std::vector<int16_t> buf(2 * kFrames);
  ASSERT_EQ(qsf_gen(buf.data(), kFrames), 1);
  EXPECT_EQ(qsf_read_memory(0xC000), 5);
  EXPECT_EQ(qsf_get_countdown(), 79);
  // Chunks of 79: interrupts at 79, 237, 395, 553 and 711, 130 left.
  ASSERT_EQ(qsf_gen(buf.data(), kFrames), 1);
  EXPECT_EQ(qsf_read_memory(0xC000), 10);
  EXPECT_EQ(qsf_get_countdown(), 130);
  // The countdown is carried into the next song; the acknowledge is installed again.
  ASSERT_TRUE(p.load(container(section('Z', 0, counter_program(0)))));
  EXPECT_EQ(qsf_get_countdown(), 130);
  engine_command(COMMAND_RESTART, 0);
  ASSERT_EQ(qsf_gen(buf.data(), kFrames), 1);  // chunks of 130: at 130, 390 and 650, 69 left
  EXPECT_EQ(qsf_read_memory(0xC000), 3);
  EXPECT_EQ(qsf_get_countdown(), 69);
  // Zero frames do nothing; a long request goes in pieces of 1470.
  EXPECT_EQ(qsf_gen(buf.data(), 0), 1);
  std::vector<int16_t> big(2 * 3000);
  EXPECT_EQ(qsf_gen(big.data(), 3000), 1);
}

TEST(Qsf, AnInterruptChangesThePitchAtItsChunkBoundary) {
  Z80_NEED_ASSEMBLER();
  // The main program starts a 440 Hz sawtooth; the first interrupt doubles its pitch (the
  // handler's RET leaves interrupts off). The reference never enables them.
  auto render = [](bool interrupts) {
    const Bytes prog = z80("  jp main\n  ds 0x38-$\n" + qs(2, 9574) + "  ret\nmain:\n  ld sp,0\n" +
                           voice0(1024, 4787, 0x1000) + "  im 1\n" + (interrupts ? "  ei\n" : "") +
                           "l:\n  jr l\n");
    Player p;
    Bytes saw(1024);
    for (size_t i = 0; i < saw.size(); i++) saw[i] = uint8_t(int8_t((i % 64) * 2 - 64));
    EXPECT_TRUE(p.load(container(section('Z', 0, prog) + section('S', 0, saw))));
    engine_command(COMMAND_RESTART, 0);
    qsf_set_countdown(154);
    std::vector<int16_t> s(2 * 3 * kFrames);
    for (int i = 0; i < 3; i++) EXPECT_EQ(qsf_gen(s.data() + 2 * kFrames * i, kFrames), 1);
    EXPECT_EQ(qsf_get_countdown(), 154 - 119);  // 735 = 4 × 154 + 119, then 35 × 21 ...
    return qztest::channel(s, 0);
  };
  const std::vector<double> with = render(true), without = render(false);
  // The handler runs in the second chunk, before its samples render: the first sample it
  // changes is the one after sample 154.
  size_t first = 0;
  while (first < with.size() && with[first] == without[first]) first++;
  EXPECT_GE(first, 155u);
  EXPECT_LE(first, 158u);
  EXPECT_NEAR(qztest::pitch_hz(std::vector<double>(with.begin() + 200, with.end())), 880.04, 0.5);
  EXPECT_NEAR(qztest::pitch_hz(without), 440.02, 0.2);
}

TEST(Qsf, HostileSectionStreamsEndInBoundedTime) {
  const Bytes small = {1, 2, 3, 4};
  std::vector<Bytes> programs = {
      Bytes(),                                              // empty program
      section('Z', 0x7FFFF, small),                         // cut to the end of the ROM
      section('Z', 0xFFFFFFFFu, small),                     // offset past the ROM
      section('S', 0x7FFFFE, small),                        // cut to the end of the sample ROM
      section('S', 0, small, 0xFFFFFFF0u),                  // length near 2^32
      section('Z', 0, small, 0xFFFFFFFFu),
      Bytes{'Z', 0, 0, 0, 0},                               // cut header
      section('K', 0, {1, 2, 3}),                           // 3-byte key section
      section('X', 0, small) + section('Z', 0, {0x76}),     // unknown tag, then a section
      section('K', 0, Bytes(10, 0xFF), 2),                  // declared shorter than the data
  };
  std::mt19937 rng(11);
  for (int i = 0; i < 20; i++) {
    Bytes r(size_t(rng() % 300));
    for (uint8_t &b : r) b = uint8_t(rng());
    programs.push_back(r);
  }
  Player p;
  for (size_t i = 0; i < programs.size(); i++) {
    SCOPED_TRACE(i);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    if (p.load(container(programs[i]))) p.frames(5);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    if (i == 8) {
      EXPECT_NE(out.find("ERROR: Unknown QSF tag!\n"), std::string::npos);
    }
  }
  // A bad CRC and a cut container are refused.
  Bytes bad = container(section('Z', 0, small));
  bad[12] ^= 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.load(bad));
  Bytes cut = container(section('Z', 0, small));
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(p.load(cut));
  testing::internal::GetCapturedStdout();
}

TEST(Qsf, SectionsAreCutToTheirRom) {
  Player p;
  // A length past the program area copies what is there, then ends the walk.
  ASSERT_TRUE(p.load(container(section('Z', 0x10, {0x11, 0x22}, 100))));
  EXPECT_EQ(qsf_read_memory(0x10), 0x11);
  EXPECT_EQ(qsf_read_memory(0x11), 0x22);
  EXPECT_EQ(qsf_read_memory(0x12), 0x00);  // ROMs start zeroed
  // A section at the ROM's end keeps its first byte.
  ASSERT_TRUE(p.load(container(section('Z', 0x7FFFF, {0x33, 0x44}) + section('Z', 0x20, {0x55}))));
  EXPECT_EQ(qsf_read_memory(0x20), 0x55);
}

}  // namespace
