// HuC6280 interpreter, the exact form of each instruction and the counting of loops' turns;
// the run loop is in h6280_run.cpp. Every logical address wraps to 16 bits, so no page index
// ever leaves 0-7.
#include "cpu/huc6280/h6280.h"
#include "cpu/huc6280/h6280_run.h"

#include <cstring>
#include <utility>

h6280_regs_t h6280_regs;
int32_t h6280_icount = 0;
uint8_t h6280_speed = 0;
int32_t h6280_transfer_left = 65536;
bool h6280_count_turns = true;
uint64_t h6280_turns_counted = 0;

const uint8_t h6280_cycles[256] = {H6280_CYCLES};

namespace h6280_impl {

Watch W;
int g_more_lines = 0;
int g_lines_counted = 0;

template <>
void Run<false>::dispatch(uint8_t op) {
  switch (op) {
#define L(n) case n: icount -= kCycles[n]; op_##n(); break;
    H6280_OPS
#undef L
  }
}

int32_t exact_run(int32_t cycles) {
  for (;;) {
    Run<false> s;
    s.load();
    const uint32_t ppc = s.rpc;
    const int32_t before = s.icount;
    s.dispatch(s.fetch());
    const int32_t result = step_tail(s, cycles, before - s.icount, ppc);
    if (result >= 0) return result;
    s.save();
  }
}

void step_exact() {
  Run<false> r;
  r.load();
  r.dispatch(r.fetch());
  r.save();
}

namespace {

// An opcode alone, its base cost not charged.
template <int OP> void handler() {
  Run<false> r;
  r.load();
  r.dispatch(uint8_t(OP));
  r.icount += h6280_cycles[OP];
  r.save();
}

// ---- repeating loops ----------------------------------------------------------------------
// A turn: the instructions from one of a loop's instructions back to it, each with the
// registers before it and the cycles from the turn's start to its end. It repeats as long as
// the bytes it touched hold their values, the I/O it touched reports the same key, the pages
// are mapped as they were and no interrupt is waiting to be taken: every later turn then runs
// the same instructions on the same inputs, so a run of them is counted, not run.
struct TurnStep {
  uint16_t pc, ea;
  uint8_t a, x, y, p, s, zp;
  uint8_t sets;  // what the step forms (Watch::sets)
  int32_t end;
  uint32_t key;  // hes_io_key()
};
constexpr int kPcHash = 64;
constexpr int kTurnCycles = 2048;  // a longer turn is not counted
struct Span {
  int m;          // the last step counted
  int64_t used;   // the cycles of the steps counted
  int64_t steps;  // the steps counted
};
constexpr uint8_t kWriteFirst = 0x80, kNever = 0xFF;
struct Turn {
  bool valid = false;
  int n = 0;
  int32_t cycles = 0;
  // From step k on, the steps to the first that forms a zero-page address, an address
  // (kNever: none does).
  uint8_t zp_reach[kTurnSteps], ea_reach[kTurnSteps];
  uint8_t *read_page[8], *write_page[8];  // the mapping the turn ran with
  int bytes = 0;
  uint8_t *at[kTurnBytes];
  TurnStep step[kTurnSteps];
  int8_t pc_first[kPcHash];     // the steps by the low bits of their address, in order:
  int8_t pc_next[kTurnSteps];   // the first, then each one's next (-1: no more)
  // The bytes before step k (k = n: after the last, as before the first).
  uint8_t before[kTurnSteps + 1][kTurnBytes];
  // From step k on, the steps to byte i's first use (bits 0-6), kWriteFirst when that use
  // writes it without reading it: the turn then does not depend on the byte's value before.
  uint8_t reach[kTurnSteps][kTurnBytes];
  // The step under way at each cycle of the turn: ending[c] is the first step whose end
  // lies past c.
  uint8_t ending[kTurnCycles];
  // From the start of step k, up to the first instruction whose end lies d cycles or more on.
  Span span(int k, int64_t d) const {
    const int64_t from = k ? step[k - 1].end : 0;
    const int64_t target = from + d;
    const int64_t q = (target - 1) / cycles;
    const int64_t rem = target - q * cycles;
    const int m = ending[rem - 1];
    return {m, q * cycles + step[m].end - from, q * n + m - k + 1};
  }
};
Turn g_turns[2];
Turn *g_turn = &g_turns[0];   // the loop known
Turn *g_spare = &g_turns[1];  // the one being watched
int32_t g_watch_wait = 0;     // calls before the next watch
int32_t g_watch_backoff = 1;

bool line_waiting() {
  return (R.irq_state[H6280_IRQ1] && !(R.irq_mask & 2)) ||
         (R.irq_state[H6280_IRQ2] && !(R.irq_mask & 1)) ||
         (R.irq_state[H6280_TIMER] && !(R.irq_mask & 4));
}

void snap(TurnStep &t, const Run<false> &s) {
  t.pc = uint16_t(s.rpc);
  t.a = uint8_t(s.ra); t.x = uint8_t(s.rx); t.y = uint8_t(s.ry);
  t.p = uint8_t(s.rp); t.s = uint8_t(s.rs);
  t.ea = R.ea; t.zp = R.zp;
  t.key = hes_io_key();
}

bool at_step(const TurnStep &t, const Run<false> &s, uint32_t key) {
  return t.pc == s.rpc && t.a == s.ra && t.x == s.rx && t.y == s.ry && t.p == s.rp &&
         t.s == s.rs && t.key == key;
}

// Runs instructions from the present one under watch until the program is back at it with
// the same registers (a turn: g_turn), or plainly is in no repeating loop. The call's result
// when it ended meanwhile, else -1.
int32_t watch_turn(int32_t cycles, bool &found) {
  Turn &t = *g_spare;
  t.valid = false;
  Run<false> s;
  s.load();
  W.on = true;
  W.spoilt = line_waiting();
  W.bytes = W.changes = 0;
  int n = 0;
  int32_t total = 0;
  bool back = false;
  for (;;) {
    TurnStep &st = t.step[n];
    snap(st, s);
    const uint32_t ppc = s.rpc;
    const int32_t before = s.icount, extra = R.extra_cycles;
    const uint8_t *page = h6280_read_page[ppc >> 13];
    const uint8_t op = page ? page[ppc & 0x1FFF] : 0;
    // SET peeks at the next opcode unwatched; TAM, the video ports, transfers, CSL and CSH
    // change or touch what the turn does not hold.
    if (!page || op == 0xF4 || op == 0x53 || op == 0x03 || op == 0x13 || op == 0x23 ||
        op == 0x73 || op == 0xC3 || op == 0xD3 || op == 0xE3 || op == 0xF3 || op == 0x54 ||
        op == 0xD4)
      W.spoilt = true;
    W.sets = 0;
    W.cur = n;
    std::memset(W.how[n], 0, sizeof W.how[n]);
    s.dispatch(s.fetch());
    st.sets = W.sets;
    const int32_t cost = before - s.icount;
    st.end = total += cost;
    W.log(n);
    if (R.extra_cycles != extra) W.spoilt = true;
    if (s.timer_on && R.timer_ack && R.timer_value - cost <= 0) W.spoilt = true;
    int32_t result = step_tail(s, cycles, cost, ppc);
    if (result >= 0) {
      W.on = false;
      return result;
    }
    if (W.spoilt || ++n == kTurnSteps) break;
    if (at_step(t.step[0], s, hes_io_key())) {
      back = W.back() && !W.spoilt && total <= kTurnCycles;
      break;
    }
  }
  W.on = false;
  s.save();
  if (back) {
    t.n = n;
    t.cycles = total;
    // Before the steps ahead of the turn's first address formed: what the turn's last one
    // left (when the turn forms none, the counted turns leave the registers as they are).
    uint8_t seen = 0;
    for (int j = 0; j < n; j++) {
      if (!(seen & 1)) t.step[j].zp = R.zp;
      if (!(seen & 2)) t.step[j].ea = R.ea;
      seen |= t.step[j].sets;
    }
    for (int j = 2 * n - 1, zp = kNever, ea = kNever; j >= 0; j--) {
      const uint8_t sets = t.step[j < n ? j : j - n].sets;
      if (zp != kNever) zp++;
      if (ea != kNever) ea++;
      if (sets & 1) zp = 0;
      if (sets & 2) ea = 0;
      if (j < n) { t.zp_reach[j] = uint8_t(zp); t.ea_reach[j] = uint8_t(ea); }
    }
    t.bytes = W.bytes;
    for (int i = 0; i < W.bytes; i++) { t.at[i] = W.at[i]; t.before[0][i] = W.first[i]; }
    for (int k = 0, c = 0; k < n; k++) {
      std::memcpy(t.before[k + 1], t.before[k], size_t(W.bytes));
      for (; c < W.changes && W.change[c].step == k; c++)
        t.before[k + 1][W.change[c].byte] = W.change[c].value;
    }
    // Each byte's next use, found walking back twice round the turn.
    for (int i = 0; i < W.bytes; i++) {
      int use = 0;
      uint8_t how = 0;
      for (int j = 2 * n - 1; j >= 0; j--) {
        const int k = j < n ? j : j - n;
        if (W.how[k][i]) { use = j; how = W.how[k][i]; }
        if (j < n) t.reach[j][i] = uint8_t((use - j) | (how == kWrite ? kWriteFirst : 0));
      }
    }
    for (int k = 0, c = 0; k < n; k++)
      for (; c < t.step[k].end; c++) t.ending[c] = uint8_t(k);
    for (int h = 0; h < kPcHash; h++) t.pc_first[h] = -1;
    for (int k = n - 1; k >= 0; k--) {
      const int h = t.step[k].pc % kPcHash;
      t.pc_next[k] = t.pc_first[h];
      t.pc_first[h] = int8_t(k);
    }
    std::memcpy(t.read_page, h6280_read_page, sizeof t.read_page);
    std::memcpy(t.write_page, h6280_write_page, sizeof t.write_page);
    t.valid = true;
    std::swap(g_turn, g_spare);
  }
  found = back;
  return -1;
}

// With the processor at a step of the known turn and its inputs unchanged: the turns up to
// the instruction where the budget runs out or the timer underflows, counted at once. The
// call's result when it ended, -1 when it goes on, -2 when the turn does not apply.
}  // namespace

int32_t count_turns(int32_t cycles, int more) {
  g_lines_counted = 0;
  const Turn &t = *g_turn;
  if (line_waiting() || std::memcmp(t.read_page, h6280_read_page, sizeof t.read_page) != 0 ||
      std::memcmp(t.write_page, h6280_write_page, sizeof t.write_page) != 0)
    return -2;
  Run<false> s;
  s.load();
  const uint32_t key = hes_io_key();
  // The first step with these registers whose bytes are as the turn had them; a byte that
  // differs may do so where the turn writes it before it reads it.
  int k = t.pc_first[s.rpc % kPcHash], stale = 0;
  uint8_t stale_byte[kTurnBytes];
  for (; k >= 0; k = t.pc_next[k]) {
    if (!at_step(t.step[k], s, key)) continue;
    const uint8_t *expect = t.before[k];
    stale = 0;
    int i = 0;
    for (; i < t.bytes; i++) {
      if (*t.at[i] == expect[i]) continue;
      if (!(t.reach[k][i] & kWriteFirst)) break;
      stale_byte[stale++] = uint8_t(i);
    }
    if (i == t.bytes) break;
  }
  if (k < 0) return -2;
  const int64_t budget = s.icount;
  int64_t d = budget;
  if (s.timer_on && R.timer_ack && R.timer_value < d) d = R.timer_value;
  if (d <= 0) return -1;
  // The first instruction whose end lies d cycles or more past the start of step k.
  Span line = t.span(k, d);
  int64_t steps = line.steps;
  h6280_turns_counted += uint64_t(line.steps);
  // Further calls of the machine's, each as h6280_execute(cycles) would count them, while
  // they only count: each ends at its budget, and the timer underflows in none.
  const bool timer_armed = s.timer_on && R.timer_ack;
  int lines = 0;
  int64_t budget_last = budget;
  if (more > 0 && t.n > 1 && d == budget && !(timer_armed && R.timer_value - line.used <= 0)) {
    int64_t timer = s.timer_on ? R.timer_value - line.used : R.timer_value;
    int kk = line.m + 1 == t.n ? 0 : line.m + 1;
    while (lines < more) {
      if (!s.timer_on && self_jump_cost(t.step[kk].pc)) break;  // the call's own shortcut
      if (timer_armed && timer < cycles) break;
      const Span next_line = t.span(kk, cycles);
      if (timer_armed && timer - next_line.used <= 0) break;
      if (s.timer_on) timer -= next_line.used;
      line = next_line;
      budget_last = cycles;
      steps += line.steps;
      h6280_turns_counted += uint64_t(line.steps);
      kk = line.m + 1 == t.n ? 0 : line.m + 1;
      lines++;
    }
    // The timer as the last call's counted instructions found it: the tail takes their cost.
    if (lines && s.timer_on) R.timer_value = int32_t(timer + line.used);
  }
  g_lines_counted = lines;
  const int m = line.m;
  const TurnStep &next = t.step[m + 1 == t.n ? 0 : m + 1];
  // The bytes as the last counted step leaves them; one that differed stays as it is when
  // no counted step wrote it.
  uint8_t kept[kTurnBytes];
  for (int j = 0; j < stale; j++) kept[j] = *t.at[stale_byte[j]];
  const uint8_t *after = t.before[m + 1];
  for (int i = 0; i < t.bytes; i++) *t.at[i] = after[i];
  for (int j = 0; j < stale; j++)
    if ((t.reach[k][stale_byte[j]] & ~kWriteFirst) >= steps) *t.at[stale_byte[j]] = kept[j];
  s.rpc = next.pc;
  s.ra = next.a; s.rx = next.x; s.ry = next.y; s.rp = next.p; s.rs = next.s;
  // The addresses last formed, where the counted instructions form any.
  if (t.zp_reach[k] != kNever && t.zp_reach[k] < steps) R.zp = next.zp;
  if (t.ea_reach[k] != kNever && t.ea_reach[k] < steps) R.ea = next.ea;
  hes_io_restore(next.key);
  s.icount = int32_t(budget_last - line.used);
  int32_t result = step_tail(s, cycles, int32_t(line.used), t.step[m].pc);
  if (result < 0) s.save();
  return result;
}

bool turn_may_start(uint32_t pc) {
  const Turn &t = *g_turn;
  if (!t.valid) return false;
  for (int k = t.pc_first[pc % kPcHash]; k >= 0; k = t.pc_next[k])
    if (t.step[k].pc == pc) return true;
  return false;
}

// Before the run loop: the known turn, or a watch for one now and then.
int32_t repeat_turns(int32_t cycles) {
  int32_t result = g_turn->valid ? count_turns(cycles, g_more_lines) : -2;
  if (result != -2) return result;
  if (--g_watch_wait > 0) return -1;
  bool found = false;
  result = watch_turn(cycles, found);
  g_watch_backoff = found ? 1 : g_watch_backoff < 256 ? g_watch_backoff * 2 : 256;
  g_watch_wait = g_watch_backoff;
  if (result >= 0 || !found) return result;
  result = count_turns(cycles, 0);
  return result == -2 ? -1 : result;
}

int self_jump_cost(uint16_t pc) {
  const uint8_t *p = h6280_read_page[pc >> 13];
  uint32_t at = pc & 0x1FFF;
  if (!p || at > 0x1FFD) return 0;
  if (p[at] == 0x80 && p[at + 1] == 0xFE) return h6280_cycles[0x80];
  if (p[at] == 0x4C && (p[at + 1] | (p[at + 2] << 8)) == pc) return h6280_cycles[0x4C];
  return 0;
}

}  // namespace h6280_impl

