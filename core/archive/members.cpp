#include "archive/archive.h"
#include <cstdlib>

void archive_free_members(archive_member *head) {
  while (head) {
    archive_member *next = head->next;
    free(head->name);
    free(head);
    head = next;
  }
}
