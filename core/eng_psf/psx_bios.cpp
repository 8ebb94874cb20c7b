// Emulated PlayStation BIOS: the A0/B0/C0 functions music programs call, events kept in
// emulated RAM, and the exception vector, which runs the program's vertical-blank and
// root-counter handlers nested inside the trap instruction.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"

namespace {

// Answers the trap instruction met at fixed addresses: psx_bios_call sorts traps by program
// counter into function calls, exceptions and the end of a handler. Calls take arguments from the
// emulated registers and go on at RA. Event records live in emulated RAM; on an interrupt
// psx_bios_exception saves the registers in g, serve_interrupts looks up the records, and
// run_handler executes the program's code in a nested loop. Control then returns to the
// interrupted program or goes to its exit hook. psx_bios_reset must come first and psx_bios_refill
// once per vertical blank, or handlers run out of budget.
constexpr uint32_t kEventTable = 0x1000;
// The same RAM word as kEventTable: word 0 of a record holds no status, mode or handler, so the
// return trap can sit there.
constexpr uint32_t kHandlerReturn = 0x80001000u;
constexpr uint32_t kRamMask = 0x1FFFFF;
// A handler that does not return within this many instructions is treated as returned;
// the budget bounds all handler runs between two vertical blanks together.
constexpr int kHandlerLimit = 2000000;
constexpr int kHandlerBudget = 4000000;
constexpr int kHeapWalkLimit = 0x20000;

// The first three are whole values of the status word at +4, not flags to combine; kModeHandler
// belongs to the mode word at +8.
enum : uint32_t { kOpened = 0x1000, kEnabled = 0x2000, kDelivered = 0x4000, kModeHandler = 0x1000 };

struct State {
  uint32_t saved[34];  // r0..r31, hi, lo of the interrupted program
  uint32_t exit_hook;
  bool handler_returned;
  uint32_t heap_start;
  int handler_depth;   // handler runs in progress
  int budget;          // handler instructions left until the next vertical blank
};
State g;

inline uint8_t byte_at(uint32_t off) { return psx_ram[off & kRamMask]; }

// Bytes from offset that stay inside RAM, at most n.
inline uint32_t inside(uint32_t off, uint32_t n) {
  uint32_t room = kPsxRamSize - (off & kRamMask);
  return n < room ? n : room;
}

uint32_t event_record(uint32_t slot, uint32_t index) {
  return kEventTable + slot * 512 + index * 16;
}
// Class 0xF2000003 has group 2 and low bits 3, giving slot 2 * 32 + 3 = 67, which serve_interrupts
// reads for the vertical blank.
uint32_t class_slot(uint32_t cls) {
  uint32_t group = (cls >> 24) & 0xF;
  return (group == 0xF ? 160 : group * 32) + (cls & 0x1F);
}
uint32_t kind_index(uint32_t kind) {
  // Tested before the bit scan, which would give 0 and 1 here and mix these up with kinds 1 and 2.
  if (kind == 0x301) return 16;
  if (kind == 0x302) return 17;
  for (uint32_t i = 0; i < 16; ++i)
    if (kind & (1u << i)) return i;
  return 0;
}
uint32_t id_record(uint32_t id) { return event_record(id & 0xFF, (id >> 8) & 0xFF); }

uint32_t status_of(uint32_t rec) { return psx_ram_word(rec + 4); }
void set_status(uint32_t rec, uint32_t s) { psx_ram_set_word(rec + 4, s); }

void save_registers() {
  for (int i = 0; i < 32; ++i) g.saved[i] = mips_get_reg(MIPS_R0 + i);
  g.saved[32] = mips_get_reg(MIPS_HI);
  g.saved[33] = mips_get_reg(MIPS_LO);
}
void restore_registers() {
  for (int i = 0; i < 32; ++i) mips_set_reg(MIPS_R0 + i, g.saved[i]);
  mips_set_reg(MIPS_HI, g.saved[32]);
  mips_set_reg(MIPS_LO, g.saved[33]);
}

// Like the R3000's rfe: the previous and old mode/enable pairs move down one place, so low bits
// 0x04 become 0x01.
void pop_status() {
  uint32_t sr = mips_get_status();
  mips_set_status((sr & ~0xFu) | ((sr & 0x3C) >> 2));
}

// Runs the handler of an event record until it returns to the trap at 0x80001000.
void run_handler(uint32_t rec) {
  mips_set_reg(MIPS_PC, psx_ram_word(rec + 12));
  mips_set_reg(MIPS_RA, kHandlerReturn);
  psx_ram_set_word(kEventTable, psx_trap_word);
  g.handler_returned = false;
  // This runs inside an outer mips_execute, whose remaining count the nested calls would otherwise
  // spoil.
  int saved = mips_get_icount();
  ++g.handler_depth;
  int run = 0;
  // Steps of 10 keep the overrun small after the trap. With no budget left nothing runs, and the
  // caller goes on as if the handler had returned.
  while (!g.handler_returned && run < kHandlerLimit && g.budget > 0) {
    int n = mips_execute(10);
    run += n;
    g.budget -= n;
  }
  --g.handler_depth;
  mips_set_icount(saved);
}

void jump_buffer_save(uint32_t buf) {
  static const uint32_t kIds[12] = {MIPS_RA, MIPS_SP, MIPS_FP, MIPS_S0, MIPS_S0 + 1,
                                    MIPS_S0 + 2, MIPS_S0 + 3, MIPS_S0 + 4, MIPS_S0 + 5,
                                    MIPS_S0 + 6, MIPS_S0 + 7, MIPS_GP};
  for (int i = 0; i < 12; ++i) psx_ram_set_word(buf + 4 * i, mips_get_reg(kIds[i]));
}

// Reads the layout jump_buffer_save writes: RA, SP, FP, S0 to S7, GP. Setting PC too resumes the
// program at the saved return address.
void jump_buffer_load(uint32_t buf) {
  uint32_t ra = psx_ram_word(buf);
  mips_set_reg(MIPS_RA, ra);
  mips_set_reg(MIPS_PC, ra);
  mips_set_reg(MIPS_SP, psx_ram_word(buf + 4));
  mips_set_reg(MIPS_FP, psx_ram_word(buf + 8));
  for (int i = 0; i < 8; ++i) mips_set_reg(MIPS_S0 + i, psx_ram_word(buf + 12 + 4 * i));
  mips_set_reg(MIPS_GP, psx_ram_word(buf + 44));
}

// First fit over a linked list in emulated RAM. A 16-byte header holds the flag (1 when taken),
// size, next offset (0 at the end) and previous offset.
void bios_allocate(uint32_t size) {
  uint32_t b = g.heap_start;
  for (int steps = 0;; ++steps) {
    uint32_t flag = psx_ram_word(b), bsize = psx_ram_word(b + 4);
    if (bsize >= size && flag != 1) break;
    uint32_t next = psx_ram_word(b + 8);
    if (next == 0 || steps >= kHeapWalkLimit) {
      mips_set_reg(MIPS_V0, 0);  // nothing fits
      return;
    }
    b = next & kRamMask;
  }
  // The rest of the found block gets its own header behind the allocation: with b = 0x10000 and
  // size 0x100 it lies at 0x10110, and the program receives 0x80010010.
  uint32_t n = (b + 16 + size) & kRamMask;
  uint32_t found_flag = psx_ram_word(b), found_size = psx_ram_word(b + 4);
  uint32_t found_next = psx_ram_word(b + 8);
  psx_ram_set_word(n, found_flag);
  psx_ram_set_word(n + 4, found_size - size);
  psx_ram_set_word(n + 8, found_next);
  psx_ram_set_word(n + 12, b);
  psx_ram_set_word(b, 1);
  psx_ram_set_word(b + 4, size);
  psx_ram_set_word(b + 8, n);
  mips_set_reg(MIPS_V0, (b + 16) | 0x80000000u);
}

void bios_init_heap(uint32_t start, uint32_t size) {
  uint32_t b = start & 0x3FFFFFFF;
  uint32_t off = start & kRamMask;
  // Summed in 64 bits so a huge size cannot wrap past the test. Offset 0x1F0000 with size 0x20000
  // is cut to 0xFFFC.
  uint32_t limited = uint64_t(off) + size <= kRamMask ? size : 0x1FFFFC - off;
  psx_ram_set_word(b, 0);
  psx_ram_set_word(b + 4, limited);
  psx_ram_set_word(b + 8, 0);
  psx_ram_set_word(b + 12, 0);
  g.heap_start = b & kRamMask;
}

void call_a0(uint32_t fn) {
  uint32_t a0 = mips_get_reg(MIPS_A0), a1 = mips_get_reg(MIPS_A1), a2 = mips_get_reg(MIPS_A2);
  switch (fn) {
    case 0x13:
      jump_buffer_save(a0);
      mips_set_reg(MIPS_V0, 0);
      break;
    case 0x18: {  // strncmp, reading no further than the end of RAM
      uint32_t s1 = a0 & kRamMask, s2 = a1 & kRamMask;
      int result = 0;
      for (uint32_t i = 0; i < a2; ++i) {
        // Past the end of RAM a string reads as zero, which ends the loop however large a2 is.
        int c1 = s1 + i < kPsxRamSize ? psx_ram[s1 + i] : 0;
        int c2 = s2 + i < kPsxRamSize ? psx_ram[s2 + i] : 0;
        if (c1 != c2) { result = c1 - c2; break; }
        if (c1 == 0) break;
      }
      mips_set_reg(MIPS_V0, uint32_t(result));
      break;
    }
    case 0x19: {
      uint32_t d = a0 & kRamMask, s = a1 & kRamMask;
      while (d < kPsxRamSize && s < kPsxRamSize && psx_ram[s] != 0) psx_ram[d++] = psx_ram[s++];
      mips_set_reg(MIPS_V0, a0);
      break;
    }
    case 0x28: {
      uint32_t d = a0 & kRamMask;
      std::memset(psx_ram + d, 0, inside(d, a1));
      break;
    }
    case 0x2A: {
      uint32_t d = a0 & kRamMask, s = a1 & kRamMask;
      uint32_t n = inside(s, inside(d, a2));
      // Copies upwards bytewise, so overlap has a defined result: with d = s + 1 the first byte
      // fills the range.
      for (uint32_t i = 0; i < n; ++i) psx_ram[d + i] = psx_ram[s + i];
      mips_set_reg(MIPS_V0, a0);
      break;
    }
    case 0x2B: {
      uint32_t d = a0 & kRamMask;
      std::memset(psx_ram + d, int(a1 & 0xFF), inside(d, a2));
      mips_set_reg(MIPS_V0, a0);
      break;
    }
    case 0x2F: {
      int64_t r = std::rand();
      // With a RAND_MAX of 2^31 - 1 this yields 1 to 32767; the product needs the 64-bit r.
      mips_set_reg(MIPS_V0, uint32_t(1 + ((r * 32767) >> 31)));
      break;
    }
    case 0x30: std::srand(a0); break;
    case 0x33: bios_allocate(a0); break;
    case 0x39: bios_init_heap(a0, a1); break;
    default: break;
  }
}

void call_b0(uint32_t fn) {
  uint32_t a0 = mips_get_reg(MIPS_A0), a1 = mips_get_reg(MIPS_A1);
  switch (fn) {
    case 0x07: {
      uint32_t rec = event_record(class_slot(a0), kind_index(a1));
      if (status_of(rec) == kEnabled && psx_ram_word(rec + 8) != kModeHandler)
        set_status(rec, kDelivered);
      break;
    }
    case 0x08: {
      uint32_t slot = class_slot(a0), index = kind_index(a1);
      uint32_t rec = event_record(slot, index);
      psx_ram_set_word(rec + 8, mips_get_reg(MIPS_A2));
      psx_ram_set_word(rec + 12, mips_get_reg(MIPS_A3));
      set_status(rec, kOpened);
      mips_set_reg(MIPS_V0, (index << 8) | slot);
      break;
    }
    case 0x0A:
      set_status(id_record(a0), kEnabled);
      // The CPU idles until psx_irq_update finds an enabled request, whichever event the id names;
      // ending the timeslice stops the program from running on before that.
      psx_hw.cpu_halted = true;
      mips_end_timeslice();
      mips_set_reg(MIPS_V0, 1);
      break;
    case 0x0B: {
      uint32_t rec = id_record(a0);
      uint32_t hit = status_of(rec) == kDelivered ? 1 : 0;
      // Taking a delivery re-arms the event, so each one is reported once.
      if (hit) set_status(rec, kEnabled);
      psx_hw.cpu_halted = true;
      mips_set_reg(MIPS_V0, hit);
      mips_set_reg(MIPS_V1, hit);
      break;
    }
    case 0x0C:
      set_status(id_record(a0), kEnabled);
      mips_set_reg(MIPS_V0, 1);
      break;
    case 0x0D:
      set_status(id_record(a0), kOpened);
      mips_set_reg(MIPS_V0, 1);
      break;
    case 0x19: g.exit_hook = a0; break;
    default: break;
  }
}

void return_from_exception() {
  restore_registers();
  mips_set_reg(MIPS_PC, mips_get_epc());
  pop_status();
}

// Vertical blank first; the root counters only in an entry that finds it clear.
void serve_interrupts() {
  if (psx_hw.i_stat & 1) {
    uint32_t rec = event_record(67, 1);
    if (status_of(rec) == kEnabled) {
      run_handler(rec);
      // Changes i_stat without touching the interrupt line; the register write that follows in
      // psx_bios_exception brings the line up to date.
      psx_hw.i_stat &= ~1u;
    }
  } else if (psx_hw.i_stat & 0x70) {
    for (uint32_t n = 0; n < 3; ++n) {
      uint32_t rec = event_record(64 + n, 1);
      if ((psx_hw.i_stat & (0x10u << n)) && status_of(rec) == kEnabled) {
        run_handler(rec);
        psx_hw.i_stat &= ~(0x10u << n);
      }
    }
  }
}

}  // namespace

