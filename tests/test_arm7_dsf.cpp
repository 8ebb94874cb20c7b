// The Dreamcast ARM7 on the real sound board: programs assembled at test time (ARMv3),
// checked by registers, flags, memory and cycles.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "arm7_selftest.h"
#include "cpu/arm7_dsf/arm7.h"
#include "eng_dsf/dsf_board.h"

namespace {

dsfarm7_context &cpu = dsfarm7_state;
constexpr uint32_t kCode = 0x10000;

// Assembles ARM source with the cross assembler; empty when it is missing.
std::vector<uint8_t> assemble(const std::string &source) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto found = cache.find(source);
  if (found != cache.end()) return found->second;
  char dir[] = "/tmp/qz_arm7_XXXXXX";
  std::vector<uint8_t> out;
  if (!mkdtemp(dir)) return out;
  const std::string base = dir;
  if (FILE *f = fopen((base + "/a.s").c_str(), "w")) {
    fprintf(f, ".text\n.arm\n%s\n", source.c_str());
    fclose(f);
  }
  const std::string cmd = "arm-none-eabi-as -march=armv3 -o " + base + "/a.o " + base + "/a.s 2>" + base +
                          "/err && arm-none-eabi-objcopy -O binary " + base + "/a.o " + base + "/a.bin";
  if (system(cmd.c_str()) == 0) {
    if (FILE *f = fopen((base + "/a.bin").c_str(), "rb")) {
      int c;
      while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
      fclose(f);
    }
  } else if (FILE *f = fopen((base + "/err").c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) fprintf(stderr, "as: %s", line);
    fclose(f);
  }
  system(("rm -rf " + base).c_str());
  cache[source] = out;
  return out;
}

bool have_assembler() { return system("arm-none-eabi-as --version >/dev/null 2>&1") == 0; }

uint32_t ram32(uint32_t a) {
  return uint32_t(dsf_sound_ram[a]) | uint32_t(dsf_sound_ram[a + 1]) << 8 | uint32_t(dsf_sound_ram[a + 2]) << 16 |
         uint32_t(dsf_sound_ram[a + 3]) << 24;
}
void put32(uint32_t a, uint32_t v) {
  for (int i = 0; i < 4; i++) dsf_sound_ram[a + i] = uint8_t(v >> (8 * i));
}
void put_words(uint32_t a, const std::vector<uint32_t> &w) {
  for (size_t i = 0; i < w.size(); i++) put32(a + uint32_t(4 * i), w[i]);
}
void put_bytes(uint32_t a, const std::vector<uint8_t> &b) { memcpy(dsf_sound_ram + a, b.data(), b.size()); }

// A fresh RAM and a CPU with every register, bank and area cleared.
class Arm7 : public ::testing::Test {
 protected:
  void SetUp() override {
    dsf_sound_ram = static_cast<uint8_t *>(calloc(kDsfRamSize, 1));
    ASSERT_NE(dsf_sound_ram, nullptr);
    cpu = dsfarm7_context{};
    dsfarm7_reset();
  }
  void TearDown() override {
    free(dsf_sound_ram);
    dsf_sound_ram = nullptr;
  }
  // Steps from kCode until r15 leaves [kCode, kCode + size) or `limit` steps; the cycles.
  int run_code(uint32_t size, int limit = 64) {
    int cycles = 0;
    cpu.r[15] = kCode;
    for (int i = 0; i < limit && cpu.r[15] >= kCode && cpu.r[15] < kCode + size; i++) cycles += dsfarm7_step();
    return cycles;
  }
};

// Register ids of the table beyond r0-r15: the status words and the banked r13/r14.
enum : int { kCpsr = 16, kSpsr, kUsrR13, kUsrR14, kSvcR13 = kUsrR13 + 6 };
uint32_t &reg(int id) {
  if (id < 16) return cpu.r[id];
  if (id == kCpsr) return cpu.cpsr;
  if (id == kSpsr) return cpu.spsr;
  dsfarm7_bank &b = cpu.bank[(id - kUsrR13) / 2];
  return (id - kUsrR13) % 2 ? b.r14 : b.r13;
}
const char *reg_name(int id) {
  static const char *names[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5",  "r6",   "r7",   "r8",  "r9",
                                "r10", "r11", "r12", "r13", "r14", "r15", "CPSR", "SPSR", "usr r13", "usr r14",
                                "fiq r13", "fiq r14", "irq r13", "irq r14", "svc r13", "svc r14"};
  return names[id];
}

struct Edge {
  const char *name;
  const char *source;  // placed at kCode
  uint32_t cpsr, spsr;
  std::vector<std::pair<int, uint32_t>> in, out;
  std::vector<std::pair<uint32_t, uint32_t>> mem_in, mem_out;
  int cycles;
};

