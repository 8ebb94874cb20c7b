// qzarc: archives and packed files as the player's core sees them.
//   qzarc list ARCHIVE          members, one per line: size and name
//   qzarc get ARCHIVE MEMBER    the member's bytes on standard output
//   qzarc unpack FILE           LH5 then gzip unpacking, the result on standard output
//   qzarc check ARCHIVE         every member extracted: "OK name" or "FAIL name"
// Exit status 0 when everything asked for succeeded, 1 otherwise. The readers' own
// messages go to standard error, so standard output holds only the bytes asked for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/archive/archive.h"
#include "core/archive/lzhbridge.h"
#include "core/engine.h"

namespace {

FILE *out = stdout;

// Points standard output at standard error for the readers' messages and keeps the
// real standard output for results.
void separate_output() {
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  if (saved < 0) return;
  FILE *f = fdopen(saved, "wb");
  if (!f) {
    close(saved);
    return;
  }
  dup2(STDERR_FILENO, STDOUT_FILENO);
  out = f;
}

struct kind {
  const char *name;
  uint32_t type;
  int32_t (*list)(const char *, archive_member **);
};

// Probe order of the core.
const kind kinds[] = {
    {"rar", ENGINE_RAR, urarlib_list_members},
    {"zip", ENGINE_ZIP, zip_list_members},
    {"cab", ENGINE_CAB, cabby_list_members},
    {"7z", ENGINE_7Z, sevenzip_list_members},
};

// The first kind whose lister answers; its members in *head. Null when none.
const kind *probe(const char *path, archive_member **head) {
  for (const kind &k : kinds) {
    *head = nullptr;
    if (k.list(path, head) > 0) return &k;
    archive_free_members(*head);
    *head = nullptr;
  }
  return nullptr;
}

int32_t extract(uint32_t type, const char *archive, const char *member, uint8_t **buf, uint64_t *len) {
  switch (type) {
    case ENGINE_RAR: return urarlib_get(buf, len, member, archive, nullptr);
    case ENGINE_CAB: return cabby_get(buf, len, member, archive);
    case ENGINE_7Z: *len = 0; return sevenzip_get(buf, len, member, archive);
    default: return zip_get(buf, len, member, archive);
  }
}

bool write_all(const uint8_t *p, uint64_t n) {
  return fwrite(p, 1, size_t(n), out) == size_t(n) && fflush(out) == 0;
}

int cmd_list(const char *path) {
  archive_member *head = nullptr;
  const kind *k = probe(path, &head);
  if (!k) {
    fprintf(stderr, "qzarc: %s: not an archive that the player reads\n", path);
    return 1;
  }
  for (archive_member *m = head; m; m = m->next) fprintf(out, "%u %s\n", m->size, m->name);
  archive_free_members(head);
  return fflush(out) == 0 ? 0 : 1;
}

int cmd_get(const char *path, const char *member) {
  archive_member *head = nullptr;
  const kind *k = probe(path, &head);
  archive_free_members(head);
  if (!k) {
    fprintf(stderr, "qzarc: %s: not an archive that the player reads\n", path);
    return 1;
  }
  uint8_t *buf = nullptr;
  uint64_t len = 0;
  if (extract(k->type, path, member, &buf, &len) != 1) {
    fprintf(stderr, "qzarc: %s: member %s not extracted\n", path, member);
    return 1;
  }
  bool ok = write_all(buf, len);
  free(buf);
  return ok ? 0 : 1;
}

bool read_file(const char *path, uint8_t **buf, uint64_t *len) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > (256u << 20)) {
      fclose(f);
      fprintf(stderr, "qzarc: %s: larger than the 256 MiB limit\n", path);
      return false;
    }
  }
  bool bad = ferror(f);
  fclose(f);
  if (bad) return false;
  *buf = static_cast<uint8_t *>(malloc(data.empty() ? 1 : data.size()));
  if (!*buf) return false;
  if (!data.empty()) memcpy(*buf, data.data(), data.size());
  *len = data.size();
  return true;
}

int cmd_unpack(const char *path) {
  uint8_t *buf = nullptr;
  uint64_t len = 0;
  if (!read_file(path, &buf, &len)) {
    fprintf(stderr, "qzarc: %s: cannot be read\n", path);
    return 1;
  }
  bool ok = true;
  if (is_lzh_packed(buf, len) && lzh_decompress(&buf, &len) != 1) ok = false;
  if (ok && is_gzip_packed(buf, len) && gzip_decompress(&buf, &len) != 1) ok = false;
  if (!ok) fprintf(stderr, "qzarc: %s: unpacking failed\n", path);
  if (ok) ok = write_all(buf, len);
  free(buf);
  return ok ? 0 : 1;
}

int cmd_check(const char *path) {
  archive_member *head = nullptr;
  const kind *k = probe(path, &head);
  if (!k) {
    fprintf(stderr, "qzarc: %s: not an archive that the player reads\n", path);
    return 1;
  }
  bool all = true;
  for (archive_member *m = head; m; m = m->next) {
    uint8_t *buf = nullptr;
    uint64_t len = 0;
    bool ok = extract(k->type, path, m->name, &buf, &len) == 1 && uint32_t(len) == m->size;
    free(buf);
    fprintf(out, "%s %s\n", ok ? "OK" : "FAIL", m->name);
    if (!ok) all = false;
  }
  archive_free_members(head);
  return fflush(out) == 0 && all ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: qzarc list ARCHIVE\n"
          "       qzarc get ARCHIVE MEMBER\n"
          "       qzarc unpack FILE\n"
          "       qzarc check ARCHIVE\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  separate_output();
  std::string cmd = argv[1];
  if (cmd == "list" && argc == 3) return cmd_list(argv[2]);
  if (cmd == "get" && argc == 4) return cmd_get(argv[2], argv[3]);
  if (cmd == "unpack" && argc == 3) return cmd_unpack(argv[2]);
  if (cmd == "check" && argc == 3) return cmd_check(argv[2]);
  return usage();
}
