// Memory and null streams, the generic stream calls and the URL mapping.
#include "eng_sc68/file/stream68.h"

#include <cstdio>
#include <cstring>

#include "eng_sc68/file/support68.h"

// ---- generic calls -------------------------------------------------------------------

const char *stream68_name(stream68 *s) { return s && s->name ? s->name(s) : nullptr; }
// The generic calls accept a null stream or a record whose operation is missing and answer -1, so
// a caller has one failure value to test.
int stream68_open(stream68 *s) { return s && s->open ? s->open(s) : -1; }
int stream68_close(stream68 *s) { return s && s->close ? s->close(s) : -1; }
int stream68_read(stream68 *s, void *buffer, int n) {
  return s && s->read ? s->read(s, buffer, n) : -1;
}
int stream68_write(stream68 *s, const void *buffer, int n) {
  return s && s->write ? s->write(s, const_cast<void *>(buffer), n) : -1;
}
int stream68_length(stream68 *s) { return s && s->length ? s->length(s) : -1; }
int stream68_tell(stream68 *s) { return s && s->tell ? s->tell(s) : -1; }

// The stream is closed first, then freed. A destroy operation's result replaces that of close, so
// the -1 from closing a stream that was never opened does not show. A null stream counts as
// destroyed and gives 0.
int stream68_destroy(stream68 *s) {
  if (!s) return 0;
  int r = -1;
  if (s->close) r = s->close(s);
  if (s->destroy) r = s->destroy(s);
  return r;
}

// The offset must not be 0, since 0 would go to the backward operation; both callers return before
// that. The new position is worked out from the old one and not asked for again.
static int seek_by(stream68 *s, int position, int offset) {
  stream68_seek_fn fn = offset > 0 ? s->seek_forward : s->seek_backward;
  if (!fn || fn(s, offset)) return -1;
  return position + offset;
}

int stream68_seek(stream68 *s, int offset) {
  int pos = stream68_tell(s);
  if (pos < 0) return -1;
  if (!offset) return pos;
  return seek_by(s, pos, offset);
}

// An absolute position becomes a relative move: from 10 to 4 is a backward seek by -6.
int stream68_seek_to(stream68 *s, int position) {
  int pos = stream68_tell(s);
  if (pos < 0) return -1;
  if (pos == position) return pos;
  return seek_by(s, pos, position - pos);
}

// Reading byte by byte leaves the stream just after the newline, which is kept in the buffer. At
// most n - 1 bytes are stored so the zero byte fits; 0 means the stream's end, or n was 1. After
// -1 the text has no zero byte.
int stream68_gets(stream68 *s, char *buffer, int n) {
  if (!buffer || n <= 0) return -1;
  int i = 0;
  while (i < n - 1) {
    char c;
    int r = stream68_read(s, &c, 1);
    if (r < 0) return -1;
    if (r == 0) break;
    buffer[i++] = c;
    if (c == '\n') break;
  }
  buffer[i] = 0;
  return i;
}

int stream68_puts(stream68 *s, const char *text) {
  if (!text) return 0;
  for (; *text; ++text)
    if (stream68_write(s, text, 1) != 1) return -1;
  return 0;
}

// The unsigned byte keeps 0xFF as 255, distinct from the -1 that stands for end or failure.
int stream68_getc(stream68 *s) {
  uint8_t c;
  return stream68_read(s, &c, 1) == 1 ? c : -1;
}

int stream68_putc(stream68 *s, int byte) {
  uint8_t c = uint8_t(byte);
  return stream68_write(s, &c, 1) == 1 ? 0 : -1;
}

// ---- memory streams -----------------------------------------------------------------

