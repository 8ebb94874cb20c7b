// MSX-engine Z80: descriptor tables for the Z80, R800 and LR35902, the run loop with its
// cycle model, prefixes, interrupts and halt skip, and the operations with their flags.
#include "cpu/z80_kss/kssz80.h"
#include "cpu/z80_kss/kssz80_loop.h"

#include <cstring>
#include <array>
#include <initializer_list>
#include <utility>

// The run loop and the instructions are left out of the fuzzer's coverage tracing: they
// run millions of times for every fuzzed file and would take nearly all of its time; the
// machine's ports, memory windows and chips stay traced.
#if defined(__clang__)
#define KSSZ80_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define KSSZ80_UNTRACED
#endif

namespace {

// Address modes.
enum : uint8_t {
  // The mode decides what lands in c->address before the operand is read. AM_NONE leaves the old
  // address in place, which the CB descriptors rely on. AM_HLM is a memory operand with a
  // displacement after DD/FD, while AM_HLX is the bare pair value that 16-bit ADD uses as its left
  // operand.
  AM_NONE, AM_AN, AM_NN, AM_BC, AM_DE, AM_HL, AM_HLX, AM_HLM, AM_HLI, AM_HLD, AM_FFN, AM_FFC, AM_SP,
};
// Source kinds.
enum : uint8_t {
  // Reading a source can have side effects: S_POP moves SP, the immediates advance next_pc, and
  // S_I and S_R also set F. S_HLX, S_HX and S_LX follow the DD/FD prefix; S_HL, S_H and S_L do
  // not.
  S_NONE, S_B, S_C, S_D, S_E, S_H, S_L, S_MEM, S_A, S_BC, S_DE, S_HL, S_AF, S_SP, S_MEMW, S_IMM,
  S_IMMW, S_HLX, S_HX, S_LX, S_I, S_R, S_ZERO, S_POP, S_IMMS, S_AFGB,
};
// Destination kinds.
enum : uint8_t {
  // The D_REP kinds store nothing: they rewind next_pc so that a block instruction runs again.
  // D_AFGB and its source twin repack F into the LR35902 bit layout.
  D_NONE, D_B, D_C, D_D, D_E, D_H, D_L, D_MEM, D_A, D_BC, D_DE, D_HL, D_AF, D_SP, D_MEMW, D_HLX,
  D_HX, D_LX, D_I, D_R, D_REP0, D_REPBC, D_REPCP, D_REPB, D_PUSH, D_AFGB,
};
// Operations.
enum : uint8_t {
  // O_NOP is also the operation of every plain load: the source stage fills c->data and the
  // destination stage stores it, with nothing in between.
  O_NOP, O_ADD, O_ADC, O_SUB, O_SBC, O_AND, O_XOR, O_OR, O_CP, O_INC, O_DEC, O_INC16, O_DEC16,
  O_ADD16, O_ADC16, O_SBC16, O_RLCA, O_RRCA, O_RLA, O_RRA, O_DAA, O_CPL, O_SCF, O_CCF, O_NEG,
  O_JP, O_JPC1, O_JPC2, O_JR, O_JRC, O_DJNZ, O_CALL, O_CALLC1, O_CALLC2, O_RETC1, O_RETC2,
  O_RETN, O_RST, O_HALT, O_DI, O_EI, O_EXAF, O_EXX, O_EXDE, O_EXSP, O_IN, O_INF, O_OUT, O_IM,
  O_RLC, O_RRC, O_RL, O_RR, O_SLA, O_SRA, O_SLL, O_SRL, O_BIT, O_RES, O_SET, O_SWAP,
  O_PCB, O_PDD, O_PED, O_PFD, O_LDI, O_LDD, O_CPI, O_CPD, O_INI, O_IND, O_OUTI, O_OUTD,
  O_RRD, O_RLD, O_MULUB, O_MULUW, O_ESC,
};

constexpr uint8_t FS = 0x80, FZ = 0x40, FY = 0x20, FH = 0x10, FX = 0x08, FP = 0x04, FN = 0x02,
                  FC = 0x01;

// Cycle-table offsets of the single entries.
constexpr int kDjnz = 1280, kCallCc = 1282, kJrCc = 1284, kJpCc = 1286, kRetCc = 1288,
              kRepeat = 1290;
// Five pages of 256 entries come first: main at 0, after DD/FD at 256, CB at 512, indexed CB at
// 768, ED at 1024. Six single entries follow at every second slot from 1280, so the last index is
// 1280 + 2 * 5 = 1290.
constexpr int kCycleTableSize = 1291;

// cb and cb_lr map a CB opcode shifted right by 3 to its operation: 0x46 >> 3 = 8 gives O_BIT. The
// cycle tables hold only the cost on top of m1_cost, mem_cost and io_cost, which the access
// helpers charge as they go.
struct Tables {
  uint8_t cb[32], cb_lr[32];
  uint8_t cyc_z80[kCycleTableSize], cyc_r800[kCycleTableSize], cyc_lr[kCycleTableSize];
  Tables();
};

// The arguments follow the field order of kssz80_desc (destination, source, mode, operation), but
// body() works in the order mode, source, operation, destination.
constexpr kssz80_desc D(uint8_t dst, uint8_t src, uint8_t mode, uint8_t op) { return {dst, src, mode, op}; }

// A plain aggregate with constexpr access, so that whole tables can be built at compile time and
// then passed by reference as a template argument to compile().
struct DescTable {
  kssz80_desc d[256];
  constexpr kssz80_desc &operator[](int i) { return d[i]; }
  constexpr const kssz80_desc &operator[](int i) const { return d[i]; }
};

// Register field (0-7: B C D E H L (HL) A) as source and destination kinds; `hl` chooses
// whether H and L follow the index prefix.
constexpr uint8_t src_r(int r, bool idx) {
  // Field 6 yields S_MEM, which reads c->address, so the descriptor also needs a mode that sets
  // the address, or an earlier stage must have set it.
  const uint8_t plain[8] = {S_B, S_C, S_D, S_E, S_H, S_L, S_MEM, S_A};
  if (idx && r == 4) return S_HX;
  if (idx && r == 5) return S_LX;
  return plain[r];
}
constexpr uint8_t dst_r(int r, bool idx) {
  const uint8_t plain[8] = {D_B, D_C, D_D, D_E, D_H, D_L, D_MEM, D_A};
  if (idx && r == 4) return D_HX;
  if (idx && r == 5) return D_LX;
  return plain[r];
}

// Fills every slot with a no-op, lays the Z80 instructions over that, and for the LR35902
// overwrites the slots that differ. The LR35902 assignments must stay last, or the shared ones
// would replace them.
constexpr DescTable build_main(bool lr) {
  DescTable t{};
  const bool ix = !lr;                      // H/L by prefix
  const uint8_t hlm = lr ? AM_HL : AM_HLM;  // (HL) operand mode
  const uint8_t hlx_s = lr ? S_HL : S_HLX, hlx_d = lr ? D_HL : D_HLX;
  const uint8_t rr_s[4] = {S_BC, S_DE, S_HL, S_SP}, rr_d[4] = {D_BC, D_DE, D_HL, D_SP};
  auto rrs = [&](int p) { return p == 2 ? hlx_s : rr_s[p]; };
  auto rrd = [&](int p) { return p == 2 ? hlx_d : rr_d[p]; };
  for (int i = 0; i < 256; ++i) t[i] = D(D_NONE, S_NONE, AM_NONE, O_NOP);
  // 0x40-0x7F: LD r,r' (HALT at 0x76). With an (HL) operand the partner stays plain H/L.
  for (int d = 0; d < 8; ++d)
    for (int s = 0; s < 8; ++s) {
      // Bits 5-3 are the destination and bits 2-0 the source: 0x41 gives d = 0, s = 1, which is LD
      // B,C.
      int op = 0x40 | (d << 3) | s;
      if (op == 0x76) {
        t[op] = D(D_NONE, S_NONE, AM_NONE, O_HALT);
        continue;
      }
      // After DD, opcode 0x66 loads the real H from (IX+d), not IXH, so a memory operand on either
      // side turns off the prefixed halves for both.
      bool mem = d == 6 || s == 6;
      t[op] = D(dst_r(d, ix && !mem), src_r(s, ix && !mem), mem ? hlm : uint8_t(AM_NONE), O_NOP);
    }
  // 0x80-0xBF: ALU A,r.
  const uint8_t alu[8] = {O_ADD, O_ADC, O_SUB, O_SBC, O_AND, O_XOR, O_OR, O_CP};
  // CP gets D_NONE because alu8 returns from it without writing c->data; with D_A the operand
  // itself would be stored in A. Example: a = 2, s = 1 gives 0x91, SUB C.
  for (int a = 0; a < 8; ++a)
    for (int s = 0; s < 8; ++s)
      t[0x80 | (a << 3) | s] =
          D(a == 7 ? D_NONE : D_A, src_r(s, ix), s == 6 ? hlm : uint8_t(AM_NONE), alu[a]);
  for (int a = 0; a < 8; ++a) t[0xC6 | (a << 3)] = D(a == 7 ? D_NONE : D_A, S_IMM, AM_NONE, alu[a]);
  for (int r = 0; r < 8; ++r) {
    // For field 6 the address stage runs before the source stage, so 0x36 after DD/FD fetches its
    // displacement first and its immediate second, which is their order in memory.
    const uint8_t m = r == 6 ? hlm : uint8_t(AM_NONE);
    t[0x04 | (r << 3)] = D(dst_r(r, ix), src_r(r, ix), m, O_INC);
    t[0x05 | (r << 3)] = D(dst_r(r, ix), src_r(r, ix), m, O_DEC);
    t[0x06 | (r << 3)] = D(dst_r(r, ix), S_IMM, m, O_NOP);
  }
  for (int p = 0; p < 4; ++p) {
    t[0x01 | (p << 4)] = D(rrd(p), S_IMMW, AM_NONE, O_NOP);
    t[0x03 | (p << 4)] = D(rrd(p), rrs(p), AM_NONE, O_INC16);
    t[0x0B | (p << 4)] = D(rrd(p), rrs(p), AM_NONE, O_DEC16);
    // No memory is read here: the mode places the left operand in c->address, and O_ADD16 adds
    // c->data to that number.
    t[0x09 | (p << 4)] = D(hlx_d, rrs(p), lr ? AM_HL : AM_HLX, O_ADD16);
  }
  t[0x02] = D(D_MEM, S_A, AM_BC, O_NOP);
  t[0x12] = D(D_MEM, S_A, AM_DE, O_NOP);
  t[0x0A] = D(D_A, S_MEM, AM_BC, O_NOP);
  t[0x1A] = D(D_A, S_MEM, AM_DE, O_NOP);
  t[0x22] = D(D_MEMW, hlx_s, AM_NN, O_NOP);
  t[0x2A] = D(hlx_d, S_MEMW, AM_NN, O_NOP);
  t[0x32] = D(D_MEM, S_A, AM_NN, O_NOP);
  t[0x3A] = D(D_A, S_MEM, AM_NN, O_NOP);
  t[0x07] = D(D_A, S_A, AM_NONE, O_RLCA);
  t[0x0F] = D(D_A, S_A, AM_NONE, O_RRCA);
  t[0x17] = D(D_A, S_A, AM_NONE, O_RLA);
  t[0x1F] = D(D_A, S_A, AM_NONE, O_RRA);
  t[0x27] = D(D_NONE, S_NONE, AM_NONE, O_DAA);
  t[0x2F] = D(D_NONE, S_NONE, AM_NONE, O_CPL);
  t[0x37] = D(D_NONE, S_NONE, AM_NONE, O_SCF);
  t[0x3F] = D(D_NONE, S_NONE, AM_NONE, O_CCF);
  t[0x08] = D(D_NONE, S_NONE, AM_NONE, O_EXAF);
  t[0x10] = D(D_NONE, S_IMM, AM_NONE, O_DJNZ);
  t[0x18] = D(D_NONE, S_IMM, AM_NONE, O_JR);
  for (int c = 0; c < 4; ++c) t[0x20 | (c << 3)] = D(D_NONE, S_IMM, AM_NONE, O_JRC);
  for (int c = 0; c < 8; ++c) {
    // The conditional return has no S_POP source, because the pop may happen only once the
    // condition holds; the handler does it. Conditions 0-3 and 4-7 use separate operations, and
    // the second of each pair adds 4 to the two bits it takes from the opcode.
    t[0xC0 | (c << 3)] = D(D_NONE, S_NONE, AM_NONE, c < 4 ? O_RETC1 : O_RETC2);
    t[0xC2 | (c << 3)] = D(D_NONE, S_IMMW, AM_NONE, c < 4 ? O_JPC1 : O_JPC2);
    t[0xC4 | (c << 3)] = D(D_NONE, S_IMMW, AM_NONE, c < 4 ? O_CALLC1 : O_CALLC2);
    t[0xC7 | (c << 3)] = D(D_NONE, S_NONE, AM_NONE, O_RST);
  }
  for (int p = 0; p < 4; ++p) {
    // PUSH and POP use pair 3 for AF, where the other pair instructions use SP.
    const uint8_t s = p == 3 ? uint8_t(S_AF) : rrs(p), d = p == 3 ? uint8_t(D_AF) : rrd(p);
    t[0xC1 | (p << 4)] = D(d, S_POP, AM_NONE, O_NOP);
    t[0xC5 | (p << 4)] = D(D_PUSH, s, AM_NONE, O_NOP);
  }
  t[0xC3] = D(D_NONE, S_IMMW, AM_NONE, O_JP);
  // RET is a jump whose target comes from the stack: the source stage pops it and O_JP copies it
  // to next_pc.
  t[0xC9] = D(D_NONE, S_POP, AM_NONE, O_JP);
  t[0xCD] = D(D_NONE, S_IMMW, AM_NONE, O_CALL);
  t[0xCB] = D(D_NONE, S_NONE, AM_NONE, O_PCB);
  t[0xD3] = D(D_NONE, S_A, AM_AN, O_OUT);
  t[0xDB] = D(D_A, S_NONE, AM_AN, O_IN);
  t[0xD9] = D(D_NONE, S_NONE, AM_NONE, O_EXX);
  t[0xDD] = D(D_NONE, S_NONE, AM_NONE, O_PDD);
  // O_EXSP leaves the old stack word in c->data, and the destination stage then puts it into HL,
  // IX or IY.
  t[0xE3] = D(hlx_d, hlx_s, AM_SP, O_EXSP);
  // Despite its usual notation JP (HL) reads no memory: the pair's value is the target.
  t[0xE9] = D(D_NONE, hlx_s, AM_NONE, O_JP);
  t[0xEB] = D(D_NONE, S_NONE, AM_NONE, O_EXDE);
  t[0xED] = D(D_NONE, S_NONE, AM_NONE, O_PED);
  t[0xF3] = D(D_NONE, S_NONE, AM_NONE, O_DI);
  t[0xF9] = D(D_SP, hlx_s, AM_NONE, O_NOP);
  t[0xFB] = D(D_NONE, S_NONE, AM_NONE, O_EI);
  t[0xFD] = D(D_NONE, S_NONE, AM_NONE, O_PFD);
  if (!lr) return t;
  t[0x08] = D(D_MEMW, S_SP, AM_NN, O_NOP);
  t[0x10] = D(D_NONE, S_NONE, AM_NONE, O_HALT);
  t[0x22] = D(D_MEM, S_A, AM_HLI, O_NOP);
  t[0x2A] = D(D_A, S_MEM, AM_HLI, O_NOP);
  t[0x32] = D(D_MEM, S_A, AM_HLD, O_NOP);
  t[0x3A] = D(D_A, S_MEM, AM_HLD, O_NOP);
  t[0xD9] = D(D_NONE, S_POP, AM_NONE, O_RETN);
  t[0xE0] = D(D_MEM, S_A, AM_FFN, O_NOP);
  t[0xF0] = D(D_A, S_MEM, AM_FFN, O_NOP);
  t[0xE2] = D(D_MEM, S_A, AM_FFC, O_NOP);
  t[0xF2] = D(D_A, S_MEM, AM_FFC, O_NOP);
  t[0xE8] = D(D_SP, S_IMMS, AM_SP, O_ADD16);
  t[0xF8] = D(D_HL, S_IMMS, AM_SP, O_ADD16);
  t[0xEA] = D(D_MEM, S_A, AM_NN, O_NOP);
  t[0xFA] = D(D_A, S_MEM, AM_NN, O_NOP);
  t[0xF1] = D(D_AFGB, S_POP, AM_NONE, O_NOP);
  t[0xF5] = D(D_PUSH, S_AFGB, AM_NONE, O_NOP);
  // These slots must not keep their Z80 meaning. 0xED in particular would chain through ed_table,
  // which the LR35902 reset sets to null.
  for (int op : {0xD3, 0xDB, 0xDD, 0xE3, 0xE4, 0xEB, 0xEC, 0xED, 0xF4, 0xFC, 0xFD})
    t[op] = D(D_NONE, S_NONE, AM_NONE, O_NOP);
  return t;
}

// Slots left unassigned stay no-ops without operands. The R800 table is the same one with the
// multiplies added at the end.
constexpr DescTable build_ed(bool r800) {
  DescTable t{};
  for (int i = 0; i < 256; ++i) t[i] = D(D_NONE, S_NONE, AM_NONE, O_NOP);
  const uint8_t rr_s[4] = {S_BC, S_DE, S_HL, S_SP}, rr_d[4] = {D_BC, D_DE, D_HL, D_SP};
  for (int r = 0; r < 8; ++r) {
    // Field 6 has no register here: 0x70 reads the port for its flags only, and 0x71 writes 0.
    if (r == 6) {
      t[0x70] = D(D_NONE, S_NONE, AM_BC, O_INF);
      t[0x71] = D(D_NONE, S_ZERO, AM_BC, O_OUT);
      continue;
    }
    t[0x40 | (r << 3)] = D(dst_r(r, false), S_NONE, AM_BC, O_INF);
    t[0x41 | (r << 3)] = D(D_NONE, src_r(r, false), AM_BC, O_OUT);
  }
  for (int p = 0; p < 4; ++p) {
    // c->address again carries the left operand as a number. Plain HL is right even after DD or
    // FD, since the ED prefix clears the index bits of decode.
    t[0x42 | (p << 4)] = D(D_HL, rr_s[p], AM_HL, O_SBC16);
    t[0x4A | (p << 4)] = D(D_HL, rr_s[p], AM_HL, O_ADC16);
    t[0x43 | (p << 4)] = D(D_MEMW, rr_s[p], AM_NN, O_NOP);
    t[0x4B | (p << 4)] = D(rr_d[p], S_MEMW, AM_NN, O_NOP);
  }
  for (int op : {0x44, 0x4C, 0x54, 0x5C, 0x64, 0x6C, 0x74, 0x7C}) t[op] = D(D_A, S_A, AM_NONE, O_NEG);
  for (int op : {0x45, 0x55, 0x5D, 0x65, 0x6D, 0x75, 0x7D, 0x4D}) t[op] = D(D_NONE, S_POP, AM_NONE, O_RETN);
  for (int op : {0x46, 0x4E, 0x66, 0x6E, 0x56, 0x76, 0x5E, 0x7E}) t[op] = D(D_NONE, S_NONE, AM_NONE, O_IM);
  t[0x47] = D(D_I, S_A, AM_NONE, O_NOP);
  t[0x4F] = D(D_R, S_A, AM_NONE, O_NOP);
  t[0x57] = D(D_A, S_I, AM_NONE, O_NOP);
  t[0x5F] = D(D_A, S_R, AM_NONE, O_NOP);
  t[0x67] = D(D_MEM, S_MEM, AM_HL, O_RRD);
  t[0x6F] = D(D_MEM, S_MEM, AM_HL, O_RLD);
  t[0xA0] = D(D_NONE, S_NONE, AM_NONE, O_LDI);
  t[0xA1] = D(D_NONE, S_NONE, AM_NONE, O_CPI);
  t[0xA2] = D(D_NONE, S_NONE, AM_NONE, O_INI);
  t[0xA3] = D(D_NONE, S_NONE, AM_NONE, O_OUTI);
  t[0xA8] = D(D_NONE, S_NONE, AM_NONE, O_LDD);
  t[0xA9] = D(D_NONE, S_NONE, AM_NONE, O_CPD);
  t[0xAA] = D(D_NONE, S_NONE, AM_NONE, O_IND);
  t[0xAB] = D(D_NONE, S_NONE, AM_NONE, O_OUTD);
  // The repeating forms share their operation with the single ones; only the destination kind
  // differs, and it decides whether the instruction runs again.
  t[0xB0] = D(D_REPBC, S_NONE, AM_NONE, O_LDI);
  t[0xB1] = D(D_REPCP, S_NONE, AM_NONE, O_CPI);
  t[0xB2] = D(D_REPB, S_NONE, AM_NONE, O_INI);
  t[0xB3] = D(D_REPB, S_NONE, AM_NONE, O_OUTI);
  t[0xB8] = D(D_REPBC, S_NONE, AM_NONE, O_LDD);
  t[0xB9] = D(D_REPCP, S_NONE, AM_NONE, O_CPD);
  t[0xBA] = D(D_REPB, S_NONE, AM_NONE, O_IND);
  t[0xBB] = D(D_REPB, S_NONE, AM_NONE, O_OUTD);
  t[0xFE] = D(D_NONE, S_NONE, AM_NONE, O_ESC);
  if (!r800) return t;
  // Entry i of mr belongs to opcode mo[i]. The first six opcodes are 8 apart, but A sits at 0xF9,
  // so the opcode cannot be computed from the index alone.
  const uint8_t mr[7] = {S_B, S_C, S_D, S_E, S_H, S_L, S_A};
  const uint8_t mo[7] = {0xC1, 0xC9, 0xD1, 0xD9, 0xE1, 0xE9, 0xF9};
  for (int i = 0; i < 7; ++i) t[mo[i]] = D(D_NONE, mr[i], AM_NONE, O_MULUB);
  for (int p = 0; p < 4; ++p) t[0xC3 | (p << 4)] = D(D_NONE, rr_s[p], AM_NONE, O_MULUW);
  return t;
}

constexpr DescTable kZ80 = build_main(false), kLr = build_main(true);
constexpr DescTable kEdZ80 = build_ed(false), kEdR800 = build_ed(true);

// This overwrites and does not add, so a later call or assignment for the same slot wins; the
// table setup below depends on that order.
void set_list(uint8_t *t, int base, std::initializer_list<int> ops, uint8_t v) {
  for (int op : ops) t[base + op] = v;
}

Tables::Tables() {
  static const uint8_t cbops[8] = {O_RLC, O_RRC, O_RL, O_RR, O_SLA, O_SRA, O_SLL, O_SRL};
  for (int i = 0; i < 32; ++i) {
    // The index is opcode >> 3: 0-7 are the rotates and shifts, 8-15 BIT, 16-23 RES, 24-31 SET.
    // Index 6, opcodes 0x30-0x37, is SLL on the Z80 and SWAP on the LR35902.
    cb[i] = i < 8 ? cbops[i] : uint8_t(i < 16 ? O_BIT : i < 24 ? O_RES : O_SET);
    cb_lr[i] = i == 6 ? uint8_t(O_SWAP) : cb[i];
  }

  // Z80 cycles.
  uint8_t *c = cyc_z80;
  std::memset(c, 0, kCycleTableSize);
  // The page used after DD/FD starts as a copy of the main page; the assignments below then
  // replace the entries whose operand gains a displacement.
  for (int i = 0; i < 256; ++i) c[i] = c[256 + i] = kssz80_z80_cycles[i >> 4][i & 15];
  c[256 + 0x34] = c[256 + 0x35] = 5;
  // After the prefix, storing an immediate at (IX+d) costs 4 for the opcode, 3 each for
  // displacement, immediate and write, and these 2: 15 in all.
  c[256 + 0x36] = 2;
  // After the prefix, LD B,(IX+d) costs 4 for the opcode, 3 for the displacement, 3 for the read
  // and these 5, so 15.
  set_list(c, 256, {0x46, 0x4E, 0x56, 0x5E, 0x66, 0x6E, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x77, 0x7E,
                    0x86, 0x8E, 0x96, 0x9E, 0xA6, 0xAE, 0xB6, 0xBE}, 5);
  for (int i = 0; i < 256; ++i) {
    // After the CB byte, BIT on (HL) costs 4 + 3 + 1 = 8, and a form that writes back adds another
    // 3 for the write.
    c[512 + i] = ((i & 7) == 6) ? 1 : 0;
    // In the indexed form the displacement and the last opcode are plain 3-cycle reads, so after
    // CB a BIT takes 3 + 3 + 3 + 3 = 12 and a write-back form 15.
    c[768 + i] = 3;
  }
  set_list(c, 1024, {0x40, 0x47, 0x48, 0x4F, 0x50, 0x57, 0x58, 0x5F, 0x60, 0x68, 0x70, 0x78, 0xA2, 0xA3,
                     0xAA, 0xAB, 0xB2, 0xB3, 0xBA, 0xBB}, 1);
  set_list(c, 1024, {0xA0, 0xA8, 0xB0, 0xB8}, 2);
  set_list(c, 1024, {0x67, 0x6F}, 4);
  set_list(c, 1024, {0xA1, 0xA9, 0xB1, 0xB9}, 5);
  set_list(c, 1024, {0x42, 0x4A, 0x52, 0x5A, 0x62, 0x6A, 0x72, 0x7A}, 7);
  // The six extras go to every second slot from kDjnz, so their source array must keep the order
  // DJNZ, CALL cc, JR cc, JP cc, RET cc, block repeat.
  for (int i = 0; i < 6; ++i) c[kDjnz + 2 * i] = kssz80_z80_extras[i];

  // R800 cycles.
  c = cyc_r800;
  std::memset(c, 0, kCycleTableSize);
  const std::initializer_list<int> r_main = {0x10, 0x18, 0x34, 0x35, 0x76, 0xC5, 0xC7, 0xCF, 0xD5,
                                             0xD7, 0xDF, 0xE5, 0xE7, 0xEF, 0xF3, 0xF5, 0xF7, 0xFF};
  set_list(c, 0, r_main, 1);
  set_list(c, 256, r_main, 1);
  set_list(c, 256, {0x46, 0x4E, 0x56, 0x5E, 0x66, 0x6E, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77,
                    0x7E, 0x86, 0x8E, 0x96, 0x9E, 0xA6, 0xAE, 0xB6, 0xBE}, 1);
  // These two were set to 1 by the list above and are raised to 2 here, so this line has to come
  // after it.
  c[256 + 0x34] = c[256 + 0x35] = 2;
  for (int i = 0; i < 256; ++i) c[512 + i] = c[768 + i] = (i >= 0x40 && i < 0x80) ? 0 : 1;
  set_list(c, 1024, {0x45, 0x46, 0x4D, 0x4E, 0x55, 0x56, 0x5D, 0x5E, 0x65, 0x66, 0x67, 0x6D, 0x6E, 0x6F,
                     0x75, 0x76, 0x7D, 0x7E, 0xA1, 0xA9, 0xB1, 0xB9}, 1);
  // With two one-cycle fetches the byte multiply takes 2 + 12 = 14 cycles and the word multiply 2
  // + 34 = 36, before page-change cycles, which rd and wr add.
  set_list(c, 1024, {0xC1, 0xC9, 0xD1, 0xD9, 0xE1, 0xE9, 0xF9}, 12);
  set_list(c, 1024, {0xC3, 0xD3, 0xE3, 0xF3}, 34);
  c[kJrCc] = 1;

  // LR35902 cycles.
  c = cyc_lr;
  std::memset(c, 0, kCycleTableSize);
  // Each memory access already costs 4 on this CPU, so these are the internal cycles: CALL nn is
  // 12 for three fetches, 8 for the push and 4 from here, 24 in all.
  set_list(c, 0, {0x03, 0x09, 0x0B, 0x13, 0x18, 0x19, 0x1B, 0x23, 0x29, 0x2B, 0x33, 0x39, 0x3B, 0xC0,
                  0xC3, 0xC5, 0xC7, 0xC8, 0xC9, 0xCD, 0xCF, 0xD0, 0xD5, 0xD7, 0xD8, 0xD9, 0xDF, 0xE2,
                  0xE5, 0xE7, 0xEF, 0xF2, 0xF5, 0xF7, 0xFF}, 4);
  c[0xE8] = c[0xF8] = 8;
  c[0x10] = 28;
  for (int i = 0x30; i < 0x38; ++i) c[512 + i] = 4;
  for (int i = 0x40; i < 0x80; ++i) c[512 + i] = 4;
  c[kCallCc] = 1, c[kJrCc] = 1, c[kJpCc] = 1;
}

const Tables &tables() {
  static const Tables t;
  return t;
}
// The reference is bound during static initialisation, and the reset functions read the tables
// through it, so they must not run before that.
const Tables &T = tables();

// ---- access helpers ----

__attribute__((always_inline)) inline uint32_t rd(kssz80_context *c, uint32_t a) {
  a &= 0xFFFF;
  c->cycles += c->mem_cost;
  // The R800 pays one cycle when the high address byte changes. Fetches, data reads and writes
  // share one remembered page, so code at 0x40xx reading data at 0x80xx pays going there and again
  // on the next fetch.
  if (c->r800 && (a & 0xFF00) != c->r800_page) {
    c->cycles += 1;
    c->r800_page = a & 0xFF00;
  }
  // Eight windows of 8 KB: address 0x9234 is window 4, offset 0x1234. Only reads take this
  // shortcut; writes go through the callback in every case.
  if (c->read_pages) return c->read_pages[a >> 13][a & 0x1FFF];
  return c->mem_read(c->user, a) & 0xFF;
}
__attribute__((always_inline)) inline void wr(kssz80_context *c, uint32_t a, uint32_t v) {
  a &= 0xFFFF;
  c->cycles += c->mem_cost;
  if (c->r800 && (a & 0xFF00) != c->r800_page) {
    c->cycles += 1;
    c->r800_page = a & 0xFF00;
  }
  c->mem_write(c->user, a, v & 0xFF);
}
__attribute__((always_inline)) inline uint32_t fetch(kssz80_context *c) {
  // After a mode 0 interrupt the instruction bytes come from the bus. Bit 0x100 marks the last
  // such byte, and bit 0x200 says to take this byte from memory at next_pc instead. Bytes taken
  // from the bus itself do not move next_pc.
  if (c->bus_fetch) {
    c->cycles += c->io_cost;
    const uint32_t v = c->bus_read(c->user, 0);
    if (v & 0x100) c->bus_fetch = 0;
    if (v & 0x200) {
      const uint32_t b = rd(c, c->next_pc);
      c->next_pc = (c->next_pc + 1) & 0xFFFF;
      return b;
    }
    return v & 0xFF;
  }
  const uint32_t b = rd(c, c->next_pc);
  c->next_pc = (c->next_pc + 1) & 0xFFFF;
  return b;
}
inline uint32_t fetch_word(kssz80_context *c) {
  // The low byte is fetched in its own statement, since C++ does not fix the order of two calls
  // within one expression.
  const uint32_t lo = fetch(c);
  return lo | (fetch(c) << 8);
}
inline uint32_t io_in(kssz80_context *c, uint32_t port) {
  c->cycles += c->io_cost;
  return c->io_read(c->user, port & 0xFFFF) & 0xFF;
}
inline void io_out(kssz80_context *c, uint32_t port, uint32_t v) {
  c->cycles += c->io_cost;
  c->io_write(c->user, port & 0xFFFF, v & 0xFF);
}
inline void push(kssz80_context *c, uint32_t v) {
  // The low byte is written first, at the new SP, then the high byte above it. With SP = 1 the new
  // SP is 0xFFFF and the high byte goes to 0, because wr masks the address.
  c->SP = (c->SP - 2) & 0xFFFF;
  wr(c, c->SP, v & 0xFF);
  wr(c, c->SP + 1, (v >> 8) & 0xFF);
}
inline uint32_t pop(kssz80_context *c) {
  const uint32_t lo = rd(c, c->SP);
  const uint32_t hi = rd(c, c->SP + 1);
  c->SP = (c->SP + 2) & 0xFFFF;
  return lo | (hi << 8);
}

inline uint32_t BC(const kssz80_context *c) { return uint32_t(c->B) << 8 | c->C; }
inline uint32_t DE(const kssz80_context *c) { return uint32_t(c->D) << 8 | c->E; }
inline uint32_t HL(const kssz80_context *c) { return uint32_t(c->H) << 8 | c->L; }
inline void setBC(kssz80_context *c, uint32_t v) { c->B = uint8_t(v >> 8), c->C = uint8_t(v); }
inline void setDE(kssz80_context *c, uint32_t v) { c->D = uint8_t(v >> 8), c->E = uint8_t(v); }
inline void setHL(kssz80_context *c, uint32_t v) { c->H = uint8_t(v >> 8), c->L = uint8_t(v); }
inline uint32_t HLX(const kssz80_context *c) {
  // The bits of decode: 1 means a chained descriptor is waiting, 2 selects IX, 4 selects IY, and 8
  // asks for a write-back to memory after the register result. With neither 2 nor 4 set, the pair
  // is plain HL.
  if (c->decode & 2) return uint32_t(c->IXH) << 8 | c->IXL;
  if (c->decode & 4) return uint32_t(c->IYH) << 8 | c->IYL;
  return HL(c);
}
inline void setHLX(kssz80_context *c, uint32_t v) {
  if (c->decode & 2) c->IXH = uint8_t(v >> 8), c->IXL = uint8_t(v);
  else if (c->decode & 4) c->IYH = uint8_t(v >> 8), c->IYL = uint8_t(v);
  else setHL(c, v);
}
// Returning a reference lets the same selection serve both the source and the destination kinds.
inline uint8_t &HX(kssz80_context *c) { return (c->decode & 2) ? c->IXH : (c->decode & 4) ? c->IYH : c->H; }
inline uint8_t &LX(kssz80_context *c) { return (c->decode & 2) ? c->IXL : (c->decode & 4) ? c->IYL : c->L; }

inline bool cond(const kssz80_context *c, int n) {
  // Conditions come in pairs on Z, C, P and S; an even number wants the flag clear and the odd one
  // after it wants it set.
  switch (n & 7) {
    case 0: return !(c->F & FZ);
    case 1: return c->F & FZ;
    case 2: return !(c->F & FC);
    case 3: return c->F & FC;
    case 4: return !(c->F & FP);
    case 5: return c->F & FP;
    case 6: return !(c->F & FS);
    default: return c->F & FS;
  }
}

inline void setf(kssz80_context *c, uint32_t f) {
  // working_flags is a second copy of the flags that O_DAA can take its carry from. Most
  // operations set both alike through here; those that assign F directly let the two differ or
  // leave the copy untouched.
  c->F = uint8_t(f);
  c->working_flags = f & 0xFF;
}

struct Chain;
using Handler = void (*)(kssz80_context *, const kssz80_desc &, Chain *);
// Holds a copy of the descriptor, not a pointer, because the CB prefix builds descriptors at run
// time that are in no table.
struct Chain {
  Handler h;
  kssz80_desc d;
};

// Loads the descriptor chained by a prefix or EI/DI: charges the fetch.
inline void chain(kssz80_context *c, const kssz80_desc *table, const void *handlers, int cyc_base, Chain *next) {
  c->R = uint8_t(c->R + 1);
  c->cycles += c->m1_cost;
  const uint32_t op = fetch(c);
  // cyc_base picks the page of the cycle table: 0 after EI/DI, 256 after DD/FD, 1024 after ED.
  c->cycles += c->cycle_table[cyc_base + op];
  c->opcode = uint8_t(op);
  next->d = table[op];
  next->h = static_cast<const Handler *>(handlers)[op];
  // Nothing is executed here. Bit 1 makes the loop in kssz80_table_step call the stored handler
  // once the prefix handler has returned.
  c->decode |= 1;
}

// The opcode at next PC without charging it (memory fetch only).
inline bool next_is(kssz80_context *c, uint8_t a, uint8_t b) {
  // While bytes come from the interrupt bus, the byte at next_pc is not necessarily the next
  // opcode, so no match is reported. Otherwise the peek costs no cycles and leaves next_pc alone.
  if (c->bus_fetch) return false;
  const uint32_t v = c->mem_read(c->user, c->next_pc) & 0xFF;
  return v == a || v == b;
}

void alu8(kssz80_context *c, uint8_t op, uint32_t b) {
  const uint32_t a = c->A;
  uint32_t r, f;
  switch (op) {
    case O_ADD:
    case O_ADC:
      r = a + b + (op == O_ADC ? (c->F & FC) : 0);
      // r keeps its carry in bit 8, which selects the upper half of kFlags. H is the carry into
      // bit 4, and signed overflow is moved from bit 7 to P. 0x7F + 0x01 = 0x80 sets H, and P too,
      // as two positive operands gave a negative result.
      f = (kFlags[r & 0x1FF] & 0xE9) | ((a ^ b ^ r) & FH) | ((~(a ^ b) & (a ^ r) & 0x80) >> 5);
      setf(c, f);
      c->data = r & 0xFF;
      return;
    case O_SUB:
    case O_SBC:
    case O_CP:
      r = a - b - (op == O_SBC ? (c->F & FC) : 0);
      // The unsigned difference wraps, so a borrow sets bit 8: 0x10 - 0x20 masked to nine bits is
      // 0x1F0. Overflow needs operands of different sign and a result whose sign differs from A.
      f = (kFlags[r & 0x1FF] & 0xE9) | ((a ^ b ^ r) & FH) | (((a ^ b) & (a ^ r) & 0x80) >> 5) | FN;
      if (op == O_CP) {
        c->F = uint8_t((f & ~(FY | FX)) | (a & (FY | FX)));
        c->working_flags = f & ~uint32_t(FY | FX);
        return;
      }
      setf(c, f);
      c->data = r & 0xFF;
      return;
    case O_AND:
      r = a & b;
      setf(c, kFlags[r] & 0xFC);
      c->data = r;
      return;
    case O_XOR:
      r = a ^ b;
      setf(c, kFlags[r] & 0xEC);
      c->data = r;
      return;
    case O_OR:
      r = a | b;
      setf(c, kFlags[r] & 0xEC);
      c->data = r;
      return;
  }
}

uint32_t cbop(kssz80_context *c, uint8_t op, uint32_t v) {
  uint32_t r;
  switch (op) {
    // Each case leaves the bit shifted out in bit 8, so one kFlags lookup covers carry and result.
    // RLC of 0x81 gives 0x103: result 0x03 with carry set. Bits above 8 are masked away.
    case O_RLC: r = ((v << 1) | (v >> 7)) | ((v & 0x80) << 1); break;
    case O_RRC: r = ((v >> 1) | (v << 7)) & 0xFF, r |= (v & 1) << 8; break;
    case O_RL: r = (v << 1) | (c->F & FC); break;
    case O_RR: r = (v >> 1) | ((c->F & FC) << 7) | ((v & 1) << 8); break;
    case O_SLA: r = v << 1; break;
    case O_SRA: r = (v >> 1) | (v & 0x80) | ((v & 1) << 8); break;
    case O_SLL: r = (v << 1) | 1; break;
    case O_SRL: r = (v >> 1) | ((v & 1) << 8); break;
    case O_SWAP:
      r = ((v << 4) | (v >> 4)) & 0xFF;
      // SWAP returns early because its flags are Z alone, with carry cleared.
      setf(c, r == 0 ? FZ : 0);
      return r;
    default: return v;
  }
  setf(c, kFlags[r & 0x1FF] & 0xED);
  return r & 0xFF;
}

void block_io_flags(kssz80_context *c, uint32_t v, uint32_t oldc, bool inc) {
  // The caller must have decremented B already, while oldc is C as it was when the transfer began.
  const uint32_t b = c->B;
  // H and C report whether the transferred byte plus C stepped by one exceeds 255. With C = 0x10,
  // an incrementing transfer of 0xF0 gives 0x11 + 0xF0 = 0x101 and sets both.
  const uint32_t k = ((inc ? (oldc + 1) : (oldc - 1)) & 0xFF) + v > 255 ? 1 : 0;
  const uint32_t K = inc ? 0x29248u : 0x1B690u;
  // Only bit 2 of t, u, v and oldc survives the final mask, as that is the position of P. The
  // shift brings bit (oldc & 3) * 4 + (v & 3) + 2 of K there: low bits 1 and 2 shift by 6, so bit
  // 8 of K decides.
  uint32_t t = (K >> ((oldc & 3) * 4 + (v & 3)));
  if (kFlags[b] & FP) t ^= 4;
  uint32_t u;
  if (b & 0x0F) u = (((~b) << 1) & b) | (b << 2);
  else u = ((~(b >> 3)) & (b >> 4)) | (b >> 2);
  uint32_t f = (kFlags[b] & 0xE8) | ((v & 0x80) >> 6) | (k ? (FH | FC) : 0);
  f |= (oldc ^ v ^ u ^ t) & FP;
  setf(c, f);
}

// With kFixed true the four constants are the descriptor and self is ignored; with false the
// handler reads self. It is declared ahead because the CB case in body() stores a pointer to the
// generic form.
template <bool kFixed, uint8_t kDst, uint8_t kSrc, uint8_t kMode, uint8_t kOp>
void run(kssz80_context *c, const kssz80_desc &self, Chain *next);

// Runs one descriptor; may chain the next one through `next`.
template <bool kFixed, uint8_t kDst, uint8_t kSrc, uint8_t kMode, uint8_t kOp>
KSSZ80_UNTRACED __attribute__((always_inline)) inline void body(kssz80_context *c, const kssz80_desc &self,
                                                                 Chain *next) {
  // The switches below name the constants themselves, so that each compiled handler holds
  // only its own cases from the start (also in unoptimised builds).
  const kssz80_desc d = kFixed ? kssz80_desc{kDst, kSrc, kMode, kOp} : self;
  // Copied before the operation stage, where a prefix or EI/DI replaces c->opcode with the next
  // one. Condition numbers, bit numbers and RST targets are taken from this copy.
  const uint32_t opc = c->opcode;
  // Address operand.
  switch (kFixed ? kMode : d.mode) {
    case AM_NONE: break;
    case AM_AN: c->address = uint32_t(c->A) << 8 | fetch(c); break;
    case AM_NN: c->address = fetch_word(c); break;
    case AM_BC: c->address = BC(c); break;
    case AM_DE: c->address = DE(c); break;
    case AM_HL: c->address = HL(c); break;
    case AM_HLX: c->address = HLX(c); break;
    case AM_HLM:
      if (c->decode & 6) {
        // The displacement is signed: IX = 0x4000 with 0xFE gives 0x3FFE. The sum is also kept in
        // latch, from which BIT on memory takes its Y and X flags.
        const uint32_t disp = fetch(c);
        c->address = (HLX(c) + uint32_t(int32_t(int8_t(disp)))) & 0xFFFF;
        c->latch = c->address;
      } else {
        c->address = HL(c);
      }
      break;
    // The access uses HL as it was; the register is stepped before the access takes place.
    case AM_HLI: c->address = HL(c); setHL(c, (HL(c) + 1) & 0xFFFF); break;
    case AM_HLD: c->address = HL(c); setHL(c, (HL(c) - 1) & 0xFFFF); break;
    case AM_FFN: c->address = 0xFF00 + fetch(c); break;
    case AM_FFC: c->address = 0xFF00 + c->C; break;
    case AM_SP: c->address = c->SP; break;
  }
  // Data operand.
  switch (kFixed ? kSrc : d.src) {
    case S_NONE: break;
    case S_B: c->data = c->B; break;
    case S_C: c->data = c->C; break;
    case S_D: c->data = c->D; break;
    case S_E: c->data = c->E; break;
    case S_H: c->data = c->H; break;
    case S_L: c->data = c->L; break;
    // In a descriptor with AM_NONE this reads the address left by the previous stage, which is how
    // an operand chosen by the CB prefix is reached.
    case S_MEM: c->data = rd(c, c->address); break;
    case S_A: c->data = c->A; break;
    case S_BC: c->data = BC(c); break;
    case S_DE: c->data = DE(c); break;
    case S_HL: c->data = HL(c); break;
    case S_AF: c->data = uint32_t(c->A) << 8 | c->F; break;
    case S_SP: c->data = c->SP; break;
    case S_MEMW: {
      const uint32_t lo = rd(c, c->address);
      c->data = lo | (rd(c, c->address + 1) << 8);
      break;
    }
    case S_IMM: c->data = fetch(c); break;
    case S_IMMW: c->data = fetch_word(c); break;
    case S_HLX: c->data = HLX(c); break;
    case S_HX: c->data = HX(c); break;
    case S_LX: c->data = LX(c); break;
    case S_I:
    case S_R: {
      // R counts over all eight bits, but only its low seven are visible; bit 7 comes from R7, the
      // value last loaded by LD R,A. P shows IFF2, so a program can read the interrupt state.
      const uint32_t v = d.src == S_I ? c->I : uint32_t((c->R7 & 0x80) | (c->R & 0x7F));
      c->F = uint8_t((kFlags[v] & 0xE8) | (c->IFF2 ? FP : 0) | (c->F & FC));
      c->working_flags = c->F;
      c->data = v;
      break;
    }
    case S_ZERO: c->data = 0; break;
    case S_POP: c->data = pop(c); break;
    case S_IMMS: c->data = uint32_t(int32_t(int8_t(fetch(c)))) & 0xFFFF; break;
    // The LR35902 keeps Z, N, H and C in bits 7 to 4. The low nibble is whatever the last POP AF
    // brought in, so that PUSH AF gives it back.
    case S_AFGB:
      c->data = uint32_t(c->A) << 8 | c->lr_nibble | ((c->F & FC) ? 0x10 : 0) |
                ((c->F & FH) ? 0x20 : 0) | ((c->F & FN) ? 0x40 : 0) | ((c->F & FZ) ? 0x80 : 0);
      break;
  }
  // Operation.
  const uint32_t v = c->data;
  switch (kFixed ? kOp : d.op) {
    case O_NOP: break;
    case O_ADD: case O_ADC: case O_SUB: case O_SBC: case O_AND: case O_XOR: case O_OR: case O_CP:
      alu8(c, d.op, v);
      break;
    case O_INC: {
      const uint32_t r = (v + 1) & 0xFF;
      const uint32_t f = (v == 0x7F ? FP : 0) | ((v & 0xF) == 0xF ? FH : 0) | (kFlags[r] & 0xE8);
      c->F = uint8_t(f | (c->F & FC));
      // INC leaves the carry in F alone, but working_flags records the wrap: incrementing 0xFF
      // sets its carry bit. O_DEC does the same when 0 is decremented.
      c->working_flags = f | (v == 0xFF ? FC : 0);
      c->data = r;
      break;
    }
    case O_DEC: {
      const uint32_t r = (v - 1) & 0xFF;
      const uint32_t f = (v == 0x80 ? FP : 0) | ((v & 0xF) == 0 ? FH : 0) | (kFlags[r] & 0xE8) | FN;
      c->F = uint8_t(f | (c->F & FC));
      c->working_flags = f | (v == 0 ? FC : 0);
      c->data = r;
      break;
    }
    case O_INC16: c->data = (v + 1) & 0xFFFF; break;
    case O_DEC16: c->data = (v - 1) & 0xFFFF; break;
    case O_ADD16: {
      // H is the carry from bit 11, seen in bit 12 and shifted down by 8: 0x0FFF + 1 = 0x1000 sets
      // it. S, Z and P keep their values, unlike in the ADC and SBC forms below.
      const uint32_t a = c->address, r = a + v;
      c->latch = a;
      setf(c, (c->F & (FS | FZ | FP)) | (((a ^ v ^ r) >> 8) & FH) | ((r >> 8) & (FY | FX)) | ((r >> 16) & 1));
      c->data = r & 0xFFFF;
      break;
    }
    case O_ADC16:
    case O_SBC16: {
      const uint32_t a = c->address;
      c->latch = a;
      uint32_t r, f;
      if (d.op == O_ADC16) {
        r = a + v + (c->F & FC);
        f = ((~(a ^ v) & (a ^ r) & 0x8000) >> 13) | (((a ^ v ^ r) >> 8) & FH);
      } else {
        r = a - v - (c->F & FC);
        f = (((a ^ v) & (a ^ r) & 0x8000) >> 13) | (((a ^ v ^ r) >> 8) & FH) | FN;
      }
      // Z covers all 16 result bits, and bit 16 holds the carry or, after the wrapped subtraction,
      // the borrow.
      f |= ((r >> 8) & (FS | FY | FX)) | ((r >> 16) & 1) | ((r & 0xFFFF) == 0 ? FZ : 0);
      setf(c, f);
      c->data = r & 0xFFFF;
      break;
    }
    case O_RLCA: case O_RRCA: case O_RLA: case O_RRA: {
      uint32_t r, cy;
      if (d.op == O_RLCA) r = ((v << 1) | (v >> 7)) & 0xFF, cy = v >> 7;
      else if (d.op == O_RRCA) r = ((v >> 1) | (v << 7)) & 0xFF, cy = v & 1;
      else if (d.op == O_RLA) r = ((v << 1) | (c->F & FC)) & 0xFF, cy = v >> 7;
      else r = (v >> 1) | ((c->F & FC) << 7), cy = v & 1;
      // The accumulator rotates keep S, Z and P, which is why they do not go through cbop.
      setf(c, (c->F & (FS | FZ | FP)) | (r & (FY | FX)) | cy);
      c->data = r;
      break;
    }
    case O_DAA: {
      // Bit 0 of variant chooses which copy of the carry counts as input; the Z80 and R800 resets
      // set it.
      const uint32_t cin = (c->variant & 1) ? (c->working_flags & FC) : (c->F & FC);
      int32_t x = c->A;
      uint32_t nf = c->F & FN;
      if (!(c->F & FN)) {
        // Adding 0x15 and 0x27 leaves 0x3C; the low digit is above 9, so 6 is added and A becomes
        // 0x42. The high digit is then tested on the already corrected value.
        if ((c->F & FH) || (x & 0x0F) > 9) x += 6, nf |= FH;
        if (cin || x > 0x99) x += 0x60, nf |= FC;
      } else {
        if ((c->F & FH) || (x & 0x0F) > 9) x = (x - 6) & 0x1FF, nf |= FH;
        if (cin || x > 0x99) x -= 0x60, nf |= FC;
      }
      c->A = uint8_t(x);
      c->F = uint8_t((kFlags[c->A] & 0xEC) | nf);
      c->working_flags = nf;
      break;
    }
    case O_CPL:
      c->A = uint8_t(~c->A);
      setf(c, (c->F & (FS | FZ | FP | FC)) | (c->A & (FY | FX)) | FH | FN);
      break;
    case O_SCF: setf(c, (c->F & (FS | FZ | FP)) | (c->A & (FY | FX)) | FC); break;
    case O_CCF:
      setf(c, (c->F & (FS | FZ | FP)) | (c->A & (FY | FX)) | ((c->F & FC) ? FH : 0) | ((c->F & FC) ^ FC));
      break;
    case O_NEG: {
      const uint32_t sa = c->A;
      // Negation is 0 - A, so A is cleared first and the old value becomes the operand: 0x01 gives
      // 0xFF with carry. The result reaches A through the destination stage.
      c->A = 0;
      alu8(c, O_SUB, sa);
      break;
    }
    case O_JP: c->next_pc = v & 0xFFFF; break;
    case O_JPC1:
    case O_JPC2:
      // Two opcode bits and the offset form the condition: 0xEA >> 3 & 3 is 1, plus 4 is 5, which
      // is taken when P is set.
      if (cond(c, ((opc >> 3) & 3) + (d.op == O_JPC2 ? 4 : 0))) {
        c->cycles += c->cycle_table[kJpCc];
        c->next_pc = v & 0xFFFF;
      }
      break;
    case O_JR:
      // next_pc is already past the operand, so an offset of 0xFE (-2) jumps back to the JR
      // itself.
      c->next_pc = (c->next_pc + uint32_t(int32_t(int8_t(v)))) & 0xFFFF;
      c->latch = c->next_pc;
      break;
    case O_JRC:
      if (cond(c, (opc >> 3) & 3)) {
        c->cycles += c->cycle_table[kJrCc];
        c->next_pc = (c->next_pc + uint32_t(int32_t(int8_t(v)))) & 0xFFFF;
        c->latch = c->next_pc;
      }
      break;
    case O_DJNZ:
      // B is decremented before the test, so starting from 0 it becomes 0xFF and the loop runs 256
      // times. Flags are untouched.
      c->B = uint8_t(c->B - 1);
      if (c->B) {
        c->cycles += c->cycle_table[kDjnz];
        c->next_pc = (c->next_pc + uint32_t(int32_t(int8_t(v)))) & 0xFFFF;
        c->latch = c->next_pc;
      }
      break;
    case O_CALL:
      push(c, c->next_pc);
      c->next_pc = v & 0xFFFF;
      break;
    case O_CALLC1:
    case O_CALLC2:
      if (cond(c, ((opc >> 3) & 3) + (d.op == O_CALLC2 ? 4 : 0))) {
        c->cycles += c->cycle_table[kCallCc];
        push(c, c->next_pc);
        c->next_pc = v & 0xFFFF;
      }
      break;
    case O_RETC1:
    case O_RETC2:
      if (cond(c, ((opc >> 3) & 3) + (d.op == O_RETC2 ? 4 : 0))) {
        c->cycles += c->cycle_table[kRetCc];
        c->next_pc = pop(c);
      }
      break;
    case O_RETN:
      c->next_pc = v & 0xFFFF;
      c->IFF1 = c->IFF2;
      break;
    case O_RST:
      // next_pc is the return address. For an RST supplied by the bus in mode 0 it has not moved,
      // so the interrupted instruction's address is pushed.
      push(c, c->next_pc);
      c->next_pc = ((opc & 0x38) + c->rst_base) & 0xFFFF;
      break;
    case O_HALT:
      c->halt_state = 1;
      c->next_pc = c->PC;
      // Halting keeps PC on the HALT, which therefore runs again in each step. halt_state = 1 is
      // the amount accept_interrupts adds to PC to resume after it.
      break;
    case O_DI:
    case O_EI:
      c->IFF1 = c->IFF2 = d.op == O_EI ? 1 : 0;
      // PC moves on to the chained instruction, so that if it is a HALT or a repeating block
      // operation it rewinds to itself and not to the EI/DI. Chaining puts that instruction into
      // the same step, so no interrupt is accepted in between.
      c->PC = c->next_pc;
      if (next_is(c, 0xF3, 0xFB)) {  // a run of EI/DI ends the step here
        // Ending the step here keeps the chain short however long the run is, and block_irq stops
        // an interrupt from being accepted at this point.
        c->block_irq = 1;
        c->chains_cut++;
        break;
      }
      chain(c, c->op_table, c->op_handlers, 0, next);
      break;
    case O_EXAF: {
      const uint32_t af = uint32_t(c->A) << 8 | c->F;
      c->A = uint8_t(c->AF2 >> 8), c->F = uint8_t(c->AF2);
      c->AF2 = af;
      break;
    }
    case O_EXX: {
      uint32_t t = BC(c); setBC(c, c->BC2); c->BC2 = t;
      t = DE(c); setDE(c, c->DE2); c->DE2 = t;
      t = HL(c); setHL(c, c->HL2); c->HL2 = t;
      break;
    }
    case O_EXDE: {
      const uint32_t t = DE(c);
      setDE(c, HL(c));
      setHL(c, t);
      break;
    }
    case O_EXSP: {
      const uint32_t lo = rd(c, c->address), hi = rd(c, c->address + 1);
      wr(c, c->address, v & 0xFF);
      wr(c, c->address + 1, v >> 8);
      c->data = lo | (hi << 8);
      break;
    }
    case O_IN: c->data = io_in(c, c->address); break;
    case O_INF:
      c->data = io_in(c, c->address);
      setf(c, (kFlags[c->data] & 0xEC) | (c->F & FC));
      break;
    case O_OUT: io_out(c, c->address, v); break;
    case O_IM:
      // Modes above 2 are set from outside the instruction set, so IM must not replace them.
      // Opcode bits 4-3 choose: 0x56 gives mode 1, 0x5E mode 2, 0x46 and 0x4E mode 0.
      if (c->interrupt_mode <= 2) {
        const uint32_t x = opc & 0x18;
        c->interrupt_mode = uint8_t(x == 0x10 ? 1 : x == 0x18 ? 2 : 0);
      }
      break;
    case O_RLC: case O_RRC: case O_RL: case O_RR: case O_SLA: case O_SRA: case O_SLL: case O_SRL:
    case O_SWAP:
      c->data = cbop(c, d.op, v);
      break;
    case O_BIT: {
      const uint32_t m = v & (1u << ((opc >> 3) & 7));
      uint32_t f = (m == 0 ? (FZ | FP) : 0) | (c->F & FC);
      c->working_flags = f;
      f |= FH | (m & FS);
      // For a memory operand Y and X come from the high byte of latch, not from the data. S can
      // only be set by testing bit 7.
      f |= d.src == S_MEM ? ((c->latch >> 8) & (FY | FX)) : (m & (FY | FX));
      c->F = uint8_t(f);
      break;
    }
    case O_RES: c->data = v & ~(1u << ((opc >> 3) & 7)); break;
    case O_SET: c->data = v | (1u << ((opc >> 3) & 7)); break;
    case O_PCB: {
      if (c->decode & 6) {  // displacement and opcode fetched as plain memory reads
        const uint32_t disp = fetch(c);
        c->address = (HLX(c) + uint32_t(int32_t(int8_t(disp)))) & 0xFFFF;
        c->latch = c->address;
        const uint32_t op = fetch(c);
        c->cycles += c->cycle_table[768 + op];
        c->opcode = uint8_t(op);
        const uint8_t o = c->cb_table[op >> 3];
        const int r = op & 7;
        uint8_t dst = (o == O_BIT) ? uint8_t(D_NONE) : (r == 6 ? uint8_t(D_MEM) : dst_r(r, false));
        // The indexed forms with a register field store the result twice: DD CB d 00 rotates the
        // byte at IX+d, puts it in B, and bit 8 has the step loop write it back to memory too. BIT
        // stores nothing.
        if (dst != D_NONE && dst != D_MEM) c->decode |= 8;
        next->d = D(dst, S_MEM, AM_NONE, o);
        // The descriptor is assembled here, so only the generic handler, which reads it at run
        // time, can execute it.
        next->h = run<false, 0, 0, 0, 0>;
      } else {
        c->address = HL(c);
        c->R = uint8_t(c->R + 1);
        c->cycles += c->m1_cost;
        const uint32_t op = fetch(c);
        c->cycles += c->cycle_table[512 + op];
        c->opcode = uint8_t(op);
        const uint8_t o = c->cb_table[op >> 3];
        const int r = op & 7;
        next->d = D(o == O_BIT ? uint8_t(D_NONE) : dst_r(r, false), src_r(r, false), AM_NONE, o);
        next->h = run<false, 0, 0, 0, 0>;
      }
      c->decode |= 1;
      break;
    }
    case O_PDD:
    case O_PFD:
      // PC points at the prefix byte, which matters when EI/DI chained it: an instruction that
      // rewinds must return to its own prefix.
      c->PC = (c->next_pc - 1) & 0xFFFF;
      if (next_is(c, 0xDD, 0xFD)) {  // the earlier prefix is void: end the step here
        // The next step starts at the second prefix, so a long row of them takes one step each and
        // an interrupt can be accepted between them.
        c->PC = c->next_pc;
        c->chains_cut++;
        break;
      }
      c->decode = d.op == O_PDD ? 2 : 4;
      chain(c, c->op_table, c->op_handlers, 256, next);
      break;
    case O_PED:
      c->PC = (c->next_pc - 1) & 0xFFFF;
      // ED cancels an earlier DD or FD, so the instructions behind it use plain HL.
      c->decode = 0;
      chain(c, c->ed_table, c->ed_handlers, 1024, next);
      break;
    case O_LDI:
    case O_LDD: {
      const uint32_t b = rd(c, HL(c));
      wr(c, DE(c), b);
      // 0xFFFF acts as -1 once the sum is masked to 16 bits.
      const uint32_t s = d.op == O_LDI ? 1 : 0xFFFF;
      setHL(c, (HL(c) + s) & 0xFFFF);
      setDE(c, (DE(c) + s) & 0xFFFF);
      setBC(c, (BC(c) - 1) & 0xFFFF);
      const uint32_t n = b + c->A;
      // Y and X come from bits 1 and 3 of the copied byte plus A. P tells whether BC is still
      // non-zero after the decrement.
      setf(c, (c->F & (FS | FZ | FC)) | ((n & 2) ? FY : 0) | (n & FX) | (BC(c) ? FP : 0));
      break;
    }
    case O_CPI:
    case O_CPD: {
      const uint32_t b = rd(c, HL(c));
      const uint32_t r = (uint32_t(c->A) - b) & 0x1FF;
      const uint32_t h = (c->A ^ b ^ r) & FH;
      setHL(c, (HL(c) + (d.op == O_CPI ? 1 : 0xFFFF)) & 0xFFFF);
      setBC(c, (BC(c) - 1) & 0xFFFF);
      // Y and X are taken from the difference less the half borrow. Z, set above when A matches,
      // is also what stops the repeating form in D_REPCP.
      const uint32_t n = (r - (h ? 1 : 0)) & 0xFF;
      setf(c, (r & FS) | ((r & 0xFF) == 0 ? FZ : 0) | h | FN | (c->F & FC) | (BC(c) ? FP : 0) |
                  ((n & 2) ? FY : 0) | (n & FX));
      break;
    }
    case O_INI:
    case O_IND: {
      const uint32_t oldc = c->C;
      // The port address uses B before the decrement, whereas block_io_flags needs B after it.
      const uint32_t b = io_in(c, BC(c));
      wr(c, HL(c), b);
      c->B = uint8_t(c->B - 1);
      setHL(c, (HL(c) + (d.op == O_INI ? 1 : 0xFFFF)) & 0xFFFF);
      block_io_flags(c, b, oldc, d.op == O_INI);
      break;
    }
    case O_OUTI:
    case O_OUTD: {
      const uint32_t oldc = c->C;
      const uint32_t b = rd(c, HL(c));
      io_out(c, BC(c), b);
      c->B = uint8_t(c->B - 1);
      setHL(c, (HL(c) + (d.op == O_OUTI ? 1 : 0xFFFF)) & 0xFFFF);
      block_io_flags(c, b, oldc, d.op == O_OUTI);
      break;
    }
    case O_RRD:
    case O_RLD: {
      uint32_t m;
      // With A = 0x12 and 0x34 in memory, RLD leaves A = 0x13 and memory 0x42; RRD leaves A = 0x14
      // and memory 0x23. The high digit of A stays.
      if (d.op == O_RLD) {
        m = ((v << 4) | (c->A & 0x0F)) & 0xFF;
        c->A = uint8_t((c->A & 0xF0) | (v >> 4));
      } else {
        m = ((c->A << 4) | (v >> 4)) & 0xFF;
        c->A = uint8_t((c->A & 0xF0) | (v & 0x0F));
      }
      setf(c, (kFlags[c->A] & 0xEC) | (c->F & FC));
      c->data = m;
      break;
    }
    case O_MULUB: {
      const uint32_t p = uint32_t(c->A) * (v & 0xFF);
      setHL(c, p & 0xFFFF);
      // Carry tells that the product does not fit in 8 bits: 0x10 * 0x10 = 0x100 sets it. H and P
      // are kept.
      setf(c, (p == 0 ? FZ : 0) | (p > 0xFF ? FC : 0) | (c->F & (FH | FP)));
      break;
    }
    case O_MULUW: {
      const uint32_t p = HL(c) * (v & 0xFFFF);
      setHL(c, p & 0xFFFF);
      setf(c, (p == 0 ? FZ : 0) | (p > 0xFFFF ? FC : 0) | (c->F & (FH | FP)));
      break;
    }
    case O_ESC:
      // The step copies next_pc to PC afterwards, so a hook that redirects execution has to change
      // next_pc; a change to PC alone is lost.
      if (c->escape_hook) c->escape_hook(c->user, c);
      break;
  }
  // Destination.
  const uint32_t r = c->data;
  switch (kFixed ? kDst : d.dst) {
    case D_NONE: break;
    case D_B: c->B = uint8_t(r); break;
    case D_C: c->C = uint8_t(r); break;
    case D_D: c->D = uint8_t(r); break;
    case D_E: c->E = uint8_t(r); break;
    case D_H: c->H = uint8_t(r); break;
    case D_L: c->L = uint8_t(r); break;
    case D_MEM: wr(c, c->address, r); break;
    case D_A: c->A = uint8_t(r); break;
    case D_BC: setBC(c, r); break;
    case D_DE: setDE(c, r); break;
    case D_HL: setHL(c, r); break;
    case D_AF: c->A = uint8_t(r >> 8), c->F = uint8_t(r); break;
    case D_SP: c->SP = r & 0xFFFF; break;
    case D_MEMW: wr(c, c->address, r & 0xFF); wr(c, c->address + 1, (r >> 8) & 0xFF); break;
    case D_HLX: setHLX(c, r); break;
    case D_HX: HX(c) = uint8_t(r); break;
    case D_LX: LX(c) = uint8_t(r); break;
    case D_I: c->I = uint8_t(r); break;
    // Bit 7 is stored apart in R7, because the counting in R would otherwise disturb it.
    case D_R: c->R = uint8_t(r & 0x7F), c->R7 = uint8_t(r & 0x80); break;
    case D_REP0: break;
    case D_REPBC:
      // PC still points at the ED prefix, so each repetition is a step of its own, with its own
      // fetch cost, and events and interrupts can come in between.
      if (BC(c)) c->next_pc = c->PC, c->cycles += c->cycle_table[kRepeat];
      break;
    case D_REPCP:
      if (BC(c) && !(c->F & FZ)) c->next_pc = c->PC, c->cycles += c->cycle_table[kRepeat];
      break;
    case D_REPB:
      if (c->B) c->next_pc = c->PC, c->cycles += c->cycle_table[kRepeat];
      break;
    case D_PUSH: push(c, r); break;
    case D_AFGB:
      c->A = uint8_t(r >> 8);
      c->lr_nibble = uint8_t(r & 0x0F);
      c->F = uint8_t(((r & 0x80) ? FZ : 0) | ((r & 0x40) ? FN : 0) | ((r & 0x20) ? FH : 0) |
                     ((r & 0x10) ? FC : 0));
      break;
  }
}

// A descriptor as a handler of the tables.
template <bool kFixed, uint8_t kDst, uint8_t kSrc, uint8_t kMode, uint8_t kOp>
KSSZ80_UNTRACED void run(kssz80_context *c, const kssz80_desc &self, Chain *next) {
  body<kFixed, kDst, kSrc, kMode, kOp>(c, self, next);
}

// Each table entry's descriptor compiled into its own handler.
template <const DescTable &T, size_t... I>
constexpr std::array<Handler, 256> compile(std::index_sequence<I...>) {
  return {{&run<true, T.d[I].dst, T.d[I].src, T.d[I].mode, T.d[I].op>...}};
}
constexpr auto kZ80Handlers = compile<kZ80>(std::make_index_sequence<256>{});
constexpr auto kLrHandlers = compile<kLr>(std::make_index_sequence<256>{});
constexpr auto kEdZ80Handlers = compile<kEdZ80>(std::make_index_sequence<256>{});
constexpr auto kEdR800Handlers = compile<kEdR800>(std::make_index_sequence<256>{});

// The lowest set bit wins: 0x0C gives 2. The value 5 means that none of bits 0-4 is set.
uint32_t lowest_request(uint32_t req) {
  for (uint32_t n = 0; n < 5; ++n)
    if (req & (1u << n)) return n;
  return 5;
}

void accept_interrupts(kssz80_context *c) {
  // The non-maskable request is taken first and without regard to IFF1. IFF1 is saved in IFF2,
  // from which O_RETN restores it.
  if (c->nmi_request) {
    if (c->halt_state) c->PC = (c->PC + c->halt_state) & 0xFFFF, c->halt_state = 0;
    c->nmi_request &= uint8_t(~1);
    c->IFF2 = c->IFF1;
    c->IFF1 = 0;
    push(c, c->PC);
    c->R = uint8_t(c->R + 1);
    // Entry 255 of the main page is the cost of RST 38h, which likewise pushes PC and jumps; push
    // has already charged its two writes.
    c->cycles += c->m1_cost + c->mem_cost + c->cycle_table[255];
    c->PC = 0x0066;
    return;
  }
  // A refused request stays set and is tried again after later steps.
  if (!c->IFF1 || !c->int_request || c->interrupt_mode > 6) return;
  if (c->halt_state) c->PC = (c->PC + c->halt_state) & 0xFFFF, c->halt_state = 0;
  // Bit 1 of variant makes acceptance clear the request. The resets here leave it off, in which
  // case the request stays until something else clears it.
  const bool clear = c->variant & 2;
  switch (c->interrupt_mode) {
    case 0:
      if (clear) c->int_request &= uint8_t(~1);
      c->cycles += 2;
      c->IFF1 = c->IFF2 = 0;
      // Nothing is pushed or jumped to yet: the next step fetches its instruction from the bus,
      // and that instruction does the rest.
      c->bus_fetch = 1;
      break;
    case 1:
    case 2:
      if (clear) c->int_request &= uint8_t(~1);
      c->IFF1 = c->IFF2 = 0;
      push(c, c->PC);
      if (c->interrupt_mode == 1) {
        c->PC = 0x0038;
      } else {
        const uint32_t va = (uint32_t(c->I) << 8 | (c->bus_read(c->user, 2) & 0xFF)) & 0xFFFF;
        const uint32_t lo = rd(c, va);
        c->PC = lo | (rd(c, va + 1) << 8);
      }
      c->cycles += c->m1_cost + c->mem_cost + c->cycle_table[255] + 2;
      c->R = uint8_t(c->R + 1);
      break;
    default: {
      if (c->interrupt_mode == 3 || c->interrupt_mode == 4) c->IFF1 = c->IFF2 = 0;
      push(c, c->PC);
      const uint32_t n = lowest_request(c->int_request);
      if (n >= 5) break;
      if (clear) c->int_request &= uint8_t(~(1u << n));
      // Mode 3 uses fixed targets 8 bytes apart, so request 2 goes to 0x50; modes 4 to 6 look the
      // target up in vectors.
      c->PC = c->interrupt_mode == 3 ? 0x40 + 8 * n : (c->vectors[n] & 0xFFFF);
      break;
    }
  }
}

void variant_common(kssz80_context *c) {
  c->op_table = kZ80.d;
  c->op_handlers = kZ80Handlers.data();
  c->cb_table = T.cb;
  c->ed_table = kEdZ80.d;
  c->ed_handlers = kEdZ80Handlers.data();
  c->cycle_table = T.cyc_z80;
}

}  // namespace

