// In-memory "-lh5-" unpacking: a single-file LHA level-0 archive held in a heap block is
// replaced by the file it holds. The decoding itself is lh5_decode.
#pragma once
#include <cstdint>

// 1 when size > 7 and bytes 2 to 6 are "-lh5-".
int32_t is_lzh_packed(const uint8_t *buffer, uint64_t size);
// Replaces *buffer (freed) by the unpacked bytes and sets *size: 1. Anything else
// leaves both as they were: 0.
int32_t lzh_decompress(uint8_t **buffer, uint64_t *size);

// The callbacks handed to lh5_decode, over the block being unpacked.
int32_t lzh_bridge_read(uint8_t *destination, int32_t n);
int32_t lzh_bridge_write(const uint8_t *source, int32_t n);
void *lzh_bridge_alloc(uint32_t n);
void lzh_bridge_free(void *block);
