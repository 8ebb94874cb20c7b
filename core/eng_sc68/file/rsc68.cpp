// Resource folders and the default resource opener.
#include "eng_sc68/file/rsc68.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "eng_sc68/file/support68.h"

namespace {

// Holds the four resource folders and the current opener in one static state, and turns a resource
// type and name into an open stream. Folders are stored as heap copies; rsc68_options fills only
// those still unset, so setters called before it take precedence. default_open builds a path under
// each folder that suits the type and mode, and returns the first stream that opens.
struct State {
  char *paths[4] = {nullptr, nullptr, nullptr, nullptr};  // shared, user, music, remote
  rsc68_handler_fn handler = default_open;
};
State S;

// The order here and in kEnv must match kShare, kUser, kMusic and kRemote, since one index serves
// all three arrays.
constexpr const char *kOptions[4] = {"sc68_data", "sc68_home", "sc68_music", "sc68_rmusic"};
constexpr const char *kEnv[4] = {"SC68_DATA", "SC68_HOME", "SC68_MUSIC", "SC68_RMUSIC"};
constexpr int kShare = 0, kUser = 1, kMusic = 2, kRemote = 3;

// The old string is freed before the copy is made, so path must not point into it, and pointers
// handed out by rsc68_get_path for this folder end here.
const char *set_path(int i, const char *path) {
  heap68_free(S.paths[i]);
  S.paths[i] = str68_strdup(path);
  return S.paths[i];
}

// An environment folder, or nullptr when unset or too long to be one.
const char *env_path(const char *name) {
  const char *v = getenv(name);
  return v && std::strlen(v) < size_t(kRsc68MaxPath) ? v : nullptr;
}

}  // namespace

const char *rsc68_set_share(const char *path) { return set_path(kShare, path); }
const char *rsc68_set_user(const char *path) { return set_path(kUser, path); }
const char *rsc68_set_music(const char *path) { return set_path(kMusic, path); }
const char *rsc68_set_remote_music(const char *path) { return set_path(kRemote, path); }

void rsc68_get_path(const char **share, const char **user, const char **music,
                    const char **remote_music) {
  if (share) *share = S.paths[kShare];
  if (user) *user = S.paths[kUser];
  if (music) *music = S.paths[kMusic];
  if (remote_music) *remote_music = S.paths[kRemote];
}

void rsc68_shutdown() {
  for (int i = 0; i < 4; ++i) set_path(i, nullptr);
}

rsc68_handler_fn rsc68_set_handler(rsc68_handler_fn fn) {
  rsc68_handler_fn old = S.handler;
  if (fn) S.handler = fn;
  return old;
}

int rsc68_options(char **argv, int argc) {
  const char *values[4] = {nullptr, nullptr, nullptr, nullptr};
  bool taken[4] = {false, false, false, false};
  char *copies[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int i = 1; argv && i < argc;) {
    const char *a = argv[i];
    if (!a || std::strcmp(a, "--") == 0) break;
    int which = -1;
    size_t len = 0;
    if (a[0] == '-' && a[1] == '-')
      for (int k = 0; k < 4 && which < 0; ++k) {
        len = std::strlen(kOptions[k]);
        if (!std::strncmp(a + 2, kOptions[k], len) && a[2 + len] == '=') which = k;
      }
    if (which < 0) {
      ++i;
      continue;
    }
    // The first use of an option wins, and a folder already set beats it; the argument is taken
    // out of argv either way.
    if (!S.paths[which] && !taken[which]) {
      heap68_free(copies[which]);
      // Skips the two dashes, the name and the equals sign: for "--sc68_home=/x" len is 9, so the
      // value starts at 12.
      copies[which] = str68_strdup(a + 3 + len);
      values[which] = copies[which];
      taken[which] = true;
    }
    // The later arguments move down one place and i stays put, so the next one is examined at the
    // same index.
    for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
    --argc;
  }
  for (int k = 0; k < 4; ++k)
    if (!S.paths[k] && !taken[k]) values[k] = env_path(kEnv[k]);
  for (int k = 0; k < 4; ++k)
    if (values[k]) set_path(k, values[k]);
  if (!S.paths[kUser]) {
    if (const char *home = getenv("HOME")) {
      size_t n = std::strlen(home);
      // Up to 1016 characters, the six of "/.sc68" and the zero byte make 1023, which fits user; a
      // longer home is used as it stands.
      if (n > 1016) {
        set_path(kUser, home);
      } else {
        char user[1024];
        snprintf(user, sizeof user, "%s/.sc68", home);
        set_path(kUser, user);
      }
    }
  }
  for (char *c : copies) heap68_free(c);
  return argc;
}

stream68 *default_open(int type, const char *name, int mode, stream68_info *info) {
  if (type < 0 || type > 4 || !name) return nullptr;
  if (info) info->kind = 5;
  msg68_debug("rsc68: open %c [rsc68://%s/%s%s]\n", (mode & kStream68Read) ? 'R' : 'W', "",
              name, "");
  struct Folder {
    const char *path;
    bool remote;
  } folders[4];
  int n = 0;
  // The order is the search order: the user folder comes before the shared one, which is only read
  // from, and music folders serve type 4 alone.
  if (S.paths[kUser]) folders[n++] = {S.paths[kUser], false};
  if ((mode & kStream68Read) && S.paths[kShare]) folders[n++] = {S.paths[kShare], false};
  if (type == 4 && S.paths[kMusic]) folders[n++] = {S.paths[kMusic], false};
  if (type == 4 && (mode & kStream68Read) && S.paths[kRemote]) folders[n++] = {S.paths[kRemote], true};
  // Music: "0..." lives under "Atari ST/", "1..." under "Amiga/"; a track suffix is read.
  const char *sub = "";
  char plain[1024];
  snprintf(plain, sizeof plain, "%s", name);
  if (type == 4) {
    if (plain[0] == '0') sub = "Atari ST/";
    if (plain[0] == '1') sub = "Amiga/";
    if (char *colon = std::strchr(plain, ':')) {
      rsc68_track_suffix(info, colon);
      *colon = 0;
    }
  }
  for (int i = 0; i < n; ++i) {
    char path[2048];
    int len = snprintf(path, sizeof path, "%s/%s", folders[i].path, sub);
    // snprintf returns the length it wanted, so a value of sizeof path or more means the text was
    // cut.
    if (len < 0 || len >= int(sizeof path)) continue;  // too long to be a path
    // Characters are mapped one by one while room is kept for the zero byte. In the remote folder
    // "A & B#1" becomes "A_-_B01"; locally its blanks and '#' stay.
    for (const char *c = plain; *c && len < int(sizeof path) - 1; ++c) {
      char ch = *c;
      if (ch == '<' || ch == '>') continue;
      if (ch == '\\') ch = '/';
      if (ch == '&' || ch == '$') ch = '-';
      if (folders[i].remote && ch == ' ') ch = '_';
      if (folders[i].remote && ch == '#') ch = '0';
      if (type == 0) ch = char(str68_tolower(uint8_t(ch)));
      path[len++] = ch;
    }
    path[len] = 0;
    msg68_debug("default_open() : trying '%s'\n", path);
    stream68 *s = folders[i].remote ? stream68_net_create(path, mode) : stream68_file_create(path, mode);
    if (s && !stream68_open(s)) {
      msg68_debug("default_open() : ok for '%s'\n", path);
      if (info) info->kind = type;
      return s;
    }
    stream68_destroy(s);
    msg68_debug("default_open() : failed '%s'\n", path);
  }
  return nullptr;
}
