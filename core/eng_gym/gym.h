// Mega Drive GYM register-log engine (YM2612 + SN76496, one log frame per gen call).
#pragma once
#include <cstdint>

struct qz_file;
struct engine_info;

int32_t gym_prep(qz_file *file, uint8_t *bytes);
int32_t gym_start(uint8_t *bytes, uint32_t length);
int32_t gym_gen(int16_t *buffer, uint32_t frames);
int32_t gym_stop();
int32_t gym_command(int32_t cmd, int32_t param);
int32_t gym_fill_info(engine_info *info);
