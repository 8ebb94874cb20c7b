// Replays saved fuzz inputs without libFuzzer: qzfuzzreplay TARGET FILE...
// An engine or addfile input named NAME.EXT is played as a .EXT file; one without a known
// extension picks its row by its first byte, as under the fuzzer.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/entries.h"

static bool read_all(const char *path, std::vector<uint8_t> &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  out.clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
  fclose(f);
  return true;
}

// ".ext" of the file name when it has one, else "".
static std::string name_ext(const char *path) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  const char *dot = strrchr(name, '.');
  return dot && dot != name && dot[1] ? std::string(dot) : std::string();
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: qzfuzzreplay engine|archive|unpack|addfile FILE...\n");
    return 2;
  }
  std::string target = argv[1];
  if (target != "engine" && target != "archive" && target != "unpack" && target != "addfile") {
    fprintf(stderr, "qzfuzzreplay: unknown target %s\n", argv[1]);
    return 2;
  }
  qzfuzz::init();
  int bad = 0;
  std::vector<uint8_t> data;
  for (int i = 2; i < argc; i++) {
    if (!read_all(argv[i], data)) {
      fprintf(stderr, "qzfuzzreplay: cannot read %s\n", argv[i]);
      bad = 1;
      continue;
    }
    std::string ext = name_ext(argv[i]);
    const char *e = ext.empty() ? nullptr : ext.c_str();
    if (target == "engine") qzfuzz::run_engine(data.data(), data.size(), e);
    else if (target == "archive") qzfuzz::run_archive(data.data(), data.size());
    else if (target == "unpack") qzfuzz::run_unpack(data.data(), data.size());
    else qzfuzz::run_addfile(data.data(), data.size(), e);
  }
  return bad;
}
