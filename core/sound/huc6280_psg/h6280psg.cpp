// HuC6280 sound generator: every frequency division happens in init; rendering adds each
// channel's level changes and sums them once.
#include "sound/huc6280_psg/h6280psg.h"

#include <cstdlib>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "channels.h"

namespace {

h6280psg_chip g_chips[H6280PSG_CHIPS];
int16_t g_noise_level = 0;  // shared by every noise channel

// For every waveform entry, the entries ahead to the next one of another value (0: all
// alike); rebuilt after the waveform changes.
struct Ahead {
  uint8_t gap[8][32];
  bool valid[8];
};
Ahead g_ahead[H6280PSG_CHIPS];

const uint8_t *ahead_of(int chip, int c, const uint8_t *wave) {
  Ahead &a = g_ahead[chip];
  if (!a.valid[c]) {
    int last = -1;
    for (int e = 62; e >= 0; e--) {  // two turns, so that every entry sees its successor
      if (wave[e & 31] != wave[(e + 1) & 31]) last = e + 1;
      if (e < 32) a.gap[c][e] = uint8_t(last < 0 ? 0 : last - e);
    }
    a.valid[c] = true;
  }
  return a.gap[c];
}

// In place: v[i] becomes v[0] + ... + v[i], wrapping at 16 bits.
void running_sum(int16_t *v, int n) {
  int i = 0;
#ifdef __SSE2__
  __m128i carry = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(v + i), x);
    carry = _mm_shufflehi_epi16(_mm_unpackhi_epi64(x, x), 0xFF);
    carry = _mm_shufflelo_epi16(carry, 0xFF);
  }
#endif
  for (; i < n; i++)
    if (i > 0) v[i] = int16_t(v[i] + v[i - 1]);
}

// floor(d / step) for d < 2^19 and 0 < step < 2^15, as a multiply: with
// m = floor(2^40 / step) + 1 the product overshoots d / step by less than 2^-21, and the
// fraction of d / step never exceeds 1 - 2^-15, so the floor is exact.
struct Divider {
  uint64_t m;
  explicit Divider(uint32_t step) : m((uint64_t(1) << 40) / step + 1) {}
  uint32_t operator()(uint32_t d) const { return uint32_t((uint64_t(d) * m) >> 40); }
};

constexpr int kScale[16] = {0, 3, 5, 7, 9, 11, 13, 15, 16, 19, 21, 23, 25, 27, 29, 31};

h6280psg_chip *chip_at(int chip) {
  return chip >= 0 && chip < H6280PSG_CHIPS ? &g_chips[chip] : nullptr;
}

}  // namespace

