// The Z80 core: execution loop, prefixes, instructions, interrupts and idle-loop skipping.
#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cpu/z80/z80_core.h"

// Runs a Z80 in slices: z80_execute turns a cycle budget into the countdown z80_icount, takes up
// the current bus routes, runs one of the dispatch loops and returns the cycles used. The
// processor's state sits in the one global context Z, which the register, context and interrupt
// calls read or change directly. An interrupt acts at once on that context, while its cost waits
// in extra_cycles until z80_execute settles it at either end of a slice. z80_init must build the
// flag tables before instructions run.
int32_t z80_icount = 0;
uint8_t z80_after_ei = 0;
uint16_t z80_ea = 0;
uint8_t z80_idle_skip = 1;

namespace {
// Each z80_info call takes the next buffer, so a returned string holds until the 32nd call after
// it.
char info_ring[32][48];
int info_last = 0;
}  // namespace

using namespace z80_internal;

namespace {
// Read once per z80_execute, so a change made during a slice takes effect with the next.
bool threaded_dispatch = true;
}  // namespace

void z80_set_threaded_dispatch(bool on) { threaded_dispatch = on; }


const z80_handler *const z80_handler_tables[6] = {main_table.data(), cb_table.data(), ed_table.data(),
                                                  dd_table.data(), fd_table.data(), index_cb_table.data()};

// ---- operations ------------------------------------------------------------------------

void z80_init() { z80_build_flag_tables(); }

// The flag tables are static and never change once built: nothing to release, and the
// next z80_init finds them ready.
void z80_exit() {}

// Clears the whole context, the interrupt callback and owed cycles included, so
// z80_set_irq_callback has to come after it.
void z80_reset(const z80_daisy_entry *daisy) {
  std::memset(&Z, 0, sizeof Z);
  Z.ix = Z.iy = 0xFFFF;
  Z.af = 0x0040;
  Z.request_device = Z.service_device = -1;
  // With no chain daisy_count stays 0, and z80_set_irq_line then takes maskable interrupts without
  // asking the callback for a device.
  if (!daisy) return;
  // Entries past the fourth are ignored. param is tested before the count, so even a list of four
  // needs its ending entry.
  while (daisy->param != -1 && Z.daisy_count < 4) {
    Z.daisy[Z.daisy_count++] = *daisy;
    if (daisy->reset) daisy->reset(daisy->param);
    daisy++;
  }
}


// The result can exceed the budget, as the last instruction may overrun: with budget 100 and 11
// cycles owed the countdown starts at 89, and ending at -3 returns 103.
int32_t z80_execute(int32_t budget) {
  if (engine_route8_direct()) {
    slice_read = engine_route8_now.read_pages;
    slice_fetch = engine_route8_now.fetch_pages;
    slice_write = engine_route8_now.write_pages;
    slice_fixed_pages = engine_route8_now.fixed_pages;
    slice_plain_ports = engine_route8_now.plain_ports && slice_fixed_pages;
  }
  z80_icount = budget - Z.extra_cycles;
  Z.extra_cycles = 0;
  // Cleared before the loop, so that a set flag means a line was raised or pages changed within
  // this slice.
  pages_touched = false;
  uint8_t *const mem = flat_memory();
  if (threaded_dispatch) {
    // The flat-memory loop may give up with cycles left; the general loop then finishes the same
    // slice from the state it left.
    if (!mem) run_threaded<false>(nullptr);
    else if (!run_threaded<true>(mem) && z80_icount > 0) run_threaded<false>(nullptr);
  } else {
    if (!mem) run_shared<false>(nullptr);
    else if (!run_shared<true>(mem) && z80_icount > 0) run_shared<false>(nullptr);
  }
  // The routes hold for this slice alone; dropping them keeps accesses between slices from using
  // outdated pages.
  slice_read = slice_fetch = kNoPages;
  slice_write = kNoWritePages;
  slice_fixed_pages = slice_plain_ports = false;
  // Interrupts raised by handlers during the slice are paid for here, before the used cycles are
  // worked out.
  z80_icount -= Z.extra_cycles;
  Z.extra_cycles = 0;
  return budget - z80_icount;
}

// Spends cycles as whole steps of four, rounded up, each advancing R by one: 5 cycles give n = 2,
// so R gains 2 and 8 cycles go.
void z80_burn(int32_t n_cycles) {
  if (n_cycles <= 0) return;
  const int32_t n = (n_cycles + 3) / 4;
  Z.r = uint8_t(Z.r + uint32_t(n));
  z80_icount -= 4 * n;
}

// A null buffer just asks for the size. The copy holds function pointers, so it means nothing to
// another process.
uint32_t z80_get_context(void *buffer) {
  if (buffer) std::memcpy(buffer, &Z, sizeof Z);
  return sizeof Z;
}

void z80_set_context(const void *buffer) {
  if (buffer) std::memcpy(&Z, buffer, sizeof Z);
}

