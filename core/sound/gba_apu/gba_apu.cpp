// Game Boy Advance sound unit. Channel steps are measured in units: one output sample spans
// 20480 units, and each channel's box filter visits only the waveform steps that fall into
// the sample. FIFO bytes are converted to the output rate as they are pushed.
#include "sound/gba_apu/gba_apu.h"

#include <cstdlib>
#include <cstring>

#include "channels.h"
#include "mix/clamp.h"
#include "engine.h"

namespace {

// The size divides evenly by 2560 into 8, so the mixers' sum / 2560 lands on the same scale as
// their "* 8" shortcut for a sample with no waveform step in it.
constexpr int32_t kUnits = 20480;                   // units per output sample
// About 380.5 cycles, kept as an integer so that fifo_push can carry the leftover fraction from
// byte to byte.
constexpr uint64_t kCyclesPerSample = 24936373;     // 16.16 GBA cycles per output sample
constexpr uint32_t kRing = 8192;
constexpr uint32_t kOwnFrames = 1470;
constexpr int32_t kDuty[4][8] = {
    {-1, 1, 1, 1, 1, 1, 1, 1},
    {-1, -1, 1, 1, 1, 1, 1, 1},
    {-1, -1, -1, -1, 1, 1, 1, 1},
    {-1, -1, -1, -1, -1, -1, 1, 1},
};

// The period is counted in output samples, not in register units; a period of 0 freezes the
// volume.
struct Envelope {
  int32_t initial = 0, volume = 0, up = 0, period = 0;
};

struct Square {
  int32_t on = 0, length = 0, duty = 0;
  Envelope env;
  // The step is the length of one duty step in units, derived from n; whoever changes n must
  // recompute it with square_step.
  int32_t n = 0, step = 0;
  int32_t sweep_shift = 0, sweep_down = 1, sweep_period = 0;
  // Running counters.
  int32_t len_count = 0, len_running = 0, env_count = 0, sweep_count = 0;
  // The remainder holds the units of the current duty step that are still to be played. The active
  // field is the step length in use, which lags behind step until a waveform cycle has ended.
  int32_t remainder = 0, index = 0, step_count = 8, active = 0;
};

struct Wave {
  int32_t on = 0, length = 0, code = 0, n = 0, step = 0;
  int32_t table[32] = {};
  int32_t len_count = 0, len_running = 0, remainder = 0, pos = 0, step_count = 32, active = 0;
};

struct Noise {
  int32_t on = 0, length = 0;
  Envelope env;
  int32_t divisor = 0, width7 = 0, shift = 0, step = 0;
  int32_t len_count = 0, len_running = 0, env_count = 0, remainder = 0, clock_count = 1;
  int32_t active = 0;
  // Shift register states for the two widths. They must never be 0, because a zero state would
  // shift to zero for good; noise_clock cannot reach 0 from a nonzero state.
  uint32_t reg7 = 1, reg15 = 1;
  int32_t output = 1;
};

// Holds bytes already repeated to the output rate, so one ring entry is one output sample. The
// write index is advanced before storing, which leaves read on the last entry played once the
// queue runs dry.
struct Fifo {
  uint8_t ring[kRing] = {};
  uint32_t write = 0, read = 0, queued = 0;
  uint64_t acc = 0;
  int32_t enabled = 0, half = 0, countdown = 0;
};

struct State {
  int32_t rate = int32_t(QZ_RATE);
  int16_t *own = nullptr;
  int16_t *out = nullptr;
  uint32_t out_pos = 0;
  Square sq[2];
  Wave wave;
  Noise noise;
  Fifo fifo[2];
  // Right shift for the sum of the four tone and noise channels; -1 marks the register value 3,
  // which gba_sound_mix turns into a shift by 31.
  int32_t vshift = 0;
};
State s;

void wave_reset_table() {
  // Half a cycle high and half low, used until writes to 0x90..0x9F replace the entries.
  for (int i = 0; i < 32; ++i) s.wave.table[i] = i < 16 ? 15 : 0;
}

// An eighth of the period in units. For n = 1024 the inner quotient is 128 Hz, which gives rate *
// 20 units per step. n must stay within 0..2047, since 2048 would divide by zero.
int32_t square_step(int32_t n) { return s.rate * 2560 / (131072 / (2048 - n)); }

uint32_t io_n(uint32_t lo_offset) {
  return uint32_t(gba_io[lo_offset]) | (uint32_t(gba_io[lo_offset + 1] & 7) << 8);
}

void write_envelope(Envelope &e, uint8_t v) {
  // The current volume changes at once, without waiting for a trigger; a trigger later reloads it
  // from initial.
  e.initial = e.volume = v >> 4;
  e.up = (v >> 3) & 1;
  e.period = (v & 7) * s.rate / 64;
}

void fifo_empty(Fifo &f) {
  // The enabled flag and the time carried in acc survive. With countdown at 0, the next overflow
  // of the selected timer runs the DMA straight away.
  std::memset(f.ring, 0, sizeof f.ring);
  f.write = f.read = f.queued = 0;
  f.countdown = 0;
  f.half = 0;
}

void fifo_push(int which, uint8_t v) {
  Fifo &f = s.fifo[which];
  if (!f.enabled) return;
  const int timer = (gba_io[0x83] >> (which ? 6 : 2)) & 1;
  // Each byte adds its duration to acc and is stored once per whole output sample that this
  // covers. With 1000 ticks, 65536000 / 24936373 gives 2 copies and 15663254 is carried over. A
  // byte too short for a whole sample is not stored, but its time still counts towards the next
  // one.
  f.acc += uint64_t(gba_timer_ticks_left(timer)) * 65536u;
  if (f.acc < kCyclesPerSample) return;
  uint64_t copies = f.acc / kCyclesPerSample;
  f.acc %= kCyclesPerSample;
  // A full ring drops the surplus copies instead of overrunning the unread ones.
  for (; copies && f.queued < kRing; --copies) {
    f.write = (f.write + 1) % kRing;
    f.ring[f.write] = v;
    ++f.queued;
  }
}

void clear_channel(int ch) {
  switch (ch) {
    case 0: {
      Square &q = s.sq[0];
      q.on = q.length = 0;
      q.env = Envelope();
      q.n = q.step = 0;
      q.sweep_shift = q.sweep_period = 0;
      q.sweep_down = 1;
      break;
    }
    case 1: {
      Square &q = s.sq[1];
      q.on = q.length = 0;
      q.env = Envelope();
      q.step = 0;
      break;
    }
    case 2:
      s.wave.on = s.wave.step = s.wave.code = s.wave.length = 0;
      wave_reset_table();
      s.wave.pos = 0;
      break;
    default:
      s.noise.on = 0;
      s.noise.env = Envelope();
      s.noise.divisor = s.noise.width7 = s.noise.shift = 0;
      break;
  }
}

// Length countdown of one sample; returns false when the channel went off this sample.
bool run_length(int32_t &on, int32_t enable, int32_t &count, int32_t &running, int32_t start) {
  // The sample that loads the count does not use any of it up. A start of 3 loads on one sample
  // and switches the channel off on the third one after it.
  if (enable && !running && on) {
    count = start;
    running = 1;
  } else if (running) {
    if (--count <= 0) {
      on = 0;
      running = 0;
      return false;
    }
  }
  return true;
}

void run_envelope(Envelope &e, int32_t &count) {
  if (!e.period) return;
  // A count of 0 means that no period is under way, so a full period passes before the first
  // volume step. At 0 or 15 the volume stays put rather than wrapping.
  if (count == 0) count = e.period;
  if (--count == 0) {
    const int32_t v = e.volume + (e.up ? 1 : -1);
    if (v >= 0 && v <= 15) e.volume = v;
  }
}

int32_t mix_square(Square &q, int idx, uint32_t cnt_l) {
  // Right and left enable bits of this channel in cnt_l; either one is enough to keep it going.
  const uint32_t on_bits = (0x100u | 0x1000u) << idx;
  if (!((q.on && (cnt_l & on_bits)) || q.remainder > 0)) {
    q.remainder = q.len_count = q.len_running = q.env_count = q.sweep_count = 0;
    return 0;
  }
  const int32_t enable = (gba_io[idx ? 0x6D : 0x65] >> 6) & 1;
  run_length(q.on, enable, q.len_count, q.len_running, (64 - q.length) * s.rate / 256);
  run_envelope(q.env, q.env_count);
  if (idx == 0 && q.sweep_shift && q.sweep_period) {
    if (q.sweep_count == 0) q.sweep_count = q.sweep_period;
    if (--q.sweep_count == 0) {
      // With n = 1024 and a shift of 2 the new value is 1280 going up or 768 going down. Passing
      // 2047 stops the channel, which also keeps square_step away from its zero divisor.
      const int32_t d = q.n >> q.sweep_shift;
      const int32_t m = q.sweep_down ? q.n - d : q.n + d;
      if (m > 2047) {
        q.on = 0;
      } else {
        q.n = m;
        q.step = square_step(m);
      }
    }
  }
  if (!q.on || !q.step) return 0;
  // A new step length is taken over only after eight steps have been played, so a pitch change
  // does not bend a cycle that is half done.
  if (q.step_count > 7) {
    q.step_count = 0;
    q.active = q.step;
  }
  const int32_t *duty = kDuty[q.duty & 3];
  // The current step outlasts this sample, so the level is constant and no averaging is needed.
  if (q.remainder > kUnits) {
    q.remainder -= kUnits;
    return q.env.volume * 8 * duty[q.index];
  }
  const int32_t active = q.active > 0 ? q.active : q.step;
  // Weights each level by the units it lasts: the rest of the old step, the whole steps, then the
  // start of the next one. With remainder 5000 and active 8000 the parts are 5000, 8000 and 7480,
  // and 8000 - 7480 = 520 units are left for the next sample. The loop relies on active being
  // above 0, which the zero test on step ensures.
  int32_t sum = q.remainder * duty[q.index];
  int32_t pos = q.remainder;
  q.index = (q.index + 1) & 7;
  ++q.step_count;
  while (pos + active <= kUnits) {
    sum += active * duty[q.index];
    pos += active;
    q.index = (q.index + 1) & 7;
    ++q.step_count;
  }
  sum += (kUnits - pos) * duty[q.index];
  q.remainder = active - (kUnits - pos);
  return sum * q.env.volume / 2560;
}

int32_t mix_wave(uint32_t cnt_l) {
  Wave &w = s.wave;
  if (!((w.on && (cnt_l & 0x4400u)) || w.remainder > 0)) {
    w.remainder = w.len_count = w.len_running = 0;
    return 0;
  }
  const int32_t enable = (gba_io[0x75] >> 6) & 1;
  if (!run_length(w.on, enable, w.len_count, w.len_running, (256 - w.length) * s.rate / 256))
    return 0;
  if (!w.on || !w.step) return 0;
  if (w.step_count > 31) {
    w.step_count = 0;
    w.active = w.step;
  }
  // Code 1 plays the table at full level, 2 at half and 3 at a quarter. Code 0 shifts by 31, which
  // turns the 4-bit entries into 0.
  const int sh = w.code ? w.code - 1 : 31;
  auto value = [&](int i) { return int32_t(uint32_t(w.table[i]) >> sh); };
  if (w.remainder > kUnits) {
    w.remainder -= kUnits;
    return 8 * value(w.pos);
  }
  const int32_t active = w.active > 0 ? w.active : w.step;
  // The same averaging as in mix_square, but over 32 unsigned entries, so the result runs from 0
  // to 120 and is never negative.
  int32_t sum = w.remainder * value(w.pos);
  int32_t pos = w.remainder;
  w.pos = (w.pos + 1) & 31;
  ++w.step_count;
  while (pos + active <= kUnits) {
    sum += active * value(w.pos);
    pos += active;
    w.pos = (w.pos + 1) & 31;
    ++w.step_count;
  }
  sum += (kUnits - pos) * value(w.pos);
  w.remainder = active - (kUnits - pos);
  return sum / 2560;
}

void noise_clock(Noise &z) {
  if (z.width7) {
    // The bit shifted out at the top feeds back through the XOR and sets bit 0, which is also the
    // output. For example 0x20 becomes 0x40, then 0x61; the output is 1 and 0x21 is kept.
    uint32_t v = z.reg7 << 1;
    if (v & 0x40) v ^= 0x21;
    z.output = (v & 1) ? 1 : -1;
    z.reg7 = v & 0x3F;
  } else {
    uint32_t v = z.reg15 << 1;
    if (v & 0x4000) v ^= 0x91;
    z.output = (v & 1) ? 1 : -1;
    z.reg15 = v & 0x3FFF;
  }
}

int32_t mix_noise(uint32_t cnt_l) {
  Noise &z = s.noise;
  if (!(z.on && (cnt_l & 0x8800u))) {
    z.remainder = z.len_count = z.env_count = z.len_running = 0;
    return 0;
  }
  run_envelope(z.env, z.env_count);
  const int32_t enable = (gba_io[0x7D] >> 6) & 1;
  run_length(z.on, enable, z.len_count, z.len_running, (64 - z.length) * s.rate / 256);
  if (!z.on || !z.step) return 0;
  // Any clock during the previous sample lets a new step length in, as noise has no cycle to
  // finish first.
  if (z.clock_count > 0) {
    z.clock_count = 0;
    z.active = z.step;
  }
  const int32_t active = z.active > 0 ? z.active : z.step;
  int32_t sum = 0;
  int clocks = 0;
  // Here remainder is the position of the next clock, measured from the start of this sample. It
  // runs past the sample end in the loop, and the subtraction of kUnits below moves it into the
  // next sample's terms.
  while (z.remainder <= kUnits) {
    sum += (clocks ? active : z.remainder) * z.output;
    noise_clock(z);
    ++z.clock_count;
    z.remainder += active;
    ++clocks;
  }
  int32_t v;
  // The last level fills the stretch from the final clock, at remainder - active, to the end of
  // the sample.
  if (clocks)
    v = (sum + (kUnits + active - z.remainder) * z.output) * z.env.volume / 2560;
  else
    v = z.output * z.env.volume * 8;
  z.remainder -= kUnits;
  return v;
}

int32_t mix_fifo(int which, bool on) {
  Fifo &f = s.fifo[which];
  if (!f.enabled || !on) return 0;
  // Read before the queue test on purpose: with nothing queued, the index stays and the last byte
  // is held instead of dropping to silence.
  const int8_t b = int8_t(f.ring[f.read]);
  if (f.queued) {
    f.read = (f.read + 1) % kRing;
    --f.queued;
  }
  return int32_t(b) * (f.half ? 128 : 256);
}

}  // namespace

