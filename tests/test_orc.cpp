// Orchestra-90 engine: pitches, lengths, accidentals, repeats, routing, messages, hostile texts.
#include "core/eng_orc/orc.h"
#include "core/channels.h"
#include "core/engine.h"
#include "core/qz.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_text;

// Plays a text to its end (at most max_calls calls of 882 frames); returns all frames.
std::vector<int16_t> play(const std::string &text, int *calls_out = nullptr, int max_calls = 4000) {
  g_text = text;
  EXPECT_EQ(orc_prep(nullptr, nullptr), 1);
  EXPECT_EQ(orc_start(reinterpret_cast<uint8_t *>(g_text.data()), uint32_t(g_text.size())), 1);
  std::vector<int16_t> out;
  int16_t buf[2 * 882];
  int calls = 0;
  song_finished = 0;
  while (calls < max_calls) {
    song_finished = 0;
    orc_gen(buf, 882);
    calls++;
    if (song_finished) break;
    out.insert(out.end(), buf, buf + 2 * 882);
  }
  if (calls_out) *calls_out = calls;
  return out;
}

// Number of frames up to and including the last non-zero sample of a side.
size_t sounding_frames(const std::vector<int16_t> &s, int side) {
  size_t last = 0;
  for (size_t i = side; i < s.size(); i += 2)
    if (s[i]) last = i / 2 + 1;
  return last;
}

std::vector<double> slice(const std::vector<int16_t> &s, int side, size_t from, size_t to) {
  std::vector<double> x;
  for (size_t i = from; i < to && 2 * i + side < s.size(); i++) x.push_back(s[2 * i + side]);
  return x;
}

class OrcTest : public ::testing::Test {
 protected:
  void SetUp() override { channel_enable_all(); }
  void TearDown() override {
    orc_stop();
    channel_enable_all();
  }
};

TEST_F(OrcTest, NotePitchesAndLengths) {
  struct Case { const char *text; double hz; size_t frames; };
  const Case cases[] = {
      {"Q0", 261.64, 30720},
      {"Q5", 440.02, 30720},
      {"-Q1", 246.94, 30720},
      {"@Q7", 130.82, 30720},
      {"Q7", 523.28, 30720},
      {"H0", 261.64, 61440},
      {"NQ=60Q0", 261.64, 15360},
      {"Q.0", 261.64, 46080},
      {"Q..0", 261.64, 53760},
      {"Q:0", 261.64, 20480},
      {"Q0,", 261.64, 15360},
      {">2Q0", 293.67, 30720},
  };
  for (const Case &c : cases) {
    auto s = play(c.text);
    size_t n = sounding_frames(s, 0);
    EXPECT_NEAR(double(n), double(c.frames), 2) << c.text;
    EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, n)), c.hz, c.hz * 0.001) << c.text;
    EXPECT_LE(qztest::peak_abs(qztest::channel(s, 0)), 8191) << c.text;
    EXPECT_EQ(sounding_frames(s, 1), 0u) << c.text;  // voice 1 is on the left
  }
  // the rendered frames cover the whole note: the last partial call is played
  int calls = 0;
  auto s = play("Q0", &calls);
  EXPECT_EQ(s.size() / 2, 35u * 882);
  EXPECT_EQ(calls, 36);
}

TEST_F(OrcTest, RestsAndGapsKeepThePhase) {
  // Q0, then Q0: the second note starts where an unbroken tone would be
  auto gapped = play("Q0,Q0");
  auto plain = play("H0");
  for (size_t i = 30720; i < 30720 + 500; i++) ASSERT_EQ(gapped[2 * i], plain[2 * i]) << i;
  for (size_t i = 15360 + 2; i < 30720 - 2; i++) ASSERT_EQ(gapped[2 * i], 0) << i;
  auto rest = play("Q$,Q0");
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(rest.begin(), rest.begin() + 2 * 30720)));
  EXPECT_NEAR(double(sounding_frames(rest, 0)), 61440, 2);
}

TEST_F(OrcTest, AccidentalsLastToTheBarLine) {
  auto s = play("Q0#Q0M Q0");
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 277.2, 0.3);
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 30720, 61000)), 277.2, 0.3);
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 61440, 92000)), 261.64, 0.3);
  // double sharp and flat
  s = play("Q0##");
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 293.67, 0.3);
  s = play("Q1&");
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 277.2, 0.3);
}

