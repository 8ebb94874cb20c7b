// Decoder of one LHA "-lh5-" stream: static Huffman blocks over an 8 KB window.
// It knows nothing of LHA headers: the packed bytes come through read, the unpacked
// bytes leave through write, its two work blocks come from alloc and go back to free.
#pragma once
#include <cstdint>

// Places up to n bytes (n is 4064) in buffer; returns the count, 0 or less when the input
// has ended (the stream then goes on with zero bits, for at most 16 bytes).
typedef int32_t (*lh5_read_fn)(uint8_t *buffer, int32_t n);
// Takes the next piece of output: 8192 bytes, the last piece 1 to 8192. Result ignored.
typedef int32_t (*lh5_write_fn)(const uint8_t *buffer, int32_t n);
typedef void *(*lh5_alloc_fn)(uint32_t size);
typedef void (*lh5_free_fn)(void *block);

// Produces unpacked_size bytes. 0 when all were produced; 1 when a block header held an
// invalid code table (the piece being decoded is not written) or a work block could not
// be allocated; 2 when the stream needed more than 16 bytes past the end of its input
// (it is damaged: zero bits would go on producing output for ever).
int32_t lh5_decode(lh5_read_fn read, lh5_write_fn write, lh5_alloc_fn alloc, lh5_free_fn free_block,
                   uint32_t unpacked_size);
