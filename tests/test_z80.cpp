// Z80 core: instructions on a 64 KB test bus with recording ports, checked against the
// published Z80 definition (flags, cycles, R, undocumented behaviour), the machine around
// them (slices, HALT, EI, interrupts, daisy chain) and idle-loop skipping.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // the case table leaves trailing fields out

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cpu/z80/z80.h"
#include "cpu/z80/z80_internal.h"
#include "engine.h"
#include "z80_test_util.h"

namespace {

// ---- the test bus ----------------------------------------------------------------------

struct PortWrite {
  uint16_t port;
  uint8_t value;
  int32_t icount;
};

struct Bus {
  uint8_t mem[0x10000];
  uint8_t ops[0x10000];  // opcode plane, used when split
  bool split = false;
  uint8_t port_value = 0xFF;
  std::vector<PortWrite> writes;
  std::vector<uint16_t> port_reads;
  int opcode_reads = 0, data_reads = 0;
};
Bus bus;

int32_t bus_read(uint16_t a) {
  bus.data_reads++;
  return bus.mem[a];
}
int32_t bus_fetch(uint16_t a) {
  bus.opcode_reads++;
  return bus.split ? bus.ops[a] : bus.mem[a];
}
void bus_write(uint16_t a, uint8_t v) { bus.mem[a] = v; }
int32_t bus_port_read(uint16_t p) {
  bus.port_reads.push_back(p);
  return bus.port_value;
}
void bus_port_write(uint16_t p, uint8_t v) { bus.writes.push_back({p, v, z80_icount}); }

const engine_bus8 kHandlers = {bus_read, bus_fetch, bus_write, bus_port_read, bus_port_write};
const engine_entry kRows[] = {
    {ENGINE_QSF, 0, "Z80 test bus", ".z80test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 60, nullptr},
    {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

class Z80 : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_set_table(kRows);
    engine_register_bus8(ENGINE_BUS_QSF, &kHandlers);
    engine_current = 0;
    std::memset(bus.mem, 0, sizeof bus.mem);
    std::memset(bus.ops, 0, sizeof bus.ops);
    bus.split = false;
    bus.port_value = 0xFF;
    bus.writes.clear();
    bus.port_reads.clear();
    z80_idle_skip = 1;
    z80_init();
    z80_reset(nullptr);
    z80_set_reg(Z80_SP, 0xF000);
  }
  void TearDown() override {
    z80_set_cycle_table(Z80_CYCLES_MAIN, z80_cycles_main);
    z80_set_cycle_table(Z80_CYCLES_EXTRA, z80_cycles_extra);
    engine_set_table(nullptr);
  }
  static void load(uint16_t at, const std::vector<uint8_t> &b) {
    for (size_t i = 0; i < b.size(); i++) bus.mem[uint16_t(at + i)] = b[i];
  }
  // R's 7 counting bits.
  static int r7() { return int(z80_get_reg(Z80_R) & 0x7F); }
};

std::vector<uint8_t> hex(const char *s) {
  std::vector<uint8_t> out;
  for (const char *p = s; *p;) {
    if (*p == ' ') { p++; continue; }
    out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// ---- one table of instruction cases ---------------------------------------------------

using Regs = std::vector<std::pair<int, uint32_t>>;
using Mem = std::vector<std::pair<uint16_t, uint8_t>>;

struct Case {
  const char *name;
  const char *code;         // hex bytes at 0x1000, where PC starts
  Regs in;                  // registers before
  Mem mem_in;
  std::vector<int> cycles;  // cost of each instruction run, in order
  int r;                    // R advance over all of them
  Regs out;                 // registers after
  Mem mem_out;
  uint8_t port_value = 0xFF;
};

const Case kCases[] = {
    // Arithmetic and flags.
    {"ADD A,B overflow", "80", {{Z80_AF, 0x7F00}, {Z80_BC, 0x0100}}, {}, {4}, 1, {{Z80_AF, 0x8094}}},
    {"SUB 1 from 0", "D6 01", {{Z80_AF, 0x0000}}, {}, {7}, 1, {{Z80_AF, 0xFFBB}}},
    {"CP takes bits 5,3 from the operand", "FE 28", {{Z80_AF, 0x0000}}, {}, {7}, 1, {{Z80_AF, 0x00BB}}},
    {"ADC with carry in", "CE 0F", {{Z80_AF, 0x0001}}, {}, {7}, 1, {{Z80_AF, 0x1010}}},
    {"SBC with borrow in", "DE 00", {{Z80_AF, 0x0001}}, {}, {7}, 1, {{Z80_AF, 0xFFBB}}},
    {"AND sets H", "E6 0F", {{Z80_AF, 0xFF00}}, {}, {7}, 1, {{Z80_AF, 0x0F1C}}},
    {"XOR A", "AF", {{Z80_AF, 0x55FF}}, {}, {4}, 1, {{Z80_AF, 0x0044}}},
    {"INC A to 0x80", "3C", {{Z80_AF, 0x7F01}}, {}, {4}, 1, {{Z80_AF, 0x8095}}},
    {"DEC A to 0x7F", "3D", {{Z80_AF, 0x8000}}, {}, {4}, 1, {{Z80_AF, 0x7F3E}}},
    {"INC (HL)", "34", {{Z80_HL, 0x2000}, {Z80_AF, 0x0000}}, {{0x2000, 0xFF}}, {11}, 1, {{Z80_AF, 0x0050}}, {{0x2000, 0x00}}},
    {"NEG of 1", "ED 44", {{Z80_AF, 0x0100}}, {}, {8}, 2, {{Z80_AF, 0xFFBB}}},
    {"NEG duplicate ED 6C", "ED 6C", {{Z80_AF, 0x8000}}, {}, {8}, 2, {{Z80_AF, 0x8087}}},
    {"DAA after ADD A,0x15", "C6 15 27", {{Z80_AF, 0x2700}}, {}, {7, 4}, 2, {{Z80_AF, 0x4214}}},
    {"DAA of 0x9A", "27", {{Z80_AF, 0x9A00}}, {}, {4}, 1, {{Z80_AF, 0x0055}}},
    {"CPL", "2F", {{Z80_AF, 0x5A00}}, {}, {4}, 1, {{Z80_AF, 0xA532}}},
    {"SCF copies A bits 5,3", "37", {{Z80_AF, 0x28C4}}, {}, {4}, 1, {{Z80_AF, 0x28ED}}},
    {"CCF moves C to H", "3F", {{Z80_AF, 0x0001}}, {}, {4}, 1, {{Z80_AF, 0x0010}}},
    {"RLCA", "07", {{Z80_AF, 0x81FF}}, {}, {4}, 1, {{Z80_AF, 0x03C5}}},
    {"RRA", "1F", {{Z80_AF, 0x0100}}, {}, {4}, 1, {{Z80_AF, 0x0001}}},
    {"ADD HL,DE half carry", "19", {{Z80_HL, 0x0FFF}, {Z80_DE, 0x0001}, {Z80_AF, 0x00C4}}, {}, {11}, 1, {{Z80_HL, 0x1000}, {Z80_AF, 0x00D4}}},
    {"ADC HL,BC overflow", "ED 4A", {{Z80_HL, 0x7FFF}, {Z80_BC, 0x0000}, {Z80_AF, 0x0001}}, {}, {15}, 2, {{Z80_HL, 0x8000}, {Z80_AF, 0x0094}}},
    {"SBC HL,DE borrow", "ED 52", {{Z80_HL, 0x0000}, {Z80_DE, 0x0001}, {Z80_AF, 0x0000}}, {}, {15}, 2, {{Z80_HL, 0xFFFF}, {Z80_AF, 0x00BB}}},
    {"SBC HL,HL zero", "ED 62", {{Z80_HL, 0x1234}, {Z80_AF, 0x0000}}, {}, {15}, 2, {{Z80_HL, 0x0000}, {Z80_AF, 0x0042}}},
    // CB group.
    {"SLL of 0x80", "CB 37", {{Z80_AF, 0x8000}}, {}, {8}, 2, {{Z80_AF, 0x0101}}},
    {"RL (HL)", "CB 16", {{Z80_HL, 0x2000}, {Z80_AF, 0x0001}}, {{0x2000, 0x80}}, {15}, 2, {{Z80_AF, 0x0001}}, {{0x2000, 0x01}}},
    {"SRA B", "CB 28", {{Z80_BC, 0x8100}, {Z80_AF, 0x0000}}, {}, {8}, 2, {{Z80_BC, 0xC000}, {Z80_AF, 0x0085}}},
    {"BIT 7,A set", "CB 7F", {{Z80_AF, 0x8001}}, {}, {8}, 2, {{Z80_AF, 0x8091}}},
    {"BIT 5,A set gives bit 5", "CB 6F", {{Z80_AF, 0x2000}}, {}, {8}, 2, {{Z80_AF, 0x2030}}},
    {"BIT 0,(HL) clear", "CB 46", {{Z80_HL, 0x2000}, {Z80_AF, 0x0000}}, {{0x2000, 0xFE}}, {12}, 2, {{Z80_AF, 0x0054}}},
    {"SET 3,(HL)", "CB DE", {{Z80_HL, 0x2000}}, {{0x2000, 0x00}}, {15}, 2, {}, {{0x2000, 0x08}}},
    {"RES 0,C", "CB 81", {{Z80_BC, 0x00FF}}, {}, {8}, 2, {{Z80_BC, 0x00FE}}},
    // Index registers.
    {"BIT 7,(IX+5) from the high byte of IX+d", "DD CB 05 7E", {{Z80_IX, 0x2FFB}, {Z80_AF, 0x0000}}, {{0x3000, 0x80}}, {20}, 3, {{Z80_AF, 0x00B0}}},
    {"BIT 7,(IX+5) clear", "DD CB 05 7E", {{Z80_IX, 0x2FFB}, {Z80_AF, 0x0001}}, {{0x3000, 0x00}}, {20}, 3, {{Z80_AF, 0x0075}}},
    {"BIT 0,(IY-1), any of the eight opcodes", "FD CB FF 41", {{Z80_IY, 0x2001}, {Z80_AF, 0x0000}}, {{0x2000, 0x01}}, {20}, 3, {{Z80_AF, 0x0030}}},
    {"RLC (IX+2) changes only memory and F", "DD CB 02 06", {{Z80_IX, 0x2000}, {Z80_AF, 0x0000}, {Z80_BC, 0x1111}}, {{0x2002, 0x81}}, {23}, 3, {{Z80_AF, 0x0005}, {Z80_BC, 0x1111}}, {{0x2002, 0x03}}},
    {"RLC (IX+2) copied to A", "DD CB 02 07", {{Z80_IX, 0x2000}, {Z80_AF, 0x0000}}, {{0x2002, 0x81}}, {23}, 3, {{Z80_AF, 0x0305}}, {{0x2002, 0x03}}},
    {"SET 1,(IY+0) copied to the real H", "FD CB 00 CC", {{Z80_IY, 0x2000}, {Z80_HL, 0x0000}}, {{0x2000, 0x00}}, {23}, 3, {{Z80_HL, 0x0200}, {Z80_IY, 0x2000}}, {{0x2000, 0x02}}},
    {"DD DD FD 21: last prefix wins", "DD DD FD 21 34 12", {}, {}, {22}, 5, {{Z80_IY, 0x1234}, {Z80_IX, 0xFFFF}}},
    {"FD DD 21 is an IX load", "FD DD 21 78 56", {}, {}, {18}, 4, {{Z80_IX, 0x5678}, {Z80_IY, 0xFFFF}}},
    {"DD before a plain opcode costs 4", "DD 01 34 12", {}, {}, {4}, 2, {{Z80_BC, 0x1234}}},
    {"DD ED drops the index prefix", "DD ED 44", {{Z80_AF, 0x0100}}, {}, {12}, 3, {{Z80_AF, 0xFFBB}}},
    {"LD B,IXH costs 9", "DD 44", {{Z80_IX, 0xAB12}}, {}, {9}, 3, {{Z80_BC, 0xAB00}}},
    {"LD IYL,n costs 9", "FD 2E 77", {{Z80_IY, 0x1200}}, {}, {9}, 3, {{Z80_IY, 0x1277}}},
    {"ADD A,IXL", "DD 85", {{Z80_IX, 0x0001}, {Z80_AF, 0x7F00}}, {}, {9}, 3, {{Z80_AF, 0x8094}}},
    {"INC IXH", "DD 24", {{Z80_IX, 0x7F00}, {Z80_AF, 0x0000}}, {}, {9}, 3, {{Z80_IX, 0x8000}, {Z80_AF, 0x0094}}},
    {"LD IXH,IXL", "DD 65", {{Z80_IX, 0x0042}}, {}, {9}, 3, {{Z80_IX, 0x4242}}},
    {"LD H,(IX+d) loads the real H", "DD 66 01", {{Z80_IX, 0x2000}, {Z80_HL, 0x0000}}, {{0x2001, 0x99}}, {19}, 3, {{Z80_HL, 0x9900}, {Z80_IX, 0x2000}}},
    {"LD (IX-2),L stores the real L", "DD 75 FE", {{Z80_IX, 0x2002}, {Z80_HL, 0x0055}}, {}, {19}, 3, {}, {{0x2000, 0x55}}},
    {"LD (IX+d),n", "DD 36 03 AA", {{Z80_IX, 0x2000}}, {}, {19}, 3, {}, {{0x2003, 0xAA}}},
    {"ADD IX,IX", "DD 29", {{Z80_IX, 0x8000}, {Z80_AF, 0x0000}}, {}, {15}, 3, {{Z80_IX, 0x0000}, {Z80_AF, 0x0001}}},
    {"EX (SP),IY", "FD E3", {{Z80_IY, 0x1234}, {Z80_SP, 0x3000}}, {{0x3000, 0x78}, {0x3001, 0x56}}, {23}, 3, {{Z80_IY, 0x5678}}, {{0x3000, 0x34}, {0x3001, 0x12}}},
    {"JP (IX)", "DD E9", {{Z80_IX, 0x4321}}, {}, {8}, 3, {{Z80_PC, 0x4321}}},
    {"DD EB exchanges DE and HL", "DD EB", {{Z80_DE, 0x1111}, {Z80_HL, 0x2222}}, {}, {4}, 2, {{Z80_DE, 0x2222}, {Z80_HL, 0x1111}}},
    // Loads, stack, exchanges.
    {"LD (nn),HL low byte first", "22 00 20", {{Z80_HL, 0xBEEF}}, {}, {16}, 1, {}, {{0x2000, 0xEF}, {0x2001, 0xBE}}},
    {"ED 63 acts as LD (nn),HL", "ED 63 00 20", {{Z80_HL, 0xBEEF}}, {}, {20}, 2, {}, {{0x2000, 0xEF}, {0x2001, 0xBE}}},
    {"LD SP,(nn)", "ED 7B 00 20", {}, {{0x2000, 0x34}, {0x2001, 0x12}}, {20}, 2, {{Z80_SP, 0x1234}}},
    {"PUSH AF writes F below A", "F5", {{Z80_AF, 0x1234}, {Z80_SP, 0x3002}}, {}, {11}, 1, {{Z80_SP, 0x3000}}, {{0x3000, 0x34}, {0x3001, 0x12}}},
    {"POP wraps SP", "C1", {{Z80_SP, 0xFFFF}}, {{0xFFFF, 0x22}, {0x0000, 0x11}}, {10}, 1, {{Z80_BC, 0x1122}, {Z80_SP, 0x0001}}},
    {"EX (SP),HL", "E3", {{Z80_HL, 0x1234}, {Z80_SP, 0x3000}}, {{0x3000, 0x78}, {0x3001, 0x56}}, {19}, 1, {{Z80_HL, 0x5678}}, {{0x3000, 0x34}, {0x3001, 0x12}}},
    {"EXX", "D9", {{Z80_BC, 1}, {Z80_DE, 2}, {Z80_HL, 3}, {Z80_BC2, 4}, {Z80_DE2, 5}, {Z80_HL2, 6}}, {}, {4}, 1, {{Z80_BC, 4}, {Z80_DE, 5}, {Z80_HL, 6}, {Z80_BC2, 1}, {Z80_DE2, 2}, {Z80_HL2, 3}}},
    {"EX AF,AF'", "08", {{Z80_AF, 0x1234}, {Z80_AF2, 0x5678}}, {}, {4}, 1, {{Z80_AF, 0x5678}, {Z80_AF2, 0x1234}}},
    {"LD A,I gives IFF2 in P/V", "ED 57", {{Z80_I, 0x80}, {Z80_IFF2, 1}, {Z80_AF, 0x0001}}, {}, {9}, 2, {{Z80_AF, 0x8085}}},
    {"LD A,R keeps bit 7 apart", "ED 5F", {{Z80_R, 0x90}, {Z80_AF, 0x0000}}, {}, {9}, 2, {{Z80_AF, 0x9280}}},
    {"LD R,A", "ED 4F", {{Z80_AF, 0x8200}, {Z80_R, 0x80}}, {}, {9}, 2, {{Z80_R, 0x82}}},
    {"RRD", "ED 67", {{Z80_HL, 0x2000}, {Z80_AF, 0x8400}}, {{0x2000, 0x20}}, {18}, 2, {{Z80_AF, 0x8080}}, {{0x2000, 0x42}}},
    {"RLD", "ED 6F", {{Z80_HL, 0x2000}, {Z80_AF, 0x7A00}}, {{0x2000, 0x31}}, {18}, 2, {{Z80_AF, 0x7320}}, {{0x2000, 0x1A}}},
    // Block instructions.
    {"LDIR of 3 bytes: 21, 21, 16", "ED B0", {{Z80_HL, 0x2000}, {Z80_DE, 0x3000}, {Z80_BC, 3}, {Z80_AF, 0x00FF}},
     {{0x2000, 1}, {0x2001, 2}, {0x2002, 3}}, {21, 21, 16}, 6,
     {{Z80_BC, 0}, {Z80_HL, 0x2003}, {Z80_DE, 0x3003}, {Z80_PC, 0x1002}, {Z80_AF, 0x00E1}},
     {{0x3000, 1}, {0x3001, 2}, {0x3002, 3}}},
    {"LDD bits 5,3 from A + byte", "ED A8", {{Z80_HL, 0x2000}, {Z80_DE, 0x3000}, {Z80_BC, 2}, {Z80_AF, 0x0100}}, {{0x2000, 0x09}}, {16}, 2,
     {{Z80_HL, 0x1FFF}, {Z80_DE, 0x2FFF}, {Z80_BC, 1}, {Z80_AF, 0x012C}}, {{0x3000, 0x09}}},
    {"CPI with half borrow", "ED A1", {{Z80_HL, 0x2000}, {Z80_BC, 1}, {Z80_AF, 0x1000}}, {{0x2000, 0x01}}, {16}, 2, {{Z80_AF, 0x103A}, {Z80_BC, 0}, {Z80_HL, 0x2001}}},
    {"CPIR stops on a match", "ED B1", {{Z80_HL, 0x2000}, {Z80_BC, 5}, {Z80_AF, 0x0700}}, {{0x2000, 1}, {0x2001, 7}}, {21, 16}, 4, {{Z80_BC, 3}, {Z80_HL, 0x2002}, {Z80_PC, 0x1002}}},
    {"INI carries past 0xFF", "ED A2", {{Z80_HL, 0x2000}, {Z80_BC, 0x027F}, {Z80_AF, 0x0000}}, {}, {16}, 2, {{Z80_BC, 0x017F}, {Z80_HL, 0x2001}, {Z80_AF, 0x0017}}, {{0x2000, 0x81}}, 0x81},
    {"OUTI with B after the step", "ED A3", {{Z80_HL, 0x20FF}, {Z80_BC, 0x0210}, {Z80_AF, 0x0000}}, {{0x20FF, 0x55}}, {16}, 2, {{Z80_BC, 0x0110}, {Z80_HL, 0x2100}}},
    // Input and output.
    {"IN A,(n) takes A as the high byte", "DB FE", {{Z80_AF, 0x7F00}}, {}, {11}, 1, {{Z80_AF, 0x4200}}, {}, 0x42},
    {"ED 70 sets flags only", "ED 70", {{Z80_AF, 0x1201}, {Z80_BC, 0x1234}}, {}, {12}, 2, {{Z80_AF, 0x1245}, {Z80_BC, 0x1234}}, {}, 0x00},
    {"IN E,(C)", "ED 58", {{Z80_AF, 0x0000}, {Z80_BC, 0x00FE}}, {}, {12}, 2, {{Z80_DE, 0x0080}, {Z80_AF, 0x0080}}, {}, 0x80},
    // Jumps and calls.
    {"JR NZ taken 12", "20 05", {{Z80_AF, 0x0000}}, {}, {12}, 1, {{Z80_PC, 0x1007}}},
    {"JR NZ not taken 7", "20 05", {{Z80_AF, 0x0040}}, {}, {7}, 1, {{Z80_PC, 0x1002}}},
    {"DJNZ taken 13", "10 FE", {{Z80_BC, 0x0200}}, {}, {13}, 1, {{Z80_PC, 0x1000}, {Z80_BC, 0x0100}}},
    {"DJNZ falls through 8", "10 FE", {{Z80_BC, 0x0100}}, {}, {8}, 1, {{Z80_PC, 0x1002}, {Z80_BC, 0x0000}}},
    {"CALL NC taken 17", "D4 00 30", {{Z80_AF, 0x0000}, {Z80_SP, 0x4000}}, {}, {17}, 1, {{Z80_PC, 0x3000}, {Z80_SP, 0x3FFE}}, {{0x3FFE, 0x03}, {0x3FFF, 0x10}}},
    {"CALL C not taken 10", "DC 00 30", {{Z80_AF, 0x0000}}, {}, {10}, 1, {{Z80_PC, 0x1003}}},
    {"RET PE taken 11", "E8", {{Z80_AF, 0x0004}, {Z80_SP, 0x3000}}, {{0x3000, 0x34}, {0x3001, 0x12}}, {11}, 1, {{Z80_PC, 0x1234}}},
    {"RET M not taken 5", "F8", {{Z80_AF, 0x0000}}, {}, {5}, 1, {{Z80_PC, 0x1001}}},
    {"JP PO,nn costs 10 either way", "E2 00 30", {{Z80_AF, 0x0000}}, {}, {10}, 1, {{Z80_PC, 0x3000}}},
    {"RST 28h", "EF", {{Z80_SP, 0x4000}}, {}, {11}, 1, {{Z80_PC, 0x0028}}, {{0x3FFE, 0x01}, {0x3FFF, 0x10}}},
    {"RETN costs 8", "ED 45", {{Z80_SP, 0x3000}}, {{0x3000, 0x34}, {0x3001, 0x12}}, {8}, 2, {{Z80_PC, 0x1234}}},
    {"RETI costs 8", "ED 4D", {{Z80_SP, 0x3000}}, {{0x3000, 0x34}, {0x3001, 0x12}}, {8}, 2, {{Z80_PC, 0x1234}}},
    // Undefined ED opcodes do nothing.
    {"ED 77", "ED 77", {{Z80_AF, 0x1234}}, {}, {8}, 2, {{Z80_AF, 0x1234}, {Z80_PC, 0x1002}}},
    {"ED FF", "ED FF", {{Z80_AF, 0x1234}}, {}, {8}, 2, {{Z80_AF, 0x1234}, {Z80_PC, 0x1002}}},
    {"IM 2 via ED 7E", "ED 7E", {}, {}, {8}, 2, {{Z80_IM, 2}}},
    {"IM 0 via ED 6E", "ED 6E", {{Z80_IM, 1}}, {}, {8}, 2, {{Z80_IM, 0}}},
};

TEST_F(Z80, InstructionTable) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    load(0x1000, hex(c.code));
    z80_set_reg(Z80_PC, 0x1000);
    for (auto &[reg, v] : c.in) z80_set_reg(reg, v);
    for (auto &[a, v] : c.mem_in) bus.mem[a] = v;
    bus.port_value = c.port_value;
    const int r0 = r7();
    for (size_t i = 0; i < c.cycles.size(); i++) EXPECT_EQ(z80_execute(1), c.cycles[i]) << "instruction " << i;
    EXPECT_EQ((r7() - r0) & 0x7F, c.r) << "R advance";
    for (auto &[reg, v] : c.out) EXPECT_EQ(z80_get_reg(reg), v) << "register " << reg;
    for (auto &[a, v] : c.mem_out) EXPECT_EQ(bus.mem[a], v) << "memory at " << a;
  }
}

// OUT forms: the port numbers and values that reach the bus.
TEST_F(Z80, OutputPorts) {
  load(0x1000, hex("3E BF D3 FD ED 79 ED 71 ED A3"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_BC, 0x12FE);
  z80_set_reg(Z80_HL, 0x2000);
  bus.mem[0x2000] = 0x66;
  for (int i = 0; i < 5; i++) z80_execute(1);
  ASSERT_EQ(bus.writes.size(), 4u);
  EXPECT_EQ(bus.writes[0].port, 0xBFFD);  // OUT (n),A: A is the high byte
  EXPECT_EQ(bus.writes[0].value, 0xBF);
  EXPECT_EQ(bus.writes[1].port, 0x12FE);  // OUT (C),A
  EXPECT_EQ(bus.writes[1].value, 0xBF);
  EXPECT_EQ(bus.writes[2].value, 0x00);   // ED 71 writes 0
  EXPECT_EQ(bus.writes[3].port, 0x11FE);  // OUTI: B already decremented
  EXPECT_EQ(bus.writes[3].value, 0x66);
}

// Operands and the DD CB displacement/fourth byte come through the data route, opcodes
// through the opcode route.
TEST_F(Z80, OpcodeAndDataRoutes) {
  bus.split = true;
  // Opcode plane: LD A,n ; DD CB d op ; the data plane holds different bytes there.
  const std::vector<uint8_t> op = hex("3E 00 DD CB 00 00 00");
  const std::vector<uint8_t> data = hex("00 5A 00 00 04 C6 00");  // n = 5A, d = 4, SET 0,(IX+4)
  for (size_t i = 0; i < op.size(); i++) {
    bus.ops[0x1000 + i] = op[i];
    bus.mem[0x1000 + i] = data[i];
  }
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_IX, 0x2000);
  bus.opcode_reads = bus.data_reads = 0;
  EXPECT_EQ(z80_execute(1), 7);
  EXPECT_EQ(z80_get_reg(Z80_AF) >> 8, 0x5Au);
  EXPECT_EQ(bus.opcode_reads, 1);
  EXPECT_EQ(bus.data_reads, 1);
  bus.opcode_reads = bus.data_reads = 0;
  EXPECT_EQ(z80_execute(1), 23);
  EXPECT_EQ(bus.mem[0x2004], 0x01);
  EXPECT_EQ(bus.opcode_reads, 2);  // DD and CB
  EXPECT_EQ(bus.data_reads, 3);    // d, op, the byte at IX+d
  EXPECT_EQ(z80_ea, 0x2004);
}

// ---- flag tables, DAA and programs against independent computations --------------------

TEST_F(Z80, AddSubFlagsMatchWideArithmetic) {
  for (int c = 0; c < 2; c++)
    for (int a = 0; a < 256; a++)
      for (int b = 0; b < 256; b++) {
        const int sum = a + b + c, r = sum & 0xFF;
        const int ssum = int8_t(a) + int8_t(b) + c;
        int f = (r & 0xA8) | (r ? 0 : 0x40);
        if (((a & 15) + (b & 15) + c) > 15) f |= 0x10;
        if (ssum < -128 || ssum > 127) f |= 0x04;
        if (sum > 255) f |= 0x01;
        ASSERT_EQ(z80_add_flags(a, b, c), uint32_t(f)) << "add c=" << c << " a=" << a << " b=" << b;
        const int diff = a - b - c, d = diff & 0xFF;
        const int sdiff = int8_t(a) - int8_t(b) - c;
        f = (d & 0xA8) | (d ? 0 : 0x40) | 0x02;
        if (((a & 15) - (b & 15) - c) < 0) f |= 0x10;
        if (sdiff < -128 || sdiff > 127) f |= 0x04;
        if (diff < 0) f |= 0x01;
        ASSERT_EQ(z80_sub_flags(a, b, c), uint32_t(f)) << "sub c=" << c << " a=" << a << " b=" << b;
      }
}

int bcd(int v) { return (v / 10) * 16 + v % 10; }

TEST_F(Z80, DaaGivesBcdArithmetic) {
  // ADD A,B ; DAA  and  SUB B ; DAA
  load(0x1000, hex("80 27 90 27"));
  for (int x = 0; x < 100; x++)
    for (int y = 0; y < 100; y++) {
      z80_set_reg(Z80_PC, 0x1000);
      z80_set_reg(Z80_AF, uint32_t(bcd(x)) << 8);
      z80_set_reg(Z80_BC, uint32_t(bcd(y)) << 8);
      z80_execute(1);
      z80_execute(1);
      uint32_t af = z80_get_reg(Z80_AF);
      ASSERT_EQ(int(af >> 8), bcd((x + y) % 100)) << x << "+" << y;
      ASSERT_EQ(int(af & 1), x + y > 99 ? 1 : 0) << x << "+" << y;
      z80_set_reg(Z80_AF, uint32_t(bcd(x)) << 8);
      z80_execute(1);
      z80_execute(1);
      af = z80_get_reg(Z80_AF);
      ASSERT_EQ(int(af >> 8), bcd((x - y + 100) % 100)) << x << "-" << y;
      ASSERT_EQ(int(af & 1), x < y ? 1 : 0) << x << "-" << y;
    }
}

uint16_t crc16_ccitt(const std::vector<uint8_t> &data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= uint16_t(b << 8);
    for (int i = 0; i < 8; i++) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

TEST_F(Z80, Crc16AndMultiplyRoutines) {
  Z80_NEED_ASSEMBLER();
  const std::vector<uint8_t> prog = z80test::assemble(R"(
        org 0x8000
        ; CRC-16/CCITT of BC bytes at HL into DE
        ld de, 0xFFFF
crc_byte:
        ld a, (hl)
        xor d
        ld d, a
        push bc
        ld b, 8
crc_bit:
        sla e
        rl d
        jr nc, crc_next
        ld a, d
        xor 0x10
        ld d, a
        ld a, e
        xor 0x21
        ld e, a
crc_next:
        djnz crc_bit
        pop bc
        inc hl
        dec bc
        ld a, b
        or c
        jr nz, crc_byte
        ld (0x9000), de
        ; 16 x 16 multiply: HL:IX = BC * DE, shift-and-add
        ld bc, (0x9010)
        ld de, (0x9012)
        ld hl, 0
        ld ix, 0
        ld a, 16
mul_loop:
        add ix, ix
        adc hl, hl
        sla c
        rl b
        jr nc, mul_skip
        add ix, de
        jr nc, mul_skip
        inc hl
mul_skip:
        dec a
        jr nz, mul_loop
        ld (0x9020), ix
        ld (0x9022), hl
        halt
)");
  ASSERT_FALSE(prog.empty());
  std::vector<uint8_t> data;
  for (int i = 0; i < 300; i++) data.push_back(uint8_t(i * 37 + (i >> 3)));
  const uint32_t x = 0xBEEF, y = 0x1234;
  for (const auto &[mx, my] : std::vector<std::pair<uint32_t, uint32_t>>{{x, y}, {0xFFFF, 0xFFFF}, {0, 0x8001}, {3, 5}}) {
    SetUp();
    load(0x8000, prog);
    load(0xA000, data);
    bus.mem[0x9010] = uint8_t(mx);
    bus.mem[0x9011] = uint8_t(mx >> 8);
    bus.mem[0x9012] = uint8_t(my);
    bus.mem[0x9013] = uint8_t(my >> 8);
    z80_set_reg(Z80_PC, 0x8000);
    z80_set_reg(Z80_HL, 0xA000);
    z80_set_reg(Z80_BC, uint32_t(data.size()));
    z80_execute(1000000);
    ASSERT_EQ(z80_get_reg(Z80_HALT), 1u);
    EXPECT_EQ(bus.mem[0x9000] | (bus.mem[0x9001] << 8), crc16_ccitt(data));
    const uint32_t product = bus.mem[0x9020] | (bus.mem[0x9021] << 8) | (bus.mem[0x9022] << 16) |
                             (uint32_t(bus.mem[0x9023]) << 24);
    EXPECT_EQ(product, mx * my) << mx << " * " << my;
  }
}

// ---- slices, HALT, EI, interrupts ------------------------------------------------------

TEST_F(Z80, SliceAlwaysRunsOneInstruction) {
  load(0x1000, hex("00 00 00"));
  z80_set_reg(Z80_PC, 0x1000);
  EXPECT_EQ(z80_execute(0), 4);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1001u);
  EXPECT_EQ(z80_icount, -4);
  // Owed NMI cycles larger than the budget: still one instruction, the owed cycles counted.
  z80_set_irq_line(Z80_LINE_NMI, 1);
  load(0x0066, hex("00"));
  EXPECT_EQ(z80_execute(5), 15);  // 11 owed + one NOP
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0067u);
}

TEST_F(Z80, HaltBurnsTheSliceInFourCycleSteps) {
  load(0x1000, hex("76"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_R, 0);
  EXPECT_EQ(z80_execute(50000), 50000);
  EXPECT_EQ(z80_icount, 0);
  z80_regs ctx;
  z80_get_context(&ctx);
  EXPECT_EQ(ctx.r, 212);  // the whole counter byte: 1 + 12499 modulo 256
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
  EXPECT_EQ(z80_get_reg(Z80_HALT), 1u);
  // The next slice keeps fetching the HALT; a budget not a multiple of 4 ends in -3..0.
  EXPECT_EQ(z80_execute(1001), 1004);
  EXPECT_EQ(z80_icount, -3);
  // An NMI leaves the halt: the pushed address is the instruction after the HALT.
  z80_set_irq_line(Z80_LINE_NMI, 3);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0066u);
  EXPECT_EQ(z80_get_reg(Z80_HALT), 0u);
  EXPECT_EQ(z80_get_reg(-2), 0x1001u);
  EXPECT_EQ(z80_get_reg(Z80_PREVIOUS_PC), 0xFFFFu);
  EXPECT_EQ(z80_get_reg(Z80_IFF1), 0u);
}

TEST_F(Z80, JumpToItselfSkipsInWholePasses) {
  load(0x1000, hex("18 FE"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_R, 0);
  EXPECT_EQ(z80_execute(1012), 1020);
  EXPECT_EQ(z80_icount, -8);
  EXPECT_EQ(z80_get_reg(Z80_R), 1u + 83u + 1u);
}

TEST_F(Z80, NmiIsEdgeTriggered) {
  load(0x1000, hex("00 00 00 00"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_IFF1, 1);
  z80_set_reg(Z80_IFF2, 1);
  z80_set_irq_line(Z80_LINE_NMI, 3);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0066u);
  EXPECT_EQ(z80_get_reg(Z80_IFF2), 1u);  // IFF2 keeps the state for RETN
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_irq_line(Z80_LINE_NMI, 3);  // still asserted: no second NMI
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
  z80_set_irq_line(Z80_LINE_NMI, 0);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
  z80_set_irq_line(Z80_LINE_NMI, 3);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0066u);
  EXPECT_EQ(z80_get_reg(Z80_NMI_STATE), 3u);
  // The 11 cycles go to the next slice.
  EXPECT_EQ(z80_execute(1), 4 + 22);
}

int32_t ack_value = 0xFF;
int acks = 0;
int32_t ack(int32_t) {
  acks++;
  return ack_value;
}

TEST_F(Z80, MaskableInterruptWaitsForEiAndTheNextInstruction) {
  load(0x1000, hex("FB FB FB 00 00"));
  load(0x0038, hex("00"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_IM, 1);
  z80_set_irq_callback(ack);
  ack_value = 0xFF;
  z80_set_irq_line(0, 1);  // IFF1 is 0: nothing taken, the line is remembered
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
  z80_set_reg(Z80_R, 0);
  // EI EI EI NOP run as one instruction, then the interrupt: mode 1 costs 13.
  EXPECT_EQ(z80_execute(1), 16 + 13);
  EXPECT_EQ(z80_get_reg(Z80_R), 4u);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0038u);
  EXPECT_EQ(z80_get_reg(-2), 0x1004u);
  EXPECT_EQ(z80_get_reg(Z80_IFF1), 0u);
  EXPECT_EQ(z80_get_reg(Z80_PREVIOUS_PC), 0xFFFFu);

  // With the line cleared before the EI, nothing is taken.
  SetUp();
  load(0x1000, hex("FB 00 00"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_IM, 1);
  z80_set_irq_callback(ack);
  z80_set_irq_line(0, 1);
  z80_set_irq_line(0, 0);
  EXPECT_EQ(z80_execute(1), 8);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1002u);
  EXPECT_EQ(z80_get_reg(Z80_IFF1), 1u);
}

TEST_F(Z80, InterruptModes) {
  struct Mode {
    int im;
    int32_t vector;
    uint32_t pc;
    int cost;
    bool pushes;
  };
  const Mode modes[] = {
      {0, 0xCD1234, 0x1234, 19, true},  // CALL
      {0, 0xC34321, 0x4321, 12, false}, // JP
      {0, 0xFF, 0x0038, 13, true},      // RST 38h
      {0, 0xD7, 0x0010, 13, true},      // RST 10h
      {1, 0x00, 0x0038, 13, true},
      {2, 0x20, 0xBEEF, 17, true},      // word at I*256 + vector
  };
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.vector);
    SetUp();
    load(0x1000, hex("00"));
    bus.mem[0x8020] = 0xEF;
    bus.mem[0x8021] = 0xBE;
    z80_set_reg(Z80_PC, 0x1000);
    z80_set_reg(Z80_I, 0x80);
    z80_set_reg(Z80_IM, uint32_t(m.im));
    z80_set_reg(Z80_IFF1, 1);
    z80_set_irq_callback(ack);
    ack_value = m.vector;
    z80_set_irq_line(0, 1);
    EXPECT_EQ(z80_get_reg(Z80_PC), m.pc);
    EXPECT_EQ(z80_get_reg(Z80_SP), m.pushes ? 0xEFFEu : 0xF000u);
    bus.mem[m.pc] = 0x00;
    EXPECT_EQ(z80_execute(1), 4 + m.cost);
  }
}

