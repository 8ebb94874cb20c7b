// AHX and HVL engine: tables, loader, replayer timing, mixer levels and hostile input.
#include "eng_ahx/ahx.h"
#include "eng_ahx/ahx_tune.h"
#include "engine.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// ---- fixture writers -------------------------------------------------------

// One instrument: the 22-byte header and its performance list (4 bytes per AHX entry,
// 5 per HVL entry).
struct instrument {
  // Zero by default, so a test sets only the bytes it is about. Byte 21 is kept by ahx_entry and
  // hvl_entry and must match the number of list entries.
  uint8_t h[22] = {};
  bytes plist;  // raw entries
  // Counted separately because plist holds raw bytes and its size means 4 or 5 bytes per entry
  // depending on the format.
  int entries = 0;
};

// A steady instrument: full volume, envelope at 64 all the way, wave of 4 << wave_length.
instrument steady(int wave_length = 2) {
  // Attack, decay and release each last one frame and end at the starting level 64, so the
  // envelope never moves the volume. The default wave_length 2 gives 4 << 2 = 16 samples.
  instrument in;
  in.h[0] = 64;
  in.h[1] = uint8_t(wave_length);
  in.h[2] = 1;  in.h[3] = 64;   // attack
  in.h[4] = 1;  in.h[5] = 64;   // decay
  in.h[6] = 255;                // sustain
  in.h[7] = 1;  in.h[8] = 64;   // release
  in.h[20] = 1;                 // list speed
  return in;
}

// AHX list entry: waveform 1..4, commands 0..5, 12 (written 6) or 15 (written 7).
void ahx_entry(instrument &in, int waveform, int note = 0, int c1 = 0, int p1 = 0, int c2 = 0,
               int p2 = 0, int fixed = 0) {
  // An AHX command has only three bits, so 12 and 15 are stored as 6 and 7. Other values pass
  // through unchanged and must stay within 0..5, or they would spill into the neighbouring field.
  auto code = [](int c) { return c == 12 ? 6 : (c == 15 ? 7 : c); };
  // The waveform straddles two bytes: its upper bits end b0 and its lowest bit is bit 7 of b1.
  // Waveform 3 with c1 = 3 and c2 = 4 gives b0 = 0x80 | 0x0c | 1 = 0x8d and b1 = 0x80.
  uint8_t b0 = uint8_t((code(c2) << 5) | (code(c1) << 2) | ((waveform >> 1) & 3));
  uint8_t b1 = uint8_t(((waveform & 1) << 7) | (fixed << 6) | (note & 63));
  in.plist.insert(in.plist.end(), {b0, b1, uint8_t(p1), uint8_t(p2)});
  in.entries++;
  in.h[21] = uint8_t(in.entries);
}

// HVL commands have four bits each, so they are written without the AHX remapping. The waveform
// keeps three bits, which lets a test store values above 4, such as 7.
void hvl_entry(instrument &in, int waveform, int note = 0, int c1 = 0, int p1 = 0, int c2 = 0,
               int p2 = 0, int fixed = 0) {
  in.plist.insert(in.plist.end(), {uint8_t(c1 & 15), uint8_t(((c2 & 15) << 3) | (waveform & 7)),
                                   uint8_t((fixed << 6) | (note & 63)), uint8_t(p1), uint8_t(p2)});
  in.entries++;
  in.h[21] = uint8_t(in.entries);
}

// One row of a track. cmd2 and par2 reach the file only when build() writes HVL; the AHX layout
// has no room for them and drops them.
struct step {
  int note = 0, ins = 0, cmd = 0, par = 0, cmd2 = 0, par2 = 0;
};

// A song description that build() turns into file bytes. Nothing here is checked against format
// limits, so tests can also describe songs the loader must refuse.
struct song {
  int speed_multiplier = 1;
  int restart = 0;
  int track_length = 64;
  // When true, build() sets the top bit of byte 6 and leaves out the rows of track 0. tracks[0]
  // must still be present as a placeholder, because the index in the vector is the track number.
  bool omit_track0 = true;
  // Start positions of the extra songs. Song 0 is the main song, so the first entry here belongs
  // to song 1.
  std::vector<uint16_t> subsongs;
  std::vector<std::vector<std::pair<int, int>>> positions;  // per position: (track, transpose)
  std::vector<std::vector<step>> tracks;                     // track 0.. (0 skipped if omitted)
  std::vector<instrument> instruments;
  std::string title = "test tune";
  std::vector<std::string> names;
  // HVL only
  int channels = 4, gain = 100, stereo = 4;
};

