// The playlist table.
#include "list.h"
#include "hooks.h"
#include <cstdlib>
#include <cstring>

// Keeps the playlist as an array indexed by entry id, where a null slot is an id not yet issued,
// not yet added, or removed. An entry takes its id from list_get_next_id, and list_add then stores
// it and announces its row through the hooks. From then on the table owns the entry: removal and
// list_init free it.
static qz_file *list_entries[LIST_SLOTS];
static int32_t list_current = 0;

void list_init() {
  for (int32_t i = 1; i <= list_current; i++) qz_free_file(list_entries[i]);
  memset(list_entries, 0, sizeof(list_entries));
  list_current = 0;
}

int32_t list_get_next_id() {
  if (list_current >= LIST_MAX_ID) return 0;
  return ++list_current;
}

int32_t list_ids_left() { return LIST_MAX_ID - list_current; }
int32_t list_last_id() { return list_current; }

void list_add(qz_file *file) {
  if (!file || file->id <= 0 || file->id > LIST_MAX_ID) return;
  list_entries[file->id] = file;
  gui_add_row(file->id, file->parent ? file->parent->id : -1);
}

qz_file *list_get_by_id(int32_t id) {
  if (id <= 0 || id > LIST_MAX_ID) return nullptr;
  return list_entries[id];
}

int32_t list_is_container(int32_t id) {
  qz_file *f = list_get_by_id(id);
  return f ? f->is_container : 0;
}

static void remove_slot(int32_t id) {
  gui_remove_row(id);
  qz_free_file(list_entries[id]);
  list_entries[id] = nullptr;
}

void list_remove(int32_t id) {
  qz_file *f = list_get_by_id(id);
  if (!f) return;
  if (f->is_container) {
    // Members draw their ids after their archive, so a scan upward from id + 1 finds them. The
    // archive itself goes last, because the test compares against f.
    for (int32_t i = id + 1; i <= list_current; i++)
      if (list_entries[i] && list_entries[i]->parent == f) remove_slot(i);
  }
  remove_slot(id);
}

int32_t list_find_by_name(const char *path) {
  for (int32_t i = 1; i <= list_current; i++)
    if (list_entries[i] && list_entries[i]->path && strcmp(list_entries[i]->path, path) == 0) return 1;
  return 0;
}

qz_file *qz_new_file(const char *path) {
  qz_file *f = static_cast<qz_file *>(calloc(1, sizeof(qz_file)));
  if (!f) return nullptr;
  f->path = strdup(path ? path : "");
  if (!f->path) { free(f); return nullptr; }
  return f;
}

void qz_free_file(qz_file *file) {
  if (!file) return;
  // An archive keeps its member total in count while contents stays null, so count is an array
  // length only under this test.
  if (file->contents) {
    for (int32_t i = 0; i < file->count; i++) free(file->contents[i]);
    free(file->contents);
  }
  free(file->path);
  free(file);
}

void decode_file_contents(qz_file *file) {
  file->count = 1;
  file->contents = static_cast<qz_contents **>(calloc(1, sizeof(qz_contents *)));
  // Callers check contents for null to notice this failure.
  if (!file->contents) return;
  file->contents[0] = static_cast<qz_contents *>(calloc(1, sizeof(qz_contents)));
  if (file->contents[0]) strcpy(file->contents[0]->name, "FIXME");
}
