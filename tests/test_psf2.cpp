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
#include "support/all_channels_on.h"
#include "support/audio_check.h"

using namespace psf2test;
using namespace mips;

namespace {

// Register 2108 is converted from the 48 kHz of the SPU2 to the 44.1 kHz output: 2108 * 48000 /
// 44100 = 2294, and 2294 * 16 = 36704, the step in 65536ths of a sample.
const double kA = 44100.0 * 36704 / 65536 / 56;   // pitch 2108: 441.05 Hz
// 4216 * 48000 / 44100 is cut to 4588, and 4588 * 16 = 73408, exactly double the step above.
const double kA2 = 44100.0 * 73408 / 65536 / 56;  // pitch 4216: 882.1 Hz

std::vector<uint8_t> square_bytes() { return psftest::square_blocks(); }

// "psf2.irx" that keys the square at the pitch given, then returns to the idle trap.
std::vector<uint8_t> tone_module(uint32_t pitch) {
  Module m;
  m.p.label("main");
  // square_voice takes the pitch from s1, so the register has to be loaded before its code is
  // emitted.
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
  // The calls below overwrite ra, which holds the way back to the idle trap, so it is saved on the
  // stack. tone_module makes no import calls and leaves ra alone.
  m.p << addiu(sp, sp, -16) << sw(ra, 0, sp);
  m.la(a0, "path");
  m.p << ori(a1, zero, 1);
  m.call("ioman_4");
  // The open call returns a file slot in v0, which becomes the first argument of the read.
  m.p << or_(a0, v0, zero);
  m.la(a1, "buffer");
  m.p << ori(a2, zero, 4);
  m.call("ioman_6");
  m.la(t3, "buffer");
  // The four bytes read are the pitch as a little-endian word. The nop fills the load delay slot
  // before s1 is used.
  m.p << lw(s1, 0, t3) << nop;
  square_voice(m);
  m.p << lw(ra, 0, sp) << addiu(sp, sp, 16) << jr(ra) << nop;
  m.imports("ioman", {4, 6});
  m.text("path", "qzfile:/pitch.bin");
  m.data("buffer", {0, 0, 0, 0});
  m.data("square", square_bytes());
  return m.elf();
}

// As in the PSF tests, skip is in frames and is limited to the length of the recording.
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
  // The engine is stopped before keep is overwritten, because the previous song may still refer to
  // those bytes. Tests can therefore call start() again without stopping first.
  psf2_stop();
  keep = file;
  return psf2_start(keep.data(), uint32_t(keep.size()));
}

// Renders on from the current state in calls of 735 frames, the amount the timing figures in these
// tests are based on.
std::vector<int16_t> gen(int calls) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(735 * 2);
  for (int i = 0; i < calls; ++i) {
    psf2_gen(buf.data(), 735);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

// Takes an offset into RAM, not an emulated address: word(0x30000) reads what the program sees at
// 0x80030000.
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
  // Skipping 180 * 735 frames leaves just the 181st call, which must be exact silence and not
  // merely quiet.
  EXPECT_EQ(qztest::rms(std::vector<double>(left(r.audio, 180 * 735))), 0.0);
  // The last five calls are the silent one and the final four of the 60 fade calls, where at most
  // 4/60 of the level remains. A quarter is thus a generous limit.
  std::vector<int16_t> tail(r.audio.end() - 2 * 735 * 5, r.audio.end());
  EXPECT_LT(qztest::rms(left(tail)), qztest::rms(left(r.audio, 4410)) / 4);
}

