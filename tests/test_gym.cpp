// GYM engine: logs built here, played through the engine table row.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channels.h"
#include "eng_gym/gym.h"
#include "engine.h"
#include "support/audio_check.h"

namespace {

// Builds GYM logs in memory, plays them through the engine and checks the rendered samples, the
// information rows and the end-of-song flag. A test chains commands onto a Log, bytes() puts a
// 428-byte header in front, and a Player detects, preps and starts the result, then pulls audio
// one call at a time. Engine row, song_finished and channel_enable are global, so a Player stops
// the engine on destruction and the fixture switches all channels on around each test. One call
// plays one log frame; 735 samples are one frame at 44100 Hz and 60 frames per second.
constexpr uint32_t kFrames = 735;

// A GYM log under construction: header texts, then commands.
struct Log {
  std::string name, game, publisher, emulator, dumper, comments;
  std::vector<uint8_t> cmd;

  // Commands 1 and 2 take a register and a value, command 3 takes one byte, and a lone 0 closes
  // the frame holding the commands before it.
  Log &fm0(int reg, int val) { return push({1, uint8_t(reg), uint8_t(val)}); }
  Log &fm1(int reg, int val) { return push({2, uint8_t(reg), uint8_t(val)}); }
  Log &psg(int byte) { return push({3, uint8_t(byte)}); }
  Log &frame(int n = 1) {
    for (int i = 0; i < n; ++i) cmd.push_back(0);
    return *this;
  }
  Log &push(std::initializer_list<uint8_t> b) {
    cmd.insert(cmd.end(), b);
    return *this;
  }
  // PSG tone c with a period, loudest.
  Log &psg_tone(int c, int period, int att = 0) {
    // The first byte latches the channel and the low four period bits, the second carries the
    // upper six, so periods run up to 1023. Period 254 (0xFE) on channel 0 gives 0x8E, 0x0F, then
    // 0x90 for attenuation 0. att is not masked and must stay within 0 to 15, where 15 is silence.
    psg(0x80 | (c << 5) | (period & 0x0F));
    psg((period >> 4) & 0x3F);
    return psg(0x90 | (c << 5) | att);
  }
  // FM channel 1, operator 4 alone (algorithm 7), keyed on.
  Log &fm_note(int fnum, int block) {
    fm0(0xB0, 0x07).fm0(0xB4, 0xC0).fm0(0x3C, 0x01).fm0(0x4C, 0x00).fm0(0x5C, 0x1F);
    fm0(0x6C, 0x00).fm0(0x7C, 0x00).fm0(0x8C, 0x0F);
    // The high byte must go first: the chip holds it until the low byte at 0xA0 arrives. For fnum
    // 1083 (0x43B) and block 4 the pair is 0x24, 0x3B.
    fm0(0xA4, (block << 3) | (fnum >> 8)).fm0(0xA0, fnum & 0xFF);
    return fm0(0x28, 0x80);
  }

  std::vector<uint8_t> bytes() const {
    // Zero filling pads short texts, and the eight bytes after the comments stay zero.
    std::vector<uint8_t> b(428, 0);
    std::memcpy(b.data(), "GYMX", 4);
    auto put = [&](size_t off, size_t size, const std::string &s) {
      // Overlong texts are cut to the field, and a text that fills it gets no terminator.
      std::memcpy(b.data() + off, s.data(), std::min(size, s.size()));
    };
    put(4, 32, name);
    put(36, 32, game);
    put(68, 32, publisher);
    put(100, 32, emulator);
    put(132, 32, dumper);
    put(164, 256, comments);
    b.insert(b.end(), cmd.begin(), cmd.end());
    return b;
  }
};

// Plays a log through the engine row; stops it when it goes out of scope.
struct Player {
  std::vector<uint8_t> data;
  bool started = false;
  std::string out;

