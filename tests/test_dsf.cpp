// DSF engine and the Dreamcast sound board: containers built here around ARM drivers
// assembled at test time (arm-none-eabi-as -march=armv3), played directly and through the
// core and qzrender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arm7_selftest.h"
#include "bus.h"
#include "cpu/arm7_dsf/arm7.h"
#include "eng_dsf/dsf.h"
#include "eng_dsf/dsf_board.h"
#include "engine.h"
#include "psf_build.h"
#include "sound/aica/aica.h"
#include "support/audio_check.h"

namespace {

// ---- building files -------------------------------------------------------------------

bool have_arm_as() { return qztest::have_program("arm-none-eabi-as") && qztest::have_program("arm-none-eabi-objcopy"); }

// Raw code of an ARMv3 source assembled at address 0; empty on failure.
std::vector<uint8_t> assemble_arm(const std::string &source) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(source);
  if (it != cache.end()) return it->second;
  static std::string dir = qztest::temp_dir();
  static int n = 0;
  std::string base = dir + "/a" + std::to_string(n++);
  std::string text = ".text\n.arm\n" + source + "\n.ltorg\n";
  qztest::write_file(base + ".s", std::vector<uint8_t>(text.begin(), text.end()));
  std::string cmd = "arm-none-eabi-as -march=armv3 -mlittle-endian -o '" + base + ".o' '" + base +
                    ".s' && arm-none-eabi-objcopy -O binary -j .text '" + base + ".o' '" + base + ".bin'";
  std::vector<uint8_t> bin;
  if (qztest::run(cmd) == 0) bin = qztest::read_file(base + ".bin");
  cache[source] = bin;
  return bin;
}

#define NEED_AS()                                                         \
  do {                                                                    \
    if (!have_arm_as()) GTEST_SKIP() << "arm-none-eabi-as is not installed"; \
  } while (0)

// A sound-RAM image: bytes from address 0 (the program image adds the load address).
struct Ram {
  std::vector<uint8_t> bytes;
  void put(uint32_t address, const std::vector<uint8_t> &data) {
    if (bytes.size() < address + data.size()) bytes.resize(address + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + address);
  }
  void put16(uint32_t address, int v) { psftest::put16(bytes, address, uint32_t(v) & 0xFFFF); }
  void put32(uint32_t address, uint32_t v) { psftest::put32(bytes, address, v); }
  // The program image: load address, then the bytes from it on.
  std::vector<uint8_t> image(uint32_t load = 0) const {
    const size_t from = std::min<size_t>(load, bytes.size());
    std::vector<uint8_t> p(4 + bytes.size() - from);
    psftest::put32(p, 0, load);
    std::copy(bytes.begin() + from, bytes.end(), p.begin() + 4);
    return p;
  }
};

std::vector<uint8_t> dsf_file(const std::vector<uint8_t> &image, const std::string &tags = "") {
  return psftest::container(image, tags, 0x12);
}

// Stores of 32-bit values to AICA chip addresses (each also writes the next register with
// the upper half, 0 here), then the key-on word.
struct Writes {
  std::string text;
  Writes &w(uint32_t chip, uint32_t value) {
    char line[96];
    std::snprintf(line, sizeof line, "  ldr r0, =0x%x\n  ldr r1, =0x%x\n  str r1, [r0]\n", 0x800000 + chip, value);
    text += line;
    return *this;
  }
};

struct Slot {
  uint32_t sa = 0x10000, lsa = 0, lea = 64;
  uint32_t pcms = 0, loop = 1;
  uint32_t ar = 31, d1r = 0, d2r = 0, rr = 31, dl = 0, krs = 15;
  uint32_t oct = 0, fns = 0, lfo = 0;
  uint32_t imxl = 0, isel = 0, disdl = 15, dipan = 0, tl = 0;
  uint32_t word0(bool kyonex) const {
    return (kyonex ? 0x8000u : 0) | 0x4000u | (loop << 9) | (pcms << 7) | ((sa >> 16) & 0x3F);
  }
};

// Sets slot n's registers, without keying it on.
void slot_regs(Writes &w, int n, const Slot &s) {
  const uint32_t b = 0x80u * uint32_t(n);
  w.w(b + 0x04, s.sa & 0xFFFF).w(b + 0x08, s.lsa).w(b + 0x0C, s.lea);
  w.w(b + 0x10, (s.d2r << 11) | (s.d1r << 6) | s.ar).w(b + 0x14, (s.krs << 10) | (s.dl << 5) | s.rr);
  w.w(b + 0x18, (s.oct << 11) | s.fns).w(b + 0x1C, s.lfo).w(b + 0x20, (s.imxl << 4) | s.isel);
  w.w(b + 0x24, (s.disdl << 8) | s.dipan).w(b + 0x28, s.tl << 8);
  w.w(b + 0x00, s.word0(false));
  w.text += "  b 1f\n  .ltorg\n1:\n";  // literals stay within reach of long setups
}

