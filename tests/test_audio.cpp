// The sound pump over scripted devices and a fake clock, and the WAV recorder.
#include "frontend/audio/oss.h"
#include "frontend/audio/wav.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

// A device whose free-space answers come from a script (the last answer repeats).
std::deque<int64_t> script;
int64_t last_answer = 0;
std::vector<uint32_t> writes;
int64_t fake_free() {
  if (!script.empty()) {
    last_answer = script.front();
    script.pop_front();
  }
  return last_answer;
}
int64_t fake_write(const void *, uint32_t bytes) {
  writes.push_back(bytes);
  return bytes;
}
const oss_device fake = {"fake", fake_free, fake_write, nullptr};

uint32_t fills = 0;
uint32_t last_frames = 0;
int16_t next_sample = 0;
// Fills a ramp, so recorded bytes can be checked against what was rendered.
void ramp_fill(uint32_t frames, int16_t *buf) {
  fills++;
  last_frames = frames;
  for (uint32_t i = 0; i < frames * 2; i++) buf[i] = next_sample++;
}

uint64_t fake_now = 0;
uint64_t fake_clock() { return fake_now; }

uint32_t le32(const std::vector<uint8_t> &b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QZ_AUDIO", "null", 1);
    oss_open(44100);
    oss_set_callback(ramp_fill);
    oss_set_frames(735);
    oss_set_device(&fake);
    script.clear();
    writes.clear();
    last_answer = 0;
    fills = 0;
    next_sample = 0;
    wav_set_logging(0);
    oss_reset_buffer_count();
  }
  void TearDown() override {
    wav_set_logging(0);
    oss_set_device(nullptr);
    oss_set_clock(nullptr);
  }
};

TEST_F(Audio, OneBufferAtSixtyHertzIs2940Bytes) {
  script = {2940, 0};
  oss_pump();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], 2940u);
  EXPECT_EQ(fills, 1u);
  EXPECT_EQ(last_frames, 735u);
  EXPECT_EQ(oss_get_buffer_count(), 1u);
}

TEST_F(Audio, PumpWritesOnlyWholeBuffersThatFit) {
  struct { std::deque<int64_t> room; uint32_t frames; size_t buffers; } cases[] = {
    {{2939}, 735, 0},               // one byte short
    {{-1}, 735, 0},                 // the query failed
    {{3 * 2940, 2 * 2940, 2940, 100}, 735, 3},
    {{3528, 3527}, 882, 1},         // 50 Hz buffers
  };
  for (auto &c : cases) {
    SetUp();
    oss_set_frames(c.frames);
    script = c.room;
    oss_pump();
    EXPECT_EQ(writes.size(), c.buffers);
    for (uint32_t w : writes) EXPECT_EQ(w, c.frames * 4);
  }
}

TEST_F(Audio, DeviceThatAlwaysHasRoomDoesNotHoldThePump) {
  script = {1 << 30};
  oss_pump();
  EXPECT_EQ(writes.size(), size_t(OSS_MAX_BUFFERS_PER_PUMP));
}

TEST_F(Audio, NullDeviceDrainsInRealTime) {
  fake_now = 1000000000ull;
  oss_set_clock(fake_clock);
  oss_set_device(oss_null_device());
  oss_pump();   // 32768 bytes of room: eleven buffers of 2940
  EXPECT_EQ(fills, 11u);
  oss_pump();   // no time has passed
  EXPECT_EQ(fills, 11u);
  fake_now += 16666667;   // a 60th of a second drains one buffer
  oss_pump();
  EXPECT_EQ(fills, 12u);
  // One second of playing drains 176400 bytes, 60 buffers, though the pump ran rarely.
  for (int i = 0; i < 60; i++) {
    fake_now += 16666667;
    oss_pump();
  }
  EXPECT_EQ(fills, 72u);
  // An idle minute does not bank room beyond the device's size.
  fake_now += 60000000000ull;
  oss_pump();
  EXPECT_EQ(fills, 83u);
}

