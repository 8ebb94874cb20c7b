// Placeholder readers until the zip, CAB, 7z and unpacking modules land.
#include "archive/archive.h"

// Each function ignores its arguments and returns 0, leaving the output pointers untouched, so a
// caller must not read them afterwards. The zip and 7z names are also defined in zip.cpp and
// sevenzip.cpp; one program cannot link both.
int32_t zip_list_members(const char *, archive_member **) { return 0; }
int32_t zip_get(uint8_t **, uint64_t *, const char *, const char *) { return 0; }
int32_t cabby_list_members(const char *, archive_member **) { return 0; }
int32_t cabby_get(uint8_t **, uint64_t *, const char *, const char *) { return 0; }
int32_t sevenzip_list_members(const char *, archive_member **) { return 0; }
int32_t sevenzip_get(uint8_t **, uint64_t *, const char *, const char *) { return 0; }
int32_t is_lzh_packed(const uint8_t *, uint64_t) { return 0; }
int32_t is_gzip_packed(const uint8_t *, uint64_t) { return 0; }
int32_t lzh_decompress(uint8_t **, uint64_t *) { return 0; }
int32_t gzip_decompress(uint8_t **, uint64_t *) { return 0; }
