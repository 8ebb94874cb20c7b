// YM player: files of every kind built here, the emulator's levels, envelopes and effects,
// the sample and tracker players, timing, song end and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "channels.h"
#include "core/qz.h"
#include "eng_ym/ym.h"
#include "eng_ym/ym_song.h"
#include "engine.h"
#include "support/audio_check.h"
#include "support/core_play.h"
#include "support/fixtures.h"
#include "vtx_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = std::array<uint8_t, 16>;

void put_be32(Bytes &b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put_be16(Bytes &b, uint32_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put_text(Bytes &b, const std::string &s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
void put_id(Bytes &b, const char *id) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
}

// Register planes: byte r of every frame, then r + 1 ...
void put_interleaved(Bytes &b, const std::vector<Frame> &frames, int size) {
  for (int r = 0; r < size; ++r)
    for (const Frame &f : frames) b.push_back(f[r]);
}

// A frame sounding voice A alone: tone period, level 15, tone on, noise off.
Frame tone_a(int period, int volume = 15) {
  Frame f{};
  f[0] = uint8_t(period & 0xFF);
  f[1] = uint8_t(period >> 8);
  f[7] = 0x3E;
  f[8] = uint8_t(volume);
  f[13] = 0xFF;
  return f;
}

Bytes headerless(const char *id, const std::vector<Frame> &frames, int32_t loop = -1) {
  Bytes b;
  put_id(b, id);
  put_interleaved(b, frames, 14);
  if (loop >= 0) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(loop >> (8 * i)));
  }
  return b;
}

// The check string after the id, as the files in circulation carry it.
constexpr char kCheck[] = "LeOnArD!";

void put_check(Bytes &b, const std::string &check) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(i < int(check.size()) ? check[size_t(i)] : 0));
}

struct Ym56 {
  const char *id = "YM5!";
  std::string check = kCheck;
  uint32_t clock = 2000000;
  uint32_t rate = 50;
  uint32_t loop = 0;
  uint32_t attributes = 1;
  std::vector<Bytes> drums;
  std::string name = "Tune", author = "Someone", comment = "Made here";
  Bytes extra = {0xAA, 0xBB};  // the additional data block, skipped by the loader
  std::vector<Frame> frames;
  Bytes bytes() const {
    Bytes b;
    put_id(b, id);
    put_check(b, check);
    put_be32(b, uint32_t(frames.size()));
    put_be32(b, attributes);
    put_be16(b, uint32_t(drums.size()));
    put_be32(b, clock);
    put_be16(b, rate);
    put_be32(b, loop);
    put_be16(b, uint32_t(extra.size()));
    b.insert(b.end(), extra.begin(), extra.end());
    for (const Bytes &d : drums) {
      put_be32(b, uint32_t(d.size()));
      b.insert(b.end(), d.begin(), d.end());
    }
    put_text(b, name);
    put_text(b, author);
    put_text(b, comment);
    put_interleaved(b, frames, 16);
    return b;
  }
};

struct Mix1 {
  std::string check = kCheck;
  uint32_t attributes = 1;
  struct Block { uint32_t start, length; uint16_t repeat, frequency; };
  std::vector<Block> blocks;
  Bytes samples;
  Bytes bytes() const {
    Bytes b;
    put_id(b, "MIX1");
    put_check(b, check);
    put_be32(b, attributes);
    put_be32(b, uint32_t(samples.size()));
    put_be32(b, uint32_t(blocks.size()));
    for (const Block &k : blocks) {
      put_be32(b, k.start);
      put_be32(b, k.length);
      put_be16(b, k.repeat);
      put_be16(b, k.frequency);
    }
    put_text(b, "Digi");
    put_text(b, "Me");
    put_text(b, "");
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  }
};

struct Ymt {
  std::string check = kCheck;
  bool v2 = false;
  uint16_t voices = 1;
  uint16_t rate = 50;
  uint32_t loop = 0;
  uint32_t attributes = 0;
  struct Sample { Bytes bytes; uint16_t loop; };
  std::vector<Sample> samples;
  std::vector<std::array<uint8_t, 4>> cells;  // frame-major, voices per frame
  Bytes bytes() const {
    Bytes b;
    put_id(b, v2 ? "YMT2" : "YMT1");
    put_check(b, check);
    put_be16(b, voices);
    put_be16(b, rate);
    put_be32(b, uint32_t(cells.size() / (voices ? voices : 1)));
    put_be32(b, loop);
    put_be16(b, uint32_t(samples.size()));
    put_be32(b, attributes);
    put_text(b, "Trk");
    put_text(b, "Him");
    put_text(b, "Note");
    for (const Sample &s : samples) {
      put_be16(b, uint32_t(s.bytes.size()));
      if (v2) {
        put_be16(b, s.loop);
        put_be16(b, 0);
      }
      b.insert(b.end(), s.bytes.begin(), s.bytes.end());
    }
    for (const auto &c : cells) b.insert(b.end(), c.begin(), c.end());
    return b;
  }
};

// A tracker song of one voice playing a 100-byte square (period 100 bytes) at 44100 Hz.
Ymt square_tracker(bool v2, int frames) {
  Ymt t;
  t.v2 = v2;
  Bytes sq(100);
  for (int i = 0; i < 100; ++i) sq[size_t(i)] = i < 50 ? 0xE0 : 0x20;
  t.samples.push_back({sq, 100});
  for (int f = 0; f < frames; ++f)
    t.cells.push_back({uint8_t(f == 0 ? 0 : 0xFF), uint8_t(63 | 64), uint8_t(44100 >> 8 >> (v2 ? 1 : 0)),
                       uint8_t((44100 >> (v2 ? 1 : 0)) & 0xFF)});
  if (v2) t.attributes = 1u << 28;  // shift 1: half the stored frequency
  return t;
}