TEST_F(Z80, RetnRestoresIff1AndTakesAPendingInterrupt) {
  load(0x0066, hex("ED 45"));
  load(0x1000, hex("00 00"));
  load(0x0038, hex("00"));
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_IM, 1);
  z80_set_reg(Z80_IFF1, 1);
  z80_set_reg(Z80_IFF2, 1);
  z80_set_irq_callback(ack);
  z80_set_irq_line(Z80_LINE_NMI, 1);
  EXPECT_EQ(z80_get_reg(Z80_IFF1), 0u);
  z80_set_reg(Z80_IRQ_STATE, 0);  // nothing pending yet
  z80_execute(1);                 // RETN
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
  EXPECT_EQ(z80_get_reg(Z80_IFF1), 1u);
  // Again with the maskable line raised while in the NMI handler: RETN takes it.
  z80_set_reg(Z80_IFF1, 0);
  z80_set_irq_line(0, 1);  // IFF1 0: remembered only
  z80_set_reg(Z80_PC, 0x0066);
  z80_set_reg(-2, 0x1000);  // the return address RETN pops
  z80_execute(1);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x0038u);
  EXPECT_EQ(z80_get_reg(-2), 0x1000u);
}

// Two fake devices on the daisy chain.
std::vector<std::string> daisy_log;
void dev_reset(int32_t p) { daisy_log.push_back("reset" + std::to_string(p)); }
int32_t dev_entry(int32_t p) {
  daisy_log.push_back("entry" + std::to_string(p));
  return 0x10 + 2 * p;
}
void dev_reti(int32_t p) { daisy_log.push_back("reti" + std::to_string(p)); }

