// The I/O processor's kernel and system modules, performed natively: the import-stub trap
// dispatcher, threads with their save/load/switch rules, semaphores, event flags, the IOP
// clock and hardware timers, interrupt handlers, a small C library, module loading and file
// access on the song's file systems; and the IOP's per-sample slice.
//
// Thread contexts are kept in one form whatever the switch point: the next instruction to
// run with its pending delay. A blocked thread resumes at RA with nothing pending. A context
// is written into the CPU only between instructions: a switch made inside a service ends
// the time slice there and the slice loop loads the new thread and runs on with the cycles
// that were left.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base.h"
#include "cpu/r3000/r3000.h"
#include "eng_psf/iop.h"
#include "eng_psf/psx.h"

namespace {

// Guest addresses carry segment bits above the 2 MiB of RAM. Masking drops them, so 0x80012345
// becomes offset 0x12345, and kWordMask also clears the low two bits for word access.
constexpr uint32_t kRamMask = 0x1FFFFF;
constexpr uint32_t kWordMask = 0x1FFFFC;
// iop_run_irq_handler puts this address in RA and treats PC arriving here as the handler's return.
// It masks to RAM offset 0x1000, where that function writes the trap word.
constexpr uint32_t kHandlerReturn = 0x80001000u;
constexpr int kSliceCycles = 104;
// One iop_timers_run adds this to the clock and to each active timer, while a delayed thread's
// wait falls by kSleepStep in the same run.
constexpr uint32_t kClockStep = 836;
constexpr uint32_t kSleepStep = 8;
constexpr int kMaxThreads = 32, kMaxSemas = 64, kMaxFlags = 32, kMaxTimers = 8;
constexpr int kMaxLibraries = 32, kMaxFiles = 32, kMaxArgs = 20;
// A handler that has not returned within kHandlerLimit instructions is stopped; all handler
// runs of one gen call share kHandlerBudget instructions.
constexpr int kHandlerLimit = 2000000;
constexpr int kHandlerBudget = 4000000;
constexpr uint32_t kNoteLimit = 32;
constexpr uint32_t kModuleBuffer = 0x200000, kFileBuffer = 0x600000;
constexpr uint32_t kMaxPath = 1024;
constexpr uint32_t kMaxConversion = 63;  // characters of one conversion's text, and its width

// kRunning is zero, so a cleared Thread counts as running. A new thread must therefore be given
// kCreated before thread_count admits it to the scheduler's scan.
enum ThreadState : int32_t { kRunning, kReady, kWaitFlag, kWaitSema, kDelayed, kSleeping, kCreated };

// The meaning of wait follows state: the zero-based flag index for kWaitFlag, the semaphore number
// for kWaitSema, the remaining ticks for kDelayed. A delay_reg of 32 means that delay_value is a
// jump target; other non-zero values name a register whose load is pending.
struct Thread {
  int32_t state;
  uint32_t entry, stack, stack_size, wait;
  uint32_t r[32];
  uint32_t hi, lo, pc, delay_value, delay_reg;
};

struct Sema {
  int32_t in_use, count, max;
};

struct Timer {
  int32_t active;
  uint32_t count, target, handler, argument;
};

// name holds up to eight characters and a terminator. table is the RAM offset of the first
// function address, which iop_hle_call indexes by service number.
struct Library {
  char name[9];
  uint32_t table;
};

struct FileSlot {
  bool in_use;
  std::vector<uint8_t> data;
  uint32_t position;
};

// Everything the kernel remembers between calls. current is -1 while no thread can run, and
// pending_load is -1 while no context waits to be written.
struct State {
  Thread thread[kMaxThreads];
  int32_t thread_count, current;
  Sema sema[kMaxSemas];
  uint32_t flag[kMaxFlags];
  int32_t flag_count;
  Timer timer[kMaxTimers];
  int32_t timer_count;
  uint32_t dma_handler[2], dma_argument[2];  // channels 4 and 7
  int32_t suspended;
  uint64_t clock;
  bool became_ready;
  int32_t reentry;
  Library library[kMaxLibraries];
  int32_t library_count;
  FileSlot file[kMaxFiles];
  bool in_service, in_handler, handler_stop;
  int32_t pending_load;  // thread to write into the CPU when the slice stops
  int32_t slice_left;    // cycles of the slice left at that moment
  uint32_t notes;
  int handler_budget;
};
State g;

void set_v0(uint32_t v) { mips_set_reg(MIPS_V0, v); }

// Bytes that fit in RAM from offset on, at most n.
uint32_t room(uint32_t off, uint64_t n) {
  // The masked offset lies inside RAM, so the result is at least 1 for a non-zero n. With n = 0x40
  // at offset 0x1FFFF0, only 0x10 bytes fit. n is 64 bits wide so that callers can pass a size
  // plus one without wrapping.
  uint64_t r = kPsxRamSize - (off & kRamMask);
  return uint32_t(n < r ? n : r);
}

// A zero-terminated text of RAM, cut at the RAM end and at max characters.
std::string ram_text(uint32_t off, uint32_t max = kMaxPath) {
  off &= kRamMask;
  uint32_t n = room(off, max);
  const char *p = reinterpret_cast<const char *>(psx_ram + off);
  return std::string(p, strnlen(p, n));
}

// ---- threads ----

bool valid_thread(uint32_t t) { return t < uint32_t(g.thread_count); }

// Saves the CPU into thread t. at_ra: resume at RA with nothing pending (a thread that
// blocks in a service); otherwise the next instruction with its pending delay, as it
// stands after the current instruction when called inside a service.
void thread_save(int t, bool at_ra) {
  // With no current thread t is -1 and nothing is saved, which lets callers pass g.current
  // unchecked.
  if (t < 0 || t >= g.thread_count) return;
  Thread &th = g.thread[t];
  for (int i = 0; i < 32; ++i) th.r[i] = mips_get_reg(MIPS_R0 + i);
  th.hi = mips_get_reg(MIPS_HI);
  th.lo = mips_get_reg(MIPS_LO);
  th.pc = mips_get_reg(MIPS_PC);
  th.delay_value = mips_get_reg(MIPS_DELAY_VALUE);
  th.delay_reg = mips_get_reg(MIPS_DELAY_REG);
  // The service acts as a called function, so its caller continues at RA. Dropping the pending
  // delay keeps an old jump or load from being applied a second time on resume.
  if (at_ra) {
    th.pc = th.r[31];
    th.delay_value = th.delay_reg = 0;
  } else if (g.in_service) {
    // The trap instruction is still executing, so its after-effects are worked out here. A pending
    // jump gives the next PC directly. Otherwise a pending load is committed and PC moves on: PC
    // 0x10000 with value 7 pending for register 4 is saved as r4 = 7, PC 0x10004.
    if (th.delay_reg == 32) {
      th.pc = th.delay_value;
    } else {
      if (th.delay_reg) th.r[th.delay_reg] = th.delay_value;
      th.pc += 4;
    }
    th.delay_value = th.delay_reg = 0;
  }
  // A running thread drops to kReady here, so a caller that wants a waiting state must set it
  // after the save, as block does.
  if (th.state == kRunning) th.state = kReady;
}

void write_context(int t) {
  const Thread &th = g.thread[t];
  for (int i = 0; i < 32; ++i) mips_set_reg(MIPS_R0 + i, th.r[i]);
  mips_set_reg(MIPS_HI, th.hi);
  mips_set_reg(MIPS_LO, th.lo);
  mips_set_reg(MIPS_PC, th.pc);
  mips_set_reg(MIPS_DELAY_VALUE, th.delay_value);
  mips_set_reg(MIPS_DELAY_REG, th.delay_reg);
}

// Makes t the running thread. Inside a service its context goes into the CPU once the
// trap instruction has finished and the slice has stopped.
void thread_load(int t) {
  g.thread[t].state = kRunning;
  g.current = t;
  // Writing registers now would let the rest of the trap instruction act on the new thread.
  // run_cpu picks up both fields after mips_execute returns. The count is read before the slice is
  // ended and leaves out the trap instruction itself.
  if (g.in_service) {
    g.pending_load = t;
    g.slice_left = mips_get_icount() - 1;
    mips_end_timeslice();
  } else {
    write_context(t);
  }
}

// Round robin over ready threads, starting behind the current one and wrapping to 0. With four
// threads and current 2 the order is 3, 0, 1. With no current thread the scan starts at 0 and
// covers the whole table at once.
void thread_switch() {
  int c = g.current, n = g.thread_count;
  int s = c + 1 >= n ? 0 : c + 1;
  int t = -1;
  for (int i = s; i < n && t < 0; ++i)
    if (i != c && g.thread[i].state == kReady) t = i;
  if (t < 0 && s > 0)
    for (int i = 0; i < n && t < 0; ++i)
      if (i != c && g.thread[i].state == kReady) t = i;
  if (t >= 0) {
    if (c != -1) thread_save(c, false);
    thread_load(t);
    return;
  }
  // With no other thread ready, the current one carries on only while its state is kRunning.
  // Otherwise the CPU goes idle, and current stays -1 until some thread is loaded.
  if (c != -1 && g.thread[c].state == kRunning) return;
  mips_end_timeslice();
  g.current = -1;
  g.pending_load = -1;
}

// The current thread waits in state for wait. An interrupt handler that would block is
// stopped instead: the interrupted thread is not its to put to sleep.
void block(int32_t state, uint32_t wait) {
  // The stop flag ends the loop in iop_run_irq_handler, which then restores the interrupted
  // thread's registers. No thread state is touched.
  if (g.in_handler) {
    g.handler_stop = true;
    mips_end_timeslice();
    return;
  }
  if (g.current < 0) return;
  // The order matters: saving sets kReady, so the waiting state is stored afterwards. Clearing
  // current before thread_switch prevents a second save, which would replace the resume point at
  // RA.
  thread_save(g.current, true);
  g.thread[g.current].state = state;
  g.thread[g.current].wait = wait;
  g.current = -1;
  thread_switch();
}

// Runs the CPU for a slice, writing in the context of a thread that a service switched to
// and going on with the cycles left.
void run_cpu(int cycles) {
  // A service that switches threads ends mips_execute early with pending_load set. The context is
  // written before the cycle count is tested again, so even a switch with no cycles left leaves
  // the right registers for the next slice.
  while (cycles > 0 && g.current >= 0) {
    g.pending_load = -1;
    mips_execute(cycles);
    if (g.pending_load < 0) break;
    write_context(g.pending_load);
    g.pending_load = -1;
    cycles = g.slice_left;
  }
}

// ---- the C library's formatter ----

std::string format_number(char letter, uint32_t value, bool zero, int width, int precision) {
  // Builds a host format such as "%08x" from zero, width 8 and letter x. Width and precision come
  // in capped at 63, so both the format and the result fit their buffers.
  char conv[32];
  int n = 0;
  conv[n++] = '%';
  if (zero) conv[n++] = '0';
  n += std::snprintf(conv + n, sizeof conv - n, "%d", width);
  if (precision >= 0) n += std::snprintf(conv + n, sizeof conv - n, ".%d", precision);
  char buf[160];
  switch (letter) {
    case 'd': conv[n] = 'd'; conv[n + 1] = 0; std::snprintf(buf, sizeof buf, conv, int32_t(value)); break;
    case 'u': conv[n] = 'u'; conv[n + 1] = 0; std::snprintf(buf, sizeof buf, conv, value); break;
    case 'x': conv[n] = 'x'; conv[n + 1] = 0; std::snprintf(buf, sizeof buf, conv, value); break;
    case 'X': conv[n] = 'X'; conv[n + 1] = 0; std::snprintf(buf, sizeof buf, conv, value); break;
    default: buf[0] = 0; break;
  }
  return buf;
}

}  // namespace

