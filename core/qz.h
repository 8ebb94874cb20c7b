// The core's face toward the front end, and services for the engines.
#pragma once
#include <cstdint>
#include <atomic>
#include "engine.h"
#include "list.h"
#include "base.h"
#include "hooks.h"

// Options fixed at start-up.
extern int32_t qz_vgm_loop;
extern int32_t qz_normalize;
extern int32_t qz_normalize_seconds;
extern int16_t qz_peak_min, qz_peak_max;

// Loaded bytes of the current entry.
extern uint8_t *qz_buffer;
extern uint64_t qz_buffer_length;
extern qz_file *qz_current_file;

void qz_init();
int32_t qz_add_file(const char *path);
int32_t qz_load_and_start(int32_t id);
int32_t qz_prep_current(qz_file *file);
void qz_unload();
int32_t qz_render(int16_t *buffer, uint32_t frames);
void qz_set_command(int32_t cmd, int32_t param);
int32_t qz_ask_engine(int32_t cmd);
void qz_get_info(engine_info *info);

// For the engines.
int32_t qz_load_companion(const char *name, uint8_t **buffer, uint64_t *length);

