// Game Boy Advance clockwork: reset, the frame driver that runs the processor line by line,
// the I/O write handler, DMA, timers, interrupt requests and the serial transfer timer.
// Timers and DMA are settled in batches at line starts and register writes.
#include <cstring>

#include "eng_gsf/gba.h"

// Drives the machine in fixed slices: gba_run_frame runs two per line and, around them, updates
// the display status, raises interrupts, starts DMA and settles timers and the serial port.
// Between those points the I/O handler reacts to register writes, settling the timers before it
// changes them. Timer overflows can feed the sound unit, and DMA moves data through the same bus
// as the processor. All parts share the I/O block, the cycle counter and one State, whose work
// budget is refilled at each frame and at reset.
uint32_t gba_cycles = 0;
// Running sum of the cycle costs that gba_dma_run returns.
uint32_t gba_pending_dma = 0;
uint8_t gba_halt = 0;

namespace {

constexpr uint8_t kIrqStub[8] = {0x0F, 0x50, 0xBD, 0xE8, 0x04, 0xF0, 0x5E, 0xE2};
// Processor cycles per timer tick, picked by the low two control bits.
constexpr uint32_t kPrescale[4] = {1, 64, 256, 1024};

// src and dst keep the addresses found when the channel was enabled. The registers themselves
// advance during transfers and get these values back when the channel ends.
struct Dma {
  uint8_t latched = 0;
  uint32_t src = 0, dst = 0;
};
// last is the cycle up to which the timer has been settled; overflows carries the latest pass's
// count to a cascaded next timer.
struct Timer {
  uint32_t reload = 0, last = 0, overflows = 0;
};

struct State {
  Dma dma[4];
  Timer timer[4];
  uint8_t serial_scheduled = 0;
  uint32_t serial_due = 0;
  uint32_t work_left = kGbaWorkPerFrame;
  int dma_depth = 0;        // > 0 while a transfer is copying
  uint8_t timers_busy = 0;  // a timer pass is running
};
State s;

inline uint32_t ld16(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }
inline uint32_t ld32(const uint8_t *p) { return ld16(p) | (ld16(p + 2) << 16); }
inline void st16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void st32(uint8_t *p, uint32_t v) {
  st16(p, v);
  st16(p + 2, v >> 16);
}

// WAITCNT: the fetch cost of the ROM window from wait state 0's first (bits 2-3) and second
// (bit 4) access times, the mean of a non-sequential and a sequential access, or the
// sequential one alone while the prefetch buffer (bit 14) is on: 4 cycles at reset, 2 with
// the fast settings drivers choose (their start-up code then runs twice as fast).
void wait_control_update() {
  static constexpr int32_t kFirst[4] = {4, 3, 2, 8};
  const uint32_t w = ld16(gba_io + 0x204);
  // For example 0x0014 gives first = 1 + 3 = 4 and second = 2, a mean cost of 3.
  const int32_t first = 1 + kFirst[(w >> 2) & 3], second = (w & 0x10) ? 2 : 3;
  gba_set_rom_cost((w & 0x4000) ? second : (first + second) / 2);
}

// Interrupts are looked at only here, at the start of a slice, so a request raised during one
// waits for the next. The clock is charged the whole budget once execute returns.
void run_slice(int32_t budget) {
  gba_take_irq();
  gba_cpu.execute(budget);
  gba_cycles += uint32_t(budget);
}

}  // namespace

// Grants what is left when the request is larger: with 5 units left, asking for 8 gives 5, and the
// next call gives 0. Callers must cope with a partial or empty grant.
uint32_t gba_work_take(uint64_t want) {
  const uint32_t got = want < s.work_left ? uint32_t(want) : s.work_left;
  s.work_left -= got;
  return got;
}

int32_t gba_init() {
  if (!gba_alloc_memory()) return 0;
  if (!gba_sound_init()) {
    gba_free_memory();
    return 0;
  }
  gba_reset();
  return 1;
}

void gba_shutdown() {
  gba_free_memory();
  gba_sound_free();
}

