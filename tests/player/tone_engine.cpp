// The ".tone" test engine and the table that carries it.
#include "tone_engine.h"
#include "core/engine.h"
#include "core/qz.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Synthesises sine-wave songs from a one-line text file and offers this as an extra row in the
// engine table. tone_start parses the text into the variables below, tone_gen advances played and
// phase as it fills buffers, and tone_command switches songs through restart. The mutex covers the
// command log alone.
double base_hz = 0;
std::string comment;   // raw bytes after the numbers, shown as they are
uint64_t song_samples = 0;
int32_t songs = 0;
int32_t song = 0;
uint64_t played = 0;
double phase = 0;
std::mutex log_lock;
std::vector<std::pair<int32_t, int32_t>> command_log;

// Does not check k; callers pass a song within range.
void restart(int32_t k) {
  song = k;
  played = 0;
  phase = 0;
}

int32_t tone_prep(qz_file *, uint8_t *) { return 1; }

int32_t tone_start(uint8_t *bytes, uint32_t length) {
  std::string text(reinterpret_cast<const char *>(bytes), length);
  double hz = 0, ms = 0;
  int n = 0, used = 0;
  // %n is not counted in sscanf's result, hence 3. It stores where the numbers end, so the comment
  // can start there. A bad file returns before any state changes.
  if (sscanf(text.c_str(), "TONE %lf %lf %d%n", &hz, &ms, &n, &used) != 3 || hz <= 0 || ms <= 0 || n <= 0) {
    printf("TONE: bad file\n");
    return 0;
  }
  base_hz = hz;
  comment = text.substr(size_t(used));
  while (!comment.empty() && (comment.front() == ' ')) comment.erase(0, 1);
  while (!comment.empty() && (comment.back() == '\n' || comment.back() == '\r')) comment.pop_back();
  // 44.1 frames per millisecond: 1000 ms gives 44100.
  song_samples = uint64_t(ms * 44.1);
  songs = n;
  restart(0);
  return 1;
}

int32_t tone_gen(int16_t *buffer, uint32_t frames) {
  double hz = base_hz * (song + 1);
  for (uint32_t i = 0; i < frames; i++) {
    int16_t s = 0;
    if (played < song_samples) {
      s = int16_t(std::lround(16383.0 * std::sin(phase)));
      phase += 2 * M_PI * hz / 44100.0;
      // Phase carries over between calls, so the wave has no jump at buffer edges.
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
      played++;
    }
    buffer[2 * i] = buffer[2 * i + 1] = s;
  }
  // Set in the call that plays the last sample: with 1000 samples and 735-frame buffers, the
  // second call writes 265 samples, then silence.
  if (played >= song_samples) song_finished = 1;
  return 1;
}

int32_t tone_stop() {
  base_hz = 0;
  songs = 0;
  return 1;
}

int32_t tone_command(int32_t cmd, int32_t param) {
  {
    std::lock_guard<std::mutex> g(log_lock);
    command_log.emplace_back(cmd, param);
  }
  switch (cmd) {
    // At the first or last song the command still returns 1 and playback continues undisturbed.
    case COMMAND_PREV: if (song > 0) restart(song - 1); return 1;
    case COMMAND_NEXT: if (song + 1 < songs) restart(song + 1); return 1;
    case COMMAND_RESTART: restart(song); return 1;
    case COMMAND_HAS_PREV: return song > 0;
    case COMMAND_HAS_NEXT: return song + 1 < songs;
    case COMMAND_GET_MIN: return 0;
    case COMMAND_GET_MAX: return songs - 1;
    case COMMAND_JUMP: if (param >= 0 && param < songs) restart(param); return 1;
  }
  return 0;
}

int32_t tone_fill_info(engine_info *info) {
  strcpy(info->label[1], "Title:");
  snprintf(info->value[1], sizeof(info->value[1]), "Tone %g Hz", base_hz);
  strcpy(info->label[2], "Song:");
  snprintf(info->value[2], sizeof(info->value[2]), "%d of %d", song + 1, songs);
  if (!comment.empty()) {
    strcpy(info->label[3], "Comment:");
    snprintf(info->value[3], sizeof(info->value[3]), "%s", comment.c_str());
  }
  return 1;
}

// Kept at file scope because tone_install hands out a pointer to its elements.
std::vector<engine_entry> rows;

}  // namespace

void tone_install() {
  // Starting afresh keeps repeated installs from adding the tone row twice. The copy stops before
  // the type 0 end row, so a new one is appended last.
  rows.clear();
  for (int i = 0; engine_table_rows[i].type != 0; i++) rows.push_back(engine_table_rows[i]);
  rows.push_back({100, engine_sig('T', 'O', 'N', 'E'), "Test tone (.tone)", ".tone", nullptr, tone_prep,
                  tone_start, tone_gen, tone_stop, tone_command, 60, tone_fill_info});
  rows.push_back(engine_entry{});
  engine_set_table(rows.data());
}

std::vector<std::pair<int32_t, int32_t>> tone_command_log() {
  std::lock_guard<std::mutex> g(log_lock);
  return command_log;
}
void tone_reset_log() {
  std::lock_guard<std::mutex> g(log_lock);
  command_log.clear();
}
int32_t tone_song() { return song; }
double tone_hz() { return base_hz * (song + 1); }
