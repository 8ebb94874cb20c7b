// gzip data held in memory: the test and the unpacking in place.
#include "archive/archive.h"
#include "base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

// Recognises gzip data by its two leading bytes and unpacks it with zlib into a growing block,
// which replaces the caller's. The input block is freed only after the whole stream has been
// unpacked, so on failure the caller still holds its buffer and size unchanged. That block must
// come from malloc or its relatives, and so does the one handed back.
int32_t is_gzip_packed(const uint8_t *buffer, uint64_t size) {
  return buffer && size >= 2 && buffer[0] == 0x1F && buffer[1] == 0x8B ? 1 : 0;
}

int32_t gzip_decompress(uint8_t **buffer, uint64_t *size) {
  if (!buffer || !*buffer || !size) return 0;
  uint64_t in_size = *size;
  if (in_size > QZ_MAX_BLOCK) in_size = QZ_MAX_BLOCK;  // nothing larger is ever loaded

  z_stream *zs = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
  if (!zs) return 0;
  zs->next_in = *buffer;
  zs->avail_in = uInt(in_size);
  // 31 is the largest window (15) plus 16, which makes zlib expect a gzip header and trailer.
  if (inflateInit2(zs, 31) != Z_OK) {
    printf("ERROR: gzip decompression failed (inflateInit2)\n");
    free(zs);
    return 0;
  }

  // First guess of twice the input, at least 1024: 300 bytes in give 600, raised to 1024.
  uint64_t out_size = in_size * 2;
  if (out_size < 1024) out_size = 1024;
  if (out_size > QZ_MAX_BLOCK) out_size = QZ_MAX_BLOCK;
  uint8_t *out = static_cast<uint8_t *>(calloc(1, size_t(out_size)));
  if (!out) {
    printf("ERROR: gzip decompression failed (malloc)\n");
    inflateEnd(zs);
    free(zs);
    return 0;
  }
  zs->next_out = out;
  zs->avail_out = uInt(out_size);

  for (;;) {
    int r = inflate(zs, Z_FINISH);
    if (r == Z_STREAM_END) break;
    // A full output block means more room is needed. Z_BUF_ERROR with room left means the input
    // ran out early, and falls through to the failure below.
    if (r == Z_BUF_ERROR && zs->avail_out == 0) {
      // Grow by doubling, never past the limit for a loaded block.
      if (out_size >= QZ_MAX_BLOCK) {
        archive_limit_warning("Unpacked gzip data");
        inflateEnd(zs);
        free(out);
        free(zs);
        return 0;
      }
      uint64_t grown = out_size * 2;
      if (grown > QZ_MAX_BLOCK) grown = QZ_MAX_BLOCK;
      uint8_t *bigger = static_cast<uint8_t *>(realloc(out, size_t(grown)));
      if (!bigger) {
        printf("ERROR: gzip decompression failed (realloc)\n");
        inflateEnd(zs);
        free(out);
        free(zs);
        return 0;
      }
      out = bigger;
      // realloc may have moved the block, so next_out is set again; the first out_size bytes are
      // already filled.
      zs->next_out = out + out_size;
      zs->avail_out = uInt(grown - out_size);
      out_size = grown;
      continue;
    }
    printf("ERROR: gzip decompression failed (unspecified error)\n");
    inflateEnd(zs);
    free(out);
    free(zs);
    return 0;
  }

  uint64_t produced = zs->total_out;
  if (inflateEnd(zs) != Z_OK) printf("WARNING: Failed to free gzip decompression data (inflateEnd)\n");
  free(zs);
  // Hand out a block of exactly the unpacked size.
  if (produced < out_size) {
    // Asks for at least 1 byte, because realloc with size 0 may free the block. If shrinking
    // fails, the larger block is still good.
    uint8_t *fitted = static_cast<uint8_t *>(realloc(out, produced ? size_t(produced) : 1));
    if (fitted) out = fitted;
  }
  free(*buffer);
  *buffer = out;
  *size = produced;
  return 1;
}
