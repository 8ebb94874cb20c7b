// Game Boy Advance memory map: heap blocks behind a 256-entry region table, the split reads
// of unaligned halfwords and words, the byte rule of the video areas and the I/O handler.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cpu/arm7_gsf/arm7_mem.h"
#include "eng_gsf/gba.h"

// Turns 32-bit addresses into host memory: the top byte picks a table entry, whose mask wraps the
// offset into a block and whose optional handlers replace direct access. gba_alloc_memory builds
// blocks and table and must succeed before the bus is used; gba_free_memory empties both.
// gba_load_rom copies a program in and resets the machine. Reads assemble unaligned values from
// smaller pieces, while halfword and word writes align the address down first.
gba_region gba_memory_map[256];
uint8_t *gba_io = nullptr;
// While non-zero, byte writes to regions 5 to 7 store one byte instead of filling a halfword.
uint8_t gba_byte_write = 0;

namespace {

// Sizes must be powers of two, because set_region uses size - 1 as the offset mask.
constexpr uint32_t kBiosSize = 0x4000, kEwramSize = 0x40000, kIwramSize = 0x8000;
constexpr uint32_t kIoSize = 0x800, kPaletteSize = 0x400, kVramSize = 0x20000;
constexpr uint32_t kOamSize = 0x400, kSideSize = 0x20000;

// Owns each heap block once, however many table entries point at it, so freeing goes through these
// pointers and not through the table.
struct State {
  uint8_t *bios = nullptr, *unmapped = nullptr, *ewram = nullptr, *iwram = nullptr;
  uint8_t *io = nullptr, *palette = nullptr, *vram = nullptr, *oam = nullptr;
  uint8_t *rom = nullptr, *rom_upper = nullptr, *save = nullptr, *high = nullptr;
  uint32_t rom_used = 0;  // bytes of ROM that may be non-zero (programs cannot write ROM)
};
State s;

uint8_t read_zero(uint32_t) { return 0; }
void write_ignored(uint32_t, uint8_t) {}

void set_region(int index, uint8_t *base, uint32_t size, uint8_t (*rd)(uint32_t),
                void (*wr)(uint32_t, uint8_t)) {
  gba_memory_map[index] = {size, size - 1, base, rd, wr};
}

inline void st16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void st32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

int32_t gba_alloc_memory() {
  // Releases blocks from an earlier call, which would otherwise leak.
  gba_free_memory();
  // Region 0x01 is one byte wide, but fetches and direct loads read up to four bytes at
  // its offset 0: they find zeros there.
  s.bios = static_cast<uint8_t *>(std::malloc(kBiosSize));
  s.unmapped = static_cast<uint8_t *>(std::calloc(1, 4));
  s.ewram = static_cast<uint8_t *>(std::calloc(1, kEwramSize));
  s.iwram = static_cast<uint8_t *>(std::calloc(1, kIwramSize));
  s.io = static_cast<uint8_t *>(std::calloc(1, kIoSize));
  s.palette = static_cast<uint8_t *>(std::calloc(1, kPaletteSize));
  s.vram = static_cast<uint8_t *>(std::calloc(1, kVramSize));
  s.oam = static_cast<uint8_t *>(std::calloc(1, kOamSize));
  s.rom = static_cast<uint8_t *>(std::calloc(1, kGbaRomSize));
  s.rom_upper = static_cast<uint8_t *>(std::malloc(kSideSize));
  s.save = static_cast<uint8_t *>(std::malloc(kSideSize));
  s.high = static_cast<uint8_t *>(std::calloc(1, kSideSize));
  if (!s.bios || !s.unmapped || !s.ewram || !s.iwram || !s.io || !s.palette || !s.vram ||
      !s.oam || !s.rom || !s.rom_upper || !s.save || !s.high) {
    gba_free_memory();
    return 0;
  }
  std::memset(s.bios, 0xFF, kBiosSize);
  std::memset(s.rom_upper, 0xFF, kSideSize);
  std::memset(s.save, 0xFF, kSideSize);
  gba_io = s.io;

  // Fills everything from 0x0F up, so that no top byte from there leads to a null base; the
  // entries below are then set one by one.
  for (int i = 0x0F; i < 256; ++i) set_region(i, s.high, kSideSize, nullptr, nullptr);
  set_region(0x00, s.bios, kBiosSize, nullptr, write_ignored);
  set_region(0x01, s.unmapped, 1, read_zero, write_ignored);
  set_region(0x02, s.ewram, kEwramSize, nullptr, nullptr);
  set_region(0x03, s.iwram, kIwramSize, nullptr, nullptr);
  set_region(0x04, s.io, kIoSize, nullptr, gba_io_write);
  set_region(0x05, s.palette, kPaletteSize, nullptr, nullptr);
  set_region(0x06, s.vram, kVramSize, nullptr, nullptr);
  set_region(0x07, s.oam, kOamSize, nullptr, nullptr);
  // Three windows share the one ROM block, and writes to them are dropped, which is what lets
  // rom_used bound the bytes to clear.
  for (int i : {0x08, 0x0A, 0x0C}) set_region(i, s.rom, kGbaRomSize, nullptr, write_ignored);
  for (int i : {0x09, 0x0B, 0x0D}) set_region(i, s.rom_upper, kSideSize, nullptr, nullptr);
  set_region(0x0E, s.save, kSideSize, nullptr, nullptr);
  return 1;
}

// Can be called repeatedly or after a partial allocation, as free accepts null and the state is
// emptied afterwards. The cleared table has null bases, so the bus must not be used until memory
// is allocated again.
void gba_free_memory() {
  for (uint8_t *p : {s.bios, s.unmapped, s.ewram, s.iwram, s.io, s.palette, s.vram, s.oam,
                     s.rom, s.rom_upper, s.save, s.high})
    std::free(p);
  s = State();
  gba_io = nullptr;
  std::memset(gba_memory_map, 0, sizeof gba_memory_map);
}

// Leaves the ROM, its upper windows, the save block and the block behind the high regions alone,
// so a reset keeps the loaded program.
void gba_clear_memory() {
  if (!s.bios) return;
  std::memset(s.bios, 0xFF, kBiosSize);
  std::memset(s.unmapped, 0, 4);
  std::memset(s.ewram, 0, kEwramSize);
  std::memset(s.iwram, 0, kIwramSize);
  std::memset(s.io, 0, kIoSize);
  std::memset(s.palette, 0, kPaletteSize);
  std::memset(s.vram, 0, kVramSize);
  std::memset(s.oam, 0, kOamSize);
}

int32_t gba_load_rom(const uint8_t *image, uint32_t length) {
  if (!s.rom) return 0;
  // Only the previous image's bytes need clearing, not the whole 16 MB.
  std::memset(s.rom, 0, s.rom_used);
  std::memset(s.save, 0, kSideSize);
  std::memset(s.rom_upper, 0x01, kSideSize);
  // Longer images are cut to the ROM size; a null image leaves an empty ROM.
  s.rom_used = image ? (length < kGbaRomSize ? length : kGbaRomSize) : 0;
  if (s.rom_used) std::memcpy(s.rom, image, s.rom_used);
  gba_reset();
  return 1;
}

uint8_t gba_read8(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  return r.read ? r.read(a & r.mask) : r.base[a & r.mask];
}

uint16_t gba_read16(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  const uint32_t off = a & r.mask;
  if (r.read) return uint16_t(r.read(off) | (r.read(off + 1) << 8));
  if (!(a & 1)) return uint16_t(gba_ld16(r.base + off));
  // An odd address takes its second byte through a full lookup, so it wraps or changes region
  // properly: 0x03007FFF pairs the last byte of internal RAM with its first.
  return uint16_t(r.base[off] | (gba_read8(a + 1) << 8));
}

uint32_t gba_read32(uint32_t a) {
  const gba_region &r = gba_memory_map[a >> 24];
  const uint32_t off = a & r.mask;
  if (r.read)
    return uint32_t(r.read(off)) | (uint32_t(r.read(off + 1)) << 8) |
           (uint32_t(r.read(off + 2)) << 16) | (uint32_t(r.read(off + 3)) << 24);
  switch (a & 3) {
    case 0:
    // An address ending in 1 reads the aligned word below it.
    case 1: return gba_ld32(r.base + (off & ~3u));
    case 2: return gba_ld16(r.base + off) | (uint32_t(gba_read16(a + 2)) << 16);
    default:
      // An address ending in 3 reads from one byte lower, so 0x02000003 gives the same word as
      // 0x02000002.
      return gba_ld16(r.base + ((a - 1) & r.mask)) | (gba_ld16(r.base + ((a + 1) & r.mask)) << 16);
  }
}

void gba_write8(uint32_t a, uint8_t v) {
  const uint32_t top = a >> 24;
  if (top >= 0x05 && top <= 0x07 && !gba_byte_write) {
    // Writing 0x12 to 0x05000001 stores 0x1212 at 0x05000000.
    gba_write16(a & ~1u, uint16_t(v | (v << 8)));
    return;
  }
  const gba_region &r = gba_memory_map[top];
  if (r.write)
    r.write(a & r.mask, v);
  else
    r.base[a & r.mask] = v;
}

void gba_write16(uint32_t a, uint16_t v) {
  a &= ~1u;
  const gba_region &r = gba_memory_map[a >> 24];
  const uint32_t off = a & r.mask;
  if (r.write) {
    r.write(off, uint8_t(v));
    r.write(off + 1, uint8_t(v >> 8));
  } else {
    st16(r.base + off, v);
  }
}

void gba_write32(uint32_t a, uint32_t v) {
  a &= ~3u;
  const gba_region &r = gba_memory_map[a >> 24];
  const uint32_t off = a & r.mask;
  if (r.write) {
    // Bytes go out in rising order, so a word written to a DMA channel's count and control
    // delivers the enabling byte last, with the rest already in place.
    for (int i = 0; i < 4; ++i) r.write(off + i, uint8_t(v >> (8 * i)));
  } else {
    st32(r.base + off, v);
  }
}

// Cost of one access in cycles, wide meaning a word. External RAM (region 2) costs 3 or 6, and
// words in regions 5 to 7 cost 2 where halfwords cost 1. From region 8 up the cost is flat and
// does not follow the ROM wait settings.
int32_t gba_access_cycles(uint32_t address, bool wide) {
  static const int8_t kNarrow[8] = {1, 1, 3, 1, 1, 1, 1, 1};
  static const int8_t kWide[8] = {1, 1, 6, 1, 1, 2, 2, 2};
  const uint32_t top = address >> 24;
  if (top < 8) return wide ? kWide[top] : kNarrow[top];
  return wide ? 8 : 4;
}