const std::vector<Edge> &edges() {
  static const std::vector<Edge> table = {
      {"LDR from an unaligned address rotates the word", "ldr r0, [r1]", 0x13, 0, {{1, 0x1002}},
       {{0, 0x33441122}}, {{0x1000, 0x11223344}}, {}, 5},
      {"LDRB zero-extends", "ldrb r0, [r1]", 0x13, 0, {{1, 0x1003}}, {{0, 0x80}}, {{0x1000, 0x80112233}}, {}, 5},
      {"STR to an unaligned address writes the aligned word", "str r0, [r1]", 0x13, 0,
       {{0, 0xCAFEBABE}, {1, 0x2003}}, {}, {{0x2004, 0x77}}, {{0x2000, 0xCAFEBABE}, {0x2004, 0x77}}, 4},
      {"STR reads Rd before the writeback", "str r1, [r1, #4]!", 0x13, 0, {{1, 0x2000}}, {{1, 0x2004}}, {},
       {{0x2004, 0x2000}}, 4},
      {"post-index always writes back", "ldr r0, [r1], #4", 0x13, 0, {{1, 0x1000}}, {{0, 0x99}, {1, 0x1004}},
       {{0x1000, 0x99}}, {}, 5},
      {"post-index with W set writes back once", "ldrt r0, [r1], #-4", 0x13, 0, {{1, 0x1000}},
       {{0, 0x99}, {1, 0xFFC}}, {{0x1000, 0x99}}, {}, 5},
      {"pre-index without W keeps the base", "ldr r0, [r1, #-4]", 0x13, 0, {{1, 0x1004}},
       {{0, 0x98}, {1, 0x1004}}, {{0x1000, 0x98}}, {}, 5},
      {"a load into the base replaces the written-back base", "ldr r1, [r1], #4", 0x13, 0, {{1, 0x1000}},
       {{1, 0x4321}}, {{0x1000, 0x4321}}, {}, 5},
      {"a register offset shifted by an immediate", "ldr r0, [r1, r2, lsl #2]", 0x13, 0, {{1, 0x1000}, {2, 3}},
       {{0, 0x1234}}, {{0x100C, 0x1234}}, {}, 5},
      {"STMIA r0!, {r0, r1} stores the old r0", "stmia r0!, {r0, r1}", 0x13, 0, {{0, 0x2000}, {1, 5}},
       {{0, 0x2008}}, {}, {{0x2000, 0x2000}, {0x2004, 5}}, 6},
      {"STMIA r1!, {r0, r1} stores the updated r1", "stmia r1!, {r0, r1}", 0x13, 0, {{0, 7}, {1, 0x2000}},
       {{1, 0x2008}}, {}, {{0x2000, 7}, {0x2004, 0x2008}}, 6},
      {"STMDB writes below the base", "stmdb r0!, {r1, r2}", 0x13, 0, {{0, 0x2008}, {1, 11}, {2, 22}},
       {{0, 0x2000}}, {}, {{0x2000, 11}, {0x2004, 22}}, 6},
      {"STMIB starts above the base", "stmib r0, {r1-r4}", 0x13, 0, {{0, 0x2000}, {1, 1}, {4, 4}},
       {{0, 0x2000}}, {}, {{0x2004, 1}, {0x2010, 4}}, 10},
      {"LDMDA ends at the base", "ldmda r0, {r1, r2}", 0x13, 0, {{0, 0x2004}}, {{1, 0x10}, {2, 0x20}},
       {{0x2000, 0x10}, {0x2004, 0x20}}, {}, 7},
      {"LDMIA r0!, {r0, r1}: the loaded r0 wins", "ldmia r0!, {r0, r1}", 0x13, 0, {{0, 0x2000}},
       {{0, 0xAAAA}, {1, 0xBBBB}}, {{0x2000, 0xAAAA}, {0x2004, 0xBBBB}}, {}, 7},
      {"LDM from an unaligned base rotates each word", "ldmia r0, {r1, r2}", 0x13, 0, {{0, 0x1002}},
       {{1, 0x33441122}, {2, 0x77885566}}, {{0x1000, 0x11223344}, {0x1004, 0x55667788}}, {}, 7},
      {"LDMFD r13!, {r0, pc}^ jumps and restores the CPSR", "ldmfd r13!, {r0, pc}^", 0x13, 0x2000001F,
       {{13, 0x3000}}, {{0, 0x55}, {15, 0x4000}, {kCpsr, 0x2000001F}, {kSvcR13, 0x3008}},
       {{0x3000, 0x55}, {0x3004, 0x4000}}, {}, 7},
      {"LDM ^ without pc loads the user r13 and r14", "ldmia r0, {r13, r14}^", 0x13, 0,
       {{0, 0x3000}, {13, 0x111}, {14, 0x222}},
       {{13, 0x111}, {14, 0x222}, {kUsrR13, 0xA13}, {kUsrR14, 0xA14}, {kCpsr, 0x13}},
       {{0x3000, 0xA13}, {0x3004, 0xA14}}, {}, 7},
      {"STM ^ stores the user r13 and r14", "stmia r0, {r13, r14}^", 0x13, 0,
       {{0, 0x3000}, {13, 1}, {14, 2}, {kUsrR13, 0x5151}, {kUsrR14, 0x5252}}, {{13, 1}, {14, 2}, {kCpsr, 0x13}}, {},
       {{0x3000, 0x5151}, {0x3004, 0x5252}}, 6},
      {"STM of pc stores its address + 12", "stmia r1, {pc}", 0x13, 0, {{1, 0x2000}}, {}, {},
       {{0x2000, kCode + 12}}, 4},
      {"STR of pc stores its address + 12", "str pc, [r1]", 0x13, 0, {{1, 0x2000}}, {}, {}, {{0x2000, kCode + 12}},
       4},
      {"LDM with pc as base reads it unadjusted", ".word 0xE89F0001  @ ldmia pc, {r0}\n.word 0x0000ABCD", 0x13, 0, {},
       {{0, 0x0000ABCD}}, {}, {}, 7},
      {"MOV r0, pc reads its address + 8", "mov r0, pc", 0x13, 0, {}, {{0, kCode + 8}}, {}, {}, 2},
      {"pc as Rn with a register shift reads + 12", ".word 0xE08F0211  @ add r0, pc, r1, lsl r2", 0x13, 0,
       {{1, 0x100}, {2, 0}}, {{0, kCode + 12 + 0x100}}, {}, {}, 3},
      {"pc as Rm with a register shift reads + 12", ".word 0xE1A0021F  @ mov r0, pc, lsl r2", 0x13, 0, {{2, 0}},
       {{0, kCode + 12}}, {}, {}, 3},
      {"MUL reads pc unadjusted", ".word 0xE000019F  @ mul r0, pc, r1", 0x13, 0, {{1, 1}}, {{0, kCode + 4}}, {},
       {}, 4},
      {"MOVS pc, lr restores the CPSR from the SPSR", "movs pc, lr", 0x13, 0x80000010, {{14, 0x4000}},
       {{15, 0x4000}, {kCpsr, 0x80000010}}, {}, {}, 6},
      {"MOV pc, lr is a plain jump", "mov pc, lr", 0x13, 0x80000010, {{14, 0x4000}},
       {{15, 0x4000}, {kCpsr, 0x13}}, {}, {}, 2},
      {"MOVS pc with a register shift costs 7", ".word 0xE1B0F21E  @ movs pc, lr, lsl r2", 0x13, 0x1F,
       {{14, 0x4000}, {2, 0}}, {{15, 0x4000}, {kCpsr, 0x1F}}, {}, {}, 7},
      {"ANDS with a rotated immediate keeps C set", "ands r0, r1, #0xFF000000", 0x20000013, 0,
       {{1, 0x12345678}}, {{0, 0x12000000}, {kCpsr, 0x20000013}}, {}, {}, 2},
      {"ANDS with a rotated immediate keeps C clear", "ands r0, r1, #0xFF000000", 0x13, 0, {{1, 0xF0000000}},
       {{0, 0xF0000000}, {kCpsr, 0x80000013}}, {}, {}, 2},
      {"MOVS r0, r0, LSR #32 (LSR #0): 0 and C = bit 31", "movs r0, r0, lsr #32", 0x13, 0,
       {{0, 0x80000001}}, {{0, 0}, {kCpsr, 0x60000013}}, {}, {}, 2},
      {"MOVS r0, r0, ASR #32 (ASR #0): the sign", "movs r0, r0, asr #32", 0x13, 0, {{0, 0x80000000}},
       {{0, 0xFFFFFFFF}, {kCpsr, 0xA0000013}}, {}, {}, 2},
      {"MOVS r0, r0, RRX (ROR #0)", "movs r0, r0, rrx", 0x20000013, 0, {{0, 3}},
       {{0, 0x80000001}, {kCpsr, 0xA0000013}}, {}, {}, 2},
      {"MOVS r0, r1, LSL r2 with r2 = 32", "movs r0, r1, lsl r2", 0x13, 0, {{1, 1}, {2, 32}},
       {{0, 0}, {kCpsr, 0x60000013}}, {}, {}, 3},
      {"MOVS r0, r1, LSL r2 with r2 = 33", "movs r0, r1, lsl r2", 0x20000013, 0, {{1, 1}, {2, 33}},
       {{0, 0}, {kCpsr, 0x40000013}}, {}, {}, 3},
      {"MOVS r0, r1, LSL r2 with r2 = 0 keeps C", "movs r0, r1, lsl r2", 0x20000013, 0,
       {{1, 0x80000000}, {2, 0x100}}, {{0, 0x80000000}, {kCpsr, 0xA0000013}}, {}, {}, 3},
      {"MSR CPSR_c in user mode changes nothing", "msr cpsr_c, #0xD3", 0x10, 0, {}, {{kCpsr, 0x10}}, {}, {}, 2},
      {"MSR CPSR_f sets NZCV and clears bits 24-27", "msr cpsr_f, #0xF0000000", 0x0F000010, 0, {},
       {{kCpsr, 0xF0000010}}, {}, {}, 2},
      {"MSR CPSR sets bit 4 of the result", "msr cpsr_c, r0", 0x13, 0, {{0, 0xC3}}, {{kCpsr, 0xD3}}, {}, {}, 2},
      {"MSR SPSR writes its fields and bit 4", "msr spsr_fc, r0", 0x13, 0, {{0, 0xF00000C1}},
       {{kSpsr, 0xF00000D1}}, {}, {}, 2},
      {"MSR SPSR in user mode only sets bit 4", "msr spsr_fc, r0", 0x10, 0, {{0, 0xF00000C1}}, {{kSpsr, 0x10}},
       {}, {}, 2},
      {"MRS reads the CPSR and the SPSR", "mrs r0, cpsr\nmrs r1, spsr", 0xA0000013, 0x1F, {},
       {{0, 0xA0000013}, {1, 0x1F}}, {}, {}, 4},
      {"MLAS sets N and Z and keeps C and V", "mlas r0, r1, r2, r3", 0x30000013, 0, {{1, 2}, {2, 3}, {3, 0xFFFFFFFA}},
       {{0, 0}, {kCpsr, 0x70000013}}, {}, {}, 4},
      {"SWPB exchanges one byte", "swpb r0, r1, [r2]", 0x13, 0, {{1, 0x1AB}, {2, 0x2001}}, {{0, 0x22}},
       {{0x2000, 0x44332211}}, {{0x2000, 0x4433AB11}}, 6},
      {"SWP with Rd = Rm rotates the read and writes the aligned word", "swp r0, r0, [r2]", 0x13, 0,
       {{0, 0xDEADBEEF}, {2, 0x2002}}, {{0, 0x22114433}}, {{0x2000, 0x44332211}}, {{0x2000, 0xDEADBEEF}}, 6},
      {"SWIEQ with Z set enters supervisor mode at 8", "swieq #0x12", 0x40000030, 0, {},
       {{15, 8}, {14, kCode + 4}, {kCpsr, 0x400000B3}, {kSpsr, 0x40000030}}, {}, {}, 2},
      {"SWINE with Z set does nothing", "swine #0", 0x40000010, 0, {}, {{15, kCode + 4}, {kCpsr, 0x40000010}}, {},
       {}, 2},
      {"the undefined encoding (I and bit 4) enters undefined mode at 4", ".word 0xE7F000F0", 0x53, 0, {},
       {{15, 4}, {14, kCode + 4}, {kCpsr, 0xDB}, {kSpsr, 0x53}}, {}, {}, 2},
      {"coprocessor transfers and operations do nothing",
       "mrc p15, 0, r0, c1, c0, 0\nldc p1, c0, [r1]\ncdp p1, 0, c0, c0, c0, 0", 0x13, 0, {{0, 0x77}, {1, 0x2000}},
       {{0, 0x77}, {1, 0x2000}}, {}, {}, 6},
      {"condition NV never executes", ".word 0xF3A00001  @ mov r0, #1 with NV", 0x13, 0, {{0, 5}}, {{0, 5}}, {},
       {}, 2},
      {"a branch not taken costs 2", "bne 1f\nmov r0, #1\n1: mov r1, #2", 0x40000013, 0, {}, {{0, 1}, {1, 2}},
       {}, {}, 6},
      {"a branch taken costs 6", "bne 1f\nmov r0, #1\n1: mov r1, #2", 0x13, 0, {}, {{0, 0}, {1, 2}}, {}, {}, 8},
      {"BL sets r14 to the next instruction", "bl 1f\nmov r0, #1\n1:", 0x13, 0, {}, {{14, kCode + 4}, {0, 0}}, {},
       {}, 6},
  };
  return table;
}

