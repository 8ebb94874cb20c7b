// The MSX machine's paged memory map.
#include "eng_kss/mmap.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace {

// Shows banks, chosen by slot and number, through eight 8 KB pages. Every access goes through the
// read_page and write_page pointers, which MMAP_select_bank derives from a bank's data and
// attribute. Calls that add, free or mirror a bank then reselect all pages from the remembered
// cur_slot and cur_bank, since a pointer could otherwise lead into freed memory. Absent or
// protected banks resolve to the two shared pages below, so accesses need no null check.
uint8_t kEmptyPage[0x2000];  // never written
uint8_t gSink[0x2000];       // never read

// Mirrored entries share one MMAP_BANK, so its data is freed only with the last entry: two mirrors
// give extra_refs 2 and take three releases. Page pointers stay stale until the caller reselects.
void release(MMAP *map, uint32_t slot, uint32_t bank) {
  MMAP_BANK *b = map->bank[slot][bank];
  if (!b) return;
  if (b->extra_refs > 0) {
    b->extra_refs--;
  } else {
    std::free(b->data);
    std::free(b);
  }
  map->bank[slot][bank] = nullptr;
}

void reselect_all(MMAP *map) {
  for (uint32_t p = 0; p < 8; ++p) MMAP_select_bank(map, p, map->cur_slot[p], map->cur_bank[p]);
}

}  // namespace

MMAP *MMAP_new() {
  MMAP *map = static_cast<MMAP *>(std::calloc(1, sizeof(MMAP)));
  if (!map) return nullptr;
  // No bank exists yet, but the choice is remembered, so a bank set later appears at once on the
  // pages that name it.
  for (uint32_t p = 0; p < 8; ++p) MMAP_select_bank(map, p, 0, p);
  return map;
}

void MMAP_delete(MMAP *map) {
  if (!map) return;
  for (uint32_t s = 0; s < 16; ++s)
    for (uint32_t b = 0; b < 256; ++b) release(map, s, b);
  std::free(map);
}

void MMAP_select_bank(MMAP *map, uint32_t page, uint32_t slot, uint32_t bank) {
  assert(slot < 0x10);
  assert(bank < 0x100);
  page &= 7;
  const MMAP_BANK *b = map->bank[slot][bank];
  if (!b) {
    map->read_page[page] = kEmptyPage;
    map->write_page[page] = gSink;
    map->cur_slot[page] = slot, map->cur_bank[page] = bank;
    return;
  }
  if (b->type == MMAP_8K) {
    map->read_page[page] = (b->attr & MMAP_READ) ? b->data : kEmptyPage;
    map->write_page[page] = (b->attr & MMAP_WRITE) ? b->data : gSink;
    map->cur_slot[page] = slot, map->cur_bank[page] = bank;
    return;
  }
  // A 16 KB bank always fills an even/odd pair: selecting it on page 5 gives q = 4, with its first
  // half on page 4 and its second on page 5.
  const uint32_t q = page & 6;
  for (uint32_t k = 0; k < 2; ++k) {
    map->read_page[q + k] = (b->attr & MMAP_READ) ? b->data + k * 0x2000 : kEmptyPage;
    map->write_page[q + k] = (b->attr & MMAP_WRITE) ? b->data + k * 0x2000 : gSink;
    map->cur_slot[q + k] = slot, map->cur_bank[q + k] = bank;
  }
}

void MMAP_set_bank_data(MMAP *map, uint32_t slot, uint32_t bank, uint32_t type, const uint8_t *data) {
  assert(slot < 0x10);
  assert(bank < 0x100);
  if (map->bank[slot][bank]) {
    release(map, slot, bank);
    reselect_all(map);
  }
  assert(type == MMAP_16K || type == MMAP_8K);
  const uint32_t size = type == MMAP_16K ? 0x4000 : 0x2000;
  MMAP_BANK *b = static_cast<MMAP_BANK *>(std::calloc(1, sizeof(MMAP_BANK)));
  uint8_t *mem = static_cast<uint8_t *>(std::calloc(1, size));
  assert(b && mem);
  if (!b || !mem) std::abort();
  // The bank owns a copy, so data must hold the full bank size and may be freed afterwards; null
  // leaves zeros.
  if (data) std::memcpy(mem, data, size);
  b->extra_refs = 0;
  b->attr = MMAP_READ;
  b->type = type;
  b->data = mem;
  map->bank[slot][bank] = b;
  reselect_all(map);
}

void MMAP_set_bank_attr(MMAP *map, uint32_t slot, uint32_t bank, uint32_t attr) {
  assert(slot < 0x10);
  assert(bank < 0x100);
  MMAP_BANK *b = map->bank[slot][bank];
  if (!b) return;
  b->attr = attr;
  for (uint32_t p = 0; p < 8; ++p)
    if (map->cur_slot[p] == slot && map->cur_bank[p] == bank) MMAP_select_bank(map, p, slot, bank);
}

// The attribute belongs to the bank, so both pages of a 16 KB bank change together.
void MMAP_set_page_attr(MMAP *map, uint32_t page, uint32_t attr) {
  page &= 7;
  MMAP_set_bank_attr(map, map->cur_slot[page], map->cur_bank[page], attr);
}

void MMAP_unset_bank(MMAP *map, uint32_t slot, uint32_t bank) {
  assert(slot < 0x10);
  assert(bank < 0x100);
  release(map, slot, bank);
  reselect_all(map);
}

void MMAP_mirror_bank(MMAP *map, uint32_t src_slot, uint32_t src_bank, uint32_t dst_slot, uint32_t dst_bank) {
  assert(src_slot < 0x10);
  assert(src_bank < 0x100);
  assert(dst_slot < 0x10);
  assert(dst_bank < 0x100);
  // Releasing the target first would free the very bank that is to be shared.
  if (src_slot == dst_slot && src_bank == dst_bank) return;
  release(map, dst_slot, dst_bank);
  reselect_all(map);
  MMAP_BANK *b = map->bank[src_slot][src_bank];
  if (b) b->extra_refs++;
  map->bank[dst_slot][dst_bank] = b;
  reselect_all(map);
}