// Casts const away so that readers and z80_set_reg share one mapping; callers holding a const
// context must only read through the result.
static uint32_t *pair_of(const z80_regs &c, int32_t reg) {
  z80_regs &m = const_cast<z80_regs &>(c);
  switch (reg) {
    case Z80_PC: return &m.pc;
    case Z80_SP: return &m.sp;
    case Z80_AF: return &m.af;
    case Z80_BC: return &m.bc;
    case Z80_DE: return &m.de;
    case Z80_HL: return &m.hl;
    case Z80_IX: return &m.ix;
    case Z80_IY: return &m.iy;
    case Z80_AF2: return &m.af2;
    case Z80_BC2: return &m.bc2;
    case Z80_DE2: return &m.de2;
    case Z80_HL2: return &m.hl2;
    default: return nullptr;
  }
}

static uint32_t reg_of(const z80_regs &c, int32_t reg) {
  if (const uint32_t *p = pair_of(c, reg)) return *p & 0xFFFF;
  switch (reg) {
    // Counting may carry into bit 7 of r, so that bit comes from r7: r = 0x03 with r7 = 0x80 reads
    // as 0x83.
    case Z80_R: return (c.r7 & 0x80u) | (c.r & 0x7Fu);
    case Z80_I: return c.i;
    case Z80_IM: return c.im;
    case Z80_IFF1: return c.iff1;
    case Z80_IFF2: return c.iff2;
    case Z80_HALT: return c.halt;
    case Z80_NMI_STATE: return c.nmi_state;
    case Z80_IRQ_STATE: return c.irq_state;
    case Z80_DC0: case Z80_DC1: case Z80_DC2: case Z80_DC3: return c.device_state[reg - Z80_DC0];
    case Z80_PREVIOUS_PC: return c.previous_pc & 0xFFFF;
    default: break;
  }
  // -2 is the word at SP, -3 the one at SP + 2. With SP = 0xFFFC, -3 still fits at 0xFFFE, but -4
  // would pass the end of memory and reads as 0. The 64-bit sum keeps far negative numbers from
  // overflowing.
  if (reg <= -2) {
    const int64_t at = int64_t(c.sp) + 2 * (int64_t(-2) - reg);
    if (at <= 0xFFFE) return RD(uint32_t(at)) | (uint32_t(RD(uint32_t(at) + 1)) << 8);
  }
  return 0;
}

uint32_t z80_get_reg(int32_t reg) { return reg_of(Z, reg); }

void z80_set_reg(int32_t reg, uint32_t value) {
  if (uint32_t *p = pair_of(Z, reg)) {
    *p = value & 0xFFFF;
    return;
  }
  switch (reg) {
    case Z80_R: Z.r = uint8_t(value); Z.r7 = uint8_t(value & 0x80); return;
    case Z80_I: Z.i = uint8_t(value); return;
    case Z80_IM: Z.im = uint8_t(value); return;
    case Z80_IFF1: Z.iff1 = uint8_t(value); return;
    case Z80_IFF2: Z.iff2 = uint8_t(value); return;
    case Z80_HALT: Z.halt = uint8_t(value); return;
    // Writing a line state acts like the line itself: it can push PC and jump at once, so
    // registers set afterwards land in the interrupted state.
    case Z80_NMI_STATE: z80_set_irq_line(Z80_LINE_NMI, int32_t(value)); return;
    case Z80_IRQ_STATE: z80_set_irq_line(0, int32_t(value)); return;
    case Z80_DC0: case Z80_DC1: case Z80_DC2: case Z80_DC3:
      Z.device_state[reg - Z80_DC0] = uint8_t(value);
      return;
    default: break;
  }
  if (reg <= -2) {
    const int64_t at = int64_t(Z.sp) + 2 * (int64_t(-2) - reg);
    if (at <= 0xFFFE) WR16(uint32_t(at), value);
  }
}

void z80_set_irq_line(int32_t line, int32_t state) {
  pages_touched = true;  // a port handler may raise a line, and the callbacks may remap
  if (line == Z80_LINE_NMI) {
    if (uint8_t(state) == Z.nmi_state) return;
    Z.nmi_state = uint8_t(state);
    if (Z.nmi_state == 0) return;  // only a change to a non-zero state is an edge
    Z.previous_pc = 0xFFFFFFFFu;
    leave_halt();
    // IFF2 is left alone, so that RETN can restore IFF1 from it.
    Z.iff1 = 0;
    Globals g = globals();
    PUSH(g, Z.pc);
    Z.pc = 0x0066;
    // Kept apart from z80_icount, since an NMI may arrive between slices, where the countdown
    // would be overwritten.
    Z.extra_cycles += 11;
    return;
  }
  Z.irq_state = uint8_t(state);
  if (Z.irq_state == 0) return;
  if (!Z.daisy_count) {
    take_interrupt();
    return;
  }
  // The answer packs the device above the low byte and its new state within it: 0x0103 is device 1
  // with state 3. The default -256 gives device -1, which ends the call.
  const int32_t ack = Z.irq_callback ? Z.irq_callback(line) : -256;
  const int32_t device = ack >> 8;
  if (device < 0 || device >= Z.daisy_count) return;  // names no device of the chain
  const uint8_t new_state = uint8_t(ack & 0xFF);
  if (Z.device_state[device] == new_state) return;
  Z.device_state[device] = new_state;
  Z.request_device = Z.service_device = -1;
  // A blocked device cancels requests of those before it, and the last request left wins. States
  // 1, 2, 1 leave device 2 requesting and device 1 in service; states 1, 1, 2 leave no request, so
  // no interrupt is taken.
  for (int k = 0; k < Z.daisy_count; k++) {
    if (Z.device_state[k] & Z80_DAISY_BLOCKED) {
      Z.request_device = -1;
      Z.service_device = int8_t(k);
    }
    if (Z.device_state[k] & Z80_DAISY_REQUEST) Z.request_device = int8_t(k);
  }
  if (Z.request_device >= 0) take_interrupt();
}

