// AdLib engine: IMF, ROL and SCI rows, played by the first player that accepts the file.
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t adlib_prep(qz_file *file, uint8_t *bytes);
int32_t adlib_start(uint8_t *bytes, uint32_t length);
int32_t adlib_gen(int16_t *buffer, uint32_t frames);
int32_t adlib_stop();
int32_t adlib_command(int32_t cmd, int32_t param);
int32_t adlib_fill_info(engine_info *info);
