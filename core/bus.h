// CPU bus routes: shared processor cores reach the current engine's memory and ports
// through these, whichever engine is playing.
#pragma once
#include <cstdint>

// The Z80 core reaches the current engine's memory and ports through these.
int32_t engine_read8(uint32_t address);
int32_t engine_read_opcode(uint32_t address);
void engine_write8(uint32_t address, uint32_t value);
int32_t engine_port_read(uint32_t port);
void engine_port_write(uint32_t port, uint32_t value);
// Wider routes for the ARM models (Dreamcast sound board, second GBA model).
int32_t engine_read16(uint32_t address);
void engine_write16(uint32_t address, uint32_t value);
int32_t engine_read32(uint32_t address);
void engine_write32(uint32_t address, uint32_t value);

// Handlers an engine registers for the 8-bit routes when it is linked in.
struct engine_bus8 {
  int32_t (*read_memory)(uint16_t address);
  int32_t (*fetch_opcode)(uint16_t address);  // nullptr: same as read_memory
  void (*write_memory)(uint16_t address, uint8_t value);
  int32_t (*read_port)(uint16_t port);
  void (*write_port)(uint16_t port, uint8_t value);
};
// Handlers of a 32-bit address space (Dreamcast sound board, GBA).
struct engine_bus32 {
  int32_t (*read8)(uint32_t address);
  int32_t (*read16)(uint32_t address);
  int32_t (*read32)(uint32_t address);
  void (*write8)(uint32_t address, uint32_t value);
  void (*write16)(uint32_t address, uint32_t value);
  void (*write32)(uint32_t address, uint32_t value);
};
enum engine_bus_owner { ENGINE_BUS_AY, ENGINE_BUS_SAM, ENGINE_BUS_QSF, ENGINE_BUS_COUNT };
void engine_register_bus8(engine_bus_owner owner, const engine_bus8 *handlers);
void engine_register_dsf_bus(const engine_bus32 *handlers);