// Hooks and the event list are cleared too, so they must be installed after a reset. Memory and
// port callbacks, read_pages and vectors are left as they are. op_table is tested at the end, so a
// new context must have it null.
void kssz80_reset_core(kssz80_context *c) {
  c->B = c->C = c->D = c->E = c->H = c->L = c->F = c->A = 0;
  c->IXL = c->IXH = c->IYL = c->IYH = 0;
  c->R = c->R7 = c->I = 0;
  c->IFF1 = c->IFF2 = 0;
  c->interrupt_mode = 0;
  c->nmi_request = c->int_request = 0;
  c->halt_state = 0;
  c->decode = 0;
  c->lr_nibble = 0;
  c->m1_cost = 0, c->mem_cost = 3, c->io_cost = 4;
  c->SP = c->PC = c->AF2 = c->BC2 = c->DE2 = c->HL2 = 0;
  c->working_flags = c->latch = c->next_pc = c->data = c->address = c->cycles = 0;
  c->r800_page = 0;
  c->rst_base = 0;
  c->variant = 0;
  c->r800 = 0;
  c->bus_fetch = 0;
  c->block_irq = 0;
  c->pre_hook = nullptr;
  c->escape_hook = nullptr;
  c->events = nullptr;
  c->steps_done = c->chains_cut = 0;
  if (!c->op_table) variant_common(c);
}