TEST_F(Arm7, EdgeCasesGiveTheirRegistersFlagsMemoryAndCycles) {
  if (!have_assembler()) GTEST_SKIP() << "arm-none-eabi-as is not installed";
  for (const Edge &e : edges()) {
    SCOPED_TRACE(e.name);
    const std::vector<uint8_t> code = assemble(e.source);
    ASSERT_FALSE(code.empty());
    memset(dsf_sound_ram, 0, 0x20000);
    cpu = dsfarm7_context{};
    cpu.cpsr = e.cpsr;
    cpu.spsr = e.spsr;
    for (auto &p : e.in) reg(p.first) = p.second;
    for (auto &m : e.mem_in) put32(m.first, m.second);
    put_bytes(kCode, code);
    EXPECT_EQ(run_code(uint32_t(code.size())), e.cycles);
    for (auto &p : e.out) EXPECT_EQ(reg(p.first), p.second) << reg_name(p.first);
    for (auto &m : e.mem_out) EXPECT_EQ(ram32(m.first), m.second) << std::hex << "at 0x" << m.first;
  }
}

// ---- data processing against the model ------------------------------------------------
// Every opcode, with and without S, in every operand form: rotated immediates, the four
// shifts by every immediate amount and by every register amount 0-255. Operands and flags
// come from a fixed-seed sequence mixed with edge values.
TEST_F(Arm7, DataProcessingMatchesTheModel) {
  using namespace arm7_model;
  static const uint32_t edge_values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000001, 0x55555555};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) | (seed << 16); };
  int failures = 0;
  auto check = [&](uint32_t opc, bool s, uint32_t op2_field, int kind, uint32_t type, uint32_t amount) {
    const uint32_t pick = next();
    const uint32_t a = pick & 1 ? next() : edge_values[(pick >> 1) % 7];
    const uint32_t b = pick & 16 ? next() : edge_values[(pick >> 5) % 7];
    const uint32_t flags = next() & 0xF0000000u;
    const uint32_t rs = amount | (kind == 2 ? next() & 0xFFFFFF00u : 0);
    const uint32_t op = data_processing(opc, s, 4, 1, op2_field);
    cpu.r[1] = a;
    cpu.r[2] = b;
    cpu.r[3] = rs;
    cpu.r[4] = 0xDEAD0004;
    cpu.cpsr = flags | 0x13;
    put32(kCode, op);
    cpu.r[15] = kCode;
    const int cycles = dsfarm7_step();
    uint32_t operand2, carry = (flags >> 29) & 1;
    if (kind == 0) {
      operand2 = rotated_immediate(op & 0xFF, (op >> 8) & 15);
    } else {
      const Shifted sh = shift(type, b, amount, kind == 2, carry);
      operand2 = sh.value;
      carry = sh.carry;
    }
    const Outcome want = alu(opc, a, operand2, carry, flags >> 28, s);
    const uint32_t want_rd = writes_result(opc) ? want.value : 0xDEAD0004;
    const int want_cycles = kind == 2 ? 3 : 2;
    if (cpu.r[4] != want_rd || cpu.cpsr != ((want.nzcv << 28) | 0x13) || cycles != want_cycles) {
      if (++failures <= 10)
        ADD_FAILURE() << std::hex << "op " << op << " a " << a << " b " << b << " rs " << rs << " flags " << flags
                      << ": rd " << cpu.r[4] << " want " << want_rd << ", cpsr " << cpu.cpsr << " want "
                      << ((want.nzcv << 28) | 0x13) << std::dec << ", cycles " << cycles;
    }
  };
  for (uint32_t opc = 0; opc < 16; opc++)
    for (int s = writes_result(opc) ? 0 : 1; s < 2; s++) {
      for (uint32_t rot = 0; rot < 16; rot++)
        for (int k = 0; k < 4; k++) check(opc, s, op2_immediate(next() & 0xFF, rot), 0, 0, 0);
      for (uint32_t type = 0; type < 4; type++) {
        for (uint32_t amount = 0; amount < 32; amount++)
          for (int k = 0; k < 4; k++) check(opc, s, op2_shift_immediate(2, type, amount), 1, type, amount);
        for (uint32_t amount = 0; amount < 256; amount++)
          for (int k = 0; k < 2; k++) check(opc, s, op2_shift_register(2, type, 3), 2, type, amount);
      }
    }
  EXPECT_EQ(failures, 0);
}

