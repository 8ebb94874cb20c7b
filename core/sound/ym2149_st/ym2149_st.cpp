// YM-2149 frame renderer: three passes (noise, envelope, tone) over the frame's queued
// writes, then a box filter and resampler from 62.5 kHz blocks to the output rate.
#include "ym2149_st.h"

#include <algorithm>
#include <cstring>
#include "engine.h"

// Queues register writes with their cycle stamps and turns them into sound once per frame in
// ym_io_mix. Each write goes to the queue of the pass that needs it, and the passes replay their
// queues in steps of 32 cycles. Noise and envelope fill buffers that the tone pass combines into a
// volume table index, so they must run before it. The result is filtered and resampled in place,
// and oscillator, queue and filter state carries over in S to the next frame.
const uint32_t ym_voice_masks[8] = {0x000, 0xF00, 0x0F0, 0xFF0, 0x00F, 0xF0F, 0x0FF, 0xFFF};

namespace {

struct ym_write {
  uint32_t cycle;
  uint8_t reg;
  uint8_t value;
};

struct Queue {
  ym_write e[kYmQueueSize];
  int n;
  // Cycle up to which this queue has been rendered.
  uint32_t done;
};

struct State {
  uint8_t reg[16];
  uint8_t select;
  Queue tone, noise, env;
  int32_t tone_count[3];
  uint32_t tone_word;
  uint32_t noise_reg = 1;
  uint32_t noise_count;
  uint32_t env_count = 0x10000;
  uint32_t env_pos, env_inc = 1, env_mask = 0x1F, env_invert = 0x1F;
  int32_t carry_n, carry_sum, filter;
  int32_t out[kYmMaxSteps];
  int32_t env_buf[kYmMaxSteps];
  int32_t noise_buf[kYmMaxSteps];
  uint32_t voice_mask = 0xFFF;
  uint32_t rate = 0;
} S;

void push(Queue &q, uint32_t cycle, int reg, uint32_t value) {
  ym_write w = {cycle, uint8_t(reg), uint8_t(value)};
  if (q.n < kYmQueueSize) q.e[q.n++] = w;
  else q.e[kYmQueueSize - 1] = w;
}

void ym_io_write_reg(int reg, uint32_t value, uint32_t cycle) {
  if (reg > 13) return;
  if (reg == 7) {
    // Register 7 holds both tone and noise enables, so both passes need it.
    push(S.tone, cycle, 7, value);
    push(S.noise, cycle, 7, value);
  } else if (reg == 6) {
    push(S.noise, cycle, reg, value);
  } else if (reg >= 11) {
    push(S.env, cycle, reg, value);
  } else {
    push(S.tone, cycle, reg, value);
  }
}

uint32_t ym_io_read_reg(int reg) {
  if (reg > 13) return 0;
  const Queue &q = (reg == 6 || reg == 7) ? S.noise : reg >= 11 ? S.env : S.tone;
  // S.reg changes only when a frame is mixed, so the newest queued write is looked for first.
  for (int i = q.n - 1; i >= 0; --i)
    if (q.e[i].reg == reg) return q.e[i].value;
  return S.reg[reg];
}

uint32_t ym_io_read_b(uint32_t a, uint32_t) { return (a & 3) ? 0 : ym_io_read_reg(S.select); }
uint32_t ym_io_read_w(uint32_t a, uint32_t) { return (a & 3) ? 0 : ym_io_read_reg(S.select) << 8; }
uint32_t ym_io_read_l(uint32_t a, uint32_t) {
  uint32_t v = 0;
  if (!(a & 3)) v |= ym_io_read_reg(S.select) << 24;
  // The lower word's data sits in its high byte, hence the shift by 8.
  if (!((a + 2) & 3)) v |= ym_io_read_reg(S.select) << 8;
  return v;
}
void ym_io_write_b(uint32_t a, uint32_t v, uint32_t cycle) {
  if (!(a & 2)) S.select = uint8_t(v);
  else ym_io_write_reg(S.select, v & 0xFF, cycle);
}
void ym_io_write_w(uint32_t a, uint32_t v, uint32_t cycle) { ym_io_write_b(a, v >> 8, cycle); }
void ym_io_write_l(uint32_t a, uint32_t v, uint32_t cycle) {
  ym_io_write_b(a, v >> 24, cycle);
  // One long write can select and set a register: 0x07003F00 at offset 0 latches 7, then writes
  // 0x3F.
  ym_io_write_b(a + 2, v >> 8, cycle);
}

void ym_io_adjust_cycle(uint32_t cycles) {
  for (Queue *q : {&S.tone, &S.noise, &S.env}) {
    // Must shift by the same amount as the stamps. Wrapping below zero does no harm, because walk
    // compares differences.
    q->done -= cycles;
    for (int i = 0; i < q->n; ++i) q->e[i].cycle -= cycles;
  }
}

void ym_io_clear() {
  S.select = 0;
  std::memset(S.reg, 0, sizeof S.reg);
  // A set mixer bit holds that input high, so 0x3F turns tone and noise off for all three voices.
  S.reg[7] = 0x3F;
  S.reg[13] = 0x0A;
  std::memset(S.tone_count, 0, sizeof S.tone_count);
  S.tone_word = 0;
  // The noise register must not be 0, since its feedback could then produce nothing but zeros.
  S.noise_reg = 1;
  S.noise_count = 0;
  S.env_count = 0x10000;
  S.env_mask = 0x1F;
  S.env_invert = 0x1F;
  S.env_pos = 0;
  S.env_inc = 1;
  S.tone.n = S.noise.n = S.env.n = 0;
  S.tone.done = S.noise.done = S.env.done = 0;
  S.carry_n = S.carry_sum = S.filter = 0;
}

int ym_io_reset() {
  ym_io_clear();
  return 0;
}

// Walks a queue over a frame of n steps: step(i) produces step i with the registers
// in r, apply(w) applies one write to r. Stamps outside the frame are held to it.
template <class Step, class Apply>
void walk(Queue &q, uint32_t frame, int n, Step step, Apply apply) {
  int i = 0;
  uint32_t done = q.done;
  for (int e = 0; e < q.n; ++e) {
    const ym_write &w = q.e[e];
    // The signed difference applies late stamps at once. With done 0, a write at cycle 100 runs 3
    // steps first and moves done to 96; one at 120 then falls into the same step.
    if (int32_t(w.cycle - done) > 0) {
      uint32_t k = std::min<uint32_t>((w.cycle - done) / 32, uint32_t(n - i));
      for (uint32_t j = 0; j < k; ++j) step(i++);
      done += 32 * k;
    }
    apply(w);
  }
  // The steps left after the last write use the final register values.
  for (; i < n; ++i) step(i);
  q.n = 0;
  q.done = frame;
}

void noise_pass(uint8_t *r, uint32_t frame, int n) {
  walk(
      S.noise, frame, n,
      [&](int i) {
        uint32_t period = (r[6] & 0x3Fu) * 2;
        if (++S.noise_count >= period) {
          S.noise_count = 0;
          uint32_t s = S.noise_reg;
          // A 17-bit shift register: bit 0 xor bit 2 is placed at bit 17 and the shift brings it
          // to bit 16.
          S.noise_reg = (s | (((s ^ (s >> 2)) & 1) << 17)) >> 1;
        }
        // Each voice owns a 4-bit field, so the noise bit is widened to 12 bits; voices with noise
        // disabled are forced to all ones.
        S.noise_buf[i] = int32_t(((S.noise_reg & 1) ? 0xFFFu : 0u) | ym_voice_masks[(r[7] >> 3) & 7]);
      },
      [&](const ym_write &w) { r[w.reg] = w.value; });
}

void env_restart(uint32_t shape) {
  S.env_invert = (shape & 4) ? 0 : 0x1F;
  S.env_pos = 0;
  S.env_inc = 1;
  S.env_mask = 0x1F;
  // Larger than any 16-bit period, so the envelope moves on the very next step.
  S.env_count = 0x10000;
}

void env_pass(uint8_t *r, uint32_t frame, int n) {
  walk(
      S.env, frame, n,
      [&](int i) {
        uint32_t period = uint32_t(r[12]) << 8 | r[11];
        if (!period) period = 1;
        if (S.env_count >= period) {
          S.env_count = 0;
          uint32_t old = S.env_pos;
          S.env_pos += S.env_inc;
          // Bit 5 flips when a 32-position ramp ends, and the shape then decides what follows.
          // Shape 0x0A keeps counting and inverts, giving a triangle. Shape 0x0D stops counting
          // and inverts, holding level 15. Shapes below 8 get mask 0 and stay silent.
          if ((old ^ S.env_pos) & 0x20) {
            uint32_t shape = r[13];
            S.env_mask = (shape & 8) ? 0x1F : 0;
            S.env_inc = (shape & 1) ? 0 : 1;
            if (((shape >> 1) & 1) != (shape & 1)) S.env_invert ^= 0x1F;
          }
        }
        uint32_t level = ((S.env_invert ^ S.env_pos) & S.env_mask) >> 1;
        // Multiplying by 0x111 copies the level into all three voice fields: 15 becomes 0xFFF.
        S.env_buf[i] = int32_t(level * 0x111);
        S.env_count++;
      },
      [&](const ym_write &w) {
        r[w.reg] = w.value;
        if (w.reg == 13) env_restart(w.value);
      });
}

uint32_t fixed_levels(const uint8_t *r, bool env_as_15) {
  uint32_t word = 0;
  for (int v = 0; v < 3; ++v) {
    uint32_t l = r[8 + v];
    uint32_t field = (l & 0x10) ? (env_as_15 ? 15 : 0) : (l & 0x0F);
    word |= field << (8 - 4 * v);
  }
  return word;
}

// Half the loudest level word of the frame, taking envelope voices as 15.
int32_t centre(const uint8_t *start) {
  uint8_t r[16];
  std::memcpy(r, start, sizeof r);
  uint32_t m = ym_volume_table[fixed_levels(r, true) & S.voice_mask];
  for (int k = 0; k < S.tone.n; ++k) {
    const ym_write &w = S.tone.e[k];
    if (w.reg >= 8 && w.reg <= 10) r[w.reg] = w.value;
    // Writes with the same stamp are judged together, so a half-updated set of volumes does not
    // count as a peak.
    if (k + 1 == S.tone.n || S.tone.e[k + 1].cycle != w.cycle)
      m = std::max<uint32_t>(m, ym_volume_table[fixed_levels(r, true) & S.voice_mask]);
  }
  return int32_t((m + 1) >> 1);
}

void tone_pass(uint8_t *r, uint32_t frame, int n) {
  // Has to run before walk, which empties the tone queue.
  int32_t h = centre(r);
  walk(
      S.tone, frame, n,
      [&](int i) {
        for (int v = 0; v < 3; ++v) {
          int32_t period = int32_t((r[2 * v + 1] & 0x0F) << 8 | r[2 * v]);
          if (!period) period = 1;
          // The counter restarts at 1, so the output flips every period steps. At 250000 steps a
          // second, period 284 gives 250000 / 568 = 440 Hz.
          if (S.tone_count[v] < period) {
            S.tone_count[v]++;
          } else {
            S.tone_count[v] = 1;
            S.tone_word ^= 0xF00u >> (4 * v);
          }
        }
        uint32_t mix = S.tone_word | ym_voice_masks[r[7] & 7];
        uint32_t env = uint32_t(S.env_buf[i]), level = 0;
        for (int v = 0; v < 3; ++v) {
          uint32_t field = 0xF00u >> (4 * v);
          level |= (r[8 + v] & 0x10) ? (env & field) : (uint32_t(r[8 + v] & 0x0F) << (8 - 4 * v));
        }
        // A voice's field becomes 0 while its tone or noise input is low or the voice is masked
        // out; otherwise it keeps its level.
        uint32_t index = level & mix & uint32_t(S.noise_buf[i]) & S.voice_mask;
        S.out[i] = int32_t(ym_volume_table[index]) - h;
      },
      [&](const ym_write &w) { r[w.reg] = w.value; });
}

// Box filter of 4 steps (62.5 kHz blocks), then one output per step of the rate.
uint32_t resample(int n) {
  int32_t *b = S.out;
  int idx = 0;
  uint32_t w = 0;
  // Steps left from the previous frame are completed to a block of 4 first; a frame too short to
  // do so just adds to the carry and yields no output.
  if (S.carry_n) {
    int need = 4 - S.carry_n;
    if (n < need) {
      for (int i = 0; i < n; ++i) S.carry_sum += b[i];
      S.carry_n += n;
      return 0;
    }
    int32_t sum = S.carry_sum;
    for (int i = 0; i < need; ++i) sum += b[i];
    b[w++] = sum >> 2;
    idx = need;
    S.carry_n = 0;
    S.carry_sum = 0;
  }
  int rest = n - idx, blocks = rest / 4;
  // 62500 * 65536 = 4096000000, so step is the number of blocks per output sample in 16.16. A rate
  // of 50000 gives 81920, or 1.25 blocks, which keeps the in-place writes behind the reads.
  uint32_t step = 4096000000u / S.rate;
  uint64_t end = uint64_t(blocks) << 16;
  for (uint64_t p = 0; p < end; p += step) {
    const int32_t *blk = b + idx + 4 * int(p >> 16);
    // The new value is half the old one plus half the mean of the block, a simple low-pass.
    S.filter = (4 * S.filter + blk[0] + blk[1] + blk[2] + blk[3]) >> 3;
    b[w++] = S.filter;
  }
  S.carry_sum = 0;
  for (int i = idx + 4 * blocks; i < n; ++i) S.carry_sum += b[i];
  S.carry_n = rest % 4;
  return w;
}

}  // namespace