TEST(Psf2, MiniPsf2TakesItsModuleFromTheLibraryAndDataFromItsOwnFileSystemFirst) {
  std::string dir = qztest::temp_dir();
  // The library alone is a complete song at 441.05 Hz: the module opens pitch.bin by name and
  // plays what it finds there.
  write(dir, "songs.psf2lib",
        container(file_system({file("psf2.irx", file_pitch_module()), file("pitch.bin", le32(2108))}), ""));
  std::string plain = write(dir, "plain.minipsf2", container(file_system({}), "_lib=songs.psf2lib\n"));
  // The name is in capitals and still replaces the library's pitch.bin, so the lookup ignores case
  // and searches the song's own file system before the library. The module itself still comes from
  // the library.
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
  // Clearing the first byte breaks the ELF signature while the file can still be found and
  // unpacked, so the loader is what refuses it.
  std::vector<uint8_t> not_elf = tone_module(2108);
  not_elf[0] = 0;
  EXPECT_EQ(start(container(file_system({file("psf2.irx", not_elf)}), "")), 0);
  // The third argument is a program section of three bytes. It is reported with its size in
  // hexadecimal, but the song starts all the same.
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
  // Address 0 holds the trap word, and r31 points there below. When the module's main returns it
  // therefore runs into the trap and idles.
  EXPECT_EQ(word(0), psx_trap_word);
  // The argument vector starts at address 4. Its first entry points to the text "qzfile:/" at
  // address 8, and r4 and r5 hand the count and the vector to main.
  EXPECT_EQ(word(4), 0x80000008u);
  EXPECT_EQ(std::memcmp(psx_ram + 8, "qzfile:/", 8), 0);
  EXPECT_EQ(psx_ram[16], 0);
  EXPECT_EQ(mips_cpu.pc, 0x80023F00u);
  EXPECT_EQ(mips_cpu.r[29], 0x801FFFF0u);
  EXPECT_EQ(mips_cpu.r[30], 0x801FFFF0u);
  EXPECT_EQ(mips_cpu.r[31], 0x80000000u);
  EXPECT_EQ(mips_cpu.r[4], 2u);
  EXPECT_EQ(mips_cpu.r[5], 0x80000004u);
  // The module's main runs as thread 0, so threads that a song creates are numbered from 1.
  EXPECT_EQ(iop_thread_count(), 1);
  EXPECT_EQ(iop_current_thread(), 0);
  for (int c : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(psf2_command(c, 0), 0);
}

TEST(Psf2, RestartReplaysSampleForSample) {
  ASSERT_EQ(start(container(file_system({file("psf2.irx", tone_module(2108))}), "")), 1);
  std::vector<int16_t> first = gen(12);
  ASSERT_EQ(psf2_command(COMMAND_RESTART, 0), 1);
  std::vector<int16_t> second = gen(12);
  // The comparison is exact, so the restart has to bring back RAM, kernel and sound state alike.
  // The level check below rules out two silent recordings.
  EXPECT_EQ(first, second);
  EXPECT_GT(qztest::rms(left(first)), 1000);
}

// ---- file systems and the loader ----

TEST(Psf2FileSystem, Lookups) {
  std::vector<uint8_t> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  // Two entries differ only in case, and the first in the directory wins, whichever spelling is
  // asked for. The file x is split into blocks of 3000 bytes: three full ones and one of 1000.
  std::vector<uint8_t> area = file_system({file("psf2.irx", {1, 2, 3}), file("PSF2.IRX", {9}),
                                           dir("lib", {file("sound.irx", {4, 5}), dir("deep", {file("x", big, 3000)})}),
                                           file("empty", {})});
  // A path ends at the first file it meets, so "psf2.irx/x" finds the file. A leading or doubled
  // slash makes an empty name and finds nothing, as does a directory. An empty file is a success
  // of length 0.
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
  // 2000 characters are far more than the 36 bytes of a name field, so the path must not be copied
  // into a buffer of that size unchecked.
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
  // An entry follows the 4-byte count and holds a 36-byte name, then the data offset at +36, the
  // size at +40 and the block size at +44. Each damage below starts from a new copy of the good
  // area.
  put32(b, 4 + 44, 0);  // block size 0 with a size
  EXPECT_EQ(lookup(b), -1);
  b = area;
  put32(b, 4 + 36, 0xFFFFFFF0u);  // data outside the area
  EXPECT_EQ(lookup(b), -1);
  b = area;
  put32(b, 0, 1000);  // entries past the end
  // Renames the one real entry so that it no longer matches. The search then has to go on to the
  // entries that the count of 1000 promises but the area does not hold.
  put32(b, 4, 0x62626262);
  EXPECT_EQ(lookup(b), -1);
  b = area;
  // Rounding up adds block size minus one: 0xFFFFFFFF + 1 wraps to 0 in 32 bits and would give a
  // file of no blocks.
  put32(b, 4 + 40, 0xFFFFFFFFu);  // a size whose block count overflows 32 bits
  put32(b, 4 + 44, 2);
  EXPECT_EQ(lookup(b), -1);
  b = area;
  b.back() ^= 0xFF;  // a broken stream
  testing::internal::CaptureStdout();
  EXPECT_EQ(lookup(b), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Decompress fail: "), std::string::npos);
  b = area;
  // Fills all 36 bytes of the name, so a plain string comparison would run on into the offset
  // field.
  std::memset(&b[4], 'n', 36);  // a name without a terminator
  EXPECT_EQ(lookup(b), -1);
}

TEST(Psf2Loader, PlacesAndRelocates) {
  std::memset(psx_ram, 0, kPsxRamSize);
  // HI16 immediate 1 and LO16 immediate 0x8000 at A = 0x30000.
  Module m;
  m.p.label("main") << lui(t0, 1) << addiu(t0, t0, -32768) << 0x11111111u << (jal(0) | 5);
  // Each pair is an offset and a relocation type: 5 is HI16, 6 is LO16, 2 a full word and 4 a jump
  // target.
  m.relocs = {{0, 5}, {4, 6}, {8, 2}, {12, 4}};
  // The heap start is deliberately unaligned; the module is placed at the next aligned address,
  // 0x30000.
  iop_set_heap(0x2FFFD);
  uint32_t entry = psf2_load_elf(m.elf().data(), uint32_t(m.elf().size()));
  EXPECT_EQ(entry, 0x80030000u);
  // The pair encodes 0x10000 - 0x8000 = 0x8000. Moved by 0x30000 this is 0x38000, and as the low
  // half 0x8000 counts as negative, the upper half must be 4 and not 3.
  EXPECT_EQ(word(0x30000) & 0xFFFF, 4u);
  EXPECT_EQ(word(0x30004) & 0xFFFF, 0x8000u);
  EXPECT_EQ(word(0x30008), 0x11111111u + 0x30000);
  // Jump targets count words, so the base adds 0x30000 / 4 = 0xC000 to the field.
  EXPECT_EQ(word(0x3000C), jal(0) | (5 + 0x30000 / 4));
  EXPECT_EQ(iop_get_heap(), 0x30010u);
  // A bss-only tail zeroes RAM and counts in the heap.
  Module z;
  z.p.label("main") << 0x22222222u;
  // Puts garbage just behind the module's four bytes of text, inside the 16 bytes of bss, so the
  // zeroing can be seen.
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
  // The relocation type is valid but its offset lies far beyond both the section and the RAM, so
  // the loader must refuse it before touching memory.
  bad.relocs = {{0x300000, 2}};
  img = bad.elf();
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
  img = z.elf();
  // Section headers are 40 bytes long with the size at +20, so this changes the second header from
  // the end.
  put32(img, img.size() - 40 * 2 + 20, 0x100000);  // text larger than the image
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
  // Sixteen bytes of RAM are left, while the module needs 4 of text and 64 of bss.
  iop_set_heap(0x1FFFF0);
  img = z.elf("main", 64);
  EXPECT_EQ(psf2_load_elf(img.data(), uint32_t(img.size())), 0xFFFFFFFFu);
}

// ---- the kernel and the modules ----

uint32_t ram_label = 0;  // RAM offset of the 128-byte block "ram" of the last song()

// A module whose main runs body and then returns to the idle trap; extra labels after it.
std::vector<uint8_t> song(const std::function<void(Module &)> &body,
                          const std::vector<std::pair<std::string, std::vector<int>>> &imports) {
  Module m;
  m.p.label("main");
  // The body's code follows the main label directly, so it must end in its own return or loop.
  // Labels for threads, handlers and data can come after that.
  body(m);
  for (auto &i : imports) m.imports(i.first, i.second);
  m.data("ram", std::vector<uint8_t>(128, 0));
  // The module is the first one loaded, so its labels lie at the start of the heap. The value is
  // replaced by the next song() and must be read before that.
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
        // Keeps the semaphore's id in word 15 of "ram", away from the six counters, so that
        // threads 2 and 3 can load it themselves.
        p << sw(v0, 60, t0);
        // Threads are started by the numbers 1 to 3, which relies on ids being given out in order
        // of creation.
        for (int t = 1; t <= 3; ++t) {
          p << ori(a0, zero, t);
          m.call("thbase_6");
        }
        p << lw(ra, 0, sp) << addiu(sp, sp, 32) << jr(ra) << nop;
        p.label("t1");
        m.la(s0, "ram");
        p.label("t1loop");
        // s3 is counted and stored before the sleep and s2 after it. A thread resumed twice for
        // one wake-up, or at the wrong address, would break the distance of one between them.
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
          // The fixup records the index of the next word, so it must be added before the
          // placeholder for the thread's entry address is emitted.
          m.word_fixups.push_back({p.words.size(), "t" + std::to_string(t)});
          p << 0 << 0x400 << 0;
        }
        // The semaphore starts at 0 with a maximum of 1, so thread 3 blocks until thread 2 has
        // signalled.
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
    // A call can end between the two stores of a running thread, so for threads 2 and 3 the
    // counters may be equal or one apart. Thread 1 is asleep at that point and has no such
    // freedom.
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
  // The 100 microseconds are 3686 clock cycles, and a waiting thread is credited 8 cycles per
  // sample, so it wakes after 3686 / 8, rounded up to 461 samples.
  ASSERT_EQ(start(f), 1);
  gen(21);
  // 21 calls are 15435 samples, enough for 33 complete delays. The thread is then in its 34th and
  // must show the waiting state.
  EXPECT_EQ(word(ram_label), uint32_t(21 * 735 / 461));
  EXPECT_EQ(iop_thread_state(1).state, 4);
}

}  // namespace

