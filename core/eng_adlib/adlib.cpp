// The AdLib engine: one YM3812 chip object, one player, a tick countdown per sample.
#include "eng_adlib/adlib.h"
#include "eng_adlib/imf.h"
#include "eng_adlib/mid.h"
#include "eng_adlib/player.h"
#include "eng_adlib/rol.h"
#include "engine.h"
#include "sound/ym3812/ym3812.h"
#include <libbinio/binio.h>
#include <cmath>
#include <cstdio>
#include <vector>

// ---- chip object -------------------------------------------------------------------

CEmuopl::CEmuopl(int rate, bool use16, bool st) : use16bit(use16), stereo(st), chip(0) {
  ym3812_create(2, 3579545, rate);  // when chips already exist, chip 0 is used as it is
}

CEmuopl::~CEmuopl() { ym3812_destroy(); }

void CEmuopl::write_reg(int reg, int value) {
  ym3812_write(chip, 0, reg);
  ym3812_write(chip, 1, value);
}

void CEmuopl::reset() { ym3812_reset(chip); }

void CEmuopl::render(int16_t *buffer, int samples) {
  if (samples <= 0 || !buffer) return;
  auto spread = [](int16_t *b, int n) {
    for (int k = n - 1; k >= 0; k--) {
      int16_t s = b[k];
      b[2 * k] = s;
      b[2 * k + 1] = s;
    }
  };
  if (use16bit) {
    ym3812_update(chip, buffer, samples);
    if (stereo) spread(buffer, samples);
    return;
  }
  int values = stereo ? samples * 2 : samples;
  std::vector<int16_t> tmp(static_cast<size_t>(values));
  ym3812_update(chip, tmp.data(), samples);
  if (stereo) spread(tmp.data(), samples);
  uint8_t *out = reinterpret_cast<uint8_t *>(buffer);
  for (int k = 0; k < values; k++) out[k] = uint8_t((uint16_t(tmp[k]) >> 8) ^ 0x80);
}

// ---- player framework --------------------------------------------------------------

void CPlayer::seek_ms(uint32_t ms) {
  restart_song(-1);
  if (ms == 0) return;
  float pos = 0.0f;
  for (;;) {
    if (!play_tick()) break;
    pos += 1000.0f / refresh_rate();
    if (!(pos < float(ms))) break;
  }
}

void adlib_stream_setup(binio &stream) {
  stream.setFlag(binio::BigEndian, false);
  stream.setFlag(binio::FloatIEEE, true);
}

static CPlayer *make_mid(Copl *opl) { return new CmidPlayer(opl); }
static CPlayer *make_rol(Copl *opl) { return new CrolPlayer(opl); }
static CPlayer *make_imf(Copl *opl) { return new CimfPlayer(opl); }

const adlib_player_entry adlib_player_list[] = {
    {make_mid, "MIDI", ".mid\0", 6},
    {make_rol, "Adlib Visual Composer", ".rol\0", 6},
    {make_imf, "Apogee IMF", ".imf\0", 6},
    {nullptr, nullptr, nullptr, 0},
};

CPlayer *adlib_player_factory(const uint8_t *bytes, uint32_t size, Copl *opl,
                              const adlib_player_entry *list) {
  for (const adlib_player_entry *e = list; e && e->factory; e++) {
    CPlayer *p = e->factory(opl);
    if (!p) continue;
    if (p->load_song(bytes, size)) return p;
    delete p;
  }
  return nullptr;
}

// ---- engine ------------------------------------------------------------------------

namespace {
constexpr uint32_t ADLIB_RATE = 44100;
constexpr uint32_t ADLIB_BUFFER = 1476;

CPlayer *adlib_player;
CEmuopl *adlib_opl;
int32_t adlib_countdown;
float adlib_tick_rate;
int16_t adlib_mono[ADLIB_BUFFER];

// Ticks per second as the countdown uses them: NaN, infinities and rates below 1 count
// as 1.0.
float usable_rate(float r) {
  if (!(r >= 1.0f) || std::isinf(r)) return 1.0f;
  return r;
}

int32_t samples_per_tick(float r) {
  if (r > float(ADLIB_RATE)) return 1;  // more than one tick per sample
  int32_t n = int32_t(ADLIB_RATE) / int32_t(r);
  return n < 1 ? 1 : n;
}

void run_tick() {
  adlib_player->play_tick();
  adlib_tick_rate = usable_rate(adlib_player->refresh_rate());
  adlib_countdown = samples_per_tick(adlib_tick_rate);
}

void release_all() {
  delete adlib_player;
  adlib_player = nullptr;
  delete adlib_opl;
  adlib_opl = nullptr;
}
}  // namespace

int32_t adlib_prep(qz_file *, uint8_t *) { return 1; }

int32_t adlib_start(uint8_t *bytes, uint32_t length) {
  release_all();
  adlib_opl = new CEmuopl(int(ADLIB_RATE), true, true);
  adlib_player = adlib_player_factory(bytes, length, adlib_opl, adlib_player_list);
  if (!adlib_player) {
    release_all();  // the core calls no stop after a failed start
    return 0;
  }
  adlib_tick_rate = adlib_player->refresh_rate();
  adlib_countdown = 1;  // the first tick runs right after the first sample
  return 1;
}

int32_t adlib_gen(int16_t *buffer, uint32_t frames) {
  uint32_t done = 0;
  while (done < frames) {
    uint32_t n = frames - done;
    if (n > ADLIB_BUFFER) n = ADLIB_BUFFER;
    if (!adlib_player) {
      for (uint32_t i = 0; i < n * 2; i++) buffer[done * 2 + i] = 0;
      done += n;
      continue;
    }
    // The chip runs sample by sample between ticks; a tick's writes affect the samples
    // after the one on which it fell.
    uint32_t i = 0;
    while (i < n) {
      uint32_t run = n - i;
      if (adlib_countdown > 0 && uint32_t(adlib_countdown) < run) run = uint32_t(adlib_countdown);
      if (adlib_countdown <= 0) run = 1;
      ym3812_update(0, adlib_mono + i, int(run));
      i += run;
      adlib_countdown -= int32_t(run);
      if (adlib_countdown <= 0) run_tick();
    }
    for (uint32_t k = 0; k < n; k++) {
      int32_t s = int32_t(adlib_mono[k]) * 2;
      int16_t v = int16_t(s > 32767 ? 32767 : s < -32768 ? -32768 : s);
      buffer[(done + k) * 2] = v;
      buffer[(done + k) * 2 + 1] = v;
    }
    done += n;
  }
  if (adlib_player && adlib_player->stalled()) song_finished = 1;
  return 1;
}

int32_t adlib_stop() {
  release_all();
  return 1;
}

int32_t adlib_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !adlib_player) return 0;
  adlib_player->seek_ms(0);
  return 1;
}

int32_t adlib_fill_info(engine_info *info) {
  if (!adlib_player) return 1;
  snprintf(info->label[1], sizeof info->label[1], "Type: ");
  snprintf(info->value[1], sizeof info->value[1], "%.32s", adlib_player->type_name().c_str());
  snprintf(info->label[2], sizeof info->label[2], "Title: ");
  snprintf(info->value[2], sizeof info->value[2], "%.32s", adlib_player->title_text().c_str());
  snprintf(info->label[3], sizeof info->label[3], "Author: ");
  snprintf(info->value[3], sizeof info->value[3], "%.32s", adlib_player->author_text().c_str());
  return 1;
}
