// PSF2 engine: the song's file systems (its reserved area and its library's), the loader
// that places "psf2.irx" into IOP RAM, and the gen loop of one SPU2 sample and one IOP
// slice per output frame.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "bytes.h"
#include "cpu/r3000/r3000.h"
#include "eng_psf/iop.h"
#include "eng_psf/psf2.h"
#include "eng_psf/psx.h"
#include "qz.h"
#include "sound/spu2/spu2.h"
#include "tavolen.h"

namespace {

// Finds files in the song's packed directory trees, loads IOP modules from them into emulated RAM,
// and runs the first one, "psf2.irx", to produce sound. psf2_start registers the file systems,
// loads that module at the heap and saves RAM together with the heap position; psf2_gen then steps
// the sound unit and the processor, and psf2_command goes back to the saved pair. The heap in g is
// shared: psf2_load_elf moves it past each module it loads, and iop_set_heap can move it too. The
// file systems hold plain pointers, so their areas must outlive playback.
constexpr uint32_t kEntrySize = 48;
constexpr uint32_t kNameSize = 36;
constexpr uint32_t kMaxPath = 1024;
constexpr uint32_t kStartBuffer = 0x80000;
constexpr uint32_t kInitialSp = 0x801FFFF0u;

struct FileSystem {
  const uint8_t *area;
  uint32_t size;
};

struct State {
  tavolen_tags *tags;
  uint8_t *lib_file;
  FileSystem fs[2];
  int fs_count;
  uint32_t heap;
  uint32_t saved_heap;
  uint32_t initial_pc, initial_sp;
  char ripper[256];
  int16_t *output_target;
  uint32_t output_capacity;
  // The pending HI16 relocation: kept across sections and modules.
  uint32_t hi16_word, hi16_offset;
};
State g;

// A name that fills all 36 bytes has no terminator, hence strnlen. Comparing lengths first stops a
// prefix from matching, and letter case is ignored.
bool name_equals(const uint8_t *name, const char *comp, size_t len) {
  size_t n = strnlen(reinterpret_cast<const char *>(name), kNameSize);
  return n == len && strncasecmp(reinterpret_cast<const char *>(name), comp, len) == 0;
}

// Inflates a file entry's blocks into out; the size field, or -1.
int32_t read_file(const uint8_t *area, uint32_t area_size, uint32_t offset, uint32_t size,
                  uint32_t block_size, uint8_t *out, uint32_t out_size) {
  if (block_size == 0) return -1;
  // The upper limit keeps the size positive as an int32_t, so it cannot be confused with the -1 of
  // a failure.
  if (size > out_size || size > 0x7FFFFFFFu) return -1;
  // The entry's data starts with one 32-bit compressed length per block, and the zlib streams
  // follow back to back. With size 10000 and block size 4096 there are 3 blocks, so the streams
  // start 12 bytes after offset.
  uint64_t blocks = (uint64_t(size) + block_size - 1) / block_size;
  if (blocks == 0) return 0;
  if (!bytes_fit(area_size, offset, blocks * 4)) return -1;
  uint64_t pos = offset + blocks * 4;
  uint32_t written = 0;
  for (uint64_t b = 0; b < blocks; ++b) {
    uint32_t len = bytes_le32(area + offset + 4 * b);
    if (!bytes_fit(area_size, pos, len)) return -1;
    // uncompress takes the space left in out through room and returns in it the bytes produced, so
    // written cannot pass out_size.
    uLongf room = out_size - written;
    int err = uncompress(out + written, &room, area + pos, len);
    if (err != Z_OK) {
      iop_note("Decompress fail: %lx %d!\n", static_cast<unsigned long>(room), err);
      return -1;
    }
    pos += len;
    written += uint32_t(room);
  }
  // Blocks that inflate to less than the stated size leave a tail, which is zeroed because the
  // caller is told the full size.
  if (written < size) std::memset(out + written, 0, size - written);
  return int32_t(size);
}

// The sum is formed in 64 bits so that values near the top of the 32-bit range do not wrap before
// the division.
uint32_t round_up(uint32_t v, uint32_t m) { return uint32_t((uint64_t(v) + m - 1) / m * m); }

void release() {
  std::free(g.lib_file);
  g.lib_file = nullptr;
  std::free(g.tags);
  g.tags = nullptr;
  g.fs_count = 0;
}

void set_length() {
  uint32_t length = tavolen_time_to_ms(g.tags->length);
  uint32_t fade = tavolen_time_to_ms(g.tags->fade);
  spu2_set_length(length == 0 ? -1 : int64_t(length), int64_t(fade));
}

void start_cpu() {
  mips_set_reg(MIPS_PC, g.initial_pc);
  mips_set_reg(MIPS_SP, g.initial_sp);
  mips_set_reg(MIPS_FP, g.initial_sp);
  // A return from the module's entry point lands on RAM word 0, where psf2_start puts the trap
  // word. A1 points at word 4, which holds the address of the string at 8.
  mips_set_reg(MIPS_RA, 0x80000000u);
  mips_set_reg(MIPS_A0, 2);
  mips_set_reg(MIPS_A1, 0x80000004u);
}

}  // namespace

