// 6502 core: the cycle count of every opcode, flags, decimal mode, page wraps, stops and
// the pending-write hand-off, one instruction at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/6502_sap/cpu6502.h"

namespace {

// Cycles by opcode as the machine counts them ("+": one more on a page crossing,
// "b": a branch, "S": a stop).
const char *const kCycleTable =
    "S 6 S 8 3 3 5 5 3 2 2 S 4 4 6 6 "
    "3 5 S 8 3 4 6 6 2 4 2 7 7 4 7 7 "
    "6 6 S 8 3 3 5 5 4 2 2 S 4 4 6 6 "
    "b 5+ S 8 8 4 6 6 2 4+ 2 7 4 4+ 7 7 "
    "6 6 S 8 3 3 5 5 3 2 2 S 3 4 6 6 "
    "b 5+ S 8 3 4 6 6 2 4+ 2 7 7 4+ 7 7 "
    "6 6 S 8 3 3 5 5 4 2 2 S 6 4 6 6 "
    "b 5+ S 8 4 4 6 6 2 4+ 2 6 7 4+ 7 7 "
    "2 6 2 6 3 3 3 3 2 2 2 2 4 4 4 4 "
    "b 6 S 6 4 4 4 4 2 5 2 S S 5 S S "
    "2 6 2 6 3 3 3 3 2 2 2 2 4 4 4 4 "
    "b 5+ S 5+ 4 4 4 4 2 4+ 2 S 4 4+ 4+ 4+ "
    "2 6 2 8 3 3 5 8 2 2 2 S 4 4 6 6 "
    "b 5+ S 8 4 4 6 6 2 4+ 2 7 4 4+ 7 7 "
    "2 6 2 8 3 3 5 5 2 2 2 S 4 4 6 6 "
    "b 5+ S 8 4 4 6 6 2 4+ 2 7 4 4+ 7 7";

std::vector<std::string> cycle_table() {
  std::istringstream in(kCycleTable);
  std::vector<std::string> t;
  for (std::string s; in >> s;) t.push_back(s);
  return t;
}

cpu6502_regs &R = cpu6502_state;

// Memory cleared, the instruction at $1000 with two operand bytes.
void place(uint8_t op, uint8_t b1 = 0x20, uint8_t b2 = 0x20) {
  std::memset(cpu6502_mem, 0, sizeof cpu6502_mem);
  cpu6502_reset();
  R.pc = 0x1000;
  cpu6502_mem[0x1000] = op;
  cpu6502_mem[0x1001] = b1;
  cpu6502_mem[0x1002] = b2;
  cpu6502_pending_write = {0, 0, CPU6502_WRITE_NONE};
}

int run(uint8_t op) { return cpu6502_ops[op](); }

TEST(Cpu6502, EveryOpcodeTakesTheCyclesOfTheTable) {
  std::vector<std::string> t = cycle_table();
  ASSERT_EQ(t.size(), 256u);
  for (int op = 0; op < 256; ++op) {
    SCOPED_TRACE(op);
    const std::string &c = t[size_t(op)];
    if (c == "S") {
      place(uint8_t(op));
      uint16_t pc = R.pc;
      EXPECT_EQ(run(uint8_t(op)), kCpu6502Stop);
      uint16_t expect = op == 0x00 ? pc + 1 : op == 0x4B ? pc - 1 : pc;
      EXPECT_EQ(R.pc, expect);
      continue;
    }
    if (c == "b") {
      // Not taken, taken within the page, taken to the next page.
      for (int mode = 0; mode < 3; ++mode) {
        bool want_taken = mode != 0;
        uint16_t at = mode == 2 ? 0x10F0 : 0x1000;
        bool found = false;
        for (int s = 0; s < 256 && !found; ++s) {
          place(0xEA);
          R.pc = at;
          cpu6502_mem[at] = uint8_t(op);
          cpu6502_mem[at + 1] = 0x20;
          cpu6502_set_p(uint8_t(s));
          int got = run(uint8_t(op));
          bool taken = R.pc != at + 2;
          if (taken != want_taken) continue;
          found = true;
          int expect = op == 0x10 ? 3 : !taken ? 2 : mode == 2 ? 4 : 3;
          EXPECT_EQ(got, expect) << "mode " << mode;
          EXPECT_EQ(R.pc, taken ? at + 2 + 0x20 : at + 2);
        }
        EXPECT_TRUE(found);
      }
      continue;
    }
    int base = c[0] - '0';
    bool plus = c.size() > 1;
    place(uint8_t(op));
    cpu6502_mem[0x20] = 0x00;
    cpu6502_mem[0x21] = 0x30;  // pointer $3000
    EXPECT_EQ(run(uint8_t(op)), base) << "no crossing";
    // Indexed with a page crossing: only the "+" entries add a cycle.
    place(uint8_t(op), 0xF0, 0x20);
    cpu6502_mem[0xF0] = 0xF0;
    cpu6502_mem[0xF1] = 0x30;  // pointer $30F0
    R.x = R.y = 0xFF;
    int expect = base + (plus ? 1 : 0);
    if (op == 0x6C || op == 0x20 || op == 0x4C || op == 0x60 || op == 0x40) continue;
    EXPECT_EQ(run(uint8_t(op)), expect) << "crossing";
  }
}

TEST(Cpu6502, FlagsAndArithmetic) {
  struct Case {
    const char *what;
    std::vector<uint8_t> code;
    uint8_t a, p;          // A and status before
    uint8_t a_after, p_after;
  } cases[] = {
      {"ADC binary overflow", {0x69, 0x50}, 0x50, 0x20, 0xA0, 0xE0},
      {"ADC binary carry", {0x69, 0x01}, 0xFF, 0x20, 0x00, 0x23},
      {"SBC binary borrow", {0xE9, 0x01}, 0x00, 0x21, 0xFF, 0xA0},
      {"SBC binary overflow", {0xE9, 0xB0}, 0x50, 0x21, 0xA0, 0xE0},
      {"ADC decimal 09+01", {0x69, 0x01}, 0x09, 0x28, 0x10, 0x28},
      {"ADC decimal 99+01", {0x69, 0x01}, 0x99, 0x28, 0x00, 0xA9},
      {"ADC decimal 58+46+1", {0x69, 0x46}, 0x58, 0x29, 0x05, 0xE9},
      {"SBC decimal 10-01", {0xE9, 0x01}, 0x10, 0x29, 0x09, 0x29},
      {"SBC decimal 00-01", {0xE9, 0x01}, 0x00, 0x29, 0x99, 0xA8},
      {"CMP leaves V", {0xC9, 0x01}, 0x80, 0x20, 0x80, 0x21},
      {"CMP keeps V set", {0xC9, 0x90}, 0x80, 0x60, 0x80, 0xE0},
      {"AND zero", {0x29, 0x0F}, 0xF0, 0x20, 0x00, 0x22},
      {"EOR negative", {0x49, 0xFF}, 0x0F, 0x20, 0xF0, 0xA0},
      {"ASL A", {0x0A}, 0x81, 0x20, 0x02, 0x21},
      {"ROR A with carry", {0x6A}, 0x01, 0x21, 0x80, 0xA1},
      {"LSR A", {0x4A}, 0x01, 0x20, 0x00, 0x23},
      {"ANE", {0x8B, 0x0F}, 0x00, 0x20, 0x0F & 0x55, 0x20},
      {"LXA", {0xAB, 0x0F}, 0xF3, 0x20, 0x03, 0x20},
  };
  for (const Case &c : cases) {
    place(c.code[0], c.code.size() > 1 ? c.code[1] : 0);
    R.a = c.a;
    R.x = 0x55;
    cpu6502_set_p(c.p);
    run(c.code[0]);
    EXPECT_EQ(R.a, c.a_after) << c.what;
    EXPECT_EQ(cpu6502_get_p(), c.p_after) << c.what;
  }
  // BIT: N and V from memory, Z from A AND M.
  place(0x24, 0x40);
  cpu6502_mem[0x40] = 0xC0;
  R.a = 0x3F;
  run(0x24);
  EXPECT_EQ(cpu6502_get_p() & 0xC2, 0xC2);
  // Status packing: bit 5 always set; PHP pushes B as stored.
  place(0x08);
  cpu6502_set_p(0x00);
  EXPECT_EQ(cpu6502_get_p(), 0x20);
  run(0x08);
  EXPECT_EQ(cpu6502_mem[0x1FF], 0x20);
  place(0x08);
  cpu6502_set_p(0x10);
  run(0x08);
  EXPECT_EQ(cpu6502_mem[0x1FF] & 0x30, 0x30);
}

TEST(Cpu6502, AddressingWrapsAndControlFlow) {
  // JMP ($10FF) takes the high byte from $1000.
  place(0x6C, 0xFF, 0x10);
  cpu6502_mem[0x10FF] = 0x34;
  cpu6502_mem[0x1100] = 0x99;
  cpu6502_mem[0x1000] = 0x6C;  // also the high byte read
  EXPECT_EQ(run(0x6C), 6);
  EXPECT_EQ(R.pc, 0x6C34);
  // LDA ($FF),Y: the pointer's high byte comes from $0000.
  place(0xB1, 0xFF);
  cpu6502_mem[0xFF] = 0x00;
  cpu6502_mem[0x00] = 0x40;
  cpu6502_mem[0x4005] = 0x77;
  R.y = 5;
  run(0xB1);
  EXPECT_EQ(R.a, 0x77);
  // Zero page,X wraps in page zero; absolute,X wraps at 64 KB.
  place(0xB5, 0xF0);
  cpu6502_mem[0x10] = 0x42;
  R.x = 0x20;
  run(0xB5);
  EXPECT_EQ(R.a, 0x42);
  place(0xBD, 0xF0, 0xFF);
  cpu6502_mem[0x0010] = 0x43;
  R.x = 0x20;
  run(0xBD);
  EXPECT_EQ(R.a, 0x43);
  // A taken BEQ from $10FD by +1 lands on $1100 in 4 cycles.
  place(0xEA);
  R.pc = 0x10FD;
  cpu6502_mem[0x10FD] = 0xF0;
  cpu6502_mem[0x10FE] = 0x01;
  cpu6502_set_p(0x22);
  EXPECT_EQ(run(0xF0), 4);
  EXPECT_EQ(R.pc, 0x1100);
  // JSR then RTS comes back after the JSR; RTI restores status and PC.
  place(0x20, 0x00, 0x30);
  cpu6502_mem[0x3000] = 0x60;
  EXPECT_EQ(run(0x20), 6);
  EXPECT_EQ(R.pc, 0x3000);
  EXPECT_EQ(R.s, 0xFD);
  run(0x60);
  EXPECT_EQ(R.pc, 0x1003);
  place(0x40);
  R.s = 0xFC;
  cpu6502_mem[0x1FD] = 0x01;  // status: C
  cpu6502_mem[0x1FE] = 0x34;
  cpu6502_mem[0x1FF] = 0x12;
  run(0x40);
  EXPECT_EQ(R.pc, 0x1234);
  EXPECT_EQ(cpu6502_get_p(), 0x21);
  // Interrupt entry pushes PC and status, sets I, jumps through $FFFE.
  place(0xEA);
  cpu6502_mem[0xFFFE] = 0x00;
  cpu6502_mem[0xFFFF] = 0x50;
  cpu6502_irq();
  EXPECT_EQ(R.pc, 0x5000);
  EXPECT_EQ(R.i & 1, 1);
  EXPECT_EQ(cpu6502_mem[0x1FF], 0x10);
  EXPECT_EQ(cpu6502_mem[0x1FE], 0x00);
}

std::vector<std::pair<uint16_t, uint8_t>> g_stored;

TEST(Cpu6502, MachineReadsAndPendingWrites) {
  // Reads: RANDOM, other POKEY registers, VCOUNT and its mirrors, WSYNC reads memory.
  place(0xAD, 0x00, 0xD2);
  run(0xAD);
  EXPECT_EQ(R.a, 0xFF);
  std::set<uint8_t> seen;
  for (int i = 0; i < 200; ++i) {
    place(0xAD, 0x0A, 0xD2);
    run(0xAD);
    seen.insert(R.a);
  }
  EXPECT_GT(seen.size(), 100u);
  sap_vcount = 0x5A;
  for (uint16_t a : {uint16_t(0xD40B), uint16_t(0xD4FB), uint16_t(0xD41B)}) {
    place(0xAD, uint8_t(a), uint8_t(a >> 8));
    run(0xAD);
    EXPECT_EQ(R.a, 0x5A) << a;
  }
  place(0xAD, 0x0A, 0xD4);
  cpu6502_mem[0xD40A] = 0x11;
  run(0xAD);
  EXPECT_EQ(R.a, 0x11);

  // Stores to 16-bit addresses are handed back; zero page ones go to memory at once.
  place(0x8D, 0x0A, 0xD4);
  R.a = 0x33;
  run(0x8D);
  EXPECT_EQ(cpu6502_pending_write.kind, CPU6502_WRITE_STORE);
  EXPECT_EQ(cpu6502_pending_write.address, 0xD40A);
  EXPECT_EQ(cpu6502_mem[0xD40A], 0);
  place(0x85, 0x44);
  R.a = 0x33;
  run(0x85);
  EXPECT_EQ(cpu6502_mem[0x44], 0x33);
  EXPECT_EQ(cpu6502_pending_write.kind, CPU6502_WRITE_NONE);
  place(0xEE, 0x00, 0x30);
  cpu6502_mem[0x3000] = 0x41;
  run(0xEE);
  EXPECT_EQ(cpu6502_pending_write.kind, CPU6502_WRITE_RMW);
  EXPECT_EQ(cpu6502_pending_write.value, 0x42);

  // RLA abs,Y ($3B): rotate memory through C, hand it back, AND it into A, 7 cycles.
  place(0x3B, 0x00, 0x30);
  R.y = 2;
  cpu6502_mem[0x3002] = 0x81;
  cpu6502_set_p(0x21);
  R.a = 0xFF;
  EXPECT_EQ(run(0x3B), 7);
  EXPECT_EQ(cpu6502_pending_write.address, 0x3002);
  EXPECT_EQ(cpu6502_pending_write.value, 0x03);
  EXPECT_EQ(R.a, 0x03);
  EXPECT_EQ(R.c & 1, 1);

  // The group that stores at once goes through the machine's routing.
  void (*saved)(uint16_t, uint8_t) = cpu6502_store_now;
  cpu6502_store_now = [](uint16_t a, uint8_t v) { g_stored.push_back({a, v}); };
  g_stored.clear();
  place(0x0E, 0x01, 0xD2);  // ASL $D201
  run(0x0E);
  place(0x0E, 0x0A, 0xD4);  // ASL $D40A
  run(0x0E);
  place(0x23, 0x10);        // RLA ($10,X)
  cpu6502_mem[0x10] = 0x00;
  cpu6502_mem[0x11] = 0x31;
  run(0x23);
  cpu6502_store_now = saved;
  ASSERT_EQ(g_stored.size(), 3u);
  EXPECT_EQ(g_stored[0].first, 0xD201);
  EXPECT_EQ(g_stored[1].first, 0xD40A);
  EXPECT_EQ(g_stored[2].first, 0x3100);
  EXPECT_EQ(cpu6502_pending_write.kind, CPU6502_WRITE_NONE);

  // The combined instructions use the modified value.
  struct Combo {
    uint8_t op, m, a, c_in;
    uint8_t m_after, a_after;
  } combos[] = {
      {0x07, 0x81, 0x10, 0, 0x02, 0x12},  // SLO zp
      {0x47, 0x03, 0x0F, 0, 0x01, 0x0E},  // SRE zp
      {0x67, 0x02, 0x10, 1, 0x81, 0x91},  // RRA zp: 0x10 + 0x81 + 0
      {0xC7, 0x06, 0x05, 0, 0x05, 0x05},  // DCP zp
      {0xE7, 0x04, 0x10, 1, 0x05, 0x0B},  // ISC zp
      {0xA7, 0x99, 0x00, 0, 0x99, 0x99},  // LAX zp
  };
  for (const Combo &k : combos) {
    place(k.op, 0x50);
    cpu6502_mem[0x50] = k.m;
    R.a = k.a;
    R.c = k.c_in;
    run(k.op);
    EXPECT_EQ(cpu6502_mem[0x50], k.m_after) << int(k.op);
    EXPECT_EQ(R.a, k.a_after) << int(k.op);
  }
  // SAX stores A AND X.
  place(0x87, 0x60);
  R.a = 0xF0;
  R.x = 0x3C;
  run(0x87);
  EXPECT_EQ(cpu6502_mem[0x60], 0x30);
}

}  // namespace