// Vector table (reset to `start`, FIQ to `fiq` when the source defines it) and code.
std::string program(const std::string &body, const std::string &fiq = "") {
  std::string s = "  b start\n  b .\n  b .\n  b .\n  b .\n  b .\n  b .\n";
  s += fiq.empty() ? "  b .\n" : "fiq:\n" + fiq;
  s += "start:\n" + body;
  return s;
}

// The 64-sample square, +-8192, at a byte address.
void put_square(Ram &ram, uint32_t address, int level = 8192) {
  for (int i = 0; i < 64; ++i) ram.put16(address + 2 * i, i < 32 ? level : -level);
}

// A one-tone driver: slot 0 plays the square at 0x10000 and the ARM7 idles.
Ram tone_ram(const Slot &slot = Slot(), const std::string &extra = "") {
  Writes w;
  slot_regs(w, 0, slot);
  w.w(0x00, slot.word0(true));
  Ram ram;
  ram.put(0, assemble_arm(program(w.text + extra + "idle:\n  b idle\n")));
  put_square(ram, slot.sa);
  return ram;
}

std::string write_in(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = dir + "/" + name;
  qztest::write_file(path, bytes);
  return path;
}

// qzrender output of a file: the WAV, the printed lines and the exit status.
struct Rendered {
  int status = -1;
  std::vector<int16_t> wav;
  std::string out;
};
Rendered qzrender(const std::string &path, double seconds, const std::string &options = "") {
  Rendered r;
  std::string wav = path + ".wav", txt = path + ".txt";
  char t[32];
  std::snprintf(t, sizeof t, "%g", seconds);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers reserve far more address space than they use: limit the resident size.
  const std::string limit = "ASAN_OPTIONS=hard_rss_limit_mb=2048 ";
#else
  const std::string limit = "ulimit -v 2097152; ";
#endif
  r.status = qztest::run(limit + "timeout 300 " + std::string(QZ_BINARY_DIR) + "/tools/qzrender -t " + t + " " +
                         options + " '" + path + "' '" + wav + "' >'" + txt + "' 2>/dev/null");
  r.wav = qztest::read_wav(wav);
  std::vector<uint8_t> o = qztest::read_file(txt);
  r.out.assign(o.begin(), o.end());
  return r;
}

std::vector<double> left(const std::vector<int16_t> &a, size_t skip = 0) {
  std::vector<double> l = qztest::channel(a, 0);
  l.erase(l.begin(), l.begin() + std::min(skip, l.size()));
  return l;
}

// ---- direct engine use ----------------------------------------------------------------

// Starts a file on the engine itself (no libraries) and answers the core's first command.
struct Song {
  std::vector<uint8_t> bytes;
  int32_t started = 0;
  explicit Song(const std::vector<uint8_t> &file) : bytes(file) {
    started = dsf_start(bytes.data(), uint32_t(bytes.size()));
    if (started) dsf_command(COMMAND_RESTART, 0);
  }
  ~Song() {
    if (started) dsf_stop();
  }
  std::vector<int16_t> gen(uint32_t frames) {
    std::vector<int16_t> out(size_t(frames) * 2);
    dsf_gen(out.data(), frames);
    return out;
  }
};

int max_of(const std::vector<int16_t> &a, int ch) {
  int m = -32768;
  for (size_t i = ch; i < a.size(); i += 2) m = std::max<int>(m, a[i]);
  return m;
}
int min_of(const std::vector<int16_t> &a, int ch) {
  int m = 32767;
  for (size_t i = ch; i < a.size(); i += 2) m = std::min<int>(m, a[i]);
  return m;
}

// ---- the board ------------------------------------------------------------------------

// The RAM side of the board on an 8 MB block of the test's own (no song, no chip).
struct BoardRam : testing::Test {
  std::vector<uint8_t> block = std::vector<uint8_t>(kDsfRamSize);
  void SetUp() override {
    ASSERT_EQ(dsf_sound_ram, nullptr);
    dsf_sound_ram = block.data();
    dsf_bus_messages_reset();
  }
  void TearDown() override { dsf_sound_ram = nullptr; }
};

TEST_F(BoardRam, LittleEndianBytesAndTheLastWord) {
  dsf_write32(0x100, 0x12345678);
  EXPECT_EQ(block[0x100], 0x78);
  EXPECT_EQ(block[0x103], 0x12);
  EXPECT_EQ(dsf_read8(0x101), 0x56);
  EXPECT_EQ(dsf_read16(0x102), 0x1234);
  dsf_write16(0x200, 0xABCDEF);
  EXPECT_EQ(dsf_read32(0x200), 0xCDEF);
  dsf_write8(0x202, 0x1FF);
  EXPECT_EQ(dsf_read32(0x200), 0xFFCDEF);
  // 16-bit reads reach the whole RAM, not only its first 2 MB.
  dsf_write16(0x600000, 0xBEEF);
  EXPECT_EQ(dsf_read16(0x600000), 0xBEEF);
  dsf_write32(0x7FFFFC, 0xA1B2C3D4);
  EXPECT_EQ(block[0x7FFFFC], 0xD4);
  EXPECT_EQ(block[0x7FFFFF], 0xA1);
  EXPECT_EQ(dsf_read32(0x7FFFFC), int32_t(0xA1B2C3D4));
}