void kssz80_reset_z80(kssz80_context *c) {
  kssz80_reset_core(c);
  c->variant = 1;
  // An opcode fetch costs 1 + 3 = 4 cycles, other memory accesses 3 and port accesses 4.
  c->m1_cost = 1, c->mem_cost = 3, c->io_cost = 4;
  variant_common(c);
}

void kssz80_reset_r800(kssz80_context *c) {
  kssz80_reset_core(c);
  c->variant = 1;
  c->m1_cost = 0, c->mem_cost = 1, c->io_cost = 1;
  variant_common(c);
  // The common setup has just installed the Z80 tables, so the R800 replacements must follow it.
  c->ed_table = kEdR800.d;
  c->ed_handlers = kEdR800Handlers.data();
  c->cycle_table = T.cyc_r800;
  c->r800 = 1;
}

void kssz80_reset_lr35902(kssz80_context *c) {
  kssz80_reset_core(c);
  c->variant = 0;
  c->interrupt_mode = 3;
  c->m1_cost = 0, c->mem_cost = 4, c->io_cost = 4;
  c->op_table = kLr.d;
  c->op_handlers = kLrHandlers.data();
  c->cb_table = T.cb_lr;
  c->ed_table = nullptr;
  c->ed_handlers = nullptr;
  c->cycle_table = T.cyc_lr;
}

