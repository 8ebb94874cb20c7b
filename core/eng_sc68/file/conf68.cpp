// The settings table: keys, clamping, lookup and defaults.
#include "eng_sc68/file/conf68.h"

#include <cstring>

#include "eng_sc68/file/support68.h"
#include "engine.h"

// Keeps the player's settings in one heap table built from the constant key list below.
// conf_create copies each key into an entry and gives integers their clamped default; conf_get and
// conf_set then reach an entry by index or, through conf_idx, by name. Texts are heap copies that
// the table frees, so conf_destroy releases them before the table itself. A changed value clears
// the saved flag.
const conf_key conf_keys[13] = {
    {"version", kConfInt, "major*100+minor", 0, 10000, 230, nullptr},
    {"sampling_rate", kConfInt, "sampling rate in Hz", 6000, 50000, int32_t(QZ_RATE), nullptr},
    {"amiga_blend", kConfInt, "Amiga left/right voices blending factor", 0, 65535, 20480, nullptr},
    {"amiga_interpol", kConfInt, "Amiga interpolation mode (0:none 1:linear)", 0, 1, 1, nullptr},
    {"force_track", kConfInt, "override default track (0:OFF)", 0, 99, 1, nullptr},
    {"force_loop", kConfInt, "override default loop (-1:OFF 0:Infinite)", -1, 100, -1, nullptr},
    {"skip_time", kConfInt, "skip track less than given seconds (0:OFF)", 0, 86400, 4, nullptr},
    {"default_time", kConfInt, "default time in second if unknown", 0, 86400, 3600, nullptr},
    {"seek_speed", kConfInt, "seek speed factor * 256 (0:OFF)", 0, 7936, 3840, nullptr},
    {"total_time", kConfInt, "total playing time since first launch", 0, 0, 0, nullptr},
    {"music_path", kConfStr, "local sc68 music path", 0, 0, 0, nullptr},
    {"remote_on", kConfInt, "Enable sc68 remote access (using curl)", 0, 1, 1, nullptr},
    {"remote_music_path", kConfStr, "remote sc68 music path", 0, 0, 0, nullptr},
};

namespace {

// Equal bounds mean no limit, as for total_time with 0 and 0. A range of 0 to 1 is a switch, so -3
// becomes 1, not 0; otherwise force_loop turns 150 into 100 and -5 into -1.
int32_t clamp(const conf_entry &e, int32_t v) {
  if (e.min == e.max) return v;
  if (e.min == 0 && e.max == 1) return v ? 1 : 0;
  return v < e.min ? e.min : v > e.max ? e.max : v;
}

// For a text entry min and max bound its length in bytes, the zero byte excluded.
bool length_ok(const conf_entry &e, const char *text) {
  if (e.min == e.max) return true;
  int64_t n = text ? int64_t(std::strlen(text)) : 0;
  return n >= e.min && n <= e.max;
}

void drop(conf_table *t, conf_entry &e) {
  if (e.str) {
    heap68_free(e.str);
    e.str = nullptr;
  }
  t->saved = 0;
}

}  // namespace

conf_table *conf_create(int count) {
  // Stays at 13 or more, the number of keys, so the loop below cannot run past the entries.
  int capacity = count > 12 ? count : 13;
  // conf_table already holds one entry, so only capacity - 1 more are added. The code relies on
  // the zero fill: count and str are read without being set first.
  conf_table *t = static_cast<conf_table *>(
      heap68_calloc(sizeof(conf_table) + sizeof(conf_entry) * size_t(capacity - 1)));
  if (!t) return nullptr;
  t->capacity = capacity;
  for (const conf_key &k : conf_keys) {
    if (k.type != kConfInt && k.type != kConfStr) {
      msg68_debug("conf_create:[%s] (%d) [invalid type]\n", k.name, int(k.type));
      continue;
    }
    conf_entry &e = t->entries[t->count++];
    e.name = k.name;
    e.type = k.type;
    e.description = k.description;
    e.min = k.min;
    e.max = k.max;
    if (k.type == kConfInt) {
      e.def = e.value = clamp(e, k.def);
      msg68_debug("conf_create:[%s]=%d (int)\n", e.name, e.value);
    } else {
      msg68_debug("conf_create:[%s]='%s' (str)\n", e.name, "");
    }
  }
  return t;
}

void conf_destroy(conf_table *t) {
  if (!t) return;
  for (int i = 0; i < t->count; ++i) heap68_free(t->entries[i].str);
  heap68_free(t);
}

int conf_idx(const conf_table *t, const char *name) {
  if (!t || !name) return -1;
  for (int i = 0; i < t->count; ++i)
    if (!str68_strcmp(t->entries[i].name, name)) return i;
  return -1;
}

int conf_get(const conf_table *t, int *value, const char **text) {
  if (!t) return -1;
  // -1 in *value asks for a lookup by name. For an integer entry *value is then overwritten by the
  // setting, so a caller must put the index back before using it again.
  int i = value && *value != -1 ? *value : conf_idx(t, text ? *text : nullptr);
  if (i < 0 || i >= t->count) return -1;
  const conf_entry &e = t->entries[i];
  if (e.type == kConfInt) {
    if (value) *value = e.value;
  } else if (text) {
    *text = e.str ? e.str : e.def_str;
  }
  return int(e.type);
}

int conf_set(conf_table *t, int index, const char *name, int value, const char *text) {
  if (!t) return -1;
  int i = name ? conf_idx(t, name) : index;
  if (i < 0 || i >= t->count) return -1;
  conf_entry &e = t->entries[i];
  if (e.type == kConfInt) {
    int32_t v = clamp(e, value);
    if (v != e.value) {
      e.value = v;
      t->saved = 0;
    }
    return int(kConfInt);
  }
  if (e.type != kConfStr) return -1;
  // Null text means going back to the default and succeeds; text of a refused length also drops
  // the current one but returns -1.
  if (!text || !length_ok(e, text)) {
    drop(t, e);
    return text ? -1 : int(kConfStr);
  }
  if (e.str && !std::strcmp(e.str, text)) return int(kConfStr);
  // Copying before drop keeps the old text when the allocation fails, and lets text point inside
  // the old string.
  char *copy = str68_strdup(text);
  if (!copy) return -1;
  drop(t, e);
  e.str = copy;
  return int(kConfStr);
}

int conf_valid(conf_table *t) {
  if (!t) return -1;
  int r = 0;
  for (int i = 0; i < t->count; ++i) {
    conf_entry &e = t->entries[i];
    if (e.type == kConfInt) {
      // A corrected integer leaves the result at 0; a dropped text or an unknown type makes it -1.
      int32_t v = clamp(e, e.value);
      if (v != e.value) {
        e.value = v;
        t->saved = 0;
      }
    } else if (e.type == kConfStr) {
      if (e.str && !length_ok(e, e.str)) {
        drop(t, e);
        r = -1;
      }
    } else {
      r = -1;
    }
  }
  return r;
}

int conf_default(conf_table *t) {
  if (!t) return -1;
  for (int i = 0; i < t->count; ++i) {
    conf_entry &e = t->entries[i];
    if (e.type == kConfInt) e.value = e.def;
    else if (e.str) {
      heap68_free(e.str);
      e.str = nullptr;
    }
  }
  t->saved = 0;
  return conf_valid(t);
}

int SC68config_load(conf_table *t) {
  msg68_debug("SC68config_load() : enter\n");
  if (!t) return -1;
  return conf_default(t);
}

int SC68config_save() { return 0; }
