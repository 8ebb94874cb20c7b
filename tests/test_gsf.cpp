// GSF engine and its Game Boy Advance machine: programs assembled here (binutils for ARM),
// packed into GSF/MINIGSF containers built here, checked by registers, memory and sound.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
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
#include "support/psf_container.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- assembling ----------------------------------------------------------------------

bool have_assembler() {
  // The static holds the result of the first probe, so REQUIRE_ASSEMBLER can open every test
  // without starting the two programs again.
  static const bool ok =
      qztest::have_program("arm-none-eabi-as") && qztest::have_program("arm-none-eabi-objcopy");
  return ok;
}

// Without the assembler these tests skip, unless QZ_REQUIRE_FIXTURES=1 (CI) asks for them.
#define REQUIRE_ASSEMBLER()                                                              \
  do {                                                                                   \
    if (!have_assembler()) {                                                             \
      const char *req = std::getenv("QZ_REQUIRE_FIXTURES");                              \
      if (req && std::string(req) == "1") FAIL() << "arm-none-eabi-as is not installed"; \
      GTEST_SKIP() << "arm-none-eabi-as is not installed (binutils-arm-none-eabi)";      \
    }                                                                                    \
  } while (0)

// Assembles source (ARM state unless it says otherwise), linked at origin, into raw bytes.
Bytes assemble(const std::string &source, uint32_t origin = 0x03000000, bool thumb = false) {
  // One temporary directory serves the whole run, and the serial number keeps the files of
  // successive programs apart: p0.s, p0.o, p0.elf and p0.bin, then p1.s and so on.
  static const std::string dir = qztest::temp_dir();
  static int serial = 0;
  const std::string base = dir + "/p" + std::to_string(serial++);
  // The state directive goes in front of the source, so a source can still switch state further
  // down with its own .arm or .thumb. The closing .ltorg puts the constants of `ldr rX, =value`
  // directly behind the code, inside the extracted image; a source that needs them elsewhere
  // places its own .ltorg earlier.
  const std::string text = std::string(thumb ? " .thumb\n" : " .arm\n") + source + "\n .ltorg\n";
  qztest::write_file(base + ".s", Bytes(text.begin(), text.end()));
  char org[16];
  std::snprintf(org, sizeof org, "0x%08X", origin);
  // Three steps joined by &&, so a failure in one gives a non-zero result for the whole. The link
  // step is what makes origin count: labels used as data, such as `=handler`, become absolute
  // addresses from -Ttext, and objcopy then drops everything but the raw bytes. The code must
  // therefore be loaded at the origin it was linked for if it uses such addresses.
  const std::string cmd = "arm-none-eabi-as -W -mcpu=arm7tdmi " +
                          std::string(thumb ? "-mthumb " : "") + "-o " + base + ".o " + base +
                          ".s && arm-none-eabi-ld -e 0 -Ttext=" + org + " -o " + base + ".elf " +
                          base + ".o && arm-none-eabi-objcopy -O binary " + base + ".elf " +
                          base + ".bin";
  // ADD_FAILURE is used because FAIL returns void and cannot stand in a function with a result.
  // The caller goes on with an empty image, and the test is already marked as failed.
  if (qztest::run(cmd) != 0) {
    ADD_FAILURE() << "assembly failed:\n" << source;
    return {};
  }
  return qztest::read_file(base + ".bin");
}
// Start of the cartridge window, and the link origin of programs that are run from ROM.
constexpr uint32_t kRom = 0x08000000;

// ---- containers ----------------------------------------------------------------------

void put32(Bytes &b, size_t at, uint32_t v) {
  // The buffer grows with zeros as far as the write needs, so a header can be built from an empty
  // vector. Writing at 8 into an 8-byte buffer makes it 12 bytes long.
  if (b.size() < at + 4) b.resize(at + 4);
  // Little-endian, lowest byte first: 0x08000000 is stored as 00 00 00 08.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The 12-byte program header and the image.
Bytes gsf_program(const Bytes &image, uint32_t load, uint32_t entry = 0x08000000) {
  // The order is entry address, load address, image size, image. Four bytes meant for 0x08000100
  // give 00 00 00 08, 00 01 00 08, 04 00 00 00 and then the four bytes. The size is taken from the
  // image, so a header that disagrees with its image has to be made by cutting the bytes
  // afterwards.
  Bytes p;
  put32(p, 0, entry);
  put32(p, 4, load);
  put32(p, 8, uint32_t(image.size()));
  p.insert(p.end(), image.begin(), image.end());
  return p;
}

// A PSF-family container of version 0x22 around a program, with tag lines.
Bytes gsf_container(const Bytes &program, const std::string &tags = "") {
  return qztest::psf_container(0x22, program, tags);
}

// ---- the machine, driven directly ----------------------------------------------------

uint8_t *block(uint32_t address) {
  // Gives the backing byte of an address, found by its top byte and folded into the region by the
  // mask. Writes through this pointer go round the bus rules: they can fill ROM, and a byte put
  // into video RAM stays one byte where gba_write8 would double it.
  const gba_region &r = gba_memory_map[address >> 24];
  return r.base + (address & r.mask);
}
// Both peeks go through the bus, so mirrors and misaligned addresses act as they do for a program.
// Use block() to see or set a byte without those rules.
uint32_t peek32(uint32_t a) { return gba_read32(a); }
uint16_t peek16(uint32_t a) { return gba_read16(a); }

// A freshly reset machine for the length of a test.
struct Machine {
  // The channel switches and the machine are global state, so a mute left behind by an earlier
  // test is lifted before the machine comes up. The check is an EXPECT since fatal assertions
  // cannot be used in a constructor.
  Machine() {
    channel_enable_all();
    EXPECT_EQ(gba_init(), 1);
  }
  // Shutting down at the end of the scope lets one test run several machines one after another,
  // each in its own braces. Two must not be alive at once, because they would share gba_cpu and
  // gba_io.
  ~Machine() { gba_shutdown(); }
  // Puts code at an address (on-chip RAM by default) and makes it the next fetch.
  void code(const Bytes &b, uint32_t at = 0x03000000) {
    // A plain copy that does not wrap, so the code must fit between the address and the end of the
    // region's block. Only next_pc is set: for THUMB code enter_thumb has to follow, or the bytes
    // are run as ARM instructions.
    std::memcpy(block(at), b.data(), b.size());
    gba_cpu.next_pc = at;
  }
  // No fetch address is set here. A reset machine begins at 0x08000000, the start of the loaded
  // image, as RomSliceCosts checks.
  void rom(const Bytes &b) { gba_load_rom(b.data(), uint32_t(b.size())); }
};

// Packs the flags in the order of CPSR bits 31 to 28, so the result compares directly with
// flags(). NZCV(0, 1, 1, 0), for instance, is 6: Z and C set.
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
  // Neighbouring bytes differ in this pattern, so a read that is off by one address shows. Offset
  // 0x10 holds 0x10 * 7 + 1 = 0x71.
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 7 + 1);
  m.rom(rom);
  // Bytes 11, 22 and so on up to 88 make the words 0x44332211 and 0x88776655. Each byte names its
  // own position, which is how the misaligned reads below can be told apart: 0x66554433 is
  // halfword 2 followed by halfword 4.
  for (uint32_t i = 0; i < 8; ++i) block(0x02000000)[i] = uint8_t(0x11 * (i + 1));
  // Set as single bytes, not as a halfword, so that the read at odd address 1 has to fetch from
  // two halfwords: 0xAB below, 0xCD above, together 0xCDAB.
  block(0x03000001)[0] = 0xAB;
  block(0x03000002)[0] = 0xCD;
  // The last byte of work RAM. A halfword read here takes its upper byte from address 0x02040000,
  // which is the mirror of the first byte, 0x11, so the result is 0x115A.
  block(0x0203FFFF)[0] = 0x5A;
  block(0x02000000)[0x11] = 0x11;

  struct Read {
    const char *what;
    uint32_t got, want;
  };
  // The reads happen while this array is being initialised, before any of the writes further down,
  // and the loop merely compares the stored results.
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
  // The two targets start with a value that is not zero, so the zeros expected afterwards prove
  // that both loads took place.
  gba_cpu.r[0] = gba_cpu.r[2] = 0xDEAD;
  // A budget of 2 runs exactly the two loads, as an instruction in on-chip RAM costs one cycle.
  // The first reads an aligned word and the second a word at ...2, which takes the two-halfword
  // path.
  gba_arm_execute(2);
  EXPECT_EQ(gba_cpu.r[0], 0u);
  EXPECT_EQ(gba_cpu.r[2], 0u);

  gba_write8(0x08000010, 0x99);
  EXPECT_EQ(gba_read8(0x08000010), rom[0x10]) << "ROM is read-only";
  gba_write8(0x01000004, 0x99);
  EXPECT_EQ(gba_read8(0x01000004), 0u);

  // A byte written to video RAM lands in both halves of its halfword, so writing 0x5A to odd
  // address 1 leaves 0x5A5A at address 0.
  gba_write8(0x06000001, 0x5A);
  EXPECT_EQ(peek16(0x06000000), 0x5A5A);
  // While gba_byte_write is set, the bus stores the single byte: 0x77 at address 3 gives 0x7700 at
  // address 2. It must be cleared again, since the palette write below expects the doubling rule.
  gba_byte_write = 1;
  gba_write8(0x06000003, 0x77);
  gba_byte_write = 0;
  EXPECT_EQ(peek16(0x06000002), 0x7700);
  gba_write8(0x05000000, 0x12);
  EXPECT_EQ(peek16(0x05000000), 0x1212);

  // IF is seeded in the I/O bytes directly, because writing it through the bus clears bits and
  // does not set them. From 0x3FFF, writing 0x0009 clears bits 0 and 3 and leaves 0x3FF6; the
  // write through the mirror then clears bits 1 and 2 and leaves 0x3FF0.
  gba_io[0x202] = 0xFF;
  gba_io[0x203] = 0x3F;
  gba_write16(0x04000202, 0x0009);
  EXPECT_EQ(peek16(0x04000202), 0x3FF6) << "IF written with 1 clears";
  gba_write16(0x04000800 + 0x202, 0x0006);
  EXPECT_EQ(peek16(0x04000202), 0x3FF0) << "I/O mirrors every 2 KB";
  // The machine has run no frame yet, so the line counter is still 0 and a write that got through
  // would show as 0x1234.
  gba_write16(0x04000006, 0x1234);
  EXPECT_EQ(peek16(0x04000006), 0) << "VCOUNT is read-only";
}