TEST_F(OrcTest, KeySignatureFromTheNextBar) {
  // K1#: F sharp, but only after the next bar line
  auto s = play("K1#Q3M Q3M Q0");
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 349.2, 0.4);
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 30720, 61000)), 369.98, 0.4);
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 61440, 92000)), 261.64, 0.3);
  s = play("K1&M Q6");  // B flat
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 466.16, 0.5);
}

TEST_F(OrcTest, RepeatsAndPartCalls) {
  struct Case { const char *text; size_t frames; };
  const Case cases[] = {
      {"(Q0)2", 3 * 30720},
      {"(Q0)1", 2 * 30720},
      {"Q0RA1Q0PA1Q0P", 4 * 30720},  // Q0, call: Q0 after PA1, return, Q0 PA1 Q0 P (passed)
      {"()0Q0", 30720},              // a repeat of nothing ends
      {"(M )0Q0", 30720},
      {"RZZQ0", 30720},              // no such part: passed over
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    auto s = play(c.text);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(double(sounding_frames(s, 0)), double(c.frames), 2) << c.text;
    if (std::string(c.text) == "RZZQ0") {
      EXPECT_EQ(out, "ORC: Invalid repeat part marker\n");
    }
  }
}

TEST_F(OrcTest, VoicesBarsAndRouting) {
  // voice 2 shorter in the first bar: it is padded, so both start bar 2 together
  auto s = play("V1H0V2Q5M V1Q0V2Q0");
  EXPECT_NEAR(double(sounding_frames(s, 0)), 61440 + 30720, 2);
  // voices 1-2 left, 3-5 right by default; Z9 puts 4 and 5 left, 1-3 right
  s = play("V3Q0");
  EXPECT_EQ(sounding_frames(s, 0), 0u);
  EXPECT_GT(sounding_frames(s, 1), 30000u);
  s = play("Z9V1Q0V4$$Q5");
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 1, 0, 30000)), 261.64, 0.3);
  EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 61440, 92000)), 440.02, 0.4);
  EXPECT_TRUE(qztest::peak_abs(slice(s, 0, 0, 30000)) == 0);
  // muting voice 1 (switch 50)
  channel_enable[50].store(0);
  s = play("Q0");
  EXPECT_TRUE(qztest::is_silent(s));
}

TEST_F(OrcTest, FieldsAndMessages) {
  g_text = "/My   song  title\r\n/Second field\n/\nQ0";
  ASSERT_EQ(orc_prep(nullptr, nullptr), 1);
  ASSERT_EQ(orc_start(reinterpret_cast<uint8_t *>(g_text.data()), uint32_t(g_text.size())), 1);
  engine_info info;
  memset(&info, 0, sizeof info);
  orc_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Field 1:");
  EXPECT_STREQ(info.value[1], "My song title");
  EXPECT_STREQ(info.label[2], "Field 2:");
  EXPECT_STREQ(info.value[2], "Second field");
  EXPECT_STREQ(info.label[3], "Field 3:");
  EXPECT_STREQ(info.value[3], "");
  EXPECT_STREQ(info.label[4], "");

  struct Case { const char *text; const char *out; };
  const Case cases[] = {
      {"Q0Q0Q0Q0Q0 kQ0",
       "ORC: Unknown character 0x6B encountered: 'k'\n\n*************\n0Q0Q0Q0Q0 kQ0\n*************\n"},
      {"Q0 kQ0Q0Q0Q0Q0Q0Q0Q0Q0",
       "ORC: Unknown character 0x6B encountered: 'k'\n\n*************\n*************\n"},
      {"Q0Q0Q0Q0Q0Q0Q0Q0Q0 kQ0Q0Q0Q0Q0Q0",
       "ORC: Unknown character 0x6B encountered: 'k'\n\n*************\n0Q0Q0Q0Q0 kQ0Q0Q0Q0Q\n*************\n"},
      {"NZ=10Q0", "ORC: Unknown 'N' command: 0x5A or 'Z'\n"},
      {"ZxQ0", "ORC: Unknown pan mode: 0x78 or 'x'\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    auto s = play(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.text;
    EXPECT_GT(sounding_frames(s, 0), 30000u) << c.text;  // the song goes on
  }
  // bad K, V and N arguments are ignored
  for (const char *t : {"K9#Q3", "KQQ3", "V9Q3", "NQ-10Q3", "NQ=ZZQ3"}) {
    auto s = play(t);
    EXPECT_NEAR(qztest::pitch_hz(slice(s, 0, 0, 30000)), 349.2, 0.4) << t;
  }
}

TEST_F(OrcTest, VoiceOverflowEndsTheSong) {
  std::string t = "NQ=FF";
  for (int i = 0; i < 9; i++) t += "W0";
  testing::internal::CaptureStdout();
  int calls = 0;
  play(t, &calls);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "ORC: Voice buffers too small for track!\n");
  EXPECT_LE(calls, 2);
}

