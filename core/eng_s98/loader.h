// S98 loader helpers: the gzip and tar wrappers and the X1F and MYM converters.
#pragma once
#include <cstdint>

// Leading bytes that are tar headers (and skipped members); 0 without a valid header.
uint64_t s98_skip_tar_headers(const uint8_t *data, uint64_t length);
// Raw-deflate body of gzip data into a new heap buffer (at most the core's block limit).
bool s98_gunzip(const uint8_t *in, uint64_t length, uint8_t **out, uint64_t *out_length);
// X1F and MYM data rebuilt into S98 images ("S982") on the heap, or nullptr.
uint8_t *s98_convert_x1f(const uint8_t *data, uint32_t length, uint32_t *out_length);
uint8_t *s98_convert_mym(const uint8_t *data, uint32_t length, uint32_t *out_length);
