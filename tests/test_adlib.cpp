// AdLib engine and players: tick timing, the player list and its fallbacks, and the
// register writes of the IMF, ROL and MIDI/CMF/Sierra players (recorded by a fake chip).
#include "core/qz.h"
#include "eng_adlib/adlib.h"
#include "eng_adlib/imf.h"
#include "eng_adlib/mid.h"
#include "eng_adlib/rol.h"
#include "sound/ym3812/ym3812.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps register writes in call order, so a test can check the last value, the number of writes or
// their sequence. A reset only raises the counter and leaves the writes in place, so tests clear
// the vector after loading when setup writes would get in the way.
struct RecordingOpl : Copl {
  std::vector<std::pair<int, int>> writes;
  int resets = 0;
  void write_reg(int reg, int value) override { writes.push_back({reg, value}); }
  void reset() override { resets++; }
  // Value last written to reg, or -1.
  int last(int reg) const {
    // The search runs from the newest write backwards. The -1 result lies outside the byte range,
    // so a register that was not touched stays distinct from one that was set to 0.
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
      if (it->first == reg) return it->second;
    return -1;
  }
  // Keeps repeats and order, which last() hides. Comparing with {0x11}, for example, also proves
  // that the register was written exactly once.
  std::vector<int> values(int reg) const {
    std::vector<int> v;
    for (auto &p : writes)
      if (p.first == reg) v.push_back(p.second);
    return v;
  }
};