void psx_bios_reset() {
  g.exit_hook = 0;
  g.heap_start = 0;
  g.handler_returned = false;
  g.handler_depth = 0;
  g.budget = kHandlerBudget;
}

void psx_bios_exception() {
  uint32_t a0 = mips_get_reg(MIPS_A0);
  uint32_t code = mips_get_cause() & 0x3C;
  if (code == 0x20) {
    uint32_t sr = mips_get_status();
    // Bit 0x4 is the previous interrupt enable, which pop_status moves into the current one, so it
    // must change first; 0x400 is a mask bit for an interrupt line.
    if (a0 == 1) mips_set_status(sr & ~0x404u);
    else if (a0 == 2) mips_set_status(sr | 0x404u);
    mips_set_reg(MIPS_PC, mips_get_epc() + 4);
    pop_status();
    return;
  }
  if (code != 0) return;  // other exceptions stall on the vector
  if (g.handler_depth > 0) {
    // An interrupt while a handler runs goes straight back into the handler; the outer
    // entry serves the request when the handler has returned.
    mips_set_reg(MIPS_PC, mips_get_epc());
    pop_status();
    return;
  }
  // Exceptions taken while a handler runs overwrite EPC, so this copy is put back before
  // returning.
  uint32_t epc = mips_get_epc();
  save_registers();
  serve_interrupts();
  if (g.exit_hook) {
    // Drops requests the interrupt mask disables and keeps the enabled ones. Status stays pushed
    // until the program calls B0 0x17.
    psx_hw_write(0x1F801070u, 0xFFFFFFFFu, 0);
    jump_buffer_load(g.exit_hook & kRamMask);
    mips_set_reg(MIPS_V0, 1);
    return;
  }
  // Clears the low sixteen request bits, served or not, and so lowers the line; left high, it
  // would interrupt again right after the return.
  psx_hw_write(0x1F801070u, 0, 0xFFFF0000u);
  mips_set_reg(MIPS_EPC, epc);
  return_from_exception();
}

