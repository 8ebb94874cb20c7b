// The PlayStation machine: bus decoding and registers, DMA into the SPU, root counters and
// the vertical blank, and the emulated BIOS (events, heap, strings, exceptions).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"
#include "mips_encode.h"
#include "sound/spu/spu.h"

using namespace mips;

namespace {

mips_context &C = mips_cpu;

void fresh_machine() {
  std::memset(psx_ram, 0, kPsxRamSize);
  mips_reset();
  std::memset(C.r, 0, sizeof C.r);
  psx_hw_reset();
  for (psx_root_counter &c : psx_hw.root) c = {0, 1, 0};
  psx_hw.dma4_countdown = 0;
  spu_init();
  spu_close();
  spu_open();
}

TEST(PsxBus, RamWindowsAndAddressesOutsideTheMap) {
  fresh_machine();
  psx_write32(0x80000010, 0xCAFEBABE);
  for (uint32_t a : {0x00200010u, 0x80600010u, 0x80000010u, 0x00000010u, 0x807FFFF0u - 0x1FFFE0u})
    EXPECT_EQ(psx_read32(a), 0xCAFEBABEu) << std::hex << a;
  EXPECT_EQ(psx_read32(0xA0000010), 0u);
  psx_write32(0xA0000010, 1);
  EXPECT_EQ(psx_read32(0x10), 0xCAFEBABEu);
  EXPECT_EQ(psx_read32(0xBFC00180), 0x0000000Bu);
  EXPECT_EQ(psx_read32(0xBFC00184), 0x0000000Bu);
  EXPECT_EQ(psx_read32(0xBFC00188), 0u);
  psx_write32(0x1F800000, 5);  // scratchpad is not memory here
  EXPECT_EQ(psx_read32(0x1F800000), 0u);
  EXPECT_EQ(psx_read32(0xBF920344), 0x80808080u);
  // Lanes of narrow accesses.
  EXPECT_EQ(psx_read16(0x12), 0xCAFEu);
  EXPECT_EQ(psx_read8(0x11), 0xBAu);
  psx_write8(0x13, 0x11);
  psx_write16(0x10, 0x2233);
  EXPECT_EQ(psx_read32(0x10), 0x11FE2233u);
  // The memory-control word is kept through its lanes.
  psx_write32(0x1F801014, 0x11223344);
  psx_write16(0xBF801014, 0xAAAA);
  psx_write16(0xBF801016, 0xBBBB);  // not the register's address: reaches nothing
  EXPECT_EQ(psx_read32(0x1F801014), 0x1122AAAAu);
}

TEST(PsxBus, InterruptRegisters) {
  fresh_machine();
  psx_hw.i_stat = 0x71;
  psx_write32(0x1F801074, 0x0001);
  psx_write32(0x1F801070, 0xFFFFFFFF);
  EXPECT_EQ(psx_hw.i_stat, 0x01u);  // writing 1 keeps only enabled bits
  psx_write32(0x1F801070, 0);
  EXPECT_EQ(psx_hw.i_stat, 0u);
  // A register answers only at its exact address.
  psx_hw.i_stat = 0x10;
  psx_write16(0x1F801072, 0);
  psx_write8(0x1F801071, 0);
  EXPECT_EQ(psx_hw.i_stat, 0x10u);
  EXPECT_EQ(psx_read16(0x1F801072), 0u);
  // No bit can be set by a write; the line follows I_STAT AND I_MASK.
  psx_hw.i_stat = 0;
  psx_write32(0x1F801070, 0x1);
  EXPECT_EQ(psx_hw.i_stat, 0u);
  psx_raise_irq(1);
  EXPECT_EQ(C.cp0[13] & 0x400, 0x400u);
  psx_write32(0x1F801074, 0);
  EXPECT_EQ(C.cp0[13] & 0x400, 0u);
  // GPU status inverts on every read.
  EXPECT_EQ(psx_read32(0x1F801814), 0xFFFFFFFFu);
  EXPECT_EQ(psx_read32(0x1F801814), 0u);
  EXPECT_EQ(psx_read32(0x1F801814), 0xFFFFFFFFu);
}

TEST(PsxBus, Dicr) {
  struct Case {
    uint32_t old, value;
    bool halfword_high;
    uint32_t expected;
  };
  for (Case c : {Case{0x90100000, 0x10100000, false, 0x80100000},   // flag 28 cleared, bit 31 kept
                 Case{0x00100000, 0, false, 0x00000000},            // a write of 0 clears bit 20
                 Case{0x93000000, 0x01000000, false, 0x12000000},   // flag 25 left: bit 31 cleared
                 Case{0x90100000, 0x1000, true, 0x90100000}}) {     // 0x1F8010F6 is no register
    fresh_machine();
    psx_hw.dicr = c.old;
    if (c.halfword_high) psx_write16(0x1F8010F6, c.value);
    else psx_write32(0x1F8010F4, c.value);
    EXPECT_EQ(psx_read32(0x1F8010F4), c.expected) << std::hex << c.old << " " << c.value;
  }
}

TEST(PsxBus, SpuWindowAndTransfers) {
  fresh_machine();
  psx_write16(0x1F801C02, 0x1234);
  EXPECT_EQ(spu_read_register(0x1F801C02), 0x1234u);
  EXPECT_EQ(psx_read16(0x1F801C02), 0x1234u);
  testing::internal::CaptureStdout();
  psx_write32(0x1F801C00, 0x5678);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SPU: write unknown mask 00000000"), std::string::npos);
  EXPECT_EQ(spu_read_register(0x1F801C00), 0u);

  // RAM to SPU, then SPU back to RAM elsewhere (CHCR 0 reads).
  for (int i = 0; i < 64; ++i) psx_ram[0x2000 + i] = uint8_t(i + 1);
  psx_write16(0x1F801DA6, 0x100);  // sound RAM 0x800
  psx_write32(0x1F8010C0, 0x80002000);
  psx_write32(0x1F8010C4, 0x00010010);
  psx_write32(0x1F8010C8, 0x01000201);
  EXPECT_EQ(spu_ram[0x800], 1);
  EXPECT_EQ(spu_ram[0x83F], 64);
  psx_write16(0x1F801DA6, 0x100);
  psx_write32(0x1F8010C0, 0x80003000);
  psx_write32(0x1F8010C8, 0);
  EXPECT_EQ(0, std::memcmp(psx_ram + 0x3000, psx_ram + 0x2000, 64));
  EXPECT_EQ(psx_ram[0x3040], 0);

  // A completion interrupt three slices later when DICR bit 20 is set.
  psx_write32(0x1F8010F4, 0x00100000);
  psx_write32(0x1F8010C8, 0x01000201);
  psx_hw.cpu_halted = true;
  for (int i = 0; i < 2; ++i) psx_run_slice();
  EXPECT_EQ(psx_hw.i_stat & 8, 0u);
  psx_run_slice();
  EXPECT_EQ(psx_hw.i_stat & 8, 8u);
  EXPECT_EQ(psx_hw.dicr & 0x10000000, 0x10000000u);

  // Hostile sizes stay inside both memories: 0xFFFF blocks of 0xFFFF words from the last
  // bytes of main RAM, with the transfer address never set.
  spu_close();
  spu_open();
  psx_write32(0x1F8010C0, 0x801FFFFE);
  psx_write32(0x1F8010C4, 0xFFFFFFFF);
  psx_write32(0x1F8010C8, 0x01000201);
  psx_write32(0x1F8010C8, 0);
}

TEST(PsxTiming, RootCounters) {
  struct Case {
    uint32_t mode, target;
    int period;  // samples between interrupts, 0 = never
  };
  for (Case c : {Case{0x0008, 7680, 10}, Case{0x0208, 7680, 80}, Case{0x0000, 7680, 0},
                 Case{0x0001, 7680, 0}}) {
    fresh_machine();
    psx_write32(0x1F801108, c.target);
    psx_write32(0x1F801104, c.mode);
    psx_write32(0x1F801100, 0);
    std::vector<int> hits;
    for (int s = 1; s <= 200; ++s) {
      psx_timers_run();
      if (psx_hw.i_stat & 0x10) {
        hits.push_back(s);
        psx_hw.i_stat = 0;
      }
    }
    if (c.period == 0) {
      EXPECT_TRUE(hits.empty()) << c.mode;
      EXPECT_EQ(psx_read32(0x1F801100), 0u);
      continue;
    }
    ASSERT_EQ(hits.size(), size_t(200 / c.period)) << std::hex << c.mode;
    for (size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i], int(i + 1) * c.period);
  }
  // Without bit 3 the counter stops at its target after one interrupt.
  fresh_machine();
  psx_write32(0x1F801128, 768 * 3);
  psx_write32(0x1F801124, 0x10);
  int hits = 0;
  for (int s = 0; s < 20; ++s) {
    psx_timers_run();
    if (psx_hw.i_stat & 0x40) { ++hits; psx_hw.i_stat = 0; }
  }
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(psx_read32(0x1F801124) & 1, 1u);
  // Target 0 with bit 3: every sample, and the count restarts from 0.
  fresh_machine();
  psx_write32(0x1F801118, 0);
  psx_write32(0x1F801114, 0x8);
  psx_timers_run();
  EXPECT_EQ(psx_hw.i_stat & 0x20, 0x20u);
  EXPECT_EQ(psx_read32(0x1F801110), 0u);
}