void gba_reset() {
  if (!gba_io) return;
  gba_cycles = 0;
  gba_pending_dma = 0;
  gba_cpu.depth = 0;
  gba_halt = 0;
  gba_byte_write = 0;
  s.work_left = kGbaWorkPerFrame;
  s.dma_depth = 0;
  s.timers_busy = 0;
  // Must come before the register defaults and the stub, since it zeroes the I/O block and fills
  // the BIOS with 0xFF.
  gba_clear_memory();
  gba_cpu_setup();
  gba_cpu_reset();
  gba_io[0x000] = 0x80;
  // These high bytes make the halfwords at 0x020, 0x026, 0x030 and 0x036 equal 0x0100, which is
  // 1.0 with eight fraction bits.
  gba_io[0x021] = gba_io[0x027] = gba_io[0x031] = gba_io[0x037] = 1;
  // Key bits are active low, so this means no key held; gba_io_write drops writes here, and the
  // value stays.
  gba_io[0x130] = gba_io[0x131] = 0xFF;
  gba_io[0x135] = 0x80;
  wait_control_update();
  gba_dma_reset();
  gba_timers_reset();
  gba_sound_reset();
  gba_serial_reset();
  std::memcpy(gba_memory_map[0].base + 0x2C, kIrqStub, sizeof kIrqStub);
}

// Only records the request; gba_take_irq acts on it when the next slice starts. Bits used here are
// 0 to 2 for the display, 3 to 6 for timers, 7 for serial and 8 to 11 for DMA.
void gba_raise_irq(int bit) {
  const uint32_t f = ld16(gba_io + 0x202) | (1u << bit);
  st16(gba_io + 0x202, f);
}

// A line is 960 + 272 = 1232 cycles, so a frame of 228 lines is 280896.
void gba_run_frame() {
  if (!gba_io) return;
  s.work_left = kGbaWorkPerFrame;
  uint8_t *io = gba_io;
  io[0x004] &= ~3;
  io[0x006] = 0;
  for (int line = 0; line < kGbaLines; ++line) {
    if (line == kGbaVisibleLines) {
      // Low status bits: 1 is vertical blank, 2 horizontal blank, 4 line match; 8, 0x10 and 0x20
      // enable their interrupts.
      io[0x004] = uint8_t((io[0x004] & ~2) | 1);
      gba_halt = 0;
      if (io[0x004] & 0x08) gba_raise_irq(0);
      for (int n = 0; n < 4; ++n) gba_pending_dma += uint32_t(gba_dma_run(n, 1));
    }
    gba_timers_run();
    gba_serial_tick();
    io[0x004] &= ~2;
    // 0x005 holds the line the program waits for, 0x006 the current one.
    if (io[0x005] == io[0x006]) {
      io[0x004] |= 4;
      if (io[0x004] & 0x20) gba_raise_irq(2);
    } else {
      io[0x004] &= ~4;
    }
    run_slice(kGbaLineDisplay);
    io[0x004] |= 2;
    if (io[0x004] & 0x10) gba_raise_irq(1);
    // Blank-timed transfers run on the 160 visible lines only.
    if (line < kGbaVisibleLines)
      for (int n = 0; n < 4; ++n) gba_pending_dma += uint32_t(gba_dma_run(n, 2));
    run_slice(kGbaLineBlank);
    ++io[0x006];
  }
  io[0x004] &= ~1;
}

void gba_io_write(uint32_t off, uint8_t v) {
  off &= 0x7FF;
  uint8_t *io = gba_io;
  if (off == 0x006 || off == 0x007 || off == 0x130 || off == 0x131 || off == 0x300) return;
  if (off >= 0x060 && off <= 0x0AF) {
    io[off] = v;
    gba_sound_write(off, v);
    return;
  }
  // These are the top control bytes of the four channels, 12 bytes apart, and hold the enable bit:
  // 0xC7 gives (0xC7 - 0xBB) / 12 = 1.
  if (off == 0x0BB || off == 0x0C7 || off == 0x0D3 || off == 0x0DF) {
    io[off] = v;
    // A transfer that writes a control byte stores it but starts nothing.
    if (s.dma_depth == 0) gba_pending_dma += uint32_t(gba_dma_run(int((off - 0xBB) / 12), 0));
    return;
  }
  if (off >= 0x100 && off <= 0x10F) {
    // Cycles already elapsed must be counted under the old control and reload values before the
    // write changes them.
    gba_timers_run();
    gba_timer_write(off, v);
    return;
  }
  if (off == 0x128 || off == 0x129 || off == 0x134 || off == 0x135) {
    gba_serial_write(off, v);
    return;
  }
  if (off == 0x202 || off == 0x203) {
    // Writing a 1 acknowledges a request: 0x09 with 0x01 written leaves 0x08.
    io[off] &= uint8_t(~v);
    return;
  }
  io[off] = v;
  if (off == 0x204 || off == 0x205) wait_control_update();
}