// Formats guest text with arguments taken from consecutive registers, beginning at register number
// first_arg. The result is built outside RAM and copied at the end, so dest may overlap the format
// or a string argument. Returns the length stored, without the terminator.
uint32_t iop_printf(uint32_t dest, uint32_t format, uint32_t first_arg) {
  std::string out;
  uint32_t reg = first_arg;
  uint32_t f = format & kRamMask;
  // Reading outside RAM yields -1, so the single test for a value above 0 stops at the terminator
  // and at the end of RAM alike.
  auto at = [](uint32_t o) -> int { return o < kPsxRamSize ? psx_ram[o] : -1; };
  while (at(f) > 0 && out.size() < kPsxRamSize) {
    char ch = char(at(f));
    if (ch == 0x1B) {
      out += "[ESC]";
      ++f;
      continue;
    }
    if (ch != '%') {
      out += ch;
      ++f;
      continue;
    }
    uint32_t conv_start = f++;
    while (at(f) > 0 && ((at(f) >= '0' && at(f) <= '9') || at(f) == '.')) ++f;
    if (at(f) <= 0) break;  // the format ends inside a conversion
    char letter = char(at(f++));
    // One register is consumed per conversion, before the letter is examined. Register numbers
    // past RA supply 0.
    uint32_t value = reg <= MIPS_RA ? mips_get_reg(reg) : 0;
    ++reg;
    // The flags, width and precision as written.
    bool zero = false, bad = false;
    int width = 0, precision = -1;
    uint32_t i = conv_start + 1;
    if (at(i) == '0') zero = true;
    // The cap is applied at each digit, so a long run of digits cannot overflow: "%100d" goes 1,
    // 10, 63. A leading zero sets the flag and adds nothing to the width.
    for (; i < f - 1 && at(i) != '.'; ++i) width = width * 10 + (at(i) - '0') > 63 ? 63 : width * 10 + (at(i) - '0');
    if (i < f - 1) {
      // A dot with no digits means precision 0, as distinct from -1 for no dot. A second dot makes
      // a numeric conversion malformed, and its text is then copied out unchanged.
      precision = 0;
      for (++i; i < f - 1; ++i) {
        if (at(i) == '.') bad = true;
        else precision = precision * 10 + (at(i) - '0') > 63 ? 63 : precision * 10 + (at(i) - '0');
      }
    }
    switch (letter) {
      case 'd': case 'u': case 'x': case 'X':
        if (!bad) {
          out += format_number(letter, value, zero, width, precision);
          break;
        }
        [[fallthrough]];
      default:
        out.append(reinterpret_cast<const char *>(psx_ram + conv_start), f - conv_start);
        break;
      case 'c': {
        std::string s(1, char(value & 0xFF));
        // A zero character would end the guest's string early, so it is left out and only the
        // padding remains.
        if (s[0] == 0) s.clear();
        if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), ' ');
        out += s;
        break;
      }
      case 's': {
        uint32_t cap = precision >= 0 ? uint32_t(precision) : kMaxConversion;
        std::string s = ram_text(value, cap);
        if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), ' ');
        out += s;
        break;
      }
      case '%': out += '%'; break;
    }
  }
  dest &= kRamMask;
  // One byte is kept for the terminator. At dest 0x1FFFFC four bytes fit, so "abcdef" is stored as
  // "abc" plus zero and 3 is returned.
  uint32_t n = room(dest, out.size() + 1);
  if (n == 0) return 0;
  uint32_t text = n - 1 < out.size() ? n - 1 : uint32_t(out.size());
  std::memcpy(psx_ram + dest, out.data(), text);
  psx_ram[dest + text] = 0;
  return text;
}