TEST(PsxTiming, VerticalBlankSkipsEverySixthAt50) {
  struct Case {
    int32_t refresh;
    int blanks;
  };
  for (Case c : {Case{50, 50}, Case{60, 60}, Case{-1, 60}}) {
    fresh_machine();
    psf_refresh = c.refresh;
    int n = 0;
    for (int i = 0; i < 60; ++i) {
      psx_vblank();
      if (psx_hw.i_stat & 1) { ++n; psx_hw.i_stat = 0; }
    }
    EXPECT_EQ(n, c.blanks) << c.refresh;
  }
  psf_refresh = -1;
}

TEST(PsxTiming, HaltedCpuWaitsForAnEnabledInterrupt) {
  fresh_machine();
  C.pc = 0x80010000;
  psx_ram_set_word(0x10000, addiu(t0, t0, 1));
  psx_ram_set_word(0x10004, beq(zero, zero, -2));
  psx_hw.cpu_halted = true;
  psx_run_slice();
  EXPECT_EQ(C.r[t0], 0u);
  psx_raise_irq(1);  // I_MASK is 0: still halted
  psx_run_slice();
  EXPECT_EQ(C.r[t0], 0u);
  psx_write32(0x1F801074, 1);
  psx_run_slice();
  EXPECT_GT(C.r[t0], 0u);
}