std::vector<double> render_mono(ymSong *song, int samples) {
  std::vector<int16_t> buf(static_cast<size_t>(samples));
  ymSong_compute(song, buf.data(), samples);
  return std::vector<double>(buf.begin(), buf.end());
}

struct Loaded {
  ymSong *song = ymSong_create();
  bool ok;
  explicit Loaded(const Bytes &b) : ok(ymSong_load_memory(song, b.data(), uint32_t(b.size()))) {}
  ~Loaded() { ymSong_destroy(song); }
};

std::vector<Frame> repeat(const Frame &f, int n) { return std::vector<Frame>(size_t(n), f); }

// Frame of period 284 on voice A: 2 MHz / (16 * 284) = 440.1 Hz.
const Frame kA440 = tone_a(284);

TEST(YmFiles, EveryKindShowsItsTexts) {
  Ym56 y5;
  y5.frames = repeat(kA440, 10);
  Ym56 y6 = y5;
  y6.id = "YM6!";
  Mix1 mix;
  mix.samples = Bytes(100, 0);
  mix.blocks = {{0, 100, 1, 44100}};
  struct Case {
    Bytes file;
    const char *name, *author, *comment, *type, *player;
  } cases[] = {
      {headerless("YM2!", repeat(kA440, 5)), "", "Unknown", "Converted by Karbonx.", "YM 2", "YM-Chip driver."},
      {headerless("YM3!", repeat(kA440, 5)), "", "Unknown", "", "YM 3", "YM-Chip driver."},
      {headerless("YM3b", repeat(kA440, 5), 2), "", "Unknown", "", "YM 3b (loop)", "YM-Chip driver."},
      {y5.bytes(), "Tune", "Someone", "Made here", "YM 5", "YM-Chip driver."},
      {y6.bytes(), "Tune", "Someone", "Made here", "YM 6", "YM-Chip driver."},
      {mix.bytes(), "Digi", "Me", "", "MIX1", "Digi-Mix driver."},
      {square_tracker(false, 4).bytes(), "Trk", "Him", "Note", "YM-T1", "Universal Tracker"},
      {square_tracker(true, 4).bytes(), "Trk", "Him", "Note", "YM-T2", "Universal Tracker"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Bytes file = c.file;
    ASSERT_EQ(ym_start(file.data(), uint32_t(file.size())), 1);
    engine_info info{};
    ASSERT_EQ(ym_fill_info(&info), 1);
    const char *labels[5] = {"Song name: ", "Author name: ", "Comment: ", "Type: ", "Player: "};
    const char *values[5] = {c.name, c.author, c.comment, c.type, c.player};
    for (int r = 0; r < 5; ++r) {
      EXPECT_STREQ(info.label[r + 1], labels[r]);
      EXPECT_STREQ(info.value[r + 1], values[r]);
    }
    // Same sound on both channels.
    int16_t buf[2 * 882];
    ym_command(COMMAND_RESTART, 0);
    ASSERT_EQ(ym_gen(buf, 882), 1);
    for (int i = 0; i < 882; ++i) ASSERT_EQ(buf[2 * i], buf[2 * i + 1]);
    ym_stop();
  }
}

TEST(YmFiles, RefusedFilesGiveTheirTexts) {
  Ym56 bad_check;
  bad_check.frames = repeat(kA440, 3);
  Bytes wrong = bad_check.bytes();
  wrong[7] = 'x';
  Mix1 no_blocks;
  no_blocks.samples = Bytes(10, 0);
  Mix1 empty_blocks = no_blocks;
  empty_blocks.blocks = {{0, 0, 1, 44100}, {50, 10, 1, 44100}};
  Ymt zero_voices = square_tracker(false, 2);
  zero_voices.voices = 0;
  Ymt nine_voices = square_tracker(false, 2);
  nine_voices.voices = 9;
  Ym56 no_frames;
  Bytes lha_level1 = {0x20, 0, '-', 'l', 'h', '5', '-'};
  lha_level1.resize(40, 0);
  lha_level1[20] = 1;
  struct Case {
    Bytes file;
    const char *error;
  } cases[] = {
      {{'Y', 'M', '4', '!', 0, 0, 0, 0}, "No more YM4! support. Use YM5! format."},
      {wrong, "Not a valid YM format !"},
      {{'M', 'I', 'X', '1', 'L', 'e', 'O', 'n', 'A', 'r', 'D', '?'}, "Not a valid YM format !"},
      {{'Y', 'M', '7', '!', 1, 2, 3}, "Unknow YM format !"},
      {{'Y', 'M'}, "Unknow YM format !"},
      {lha_level1, "LHARC Header must be 0 !"},
      {no_blocks.bytes(), "Not a valid YM format !"},
      {empty_blocks.bytes(), "Not a valid YM format !"},
      {zero_voices.bytes(), "Not a valid YM format !"},
      {nine_voices.bytes(), "Not a valid YM format !"},
      {no_frames.bytes(), "Not a valid YM format !"},
      {{'Y', 'M', '3', '!', 1, 2, 3, 4, 5}, "Not a valid YM format !"},
  };
  for (const Case &c : cases) {
    Loaded l(c.file);
    EXPECT_FALSE(l.ok) << c.error;
    EXPECT_STREQ(ymSong_get_last_error(l.song), c.error);
    // A refused song renders silence.
    std::vector<double> out = render_mono(l.song, 100);
    for (double v : out) ASSERT_EQ(v, 0);
  }
  // The engine says why, in one line: the loader's own text.
  Bytes ym4 = {'Y', 'M', '4', '!', 0, 0, 0, 0};
  for (const Case &c : cases) {
    Bytes file = c.file;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ym_start(file.data(), uint32_t(file.size())), 0) << c.error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("YM: ") + c.error + "\n");
  }
  EXPECT_EQ(ym_start(ym4.data(), uint32_t(ym4.size())), 0);
}

