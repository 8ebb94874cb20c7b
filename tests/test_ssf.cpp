// Saturn music: the song code shared by the one-image PSF-family engines (timing, fade,
// ripper, bounded image copies) and the SSF engine played through the core with SSF and
// MINISSF files built here (68000 code assembled at test time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eng_ssf/ssf.h"
#include "eng_ssf/ssf_board.h"
#include "engine.h"
#include "list.h"
#include "m68k_asm.h"
#include "m68k_ssf_selfcheck.h"
#include "psf_build.h"
#include "qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "tavolen_song.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A tag record with the given length and fade texts, owned by the song.
void set_times(tavolen_song *song, const char *length, const char *fade) {
  tavolen_song_release(song);
  song->tags = static_cast<tavolen_tags *>(std::calloc(1, sizeof(tavolen_tags)));
  std::snprintf(song->tags->length, 256, "%s", length);
  std::snprintf(song->tags->fade, 256, "%s", fade);
}

TEST(TavolenSong, EndAndFadeFramesInSixtyFourBits) {
  struct Case {
    const char *length, *fade;
    uint32_t end, fade_end;
  } cases[] = {
      {"1", "1", 44100, 88200},
      {"10", "2", 441000, 529200},
      {"1", "n/a", 44100, 44100},
      {"n/a", "5", 0xFFFFFFFF, 0xFFFFFFFF},     // no length: endless
      {"0", "5", 0xFFFFFFFF, 0xFFFFFFFF},
      {"2:42:19.155", "0", 429496735, 429496735},  // 9,739,155 ms; 32-bit products end at 5
      {"1000:00:00", "10", 0xFFFFFFFE, 0xFFFFFFFE},  // saturated below the endless mark
      {"2000000:00:00", "0", 0xFFFFFFFF, 0xFFFFFFFF},  // past 0xFFFFFFFF ms: endless
  };
  for (const Case &c : cases) {
    tavolen_song song;
    set_times(&song, c.length, c.fade);
    song.position = 1234;
    tavolen_song_timing(&song);
    EXPECT_EQ(song.end_frame, c.end) << c.length;
    EXPECT_EQ(song.fade_end_frame, c.fade_end) << c.length;
    EXPECT_EQ(song.position, 0u);
    tavolen_song_release(&song);
    EXPECT_EQ(song.tags, nullptr);
  }
}

// Fades `frames` frames of a constant level starting at position pos; returns the left
// samples and leaves song_finished as the fade set it.
std::vector<int16_t> fade_run(tavolen_song *song, uint32_t pos, uint32_t frames, int16_t level) {
  song->position = pos;
  std::vector<int16_t> l(frames, level), r(frames, level), out(2 * frames), left;
  song_finished = 0;
  tavolen_song_fade(song, l.data(), r.data(), out.data(), frames);
  for (uint32_t i = 0; i < frames; i++) {
    EXPECT_EQ(out[2 * i + 1], out[2 * i]) << i;  // both sides get the same gain
    left.push_back(out[2 * i]);
  }
  return left;
}

TEST(TavolenSong, LinearFadeAndTheEnd) {
  tavolen_song song;
  set_times(&song, "1", "1");
  tavolen_song_timing(&song);
  // Full level up to the end frame, half at 66,150, silence and the end from 88,200.
  EXPECT_EQ(fade_run(&song, 44099, 2, 8192), (std::vector<int16_t>{8192, 8192}));
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(fade_run(&song, 66150, 1, 8192)[0], 4096);
  EXPECT_EQ(fade_run(&song, 66150, 1, -8192)[0], -4096);  // sign kept
  EXPECT_EQ(fade_run(&song, 66150, 1, -3)[0], -2);        // an arithmetic shift
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(fade_run(&song, 88199, 3, 8192), (std::vector<int16_t>{32, 0, 0}));
  EXPECT_EQ(song_finished, 1);
  EXPECT_EQ(song.position, 88200u);  // an ended song's position stays

  // Without a fade the song is silent and ended from its end frame on.
  set_times(&song, "1", "0");
  tavolen_song_timing(&song);
  EXPECT_EQ(fade_run(&song, 44099, 2, 8192), (std::vector<int16_t>{8192, 0}));
  EXPECT_EQ(song_finished, 1);

  // A fade over 400 s: the gain's product needs 64 bits (it would jump back to full level).
  song.end_frame = 1000;
  song.fade_end_frame = 1000 + 400 * 44100;
  EXPECT_EQ(fade_run(&song, 1000 + 390 * 44100, 1, 10000)[0], 10000 * 7 >> 8);
  EXPECT_EQ(song_finished, 0);

  // An endless song's position stops short of the endless mark and never ends.
  song.end_frame = song.fade_end_frame = 0xFFFFFFFF;
  EXPECT_EQ(fade_run(&song, 0xFFFFFFFC, 5, 777), std::vector<int16_t>(5, 777));
  EXPECT_EQ(song.position, 0xFFFFFFFEu);
  EXPECT_EQ(song_finished, 0);
  tavolen_song_release(&song);
}

