// SNDH and SC68 files playing: the api68 layer's timing, requests and track start, the
// XBIOS handler and the "sndh_ice" replay in 68000 code, the engine rows' commands and
// information, what a listener hears of each chip, and hostile files ending.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/ice.h"
#include "channels.h"
#include "eng_sc68/api68/api68.h"
#include "eng_sc68/sc68.h"
#include "engine.h"
#include "m68k_asm.h"
#include "sc68_fixtures.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "support/fixtures.h"

using sc68fx::Bytes;

namespace {

// 882-frame gen calls of the engine row; the file is kept alive while it plays.
struct Play {
  Bytes file;
  bool started = false;
  std::string output;  // standard output of the start
  // The bytes move into the member before the start, because sc68_start is given a pointer into
  // that member and not into the argument. Standard output is captured just around the start, so
  // output holds what the start printed, and the capture is closed again before a test opens its
  // own.
  explicit Play(Bytes f) : file(std::move(f)) {
    testing::internal::CaptureStdout();
    // Only a return of exactly 1 counts as started. The destructor relies on this flag to decide
    // whether there is a song to stop.
    started = sc68_start(file.data(), uint32_t(file.size())) == 1;
    output = testing::internal::GetCapturedStdout();
  }
  // Stopping releases the engine's layer. Two Play objects in a row work only because the first
  // one is destroyed, or was refused, before the second starts.
  ~Play() {
    if (started) sc68_stop();
  }
  // Renders calls of 882 frames; stops early at the song's end. Returns the calls made.
  int render(int calls, std::vector<int16_t> *out = nullptr) {
    std::vector<int16_t> buf(2 * 882);
    for (int i = 0; i < calls; ++i) {
      // Cleared before each call, so a set flag belongs to the call just made, and the result i +
      // 1 includes the call that ended the song. A song that does not end gives back the limit
      // itself, so tests that expect an end pass a limit well above the expected count.
      song_finished = 0;
      // The pattern is non-zero on purpose: a zero found in the output afterwards was written by
      // the engine and is not left over from the buffer.
      std::fill(buf.begin(), buf.end(), int16_t(0x5555));
      EXPECT_EQ(sc68_gen(buf.data(), 882), 1);
      if (out) out->insert(out->end(), buf.begin(), buf.end());
      if (song_finished) return i + 1;
    }
    return calls;
  }
};

// Row 1 holds the "Song: " value as "track/count". The structure is zeroed first, and the text is
// copied into the returned string before the local structure goes away.
std::string song_line() {
  engine_info info;
  std::memset(&info, 0, sizeof info);
  sc68_fill_info(&info);
  return info.value[1];
}

// Builds a header with two tracks, a 50 Hz replay rate and the same time for each track, so the
// default gives 2 s + 2 s. The zero byte that ends the rate is appended as a one-character string,
// since a zero inside the literal would cut the text short there.
Bytes two_tone_sndh(int seconds = 2) {
  return sc68fx::sndh(sc68fx::tag("TITL", "Two tones") + sc68fx::tag("COMM", "Tester") +
                          "##02TC50" + std::string(1, '\0') + "TIME" + std::to_string(seconds),
                      sc68fx::tone_replay());
}

// Seconds [from, to) of one channel.
std::vector<double> part(const std::vector<int16_t> &pcm, int which, double from, double to) {
  // Times become frame indexes at 44100 per second, so 0.1 s starts at frame 4410. The end is
  // clipped to what was rendered, and a start past the end gives an empty vector.
  std::vector<double> c = qztest::channel(pcm, which);
  size_t a = size_t(from * 44100), b = std::min(c.size(), size_t(to * 44100));
  return a < b ? std::vector<double>(c.begin() + long(a), c.begin() + long(b)) : std::vector<double>();
}

// A layer of its own for the api68 checks.
struct Layer {
  api68_handle *h = nullptr;
  // The parameters are zeroed and then given an allocator pair. Only one layer can exist at a
  // time, so a test must let one Layer go before it builds another or starts the engine.
  Layer() {
    api68_init_params p;
    std::memset(&p, 0, sizeof p);
    p.alloc = malloc;
    p.free = free;
    h = api68_init(&p);
  }
  ~Layer() { api68_shutdown(h); }
  // Tests pass temporaries here, whose bytes are gone once the statement ends, so the layer has to
  // go on working without the caller's buffer.
  int load(const Bytes &b) { return api68_load_mem(h, b.data(), int(b.size())); }
};

class Sc68Play : public ::testing::Test {
 protected:
  // The channel switches are global and outlast a test, so each test begins with all of them on.
  void SetUp() override { channel_enable_all(); }
};

// ---- api68 ---------------------------------------------------------------------------

TEST_F(Sc68Play, FrameTimingByRate) {
  // Sample counts follow from the cycles at 8 MHz, rounded down: 160256 × 44100 / 8000000 = 883.4
  // gives 883, and 40000 cycles give 220.5, so 220. Rate 0 behaves as 50 Hz, and the largest rate
  // is held to 8000 cycles, which is 1000 frames a second.
  struct Case {
    uint32_t rate, hardware, cycles, samples;
  } cases[] = {{50, 1, 160256, 883}, {60, 1, 133344, 735}, {200, 1, 40000, 220},
               {50, 4, 160256, 883}, {0, 1, 160256, 883},  {0xFFFFFFFFu, 2, 8000, 44}};
  for (const Case &c : cases) {
    Layer l;
    ASSERT_NE(l.h, nullptr);
    sc68fx::Sc68 f;
    f.mu().u32("FQ", c.rate).u32("TY", c.hardware).chunk("DA", sc68fx::tone_replay());
    ASSERT_EQ(l.load(f.file()), 0);
    // A call with no buffer and no samples performs the pending track start and reports the
    // change, which leaves the timing fields ready to read.
    ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
    EXPECT_EQ(l.h->frame_cycles, c.cycles) << c.rate;
    EXPECT_EQ(l.h->frame_samples, c.samples) << c.rate;
    // The replay loads at 0x8000 and its play entry sits 8 bytes in, after a 4-byte branch, an rts
    // and a nop.
    EXPECT_EQ(l.h->cpu.pc, 0x8008u);
    std::vector<uint32_t> buf(2000);
    EXPECT_EQ(api68_process(l.h, buf.data(), 2000), 0) << c.rate;  // frames ran, nothing else
    // The YM renders its own count: one more than the frame samples at 50 Hz.
    if (c.rate == 50 && c.hardware == 1) {
      // 2000 samples need three frames of 884, which is 2652, so 652 stay queued for the next
      // call.
      EXPECT_EQ(l.h->samples_left, int32_t(3 * 884 - 2000));
    }
  }
}

// With neither a rate nor a time in the file, the track gets 50 Hz and one hour: 3600 × 50 =
// 180000 frames.
TEST_F(Sc68Play, DefaultTimeAndTrackEnd) {
  Layer l;
  ASSERT_EQ(l.load(sc68fx::Sc68().mu().chunk("DA", sc68fx::tone_replay()).file()), 0);
  ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
  EXPECT_EQ(l.h->frames_per_loop, 180000u);
  EXPECT_EQ(l.h->length, 3600000u);
  EXPECT_EQ(l.h->amiga_blend, 20480);
  std::vector<uint32_t> buf(884);
  // Moving the counter avoids rendering an hour. The next call asks for 884 samples, exactly one
  // frame, so it reports the loop. One further sample needs a new frame, and that is where the end
  // is found.
  l.h->frame_count = 179999;  // the last frame of the hour
  EXPECT_EQ(api68_process(l.h, buf.data(), 884), API68_STATUS_LOOP);
  EXPECT_EQ(l.h->elapsed, 3605739u);  // 179999 frames of 20.032 ms
  EXPECT_EQ(api68_process(l.h, buf.data(), 1), API68_STATUS_END | API68_STATUS_CHANGE);
  // Elapsed milliseconds divided by 1000 and rounded down. It exceeds 3600 because a frame lasts
  // 20.032 ms and not 20 ms.
  EXPECT_EQ(l.h->total_seconds, 3605u);
  buf[0] = 0x12345678;
  EXPECT_EQ(api68_process(l.h, buf.data(), 1), -1);
  EXPECT_EQ(buf[0], 0u);  // after the end: silence, not the last call's audio
}

TEST_F(Sc68Play, TrackOneEndsIntoTrackTwo) {
  Layer l;
  ASSERT_EQ(l.load(two_tone_sndh(1)), 0);
  ASSERT_EQ(api68_play(l.h, 1, 1), 0);
  ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
  // One second at 50 Hz. These 50 frames hold 44200 samples, while 50 calls of 882 use 44100. The
  // 51st call therefore finds 100 samples before the change, and the rest of its buffer, index 881
  // included, must be zero.
  EXPECT_EQ(l.h->frames_per_loop, 50u);
  std::vector<uint32_t> buf(882);
  int calls = 0, status = 0;
  while ((status = api68_process(l.h, buf.data(), 882)) == 0 || status == API68_STATUS_LOOP) ++calls;
  EXPECT_EQ(status, API68_STATUS_CHANGE);
  EXPECT_EQ(calls, 50);  // 50 frames of 884 samples: 50 calls of 882, the change in the 51st
  // With -1 as the track, the call asks for state and requests nothing. A third argument of 0
  // returns the current track.
  EXPECT_EQ(api68_play(l.h, -1, 0), 2);
  EXPECT_EQ(api68_play(l.h, -1, 1), 0);
  EXPECT_EQ(l.h->cpu.d[0], 2u);  // track 2's init ran with d0 = 2 ...
  EXPECT_EQ(buf[881], 0u);       // ... and what the change left of the buffer is silence
}

TEST_F(Sc68Play, RequestsAndInformation) {
  Layer l;
  ASSERT_EQ(l.load(two_tone_sndh()), 0);
  EXPECT_EQ(api68_stop(l.h), 0);
  // A stop and a play request share one pending slot, where the later one wins. The process call
  // below then starts track 2 and does not end the disk.
  EXPECT_EQ(api68_play(l.h, 2, 1), 0);  // replaces the stop
  EXPECT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
  EXPECT_EQ(l.h->track, 2);
  // A refused request leaves its text in api68_error, and the track that is playing stays current,
  // as the information read further down shows.
  EXPECT_EQ(api68_play(l.h, 3, 1), -1);
  EXPECT_STREQ(api68_error(), "track [3] out of range [2]");
  EXPECT_EQ(l.load(two_tone_sndh()), -1);
  EXPECT_STREQ(api68_error(), "disk is already loaded");
  EXPECT_EQ(api68_track_count(l.h), 2);

  api68_music_info info;
  std::memset(&info, 0, sizeof info);
  // Track -1 means the current one, here 2. Positive numbers name a track, and 0 asks for the
  // whole disk, whose time is the sum 2000 + 2000 = 4000 ms.
  ASSERT_EQ(api68_get_info(l.h, &info, -1, nullptr), 0);
  EXPECT_EQ(info.track, 2);
  EXPECT_STREQ(info.title, "Two tones");
  EXPECT_STREQ(info.author, "Tester");
  EXPECT_STREQ(info.replay, "built-in");  // later SNDH tracks run the code directly
  EXPECT_STREQ(info.hardware, "Yamaha-2149");
  EXPECT_STREQ(info.time, "02 00:02");
  EXPECT_EQ(info.rate, 50u);
  EXPECT_EQ(info.load_address, 0x8000u);
  ASSERT_EQ(api68_get_info(l.h, &info, 1, nullptr), 0);
  EXPECT_STREQ(info.replay, "sndh_ice");
  ASSERT_EQ(api68_get_info(l.h, &info, 0, nullptr), 0);
  EXPECT_EQ(info.time_ms, 4000u);
  EXPECT_EQ(api68_get_info(l.h, &info, 5, nullptr), -1);
  // The index is a set of hardware bits: 1 is the YM, 2 the STE and 4 the Amiga. Index 5 is
  // therefore 4 + 1 and names both chips, and all eight combinations need an entry.
  for (int i = 0; i < 8; ++i) EXPECT_NE(api68_hardware_names[i], nullptr);
  EXPECT_STREQ(api68_hardware_names[5], "Yamaha-2149  & Amiga/Paula");

  int mn = 1, mx = 1, def = 1;
  // Entry 2 has the default 20480, the same value a freshly started track shows in amiga_blend.
  EXPECT_EQ(api68_config_entry(l.h, 2, &mn, &mx, &def), 1);
  EXPECT_EQ(def, 20480);
  EXPECT_EQ(api68_config_entry(l.h, 13, &mn, &mx, &def), -1);
  EXPECT_EQ(mn + mx + def, 0);
}

TEST_F(Sc68Play, SeekingRunsFramesUntilTheTarget) {
  Layer l;
  ASSERT_EQ(l.load(two_tone_sndh()), 0);
  ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
  l.h->seek_speed_limit = 0;  // no fast-forward: frames run silently
  int seeking = -1;
  EXPECT_EQ(api68_seek(l.h, 1000, &seeking), 0);
  EXPECT_EQ(seeking, 1);
  std::vector<uint32_t> buf(882);
  // The seek only sets a target, and this call does the work. Fifty frames of 20.032 ms reach
  // 1001.6 ms, and the 882 samples asked for take a little more, so the upper bound of 1100 leaves
  // a few frames of room.
  EXPECT_EQ(api68_process(l.h, buf.data(), 882), 0);
  EXPECT_GE(l.h->elapsed, 1000u);
  EXPECT_LT(l.h->elapsed, 1100u);
  EXPECT_EQ(api68_seek(l.h, -1, &seeking), int(l.h->elapsed));
  EXPECT_EQ(seeking, 0);
  // A target behind the elapsed time is answered with the current position, and no seek begins.
  EXPECT_EQ(api68_seek(l.h, 500, &seeking), int(l.h->elapsed));  // backwards: nothing
  EXPECT_EQ(seeking, 0);
  // Positions run over the whole disk. Track 1 covers 0 to 2000 ms, so 3000 falls in track 2, and
  // the result is that track's start. A target past the total of 4000 ms is refused with -1.
  EXPECT_EQ(api68_seek(l.h, 3000, &seeking), 2000);  // inside track 2: it is requested
  EXPECT_EQ(seeking, 1);
  EXPECT_EQ(l.h->requested_track, 2);
  EXPECT_EQ(api68_seek(l.h, 9000, &seeking), -1);
}

// ---- track start ---------------------------------------------------------------------

TEST_F(Sc68Play, MemoryAfterTrackStart) {
  Layer l;
  Bytes sndh = two_tone_sndh();
  ASSERT_EQ(l.load(sndh), 0);
  ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
  const uint8_t *m = api68_memory();
  // Address 0 holds the opcode of rte. The long at 0xB8 is the vector of trap #14, 0x80 + 14 × 4,
  // and it must point at the XBIOS handler copied to 0x600.
  EXPECT_EQ(m[0] << 8 | m[1], 0x4E73);
  EXPECT_EQ(m[0xB8] << 24 | m[0xB9] << 16 | m[0xBA] << 8 | m[0xBB], 0x600);
  EXPECT_EQ(m[0x41A] << 8 | m[0x41B], 0x10);
  EXPECT_EQ(Bytes(m + 0x600, m + 0x600 + kXbiosStubSize), Bytes(xbios_stub, xbios_stub + kXbiosStubSize));
  // The replay's code, then the code address its init kept: the data right after it.
  EXPECT_EQ(Bytes(m + 0x8000, m + 0x81A4), Bytes(sndh_ice, sndh_ice + kSndhIceSize - 4));
  // The replay is 0x1A8 bytes long, and its last long, at 0x81A4, is the variable its init fills
  // in. That is why the byte comparison above stops 4 bytes short of the full size.
  EXPECT_EQ(m[0x81A4] << 24 | m[0x81A5] << 16 | m[0x81A6] << 8 | m[0x81A7], 0x81A8);
  EXPECT_EQ(Bytes(m + 0x81A8, m + 0x81A8 + sndh.size()), sndh);
  EXPECT_EQ(l.h->cpu.d[2], uint32_t(sndh.size()));
  // Supervisor mode with interrupt mask 3.
  EXPECT_EQ(l.h->cpu.sr, 0x2300u);
  EXPECT_EQ(l.h->cpu.pc, 0x8008u);

}

TEST_F(Sc68Play, ReplayNotBuiltIn) {
  {
    // The inner scope matters: this layer must be shut down before the engine below can make its
    // own.
    Layer j;
    // Loading succeeds although the replay cannot be provided. The name is looked up at the track
    // start, so the failure shows in the process call.
    ASSERT_EQ(j.load(sc68fx::Sc68().mu().text("RE", "JamCrackerPro").chunk("DA", {0x4E, 0x75}).file()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(api68_process(j.h, nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "couldn't load external replay \"JamCrackerPro\" (not built in)\n");
  }
  // The engine refuses such a file with that one line, and one naming an unknown replay.
  Play p(sc68fx::Sc68().mu().text("RE", "JamCrackerPro").chunk("DA", {0x4E, 0x75}).file());
  EXPECT_FALSE(p.started);
  EXPECT_EQ(p.output, "couldn't load external replay \"JamCrackerPro\" (not built in)\n");
  Play q(sc68fx::Sc68().mu().text("RE", "nosuchreplay").chunk("DA", {0x4E, 0x75}).file());
  EXPECT_FALSE(q.started);
  EXPECT_EQ(q.output, "couldn't load external replay \"nosuchreplay\" (unknown replay)\n");
}

TEST_F(Sc68Play, SixtyHertzShifterAndChips) {
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed";
  // init stores the Shifter's sync byte at $300.
  Bytes code = qztest::assemble68(
      "  bra.w init\n  rts\n  nop\n  bra.w play\n"
      "init: move.b 0xffff820a.w,0x300.w\n  rts\nplay: rts\n");
  ASSERT_FALSE(code.empty());
  for (uint32_t rate : {60u, 50u}) {
    Layer l;
    ASSERT_EQ(l.load(sc68fx::Sc68().mu().u32("FQ", rate).chunk("DA", code).file()), 0);
    ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
    // Bit 1 of the sync byte tells 50 Hz from 60 Hz. The other bits read the same at both rates:
    // 0xFC | 2 = 0xFE.
    EXPECT_EQ(api68_memory()[0x300], rate == 60 ? 0xFC : 0xFE) << rate;
  }
}

// The XBIOS handler called from a track's init; results land in memory at $300.
TEST_F(Sc68Play, XbiosCalls) {
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed";
  const std::string head = "  bra.w init\n  rts\n  nop\n  bra.w play\nplay: rts\n";
  std::unique_ptr<Layer> layer;
  // Assembles an init routine behind the usual three entries, starts it as a track and returns the
  // handle. The handle belongs to the shared pointer and dies at the next run, while the results
  // are read from the emulated memory.
  auto run = [&](const std::string &init) {
    Bytes code = qztest::assemble68(head + "init:\n" + init);
    EXPECT_FALSE(code.empty());
    // The old layer has to go before the new one is built. The next line alone would construct the
    // new layer first, and then the single-layer rule would make its init fail.
    layer.reset();
    layer.reset(new Layer);
    Layer *l = layer.get();
    EXPECT_EQ(l->load(sc68fx::Sc68().mu().chunk("DA", code).file()), 0);
    EXPECT_EQ(api68_process(l->h, nullptr, 0), API68_STATUS_CHANGE);
    return l->h;
  };
  // The 68000 stores longs with the high byte first, so the bytes are put together by hand,
  // independent of the host's order.
  auto peek_l = [](uint32_t a) {
    const uint8_t *m = api68_memory();
    return uint32_t(m[a]) << 24 | m[a + 1] << 16 | m[a + 2] << 8 | m[a + 3];
  };
  struct Timer {
    int timer;
    uint32_t ctl_reg, ctl_before, ctl, ctl_after, data_reg, vector;
  } timers[] = {{0, 0xFFFA19, 0xFF, 0x107, 0x07, 0xFFFA1F, 0x134},
                {1, 0xFFFA1B, 0xFF, 0x08, 0x08, 0xFFFA21, 0x120},
                {2, 0xFFFA1D, 0xFF, 0x15, 0x5F, 0xFFFA23, 0x114},
                {3, 0xFFFA1D, 0xFF, 0x13, 0xF3, 0xFFFA25, 0x110}};
  // With vector base 0x40, a vector's address is (0x40 + interrupt number) × 4; timer A is
  // interrupt 13, giving 0x134. Timers C and D share one control register, so each may change only
  // its own half: 0xFF becomes 0x5F for C and 0xF3 for D. The timer number is passed with bit 4
  // set, which the handler has to ignore, and control 0x107 must store just 0x07.
  for (const Timer &t : timers) {
    char init[512];
    snprintf(init, sizeof init,
             "  move.b #0x40,0xfffffa17.w\n  move.b #%u,0x%x\n"
             "  move.l #0x12345,-(sp)\n  move.w #0x9a,-(sp)\n  move.w #%u,-(sp)\n"
             "  move.w #%d,-(sp)\n  move.w #31,-(sp)\n  trap #14\n  lea 12(sp),sp\n"
             "  move.b 0x%x,0x300.w\n  move.b 0x%x,0x301.w\n  rts\n",
             t.ctl_before, t.ctl_reg | 0xFF000000u, t.ctl, t.timer | 0x10, t.ctl_reg | 0xFF000000u,
             t.data_reg | 0xFF000000u);
    run(init);
    const uint8_t *m = api68_memory();
    EXPECT_EQ(m[0x300], t.ctl_after) << "timer " << t.timer;
    EXPECT_EQ(m[0x301], 0x9A) << "timer " << t.timer;
    EXPECT_EQ(peek_l(t.vector), 0x12345u) << "timer " << t.timer;
  }
  api68_handle *h = run("  move.w #34,-(sp)\n  trap #14\n  addq.l #2,sp\n  move.l d0,0x300.w\n"
                        "  move.w #14,-(sp)\n  trap #14\n  addq.l #2,sp\n  move.l d0,0x304.w\n"
                        "  moveq #5,d0\n  move.w #99,-(sp)\n  trap #14\n  addq.l #2,sp\n"
                        "  move.l d0,0x308.w\n  rts\n");
  (void)h;
  EXPECT_EQ(peek_l(0x300), 0x6C8u);
  // The table returned by function 34 is 36 bytes, nine pointers, and each of them leads to a lone
  // rts, so a replay may call through any of them.
  for (uint32_t a = 0x6C8; a < 0x6C8 + 36; a += 4) EXPECT_EQ(peek_l(a), 0x710u);
  EXPECT_EQ(api68_memory()[0x710] << 8 | api68_memory()[0x711], 0x4E75);
  EXPECT_EQ(peek_l(0x304), 0x726u);
  // The record returned by function 14 starts with its buffer address. The buffer is the 4 bytes
  // just before the record, 0x722 + 4 = 0x726, and the size word at offset 4 says the same.
  EXPECT_EQ(peek_l(0x726), 0x722u);
  EXPECT_EQ(api68_memory()[0x72A] << 8 | api68_memory()[0x72B], 4);
  EXPECT_EQ(api68_memory()[0x732] << 8 | api68_memory()[0x733], 3);
  EXPECT_EQ(peek_l(0x308), 5u);  // an unknown function changes nothing
  h = run("  moveq #7,d3\n  pea routine(pc)\n  move.w #38,-(sp)\n  trap #14\n  addq.l #6,sp\n"
          "  move.l d3,0x300.w\n  rts\nroutine: move.w sr,0x304.w\n  moveq #1,d3\n  rts\n");
  EXPECT_EQ(peek_l(0x300), 7u);  // the routine's registers are restored
  // The routine stored the status register as a word, so bit 13, supervisor mode, is bit 5 of the
  // first byte.
  EXPECT_EQ(api68_memory()[0x304] & 0x20, 0x20);
}

// The routines' bytes in the tree are their sources assembled.
TEST_F(Sc68Play, RoutinesMatchTheirSources) {
  if (!qztest::have_m68k_as()) GTEST_SKIP() << "m68k-linux-gnu-as not installed";
  struct Case {
    const char *file;
    uint32_t origin;
    const uint8_t *bytes;
    size_t size;
  } cases[] = {{"xbios_stub.s", kXbiosStubAddress, xbios_stub, kXbiosStubSize},
               {"sndh_ice.s", 0x8000, sndh_ice, kSndhIceSize}};
  for (const Case &c : cases) {
    Bytes src = qztest::read_file(std::string(QZ_SOURCE_DIR) + "/core/eng_sc68/api68/" + c.file);
    ASSERT_FALSE(src.empty()) << c.file;
    // Each source is assembled at the address it runs from, so that absolute addresses in it come
    // out as in the stored bytes.
    Bytes bin = qztest::assemble68(std::string(src.begin(), src.end()), c.origin);
    EXPECT_EQ(bin, Bytes(c.bytes, c.bytes + c.size)) << c.file;
  }
}

// "sndh_ice" unpacks in 68000 code exactly what the native depacker gives.
TEST_F(Sc68Play, SndhIceMatchesTheNativeDepacker) {
  api68_native_ice = false;  // the replay's own 68000 unpacking
  // The bit-plane form needs over 120 KB: about 2.9 million instructions of unpacking,
  // past the init bound that the native unpacking keeps real files far below.
  EMU68_set_run_limits(kEmu68FrameInstructions, 4 * kEmu68LongRunInstructions);
  for (bool bitplane : {false, true}) {
    Bytes sndh = two_tone_sndh();
    if (bitplane) {
      // One byte in five is random and the rest are zero, so the data compresses and yet keeps the
      // unpacker busy. The fixed seed gives the same bytes on each run.
      std::mt19937 rng(5);
      for (int i = 0; i < 125000; ++i) sndh.push_back(uint8_t(rng() % 5 == 0 ? rng() : 0));
    }
    Bytes packed = sc68fx::ice_pack(sndh, bitplane);
    ASSERT_FALSE(packed.empty());
    Bytes native(sndh.size());
    // The native result is checked against the source first. Only then can the comparison with the
    // 68000 result say anything about the replay.
    ASSERT_EQ(ice_depack(native.data(), packed.data()), 0);
    ASSERT_EQ(native, sndh);
    Layer l;
    ASSERT_EQ(l.load(sc68fx::Sc68().mu().text("RE", "sndh_ice").u32("D0", 2).chunk("DA", packed).file()), 0);
    ASSERT_EQ(api68_process(l.h, nullptr, 0), API68_STATUS_CHANGE);
    // The replay unpacks 16 bytes past the end of the packed data, rounded down to an even
    // address, as 68000 word accesses require. A packed size of 1001 gives 33192 + 16 + 1001 =
    // 34209, hence 34208.
    const uint32_t dest = (0x81A8u + 16 + uint32_t(packed.size())) & ~1u;
    const uint8_t *m = api68_memory();
    EXPECT_TRUE(Bytes(m + dest, m + dest + native.size()) == native) << (bitplane ? "bit-plane" : "plain");
    std::vector<int16_t> pcm(2 * 44100);
    for (int i = 0; i < 50; ++i)
      ASSERT_GE(api68_process(l.h, pcm.data() + 2 * 882 * i, 882), 0);
    // The D0 value of 2 selects the second tone, so this pitch also shows that the number reached
    // the unpacked code.
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(pcm, 0)), 880.3, 2.0);
  }
  // Limits and unpacking mode are global to the emulator and the layer, so both are put back for
  // the tests that follow.
  EMU68_set_run_limits(kEmu68FrameInstructions, kEmu68LongRunInstructions);
  api68_native_ice = true;
}

// The track start unpacks "sndh_ice" data in C++: the music sounds as when the replay
// unpacks it in 68000 code, and the init runs a few instructions instead of millions.
TEST_F(Sc68Play, NativeIceStartSoundsAsTheReplaysOwn) {
  std::mt19937 rng(7);
  Bytes sndh = two_tone_sndh();
  for (int i = 0; i < 60000; ++i) sndh.push_back(uint8_t(rng() % 4 == 0 ? rng() : i / 32));
  Bytes file = sc68fx::Sc68().mu().text("RE", "sndh_ice").u32("D0", 2).chunk("DA", sc68fx::ice_pack(sndh)).file();
  std::vector<int16_t> pcm[2];
  uint64_t init[2];
  for (int native = 0; native < 2; ++native) {
    api68_native_ice = native == 1;
    // The counter runs on across songs. The difference is taken around the constructor alone, so
    // it covers the start and none of the rendering.
    uint64_t i0 = EMU68_total_run_instructions();
    Play p(file);
    init[native] = EMU68_total_run_instructions() - i0;
    ASSERT_TRUE(p.started) << p.output;
    p.render(60, &pcm[native]);
  }
  api68_native_ice = true;
  EXPECT_EQ(pcm[0], pcm[1]);
  EXPECT_NEAR(qztest::pitch_hz(part(pcm[1], 0, 0.1, 1.0)), 880.3, 2.0);
  EXPECT_GT(init[0], 1000000u);
  EXPECT_LT(init[1], 1000u);
}

// ---- the engine rows -----------------------------------------------------------------

TEST_F(Sc68Play, TwoTracksPlayInTurnAndFinish) {
  Play p(two_tone_sndh());
  ASSERT_TRUE(p.started);
  EXPECT_EQ(p.output, "");
  EXPECT_EQ(sc68_command(COMMAND_GET_MAX, 0), 2);
  EXPECT_EQ(sc68_command(COMMAND_HAS_NEXT, 0), 1);
  EXPECT_EQ(sc68_command(COMMAND_HAS_PREV, 0), 0);
  std::vector<int16_t> pcm;
  // A track is 100 frames of 884 samples, or 100.2 calls, so each takes 101 calls and the disk
  // ends a little after 200. The pitch windows below stay clear of the change near 2 s.
  int calls = p.render(400, &pcm);
  EXPECT_NEAR(calls, 203, 2);  // about 4 s
  EXPECT_NEAR(qztest::pitch_hz(part(pcm, 0, 0.2, 1.9)), 440.1, 0.9);
  EXPECT_NEAR(qztest::pitch_hz(part(pcm, 0, 2.2, 3.9)), 880.3, 1.8);
  EXPECT_EQ(song_line(), "1/2");  // the automatic change does not move "Song: "
  engine_info info;
  std::memset(&info, 0, sizeof info);
  sc68_fill_info(&info);
  EXPECT_STREQ(info.label[5], "Rate: ");
  EXPECT_STREQ(info.value[5], "50");
  EXPECT_STREQ(info.label[6], "Load addr: ");
  EXPECT_STREQ(info.value[6], "8000");
}

TEST_F(Sc68Play, CommandsChangeTracks) {
  Play p(two_tone_sndh(10));
  ASSERT_TRUE(p.started);
  // The command only places a request. The next gen call carries it out and returns silence, and
  // from the call after that the new track is heard.
  EXPECT_EQ(sc68_command(COMMAND_NEXT, 0), 1);
  std::vector<int16_t> pcm;
  p.render(1, &pcm);
  EXPECT_EQ(pcm[100], 0);  // the change's call yields no samples
  pcm.clear();
  p.render(40, &pcm);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(pcm, 0)), 880.3, 1.8);
  EXPECT_EQ(song_line(), "2/2");
  // The command is still answered with 1 at the last track, so the return value says it was
  // handled and not that the track moved.
  EXPECT_EQ(sc68_command(COMMAND_NEXT, 0), 1);  // nothing after the last
  EXPECT_EQ(song_line(), "2/2");
  EXPECT_EQ(sc68_command(COMMAND_PREV, 0), 1);
  EXPECT_EQ(song_line(), "1/2");
  EXPECT_EQ(sc68_command(COMMAND_GET_MIN, 0), 1);
  EXPECT_EQ(sc68_command(0, 0), 0);
  EXPECT_EQ(sc68_command(9, 0), 0);
  EXPECT_EQ(sc68_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(sc68_command(COMMAND_JUMP, 7), 1);  // out of range: the stop stands
  // The displayed number follows the request even when no such track exists. The song then ends in
  // the first gen call.
  EXPECT_EQ(song_line(), "7/2");
  EXPECT_EQ(p.render(3), 1);
}

TEST_F(Sc68Play, OneTrackFile) {
  sc68fx::Sc68 f;
  f.text("FN", "Solo").mu().text("MN", "Only").u32("TI", 1).u32("FQ", 60).u32("AT", 0x10000);
  f.chunk("DA", sc68fx::tone_replay());
  Play p(f.file());
  ASSERT_TRUE(p.started);
  engine_info info;
  std::memset(&info, 0, sizeof info);
  sc68_fill_info(&info);
  EXPECT_STREQ(info.value[2], "Only");
  EXPECT_STREQ(info.value[5], "60");
  EXPECT_STREQ(info.value[6], "10000");
  EXPECT_EQ(sc68_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(sc68_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(sc68_command(COMMAND_NEXT, 0), 1);
  EXPECT_EQ(song_line(), "1/1");
  // 60 frames of 735 samples are 44100, which is 50 calls, and one more call meets the end.
  EXPECT_NEAR(p.render(100), 51, 2);
}

TEST_F(Sc68Play, ChannelSwitchesChangeNothing) {
  std::vector<int16_t> a, b;
  {
    Play p(two_tone_sndh());
    p.render(20, &a);
  }
  // The first Play has been destroyed at this point, so the second start sees the switches off
  // from its first sample.
  for (int i = 95; i <= 97; ++i) channel_enable[i] = 0;
  {
    Play p(two_tone_sndh());
    p.render(20, &b);
  }
  channel_enable_all();
  EXPECT_EQ(a, b);
}

TEST_F(Sc68Play, WhatEachChipSounds) {
  struct Case {
    const char *what;
    Bytes replay;
    uint32_t hardware;
    double pitch;
  } cases[] = {{"XBIOS timer", sc68fx::xbtimer_replay(), 1, 1600},
               {"MFP timer", sc68fx::mfp_replay(), 1, 1600},
               {"Paula", sc68fx::paula_replay(), 4, 440.2},
               {"STE DMA", sc68fx::ste_replay(), 2, 439.2}};
  for (const Case &c : cases) {
    sc68fx::Sc68 f;
    f.mu().u32("TY", c.hardware).u32("TI", 2).chunk("DA", c.replay);
    Play p(f.file());
    ASSERT_TRUE(p.started) << c.what;
    std::vector<int16_t> pcm;
    // 50 calls are one second of a two-second track, so no ending falls into the part that is
    // measured.
    p.render(50, &pcm);
    std::vector<double> left = part(pcm, 0, 0.1, 1.0), right = part(pcm, 1, 0.1, 1.0);
    EXPECT_NEAR(qztest::pitch_hz(left), c.pitch, c.pitch * 0.005) << c.what;
    if (c.hardware == 4) {
      // The two sides are mixed into each other but not evenly: the left stays clearly louder,
      // while the right must still carry the same pitch.
      EXPECT_GT(qztest::rms(left), 1.4 * qztest::rms(right)) << c.what;
      EXPECT_NEAR(qztest::pitch_hz(right), c.pitch, c.pitch * 0.005) << c.what;
    }
    if (c.hardware == 2) {
      // The mean is the constant level left in the output. It has to be near zero while the tone
      // itself is strong, so silence cannot pass.
      double mean = 0;
      for (double v : left) mean += v;
      EXPECT_LT(std::fabs(mean / double(left.size())), 200.0) << c.what;
      EXPECT_GT(qztest::rms(left), 1000.0) << c.what;
    }
  }
}

// ---- refused and hostile files -------------------------------------------------------

TEST_F(Sc68Play, RefusedFilesPrintTheirLine) {
  struct Case {
    Bytes file;
    const char *line;
  } cases[] = {
      {Bytes{1, 2, 3}, "Error loading file: missing ID bytes (3)\n"},
      {Bytes(100, 0), "Error loading file: Not SC68 file : Missing ID\n"},
      {sc68fx::Sc68().chunk("EF", {}).file(), "Error loading file: No music defined\n"},
      {sc68fx::ice_pack(sc68fx::Sc68().mu().file()), "Error loading file: music #0 as no data\n"},
      {sc68fx::Sc68().mu().chunk("DA", sc68fx::runaway_init_replay()).file(),
       "Error loading file: EMU68_run_frame : routine did not return (pc:00800c)\n"},
  };
  for (const Case &c : cases) {
    Play p(c.file);
    EXPECT_FALSE(p.started);
    EXPECT_EQ(p.output, c.line);
  }
  // A second layer cannot be made while the engine holds one.
  Play p(two_tone_sndh());
  // This start succeeding also shows that the refused starts above left no layer behind, since
  // nothing stopped them.
  ASSERT_TRUE(p.started);
  api68_init_params params;
  std::memset(&params, 0, sizeof params);
  params.alloc = malloc;
  params.free = free;
  EXPECT_EQ(api68_init(&params), nullptr);
}

TEST_F(Sc68Play, HostileFilesEndInBoundedTime) {
  // Read as code, each pair of these bytes is 0x4E4E, the trap #14 opcode, so the data is one long
  // run of XBIOS calls.
  Bytes big_da(512 * 1024, 0x4E);
  std::string long_title = sc68fx::tag("TITL", std::string(2000, 'T'));
  struct Case {
    const char *what;
    Bytes file;
  } cases[] = {
      {"play never returns", sc68fx::Sc68().mu().chunk("DA", sc68fx::runaway_play_replay()).file()},
      {"init never returns", sc68fx::Sc68().mu().chunk("DA", sc68fx::runaway_init_replay()).file()},
      {"512 KB of data", sc68fx::Sc68().mu().chunk("DA", big_da).file()},
      {"rate 2^32-1 on Paula", sc68fx::Sc68().mu().u32("FQ", 0xFFFFFFFFu).u32("TY", 4).u32("TI", 1).chunk("DA", sc68fx::tone_replay()).file()},
      {"rate 2^32-1 on STE", sc68fx::Sc68().mu().u32("FQ", 0xFFFFFFFFu).u32("TY", 2).u32("TI", 1).chunk("DA", sc68fx::tone_replay()).file()},
      {"TC4000000000", sc68fx::sndh("##01TIME1TC4000000000", sc68fx::tone_replay())},
      {"long title", sc68fx::sndh(long_title + "##01TIME1", sc68fx::tone_replay())},
      {"random code", [] {
         std::mt19937 rng(3);
         Bytes b(4000);
         for (auto &v : b) v = uint8_t(rng());
         return sc68fx::Sc68().mu().u32("TI", 1).chunk("DA", b).file();
       }()},
  };
  for (const Case &c : cases) {
    Play p(c.file);
    if (p.started) {
      // 200 calls are 4 s. A file that starts must end before that, either by its own time or by
      // the bound on a frame's work.
      EXPECT_LT(p.render(200), 200) << c.what;
      engine_info info;
      std::memset(&info, 0, sizeof info);
      sc68_fill_info(&info);
      for (int r = 0; r < 9; ++r) EXPECT_LT(std::strlen(info.value[r]), 256u) << c.what;
    } else {
      EXPECT_EQ(p.output.rfind("Error loading file: ", 0), 0u) << c.what << ": " << p.output;
      // The first line break must be the last character, so there is exactly one line of output,
      // and it is complete.
      EXPECT_EQ(p.output.find('\n'), p.output.size() - 1) << c.what;  // one line
    }
  }
}

// Init code and play routines are bounded by what a 68000 can run: a second of the
// fastest code at the start, a frame's cycles / 4 per frame. Work within the bounds plays,
// work past them refuses the file (start) or ends the song (frame).
TEST_F(Sc68Play, WorkBoundsOfStartAndFrame) {
  // init: move.l #N,d1 ; subq.l #1,d1 ; bne.s * ; rts (N * 2 + 2 instructions).
  // play: move.w #M,d1 ; dbf d1,* ; rts (M + 3 instructions).
  auto replay = [](uint32_t n, uint16_t m) {
    // Branch distances count from the word after the opcode. The first branch goes to 2 + 0x0A =
    // 0x0C, the init, and the one at offset 8 goes to 10 + 0x0E = 0x18, the play routine.
    // Inserting a word means correcting both.
    return sc68fx::words({0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x000E, 0x223C, uint16_t(n >> 16),
                          uint16_t(n), 0x5381, 0x66FC, 0x4E75, 0x323C, m, 0x51C9, 0xFFFE, 0x4E75});
  };
  struct Case {
    uint32_t init_loops;
    uint16_t play_loops;
    bool starts, plays;
  } cases[] = {{1000000, 100, true, true},
               {1100000, 100, false, false},
               {10, 38000, true, true},
               {10, 41000, true, false}};
  // A frame of 160256 cycles allows 160256 / 4 = 40064 instructions, which lies between the 38003
  // and the 41003 of the last two cases. The init cases run about 2.0 and 2.2 million
  // instructions, either side of the start's bound.
  for (const Case &c : cases) {
    Play p(sc68fx::sndh("TIME2", replay(c.init_loops, c.play_loops)));
    EXPECT_EQ(p.started, c.starts) << c.init_loops << " " << c.play_loops << ": " << p.output;
    if (!p.started) continue;
    // Two seconds are about 100 calls. More than 95 means the whole song played, while a frame
    // over its bound ends it far earlier.
    EXPECT_EQ(p.render(200) > 95, c.plays) << c.init_loops << " " << c.play_loops;
  }
}

// A 1 Hz replay counts its frames like any other: TIME 3 is three frames, 3 s.
TEST_F(Sc68Play, SlowReplayKeepsItsLastFrame) {
  for (int rate : {1, 5}) {
    Play p(sc68fx::sndh("TC" + std::to_string(rate) + std::string(1, '\0') + "TIME3", sc68fx::tone_replay()));
    ASSERT_TRUE(p.started) << p.output;
    std::vector<int16_t> pcm;
    int calls = p.render(400, &pcm);
    // Three seconds are 150 calls of 882 samples, whatever the replay rate.
    EXPECT_NEAR(calls, 150, 2) << rate;
    EXPECT_GT(qztest::rms(part(pcm, 0, 2.5, 2.95)), 1000.0) << rate;  // the last frame sounds
  }
}

// The real files of the shared folder: each starts, sounds within its first 20 s and
// has the title, author and song count its file declares.
TEST_F(Sc68Play, RealFilesPlay) {
  const std::string dir = qztest::fixtures_dir() + "/real";
  QZ_NEED_FIXTURE(dir + "/sndh");
  struct Case {
    const char *file, *title, *author;
    int songs;
  } cases[] = {
      {"sndh/demozoo__cowbell__There_Are_No_Sheep.sndh", "Ooh Crikey - No Sheep", "Mad Max", 1},
      {"sndh/slippyex__ym2149-rs__12.sndh", "128tros (DHS 128byte megademo)", "Tao", 1},
      {"sndh/slippyex__ym2149-rs__128_Byte_Choonage.sndh", "128", "gwEm", 1},
      {"sndh/slippyex__ym2149-rs__4rce.sndh", "4rce (DHS 4k-demo)", "Tao / Cream", 1},
      {"sndh/slippyex__ym2149-rs__970_Bytes.sndh", "970 Bytes", "Jess", 1},
      {"sndh/slippyex__ym2149-rs__Barf.sndh", "Barf", "Excellence In Art", 1},
      {"sndh/slippyex__ym2149-rs__Hexer.sndh", "Hexer", "Mad Max", 1},
      {"sc68/b3dgs__lionheart-remake__airship.sc68", "Sonic Arranger Track", "Matthias Steinwachs", 1},
      {"sc68/b3dgs__lionheart-remake__boss.sc68", "Sonic Arranger Track", "Matthias Steinwachs", 1},
      {"sc68/b3dgs__lionheart-remake__credits.sc68", "Sonic Arranger Track", "Matthias Steinwachs", 1},
      {"sc68/b3dgs__lionheart-remake__lava.sc68", "Sonic Arranger Track", "Matthias Steinwachs", 1},
      {"sc68/b3dgs__lionheart-remake__swamp.sc68", "Sonic Arranger Track", "Matthias Steinwachs", 1},
  };
  for (const Case &c : cases) {
    const std::string path = dir + "/" + c.file;
    QZ_NEED_FIXTURE(path);
    Play p(qztest::read_file(path));
    ASSERT_TRUE(p.started) << c.file << ": " << p.output;
    engine_info info;
    std::memset(&info, 0, sizeof info);
    sc68_fill_info(&info);
    EXPECT_EQ(std::string(info.value[1]), "1/" + std::to_string(c.songs)) << c.file;
    EXPECT_STREQ(info.value[2], c.title) << c.file;
    EXPECT_STREQ(info.value[3], c.author) << c.file;
    EXPECT_EQ(sc68_command(COMMAND_GET_MAX, 0), c.songs) << c.file;
    std::vector<int16_t> pcm;
    // 1000 calls of 20 ms. An earlier end would return a smaller count.
    EXPECT_EQ(p.render(1000, &pcm), 1000) << c.file;  // 20 s without an end
    // Sound, not a constant level: the left side's spread around its mean.
    EXPECT_GT(qztest::rms(qztest::channel(pcm, 0)), 500.0) << c.file;
  }
}

// ---- through the core ----------------------------------------------------------------

TEST_F(Sc68Play, ThroughTheCore) {
  std::string dir = qztest::temp_dir();
  Bytes sndh = two_tone_sndh(1);
  struct Case {
    const char *name;
    Bytes file;
    const char *system;
  } cases[] = {
      {"two.sndh", sndh, "Atari ST (.sndh)"},
      {"two.snd", sndh, "Atari ST (.sndh)"},
      {"packed.bin", sc68fx::ice_pack(sc68fx::ice_pack(sndh)), "Atari ST (.sndh)"},
      {"two.sc68",
       sc68fx::Sc68().mu().u32("D0", 1).u32("TI", 1).chunk("DA", sc68fx::tone_replay()).mu().u32("D0", 2).u32("TI", 1).file(),
       "Atari ST/Amiga (.sc68)"},
  };
  for (const Case &c : cases) {
    std::string path = dir + "/" + c.name;
    qztest::write_file(path, c.file);
    // The first case relies on its header, the second on the shorter extension, and the third is
    // packed twice under a name that says nothing, so it has to be recognised by content. In the
    // last one, the second track brings no data of its own and still has to play for its second.
    int calls = qztest::play_through_core(path, c.system, 400);
    // Two tracks of one second take 51 calls each, and the change and the end add a little.
    EXPECT_NEAR(calls, 103, 3) << c.name;
  }
}

}  // namespace
