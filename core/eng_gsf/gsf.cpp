// GSF engine: unpacks the container, lays a MINIGSF over its `_lib` library, loads the image
// into cartridge ROM and runs one emulated video frame per gen call.
#include "eng_gsf/gsf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base.h"
#include "bytes.h"
#include "eng_gsf/gba.h"
#include "mix/dc_block.h"
#include "qz.h"
#include "tavolen.h"

namespace {

// refuse_short checks for these 12 bytes before anything is subtracted or read; gsf_start reads
// the offset at byte 4 and the size at byte 8, both little-endian.
constexpr uint32_t kHeader = 12;  // entry, load offset, size

// The tags outlive gsf_stop and are freed only when the next set replaces them, so it is `running`
// that tells whether a song is loaded.
struct State {
  tavolen_tags *tags = nullptr;
  char ripper[256] = "n/a";
  bool running = false;
  DcBlock dc = {};  // takes out the sound bias, as the machine's AC-coupled output does
};
State s;

void replace_tags(tavolen_tags *tags) {
  std::free(s.tags);
  s.tags = tags;
}

bool refuse_short(const uint8_t *program, uint64_t length, const char *what) {
  if (program && length >= kHeader) return false;
  char text[160];
  std::snprintf(text, sizeof text, "GSF %s holds no program header (%llu bytes)", what,
                (unsigned long long)length);
  qz_warning(text);
  return true;
}

}  // namespace

int32_t gsf_prep(qz_file *, uint8_t *) { return 1; }

int32_t gsf_start(uint8_t *bytes, uint32_t length) {
  if (s.running) gsf_stop();
  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  tavolen_tags *tags = nullptr;
  if (tavolen_decode(bytes, length, &program, &program_length, &tags) != 1) return 0;
  // Done before the length check, so a file refused further on has already replaced the earlier
  // song's tags. A failed decode returns above and leaves them alone.
  replace_tags(tags);
  if (refuse_short(program, program_length, "file")) {
    std::free(program);
    return 0;
  }

  uint8_t *image_block = program;  // the block that holds the image, after its header
  uint64_t image_length = program_length - kHeader;
  if (s.tags->lib[0]) {
    uint8_t *lib_bytes = nullptr;
    uint64_t lib_length = 0;
    if (qz_load_companion(s.tags->lib, &lib_bytes, &lib_length) != 1) {
      std::free(program);
      return 0;
    }
    uint8_t *lib_program = nullptr;
    uint64_t lib_program_length = 0;
    tavolen_tags *lib_tags = nullptr;
    const int32_t ok = tavolen_decode(lib_bytes, uint32_t(lib_length), &lib_program,
                                      &lib_program_length, &lib_tags);
    std::free(lib_bytes);
    if (ok != 1) {
      std::free(program);
      return 0;
    }
    // The library's tags are dropped unread, so a `_lib` named inside the library is not followed:
    // the overlay is one level deep.
    std::free(lib_tags);
    if (refuse_short(lib_program, lib_program_length, "library")) {
      std::free(lib_program);
      std::free(program);
      return 0;
    }
    // Only the bytes the file holds, and only into the library image.
    const uint64_t lib_image = lib_program_length - kHeader;
    // The mask keeps the low 25 bits, which turns a cartridge address into an image offset:
    // 0x08000100 becomes 0x100.
    const uint64_t offset = bytes_le32(program + 4) & 0x1FFFFFF;
    uint64_t n = bytes_le32(program + 8);
    // The declared size is cut first to the bytes present, then to the room left in the library.
    // With a 0x1000-byte library, offset 0xF00 and size 0x200, 0x100 bytes are copied.
    if (n > program_length - kHeader) n = program_length - kHeader;
    if (offset < lib_image) {
      if (n > lib_image - offset) n = lib_image - offset;
      std::memcpy(lib_program + kHeader + offset, program + kHeader, size_t(n));
    }
    std::free(program);
    image_block = lib_program;
    image_length = lib_image;
  }
  if (image_length > kGbaRomSize) image_length = kGbaRomSize;

  if (!gba_init()) {
    std::free(image_block);
    return 0;
  }
  gba_clear_memory();
  gba_load_rom(image_block + kHeader, uint32_t(image_length));
  std::free(image_block);

  // Reset first, so a file without the tag does not show the previous song's ripper. The loop has
  // no break, so the last matching slot wins, cut to 255 characters.
  std::strcpy(s.ripper, "n/a");
  for (int i = 0; i < 32; ++i)
    if (std::strcmp(s.tags->other_names[i], "gsfby") == 0) {
      std::strncpy(s.ripper, s.tags->other_values[i], sizeof s.ripper - 1);
      s.ripper[sizeof s.ripper - 1] = 0;
    }
  dc_block_reset(s.dc);
  s.running = true;
  return 1;
}

// Each call advances the machine by one video frame whatever `frames` says; `frames` sets only how
// many samples are mixed and filtered. When stopped, the buffer is left untouched.
int32_t gsf_gen(int16_t *buffer, uint32_t frames) {
  if (!s.running) return 0;
  gba_run_frame();
  gba_sound_set_output(buffer);
  gba_sound_mix(0, frames);
  dc_block_run(s.dc, buffer, frames);
  return 1;
}

// May be called repeatedly: the machine is shut down only if a start succeeded since the last
// stop.
int32_t gsf_stop() {
  if (s.running) gba_shutdown();
  s.running = false;
  return 1;
}

int32_t gsf_command(int32_t cmd, int32_t) {
  if (!s.running) return 0;
  if (cmd == COMMAND_RESTART) {
    gba_reset();
    dc_block_reset(s.dc);
    return 1;
  }
  return 0;
}

int32_t gsf_fill_info(engine_info *info) {
  if (!s.running || !s.tags) return 0;
  tavolen_fill_info(info, s.tags, s.ripper);
  return 1;
}
