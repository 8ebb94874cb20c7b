// Driver-song converters: each builds a KSSX image of header, driver, glue and song.
#include "eng_kss/converters.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "eng_kss/kssfile.h"

namespace {

// A fixed-capacity slot for a driver or a data bank. The buffer keeps its full length and is zero
// beyond the loaded bytes, so the converters can copy fixed lengths from it without looking at
// `size`, which they test only for "loaded or not".
struct Store {
  std::vector<uint8_t> buf;
  uint32_t size = 0;  // 0 = empty
  explicit Store(uint32_t cap) : buf(cap, 0) {}
  uint32_t capacity() const { return uint32_t(buf.size()); }
};

struct State {
  Store mgs{8192}, bgm{8192}, mpk_new{8192}, mpk_old{8192}, opx{16384}, opx_voices{16384};
  Store mbm{32768}, mbk{32824};
  uint32_t mbm_start = 0;  // the player image starts at its ROM header
  int mbm_mode = 2, mbm_setting = 1;
  std::string kit_paths[4];
};
State g;

// Glue routines, each a 256-byte block in the image.
const uint8_t kMgsInit[] = {0x3E, 0x0E, 0xD3, 0x7C, 0x3E, 0x20, 0xD3, 0x7D, 0xCD, 0x10, 0x60, 0x3E, 0x01,
                            0xDD, 0x77, 0x00, 0xDD, 0x77, 0x01, 0xDD, 0x22, 0xF0, 0x7F, 0xAF, 0x32, 0xFE,
                            0xBF, 0x3E, 0x3F, 0x32, 0x00, 0x90, 0x11, 0x00, 0x02, 0x06, 0xFF, 0x60, 0x68,
                            0xCD, 0x16, 0x60, 0x3E, 0x7F, 0xD3, 0x40, 0xAF, 0xD3, 0x41, 0xD3, 0x42, 0xD3,
                            0x43, 0xD3, 0x44, 0xC9};
const uint8_t kMgsPlay[] = {0xCD, 0x1F, 0x60, 0xDD, 0x2A, 0xF0, 0x7F, 0xDD, 0x7E, 0x08, 0xFE, 0x00, 0x20,
                            0x04, 0x3E, 0x01, 0xD3, 0x41, 0xDD, 0x7E, 0x05, 0xD3, 0x42, 0xDD, 0x7E, 0x0A,
                            0xD3, 0x43, 0xDD, 0x7E, 0x0B, 0xD3, 0x44, 0xAF, 0xDD, 0x77, 0x0A, 0xDD, 0x77,
                            0x0B, 0xC9};
const uint8_t kBgmInit[] = {0xCD, 0x20, 0x60, 0x3E, 0x3F, 0x32, 0x10, 0x60, 0x32, 0x11, 0x60, 0x21, 0x07,
                            0x80, 0xED, 0x5B, 0x01, 0x80, 0x3E, 0x00, 0xCD, 0x26, 0x60, 0xAF, 0xCD, 0x38,
                            0x60, 0x3E, 0x7F, 0xD3, 0x40, 0xAF, 0xD3, 0x41, 0xD3, 0x42, 0xC9};
const uint8_t kBgmPlay[] = {0xCD, 0x29, 0x60, 0xCD, 0x32, 0x60, 0xE6, 0x01, 0xAF, 0xD3, 0x41, 0x2B, 0x7D,
                            0xD3, 0x42, 0xC9};
// Bytes 6 and 7 are a placeholder: from_mpk overwrites them with the song's address, low byte
// first. In kMpkNewInit the same pair sits at 14 and 15. Changing the code in front of them means
// changing `at` there.
const uint8_t kMpkOldInit[] = {0x0E, 0x00, 0xCD, 0x10, 0x40, 0x21, 0x00, 0xA0, 0x0E, 0x01, 0xAF, 0xCD, 0x10,
                               0x40, 0x0E, 0x0C, 0xCD, 0x10, 0x40, 0x3E, 0x7F, 0xD3, 0x40, 0xAF, 0xD3, 0x41,
                               0xD3, 0x42, 0xC9};
const uint8_t kMpkOldPlay[] = {0xCD, 0x13, 0x40, 0x0E, 0x0E, 0xAF, 0xCD, 0x10, 0x40, 0xD3, 0x42, 0xC9};
const uint8_t kMpkNewInit[] = {0x0E, 0x00, 0xCD, 0x10, 0x40, 0x3E, 0x01, 0x32, 0x49, 0x5D, 0x32, 0x4A, 0x5D,
                               0x21, 0x00, 0xA0, 0x0E, 0x01, 0xAF, 0xCD, 0x10, 0x40, 0x0E, 0x0C, 0xCD, 0x10,
                               0x40, 0x3E, 0x7F, 0xD3, 0x40, 0xAF, 0xD3, 0x41, 0xD3, 0x42, 0xC9};
const uint8_t kMpkNewPlay[] = {0xCD, 0x13, 0x40, 0x0E, 0x0E, 0xAF, 0xCD, 0x10, 0x40, 0xD3, 0x42, 0xC9};

constexpr uint32_t kHead = 32;  // header and extra header

// An image of header plus `load_size` bytes of memory from `load_adr`.
struct Image {
  std::vector<uint8_t> b;
  uint32_t load;
  // The buffer starts zeroed, so gaps between the pieces put later, and header bytes that
  // KSS_make_header does not write, read as zero.
  Image(uint32_t load_adr, uint32_t load_size, uint32_t init, uint32_t play)
      : b(kHead + load_size, 0), load(load_adr) {
    KSS_make_header(b.data(), load_adr, load_size, init, play);
    b[14] = 16;
  }
  // Copies bytes to Z80 address `adr`, never past the image.
  void put(uint32_t adr, const uint8_t *src, uint32_t n) {
    // Bytes meant for below the load address are dropped whole, not clipped. Otherwise the address
    // maps past the header: with load 0x4000, address 0x6000 lands at 32 + 0x2000 = 8224 in the
    // buffer.
    if (adr < load) return;
    const uint64_t off = uint64_t(kHead) + (adr - load);
    if (off >= b.size()) return;
    if (off + n > b.size()) n = uint32_t(b.size() - off);
    std::memcpy(b.data() + off, src, n);
  }
  KSS *make() { return KSS_new(b.data(), uint32_t(b.size())); }
};

// Returns 0 when stored and 1 when refused. A refusal also empties the slot, so an earlier driver
// does not stay in use after a failed replacement.
int set_store(Store &s, const uint8_t *data, uint32_t size) {
  if (!data || size > s.capacity()) {
    s.size = 0;
    return 1;
  }
  // Clears the tail a longer earlier driver would leave, since the converters copy past `size`.
  std::fill(s.buf.begin(), s.buf.end(), 0);
  std::memcpy(s.buf.data(), data, size);
  s.size = size;
  return 0;
}

// `ok` reports only that the file opened; a read error ends the data just as the end of the file
// does.
std::vector<uint8_t> read_all(const char *path, bool *ok) {
  std::vector<uint8_t> v;
  *ok = false;
  FILE *f = std::fopen(path, "rb");
  if (!f) return v;
  uint8_t buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
    v.insert(v.end(), buf, buf + got);
    // Stops soon after 1 MiB. That is already more than the capacity of any store, so load_store
    // still sees the file as too large.
    if (v.size() > (1u << 20)) break;
  }
  std::fclose(f);
  *ok = true;
  return v;
}