void psx_bios_call(uint32_t pc) {
  switch (pc) {
    case 0:
    case 0x80000000u: return;
    case 0xBFC00180u:
    case 0xBFC00184u: psx_bios_exception(); return;
    case kHandlerReturn: g.handler_returned = true; return;
    case 0xA0: call_a0(mips_get_reg(MIPS_T1) & 0xFF); break;
    case 0xB0:
      if ((mips_get_reg(MIPS_T1) & 0xFF) == 0x17) {
        // Leaves at once, because the PC = RA below would overwrite the address just resumed.
        return_from_exception();
        return;
      }
      call_b0(mips_get_reg(MIPS_T1) & 0xFF);
      break;
    case 0xC0:
      if ((mips_get_reg(MIPS_T1) & 0xFF) == 0x0A) {
        uint32_t off = 0x8600 + 4 * (mips_get_reg(MIPS_A0) & 0x7FFFF);
        uint32_t old = psx_ram_word(off);
        psx_ram_set_word(off, mips_get_reg(MIPS_A1));
        mips_set_reg(MIPS_V0, old);
      }
      break;
    default: break;
  }
  mips_set_reg(MIPS_PC, mips_get_reg(MIPS_RA));
}

// Refills the handler budget; called once per vertical blank.
void psx_bios_refill() { g.budget = kHandlerBudget; }
