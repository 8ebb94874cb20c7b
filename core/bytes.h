// Little- and big-endian readers over byte buffers, plain and bounded.
// The bounded forms return 0 when the field does not lie wholly inside the buffer.
#pragma once
#include <cstddef>
#include <cstdint>

inline uint16_t bytes_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t bytes_le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t bytes_be16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t bytes_be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// True when n bytes at offset lie inside a buffer of length bytes (no overflow).
inline bool bytes_fit(uint64_t length, uint64_t offset, uint64_t n) {
  return offset <= length && n <= length - offset;
}

inline uint8_t bytes_u8_at(const uint8_t *buf, uint64_t length, uint64_t offset) {
  return bytes_fit(length, offset, 1) ? buf[offset] : 0;
}
inline uint16_t bytes_le16_at(const uint8_t *buf, uint64_t length, uint64_t offset) {
  return bytes_fit(length, offset, 2) ? bytes_le16(buf + offset) : 0;
}
inline uint32_t bytes_le32_at(const uint8_t *buf, uint64_t length, uint64_t offset) {
  return bytes_fit(length, offset, 4) ? bytes_le32(buf + offset) : 0;
}
inline uint16_t bytes_be16_at(const uint8_t *buf, uint64_t length, uint64_t offset) {
  return bytes_fit(length, offset, 2) ? bytes_be16(buf + offset) : 0;
}
inline uint32_t bytes_be32_at(const uint8_t *buf, uint64_t length, uint64_t offset) {
  return bytes_fit(length, offset, 4) ? bytes_be32(buf + offset) : 0;
}

inline void bytes_put_le16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void bytes_put_le32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// A file signature: the first four bytes read big-endian, 0 for a shorter buffer.
inline uint32_t bytes_signature(const uint8_t *buf, uint64_t length) {
  return length >= 4 ? bytes_be32(buf) : 0;
}
