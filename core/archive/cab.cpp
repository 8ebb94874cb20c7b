// CAB archives through libmspack: member lists, and extraction straight into memory
// through a system table whose write side is a memory block.
#include "archive/archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mspack.h>

// Exported by libmspack but missing from its header.
extern "C" struct mspack_system *mspack_default_system;

namespace {

// The address of this object is the handle of the member being written; nothing is
// ever opened for writing.
char cabby_mem_handle_object;
mspack_file *const cabby_mem_handle = reinterpret_cast<mspack_file *>(&cabby_mem_handle_object);

uint8_t *cabby_cursor = nullptr;  // next byte of the member block to fill
uint8_t *cabby_end = nullptr;     // one past the member block

mspack_file *cabby_open(mspack_system *self, const char *filename, int mode) {
  if (mode == MSPACK_SYS_OPEN_WRITE) return cabby_mem_handle;
  (void)self;
  return mspack_default_system->open(mspack_default_system, filename, mode);
}

void cabby_close(mspack_file *file) {
  if (file == cabby_mem_handle) return;
  mspack_default_system->close(file);
}

int cabby_write(mspack_file *file, void *bytes, int count) {
  if (file != cabby_mem_handle) return mspack_default_system->write(file, bytes, count);
  // Never more than the block holds: more is a failure, not an overrun.
  if (count < 0 || !cabby_cursor || count > cabby_end - cabby_cursor) return -1;
  if (count > 0) memcpy(cabby_cursor, bytes, size_t(count));
  cabby_cursor += count;
  return count;
}

int cabby_seek(mspack_file *file, off_t offset, int mode) {
  if (file == cabby_mem_handle) {
    printf("CABBY error: seek on write file\n");
    return 0;
  }
  return mspack_default_system->seek(file, offset, mode);
}

off_t cabby_tell(mspack_file *file) {
  if (file == cabby_mem_handle) {
    printf("CABBY error: tell on write file\n");
    return 0;
  }
  return mspack_default_system->tell(file);
}

}  // namespace

int32_t cabby_list_members(const char *archive, archive_member **head) {
  if (!archive || !head || !mspack_default_system) return 0;
  mscab_decompressor *cabd = mspack_create_cab_decompressor(nullptr);
  if (!cabd) return 0;
  mscabd_cabinet *cab = cabd->open(cabd, archive);
  if (!cab) {
    mspack_destroy_cab_decompressor(cabd);
    return 0;
  }
  int32_t count = 0;
  bool ok = true;
  archive_member **tail = head;
  for (mscabd_file *f = cab->files; f; f = f->next) {
    if (!f->filename || archive_is_macosx(f->filename)) continue;
    if (!archive_append_member(&tail, f->filename, f->length)) {
      ok = false;
      break;
    }
    count++;
  }
  cabd->close(cabd, cab);
  mspack_destroy_cab_decompressor(cabd);
  return archive_list_result(head, ok, count);
}

int32_t cabby_get(uint8_t **buffer, uint64_t *size, const char *member, const char *archive) {
  if (!buffer || !size || !member || !archive || !mspack_default_system) return 0;
  mspack_system sys = *mspack_default_system;
  sys.open = cabby_open;
  sys.close = cabby_close;
  sys.write = cabby_write;
  sys.seek = cabby_seek;
  sys.tell = cabby_tell;

  mscab_decompressor *cabd = mspack_create_cab_decompressor(&sys);
  if (!cabd) return 0;
  mscabd_cabinet *cab = cabd->open(cabd, archive);
  if (!cab) {
    mspack_destroy_cab_decompressor(cabd);
    return 0;
  }
  mscabd_file *file = nullptr;
  for (mscabd_file *f = cab->files; f; f = f->next) {
    if (f->filename && strcasecmp(f->filename, member) == 0) {
      file = f;
      break;
    }
  }
  int32_t result = 0;
  if (file && archive_size_allowed(file->length, "CAB member")) {
    uint8_t *block = static_cast<uint8_t *>(malloc(file->length ? file->length : 1));
    if (block) {
      cabby_cursor = block;
      cabby_end = block + file->length;
      // The output name is handed to our open hook, which gives the memory handle.
      int err = cabd->extract(cabd, file, "/tmp/tmp.cxt");
      bool complete = cabby_cursor == cabby_end;
      cabby_cursor = cabby_end = nullptr;
      if (err == MSPACK_ERR_OK && complete) {
        *buffer = block;
        *size = file->length;
        result = 1;
      } else {
        free(block);
        printf("CAB extract failed!\n");
      }
    }
  }
  cabd->close(cabd, cab);
  mspack_destroy_cab_decompressor(cabd);
  return result;
}
