// CPU bus routes: the shared Z80 core reaches the current engine's memory and ports here.
#include "engine.h"

#include <cstdint>

// Engines register handler sets here, and the inline routes of bus.h call them for whichever row
// is current. When the row or table changes, engine_route8_refresh copies the matching set into
// engine_route8_now, and later accesses use that copy directly. Rows without a complete 8-bit set
// go through the _full functions, which look up the handler on every access and test it for null.
// The 16- and 32-bit routes do the same lookup and are never cached.
static const engine_bus8 *bus8[ENGINE_BUS_COUNT];
static const engine_bus32 *dsf_bus;

// Stand in for absent page tables, so the inline routes can index without a null test; each null
// page falls through to the handler.
static const uint8_t *const no_pages[16] = {};
static uint8_t *const no_write_pages[16] = {};

engine_route8 engine_route8_now = {INT32_MIN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   no_pages, no_pages, no_write_pages, false, false};

// Looks the handlers up again on the next access.
static void engine_route8_forget() { engine_route8_now.current = INT32_MIN; }

// Keeps the pointer, not a copy, so the set must outlive its use. The cached route is dropped
// because it holds function pointers taken from the earlier set.
void engine_register_bus8(engine_bus_owner owner, const engine_bus8 *handlers) {
  if (owner >= 0 && owner < ENGINE_BUS_COUNT) bus8[owner] = handlers;
  engine_route8_forget();
}
// No cached route to drop: DSF rows look up dsf_bus on each access.
void engine_register_dsf_bus(const engine_bus32 *handlers) { dsf_bus = handlers; }

// The second Game Boy Advance machine model: nothing starts it, so its map is empty.
static int32_t gbaio_read8(uint32_t) { return 0; }
static int32_t gbaio_read16(uint32_t) { return 0; }
static int32_t gbaio_read32(uint32_t) { return 0; }
static void gbaio_write8(uint32_t, uint32_t) {}
static void gbaio_write16(uint32_t, uint32_t) {}
static void gbaio_write32(uint32_t, uint32_t) {}

// Low byte of the current row's type, or 0 when no row is current.
static uint32_t current_type() {
  const engine_entry *row = engine_current_row();
  return row ? (row->type & 0xFF) : 0;
}

// Any nonzero type other than AY and SAM gets the QSF set, so callers that treat DSF or GSF
// differently must test for them first.
static const engine_bus8 *route8(uint32_t type) {
  switch (type) {
    case 0: return nullptr;
    case ENGINE_AY: return bus8[ENGINE_BUS_AY];
    case ENGINE_SAM: return bus8[ENGINE_BUS_SAM];
    default: return bus8[ENGINE_BUS_QSF];
  }
}

bool engine_route8_refresh() {
  engine_route8 &r = engine_route8_now;
  const uint32_t type = current_type();
  // The direct routes cut addresses to 16 bits, 0x12345 becoming 0x2345, so the machines with
  // 32-bit addresses must stay off them.
  const engine_bus8 *b = type == ENGINE_DSF || type == ENGINE_GSF ? nullptr : route8(type);
  // The direct routes call these four without a null test, so all must be present; fetch_opcode
  // may be missing.
  const bool direct = b && b->read_memory && b->write_memory && b->read_port && b->write_port;
  // INT32_MIN also makes the next access refresh again, so the fields left stale by the early
  // return are not used.
  r.current = direct ? engine_current : INT32_MIN;  // rows without a handler set: always the full routes
  r.table = engine_table;
  if (!direct) return false;
  r.read = b->read_memory;
  // The same condition as in engine_read_opcode_full, so both paths choose the same fetch handler.
  const bool own_fetch = type == ENGINE_QSF && b->fetch_opcode;
  r.fetch = own_fetch ? b->fetch_opcode : b->read_memory;
  r.read_pages = b->read_pages ? b->read_pages : no_pages;
  // With its own fetch handler but no fetch pages, the empty table is needed: read_pages would
  // serve opcodes from plain memory and bypass fetch_opcode.
  r.fetch_pages = own_fetch ? (b->fetch_pages ? b->fetch_pages : no_pages) : r.read_pages;
  r.write_pages = b->write_pages ? b->write_pages : no_write_pages;
  r.fixed_pages = b->fixed_pages;
  r.plain_ports = b->plain_ports;
  r.write = b->write_memory;
  r.port_read = b->read_port;
  r.port_write = b->write_port;
  return true;
}

int32_t engine_read8_full(uint32_t address) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) return dsf_bus && dsf_bus->read8 ? dsf_bus->read8(address) : 0xFF;
  if (type == ENGINE_GSF) return gbaio_read8(address);
  const engine_bus8 *b = route8(type);
  // An 8-bit read without a handler gives 0xFF, while the wider reads below give 0.
  return b && b->read_memory ? b->read_memory(uint16_t(address)) : 0xFF;
}

int32_t engine_read_opcode_full(uint32_t address) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) return dsf_bus && dsf_bus->read8 ? dsf_bus->read8(address) : 0xFF;
  const engine_bus8 *b = route8(type);
  if (!b) return 0xFF;
  if (type == ENGINE_QSF && b->fetch_opcode) return b->fetch_opcode(uint16_t(address));
  return b->read_memory ? b->read_memory(uint16_t(address)) : 0xFF;
}

void engine_write8_full(uint32_t address, uint32_t value) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) { if (dsf_bus && dsf_bus->write8) dsf_bus->write8(address, value & 0xFF); return; }
  if (type == ENGINE_GSF) { gbaio_write8(address, value & 0xFF); return; }
  const engine_bus8 *b = route8(type);
  if (b && b->write_memory) b->write_memory(uint16_t(address), uint8_t(value));
}

int32_t engine_port_read_full(uint32_t port) {
  const engine_bus8 *b = route8(current_type());
  return b && b->read_port ? b->read_port(uint16_t(port)) : 0xFF;
}

void engine_port_write_full(uint32_t port, uint32_t value) {
  const engine_bus8 *b = route8(current_type());
  if (b && b->write_port) b->write_port(uint16_t(port), uint8_t(value));
}

int32_t engine_read16(uint32_t address) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) return dsf_bus && dsf_bus->read16 ? dsf_bus->read16(address) : 0;
  if (type == ENGINE_GSF) return gbaio_read16(address);
  return 0;
}

void engine_write16(uint32_t address, uint32_t value) {
  uint32_t type = current_type();
  // The value is passed on whole, unlike the 8-bit write, which masks it first.
  if (type == ENGINE_DSF) { if (dsf_bus && dsf_bus->write16) dsf_bus->write16(address, value); }
  else if (type == ENGINE_GSF) gbaio_write16(address, value);
}

int32_t engine_read32(uint32_t address) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) return dsf_bus && dsf_bus->read32 ? dsf_bus->read32(address) : 0;
  if (type == ENGINE_GSF) return gbaio_read32(address);
  // Rows of the 8-bit engines have no wide bus: reads give 0 and writes are dropped.
  return 0;
}

void engine_write32(uint32_t address, uint32_t value) {
  uint32_t type = current_type();
  if (type == ENGINE_DSF) { if (dsf_bus && dsf_bus->write32) dsf_bus->write32(address, value); }
  else if (type == ENGINE_GSF) gbaio_write32(address, value);
}