int load_store(Store &s, const char *path) {
  bool ok;
  const std::vector<uint8_t> v = read_all(path, &ok);
  if (!ok || v.size() > s.capacity()) {
    s.size = 0;
    return 1;
  }
  return set_store(s, v.data(), uint32_t(v.size()));
}

// Builds either of two memory layouts, chosen by song size. The driver sits at 0x4000 and the glue
// at 0x6000 and 0x6100 in both; only the song moves, and the init glue is patched to point at it.
KSS *from_mpk(const uint8_t *data, uint32_t size, bool newer) {
  Store &drv = newer ? g.mpk_new : g.mpk_old;
  if (drv.size == 0 || size <= 15) return nullptr;
  const uint8_t *init = newer ? kMpkNewInit : kMpkOldInit;
  const uint32_t init_len = newer ? sizeof kMpkNewInit : sizeof kMpkOldInit;
  const uint32_t at = newer ? 14 : 6;
  const uint8_t *play = newer ? kMpkNewPlay : kMpkOldPlay;
  const uint32_t play_len = newer ? sizeof kMpkNewPlay : sizeof kMpkOldPlay;
  // The changes below go into a copy, so the stored driver stays as it was loaded.
  std::vector<uint8_t> driver(drv.buf.begin(), drv.buf.begin() + 8192);
  if (!newer) {
    driver[868] = 0x00, driver[869] = 0x3E, driver[870] = 0x01;
  }
  uint8_t glue[256] = {0};
  std::memcpy(glue, init, init_len);
  // 15871 is 0x3DFF: a song of that size put at 0x0200 ends at 0x3FFE, just below the driver at
  // 0x4000. Longer ones go behind the glue, at 0x6200.
  if (size <= 15871) {
    Image im(0x0200, 0x6000, 0x6000, 0x6100);
    im.put(0x0200, data, size);
    im.put(0x4000, driver.data(), 8192);
    glue[at] = 0x00, glue[at + 1] = 0x02;
    im.put(0x6000, glue, 256);
    im.put(0x6100, play, play_len);
    return im.make();
  }
  if (size > 0x10000 - 0x6200) return nullptr;  // the song would not fit the 64 KB
  // 0x2200 covers the driver and both glue blocks. With the largest song, 0x9E00 bytes, the sum is
  // 0xC000 and the image ends exactly at 0x10000, so the mask changes nothing.
  Image im(0x4000, (size + 0x2200) & 0xFFFF, 0x6000, 0x6100);
  im.put(0x4000, driver.data(), 8192);
  glue[at] = 0x00, glue[at + 1] = 0x62;
  im.put(0x6000, glue, 256);
  im.put(0x6100, play, play_len);
  im.put(0x6200, data, size);
  return im.make();
}

}  // namespace

