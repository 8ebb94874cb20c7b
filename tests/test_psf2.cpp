// PSF2 and MINIPSF2 engine, its file systems and module loader, the IOP kernel and modules
// and the SPU2: file systems and modules built here, run directly or through the core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channels.h"
#include "cpu/r3000/r3000.h"
#include "eng_psf/iop.h"
#include "eng_psf/psf2.h"
#include "eng_psf/psx.h"
#include "psf2_build.h"
#include "sound/spu2/spu2.h"
#include "support/audio_check.h"

using namespace psf2test;
using namespace mips;

namespace {

struct AllChannelsOn : testing::Environment {
  void SetUp() override { channel_enable_all(); }
};
const testing::Environment *const kAllChannelsOn = testing::AddGlobalTestEnvironment(new AllChannelsOn);

const double kA = 44100.0 * 36704 / 65536 / 56;   // pitch 2108: 441.05 Hz
const double kA2 = 44100.0 * 73408 / 65536 / 56;  // pitch 4216: 882.1 Hz

std::vector<uint8_t> square_bytes() { return psftest::square_blocks(); }

// "psf2.irx" that keys the square at the pitch given, then returns to the idle trap.
std::vector<uint8_t> tone_module(uint32_t pitch) {
  Module m;
  m.p.label("main");
  m.p << ori(s1, zero, int32_t(pitch));
  square_voice(m);
  m.p << jr(ra) << nop;
  m.data("square", square_bytes());
  return m.elf();
}

// "psf2.irx" that reads its pitch from the data file "pitch.bin" through ioman.
std::vector<uint8_t> file_pitch_module() {
  Module m;
  m.p.label("main");
  m.p << addiu(sp, sp, -16) << sw(ra, 0, sp);
  m.la(a0, "path");
  m.p << ori(a1, zero, 1);
  m.call("ioman_4");
  m.p << or_(a0, v0, zero);
  m.la(a1, "buffer");
  m.p << ori(a2, zero, 4);
  m.call("ioman_6");
  m.la(t3, "buffer");
  m.p << lw(s1, 0, t3) << nop;
  square_voice(m);
  m.p << lw(ra, 0, sp) << addiu(sp, sp, 16) << jr(ra) << nop;
  m.imports("ioman", {4, 6});
  m.text("path", "qzfile:/pitch.bin");
  m.data("buffer", {0, 0, 0, 0});
  m.data("square", square_bytes());
  return m.elf();
}

std::vector<double> left(const std::vector<int16_t> &a, size_t skip = 0) {
  std::vector<double> l = qztest::channel(a, 0);
  l.erase(l.begin(), l.begin() + std::min(skip, l.size()));
  return l;
}

std::string write(const std::string &dir, const std::string &name, const std::vector<uint8_t> &b) {
  std::string path = dir + "/" + name;
  qztest::write_file(path, b);
  return path;
}

// Starts a file directly on the engine; the bytes stay alive until the next call.
int start(const std::vector<uint8_t> &file) {
  static std::vector<uint8_t> keep;
  psf2_stop();
  keep = file;
  return psf2_start(keep.data(), uint32_t(keep.size()));
}

std::vector<int16_t> gen(int calls) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(735 * 2);
  for (int i = 0; i < calls; ++i) {
    psf2_gen(buf.data(), 735);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

uint32_t word(uint32_t offset) { return psx_ram_word(offset); }

TEST(Psf2, PlaysTheModulesSquareAtItsPitch) {
  std::string dir = qztest::temp_dir();
  std::string path = write(dir, "a.psf2",
                           container(file_system({file("psf2.irx", tone_module(2108))}),
                                     "title=Square\ngame=Tests\nartist=A\nyear=2026\nlength=0:02\nfade=0:01\npsfby=one\nPSFBY=two\n"));
  psftest::Played r = psftest::play(path, 400);
  ASSERT_EQ(r.started, 1);
  EXPECT_STREQ(r.info.value[0], "Sony PlayStation 2 (.psf2)");
  EXPECT_STREQ(r.info.label[1], "Name: ");
  EXPECT_STREQ(r.info.value[1], "Square");
  EXPECT_STREQ(r.info.value[2], "Tests");
  EXPECT_STREQ(r.info.value[3], "A");
  EXPECT_STREQ(r.info.value[5], "2026");
  EXPECT_STREQ(r.info.value[6], "0:02");
  EXPECT_STREQ(r.info.value[7], "0:01");
  EXPECT_STREQ(r.info.label[8], "Ripper: ");
  EXPECT_STREQ(r.info.value[8], "two");
  EXPECT_NEAR(qztest::pitch_hz(left(r.audio, 4410)), kA, kA * 0.001);
  EXPECT_GT(qztest::rms(left(r.audio, 4410)), 1000);
  // Two seconds and one of fade fill 180 calls; the next one ends the song in silence.
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.calls, 181);
  EXPECT_EQ(qztest::rms(std::vector<double>(left(r.audio, 180 * 735))), 0.0);
  std::vector<int16_t> tail(r.audio.end() - 2 * 735 * 5, r.audio.end());
  EXPECT_LT(qztest::rms(left(tail)), qztest::rms(left(r.audio, 4410)) / 4);
}

TEST(Psf2, MiniPsf2TakesItsModuleFromTheLibraryAndDataFromItsOwnFileSystemFirst) {
  std::string dir = qztest::temp_dir();
  write(dir, "songs.psf2lib",
        container(file_system({file("psf2.irx", file_pitch_module()), file("pitch.bin", le32(2108))}), ""));
  std::string plain = write(dir, "plain.minipsf2", container(file_system({}), "_lib=songs.psf2lib\n"));
  std::string over = write(dir, "over.minipsf2",
                           container(file_system({file("PITCH.BIN", le32(4216))}), "_lib=songs.psf2lib\n"));
  psftest::Played a = psftest::play(plain, 20);
  ASSERT_EQ(a.started, 1);
  EXPECT_NEAR(qztest::pitch_hz(left(a.audio, 4410)), kA, kA * 0.001);
  psftest::Played b = psftest::play(over, 20);
  ASSERT_EQ(b.started, 1);
  EXPECT_NEAR(qztest::pitch_hz(left(b.audio, 4410)), kA2, kA2 * 0.001);
  // A library that is not there fails the start.
  std::string lost = write(dir, "lost.minipsf2", container(file_system({}), "_lib=nothere.psf2lib\n"));
  EXPECT_EQ(psftest::play(lost, 1).started, 0);
}

TEST(Psf2, StartFailuresAndTheProgramSectionMessage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(start(container(file_system({file("other.irx", tone_module(2108))}), "")), 0);
  std::vector<uint8_t> not_elf = tone_module(2108);
  not_elf[0] = 0;
  EXPECT_EQ(start(container(file_system({file("psf2.irx", not_elf)}), "")), 0);
  EXPECT_EQ(start(container(file_system({file("psf2.irx", tone_module(2108))}), "", {1, 2, 3})), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Not an ELF file"), std::string::npos);
  EXPECT_NE(out.find("ERROR: PSF2 can't have a program section!  ps 00000003\n"), std::string::npos);
  engine_info info{};
  EXPECT_EQ(psf2_fill_info(&info), 1);
  psf2_stop();
  EXPECT_EQ(psf2_fill_info(&info), 0);
}

TEST(Psf2, StartPreparesRamAndRegisters) {
  ASSERT_EQ(start(container(file_system({file("psf2.irx", tone_module(2108))}), "")), 1);
  EXPECT_EQ(word(0), psx_trap_word);
  EXPECT_EQ(word(4), 0x80000008u);
  EXPECT_EQ(std::memcmp(psx_ram + 8, "qzfile:/", 8), 0);
  EXPECT_EQ(psx_ram[16], 0);
  EXPECT_EQ(mips_cpu.pc, 0x80023F00u);
  EXPECT_EQ(mips_cpu.r[29], 0x801FFFF0u);
  EXPECT_EQ(mips_cpu.r[30], 0x801FFFF0u);
  EXPECT_EQ(mips_cpu.r[31], 0x80000000u);
  EXPECT_EQ(mips_cpu.r[4], 2u);
  EXPECT_EQ(mips_cpu.r[5], 0x80000004u);
  EXPECT_EQ(iop_thread_count(), 1);
  EXPECT_EQ(iop_current_thread(), 0);
  for (int c : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(psf2_command(c, 0), 0);
}

TEST(Psf2, RestartReplaysSampleForSample) {
  ASSERT_EQ(start(container(file_system({file("psf2.irx", tone_module(2108))}), "")), 1);
  std::vector<int16_t> first = gen(12);
  ASSERT_EQ(psf2_command(COMMAND_RESTART, 0), 1);
  std::vector<int16_t> second = gen(12);
  EXPECT_EQ(first, second);
  EXPECT_GT(qztest::rms(left(first)), 1000);
}

// ---- file systems and the loader ----

TEST(Psf2FileSystem, Lookups) {
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  std::vector<uint8_t> area = file_system({file("psf2.irx", {1, 2, 3}), file("PSF2.IRX", {9}),
                                           dir("lib", {file("sound.irx", {4, 5}), dir("deep", {file("x", big, 3000)})}),
                                           file("empty", {})});
  struct Case {
    const char *path;
    int32_t result;
    uint8_t first;
  } cases[] = {
      {"psf2.irx", 3, 1},       {"PSF2.irx", 3, 1},         {"psf2.irx/x", 3, 1},
      {"lib/sound.irx", 2, 4},  {"lib\\sound.irx", 2, 4},   {"LIB/SOUND.IRX", 2, 4},
      {"lib/deep/x", 10000, 0}, {"/psf2.irx", -1, 0},       {"lib//sound.irx", -1, 0},
      {"lib", -1, 0},           {"missing", -1, 0},         {"empty", 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> out(20000, 0xEE);
    int32_t r = psf2_fs_lookup(area.data(), uint32_t(area.size()), c.path, out.data(), uint32_t(out.size()));
    EXPECT_EQ(r, c.result) << c.path;
    if (r > 0) {
      EXPECT_EQ(out[0], c.first) << c.path;
    }
  }
  std::vector<uint8_t> out(20000);
  ASSERT_EQ(psf2_fs_lookup(area.data(), uint32_t(area.size()), "lib/deep/x", out.data(), 20000), 10000);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), out.begin()));
  // Larger than the caller's buffer: missing.
  EXPECT_EQ(psf2_fs_lookup(area.data(), uint32_t(area.size()), "lib/deep/x", out.data(), 9999), -1);
  // Empty directories: count 0 and a count with the top bit set.
  std::vector<uint8_t> none = le32(0), negative = le32(0x80000001u);
  EXPECT_EQ(psf2_fs_lookup(none.data(), 4, "a", out.data(), 10), -1);
  EXPECT_EQ(psf2_fs_lookup(negative.data(), 4, "a", out.data(), 10), -1);
  // A very long path.
  std::string longpath(2000, 'a');
  EXPECT_EQ(psf2_fs_lookup(area.data(), uint32_t(area.size()), longpath.c_str(), out.data(), 10), -1);
}

TEST(Psf2FileSystem, BadEntriesAndBlocksAreMissingFiles) {
  std::vector<uint8_t> area = file_system({file("a", {1, 2, 3, 4})});
  std::vector<uint8_t> out(100);
  auto lookup = [&](const std::vector<uint8_t> &b) {
    return psf2_fs_lookup(b.data(), uint32_t(b.size()), "a", out.data(), 100);
  };
  ASSERT_EQ(lookup(area), 4);
  std::vector<uint8_t> b = area;
  put32(b, 4 + 44, 0);  // block size 0 with a size
  EXPECT_EQ(lookup(b), -1);
  b = area;
  put32(b, 4 + 36, 0xFFFFFFF0u);  // data outside the area
  EXPECT_EQ(lookup(b), -1);
  b = area;
  put32(b, 0, 1000);  // entries past the end
  put32(b, 4, 0x62626262);
  EXPECT_EQ(lookup(b), -1);
  b = area;
  put32(b, 4 + 40, 0xFFFFFFFFu);  // a size whose block count overflows 32 bits
  put32(b, 4 + 44, 2);
  EXPECT_EQ(lookup(b), -1);
  b = area;
  b.back() ^= 0xFF;  // a broken stream
  testing::internal::CaptureStdout();
  EXPECT_EQ(lookup(b), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Decompress fail: "), std::string::npos);
  b = area;
  std::memset(&b[4], 'n', 36);  // a name without a terminator
  EXPECT_EQ(lookup(b), -1);
}

TEST(Psf2Loader, PlacesAndRelocates) {
  std::memset(psx_ram, 0, kPsxRamSize);
  // HI16 immediate 1 and LO16 immediate 0x8000 at A = 0x30000.
  Module m;
  m.p.label("main") << lui(t0, 1) << addiu(t0, t0, -32768) << 0x11111111u << (jal(0) | 5);
  m.relocs = {{0, 5}, {4, 6}, {8, 2}, {12, 4}};
  iop_set_heap(0x2FFFD);
  uint32_t entry = psf2_load_elf(m.elf().data(), uint32_t(m.elf().size()));
  EXPECT_EQ(entry, 0x80030000u);
  EXPECT_EQ(word(0x30000) & 0xFFFF, 4u);
  EXPECT_EQ(word(0x30004) & 0xFFFF, 0x8000u);
  EXPECT_EQ(word(0x30008), 0x11111111u + 0x30000);
  EXPECT_EQ(word(0x3000C), jal(0) | (5 + 0x30000 / 4));
  EXPECT_EQ(iop_get_heap(), 0x30010u);
  // A bss-only tail zeroes RAM and counts in the heap.
  Module z;
  z.p.label("main") << 0x22222222u;
  psx_ram_set_word(0x30014, 0xFFFFFFFFu);
  std::vector<uint8_t> img = z.elf("main", 16);
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0x80030010u);
  EXPECT_EQ(word(0x30014), 0u);
  EXPECT_EQ(iop_get_heap(), 0x30010u + 4 + 16);
  // Unknown relocation types, and sections outside the image or RAM.
  testing::internal::CaptureStdout();
  Module bad;
  bad.p.label("main") << 0u;
  bad.relocs = {{0, 7}};
  img = bad.elf();
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("FATAL: Unknown MIPS ELF relocation!"), std::string::npos);
  bad.relocs = {{0x300000, 2}};
  img = bad.elf();
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
  img = z.elf();
  put32(img, img.size() - 40 * 2 + 20, 0x100000);  // text larger than the image
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
  iop_set_heap(0x1FFFF0);
  img = z.elf("main", 64);
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
}

