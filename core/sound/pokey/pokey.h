// POKEY sound generator, cycle by cycle at the PAL clock of 1773447 Hz: four channels
// (AUDF1-4, AUDC1-4, AUDCTL), poly counters, high-pass filters, the channel-1 timer
// interrupt (IRQEN) and RANDOM; output through a low-pass at the output rate (QZ_RATE) into a sample ring.
#pragma once
#include <cstdint>

enum : int {
  POKEY_AUDF1 = 0, POKEY_AUDC1 = 1, POKEY_AUDF2 = 2, POKEY_AUDC2 = 3, POKEY_AUDF3 = 4,
  POKEY_AUDC3 = 5, POKEY_AUDF4 = 6, POKEY_AUDC4 = 7, POKEY_AUDCTL = 8, POKEY_STIMER = 9,
  POKEY_SKREST = 10, POKEY_POTGO = 11, POKEY_SEROUT = 13, POKEY_IRQEN = 14, POKEY_SKCTL = 15,
};
enum : int { POKEY_RANDOM = 10 };

struct pokey_channel {
  int32_t counter;
  int32_t reload;
  uint8_t out;        // 0 or 15
  uint8_t latch;      // high-pass filter latch, 0 or 15
  uint8_t filter_en;  // 15 when the high-pass is on (channels 1 and 2)
  uint8_t volume;
  uint8_t vol_only;   // 15 when AUDC bit 4 is set
  uint8_t audible;    // 0 for a pure tone too fast to hear
  uint8_t routine;    // AUDC >> 4
};

struct pokey_chip {
  uint32_t cycle;
  int32_t tick_left;   // cycles to the next base-clock tick
  int32_t base_period; // 28, or 112 with AUDCTL bit 0
  uint32_t poly_mask;
  int32_t pos4, pos5;
  int32_t audf[4];
  uint8_t audc[4];
  uint8_t audctl;
  pokey_channel ch[4];
  uint8_t irqen, irqst, irq_pending, timer1;
  int32_t phase;
  uint32_t subcount;
  int32_t filter;
  uint8_t second;      // POKEY 2: registers 9 to 15 ignored
};

// Where a chip's samples go: a ring of mask + 1 entries, stepping by step.
struct pokey_ring {
  int16_t *buffer;
  uint32_t mask;
  uint32_t pos;
  uint32_t step;
};

// Builds the shared 17-bit poly table (once).
void pokey_init();
void pokey_reset(pokey_chip *chip, bool second);
void pokey_write(pokey_chip *chip, uint32_t address, uint8_t value);
void pokey_render(pokey_chip *chip, uint32_t cycles, pokey_ring *ring);
// Renders step every channel's expiries one by one, unheard channels too (default false:
// those are worked out in closed form, with the same samples and state); for tests.
extern bool pokey_exact;
void pokey_advance_poly(pokey_chip *chip);
// Reads of any POKEY register: RANDOM where the low four address bits are $A, else $FF.
uint8_t pokey_read_random(uint32_t address);
// Raises interrupt status bits; the 6502 takes the interrupt when enabled and I is clear.
void pokey_raise_irq(pokey_chip *chip, uint8_t bits);