int32_t gba_sound_init() {
  // Calling this again keeps the existing buffer and only points the output back at it.
  if (!s.own) s.own = static_cast<int16_t *>(std::calloc(kOwnFrames * 2, sizeof(int16_t)));
  if (!s.own) return 0;
  s.out = s.own;
  s.out_pos = 0;
  return 1;
}

void gba_sound_free() {
  std::free(s.own);
  s.own = nullptr;
  // Also drops a buffer set by the caller, without freeing it; gba_sound_mix does nothing while
  // the output is null.
  s.out = nullptr;
  s.out_pos = 0;
}

void gba_sound_reset() {
  for (Fifo &f : s.fifo) {
    fifo_empty(f);
    f.enabled = 0;
  }
  for (Square &q : s.sq) {
    q.on = q.length = q.duty = 0;
    q.env = Envelope();
    q.n = q.step = 0;
    q.sweep_shift = q.sweep_period = 0;
    q.sweep_down = 1;
  }
  s.wave.on = s.wave.length = s.wave.code = s.wave.n = s.wave.step = 0;
  wave_reset_table();
  s.wave.pos = 0;
  s.noise.on = 0;
  s.noise.env = Envelope();
  s.noise.divisor = s.noise.width7 = s.noise.shift = 0;
  s.vshift = 0;
  s.rate = int32_t(QZ_RATE);
  // The output goes back to the unit's own buffer, which starts silent.
  s.out = s.own;
  s.out_pos = 0;
  if (s.own) std::memset(s.own, 0, kOwnFrames * 2 * sizeof(int16_t));
}

