// heap68, msg68, err68, str68 and mix68: the small services of the SC68 layers.
#include "eng_sc68/file/support68.h"

#include <cstdio>
#include <cstring>

namespace {

// One instance serves all the calls below. The allocation and free handlers start unset, so both
// must be installed before heap68 can work.
struct State {
  heap68_alloc_fn alloc = nullptr;
  heap68_free_fn free = nullptr;
  msg68_handler_fn handler = nullptr;
  uint32_t cookie = 0;
  // Used as a stack: slot 0 holds the oldest text, and error_count is the index of the next free
  // slot.
  char errors[kErr68Slots][kErr68TextSize] = {};
  int error_count = 0;
  // The two time texts are returned when a caller passes no buffer, so the next such call
  // overwrites the earlier result.
  char time_text[16] = {};
  char time_long_text[32] = {};
};
State S;

}  // namespace

// ---- heap68 ----------------------------------------------------------------------

heap68_alloc_fn heap68_set_alloc(heap68_alloc_fn fn) {
  heap68_alloc_fn old = S.alloc;
  // A null function changes nothing, which makes the call a way to ask for the current handler.
  // msg68_set_handler differs: there null turns messages off.
  if (fn) S.alloc = fn;
  return old;
}

heap68_free_fn heap68_set_free(heap68_free_fn fn) {
  heap68_free_fn old = S.free;
  if (fn) S.free = fn;
  return old;
}

void *heap68_alloc(size_t size) {
  if (!S.alloc) {
    err68_push("dynamic memory allocation handler not set.");
    return nullptr;
  }
  void *block = S.alloc(size);
  if (!block) err68_push("dynamic memory allocation error.");
  return block;
}

// The stream factories rely on the zero fill: their records start closed and at position 0.
void *heap68_calloc(size_t size) {
  void *block = heap68_alloc(size);
  if (block) std::memset(block, 0, size);
  return block;
}

int heap68_free(void *block) {
  if (!block) return 0;
  if (!S.free) return err68_push("dynamic memory free handler not set.");
  S.free(block);
  return 0;
}

// ---- msg68 -----------------------------------------------------------------------

msg68_handler_fn msg68_set_handler(msg68_handler_fn fn) {
  msg68_handler_fn old = S.handler;
  S.handler = fn;
  return old;
}

uint32_t msg68_set_cookie(uint32_t cookie) {
  uint32_t old = S.cookie;
  S.cookie = cookie;
  return old;
}

void msg68_vdebug(const char *format, va_list list) {
  if (S.handler) S.handler(S.cookie, format, list);
}

void msg68_debug(const char *format, ...) {
  if (!S.handler) return;
  va_list list;
  va_start(list, format);
  S.handler(S.cookie, format, list);
  va_end(list);
}

void msg68(const char *format, ...) {
  if (!S.handler) return;
  va_list list;
  va_start(list, format);
  S.handler(S.cookie, format, list);
  va_end(list);
}

// ---- err68 -----------------------------------------------------------------------

int err68_push(const char *format, ...) {
  // When the stack is full the oldest text is dropped and the others move down one slot, so the
  // newest errors are the ones kept.
  if (S.error_count == kErr68Slots) {
    std::memmove(S.errors[0], S.errors[1], sizeof S.errors[0] * (kErr68Slots - 1));
    S.error_count--;
  }
  char *slot = S.errors[S.error_count++];
  va_list list;
  va_start(list, format);
  vsnprintf(slot, kErr68TextSize, format, list);
  va_end(list);
  // The constant -1 lets a failing function report and return in one statement, as heap68_free
  // does.
  return -1;
}

const char *err68_pop() {
  if (!S.error_count) return nullptr;
  // The newest error comes first. The text stays in its slot, so the pointer holds only until a
  // later push reuses that slot.
  return S.errors[--S.error_count];
}

// ---- str68 -----------------------------------------------------------------------

int str68_toupper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }
int str68_tolower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; }

// Ignores the case of ASCII letters. Null sorts before any text, and two nulls are equal. The
// unsigned casts make bytes above 127 sort after ASCII.
int str68_strcmp(const char *a, const char *b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  int ca, cb;
  do {
    ca = str68_toupper(uint8_t(*a++));
    cb = str68_toupper(uint8_t(*b++));
  } while (ca && ca == cb);
  return ca - cb;
}

