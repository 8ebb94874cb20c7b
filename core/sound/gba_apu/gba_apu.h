// Game Boy Advance sound unit: four Game Boy channels and the DirectSound FIFOs A and B,
// mixed to stereo at the output rate (QZ_RATE) by a box filter over each output sample.
//
// Registers (offsets in the I/O block; bytes arrive through gba_sound_write after the I/O
// handler has stored them):
//   0x60 SOUND1CNT_L  sweep: 0-2 shift, 3 direction (1 = down), 4-6 period
//   0x62 SOUND1CNT_H  0-5 length, 6-7 duty
//   0x63              envelope: 0-2 period, 3 direction (1 = up), 4-7 initial volume
//   0x64 SOUND1CNT_X  frequency n bits 0-7; 0x65: bits 0-2 n high, 6 length enable, 7 start
//   0x68/0x69         channel 2 length/duty, envelope; 0x6C/0x6D frequency and start
//   0x70 SOUND3CNT_L  7 channel on
//   0x72 SOUND3CNT_H  0-7 length; 0x73: 5-6 volume code (0 mute, 1 full, 2 half, 3 quarter)
//   0x74/0x75         channel 3 frequency, length enable, start (restarts the wave)
//   0x78 SOUND4CNT_L  0-5 length; 0x79 envelope as 0x63
//   0x7C SOUND4CNT_H  0-2 divisor code, 3 width (1 = 7-bit), 4-7 shift; 0x7D 6 length
//                     enable, 7 start
//   0x80 SOUNDCNT_L   0-2 right volume, 4-6 left volume; 0x81 bits 0-3 channels 1-4 right,
//                     4-7 channels 1-4 left
//   0x82 SOUNDCNT_H   0-1 Game Boy volume (0 quarter, 1 half, 2 full), 2/3 FIFO A/B full
//                     volume; 0x83: 0 FIFO A to the left, 1 FIFO A to the right, 2 FIFO A
//                     timer, 3 FIFO A reset, 4-7 the same for FIFO B
//   0x84 SOUNDCNT_X   0-3 keep channels 1-4, 7 master enable
//   0x90-0x9F         wave RAM, 32 four-bit samples, high nibble first
//   0xA0-0xA3         FIFO A data; 0xA4-0xA7 FIFO B data
#pragma once
#include <cstdint>

// ---- Supplied by the machine (core/eng_gsf) ----
extern uint8_t *gba_io;                       // the 2 KB I/O block
uint32_t gba_timer_ticks_left(int timer);     // cycles between two overflows of a timer
int32_t gba_dma_run(int channel, int timing); // returns the cycles used
extern uint32_t gba_pending_dma;

// ---- The unit ----
int32_t gba_sound_init();   // 1, or 0 when the buffer cannot be taken
void gba_sound_free();
void gba_sound_reset();
void gba_sound_set_output(int16_t *buffer);
void gba_sound_write(uint32_t offset, uint8_t value);
void gba_sound_timer_overflow(int timer);
void gba_sound_mix(uint32_t start, uint32_t count);

// Inspection for tests: queued bytes of FIFO 0 (A) or 1 (B).
uint32_t gba_sound_fifo_queued(int fifo);
