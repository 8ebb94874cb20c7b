// Saturn music: the song code shared by the one-image PSF-family engines (timing, fade,
// ripper, bounded image copies) and the SSF engine played through the core with SSF and
// MINISSF files built here (68000 code assembled at test time).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "tavolen_song.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A tag record with the given length and fade texts, owned by the song.
void set_times(tavolen_song *song, const char *length, const char *fade) {
  tavolen_song_release(song);
  song->tags = static_cast<tavolen_tags *>(std::calloc(1, sizeof(tavolen_tags)));
  std::snprintf(song->tags->length, 256, "%s", length);
  std::snprintf(song->tags->fade, 256, "%s", fade);
}

TEST(TavolenSong, EndAndFadeFramesInSixtyFourBits) {
  struct Case {
    const char *length, *fade;
    uint32_t end, fade_end;
  } cases[] = {
      {"1", "1", 44100, 88200},
      {"10", "2", 441000, 529200},
      {"1", "n/a", 44100, 44100},
      {"n/a", "5", 0xFFFFFFFF, 0xFFFFFFFF},     // no length: endless
      {"0", "5", 0xFFFFFFFF, 0xFFFFFFFF},
      {"2:42:19.155", "0", 429496735, 429496735},  // 9,739,155 ms; 32-bit products end at 5
      {"1000:00:00", "10", 0xFFFFFFFE, 0xFFFFFFFE},  // saturated below the endless mark
      {"2000000:00:00", "0", 0xFFFFFFFF, 0xFFFFFFFF},  // past 0xFFFFFFFF ms: endless
  };
  for (const Case &c : cases) {
    tavolen_song song;
    set_times(&song, c.length, c.fade);
    song.position = 1234;
    tavolen_song_timing(&song);
    EXPECT_EQ(song.end_frame, c.end) << c.length;
    EXPECT_EQ(song.fade_end_frame, c.fade_end) << c.length;
    EXPECT_EQ(song.position, 0u);
    tavolen_song_release(&song);
    EXPECT_EQ(song.tags, nullptr);
  }
}

// Fades `frames` frames of a constant level starting at position pos; returns the left
// samples and leaves song_finished as the fade set it.
std::vector<int16_t> fade_run(tavolen_song *song, uint32_t pos, uint32_t frames, int16_t level) {
  song->position = pos;
  std::vector<int16_t> l(frames, level), r(frames, level), out(2 * frames), left;
  song_finished = 0;
  tavolen_song_fade(song, l.data(), r.data(), out.data(), frames);
  for (uint32_t i = 0; i < frames; i++) {
    EXPECT_EQ(out[2 * i + 1], out[2 * i]) << i;  // both sides get the same gain
    left.push_back(out[2 * i]);
  }
  return left;
}

TEST(TavolenSong, LinearFadeAndTheEnd) {
  tavolen_song song;
  set_times(&song, "1", "1");
  tavolen_song_timing(&song);
  // Full level up to the end frame, half at 66,150, silence and the end from 88,200.
  EXPECT_EQ(fade_run(&song, 44099, 2, 8192), (std::vector<int16_t>{8192, 8192}));
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(fade_run(&song, 66150, 1, 8192)[0], 4096);
  EXPECT_EQ(fade_run(&song, 66150, 1, -8192)[0], -4096);  // sign kept
  EXPECT_EQ(fade_run(&song, 66150, 1, -3)[0], -2);        // an arithmetic shift
  EXPECT_EQ(song_finished, 0);
  EXPECT_EQ(fade_run(&song, 88199, 3, 8192), (std::vector<int16_t>{32, 0, 0}));
  EXPECT_EQ(song_finished, 1);
  EXPECT_EQ(song.position, 88200u);  // an ended song's position stays

  // A fade over 400 s: the gain's product needs 64 bits (it would jump back to full level).
  song.end_frame = 1000;
  song.fade_end_frame = 1000 + 400 * 44100;
  EXPECT_EQ(fade_run(&song, 1000 + 390 * 44100, 1, 10000)[0], 10000 * 7 >> 8);
  EXPECT_EQ(song_finished, 0);

  // An endless song's position stops short of the endless mark and never ends.
  song.end_frame = song.fade_end_frame = 0xFFFFFFFF;
  EXPECT_EQ(fade_run(&song, 0xFFFFFFFC, 5, 777), std::vector<int16_t>(5, 777));
  EXPECT_EQ(song.position, 0xFFFFFFFEu);
  EXPECT_EQ(song_finished, 0);
  tavolen_song_release(&song);
}