// Little-endian, keeping the low 16 bits. Negative values go out in two's complement: -5 becomes
// FB FF.
void put16(Bytes &b, int v) {
  b.push_back(uint8_t(v & 0xFF));
  b.push_back(uint8_t((v >> 8) & 0xFF));
}
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
// Most significant byte first, as MIDI chunk headers need: put_be(b, 6, 4) gives 00 00 00 06.
void put_be(Bytes &b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
// Copies the bit pattern instead of converting the value, so NaN and infinity reach the file
// unchanged.
void put_float(Bytes &b, float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  put32(b, u);
}
// Fills a field of exactly n bytes: longer names are cut, shorter ones padded with zeros. A
// terminating zero exists only when n exceeds the length, which is why callers that need one pass
// the length plus 1.
void put_name(Bytes &b, const std::string &s, size_t n) {
  for (size_t i = 0; i < n; i++) b.push_back(i < s.size() ? uint8_t(s[i]) : 0);
}
void pad(Bytes &b, size_t n) { b.insert(b.end(), n, 0); }

// ---- file builders -----------------------------------------------------------------

struct ImfEvent { int reg, val, delay; };
Bytes imf(const std::vector<ImfEvent> &ev) {
  Bytes b;
  // The length counts bytes, four per event, in a 16-bit field, so this builder suits songs of
  // fewer than 16384 events.
  put16(b, int(ev.size() * 4));
  for (auto &e : ev) {
    b.push_back(uint8_t(e.reg));
    b.push_back(uint8_t(e.val));
    put16(b, e.delay);
  }
  return b;
}

// One voice of a ROL song, with times in ticks. In the well-formed songs here the note durations
// add up to last, for example 4 + 6 = 10.
struct RolVoice {
  int last = 0;
  std::vector<std::pair<int, int>> notes;  // file note, duration
  std::vector<std::pair<int, std::string>> instruments;
  // Pairs of tick and multiplier. A pitch of 1.0 means no bend.
  std::vector<std::pair<int, float>> volumes, pitches;
};
// Lays out the fixed header, then four tracks per voice. The offsets matter to tests that patch
// bytes afterwards: the version word is at 2, ticks per beat at 44, the mode at 53, the tempo at
// 197 and the tempo event count at 201.
Bytes rol(int mode, int tpb, float tempo, std::vector<RolVoice> voices) {
  Bytes b;
  put16(b, 0);
  put16(b, 4);
  pad(b, 40);
  put16(b, tpb);
  put16(b, 4);
  put16(b, 0);
  put16(b, 0);
  b.push_back(0);
  b.push_back(uint8_t(mode));
  pad(b, 143);
  put_float(b, tempo);
  put16(b, 0);  // no tempo events
  // The file needs a full set of voices, 11 in percussive mode 0 and 9 otherwise. Voices the
  // caller left out become empty ones, which is why the vector is taken by value.
  voices.resize(mode == 0 ? 11 : 9);
  for (auto &v : voices) {
    pad(b, 15);
    // The note track is written without an event count, only with its end tick. The three tracks
    // after it start with a count instead.
    put16(b, v.last);
    for (auto &n : v.notes) {
      put16(b, n.first);
      put16(b, n.second);
    }
    pad(b, 15);
    put16(b, int(v.instruments.size()));
    for (auto &i : v.instruments) {
      put16(b, i.first);
      // An instrument event takes 14 bytes: 2 for the tick, 9 for the name and 3 of filler.
      put_name(b, i.second, 9);
      pad(b, 3);
    }
    pad(b, 15);
    put16(b, int(v.volumes.size()));
    for (auto &e : v.volumes) {
      put16(b, e.first);
      put_float(b, e.second);
    }
    pad(b, 15);
    put16(b, int(v.pitches.size()));
    for (auto &e : v.pitches) {
      put16(b, e.first);
      put_float(b, e.second);
    }
  }
  return b;
}

// A bank of named instruments; record k has modulator multiplier k + 1 and carrier
// output level k + 1 so each is recognisable in the 0x20/0x43 writes.
Bytes bank(const std::vector<std::string> &sorted_names) {
  Bytes b;
  pad(b, 8);
  put16(b, int(sorted_names.size()));
  put16(b, int(sorted_names.size()));
  // The name list follows the 20 header bytes (8 + 2 + 2 + 4 + 4), and each name entry takes 12 (2
  // + 1 + 9). The data offset for three names is therefore 20 + 36 = 56.
  put32(b, 20);
  put32(b, uint32_t(20 + 12 * sorted_names.size()));
  for (size_t k = 0; k < sorted_names.size(); k++) {
    // Ties the name to its data record by index. Here name k simply points to record k.
    put16(b, int(k));
    b.push_back(1);
    put_name(b, sorted_names[k], 9);
  }
  for (size_t k = 0; k < sorted_names.size(); k++) {
    // A data record is 30 bytes: 2 leading bytes, 13 for the modulator, 13 for the carrier and 2
    // trailing bytes.
    b.push_back(0);
    b.push_back(0);
    // The third name (k = 2) gives multiplier 3, which appears as 0x23 in register 0x20 because
    // the sustain flag adds 0x20.
    uint8_t mod[13] = {0, uint8_t(k + 1), 3, 15, 2, 1, 4, 5, 10, 0, 0, 0, 1};
    uint8_t car[13] = {1, 1, 0, 15, 2, 1, 4, 5, uint8_t(k + 1), 0, 0, 0, 0};
    b.insert(b.end(), mod, mod + 13);
    b.insert(b.end(), car, car + 13);
    b.push_back(0);
    b.push_back(0);
  }
  return b;
}

// Wraps the events as a format 0 file with one track. The header takes 14 bytes and the track
// header 8, so the track length sits at offsets 18 to 21 and the events start at 22.
Bytes midi_file(const Bytes &track, int division) {
  Bytes b = {'M', 'T', 'h', 'd'};
  put_be(b, 6, 4);
  put_be(b, 0, 2);
  put_be(b, 1, 2);
  put_be(b, uint32_t(division), 2);
  b.insert(b.end(), {'M', 'T', 'r', 'k'});
  put_be(b, uint32_t(track.size()), 4);
  b.insert(b.end(), track.begin(), track.end());
  return b;
}

Bytes patch003() {
  Bytes b;
  // Two bytes come first, then two groups of 48 records of 28 bytes, each group followed by two
  // more bytes. That makes 2 + 2 * (48 * 28 + 2) = 2694 bytes and 96 instruments. Since k restarts
  // in the second group, instruments 3 and 51 are identical.
  pad(b, 2);
  for (int g = 0; g < 2; g++) {
    for (int k = 0; k < 48; k++) {
      Bytes r(28, 0);
      r[1] = uint8_t(1 + (k & 7));  // modulator multiple
      r[3] = 15;
      r[13] = 1;
      r[21] = uint8_t(k & 63);  // carrier output level
      b.insert(b.end(), r.begin(), r.end());
    }
    pad(b, 2);
  }
  return b;
}

// A Sierra VGA file with `sections` sections of one track each.
Bytes sierra_vga(int sections) {
  const int table = 8 * sections;
  // The table starts at 12 and takes 8 bytes per section, so with three sections the track data
  // begins at 12 + 24 = 36.
  const int data = 12 + table;
  // Each section is one entry ended by marker 0xFF; the two bytes after it are 0xFF
  // only after the last section.
  Bytes out = {0x84, 0x00, 0xF0};
  pad(out, 9);
  for (int s = 0; s < sections; s++) {
    // The stored offset is 4 less than the position in the file. With three sections, section 0 at
    // 36 is stored as 32 and section 1 at 44 as 40.
    int start = data + 8 * s - 4;
    out.insert(out.end(), {0, uint8_t(start & 0xFF), uint8_t(start >> 8), 0, 0, 0xFF});
    if (s + 1 == sections) out.insert(out.end(), {0xFF, 0xFF});
    else out.insert(out.end(), {0, 0});
  }
  while (int(out.size()) < data) out.push_back(0);
  // Each track must stay 8 bytes long, padding included, because the offsets in the table were
  // computed with that step.
  for (int s = 0; s < sections; s++)  // delay 0, note on 60 + s, delay 10, end
    out.insert(out.end(), {0x00, 0x90, uint8_t(60 + s), 0x40, 0x0A, 0xFC, 0, 0});
  return out;
}

// ---- core helpers ------------------------------------------------------------------

struct AdlibEngine : ::testing::Test {
  std::string dir;
  qz_file *current = nullptr;
  void SetUp() override {
    // The core keeps its state in globals, so anything an earlier test left loaded is dropped
    // before a new start.
    qz_unload();
    qz_init();
    dir = qztest::temp_dir();
  }
  void TearDown() override {
    // Unloading comes first, while the current file is still allocated. The pointer is then
    // cleared before the file is freed, so the global does not dangle. The comparison matters
    // because start() may have made another file current.
    qz_unload();
    if (current) {
      if (qz_current_file == current) qz_current_file = nullptr;
      qz_free_file(current);
    }
    ym3812_destroy();
  }
  // Makes `name` the playing file for companion look-ups without starting an engine.
  void pretend_playing(const std::string &name) {
    // The song itself is not written to disk: the players need its folder to find standard.bnk or
    // patch.003. Call this once per test, since TearDown frees only the last file made here.
    current = qz_new_file((dir + "/" + name).c_str());
    qz_current_file = current;
  }
  // Writes into the test's own folder, the one pretend_playing() points to, so companion files
  // made here are found by the players.
  std::string file(const std::string &name, const Bytes &b) {
    std::string p = dir + "/" + name;
    qztest::write_file(p, b);
    return p;
  }
  // Adds and starts a file through the core; returns the information rows.
  bool start(const std::string &path, engine_info *info) {
    // Stops at the first failure without filling info, so callers must check the result before
    // reading any row. The file just added is taken to be the one with the last id in the list.
    if (qz_add_file(path.c_str()) != 1) return false;
    int32_t id = list_last_id();
    if (id <= 0 || qz_load_and_start(id) != 1) return false;
    qz_get_info(info);
    return true;
  }
};

// Needs a started engine. It checks that left and right agree on each frame and then keeps the
// left channel. EXPECT is used because ASSERT cannot return from a function with a result.
std::vector<int16_t> render_mono(uint32_t frames) {
  std::vector<int16_t> st(frames * 2);
  adlib_gen(st.data(), frames);
  std::vector<int16_t> m(frames);
  for (uint32_t i = 0; i < frames; i++) {
    EXPECT_EQ(st[2 * i], st[2 * i + 1]);
    m[i] = st[2 * i];
  }
  return m;
}

// Channel 0 carrier alone at full level; the key-on goes in a later event.
std::vector<ImfEvent> carrier_setup() {
  // The modulator is attenuated as far as it goes (0x40 = 0x3F) and 0xC0 = 1 selects additive
  // connection, so it cannot bend the carrier. The carrier attacks at the fastest rate and
  // sustains at full level. With no delays, the whole setup lands in the first tick.
  return {{0x20, 0x01, 0}, {0x40, 0x3F, 0}, {0x60, 0x00, 0}, {0x23, 0x21, 0},
          {0x43, 0x00, 0}, {0x63, 0xF0, 0}, {0x83, 0x0F, 0}, {0xC0, 0x01, 0}};
}

// ---- engine ------------------------------------------------------------------------

TEST_F(AdlibEngine, TicksEvery63SamplesAt700HzStartingAfterTheFirstSample) {
  // Ticks alternate a running tone (F-number 1023, block 7) and a frozen phase
  // (F-number 0): a frozen stretch repeats one sample value.
  auto ev = carrier_setup();
  // 0xB0 = 0x3F is key-on, block 7 and the two high F-number bits; 0x3C has the same key and block
  // with those bits clear. The key stays on throughout, so only the frequency changes. The delay
  // of 1 on the second write makes each pair one tick at 700 Hz, or 44100 / 700 = 63 samples.
  for (int i = 0; i < 8; i++) {
    ev.push_back({0xA0, (i & 1) ? 0x00 : 0xFF, 0});
    ev.push_back({0xB0, (i & 1) ? 0x3C : 0x3F, 1});
  }
  Bytes b = imf(ev);
  ASSERT_EQ(adlib_start(b.data(), uint32_t(b.size())), 1);
  auto s = render_mono(735);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0) << "the key-on of the first tick follows sample 0";
  EXPECT_NE(s[2], 0);
  // Tick n is checked from sample 63n + 3 to 63n + 64: 3 to 64 for tick 0, then 66 to 127 for tick
  // 1. The sample at the change, such as 65, is left out because its difference spans both states.
  for (int n = 0; n < 7; n++) {
    bool running = (n & 1) == 0;
    for (int i = 63 * n + 3; i <= 63 * n + 64; i++)
      ASSERT_EQ(s[i] != s[i - 1], running) << "tick " << n << " sample " << i;
  }
  adlib_stop();
}

