// Archive member lists and extraction, and in-memory unpacking.
#pragma once
#include <cstdint>

struct archive_member {
  char *name;            // heap, NUL-terminated, owned by the node
  uint16_t name_length;  // set by the RAR lister only
  uint32_t size;         // unpacked size (low 32 bits)
  archive_member *next;
};

// Listers: number of members appended to *head, 0 when not an archive of that kind.
// Extractors: 1 with a new heap block of the member's size in *buffer, else 0.
int32_t urarlib_list_members(const char *archive, archive_member **head);
int32_t urarlib_get(uint8_t **buffer, uint64_t *size, const char *name, const char *archive,
                    const char *password);
int32_t zip_list_members(const char *archive, archive_member **head);
int32_t zip_get(uint8_t **buffer, uint64_t *size, const char *name, const char *archive);
int32_t cabby_list_members(const char *archive, archive_member **head);
int32_t cabby_get(uint8_t **buffer, uint64_t *size, const char *name, const char *archive);
int32_t sevenzip_list_members(const char *archive, archive_member **head);
int32_t sevenzip_get(uint8_t **buffer, uint64_t *size, const char *name, const char *archive);

void archive_free_members(archive_member *head);

// For the listers: appends a node with a copy of name to the list whose last link is
// *tail and moves *tail on. 0 when memory ran out (nothing appended).
int32_t archive_append_member(archive_member ***tail, const char *name, uint32_t size);
// The end of every lister: the count when the listing went well and found members;
// otherwise the list at *head is freed, *head cleared, and 0.
int32_t archive_list_result(archive_member **head, bool ok, int32_t count);
// 1 when name contains "__MACOSX" (such members are left out of zip, CAB and 7z lists).
int32_t archive_is_macosx(const char *name);
// 1 when a block of size bytes is within the limit for buffers handed out; otherwise
// prints one warning naming the limit (what: "Archive member", "Unpacked data", ...).
int32_t archive_size_allowed(uint64_t size, const char *what);
// The same warning where no single size is known ("Unpacked gzip data", ...).
void archive_limit_warning(const char *what);

// Gzip data held in memory: the test, and the replacement by the unpacked bytes (the LH5
// counterparts are in archive/lzhbridge.h).
int32_t is_gzip_packed(const uint8_t *buffer, uint64_t size);
int32_t gzip_decompress(uint8_t **buffer, uint64_t *size);