using namespace h6280_impl;

#define H4(n) &handler<n>, &handler<n + 1>, &handler<n + 2>, &handler<n + 3>
#define H16(n) H4(n), H4(n + 4), H4(n + 8), H4(n + 12)
#define H64(n) H16(n), H16(n + 16), H16(n + 32), H16(n + 48)
const h6280_handler h6280_opcode_table[256] = {H64(0), H64(64), H64(128), H64(192)};
#undef H64
#undef H16
#undef H4

void h6280_end_lines() { g_more_lines = 0; }

int h6280_execute_lines(int lines, int32_t cycles) {
  g_lines_counted = 0;
  g_more_lines = lines - 1;
  h6280_execute(cycles);
  g_more_lines = 0;
  return 1 + g_lines_counted;
}

void h6280_set_irq_line(int line, int state) {
  if (line < 0 || line > 2) return;
  R.irq_state[line] = state;
  if (state) {
    Run<false> r;
    r.load();
    r.check_irq();
    r.save();
  }
}

void h6280_reset() {
  R = h6280_regs_t{};
  R.p = H6280_I | H6280_Z;
  R.s = 0xFF;
  Run<false> r;
  r.load();
  R.pc = r.vector(0xFFFE);
  R.timer_ack = 1;
  h6280_speed = 1;
  g_turns[0].valid = g_turns[1].valid = false;
  W.on = false;
  g_watch_wait = 0;
  g_watch_backoff = 1;
}