TEST_F(AdlibEngine, SlowRatesCountAsOneTickPerSecondAndOutputIsDoubledWithSaturation) {
  auto ev = carrier_setup();
  for (int ch = 0; ch < 9; ch++) {  // nine loud channels: the doubled sum must clip
    // Modulator register offsets of the nine melodic channels. They are not consecutive, unlike
    // the 0xA0, 0xB0 and 0xC0 registers, which take the channel number itself.
    static const int off[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    for (auto e : carrier_setup()) {
      // The loop variable is a copy, so the shift applies to this channel alone. Carrier registers
      // need no extra 3, since the setup list already contains it.
      e.reg += (e.reg == 0xC0 ? ch : off[ch]);
      ev.push_back(e);
    }
    ev.push_back({0xA0 + ch, 0x44, 0});
    ev.push_back({0xB0 + ch, 0x32, 0});
  }
  // 700 / 1400 = 0.5 ticks per second. The delay goes on the last key-on so that the nine channels
  // start together and sound through the long wait.
  ev.back().delay = 1400;  // 0.5 ticks per second
  ev.push_back({0xB0, 0x12, 1});
  ev.push_back({0xB1, 0x12, 1});
  Bytes b = imf(ev);
  ASSERT_EQ(adlib_start(b.data(), uint32_t(b.size())), 1);
  std::vector<int16_t> all;
  // 61 * 735 = 44835 samples, just over one second at 44100 Hz, enough to pass the tick that
  // carries the key-offs.
  for (int i = 0; i < 61; i++) {
    auto s = render_mono(735);
    all.insert(all.end(), s.begin(), s.end());
  }
  int16_t hi = *std::max_element(all.begin(), all.end());
  int16_t lo = *std::min_element(all.begin(), all.end());
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32768);
  // An overflow that wrapped would jump by nearly 65536 between neighbouring samples, while a
  // clipped wave moves in much smaller steps. The loop ends at 44000, before the one-second tick
  // changes the sound.
  for (size_t i = 1; i < 44000; i++)
    ASSERT_LT(std::abs(int(all[i]) - int(all[i - 1])), 40000) << "wrapped at " << i;
  adlib_stop();
}

TEST_F(AdlibEngine, CommandsAndInformation) {
  Bytes b = imf({{0xA0, 0x44, 1}});
  ASSERT_EQ(adlib_start(b.data(), uint32_t(b.size())), 1);
  // Restart is the one command here that reports success. The song has no subsongs, so the three
  // subsong commands return 0.
  EXPECT_EQ(adlib_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(adlib_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(adlib_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(adlib_command(COMMAND_GET_MAX, 0), 0);
  engine_info info = {};
  EXPECT_EQ(adlib_fill_info(&info), 1);
  EXPECT_STREQ(info.label[1], "Type: ");
  EXPECT_STREQ(info.value[1], "IMF File Format");
  EXPECT_STREQ(info.label[2], "Title: ");
  EXPECT_STREQ(info.label[3], "Author: ");
  adlib_stop();
  EXPECT_EQ(ym3812_chip_count(), 0) << "stop destroys the chips";
}

TEST_F(AdlibEngine, InformationShowsAtMost32Characters) {
  Bytes b = {'A', 'D', 'L', 'I', 'B', 1};
  // The width of 51 keeps the terminating zero of the 50-character title. The two zeros that
  // follow are the empty remarks and the extra byte before the length.
  put_name(b, std::string(50, 'x'), 51);
  b.push_back(0);
  b.push_back(0);
  put32(b, 4);
  // Stored low byte first, this is one event for register 0 with value 0 and delay 1.
  put32(b, 0x00010000);
  RecordingOpl opl;
  CimfPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  // The player keeps the whole title; the cut happens later, when the engine fills the information
  // rows.
  EXPECT_EQ(p.title_text().size(), 50u);
  pretend_playing("a.imf");
  std::string path = file("long.imf", b);
  engine_info info;
  ASSERT_TRUE(start(path, &info));
  // "ADL" makes it a LucasArts MIDI candidate first; either way the text is cut.
  EXPECT_LE(strlen(info.value[2]), 32u);
  EXPECT_LE(strlen(info.value[1]), 32u);
}

TEST_F(AdlibEngine, RowsAndFallbacksThroughTheCore) {
  Bytes tone = imf({{0xA0, 0x44, 1}});
  engine_info info;
  ASSERT_TRUE(start(file("song.imf", tone), &info));
  // The file row comes from the core and depends on the extension, while the type row names the
  // player that accepted the data. The cases below show the two differing when a fallback is used.
  EXPECT_STREQ(info.value[0], "x86 PC Apogee (.imf)");
  EXPECT_STREQ(info.value[1], "IMF File Format");
  qz_unload();

  RolVoice v;
  v.last = 8;
  v.notes = {{60, 8}};
  Bytes r = rol(1, 4, 120.0f, {v});
  ASSERT_TRUE(start(file("song.rol", r), &info));
  EXPECT_STREQ(info.value[0], "x86 PC AdLib (.rol)");
  EXPECT_STREQ(info.value[1], "IMF File Format") << "no standard.bnk: played as IMF";
  qz_unload();

  Bytes ega = {0x84, 0x00, 0x01};
  // 32 bytes hold a two-byte entry for each of the 16 channels, so the events start at offset 35.
  pad(ega, 32);
  ega.insert(ega.end(), {0x00, 0x90, 60, 0x40, 0x10, 0xFC});
  ASSERT_TRUE(start(file("song.sci", ega), &info));
  EXPECT_STREQ(info.value[0], "x86 PC AdLib (.sci)");
  EXPECT_STREQ(info.value[1], "IMF File Format") << "no patch.003: played as IMF";
  qz_unload();

  // The same song bytes go into a folder that has both companion files. Only the surroundings
  // change, which proves that the missing file caused the fallback above.
  std::string sub = dir + "/with";
  ASSERT_EQ(qztest::run("mkdir -p '" + sub + "'"), 0);
  qztest::write_file(sub + "/standard.bnk", bank({"piano1"}));
  qztest::write_file(sub + "/patch.003", patch003());
  qztest::write_file(sub + "/song.rol", r);
  qztest::write_file(sub + "/song.sci", ega);
  ASSERT_TRUE(start(sub + "/song.rol", &info));
  EXPECT_STREQ(info.value[1], "Adlib Visual Composer");
  // Stereo output needs two samples per frame.
  std::vector<int16_t> buf(735 * 2);
  qz_render(buf.data(), 735);
  qz_unload();
  ASSERT_TRUE(start(sub + "/song.sci", &info));
  EXPECT_STREQ(info.value[1], "Sierra On-Line EGA MIDI");
  qz_render(buf.data(), 735);
  qz_unload();
}

TEST_F(AdlibEngine, PlayerListOrderAndFactory) {
  EXPECT_STREQ(adlib_player_list[0].type_name, "MIDI");
  EXPECT_STREQ(adlib_player_list[1].type_name, "Adlib Visual Composer");
  EXPECT_STREQ(adlib_player_list[2].type_name, "Apogee IMF");
  // A null factory marks the end of the list, so the search must stop there.
  EXPECT_EQ(adlib_player_list[3].factory, nullptr);
  RecordingOpl opl;
  // A track with nothing but the end-of-track event is enough, since the choice rests on the
  // header.
  Bytes m = midi_file({0x00, 0xFF, 0x2F, 0x00}, 96);
  CPlayer *p = adlib_player_factory(m.data(), uint32_t(m.size()), &opl, adlib_player_list);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type_name(), "General MIDI");
  delete p;
  // The letters AD at offset 4 are the Lucasfilm mark, but the leading M rules that kind out. The
  // MIDI and ROL players both decline, leaving IMF, the last in the list.
  Bytes junk = {'M', 'x', 'y', 'z', 'A', 'D'};
  p = adlib_player_factory(junk.data(), uint32_t(junk.size()), &opl, adlib_player_list);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->type_name(), "IMF File Format") << "'M' that is not MThd is not Lucasfilm";
  delete p;
}

// ---- IMF ---------------------------------------------------------------------------

TEST(Imf, DelaysSetTheRefreshRate) {
  RecordingOpl opl;
  CimfPlayer p(&opl);
  // Each delay sets the rate for the wait that follows it: 700 / 1 = 700, 700 / 7 = 100 and 700 /
  // 1400 = 0.5.
  Bytes b = imf({{0x20, 1, 0}, {0x21, 2, 1}, {0x22, 3, 7}, {0x23, 4, 1400}, {0x24, 5, 3}});
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  EXPECT_EQ(opl.resets, 1);
  EXPECT_EQ(opl.last(0x01), 0x20);
  EXPECT_FLOAT_EQ(p.refresh_rate(), 700.0f);
  // Loading already wrote setup registers, so they are dropped before writes are counted.
  opl.writes.clear();
  EXPECT_TRUE(p.play_tick());
  EXPECT_EQ(opl.writes.size(), 2u) << "delay-0 events share a tick";
  EXPECT_FLOAT_EQ(p.refresh_rate(), 700.0f);
  EXPECT_TRUE(p.play_tick());
  EXPECT_FLOAT_EQ(p.refresh_rate(), 100.0f);
  EXPECT_TRUE(p.play_tick());
  EXPECT_FLOAT_EQ(p.refresh_rate(), 0.5f);
  EXPECT_FALSE(p.play_tick()) << "the last delay is not waited for";
  // Taking the last event's delay of 3 would have given about 233 here; the rate of the previous
  // wait stays instead.
  EXPECT_FLOAT_EQ(p.refresh_rate(), 0.5f);
  opl.writes.clear();
  EXPECT_FALSE(p.play_tick()) << "after the end it repeats but reports the end";
  EXPECT_EQ(opl.writes.front().first, 0x20);
  // A restart also clears the end flag, so the next tick reports true again.
  p.restart_song(-1);
  EXPECT_TRUE(p.play_tick());
}

TEST(Imf, HeaderTitleJoiningAndFooter) {
  struct Case { const char *title, *remarks, *want; } cases[] = {
      {"Song", "Notes", "Song - Notes"}, {"Song", "", "Song"}, {"", "Notes", "Notes"}, {"", "", ""}};
  for (auto &c : cases) {
    Bytes b = {'A', 'D', 'L', 'I', 'B', 1};
    put_name(b, c.title, strlen(c.title) + 1);
    put_name(b, c.remarks, strlen(c.remarks) + 1);
    b.push_back(0);
    // The length of 8 covers the two events below. What follows them is the footer, so a wrong
    // length would spoil both the description and the first write checked below.
    put32(b, 8);
    b.insert(b.end(), {0xA0, 0x44, 1, 0, 0xB0, 0x32, 1, 0});
    // Eleven letters plus the terminating zero.
    put_name(b, "footer text", 12);
    RecordingOpl opl;
    CimfPlayer p(&opl);
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    EXPECT_EQ(p.title_text(), c.want);
    EXPECT_EQ(p.description_text(), "footer text");
    p.play_tick();
    EXPECT_EQ(opl.last(0xA0), 0x44);
  }
}

TEST(Imf, AdlibWithOtherVersionIsReadWithoutHeader) {
  // Without a header, the letters A and D form the length, far more than the file holds. The next
  // four bytes, L, I, B and 2, make the first event: register 0x4C, value 0x49 and delay 0x0242.
  Bytes b = {'A', 'D', 'L', 'I', 'B', 2, 0xB0, 0x32, 0x01, 0x00};
  RecordingOpl opl;
  CimfPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));  // L = 0x4441 = 17473
  opl.writes.clear();
  p.play_tick();
  ASSERT_GE(opl.writes.size(), 1u);
  EXPECT_EQ(opl.writes[0], std::make_pair(0x4C, 0x49)) << "events start at offset 2";
}

