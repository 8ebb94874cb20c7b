// YM2149 of the YM player: integer step counters, table envelope, timer effects, DC removal
// and a three-tap low-pass.
#include "sound/ym2149_ym/ym2149_ym.h"

#include <cstring>
#include "engine.h"

// Turns register writes into mono 16-bit samples by stepping integer phase counters once per
// output sample. ymChip_write_reg converts periods, mixer bits and levels into steps, masks and
// pointers; ymChip_render only reads those, overlays the timer effects, subtracts a running mean
// and then filters the block in place. ymChip_init must come first, because it scales this shared
// level table, builds the envelope table and sets the clock and rate that every step is derived
// from. Registers and effects change between render calls, so the block length sets their timing
// resolution.
int32_t ymVolumeTable[16] = {62,   161,  265,  377,  580,  774,   1155,  1575,
                             2260, 3088, 4570, 6233, 9330, 13187, 21220, 32767};

namespace {

// Low-pass history: the last two unfiltered samples of the previous render, whatever chip.
struct State {
  int32_t lp_prev2 = 0;
  int32_t lp_prev1 = 0;
} g;

enum Ramp { kFall, kRise, kLow, kHigh };

// Per shape, the ramps of its four phases.
constexpr uint8_t kShapes[16][4] = {
    {kFall, kLow, kLow, kLow},    {kFall, kLow, kLow, kLow},    {kFall, kLow, kLow, kLow},
    {kFall, kLow, kLow, kLow},    {kRise, kLow, kLow, kLow},    {kRise, kLow, kLow, kLow},
    {kRise, kLow, kLow, kLow},    {kRise, kLow, kLow, kLow},    {kFall, kFall, kFall, kFall},
    {kFall, kLow, kLow, kLow},    {kFall, kRise, kFall, kRise}, {kFall, kHigh, kHigh, kHigh},
    {kRise, kRise, kRise, kRise}, {kRise, kHigh, kHigh, kHigh}, {kRise, kFall, kRise, kFall},
    {kRise, kLow, kLow, kLow},
};

// Each shape gets four ramps of 16 levels, 64 bytes in all. Render reads them as two halves of 32:
// the first half plays once, the second repeats, so kShapes columns 2 and 3 form the loop.
void build_envelope(ymChip *chip) {
  for (int shape = 0; shape < 16; ++shape)
    for (int phase = 0; phase < 4; ++phase)
      for (int i = 0; i < 16; ++i) {
        uint8_t v = 0;
        switch (kShapes[shape][phase]) {
          case kFall: v = uint8_t(15 - i); break;
          case kRise: v = uint8_t(i); break;
          case kLow: v = 0; break;
          case kHigh: v = 15; break;
        }
        chip->env_table[shape][phase * 16 + i] = v;
      }
}

// Counter step per output sample; the shift fixes how much one clock/period is worth. For tones
// (28), a 2000000 Hz clock, period 250 and rate 50000 give 42949672, about 1/100 of 2^32, hence
// 500 Hz or clock / (16 * period). The shift is done in 64 bits, as it would overflow 32.
uint32_t step_of(const ymChip *chip, int shift, int64_t period) {
  int64_t num = int64_t(chip->clock) << shift;
  return uint32_t(num / (period * chip->replay_rate));
}

void tone_step(ymChip *chip, int voice) {
  int32_t period = (chip->regs[voice * 2 + 1] & 15) * 256 + chip->regs[voice * 2];
  // Very short periods are not run as a wave: the counter is parked with bit 31 set, so the voice
  // stays high and outputs its plain level.
  if (period <= 5) {
    chip->tone_step[voice] = 0;
    chip->tone_pos[voice] = 0x80000000u;
  } else {
    chip->tone_step[voice] = step_of(chip, 28, period);
  }
}

void noise_step(ymChip *chip) {
  int32_t period = chip->regs[YM_NOISE] & 31;
  // The same idea for noise: the gate is held open and the zero step keeps the shift register from
  // moving.
  if (period <= 2) {
    chip->noise_step = 0;
    chip->noise_pos = 0;
    chip->noise_out = 0xFFFF;
  } else {
    chip->noise_step = step_of(chip, 12, period);
  }
}

void env_step(ymChip *chip) {
  int32_t period = chip->regs[YM_ENV_COARSE] * 256 + chip->regs[YM_ENV_FINE];
  // A zero step freezes the envelope at its current level.
  chip->env_step = period <= 2 ? 0 : step_of(chip, 23, period);
}

bool any_effect(const ymChip *chip) {
  for (const ymVoiceEffect &fx : chip->fx)
    if (fx.sid_on || fx.drum_on) return true;
  return false;
}

// -2^31 / replay rate, truncated toward zero: the SID and buzzer step per Hz.
int32_t timer_q(const ymChip *chip) { return int32_t(INT32_MIN / chip->replay_rate); }

}  // namespace