bool h6280_waiting() {
  return !(R.timer_status & 1) && R.extra_cycles == 0 && h6280_icount == 0 && R.ppc == R.pc &&
         self_jump_cost(R.pc) != 0;
}

void h6280_timer_write(int port, uint8_t value) {
  if (port == 0) {
    R.timer_load = R.timer_value = ((value & 0x7F) + 1) * 1024;
  } else if (port == 1) {
    if ((value & 1) && !(R.timer_status & 1)) R.timer_value = R.timer_load;
    R.timer_status = value & 1;
  }
}

uint8_t h6280_timer_read(int port) {
  if (port == 0) return uint8_t((R.timer_value / 1024) & 0x7F);
  if (port == 1) return R.timer_status & 1;
  return 0;
}

void h6280_irq_write(int port, uint8_t value) {
  if (port == 0) {
    R.irq_mask = value & 7;
    Run<false> r;
    r.load();
    r.check_irq();
    r.save();
  } else if (port == 1) {
    R.timer_ack = 1;
    R.timer_value = R.timer_load;
  }
}

uint8_t h6280_irq_read(int port) {
  if (port == 0) return R.irq_mask;
  if (port == 1)
    return uint8_t((R.irq_state[H6280_IRQ2] ? 1 : 0) | (R.irq_state[H6280_IRQ1] ? 2 : 0) |
                   (R.irq_state[H6280_TIMER] ? 4 : 0));
  return 0;
}