// Needs at least 32 bytes. Bytes 16 to 27 are not written, so the caller should pass a zeroed
// buffer, as Image does.
void KSS_make_header(uint8_t *buf, uint32_t load_adr, uint32_t load_size, uint32_t init_adr,
                     uint32_t play_adr) {
  std::memcpy(buf, "KSSX", 4);
  // Each value is stored as 16 bits, low byte first, and higher bits are lost: a play address of
  // 0x6100 puts 0x00 in byte 10 and 0x61 in byte 11.
  const uint32_t w[4] = {load_adr, load_size, init_adr, play_adr};
  for (int i = 0; i < 4; ++i) {
    buf[4 + 2 * i] = uint8_t(w[i]);
    buf[5 + 2 * i] = uint8_t(w[i] >> 8);
  }
  buf[12] = 0;
  buf[13] = 0;
  buf[14] = 16;
  buf[15] = 5;
  buf[28] = buf[29] = buf[30] = buf[31] = 0;
}

KSS *KSS_from_mgs(const uint8_t *data, uint32_t size) {
  if (g.mgs.size == 0) return nullptr;
  if (size > 0x6000 - 0x0200) return nullptr;  // the song would overrun the driver
  Image im(0x0200, 0x8000, 0x8000, 0x8100);
  im.put(0x0200, data, size);
  // The stored driver's first 13 bytes are left out. The other 8179 end at 0x7FF2, below the init
  // glue at 0x8000.
  im.put(0x6000, g.mgs.buf.data() + 13, 8192 - 13);
  im.put(0x8000, kMgsInit, sizeof kMgsInit);
  im.put(0x8100, kMgsPlay, sizeof kMgsPlay);
  return im.make();
}

KSS *KSS_from_bgm(const uint8_t *data, uint32_t size) {
  if (g.bgm.size == 0 || size <= 15) return nullptr;
  // The song starts at 0x8000, so 0x8000 bytes is all that fits below the end of the 64 KB address
  // space.
  if (size > 0x8000) return nullptr;
  Image im(0x6000, (size + 0x2000) & 0xFFFF, 0x7E00, 0x7F00);
  // Replaces the 5 that KSS_make_header wrote, so it has to follow the constructor.
  im.b[15] = 1;
  // Skips 7 bytes of the stored driver; the 0x1E00 copied bytes end exactly where the init glue
  // begins, at 0x7E00.
  im.put(0x6000, g.bgm.buf.data() + 7, 0x1E00);
  im.put(0x7E00, kBgmInit, sizeof kBgmInit);
  im.put(0x7F00, kBgmPlay, sizeof kBgmPlay);
  im.put(0x8000, data, size);
  return im.make();
}

KSS *KSS_from_mpk_new(const uint8_t *data, uint32_t size) { return from_mpk(data, size, true); }
KSS *KSS_from_mpk_old(const uint8_t *data, uint32_t size) { return from_mpk(data, size, false); }