TEST_F(BoardRam, WideAccessesAtTheEndWrapInsideTheRam) {
  // Accesses the ARM7 never makes (it aligns its words) but the core's routes pass on.
  block[0] = 0x11; block[1] = 0x22; block[2] = 0x33;
  block[0x7FFFFE] = 0xEE; block[0x7FFFFF] = 0xFF;
  EXPECT_EQ(dsf_read32(0x7FFFFE), int32_t(0x2211FFEE));
  EXPECT_EQ(dsf_read32(0x7FFFFF), int32_t(0x332211FF));
  EXPECT_EQ(dsf_read16(0x7FFFFF), 0x11FF);
  dsf_write32(0x7FFFFD, 0x44332211);
  EXPECT_EQ(block[0x7FFFFD], 0x11);
  EXPECT_EQ(block[0x7FFFFF], 0x33);
  EXPECT_EQ(block[0], 0x44);
  dsf_write16(0x7FFFFF, 0x6655);
  EXPECT_EQ(block[0x7FFFFF], 0x55);
  EXPECT_EQ(block[0], 0x66);
}

TEST_F(BoardRam, UnmappedAccessesPrintTheirLineAndAnswerAllOnes) {
  struct Case {
    std::function<int32_t()> access;  // the read's result, 0 for writes
    int32_t result;
    const char *line;
  } cases[] = {
      {[] { return dsf_read8(0x808000); }, -1, "R8 @ 808000\n"},
      {[] { return dsf_read16(0x900001); }, -1, "R16 @ 900001\n"},
      {[] { return dsf_read32(0x808000); }, -1, "R32 @ 808000\n"},
      {[] { return dsf_read32(0x80000000); }, -1, "R32 @ 80000000\n"},
      {[] { return dsf_write8(0x808000, 0x12AB), 0; }, 0, "W8 ab @ 808000\n"},
      {[] { return dsf_write16(0xFFFFFFFE, 0x1CDAB), 0; }, 0, "W16 cdab @ fffffffe\n"},
      {[] { return dsf_write32(0x900000, 5), 0; }, 0, "W32 5 @ 900000\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.access(), c.result) << c.line;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
  }
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(BoardRam, BusLinesAreCappedUntilTheNextReset) {
  testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; ++i) dsf_read32(0x1000000 + 4 * i);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 33);
  EXPECT_EQ(out.substr(0, 15), "R32 @ 1000000\nR");
  EXPECT_NE(out.find("suppressed"), std::string::npos);
  dsf_bus_messages_reset();
  testing::internal::CaptureStdout();
  dsf_write8(0x900000, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "W8 1 @ 900000\n");
}

TEST(Board, WithoutASongEveryAccessAnswersAsUnmapped) {
  ASSERT_EQ(dsf_sound_ram, nullptr);
  dsf_bus_messages_reset();
  testing::internal::CaptureStdout();
  EXPECT_EQ(dsf_read32(0x10), -1);
  EXPECT_EQ(dsf_read8(0x800001), -1);
  EXPECT_EQ(dsf_read16(0x7FFFFF), -1);
  dsf_write32(0x800000, 0xC000);
  dsf_write8(0, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "R32 @ 10\nR8 @ 800001\nR16 @ 7fffff\nW32 c000 @ 800000\nW8 1 @ 0\n");
}

TEST(Board, RoutesReachTheHandlersWhileTheRowIsCurrent) {
  NEED_AS();
  Ram ram = tone_ram();
  ram.put32(0x20000, 0xCAFEBABE);
  std::vector<uint8_t> file = dsf_file(ram.image());
  ASSERT_GE(engine_detect(engine_sig('P', 'S', 'F', 0x12), "x.dsf", 1), 0);
  ASSERT_EQ(engine_current_row()->type, ENGINE_DSF);
  dsf_bus_messages_reset();
  // No song loaded: the handlers answer as unmapped.
  testing::internal::CaptureStdout();
  EXPECT_EQ(engine_read8(0x20000), -1);
  EXPECT_EQ(engine_read_opcode(0x20001), -1);
  EXPECT_EQ(engine_read32(0x20000), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "R8 @ 20000\nR8 @ 20001\nR32 @ 20000\n");

  ASSERT_EQ(engine_start(file.data(), uint32_t(file.size())), 1);
  EXPECT_EQ(engine_read32(0x20000), int32_t(0xCAFEBABE));
  EXPECT_EQ(engine_read8(0x20001), 0xBA);
  EXPECT_EQ(engine_read_opcode(0x20003), 0xCA) << "opcode fetches read the board's bytes";
  EXPECT_EQ(engine_read16(0x20002), 0xCAFE);
  engine_write8(0x20000, 0x101);
  engine_write16(0x20002, 0x12345);
  engine_write32(0x20004, 0x55667788);
  EXPECT_EQ(dsf_read32(0x20000), 0x2345BA01);
  EXPECT_EQ(dsf_read32(0x20004), 0x55667788);
  // The register window through the routes.
  engine_write32(0x800010, 0x12345678);
  EXPECT_EQ(engine_read16(0x800010), 0x5678);
  EXPECT_EQ(engine_read16(0x800012), 0x1234);
  engine_stop();
}

