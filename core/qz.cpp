// Loading, rendering, file intake and the services engines use.
#include "qz.h"
#include "channels.h"
#include "archive/archive.h"
#include "archive/lzhbridge.h"
#include "bytes.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

// Takes a song from a path to rendered samples. Intake makes the path absolute, tries it as an
// archive, otherwise identifies it by its first four bytes and its path, and files the result in
// the playlist. Loading reads an entry by id into one global buffer, unpacks it, then prepares and
// starts an engine on it; a filled buffer blocks further loads until qz_unload. Commands wait in a
// single slot until the next render call, which runs them before it produces samples.
int32_t qz_vgm_loop = 0;
int32_t qz_normalize = 0;
int32_t qz_normalize_seconds = 0;
int16_t qz_peak_min = 0, qz_peak_max = 0;

// Non-null means an entry's bytes are held; qz_load_and_start tests this.
uint8_t *qz_buffer = nullptr;
uint64_t qz_buffer_length = 0;
qz_file *qz_current_file = nullptr;

// Zero means that no command is waiting.
static int32_t qz_pending_command = 0;
static int32_t qz_pending_param = 0;

// ---- start-up ---------------------------------------------------------------

void qz_init() {
  printf("Sondravellumix %s: console, arcade and computer music player\n", "0.1");
  printf("Plays by emulating the sound chips and processors of the original machines.\n");
  printf("Thanks to everyone who documented these machines and preserved their music.\n");
  qz_peak_min = qz_peak_max = 0;
  qz_normalize = 0;
  qz_normalize_seconds = 0;
  qz_vgm_loop = 0;
  engine_rate = -1;  // the first prepared row announces its rate to the front end
  channel_enable_all();
  list_init();
}

// ---- reading files ----------------------------------------------------------

// Unpacked length of an open gzip stream (the plain length of an uncompressed file).
static uint64_t gz_stream_length(gzFile gz) {
  static unsigned char scratch[65536];
  uint64_t total = 0;
  gzrewind(gz);
  for (;;) {
    int n = gzread(gz, scratch, sizeof(scratch));
    if (n <= 0) break;
    total += uint64_t(n);
    // Stops once past the limit, so for an oversized stream the result is only a number above
    // QZ_MAX_BLOCK, not its real length.
    if (total > QZ_MAX_BLOCK || gzeof(gz)) break;
  }
  // The caller reads the data through the same handle next, so it has to be back at the start.
  gzrewind(gz);
  return total;
}

static bool is_regular_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