// The model's arithmetic flags against the bit-31 carry and overflow formulas.
TEST(Arm7Model, ArithmeticFlagsFollowTheBit31Formulas) {
  uint32_t seed = 99;
  for (int i = 0; i < 20000; i++) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t x = seed ^ (seed << 13), y = (seed >> 7) * 2654435761u, cin = i & 1, nzcv = cin << 1;
    for (uint32_t opc : {4u, 5u, 2u, 6u}) {
      const bool add = opc == 4 || opc == 5;
      const arm7_model::Outcome o = arm7_model::alu(opc, x, y, 0, nzcv, true);
      const uint32_t a = x >> 31, b = y >> 31, r = o.value >> 31, na = a ^ 1, nb = b ^ 1, nr = r ^ 1;
      const uint32_t c = add ? (a & b) | (a & nr) | (b & nr) : (a & nb) | (a & nr) | (nb & nr);
      const uint32_t v = add ? (a & b & nr) | (na & nb & r) : (a & nb & nr) | (na & b & r);
      ASSERT_EQ((o.nzcv >> 1) & 1, c) << opc;
      ASSERT_EQ(o.nzcv & 1, v) << opc;
    }
  }
}

// ---- the self-test program -------------------------------------------------------------
constexpr uint32_t kPass = 0x8000, kFail = 0x8100;