// Every kind with a check string takes the one the files carry ("LeOnArD!") and the other
// spelling; any other eight bytes are refused.
TEST(YmFiles, CheckStrings) {
  struct Check {
    const char *text;
    bool ok;
  } checks[] = {{"LeOnArD!", true}, {"KaRbOnX!", true}, {"LeOnArD?", false},
                {"leonard!", false}, {"KaRbOnX", false}, {"", false}};
  for (const Check &k : checks) {
    SCOPED_TRACE(k.text);
    Ym56 y5;
    y5.check = k.text;
    y5.frames = repeat(kA440, 4);
    Ym56 y6 = y5;
    y6.id = "YM6!";
    Mix1 mix;
    mix.check = k.text;
    mix.samples = Bytes(100, 0);
    mix.blocks = {{0, 100, 1, 44100}};
    Ymt t1 = square_tracker(false, 4), t2 = square_tracker(true, 4);
    t1.check = t2.check = k.text;
    for (const Bytes &b : {y5.bytes(), y6.bytes(), mix.bytes(), t1.bytes(), t2.bytes()}) {
      Loaded l(b);
      EXPECT_EQ(l.ok, k.ok) << std::string(b.begin(), b.begin() + 4);
      EXPECT_STREQ(ymSong_get_last_error(l.song), k.ok ? "" : "Not a valid YM format !");
    }
  }
}

TEST(YmFiles, HeaderFieldsAndSanitisedTiming) {
  {
    Bytes b = headerless("YM3b", repeat(kA440, 7), 5);
    Loaded l(b);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.song->frame_count, 7);
    EXPECT_EQ(l.song->loop_frame, 5);
  }
  {
    Bytes b = headerless("YM3b", repeat(kA440, 7), 7);  // loop frame at the frame count
    Loaded l(b);
    EXPECT_EQ(l.song->loop_frame, 0);
  }
  struct Case {
    uint32_t rate;
    int32_t expect;
  } rates[] = {{0, 50}, {50, 50}, {60, 60}, {1000, 1000}, {5000, 1000}, {65535, 1000}};
  for (const Case &c : rates) {
    Ym56 y;
    y.rate = c.rate;
    y.frames = repeat(kA440, 4);
    Loaded l(y.bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.song->player_rate, c.expect) << c.rate;
    render_mono(l.song, 4000);  // finishes (a rate above 44100 once looped for ever)
  }
  {
    Ym56 y;
    y.attributes = 0;  // not flagged interleaved: still de-interleaved
    Frame f1 = kA440, f2 = tone_a(100);
    y.frames = {f1, f2};
    Loaded l(y.bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.song->attributes, YM_ATTR_TIME_CONTROL);
    EXPECT_EQ(l.song->file[l.song->frame_data + 16], 100);
    EXPECT_EQ(l.song->file[l.song->frame_data + 0], 284 & 0xFF);
  }
  {
    Ym56 y;
    y.attributes = 1 | 4;  // 4-bit drums
    y.drums = {{0, 5, 9, 15, 0x1F}};
    y.frames = repeat(kA440, 2);
    Loaded l(y.bytes());
    ASSERT_EQ(l.song->drums.size(), 1u);
    EXPECT_EQ(l.song->drums[0].bytes, (Bytes{0, 6, 24, 255, 255}));
  }
  {
    Ymt t = square_tracker(true, 3);
    t.voices = 2;
    t.cells.clear();
    // Interleaved cells: byte c of frame f at c * 3 + f.
    for (int c = 0; c < 8; ++c)
      for (int f = 0; f < 3; ++f) t.cells.push_back({uint8_t(c * 16 + f), 0, 0, 0});
    t.cells.resize(6);
    Bytes raw = t.bytes();
    // The cell builder wrote 4 bytes per entry: rewrite the tail as the 24 interleaved bytes.
    raw.resize(raw.size() - 24);
    for (int c = 0; c < 8; ++c)
      for (int f = 0; f < 3; ++f) raw.push_back(uint8_t(c * 16 + f));
    t.attributes = (3u << 28) | 1;
    Bytes hdr = t.bytes();
    for (int i = 26; i < 30; ++i) raw[size_t(i)] = hdr[size_t(i)];
    Loaded l(raw);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(l.song->freq_shift, 3);
    EXPECT_EQ(l.song->attributes, 8u);
    const uint8_t *cells = l.song->file.data() + l.song->frame_data;
    EXPECT_EQ(cells[1 * 8 + 5], 5 * 16 + 1);  // frame 1, byte 5
  }
  {
    Mix1 m;
    m.attributes = 0;
    m.samples = {0x00, 0x80, 0xFF};
    m.blocks = {{0, 3, 1, 44100}};
    Loaded l(m.bytes());
    EXPECT_EQ(l.song->sample_data, (Bytes{0x80, 0x00, 0x7F}));
    EXPECT_EQ(l.song->attributes, uint32_t(YM_ATTR_SIGNED));
    m.attributes = 1;
    Loaded s(m.bytes());
    EXPECT_EQ(s.song->sample_data, (Bytes{0x00, 0x80, 0xFF}));
  }
}