TEST(Imf, LengthZeroEmptyAndHugeLengths) {
  RecordingOpl opl;
  {
    CimfPlayer p(&opl);
    // An empty song loads and then ends at its first tick, without reading through the null
    // pointer.
    ASSERT_TRUE(p.load_song(nullptr, 0));
    EXPECT_FALSE(p.play_tick());
  }
  {
    // L = 0: the length field starts the events, the whole size / 4 of them.
    Bytes b = {0, 0, 0, 0, 0xA0, 0x44, 2, 0};
    CimfPlayer p(&opl);
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    opl.writes.clear();
    p.play_tick();
    // The zero length field acts as an event for register 0 with no delay, so it shares its tick
    // with the 0xA0 write.
    ASSERT_EQ(opl.writes.size(), 2u);
    EXPECT_EQ(opl.writes[1], std::make_pair(0xA0, 0x44));
  }
  {
    // A header length of nearly 4 GiB: only the events present are kept.
    Bytes b = {'A', 'D', 'L', 'I', 'B', 1, 0, 0, 0};
    put32(b, 0xFFFFFFF0u);
    b.insert(b.end(), {0xA0, 0x44, 1, 0, 0xB0, 0x32, 1, 0});
    CimfPlayer p(&opl);
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    // The delay of the second event is waited for here, because by the length it is not the last
    // one. That gives two true ticks before the end, where an exact length would give one.
    EXPECT_TRUE(p.play_tick());
    EXPECT_TRUE(p.play_tick());
    EXPECT_FALSE(p.play_tick()) << "the missing events pass at once";
    EXPECT_EQ(p.description_text(), "");
  }
}

// A stream without any delay that is waited for would be written whole at every tick:
// its first pass ends the song, and later ticks write nothing.
TEST_F(AdlibEngine, ImfWithoutDelaysEndsAfterOnePass) {
  {
    RecordingOpl opl;
    CimfPlayer p(&opl);
    Bytes b = imf({{0xA0, 0x44, 0}, {0xB0, 0x32, 0}, {0x20, 0x01, 9}});  // the last delay is not waited for
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    opl.writes.clear();
    EXPECT_FALSE(p.play_tick());
    EXPECT_EQ(opl.writes.size(), 3u);
    // Once a pass has found no delay to wait for, the player marks itself stalled. Later ticks
    // then write nothing until a restart clears the mark.
    EXPECT_TRUE(p.stalled());
    opl.writes.clear();
    EXPECT_FALSE(p.play_tick());
    EXPECT_TRUE(opl.writes.empty());
    p.restart_song(0);
    EXPECT_FALSE(p.stalled());
  }
  // a megabyte of zeros: 262144 events of register 0, none with a delay
  Bytes zeros(1 << 20, 0);
  engine_info info;
  ASSERT_TRUE(start(file("zeros.imf", zeros), &info));
  int16_t buf[2 * 735];
  int calls = 0;
  do {
    // Cleared before each call, so a flag left from earlier cannot end the loop. When the first
    // call finishes the song, the short-circuit skips the increment and calls stays 0; the limit
    // of 100 keeps a failing test from hanging.
    song_finished = 0;
    qz_render(buf, 735);
  } while (!song_finished && ++calls < 100);
  EXPECT_EQ(calls, 0) << "the first gen call ends it";
}

