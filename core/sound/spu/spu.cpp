// PlayStation SPU: register writes and reads, transfers, and the per-sample mixing step
// (ADPCM decoding, Gaussian interpolation, noise, envelopes, pitch modulation, reverb at
// 22050 Hz through an 8-tap 2:1 converter, length and fade).
#include "sound/spu/spu.h"

#include <cstdlib>
#include <cstddef>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "channels.h"
#include "engine.h"
#include "sound/spu/interp_table.h"

uint8_t spu_ram[kSpuRamSize];

namespace {

constexpr uint32_t kEndMark = 0xFFFFFFFFu;
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr int kVoices = 24;
constexpr uint32_t kOutputBytes = 32768;
constexpr int32_t kMaxPitchValue = 176389;
constexpr uint64_t kNoEnd = ~uint64_t(0);
constexpr int32_t kBatch = 1024;

constexpr int32_t kFilter[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
constexpr int32_t kExpOffset[8] = {0, 4, 6, 8, 9, 10, 11, 12};
constexpr int32_t kTaps[8] = {1283, 5344, 10895, 15243, 15243, 10895, 5344, 1283};

enum { kAttack, kDecay, kSustain };

struct Voice {
  // Read together as one word by the mixer: {0, 1, 1, 0} is a playing voice whose envelope
  // holds, off the noise generator (kSteady).
  bool key_pending, on, envelope_held, noise;
  int32_t sample_index;
  int32_t position;
  int32_t step;
  int32_t decoded[28];
  // The four source samples taken last, then the current block's 28 clamped: with
  // sample_index samples of the block taken, the last four taken start at
  // samples[sample_index]. A sample taken while the output is muted is zeroed in place.
  int32_t samples[32];
  int32_t out_value;
  uint32_t start, current, repeat;
  bool has_start, has_repeat;
  bool released;
  int32_t pitch_value, pitch_in_use;
  int32_t left, right;
  bool repeat_fixed;
  int32_t raw_pitch;
  int32_t p1, p2;
  int32_t mod_mode;
  int32_t last_noise;
  int32_t phase;
  bool attack_exp;
  int32_t attack_rate, decay_rate, sustain_level;
  bool sustain_exp, sustain_inc;
  int32_t sustain_rate;
  bool release_exp;
  int32_t release_rate;
  int32_t level, env_volume;
  // Rate-table picks of the envelope registers, refreshed on every write to them: the rise
  // of attack and of an increasing sustain below and at or above 0x60000000, and for the
  // falling phases a table base plus a mask on the exponential offset (0 when linear).
  int32_t attack_add, attack_add_high, sustain_add, sustain_add_high;
  int32_t decay_base, sustain_base, sustain_mask, release_base, release_mask;
  // envelope_held: set when a step left the level and the phase as they were; every further
  // step would do the same, so they are skipped until a key-on, a key-off or an envelope
  // write.
};

constexpr uint32_t kSteady = 0x00010100u;  // the same in either byte order
static_assert(offsetof(Voice, noise) == offsetof(Voice, key_pending) + 3, "the flags word");

// Reverb registers in window order 0xDC0..0xDFE.
enum {
  R_FB_A, R_FB_B, R_ALPHA, R_ACC_VOL_A, R_ACC_VOL_B, R_ACC_VOL_C, R_ACC_VOL_D, R_SRC_VOL,
  R_FB_ALPHA, R_FB_X, R_DST_A_L, R_DST_A_R, R_ACC_A_L, R_ACC_A_R, R_ACC_B_L, R_ACC_B_R,
  R_SRC_A_L, R_SRC_A_R, R_DST_B_L, R_DST_B_R, R_ACC_C_L, R_ACC_C_R, R_ACC_D_L, R_ACC_D_R,
  R_SRC_B_R, R_SRC_B_L, R_MIX_A_L, R_MIX_A_R, R_MIX_B_L, R_MIX_B_R, R_IN_VOL_L, R_IN_VOL_R,
};

// The voices' sums of one frame: of those feeding the reverb (wet) and of the others.
struct FrameSums {
  int32_t wet_l, wet_r, dry_l, dry_r;
};

struct State {
  Voice voice[kVoices];
  uint16_t shadow[512];
  uint16_t irq_address, control, status;
  bool irq_set;
  uint32_t transfer;
  uint32_t noise;
  int32_t master_volume;
  // Reverb.
  int32_t rev_start, rev_current;
  uint32_t rev_mask;
  int32_t rev_out_left, rev_out_right;
  int32_t rev[32];
  // The least and the greatest halfword offset from the current address that a reverb step
  // reads or writes, kept with the registers.
  int64_t rev_reach_lo, rev_reach_hi;
  int32_t rev_last_left, rev_last_right;
  int32_t in_ring[2][16], out_ring[2][16];  // 8 entries, each stored twice (at p and p + 8)
  int32_t in_pos, out_pos;
  // Mixing and output.
  int32_t remainder;
  // Frames counted by spu_async and rendered later, all at once: before anything reads or
  // changes the state, and when the batch is full.
  int32_t pending;
  FrameSums sums[kBatch];
  uint64_t counter, length_end, fade_end;
  bool open;
  int16_t *out;
  uint32_t out_bytes;
};
State g = [] {
  State s{};
  s.length_end = kNoEnd;
  return s;
}();

inline int16_t ram16(uint32_t byte_address) {
  uint32_t a = byte_address & (kSpuRamSize - 2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  int16_t v;
  std::memcpy(&v, spu_ram + a, 2);
  return v;
#else
  return int16_t(spu_ram[a] | (spu_ram[a + 1] << 8));
#endif
}
inline void ram16_put(uint32_t byte_address, int32_t v) {
  uint32_t a = byte_address & (kSpuRamSize - 2);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  int16_t x = int16_t(v);
  std::memcpy(spu_ram + a, &x, 2);
#else
  spu_ram[a] = uint8_t(v);
  spu_ram[a + 1] = uint8_t(uint32_t(v) >> 8);
#endif
}

inline int32_t clamp(int64_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : v > hi ? hi : int32_t(v);
}

// The halfword of sound RAM at the transfer address, which then moves on by 2.
uint32_t transfer_index() {
  uint32_t a = g.transfer & (kSpuRamSize - 2);
  g.transfer += 2;
  if (g.transfer >= kSpuRamSize) g.transfer &= kSpuRamSize - 1;
  return a;
}

// Envelope rate table: a doubling step every four entries, capped at 0x3FFFFFFF.
struct RateTable {
  int32_t r[160];
};
constexpr RateTable build_rate_table() {
  RateTable t{};
  int32_t r = 3, s = 1, c = 0;
  for (int i = 32; i < 160; ++i) {
    if (r < 0x3FFFFFFF) {
      ++c;
      r += s;
      if (c == 5) {
        c = 1;
        s *= 2;
      }
    }
    if (r > 0x3FFFFFFF) r = 0x3FFFFFFF;
    t.r[i] = r;
  }
  return t;
}
constexpr RateTable kRate = build_rate_table();

void envelope_constants(Voice &v) {
  const int32_t *rt = kRate.r;
  v.attack_add = rt[(v.attack_rate ^ 0x7F) + 16];
  v.attack_add_high = v.attack_exp ? rt[(v.attack_rate ^ 0x7F) + 8] : v.attack_add;
  v.sustain_add = rt[(v.sustain_rate ^ 0x7F) + 16];
  v.sustain_add_high = v.sustain_exp ? rt[(v.sustain_rate ^ 0x7F) + 8] : v.sustain_add;
  v.decay_base = 4 * (v.decay_rate ^ 0x1F) + 8;
  v.sustain_base = (v.sustain_rate ^ 0x7F) + (v.sustain_exp ? 5 : 17);
  v.sustain_mask = v.sustain_exp ? ~0 : 0;
  v.release_base = 4 * (v.release_rate ^ 0x1F) + (v.release_exp ? 8 : 20);
  v.release_mask = v.release_exp ? ~0 : 0;
}

void set_pitch(Voice &v, uint16_t value) {
  if (value < 0x4000) {
    v.raw_pitch = value;
    int32_t pv = int32_t((uint32_t(value) * QZ_RATE) >> 12);
    v.pitch_value = pv ? pv : 1;
  } else {
    v.raw_pitch = 0x3FFF;
    v.pitch_value = kMaxPitchValue;
  }
}

void write_voice(int n, uint32_t r, uint16_t value) {
  Voice &v = g.voice[n];
  switch (r) {
    case 0x0: spu_set_volume(0, n, value); break;
    case 0x2: spu_set_volume(1, n, value); break;
    case 0x4: set_pitch(v, value); break;
    case 0x6: v.start = uint32_t(value) * 8; v.has_start = true; break;
    case 0x8:
      v.attack_exp = (value & 0x8000) != 0;
      v.attack_rate = (value >> 8) & 0x7F;
      v.decay_rate = (value >> 4) & 0xF;
      v.sustain_level = value & 0xF;
      envelope_constants(v);
      v.envelope_held = false;
      break;
    case 0xA:
      v.sustain_exp = (value & 0x8000) != 0;
      v.sustain_inc = (value & 0x4000) == 0;
      v.sustain_rate = (value >> 6) & 0x7F;
      v.release_exp = (value & 0x20) != 0;
      v.release_rate = value & 0x1F;
      envelope_constants(v);
      v.envelope_held = false;
      break;
    case 0xE:
      v.repeat = uint32_t(value) * 8;
      v.has_repeat = true;
      v.repeat_fixed = true;
      break;
    default: break;
  }
}

void key_on(int first, uint16_t bits, int count) {
  for (int i = 0; i < count; ++i) {
    if (!(bits & (1u << i))) continue;
    Voice &v = g.voice[first + i];
    if (!v.has_start) continue;
    v.repeat_fixed = false;
    v.key_pending = true;
  }
}

void pitch_modulation(int first, uint16_t bits, int count) {
  for (int i = 0; i < count; ++i) {
    int n = first + i;
    if (bits & (1u << i)) {
      if (n > 0) {
        g.voice[n].mod_mode = 1;
        g.voice[n - 1].mod_mode = 2;
      }
    } else {
      g.voice[n].mod_mode = 0;
    }
  }
}

void reverb_reach();

void write_global(uint32_t off, uint16_t value) {
  switch (off) {
    case 0xD84: g.rev_out_left = int16_t(value); break;
    case 0xD86: g.rev_out_right = int16_t(value); break;
    case 0xD88: key_on(0, value, 16); break;
    case 0xD8A: key_on(16, value, 8); break;
    case 0xD8C:
    case 0xD8E: {
      int first = off == 0xD8C ? 0 : 16, count = off == 0xD8C ? 16 : 8;
      for (int i = 0; i < count; ++i)
        if (value & (1u << i)) {
          g.voice[first + i].released = true;
          g.voice[first + i].envelope_held = false;
        }
      break;
    }
    case 0xD90: pitch_modulation(0, value, 16); break;
    case 0xD92: pitch_modulation(16, value, 8); break;
    case 0xD94:
    case 0xD96: {
      int first = off == 0xD94 ? 0 : 16, count = off == 0xD94 ? 16 : 8;
      for (int i = 0; i < count; ++i) g.voice[first + i].noise = (value & (1u << i)) != 0;
      break;
    }
    case 0xD98: g.rev_mask = (g.rev_mask & 0xFFFF0000u) | value; break;
    case 0xD9A: g.rev_mask = (g.rev_mask & 0xFFFFu) | (uint32_t(value) << 16); break;
    case 0xDA2:
      if (value <= 0x200 || value == 0xFFFF) {
        g.rev_start = g.rev_current = 0;
      } else {
        int32_t s = int32_t(value) * 4;
        if (s != g.rev_start) g.rev_start = g.rev_current = s;
      }
      break;
    case 0xDA4: g.irq_address = value; g.irq_set = true; break;
    case 0xDA6: g.transfer = uint32_t(value) * 8; break;
    case 0xDA8: ram16_put(transfer_index(), value); break;
    case 0xDAA: g.control = value; break;
    case 0xDAE: g.status = value & 0xF800; break;
    default:
      if (off >= 0xDC0 && off < 0xE00) {  // 0xE00-0xFFF are stored only
        int i = int(off - 0xDC0) / 2;
        g.rev[i] = i == R_FB_A ? int32_t(value) : int32_t(int16_t(value));
        reverb_reach();
      }
      break;
  }
}

// Decodes the 28 samples of the block at the voice's current address and moves the address
// on (next block, repeat or end).
void decode_block(Voice &v, uint32_t control) {
  uint32_t addr = v.current & (kSpuRamSize - 1);
  const uint8_t *b = spu_ram + addr;
  uint8_t wrapped[16];  // a block at the very end of sound RAM continues at its start
  if (addr > kSpuRamSize - 16) {
    for (int i = 0; i < 16; ++i) wrapped[i] = spu_ram[(addr + i) & (kSpuRamSize - 1)];
    b = wrapped;
  }
  const int64_t f0 = kFilter[b[0] >> 4][0], f1 = kFilter[b[0] >> 4][1];
  const int shift = b[0] & 0xF;
  const uint8_t flags = b[1];
  int64_t p1 = v.p1, p2 = v.p2;
  int32_t *out = v.decoded;
  auto next = [&](int nib) {
    int32_t s = int32_t(int16_t(uint16_t(nib << 12))) >> shift;
    int64_t x = clamp(s + ((p1 * f0) >> 6) + ((p2 * f1) >> 6), INT32_MIN, INT32_MAX);
    p2 = p1;
    p1 = x;
    return int32_t(x);
  };
  for (int i = 0; i < 14; ++i) {
    uint8_t d = b[2 + i];
    out[2 * i] = next(d & 0xF);
    out[2 * i + 1] = next(d >> 4);
  }
  v.p1 = int32_t(p1);
  v.p2 = int32_t(p2);
  std::memmove(v.samples, v.samples + v.sample_index, 4 * sizeof *v.samples);
  for (int i = 0; i < 28; ++i) v.samples[4 + i] = clamp(out[i], -32767, 32767);
  if (control & 0x40) {
    uint32_t irq = uint32_t(g.irq_address) * 8;
    if (g.irq_set && ((irq > addr && irq <= addr + 16) ||
                      ((flags & 1) && irq > v.repeat - 16 && irq <= v.repeat)))
      psx_spu_irq();
  }
  if ((flags & 4) && !v.repeat_fixed) {
    v.repeat = addr;
    v.has_repeat = true;
  }
  if (flags & 1)
    v.current = (flags == 3 && v.has_repeat) ? v.repeat : kEndMark;
  else
    v.current = (addr + 16) & (kSpuRamSize - 1);
}

// Takes the source samples the position has passed into the interpolation ring (muted when
// control bit 14 is clear); false when the sample data ended first.
bool take_samples(Voice &v, uint32_t control) {
  int32_t pos = v.position, index = v.sample_index;
  const bool audible = (control & 0x4000) != 0;
  bool more = true;
  do {
    if (index >= 28) {
      if (v.current == kEndMark) {
        more = false;
        break;
      }
      v.sample_index = index;
      decode_block(v, control);
      index = 0;
    }
    if (!audible) v.samples[4 + index] = 0;
    ++index;
    pos -= 0x10000;
  } while (pos >= 0x10000);
  v.position = pos;
  v.sample_index = index;
  return more;
}

// r: the last four source samples taken, oldest first; position below 0x10000.
inline int32_t interpolate(const int32_t *r, int32_t position) {
  const int32_t *w = spu_interp.w[(position >> 8) & 0xFF];
#ifdef __SSE2__
  // Weights (0..1305) and samples (-32767..32767) both fit 16 bits with their upper halves
  // zero or the sign: one 16-bit multiply-add per 32-bit lane gives each product exactly.
  __m128i p = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
  p = _mm_srai_epi32(p, 9);
  p = _mm_add_epi32(p, _mm_shuffle_epi32(p, 0x4E));
  p = _mm_add_epi32(p, _mm_shuffle_epi32(p, 0xB1));
  return _mm_cvtsi128_si32(p) >> 2;
#else
  return (((w[0] * r[0]) >> 9) + ((w[1] * r[1]) >> 9) + ((w[2] * r[2]) >> 9) + ((w[3] * r[3]) >> 9)) >> 2;
#endif
}

int32_t noise_value(Voice &v, uint32_t control) {
  uint32_t s = g.noise << 1;
  int32_t n;
  if (s & 0x80000000u) {
    g.noise = s ^ 0x40001u;
    n = -int32_t((g.noise >> 2) & 0x7FFF);
  } else {
    g.noise = s;
    n = int32_t((g.noise >> 2) & 0x7FFF);
  }
  int32_t div = 32 - ((control >> 9) & 0x1F);
  int32_t value = clamp(int64_t(v.last_noise) + (int64_t(n) - v.last_noise) / div, -32767, 32767);
  v.last_noise = value;
  return value;
}

// Level plus a rise, capped at 0x7FFFFFFF; true when the cap was reached.
inline bool rise(int32_t &level, int32_t add_low, int32_t add_high) {
  int64_t sum = int64_t(level) + (level >= 0x60000000 ? add_high : add_low);
  if (sum > 0x7FFFFFFF) {
    level = 0x7FFFFFFF;
    return true;
  }
  level = int32_t(sum);
  return false;
}

inline void envelope_step(Voice &v) {
  const int32_t *rt = kRate.r;
  const int32_t level_in = v.level, phase_in = v.phase;
  int32_t level = level_in;  // 0..0x7FFFFFFF, and every rate at most 0x3FFFFFFF
  int32_t off = kExpOffset[(level >> 28) & 7];
  if (v.released) {
    level -= rt[v.release_base + (off & v.release_mask)];
    if (level < 0) {
      level = 0;
      v.on = false;
      v.noise = false;
    }
  } else if (v.phase == kAttack) {
    if (rise(level, v.attack_add, v.attack_add_high)) v.phase = kDecay;
  } else if (v.phase == kDecay) {
    level -= rt[v.decay_base + off];
    if (level < 0) level = 0;
    if (((level >> 27) & 0xF) <= v.sustain_level) v.phase = kSustain;
  } else if (v.sustain_inc) {
    rise(level, v.sustain_add, v.sustain_add_high);
  } else {
    level -= rt[v.sustain_base + (off & v.sustain_mask)];
    if (level < 0) level = 0;
  }
  v.level = level;
  v.env_volume = level >> 21;
  v.envelope_held = level == level_in && v.phase == phase_in && v.on;
}

void modulate(const Voice &v, Voice &q) {
  int32_t np = ((v.out_value + 0x8000) * q.raw_pitch) >> 15;
  if (np > 0x3FFF) {
    q.pitch_value = q.pitch_in_use = kMaxPitchValue;
    q.step = 0x3FFE2;
  } else if (np <= 0) {
    q.pitch_value = q.pitch_in_use = 10;
    q.step = 14;
  } else {
    int32_t pv = (np * int32_t(QZ_RATE)) >> 12;
    q.pitch_value = q.pitch_in_use = pv;
    int32_t st = ((pv / 10) << 16) / 4410;
    q.step = st ? st : 1;
  }
}

// Reverb work-area address of a halfword index, wrapped into [start, 0x3FFFF]: one turn
// by a subtraction, more by a division.
inline uint32_t wrap(int64_t x) {
  int64_t start = g.rev_start;
  if (x > 0x3FFFF) {
    int64_t len = 0x40000 - start;
    x -= len;
    if (x > 0x3FFFF) x -= ((x - 0x3FFFF + len - 1) / len) * len;
  } else if (x < start) {
    int64_t len = 0x3FFFF - start;
    x += len;
    if (x < start) x += ((start - x + len - 1) / len) * len;
  }
  return uint32_t(x);
}
// The work area seen from the current address; inside: every access of this step lies in
// [start, 0x3FFFF] without wrapping.
template <bool inside>
struct ReverbArea {
  int64_t current, start;
  uint32_t at(int64_t o, int extra) const {
    int64_t x = current + 4 * o + extra;
    return (inside ? uint32_t(x) : wrap(x)) * 2;
  }
  int32_t get(int32_t o) const { return ram16(at(o, 0)); }
  void put(int32_t o, int64_t v, int extra) const { ram16_put(at(o, extra), clamp(v, -32768, 32767)); }
};

// The offsets a reverb step uses.
void reverb_reach() {
  const int32_t *R = g.rev;
  const int64_t offsets[] = {
      R[R_SRC_A_L], R[R_SRC_A_R], R[R_SRC_B_L], R[R_SRC_B_R], R[R_DST_A_L], R[R_DST_A_R],
      R[R_DST_B_L], R[R_DST_B_R], R[R_ACC_A_L], R[R_ACC_A_R], R[R_ACC_B_L], R[R_ACC_B_R],
      R[R_ACC_C_L], R[R_ACC_C_R], R[R_ACC_D_L], R[R_ACC_D_R], R[R_MIX_A_L], R[R_MIX_A_R],
      R[R_MIX_B_L], R[R_MIX_B_R], int64_t(R[R_MIX_A_L]) - R[R_FB_A], int64_t(R[R_MIX_A_R]) - R[R_FB_A],
      int64_t(R[R_MIX_B_L]) - R[R_FB_B], int64_t(R[R_MIX_B_R]) - R[R_FB_B]};
  int64_t lo = 0, hi = 0;
  bool first = true;
  for (int64_t o : offsets) {
    if (first || 4 * o < lo) lo = 4 * o;
    if (first || 4 * o + 1 > hi) hi = 4 * o + 1;  // the destinations write one further on
    first = false;
  }
  g.rev_reach_lo = lo;
  g.rev_reach_hi = hi;
}
inline int64_t mul15(int64_t a, int64_t b) { return int64_t(int32_t((a * b) >> 15)); }

int64_t filter_ring(const int32_t *ring, int from) {
  const int32_t *r = ring + from;
  int64_t sum = 0;
  for (int j = 0; j < 8; ++j) sum += (int64_t(r[j]) * kTaps[j]) >> 8;
  return sum;
}
inline void ring_put(int32_t *ring, int p, int32_t value) { ring[p] = ring[p + 8] = value; }

template <bool inside>
void reverb_step_in(int32_t &out_left, int32_t &out_right) {
  const int32_t *R = g.rev;
  const ReverbArea<inside> area{g.rev_current, g.rev_start};
  int64_t xl = ((filter_ring(g.in_ring[0], g.in_pos) >> 8) * R[R_IN_VOL_L]) >> 15;
  int64_t xr = ((filter_ring(g.in_ring[1], g.in_pos) >> 8) * R[R_IN_VOL_R]) >> 15;
  int64_t a_l = area.get(R[R_SRC_A_L]), a_r = area.get(R[R_SRC_A_R]);
  int64_t b_l = area.get(R[R_SRC_B_L]), b_r = area.get(R[R_SRC_B_R]);
  int64_t d_al = area.get(R[R_DST_A_L]), d_ar = area.get(R[R_DST_A_R]);
  int64_t d_bl = area.get(R[R_DST_B_L]), d_br = area.get(R[R_DST_B_R]);
  int64_t alpha = R[R_ALPHA], src = R[R_SRC_VOL];
  area.put(R[R_DST_A_L], mul15(mul15(a_l, src) + xl, alpha) + mul15(d_al, 0x8000 - alpha), 1);
  area.put(R[R_DST_A_R], mul15(mul15(a_r, src) + xr, alpha) + mul15(d_ar, 0x8000 - alpha), 1);
  area.put(R[R_DST_B_L], mul15(mul15(b_l, src) + xl, alpha) + mul15(d_bl, 0x8000 - alpha), 1);
  area.put(R[R_DST_B_R], mul15(mul15(b_r, src) + xr, alpha) + mul15(d_br, 0x8000 - alpha), 1);
  int64_t acc_l = mul15(area.get(R[R_ACC_A_L]), R[R_ACC_VOL_A]) + mul15(area.get(R[R_ACC_B_L]), R[R_ACC_VOL_B]) +
                  mul15(area.get(R[R_ACC_C_L]), R[R_ACC_VOL_C]) + mul15(area.get(R[R_ACC_D_L]), R[R_ACC_VOL_D]);
  int64_t acc_r = mul15(area.get(R[R_ACC_A_R]), R[R_ACC_VOL_A]) + mul15(area.get(R[R_ACC_B_R]), R[R_ACC_VOL_B]) +
                  mul15(area.get(R[R_ACC_C_R]), R[R_ACC_VOL_C]) + mul15(area.get(R[R_ACC_D_R]), R[R_ACC_VOL_D]);
  int32_t fb_a = R[R_FB_A], fb_b = R[R_FB_B];
  int64_t f_al = area.get(R[R_MIX_A_L] - fb_a), f_ar = area.get(R[R_MIX_A_R] - fb_a);
  int64_t f_bl = area.get(R[R_MIX_B_L] - fb_b), f_br = area.get(R[R_MIX_B_R] - fb_b);
  int64_t fb = R[R_FB_ALPHA], fbx = R[R_FB_X];
  int64_t fb_inv = int32_t(uint32_t(R[R_FB_ALPHA]) ^ 0xFFFF8000u);
  // The 32-bit products of these terms are taken in 64 bits, so they cannot wrap.
  auto m = [](int64_t a, int64_t b) { return (a * b) >> 15; };
  area.put(R[R_MIX_A_L], acc_l - m(f_al, fb), 0);
  area.put(R[R_MIX_A_R], acc_r - m(f_ar, fb), 0);
  area.put(R[R_MIX_B_L], m(acc_l, fb) - m(f_al, fb_inv) - m(f_bl, fbx), 0);
  area.put(R[R_MIX_B_R], m(acc_r, fb) - m(f_ar, fb_inv) - m(f_br, fbx), 0);
  int64_t left = (int64_t(area.get(R[R_MIX_A_L])) + area.get(R[R_MIX_B_L])) / 3;
  int64_t right = (int64_t(area.get(R[R_MIX_A_R])) + area.get(R[R_MIX_B_R])) / 3;
  out_left = int32_t((g.rev_out_left * left) >> 14);
  out_right = int32_t((g.rev_out_right * right) >> 14);
}

void reverb_step(int32_t &out_left, int32_t &out_right) {
  int64_t current = g.rev_current;
  if (current + g.rev_reach_lo >= g.rev_start && current + g.rev_reach_hi <= 0x3FFFF)
    reverb_step_in<true>(out_left, out_right);
  else
    reverb_step_in<false>(out_left, out_right);
}

// Reverb input of one frame in, its converted output added to the dry sums.
void reverb(int32_t in_left, int32_t in_right, int32_t &dry_left, int32_t &dry_right) {
  if (g.rev_start == 0) {
    g.rev_last_left = g.rev_last_right = 0;
    return;
  }
  int p = g.in_pos;
  ring_put(g.in_ring[0], p, in_left);
  ring_put(g.in_ring[1], p, in_right);
  g.in_pos = (p + 1) & 7;
  if (p & 1) {
    ring_put(g.out_ring[0], g.out_pos, 0);
    ring_put(g.out_ring[1], g.out_pos, 0);
    g.out_pos = (g.out_pos + 1) & 7;
  } else if (!(g.control & 0x80)) {
    g.rev_last_left = g.rev_last_right = 0;
    return;
  } else {
    int32_t l, r;
    reverb_step(l, r);
    g.rev_last_left = l;
    g.rev_last_right = r;
    ring_put(g.out_ring[0], g.out_pos, l);
    ring_put(g.out_ring[1], g.out_pos, r);
    g.out_pos = (g.out_pos + 1) & 7;
    if (++g.rev_current > 0x3FFFF) g.rev_current = g.rev_start;
  }
  dry_left += int32_t(filter_ring(g.out_ring[0], g.out_pos) >> 7);
  dry_right += int32_t(filter_ring(g.out_ring[1], g.out_pos) >> 7);
}

void key_start(Voice &v) {
  v.current = v.start;
  v.phase = kAttack;
  v.level = 0;
  v.env_volume = 1;
  v.p1 = v.p2 = 0;
  std::memmove(v.samples + 28, v.samples + v.sample_index, 4 * sizeof *v.samples);
  v.sample_index = 28;
  v.key_pending = false;
  v.released = false;
  v.on = true;
  v.envelope_held = false;
  v.position = 0x40000;
}

// One voice's part of a frame; steady when its flags read kSteady (then known here).
template <bool steady>
inline void voice_frame(Voice &v, int n, uint32_t control, uint32_t reverb_bits, FrameSums &sum) {
  if (!steady) {
    if (v.key_pending) key_start(v);
    if (!v.on) return;
  }
  if (v.pitch_value != v.pitch_in_use) {
    v.pitch_in_use = v.pitch_value;
    v.step = v.raw_pitch * 16;
    if (v.step == 0) v.step = 1;
  }
  if (v.position >= 0x10000) {
    int32_t due = v.position >> 16;
    if (v.sample_index + due <= 28 && (control & 0x4000)) {  // all within the current block
      v.sample_index += due;
      v.position &= 0xFFFF;
    } else if (!take_samples(v, control)) {
      v.on = false;
      v.level = 0;
      v.env_volume = 0;
      return;
    }
  }
  int32_t sample = !steady && v.noise ? noise_value(v, control) : interpolate(v.samples + v.sample_index, v.position);
  if (!steady && !v.envelope_held) envelope_step(v);
  int32_t out = (sample * v.env_volume) >> 10;
  v.out_value = out;
  if (v.mod_mode == 2) {
    if (n + 1 < kVoices) modulate(v, g.voice[n + 1]);
  } else {
    int32_t l = 0, r = 0;
    if (channel_on(CHANNEL_PSF + n)) {
      l = (out * v.left) >> 14;
      r = (out * v.right) >> 14;
    }
    if ((reverb_bits >> n) & 1) {
      sum.wet_l += l;
      sum.wet_r += r;
    } else {
      sum.dry_l += l;
      sum.dry_r += r;
    }
  }
  v.position += v.step;
}

// One frame of the voices in the mask, in voice order.
void voices_frame(uint32_t mask, uint32_t control, uint32_t reverb_bits, FrameSums &sum) {
  for (int n = 0; n < kVoices; ++n) {
    if (!((mask >> n) & 1)) continue;
    Voice &v = g.voice[n];
    uint32_t flags;
    std::memcpy(&flags, &v.key_pending, sizeof flags);
    if (flags == kSteady) voice_frame<true>(v, n, control, reverb_bits, sum);
    else voice_frame<false>(v, n, control, reverb_bits, sum);
  }
}

// Adds a voice's l = (out * vol_l) >> 14 and r = (out * vol_r) >> 14 to a pair of sums.
// An interpolated sample is within +-32784 and the envelope volume at most 1023, so an
// output value fits 16 bits, as do the volumes (-0x4000..0x3FFF).
struct PanPair {
#ifdef __SSE2__
  __m128i vol;
  PanPair(int32_t vol_l, int32_t vol_r) : vol(_mm_set_epi32(0, 0, vol_r & 0xFFFF, vol_l & 0xFFFF)) {}
  void add(int32_t out, int32_t *pair) const {
    __m128i p = _mm_srai_epi32(_mm_madd_epi16(_mm_set1_epi32(out), vol), 14);
    __m128i *at = reinterpret_cast<__m128i *>(pair);
    _mm_storel_epi64(at, _mm_add_epi32(_mm_loadl_epi64(at), p));
  }
#else
  int32_t vol_l, vol_r;
  PanPair(int32_t l, int32_t r) : vol_l(l), vol_r(r) {}
  void add(int32_t out, int32_t *pair) const {
    pair[0] += (out * vol_l) >> 14;
    pair[1] += (out * vol_r) >> 14;
  }
#endif
};

// Frames i.. of a playing voice off the noise generator, heard (or muted) with sound output
// on, its pitch in use: as long as their source samples lie within the current block, and
// while its envelope holds (held) or moves without ending or coming to hold (!held).
// Returns the first frame not rendered.
template <bool wet, bool held>
int voice_stretch(Voice &v, const PanPair &pan, FrameSums *sums, int i, int frames) {
  // The source position as samples taken (16.16): a frame takes the samples it has passed
  // while that stays within the block's 28, then reads the fraction.
  constexpr int32_t kLast = (28 << 16) | 0xFFFF;
  const int32_t step = v.step, *samples = v.samples;
  int32_t at = (v.sample_index << 16) + v.position;
  if (at > kLast || i >= frames) return i;
  int end = frames;
  if (step > 0 && (kLast - at) / step + 1 < frames - i) end = i + (kLast - at) / step + 1;
  int32_t env = v.env_volume, out = v.out_value;
  while (i < end) {
    int32_t sample = interpolate(samples + (at >> 16), at & 0xFFFF);
    if (!held) {
      envelope_step(v);
      env = v.env_volume;
    }
    out = (sample * env) >> 10;
    FrameSums &sum = sums[i++];
    pan.add(out, wet ? &sum.wet_l : &sum.dry_l);
    at += step;
    if (!held && (v.envelope_held || !v.on)) break;
  }
  at -= step;  // where the last frame read
  v.sample_index = at >> 16;
  v.position = (at & 0xFFFF) + step;
  v.out_value = out;
  return i;
}

// All frames of one voice that runs on its own (no noise, not modulating the next voice).
void voice_run(Voice &v, int n, uint32_t control, uint32_t reverb_bits, int frames, FrameSums *sums) {
  const bool heard = channel_on(CHANNEL_PSF + n);
  const PanPair pan(heard ? v.left : 0, heard ? v.right : 0);
  const bool wet = (reverb_bits >> n) & 1;
  const bool plain = v.mod_mode != 2 && (control & 0x4000);
  int i = 0;
  while (i < frames) {
    if (!v.key_pending && !v.on) return;
    if (plain && v.on && !v.key_pending && !v.noise && v.pitch_value == v.pitch_in_use) {
      int (*stretch)(Voice &, const PanPair &, FrameSums *, int, int) =
          wet ? (v.envelope_held ? voice_stretch<true, true> : voice_stretch<true, false>)
              : (v.envelope_held ? voice_stretch<false, true> : voice_stretch<false, false>);
      int next = stretch(v, pan, sums, i, frames);
      if (next != i) {
        i = next;
        continue;
      }
    }
    voice_frame<false>(v, n, control, reverb_bits, sums[i++]);
  }
}

// Reverb, length and fade and the output of one frame after its voices.
void finish_frame(const FrameSums &sum) {
  int32_t dry_l = sum.wet_l + sum.dry_l, dry_r = sum.wet_r + sum.dry_r;
  reverb(sum.wet_l, sum.wet_r, dry_l, dry_r);
  int64_t left = dry_l, right = dry_r;
  if (g.length_end != kNoEnd && g.counter >= g.length_end) {
    if (g.counter >= g.fade_end) return;  // past the end: nothing produced
    uint64_t f = 256 - ((g.counter - g.length_end) * 256) / (g.fade_end - g.length_end);
    left = (left * int64_t(f)) >> 8;
    right = (right * int64_t(f)) >> 8;
  }
  ++g.counter;
  if (g.out && g.out_bytes + 4 <= kOutputBytes) {
    int16_t *o = g.out + g.out_bytes / 2;
    o[0] = int16_t(clamp((left * g.master_volume) >> 8, -32767, 32767));
    o[1] = int16_t(clamp((right * g.master_volume) >> 8, -32767, 32767));
    g.out_bytes += 4;
  }
}

// True when the frame with this counter value is past the song's end.
inline bool song_over(uint64_t counter) {
  return g.length_end != kNoEnd && counter >= g.length_end && counter >= g.fade_end;
}

// How these frames can be rendered: -1 when only frame by frame, all voices in turn (a
// block decode may raise the interrupt, or a voice may read sound RAM the reverb writes in
// these frames); otherwise the mask of the voices that must still run frame by frame among
// themselves (noise voices share the generator, a modulator sets the next voice's step),
// while every other voice runs on its own over all of them.
int32_t plan(int frames) {
  const uint32_t control = g.control;
  if ((control & 0x40) && g.irq_set) return -1;
  const bool reverb_writes = g.rev_start != 0 && (control & 0x80);
  const int64_t reverb_low = int64_t(g.rev_start) * 2;  // the work area runs to the end
  int32_t coupled = 0;
  for (int n = 0; n < kVoices; ++n) {
    const Voice &v = g.voice[n];
    if (!v.on && !v.key_pending) continue;
    if (v.noise) coupled |= 1 << n;
    if (v.mod_mode == 2 && n + 1 < kVoices) coupled |= 3 << n;
  }
  for (int n = 0; reverb_writes && n < kVoices; ++n) {
    const Voice &v = g.voice[n];
    if (!v.on && !v.key_pending) continue;
    // Every block read in these frames lies in a run of consecutive blocks from the
    // current, start or repeat address: a jump only goes to the repeat address, which is
    // the old one or a block already read.
    int64_t step = (coupled >> n) & 1 ? 0x40000 : v.step > v.raw_pitch * 16 ? v.step : v.raw_pitch * 16;
    int64_t pos = v.key_pending ? 0x40000 : v.position;
    int64_t blocks = (((pos + step * frames) >> 16) + 1) / 28 + 2;
    auto reaches = [&](uint32_t from) { return int64_t(from & (kSpuRamSize - 1)) + 16 * blocks > reverb_low; };
    if (v.key_pending ? reaches(v.start) : (v.current != kEndMark && reaches(v.current))) return -1;
    if (reaches(v.repeat)) return -1;
  }
  return coupled;
}

// Renders the frames spu_async has counted since the last rendering.
void render_pending() {
  const int frames = g.pending;
  g.pending = 0;
  const uint32_t control = g.control;
  const uint32_t reverb_bits = (control & 0x80) ? g.rev_mask : 0;
  FrameSums *sums = g.sums;
  const int32_t coupled = frames > 1 ? plan(frames) : -1;
  if (coupled == -1) {
    for (int i = 0; i < frames; ++i) {
      sums[0] = FrameSums{};
      voices_frame(~0u, control, reverb_bits, sums[0]);
      finish_frame(sums[0]);
    }
    return;
  }
  std::memset(sums, 0, sizeof *sums * size_t(frames));
  for (int n = 0; n < kVoices; ++n)
    if (!((coupled >> n) & 1)) voice_run(g.voice[n], n, control, reverb_bits, frames, sums);
  if (coupled)
    for (int i = 0; i < frames; ++i) voices_frame(uint32_t(coupled), control, reverb_bits, sums[i]);
  for (int i = 0; i < frames; ++i) finish_frame(sums[i]);
}
inline void settle() {
  if (g.pending) render_pending();
}

}  // namespace

void spu_set_volume(int side, int voice, uint16_t value) {
  settle();
  int32_t vol;
  if (value & 0x8000) {
    int32_t x = (value & 0x1000) ? int32_t(uint16_t(~value)) : int32_t(value);
    x = ((x & 0x7F) + 1) / 2;
    x = x + x / ((value & 0x2000) ? -2 : 2);
    vol = (x * 128) & 0x3FFF;
  } else {
    vol = int32_t(value & 0x3FFF) - ((value & 0x4000) ? 0x4000 : 0);
  }
  if (side == 0) g.voice[voice].left = vol;
  else g.voice[voice].right = vol;
}

void spu_write_register(uint32_t address, uint16_t value) {
  settle();
  uint32_t off = address & 0xFFF;
  if (off < 0xC00) return;
  g.shadow[(off - 0xC00) / 2] = value;
  if (off & 1) return;
  if (off < 0xD80) write_voice(int(off - 0xC00) >> 4, off & 0xF, value);
  else write_global(off, value);
}

uint16_t spu_read_register(uint32_t address) {
  settle();
  uint32_t off = address & 0xFFF;
  if (off < 0xC00) return 0;
  if (!(off & 1)) {
    if (off < 0xD80) {
      const Voice &v = g.voice[(off - 0xC00) >> 4];
      if ((off & 0xF) == 0xC) {
        if (v.key_pending) return 1;
        if (v.env_volume != 0 && v.level == 0) return 1;
        return uint16_t(v.level >> 16);
      }
      if ((off & 0xF) == 0xE) return uint16_t(v.repeat / 8);
    } else {
      switch (off) {
        case 0xDA4: return g.irq_address;
        case 0xDA6: return uint16_t(g.transfer / 8);
        case 0xDA8: return uint16_t(ram16(transfer_index()));
        case 0xDAA: return g.control;
        case 0xDAE: return g.status;
        default: break;
      }
    }
  }
  return g.shadow[(off - 0xC00) / 2];
}

void spu_dma_write(uint32_t ram_address, int32_t count) {
  settle();
  uint32_t src = ram_address & 0x1FFFFE;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t a = transfer_index();
    spu_ram[a] = psx_ram[src];
    spu_ram[a + 1] = psx_ram[src + 1];
    src = (src + 2) & 0x1FFFFE;
  }
}

void spu_dma_read(uint32_t ram_address, int32_t count) {
  settle();
  uint32_t dst = ram_address & 0x1FFFFE;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t a = transfer_index();
    psx_ram[dst] = spu_ram[a];
    psx_ram[dst + 1] = spu_ram[a + 1];
    dst = (dst + 2) & 0x1FFFFE;
  }
}

