// 68000 disassembler: sixteen line decoders over a bounded text writer.
#include "dis68.h"

#include <cstdio>
#include <cstring>

namespace {

// Validity masks over combined modes (mode 0-6, then 7 + register for mode 7).
constexpr uint32_t kAll = 0xFFF, kData = 0xFFD, kDataAlt = 0x1FD, kMemAlt = 0x1FC,
                   kControl = 0x7E4, kToMem = 0x1F4, kFromMem = 0x7EC;

// Indexed by bits 7-6, for both the register and the immediate form of the bit instructions.
const char *const kBitOps[4] = {"BTST", "BCHG", "BCLR", "BSET"};
// Indexed by bits 11-9. The null entries make line0 reject the word; slot 4 belongs to the bit
// operations with an immediate number, which line0 tries before this table.
const char *const kImmOps[8] = {"ORI", "ANDI", "SUBI", "ADDI", nullptr, "EORI", "CMPI", nullptr};
const char *const kBranchCc[16] = {"RA", "SR", "HI", "LS", "CC", "CS", "NE", "EQ",
                                   "VC", "VS", "PL", "MI", "GE", "LT", "GT", "LE"};
const char *const kSetCc[16] = {"T", "F", "HI", "LS", "CC", "CS", "NE", "EQ",
                                "VC", "VS", "PL", "MI", "GE", "LT", "GT", "LE"};
// Stems only: lineE appends L or R for the direction.
const char *const kShifts[4] = {"AS", "LS", "ROX", "RO"};
const char kSizeChar[4] = {'B', 'W', 'L', '?'};

// The state of the one decode in progress, shared by all helpers below. dis68_disassemble fills it
// anew on each call, so one call must finish before the next begins.
struct State {
  dis68_params p;
  char internal[64];
  char *text;
  // The capacity of text, its terminator included, and the characters written so far. put stops
  // one short of size, so text that is too long is cut, never overrun.
  uint32_t size, len;
  uint32_t word;   // first word
  uint32_t start;  // address of the instruction
  int reg0, reg9, mode3, mode6, size76, line;
  char sz;  // size character of bits 7-6
  // Absolute operands leave their address here for JSR and JMP to report as the branch target. It
  // starts at address_mask + 1, which stands for no target.
  uint32_t last_ea;
  int recorded;
} S;

// ---- text --------------------------------------------------------------------------------
void put(const char *s) {
  while (*s && S.len + 1 < S.size) S.text[S.len++] = *s++;
}
void putc1(char c) {
  char s[2] = {c, 0};
  put(s);
}
void hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "$%X", v);
  put(b);
}
// Signed hexadecimal: -16 gives -$10. The negation is done in 64 bits because the lowest int32_t
// has no positive counterpart in 32.
void shex(int32_t v) {
  if (v < 0) {
    put("-");
    hex(uint32_t(-int64_t(v)));
  } else {
    hex(uint32_t(v));
  }
}
// Six digits from the low 24 bits, so 0x1234 gives L001234.
void label(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "L%06X", v & 0xFFFFFF);
  put(b);
}
void dreg(int r) { char b[4] = {'D', char('0' + (r & 7)), 0}; put(b); }
void areg(int r) { char b[4] = {'A', char('0' + (r & 7)), 0}; put(b); }
// Registers numbered 0-15: D0-D7, then A0-A7. areg keeps the low three bits, so 8 is A0.
void reg16(int r) { r < 8 ? dreg(r) : areg(r); }

// ---- memory -------------------------------------------------------------------------------
uint32_t byte_at(uint32_t a) { return S.p.memory[a & S.p.address_mask]; }
// Big-endian. Each byte address is masked on its own in byte_at, so a word may straddle the end of
// the address space; pc itself is not masked.
uint32_t next_word() {
  uint32_t w = byte_at(S.p.pc) << 8 | byte_at(S.p.pc + 1);
  S.p.pc += 2;
  return w;
}
uint32_t next_long() {
  // The high word is read in a statement of its own: within one expression C++ leaves open which
  // of the two calls runs first.
  uint32_t hi = next_word();
  return hi << 16 | next_word();
}
int word_index() { return int((S.p.pc - S.start) / 2); }

