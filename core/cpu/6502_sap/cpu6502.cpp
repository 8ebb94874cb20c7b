// NMOS 6502 interpreter: one handler per opcode, N and Z kept as the last result byte,
// stores to 16-bit addresses handed to the caller as a pending write.
#include "cpu/6502_sap/cpu6502.h"

#include <cstring>

#include "sound/pokey/pokey.h"

// Interprets NMOS 6502 code over a flat 64 KB memory. The caller takes the byte at R.pc, calls
// that entry of cpu6502_ops and gets back a cycle count or kCpu6502Stop. Writes to page zero and
// the stack go straight to memory; writes to computed 16-bit addresses leave through
// cpu6502_pending_write, or at once through cpu6502_store_now for ASL, SLO and RLA izx. The
// pending slot holds one write, so it has to be consumed before the next instruction runs.
// Registers, memory and slot are all global, so one CPU exists at a time.
uint8_t cpu6502_mem[65536];
cpu6502_regs cpu6502_state;
// Handlers that store nothing leave this record as it was; only pending() and cpu6502_reset write
// it here. Whoever applies a write therefore also has to mark it as done, or the same write would
// still be seen after the next instruction.
cpu6502_write cpu6502_pending_write;
// Returned by cpu6502_read_abs for the 0xD40B register. Nothing here advances it and cpu6502_reset
// leaves it alone, so its owner has to keep it current while the CPU runs.
uint8_t sap_vcount = 0;

namespace {

// Default target of cpu6502_store_now: plain memory with no register handling, so the CPU works
// before any other hook is installed.
void store_to_memory(uint16_t address, uint8_t value) { cpu6502_mem[address] = value; }

}  // namespace

// Called in the middle of an instruction, while R.pc still points at the opcode but A and the
// flags may already hold their new values. The handlers call it without a null test, so it must
// always point at a function.
void (*cpu6502_store_now)(uint16_t address, uint8_t value) = store_to_memory;