// ---- ROL ---------------------------------------------------------------------------

struct Rol : AdlibEngine {};

TEST_F(Rol, NoteSixtyWritesItsFrequencyAndKeyOn) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"piano1"}));
  RolVoice v;
  v.last = 10;
  v.notes = {{60, 4}, {0, 6}};
  Bytes b = rol(1, 4, 120.0f, {v});
  RecordingOpl opl;
  CrolPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  EXPECT_EQ(p.type_name(), "Adlib Visual Composer");
  // Tempo times ticks per beat over 60: 120 * 4 / 60 = 8 ticks per second.
  EXPECT_FLOAT_EQ(p.refresh_rate(), 120.0f * 4 / 60);
  EXPECT_EQ(opl.last(0x01), 0x20);
  opl.writes.clear();
  EXPECT_TRUE(p.play_tick());
  // Note 60 has the frequency word 4436, or 0x1154. The low byte goes to 0xA0, and the high byte
  // 0x11 plus the key-on bit 0x20 makes the 0x31 in 0xB0.
  EXPECT_EQ(opl.last(0xA0), 0x54);
  EXPECT_EQ(opl.last(0xB0), 0x31);
  // Ticks 1 to 3 finish the first note, which lasts four ticks, so the next call is the one that
  // changes it.
  for (int t = 1; t < 4; t++) p.play_tick();
  opl.writes.clear();
  p.play_tick();  // tick 4: the stored 0 is silence
  EXPECT_EQ(opl.values(0xB0), std::vector<int>{0x11}) << "key off only";
  EXPECT_EQ(opl.last(0xA0), -1);
  for (int t = 5; t < 9; t++) EXPECT_TRUE(p.play_tick());
  EXPECT_TRUE(p.play_tick()) << "tick 9 = last - 1 is the last to report true";
  EXPECT_FALSE(p.play_tick());
}

TEST_F(Rol, PercussiveModeDrivesTheRhythmRegister) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"bdrum"}));
  std::vector<RolVoice> voices(11);
  // In percussive mode voice 6 is the bass drum and voice 10 the hi-hat. The name in capitals also
  // checks that the bank look-up ignores case.
  voices[6].last = 4;
  voices[6].notes = {{48, 4}};
  voices[6].instruments = {{0, "BDRUM"}};
  voices[10].last = 4;
  voices[10].notes = {{48, 2}, {0, 2}};
  voices[10].instruments = {{0, "bdrum"}};
  Bytes b = rol(0, 60, 60.0f, voices);
  RecordingOpl opl;
  CrolPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  EXPECT_EQ(opl.last(0xBD), 0x20);
  EXPECT_EQ(opl.last(0xA8), 2388 & 0xFF) << "tom-tom restart note 24";
  EXPECT_EQ(opl.last(0xA7), 2562 & 0xFF) << "snare restart note 31";
  opl.writes.clear();
  p.play_tick();
  // 0x20 is the rhythm mode bit, 0x10 the bass drum and 0x01 the hi-hat. A note clears its own bit
  // before setting it, so each drum writes twice: 0x20 and 0x30 for the bass drum, then 0x30 and
  // 0x31 for the hi-hat.
  EXPECT_EQ(opl.values(0xBD), (std::vector<int>{0x20, 0x30, 0x30, 0x31}));
  EXPECT_EQ(opl.last(0xB6), 0x0D) << "bass drum frequency without key-on";
  // Hi-hat instrument goes to its drum operator 0x11; bass drum to channel 6's pair.
  EXPECT_EQ(opl.last(0x31), 0x21);
  EXPECT_EQ(opl.last(0x30), 0x21);
  EXPECT_EQ(opl.last(0x33), 0x21);
  // The register follows the voice number, 0xC0 + 10, and the value is the record's feedback of 3
  // shifted left by one.
  EXPECT_EQ(opl.last(0xCA), 0x06);
  p.play_tick();
  opl.writes.clear();
  p.play_tick();  // hi-hat's stored 0: only its bit is cleared
  EXPECT_EQ(opl.values(0xBD), std::vector<int>{0x30});
  // The hi-hat's silence writes no frequency, so nothing goes to channel 7.
  EXPECT_EQ(opl.last(0xA7), -1);
}

TEST_F(Rol, InstrumentNamesIgnoreCaseAndAreLookedUpOnce) {
  pretend_playing("s.rol");
  // The names are in order when case is ignored. A plain byte sort would place GAMMA before beta.
  file("standard.bnk", bank({"Alpha", "beta", "GAMMA"}));
  RolVoice v;
  v.last = 4;
  v.notes = {{60, 4}};
  // One change per tick lets each look-up show in that tick's 0x20 write. A name that is not in
  // the bank loads an instrument of zeros instead of keeping the previous one.
  v.instruments = {{0, "gamma"}, {1, "BETA"}, {2, "Gamma"}, {3, "missing"}};
  Bytes b = rol(1, 4, 120.0f, {v});
  RecordingOpl opl;
  CrolPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  std::vector<int> mods;
  for (int t = 0; t < 4; t++) {
    opl.writes.clear();
    p.play_tick();
    mods.push_back(opl.last(0x20));
  }
  EXPECT_EQ(mods, (std::vector<int>{0x23, 0x22, 0x23, 0})) << "gamma, beta, gamma, all-zero";
}

TEST_F(Rol, PitchEventsRewriteOnlyTheLowFrequencyByte) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"x"}));
  RolVoice v;
  v.last = 4;
  v.notes = {{60, 4}};
  v.pitches = {{1, 1.5f}};
  v.volumes = {{1, 0.5f}};
  Bytes b = rol(1, 4, 120.0f, {v});
  RecordingOpl opl;
  CrolPlayer p(&opl);
  ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
  p.play_tick();
  opl.writes.clear();
  p.play_tick();
  // 4436 is the unbent word for note 60. The bend takes the part of the multiplier above 1: 4436 *
  // 0.5 / 400 is 5.5, truncated to 5, giving 4441 and a low byte of 0x59.
  int f = 4436;
  f += int(f * 0.5f / 400.0f);
  EXPECT_EQ(opl.values(0xA0), std::vector<int>{f & 0xFF});
  EXPECT_EQ(opl.values(0xB0), std::vector<int>{});
  // Volume 0.5 gives half of the 63 output level steps, 31.5, truncated to 31.
  EXPECT_EQ(opl.last(0x43), 31);
  p.restart_song(0);
  opl.writes.clear();
  // Tick 0 has no pitch event, so a bent frequency here can only come from the multiplier kept
  // over the restart.
  p.play_tick();
  EXPECT_EQ(opl.last(0xA0), (4436 + int(4436 * 0.5f / 400.0f)) & 0xFF)
      << "a restart keeps the pitch multiplier";
}

