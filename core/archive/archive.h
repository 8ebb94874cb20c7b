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

// Packed data held in memory: the test, and the replacement by the unpacked bytes.
int32_t is_lzh_packed(const uint8_t *buffer, uint64_t size);
int32_t is_gzip_packed(const uint8_t *buffer, uint64_t size);
int32_t lzh_decompress(uint8_t **buffer, uint64_t *size);
int32_t gzip_decompress(uint8_t **buffer, uint64_t *size);
