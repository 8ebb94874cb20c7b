// 68000 disassembler: one instruction of a byte image to Motorola-syntax text, with what
// a code tracer needs (next pc, kind of control flow, branch target, referenced
// addresses). Self-contained; nothing of the interpreter is used.
#pragma once
#include <cstdint>

// Kinds of instruction in dis68_params::status.
enum {
  DIS68_INVALID = 0,   // printed as DC.W
  DIS68_INSTRUCTION = 1,
  DIS68_BRANCH = 3,    // BRA, JMP
  DIS68_CALL = 7,      // Bcc, BSR, DBcc, JSR
  DIS68_RETURN = 9,    // RTE, RTS, RTR
  DIS68_TRAP = 17,     // TRAP, CHK, ILLEGAL (branch: the vector address)
  DIS68_NOP = 33,
};

// Flags: bit 0 addresses as labels ("L" and six digits), bit 1 immediates as quoted
// characters (no effect here), bits 8-12 a long at word 0-4 of the instruction is a label.
constexpr uint32_t DIS68_LABELS = 1;

struct dis68_params {
  const uint8_t *memory;  // byte image
  uint32_t address_mask;  // every byte address is ANDed with it
  uint32_t pc;            // in: the instruction; out: the address after it
  uint32_t flags;
  char *text;             // none: an internal 64-byte buffer, discarded
  uint32_t text_size;     // the text never runs past it and is always terminated
  uint32_t label_low, label_high;  // [low, high) printed as labels with flag bit 0
  uint32_t source;        // out: first address recorded, or 0xFFFFFFFF
  uint32_t destination;   // out: second address recorded, or 0xFFFFFFFF
  int32_t status;         // out
  uint32_t branch;        // out: target or vector, address_mask + 1 when none
};

void dis68_disassemble(dis68_params *params);