// ---- the kernel and the modules ----

uint32_t ram_label = 0;  // RAM offset of the 64-byte block "ram" of the last song()

// A module whose main runs body and then returns to the idle trap; extra labels after it.
std::vector<uint8_t> song(const std::function<void(Module &)> &body,
                          const std::vector<std::pair<std::string, std::vector<int>>> &imports) {
  Module m;
  m.p.label("main");
  body(m);
  for (auto &i : imports) m.imports(i.first, i.second);
  m.data("ram", std::vector<uint8_t>(64, 0));
  ram_label = kIopStartHeap + m.p.address("ram");
  return container(file_system({file("psf2.irx", m.elf())}), "");
}

TEST(Psf2Kernel, ABlockedThreadResumesOncePerWakeUp) {
  // Thread 1: s3 += 1 (B), delay, s2 += 1 (A) at the return address: B == A + 1 while
  // it sleeps.
  // Thread 2 spins signalling a semaphore that thread 3 waits on: 3 runs at the
  // reschedule, 2 is loaded inside 3's wait.
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << addiu(sp, sp, -32) << sw(ra, 0, sp);
        m.la(a0, "params1");
        m.call("thbase_4");
        p << sw(v0, 4, sp);
        m.la(a0, "params2");
        m.call("thbase_4");
        m.la(a0, "params3");
        m.call("thbase_4");
        m.la(a0, "sema");
        m.call("thsemap_4");
        m.la(t0, "ram");
        p << sw(v0, 60, t0);
        for (int t = 1; t <= 3; ++t) {
          p << ori(a0, zero, t);
          m.call("thbase_6");
        }
        p << lw(ra, 0, sp) << addiu(sp, sp, 32) << jr(ra) << nop;
        p.label("t1");
        m.la(s0, "ram");
        p.label("t1loop");
        p << addiu(s3, s3, 1) << sw(s3, 4, s0) << ori(a0, zero, 100);
        m.call("thbase_33");
        p << addiu(s2, s2, 1) << sw(s2, 0, s0);
        p.branch(beq(zero, zero, 0), "t1loop") << nop;
        p.label("t2");
        m.la(s0, "ram");
        p.label("t2loop");
        p << addiu(s3, s3, 1) << sw(s3, 12, s0) << lw(a0, 60, s0) << nop;
        m.call("thsemap_7");
        p << addiu(s2, s2, 1) << sw(s2, 8, s0);
        p.branch(beq(zero, zero, 0), "t2loop") << nop;
        p.label("t3");
        m.la(s0, "ram");
        p.label("t3loop");
        p << addiu(s3, s3, 1) << sw(s3, 20, s0) << lw(a0, 60, s0) << nop;
        m.call("thsemap_8");
        p << addiu(s2, s2, 1) << sw(s2, 16, s0);
        p.branch(beq(zero, zero, 0), "t3loop") << nop;
        for (int t = 1; t <= 3; ++t) {
          p.label("params" + std::to_string(t)) << 0 << 0;
          m.word_fixups.push_back({p.words.size(), "t" + std::to_string(t)});
          p << 0 << 0x400 << 0;
        }
        p.label("sema") << 0 << 0 << 0 << 1;
      },
      {{"thbase", {4, 6, 33}}, {"thsemap", {4, 7, 8}}});
  ASSERT_EQ(start(f), 1);
  gen(1);
  EXPECT_EQ(iop_thread_count(), 4);
  uint32_t ram = ram_label;
  for (int calls = 0; calls < 20; ++calls) {
    gen(1);
    uint32_t a1 = word(ram), b1 = word(ram + 4), a2 = word(ram + 8), b2 = word(ram + 12),
             a3 = word(ram + 16), b3 = word(ram + 20);
    EXPECT_EQ(b1, a1 + 1) << calls;
    EXPECT_TRUE(b2 == a2 || b2 == a2 + 1) << calls;
    EXPECT_TRUE(b3 == a3 || b3 == a3 + 1) << calls;
  }
  EXPECT_GE(word(ram), 15u);
  EXPECT_GE(word(ram + 16), 20u);
}

TEST(Psf2Kernel, ADelayedThreadWakesEvery461Samples) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << addiu(sp, sp, -32) << sw(ra, 0, sp);
        m.la(a0, "params1");
        m.call("thbase_4");
        p << sw(v0, 4, sp) << or_(a0, v0, zero);
        m.call("thbase_6");
        p << lw(ra, 0, sp) << addiu(sp, sp, 32) << jr(ra) << nop;
        p.label("t1");
        m.la(s0, "ram");
        p.label("t1loop");
        p << ori(a0, zero, 100);
        m.call("thbase_33");
        p << addiu(s2, s2, 1) << sw(s2, 0, s0);
        p.branch(beq(zero, zero, 0), "t1loop") << nop;
        p.label("params1") << 0 << 0;
        m.word_fixups.push_back({p.words.size(), "t1"});
        p << 0 << 0x400 << 0;
      },
      {{"thbase", {4, 6, 33}}});
  ASSERT_EQ(start(f), 1);
  gen(21);
  EXPECT_EQ(word(ram_label), uint32_t(21 * 735 / 461));
  EXPECT_EQ(iop_thread_state(1).state, 4);
}

}  // namespace