// Prints in printf style until the song's allowance of kNoteLimit lines is used up, so that a
// service failing in a loop cannot flood the output.
void iop_note(const char *fmt, ...) {
  if (!qz_line_allowed(&g.notes, kNoteLimit, "IOP: further messages of this song are suppressed"))
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

// Separate from iop_reset, which leaves the message count alone.
void iop_notes_reset() { g.notes = 0; }

namespace {

// ---- modules ----

void thbase(uint32_t s, uint32_t a0, uint32_t a1, uint32_t a2) {
  // s is the service number from the import stub. Services that return without set_v0 leave the
  // caller's v0 as it was.
  switch (s) {
    case 4: {
      // The parameter block holds the entry at +8 and the stack size at +12. The sum is taken in
      // 64 bits so that a huge size fails the check instead of wrapping. With the heap at 0x50008
      // and size 0x1000, the stack starts at 0x50010, the heap moves to 0x51010 and SP becomes
      // 0x80051000.
      uint32_t size = psx_ram_word((a0 & kWordMask) + 12);
      uint64_t stack = (uint64_t(iop_get_heap()) + 15) & ~15ull;
      if (g.thread_count >= kMaxThreads || stack + size > kPsxRamSize) {
        set_v0(0xFFFFFFFFu);
        return;
      }
      iop_set_heap(uint32_t(stack + size));
      Thread &th = g.thread[g.thread_count];
      th = Thread{};
      th.state = kCreated;
      th.entry = psx_ram_word((a0 & kWordMask) + 8);
      th.stack = uint32_t(stack);
      th.stack_size = size;
      th.pc = th.entry;
      th.r[29] = (th.stack + th.stack_size - 16) | 0x80000000u;
      // The id is the table index. iop_reset occupies entry 0, so the first thread created gets 1.
      set_v0(uint32_t(g.thread_count++));
      return;
    }
    case 6:
      if (!valid_thread(a0)) return;
      // During an interrupt the CPU holds the handler's registers, so the thread is only marked
      // ready and a later thread_switch picks it up.
      if (g.in_handler) {
        if (g.thread[a0].state != kRunning) g.thread[a0].state = kReady;
        return;
      }
      // The caller is saved as ready before the new thread loads, because loading changes
      // g.current. This also covers a thread starting itself: it is saved at RA and resumes there.
      thread_save(g.current, true);
      thread_load(int(a0));
      return;
    case 20: set_v0(uint32_t(g.current)); return;
    case 24: block(kSleeping, 0); return;
    case 25:
      if (valid_thread(a0)) g.thread[a0].state = kReady;
      return;
    case 26:
      if (valid_thread(a0) && g.thread[a0].state != kRunning) g.thread[a0].state = kReady;
      return;
    case 33: {
      // The wait is in ticks of 36,864,000 per second and a0 is in microseconds: 1000 gives 36864.
      // Values up to 99 use the fixed minimum of 3686, and results beyond 32 bits are held at
      // 0xFFFFFFFF.
      uint32_t wait = 3686;
      if (a0 > 99) {
        long double ticks = (long double)a0 / 1000000.0L * 36864000.0L;
        wait = ticks >= 4294967295.0L ? 0xFFFFFFFFu : uint32_t(ticks);
      }
      block(kDelayed, wait);
      return;
    }
    case 34:
      psx_ram_set_word(a0 & kWordMask, uint32_t(g.clock));
      psx_ram_set_word((a0 & kWordMask) + 4, uint32_t(g.clock >> 32));
      set_v0(0);
      return;
    case 39: {
      // Multiplying before dividing keeps the fraction, and the product of a 32-bit a0 fits in 64
      // bits. 1000 microseconds become 36864 ticks, stored low word first.
      uint64_t t = uint64_t(a0) * 36864000ull / 1000000ull;
      psx_ram_set_word(a1 & kWordMask, uint32_t(t));
      psx_ram_set_word((a1 & kWordMask) + 4, uint32_t(t >> 32));
      set_v0(0);
      return;
    }
    case 40: {
      // The reverse conversion, split into whole seconds at a1 and remaining microseconds at a2:
      // 55,296,000 ticks are 1,500,000 microseconds, stored as 1 and 500,000.
      uint64_t t = psx_ram_word(a0 & kWordMask) | (uint64_t(psx_ram_word((a0 & kWordMask) + 4)) << 32);
      uint64_t u = t * 1000000ull / 36864000ull;
      psx_ram_set_word(a1 & kWordMask, uint32_t(u / 1000000));
      psx_ram_set_word(a2 & kWordMask, uint32_t(u % 1000000));
      return;
    }
    default: break;
  }
}

void thevent(uint32_t s, uint32_t a0, uint32_t a1) {
  if (s == 4) {
    if (g.flag_count >= kMaxFlags) {
      set_v0(0xFFFFFFFFu);
      return;
    }
    // The initial bits are at +4 of the parameter block. The id handed out is the index plus one,
    // which leaves 0 free to be rejected as invalid below.
    g.flag[g.flag_count++] = psx_ram_word((a0 & kWordMask) + 4);
    set_v0(uint32_t(g.flag_count));
    return;
  }
  if (a0 == 0 || a0 > uint32_t(g.flag_count)) {
    set_v0(0xFFFFFFFFu);
    return;
  }
  uint32_t &bits = g.flag[a0 - 1];
  switch (s) {
    case 6: bits |= a1; set_v0(0); return;
    case 7:
      bits |= a1;
      set_v0(0);
      // wait records just the flag's index, so each thread waiting on this flag becomes ready
      // whichever bits it asked for.
      for (int i = 0; i < g.thread_count; ++i)
        if (g.thread[i].state == kWaitFlag && g.thread[i].wait == a0 - 1) g.thread[i].state = kReady;
      return;
    case 8:
    // a1 is the mask of bits to keep, so clearing bit 0 means passing 0xFFFFFFFE.
    case 9: bits &= a1; set_v0(0); return;
    case 10:
      // One bit in common is enough to go on, and the bits stay set. The wait stores the
      // zero-based index, the same form that service 7 compares.
      if (bits & a1) set_v0(0);
      else block(kWaitFlag, a0 - 1);
      return;
    default: break;
  }
}

void thsemap(uint32_t s, uint32_t a0) {
  if (s == 4) {
    for (int i = 0; i < kMaxSemas; ++i) {
      if (g.sema[i].in_use) continue;
      // The parameter block gives the starting count at +8 and the maximum at +12. Ids are plain
      // indices, so 0 is a valid semaphore.
      g.sema[i] = {1, int32_t(psx_ram_word((a0 & kWordMask) + 8)), int32_t(psx_ram_word((a0 & kWordMask) + 12))};
      set_v0(uint32_t(i));
      return;
    }
    iop_note("IOP: out of semaphores!\n");
    set_v0(0xFFFFFFFFu);
    return;
  }
  if (a0 >= uint32_t(kMaxSemas)) {
    set_v0(0xFFFFFFFFu);
    return;
  }
  Sema &sm = g.sema[a0];
  if (s == 6 || s == 7) {
    // A waiter gets the signal directly: the lowest-numbered one becomes ready and the count stays
    // unchanged. It resumes after its wait call and never decrements, so raising the count as well
    // would grant the signal twice.
    for (int i = 0; i < g.thread_count; ++i) {
      if (g.thread[i].state == kWaitSema && g.thread[i].wait == a0) {
        g.thread[i].state = kReady;
        set_v0(0);
        return;
      }
    }
    if (sm.count < sm.max) {
      ++sm.count;
      set_v0(0);
    } else {
      set_v0(uint32_t(-420));
    }
  } else if (s == 8) {
    // v0 is set before block because block saves the registers; the waiter later resumes at RA and
    // finds this 0 as its result.
    set_v0(0);
    if (sm.count > 0) --sm.count;
    else block(kWaitSema, a0);
  }
}

void timrman(uint32_t s, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (s == 4) {
    if (a1 != 32) iop_note("IOP: AllocHardTimer doesn't support 16-bit timers!\n");
    if (g.timer_count >= kMaxTimers) {
      set_v0(0xFFFFFFFFu);
      return;
    }
    g.timer[g.timer_count] = Timer{};
    // The handle is the index plus one, so 0 is invalid. The new timer stays inactive until
    // service 23, and a width other than 32 brings only a message.
    set_v0(uint32_t(++g.timer_count));
    return;
  }
  // Answered before the handle check, so these two succeed with whatever handle is passed.
  if (s == 6 || s == 22) {
    set_v0(0);
    return;
  }
  if (a0 == 0 || a0 > uint32_t(g.timer_count)) {
    set_v0(0xFFFFFFFFu);
    return;
  }
  Timer &t = g.timer[a0 - 1];
  switch (s) {
    case 10: set_v0(t.count); return;
    case 20:
      t.target = a1;
      t.handler = a2;
      t.argument = a3;
      set_v0(0);
      return;
    case 23:
      // Starting sets the count back to zero. Stopping below leaves it, so service 10 can still
      // read the last value.
      t.active = 1;
      t.count = 0;
      set_v0(0);
      return;
    case 24:
      t.active = 0;
      set_v0(0);
      return;
    default: break;
  }
}

void intrman(uint32_t s, uint32_t a0, uint32_t a2, uint32_t a3) {
  switch (s) {
    case 4:
      // Slot 0 takes interrupt 36 and slot 1 takes 40; iop_dma_done runs them for channel 4 and
      // channel 7. Other interrupt numbers are accepted without being stored.
      if (a0 == 36 || a0 == 40) {
        int k = a0 == 36 ? 0 : 1;
        g.dma_handler[k] = a2;
        g.dma_argument[k] = a3;
      }
      return;
    case 17:
      // Suspension is a flag and not a counter: a second suspend returns -102, and a single resume
      // ends it.
      set_v0(g.suspended ? uint32_t(-102) : 0);
      g.suspended = 1;
      return;
    case 18:
      g.suspended = 0;
      set_v0(0);
      return;
    case 23: set_v0(0); return;
    default: return;
  }
}

void sysclib(uint32_t s, uint32_t a0, uint32_t a1, uint32_t a2) {
  uint32_t d = a0 & kRamMask, src = a1 & kRamMask;
  switch (s) {
    case 12: {
      // The nested room calls limit the length by the RAM left behind both source and destination.
      uint32_t n = room(src, room(d, a2));
      for (uint32_t i = 0; i < n; ++i) psx_ram[d + i] = psx_ram[src + i];
      set_v0(a0);
      return;
    }
    case 13: {
      uint32_t n = room(src, room(d, a2));
      // Copies from the last byte down, so a destination overlapping the source from above does
      // not overwrite bytes still to be read: moving 0x100..0x103 to 0x102 keeps all four values.
      for (uint32_t i = n; i-- > 0;) psx_ram[d + i] = psx_ram[src + i];
      set_v0(a0);
      return;
    }
    case 14: std::memset(psx_ram + d, int(a1 & 0xFF), room(d, a2)); return;
    case 17: std::memset(psx_ram + d, 0, room(d, a1)); return;
    case 19: iop_printf(a0, a1, MIPS_A2); return;
    case 23: {
      uint32_t i = 0;
      for (; d + i < kPsxRamSize && src + i < kPsxRamSize; ++i) {
        psx_ram[d + i] = psx_ram[src + i];
        if (!psx_ram[src + i]) break;
      }
      set_v0(a0);
      return;
    }
    // The explicit limit replaces the default of kMaxPath, which would report longer strings as
    // 1024.
    case 27: set_v0(uint32_t(ram_text(d, kPsxRamSize).size())); return;
    case 30: {
      uint32_t i = 0;
      for (; i < a2 && d + i < kPsxRamSize && src + i < kPsxRamSize && psx_ram[src + i]; ++i)
        psx_ram[d + i] = psx_ram[src + i];
      if (d + i < kPsxRamSize) psx_ram[d + i] = 0;
      set_v0(a0);
      return;
    }
    case 36: {
      if (a1) iop_note("IOP: Unhandled strtol with non-NULL second parm\n");
      std::string text = ram_text(d, kPsxRamSize);
      int base = int32_t(a2);
      // Bases that strtol does not accept give 0. Where long has 64 bits the result can exceed the
      // guest's word, so it is clamped: "4000000000" in base 10 becomes 0x7FFFFFFF.
      long v = (base == 0 || (base >= 2 && base <= 36)) ? std::strtol(text.c_str(), nullptr, base) : 0;
      if (v > 0x7FFFFFFFL) v = 0x7FFFFFFFL;
      if (v < -0x7FFFFFFFL - 1) v = -0x7FFFFFFFL - 1;
      set_v0(uint32_t(int32_t(v)));
      return;
    }
    default: return;
  }
}

void sysmem(uint32_t s, uint32_t a1) {
  if (s == 4) {
    // Memory is handed out by moving the heap top upward in 16-byte steps. With the heap at
    // 0x20004, a request for 0x21 bytes gets 0x20010 and the heap moves to 0x20040.
    uint64_t start = (uint64_t(iop_get_heap()) + 15) & ~15ull;
    uint64_t size = (uint64_t(a1) + 15) & ~15ull;
    // A rounded size of exactly 0x110000 is placed at 0x60000 whatever the heap top is, and the
    // heap top then becomes 0x170000.
    if (size == 0x110000) {
      iop_note("SH Hack: was %x now %x\n", uint32_t(start), 0x60000u);
      start = 0x60000;
    }
    if (start + size > kPsxRamSize) {
      set_v0(0);
      return;
    }
    iop_set_heap(uint32_t(start + size));
    set_v0(uint32_t(start));
  } else if (s == 7 || s == 8) {
    // Reports the space above the heap top, with 0 for a heap at or beyond the end of RAM, where
    // the subtraction would wrap.
    uint32_t heap = iop_get_heap();
    set_v0(heap < kPsxRamSize ? kPsxRamSize - heap : 0);
  }
}

void loadcore(uint32_t s, uint32_t a0) {
  if (s != 6) return;
  uint32_t t = a0 & kWordMask;
  if (psx_ram_word(t) != 0x41C00000u) {
    iop_note("ERROR: Entry table signature missing\n");
  } else if (g.library_count < kMaxLibraries) {
    Library &lib = g.library[g.library_count++];
    // The export table has its name at +12 and its function addresses from +20. Storing them lets
    // iop_hle_call send imports of this name into the module's own code.
    std::string name = ram_text(t + 12, 8);
    std::snprintf(lib.name, sizeof lib.name, "%s", name.c_str());
    lib.table = (a0 + 20) & kRamMask;
  }
  set_v0(0);
}

void modload(uint32_t a0, uint32_t a1, uint32_t a2) {
  // Room for the argument list is claimed from the heap before the module is loaded. The kMaxArgs
  // words take 80 of the 0x800 bytes.
  uint64_t args = (uint64_t(iop_get_heap()) + 15) & ~15ull;
  if (args + 0x800 > kPsxRamSize) return;
  iop_set_heap(uint32_t(args + 0x800));
  std::string path = ram_text((a0 & kWordMask) + 8);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kModuleBuffer]);
  int32_t size = psf2_load_file(path.c_str(), buf.get(), kModuleBuffer);
  if (size == -1) return;
  uint32_t entry = psf2_load_elf(buf.get(), uint32_t(size));
  if (entry == 0xFFFFFFFFu) return;
  uint32_t argv[kMaxArgs];
  int argc = 1;
  argv[0] = a0;
  if (a1 != 0) {
    // The argument block is a run of zero-terminated strings, a1 bytes in total. A new argument
    // starts behind each zero except one in the last byte: "ab", "cd", "e" with their zeros make
    // a1 = 8 and give a2, a2+3 and a2+6, so argc is 4 with the path.
    argv[argc++] = a2;
    uint32_t block = a2 & kRamMask, n = room(block, a1);
    for (uint32_t j = 0; j < n && argc < kMaxArgs; ++j)
      if (psx_ram[block + j] == 0 && a1 - j > 1) argv[argc++] = a2 + j + 1;
  }
  for (int i = 0; i < argc; ++i) psx_ram_set_word(uint32_t(args) + 4 * i, argv[i]);
  mips_set_reg(MIPS_A0, uint32_t(argc));
  mips_set_reg(MIPS_A1, uint32_t(args) | 0x80000000u);
  // Finishing the trap instruction moves PC on by 4, so it is set one word short of the entry. RA
  // is untouched, so the module's start routine returns to whoever called the service.
  mips_set_reg(MIPS_PC, entry - 4);
}

