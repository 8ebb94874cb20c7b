// The SC68 player's settings: a typed table of 13 keys with ranges and defaults.
// Loading resets every key to its default and saving does nothing: no file is touched.
#pragma once
#include <cstdint>

constexpr uint32_t kConfInt = 1, kConfStr = 2;

struct conf_key {
  const char *name;
  uint32_t type;
  const char *description;
  int32_t min, max, def;
  const char *def_str;
};

struct conf_entry {
  const char *name;
  uint32_t type;
  const char *description;
  int32_t min, max, def;
  const char *def_str;
  int32_t value;
  char *str;  // heap copy owned by the table, or nullptr
};

struct conf_table {
  int32_t saved;
  int32_t capacity;
  int32_t count;
  conf_entry entries[1];
};

extern const conf_key conf_keys[13];

conf_table *conf_create(int count);
void conf_destroy(conf_table *table);
int conf_idx(const conf_table *table, const char *name);
// The entry whose index is *value (when given and not -1), else the one named *text.
int conf_get(const conf_table *table, int *value, const char **text);
int conf_set(conf_table *table, int index, const char *name, int value, const char *text);
int conf_valid(conf_table *table);
int conf_default(conf_table *table);
int SC68config_load(conf_table *table);
int SC68config_save();
