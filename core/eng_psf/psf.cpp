// PSF engine: unpacks the container, lays the main program and its libraries into main
// RAM, sets the start registers and runs the machine one slice and one SPU sample per
// output frame, with one vertical blank per gen call.
#include "eng_psf/psf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cpu/r3000/r3000.h"
#include "eng_psf/psx.h"
#include "mix/dc_block.h"
#include "qz.h"
#include "sound/spu/spu.h"
#include "tavolen.h"

// Builds a RAM image and start registers from one PS-X EXE and the libraries its tags name, then
// plays it by stepping the emulated machine. psf_start lays out the image, copies it to
// psx_ram_saved and gives the CPU a first run; psf_gen then makes the sound, and psf_command
// returns to the start from that copy without decoding again. The tags in g stay from a successful
// start until psf_stop or the next start, and while they are null, restart and info requests
// return 0.
int32_t psf_refresh = -1;
int16_t *psf_output_target = nullptr;
uint32_t psf_output_capacity = 0;

namespace {

constexpr uint32_t kHeaderSize = 0x800;
constexpr uint32_t kDefaultSp = 0x801FFF00u;
constexpr int kStartCycles = 5000;
const char *const kBadLibrary = "Major error!  PSF was OK, but referenced library is not!";

struct State {
  tavolen_tags *tags;
  char ripper[256];
  uint32_t initial_pc, initial_gp, initial_sp;
  DcBlock dc;  // the output is AC-coupled
};
State g;

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The length test must come before the memcmp; it also covers the later header reads and keeps
// length - kHeaderSize in load_text from wrapping.
bool is_exe(const uint8_t *program, uint64_t length) {
  return program && length >= kHeaderSize && std::memcmp(program, "PS-X EXE", 8) == 0;
}

void set_refresh(const tavolen_tags *tags) {
  // Only the first character counts, so "50" and "5" both give 50; any other text leaves the
  // earlier value in place.
  if (tags->refresh[0] == '5') psf_refresh = 50;
  else if (tags->refresh[0] == '6') psf_refresh = 60;
}

// Copies a program's text to its load address, cut to the bytes the program holds and to
// the end of RAM; a text that starts outside RAM is not copied.
void load_text(const uint8_t *program, uint64_t length) {
  // The mask drops the top two address bits and aligns to a word: 0x80010000 becomes RAM offset
  // 0x10000.
  uint32_t offset = le32(program + 0x18) & 0x3FFFFFFC;
  uint64_t size = le32(program + 0x1C);
  if (offset >= kPsxRamSize) return;
  if (size > length - kHeaderSize) size = length - kHeaderSize;
  if (size > kPsxRamSize - offset) size = kPsxRamSize - offset;
  std::memcpy(psx_ram + offset, program + kHeaderSize, size);
}

// Loads, decodes and checks one library; on success its program is returned.
bool load_library(const char *name, uint8_t **program, uint64_t *length, tavolen_tags **tags) {
  uint8_t *file = nullptr;
  uint64_t file_length = 0;
  int32_t r = qz_load_companion(name, &file, &file_length);
  if (r != 1) {
    // Of the failing results, only -1 is treated as leaving a buffer to free.
    if (r == -1) std::free(file);
    return false;
  }
  *program = nullptr;
  *tags = nullptr;
  int32_t ok = file_length <= 0xFFFFFFFFu &&
               tavolen_decode(file, uint32_t(file_length), program, length, tags);
  std::free(file);
  if (!ok) return false;
  if (!is_exe(*program, *length)) {
    std::printf("%s\n", kBadLibrary);
    std::fflush(stdout);
    std::free(*program);
    std::free(*tags);
    return false;
  }
  // The program and the tags now belong to the caller, which frees both.
  return true;
}

void set_length() {
  uint32_t length = tavolen_time_to_ms(g.tags->length);
  uint32_t fade = tavolen_time_to_ms(g.tags->fade);
  // A length of zero is passed on as -1, not as a duration of 0 ms.
  spu_set_length(length == 0 ? -1 : int64_t(length), int64_t(fade));
}

void start_cpu() {
  mips_init();
  mips_reset();
  mips_set_reg(MIPS_PC, g.initial_pc);
  mips_set_reg(MIPS_SP, g.initial_sp);
  mips_set_reg(MIPS_FP, g.initial_sp);
  mips_set_reg(MIPS_GP, g.initial_gp);
}

void release_tags() {
  std::free(g.tags);
  g.tags = nullptr;
}

// The machine as the file starts it: CPU registers, hardware, sound unit, length and filter.
void power_on() {
  start_cpu();
  psx_hw_reset();
  spu_init();
  spu_open();
  set_length();
  dc_block_reset(g.dc);
}

}  // namespace

int32_t psf_prep(qz_file *, uint8_t *) { return 1; }

