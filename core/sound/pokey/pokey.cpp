// POKEY: channels clocked at base ticks or every cycle, output routines run at counter
// expiry, a sub-sample every 5.03 cycles through a three-stage low-pass, every eighth kept.
// Between events (an expiry, a base tick, a sub-sample) nothing changes, so the renderer
// jumps from one event to the next.
#include "sound/pokey/pokey.h"

#include <cstdlib>
#include <cstring>

#include "cpu/6502_sap/cpu6502.h"
#include "engine.h"

namespace {

constexpr uint8_t kPoly4[15] = {15, 15, 15, 15, 0, 0, 0, 15, 0, 0, 15, 15, 0, 15, 0};
constexpr uint8_t kPoly5[31] = {15, 15, 15, 15, 0, 15, 15, 0, 15, 0, 0, 15, 15, 0, 0, 0,
                                0,  0,  15, 15, 15, 0, 0, 15, 0, 0, 0, 15, 0, 15, 0};
constexpr int32_t kPhaseStep = int32_t(uint64_t(1773447) * 65536 / (8 * QZ_RATE));  // 0x506DA
constexpr int32_t kBasePeriod64k = 28;
constexpr int32_t kBasePeriod15k = 112;

struct State {
  bool built = false;
  uint8_t poly17[131072];
} g;

inline uint8_t poly_at(const uint8_t *seq, int64_t mod, uint32_t t, int32_t pos) {
  int64_t i = (int64_t(t) + pos) % mod;
  if (i < 0) i += mod;
  return seq[i];
}

inline bool pure(uint8_t audc) { return (audc & 0xA0) == 0xA0; }

void recompute_pair(pokey_chip *c, int lo) {
  int hi = lo + 1;
  bool join = c->audctl & (lo == 0 ? 0x10 : 0x08);
  bool fast = c->audctl & (lo == 0 ? 0x40 : 0x20);
  pokey_channel &L = c->ch[lo], &H = c->ch[hi];
  auto normal = [&](pokey_channel &ch, uint8_t audc) {
    ch.audible = pure(audc) && ch.reload <= 2 ? 0 : 15;
  };
  auto quick = [&](pokey_channel &ch, uint8_t audc) {
    ch.audible = pure(audc) && ch.reload < 80 ? 0 : 15;
  };
  if (!join && !fast) {
    L.reload = c->audf[lo] + 1;
    normal(L, c->audc[lo]);
    H.reload = c->audf[hi] + 1;
    normal(H, c->audc[hi]);
  } else if (join && !fast) {
    L.reload = c->audf[lo] + 1;
    normal(L, c->audc[lo]);
    H.reload = c->audf[hi] * 256 + c->audf[lo] + 1;
    normal(H, c->audc[hi]);
  } else if (!join && fast) {
    L.reload = c->audf[lo] + 4;
    quick(L, c->audc[lo]);
    H.reload = c->audf[hi] + 1;
    normal(H, c->audc[hi]);
  } else {
    L.reload = c->audf[lo] + 7;
    L.audible = 0;
    H.reload = c->audf[hi] * 256 + c->audf[lo] + 7;
    quick(H, c->audc[hi]);
  }
}

// Channel expiry at cycle t: the channel's output routine.
inline void run_routine(pokey_chip *c, pokey_channel &ch) {
  uint32_t t = c->cycle;
  switch (ch.routine) {
    case 0:
      if (poly_at(kPoly5, 31, t, c->pos5) == 15) ch.out = g.poly17[t & c->poly_mask];
      break;
    case 2: case 6:
      ch.out ^= poly_at(kPoly5, 31, t, c->pos5);
      break;
    case 4:
      if (poly_at(kPoly5, 31, t, c->pos5) == 15) ch.out = poly_at(kPoly4, 15, t, c->pos4);
      break;
    case 8:
      ch.out = g.poly17[t & c->poly_mask];
      break;
    case 10: case 14:
      ch.out ^= 15;
      break;
    case 12:
      ch.out = poly_at(kPoly4, 15, t, c->pos4);
      break;
    default:
      ch.out = 15;
      break;
  }
}

inline void clock_channel(pokey_chip *c, int n) {
  pokey_channel &ch = c->ch[n];
  if (--ch.counter > 0) return;
  ch.counter = ch.reload;
  run_routine(c, ch);
  if (n == 0) c->timer1 = 1;
  else if (n == 2) c->ch[0].latch = c->ch[0].out;
  else if (n == 3) c->ch[1].latch = c->ch[1].out;
}

inline int32_t levels(const pokey_chip *c) {
  int32_t sum = 0;
  for (const pokey_channel &ch : c->ch)
    sum += ch.volume & ((((ch.latch & ch.filter_en) ^ ch.out) & ch.audible) | ch.vol_only);
  return sum * 4096;
}

// The output sample of a filter state.
inline int16_t clamp_output(int32_t filter) {
  int32_t s = filter >> 3;
  if (s > 32767) s = 32767;
  if (s < -16384) s = -16384;
  return int16_t(s);
}

// One sub-sample of level x through the output filter; every eighth goes to the ring.
inline void filter_step(pokey_chip *c, int32_t x, pokey_ring *ring) {
  int32_t d = x - c->filter;
  c->filter += ((d * 1021) >> 12) + ((d * 441) >> 12) + ((d * 255) >> 12);
  if ((++c->subcount & 7) == 0) {
    ring->buffer[ring->pos] = clamp_output(c->filter);
    ring->pos = (ring->pos + ring->step) & ring->mask;
  }
}

}  // namespace