// One instruction through the descriptor tables, with its prefixes and chained opcodes.
KSSZ80_UNTRACED __attribute__((noinline)) void kssz80_table_step(kssz80_context *c) {
  // PC stays at the start of the instruction while next_pc moves through its bytes; rewinding
  // relies on the difference.
  c->next_pc = c->PC;
  c->R = uint8_t(c->R + 1);
  c->decode = 0;
  c->block_irq = 0;
  c->cycles += c->m1_cost;
  const uint32_t op = fetch(c);
  c->cycles += c->cycle_table[op];
  c->opcode = uint8_t(op);
  const uint64_t cut = c->chains_cut;
  Chain next;
  static_cast<const Handler *>(c->op_handlers)[op](c, c->op_table[op], &next);
  if (c->decode & 9) {  // rarely: chained descriptors, a write-back to memory
    while (c->decode & 1) {  // prefixes and EI/DI chain the next descriptor
      // The handler may write a new descriptor into next while it still reads its own, so it works
      // on a copy. Bit 1 is cleared before the call so that the handler can set it again.
      const Chain cur = next;
      c->decode &= uint8_t(~1);
      cur.h(c, cur.d, &next);
    }
    if (c->decode & 8) {
      wr(c, c->address, c->data);
      c->decode &= uint8_t(~8);
    }
  }
  // A cut chain has already set PC and is only part of an instruction, so it is not counted as a
  // step.
  if (c->chains_cut == cut) {
    c->PC = c->next_pc;
    c->steps_done++;
  }
}

