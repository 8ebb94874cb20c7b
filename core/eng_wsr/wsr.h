// WonderSwan WSR engine: the file is a cartridge image whose sound driver runs on the
// V30MZ with the WonderSwan's timers, DMA and sound unit.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(wsr);

void wsr_restart_song(int song);
int32_t wsr_port_read(uint32_t port);
void wsr_port_write(uint32_t port, uint8_t value);
int32_t wsr_mem_read(uint32_t address);
void wsr_mem_write(uint32_t address, uint8_t value);
int32_t wsr_first_bank();
int32_t wsr_song();
// Runs one frame of `cycles` CPU cycles into `frames` stereo frames (for tests).
void wsr_run_frame(int16_t *buffer, int32_t cycles, int32_t frames);
bool wsr_runaway();