namespace {

// A song whose module only returns: the SPU2 driven directly between gen calls.
void idle_song() {
  Module m;
  // The module loads and returns at once, so it starts no voice. This leaves an opened SPU2 whose
  // registers the tests can write themselves.
  m.p.label("main") << jr(ra) << nop;
  ASSERT_EQ(start(container(file_system({file("psf2.irx", m.elf())}), "")), 1);
}

// Service results of a module: each call's v0 goes to the next word of "ram".
struct Calls {
  Module &m;
  // Counts when the code is emitted, not when it runs: the position of a call in the source
  // decides its result word, and a call in an emulated loop would overwrite the same word.
  int n = 0;
  void operator()(const std::string &stub) {
    m.call(stub);
    // t9 serves as the pointer so that v0 and the argument registers are still unchanged when the
    // result is stored.
    m.la(t9, "ram");
    m.p << sw(v0, 4 * n++, t9);
  }
};

// Index i is the i-th service called through Calls since the last song() or hand-set ram_label.
uint32_t result(int i) { return word(ram_label + 4 * i); }

}  // namespace

TEST(Psf2Kernel, SemaphoresFlagsTimeAndSuspension) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << addiu(sp, sp, -32) << sw(ra, 0, sp);
        Calls c{m};
        m.la(a0, "sema");
        c("thsemap_4");                               // 0: semaphore 0
        // The semaphore has a maximum of 1 and starts at 0. The first signal fills it, and the
        // second is refused with -420.
        p << or_(a0, zero, zero);
        c("thsemap_7");                               // 1: 0
        p << or_(a0, zero, zero);
        c("thsemap_7");                               // 2: -420
        m.la(a0, "flag");
        c("thevent_4");                               // 3: flag 1
        p << ori(a0, zero, 1) << ori(a1, zero, 3);
        c("thevent_10");                              // 4: 0, bit 0 is set
        // The first suspension returns 0. The second finds interrupts already suspended and
        // returns -102, and one resume is then enough.
        c("intrman_17");                              // 5: 0
        c("intrman_17");                              // 6: -102
        c("intrman_18");                              // 7: 0
        p.li(a0, 1000000);
        m.la(a1, "ticks");
        c("thbase_39");                               // 8: 0
        m.la(a0, "ticks");
        m.la(a1, "secs");
        m.la(a2, "usecs");
        // Called through m.call, so it takes no result word and the numbering below goes on with
        // 9.
        m.call("thbase_40");
        c("thbase_20");                               // 9: thread 0
        p << ori(a1, zero, 16);
        c("timrman_4");                               // 10: timer 1 (with the 16-bit message)
        p << ori(a0, zero, 99);
        c("timrman_10");                              // 11: -1, no such timer
        // The timer period of 8360 clock ticks is 10 samples at about 836 ticks each. The 5 in a3
        // is passed to the handler as its argument.
        p << ori(a0, zero, 1) << ori(a1, zero, 8360);
        m.la(a2, "handler");
        p << ori(a3, zero, 5);
        c("timrman_20");                              // 12: 0
        p << ori(a0, zero, 1);
        c("timrman_23");                              // 13: 0
        // 0x3FF1 bytes are rounded up to 0x4000. The free space reported next must be what lies
        // behind that block, which the formula on result 15 repeats.
        p << ori(a1, zero, 0x3FF1);
        c("sysmem_4");                                // 14: a block
        c("sysmem_7");                                // 15: room left
        p.li(a1, 0x10FFF1);
        c("sysmem_4");                                // 16: 0x60000 (with the message)
        p.li(a1, 0x7FFFFFF0);
        c("sysmem_4");                                // 17: 0, past the end of RAM
        p << lw(ra, 0, sp) << addiu(sp, sp, 32) << jr(ra) << nop;
        // Timer handler: counts its calls and the argument.
        p.label("handler");
        m.la(t0, "ram");
        // Adds its argument to word 31, the last of the 128 bytes, which is clear of the numbered
        // results.
        p << lw(t1, 124, t0) << nop << addu(t1, t1, a0) << sw(t1, 124, t0) << jr(ra) << nop;
        p.label("sema") << 0 << 0 << 0 << 1;
        p.label("flag") << 0 << 1 << 0;
        p.label("ticks") << 0 << 0;
        p.label("secs") << 0;
        p.label("usecs") << 7;
      },
      {{"thbase", {20, 39, 40}}, {"thsemap", {4, 7}}, {"thevent", {4, 10}}, {"intrman", {17, 18}},
       {"timrman", {4, 10, 20, 23}}, {"sysmem", {4, 7}}});
  // Main runs during gen and not during the start, so the capture has to cover both calls.
  testing::internal::CaptureStdout();
  ASSERT_EQ(start(f), 1);
  gen(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("IOP: AllocHardTimer doesn't support 16-bit timers!\n"), std::string::npos);
  EXPECT_NE(out.find("SH Hack: was "), std::string::npos);
  uint32_t expect[] = {0, 0, uint32_t(-420), 1, 0, 0, uint32_t(-102), 0, 0, 0, 1, 0xFFFFFFFFu, 0, 0};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(result(i), expect[i]) << i;
  EXPECT_EQ(result(16), 0x60000u);
  EXPECT_EQ(result(17), 0u);
  EXPECT_EQ(result(15), 0x200000u - (result(14) + 0x3FF1 + 15) / 16 * 16);
  // The handler ran every 10 samples with argument 5: 73 runs in the first call.
  EXPECT_EQ(word(ram_label + 124), 73u * 5);
}