// ---- BIOS ----

uint32_t call(uint32_t table, uint32_t fn, std::initializer_list<uint32_t> args) {
  C.r[t1] = fn;
  int i = 0;
  for (uint32_t a : args) C.r[a0 + i++] = a;
  C.r[ra] = 0x80012340;
  psx_bios_call(table);
  EXPECT_EQ(C.pc, 0x80012340u);
  return C.r[v0];
}

TEST(PsxBios, Events) {
  fresh_machine();
  uint32_t id = call(0xB0, 0x08, {0xF2000003, 0x0002, 0x1000, 0x80020000});
  EXPECT_EQ(id, 0x143u);
  EXPECT_EQ(psx_ram_word(0x9614), 0x1000u);
  EXPECT_EQ(psx_ram_word(0x961C), 0x80020000u);
  // Delivery to an event that is only opened changes nothing.
  uint32_t ev = call(0xB0, 0x08, {0xF0000010, 0x0004, 0x2000, 0});
  call(0xB0, 0x07, {0xF0000010, 0x0004});
  EXPECT_EQ(call(0xB0, 0x0B, {ev}), 0u);
  call(0xB0, 0x0C, {ev});
  call(0xB0, 0x07, {0xF0000010, 0x0004});
  psx_hw.cpu_halted = false;
  EXPECT_EQ(call(0xB0, 0x0B, {ev}), 1u);
  EXPECT_EQ(C.r[v1], 1u);
  EXPECT_TRUE(psx_hw.cpu_halted);
  EXPECT_EQ(call(0xB0, 0x0B, {ev}), 0u);
  EXPECT_EQ(call(0xB0, 0x0D, {ev}), 1u);
  EXPECT_EQ(psx_ram_word(0x1000 + (ev & 0xFF) * 512 + ((ev >> 8) & 0xFF) * 16 + 4), 0x1000u);
  // A number without an emulation returns with R2 as it was.
  C.r[v0] = 0x55;
  EXPECT_EQ(call(0xB0, 0x09, {}), 0x55u);
  EXPECT_EQ(call(0x1234, 0, {}), 0x55u);
}

