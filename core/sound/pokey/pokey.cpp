// POKEY: channels clocked at base ticks or every cycle, output routines run at counter
// expiry, a sub-sample every 5.03 cycles through a three-stage low-pass, every eighth kept.
// Between events (an expiry) nothing changes but the filter, so the renderer jumps from one
// expiry to the next, and runs the filter only where the level moves; channels that cannot
// be heard have their expiries worked out at the end of a run instead.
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
constexpr int kSettleSteps = 24;  // the most a level step of up to 60 x 4096 takes

struct State {
  bool built = false;
  uint8_t poly17[131072];
  // The filter step on the distance d = x - filter: d - F(d), F(d) the filter's move
  // ((1021 d >> 12) + (441 d >> 12) + (255 d >> 12)). With d = 4096 q + r (0 <= r < 4096)
  // F(d) = 1717 q + F(r), so d - F(d) = 2379 q + rest[r], rest[r] = r - F(r).
  uint16_t rest[4096];
  // Near the level (-4096 <= d < 4096, where most of a settling is spent) the distance
  // after j steps at once: jump[j - 1][d + 4096], j = 1 .. 8 (up to the next kept one).
  int16_t jump[8][8192];
  // From a settled filter the level moves by a whole number of steps of 4096 (up to 60):
  // the distance then starts at 4096 k + s (s = 0 .. 4 the settled rest). Its whole way to
  // rest: from[(k + 60) * 5 + s][i] after i steps, settled from i = settle[..] on.
  int32_t from[121 * 5][kSettleSteps + 1];
  uint8_t settle[121 * 5];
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
inline void run_routine_at(const pokey_chip *c, pokey_channel &ch, uint32_t t) {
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

inline void run_routine(pokey_chip *c, pokey_channel &ch) { run_routine_at(c, ch, c->cycle); }

// True when the channel expired this cycle.
inline bool clock_channel(pokey_chip *c, int n) {
  pokey_channel &ch = c->ch[n];
  if (--ch.counter > 0) return false;
  ch.counter = ch.reload;
  run_routine(c, ch);
  if (n == 0) c->timer1 = 1;
  else if (n == 2) c->ch[0].latch = c->ch[0].out;
  else if (n == 3) c->ch[1].latch = c->ch[1].out;
  return true;
}

// A channel whose output cannot be heard during a render (volume 0, volume only, or a
// pure tone too fast to hear) is taken out of the event loop: its expiries there form a
// series of cycles, first, first + step, ..., count of them (offsets from the run's start,
// the first cycle being 1), and its output, its counter and the latch it feeds are set
// from that series at the end of the run, as the expiries one by one would leave them.
struct Series {
  uint64_t first, step;
  uint32_t count;
};

inline bool heard(const pokey_channel &ch) { return ch.volume != 0 && !ch.vol_only && ch.audible; }

// The output after expiries i0 .. k-1 of a series that starts at cycle t0.
void replay_expiries(const pokey_chip *c, pokey_channel &ch, uint32_t t0, uint64_t step,
                     uint32_t i0, uint32_t k) {
  if (i0 >= k) return;
  uint32_t n = k - i0;
  auto at = [&](uint32_t i) { return uint32_t(t0 + uint64_t(i) * step); };
  switch (ch.routine) {
    case 10: case 14:
      if (n & 1) ch.out ^= 15;
      return;
    case 2: case 6: {
      // The poly5 value seen repeats every 31 expiries.
      auto ones = [&](uint32_t from, uint32_t m) {
        uint32_t sum = 0;
        for (uint32_t i = from; i < from + m; ++i) sum += poly_at(kPoly5, 31, at(i), c->pos5) & 1;
        return sum;
      };
      uint32_t sum = n <= 62 ? ones(i0, n) : (n / 31) * ones(i0, 31) + ones(i0, n % 31);
      if (sum & 1) ch.out ^= 15;
      return;
    }
    case 0: case 4: {
      // The last expiry that saw a poly5 one sets the output; the poly5 values seen repeat
      // every 31 expiries, so there is one among the last 31 or none at all.
      uint32_t from = n > 31 ? k - 31 : i0;
      for (uint32_t i = from; i < k; ++i) run_routine_at(c, ch, at(i));
      return;
    }
    default:
      run_routine_at(c, ch, at(k - 1));  // the last expiry alone sets the output
      return;
  }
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

// One sub-sample of level x through the output filter; every eighth goes to the ring at
// pos. True when the filter did not move (it has settled on x).
inline bool sub_sample(int32_t &filter, int32_t x, uint32_t &subcount, uint32_t &pos,
                       const pokey_ring *ring) {
  const int32_t d = x - filter;
  const int32_t change = ((d * 1021) >> 12) + ((d * 441) >> 12) + ((d * 255) >> 12);
  filter += change;
  if ((++subcount & 7) == 0) {
    ring->buffer[pos] = clamp_output(filter);
    pos = (pos + ring->step) & ring->mask;
  }
  return change == 0;
}

inline void filter_step(pokey_chip *c, int32_t x, pokey_ring *ring) {
  sub_sample(c->filter, x, c->subcount, ring->pos, ring);
}

}  // namespace

void pokey_init() {
  if (g.built) return;
  // The 17-bit shift register from all ones, its low bit as 0 or 15: bit n + 17 is
  // bit n xor bit n + 5, so each entry is the xor of those 17 and 12 before it.
  for (int i = 0; i < 17; ++i) g.poly17[i] = 15;
  for (int i = 17; i < 131072; ++i) g.poly17[i] = g.poly17[i - 17] ^ g.poly17[i - 12];
  for (int32_t r = 0; r < 4096; ++r)
    g.rest[r] = uint16_t(r - (((r * 1021) >> 12) + ((r * 441) >> 12) + ((r * 255) >> 12)));
  for (int32_t k = -60; k <= 60; ++k) {
    for (int32_t r = 0; r <= 4; ++r) {
      const int i = (k + 60) * 5 + r;
      int32_t v = k * 4096 + r;
      int n = 0;
      g.from[i][0] = v;
      for (int j = 1; j <= kSettleSteps; ++j) {
        if (v > 4 || v < 0) {
          v -= ((v * 1021) >> 12) + ((v * 441) >> 12) + ((v * 255) >> 12);
          n = j;
        }
        g.from[i][j] = v;
      }
      g.settle[i] = uint8_t(n);
    }
  }
  for (int32_t d = -4096; d < 4096; ++d) {
    int32_t v = d;
    for (int j = 0; j < 8; ++j) {
      v -= ((v * 1021) >> 12) + ((v * 441) >> 12) + ((v * 255) >> 12);
      g.jump[j][d + 4096] = int16_t(v);
    }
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

namespace {

// The output filter over n cycles at a constant level x: a sub-sample every time the
// phase runs out, until the filter settles on x, after which the rest are that value.
struct Filter {
  int32_t phase, filter;
  uint32_t subcount, pos;
};

inline void filter_run(Filter &f, int32_t x, uint32_t n, const pokey_ring *ring) {
  uint32_t left = n;
  int32_t phase = f.phase, filter = f.filter;
  uint32_t subcount = f.subcount, pos = f.pos;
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
    if (sub_sample(filter, x, subcount, pos, ring)) {
      // Settled: the phase stays in [0, step), so m sub-samples fall in the cycles left.
      const int16_t value = clamp_output(filter);
      int64_t need = (int64_t(left) << 16) - phase;
      uint32_t m = need > 0 ? uint32_t((need + kPhaseStep - 1) / kPhaseStep) : 0;
      phase = int32_t(int64_t(phase) - (int64_t(left) << 16) + int64_t(m) * kPhaseStep);
      // Every eighth sub-sample is kept (counted in 64 bits: the count wraps).
      for (uint64_t k = (uint64_t(subcount) + m) / 8 - subcount / 8; k > 0; --k) {
        buffer[pos] = value;
        pos = (pos + step) & mask;
      }
      subcount += m;
      break;
    }
  }
  f.phase = phase;
  f.filter = filter;
  f.subcount = subcount;
  f.pos = pos;
}

// Every expiry of every channel in the event loop, each event cycle on its own: the
// reference that the renderer below is tested against.
void render_exact(pokey_chip *c, uint32_t cycles, pokey_ring *ring) {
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
      Filter f = {c->phase, c->filter, c->subcount, ring->pos};
      filter_run(f, levels(c), quiet, ring);
      c->phase = f.phase;
      c->filter = f.filter;
      c->subcount = f.subcount;
      ring->pos = f.pos;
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


// filter_run with the sub-samples of the n cycles counted first (the phase is always in
// [0, kPhaseStep) between cycles), so the steps do not track the phase one by one, and the
// filter stepped as its distance from x through the rest table (a shorter chain).
inline void filter_span(Filter &f, int32_t x, uint32_t n, const pokey_ring *ring) {
  const int64_t need = (int64_t(n) << 16) - f.phase;
  const uint32_t m = need > 0 ? uint32_t((need + kPhaseStep - 1) / kPhaseStep) : 0;
  f.phase = int32_t(int64_t(f.phase) - (int64_t(n) << 16) + int64_t(m) * kPhaseStep);
  int32_t d = x - f.filter;
  uint32_t subcount = f.subcount, pos = f.pos;
  int16_t *const buffer = ring->buffer;
  const uint32_t mask = ring->mask, step = ring->step;
  uint32_t k = 0;
  if ((d & 4095) <= 4 && uint32_t(d + 60 * 4096) <= 120 * 4096 + 4) {
    // A start from rest: the way there read off, no step waiting for the one before.
    const int i = ((d >> 12) + 60) * 5 + (d & 4095);
    const int32_t *way = g.from[i];
    const uint32_t n = m < g.settle[i] ? m : g.settle[i];
    for (uint32_t j = 8 - (subcount & 7); j <= n; j += 8) {
      buffer[pos] = clamp_output(x - way[j]);
      pos = (pos + step) & mask;
    }
    subcount += n;
    k = n;
    d = way[n];
  }
  while (k < m) {
    if (uint32_t(d + 4096) < 8192 && uint32_t(d) > 4) {
      // Near the level, not settled: up to the next kept sub-sample (or the span's end)
      // in one look-up.
      uint32_t j = 8 - (subcount & 7);
      if (j > m - k) j = m - k;
      d = g.jump[j - 1][d + 4096];
      subcount += j;
      k += j;
      if ((subcount & 7) == 0) {
        buffer[pos] = clamp_output(x - d);
        pos = (pos + step) & mask;
      }
      continue;
    }
    const int32_t next = 2379 * (d >> 12) + g.rest[d & 4095];
    ++k;
    if ((++subcount & 7) == 0) {
      buffer[pos] = clamp_output(x - next);
      pos = (pos + step) & mask;
    }
    if (next == d) {
      // Settled: the rest repeat this value (every eighth kept, counted in 64 bits),
      // written in stretches up to the ring's end.
      const int16_t value = clamp_output(x - d);
      const uint32_t left = m - k;
      uint64_t kept = (uint64_t(subcount) + left) / 8 - subcount / 8;
      while (kept > 0) {
        const uint32_t room = (mask - pos) / step + 1;
        const uint32_t run = kept < room ? uint32_t(kept) : room;
        for (uint32_t j = 0; j < run; ++j) buffer[pos + j * step] = value;
        pos = (pos + run * step) & mask;
        kept -= run;
      }
      subcount += left;
      break;
    }
    d = next;
  }
  f.filter = x - d;
  f.subcount = subcount;
  f.pos = pos;
}

inline int32_t level_of(const pokey_channel &ch) {
  return ch.volume & ((((ch.latch & ch.filter_en) ^ ch.out) & ch.audible) | ch.vol_only);
}

constexpr uint64_t kNever = UINT64_MAX;

}  // namespace

bool pokey_exact = false;

// Every channel counts down in cycles here, base-clocked ones from tick to tick, so the
// next event is the nearest expiry; the channels of one cycle go in channel order (which
// keeps a channel's output change before the latch of its high-pass partner that reads
// it). The level is summed anew after each event and the filter only run when it moves.
void pokey_render(pokey_chip *c, uint32_t cycles, pokey_ring *ring) {
  const uint8_t ctl = c->audctl;
  const bool fast[4] = {(ctl & 0x40) != 0, (ctl & 0x50) == 0x50, (ctl & 0x20) != 0,
                        (ctl & 0x28) == 0x28};
  const bool has_base = !(fast[0] && fast[1] && fast[2] && fast[3]);
  // Left to the exact path: a tick count left over from base clocking while no channel
  // uses it (the exact path counts it down on event cycles until a quiet one clears it),
  // and counters below 1 (which no write leaves).
  bool exact = pokey_exact || (!has_base && c->tick_left != 0);
  for (const pokey_channel &ch : c->ch) exact = exact || ch.counter < 1;
  if (exact) {
    render_exact(c, cycles, ring);
    return;
  }
  const uint64_t period = uint32_t(c->base_period);
  if (has_base && c->tick_left < 1) c->tick_left = 1;  // a tick already due falls next cycle
  if (cycles == 0) return;
  const uint32_t start_cycle = c->cycle;
  const uint64_t tick0 = uint32_t(c->tick_left);
  const uint64_t ticks = has_base && tick0 <= cycles ? 1 + (cycles - tick0) / period : 0;

  // Unheard channels are out of the loop (see Series); channels 3 and 4, which latch the
  // high-pass of 1 and 2, only when that partner is out too or has its high-pass off.
  bool out[4];
  for (int n = 0; n < 4; ++n)
    out[n] = !heard(c->ch[n]) && (n < 2 || out[n - 2] || !c->ch[n - 2].filter_en);

  // The cycle (from the run's start, the first being 1) of each channel's next expiry.
  uint64_t next[4], step[4];
  Series series[4];
  for (int n = 0; n < 4; ++n) {
    const pokey_channel &ch = c->ch[n];
    const uint64_t c0 = uint32_t(ch.counter), r = uint32_t(ch.reload);
    if (fast[n]) {
      next[n] = c0;
      step[n] = r;
    } else {
      next[n] = tick0 + (c0 - 1) * period;
      step[n] = r * period;
    }
    if (out[n]) {
      Series &s = series[n];
      s.first = next[n];
      s.step = step[n];
      s.count = s.first <= cycles ? uint32_t(1 + (cycles - s.first) / s.step) : 0;
      next[n] = kNever;
    }
  }
  // A channel 3 or 4 out of the loop beside a partner in it: the partner's latch is taken
  // at its last expiry, as an event of the loop.
  uint64_t latch_at[2] = {kNever, kNever};
  for (int n = 0; n < 2; ++n) {
    const Series &s = series[n + 2];
    if (out[n + 2] && !out[n] && s.count > 0) latch_at[n] = s.first + (s.count - 1) * s.step;
  }
  // The last expiry in the loop of a channel 3 or 4, for the latch of a partner out of it.
  uint64_t latched_at[2] = {0, 0};

  Filter f = {c->phase, c->filter, c->subcount, ring->pos};
  int32_t level[4];
  for (int n = 0; n < 4; ++n) level[n] = level_of(c->ch[n]);
  int32_t x = level[0] + level[1] + level[2] + level[3];
  uint64_t filtered = 0;  // cycles run through the filter
  for (;;) {
    uint64_t e = next[0] < next[1] ? next[0] : next[1];
    if (next[2] < e) e = next[2];
    if (next[3] < e) e = next[3];
    if (latch_at[0] < e) e = latch_at[0];
    if (latch_at[1] < e) e = latch_at[1];
    if (e > cycles) break;
    const uint32_t t = uint32_t(start_cycle + e);
    for (int n = 0; n < 4; ++n) {
      if (next[n] != e) continue;
      next[n] += step[n];
      pokey_channel &ch = c->ch[n];
      run_routine_at(c, ch, t);
      level[n] = level_of(ch);
      if (n == 0) {
        c->timer1 = 1;
      } else if (n >= 2) {
        pokey_channel &partner = c->ch[n - 2];
        partner.latch = partner.out;
        level[n - 2] = level_of(partner);
        latched_at[n - 2] = e;
      }
    }
    for (int n = 0; n < 2; ++n)
      if (latch_at[n] == e) {
        c->ch[n].latch = c->ch[n].out;
        level[n] = level_of(c->ch[n]);
        latch_at[n] = kNever;
      }
    const int32_t nx = level[0] + level[1] + level[2] + level[3];
    if (nx != x) {
      // Cycles before this one at the old level; this one's sub-sample takes the new.
      filter_span(f, x * 4096, uint32_t(e - 1 - filtered), ring);
      filtered = e - 1;
      x = nx;
    }
  }
  filter_span(f, x * 4096, uint32_t(cycles - filtered), ring);
  c->phase = f.phase;
  c->filter = f.filter;
  c->subcount = f.subcount;
  ring->pos = f.pos;
  c->cycle = start_cycle + cycles;

  // Counters and the tick as the run leaves them.
  if (has_base) c->tick_left = int32_t(tick0 + ticks * period - cycles);
  else c->tick_left = 0;
  for (int n = 0; n < 4; ++n) {
    pokey_channel &ch = c->ch[n];
    uint64_t at = next[n];
    if (out[n]) {
      const Series &s = series[n];
      at = s.first + uint64_t(s.count) * s.step;
    }
    if (fast[n]) ch.counter = int32_t(at - cycles);
    else ch.counter = int32_t((at - tick0) / period + 1 - ticks);
  }

  // The channels out of the loop: output and latch from their series.
  if (out[0] && series[0].count > 0) c->timer1 = 1;
  for (int n = 0; n < 4; ++n) {
    if (!out[n]) continue;
    pokey_channel &ch = c->ch[n];
    const Series &s = series[n];
    const uint32_t t0 = uint32_t(start_cycle + s.first);
    if (n >= 2) {
      replay_expiries(c, ch, t0, s.step, 0, s.count);
      continue;
    }
    // The latch took this channel's output at the last expiry of channel n + 3.
    uint64_t when = 0;  // 0: none in this run
    if (out[n + 2]) {
      const Series &p = series[n + 2];
      if (p.count > 0) when = p.first + (p.count - 1) * p.step;
    } else {
      when = latched_at[n];
    }
    if (when == 0) {
      replay_expiries(c, ch, t0, s.step, 0, s.count);
      continue;
    }
    uint32_t before = 0;  // this channel's expiries at or before it (it goes first in a cycle)
    if (s.count > 0 && when >= s.first) {
      const uint64_t k1 = 1 + (when - s.first) / s.step;
      before = k1 < s.count ? uint32_t(k1) : s.count;
    }
    replay_expiries(c, ch, t0, s.step, 0, before);
    ch.latch = ch.out;
    replay_expiries(c, ch, t0, s.step, before, s.count);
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
