// Paula voices: each pass plays the registers' sample once; location and length are
// read again at every loop. Sample bytes are read inside the 512 KB memory.
#include "paula.h"

#include <cstring>
#include "engine.h"

// Turns 68000 register writes into a stereo mix. The io handlers keep a byte image of the
// registers plus separate DMA, interrupt and ADKCON words, and word writes to DMACON or INTREQ can
// start a voice afresh. paula_mix then clears the buffer and adds in each running voice, taking
// period, volume and the next pass's bounds from the image. All of it works on the single state S,
// whose step stays zero, holding the voices still, until paula_init or paula_sampling_rate sets
// it.
const int32_t paula_volumes[65] = {
    0,     1772,  3230,  4584,  5886,  7189,  8352,  9608,  10725, 11972, 13099, 14190, 15372,
    16487, 17506, 18589, 19739, 20751, 21815, 22933, 23869, 24843, 25857, 26912, 28011, 28864,
    30042, 30957, 31899, 32871, 33872, 34903, 35966, 36693, 37810, 38962, 39749, 40552, 41787,
    42631, 43492, 44371, 45267, 46182, 47115, 48067, 49038, 50028, 51039, 52070, 53122, 53656,
    54740, 55846, 56407, 57546, 58125, 59299, 59895, 61105, 61719, 62966, 63599, 64883, 65536};

namespace {

constexpr uint32_t kRamMask = 0x7FFFF;
enum { kDMACON = 0x96, kINTENA = 0x9A, kINTREQ = 0x9C, kADKCON = 0x9E, kVHPOSR = 0x06 };

struct paula_voice {
  // The end is exclusive and belongs to the pass being played, so new location or length values
  // leave the current pass alone.
  uint32_t position, end;
};

struct State {
  uint8_t reg[256];
  paula_voice voice[4];
  uint32_t dmacon = 0x0200, intena = 0x4000, intreq = 0, adkcon = 0;
  uint32_t rate = 0;
  uint32_t step = 0;
  int interpolate = 1;
} S;

inline uint32_t voice_reg(int v, int off) { return 0xA0u + 16u * uint32_t(v) + uint32_t(off); }
inline uint32_t word_at(uint32_t off) { return uint32_t(S.reg[off & 0xFF]) << 8 | S.reg[(off + 1) & 0xFF]; }
inline uint32_t location(int v) {
  uint32_t o = voice_reg(v, 0);
  return (uint32_t(S.reg[o + 1]) << 16 | uint32_t(S.reg[o + 2]) << 8 | S.reg[o + 3]) & 0x7FFFE;
}
inline bool running(int v) { return (S.dmacon & 0x200) && (S.dmacon & (1u << v)); }

void paula_restart_voice(int v) {
  uint32_t l = location(v) << 13;
  uint32_t len = word_at(voice_reg(v, 4));
  S.voice[v].position = l;
  // One word is two bytes of 8192 units each, hence 16384. The sum can wrap past 32 bits;
  // mix_voice then finds position above end and skips the voice.
  S.voice[v].end = l + (len ? len : 65536) * 16384u;
}

void set_clear(uint32_t &word, uint32_t value) {
  if (value & 0x8000) word = (word | value) & 0x7FFF;
  else word &= ~value;
}

uint32_t control_word(uint32_t off) {
  switch (off) {
    case 0x02: return S.dmacon & 0x7FFF;
    case 0x1C: return S.intena & 0x7FFF;
    case 0x1E: return S.intreq & 0x7FFF;
    case kADKCON: return S.adkcon & 0x7FFF;
  }
  return word_at(off);
}

uint32_t paula_read_b(uint32_t a, uint32_t) {
  uint32_t off = a & 0xFF;
  // The counter moves on with each byte read, so a loop polling it sees the value change;
  // paula_mix sets it back to 0.
  if (off == kVHPOSR) return S.reg[kVHPOSR]++;
  const uint32_t words[4][2] = {{0x02, S.dmacon}, {0x1C, S.intena}, {0x1E, S.intreq}, {0x10, S.adkcon}};
  for (auto &w : words) {
    S.reg[w[0]] = uint8_t((w[1] & 0x7FFF) >> 8);
    S.reg[w[0] + 1] = uint8_t(w[1]);
  }
  return S.reg[off];
}
uint32_t paula_read_w(uint32_t a, uint32_t) { return control_word(a & 0xFF); }
uint32_t paula_read_l(uint32_t a, uint32_t) {
  return control_word(a & 0xFF) << 16 | control_word((a + 2) & 0xFF);
}
void paula_write_b(uint32_t a, uint32_t v, uint32_t) { S.reg[a & 0xFF] = uint8_t(v); }

void paula_write_w(uint32_t a, uint32_t v, uint32_t) {
  uint32_t off = a & 0xFF;
  v &= 0xFFFF;
  S.reg[off] = uint8_t(v >> 8);
  S.reg[(off + 1) & 0xFF] = uint8_t(v);
  if (off == kDMACON) {
    bool before[4];
    // Only a voice going from stopped to running restarts; setting the bit of one already playing
    // must not rewind it. Setting the master bit 0x200 starts every voice whose own bit is on.
    for (int i = 0; i < 4; ++i) before[i] = running(i);
    set_clear(S.dmacon, v);
    for (int i = 0; i < 4; ++i)
      if (running(i) && !before[i]) paula_restart_voice(i);
  } else if (off == kINTENA) {
    set_clear(S.intena, v);
  } else if (off == kINTREQ) {
    if (v & 0x8000) {
      for (int i = 0; i < 4; ++i) {
        uint32_t bit = 1u << (7 + i);
        if (!(v & bit)) continue;
        bool enabled = (S.intena & 0x4000) && (S.intena & bit);
        // This tests the request bits as they were before the write, so set_clear has to come
        // after the loop. For example, 0x8080 restarts voice 0 if its interrupt is disabled or
        // already pending.
        if (!enabled || (S.intreq & bit)) paula_restart_voice(i);
      }
    }
    set_clear(S.intreq, v);
  } else if (off == kADKCON) {
    set_clear(S.adkcon, v);
  }
}
void paula_write_l(uint32_t a, uint32_t v, uint32_t c) {
  paula_write_w(a, v >> 16, c);
  paula_write_w(a + 2, v & 0xFFFF, c);
}

void paula_clear() {
  std::memset(S.reg, 0, sizeof S.reg);
  for (paula_voice &v : S.voice) {
    v.position = 0;
    v.end = 2;
  }
  S.dmacon = 0x0200;
  S.intreq = 0;
  S.intena = 0x4000;
  S.adkcon = 0;
}

int paula_reset() {
  paula_clear();
  return 0;
}

// The end-of-pass step: wrap into the new pass from the registers now in force.
inline void pass_end(uint32_t &pos, uint32_t &end, uint32_t l, uint32_t n, uint32_t r, bool &ended) {
  if (pos < end) return;
  uint64_t p = uint64_t(pos) + l - end;
  // Carries the overshoot into the new pass, dropping whole passes if it is longer than one. With
  // n = 16384 and p = l + 40000, two passes come off and p = l + 7232. A length of 0 has already
  // become 0x40000000, so n is never zero.
  if (p >= r) p -= (uint64_t(p - r) / n + 1) * n;
  pos = uint32_t(p);
  end = r;
  ended = true;
}

void mix_voice(int v, uint32_t *buffer, const uint8_t *memory, int count) {
  paula_voice &pv = S.voice[v];
  uint32_t vol = S.reg[voice_reg(v, 9)] & 0x7F;
  int32_t g = paula_volumes[vol > 64 ? 64 : vol];
  uint32_t per = word_at(voice_reg(v, 6));
  uint32_t s = S.step / (per ? per : 1);
  uint32_t len = word_at(voice_reg(v, 4));
  uint32_t l = location(v) << 13;
  uint32_t n = len ? len * 16384u : 0x40000000u;
  uint64_t r64 = uint64_t(l) + n;
  if (r64 > 0xFFFFFFFFu || pv.position > pv.end) return;
  uint32_t r = uint32_t(r64);
  uint32_t pos = pv.position, end = pv.end;
  bool ended = false;
  int32_t b0 = 0;
  const int shift = (v & 1) ? 16 : 0;
  for (int i = 0; i < count; ++i) {
    int32_t f = S.interpolate ? int32_t(pos & 0x1FFF) : 0;
    pass_end(pos, end, l, n, r, ended);
    uint32_t at = pos >> 13;
    b0 = int8_t(memory[at & kRamMask]);
    uint32_t j = at + 1;
    // At the last byte the neighbour is the first byte of the next pass, which keeps the loop
    // joint smooth. The product needs 64 bits because j can reach 0x80000.
    if (uint64_t(j) * 8192 >= end) j = l >> 13;
    int32_t b1 = int8_t(memory[j & kRamMask]);
    pos += s;
    // With b0 = 100, b1 = 50, f = 4096 and full volume this gives 75, then 9600. One voice stays
    // within -16384 to 16256, so the two on a side fit 16 bits without clipping.
    int32_t add = (((b1 * f + (8192 - f) * b0) >> 13) * g) >> 9;
    uint32_t half = (buffer[i] >> shift) + uint32_t(add);
    buffer[i] = (buffer[i] & ~(0xFFFFu << shift)) | ((half & 0xFFFF) << shift);
  }
  // A pass that ends exactly with the buffer takes its successor's bounds now, before later
  // register writes can change them.
  pass_end(pos, end, l, n, r, ended);
  S.reg[voice_reg(v, 0xA)] = uint8_t(b0);
  pv.position = pos;
  pv.end = ended ? r : end;
}

}  // namespace

