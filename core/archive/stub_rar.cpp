// RAR reader placeholder: no archive is recognised as RAR yet.
#include "archive/archive.h"

int32_t urarlib_list_members(const char *, archive_member **) { return 0; }
int32_t urarlib_get(uint8_t **, uint64_t *, const char *, const char *, const char *) { return 0; }
