// The playlist: entries addressed by id, 1 to 63999, never reused during a run.
#pragma once
#include <cstdint>

struct qz_contents {
  char name[16];
};

struct qz_file {
  uint8_t is_container;   // 1 for an archive entry
  uint32_t type;          // archive kind of a container, else 0
  qz_file *parent;        // archive entry of a member
  int32_t count;          // 1 for a file or member; accepted members of an archive
  qz_contents **contents; // files and members only
  char *path;             // absolute path of a file or archive; a member's name inside its archive
  int32_t id;
};

constexpr int32_t LIST_SLOTS = 64000;  // slot 0 is never used
constexpr int32_t LIST_MAX_ID = LIST_SLOTS - 1;

void list_init();
// Next id, or 0 when every id has been issued.
int32_t list_get_next_id();
// Ids still to be issued.
int32_t list_ids_left();
void list_add(qz_file *file);
qz_file *list_get_by_id(int32_t id);
int32_t list_is_container(int32_t id);
void list_remove(int32_t id);
int32_t list_find_by_name(const char *path);
int32_t list_last_id();

qz_file *qz_new_file(const char *path);
void qz_free_file(qz_file *file);
void decode_file_contents(qz_file *file);