void pokey_init() {
  if (g.built) return;
  uint32_t x = 0x1FFFF;
  for (uint8_t &e : g.poly17) {
    e = (x & 1) ? 15 : 0;
    x = (x | ((((x >> 5) ^ x) & 1) << 17)) >> 1;
  }
  g.built = true;
}

void pokey_reset(pokey_chip *chip, bool second) {
  std::memset(chip, 0, sizeof(*chip));
  chip->second = second ? 1 : 0;
  chip->tick_left = kBasePeriod64k;
  chip->base_period = kBasePeriod64k;
  chip->poly_mask = 0x1FFFF;
  for (pokey_channel &ch : chip->ch) ch.counter = 1;
  for (uint32_t r = 0; r < 16; ++r) pokey_write(chip, r, 0);
  chip->audctl = 0;
  pokey_write(chip, POKEY_AUDCTL, 0);
  chip->phase = 0;
  chip->subcount = 0;
}

void pokey_write(pokey_chip *c, uint32_t address, uint8_t value) {
  uint32_t reg = address & 0x0F;
  switch (reg) {
    case POKEY_AUDF1: case POKEY_AUDF2: case POKEY_AUDF3: case POKEY_AUDF4:
      c->audf[reg >> 1] = value;
      recompute_pair(c, (reg >> 1) & 2);
      break;
    case POKEY_AUDC1: case POKEY_AUDC2: case POKEY_AUDC3: case POKEY_AUDC4: {
      int n = int(reg >> 1);
      c->audc[n] = value;
      c->ch[n].volume = value & 0x0F;
      c->ch[n].routine = value >> 4;
      if (value & 0x10) {
        c->ch[n].vol_only = 15;
      } else {
        c->ch[n].vol_only = 0;
        recompute_pair(c, n & 2);
      }
      break;
    }
    case POKEY_AUDCTL: {
      uint8_t changed = c->audctl ^ value;
      c->audctl = value;
      c->base_period = (value & 1) ? kBasePeriod15k : kBasePeriod64k;
      c->poly_mask = (value & 0x80) ? 0x1FF : 0x1FFFF;
      c->ch[0].filter_en = (value & 4) ? 15 : 0;
      c->ch[1].filter_en = (value & 2) ? 15 : 0;
      recompute_pair(c, 0);
      recompute_pair(c, 2);
      if (changed & 0x10) c->ch[1].counter = 2;
      if (changed & 0x08) c->ch[3].counter = 2;
      break;
    }
    case POKEY_IRQEN:
      if (c->second) break;
      c->irqen = value;
      c->irqst &= value;
      c->irq_pending = (value & c->irqst) != 0;
      break;
    default:
      break;
  }
}