TEST_F(Z80, DaisyChainWithTwoDevices) {
  const z80_daisy_entry chain[] = {{dev_reset, dev_entry, dev_reti, 0},
                                   {dev_reset, dev_entry, dev_reti, 1},
                                   {nullptr, nullptr, nullptr, -1}};
  daisy_log.clear();
  z80_reset(chain);
  EXPECT_EQ(daisy_log, (std::vector<std::string>{"reset0", "reset1"}));
  z80_set_reg(Z80_SP, 0xF000);
  load(0x1000, hex("00"));
  load(0x3000, hex("ED 4D"));  // RETI
  bus.mem[0x8012] = 0x00;
  bus.mem[0x8013] = 0x30;  // device 1's vector 0x12 -> 0x3000
  z80_set_reg(Z80_PC, 0x1000);
  z80_set_reg(Z80_I, 0x80);
  z80_set_reg(Z80_IM, 2);
  z80_set_reg(Z80_IFF1, 1);
  z80_set_irq_callback(ack);

  ack_value = (5 << 8) | Z80_DAISY_REQUEST;  // names no device: ignored
  z80_set_irq_line(0, 1);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);

  ack_value = (1 << 8) | Z80_DAISY_REQUEST;
  z80_set_irq_line(0, 1);
  EXPECT_EQ(z80_get_reg(Z80_DC1), uint32_t(Z80_DAISY_REQUEST));
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x3000u);
  EXPECT_EQ(daisy_log.back(), "entry1");

  ack_value = (1 << 8) | Z80_DAISY_BLOCKED;  // device 1 now under service
  z80_set_reg(Z80_IFF1, 1);
  z80_set_irq_line(0, 1);
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x3000u);  // nothing requests
  EXPECT_STREQ(z80_info(nullptr, Z80_DC1), "DC1:2");
  EXPECT_STREQ(z80_info(nullptr, Z80_DC3), "");
  z80_execute(1);  // RETI
  EXPECT_EQ(daisy_log.back(), "reti1");
  EXPECT_EQ(z80_get_reg(Z80_PC), 0x1000u);
}