// The register window of the board on a started chip.
struct BoardChip : testing::Test {
  std::unique_ptr<Song> song;
  void SetUp() override {
    if (!have_arm_as()) GTEST_SKIP() << "arm-none-eabi-as is not installed";
    Ram ram;
    ram.put(0, assemble_arm("b .\n"));
    song.reset(new Song(dsf_file(ram.image())));
    ASSERT_EQ(song->started, 1);
  }
};

TEST_F(BoardChip, RegisterHalvesAndBytes) {
  dsf_write32(0x800010, 0x12345678);  // slot 0's rates word, then the stored word after it
  EXPECT_EQ(AICA_ReadReg(8), 0x5678);
  EXPECT_EQ(AICA_ReadReg(9), 0x1234);
  dsf_write8(0x800011, 0xAB);
  EXPECT_EQ(AICA_ReadReg(8), 0xAB78);
  dsf_write8(0x800012, 0xCD);
  EXPECT_EQ(AICA_ReadReg(9), 0x12CD);
  EXPECT_EQ(dsf_read32(0x800010), int32_t(0x12CDAB78));
  EXPECT_EQ(dsf_read8(0x800011), 0xAB);
  EXPECT_EQ(dsf_read8(0x800013), 0x12);
  EXPECT_EQ(dsf_read16(0x800012), 0x12CD);
  dsf_write16(0x800024, 0x10F05);
  EXPECT_EQ(AICA_ReadReg(0x12), 0x0F05);
}

TEST_F(BoardChip, TheLastRegisterHasNoUpperNeighbour) {
  // A wide access at the top of the window takes register 0x3FFF only.
  dsf_write32(0x807FFE, 0xFFFFFFFF);
  EXPECT_EQ(dsf_read32(0x807FFE), int32_t(0xFFFF0000 | AICA_ReadReg(0x3FFF)));
  EXPECT_EQ(dsf_read8(0x807FFF), AICA_ReadReg(0x3FFF) >> 8);
}

TEST_F(BoardChip, InterruptClearDropsTheFiqLine) {
  dsf_aica_irq(1);
  EXPECT_EQ(dsfarm7_state.fiq_line, 1u);
  dsf_aica_irq(0);
  EXPECT_EQ(dsfarm7_state.fiq_line, 0u);
  dsf_aica_irq(1);
  dsf_write32(0x802D04, 1);
  EXPECT_EQ(dsfarm7_state.fiq_line, 0u) << "a non-zero write of 0x2D04 drops the line";
  dsf_aica_irq(-1);
  EXPECT_EQ(dsfarm7_state.fiq_line, 0u);
}

// ---- the engine -----------------------------------------------------------------------

constexpr double kTone = 44100.0 / 64;  // 689.0625 Hz: the square's 64 samples at step 1.0

TEST(DsfEngine, ToneThroughQzrenderWithTheRows) {
  NEED_AS();
  std::string dir = qztest::temp_dir();
  std::string path = write_in(dir, "tone.dsf",
                              dsf_file(tone_ram().image(), "title=Square\ngame=Tests\nartist=Me\nyear=2026\n"
                                                           "copyright=Nobody\nlength=0:03\nfade=1.5\n"
                                                           "psfby=one\nSSFBY=two\n"));
  Rendered r = qzrender(path, 2, "-i");
  ASSERT_EQ(r.status, 0);
  ASSERT_GE(r.wav.size(), 2u * 88200);
  std::vector<int16_t> steady(r.wav.begin() + 2 * 1000, r.wav.end());
  EXPECT_EQ(max_of(steady, 0), 4096);
  EXPECT_EQ(min_of(steady, 0), -4096);
  EXPECT_EQ(max_of(steady, 1), 4096);
  EXPECT_NEAR(qztest::pitch_hz(left(steady)), kTone, 0.01);
  ASSERT_NE(r.out.find("System: "), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find("System: ")),
            "System: Sega Dreamcast (.dsf)\nName: Square\nGame: Tests\nArtist: Me\nCopyright: Nobody\n"
            "Year: 2026\nLength: 0:03\nFade: 1.5\nRipper: two\n");
}

