// Services shared by the SC68 player and file layers: heap access through installed
// handlers (heap68), debug messages through a caller's handler (msg68), a stack of the
// last 8 error texts (err68), text helpers (str68) and loops over 32-bit stereo frames
// (mix68: left in the low 16 bits, right in the high 16 bits, both signed).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// ---- heap68 ----------------------------------------------------------------------
typedef void *(*heap68_alloc_fn)(size_t size);
typedef void (*heap68_free_fn)(void *block);

// Each returns the previous handler; none keeps the current one.
heap68_alloc_fn heap68_set_alloc(heap68_alloc_fn fn);
heap68_free_fn heap68_set_free(heap68_free_fn fn);
void *heap68_alloc(size_t size);
void *heap68_calloc(size_t size);
int heap68_free(void *block);

// ---- msg68 -----------------------------------------------------------------------
typedef void (*msg68_handler_fn)(uint32_t cookie, const char *format, va_list list);

msg68_handler_fn msg68_set_handler(msg68_handler_fn fn);  // none is stored too
uint32_t msg68_set_cookie(uint32_t cookie);
void msg68_vdebug(const char *format, va_list list);
void msg68_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void msg68(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- err68 -----------------------------------------------------------------------
constexpr int kErr68Slots = 8;
constexpr int kErr68TextSize = 256;

// Always -1; the oldest text is dropped when all slots are used.
int err68_push(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The newest text (readable until the next push), or nullptr.
const char *err68_pop();

// ---- str68 -----------------------------------------------------------------------
int str68_strcmp(const char *a, const char *b);
int str68_toupper(int ch);
int str68_tolower(int ch);
char *str68_strdup(const char *text);
char *str68_strcatdup(const char *a, const char *b);
char *str68_strcat(char *text, const char *more, int maximum);
int str68_protocol(char *buffer, int size, const char *url);
int str68_is_local_protocol(const char *protocol);
// "TT MM:SS" in buffer (at least 9 bytes) or in a static buffer.
char *str68_time(char *buffer, int track, int seconds);
// "D day(s), HHh, MM' SS\"" forms in buffer (at least 32 bytes) or a static buffer.
char *str68_time_long(char *buffer, int seconds);

// ---- mix68 -----------------------------------------------------------------------
void mix68_copy(uint32_t *dst, const uint32_t *src, int n, uint32_t sign);
void mix68_swap(uint32_t *dst, const uint32_t *src, int n, uint32_t sign);
void mix68_to_float(float *dst, const uint32_t *src, int n, uint32_t sign, float factor);
void mix68_dup_mono(uint32_t *dst, const uint32_t *src, int n, uint32_t sign);
void mix68_dup_right(uint32_t *dst, const uint32_t *src, int n, uint32_t sign);
void mix68_blend(uint32_t *dst, const uint32_t *src, int n, int factor, uint32_t sign_in,
                 uint32_t sign_out);
void mix68_fill(uint32_t *dst, int n, uint32_t value);
void mix68_mult_lr(uint32_t *dst, const uint32_t *src, int n, int left, int right,
                   uint32_t sign_in, uint32_t sign_out);
