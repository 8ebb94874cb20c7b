// Entry points shared by the libFuzzer targets and the corpus replay tool: each takes one
// input, drives one intake path of the core with it, and leaves the core as it found it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qzfuzz {

// Once per process: the core's start-up and a private scratch folder for temp files.
void init();

// The file-name extension an engine input is played as: ext when not null, else env
// QZ_FUZZ_EXT when set, else the extension of the row chosen by the first input byte (which
// is then not part of the file). Returns the number of leading bytes to skip.
size_t pick_ext(const uint8_t *data, size_t size, const char *ext, char *out, size_t out_size);

// Playback through the core: detection by the name's extension, unpacking as on load, prep,
// start, information, a bounded number of gen calls with song commands between them, stop.
void run_engine(const uint8_t *data, size_t size, const char *ext);
// Archive listing and extraction of the listed members, for every archive kind.
void run_archive(const uint8_t *data, size_t size);
// In-memory gzip and LH5 unpacking as on load.
void run_unpack(const uint8_t *data, size_t size);
// qz_add_file on a temp file named with the chosen extension, then loading and a few gen
// calls of each entry added.
void run_addfile(const uint8_t *data, size_t size, const char *ext);

// Gen calls per played entry: env QZ_FUZZ_GENS, default 16.
int gen_calls();

}  // namespace qzfuzz