TEST(DsfEngine, MinidsfPatchesItsLibrary) {
  NEED_AS();
  // The driver takes slot 0's pitch word from 0x8000; the library leaves it 0 (step 1.0)
  // and the MINIDSF, naming it in _lib2 alone, writes FNS 0x200 there (step 1.5).
  Writes w;
  Slot s;
  slot_regs(w, 0, s);
  w.text += "  ldr r2, =0x8000\n  ldr r1, [r2]\n  ldr r0, =0x800018\n  str r1, [r0]\n";
  w.w(0x00, s.word0(true));
  Ram lib;
  lib.put(0, assemble_arm(program(w.text + "  b .\n")));
  lib.put32(0x8000, 0);
  put_square(lib, s.sa);
  Ram patch;
  patch.put32(0x8000, 0x200);
  std::string dir = qztest::temp_dir();
  write_in(dir, "drv.dsflib", dsf_file(lib.image()));
  std::string path = write_in(dir, "song.minidsf", dsf_file(patch.image(0x8000), "_lib2=drv.dsflib\n"));
  psftest::Played r = psftest::play(path, 60);
  ASSERT_EQ(r.started, 1);
  EXPECT_NEAR(qztest::pitch_hz(left(r.audio, 2000)), 1.5 * kTone, 0.02);
  // The pair inside a zip archive: the library comes from the same archive.
  if (qztest::have_program("zip")) {
    ASSERT_EQ(qztest::run("cd '" + dir + "' && zip -q pair.zip song.minidsf drv.dsflib"), 0);
    Rendered z = qzrender(dir + "/pair.zip", 1, "-M song.minidsf");
    ASSERT_EQ(z.status, 0);
    EXPECT_NEAR(qztest::pitch_hz(left(z.wav, 2000)), 1.5 * kTone, 0.02);
  }
  // Without its library the MINIDSF does not start.
  std::remove((dir + "/drv.dsflib").c_str());
  EXPECT_EQ(psftest::play(path, 1).started, 0);
}

TEST(DsfEngine, LengthAndFadeAreExact) {
  NEED_AS();
  std::string dir = qztest::temp_dir();
  std::string path = write_in(dir, "f.dsf", dsf_file(tone_ram().image(), "length=1\nfade=1\n"));
  Rendered r = qzrender(path, 10);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.wav.size(), 2u * (88200 + 735)) << "the song ends in the block after its fade end";
  auto at = [&](size_t frame) { return std::abs(int(r.wav[2 * frame])); };
  EXPECT_EQ(at(44099), 4096);
  EXPECT_EQ(at(44100), 4096);   // gain 256
  EXPECT_EQ(at(66150), 2048);   // gain 128 halfway through the fade
  EXPECT_EQ(at(88199), 16);     // gain 1
  for (size_t f = 88200; f < 88200 + 735; ++f) ASSERT_EQ(at(f), 0) << f;
}

TEST(DsfEngine, ALengthPastTheThirtyTwoBitProductDoesNotEndEarly) {
  NEED_AS();
  // 2:42:19.155 is 9,739,155 ms: times 441 it passes 2^32.
  Song song(dsf_file(tone_ram().image(), "length=2:42:19.155\nfade=0\n"));
  ASSERT_EQ(song.started, 1);
  song_finished = 0;
  std::vector<int16_t> out;
  for (int i = 0; i < 10; ++i) out = song.gen(735);
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(max_of(out, 0), 4096);
}

TEST(DsfEngine, AnAicaTimerDrivesTheFiqThatGatesTheTone) {
  NEED_AS();
  // Timer A (prescale 7, count 212) raises the FIQ; the handler flips slot 0's direct
  // level, reloads the timer, clears the source and drops the line.
  Writes w;
  Slot s;
  slot_regs(w, 0, s);
  w.w(0x00, s.word0(true)).w(0x2890, 0x07D4).w(0x289C, 0x40);
  std::string body = w.text + "  mrs r0, cpsr\n  bic r0, r0, #0x40\n  msr cpsr_c, r0\nidle:\n  b idle\n";
  std::string fiq =
      "  ldr r8, =0x800000\n  ldr r9, [r8, #0x24]\n  eor r9, r9, #0xF00\n  str r9, [r8, #0x24]\n"
      "  ldr r10, =0x802800\n  ldr r9, =0x07D4\n  str r9, [r10, #0x90]\n"
      "  mov r9, #0x40\n  str r9, [r10, #0xA4]\n"
      "  ldr r10, =0x802D00\n  mov r9, #1\n  str r9, [r10, #4]\n  subs pc, lr, #4\n";
  Ram ram;
  ram.put(0, assemble_arm(program(body, fiq)));
  put_square(ram, s.sa);
  Song song(dsf_file(ram.image()));
  ASSERT_EQ(song.started, 1);
  std::vector<int16_t> out = song.gen(44100 * 2);
  // Runs of sound and of silence: each window of 64 frames is loud or silent.
  std::vector<size_t> edges;
  bool loud = true;
  for (size_t f = 0; f + 64 <= out.size() / 2; ++f) {
    bool now = out[2 * f] != 0 || out[2 * f + 2 * 63] != 0 || out[2 * f + 2 * 31] != 0;
    if (now != loud && (now ? out[2 * f] != 0 : std::all_of(out.begin() + 2 * f, out.begin() + 2 * (f + 64),
                                                           [](int16_t v) { return v == 0; }))) {
      edges.push_back(f);
      loud = now;
    }
  }
  // The handler reloads the timer in the slice after the sample that fired it, so the tone
  // flips every (255 - 212) * 2^7 + 1 = 5505 samples: a gate of 11,010 samples, on then off.
  ASSERT_GE(edges.size(), 12u);
  EXPECT_EQ(out[2 * edges[0]], 0) << "the first edge silences the tone";
  for (size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], 5505u) << i;
  for (size_t i = 2; i < edges.size(); i += 2) EXPECT_EQ(edges[i] - edges[i - 2], 11010u) << i;
}

