// The AdLib player framework: seeking, the stream set-up and the player list.
#include "eng_adlib/player.h"
#include "eng_adlib/imf.h"
#include "eng_adlib/mid.h"
#include "eng_adlib/rol.h"
#include <libbinio/binio.h>

// Reaches a time in a song by replaying it from the start, prepares memory streams, and finds the
// player for a song by letting the list entries try to load it in turn.
void CPlayer::seek_ms(uint32_t ms) {
  restart_song(-1);
  if (ms == 0) return;
  float pos = 0.0f;
  for (;;) {
    if (!play_tick()) break;
    // The rate is asked for again after each tick, as a tempo event may have changed it. At a
    // steady 50 Hz a seek to 30 ms plays two ticks and stops at 40.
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

// The caller owns the returned player. One that refuses the bytes is deleted before the next is
// tried, and null means that none took them.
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