TEST(TavolenSong, GenInPiecesAndNothingForZeroFrames) {
  static uint32_t calls, largest, total;
  calls = largest = total = 0;
  auto render = [](int16_t *l, int16_t *r, uint32_t n) {
    calls++;
    total += n;
    if (n > largest) largest = n;
    for (uint32_t i = 0; i < n; i++) l[i] = r[i] = 5;
  };
  tavolen_song song;
  std::vector<int16_t> buf(2 * 4000, -1);
  EXPECT_EQ(tavolen_song_gen(&song, buf.data(), 0, render), 1);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(tavolen_song_gen(&song, buf.data(), 4000, render), 1);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(largest, kTavolenSongPiece);
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(buf.back(), 5);
  EXPECT_EQ(song.position, 4000u);
}

TEST(TavolenSong, RipperIsTheLastPsfbyOrSsfby) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> lines;
    std::string ripper;
  };
  static const std::string long_name(300, 'r');
  const Case cases[] = {
      {{}, "n/a"},
      {{{"psfby", "A"}}, "A"},
      {{{"SSFby", "A"}, {"other", "x"}, {"PsFbY", "B"}}, "B"},
      {{{"psfby", "A"}, {"ssfBY", "C"}}, "C"},
      {{{"dsfby", "D"}, {"qsfby", "Q"}}, "n/a"},
      {{{"psfby", long_name.c_str()}}, std::string(255, 'r')},
  };
  for (const Case &c : cases) {
    tavolen_tags tags{};
    for (size_t i = 0; i < c.lines.size(); i++) {
      std::snprintf(tags.other_names[i], 256, "%s", c.lines[i].first);
      std::memset(tags.other_values[i], 0, 256);
      std::strncpy(tags.other_values[i], c.lines[i].second, 255);
    }
    char ripper[256];
    tavolen_song_find_ripper(&tags, ripper);
    EXPECT_EQ(std::string(ripper), c.ripper);
  }
}