TEST(DsfEngine, AFileAudibleOnlyThroughTheDsp) {
  NEED_AS();
  // Slot 0 sends the square to mixer input 0 only; step 0 multiplies it by COEF[0] (0x7FF8,
  // 4095/4096), step 1 writes the result to EFREG 0, which returns at EFSDL 15.
  Writes w;
  Slot s;
  s.disdl = 0;
  s.imxl = 15;
  w.w(0x3000, 0x7FF8).w(0x3404, 0xB000).w(0x3408, 0x0002).w(0x3418, 0x1002).w(0x3BFC, 0).w(0x2000, 0x0F00);
  slot_regs(w, 0, s);
  w.w(0x00, s.word0(true));
  Ram ram;
  ram.put(0, assemble_arm(program(w.text + "  b .\n")));
  put_square(ram, s.sa);
  Song song(dsf_file(ram.image()));
  ASSERT_EQ(song.started, 1);
  std::vector<int16_t> out = song.gen(44100);
  std::vector<int16_t> steady(out.begin() + 2000, out.end());
  EXPECT_EQ(max_of(steady, 0), 4095);
  EXPECT_EQ(min_of(steady, 0), -4095);
  EXPECT_EQ(max_of(steady, 1), 4095);
  EXPECT_NEAR(qztest::pitch_hz(left(steady)), kTone, 0.02);
}

// The decoder as the chip's documentation gives it: value and step after each code.
struct Adpcm {
  int32_t value = 0, step = 127;
  void code(int c) {
    static const int kD[16] = {1, 3, 5, 7, 9, 11, 13, 15, -1, -3, -5, -7, -9, -11, -13, -15};
    static const int kM[8] = {230, 230, 230, 230, 307, 409, 512, 614};
    value = std::clamp(value + kD[c] * step / 8, -32768, 32767);
    step = std::clamp((kM[c & 7] * step) >> 8, 127, 0x6000);
  }
};

TEST(DsfEngine, AnAdpcmSlotFollowsTheDecoderSampleForSample) {
  NEED_AS();
  constexpr int kCodes = 4000;
  Ram ram;
  std::vector<uint8_t> data(kCodes / 2);
  uint32_t seed = 12345;
  for (uint8_t &b : data) {
    seed = seed * 1103515245 + 12345;
    b = uint8_t(seed >> 16);
  }
  Slot s;
  s.pcms = 2;
  s.loop = 0;
  s.lea = kCodes - 1;
  Writes w;
  slot_regs(w, 0, s);
  w.w(0x00, s.word0(true));
  ram.put(0, assemble_arm(program(w.text + "  b .\n")));
  ram.put(s.sa, data);
  Song song(dsf_file(ram.image()));
  ASSERT_EQ(song.started, 1);
  std::vector<int16_t> out = song.gen(kCodes + 100);
  // Frame k carries the value after k codes (position k, no fraction), enveloped at unity
  // and mixed at DISDL 15: value >> 1. The loop end is judged on the next position, so the
  // last frame heard is LEA - 2.
  std::vector<int> expect(1, 0);
  Adpcm d;
  for (int k = 0; k < int(s.lea) - 2; ++k) {
    d.code((data[k / 2] >> (4 * (k & 1))) & 15);
    expect.push_back(d.value >> 1);
  }
  int matched = 0;
  for (size_t k = 8; k < expect.size(); ++k) matched += out[2 * k] == expect[k];
  EXPECT_EQ(matched, int(expect.size()) - 8);
  EXPECT_EQ(out[2 * 1000], expect[1000]);
  EXPECT_NE(out[2 * (s.lea - 2)], 0);
  EXPECT_TRUE(std::all_of(out.begin() + 2 * (s.lea - 1), out.end(), [](int16_t v) { return v == 0; }));
}