void ioman(uint32_t s, uint32_t a0, uint32_t a1, uint32_t a2) {
  if (s == 4) {
    int slot = 0;
    while (slot < kMaxFiles && g.file[slot].in_use) ++slot;
    if (slot == kMaxFiles) {
      iop_note("IOP: out of file slots!\n");
      set_v0(0xFFFFFFFFu);
      return;
    }
    std::string path = ram_text(a0);
    size_t skip = 0;
    // The skip covers the device name and one separator character: "host0:/a.dat" becomes "a.dat".
    // A path shorter than the skip becomes empty.
    if (path.compare(0, 7, "qzfile:") == 0 || path.compare(0, 7, "hefile:") == 0) skip = 8;
    else if (path.compare(0, 6, "host0:") == 0) skip = 7;
    path = skip < path.size() ? path.substr(skip) : std::string();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kFileBuffer]);
    int32_t size = psf2_load_file(path.c_str(), buf.get(), kFileBuffer);
    if (size == -1) {
      set_v0(0xFFFFFFFFu);
      return;
    }
    FileSlot &f = g.file[slot];
    // The slot is claimed after the load has succeeded, so a failed open leaves it free. The data
    // is copied at its real size and the large buffer is released on return.
    f.in_use = true;
    f.data.assign(buf.get(), buf.get() + size);
    f.position = 0;
    set_v0(uint32_t(slot));
    return;
  }
  if (s == 20 || s == 21) {
    set_v0(0);
    return;
  }
  if (a0 >= uint32_t(kMaxFiles)) {
    if (s == 6 || s == 8) set_v0(0xFFFFFFFFu);
    return;
  }
  FileSlot &f = g.file[a0];
  uint32_t size = uint32_t(f.data.size());
  switch (s) {
    case 5:
      f.in_use = false;
      // Swapping with an empty vector releases the memory, which clear() need not do. A later read
      // on this slot sees size 0 and returns 0.
      std::vector<uint8_t>().swap(f.data);
      f.position = 0;
      return;
    case 6: {
      // This test also protects the subtraction below from wrapping when the position lies past
      // the end. With size 100 and position 90, a request for 64 bytes returns 10.
      if (f.position >= size) {
        set_v0(0);
        return;
      }
      uint32_t n = a2 < size - f.position ? a2 : size - f.position;
      n = room(a1, n);
      std::memcpy(psx_ram + (a1 & kRamMask), f.data.data() + f.position, n);
      f.position += n;
      set_v0(n);
      return;
    }
    case 8:
      // a2 selects the origin: 0 the start, 1 the current position, 2 the end, with a1 counted
      // backwards. For 0 and 1, a target outside the allowed range leaves the position alone, and
      // the caller gets the old one back.
      if (a2 == 0 && a1 <= size) f.position = a1;
      else if (a2 == 1 && f.position + a1 < size) f.position += a1;
      else if (a2 == 2) f.position = size - a1;
      set_v0(f.position);
      return;
    default: return;
  }
}

