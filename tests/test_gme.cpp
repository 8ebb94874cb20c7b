// NSF, NSFE, GBS and SPC engines over the game-music library, on tiny programs built here.
#include "core/qz.h"
#include "core/channels.h"
#include "core/eng_nsf/nsf.h"
#include "core/eng_nsfe/nsfe.h"
#include "core/eng_gbs/gbs.h"
#include "core/eng_spc/spc.h"
#include "support/audio_check.h"
#include "support/fixtures.h"
#include <gtest/gtest.h>
#include <cstring>
#include <gme/gme.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Numbers are stored low byte first, so 0x8000 becomes 00 80. These three helpers overwrite bytes
// in place and never grow the vector; the caller sizes it first.
void put16(Bytes &b, size_t at, unsigned v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
void put32(Bytes &b, size_t at, uint32_t v) { for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i)); }
// No terminating zero is copied. A shorter text ends at the zeros already in its field, and one
// that fills the field has no terminator at all.
void text(Bytes &b, size_t at, const std::string &s) { memcpy(&b[at], s.data(), s.size()); }

// 6502: start pulse 1 at timer 253 (440.4 Hz), constant volume 15.
const Bytes kPulseOn = {0xA9, 0x0F, 0x8D, 0x15, 0x40, 0xA9, 0xBF, 0x8D, 0x00, 0x40,
                        0xA9, 0xFD, 0x8D, 0x02, 0x40, 0xA9, 0x00, 0x8D, 0x03, 0x40};

