// GSF engine and its Game Boy Advance machine: programs assembled here (binutils for ARM),
// packed into GSF/MINIGSF containers built here, checked by registers, memory and sound.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channels.h"
#include "eng_gsf/gba.h"
#include "eng_gsf/gsf.h"
#include "engine.h"
#include "qz.h"
#include "support/audio_check.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- assembling ----------------------------------------------------------------------

bool have_assembler() {
  static const bool ok =
      qztest::have_program("arm-none-eabi-as") && qztest::have_program("arm-none-eabi-objcopy");
  return ok;
}

#define REQUIRE_ASSEMBLER()                                                         \
  do {                                                                              \
    if (!have_assembler()) GTEST_SKIP() << "arm-none-eabi-as is not installed";     \
  } while (0)

// Assembles source (ARM state unless it says otherwise) into its raw bytes.
Bytes assemble(const std::string &source, bool thumb = false) {
  static const std::string dir = qztest::temp_dir();
  static int serial = 0;
  const std::string base = dir + "/p" + std::to_string(serial++);
  const std::string text = std::string(thumb ? " .thumb\n" : " .arm\n") + source + "\n .ltorg\n";
  qztest::write_file(base + ".s", Bytes(text.begin(), text.end()));
  const std::string cmd = "arm-none-eabi-as -W -mcpu=arm7tdmi " + std::string(thumb ? "-mthumb " : "") +
                          "-o " + base + ".o " + base + ".s && arm-none-eabi-objcopy -O binary " +
                          base + ".o " + base + ".bin";
  if (qztest::run(cmd) != 0) {
    ADD_FAILURE() << "assembly failed:\n" << source;
    return {};
  }
  return qztest::read_file(base + ".bin");
}

// ---- containers ----------------------------------------------------------------------

void put32(Bytes &b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The 12-byte program header and the image.
Bytes gsf_program(const Bytes &image, uint32_t load, uint32_t entry = 0x08000000) {
  Bytes p;
  put32(p, 0, entry);
  put32(p, 4, load);
  put32(p, 8, uint32_t(image.size()));
  p.insert(p.end(), image.begin(), image.end());
  return p;
}

// A PSF-family container of version 0x22 around a program, with tag lines.
Bytes gsf_container(const Bytes &program, const std::string &tags = "") {
  uLongf zlen = compressBound(uLong(program.size()));
  Bytes z(zlen);
  compress2(z.data(), &zlen, program.data(), uLong(program.size()), 9);
  z.resize(zlen);
  Bytes f = {'P', 'S', 'F', 0x22};
  put32(f, 4, 0);
  put32(f, 8, uint32_t(z.size()));
  put32(f, 12, uint32_t(crc32(0, z.data(), uInt(z.size()))));
  f.insert(f.end(), z.begin(), z.end());
  if (!tags.empty()) {
    const std::string t = "[TAG]" + tags;
    f.insert(f.end(), t.begin(), t.end());
  }
  return f;
}

// ---- the machine, driven directly ----------------------------------------------------

uint8_t *block(uint32_t address) {
  const gba_region &r = gba_memory_map[address >> 24];
  return r.base + (address & r.mask);
}
uint32_t peek32(uint32_t a) { return gba_read32(a); }
uint16_t peek16(uint32_t a) { return gba_read16(a); }

// A freshly reset machine for the length of a test.
struct Machine {
  Machine() { EXPECT_EQ(gba_init(), 1); }
  ~Machine() { gba_shutdown(); }
  // Puts code at an address (on-chip RAM by default) and makes it the next fetch.
  void code(const Bytes &b, uint32_t at = 0x03000000) {
    std::memcpy(block(at), b.data(), b.size());
    gba_cpu.next_pc = at;
  }
  void rom(const Bytes &b) { gba_load_rom(b.data(), uint32_t(b.size())); }
};

constexpr uint32_t NZCV(int n, int z, int c, int v) {
  return (uint32_t(n) << 3) | (uint32_t(z) << 2) | (uint32_t(c) << 1) | uint32_t(v);
}
uint32_t flags() { return gba_cpu.cpsr >> 28; }

}  // namespace