// Both formats store 16-bit values high byte first.
void put16(bytes &b, int v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The blocks follow each other without gaps: header (14 bytes for AHX, 16 for HVL), subsongs,
// positions, tracks, instruments, then names. Tests that patch single bytes depend on these
// offsets.
bytes build(const song &s, bool hvl) {
  bytes b;
  int npos = int(s.positions.size());
  int highest = int(s.tracks.size()) - 1;
  if (hvl) b = {'H', 'V', 'L', 0};
  else b = {'T', 'H', 'X', 0};
  put16(b, 0);  // name offset, patched below
  // One byte holds the omit flag in bit 7, the multiplier minus one in bits 5 and 6, and the high
  // bits of the position count. Multiplier 3 with one position and track 0 omitted gives 0x80 |
  // 0x40 = 0xc0.
  b.push_back(uint8_t((s.omit_track0 ? 0x80 : 0) | ((s.speed_multiplier - 1) << 5) | (npos >> 8)));
  b.push_back(uint8_t(npos));
  if (hvl) {
    // HVL stores channels - 4 above two spare restart bits, so 8 channels give 4 << 2 = 0x10 when
    // the restart is below 256.
    b.push_back(uint8_t(((s.channels - 4) << 2) | ((s.restart >> 8) & 3)));
    b.push_back(uint8_t(s.restart));
  } else {
    put16(b, s.restart);
  }
  b.push_back(uint8_t(s.track_length));
  // This is the highest track number, not a count, and it is the same whether or not track 0 is
  // stored.
  b.push_back(uint8_t(highest));
  b.push_back(uint8_t(s.instruments.size()));
  b.push_back(uint8_t(s.subsongs.size()));
  if (hvl) {
    b.push_back(uint8_t(s.gain));
    b.push_back(uint8_t(s.stereo));
  }
  for (uint16_t v : s.subsongs) put16(b, v);
  int chans = hvl ? s.channels : 4;
  for (const auto &p : s.positions)
    for (int ch = 0; ch < chans; ch++) {
      // Channels a position does not mention play track 0 untransposed. With track 0 omitted they
      // stay empty, which lets one_saw() list a single channel.
      auto e = ch < int(p.size()) ? p[ch] : std::make_pair(0, 0);
      b.push_back(uint8_t(e.first));
      // Transposes are signed bytes in two's complement, so -5 is written as 0xfb.
      b.push_back(uint8_t(int8_t(e.second)));
    }
  for (int t = s.omit_track0 ? 1 : 0; t <= highest; t++)
    for (int i = 0; i < s.track_length; i++) {
      // Tracks may be listed short: missing rows become empty steps, and rows beyond track_length
      // are not written.
      step st = i < int(s.tracks[t].size()) ? s.tracks[t][i] : step{};
      if (!hvl) {
        // An AHX step is 24 bits: 6 for the note, 6 for the instrument, 4 for the command and 8
        // for the parameter. Note 38 with instrument 1 becomes 0x98 0x10 0x00.
        b.push_back(uint8_t((st.note << 2) | ((st.ins >> 4) & 3)));
        b.push_back(uint8_t(((st.ins & 15) << 4) | (st.cmd & 15)));
        b.push_back(uint8_t(st.par));
      } else if (!st.note && !st.ins && !st.cmd && !st.par && !st.cmd2 && !st.par2) {
        // An empty HVL step is this single byte while a filled one takes five, so HVL tracks vary
        // in length and cannot be located by multiplication.
        b.push_back(0x3f);
      } else {
        b.insert(b.end(), {uint8_t(st.note), uint8_t(st.ins), uint8_t((st.cmd << 4) | st.cmd2),
                           uint8_t(st.par), uint8_t(st.par2)});
      }
    }
  for (const auto &in : s.instruments) {
    b.insert(b.end(), in.h, in.h + 22);
    b.insert(b.end(), in.plist.begin(), in.plist.end());
  }
  // The names start where everything else ends, which is known only now, so the placeholder in
  // bytes 4 and 5 is filled in here.
  size_t name_at = b.size();
  b[4] = uint8_t(name_at >> 8);
  b[5] = uint8_t(name_at);
  b.insert(b.end(), s.title.begin(), s.title.end());
  b.push_back(0);
  // Instrument names follow the title in instrument order, each ended by a zero byte. The first
  // belongs to instrument 1, as instruments are numbered from 1.
  for (const auto &n : s.names) {
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(0);
  }
  return b;
}

// One voice playing a 16-sample sawtooth at track note 38 (period 428) from the first tick.
song one_saw(bool hvl = false) {
  song s;
  // Only channel 0 gets track 1; the other three fall back to the empty track 0, so all measured
  // sound comes from one voice.
  s.positions = {{{1, 0}}};
  s.tracks = {{}, {step{38, 1}}};
  instrument in = steady(2);
  if (hvl) hvl_entry(in, 2);
  else ahx_entry(in, 2);
  s.instruments = {in};
  s.names = {"saw"};
  return s;
}

// Lets tests that load a tune directly share one table build, whatever order or filter the tests
// run with.
void tables() {
  static bool built = false;
  if (!built) ahx_init_tables();
  built = true;
}

// Owns one loaded tune and frees it at the end of the scope. t is null when the loader refuses the
// bytes, and operator-> does not check, so test t first where a refusal is possible. Do not copy
// it, since each destructor frees t.
struct tune_ptr {
  ahx_tune *t;
  explicit tune_ptr(const bytes &b, uint32_t freq = 44100) {
    tables();
    t = ahx_load_tune(b.data(), uint32_t(b.size()), freq, 4);
  }
  ~tune_ptr() { ahx_free_tune(t); }
  ahx_tune *operator->() { return t; }
};

// A frame is 44100 / 50 = 882 stereo pairs, or 1764 values. Left samples sit at even indices and
// right ones at odd, and the 4 passed to the decoder is the distance in bytes between samples of
// one side. The sizes fit only tunes loaded at 44100 Hz.
std::vector<int16_t> render_frames(ahx_tune *t, int frames) {
  std::vector<int16_t> out(size_t(frames) * 882 * 2);
  for (int f = 0; f < frames; f++) ahx_decode_frame(t, &out[f * 1764], &out[f * 1764 + 1], 4);
  return out;
}

// Gives "loaded" on success and otherwise the text the loader printed, so one comparison checks
// both the refusal and its message. After the free, t is used only to tell null from non-null.
std::string load_output(const bytes &b) {
  tables();
  testing::internal::CaptureStdout();
  ahx_tune *t = ahx_load_tune(b.data(), uint32_t(b.size()), 44100, 4);
  std::string out = testing::internal::GetCapturedStdout();
  ahx_free_tune(t);
  return t ? "loaded" : out;
}

// ---- tables ----------------------------------------------------------------

TEST(AhxTables, WaveformsOfTheUnfilteredSet) {
  ahx_init_tables();
  const int8_t *w = ahx_unfiltered_set();
  // Each shape is stored in growing lengths of 4, 8, 16, 32, 64 and 128 samples. These add up to
  // 252, which is where the sawtooths begin.
  std::vector<int> tri4(w, w + 4), tri8(w + 4, w + 12), saw4(w + 252, w + 256);
  EXPECT_EQ(tri4, (std::vector<int>{0, 127, 0, -128}));
  EXPECT_EQ(tri8, (std::vector<int>{0, 64, 127, 64, 0, -64, -128, -64}));
  EXPECT_EQ(saw4, (std::vector<int>{-128, -43, 42, 127}));
  // The squares are 128 samples each, so entry 31 starts at 31 * 128. It is high for 64 samples
  // while entry 0 is high for just the last two, the wide and narrow ends of the pulse range.
  const int8_t *sq32 = w + AHX_OFS_SQUARE + 31 * 128;
  for (int i = 0; i < 128; i++) ASSERT_EQ(sq32[i], i < 64 ? -128 : 127) << i;
  const int8_t *sq1 = w + AHX_OFS_SQUARE;
  EXPECT_EQ(sq1[125], -128);
  EXPECT_EQ(sq1[126], 127);
  // The noise register worked through by hand from 0x41595321.
  std::vector<int> noise(w + AHX_OFS_NOISE, w + AHX_OFS_NOISE + 8);
  EXPECT_EQ(noise, (std::vector<int>{127, 127, -88, -30, 120, 62, 44, -110}));
}

TEST(AhxTables, PanTablesAndRebuild) {
  ahx_init_tables();
  EXPECT_EQ(ahx_pan_left[0], 254);
  // 180 is about 254 * 0.707, so a centred voice has roughly the same power as one panned hard to
  // a side.
  EXPECT_EQ(ahx_pan_left[128], 180);
  EXPECT_EQ(ahx_pan_left[255], 0);
  EXPECT_EQ(ahx_pan_right[0], 0);
  EXPECT_EQ(ahx_pan_right[128], 180);
  EXPECT_EQ(ahx_pan_right[255], 254);
  // Compares the whole wave memory after a second build, so state carried over from the first one,
  // for instance in the noise generator, would show up.
  std::vector<int8_t> copy(ahx_waves, ahx_waves + sizeof ahx_waves);
  ahx_init_tables();
  EXPECT_EQ(0, memcmp(copy.data(), ahx_waves, sizeof ahx_waves));
}

TEST(AhxTables, FilteredSets) {
  ahx_init_tables();
  // The 32-sample triangle starts at 28 inside a set; sets 0 and 30 are the lowest and highest
  // low-pass sets, 32 and 62 the matching high-pass sets.
  const int8_t *low0 = ahx_waves + 0 * AHX_SET_SIZE + 28;
  const int8_t *high0 = ahx_waves + 32 * AHX_SET_SIZE + 28;
  const int8_t *low30 = ahx_waves + 30 * AHX_SET_SIZE + 28;
  const int8_t *high30 = ahx_waves + 62 * AHX_SET_SIZE + 28;
  EXPECT_EQ(low0[0], -23);
  EXPECT_EQ(low0[4], -35);
  EXPECT_EQ(high0[1], 94);
  EXPECT_EQ(high0[6], 127);  // clipped
  EXPECT_EQ(low30[3], 55);
  EXPECT_EQ(high30[1], 13);
  EXPECT_EQ(high30[9], -19);
}

// ---- one instrument: pitch, step size, peak ----------------------------------

TEST(AhxPlay, OneSawtoothPitchStepAndPeak) {
  tune_ptr t(build(one_saw(), false));
  ASSERT_TRUE(t.t);
  auto out = render_frames(t.t, 50);
  EXPECT_EQ(t->voices[0].audio_period, 428);
  // The step is 16.16 fixed point: 12315 / 65536 = 0.1879 wave samples per output sample. Times
  // 44100 and divided by the 16-sample wave, this gives the 517.9 Hz expected below.
  EXPECT_EQ(t->voices[0].step_size, 12315u);
  auto left = qztest::channel(out, 0), right = qztest::channel(out, 1);
  double hz = qztest::pitch_hz(left);
  EXPECT_NEAR(hz, 517.9, 517.9 * 0.001);
  int16_t mx = *std::max_element(left.begin(), left.end());
  // The sawtooth's top sample 127 at volume 64 with left pan 254 gives 127 * 64 * 254 / 128 =
  // 16129.
  EXPECT_EQ(mx, 16129);
  // Voice 0 sits fully on the left, where the right pan factor is 0, and the other voices have no
  // notes, so the right side must be exactly silent.
  EXPECT_EQ(qztest::peak_abs(right), 0.0);
}

TEST(AhxPlay, EngineFunctionsAndInfo) {
  bytes b = build(one_saw(), false);
  ASSERT_EQ(ahx_prep(nullptr, b.data()), 1);
  ASSERT_EQ(ahx_start(b.data(), uint32_t(b.size())), 1);
  std::vector<int16_t> buf(882 * 2 * 10);
  for (int f = 0; f < 10; f++) ASSERT_EQ(ahx_gen(&buf[f * 1764], 882), 1);
  EXPECT_EQ(*std::max_element(buf.begin(), buf.end()), 16129);
  engine_info info{};
  ahx_fill_info(&info);
  EXPECT_STREQ(info.label[1], "Song: ");
  // The display counts from 1 and includes the main song, so a tune without subsongs shows 1/1
  // although its highest song number is 0.
  EXPECT_STREQ(info.value[1], "1/1");
  EXPECT_EQ(ahx_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(ahx_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(ahx_command(COMMAND_GET_MAX, 0), 0);
  EXPECT_STREQ(ahx_current_tune()->name, "test tune");
  EXPECT_STREQ(ahx_current_tune()->instruments[1].name, "saw");
  EXPECT_EQ(ahx_stop(), 1);
  // Stopping drops the tune, yet commands must still answer without one, as the next check shows.
  EXPECT_EQ(ahx_current_tune(), nullptr);
  EXPECT_EQ(ahx_command(COMMAND_GET_MAX, 0), 0);
}

TEST(AhxPlay, DetectedByTheEngineTable) {
  // engine_current_row() reflects the most recent engine_detect(), so each check has to follow its
  // own lookup directly.
  EXPECT_EQ(engine_detect(engine_sig('T', 'H', 'X', 0), "a.bin", 1), 1);
  EXPECT_EQ(engine_current_row()->type, ENGINE_AHX);
  EXPECT_EQ(engine_detect(engine_sig('T', 'H', 'X', 1), "dir/b.AHX", 1), 1);
  EXPECT_EQ(engine_current_row()->type, ENGINE_AHX);
  EXPECT_EQ(engine_detect(engine_sig('H', 'V', 'L', 0), "c", 1), 1);
  EXPECT_EQ(engine_current_row()->type, ENGINE_HVL);
  EXPECT_EQ(engine_current_row()->rate, 50u);
  engine_detect(0, "none", 1);
}

// ---- timing ------------------------------------------------------------------

// Speed 1 and alternating volumes: loud and silent runs show where every tick begins.
TEST(AhxTiming, SpeedMultiplierTickSpacing) {
  for (int mult = 1; mult <= 4; mult++) {
    song s = one_saw();
    s.speed_multiplier = mult;
    std::vector<step> tr = {step{38, 1, 15, 1}};
    // With speed 1 each step lasts one tick, and the volume command alternates between 0 and 64,
    // so every tick boundary is a change between sound and silence.
    for (int i = 1; i < 64; i++) tr.push_back(step{0, 0, 12, (i & 1) ? 0 : 64});
    s.tracks[1] = tr;
    tune_ptr t(build(s, false));
    ASSERT_TRUE(t.t);
    // Sentinels show unwritten frames.
    std::vector<int16_t> out(882 * 2 * 2, 0x7777);
    ahx_decode_frame(t.t, &out[0], &out[1], 4);
    ahx_decode_frame(t.t, &out[1764], &out[1765], 4);
    std::vector<int> edges;
    // Compares each left sample with the one before and records where zero turns into non-zero or
    // back. This works because the sawtooth holds no zero sample while it is loud.
    for (int i = 1; i < 1764; i++)
      if ((out[2 * i] != 0) != (out[2 * i - 2] != 0)) edges.push_back(i);
    // The last tick of a frame takes up the rounding remainder. Multiplier 4 gives parts of 220,
    // so edges fall at 220, 440, 660 and 882, the last part being 222 long.
    int part = 882 / mult;
    std::vector<int> expect;
    for (int f = 0; f < 2; f++)
      for (int k = 1; k <= mult; k++)
        if (f * 882 + (k == mult ? 882 : k * part) < 1764) expect.push_back(f * 882 + (k == mult ? 882 : k * part));
    if (mult == 1) expect = {882};
    EXPECT_EQ(edges, expect) << "multiplier " << mult;
    for (int i = 0; i < 1764; i++) ASSERT_NE(out[2 * i + 1], 0x7777) << "frame " << i << " unwritten";
  }
}

TEST(AhxTiming, SpeedZeroFreezesTheStep) {
  song s = one_saw();
  // The second step holds a different note, so track_note would change from 38 if the replayer
  // ever left step 0.
  s.tracks[1] = {step{38, 1, 15, 0}, step{20, 1}};
  tune_ptr t(build(s, false));
  for (int i = 0; i < 200; i++) ahx_play_irq(t.t);
  EXPECT_EQ(t->speed, 0);
  EXPECT_EQ(t->step, 0);
  EXPECT_EQ(t->position, 0);
  EXPECT_EQ(t->voices[0].track_note, 38);
}

TEST(AhxTiming, SongLoopsToRestartAndJumpsPastTheEnd) {
  song s = one_saw();
  s.track_length = 4;
  s.positions = {{{1, 0}}, {{2, 0}}, {{2, 0}}};
  s.restart = 1;
  s.tracks = {{}, {step{38, 1}}, {step{30, 1}}};
  tune_ptr t(build(s, false));
  // Positions 0, 1, 2, then back to the restart position 1, forever.
  std::vector<int> seen;
  // One position takes 4 steps of 6 ticks, and its sixth tick on the last step already moves on.
  // 192 ticks therefore make eight changes after the starting position, giving nine entries.
  for (int i = 0; i < 6 * 4 * 8; i++) {
    ahx_play_irq(t.t);
    if (seen.empty() || seen.back() != t->position) seen.push_back(t->position);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 1, 2, 1, 2, 1, 2}));

  // A position jump (B) beyond the count goes to the restart position.
  song j = s;
  j.tracks[1] = {step{38, 1, 11, 0x50}};
  tune_ptr u(build(j, false));
  // The command is read on the first tick of the step, but the jump happens when the step's six
  // ticks are over.
  for (int i = 0; i < 6; i++) ahx_play_irq(u.t);
  EXPECT_EQ(u->position, 1);
  // D with a step at or past the track length starts the next position at step 0.
  j.tracks[1] = {step{38, 1, 13, 0x09}};
  tune_ptr w(build(j, false));
  for (int i = 0; i < 6; i++) ahx_play_irq(w.t);
  EXPECT_EQ(w->position, 1);
  EXPECT_EQ(w->step, 0);
  // Step 2 is inside the track length of 4, so unlike 9 in the case above it is kept.
  j.tracks[1] = {step{38, 1, 13, 0x02}};
  tune_ptr x(build(j, false));
  for (int i = 0; i < 6; i++) ahx_play_irq(x.t);
  EXPECT_EQ(x->position, 1);
  EXPECT_EQ(x->step, 2);
}

TEST(AhxTiming, TonePortamentoLandsOnItsNote) {
  song s = one_saw();
  instrument in = steady(2);
  ahx_entry(in, 2, 1);  // instrument note 1: track note n plays period table[n]
  s.instruments = {in};
  // Note 26 is lower than 38, so its period is longer and the slide counts upwards. The steps with
  // parameter 0 carry on at the speed of 20 set before.
  s.tracks[1] = {step{38, 1}, step{26, 0, 3, 20}, step{0, 0, 3, 0}, step{0, 0, 3, 0},
                 step{0, 0, 3, 0}, step{0, 0, 3, 0}};
  tune_ptr t(build(s, false));
  int last = 0;
  for (int i = 0; i < 6; i++) ahx_play_irq(t.t);
  EXPECT_EQ(t->voices[0].audio_period, ahx_period_table[38]);
  last = t->voices[0].audio_period;
  for (int i = 0; i < 6 * 5; i++) {
    ahx_play_irq(t.t);
    int p = t->voices[0].audio_period;
    ASSERT_GT(p, last) << "tick " << i;  // 20 per tick, no overshoot
    ASSERT_LE(p, ahx_period_table[26]);
    last = p;
    // Leave the loop on arrival: the period then stands still and the strict comparison above
    // would fail on the next tick.
    if (p == ahx_period_table[26]) break;
  }
  // Two more steps show that the period holds at the target instead of sliding past it.
  for (int i = 0; i < 12; i++) ahx_play_irq(t.t);
  EXPECT_EQ(t->voices[0].audio_period, ahx_period_table[26]);
  EXPECT_EQ(t->voices[0].track_note, 38);  // the note itself does not retrigger
}

TEST(AhxTiming, FilterSpeedsStepFiveFourThree) {
  for (int speed = 0; speed <= 3; speed++) {
    song s = one_saw();
    instrument in = steady(2);
    // The header byte shares its bits: the wave length takes the low three and the filter speed
    // the upper five.
    in.h[1] = uint8_t(2 | ((speed & 31) << 3));
    in.h[12] = 1;   // lower limit
    // The limits are wide enough that four ticks at the fastest rate, ending at 32 + 20 = 52, do
    // not reach a turning point.
    in.h[19] = 63;  // upper limit
    ahx_entry(in, 2, 0, 4, 0x10);  // filter modulation on, upwards
    s.instruments = {in};
    tune_ptr t(build(s, false));
    std::vector<int> pos;
    for (int i = 0; i < 4; i++) {
      ahx_play_irq(t.t);
      pos.push_back(t->voices[0].filter_pos);
    }
    // Speeds 0, 1 and 2 move the filter 5, 4 and 3 positions per tick, while speed 3 moves it one.
    // Speed 1 therefore gives 36, 40, 44, 48.
    int by = speed < 3 ? 5 - speed : 1;
    EXPECT_EQ(pos, (std::vector<int>{32 + by, 32 + 2 * by, 32 + 3 * by, 32 + 4 * by}))
        << "speed " << speed;
  }
}

TEST(AhxTiming, SquareModulationSlidesInThenBounces) {
  song s = one_saw();
  instrument in = steady(5);
  in.h[16] = 32;  // lower limit
  in.h[17] = 64;  // upper limit
  in.h[18] = 1;   // one tick per update
  // Position 16 lies below the lower limit of 32, so the modulation first has to travel into its
  // range.
  ahx_entry(in, 3, 0, 3, 16, 4, 0);  // square, position 16, modulation on
  s.instruments = {in};
  tune_ptr t(build(s, false));
  std::vector<int> pos;
  // The first tick already moves the position to 17. Going up to 64 takes 48 ticks and coming back
  // down to 32 takes another 32, which makes 80.
  for (int i = 0; i < 80; i++) {
    ahx_play_irq(t.t);
    pos.push_back(t->voices[0].square_pos);
  }
  std::vector<int> expect;
  for (int p = 17; p <= 64; p++) expect.push_back(p);  // slides in, passes the lower limit
  for (int p = 63; p >= 32; p--) expect.push_back(p);  // turns at the upper limit
  while (expect.size() < 80) expect.push_back(expect.back() + 1);  // and at the lower one
  EXPECT_EQ(pos, expect);
  // The voice counts waveforms from 0, so list waveform 3 is stored as 2. That index also selects
  // the entry in wave_sources, which must point at the voice's own square buffer.
  EXPECT_EQ(t->voices[0].waveform, 2);
  EXPECT_EQ(t->wave_sources[2], t->voices[0].square_buffer);
}

TEST(AhxLoad, StoredTrackZero) {
  song s = one_saw();
  s.omit_track0 = false;
  // All four channels are listed because unlisted ones would fall back to track 0, which has a
  // note here, and the peak would no longer be that of one voice.
  s.positions = {{{0, 0}, {1, 0}, {1, 0}, {1, 0}}};
  s.tracks = {{step{38, 1}}, {}};
  tune_ptr t(build(s, false));
  ASSERT_TRUE(t.t);
  EXPECT_EQ(t->tracks[0][0].note, 38);
  auto out = render_frames(t.t, 10);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 16129);
}