TEST(Psf2Kernel, ClockConversions) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << addiu(sp, sp, -16) << sw(ra, 0, sp);
        // The IOP clock is 36.864 MHz, so one million microseconds become 36864000 ticks, stored
        // as a 64-bit value with the low word first.
        p.li(a0, 1000000);
        m.la(a1, "ram");
        m.call("thbase_39");
        m.la(a0, "t");
        m.la(a1, "ram");
        // The seconds go to word 2 and the microseconds to word 3, behind the 64-bit result of the
        // first conversion.
        p << addiu(a1, a1, 8);
        m.la(a2, "ram");
        p << addiu(a2, a2, 12);
        m.call("thbase_40");
        p << lw(ra, 0, sp) << addiu(sp, sp, 16) << jr(ra) << nop;
        // Three seconds of ticks plus 36864, which is one millisecond, so the answer must be 3 and
        // 1000.
        p.label("t") << 36864000u * 3 + 36864 << 0;
      },
      {{"thbase", {39, 40}}});
  ASSERT_EQ(start(f), 1);
  gen(1);
  EXPECT_EQ(result(0), 36864000u);
  EXPECT_EQ(result(1), 0u);
  EXPECT_EQ(result(2), 3u);
  EXPECT_EQ(result(3), 1000u);
}

TEST(Psf2Modules, DispatcherLibrariesModloadAndFiles) {
  Module sub;
  // Stores its argument count and the first three argument pointers at the fixed addresses 0x200
  // to 0x20C, where the test reads them. The return value 55 is set in the delay slot of the jump.
  sub.p.label("main") << sw(a0, 0x200, zero) << lw(t0, 0, a1) << nop << sw(t0, 0x204, zero)
                      << lw(t0, 4, a1) << nop << sw(t0, 0x208, zero) << lw(t0, 8, a1) << nop
                      << sw(t0, 0x20C, zero) << jr(ra) << ori(v0, zero, 55);
  Module m;
  m.p.label("main");
  Program &p = m.p;
  p << addiu(sp, sp, -32) << sw(ra, 0, sp);
  Calls c{m};
  m.la(a0, "exports");
  c("loadcore_6");                 // 0: 0
  // Import numbers count from 0, so number 3 is the fourth entry of the export table. That is why
  // the table below lists f3 four times.
  c("mylib_3");                    // 1: 77 from the library
  // Module names are matched with their case, so this call is not handled. v0 is left alone and
  // still holds the 77 of the call before.
  c("THBASE_20");                  // 2: unchanged (v0 of the library call)
  m.la(a0, "subpath");
  // The argument block is 5 bytes long: "a" and "bc" with their terminators. The new module sees
  // them as arguments 1 and 2, behind its path.
  p << ori(a1, zero, 5);
  m.la(a2, "block");
  c("modload_7");                  // 3: 55 from the module's entry
  m.la(a0, "datapath");
  c("ioman_4");                    // 4: slot 0
  p << or_(a0, zero, zero);
  m.la(a1, "buf");
  p << ori(a2, zero, 3);
  c("ioman_6");                    // 5: 3 bytes
  // After the 3-byte read the position is 3. One step on from there would reach the end at 4,
  // which this mode refuses, while an absolute seek to 4 is accepted.
  p << or_(a0, zero, zero) << ori(a1, zero, 1) << ori(a2, zero, 1);
  c("ioman_8");                    // 6: whence 1 to the end: refused, 3
  p << or_(a0, zero, zero) << ori(a1, zero, 4) << or_(a2, zero, zero);
  c("ioman_8");                    // 7: whence 0 to the end: 4
  p << or_(a0, zero, zero);
  m.la(a1, "buf");
  p << ori(a2, zero, 3);
  c("ioman_6");                    // 8: at the end: 0
  // The device prefix is cut with one character after the colon, whether or not it is a slash.
  // Here that takes the p, and "sf2.irx" does not exist.
  m.la(a0, "missing");
  c("ioman_4");                    // 9: -1 (sf2.irx)
  p << ori(a0, zero, 40);
  c("ioman_6");                    // 10: -1, no such slot
  p << lw(ra, 0, sp) << addiu(sp, sp, 32) << jr(ra) << nop;
  p.label("f3") << jr(ra) << ori(v0, zero, 77);
  m.exports("exports", "mylib", {"f3", "f3", "f3", "f3"});
  m.imports("loadcore", {6});
  m.imports("mylib", {3});
  m.imports("THBASE", {20});
  m.imports("modload", {7});
  m.imports("ioman", {4, 6, 8});
  m.text("subpath", "qzfile:/sub.irx");
  m.data("block", {'a', 0, 'b', 'c', 0, 0, 0, 0});
  m.text("datapath", "host0:/data.bin");
  m.text("missing", "host0:psf2.irx");
  m.data("buf", {0, 0, 0, 0});
  m.data("ram", std::vector<uint8_t>(64, 0));
  // This module is built without song(), so ram_label has to be set by hand before result() can be
  // used.
  ram_label = kIopStartHeap + m.p.address("ram");
  uint32_t block = kIopStartHeap + m.p.address("block");
  std::vector<uint8_t> f = container(
      file_system({file("psf2.irx", m.elf()), file("sub.irx", sub.elf()), file("data.bin", {7, 8, 9, 10})}), "");
  testing::internal::CaptureStdout();
  ASSERT_EQ(start(f), 1);
  gen(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("IOP: Unhandled service 20 for module THBASE\n"), std::string::npos);
  uint32_t expect[] = {0, 77, 77, 55, 0, 3, 3, 4, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(result(i), expect[i]) << i;
  // The bytes 7, 8 and 9 read as 0x090807 in little-endian order. The mask drops the fourth byte,
  // which the 3-byte read did not ask for.
  EXPECT_EQ(word(kIopStartHeap + m.p.address("buf")) & 0xFFFFFF, 0x090807u);  // the first read
  // modload's argument vector: three entries, the path and the two texts of the block.
  EXPECT_EQ(word(0x200), 3u);
  // The mask removes the segment bits, leaving the RAM offset to compare with the label.
  EXPECT_EQ(word(0x204) & 0x1FFFFF, kIopStartHeap + m.p.address("subpath"));
  EXPECT_EQ(word(0x208) & 0x1FFFFF, block);
  EXPECT_EQ(word(0x20C) & 0x1FFFFF, block + 2);
}

TEST(Psf2Modules, ManyOpensAndMissingLinkSignatures) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        // There are 32 file slots and nothing is closed, so 33 opens are one too many. The word in
        // "ram" is overwritten each time and ends up with the result of the last one.
        p << addiu(sp, sp, -16) << sw(ra, 0, sp) << ori(s1, zero, 33);
        p.label("again");
        m.la(a0, "path");
        m.call("ioman_4");
        m.la(t0, "ram");
        p << sw(v0, 0, t0) << addiu(s1, s1, -1);
        p.branch(bne(s1, zero, 0), "again") << nop;
        p << lw(ra, 0, sp) << addiu(sp, sp, 16) << jr(ra) << nop;
        m.text("path", "qzfile:/psf2.irx");
      },
      {{"ioman", {4}}});
  testing::internal::CaptureStdout();
  ASSERT_EQ(start(f), 1);
  gen(1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result(0), 0xFFFFFFFFu);
  EXPECT_NE(out.find("IOP: out of file slots!\n"), std::string::npos);
  // A trap below any import table, raised on every instruction: 32 lines, then one more.
  Module m;
  // Executes a trap instruction of the kind import stubs use, but with no table before it. The
  // loop repeats it far more often than the message may be printed.
  m.p.label("main") << addiu(zero, zero, 4);
  m.p.branch(beq(zero, zero, 0), "main") << nop;
  testing::internal::CaptureStdout();
  ASSERT_EQ(start(container(file_system({file("psf2.irx", m.elf())}), "")), 1);
  gen(1);
  out = testing::internal::GetCapturedStdout();
  size_t lines = 0, at = 0;
  while ((at = out.find("FATAL ERROR: couldn't find IOP link signature\n", at)) != std::string::npos) ++lines, ++at;
  EXPECT_EQ(lines, 32u);
  EXPECT_NE(out.find("suppressed"), std::string::npos);
}