uint32_t kssz80_after_step(kssz80_context *c, uint32_t cycles, uint32_t mark) {
  if (kssz80_event_list *const ev = c->events) {
    // A halted CPU with no request can only be woken by an event, so time jumps to the next one or
    // to the end of the slice. With 200 of 1000 cycles done, an event 300 away stops at 500 and
    // one 5000 away at 1000.
    if (c->halt_state && !c->int_request && !c->nmi_request) {
      uint32_t rem;
      if (kssz80_event_remaining(ev, 0, &rem)) {
        const uint64_t to = uint64_t(c->cycles) + rem;
        c->cycles = to < cycles ? uint32_t(to) : cycles;
      } else if (c->cycles < cycles) {
        c->cycles = cycles;
      }
    }
    // The common case inline: nothing falls due.
    kssz80_event_entry *const e = ev->e;
    // Entry 0 is the head of the list: its due field is the running clock and its next the first
    // pending event, with 0 meaning none.
    const uint32_t n = c->cycles - mark, head = e[0].next;
    if (head == 0) {
      e[0].due = 0;
    } else {
      const uint32_t clock = e[0].due + n, due = e[head].due;
      if (due == 0 || clock < due) e[0].due = clock;
      else kssz80_event_advance(ev, n);
    }
  }
  // Events are handled first because they may raise a request, which can then be accepted at this
  // same boundary.
  if (!c->block_irq && (c->nmi_request || (c->IFF1 && c->int_request))) accept_interrupts(c);
  return c->cycles;
}

