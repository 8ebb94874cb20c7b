// MIPS I instruction encoder for test programs: registers by name, labels, and the
// word layout of the published instruction formats.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mips {

// Encodes instructions as 32-bit words and collects them into a program whose branches and jumps
// may name labels placed later. The encoder functions return plain words; Program appends them
// with << and notes the word index of each label, branch and jump. link() then patches a copy of
// the words, and bytes() links and serialises the result. The enumerators count up from 0 in
// hardware register order, so they go straight into the register fields: t0 is 8 and ra is 31.
enum Reg {
  zero, at, v0, v1, a0, a1, a2, a3, t0, t1, t2, t3, t4, t5, t6, t7,
  s0, s1, s2, s3, s4, s5, s6, s7, t8, t9, k0, k1, gp, sp, fp, ra
};

// Takes registers in field order, while the mnemonics below take the destination first as assembly
// does. Nothing is masked, so registers and sa must lie in 0..31 or they spill into the next
// field. addu(v0, a0, a1) becomes R(0x21, 4, 5, 2), which is 0x00851021.
constexpr uint32_t R(uint32_t funct, int rs, int rt, int rd, int sa = 0) {
  return (uint32_t(rs) << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11) | (uint32_t(sa) << 6) | funct;
}
// The mask keeps a negative immediate from flooding the opcode and register fields: -4 is stored
// as 0xFFFC. Higher bits are dropped silently, so callers keep imm within 16 bits.
constexpr uint32_t I(uint32_t op, int rs, int rt, int32_t imm) {
  return (op << 26) | (uint32_t(rs) << 21) | (uint32_t(rt) << 16) | (uint32_t(imm) & 0xFFFF);
}

