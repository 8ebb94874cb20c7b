// YMF262 (OPL3): 36 operators in 18 two-operator channels over two register banks, with
// four-operator pairs, a rhythm section, two timers, eight waveforms and four outputs A-D.
//
// Ports: 0 address (bank 0), 1 data, 2 address (bank 1 in OPL3 mode; otherwise only 0x105
//   is reached by the value 5), 3 data.
// Registers (bank 1 = +0x100, channels +9):
//   0x01 -          0x02 timer 0 (256 - v) * 4     0x03 timer 1 (256 - v) * 16
//   0x04 bit 7 reset flags; bits 5-6 mask; bits 0-1 start     0x08 bit 6 keyboard split
//   0x20-0x35 AM, vibrato, sustain, KSR, multiplier     0x40-0x55 KSL, total level
//   0x60-0x75 attack, decay     0x80-0x95 sustain level, release
//   0xA0-0xA8 F-number low     0xB0-0xB8 key on, block, F-number high
//   0xBD AM depth, vibrato depth, rhythm mode and keys (bank 0)
//   0xC0-0xC8 outputs A-D (OPL3 mode), feedback, connection     0xE0-0xF5 waveform
//   0x104 four-operator pairs (bits 0-5: channels 0, 1, 2, 9, 10, 11)     0x105 OPL3 mode
#pragma once
#include <cstdint>

struct ymf262_chip;

typedef void (*ymf262_timer_handler)(void *user, int timer, double period);  // 0 = stop
typedef void (*ymf262_irq_handler)(void *user, int line);
typedef void (*ymf262_update_handler)(void *user, int);

ymf262_chip *ymf262_init(uint32_t clock, uint32_t rate);
void ymf262_shutdown(ymf262_chip *chip);
void ymf262_reset(ymf262_chip *chip);
int ymf262_write(ymf262_chip *chip, int port, int value);
uint8_t ymf262_read(ymf262_chip *chip, int port);
// Four outputs A, B, C, D of `samples` values each, every value within -32768..32767.
void ymf262_update(ymf262_chip *chip, int32_t **buffers, int samples);
int ymf262_timer_over(ymf262_chip *chip, int timer);
void ymf262_set_timer_handler(ymf262_chip *chip, ymf262_timer_handler handler, void *user);
void ymf262_set_irq_handler(ymf262_chip *chip, ymf262_irq_handler handler, void *user);
void ymf262_set_update_handler(ymf262_chip *chip, ymf262_update_handler handler, void *user);

// For tests: the phase increment of an operator (channel 0-17, operator 0-1) and the shared
// tables' first entries.
uint32_t ymf262_operator_increment(const ymf262_chip *chip, int channel, int op);
int32_t ymf262_exp_entry(int index);
int32_t ymf262_sine_entry(int wave, int index);