// Uses no glue: init and play point straight into the driver, at 0x0106 and 0x0103. The driver
// fills memory up to 0x3FFF, the voices 0x4000 to 0x7FFF, and the song follows.
KSS *KSS_from_opx(const uint8_t *data, uint32_t size) {
  if (g.opx.size == 0 || size <= 15) return nullptr;
  if (size > 0x8000) return nullptr;
  Image im(0x0100, (size + 0x7F00) & 0xFFFF, 0x0106, 0x0103);
  im.put(0x0100, g.opx.buf.data(), 0x3F00);
  std::vector<uint8_t> voices(16384, 0);
  if (g.opx_voices.size) {
    std::memcpy(voices.data(), g.opx_voices.buf.data(), 16384);
  } else {
    std::memcpy(voices.data() + 28, "OPLL", 4);
    static const uint8_t kRecord[32] = {'P', 'i', 'a', '3', '4', '5', '6', '7', 0x00, 0x00, 0x0E,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x22, 0x1B, 0xF0, 0x0F, 0x00,
                                        0x00, 0x00, 0x00, 0x21, 0x00, 0xF0, 0x0F, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < 62; ++i) std::memcpy(voices.data() + 0x22EC + 32 * i, kRecord, 32);
  }
  im.put(0x4000, voices.data(), 16384);
  im.put(0x8000, data, size);
  return im.make();
}

// The MBM head (its Z80 stub) is not defined here, so MBM songs are always refused.
KSS *KSS_from_mbm(const uint8_t *, uint32_t) { return nullptr; }

int KSS_load_mgs_driver(const char *path) { return load_store(g.mgs, path); }
int KSS_load_bgm_driver(const char *path) { return load_store(g.bgm, path); }
int KSS_load_mpk_new_driver(const char *path) { return load_store(g.mpk_new, path); }
int KSS_load_mpk_old_driver(const char *path) { return load_store(g.mpk_old, path); }
int KSS_load_opx_driver(const char *path) { return load_store(g.opx, path); }

// Needs at least 16384 bytes and ignores what follows them. Unlike load_store, a failure here
// leaves the voices loaded earlier in place.
int KSS_load_opx_voices(const char *path) {
  bool ok;
  const std::vector<uint8_t> v = read_all(path, &ok);
  if (!ok || v.size() < 16384) return 1;
  return set_store(g.opx_voices, v.data(), 16384);
}

int KSS_load_mbk(const char *path) {
  bool ok;
  const std::vector<uint8_t> v = read_all(path, &ok);
  if (!ok || v.size() < 32824) return 1;
  return set_store(g.mbk, v.data(), 32824);
}

int KSS_load_mbm_driver(const char *path) {
  bool ok;
  const std::vector<uint8_t> v = read_all(path, &ok);
  if (!ok || v.size() > 0x8000) {
    g.mbm.size = 0;
    return 1;
  }
  set_store(g.mbm, v.data(), uint32_t(v.size()));
  return KSS_patch_mbm_driver();
}

int KSS_set_mgs_driver(const uint8_t *d, uint32_t n) { return set_store(g.mgs, d, n); }
int KSS_set_bgm_driver(const uint8_t *d, uint32_t n) { return set_store(g.bgm, d, n); }
int KSS_set_mpk_new_driver(const uint8_t *d, uint32_t n) { return set_store(g.mpk_new, d, n); }
int KSS_set_mpk_old_driver(const uint8_t *d, uint32_t n) { return set_store(g.mpk_old, d, n); }
int KSS_set_opx_driver(const uint8_t *d, uint32_t n) { return set_store(g.opx, d, n); }
int KSS_set_opx_voices(const uint8_t *d, uint32_t n) { return set_store(g.opx_voices, d, n); }

// Null unloads the kit and counts as success. Otherwise the caller must supply 32824 readable
// bytes, as no length is passed.
int KSS_set_mbk(const uint8_t *d) {
  if (!d) {
    g.mbk.size = 0;
    return 0;
  }
  return set_store(g.mbk, d, 32824);
}

bool KSS_mbk_loaded() { return g.mbk.size != 0; }

int KSS_set_mbm_driver(const uint8_t *d, uint32_t n) {
  if (!d || n < 257 || n > 0x7FFF) {
    g.mbm.size = 0;
    return 1;
  }
  set_store(g.mbm, d, n);
  return KSS_patch_mbm_driver();
}