TEST_F(OrcTest, EndsThroughTheCore) {
  std::string path = qztest::temp_dir() + "/tune.orc";
  std::string text = "/Tune\nV1Q0V2Q4M ";
  qztest::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(qztest::play_through_core(path, "TRS-80 Orchestra-90 (.orc)", 1000), 36);
}

TEST_F(OrcTest, HostileTexts) {
  std::vector<std::string> texts = {"", "N", "NQ", "NQ=", "NQ=1", "K", "K1", "V", "Z", ">", "<", "U", "U+",
                                    "R", "RA", "P", "PA", "J", "J123", "/", "M", "(", ")", ")0", "Q0#",
                                    "Q0#&", "(RA1)0PA1", "(PA1RA1)0", "\x80\xff\x01", "L", "O", "Y", "Q0'"};
  const std::string alphabet = "0123456789ABCDEFGMVWHQISTXN=+-@*><UKZ()PRJ/LOY$#&%.:;,'\" _\r\n";
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; i++) {
    x = x * 1103515245 + 12345;
    noise += alphabet[(x >> 16) % alphabet.size()];
  }
  texts.push_back(noise);
  for (const std::string &t : texts) {
    testing::internal::CaptureStdout();
    play(t, nullptr, 3000);
    testing::internal::GetCapturedStdout();
    SUCCEED() << t;
  }
}

// Texts that once kept gen from returning or flooded the output: each ends or stays quiet.
TEST_F(OrcTest, RunawayTextsEndAndWarnOnce) {
  // a silent repeat re-armed on the same mark by the next ")N"
  for (const char *t : {"()1)1", "()1)1)1)1", "(M )1)2)3Q0"}) {
    testing::internal::CaptureStdout();
    int calls = 0;
    play(t, &calls, 200);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(calls, 200) << t;
  }
  // an endless repeat of a short note with bad commands in it: each warning once
  testing::internal::CaptureStdout();
  int calls = 0;
  auto s = play("NT=01(X0kNZ=10RZZM )0", &calls, 200);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 200);  // h = 0 repeats without end, and it sounds
  EXPECT_GT(sounding_frames(s, 0), 100000u);
  EXPECT_EQ(out,
            "ORC: Unknown character 0x6B encountered: 'k'\n\n*************\n*************\n"
            "ORC: Unknown 'N' command: 0x5A or 'Z'\n"
            "ORC: Invalid repeat part marker\n");
  // at the song's end the repeats left out are counted once
  testing::internal::CaptureStdout();
  play("kkkQ0k");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ORC: Unknown character 0x6B encountered: 'k'\n\n*************\n*************\n"
            "ORC: 3 repeated warnings not shown\n");
  // many calls of a missing part: each costs no search of the whole text
  std::string many;
  for (int i = 0; i < 40000; i++) many += "RZZ";
  many += "Q0";
  testing::internal::CaptureStdout();
  s = play(many, &calls, 100);
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(double(sounding_frames(s, 0)), 30720, 2);
}

TEST_F(OrcTest, RestartPlaysAgain) {
  auto first = play("Q5M Q0");
  ASSERT_EQ(orc_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(orc_command(COMMAND_NEXT, 0), 0);
  std::vector<int16_t> again;
  int16_t buf[2 * 882];
  for (int i = 0; i < 70; i++) {
    song_finished = 0;
    orc_gen(buf, 882);
    if (song_finished) break;
    again.insert(again.end(), buf, buf + 2 * 882);
  }
  ASSERT_EQ(again.size(), first.size());
  EXPECT_TRUE(again == first);
}

}  // namespace