  explicit Player(const std::vector<uint8_t> &bytes) : data(bytes) {
    // Files under four bytes have no signature to read, so zeros are passed instead.
    engine_detect(engine_sig(data.size() > 3 ? data[0] : 0, data.size() > 3 ? data[1] : 0,
                             data.size() > 3 ? data[2] : 0, data.size() > 3 ? data[3] : 0),
                  "song.gym", 1);
    // Capture spans both prep and start, so a message from either ends up in out.
    testing::internal::CaptureStdout();
    if (engine_prep(nullptr, data.data()) == 1)
      started = engine_start(data.data(), uint32_t(data.size())) == 1;
    out = testing::internal::GetCapturedStdout();
  }
  // Runs before data is destroyed, so the engine is stopped while the buffer it was given still
  // exists.
  ~Player() { engine_stop(); }

  // One gen call; `finished` reports song_finished after it.
  std::vector<int16_t> gen(uint32_t frames = kFrames, bool *finished = nullptr) {
    // The nonzero fill exposes samples the engine leaves unwritten: they would fail a silence
    // check.
    std::vector<int16_t> buf(size_t(frames) * 2, 0x5555);
    // Cleared before every call, so the flag tells about this call alone.
    song_finished = 0;
    EXPECT_EQ(engine_gen(buf.data(), frames), 1);
    if (finished) *finished = song_finished != 0;
    return buf;
  }
  std::vector<int16_t> play(int calls) {
    std::vector<int16_t> all;
    for (int i = 0; i < calls; ++i) {
      std::vector<int16_t> b = gen();
      all.insert(all.end(), b.begin(), b.end());
    }
    return all;
  }
};

class Gym : public testing::Test {
 protected:
  void SetUp() override { channel_enable_all(); }
  // Restores switches that a test leaves off, as MuteSwitches does with the PSG ones.
  void TearDown() override { channel_enable_all(); }
};

}  // namespace

TEST_F(Gym, RowAndWarning) {
  Player p(Log().frame().bytes());
  ASSERT_TRUE(p.started);
  const engine_entry *row = engine_current_row();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, ENGINE_GYM);
  EXPECT_STREQ(row->name, "Megadrive (.gym)");
  EXPECT_EQ(row->rate, 60u);
  EXPECT_EQ(p.out,
            "\nWARNING: .gym format files cannot accurately represent sampled sounds.\n"
            "Sondravellumix will attempt a reconstructed output, but for better results\n"
            "you should use VGM format files instead.\n\n");
}

TEST_F(Gym, InformationRows) {
  Log log;
  log.game = std::string(32, 'G');  // full field, no terminator inside it
  log.publisher = "Pub";
  log.comments = std::string(256, 'c');
  log.frame(60);
  Player p(log.bytes());
  ASSERT_TRUE(p.started);
  engine_info info;
  engine_fill_info(&info);
  EXPECT_STREQ(info.value[0], "Megadrive (.gym)");
  const char *labels[8] = {"System:",    "Name: ",   "Game: ",     "Publisher: ",
                           "Emulator: ", "Dumper: ", "Comments: ", "Length: "};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(info.label[i], labels[i]);
  EXPECT_STREQ(info.value[1], "<unknown>");
  EXPECT_EQ(std::string(info.value[2]), std::string(32, 'G'));
  EXPECT_STREQ(info.value[3], "Pub");
  EXPECT_STREQ(info.value[4], "<unknown>");
  EXPECT_STREQ(info.value[5], "<unknown>");
  // One character fewer than the field holds: 256 go in, 255 come out.
  EXPECT_EQ(std::string(info.value[6]), std::string(255, 'c'));
  EXPECT_STREQ(info.value[7], "0:01");
  EXPECT_EQ(info.label[8][0], 0);
}

TEST_F(Gym, LengthRow) {
  // Seconds are whole frames divided by 60, remainder dropped: 7503 frames are 125.05 s, shown as
  // 2:05, and 59 frames still show 0:00.
  struct Case {
    size_t frames;
    const char *text;
  };
  // The last case overflows 32 bits when multiplied by 735.
  for (Case c : {Case{0, "0:00"}, Case{59, "0:00"}, Case{3600 * 2 + 60 * 5 + 3, "2:05"},
                 Case{6000000, "1666:40"}}) {
    Log log;
    log.cmd.assign(c.frames, 0);
    Player p(log.bytes());
    ASSERT_TRUE(p.started);
    engine_info info;
    engine_fill_info(&info);
    EXPECT_STREQ(info.value[7], c.text) << c.frames;
  }
}

