// Warnings and Shift-JIS text.
#include "base.h"
#include <cstdio>
#include <cstring>
#include <iconv.h>

// Prints warnings, converts Shift-JIS through iconv, and holds one process-wide flag that the
// conversion itself does not consult.
static int32_t qz_sjis_flag = 0;

void qz_warning(const char *text) { fprintf(stderr, "QZ WARNING: %s\n", text); }

void qz_sjis_to_utf8(const char *src, char *dst, uint32_t size) {
  if (!dst || size == 0) return;
  memset(dst, 0, size);
  iconv_t cd = iconv_open("UTF-8", "SHIFT-JIS");
  if (cd == (iconv_t)-1) {
    printf("Invalid encoding!\n");
    return;
  }
  char *in = const_cast<char *>(src ? src : "");
  size_t in_left = strlen(in);
  char *out = dst;
  size_t out_left = size - 1;
  // Unconvertible input or a full buffer stops iconv early; dst keeps the text converted so far,
  // ended by the zeros set above.
  iconv(cd, &in, &in_left, &out, &out_left);
  iconv_close(cd);
  dst[size - 1] = 0;
}

void qz_set_sjis(int32_t flag) { qz_sjis_flag = flag; }
int32_t qz_get_sjis() { return qz_sjis_flag; }