io_plugin ym_io = {nullptr,         "YM-2149",       0xFFFF8800,       0xFFFF88FF,
                   ym_io_read_b,    ym_io_read_w,    ym_io_read_l,     ym_io_write_b,
                   ym_io_write_w,   ym_io_write_l,   io_no_interrupt,  io_no_next_interrupt,
                   ym_io_adjust_cycle, ym_io_reset};

int ym_io_init() {
  // Scales the table so that its last entry lands just under 0xD000, as 0x34000000 >> 14 is
  // 0xD000; larger entries are capped there.
  uint32_t k = 0x34000000u / (uint32_t(ym_volume_table[0xFFF]) + 1);
  for (uint16_t &e : ym_volume_table) e = uint16_t(std::min<uint32_t>((e * k) >> 14, 0xD000));
  ym_io_clear();
  if (!S.rate) S.rate = QZ_RATE;
  return 0;
}

uint32_t ym_io_sampling_rate(uint32_t rate) {
  // A rate of 0 only asks for the current value.
  if (rate) S.rate = std::clamp<uint32_t>(rate, 6000, 50000);
  return S.rate;
}

uint32_t ym_io_mix(uint32_t cycles) {
  if (!S.rate) S.rate = QZ_RATE;
  int n = int(std::min<uint32_t>(cycles / 32, kYmMaxSteps));
  uint8_t noise_r[16], env_r[16], tone_r[16];
  // Each pass gets its own copy of the registers at the start of the frame, so a write replayed by
  // one pass cannot reach another too early.
  std::memcpy(noise_r, S.reg, 16);
  std::memcpy(env_r, S.reg, 16);
  std::memcpy(tone_r, S.reg, 16);
  noise_pass(noise_r, cycles, n);
  env_pass(env_r, cycles, n);
  tone_pass(tone_r, cycles, n);
  // Each register is taken back from a pass that replayed its writes; register 7 is the same in
  // the noise and tone copies.
  for (int r = 0; r <= 13; ++r) S.reg[r] = r == 6 ? noise_r[r] : r >= 11 ? env_r[r] : tone_r[r];
  return resample(n);
}

// Holds the resampled frame, as many values as ym_io_mix returned, until the next mix overwrites
// it.
int32_t *ym_io_buffer() { return S.out; }

void ym_io_set_voices(uint32_t set) { S.voice_mask = ym_voice_masks[set & 7]; }

uint32_t ym_io_get_voices() {
  uint32_t set = 0;
  for (int v = 0; v < 3; ++v)
    if (S.voice_mask & (0xF00u >> (4 * v))) set |= 1u << v;
  return set;
}