// ---- DMA ----

void gba_dma_reset() {
  for (Dma &d : s.dma) d = Dma();
}

// Runs channel n if it is enabled for this timing (0 at once, 1 vertical blank, 2 horizontal
// blank, 3 sound FIFO) and returns the cycles it costs, or 0 if nothing was started.
int32_t gba_dma_run(int n, int timing) {
  if (!gba_io || n < 0 || n > 3) return 0;
  uint8_t *r = gba_io + 0xB0 + 12 * n;
  Dma &d = s.dma[n];
  const uint32_t ctrl = ld16(r + 10);
  // The first call that sees the enable bit set notes the start addresses; the first that sees it
  // clear again puts them back.
  if (!d.latched && (ctrl & 0x8000)) {
    d.latched = 1;
    d.src = ld32(r);
    d.dst = ld32(r + 4);
  } else if (d.latched && !(ctrl & 0x8000)) {
    d.latched = 0;
    st32(r, d.src);
    st32(r + 4, d.dst);
  }
  if (!(ctrl & 0x8000)) return 0;
  if (int((ctrl >> 12) & 3) != timing) return 0;
  if (timing == 3 && n != 1 && n != 2) return 0;

  uint32_t src = ld32(r), dst = ld32(r + 4);
  // The mask keeps the top byte and wraps the offset inside the region: for 32 KB of internal RAM
  // it is 0xFF007FFF.
  const uint32_t smask = (gba_memory_map[(src >> 24) & (n == 0 ? 0x07 : 0x0F)].size - 1) | 0xFF000000u;
  const uint32_t dsize = (dst & 0x0FF00000u) == 0x05F00000u
                             ? 0x20000u
                             : gba_memory_map[(dst >> 24) & (n == 3 ? 0x0F : 0x07)].size;
  const uint32_t dmask = (dsize - 1) | 0xFF000000u;
  const uint32_t limit = n == 3 ? 0x10000 : 0x4000;
  uint32_t count = ld16(r + 8) & (limit - 1);
  // A count of 0 means the maximum, 0x10000 units on channel 3 and 0x4000 on the others.
  if (!count) count = limit;
  uint32_t dstep = (ctrl >> 5) & 3;
  const uint32_t sstep = (ctrl >> 7) & 3;
  bool wide = ctrl & 0x400;
  if (n == 1 || n == 2) {
    if (timing == 3) {
      // A FIFO refill is four words to a fixed address, whatever the count and width registers
      // say.
      count = 4;
      wide = true;
      dstep = 2;
    } else if (dst >= 0x040000A0u && dst <= 0x040000A7u) {
      count = 0;
    }
  }
  const uint32_t unit = wide ? 4 : 2;
  // Step 0 goes up, 1 goes down, others stay; the negative step works through unsigned
  // wrap-around. Destination step 3 also goes up but leaves the register alone below.
  const uint32_t sdelta = sstep == 0 ? unit : sstep == 1 ? uint32_t(-int32_t(unit)) : 0;
  const uint32_t ddelta = (dstep == 0 || dstep == 3) ? unit : dstep == 1 ? uint32_t(-int32_t(unit)) : 0;
  if (!gba_memory_map[src >> 24].read) src &= ~(unit - 1);

  // Past the frame's work budget a transfer moves nothing, but its addresses, interrupt
  // and cycles come out as if it had.
  const uint32_t moved = gba_work_take(count);
  ++s.dma_depth;
  for (uint32_t i = 0; i < moved; ++i) {
    if (wide)
      gba_write32(dst & dmask, gba_read32(src & smask));
    else
      gba_write16(dst & dmask, gba_read16(src & smask));
    src += sdelta;
    dst += ddelta;
  }
  --s.dma_depth;
  // With 100 units wanted and 60 moved, the addresses skip the other 40.
  src += sdelta * (count - moved);
  dst += ddelta * (count - moved);

  st32(r, src);
  if (dstep != 3) st32(r + 4, dst);
  if (ctrl & 0x4000) gba_raise_irq(8 + n);
  // Without the repeat bit the channel switches itself off and its registers show the start
  // addresses again.
  if (!(ctrl & 0x200)) {
    r[11] &= 0x7F;
    d.latched = 0;
    st32(r, d.src);
    st32(r + 4, d.dst);
  }
  return (gba_access_cycles(src, wide) + gba_access_cycles(dst, wide)) * int32_t(count);
}