void pokey_render(pokey_chip *c, uint32_t cycles, pokey_ring *ring) {
  const uint8_t ctl = c->audctl;
  const bool fast[4] = {(ctl & 0x40) != 0, (ctl & 0x50) == 0x50, (ctl & 0x20) != 0,
                        (ctl & 0x28) == 0x28};
  const bool has_base = !(fast[0] && fast[1] && fast[2] && fast[3]);
  const uint32_t period = uint32_t(c->base_period);
  if (has_base && c->tick_left < 1) c->tick_left = 1;  // a tick already due falls next cycle
  while (cycles > 0) {
    // Cycles up to and including the next channel expiry.
    uint64_t event = UINT64_MAX;
    uint32_t min_base = UINT32_MAX;
    for (int n = 0; n < 4; ++n) {
      uint32_t counter = uint32_t(c->ch[n].counter);
      if (fast[n]) {
        if (counter < event) event = counter;
      } else if (counter < min_base) {
        min_base = counter;
      }
    }
    if (has_base) {
      uint64_t at = uint64_t(uint32_t(c->tick_left)) + uint64_t(min_base - 1) * period;
      if (at < event) event = at;
    }
    if (event == 0) event = 1;
    bool happens = event <= cycles;
    uint32_t quiet = happens ? uint32_t(event - 1) : cycles;

    // Quiet cycles: the levels stay; only sub-samples are made and counters run.
    if (quiet > 0) {
      // The filter runs in locals here: its state is a long dependency chain.
      const int32_t x = levels(c);
      uint32_t left = quiet;
      int32_t phase = c->phase;
      int32_t filter = c->filter;
      uint32_t subcount = c->subcount;
      uint32_t pos = ring->pos;
      int16_t *const buffer = ring->buffer;
      const uint32_t mask = ring->mask, step = ring->step;
      for (;;) {
        uint32_t until = uint32_t(phase >> 16) + 1;
        if (until > left) {
          phase -= int32_t(left) << 16;
          break;
        }
        left -= until;
        phase = phase - int32_t(until << 16) + kPhaseStep;
        int32_t d = x - filter;
        int32_t change = ((d * 1021) >> 12) + ((d * 441) >> 12) + ((d * 255) >> 12);
        filter += change;
        if ((++subcount & 7) == 0) {
          buffer[pos] = clamp_output(filter);
          pos = (pos + step) & mask;
        }
        if (change == 0) {
          // The filter has settled on x: the rest of the run repeats this state.
          // The phase stays in [0, step): n sub-samples fall in the cycles left.
          const int16_t out = clamp_output(filter);
          int64_t need = (int64_t(left) << 16) - phase;
          uint32_t n = need > 0 ? uint32_t((need + kPhaseStep - 1) / kPhaseStep) : 0;
          phase = int32_t(int64_t(phase) - (int64_t(left) << 16) + int64_t(n) * kPhaseStep);
          // Every eighth sub-sample is kept (counted in 64 bits: the count wraps).
          for (uint64_t k = (uint64_t(subcount) + n) / 8 - subcount / 8; k > 0; --k) {
            buffer[pos] = out;
            pos = (pos + step) & mask;
          }
          subcount += n;
          break;
        }
      }
      c->phase = phase;
      c->filter = filter;
      c->subcount = subcount;
      ring->pos = pos;
      c->cycle += quiet;
      for (int n = 0; n < 4; ++n)
        if (fast[n]) c->ch[n].counter -= int32_t(quiet);
      if (has_base) {
        uint32_t t = uint32_t(c->tick_left);
        if (quiet >= t) {
          uint32_t ticks = 1 + (quiet - t) / period;
          c->tick_left = int32_t(period - (quiet - t) % period);
          for (int n = 0; n < 4; ++n)
            if (!fast[n]) c->ch[n].counter -= int32_t(ticks);
        } else {
          c->tick_left = int32_t(t - quiet);
        }
      } else {
        c->tick_left = 0;
      }
    }
    cycles -= quiet;
    if (!happens) break;

    // The event cycle itself, in the chip's order.
    ++c->cycle;
    if (fast[0]) clock_channel(c, 0);
    if (fast[1]) clock_channel(c, 1);
    if (--c->tick_left <= 0) {
      if (has_base) {
        for (int n = 0; n < 4; ++n)
          if (!fast[n]) clock_channel(c, n);
        c->tick_left = c->base_period;
      } else {
        c->tick_left = 0;  // reached, and stays so until a channel uses the base clock
      }
    }
    if (fast[2]) clock_channel(c, 2);
    if (fast[3]) clock_channel(c, 3);
    c->phase -= 0x10000;
    if (c->phase < 0) {
      c->phase += kPhaseStep;
      filter_step(c, levels(c), ring);
    }
    --cycles;
  }
}

void pokey_advance_poly(pokey_chip *c) {
  c->cycle &= 0x7FFFFFFFu;
  int64_t t = c->cycle;
  int64_t p4 = (t + c->pos4) % 15;
  if (p4 < 0) p4 += 15;
  int64_t p5 = (t + c->pos5) % 31;
  if (p5 < 0) p5 += 31;
  c->pos4 = int32_t(p4 - t);
  c->pos5 = int32_t(p5 - t);
}

uint8_t pokey_read_random(uint32_t address) {
  return (address & 0x0F) == POKEY_RANDOM ? uint8_t(std::rand() & 0xFF) : 0xFF;
}

void pokey_raise_irq(pokey_chip *c, uint8_t bits) {
  c->irqst |= bits;
  c->irq_pending = (c->irqen & c->irqst) != 0;
  if (c->irq_pending && !(cpu6502_state.i & 1)) cpu6502_irq();
}