void load_selftest(const std::vector<arm7_selftest::Case> &list) {
  put_words(0, arm7_selftest::program(0, kPass, kFail, list));
  put32(kPass, 0xEAFFFFFE);  // b .
  put32(kFail, 0xEAFFFFFE);
}

TEST_F(Arm7, SelfTestProgramPassesOnEveryCase) {
  const auto list = arm7_selftest::cases();
  EXPECT_GE(list.size(), 440u);
  load_selftest(list);
  for (int slice = 0; slice < 2000 && cpu.r[15] != kPass && cpu.r[15] != kFail; slice++) dsfarm7_run(187);
  EXPECT_EQ(cpu.r[15], kPass) << "first failing case " << cpu.r[9];
}

TEST_F(Arm7, SelfTestProgramStopsAtAWrongExpectation) {
  auto list = arm7_selftest::cases();
  list[300].expect_flags ^= 0x20000000u;  // a C the CPU will not give
  load_selftest(list);
  for (int slice = 0; slice < 2000 && cpu.r[15] != kPass && cpu.r[15] != kFail; slice++) dsfarm7_run(187);
  EXPECT_EQ(cpu.r[15], kFail);
  EXPECT_EQ(cpu.r[9], 300u);
}

// ---- modes and banking ------------------------------------------------------------------
TEST_F(Arm7, ModeSwitchesKeepEachBankApart) {
  dsfarm7_set_cpsr(0x13);
  cpu.r[13] = 0x5013;
  cpu.r[14] = 0x5014;
  cpu.spsr = 0x51;
  dsfarm7_set_cpsr(0x12);  // IRQ
  EXPECT_EQ(cpu.r[13], 0u);
  cpu.r[13] = 0x1213;
  cpu.r[14] = 0x1214;
  dsfarm7_set_cpsr(0x13);
  EXPECT_EQ(cpu.r[13], 0x5013u);
  EXPECT_EQ(cpu.r[14], 0x5014u);
  EXPECT_EQ(cpu.spsr, 0x51u);
  dsfarm7_set_cpsr(0x12);
  EXPECT_EQ(cpu.r[13], 0x1213u);
  EXPECT_EQ(cpu.r[14], 0x1214u);

  // User and system share one bank.
  dsfarm7_set_cpsr(0x10);
  cpu.r[13] = 0x1013;
  dsfarm7_set_cpsr(0x1F);
  EXPECT_EQ(cpu.r[13], 0x1013u);

  // FIQ's own r8-r12; leaving restores the others.
  for (int i = 8; i <= 12; i++) cpu.r[i] = 0x800 + i;
  dsfarm7_set_cpsr(0x11);
  for (int i = 8; i <= 12; i++) {
    EXPECT_EQ(cpu.r[i], 0u);
    cpu.r[i] = 0xF00 + i;
  }
  dsfarm7_set_cpsr(0x13);
  for (int i = 8; i <= 12; i++) EXPECT_EQ(cpu.r[i], 0x800u + i);
  dsfarm7_set_cpsr(0x11);
  for (int i = 8; i <= 12; i++) EXPECT_EQ(cpu.r[i], 0xF00u + i);

  // A mode without a bank moves nothing; the next banked mode loads its own bank.
  dsfarm7_set_cpsr(0x13);
  dsfarm7_set_cpsr(0x15);
  EXPECT_EQ(cpu.r[13], 0x5013u);
  EXPECT_EQ(cpu.spsr, 0x51u);
  cpu.r[13] = 0x1515;
  dsfarm7_set_cpsr(0x12);
  EXPECT_EQ(cpu.r[13], 0x1213u);
  dsfarm7_set_cpsr(0x13);
  EXPECT_EQ(cpu.r[13], 0x5013u);  // the supervisor bank was saved on the way out, not 0x1515
}

