// HuC6280 programmable sound generator: six channels of 32-step 5-bit waveforms or a
// direct level (DDA), noise on channels 4 and 5, per-channel and main balance, 1.5 dB steps.
//
// Registers (register & 0x0F; 2-7 act on the selected channel):
//   0  channel select (value & 7)
//   1  main balance: high nibble left, low nibble right
//   2  frequency, low 8 bits          3  frequency, high 4 bits
//   4  control: bit 7 on, bit 6 DDA, bits 0-4 volume (clearing bit 6 resets the write index)
//   5  channel balance: high nibble left, low nibble right
//   6  waveform data (control 0x00/0x80), DDA level (0xC0), nothing (0x40)
//   7  noise: bit 7 on (channels 4 and 5), bits 0-4 frequency
//   8  LFO frequency                  9  LFO control (stored, no effect)
// Channels muted through channel_enable[CHANNEL_HES + c] hold their counters.
#pragma once
#include <cstdint>

constexpr int H6280PSG_CHIPS = 1;

struct h6280psg_channel {
  uint16_t frequency;
  uint8_t control;
  uint8_t balance;
  uint8_t waveform[32];
  uint8_t index;        // next waveform entry to write
  int16_t dda;
  uint8_t noise_control;
  uint32_t noise_counter;  // 11-bit phase
  uint32_t counter;        // 17-bit phase, bits 12-16 index the waveform
};

struct h6280psg_chip {
  uint8_t select;
  uint8_t balance;
  uint8_t lfo_frequency;
  uint8_t lfo_control;
  h6280psg_channel channel[8];
  int16_t volume_table[32];
  uint32_t noise_freq_tab[32];
  uint32_t wave_freq_tab[4096];
};

void h6280psg_init(int chip, double clock, double rate, double volume);
void h6280psg_write(int chip, int reg, int value);
// Whether that write would change what is rendered after it (the machine renders up to the
// present before such writes only).
bool h6280psg_write_is_heard(int chip, int reg, int value);
// The write, when it is not heard (true); false, and nothing written, when it is.
bool h6280psg_write_unheard(int chip, int reg, int value);
// outputs[0] left, outputs[1] right: n samples each are overwritten.
void h6280psg_update(int chip, int16_t **outputs, int n);
// The chip's state, for tests.
const h6280psg_chip *h6280psg_state(int chip);
