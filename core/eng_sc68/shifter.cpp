// Shifter: two bytes of state; word and long accesses are made of byte accesses.
#include "shifter.h"

namespace {

struct State {
  uint8_t sync = 0xFE;
  uint8_t resolution = 0;
} S;

uint32_t byte_at(uint32_t offset) {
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
uint32_t shifter_read_w(uint32_t a, uint32_t) { return byte_at(a) << 8 | byte_at(a + 1); }
uint32_t shifter_read_l(uint32_t a, uint32_t) {
  return byte_at(a) << 24 | byte_at(a + 1) << 16 | byte_at(a + 2) << 8 | byte_at(a + 3);
}
void shifter_write_b(uint32_t a, uint32_t v, uint32_t) { store(a, v); }
void shifter_write_w(uint32_t a, uint32_t v, uint32_t) {
  store(a, v >> 8);
  store(a + 1, v);
}
void shifter_write_l(uint32_t a, uint32_t v, uint32_t) {
  for (uint32_t i = 0; i < 4; ++i) store(a + i, v >> (24 - 8 * i));
}
io_irq *shifter_interrupt(uint32_t) { return nullptr; }
int32_t shifter_next_interrupt(uint32_t) { return kIoNoInterrupt; }
void shifter_adjust_cycle(uint32_t) {}
int shifter_reset() {
  S.sync = 0xFE;
  S.resolution = 0;
  return 0;
}

}  // namespace

io_plugin shifter_io = {nullptr,          "Shifter",          0xFFFF8200,           0xFFFF82FF,
                        shifter_read_b,   shifter_read_w,     shifter_read_l,       shifter_write_b,
                        shifter_write_w,  shifter_write_l,    shifter_interrupt,    shifter_next_interrupt,
                        shifter_adjust_cycle, shifter_reset};