TEST(PsxBios, WaitEventEndsTheRun) {
  fresh_machine();
  Program p(0x80010000);
  p << ori(t2, zero, 0xB0) << ori(t1, zero, 0x0A) << jr(t2) << nop << nop;
  std::vector<uint32_t> w = p.link();
  for (size_t i = 0; i < w.size(); ++i) psx_ram_set_word(0x10000 + 4 * uint32_t(i), w[i]);
  C.pc = 0x80010000;
  EXPECT_EQ(mips_execute(100), 101);
  EXPECT_TRUE(psx_hw.cpu_halted);
}

TEST(PsxBios, StringsCopiesAndFills) {
  fresh_machine();
  std::memcpy(psx_ram + 0x100, "abc", 4);
  std::memcpy(psx_ram + 0x200, "xyzw", 4);
  EXPECT_EQ(call(0xA0, 0x19, {0x80000200, 0x80000100}), 0x80000200u);
  EXPECT_EQ(std::memcmp(psx_ram + 0x200, "abcw", 4), 0);
  EXPECT_EQ(int32_t(call(0xA0, 0x18, {0x80000100, 0x80000200, 3})), 0);
  EXPECT_LT(int32_t(call(0xA0, 0x18, {0x80000100, 0x80000200, 4})), 0);
  call(0xA0, 0x2B, {0x80000300, 0x1FF, 4});
  EXPECT_EQ(psx_ram_word(0x300), 0xFFFFFFFFu);
  call(0xA0, 0x28, {0x80000301, 2});
  EXPECT_EQ(psx_ram_word(0x300), 0xFF0000FFu);
  EXPECT_EQ(call(0xA0, 0x2A, {0x80000400, 0x80000300, 4}), 0x80000400u);
  EXPECT_EQ(psx_ram_word(0x400), 0xFF0000FFu);
  // Ranges that would leave RAM stop at its end.
  std::memset(psx_ram + 0x1FFFF0, 'q', 16);
  call(0xA0, 0x2B, {0x801FFFF8, 0, 0xFFFFFFFF});
  call(0xA0, 0x28, {0x801FFFF0, 0x100000});
  call(0xA0, 0x2A, {0x801FFFF0, 0x80000000, 0x7FFFFFFF});
  call(0xA0, 0x19, {0x801FFFF0, 0x801FFFF8});
  call(0xA0, 0x18, {0x801FFFF0, 0x801FFFF8, 100});
  uint32_t r = call(0xA0, 0x2F, {});
  EXPECT_GE(r, 1u);
  EXPECT_LE(r, 32767u);
  // Counter-flag words.
  psx_ram_set_word(0x860C, 0x77);
  EXPECT_EQ(call(0xC0, 0x0A, {3, 1}), 0x77u);
  EXPECT_EQ(psx_ram_word(0x860C), 1u);
  call(0xC0, 0x0A, {0xFFFFFFFF, 1});  // an index far outside stays inside RAM
}

