// VTX engine: AY-3-8912 / YM2149 register dumps, one frame of the 14 sound registers per
// 1/50 s, packed with "-lh5-". No processor runs: each gen call plays one frame.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(vtx);

constexpr int kVtxTextSize = 255;
constexpr int kVtxRegisters = 14;

// One loaded dump.
struct vtx_song {
  const char *chip;  // "ay" or "ym"
  uint8_t stereo;    // pan preset 0-6
  uint16_t loop;     // loop frame (not used: songs play once)
  int32_t clock;     // chip clock in Hz, as the file gives it
  uint8_t frequency; // player frequency in frames per second
  uint16_t year;     // 0 in "AY"/"YM" dumps, which have none
  char title[kVtxTextSize], author[kVtxTextSize], from[kVtxTextSize],
      tracker[kVtxTextSize], comment[kVtxTextSize];
  uint8_t *regdata;     // unpacked register planes (owned)
  int32_t size;         // unpacked size in bytes
  const uint8_t *file;  // the bytes given to start (not owned)
  int32_t pos;          // next header byte to read
  int32_t length;       // file length
  int32_t frame;        // next frame to play
};

// Reads the header and the texts ("ay"/"ym": 16 bytes and five texts; "AY"/"YM": 14 bytes,
// no year, title and author); 1, or 0 with one line on standard error.
int32_t vtx_read_header(vtx_song *song, const uint8_t *bytes, int32_t length);
// Unpacks the register data that follows the texts; 1, or 0 when memory runs out.
int32_t VTX_ReadData(vtx_song *song);
// The next frame's registers R0-R13 into regs and 1, or 0 after the last frame.
int32_t vtx_next_frame(vtx_song *song, uint8_t *regs);
void vtx_free(vtx_song *song);