TEST(AhxTiming, NoiseChangesEveryTick) {
  song s = one_saw();
  instrument in = steady(2);
  ahx_entry(in, 4);
  s.instruments = {in};
  tune_ptr t(build(s, false));
  std::vector<const int8_t *> src;
  std::vector<std::vector<int8_t>> buffers;
  for (int i = 0; i < 20; i++) {
    ahx_play_irq(t.t);
    // Both the read position in the noise and the samples copied for the mixer are recorded, since
    // a moved pointer alone would not prove that the voice buffer was refreshed.
    src.push_back(t->voices[0].audio_source);
    buffers.emplace_back(t->voices[0].voice_buffer, t->voices[0].voice_buffer + 640);
  }
  EXPECT_EQ(t->voices[0].waveform, 3);
  for (int i = 1; i < 20; i++) {
    EXPECT_NE(src[i], src[i - 1]) << i;
    EXPECT_NE(buffers[i], buffers[i - 1]) << i;
  }
}

TEST(AhxTiming, HardCutAndRelease) {
  for (int release = 0; release <= 1; release++) {
    song s = one_saw();
    instrument in = steady(2);
    // Bit 7 chooses a release instead of a plain cut, and the bits from 4 up give the cut time in
    // ticks. With six ticks per step, 2 means the cut begins at tick 4.
    in.h[14] = uint8_t((release << 7) | (2 << 4));  // cut 2 frames before the next note
    in.h[8] = 0;                                    // release to silence
    ahx_entry(in, 2);
    s.instruments = {in};
    // The cut depends on a note in the following step, so the second step must have one.
    s.tracks[1] = {step{38, 1}, step{38, 1}};
    tune_ptr t(build(s, false));
    std::vector<int> vol;
    for (int i = 0; i < 8; i++) {
      ahx_play_irq(t.t);
      vol.push_back(t->voices[0].audio_volume);
    }
    // With release the volume falls to 0 over the two cut ticks, 32 at a time; without it the
    // voice is silent from tick 4. Either way the new note is back at 64 on tick 6.
    if (release) EXPECT_EQ(vol, (std::vector<int>{64, 64, 64, 64, 32, 0, 64, 64}));
    else EXPECT_EQ(vol, (std::vector<int>{64, 64, 64, 64, 0, 0, 64, 64}));
  }
}