// Finds the player's header in g.mbm and overwrites it with the image length and three jumps. The
// signature searched for is among the bytes overwritten, so each run needs a freshly filled store,
// as both callers provide.
int KSS_patch_mbm_driver() {
  Store &s = g.mbm;
  uint8_t *b = s.buf.data();
  const uint32_t n = s.size;
  uint32_t head = n;
  for (uint32_t i = 0; i + 4 <= n; ++i)
    if (b[i] == 0x41 && b[i + 1] == 0x42 && b[i + 2] == 0 && b[i + 3] == 0) {
      head = i;
      break;
    }
  if (head == n) return 1;
  // Looks for the name, a zero byte and a 16-bit address, low byte first. The `len + 3` bound
  // keeps the zero and both address bytes inside the data.
  auto label = [&](const char *name, uint32_t *adr) {
    const uint32_t len = uint32_t(std::strlen(name));
    for (uint32_t i = head; i + len + 3 <= n; ++i)
      if (std::memcmp(b + i, name, len) == 0 && b[i + len] == 0) {
        *adr = b[i + len + 1] | (uint32_t(b[i + len + 2]) << 8);
        return true;
      }
    return false;
  };
  uint32_t play, mbm, mbk;
  // All three labels must be found before anything is written, so a driver lacking one keeps its
  // original header.
  if (!label("MBPLAY", &play) || !label("MBMLOAD", &mbm) || !label("MBKLOAD", &mbk)) return 1;
  if (head + 16 > n) return 1;
  const uint32_t len = n - head;
  uint8_t *h = b + head;
  h[0] = uint8_t(len), h[1] = uint8_t(len >> 8);
  h[2] = h[3] = 0;
  // Jump order differs from lookup order: play at header offset 4, the kit loader at 8, the song
  // loader at 12.
  const uint32_t targets[3] = {play, mbk, mbm};
  for (int i = 0; i < 3; ++i) {
    // 0xC3 is the Z80 absolute jump. A play address of 0x4123 gives C3 23 41, then a zero that
    // pads the entry to four bytes.
    h[4 + 4 * i] = 0xC3;
    h[5 + 4 * i] = uint8_t(targets[i]);
    h[6 + 4 * i] = uint8_t(targets[i] >> 8);
    h[7 + 4 * i] = 0;
  }
  g.mbm_start = head;
  return 0;
}

// Prepares four candidate paths for the song's drum kit and opens none of them. If the song cannot
// be opened or is shorter than 328 bytes, the earlier paths stay.
int KSS_set_mbm_paths(const char *mbm_path, const char *kit_folder, const char *alt_name) {
  FILE *f = std::fopen(mbm_path, "rb");
  if (!f) return 1;
  uint8_t head[328];
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (got < sizeof head) return 1;
  std::string kit;
  // The kit name takes up to eight characters and ends at a space or zero: "DRUMS   " gives
  // DRUMS.MBK.
  for (int i = 320; i < 328 && head[i] != ' ' && head[i] != 0; ++i) kit.push_back(char(head[i]));
  kit += ".MBK";
  const std::string path = mbm_path;
  const size_t dot = path.rfind('.');
  // Only a backslash separates folders here; a path without one gives an empty folder, so the kit
  // name is then used alone.
  const size_t slash = path.rfind('\\');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  auto cap = [](std::string s) { return s.size() > 499 ? s.substr(0, 499) : s; };
  // The song's own name comes first: C:\songs\tune.mbm gives C:\songs\tune.MBK. Each path is cut
  // to 499 characters.
  g.kit_paths[0] = cap((dot == std::string::npos ? path + "." : path.substr(0, dot + 1)) + "MBK");
  g.kit_paths[1] = cap(folder + kit);
  std::string kf = kit_folder ? kit_folder : "";
  if (kf.empty() || kf.back() != '\\') kf += '\\';
  g.kit_paths[2] = cap(kf + kit);
  g.kit_paths[3] = alt_name ? cap(folder + alt_name) : std::string();
  return 0;
}

void KSS_set_mbm_mode(int mode, int flag, int setting) {
  // Mode 3 is reached only through the flag: a request for 5 becomes 2, then 3 if `flag` is set.
  if (mode > 2) mode = 2;
  if (mode == 2 && flag) mode = 3;
  g.mbm_mode = mode;
  g.mbm_setting = setting;
}

FILE *KSS_open_in_folder(const char *name, const char *mode, const char *folder) {
  // No separator is inserted, so `folder` must end with its own. A null folder leaves the name as
  // given.
  const std::string path = std::string(folder ? folder : "") + name;
  return std::fopen(path.c_str(), mode);
}

// Tries the semicolon-separated folders from left to right and returns the first file that opens,
// which the caller must close. An empty entry, or a null list, tries the bare name.
FILE *KSS_open_in_folders(const char *name, const char *mode, const char *folders) {
  std::string list = folders ? folders : "";
  size_t start = 0;
  for (;;) {
    const size_t semi = list.find(';', start);
    const std::string folder = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (FILE *f = KSS_open_in_folder(name, mode, folder.c_str())) return f;
    if (semi == std::string::npos) return nullptr;
    start = semi + 1;
  }
}
