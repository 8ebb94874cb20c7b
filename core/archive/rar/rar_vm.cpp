// Filter machine of the 2.9 method.
#include "archive/rar/rar_vm.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/rar/rar_unpack.h"
#include "bytes.h"

namespace rar {

// Indexed by opcode from VM_MOV to VM_PRINT, so the entries must stay in the order of
// rar_vm_opcode. Each value is a sum of VMCF_ bits: JZ has 41 = 32 + 8 + 1, meaning it reads the
// flags, jumps and takes one operand; ADC has 102 = 64 + 32 + 4 + 2, so it both reads and sets
// them.
const uint8_t rar_vm_cmd_flags[40] = {6,  70, 70, 70, 41, 41, 69, 69, 9,  70, 70, 70, 70, 41,
                                      41, 41, 41, 41, 41, 1,  1,  17, 16, 5,  70, 70, 70, 69,
                                      0,  0,  32, 64, 2,  2,  6,  6,  6,  102, 102, 0};

namespace {
constexpr uint32_t FC = 1, FZ = 2, FS = 0x80000000u;
// Upper limit for one run_commands() call, however much member_steps still allows.
constexpr uint32_t RUN_STEPS = 24999999;

// The specialised opcodes from VM_MOVB on lie past the table and yield 0, so they look
// flag-neutral here, even VM_CMPB and VM_CMPD, which do set flags when run.
inline uint8_t flags_of(unsigned op) { return op < 40 ? rar_vm_cmd_flags[op] : 0; }

// A resolved operand: a register, a place in memory, or a scratch value for immediates.
struct loc {
  uint32_t *reg = nullptr;
  uint8_t *mem = nullptr;
  uint32_t tmp = 0;
  // Memory takes precedence over the register, and the scratch value is the fallback. An operand
  // of type RAR_VM_NONE therefore reads as 0, and a write to it is lost with the loc.
  uint32_t get(bool byte) const {
    if (mem) return byte ? mem[0] : bytes_le32(mem);
    uint32_t v = reg ? *reg : tmp;
    return byte ? (v & 0xFF) : v;
  }
  void set(bool byte, uint32_t v) {
    if (mem) {
      if (byte)
        mem[0] = (uint8_t)v;
      else
        bytes_put_le32(mem, v);
      return;
    }
    uint32_t &d = reg ? *reg : tmp;
    // A byte write to a register keeps its upper 24 bits: 0x11223344 set to 0xFF becomes
    // 0x112233FF.
    d = byte ? ((d & ~0xFFu) | (v & 0xFF)) : v;
  }
};
}  // namespace

void rar_vm::init() {
  if (!mem_) {
    // Addresses are masked to 0x3FFFF at most, and a 32-bit access there touches three bytes past
    // the nominal size, hence the 4 extra. The memory is zeroed only here, so contents carry over
    // from one run to the next.
    mem_ = new (std::nothrow) uint8_t[RAR_VM_MEMSIZE + 4]();
    if (!mem_) rar_fatal_error();
  }
}

// The top two bits of the stream select the width of the number, and only the bits belonging to
// that form are consumed. Prefix 00 carries 4 bits: 0x1400 >> 10 gives 5.
uint32_t rar_vm::read_number(rar_bit_reader &in) {
  uint32_t v = in.peek16();
  switch (v & 0xC000) {
    case 0:
      in.skip(6);
      return (v >> 10) & 0xF;
    case 0x4000:
      // Values below 16 have the short form above, so a zero high nibble is free to mark a small
      // negative number: the following byte 0xFC yields 0xFFFFFFFC, which is -4. Otherwise the 8
      // bits hold 16 to 255.
      if ((v & 0x3C00) == 0) {
        in.skip(14);
        return 0xFFFFFF00u | ((v >> 2) & 0xFF);
      }
      in.skip(10);
      return (v >> 6) & 0xFF;
    case 0x8000:
      in.skip(2);
      v = in.peek16();
      in.skip(16);
      return v;
    default: {
      in.skip(2);
      // The 32-bit form is stored high half first, and each half must be skipped before the next
      // peek.
      uint32_t hi = in.peek16();
      in.skip(16);
      uint32_t lo = in.peek16();
      in.skip(16);
      return (hi << 16) | lo;
    }
  }
}

// Reads a prefix code: 1 is a register, 00 an immediate, 010 memory at a register, 0110 memory at
// a register plus offset, 0111 memory at a fixed address. has_reg and base are reset first because
// not every form sets them.
void rar_vm::decode_operand(rar_bit_reader &in, rar_vm_operand &op, bool byte_mode) {
  uint32_t v = in.peek16();
  op.has_reg = false;
  op.base = 0;
  if (v & 0x8000) {
    op.type = RAR_VM_REG;
    op.data = (v >> 12) & 7;
    in.skip(4);
  } else if ((v & 0xC000) == 0) {
    op.type = RAR_VM_INT;
    // Byte immediates are 8 plain bits after the prefix, 10 in all, and don't use the
    // variable-width coding of read_number().
    if (byte_mode) {
      op.data = (v >> 6) & 0xFF;
      in.skip(10);
    } else {
      in.skip(2);
      op.data = read_number(in);
    }
  } else {
    op.type = RAR_VM_MEM;
    if ((v & 0x2000) == 0) {
      op.has_reg = true;
      op.data = (v >> 10) & 7;
      in.skip(6);
    } else {
      if ((v & 0x1000) == 0) {
        op.has_reg = true;
        op.data = (v >> 9) & 7;
        in.skip(7);
      } else {
        op.data = 0;
        in.skip(4);
      }
      // Must follow the skip of the prefix, since the offset starts right after it. It may be a
      // wrapped negative, which works because the address is added modulo 2^32 and then masked.
      op.base = read_number(in);
    }
  }
}

// Recognises a known program by its length and CRC together, so that run_standard() can do its
// work natively. Anything else yields VMSF_NONE.
int rar_vm::standard_filter_type(const uint8_t *code, size_t size) {
  static const struct {
    uint32_t length, crc;
    int type;
  } table[] = {{53, 0xAD576887u, VMSF_E8},      {57, 0x3CD7E57Eu, VMSF_E8E9},
               {120, 0x3769893Fu, VMSF_ITANIUM}, {29, 0x0E06077Du, VMSF_DELTA},
               {149, 0x1C2C5DC8u, VMSF_RGB},     {216, 0xBC85E701u, VMSF_AUDIO},
               {40, 0x46B9C560u, VMSF_UPCASE}};
  uint32_t crc = ~rar_crc32(0xFFFFFFFFu, code, size);
  for (const auto &t : table)
    if (t.length == size && t.crc == crc) return t.type;
  return VMSF_NONE;
}

// Replaces generic opcodes by forms with a fixed operand width and, where nobody reads the result,
// without flag updates. In ADD, SUB, JZ the ADD loses its flags because SUB overwrites them, while
// SUB keeps its own for JZ.
void rar_vm::optimize(std::vector<rar_vm_command> &cmd) {
  size_t n = cmd.size();
  for (size_t i = 0; i < n; i++) {
    rar_vm_command &c = cmd[i];
    if (c.opcode == VM_MOV) {
      c.opcode = c.byte_mode ? VM_MOVB : VM_MOVD;
      continue;
    }
    // CMP exists for its flags, so it is only split by width and both forms still set them.
    if (c.opcode == VM_CMP) {
      c.opcode = c.byte_mode ? VM_CMPB : VM_CMPD;
      continue;
    }
    if (!(flags_of(c.opcode) & VMCF_CHFLAGS)) continue;
    bool needed = false;
    for (size_t j = i + 1; j < n; j++) {
      uint8_t f = flags_of(cmd[j].opcode);
      // A jump, call or return leads to code this linear scan doesn't follow, so the flags count
      // as needed. This test must precede the CHFLAGS one: ADC and SBB have both bits and read the
      // old flags before replacing them.
      if (f & (VMCF_JUMP | VMCF_PROC | VMCF_USEFLAGS)) {
        needed = true;
        break;
      }
      if (f & VMCF_CHFLAGS) break;
    }
    // Reaching the end of the program without a reader also counts as not needed. Opcodes without
    // a flagless form, such as XOR, stay as they are.
    if (needed) continue;
    switch (c.opcode) {
      case VM_ADD: c.opcode = c.byte_mode ? VM_ADDB : VM_ADDD; break;
      case VM_SUB: c.opcode = c.byte_mode ? VM_SUBB : VM_SUBD; break;
      case VM_INC: c.opcode = c.byte_mode ? VM_INCB : VM_INCD; break;
      case VM_DEC: c.opcode = c.byte_mode ? VM_DECB : VM_DECD; break;
      case VM_NEG: c.opcode = c.byte_mode ? VM_NEGB : VM_NEGD; break;
      default: break;
    }
  }
}

// Copies what fits and drops the rest; a start beyond the memory is ignored.
void rar_vm::set_memory(uint32_t pos, const uint8_t *data, size_t size) {
  if (!mem_ || pos >= RAR_VM_MEMSIZE) return;
  size_t k = RAR_VM_MEMSIZE - pos;
  if (size < k) k = size;
  // The source may itself lie in the machine's memory, for instance the output of an earlier
  // filter, so the ranges can overlap and memcpy would not do.
  if (data != mem_ + pos && k) memmove(mem_ + pos, data, k);
}

// The position wraps into the memory, which init() must have allocated beforehand.
void rar_vm::set_value(uint32_t pos, uint32_t v) { bytes_put_le32(mem_ + (pos & RAR_VM_MEMMASK), v); }

void rar_vm::execute(rar_vm_run &run) {
  init();
  memcpy(r, run.init_r, sizeof run.init_r);
  // init_r covers only r[0] to r[6]. The stack starts empty at the end of memory and grows down,
  // so the first push lands at 0x3FFFC; VM_RET takes this same value as the sign to finish.
  r[7] = RAR_VM_MEMSIZE;
  flags = 0;
  size_t gs = run.global.size() < (size_t)RAR_VM_GLOBALSIZE ? run.global.size() : (size_t)RAR_VM_GLOBALSIZE;
  if (gs) memcpy(mem_ + RAR_VM_GLOBALADDR, run.global.data(), gs);
  size_t ss = run.static_data.size();
  // Static data follows directly after the global data and shares its 0x2000 bytes: with 0x40
  // bytes of global data, at most 0x1FC0 bytes of it are copied.
  if (ss > RAR_VM_GLOBALSIZE - gs) ss = RAR_VM_GLOBALSIZE - gs;
  if (ss) memcpy(mem_ + RAR_VM_GLOBALADDR + gs, run.static_data.data(), ss);
  if (run.cmd && !run.cmd->empty()) {
    std::vector<rar_vm_command> &cmd = *run.cmd;
    if (!run_commands(cmd)) {
      // A default command is VM_RET, so a program that used up its budget ends at once the next
      // time. The command list is reached through a pointer, so this affects every run that points
      // to it.
      cmd[0] = rar_vm_command();
    }
  }
  // The program reports its result through the global area: size at offset 0x1C, position at 0x20.
  // Native filters use the same cells. Both are masked, so their sum can't overflow.
  uint32_t size = bytes_le32(mem_ + RAR_VM_GLOBALADDR + 0x1C) & RAR_VM_MEMMASK;
  uint32_t pos = bytes_le32(mem_ + RAR_VM_GLOBALADDR + 0x20) & RAR_VM_MEMMASK;
  if (pos + size >= RAR_VM_MEMSIZE) pos = size = 0;
  run.filtered_pos = pos;
  run.filtered_size = size;
  run.global.clear();
  // The cell at offset 0x30 says how many bytes beyond the fixed 0x40 survive in run.global; zero
  // keeps nothing. A request of 0x10 saves 0x50 bytes, and the largest possible block is 0x2040.
  uint32_t keep = bytes_le32(mem_ + RAR_VM_GLOBALADDR + 0x30);
  if (keep) {
    if (keep > RAR_VM_GLOBALSIZE) keep = RAR_VM_GLOBALSIZE;
    keep += RAR_VM_FIXEDGLOBALSIZE;
    if (keep > RAR_VM_MEMSIZE - RAR_VM_GLOBALADDR) keep = RAR_VM_MEMSIZE - RAR_VM_GLOBALADDR;
    run.global.assign(mem_ + RAR_VM_GLOBALADDR, mem_ + RAR_VM_GLOBALADDR + keep);
  }
}

bool rar_vm::run_commands(std::vector<rar_vm_command> &cmd) {
  const size_t count = cmd.size();
  int64_t steps = RUN_STEPS;
  // The smaller of the two limits applies. start_steps keeps it so that the amount used can be
  // charged to member_steps below.
  if ((uint64_t)steps > member_steps) steps = (int64_t)member_steps;
  const int64_t start_steps = steps;
  bool ok = true;
  size_t ip = 0;
  // Memory addresses are fixed here, before the command changes any register, whereas register
  // operands stay live pointers. PUSH of r[7] thus stores the value already lowered by 4.
  auto resolve = [&](const rar_vm_operand &op, loc &l) {
    switch (op.type) {
      case RAR_VM_REG: l.reg = &r[op.data & 7]; break;
      case RAR_VM_INT: l.tmp = op.data; break;
      case RAR_VM_MEM: {
        uint32_t a = (op.has_reg ? r[op.data & 7] + op.base : op.base) & RAR_VM_MEMMASK;
        l.mem = mem_ + a;
        break;
      }
      default: break;
    }
  };
  // Masking lets the stack pointer hold any value, including 0x40000, without leaving the memory.
  auto stack_at = [&](uint32_t a) { return mem_ + (a & RAR_VM_MEMMASK); };
  for (;;) {
    if (ip >= count) break;
    rar_vm_command &c = cmd[ip];
    loc a, b;
    resolve(c.op1, a);
    resolve(c.op2, b);
    bool bm = c.byte_mode;
    bool jump = false;
    uint32_t target = 0;
    switch (c.opcode) {
      case VM_MOV: a.set(bm, b.get(bm)); break;
      case VM_MOVB: a.set(true, b.get(true)); break;
      case VM_MOVD: a.set(false, b.get(false)); break;
      case VM_CMP:
      case VM_CMPB:
      case VM_CMPD: {
        bool m = c.opcode == VM_CMP ? bm : c.opcode == VM_CMPB;
        uint32_t v1 = a.get(m), res = v1 - b.get(m);
        // An unsigned result larger than the minuend means a borrow: 3 - 5 gives 0xFFFFFFFE, so FC
        // and FS are set. Equal operands set FZ alone.
        flags = res == 0 ? FZ : ((res > v1 ? FC : 0) | (res & FS));
        break;
      }
      case VM_ADD: {
        uint32_t v1 = a.get(bm), res = v1 + b.get(bm);
        // A sum smaller than its first term has wrapped: 0xFFFFFFFF + 1 gives 0 and sets FC and
        // FZ.
        flags = (res < v1 ? FC : 0) | (res == 0 ? FZ : (res & FS));
        a.set(bm, res);
        break;
      }
      case VM_ADDB: a.set(true, a.get(true) + b.get(true)); break;
      case VM_ADDD: a.set(false, a.get(false) + b.get(false)); break;
      case VM_SUB: {
        uint32_t v1 = a.get(bm), res = v1 - b.get(bm);
        flags = res == 0 ? FZ : ((res > v1 ? FC : 0) | (res & FS));
        a.set(bm, res);
        break;
      }
      case VM_SUBB: a.set(true, a.get(true) - b.get(true)); break;
      case VM_SUBD: a.set(false, a.get(false) - b.get(false)); break;
      // Jump targets are indexes into cmd, not byte addresses.
      case VM_JZ: if (flags & FZ) { jump = true; target = a.get(false); } break;
      case VM_JNZ: if (!(flags & FZ)) { jump = true; target = a.get(false); } break;
      case VM_INC: {
        uint32_t res = a.get(bm) + 1;
        a.set(bm, res);
        // The flags are replaced as a whole, so INC and DEC clear FC instead of preserving it.
        flags = res == 0 ? FZ : (res & FS);
        break;
      }
      case VM_INCB: a.set(true, a.get(true) + 1); break;
      case VM_INCD: a.set(false, a.get(false) + 1); break;
      case VM_DEC: {
        uint32_t res = a.get(bm) - 1;
        a.set(bm, res);
        flags = res == 0 ? FZ : (res & FS);
        break;
      }
      case VM_DECB: a.set(true, a.get(true) - 1); break;
      case VM_DECD: a.set(false, a.get(false) - 1); break;
      case VM_JMP: jump = true; target = a.get(false); break;
      case VM_XOR:
      case VM_AND:
      case VM_OR:
      case VM_TEST: {
        uint32_t v1 = a.get(bm), v2 = b.get(bm), res;
        if (c.opcode == VM_XOR)
          res = v1 ^ v2;
        else if (c.opcode == VM_OR)
          res = v1 | v2;
        else
          res = v1 & v2;
        flags = res == 0 ? FZ : (res & FS);
        if (c.opcode != VM_TEST) a.set(bm, res);
        break;
      }
      case VM_JS: if (flags & FS) { jump = true; target = a.get(false); } break;
      case VM_JNS: if (!(flags & FS)) { jump = true; target = a.get(false); } break;
      case VM_JB: if (flags & FC) { jump = true; target = a.get(false); } break;
      case VM_JBE: if (flags & (FC | FZ)) { jump = true; target = a.get(false); } break;
      case VM_JA: if (!(flags & (FC | FZ))) { jump = true; target = a.get(false); } break;
      case VM_JAE: if (!(flags & FC)) { jump = true; target = a.get(false); } break;
      case VM_PUSH:
        r[7] -= 4;
        bytes_put_le32(stack_at(r[7]), a.get(false));
        break;
      case VM_POP:
        a.set(false, bytes_le32(stack_at(r[7])));
        r[7] += 4;
        break;
      case VM_CALL:
        r[7] -= 4;
        // Pushes the index of the next command, the same unit VM_RET takes its target in.
        bytes_put_le32(stack_at(r[7]), (uint32_t)(ip + 1));
        jump = true;
        target = a.get(false);
        break;
      case VM_RET:
        // With nothing left on the stack there is no caller to return to, so the program is
        // complete.
        if (r[7] >= RAR_VM_MEMSIZE) return true;
        target = bytes_le32(stack_at(r[7]));
        r[7] += 4;
        jump = true;
        break;
      case VM_NOT: a.set(bm, ~a.get(bm)); break;
      case VM_SHL:
      case VM_SHR:
      case VM_SAR: {
        uint32_t v1 = a.get(bm), v2 = b.get(bm), res, carry;
        if (c.opcode == VM_SHL) {
          res = v1 << (v2 & 31);
          // The carry is the last bit shifted out, found by shifting one place less: 0x80000001 <<
          // 1 gives 2 and sets FC. For right shifts that bit ends up at position 0, which is
          // already the value of FC.
          carry = ((v1 << ((v2 - 1) & 31)) & 0x80000000u) ? FC : 0;
        } else {
          res = c.opcode == VM_SHR ? v1 >> (v2 & 31) : (uint32_t)((int32_t)v1 >> (v2 & 31));
          carry = (v1 >> ((v2 - 1) & 31)) & 1;
        }
        flags = (res == 0 ? FZ : (res & FS)) | carry;
        a.set(bm, res);
        break;
      }
      case VM_NEG: {
        uint32_t res = 0u - a.get(bm);
        // Negating anything but zero borrows, hence FC.
        flags = res == 0 ? FZ : (FC | (res & FS));
        a.set(bm, res);
        break;
      }
      case VM_NEGB: a.set(true, 0u - a.get(true)); break;
      case VM_NEGD: a.set(false, 0u - a.get(false)); break;
      case VM_PUSHA: {
        uint32_t sp = r[7];
        // r[0] goes to sp - 4 and r[7] to sp - 32. r[7] is changed only after the loop, so the
        // stored copy is the value before the push.
        for (int i = 0; i < 8; i++) bytes_put_le32(stack_at(sp - 4 * (i + 1)), r[i]);
        r[7] = sp - 32;
        break;
      }
      case VM_POPA: {
        // The first pass overwrites r[7], so the loop needs its own copy of the pointer. No 32 is
        // added afterwards, as the restored r[7] already has the value from before VM_PUSHA.
        uint32_t sp = r[7];
        for (int i = 0; i < 8; i++) r[7 - i] = bytes_le32(stack_at(sp + 4 * i));
        break;
      }
      case VM_PUSHF:
        r[7] -= 4;
        bytes_put_le32(stack_at(r[7]), flags);
        break;
      case VM_POPF:
        flags = bytes_le32(stack_at(r[7]));
        r[7] += 4;
        break;
      case VM_MOVZX: a.set(false, b.get(true)); break;
      // Widens through int8_t to copy the sign: 0x80 becomes 0xFFFFFF80.
      case VM_MOVSX: a.set(false, (uint32_t)(int32_t)(int8_t)(uint8_t)b.get(true)); break;
      case VM_XCHG: {
        uint32_t t = a.get(bm);
        a.set(bm, b.get(bm));
        b.set(bm, t);
        break;
      }
      case VM_MUL: a.set(bm, a.get(bm) * b.get(bm)); break;
      case VM_DIV: {
        uint32_t d = b.get(bm);
        // Division by zero leaves the destination unchanged and the program goes on.
        if (d) a.set(bm, a.get(bm) / d);
        break;
      }
      case VM_ADC: {
        uint32_t v1 = a.get(bm), fc = flags & FC, res = v1 + b.get(bm) + fc;
        // The second test catches a full wrap: adding 0xFFFFFFFF plus a carry of 1 returns v1
        // itself, which a plain comparison would miss. SBB below has the same case for borrows.
        flags = ((res < v1 || (res == v1 && fc)) ? FC : 0) | (res == 0 ? FZ : (res & FS));
        a.set(bm, res);
        break;
      }
      case VM_SBB: {
        uint32_t v1 = a.get(bm), fc = flags & FC, res = v1 - b.get(bm) - fc;
        flags = ((res > v1 || (res == v1 && fc)) ? FC : 0) | (res == 0 ? FZ : (res & FS));
        a.set(bm, res);
        break;
      }
      // The first operand carries the VMSF_ type; the filter takes its parameters from the
      // registers.
      case VM_STANDARD: run_standard((int)c.op1.data); break;
      default: break;
    }
    steps--;
    if (jump) {
      // A target past the end is a normal finish, so it is tested before the budget.
      if (target >= count) break;
      // Checking on taken jumps is enough to stop endless loops, since straight code ends after at
      // most count commands. steps may therefore fall below zero by then.
      if (steps < 1) {
        ok = false;
        break;
      }
      ip = target;
    } else {
      ip++;
    }
  }
  int64_t used = start_steps - steps;
  // Saturates at zero, because straight code can use more steps than were left.
  member_steps = (uint64_t)used >= member_steps ? 0 : member_steps - (uint64_t)used;
  return ok;
}

// Filters work on data at address 0, with its size in r[4]. E8, E8E9 and ITANIUM change it in
// place; the others write behind the input, at address size, and report that position at global
// offset 0x20. Those need size below 0x1E000, so that input and output both end before the global
// area at 0x3C000. Sizes out of range skip the conversion.
void rar_vm::run_standard(int type) {
  uint8_t *m = mem_;
  uint32_t size = r[4];
  uint32_t file_offset = r[6];
  switch (type) {
    case VMSF_E8:
    case VMSF_E8E9: {
      if (size > RAR_VM_GLOBALADDR - 1 || size <= 4) break;
      uint8_t cmp2 = type == VMSF_E8E9 ? 0xE9 : 0xE8;
      // Stops early enough for the four address bytes after an opcode to lie inside the data. The
      // size check above keeps size - 4 from wrapping.
      for (uint32_t i = 0; i < size - 4;) {
        uint8_t b = m[i++];
        if (b == 0xE8 || b == cmp2) {
          // i already points past the opcode. With file_offset 0 and the opcode at 0x10, offset is
          // 0x11, and a stored 0x100 turns into the relative 0xEF.
          uint32_t offset = i + file_offset;
          int32_t addr = (int32_t)bytes_le32(m + i);
          if (addr < 0) {
            // Negative values are changed only if adding the offset brings them to zero or above:
            // -0x10 at offset 0x100 becomes 0xFFFFF0.
            if ((int32_t)((uint32_t)addr + offset) >= 0) bytes_put_le32(m + i, (uint32_t)addr + 0x1000000u);
          } else if (addr < 0x1000000) {
            bytes_put_le32(m + i, (uint32_t)addr - offset);
          }
          // Skips the address even if it was left alone, so its bytes are never taken for opcodes.
          i += 4;
        }
      }
      break;
    }
    case VMSF_ITANIUM: {
      if (size > RAR_VM_GLOBALADDR - 1 || size <= 21) break;
      static const uint8_t masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
      // Counts in 16-byte bundles, as the address fields do, and advances with pos.
      uint32_t f = file_offset >> 4;
      for (uint32_t pos = 0; pos < size - 21; pos += 16, f++) {
        uint8_t *d = m + pos;
        int b = (d[0] & 0x1F) - 0x10;
        if (b >= 0) {
          // Bit k of the mask selects slot k of the bundle: 6 means slots 1 and 2, 0 means none.
          uint8_t mask = masks[b];
          for (int k = 0; k < 3; k++) {
            if (!(mask & (1 << k))) continue;
            // Five template bits precede three slots of 41 bits, which start at bits 5, 46 and 87.
            unsigned p = 41 * k + 5;
            auto getb = [&](unsigned bp, unsigned n) {
              uint32_t v = bytes_le32(d + bp / 8) >> (bp & 7);
              return v & (0xFFFFFFFFu >> (32 - n));
            };
            if (getb(p + 37, 4) == 5) {
              uint32_t field = getb(p + 13, 20);
              // Turns an absolute bundle number into a distance, modulo 2^20 so that it still fits
              // its field.
              uint32_t nv = (field - f) & 0xFFFFF;
              unsigned bp = p + 13;
              // The field starts at most 7 bits into the byte, so its 20 bits always fit the
              // 32-bit word. The mask preserves the neighbouring bits.
              uint32_t andm = ~((0xFFFFFFFFu >> (32 - 20)) << (bp & 7));
              uint32_t v = bytes_le32(d + bp / 8);
              v = (v & andm) | (nv << (bp & 7));
              bytes_put_le32(d + bp / 8, v);
            }
          }
        }
      }
      break;
    }
    case VMSF_DELTA: {
      uint32_t channels = r[0];
      set_value(RAR_VM_GLOBALADDR + 0x20, size);
      if (size >= RAR_VM_GLOBALADDR / 2) break;
      uint32_t src = 0, border = size * 2;
      // Input holds one channel after another, output interleaves them. With 2 channels and size
      // 4, the input bytes go to offsets 0, 2, 1, 3 of the output.
      for (uint32_t c = 0; c < channels && src < size; c++) {
        uint8_t prev = 0;
        for (uint32_t dst = size + c; dst < border && src < size; dst += channels) {
          // Input bytes are differences to be subtracted: 0xFF, 0xFE decode to 1, 3.
          prev = (uint8_t)(prev - m[src++]);
          m[dst] = prev;
        }
      }
      break;
    }
    case VMSF_RGB: {
      uint32_t width = r[0], posr = r[1];
      if (size >= RAR_VM_GLOBALADDR / 2 || width < 3 || width > size) break;
      set_value(RAR_VM_GLOBALADDR + 0x20, size);
      // The rows lie w bytes apart, three less than r[0].
      uint32_t w = width - 3;
      uint8_t *dest = m + size;
      uint32_t src = 0;
      for (uint32_t c = 0; c < 3; c++) {
        unsigned prev = 0;
        for (uint32_t i = c; i < size; i += 3) {
          unsigned pred;
          // Below w + 3 the upper-left index would be negative, so the left neighbour alone
          // predicts.
          if (i >= w + 3) {
            unsigned u = dest[i - w], ul = dest[i - w - 3];
            // Picks the neighbour closest to left + up - upper left, ties going to left, then up.
            // For 10, 20 and 12 the estimate is 18, so up, with 20, wins.
            int p = (int)(prev + u - ul);
            int pa = abs(p - (int)prev), pb = abs(p - (int)u), pc = abs(p - (int)ul);
            if (pa <= pb && pa <= pc)
              pred = prev;
            else if (pb <= pc)
              pred = u;
            else
              pred = ul;
          } else {
            pred = prev;
          }
          prev = (uint8_t)(pred - m[src++]);
          dest[i] = (uint8_t)prev;
        }
      }
      // The first and third bytes were stored relative to the middle one. Adding it back has to
      // wait until all three planes are decoded, since prediction uses the values without it.
      if (size >= 3)
        for (uint32_t i = posr; i < size - 2; i += 3) {
          uint8_t g = dest[i + 1];
          dest[i] = (uint8_t)(dest[i] + g);
          dest[i + 2] = (uint8_t)(dest[i + 2] + g);
        }
      break;
    }
    case VMSF_AUDIO: {
      uint32_t channels = r[0];
      set_value(RAR_VM_GLOBALADDR + 0x20, size);
      if (size >= RAR_VM_GLOBALADDR / 2) break;
      uint8_t *dest = m + size;
      uint32_t src = 0;
      for (uint32_t c = 0; c < channels && src < size; c++) {
        unsigned prev = 0;
        int prev_delta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
        unsigned dif[7] = {};
        uint32_t n = 0;
        for (uint32_t i = c; i < size && src < size; i += channels, n++) {
          // The order matters: d3 takes the old d2, and d2 needs the old d1 before it is replaced.
          d3 = d2;
          d2 = prev_delta - d1;
          d1 = prev_delta;
          // Works in eighths: the weights scale the recent deltas, and the shift below removes the
          // factor. They start at zero, so at first the previous sample is the prediction.
          unsigned pred = 8 * prev + (unsigned)(k1 * d1 + k2 * d2 + k3 * d3);
          pred = (pred >> 3) & 0xFF;
          unsigned x = m[src++];
          unsigned out = (pred - x) & 0xFF;
          dest[i] = (uint8_t)out;
          prev_delta = (int8_t)(uint8_t)(out - prev);
          prev = out;
          // Scaled to the same eighths. Raising k1 by one would have changed this residual to d +
          // d1, lowering it to d - d1, so each sum in dif measures the error of one possible
          // weight change.
          int d = ((int8_t)(uint8_t)x) * 8;
          dif[0] += (unsigned)abs(d);
          dif[1] += (unsigned)abs(d - d1);
          dif[2] += (unsigned)abs(d + d1);
          dif[3] += (unsigned)abs(d - d2);
          dif[4] += (unsigned)abs(d + d2);
          dif[5] += (unsigned)abs(d - d3);
          dif[6] += (unsigned)abs(d + d3);
          // Adapts at samples 0, 32, 64 and so on. At sample 0 the deltas are zero, all sums tie,
          // and the strict comparison keeps index 0, which changes nothing.
          if ((n & 0x1F) == 0) {
            unsigned mn = dif[0];
            int idx = 0;
            for (int j = 1; j < 7; j++)
              if (dif[j] < mn) {
                mn = dif[j];
                idx = j;
              }
            memset(dif, 0, sizeof dif);
            switch (idx) {
              // At most one weight moves by one step per round, and each stays within -17 to 16.
              case 1: if (k1 >= -16) k1--; break;
              case 2: if (k1 < 16) k1++; break;
              case 3: if (k2 >= -16) k2--; break;
              case 4: if (k2 < 16) k2++; break;
              case 5: if (k3 >= -16) k3--; break;
              case 6: if (k3 < 16) k3++; break;
              default: break;
            }
          }
        }
      }
      break;
    }
    case VMSF_UPCASE: {
      if (size >= RAR_VM_GLOBALADDR / 2) break;
      uint32_t src = 0, dst = size;
      while (src < size) {
        uint8_t b = m[src++];
        // Byte 2 is an escape: 2 followed by 0x61 gives 0x41, and 2 followed by 2 gives a plain 2.
        if (b == 2 && (b = m[src++]) != 2) b = (uint8_t)(b - 32);
        m[dst++] = b;
      }
      // Escapes make the output shorter than the input, so this filter must report the size as
      // well as the position.
      set_value(RAR_VM_GLOBALADDR + 0x1C, dst - size);
      set_value(RAR_VM_GLOBALADDR + 0x20, size);
      break;
    }
    default: break;
  }
}

}  // namespace rar