int32_t psf2_fs_lookup(const uint8_t *area, uint32_t area_size, const char *path, uint8_t *out,
                       uint32_t out_size) {
  if (!area || strnlen(path, kMaxPath + 1) > kMaxPath) return -1;
  uint32_t dir = 0;
  const char *p = path;
  for (;;) {
    size_t len = std::strcspn(p, "/\\");
    bool last = p[len] == 0;
    if (!bytes_fit(area_size, dir, 4)) return -1;
    int32_t count = int32_t(bytes_le32(area + dir));
    if (count <= 0) return -1;
    const uint8_t *entry = nullptr;
    // A directory is a 32-bit count followed by 48-byte entries. The bounds check on each entry
    // ends the scan at the end of the area even if the count is far too large.
    for (int32_t k = 0; k < count; ++k) {
      uint64_t at = uint64_t(dir) + 4 + uint64_t(k) * kEntrySize;
      if (!bytes_fit(area_size, at, kEntrySize)) return -1;
      if (name_equals(area + at, p, len)) {
        entry = area + at;
        break;
      }
    }
    if (!entry) return -1;
    uint32_t offset = bytes_le32(entry + 36), size = bytes_le32(entry + 40),
             block_size = bytes_le32(entry + 44);
    // Both fields zero mark a subdirectory, whose offset is its position in the area. A zero size
    // with a nonzero block size is an empty file and gives 0.
    if (size == 0 && block_size == 0) {
      if (last) return -1;
      dir = offset;
      // Each step down uses up at least one character of the path, so the walk ends even if
      // directories refer back to each other.
      p += len + 1;
      continue;
    }
    return read_file(area, area_size, offset, size, block_size, out, out_size);
  }
}

int32_t psf2_load_file(const char *path, uint8_t *out, uint32_t out_size) {
  for (int i = 0; i < g.fs_count; ++i) {
    int32_t r = psf2_fs_lookup(g.fs[i].area, g.fs[i].size, path, out, out_size);
    // The song's own file hides one of the same path in the library. Every -1 moves on, so a file
    // that fails to inflate is also looked for in the next file system.
    if (r != -1) return r;
  }
  return -1;
}

void psf2_set_file_systems(const uint8_t *const *areas, const uint32_t *sizes, int count) {
  g.fs_count = count < 0 ? 0 : count > 2 ? 2 : count;
  // Only the pointers are stored; the caller keeps the areas allocated.
  for (int i = 0; i < g.fs_count; ++i) g.fs[i] = {areas[i], sizes[i]};
}

