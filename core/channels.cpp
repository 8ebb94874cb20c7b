// The 120 channel switches and their names.
#include "channels.h"

// Keeps the on/off switch and the display label of each of the 120 channels, both indexed by a
// CHANNEL_* base plus an offset inside that engine's range. The switches are static atomics and so
// start at 0, which channel_on reports as muted; a channel stays silent until channel_enable_all
// or another store sets it. The labels are constant, so threads can read them without locking.
std::atomic<int32_t> channel_enable[CHANNEL_COUNT];

// The order has to follow the CHANNEL_* bases, since nothing else ties a label to its switch. "NSF
// Noise" is entry 45, CHANNEL_NSF (42) plus 3. A missing string would still compile, shift the
// later labels and leave a null pointer at the end.
const char *const channel_names[CHANNEL_COUNT] = {
  "AY Channel 1", "AY Channel 2", "AY Channel 3", "AY Spectrum Beeper",
  "GBS Channel 1", "GBS Channel 2", "GBS Channel 3", "GBS Channel 4",
  "GSF DirectSound Left", "GSF DirectSound Right",
  "GSF Gameboy Channel 1", "GSF Gameboy Channel 2", "GSF Gameboy Channel 3", "GSF Gameboy Channel 4",
  "GYM FM Channel 1", "GYM FM Channel 2", "GYM FM Channel 3", "GYM FM Channel 4",
  "GYM FM Channel 5", "GYM FM Channel 6",
  "GYM PSG Channel 1", "GYM PSG Channel 2", "GYM PSG Channel 3", "GYM PSG Channel 4",
  "HES Channel 1", "HES Channel 2", "HES Channel 3", "HES Channel 4", "HES Channel 5", "HES Channel 6",
  "MOD Channel 1", "MOD Channel 2", "MOD Channel 3", "MOD Channel 4", "MOD Channel 5", "MOD Channel 6",
  "MOD Channel 7", "MOD Channel 8", "MOD Channel 9", "MOD Channel 10", "MOD Channel 11", "MOD Channel 12",
  "NSF Pulse 1", "NSF Pulse 2", "NSF Triangle", "NSF Noise", "NSF PCM Wave",
  "NSF VRCVI Square 1", "NSF VRCVI Square 2", "NSF VRCVI Sawtooth",
  "ORC Channel 1", "ORC Channel 2", "ORC Channel 3", "ORC Channel 4", "ORC Channel 5",
  "PSF Channel 1", "PSF Channel 2", "PSF Channel 3", "PSF Channel 4", "PSF Channel 5", "PSF Channel 6",
  "PSF Channel 7", "PSF Channel 8", "PSF Channel 9", "PSF Channel 10", "PSF Channel 11", "PSF Channel 12",
  "PSF Channel 13", "PSF Channel 14", "PSF Channel 15", "PSF Channel 16", "PSF Channel 17", "PSF Channel 18",
  "PSF Channel 19", "PSF Channel 20", "PSF Channel 21", "PSF Channel 22", "PSF Channel 23", "PSF Channel 24",
  "S3M Channel 1", "S3M Channel 2", "S3M Channel 3", "S3M Channel 4", "S3M Channel 5", "S3M Channel 6",
  "S3M Channel 7", "S3M Channel 8", "S3M Channel 9", "S3M Channel 10", "S3M Channel 11", "S3M Channel 12",
  "S3M Channel 13", "S3M Channel 14", "S3M Channel 15", "S3M Channel 16",
  "SNDH Channel 1", "SNDH Channel 2", "SNDH Channel 3",
  "SPC Channel 1", "SPC Channel 2", "SPC Channel 3", "SPC Channel 4",
  "SPC Channel 5", "SPC Channel 6", "SPC Channel 7", "SPC Channel 8",
  "VGM PSG Channel 1", "VGM PSG Channel 2", "VGM PSG Channel 3", "VGM PSG Channel 4",
  "VGM YM2413 FM Chip",
  "VGM YM2612 FM Channel 1", "VGM YM2612 FM Channel 2", "VGM YM2612 FM Channel 3",
  "VGM YM2612 FM Channel 4", "VGM YM2612 FM Channel 5", "VGM YM2612 FM Channel 6",
  "YM Channel 1", "YM Channel 2", "YM Channel 3",
};

// Relaxed stores are enough because the switches are independent flags that publish no other data.
// The audio thread may briefly see some set and others not.
void channel_enable_all() {
  for (auto &c : channel_enable) c.store(1, std::memory_order_relaxed);
}

// An index out of range gives an empty string, not null. The result points to static text and must
// not be freed.
const char *channel_get_name(int index) {
  if (index < 0 || index >= CHANNEL_COUNT) return "";
  return channel_names[index];
}