// The first address of an instruction becomes source, the second destination, and further ones are
// dropped. With a single address it is source, even when the operand is the one written to.
void record(uint32_t a) {
  a &= 0xFFFFFF;
  if (S.recorded == 0) S.p.source = a;
  else if (S.recorded == 1) S.p.destination = a;
  S.recorded++;
}

bool labels() { return S.p.flags & DIS68_LABELS; }
// label_high itself lies outside the range.
bool in_range(uint32_t v) { return v >= S.p.label_low && v < S.p.label_high; }
// The caller's flags from 0x100 up mark single words of the instruction as holding an address,
// 0x200 being the word after the opcode. Five bits are enough for the longest 68000 instruction.
bool word_flag(int index) { return index >= 0 && index <= 4 && (S.p.flags & (0x100u << index)); }

int combined(int mode, int reg) { return mode < 7 ? mode : 7 + reg; }
// Mode 7 spreads over bits 7-11: absolute word, absolute long, PC displacement, PC index,
// immediate. Its registers 5-7 come out above 11 and fail with every mask. kDataAlt, 0x1FD, thus
// admits everything but An, the PC-relative modes and immediates.
bool valid(uint32_t mask, int mode, int reg) {
  int c = combined(mode, reg);
  return c <= 11 && ((mask >> c) & 1);
}
bool ea_ok(uint32_t mask) { return valid(mask, S.mode3, S.reg0); }

// Bits 15-12 of the extension word number the register as reg16 does, and bit 11 selects its full
// width: 0xB000 gives A3.W.
void index_reg(uint32_t ext) {
  reg16(int((ext >> 12) & 15));
  put((ext & 0x800) ? ".L" : ".W");
}

// A byte immediate still takes up a whole word, of which the low half counts. Values are
// sign-extended, so the word 0xFFFF prints as #-$1. An unknown size character prints the # alone
// and reads nothing.
void immediate(char size) {
  put("#");
  // Taken before the value is read, since reading moves pc and with it the index.
  int index = word_index();
  uint32_t v;
  bool is_long = false;
  if (size == 'B' || size == '1') v = uint32_t(int32_t(int8_t(uint8_t(next_word()))));
  else if (size == 'W' || size == '2') v = uint32_t(int32_t(int16_t(uint16_t(next_word()))));
  else if (size == 'L' || size == '4') { v = next_long(); is_long = true; }
  else return;
  // The flag on a word applies to long immediates only; shorter ones become labels just by falling
  // in the label range.
  if (labels() && ((is_long && word_flag(index)) || in_range(v))) {
    label(v);
    record(v);
  } else {
    shex(int32_t(v));
  }
}

// Recorded whether or not labels are on, so the caller gets the address either way.
void pc_target(uint32_t target) {
  if (labels()) label(target);
  else hex(target);
  record(target);
}

// The operand of mode and register, printed with the size character.
void ea(int mode, int reg, char size) {
  // Modes 0-6 all return from this switch; only mode 7 goes on to the one below, where the
  // register number selects the operand kind. Extension words are consumed as the operand is
  // printed, so operands must be printed in the order in which their words follow the opcode.
  switch (mode) {
    case 0: dreg(reg); return;
    case 1: areg(reg); return;
    case 2: put("("); areg(reg); put(")"); return;
    case 3: put("("); areg(reg); put(")+"); return;
    case 4: put("-("); areg(reg); put(")"); return;
    case 5: {
      shex(int16_t(uint16_t(next_word())));
      put("(");
      areg(reg);
      put(")");
      return;
    }
    case 6: {
      uint32_t ext = next_word();
      // The displacement is the low byte; the index register sits in the high byte of the same
      // word.
      int32_t d = int8_t(uint8_t(ext));
      shex(d);
      put("(");
      areg(reg);
      put(",");
      index_reg(ext);
      put(")");
      S.last_ea = uint32_t(d);
      return;
    }
  }
  switch (reg) {
    case 0: {
      // The 68000 sign-extends short absolute addresses: 0x8000 stands for $FFFF8000.
      uint32_t v = uint32_t(int32_t(int16_t(uint16_t(next_word()))));
      hex(v);
      put(".W");
      S.last_ea = v;
      return;
    }
    case 1: {
      int index = word_index();
      uint32_t v = next_long();
      if (labels() && (word_flag(index) || in_range(v))) {
        label(v);
      } else {
        hex(v);
        put(".L");
      }
      record(v);
      S.last_ea = v;
      return;
    }
    case 2: {
      // PC-relative displacements count from the address of their extension word, so pc is kept
      // before next_word moves it.
      uint32_t at = S.p.pc;
      uint32_t target = (at + uint32_t(int32_t(int16_t(uint16_t(next_word()))))) & S.p.address_mask;
      pc_target(target);
      put("(PC)");
      return;
    }
    case 3: {
      uint32_t at = S.p.pc;
      uint32_t ext = next_word();
      pc_target(at + uint32_t(int32_t(int8_t(uint8_t(ext)))));
      put("(PC,");
      index_reg(ext);
      put(")");
      return;
    }
    case 4: immediate(size); return;
    // Registers 5-7 name no operand. The combined mode number is shown instead, register 5 as
    // ?$C?, and no word is consumed.
    default: {
      put("?");
      hex(uint32_t(7 + reg));
      put("?");
    }
  }
}
void ea_src(char size) { ea(S.mode3, S.reg0, size); }
// MOVE holds its destination the other way round from the source: register in bits 11-9, mode in
// bits 8-6.
void ea_dst(char size) { ea(S.mode6, S.reg9, size); }

