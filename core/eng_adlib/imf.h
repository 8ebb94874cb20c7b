// Apogee IMF register streams: (register, value, delay) events at 700 ticks per second.
#pragma once
#include "eng_adlib/player.h"
#include <vector>

class CimfPlayer : public CPlayer {
 public:
  explicit CimfPlayer(Copl *newopl) : CPlayer(newopl) {}
  ~CimfPlayer() override {}

  bool load_song(const uint8_t *bytes, uint32_t size) override;
  bool play_tick() override;
  void restart_song(int subsong) override;
  float refresh_rate() override { return timer; }
  bool stalled() override { return no_delay; }
  std::string type_name() override { return "IMF File Format"; }
  std::string title_text() override;
  std::string description_text() override { return footer; }

 private:
  struct Sdata {
    uint8_t reg, val;
    uint16_t time;
  };
  // The events the file holds; a count beyond them stands for all-zero events.
  std::vector<Sdata> data;
  uint64_t size = 0;  // event count, present or not
  uint64_t pos = 0;
  uint16_t del = 0;
  bool songend = false;
  bool no_delay = false;  // a whole pass ran in one tick: there is nothing to wait for
  float rate = 700.0f;
  float timer = 700.0f;
  std::string footer;
  std::string track_name, remarks;
};