constexpr uint32_t nop = 0;
constexpr uint32_t sll(int rd, int rt, int sa) { return R(0x00, 0, rt, rd, sa); }
constexpr uint32_t jr(int rs) { return R(0x08, rs, 0, 0); }
constexpr uint32_t jalr(int rd, int rs) { return R(0x09, rs, 0, rd); }
constexpr uint32_t syscall() { return 0x0C; }
constexpr uint32_t brk() { return 0x0D; }
constexpr uint32_t mfhi(int rd) { return R(0x10, 0, 0, rd); }
constexpr uint32_t mflo(int rd) { return R(0x12, 0, 0, rd); }
constexpr uint32_t mthi(int rs) { return R(0x11, rs, 0, 0); }
constexpr uint32_t mult(int rs, int rt) { return R(0x18, rs, rt, 0); }
constexpr uint32_t multu(int rs, int rt) { return R(0x19, rs, rt, 0); }
constexpr uint32_t div_(int rs, int rt) { return R(0x1A, rs, rt, 0); }
constexpr uint32_t divu(int rs, int rt) { return R(0x1B, rs, rt, 0); }
constexpr uint32_t add(int rd, int rs, int rt) { return R(0x20, rs, rt, rd); }
constexpr uint32_t addu(int rd, int rs, int rt) { return R(0x21, rs, rt, rd); }
constexpr uint32_t sub(int rd, int rs, int rt) { return R(0x22, rs, rt, rd); }
constexpr uint32_t subu(int rd, int rs, int rt) { return R(0x23, rs, rt, rd); }
constexpr uint32_t and_(int rd, int rs, int rt) { return R(0x24, rs, rt, rd); }
constexpr uint32_t or_(int rd, int rs, int rt) { return R(0x25, rs, rt, rd); }
constexpr uint32_t slt(int rd, int rs, int rt) { return R(0x2A, rs, rt, rd); }
constexpr uint32_t sltu(int rd, int rs, int rt) { return R(0x2B, rs, rt, rd); }
// Opcode 1 is shared by several branches; the rt field holds the condition instead of a register,
// 0 here and 17 for bgezal.
constexpr uint32_t bltz(int rs, int off) { return I(1, rs, 0, off); }
constexpr uint32_t bgezal(int rs, int off) { return I(1, rs, 17, off); }
// Takes a byte address but stores a word index without the top four bits, which the CPU takes from
// the delay slot's address. j(0x80010000) gives 0x08004000.
constexpr uint32_t j(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (3u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t beq(int rs, int rt, int off) { return I(4, rs, rt, off); }
constexpr uint32_t bne(int rs, int rt, int off) { return I(5, rs, rt, off); }
constexpr uint32_t blez(int rs, int off) { return I(6, rs, 0, off); }
constexpr uint32_t addi(int rt, int rs, int32_t imm) { return I(8, rs, rt, imm); }
constexpr uint32_t addiu(int rt, int rs, int32_t imm) { return I(9, rs, rt, imm); }
constexpr uint32_t slti(int rt, int rs, int32_t imm) { return I(0x0A, rs, rt, imm); }
constexpr uint32_t sltiu(int rt, int rs, int32_t imm) { return I(0x0B, rs, rt, imm); }
constexpr uint32_t andi(int rt, int rs, int32_t imm) { return I(0x0C, rs, rt, imm); }
constexpr uint32_t ori(int rt, int rs, int32_t imm) { return I(0x0D, rs, rt, imm); }
constexpr uint32_t lui(int rt, int32_t imm) { return I(0x0F, 0, rt, imm); }
constexpr uint32_t mfc0(int rt, int rd) { return (0x10u << 26) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t mtc0(int rt, int rd) { return (0x10u << 26) | (4u << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t rfe() { return 0x42000010; }
// The rs field selects the kind of move: 0 and 4 read and write data registers, 2 and 6 control
// registers.
constexpr uint32_t mfc2(int rt, int rd) { return (0x12u << 26) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t cfc2(int rt, int rd) { return (0x12u << 26) | (2u << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t mtc2(int rt, int rd) { return (0x12u << 26) | (4u << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
constexpr uint32_t ctc2(int rt, int rd) { return (0x12u << 26) | (6u << 21) | (uint32_t(rt) << 16) | (uint32_t(rd) << 11); }
// Bit 25 marks a coprocessor command rather than a register move, leaving 25 bits for cmd.
constexpr uint32_t cop2(uint32_t cmd) { return (0x12u << 26) | (1u << 25) | (cmd & 0x1FFFFFF); }
// Loads and stores follow the assembly order rt, off(base); base lands in the rs field.
constexpr uint32_t lb(int rt, int32_t off, int base) { return I(0x20, base, rt, off); }
constexpr uint32_t lh(int rt, int32_t off, int base) { return I(0x21, base, rt, off); }
constexpr uint32_t lwl(int rt, int32_t off, int base) { return I(0x22, base, rt, off); }
constexpr uint32_t lw(int rt, int32_t off, int base) { return I(0x23, base, rt, off); }
constexpr uint32_t lbu(int rt, int32_t off, int base) { return I(0x24, base, rt, off); }
constexpr uint32_t lhu(int rt, int32_t off, int base) { return I(0x25, base, rt, off); }
constexpr uint32_t lwr(int rt, int32_t off, int base) { return I(0x26, base, rt, off); }
constexpr uint32_t sb(int rt, int32_t off, int base) { return I(0x28, base, rt, off); }
constexpr uint32_t sh(int rt, int32_t off, int base) { return I(0x29, base, rt, off); }
constexpr uint32_t swl(int rt, int32_t off, int base) { return I(0x2A, base, rt, off); }
constexpr uint32_t sw(int rt, int32_t off, int base) { return I(0x2B, base, rt, off); }
constexpr uint32_t swr(int rt, int32_t off, int base) { return I(0x2E, base, rt, off); }

// A program under construction at a base address, with labels for branches and jumps.
struct Program {
  uint32_t base;
  std::vector<uint32_t> words;
  // Holds word indexes, not addresses, so branch offsets do not depend on base.
  std::map<std::string, size_t> labels;
  std::vector<std::pair<size_t, std::string>> branches, jumps;

  explicit Program(uint32_t base_address = 0x80010000) : base(base_address) {}
  uint32_t here() const { return base + 4 * uint32_t(words.size()); }
  Program &operator<<(uint32_t w) {
    words.push_back(w);
    return *this;
  }
  Program &label(const std::string &name) {
    // The label names the next word to be appended; defining a name again moves it.
    labels[name] = words.size();
    return *this;
  }
  // A branch word whose 16-bit offset is filled in for the label.
  Program &branch(uint32_t w, const std::string &name) {
    // Recorded before the push, so the index is that of the branch word itself.
    branches.push_back({words.size(), name});
    // The offset field must be zero here because link() ORs the real offset in.
    words.push_back(w & 0xFFFF0000u);
    return *this;
  }
  Program &jump(uint32_t opcode_word, const std::string &name) {
    jumps.push_back({words.size(), name});
    // Keeps just the 6-bit opcode, so the target given to jal() or j() does not matter.
    words.push_back(opcode_word & 0xFC000000u);
    return *this;
  }
  // Loads a 32-bit constant (always two words).
  Program &li(int rt, uint32_t value) {
    // lui clears the low half and ori zero-extends its immediate, so the upper half needs no carry
    // correction even when bit 15 of value is set.
    words.push_back(lui(rt, int32_t(value >> 16)));
    words.push_back(ori(rt, rt, int32_t(value & 0xFFFF)));
    return *this;
  }
  // An undefined label makes at() throw std::out_of_range, here and in link().
  uint32_t address(const std::string &name) const { return base + 4 * uint32_t(labels.at(name)); }
  std::vector<uint32_t> link() const {
    // Patching a copy leaves words unlinked, so the program can grow and be linked again.
    std::vector<uint32_t> out = words;
    for (auto &b : branches) {
      // Branch offsets count words from the delay slot, the word after the branch. A branch at
      // index 3 to a label at 7 gets 3; a branch to itself gets -1, stored as 0xFFFF.
      int32_t off = int32_t(labels.at(b.second)) - int32_t(b.first + 1);
      out[b.first] |= uint32_t(off) & 0xFFFF;
    }
    for (auto &jp : jumps) out[jp.first] |= (address(jp.second) >> 2) & 0x3FFFFFF;
    return out;
  }
  // Each word goes out low byte first: 0x27BDFFE8 becomes E8 FF BD 27.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    for (uint32_t w : link())
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    return b;
  }
};

}  // namespace mips