namespace {

// Short alias for the exported state. Changes made from outside, such as setting the start address
// after a reset, are seen by the next handler.
cpu6502_regs &R = cpu6502_state;

// Reads relative to the opcode, so R.pc must not have moved yet; that is why the handlers advance
// it only after their operand is fetched. The cast wraps the address, so an opcode at 0xFFFF takes
// its operand from 0x0000.
inline uint8_t op8() { return cpu6502_mem[uint16_t(R.pc + 1)]; }
inline uint16_t op16() {
  // Low byte first: the bytes 34 12 after the opcode give 0x1234. Both addresses wrap at 64 KB
  // separately, and the fetch goes straight to memory, bypassing the register checks of
  // cpu6502_read_abs.
  return uint16_t(cpu6502_mem[uint16_t(R.pc + 1)] | (cpu6502_mem[uint16_t(R.pc + 2)] << 8));
}
// A pointer in page zero; its high byte wraps inside the page.
inline uint16_t zp_word(uint8_t p) {
  // With p = 0xFF the low byte comes from 0x00FF and the high byte from 0x0000, not from 0x0100.
  // Dropping the uint8_t cast would read the stack page instead.
  return uint16_t(cpu6502_mem[p] | (cpu6502_mem[uint8_t(p + 1)] << 8));
}
// The flags are decoded only when needed: N is bit 7 of R.n, and Z is set when R.z equals 0. Two
// fields are kept because BIT and cpu6502_set_p can produce pairs that no single byte gives, such
// as N and Z both set.
inline void nz(uint8_t v) { R.n = R.z = v; }
// The stack lives in 0x0100-0x01FF and grows down, with R.s naming the next free slot. Pushing at
// R.s = 0x00 writes 0x0100 and wraps R.s to 0xFF, so an overflow overwrites the top of the same
// page and is not reported.
inline void push(uint8_t v) {
  cpu6502_mem[0x100 + R.s] = v;
  R.s = uint8_t(R.s - 1);
}
// Steps first and reads afterwards, the mirror of push. At R.s = 0xFF it wraps to 0x00 and reads
// 0x0100.
inline uint8_t pull() {
  R.s = uint8_t(R.s + 1);
  return cpu6502_mem[0x100 + R.s];
}
// Only records the write; memory still holds the old byte when the handler returns. The kind lets
// the caller tell a plain store from the result of a read-modify-write instruction.
inline void pending(uint16_t address, uint8_t value, uint8_t kind) {
  cpu6502_pending_write = {address, value, kind};
}

// Subtracts by adding the complement plus one, so carry means r >= m. 0x10 against 0x20 gives 0x10
// + 0xDF + 1 = 0xF0: carry clear, N set. Equal values give 0x100: carry set and a zero byte, hence
// Z. V, the decimal flag and the register itself play no part and stay unchanged.
inline void compare(uint8_t r, uint8_t m) {
  unsigned t = unsigned(r) + (m ^ 0xFFu) + 1;
  R.c = uint8_t((t >> 8) & 1);
  nz(uint8_t(t));
}

inline void adc(uint8_t m) {
  // Only bit 0 of R.c is the carry. The right shifts and rotates store the whole old byte there,
  // so using the field without the mask would add stray bits.
  unsigned c = R.c & 1;
  unsigned a = R.a;
  if (!(R.d & 1)) {
    unsigned s = a + m + c;
    R.c = uint8_t((s >> 8) & 1);
    // Overflow means both inputs had the same sign and the sum has the other. 0x50 + 0x50 = 0xA0
    // sets V with carry clear; 0xFF + 0x01 sets carry but not V.
    R.v = uint8_t((~(a ^ m) & (a ^ s) & 0x80) ? 1 : 0);
    R.a = uint8_t(s);
    nz(R.a);
    return;
  }
  // In decimal mode N and Z come from the plain binary sum, not from the corrected digits. 0x19 +
  // 0x28 stores 0x41 for the flags although A becomes 0x47. This has to precede the write to R.a
  // only in the sense that it uses the saved operands.
  nz(uint8_t(a + m + c));
  unsigned lo = (a & 0x0F) + (m & 0x0F) + c;
  // Adds the two digits separately. For 0x19 + 0x28 the low digits give 17, above 9, so one is
  // carried and the high digit becomes 1 + 2 + 1 = 4.
  unsigned hi = (a >> 4) + (m >> 4) + (lo > 9 ? 1 : 0);
  // V is judged on the high digit before its decimal correction. For 0x58 + 0x46 that digit is 10,
  // so 0xA0 differs in sign from both inputs and V is set.
  R.v = uint8_t(((a ^ (hi << 4)) & 0x80) && !((a ^ m) & 0x80) ? 1 : 0);
  R.c = uint8_t(hi > 9 ? 1 : 0);
  // Adding 6 skips the six codes above 9: 17 + 6 = 23, whose low four bits are 7. The mask drops
  // the carry, which the high digit has already taken in.
  unsigned l = (lo > 9 ? lo + 6 : lo) & 0x0F;
  // The same correction for the high digit. For 0x58 + 0x46 it is 10, so 0xA0 + 0x60 = 0x100; the
  // cast to a byte drops the hundred, which R.c carries, and A ends as 0x04.
  unsigned h = hi > 9 ? (hi << 4) + 0x60 : hi << 4;
  R.a = uint8_t(l | h);
}

inline void sbc(uint8_t m) {
  unsigned c = R.c & 1;
  unsigned a = R.a;
  // Carry works as an inverted borrow: a + ~m + c equals a - m when carry is set and a - m - 1
  // when it is clear. Bit 8 of the result is then 1 when no borrow was needed.
  unsigned d = a + (m ^ 0xFFu) + c;
  // Subtraction overflows when the inputs differ in sign and the result's sign differs from a.
  // 0x80 - 0x01 = 0x7F sets it. The same value serves both modes.
  uint8_t v = uint8_t(((a ^ m) & (a ^ d) & 0x80) ? 1 : 0);
  if (!(R.d & 1)) {
    R.c = uint8_t((d >> 8) & 1);
    R.v = v;
    R.a = uint8_t(d);
    nz(R.a);
    return;
  }
  // Decimal mode again takes N and Z from the binary difference, before any digit is corrected.
  nz(uint8_t(d));
  R.v = v;
  // The digits are subtracted in eight bits, so a borrow wraps to 0xF0-0xFF and shows up as bit 4.
  // For 0x42 - 0x13 with carry set, lo is 2 - 3 = 0xFF and hi is 3.
  uint8_t lo = uint8_t((a & 0x0F) - (m & 0x0F) - (1 - c));
  uint8_t hi = uint8_t((a >> 4) - (m >> 4));
  // Taking off 6 turns the wrapped digit into a decimal one: 0xFF - 6 = 0xF9, whose low four bits
  // are 9. The borrow lowers hi from 3 to 2, giving 0x29. It must be applied before hi is tested,
  // since it can make hi borrow as well.
  if (lo & 0x10) {
    lo = uint8_t(lo - 6);
    hi = uint8_t(hi - 1);
  }
  if (hi & 0x10) hi = uint8_t(hi - 6);
  // Restates "no borrow" on the original operands: a + c - m > 0 is the same as a - m - (1 - c) >=
  // 0. With carry set, equal operands give 1, so carry stays set; with carry clear they give 0 and
  // it is cleared.
  R.c = uint8_t(int(a) + int(c) - int(m) > 0 ? 1 : 0);
  R.a = uint8_t((hi << 4) | (lo & 0x0F));
}

// Taken: 3 cycles, 4 to another page; not taken: 2.
inline int branch(bool taken) {
  // The offset counts from the instruction after the branch, so this is also the page the target
  // is compared with.
  uint16_t next = uint16_t(R.pc + 2);
  if (!taken) {
    R.pc = next;
    return 2;
  }
  // The operand is read while R.pc still addresses the opcode, then sign-extended. From 0x10F0
  // with offset 0x20, next is 0x10F2 and the target 0x1112, on another page, so the branch costs
  // 4. Offset 0xFE is -2 and jumps back to the branch itself.
  uint16_t target = uint16_t(next + int8_t(op8()));
  R.pc = target;
  return ((target ^ next) & 0xFF00) ? 4 : 3;
}

// Moves past the opcode before stopping, so R.pc is left on the following byte. kCpu6502Stop
// stands in the place of a cycle count, so callers have to test for it before adding the result to
// a clock.
int op_00() { R.pc = uint16_t(R.pc + 1); return kCpu6502Stop; }  // stop
// X is added to the operand before the pointer is fetched, and the sum wraps in page zero: operand
// 0xF0 with X = 0x20 reads the pointer at 0x10 and 0x11. The final address can be anywhere, so the
// data goes through cpu6502_read_abs.
int op_01() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 6; }  // ORA izx
// Stops with R.pc still on the opcode, so running on without moving it would stop here again.
int op_02() { return kCpu6502Stop; }  // stop
// Shifts the memory byte and ORs the result into A. N and Z describe A, while carry comes from bit
// 7 of the old memory byte. With A = 0x01 and memory 0x81, memory becomes 0x02, A 0x03 and carry
// 1.
int op_03() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 2); return 8; }  // SLO izx
// Skips the operand without reading the address it names; a page zero read has no side effect
// here, so only length and time matter.
int op_04() { R.pc = uint16_t(R.pc + 2); return 3; }  // NOP zp
// Page zero operands index memory directly. An address below 0x100 can never match the registers
// tested in cpu6502_read_abs.
int op_05() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 3; }  // ORA zp
int op_06() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; R.c = uint8_t(m >> 7); m = uint8_t(m << 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // ASL zp
int op_07() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // SLO zp
int op_08() { push(cpu6502_get_p()); R.pc = uint16_t(R.pc + 1); return 3; }  // PHP imp
int op_09() { uint8_t v = op8(); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 2; }  // ORA imm
int op_0A() { uint8_t m = R.a; R.c = uint8_t(m >> 7); m = uint8_t(m << 1); nz(m); R.a = m; R.pc = uint16_t(R.pc + 1); return 2; }  // ASL acc
int op_0B() { return kCpu6502Stop; }  // stop
// The address is not read, so a three-byte NOP aimed at page 0xD2 does not call pokey_read_random
// as a load would.
int op_0C() { R.pc = uint16_t(R.pc + 3); return 4; }  // NOP abs
int op_0D() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4; }  // ORA abs
// Writes through the immediate hook, so the target is updated before the handler returns and
// cpu6502_pending_write is not touched.
int op_0E() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); nz(m); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 3); return 6; }  // ASL abs
int op_0F() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 3); return 6; }  // SLO abs
int op_10() { branch(!(R.n & 0x80)); return 3; }  // BPL
// Here the pointer is fetched first and Y is added to it afterwards, so the index can carry into
// the next page and even wrap past 0xFFFF.
int op_11() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 5; }  // ORA izy
int op_12() { return kCpu6502Stop; }  // stop
int op_13() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 2); return 8; }  // SLO izy
int op_14() { R.pc = uint16_t(R.pc + 2); return 3; }  // NOP zpx
// The indexed address wraps at eight bits: operand 0x80 with X = 0x90 gives 0x10, not 0x110.
int op_15() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 4; }  // ORA zpx
int op_16() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; R.c = uint8_t(m >> 7); m = uint8_t(m << 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // ASL zpx
int op_17() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // SLO zpx
int op_18() { R.c = 0; R.pc = uint16_t(R.pc + 1); return 2; }  // CLC imp
int op_19() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4; }  // ORA absy
int op_1A() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_1B() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 3); return 7; }  // SLO absy
int op_1C() { R.pc = uint16_t(R.pc + 3); return 7; }  // NOP absx
int op_1D() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); R.a |= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4; }  // ORA absx
int op_1E() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); nz(m); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 3); return 7; }  // ASL absx
int op_1F() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); R.c = uint8_t(m >> 7); m = uint8_t(m << 1); R.a |= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 3); return 7; }  // SLO absx
// Pushes the address of the instruction's last byte, high half first. JSR at 0x2000 pushes 0x20
// and then 0x02, and RTS adds 1 to resume at 0x2003. The target is read before the pushes, so code
// running in the stack page cannot overwrite its own operand first.
int op_20() { uint16_t t = op16(); uint16_t r = uint16_t(R.pc + 2); push(uint8_t(r >> 8)); push(uint8_t(r)); R.pc = t; return 6; }  // JSR abs
int op_21() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 6; }  // AND izx
int op_22() { return kCpu6502Stop; }  // stop
int op_23() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); cpu6502_store_now(ea, m); R.pc = uint16_t(R.pc + 2); return 8; }  // RLA izx
// N and V copy bits 7 and 6 of memory, while Z tests A & memory. With A = 0x3F and memory 0xC0, N,
// V and Z all end up set. R.v gets 3 here, because bit 7 comes along with the shift; readers mask
// it with 1.
int op_24() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.n = v; R.v = uint8_t(v >> 6); R.z = uint8_t(R.a & v); R.pc = uint16_t(R.pc + 2); return 3; }  // BIT zp
int op_25() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 3; }  // AND zp
// The old byte is saved so that the old carry can enter at bit 0 before the new carry replaces it.
// 0x81 with carry set becomes 0x03, carry set. Swapping the two assignments would feed bit 7 back
// into bit 0.
int op_26() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // ROL zp
int op_27() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // RLA zp
// Replaces all the flags at once, including decimal and interrupt disable. Bit 5 of the pulled
// byte has no field and is dropped.
int op_28() { cpu6502_set_p(pull()); R.pc = uint16_t(R.pc + 1); return 4; }  // PLP imp
int op_29() { uint8_t v = op8(); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 2; }  // AND imm
int op_2A() { uint8_t m = R.a; { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } nz(m); R.a = m; R.pc = uint16_t(R.pc + 1); return 2; }  // ROL acc
int op_2B() { return kCpu6502Stop; }  // stop
int op_2C() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.n = v; R.v = uint8_t(v >> 6); R.z = uint8_t(R.a & v); R.pc = uint16_t(R.pc + 3); return 4; }  // BIT abs
int op_2D() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4; }  // AND abs
// The result is left in the pending slot, so memory still has the old byte until the caller
// applies it. The flags already describe the new value.
int op_2E() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // ROL abs
int op_2F() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // RLA abs
int op_30() { return branch((R.n & 0x80)); }  // BMI
// The extra cycle is charged when adding the index changes the high byte. A pointer of 0x12F0 with
// Y = 0x20 gives 0x1310, so the high bytes 0x12 and 0x13 differ and the load takes 6 cycles.
int op_31() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // AND izy
int op_32() { return kCpu6502Stop; }  // stop
int op_33() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // RLA izy
int op_34() { R.pc = uint16_t(R.pc + 2); return 8; }  // NOP zpx
int op_35() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 4; }  // AND zpx
int op_36() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // ROL zpx
int op_37() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // RLA zpx
int op_38() { R.c = 1; R.pc = uint16_t(R.pc + 1); return 2; }  // SEC imp
int op_39() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // AND absy
int op_3A() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_3B() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // RLA absy
int op_3C() { R.pc = uint16_t(R.pc + 3); return 4; }  // NOP absx
int op_3D() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); R.a &= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // AND absx
// The cost is a flat 7 whether or not adding X leaves the page, so no page test is made, unlike in
// the indexed AND above.
int op_3E() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // ROL absx
int op_3F() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m << 1) | (R.c & 1)); R.c = uint8_t(o >> 7); } R.a &= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // RLA absx
// Pulls in the reverse order of cpu6502_irq: status, low byte, high byte. The address is used as
// it stands, without the +1 of RTS, because the interrupt saved the address of the next
// instruction itself.
int op_40() { cpu6502_set_p(pull()); uint8_t lo = pull(); uint8_t hi = pull(); R.pc = uint16_t(lo | (hi << 8)); return 6; }  // RTI imp
int op_41() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 6; }  // EOR izx
int op_42() { return kCpu6502Stop; }  // stop
int op_43() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // SRE izx
int op_44() { R.pc = uint16_t(R.pc + 2); return 3; }  // NOP zp
int op_45() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 3; }  // EOR zp
// R.c takes the whole old byte, of which only bit 0, the bit shifted out, counts as carry. Code
// that tests R.c has to mask it: shifting 0x02 leaves R.c = 2, which means carry clear.
int op_46() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; R.c = m; m = uint8_t(m >> 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // LSR zp
// Shifts memory right and XORs the shifted byte into A. Carry comes from the old memory byte, N
// and Z from A.
int op_47() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // SRE zp
int op_48() { push(R.a); R.pc = uint16_t(R.pc + 1); return 3; }  // PHA imp
int op_49() { uint8_t v = op8(); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 2; }  // EOR imm
int op_4A() { uint8_t m = R.a; R.c = m; m = uint8_t(m >> 1); nz(m); R.a = m; R.pc = uint16_t(R.pc + 1); return 2; }  // LSR acc
int op_4B() { R.pc = uint16_t(R.pc - 1); return kCpu6502Stop; }  // stop
int op_4C() { R.pc = op16(); return 3; }  // JMP abs
int op_4D() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4; }  // EOR abs
int op_4E() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // LSR abs
int op_4F() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // SRE abs
int op_50() { return branch(!(R.v & 1)); }  // BVC
int op_51() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // EOR izy
int op_52() { return kCpu6502Stop; }  // stop
int op_53() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // SRE izy
int op_54() { R.pc = uint16_t(R.pc + 2); return 3; }  // NOP zpx
int op_55() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 2); return 4; }  // EOR zpx
int op_56() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; R.c = m; m = uint8_t(m >> 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // LSR zpx
int op_57() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // SRE zpx
// Only clears the flag. No interrupt is checked for here; raising one is left to whoever calls
// cpu6502_irq.
int op_58() { R.i = 0; R.pc = uint16_t(R.pc + 1); return 2; }  // CLI imp
int op_59() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // EOR absy
int op_5A() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_5B() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // SRE absy
int op_5C() { R.pc = uint16_t(R.pc + 3); return 7; }  // NOP absx
int op_5D() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); R.a ^= v; nz(R.a); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // EOR absx
int op_5E() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // LSR absx
int op_5F() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); R.c = m; m = uint8_t(m >> 1); R.a ^= m; nz(R.a); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // SRE absx
// Undoes JSR: low byte first, then +1 to step over the last byte of the call. The cast wraps a
// saved 0xFFFF to 0x0000.
int op_60() { uint8_t lo = pull(); uint8_t hi = pull(); R.pc = uint16_t((lo | (hi << 8)) + 1); return 6; }  // RTS imp
int op_61() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); adc(v); R.pc = uint16_t(R.pc + 2); return 6; }  // ADC izx
int op_62() { return kCpu6502Stop; }  // stop
// The rotate runs first and its carry feeds the addition. With memory 0x03, A = 0x10 and carry
// clear, memory becomes 0x01, the carry out is 1, and A becomes 0x10 + 0x01 + 1 = 0x12. The final
// flags are those of adc, including its decimal mode.
int op_63() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // RRA izx
int op_64() { R.pc = uint16_t(R.pc + 2); return 3; }  // NOP zp
int op_65() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; adc(v); R.pc = uint16_t(R.pc + 2); return 3; }  // ADC zp
// The old carry enters at bit 7, so it has to be used before R.c is replaced. 0x02 with carry set
// becomes 0x81, and R.c = 0x02 then reads as carry clear.
int op_66() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // ROR zp
int op_67() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // RRA zp
// Sets N and Z from the pulled byte, whereas PHA leaves the flags alone.
int op_68() { R.a = pull(); nz(R.a); R.pc = uint16_t(R.pc + 1); return 4; }  // PLA imp
int op_69() { uint8_t v = op8(); adc(v); R.pc = uint16_t(R.pc + 2); return 2; }  // ADC imm
int op_6A() { uint8_t m = R.a; { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } nz(m); R.a = m; R.pc = uint16_t(R.pc + 1); return 2; }  // ROR acc
int op_6B() { return kCpu6502Stop; }  // stop
// The pointer's high byte is taken from the same page as its low byte: a pointer at 0x12FF reads
// 0x12FF and then 0x1200, not 0x1300. This is the NMOS behaviour, and programs may rely on it.
// Both reads go through cpu6502_read_abs.
int op_6C() { uint16_t w = op16(); uint8_t lo = cpu6502_read_abs(w); uint8_t hi = cpu6502_read_abs(uint16_t((w & 0xFF00) | ((w + 1) & 0xFF))); R.pc = uint16_t(lo | (hi << 8)); return 6; }  // JMP ind
int op_6D() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); adc(v); R.pc = uint16_t(R.pc + 3); return 4; }  // ADC abs
int op_6E() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // ROR abs
int op_6F() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // RRA abs
int op_70() { return branch((R.v & 1)); }  // BVS
int op_71() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); adc(v); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // ADC izy
int op_72() { return kCpu6502Stop; }  // stop
int op_73() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // RRA izy
int op_74() { R.pc = uint16_t(R.pc + 2); return 4; }  // NOP zpx
int op_75() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; adc(v); R.pc = uint16_t(R.pc + 2); return 4; }  // ADC zpx
int op_76() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // ROR zpx
int op_77() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // RRA zpx
int op_78() { R.i = 1; R.pc = uint16_t(R.pc + 1); return 2; }  // SEI imp
int op_79() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); adc(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // ADC absy
int op_7A() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_7B() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // RRA absy
int op_7C() { R.pc = uint16_t(R.pc + 3); return 7; }  // NOP absx
int op_7D() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); adc(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // ADC absx
int op_7E() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // ROR absx
int op_7F() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); { uint8_t o = m; m = uint8_t((m >> 1) | ((R.c & 1) << 7)); R.c = o; } adc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // RRA absx
int op_80() { R.pc = uint16_t(R.pc + 2); return 2; }  // NOP imm
// Plain stores leave N, Z and the other flags alone. The address may point at a hardware register,
// so the write goes to the pending slot and not to memory.
int op_81() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); pending(ea, R.a, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 2); return 6; }  // STA izx
int op_82() { R.pc = uint16_t(R.pc + 2); return 2; }  // NOP imm
// Stores A & X without changing either register or any flag: A = 0x3C and X = 0x0F store 0x0C.
int op_83() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); pending(ea, uint8_t(R.a & R.x), CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 2); return 6; }  // SAX izx
// Page zero stores bypass the pending slot and take effect at once; the caller is not told about
// them.
int op_84() { uint16_t ea = op8(); cpu6502_mem[ea] = R.y; R.pc = uint16_t(R.pc + 2); return 3; }  // STY zp
int op_85() { uint16_t ea = op8(); cpu6502_mem[ea] = R.a; R.pc = uint16_t(R.pc + 2); return 3; }  // STA zp
int op_86() { uint16_t ea = op8(); cpu6502_mem[ea] = R.x; R.pc = uint16_t(R.pc + 2); return 3; }  // STX zp
int op_87() { uint16_t ea = op8(); cpu6502_mem[ea] = uint8_t(R.a & R.x); R.pc = uint16_t(R.pc + 2); return 3; }  // SAX zp
// Wraps from 0x00 to 0xFF, which sets N and clears Z. Carry is not involved, so a loop can count
// with it between multi-byte additions.
int op_88() { R.y = uint8_t(R.y - 1); nz(R.y); R.pc = uint16_t(R.pc + 1); return 2; }  // DEY imp
int op_89() { R.pc = uint16_t(R.pc + 2); return 2; }  // NOP imm
int op_8A() { R.a = R.x; nz(R.a); R.pc = uint16_t(R.pc + 1); return 2; }  // TXA imp
// The old value of A has no effect on the result, which is X AND the operand.
int op_8B() { uint8_t v = op8(); R.a = uint8_t(R.x & v); nz(R.a); R.pc = uint16_t(R.pc + 2); return 2; }  // ANE imm
int op_8C() { uint16_t ea = op16(); pending(ea, R.y, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 4; }  // STY abs
int op_8D() { uint16_t ea = op16(); pending(ea, R.a, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 4; }  // STA abs
int op_8E() { uint16_t ea = op16(); pending(ea, R.x, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 4; }  // STX abs
int op_8F() { uint16_t ea = op16(); pending(ea, uint8_t(R.a & R.x), CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 4; }  // SAX abs
int op_90() { return branch(!(R.c & 1)); }  // BCC
// Indexed stores have a fixed cost, so base and ea are not compared as they are in the matching
// loads.
int op_91() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); pending(ea, R.a, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 2); return 6; }  // STA izy
int op_92() { return kCpu6502Stop; }  // stop
int op_93() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); pending(ea, uint8_t(R.a & R.x), CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 2); return 6; }  // SHA izy
int op_94() { uint16_t ea = uint8_t(op8() + R.x); cpu6502_mem[ea] = R.y; R.pc = uint16_t(R.pc + 2); return 4; }  // STY zpx
int op_95() { uint16_t ea = uint8_t(op8() + R.x); cpu6502_mem[ea] = R.a; R.pc = uint16_t(R.pc + 2); return 4; }  // STA zpx
// Indexed by Y because X is the value being stored. The sum still wraps inside page zero.
int op_96() { uint16_t ea = uint8_t(op8() + R.y); cpu6502_mem[ea] = R.x; R.pc = uint16_t(R.pc + 2); return 4; }  // STX zpy
int op_97() { uint16_t ea = uint8_t(op8() + R.y); cpu6502_mem[ea] = uint8_t(R.a & R.x); R.pc = uint16_t(R.pc + 2); return 4; }  // SAX zpy
int op_98() { R.a = R.y; nz(R.a); R.pc = uint16_t(R.pc + 1); return 2; }  // TYA imp
int op_99() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); pending(ea, R.a, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 5; }  // STA absy
// Sets no flags, unlike TSX, which passes the copied value to nz.
int op_9A() { R.s = R.x; R.pc = uint16_t(R.pc + 1); return 2; }  // TXS imp
// Stops before computing an address: no write is recorded, and R.pc and the registers stay as they
// were.
int op_9B() { return kCpu6502Stop; }  // stop
int op_9C() { return kCpu6502Stop; }  // stop
int op_9D() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); pending(ea, R.a, CPU6502_WRITE_STORE); R.pc = uint16_t(R.pc + 3); return 5; }  // STA absx
int op_9E() { return kCpu6502Stop; }  // stop
int op_9F() { return kCpu6502Stop; }  // stop
int op_A0() { uint8_t v = op8(); R.y = v; nz(v); R.pc = uint16_t(R.pc + 2); return 2; }  // LDY imm
int op_A1() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); R.a = v; nz(v); R.pc = uint16_t(R.pc + 2); return 6; }  // LDA izx
int op_A2() { uint8_t v = op8(); R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 2; }  // LDX imm
// One read fills both A and X. The byte is read once on purpose of side effects: a source in page
// 0xD2 calls pokey_read_random a single time, so both registers hold the same value.
int op_A3() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 6; }  // LAX izx
int op_A4() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.y = v; nz(v); R.pc = uint16_t(R.pc + 2); return 3; }  // LDY zp
int op_A5() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.a = v; nz(v); R.pc = uint16_t(R.pc + 2); return 3; }  // LDA zp
int op_A6() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 3; }  // LDX zp
int op_A7() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 3; }  // LAX zp
int op_A8() { R.y = R.a; nz(R.y); R.pc = uint16_t(R.pc + 1); return 2; }  // TAY imp
int op_A9() { uint8_t v = op8(); R.a = v; nz(v); R.pc = uint16_t(R.pc + 2); return 2; }  // LDA imm
int op_AA() { R.x = R.a; nz(R.x); R.pc = uint16_t(R.pc + 1); return 2; }  // TAX imp
// ANDs the operand into the old A and copies the result to X, so both registers end up equal and N
// and Z describe either one.
int op_AB() { uint8_t v = op8(); R.a = R.x = uint8_t(R.a & v); nz(R.a); R.pc = uint16_t(R.pc + 2); return 2; }  // LXA imm
int op_AC() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.y = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4; }  // LDY abs
// A load from page 0xD2 or from the 0xD40B register returns the device value, not the byte last
// stored at that address in cpu6502_mem.
int op_AD() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.a = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4; }  // LDA abs
int op_AE() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.x = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4; }  // LDX abs
int op_AF() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4; }  // LAX abs
int op_B0() { return branch((R.c & 1)); }  // BCS
int op_B1() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a = v; nz(v); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LDA izy
int op_B2() { return kCpu6502Stop; }  // stop
int op_B3() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LAX izy
int op_B4() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; R.y = v; nz(v); R.pc = uint16_t(R.pc + 2); return 4; }  // LDY zpx
int op_B5() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; R.a = v; nz(v); R.pc = uint16_t(R.pc + 2); return 4; }  // LDA zpx
// Y is the index here since X is the destination; X could not serve as both without losing its old
// value.
int op_B6() { uint16_t ea = uint8_t(op8() + R.y); uint8_t v = cpu6502_mem[ea]; R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 4; }  // LDX zpy
int op_B7() { uint16_t ea = uint8_t(op8() + R.y); uint8_t v = cpu6502_mem[ea]; R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 2); return 4; }  // LAX zpy
int op_B8() { R.v = 0; R.pc = uint16_t(R.pc + 1); return 2; }  // CLV imp
int op_B9() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LDA absy
int op_BA() { R.x = R.s; nz(R.x); R.pc = uint16_t(R.pc + 1); return 2; }  // TSX imp
int op_BB() { return kCpu6502Stop; }  // stop
int op_BC() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); R.y = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4; }  // LDY absx
int op_BD() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); R.a = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LDA absx
int op_BE() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.x = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LDX absy
int op_BF() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); R.a = R.x = v; nz(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // LAX absy
int op_C0() { uint8_t v = op8(); compare(R.y, v); R.pc = uint16_t(R.pc + 2); return 2; }  // CPY imm
int op_C1() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); compare(R.a, v); R.pc = uint16_t(R.pc + 2); return 6; }  // CMP izx
int op_C2() { R.pc = uint16_t(R.pc + 2); return 2; }  // NOP imm
// Compares A with the byte after it was decremented. Memory 0x41 becomes 0x40, so A = 0x40 sets Z
// and carry. Memory 0x00 wraps to 0xFF, leaving carry clear for any A below 0xFF.
int op_C3() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); compare(R.a, m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // DCP izx
int op_C4() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; compare(R.y, v); R.pc = uint16_t(R.pc + 2); return 3; }  // CPY zp
int op_C5() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; compare(R.a, v); R.pc = uint16_t(R.pc + 2); return 3; }  // CMP zp
// Carry and V are left alone; only N and Z follow the new byte, and 0x00 wraps to 0xFF.
int op_C6() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m - 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // DEC zp
int op_C7() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m - 1); compare(R.a, m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 8; }  // DCP zp
int op_C8() { R.y = uint8_t(R.y + 1); nz(R.y); R.pc = uint16_t(R.pc + 1); return 2; }  // INY imp
int op_C9() { uint8_t v = op8(); compare(R.a, v); R.pc = uint16_t(R.pc + 2); return 2; }  // CMP imm
int op_CA() { R.x = uint8_t(R.x - 1); nz(R.x); R.pc = uint16_t(R.pc + 1); return 2; }  // DEX imp
int op_CB() { return kCpu6502Stop; }  // stop
int op_CC() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); compare(R.y, v); R.pc = uint16_t(R.pc + 3); return 4; }  // CPY abs
int op_CD() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); compare(R.a, v); R.pc = uint16_t(R.pc + 3); return 4; }  // CMP abs
int op_CE() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // DEC abs
int op_CF() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); compare(R.a, m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // DCP abs
// R.z holds a result, not the flag, so the test looks inverted: a nonzero value means Z is clear
// and BNE is taken.
int op_D0() { return branch(R.z != 0); }  // BNE
int op_D1() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); compare(R.a, v); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // CMP izy
int op_D2() { return kCpu6502Stop; }  // stop
int op_D3() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); compare(R.a, m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // DCP izy
int op_D4() { R.pc = uint16_t(R.pc + 2); return 4; }  // NOP zpx
int op_D5() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; compare(R.a, v); R.pc = uint16_t(R.pc + 2); return 4; }  // CMP zpx
int op_D6() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m - 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // DEC zpx
int op_D7() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m - 1); compare(R.a, m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // DCP zpx
// The decimal flag matters only to adc and sbc, and so also to RRA and ISC, which go through them.
// Compares, increments and decrements stay binary.
int op_D8() { R.d = 0; R.pc = uint16_t(R.pc + 1); return 2; }  // CLD imp
int op_D9() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); compare(R.a, v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // CMP absy
int op_DA() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_DB() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); compare(R.a, m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // DCP absy
int op_DC() { R.pc = uint16_t(R.pc + 3); return 4; }  // NOP absx
int op_DD() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); compare(R.a, v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // CMP absx
int op_DE() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // DEC absx
int op_DF() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m - 1); compare(R.a, m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // DCP absx
int op_E0() { uint8_t v = op8(); compare(R.x, v); R.pc = uint16_t(R.pc + 2); return 2; }  // CPX imm
int op_E1() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t v = cpu6502_read_abs(ea); sbc(v); R.pc = uint16_t(R.pc + 2); return 6; }  // SBC izx
int op_E2() { R.pc = uint16_t(R.pc + 2); return 2; }  // NOP imm
// Increments memory and then subtracts the new byte from A, with carry as the inverted borrow.
// Memory 0x04 becomes 0x05, so A = 0x10 with carry set becomes 0x0B and carry stays set. The flags
// come from the subtraction, not from the increment.
int op_E3() { uint16_t ea = zp_word(uint8_t(op8() + R.x)); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); sbc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // ISC izx
int op_E4() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; compare(R.x, v); R.pc = uint16_t(R.pc + 2); return 3; }  // CPX zp
int op_E5() { uint16_t ea = op8(); uint8_t v = cpu6502_mem[ea]; sbc(v); R.pc = uint16_t(R.pc + 2); return 3; }  // SBC zp
int op_E6() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m + 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // INC zp
int op_E7() { uint16_t ea = op8(); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m + 1); sbc(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 5; }  // ISC zp
int op_E8() { R.x = uint8_t(R.x + 1); nz(R.x); R.pc = uint16_t(R.pc + 1); return 2; }  // INX imp
int op_E9() { uint8_t v = op8(); sbc(v); R.pc = uint16_t(R.pc + 2); return 2; }  // SBC imm
int op_EA() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_EB() { return kCpu6502Stop; }  // stop
int op_EC() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); compare(R.x, v); R.pc = uint16_t(R.pc + 3); return 4; }  // CPX abs
int op_ED() { uint16_t ea = op16(); uint8_t v = cpu6502_read_abs(ea); sbc(v); R.pc = uint16_t(R.pc + 3); return 4; }  // SBC abs
// The old value comes from cpu6502_read_abs, so incrementing a device register starts from what
// the device returns, while the result goes out as a pending write.
int op_EE() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // INC abs
int op_EF() { uint16_t ea = op16(); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); sbc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 6; }  // ISC abs
int op_F0() { return branch(R.z == 0); }  // BEQ
int op_F1() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); sbc(v); R.pc = uint16_t(R.pc + 2); return 5 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // SBC izy
int op_F2() { return kCpu6502Stop; }  // stop
int op_F3() { uint16_t base = zp_word(op8()); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); sbc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 2); return 8; }  // ISC izy
int op_F4() { R.pc = uint16_t(R.pc + 2); return 4; }  // NOP zpx
int op_F5() { uint16_t ea = uint8_t(op8() + R.x); uint8_t v = cpu6502_mem[ea]; sbc(v); R.pc = uint16_t(R.pc + 2); return 4; }  // SBC zpx
int op_F6() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m + 1); nz(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // INC zpx
int op_F7() { uint16_t ea = uint8_t(op8() + R.x); uint8_t m = cpu6502_mem[ea]; m = uint8_t(m + 1); sbc(m); cpu6502_mem[ea] = m; R.pc = uint16_t(R.pc + 2); return 6; }  // ISC zpx
int op_F8() { R.d = 1; R.pc = uint16_t(R.pc + 1); return 2; }  // SED imp
int op_F9() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t v = cpu6502_read_abs(ea); sbc(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // SBC absy
int op_FA() { R.pc = uint16_t(R.pc + 1); return 2; }  // NOP imp
int op_FB() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.y); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); sbc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // ISC absy
int op_FC() { R.pc = uint16_t(R.pc + 3); return 4; }  // NOP absx
int op_FD() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t v = cpu6502_read_abs(ea); sbc(v); R.pc = uint16_t(R.pc + 3); return 4 + (((base ^ ea) & 0xFF00) != 0 ? 1 : 0); }  // SBC absx
int op_FE() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); nz(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // INC absx
int op_FF() { uint16_t base = op16(); uint16_t ea = uint16_t(base + R.x); uint8_t m = cpu6502_read_abs(ea); m = uint8_t(m + 1); sbc(m); pending(ea, m, CPU6502_WRITE_RMW); R.pc = uint16_t(R.pc + 3); return 7; }  // ISC absx

}  // namespace

