// The emulated Game Boy Advance of the GSF engine: memory map and bus, clockwork (frame
// driver, DMA, timers, interrupts, serial port) and the BIOS calls done in native code.
// One machine, global state; the processor and the sound unit live in their own folders.
#pragma once
#include <cstdint>

#include "cpu/arm7_gsf/arm7.h"
#include "sound/gba_apu/gba_apu.h"

// ---- Memory map and bus (gba_mem.cpp) ----
constexpr uint32_t kGbaRomSize = 0x1000000;

extern uint8_t gba_byte_write;  // set while the BIOS decompressors write video memory

int32_t gba_alloc_memory();     // 1, or 0 when an allocation failed (nothing is kept)
void gba_free_memory();
void gba_clear_memory();
int32_t gba_load_rom(const uint8_t *image, uint32_t length);
int32_t gba_access_cycles(uint32_t address, bool wide);
// The I/O region's write handler (in gba_clock.cpp, beside the DMA, timers and serial port).
void gba_io_write(uint32_t offset, uint8_t value);

// ---- Clockwork (gba_clock.cpp) ----
constexpr int kGbaLines = 228;
constexpr int kGbaVisibleLines = 160;
constexpr int32_t kGbaLineDisplay = 960;
constexpr int32_t kGbaLineBlank = 272;
// Units that DMA transfers and the BIOS bulk calls may move in one frame.
constexpr uint32_t kGbaWorkPerFrame = 1u << 20;

extern uint32_t gba_cycles;     // processor cycles since reset (wraps)

int32_t gba_init();
void gba_reset();
void gba_shutdown();
void gba_run_frame();
void gba_raise_irq(int bit);
// Grants up to `want` units of the frame's work budget; returns how many.
uint32_t gba_work_take(uint64_t want);

void gba_dma_reset();
void gba_timers_reset();
void gba_timers_run();
void gba_timer_write(uint32_t offset, uint8_t value);
void gba_serial_reset();
void gba_serial_write(uint32_t offset, uint8_t value);
void gba_serial_tick();

// ---- Processor set-up, reset, interrupt entry (gba_bios.cpp) ----
void gba_cpu_setup();
void gba_cpu_reset();
void gba_take_irq();
