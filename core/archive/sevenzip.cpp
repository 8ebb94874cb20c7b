// 7z archives through libarchive's 7z reader: member lists, and extraction with the
// last archive kept open so that the members of one solid block are decoded once.
#include "archive/archive.h"
#include "base.h"

#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <strings.h>

namespace {

const uint8_t kMagic[4] = {0x37, 0x7A, 0xBC, 0xAF};
constexpr size_t kReadBuffer = 4096;
constexpr size_t kPathMax = 1024;  // remembered path, terminator included

// The archive's open file and the buffer that every read fills. Each open reader has
// its own, so a listing never disturbs the cached reader.
struct sevenzip_stream {
  FILE *file;
  uint8_t buffer[kReadBuffer];
};

la_ssize_t sevenzip_read(archive *, void *data, const void **out) {
  sevenzip_stream *s = static_cast<sevenzip_stream *>(data);
  size_t n = fread(s->buffer, 1, kReadBuffer, s->file);
  *out = s->buffer;
  if (n == 0 && ferror(s->file)) return -1;
  return la_ssize_t(n);
}

la_int64_t sevenzip_seek(archive *, void *data, la_int64_t offset, int whence) {
  sevenzip_stream *s = static_cast<sevenzip_stream *>(data);
  int origin;
  switch (whence) {
    case SEEK_SET: origin = SEEK_SET; break;
    case SEEK_CUR: origin = SEEK_CUR; break;
    case SEEK_END: origin = SEEK_END; break;
    default: return ARCHIVE_FATAL;
  }
  if (fseeko(s->file, off_t(offset), origin) != 0) return ARCHIVE_FATAL;
  off_t at = ftello(s->file);
  return at < 0 ? ARCHIVE_FATAL : la_int64_t(at);
}

la_int64_t sevenzip_skip(archive *, void *data, la_int64_t request) {
  sevenzip_stream *s = static_cast<sevenzip_stream *>(data);
  if (request <= 0 || fseeko(s->file, off_t(request), SEEK_CUR) != 0) return 0;
  return request;
}

// libarchive converts entry names to the current locale's character set; under the C
// locale it cannot express non-ASCII names. Every call into the reader runs with a
// UTF-8 character type on this thread, so names come out as UTF-8 and the user's
// locale is left alone.
class utf8_scope {
 public:
  utf8_scope() : previous_(nullptr) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (utf8) previous_ = uselocale(utf8);
  }
  ~utf8_scope() {
    if (previous_) uselocale(previous_);
  }
  utf8_scope(const utf8_scope &) = delete;
  utf8_scope &operator=(const utf8_scope &) = delete;

 private:
  locale_t previous_;
};

bool has_magic(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  uint8_t head[4];
  size_t n = fread(head, 1, 4, f);
  fclose(f);
  return n == 4 && memcmp(head, kMagic, 4) == 0;
}

struct sevenzip_reader {
  archive *a;
  sevenzip_stream *stream;
};

void close_reader(sevenzip_reader &r) {
  if (r.a) archive_read_free(r.a);
  if (r.stream) {
    if (r.stream->file) fclose(r.stream->file);
    free(r.stream);
  }
  r.a = nullptr;
  r.stream = nullptr;
}

// Opens path as a 7z archive (its magic first); false when it is none.
bool open_reader(const char *path, sevenzip_reader &r) {
  r.a = nullptr;
  r.stream = nullptr;
  if (!has_magic(path)) return false;
  r.stream = static_cast<sevenzip_stream *>(malloc(sizeof(sevenzip_stream)));
  if (!r.stream) return false;
  r.stream->file = fopen(path, "rb");
  if (!r.stream->file) {
    close_reader(r);
    return false;
  }
  r.a = archive_read_new();
  if (!r.a || archive_read_support_format_7zip(r.a) != ARCHIVE_OK ||
      archive_read_set_seek_callback(r.a, sevenzip_seek) != ARCHIVE_OK ||
      archive_read_open2(r.a, r.stream, nullptr, sevenzip_read, sevenzip_skip, nullptr) !=
          ARCHIVE_OK) {
    close_reader(r);
    return false;
  }
  return true;
}

// The next entry: 1 found, 0 end of the archive, -1 damaged.
int next_entry(archive *a, archive_entry **e) {
  int r = archive_read_next_header(a, e);
  if (r == ARCHIVE_EOF) return 0;
  if (r < ARCHIVE_WARN) return -1;
  return 1;
}

