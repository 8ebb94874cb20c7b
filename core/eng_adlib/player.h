// The AdLib player framework: the player base class, the player list and its factory.
#pragma once
#include "eng_adlib/opl.h"
#include <cstdint>
#include <string>

class binio;

class CPlayer {
 public:
  explicit CPlayer(Copl *newopl) : opl(newopl) {}
  virtual ~CPlayer() {}

  // Parses the song and leaves it rewound; false when the bytes are not this format.
  virtual bool load_song(const uint8_t *bytes, uint32_t size) = 0;
  // One timer tick of register writes; false once the song has ended.
  virtual bool play_tick() = 0;
  // Rewinds to the start of a subsong (-1: the current one).
  virtual void restart_song(int subsong) = 0;
  // Ticks per second.
  virtual float refresh_rate() = 0;
  // True when the song can go no further and is over for good (until a restart).
  virtual bool stalled() { return false; }
  virtual std::string type_name() = 0;
  virtual std::string title_text() { return std::string(); }
  virtual std::string author_text() { return std::string(); }
  virtual std::string description_text() { return std::string(); }
  virtual unsigned pattern_count() { return 0; }
  virtual unsigned current_pattern() { return 0; }
  virtual unsigned order_count() { return 0; }
  virtual unsigned current_order() { return 0; }
  virtual unsigned current_row() { return 0; }
  virtual unsigned current_speed() { return 0; }
  virtual unsigned subsong_count() { return 1; }
  virtual unsigned instrument_count() { return 0; }
  virtual std::string instrument_name(unsigned n) { (void)n; return std::string(); }

  // Restarts, then plays ticks (with all their register writes) up to ms milliseconds.
  void seek_ms(uint32_t ms);

 protected:
  Copl *opl;
};

struct adlib_player_entry {
  CPlayer *(*factory)(Copl *opl);
  const char *type_name;
  const char *extensions;  // NUL-separated names ended by an empty name
  uint32_t extensions_length;
};

// MIDI, ROL, IMF, then a row without factory.
extern const adlib_player_entry adlib_player_list[];

// Offers the bytes to each player of the list in order; the first that loads them wins.
CPlayer *adlib_player_factory(const uint8_t *bytes, uint32_t size, Copl *opl,
                              const adlib_player_entry *list);

// Memory streams of the players read little-endian integers and IEEE floats.
void adlib_stream_setup(binio &stream);