TEST(TavolenSong, ImageCopiesStayInsideTheRam) {
  struct Case {
    Bytes program;
    uint32_t address;  // where the copy should land, or kNone
    size_t copied;
  };
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const Case cases[] = {
      {{0x10, 0, 0}, kNone, 0},                    // under 4 bytes
      {{0x10, 0, 0, 0}, kNone, 0},                 // an address and no bytes
      {{0x10, 0, 0, 0, 1, 2, 3}, 0x10, 3},
      {{0x00, 1, 0, 0, 1, 2}, kNone, 0},           // at the end of the 256-byte RAM
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, kNone, 0},     // far past it
      {{0xFE, 0, 0, 0, 1, 2, 3, 4}, 0xFE, 2},      // cut at the end
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> ram(256 + 16, 0xEE);
    tavolen_place_image(ram.data(), 256, c.program.data(), c.program.size());
    for (size_t i = 0; i < ram.size(); i++) {
      const bool inside = c.address != kNone && i >= c.address && i < c.address + c.copied;
      EXPECT_EQ(ram[i], inside ? c.program[4 + i - c.address] : 0xEE) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------
// SSF files built here.

#define NEED_M68K_AS() \
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed"

constexpr int kFrames = 735;
constexpr uint32_t kSamples = 0x4000;  // where the test images keep their PCM

// Assembler line writing v to the chip register at byte address a.
std::string reg(uint32_t a, uint32_t v) {
  char line[64];
  std::snprintf(line, sizeof line, "  move.w #0x%x,0x%x\n", v & 0xFFFF, 0x100000 + a);
  return line;
}

// Slot n playing 16-bit PCM at kSamples forward-looping over [0, lea): AR 31, KRS 15,
// TL 0, direct level `disdl` with pan `pan`, then a key-off pass and a key-on pass.
std::string tone_slot(int n, int lea, uint32_t fns_oct = 0, int disdl = 7, int pan = 0,
                      uint32_t sends = 0, uint32_t effect = 0, uint32_t sa = kSamples) {
  const uint32_t b = 0x20 * uint32_t(n);
  return reg(b + 0x02, sa & 0xFFFF) + reg(b + 0x04, 0) + reg(b + 0x06, uint32_t(lea)) + reg(b + 0x08, 0x001F) +
         reg(b + 0x0A, 0x3C00) + reg(b + 0x0C, 0) + reg(b + 0x0E, 0) + reg(b + 0x10, fns_oct) +
         reg(b + 0x12, 0) + reg(b + 0x14, sends) + reg(b + 0x16, uint32_t(disdl << 13 | pan << 8) | effect) +
         reg(b, 0x1020 | sa >> 16) + reg(b, 0x1820 | sa >> 16);
}

// Code with PCM placed at `at` behind it.
Bytes with_pcm(Bytes code, const Bytes &pcm, uint32_t at = kSamples) {
  if (code.empty() || pcm.empty()) return code;
  EXPECT_LE(code.size(), at);
  code.resize(at, 0);
  code.insert(code.end(), pcm.begin(), pcm.end());
  return code;
}

// A 68000 image from address 0: the vectors (stack, reset PC `start`), the source's code,
// and PCM at kSamples.
Bytes image68(const std::string &body, const Bytes &pcm = {}) {
  return with_pcm(qztest::assemble68("  dc.l 0x7f000\n  dc.l start\n" + body, 0), pcm);
}

// A program: the load address, then the image.
Bytes program_at(uint32_t address, const Bytes &image) {
  Bytes b(4 + image.size());
  for (int i = 0; i < 4; i++) b[size_t(i)] = uint8_t(address >> (8 * i));
  std::copy(image.begin(), image.end(), b.begin() + 4);
  return b;
}

Bytes ssf(const Bytes &program, const std::string &tags = "") {
  return psftest::container(program, tags, 0x11);
}

// 64 big-endian 16-bit samples: 32 of +level, 32 of -level.
Bytes square64(int level = 8192) {
  Bytes b;
  for (int i = 0; i < 64; i++) {
    const uint16_t v = uint16_t(i < 32 ? level : -level);
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  return b;
}

const std::string kIdle = "idle:\n  bra.s idle\n";

Bytes tone_file(const std::string &tags = "") {
  return ssf(program_at(0, image68("start:\n" + tone_slot(0, 64) + kIdle, square64())), tags);
}

struct Player : qztest::CorePlayer {
  Player() : CorePlayer(".ssf", kFrames) {}
};

int extreme(const std::vector<int16_t> &s, int side, bool max, size_t from = 0) {
  int v = max ? -32768 : 32767;
  for (size_t i = 2 * from + size_t(side); i < s.size(); i += 2)
    v = max ? std::max(v, int(s[i])) : std::min(v, int(s[i]));
  return v;
}

TEST(Ssf, ToneFileWithItsRowsAndCommands) {
  NEED_M68K_AS();
  Player p;
  ASSERT_TRUE(p.load(tone_file("title=Stage 1\ngame=Game\nartist=Someone\ncopyright=1996 Maker\n"
                               "year=1996\nlength=1:00\nfade=10\nssfby=Ripper\n")));
  const char *rows[9] = {"System:Sega Saturn (.ssf)", "Name: Stage 1", "Game: Game", "Artist: Someone",
                         "Copyright: 1996 Maker", "Year: 1996", "Length: 1:00", "Fade: 10", "Ripper: Ripper"};
  for (int r = 0; r < 9; r++) EXPECT_EQ(p.info(r), rows[r]);
  const std::vector<int16_t> s = p.frames(60);
  for (int side = 0; side < 2; side++) {
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, side)), 689.0625, 0.01);
    EXPECT_EQ(extreme(s, side, true, 100), 8192);
    EXPECT_EQ(extreme(s, side, false, 100), -8192);
  }
  // A square of exactly ±8192 and period 64 once the attack's first sample is past.
  size_t first = 0;
  while (first < s.size() / 2 && s[2 * first] == 0) first++;
  ASSERT_LT(first, 1000u);
  for (size_t i = first + 1; i + 64 < s.size() / 2; i++) {
    ASSERT_EQ(std::abs(int(s[2 * i])), 8192) << i;
    ASSERT_EQ(s[2 * i], s[2 * (i + 64)]) << i;
  }
  EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  for (int cmd : {COMMAND_PREV, COMMAND_NEXT, COMMAND_HAS_PREV, COMMAND_HAS_NEXT, COMMAND_GET_MIN,
                  COMMAND_GET_MAX, COMMAND_JUMP})
    EXPECT_EQ(engine_command(cmd, 0), 0) << cmd;

  // Without tags every row reads "n/a", and the song never ends.
  ASSERT_TRUE(p.load(tone_file()));
  for (int r = 1; r <= 8; r++) EXPECT_NE(p.info(r).find("n/a"), std::string::npos) << r;
}

