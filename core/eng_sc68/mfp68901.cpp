// MC68901 timers: counters are worked out from elapsed units when they are read or
// their control changes; events cost an addition and a four-way minimum.
#include "mfp68901.h"

#include <cstring>
#include <utility>

const uint32_t mfp_prescale_units[8] = {0, 2500, 6250, 10000, 31250, 40000, 62500, 125000};

namespace {

enum { kGPIP = 0, kIERA = 3, kIERB = 4, kIMRA = 9, kIMRB = 10, kVR = 11, kTACR = 12 };

// mode and prescale are zero together, which marks a stopped timer. counter and reload stay within
// 1 to 256, where 256 stands for a data byte of 0.
struct mfp_timer {
  uint32_t vector_offset;
  uint8_t level;
  uint8_t enable_bit;
  uint8_t ier;  // IERA or IERB; the mask register is 6 above
  int32_t last;
  int32_t due;
  uint32_t frac;
  uint32_t prescale;
  int32_t period;
  int32_t counter;
  int32_t reload;
  uint32_t mode;
};

struct State {
  uint8_t reg[32];
  mfp_timer timer[4] = {
      {0x34, 6, 0x20, kIERA, 0, 0, 0, 0, 0, 256, 256, 0},
      {0x20, 6, 0x01, kIERA, 0, 0, 0, 0, 0, 256, 256, 0},
      {0x14, 6, 0x20, kIERB, 0, 0, 0, 0, 0, 256, 256, 0},
      {0x10, 6, 0x10, kIERB, 0, 0, 0, 0, 0, 256, 256, 0},
  };
  mfp_timer *current = nullptr;
  io_irq irq = {0, 6};
} S;

// The result stays positive up to cycle 11184810; due times are compared as signed numbers, so the
// origin has to be moved back before that.
inline int32_t units(uint32_t cycle) { return int32_t(cycle * 192u); }

// Brings counter up to now by whole counts and keeps the remainder in frac, so frequent reads lose
// no time. A stopped timer has prescale 0 and must leave before the division.
void catch_up(mfp_timer &t, int32_t now) {
  if (now == t.last || !t.prescale) return;
  uint32_t elapsed = uint32_t(now) - uint32_t(t.last) + t.frac;
  uint32_t n = elapsed / t.prescale;
  t.frac = elapsed % t.prescale;
  t.last = now;
  int64_t k = int64_t(t.counter) - n;
  // Wraps into 1..reload however many periods have passed: counter 5, n 7, reload 10 gives k = -2,
  // then 10 - 2 = 8.
  if (k <= 0) k = t.reload + k % t.reload;
  t.counter = int32_t(k);
}

void choose_current() {
  S.current = nullptr;
  for (mfp_timer &t : S.timer) {
    if (!t.mode) continue;
    // On equal due times the later table entry wins, so timer D is taken before C, B and A.
    if (!S.current || t.due <= S.current->due) S.current = &t;
  }
}

uint32_t mfp_timer_read_data(int which, uint32_t cycle) {
  mfp_timer &t = S.timer[which];
  if (t.mode) catch_up(t, units(cycle));
  return uint32_t(t.counter);
}

void mfp_timer_write_data(int which, uint32_t value) {
  mfp_timer &t = S.timer[which];
  t.reload = value ? int32_t(value) : 256;
  // A running timer keeps its counter and due time; the new period is first added when
  // mfp_interrupt takes the next expiry.
  if (t.mode) t.period = int32_t(uint32_t(t.reload) * t.prescale);
  else t.counter = t.reload;
}

void set_mode(mfp_timer &t, uint32_t m, int32_t now) {
  if (m == 0) {
    if (!t.mode) return;
    // The count is settled while the old prescale is still known; it then stays readable and is
    // where a later start resumes.
    catch_up(t, now);
    t.mode = 0;
    t.frac = 0;
    t.prescale = 0;
    t.period = 0;
  } else if (m == t.mode) {
    return;
  } else if (!t.mode) {
    t.mode = m;
    t.prescale = mfp_prescale_units[m];
    t.last = now;
    // The first expiry uses the remaining count, later ones the full reload. With mode 1 and
    // counter 256 it comes 2500 * 256 = 640000 units after now.
    t.due = int32_t(uint32_t(now) + t.prescale * uint32_t(t.counter) - t.frac);
    t.period = int32_t(t.prescale * uint32_t(t.reload));
  } else {
    // Elapsed time must be counted at the old rate before prescale changes. The remaining count is
    // kept and runs on at the new rate.
    catch_up(t, now);
    t.frac = 0;
    t.mode = m;
    t.prescale = mfp_prescale_units[m];
    t.due = int32_t(uint32_t(now) + t.prescale * uint32_t(t.counter));
    t.period = int32_t(t.prescale * uint32_t(t.reload));
  }
}

void mfp_timer_write_control(int which, uint32_t value, uint32_t cycle) {
  S.reg[kTACR + which] = uint8_t(value);
  int32_t now = units(cycle);
  if (which < 2) {
    set_mode(S.timer[which], value & 7, now);
  } else {
    // One control byte holds two timers: bits 4-6 for C and bits 0-2 for D. Rewriting an unchanged
    // mode leaves that timer undisturbed.
    set_mode(S.timer[2], (value >> 4) & 7, now);
    set_mode(S.timer[3], value & 7, now);
  }
  choose_current();
}

// The register map: one getter and one setter per register index.
typedef uint32_t (*getter)(uint32_t cycle);
typedef void (*setter)(uint32_t value, uint32_t cycle);

template <int I> uint32_t mfp_get_reg(uint32_t) { return S.reg[I]; }
template <int I> void mfp_set_reg(uint32_t v, uint32_t) { S.reg[I] = uint8_t(v); }
template <int T> uint32_t get_data(uint32_t cycle) { return mfp_timer_read_data(T, cycle); }
template <int T> void set_data(uint32_t v, uint32_t) { mfp_timer_write_data(T, v); }
template <int T> void set_control(uint32_t v, uint32_t cycle) { mfp_timer_write_control(T, v, cycle); }

// Indices 15 to 18 read the live counters instead of S.reg. A counter of 256 comes out as 0 once
// reg_read masks it to a byte.
template <int... I> constexpr auto getters(std::integer_sequence<int, I...>) {
  struct Table { getter f[32]; };
  return Table{{(I >= 15 && I <= 18 ? (I == 15 ? get_data<0> : I == 16 ? get_data<1> : I == 17 ? get_data<2> : get_data<3>)
                                    : mfp_get_reg<I>)...}};
}
template <int... I> constexpr auto setters(std::integer_sequence<int, I...>) {
  struct Table { setter f[32]; };
  return Table{{(I == 12   ? set_control<0>
                 : I == 13 ? set_control<1>
                 : I == 14 ? set_control<2>
                 : I == 15 ? set_data<0>
                 : I == 16 ? set_data<1>
                 : I == 17 ? set_data<2>
                 : I == 18 ? set_data<3>
                           : mfp_set_reg<I>)...}};
}
const auto mfp_reg_getters = getters(std::make_integer_sequence<int, 32>());
const auto mfp_reg_setters = setters(std::make_integer_sequence<int, 32>());

inline uint32_t reg_read(uint32_t address, uint32_t cycle) {
  return mfp_reg_getters.f[(address & 0x3F) >> 1](cycle) & 0xFF;
}
inline void reg_write(uint32_t address, uint32_t value, uint32_t cycle) {
  mfp_reg_setters.f[(address & 0x3F) >> 1](value & 0xFF, cycle);
}

uint32_t mfp_read_b(uint32_t a, uint32_t c) { return (a & 1) ? reg_read(a, c) : 0; }
uint32_t mfp_read_w(uint32_t a, uint32_t c) { return (a & 1) ? 0 : reg_read(a + 1, c); }
uint32_t mfp_read_l(uint32_t a, uint32_t c) {
  if (a & 1) return 0;
  uint32_t hi = reg_read(a + 1, c);
  // The second register is accessed 4 cycles later, so a timer counter there is worked out for
  // that later time.
  return hi << 16 | reg_read(a + 3, c + 4);
}
void mfp_write_b(uint32_t a, uint32_t v, uint32_t c) {
  if (a & 1) reg_write(a, v, c);
}
void mfp_write_w(uint32_t a, uint32_t v, uint32_t c) {
  if (!(a & 1)) reg_write(a + 1, v, c);
}
void mfp_write_l(uint32_t a, uint32_t v, uint32_t c) {
  if (a & 1) return;
  reg_write(a + 1, v >> 16, c);
  reg_write(a + 3, v, c + 4);
}

// Takes at most one expiry per call and returns the shared S.irq, which the next delivered
// interrupt overwrites.
io_irq *mfp_interrupt(uint32_t cycle) {
  mfp_timer *t = S.current;
  if (!t || units(cycle) < t->due) return nullptr;
  // Adding the period to the old due time, not to the current time, keeps the rate exact when the
  // call comes late. It happens before the enable test, so masked timers keep running too.
  t->due = int32_t(uint32_t(t->due) + uint32_t(t->period));
  choose_current();
  uint8_t bit = t->enable_bit;
  if (!(S.reg[t->ier] & bit) || !(S.reg[t->ier + 6] & bit)) return nullptr;
  // With VR at its reset value 0x40, timer A gives 4 * 64 + 0x34 = 0x134.
  S.irq.vector = uint32_t(S.reg[kVR] >> 4) * 64 + t->vector_offset;
  S.irq.level = t->level;
  return &S.irq;
}

int32_t mfp_next_interrupt(uint32_t cycle) {
  if (!S.current) return kIoNoInterrupt;
  // Rounds up to the first cycle at which mfp_interrupt will accept the expiry: due 640000 gives
  // 3334, as 3333 * 192 is still short. An overdue timer can give a negative result.
  return int32_t((uint32_t(S.current->due) + 191u) / 192u - cycle);
}

void mfp_adjust_cycle(uint32_t cycles) {
  if (!cycles) return;
  uint32_t d = cycles * 192u;
  for (mfp_timer &t : S.timer) {
    if (!t.mode) continue;
    t.due = int32_t(uint32_t(t.due) - d);
    // When the new origin lies past last, the counts up to it are settled first, since last cannot
    // go below 0.
    if (d > uint32_t(t.last)) {
      catch_up(t, int32_t(d));
      t.last = 0;
    } else {
      t.last = int32_t(uint32_t(t.last) - d);
    }
    if (t.due < 0) t.due = 0;
    if (t.last < 0) t.last = 0;
  }
}

void mfp_clear() {
  std::memset(S.reg, 0, sizeof S.reg);
  S.reg[kGPIP] = 0x80;
  S.reg[kVR] = 0x40;
  S.current = nullptr;
  for (mfp_timer &t : S.timer) {
    t.mode = 0;
    t.reload = t.counter = 256;
    t.period = t.due = t.last = 0;
    t.prescale = t.frac = 0;
  }
}

int mfp_reset() {
  mfp_clear();
  return 0;
}

}  // namespace

io_plugin mfp_io = {nullptr,      "MFP-68901",  0xFFFFFA00,    0xFFFFFA2F,         mfp_read_b,
                    mfp_read_w,   mfp_read_l,   mfp_write_b,   mfp_write_w,        mfp_write_l,
                    mfp_interrupt, mfp_next_interrupt, mfp_adjust_cycle, mfp_reset};

int mfp_init() {
  mfp_clear();
  return 0;
}
