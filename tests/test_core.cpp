// The core: detection through the engine table, the dispatch contract, the playlist,
// loading and rendering, Shift-JIS text and the bus routes.
#include "core/qz.h"
#include "core/channels.h"
#include "support/audio_check.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

// ---- a recording fake engine --------------------------------------------------

struct FakeLog {
  // One entry for each engine call, in call order, so that a test can compare a whole sequence as
  // text.
  std::vector<std::string> calls;
  // Setting one of these to 0 makes that step of the fake engine fail.
  int32_t prep_result = 1, start_result = 1, gen_result = 1;
  int16_t level = 1000;
  // While this is set, each fake_gen call raises song_finished; it stays set until a test turns it
  // off.
  bool finish_next = false;
  // Resets the results, level and finish flag as well as the history. A test that must keep its
  // settings clears only the calls vector.
  void clear() { *this = FakeLog(); }
  std::string joined() const {
    std::string s;
    for (auto &c : calls) s += (s.empty() ? "" : " ") + c;
    return s;
  }
};
FakeLog fake;

int32_t fake_prep(qz_file *, uint8_t *) { fake.calls.push_back("prep"); return fake.prep_result; }
// Records the length handed over, which shows whether the engine got the unpacked size of the
// file.
int32_t fake_start(uint8_t *, uint32_t len) {
  fake.calls.push_back("start:" + std::to_string(len));
  return fake.start_result;
}
// Fills frames * 2 samples, a left and a right one per frame, even when it is about to report
// failure. Silence after a failed gen therefore has to come from the caller.
int32_t fake_gen(int16_t *buf, uint32_t frames) {
  fake.calls.push_back("gen");
  for (uint32_t i = 0; i < frames * 2; i++) buf[i] = fake.level;
  if (fake.finish_next) song_finished = 1;
  return fake.gen_result;
}
int32_t fake_stop() { fake.calls.push_back("stop"); return 1; }
int32_t fake_command(int32_t cmd, int32_t param) {
  fake.calls.push_back("cmd" + std::to_string(cmd) + ":" + std::to_string(param));
  return cmd == COMMAND_GET_MAX ? 4 : 1;
}
int32_t fake_info(engine_info *info) {
  fake.calls.push_back("info");
  strcpy(info->label[1], "Name:");
  strcpy(info->value[1], "fake");
  return 1;
}

// The parameter is a reference to five chars, so only a literal of four characters plus its
// terminator compiles. Signatures with a binary byte call engine_sig directly.
constexpr uint32_t S(const char (&s)[5]) { return engine_sig(s[0], s[1], s[2], s[3]); }

// The full table in detection order, every row a recording fake.
#define ROW(type, sig, name, ext, ext2, rate) \
  {type, sig, name, ext, ext2, fake_prep, fake_start, fake_gen, fake_stop, fake_command, rate, fake_info}