// ======================================================================================
// Bus
// ======================================================================================

TEST(GsfBus, RegionTable) {
  Machine m;
  Bytes rom(0x100);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 7 + 1);
  m.rom(rom);
  for (uint32_t i = 0; i < 8; ++i) block(0x02000000)[i] = uint8_t(0x11 * (i + 1));
  block(0x03000001)[0] = 0xAB;
  block(0x03000002)[0] = 0xCD;
  block(0x0203FFFF)[0] = 0x5A;
  block(0x02000000)[0x11] = 0x11;

  struct Read {
    const char *what;
    uint32_t got, want;
  };
  const Read reads[] = {
      {"ROM mirror 0x0A", gba_read8(0x0A000010), gba_read8(0x08000010)},
      {"ROM mirror 0x0C", gba_read8(0x0C000010), rom[0x10]},
      {"read32 at ...2: halfwords 2 and 4", peek32(0x02000002), 0x66554433u},
      {"read32 at ...3: halfwords 2 and 4", peek32(0x02000003), 0x66554433u},
      {"read32 at ...1: aligned word", peek32(0x02000001), 0x44332211u},
      {"read16 at odd address combines two bytes", peek16(0x03000001), 0xCDABu},
      {"split read at the end of work RAM wraps into its mirror", peek16(0x0203FFFF),
       uint32_t(0x5A | (0x11 << 8))},
      {"region 0x01 reads 0", gba_read8(0x01000004), 0u},
      {"upper cartridge block after load", peek16(0x09ABCDE0), 0x0101u},
      {"BIOS is 0xFF", gba_read8(0x00000100), 0xFFu},
      {"BIOS stub", peek32(0x0000002C), 0xE8BD500Fu},
      {"save memory 0 after load", gba_read8(0x0E000010), 0u},
  };
  for (const Read &r : reads) EXPECT_EQ(r.got, r.want) << r.what;

  // A word fetched and loaded from region 0x01 finds zeros, not the bytes beyond it.
  m.code(assemble("ldr r0, [r1]\nldr r2, [r1, #2]"));
  gba_cpu.r[1] = 0x01000000;
  gba_cpu.r[0] = gba_cpu.r[2] = 0xDEAD;
  gba_arm_execute(2);
  EXPECT_EQ(gba_cpu.r[0], 0u);
  EXPECT_EQ(gba_cpu.r[2], 0u);

  gba_write8(0x08000010, 0x99);
  EXPECT_EQ(gba_read8(0x08000010), rom[0x10]) << "ROM is read-only";
  gba_write8(0x01000004, 0x99);
  EXPECT_EQ(gba_read8(0x01000004), 0u);

  gba_write8(0x06000001, 0x5A);
  EXPECT_EQ(peek16(0x06000000), 0x5A5A);
  gba_byte_write = 1;
  gba_write8(0x06000003, 0x77);
  gba_byte_write = 0;
  EXPECT_EQ(peek16(0x06000002), 0x7700);
  gba_write8(0x05000000, 0x12);
  EXPECT_EQ(peek16(0x05000000), 0x1212);

  gba_io[0x202] = 0xFF;
  gba_io[0x203] = 0x3F;
  gba_write16(0x04000202, 0x0009);
  EXPECT_EQ(peek16(0x04000202), 0x3FF6) << "IF written with 1 clears";
  gba_write16(0x04000800 + 0x202, 0x0006);
  EXPECT_EQ(peek16(0x04000202), 0x3FF0) << "I/O mirrors every 2 KB";
  gba_write16(0x04000006, 0x1234);
  EXPECT_EQ(peek16(0x04000006), 0) << "VCOUNT is read-only";
}

TEST(GsfBus, AccessCycles) {
  struct Case {
    uint32_t address;
    bool wide;
    int32_t cycles;
  };
  const Case cases[] = {{0x02000000, false, 3}, {0x02000000, true, 6}, {0x03000000, true, 1},
                        {0x06000000, true, 2},  {0x06000000, false, 1}, {0x08000000, false, 4},
                        {0x08000000, true, 8},  {0xFF000000, true, 8}};
  for (const Case &c : cases)
    EXPECT_EQ(gba_access_cycles(c.address, c.wide), c.cycles) << std::hex << c.address;
}

