// Services every module may use: limits, user warnings and Shift-JIS text.
#pragma once
#include <cstdint>
#include <cstdio>

// Largest buffer any reader or unpacker hands out.
constexpr uint64_t QZ_MAX_BLOCK = 256ull << 20;

// "QZ WARNING: <text>" on standard error.
void qz_warning(const char *text);

// A cap on diagnostic lines on standard output: true for the first `limit` calls since
// *count was zeroed; the call after them prints `notice` as one line, and later calls
// print nothing and answer false.
inline bool qz_line_allowed(uint32_t *count, uint32_t limit, const char *notice) {
  if (*count < limit) {
    ++*count;
    return true;
  }
  if (*count == limit) {
    ++*count;
    std::printf("%s\n", notice);
    std::fflush(stdout);
  }
  return false;
}
// Shift-JIS text to UTF-8 (size bytes at most, always terminated).
void qz_sjis_to_utf8(const char *src, char *dst, uint32_t size);
void qz_set_sjis(int32_t flag);
int32_t qz_get_sjis();