// Lists the services accepted without a message. Some, such as intrman 5 to 9, have no action
// behind them and are here to pass quietly. A new service needs an entry here as well as its case,
// and a new module also needs builtin and perform.
bool handles(const char *name, uint32_t s) {
  struct Row {
    const char *name;
    std::initializer_list<uint32_t> services;
  };
  static const Row kRows[] = {
      {"stdio", {4}}, {"sifman", {5, 7, 8, 29}}, {"thbase", {4, 6, 20, 24, 25, 26, 33, 34, 39, 40}},
      {"thevent", {4, 6, 7, 8, 9, 10}}, {"thsemap", {4, 6, 7, 8}}, {"timrman", {4, 6, 10, 20, 22, 23, 24}},
      {"sysclib", {12, 13, 14, 17, 19, 23, 27, 30, 36}}, {"intrman", {4, 5, 6, 7, 8, 9, 17, 18, 23}},
      {"loadcore", {5, 6}}, {"sysmem", {4, 5, 7, 8, 14}}, {"modload", {7}}, {"ioman", {4, 5, 6, 8, 20, 21}}};
  for (const Row &r : kRows)
    if (std::strcmp(r.name, name) == 0) {
      for (uint32_t x : r.services)
        if (x == s) return true;
      return false;
    }
  return false;
}