// ======================================================================================
// ARM state
// ======================================================================================

namespace {

struct ArmCase {
  const char *name;
  const char *src;             // placed at 0x03000000 (one cycle per instruction)
  int32_t budget;
  std::map<int, uint32_t> in;  // registers before
  uint32_t cpsr;               // CPSR before
  std::map<int, uint32_t> out; // registers after
  int nzcv;                    // flags after, -1 unchecked
  int32_t cycles;              // slice result, -1 unchecked
  std::function<void()> setup = nullptr;
  std::function<void()> check = nullptr;
};

constexpr uint32_t SYS = 0x1F, IRQ = 0x12, USR = 0x10;
constexpr uint32_t C_SET = kArmC;
constexpr uint32_t W = 0x02000000;  // work RAM for data

void words_at(uint32_t a, std::initializer_list<uint32_t> v) {
  for (uint32_t w : v) {
    gba_write32(a, w);
    a += 4;
  }
}

void run_arm_case(const ArmCase &c) {
  SCOPED_TRACE(c.name);
  Machine m;
  m.code(assemble(c.src));
  gba_cpu_switch_mode(c.cpsr);
  for (auto &[r, v] : c.in) gba_cpu.r[r] = v;
  if (c.setup) c.setup();
  const int32_t used = gba_arm_execute(c.budget);
  for (auto &[r, v] : c.out) EXPECT_EQ(gba_cpu.r[r], v) << "r" << r;
  if (c.nzcv >= 0) {
    EXPECT_EQ(flags(), uint32_t(c.nzcv)) << "NZCV";
  }
  if (c.cycles >= 0) {
    EXPECT_EQ(used, c.cycles) << "cycles";
  }
  if (c.check) c.check();
}

const std::vector<ArmCase> &arm_cases() {
  static const std::vector<ArmCase> cases = {
      // Arithmetic and flags.
      {"ADDS overflow", "adds r1, r2, r3", 1, {{2, 0x7FFFFFFF}, {3, 1}}, SYS, {{1, 0x80000000}}, NZCV(1, 0, 0, 1), 1},
      {"SUBS equal: Z and no borrow", "subs r1, r2, r3", 1, {{2, 5}, {3, 5}}, SYS, {{1, 0}}, NZCV(0, 1, 1, 0), 1},
      {"SUBS borrow", "subs r1, r2, r3", 1, {{2, 3}, {3, 5}}, SYS, {{1, 0xFFFFFFFE}}, NZCV(1, 0, 0, 0), 1},
      {"ADCS adds C", "adcs r1, r2, r3", 1, {{2, 1}, {3, 1}}, SYS | C_SET, {{1, 3}}, NZCV(0, 0, 0, 0), 1},
      {"SBCS subtracts NOT C", "sbcs r1, r2, r3", 1, {{2, 5}, {3, 3}}, SYS, {{1, 1}}, NZCV(0, 0, 1, 0), 1},
      {"RSC subtracts NOT C", "rsc r1, r2, r3", 1, {{2, 3}, {3, 10}}, SYS, {{1, 6}}, 0, 1},
      {"CMP with S clear (index 0x34) sets flags", ".inst 0xE3410005", 1, {{1, 5}}, SYS, {}, NZCV(0, 1, 1, 0), 1},
      {"TEQ keeps V", "teq r1, r2", 1, {{1, 0x80000000}, {2, 0}}, SYS | kArmV, {}, NZCV(1, 0, 0, 1), 1},
      // Shifter carries.
      {"LSL by register 32", "movs r1, r2, lsl r3", 1, {{2, 3}, {3, 32}}, SYS, {{1, 0}}, NZCV(0, 1, 1, 0), 1},
      {"LSL by register 33", "movs r1, r2, lsl r3", 1, {{2, 3}, {3, 33}}, SYS, {{1, 0}}, NZCV(0, 1, 0, 0), 1},
      {"LSL by register 0x100 keeps C", "movs r1, r2, lsl r3", 1, {{2, 5}, {3, 0x100}}, SYS | C_SET, {{1, 5}}, NZCV(0, 0, 1, 0), 1},
      {"LSR by register 32", "movs r1, r2, lsr r3", 1, {{2, 0x80000000}, {3, 32}}, SYS, {{1, 0}}, NZCV(0, 1, 1, 0), 1},
      {"ASR by register 40", "movs r1, r2, asr r3", 1, {{2, 0x80000000}, {3, 40}}, SYS, {{1, 0xFFFFFFFF}}, NZCV(1, 0, 1, 0), 1},
      {"ROR by register 32", "movs r1, r2, ror r3", 1, {{2, 0x80000001}, {3, 32}}, SYS, {{1, 0x80000001}}, NZCV(1, 0, 1, 0), 1},
      {"ROR by register 36", "movs r1, r2, ror r3", 1, {{2, 0x18}, {3, 36}}, SYS | C_SET, {{1, 0x80000001}}, NZCV(1, 0, 1, 0), 1},
      {"LSL #0 keeps C", "movs r1, r2", 1, {{2, 0}}, SYS | C_SET, {{1, 0}}, NZCV(0, 1, 1, 0), 1},
      {"LSR #32", "movs r1, r2, lsr #32", 1, {{2, 0x80000000}}, SYS, {{1, 0}}, NZCV(0, 1, 1, 0), 1},
      {"ASR #32", "movs r1, r2, asr #32", 1, {{2, 0x80000000}}, SYS, {{1, 0xFFFFFFFF}}, NZCV(1, 0, 1, 0), 1},
      {"RRX", "movs r1, r2, rrx", 1, {{2, 1}}, SYS | C_SET, {{1, 0x80000000}}, NZCV(1, 0, 1, 0), 1},
      {"rotated immediate clears C", "movs r1, #0x2D00000", 1, {}, SYS | C_SET, {{1, 0x2D00000}}, NZCV(0, 0, 0, 0), 1},
      {"rotated immediate with bit 31 sets C", "movs r1, #0x80000000", 1, {}, SYS, {{1, 0x80000000}}, NZCV(1, 0, 1, 0), 1},
      {"PC reads +12 with a register shift", "add r1, r15, r2, lsl r3", 1, {{2, 0}, {3, 0}}, SYS, {{1, 0x0300000C}}, -1, 1},
      {"PC reads +8 otherwise", "add r1, r15, #0", 1, {}, SYS, {{1, 0x03000008}}, -1, 1},
      // Multiplies: before the halfword transfers, N and Z only.
      {"MULS keeps C and V", "muls r0, r1, r2", 1, {{1, 0x80000000}, {2, 1}}, SYS | kArmC | kArmV, {{0, 0x80000000}}, NZCV(1, 0, 1, 1), 1},
      {"MLA", "mla r0, r1, r2, r3", 1, {{1, 3}, {2, 4}, {3, 5}}, SYS, {{0, 17}}, -1, 1},
      {"UMULL", "umull r0, r1, r2, r3", 1, {{2, 0xFFFFFFFF}, {3, 2}}, SYS, {{0, 0xFFFFFFFE}, {1, 1}}, -1, 1},
      {"SMULL", "smull r0, r1, r2, r3", 1, {{2, 0xFFFFFFFF}, {3, 2}}, SYS, {{0, 0xFFFFFFFE}, {1, 0xFFFFFFFF}}, -1, 1},
      {"SMLALS to zero", "smlals r0, r1, r2, r3", 1, {{0, 2}, {1, 0}, {2, 0xFFFFFFFF}, {3, 2}}, SYS, {{0, 0}, {1, 0}}, NZCV(0, 1, 0, 0), 1},
      // Single transfers.
      {"STR r15 stores +8", "str r15, [r1]", 1, {{1, W}}, SYS, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek32(W), 0x03000008u); }},
      {"STM r15 stores +12", "stmia r1!, {r15}", 1, {{1, W}}, SYS, {{1, W + 4}}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek32(W), 0x0300000Cu); }},
      {"LDR at ...1 is the aligned word unrotated", "ldr r0, [r1]", 1, {{1, W + 1}}, SYS, {{0, 0x44332211}}, -1, 1,
       [] { words_at(W, {0x44332211, 0x88776655}); }},
      {"LDR at ...2 joins two halfwords", "ldr r0, [r1]", 1, {{1, W + 2}}, SYS, {{0, 0x66554433}}, -1, 1,
       [] { words_at(W, {0x44332211, 0x88776655}); }},
      {"LDR at ...3 joins two halfwords", "ldr r0, [r1]", 1, {{1, W + 3}}, SYS, {{0, 0x66554433}}, -1, 1,
       [] { words_at(W, {0x44332211, 0x88776655}); }},
      {"LDRH at an odd address aligns down", "ldrh r0, [r1]", 1, {{1, W + 1}}, SYS, {{0, 0x2211}}, -1, 1,
       [] { words_at(W, {0x44332211}); }},
      {"LDRSB", "ldrsb r0, [r1]", 1, {{1, W}}, SYS, {{0, 0xFFFFFF81}}, -1, 1, [] { words_at(W, {0x81}); }},
      {"LDRSH at an odd address", "ldrsh r0, [r1]", 1, {{1, W + 3}}, SYS, {{0, 0xFFFF8000}}, -1, 1,
       [] { words_at(W, {0x80000000}); }},
      {"LDRH post-indexed writes back", "ldrh r0, [r1], #2", 1, {{1, W}}, SYS, {{0, 0x2211}, {1, W + 2}}, -1, 1,
       [] { words_at(W, {0x44332211}); }},
      {"LDRH into its base keeps the loaded value", "ldrh r1, [r1, #2]!", 1, {{1, W}}, SYS, {{1, 0x4433}}, -1, 1,
       [] { words_at(W, {0x44332211}); }},
      {"STR with write-back into its base stores the old base", "str r1, [r1, #4]!", 1, {{1, W}}, SYS, {{1, W + 4}}, -1, 1,
       nullptr, [] { EXPECT_EQ(peek32(W + 4), W); }},
      {"STRH", "strh r0, [r1, #1]", 1, {{0, 0x12345678}, {1, W}}, SYS, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek32(W), 0x5678u); }},
      {"SWP", "swp r0, r2, [r1]", 1, {{1, W}, {2, 0x99}}, SYS, {{0, 0x11223344}}, -1, 1,
       [] { words_at(W, {0x11223344}); }, [] { EXPECT_EQ(peek32(W), 0x99u); }},
      {"LDRB into r15 does not branch", ".inst 0xE5D1F000\nmov r0, #7", 2, {{1, W}}, SYS, {{0, 7}}, -1, 2,
       [] { words_at(W, {0x40}); }, [] { EXPECT_EQ(gba_cpu.next_pc, 0x03000008u); }},
      {"LDR into r15 branches at the destination's cost", "ldr pc, [r1]", 1, {{1, W}}, SYS, {}, -1, 8,
       [] { words_at(W, {0x08000002}); }, [] { EXPECT_EQ(gba_cpu.next_pc, 0x08000002u); }},
      // Block transfers.
      {"LDMIA! loading its base keeps the loaded word", "ldmia r1!, {r1, r2}", 1, {{1, W}}, SYS, {{1, 0xA0}, {2, 0xA1}}, -1, 1,
       [] { words_at(W, {0xA0, 0xA1, 0xA2, 0xA3}); }},
      {"LDMIB! loading its base ends with the written-back base", "ldmib r1!, {r1, r2}", 1, {{1, W}}, SYS, {{1, W + 8}, {2, 0xA2}}, -1, 1,
       [] { words_at(W, {0xA0, 0xA1, 0xA2, 0xA3}); }},
      {"LDMDA! loading its base ends with the written-back base", "ldmda r1!, {r0, r1}", 1, {{1, W + 8}}, SYS, {{0, 0xA1}, {1, W}}, -1, 1,
       [] { words_at(W, {0xA0, 0xA1, 0xA2, 0xA3}); }},
      {"LDMDB without write-back", "ldmdb r1, {r0, r1}", 1, {{1, W + 8}}, SYS, {{0, 0xA0}, {1, 0xA1}}, -1, 1,
       [] { words_at(W, {0xA0, 0xA1, 0xA2, 0xA3}); }},
      {"STMIA! storing its base stores the old base", "stmia r1!, {r0, r1}", 1, {{0, 7}, {1, W + 16}}, SYS, {{1, W + 24}}, -1, 1,
       nullptr, [] { EXPECT_EQ(peek32(W + 16), 7u); EXPECT_EQ(peek32(W + 20), W + 16); }},
      {"STMDB! stores lowest register lowest", "stmdb r1!, {r0, r2, r3}", 1, {{0, 1}, {2, 2}, {3, 3}, {1, W + 12}}, SYS, {{1, W}}, -1, 1,
       nullptr, [] { EXPECT_EQ(peek32(W), 1u); EXPECT_EQ(peek32(W + 4), 2u); EXPECT_EQ(peek32(W + 8), 3u); }},
      {"LDM keeps the base's low bits", "ldmia r1, {r0, r2}", 1, {{1, W + 2}}, SYS, {{0, 0x66554433}, {2, 0x0A0A8877}}, -1, 1,
       [] { words_at(W, {0x44332211, 0x88776655, 0x0A0A0A0A}); }},
      {"LDM with an empty list changes nothing", ".inst 0xE8B10000", 1, {{1, W}}, SYS, {{1, W}}, -1, 1},
      {"LDM with r15 branches", "ldmia r1, {r0, pc}", 1, {{1, W}}, SYS, {{0, 0xA0}}, -1, 8,
       [] { words_at(W, {0xA0, 0x08000001}); }, [] { EXPECT_EQ(gba_cpu.next_pc, 0x08000001u); }},
      {"STMDB with S (0x94) executes", ".inst 0xE9410003", 1, {{0, 5}, {1, W + 16}}, SYS, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek32(W + 8), 5u); EXPECT_EQ(peek32(W + 12), W + 16); }},
      // Branches.
      {"B with offset 0x800000", ".inst 0xEA800000", 1, {}, SYS, {}, -1, 4, nullptr,
       [] { EXPECT_EQ(gba_cpu.next_pc, 0x01000008u); }},
      {"BL sets r14", "bl 1f\nnop\n1: nop", 1, {}, SYS, {{14, 0x03000004}}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.next_pc, 0x03000008u); }},
      {"BX to ARM aligns down", "bx r3", 1, {{3, 0x03000202}}, SYS, {}, -1, 1, nullptr, [] {
         EXPECT_EQ(gba_cpu.next_pc, 0x03000200u);
         EXPECT_EQ(gba_cpu.thumb, 0);
       }},
      {"BX to THUMB", "bx r3", 1, {{3, 0x03000201}}, SYS, {}, -1, -1, nullptr, [] {
         EXPECT_EQ(gba_cpu.thumb, 1);
         EXPECT_TRUE(gba_cpu.cpsr & kArmT);
         EXPECT_EQ(gba_cpu.execute, &gba_thumb_execute);
       }},
      // Status restores and PSR transfers.
      {"SUBS pc, lr, #4 restores CPSR and reopens interrupts", "subs pc, lr, #4", 1, {{14, 0x03000104}, {13, 0x03007FA0}}, IRQ, {{13, 0x1234}, {14, 0x5678}}, -1, 1,
       [] {
         gba_cpu.spsr[IRQ] = 0x6000001F;
         gba_cpu.bank_r13[SYS] = 0x1234;
         gba_cpu.bank_r14[SYS] = 0x5678;
         gba_cpu.outside_gate = 0;
       },
       [] {
         EXPECT_EQ(gba_cpu.cpsr, 0x6000001Fu);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000100u);
         EXPECT_EQ(gba_cpu.outside_gate, 1u);
         EXPECT_EQ(gba_cpu.bank_r13[IRQ], 0x03007FA0u);
       }},
      {"MOVS pc, lr restores CPSR but not the gate", "movs pc, lr", 1, {{14, 0x03000104}}, IRQ, {{13, 0x1234}}, -1, 1,
       [] {
         gba_cpu.spsr[IRQ] = 0x6000001F;
         gba_cpu.bank_r13[SYS] = 0x1234;
         gba_cpu.outside_gate = 0;
       },
       [] {
         EXPECT_EQ(gba_cpu.cpsr, 0x6000001Fu);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000104u);
         EXPECT_EQ(gba_cpu.outside_gate, 0u);
       }},
      {"ADDS pc, lr, #0 only sets flags and branches", "adds pc, lr, #0", 1, {{14, 0x03000104}}, IRQ | kArmZ, {}, NZCV(0, 0, 0, 0), 1,
       [] { gba_cpu.spsr[IRQ] = 0x6000001F; },
       [] {
         EXPECT_EQ(gba_cpu.cpsr & 0x1F, IRQ);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000104u);
       }},
      {"MSR CPSR_c in IRQ mode replaces the whole CPSR", "msr cpsr_c, r0", 1, {{0, 0x1F}, {13, 0xAAAA}}, 0xF0000000 | IRQ, {{13, 0x3333}}, -1, 1,
       [] { gba_cpu.bank_r13[SYS] = 0x3333; },
       [] {
         EXPECT_EQ(gba_cpu.cpsr, 0x1Fu);
         EXPECT_EQ(gba_cpu.bank_r13[IRQ], 0xAAAAu);
       }},
      {"MSR CPSR in user mode changes the flags only", "msr cpsr_fc, r0", 1, {{0, 0xF000001F}}, USR, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.cpsr, 0xF0000010u); }},
      {"MSR CPSR_f changes the flags only", "msr cpsr_f, r0", 1, {{0, 0x5000001F}}, IRQ, {}, NZCV(0, 1, 0, 1), 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.cpsr & 0xFF, IRQ); }},
      {"MSR SPSR takes the whole operand", "msr spsr_c, r0", 1, {{0, 0xF00000FF}}, IRQ, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.spsr[IRQ], 0xF00000FFu); }},
      {"MSR CPSR_f immediate", "msr cpsr_f, #0x40000000", 1, {}, SYS | kArmN, {}, NZCV(0, 1, 0, 0), 1},
      {"MRS CPSR and SPSR", "mrs r0, cpsr\nmrs r1, spsr", 2, {}, IRQ | kArmC, {{0, IRQ | kArmC}, {1, 0x1234}}, -1, 2,
       [] { gba_cpu.spsr[IRQ] = 0x1234; }},
      {"banks by 5-bit mode: user and system differ", "msr cpsr_c, #0x10", 1, {{13, 0x777}}, SYS, {{13, 0x888}}, -1, 1,
       [] { gba_cpu.bank_r13[USR] = 0x888; }, [] { EXPECT_EQ(gba_cpu.bank_r13[SYS], 0x777u); }},
      // Conditions, coprocessor, lock-up.
      {"a failed condition costs one fetch", "moveq r0, #7", 1, {{0, 1}}, SYS, {{0, 1}}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.next_pc, 0x03000004u); }},
      {"condition 15 is never", ".inst 0xF3A00007", 1, {{0, 1}}, SYS, {{0, 1}}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.next_pc, 0x03000004u); }},
      {"coprocessor transfers do nothing", ".inst 0xEE000010\nmov r0, #3", 2, {}, SYS, {{0, 3}}, -1, 2},
      {"index 0x30 locks", ".inst 0xE3000000\nmov r0, #3", 10, {{0, 1}}, SYS, {{0, 1}}, -1, 10, nullptr, [] {
         EXPECT_EQ(gba_cpu.next_pc, 0x03000000u);
         EXPECT_EQ(gba_cpu.allowed_gate, 0u);
         EXPECT_EQ(gba_cpu.outside_gate, 0u);
       }},
      {"index 0xD0 locks", ".inst 0xED000000", 5, {}, SYS, {}, -1, 5, nullptr,
       [] { EXPECT_EQ(gba_cpu.allowed_gate, 0u); }},
      {"LDMDA! with S (0x87) locks", ".inst 0xE8710003", 3, {{1, W}}, SYS, {{1, W}}, -1, 3, nullptr,
       [] { EXPECT_EQ(gba_cpu.next_pc, 0x03000000u); }},
      {"LDM with S other than 0x94 locks", ".inst 0xE8D10001", 3, {{0, 9}, {1, W}}, SYS, {{0, 9}}, -1, 3, nullptr,
       [] { EXPECT_EQ(gba_cpu.allowed_gate, 0u); }},
      // Slices.
      {"a budget of 0 still runs one instruction", "add r0, r0, #1\nadd r0, r0, #1", 0, {{0, 0}}, SYS, {{0, 1}}, -1, 1},
      {"SWI 0x20 costs one fetch", "swi 0x200000", 1, {{0, 5}}, SYS, {{0, 5}}, -1, 1},
      {"SWI Div adds its cycles", "swi 0x60000", 1, {{0, uint32_t(-7)}, {1, 2}}, SYS, {{0, uint32_t(-3)}, {1, uint32_t(-1)}, {3, 3}}, -1, 21},
      {"a halting SWI ends the slice with the whole budget", "swi 0x20000\nadd r0, r0, #1", 100, {{0, 0}}, SYS, {{0, 0}}, -1, 100, nullptr,
       [] {
         EXPECT_EQ(gba_halt, 1);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000004u);
       }},
      {"halted: the budget is returned unused", "add r0, r0, #1", 50, {{0, 0}}, SYS, {{0, 0}}, -1, 50, [] { gba_halt = 1; }},
      {"halted inside a handler: runs", "add r0, r0, #1\nadd r0, r0, #1", 2, {{0, 0}}, SYS, {{0, 2}}, -1, 2,
       [] {
         gba_halt = 1;
         gba_cpu.outside_gate = 0;
       }},
      {"pending DMA above the budget", "add r0, r0, #1", 3, {{0, 0}}, SYS, {{0, 0}}, -1, 3, [] { gba_pending_dma = 5; },
       [] { EXPECT_EQ(gba_pending_dma, 2u); }},
      {"pending DMA below the budget", "add r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1", 8, {{0, 0}}, SYS, {{0, 3}}, -1, 8,
       [] { gba_pending_dma = 5; }, [] { EXPECT_EQ(gba_pending_dma, 0u); }},
      {"pending DMA waits inside a handler", "add r0, r0, #1\nadd r0, r0, #1", 2, {{0, 0}}, SYS, {{0, 2}}, -1, 2,
       [] {
         gba_pending_dma = 5;
         gba_cpu.outside_gate = 0;
       },
       [] { EXPECT_EQ(gba_pending_dma, 5u); }},
  };
  return cases;
}

}  // namespace

TEST(GsfArm, InstructionTable) {
  REQUIRE_ASSEMBLER();
  for (const ArmCase &c : arm_cases()) run_arm_case(c);
}

TEST(GsfArm, RomSliceCosts) {
  REQUIRE_ASSEMBLER();
  Machine m;
  m.rom(assemble("add r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nb ."));
  EXPECT_EQ(gba_cpu.next_pc, 0x08000000u);
  EXPECT_EQ(gba_cpu.cpsr, 0x1Fu);
  EXPECT_EQ(gba_cpu.r[13], 0x03007F00u);
  EXPECT_EQ(gba_arm_execute(20), 24) << "three instructions of 8 cycles";
  EXPECT_EQ(gba_cpu.r[0], 3u);
  // The first switch to IRQ mode finds its reset stack.
  gba_cpu_switch_mode(IRQ);
  EXPECT_EQ(gba_cpu.r[13], 0x03007FA0u);
}
