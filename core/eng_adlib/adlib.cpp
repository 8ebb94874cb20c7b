// The AdLib engine: one YM3812 chip object, one player, ticks at the player's rate.
#include "eng_adlib/adlib.h"
#include "eng_adlib/imf.h"
#include "eng_adlib/mid.h"
#include "eng_adlib/player.h"
#include "eng_adlib/rol.h"
#include "engine.h"
#include "sound/ym3812/ym3812.h"
#include "mix/trk_mix.h"
#include <cmath>
#include <cstring>

namespace {

struct State {
  CPlayer *player;
  CEmuopl *opl;
  trk::clock clock;  // left: samples to the next tick
  float tick_rate;
};

State S;

// Ticks per second as the countdown uses them: NaN, infinities and rates below 1 count
// as 1.0.
float usable_rate(float r) {
  if (!(r >= 1.0f) || std::isinf(r)) return 1.0f;
  return r;
}

int32_t samples_per_tick(float r) {
  if (r > float(QZ_RATE)) return 1;  // more than one tick per sample
  int32_t n = int32_t(QZ_RATE) / int32_t(r);
  return n < 1 ? 1 : n;
}

void run_tick() {
  S.player->play_tick();
  S.tick_rate = usable_rate(S.player->refresh_rate());
  S.clock.per_tick = samples_per_tick(S.tick_rate);
}

void release_all() {
  delete S.player;
  S.player = nullptr;
  delete S.opl;
  S.opl = nullptr;
}
}  // namespace

int32_t adlib_prep(qz_file *, uint8_t *) { return 1; }

int32_t adlib_start(uint8_t *bytes, uint32_t length) {
  release_all();
  S.opl = new CEmuopl(int(QZ_RATE), true, true);
  S.player = adlib_player_factory(bytes, length, S.opl, adlib_player_list);
  if (!S.player) {
    release_all();  // the core calls no stop after a failed start
    return 0;
  }
  S.tick_rate = S.player->refresh_rate();
  S.clock = trk::clock();
  S.clock.left = 1;  // the first tick runs right after the first sample
  return 1;
}

int32_t adlib_gen(int16_t *buffer, uint32_t frames) {
  if (!S.player) {
    memset(buffer, 0, size_t(frames) * 4);
    return 1;
  }
  trk::render_mono(buffer, frames, S.clock, 2, [](int16_t *b, int n) { ym3812_update(0, b, n); },
                   run_tick);
  if (S.player->stalled()) song_finished = 1;
  return 1;
}

int32_t adlib_stop() {
  release_all();
  return 1;
}

int32_t adlib_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !S.player) return 0;
  S.player->seek_ms(0);
  return 1;
}

int32_t adlib_fill_info(engine_info *info) {
  if (!S.player) return 1;
  engine_info_row(info, 1, "Type: ", "%.32s", S.player->type_name().c_str());
  engine_info_row(info, 2, "Title: ", "%.32s", S.player->title_text().c_str());
  engine_info_row(info, 3, "Author: ", "%.32s", S.player->author_text().c_str());
  return 1;
}
