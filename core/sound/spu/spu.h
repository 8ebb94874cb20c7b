// PlayStation sound processor: 512 KB of sound RAM, 24 ADPCM voices with envelopes, noise
// and pitch modulation, and a reverb unit working at half rate.
//
// Register window at 0x1F801C00-0x1F801DFF (only the low 12 bits are decoded):
//   voice v (0-23) at 0xC00 + 16v: +0 left volume, +2 right volume, +4 pitch, +6 start
//     address / 8, +8 envelope 1 (attack exp:15, attack rate:8-14, decay rate:4-7,
//     sustain level:0-3), +A envelope 2 (sustain exp:15, sustain decrease:14, sustain
//     rate:6-12, release exp:5, release rate:0-4), +C envelope level (read), +E repeat / 8
//   0xD80/82 main volume, 0xD84/86 reverb output volume, 0xD88/8A key on, 0xD8C/8E key off,
//   0xD90/92 pitch modulation, 0xD94/96 noise, 0xD98/9A reverb enable, 0xDA2 reverb work
//   area start / 8, 0xDA4 IRQ address / 8, 0xDA6 transfer address / 8, 0xDA8 transfer data,
//   0xDAA control (15 on, 14 unmute, 9-13 noise clock, 7 reverb, 6 IRQ), 0xDAE status,
//   0xDC0-0xDFE reverb registers.
#pragma once
#include <cstdint>

constexpr uint32_t kSpuRamSize = 0x80000;

extern uint8_t spu_ram[kSpuRamSize];

void spu_write_register(uint32_t address, uint16_t value);
uint16_t spu_read_register(uint32_t address);
void spu_set_volume(int side, int voice, uint16_t value);
// Block transfers of count halfwords between main RAM (psx_ram) and sound RAM at the
// transfer address; the main-RAM side wraps inside its 2 MB.
void spu_dma_write(uint32_t ram_address, int32_t count);
void spu_dma_read(uint32_t ram_address, int32_t count);
void spu_inject_ram(const uint8_t *image);

void spu_init();
int32_t spu_open();
int32_t spu_close();

// Produces cycles / 384 output frames; 0 when the song has ended. The frames are counted
// here and rendered together before the next call of any other function of this header
// (or once 1024 are waiting), which gives the same samples as rendering each at once.
int32_t spu_async(int32_t cycles);
// Hands the buffered frames to psf_output when more than 256 are waiting.
void spu_flush();
// Song length and fade in milliseconds; length -1 plays without end.
void spu_set_length(int64_t length_ms, int64_t fade_ms);

// A read-only view of one voice and of the reverb addresses, for tests and tools.
struct spu_voice_view {
  int32_t left, right, raw_pitch, pitch_value, step, mod_mode;
  bool on, noise, released;
  int32_t phase, level;  // phase 0 attack, 1 decay, 2 sustain
  uint32_t repeat;
  const int32_t *decoded;  // the 28 samples of the current block
  int32_t reverb_start, reverb_current;
};
spu_voice_view spu_view(int voice);

// Defined by the machine: the sound RAM of the main processor, the output sink and the
// interrupt callback.
extern uint8_t psx_ram[0x200000];
void psf_output(const int16_t *samples, uint32_t bytes);
void psx_spu_irq();
