// The four folders of the SC68 layer (shared, user, local music, remote music), settled
// from the caller, then "--sc68_*=" arguments, then SC68_* environment variables; and
// the replaceable resource opener. Nothing in the player opens a resource.
#pragma once
#include "eng_sc68/file/stream68.h"

typedef stream68 *(*rsc68_handler_fn)(int type, const char *name, int mode, stream68_info *info);

// Longest environment value taken as a folder; longer ones are passed over.
constexpr int kRsc68MaxPath = 1024;

const char *rsc68_set_share(const char *path);
const char *rsc68_set_user(const char *path);
const char *rsc68_set_music(const char *path);
const char *rsc68_set_remote_music(const char *path);
void rsc68_get_path(const char **share, const char **user, const char **music,
                    const char **remote_music);
void rsc68_shutdown();
rsc68_handler_fn rsc68_set_handler(rsc68_handler_fn fn);
// Takes the "--sc68_data=", "--sc68_home=", "--sc68_music=", "--sc68_rmusic=" arguments
// out of argv (from index 1, up to a "--"); returns the count left.
int rsc68_options(char **argv, int argc);
stream68 *default_open(int type, const char *name, int mode, stream68_info *info);