// The direct interpreter assumes these costs and readable pages, so a custom setup falls back to
// the tables. The unsigned test on m1_cost accepts 1 and 2 only, since 0 - 1 wraps to a huge
// value.
bool kssz80_direct_ready(const kssz80_context *c) {
  // (The Z80 handlers ignore the descriptor table: they were compiled from it.)
  return c->op_handlers == kZ80Handlers.data() && c->cycle_table == T.cyc_z80 && c->read_pages && !c->pre_hook &&
         !(c->r800 | c->bus_fetch) && (c->PC | c->SP) <= 0xFFFF && c->mem_cost == 3 && c->io_cost == 4 &&
         uint32_t(c->m1_cost - 1) < 2;
}

namespace {

// The rest of a call through the descriptor tables, one instruction at a time.
KSSZ80_UNTRACED __attribute__((noinline)) uint32_t run_tables(kssz80_context *c, uint32_t cycles, uint32_t done) {
  while (done < cycles) {
    // A hook that returns true ends the call before the instruction runs, and the cycles used so
    // far are returned.
    if (c->pre_hook && c->pre_hook(c->user, c)) {
      const uint32_t r = c->cycles;
      c->cycles = 0;
      return r;
    }
    kssz80_table_step(c);
    done = kssz80_after_step(c, cycles, done);
  }
  c->cycles = 0;
  // The last instruction can overshoot, so the result may exceed the cycles asked for; the caller
  // has to carry the difference.
  return done;
}

}  // namespace