void gba_sound_set_output(int16_t *buffer) {
  // The caller keeps ownership of its buffer and must make it large enough, because gba_sound_mix
  // limits the frame count only for the unit's own buffer.
  s.out = buffer ? buffer : s.own;
  s.out_pos = 0;
}

void gba_sound_write(uint32_t offset, uint8_t v) {
  // The byte must already be in gba_io when this is called, since the pitch cases read both
  // register halves from there. Offsets 0x80 and 0x81 need no case: the mixer reads them directly.
  switch (offset) {
    case 0x60:
      s.sq[0].sweep_shift = v & 7;
      s.sq[0].sweep_down = (v >> 3) & 1;
      s.sq[0].sweep_period = ((v >> 4) & 7) * s.rate / 128;
      break;
    case 0x62:
    case 0x68: {
      Square &q = s.sq[offset == 0x68];
      q.length = v & 0x3F;
      q.duty = v >> 6;
      break;
    }
    case 0x63:
    case 0x69: write_envelope(s.sq[offset == 0x69].env, v); break;
    case 0x64:
    case 0x65:
    case 0x6C:
    case 0x6D: {
      const int idx = offset >= 0x6C;
      Square &q = s.sq[idx];
      // Only bit 7 of the high byte triggers. A write to either half reloads n from the registers,
      // which discards whatever the sweep had done to it.
      if ((offset & 1) && (v & 0x80)) {
        q.on = 1;
        q.env.volume = q.env.initial;
      }
      q.n = int32_t(io_n(idx ? 0x6C : 0x64));
      q.step = square_step(q.n);
      break;
    }
    case 0x70: s.wave.on = (v >> 7) & 1; break;
    case 0x72: s.wave.length = v; break;
    case 0x73: s.wave.code = (v >> 5) & 3; break;
    case 0x74:
    case 0x75:
      s.wave.n = int32_t(io_n(0x74));
      // Half the length of a square step for the same n, and 32 steps to a cycle, so the wave
      // repeats at 65536 / (2048 - n) Hz.
      s.wave.step = s.rate * 1280 / (131072 / (2048 - s.wave.n));
      if (offset == 0x75 && (v & 0x80)) {
        if (gba_io[0x70] & 0x80) s.wave.on = 1;
        s.wave.pos = 0;
      }
      break;
    case 0x78: s.noise.length = v & 0x3F; break;
    case 0x79: write_envelope(s.noise.env, v); break;
    case 0x7C: {
      Noise &z = s.noise;
      const int32_t r = v & 7;
      z.divisor = r ? 1048576 / (2 * r) : 1048576;
      z.width7 = (v >> 3) & 1;
      z.shift = v >> 4;
      // With r = 1 and shift 0 the divisor is 524288 and d is 262144 clocks per second.
      const int32_t d = z.divisor >> (z.shift + 1);
      z.step = d ? int32_t(int64_t(s.rate) * 20480 / d) : int32_t(int64_t(s.rate) * 20480);
      break;
    }
    case 0x7D:
      if (v & 0x80) {
        s.noise.on = 1;
        s.noise.env.volume = s.noise.env.initial;
      }
      break;
    case 0x82:
      // Values 0, 1 and 2 give a quarter, half and full level.
      s.vshift = 2 - (v & 3);
      s.fifo[0].half = !(v & 4);
      s.fifo[1].half = !(v & 8);
      break;
    case 0x83:
      if (v & 0x08) fifo_empty(s.fifo[0]);
      if (v & 0x80) fifo_empty(s.fifo[1]);
      s.fifo[0].enabled = (v & 0x03) != 0;
      s.fifo[1].enabled = (v & 0x30) != 0;
      // Bits 3 and 7 are one-shot reset requests, so they are removed from the stored register.
      gba_io[0x83] = v & 0x77;
      break;
    case 0x84:
      for (int ch = 0; ch < 4; ++ch)
        if (!(v & 0x80) || !(v & (1 << ch))) clear_channel(ch);
      break;
    default:
      if (offset >= 0x90 && offset <= 0x9F) {
        // Two entries per byte, high nibble first.
        const uint32_t i = 2 * (offset - 0x90);
        s.wave.table[i] = v >> 4;
        s.wave.table[i + 1] = v & 15;
      } else if (offset >= 0xA0 && offset <= 0xA7) {
        fifo_push(offset >= 0xA4, v);
      }
      break;
  }
}

