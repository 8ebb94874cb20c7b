// Event list of the MSX-engine Z80: a ring through entry 0 ordered by due time.
#include "cpu/z80_kss/kssz80.h"

namespace {

// kInUse marks an allocated slot; kDue and kVisited belong to one firing round of
// kssz80_event_advance.
constexpr uint8_t kInUse = 0x80, kDue = 0x01, kVisited = 0x02;

// Leaves the slot linked to itself, so unlinking a slot outside the ring changes nothing.
void unlink(kssz80_event_list *l, uint32_t s) {
  kssz80_event_entry &x = l->e[s];
  l->e[x.next].prev = x.prev;
  l->e[x.prev].next = x.next;
  x.prev = x.next = uint8_t(s);
}

}  // namespace

void kssz80_event_reset(kssz80_event_list *l) {
  for (uint32_t i = 0; i < 32; ++i) {
    l->e[i].flags = 0;
    l->e[i].due = 0;
    l->e[i].prev = l->e[i].next = uint8_t(i);
  }
}

void kssz80_event_init_links(kssz80_event_list *l) {
  for (uint32_t i = 0; i < 32; ++i) {
    l->e[i].due = 0;
    l->e[i].prev = l->e[i].next = uint8_t(i);
    l->e[i].flags &= uint8_t(~kInUse);
  }
}

// The search starts at 1 because entry 0 is the clock, which frees 0 to mean failure.
uint32_t kssz80_event_alloc(kssz80_event_list *l) {
  for (uint32_t i = 1; i < 32; ++i)
    if (l->e[i].flags == 0) {
      l->e[i].flags = kInUse;
      return i;
    }
  return 0;
}

void kssz80_event_free(kssz80_event_list *l, uint32_t s) {
  if (s == 0 || s >= 32) return;
  l->e[s].flags = 0;
  unlink(l, s);
}

void kssz80_event_set_handler(kssz80_event_list *l, uint32_t s,
                              void (*handler)(kssz80_event_list *, uint32_t, void *), void *user) {
  if (s == 0 || s >= 32) return;
  l->e[s].handler = handler;
  l->e[s].user = user;
}

void kssz80_event_set(kssz80_event_list *l, uint32_t s, uint32_t delay) {
  if (s == 0 || s >= 32) return;
  unlink(l, s);
  kssz80_event_entry &x = l->e[s];
  if (delay == 0) {
    x.due = 0;
    return;
  }
  // Due times are on the clock of entry 0: at clock 100 a delay of 50 gives 150. Zero means not
  // armed, so a sum wrapping to 0 stays out of the ring.
  x.due = l->e[0].due + delay;
  if (x.due == 0) return;
  // Stops only at a strictly later event, so events with equal due times keep the order in which
  // they were set.
  uint32_t at = l->e[0].next;
  while (at != 0 && !(l->e[at].due != 0 && l->e[at].due > x.due)) at = l->e[at].next;
  // Insert in front of `at`.
  x.next = uint8_t(at);
  x.prev = l->e[at].prev;
  l->e[x.prev].next = uint8_t(s);
  l->e[at].prev = uint8_t(s);
}

int kssz80_event_remaining(kssz80_event_list *l, uint32_t s, uint32_t *out) {
  if (s >= 32) return 0;
  // Slot 0 asks about the head event.
  const uint32_t at = s == 0 ? l->e[0].next : s;
  if (l->e[at].due == 0) return 0;
  if (out) *out = at == 0 ? 0 : l->e[at].due - l->e[0].due;
  return 1;
}

void kssz80_event_advance(kssz80_event_list *l, uint32_t cycles) {
  l->e[0].due += cycles;
  if (l->e[0].next == 0) {
    l->e[0].due = 0;
    return;
  }
  uint32_t d = l->e[l->e[0].next].due;
  if (d == 0 || l->e[0].due < d) return;
  for (;;) {
    for (uint32_t i = l->e[0].next; i != 0; i = l->e[i].next) l->e[i].flags &= uint8_t(~(kDue | kVisited));
    // Rebases all times on the head's due time: clock 120 with events at 100 and 130 becomes clock
    // 20 with 0 and 30.
    l->e[0].due -= d;
    for (uint32_t i = l->e[0].next; i != 0; i = l->e[i].next)
      if (l->e[i].due != 0) {
        l->e[i].due -= d;
        if (l->e[i].due == 0) l->e[i].flags |= kDue;
      }
    uint32_t i = l->e[0].next;
    while (i != 0) {
      kssz80_event_entry &x = l->e[i];
      if (x.flags & kVisited) {
        i = x.next;
        continue;
      }
      x.flags |= kVisited;
      if ((x.flags & kDue) && x.handler) {
        x.handler(l, i, x.user);
        // The handler may have freed or moved any slot, so the walk restarts at the head; kVisited
        // keeps entries already handled from running again.
        i = l->e[0].next;
        continue;
      }
      i = x.next;
    }
    if (l->e[0].next == 0) return;
    // The clock's overshoot may reach the new head too, which then takes another round.
    d = l->e[l->e[0].next].due;
    if (d == 0 || d > l->e[0].due) return;
  }
}
