// The YM3812-backed OPL chip object of the AdLib players.
#include "eng_adlib/opl.h"
#include "sound/ym3812/ym3812.h"
#include <cstddef>
#include <vector>

// Drives chip 0 of the YM3812 emulator: a register write becomes an address write and a data
// write, and rendering pulls mono samples, then doubles or narrows them in software to the chosen
// format.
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
  // Works from the last sample down: with n = 2, sample 1 goes to slots 2 and 3 before sample 0
  // fills 0 and 1, so no unread sample is overwritten.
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
  // Flipping the top bit turns signed into unsigned: silence becomes 0x80 and -32768 becomes 0.
  for (int k = 0; k < values; k++) out[k] = uint8_t((uint16_t(tmp[k]) >> 8) ^ 0x80);
}
