// AHX and HVL engine: synthesised tracker modules (".ahx" and ".hvl").
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;
struct ahx_tune;

int32_t ahx_prep(qz_file *file, uint8_t *bytes);
int32_t ahx_start(uint8_t *bytes, uint32_t length);
int32_t ahx_gen(int16_t *buffer, uint32_t frames);
int32_t ahx_stop();
int32_t ahx_command(int32_t cmd, int32_t param);
int32_t ahx_fill_info(engine_info *info);

// The tune being played, or nullptr (for tests and tools).
ahx_tune *ahx_current_tune();