// An NSF of `songs` tracks whose init starts the tone, or whose play starts it at frame 512.
Bytes make_nsf(int songs, bool delayed = false, const std::string &title = "Tone") {
  // The header is 128 bytes, and the program appended after it is loaded at 0x8000.
  Bytes b(128, 0);
  text(b, 0, "NESM\x1A");
  b[5] = 1;
  b[6] = uint8_t(songs);
  b[7] = 3;  // starting song byte; the engine starts at track 0 anyway
  put16(b, 8, 0x8000);
  text(b, 14, title);
  text(b, 46, "Nobody");
  text(b, 78, "2026");
  // The play periods are in microseconds, 16666 for NTSC and 20000 for PAL, so play is called
  // about 60 times a second and roughly once for each 735-frame buffer.
  put16(b, 110, 16666);
  put16(b, 120, 20000);
  Bytes code;
  if (!delayed) {
    code = kPulseOn;
    code.push_back(0x60);  // init: RTS
    put16(b, 10, 0x8000);
    // The tone code is 20 bytes and its RTS one more, so play lands at 0x8015, the address the
    // information tests expect.
    put16(b, 12, 0x8000 + uint16_t(code.size()));
    code.push_back(0x60);  // play: RTS
  } else {
    // init: clear the frame counter. play: count frames, start the tone at frame 512.
    code = {0xA9, 0x00, 0x85, 0x00, 0x85, 0x01, 0x60};
    uint16_t play = uint16_t(0x8000 + code.size());
    // Zero page bytes 0 and 1 form a 16-bit counter. The high byte is incremented when the low one
    // wraps, and the tone code is reached when the high byte is 2 and the low byte 0, which is
    // call 512. On the calls around it one of the two branches jumps to the final RTS, so the note
    // is not restarted on every frame.
    Bytes p = {0xE6, 0x00, 0xD0, 0x02, 0xE6, 0x01, 0xA5, 0x01, 0xC9, 0x02, 0xD0, 0x19, 0xA5, 0x00, 0xD0, 0x15};
    p.insert(p.end(), kPulseOn.begin(), kPulseOn.end());
    p.push_back(0x60);
    // Both exits are patched once the length is known. A branch offset counts from the byte after
    // its operand: the RTS is at index 36, so the offsets become 36 - 12 = 24 and 36 - 16 = 20.
    // Changing the tone code keeps them right; changing the bytes before it moves the constants
    // 11, 12, 15 and 16.
    p[11] = uint8_t(p.size() - 1 - 12);
    p[15] = uint8_t(p.size() - 1 - 16);
    code.insert(code.end(), p.begin(), p.end());
    put16(b, 10, 0x8000);
    put16(b, 12, play);
  }
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// A GBS whose init starts channel 1 at 131072 / (2048 - 1750) = 439.8 Hz.
Bytes make_gbs(int songs) {
  Bytes b(112, 0);
  text(b, 0, "GBS\x01");
  b[4] = uint8_t(songs);
  b[5] = 1;
  put16(b, 6, 0x0400);
  put16(b, 8, 0x0400);
  put16(b, 12, 0xFFFE);
  text(b, 16, "Square");
  text(b, 48, "Nobody");
  text(b, 80, "2026");
  // The first write powers the sound unit on, since its other registers ignore writes while it is
  // off. The last one holds the trigger bit and the top three bits of the frequency: 0x86 and 0xD6
  // give 0x6D6 = 1750.
  Bytes code = {0x3E, 0x80, 0xE0, 0x26, 0x3E, 0x77, 0xE0, 0x24, 0x3E, 0x11, 0xE0, 0x25,
                0x3E, 0x80, 0xE0, 0x11, 0x3E, 0xF0, 0xE0, 0x12, 0x3E, 0xD6, 0xE0, 0x13,
                0x3E, 0x86, 0xE0, 0x14, 0xC9};
  // Play is a lone RET straight after the 29 bytes of init, at 0x041D.
  put16(b, 10, 0x0400 + uint16_t(code.size()));
  code.push_back(0xC9);
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

void chunk(Bytes &b, const char *id, const Bytes &data) {
  // The chunk starts where the vector ends now, so the position is taken before resizing. The
  // stored length counts the data alone and leaves out the eight header bytes.
  size_t at = b.size();
  b.resize(at + 8);
  put32(b, at, uint32_t(data.size()));
  memcpy(&b[at + 4], id, 4);
  b.insert(b.end(), data.begin(), data.end());
}

// An NSFE of two tracks; the first has an empty label, the second "Second".
Bytes make_nsfe(bool with_info = true) {
  Bytes b = {'N', 'S', 'F', 'E'};
  // The program is borrowed from an NSF, so its 128-byte header is cut off below and the addresses
  // in INFO repeat those of make_nsf.
  Bytes nsf = make_nsf(2);
  if (with_info) {
    Bytes info(10, 0);
    put16(info, 0, 0x8000);
    put16(info, 2, 0x8000);
    put16(info, 4, 0x8000 + 20 + 1);
    info[8] = 2;
    chunk(b, "INFO", info);
  }
  chunk(b, "DATA", Bytes(nsf.begin() + 128, nsf.end()));
  // The zeros are appended as characters because a string literal with embedded zeros would be cut
  // at the first one when turned into a string.
  std::string auth = std::string("The Game") + '\0' + "The Artist" + '\0' + "The Year" + '\0' + "Ripper" + '\0';
  chunk(b, "auth", Bytes(auth.begin(), auth.end()));
  // The empty first label makes the engine fall back to the game's name for track 0, while track 1
  // has a name of its own.
  std::string tlbl = std::string("") + '\0' + "Second" + '\0';
  chunk(b, "tlbl", Bytes(tlbl.begin(), tlbl.end()));
  chunk(b, "NEND", {});
  return b;
}

// An SPC whose program keys on DSP voice 0 playing a looped 16-sample BRR square at about 440 Hz.
Bytes make_spc(const char *seconds, const char *fade_ms, const Bytes *xid6 = nullptr) {
  // The layout is a 0x100-byte header, 64 KB of RAM, then the DSP registers at 0x10100, 66048
  // bytes in all.
  Bytes b(0x10200, 0);
  text(b, 0, "SNES-SPC700 Sound File Data v0.30");
  b[0x21] = 26; b[0x22] = 26; b[0x23] = 26; b[0x24] = 30;
  put16(b, 0x25, 0x0400);  // PC
  b[0x2B] = 0xEF;          // SP
  text(b, 0x2E, "Square Song");
  text(b, 0x4E, "Test Game");
  text(b, 0xA9, seconds);
  text(b, 0xAC, fade_ms);
  // This pointer and dsp below point into b, so both are finished with before the xid6 block is
  // appended, which may move the storage.
  uint8_t *ram = &b[0x100];
  // The sample directory is at 0x200, chosen by DSP register 0x5D = 2. Start and loop address are
  // both 0x300, so the single block repeats without a gap.
  ram[0x200] = 0x00; ram[0x201] = 0x03; ram[0x202] = 0x00; ram[0x203] = 0x03;  // directory entry 0
  // The header byte selects shift 12 and no filter and sets the loop and end flags. Eight nibbles
  // of 7 and eight of -8 follow, which is one square period of 16 samples.
  const uint8_t brr[9] = {0xC3, 0x77, 0x77, 0x77, 0x77, 0x88, 0x88, 0x88, 0x88};
  memcpy(ram + 0x300, brr, 9);
  // The program selects the key-on register, writes 1 to start voice 0, and then branches to
  // itself, so the note holds for as long as the file plays.
  const uint8_t prog[] = {0x8F, 0x4C, 0xF2, 0x8F, 0x01, 0xF3, 0x2F, 0xFE};
  memcpy(ram + 0x400, prog, sizeof(prog));
  uint8_t *dsp = &b[0x10100];
  // The pitch is 0x0385 = 901, and 32000 x 901 / 4096 / 16 samples gives 439.9 Hz.
  dsp[0x00] = 0x7F; dsp[0x01] = 0x7F; dsp[0x02] = 0x85; dsp[0x03] = 0x03;
  dsp[0x07] = 0x7F; dsp[0x0C] = 0x7F; dsp[0x1C] = 0x7F; dsp[0x5D] = 0x02; dsp[0x6C] = 0x20;
  if (xid6) {
    text(b, b.size(), "");
    Bytes tail = {'x', 'i', 'd', '6', 0, 0, 0, 0};
    // The block's length field is at offset 4 of the block, file offset 0x10204, and counts the
    // items without this header.
    put32(tail, 4, uint32_t(xid6->size()));
    tail.insert(tail.end(), xid6->begin(), xid6->end());
    b.insert(b.end(), tail.begin(), tail.end());
  }
  return b;
}

Bytes sub(uint8_t id, uint16_t len, const Bytes &data = {}) {
  // The length field has two uses: with data it is the byte count, and without data it carries the
  // value itself, as in sub(20, 1999). Padding to a multiple of four is left to the caller.
  Bytes s = {id, 0, uint8_t(len), uint8_t(len >> 8)};
  s.insert(s.end(), data.begin(), data.end());
  return s;
}
Bytes le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// One engine's entry points, so that the same test body can run on several engines. Tests tell the
// engines apart by the address of these constants, so a Row is passed by reference or pointer and
// not copied.
struct Row {
  int32_t (*prep)(qz_file *, uint8_t *);
  int32_t (*start)(uint8_t *, uint32_t);
  int32_t (*gen)(int16_t *, uint32_t);
  int32_t (*stop)();
  int32_t (*command)(int32_t, int32_t);
  int32_t (*fill_info)(engine_info *);
};
const Row kNsf = {nsf_prep, nsf_start, nsf_gen, nsf_stop, nsf_command, nsf_fill_info};
const Row kNsfe = {nsfe_prep, nsfe_start, nsfe_gen, nsfe_stop, nsfe_command, nsfe_fill_info};
const Row kGbs = {gbs_prep, gbs_start, gbs_gen, gbs_stop, gbs_command, gbs_fill_info};
const Row kSpc = {spc_prep, spc_start, spc_gen, spc_stop, spc_command, spc_fill_info};

// Plays bytes on a row for a while; keeps the bytes alive as the engines require.
struct Player {
  const Row &row;
  Bytes bytes;
  bool started = false;
  Player(const Row &r, Bytes b) : row(r), bytes(std::move(b)) {
    // The switches are global and an earlier test may have left a voice off, so each player begins
    // with all of them on.
    channel_enable_all();
    // A refusal by prep or by start leaves started false, and the destructor then does not call
    // stop.
    if (row.prep(nullptr, bytes.data()) == 1) started = row.start(bytes.data(), uint32_t(bytes.size())) == 1;
  }
  // The destructor body runs before the members are destroyed, so the engine is stopped while its
  // bytes still exist.
  ~Player() { if (started) row.stop(); }
  std::vector<int16_t> render(int buffers, bool *finished = nullptr) {
    std::vector<int16_t> out;
    // A buffer is 735 stereo frames, 1/60 second at 44100 Hz, so render(60) is one second.
    std::vector<int16_t> buf(735 * 2);
    for (int i = 0; i < buffers; i++) {
      // The flag is global and is cleared before each buffer. The caller's finished is set but
      // never reset here, so it has to start as false and then collects over several calls.
      song_finished = 0;
      EXPECT_EQ(row.gen(buf.data(), 735), 1);
      if (finished && song_finished) *finished = true;
      out.insert(out.end(), buf.begin(), buf.end());
    }
    return out;
  }
  engine_info info() {
    engine_info inf;
    // Zeroing makes rows the engine leaves alone read as empty strings.
    memset(&inf, 0, sizeof(inf));
    row.fill_info(&inf);
    return inf;
  }
};

std::vector<int16_t> tail(const std::vector<int16_t> &v, size_t frames) {
  // When v is shorter than the requested length the whole of it comes back, so the start never
  // falls before the beginning.
  return std::vector<int16_t>(v.end() - std::min(v.size(), frames * 2), v.end());
}

}  // namespace

TEST(Gme, NsfPlaysItsToneAndObeysItsSwitches) {
  Player p(kNsf, make_nsf(3));
  ASSERT_TRUE(p.started);
  auto audio = p.render(20);
  auto left = qztest::channel(tail(audio, 735 * 10), 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 440.4, 2.0);
  EXPECT_GT(qztest::rms(left), 500);

  // The library renders about 1500 frames ahead, so a switch is heard from the fourth buffer on.
  channel_enable[CHANNEL_NSF + 2] = 0;  // triangle: not the playing voice
  EXPECT_GT(qztest::rms(qztest::channel(tail(p.render(4), 735), 0)), 500);
  channel_enable[CHANNEL_NSF + 0] = 0;  // pulse 1
  EXPECT_LT(qztest::rms(qztest::channel(tail(p.render(4), 735), 0)), 5);
  channel_enable[CHANNEL_NSF + 0] = 1;
  EXPECT_GT(qztest::rms(qztest::channel(tail(p.render(4), 735), 0)), 500);
}

TEST(Gme, GbsPlaysItsToneAndObeysItsSwitches) {
  Player p(kGbs, make_gbs(2));
  ASSERT_TRUE(p.started);
  auto left = qztest::channel(tail(p.render(20), 735 * 10), 0);
  EXPECT_NEAR(qztest::pitch_hz(left), 439.8, 2.0);
  channel_enable[CHANNEL_GBS + 0] = 0;
  EXPECT_LT(qztest::rms(qztest::channel(tail(p.render(4), 735), 0)), 5);
  channel_enable[CHANNEL_GBS + 0] = 1;
  engine_info inf = p.info();
  EXPECT_STREQ(inf.value[2], "Square");
  EXPECT_STREQ(inf.label[8], "Stack: ");
  EXPECT_STREQ(inf.value[8], "0xFFFE");
}

TEST(Gme, SongCommandsOfTheFamily) {
  for (const Row *row : {&kNsf, &kGbs, &kNsfe}) {
    Player p(*row, row == &kNsf ? make_nsf(3) : row == &kGbs ? make_gbs(3) : make_nsfe());
    ASSERT_TRUE(p.started);
    // The highest song is the count minus one: 2 for the three-song files and 1 for the NSFE,
    // which has two tracks.
    int32_t max = row == &kNsfe ? 1 : 2;
    EXPECT_EQ(row->command(COMMAND_GET_MIN, 0), 0);
    EXPECT_EQ(row->command(COMMAND_GET_MAX, 0), max);
    EXPECT_EQ(row->command(COMMAND_HAS_PREV, 0), 0);
    EXPECT_EQ(row->command(COMMAND_HAS_NEXT, 0), 1);
    EXPECT_EQ(row->command(COMMAND_PREV, 0), 0);
    EXPECT_EQ(row->command(COMMAND_NEXT, 0), 1);
    EXPECT_EQ(row->command(COMMAND_HAS_PREV, 0), 1);
    EXPECT_EQ(row->command(COMMAND_JUMP, max + 1), 0);
    EXPECT_EQ(row->command(COMMAND_JUMP, -1), 0);
    EXPECT_EQ(row->command(COMMAND_JUMP, max), 1);
    EXPECT_EQ(row->command(COMMAND_HAS_NEXT, 0), 0);
    EXPECT_EQ(row->command(COMMAND_NEXT, 0), 0);
    EXPECT_EQ(row->command(COMMAND_RESTART, 0), 1);
    EXPECT_EQ(row->command(99, 0), 0);
    // The refused NEXT and the RESTART must both leave the last song selected, so the row reads
    // 3/3, or 2/2 for the NSFE.
    EXPECT_EQ(std::string(p.info().value[1]), std::to_string(max + 1) + "/" + std::to_string(max + 1));
  }
}

TEST(Gme, TrackCountZeroIsSafe) {
  Player p(kNsf, make_nsf(0));
  ASSERT_TRUE(p.started);
  // With a count of 0 the highest index is -1, so even a jump to song 0 is out of range. The file
  // still starts and renders, and its row says 1/0.
  EXPECT_EQ(nsf_command(COMMAND_GET_MAX, 0), -1);
  EXPECT_EQ(nsf_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(nsf_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(nsf_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(nsf_command(COMMAND_JUMP, 0), 0);
  EXPECT_STREQ(p.info().value[1], "1/0");
  p.render(3);
}

TEST(Gme, NsfInformationRows) {
  // A title of 32 characters fills its field with no terminator, and the artist's text follows
  // directly. A plain string read would go on into "Nobody".
  Player p(kNsf, make_nsf(3, false, std::string(32, 'T')));
  ASSERT_TRUE(p.started);
  engine_info inf = p.info();
  // The null entry marks the title row, which is compared after the loop. Row 0 is left out, hence
  // the r + 1.
  const char *expect[][2] = {{"Song: ", "1/3"}, {"Title: ", nullptr}, {"Artist: ", "Nobody"},
                             {"Copyright: ", "2026"}, {"Load: ", "0x8000"}, {"Init: ", "0x8000"},
                             {"Play: ", "0x8015"}};
  for (int r = 0; r < 7; r++) {
    EXPECT_STREQ(inf.label[r + 1], expect[r][0]);
    if (expect[r][1]) {
      EXPECT_STREQ(inf.value[r + 1], expect[r][1]);
    }
  }
  EXPECT_EQ(std::string(inf.value[2]), std::string(32, 'T')) << "a full title is shown whole, not overrun";
  EXPECT_EQ(inf.label[8][0], 0);
}

TEST(Gme, NsfeLabelsAddressesAndSignature) {
  Player p(kNsfe, make_nsfe());
  ASSERT_TRUE(p.started);
  engine_info inf = p.info();
  EXPECT_STREQ(inf.label[2], "Game: ");
  EXPECT_STREQ(inf.value[2], "The Game");
  EXPECT_STREQ(inf.value[3], "The Artist");
  EXPECT_STREQ(inf.value[5], "0x8000");
  EXPECT_STREQ(inf.value[7], "0x8015");
  ASSERT_EQ(nsfe_command(COMMAND_NEXT, 0), 1);
  inf = p.info();
  EXPECT_STREQ(inf.label[2], "Track Name: ");
  EXPECT_STREQ(inf.value[2], "Second");
  EXPECT_GT(qztest::rms(qztest::channel(tail(p.render(10), 735), 0)), 500);

}

// Chunk layouts the library cannot take are refused before it sees them, with one line.
TEST(Gme, NsfeChunksAreWalkedFirst) {
  Bytes good = make_nsfe();
  // Copies the signature and each chunk except the named one. Reading 16 bits of the length is
  // enough for the small chunks of make_nsfe.
  auto without = [&](const char *id) {
    Bytes b = {'N', 'S', 'F', 'E'};
    for (size_t at = 4; at + 8 <= good.size();) {
      uint32_t n = uint32_t(good[at]) | (uint32_t(good[at + 1]) << 8);
      if (memcmp(&good[at + 4], id, 4) != 0) b.insert(b.end(), good.begin() + long(at), good.begin() + long(at + 8 + n));
      at += 8 + n;
    }
    return b;
  };
  Bytes misspelt = good;
  // The signature, the INFO header and its data take 4 + 8 + 10 = 22 bytes, so DATA begins at 22
  // with its length, and its name is at 26.
  memcpy(&misspelt[4 + 8 + 10 + 4], "DATa", 4);
  Bytes too_long = good;
  put32(too_long, 4 + 8 + 10, 0x7FFFFFF0u);  // the DATA chunk's length
  // NEND has to go, or the walk would stop before it met the three stray bytes, which are too few
  // for an eight-byte header.
  Bytes cut_header = without("NEND");
  cut_header.insert(cut_header.end(), {1, 2, 3});
  struct Case { const char *what; Bytes bytes; const char *line; } cases[] = {
    {"no DATA chunk", without("DATA"), "QZ WARNING: NSFE: no DATA chunk; not played.\n"},
    {"a misspelt DATA chunk", misspelt, "QZ WARNING: NSFE: no DATA chunk; not played.\n"},
    {"no INFO chunk", make_nsfe(false), "QZ WARNING: NSFE: no INFO chunk; not played.\n"},
    {"a chunk past the end", too_long, "QZ WARNING: NSFE: a chunk runs past the end of the file; not played.\n"},
    {"a cut chunk header", cut_header,
     "QZ WARNING: NSFE: a chunk header runs past the end of the file; not played.\n"},
  };
  for (auto &c : cases) {
    testing::internal::CaptureStderr();
    {
      // The player lives in its own scope, so both its start and its end fall inside the capture,
      // and the comparison shows that the warning was the only output.
      Player p(kNsfe, c.bytes);
      EXPECT_FALSE(p.started) << c.what;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.what;
    engine_info inf;
    EXPECT_EQ(nsfe_fill_info(&inf), 0) << "no player after " << c.what;
  }
  Bytes after_end = good;
  // Walked as a chunk, these bytes would claim a length of 0xFFFFFFFF and have the file refused.
  after_end.insert(after_end.end(), {0xFF, 0xFF, 0xFF, 0xFF, 'D', 'A', 'T', 'A'});
  Player ok(kNsfe, after_end);
  EXPECT_TRUE(ok.started) << "the walk ends at NEND";
}

// Every page of each address the library takes from a header, played for a second in a
// child process: each is refused or plays; none kills the player.
TEST(Gme, HeaderAddressesOnEveryPageAreRefusedOrPlay) {
  struct Field { const Row *row; const char *name; size_t at; Bytes base; } fields[] = {
    {&kGbs, "GBS load", 6, make_gbs(1)},   {&kGbs, "GBS init", 8, make_gbs(1)},
    {&kGbs, "GBS play", 10, make_gbs(1)},  {&kGbs, "GBS stack", 12, make_gbs(1)},
    {&kNsf, "NSF load", 8, make_nsf(1)},   {&kNsf, "NSF init", 10, make_nsf(1)},
    {&kNsf, "NSF play", 12, make_nsf(1)},
    {&kNsfe, "NSFE load", 4 + 8 + 0, make_nsfe()}, {&kNsfe, "NSFE init", 4 + 8 + 2, make_nsfe()},
    {&kNsfe, "NSFE play", 4 + 8 + 4, make_nsfe()},
  };
  for (const Field &f : fields) {
    std::string crashed;
    int played = 0;
    constexpr int kBatch = 8;  // children at a time
    for (int first = 0; first < 256; first += kBatch) {
      pid_t pids[kBatch];
      for (int k = 0; k < kBatch; k++) {
        Bytes b = f.base;
        // The address is the middle of each page: page 0x40 gives 0x4080.
        put16(b, f.at, unsigned((first + k) << 8) | 0x80);
        pids[k] = fork();
        ASSERT_GE(pids[k], 0);
        if (pids[k] == 0) {
          // A program that hangs is killed by the alarm signal, so it counts as a crash and does
          // not block the test.
          alarm(60);
          int fd = open("/dev/null", O_WRONLY);
          dup2(fd, 2);
          Player p(*f.row, b);
          if (p.started) p.render(60);
          // The child leaves through _exit so that it neither returns into the test loop nor
          // flushes output buffers inherited from the parent. Status 0 means played and 2 means
          // refused.
          _exit(p.started ? 0 : 2);
        }
      }
      for (int k = 0; k < kBatch; k++) {
        int status = 0;
        // The children are collected in the order they were started, so first + k is again the
        // page that child tried.
        waitpid(pids[k], &status, 0);
        if (!WIFEXITED(status)) crashed += " " + std::to_string(first + k);
        else if (WEXITSTATUS(status) == 0) played++;
      }
    }
    EXPECT_EQ(crashed, "") << f.name << ": pages that crashed";
    // Without this an engine that refused every address would pass.
    EXPECT_GT(played, 0) << f.name;
  }
  // the reported file: init in high RAM
  Bytes gbs = make_gbs(1);
  put16(gbs, 8, 0xFF80);
  testing::internal::CaptureStderr();
  Player p(kGbs, gbs);
  EXPECT_FALSE(p.started);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "QZ WARNING: GBS: init address outside the ROM; not played.\n");
}

// A program that brings the library down (here init jumps into high RAM and runs on past
// 0xFFFF, which crashes it) only ends its own song: one warning, silence and the song's end,
// and the next file plays.
TEST(Gme, ProgramThatCrashesTheLibraryEndsInSilence) {
  Bytes gbs = make_gbs(1);
  // Cutting the file back to its header removes the tone program, so the jump becomes the first
  // code at 0x0400 and play's RET follows it at 0x0403.
  gbs.resize(112);
  gbs.insert(gbs.end(), {0xC3, 0x80, 0xFF, 0xC9});  // init: JP 0xFF80; play: RET
  put16(gbs, 8, 0x0400);
  put16(gbs, 10, 0x0403);
  testing::internal::CaptureStderr();
  {
    Player p(kGbs, gbs);
    ASSERT_TRUE(p.started);
    bool finished = false;
    auto audio = p.render(10, &finished);
    EXPECT_TRUE(finished);
    EXPECT_TRUE(qztest::is_silent(audio));
    EXPECT_EQ(gbs_command(COMMAND_RESTART, 0), 1);  // commands on the lost player do nothing
    // Further buffers must still report success, and the comparison of find and rfind below shows
    // that they add no second warning.
    p.render(2);
  }
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "QZ WARNING: GBS: the file's program stopped the emulation; the song ends here.\n";
  ASSERT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "one warning";
  Player good(kGbs, make_gbs(1));
  ASSERT_TRUE(good.started);
  bool finished = false;
  auto left = qztest::channel(tail(good.render(20, &finished), 735 * 10), 0);
  EXPECT_FALSE(finished);
  EXPECT_NEAR(qztest::pitch_hz(left), 439.8, 2.0);
}

TEST(Gme, NsfeIsRecognisedBySignatureAlone) {
  std::string dir = qztest::temp_dir();
  qztest::write_file(dir + "/noextension", make_nsfe());
  qz_init();
  ASSERT_EQ(qz_add_file((dir + "/noextension").c_str()), 1);
  ASSERT_EQ(qz_load_and_start(1), 1);
  engine_info inf;
  qz_get_info(&inf);
  EXPECT_STREQ(inf.value[0], "Nintendo NES Enhanced (.nsfe)");
  qz_unload();
}

TEST(Gme, BadInputLeavesNoPlayer) {
  Bytes nsf = make_nsf(1), gbs = make_gbs(1), spc = make_spc("0", "0");
  Bytes wrong = nsf;
  wrong[0] = 'X';
  // Most cases break one thing each. The SPC of 66047 bytes is one short of a full file, while the
  // all-zero one has the full length, so its signature has to be what refuses it.
  struct Case { const char *what; const Row *row; Bytes bytes; } cases[] = {
    {"100-byte NSF", &kNsf, Bytes(nsf.begin(), nsf.begin() + 100)},
    {"NSF with a wrong magic", &kNsf, wrong},
    {"GBS shorter than its header", &kGbs, Bytes(gbs.begin(), gbs.begin() + 50)},
    {"NSF data as a GBS", &kGbs, nsf},
    {"3-byte NSFE", &kNsfe, Bytes{'N', 'S', 'F'}},
    {"NSFE with no chunks", &kNsfe, Bytes{'N', 'S', 'F', 'E'}},
    {"SPC of 66047 bytes", &kSpc, Bytes(spc.begin(), spc.begin() + 66047)},
    {"SPC with a wrong signature", &kSpc, Bytes(66048, 0)},
  };
  for (auto &c : cases) {
    {
      Player p(*c.row, c.bytes);
      EXPECT_FALSE(p.started) << c.what;
      if (c.row == &kNsfe) {
        engine_info inf;
        EXPECT_EQ(nsfe_fill_info(&inf), 0) << "no player, no information";
      }
    }
    // A clean prep/start/stop cycle still works afterwards.
    Player good(kNsf, make_nsf(1));
    EXPECT_TRUE(good.started) << "after " << c.what;
  }
}

TEST(Gme, SpcTextsAndXid6) {
  Bytes x;
  auto add = [&](const Bytes &s) { x.insert(x.end(), s.begin(), s.end()); };
  add(sub(2, 5, {'G', 'a', 'm', 'e', '2', 0, 0, 0}));  // text padded to 8 bytes
  add(sub(20, 1999));
  add(sub(19, 3, {'P', 'u', 'b', 0}));
  add(sub(0x99, 0));  // unknown: reported, nothing skipped
  add(sub(48, 4, le(0)));
  add(sub(49, 4, le(3200000)));
  add(sub(53, 2));
  add(sub(51, 4, le(640000)));
  {
    Bytes file = make_spc("5", "1000", &x);
  // The capture covers just prep and start, where the tags are read. The unknown tag is printed in
  // hexadecimal, and the items after it must still be read correctly.
  testing::internal::CaptureStdout();
  Player p(kSpc, file);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(p.started);
  EXPECT_EQ(out, "ERROR: UNKNOWN ID666 TAG 99\n");
  engine_info inf = p.info();
  EXPECT_STREQ(inf.value[1], "Square Song");
  // The header of this file says "Test Game", so the xid6 text has to win over it.
  EXPECT_STREQ(inf.value[2], "Game2");
  EXPECT_STREQ(inf.value[3], "<unknown>");
  EXPECT_STREQ(inf.value[6], "Pub");
  EXPECT_STREQ(inf.value[7], "1999");
  EXPECT_STREQ(inf.label[8], "OST Title: ");
  EXPECT_STREQ(inf.value[8], "<unknown>");
  }

  // A block that claims more bytes than the file holds is cut at the end of the file.
  Bytes liar = make_spc("0", "0", &x);
  // This overwrites the length field of the xid6 block, four bytes after the 0x10200 bytes of the
  // plain file.
  put32(liar, 0x10204, 0x7FFFFFFF);
  Player q(kSpc, liar);
  EXPECT_TRUE(q.started);
}

TEST(Gme, SpcFadesOutThenEnds) {
  // One second of song, one second of fade: audio, half amplitude at the midpoint, then zeros.
  Player p(kSpc, make_spc("1", "1000"));
  ASSERT_TRUE(p.started);
  bool finished = false;
  auto audio = p.render(60, &finished);
  EXPECT_FALSE(finished);
  // Buffers 40 to 59 are the last third of a second before the fade, past the attack of the note,
  // and their peak is the reference for the fade.
  auto full = qztest::channel(std::vector<int16_t>(audio.begin() + 735 * 2 * 40, audio.end()), 0);
  double full_peak = qztest::peak_abs(full);
  EXPECT_GT(full_peak, 1000);
  auto fade = p.render(60, &finished);  // frames 44100 .. 88199
  // The fade covers 44100 frames, so its middle is frame 22050. The window of 800 frames around it
  // holds about eight periods, enough for a dependable peak, and a linear fade gives half the
  // reference there.
  auto mid = qztest::channel(std::vector<int16_t>(fade.begin() + 2 * (22050 - 400), fade.begin() + 2 * (22050 + 400)), 0);
  EXPECT_NEAR(qztest::peak_abs(mid) / full_peak, 0.5, 0.05);
  EXPECT_FALSE(finished);
  // These buffers start at frame 88200, exactly where song and fade end.
  auto after = p.render(2, &finished);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(qztest::is_silent(after));
  EXPECT_EQ(spc_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(spc_command(COMMAND_RESTART, 0), 1);
}

TEST(Gme, SpcMutesItsVoices) {
  Player p(kSpc, make_spc("0", "0"));
  ASSERT_TRUE(p.started);
  auto left = qztest::channel(tail(p.render(30), 735 * 10), 0);
  EXPECT_GT(qztest::rms(left), 500);
  EXPECT_NEAR(qztest::pitch_hz(left), 440.0, 3.0);
  channel_enable[CHANNEL_SPC] = 0;
  EXPECT_LT(qztest::rms(qztest::channel(tail(p.render(4), 735), 0)), 5);
  channel_enable[CHANNEL_SPC] = 1;
}

// The library must never end or silence a song by itself.
TEST(Gme, TracksPlayOnPastTheLibrarysOwnLimits) {
  Player p(kNsf, make_nsf(1, true));
  ASSERT_TRUE(p.started);
  auto audio = p.render(600);  // 10 s: the tone starts at frame 512 of the play routine
  // The tone comes after about 8.5 seconds, near buffer 512, so the first 400 buffers must be
  // silent. A player that ended the song on long silence would never reach it.
  EXPECT_LT(qztest::rms(qztest::channel(std::vector<int16_t>(audio.begin(), audio.begin() + 735 * 2 * 400), 0)), 5);
  EXPECT_GT(qztest::rms(qztest::channel(tail(audio, 735), 0)), 500);

  Player s(kSpc, make_spc("0", "0"));
  ASSERT_TRUE(s.started);
  bool finished = false;
  // 3700 buffers are about 61.7 seconds. Both times in this file are zero, which means no end, so
  // neither a fade nor the finish flag may appear.
  auto spc = s.render(3700, &finished);  // past 60 s
  EXPECT_FALSE(finished);
  EXPECT_GT(qztest::rms(qztest::channel(tail(spc, 735), 0)), 500);
}

TEST(Gme, RealGbsFilePlays) {
  std::string dir = qztest::temp_dir();
  // The file comes from the package archive, so without network access or the package tools the
  // test is skipped instead of failing.
  if (qztest::run("cd " + dir + " && timeout 120 apt-get download gbsplay >/dev/null 2>&1 && "
                  "dpkg-deb -x gbsplay_*.deb x >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "gbsplay package not reachable";
  Bytes gbs = qztest::read_file(dir + "/x/usr/share/doc/gbsplay/examples/nightmode.gbs");
  // The package may hold the example plain or compressed, and both forms are tried.
  if (gbs.empty()) {
    std::string gz = dir + "/x/usr/share/doc/gbsplay/examples/nightmode.gbs.gz";
    if (qztest::run("gunzip -k '" + gz + "' 2>/dev/null") == 0)
      gbs = qztest::read_file(dir + "/x/usr/share/doc/gbsplay/examples/nightmode.gbs");
  }
  if (gbs.empty()) GTEST_SKIP() << "example file not in the package";
  Player p(kGbs, gbs);
  ASSERT_TRUE(p.started);
  EXPECT_EQ(gbs_command(COMMAND_GET_MAX, 0), int32_t(gbs[4]) - 1);
  EXPECT_STREQ(p.info().value[2], "Nightmode");
  EXPECT_GT(qztest::rms(qztest::channel(p.render(300), 0)), 100);
}

// The engines' output through the core equals the library rendered directly, sample for sample.
TEST(Gme, CoreRenderEqualsTheLibraryDirectly) {
  struct Case { std::string path; Bytes bytes; } cases[] = {
    {QZ_SHARED_DIR "/fixtures/nsf/db_apu.nsf", {}},
    {QZ_SHARED_DIR "/fixtures/nsf/nsf_init_y.nsf", {}},
    {"", make_gbs(2)},
  };
  std::string dir = qztest::temp_dir();
  for (auto &c : cases) {
    if (c.bytes.empty()) {
      QZ_NEED_FIXTURE(c.path);
      c.bytes = qztest::read_file(c.path);
    }
    ASSERT_FALSE(c.bytes.empty()) << c.path;
    bool is_gbs = c.bytes[0] == 'G';
    std::string file = dir + (is_gbs ? "/t.gbs" : "/t.nsf");
    qztest::write_file(file, c.bytes);
    qz_init();
    ASSERT_EQ(qz_add_file(file.c_str()), 1);
    ASSERT_EQ(qz_load_and_start(1), 1);
    qz_set_command(COMMAND_JUMP, 0);
    Music_Emu *emu = gme_new_emu(is_gbs ? gme_gbs_type : gme_nsf_type, 44100);
    // Both settings come before gme_start_track, because the library otherwise skips silence at
    // the start of a track and the two streams would be out of step from the first buffer.
    gme_set_autoload_playback_limit(emu, 0);
    gme_ignore_silence(emu, 1);
    ASSERT_EQ(gme_load_data(emu, c.bytes.data(), long(c.bytes.size())), nullptr);
    gme_start_track(emu, 0);
    std::vector<int16_t> ours(735 * 2), theirs(735 * 2);
    bool sound = false;
    for (int i = 0; i < 180; i++) {
      qz_render(ours.data(), 735);
      // The library counts single samples and qz_render counts frames, hence the factor of two.
      gme_play(emu, 735 * 2, theirs.data());
      ASSERT_EQ(ours, theirs) << c.path << " buffer " << i;
      // Two silent streams would also be equal, so at least one buffer has to contain sound.
      sound = sound || !qztest::is_silent(ours);
    }
    EXPECT_TRUE(sound) << c.path;
    gme_delete(emu);
    qz_unload();
    unlink(file.c_str());
  }
}
