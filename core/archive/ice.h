// ICE 2.40 depacker: a back-to-front LZ77 method whose packed bits are read from the end
// of the packed data downwards, the output written from its end downwards, with an
// optional bit-plane pass at the end.
//
// Header, 12 bytes big-endian: "ICE!", packed size P (header included, at least 12),
// unpacked size U. The packed data is bytes 12..P-1.
#pragma once
#include <cstdint>

constexpr uint32_t kIceHeaderSize = 12;

// U; -1 when not "ICE!" (or *available is non-zero and below 12); -2 when P < 12. With
// available given it receives P - 12; when it was non-zero on entry and P differs from
// it + 12, the result is ~U.
int32_t ice_depacked_size(const uint8_t *header, int32_t *available);
// 1 when ice_depacked_size(header, none) is above 0.
int ice_is_magic(const uint8_t *header);
// Unpacks into out (U bytes) from in (P bytes, from the header on): 0, or -1 when the
// data is not ICE or reads or writes outside those bytes.
int ice_depack(uint8_t *out, const uint8_t *in);
int ice_version();