void mnemonic(const char *m) { put(m); }
void suffix() {
  put(".");
  putc1(S.sz);
}
void sep() { put(","); }
void blank() { put(" "); }

// Drops the text so far, puts pc back to just behind the opcode and clears all results, so a
// decoder may give up even after printing or reading words. It must return at once afterwards, or
// more text would follow the DC.W.
bool invalid() {
  S.p.pc = S.start + 2;
  S.len = 0;
  char b[16];
  snprintf(b, sizeof b, "DC.W $%04X", S.word & 0xFFFF);
  put(b);
  S.p.status = DIS68_INVALID;
  S.p.branch = S.p.address_mask + 1;
  S.p.source = S.p.destination = 0xFFFFFFFFu;
  return false;
}

void reg_list(uint32_t mask, bool predec) {
  bool in[16];
  // For -(An) the mask is mirrored: bit 0 is A7 and bit 15 is D0. Otherwise bit 0 is D0.
  for (int r = 0; r < 16; ++r) in[r] = (mask >> (predec ? 15 - r : r)) & 1;
  bool first = true;
  for (int r = 0; r < 16;) {
    if (!in[r]) {
      ++r;
      continue;
    }
    // Runs of neighbours are joined: mask 0x0307 gives D0-D2/A0-A1. A run may pass from D7 to A0,
    // so 0xFFFF gives D0-A7.
    int e = r;
    while (e + 1 < 16 && in[e + 1]) ++e;
    if (!first) put("/");
    first = false;
    reg16(r);
    if (e > r) {
      put("-");
      reg16(e);
    }
    r = e + 1;
  }
}

// ---- lines -----------------------------------------------------------------------------------
void line0() {
  uint32_t w = S.word;
  // MOVEP uses the encoding that a bit operation on an address register would have, so it is
  // picked out first.
  if ((w & 0x100) && S.mode3 == 1) {
    put("MOVEP");
    put((w & 0x40) ? ".L " : ".W ");
    // Bit 7 set means register to memory.
    if (w & 0x80) {
      dreg(S.reg9);
      sep();
      ea(5, S.reg0, 'W');
    } else {
      ea(5, S.reg0, 'W');
      sep();
      dreg(S.reg9);
    }
    return;
  }
  if (ea_ok(kDataAlt)) {
    if (w & 0x100) {
      mnemonic(kBitOps[S.size76]);
      blank();
      dreg(S.reg9);
      sep();
      ea_src('B');
      return;
    }
    if (((w >> 8) & 15) == 8) {
      mnemonic(kBitOps[S.size76]);
      put(" #");
      hex(next_word() & 0xFF);
      sep();
      ea_src('B');
      return;
    }
  }
  uint32_t op = (w >> 8) & 15;
  // An immediate as destination is meaningless, so this encoding stands for the status register.
  // Bit 6 is left out of the comparison because it chooses SR over CCR: 0x027C is ANDI to SR.
  if ((w & 0x01BF) == 0x003C && (op == 0 || op == 2 || op == 10)) {
    mnemonic(op == 0 ? "ORI" : op == 2 ? "ANDI" : "EORI");
    blank();
    immediate('W');
    put((w & 0x40) ? ",SR" : ",CCR");
    return;
  }
  if (w & 0x100) {
    invalid();
    return;
  }
  const char *m = kImmOps[S.reg9];
  if (!m || S.size76 == 3) {
    invalid();
    return;
  }
  mnemonic(m);
  suffix();
  blank();
  // The immediate's words come before those of the operand, so it has to be read first.
  immediate(S.sz);
  sep();
  ea_src(S.sz);
}