KSSZ80_UNTRACED uint32_t kssz80_execute(kssz80_context *c, uint32_t cycles) {
  c->cycles = 0;
  uint32_t done = 0;
  // The plain Z80 on directly readable pages runs in the direct interpreter; it hands the
  // rest of the call back to the tables when that no longer holds (a mode-0 interrupt).
  if (cycles && kssz80_direct_ready(c)) {
    done = c->m1_cost == 2 ? kssz80_run_direct<2>(c, cycles) : kssz80_run_direct<1>(c, cycles);
    if (done >= cycles) {
      c->cycles = 0;
      return done;
    }
  }
  return run_tables(c, cycles, done);
}

namespace {

// What one step of the HALT and the skip to the end of the slice leave behind.
inline int skip_halt_step(kssz80_context *c, uint32_t op, uint32_t cycles) {
  // The byte at PC is checked again because memory there may have changed since the halt; if it is
  // no longer a HALT, 0 leaves the step to the run loop.
  if (op != 0x76 || c->op_table[0x76].op != O_HALT) return 0;
  c->R = uint8_t(c->R + 1);
  c->next_pc = c->PC;
  c->decode = 0;
  c->block_irq = 0;
  c->opcode = 0x76;
  c->steps_done++;
  // The whole slice is added to the event clock at once, which is only right because the caller
  // has checked that no event falls due within it.
  c->events->e[0].due += cycles;
  c->cycles = 0;
  return 1;
}

__attribute__((noinline)) int skip_halt_through_callback(kssz80_context *c, uint32_t cycles) {
  return skip_halt_step(c, c->mem_read(c->user, c->PC & 0xFFFF) & 0xFF, cycles);
}

}  // namespace

// Returns 1 when the slice has been used up by the halt, or 0 with the context unchanged, and then
// the slice still has to be run normally.
int kssz80_skip_halted(kssz80_context *c, uint32_t cycles) {
  const kssz80_event_list *ev = c->events;
  if (!c->halt_state || !ev || cycles == 0 || (c->int_request | c->nmi_request | c->r800 | c->bus_fetch) ||
      c->pre_hook)
    return 0;
  // The head event's remaining time, as kssz80_event_remaining gives it: none or too soon
  // leaves the step to the run loop.
  const uint32_t at = ev->e[0].next, due = ev->e[at].due;
  // The event must lie strictly beyond the slice: with 500 cycles left and a slice of 500 it falls
  // due at the end, so the run loop has to handle it.
  if (at == 0 || due == 0 || due - ev->e[0].due <= cycles) return 0;
  if (!c->read_pages) return skip_halt_through_callback(c, cycles);
  const uint32_t pc = c->PC & 0xFFFF;
  return skip_halt_step(c, c->read_pages[pc >> 13][pc & 0x1FFF], cycles);
}
