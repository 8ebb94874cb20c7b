// PlayStation 2 sound processor: two cores of 24 ADPCM voices, 2 MB of sound RAM addressed
// in 20-bit halfwords, one reverb per core, output at the output rate (QZ_RATE) in blocks of 735 frames.
//
// Register window (offsets, the low bits of 0xBF900000-0xBF9007FF; core 1 at +0x400):
//   voice v (0-23) at 0x000 + 16v: +0 left volume, +2 right volume, +4 pitch, +6 envelope 1
//     (attack exp:15, attack rate:8-14, decay rate:4-7, sustain level:0-3), +8 envelope 2
//     (sustain exp:15, sustain decrease:14, sustain rate:6-12, release exp:5, release
//     rate:0-4), +A envelope level (read)
//   voice v at 0x1C0 + 12v: +0/+2 start address high/low, +4/+6 repeat address high/low,
//     +8/+A current block address (read)
//   0x180/82 pitch modulation, 0x184/86 noise, 0x188/8A dry left, 0x18C/8E wet left,
//   0x190/92 dry right, 0x194/96 wet right (voices 0-15 / 16-23), 0x19A control (6 IRQ,
//   7 reverb, 9-13 noise clock), 0x19C/9E IRQ address high/low, 0x1A0/A2 key on,
//   0x1A4/A6 key off, 0x1A8/AA transfer address high/low, 0x1AC transfer data, 0x1B0,
//   0x2E0/E2 reverb work-area start, 0x2E4-0x33A reverb address pairs, 0x33C work-area
//   end, 0x340/42 end flags, 0x344 status
//   0x764/66 reverb output volume, 0x774-0x786 reverb volumes (core 1's block at +0x28)
#pragma once
#include <cstdint>

constexpr uint32_t kSpu2RamHalfwords = 0x100000;

extern int16_t spu2_ram[kSpu2RamHalfwords];

void spu2_write_register(uint32_t address, uint16_t value);
uint16_t spu2_read_register(uint32_t address);
// Block transfers of count halfwords between main RAM (psx_ram) and sound RAM at the
// core's transfer address; both sides wrap inside their memories.
void spu2_dma4_write(uint32_t ram_address, uint32_t count);
void spu2_dma4_read(uint32_t ram_address, uint32_t count);
void spu2_dma7_write(uint32_t ram_address, uint32_t count);
void spu2_dma4_irq_ack();
void spu2_dma7_irq_ack();

void spu2_init();
int32_t spu2_open();
void spu2_close();

// One output sample; every 735 samples the block goes to psf2_output.
void spu2_async();
// Song length and fade in milliseconds; length -1 plays without end.
void spu2_set_length(int64_t length_ms, int64_t fade_ms);

// The volume and pitch rules of the voice registers.
int32_t spu2_volume(uint16_t value);
void spu2_pitch(uint16_t value, int32_t *converted, int32_t *pitch_value);

// A read-only view of the state, for tests and tools.
struct spu2_voice_view {
  bool on, released, noise;
  int32_t mod_mode, step, left, right, converted_pitch, level, phase;
  uint32_t start, current, repeat;
};
spu2_voice_view spu2_view(int voice);
struct spu2_core_view {
  uint16_t control, status;
  uint32_t transfer, irq_address, end_flags, reverb_start, reverb_end, reverb_current;
};
spu2_core_view spu2_core_state(int core);
uint32_t spu2_rate(int index);          // the envelope rate table
uint32_t spu2_end_position();
uint32_t spu2_fade_end_position();
int32_t spu2_wait_counter();

// Defined by the machine: its main RAM and the output sink.
extern uint8_t psx_ram[0x200000];
void psf2_output(const int16_t *samples, uint32_t bytes);