void ymChip_init(ymChip *chip, uint32_t clock, uint32_t predivisor, int32_t replay_rate) {
  std::memset(&chip->dc, 0, sizeof(chip->dc));
  // Runs once per process: the top level becomes 10922, so a later init no longer sees 32767.
  // Three voices at full level then sum to 32766 and fit 16 bits. It has to precede the reset
  // below, which copies levels out of this table.
  if (ymVolumeTable[15] == 32767)
    for (int32_t &level : ymVolumeTable) level /= 3;
  build_envelope(chip);
  chip->clock = predivisor ? clock / predivisor : clock;
  // The rate is a divisor in step_of and timer_q, so zero and negative values are replaced here.
  chip->replay_rate = replay_rate > 0 ? replay_rate : int32_t(QZ_RATE);
  for (int v = 0; v < 3; ++v) chip->volume_source[v] = &chip->fixed_volume[v];
  ymChip_reset(chip);
}

void ymChip_reset(ymChip *chip) {
  ymChip_write_reg(chip, YM_MIXER, 0x3F);
  ymChip_write_reg(chip, YM_VOL_A, 0);
  ymChip_write_reg(chip, YM_VOL_B, 0);
  ymChip_write_reg(chip, YM_VOL_C, 0);
  chip->noise_out = 0xFFFF;
  // The shift register must not start at 0, since its feedback would then produce only zeros.
  chip->noise_gen = 1;
  chip->env_shape = 0;
  chip->env_phase = 0;
  chip->env_pos = 0;
  std::memset(&chip->dc, 0, sizeof(chip->dc));
  std::memset(chip->fx, 0, sizeof(chip->fx));
  chip->buzzer_on = 0;
  chip->buzzer_pos = 0;
  chip->buzzer_step = 0;
}

// Takes the clock after any predivision. Steps already computed keep the old clock until their
// period register is written again.
void ymChip_set_clock(ymChip *chip, uint32_t clock) { chip->clock = clock; }

void ymChip_write_reg(ymChip *chip, int32_t reg, int32_t value) {
  if (reg < 0 || reg > 13) return;
  switch (reg) {
    case YM_FINE_A: case YM_FINE_B: case YM_FINE_C:
      chip->regs[reg] = value & 0xFF;
      tone_step(chip, reg >> 1);
      break;
    case YM_COARSE_A: case YM_COARSE_B: case YM_COARSE_C:
      chip->regs[reg] = value & 0x0F;
      tone_step(chip, reg >> 1);
      break;
    case YM_NOISE:
      chip->regs[reg] = value & 0x1F;
      noise_step(chip);
      break;
    case YM_MIXER:
      chip->regs[reg] = value & 0xFF;
      for (int v = 0; v < 3; ++v) {
        chip->tone_off[v] = (value >> v) & 1 ? 0xFFFF : 0;
        chip->noise_off[v] = (value >> (v + 3)) & 1 ? 0xFFFF : 0;
      }
      break;
    case YM_VOL_A: case YM_VOL_B: case YM_VOL_C: {
      int v = reg - YM_VOL_A;
      chip->regs[reg] = value & 0x1F;
      chip->fixed_volume[v] = ymVolumeTable[value & 15];
      // Points into this same chip, so a byte copy of an ymChip would still read the volumes of
      // the original.
      chip->volume_source[v] = (value & 0x10) ? &chip->env_volume : &chip->fixed_volume[v];
      break;
    }
    case YM_ENV_FINE: case YM_ENV_COARSE:
      chip->regs[reg] = value & 0xFF;
      env_step(chip);
      break;
    case YM_ENV_SHAPE:
      chip->regs[reg] = value & 0x0F;
      // Any write restarts the envelope, even one that repeats the current shape.
      chip->env_pos = 0;
      chip->env_phase = 0;
      chip->env_shape = value & 0x0F;
      break;
  }
}

