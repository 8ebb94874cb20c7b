// QSound sample player: 16 channels playing signed 8-bit samples from a sample ROM of up
// to 8 MB, each with its own 64 KB bank, start, end, loop length, pitch, volume and stereo
// position. Written through a 16-bit data latch and a register-number port; renders left
// and right into two buffers of 16-bit samples at the output rate (QZ_RATE), the channels summed in 32 bits
// and saturated.
//
// Registers (channel n = register >> 3, data d from the latch):
//   8n+0      bank of channel (n + 1) & 15: (d & 0x7F) << 16 (0x78 serves channel 0)
//   8n+1      start address in the bank
//   8n+2      pitch: d × clock / 166 / QZ_RATE × 16, a 16.16 step per output sample (0 keys off)
//   8n+3      stored only
//   8n+4      loop length (0: the sample stops at its end)
//   8n+5      end address
//   8n+6      volume: 0 keys off; non-zero keys a silent channel on from its start address
//   8n+7      nothing
//   0x80+n    pan: p = (d − 0x10) & 0x3F, at most 32; 0x10 full left, 0x20 centre, 0x30 right
//   0xBA+n    stored only
#pragma once
#include <cstdint>

constexpr int QSOUND_CHANNELS = 16;
constexpr uint32_t QSOUND_ROM_SIZE = 8u << 20;  // the sample ROM the chip may address

struct qsound_config {
  int32_t clock;       // Hz
  const int8_t *rom;   // QSOUND_ROM_SIZE bytes
};

int32_t qsound_start(const qsound_config *config);
void qsound_write_data_high(uint8_t value);
void qsound_write_data_low(uint8_t value);
void qsound_write_command(uint8_t reg);
uint8_t qsound_read_status();  // always ready: 0x80
void qsound_update(int16_t *left, int16_t *right, int count);

// Read-only views for tests.
struct qsound_voice {
  int32_t bank, address, pitch, loop, end, volume, key, left_gain, right_gain;
};
qsound_voice qsound_voice_state(int channel);