void line_move() {
  // MOVE has its own size code in the top four bits: 1 is byte, 2 long, 3 word.
  char z = S.line == 1 ? 'B' : S.line == 2 ? 'L' : 'W';
  put(S.mode6 == 1 ? "MOVEA." : "MOVE.");
  putc1(z);
  blank();
  ea_src(z);
  sep();
  ea_dst(z);
}

void group_4e70() {
  switch (S.reg0) {
    case 0: put("RESET"); break;
    case 1: put("NOP"); S.p.status = DIS68_NOP; break;
    case 2: put("STOP "); immediate('W'); break;
    case 3: put("RTE"); S.p.status = DIS68_RETURN; break;
    case 5: put("RTS"); S.p.status = DIS68_RETURN; break;
    case 6: put("TRAPV"); break;
    case 7: put("RTR"); S.p.status = DIS68_RETURN; break;
    default: invalid();
  }
}

// The single-operand table of line 4, by bits 11-9.
void line4_table() {
  uint32_t w = S.word;
  int op = S.reg9;
  static const char *const kSingle[8] = {"NEGX", "CLR", "NEG", "NOT", nullptr, "TST", nullptr, nullptr};
  if (kSingle[op]) {
    if ((w & 0x100) || !ea_ok(kDataAlt)) {
      invalid();
      return;
    }
    mnemonic(kSingle[op]);
    suffix();
    blank();
    ea_src(S.sz);
    return;
  }
  if (op == 4) {
    if (S.mode6 == 0 && ea_ok(kDataAlt)) {
      put("NBCD ");
      ea_src('B');
    } else if (S.mode6 == 1 && S.mode3 == 0) {
      put("SWAP ");
      dreg(S.reg0);
    } else if (S.mode6 == 1 && ea_ok(kControl)) {
      put("PEA ");
      ea_src('L');
    } else {
      invalid();
    }
    return;
  }
  if (op == 7 && S.mode6 == 1) {
    switch (S.mode3) {
      case 0:
      case 1: {
        uint32_t n = w & 15;
        put("TRAP #");
        hex(n);
        S.p.status = DIS68_TRAP;
        // The address of the trap's entry in the vector table, not of its handler: TRAP #2 gives
        // 0x88.
        S.p.branch = 0x80 + 4 * n;
        return;
      }
      case 2: put("LINK "); areg(S.reg0); sep(); immediate('W'); return;
      case 3: put("UNLK "); areg(S.reg0); return;
      case 4: put("MOVE "); areg(S.reg0); put(",USP"); return;
      case 5: put("MOVE USP,"); areg(S.reg0); return;
      case 6: group_4e70(); return;
      default: invalid(); return;
    }
  }
  invalid();
}