io_plugin paula_io = {nullptr,       "AMIGA Paula",  0xFFDFF000,      0xFFDFF0DF,           paula_read_b,
                      paula_read_w,  paula_read_l,   paula_write_b,   paula_write_w,        paula_write_l,
                      io_no_interrupt, io_no_next_interrupt, io_no_adjust_cycle, paula_reset};

int paula_init() {
  S.interpolate = 1;
  paula_clear();
  // A rate chosen before initialisation is kept.
  if (!S.rate) {
    S.rate = QZ_RATE;
    S.step = 664947;
  }
  return 0;
}

uint32_t paula_sampling_rate(uint32_t rate) {
  if (rate) {
    S.rate = rate;
    // Dividing this step by PER gives the advance per frame: at 44100 it is 664947, and PER 428
    // then moves 1553/8192 of a byte.
    S.step = uint32_t(29324165120ull / rate);
  }
  return S.rate;
}

void paula_set_interpolation(int on) { S.interpolate = on ? 1 : 0; }

void paula_mix(uint32_t *buffer, const uint8_t *memory, int count) {
  if (count <= 0) return;
  std::memset(buffer, 0, sizeof *buffer * size_t(count));
  for (int v = 0; v < 4; ++v)
    if (running(v)) mix_voice(v, buffer, memory, count);
  S.reg[kVHPOSR] = 0;
}
