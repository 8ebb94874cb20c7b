// PSF and MINIPSF engine: containers built here around hand-encoded programs that upload
// a square wave by DMA and key SPU voices, played through the core.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "channels.h"
#include "cpu/r3000/r3000.h"
#include "eng_psf/psf.h"
#include "eng_psf/psx.h"
#include "psf_build.h"
#include "support/all_channels_on.h"
#include "support/audio_check.h"

using namespace psftest;
using namespace mips;

namespace {

// The voice steps 2294/4096 of a source sample per output frame, and one square period is 56
// source samples, two ADPCM blocks of 28. That gives 44100 * 0.56006 / 56 = 441.05 Hz.
const double kA = 44100.0 * 2294 / 4096 / 56;  // 441.05 Hz
// Twice the step and so one octave up, far enough from kA for a pitch check to tell which of the
// two pitch words a voice was given.
const double kA2 = 44100.0 * 4588 / 4096 / 56;

// Returns the joined path so that it can go straight to play(). Library tags here hold bare names,
// so a library must be written to the same directory as the file that refers to it.
std::string write_psf(const std::string &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
  std::string path = dir + "/" + name;
  qztest::write_file(path, bytes);
  return path;
}

// Entry point and load address are both 0x80010000, so execution starts at the first word of the
// text. The tags go into the container as given, one name=value per line.
std::vector<uint8_t> square_psf(const std::vector<Voice> &voices, const std::string &tags = "") {
  return container(exe(0x80010000, 0x80010000, square_text(voices)), tags);
}

// skip counts frames, since the channel is split out first: 4410 drops 0.1 s. The std::min keeps
// the erase inside the vector when the audio is shorter than that.
std::vector<double> left(const std::vector<int16_t> &a, size_t skip = 0) {
  std::vector<double> l = qztest::channel(a, 0);
  l.erase(l.begin(), l.begin() + std::min(skip, l.size()));
  return l;
}

TEST(Psf, PlaysTheSquareAtItsPitch) {
  std::string dir = qztest::temp_dir();
  // Two ripper tags that differ only in case: names match without regard to case and the later
  // value replaces the earlier one, hence "two" below.
  std::string path = write_psf(dir, "a.psf",
                               square_psf({{0, 2294}}, "title=Square\ngame=Tests\npsfby=one\nPSFBY=two\n"));
  Played r = play(path, 60);
  ASSERT_EQ(r.started, 1);
  EXPECT_STREQ(r.info.value[0], "Sony PlayStation (.psf)");
  EXPECT_STREQ(r.info.label[1], "Name: ");
  EXPECT_STREQ(r.info.value[1], "Square");
  EXPECT_STREQ(r.info.value[2], "Tests");
  EXPECT_STREQ(r.info.value[3], "n/a");
  EXPECT_STREQ(r.info.label[8], "Ripper: ");
  EXPECT_STREQ(r.info.value[8], "two");
  EXPECT_FALSE(r.finished);  // no length tag: plays on
  // Sixty calls of 735 frames are one second; the first tenth is dropped so that the program's
  // setup and the start of the envelope do not disturb the measurement.
  std::vector<double> l = left(r.audio, 4410);
  EXPECT_NEAR(qztest::pitch_hz(l), kA, kA * 0.001);
  EXPECT_GT(qztest::rms(l), 3000);
}

// The length of 1 s ends at frame 44100 and the fade of 1 s at frame 88200, so the song takes 120
// full calls and one more that reports the end. The 400 passed to play() is just an upper limit.
TEST(Psf, LengthFadeAndEnd) {
  std::string dir = qztest::temp_dir();
  std::string path = write_psf(dir, "f.psf", square_psf({{0, 2294}}, "length=1\nfade=1\n"));
  Played r = play(path, 400);
  ASSERT_EQ(r.started, 1);
  EXPECT_TRUE(r.finished);
  EXPECT_EQ(r.calls, 88200 / 735 + 1);  // the call that would produce frame 88200 ends it
  std::vector<double> l = qztest::channel(r.audio, 0);
  auto level = [&](size_t at) {
    // The window reaches 2205 frames to either side, so the position must lie at least that far
    // from both ends of the recording. Its 4410 frames hold about 44 periods, which evens out the
    // wave itself.
    std::vector<double> w(l.begin() + long(at) - 2205, l.begin() + long(at) + 2205);
    return qztest::rms(w);
  };
  // Frame 30000 lies before the fade. Frame 66150 is 22050 frames into it, so half the level is
  // left. At 85000 the remainder is 3200/44100, about 0.07, which the 0.12 limit covers.
  double full = level(30000), mid = level(66150), late = level(85000);
  EXPECT_NEAR(mid / full, 0.5, 0.05);
  EXPECT_LT(late / full, 0.12);
  // After the end only the output coupling's last step remains (its level rounds to 0 or 1).
  for (size_t i = 88200 * 2; i < r.audio.size(); ++i) ASSERT_LE(std::abs(r.audio[i]), 1) << "after the end at " << i;
}

TEST(Psf, MiniPsfTakesRegistersFromItsLibrary) {
  std::string dir = qztest::temp_dir();
  // The library holds the player; the MINIPSF only patches the pitch word of voice 0 and
  // names an entry point that would hang.
  std::vector<uint8_t> text = square_text({{0, 2294}});
  // The fourth argument of exe() is the stack pointer. This library supplies the start registers,
  // and its _refresh=60 is there to be overruled by the main file.
  write_psf(dir, "lib.psflib", container(exe(0x80010000, 0x80010000, text, 0x801FF000), "_refresh=60\n"));
  // Find the "ori t1, zero, 2294" word and replace it with 4588.
  uint32_t old_word = ori(t1, zero, 2294), new_word = ori(t1, zero, 4588);
  size_t at = 0;
  // Instructions are aligned, so a step of four bytes is enough. The bytes are put together low
  // byte first, as the R3000 stores them, and the last match is the one kept.
  for (size_t i = 0; i + 4 <= text.size(); i += 4)
    if (uint32_t(text[i] | text[i + 1] << 8 | text[i + 2] << 16 | uint32_t(text[i + 3]) << 24) == old_word) at = i;
  // An offset of 0 means that no word matched, which works because the pitch load is not the first
  // instruction of the program.
  ASSERT_NE(at, 0u);
  std::vector<uint8_t> patch(4);
  for (int i = 0; i < 4; ++i) patch[i] = uint8_t(new_word >> (8 * i));
  // The load address is the library's base plus the offset found, so the four bytes land exactly
  // on the old instruction. This works only if the main text is copied after the library's.
  std::string mini = write_psf(dir, "song.minipsf",
                               container(exe(0x80050000, 0x80010000 + uint32_t(at), patch), "_lib=lib.psflib\n_refresh=50\n"));
  Played r = play(mini, 30);
  ASSERT_EQ(r.started, 1);
  EXPECT_EQ(psf_refresh, 50);  // the main file's _refresh wins
  // The doubled pitch proves two things at once: the patch lay over the library's code, and
  // execution began at the library's entry instead of 0x80050000.
  EXPECT_NEAR(qztest::pitch_hz(left(r.audio, 4410)), kA2, kA2 * 0.001);
}

// The main file's _refresh comes first, then the one from _lib. A tag in _lib2 is not consulted,
// and -1 means that no rate was given. A value of 5 in the library is taken as 50.
TEST(Psf, RefreshRules) {
  std::string dir = qztest::temp_dir();
  std::vector<uint8_t> prog = exe(0x80010000, 0x80010000, square_text({{0, 2294}}));
  write_psf(dir, "r5.psflib", container(prog, "_refresh=5\n"));
  write_psf(dir, "r6.psflib", container(prog, "_refresh=6\n"));
  write_psf(dir, "none.psflib", container(prog, ""));
  struct Case {
    const char *tags;
    int32_t refresh;
  };
  for (Case c : {Case{"_lib=r6.psflib\n_refresh=50\n", 50}, Case{"_lib=r5.psflib\n", 50},
                 Case{"_lib=none.psflib\n_lib2=r5.psflib\n", -1}, Case{"_refresh=60\n", 60},
                 Case{"", -1}}) {
    // The main program has an empty text, so whatever code runs comes from the library. The last
    // two cases name no library at all and must still start.
    std::string path = write_psf(dir, "t.minipsf", container(exe(0x80010000, 0x80010000, {}), c.tags));
    Played r = play(path, 1);
    EXPECT_EQ(r.started, 1) << c.tags;
    EXPECT_EQ(psf_refresh, c.refresh) << c.tags;
  }
}

TEST(Psf, Refusals) {
  std::string dir = qztest::temp_dir();
  std::vector<uint8_t> good = exe(0x80010000, 0x80010000, square_text({{0, 2294}}));
  // 4096 bytes are more than the 0x800-byte executable header, so this library is refused for its
  // contents and not for its size.
  write_psf(dir, "notexe.psflib", container(std::vector<uint8_t>(4096, 0x41), ""));
  write_psf(dir, "short.psflib", container(std::vector<uint8_t>(good.begin(), good.begin() + 100), ""));
  struct Case {
    const char *name;
    std::vector<uint8_t> file;
    const char *message;
  };
  // Cut in the middle of the 0x800-byte header: the signature at the front is intact but the
  // header is incomplete.
  std::vector<uint8_t> short_exe(good.begin(), good.begin() + 0x400);
  std::vector<uint8_t> bad_crc = container(good, "");
  // Byte 12 is the lowest byte of the checksum stored in the PSF header. The compressed program
  // stays whole, so the comparison is the one thing that can fail.
  bad_crc[12] ^= 1;
  std::vector<Case> cases = {
      {"main without PS-X EXE", container(std::vector<uint8_t>(4096, 0), ""), nullptr},
      {"main shorter than its header", container(short_exe, ""), nullptr},
      {"library missing", container(good, "_lib=missing.psflib\n"), nullptr},
      {"library not an executable", container(good, "_lib=notexe.psflib\n"),
       "Major error!  PSF was OK, but referenced library is not!\n"},
      {"_lib3 shorter than its header", container(good, "_lib3=short.psflib\n"),
       "Major error!  PSF was OK, but referenced library is not!\n"},
      {"bad checksum", bad_crc, "TAVOLEN: crc mismatch on decompression\n"},
  };
  // A null message means that just the refusal is checked. The result is compared with "not 1", so
  // a case may fail with whichever other value the start returns.
  for (const Case &c : cases) {
    std::string path = write_psf(dir, "x.psf", c.file);
    testing::internal::CaptureStdout();
    Played r = play(path, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(r.started, 1) << c.name;
    if (c.message) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.name << ": " << out;
    }
  }
}

TEST(Psf, TextsOutsideRamAreCutOrSkipped) {
  // A text that starts outside RAM is not copied; one that runs past the end is cut.
  std::vector<uint8_t> text(0x1000, 0xAB);
  // 0x80400000 is 4 MB into the segment, beyond the 2 MB of RAM. The start still succeeds although
  // nothing of this text is loaded.
  std::vector<uint8_t> psf_far = container(exe(0x80010000, 0x80400000, text), "");
  ASSERT_EQ(psf_start(psf_far.data(), uint32_t(psf_far.size())), 1);
  psf_stop();
  // From offset 0x1FF800 there is room for 0x800 of the 0x1000 bytes. The last RAM byte must be
  // filled, and byte 0 must stay clear, which shows that the rest did not wrap round.
  std::vector<uint8_t> psf_end = container(exe(0x80010000, 0x801FF800, text), "");
  ASSERT_EQ(psf_start(psf_end.data(), uint32_t(psf_end.size())), 1);
  EXPECT_EQ(psx_ram[0x1FFFFF], 0xAB);
  EXPECT_EQ(psx_ram[0x0], 0x00);
  psf_stop();
  // A header claiming more text than the program holds copies what is there.
  std::vector<uint8_t> e = exe(0x80010000, 0x80100000, std::vector<uint8_t>(16, 0xCD));
  // Offset 0x1C of the header holds the text size. It now claims 1 MB while 16 bytes follow, so
  // 0x10000F is the last byte written and 0x100010 stays zero.
  put32(e, 0x1C, 0x100000);
  std::vector<uint8_t> psf_long = container(e, "");
  ASSERT_EQ(psf_start(psf_long.data(), uint32_t(psf_long.size())), 1);
  EXPECT_EQ(psx_ram[0x10000F], 0xCD);
  EXPECT_EQ(psx_ram[0x100010], 0x00);
  psf_stop();
}

TEST(Psf, StartRegistersAndCommands) {
  // A stack value of 0 in the header selects the default 0x801FFF00 for both r29 and r30, while
  // the fifth argument goes to r28 as it is.
  std::vector<uint8_t> f = container(exe(0x80010000, 0x80010000, square_text({{0, 2294}}), 0, 0x1234), "");
  ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
  EXPECT_EQ(mips_cpu.r[29], 0x801FFF00u);
  EXPECT_EQ(mips_cpu.r[30], 0x801FFF00u);
  EXPECT_EQ(mips_cpu.r[28], 0x1234u);
  for (int32_t cmd : {COMMAND_PREV, COMMAND_NEXT, COMMAND_HAS_PREV, COMMAND_HAS_NEXT, COMMAND_GET_MIN,
                      COMMAND_GET_MAX, COMMAND_JUMP})
    EXPECT_EQ(psf_command(cmd, 0), 0) << cmd;
  EXPECT_EQ(psf_command(COMMAND_RESTART, 0), 1);
  engine_info info{};
  EXPECT_EQ(psf_fill_info(&info), 1);
  psf_stop();
  // The same query that worked a moment ago now returns 0, because there is no song left to
  // describe after psf_stop.
  EXPECT_EQ(psf_fill_info(&info), 0);
}

TEST(Psf, TitlePatch) {
  // The text loads at RAM offset 0x10000 and must reach past the patched words at 0xBC090 to
  // 0xBC098, so it is made to end at 0xBC0A0.
  std::vector<uint8_t> text(0xBC0A0 - 0x10000, 0);
  auto word_at = [&](uint32_t off, uint32_t v) { put32(text, off - 0x10000, v); };
  word_at(0xBC090, 0x0802F040);
  struct Case {
    const char *game;
    uint32_t word;
    bool patched;
  };
  // Both conditions must hold. One trailing space in the title, or one different bit in the word
  // found in RAM, leaves the program as it was loaded.
  for (Case c : {Case{"Chocobo Dungeon 2", 0x0802F040, true}, Case{"Chocobo Dungeon 2 ", 0x0802F040, false},
                 Case{"Chocobo Dungeon 2", 0x0802F041, false}}) {
    word_at(0xBC090, c.word);
    std::vector<uint8_t> f = container(exe(0x80010000, 0x80010000, text), std::string("game=") + c.game + "\n");
    ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
    if (c.patched) {
      EXPECT_EQ(psx_ram_word(0xBC090), 0u);
      // The word moves one place on, from 0xBC090 to 0xBC094, with a zero word, the MIPS nop,
      // before and after it.
      EXPECT_EQ(psx_ram_word(0xBC094), 0x0802F040u);
      EXPECT_EQ(psx_ram_word(0xBC098), 0u);
      EXPECT_EQ(psx_ram_saved[0xBC094 + 3], 0x08);  // the restart copy holds the patch
    } else {
      EXPECT_EQ(psx_ram_word(0xBC090), c.word) << c.game;
    }
    psf_stop();
  }
}

// Goes on from wherever the engine stands, so successive calls give consecutive stretches. One
// call is 735 frames, 1/60 s.
std::vector<int16_t> render(int calls) {
  std::vector<int16_t> out, buf(735 * 2);
  for (int i = 0; i < calls; ++i) {
    psf_gen(buf.data(), 735);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

TEST(Psf, RestartReplaysSampleForSample) {
  // Twenty seconds are far longer than the 20 calls rendered, a third of a second, so neither fade
  // nor end falls inside the comparison.
  std::vector<uint8_t> f = square_psf({{0, 2294}, {1, 4588}}, "length=0:20\n");
  ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
  std::vector<int16_t> first = render(20);
  ASSERT_EQ(psf_command(COMMAND_RESTART, 0), 1);
  std::vector<int16_t> second = render(20);
  EXPECT_TRUE(first == second);
  // Two silent renders would also be equal, so the first must be shown to contain sound.
  EXPECT_FALSE(qztest::is_silent(first));
  psf_stop();
}

TEST(Psf, ChannelSwitchesMuteVoices) {
  std::vector<uint8_t> f = square_psf({{0, 2294}, {1, 4588}});
  ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
  render(2);
  // Gives the strength of the left channel at the two voice pitches, first at kA and second at
  // kA2. The limit of 2 percent at kA2 relies on the low square having almost no second harmonic.
  auto measure = [](const std::vector<int16_t> &a) {
    std::vector<double> l = qztest::channel(a, 0);
    return std::pair<double, double>(qztest::tone_amplitude(l, kA), qztest::tone_amplitude(l, kA2));
  };
  auto both = measure(render(10));
  // The switches are globals shared with the other tests, so each one is turned back on before the
  // measurements are judged.
  channel_enable[CHANNEL_PSF + 0] = 0;
  auto only_high = measure(render(10));
  channel_enable[CHANNEL_PSF + 0] = 1;
  channel_enable[CHANNEL_PSF + 1] = 0;
  auto only_low = measure(render(10));
  channel_enable[CHANNEL_PSF + 1] = 1;
  psf_stop();
  EXPECT_GT(both.first, 1000);
  EXPECT_GT(both.second, 1000);
  EXPECT_LT(only_high.first, both.first * 0.02);
  EXPECT_NEAR(only_high.second, both.second, both.second * 0.05);
  EXPECT_LT(only_low.second, both.second * 0.02);
  EXPECT_NEAR(only_low.first, both.first, both.first * 0.05);
}

TEST(Psf, LongLengthDoesNotEndEarly) {
  // The length is 9739155 ms. Multiplied by 441 this is 4294967355, which is 59 more than 32 bits
  // can count, so a 32-bit product would end the song after 5 samples.
  std::vector<uint8_t> f = square_psf({{0, 2294}}, "length=2:42:19.155\nfade=500\n");
  ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
  // This flag is global and may still be set by an earlier song, so it is cleared before
  // rendering.
  song_finished = 0;
  render(3);
  EXPECT_EQ(song_finished, 0);
  psf_stop();
}

// A vertical-blank handler that flips voice 0 every 30 blanks (key on, key off).
std::vector<uint8_t> vblank_toggle_psf(const std::string &tags) {
  Program p(0x80010000);
  // Set up the voice like the square program, without keying it.
  p << lui(t0, 0x1F80);
  p << ori(t1, zero, 0xC000) << sh(t1, 0x1DAA, t0);
  p << ori(t1, zero, 0x200) << sh(t1, 0x1DA6, t0);
  // The DMA source is 0x80010400, where the sample blocks are placed below. One block of 8 words
  // is 32 bytes, the two ADPCM blocks of the square, and the control word that starts the transfer
  // comes last.
  p.li(t1, 0x80010400) << sw(t1, 0x10C0, t0);
  p.li(t1, 0x00010008) << sw(t1, 0x10C4, t0);
  p.li(t1, 0x01000201) << sw(t1, 0x10C8, t0);
  voice_setup(p, {0, 2294});
  // OpenEvent(0xF2000003, 2, 0x1000, handler), EnableEvent(id).
  p.li(a0, 0xF2000003) << ori(a1, zero, 2) << ori(a2, zero, 0x1000);
  p.li(a3, 0);  // patched below with the handler address
  // li() has just emitted a lui and ori pair for a3, so the lui is the second word from the end.
  // The handler's label is defined further down, so its address is not known yet.
  size_t handler_hi = p.words.size() - 2;
  // A BIOS call takes the table address in t2 and the function number in t1. The "call" stub jumps
  // without linking, so the BIOS returns directly behind the jal.
  p << ori(t2, zero, 0xB0) << ori(t1, zero, 0x08);
  p.jump(jal(0), "call") << nop;
  p << or_(a0, v0, zero) << ori(t2, zero, 0xB0) << ori(t1, zero, 0x0C);
  p.jump(jal(0), "call") << nop;
  // I_MASK = 1, then enable interrupts through the BIOS system call and spin.
  p << ori(t1, zero, 1) << sw(t1, 0x1074, t0);
  p << ori(a0, zero, 2) << syscall();
  p.label("spin").branch(beq(zero, zero, 0), "spin") << nop;
  p.label("call") << jr(t2) << nop;
  // Handler: counter at 0x80010500 counts blanks; every 30th flips the voice.
  p.label("handler");
  p.li(t3, 0x80010500) << lw(t4, 0, t3) << addiu(t4, t4, 1) << sw(t4, 0, t3);
  p << addiu(t5, zero, 30);
  p.branch(bne(t4, t5, 0), "out") << nop;
  p << sw(zero, 0, t3) << lw(t6, 4, t3) << lui(t0, 0x1F80);
  p.branch(bne(t6, zero, 0), "off") << nop;
  p << ori(t1, zero, 1) << sh(t1, 0x1D88, t0) << ori(t6, zero, 1) << sw(t6, 4, t3);
  p.branch(beq(zero, zero, 0), "out") << nop;
  p.label("off") << ori(t1, zero, 1) << sh(t1, 0x1D8C, t0) << sw(zero, 4, t3);
  p.label("out") << jr(ra) << nop;
  // The label is known now. The low half goes in with ori, which does not sign-extend, so the
  // upper half needs no correction for a low half of 0x8000 or more.
  uint32_t handler = p.address("handler");
  p.words[handler_hi] = lui(a3, int32_t(handler >> 16));
  p.words[handler_hi + 1] = ori(a3, a3, int32_t(handler & 0xFFFF));
  std::vector<uint8_t> text = p.bytes();
  // Pads the code so that the sample blocks begin at 0x400, the DMA source. The second padding, to
  // 0x600, gives the handler zeroed words for its counter at 0x500 and its key state at 0x504.
  text.resize(0x400, 0);
  std::vector<uint8_t> sq = square_blocks();
  text.insert(text.end(), sq.begin(), sq.end());
  text.resize(0x600, 0);
  return container(exe(0x80010000, 0x80010000, text), tags);
}

// Length in gen calls of the first sounding stretch after the first silent one.
int on_span_calls(const std::vector<int16_t> &a) {
  std::vector<bool> loud;
  // One flag per gen call of 735 stereo frames. The quiet calls at the start are skipped and the
  // loud run behind them is measured; it is 0 if the voice does not sound.
  for (size_t c = 0; c + 735 * 2 <= a.size(); c += 735 * 2) {
    int peak = 0;
    for (size_t i = c; i < c + 735 * 2; ++i) peak = std::max(peak, std::abs(int(a[i])));
    loud.push_back(peak > 1000);
  }
  size_t i = 0;
  while (i < loud.size() && !loud[i]) ++i;  // first keyed stretch
  size_t start = i;
  while (i < loud.size() && loud[i]) ++i;
  return int(i - start);
}

TEST(Psf, VerticalBlankHandlersFollowTheRefreshRate) {
  struct Case {
    const char *tags;
    int calls_on;  // 30 blanks: 0.5 s at 60 Hz, 0.6 s at 50 Hz
  };
  for (Case c : {Case{"", 30}, Case{"_refresh=50\n", 36}}) {
    std::vector<uint8_t> f = vblank_toggle_psf(c.tags);
    ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
    // 150 calls are 2.5 s. At 50 Hz the voice is keyed at about 0.6 s and released at about 1.2 s,
    // so the whole stretch fits. The tolerance of one call covers edges that fall inside a call.
    std::vector<int16_t> a = render(150);
    psf_stop();
    EXPECT_NEAR(on_span_calls(a), c.calls_on, 1) << c.tags;
  }
}

}  // namespace

namespace {

// Random programs: arbitrary words mixed with stores to the machine's registers and BIOS
// calls with arbitrary arguments. Whatever they do, start and gen return, in bounded time,
// touching nothing outside the emulated memories (the sanitizers watch for that).
TEST(Psf, HostileProgramsEndInBoundedTime) {
  // A fixed seed makes the same 60 programs on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) ^ (seed << 13);
  };
  static const uint32_t kRegisterPages[] = {0x1F801000, 0x1F801100, 0x1F801C00, 0x1F801D80, 0xBF801000,
                                            0xBF900000, 0x80000000, 0x801FFF00};
  testing::internal::CaptureStdout();
  for (int n = 0; n < 60; ++n) {
    Program p(0x80010000);
    for (int i = 0; i < 300; ++i) {
      switch (rnd() % 6) {
        case 0: p << rnd(); break;
        case 1: {
          uint32_t page = kRegisterPages[rnd() % 8];
          p.li(t0, page) << ori(t1, zero, int32_t(rnd() & 0xFFFF));
          // Offsets stay even and below 0x1000, so they are positive as signed 16-bit immediates.
          // The word store also clears bit 1, giving stores that are aligned to their size.
          uint32_t off = rnd() & 0xFFE;
          uint32_t kind = rnd() % 3;
          p << (kind == 0 ? sw(t1, int32_t(off & ~3u), t0) : kind == 1 ? sh(t1, int32_t(off), t0) : sb(t1, int32_t(off), t0));
          break;
        }
        case 2: {
          // Picks one of the BIOS entry addresses 0xA0, 0xB0 and 0xC0 and a function number below
          // 0x40. The jalr links, so a call that returns goes on with the rest of the random
          // program.
          p << ori(t2, zero, int32_t(0xA0 + 0x10 * (rnd() % 3))) << ori(t1, zero, int32_t(rnd() & 0x3F));
          p.li(a0, rnd()).li(a1, rnd()).li(a2, rnd() & 0x3FFFF).li(a3, rnd());
          p << jalr(ra, t2) << nop;
          break;
        }
        case 3: p << mtc0(t1, int(rnd() % 16)) << ori(t1, zero, int32_t(rnd() & 0xFFFF)); break;
        case 4: p << cop2(rnd()) << mtc2(t1, int(rnd() % 32)) << ctc2(t1, int(rnd() % 32)); break;
        default: p.li(int(8 + rnd() % 16), rnd()); break;
      }
    }
    std::vector<uint8_t> f = container(exe(0x80010000, 0x80010000, p.bytes(), rnd() & 1 ? rnd() : 0, rnd()),
                                       n % 2 ? "_refresh=50\nlength=0:01\n" : "");
    if (psf_start(f.data(), uint32_t(f.size())) != 1) continue;
    std::vector<int16_t> buf(735 * 2);
    for (int g = 0; g < 8; ++g) psf_gen(buf.data(), 735);
    // Starts the same program again after it has had eight calls to overwrite memory and
    // registers, so the restart path is tried as well.
    psf_command(COMMAND_RESTART, 0);
    psf_gen(buf.data(), 735);
    psf_stop();
  }
  std::string out = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // Each of the 60 songs runs twice, at the start and after the restart, which makes the limit 60
  // * 2 * 34 = 4080 lines.
  EXPECT_LT(lines, 60u * 2 * 34);  // at most 33 lines per song and run
}

}  // namespace

namespace {

// A self-check program: delay slots, loads, divisions, partial-word loads, comparisons and
// a geometry-coprocessor projection, each compared with its MIPS I result. Voice 0 sounds
// 441.05 Hz when every check passes, 882.1 Hz when one fails.
TEST(Psf, SelfCheckProgramSoundsTheRightPitch) {
  Program p(0x80010000);
  p.li(s0, 0x80010800);                    // data: 0x11223344 0x55667788 at +0
  p << addiu(t0, zero, 7);
  // 1. A load in a branch delay slot is seen one instruction late.
  p.branch(beq(zero, zero, 0), "c1") << lw(t0, 0, s0) << nop;
  // The first instruction at the branch target still reads the old 7 from t0. One instruction
  // later the loaded word is visible, which the second comparison checks.
  p.label("c1") << addu(t1, t0, zero);
  p << addiu(t2, zero, 7);
  p.branch(bne(t1, t2, 0), "fail") << nop;
  p.li(t2, 0x11223344);
  p.branch(bne(t0, t2, 0), "fail") << nop;
  // 2. DIV -7 / 2 truncates toward zero.
  p << addiu(t0, zero, -7) << addiu(t1, zero, 2) << div_(t0, t1) << mflo(t2) << mfhi(t3);
  // -7 = 2 * -3 - 1, so LO is -3 and HI is -1. Rounding down would give -4 and 1 and be caught
  // here.
  p << addiu(t4, zero, -3);
  p.branch(bne(t2, t4, 0), "fail") << nop;
  p << addiu(t4, zero, -1);
  p.branch(bne(t3, t4, 0), "fail") << nop;
  // 3. LWR then LWL read the unaligned word at data + 1.
  p << lwr(t0, 1, s0) << lwl(t0, 4, s0);
  // The bytes in memory are 44 33 22 11 88, so the word that begins at the second byte is
  // 0x88112233 in little-endian order.
  p.li(t2, 0x88112233);
  p.branch(bne(t0, t2, 0), "fail") << nop;
  // 4. Signed and unsigned comparisons.
  p << addiu(t0, zero, -1) << slti(t1, t0, 0) << sltiu(t2, t0, 0) << addiu(t3, zero, 1);
  p.branch(bne(t1, t3, 0), "fail") << nop;
  p.branch(bne(t2, zero, 0), "fail") << nop;
  // 5. MULTU high word.
  p.li(t0, 0xFFFFFFFF) << addiu(t1, zero, 16) << multu(t0, t1) << mfhi(t2) << addiu(t3, zero, 15);
  // 0xFFFFFFFF * 16 is 0xFFFFFFFF0, so HI holds 0xF. A signed multiplication would leave -1 there.
  p.branch(bne(t2, t3, 0), "fail") << nop;
  // 6. RTPS of (0x100, 0, 0) with the identity rotation at depth 0x1000 projects to x = 0x10.
  p.li(t0, 0x40400000) << mtc0(t0, 12);   // coprocessor 2 usable, BEV kept
  // 0x1000 is 1.0 in the coprocessor's 4.12 format. With the distance 0x100 in control register
  // 26, x becomes 0x100 * 0x100 / 0x1000 = 0x10. The whole result word is compared, so y must be 0
  // too.
  p << ori(t0, zero, 0x1000) << ctc2(t0, 0) << ctc2(t0, 2) << ctc2(t0, 4) << ctc2(t0, 7);
  p << ori(t0, zero, 0x100) << ctc2(t0, 26) << mtc2(t0, 0) << mtc2(zero, 1);
  p << nop << cop2(0x0180001) << nop << mfc2(t1, 14) << nop;
  p << addiu(t2, zero, 0x10);
  p.branch(bne(t1, t2, 0), "fail") << nop;
  p << ori(t7, zero, 2294);
  p.branch(beq(zero, zero, 0), "play") << nop;
  p.label("fail") << ori(t7, zero, 4588);
  p.label("play") << lui(t0, 0x1F80);
  p << ori(t1, zero, 0xC000) << sh(t1, 0x1DAA, t0) << ori(t1, zero, 0x200) << sh(t1, 0x1DA6, t0);
  p.li(t1, 0x80010400) << sw(t1, 0x10C0, t0);
  p.li(t1, 0x00010008) << sw(t1, 0x10C4, t0);
  p.li(t1, 0x01000201) << sw(t1, 0x10C8, t0);
  voice_setup(p, {0, 2294});
  // Replaces the pitch that voice_setup wrote with the one chosen by the checks, before the key-on
  // lets the voice sound.
  p << sh(t7, 0x1C04, t0) << ori(t1, zero, 1) << sh(t1, 0x1D88, t0);
  p.label("spin").branch(beq(zero, zero, 0), "spin") << nop;
  std::vector<uint8_t> text = p.bytes();
  // The resize to 0x400 below would cut off a longer program without notice, so the size is
  // checked first.
  ASSERT_LE(text.size(), 0x400u);
  text.resize(0x400, 0);
  std::vector<uint8_t> sq = square_blocks();
  text.insert(text.end(), sq.begin(), sq.end());
  // Places the test words at 0x80010800, the address held in s0. They are written low byte first.
  text.resize(0x800, 0);
  for (uint8_t b : {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}) text.push_back(b);
  std::vector<uint8_t> f = container(exe(0x80010000, 0x80010000, text), "");
  ASSERT_EQ(psf_start(f.data(), uint32_t(f.size())), 1);
  std::vector<int16_t> a = render(20);
  psf_stop();
  EXPECT_NEAR(qztest::pitch_hz(left(a, 4410)), kA, kA * 0.001);
}

}  // namespace