TEST_F(Arm7, MsrSwitchesModesInAProgram) {
  if (!have_assembler()) GTEST_SKIP() << "arm-none-eabi-as is not installed";
  const auto code = assemble(
      "mov r13, #0x100\n mov r14, #0x104\n msr cpsr_c, #0xD2\n mov r13, #0x200\n mov r14, #0x204\n"
      " msr cpsr_c, #0xD3\n mov r0, r13\n mov r1, r14\n msr cpsr_c, #0xD2\n mov r2, r13\n mov r3, r14\n");
  put_bytes(kCode, code);
  run_code(uint32_t(code.size()));
  EXPECT_EQ(cpu.r[0], 0x100u);
  EXPECT_EQ(cpu.r[1], 0x104u);
  EXPECT_EQ(cpu.r[2], 0x200u);
  EXPECT_EQ(cpu.r[3], 0x204u);
  EXPECT_EQ(cpu.cpsr, 0xD2u);
}

TEST_F(Arm7, ResetKeepsTheRegisters) {
  for (int i = 0; i < 15; i++) cpu.r[i] = 0x100 + i;
  cpu.r[15] = 0x4444;
  cpu.spsr = 0x1F;
  cpu.check = 3;
  dsfarm7_set_fiq(1);
  dsfarm7_reset();
  for (int i = 0; i < 15; i++) EXPECT_EQ(cpu.r[i], 0x100u + i);
  EXPECT_EQ(cpu.r[15], 0u);
  EXPECT_EQ(cpu.cpsr, 0xD3u);
  EXPECT_EQ(cpu.spsr, 0x1Fu);
  EXPECT_EQ(cpu.fiq_line, 0u);
  EXPECT_EQ(cpu.check, 0u);
}