// ---- idle-loop skipping against the same loops run without it ---------------------------

struct Snapshot {
  z80_regs regs;
  int32_t icount, consumed;
  std::vector<uint8_t> mem;
};

Snapshot run_program(const std::vector<uint8_t> &prog, int32_t budget, int slices, bool skip) {
  std::memset(bus.mem, 0, sizeof bus.mem);
  for (size_t i = 0; i < prog.size(); i++) bus.mem[0x8000 + i] = prog[i];
  z80_idle_skip = skip;
  z80_reset(nullptr);
  z80_set_reg(Z80_SP, 0xF000);
  z80_set_reg(Z80_PC, 0x8000);
  Snapshot s{};
  for (int i = 0; i < slices; i++) s.consumed += z80_execute(budget);
  s.icount = z80_icount;
  z80_get_context(&s.regs);
  s.mem.assign(bus.mem, bus.mem + 0x10000);
  z80_idle_skip = 1;
  return s;
}

TEST_F(Z80, IdleSkipsEqualPlainRuns) {
  Z80_NEED_ASSEMBLER();
  struct Loop {
    const char *name, *src;
  };
  const Loop loops[] = {
      {"JR to itself", "ld a,1\nl: jr l"},
      {"JP to itself", "ld a,1\nl: jp l"},
      {"back over NOP", "l: nop\njr l"},
      {"back over EI", "l: ei\njr l"},
      {"back over LD SP,nn", "l: ld sp,0xE000\njr l"},
      {"HALT", "halt"},
      {"BC: LD A,B; OR C; JR NZ", "ld bc,3000\nl: dec bc\nld a,b\nor c\njr nz,l\nld (0x9000),a\ne: jr e"},
      {"BC: LD A,C; OR B; JP NZ", "ld bc,2500\nl: dec bc\nld a,c\nor b\njp nz,l\npush af\ne: jr e"},
      {"DE: LD A,D; OR E; JR NZ", "ld de,2999\nl: dec de\nld a,d\nor e\njr nz,l\npush af\nhalt"},
      {"DE: LD A,E; OR D; JP NZ", "ld de,4000\nl: dec de\nld a,e\nor d\njp nz,l\npush af\nhalt"},
      {"HL: LD A,H; OR L; JR NZ", "ld hl,1234\nl: dec hl\nld a,h\nor l\njr nz,l\npush af\nhalt"},
      {"HL: LD A,L; OR H; JP NZ", "ld hl,60000\nl: dec hl\nld a,l\nor h\njp nz,l\npush af\nhalt"},
      {"countdown spanning slices", "ld bc,50000\nl: dec bc\nld a,b\nor c\njr nz,l\npush af\nhalt"},
  };
  for (const Loop &l : loops) {
    SCOPED_TRACE(l.name);
    const std::vector<uint8_t> prog = z80test::assemble(std::string("org 0x8000\n") + l.src + "\n");
    ASSERT_FALSE(prog.empty());
    for (int32_t budget : {50000, 12345, 77}) {
      SCOPED_TRACE(budget);
      const int slices = budget == 77 ? 3000 : 30;
      Snapshot a = run_program(prog, budget, slices, true);
      Snapshot b = run_program(prog, budget, slices, false);
      EXPECT_EQ(a.consumed, b.consumed);
      EXPECT_EQ(a.icount, b.icount);
      EXPECT_EQ(std::memcmp(&a.regs, &b.regs, sizeof a.regs), 0)
          << "PC " << a.regs.pc << "/" << b.regs.pc << " R " << int(a.regs.r) << "/" << int(b.regs.r)
          << " AF " << a.regs.af << "/" << b.regs.af << " BC " << a.regs.bc << "/" << b.regs.bc;
      EXPECT_TRUE(a.mem == b.mem);
    }
  }
}