TEST(TavolenSong, GenInPiecesAndNothingForZeroFrames) {
  static uint32_t calls, largest, total;
  calls = largest = total = 0;
  auto render = [](int16_t *l, int16_t *r, uint32_t n) {
    calls++;
    total += n;
    if (n > largest) largest = n;
    for (uint32_t i = 0; i < n; i++) l[i] = r[i] = 5;
  };
  tavolen_song song;
  std::vector<int16_t> buf(2 * 4000, -1);
  EXPECT_EQ(tavolen_song_gen(&song, buf.data(), 0, render), 1);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(tavolen_song_gen(&song, buf.data(), 4000, render), 1);
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(largest, kTavolenSongPiece);
  EXPECT_EQ(total, 4000u);
  EXPECT_EQ(buf.back(), 5);
  EXPECT_EQ(song.position, 4000u);
}

TEST(TavolenSong, RipperIsTheLastPsfbyOrSsfby) {
  struct Case {
    std::vector<std::pair<const char *, const char *>> lines;
    std::string ripper;
  };
  static const std::string long_name(300, 'r');
  const Case cases[] = {
      {{}, "n/a"},
      {{{"psfby", "A"}}, "A"},
      {{{"SSFby", "A"}, {"other", "x"}, {"PsFbY", "B"}}, "B"},
      {{{"psfby", "A"}, {"ssfBY", "C"}}, "C"},
      {{{"dsfby", "D"}, {"qsfby", "Q"}}, "n/a"},
      {{{"psfby", long_name.c_str()}}, std::string(255, 'r')},
  };
  for (const Case &c : cases) {
    tavolen_tags tags{};
    for (size_t i = 0; i < c.lines.size(); i++) {
      std::snprintf(tags.other_names[i], 256, "%s", c.lines[i].first);
      std::memset(tags.other_values[i], 0, 256);
      std::strncpy(tags.other_values[i], c.lines[i].second, 255);
    }
    char ripper[256];
    tavolen_song_find_ripper(&tags, ripper);
    EXPECT_EQ(std::string(ripper), c.ripper);
  }
}

TEST(TavolenSong, ImageCopiesStayInsideTheRam) {
  struct Case {
    Bytes program;
    uint32_t address;  // where the copy should land, or kNone
    size_t copied;
  };
  constexpr uint32_t kNone = 0xFFFFFFFF;
  const Case cases[] = {
      {{0x10, 0, 0}, kNone, 0},                    // under 4 bytes
      {{0x10, 0, 0, 0}, kNone, 0},                 // an address and no bytes
      {{0x10, 0, 0, 0, 1, 2, 3}, 0x10, 3},
      {{0x00, 1, 0, 0, 1, 2}, kNone, 0},           // at the end of the 256-byte RAM
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, kNone, 0},     // far past it
      {{0xFE, 0, 0, 0, 1, 2, 3, 4}, 0xFE, 2},      // cut at the end
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> ram(256 + 16, 0xEE);
    tavolen_place_image(ram.data(), 256, c.program.data(), c.program.size());
    for (size_t i = 0; i < ram.size(); i++) {
      const bool inside = c.address != kNone && i >= c.address && i < c.address + c.copied;
      EXPECT_EQ(ram[i], inside ? c.program[4 + i - c.address] : 0xEE) << i;
    }
  }
}

}  // namespace
