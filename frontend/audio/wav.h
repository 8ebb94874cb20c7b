// WAV recording of the frames being played (the output rate, 16-bit stereo PCM).
#pragma once
#include <cstdint>

void wav_set_path(const char *path);
void wav_set_logging(int flag);
// Opens the recording when logging is on; 1 when a file is open afterwards.
int wav_open();
// wav_open, then the elapsed-time count restarts (also when logging is off).
int wav_start();
void wav_write(const int16_t *data, uint32_t bytes);
void wav_finish();
void wav_close();
// 1 while a recording file is open.
int wav_is_recording();