TEST_F(Gym, PsgPitch) {
  Log log;
  // 120 frames outlast the 60 calls played, so the end of the song cannot disturb the measurement.
  log.psg_tone(0, 254).frame(120);
  Player p(log.bytes());
  std::vector<int16_t> a = p.play(60);
  double hz = qztest::pitch_hz(qztest::channel(a, 0));
  EXPECT_NEAR(hz, 3579580.0 / (32 * 254), 440.41 * 0.001);
  EXPECT_EQ(qztest::channel(a, 0), qztest::channel(a, 1));
  // Unipolar PSG halved: a full-level tone swings between 0 and 1365.
  EXPECT_NEAR(qztest::peak_abs(qztest::channel(a, 0)), 1365, 1);
}

TEST_F(Gym, FmPitch) {
  Log log;
  log.fm_note(1083, 4).frame(120);
  Player p(log.bytes());
  std::vector<int16_t> a = p.play(60);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(a, 0)), 440.13, 440.13 * 0.001);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(a, 1)), 440.13, 440.13 * 0.001);
  EXPECT_NEAR(qztest::peak_abs(qztest::channel(a, 0)), 4084, 1);
}

TEST_F(Gym, DacSlices) {
  // Three writes: plateaus of 245 samples at (byte - 128) * 64 / 2.
  Log log;
  log.fm0(0x2B, 0x80).fm0(0x2A, 0xFF).fm0(0x2A, 0x80).fm0(0x2A, 0x00).frame();
  Player p(log.bytes());
  std::vector<int16_t> a = p.gen();
  for (uint32_t j = 0; j < kFrames; ++j) {
    // The three writes share the frame evenly, 735 / 3 = 245 samples each. 0xFF gives 127 * 32 =
    // 4064, 0x80 gives 0, and 0x00 gives -128 * 32 = -4096.
    int16_t want = j < 245 ? 4064 : j < 490 ? 0 : -4096;
    ASSERT_EQ(a[2 * j], want) << j;
    ASSERT_EQ(a[2 * j + 1], want) << j;
  }
}

TEST_F(Gym, DacSlicesOfOneOrTwoSamples) {
  // 400 writes alternating 0xFF / 0x00: slice k starts at k * 735 / 400.
  Log log;
  log.fm0(0x2B, 0x80);
  for (int k = 0; k < 400; ++k) log.fm0(0x2A, k & 1 ? 0x00 : 0xFF);
  log.frame();
  Player p(log.bytes());
  std::vector<int16_t> a = p.gen();
  for (uint32_t j = 0; j < kFrames; ++j) {
    // Finds the last slice starting at or before sample j. Slice 1 starts at sample 1 and slice 2
    // at 3 (1470 / 400 rounded down), so slice 0 has one sample and slice 1 has two.
    uint32_t k = 0;
    while (k + 1 < 400 && (uint64_t(k + 1) * kFrames) / 400 <= j) ++k;
    ASSERT_EQ(a[2 * j], k & 1 ? -4096 : 4064) << j;
  }
}

TEST_F(Gym, SurplusDacWritesAreDropped) {
  // 1000 DAC writes in a 735-sample frame: the last 265 are dropped, the PSG write
  // after them is still read.
  Log log;
  log.fm0(0x2B, 0x80);
  for (int k = 0; k < 1000; ++k) log.fm0(0x2A, k < 735 ? 0x80 : 0xFF);
  log.psg_tone(0, 254).frame(30);
  Player p(log.bytes());
  std::vector<int16_t> a = p.gen();
  // The kept writes are all 0x80, which is DAC zero, leaving 1365 from the PSG as the ceiling; a
  // 0xFF would add 4064.
  for (uint32_t j = 0; j < 20; ++j) EXPECT_LE(a[2 * j], 1365) << j;  // never 0xFF
  std::vector<int16_t> b = p.play(20);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(b, 0)), 440.4, 0.5);
}