// Multipliers far outside what a 16-bit frequency can take are clamped, with no overflow.
TEST_F(Rol, HugePitchMultipliersAreClamped) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"x"}));
  // Builds a fresh player for each multiplier, so no state carries over. The pitch event sits at
  // tick 1, hence the two ticks. EXPECT is needed because the lambda returns a value.
  auto low_byte_after = [&](float pitch) {
    RolVoice v;
    v.last = 4;
    v.notes = {{60, 4}};
    v.pitches = {{1, pitch}};
    Bytes b = rol(1, 4, 120.0f, {v});
    RecordingOpl opl;
    CrolPlayer p(&opl);
    EXPECT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    p.play_tick();
    p.play_tick();
    return opl.last(0xA0);
  };
  // Even 1e7 would add about 110 million to the frequency word, far beyond 65535, so both
  // multipliers must end at the same limit.
  EXPECT_EQ(low_byte_after(1e30f), low_byte_after(1e7f)) << "both beyond the clamp";
  EXPECT_EQ(low_byte_after(INFINITY), low_byte_after(1e7f));
  EXPECT_EQ(low_byte_after(-1e30f), 0) << "bent down to frequency 0";
  EXPECT_EQ(low_byte_after(NAN), 4436 & 0xFF) << "NaN bends nothing";
}

TEST_F(Rol, TempoUsesAtMost60TicksPerBeat) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"x"}));
  // 120 ticks per beat count as 60, so both files run at 90 * 60 / 60 = 90. Without the limit the
  // second would run at 180.
  for (int tpb : {60, 120}) {
    Bytes b = rol(1, tpb, 90.0f, {});
    RecordingOpl opl;
    CrolPlayer p(&opl);
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    EXPECT_FLOAT_EQ(p.refresh_rate(), 90.0f) << tpb;
    EXPECT_FALSE(p.play_tick()) << "no notes at all";
  }
}

TEST_F(Rol, WrongVersionAndNegativeNotes) {
  pretend_playing("s.rol");
  file("standard.bnk", bank({"x"}));
  RolVoice v;
  v.last = 2;
  v.notes = {{5, 2}};  // kept as -7: below the table, clamped
  Bytes b = rol(1, 4, 120.0f, {v});
  RecordingOpl opl;
  {
    CrolPlayer p(&opl);
    ASSERT_TRUE(p.load_song(b.data(), uint32_t(b.size())));
    opl.writes.clear();
    p.play_tick();
    // 340 is the lowest frequency word in the table. A note below the table takes it instead of
    // indexing before its start.
    EXPECT_EQ(opl.last(0xA0), 340 & 0xFF);
  }
  // Offset 2 holds the low byte of the version word, which was 4; with 5 the file is refused.
  b[2] = 5;
  CrolPlayer p(&opl);
  EXPECT_FALSE(p.load_song(b.data(), uint32_t(b.size())));
}

// ---- MIDI --------------------------------------------------------------------------

struct Midi {
  // Must be declared before the player, because members are built in that order and the player is
  // given this chip's address.
  RecordingOpl opl;
  CmidPlayer p{&opl};
  bool load(const Bytes &b) { return p.load_song(b.data(), uint32_t(b.size())); }
};

TEST(MidiPlayer, NoteSixtyNineAndTempo) {
  Midi m;
  ASSERT_TRUE(m.load(midi_file({0x00, 0x90, 69, 100, 0x60, 0x80, 69, 0, 0x00, 0xFF, 0x2F, 0x00}, 96)));
  EXPECT_EQ(m.p.type_name(), "General MIDI");
  EXPECT_EQ(m.p.instrument_count(), 128u);
  EXPECT_EQ(m.opl.resets, 1);
  EXPECT_EQ(m.opl.last(0x01), -1) << "waveform select stays off";
  EXPECT_TRUE(m.p.play_tick());
  // 69 - 25 = 44: octave 3, note 8 (F-number 0x241)
  EXPECT_EQ(m.opl.last(0xA0), 0x41);
  // Key-on 0x20, octave 3 shifted to 0x0C and the high F-number bits 2 add up to 0x2E.
  EXPECT_EQ(m.opl.last(0xB0), 0x2E);
  EXPECT_EQ(m.opl.last(0x20), 0x21) << "program 0 of the built-in bank";
  // 0x60 is 96 ticks, one quarter note at this division. At the default of 120 beats per minute
  // that lasts half a second, so two ticks per second.
  EXPECT_FLOAT_EQ(m.p.refresh_rate(), 2.0f);
  EXPECT_FALSE(m.p.play_tick());
  EXPECT_EQ(m.opl.last(0xB0), 0x0E) << "note off";
  // With nothing left to wait for, the rate falls back to 50.
  EXPECT_FLOAT_EQ(m.p.refresh_rate(), 50.0f);
}

TEST(MidiPlayer, OctaveEightCarriesIntoTheKeyBit) {
  Midi m;  // 121 - 25 = 96: octave 8 adds 32 and clears the key-on bit
  ASSERT_TRUE(m.load(midi_file({0x00, 0x90, 121, 100, 0x10, 0xFF, 0x2F, 0x00}, 96)));
  m.p.play_tick();
  EXPECT_EQ(m.opl.last(0xA0), 0x6B);
  // F-number 0x16B gives high bits 1. Adding 8 * 4 = 32 to the key-on bit 32 and that 1 makes 65,
  // or 0x41: the carry lands in bit 6 and leaves bit 5 clear.
  EXPECT_EQ(m.opl.last(0xB0), 0x41);
}

TEST(MidiPlayer, RunningStatusAndTempoMeta) {
  Midi m;
  // 0x0F4240 is 1000000 microseconds per quarter. With 10 ticks per quarter, the delay of 0x0A
  // lasts one second.
  ASSERT_TRUE(m.load(midi_file({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40,  // 1 s per quarter
                                0x00, 0x90, 0x40, 0x64, 0x0A, 0x40, 0x00, 0x0A, 0xFF, 0x2F, 0x00},
                               10)));
  m.p.play_tick();
  EXPECT_EQ(m.opl.last(0xB0) & 0x20, 0x20);
  EXPECT_FLOAT_EQ(m.p.refresh_rate(), 1.0f);
  m.p.play_tick();
  EXPECT_EQ(m.opl.last(0xB0) & 0x20, 0) << "0x40 0x00 is a note-on with velocity 0";
}

TEST(MidiPlayer, TenthNoteStealsTheOldestVoice) {
  Bytes t;
  // With no delay between them, the ten notes fall into one tick and compete for the nine voices.
  for (int i = 0; i < 10; i++) t.insert(t.end(), {0x00, 0x90, uint8_t(60 + i), 0x64});
  t.insert(t.end(), {0x10, 0xFF, 0x2F, 0x00});
  Midi m;
  ASSERT_TRUE(m.load(midi_file(t, 96)));
  m.p.play_tick();
  auto b0 = m.opl.values(0xB0);
  ASSERT_EQ(b0.size(), 3u) << "note on, key off by the tenth note, its note on";
  // 0xDF clears the key-on bit alone, so the stolen voice is released at its old pitch before it
  // gets the new note.
  EXPECT_EQ(b0[1], b0[0] & 0xDF);
  EXPECT_EQ(b0[2] & 0x20, 0x20);
  for (int v = 1; v < 9; v++) EXPECT_EQ(m.opl.values(0xB0 + v).size(), 1u) << v;
}

