// YM3812 (OPL2) FM sound chip: nine two-operator channels or six channels plus five
// rhythm instruments, four waveforms, tremolo/vibrato, noise, envelopes, two timers.
// At most two chips exist process-wide, addressed by index 0 or 1; output is mono
// signed 16-bit at the rate given to ym3812_create. Not re-entrant.
//
// Register map (address latched through an even port, data through an odd port):
//   0x01        bit 5: waveform-select enable
//   0x02, 0x03  timer 1 / timer 2 preset
//   0x04        bit 7: reset status flags; bits 6,5: mask timers; bits 1,0: start timers
//   0x08        bit 7: CSM mode, bit 6: note select (key-code split)
//   0x20-0x35   per operator: AM(7) VIB(6) EG-type/sustain(5) KSR(4) MULT(3-0)
//   0x40-0x55   per operator: KSL(7-6) TL(5-0)
//   0x60-0x75   per operator: AR(7-4) DR(3-0)
//   0x80-0x95   per operator: SL(7-4) RR(3-0)
//   0xA0-0xA8   per channel: F-number low 8 bits
//   0xB0-0xB8   per channel: KEY-ON(5) BLOCK(4-2) F-number high bits(1-0)
//   0xBD        AM depth(7) VIB depth(6) rhythm(5) BD(4) SD(3) TOM(2) CYM(1) HH(0)
//   0xC0-0xC8   per channel: feedback(3-1) connection(0); 0xD0-0xD8 alias these
//   0xE0-0xF5   per operator: waveform(1-0), only while 0x01 bit 5 is set
// Operator register offsets (low five bits): channel c operator 1 at 0,1,2,8,9,10,16,17,18
// and operator 2 three above.
#pragma once
#include <cstdint>

constexpr int YM3812_MAX_CHIPS = 2;

typedef void (*ym3812_timer_handler)(int param, double period);   // period 0.0 = stop
typedef void (*ym3812_irq_handler)(int param, int line);          // 1 set, 0 cleared
typedef void (*ym3812_update_handler)(int param, int min_interval);

// Creates `chips` chips (0..2) at `clock` Hz rendering at `rate` Hz, each reset.
// 0 on success (also for 0 chips); -1 when chips already exist, the count is out of
// range or memory runs out (then no chip exists).
int ym3812_create(int chips, int clock, int rate);
// Frees every chip; returns the number of chips there were.
int ym3812_destroy();
// Number of live chips.
int ym3812_chip_count();

void ym3812_reset(int chip);
// Even a0 latches the register address, odd a0 writes the data. Returns the IRQ bit.
int ym3812_write(int chip, int a0, int value);
// Status register (IRQ and timer flags).
int ym3812_read(int chip);
// Signals a timer overflow (0 = timer 1, 1 = timer 2). Returns the IRQ bit.
int ym3812_timer_over(int chip, int timer);
// Renders `samples` mono samples (nothing when samples <= 0).
void ym3812_update(int chip, int16_t *buffer, int samples);

void ym3812_set_timer_handler(int chip, ym3812_timer_handler handler, int param);
void ym3812_set_irq_handler(int chip, ym3812_irq_handler handler, int param);
void ym3812_set_update_handler(int chip, ym3812_update_handler handler, int param);
