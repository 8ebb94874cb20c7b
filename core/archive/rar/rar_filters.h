// Filter programs and pending filter blocks of the 2.9 method.
#pragma once
#include <cstdint>
#include <vector>

#include "archive/rar/rar_vm.h"

namespace rar {

struct rar_filter {
  std::vector<rar_vm_command> cmd;
  std::vector<uint8_t> static_data;
  uint32_t exec_count = 0;
};

struct rar_pending_filter {
  uint32_t block_start = 0;
  uint32_t block_length = 0;
  uint32_t exec_count = 0;
  bool next_window = false;
  rar_vm_run prg;
};

// Turns filter code into commands; standard filters are recognised unless told not to.
void rar_prepare_program(const uint8_t *code, size_t n, rar_filter &flt, bool recognise_standard = true);

// Test hook: called with the code of every new filter program read from a record.
extern void (*rar_filter_code_hook)(const uint8_t *code, size_t n);

}  // namespace rar