uint32_t psf2_load_elf(const uint8_t *image, uint32_t length) {
  constexpr uint32_t kFail = 0xFFFFFFFFu;
  uint64_t base = round_up(g.heap, 4);
  if (base > kPsxRamSize) return kFail;
  uint32_t A = uint32_t(base);
  // The rounded position is stored at once, so it remains after a failed load, while the advance
  // past the module happens only at the end.
  g.heap = A;
  if (length < 0x34 || std::memcmp(image, "\x7F" "ELF", 4) != 0) {
    iop_note("Not an ELF file\n");
    return kFail;
  }
  uint32_t entry = bytes_le32(image + 0x18), shoff = bytes_le32(image + 0x20);
  uint32_t shentsize = bytes_le16(image + 0x2E), shnum = bytes_le16(image + 0x30);
  uint64_t total = 0;
  auto ram_fits = [A](uint64_t rel, uint64_t n) { return bytes_fit(kPsxRamSize, (A + rel) & ~3ull, n); };
  // Sections are handled in table order, and relocations patch words already in RAM, so a
  // relocation section has to come after the sections it changes.
  for (uint32_t k = 0; k < shnum; ++k) {
    uint64_t sh = uint64_t(shoff) + uint64_t(k) * shentsize;
    if (!bytes_fit(length, sh, 24)) return kFail;
    uint32_t type = bytes_le32(image + sh + 4), addr = bytes_le32(image + sh + 12);
    uint32_t off = bytes_le32(image + sh + 16), size = bytes_le32(image + sh + 20);
    uint64_t dest = (uint64_t(A) + addr) & ~3ull;
    if (type == 1) {
      if (!bytes_fit(length, off, size) || !bytes_fit(kPsxRamSize, dest, size)) return kFail;
      std::memcpy(psx_ram + dest, image + off, size);
      total += size;
    } else if (type == 8) {
      if (!bytes_fit(kPsxRamSize, dest, size)) return kFail;
      std::memset(psx_ram + dest, 0, size);
      total += size;
    } else if (type == 9) {
      if (!bytes_fit(length, off, size)) return kFail;
      for (uint32_t i = 0; i < size / 8; ++i) {
        const uint8_t *rel = image + off + 8 * i;
        uint32_t target = bytes_le32(rel);
        uint8_t rtype = rel[4];
        if (!ram_fits(target, 4)) return kFail;
        uint32_t at = uint32_t((uint64_t(A) + target) & ~3ull);
        uint32_t w = psx_ram_word(at);
        switch (rtype) {
          case 2: w += A; break;
          // The low 26 bits of a jump count words, so the base is added divided by 4: with A =
          // 0x23F00, field 0x100 becomes 0x90C0, which is address 0x24300.
          case 4: w = (w & 0xFC000000u) | ((w & 0x03FFFFFFu) + A / 4); break;
          case 5:
            // The upper half cannot be settled yet, since it depends on the carry from the lower
            // half; the word waits for the type 6 entry.
            g.hi16_word = w;
            g.hi16_offset = target;
            break;
          case 6: {
            if (!ram_fits(g.hi16_offset, 4)) return kFail;
            // The lower half is signed, so the upper one is rounded by 0x8000 to make up for it.
            // With A = 0x23F00, halves 1 and 0x8000 mean 0x8000; the sum is 0x2BF00, stored as 3
            // and 0xBF00, and 0x30000 - 0x4100 gives 0x2BF00 again.
            uint32_t v = uint32_t(int32_t(int16_t(w & 0xFFFF))) + A;
            uint32_t s = ((g.hi16_word & 0xFFFF) << 16) + v;
            g.hi16_word = (g.hi16_word & 0xFFFF0000u) | (((s + 0x8000) >> 16) & 0xFFFF);
            psx_ram_set_word(uint32_t((uint64_t(A) + g.hi16_offset) & ~3ull), g.hi16_word);
            w = (w & 0xFFFF0000u) | (v & 0xFFFF);
            break;
          }
          default:
            iop_note("FATAL: Unknown MIPS ELF relocation!\n");
            return kFail;
        }
        psx_ram_set_word(at, w);
      }
    }
  }
  if (A + total > kPsxRamSize) return kFail;
  g.heap = uint32_t(A + total);
  // The header's entry point is relative to the module's base.
  return (entry + A) | 0x80000000u;
}

uint32_t iop_get_heap() { return g.heap; }
void iop_set_heap(uint32_t value) { g.heap = value; }

int32_t psf2_prep(qz_file *, uint8_t *) { return 1; }