void spu_inject_ram(const uint8_t *image) {
  settle();
  std::memcpy(spu_ram, image, kSpuRamSize);
}

void spu_init() {
  settle();
  std::memset(g.voice, 0, sizeof g.voice);
  g.rev_start = g.rev_current = 0;
  g.rev_mask = 0;
  g.rev_out_left = g.rev_out_right = 0;
  std::memset(g.rev, 0, sizeof g.rev);
  reverb_reach();
  g.rev_last_left = g.rev_last_right = 0;
  std::memset(g.shadow, 0, sizeof g.shadow);
  std::memset(spu_ram, 0, sizeof spu_ram);
  for (Voice &v : g.voice) envelope_constants(v);
  g.remainder = 0;
  g.counter = 0;
}

int32_t spu_open() {
  settle();
  if (g.open) return 0;
  g.irq_address = g.control = g.status = 0;
  g.irq_set = false;
  g.transfer = kUnset;
  g.noise = 1;
  std::memset(g.voice, 0, sizeof g.voice);
  g.master_volume = 255;
  g.out = static_cast<int16_t *>(std::malloc(kOutputBytes));
  g.out_bytes = 0;
  for (Voice &v : g.voice) {
    envelope_constants(v);
    v.sustain_level = 1024;
    v.start = v.current = v.repeat = 0;
    v.has_start = v.has_repeat = true;
  }
  g.open = true;
  return 1;
}