TEST(Psf2Modules, Formatter) {
  struct Case {
    const char *format;
    std::vector<uint32_t> args;
    const char *out;
  } cases[] = {
      {"a%db", {uint32_t(-5)}, "a-5b"},
      {"%5u|%08x|%X|%c", {42, 0xBEEF, 0xABC, 'z'}, "   42|0000beef|ABC|z"},
      {"%s!", {0x80100000u}, "hello!"},
      {"%.3s", {0x100000u}, "hel"},
      {"%%%d", {1, 2}, "%2"},
      {"%n%p", {0, 0}, "%n%p"},
      {"%-5d", {3, 4}, "%-5d"},
      {"\x1b|", {}, "[ESC]|"},
      {"ab%12", {}, "ab"},
      {"%999999d", {7}, "                                                              7"},
  };
  for (const Case &c : cases) {
    std::memset(psx_ram, 0, kPsxRamSize);
    std::strcpy(reinterpret_cast<char *>(psx_ram + 0x100000), "hello");
    std::strcpy(reinterpret_cast<char *>(psx_ram + 0x1000), c.format);
    // Arguments are read from consecutive registers beginning at a2, so a case with four of them
    // reaches r9, past the usual argument registers.
    for (size_t i = 0; i < c.args.size(); ++i) mips_cpu.r[6 + i] = c.args[i];
    // Destination and format are addresses in emulated RAM. The cases also show that %% uses up an
    // argument, that unknown conversions are copied as they stand and that one cut off by the end
    // of the text is dropped.
    iop_printf(0x2000, 0x1000, MIPS_A2);
    EXPECT_STREQ(reinterpret_cast<char *>(psx_ram + 0x2000), c.out) << c.format;
  }
  // One conversion's text is at most 63 characters.
  std::memset(psx_ram + 0x100000, 'y', 100);
  std::strcpy(reinterpret_cast<char *>(psx_ram + 0x1000), "%s");
  mips_cpu.r[6] = 0x100000;
  EXPECT_EQ(iop_printf(0x2000, 0x1000, MIPS_A2), 63u);
  // Output cut at the end of RAM, terminator inside it; a text read up to the RAM end.
  std::memset(psx_ram, 'x', kPsxRamSize);
  std::strcpy(reinterpret_cast<char *>(psx_ram + 0x1000), "%s%s");
  mips_cpu.r[6] = 0x1FFFF0;
  mips_cpu.r[7] = 0x1FFFF0;
  // Eight bytes remain up to the end of RAM: seven characters and the terminator. The source text
  // has no terminator either, since RAM was filled with 'x', so reading must stop at the end as
  // well.
  EXPECT_EQ(iop_printf(0x1FFFF8, 0x1000, MIPS_A2), 7u);
  EXPECT_EQ(psx_ram[0x1FFFFF], 0);
}