TEST(Ssf, PanAndLevelOfTheDirectPath) {
  NEED_M68K_AS();
  struct Case {
    int pan;
    int left, right;  // peak levels
  } cases[] = {{0x00, 8192, 8192}, {0x0F, 0, 8192}, {0x1F, 8192, 0}};
  Player p;
  for (const Case &c : cases) {
    ASSERT_TRUE(p.load(ssf(program_at(0, image68("start:\n" + tone_slot(0, 64, 0, 7, c.pan) + kIdle, square64())))));
    const std::vector<int16_t> s = p.frames(4);
    EXPECT_EQ(extreme(s, 0, true, 100), c.left) << c.pan;
    EXPECT_EQ(extreme(s, 1, true, 100), c.right) << c.pan;
  }
}

// A chip-test driver's layout: slot 0's words written once after start (AR 0, SDIR set,
// direct level 7 with pan 0x1F), then KYONB and KYONEX by read-modify-write with no key-off
// pass before: a 441-sample loop of ten sine periods, 1000 Hz on the left only. Slots once
// started in attack (so this first pass keyed nothing on) and SDIR did nothing (AR 0 holds
// the envelope low): the file was silent.
TEST(Ssf, FirstKeyOnPassWithSdirSounds) {
  NEED_M68K_AS();
  Bytes sine;
  for (int i = 0; i < 441; i++) {
    const uint16_t v = uint16_t(int16_t(std::lround(32767 * std::sin(2 * M_PI * i / 44.1))));
    sine.push_back(uint8_t(v >> 8));
    sine.push_back(uint8_t(v));
  }
  const std::string body =
      "start:\n  movea.l #0x100000,a0\n  move.b #0x0f,0x401(a0)\n"
      "  move.w #0x0020,(a0)\n  move.w #0x4000,2(a0)\n  move.w #0,4(a0)\n  move.w #441,6(a0)\n"
      "  move.w #0,8(a0)\n  move.w #0,10(a0)\n  move.w #0x0100,12(a0)\n  move.w #0,14(a0)\n"
      "  move.w #0,16(a0)\n  move.w #0,18(a0)\n  move.w #0,20(a0)\n  move.w #0xff00,22(a0)\n"
      "  move.w (a0),d0\n  ori.w #0x0800,d0\n  move.w d0,(a0)\n"
      "  ori.w #0x1000,d0\n  move.w d0,(a0)\n" + kIdle;
  Player p;
  ASSERT_TRUE(p.load(ssf(program_at(0, image68(body, sine)))));
  const std::vector<int16_t> s = p.frames(60);
  const std::vector<double> left = qztest::channel(s, 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 1000.0, 5.0);
  EXPECT_GT(qztest::rms(left), 0.6 * 32767 * M_SQRT1_2);
  EXPECT_EQ(extreme(s, 1, true), 0);
  EXPECT_EQ(extreme(s, 1, false), 0);
}

// A driver reading its pitch word from 0x3000: the library holds the driver and a pitch
// of 0; the MINISSF sets FNS 512 (1.5 RAM samples per output sample): 1033.59 Hz.
Bytes pitch_driver() {
  return ssf(program_at(0, image68("start:\n  move.w 0x3000,d0\n  move.w d0,0x100010\n" + tone_slot(0, 64) +
                                       "  move.w 0x3000,d0\n  move.w d0,0x100010\n" + kIdle,
                                   square64())));
}
Bytes pitch_patch(const std::string &tags) { return ssf(program_at(0x3000, {0x02, 0x00}), tags); }

TEST(Ssf, MinissfPatchesItsLibrary) {
  NEED_M68K_AS();
  Player p;
  p.put(pitch_driver(), "driver.ssflib");
  for (const char *tag : {"_lib=driver.ssflib\n", "_lib2=driver.ssflib\n"}) {
    ASSERT_TRUE(p.load(pitch_patch(tag), std::string("a") + std::to_string(p.files++) + ".minissf")) << tag;
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(p.frames(60), 0)), 1033.59, 0.05) << tag;
  }

  // From inside a zip archive the library comes from the same archive.
  if (qztest::have_program("zip")) {
    const std::string dir = qztest::temp_dir();
    qztest::write_file(dir + "/driver.ssflib", pitch_driver());
    qztest::write_file(dir + "/z.minissf", pitch_patch("_lib=driver.ssflib\n"));
    ASSERT_EQ(qztest::run("cd '" + dir + "' && zip -q songs.zip z.minissf driver.ssflib"), 0);
    p.stop();
    ASSERT_EQ(qz_add_file((dir + "/songs.zip").c_str()), 1);
    ASSERT_EQ(qz_load_and_start(list_last_id()), 1);
    p.started = true;
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(p.frames(60), 0)), 1033.59, 0.05);
  }
}