int32_t spu_close() {
  settle();
  if (g.open) {
    g.open = false;
    std::free(g.out);
    g.out = nullptr;
    g.out_bytes = 0;
  }
  return 0;
}

int32_t spu_async(int32_t cycles) {
  g.remainder += cycles;
  while (g.remainder >= 384) {
    g.remainder -= 384;
    if (song_over(g.counter + uint64_t(g.pending))) {
      // The voices and the reverb still run for this frame, which is then not produced.
      ++g.pending;
      render_pending();
      song_finished = 1;
      return 0;
    }
    // A block decode may raise the interrupt: then each frame at once, in the machine's time.
    if (++g.pending == kBatch || ((g.control & 0x40) && g.irq_set)) render_pending();
  }
  return 1;
}

void spu_flush() {
  settle();
  if (g.out && g.out_bytes > 1024) {
    psf_output(g.out, g.out_bytes);
    g.out_bytes = 0;
  }
}

void spu_set_length(int64_t length_ms, int64_t fade_ms) {
  settle();
  if (length_ms == -1) {
    g.length_end = kNoEnd;
    return;
  }
  if (length_ms < 0) length_ms = 0;
  if (fade_ms < 0) fade_ms = 0;
  g.length_end = uint64_t(length_ms) * 441 / 10;
  g.fade_end = g.length_end + uint64_t(fade_ms) * 441 / 10;
}

spu_voice_view spu_view(int voice) {
  settle();
  const Voice &v = g.voice[voice % kVoices];
  return {v.left, v.right, v.raw_pitch, v.pitch_value, v.step, v.mod_mode, v.on, v.noise,
          v.released, v.phase, v.level, v.repeat, v.decoded, g.rev_start, g.rev_current};
}
