// PlayStation 2 sound processor: registers, transfers, the per-sample mixing step of 48
// voices, the two reverbs and the output blocks.
#include "sound/spu2/spu2.h"

#include <cstddef>
#include <cstring>

#include "engine.h"
#include "sound/spu/interp_table.h"

// Turns register writes, transfers and sound RAM into stereo output, one frame per unpaused call
// of the step function. Register writes only change the shared state g; a key-on is just a flag
// until the step reaches that voice. Each step runs the voices in rising order, since a modulating
// voice sets the step of the one after it, then sums them, adds both reverbs and stores the frame.
// When a decoded block hits an interrupt address the step stops midway, keeps its partial sums,
// and a later call goes on from that voice. The rate table must be built by the init function
// before voices play.
int16_t spu2_ram[kSpu2RamHalfwords];

namespace {

// Stored in Voice::current after a final block. Register writes and decoding only produce 20-bit
// addresses, so it cannot be mistaken for a real one.
constexpr uint32_t kEndMark = 0xFFFFFFFFu;
// Wrapping by this mask works only while the RAM size is a power of two.
constexpr uint32_t kAddrMask = kSpu2RamHalfwords - 1;
// 735 stereo frames of 4 bytes, which is 1/60 second at 44100 frames per second.
constexpr uint32_t kFlushBytes = 2940;
constexpr int kVoices = 48;

struct Voice {
  // Read together as one word by the step: {0, 1, 1, 0} is a playing voice whose envelope
  // holds, off the noise generator (kSteady). envelope_held: set when an envelope step left
  // the level and the phase as they were; every further step would do the same, so they
  // are skipped until a key-on, a key-off or an envelope write.
  bool key_on, on, envelope_held, noise;
  // position and step are 16.16 fixed point: the whole part of position counts source samples
  // still to be taken, the low 16 bits are the place between two samples.
  int32_t block_index, position, step;
  // The four source samples taken last, then the current block's 28 (decoded and clamped):
  // with block_index samples of the block taken, the last four taken start at samples[block_index].
  int16_t samples[32];
  int32_t output;
  // start_reg and repeat_reg hold what the registers were given, so writing one half combines with
  // the other written half. repeat itself can also be moved by a block's loop flag.
  uint32_t start, current, repeat, start_reg, repeat_reg;
  bool released, wet_l, wet_r, dry_l, dry_r;
  // pitch_in_use is the pitch_value that step was derived from; a difference between the two tells
  // the voice step to derive it again.
  int32_t pitch_value, pitch_in_use, left, right;
  // Set by a write to the repeat address. While set, loop-start flags in the sample data leave
  // repeat alone; a key-on clears it.
  bool repeat_fixed;
  int32_t converted_pitch, h1, h2;
  // Latched at key-on from the wet bits and the core's reverb enable bit, so a voice started
  // without reverb stays out of it until its next key-on.
  bool reverb;
  // 0 plain, 1 modulated by the voice before it, 2 modulates the voice after it and is itself not
  // mixed.
  int32_t mod_mode, last_noise;
  int32_t phase;  // 0 attack, 1 decay, 2 sustain
  bool attack_exp, sustain_exp, sustain_inc, release_exp;
  int32_t attack_rate, decay_rate, sustain_level, sustain_rate, release_rate;
  int64_t level;  // 0..0x7FFFFFFF
  int32_t env_volume;
};
constexpr uint32_t kSteady = 0x00010100u;  // the same in either byte order
static_assert(offsetof(Voice, noise) == offsetof(Voice, key_on) + 3, "the flags word");

struct Core {
  uint16_t control, status;
  uint32_t irq_address;
  // False until an interrupt address has been written, so the address 0 left by opening raises
  // nothing.
  bool irq_set;
  uint32_t transfer;
  uint32_t end_flags;
  uint32_t reverb_start_reg;
  // Reverb input of the frame being built. It is added to rather than assigned, because a paused
  // step delivers its voices in two parts.
  int64_t in_l, in_r;
};

// Reverb address registers in the order of their offsets (0x2E4 + 4 i).
enum { FB_A, FB_B, DST_A_L, DST_A_R, ACC_A_L, ACC_A_R, ACC_B_L, ACC_B_R, SRC_A_L, SRC_A_R,
       DST_B_L, DST_B_R, ACC_C_L, ACC_C_R, ACC_D_L, ACC_D_R, SRC_B_R, SRC_B_L, MIX_A_L,
       MIX_A_R, MIX_B_L, MIX_B_R, kAddressRegs };
// Reverb volume registers in the order of their offsets (0x774 + 2 i).
enum { ALPHA, ACC_VOL_A, ACC_VOL_B, ACC_VOL_C, ACC_VOL_D, SRC_VOL, FB_ALPHA, FB_X, IN_VOL_L,
       IN_VOL_R, kVolumeRegs };

struct Reverb {
  // All in halfwords; end is inclusive. current is the moving origin to which the address
  // registers are added as offsets.
  uint32_t start, end, current;
  uint16_t out_l, out_r;
  int32_t last_l, last_r, cur_l, cur_r;
  int32_t ticks;
  uint32_t addr[kAddressRegs];
  int32_t vol[kVolumeRegs];
};

struct State {
  Voice voice[kVoices];
  Core core[2];
  Reverb reverb[2];
  // The last value written to each register, returned for reads that have no live value of their
  // own.
  uint16_t shadow[1024];
  bool open;
  uint32_t rate[160];
  int64_t dry_l, dry_r;
  // 0 means running. An interrupt sets 1 and the step function counts it up; a register access or
  // a transfer puts it back to 0, which ends the pause early.
  int32_t wait = 0;
  // Voice at which a paused step goes on, or -1 when the last step was completed.
  int32_t resume = -1;
  // The generator must start at a nonzero value: shifting zero would yield zero for good.
  uint32_t noise = 1;
  int16_t out[16384];
  uint32_t out_pos;  // in bytes
  uint32_t counter;
  uint32_t end_pos = 0xFFFFFFFFu, fade_end;
};
State g;

// Predictor weights in 64ths. Rows 5 to 15 are zero, so a block header naming one of them decodes
// without prediction.
constexpr int32_t kFilter[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

inline int32_t clamp(int64_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : v > hi ? hi : int32_t(v);
}

inline uint32_t set_high(uint32_t reg, uint16_t v) { return (reg & 0xFFFF) | (uint32_t(v & 0xF) << 16); }
inline uint32_t set_low(uint32_t reg, uint16_t v) { return (reg & 0xF0000) | v; }

// Voice numbers of a per-voice bit register: bits 0-15 or 0-7 (second register).
template <typename F>
void each_bit(int core, bool upper, uint16_t value, F f) {
  int first = core * 24 + (upper ? 16 : 0), bits = upper ? 8 : 16;
  for (int i = 0; i < bits; ++i) f(first + i, (value >> i) & 1);
}

uint16_t transfer_read(Core &c) {
  // The mask is needed because transfer may lie beyond the RAM: it is 0xFFFFFFFF after opening,
  // and a DMA read adds 32 without wrapping.
  uint16_t v = uint16_t(spu2_ram[c.transfer & kAddrMask]);
  c.transfer = c.transfer + 1 == kSpu2RamHalfwords ? 0 : c.transfer + 1;
  return v;
}
void transfer_write(Core &c, uint16_t v) {
  spu2_ram[c.transfer & kAddrMask] = int16_t(v);
  c.transfer = c.transfer + 1 == kSpu2RamHalfwords ? 0 : c.transfer + 1;
}

void dma_write(Core &c, uint32_t ram_address, uint32_t count) {
  uint32_t a = ram_address & ~1u;
  for (uint32_t i = 0; i < count; ++i, a += 2) {
    uint32_t o = a & 0x1FFFFE;
    transfer_write(c, uint16_t(psx_ram[o] | (psx_ram[o + 1] << 8)));
  }
  c.status = 0x80;
}

// Shared by the DMA acknowledgements and the sound-RAM interrupt: clears control bits 4 and 5,
// raises status bit 7 and zeroes the stored value of register 0x1B0.
void ack(int core) {
  Core &c = g.core[core];
  c.control &= 0xFFCF;
  c.status |= 0x80;
  g.shadow[(0x1B0 + 0x400 * core) / 2] = 0;
}

void write_voice(Voice &v, uint32_t r, uint16_t value) {
  switch (r) {
    case 0x0: v.left = spu2_volume(value); break;
    case 0x2: v.right = spu2_volume(value); break;
    case 0x4: spu2_pitch(value, &v.converted_pitch, &v.pitch_value); break;
    case 0x6:
      v.attack_exp = value & 0x8000;
      v.attack_rate = (value >> 8) & 0x7F;
      v.decay_rate = (value >> 4) & 0xF;
      v.sustain_level = value & 0xF;
      // New rates may move a level that stood still, so the envelope has to be stepped again.
      v.envelope_held = false;
      break;
    case 0x8:
      v.sustain_exp = value & 0x8000;
      v.sustain_inc = !(value & 0x4000);
      v.sustain_rate = (value >> 6) & 0x7F;
      v.release_exp = value & 0x20;
      v.release_rate = value & 0x1F;
      v.envelope_held = false;
      break;
    default: break;
  }
}

void write_address(Voice &v, uint32_t r, uint16_t value) {
  switch (r) {
    // Takes effect at the next key-on, when start is copied to current; a playing voice is not
    // moved.
    case 0: v.start = v.start_reg = set_high(v.start_reg, value); break;
    case 2: v.start = v.start_reg = set_low(v.start_reg, value); break;
    case 4:
      v.repeat = v.repeat_reg = set_high(v.repeat_reg, value);
      v.repeat_fixed = true;
      break;
    case 6:
      v.repeat = v.repeat_reg = set_low(v.repeat_reg, value);
      v.repeat_fixed = true;
      break;
    default: break;
  }
}

void write_reverb_start(int core, bool high, uint16_t value) {
  Core &c = g.core[core];
  Reverb &rv = g.reverb[core];
  c.reverb_start_reg = high ? set_high(c.reverb_start_reg, value) : set_low(c.reverb_start_reg, value);
  // Rewriting the same address must not throw current back to the start of the work area.
  if (c.reverb_start_reg == rv.start) return;
  // Addresses up to 0x27FF are stored as 0, which reverb_mix treats as reverb off; 0x2800 is the
  // lowest that works.
  rv.start = rv.current = c.reverb_start_reg > 0x27FF ? c.reverb_start_reg : 0;
}

void write_core(int core, uint32_t local, uint16_t value) {
  Core &c = g.core[core];
  Reverb &rv = g.reverb[core];
  bool upper = local & 2;
  switch (local) {
    case 0x180:
    case 0x182:
      // Bits are handled in rising order, so a set bit overrides the mode just given to the voice
      // below. Value 0x0002 first sets voice 0 to 0, then voice 1 to 1 and voice 0 to 2.
      each_bit(core, upper, value, [](int n, bool set) {
        if (!set) g.voice[n].mod_mode = 0;
        else if (n > 0) {
          g.voice[n].mod_mode = 1;
          g.voice[n - 1].mod_mode = 2;
        }
      });
      return;
    case 0x184: case 0x186: each_bit(core, upper, value, [](int n, bool s) { g.voice[n].noise = s; }); return;
    case 0x188: case 0x18A: each_bit(core, upper, value, [](int n, bool s) { g.voice[n].dry_l = s; }); return;
    case 0x18C: case 0x18E: each_bit(core, upper, value, [](int n, bool s) { g.voice[n].wet_l = s; }); return;
    case 0x190: case 0x192: each_bit(core, upper, value, [](int n, bool s) { g.voice[n].dry_r = s; }); return;
    case 0x194: case 0x196: each_bit(core, upper, value, [](int n, bool s) { g.voice[n].wet_r = s; }); return;
    case 0x19A: c.control = value; return;
    case 0x19C: c.irq_address = set_high(c.irq_address, value); c.irq_set = true; return;
    case 0x19E: c.irq_address = set_low(c.irq_address, value); c.irq_set = true; return;
    case 0x1A0:
    case 0x1A2:
      // Only marks the voice; start_voice does the work in the next step. repeat_fixed is cleared
      // here already, so a repeat address written after the key-on but before that step still
      // holds.
      each_bit(core, upper, value, [](int n, bool s) {
        if (s) {
          g.voice[n].repeat_fixed = false;
          g.voice[n].key_on = true;
        }
      });
      return;
    case 0x1A4:
    case 0x1A6:
      each_bit(core, upper, value, [](int n, bool s) {
        if (s) {
          g.voice[n].released = true;
          g.voice[n].envelope_held = false;
        }
      });
      return;
    case 0x1A8: c.transfer = (c.transfer & 0xFFFF) | (uint32_t(value & 0xF) << 16); return;
    case 0x1AA: c.transfer = (c.transfer & 0xF0000) | value; return;
    case 0x1AC: transfer_write(c, value); return;
    case 0x2E0: write_reverb_start(core, true, value); return;
    case 0x2E2: write_reverb_start(core, false, value); return;
    // Only the top four address bits are settable: value 0xE gives the inclusive end 0xEFFFF.
    case 0x33C: rv.end = (uint32_t(value & 0xF) << 16) | 0xFFFF; return;
    case 0x340:
    case 0x342:
      // Any nonzero value clears the flags of all 24 voices, whichever bits it has.
      if (value) c.end_flags = 0;
      return;
    case 0x344: c.status = value; return;
    default: break;
  }
  if (local >= 0x2E4 && local <= 0x33A) {
    // Each address takes two registers, high half first: 0x2E4 and 0x2E6 are FB_A, 0x338 and 0x33A
    // are MIX_B_R, the last entry.
    uint32_t &a = rv.addr[(local - 0x2E4) / 4];
    a = (local & 2) ? set_low(a, value) : set_high(a, value);
  }
}

// The volume block at 0x760 (core 1's at +0x28).
void write_volumes(uint32_t off, uint16_t value) {
  int core = off >= 0x788 ? 1 : 0;
  uint32_t local = off - 0x28 * core;
  Reverb &rv = g.reverb[core];
  if (local == 0x764) rv.out_l = value;
  else if (local == 0x766) rv.out_r = value;
  else if (local >= 0x774 && local <= 0x786) rv.vol[(local - 0x774) / 2] = int16_t(value);
}

// ---- mixing ----


// The work-area address current + d, wrapped into [start, end]: one turn by a subtraction
// or an addition, more by a division.
inline uint32_t rv_address(const Reverb &rv, int64_t d) {
  int64_t x = int64_t(rv.current) + d;
  if (x > rv.end || x < rv.start) {
    int64_t len = int64_t(rv.end) - rv.start + 1;
    if (x > rv.end && x - len <= rv.end) {
      x -= len;
    } else if (x < rv.start && x + len >= rv.start) {
      x += len;
    } else {
      int64_t off = (x - rv.start) % len;
      if (off < 0) off += len;
      x = rv.start + off;
    }
  }
  return uint32_t(x) & kAddrMask;
}
inline int32_t rv_read(const Reverb &rv, int64_t d) { return spu2_ram[rv_address(rv, d)]; }
inline void rv_write(const Reverb &rv, int64_t d, int64_t v) {
  spu2_ram[rv_address(rv, d)] = int16_t(clamp(v, -32768, 32767));
}

// Runs the filter network on every second call and returns the left output. The right one is left
// in last_r and cur_r, from which final_mix takes it, so this call has to come first.
int32_t reverb_mix(int core) {
  Reverb &rv = g.reverb[core];
  Core &c = g.core[core];
  if (rv.start == 0 || rv.end == 0 || rv.start >= rv.end) {
    rv.last_l = rv.last_r = rv.cur_l = rv.cur_r = 0;
    return 0;
  }
  if (++rv.ticks % 2 == 0) return rv.last_l;
  auto advance = [&rv] {
    if (++rv.current > rv.end) rv.current = rv.start;
  };
  if (!(c.control & 0x80)) {
    rv.last_l = rv.last_r = rv.cur_l = rv.cur_r = 0;
    // The origin keeps moving while the reverb is disabled, as it does when enabled.
    advance();
    return 0;
  }
  const uint32_t *a = rv.addr;
  const int32_t *vol = rv.vol;
  int64_t alpha = vol[ALPHA];
  // One-pole low-pass: the old value keeps 1 - alpha and the new input gets alpha, in 32768ths. An
  // alpha of 16384 mixes them half and half.
  auto line = [&](int src, int dst, int64_t in, int64_t in_vol) {
    int64_t old = rv_read(rv, a[dst]);
    int64_t s = rv_read(rv, a[src]);
    return old * (32768 - alpha) / 32768 + ((s * vol[SRC_VOL]) / 32768 + (in * in_vol) / 32768) * alpha / 32768;
  };
  int64_t al = line(SRC_A_L, DST_A_L, c.in_l, vol[IN_VOL_L]);
  int64_t ar = line(SRC_A_R, DST_A_R, c.in_r, vol[IN_VOL_R]);
  int64_t bl = line(SRC_B_L, DST_B_L, c.in_l, vol[IN_VOL_L]);
  int64_t br = line(SRC_B_R, DST_B_R, c.in_r, vol[IN_VOL_R]);
  // Written one halfword further on because current advances by one per pass: the next pass finds
  // this value at a[dst] as its old value. All four lines are computed before the first write, so
  // overlapping addresses cannot feed a new value into the same pass.
  rv_write(rv, int64_t(a[DST_A_L]) + 1, al);
  rv_write(rv, int64_t(a[DST_A_R]) + 1, ar);
  rv_write(rv, int64_t(a[DST_B_L]) + 1, bl);
  rv_write(rv, int64_t(a[DST_B_R]) + 1, br);
  auto acc = [&](int pa, int pb, int pc, int pd) {
    return int64_t(vol[ACC_VOL_A]) * rv_read(rv, a[pa]) / 32768 +
           int64_t(vol[ACC_VOL_B]) * rv_read(rv, a[pb]) / 32768 +
           int64_t(vol[ACC_VOL_C]) * rv_read(rv, a[pc]) / 32768 +
           int64_t(vol[ACC_VOL_D]) * rv_read(rv, a[pd]) / 32768;
  };
  int64_t acc_l = acc(ACC_A_L, ACC_B_L, ACC_C_L, ACC_D_L);
  int64_t acc_r = acc(ACC_A_R, ACC_B_R, ACC_C_R, ACC_D_R);
  // Reading FB_A halfwords behind the mix address fetches what was written there that many passes
  // ago; this is the delay of the all-pass stage.
  int64_t fb_al = rv_read(rv, int64_t(a[MIX_A_L]) - a[FB_A]);
  int64_t fb_ar = rv_read(rv, int64_t(a[MIX_A_R]) - a[FB_A]);
  int64_t fb_bl = rv_read(rv, int64_t(a[MIX_B_L]) - a[FB_B]);
  int64_t fb_br = rv_read(rv, int64_t(a[MIX_B_R]) - a[FB_B]);
  int64_t fa = vol[FB_ALPHA], fx = vol[FB_X];
  // Flipping the sign bit gives fa - 32768 for a non-negative fa: 16384 becomes -16384, so
  // subtracting the product below adds the delayed signal.
  int64_t gx = int16_t(uint16_t(fa) ^ 0x8000);
  rv_write(rv, a[MIX_A_L], acc_l - fb_al * fa / 32768);
  rv_write(rv, a[MIX_A_R], acc_r - fb_ar * fa / 32768);
  rv_write(rv, a[MIX_B_L], fa * acc_l / 32768 - fb_al * gx / 32768 - fb_bl * fx / 32768);
  rv_write(rv, a[MIX_B_R], fa * acc_r / 32768 - fb_ar * gx / 32768 - fb_br * fx / 32768);
  rv.last_l = rv.cur_l;
  rv.last_r = rv.cur_r;
  // Reads back the cells just written, so the output carries their 16-bit clamping.
  int64_t l = (int64_t(rv_read(rv, a[MIX_A_L])) + rv_read(rv, a[MIX_B_L])) / 3;
  int64_t r = (int64_t(rv_read(rv, a[MIX_A_R])) + rv_read(rv, a[MIX_B_R])) / 3;
  rv.cur_l = int32_t(l * rv.out_l / 16384);
  rv.cur_r = int32_t(r * rv.out_r / 16384);
  advance();
  return rv.last_l + (rv.cur_l - rv.last_l) / 2;
}

// Moves the level by one table entry per sample. A higher rate field picks a lower entry and so a
// slower change; exponential falls also use the top three level bits through kExp, which slows
// them as the level drops.
void envelope(Voice &v) {
  static constexpr int kExp[8] = {8, 12, 14, 16, 17, 18, 19, 20};
  const uint32_t *R = g.rate;
  int64_t &lv = v.level;
  const int64_t level_in = lv;
  const int32_t phase_in = v.phase;
  int k = kExp[(lv >> 28) & 7];
  if (v.released) {
    lv -= v.release_exp ? R[4 * (v.release_rate ^ 0x1F) + k] : R[4 * (v.release_rate ^ 0x1F) + 20];
    // The voice ends only when the level would go below zero, so a release whose table entry is 0
    // keeps it on.
    if (lv < 0) {
      lv = 0;
      v.on = false;
    }
  } else if (v.phase == 0) {
    // Rate 0x7F gives i = 0, and entries 8 and 16 are both 0: the level stands still and the
    // envelope becomes held.
    int i = v.attack_rate ^ 0x7F;
    lv += (v.attack_exp && lv >= 0x60000000) ? R[i + 8] : R[i + 16];
    if (lv > 0x7FFFFFFF) {
      lv = 0x7FFFFFFF;
      v.phase = 1;
    }
  } else if (v.phase == 1) {
    lv -= R[4 * (v.decay_rate ^ 0x1F) + k];
    if (lv < 0) lv = 0;
    // Compares the top four level bits. With sustain level 7 the decay ends once the level is
    // below 0x40000000, since 0x3FFFFFFF >> 27 is 7.
    if (((lv >> 27) & 0xF) <= v.sustain_level) v.phase = 2;
  } else if (v.sustain_inc) {
    int i = v.sustain_rate ^ 0x7F;
    lv += (v.sustain_exp && lv >= 0x60000000) ? R[i + 8] : R[i + 16];
    if (lv > 0x7FFFFFFF) lv = 0x7FFFFFFF;
  } else {
    int i = v.sustain_rate ^ 0x7F;
    lv -= v.sustain_exp ? R[i + k - 3] : R[i + 17];
    if (lv < 0) lv = 0;
  }
  // Scales the 31-bit level to 0..1023, the range the mixing products rely on.
  v.env_volume = int32_t(lv >> 21);
  v.envelope_held = lv == level_in && v.phase == phase_in && v.on;
}

// The shift register is shared by both cores and advances once for each noise voice, so the number
// of such voices affects the sequence. The voice's value then follows the new level by 1/div of
// the difference; clock field 31 gives div 1 and takes it directly.
int32_t noise_value(Voice &v, int core) {
  uint32_t gen = g.noise << 1;
  int32_t level;
  if (gen & 0x80000000u) {
    g.noise = gen ^ 0x40001;
    level = -int32_t((g.noise >> 2) & 0x7FFF);
  } else {
    g.noise = gen;
    level = int32_t((gen >> 2) & 0x7FFF);
  }
  int32_t div = 32 - ((g.core[core].control >> 9) & 0x1F);
  v.last_noise = clamp(v.last_noise + (level - v.last_noise) / div, -32767, 32767);
  return v.last_noise;
}

inline int32_t interpolate(const Voice &v) {
  const int32_t *w = spu_interp.w[(v.position >> 8) & 0xFF];
  const int16_t *r = v.samples + v.block_index;  // the last four taken, oldest first
  // Each product is cut to a multiple of 2048 before summing. Two products of 1500 therefore give
  // 0, while shifting their sum would give 1.
  return (((r[0] * w[0]) & ~0x7FF) + ((r[1] * w[1]) & ~0x7FF) + ((r[2] * w[2]) & ~0x7FF) +
          ((r[3] * w[3]) & ~0x7FF)) >> 11;
}

// Sets the step of voice v from the output of m: output 0 leaves q equal to converted_pitch, and
// -32768 brings it to 0. pitch_in_use is set along with pitch_value, otherwise voice_step would
// replace this step with the unmodulated one.
void modulate(const Voice &m, Voice &v) {
  int64_t q = ((int64_t(m.output) + 32768) * v.converted_pitch) / 32768;
  if (q > 0x3FFF) {
    v.pitch_value = v.pitch_in_use = 191979;
    v.step = 285282;
  } else if (q <= 0) {
    v.pitch_value = v.pitch_in_use = 10;
    v.step = 14;
  } else {
    int32_t c = int32_t(double(q) * 48000.0 / double(QZ_RATE));
    int32_t f = c * int32_t(QZ_RATE) / 4096;
    v.pitch_value = v.pitch_in_use = f;
    v.step = ((f / 10) * 65536) / 4410;
    if (v.step == 0) v.step = 1;
  }
}

// Decodes the block at the voice's current address; true when the interrupt paused the step.
bool decode_block(int n) {
  Voice &v = g.voice[n];
  int core = n / 24;
  Core &c = g.core[core];
  uint32_t b = v.current & kAddrMask;
  uint16_t hw[8];  // a block at the very end of sound RAM continues at its start
  if (b <= kAddrMask - 7) std::memcpy(hw, spu2_ram + b, sizeof hw);
  else for (uint32_t i = 0; i < 8; ++i) hw[i] = uint16_t(spu2_ram[(b + i) & kAddrMask]);
  uint8_t head = uint8_t(hw[0]), flags = uint8_t(hw[0] >> 8);
  int shift = head & 0xF;
  const int64_t f0 = kFilter[head >> 4][0], f1 = kFilter[head >> 4][1];
  int32_t h1 = v.h1, h2 = v.h2;
  auto next = [&](int nib) {
    // Shifting the nibble to the top of 16 bits gives it its sign: 0xF becomes -4096, and with
    // shift 12 it ends as -1.
    int32_t t = int16_t(uint16_t(nib << 12)) >> shift;
    int32_t s = int32_t(t + ((h1 * f0) >> 6) + ((h2 * f1) >> 6));
    // The history keeps the unclamped values; clamping applies only to the stored samples.
    h2 = h1;
    h1 = s;
    return s;
  };
  int16_t *out = v.samples;
  // Interpolation reaches back over the block border, so the last four samples taken move to the
  // front before the rest is overwritten.
  std::memmove(out, out + v.block_index, 4 * sizeof *out);
  for (int i = 0; i < 7; ++i) {
    uint32_t w = hw[1 + i];
    out[4 + 4 * i] = int16_t(clamp(next(w & 0xF), -32767, 32767));
    out[5 + 4 * i] = int16_t(clamp(next((w >> 4) & 0xF), -32767, 32767));
    out[6 + 4 * i] = int16_t(clamp(next((w >> 8) & 0xF), -32767, 32767));
    out[7 + 4 * i] = int16_t(clamp(next(w >> 12), -32767, 32767));
  }
  v.block_index = 0;
  bool paused = false;
  // The pause does not cut the decoding short: the address and history below are still updated, so
  // the resumed voice need not decode this block again.
  if ((c.control & 0x40) && c.irq_set) {
    int64_t A = c.irq_address, r = v.repeat;
    if ((b < A && A <= int64_t(b) + 8) || ((flags & 1) && r - 8 < A && A <= r)) {
      ack(core);
      g.wait = 1;
      paused = true;
    }
  }
  if ((flags & 4) && !v.repeat_fixed) v.repeat = b;
  if (flags & 1) {
    c.end_flags |= 1u << (n % 24);
    // The mark does not silence the voice yet. The 28 samples just decoded still play, and it
    // stops when a further block is needed.
    v.current = flags == 3 ? v.repeat : kEndMark;
  } else {
    v.current = (b + 8) & kAddrMask;
  }
  v.h1 = h1;
  v.h2 = h2;
  return paused;
}

void start_voice(int n) {
  Voice &v = g.voice[n];
  Core &c = g.core[n / 24];
  // Nonzero while the level is 0, which makes the envelope register read 1 instead of 0 for a
  // voice that has just begun.
  v.env_volume = 1;
  v.phase = 0;
  c.end_flags &= ~(1u << (n % 24));
  v.level = 0;
  v.reverb = (v.wet_l || v.wet_r) && (c.control & 0x80);
  v.h1 = v.h2 = 0;
  v.key_on = false;
  v.current = v.start;
  // Marks the block as used up, so the first step decodes at the start address.
  v.block_index = 28;
  v.released = false;
  v.on = true;
  std::memset(v.samples, 0, sizeof v.samples);
  // Three samples are due at once, so the first interpolation sees one of the cleared samples and
  // the first three of the block.
  v.position = 0x30000;
  v.envelope_held = false;
}

// Sums of one call's voices: dry left and right, and each core's reverb input (at most 48
// terms of at most 32783 each).
struct Sums {
  int32_t dry_l, dry_r;
  int32_t in_l[2], in_r[2];
};

// One voice's part of the step; true when a sound-RAM interrupt paused it. A resumed voice
// goes on from the block whose decoding raised the interrupt.
template <bool resumed, bool steady = false>
inline bool voice_step(int n, Sums &sum) {
  Voice &v = g.voice[n];
  if (!resumed) {
    if (!steady) {
      if (v.key_on) start_voice(n);
      if (!v.on) return false;
    }
    if (v.pitch_value != v.pitch_in_use) {
      v.pitch_in_use = v.pitch_value;
      v.step = v.converted_pitch * 16;
      if (v.step == 0) v.step = 1;
    }
  }
  if (v.position >= 0x10000) {
    int32_t pos = v.position, index = v.block_index;
    int32_t due = pos >> 16;
    // Common case without decoding: index 26 and position 0x28000 give index 28 and fraction
    // 0x8000. With three due, the loop below would decode a block before taking the third.
    if (index + due <= 28 && !resumed) {  // all within the current block
      index += due;
      pos &= 0xFFFF;
    } else {
      bool skip_decode = resumed;
      do {
        if (index >= 28 && !skip_decode) {
          // Both must be stored before decoding: decode_block uses block_index to find the last
          // four samples, and a resumed voice continues from this position.
          v.position = pos;
          v.block_index = index;
          if (v.current == kEndMark) {
            v.on = false;
            v.env_volume = 0;
            v.level = 0;
            return false;
          }
          if (decode_block(n)) {
            g.resume = n;
            return true;
          }
          index = 0;
        }
        skip_decode = false;
        ++index;
        pos -= 0x10000;
      } while (pos >= 0x10000);
    }
    v.position = pos;
    v.block_index = index;
  }
  int32_t sample = !steady && v.noise ? noise_value(v, n >= 24) : interpolate(v);
  if (!steady && !v.envelope_held) envelope(v);
  // |sample| <= 32783 and the envelope volume <= 1023, so the products below fit 32 bits.
  int32_t out = v.env_volume * sample / 1023;
  v.output = out;
  // A modulating voice is heard only through the pitch of the next one; the bound keeps voice 47
  // from reaching past the array.
  if (v.mod_mode == 2) {
    if (n + 1 < kVoices) modulate(v, g.voice[n + 1]);
  } else {
    int32_t l = out * v.left / 16384, r = out * v.right / 16384;  // volumes are 0..0x3FFF
    if (v.dry_l) sum.dry_l += l;
    if (v.dry_r) sum.dry_r += r;
    if (v.reverb) {
      int core = n >= 24;
      if (v.wet_l) sum.in_l[core] += l;
      if (v.wet_r) sum.in_r[core] += r;
    }
  }
  // Advancing comes last, so the samples that fall due are fetched at the next step with any state
  // written in between.
  v.position += v.step;
  return false;
}

void final_mix() {
  int64_t left = g.dry_l + reverb_mix(0) + reverb_mix(1);
  int64_t right = g.dry_r;
  for (Reverb &rv : g.reverb) {
    right += rv.last_r + (rv.cur_r - rv.last_r) / 2;
    rv.last_r = rv.cur_r;
  }
  g.dry_l = g.dry_r = 0;
  int32_t l = clamp(left / 3, -32767, 32767), r = clamp(right / 3, -32767, 32767);
  if (g.end_pos != 0xFFFFFFFFu && g.counter >= g.end_pos) {
    // This check also protects the division below: with no fade, fade_end equals end_pos and the
    // function returns here.
    if (g.counter >= g.fade_end) {
      song_finished = 1;
      return;
    }
    // Falls from 256 at end_pos towards 0: with end_pos 1000 and fade_end 2000, frame 1500 gets
    // 128, half volume.
    uint32_t factor = uint32_t(256 - (uint64_t(g.counter - g.end_pos) * 256) / (g.fade_end - g.end_pos));
    l = (l * int32_t(factor)) >> 8;
    r = (r * int32_t(factor)) >> 8;
  }
  ++g.counter;
  g.out[g.out_pos / 2] = int16_t(l);
  g.out[g.out_pos / 2 + 1] = int16_t(r);
  g.out_pos += 4;
  for (Core &c : g.core) c.in_l = c.in_r = 0;
  if (g.out_pos >= kFlushBytes) {
    psf2_output(g.out, kFlushBytes);
    g.out_pos = 0;
  }
}

}  // namespace

// Turns a volume register into 0..0x3FFF. With bit 15 set, a fixed level stands in for the sweep:
// 0x807F gives 64, plus half is 96, times 128 is 12288, while bit 13 makes it 32 and 4096. With
// only bit 14 set, the value is inverted and its sign dropped, so 0x4000 gives 0x3FFF.
int32_t spu2_volume(uint16_t v) {
  if (v & 0x8000) {
    int32_t x = (v & 0x1000) ? uint16_t(~v) : v;
    x = ((x & 0x7F) + 1) / 2;
    x += x / ((v & 0x2000) ? -2 : 2);
    return (x * 128) & 0x3FFF;
  }
  if (v & 0x4000) return (~v) & 0x3FFF;
  return v & 0x3FFF;
}

// Converts from 48000 Hz units to the output rate. The limits are the results for 0x3FFF at 44100.
// pitch_value is at least 1, so even pitch 0 differs from the cleared pitch_in_use and gets a
// step.
void spu2_pitch(uint16_t v, int32_t *converted, int32_t *pitch_value) {
  if (v >= 0x4000) {
    *converted = 17831;
    *pitch_value = 191979;
    return;
  }
  *converted = int32_t(double(v) * 48000.0 / double(QZ_RATE));
  int32_t p = *converted * int32_t(QZ_RATE) / 4096;
  *pitch_value = p > 0 ? p : 1;
}

void spu2_write_register(uint32_t address, uint16_t value) {
  uint32_t off = address & 0x7FE;
  g.shadow[off / 2] = value;
  // Every register access ends an interrupt pause, so the next step resumes at once.
  g.wait = 0;
  if (off >= 0x760) {
    write_volumes(off, value);
    return;
  }
  int core = off >= 0x400 ? 1 : 0;
  uint32_t local = off & 0x3FF;
  if (local < 0x180) {
    write_voice(g.voice[core * 24 + local / 16], local & 0xF, value);
  } else if (local >= 0x1C0 && local < 0x1C0 + 12 * 24) {
    // Address registers come in groups of 12 bytes per voice: local 0x1D0 is 16 bytes in, so voice
    // 1, register 4, the high half of its repeat address.
    write_address(g.voice[core * 24 + (local - 0x1C0) / 12], (local - 0x1C0) % 12, value);
  } else {
    write_core(core, local, value);
  }
}

uint16_t spu2_read_register(uint32_t address) {
  uint32_t off = address & 0x7FE;
  g.wait = 0;
  if (off < 0x760) {
    int core = off >= 0x400 ? 1 : 0;
    uint32_t local = off & 0x3FF;
    Core &c = g.core[core];
    if (local < 0x180 && (local & 0xF) == 0xA) {
      const Voice &v = g.voice[core * 24 + local / 16];
      // A key-on not yet carried out reads as 1, so a program polling the envelope does not take
      // the voice for finished.
      if (v.key_on) return 1;
      if (v.env_volume != 0 && v.level == 0) return 1;
      return uint16_t(v.level >> 16);
    }
    if (local >= 0x1C0 && local < 0x1C0 + 12 * 24) {
      const Voice &v = g.voice[core * 24 + (local - 0x1C0) / 12];
      switch ((local - 0x1C0) % 12) {
        case 4: return uint16_t((v.repeat >> 16) & 0xF);
        case 6: return uint16_t(v.repeat);
        case 8: return uint16_t((v.current >> 16) & 0xF);
        case 10: return uint16_t(v.current);
        default: break;
      }
    }
    switch (local) {
      case 0x19A: return c.control;
      case 0x1A8: return uint16_t((c.transfer >> 16) & 0xF);
      case 0x1AA: return uint16_t(c.transfer);
      // This read has a side effect: it moves the transfer address on by one halfword.
      case 0x1AC: return transfer_read(c);
      case 0x340: return uint16_t(c.end_flags);
      case 0x342: return uint16_t(c.end_flags >> 16);
      case 0x344: return c.status;
      default: break;
    }
  }
  return g.shadow[off / 2];
}

void spu2_dma4_write(uint32_t ram_address, uint32_t count) {
  g.wait = 0;
  // The signed test also turns away counts with the top bit set, which would otherwise loop
  // billions of times.
  if (int32_t(count) > 0) dma_write(g.core[0], ram_address, count);
}

void spu2_dma7_write(uint32_t ram_address, uint32_t count) {
  g.wait = 0;
  if (int32_t(count) > 0) dma_write(g.core[1], ram_address, count);
}

void spu2_dma4_read(uint32_t ram_address, uint32_t count) {
  g.wait = 0;
  if (int32_t(count) <= 0) return;
  Core &c = g.core[0];
  uint32_t a = ram_address & ~1u;
  for (uint32_t i = 0; i < count; ++i, a += 2) {
    uint32_t o = a & 0x1FFFFE;
    uint16_t v = transfer_read(c);
    psx_ram[o] = uint8_t(v);
    psx_ram[o + 1] = uint8_t(v >> 8);
  }
  c.transfer += 32;
  g.shadow[0x1B0 / 2] = 0;
  c.status = 0x80;
}

void spu2_dma4_irq_ack() { ack(0); }
void spu2_dma7_irq_ack() { ack(1); }

// Clears voices, reverbs and the frame counter and builds the envelope rates. Entries 0 to 31 are
// 0; from 32 they run 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, doubling every four entries up to the
// cap. That is why the envelope code multiplies its 5-bit rates by 4.
void spu2_init() {
  std::memset(g.voice, 0, sizeof g.voice);
  std::memset(g.reverb, 0, sizeof g.reverb);
  g.counter = 0;
  uint32_t r = 3, s = 1, c = 0;
  for (int i = 0; i < 32; ++i) g.rate[i] = 0;
  for (int i = 32; i < 160; ++i) {
    if (r < 0x3FFFFFFF) {
      r += s;
      if (++c == 5) {
        c = 1;
        s *= 2;
      }
    }
    if (r > 0x3FFFFFFF) r = 0x3FFFFFFF;
    g.rate[i] = r;
  }
}

int32_t spu2_open() {
  // Opening twice keeps the running state. A real opening clears the voices again, so voice
  // registers written before it are lost.
  if (g.open) return 0;
  std::memset(g.voice, 0, sizeof g.voice);
  for (Core &c : g.core) {
    c.irq_address = 0;
    c.irq_set = false;
    c.control = c.status = 0;
    c.end_flags = 0;
    c.transfer = 0xFFFFFFFFu;
    c.reverb_start_reg = 0;
    c.in_l = c.in_r = 0;
  }
  g.out_pos = 0;
  g.dry_l = g.dry_r = 0;
  // Above any 4-bit level, so until an envelope write the decay phase passes to sustain on its
  // first step.
  for (Voice &v : g.voice) v.sustain_level = 1024;
  g.open = true;
  return 0;
}

void spu2_close() { g.open = false; }

void spu2_async() {
  if (!g.open) return;
  if (g.wait != 0) {
    // After an interrupt 63 calls return here and the 64th goes on, unless a register access or
    // transfer ends the wait sooner.
    if (++g.wait <= 64) return;
    g.wait = 0;
  }
  int first = 0;
  bool resumed = false;
  if (g.resume >= 0) {
    first = g.resume;
    g.resume = -1;
    resumed = true;
  }
  Sums sum = {};
  int n = first;
  // Voices before the resumed one already had their turn for this frame, so they are not stepped
  // again.
  bool paused = resumed && voice_step<true>(n++, sum);
  for (; !paused && n < kVoices; ++n) {
    const Voice &v = g.voice[n];
    uint32_t flags;
    // Reads the four flag bytes at once; a steady voice takes the variant without the key-on,
    // noise and envelope tests.
    std::memcpy(&flags, &v.key_on, sizeof flags);
    if (flags == kSteady) paused = voice_step<false, true>(n, sum);
    else if (v.on || v.key_on) paused = voice_step<false>(n, sum);
  }
  g.dry_l += sum.dry_l;
  g.dry_r += sum.dry_r;
  for (int c = 0; c < 2; ++c) {
    g.core[c].in_l += sum.in_l[c];
    g.core[c].in_r += sum.in_r[c];
  }
  // A paused step keeps its sums in g and makes no frame; the call that completes the voices does.
  if (!paused) final_mix();
}

void spu2_set_length(int64_t length_ms, int64_t fade_ms) {
  if (length_ms == -1) {
    g.end_pos = 0xFFFFFFFFu;
    return;
  }
  // 44.1 frames per millisecond: 1000 ms becomes 44100 frames.
  int64_t end = length_ms * 441 / 10, fade_end = end + fade_ms * 441 / 10;
  // Stops at 0xFFFFFFFE because 0xFFFFFFFF means no end, so a very long length cannot turn into
  // endless play.
  auto cap = [](int64_t v) { return v < 0 ? 0u : v > 0xFFFFFFFEll ? 0xFFFFFFFEu : uint32_t(v); };
  g.end_pos = cap(end);
  g.fade_end = cap(fade_end);
}

spu2_voice_view spu2_view(int n) {
  const Voice &v = g.voice[n % kVoices];
  return {v.on, v.released, v.noise, v.mod_mode, v.step, v.left, v.right, v.converted_pitch,
          int32_t(v.level), v.phase, v.start, v.current, v.repeat};
}

spu2_core_view spu2_core_state(int core) {
  const Core &c = g.core[core & 1];
  const Reverb &rv = g.reverb[core & 1];
  return {c.control, c.status, c.transfer, c.irq_address, c.end_flags, rv.start, rv.end, rv.current};
}

uint32_t spu2_rate(int index) { return g.rate[index % 160]; }
uint32_t spu2_end_position() { return g.end_pos; }
uint32_t spu2_fade_end_position() { return g.fade_end; }
int32_t spu2_wait_counter() { return g.wait; }
