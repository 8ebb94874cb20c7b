// Entry points for the fuzz targets and the corpus replay (see entries.h).
#include "fuzz/entries.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "core/archive/archive.h"
#include "core/archive/lzhbridge.h"
#include "core/engine.h"
#include "core/list.h"
#include "core/qz.h"

namespace qzfuzz {
namespace {

std::string g_dir;          // private scratch folder
std::vector<std::string> g_exts;  // extensions of the engine table, in row order

void collect_exts() {
  g_exts.clear();
  for (int i = 0; engine_table[i].type != 0; i++) {
    if (engine_table[i].ext) g_exts.push_back(engine_table[i].ext);
    if (engine_table[i].ext2) g_exts.push_back(engine_table[i].ext2);
  }
}

bool write_file(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = size == 0 || fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

// Gen calls with the song commands a listener can give between them.
void play_started(int gens) {
  engine_info info;
  engine_fill_info(&info);
  std::vector<int16_t> buf(2 * size_t(QZ_RATE / 50));
  uint32_t frames = engine_frames();
  if (frames > QZ_RATE / 50) frames = QZ_RATE / 50;
  for (int i = 0; i < gens; i++) {
    if (i == gens / 2) {
      engine_command(COMMAND_HAS_NEXT, 0);
      engine_command(COMMAND_NEXT, 0);
      engine_command(COMMAND_PREV, 0);
      // A near song: engines that reach songs by running the program (joypad presses)
      // spend frames per song stepped, which would drown the fuzzer in one input.
      int32_t max = engine_command(COMMAND_GET_MAX, 0);
      engine_command(COMMAND_JUMP, max < 3 ? max : 3);
      engine_command(COMMAND_RESTART, 0);
    }
    song_finished = 0;
    engine_gen(buf.data(), frames);
    if (song_finished) break;
  }
  engine_fill_info(&info);
}

// Removes the scratch folder and what is in it.
void remove_scratch() {
  if (g_dir.empty() || g_dir == "/tmp") return;
  if (DIR *d = opendir(g_dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') unlink((g_dir + "/" + e->d_name).c_str());
    closedir(d);
  }
  rmdir(g_dir.c_str());
}

}  // namespace

void init() {
  static bool done = false;
  if (done) return;
  done = true;
  qz_init();
  collect_exts();
  // Under $TMPDIR when set (scripts/fuzz.sh points it into build/fuzz/work/, since libFuzzer
  // leaves without running exit handlers), else /tmp.
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qzfuzz.XXXXXX";
  const char *tmp = mkdtemp(&tmpl[0]);
  g_dir = tmp ? tmp : "/tmp";
  atexit(remove_scratch);
#ifdef QZ_FUZZ_COMPANIONS
  // Companion files (instrument banks, patch files) lie beside every input, so the
  // engines that need one get past their loading.
  if (DIR *d = opendir(QZ_FUZZ_COMPANIONS)) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string from = std::string(QZ_FUZZ_COMPANIONS) + "/" + e->d_name;
      FILE *f = fopen(from.c_str(), "rb");
      if (!f) continue;
      std::vector<uint8_t> bytes;
      uint8_t chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
      fclose(f);
      write_file(g_dir + "/" + e->d_name, bytes.data(), bytes.size());
    }
    closedir(d);
  }
#endif
}

int gen_calls() {
  static int gens = -1;
  if (gens < 0) {
    const char *e = getenv("QZ_FUZZ_GENS");
    gens = e && *e ? atoi(e) : 16;
    if (gens < 1) gens = 1;
  }
  return gens;
}

size_t pick_ext(const uint8_t *data, size_t size, const char *ext, char *out, size_t out_size) {
  const char *env = getenv("QZ_FUZZ_EXT");
  if ((!ext || !*ext) && env && *env) ext = env;
  if (ext && *ext) {
    snprintf(out, out_size, "%s", ext);
    return 0;
  }
  if (g_exts.empty() || size == 0) {
    snprintf(out, out_size, ".bin");
    return size ? 1 : 0;
  }
  snprintf(out, out_size, "%s", g_exts[data[0] % g_exts.size()].c_str());
  return 1;
}

// QZ_FUZZ_WRAP_PSF=VV (the version byte in hex, e.g. 11 for SSF, 12 for DSF): every engine
// input becomes the program of a well-formed PSF-family file (compressed, with a matching
// CRC), the bytes after a "[TAG]" in the input becoming its tag section. Mutations then reach
// the drivers and chips instead of failing the container's checks.
static bool wrap_psf(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
  static int version = -2;
  if (version == -2) {
    const char *v = getenv("QZ_FUZZ_WRAP_PSF");
    version = v && *v ? int(strtol(v, nullptr, 16) & 0xFF) : -1;
  }
  if (version < 0) return false;
  size_t prog = size;
  for (size_t i = 0; i + 5 <= size; ++i)
    if (memcmp(data + i, "[TAG]", 5) == 0) { prog = i; break; }
  uLongf clen = compressBound(uLong(prog));
  std::vector<uint8_t> comp(clen);
  if (compress2(comp.data(), &clen, data, uLong(prog), 1) != Z_OK) return false;
  uint32_t crc = uint32_t(crc32(0L, comp.data(), uInt(clen)));
  out.assign({'P', 'S', 'F', uint8_t(version)});
  auto le32 = [&out](uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
  };
  le32(0);
  le32(uint32_t(clen));
  le32(crc);
  out.insert(out.end(), comp.begin(), comp.begin() + long(clen));
  out.insert(out.end(), data + prog, data + size);
  return true;
}

void run_engine(const uint8_t *data, size_t size, const char *ext_in) {
  init();
  char ext[32];
  size_t skip = pick_ext(data, size, ext_in, ext, sizeof ext);
  data += skip;
  size -= skip;
  std::string path = g_dir + "/fuzz" + ext;

  // Detection by the extension alone, so the chosen row gets every input.
  if (!engine_detect(0, path.c_str(), 1)) return;
  std::vector<uint8_t> wrapped;
  if (wrap_psf(data, size, wrapped)) {
    data = wrapped.data();
    size = wrapped.size();
  }
  uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!buf) return;
  if (size) memcpy(buf, data, size);
  uint64_t len = size;
  if (is_lzh_packed(buf, len) && lzh_decompress(&buf, &len) != 1) { free(buf); return; }
  if (is_gzip_packed(buf, len) && gzip_decompress(&buf, &len) != 1) { free(buf); return; }

