// CPU bus routes: shared processor cores reach the current engine's memory and ports
// through these, whichever engine is playing.
#pragma once
#include <cstdint>

// The Z80 core reaches the current engine's memory and ports through these five routes
// (defined inline below: a CPU takes one on every access).
inline int32_t engine_read8(uint32_t address);
inline int32_t engine_read_opcode(uint32_t address);
inline void engine_write8(uint32_t address, uint32_t value);
inline int32_t engine_port_read(uint32_t port);
inline void engine_port_write(uint32_t port, uint32_t value);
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
  // Optional page tables, 16 pages of 4 KB: reads, opcode fetches and writes of a page with
  // memory behind it are served straight from that memory; a null table or a null page
  // goes to the handler. Tables stay in place; the engine may change their entries at any
  // time. Opcode fetches use fetch_pages only where fetch_opcode is taken (QSF rows).
  const uint8_t *const *read_pages;
  const uint8_t *const *fetch_pages;
  uint8_t *const *write_pages;
  // True when the table entries never change while a processor runs: the port handlers and
  // interrupt callbacks leave them alone, so the core need not look at them again after
  // each such call (false, the default: it does).
  bool fixed_pages;
  // True when the port handlers read z80_icount and nothing else of the processor: they
  // neither read nor set its registers and raise no line, so the core hands them the cycle
  // count alone (false, the default: every register is written back around the call).
  // Taken only with fixed_pages.
  bool plain_ports;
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

// ---- the 8-bit routes -------------------------------------------------------------------
// The handlers of the current row are found again only when the current row, the table or
// a registration changes; rows whose routes are not one complete handler set (no row, the
// 32-bit machines, a set with a handler missing) take the full routes of bus.cpp.
struct engine_entry;
extern const engine_entry *engine_table;
extern int32_t engine_current;

struct engine_route8 {
  int32_t current;            // the row these handlers serve (INT32_MIN: none)
  const engine_entry *table;  // in this table
  int32_t (*read)(uint16_t);
  int32_t (*fetch)(uint16_t);
  void (*write)(uint16_t, uint8_t);
  int32_t (*port_read)(uint16_t);
  void (*port_write)(uint16_t, uint8_t);
  const uint8_t *const *read_pages;  // never null: an empty table when the set has none
  const uint8_t *const *fetch_pages;
  uint8_t *const *write_pages;
  bool fixed_pages, plain_ports;
};
extern engine_route8 engine_route8_now;
__attribute__((cold)) bool engine_route8_refresh();  // finds the current row's handlers; true when direct

// The row and the table are checked on every access: the routes notice a new row or a new
// table themselves (the engine table never tells them), and a registration forgets them.
__attribute__((always_inline)) inline bool engine_route8_direct() {
  return __builtin_expect(engine_route8_now.current == engine_current && engine_route8_now.table == engine_table, 1) ||
         engine_route8_refresh();
}

__attribute__((cold)) int32_t engine_read8_full(uint32_t address);
__attribute__((cold)) int32_t engine_read_opcode_full(uint32_t address);
__attribute__((cold)) void engine_write8_full(uint32_t address, uint32_t value);
__attribute__((cold)) int32_t engine_port_read_full(uint32_t port);
__attribute__((cold)) void engine_port_write_full(uint32_t port, uint32_t value);

__attribute__((always_inline)) inline int32_t engine_read8(uint32_t address) {
  if (!engine_route8_direct()) return engine_read8_full(address);
  const uint16_t a = uint16_t(address);
  if (const uint8_t *p = engine_route8_now.read_pages[a >> 12]) return p[a & 0xFFF];
  return engine_route8_now.read(a);
}
__attribute__((always_inline)) inline int32_t engine_read_opcode(uint32_t address) {
  if (!engine_route8_direct()) return engine_read_opcode_full(address);
  const uint16_t a = uint16_t(address);
  if (const uint8_t *p = engine_route8_now.fetch_pages[a >> 12]) return p[a & 0xFFF];
  return engine_route8_now.fetch(a);
}
__attribute__((always_inline)) inline void engine_write8(uint32_t address, uint32_t value) {
  if (!engine_route8_direct()) return engine_write8_full(address, value);
  const uint16_t a = uint16_t(address);
  if (uint8_t *p = engine_route8_now.write_pages[a >> 12]) p[a & 0xFFF] = uint8_t(value);
  else engine_route8_now.write(a, uint8_t(value));
}
__attribute__((always_inline)) inline int32_t engine_port_read(uint32_t port) {
  return engine_route8_direct() ? engine_route8_now.port_read(uint16_t(port)) : engine_port_read_full(port);
}
__attribute__((always_inline)) inline void engine_port_write(uint32_t port, uint32_t value) {
  if (engine_route8_direct()) engine_route8_now.port_write(uint16_t(port), uint8_t(value));
  else engine_port_write_full(port, value);
}