void gba_sound_timer_overflow(int timer) {
  for (int which = 0; which < 2; ++which) {
    Fifo &f = s.fifo[which];
    const int sel = (gba_io[0x83] >> (which ? 6 : 2)) & 1;
    if (!f.enabled || sel != timer) continue;
    // Runs the DMA on one overflow in sixteen: the first runs it and sets 15, and the next fifteen
    // only count down.
    if (f.countdown) {
      --f.countdown;
    } else {
      gba_pending_dma += uint32_t(gba_dma_run(which ? 2 : 1, 3));
      f.countdown = 15;
    }
  }
}

void gba_sound_mix(uint32_t start, uint32_t count) {
  if (!s.out) return;
  // A start of 0 begins a new buffer; other values just append at out_pos.
  if (start == 0) s.out_pos = 0;
  if (s.out == s.own) {
    if (s.out_pos >= kOwnFrames) return;
    if (count > kOwnFrames - s.out_pos) count = kOwnFrames - s.out_pos;
  }
  bool on[6];
  // Entries 0 and 1 switch the two FIFOs, 2 to 5 the tone and noise channels. Those four are mixed
  // even when switched off, so their phase and envelopes keep moving.
  for (int i = 0; i < 6; ++i) on[i] = channel_on(CHANNEL_GSF + i);
  int16_t *o = s.out + 2 * s.out_pos;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t cnt_l = uint32_t(gba_io[0x80]) | (uint32_t(gba_io[0x81]) << 8);
    const uint32_t cnt_h = uint32_t(gba_io[0x82]) | (uint32_t(gba_io[0x83]) << 8);
    int32_t v[4];
    v[0] = mix_square(s.sq[0], 0, cnt_l);
    v[1] = mix_square(s.sq[1], 1, cnt_l);
    v[2] = mix_wave(cnt_l);
    v[3] = mix_noise(cnt_l);
    const int32_t fa = mix_fifo(0, on[0]);
    const int32_t fb = mix_fifo(1, on[1]);
    int32_t left = 0, right = 0;
    for (int ch = 0; ch < 4; ++ch) {
      if (!on[2 + ch]) continue;
      if (cnt_l & (0x1000u << ch)) left += v[ch];
      if (cnt_l & (0x100u << ch)) right += v[ch];
    }
    const int sh = s.vshift < 0 ? 31 : s.vshift;
    left = (int32_t(((cnt_l >> 4) & 7) * 4) * left) >> sh;
    right = (int32_t((cnt_l & 7) * 4) * right) >> sh;
    // Each side is divided by its number of sources, with the four channels together counting as
    // one even when silent. FIFO A alone at 25600 therefore comes out as 12800.
    int32_t ldiv = 1, rdiv = 1;
    if (cnt_h & 0x0100) { left += fa; ++ldiv; }
    if (cnt_h & 0x1000) { left += fb; ++ldiv; }
    if (cnt_h & 0x0200) { right += fa; ++rdiv; }
    if (cnt_h & 0x2000) { right += fb; ++rdiv; }
    o[2 * i] = mix_clamp16(left / ldiv);
    o[2 * i + 1] = mix_clamp16(right / rdiv);
  }
  s.out_pos += count;
}

// The count is in output samples, not in bytes pushed.
uint32_t gba_sound_fifo_queued(int fifo) { return s.fifo[fifo & 1].queued; }
