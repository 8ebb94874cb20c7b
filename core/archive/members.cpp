// Member lists of the archive readers and the limits on what they hand out.
#include "archive/archive.h"
#include "base.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

void archive_free_members(archive_member *head) {
  while (head) {
    archive_member *next = head->next;
    free(head->name);
    free(head);
    head = next;
  }
}

int32_t archive_append_member(archive_member ***tail, const char *name, uint32_t size) {
  archive_member *node = static_cast<archive_member *>(calloc(1, sizeof(archive_member)));
  if (!node) return 0;
  node->name = strdup(name ? name : "");
  if (!node->name) {
    free(node);
    return 0;
  }
  node->size = size;
  **tail = node;
  *tail = &node->next;
  return 1;
}

int32_t archive_list_result(archive_member **head, bool ok, int32_t count) {
  if (ok && count > 0) return count;
  archive_free_members(*head);
  *head = nullptr;
  return 0;
}

int32_t archive_is_macosx(const char *name) { return name && strstr(name, "__MACOSX") ? 1 : 0; }

int32_t archive_size_allowed(uint64_t size, const char *what) {
  if (size <= QZ_MAX_BLOCK) return 1;
  char line[160];
  snprintf(line, sizeof(line), "%s of %llu bytes is over the 256 MiB limit; refused.", what,
           static_cast<unsigned long long>(size));
  qz_warning(line);
  return 0;
}

void archive_limit_warning(const char *what) {
  char line[160];
  snprintf(line, sizeof(line), "%s is over the 256 MiB limit; refused.", what);
  qz_warning(line);
}