// The 68000's word at address a.
uint32_t ram_word(uint32_t a) { return ssf_read16(a); }

TEST(Ssf, LibraryOrderOverlapAndFailures) {
  Player p;
  // Each library writes its number over 0x100-0x10F from its own start; later ones cover
  // earlier ones, the file's own bytes cover all.
  auto lib = [](uint8_t n, uint32_t at) { return ssf(program_at(at, Bytes(16, n))); };
  p.put(lib(1, 0x100), "one.ssflib");
  p.put(lib(2, 0x104), "two.ssflib");
  p.put(lib(9, 0x108), "nine.ssflib");
  ASSERT_TRUE(p.load(ssf(program_at(0x10C, {0xAA, 0xBB}), "_lib=one.ssflib\n_lib2=two.ssflib\n_lib9=nine.ssflib\n")));
  const uint32_t want[8] = {0x0101, 0x0101, 0x0202, 0x0202, 0x0909, 0x0909, 0xAABB, 0x0909};
  for (int i = 0; i < 8; i++) EXPECT_EQ(ram_word(0x100 + 2 * uint32_t(i)), want[i]) << i;
  EXPECT_EQ(ram_word(0x110), 0x0909u);  // nine runs to 0x117
  EXPECT_EQ(ram_word(0x118), 0u);

  // An empty _lib does not stop _lib2; libraries' own _lib tags are not followed.
  p.put(ssf(program_at(0x200, Bytes(4, 0x77)), "_lib=one.ssflib\n"), "chained.ssflib");
  ASSERT_TRUE(p.load(ssf(program_at(0x300, {1, 2}), "_lib=\n_lib2=chained.ssflib\n")));
  EXPECT_EQ(ram_word(0x200), 0x7777u);
  EXPECT_EQ(ram_word(0x100), 0u);
  EXPECT_EQ(ram_word(0x300), 0x0102u);

  // A missing, non-container or damaged library fails the start; only the reader speaks.
  Bytes damaged = lib(3, 0);
  damaged[20] ^= 0xFF;
  p.put(damaged, "damaged.ssflib");
  p.put(Bytes(64, 1), "junk.ssflib");
  struct Case {
    const char *tags;
    const char *output;
  } cases[] = {
      {"_lib=one.ssflib\n_lib3=absent.ssflib\n", ""},
      {"_lib=junk.ssflib\n", ""},
      {"_lib2=damaged.ssflib\n", "TAVOLEN: crc mismatch on decompression\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(p.load(ssf(program_at(0, Bytes(8, 0)), c.tags))) << c.tags;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.tags;
    engine_info info{};
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "No file active.");
  }
}

TEST(Ssf, HostileImagesAreCutToTheRam) {
  Player p;
  struct Case {
    Bytes program;
    uint32_t probe, want;  // a word of the RAM after start
  } cases[] = {
      {{0x00, 0x01}, 0, 0},                                    // under 4 bytes: nothing
      {program_at(0x80000, Bytes(64, 0x55)), 0x7FFFE, 0},     // at the end of the RAM
      {program_at(0xFFFFFFFE, Bytes(64, 0x55)), 0, 0},
      {program_at(0x7FFFC, Bytes(1 << 20, 0x66)), 0x7FFFE, 0x6666},  // cut at the end
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(p.load(ssf(c.program)));
    EXPECT_EQ(ram_word(c.probe), c.want);
    p.frames(2);
    p.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 40);
  }
  // A container without a program starts too, and a damaged one fails with the reader's line.
  ASSERT_TRUE(p.load(ssf({})));
  Bytes bad = tone_file();
  bad.resize(bad.size() / 2);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(p.load(bad));
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("TAVOLEN: ", 0), 0u);
}