TEST_F(Z80, CountdownSkipIsFast) {
  // 65535 passes of 26 cycles in one slice: the skipping run reads only a few opcodes.
  load(0x8000, hex("01 FF FF 0B 78 B1 20 FB 76"));
  z80_set_reg(Z80_PC, 0x8000);
  bus.opcode_reads = 0;
  z80_execute(2000000);
  EXPECT_EQ(z80_get_reg(Z80_BC), 0u);
  EXPECT_EQ(z80_get_reg(Z80_HALT), 1u);
  EXPECT_LT(bus.opcode_reads, 100);
}

TEST_F(Z80, ReplacedTablesAndZeroCostPasses) {
  // A table of zero costs makes the countdown pass cost 0: the skip is off, nothing divides
  // by it, and the loop runs to its end pass by pass.
  static uint8_t zero[256] = {};
  static const uint8_t no_extra[256] = {};
  zero[0x76] = 4;
  z80_set_cycle_table(Z80_CYCLES_MAIN, zero);
  z80_set_cycle_table(Z80_CYCLES_EXTRA, no_extra);
  load(0x1000, hex("01 E8 03 0B 78 B1 20 FB 76"));
  z80_set_reg(Z80_PC, 0x1000);
  EXPECT_EQ(z80_execute(100), 100);
  EXPECT_EQ(z80_get_reg(Z80_BC), 0u);
  EXPECT_EQ(z80_get_reg(Z80_HALT), 1u);
  z80_set_cycle_table(Z80_CYCLES_MAIN, nullptr);  // ignored
  EXPECT_EQ(z80_get_cycle_table(Z80_CYCLES_MAIN), zero);
  z80_set_cycle_table(Z80_CYCLES_MAIN, z80_cycles_main);
  // The extra table can be replaced though not read back.
  EXPECT_EQ(z80_get_cycle_table(Z80_CYCLES_EXTRA), nullptr);
  EXPECT_EQ(z80_get_cycle_table(6), nullptr);
  static uint8_t extra[256] = {};
  extra[0x20] = 9;
  z80_set_cycle_table(Z80_CYCLES_EXTRA, extra);
  load(0x2000, hex("20 00"));
  z80_set_reg(Z80_PC, 0x2000);
  z80_set_reg(Z80_AF, 0);
  EXPECT_EQ(z80_execute(1), 16);
}