TEST(GsfBus, AccessCycles) {
  // `wide` asks for a 32-bit access. Over a 16-bit bus that takes two halfword accesses, hence 3
  // and 6 cycles in work RAM or 4 and 8 in ROM, while on-chip RAM takes a word in one cycle.
  struct Case {
    uint32_t address;
    bool wide;
    int32_t cycles;
  };
  // The last row has the highest top byte, 0xFF, so the lookup has to give an answer for addresses
  // far past the cartridge as well.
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

// One row of the instruction tables, for ARM and THUMB alike. run_arm_case builds a new machine,
// switches to the mode in `cpsr`, loads `in`, calls `setup`, runs one slice and then compares
// `out`, the flags and the cycles before calling `check`. Registers that are not named in `out`
// are not looked at.
struct ArmCase {
  const char *name;
  const char *src;             // placed at 0x03000000 (one cycle per instruction)
  // Cycles granted to the slice. Since plain instructions cost one cycle here, this is also the
  // number of instructions that run, apart from halts, lock-ups, pending DMA and branches into
  // slower memory.
  int32_t budget;
  std::map<int, uint32_t> in;  // registers before
  // The low five bits choose the mode and with it the bank that r13 and r14 in `in` belong to; the
  // upper bits give the starting flags.
  uint32_t cpsr;               // CPSR before
  std::map<int, uint32_t> out; // registers after
  int nzcv;                    // flags after, -1 unchecked
  // What the slice returns. A branch is charged for its destination, so an `ldr pc` from on-chip
  // RAM to ROM costs 8, the price of an ARM fetch there.
  int32_t cycles;              // slice result, -1 unchecked
  // Runs after the registers of `in` are in place and directly before the slice, so it can seed
  // memory, banks and gates that nothing later overwrites.
  std::function<void()> setup = nullptr;
  std::function<void()> check = nullptr;
};

// The mode numbers also serve as indexes into gba_cpu.spsr, bank_r13 and bank_r14.
constexpr uint32_t SYS = 0x1F, IRQ = 0x12, USR = 0x10;
constexpr uint32_t C_SET = kArmC;
constexpr uint32_t W = 0x02000000;  // work RAM for data

// Stores through the bus at rising addresses, so the start should be word-aligned. The word
// 0x44332211 puts 0x11 at the lowest address.
void words_at(uint32_t a, std::initializer_list<uint32_t> v) {
  for (uint32_t w : v) {
    gba_write32(a, w);
    a += 4;
  }
}

// The processor state is held in several places that have to agree: the thumb field, the T bit of
// CPSR and the execute pointer used for the next slice. A test that sets one without the others
// gets a machine that a BX instruction could not produce. Call this after gba_cpu_switch_mode,
// which installs a CPSR from the table that has no T bit.
void enter_thumb(uint32_t at) {
  gba_cpu.thumb = 1;
  gba_cpu.cpsr |= kArmT;
  gba_cpu.execute = gba_thumb_execute;
  gba_cpu.next_pc = at;
}

// An ARM case, or with `thumb` the source as THUMB code at 0x03000000 (one cycle each).
void run_arm_case(const ArmCase &c, bool thumb = false) {
  SCOPED_TRACE(c.name);
  // A new machine for each row, so a row that halts, locks or leaves DMA pending cannot change the
  // next one.
  Machine m;
  m.code(assemble(c.src, 0x03000000, thumb));
  // The mode comes first because r13 and r14 are banked. Were the registers written before the
  // switch, the values of `in` would be put away in the bank of the reset mode, and the IRQ rows
  // would run with the wrong stack and return address.
  gba_cpu_switch_mode(c.cpsr);
  // This has to follow the mode switch, which replaces CPSR, and it also sets next_pc again.
  if (thumb) enter_thumb(0x03000000);
  for (auto &[r, v] : c.in) gba_cpu.r[r] = v;
  if (c.setup) c.setup();
  // The runner is called by name and not through gba_cpu.execute, so an ARM row starts in the ARM
  // runner whatever the pointer holds.
  const int32_t used = thumb ? gba_thumb_execute(c.budget) : gba_arm_execute(c.budget);
  for (auto &[r, v] : c.out) EXPECT_EQ(gba_cpu.r[r], v) << "r" << r;
  // Rows with -1 leave the flags open, mostly where the instruction is about memory or branching.
  // The same rule holds for the cycles below.
  if (c.nzcv >= 0) {
    EXPECT_EQ(flags(), uint32_t(c.nzcv)) << "NZCV";
  }
  if (c.cycles >= 0) {
    EXPECT_EQ(used, c.cycles) << "cycles";
  }
  if (c.check) c.check();
}

// The table is built on first use and kept. Rows written with .inst give the encoding itself, such
// as 0xE3410005, a CMP whose S bit is clear. Shifts by register use the low byte of the amount:
// 0x100 counts as 0 and keeps C, while ROR by 36 turns by 36 - 32 = 4, so 0x18 becomes 0x80000001
// with C set. LSL by 32 still moves bit 0 into C; LSL by 33 clears it.
const std::vector<ArmCase> &arm_cases() {
  // Block loads that include their own base differ in what is written last. From base W holding
  // A0, A1, A2, A3, LDMIA! leaves the loaded word A0 in r1. LDMIB! loads A1 and A2, but then the
  // written-back W + 8 replaces A1. LDMDA! from W + 8 reads W + 4 and W + 8 and ends with r1 = W.
  // The branch with offset field 0x800000 is negative: 0x03000008 - 0x02000000 = 0x01000008.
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
         // Bit 0 of the target is clear, which selects ARM state, and bit 1 is dropped to align
         // the address: 0x03000202 becomes 0x03000200.
         EXPECT_EQ(gba_cpu.next_pc, 0x03000200u);
         EXPECT_EQ(gba_cpu.thumb, 0);
       }},
      {"BX to THUMB", "bx r3", 1, {{3, 0x03000201}}, SYS, {}, -1, -1, nullptr, [] {
         // The three places that hold the state must change together; a stale execute pointer
         // would make the next slice read THUMB code as ARM.
         EXPECT_EQ(gba_cpu.thumb, 1);
         EXPECT_TRUE(gba_cpu.cpsr & kArmT);
         EXPECT_EQ(gba_cpu.execute, &gba_thumb_execute);
       }},
      // Status restores and PSR transfers.
      {"SUBS pc, lr, #4 restores CPSR and reopens interrupts", "subs pc, lr, #4", 1, {{14, 0x03000104}, {13, 0x03007FA0}}, IRQ, {{13, 0x1234}, {14, 0x5678}}, -1, 1,
       [] {
         // The saved status names system mode with Z and C set, so the return has to bring back
         // both the mode and the flags.
         gba_cpu.spsr[IRQ] = 0x6000001F;
         // Marker values in the system bank. Finding them in r13 and r14 afterwards shows that the
         // return swapped the banks.
         gba_cpu.bank_r13[SYS] = 0x1234;
         gba_cpu.bank_r14[SYS] = 0x5678;
         // A gate of 0 stands for being inside an interrupt handler, which is the situation this
         // instruction returns from.
         gba_cpu.outside_gate = 0;
       },
       [] {
         EXPECT_EQ(gba_cpu.cpsr, 0x6000001Fu);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000100u);
         // This form, SUBS pc, lr, #4, is the one that ends a handler, so it opens the gate to
         // further interrupts. The next row, MOVS pc, lr, restores CPSR in the same way but leaves
         // the gate at 0.
         EXPECT_EQ(gba_cpu.outside_gate, 1u);
         // The stack pointer of IRQ mode goes back to its own bank, ready for the next interrupt
         // entry.
         EXPECT_EQ(gba_cpu.bank_r13[IRQ], 0x03007FA0u);
       }},
      {"MOVS pc, lr restores CPSR but not the gate", "movs pc, lr", 1, {{14, 0x03000104}}, IRQ, {{13, 0x1234}}, -1, 1,
       [] {
         gba_cpu.spsr[IRQ] = 0x6000001F;
         gba_cpu.bank_r13[SYS] = 0x1234;
         // The gate starts closed here too, so the 0 expected below shows that this return did not
         // open it.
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
         // The saved status was seeded with system mode, so a mode still equal to IRQ proves that
         // ADDS took nothing from it. Z goes from set to clear because the sum, 0x03000104, is not
         // zero.
         EXPECT_EQ(gba_cpu.cpsr & 0x1F, IRQ);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000104u);
       }},
      {"MSR CPSR_c in IRQ mode replaces the whole CPSR", "msr cpsr_c, r0", 1, {{0, 0x1F}, {13, 0xAAAA}}, 0xF0000000 | IRQ, {{13, 0x3333}}, -1, 1,
       [] { gba_cpu.bank_r13[SYS] = 0x3333; },
       [] {
         // Although the instruction names the control field alone, the N, Z, C and V bits set
         // before are gone as well: 0xF0000012 becomes 0x1F.
         EXPECT_EQ(gba_cpu.cpsr, 0x1Fu);
         // The mode change hidden in the MSR has to bank r13 like any other switch: 0xAAAA is put
         // away for IRQ and 0x3333 comes in for system mode.
         EXPECT_EQ(gba_cpu.bank_r13[IRQ], 0xAAAAu);
       }},
      {"MSR CPSR takes Rm unshifted", ".inst 0xE12FF060", 1, {{0, 0x1F}}, IRQ | C_SET, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(gba_cpu.cpsr, 0x1Fu); }},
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
         // A locked processor stays on the same instruction and uses up its budget, 10 cycles
         // here, so the frame still advances. The MOV behind it does not run, and r0 keeps 1.
         EXPECT_EQ(gba_cpu.next_pc, 0x03000000u);
         // With both gates at 0 no interrupt can take the processor out of the lock.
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
         // The halt leaves the program behind the SWI, so waking goes on with the ADD. The slice
         // reports the whole 100 cycles because the rest of it passes asleep.
         EXPECT_EQ(gba_cpu.next_pc, 0x03000004u);
       }},
      {"halted: the budget is returned unused", "add r0, r0, #1", 50, {{0, 0}}, SYS, {{0, 0}}, -1, 50, [] { gba_halt = 1; }},
      {"halted inside a handler: runs", "add r0, r0, #1\nadd r0, r0, #1", 2, {{0, 0}}, SYS, {{0, 2}}, -1, 2,
       [] {
         // With the gate at 0 the halt flag does not stop the slice, so a handler can finish its
         // work. Compare the row above, where the gate is open, nothing runs and the 50 cycles are
         // handed back.
         gba_halt = 1;
         gba_cpu.outside_gate = 0;
       }},
      {"pending DMA above the budget", "add r0, r0, #1", 3, {{0, 0}}, SYS, {{0, 0}}, -1, 3, [] { gba_pending_dma = 5; },
       [] { EXPECT_EQ(gba_pending_dma, 2u); }},
      {"pending DMA below the budget", "add r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1", 8, {{0, 0}}, SYS, {{0, 3}}, -1, 8,
       [] { gba_pending_dma = 5; }, [] { EXPECT_EQ(gba_pending_dma, 0u); }},
      {"pending DMA waits inside a handler", "add r0, r0, #1\nadd r0, r0, #1", 2, {{0, 0}}, SYS, {{0, 2}}, -1, 2,
       [] {
         // Outside a handler the debt is paid out of the budget first: with 5 pending, a budget of
         // 3 runs nothing and leaves 2, and a budget of 8 leaves three instructions. Inside a
         // handler the 5 stay as they are and both instructions run.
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
  // Five ARM instructions at 8 cycles each, with the branch to itself at the end in case the slice
  // ran on.
  m.rom(assemble("add r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nadd r0, r0, #1\nb .", kRom));
  EXPECT_EQ(gba_cpu.next_pc, 0x08000000u);
  EXPECT_EQ(gba_cpu.cpsr, 0x1Fu);
  EXPECT_EQ(gba_cpu.r[13], 0x03007F00u);
  // An instruction starts as long as the budget is not used up: after two the count is 16, below
  // 20, so a third runs and the slice returns 24. Callers have to carry such an overshoot.
  EXPECT_EQ(gba_arm_execute(20), 24) << "three instructions of 8 cycles";
  EXPECT_EQ(gba_cpu.r[0], 3u);
  // The first switch to IRQ mode finds its reset stack.
  gba_cpu_switch_mode(IRQ);
  // The value was laid down in the IRQ bank by the reset, before any switch to that mode.
  EXPECT_EQ(gba_cpu.r[13], 0x03007FA0u);
}

// WAITCNT sets the fetch cost of the ROM window at 0x08000000: the mean of a non-sequential
// and a sequential access of wait state 0, or the sequential one with the prefetch buffer on.
TEST(GsfArm, WaitControlSetsRomCost) {
  Machine m;
  // Worked from the hardware's wait states, each plus one cycle for the access. With 0x0000 the
  // first access is 4 + 1 and the second 2 + 1, mean 4. With 0x0014 they are 3 + 1 and 1 + 1, mean
  // 3. With 0x000C they are 8 + 1 and 2 + 1, mean 6. Bit 14 turns the prefetch buffer on, so
  // 0x400C counts the sequential 3 alone and 0x4014 the sequential 2. The value 0x0003 touches the
  // SRAM bits, and the cost stays 4.
  struct Case {
    uint16_t waitcnt;
    int32_t thumb;
  };
  const Case cases[] = {{0x0000, 4}, {0x4014, 2}, {0x4317, 2}, {0x0014, 3}, {0x000C, 6},
                        {0x400C, 3}, {0x0003, 4}};
  for (const Case &c : cases) {
    gba_write16(0x04000204, c.waitcnt);
    EXPECT_EQ(gba_thumb_cost(0x08000000), c.thumb) << std::hex << c.waitcnt;
    // An ARM fetch is two halfword fetches, so it costs twice as much, and the address inside the
    // window makes no difference.
    EXPECT_EQ(gba_arm_cost(0x08123456), 2 * c.thumb) << std::hex << c.waitcnt;
    EXPECT_EQ(gba_thumb_cost(0x0A000000), 4) << "the other windows keep their costs";
    EXPECT_EQ(gba_arm_cost(0x0C000000), 8);
    EXPECT_EQ(gba_thumb_cost(0x03000000), 1);
  }
  gba_write8(0x04000205, 0x40);  // prefetch on by the high byte alone (SRAM bits do nothing)
  // The low byte still holds 0x03 from the last case, so the sequential access is 3 cycles and,
  // with prefetch on, the cost is 3 as well.
  EXPECT_EQ(gba_thumb_cost(0x08000000), 3);
  // The costs are derived from WAITCNT, so a reset has to recompute them along with clearing the
  // register; otherwise the next program would start at the speed of the last one.
  gba_reset();
  EXPECT_EQ(gba_thumb_cost(0x08000000), 4) << "reset clears WAITCNT";
  EXPECT_EQ(gba_arm_cost(0x08000000), 8);
}

// ======================================================================================
// Clockwork: frames, interrupts, DMA, timers, serial
// ======================================================================================

namespace {

// A ROM whose main loop waits in SWI 5 and whose ARM handler acknowledges IF, counts its
// calls at 0x02000000, ORs the IF bits into 0x02000004 and keeps VCOUNT and DISPSTAT of
// its last call at 0x02000008 and 0x0200000C. `enable` sets DISPSTAT and IE.
Bytes irq_rom(uint32_t dispstat, uint32_t ie) {
  // Room for the program text with both numbers filled in. snprintf would cut a longer text short,
  // and the assembler would then see half a program.
  char text[2048];
  // The handler's address goes to 0x03007FFC before anything is enabled, and IME at offset 0x208
  // is set last, so no interrupt can come without a handler. The handler writes IF back as it read
  // it, which clears those bits; left set, they would raise the interrupt again straight after the
  // return. It uses r0 to r3, which the interrupt entry saves for it.
  std::snprintf(text, sizeof text, R"(
    ldr r0, =0x04000000
    ldr r1, =handler
    ldr r2, =0x03007FFC
    str r1, [r2]
    ldr r1, =0x%X
    strh r1, [r0, #4]
    add r3, r0, #0x200
    ldr r1, =0x%X
    strh r1, [r3]
    mov r1, #1
    strh r1, [r3, #8]
  wait:
    swi 0x50000
    b wait
  handler:
    ldr r0, =0x04000200
    ldrh r1, [r0, #2]
    strh r1, [r0, #2]
    ldr r2, =0x02000000
    ldr r3, [r2]
    add r3, r3, #1
    str r3, [r2]
    ldr r3, [r2, #4]
    orr r3, r3, r1
    str r3, [r2, #4]
    ldr r0, =0x04000000
    ldrh r1, [r0, #6]
    str r1, [r2, #8]
    ldrh r1, [r0, #4]
    str r1, [r2, #12]
    bx lr
  )", dispstat, ie);
  return assemble(text, kRom);
}

// The control word is written last, since its enable bit starts an immediate transfer on the spot,
// and source, destination and count must be in place by then.
void dma_setup(int n, uint32_t src, uint32_t dst, uint16_t count, uint16_t ctrl) {
  // Each channel has 12 bytes of registers: channel 1 starts at 0x040000BC and channel 3 at
  // 0x040000D4. The tests read these addresses back directly.
  const uint32_t base = 0x040000B0 + 12 * n;
  gba_write32(base, src);
  gba_write32(base + 4, dst);
  gba_write16(base + 8, count);
  gba_write16(base + 10, ctrl);
}

}  // namespace

TEST(GsfClock, InterruptsPerFrame) {
  REQUIRE_ASSEMBLER();
  {
    SCOPED_TRACE("VBlank");
    Machine m;
    m.rom(irq_rom(0x0008, 0x0001));
    for (int f = 1; f <= 3; ++f) {
      gba_run_frame();
      // Exactly one more per frame: a missed acknowledge would count several, and a halt that did
      // not end would leave the counter behind.
      EXPECT_EQ(peek32(W), uint32_t(f)) << "one VBlank interrupt per frame";
    }
    EXPECT_EQ(peek32(W + 4), 1u);
    // The first line after the 160 visible ones, 0 to 159.
    EXPECT_EQ(peek32(W + 8), 160u);
  }
  {
    SCOPED_TRACE("V-counter match at line 100");
    Machine m;
    // The line to match sits in the high byte of DISPSTAT, and 0x20 enables the interrupt for it.
    // IE bit 2 lets it through, which is also the bit found in IF below.
    m.rom(irq_rom((100 << 8) | 0x20, 0x0004));
    gba_run_frame();
    gba_run_frame();
    EXPECT_EQ(peek32(W), 2u);
    EXPECT_EQ(peek32(W + 4), 4u);
    EXPECT_EQ(peek32(W + 8), 100u);
    EXPECT_TRUE(peek32(W + 12) & 4) << "match flag set during line 100";
    EXPECT_FALSE(gba_io[4] & 4) << "and clear after it";
  }
  {
    SCOPED_TRACE("CPSR I blocks the interrupt");
    Machine m;
    m.rom(irq_rom(0x0008, 0x0001));
    gba_run_frame();
    gba_cpu.cpsr |= kArmI;
    gba_run_frame();
    EXPECT_EQ(peek32(W), 1u);
  }
}

TEST(GsfClock, InterruptEntryAndReturn) {
  REQUIRE_ASSEMBLER();
  Machine m;
  // Main loop in ROM counting in r5 with flags set; the handler runs from on-chip RAM.
  m.rom(assemble("movs r6, #0\nloop: add r5, r5, #1\nb loop", kRom));
  m.code(assemble("ldr r0, =0x04000202\nmov r1, #1\nstrh r1, [r0]\nbx lr"), 0x03000100);
  // The entry takes the handler's address from this word at the top of on-chip RAM.
  gba_write32(0x03007FFC, 0x03000100);
  gba_arm_execute(40);
  // Taken after the loop has run for a while with Z set by the MOVS. The return must bring back
  // exactly this pair.
  const uint32_t cpsr = gba_cpu.cpsr, resume = gba_cpu.next_pc;
  // A value that can be recognised on the stack and again after the return. The handler does not
  // touch r12, so the slot on the stack has to be checked separately.
  gba_cpu.r[12] = 0xC12;
  // IME, IE and IF are set in the I/O bytes directly. For IF this is necessary, as a bus write of
  // 1 would clear the bit.
  gba_io[0x208] = 1;
  gba_io[0x200] = 1;
  gba_io[0x202] = 1;
  gba_take_irq();
  EXPECT_EQ(gba_cpu.cpsr & 0x1F, IRQ);
  // The handler's `bx lr` leads to address 0x2C in the BIOS area, where the stub takes the saved
  // registers off the stack and returns to the program.
  EXPECT_EQ(gba_cpu.r[14], 0x2Cu);
  EXPECT_EQ(gba_cpu.next_pc, 0x03000100u);
  // Six words of four bytes are pushed on the IRQ stack: r0 to r3, r12 and r14.
  EXPECT_EQ(gba_cpu.r[13], 0x03007FA0u - 24);
  // The return address is stored 4 too high on purpose, because the return subtracts 4 from it. It
  // is the topmost word, with r12 right below it.
  EXPECT_EQ(peek32(0x03007FA0 - 4), resume + 4);
  EXPECT_EQ(peek32(0x03007FA0 - 8), 0xC12u);
  EXPECT_EQ(gba_cpu.outside_gate, 0u);
  EXPECT_EQ(gba_cpu.spsr[IRQ], cpsr);
  // IF is still set and IME still on, so the closed gate alone holds this second call back.
  // Without it the stack would drop by another 24 bytes.
  gba_take_irq();  // no second entry inside the handler
  EXPECT_EQ(gba_cpu.r[13], 0x03007FA0u - 24);
  // Handler (4 instructions), then the stub in the BIOS area (2 instructions).
  gba_arm_execute(4 + 4 + 4);
  EXPECT_EQ(gba_cpu.next_pc, resume);
  EXPECT_EQ(gba_cpu.cpsr, cpsr);
  // Back on the system stack, which the interrupt did not use.
  EXPECT_EQ(gba_cpu.r[13], 0x03007F00u);
  EXPECT_EQ(gba_cpu.r[12], 0xC12u);
  EXPECT_EQ(gba_cpu.outside_gate, 1u);
  // Cleared by the handler's own store of 1 to IF, not by the interrupt entry.
  EXPECT_EQ(gba_io[0x202], 0);
}

TEST(GsfClock, Dma) {
  REQUIRE_ASSEMBLER();
  // A branch to itself keeps the processor busy without touching memory, so whatever changes
  // during a frame comes from the DMA.
  const Bytes idle = assemble("b .", kRom);
  {
    SCOPED_TRACE("HBlank DMA runs on the 160 visible lines");
    Machine m;
    m.rom(idle);
    // The control value is enable (0x8000), start at HBlank (0x2000), repeat (0x0200) and fixed
    // source (0x0100), with 16-bit units.
    dma_setup(0, W, W + 0x1000, 1, 0x8000 | 0x2000 | 0x0200 | 0x0100);
    gba_run_frame();
    // One halfword on each of 160 lines moves the destination by 320 bytes. Transfers during the
    // blanking lines would move it further.
    EXPECT_EQ(peek32(0x040000B4), W + 0x1000 + 320);
    EXPECT_EQ(peek32(0x040000B0), W) << "fixed source";
  }
  {
    SCOPED_TRACE("increment-and-reload keeps the destination register");
    Machine m;
    m.rom(idle);
    // Two halfwords per line. The destination runs up within a line and goes back to its start for
    // the next, while the source keeps rising: 160 lines of 4 bytes.
    dma_setup(3, W, W + 0x1000, 2, 0x8000 | 0x2000 | 0x0200 | 0x0060);
    gba_run_frame();
    EXPECT_EQ(peek32(0x040000D8), W + 0x1000);
    EXPECT_EQ(peek32(0x040000D4), W + 160 * 4);
  }
  {
    SCOPED_TRACE("count 0 moves the limit");
    Machine m;
    // Half of the 256 KB of work RAM is filled, so the other half shows exactly how far the copy
    // reached.
    std::memset(block(W), 0x11, 0x20000);
    // For channel 0 a count of 0 stands for 0x4000 units. As halfwords that is 0x8000 bytes, so
    // the last one lands at offset 0x7FFE and offset 0x8000 stays 0.
    dma_setup(0, W, W + 0x20000, 0, 0x8000);
    EXPECT_EQ(peek16(W + 0x20000 + 0x7FFE), 0x1111);
    EXPECT_EQ(peek16(W + 0x20000 + 0x8000), 0);
    // Six cycles per halfword, 3 to read from work RAM and 3 to write to it.
    EXPECT_EQ(gba_pending_dma, 6u * 0x4000);
    // The debt adds up until a slice pays it, and no slice runs here, so it is cleared by hand
    // before the second count.
    gba_pending_dma = 0;
    dma_setup(3, W, W + 0x20000, 0, 0x8000 | 0x0400);
    // Channel 3 takes a count of 0 as 0x10000, and 0x0400 makes the units words, at 6 + 6 cycles
    // each. The destination passes the end of work RAM on the way and goes on in the mirror.
    EXPECT_EQ(gba_pending_dma, 12u * 0x10000) << "0x10000 words in work RAM";
  }
  {
    SCOPED_TRACE("a one-shot DMA");
    Machine m;
    gba_write32(W, 0xCAFEF00D);
    // Immediate start, 32-bit units, and 0x4000 for an interrupt at the end.
    dma_setup(1, W, W + 0x100, 1, 0x8000 | 0x0400 | 0x4000);
    EXPECT_EQ(peek32(W + 0x100), 0xCAFEF00Du);
    // The registers still show the addresses as written after the transfer; the enable bit is what
    // tells a program that it has ended.
    EXPECT_EQ(peek32(0x040000BC), W);
    EXPECT_EQ(peek32(0x040000C0), W + 0x100);
    EXPECT_EQ(peek16(0x040000C6) & 0x8000, 0);
    // The DMA interrupts begin at IF bit 8 for channel 0, so channel 1 sets bit 9.
    EXPECT_EQ(peek16(0x04000202), 1 << 9);
  }
  {
    SCOPED_TRACE("a DMA writing its own control starts nothing");
    Machine m;
    // Channel 3 copies the words 0x80000001 from work RAM onto its own count and control.
    for (int i = 0; i < 8; ++i) gba_write32(W + 4 * i, 0x80000001);
    // The destination is channel 3's own count and control word, and 0x0040 keeps it fixed, so
    // each of the four words written there carries the enable bit again.
    dma_setup(3, W, 0x040000DC, 4, 0x8000 | 0x0400 | 0x0040);
    // Seven cycles per word, 6 of them for the read from work RAM. A transfer started from inside
    // the running one would add to this sum.
    EXPECT_EQ(gba_pending_dma, 28u) << "four words, no nested transfer";
  }
  {
    SCOPED_TRACE("an endless supply of transfers is bounded per frame");
    Machine m;
    // The program restarts a 0x10000-word DMA for ever.
    m.rom(assemble(R"(
      ldr r0, =0x040000D4
      ldr r1, =0x02000000
      str r1, [r0, #-4]
      str r1, [r0]
      ldr r2, =0x84000000
    loop:
      str r2, [r0, #4]
      b loop
    )", kRom));
    // No value is checked: the case passes if both calls return. Each turn of the loop adds a debt
    // many times the length of a frame, and the second frame has to cope with what the first one
    // left.
    gba_run_frame();
    gba_run_frame();
  }
}

TEST(GsfClock, TimersAndSerial) {
  Machine m;
  // The reload value 0xFF00 makes an overflow every 0x10000 - 0xFF00 = 256 ticks. The control
  // 0x00C0 starts the timer at one tick per cycle with its interrupt on, and timer 1 gets 0x0084,
  // enabled in count-up mode.
  gba_write16(0x04000100, 0xFF00);
  gba_write16(0x04000102, 0x00C0);
  gba_write16(0x04000104, 0);
  gba_write16(0x04000106, 0x0084);
  // The length of one scan line. 1232 = 4 * 256 + 208, so timer 0 overflows four times and stands
  // at 0xFF00 + 208 = 0xFFD0.
  gba_cycles += 1232;
  gba_timers_run();
  EXPECT_EQ(peek16(0x04000100), 0xFFD0) << "four overflows of 256 cycles";
  EXPECT_EQ(peek16(0x04000104), 4) << "count-up takes the overflows of the same pass";
  // IF bit 3 belongs to timer 0. Timer 1 has no interrupt enabled and has not overflowed, so no
  // other bit is set.
  EXPECT_EQ(peek16(0x04000202), 1 << 3);
  // This is the whole period given by the reload value, not the 48 ticks that remain from 0xFFD0.
  EXPECT_EQ(gba_timer_ticks_left(0), 256u);

  // Serial: internal clock completes after 128 cycles, external after 1024.
  gba_write16(0x04000128, 0x0001);
  // The transfer starts when the start bit, 0x80, is written after a value without it. 0x4000 asks
  // for the interrupt at the end, and bit 0 chooses the internal clock.
  gba_write16(0x04000128, 0x4081);
  EXPECT_TRUE(gba_io[0x128] & 0x80);
  // 960 cycles are well past the 128 that the internal clock needs, but short of the 1024 for the
  // external one, so the same step tells the two clocks apart below.
  gba_cycles += 960;
  gba_serial_tick();
  EXPECT_FALSE(gba_io[0x128] & 0x80);
  EXPECT_TRUE(peek16(0x04000202) & (1 << 7));

  // Clears every pending interrupt, so that bit 7 seen later must come from the second transfer.
  gba_write16(0x04000202, 0xFFFF);
  gba_write16(0x04000128, 0x0000);
  gba_write16(0x04000128, 0x4080);
  gba_cycles += 960;
  gba_serial_tick();
  EXPECT_TRUE(gba_io[0x128] & 0x80) << "1024 cycles have not passed";
  // Together 960 + 272 = 1232 cycles, past the 1024 of the external clock.
  gba_cycles += 272;
  gba_serial_tick();
  EXPECT_FALSE(gba_io[0x128] & 0x80);
  EXPECT_TRUE(peek16(0x04000202) & (1 << 7));

  // A transfer due after the cycle count wraps completes after the wrap, not before.
  gba_cycles = 0xFFFFFE00u;
  gba_write16(0x04000128, 0x0000);
  gba_write16(0x04000128, 0x4080);
  // Started at 0xFFFFFE00, the transfer is due 1024 cycles later, at 0x200 after the wrap. This
  // step reaches 0x1C0, just short of it, and the next one 0x2D0. A plain comparison of the two
  // numbers would have ended the transfer too early.
  gba_cycles += 960;
  gba_serial_tick();
  EXPECT_TRUE(gba_io[0x128] & 0x80);
  gba_cycles += 272;
  gba_serial_tick();
  EXPECT_FALSE(gba_io[0x128] & 0x80);
}

// ======================================================================================
// Sound
// ======================================================================================

namespace {

// Mixes frames of two samples, left then right, into a buffer made for this call. The sound unit
// keeps its phase, envelopes and queues between calls, so two calls in a row give one continuous
// signal. The unit still holds the pointer after the return, which is why code that mixes directly
// has to set its own output first.
std::vector<int16_t> mix(uint32_t frames) {
  std::vector<int16_t> out(frames * 2);
  gba_sound_set_output(out.data());
  gba_sound_mix(0, frames);
  return out;
}

// Takes the even positions of an interleaved stereo buffer; index i of the result is then frame i.
std::vector<int> left(const std::vector<int16_t> &st) {
  std::vector<int> l;
  for (size_t i = 0; i < st.size(); i += 2) l.push_back(st[i]);
  return l;
}

// Channel 1: n = 1024, duty 2, volume 15, both sides at volume 7, full Game Boy volume.
void square_128hz(uint16_t cnt_h = 2) {
  // The master switch at 0x84 comes first and the trigger last. The final write, 0x8400, holds the
  // start bit and n = 1024, which gives 131072 / (2048 - 1024) = 128 Hz. Duty and envelope must
  // already be set when the note starts.
  gba_write8(0x04000084, 0x80);
  gba_write16(0x04000080, 0x1177);
  gba_write16(0x04000082, cnt_h);
  gba_write8(0x04000062, 0x80);
  gba_write8(0x04000063, 0xF0);
  gba_write16(0x04000064, 0x8400);
}

// Put in front of a test that mutes channels, so the global switches are back on however the test
// is left, including by a fatal assertion.
struct ChannelGuard {
  ~ChannelGuard() { channel_enable_all(); }
};

}  // namespace

TEST(GsfSound, SquareRunsAndVolumes) {
  Machine m;
  square_128hz();
  // One second at 44100 frames, about 128 periods of the wave.
  const std::vector<int> l = left(mix(44100));
  std::vector<int> runs;
  int run = 0, between = 0;
  // The count starts at 1000 to leave the beginning of the note out. It therefore starts in the
  // middle of a run, which is why the first run is skipped below.
  for (size_t i = 1000; i < l.size(); ++i) {
    // The plateau of the wave: volume 15 times 8 for master volume 7 is 120, and 28 * 120 = 3360.
    if (std::abs(l[i]) == 3360) {
      // Two plateaus of opposite sign must have a sample between them, since an edge falls inside
      // a sample and gives that sample a mixed value.
      if (run && l[i] != l[i - 1] && std::abs(l[i - 1]) == 3360) ADD_FAILURE() << "no value between";
      ++run;
      continue;
    }
    ++between;
    // The guard keeps two values in a row below the plateau from adding a run of length 0.
    if (run) runs.push_back(run);
    run = 0;
    EXPECT_LT(std::abs(l[i]), 3360);
  }
  // A second holds about 256 half periods. Without this check an empty list would let the loop
  // below pass with nothing compared.
  ASSERT_GT(runs.size(), 100u);
  // A run with the value after it spans 172 or 173 samples: half of 344.53.
  for (size_t i = 1; i < runs.size(); ++i)
    EXPECT_TRUE(runs[i] + 1 == 172 || runs[i] + 1 == 173) << runs[i];
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(mix(44100), 0)), 128.0, 0.05);

  // The channel's value v reaches both sides as 28 x v >> shift.
  const struct {
    uint16_t cnt_h;
    int peak;
  } shifts[] = {{0, 840}, {1, 1680}, {2, 3360}};
  // The settings 0, 1 and 2 divide 3360 by 4, 2 and 1.
  for (auto sh : shifts) {
    gba_write16(0x04000082, sh.cnt_h);
    // 2000 frames hold more than five periods of 344.5, so the positive plateau is certain to be
    // in the buffer.
    const std::vector<int16_t> st = mix(2000);
    int peak = 0;
    for (int16_t v : st) peak = std::max(peak, int(v));
    EXPECT_EQ(peak, sh.peak) << sh.cnt_h;
  }
  gba_write16(0x04000082, 3);
  // A negative value shifted right arithmetically ends at -1 and not at 0, so both values count as
  // silence here.
  for (int16_t v : mix(2000)) EXPECT_TRUE(v == 0 || v == -1) << v;
}

TEST(GsfSound, LengthEnvelopeAndMutes) {
  ChannelGuard guard;
  Machine m;
  square_128hz();
  gba_write16(0x04000064, 0xC400);  // length enabled, length 0
  std::vector<int> l = left(mix(12000));
  // Looks for the last sample that is not 0; the buffer of 12000 goes on long enough to show that
  // the note has ended.
  int last = -1;
  for (int i = 0; i < int(l.size()); ++i)
    if (l[i] != 0) last = i;
  // A length of 0 means the full 64 steps at 256 per second, a quarter of a second, or 11025
  // frames.
  EXPECT_EQ(last + 1, 11025) << "length 0 sounds for 64/256 s";

  // Envelope down from 15 with period 1: one step every 689 samples.
  gba_write8(0x04000063, 0xF1);
  // The new envelope takes hold with the trigger, which also starts the silenced note again, this
  // time without the length bit.
  gba_write16(0x04000064, 0x8400);
  l = left(mix(689 * 4 + 10));
  // The wave swings to both sides, so the level is the absolute value. The offset of 10 in the
  // checks keeps clear of the step itself.
  auto level = [&](int i) { return std::abs(l[i]); };
  EXPECT_EQ(level(10), 3360);
  // Each step takes 1 off the volume, which is 28 * 8 = 224 in the output: 3360, 3136, 2912. The
  // steps come 64 times a second, so 44100 / 64 gives the 689 samples.
  EXPECT_EQ(level(689 + 10), 3136);
  EXPECT_EQ(level(2 * 689 + 10), 2912);

  // Switch 10 mutes channel 1; the others change nothing.
  gba_write8(0x04000063, 0xF0);
  gba_write16(0x04000064, 0x8400);
  // The switch at offset 0 belongs to FIFO A and the one at offset 2 to channel 1, so the tone
  // must survive the first two mutes and go silent with the third.
  channel_enable[CHANNEL_GSF + 3] = 0;
  channel_enable[CHANNEL_GSF + 0] = 0;
  EXPECT_FALSE(qztest::is_silent(mix(1000)));
  channel_enable[CHANNEL_GSF + 2] = 0;
  EXPECT_TRUE(qztest::is_silent(mix(1000)));
}

TEST(GsfSound, Fifo) {
  ChannelGuard guard;
  Machine m;
  // FIFO A on timer 0 at full volume, both sides; timer 0 at 1048 cycles per overflow.
  gba_write16(0x04000100, 0xFBE8);
  // 0x10000 - 0xFBE8 = 1048 cycles per overflow. The timer has to be set up before bytes are
  // written, since its period decides how many output samples a byte is queued for.
  gba_write16(0x04000102, 0x0080);
  // FIFO A goes to both sides at full volume on timer 0, and 0x0800 empties its queue, so the
  // count starts at 0.
  gba_write16(0x04000082, 0x0304 | 0x0800);
  const uint32_t before = gba_sound_fifo_queued(0);
  std::vector<uint32_t> copies;
  for (int i = 0; i < 400; ++i) {
    // The queue is counted in output samples, so the growth after one byte tells how often that
    // byte was repeated.
    const uint32_t q0 = gba_sound_fifo_queued(0);
    gba_write8(0x040000A0, 0xFF);
    copies.push_back(gba_sound_fifo_queued(0) - q0);
  }
  double mean = 0;
  for (uint32_t c : copies) {
    // 16777216 / 1048 is about 16009 bytes a second, and 44100 / 16009 = 2.75 samples for each. As
    // a whole number this alternates between 2 and 3, and the fraction must be carried along for
    // the mean to come out right.
    EXPECT_TRUE(c == 2 || c == 3) << c;
    mean += c;
  }
  EXPECT_NEAR(mean / copies.size(), 2.754, 0.01);
  EXPECT_EQ(before, 0u);
  // 0xFF at full volume is -256, halved by the two sources of each side.
  std::vector<int16_t> st = mix(100);
  // Positions 20 and 21 are the left and right sample of frame 10.
  EXPECT_EQ(st[20], -128);
  EXPECT_EQ(st[21], -128);
  gba_write8(0x04000082, 0x00);  // half volume
  st = mix(100);
  // Half volume makes -128 of the byte, and the two sources of a side halve it again to -64.
  // Changing the volume does not empty the queue, so queued bytes go on playing.
  EXPECT_EQ(st[20], -64);

  // Muted, the queue is not read and fills to 8192; unmuted, the queued bytes play first.
  gba_write8(0x04000083, 0x0B);  // reset FIFO A
  gba_write8(0x04000082, 0x04);
  channel_enable[CHANNEL_GSF] = 0;
  // 4000 bytes at 2.75 samples each would be about 11000, more than the queue holds. The writes
  // beyond 8192 must be dropped without moving what is already there.
  for (int i = 0; i < 4000; ++i) gba_write8(0x040000A0, 0x40);
  mix(1000);
  // Mixing 1000 frames has taken nothing out, because a muted queue is not read.
  EXPECT_EQ(gba_sound_fifo_queued(0), 8192u);
  // A different value, 0x80, written into the full queue. If it displaced anything, it could show
  // up in the playback below.
  gba_write8(0x040000A0, 0x80);
  EXPECT_EQ(gba_sound_fifo_queued(0), 8192u);
  channel_enable[CHANNEL_GSF] = 1;
  st = mix(1000);
  // Frame 999 still plays the queued 0x40: 64 * 256 / 2 = 8192.
  EXPECT_EQ(st[2 * 999], 0x40 * 256 / 2);

  // The slowest timer (0x10000 ticks of 1024 cycles) holds one byte for 176,000 samples:
  // the accumulator needs more than 32 bits.
  gba_write8(0x04000083, 0x0B);
  // Reload 0 gives 0x10000 ticks, and control 0x83 makes each tick 1024 cycles, which is 4 seconds
  // for one byte. A single write therefore fills the queue to its limit.
  gba_write16(0x04000100, 0x0000);
  gba_write16(0x04000102, 0x0083);
  gba_write8(0x040000A0, 0x20);
  EXPECT_EQ(gba_sound_fifo_queued(0), 8192u);
  // Back to one tick per cycle, so that the 100 bytes below are queued at the normal rate.
  gba_write16(0x04000102, 0x0080);

  // FIFO A on the left only: left = (Game Boy part + FIFO) / 2, right = Game Boy part.
  gba_write8(0x04000083, 0x09);
  for (int i = 0; i < 100; ++i) gba_write8(0x040000A0, 0x40);
  st = mix(10);
  // The left side carries the FIFO, halved as before, and the right side has the silent Game Boy
  // part alone, so it is 0.
  EXPECT_EQ(st[2 * 5], 0x40 * 256 / 2);
  EXPECT_EQ(st[2 * 5 + 1], 0);
}

TEST(GsfSound, ResetReturnsToTheUnitsOwnBuffer) {
  Machine m;
  square_128hz();
  // 735 frames are one sixtieth of a second at 44100 Hz, the size the engine tests use for a
  // buffer too.
  std::vector<int16_t> caller(735 * 2);
  gba_sound_set_output(caller.data());
  gba_sound_mix(0, 735);
  gba_reset();
  // Filled after the reset with a value the mixer would overwrite at once. The tone is started
  // again so that there is something to write.
  std::fill(caller.begin(), caller.end(), 7);
  square_128hz();
  gba_sound_mix(0, 735);
  EXPECT_TRUE(std::all_of(caller.begin(), caller.end(), [](int16_t v) { return v == 7; }))
      << "after a reset nothing is written into the last caller's buffer";
}

TEST(GsfSound, ControlAndWave) {
  Machine m;
  gba_write16(0x04000080, 0xFF77);
  gba_write16(0x04000082, 2);
  // Channel 3: the reset wave (15 then 0) at volume code 1.
  gba_write8(0x04000070, 0x80);
  gba_write8(0x04000073, 0x20);
  gba_write16(0x04000074, 0x8400);
  EXPECT_FALSE(qztest::is_silent(mix(2000)));
  gba_write8(0x04000073, 0x00);
  EXPECT_TRUE(qztest::is_silent(mix(2000))) << "volume code 0";
  // The volume goes back up first, so that the silence at the end can only come from the write to
  // 0x84.
  gba_write8(0x04000073, 0x20);
  gba_write8(0x04000084, 0x84);  // keeps channel 3 only
  EXPECT_FALSE(qztest::is_silent(mix(2000)));
  gba_write8(0x04000084, 0x80);  // clears every channel
  EXPECT_TRUE(qztest::is_silent(mix(2000)));
}

// ======================================================================================
// BIOS calls
// ======================================================================================

namespace {

// Stores the bytes one by one in the backing memory. Through the bus, bytes for video RAM, palette
// or object memory would follow the 16-bit rules and give the wrong input.
void bytes_at(uint32_t a, std::initializer_list<uint8_t> v) {
  for (uint8_t b : v) block(a++)[0] = b;
}
// Reads through the bus, the way a program sees the result. Lists often end with a 0 behind the
// expected data, to catch a call that writes too far.
void expect_bytes(uint32_t a, std::initializer_list<uint8_t> v) {
  for (uint8_t b : v) {
    EXPECT_EQ(gba_read8(a), b) << std::hex << "at 0x" << a;
    ++a;
  }
}

// One row for gba_swi called directly. `cycles` is the price of the call without the instruction's
// own fetch, so Div is 20 here and 21 in the instruction tables.
struct SwiCase {
  const char *name;
  uint32_t number;
  std::map<int, uint32_t> in, out;
  int32_t cycles;
  std::function<void()> setup = nullptr;
  std::function<void()> check = nullptr;
};

constexpr uint32_t SRC = 0x02000000, DST = 0x02001000;

// The LZ77 row has size 12 and flag byte 0x10, read from the top bit: three literals, then a
// reference. The pair 0x30 0x02 means 3 + 3 = 6 bytes from 2 + 1 = 3 back, which repeats 41 42 43
// twice, and three more literals fill the size. The run-length row reads 0x02 as three literals
// and 0x84 as 4 + 3 = 7 copies of 0x7A, ten bytes in all.
const std::vector<SwiCase> &swi_cases() {
  // In the Huffman rows the data word is 0x60000000, read from the top bit: 0, 1, 1, 0. With the
  // leaves A and B that is A B B A. With 4-bit leaves 3 and C it is 3, C, C, 3, packed low nibble
  // first into 0xC3 and 0x3C. The charge follows the size in the header, 50 cycles per byte here
  // and 10 for LZ77 and run-length, even if the data ends early.
  static const std::vector<SwiCase> cases = {
      {"Div", 0x06, {{0, uint32_t(-7)}, {1, 2}}, {{0, uint32_t(-3)}, {1, uint32_t(-1)}, {3, 3}}, 20},
      {"Div by 0 changes nothing", 0x06, {{0, 9}, {1, 0}, {3, 77}}, {{0, 9}, {1, 0}, {3, 77}}, 20},
      {"Div of the most negative number by -1", 0x06, {{0, 0x80000000}, {1, uint32_t(-1)}},
       {{0, 0x80000000}, {1, 0}, {3, 0x80000000}}, 20},
      {"Div with swapped operands", 0x07, {{0, 2}, {1, uint32_t(-7)}}, {{0, uint32_t(-3)}, {1, uint32_t(-1)}, {3, 3}}, 20},
      {"square root of 0xFFFFFFFF", 0x08, {{0, 0xFFFFFFFF}}, {{0, 0xFFFF}}, 20},
      {"square root of 17", 0x08, {{0, 17}}, {{0, 4}}, 20},
      {"arc tangent at 45 degrees", 0x0A, {{0, 0x2000}, {1, 0x2000}}, {{0, 8191}}, 20},
      {"arc tangent of a negative y (bit 15 is sign and integer)", 0x0A, {{0, 0x2000}, {1, 0xA000}}, {{0, uint32_t(-13027)}}, 20},
      {"arc tangent with x 0 (bit 14 not read)", 0x0A, {{0, 0x4000}, {1, 0x8000}}, {{0, 0xC000}}, 20},
      {"CpuSet 16-bit fill", 0x0B, {{0, SRC}, {1, DST}, {2, 0x01000003}}, {}, 12,
       [] { bytes_at(SRC, {0x34, 0x12}); },
       [] {
         // The count is 3 and the fill bit repeats the first halfword, so the source pointer does
         // not move on. Each unit costs 4 cycles.
         for (int i = 0; i < 3; ++i) EXPECT_EQ(peek16(DST + 2 * i), 0x1234);
         EXPECT_EQ(peek16(DST + 6), 0);
       }},
      {"CpuSet with mode 2 copies nothing", 0x0B, {{0, SRC}, {1, DST}, {2, 0x02000003}}, {}, 12,
       [] { bytes_at(SRC, {0x34, 0x12}); }, [] { EXPECT_EQ(peek16(DST), 0); }},
      {"CpuSet 32-bit copy", 0x0B, {{0, SRC + 1}, {1, DST + 2}, {2, 0x04000002}}, {}, 8,
       [] { words_at(SRC, {0x11111111, 0x22222222, 0x33333333}); },
       [] {
         // The source was given as SRC + 1 and the destination as DST + 2; both are aligned down
         // to a word before the copy.
         EXPECT_EQ(peek32(DST), 0x11111111u);
         EXPECT_EQ(peek32(DST + 4), 0x22222222u);
         EXPECT_EQ(peek32(DST + 8), 0u);
       }},
      {"CpuFastSet moves exactly 2 words", 0x0C, {{0, SRC}, {1, DST}, {2, 2}}, {}, 8,
       [] { words_at(SRC, {1, 2, 3}); },
       [] {
         // The count is taken as it is. A version that rounded it up to blocks of eight words
         // would overwrite the word at DST + 8.
         EXPECT_EQ(peek32(DST + 4), 2u);
         EXPECT_EQ(peek32(DST + 8), 0u);
       }},
      {"CpuFastSet fill", 0x0C, {{0, SRC}, {1, DST}, {2, 0x01000003}}, {}, 12,
       [] { words_at(SRC, {0xABCD, 2, 3}); }, [] { EXPECT_EQ(peek32(DST + 8), 0xABCDu); }},
      {"RAM reset clears palette, video RAM and objects only", 0x01, {{0, 0x1C}}, {}, 1,
       [] { bytes_at(0x05000010, {1}); bytes_at(0x06010000, {1}); bytes_at(0x07000010, {1}); bytes_at(SRC, {1}); },
       [] { expect_bytes(0x05000010, {0}); expect_bytes(0x06010000, {0}); expect_bytes(0x07000010, {0}); expect_bytes(SRC, {1}); }},
      {"LZ77", 0x11, {{0, SRC}, {1, DST}}, {}, 120,
       [] { bytes_at(SRC, {0x10, 0x0C, 0, 0, 0x10, 0x41, 0x42, 0x43, 0x30, 0x02, 0x44, 0x45, 0x46}); },
       [] { expect_bytes(DST, {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0}); }},
      {"LZ77 to video RAM writes single bytes", 0x12, {{0, SRC}, {1, 0x06000000}}, {}, 30,
       [] { bytes_at(SRC, {0x10, 0x03, 0, 0, 0x00, 0x41, 0x42, 0x43}); },
       [] { expect_bytes(0x06000000, {0x41, 0x42, 0x43, 0}); }},
      {"LZ77 to video RAM through 0x11 follows the byte rule", 0x11, {{0, SRC}, {1, 0x06000000}}, {}, 30,
       [] { bytes_at(SRC, {0x10, 0x03, 0, 0, 0x00, 0x41, 0x42, 0x43}); },
       [] { expect_bytes(0x06000000, {0x42, 0x42, 0x43, 0x43}); }},
      {"LZ77 reference longer than what is left ends the data", 0x11, {{0, SRC}, {1, DST}}, {}, 40,
       [] { bytes_at(SRC, {0x10, 0x04, 0, 0, 0x20, 0x41, 0x42, 0xF0, 0x01}); },
       [] { expect_bytes(DST, {0x41, 0x42, 0, 0}); }},
      {"LZ77 back-references before the output read through the bus", 0x11, {{0, SRC}, {1, DST}}, {}, 30,
       [] { bytes_at(SRC, {0x10, 0x03, 0, 0, 0x80, 0x0F, 0xFF}); },
       [] { expect_bytes(DST, {0x10, 0x03, 0, 0}); }},
      {"LZ77 drops bytes beyond the region's block", 0x11, {{0, SRC}, {1, 0x0601FFFE}}, {}, 40,
       [] { bytes_at(SRC, {0x10, 0x04, 0, 0, 0x00, 0x41, 0x42, 0x43, 0x44}); },
       [] { EXPECT_EQ(peek16(0x0601FFFE), 0x4242); EXPECT_EQ(peek16(0x06000000), 0); }},
      {"Huffman with a two-leaf tree, 8-bit symbols", 0x13, {{0, SRC}, {1, DST}}, {}, 200,
       [] { bytes_at(SRC, {0x28, 4, 0, 0, 1, 0xC0, 'A', 'B', 0, 0, 0, 0x60}); },
       [] { expect_bytes(DST, {'A', 'B', 'B', 'A', 0}); }},
      {"Huffman with 4-bit symbols, low nibble first", 0x13, {{0, SRC}, {1, DST}}, {}, 100,
       [] { bytes_at(SRC, {0x24, 2, 0, 0, 1, 0xC0, 0x3, 0xC, 0, 0, 0, 0x60}); },
       [] { expect_bytes(DST, {0xC3, 0x3C, 0}); }},
      {"Huffman with an odd destination does nothing", 0x13, {{0, SRC}, {1, DST + 1}}, {}, 0,
       [] { bytes_at(SRC, {0x28, 4, 0, 0, 1, 0xC0, 'A', 'B', 0, 0, 0, 0x60}); },
       [] { expect_bytes(DST, {0, 0}); }},
      {"Huffman ends when a walk leaves the tree", 0x13, {{0, SRC}, {1, DST}}, {}, 50 * 0x100,
       [] { bytes_at(SRC, {0x28, 0, 1, 0, 1, 0xFF, 'A', 'B', 0xFF, 0xFF, 0xFF, 0xFF}); },
       [] { expect_bytes(DST, {0}); }},
      {"run-length", 0x14, {{0, SRC}, {1, DST}}, {}, 100,
       [] { bytes_at(SRC, {0x30, 0x0A, 0, 0, 0x02, 0x61, 0x62, 0x63, 0x84, 0x7A}); },
       [] { expect_bytes(DST, {0x61, 0x62, 0x63, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0x7A, 0}); }},
      {"8-bit unfilter", 0x16, {{0, SRC}, {1, DST}}, {}, 60,
       [] { bytes_at(SRC, {0x81, 6, 0, 0, 1, 1, 1, 1, 1, 0xFF}); },
       [] { expect_bytes(DST, {1, 2, 3, 4, 5, 4, 0}); }},
      {"16-bit unfilter rounds the size up", 0x18, {{0, SRC}, {1, DST}}, {}, 30,
       [] { bytes_at(SRC, {0x82, 3, 0, 0, 0xFF, 0xFF, 0x02, 0x00}); },
       [] { EXPECT_EQ(peek16(DST), 0xFFFF); EXPECT_EQ(peek16(DST + 2), 0x0001); }},
      {"affine set-up with stride", 0x0F, {{0, SRC}, {1, DST}, {2, 1}, {3, 2}}, {}, 30,
       [] { bytes_at(SRC, {0x00, 0x01, 0x00, 0x01, 0x00, 0x00}); },
       [] {
         // Scale 1.0 (0x100) in both directions and angle 0 give the unit matrix: 0x100, 0, 0,
         // 0x100. The stride of 2 packs the four halfwords next to each other.
         EXPECT_EQ(peek16(DST), 0x100);
         EXPECT_EQ(peek16(DST + 2), 0);
         EXPECT_EQ(peek16(DST + 4), 0);
         EXPECT_EQ(peek16(DST + 6), 0x100);
       }},
      {"affine set-up with start point and a centre", 0x0E, {{0, SRC}, {1, DST}, {2, 1}}, {}, 40,
       [] {
         // The first two words are the centre in the picture, followed by the screen point (10,
         // 20), the scales 0x100 and 0x200 and the angle 0x4000, a quarter turn.
         words_at(SRC, {0x1000, 0x2000});
         bytes_at(SRC + 8, {10, 0, 20, 0, 0x00, 0x01, 0x00, 0x02, 0x00, 0x40});
       },
       [] {
         // At a quarter turn the cosine is 0 and the sine 1, so pa and pd vanish, pb is minus the
         // x scale (0xFF00) and pc is the y scale (0x200).
         EXPECT_EQ(peek16(DST), 0);
         EXPECT_EQ(peek16(DST + 2), 0xFF00);
         EXPECT_EQ(peek16(DST + 4), 0x200);
         EXPECT_EQ(peek16(DST + 6), 0);
         EXPECT_EQ(peek32(DST + 8), 0x1000u + 256 * 20);  // minus pb x centre y
         // The start point is the centre minus the matrix applied to the screen point: for y that
         // is 0x2000 - (0x200 * 10 + 0 * 20).
         EXPECT_EQ(peek32(DST + 12), 0x2000u - 512 * 10);
       }},
      {"affine cycles do not wrap", 0x0E, {{0, SRC}, {1, DST}, {2, 0xFFFFFFFF}}, {}, 0x7FFFFFFF},
      {"key to frequency at 180", 0x1F, {{0, SRC}, {1, 180}, {2, 0}}, {{0, 0x10000 - 2}}, 100,
       [] { words_at(SRC, {0, 0x10000}); }},
      {"key to frequency an octave down", 0x1F, {{0, SRC}, {1, 168}, {2, 0}}, {{0, 0x8000 - 2}}, 100,
       [] { words_at(SRC, {0, 0x10000}); }},
      {"key to frequency with a fine step", 0x1F, {{0, SRC}, {1, 180}, {2, 0x80}}, {{0, 67454}}, 100,
       [] { words_at(SRC, {0, 0x10000}); }},
      {"key to frequency 0/0 gives 0 - 2", 0x1F, {{0, SRC}, {1, 180}, {2, 0xFFFFFFFF}}, {{0, uint32_t(-2)}}, 100,
       [] { words_at(SRC, {0, 0}); }},
      {"key to frequency saturates", 0x1F, {{0, SRC}, {1, 180}, {2, 0xFFFFFFFF}}, {{0, 0x7FFFFFFDu}}, 100,
       [] { words_at(SRC, {0, 0x7FFFFFFF}); }},
      {"numbers above 0x1F do nothing", 0x20, {{0, 1}}, {{0, 1}}, 0},
      {"VBL wait halts", 0x05, {}, {}, 0, nullptr, [] { EXPECT_EQ(gba_halt, 1); }},
      {"Halt halts", 0x02, {}, {}, 0, nullptr, [] { EXPECT_EQ(gba_halt, 1); }},
  };
  return cases;
}

}  // namespace

TEST(GsfBios, CallTable) {
  // The calls are made straight from here, without an SWI instruction, so this table needs no
  // assembler.
  for (const SwiCase &c : swi_cases()) {
    SCOPED_TRACE(c.name);
    Machine m;
    for (auto &[r, v] : c.in) gba_cpu.r[r] = v;
    if (c.setup) c.setup();
    EXPECT_EQ(gba_swi(c.number), c.cycles);
    for (auto &[r, v] : c.out) EXPECT_EQ(gba_cpu.r[r], v) << "r" << r;
    if (c.check) c.check();
  }
}

TEST(GsfBios, BulkCallsAreBounded) {
  Machine m;
  // One pass copies and the other fills, both with the largest count the 24 bits can hold. The
  // charge of 4 per unit must still be exact, while the work itself has to end in reasonable time.
  for (uint32_t mode : {0x00000000u, 0x01000000u}) {
    gba_cpu.r[0] = SRC;
    gba_cpu.r[1] = DST;
    gba_cpu.r[2] = mode | 0xFFFFFF;
    // The source and destination run far past work RAM into regions that cannot be written, so the
    // call has to stand that as well.
    EXPECT_EQ(gba_swi(0x0C), 4 * 0xFFFFFF);
    gba_cpu.r[2] = 0x04FFFFFF;
    EXPECT_EQ(gba_swi(0x0B), 4 * 0xFFFFFF);
  }
  // A header with the largest size, 0xFFFFFF, and whatever happens to lie in memory as data behind
  // it. The run-length call reuses it: its charge too depends on the size alone.
  bytes_at(SRC, {0x10, 0xFF, 0xFF, 0xFF});
  gba_cpu.r[0] = SRC;
  EXPECT_EQ(gba_swi(0x11), 10 * 0xFFFFFF);
  EXPECT_EQ(gba_swi(0x14), 10 * 0xFFFFFF);
}

TEST(GsfBios, ResetValues) {
  Machine m;
  EXPECT_EQ(gba_cpu.cpsr, 0x1Fu);
  EXPECT_EQ(gba_cpu.r[13], 0x03007F00u);
  EXPECT_EQ(gba_cpu.next_pc, 0x08000000u);
  // Each exception mode gets its own stack below the top of on-chip RAM, 0x12 for IRQ and 0x13 for
  // supervisor, so a handler has a valid stack from its first entry.
  EXPECT_EQ(gba_cpu.bank_r13[0x12], 0x03007FA0u);
  EXPECT_EQ(gba_cpu.bank_r13[0x13], 0x03007FE0u);
  // A taken THUMB branch moves by twice the signed offset plus 4: 0x7F gives 127 * 2 + 4 = 258 and
  // 0x80 gives -128 * 2 + 4 = -252. A branch not taken moves on by its own 2 bytes.
  EXPECT_EQ(gba_cpu.thumb_taken[0x7F], 258);
  EXPECT_EQ(gba_cpu.thumb_taken[0x80], -252);
  EXPECT_EQ(gba_cpu.thumb_not_taken[0x33], 2);
  EXPECT_EQ(gba_io[0x000], 0x80);
  EXPECT_EQ(peek16(0x04000130), 0xFFFF);
  EXPECT_EQ(peek16(0x04000134), 0x8000);
  EXPECT_EQ(gba_io[0x021], 1);
}

TEST(GsfBios, HugeSliceCyclesStayInRange) {
  REQUIRE_ASSEMBLER();
  Machine m;
  m.code(assemble("swi 0xE0000\nb ."));
  // The count for the affine call makes it return 0x7FFFFFFF cycles. Adding the SWI's own fetch
  // cycle must stop at that value; a wrap would make the result negative, and a caller subtracting
  // it from a budget would run on.
  gba_cpu.r[2] = 0xFFFFFFFF;
  EXPECT_EQ(gba_arm_execute(960), 0x7FFFFFFF);
}

// ======================================================================================
// The engine through the core
// ======================================================================================

namespace {

// A channel-1 tone: the frequency word comes from ROM 0x100 (n = 1024, 128 Hz), the envelope
// byte from ROM 0x100000 (volume 15). The main loop counts its VBlank waits at 0x02000000.
// Sound on, channel 1 on both sides at full master volume, duty 2 (r0 = the I/O base).
constexpr char kChannel1On[] = R"(
    ldr r0, =0x04000000
    mov r1, #0x80
    strb r1, [r0, #0x84]
    ldr r1, =0x1177
    strh r1, [r0, #0x80]
    mov r1, #2
    strh r1, [r0, #0x82]
    mov r1, #0x80
    strb r1, [r0, #0x62]
)";

Bytes tone_image() {
  // The envelope is read from ROM and stored before the frequency word, whose top bit starts the
  // note. The .ltorg comes before .org 0x100, so the constants stay inside the first 256 bytes and
  // the word at 0x100 remains where the patch tests expect it.
  Bytes img = assemble(std::string(kChannel1On) + R"(
    ldr r2, =0x08100000
    ldrb r1, [r2]
    strb r1, [r0, #0x63]
    ldr r2, =0x08000100
    ldr r1, [r2]
    strh r1, [r0, #0x64]
    ldr r2, =0x02000000
  wait:
    swi 0x50000
    ldr r3, [r2]
    add r3, r3, #1
    str r3, [r2]
    b wait
    .ltorg
    .org 0x100
    .word 0x8400
  )", kRom);
  // The image is stretched with zeros just beyond 1 MB, so that 0x08100000 lies inside it and can
  // be patched on its own. 0xF0 is volume 15 with no envelope steps.
  img.resize(0x100004);
  img[0x100000] = 0xF0;
  return img;
}

// Drives the engine through the core, the way a player does: write a file, add it to the list,
// start it, render. The machine's globals can still be read afterwards, so the tests check both
// the sound and the memory of the program.
struct GsfCore : ::testing::Test {
  std::string dir;
  void SetUp() override {
    // Unloading first ends whatever an earlier test left playing, before the core is initialised
    // again.
    qz_unload();
    qz_init();
    dir = qztest::temp_dir();
  }
  void TearDown() override { qz_unload(); }
  std::string file(const std::string &name, const Bytes &b) {
    const std::string p = dir + "/" + name;
    qztest::write_file(p, b);
    return p;
  }
  // Adds and starts a file; false when the core refuses it.
  bool start(const std::string &path) {
    // The file has to be accepted twice, when it is added and when it is loaded. Bad files may
    // fail at either point, and both come back as false.
    if (qz_add_file(path.c_str()) != 1) return false;
    const int32_t id = list_last_id();
    return id > 0 && qz_load_and_start(id) == 1;
  }
  std::vector<int16_t> render(int calls) {
    // Each call asks for 735 frames, a sixtieth of a second, and moves the machine on by one video
    // frame. render(10) thus means ten VBlank waits, which the tests read from the program's
    // counter.
    std::vector<int16_t> all, buf(735 * 2);
    for (int i = 0; i < calls; ++i) {
      EXPECT_EQ(qz_render(buf.data(), 735), 0) << "song_finished stays clear";
      all.insert(all.end(), buf.begin(), buf.end());
    }
    return all;
  }
  // The sound counters run on across files, so the first buffers start mid-step.
  static std::vector<int16_t> settled(const std::vector<int16_t> &st) {
    // Leaves out the first ten buffers. The min keeps the start iterator inside a recording that
    // is shorter than that.
    return std::vector<int16_t>(st.begin() + std::min(st.size(), size_t(735 * 2 * 10)), st.end());
  }
  // The output is AC-coupled (the bias and any one-sided wave swing about 0), so a square's
  // levels show as the height of its steps: half the largest sample-to-sample change.
  static int half_step(const std::vector<int16_t> &st) {
    int p = 0;
    // Two positions back is the previous sample of the same side. The start lies two buffers in,
    // plus 2 so that the first comparison stays behind the skipped part. A square between -3360
    // and 3360 has steps of 6720, and half of that is reported.
    for (size_t i = 2 * 735 * 2 + 2; i < st.size(); ++i) p = std::max(p, std::abs(int(st[i]) - int(st[i - 2])));
    return (p + 1) / 2;
  }
  // Also skips the first two buffers, where the coupling still settles.
  static int peak(const std::vector<int16_t> &st) {
    int p = 0;
    for (size_t i = 2 * 735 * 2; i < st.size(); ++i) p = std::max(p, std::abs(int(st[i])));
    return p;
  }
};

}  // namespace

TEST_F(GsfCore, ToneRowsAndRipper) {
  REQUIRE_ASSEMBLER();
  const std::string tags =
      "title=Tone\ngame=Test Game\nartist=Someone\ncopyright=2026 Nobody\nyear=2026\n"
      "length=0:02\nfade=1\ngsfby=First\ngsfby=Second\nGSFBY=Capitals\n";
  ASSERT_TRUE(start(file("tone.gsf", gsf_container(gsf_program(tone_image(), kRom), tags))));
  engine_info info;
  qz_get_info(&info);
  // The rows come in this order. Of the three ripper tags the second lower-case one is shown: a
  // later gsfby replaces an earlier one, and the capital spelling is not taken.
  const char *rows[9][2] = {{"System:", "Gameboy Advance (.gsf)"}, {"Name: ", "Tone"},
                            {"Game: ", "Test Game"}, {"Artist: ", "Someone"},
                            {"Copyright: ", "2026 Nobody"}, {"Year: ", "2026"},
                            {"Length: ", "0:02"}, {"Fade: ", "1"}, {"Ripper: ", "Second"}};
  for (int r = 0; r < 9; ++r) {
    EXPECT_STREQ(info.label[r], rows[r][0]);
    EXPECT_STREQ(info.value[r], rows[r][1]);
  }
  // Plays past its length tag: 3 s.
  const std::vector<int16_t> st = render(180);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(settled(st), 0)), 128.0, 0.05);
  EXPECT_NEAR(half_step(st), 3360, 3360 * 0.01);
  // The file holds a single piece, so the commands for further pieces answer 0.
  EXPECT_EQ(engine_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_GET_MAX, 0), 0);
  EXPECT_EQ(engine_command(COMMAND_HAS_NEXT, 0), 0);
}

TEST_F(GsfCore, RestartStartsTheProgramAgain) {
  REQUIRE_ASSEMBLER();
  ASSERT_TRUE(start(file("tone.gsf", gsf_container(gsf_program(tone_image(), kRom)))));
  const std::vector<int16_t> first = render(10);
  EXPECT_EQ(peek32(0x02000000), 10u);
  EXPECT_EQ(engine_command(COMMAND_RESTART, 0), 1);
  // The restart has to clear work RAM as well as move the program back, since the counter would
  // otherwise go on from 10.
  EXPECT_EQ(peek32(0x02000000), 0u);
  EXPECT_EQ(gba_cpu.next_pc, 0x08000000u);
  render(3);
  EXPECT_EQ(peek32(0x02000000), 3u);
  qz_unload();
  // Stopped: the tags remain, but nothing is loaded.
  std::vector<int16_t> buf(735 * 2);
  engine_info info;
  // The engine's functions are called directly, because after an unload the core has no engine to
  // pass the calls to.
  EXPECT_EQ(gsf_gen(buf.data(), 735), 0);
  EXPECT_EQ(gsf_command(COMMAND_RESTART, 0), 0);
  EXPECT_EQ(gsf_fill_info(&info), 0);
}

TEST_F(GsfCore, MiniGsfOverItsLibrary) {
  REQUIRE_ASSEMBLER();
  // Written but not started. The small files reach it through their _lib tag, by its name in the
  // same directory.
  file("tone.gsflib", gsf_container(gsf_program(tone_image(), 0x08000000)));
  // The patch is laid over the library's image at its load address. The word 0x8600 makes n = 1536
  // and so 131072 / 512 = 256 Hz. The envelope byte 0x70 is volume 7, with a level of 28 * 7 * 8 =
  // 1568. The address 0x08200000 lies past the image, so the tone must come out unchanged.
  struct Case {
    const char *name;
    uint32_t load;
    Bytes patch;
    double hz;
    int peak;
  } cases[] = {
      {"frequency patch at 0x08000100", 0x08000100, {0x00, 0x86, 0x00, 0x00}, 256.0, 3360},
      {"envelope patch at 0x08100000", 0x08100000, {0x70}, 128.0, 1568},
      {"patch past the library image copies nothing", 0x08200000, {0x70}, 128.0, 3360},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(file("song.minigsf", gsf_container(gsf_program(c.patch, c.load), "_lib=tone.gsflib\n"))));
    const std::vector<int16_t> st = render(60);
    EXPECT_NEAR(qztest::pitch_hz(qztest::channel(settled(st), 0)), c.hz, 0.1);
    EXPECT_NEAR(half_step(st), c.peak, c.peak * 0.01);
    qz_unload();
    // The next row writes another file under the same path, so the old list entry is removed
    // first, and only after the song has been unloaded.
    list_remove(list_last_id());
  }
}

TEST_F(GsfCore, LoadOffsetIgnoredWithoutLibrary) {
  REQUIRE_ASSEMBLER();
  // The program is linked for 0x08000000 but claims 0x08100000. It can play correctly only if the
  // image is placed at the start of ROM in spite of that header.
  ASSERT_TRUE(start(file("tone.gsf", gsf_container(gsf_program(tone_image(), 0x08100000)))));
  const std::vector<int16_t> st = render(30);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(settled(st), 0)), 128.0, 0.1);
}

TEST_F(GsfCore, BadFilesAreRefused) {
  // The order of the rows matters: shortlib.minigsf names short.gsf, which the first row has
  // written into the same directory. That program has 5 bytes, fewer than the 12 of the header.
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"short.gsf", gsf_container(Bytes{1, 2, 3, 4, 5})},
      {"empty.gsf", gsf_container(Bytes{})},
      {"nolib.minigsf", gsf_container(gsf_program({1, 2, 3, 4}, kRom), "_lib=missing.gsflib\n")},
      {"shortlib.minigsf", gsf_container(gsf_program({1, 2, 3, 4}, kRom), "_lib=short.gsf\n")},
      {"truncated.gsf", [] {
         Bytes b = gsf_container(gsf_program(Bytes(64, 0x11), kRom));
         // Cutting eight bytes off the end leaves the container's own header promising more data
         // than there is.
         b.resize(b.size() - 8);
         return b;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps messages about the refused file out of the test log. Both captures must be ended in
    // the same turn, as a second capture of the same stream cannot be opened over the first.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(start(file(c.name, c.bytes)));
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    qz_unload();
    // Filled with 7, so that silence afterwards means the core really wrote zeros although nothing
    // is loaded.
    std::vector<int16_t> buf(735 * 2, 7);
    qz_render(buf.data(), 735);
    EXPECT_TRUE(qztest::is_silent(buf));
  }
}

// A driver that enables its V-counter interrupt (line 3) before its start-up code is done,
// and whose handler runs away when it comes too early (it spins, as a handler does that
// reads its unset work area). With the fast ROM wait states that the program sets, start-up
// (WAITCNT, IE for line 3 with IME, then 300 loop turns of two ARM instructions, 2400
// cycles) ends before line 3 and the tone
// plays; at the reset wait states (4800 cycles) the handler comes first and all is silent.
TEST_F(GsfCore, StartUpRacesItsInterrupt) {
  REQUIRE_ASSEMBLER();
  struct Case {
    uint32_t waitcnt;
    bool plays;
  };
  for (const Case c : {Case{0x4014, true}, Case{0x0000, false}}) {
    char text[2048];
    // The flag at 0x02000010 is set once the delay loop is done. The handler reads it and, while
    // it is 0, spins on the BEQ for good; with the flag set it returns. Since the sound set-up
    // follows the flag, an interrupt in the middle of it is harmless.
    std::snprintf(text, sizeof text, R"(
      ldr r0, =0x04000000
      add r2, r0, #0x200
      ldr r1, =0x%X
      strh r1, [r2, #4]
      ldr r1, =handler
      ldr r3, =0x03007FFC
      str r1, [r3]
      ldr r1, =0x0320
      strh r1, [r0, #4]
      mov r1, #4
      strh r1, [r2]
      mov r1, #1
      strh r1, [r2, #8]
      mov r3, #300
    startup:
      subs r3, r3, #1
      bne startup
      ldr r2, =0x02000010
      mov r1, #1
      str r1, [r2]
      %s
      mov r1, #0xF0
      strb r1, [r0, #0x63]
      ldr r1, =0x8400
      strh r1, [r0, #0x64]
    idle:
      swi 0x50000
      b idle
    handler:
      ldr r0, =0x04000200
      ldrh r1, [r0, #2]
      strh r1, [r0, #2]
      ldr r2, =0x02000010
      ldr r3, [r2]
      cmp r3, #0
    runaway:
      beq runaway
      bx lr
    )", c.waitcnt, kChannel1On);
    const std::string src(text);
    const std::string name = c.plays ? "fast.gsf" : "slow.gsf";
    ASSERT_TRUE(start(file(name, gsf_container(gsf_program(assemble(src, kRom), kRom)))));
    const std::vector<int16_t> st = render(60);
    // The flag shows which of the two came first, independent of the sound: in the slow case the
    // main program has not got as far as writing it.
    EXPECT_EQ(peek32(0x02000010), c.plays ? 1u : 0u) << std::hex << c.waitcnt;
    if (c.plays) {
      EXPECT_NEAR(qztest::pitch_hz(qztest::channel(settled(st), 0)), 128.0, 0.05);
      EXPECT_GT(peak(st), 1000);
    } else {
      EXPECT_EQ(peak(st), 0) << "the runaway handler keeps the tone from starting";
    }
    // The core is set up anew, so the second program does not start on top of the first one's
    // state.
    qz_unload();
    qz_init();
  }
}

TEST_F(GsfCore, TimerPacedFifo) {
  REQUIRE_ASSEMBLER();
  // FIFO A on both sides at full volume, refilled by DMA 1 on timer 0 (2096 cycles per
  // byte) from a table of 16 bytes 0x40 and 16 bytes 0xC0.
  Bytes img = assemble(R"(
    ldr r0, =0x04000000
    mov r1, #0x80
    strb r1, [r0, #0x84]
    ldr r1, =0x0B04
    strh r1, [r0, #0x82]
    ldr r1, =table
    str r1, [r0, #0xBC]
    ldr r1, =0x040000A0
    str r1, [r0, #0xC0]
    mov r1, #4
    strh r1, [r0, #0xC4]
    ldr r1, =0xB640
    strh r1, [r0, #0xC6]
    ldr r1, =0x0080F7D0
    str r1, [r0, #0x100]
  wait:
    swi 0x50000
    b wait
    .ltorg
    .align 4
  table:
  )", kRom);
  // 32 bytes make one period of a square wave. The label `table` is the last thing in the
  // assembled image, with the constants already placed by the .ltorg above it, so the bytes
  // appended here begin exactly at the address the DMA reads. At about 8000 bytes a second, the
  // two seconds rendered use roughly half of the 0x8000.
  for (int i = 0; i < 0x8000; ++i) img.push_back((i & 31) < 16 ? 0x40 : 0xC0);
  ASSERT_TRUE(start(file("fifo.gsf", gsf_container(gsf_program(img, kRom)))));
  const std::vector<int16_t> st = render(120);
  const std::vector<int16_t> tail(st.begin() + 735 * 2 * 10, st.end());
  // 0x10000 - 0xF7D0 = 2096 cycles per byte is about 8004 bytes a second, and a period of 32 bytes
  // brings that to about 250 Hz.
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel(tail, 0)), 250.18, 0.05);
  int lo = 0, hi = 0;
  // The extremes are kept apart from the step height, because coupling lets each plateau drift
  // towards 0 and the next step overshoot. The limits below allow 10 per cent for this.
  for (int16_t v : tail) {
    lo = std::min(lo, int(v));
    hi = std::max(hi, int(v));
  }
  // The square steps between -8192 and 8192; coupled, each step keeps that height.
  EXPECT_NEAR(half_step(tail), 8192, 8);
  EXPECT_LT(hi, 8192 * 1.1);
  EXPECT_GT(lo, -8192 * 1.1);
}

// ======================================================================================
// THUMB state
// ======================================================================================

namespace {

// The address expected is the next fetch, not the last instruction: after a MOV at 0x03000200 it
// is 0x03000202. The state is checked in the field and in CPSR, which have to agree.
void expect_thumb_at(uint32_t pc) {
  EXPECT_EQ(gba_cpu.next_pc, pc);
  EXPECT_EQ(gba_cpu.thumb, 1);
  EXPECT_TRUE(gba_cpu.cpsr & kArmT);
}

// THUMB counterparts of the ARM rows. Where the shift amount in the encoding is 0, LSR and ASR
// shift by 32. The PC reads as the instruction's address + 4, so `add pc` with 0x101 goes to
// 0x03000105 and bit 0 is dropped. For a load the PC is first aligned down: at address 2 it reads
// as 6 and counts as 4.
const std::vector<ArmCase> &thumb_cases() {
  // The BL row takes its two halves in turn. 0xF7FF puts 0x03000004 - 4096 into r14, then 0xF801
  // adds 2 and jumps there, leaving in r14 the address behind the pair with bit 0 set, 0x03000005.
  // Sources with .org place the target of a jump at a known offset, and a second instruction there
  // proves that it was reached.
  static const std::vector<ArmCase> cases = {
      // Shifts by an immediate; flags of the ALU forms.
      {"LSR #0 shifts by 32", "lsr r0, r1, #32", 1, {{1, 0x80000000}}, SYS, {{0, 0}}, NZCV(0, 1, 1, 0), 1},
      {"ASR #0 shifts by 32", "asr r0, r1, #32", 1, {{1, 0x80000000}}, SYS, {{0, 0xFFFFFFFF}}, NZCV(1, 0, 1, 0), 1},
      {"LSL #0 keeps C", ".inst.n 0x0008", 1, {{1, 5}}, SYS | C_SET, {{0, 5}}, NZCV(0, 0, 1, 0), 1},
      {"LSL #31", "lsl r0, r1, #31", 1, {{1, 3}}, SYS, {{0, 0x80000000}}, NZCV(1, 0, 1, 0), 1},
      {"NEG of 0", "neg r0, r1", 1, {{1, 0}}, SYS, {{0, 0}}, NZCV(0, 1, 1, 0), 1},
      {"NEG of the most negative number", "neg r0, r1", 1, {{1, 0x80000000}}, SYS, {{0, 0x80000000}}, NZCV(1, 0, 0, 1), 1},
      {"MUL keeps C and V", "mul r0, r1", 1, {{0, 3}, {1, 0x80000000}}, SYS | kArmC | kArmV, {{0, 0x80000000}}, NZCV(1, 0, 1, 1), 1},
      {"MOV #imm sets N and Z only", "mov r0, #0", 1, {}, SYS | kArmN | kArmC | kArmV, {{0, 0}}, NZCV(0, 1, 1, 1), 1},
      {"LSL by register 32", "lsl r0, r1", 1, {{0, 3}, {1, 32}}, SYS, {{0, 0}}, NZCV(0, 1, 1, 0), 1},
      {"ROR by register 0 keeps C", "ror r0, r1", 1, {{0, 6}, {1, 0x100}}, SYS | C_SET, {{0, 6}}, NZCV(0, 0, 1, 0), 1},
      {"ADC and SBC", "adc r0, r1\nsbc r2, r3", 2, {{0, 1}, {1, 1}, {2, 5}, {3, 1}}, SYS | C_SET, {{0, 3}, {2, 3}}, NZCV(0, 0, 1, 0), 2},
      {"ADD #imm3 and SUB register", "add r0, r1, #7\nsub r2, r0, r1", 2, {{1, 1}}, SYS, {{0, 8}, {2, 7}}, NZCV(0, 0, 1, 0), 2},
      {"CMP #imm", "cmp r0, #5", 1, {{0, 5}}, SYS, {}, NZCV(0, 1, 1, 0), 1},
      {"TST and CMN", "tst r0, r1\ncmn r0, r1", 2, {{0, 0x80000000}, {1, 0x80000000}}, SYS, {}, NZCV(0, 1, 1, 1), 2},
      {"BIC, ORR, EOR, AND, MVN", "bic r0, r1\norr r2, r1\neor r3, r1\nand r4, r1\nmvn r5, r1", 5,
       {{0, 0xFF}, {1, 0x0F}, {2, 0xF0}, {3, 0xFF}, {4, 0x3C}}, SYS, {{0, 0xF0}, {2, 0xFF}, {3, 0xF0}, {4, 0x0C}, {5, 0xFFFFFFF0}}, NZCV(1, 0, 0, 0), 5},
      // High registers, all four combinations; PC writes stay in THUMB state.
      {"high-register ADD, MOV, CMP", ".inst.n 0x4408\n.inst.n 0x4681\n.inst.n 0x4640\n.inst.n 0x4548", 4,
       {{0, 1}, {1, 2}, {8, 5}}, SYS, {{0, 5}, {9, 3}}, NZCV(0, 0, 1, 0), 4},
      {"MOV pc to an odd address stays THUMB", "mov pc, r0\n.org 0x200\nmov r1, #7", 2, {{0, 0x03000201}}, SYS, {{1, 7}}, -1, 2,
       nullptr, [] { expect_thumb_at(0x03000202); }},
      {"ADD pc masks bit 0", ".inst.n 0x4487\n.org 0x104\nmov r1, #7", 2, {{0, 0x101}}, SYS, {{1, 7}}, -1, 2},
      {"BX to THUMB", "bx r0\n.org 0x200\nmov r1, #7", 2, {{0, 0x03000201}}, SYS, {{1, 7}}, -1, 2,
       nullptr, [] { expect_thumb_at(0x03000202); }},
      {"BX to ARM within the slice", "bx r0\n.org 0x300\n.arm\nmov r1, #9\nb .", 2, {{0, 0x03000302}}, SYS, {{1, 9}}, -1, -1,
       nullptr, [] {
         // BX hands over to the ARM runner within the same slice: the target 0x03000302 is aligned
         // to 0x03000300, one ARM instruction runs there, and the next fetch is at 0x03000304.
         EXPECT_EQ(gba_cpu.thumb, 0);
         EXPECT_FALSE(gba_cpu.cpsr & kArmT);
         EXPECT_EQ(gba_cpu.next_pc, 0x03000304u);
         EXPECT_EQ(gba_cpu.execute, &gba_arm_execute);
       }},
      {"BX with bit 7 set is still BX", ".inst.n 0x4780\n.org 0x200\nmov r1, #7", 2, {{0, 0x03000201}}, SYS, {{1, 7}}, -1, 2},
      {"BX PC continues in ARM at address + 4", "bx pc\nnop\n.arm\nmov r1, #9\nb .", 2, {}, SYS, {{1, 9}}, -1, -1,
       nullptr, [] { EXPECT_EQ(gba_cpu.thumb, 0); }},
      // Loads and stores through the bus.
      {"LDR [PC] at an address ending in 2", "nop\nldr r0, [pc, #0]\n.word 0x12345678", 2, {}, SYS, {{0, 0x12345678}}, -1, 2},
      {"LDRH at an odd address joins two bytes", "ldrh r0, [r1, #0]", 1, {{1, W + 1}}, SYS, {{0, 0x3322}}, -1, 1,
       [] { words_at(W, {0x44332211}); }},
      {"LDR at ...2 joins two halfwords", "ldr r0, [r1, #0]", 1, {{1, W + 2}}, SYS, {{0, 0x66554433}}, -1, 1,
       [] { words_at(W, {0x44332211, 0x88776655}); }},
      {"LDRSH at an odd address", "ldrsh r0, [r1, r2]", 1, {{1, W + 1}, {2, 0}}, SYS, {{0, 0xFFFF8322}}, -1, 1,
       [] { words_at(W, {0x44832211}); }},
      {"LDRSB", "ldrsb r0, [r1, r2]", 1, {{1, W}, {2, 3}}, SYS, {{0, 0xFFFFFF84}}, -1, 1, [] { words_at(W, {0x84000000}); }},
      {"STRH aligns down", "strh r0, [r1, #2]", 1, {{0, 0xABCD}, {1, W + 1}}, SYS, {}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek16(W + 2), 0xABCD); }},
      {"STR, STRB and SP-relative", "str r0, [r1, #4]\nstrb r0, [r1, #1]\nstr r0, [sp, #8]\nldr r2, [sp, #8]", 4,
       {{0, 0x11223344}, {1, W}, {13, W + 0x100}}, SYS, {{2, 0x11223344}}, -1, 4, nullptr,
       [] { EXPECT_EQ(peek32(W + 4), 0x11223344u); EXPECT_EQ(gba_read8(W + 1), 0x44); }},
      {"ADD to PC and SP, SP adjustments", "add r0, pc, #8\nadd r1, sp, #16\nadd sp, #32\nsub sp, #8", 4,
       {{13, 0x1000}}, SYS, {{0, 0x0300000C}, {1, 0x1010}, {13, 0x1018}}, -1, 4},
      // Branches.
      {"BEQ 0xFE branches to itself", ".inst.n 0xD0FE", 3, {}, SYS | kArmZ, {}, -1, 3, nullptr, [] { expect_thumb_at(0x03000000); }},
      {"BEQ 0x7F jumps 258 bytes", ".inst.n 0xD07F", 1, {}, SYS | kArmZ, {}, -1, 1, nullptr, [] { expect_thumb_at(0x03000102); }},
      {"BNE not taken", ".inst.n 0xD17F", 1, {}, SYS | kArmZ, {}, -1, 1, nullptr, [] { expect_thumb_at(0x03000002); }},
      {"BL F7FF F801", ".inst.n 0xF7FF\n.inst.n 0xF801", 2, {}, SYS, {{14, 0x03000005}}, -1, 3, nullptr,
       [] { expect_thumb_at(0x03000000 + 4 - 4096 + 2); }},
      {"B backwards", "nop\nb 0f\n0: b .", 3, {}, SYS, {}, -1, 3, nullptr, [] { expect_thumb_at(0x03000004); }},
      // Stack and block transfers.
      {"POP {r0, r1, pc}", "pop {r0, r1, pc}", 1, {{13, W}}, SYS, {{0, 1}, {1, 2}, {13, W + 12}}, -1, 4,
       [] { words_at(W, {1, 2, 0x08000100}); }, [] { expect_thumb_at(0x08000100); }},
      {"POP {pc} stays THUMB whatever bit 0 holds", "pop {pc}", 1, {{13, W}}, SYS, {}, -1, 4,
       [] { words_at(W, {0x08000205}); }, [] { expect_thumb_at(0x08000204); }},
      {"PUSH {r0, r2, lr}", "push {r0, r2, lr}", 1, {{0, 10}, {2, 12}, {14, 14}, {13, W + 12}}, SYS, {{13, W}}, -1, 1, nullptr,
       [] { EXPECT_EQ(peek32(W), 10u); EXPECT_EQ(peek32(W + 4), 12u); EXPECT_EQ(peek32(W + 8), 14u); }},
      {"empty PUSH and POP change nothing", ".inst.n 0xB400\n.inst.n 0xBC00", 2, {{13, W + 8}}, SYS, {{13, W + 8}}, -1, 2, nullptr,
       [] { EXPECT_EQ(peek32(W + 4), 0u); }},
      {"STMIA with its base in the list stores the old base", "stmia r1!, {r0, r1}", 1, {{0, 5}, {1, W}}, SYS, {{1, W + 8}}, -1, 1,
       nullptr, [] { EXPECT_EQ(peek32(W), 5u); EXPECT_EQ(peek32(W + 4), W); }},
      {"LDMIA with its base in the list keeps the loaded value", ".inst.n 0xC903", 1, {{1, W}}, SYS, {{0, 0xA0}, {1, 0xA1}}, -1, 1,
       [] { words_at(W, {0xA0, 0xA1}); }},
      {"empty STMIA and LDMIA change nothing", ".inst.n 0xC100\n.inst.n 0xC900", 2, {{1, W}}, SYS, {{1, W}}, -1, 2},
      // SWI, lock-up.
      {"SWI Div", "swi 6", 1, {{0, uint32_t(-7)}, {1, 2}}, SYS, {{0, uint32_t(-3)}, {1, uint32_t(-1)}, {3, 3}}, -1, 21},
      {"a halting SWI reports the whole budget", "swi 5\nmov r0, #1", 50, {{0, 0}}, SYS, {{0, 0}}, -1, 50, nullptr,
       [] { expect_thumb_at(0x03000002); }},
      {"0xDE00 locks with interrupts off", ".inst.n 0xDE00", 4, {}, SYS, {}, -1, 4, nullptr, [] {
         // As in ARM state, the lock keeps the address and uses up the budget, but here only the
         // allowed gate is closed.
         expect_thumb_at(0x03000000);
         EXPECT_EQ(gba_cpu.allowed_gate, 0u);
         EXPECT_EQ(gba_cpu.outside_gate, 1u) << "THUMB lock-up leaves the outside-handler gate";
       }},
      {"0xE800 locks", ".inst.n 0xE800", 2, {}, SYS, {}, -1, 2, nullptr, [] { EXPECT_EQ(gba_cpu.allowed_gate, 0u); }},
      {"a budget of 0 runs one instruction", "add r0, #1\nadd r0, #1", 0, {{0, 0}}, SYS, {{0, 1}}, -1, 1},
  };
  return cases;
}

}  // namespace

TEST(GsfThumb, InstructionTable) {
  REQUIRE_ASSEMBLER();
  // The same procedure as for ARM; the flag makes it assemble and run the source as THUMB code.
  for (const ArmCase &c : thumb_cases()) run_arm_case(c, true);
}

TEST(GsfThumb, RomSliceAndMirror) {
  REQUIRE_ASSEMBLER();
  Machine m;
  m.rom(assemble("add r0, #1\nadd r0, #1\nadd r0, #1\nadd r0, #1\nb .", kRom, true));
  enter_thumb(kRom);
  // A THUMB fetch from ROM costs 4. After two instructions the count is 8, still under 10, so a
  // third one runs and the slice returns 12.
  EXPECT_EQ(gba_thumb_execute(10), 12) << "three instructions of 4 cycles";
  EXPECT_EQ(gba_cpu.r[0], 3u);

  // Code at the last halfword of on-chip RAM runs on in its mirror at the block's start.
  m.code(assemble("mov r1, #2\nb .", 0x03000000, true), 0x03000000);
  // This code must be loaded second, and enter_thumb then sets the start to the last halfword of
  // the 32 KB block. The copy is exactly two bytes long, so it ends with the block.
  m.code(assemble("mov r0, #1", 0x03007FFE, true), 0x03007FFE);
  enter_thumb(0x03007FFE);
  gba_thumb_execute(2);
  EXPECT_EQ(gba_cpu.r[0], 1u);
  EXPECT_EQ(gba_cpu.r[1], 2u);
  // The address itself is not folded back: it counts on to 0x03008002, while the fetches come from
  // the mirror at the start of the block.
  EXPECT_EQ(gba_cpu.next_pc, 0x03008002u);
}

TEST(GsfThumb, PingPongDeeperThanEight) {
  REQUIRE_ASSEMBLER();
  Machine m;
  // ARM at 0x03000000 goes to THUMB at 0x03000100, which comes back, for ever.
  m.code(assemble("add r2, r2, #1\nbx r0\n.org 0x100\n.thumb\nadd r3, #1\nbx r1"));
  // Bit 0 of the target decides the state: set in r0 for the way to THUMB, clear in r1 for the way
  // back.
  gba_cpu.r[0] = 0x03000101;
  gba_cpu.r[1] = 0x03000000;
  // One round is four instructions and two changes of state, so the slice makes some hundreds of
  // changes. Entering one runner from within the other at every change would let the call stack
  // grow with the program.
  const int32_t used = gba_arm_execute(960);
  EXPECT_GE(used, 960);
  // The end of the budget must be noticed across the changes of state, with no more than a few
  // instructions too many.
  EXPECT_LT(used, 980);
  // The count of nested runners has to be back at 0 when a slice ends, or later slices would start
  // with less room.
  EXPECT_EQ(gba_cpu.depth, 0);
  const uint32_t r2 = gba_cpu.r[2];
  EXPECT_GT(r2, 100u);
  // Called through the pointer, since the slice may have stopped in either state.
  gba_cpu.execute(960);
  EXPECT_GT(gba_cpu.r[2], r2) << "the next slice goes on";
  EXPECT_EQ(gba_cpu.depth, 0);
}

TEST(GsfThumb, InterruptReturnsToThumbWithItsFlags) {
  REQUIRE_ASSEMBLER();
  Machine m;
  Bytes rom = assemble("b .", kRom);
  // Padding up to 0x100, so that the THUMB loop lands at the address it was linked for, behind the
  // ARM branch that the reset address points to.
  rom.resize(0x100);
  const Bytes loop = assemble("b .", kRom + 0x100, true);
  rom.insert(rom.end(), loop.begin(), loop.end());
  m.rom(rom);
  m.code(assemble("ldr r0, =0x04000202\nmov r1, #1\nstrh r1, [r0]\nbx lr"), 0x03000100);
  gba_write32(0x03007FFC, 0x03000100);
  enter_thumb(kRom + 0x100);
  gba_cpu.cpsr |= kArmZ | kArmC;
  const uint32_t cpsr = gba_cpu.cpsr;
  // Two turns of the loop, after which the next fetch is again at 0x08000100.
  gba_thumb_execute(8);
  gba_io[0x208] = 1;
  gba_io[0x200] = 1;
  gba_io[0x202] = 1;
  gba_take_irq();
  // The stored address is the next fetch + 4 in THUMB state as well, because the return subtracts
  // 4 whichever state was interrupted.
  EXPECT_EQ(peek32(0x03007FA0 - 4), 0x08000104u);
  EXPECT_EQ(gba_cpu.thumb, 0);
  EXPECT_EQ(gba_cpu.r[14], 0x2Cu);
  EXPECT_EQ(gba_cpu.cpsr, 0x12u) << "flags cleared, ARM state, IRQ mode";
  // The handler is ARM code, so the entry must have switched the execute pointer too. The slice
  // runs the handler and the stub, and the saved status brings back THUMB state with Z and C.
  gba_cpu.execute(12);
  expect_thumb_at(0x08000100);
  EXPECT_EQ(gba_cpu.cpsr, cpsr);
  EXPECT_EQ(gba_cpu.outside_gate, 1u);
  EXPECT_EQ(gba_cpu.r[13], 0x03007F00u);
}

TEST_F(GsfCore, ThumbToneMatchesTheArmTone) {
  REQUIRE_ASSEMBLER();
  const Bytes arm = tone_image();
  // The engine starts programs in ARM state, so two ARM instructions come first: the PC reads
  // 0x08000008, plus 1 gives 0x08000009, and the BX enters THUMB directly behind itself. The base
  // in r0 is moved by additions because a THUMB byte store reaches only 31 bytes from its base.
  Bytes thumb = assemble(R"(
    add r0, pc, #1
    bx r0
    .thumb
    ldr r0, =0x04000000
    mov r1, #0x80
    add r0, #0x84
    strb r1, [r0]
    sub r0, #0x84
    ldr r1, =0x1177
    add r0, #0x80
    strh r1, [r0]
    mov r1, #2
    strh r1, [r0, #2]
    sub r0, #0x80
    add r0, #0x62
    mov r1, #0x80
    strb r1, [r0]
    ldr r2, =0x08100000
    ldrb r1, [r2]
    strb r1, [r0, #1]
    ldr r2, =0x08000100
    ldr r1, [r2]
    strh r1, [r0, #2]
    ldr r2, =0x02000000
  wait:
    swi 5
    ldr r3, [r2]
    add r3, #1
    str r3, [r2]
    b wait
    .ltorg
    .org 0x100
    .word 0x8400
  )", kRom);
  // Padded to the size of the ARM image, with the envelope byte at the same place, so the two
  // programs read the same tone data.
  thumb.resize(arm.size());
  thumb[0x100000] = 0xF0;
  ASSERT_TRUE(start(file("arm.gsf", gsf_container(gsf_program(arm, kRom)))));
  const std::vector<int16_t> a = render(60);
  qz_unload();
  ASSERT_TRUE(start(file("thumb.gsf", gsf_container(gsf_program(thumb, kRom)))));
  const std::vector<int16_t> t = render(60);
  // One wait per rendered frame, which shows that the THUMB loop is woken just as often as the ARM
  // one.
  EXPECT_EQ(peek32(0x02000000), 60u);
  EXPECT_TRUE(a == t) << "the same samples";
  // Two silent recordings would be equal too, so the comparison above counts only together with
  // this check.
  EXPECT_FALSE(qztest::is_silent(t));
}

// ======================================================================================
// Hostile programs
// ======================================================================================

// Random code in ARM and THUMB state with registers pointing into every area (I/O
// included, so DMA, timers and sound registers get random writes): every program ends its
// frames in bounded time without touching memory outside the regions. QZ_GSF_PROGRAMS
// raises the number of programs for a longer hunt.
TEST(GsfHostile, RandomProgramsEndInBoundedTime) {
  const char *env = std::getenv("QZ_GSF_PROGRAMS");
  const int programs = env ? std::atoi(env) : 48;
  // A fixed seed, so a failure comes back with the same program on the next run. It must not be 0:
  // the shift-and-XOR steps below would then yield 0 for ever.
  uint32_t seed = 0x12345678;
  auto rnd = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  static const uint32_t kAreas[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                    0x07, 0x08, 0x09, 0x0E, 0x0F, 0xFF};
  Machine m;
  for (int p = 0; p < programs; ++p) {
    Bytes rom(4096);
    for (uint8_t &b : rom) b = uint8_t(rnd());
    m.rom(rom);
    // r15 is left out, since the fetch address is set through next_pc and not through the
    // register.
    for (int i = 0; i < 15; ++i) {
      const uint32_t area = kAreas[rnd() % (sizeof kAreas / sizeof kAreas[0])];
      // The offset stays below 0x400, which keeps pointers into area 0x04 on the I/O registers,
      // where stray writes have the most effect.
      gba_cpu.r[i] = (area << 24) | (rnd() & 0x3FF);
    }
    // Interrupts are enabled for the low eight sources, so the random program is also entered from
    // outside at its random handler.
    gba_io[0x208] = 1;
    gba_io[0x200] = 0xFF;
    // The handler address is even and lies within the 4096 bytes of the program, so an interrupt
    // goes on with random code and not with an empty area.
    gba_write32(0x03007FFC, 0x08000000 | (rnd() & 0xFFE));
    // Odd-numbered programs start in THUMB state at a random halfword, even-numbered ones in ARM
    // state.
    if (p & 1) enter_thumb(0x08000000 | (rnd() & 0xFFE));
    for (int f = 0; f < 2; ++f) gba_run_frame();
    // The output is set for each program before mixing, as the previous buffer is gone at the end
    // of its turn. Nothing is compared: mixing has to cope with whatever the sound registers hold
    // by now, and the test passes by coming to its end.
    std::vector<int16_t> out(735 * 2);
    gba_sound_set_output(out.data());
    gba_sound_mix(0, 735);
  }
}
