// Extended NES music (NSFE chunk files) through the game-music library.
#pragma once
#include "engine.h"

int32_t nsfe_prep(qz_file *file, uint8_t *bytes);
int32_t nsfe_start(uint8_t *bytes, uint32_t length);
int32_t nsfe_gen(int16_t *buffer, uint32_t frames);
int32_t nsfe_stop();
int32_t nsfe_command(int32_t cmd, int32_t param);
int32_t nsfe_fill_info(engine_info *info);