// ---- Timers ----

void gba_timers_reset() {
  for (Timer &t : s.timer) t = Timer();
}

// Gives a whole period in cycles, without looking at the live counter: reload 0xFF00 with
// prescaler 64 is 256 * 64 = 16384.
uint32_t gba_timer_ticks_left(int t) {
  if (!gba_io) return 0;
  t &= 3;
  return (0x10000u - s.timer[t].reload) * kPrescale[gba_io[0x102 + 4 * t] & 3];
}

void gba_timers_run() {
  // A transfer set off by an overflow may write timer registers; the pass in progress
  // settles them.
  if (!gba_io || s.timers_busy) return;
  s.timers_busy = 1;
  const uint32_t now = gba_cycles;
  for (int t = 0; t < 4; ++t) {
    Timer &tm = s.timer[t];
    const uint8_t ctl = gba_io[0x102 + 4 * t];
    const uint32_t elapsed = now - tm.last;
    if (!(ctl & 0x80) || elapsed == 0) {
      // Time spent switched off is skipped, so a timer starts counting from the moment it is
      // enabled.
      tm.last = now;
      continue;
    }
    uint32_t ticks, consumed;
    if (t > 0 && (ctl & 4)) {
      // A cascaded timer counts the overflows of the one below, which this pass has settled first
      // because timers go in rising order. Zeroing them keeps them from being counted twice.
      ticks = s.timer[t - 1].overflows;
      s.timer[t - 1].overflows = 0;
      consumed = elapsed;
    } else {
      const uint32_t p = kPrescale[ctl & 3];
      ticks = elapsed / p;
      // Only whole ticks are consumed: 1000 cycles at prescaler 64 are 15 ticks, and the remaining
      // 40 cycles count in the next pass.
      consumed = ticks * p;
    }
    const uint64_t value = uint64_t(ld16(gba_io + 0x100 + 4 * t)) + ticks;
    uint32_t counter;
    if (value < 0x10000) {
      tm.overflows = 0;
      counter = uint32_t(value);
    } else {
      if (ctl & 0x40) gba_raise_irq(3 + t);
      const uint64_t period = 0x10000u - tm.reload;
      // With reload 0xFF00, counter 0xFFF0 and 0x220 ticks, value - reload is 0x310: three
      // overflows, and the counter ends at 0xFF10. The interrupt is requested once per pass
      // however many there were.
      tm.overflows = uint32_t((value - tm.reload) / period);
      if (t < 2)
        for (uint32_t k = 0; k < tm.overflows; ++k) gba_sound_timer_overflow(t);
      counter = uint32_t(tm.reload + (value - tm.reload) % period);
    }
    st16(gba_io + 0x100 + 4 * t, counter);
    tm.last += consumed;
  }
  s.timers_busy = 0;
}

// The byte goes into the reload value and also straight into the register, so the live counter
// takes it at once.
void gba_timer_write(uint32_t off, uint8_t v) {
  Timer &tm = s.timer[((off - 0x100) >> 2) & 3];
  if ((off & 3) == 0) tm.reload = (tm.reload & 0xFF00) | v;
  if ((off & 3) == 1) tm.reload = (tm.reload & 0x00FF) | (uint32_t(v) << 8);
  gba_io[off] = v;
}

// ---- Serial port ----

void gba_serial_reset() {
  s.serial_scheduled = 0;
  s.serial_due = 0;
}

void gba_serial_write(uint32_t off, uint8_t v) {
  if (off == 0x128) {
    const uint8_t old = gba_io[0x128];
    // Only a rising start bit schedules a transfer, so rewriting a set bit does not move the due
    // time; clearing it cancels the transfer.
    if ((v & 0x80) && !(old & 0x80)) {
      s.serial_scheduled = 1;
      s.serial_due = gba_cycles + ((old & 1) ? 128 : 1024);
    } else if (!(v & 0x80) && (old & 0x80)) {
      s.serial_scheduled = 0;
    }
  }
  gba_io[off] = v;
}

void gba_serial_tick() {
  // The signed difference keeps the order right when gba_cycles wraps: 0xFFFFFFF0 against a due
  // time of 0x10 is -0x20, not yet due.
  if (!s.serial_scheduled || int32_t(gba_cycles - s.serial_due) <= 0) return;
  s.serial_scheduled = 0;
  gba_io[0x128] &= 0x7F;
  if (gba_io[0x129] & 0x40) gba_raise_irq(7);
}
