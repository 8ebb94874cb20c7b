// VGM / VGZ log engine: timed register writes for the SN76496, YM2413 and YM2612 with
// waits in samples at the output rate, an optional loop point and a GD3 tag of song texts.
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t vgm_prep(qz_file *file, uint8_t *bytes);
int32_t vgm_start(uint8_t *bytes, uint32_t length);
int32_t vgm_gen(int16_t *buffer, uint32_t frames);
int32_t vgm_stop();
int32_t vgm_command(int32_t cmd, int32_t param);
int32_t vgm_fill_info(engine_info *info);