TEST(Ssf, LengthAndFadeEndTheSong) {
  NEED_M68K_AS();
  Player p;
  ASSERT_TRUE(p.load(tone_file("length=1\nfade=1\n")));
  bool ended = false;
  // 88,200 frames are 120 calls of 735 frames; the end is seen on the call after them.
  std::vector<int16_t> s = p.frames(120, &ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(std::abs(int(s[2 * 44099])), 8192);
  EXPECT_EQ(std::abs(int(s[2 * 66150])), 4096);
  EXPECT_EQ(std::abs(int(s[2 * 66150 + 1])), 4096);
  const std::vector<int16_t> tail = p.frames(1, &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(qztest::is_silent(tail));

  // 2:42:19.155 must not end early (its 32-bit frame product would end after 5 frames).
  ASSERT_TRUE(p.load(tone_file("length=2:42:19.155\nfade=0\n")));
  s = p.frames(20, &ended);
  EXPECT_FALSE(ended);
  EXPECT_EQ(extreme(s, 0, true, 14000), 8192);
}

// Timer A (prescale 7, count 169) at level 5 fires every 86 x 128 + 1 samples after its
// reload; the handler flips the slot's direct level at once and reloads the timer in its
// second slice, so the tone is gated every 11,010 samples.
TEST(Ssf, TimerInterruptGatesTheTone) {
  NEED_M68K_AS();
  const std::string src =
      "  .org 0x74\n  dc.l handler\n"
      "start:\n" + tone_slot(0, 64) + reg(0x424, 0x40) + reg(0x426, 0) + reg(0x428, 0x40) + reg(0x41E, 0x40) +
      reg(0x418, 0x07A9) + "  move.w #0x2000,sr\n" + kIdle +
      "handler:\n" + reg(0x41E, 0) + "  eori.w #0xE000,0x100016\n  move.w #20,d1\nwait:\n  dbra d1,wait\n" +
      reg(0x418, 0x07A9) + reg(0x422, 0x40) + reg(0x41E, 0x40) + "  rte\n";
  Player p;
  ASSERT_TRUE(p.load(ssf(program_at(0, image68(src, square64())))));
  const std::vector<int16_t> s = p.frames(200);
  std::vector<size_t> edges;
  for (size_t i = 1000; i < s.size() / 2; i++)
    if ((s[2 * i] == 0) != (s[2 * i - 2] == 0)) edges.push_back(i);
  ASSERT_GE(edges.size(), 8u);
  for (size_t k = 1; k < edges.size(); k++) EXPECT_EQ(edges[k] - edges[k - 1], 11010u) << k;
}

// Slot 0 heard only through the effects DSP: sent at IMXL 7 to MIXS 0; step 0 takes it
// times COEF 0x7FF8 (4095/4096), step 1 writes EFREG 0, returned at EFSDL 7: ±8190.
TEST(Ssf, EffectsDspPassThrough) {
  NEED_M68K_AS();
  const std::string dsp = reg(0x700, 0x7FF8) + reg(0x802, 0xA800) + reg(0x804, 0x0002) + reg(0x80C, 0x1000) +
                          reg(0xBF0, 0);
  Player p;
  ASSERT_TRUE(p.load(ssf(program_at(0, image68("start:\n" + dsp + tone_slot(0, 64, 0, 0, 0, 0x0007, 0xE0) + kIdle,
                                                 square64())))));
  const std::vector<int16_t> s = p.frames(10);
  for (int side = 0; side < 2; side++) {
    EXPECT_EQ(extreme(s, side, true, 100), 8190);
    EXPECT_EQ(extreme(s, side, false, 100), -8190);
  }
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(s, 0)), 689.0625, 0.05);
}