void h6280psg_init(int chip, double clock, double rate, double volume) {
  h6280psg_chip *p = chip_at(chip);
  if (!p) return;
  std::memset(p, 0, sizeof *p);
  std::memset(&g_ahead[chip], 0, sizeof g_ahead[chip]);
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
          g_ahead[chip].valid[p->select] = false;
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

bool h6280psg_write_is_heard(int chip, int reg, int value) {
  const h6280psg_chip *p = chip_at(chip);
  if (!p) return false;
  const h6280psg_channel &ch = p->channel[p->select];
  const uint8_t v = uint8_t(value);
  reg &= 0x0F;
  // Two sounding noise channels share one random sequence channel after channel, so
  // where one render is cut changes the samples: render before every write then.
  const h6280psg_channel &n4 = p->channel[4], &n5 = p->channel[5];
  if ((n4.control & n4.noise_control & n5.control & n5.noise_control & 0x80) != 0) return true;
  if (reg == 1) return v != p->balance;
  if (reg < 2 || reg > 7) return false;  // select and the LFO registers change no output
  if (p->select >= 6) return false;  // channels 6 and 7 are never rendered
  const bool noise = p->select >= 4 && (ch.noise_control & 0x80);
  switch (reg) {
    case 2: case 3: {
      const uint16_t f = reg == 2 ? uint16_t((ch.frequency & 0xF00) | v)
                                  : uint16_t(((v & 0x0F) << 8) | (ch.frequency & 0xFF));
      // The frequency moves only a sounding waveform's phase.
      return f != ch.frequency && (ch.control & 0xC0) == 0x80 && !noise;
    }
    case 4: return v != ch.control;
    case 5: return v != ch.balance;
    case 6:
      switch (ch.control & 0xC0) {
        case 0x00: case 0x80: return (v & 0x1F) != ch.waveform[ch.index];
        case 0xC0: return (v & 0x1F) != ch.dda;
        default: return false;
      }
    default: return v != ch.noise_control;
  }
}

// The same decisions as h6280psg_write_is_heard, with the write folded in: most unheard
// writes store what the register holds already.
bool h6280psg_write_unheard(int chip, int reg, int value) {
  h6280psg_chip *p = chip_at(chip);
  if (!p) return true;
  const h6280psg_channel &n4 = p->channel[4], &n5 = p->channel[5];
  if ((n4.control & n4.noise_control & n5.control & n5.noise_control & 0x80) != 0) return false;
  const uint8_t v = uint8_t(value);
  h6280psg_channel &ch = p->channel[p->select];
  const bool rendered = p->select < 6;
  switch (reg & 0x0F) {
    case 0: p->select = v & 7; return true;
    case 1: return v == p->balance;
    case 2: case 3: {
      const uint16_t f = (reg & 0x0F) == 2 ? uint16_t((ch.frequency & 0xF00) | v)
                                           : uint16_t(((v & 0x0F) << 8) | (ch.frequency & 0xFF));
      if (f == ch.frequency) return true;
      const bool noise = p->select >= 4 && (ch.noise_control & 0x80);
      if (rendered && (ch.control & 0xC0) == 0x80 && !noise) return false;
      ch.frequency = f;
      return true;
    }
    case 4:
      if (v == ch.control) return true;
      if (rendered) return false;
      if ((ch.control & 0x40) && !(v & 0x40)) ch.index = 0;
      ch.control = v;
      return true;
    case 5:
      if (v == ch.balance) return true;
      if (rendered) return false;
      ch.balance = v;
      return true;
    case 6:
      switch (ch.control & 0xC0) {
        case 0x00: case 0x80:
          if (rendered && (v & 0x1F) != ch.waveform[ch.index]) return false;
          if ((v & 0x1F) != ch.waveform[ch.index]) g_ahead[chip].valid[p->select] = false;
          ch.waveform[ch.index] = v & 0x1F;
          ch.index = (ch.index + 1) & 0x1F;
          return true;
        case 0xC0:
          if (rendered && (v & 0x1F) != ch.dda) return false;
          ch.dda = v & 0x1F;
          return true;
        default: return true;
      }
    case 7:
      if (v == ch.noise_control) return true;
      if (rendered) return false;
      ch.noise_control = v;
      return true;
    case 8: p->lfo_frequency = v; return true;
    case 9: p->lfo_control = v; return true;
    default: return true;
  }
}

// Each channel adds the changes of its level at the samples where they happen; one running
// sum at the end turns them into the mix. The sums wrap at 16 bits as the samples do, so
// the result equals adding every channel's level to every sample.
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
    const int vll = p->volume_table[latt > 31 ? 31 : latt];
    const int vlr = p->volume_table[ratt > 31 ? 31 : ratt];
    auto change = [&](int at, int delta) {
      left[at] = int16_t(left[at] + vll * delta);
      right[at] = int16_t(right[at] + vlr * delta);
    };
    if (c >= 4 && (ch.noise_control & 0x80)) {
      const uint32_t step = p->noise_freq_tab[(ch.noise_control & 0x1F) ^ 0x1F];
      uint32_t counter = ch.noise_counter;
      const Divider div(step);
      int level = g_noise_level;
      change(0, level - 16);
      for (int i = 0;;) {
        // The counter passes 0x7FF at sample i + k - 1: a new random level from there on.
        uint32_t k = counter + step > 0x7FF ? 1 : div(0x7FF - counter) + 1;
        if (k > uint32_t(n - i)) {
          counter += uint32_t(n - i) * step;
          break;
        }
        i += int(k) - 1;
        counter = (counter + k * step) & 0x7FF;
        int next = (std::rand() & 1) ? 31 : 0;
        if (next != level) change(i, next - level);
        level = next;
        i++;
      }
      g_noise_level = int16_t(level);
      ch.noise_counter = counter;
    } else if (ch.control & 0x40) {
      change(0, ch.dda - 16);
    } else {
      const uint32_t step = p->wave_freq_tab[ch.frequency & 0xFFF];
      uint32_t counter = ch.counter;
      if (vll == 0 && vlr == 0) {
        ch.counter = (counter + uint32_t(n) * step) & 0x1FFFF;  // silent: only the phase moves
        continue;
      }
      int level = ch.waveform[(counter >> 12) & 0x1F];
      change(0, level - 16);
      if (step >= 0x8000) {
        // Eight entries or more a sample: runs are short, sample by sample.
        for (int i = 1; i < n; i++) {
          counter = (counter + step) & 0x1FFFF;
          int next = ch.waveform[(counter >> 12) & 0x1F];
          if (next != level) change(i, next - level);
          level = next;
        }
        ch.counter = (counter + step) & 0x1FFFF;
        continue;
      }
      const uint8_t *ahead = ahead_of(chip, c, ch.waveform);
      const Divider div(step);
      for (int i = 0;;) {
        uint32_t entry = counter >> 12, gap = ahead[entry];
        if (gap == 0) {
          counter = (counter + uint32_t(n - i) * step) & 0x1FFFF;
          break;
        }
        // The first sample whose phase reaches the differing entry.
        uint32_t k = div(((entry + gap) << 12) - counter + step - 1);
        if (k >= uint32_t(n - i)) {
          counter = (counter + uint32_t(n - i) * step) & 0x1FFFF;
          break;
        }
        i += int(k);
        counter = (counter + k * step) & 0x1FFFF;
        int next = ch.waveform[counter >> 12];
        change(i, next - level);
        level = next;
      }
      ch.counter = counter;
    }
  }
  running_sum(left, n);
  running_sum(right, n);
}

const h6280psg_chip *h6280psg_state(int chip) { return chip_at(chip); }