void line4() {
  uint32_t w = S.word;
  // CHK and LEA are recognised by bits 8-6 alone, whatever bits 11-9 hold, because those name
  // their register.
  if (S.mode6 == 6) {
    if (!ea_ok(kData)) {
      invalid();
      return;
    }
    put("CHK ");
    ea_src('W');
    sep();
    dreg(S.reg9);
    S.p.status = DIS68_TRAP;
    // The vector table entry for CHK.
    S.p.branch = 0x18;
    return;
  }
  if (S.mode6 == 7) {
    if (!ea_ok(kControl)) {
      invalid();
      return;
    }
    put("LEA ");
    ea_src('L');
    sep();
    areg(S.reg9);
    return;
  }
  if (S.mode6 == 2 || S.mode6 == 3) {
    // EXT fills the place of a MOVEM to a data register, a mode that kToMem leaves out.
    if ((w & 0x0FB8) == 0x0880) {
      put((w & 0x40) ? "EXT.L " : "EXT.W ");
      dreg(S.reg0);
      return;
    }
    bool from = (w & 0x400) != 0;
    if ((w & 0x0B80) == 0x0880 && ea_ok(from ? kFromMem : kToMem)) {
      char z = (w & 0x40) ? 'L' : 'W';
      put("MOVEM.");
      putc1(z);
      blank();
      // The register mask directly follows the opcode, ahead of the operand's own words, so it is
      // read first even where it is printed last.
      uint32_t mask = next_word();
      if (from) {
        ea_src(z);
        sep();
        reg_list(mask, false);
      } else {
        reg_list(mask, S.mode3 == 4);
        sep();
        ea_src(z);
      }
      return;
    }
    if ((w & 0x0F80) == 0x0E80) {
      if (!ea_ok(kControl)) {
        invalid();
        return;
      }
      bool jsr = S.size76 == 2;
      put(jsr ? "JSR " : "JMP ");
      ea_src('L');
      S.p.status = jsr ? DIS68_CALL : DIS68_BRANCH;
      // An operand such as (A0) leaves last_ea at its initial value, so the branch is reported as
      // unknown.
      S.p.branch = S.last_ea;
      return;
    }
    if (S.mode6 == 3) {
      switch (S.reg9) {
        case 0:
          if (ea_ok(kDataAlt)) {
            put("MOVE SR,");
            ea_src('W');
            return;
          }
          break;
        case 2:
          if (ea_ok(kData)) {
            put("MOVE ");
            ea_src('B');
            put(",CCR");
            return;
          }
          break;
        case 3:
          if (ea_ok(kData)) {
            put("MOVE ");
            ea_src('W');
            put(",SR");
            return;
          }
          break;
        case 5:
          if (ea_ok(kDataAlt)) {
            put("TAS ");
            ea_src('B');
            return;
          }
          // ILLEGAL has the form of TAS on an immediate, which kDataAlt has just refused.
          if ((w & 0xFFFF) == 0x4AFC) {
            put("ILLEGAL");
            S.p.status = DIS68_TRAP;
            S.p.branch = 0x10;
            return;
          }
          break;
      }
    }
  }
  line4_table();
}

void line5() {
  uint32_t w = S.word;
  int cc = int((w >> 8) & 15);
  // Bits 7-3 equal to 11001 are Scc with an address register as operand, so DBcc must be tested
  // before Scc.
  if (((w >> 3) & 0x1F) == 0x19) {
    put("DB");
    put(kSetCc[cc]);
    blank();
    dreg(S.reg0);
    sep();
    uint32_t at = S.p.pc;
    uint32_t target = (at + uint32_t(int32_t(int16_t(uint16_t(next_word()))))) & S.p.address_mask;
    pc_target(target);
    // The loop may also go on to the next instruction, so it gets the status of a conditional
    // branch, not that of BRA.
    S.p.status = DIS68_CALL;
    S.p.branch = target;
    return;
  }
  if (S.size76 == 3) {
    put("S");
    put(kSetCc[cc]);
    blank();
    ea_src('?');
    return;
  }
  put((w & 0x100) ? "SUBQ" : "ADDQ");
  suffix();
  put(" #");
  // A count field of 0 means 8.
  putc1(char('0' + (S.reg9 ? S.reg9 : 8)));
  sep();
  ea_src(S.sz);
}

void line6() {
  uint32_t w = S.word;
  int cc = int((w >> 8) & 15);
  uint32_t target;
  // A zero displacement byte says that a 16-bit displacement follows.
  bool is_short = (w & 0xFF) != 0;
  if (is_short) {
    // pc is already past the opcode here, which is the base the displacement counts from: 0x60FE
    // at 0x1000 goes to 0x1002 - 2, itself.
    target = S.p.pc + uint32_t(int32_t(int8_t(uint8_t(w))));
  } else {
    uint32_t at = S.p.pc;
    target = (at + uint32_t(int32_t(int16_t(uint16_t(next_word()))))) & S.p.address_mask;
  }
  put("B");
  put(kBranchCc[cc]);
  if (is_short) put(".S");
  blank();
  uint32_t shown = target & S.p.address_mask;
  // Unlike pc_target, a label is used only inside the label range.
  if (labels() && in_range(shown)) {
    label(shown);
  } else {
    hex(shown);
    put(".L");
  }
  S.p.status = cc == 0 ? DIS68_BRANCH : DIS68_CALL;
  S.p.branch = target;
}

