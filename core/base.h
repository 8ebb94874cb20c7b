// Services every module may use: limits, user warnings and Shift-JIS text.
#pragma once
#include <cstdint>

// Largest buffer any reader or unpacker hands out.
constexpr uint64_t QZ_MAX_BLOCK = 256ull << 20;

// "QZ WARNING: <text>" on standard error.
void qz_warning(const char *text);
// Shift-JIS text to UTF-8 (size bytes at most, always terminated).
void qz_sjis_to_utf8(const char *src, char *dst, uint32_t size);
void qz_set_sjis(int32_t flag);
int32_t qz_get_sjis();
