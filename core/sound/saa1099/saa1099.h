// SAA1099 stereo sound generator: six square-wave tone channels with separate left and
// right amplitudes, two noise generators and two envelope generators, written through a
// register-select (control) port and a data port. One chip (number 0); it renders left
// and right into two buffers of 16-bit samples at the output rate (QZ_RATE), timed by counters that count
// output samples against each generator's rate.
//
// Registers (ch = register & 7):
//   0x00-0x05  amplitude of channel ch: bits 0-3 left, bits 4-7 right (level n gives n × 32767 / 16)
//   0x08-0x0D  frequency of channel ch (0-255)
//   0x10-0x12  octaves: bits 0-2 channel 2 × (reg − 0x10), bits 4-6 the next channel
//   0x14       tone enable, bit i = channel i
//   0x15       noise enable, bit i = channel i
//   0x16       noise rates: bits 0-1 generator 0, bits 4-5 generator 1
//              (0: 62500, 1: 31250, 2: 15625 shifts a second, 3: channel 0 / 3's half-wave rate)
//   0x18/0x19  envelope generator 0/1: bit 0 right side inverted, bits 1-3 shape,
//              bit 4 three-bit resolution, bit 5 clocked by control writes selecting
//              0x18/0x19 (else by the half-waves of channel 1 / 4), bit 7 enable
//   0x1C       bit 0 all channels on; bit 1 resets every channel's wave
// A channel sounds at 15625 × 2^octave / (511 − frequency) Hz; a new frequency or octave
// takes effect at its next half-wave. Generator 0 shapes channels 0-2, generator 1 3-5.
#pragma once
#include <cstdint>

// Zeroes the chip (every envelope factor 0: silent until its generator has stepped once).
int32_t saa1099_reset();
void saa1099_write_control(int chip, int value);
void saa1099_write_data(int chip, int value);
void saa1099_update(int chip, int16_t *left, int16_t *right, int count);

// Read-only views for tests.
double saa1099_half_wave_rate(int channel);
int32_t saa1099_amplitude(int channel, int right);
int32_t saa1099_envelope_factor(int channel, int right);