namespace {

// The operations must stay the first member: mem() casts the stream68 pointer straight to this
// record, and both must have the same address.
struct MemStream {
  stream68 ops;
  uint8_t *buffer;
  int size, pos;
  // mode is what the creator allowed; open_mode is its copy while the stream is open and 0 when
  // closed, which is what the other operations test.
  int mode, open_mode;
  char name[64];
};

MemStream *mem(stream68 *s) { return reinterpret_cast<MemStream *>(s); }

const char *mem_name(stream68 *s) { return mem(s)->name; }

// A stream made with mode 0 cannot be opened, because its open_mode would be the same as closed.
// Opening twice fails, while opening after a close starts again at position 0.
int mem_open(stream68 *s) {
  MemStream *m = mem(s);
  if (!m->mode || m->open_mode) return -1;
  m->open_mode = m->mode;
  m->pos = 0;
  return 0;
}

int mem_close(stream68 *s) {
  MemStream *m = mem(s);
  if (!m->open_mode) return -1;
  m->open_mode = 0;
  return 0;
}

// Reads and writes stop at the buffer's end and return the short count; a write does not enlarge
// the buffer. With 10 bytes and position 8, a request for 5 moves 2 and the next one returns 0.
int mem_transfer(MemStream *m, void *buffer, int n, bool writing) {
  if (!(m->open_mode & (writing ? kStream68Write : kStream68Read)) || n < 0) return -1;
  if (!n) return 0;
  int left = m->size - m->pos;
  if (n > left) n = left;
  if (n <= 0) {
    m->pos = m->size;
    return n;
  }
  if (writing)
    std::memcpy(m->buffer + m->pos, buffer, size_t(n));
  else
    std::memcpy(buffer, m->buffer + m->pos, size_t(n));
  m->pos += n;
  return n;
}

int mem_read(stream68 *s, void *buffer, int n) { return mem_transfer(mem(s), buffer, n, false); }
int mem_write(stream68 *s, void *buffer, int n) { return mem_transfer(mem(s), buffer, n, true); }
int mem_length(stream68 *s) { return mem(s)->open_mode ? mem(s)->size : -1; }
int mem_tell(stream68 *s) { return mem(s)->open_mode ? mem(s)->pos : -1; }

int mem_seek(stream68 *s, int offset) {
  MemStream *m = mem(s);
  // The sum is made in 64 bits so that a large offset cannot overflow before the range check.
  // Moving exactly to the end is allowed.
  int64_t to = int64_t(m->pos) + offset;
  if (!m->open_mode || to < 0 || to > m->size) return -1;
  m->pos = int(to);
  return 0;
}

// Each kind is a single heap68 block, so one free is enough. The buffer of a memory stream stays
// with its owner.
int any_destroy(stream68 *s) { return heap68_free(s); }

// ---- null streams -------------------------------------------------------------------

struct NullStream {
  stream68 ops;
  int length, pos;
  int is_open;
  char name[1];  // "null://" + the name, allocated with the record
};

NullStream *nul(stream68 *s) { return reinterpret_cast<NullStream *>(s); }

const char *null_name(stream68 *s) { return nul(s)->name; }

int null_open(stream68 *s) {
  NullStream *m = nul(s);
  if (m->is_open) return -1;
  m->is_open = 1;
  m->pos = m->length = 0;
  return 0;
}

int null_close(stream68 *s) {
  NullStream *m = nul(s);
  if (!m->is_open) return -1;
  m->is_open = 0;
  return 0;
}

// Serves as both read and write: the buffer is not touched, so a read leaves the caller's bytes as
// they were yet reports n. The length is the furthest position reached: after 10 bytes, a move
// back to 4 and 3 more, the position is 7 and the length still 10.
int null_rw(stream68 *s, void *, int n) {
  NullStream *m = nul(s);
  if (!m->is_open || n < 0) return -1;
  int64_t to = int64_t(m->pos) + n;
  if (to > 0x7FFFFFFF) return -1;
  m->pos = int(to);
  if (m->pos > m->length) m->length = m->pos;
  return n;
}

// Unlike the memory stream's length, this one also answers after closing, so a count can be
// fetched then; the next open resets it.
int null_length(stream68 *s) { return nul(s)->length; }
int null_tell(stream68 *s) { return nul(s)->is_open ? nul(s)->pos : -1; }

// Moving past the length is allowed; the length follows only at the next transfer.
int null_seek(stream68 *s, int offset) {
  NullStream *m = nul(s);
  int64_t to = int64_t(m->pos) + offset;
  if (to < 0 || to > 0x7FFFFFFF) return -1;
  m->pos = int(to);
  return 0;
}

}  // namespace

// The buffer is used in place, so it must outlive the stream. A null buffer is accepted only with
// size 0. The stream comes back closed and must be opened before use.
stream68 *stream68_mem_create(const void *buffer, int size, int mode) {
  if (size < 0 || (!buffer && size)) return nullptr;
  MemStream *m = static_cast<MemStream *>(heap68_calloc(sizeof(MemStream)));
  if (!m) return nullptr;
  // One seek function fills both directions, since it accepts offsets of either sign.
  m->ops = {mem_name, mem_open, mem_close, mem_read, mem_write,
            mem_length, mem_tell, mem_seek, mem_seek, any_destroy};
  m->buffer = static_cast<uint8_t *>(const_cast<void *>(buffer));
  m->size = size;
  m->mode = mode & 3;
  snprintf(m->name, sizeof m->name, "mem://%p:%p", buffer,
           static_cast<const void *>(static_cast<const uint8_t *>(buffer) + size));
  return &m->ops;
}

stream68 *stream68_null_create(const char *name) {
  if (!name) name = "default";
  size_t n = std::strlen(name);
  NullStream *m = static_cast<NullStream *>(heap68_calloc(sizeof(NullStream) + 7 + n));
  if (!m) return nullptr;
  m->ops = {null_name, null_open, null_close, null_rw, null_rw,
            null_length, null_tell, null_seek, null_seek, any_destroy};
  std::memcpy(m->name, "null://", 7);
  std::memcpy(m->name + 7, name, n + 1);
  return &m->ops;
}