// The board's byte order and keep-masks on the chip window, and its unmapped answers.
TEST(Ssf, BoardWindowByteOrderAndKeepMasks) {
  NEED_M68K_AS();
  Player p;
  Bytes image = image68("start:\n" + kIdle);
  ASSERT_LE(image.size(), 0x100u);
  image.resize(0x104, 0);
  image[0x100] = 0x12, image[0x101] = 0x34, image[0x102] = 0x56, image[0x103] = 0x78;
  ASSERT_TRUE(p.load(ssf(program_at(0, image))));
  EXPECT_EQ(ssf_read16(0x100), 0x1234u);
  EXPECT_EQ(ssf_read8(0x100), 0x12u);
  EXPECT_EQ(ssf_read8(0x101), 0x34u);
  EXPECT_EQ(ssf_read32(0x100), 0x12345678u);

  struct Step {
    void (*write)(uint32_t, uint32_t);
    uint32_t address, value;
    uint32_t reg, want;  // chip byte address and its word afterwards
  } steps[] = {
      {ssf_write16, 0x100004, 0x5678, 0x004, 0x5678},
      {ssf_write8, 0x100005, 0xAB, 0x004, 0x56AB},     // odd: the low byte only
      {ssf_write8, 0x100004, 0xCD, 0x004, 0xCDAB},     // even: the high byte only
      {ssf_write32, 0x100010, 0x11112222, 0x010, 0x1111},
      {ssf_write32, 0x100010, 0x11112222, 0x012, 0x2222},
      {ssf_write16, 0x100600, 0xBEEF, 0x600, 0xBEEF},  // the sound stack
      {ssf_write16, 0x100680, 0x1234, 0x680, 0},       // beyond the 64 stack words
      {ssf_write16, 0x1007C0, 0x1234, 0x7C0, 0},       // beyond the 32 MADRS words
  };
  for (const Step &st : steps) {
    st.write(st.address, st.value);
    EXPECT_EQ(ssf_read16(0x100000 + st.reg), st.want) << std::hex << st.address;
    EXPECT_EQ(ssf_scsp_window_read16(st.reg), int32_t(st.want)) << std::hex << st.address;
  }
  // A long write at 0x100BFE stores its high half in MPRO and ends at the window.
  ssf_write32(0x100BFE, 0xAAAA5555);
  EXPECT_EQ(ssf_scsp_window_read16(0xC00), -1);

  testing::internal::CaptureStdout();
  EXPECT_EQ(ssf_read32(0x100000), 0u);
  EXPECT_EQ(ssf_read16(0x080000), 0u);
  EXPECT_EQ(ssf_read8(0x100C00), 0u);
  ssf_write16(0x080000, 1);
  ssf_write8(0x200000, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "R32 @ 100000\nR16 @ 80000\nR8 @ 100c00\n");
}

// Hostile files through qzrender under a memory limit: each ends with status 0 or 1 (the
// timeout is only a ceiling for a hang) and prints a bounded number of lines.
TEST(Ssf, HostileFilesThroughQzrender) {
  NEED_M68K_AS();
  Player p;
  std::vector<std::string> files;
  uint32_t x = 1;
  Bytes noise(0x8000);
  for (uint8_t &b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 24);
  noise[4] = 0, noise[5] = 0, noise[6] = 0x10, noise[7] = 0;  // PC 0x1000 inside the noise
  files.push_back(p.put(ssf(program_at(0, noise)), "noise.ssf"));
  // The program counter outside the RAM: every fetch is unmapped.
  files.push_back(p.put(ssf(program_at(0, {0, 0x07, 0xF0, 0, 0, 0x20, 0, 0})), "pc-outside.ssf"));
  // A DMA started on every pass, and every register of the window written with a counter.
  files.push_back(p.put(ssf(program_at(0, image68("start:\n" + reg(0x416, 0x1FFE) + "  bra.s start\n"))),
                        "dma-storm.ssf"));
  files.push_back(p.put(ssf(program_at(0, image68("start:\n  lea 0x100000,a0\n  move.w #0x5FF,d0\n"
                                                  "1:\n  move.w d1,(a0)+\n  add.w #0x3D1B,d1\n  dbra d0,1b\n"
                                                  "  addq.w #1,d2\n  bra.s start\n"))),
                        "register-sweep.ssf"));
  // Interrupts requested every sample at level 7 with no handler of their own.
  files.push_back(p.put(ssf(program_at(0, image68("start:\n" + reg(0x424, 0x7F) + reg(0x426, 0x7F) +
                                                  reg(0x428, 0x7F) + reg(0x41E, 0x7FF) + reg(0x418, 0xFF) +
                                                  reg(0x420, 0x7FF) + "  move.w #0x2000,sr\n" + kIdle))),
                        "irq-flood.ssf"));
  Bytes cut = tone_file();
  cut.resize(40);
  files.push_back(p.put(cut, "cut.ssf"));
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves more address space than any limit; its own RSS cap stands in.
  const std::string limit = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}hard_rss_limit_mb=2048\" ";
#else
  const std::string limit = "ulimit -v 2000000; ";
#endif
  for (const std::string &f : files) {
    const std::string out = f + ".out";
    const int status = qztest::run(limit + "timeout 300 " + std::string(QZ_BINARY_DIR) +
                                   "/tools/qzrender -t 10 '" + f + "' - >'" + out + "' 2>/dev/null");
    EXPECT_TRUE(status == 0 || status == 1) << f << " status " << status;
    const Bytes text = qztest::read_file(out);
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 200) << f;
  }
}