int32_t psf_start(uint8_t *data, uint32_t length) {
  psf_refresh = -1;
  std::memset(psx_ram, 0, kPsxRamSize);
  release_tags();
  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  if (!tavolen_decode(data, length, &program, &program_length, &g.tags)) {
    // Drops whatever the failed decode left in the pointer, so that a later release_tags does not
    // free it.
    g.tags = nullptr;
    return 0;
  }
  if (!is_exe(program, program_length)) {
    std::free(program);
    release_tags();
    return 0;
  }
  set_refresh(g.tags);
  // These values stand only when there is no main library; otherwise the library's three replace
  // them below.
  uint32_t pc = le32(program + 0x10), gp = le32(program + 0x14), sp = le32(program + 0x30);

  if (g.tags->lib[0]) {
    uint8_t *lib = nullptr;
    uint64_t lib_length = 0;
    tavolen_tags *lib_tags = nullptr;
    if (!load_library(g.tags->lib, &lib, &lib_length, &lib_tags)) {
      std::free(program);
      release_tags();
      return 0;
    }
    // The main file's refresh wins over its library's, and the extra libraries are not asked for
    // one.
    if (psf_refresh == -1) set_refresh(lib_tags);
    pc = le32(lib + 0x10);
    gp = le32(lib + 0x14);
    sp = le32(lib + 0x30);
    load_text(lib, lib_length);
    std::free(lib);
    std::free(lib_tags);
  }
  // Load order decides overlaps: this text overwrites the main library's, and the extra libraries
  // then overwrite both in list order.
  load_text(program, program_length);
  for (const char *name : g.tags->lib_extra) {
    if (!name[0]) continue;
    uint8_t *lib = nullptr;
    uint64_t lib_length = 0;
    tavolen_tags *lib_tags = nullptr;
    if (!load_library(name, &lib, &lib_length, &lib_tags)) {
      std::free(program);
      release_tags();
      return 0;
    }
    load_text(lib, lib_length);
    std::free(lib);
    std::free(lib_tags);
  }
  std::free(program);

  std::snprintf(g.ripper, sizeof g.ripper, "n/a");
  for (int i = 0; i < 32; ++i)
    if (strcasecmp(g.tags->other_names[i], "psfby") == 0)
      std::snprintf(g.ripper, sizeof g.ripper, "%s", g.tags->other_values[i]);

  g.initial_pc = pc;
  g.initial_gp = gp;
  g.initial_sp = sp ? sp : kDefaultSp;
  power_on();

  // The word tested is a MIPS jump to 0xBC100. The patch moves it one word later and puts no-ops
  // before it and in its delay slot; the test leaves a program with another word there unchanged.
  if (std::strcmp(g.tags->game, "Chocobo Dungeon 2") == 0 &&
      psx_ram_word(0xBC090) == 0x0802F040u) {
    psx_ram_set_word(0xBC090, 0);
    psx_ram_set_word(0xBC094, 0x0802F040u);
    psx_ram_set_word(0xBC098, 0);
  }
  // The copy must be taken before the CPU runs, because running changes RAM; it includes the patch
  // above, so a restart needs no second patch.
  std::memcpy(psx_ram_saved, psx_ram, kPsxRamSize);
  mips_execute(kStartCycles);
  return 1;
}

int32_t psf_gen(int16_t *buffer, uint32_t frames) {
  std::memset(buffer, 0, size_t(frames) * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    psx_run_slice();
    spu_async(384);
  }
  // A frame is two 16-bit samples, 4 bytes, so 735 frames give 2940. The target is set before the
  // flush because psf_output drops samples while it is null.
  psf_output_target = buffer;
  psf_output_capacity = frames * 4;
  spu_flush();
  // One blank per call ties the song's tempo to the frame count: at 44100 frames a second, calls
  // of 735 give 60 blanks a second.
  psx_vblank();
  dc_block_run(g.dc, buffer, frames);
  return 1;
}

int32_t psf_stop() {
  spu_close();
  release_tags();
  return 1;
}

int32_t psf_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !g.tags) return 0;
  spu_close();
  std::memcpy(psx_ram, psx_ram_saved, kPsxRamSize);
  // RAM is restored first, then the same reset and first run as in psf_start follow, using the
  // start registers still held in g.
  power_on();
  mips_execute(kStartCycles);
  return 1;
}

int32_t psf_fill_info(engine_info *info) {
  if (!g.tags) return 0;
  tavolen_fill_info(info, g.tags, g.ripper);
  return 1;
}

void psf_output(const int16_t *samples, uint32_t bytes) {
  if (!psf_output_target) return;
  if (bytes > psf_output_capacity) bytes = psf_output_capacity;
  std::memcpy(psf_output_target, samples, bytes);
}
