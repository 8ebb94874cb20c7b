// zip archives through minizip: member lists and whole-member extraction.
#include "archive/archive.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unzip.h>

namespace {

// Walks the entries of a zip in order, to list them or to find one by name and unpack it. Both
// entry points open and close their own handle, so no position carries over between calls. Both
// read names through current_entry, so a lookup compares the same cut form that a listing shows.
constexpr uLong kNameBuffer = 1024;

// The current entry's name (cut to 1023 characters, always terminated) and sizes.
bool current_entry(unzFile zip, char (&name)[kNameBuffer], unz_file_info *info) {
  // minizip leaves a name that fills the buffer unterminated: give it one byte less.
  if (unzGetCurrentFileInfo(zip, info, name, kNameBuffer - 1, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  // size_filename is the full length, which may exceed what was stored: 5 ends the name at index
  // 5, 2000 at index 1023.
  uLong len = info->size_filename < kNameBuffer - 1 ? info->size_filename : kNameBuffer - 1;
  name[len] = '\0';
  return true;
}

}  // namespace

int32_t zip_list_members(const char *archive, archive_member **head) {
  if (!archive || !head) return 0;
  unzFile zip = unzOpen(archive);
  if (!zip) return 0;
  int32_t count = 0;
  bool ok = unzGoToFirstFile(zip) == UNZ_OK;
  archive_member **tail = head;
  while (ok) {
    char name[kNameBuffer];
    unz_file_info info;
    if (!current_entry(zip, name, &info)) {
      ok = false;
      break;
    }
    if (!archive_is_macosx(name)) {
      if (!archive_append_member(&tail, name, uint32_t(info.uncompressed_size))) {
        ok = false;
        break;
      }
      count++;
    }
    // The end of the list leaves ok true; any other error makes the whole listing a failure.
    int next = unzGoToNextFile(zip);
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    if (next != UNZ_OK) ok = false;
  }
  unzClose(zip);
  return archive_list_result(head, ok, count);
}

int32_t zip_get(uint8_t **buffer, uint64_t *size, const char *member, const char *archive) {
  if (!buffer || !size || !member || !archive) return 0;
  unzFile zip = unzOpen(archive);
  if (!zip) return 0;
  int32_t result = 0;
  uint8_t *block = nullptr;
  unz_file_info info;
  bool found = false;
  if (unzGoToFirstFile(zip) == UNZ_OK) {
    for (;;) {
      char name[kNameBuffer];
      if (!current_entry(zip, name, &info)) break;
      // Case is ignored and the first match wins.
      if (strcasecmp(name, member) == 0) {
        found = true;
        break;
      }
      if (unzGoToNextFile(zip) != UNZ_OK) break;
    }
  }
  if (found && archive_size_allowed(info.uncompressed_size, "zip member") &&
      unzOpenCurrentFile(zip) == UNZ_OK) {
    uint64_t len = info.uncompressed_size;
    // malloc(0) may return null, so an empty member gets one byte.
    block = static_cast<uint8_t *>(malloc(len ? size_t(len) : 1));
    bool good = false;
    // A short count or a negative error code differs from len and fails.
    if (block) good = unzReadCurrentFile(zip, block, unsigned(len)) == int(len);
    // Closing checks the CRC of a member read to its end.
    if (unzCloseCurrentFile(zip) != UNZ_OK) good = false;
    if (good) {
      *buffer = block;
      *size = len;
      // The caller owns the block now; null keeps the free below from releasing it.
      block = nullptr;
      result = 1;
    }
  }
  free(block);
  unzClose(zip);
  return result;
}
