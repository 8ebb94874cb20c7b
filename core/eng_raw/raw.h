// RAW engine: AdLib register captures ("RAWADATA") paced by the PC timer.
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t raw_prep(qz_file *file, uint8_t *bytes);
int32_t raw_start(uint8_t *bytes, uint32_t length);
int32_t raw_gen(int16_t *buffer, uint32_t frames);
int32_t raw_stop();
int32_t raw_command(int32_t cmd, int32_t param);
int32_t raw_fill_info(engine_info *info);