TEST_F(Gym, LongRequestRenderedInPieces) {
  Log log;
  log.fm0(0x2B, 0x80).fm0(0x2A, 0xFF).fm0(0x2A, 0x80).fm0(0x2A, 0x00).frame();
  Player p(log.bytes());
  std::vector<int16_t> a = p.gen(2000);
  for (uint32_t j = 0; j < 2000; ++j) {
    // The writes spread over the whole request, not over each piece: the slices start at 2000 / 3
    // = 666 and 4000 / 3 = 1333, rounded down.
    int16_t want = j < 666 ? 4064 : j < 1333 ? 0 : -4096;
    ASSERT_EQ(a[2 * j], want) << j;
  }
}

TEST_F(Gym, MuteSwitches) {
  auto song = [](int noise_att, bool fm = true) {
    Log log;
    log.psg_tone(0, 254).psg_tone(1, 190).psg_tone(2, 300, 2);
    log.psg(0xE5).psg(0xF0 | noise_att);
    if (fm) log.fm_note(1083, 4);
    return log.frame(10).bytes();
  };
  std::vector<int16_t> ref, muted;
  {
    Player p(song(15));  // noise silent
    ref = p.play(8);
  }
  {
    // Switch 23 is the noise channel. Noise at full volume but muted must match the reference,
    // where attenuation 15 silences it, sample for sample.
    channel_enable[23] = 0;
    Player p(song(0));
    muted = p.play(8);
    channel_enable[23] = 1;
  }
  EXPECT_EQ(ref, muted);

  // FM channel 1 muted: only the PSG remains, from the next frame on.
  std::vector<int16_t> fm_on, fm_off, psg_only;
  {
    Player p(song(15));
    fm_on = p.gen();
    // Flipped between two calls of a running song, so the second frame must already lack FM.
    channel_enable[14] = 0;
    fm_off = p.gen();
    channel_enable[14] = 1;
  }
  {
    Player p(song(15, false));
    // Discarded so that psg_only is the second frame, lined up with fm_off.
    p.gen();
    psg_only = p.gen();
  }
  EXPECT_NE(fm_on, psg_only);
  EXPECT_EQ(fm_off, psg_only);

  // All PSG switches off: FM alone, halved.
  {
    for (int i = 20; i < 24; ++i) channel_enable[i] = 0;
    Player p(song(0));
    std::vector<int16_t> a = p.play(4);
    EXPECT_NEAR(qztest::peak_abs(qztest::channel(a, 0)), 4084, 1);
  }
}

TEST_F(Gym, RestartReplaysFromTheFirstFrame) {
  Log log;
  log.psg_tone(0, 254).psg(0xE4).psg(0xF2);
  // The song has 70 frames and the restart comes after 50, with the DAC on and last set to 190. An
  // exact match therefore needs tone phases, noise, envelopes and DAC all back at their starting
  // state.
  log.fm_note(1083, 4).frame(10).fm0(0x28, 0x00).frame(20);  // released well before 40
  log.fm0(0x2B, 0x80);
  for (int i = 0; i < 20; ++i) log.fm0(0x2A, i * 10).frame();
  log.psg_tone(1, 100).frame(20);
  Player p(log.bytes());
  std::vector<int16_t> first = p.play(45);
  p.play(5);
  engine_info before, after;
  engine_fill_info(&before);
  ASSERT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  std::vector<int16_t> again = p.play(45);
  EXPECT_EQ(first, again);
  engine_fill_info(&after);
  EXPECT_STREQ(before.value[7], after.value[7]);
}