// ---- registers, context and information ------------------------------------------------

TEST_F(Z80, RegistersAndStackSlots) {
  z80_reset(nullptr);
  EXPECT_EQ(z80_get_reg(Z80_IX), 0xFFFFu);
  EXPECT_EQ(z80_get_reg(Z80_IY), 0xFFFFu);
  EXPECT_EQ(z80_get_reg(Z80_AF), 0x0040u);
  z80_set_reg(Z80_BC, 0x123456);
  EXPECT_EQ(z80_get_reg(Z80_BC), 0x3456u);
  z80_set_reg(Z80_R, 0x85);
  EXPECT_EQ(z80_get_reg(Z80_R), 0x85u);
  EXPECT_EQ(z80_get_reg(0), 0u);
  EXPECT_EQ(z80_get_reg(25), 0u);
  z80_set_reg(Z80_SP, 0xFFFA);
  bus.mem[0xFFFC] = 0x34;
  bus.mem[0xFFFD] = 0x12;
  EXPECT_EQ(z80_get_reg(-3), 0x1234u);  // slot 1: SP + 2
  EXPECT_EQ(z80_get_reg(-4), 0u);       // SP + 4 = 0xFFFE is still inside
  bus.mem[0xFFFE] = 0x77;
  bus.mem[0xFFFF] = 0x66;
  EXPECT_EQ(z80_get_reg(-4), 0x6677u);
  EXPECT_EQ(z80_get_reg(-5), 0u);       // SP + 6 is past 0xFFFE
  EXPECT_EQ(z80_get_reg(INT32_MIN), 0u);
  z80_set_reg(-5, 0xAAAA);
  z80_set_reg(INT32_MIN, 0xAAAA);
  EXPECT_EQ(bus.mem[0x0000], 0x00);
  EXPECT_EQ(bus.mem[0x0001], 0x00);
  z80_set_reg(-2, 0xBEEF);
  EXPECT_EQ(bus.mem[0xFFFA], 0xEF);
  EXPECT_EQ(bus.mem[0xFFFB], 0xBE);
  // The context round-trips whole.
  z80_regs saved;
  EXPECT_EQ(z80_get_context(&saved), sizeof(z80_regs));
  z80_reset(nullptr);
  z80_set_context(&saved);
  EXPECT_EQ(z80_get_reg(Z80_BC), 0x3456u);
  EXPECT_EQ(z80_get_context(nullptr), sizeof(z80_regs));
}