// The 68000 self-check program of some 550 instruction cases keys the tone on only when
// every case has passed: 689 Hz.
TEST(Ssf, SelfCheckingProgramPlaysTheTone) {
  NEED_M68K_AS();
  const m68kselfcheck::Generator g = m68kselfcheck::self_check_cases();
  constexpr uint32_t kAt = 0x40000;
  const Bytes code = qztest::assemble68(g.source(tone_slot(0, 64, 0, 7, 0, 0, 0, kAt) + kIdle), 0);
  ASSERT_FALSE(code.empty());
  Player p;
  ASSERT_TRUE(p.load(ssf(program_at(0, with_pcm(code, square64(), kAt)))));
  const std::vector<int16_t> s = p.frames(120);
  const std::vector<int16_t> tail(s.begin() + 2 * 44100, s.end());
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(tail, 0)), 689.0625, 0.01);
  EXPECT_EQ(extreme(tail, 0, true), 8192);
}

// A driver starting a DMA on every pass: the chip's report, and the board's cap on the
// lines of the bus and the chip together.
TEST(Ssf, DmaReportsShareTheBusMessageCap) {
  NEED_M68K_AS();
  Player p;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(p.load(ssf(program_at(0, image68("start:\n" + reg(0x412, 0x1234) + reg(0x414, 0x0056) +
                                               reg(0x416, 0x5010) + "  bra.s start\n")))));
  p.frames(4);
  p.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string report = "SCSP: DMA transfer START\nDMEA: 1234 DRGA: 0056 DTLG: 0010\nDGATE: 1  DDIR: 0\n";
  EXPECT_EQ(out.rfind(report, 0), 0u) << out.substr(0, 200);
  size_t reports = 0;
  for (size_t at = out.find(report); at != std::string::npos; at = out.find(report, at + 1)) reports++;
  EXPECT_EQ(reports, size_t(kSsfBusMessageCap));
  EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 3 * kSsfBusMessageCap + 1);
}

// The chip's interrupt line reaches the 68000 only with levels above 0.
TEST(Ssf, InterruptLineTakesOnlyPositiveLevels) {
  NEED_M68K_AS();
  Player p;
  ASSERT_TRUE(p.load(ssf(program_at(0, image68("  .org 0x64\n  dc.l level1\nstart:\n  move.w #0x2000,sr\n" + kIdle +
                                               "level1:\n  addq.w #1,0x2000\n  rte\n")))));
  p.frames(1);
  for (int32_t level : {0, -1, -7}) ssf_scsp_irq(level);
  p.frames(1);
  EXPECT_EQ(ssf_read16(0x2000), 0u);
  ssf_scsp_irq(1);
  p.frames(1);
  EXPECT_EQ(ssf_read16(0x2000), 1u);
}

// The tone file through qzrender: its rows as the window shows them, and the WAV it writes.
TEST(Ssf, ToneThroughQzrender) {
  NEED_M68K_AS();
  Player p;
  const std::string file = p.put(tone_file("title=Tone\nlength=0:01.5\nfade=0.5\npsfby=Someone\n"), "tone.ssf");
  const std::string wav = p.dir + "/tone.wav", rows = p.dir + "/rows.txt";
  ASSERT_EQ(qztest::run(std::string(QZ_BINARY_DIR) + "/tools/qzrender -t 5 -i '" + file + "' '" + wav + "' >'" +
                        rows + "' 2>/dev/null"),
            0);
  const Bytes bytes = qztest::read_file(rows);
  const std::string text(bytes.begin(), bytes.end());  // after the greeting
  EXPECT_EQ(text.substr(std::min(text.find("System:"), text.size())),
            "System: Sega Saturn (.ssf)\nName: Tone\nGame: n/a\nArtist: n/a\nCopyright: n/a\nYear: n/a\n"
            "Length: 0:01.5\nFade: 0.5\nRipper: Someone\n");
  const std::vector<int16_t> s = qztest::read_wav(wav);
  // Ended after 1.5 s and a 0.5 s fade (the render stops within one block of 735 frames).
  ASSERT_GE(s.size(), 2u * 88200);
  EXPECT_LT(s.size(), 2u * (88200 + 2 * 735));
  const std::vector<int16_t> head(s.begin(), s.begin() + 2 * 44100);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(head, 0)), 689.0625, 0.01);
  EXPECT_EQ(extreme(head, 1, true, 100), 8192);
  EXPECT_EQ(extreme(head, 1, false, 100), -8192);
}

}  // namespace