TEST(Spu2, RegisterRules) {
  struct V {
    uint16_t in;
    int32_t out;
  } volumes[] = {{0x4000, 16383}, {0x3FFF, 16383}, {0x807F, 12288}, {0xA07F, 4096}, {0x907F, 0}, {0x7FFF, 0}};
  for (const V &v : volumes) EXPECT_EQ(spu2_volume(v.in), v.out) << std::hex << v.in;
  struct P {
    uint16_t in;
    int32_t converted, value;
  } pitches[] = {{0x1000, 4458, 47997}, {0x4000, 17831, 191979}, {0xFFFF, 17831, 191979}, {0, 0, 1}};
  // 0x1000 gives 4096 * 48000 / 44100 = 4458, and 4458 * 44100 / 4096 = 47997. Registers above
  // 0x3FFF are limited to it, which gives 17831, and the second value does not fall below 1.
  for (const P &p : pitches) {
    int32_t c = -1, v = -1;
    spu2_pitch(p.in, &c, &v);
    EXPECT_EQ(c, p.converted);
    EXPECT_EQ(v, p.value);
  }
  idle_song();
  const uint32_t rates[] = {4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(spu2_rate(32 + i), rates[i]);
  EXPECT_EQ(spu2_rate(31), 0u);
  for (int i = 144; i < 160; ++i) EXPECT_EQ(spu2_rate(i), 0x3FFFFFFFu);
  // An address is spread over two registers, with the upper bits at the lower register address.
  // Writing one half keeps the other, so the order of the two writes does not matter.
  spu2_write_register(0xBF90019E, 0x1234);
  spu2_write_register(0xBF90019C, 0x0005);
  EXPECT_EQ(spu2_core_state(0).irq_address, 0x51234u);
  psx_write32(0xBF90059C, 0x56780003);  // core 1: low half into the high register
  EXPECT_EQ(spu2_core_state(1).irq_address, 0x35678u);
  spu2_write_register(0xBF9002E0, 0);
  spu2_write_register(0xBF9002E2, 0x2800);
  EXPECT_EQ(spu2_core_state(0).reverb_start, 0x2800u);
  EXPECT_EQ(spu2_core_state(0).reverb_current, 0x2800u);
  // 0x2800 is the lowest reverb start that core 0 accepts; one below it reads back as 0.
  spu2_write_register(0xBF9002E2, 0x27FF);
  EXPECT_EQ(spu2_core_state(0).reverb_start, 0u);
  spu2_write_register(0xBF9006E2, 0x3000);
  EXPECT_EQ(spu2_core_state(1).reverb_start, 0x3000u);
  // Only the upper bits of the reverb end can be set. The lower 16 are taken as ones, so 0xF
  // becomes 0xFFFFF.
  spu2_write_register(0xBF90073C, 0x000F);
  EXPECT_EQ(spu2_core_state(1).reverb_end, 0xFFFFFu);
  // Pitch modulation: bit 0 of core 0 changes nothing; of core 1 it makes voice 23 a modulator.
  spu2_write_register(0xBF900180, 1);
  EXPECT_EQ(spu2_view(0).mod_mode, 0);
  spu2_write_register(0xBF900580, 1);
  EXPECT_EQ(spu2_view(23).mod_mode, 2);
  EXPECT_EQ(spu2_view(24).mod_mode, 1);
  // Key on: the envelope reads 1 until the next step.
  spu2_write_register(0xBF9001A0, 2);
  EXPECT_EQ(spu2_read_register(0xBF90001A), 1);
}

TEST(Spu2, TransfersWrapAndReadsMoveOn) {
  idle_song();
  for (int i = 0; i < 8; ++i) psx_ram[0x1000 + i] = uint8_t(0x11 * (i + 1));
  // Sets the transfer address to 0xFFFFE, two halfwords before the end of sound RAM, so that a
  // transfer of four must wrap.
  spu2_write_register(0xBF9001A8, 0xF);
  spu2_write_register(0xBF9001AA, 0xFFFE);
  // The odd source address is taken as 0x1000: the first halfword written is 0x2211, the bytes at
  // 0x1000 and 0x1001.
  spu2_dma4_write(0x1001, 4);
  EXPECT_EQ(uint16_t(spu2_ram[0xFFFFE]), 0x2211);
  EXPECT_EQ(uint16_t(spu2_ram[0xFFFFF]), 0x4433);
  EXPECT_EQ(uint16_t(spu2_ram[0]), 0x6655);
  EXPECT_EQ(uint16_t(spu2_ram[1]), 0x8877);
  EXPECT_EQ(spu2_core_state(0).transfer, 2u);
  EXPECT_EQ(spu2_core_state(0).status, 0x80);
  // Main-RAM side wraps inside the 2 MB.
  spu2_dma4_read(0x1FFFFE, 2);
  EXPECT_EQ(psx_ram[0x1FFFFE], uint8_t(spu2_ram[2]));
  // A read moves the address by its two halfwords and a further 32, unlike the write above, which
  // moved it by its length alone.
  EXPECT_EQ(spu2_core_state(0).transfer, 2u + 2 + 32);
  // A transfer address never set stays inside sound RAM.
  spu2_close();
  spu2_init();
  spu2_open();
  // After a new init the address is all ones. The first write uses its low 20 bits, 0xFFFFF, and
  // the next halfword wraps to 0, leaving the address at 1.
  EXPECT_EQ(spu2_core_state(1).transfer, 0xFFFFFFFFu);
  spu2_dma7_write(0x1000, 2);
  EXPECT_EQ(uint16_t(spu2_ram[0xFFFFF]), 0x2211);
  EXPECT_EQ(spu2_core_state(1).transfer, 1u);
}

// DMA through the bus: an upload may fill all of the 2 MB sound RAM (and no more than that
// at once), on both channels.
TEST(Spu2, BusTransfersReachAllOfSoundRam) {
  idle_song();
  for (uint32_t i = 0; i < 0x200000; i += 2) {  // every halfword tells its address
    // The multiplication scatters the values, so data copied from or to a wrong place shows up as
    // a mismatch, which a constant fill would hide.
    uint32_t v = (i * 2654435761u) >> 16;
    psx_ram[i] = uint8_t(v);
    psx_ram[i + 1] = uint8_t(v >> 8);
  }
  auto halfword = [](uint32_t byte) { return uint16_t(psx_ram[byte] | (psx_ram[byte + 1] << 8)); };
  spu2_write_register(0xBF9001A8, 0);
  spu2_write_register(0xBF9001AA, 0);
  psx_write32(0xBF8010C0, 0);
  // The two count fields multiply to 0x18000, and the transfer moves four halfwords for each unit,
  // hence 0x60000. The last one comes from byte 0xBFFFE of main RAM.
  psx_write32(0xBF8010C4, (0x1800u << 16) | 0x10);  // 0x60000 halfwords, 768 KB
  psx_write32(0xBF8010C8, 0x01000201);
  EXPECT_EQ(spu2_core_state(0).transfer, 0x60000u);
  EXPECT_EQ(uint16_t(spu2_ram[0x5FFFF]), halfword(0xBFFFE));
  EXPECT_EQ(uint16_t(spu2_ram[0x40000]), halfword(0x80000));
  // A count beyond the sound RAM moves one sound RAM's worth: back at the start address.
  spu2_write_register(0xBF9005A8, 0x2);
  spu2_write_register(0xBF9005AA, 0);
  // Source and count are written before 0x1504, where the start word goes for this channel.
  psx_write32(0xBF801500, 0x100000);
  psx_write32(0xBF801508, 0xFFFFFFFFu);
  psx_write32(0xBF801504, 0x01000201);
  EXPECT_EQ(spu2_core_state(1).transfer, 0x20000u);
  // Sound halfword 0xFFFFF is number 0xDFFFF of the transfer, taken from byte 0x100000 + 0x1BFFFE
  // = 0x2BFFFE, which wraps to 0x0BFFFE in the 2 MB of main RAM.
  EXPECT_EQ(uint16_t(spu2_ram[0xFFFFF]), halfword(0x0BFFFE));
  EXPECT_EQ(uint16_t(spu2_ram[0x1FFFF]), halfword(0x0FFFFE));  // main RAM wrapped too
}

TEST(Spu2, LengthNumbers) {
  // 10000 ms are 441000 samples, and the 2000 ms of fade add 88200, which gives 529200.
  spu2_set_length(10000, 2000);
  EXPECT_EQ(spu2_end_position(), 441000u);
  EXPECT_EQ(spu2_fade_end_position(), 529200u);
  // A length of -1 means no end. The fade end is not calculated then and keeps the value of the
  // call before.
  spu2_set_length(-1, 5000);
  EXPECT_EQ(spu2_end_position(), 0xFFFFFFFFu);
  EXPECT_EQ(spu2_fade_end_position(), 529200u);
  spu2_set_length(((2 * 60 + 42) * 60 + 19) * 1000 + 155, 0);  // 2:42:19.155
  // 9739155 * 441 is 59 more than 32 bits can count, so the product has to be formed in a wider
  // type before the division by 10.
  EXPECT_EQ(spu2_end_position(), 429496735u);
}

namespace {

// One looping block of the square at halfword 0x2000, voice 0 keyed with wet and dry on.
void key_square(uint16_t flags_second = 3) {
  std::vector<uint8_t> sq = psftest::square_blocks();
  // Blocks are 16 bytes with the flags in the second byte, so index 17 is the flag byte of the
  // second block. 3 ends and repeats the sample, 1 ends it for good.
  sq[17] = uint8_t(flags_second);
  // Sound RAM is an array of halfwords, so the 32 bytes fill 0x2000 to 0x200F, and the start
  // address written below is in the same unit.
  for (size_t i = 0; i < sq.size(); i += 2) spu2_ram[0x2000 + i / 2] = int16_t(sq[i] | (sq[i + 1] << 8));
  spu2_write_register(0xBF900000, 0x3FFF);
  spu2_write_register(0xBF900002, 0x3FFF);
  spu2_write_register(0xBF900004, 0x1000);
  spu2_write_register(0xBF900006, 0x000F);
  spu2_write_register(0xBF900008, 0x1FC0);
  spu2_write_register(0xBF9001C0, 0);
  spu2_write_register(0xBF9001C2, 0x2000);
  for (uint32_t r : {0x188u, 0x18Cu, 0x190u, 0x194u}) spu2_write_register(0xBF900000 + r, 1);
  // The key-on comes last, when volume, pitch, envelope, address and mix switches are already in
  // place.
  spu2_write_register(0xBF9001A0, 1);
}

}  // namespace

TEST(Spu2, InterruptPausesTheStep) {
  idle_song();
  key_square();
  spu2_write_register(0xBF90019A, 0x0070);  // interrupt on, bits 4 and 5 set
  spu2_write_register(0xBF90019C, 0);
  // The interrupt address 0x2004 lies in the first block, which occupies 0x2000 to 0x2007, so the
  // very first step meets it.
  spu2_write_register(0xBF90019E, 0x2004);
  spu2_async();
  EXPECT_EQ(spu2_wait_counter(), 1);
  // Of the three bits set, the interrupt clears 4 and 5 and leaves the enable bit 6.
  EXPECT_EQ(spu2_core_state(0).control, 0x0040);
  EXPECT_EQ(spu2_core_state(0).status & 0x80, 0x80);
  // The first step left the counter at 1, and 63 further ones bring it to 64 without the voice
  // moving. The step after that clears the counter and ends the pause.
  for (int i = 0; i < 63; ++i) spu2_async();
  EXPECT_EQ(spu2_wait_counter(), 64);
  spu2_async();
  EXPECT_EQ(spu2_wait_counter(), 0);
  // A gen call that gets no flush is silent.
  spu2_write_register(0xBF90019E, 0x2008);
  std::vector<int16_t> a = gen(1);
  EXPECT_EQ(qztest::rms(left(a)), 0.0);
}

TEST(Spu2, ReverbKeepsSoundingAfterTheVoiceEnds) {
  // Returns the level of the last four of six calls. The voice ends after its 56 samples, long
  // before the part measured, so whatever is heard there comes from the reverb.
  auto tail = [](bool reverb_on) {
    idle_song();
    spu2_write_register(0xBF90019A, reverb_on ? 0x80 : 0);
    key_square(1);  // the second block ends the voice
    spu2_write_register(0xBF9002E0, 0x0);
    spu2_write_register(0xBF9002E2, 0x8000);
    spu2_write_register(0xBF90033C, 0x0);  // work area 0x8000-0xFFFF
    // Splits an address over its register pair, upper bits first, as the reverb registers expect.
    auto addr = [](uint32_t off, uint32_t v) {
      spu2_write_register(0xBF900000 + off, uint16_t(v >> 16));
      spu2_write_register(0xBF900000 + off + 2, uint16_t(v));
    };
    // Gives the whole row of reverb addresses a small valid offset, after which a few are changed
    // so that delays of different length arise inside the work area.
    for (uint32_t off = 0x2E4; off <= 0x338; off += 4) addr(off, 0x100);
    for (uint32_t off : {0x2ECu, 0x2F0u, 0x30Cu, 0x310u}) addr(off, 0x400);
    addr(0x2E4, 0x40);
    addr(0x2E8, 0x60);
    spu2_write_register(0xBF900764, 0x3FFF);
    spu2_write_register(0xBF900766, 0x3FFF);
    for (uint32_t off = 0x774; off <= 0x786; off += 2) spu2_write_register(0xBF900000 + off, 0x6000);
    std::vector<int16_t> a = gen(6);
    return qztest::rms(left(a, 735 * 2));
  };
  // The dry case must be exactly 0, which proves that the voice itself leaves no tail and that the
  // sound in the second case is the reverb's.
  EXPECT_EQ(tail(false), 0.0);
  EXPECT_GT(tail(true), 10.0);
}

TEST(Psf2, HostileFilesEndInBoundedTime) {
  std::vector<uint8_t> good = container(file_system({file("psf2.irx", file_pitch_module()), file("pitch.bin", le32(2108))}), "");
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  testing::internal::CaptureStdout();
  for (int n = 0; n < 150; ++n) {
    std::vector<uint8_t> f = good;
    // Mutate the reserved area (its checksum does not cover it) and, inside it, the module.
    int changes = 1 + int(rnd() % 8);
    for (int k = 0; k < changes; ++k) {
      // Starts behind the 16-byte container header, so the signature and the section sizes stay
      // intact and the damage reaches the file system and the module.
      size_t at = 16 + rnd() % (f.size() - 16);
      f[at] = uint8_t(rnd());
    }
    if (start(f) == 1) gen(3);
  }
  testing::internal::GetCapturedStdout();
  // Module bodies of random words, run for a while.
  for (int n = 0; n < 40; ++n) {
    Module m;
    m.p.label("main");
    // rnd() yields 24 bits, so a second draw is shifted up to fill the opcode byte; without it the
    // top byte would be zero in each word.
    for (int k = 0; k < 200; ++k) m.p << uint32_t(rnd() | (rnd() << 24));
    m.imports("sysclib", {12, 13, 14, 17, 19, 23, 27, 30, 36});
    m.imports("thbase", {4, 6, 20, 24, 25, 26, 33, 34, 39, 40});
    m.imports("ioman", {4, 5, 6, 8});
    testing::internal::CaptureStdout();
    if (start(container(file_system({file("psf2.irx", m.elf())}), "")) == 1) gen(2);
    // Bounds what a single random module may print, since a loop of failing calls could otherwise
    // log without end.
    EXPECT_LT(testing::internal::GetCapturedStdout().size(), 20000u);
  }
  psf2_stop();
}

TEST(Psf2Kernel, AHandlerThatNeverReturnsIsStopped) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << ori(a1, zero, 32);
        m.call("timrman_4");
        // 836 ticks are about one sample, so the handler is entered again and again while the main
        // loop tries to count.
        p << ori(a0, zero, 1) << ori(a1, zero, 836);
        m.la(a2, "handler");
        m.call("timrman_20");
        p << ori(a0, zero, 1);
        m.call("timrman_23");
        m.la(s0, "ram");
        p.label("count") << addiu(s2, s2, 1) << sw(s2, 0, s0);
        p.branch(beq(zero, zero, 0), "count") << nop;
        // Overwrites both registers the main loop relies on, then spins. If they were not
        // restored, the count would fall back to 0 and be stored at address 0 instead of "ram".
        p.label("handler") << ori(s2, zero, 0) << ori(s0, zero, 0);
        p.label("forever");
        p.branch(beq(zero, zero, 0), "forever") << nop;
      },
      {{"timrman", {4, 20, 23}}});
  ASSERT_EQ(start(f), 1);
  gen(2);
  uint32_t a = result(0);
  gen(1);
  // The interrupted loop kept its registers and went on.
  EXPECT_GT(result(0), a);
  // The loop must also get a real share of the time, not just a few steps between handlers.
  EXPECT_GT(a, 1000u);
}

