// Shifter: two bytes of state; word and long accesses are made of byte accesses.
#include "shifter.h"

namespace {

// Answers byte accesses for two stored registers, picked by the low eight bits of the address.
// shifter_io sends byte accesses straight to byte_at and store, and builds word and long accesses
// from the same byte functions, so the register choice exists only there.
struct State {
  uint8_t sync = 0xFE;
  uint8_t resolution = 0;
} S;

uint32_t byte_at(uint32_t offset) {
  // Full bus addresses can be passed in: 0xFFFF820A becomes 0x0A.
  offset &= 0xFF;
  if (offset == 0x0A) return S.sync;
  if (offset == 0x60) return S.resolution;
  return 0;
}
void store(uint32_t offset, uint32_t v) {
  offset &= 0xFF;
  if (offset == 0x0A) S.sync = uint8_t(v);
  else if (offset == 0x60) S.resolution = uint8_t(v);
}

uint32_t shifter_read_b(uint32_t a, uint32_t) { return byte_at(a); }
void shifter_write_b(uint32_t a, uint32_t v, uint32_t) { store(a, v); }
// Restores the same values the State initialisers give, so a reset matches a fresh start.
int shifter_reset() {
  S.sync = 0xFE;
  S.resolution = 0;
  return 0;
}

}  // namespace

io_plugin shifter_io = {nullptr,
                        "Shifter",
                        0xFFFF8200,
                        0xFFFF82FF,
                        shifter_read_b,
                        io_read_w_bytes<shifter_read_b>,
                        io_read_l_bytes<shifter_read_b>,
                        shifter_write_b,
                        io_write_w_bytes<shifter_write_b>,
                        io_write_l_bytes<shifter_write_b>,
                        io_no_interrupt,
                        io_no_next_interrupt,
                        io_no_adjust_cycle,
                        shifter_reset};