char *str68_strdup(const char *text) {
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(heap68_alloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// A null part counts as absent, so the result is a copy of the other one, or nullptr when both are
// null. The caller frees the result with heap68_free.
char *str68_strcatdup(const char *a, const char *b) {
  if (!a) return str68_strdup(b);
  if (!b) return str68_strdup(a);
  size_t la = std::strlen(a), lb = std::strlen(b);
  char *copy = static_cast<char *>(heap68_alloc(la + lb + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, a, la);
  std::memcpy(copy + la, b, lb + 1);
  return copy;
}

// maximum is the size of the whole buffer with its zero byte: with 6, "abc" and "defg" give
// "abcde". A text that already fills the maximum is left as it is.
char *str68_strcat(char *text, const char *more, int maximum) {
  if (!text || maximum < 0) return nullptr;
  if (!more) return text;
  int len = int(std::strlen(text));
  while (*more && len < maximum - 1) text[len++] = *more++;
  if (len < maximum) text[len] = 0;
  return text;
}

int str68_protocol(char *buffer, int size, const char *url) {
  // Emptied before the checks, so that a failure leaves an empty string, which
  // str68_is_local_protocol takes as local.
  if (buffer && size > 0) buffer[0] = 0;
  if (!buffer || !url || size < 4) return -1;
  int n = 0;
  while ((url[n] >= 'a' && url[n] <= 'z') || (url[n] >= 'A' && url[n] <= 'Z') ||
         (url[n] >= '0' && url[n] <= '9'))
    ++n;
  // A one-character run is no protocol here, in line with stream68_url, which treats it as a path.
  if (n < 2 || n > size - 1 || std::strncmp(url + n, "://", 3)) return -1;
  std::memcpy(buffer, url, size_t(n));
  buffer[n] = 0;
  return 0;
}

int str68_is_local_protocol(const char *protocol) {
  return !protocol || !*protocol || !str68_strcmp(protocol, "FILE") ||
         !str68_strcmp(protocol, "LOCAL") || !str68_strcmp(protocol, "NULL");
}

// Track 5 with 125 seconds gives "05 02:05". The text is always 8 characters, so a caller's buffer
// needs 9 bytes; tracks from 100 on show as 99.
char *str68_time(char *buffer, int track, int seconds) {
  if (!buffer) buffer = S.time_text;
  char t[3];
  if (track <= 0) {
    std::strcpy(t, "--");
  } else if (track >= 100) {
    std::strcpy(t, "99");
  } else {
    t[0] = char('0' + track / 10);
    t[1] = char('0' + track % 10);
    t[2] = 0;
  }
  if (seconds < 0) {
    snprintf(buffer, 9, "%s --:--", t);
  } else {
    // 5999 seconds is 99:59, the most that two digits of minutes can show.
    unsigned s = seconds > 5999 ? 5999u : unsigned(seconds);
    snprintf(buffer, 9, "%s %02u:%02u", t, s / 60, s % 60);
  }
  return buffer;
}

char *str68_time_long(char *buffer, int seconds) {
  if (!buffer) buffer = S.time_long_text;
  if (seconds <= 0) {
    std::strcpy(buffer, "none");
    return buffer;
  }
  // 93784 seconds splits into 1 day, 2 hours, 3 minutes and 4 seconds. Leading units that are zero
  // are left out of the text, and a caller's buffer must hold 32 bytes.
  int s = seconds % 60, m = seconds / 60 % 60, h = seconds / 3600 % 24, d = seconds / 86400;
  if (d)
    snprintf(buffer, 32, "%d day%s, %2dh, %02d' %02d\"", d, d == 1 ? "" : "s", h, m, s);
  else if (h)
    snprintf(buffer, 32, "%2dh, %02d' %02d\"", h, m, s);
  else
    snprintf(buffer, 32, "%02d' %02d\"", m, s);
  return buffer;
}

// ---- mix68 -----------------------------------------------------------------------

namespace {

// Applies op to n frames in blocks of four, then the 0 to 3 left.
template <typename Op>
inline void each_frame(uint32_t *dst, const uint32_t *src, int n, Op op) {
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    // All four frames are read before the first is written, and dst may be the same buffer as src.
    uint32_t a = src[i], b = src[i + 1], c = src[i + 2], d = src[i + 3];
    dst[i] = op(a);
    dst[i + 1] = op(b);
    dst[i + 2] = op(c);
    dst[i + 3] = op(d);
  }
  for (; i < n; ++i) dst[i] = op(src[i]);
}

// The cast to 16 bits extends the sign: a half of 0xFFFF becomes -1.
inline int32_t low_half(uint32_t v) { return int16_t(v & 0xFFFF); }
inline int32_t high_half(uint32_t v) { return int16_t(v >> 16); }

}  // namespace

// sign is XORed into each frame; 0x80008000 flips the top bit of both halves, which turns signed
// samples into unsigned ones or back.
void mix68_copy(uint32_t *dst, const uint32_t *src, int n, uint32_t sign) {
  if (!sign && dst == src) return;
  each_frame(dst, src, n, [sign](uint32_t v) { return v ^ sign; });
}

void mix68_swap(uint32_t *dst, const uint32_t *src, int n, uint32_t sign) {
  each_frame(dst, src, n, [sign](uint32_t v) { return ((v >> 16) | (v << 16)) ^ sign; });
}

// Each frame yields two floats, low half first, so dst needs room for 2 * n. With factor 1 a half
// of 0x4000 becomes 0.5 and 0x8000 becomes -1.
void mix68_to_float(float *dst, const uint32_t *src, int n, uint32_t sign, float factor) {
  const float k = factor / 32768.0f;
  for (int i = 0; i < n; ++i) {
    uint32_t v = src[i] ^ sign;
    dst[2 * i] = k * float(low_half(v));
    dst[2 * i + 1] = k * float(high_half(v));
  }
}

void mix68_dup_mono(uint32_t *dst, const uint32_t *src, int n, uint32_t sign) {
  // The multiplication copies the low half into both: 0x1234 becomes 0x12341234.
  each_frame(dst, src, n, [sign](uint32_t v) { return ((v & 0xFFFF) * 0x10001u) ^ sign; });
}

void mix68_dup_right(uint32_t *dst, const uint32_t *src, int n, uint32_t sign) {
  each_frame(dst, src, n, [sign](uint32_t v) { return ((v >> 16) * 0x10001u) ^ sign; });
}

void mix68_blend(uint32_t *dst, const uint32_t *src, int n, int factor, uint32_t sign_in,
                 uint32_t sign_out) {
  // The weights f and g add up to 0x10000, and the clamp keeps the sums below inside 32 bits.
  // Factor 0 keeps the halves, 0x10000 swaps them and 0x8000 averages them.
  const int32_t f = factor < 0 ? 0 : factor > 0x10000 ? 0x10000 : factor, g = 0x10000 - f;
  each_frame(dst, src, n, [=](uint32_t v) {
    v ^= sign_in;
    int32_t l = low_half(v), r = high_half(v);
    uint32_t lo = uint32_t(l * g + r * f) >> 16;
    // The sum's whole part is already in its upper 16 bits, so the high half needs only a mask,
    // not a shift. With f = 0x4000, l = 1000 and r = 0, the low half becomes 750 and the high half
    // 250.
    uint32_t hi = uint32_t(r * g + l * f) & 0xFFFF0000u;
    return (hi | lo) ^ sign_out;
  });
}

void mix68_fill(uint32_t *dst, int n, uint32_t value) {
  each_frame(dst, dst, n, [value](uint32_t) { return value; });
}

void mix68_mult_lr(uint32_t *dst, const uint32_t *src, int n, int left, int right,
                   uint32_t sign_in, uint32_t sign_out) {
  // A gain of 0x10000 is 1, so nothing is scaled and the two sign masks merge into one XOR.
  if (left == 0x10000 && right == 0x10000) {
    mix68_copy(dst, src, n, sign_in ^ sign_out);
  } else if (!left && !right) {
    // Zero gain gives samples of 0, which after the output mask are sign_out itself.
    mix68_fill(dst, n, sign_out);
  } else {
    each_frame(dst, src, n, [=](uint32_t v) {
      v ^= sign_in;
      // The 64-bit product leaves room for gains above 1, but the result is cut to 16 bits, not
      // clamped: 20000 at gain 0x20000 wraps to -25536, while 1000 at 0x8000 gives 500.
      uint32_t lo = uint32_t(int64_t(low_half(v)) * left) >> 16;
      uint32_t hi = uint32_t(int64_t(high_half(v)) * right) & 0xFFFF0000u;
      return (hi | lo) ^ sign_out;
    });
  }
}