TEST(AhxTiming, NoteCutAndNoteDelay) {
  song s = one_saw();
  // The high digit C selects note cut and the 3 is the tick, so ticks 0 to 2 sound and the rest
  // are silent.
  s.tracks[1] = {step{38, 1, 14, 0xC3}};
  tune_ptr t(build(s, false));
  std::vector<int> vol;
  for (int i = 0; i < 6; i++) {
    ahx_play_irq(t.t);
    vol.push_back(t->voices[0].audio_volume);
  }
  EXPECT_EQ(vol, (std::vector<int>{64, 64, 64, 0, 0, 0}));

  // The high digit D selects note delay: the voice stays silent for two ticks and starts on tick
  // 2.
  s.tracks[1] = {step{38, 1, 14, 0xD2}};
  tune_ptr u(build(s, false));
  vol.clear();
  for (int i = 0; i < 6; i++) {
    ahx_play_irq(u.t);
    vol.push_back(u->voices[0].audio_volume);
  }
  EXPECT_EQ(vol, (std::vector<int>{0, 0, 64, 64, 64, 64}));
}

TEST(AhxTiming, VolumeCommandsAndSlides) {
  song s = one_saw();
  s.tracks[1] = {step{38, 1, 12, 32}, step{0, 0, 10, 0x04}};
  tune_ptr t(build(s, false));
  ahx_play_irq(t.t);
  EXPECT_EQ(t->voices[0].audio_volume, 32);
  // These are the last five ticks of the first step and the first tick of the second, so the slide
  // already acts on the tick that reads it: 32 - 4 = 28.
  for (int i = 0; i < 6; i++) ahx_play_irq(t.t);
  EXPECT_EQ(t->voices[0].audio_volume, 28);
  for (int i = 0; i < 30; i++) ahx_play_irq(t.t);
  // The slide runs for all six ticks of its step, 32 - 6 * 4 = 8, and the empty steps after it
  // leave the volume alone.
  EXPECT_EQ(t->voices[0].audio_volume, 8);  // the slide only runs on its own step
}