static uint64_t plain_file_size(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// A file can start with the gzip magic 1F 8B without holding a gzip stream (an LHA level-0
// header whose checksum byte happens to be 8B, for one): the gzip reader then gives nothing,
// and such a file is read as it stands.
static int32_t read_plain_file(const char *path, uint8_t **out, uint64_t *out_len) {
  uint64_t len = plain_file_size(path);
  if (len == 0 || len > QZ_MAX_BLOCK) return 0;
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  uint8_t *buf = static_cast<uint8_t *>(malloc(len));
  bool ok = buf && fread(buf, 1, len, f) == len;
  fclose(f);
  if (!ok) { free(buf); return 0; }
  *out = buf;
  *out_len = len;
  return 1;
}

// Reads a whole file through the gzip reader. 1 on success.
static int32_t read_gz_file(const char *path, uint8_t **out, uint64_t *out_len) {
  if (!is_regular_file(path)) return 0;
  gzFile gz = gzopen(path, "rb");
  if (!gz) return 0;
  uint64_t len = gz_stream_length(gz);
  // An empty file does not come this way: its plain size is 0 too, and it ends as a successful
  // read of length 0 in a one-byte block.
  if (len == 0 && plain_file_size(path) > 0) {
    gzclose(gz);
    return read_plain_file(path, out, out_len);
  }
  if (len > QZ_MAX_BLOCK) {
    qz_warning("File is larger than the 256 MiB limit; not loaded.");
    gzclose(gz);
    return 0;
  }
  uint8_t *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (!buf) { gzclose(gz); return 0; }
  uint64_t got = 0;
  while (got < len) {
    uint64_t want = len - got;
    // gzread returns its count as an int, so each request is kept to 2^30 bytes, which an int can
    // hold.
    if (want > (1u << 30)) want = 1u << 30;
    int n = gzread(gz, buf + got, unsigned(want));
    if (n <= 0) break;
    got += uint64_t(n);
  }
  gzclose(gz);
  // The length was measured in an earlier pass; a second pass that yields fewer bytes counts as a
  // failed read.
  if (got != len) { free(buf); return 0; }
  *out = buf;
  *out_len = len;
  return 1;
}

// A relative path joined to the working folder; links are not resolved.
static std::string absolute_path(const char *path) {
  if (path[0] == '/') return path;
  std::string cwd;
  std::string buf(4096, '\0');
  while (!getcwd(&buf[0], buf.size())) {
    // ERANGE means the buffer is too short for the folder name, so it is doubled and tried again.
    // On other errors the path stays relative.
    if (errno != ERANGE) return path;
    buf.resize(buf.size() * 2);
  }
  cwd = buf.c_str();
  // The root folder already ends in a slash: "/" and "a.mod" give "/a.mod", while "/music" gives
  // "/music/a.mod".
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// ---- archives in the playlist -----------------------------------------------

using lister_fn = int32_t (*)(const char *, archive_member **);
static const struct { lister_fn list; uint32_t type; } archive_kinds[] = {
  {urarlib_list_members, ENGINE_RAR},
  {zip_list_members, ENGINE_ZIP},
  {cabby_list_members, ENGINE_CAB},
  {sevenzip_list_members, ENGINE_7Z},
};

static int32_t extract_member(uint32_t kind, const char *archive, const char *name,
                              uint8_t **buf, uint64_t *len) {
  switch (kind) {
    case ENGINE_RAR: return urarlib_get(buf, len, name, archive, nullptr);
    case ENGINE_CAB: return cabby_get(buf, len, name, archive);
    case ENGINE_7Z: *len = 0; return sevenzip_get(buf, len, name, archive);
    default: return zip_get(buf, len, name, archive);
  }
}

// -1: not an archive; 0: an archive with nothing playable (or no ids left); 1: added.
static int32_t probe_archive(qz_file *archive) {
  archive_member *head = nullptr;
  uint32_t kind = 0;
  for (const auto &k : archive_kinds) {
    head = nullptr;
    if (k.list(archive->path, &head) > 0) { kind = k.type; break; }
    archive_free_members(head);
    head = nullptr;
  }
  if (!kind) return -1;

  archive->is_container = 1;
  archive->type = kind;
  archive->count = 0;
  // Drawn before any member's id, since list_remove looks for members only above their archive's
  // id.
  archive->id = list_get_next_id();
  if (archive->id == 0) {
    printf("Playlist is full.\n");
    archive_free_members(head);
    qz_free_file(archive);
    return 0;
  }
  bool full = false;
  for (archive_member *m = head; m; m = m->next) {
    // Only the name is known at this point, so the signature is passed as 0. Once full is set, the
    // remaining members are skipped.
    if (full || !m->name || !engine_detect(0, m->name, 0)) continue;
    if (list_ids_left() == 0) {
      printf("Playlist is full.\n");
      full = true;
      continue;
    }
    qz_file *member = qz_new_file(m->name);
    if (!member) { full = true; continue; }
    decode_file_contents(member);
    if (!member->contents) { qz_free_file(member); full = true; continue; }
    member->parent = archive;
    member->id = list_get_next_id();
    // The archive is filed when its first member is ready. Its row thus comes before the rows that
    // name it as parent, and an archive without playable members never gets one.
    if (archive->count == 0) list_add(archive);
    archive->count++;
    list_add(member);
  }
  archive_free_members(head);
  if (archive->count == 0) {
    qz_free_file(archive);
    return 0;
  }
  return 1;
}

// ---- file intake ------------------------------------------------------------

int32_t qz_add_file(const char *path_in) {
  if (!path_in || !*path_in) return 0;
  std::string path = absolute_path(path_in);
  // Compares path text only, so one file reached through two different links counts as two
  // entries.
  if (list_find_by_name(path.c_str())) {
    printf("File is already open!\n");
    return 0;
  }
  if (!is_regular_file(path.c_str())) return 0;
  if (list_ids_left() == 0) {
    printf("Playlist is full.\n");
    return 0;
  }
  qz_file *file = qz_new_file(path.c_str());
  if (!file) return 0;

  int32_t archive = probe_archive(file);
  if (archive >= 0) return archive;

  gzFile gz = gzopen(file->path, "rb");
  if (!gz) { qz_free_file(file); return 0; }
  unsigned char head[4];
  // Reading through gzip gives the first bytes of the unpacked data, so a gzipped song is
  // recognised by its own signature.
  int n = gzread(gz, head, 4);
  gzclose(gz);
  if (n <= 0) {
    // Not a gzip stream after all: look at the bytes as they stand.
    FILE *f = fopen(file->path, "rb");
    n = f ? int(fread(head, 1, 4, f)) : 0;
    if (f) fclose(f);
  }
  if (n < 4) { qz_free_file(file); return 0; }
  uint32_t signature = bytes_be32(head);
  if (!engine_detect(signature, file->path, 0)) { qz_free_file(file); return 0; }
  decode_file_contents(file);
  if (!file->contents) { qz_free_file(file); return 0; }
  file->id = list_get_next_id();
  file->is_container = 0;
  list_add(file);
  return 1;
}

// ---- loading ----------------------------------------------------------------

// LH5 then gzip, in memory. 1 on success, -1 when an unpacker failed.
static int32_t unpack_in_memory(uint8_t **buf, uint64_t *len) {
  // LH5 goes first, so gzip data inside an LH5 file is opened as well. On failure the block stays
  // with the caller to release.
  if (is_lzh_packed(*buf, *len) && lzh_decompress(buf, len) != 1) return -1;
  if (is_gzip_packed(*buf, *len) && gzip_decompress(buf, len) != 1) return -1;
  return 1;
}

int32_t qz_prep_current(qz_file *file) {
  // Detection is repeated on the unpacked bytes, because intake saw only four bytes of a file, or
  // just the name of an archive member.
  engine_detect(bytes_signature(qz_buffer, qz_buffer_length), file->path, 1);
  if (engine_prep(file, qz_buffer) != 1) return 0;
  qz_pending_command = COMMAND_RESTART;
  return 1;
}

static void forget_buffer() {
  free(qz_buffer);
  qz_buffer = nullptr;
  qz_buffer_length = 0;
}

int32_t qz_load_and_start(int32_t id) {
  if (qz_buffer) return 0;
  qz_file *file = list_get_by_id(id);
  if (!file) return 0;
  // Set before the engine is prepared, because qz_load_companion resolves names against this
  // entry.
  qz_current_file = file;
  if (file->is_container) return 0;

  uint8_t *buf = nullptr;
  uint64_t len = 0;
  if (file->parent) {
    if (extract_member(file->parent->type, file->parent->path, file->path, &buf, &len) != 1) return 0;
  } else if (read_gz_file(file->path, &buf, &len) != 1) {
    return 0;
  }
  // Stored in the globals before unpacking, so that after a return of -1 qz_unload can still
  // release the bytes.
  qz_buffer = buf;
  qz_buffer_length = len;
  if (unpack_in_memory(&qz_buffer, &qz_buffer_length) != 1) return -1;

  if (qz_prep_current(file) == 1 && engine_start(qz_buffer, uint32_t(qz_buffer_length)) == 1) return 1;
  forget_buffer();
  return 0;
}

void qz_unload() {
  // The engine was started on qz_buffer, so it is stopped before that memory goes.
  engine_stop();
  forget_buffer();
  qz_current_file = nullptr;
}

// ---- rendering --------------------------------------------------------------

static void peak_update(const int16_t *buf, uint32_t samples) {
  for (uint32_t i = 0; i < samples; i++) {
    if (buf[i] < qz_peak_min) qz_peak_min = buf[i];
    if (buf[i] > qz_peak_max) qz_peak_max = buf[i];
  }
}

// Plays ahead to find the peak, using the caller's buffer as scratch. It works in whole blocks:
// 1000 wanted frames in blocks of 300 take four passes, 1200 frames. The restart then returns the
// song to its beginning.
static void normalize_prescan(int16_t *buffer, uint32_t frames) {
  qz_peak_min = qz_peak_max = 0;
  uint64_t wanted = uint64_t(qz_normalize_seconds) * QZ_RATE, done = 0;
  while (done < wanted) {
    if (engine_gen(buffer, frames) == 0) break;
    peak_update(buffer, frames * 2);
    done += frames;
  }
  engine_command(COMMAND_RESTART, 0);
}

int32_t qz_render(int16_t *buffer, uint32_t frames) {
  if (qz_pending_command) {
    engine_command(qz_pending_command, qz_pending_param);
    if (qz_normalize) normalize_prescan(buffer, frames);
    qz_pending_command = 0;
  }
  // Cleared after the prescan, so an end of song reached while playing ahead is not reported to
  // the caller.
  song_finished = 0;
  if (engine_gen(buffer, frames) != 1) {
    // Four bytes a frame: two sides of 16 bits each.
    memset(buffer, 0, size_t(frames) * 4);
    return song_finished;
  }
  if (qz_normalize) {
    // This block is counted before it is scaled, so no sample exceeds the peak and results stay
    // within 32000 either way. With a peak of 16000, a sample of 8000 becomes 16000.
    peak_update(buffer, frames * 2);
    // Negated as int, since 32768 does not fit in 16 bits.
    int peak = qz_peak_max > -int(qz_peak_min) ? qz_peak_max : -int(qz_peak_min);
    if (peak) {
      for (uint32_t i = 0; i < frames * 2; i++) buffer[i] = int16_t(int(buffer[i] * 32000.0 / peak));
    }
  }
  return song_finished;
}

void qz_set_command(int32_t cmd, int32_t param) {
  // There is one slot, so a second command set before the next render replaces the first.
  qz_pending_command = cmd;
  qz_pending_param = param;
}

int32_t qz_ask_engine(int32_t cmd) {
  if (cmd < COMMAND_HAS_PREV || cmd > COMMAND_GET_MAX) return 0;
  // Queries go straight to the engine and leave the pending command alone.
  return engine_command(cmd, 0);
}

void qz_get_info(engine_info *info) {
  if (engine_fill_info(info)) return;
  memset(info, 0, sizeof(*info));
  engine_info_row(info, 0, "System:", "No file active.");
}

// ---- services for engines -----------------------------------------------------

// A companion's name comes from the file's own tags: it may name a file beside the playing
// one or below its folder, never one outside it.
static bool companion_name_stays_inside(const char *name) {
  if (!*name || name[0] == '/' || name[0] == '\\') return false;
  const char *p = name;
  while (*p) {
    const char *end = p;
    while (*end && *end != '/' && *end != '\\') end++;
    // Only a component that is exactly two dots is refused: "a/../b" fails, while "..a" and "a..b"
    // pass.
    if (end - p == 2 && p[0] == '.' && p[1] == '.') return false;
    p = *end ? end + 1 : end;
  }
  return true;
}

int32_t qz_load_companion(const char *name, uint8_t **buffer, uint64_t *length) {
  if (!qz_current_file || !qz_current_file->path || !name) return 0;
  if (!companion_name_stays_inside(name)) return 0;
  std::string built = qz_current_file->path;
  size_t cut = built.find_last_of("/\\");
  // Keeps the folder with its separator: "songs/x.mod" and "x.smp" give "songs/x.smp". Without a
  // separator the name stands alone, as for a member at the top of its archive.
  built = (cut == std::string::npos) ? std::string() : built.substr(0, cut + 1);
  built += name;

  uint8_t *buf = nullptr;
  uint64_t len = 0;
  if (qz_current_file->parent) {
    const qz_file *archive = qz_current_file->parent;
    if (extract_member(archive->type, archive->path, built.c_str(), &buf, &len) != 1) return 0;
  } else if (read_gz_file(built.c_str(), &buf, &len) != 1) {
    return 0;
  }
  if (unpack_in_memory(&buf, &len) != 1) {
    free(buf);
    return -1;
  }
  *buffer = buf;
  *length = len;
  return 1;
}