// iop_hle_call asks this first, so a loaded module that registers one of these names does not
// replace the native version.
bool builtin(const char *name) {
  static const char *const kNames[] = {"stdio", "sifman", "thbase", "thevent", "thsemap", "timrman",
                                       "sysclib", "intrman", "loadcore", "sysmem", "modload", "ioman"};
  for (const char *n : kNames)
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

void perform(const char *name, uint32_t s, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  if (!handles(name, s)) {
    iop_note("IOP: Unhandled service %d for module %s\n", int(s), name);
    return;
  }
  auto is = [name](const char *n) { return std::strcmp(name, n) == 0; };
  if (is("stdio")) return;  // nothing is printed
  if (is("sifman")) set_v0(s == 5 ? 0 : s == 8 ? 0xFFFFFFFFu : 1);
  else if (is("thbase")) thbase(s, a0, a1, a2);
  else if (is("thevent")) thevent(s, a0, a1);
  else if (is("thsemap")) thsemap(s, a0);
  else if (is("timrman")) timrman(s, a0, a1, a2, a3);
  else if (is("sysclib")) sysclib(s, a0, a1, a2);
  else if (is("intrman")) intrman(s, a0, a2, a3);
  else if (is("loadcore")) loadcore(s, a0);
  else if (is("sysmem")) sysmem(s, a1);
  else if (is("modload")) modload(a0, a1, a2);
  else if (is("ioman")) ioman(s, a0, a1, a2);
}

// The import table of a stub: the signature word searched backwards from the stub's word,
// down to the word at 0xFFFC. The scan looks for the signature's top byte first.
bool find_signature(uint32_t from, uint32_t *at) {
  // The stub's own word may be the signature, and it is tested first because the backward scan
  // covers just the bytes below it.
  if (psx_ram_word(from) == 0x41E00000u) {
    *at = from;
    return true;
  }
  if (from <= 0xFFFC) return false;
  const uint8_t *lo = psx_ram + 0xFFFC;
  size_t len = from - 0xFFFC;  // bytes below the stub's word
  while (len > 0) {
    const void *hit = memrchr(lo, 0x41, len);
    if (!hit) return false;
    size_t off = static_cast<const uint8_t *>(hit) - psx_ram;
    // The next search covers only bytes below this hit, so the range shrinks on each miss and the
    // loop ends. The top byte is the fourth of its word: a hit at 0x10007 tests the word at
    // 0x10004, while one at 0x10005 is skipped.
    len = off - 0xFFFC;
    if ((off & 3) == 3 && psx_ram_word(uint32_t(off & ~size_t(3))) == 0x41E00000u) {
      *at = uint32_t(off & ~size_t(3));
      return true;
    }
  }
  return false;
}

}  // namespace

