// Atari 8-bit SAP engine: a text header and the load blocks of a 6502 replay routine, run
// on emulated PAL scanlines with one POKEY (mono) or two (stereo: POKEY 1 left, 2 right).
#pragma once
#include <cstdint>
#include "engine.h"

ENGINE_FUNCTIONS(sap);

// What the header said (-1: absent).
struct sap_info {
  int32_t songs;
  int32_t default_song;
  int32_t music;
  int32_t init;
  int32_t player;
  int32_t time;  // seconds, 0 unspecified
  int32_t stereo;
};

// Renders the POKEYs at the end of every scanline and steps every instruction's cycles
// through the line position (default false: the lines up to the next POKEY write or frame
// step are rendered in one run, and cycles short of WSYNC's position and the line end are
// taken at once, with the same samples); for tests.
extern bool sap_lines_one_by_one;

// Parses a file and runs the default song's set-up; nullptr when it is not playable.
const sap_info *sap_parse(const uint8_t *data, uint32_t length);
