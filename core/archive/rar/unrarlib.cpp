// The RAR side of the archive list/get contract, on top of Rar_Extractor.
#include "archive/rar/unrarlib.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/rar/Rar_Extractor.h"
#include "archive/rar/rar_unpack.h"

// Walks a RAR archive header by header with Rar_Extractor, either to build a member list or to
// unpack one file into a heap buffer. Each call opens the archive afresh and keeps nothing for the
// next. The open and next calls answer an error, so zero means success, and an exception ends as a
// plain failure.
int32_t urarlib_list_members(const char *archive, archive_member **head) {
  if (!head) return 0;
  *head = nullptr;
  if (!archive) return 0;
  archive_member *first = nullptr, **tail = &first;
  int32_t count = 0;
  bool ok = false;
  try {
    Std_File_Reader in;
    if (!in.open(archive)) {
      Rar_Extractor rar;
      if (!rar.open(in)) {
        rar.set_decode_skipped(false);
        for (;;) {
          rar_error_t e = rar.next();
          if (e == rar_err_end) {
            // Only reaching the end of the archive counts as success; any other stop leaves ok
            // false.
            ok = true;
            break;
          }
          if (e) break;
          if (!rar.info().is_file) continue;
          // The append moves tail on, so the old slot is kept to reach the new member.
          archive_member **slot = tail;
          if (!archive_append_member(&tail, rar.info().name, rar.info().size)) break;
          (*slot)->name_length = (uint16_t)(strlen((*slot)->name) & 0xFFFF);
          count++;
        }
      }
    }
  } catch (...) {
    ok = false;
  }
  *head = first;
  return archive_list_result(head, ok, count);
}

int32_t urarlib_get(uint8_t **buffer, uint64_t *size, const char *name, const char *archive,
                    const char *password) {
  if (!buffer || !size) return 0;
  *buffer = nullptr;
  *size = 0;
  if (!name || !archive || password) return 0;
  uint8_t *out = nullptr;
  uint32_t n = 0;
  bool ok = false;
  try {
    Std_File_Reader in;
    if (!in.open(archive)) {
      Rar_Extractor rar;
      if (!rar.open(in)) {
        for (;;) {
          // The end of the archive stops here too, so a missing name fails like a damaged archive.
          if (rar.next()) break;
          if (!rar.info().is_file || strcmp(rar.info().name, name)) continue;
          n = rar.info().size;
          if (n >= RAR_MEMBER_LIMIT) break;
          // An empty member still gets one byte, so null means only a failed allocation.
          out = (uint8_t *)calloc(n ? n : 1, 1);
          if (!out) break;
          Mem_Writer w(out, (int32_t)n);
          ok = rar.extract(w) == nullptr;
          break;
        }
      }
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    free(out);
    return 0;
  }
  *buffer = out;
  *size = n;
  return 1;
}