// ---- subsongs and commands ------------------------------------------------------

TEST(AhxSongs, SubsongCommands) {
  song s = one_saw();
  s.positions = {{{1, 0}}, {{1, 0}}, {{1, 0}}};
  s.subsongs = {2, 7};  // 7 is past the position count and starts at 0
  bytes b = build(s, false);
  ASSERT_EQ(ahx_prep(nullptr, b.data()), 1);
  ASSERT_EQ(ahx_start(b.data(), uint32_t(b.size())), 1);
  ahx_tune *t = ahx_current_tune();
  EXPECT_EQ(t->subsongs[0], 2);
  EXPECT_EQ(t->subsongs[1], 0);
  EXPECT_EQ(ahx_command(COMMAND_GET_MIN, 0), 0);
  EXPECT_EQ(ahx_command(COMMAND_GET_MAX, 0), 2);
  // Stepping past either end leaves the song unchanged. The return value is 0 for a successful
  // move as well, so current_song is what has to be checked.
  EXPECT_EQ(ahx_command(COMMAND_PREV, 0), 0);
  EXPECT_EQ(t->current_song, 0);
  EXPECT_EQ(ahx_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(t->current_song, 1);
  // Song 1 uses subsongs[0], so it starts at position 2.
  EXPECT_EQ(t->position, 2);
  engine_info info{};
  ahx_fill_info(&info);
  EXPECT_STREQ(info.value[1], "2/3");
  EXPECT_EQ(ahx_command(COMMAND_JUMP, 2), 0);
  EXPECT_EQ(t->current_song, 2);
  EXPECT_EQ(t->position, 0);
  EXPECT_EQ(ahx_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(ahx_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(t->current_song, 2);
  EXPECT_EQ(ahx_command(COMMAND_JUMP, 3), 0);
  EXPECT_EQ(t->current_song, 2);
  EXPECT_EQ(ahx_command(COMMAND_JUMP, -1), 0);
  EXPECT_EQ(t->current_song, 2);
  EXPECT_EQ(ahx_command(COMMAND_HAS_PREV, 0), 1);
  // Restart: back to the song's first position with speed 6.
  ahx_command(COMMAND_JUMP, 1);
  // 70 steps of six ticks run past the 64-step track, so position and step have moved on and the
  // restart has something to undo.
  for (int i = 0; i < 6 * 70; i++) ahx_play_irq(t);
  t->speed = 3;
  EXPECT_EQ(ahx_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(t->current_song, 1);
  EXPECT_EQ(t->position, 2);
  EXPECT_EQ(t->step, 0);
  EXPECT_EQ(t->speed, 6);
  EXPECT_EQ(ahx_command(99, 0), 0);
  ahx_stop();
}

// ---- HVL ------------------------------------------------------------------------

TEST(HvlPlay, OneSawtoothWithSecondCommand) {
  song s = one_saw(true);
  s.tracks[1] = {step{38, 1, 0, 0, 12, 32}};
  tune_ptr t(build(s, true));
  ASSERT_TRUE(t.t);
  EXPECT_EQ(t->channels, 4);
  auto out = render_frames(t.t, 20);
  auto left = qztest::channel(out, 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 517.9, 517.9 * 0.001);
  // Half volume through the second command, at gain 100%.
  EXPECT_EQ(t->voices[0].audio_volume, 32);
  // 127 * 32 * 254 / 128 is 8064.5, cut down to 8064.
  EXPECT_EQ(*std::max_element(left.begin(), left.end()), 8064);
}

TEST(HvlPlay, EightChannelsAtDoubleGainSaturate) {
  song s = one_saw(true);
  s.channels = 8;
  s.gain = 200;
  s.positions = {{{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}};
  tune_ptr t(build(s, true));
  ASSERT_TRUE(t.t);
  EXPECT_EQ(t->channels, 8);
  // Gain is scaled so that 100 percent is 256, which makes 200 percent 512.
  EXPECT_EQ(t->mix_gain, 512);
  // The lowest sample gives -128 * 64 * 254 / 128 = -16256 per voice. Four of them at double gain
  // reach -130048, far outside 16 bits.
  auto out = render_frames(t.t, 5);
  // Four voices on each side, in phase: the first sample is far below -32768.
  EXPECT_EQ(out[0], -32768);
  EXPECT_EQ(out[1], -32768);
  int16_t mx = *std::max_element(out.begin(), out.end());
  EXPECT_EQ(mx, 32767);
  // Saturated, never wrapped: every sample keeps the sign of the sawtooth.
  for (size_t i = 0; i < 64; i += 2) {
    // Recomputes the wave sample behind each left output value. The offset 12 skips the 4- and
    // 8-sample sawtooths; output frame 6, for example, gives 73890 >> 16 = sample 1.
    int s16 = ahx_unfiltered_set()[AHX_OFS_SAWTOOTH + 12 + ((i / 2) * 12315 >> 16) % 16];
    if (s16 < 0) ASSERT_LT(out[i], 0) << i;
    else ASSERT_GT(out[i], 0) << i;
  }
}

TEST(HvlPlay, StepsPlistAndRingModulation) {
  song s;
  s.positions = {{{1, 0}}};
  // The empty middle step takes one byte in the file, so finding command 1 in the third step
  // proves that the loader advanced by the right amount.
  s.tracks = {{}, {step{38, 1}, step{}, step{0, 0, 1, 4}}};
  instrument in = steady(2);
  hvl_entry(in, 2, 0, 7, 0x81 + 12);  // ring with the triangle, 12 notes up
  s.instruments = {in};
  s.track_length = 3;
  tune_ptr t(build(s, true));
  ASSERT_TRUE(t.t);
  EXPECT_EQ(t->tracks[1][1].note, 0);
  EXPECT_EQ(t->tracks[1][2].command, 1);
  ahx_play_irq(t.t);
  ahx_voice &v = t->voices[0];
  ASSERT_NE(v.ring_mix_source, nullptr);
  uint32_t ring_step = v.ring_step_size, step0 = v.step_size;
  EXPECT_GT(ring_step, step0);
  // With the first tick this makes 16, which is four ticks into the third step, where the
  // portamento has begun to act.
  for (int i = 0; i < 15; i++) ahx_play_irq(t.t);
  // The slide moved the voice's pitch, but the ring step was set only when planted.
  EXPECT_NE(v.step_size, step0);
  EXPECT_EQ(v.ring_step_size, ring_step);
  auto out = render_frames(t.t, 2);
  EXPECT_FALSE(qztest::is_silent(out));
}

TEST(HvlLoad, SubsongPastTheEndStartsAtZero) {
  song s = one_saw(true);
  s.subsongs = {5};
  tune_ptr t(build(s, true));
  ASSERT_TRUE(t.t);
  EXPECT_EQ(t->subsongs[0], 0);
  ahx_init_subsong(t.t, 1);
  EXPECT_EQ(t->position, 0);
  ahx_play_irq(t.t);
}

// ---- refusals and hostile input ----------------------------------------------------

TEST(AhxLoad, RefusalMessages) {
  bytes good = build(one_saw(), false);
  bytes v3 = good;
  v3[3] = 3;
  EXPECT_EQ(load_output(v3), "Invalid file.\n");
  bytes hvl1 = build(one_saw(true), true);
  hvl1[3] = 1;
  EXPECT_EQ(load_output(hvl1), "Invalid file.\n");
  EXPECT_EQ(load_output(bytes{'T', 'H'}), "Invalid file.\n");
  EXPECT_EQ(load_output(bytes{'M', 'O', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Invalid file.\n");
  bytes v1 = good;
  v1[3] = 1;
  EXPECT_EQ(load_output(v1), "loaded");
  bytes v2 = good;
  v2[3] = 2;
  EXPECT_EQ(load_output(v2), "loaded");

  bytes many = good;  // 1001 positions
  // The position count is split between the low bits of byte 6 and all of byte 7: 3 and 0xe9 make
  // 1001. The upper bits of byte 6 hold other fields and are kept.
  many[6] = uint8_t((many[6] & 0xf0) | 3);
  many[7] = 0xe9;
  // When a count is over its limit, the loader first prints positions, track length and
  // instruments, then the message. One past each limit is tried: 1000, 64 and 64.
  EXPECT_EQ(load_output(many), "1001,64,1\nInvalid file.\n");
  bytes longtrack = good;
  longtrack[10] = 65;
  EXPECT_EQ(load_output(longtrack), "1,65,1\nInvalid file.\n");
  bytes manyins = good;
  manyins[12] = 65;
  EXPECT_EQ(load_output(manyins), "1,64,65\nInvalid file.\n");

  // HVL: more than 16 channels, a stereo mode above 4, no positions.
  song h = one_saw(true);
  h.channels = 17;
  EXPECT_EQ(load_output(build(h, true)), "Invalid file.\n");
  h.channels = 16;
  EXPECT_EQ(load_output(build(h, true)), "loaded");
  h.stereo = 5;
  EXPECT_EQ(load_output(build(h, true)), "Invalid file.\n");
  h.stereo = 4;
  h.positions.clear();
  EXPECT_EQ(load_output(build(h, true)), "Invalid file.\n");

  // Start fails on a refused file.
  ahx_prep(nullptr, nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ahx_start(v3.data(), uint32_t(v3.size())), 0);
  testing::internal::GetCapturedStdout();
}

TEST(AhxLoad, TruncatedFilesAreRefused) {
  for (bool hvl : {false, true}) {
    song s = one_saw(hvl);
    s.tracks[1] = {step{38, 1, 3, 1}, step{40, 1, 12, 20, 4, 0x20}};
    bytes b = build(s, hvl);
    size_t name_at = (size_t(b[4]) << 8) | b[5];
    // Tries every length short of the name block, so each read of header, positions, tracks and
    // instruments meets the end of the data at some point.
    for (size_t n = 0; n < name_at; n++) {
      bytes cut(b.begin(), b.begin() + long(n));
      ASSERT_EQ(load_output(cut), "Invalid file.\n") << (hvl ? "hvl " : "ahx ") << n;
    }
    // Without its name block the tune still plays, with empty names.
    bytes noname(b.begin(), b.begin() + long(name_at));
    tune_ptr t(noname);
    ASSERT_TRUE(t.t);
    EXPECT_STREQ(t->name, "");
    EXPECT_STREQ(t->instruments[1].name, "");
  }
}

TEST(AhxLoad, OutOfRangeFieldsAreTamed) {
  // Wave length 7, zero envelope frames, notes above 60 with a portamento, a waveform of 7.
  song s = one_saw(true);
  instrument in;
  // Bytes 2, 4 and 7, the lengths of attack, decay and release, are left at zero on purpose.
  in.h[0] = 64;
  in.h[1] = 7;
  in.h[3] = 64;
  in.h[5] = 64;
  in.h[8] = 64;
  in.h[14] = 0x80 | 0x10;
  in.h[20] = 1;
  hvl_entry(in, 7, 63, 7, 0x81);
  hvl_entry(in, 2, 0, 3, 0xff, 4, 0);
  s.instruments = {in};
  // HVL notes take a whole byte, so 200 and 255 survive into the file, which the 6-bit AHX field
  // would not allow.
  s.tracks[1] = {step{200, 1, 3, 5}, step{255, 1, 5, 0x11, 3, 9}, step{61, 1, 15, 0}};
  tune_ptr t(build(s, true));
  ASSERT_TRUE(t.t);
  // Wave length 5 is the longest stored wave, 4 << 5 = 128 samples.
  EXPECT_EQ(t->instruments[1].wave_length, 5);
  EXPECT_EQ(t->instruments[1].envelope.attack_frames, 1);
  auto out = render_frames(t.t, 30);
  EXPECT_FALSE(qztest::is_silent(out));
}

TEST(AhxLoad, HostileFieldTable) {
  // Each case overwrites one byte of a valid file and says whether the loader should still accept
  // it.
  struct hostile {
    const char *what;
    bool hvl;
    size_t at;
    uint8_t value;
    bool loads;
  };
  bytes ahx = build(one_saw(), false), hvl = build(one_saw(true), true);
  // With no subsongs the position table follows the header, and one position of four channels
  // takes 4 * 2 = 8 bytes.
  size_t ahx_track = 14 + 8, hvl_track = 16 + 8;
  // AHX tracks have a fixed size, so the instrument is found going forward. HVL steps vary in
  // size, so it is found going back from the names by one 22-byte header and one 5-byte entry.
  size_t ahx_ins = ahx_track + 64 * 3, hvl_ins = ((size_t(hvl[4]) << 8) | hvl[5]) - 22 - 5;
  const hostile cases[] = {
      {"name offset far past the end", false, 4, 0xff, true},
      {"255 subsongs in a short file", false, 13, 0xff, false},
      {"highest track 255 in a short file", false, 11, 0xff, false},
      {"255 list entries in a short file", false, ahx_ins + 21, 0xff, false},
      {"position track above the highest", false, 14, 0xfe, true},
      {"restart past the end", false, 9, 0xff, true},
      {"AHX note 63 instrument 63", false, ahx_track, 0xff, true},
      {"HVL note 255", true, hvl_track, 0xff, true},
      {"HVL instrument 255", true, hvl_track + 1, 0xff, true},
      {"HVL 255 list entries in a short file", true, hvl_ins + 21, 0xff, false},
      {"HVL restart bits past the end", true, 8, 0x03, true},
      {"HVL 60 channels", true, 8, 0xe0, false},
      {"HVL gain 255", true, 14, 0xff, true},
  };
  std::vector<int16_t> out(882 * 2);
  for (const hostile &c : cases) {
    bytes b = c.hvl ? hvl : ahx;
    ASSERT_LT(c.at, b.size()) << c.what;
    b[c.at] = c.value;
    tables();
    testing::internal::CaptureStdout();
    ahx_tune *t = ahx_load_tune(b.data(), uint32_t(b.size()), 44100, 4);
    std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_EQ(t != nullptr, c.loads) << c.what;
    if (!t) {
      EXPECT_EQ(msg, "Invalid file.\n") << c.what;
      continue;
    }
    // An accepted tune must have a restart position it can really go to, because playback returns
    // there at the end of the song.
    EXPECT_LT(t->restart, t->position_count) << c.what;
    for (int f = 0; f < 20; f++) ahx_decode_frame(t, &out[0], &out[1], 4);
    ahx_free_tune(t);
  }
}

TEST(AhxLoad, HostileBytes) {
  // A fixed seed makes every run try the same damaged files, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::vector<bytes> seeds;
  for (bool hvl : {false, true}) {
    song s = one_saw(hvl);
    s.subsongs = {0, 1};
    s.positions = {{{1, 3}, {2, -5}, {1, 0}, {2, 12}}, {{2, 0}, {1, 0}, {0, 0}, {1, 0}}};
    s.tracks = {{}, {step{38, 1, 4, 0x50}, step{12, 2, 9, 0x20}}, {step{50, 2, 14, 0xC1}}};
    instrument a = steady(5), c = steady(0);
    if (hvl) {
      hvl_entry(a, 3, 5, 4, 0x11, 8, 0x85);
      hvl_entry(a, 4, 0, 0, 20, 5, 0);
      hvl_entry(c, 1, 1, 9, 0x40, 12, 90, 1);
    } else {
      ahx_entry(a, 3, 5, 4, 0x11, 1, 5);
      ahx_entry(a, 4, 0, 0, 20, 5, 0);
      ahx_entry(c, 1, 1, 3, 0x40, 12, 90, 1);
    }
    s.instruments = {a, c};
    seeds.push_back(build(s, hvl));
  }
  int loaded = 0;
  std::vector<int16_t> out(882 * 2);
  for (int round = 0; round < 400; round++) {
    // Even rounds damage the AHX file and odd rounds the HVL one, in the order the seeds were
    // pushed.
    bytes b = seeds[round & 1];
    int flips = 1 + int(rng() % 8);
    for (int k = 0; k < flips; k++) b[rng() % b.size()] = uint8_t(rng());
    // Every seventh round also shortens the file, to anything from empty to one byte less than its
    // full length.
    if (round % 7 == 0) b.resize(rng() % b.size());
    tables();
    testing::internal::CaptureStdout();
    ahx_tune *t = ahx_load_tune(b.data(), uint32_t(b.size()), 44100, 4);
    testing::internal::GetCapturedStdout();
    if (!t) continue;
    loaded++;
    // The bound is inclusive because song 0 exists besides the subsongs. Three songs at most are
    // played, as a damaged count could make the loop long.
    for (uint32_t song_no = 0; song_no <= t->subsong_count && song_no < 3; song_no++) {
      ahx_init_subsong(t, song_no);
      for (int f = 0; f < 4; f++) ahx_decode_frame(t, &out[0], &out[1], 4);
    }
    ahx_free_tune(t);
  }
  // If nearly all damaged files were refused, the playback loop would hardly run and the test
  // would prove little, so a minimum of accepted files is required.
  EXPECT_GT(loaded, 50);
}

}  // namespace