TEST(YmFiles, LoadFromAPath) {
  std::string dir = qztest::temp_dir();
  qztest::write_file(dir + "/a.ym", headerless("YM3!", repeat(kA440, 3)));
  ymSong *song = ymSong_create();
  EXPECT_TRUE(ymSong_load_file(song, (dir + "/a.ym").c_str()));
  EXPECT_EQ(song->frame_count, 3);
  EXPECT_EQ(ymSong_get_length(song), 60u);
  EXPECT_TRUE(ymSong_is_seekable(song));
  EXPECT_EQ(ymSong_seek(song, 40), 40u);
  EXPECT_EQ(song->current_frame, 2);
  EXPECT_EQ(ymSong_get_pos(song), 40u);
  EXPECT_FALSE(ymSong_load_file(song, (dir + "/missing.ym").c_str()));
  EXPECT_STREQ(ymSong_get_last_error(song), "File not Found");
  ymSong_destroy(song);
}

TEST(YmChip, LevelsEnvelopesAndDcRemoval) {
  ymSong *song = ymSong_create();  // makes sure the shared levels are divided
  ymSong_destroy(song);
  EXPECT_EQ(ymVolumeTable[15], 10922);
  EXPECT_EQ(ymVolumeTable[0], 20);

  static ymChip chip;
  ymChip_init(&chip, 2000000, 1, 44100);
  ymChip_write_reg(&chip, YM_MIXER, 0x3F);
  ymChip_write_reg(&chip, YM_VOL_A, 15);
  std::vector<int16_t> out(1024);
  ymChip_render(&chip, out.data(), 600);
  // Level 15 on A; B and C at level 0 still add their lowest level each.
  EXPECT_EQ(chip.dc.ring[0], 10922 + 2 * 20);
  EXPECT_EQ(chip.dc.ring[599 & 511], 10922 + 2 * 20);
  for (int i = 520; i < 600; ++i) ASSERT_EQ(out[size_t(i)], 0) << i;  // a constant settles to 0
  EXPECT_EQ(ymChip_read_reg(&chip, 14), -1);
  EXPECT_EQ(ymChip_read_reg(&chip, YM_VOL_A), 15);

  // Envelope: clock 705600 and period 4 give one envelope step per 4 samples.
  enum { F, R, L, H };
  const int shapes[16][4] = {{F, L, L, L}, {F, L, L, L}, {F, L, L, L}, {F, L, L, L},
                             {R, L, L, L}, {R, L, L, L}, {R, L, L, L}, {R, L, L, L},
                             {F, F, F, F}, {F, L, L, L}, {F, R, F, R}, {F, H, H, H},
                             {R, R, R, R}, {R, H, H, H}, {R, F, R, F}, {R, L, L, L}};
  for (int shape = 0; shape < 16; ++shape) {
    ymChip_init(&chip, 705600, 1, 44100);
    ymChip_write_reg(&chip, YM_MIXER, 0x3F);
    ymChip_write_reg(&chip, YM_VOL_A, 0x10);
    ymChip_write_reg(&chip, YM_ENV_FINE, 4);
    ymChip_write_reg(&chip, YM_ENV_COARSE, 0);
    ymChip_write_reg(&chip, YM_ENV_SHAPE, shape);
    ymChip_render(&chip, out.data(), 4 * 96);
    for (int step = 0; step < 96; ++step) {
      int phase = step < 32 ? step / 16 : 2 + ((step - 32) / 16) % 2;
      int i = step % 16, level = 0;
      switch (shapes[shape][phase]) {
        case F: level = 15 - i; break;
        case R: level = i; break;
        case L: level = 0; break;
        case H: level = 15; break;
      }
      ASSERT_EQ(chip.dc.ring[step * 4], ymVolumeTable[level] + 40) << "shape " << shape << " step " << step;
    }
  }
  // Writing the shape again restarts the envelope.
  ymChip_write_reg(&chip, YM_ENV_SHAPE, 9);
  EXPECT_EQ(chip.env_pos, 0u);
  EXPECT_EQ(chip.env_phase, 0);
  // A period of 5 or less holds the voice high: its level alone.
  ymChip_init(&chip, 2000000, 1, 44100);
  ymChip_write_reg(&chip, YM_FINE_A, 5);
  ymChip_write_reg(&chip, YM_MIXER, 0x3E);
  ymChip_write_reg(&chip, YM_VOL_A, 12);
  ymChip_render(&chip, out.data(), 50);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(chip.dc.ring[i], ymVolumeTable[12] + 40);
}