TEST_F(Z80, InfoTexts) {
  z80_set_reg(Z80_AF, 0x12C5);
  z80_set_reg(Z80_AF2, 0xBEEF);
  z80_set_reg(Z80_R, 0x9F);
  EXPECT_STREQ(z80_info(nullptr, Z80_AF), "AF:12C5");
  EXPECT_STREQ(z80_info(nullptr, Z80_AF2), "AF'BEEF");
  EXPECT_STREQ(z80_info(nullptr, Z80_R), "R:9F");
  EXPECT_STREQ(z80_info(nullptr, Z80_IM), "IM:0");
  EXPECT_STREQ(z80_info(nullptr, Z80_DC0), "");
  EXPECT_STREQ(z80_info(nullptr, Z80_INFO_FLAGS), "SZ...P.C");
  EXPECT_STREQ(z80_info(nullptr, Z80_INFO_NAME), "Z80");
  EXPECT_STREQ(z80_info(nullptr, Z80_INFO_FAMILY), "Zilog Z80");
  EXPECT_STREQ(z80_info(nullptr, Z80_INFO_VERSION), "3.5");
  EXPECT_STREQ(z80_info(nullptr, Z80_INFO_FILE), "core/cpu/z80");
  EXPECT_EQ(z80_info(nullptr, Z80_INFO_REG_LAYOUT)[6], char(255));
  EXPECT_STREQ(z80_info(nullptr, 99), "");
  z80_regs other;
  z80_get_context(&other);
  other.pc = 0x4242;
  EXPECT_STREQ(z80_info(&other, Z80_PC), "PC:4242");
  // A ring of 32 buffers: the 33rd call reuses the first.
  const char *first = z80_info(nullptr, Z80_AF);
  for (int i = 0; i < 31; i++) z80_info(nullptr, Z80_BC);
  const char *again = z80_info(nullptr, Z80_HL);
  EXPECT_EQ(first, again);
  EXPECT_STREQ(first, "HL:0000");
  char text[16];
  bus.mem[0x1234] = 0xAB;
  EXPECT_EQ(z80_dasm(text, 0x1234), 1u);
  EXPECT_STREQ(text, "$AB");
}

TEST_F(Z80, InitAgainAndExitKeepTheTables) {
  z80_exit();
  z80_init();
  z80_init();
  EXPECT_EQ(z80_add_flags(0x7F, 0x01, 0), 0x94u);
  EXPECT_EQ(z80_sub_flags(0x00, 0x00, 1), 0xBBu);
  EXPECT_EQ(z80_flag_szp[0x00], 0x44);
  EXPECT_NE(z80_handler_tables[0][0x00], nullptr);
  EXPECT_NE(z80_handler_tables[5][0xFF], nullptr);
}

}  // namespace

// ---- the routes keep the current row's handlers ----------------------------------------

namespace {

// ---- flat memory against the handlers --------------------------------------------------

// A bus whose page 0xE a port write can switch to a bank of its own: the handlers and the
// page tables give the same map. With the tables in place the core runs a flat block
// straight from memory until a remap, then the rest of the slice page by page.
struct Banked {
  uint8_t bank[0x1000];
  bool remap = false;
  const uint8_t *read[16];
  const uint8_t *fetch[16];
  uint8_t *write[16];
  void map(bool on) {
    remap = on;
    for (int k = 0; k < 16; k++) read[k] = fetch[k] = write[k] = bus.mem + 0x1000 * k;
    if (on) read[0xE] = fetch[0xE] = write[0xE] = bank;
  }
};
Banked banked;

uint8_t *banked_at(uint16_t a) { return banked.remap && a >> 12 == 0xE ? &banked.bank[a & 0xFFF] : &bus.mem[a]; }
int32_t banked_read(uint16_t a) { return *banked_at(a); }
void banked_write(uint16_t a, uint8_t v) { *banked_at(a) = v; }
// A bus that keeps its pages in place ignores the port.
bool banked_keep = false;
void banked_port_write(uint16_t p, uint8_t v) {
  bus_port_write(p, v);
  if ((p & 7) == 7 && !banked_keep) banked.map(v & 1);
}

struct BankedRun {
  std::vector<int32_t> consumed;
  z80_regs regs;
  std::vector<uint8_t> mem;
  std::vector<PortWrite> writes;
};

// Random memory run in random slices with random interrupts; plant (when given) then writes
// code of its own at PC. keep: the port remaps nothing; fixed: the bus says so; plain: it
// says its port handlers look at no register (they look at none).
using Plant = void (*)(uint32_t (*next)(uint32_t &), uint32_t &x, uint16_t pc);
BankedRun run_banked(uint32_t seed, bool tables, Plant plant = nullptr, bool keep = false, bool fixed = false,
                     bool plain = false) {
  uint32_t x = seed;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return x;
  };
  for (uint8_t &b : bus.mem) b = uint8_t(next());
  for (uint8_t &b : banked.bank) b = uint8_t(next());
  banked.map(false);
  banked_keep = keep;
  bus.writes.clear();
  const engine_bus8 handlers = {banked_read, banked_read, banked_write, bus_port_read, banked_port_write,
                                tables ? banked.read : nullptr, tables ? banked.fetch : nullptr,
                                tables ? banked.write : nullptr, fixed, plain};
  engine_register_bus8(ENGINE_BUS_QSF, &handlers);
  z80_reset(nullptr);
  z80_set_reg(Z80_SP, next() & 0xFFFF);
  const uint16_t pc = uint16_t(next());
  z80_set_reg(Z80_PC, pc);
  if (plant) {
    plant([](uint32_t &y) {
      y ^= y << 13, y ^= y >> 17, y ^= y << 5;
      return y;
    }, x, pc);
  }
  BankedRun run;
  for (int i = 0; i < 300; i++) {
    const uint32_t r = next();
    if (r % 7 == 0) z80_set_irq_line(0, int32_t(r >> 8 & 1));
    if (r % 11 == 0) z80_set_irq_line(Z80_LINE_NMI, int32_t(r >> 9 & 1));
    run.consumed.push_back(z80_execute(int32_t(r >> 16) % 3000 + 1));
  }
  z80_get_context(&run.regs);
  run.mem.assign(bus.mem, bus.mem + 0x10000);
  run.mem.insert(run.mem.end(), banked.bank, banked.bank + 0x1000);
  run.writes = bus.writes;
  engine_register_bus8(ENGINE_BUS_QSF, &kHandlers);
  banked_keep = false;
  return run;
}