// The entry's name as UTF-8, or none when it has none that can be read.
const char *entry_name(archive_entry *e) {
  const char *name = archive_entry_pathname_utf8(e);
  if (!name) name = archive_entry_pathname(e);
  return name;
}

bool entry_is_listed(archive_entry *e, const char *name) {
  return name && archive_entry_filetype(e) != AE_IFDIR && !archive_is_macosx(name);
}

uint64_t entry_size(archive_entry *e) {
  la_int64_t s = archive_entry_size(e);
  return s > 0 ? uint64_t(s) : 0;
}

void report_unreadable_name() { qz_warning("7z: an entry whose name cannot be read was left out."); }

// The extractor's cache: the archive last read from, positioned after that member.
struct {
  char path[kPathMax];
  bool cached;
  sevenzip_reader reader;
} sevenzip_cache = {{0}, false, {nullptr, nullptr}};

void release_cache() {
  close_reader(sevenzip_cache.reader);
  sevenzip_cache.path[0] = '\0';
  sevenzip_cache.cached = false;
}

enum search_result { search_found, search_missing, search_failed };

// Looks for member from the reader's position on and reads it whole. budget counts the
// bytes this request makes the reader decode: entries passed over and the member.
search_result find_and_read(archive *a, const char *member, uint64_t &budget, uint8_t **out,
                            uint64_t *out_size) {
  archive_entry *e;
  for (;;) {
    int n = next_entry(a, &e);
    if (n == 0) return search_missing;
    if (n < 0) return search_failed;
    const char *name = entry_name(e);
    uint64_t size = entry_size(e);
    bool match = name && archive_entry_filetype(e) != AE_IFDIR && strcasecmp(name, member) == 0;
    if (match && !archive_size_allowed(size, "7z member")) return search_failed;
    if (size > budget) {
      archive_limit_warning("7z data decoded for one member");
      return search_failed;
    }
    budget -= size;
    if (!match) continue;
    uint8_t *block = static_cast<uint8_t *>(malloc(size ? size_t(size) : 1));
    if (!block) return search_failed;
    uint64_t got = 0;
    while (got < size) {
      la_ssize_t r = archive_read_data(a, block + got, size_t(size - got));
      if (r <= 0) break;
      got += uint64_t(r);
    }
    // One more read ends the entry, where its checksum is compared.
    uint8_t tail;
    if (got != size || archive_read_data(a, &tail, 1) != 0) {
      free(block);
      return search_failed;
    }
    *out = block;
    *out_size = size;
    return search_found;
  }
}

}  // namespace

int32_t sevenzip_list_members(const char *path, archive_member **head) {
  if (!path || !head) return 0;
  utf8_scope utf8;
  sevenzip_reader r;
  if (!open_reader(path, r)) return 0;
  int32_t count = 0;
  bool ok = true, unreadable = false;
  archive_member **tail = head;
  archive_entry *e;
  for (;;) {
    int n = next_entry(r.a, &e);
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    const char *name = entry_name(e);
    if (!name) unreadable = true;
    if (!entry_is_listed(e, name)) continue;
    if (!archive_append_member(&tail, name, uint32_t(entry_size(e)))) {
      ok = false;
      break;
    }
    count++;
  }
  close_reader(r);
  if (unreadable && ok) report_unreadable_name();
  return archive_list_result(head, ok, count);
}

int32_t sevenzip_get(uint8_t **buffer, uint64_t *size, const char *member, const char *path) {
  if (!buffer || !size || !member || !path) return 0;
  utf8_scope utf8;
  uint64_t budget = QZ_MAX_BLOCK;
  uint8_t *block = nullptr;
  uint64_t block_size = 0;

  if (sevenzip_cache.cached && strcmp(sevenzip_cache.path, path) == 0) {
    // A later member of the archive just read: go on from where the reader stands.
    search_result s = find_and_read(sevenzip_cache.reader.a, member, budget, &block, &block_size);
    if (s == search_found) {
      *buffer = block;
      *size = block_size;
      return 1;
    }
    release_cache();
    if (s == search_failed) return 0;
  } else {
    release_cache();
  }

  sevenzip_reader r;
  if (!open_reader(path, r)) return 0;
  if (find_and_read(r.a, member, budget, &block, &block_size) != search_found) {
    close_reader(r);
    return 0;
  }
  if (strlen(path) < kPathMax) {
    memcpy(sevenzip_cache.path, path, strlen(path) + 1);
    sevenzip_cache.reader = r;
    sevenzip_cache.cached = true;
  } else {
    close_reader(r);  // a path this long is not remembered
  }
  *buffer = block;
  *size = block_size;
  return 1;
}