TEST(YmPlayback, TonePitchesAndEffects) {
  {
    Bytes b = headerless("YM3!", repeat(kA440, 100));
    Loaded l(b);
    double hz = qztest::pitch_hz(render_mono(l.song, 44100));
    EXPECT_NEAR(hz, 440.1, 440.1 * 0.002);
  }
  {
    Ym56 y;  // YM5! at 2 MHz, period 142: 880.3 Hz
    y.frames = repeat(tone_a(142), 100);
    Loaded l(y.bytes());
    EXPECT_NEAR(qztest::pitch_hz(render_mono(l.song, 44100)), 880.3, 880.3 * 0.002);
  }
  // SID voice A from a 2457600 / 384 Hz timer: a 3200 Hz square.
  for (const char *id : {"YM5!", "YM6!"}) {
    Ym56 y;
    y.id = id;
    Frame f = tone_a(1);  // held high
    f[1] = 0x10;          // voice A (YM5: SID voice; YM6: slot 1, SID)
    f[6] = 1 << 5;        // predivisor 4
    f[14] = 96;           // count
    y.frames = repeat(f, 100);
    Loaded l(y.bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_NEAR(qztest::pitch_hz(render_mono(l.song, 22050)), 3200, 3200 * 0.005) << id;
  }
  {
    // YM6! slot kind 10 is ignored: the voice keeps its plain level.
    Ym56 y;
    y.id = "YM6!";
    Frame f = tone_a(1);
    f[1] = 0x80 | 0x10;
    f[6] = 1 << 5;
    f[14] = 96;
    y.frames = repeat(f, 10);
    Loaded l(y.bytes());
    render_mono(l.song, 2000);
    EXPECT_FALSE(l.song->chip.fx[0].sid_on);
    EXPECT_FALSE(l.song->chip.fx[0].drum_on);
    EXPECT_FALSE(l.song->chip.buzzer_on);
    EXPECT_EQ(l.song->chip.dc.ring[1000 & 511], ymVolumeTable[15] + 40);
  }
  {
    // YM6! drum on voice B from slot 2; sync buzzer from slot 1.
    Ym56 y;
    y.id = "YM6!";
    y.drums = {Bytes(400, 200)};
    Frame f = tone_a(1);
    f[1] = 0xC0 | 0x10;  // buzzer
    f[6] = 1 << 5;
    f[14] = 96;
    f[3] = 0x40 | 0x20;  // drum on voice B, sample register 9
    f[9] = 0;
    f[8] = uint8_t(15 | (1 << 5));
    f[15] = 96;
    y.frames = {f};
    Loaded l(y.bytes());
    render_mono(l.song, 882);  // the first frame is applied at the end of its period
    EXPECT_TRUE(l.song->chip.buzzer_on);
    EXPECT_TRUE(l.song->chip.fx[1].drum_on);
    EXPECT_EQ(l.song->chip.fixed_volume[1], 200 * 255 / 6);
  }
  {
    // YM2!: bit 7 of byte 10 mutes voice C; byte 12 = 0 starts no drum; drum 40+ none.
    Frame f = tone_a(284);
    f[10] = 0x85;
    f[12] = 0;
    Loaded l(headerless("YM2!", {f}));
    render_mono(l.song, 882);
    EXPECT_EQ(ymSong_read_register(l.song, YM_MIXER) & 0x24, 0x24);
    EXPECT_FALSE(l.song->chip.fx[2].drum_on);
    f[10] = 0x80 | 45;
    f[12] = 100;
    Loaded none(headerless("YM2!", {f}));
    render_mono(none.song, 882);
    EXPECT_FALSE(none.song->chip.fx[2].drum_on);
    f[10] = 0x80 | 9;
    Loaded drum(headerless("YM2!", {f}));
    render_mono(drum.song, 882);
    EXPECT_TRUE(drum.song->chip.fx[2].drum_on);
    EXPECT_EQ(ymSong_read_register(drum.song, 14), -1);
  }
  {
    // Byte 13 = 0xFF leaves a running envelope alone; another value restarts it.
    Ym56 y;
    Frame f = tone_a(284);
    f[8] = 0x10;
    f[11] = 200;
    f[13] = 14;
    Frame keep = f;
    keep[13] = 0xFF;
    y.frames = {f, keep};
    Loaded l(y.bytes());
    render_mono(l.song, 882);
    uint32_t pos = l.song->chip.env_pos;
    render_mono(l.song, 1);
    EXPECT_GT(l.song->chip.env_pos, pos);
  }
}

TEST(YmPlayback, SampleSongAndTracker) {
  {
    Mix1 m;
    m.samples = {10, 20, 30, 40, 50, 60, 70, 80};
    m.blocks = {{0, 4, 3, 44100}, {4, 4, 0, 22050}};
    Loaded l(m.bytes());
    ASSERT_TRUE(l.ok);
    std::vector<double> out = render_mono(l.song, 12 + 8);
    for (int rep = 0; rep < 3; ++rep)
      for (int i = 0; i < 4; ++i) ASSERT_EQ(out[size_t(rep * 4 + i)], (10 + 10 * i) * 256) << rep;
    // Second block at half rate: every second sample halfway between two bytes.
    EXPECT_EQ(out[12], 50 * 256);
    EXPECT_EQ(out[13], 55 * 256);
    EXPECT_EQ(out[14], 60 * 256);
    EXPECT_EQ(out[15], 65 * 256);
    EXPECT_EQ(out[18], 80 * 256);
    EXPECT_EQ(out[19], 80 * 256);  // the last byte is not interpolated
    EXPECT_TRUE(l.song->end);
    EXPECT_TRUE(ymSong_is_over(l.song));
  }
  {
    // Four voices, volume 63, byte 255: 8001 per sample from the one voice that plays.
    Ymt t;
    t.voices = 4;
    t.samples.push_back({Bytes(1000, 255), 1000});
    for (int f = 0; f < 3; ++f) {
      t.cells.push_back({0, 63 | 64, 0x10, 0x00});
      t.cells.push_back({0, 63, 0, 0});
      t.cells.push_back({0, 63, 0, 0});
      t.cells.push_back({0, 63, 0, 0});
    }
    Loaded l(t.bytes());
    ASSERT_TRUE(l.ok);
    std::vector<double> out = render_mono(l.song, 882);
    for (double v : out) ASSERT_EQ(v, 8001);
  }
  {
    // A voice without loop stops at its end; a sample number past the table plays nothing.
    Ymt t;
    t.samples.push_back({Bytes(10, 255), 0});
    t.cells = {{0, 63, 0xAC, 0x44}, {0xFF, 63, 0xAC, 0x44}, {7, 63, 0xAC, 0x44}};
    t.v2 = true;
    Loaded l(t.bytes());
    ASSERT_TRUE(l.ok);
    std::vector<double> out = render_mono(l.song, 882 * 2);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(out[size_t(i)], (127 * 63 * 256) / 64);  // one voice: full scale
    for (int i = 10; i < 882 * 2; ++i) ASSERT_EQ(out[size_t(i)], 0) << i;
  }
  for (bool v2 : {false, true}) {
    Loaded l(square_tracker(v2, 100).bytes());
    ASSERT_TRUE(l.ok);
    EXPECT_NEAR(qztest::pitch_hz(render_mono(l.song, 44100)), 441, 1) << v2;
  }
}

TEST(YmPlayback, FrameTimingAndSongEnd) {
  {
    Ym56 y;
    y.rate = 60;
    y.frames = repeat(kA440, 20);
    Loaded l(y.bytes());
    std::vector<int16_t> buf(882);
    const int expect[5] = {1, 2, 3, 4, 6};
    for (int call = 0; call < 5; ++call) {
      ymSong_compute(l.song, buf.data(), 882);
      EXPECT_EQ(l.song->current_frame, expect[call]) << call;
    }
  }
  {
    // 100 frames at 50 Hz: song_finished after the 100th call of 882 frames (2.0 s).
    Bytes b = headerless("YM3!", repeat(kA440, 100));
    ASSERT_EQ(ym_start(b.data(), uint32_t(b.size())), 1);
    ym_command(COMMAND_RESTART, 0);
    int16_t buf[2 * 882];
    int calls = 0;
    song_finished = 0;
    while (!song_finished && calls < 500) {
      ym_gen(buf, 882);
      ++calls;
    }
    EXPECT_EQ(calls, 100);
    // Restart goes back to frame 0 and plays on.
    EXPECT_EQ(ym_command(COMMAND_RESTART, 0), 1);
    EXPECT_EQ(ym_command(COMMAND_NEXT, 0), 0);
    song_finished = 0;
    ym_gen(buf, 882);
    EXPECT_EQ(song_finished, 0);
    // Requests longer than the mono buffer are rendered in pieces.
    std::vector<int16_t> big(2 * 4000);
    EXPECT_EQ(ym_gen(big.data(), 4000), 1);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(big[size_t(2 * i)], big[size_t(2 * i + 1)]);
    ym_stop();
  }
}

// LH5-packed files made by lha: through the loader itself and through the core.
TEST(YmPacked, LhaPackedFilesPlay) {
  if (!qztest::have_program("lha")) GTEST_SKIP() << "lha is not installed";
  std::string dir = qztest::temp_dir();
  Ym56 y;
  y.frames = repeat(tone_a(142), 100);
  qztest::write_file(dir + "/song.ym", y.bytes());
  ASSERT_EQ(qztest::run("cd '" + dir + "' && lha a0o5q packed.lzh song.ym"), 0);
  Bytes packed = qztest::read_file(dir + "/packed.lzh");
  ASSERT_GT(packed.size(), 24u);
  ASSERT_EQ(std::memcmp(packed.data() + 2, "-lh5-", 5), 0);
  {
    Loaded l(packed);
    ASSERT_TRUE(l.ok) << ymSong_get_last_error(l.song);
    EXPECT_EQ(l.song->frame_count, 100);
    EXPECT_NEAR(qztest::pitch_hz(render_mono(l.song, 44100)), 880.3, 880.3 * 0.002);
  }
  {
    // A damaged stream: the decoder fails or the result is not a YM file.
    Bytes bad = packed;
    for (size_t i = 24 + bad[21]; i < bad.size(); ++i) bad[i] = 0xFF;
    Loaded l(bad);
    EXPECT_FALSE(l.ok);
    std::string e = ymSong_get_last_error(l.song);
    EXPECT_TRUE(e == "LH5 Depacking Error !" || e == "Unknow YM format !") << e;
  }
  qztest::write_file(dir + "/packed.ym", packed);
  EXPECT_EQ(qztest::play_through_core(dir + "/packed.ym", "CPC/Spectrum/ST (.ym)", 500), 100);
}

// The layout of the YM5!/YM6! files in circulation: check string "LeOnArD!", interleaved,
// no drums, 2 MHz, 50 Hz, no additional data; bare and LH5-packed (level 0), through the
// loader and through the core. Three seconds at 440 Hz, then three at 880 Hz.
TEST(YmPacked, FilesAsTheyCirculate) {
  for (const char *id : {"YM5!", "YM6!"}) {
    SCOPED_TRACE(id);
    Ym56 y;
    y.id = id;
    y.extra.clear();
    y.name = "Gear Tune 1";
    y.author = "Some One";
    y.comment = "Converted here";
    y.frames = repeat(kA440, 150);
    for (const Frame &f : repeat(tone_a(142), 150)) y.frames.push_back(f);
    const Bytes bare = y.bytes();
    ASSERT_EQ(std::memcmp(bare.data() + 4, "LeOnArD!", 8), 0);
    const Bytes packed = vtxpack::lha_level0(vtxpack::pack(bare), bare, "GEAR_1.YM");
    ASSERT_EQ(std::memcmp(packed.data() + 2, "-lh5-", 5), 0);
    for (const Bytes *b : {&bare, &packed}) {
      Loaded l(*b);
      ASSERT_TRUE(l.ok) << ymSong_get_last_error(l.song);
      EXPECT_EQ(l.song->frame_count, 300);
      std::vector<double> first = render_mono(l.song, 3 * 44100);
      std::vector<double> second = render_mono(l.song, 3 * 44100);
      EXPECT_NEAR(qztest::pitch_hz(first), 440.1, 440.1 * 0.002);
      EXPECT_NEAR(qztest::pitch_hz(second), 880.3, 880.3 * 0.002);
    }
    const std::string dir = qztest::temp_dir();
    qztest::write_file(dir + "/bare.ym", bare);
    qztest::write_file(dir + "/Gear Title 1.ym", packed);
    for (const char *name : {"bare.ym", "Gear Title 1.ym"}) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(qztest::play_through_core(dir + "/" + name, "CPC/Spectrum/ST (.ym)", 500), 300) << name;
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << name;
    }
    // When lha is there, it agrees that the member holds the bare file.
    if (qztest::have_program("lha")) {
      ASSERT_EQ(qztest::run("cd '" + dir + "' && cp 'Gear Title 1.ym' g.lzh && lha xq g.lzh"), 0);
      EXPECT_TRUE(qztest::read_file(dir + "/GEAR_1.YM") == bare);
    }
  }
}