int32_t ymChip_read_reg(const ymChip *chip, int32_t reg) {
  return reg >= 0 && reg <= 13 ? chip->regs[reg] : -1;
}

void ymChip_drum_on(ymChip *chip, int voice, const uint8_t *bytes, uint32_t size, uint32_t frequency) {
  // An empty sample is refused because render fetches a byte before it tests for the end.
  if (voice < 0 || voice > 2 || !bytes || size == 0) return;
  ymVoiceEffect &fx = chip->fx[voice];
  // The bytes are borrowed, not copied: they must stay valid until the drum ends or is switched
  // off.
  fx.drum_bytes = bytes;
  fx.drum_size = size;
  fx.drum_pos = 0;
  fx.drum_step = uint32_t(frequency * 32768u) / uint32_t(chip->replay_rate);
  fx.drum_on = 1;
}

void ymChip_drum_off(ymChip *chip, int voice) {
  if (voice >= 0 && voice <= 2) chip->fx[voice].drum_on = 0;
}

void ymChip_sid_on(ymChip *chip, int voice, uint32_t frequency, int32_t volume) {
  if (voice < 0 || voice > 2) return;
  ymVoiceEffect &fx = chip->fx[voice];
  fx.sid_volume = volume & 15;
  fx.sid_on = 1;
  // The step is negative modulo 2^32, so the phase runs backwards and bit 31 flips `frequency`
  // times a second. sid_pos is left alone, which lets repeated calls retune the voice without a
  // phase jump.
  fx.sid_step = frequency * uint32_t(timer_q(chip));
}

void ymChip_sid_off(ymChip *chip, int voice) {
  if (voice >= 0 && voice <= 2) chip->fx[voice].sid_on = 0;
}

void ymChip_buzzer_on(ymChip *chip, uint32_t frequency) {
  // From 0 the first backward step already sets bit 31, so the envelope restarts on the first
  // rendered sample.
  chip->buzzer_pos = 0;
  chip->buzzer_on = 1;
  chip->buzzer_step = frequency * uint32_t(timer_q(chip));
}

void ymChip_buzzer_off(ymChip *chip) {
  chip->buzzer_on = 0;
  chip->buzzer_pos = 0;
  chip->buzzer_step = 0;
}