// The tests name rows by position, counted from 0: 9 is .gym, 18 is .psf and 41 is .vgm. Inserting
// or moving a row shifts the numbers expected below. The last row, with type 0, ends the table.
const engine_entry fake_rows[] = {
  ROW(ENGINE_ADLIB, 0, "x86 PC Apogee (.imf)", ".imf", nullptr, 60),
  ROW(ENGINE_AHX, engine_sig('T', 'H', 'X', 0), "AHX (.ahx)", ".ahx", nullptr, 50),
  ROW(ENGINE_AY, S("ZXAY"), "CPC/Spectrum (.ay)", ".ay", nullptr, 50),
  ROW(ENGINE_SAM, 0, "SAM Coupe (.cop)", ".cop", ".sng", 50),
  ROW(ENGINE_SAM, 0, "SAM Coupe (.saa)", ".saa", nullptr, 50),
  ROW(ENGINE_DSF, engine_sig('P', 'S', 'F', 0x12), "Sega Dreamcast (.dsf)", ".dsf", ".minidsf", 60),
  ROW(ENGINE_GBS, engine_sig('G', 'B', 'S', 1), "Gameboy (.gbs)", ".gbs", nullptr, 60),
  ROW(ENGINE_GSF, engine_sig('P', 'S', 'F', 0x22), "Gameboy Advance (.gsf)", ".gsf", ".minigsf", 60),
  ROW(ENGINE_HVL, engine_sig('H', 'V', 'L', 0), "Hively Tracker (.hvl)", ".hvl", nullptr, 50),
  ROW(ENGINE_GYM, S("GYMX"), "Megadrive (.gym)", ".gym", nullptr, 60),
  ROW(ENGINE_HES, S("HESM"), "PC Engine (.hes)", ".hes", nullptr, 60),
  ROW(ENGINE_KSS, S("KSCC"), "MSX KSCC (.kss)", ".kss", nullptr, 60),
  ROW(ENGINE_KSS, S("KSSX"), "MSX KSSX (.kss)", ".kss", nullptr, 60),
  ROW(ENGINE_MDX, 0x88AB9682u, "Sharp X68000 (.mdx)", ".mdx", nullptr, 60),
  ROW(ENGINE_MOD, 0, "Amiga *Tracker (.mod)", ".mod", nullptr, 50),
  ROW(ENGINE_NSF, S("NESM"), "Nintendo NES (.nsf)", ".nsf", nullptr, 60),
  ROW(ENGINE_NSFE, S("NSFE"), "Nintendo NES Enhanced (.nsfe)", ".nsfe", nullptr, 60),
  ROW(ENGINE_ORC, 0, "TRS-80 Orchestra-90 (.orc)", ".orc", nullptr, 50),
  ROW(ENGINE_PSF, engine_sig('P', 'S', 'F', 1), "Sony PlayStation (.psf)", ".psf", ".minipsf", 60),
  ROW(ENGINE_PSF2, engine_sig('P', 'S', 'F', 2), "Sony PlayStation 2 (.psf2)", ".psf2", ".minipsf2", 60),
  ROW(ENGINE_QSF, S("PSFA"), "Capcom QSound (.qsf)", ".qsf", ".miniqsf", 60),
  ROW(ENGINE_RAW, S("RAWA"), "x86 PC AdLib (.raw)", ".raw", nullptr, 60),
  ROW(ENGINE_ADLIB, 0, "x86 PC AdLib (.rol)", ".rol", nullptr, 60),
  ROW(ENGINE_S3M, 0, "PC ScreamTracker (.s3m)", ".s3m", nullptr, 50),
  ROW(ENGINE_S98, S("S980"), "NEC PC-98 (.s98, rev 0)", ".s98", nullptr, 60),
  ROW(ENGINE_S98, S("S981"), "NEC PC-98 (.s98, rev 1)", ".s98", nullptr, 60),
  ROW(ENGINE_S98, S("S982"), "NEC PC-98 (.s98, rev 2)", ".s98", nullptr, 60),
  ROW(ENGINE_S98, S("S983"), "NEC PC-98 (.s98, rev 3)", ".s98", nullptr, 60),
  ROW(ENGINE_S98, S("S98Z"), "NEC PC-98 (.s98, compressed)", ".s98", nullptr, 60),
  ROW(ENGINE_S98, S("MYM0"), "NEC PC-98 (.mym, rev 0)", ".mym", nullptr, 60),
  ROW(ENGINE_S98, S("MYM1"), "NEC PC-98 (.mym, rev 1)", ".mym", nullptr, 60),
  ROW(ENGINE_S98, S("MYMC"), "NEC PC-98 (.mym, type C)", ".mym", nullptr, 60),
  ROW(ENGINE_S98, engine_sig('X', '1', 'F', 0), "NEC PC-98 (.x1f)", ".x1f", nullptr, 60),
  ROW(ENGINE_SAP, engine_sig('S', 'A', 'P', 0x0D), "Atari XL/XE (.sap)", ".sap", nullptr, 60),
  ROW(ENGINE_ADLIB, 0, "x86 PC AdLib (.sci)", ".sci", nullptr, 60),
  ROW(ENGINE_SC68, S("ICE!"), "Atari ST (.sndh)", ".snd", ".sndh", 50),
  ROW(ENGINE_SC68, 0, "Atari ST/Amiga (.sc68)", ".sc68", nullptr, 50),
  ROW(ENGINE_SSF, engine_sig('P', 'S', 'F', 0x11), "Sega Saturn (.ssf)", ".ssf", ".minissf", 60),
  ROW(ENGINE_SPC, S("SNES"), "Super Nintendo (.spc)", ".spc", nullptr, 60),
  ROW(ENGINE_SPU, engine_sig('S', 'P', 'U', 0), "Sony PlayStation (.spu)", ".spu", nullptr, 60),
  ROW(ENGINE_SPU, S("SPU1"), "Sony PlayStation (.spu)", ".spu", nullptr, 60),
  ROW(ENGINE_VGM, S("Vgm "), "Master System (.vgm)", ".vgm", ".vgz", 60),
  ROW(ENGINE_VTX, 0, "Spectrum (.vtx)", ".vtx", nullptr, 50),
  ROW(ENGINE_YM, S("YM2!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y2", 50),
  ROW(ENGINE_YM, S("YM3!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y3", 50),
  ROW(ENGINE_YM, S("YM5!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y5", 50),
  ROW(ENGINE_YM, S("YM6!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y6", 50),
  ROW(ENGINE_WSR, 0, "Wonderswan (.wsr)", ".wsr", nullptr, 60),
  {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};
#undef ROW

// Rates are stored as frames per tick at 44100 Hz: 60 gives 735 and 50 gives 882.
std::vector<int32_t> rate_announcements, added_rows, removed_rows;
void on_rate(int32_t r) { rate_announcements.push_back(44100 / r); }
void on_add(int32_t id, int32_t) { added_rows.push_back(id); }
void on_remove(int32_t id) { removed_rows.push_back(id); }

class Core : public ::testing::Test {
 protected:
  // Song, playlist, table and hooks are global, so each test starts by dropping what an earlier
  // one left. Unloading comes first, before the engine table is exchanged.
  void SetUp() override {
    qz_unload();
    qz_init();
    engine_set_table(fake_rows);
    // No row has this rate, so the first prep in a test counts as a change and is announced.
    engine_rate = -1;
    fake.clear();
    rate_announcements.clear();
    added_rows.clear();
    removed_rows.clear();
    // Static because qz_set_gui_hooks is handed a pointer, and the hooks are called long after
    // SetUp has returned.
    static const qz_gui_hooks hooks = {on_add, on_remove, on_rate};
    qz_set_gui_hooks(&hooks);
    dir = qztest::temp_dir();
  }
  void TearDown() override {
    // The song is unloaded while the table it was started from is still set.
    qz_unload();
    engine_set_table(nullptr);
    qz_set_gui_hooks(nullptr);
  }
  std::string file(const std::string &name, const std::string &content) {
    std::string p = dir + "/" + name;
    qztest::write_file(p, std::vector<uint8_t>(content.begin(), content.end()));
    return p;
  }
  std::string dir;
};

// Detects with selection on and returns the index of the row now current, or -1 when nothing
// matched.
int row_of(uint32_t sig, const char *name) {
  engine_detect(sig, name, 1);
  return engine_current;
}

}  // namespace

// Every enabled row of the built-in table stands in the full table, in the same order.
TEST(EngineTable, BuiltInRowsFollowTheFullOrder) {
  // Walks both tables at once. next only moves forward, so a built-in row that is missing from the
  // full table, or stands too early in it, drives next to the end row and fails the assertion.
  int next = 0, i = 0;
  for (; engine_table_rows[i].type != 0; i++) {
    const engine_entry &r = engine_table_rows[i];
    while (fake_rows[next].type && !(fake_rows[next].type == r.type && fake_rows[next].signature == r.signature &&
                                     strcmp(fake_rows[next].name, r.name) == 0 &&
                                     strcmp(fake_rows[next].ext, r.ext) == 0 && fake_rows[next].rate == r.rate))
      next++;
    ASSERT_NE(fake_rows[next].type, 0u) << "row " << r.name << " out of order or different";
    EXPECT_EQ(r.ext2 == nullptr, fake_rows[next].ext2 == nullptr) << r.name;
    // Steps past the matched row, so one row of the full table cannot stand for two built-in ones.
    next++;
  }
  EXPECT_EQ(engine_table_rows[i].type, 0u);
}

TEST_F(Core, DetectionFollowsSignatureThenExtension) {
  // A known signature beats the extension: NESM with x.nsfe gives row 15, not 16. A zero or
  // unknown signature falls back to the extension, compared without regard to case and taken after
  // the last dot of the file name, so song.psf.bak and dir.gym/readme match nothing. Where rows
  // share an extension the first wins, as .s98 gives 24.
  struct Case { uint32_t sig; const char *name; int row; } cases[] = {
    {0, "SONG.PSF", 18},
    {0, "song.psf.bak", -1},
    {0, "x.minipsf", 18},
    {0, "x.psf2", 19},
    {0, "x.snd", 35},
    {0, "x.sndh", 35},
    {S("ICE!"), "whatever.bin", 35},
    {engine_sig('P', 'S', 'F', 1), "x.spc", 18},
    {0, "dir/sub/a.gym", 9},
    {0, "x.nsfe", 16},
    {S("NSFE"), "noext", 16},
    {S("NESM"), "x.nsfe", 15},
    {S("S983"), "x", 27},
    {0, "x.s98", 24},
    {0, "x.Y6", 46},
    {0, "x.sng", 3},
    {0, "a.mod.mod", 14},
    {0, "mod", -1},
    {0, "dir.gym/readme", -1},
    {0x12345678, "x.vgz", 41},
  };
  for (const auto &c : cases) EXPECT_EQ(row_of(c.sig, c.name), c.row) << c.name;
}

TEST_F(Core, DetectionWithoutSelectKeepsTheCurrentRow) {
  engine_detect(0, "a.gym", 1);
  ASSERT_EQ(engine_current, 9);
  // Without selection the return value still says whether a row matched, but the current row
  // stays.
  EXPECT_EQ(engine_detect(0, "b.vgm", 0), 1);
  EXPECT_EQ(engine_current, 9);
  EXPECT_EQ(engine_detect(0, "b.unknown", 0), 0);
  EXPECT_EQ(engine_current, 9);
  // With selection on, a failed detection also drops the current row, so a stale engine cannot be
  // used by mistake.
  EXPECT_EQ(engine_detect(0, "b.unknown", 1), 0);
  EXPECT_EQ(engine_current, -1);
}

TEST_F(Core, DispatchContract) {
  // One tick at 60 Hz: 44100 / 60 = 735 frames of two samples each.
  int16_t buf[735 * 2];
  // Nothing current or running: gen and command answer 0 and leave the buffer alone.
  buf[0] = 77;
  EXPECT_EQ(engine_gen(buf, 735), 0);
  EXPECT_EQ(buf[0], 77);
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  // Detection makes a row current but does not start it, so gen and command must still answer 0
  // without calling the engine.
  engine_detect(0, "a.gym", 1);
  EXPECT_EQ(engine_gen(buf, 735), 0);
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  EXPECT_TRUE(fake.calls.empty());

  // Two 60 Hz rows announce 735 once; a 50 Hz row then announces 882.
  EXPECT_EQ(engine_prep(nullptr, nullptr), 1);
  engine_detect(0, "b.vgm", 1);
  EXPECT_EQ(engine_prep(nullptr, nullptr), 1);
  engine_detect(0, "c.mod", 1);
  EXPECT_EQ(engine_prep(nullptr, nullptr), 1);
  // GYM and VGM both run at 60 Hz, so the second prep announces nothing; MOD at 50 Hz is a change.
  // The list thus holds two entries after three preps.
  EXPECT_EQ(rate_announcements, (std::vector<int32_t>{735, 882}));
  EXPECT_EQ(engine_get_rate(), 50);
}

TEST_F(Core, FailedPrepOrStartNeverReachesStopOrInfo) {
  std::string p = file("a.gym", "GYMX and more");
  ASSERT_EQ(qz_add_file(p.c_str()), 1);
  engine_info info;
  // The first pass makes prep fail, the second start. The file is 13 bytes long, hence start:13.
  for (int which = 0; which < 2; which++) {
    fake.clear();
    (which ? fake.start_result : fake.prep_result) = 0;
    EXPECT_EQ(qz_load_and_start(1), 0);
    qz_get_info(&info);
    EXPECT_STREQ(info.value[0], "No file active.");
    qz_unload();
    // Compared after qz_get_info and qz_unload have run, so a stray info or stop call would show
    // up in the text.
    EXPECT_EQ(fake.joined(), which ? "prep start:13" : "prep");
    EXPECT_EQ(qz_buffer, nullptr);
  }
}

TEST_F(Core, RenderRunsThePendingCommandFirst) {
  std::string p = file("a.gym", "GYMX....");
  ASSERT_EQ(qz_add_file(p.c_str()), 1);
  ASSERT_EQ(qz_load_and_start(1), 1);
  EXPECT_EQ(qz_load_and_start(1), 0) << "a load while loaded changes nothing";
  std::vector<int16_t> buf(735 * 2);
  // Drops the prep and start entries but keeps the fake's results, unlike fake.clear().
  fake.calls.clear();
  qz_render(buf.data(), 735);
  EXPECT_EQ(fake.joined(), "cmd3:0 gen") << "the first render restarts the song";
  fake.calls.clear();
  qz_set_command(COMMAND_NEXT, 0);
  // There is room for one pending command: this one replaces COMMAND_NEXT. The first render
  // delivers it as cmd8:2 ahead of gen, and the second render finds nothing pending.
  qz_set_command(COMMAND_JUMP, 2);
  qz_render(buf.data(), 735);
  qz_render(buf.data(), 735);
  EXPECT_EQ(fake.joined(), "cmd8:2 gen gen") << "only the second queued command runs, once";
  EXPECT_EQ(buf[0], 1000);

  // fake_gen still writes 1000 into the buffer on this call, so the silence checked below shows
  // that qz_render overwrites the output of a failed gen.
  fake.gen_result = 0;
  EXPECT_EQ(qz_render(buf.data(), 735), 0);
  EXPECT_TRUE(qztest::is_silent(buf)) << "a failed gen gives silence";
  fake.gen_result = 1;
  // qz_render returns whether the song finished, not whether gen succeeded: 1 here, and 0 on the
  // next render although gen succeeds in both.
  fake.finish_next = true;
  EXPECT_EQ(qz_render(buf.data(), 735), 1);
  fake.finish_next = false;
  EXPECT_EQ(qz_render(buf.data(), 735), 0) << "song_finished is cleared before each gen";

  EXPECT_EQ(qz_ask_engine(COMMAND_GET_MAX), 4);
  fake.calls.clear();
  // COMMAND_NEXT would change playback, so it is refused before it reaches the engine. Such
  // commands go through qz_set_command and run at the next render.
  EXPECT_EQ(qz_ask_engine(COMMAND_NEXT), 0) << "only queries may be asked";
  EXPECT_TRUE(fake.calls.empty());

  engine_info info;
  qz_get_info(&info);
  EXPECT_STREQ(info.label[0], "System:");
  EXPECT_STREQ(info.value[0], "Megadrive (.gym)");
  EXPECT_STREQ(info.value[1], "fake");
  qz_unload();
  qz_get_info(&info);
  EXPECT_STREQ(info.value[0], "No file active.");
  EXPECT_EQ(info.label[1][0], 0);
  EXPECT_EQ(qz_render(buf.data(), 735), 0);
  EXPECT_TRUE(qztest::is_silent(buf));
  EXPECT_EQ(qz_ask_engine(COMMAND_GET_MAX), 0);
}

TEST_F(Core, IntakeRules) {
  std::string gym = file("a.gym", "GYMX");
  std::string by_ext = file("tune.mod", "abcdefgh");
  std::string by_sig = file("noname", "Vgm 1234");
  // Three bytes cannot hold a four-byte signature. The file is refused although its extension
  // matches, while the four-byte GYMX file is accepted.
  std::string short_file = file("b.gym", "GYM");
  std::string unknown = file("c.txt", "hello world");
  testing::internal::CaptureStdout();
  EXPECT_EQ(qz_add_file(gym.c_str()), 1);
  EXPECT_EQ(qz_add_file(gym.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "File is already open!\n");
  EXPECT_EQ(qz_add_file(by_ext.c_str()), 1);
  EXPECT_EQ(qz_add_file(by_sig.c_str()), 1);
  EXPECT_EQ(qz_add_file(short_file.c_str()), 0);
  EXPECT_EQ(qz_add_file(unknown.c_str()), 0);
  EXPECT_EQ(qz_add_file(dir.c_str()), 0) << "a folder";
  EXPECT_EQ(qz_add_file("/dev/zero"), 0) << "not a regular file";
  std::string fifo = dir + "/pipe.gym";
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // name ends in .gym so that the extension is not what gets it refused.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(qz_add_file(fifo.c_str()), 0) << "a FIFO must not hang intake";
  // Refused files use up no id, so the three accepted ones are numbered without gaps.
  EXPECT_EQ(added_rows, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(list_get_by_id(1)->count, 1);
  EXPECT_STREQ(list_get_by_id(1)->contents[0]->name, "FIXME");
}

TEST_F(Core, GzipPackedFileIsRecognisedAndPlayedUnpacked) {
  std::string p = dir + "/x.bin";
  // The name gives no hint and the raw bytes start with a gzip header, so the row can only be
  // found from the unpacked signature.
  gzFile gz = gzopen(p.c_str(), "wb");
  gzwrite(gz, "Vgm 0123456789", 14);
  gzclose(gz);
  ASSERT_EQ(qz_add_file(p.c_str()), 1);
  ASSERT_EQ(qz_load_and_start(1), 1);
  // Four signature bytes and ten digits, the length before packing.
  EXPECT_EQ(qz_buffer_length, 14u);
  EXPECT_EQ(memcmp(qz_buffer, "Vgm ", 4), 0);
  EXPECT_EQ(fake.calls.back(), "start:14");
}

TEST_F(Core, RelativePathStillLoadsAfterAFolderChange) {
  file("rel.gym", "GYMXdata");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof(old)));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ASSERT_EQ(qz_add_file("rel.gym"), 1);
  // The absolute path is stored at intake. That keeps the entry loadable after a folder change and
  // lets the same file be recognised under another spelling.
  EXPECT_EQ(std::string(list_get_by_id(1)->path), dir + "/rel.gym");
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(qz_add_file((dir + "/rel.gym").c_str()), 0) << "same file, absolute name";
  EXPECT_EQ(qz_load_and_start(1), 1);
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(Core, CompanionIsLookedUpBesideThePlayingFile) {
  file("song.gym", "GYMX");
  file("bank.dat", "companion bytes");
  ASSERT_EQ(qz_add_file((dir + "/song.gym").c_str()), 1);
  ASSERT_EQ(qz_load_and_start(1), 1);
  uint8_t *buf = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(qz_load_companion("bank.dat", &buf, &len), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), len), "companion bytes");
  // On success the caller owns the buffer and releases it with free.
  free(buf);
  EXPECT_EQ(qz_load_companion("missing.dat", &buf, &len), 0);
  EXPECT_EQ(qz_load_companion(std::string(5000, 'x').c_str(), &buf, &len), 0);
  // Names from a file's tags stay inside its folder.
  ASSERT_EQ(qztest::run("mkdir -p '" + dir + "/sub'"), 0);
  file("sub/deep.dat", "below");
  ASSERT_EQ(qz_load_companion("sub/deep.dat", &buf, &len), 1);
  free(buf);
  // This path leads back to the existing bank.dat, so the refusal below cannot be put down to a
  // missing file.
  std::string outside = dir + "/../" + dir.substr(dir.find_last_of('/') + 1) + "/bank.dat";
  // A ".." part is refused wherever it stands and with either slash, even in sub/../bank.dat,
  // which would end up inside the folder. Absolute and empty names are refused as well.
  for (const char *bad : {"../bank.dat", "sub/../bank.dat", "sub/..\\bank.dat", "/etc/passwd", ""})
    EXPECT_EQ(qz_load_companion(bad, &buf, &len), 0) << bad;
  EXPECT_EQ(qz_load_companion(outside.c_str(), &buf, &len), 0);
}

TEST_F(Core, PlaylistIdsRemovalAndLimit) {
  std::string p = file("a.gym", "GYMX");
  ASSERT_EQ(qz_add_file(p.c_str()), 1);
  list_remove(1);
  EXPECT_EQ(removed_rows, (std::vector<int32_t>{1}));
  EXPECT_EQ(list_get_by_id(1), nullptr);
  ASSERT_EQ(qz_add_file(p.c_str()), 1) << "a removed path may be added again";
  EXPECT_EQ(added_rows.back(), 2) << "ids are never reused";

  // Removing an archive removes its members first, in increasing id order.
  qz_file *arc = qz_new_file("/x/a.zip");
  // The archive is put together by hand, without a file on disk. It takes id 3, because 1 and 2
  // went to the two adds above.
  arc->is_container = 1;
  arc->id = list_get_next_id();
  list_add(arc);
  for (int i = 0; i < 2; i++) {
    qz_file *m = qz_new_file(i ? "m2.gym" : "m1.gym");
    decode_file_contents(m);
    // The parent link is what ties a member to its archive when the archive is removed.
    m->parent = arc;
    m->id = list_get_next_id();
    list_add(m);
  }
  removed_rows.clear();
  list_remove(arc->id);
  // Members 4 and 5 go before archive 3, so no listed member is ever left with a parent that has
  // gone.
  EXPECT_EQ(removed_rows, (std::vector<int32_t>{4, 5, 3}));

  // The last id is 63999; after it nothing more is accepted and nothing is written past the table.
  while (list_ids_left() > 1) list_get_next_id();
  std::string q = file("b.gym", "GYMX");
  // The loop above left exactly one id, so this add takes the last one and the next must fail.
  ASSERT_EQ(qz_add_file(q.c_str()), 1);
  EXPECT_EQ(added_rows.back(), LIST_MAX_ID);
  std::string r = file("c.gym", "GYMX");
  testing::internal::CaptureStdout();
  EXPECT_EQ(qz_add_file(r.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Playlist is full.\n");
  // One past the last valid id is answered with null instead of being read from the table.
  EXPECT_EQ(list_get_by_id(LIST_SLOTS), nullptr);
}

TEST(Services, ShiftJisToUtf8) {
  char out[16];
  // Three two-byte characters become three bytes each in UTF-8; with the terminator that is 10 of
  // the 16 bytes.
  qz_sjis_to_utf8("\x83\x65\x83\x58\x83\x67", out, sizeof(out));
  EXPECT_STREQ(out, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88");
  char tiny[4];
  // The first character and the terminator fill the four bytes. The second would need seven in
  // all, so it is dropped whole rather than cut.
  qz_sjis_to_utf8("\x83\x65\x83\x58", tiny, sizeof(tiny));
  EXPECT_STREQ(tiny, "\xE3\x83\x86") << "always terminated, whole characters only";
  // 0x83 opens a two-byte character, but the string ends before its second byte.
  qz_sjis_to_utf8("ab\x83", out, sizeof(out));
  EXPECT_STREQ(out, "ab") << "an incomplete sequence ends the text";
}

TEST(Services, WarningAndChannels) {
  testing::internal::CaptureStderr();
  qz_warning("careful");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QZ WARNING: careful\n");
  qz_init();
  // The enable flags are atomic, hence load(); qz_init must have switched each channel on.
  for (int i = 0; i < CHANNEL_COUNT; i++) EXPECT_EQ(channel_enable[i].load(), 1);
  EXPECT_STREQ(channel_get_name(0), "AY Channel 1");
  // Names are checked by absolute index as well as by group base plus offset, so adding a channel
  // in the middle of the table shifts the numbers used here.
  EXPECT_STREQ(channel_get_name(110), "VGM YM2413 FM Chip");
  EXPECT_STREQ(channel_get_name(119), "YM Channel 3");
  EXPECT_STREQ(channel_names[CHANNEL_GYM + 9], "GYM PSG Channel 4");
  EXPECT_STREQ(channel_names[CHANNEL_S3M + 15], "S3M Channel 16");
}