TEST(MidiPlayer, ProgramOutsideTheBankIsSilent) {
  Midi m;
  // The built-in bank has 128 instruments, so 200 is out of range. The note that follows must then
  // write no registers at all for its voice.
  ASSERT_TRUE(m.load(midi_file({0x00, 0xC0, 200, 0x00, 0x90, 60, 0x64, 0x10, 0xFF, 0x2F, 0x00}, 96)));
  m.p.play_tick();
  EXPECT_EQ(m.opl.last(0xB0), -1);
  EXPECT_EQ(m.opl.last(0x20), -1);
}

TEST(MidiPlayer, SysexInstrumentDefinitionAndF7) {
  // The length 0x1A counts 26 bytes: these four after it and the 22 half-bytes. The closing F7
  // lies outside that count, so the player must step over it or misread the next event.
  Bytes t = {0x00, 0xF0, 0x1A, 0x7D, 0x10, 0x02, 0x00};
  // Each instrument byte is sent as two halves, high half first. The values 1 to 11 show which
  // byte reaches which register.
  for (int k = 1; k <= 11; k++) t.insert(t.end(), {uint8_t(k >> 4), uint8_t(k & 15)});
  t.push_back(0xF7);
  t.insert(t.end(), {0x00, 0x92, 60, 0x64, 0x10, 0xFF, 0x2F, 0x00});
  Midi m;
  ASSERT_TRUE(m.load(midi_file(t, 96)));
  m.p.play_tick();
  // Byte 1 goes to the modulator's 0x20, byte 6 to the carrier's 0x23 and byte 11 to 0xC0.
  EXPECT_EQ(m.opl.last(0x20), 1);
  EXPECT_EQ(m.opl.last(0x23), 6);
  EXPECT_EQ(m.opl.values(0x43).front(), 0x3F) << "LucasArts style";
  EXPECT_EQ(m.opl.last(0x43), 2) << "then the volume: 63 - 246 / 4";
  EXPECT_EQ(m.opl.last(0xC0), 11);
  EXPECT_EQ(m.opl.last(0xB0) & 0x20, 0x20);
}

TEST(MidiPlayer, KindsAndRefusals) {
  struct Case { Bytes start; bool ok; const char *type; } cases[] = {
      {{'A', 'D', 'L', 0, 0, 0}, true, "LucasArts AdLib MIDI"},
      {{'C', 'T', 'M', 'F', 0, 0}, true, "Creative Music Format (CMF MIDI)"},
      {{'X', 0, 0, 0, 'A', 'D'}, true, "Lucasfilm Adlib MIDI"},
      {{'C', 0, 0, 0, 'A', 'D'}, false, ""},
      {{'A', 'D', 'X', 0, 'A', 'D'}, false, ""},
      {{0x84, 0x00, 0x00, 0, 0, 0}, false, ""},  // no patch.003 anywhere
      {{'R', 'I', 'F', 'F', 0, 0}, false, ""},
  };
  for (auto &c : cases) {
    // Padding with zeros lets an accepted file be played for a tick without running out of header
    // data.
    Bytes b = c.start;
    b.resize(200, 0);
    Midi m;
    EXPECT_EQ(m.load(b), c.ok) << c.type;
    if (c.ok) {
      EXPECT_EQ(m.p.type_name(), c.type);
      m.p.play_tick();
    }
  }
}

TEST(MidiPlayer, LucasfilmHeaderInstruments) {
  // Offset 9 holds the ticks per quarter, here 48. The eight instrument records start at 25.
  Bytes b = {'x', 0, 0, 0, 'A', 'D', 0, 0, 0, 48};
  b.resize(25, 0);
  for (int i = 0; i < 8; i++) {
    Bytes rec(16, 0);
    // The high half names the record and the low half the byte, so 0x36 means byte 6 of record 3.
    for (int k = 0; k < 11; k++) rec[2 + k] = uint8_t(0x10 * i + k);
    b.insert(b.end(), rec.begin(), rec.end());
  }
  // The records end at 153 but the music starts at 152. The cut removes the trailing zero of the
  // last record, not one of its instrument bytes.
  b.resize(152, 0);
  b.insert(b.end(), {0x00, 0x93, 60, 0x64, 0x30, 0xFF, 0x2F, 0x00});
  Midi m;
  ASSERT_TRUE(m.load(b));
  EXPECT_EQ(m.p.type_name(), "Lucasfilm Adlib MIDI");
  EXPECT_EQ(m.p.instrument_count(), 8u);
  EXPECT_TRUE(m.p.play_tick());
  // f2..f12 hold instrument bytes 10, 0, 2, 4, 6, 8, 1, 3, 5, 7, 9
  EXPECT_EQ(m.opl.last(0xC0), 0x30);
  EXPECT_EQ(m.opl.last(0x20), 0x31);
  EXPECT_EQ(m.opl.last(0x23), 0x36);
  EXPECT_EQ(m.opl.last(0xE3), 0x3A);
  // 48 ticks at 250000 us per quarter for 48 ticks per quarter: 4 per second
  EXPECT_FLOAT_EQ(m.p.refresh_rate(), 4.0f);
}

TEST(MidiPlayer, CmfHeaderTextsAndInstrumentLimit) {
  Bytes b = {'C', 'T', 'M', 'F', 1, 1};
  put16(b, 100);  // instruments
  put16(b, 0);    // music offset (patched below)
  put16(b, 0);    // ticks per quarter 0: ignored
  put16(b, 0);    // ticks per second 0: ignored
  put16(b, 40);   // title
  put16(b, 0);
  put16(b, 45);  // remarks
  pad(b, 16);
  // The instrument count, at offset 36. It asks for more than the 128 the player keeps.
  put16(b, 300);
  pad(b, 40 - b.size());
  put_name(b, "Tune", 5);
  put_name(b, "Text", 5);
  pad(b, 100 - b.size());
  for (int i = 0; i < 300; i++) {
    Bytes ins(16, 0);
    ins[0] = uint8_t(i);
    b.insert(b.end(), ins.begin(), ins.end());
  }
  uint32_t music = uint32_t(b.size());
  // The records take 300 * 16 = 4800 bytes after offset 100, so the music starts at 4900, or
  // 0x1324, stored as 24 13.
  b[8] = uint8_t(music);
  b[9] = uint8_t(music >> 8);
  b.insert(b.end(), {0x00, 0xC1, 0x05, 0x00, 0x91, 0x40, 0x64, 0x10, 0xFF, 0x2F, 0x00});
  Midi m;
  ASSERT_TRUE(m.load(b));
  EXPECT_EQ(m.p.instrument_count(), 128u);
  EXPECT_EQ(m.p.title_text(), "Tune");
  EXPECT_EQ(m.p.author_text(), "");
  EXPECT_EQ(m.p.description_text(), "Text");
  m.p.play_tick();
  EXPECT_EQ(m.opl.last(0x20), 5) << "CMF instrument 5";
  // Both timing fields are zero in this file. Using either of them as a divisor would make the
  // rate infinite or NaN.
  EXPECT_TRUE(std::isfinite(m.p.refresh_rate()));
}