// Indexed directly by the opcode byte, so the position of an entry is its meaning and swapping two
// would exchange their instructions. All 256 slots are filled, so no opcode needs a range or null
// test. R.pc must address the opcode at the time of the call, because the handlers find their
// operands from it.
const cpu6502_op cpu6502_ops[256] = {
    op_00, op_01, op_02, op_03, op_04, op_05, op_06, op_07,
    op_08, op_09, op_0A, op_0B, op_0C, op_0D, op_0E, op_0F,
    op_10, op_11, op_12, op_13, op_14, op_15, op_16, op_17,
    op_18, op_19, op_1A, op_1B, op_1C, op_1D, op_1E, op_1F,
    op_20, op_21, op_22, op_23, op_24, op_25, op_26, op_27,
    op_28, op_29, op_2A, op_2B, op_2C, op_2D, op_2E, op_2F,
    op_30, op_31, op_32, op_33, op_34, op_35, op_36, op_37,
    op_38, op_39, op_3A, op_3B, op_3C, op_3D, op_3E, op_3F,
    op_40, op_41, op_42, op_43, op_44, op_45, op_46, op_47,
    op_48, op_49, op_4A, op_4B, op_4C, op_4D, op_4E, op_4F,
    op_50, op_51, op_52, op_53, op_54, op_55, op_56, op_57,
    op_58, op_59, op_5A, op_5B, op_5C, op_5D, op_5E, op_5F,
    op_60, op_61, op_62, op_63, op_64, op_65, op_66, op_67,
    op_68, op_69, op_6A, op_6B, op_6C, op_6D, op_6E, op_6F,
    op_70, op_71, op_72, op_73, op_74, op_75, op_76, op_77,
    op_78, op_79, op_7A, op_7B, op_7C, op_7D, op_7E, op_7F,
    op_80, op_81, op_82, op_83, op_84, op_85, op_86, op_87,
    op_88, op_89, op_8A, op_8B, op_8C, op_8D, op_8E, op_8F,
    op_90, op_91, op_92, op_93, op_94, op_95, op_96, op_97,
    op_98, op_99, op_9A, op_9B, op_9C, op_9D, op_9E, op_9F,
    op_A0, op_A1, op_A2, op_A3, op_A4, op_A5, op_A6, op_A7,
    op_A8, op_A9, op_AA, op_AB, op_AC, op_AD, op_AE, op_AF,
    op_B0, op_B1, op_B2, op_B3, op_B4, op_B5, op_B6, op_B7,
    op_B8, op_B9, op_BA, op_BB, op_BC, op_BD, op_BE, op_BF,
    op_C0, op_C1, op_C2, op_C3, op_C4, op_C5, op_C6, op_C7,
    op_C8, op_C9, op_CA, op_CB, op_CC, op_CD, op_CE, op_CF,
    op_D0, op_D1, op_D2, op_D3, op_D4, op_D5, op_D6, op_D7,
    op_D8, op_D9, op_DA, op_DB, op_DC, op_DD, op_DE, op_DF,
    op_E0, op_E1, op_E2, op_E3, op_E4, op_E5, op_E6, op_E7,
    op_E8, op_E9, op_EA, op_EB, op_EC, op_ED, op_EE, op_EF,
    op_F0, op_F1, op_F2, op_F3, op_F4, op_F5, op_F6, op_F7,
    op_F8, op_F9, op_FA, op_FB, op_FC, op_FD, op_FE, op_FF
};