// The system reads no files, standard streams, network or resources.
stream68 *stream68_file_create(const char *, int) { return nullptr; }
stream68 *stream68_stdio_create(const char *, int) { return nullptr; }
stream68 *stream68_net_create(const char *, int) { return nullptr; }
stream68 *rsc68_stream_create(const char *, int, stream68_info *) { return nullptr; }

// ---- URLs ----------------------------------------------------------------------------

namespace {

// Length of the protocol run (letters and digits followed by "://"), 0 when none.
int protocol_run(const char *url) {
  int n = 0;
  while ((url[n] >= 'a' && url[n] <= 'z') || (url[n] >= 'A' && url[n] <= 'Z') ||
         (url[n] >= '0' && url[n] <= '9'))
    ++n;
  return std::strncmp(url + n, "://", 3) ? 0 : n;
}

// The name must be given in capitals, because only the URL's letters are raised before comparing.
bool protocol_is(const char *url, int run, const char *name) {
  int n = int(std::strlen(name));
  if (run != n) return false;
  for (int i = 0; i < n; ++i)
    if (str68_toupper(uint8_t(url[i])) != name[i]) return false;
  return true;
}

}  // namespace

stream68 *stream68_url(const char *url, int mode) {
  if (!url) return nullptr;
  msg68_debug("Create URL stream [%s] %c\n", url, (mode & kStream68Read) ? 'R' : 'W');
  int run = protocol_run(url);
  bool file_like = run == 0 || run >= 16 || protocol_is(url, run, "FILE") ||
                   protocol_is(url, run, "LOCAL");
  if (run == 1) file_like = true;
  if (!file_like) {
    if (protocol_is(url, run, "RSC68") || protocol_is(url, run, "SC68")) return nullptr;
    if (protocol_is(url, run, "NULL")) return stream68_null_create(url);
    if (protocol_is(url, run, "STDIN"))
      return (mode & kStream68Read) ? stream68_stdio_create(url, mode) : nullptr;
    if (protocol_is(url, run, "STDOUT") || protocol_is(url, run, "STDERR"))
      return (mode & kStream68Read) ? nullptr : stream68_stdio_create(url, mode);
    // When the network factory makes no stream, control falls through to the file and standard
    // stream factories.
    if (stream68 *s = stream68_net_create(url, mode)) return s;
  }
  if (stream68 *s = stream68_file_create(url, mode)) return s;
  return stream68_stdio_create(url, mode);
}

// An empty field keeps -1: ":3::90" gives track 3, loop -1 and time 90. Whatever follows the third
// field is skipped up to the next '/' or the end. Text that does not start with ':' is returned
// unchanged with kind 5.
const char *rsc68_track_suffix(stream68_info *info, const char *text) {
  if (info) info->kind = 5;
  if (!text || *text != ':') return text;
  int numbers[3] = {-1, -1, -1};
  int taken = 0;
  while (taken < 3 && *text == ':') {
    ++text;
    if (*text >= '0' && *text <= '9') {
      int64_t v = 0;
      while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text++ - '0');
        // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
        // the number is.
        if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
      }
      numbers[taken] = int(v);
    }
    ++taken;
  }
  while (*text && *text != '/') ++text;
  if (info) {
    info->kind = 4;
    info->track = numbers[0];
    info->loop = numbers[1];
    info->time = numbers[2];
  }
  return text;
}

stream68 *stream68_create_url(const char *url, int mode, stream68_info *info) {
  if (!url) return nullptr;
  msg68_debug("URL create stream:[%s]\n", url);
  if (info) info->kind = 5;
  int run = protocol_run(url);
  if (protocol_is(url, run, "RSC68")) return rsc68_stream_create(url, mode, info);
  char *copy = nullptr;
  if (protocol_is(url, run, "SC68")) {
    url += 7;
    const char *slash = std::strrchr(url, '/');
    const char *last = slash ? slash + 1 : url;
    if (*last == ':') {
      rsc68_track_suffix(info, last);
      size_t keep = slash ? size_t(slash - url) : 0;
      copy = static_cast<char *>(heap68_alloc(keep + 1));
      if (!copy) return nullptr;
      std::memcpy(copy, url, keep);
      copy[keep] = 0;
      url = copy;
    }
  }
  stream68 *s = stream68_url(url, mode);
  // Callers receive a stream that is already open, or nullptr; one that fails to open is destroyed
  // here.
  if (s && stream68_open(s)) {
    stream68_destroy(s);
    s = nullptr;
  }
  heap68_free(copy);
  return s;
}