  qz_file *file = qz_new_file(path.c_str());
  if (!file) { free(buf); return; }
  decode_file_contents(file);
  qz_buffer = buf;
  qz_buffer_length = len;
  qz_current_file = file;
  if (engine_prep(file, buf) == 1 && engine_start(buf, uint32_t(len)) == 1) play_started(gen_calls());
  qz_unload();
  qz_free_file(file);
}

void run_archive(const uint8_t *data, size_t size) {
  init();
  std::string path = g_dir + "/archive";
  if (!write_file(path, data, size)) return;
  using lister_fn = int32_t (*)(const char *, archive_member **);
  using getter_fn = int32_t (*)(uint8_t **, uint64_t *, const char *, const char *);
  static const struct { lister_fn list; getter_fn get; } kinds[] = {
    {urarlib_list_members, [](uint8_t **b, uint64_t *l, const char *n, const char *a) {
       return urarlib_get(b, l, n, a, nullptr); }},
    {zip_list_members, zip_get},
    {cabby_list_members, cabby_get},
    {sevenzip_list_members, [](uint8_t **b, uint64_t *l, const char *n, const char *a) {
       *l = 0; return sevenzip_get(b, l, n, a); }},
  };
  for (const auto &k : kinds) {
    archive_member *head = nullptr;
    if (k.list(path.c_str(), &head) > 0) {
      int n = 0;
      for (archive_member *m = head; m && n < 8; m = m->next, n++) {
        if (!m->name) continue;
        uint8_t *buf = nullptr;
        uint64_t len = 0;
        if (k.get(&buf, &len, m->name, path.c_str()) == 1) free(buf);
      }
    }
    archive_free_members(head);
  }
  unlink(path.c_str());
}

void run_unpack(const uint8_t *data, size_t size) {
  init();
  uint8_t *buf = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!buf) return;
  if (size) memcpy(buf, data, size);
  uint64_t len = size;
  if (is_lzh_packed(buf, len)) lzh_decompress(&buf, &len);
  if (is_gzip_packed(buf, len)) gzip_decompress(&buf, &len);
  free(buf);
}

void run_addfile(const uint8_t *data, size_t size, const char *ext_in) {
  init();
  char ext[32];
  size_t skip = pick_ext(data, size, ext_in, ext, sizeof ext);
  data += skip;
  size -= skip;
  std::string path = g_dir + "/fuzz" + ext;
  if (!write_file(path, data, size)) return;
  list_init();
  qz_add_file(path.c_str());
  int played = 0;
  for (int32_t id = 1; id <= list_last_id() && played < 4; id++) {
    if (!list_get_by_id(id) || list_is_container(id)) continue;
    played++;
    if (qz_load_and_start(id) == 1) play_started(gen_calls() / 2 + 1);
    qz_unload();
  }
  list_init();
  unlink(path.c_str());
}

}  // namespace qzfuzz