void cpu6502_reset() {
  R.pc = 0xFFFF;
  R.s = 0xFF;
  R.a = R.x = R.y = 0;
  // Bit 7 is clear, so N reads as clear, and the nonzero R.z below makes Z clear too.
  // cpu6502_get_p returns 0x20 right after a reset.
  R.n = 0x20;
  R.z = 1;
  R.c = R.v = R.d = R.i = R.b = 0;
  cpu6502_pending_write = {0, 0, CPU6502_WRITE_NONE};
}

uint8_t cpu6502_get_p() {
  // Builds the packed byte from the separate fields. The masks matter because R.n, R.v and R.c can
  // hold bits beyond their flag. Bit 5 has no field and always reads as 1. With carry and Z set
  // and the rest clear, the result is 0x23.
  return uint8_t((R.n & 0x80) | ((R.v & 1) << 6) | 0x20 | ((R.b & 1) << 4) | ((R.d & 1) << 3) |
                 ((R.i & 1) << 2) | (R.z == 0 ? 2 : 0) | (R.c & 1));
}

// The inverse of cpu6502_get_p, except that bit 5 is ignored. R.n can take the whole byte because
// only its bit 7 is looked at.
void cpu6502_set_p(uint8_t p) {
  R.n = p;
  R.v = (p >> 6) & 1;
  R.b = (p >> 4) & 1;
  R.d = (p >> 3) & 1;
  R.i = (p >> 2) & 1;
  // R.z is zero when the flag is set, so the bit has to be inverted. Copying it straight would
  // swap BEQ and BNE after PLP and RTI.
  R.z = (p & 2) ? 0 : 1;
  R.c = p & 1;
}

