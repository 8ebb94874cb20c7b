// YM2149 emulator of the YM register-dump player: three square voices, noise, envelope and
// the Atari timer effects (drum samples, SID voice, sync buzzer), rendered as mono samples
// with a 512-sample DC remover and a three-tap low-pass.
// Separate from the other PSG emulators: its own volume and envelope tables, step counters
// and output filters are what the YM files were mixed against.
#pragma once
#include <cstdint>

// Registers 0..13 (AY/YM numbering).
enum : int {
  YM_FINE_A = 0, YM_COARSE_A = 1, YM_FINE_B = 2, YM_COARSE_B = 3, YM_FINE_C = 4,
  YM_COARSE_C = 5, YM_NOISE = 6, YM_MIXER = 7, YM_VOL_A = 8, YM_VOL_B = 9, YM_VOL_C = 10,
  YM_ENV_FINE = 11, YM_ENV_COARSE = 12, YM_ENV_SHAPE = 13,
};

constexpr int kYmDcRing = 512;

struct ymDcAdjuster {
  int32_t ring[kYmDcRing];
  int32_t index;
  int32_t sum;
};

struct ymVoiceEffect {
  int32_t drum_on;
  uint32_t drum_size;
  const uint8_t *drum_bytes;
  uint32_t drum_pos;   // 15 fraction bits
  uint32_t drum_step;
  int32_t sid_on;
  uint32_t sid_pos;
  uint32_t sid_step;
  int32_t sid_volume;
};

struct ymChip {
  ymDcAdjuster dc;
  int32_t replay_rate;
  uint32_t clock;
  int32_t regs[14];
  uint32_t tone_step[3];
  uint32_t tone_pos[3];     // bit 31 is the square wave
  int32_t fixed_volume[3];
  int32_t env_volume;
  int32_t tone_off[3];      // 0xFFFF when the mixer turns the tone off
  int32_t noise_off[3];
  int32_t *volume_source[3];
  uint32_t noise_step, noise_pos;
  uint32_t noise_gen;       // 17-bit shift register
  int32_t noise_out;        // 0 or 0xFFFF
  uint32_t env_step, env_pos;
  int32_t env_phase;
  int32_t env_shape;
  uint8_t env_table[16][64];
  ymVoiceEffect fx[3];
  int32_t buzzer_on;
  uint32_t buzzer_step, buzzer_pos;
};

// The shared volume levels (divided by 3 by the first ymChip_init).
extern int32_t ymVolumeTable[16];

void ymChip_init(ymChip *chip, uint32_t clock, uint32_t predivisor, int32_t replay_rate);
void ymChip_reset(ymChip *chip);
void ymChip_set_clock(ymChip *chip, uint32_t clock);
void ymChip_write_reg(ymChip *chip, int32_t reg, int32_t value);
int32_t ymChip_read_reg(const ymChip *chip, int32_t reg);
void ymChip_render(ymChip *chip, int16_t *buffer, int32_t count);
void ymChip_drum_on(ymChip *chip, int voice, const uint8_t *bytes, uint32_t size, uint32_t frequency);
void ymChip_drum_off(ymChip *chip, int voice);
void ymChip_sid_on(ymChip *chip, int voice, uint32_t frequency, int32_t volume);
void ymChip_sid_off(ymChip *chip, int voice);
void ymChip_buzzer_on(ymChip *chip, uint32_t frequency);
void ymChip_buzzer_off(ymChip *chip);