// ---- the run loop and the FIQ ------------------------------------------------------------
// Main code at 0x100 counts in r0 forever; the FIQ handler at 0x1C counts in r8 (its own)
// and returns with SUBS pc, lr, #4.
class Arm7Fiq : public Arm7 {
 protected:
  void SetUp() override {
    Arm7::SetUp();
    put_words(0x100, {0xE2800001, 0xEAFFFFFD});  // loop: add r0, r0, #1; b loop
    put_words(0x1C, {0xE2888001, 0xE25EF004});   // add r8, r8, #1; subs pc, lr, #4
    cpu.cpsr = 0x13;                             // supervisor, I and F clear
    cpu.r[15] = 0x100;
  }
};

TEST_F(Arm7Fiq, LineRaisedBetweenSlicesIsTakenFirst) {
  dsfarm7_run(8);  // add, b: 8 cycles, back at 0x100
  EXPECT_EQ(cpu.r[0], 1u);
  dsf_aica_irq(1);
  EXPECT_EQ(dsfarm7_run(1), 2);  // the entry is free; then the handler's first instruction
  EXPECT_EQ(cpu.cpsr, 0xD1u);
  EXPECT_EQ(cpu.spsr, 0x13u);
  EXPECT_EQ(cpu.r[14], 0x104u);  // the next instruction's address + 4
  EXPECT_EQ(cpu.r[15], 0x20u);
  EXPECT_EQ(cpu.r[0], 1u);
  EXPECT_EQ(cpu.r[8], 1u);
}

TEST_F(Arm7Fiq, HandlerIsTakenAgainWhileTheLineStaysHigh) {
  dsf_aica_irq(1);
  // add (2) + subs pc (6) per round; the restored CPSR with the line high re-enters at once.
  EXPECT_EQ(dsfarm7_run(187), 192);
  EXPECT_EQ(cpu.r[0], 0u);
  EXPECT_EQ(cpu.cpsr, 0x13u);  // the slice ended right after a return
  EXPECT_EQ(cpu.fiq_r8_12[0], 24u);
  dsf_aica_irq(0);
  dsfarm7_run(187);
  EXPECT_EQ(cpu.cpsr, 0x13u);
  EXPECT_GT(cpu.r[0], 0u);
  EXPECT_EQ(cpu.fiq_r8_12[0], 24u);
}

TEST_F(Arm7Fiq, MaskedLineIsTakenRightAfterTheWriteThatUnmasksIt) {
  put_words(0x100, {0xE2800001, 0xE2800001, 0xE321F013, 0xE2800001, 0xEAFFFFFB});
  // add; add; msr cpsr_c, #0x13; add; b loop (back to the first add)
  cpu.cpsr = 0x53;  // F set
  dsf_aica_irq(1);
  dsfarm7_run(4);
  EXPECT_EQ(cpu.r[0], 2u);  // masked: the adds ran
  EXPECT_EQ(cpu.cpsr, 0x53u);
  // The MSR clears F and requests a check: the FIQ is taken before the next add, and the
  // handler's first instruction completes the slice.
  EXPECT_EQ(dsfarm7_run(3), 4);
  EXPECT_EQ(cpu.cpsr, 0xD1u);
  EXPECT_EQ(cpu.r[15], 0x20u);
  EXPECT_EQ(cpu.r[14], 0x10Cu + 4);
  EXPECT_EQ(cpu.r[0], 2u);
}