TEST(PsxBios, Heap) {
  fresh_machine();
  call(0xA0, 0x39, {0x80100000, 0x10000});
  EXPECT_EQ(call(0xA0, 0x33, {0x100}), 0x80100010u);
  EXPECT_EQ(call(0xA0, 0x33, {0x100}), 0x80100120u);
  EXPECT_EQ(call(0xA0, 0x33, {0x20000}), 0u);  // nothing fits
  call(0xA0, 0x39, {0x801F0000, 0x20000});
  EXPECT_EQ(psx_ram_word(0x1F0004), 0xFFFCu);
  // A heap whose blocks point at each other and never fit ends the walk.
  psx_ram_set_word(0x1000, 1);
  psx_ram_set_word(0x1008, 0x1010);
  psx_ram_set_word(0x1010, 1);
  psx_ram_set_word(0x1018, 0x1000);
  call(0xA0, 0x39, {0x80001000, 0x10});
  psx_ram_set_word(0x1000, 1);
  psx_ram_set_word(0x1008, 0x1010);
  EXPECT_EQ(call(0xA0, 0x33, {0x10}), 0u);
}

TEST(PsxBios, SystemCallsAndExitHook) {
  fresh_machine();
  // SYSCALL with a0 = 1 from a program with interrupts enabled returns with them off.
  psx_ram_set_word(0x10000, syscall());
  C.pc = 0x80010000;
  C.cp0[12] = 0x00400401;
  C.r[a0] = 1;
  mips_execute(2);  // the system call, then the trap at the vector
  EXPECT_EQ(C.cp0[12] & 0x401, 0u);
  EXPECT_EQ(C.pc, 0x80010004u);
  // a0 = 2 enables them.
  C.pc = 0x80010000;
  C.r[a0] = 2;
  mips_execute(2);
  EXPECT_EQ(C.cp0[12] & 0x401, 0x401u);

  // With an exit hook an interrupt ends at the jump buffer with R2 = 1.
  fresh_machine();
  C.r[sp] = 0x801F0000;
  call(0xA0, 0x13, {0x80003000});  // saves ra = 0x80012340
  call(0xB0, 0x19, {0x80003000});
  C.pc = 0x80010000;
  C.cp0[12] = 0x00400401;
  psx_write32(0x1F801074, 1);
  psx_raise_irq(1);
  EXPECT_EQ(C.pc, 0xBFC00180u);
  mips_execute(1);
  EXPECT_EQ(C.pc, 0x80012340u);
  EXPECT_EQ(C.r[sp], 0x801F0000u);
  EXPECT_EQ(C.r[v0], 1u);
  // Other exception codes stall on the vector.
  fresh_machine();
  psx_ram_set_word(0x10000, lh(t0, 1, zero));  // an address error
  C.pc = 0x80010000;
  C.cp0[12] = 0x00400000;
  mips_execute(50);
  EXPECT_EQ(C.pc, 0xBFC00180u);
}

// An interrupt handler that never returns, and one that re-enables interrupts while the
// request is still pending, must both end.
TEST(PsxBios, HandlerRunsAreBounded) {
  for (bool reenter : {false, true}) {
    fresh_machine();
    Program p(0x80010000);
    p.label("main") << addiu(s0, s0, 1);
    p.branch(beq(zero, zero, 0), "main") << nop;
    p.label("handler");
    if (reenter) p.li(t1, 0x00400401) << mtc0(t1, 12);  // interrupts back on, bit 0 still set
    p.label("forever").branch(beq(zero, zero, 0), "forever") << nop;
    std::vector<uint32_t> w = p.link();
    for (size_t i = 0; i < w.size(); ++i) psx_ram_set_word(0x10000 + 4 * uint32_t(i), w[i]);
    C.pc = 0x80010000;
    C.cp0[12] = 0x00400000;
    uint32_t id = call(0xB0, 0x08, {0xF2000003, 2, 0x1000, p.address("handler")});
    call(0xB0, 0x0C, {id});
    C.pc = 0x80010000;
    C.cp0[12] = 0x00400401;
    psx_write32(0x1F801074, 1);
    psx_vblank();
    mips_execute(1000);
    EXPECT_GT(C.r[s0], 0u) << "the interrupted program runs again";
    EXPECT_GE(C.pc, 0x80010000u);
    EXPECT_LT(C.pc, 0x80010010u);
  }
}

}  // namespace