void z80_set_irq_callback(int32_t (*callback)(int32_t)) { Z.irq_callback = callback; }

const uint8_t *z80_get_cycle_table(int32_t which) {
  return which >= 0 && which < Z80_CYCLES_EXTRA ? cycles[which] : nullptr;
}

// Keeps the pointer, not a copy, so the table must outlive its use; null leaves the current one in
// place.
void z80_set_cycle_table(int32_t which, const uint8_t *t) {
  if (which >= 0 && which < Z80_CYCLES_COUNT && t) cycles[which] = t;
}

// A null context means the live processor; an unknown query yields an empty string.
const char *z80_info(const void *context, int32_t query) {
  info_last = (info_last + 1) % 32;
  char *buf = info_ring[info_last];
  buf[0] = 0;
  const z80_regs &c = context ? *static_cast<const z80_regs *>(context) : Z;
  static const char *const pair_fmt[12] = {"PC:%04X", "SP:%04X", "AF:%04X", "BC:%04X",
                                           "DE:%04X", "HL:%04X", "IX:%04X", "IY:%04X",
                                           "AF'%04X", "BC'%04X", "DE'%04X", "HL'%04X"};
  static const char *const byte_fmt[6] = {"IM:%X", "IFF1:%X", "IFF2:%X", "HALT:%X", "NMI:%X", "IRQ:%X"};
  static const uint8_t reg_layout[] = {1, 2, 3, 4, 5, 6, 255, 7, 8, 9, 10, 11, 12, 255, 13, 14,
                                       15, 16, 17, 255, 19, 20, 21, 22, 23, 24, 0};
  static const uint8_t win_layout[20] = {27, 0, 53, 4, 0, 0, 26, 22, 27, 5, 53, 8, 27, 14, 53, 8, 0, 23, 80, 1};
  const size_t n = sizeof info_ring[0];
  if (query >= Z80_PC && query <= Z80_HL2) {
    snprintf(buf, n, pair_fmt[query - 1], *pair_of(c, query) & 0xFFFF);
  } else if (query == Z80_R) {
    snprintf(buf, n, "R:%02X", (c.r7 & 0x80u) | (c.r & 0x7Fu));
  } else if (query == Z80_I) {
    snprintf(buf, n, "I:%02X", c.i);
  } else if (query >= Z80_IM && query <= Z80_IRQ_STATE) {
    snprintf(buf, n, byte_fmt[query - Z80_IM], reg_of(c, query));
  } else if (query >= Z80_DC0 && query <= Z80_DC3) {
    const int dev = query - Z80_DC0;
    if (Z.daisy_count > dev) snprintf(buf, n, "DC%d:%X", dev, c.device_state[dev]);
  } else {
    switch (query) {
      case Z80_INFO_FLAGS: {
        const char names[] = "SZ5H3PNC";
        const uint8_t f = uint8_t(c.af);
        // Walks from bit 7 down: 0x41 prints as ".Z.....C".
        for (int b = 0; b < 8; b++) buf[b] = (f & (0x80 >> b)) ? names[b] : '.';
        buf[8] = 0;
        break;
      }
      case Z80_INFO_NAME: snprintf(buf, n, "Z80"); break;
      case Z80_INFO_FAMILY: snprintf(buf, n, "Zilog Z80"); break;
      case Z80_INFO_VERSION: snprintf(buf, n, "3.5"); break;
      case Z80_INFO_FILE: snprintf(buf, n, "core/cpu/z80"); break;
      case Z80_INFO_CREDITS: snprintf(buf, n, "Z80 core of Sondravellumix"); break;
      // Both layouts are raw bytes, not text; the second has zeros inside, so a reader must go by
      // its length of 20.
      case Z80_INFO_REG_LAYOUT: std::memcpy(buf, reg_layout, sizeof reg_layout); break;
      case Z80_INFO_WIN_LAYOUT: std::memcpy(buf, win_layout, sizeof win_layout); break;
      default: break;
    }
  }
  return buf;
}

// Shows one byte in hex and reports length 1, so prefixes and operands come out as separate
// entries. A null buffer just asks for the length.
uint32_t z80_dasm(char *buffer, uint32_t address) {
  if (buffer) snprintf(buffer, 8, "$%02X", OPR(address));
  return 1;
}