// Through the core as the player loads files: refused kinds do not start, the YM entries
// of the channel window change nothing, and every kind ends after its last frame or block.
int32_t start_through_core(const std::string &path) {
  qz_init();
  static std::vector<int32_t> ids;
  ids.clear();
  qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  int32_t ok = qz_add_file(path.c_str()) == 1 && !ids.empty() ? qz_load_and_start(ids.back()) : 0;
  return ok;
}

std::vector<int16_t> render_core(int calls) {
  std::vector<int16_t> out, buf(2 * 882);
  for (int i = 0; i < calls; ++i) {
    qz_render(buf.data(), 882);
    out.insert(out.end(), buf.begin(), buf.end());
  }
  return out;
}

TEST(YmCore, RefusedFilesMutesAndSongEnd) {
  std::string dir = qztest::temp_dir();
  Ym56 wrong;
  wrong.frames = repeat(kA440, 5);
  Bytes w = wrong.bytes();
  w[5] = 'A';
  qztest::write_file(dir + "/wrong.ym", w);
  qztest::write_file(dir + "/four.ym", {'Y', 'M', '4', '!', 0, 0, 0, 0, 0, 0});
  for (const char *name : {"wrong.ym", "four.ym"}) {
    EXPECT_EQ(start_through_core(dir + "/" + name), 0) << name;
    engine_info info;
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "No file active.");
    qz_unload();
  }
  if (qztest::have_program("lha")) {
    Ym56 y;
    y.frames = repeat(kA440, 5);
    qztest::write_file(dir + "/song.ym", y.bytes());
    ASSERT_EQ(qztest::run("cd '" + dir + "' && lha a1o5q level1.lzh song.ym"), 0);
    ASSERT_EQ(qztest::run("cd '" + dir + "' && mv level1.lzh level1.ym"), 0);
    EXPECT_NE(start_through_core(dir + "/level1.ym"), 1);
    qz_unload();
  }
  // The YM entries of the channel window are not read.
  qztest::write_file(dir + "/tone.ym", headerless("YM3!", repeat(kA440, 50)));
  ASSERT_EQ(start_through_core(dir + "/tone.ym"), 1);
  std::vector<int16_t> plain = render_core(20);
  qz_unload();
  for (int e = CHANNEL_YM; e < CHANNEL_YM + 3; ++e) channel_enable[e].store(0);
  ASSERT_EQ(start_through_core(dir + "/tone.ym"), 1);
  std::vector<int16_t> muted = render_core(20);
  qz_unload();
  channel_enable_all();
  // (The first two frames carry the low-pass history of whatever played before.)
  EXPECT_TRUE(std::equal(plain.begin() + 4, plain.end(), muted.begin() + 4));
  // Each kind ends after its last frame or block: 100 frames, or 2.0 s of samples.
  Mix1 m;
  for (int i = 0; i < 100; ++i) m.samples.push_back(uint8_t(i < 50 ? 0xC0 : 0x40));
  m.blocks = {{0, 100, 882, 44100}};
  Ym56 sid;
  sid.id = "YM6!";
  Frame f = tone_a(1);
  f[1] = 0x10;
  f[6] = 1 << 5;
  f[14] = 96;
  sid.frames = repeat(f, 100);
  struct Case {
    const char *name;
    Bytes file;
    int calls;
    double hz;
  } cases[] = {
      {"y3.ym", headerless("YM3!", repeat(kA440, 100)), 100, 440.1},
      {"y5.ym", [] { Ym56 y; y.frames = repeat(tone_a(142), 100); return y.bytes(); }(), 100, 880.3},
      {"sid.ym", sid.bytes(), 100, 3200},
      {"mix.ym", m.bytes(), 100, 441},
      // A tracker song ends as its last frame is read: 100 frames, 99 of them heard.
      {"t1.ym", square_tracker(false, 100).bytes(), 100, 441},
      {"t2.ym", square_tracker(true, 100).bytes(), 100, 441},
  };
  for (const Case &c : cases) {
    qztest::write_file(dir + "/" + c.name, c.file);
    EXPECT_EQ(qztest::play_through_core(dir + "/" + c.name, "CPC/Spectrum/ST (.ym)", 500), c.calls) << c.name;
    ASSERT_EQ(start_through_core(dir + "/" + c.name), 1);
    std::vector<double> left = qztest::channel(render_core(50), 0);
    EXPECT_NEAR(qztest::pitch_hz(left), c.hz, c.hz * 0.003) << c.name;
    qz_unload();
  }
  qz_set_gui_hooks(nullptr);
}