TEST_F(AdlibEngine, SierraEgaAndVgaWithThePatch) {
  pretend_playing("s.sci");
  file("patch.003", patch003());
  {
    Bytes ega = {0x84, 0x00, 0x00};
    // Each channel has a flag and an instrument. Flag 0 turns channel 1 off, and channel c plays
    // instrument c + 3, so channel 0 gets instrument 3.
    for (int c = 0; c < 16; c++) ega.insert(ega.end(), {uint8_t(c == 1 ? 0 : 1), uint8_t(c + 3)});
    ega.insert(ega.end(), {0x00, 0x91, 60, 0x40, 0x00, 0x90, 60, 0x40, 0x10, 0xFC});
    Midi m;
    ASSERT_TRUE(m.load(ega));
    EXPECT_EQ(m.p.type_name(), "Sierra On-Line EGA MIDI");
    // Both groups of 48 in the patch file are loaded.
    EXPECT_EQ(m.p.instrument_count(), 96u);
    m.p.play_tick();
    EXPECT_EQ(m.opl.values(0xB0).size(), 1u) << "channel 1 is off; channel 0 plays";
    EXPECT_EQ(m.opl.last(0x20), 1 + (3 & 7)) << "patch instrument 3";
    EXPECT_EQ(m.opl.last(0xBD), 0) << "Sierra clears the rhythm register";
    EXPECT_EQ(m.opl.last(0x43), 64 + 3) << "Sierra writes no volume";
  }
  {
    Midi m;
    ASSERT_TRUE(m.load(sierra_vga(3)));
    EXPECT_EQ(m.p.type_name(), "Sierra On-Line VGA MIDI");
    EXPECT_EQ(m.p.subsong_count(), 3u);
    std::vector<int> notes;
    // -1 and 5 name no section of this file, and both leave playback on section 0. Section 0 is
    // then asked for by number to confirm that the note is the same.
    for (int s : {-1, 5, 0, 1, 2}) {
      m.p.restart_song(s);
      // Without this, last() could find the frequency of an earlier section when the new one
      // writes nothing.
      m.opl.writes.clear();
      m.p.play_tick();
      notes.push_back(m.opl.last(0xA0));
    }
    // notes 60, 61, 62 shifted by -13: 47 (B, 0xAE), 48 (C, 0x6B), 49 (C#, 0x81)
    EXPECT_EQ(notes, (std::vector<int>{0xAE, 0xAE, 0xAE, 0x6B, 0x81}));
  }
}

// ---- hostile input -----------------------------------------------------------------

TEST_F(AdlibEngine, HostileFilesEndWithinBoundedTime) {
  pretend_playing("h.sci");
  // Both companion files can be opened but are unusable: the patch ends after three bytes, and the
  // bank's counts and offsets point far past its 20 bytes.
  file("patch.003", Bytes{1, 2, 3});
  file("standard.bnk", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  std::vector<Bytes> cases;
  cases.push_back({});
  cases.push_back({'M'});
  cases.push_back({'M', 'T', 'h', 'd'});
  cases.push_back(midi_file({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 96));  // long varlen
  cases.push_back(midi_file({0x00, 0xFF, 0x51, 0x8F, 0xFF, 0xFF, 0x7F, 1, 2}, 96));
  // A tempo of zero together with zero ticks per quarter, either of which could lead to a division
  // by zero.
  cases.push_back(midi_file({0x00, 0xFF, 0x51, 0x03, 0, 0, 0, 0x10, 0x90, 60, 64}, 0));
  {
    Bytes b = midi_file({0x00, 0x90, 200, 255, 0x00, 0xB0, 7, 255, 0x00, 0x90, 10, 255}, 96);
    b[21] = 0xFF;  // track length far past the file
    cases.push_back(b);
  }
  cases.push_back({'C', 'T', 'M', 'F', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  {
    Bytes b = {0x84, 0x00, 0xF0};
    b.resize(400, 0x11);  // sections never end with 0xFF
    cases.push_back(b);
  }
  {
    Bytes b = {0x84, 0x00, 0xF0};
    pad(b, 9);
    for (int i = 0; i < 40; i++) b.insert(b.end(), {0, 20, 0, 0, 0, uint8_t(i == 39 ? 0xFF : 0)});
    b.insert(b.end(), {0xFF, 0xFF});
    cases.push_back(b);  // 40 tracks in one section
  }
  {
    Bytes b = {0x84, 0x00, 0x00};
    b.resize(80, 0xFF);
    cases.push_back(b);
  }
  cases.push_back(rol(1, 0xFFFF, NAN, {}));
  {
    Bytes b = rol(0, 60, 1e30f, {});
    b[201] = 0xFF;
    b[202] = 0x7F;  // 32767 tempo events, none present
    cases.push_back(b);
  }
  {
    RolVoice v;
    v.last = 32767;
    // A duration of zero does not advance the time and a negative one would move it back, so a
    // reader that waits for the sum to reach last has to stop by other means.
    v.notes = {{-32768, 0}, {32767, -5}, {11, 1}};
    v.pitches = {{0, INFINITY}, {1, -1e30f}};
    v.volumes = {{0, NAN}};
    v.instruments = {{0, "x"}};
    cases.push_back(rol(1, 4, -5.0f, {v}));
  }
  {
    Bytes b = {'A', 'D', 'L', 'I', 'B', 1};
    cases.push_back(b);
  }
  {
    Bytes b = {'A', 'D', 'L', 'I', 'B', 1, 'x', 0, 0, 0, 0, 0, 0};
    cases.push_back(b);  // header with L = 0 and nothing after
  }
  // The length claims 65535 bytes while two are left, less than one whole event.
  cases.push_back({0xFF, 0xFF, 0x01, 0x02});
  {
    Bytes b = {'X', 0, 0, 0, 'A', 'D'};
    b.resize(160, 0);
    // Offset 9 is the Lucasfilm ticks per quarter, set to zero here.
    b[9] = 0;
    cases.push_back(b);
  }
  for (size_t i = 0; i < cases.size(); i++) {
    Bytes &b = cases[i];
    // A start must succeed for each case, because the IMF player accepts what the others refuse.
    // The outcome of playing is not compared: a case passes when the calls return.
    ASSERT_EQ(adlib_start(b.empty() ? nullptr : b.data(), uint32_t(b.size())), 1) << i;
    std::vector<int16_t> buf(1476 * 2);
    // One call asks for twice the usual number of frames, so the buffer is sized for 1476.
    for (int k = 0; k < 30; k++) adlib_gen(buf.data(), k == 5 ? 1476 : 735);
    // Many of these songs have ended by now, so the restart and one more block also cover
    // rewinding after the end.
    adlib_command(COMMAND_RESTART, 0);
    adlib_gen(buf.data(), 735);
    engine_info info = {};
    adlib_fill_info(&info);
    adlib_stop();
  }
}

}  // namespace