TEST_F(Arm7Fiq, RiseDuringAnInstructionRequestsACheck) {
  dsfarm7_step();
  EXPECT_EQ(cpu.check, 0u);
  dsfarm7_set_fiq(1);
  EXPECT_EQ(cpu.check, kDsfArm7CheckFiq);
  cpu.check = 0;
  dsfarm7_set_fiq(1);  // staying high asks nothing new
  EXPECT_EQ(cpu.check, 0u);
  dsfarm7_set_cpsr(0x53);  // a status write with the line high does, whatever F is
  EXPECT_EQ(cpu.check, kDsfArm7CheckFiq);
}

TEST_F(Arm7Fiq, BudgetsAndOverrun) {
  // 92 two-cycle instructions reach 184, then a 6-cycle branch to itself.
  std::vector<uint32_t> code(92, 0xE1A00000);  // mov r0, r0
  code.push_back(0xEAFFFFFE);                   // b .
  put_words(0x100, code);
  EXPECT_EQ(dsfarm7_run(187), 190);
  EXPECT_EQ(dsfarm7_run(187), 192);  // the overrun is not taken off the next slice
  const dsfarm7_context before = cpu;
  dsf_aica_irq(1);
  EXPECT_EQ(dsfarm7_run(0), 0);  // before the line is looked at
  EXPECT_EQ(dsfarm7_run(-5), 0);
  EXPECT_EQ(cpu.cpsr, before.cpsr);
  EXPECT_EQ(cpu.r[15], before.r[15]);
}

TEST_F(Arm7Fiq, BranchToItselfFillsTheSliceAndWaitsForTheLine) {
  put32(0x100, 0xEAFFFFFE);  // b .
  put32(0x104, 0xE3A00001);  // mov r0, #1 (never reached)
  EXPECT_EQ(dsfarm7_run(187), 192);
  EXPECT_EQ(dsfarm7_run(1), 6);
  EXPECT_EQ(cpu.r[15], 0x100u);
  EXPECT_EQ(cpu.opcode, 0xEAFFFFFEu);
  EXPECT_EQ(cpu.r[0], 0u);
  dsf_aica_irq(1);
  EXPECT_EQ(dsfarm7_run(187), 192);  // the handler's rounds, re-entered while the line is high
  EXPECT_EQ(cpu.bank[kDsfArm7FiqBank].r14, 0x104u);
  EXPECT_EQ(cpu.fiq_r8_12[0], 24u);
  // A conditional branch to itself that fails falls through.
  cpu = dsfarm7_context{};
  cpu.cpsr = 0xD3;
  cpu.r[15] = 0x100;
  put32(0x100, 0x0AFFFFFE);  // beq . with Z clear
  EXPECT_EQ(dsfarm7_run(2), 2);
  EXPECT_EQ(cpu.r[15], 0x104u);
}

TEST_F(Arm7, SwiAndFiqKeepTheTBit) {
  put32(kCode, 0xEF000000);  // swi 0
  cpu.cpsr = 0x60000030;     // user mode with T set
  cpu.r[15] = kCode;
  dsfarm7_step();
  EXPECT_EQ(cpu.cpsr, 0x600000B3u);
  put32(0x8, 0xE1B0F00E);  // movs pc, lr
  dsfarm7_step();
  EXPECT_EQ(cpu.cpsr, 0x60000030u);
  EXPECT_EQ(cpu.r[15], kCode + 4);
  // T is never consulted: the next fetch is still a 32-bit ARM word.
  put32(kCode + 4, 0xE3A00042);  // mov r0, #0x42
  dsfarm7_step();
  EXPECT_EQ(cpu.r[0], 0x42u);
}

TEST_F(Arm7, UnmappedFetchesAndLoadsGoOn) {
  // A jump outside the map fetches all ones (an NV word that does nothing); a byte load
  // from outside the map sees 0xFF.
  put_words(kCode, {0xE5910000, 0xE5D12000});  // ldr r0, [r1]; ldrb r2, [r1]
  cpu.r[1] = 0x900000;
  cpu.r[15] = kCode;
  dsfarm7_step();
  dsfarm7_step();
  EXPECT_EQ(cpu.r[0], 0xFFFFFFFFu);
  EXPECT_EQ(cpu.r[2], 0xFFu);
  cpu.r[15] = 0x01000000;
  EXPECT_EQ(dsfarm7_step(), 2);
  EXPECT_EQ(cpu.r[15], 0x01000004u);
  // The last word of the RAM is fetched like any other.
  put32(0x7FFFFC, 0xE3A00042);  // mov r0, #0x42
  cpu.r[15] = 0x7FFFFC;
  dsfarm7_step();
  EXPECT_EQ(cpu.r[0], 0x42u);
  // With no RAM block every fetch answers as unmapped.
  uint8_t *ram = dsf_sound_ram;
  dsf_sound_ram = nullptr;
  cpu.r[15] = 0;
  EXPECT_EQ(dsfarm7_step(), 2);
  EXPECT_EQ(cpu.r[0], 0x42u);
  dsf_sound_ram = ram;
}

}  // namespace
