// YM2612 (OPN2) FM sound chip of the Mega Drive: six four-operator FM channels, LFO
// (amplitude and phase modulation), left/right switches per channel, channel 3 special
// mode, timers A and B, and the DAC that replaces channel 6. Rendered directly at the
// host's output rate (no resampling). Chips live in one array created by ym2612_init and
// are addressed by index. Not re-entrant.
//
// Bus: port 0 latches a bank-0 address, port 1 writes its data; ports 2 and 3 do the same
// for bank 1. One address latch serves both banks; data through the other bank's data
// port is dropped.
//
// Register map (bank 0 unless noted):
//   0x22        LFO: bit 3 enable, bits 2-0 rate
//   0x24, 0x25  timer A value: bits 9-2, bits 1-0
//   0x26        timer B value
//   0x27        bits 7,6 channel 3 special mode; bit 5/4 reset timer B/A flag;
//               bits 3,2 flag enables; bits 1,0 start timer B/A
//   0x28        key on/off: bits 7-4 operators 4,3,2,1; bit 2 channels 4-6; bits 1-0 channel
//   0x2A        DAC sample byte
//   0x2B        bit 7: DAC replaces channel 6
// Per operator (both banks; low two bits = channel 0..2 of the bank, 3 unused;
// offsets +0, +4, +8, +C are operators 1, 3, 2, 4):
//   0x30-0x3F   DT (6-4), MUL (3-0)
//   0x40-0x4F   TL (6-0)
//   0x50-0x5F   KS (7-6), AR (4-0)
//   0x60-0x6F   AM (7), D1R (4-0)
//   0x70-0x7F   D2R (4-0)
//   0x80-0x8F   SL (7-4), RR (3-0)
//   0x90-0x9F   SSG-EG (3-0)
// Per channel (both banks):
//   0xA0-0xA2   F-number low 8 bits (applies the latch of 0xA4-0xA6)
//   0xA4-0xA6   block (5-3), F-number high bits (2-0)
//   0xA8-0xAA   channel 3 special-mode frequencies of operators 3, 1, 2 (bank 0 only)
//   0xAC-0xAE   their block / F-number high latch (bank 0 only)
//   0xB0-0xB2   feedback (5-3), algorithm (2-0)
//   0xB4-0xB6   L (7), R (6), AMS (5-4), PMS (2-0)
#pragma once
#include <cstdint>

// Timer handler: (chip index, timer 0 = A / 1 = B, count (0 = stopped), seconds per count).
typedef void (*ym2612_timer_handler)(int chip, int timer, int count, double timer_base);
// IRQ handler: (chip index, line 1 raised / 0 cleared).
typedef void (*ym2612_irq_handler)(int chip, int line);

// Creates `chips` chips at `clock` Hz rendering at `rate` Hz, each reset.
// 0 on success; -1 when chips already exist or memory runs out.
int ym2612_init(int chips, uint32_t clock, uint32_t rate,
                ym2612_timer_handler timer_handler, ym2612_irq_handler irq_handler);
// Releases every chip, so that ym2612_init may run again.
void ym2612_shutdown();
void ym2612_reset(int chip);
// Bus write (low two bits of port, low eight bits of value count); returns the IRQ line.
int ym2612_write(int chip, int port, int value);
// Status byte: bit 0 timer A flag, bit 1 timer B flag.
int ym2612_read_status(int chip);
// Renders `count` samples into buffers[0] (left) and buffers[1] (right), overwriting them.
void ym2612_update(int chip, int16_t **buffers, int count);
// Bit k set keeps channel k + 1 audible on both sides.
void ym2612_set_mute_mask(int chip, uint32_t mask);

// Hook of the host, called before a register write takes effect. The chip module holds a
// do-nothing default; a host may define its own.
void ym2612_update_request(int chip);