// The path for data reads at 16-bit addresses. Opcode operands, page zero, the stack and the
// interrupt vector are read from cpu6502_mem directly.
uint8_t cpu6502_read_abs(uint16_t address) {
  // The entire page 0xD200-0xD2FF goes to the sound chip, which gets the full address to decode.
  // Bytes stored in cpu6502_mem at these addresses are not visible to loads.
  if ((address & 0xFF00) == 0xD200) return pokey_read_random(address);
  // The mask ignores bits 4 to 7, so the register repeats every 16 bytes through the page: 0xD40B,
  // 0xD41B and so on up to 0xD4FB. The other addresses of the page read as plain memory.
  if ((address & 0xFF0F) == 0xD40B) return sap_vcount;
  return cpu6502_mem[address];
}

// Enters the interrupt handler unconditionally: R.i is not tested, so a caller that wants SEI to
// hold interrupts off has to check it first. Call it between instructions, when R.pc addresses the
// next opcode. No cycles are returned, so the caller accounts for the time itself.
void cpu6502_irq() {
  push(uint8_t(R.pc >> 8));
  push(uint8_t(R.pc));
  push(cpu6502_get_p());
  // Set only after the status was pushed, so the saved byte keeps the earlier value and RTI
  // restores it.
  R.i = 1;
  // The handler's address is read low byte first from the top two bytes of memory, so a program
  // has to have filled them before the first interrupt.
  R.pc = uint16_t(cpu6502_mem[0xFFFE] | (cpu6502_mem[0xFFFF] << 8));
}
