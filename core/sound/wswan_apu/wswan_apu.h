// WonderSwan sound unit: four 32-sample 4-bit wave channels; channel 2 may play 8-bit
// samples (the voice, from the CPU or the sound DMA), channel 3 has a frequency sweep and
// channel 4 may play noise from a linear-feedback shift register.
//
// Registers (I/O ports, kept in the machine's port array):
//   0x52        sound DMA control: bit 7 start, bit 3 off, bits 0-1 rate (256/192/154/128 cycles)
//   0x80-0x87   channel 1-4 frequency, 11 bits little-endian; 0xFFFF holds the sample
//   0x88-0x8B   channel 1-4 volume: bits 4-7 left, 0-3 right (0x89 is also the voice sample)
//   0x8C        sweep amount (signed)        0x8D  sweep time: (v + 1) * 32 lines
//   0x8E        noise: bits 0-2 taps, bit 3 resets the register
//   0x8F        wave table base: v * 64 in RAM, 16 bytes per channel
//   0x90        control: bits 0-3 enable, bit 5 voice, bit 6 sweep, bit 7 noise
//   0x91        output (reads with bit 7 set)  0x92/0x93  noise register (written back)
//   0x94        voice volume: bits 2-3 left, 0-1 right (x 8)
#pragma once
#include <cstdint>

// ---- provided by the machine ----------------------------------------------
extern uint8_t *wsr_ports;  // 256 ports
extern uint8_t *wsr_ram;    // 64 KB
int32_t wsr_mem_read(uint32_t address);
void wsr_set_timer(int index, int32_t cycles);
void wsr_audio_catch_up();

constexpr int32_t WSR_CPU_CLOCK = 3072000;

void wsr_sound_reset();
void wsr_sound_write(uint32_t port, uint8_t value);
uint8_t wsr_sound_read(uint32_t port);
void wsr_sweep_step();
void wsr_sound_dma_step();
void wsr_sound_render(int16_t *frames, int count);  // interleaved stereo, overwritten
// Step per output sample (16.16) of a frequency register value.
uint32_t wsr_sound_step(uint16_t f);
uint32_t wsr_sound_wave_base();
