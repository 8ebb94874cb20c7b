// "-lh5-" decoder of the VTX engine: memory to memory, the unpacked size known in advance.
// Separate from archive/lh5: its own messages and bad-table rules, and no state shared.
#pragma once
#include <cstdint>

// Decodes packed_length bytes of one stream (no header, CRC or size of its own) into
// unpacked_size bytes of output. Input past the end reads as zero bits. A bad code table
// prints "make_table(), Bad table (5)\n" once and ends decoding: what was decoded stays
// in output, the rest is left as it was. "No mem\n" when the window cannot be had.
void vtx_lh5_decode(const uint8_t *packed, uint8_t *output, int32_t unpacked_size,
                    int32_t packed_length);