TEST(DsfEngine, RestartRestoresTheLoadedRamAndTheBeginning) {
  NEED_AS();
  // After keying the tone the driver counts in 0x9000 and scribbles over its own image.
  std::string extra = "  ldr r2, =0x9000\n  mov r3, #0\nloop:\n  add r3, r3, #1\n  str r3, [r2]\n"
                      "  str r3, [r2, #4]\n  b loop\n";
  Ram ram = tone_ram(Slot(), extra);
  ram.put32(0x9000, 0x11111111);
  std::vector<uint8_t> file = dsf_file(ram.image(), "length=0.1\nfade=0\n");
  Song song(file);
  ASSERT_EQ(song.started, 1);
  std::vector<int16_t> first = song.gen(735);
  song_finished = 0;
  for (int i = 0; i < 10 && !song_finished; ++i) song.gen(735);
  ASSERT_EQ(song_finished, 1);
  EXPECT_NE(dsf_read32(0x9000), 0x11111111);
  dsfarm7_state.r[3] = 77;
  EXPECT_EQ(dsf_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(dsf_read32(0x9000), 0x11111111);
  EXPECT_EQ(std::memcmp(dsf_sound_ram, ram.bytes.data(), ram.bytes.size()), 0);
  EXPECT_EQ(dsf_sound_ram[ram.bytes.size()], 0);
  EXPECT_EQ(dsfarm7_state.r[15], 0u);
  EXPECT_EQ(dsfarm7_state.cpsr, 0xD3u);
  EXPECT_EQ(dsfarm7_state.r[3], 77u) << "the general registers survive a reset";
  song_finished = 0;
  EXPECT_EQ(song.gen(735), first) << "a fresh chip and timing: the same first block";
  EXPECT_EQ(song_finished, 0);
}

TEST(DsfEngine, CommandsFramesAndPieces) {
  NEED_AS();
  std::vector<uint8_t> file = dsf_file(tone_ram().image());
  std::vector<int16_t> whole, pieces;
  {
    Song song(file);
    ASSERT_EQ(song.started, 1);
    for (int32_t cmd : std::vector<int32_t>{COMMAND_PREV, COMMAND_NEXT, COMMAND_HAS_PREV, COMMAND_HAS_NEXT,
                                            COMMAND_GET_MIN, COMMAND_GET_MAX, COMMAND_JUMP, 0, 99})
      EXPECT_EQ(dsf_command(cmd, 1), 0) << cmd;
    const uint32_t pc = dsfarm7_state.r[15];
    int16_t untouched[2] = {7, 7};
    EXPECT_EQ(dsf_gen(untouched, 0), 1);
    EXPECT_EQ(dsfarm7_state.r[15], pc) << "0 frames run nothing";
    EXPECT_EQ(untouched[0], 7);
    whole = song.gen(4000);  // above the 1470-frame work arrays
  }
  {
    Song song(file);
    ASSERT_EQ(song.started, 1);
    for (uint32_t n : {1000u, 1470u, 1530u}) {
      std::vector<int16_t> p = song.gen(n);
      pieces.insert(pieces.end(), p.begin(), p.end());
    }
  }
  EXPECT_EQ(whole, pieces);
  EXPECT_EQ(max_of(whole, 0), 4096);
}

TEST(DsfEngine, StartFailsCleanly) {
  NEED_AS();
  std::vector<uint8_t> good = dsf_file(tone_ram().image());
  // A damaged container: the reader's message, no start, nothing left behind.
  std::vector<uint8_t> bad = good;
  bad[20] ^= 0xFF;
  EXPECT_EQ(dsf_start(bad.data(), uint32_t(bad.size())), 0);
  EXPECT_EQ(dsf_sound_ram, nullptr);
  engine_info info{};
  EXPECT_EQ(dsf_fill_info(&info), 0);
  // Either 8 MB block missing.
  static int calls, fail_at;
  dsf_block_alloc = [](size_t size) -> void * { return ++calls == fail_at ? nullptr : std::malloc(size); };
  for (int n : {1, 2}) {
    calls = 0;
    fail_at = n;
    EXPECT_EQ(dsf_start(good.data(), uint32_t(good.size())), 0) << n;
    EXPECT_EQ(dsf_sound_ram, nullptr);
    EXPECT_EQ(dsf_fill_info(&info), 0);
  }
  dsf_block_alloc = std::malloc;
  Song song(good);
  EXPECT_EQ(song.started, 1);
}

TEST(DsfEngine, ImagesStayInsideTheRam) {
  // An image running past the end of the RAM is cut there; one loaded beyond it, and
  // programs too short to hold a load address, are ignored.
  std::vector<uint8_t> tail(4);
  psftest::put32(tail, 0, 0x7FFFFE);
  tail.insert(tail.end(), {1, 2, 3, 4, 5, 6});
  std::vector<uint8_t> f2 = dsf_file(tail);
  ASSERT_EQ(dsf_start(f2.data(), uint32_t(f2.size())), 1);
  EXPECT_EQ(dsf_sound_ram[0x7FFFFF], 2);
  EXPECT_EQ(dsf_sound_ram[0], 0);
  dsf_stop();
  for (std::vector<uint8_t> p : {std::vector<uint8_t>{0, 0, 0x80, 0, 9}, std::vector<uint8_t>{1, 2},
                                 std::vector<uint8_t>{}}) {
    std::vector<uint8_t> f = dsf_file(p);
    ASSERT_EQ(dsf_start(f.data(), uint32_t(f.size())), 1);
    std::vector<int16_t> out(2 * 100);
    EXPECT_EQ(dsf_gen(out.data(), 100), 1);
    dsf_stop();
  }
}

TEST(DsfEngine, TheArm7SelfTestPlaysTheToneWhenEveryCasePasses) {
  NEED_AS();
  // About 450 data-processing cases check themselves; the pass exit keys the tone, the fail
  // exit stays silent.
  constexpr uint32_t kPass = 0x8000, kFail = 0x8100;
  Ram ram;
  const std::vector<uint32_t> words = arm7_selftest::program(0, kPass, kFail, arm7_selftest::cases());
  for (size_t i = 0; i < words.size(); ++i) ram.put32(uint32_t(4 * i), words[i]);
  ASSERT_LT(4 * words.size(), kPass);
  Writes w;
  Slot s;
  slot_regs(w, 0, s);
  w.w(0x00, s.word0(true));
  ram.put(kPass, assemble_arm(w.text + "  b .\n"));
  ram.put(kFail, assemble_arm("  b .\n"));
  put_square(ram, s.sa);
  std::string dir = qztest::temp_dir();
  Rendered r = qzrender(write_in(dir, "selftest.dsf", dsf_file(ram.image())), 2);
  ASSERT_EQ(r.status, 0);
  ASSERT_GE(r.wav.size(), 2u * 88200);
  EXPECT_NEAR(qztest::pitch_hz(left(r.wav, 44100)), kTone, 0.01);
  EXPECT_EQ(max_of(std::vector<int16_t>(r.wav.begin() + 88200, r.wav.end()), 0), 4096);
}

// Hostile drivers: each renders 2 s in qzrender, under a memory limit, within a minute,
// printing a bounded number of lines.
TEST(DsfEngine, HostileFilesAreBounded) {
  NEED_AS();
  std::string dir = qztest::temp_dir();
  std::vector<std::pair<std::string, Ram>> files;
  {
    // 64 ADPCM slots near the end of the RAM, LSA 65535 above LEA 1, each keyed off and on
    // by turns without pause.
    Writes w;
    for (int n = 0; n < 64; ++n) {
      Slot s;
      s.pcms = 2 + (n & 1);
      s.lsa = 0xFFFF;
      s.lea = 1;
      s.sa = 0x7FFF00;
      slot_regs(w, n, s);
    }
    std::string storm = w.text +
                        "storm:\n  ldr r0, =0x800000\n  mov r5, #64\nnext:\n  ldr r1, [r0]\n"
                        "  bic r1, r1, #0x4000\n  orr r1, r1, #0x8000\n  str r1, [r0]\n"
                        "  orr r1, r1, #0x4000\n  str r1, [r0]\n  add r0, r0, #0x80\n"
                        "  subs r5, r5, #1\n  bne next\n  b storm\n";
    Ram ram;
    ram.put(0, assemble_arm(program(storm)));
    files.push_back({"storm.dsf", ram});
  }
  {
    // A jump into unmapped space: every fetch misses.
    Ram ram;
    ram.put(0, assemble_arm("  ldr pc, =0x12345678\n"));
    files.push_back({"runaway.dsf", ram});
  }
  {
    // A DSP program of 128 steps reading and writing the ring at the top of the RAM.
    Writes w;
    w.w(0x2804, 0x6FFF);
    for (int i = 0; i < 64; ++i) w.w(0x3200 + 4 * i, 0xFFFF);
    std::string body = w.text +
                       "  ldr r0, =0x803400\n  ldr r1, =0xFFFF\n  ldr r2, =0x803C00\nfill:\n"
                       "  str r1, [r0], #4\n  cmp r0, r2\n  bne fill\n  b .\n";
    Ram ram;
    ram.put(0, assemble_arm(program(body)));
    files.push_back({"dsp.dsf", ram});
  }
  for (auto &f : files) {
    ASSERT_FALSE(f.second.bytes.empty());
    std::string path = write_in(dir, f.first, dsf_file(f.second.image()));
    Rendered r = qzrender(path, 2);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << f.first << " status " << r.status;
    EXPECT_LT(std::count(r.out.begin(), r.out.end(), '\n'), 100) << f.first;
  }
}

}  // namespace