void ymChip_render(ymChip *chip, int16_t *buffer, int32_t count) {
  if (count <= 0) return;
  ymDcAdjuster &dc = chip->dc;
  bool effects = any_effect(chip);
  // The counters run in locals; the chip is written back after the loop.
  uint32_t tone_pos[3] = {chip->tone_pos[0], chip->tone_pos[1], chip->tone_pos[2]};
  const uint32_t tone_step[3] = {chip->tone_step[0], chip->tone_step[1], chip->tone_step[2]};
  uint32_t noise_pos = chip->noise_pos, noise_gen = chip->noise_gen;
  const uint32_t noise_step = chip->noise_step;
  int32_t noise_out = chip->noise_out;
  uint32_t env_pos = chip->env_pos;
  const uint32_t env_step = chip->env_step;
  int32_t env_phase = chip->env_phase;
  const uint8_t *env = chip->env_table[chip->env_shape];
  int32_t dc_sum = dc.sum, dc_index = dc.index;
  for (int32_t n = 0; n < count; ++n) {
    // Noise: at most one shift per sample.
    if (noise_pos >= 0x10000u) {
      // The new bit enters at bit 16 from taps 0 and 2. The output flips when that bit is 0 and
      // holds when it is 1.
      uint32_t bit = (noise_gen ^ (noise_gen >> 2)) & 1;
      noise_gen = (bit << 16) | (noise_gen >> 1);
      noise_pos &= 0xFFFF;
      if (bit == 0) noise_out ^= 0xFFFF;
    }
    // The top five bits of env_pos select one of 32 levels, two ramps, within the current half of
    // the shape.
    chip->env_volume = ymVolumeTable[env[env_phase * 32 + (env_pos >> 27)]];

    for (int v = 0; effects && v < 3; ++v) {
      ymVoiceEffect &fx = chip->fx[v];
      // SID takes precedence: a drum on the same voice neither sounds nor advances while it is on.
      if (fx.sid_on) {
        // A volume register write of the SID level or 0.
        int32_t level = (fx.sid_pos & 0x80000000u) ? fx.sid_volume : 0;
        chip->regs[YM_VOL_A + v] = level;
        chip->fixed_volume[v] = ymVolumeTable[level];
        chip->volume_source[v] = &chip->fixed_volume[v];
      } else if (fx.drum_on) {
        uint32_t byte = fx.drum_bytes[fx.drum_pos >> 15];
        // Byte 255 becomes 10837, just under the scaled top level. The mixer masks forced below
        // outlast the drum until the next mixer write.
        chip->fixed_volume[v] = int32_t(byte * 255 / 6);
        chip->tone_off[v] = 0xFFFF;
        chip->noise_off[v] = 0xFFFF;
        chip->volume_source[v] = &chip->fixed_volume[v];
        fx.drum_pos += fx.drum_step;
        if ((fx.drum_pos >> 15) >= fx.drum_size) {
          fx.drum_on = 0;
          effects = any_effect(chip);
        }
      }
    }

    int32_t x = 0;
    for (int v = 0; v < 3; ++v) {
      int32_t t = (tone_pos[v] & 0x80000000u) ? -1 : 0;
      // Tone and noise are gates ANDed onto the level; a disabled source counts as open, so a
      // voice with both off outputs its level as a constant.
      x += (t | chip->tone_off[v]) & (noise_out | chip->noise_off[v]) & *chip->volume_source[v];
    }

    for (int v = 0; v < 3; ++v) tone_pos[v] += tone_step[v];
    noise_pos += noise_step;
    env_pos += env_step;
    // A sum smaller than the step means the counter wrapped, so the looping half begins and stays.
    if (env_phase == 0 && env_pos < env_step) env_phase = 1;

    if (chip->buzzer_step) {
      chip->buzzer_pos += chip->buzzer_step;
      // Crossing below zero sets bit 31; clearing it adds 2^31, so restarts come `frequency` times
      // a second.
      if (chip->buzzer_pos & 0x80000000u) {
        env_pos = 0;
        env_phase = 0;
        chip->buzzer_pos &= 0x7FFFFFFFu;
      }
    }
    for (int v = 0; v < 3; ++v) chip->fx[v].sid_pos += chip->fx[v].sid_step;

    // The sum always covers the ring's contents: the new sample replaces the oldest, 512 samples
    // back. The index mask below needs a power-of-two ring.
    dc_sum = dc_sum + x - dc.ring[dc_index];
    dc.ring[dc_index] = x;
    dc_index = (dc_index + 1) & (kYmDcRing - 1);
    buffer[n] = int16_t(x - dc_sum / kYmDcRing);
  }
  for (int v = 0; v < 3; ++v) chip->tone_pos[v] = tone_pos[v];
  chip->noise_pos = noise_pos;
  chip->noise_gen = noise_gen;
  chip->noise_out = noise_out;
  chip->env_pos = env_pos;
  chip->env_phase = env_phase;
  dc.sum = dc_sum;
  dc.index = dc_index;

  // Low-pass in place; the history is the last two unfiltered samples of the previous call.
  int32_t p2 = g.lp_prev2, p1 = g.lp_prev1;
  for (int32_t n = 0; n < count; ++n) {
    int32_t x = buffer[n];
    // Weights 1, 2, 1 over 4: a lone 400 becomes 100, 200, 100, and a steady level passes
    // unchanged. The history takes x, not the filtered value.
    buffer[n] = int16_t((p2 + 2 * p1 + x) >> 2);
    p2 = p1;
    p1 = x;
  }
  g.lp_prev2 = p2;
  g.lp_prev1 = p1;
}
