// Feeds lh5_decode from a block in memory and collects its output in the final block.
#include "archive/lzhbridge.h"
#include "archive/archive.h"
#include "archive/lh5.h"
#include "base.h"
#include "bytes.h"

#include <cstdlib>
#include <cstring>

namespace {

// Level-0 header fields.
constexpr uint32_t kMethodOffset = 2;
constexpr uint32_t kUnpackedSizeOffset = 11;
constexpr uint32_t kLevelOffset = 20;
constexpr uint32_t kNameLengthOffset = 21;
constexpr uint32_t kMinHeader = 22;
constexpr uint32_t kStreamAfterName = 24;  // name starts at 22; two bytes follow it

// Bridge state for the one unpacking in progress.
int32_t lzh_read_pos = 0;     // from the start of the block, header included
int32_t lzh_input_size = 0;
const uint8_t *lzh_src = nullptr;
int32_t lzh_write_pos = 0;
int32_t lzh_unpacked_size = 0;
uint8_t *lzh_dst = nullptr;
uint8_t *lzh_dst_cursor = nullptr;

}  // namespace

int32_t lzh_bridge_read(uint8_t *destination, int32_t n) {
  int32_t left = lzh_input_size - lzh_read_pos;
  int32_t k = n < left ? n : left;
  if (k <= 0 || !lzh_src) return -1;
  memcpy(destination, lzh_src, size_t(k));
  lzh_src += k;
  lzh_read_pos += k;
  return k;
}

int32_t lzh_bridge_write(const uint8_t *source, int32_t n) {
  int32_t left = lzh_unpacked_size - lzh_write_pos;
  int32_t k = n < left ? n : left;
  if (k <= 0 || !lzh_dst_cursor) return -1;
  memcpy(lzh_dst_cursor, source, size_t(k));
  lzh_dst_cursor += k;
  lzh_write_pos += k;
  return k;
}

void *lzh_bridge_alloc(uint32_t n) { return malloc(n ? n : 1); }

void lzh_bridge_free(void *block) { free(block); }

int32_t is_lzh_packed(const uint8_t *buffer, uint64_t size) {
  return buffer && size > 7 && memcmp(buffer + kMethodOffset, "-lh5-", 5) == 0 ? 1 : 0;
}

int32_t lzh_decompress(uint8_t **buffer, uint64_t *size) {
  if (!buffer || !*buffer || !size) return 0;
  const uint8_t *in = *buffer;
  uint64_t in_size = *size;
  if (in_size > QZ_MAX_BLOCK) in_size = QZ_MAX_BLOCK;  // nothing larger is ever loaded
  if (in_size < kMinHeader) {
    qz_warning("LH5: the file ends inside its header; it is refused.");
    return 0;
  }
  if (in[kLevelOffset] != 0) {
    // Other header levels place the stream elsewhere.
    qz_warning("LH5: only level-0 headers are read; this file is refused.");
    return 0;
  }
  uint32_t unpacked = bytes_le32(in + kUnpackedSizeOffset);
  if (!archive_size_allowed(unpacked, "LH5 unpacked data")) return 0;
  uint32_t stream = kStreamAfterName + in[kNameLengthOffset];

  lzh_dst = static_cast<uint8_t *>(malloc(unpacked ? unpacked : 1));
  if (!lzh_dst) {
    qz_warning("LH5: no memory for the unpacked data; the file is refused.");
    return 0;
  }
  lzh_input_size = int32_t(in_size);
  lzh_read_pos = int32_t(stream);
  lzh_src = stream < in_size ? in + stream : nullptr;
  lzh_write_pos = 0;
  lzh_unpacked_size = int32_t(unpacked);
  lzh_dst_cursor = lzh_dst;

  int32_t r = lh5_decode(lzh_bridge_read, lzh_bridge_write, lzh_bridge_alloc, lzh_bridge_free, unpacked);
  uint8_t *out = lzh_dst;
  lzh_dst = lzh_dst_cursor = nullptr;
  lzh_src = nullptr;
  if (r != 0) {
    qz_warning(r == 2 ? "LH5 data ends early"
                      : "LH5: the packed data is damaged (an invalid code table); the file is refused.");
    free(out);
    return 0;
  }
  free(*buffer);
  *buffer = out;
  *size = unpacked;
  return 1;
}