// The real YM files beside the clone (most of them LH5-packed YM5!/YM6! files with the
// check string "LeOnArD!"): each starts through the core without a word on standard error,
// sounds within its first 20 s, shows the texts of its header and holds one song.
TEST(YmRealFiles, EachPlaysWithItsTexts) {
  const std::string dir = qztest::fixtures_dir() + "/real/ym";
  QZ_NEED_FIXTURE(dir);
  struct Known {
    const char *file, *name, *author, *type;
  } known[] = {
      {"holladavid__Chiptunes-Fantasy__Giana_InGame3.YM", "Great Giana Sisters", nullptr, "YM 5"},
      {"slippyex__ym2149-rs__5th Gear Title 1.ym", "5th Gear Tune 1", nullptr, "YM 6"},
      {"slippyex__ym2149-rs__Endtheme.ym", "Endtheme", nullptr, "YM 5"},
      {"slippyex__ym2149-rs__Mon Tune 8.ym", "Mon Tune #8", nullptr, "YM 5"},
      {"slippyex__ym2149-rs__Scaven5.ym", "Synergy DBA Music Disk (5)", nullptr, "YM 5"},
      {"vitamin-caig__zxtune__Kurztech.ym", "Kurztech", nullptr, "YM 5"},
      {"vitamin-caig__zxtune__Qjeta_AlwaysOnMyMind.ym", "", "Unknown", "YM 3"},
  };
  const std::vector<std::string> names = vtxpack::folder_files(dir);
  ASSERT_FALSE(names.empty()) << dir;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStderr();
    const int32_t started = start_through_core(dir + "/" + name);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(started, 1) << err;
    EXPECT_EQ(err, "");
    int32_t songs = qz_ask_engine(COMMAND_GET_MAX) - qz_ask_engine(COMMAND_GET_MIN) + 1;
    EXPECT_EQ(songs < 1 ? 1 : songs, 1);
    qz_set_command(COMMAND_JUMP, qz_ask_engine(COMMAND_GET_MIN));
    std::vector<double> left = qztest::channel(render_core(20 * 50), 0);
    EXPECT_GT(qztest::rms(left), 300.0) << "silent in its first 20 s";
    engine_info info;
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "CPC/Spectrum/ST (.ym)");
    EXPECT_STREQ(info.label[1], "Song name: ");
    EXPECT_STREQ(info.label[2], "Author name: ");
    EXPECT_STRNE(info.value[2], "");
    EXPECT_STREQ(info.value[5], "YM-Chip driver.");
    for (const Known &k : known) {
      if (name != k.file) continue;
      EXPECT_STREQ(info.value[1], k.name);
      if (k.author) {
        EXPECT_STREQ(info.value[2], k.author);
      }
      EXPECT_STREQ(info.value[4], k.type);
    }
    qz_unload();
  }
  qz_set_gui_hooks(nullptr);
}

