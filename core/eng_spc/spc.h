// Super Nintendo sound-processor snapshots (SPC) through the game-music library.
#pragma once
#include "engine.h"

int32_t spc_prep(qz_file *file, uint8_t *bytes);
int32_t spc_start(uint8_t *bytes, uint32_t length);
int32_t spc_gen(int16_t *buffer, uint32_t frames);
int32_t spc_stop();
int32_t spc_command(int32_t cmd, int32_t param);
int32_t spc_fill_info(engine_info *info);