TEST_F(Gym, SongEnd) {
  // Two whole frames and a partial third: three calls play, the fourth ends the song.
  Log log;
  log.psg_tone(0, 254).frame(2).psg(0x9F);
  Player p(log.bytes());
  // Starts true so that a flag never written back would fail the first check.
  bool fin = true;
  for (int i = 0; i < 3; ++i) {
    p.gen(kFrames, &fin);
    EXPECT_FALSE(fin) << i;
  }
  // Calls after the end keep reporting it and keep delivering silence.
  for (int i = 0; i < 2; ++i) {
    std::vector<int16_t> a = p.gen(kFrames, &fin);
    EXPECT_TRUE(fin);
    EXPECT_TRUE(qztest::is_silent(a));
  }
}

TEST_F(Gym, StreamWithoutFrameEndsPlaysOnce) {
  Log log;
  log.psg_tone(0, 254);
  Player p(log.bytes());
  engine_info info;
  engine_fill_info(&info);
  // Length counts frame ends, so it is zero although one call still plays.
  EXPECT_STREQ(info.value[7], "0:00");
  bool fin = true;
  std::vector<int16_t> a = p.gen(kFrames, &fin);
  EXPECT_FALSE(fin);
  EXPECT_FALSE(qztest::is_silent(a));
  p.gen(kFrames, &fin);
  EXPECT_TRUE(fin);
}

TEST_F(Gym, HeaderOnlyFileEndsAtOnce) {
  Player p(Log().bytes());
  ASSERT_TRUE(p.started);
  bool fin = false;
  EXPECT_TRUE(qztest::is_silent(p.gen(kFrames, &fin)));
  EXPECT_TRUE(fin);
}

TEST_F(Gym, ShortFileIsRefused) {
  // 427 is one byte short of the header; 4 has a complete signature and nothing else.
  for (size_t len : {0, 4, 100, 427}) {
    std::vector<uint8_t> b = Log().bytes();
    b.resize(len);
    Player p(b);
    EXPECT_FALSE(p.started) << len;
    // One line break means a one-line message; the sampled-sound warning has five.
    EXPECT_EQ(std::count(p.out.begin(), p.out.end(), '\n'), 1) << p.out;
  }
}

TEST_F(Gym, TruncatedCommandEndsTheStream) {
  for (std::vector<uint8_t> tail :
       {std::vector<uint8_t>{1}, {1, 0x2A}, {2, 0x30}, {3}, {0, 0, 1, 0x28}}) {
    Log log;
    log.psg_tone(0, 254);
    log.cmd.insert(log.cmd.end(), tail.begin(), tail.end());
    Player p(log.bytes());
    bool fin = false;
    int calls = 0;
    // The cap turns a stream that never ends into a failure instead of a hang.
    while (!fin && calls < 10) {
      p.gen(kFrames, &fin);
      ++calls;
    }
    EXPECT_TRUE(fin);
    // The longest case has two frame ends and a cut command: three playing calls at most, then the
    // one that reports the end.
    EXPECT_LE(calls, 4);
  }
}

TEST_F(Gym, RandomBytesEndInBoundedTime) {
  // A fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(12345);
  for (int iter = 0; iter < 25; ++iter) {
    size_t len = 428 + rng() % 2000;
    std::vector<uint8_t> b(len);
    for (uint8_t &x : b) x = uint8_t(rng());
    // Bias towards real commands so the chips get exercised.
    for (size_t i = 428; i < len; ++i)
      if (rng() % 3 == 0) b[i] = uint8_t(rng() % 4);
    // The random fill overwrote the signature. With it back and the length at least 428, every
    // file must start.
    std::memcpy(b.data(), "GYMX", 4);
    Player p(b);
    ASSERT_TRUE(p.started);
    engine_info info;
    engine_fill_info(&info);
    // Random header fields may lack a terminator, yet each value must still end within 256 bytes.
    for (int i = 1; i < 8; ++i) ASSERT_LT(std::strlen(info.value[i]), 256u);
    bool fin = false;
    size_t calls = 0;
    while (!fin) {
      p.gen(kFrames, &fin);
      // Each call before the end should consume at least one byte, so the file length bounds the
      // number of calls.
      ASSERT_LE(++calls, len);
    }
  }
}