void expect_same_runs(const BankedRun &a, const BankedRun &b) {
  EXPECT_EQ(a.consumed, b.consumed);
  EXPECT_EQ(std::memcmp(&a.regs, &b.regs, sizeof a.regs), 0) << "PC " << a.regs.pc << "/" << b.regs.pc;
  EXPECT_TRUE(a.mem == b.mem);
  ASSERT_EQ(a.writes.size(), b.writes.size());
  for (size_t i = 0; i < a.writes.size(); i++) {
    EXPECT_EQ(a.writes[i].port, b.writes[i].port);
    EXPECT_EQ(a.writes[i].value, b.writes[i].value);
    EXPECT_EQ(a.writes[i].icount, b.writes[i].icount) << "write " << i;
  }
}

TEST_F(Z80, PageTablesRunLikeTheHandlers) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    const BankedRun a = run_banked(seed, false), b = run_banked(seed, true);
    expect_same_runs(a, b);
  }
}

// The threaded loop (every opcode with its own dispatch) against the loop with one shared
// dispatch, on random memory through the handlers and on the flat block.
TEST_F(Z80, ThreadedDispatchRunsLikeTheSharedOne) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    const bool tables = seed & 1;
    z80_set_threaded_dispatch(false);
    const BankedRun a = run_banked(seed * 7919, tables);
    z80_set_threaded_dispatch(true);
    const BankedRun b = run_banked(seed * 7919, tables);
    expect_same_runs(a, b);
  }
}

// Block copies at PC: LD BC,n / LD HL,n / LD DE,n then LDIR or LDDR, twenty times over,
// with counts of 1 to 600 (some 0: 65536 passes) and destinations that often run over the
// copy's own two bytes, just before them or just after.
void plant_copies(uint32_t (*next)(uint32_t &), uint32_t &x, uint16_t pc) {
  uint16_t at = pc;
  auto put = [&at](uint32_t b) { bus.mem[at++] = uint8_t(b); };
  for (int i = 0; i < 20; i++) {
    const uint32_t r = next(x);
    const uint32_t count = r % 13 == 0 ? 0 : 1 + next(x) % 600;
    const bool down = r & 1;
    const uint16_t copy = uint16_t(at + 9);  // where the ED lands
    uint32_t de;
    switch (r >> 1 & 3) {
      case 0: de = copy + (down ? 40 : -40) + int32_t(next(x) % 5) - 2; break;  // runs into itself
      case 1: de = copy + (down ? -2 : 2) + int32_t(next(x) % 3) - 1; break;     // just past it
      default: de = next(x); break;
    }
    const uint32_t hl = r >> 3 & 1 ? de + (down ? 1 : -1) : next(x);  // a fill, or anywhere
    put(0x01), put(count), put(count >> 8);
    put(0x21), put(hl), put(hl >> 8);
    put(0x11), put(de), put(de >> 8);
    put(0xED), put(down ? 0xB8 : 0xB0);
  }
}

// LDIR and LDDR on the flat block (many passes at once) against the handlers, one pass per
// dispatch, in both dispatch forms.
TEST_F(Z80, BlockCopiesRunLikeTheHandlers) {
  for (uint32_t seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    z80_set_threaded_dispatch(seed & 1);
    const BankedRun a = run_banked(seed * 104729, false, plant_copies);
    const BankedRun b = run_banked(seed * 104729, true, plant_copies);
    z80_set_threaded_dispatch(true);
    expect_same_runs(a, b);
  }
}

// A bus that says its pages stay in place: the flat loop goes on after its port calls
// without looking at the tables, and runs as when it looks.
TEST_F(Z80, FixedPagesRunLikeLookedAtOnes) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    z80_set_threaded_dispatch(seed & 1);
    const BankedRun a = run_banked(seed * 31337, true, nullptr, true, false);
    const BankedRun b = run_banked(seed * 31337, true, nullptr, true, true);
    z80_set_threaded_dispatch(true);
    expect_same_runs(a, b);
  }
}

// Port instructions at PC among the random bytes: OUT (n),A, IN A,(n) and every IN r,(C) and
// OUT (C),r, so that plain ports meet each form.
void plant_ports(uint32_t (*next)(uint32_t &), uint32_t &x, uint16_t pc) {
  uint16_t at = pc;
  for (int i = 0; i < 300; i++) {
    const uint32_t r = next(x);
    switch (r % 4) {
      case 0: bus.mem[at++] = 0xD3, bus.mem[at++] = uint8_t(r >> 8); break;
      case 1: bus.mem[at++] = 0xDB, bus.mem[at++] = uint8_t(r >> 8); break;
      case 2: bus.mem[at++] = 0xED, bus.mem[at++] = uint8_t(0x40 | (r >> 8 & 0x38) | (r >> 16 & 1)); break;
      default: bus.mem[at++] = uint8_t(0x40 + (r >> 8) % 0x36); break;  // a load between
    }
  }
}

// Plain ports: IN and OUT hand the handler the cycle count alone and keep the registers in
// the loop, and run as when every register goes round the call.
TEST_F(Z80, PlainPortsRunLikeWrittenBackOnes) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE(seed);
    z80_set_threaded_dispatch(seed & 1);
    bus.port_value = uint8_t(seed * 37);
    const BankedRun a = run_banked(seed * 7717, true, plant_ports, true, true, false);
    const BankedRun b = run_banked(seed * 7717, true, plant_ports, true, true, true);
    z80_set_threaded_dispatch(true);
    expect_same_runs(a, b);
    ASSERT_GT(a.writes.size(), 10u);  // the planted code ran
  }
}

int32_t read_one(uint16_t) { return 1; }
int32_t read_two(uint16_t) { return 2; }
void write_none(uint16_t, uint8_t) {}
int32_t port_none(uint16_t) { return 0xFF; }
void out_none(uint16_t, uint8_t) {}

TEST(Z80Routes, HandlersFollowTheRowTheTableAndRegistrations) {
  const engine_bus8 one = {read_one, nullptr, write_none, port_none, out_none};
  const engine_bus8 two = {read_two, nullptr, write_none, port_none, out_none};
  static const engine_entry ay_rows[] = {
      {ENGINE_AY, 0, "a", ".a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 50, nullptr},
      {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  static const engine_entry sam_rows[] = {
      {ENGINE_SAM, 0, "s", ".s", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 50, nullptr},
      {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr}};
  engine_register_bus8(ENGINE_BUS_AY, &one);
  engine_register_bus8(ENGINE_BUS_SAM, &two);
  engine_set_table(ay_rows);
  EXPECT_EQ(engine_read8(0), 0xFF);  // no current row
  engine_detect(0, "x.a", 1);
  EXPECT_EQ(engine_read8(0), 1);
  EXPECT_EQ(engine_read_opcode(0), 1);
  // Another table whose row 0 is another machine: the same index, other handlers.
  engine_set_table(sam_rows);
  engine_detect(0, "x.s", 1);
  EXPECT_EQ(engine_read8(0), 2);
  // A new registration for the current row takes over at once.
  engine_register_bus8(ENGINE_BUS_SAM, &one);
  EXPECT_EQ(engine_read8(0), 1);
  // A set with a handler missing takes the full routes, which answer for what is missing.
  const engine_bus8 partial = {read_two, nullptr, nullptr, nullptr, nullptr};
  engine_register_bus8(ENGINE_BUS_SAM, &partial);
  EXPECT_EQ(engine_read8(0), 2);
  EXPECT_EQ(engine_port_read(0), 0xFF);
  engine_write8(0, 0);
  engine_current = -1;
  EXPECT_EQ(engine_read8(0), 0xFF);
  engine_register_bus8(ENGINE_BUS_AY, nullptr);
  engine_register_bus8(ENGINE_BUS_SAM, nullptr);
  engine_set_table(nullptr);
}

}  // namespace