// Entry point for a trapped import stub. The table found behind the stub names the module; native
// modules are performed here, and registered libraries are entered by redirecting the CPU.
void iop_hle_call(uint32_t pc, uint32_t service) {
  uint32_t a0 = mips_get_reg(MIPS_A0), a1 = mips_get_reg(MIPS_A1);
  uint32_t a2 = mips_get_reg(MIPS_A2), a3 = mips_get_reg(MIPS_A3);
  uint32_t at = 0;
  if (!find_signature(pc & kWordMask, &at)) {
    iop_note("FATAL ERROR: couldn't find IOP link signature\n");
    return;
  }
  char name[9];
  std::memcpy(name, psx_ram + ((at + 12) & kRamMask), 8);
  name[8] = 0;
  // While this is set, thread_load postpones the register write and thread_save accounts for the
  // unfinished trap. It has to be cleared on leaving, or switches made between slices would never
  // reach the CPU.
  g.in_service = true;
  if (builtin(name)) {
    perform(name, service, a0, a1, a2, a3);
  } else {
    int lib = 0;
    while (lib < g.library_count && std::strcmp(g.library[lib].name, name) != 0) ++lib;
    if (lib < g.library_count) {
      // A delay still pending would be applied after the trap, and a pending jump would override
      // the new PC. The function address is one word per service: table 0x12014 with service 5
      // reads 0x12028.
      mips_set_reg(MIPS_DELAY_VALUE, 0);
      mips_set_reg(MIPS_DELAY_REG, 0);
      mips_set_reg(MIPS_PC, psx_ram_word(g.library[lib].table + 4 * service) - 4);
    } else {
      iop_note("IOP: Unhandled service %d for module %s\n", int(service), name);
    }
  }
  g.in_service = false;
}

// Gives another ready thread its turn and refills the instruction allowance shared by the
// interrupt handlers.
void iop_thread_reschedule() {
  thread_switch();
  g.handler_budget = kHandlerBudget;
}