void line7() {
  if (S.word & 0x100) {
    invalid();
    return;
  }
  put("MOVEQ #");
  shex(int8_t(uint8_t(S.word)));
  sep();
  dreg(S.reg9);
}

void line8_c() {
  uint32_t w = S.word;
  bool c = S.line == 12;
  // The decimal instructions take the modes Dn and An of the register-to-memory form, which AND
  // and OR cannot use there. Bit 3 selects -(An) over Dn.
  if (((w >> 4) & 0x1F) == 0x10) {
    put(c ? "ABCD " : "SBCD ");
    if (w & 8) {
      ea(4, S.reg0, 'B');
      sep();
      ea(4, S.reg9, 'B');
    } else {
      dreg(S.reg0);
      sep();
      dreg(S.reg9);
    }
    return;
  }
  if (S.size76 == 3 && ea_ok(kData)) {
    put(c ? "MUL" : "DIV");
    put((w & 0x100) ? "S " : "U ");
    ea_src('W');
    sep();
    dreg(S.reg9);
    return;
  }
  if (c) {
    uint32_t k = (w >> 3) & 0x3F;
    // EXG by bits 8-3: 0x28 swaps two data registers, 0x29 two address registers, 0x31 one of
    // each, so 0xC189 is EXG D0,A1.
    if (k == 0x28 || k == 0x29 || k == 0x31) {
      put("EXG ");
      if (k == 0x29) areg(S.reg9);
      else dreg(S.reg9);
      sep();
      if (k == 0x28) dreg(S.reg0);
      else areg(S.reg0);
      return;
    }
  }
  const char *m = c ? "AND" : "OR";
  if (w & 0x100) {
    if (!ea_ok(kMemAlt)) {
      invalid();
      return;
    }
    put(m);
    suffix();
    blank();
    dreg(S.reg9);
    sep();
    ea_src(S.sz);
  } else {
    if (!ea_ok(kData)) {
      invalid();
      return;
    }
    put(m);
    suffix();
    blank();
    ea_src(S.sz);
    sep();
    dreg(S.reg9);
  }
}

void line9_d() {
  uint32_t w = S.word;
  const char *m = S.line == 13 ? "ADD" : "SUB";
  if (S.size76 == 3) {
    char z = (w & 0x100) ? 'L' : 'W';
    put(m);
    put("A.");
    putc1(z);
    blank();
    ea_src(z);
    sep();
    areg(S.reg9);
    return;
  }
  // Bits 5-4 clear leave modes 0 and 1, neither of them a memory destination, so they encode ADDX
  // and SUBX.
  if ((w & 0x100) && ((w >> 4) & 3) == 0) {
    put(m);
    put("X");
    suffix();
    blank();
    if (w & 8) {
      ea(4, S.reg0, S.sz);
      sep();
      ea(4, S.reg9, S.sz);
    } else {
      dreg(S.reg0);
      sep();
      dreg(S.reg9);
    }
    return;
  }
  if (w & 0x100) {
    if (!ea_ok(kMemAlt)) {
      invalid();
      return;
    }
    put(m);
    suffix();
    blank();
    dreg(S.reg9);
    sep();
    ea_src(S.sz);
    return;
  }
  // An address register cannot be a byte operand, hence the narrower mask for size 0.
  if (!ea_ok(S.size76 == 0 ? kData : kAll)) {
    invalid();
    return;
  }
  put(m);
  suffix();
  blank();
  ea_src(S.sz);
  sep();
  dreg(S.reg9);
}

