// Orchestra-90 engine: TRS-80 Orchestra-90 music texts, five sine voices.
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t orc_prep(qz_file *file, uint8_t *bytes);
int32_t orc_start(uint8_t *bytes, uint32_t length);
int32_t orc_gen(int16_t *buffer, uint32_t frames);
int32_t orc_stop();
int32_t orc_command(int32_t cmd, int32_t param);
int32_t orc_fill_info(engine_info *info);
