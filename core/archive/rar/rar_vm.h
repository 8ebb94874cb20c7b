// Filter machine of the 2.9 method: 256 KB memory, eight registers, prepared commands,
// and the standard filters run natively.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rar {

struct rar_bit_reader;

enum {
  RAR_VM_MEMSIZE = 0x40000,
  RAR_VM_MEMMASK = 0x3FFFF,
  RAR_VM_GLOBALADDR = 0x3C000,
  RAR_VM_GLOBALSIZE = 0x2000,
  RAR_VM_FIXEDGLOBALSIZE = 0x40
};

enum rar_vm_opcode {
  VM_MOV, VM_CMP, VM_ADD, VM_SUB, VM_JZ, VM_JNZ, VM_INC, VM_DEC, VM_JMP, VM_XOR, VM_AND, VM_OR,
  VM_TEST, VM_JS, VM_JNS, VM_JB, VM_JBE, VM_JA, VM_JAE, VM_PUSH, VM_POP, VM_CALL, VM_RET, VM_NOT,
  VM_SHL, VM_SHR, VM_SAR, VM_NEG, VM_PUSHA, VM_POPA, VM_PUSHF, VM_POPF, VM_MOVZX, VM_MOVSX,
  VM_XCHG, VM_MUL, VM_DIV, VM_ADC, VM_SBB, VM_PRINT,
  VM_MOVB, VM_MOVD, VM_CMPB, VM_CMPD, VM_ADDB, VM_ADDD, VM_SUBB, VM_SUBD, VM_INCB, VM_INCD,
  VM_DECB, VM_DECD, VM_NEGB, VM_NEGD, VM_STANDARD
};

enum { VMCF_OP0 = 0, VMCF_OP1 = 1, VMCF_OP2 = 2, VMCF_OPMASK = 3, VMCF_BYTEMODE = 4,
       VMCF_JUMP = 8, VMCF_PROC = 16, VMCF_USEFLAGS = 32, VMCF_CHFLAGS = 64 };
extern const uint8_t rar_vm_cmd_flags[40];

enum { RAR_VM_REG = 0, RAR_VM_INT = 1, RAR_VM_MEM = 2, RAR_VM_NONE = 3 };

struct rar_vm_operand {
  uint8_t type = RAR_VM_NONE;
  bool has_reg = false;  // memory operand with a base register
  uint32_t data = 0;     // register number or immediate value
  uint32_t base = 0;     // memory offset
};

struct rar_vm_command {
  uint8_t opcode = VM_RET;
  bool byte_mode = false;
  rar_vm_operand op1, op2;
};

enum { VMSF_NONE, VMSF_E8, VMSF_E8E9, VMSF_ITANIUM, VMSF_RGB, VMSF_AUDIO, VMSF_DELTA, VMSF_UPCASE };

// A program run: shared commands, its own data, initial registers and the results.
struct rar_vm_run {
  std::vector<rar_vm_command> *cmd = nullptr;
  std::vector<uint8_t> global;
  std::vector<uint8_t> static_data;
  uint32_t init_r[7] = {};
  uint32_t filtered_pos = 0, filtered_size = 0;
};

class rar_vm {
 public:
  rar_vm() {}
  ~rar_vm() { delete[] mem_; }
  rar_vm(const rar_vm &) = delete;
  rar_vm &operator=(const rar_vm &) = delete;

  void init();  // allocates the memory once
  uint8_t *mem() { return mem_; }
  static uint32_t read_number(rar_bit_reader &in);
  static void decode_operand(rar_bit_reader &in, rar_vm_operand &op, bool byte_mode);
  static int standard_filter_type(const uint8_t *code, size_t size);
  static void optimize(std::vector<rar_vm_command> &cmd);
  void set_memory(uint32_t pos, const uint8_t *data, size_t size);
  void set_value(uint32_t pos, uint32_t v);
  void execute(rar_vm_run &run);
  // Runs the commands; false when the step budget ran out.
  bool run_commands(std::vector<rar_vm_command> &cmd);
  void run_standard(int type);
  uint32_t r[8] = {};
  uint32_t flags = 0;
  uint64_t member_steps = 0;  // steps left for the current member (set by the unpacker)

 private:
  uint32_t *operand_ptr(const rar_vm_operand &op, uint32_t &imm);
  uint8_t *mem_ = nullptr;
};

}  // namespace rar
