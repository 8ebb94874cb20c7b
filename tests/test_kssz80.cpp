// The MSX engine's Z80: timings, prefixes, interrupts, halt skip, flags, the R800 and
// LR35902 variants, and the event list. Programs are written here as bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/z80_kss/kssz80.h"

namespace {

struct Machine {
  kssz80_context c{};
  uint8_t mem[65536] = {};
  uint32_t writes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> outs;
  uint8_t in_value = 0xA5;

  static uint32_t rd(void *u, uint32_t a) { return static_cast<Machine *>(u)->mem[a]; }
  static void wr(void *u, uint32_t a, uint32_t v) {
    auto *m = static_cast<Machine *>(u);
    m->mem[a] = uint8_t(v);
    m->writes++;
  }
  static uint32_t in(void *u, uint32_t) { return static_cast<Machine *>(u)->in_value; }
  static void out(void *u, uint32_t p, uint32_t v) { static_cast<Machine *>(u)->outs.push_back({p, v}); }
  static uint32_t bus(void *, uint32_t) { return 0x38; }

  explicit Machine(int variant = 0) {
    if (variant == 1) kssz80_reset_r800(&c);
    else if (variant == 2) kssz80_reset_lr35902(&c);
    else kssz80_reset_z80(&c);
    c.user = this;
    c.mem_read = rd;
    c.mem_write = wr;
    c.io_read = in;
    c.io_write = out;
    c.bus_read = bus;
  }
  void load(uint32_t at, std::initializer_list<uint8_t> b) {
    for (uint8_t x : b) mem[at++ & 0xFFFF] = x;
  }
  // Reads straight from the memory array, as the MSX machine does: the plain Z80 then runs
  // in the direct interpreter instead of the tables.
  uint8_t *pages[8] = {};
  void page_reads() {
    for (int i = 0; i < 8; ++i) pages[i] = mem + i * 0x2000;
    c.read_pages = pages;
  }
  // Runs one step (a request of 1 cycle runs exactly one instruction).
  uint32_t step() { return kssz80_execute(&c, 1); }
  uint32_t hl() const { return uint32_t(c.H) << 8 | c.L; }
  uint32_t ix() const { return uint32_t(c.IXH) << 8 | c.IXL; }
  uint32_t iy() const { return uint32_t(c.IYH) << 8 | c.IYL; }
};

TEST(KssZ80, PublishedTimingsWithTheZ80Settings) {
  struct Case {
    const char *name;
    std::vector<uint8_t> code;
    uint32_t cycles;
  };
  const Case cases[] = {
      {"NOP", {0x00}, 4},
      {"LD BC,nn", {0x01, 0x34, 0x12}, 10},
      {"INC (HL)", {0x34}, 11},
      {"CALL nn", {0xCD, 0x00, 0x10}, 17},
      {"RET", {0xC9}, 10},
      {"JR e", {0x18, 0x00}, 12},
      {"PUSH BC", {0xC5}, 11},
      {"EX (SP),HL", {0xE3}, 19},
      {"ADD HL,BC", {0x09}, 11},
      {"LD (IX+d),n", {0xDD, 0x36, 0x01, 0x55}, 19},
      {"LD A,(IX+d)", {0xDD, 0x7E, 0x01}, 19},
      {"INC (IX+d)", {0xDD, 0x34, 0x01}, 22},
      {"RLC (IX+d)", {0xDD, 0xCB, 0x01, 0x06}, 23},
      {"RLC B", {0xCB, 0x00}, 8},
      {"BIT 0,(HL)", {0xCB, 0x46}, 12},
      {"IN A,(n)", {0xDB, 0x10}, 11},
      {"RLD", {0xED, 0x6F}, 18},
      {"LD A,I", {0xED, 0x57}, 9},
  };
  for (const Case &k : cases)
    for (bool paged : {false, true}) {
      Machine m;
      if (paged) m.page_reads();
      m.c.SP = 0x8000;
      m.c.H = 0x40;
      for (size_t i = 0; i < k.code.size(); ++i) m.mem[i] = k.code[i];
      EXPECT_EQ(m.step(), k.cycles) << k.name << (paged ? " (paged)" : "");
      EXPECT_EQ(m.c.cycles, 0u) << k.name;
    }
}

TEST(KssZ80, ConditionalExtrasAndBlockRepetition) {
  Machine m;
  m.load(0, {0x10, 0xFE});  // DJNZ $
  m.c.B = 2;
  EXPECT_EQ(m.step(), 13u);  // taken
  EXPECT_EQ(m.step(), 8u);   // B reaches 0
  Machine l;
  l.load(0, {0xED, 0xB0});  // LDIR
  l.c.B = 0, l.c.C = 2;
  l.c.H = 0x40, l.c.D = 0x50;
  EXPECT_EQ(l.step(), 21u);
  EXPECT_EQ(l.c.PC, 0u);  // starts again at its ED prefix
  EXPECT_EQ(l.step(), 16u);
  EXPECT_EQ(l.c.PC, 2u);
}

TEST(KssZ80, CycleRequestEdges) {
  Machine m;
  EXPECT_EQ(kssz80_execute(&m.c, 0), 0u);
  EXPECT_EQ(m.c.PC, 0u);
  m.load(0, {0xCD, 0x00, 0x10});
  m.c.SP = 0x8000;
  EXPECT_EQ(kssz80_execute(&m.c, 1), 17u);  // the last instruction is never cut
  EXPECT_EQ(m.c.PC, 0x1000u);
}

TEST(KssZ80, LdirCountsOfOneAndZero) {
  Machine one;
  one.load(0, {0xED, 0xB0});
  one.c.C = 1, one.c.H = 0x40, one.c.D = 0x50;
  one.mem[0x4000] = 0x77;
  EXPECT_EQ(one.step(), 16u);
  EXPECT_EQ(one.mem[0x5000], 0x77);
  EXPECT_EQ(one.c.PC, 2u);

  Machine zero;
  zero.load(0x0100, {0xED, 0xB0});
  zero.c.PC = 0x0100;
  zero.c.H = 0x80, zero.c.D = 0x80;  // copy each byte onto itself
  uint32_t steps = 0;
  uint64_t cycles = 0;
  do {
    cycles += zero.step();
    ++steps;
  } while (zero.c.PC == 0x0100);
  EXPECT_EQ(steps, 65536u);
  EXPECT_EQ(cycles, 65535ull * 21 + 16);
  EXPECT_EQ(zero.writes, 65536u);
}

TEST(KssZ80, PrefixChains) {
  Machine a;
  a.load(0, {0xDD, 0xDD, 0x21, 0x34, 0x12});
  a.step();  // the first DD is void: the step ends before the second
  EXPECT_EQ(a.c.PC, 1u);
  a.step();
  EXPECT_EQ(a.ix(), 0x1234u);
  EXPECT_EQ(a.c.PC, 5u);

  Machine b;
  b.load(0, {0xDD, 0xFD, 0x21, 0x78, 0x56});
  b.step(), b.step();
  EXPECT_EQ(b.iy(), 0x5678u);
  EXPECT_EQ(b.ix(), 0u);

  Machine c;  // DD ED B0 is LDIR on HL, DE, BC
  c.load(0, {0xDD, 0xED, 0xB0});
  c.c.C = 2, c.c.H = 0x40, c.c.D = 0x50;
  c.c.IXH = 0x60;
  c.mem[0x4000] = 1, c.mem[0x4001] = 2;
  c.step();
  EXPECT_EQ(c.c.PC, 1u);  // repeats from the ED prefix
  c.step();
  EXPECT_EQ(c.c.PC, 3u);
  EXPECT_EQ(c.mem[0x5000], 1);
  EXPECT_EQ(c.mem[0x5001], 2);
  EXPECT_EQ(c.hl(), 0x4002u);
  EXPECT_EQ(c.ix(), 0x6000u);
}

TEST(KssZ80, IndexedBitOperations) {
  struct Case {
    uint8_t op;
    uint8_t mem_after, b_after;
    uint32_t writes;
  };
  const Case cases[] = {
      {0x06, 0x03, 0x00, 1},  // RLC (IX+d): memory only
      {0x00, 0x03, 0x03, 1},  // RLC (IX+d),B: register and memory
      {0x46, 0x81, 0x00, 0},  // BIT 0,(IX+d): nothing written
  };
  for (const Case &k : cases) {
    Machine m;
    m.load(0, {0xDD, 0xCB, 0x02, k.op});
    m.c.IXH = 0x40;
    m.mem[0x4002] = 0x81;
    m.step();
    EXPECT_EQ(m.mem[0x4002], k.mem_after) << int(k.op);
    EXPECT_EQ(m.c.B, k.b_after) << int(k.op);
    EXPECT_EQ(m.writes, k.writes) << int(k.op);
  }
}

TEST(KssZ80, EiDelaysAcceptanceByOneInstruction) {
  Machine m;
  m.load(0, {0xFB, 0x00, 0x00, 0x00});
  m.c.SP = 0x8000;
  m.c.interrupt_mode = 1;
  m.c.int_request = 1;
  m.step();  // EI and the NOP after it run in one step
  EXPECT_EQ(m.c.PC, 0x0038u);
  EXPECT_EQ(m.mem[0x7FFE] | (m.mem[0x7FFF] << 8), 2);  // pushed: after the first NOP

  Machine d;  // a run of EI ends the step, and still no acceptance before the next one
  d.load(0, {0xFB, 0xFB, 0x00});
  d.c.SP = 0x8000;
  d.c.interrupt_mode = 1;
  d.c.int_request = 1;
  d.step();
  EXPECT_EQ(d.c.PC, 1u);
  d.step();
  EXPECT_EQ(d.c.PC, 0x0038u);
}

TEST(KssZ80, EventListAndHaltSkip) {
  Machine m;  // no event: a halted CPU skips to the end of the slice
  kssz80_event_list list;
  kssz80_event_reset(&list);
  m.c.events = &list;
  m.load(0, {0x76});
  EXPECT_EQ(kssz80_execute(&m.c, 5000), 5000u);
  const uint8_t r = m.c.R;

  uint32_t fired_at = 0;
  struct Ctx {
    Machine *m;
    uint32_t *at;
  } ctx{&m, &fired_at};
  const uint32_t slot = kssz80_event_alloc(&list);
  kssz80_event_set_handler(&list, slot, [](kssz80_event_list *, uint32_t, void *u) {
    auto *x = static_cast<Ctx *>(u);
    *x->at = 1;
    x->m->c.halt_state = 0;
    x->m->c.PC = 0x10;
  }, &ctx);
  m.load(0x10, {0x76});
  kssz80_event_set(&list, slot, 1000);
  EXPECT_EQ(kssz80_execute(&m.c, 600), 600u);  // event beyond the slice
  EXPECT_EQ(fired_at, 0u);
  kssz80_execute(&m.c, 600);
  EXPECT_EQ(fired_at, 1u);
  EXPECT_EQ(m.c.PC, 0x10u);
  EXPECT_LE(uint8_t(m.c.R - r), 4);  // a handful of HALT fetches, not hundreds

  Machine p;  // a pending request with IFF1 clear: no skip, HALT runs again and again
  kssz80_event_list l2;
  kssz80_event_reset(&l2);
  p.c.events = &l2;
  p.load(0, {0x76});
  p.c.int_request = 1;
  EXPECT_EQ(kssz80_execute(&p.c, 400), 400u);
  EXPECT_EQ(p.c.R, 100);
}

TEST(KssZ80, FlagCases) {
  struct Case {
    const char *name;
    std::vector<uint8_t> code;
    uint8_t a_before;
    uint8_t a_after;
    uint8_t f_set, f_clear;
    int steps;
  };
  constexpr uint8_t S = 0x80, Z = 0x40, Y = 0x20, H = 0x10, X = 0x08, P = 0x04, N = 0x02, C = 0x01;
  const Case cases[] = {
      {"SUB 1 from 0x10", {0xD6, 0x01}, 0x10, 0x0F, H | N, C, 1},
      {"SUB then DAA", {0xD6, 0x01, 0x27}, 0x10, 0x09, N, C, 2},
      {"SUB 1 from 0x15 then DAA", {0xD6, 0x01, 0x27}, 0x15, 0x14, N, C | H, 2},
      {"CP 0 takes Y/X from A", {0xFE, 0x00}, 0x28, 0x28, Y | X, Z | C, 1},
      {"NEG 0x80", {0xED, 0x44}, 0x80, 0x80, P | C | N | S, Z, 1},
      {"NEG 0", {0xED, 0x44}, 0x00, 0x00, Z | N, C, 1},
      {"BIT 3,A", {0xCB, 0x5F}, 0x08, 0x08, X | H, Z, 1},
      {"RLCA 0x80", {0x07}, 0x80, 0x01, C, H, 1},
      {"INC 0x7F", {0x3C}, 0x7F, 0x80, P | H | S, N, 1},
      {"DEC 0x80", {0x3D}, 0x80, 0x7F, P | N, Z, 1},
      {"DEC 0x10", {0x3D}, 0x10, 0x0F, H | N, Z, 1},
      {"ADD overflow", {0xC6, 0x01}, 0x7F, 0x80, P | H | S, C | N, 1},
      {"AND", {0xE6, 0x0F}, 0xF3, 0x03, H | P, C | N | Z, 1},
  };
  for (const Case &k : cases) {
    Machine m;
    for (size_t i = 0; i < k.code.size(); ++i) m.mem[i] = k.code[i];
    m.c.A = k.a_before;
    for (int i = 0; i < k.steps; ++i) m.step();
    EXPECT_EQ(m.c.A, k.a_after) << k.name;
    EXPECT_EQ(m.c.F & k.f_set, k.f_set) << k.name;
    EXPECT_EQ(m.c.F & k.f_clear, 0) << k.name;
  }
}

TEST(KssZ80, LatchRefreshInterruptFlagsAndIo) {
  Machine b;  // BIT 7,(IX+0) with the latch at 0x2800 sets Y and X
  b.load(0, {0xDD, 0x21, 0x00, 0x28, 0xDD, 0xCB, 0x00, 0x7E});
  b.step(), b.step();
  EXPECT_EQ(b.c.F & 0x28, 0x28);

  Machine r;  // LD R,A with 0x80 keeps bit 7, LD A,R returns it; I is untouched
  r.load(0, {0xED, 0x4F, 0xAF, 0xED, 0x5F});
  r.c.A = 0x80;
  r.step(), r.step(), r.step();
  EXPECT_EQ(r.c.A & 0x80, 0x80);
  EXPECT_EQ(r.c.I, 0);

  Machine i;  // LD A,I copies IFF2 into P/V
  i.load(0, {0xED, 0x57});
  i.c.IFF2 = 1;
  i.step();
  EXPECT_EQ(i.c.F & 0x04, 0x04);

  Machine o;  // OUT (C),0; IN (C) sets flags without storing; ED FE without a hook
  o.load(0, {0xED, 0x71, 0xED, 0x70, 0xED, 0xFE});
  o.c.B = 0x12, o.c.C = 0x34;
  o.in_value = 0x00;
  o.step(), o.step(), o.step();
  ASSERT_EQ(o.outs.size(), 1u);
  EXPECT_EQ(o.outs[0].first, 0x1234u);
  EXPECT_EQ(o.outs[0].second, 0u);
  EXPECT_EQ(o.c.F & 0x40, 0x40);
  EXPECT_EQ(o.c.A, 0);
  EXPECT_EQ(o.c.PC, 6u);
}

TEST(KssZ80, DaaCarryComesFromTheWorkingFlags) {
  Machine m;  // ADD sets carry; POP AF clears F; DAA still sees the addition's carry
  m.load(0, {0xC6, 0x90, 0xF1, 0x27});
  m.c.SP = 0x8000;
  m.mem[0x8000] = 0x00, m.mem[0x8001] = 0x20;  // F 0, A 0x20
  m.c.A = 0x90;
  m.step(), m.step(), m.step();
  EXPECT_EQ(m.c.A, 0x80);
  EXPECT_EQ(m.c.F & 1, 1);
}

TEST(KssZ80, ImOnlyAmongTheZ80Modes) {
  Machine m;
  m.load(0, {0xED, 0x5E, 0xED, 0x56});
  m.step();
  EXPECT_EQ(m.c.interrupt_mode, 2);
  m.c.interrupt_mode = 4;
  m.step();
  EXPECT_EQ(m.c.interrupt_mode, 4);
}

TEST(KssZ80, InterruptModes) {
  Machine m2;  // mode 2: vector at I * 256 + 0x38
  m2.load(0, {0x00});
  m2.c.SP = 0x8000;
  m2.c.IFF1 = 1;
  m2.c.interrupt_mode = 2;
  m2.c.I = 0x30;
  m2.mem[0x3038] = 0x00, m2.mem[0x3039] = 0x45;
  m2.c.int_request = 1;
  m2.step();
  EXPECT_EQ(m2.c.PC, 0x4500u);
  EXPECT_EQ(m2.c.int_request, 1);  // the Z80 settings leave the request to the user
  EXPECT_EQ(m2.c.IFF1, 0);

  Machine m1;  // mode 1 with variant bit 1: the served request is cleared
  m1.load(0, {0x00});
  m1.c.SP = 0x8000;
  m1.c.IFF1 = 1;
  m1.c.interrupt_mode = 1;
  m1.c.variant = 3;
  m1.c.int_request = 1;
  m1.c.halt_state = 1;  // an interrupt ends the halt past the HALT opcode
  m1.mem[0] = 0x76;
  m1.step();
  EXPECT_EQ(m1.c.PC, 0x0038u);
  EXPECT_EQ(m1.c.int_request, 0);
  EXPECT_EQ(m1.mem[0x7FFE], 1);

  Machine m3(2);  // LR35902 mode 3: the lowest request bit picks the vector
  m3.load(0, {0x00});
  m3.c.SP = 0x8000;
  m3.c.IFF1 = 1;
  m3.c.int_request = 0x14;
  m3.step();
  EXPECT_EQ(m3.c.PC, 0x50u);
}

TEST(KssZ80, R800Multiplications) {
  Machine m(1);
  m.load(0, {0xED, 0xC1, 0xED, 0xC3});  // MULUB A,B; MULUW HL,BC
  m.c.A = 200, m.c.B = 3;
  m.step();
  EXPECT_EQ(m.hl(), 600u);
  EXPECT_EQ(m.c.F & 1, 1);
  m.c.B = 0x01, m.c.C = 0x00;  // HL = 600 * 256
  m.step();
  EXPECT_EQ(m.hl(), (600u * 256) & 0xFFFF);
  EXPECT_EQ(m.c.F & 1, 1);
  EXPECT_EQ(m.c.F & 0x40, 0);
}

TEST(KssZ80, Lr35902Forms) {
  Machine m(2);
  m.load(0, {0x22, 0xCB, 0x37, 0xF5});  // LD (HL+),A; SWAP A; PUSH AF
  m.c.H = 0x40, m.c.A = 0x12, m.c.SP = 0x8000;
  m.step();
  EXPECT_EQ(m.mem[0x4000], 0x12);
  EXPECT_EQ(m.hl(), 0x4001u);
  m.step();
  EXPECT_EQ(m.c.A, 0x21);
  m.step();
  EXPECT_EQ(m.mem[0x7FFF], 0x21);
  EXPECT_EQ(m.mem[0x7FFE], 0x00);  // Z clear, N H C clear in the Game Boy layout
}

TEST(KssEvents, OrderingArmingAndFreeing) {
  kssz80_event_list l;
  kssz80_event_reset(&l);
  std::vector<int> fired;
  struct Ctx {
    std::vector<int> *f;
    kssz80_event_list *l;
  } ctx{&fired, &l};
  auto h = [](kssz80_event_list *list, uint32_t slot, void *u) {
    auto *c = static_cast<Ctx *>(u);
    c->f->push_back(int(slot));
    if (slot == 1) kssz80_event_free(list, slot);  // freeing itself stops nothing else
  };
  const uint32_t a = kssz80_event_alloc(&l), b = kssz80_event_alloc(&l), c = kssz80_event_alloc(&l);
  for (uint32_t s : {a, b, c}) kssz80_event_set_handler(&l, s, h, &ctx);
  kssz80_event_set(&l, c, 100);
  kssz80_event_set(&l, a, 100);
  kssz80_event_set(&l, b, 0);  // disarmed
  uint32_t rem = 0;
  EXPECT_EQ(kssz80_event_remaining(&l, b, &rem), 0);
  kssz80_event_advance(&l, 99);
  EXPECT_TRUE(fired.empty());
  kssz80_event_advance(&l, 1);
  EXPECT_EQ(fired, (std::vector<int>{int(c), int(a)}));  // equal due times in arming order

  kssz80_event_list e;
  kssz80_event_reset(&e);
  kssz80_event_advance(&e, 12345);
  EXPECT_EQ(e.e[0].due, 0u);
  for (int i = 0; i < 31; ++i) EXPECT_NE(kssz80_event_alloc(&e), 0u);
  EXPECT_EQ(kssz80_event_alloc(&e), 0u);
}

TEST(KssEvents, HandlerRearmingWithinOneAdvance) {
  kssz80_event_list l;
  kssz80_event_reset(&l);
  int count = 0;
  const uint32_t s = kssz80_event_alloc(&l);
  kssz80_event_set_handler(&l, s, [](kssz80_event_list *list, uint32_t slot, void *u) {
    ++*static_cast<int *>(u);
    kssz80_event_set(list, slot, 10);
  }, &count);
  kssz80_event_set(&l, s, 10);
  kssz80_event_advance(&l, 35);  // re-armed from the clock left after the pass
  EXPECT_EQ(count, 1);
  uint32_t rem = 0;
  ASSERT_EQ(kssz80_event_remaining(&l, 0, &rem), 1);
  EXPECT_EQ(rem, 10u);
  kssz80_event_advance(&l, 10);
  EXPECT_EQ(count, 2);
}

// The direct interpreter against the tables: random code and registers, random slices, a
// periodic event raising interrupt and NMI requests; after every call both machines must
// hold the same registers, flags, latch, counts, memory and I/O.
TEST(KssZ80, DirectInterpreterMatchesTheTables) {
  uint32_t seed = 12345;
  auto rnd = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  struct Ticker {
    kssz80_context *c;
    uint32_t n, period;
  };
  auto tick = [](kssz80_event_list *list, uint32_t slot, void *u) {
    Ticker *t = static_cast<Ticker *>(u);
    kssz80_event_set(list, slot, t->period);
    if (++t->n % 3 == 0) t->c->int_request = 1;
    if (t->n % 7 == 0) t->c->nmi_request = 1;
    if (t->n % 5 == 0) t->c->halt_state = 0;
  };
  for (int program = 0; program < 300; ++program) {
    Machine m[2];
    std::vector<uint8_t> image(65536);
    const int style = program % 3;  // random bytes; mostly unprefixed; short loops
    for (uint32_t i = 0; i < image.size(); ++i) {
      uint8_t b = uint8_t(rnd());
      if (style == 1 && (b == 0xDD || b == 0xFD || b == 0xED || b == 0xCB) && (rnd() & 3)) b = 0x00;
      if (style == 2 && (i & 63) == 60) b = 0x18, image[++i] = uint8_t(0xC0 + (rnd() & 0x3F));
      image[i] = b;
    }
    const uint32_t m1 = 1 + (program & 1), period = 50 + rnd() % 400;
    Ticker tk[2];
    kssz80_event_list ev[2];
    uint32_t regs[16];
    for (uint32_t &r : regs) r = rnd();
    for (int k = 0; k < 2; ++k) {
      Machine &x = m[k];
      std::memcpy(x.mem, image.data(), image.size());
      if (k) x.page_reads();
      kssz80_context &c = x.c;
      c.m1_cost = uint8_t(m1);
      c.variant = 3;
      c.interrupt_mode = 1;
      c.A = uint8_t(regs[0]), c.F = uint8_t(regs[1]), c.B = uint8_t(regs[2]), c.C = uint8_t(regs[3]);
      c.D = uint8_t(regs[4]), c.E = uint8_t(regs[5]), c.H = uint8_t(regs[6]), c.L = uint8_t(regs[7]);
      c.IXL = uint8_t(regs[8]), c.IYH = uint8_t(regs[9]);
      c.SP = regs[10] & 0xFFFF, c.PC = regs[11] & 0xFFFF;
      if (program % 4 == 3) c.PC = (regs[11] & 0xE000) | 0x1FF8 | (regs[11] & 7);  // across a page end
      c.AF2 = regs[12] & 0xFFFF, c.BC2 = regs[13] & 0xFFFF, c.R = uint8_t(regs[14]);
      c.IFF1 = c.IFF2 = uint8_t(regs[15] & 1);
      kssz80_event_reset(&ev[k]);
      tk[k] = {&c, 0, period};
      const uint32_t slot = kssz80_event_alloc(&ev[k]);
      kssz80_event_set_handler(&ev[k], slot, tick, &tk[k]);
      kssz80_event_set(&ev[k], slot, period);
      c.events = &ev[k];
    }
    for (int call = 0; call < 40; ++call) {
      const uint32_t want = rnd() % 300;
      const uint32_t ran0 = kssz80_execute(&m[0].c, want), ran1 = kssz80_execute(&m[1].c, want);
      const kssz80_context &a = m[0].c, &b = m[1].c;
      const auto regs_of = [](const kssz80_context &x) {
        return std::vector<uint64_t>{x.A, x.F, x.B, x.C, x.D, x.E, x.H, x.L, x.IXL, x.IXH, x.IYL, x.IYH,
                                     x.R, x.R7, x.I, x.IFF1, x.IFF2, x.interrupt_mode, x.int_request,
                                     x.nmi_request, x.halt_state, x.SP, x.PC, x.AF2, x.BC2, x.DE2, x.HL2,
                                     x.working_flags, x.latch, x.steps_done, x.chains_cut, x.bus_fetch,
                                     x.block_irq};
      };
      ASSERT_EQ(ran0, ran1) << "program " << program << " call " << call;
      ASSERT_EQ(regs_of(a), regs_of(b)) << "program " << program << " call " << call;
      ASSERT_EQ(ev[0].e[0].due, ev[1].e[0].due) << "program " << program << " call " << call;
      ASSERT_EQ(m[0].writes, m[1].writes) << "program " << program << " call " << call;
      ASSERT_EQ(m[0].outs, m[1].outs) << "program " << program << " call " << call;
      ASSERT_EQ(std::memcmp(m[0].mem, m[1].mem, sizeof m[0].mem), 0) << "program " << program;
    }
  }
}

}  // namespace
