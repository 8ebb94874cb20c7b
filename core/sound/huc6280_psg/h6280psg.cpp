// HuC6280 sound generator: every division happens in init; rendering is a table look-up
// per channel and a multiply-add per sample.
#include "sound/huc6280_psg/h6280psg.h"

#include <cstdlib>
#include <cstring>

#include "channels.h"

namespace {

h6280psg_chip g_chips[H6280PSG_CHIPS];
int16_t g_noise_level = 0;  // shared by every noise channel

constexpr int kScale[16] = {0, 3, 5, 7, 9, 11, 13, 15, 16, 19, 21, 23, 25, 27, 29, 31};

h6280psg_chip *chip_at(int chip) {
  return chip >= 0 && chip < H6280PSG_CHIPS ? &g_chips[chip] : nullptr;
}

}  // namespace

void h6280psg_init(int chip, double clock, double rate, double volume) {
  h6280psg_chip *p = chip_at(chip);
  if (!p) return;
  std::memset(p, 0, sizeof *p);
  long double step = (long double)clock / rate;
  for (int i = 1; i <= 4096; i++) p->wave_freq_tab[i & 0xFFF] = uint32_t(step * 4096 / i);
  for (int i = 1; i <= 32; i++) p->noise_freq_tab[i - 1] = uint32_t(step * 32 / i);
  double v = volume / 100.0 * 65535.0 / 6.0 * 0.03125;
  for (int k = 0; k < 31; k++) {
    p->volume_table[k] = int16_t(v);
    v /= 1.1885022274370185;
  }
  p->volume_table[31] = 0;
}

void h6280psg_write(int chip, int reg, int value) {
  h6280psg_chip *p = chip_at(chip);
  if (!p) return;
  h6280psg_channel &ch = p->channel[p->select];
  uint8_t v = uint8_t(value);
  switch (reg & 0x0F) {
    case 0: p->select = v & 7; break;
    case 1: p->balance = v; break;
    case 2: ch.frequency = uint16_t((ch.frequency & 0xF00) | v); break;
    case 3: ch.frequency = uint16_t(((v & 0x0F) << 8) | (ch.frequency & 0xFF)); break;
    case 4:
      if ((ch.control & 0x40) && !(v & 0x40)) ch.index = 0;
      ch.control = v;
      break;
    case 5: ch.balance = v; break;
    case 6:
      switch (ch.control & 0xC0) {
        case 0x00:
        case 0x80:
          ch.waveform[ch.index] = v & 0x1F;
          ch.index = (ch.index + 1) & 0x1F;
          break;
        case 0xC0: ch.dda = v & 0x1F; break;
        default: break;
      }
      break;
    case 7: ch.noise_control = v; break;
    case 8: p->lfo_frequency = v; break;
    case 9: p->lfo_control = v; break;
    default: break;
  }
}

void h6280psg_update(int chip, int16_t **outputs, int n) {
  h6280psg_chip *p = chip_at(chip);
  if (!p || n <= 0) return;
  int16_t *left = outputs[0], *right = outputs[1];
  int lmal = kScale[p->balance >> 4], rmal = kScale[p->balance & 0x0F];
  std::memset(left, 0, sizeof(int16_t) * size_t(n));
  std::memset(right, 0, sizeof(int16_t) * size_t(n));
  for (int c = 0; c < 6; c++) {
    h6280psg_channel &ch = p->channel[c];
    if (!channel_on(CHANNEL_HES + c) || !(ch.control & 0x80)) continue;
    int al = ch.control & 0x1F;
    int lal = kScale[ch.balance >> 4], ral = kScale[ch.balance & 0x0F];
    int latt = (31 - lal) + (31 - al) + (31 - lmal);
    int ratt = (31 - ral) + (31 - al) + (31 - rmal);
    int vll = p->volume_table[latt > 31 ? 31 : latt];
    int vlr = p->volume_table[ratt > 31 ? 31 : ratt];
    if (c >= 4 && (ch.noise_control & 0x80)) {
      uint32_t step = p->noise_freq_tab[(ch.noise_control & 0x1F) ^ 0x1F];
      for (int i = 0; i < n; i++) {
        ch.noise_counter += step;
        if (ch.noise_counter > 0x7FF) {
          g_noise_level = (std::rand() & 1) ? 31 : 0;
          ch.noise_counter &= 0x7FF;
        }
        left[i] = int16_t(left[i] + vll * (g_noise_level - 16));
        right[i] = int16_t(right[i] + vlr * (g_noise_level - 16));
      }
    } else if (ch.control & 0x40) {
      int16_t l = int16_t(vll * (ch.dda - 16)), r = int16_t(vlr * (ch.dda - 16));
      for (int i = 0; i < n; i++) {
        left[i] = int16_t(left[i] + l);
        right[i] = int16_t(right[i] + r);
      }
    } else {
      uint32_t step = p->wave_freq_tab[ch.frequency & 0xFFF];
      uint32_t counter = ch.counter;
      if (vll == 0 && vlr == 0) {
        ch.counter = (counter + uint32_t(n) * step) & 0x1FFFF;  // silent: only the phase moves
        continue;
      }
      // The waveform's samples first, then the two scaled sums in loops that vectorise.
      int16_t wave[256];
      for (int at = 0; at < n; at += 256) {
        int m = n - at < 256 ? n - at : 256;
        for (int i = 0; i < m; i++) {
          wave[i] = int16_t(ch.waveform[(counter >> 12) & 0x1F] - 16);
          counter = (counter + step) & 0x1FFFF;
        }
        int16_t *l = left + at, *r = right + at;
        for (int i = 0; i < m; i++) {
          l[i] = int16_t(l[i] + vll * wave[i]);
          r[i] = int16_t(r[i] + vlr * wave[i]);
        }
      }
      ch.counter = counter;
    }
  }
}

const h6280psg_chip *h6280psg_state(int chip) { return chip_at(chip); }
