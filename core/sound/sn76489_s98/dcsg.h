// SN76489 square-wave generator with the Game Gear stereo register, for the S98 SNG device.
// Apart from core/sound/sn76496: levels are computed in the logarithmic domain through a
// shared exponent table and rendered one sample per call into 32-bit sums.
//
// Port 0 (write):
//   1cc0nnnn  tone latch of channel cc (0-2): low 4 bits of the period; the next byte is data
//   0-nnnnnn  data: high 6 bits of the latched period (taken whatever its bit 7)
//   1cc1aaaa  attenuation of channel cc (3 = noise), 15 = off
//   11100fmm  noise: f = white (mask 0x14002) or periodic (0x8000), mm rate (3 = tone 2)
// Port 1 (write, Game Gear only): stereo mask, bit 4+i tone i left, bit i right, 7/3 noise
#pragma once
#include <cstdint>

struct dcsg_chip;

struct dcsg_ops {
  void (*release)(dcsg_chip *);
  void (*reset)(dcsg_chip *, uint32_t clock, uint32_t rate);
  void (*render)(dcsg_chip *, int32_t out[2]);
  void (*set_volume)(dcsg_chip *, int32_t level);
  void (*write)(dcsg_chip *, uint32_t port, uint32_t value);
  uint32_t (*read)(dcsg_chip *, uint32_t port);
  void (*spare)(dcsg_chip *);
};

struct dcsg_tone {
  uint32_t counter, period, attenuation;
  int32_t amp;  // the level of the attenuation, kept with it
  uint8_t toggles;  // bit 0 is the square wave's phase
};

struct dcsg_chip {
  dcsg_chip *self;
  dcsg_ops ops;
  const int32_t *table;  // shared exponent table
  dcsg_tone tone[3];
  uint32_t noise_counter, noise_period, noise_attenuation;
  int32_t noise_amp;
  uint32_t shift, feedback;
  uint8_t noise_mode;
  uint32_t step;
  uint32_t master;
  uint8_t latch;
  uint8_t stereo;
  uint8_t game_gear;
};

dcsg_chip *dcsg_new(int game_gear);
void dcsg_release(dcsg_chip *chip);
void dcsg_reset(dcsg_chip *chip, uint32_t clock, uint32_t rate);
void dcsg_render_sample(dcsg_chip *chip, int32_t out[2]);
// `frames` samples as dcsg_render_sample gives them, each side's sum shifted right by
// `shift` and added into the interleaved stereo buffer.
void dcsg_mix_block(dcsg_chip *chip, int32_t *stereo, uint32_t frames, int shift);
void dcsg_set_volume(dcsg_chip *chip, int32_t level);
void dcsg_write(dcsg_chip *chip, uint32_t port, uint32_t value);
uint32_t dcsg_read(dcsg_chip *chip, uint32_t port);

// The shared 4096-entry exponent table, reference-counted.
const int32_t *dcsg_table_acquire();
void dcsg_table_release(const int32_t *table);
void dcsg_table_fill(int32_t *table);
int dcsg_table_users();