int32_t psf2_start(uint8_t *data, uint32_t length) {
  release();
  iop_notes_reset();
  g.heap = kIopStartHeap;
  std::memset(psx_ram, 0, kPsxRamSize);
  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  if (!tavolen_decode(data, length, &program, &program_length, &g.tags)) {
    g.tags = nullptr;
    return 0;
  }
  // A program section is reported but not used; the song runs from its file systems alone.
  std::free(program);
  if (program_length != 0)
    std::printf("ERROR: PSF2 can't have a program section!  ps %08x\n", uint32_t(program_length));
  const uint8_t *areas[2] = {g.tags->reserved, nullptr};
  uint32_t sizes[2] = {g.tags->reserved_size, 0};
  int count = 1;
  if (g.tags->lib[0]) {
    uint64_t lib_length = 0;
    int32_t r = qz_load_companion(g.tags->lib, &g.lib_file, &lib_length);
    tavolen_tags *lib_tags = nullptr;
    uint8_t *lib_program = nullptr;
    uint64_t lib_program_length = 0;
    if (r != 1 || lib_length > 0xFFFFFFFFu ||
        !tavolen_decode(g.lib_file, uint32_t(lib_length), &lib_program, &lib_program_length, &lib_tags)) {
      // For results other than 1 and -1 the pointer is not treated as an owned buffer, so it is
      // cleared before release() would free it.
      if (r != 1 && r != -1) g.lib_file = nullptr;
      release();
      return 0;
    }
    std::free(lib_program);
    areas[1] = lib_tags->reserved;
    sizes[1] = lib_tags->reserved_size;
    // The area pointer taken above stays in use after the tags are freed; the library's file
    // buffer is kept in g.lib_file until release().
    std::free(lib_tags);
    count = 2;
  }
  psf2_set_file_systems(areas, sizes, count);

  std::unique_ptr<uint8_t[]> scratch(new uint8_t[kStartBuffer]);
  g.initial_pc = 0xFFFFFFFFu;
  for (int i = 0; i < g.fs_count; ++i) {
    int32_t size = psf2_fs_lookup(g.fs[i].area, g.fs[i].size, "psf2.irx", scratch.get(), kStartBuffer);
    if (size == -1) continue;
    g.initial_pc = psf2_load_elf(scratch.get(), uint32_t(size));
    // The first file system that yields the file decides: if its module does not load, the
    // library's copy is not tried and the start fails below.
    break;
  }
  scratch.reset();
  if (g.initial_pc == 0xFFFFFFFFu) {
    release();
    return 0;
  }
  g.initial_sp = kInitialSp;
  set_length();
  mips_init();
  mips_reset();
  start_cpu();
  psx_ram_set_word(0, psx_trap_word);
  psx_ram_set_word(4, 0x80000008u);
  std::memcpy(psx_ram + 8, "qzfile:/", 8);
  psx_ram[16] = 0;
  // The snapshot holds the loaded module and its argument block before any code has run. The heap
  // is saved with it, because the two must match when a restart loads further modules.
  std::memcpy(psx_ram_saved, psx_ram, kPsxRamSize);
  g.saved_heap = g.heap;
  psx_hw_reset();
  spu2_init();
  spu2_open();
  std::snprintf(g.ripper, sizeof g.ripper, "n/a");
  for (int i = 0; i < 32; ++i)
    if (strcasecmp(g.tags->other_names[i], "psfby") == 0)
      std::snprintf(g.ripper, sizeof g.ripper, "%s", g.tags->other_values[i]);
  return 1;
}

int32_t psf2_gen(int16_t *buffer, uint32_t frames) {
  std::memset(buffer, 0, size_t(frames) * 4);
  // Set before the loop and cleared after it, so psf2_output drops samples that arrive outside a
  // gen call.
  g.output_target = buffer;
  g.output_capacity = frames * 4;
  for (uint32_t i = 0; i < frames; ++i) {
    spu2_async();
    ps2_run_slice();
  }
  iop_thread_reschedule();
  g.output_target = nullptr;
  return 1;
}

int32_t psf2_stop() {
  spu2_close();
  release();
  return 1;
}

int32_t psf2_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !g.tags) return 0;
  spu2_close();
  std::memcpy(psx_ram, psx_ram_saved, kPsxRamSize);
  g.heap = g.saved_heap;
  iop_notes_reset();
  mips_init();
  mips_reset();
  psx_hw_reset();
  spu2_init();
  spu2_open();
  // The registers are set after mips_reset, so that the reset cannot undo the start values.
  start_cpu();
  psx_hw_reset();
  set_length();
  return 1;
}

int32_t psf2_fill_info(engine_info *info) {
  if (!g.tags) return 0;
  tavolen_fill_info(info, g.tags, g.ripper);
  return 1;
}

void psf2_output(const int16_t *samples, uint32_t bytes) {
  if (!g.output_target) return;
  // Anything beyond the gen buffer's size is cut off.
  if (bytes > g.output_capacity) bytes = g.output_capacity;
  std::memcpy(g.output_target, samples, bytes);
}
