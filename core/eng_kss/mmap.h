// 64 KB address space of the MSX machine: eight 8 KB pages, each showing one bank of one
// of 16 slots. Banks are 8 KB or 16 KB (a 16 KB bank covers an aligned page pair), carry a
// read/write attribute and are reference-counted when mirrored. Missing or protected
// pages read from a shared page of zeros and write into a shared sink.
#pragma once
#include <cstdint>

struct MMAP_BANK {
  uint32_t extra_refs;  // 0: one owner
  uint32_t type;        // 0 16 KB, 1 8 KB
  uint32_t attr;        // bit 0 readable, bit 1 writable
  uint8_t *data;
};

struct MMAP {
  MMAP_BANK *bank[16][256];
  uint8_t *read_page[8];
  uint8_t *write_page[8];
  uint32_t cur_slot[8], cur_bank[8];
};

enum : uint32_t { MMAP_16K = 0, MMAP_8K = 1 };
enum : uint32_t { MMAP_READ = 1, MMAP_WRITE = 2 };

MMAP *MMAP_new();
void MMAP_delete(MMAP *map);
inline uint32_t MMAP_read_memory(const MMAP *map, uint32_t adr) {
  return map->read_page[(adr >> 13) & 7][adr & 0x1FFF];
}
inline void MMAP_write_memory(MMAP *map, uint32_t adr, uint32_t value) {
  map->write_page[(adr >> 13) & 7][adr & 0x1FFF] = uint8_t(value);
}
void MMAP_select_bank(MMAP *map, uint32_t page, uint32_t slot, uint32_t bank);
void MMAP_set_bank_data(MMAP *map, uint32_t slot, uint32_t bank, uint32_t type, const uint8_t *data);
void MMAP_set_bank_attr(MMAP *map, uint32_t slot, uint32_t bank, uint32_t attr);
void MMAP_set_page_attr(MMAP *map, uint32_t page, uint32_t attr);
void MMAP_unset_bank(MMAP *map, uint32_t slot, uint32_t bank);
void MMAP_mirror_bank(MMAP *map, uint32_t src_slot, uint32_t src_bank, uint32_t dst_slot, uint32_t dst_bank);
