// ADPCM unit of the Y8950: 4-bit ADPCM playback from 256 KB of sample memory that the
// program fills through the data register.
//
// Registers: 0x07 control (bit 7 start, bit 4 repeat, bit 3 mute, bits 5+6 memory write,
// bit 0 reset), 0x08 memory select (bit 0 second memory, bit 1 64 KB), 0x09/0x0A start,
// 0x0B/0x0C stop (units of 8 nibbles), 0x0F data, 0x10/0x11 delta-N, 0x12 output volume,
// 0x04 status mask (a value with bit 7 clears status bits).
// Status: 0x88 after a memory write, 0x90 at the end of a non-repeating playback.
#pragma once
#include <cstdint>

struct ADPCM {
  uint32_t clk, rate;
  uint8_t reg[0x20];
  uint8_t *ram;
  uint8_t *rom;       // the second memory, written only while register 0x08 selects it
  uint8_t *memory;    // selected
  uint32_t status;
  uint32_t start_addr, stop_addr, play_addr;
  uint32_t play_phase, step;
  uint32_t mask;
  uint32_t play_flag;
  int32_t output[2];  // [0] current, [1] previous
  int32_t diff;       // step size
};

ADPCM *ADPCM_new(uint32_t clock, uint32_t rate);
void ADPCM_delete(ADPCM *a);
void ADPCM_reset(ADPCM *a);
void ADPCM_setRate(ADPCM *a, uint32_t rate);
void ADPCM_writeReg(ADPCM *a, uint32_t reg, uint32_t value);
int16_t ADPCM_calc(ADPCM *a);
uint32_t ADPCM_status(ADPCM *a);