void iop_run_irq_handler(uint32_t handler, uint32_t argument) {
  // There is one level of interrupt: a request made while a handler runs is dropped with a
  // message, not queued.
  if (g.reentry) {
    iop_note("IOP: ERROR!  IRQ reentry!\n");
    return;
  }
  g.reentry = 1;
  static const uint32_t kSaved[] = {MIPS_HI, MIPS_LO, MIPS_PC, MIPS_DELAY_VALUE, MIPS_DELAY_REG};
  // The whole CPU context is kept locally, because the handler borrows the CPU from whichever
  // thread was interrupted. Thread records are not used, so the scheduler sees no switch.
  uint32_t regs[32], other[5];
  for (int i = 0; i < 32; ++i) regs[i] = mips_get_reg(MIPS_R0 + i);
  for (int i = 0; i < 5; ++i) other[i] = mips_get_reg(kSaved[i]);
  mips_set_reg(MIPS_PC, handler);
  mips_set_reg(MIPS_A0, argument);
  mips_set_reg(MIPS_RA, kHandlerReturn);
  psx_ram_set_word(0x1000, psx_trap_word);
  // The nested mips_execute calls use the same cycle counter, so the interrupted slice's remainder
  // is put back afterwards.
  int left = mips_get_icount();
  g.in_handler = true;
  g.handler_stop = false;
  for (int run = 0; run < kHandlerLimit && !g.handler_stop && g.handler_budget > 0;) {
    // The return counts once no delay is pending, so a load or jump in flight is completed first.
    // PC is looked at only between runs of about ten instructions.
    if (mips_get_reg(MIPS_PC) == kHandlerReturn && mips_get_reg(MIPS_DELAY_REG) == 0) break;
    int n = mips_execute(10);
    run += n;
    g.handler_budget -= n;
  }
  g.in_handler = false;
  mips_set_icount(left);
  // The handler's registers, v0 included, are discarded. What lasts is its effect on RAM and on
  // kernel state, such as threads it made ready.
  for (int i = 0; i < 32; ++i) mips_set_reg(MIPS_R0 + i, regs[i]);
  for (int i = 0; i < 5; ++i) mips_set_reg(kSaved[i], other[i]);
  g.reentry = 0;
}

// ---- the machine's hooks ----

bool iop_irq_suspended() { return g.suspended != 0; }

void iop_dma_done(int channel) {
  int k = channel == 4 ? 0 : 1;
  // A zero address means that no handler is registered for the channel.
  if (g.dma_handler[k]) iop_run_irq_handler(g.dma_handler[k], g.dma_argument[k]);
}

void iop_timers_run() {
  for (int i = 0; i < g.thread_count; ++i) {
    Thread &th = g.thread[i];
    if (th.state != kDelayed) continue;
    // A wait of 20 goes to 12, then 4, and the third run makes the thread ready.
    if (th.wait > kSleepStep) {
      th.wait -= kSleepStep;
      continue;
    }
    th.wait = 0;
    th.state = kReady;
    g.became_ready = true;
    // Switching here lets the woken thread take over at once, or another ready one that comes
    // earlier in the round.
    thread_switch();
  }
  g.clock += kClockStep;
  for (int i = 0; i < g.timer_count; ++i) {
    Timer &t = g.timer[i];
    if (t.active <= 0) continue;
    t.count += kClockStep;
    if (t.count >= t.target) {
      // Subtracting the target instead of zeroing keeps the excess, so the average rate stays
      // right. With target 1000 the count goes 836, then 1672, which fires and leaves 672; the
      // next step reaches 1508 and fires again.
      t.count -= t.target;
      iop_run_irq_handler(t.handler, t.argument);
      g.became_ready = true;
    }
  }
}

void iop_reset() {
  // File slots own vectors, so they are emptied one by one; the plain records below can be cleared
  // with memset.
  for (FileSlot &f : g.file) {
    f.in_use = false;
    std::vector<uint8_t>().swap(f.data);
    f.position = 0;
  }
  std::memset(g.thread, 0, sizeof g.thread);
  std::memset(g.sema, 0, sizeof g.sema);
  std::memset(g.flag, 0, sizeof g.flag);
  std::memset(g.timer, 0, sizeof g.timer);
  std::memset(g.library, 0, sizeof g.library);
  // Thread 0 stands for the code the CPU is already set up to run. Its record needs no registers
  // yet, since the first save fills them in.
  g.thread_count = 1;
  g.current = 0;
  g.thread[0].state = kRunning;
  g.flag_count = g.timer_count = g.library_count = 0;
  g.dma_handler[0] = g.dma_handler[1] = g.dma_argument[0] = g.dma_argument[1] = 0;
  g.suspended = 0;
  g.clock = 0;
  g.became_ready = false;
  g.reentry = 0;
  g.in_service = g.in_handler = g.handler_stop = false;
  g.pending_load = -1;
  g.handler_budget = kHandlerBudget;
}

void ps2_run_slice() {
  // Cleared before the timers run, so that afterwards it tells whether this slice made a thread
  // ready.
  g.became_ready = false;
  psx_timers_run();
  if (g.current >= 0) {
    // The timers may already have loaded a thread, which then runs here. The branch below serves
    // an idle CPU and takes the lowest-numbered ready thread.
    run_cpu(kSliceCycles);
  } else if (g.became_ready) {
    int t = 0;
    while (t < g.thread_count && g.thread[t].state != kReady) ++t;
    if (t < g.thread_count) {
      thread_load(t);
      run_cpu(kSliceCycles);
    } else {
      mips_end_timeslice();
    }
  }
}

int32_t iop_thread_count() { return g.thread_count; }
int32_t iop_current_thread() { return g.current; }
iop_thread_view iop_thread_state(int t) {
  // The mask keeps any index inside the table and relies on kMaxThreads being a power of two. For
  // the running thread, pc and stack pointer are those of its last save or creation, not the live
  // CPU values.
  const Thread &th = g.thread[t & (kMaxThreads - 1)];
  return {th.state, th.wait, th.pc, th.r[29]};
}
uint64_t iop_clock() { return g.clock; }