void lineB() {
  uint32_t w = S.word;
  if (S.size76 == 3) {
    if (!ea_ok(kAll)) {
      invalid();
      return;
    }
    char z = (w & 0x100) ? 'L' : 'W';
    put("CMPA.");
    putc1(z);
    blank();
    ea_src(z);
    sep();
    areg(S.reg9);
    return;
  }
  bool eor = (w & 0x100) != 0;
  if (ea_ok(eor ? kDataAlt : (S.size76 == 0 ? kData : kAll))) {
    put(eor ? "EOR" : "CMP");
    suffix();
    blank();
    if (eor) {
      dreg(S.reg9);
      sep();
      ea_src(S.sz);
    } else {
      ea_src(S.sz);
      sep();
      dreg(S.reg9);
    }
    return;
  }
  // Mode 1 is refused by the EOR mask above and means CMPM here, with both operands as (An)+.
  if (eor && S.mode3 == 1) {
    put("CMPM ");
    ea(3, S.reg0, S.sz);
    sep();
    ea(3, S.reg9, S.sz);
    return;
  }
  invalid();
}

void line_trap() {
  char b[16];
  snprintf(b, sizeof b, "%s $%03X", S.line == 10 ? "LINEA" : "LINEF", S.word & 0xFFF);
  put(b);
}

void lineE() {
  uint32_t w = S.word;
  const char dir = (w & 0x100) ? 'L' : 'R';
  // Size 3 is the memory form, which shifts one word by one place. Its kind is in bits 10-9, where
  // the register form has the count; that form keeps its kind in bits 4-3.
  if (S.size76 == 3) {
    if (!ea_ok(kMemAlt) || (w & 0x800)) {
      invalid();
      return;
    }
    put(kShifts[(w >> 9) & 3]);
    putc1(dir);
    blank();
    ea_src('W');
    return;
  }
  put(kShifts[(w >> 3) & 3]);
  putc1(dir);
  suffix();
  blank();
  // Bit 5 set takes the count from a register, otherwise bits 11-9 are the count itself, with 0
  // for 8: 0xE348 is LSL.W #1,D0.
  if (w & 0x20) {
    dreg(S.reg9);
  } else {
    put("#");
    putc1(char('0' + (S.reg9 ? S.reg9 : 8)));
  }
  sep();
  dreg(S.reg0);
}

}  // namespace

void dis68_disassemble(dis68_params *params) {
  if (!params || !params->memory) return;
  // Decoding works on a copy. Only pc, status, branch, source and destination go back to the
  // caller at the end, with the text written straight into the caller's buffer.
  S.p = *params;
  S.p.status = DIS68_INSTRUCTION;
  S.p.branch = S.p.address_mask + 1;
  S.last_ea = S.p.address_mask + 1;
  S.p.source = S.p.destination = 0xFFFFFFFFu;
  S.recorded = 0;
  if (S.p.text) {
    S.text = S.p.text;
    S.size = S.p.text_size;
  } else {
    // Without a buffer the text is still formed, in internal, and only the other results reach the
    // caller.
    S.text = S.internal;
    S.size = sizeof S.internal;
  }
  S.len = 0;
  // Must be kept before the first word is read: word_index and invalid both count from it.
  S.start = S.p.pc;
  S.word = next_word();
  S.reg0 = int(S.word & 7);
  S.mode3 = int((S.word >> 3) & 7);
  S.mode6 = int((S.word >> 6) & 7);
  S.size76 = int((S.word >> 6) & 3);
  S.reg9 = int((S.word >> 9) & 7);
  S.line = int(S.word >> 12);
  S.sz = kSizeChar[S.size76];
  switch (S.line) {
    case 0: line0(); break;
    case 1:
    case 2:
    case 3: line_move(); break;
    case 4: line4(); break;
    case 5: line5(); break;
    case 6: line6(); break;
    case 7: line7(); break;
    case 8:
    case 12: line8_c(); break;
    case 9:
    case 13: line9_d(); break;
    case 11: lineB(); break;
    case 14: lineE(); break;
    default: line_trap(); break;
  }
  // A buffer of size 0 gets no terminator, as there is no room for one.
  if (S.size) S.text[S.len < S.size ? S.len : S.size - 1] = 0;
  params->pc = S.p.pc;
  params->status = S.p.status;
  params->branch = S.p.branch;
  params->source = S.p.source;
  params->destination = S.p.destination;
}