TEST(Psf2Kernel, CreationsAndALongDelay) {
  std::vector<uint8_t> f = song(
      [](Module &m) {
        Program &p = m.p;
        p << addiu(sp, sp, -16) << sw(ra, 0, sp);
        Calls c{m};
        m.la(a0, "params1");
        c("thbase_4");  // 0: 1
        m.la(a0, "params1");
        // The same parameter block is used twice and gives two separate threads with ids 1 and 2.
        c("thbase_4");  // 1: 2
        p << ori(a0, zero, 1);
        m.call("thbase_6");
        // Thread 1 has run up to its delay by now, and main is current again, so the id is 0.
        c("thbase_20");  // 2: 0, after thread 1 has blocked
        p << lw(ra, 0, sp) << addiu(sp, sp, 16) << jr(ra) << nop;
        // 15625 microseconds are exactly 576000 cycles at 36.864 MHz and still fit the 16-bit
        // immediate.
        p.label("t1") << ori(a0, zero, 15625);
        m.call("thbase_33");
        p.label("stop");
        p.branch(beq(zero, zero, 0), "stop") << nop;
        p.label("params1") << 0 << 0;
        m.word_fixups.push_back({p.words.size(), "t1"});
        p << 0 << 0x400 << 0;
      },
      {{"thbase", {4, 6, 20, 33}}});
  ASSERT_EQ(start(f), 1);
  gen(1);
  EXPECT_EQ(result(0), 1u);
  EXPECT_EQ(result(1), 2u);
  EXPECT_EQ(result(2), 0u);
  EXPECT_EQ(iop_thread_state(1).state, 4);
  // The delay began in the first sample of the call, so the other 734 have taken 8 cycles each:
  // 576000 - 5872 = 570128 remain.
  EXPECT_EQ(iop_thread_state(1).wait, 576000u - 8 * 734);
  // Thread 2 was created but not started, which is a state of its own, different from the waiting
  // state 4.
  EXPECT_EQ(iop_thread_state(2).state, 6);
  // Stacks come from the heap when a thread is created. Thread 2's 0x400 bytes are the last block,
  // so thread 1's stack ends just below it, with its pointer 16 bytes under the top.
  EXPECT_EQ(iop_thread_state(1).sp, (iop_get_heap() - 0x400 - 16) | 0x80000000u);
}