TEST_F(Audio, ForcedNullDeviceOpensQuietly) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(oss_open(44100), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(oss_device_name(), "null");
  EXPECT_EQ(out.find("unable to open soundcard"), std::string::npos);
  testing::internal::CaptureStdout();
  oss_set_callback(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: NULL CALLBACK!\n");
}

// Without the forcing variable the first device that opens is used; when none does, the
// two messages say so and playback goes on through the null device. ALSA's own error
// printing stays quiet while it is probed.
TEST_F(Audio, OpenFallsBackThroughTheDevices) {
  unsetenv("QZ_AUDIO");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int real = oss_open(44100);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::string name = oss_device_name();
  if (real) {
    EXPECT_TRUE(name == "/dev/dsp" || name == "alsa") << name;
    EXPECT_EQ(out.find("unable to open soundcard"), std::string::npos);
  } else {
    EXPECT_EQ(name, "null");
    EXPECT_EQ(out, "ERROR: unable to open soundcard.  Aborting.\nNo sound device: playback goes on silently.\n");
    EXPECT_EQ(err.find("ALSA"), std::string::npos) << err;
  }
  setenv("QZ_AUDIO", "null", 1);
  oss_open(44100);
}

TEST_F(Audio, RecordingOfOneBufferHasExactHeader) {
  std::string path = qztest::temp_dir() + "/one.wav";
  wav_set_path(path.c_str());
  wav_set_logging(1);
  EXPECT_EQ(wav_start(), 1);
  script = {2940, 0};
  oss_pump();
  wav_close();
  EXPECT_FALSE(wav_is_recording());
  std::vector<uint8_t> b = qztest::read_file(path);
  ASSERT_EQ(b.size(), 44u + 2940u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(le32(b, 4), 2976u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(b, 16), 16u);
  EXPECT_EQ(le16(b, 20), 1u);
  EXPECT_EQ(le16(b, 22), 2u);
  EXPECT_EQ(le32(b, 24), 44100u);
  EXPECT_EQ(le32(b, 28), 176400u);
  EXPECT_EQ(le16(b, 32), 4u);
  EXPECT_EQ(le16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(le32(b, 40), 2940u);
  // The frames exactly as rendered: the ramp 0, 1, 2, ...
  for (int i = 0; i < 1470; i++) ASSERT_EQ(int16_t(le16(b, 44 + 2 * i)), int16_t(i));
}

TEST_F(Audio, OpenRecordingKeepsBlankSizes) {
  std::string path = qztest::temp_dir() + "/open.wav";
  wav_set_path(path.c_str());
  wav_set_logging(1);
  wav_start();
  script = {2940, 0};
  oss_pump();
  std::vector<uint8_t> b = qztest::read_file(path);   // header is flushed at open
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(le32(b, 4), 0x20202020u);
  EXPECT_EQ(le32(b, 40), 0x20202020u);
  // Switching logging off finishes the file with correct sizes.
  wav_set_logging(0);
  b = qztest::read_file(path);
  ASSERT_EQ(b.size(), 44u + 2940u);
  EXPECT_EQ(le32(b, 4), 2976u);
  EXPECT_EQ(le32(b, 40), 2940u);
}

TEST_F(Audio, StartWithoutLoggingOnlyRestartsTheCount) {
  std::string dir = qztest::temp_dir();
  std::string path = dir + "/never.wav";
  wav_set_path(path.c_str());
  script = {5 * 2940, 4 * 2940, 3 * 2940, 2 * 2940, 2940, 0};
  oss_pump();
  EXPECT_EQ(oss_get_buffer_count(), 5u);
  EXPECT_EQ(wav_start(), 0);
  EXPECT_EQ(oss_get_buffer_count(), 0u);
  EXPECT_FALSE(wav_is_recording());
  EXPECT_TRUE(qztest::read_file(path).empty());
}

TEST_F(Audio, RestartingWithTheSamePathTruncates) {
  std::string path = qztest::temp_dir() + "/again.wav";
  wav_set_path(path.c_str());
  wav_set_logging(1);
  wav_start();
  script = {3 * 2940, 2 * 2940, 2940, 0};
  oss_pump();
  wav_start();
  script = {2940, 0};
  oss_pump();
  wav_close();
  std::vector<uint8_t> b = qztest::read_file(path);
  ASSERT_EQ(b.size(), 44u + 2940u);
  EXPECT_EQ(le32(b, 40), 2940u);
}

TEST_F(Audio, UnopenablePathGivesMessageAndNoRecording) {
  std::string path = qztest::temp_dir() + "/no/such/folder/x.wav";
  wav_set_path(path.c_str());
  wav_set_logging(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(wav_start(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path), std::string::npos);
  EXPECT_FALSE(wav_is_recording());
  script = {2940, 0};
  oss_pump();   // appending without a file is harmless
  EXPECT_EQ(writes.size(), 1u);
}

// The audio thread appends while the GTK thread starts and finishes recordings: every
// finished file has sizes that match its length and holds whole frames.
TEST_F(Audio, AppendsRacingStartAndCloseStayClean) {
  std::string path = qztest::temp_dir() + "/race.wav";
  wav_set_path(path.c_str());
  wav_set_logging(1);
  std::atomic<bool> run{true};
  std::thread appender([&] {
    std::vector<int16_t> frames(735 * 2, 1234);
    while (run) wav_write(frames.data(), 735 * 4);
  });
  for (int round = 0; round < 40; round++) {
    wav_start();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    wav_close();
    std::vector<uint8_t> b = qztest::read_file(path);
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(le32(b, 40), b.size() - 44);
    EXPECT_EQ((b.size() - 44) % 2940, 0u);
  }
  run = false;
  appender.join();
}

}  // namespace