TEST(YmPacked, DecoderFailureText) {
  // A level-0 header whose stream declares an impossible code table.
  Bytes b = {0x20, 0, '-', 'l', 'h', '5', '-'};
  b.resize(24, 0);
  b[11] = 0x00;
  b[12] = 0x10;  // 4096 bytes unpacked
  b[21] = 0;
  for (int i = 0; i < 64; ++i) b.push_back(0xFF);
  Loaded l(b);
  EXPECT_FALSE(l.ok);
  EXPECT_STREQ(ymSong_get_last_error(l.song), "LH5 Depacking Error !");
}

TEST(YmHostile, CutAndRandomFilesStayInside) {
  Ym56 y;
  y.drums = {Bytes(300, 7), Bytes(20, 9)};
  y.frames = repeat(kA440, 30);
  Mix1 m;
  m.samples = Bytes(500, 3);
  m.blocks = {{0, 200, 2, 8000}, {100, 400, 1, 0}, {450, 100, 1, 30000}};
  std::vector<Bytes> seeds = {y.bytes(), m.bytes(), square_tracker(true, 20).bytes(),
                              square_tracker(false, 20).bytes(), headerless("YM2!", repeat(kA440, 9))};
  std::mt19937 rng(7);
  std::vector<int16_t> buf(3000);
  for (const Bytes &seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); cut += 1 + seed.size() / 97) {
      Bytes b(seed.begin(), seed.begin() + long(cut));
      Loaded l(b);
      ymSong_compute(l.song, buf.data(), 3000);
    }
    for (int round = 0; round < 200; ++round) {
      Bytes b = seed;
      int flips = 1 + int(rng() % 8);
      for (int i = 0; i < flips; ++i) b[rng() % b.size()] = uint8_t(rng());
      if (round % 3 == 0) {  // counts near 2^31
        size_t at = 12 + rng() % 20;
        if (at + 4 <= b.size()) b[at] = 0x7F, b[at + 1] = 0xFF;
      }
      Loaded l(b);
      ymSong_set_loop_mode(l.song, int32_t(round & 1));
      for (int k = 0; k < 4; ++k) ymSong_compute(l.song, buf.data(), 3000);
    }
  }
}

}  // namespace
