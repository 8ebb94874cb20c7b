// S98 loading: gzip and tar wrappers, X1F and MYM conversion, the zlib body and the
// device list.
#include <zlib.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "base.h"
#include "bytes.h"
#include "eng_s98/loader.h"
#include "eng_s98/player.h"
#include "engine.h"

namespace {

// Load checks this size on the raw input and again after the gzip and tar layers, since it then
// reads fixed header fields without testing each one.
constexpr uint32_t kMinImage = 64;
constexpr uint32_t kRate = QZ_RATE;

// Octal number of a tar field: up to `spaces` leading spaces, then octal digits up to
// offset `last` (inclusive); 0 when there is none. `found` tells whether digits were read.
uint64_t tar_octal(const uint8_t *b, uint32_t at, uint32_t spaces, uint32_t last, bool &found) {
  // The number must start within the space window; a field filled with spaces or starting with
  // another character counts as not found.
  uint32_t p = at;
  while (p < at + spaces && b[p] == ' ') ++p;
  found = false;
  uint64_t v = 0;
  if (p < at + spaces && b[p] >= '0' && b[p] <= '7') {
    found = true;
    while (p <= last && b[p] >= '0' && b[p] <= '7') {
      // Growth stops at 2^60, so one more octal digit still fits in 64 bits. Further digits are
      // consumed without changing the value.
      if (v < (uint64_t(1) << 60)) v = v * 8 + uint64_t(b[p] - '0');
      ++p;
    }
  }
  return v;
}

}  // namespace

// Returns the offset at which the song data starts. Each turn of the loop moves forward by at
// least one 512-byte block, so the walk ends on every input.
uint64_t s98_skip_tar_headers(const uint8_t *data, uint64_t length) {
  uint64_t skip = 0;
  // Chained headers are walked in a loop: one recursion level per block would exhaust the
  // stack on long chains.
  for (;;) {
    // One byte more than a header block is required because the byte after the header is inspected
    // below.
    if (!bytes_fit(length, skip, 513)) return skip;
    const uint8_t *b = data + skip;
    if (std::memcmp(b + 257, "ustar", 5) != 0) return skip;
    bool found;
    uint64_t check = tar_octal(b, 148, 8, 155, found);
    uint32_t sum = 0;
    // The tar checksum is the sum of the header bytes with its own eight-byte field counted as
    // spaces, so those positions add 0x20 each.
    for (uint32_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : b[i];
    if ((sum & 0xFFFF) != (check & 0xFFFF)) return skip;
    // Normally the data follows its header directly and the walk is over. Only the byte value 0x9C
    // here makes the loop pass over this member and look for another header.
    if (b[512] != 0x9C) return skip + 512;
    uint64_t size = tar_octal(b, 124, 12, 135, found);
    if (!found) {
      skip += 512;
      continue;
    }
    // A member takes its header plus its size rounded up to whole blocks: size 1000 gives 512 +
    // 1024 = 1536.
    uint64_t member = 512 + ((size + 511) & ~uint64_t(511));
    // A member reaching past the end is not skipped, which keeps the returned offset within the
    // data and Load's subtraction from wrapping.
    if (size > length || member > length - skip) return skip;
    skip += member;
  }
}

// Steps over the gzip header by hand, then inflates into a growing buffer. On failure the output
// pointer stays null and nothing is left for the caller to free.
bool s98_gunzip(const uint8_t *in, uint64_t length, uint8_t **out, uint64_t *out_length) {
  *out = nullptr;
  *out_length = 0;
  if (length < 10) return false;
  uint8_t flags = in[3];
  uint64_t p = 10;
  // The optional fields must be passed in the order the gzip format stores them: extra data, name,
  // comment, header checksum.
  if (flags & 4) {
    if (!bytes_fit(length, 10, 2)) return false;
    p = 12 + uint64_t(bytes_le16(in + 10));
  }
  // Moves past a zero-terminated text; fails when the data ends before the terminator.
  auto skip_text = [&]() {
    while (p < length && in[p]) ++p;
    if (p >= length) return false;
    ++p;
    return true;
  };
  if ((flags & 8) && (p > length || !skip_text())) return false;
  if ((flags & 16) && (p > length || !skip_text())) return false;
  if (flags & 2) p += 2;
  // The extra length and the checksum skip can carry p past the end, and the remaining length
  // computed below would then wrap.
  if (p > length) return false;

  z_stream z;
  std::memset(&z, 0, sizeof(z));
  // Negative window bits select a raw deflate stream, as the gzip header has already been passed.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  uint64_t cap = 4096, used = 0;
  uint8_t *buf = static_cast<uint8_t *>(std::malloc(cap));
  bool ok = buf != nullptr;
  const uint8_t *src = in + p;
  uint64_t left = length - p;
  int r = Z_OK;
  while (ok) {
    // A full buffer doubles up to the block limit: 4096, 8192 and so on. A stream that has filled
    // the limit without reaching its end fails.
    if (used == cap) {
      if (cap >= QZ_MAX_BLOCK) {
        ok = false;
        break;
      }
      uint64_t ncap = cap * 2 > QZ_MAX_BLOCK ? QZ_MAX_BLOCK : cap * 2;
      uint8_t *nb = static_cast<uint8_t *>(std::realloc(buf, ncap));
      if (!nb) {
        ok = false;
        break;
      }
      buf = nb;
      cap = ncap;
    }
    if (z.avail_in == 0 && left) {
      // zlib counts in a 32-bit type, so input and output are handed over in pieces of at most 1
      // GiB.
      uInt chunk = left > 0x40000000u ? 0x40000000u : uInt(left);
      z.next_in = const_cast<Bytef *>(src);
      z.avail_in = chunk;
      src += chunk;
      left -= chunk;
    }
    // Set again on every turn because realloc may have moved the buffer.
    z.next_out = buf + used;
    uint64_t room = cap - used;
    z.avail_out = room > 0x40000000u ? 0x40000000u : uInt(room);
    uInt before = z.avail_out;
    r = inflate(&z, Z_SYNC_FLUSH);
    used += before - z.avail_out;
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) ok = false;
    else if (r == Z_BUF_ERROR && z.avail_in == 0 && !left) ok = false;  // input ended early
  }
  inflateEnd(&z);
  if (!ok) {
    std::free(buf);
    return false;
  }
  *out = buf;
  *out_length = used;
  // The buffer now belongs to the caller, who releases it with free.
  return true;
}

namespace {

// Writes a wait of n syncs in the form that the player's read_wait_number decodes. FE carries n -
// 2 in groups of seven bits, lowest first, with bit 7 marking that more follow: 300 gives 298 and
// is written FE AA 02. Zero writes nothing.
void put_wait(uint8_t *img, uint32_t &o, uint32_t n) {
  if (n == 0) return;
  if (n == 1) {
    img[o++] = 0xFF;
  } else if (n == 2) {
    img[o++] = 0xFF;
    img[o++] = 0xFF;
  } else {
    img[o++] = 0xFE;
    uint32_t v = n - 2;
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      img[o++] = uint8_t(b | (v ? 0x80 : 0));
    } while (v);
  }
}

}  // namespace

uint8_t *s98_convert_x1f(const uint8_t *d, uint32_t L, uint32_t *out_length) {
  // A two-byte record grows to three bytes at most, hence the factor 3/2; the constant covers the
  // 128-byte header, the 252 register writes of three bytes and the end mark.
  uint64_t cap = uint64_t(L) * 3 / 2 + 1153;
  // Zeroed memory matters: the unset header fields then mean no packed body and no loop.
  uint8_t *img = static_cast<uint8_t *>(std::calloc(cap, 1));
  if (!img) return nullptr;
  std::memcpy(img, "S982", 4);
  // Load divides the second value by the first, so 1 and 60 give 60 syncs per second.
  bytes_put_le32(img + 4, 1);
  bytes_put_le32(img + 8, 60);
  bytes_put_le32(img + 20, 128);
  // Two device entries, 16 bytes apart: an OPM as device 0 and a PSG as device 1, both at 4 MHz.
  // The command bytes 0x00 and 0x02 below address them.
  bytes_put_le32(img + 32, 5);
  bytes_put_le32(img + 36, 4000000);
  bytes_put_le32(img + 48, 1);
  bytes_put_le32(img + 52, 4000000);
  uint32_t o = 128;
  // Register image: a short file's missing registers read as 0.
  for (uint32_t n = 4; n < 256; ++n) {
    img[o++] = 0x00;
    img[o++] = uint8_t(n);
    img[o++] = n < L ? d[n] : 0;
  }
  uint32_t latch = 0;
  uint32_t p = 256;
  // A record needing bytes past the end ends the conversion.
  while (p < L && L - p >= 2) {
    // The second byte of a record tells its kind and the first is the operand: 0 is a wait, 2
    // selects a PSG register, 3 writes to it, and any other value is an OPM register number.
    uint8_t a = d[p], b = d[p + 1];
    if (b == 0) {
      uint32_t n = a;
      // A zero count means that a 16-bit count follows, making the record four bytes long.
      if (n == 0) {
        if (L - p < 4) break;
        n = bytes_le16(d + p + 2);
        p += 4;
      } else {
        p += 2;
      }
      put_wait(img, o, n);
    } else if (b == 2) {
      latch = a;
      p += 2;
    } else if (b == 3) {
      img[o++] = 0x02;
      img[o++] = uint8_t(latch);
      img[o++] = a;
      p += 2;
    } else {
      img[o++] = 0x00;
      img[o++] = b;
      img[o++] = a;
      p += 2;
    }
  }
  // With no loop offset in the header, the player ends the stream at this command.
  img[o++] = 0xFD;
  *out_length = o;
  return img;
}

uint8_t *s98_convert_mym(const uint8_t *d, uint32_t L, uint32_t *out_length) {
  // This bound is exact: 64 header bytes, one end mark, and three output bytes for each two-byte
  // write. A wait stays one byte.
  uint64_t cap = uint64_t(L) * 3 / 2 + 65;
  uint8_t *img = static_cast<uint8_t *>(std::calloc(cap, 1));
  if (!img) return nullptr;
  std::memcpy(img, "S982", 4);
  bytes_put_le32(img + 20, 64);
  bytes_put_le32(img + 32, 5);
  uint32_t clock = 3579545;
  uint32_t numerator = 1, denominator = 60;
  uint32_t loop = 0;
  uint32_t p = 0;
  // The header is optional; without it the song runs at 60 syncs per second with no loop. Its
  // values sit at odd offsets, the high byte first.
  if (L >= 16 && (std::memcmp(d, "MYM0", 4) == 0 || std::memcmp(d, "MYM1", 4) == 0)) {
    numerator = d[5] ? d[5] : 1;
    // Together with the numerator this sets the tempo: bytes 2 and 1 give 120 / 2 = 60 syncs per
    // second.
    denominator = (d[7] ? d[7] : 1) * 120u;
    loop = (uint32_t(d[9]) << 24) | (uint32_t(d[11]) << 16) | (uint32_t(d[13]) << 8) | d[15];
    p = 16;
  }
  if (bytes_fit(L, p, 12) && std::memcmp(d + p, "MYMC", 4) == 0) {
    const uint8_t *c = d + p;
    clock = (uint32_t(c[5]) << 24) | (uint32_t(c[7]) << 16) | (uint32_t(c[9]) << 8) | c[11];
    p += 12;
  }
  bytes_put_le32(img + 4, numerator);
  bytes_put_le32(img + 8, denominator);
  bytes_put_le32(img + 36, clock);
  uint32_t o = 64;
  while (p < L) {
    // The loop point is an offset into the source data and is translated to the output position
    // when the walk reaches it. An offset that falls inside a record never matches, and the song
    // then has no loop.
    if (loop && p == loop) bytes_put_le32(img + 24, o);
    // A zero byte is a wait of one sync; any other byte is an OPM register number followed by its
    // value.
    if (d[p] == 0) {
      img[o++] = 0xFF;
      p += 1;
    } else {
      if (L - p < 2) break;
      img[o++] = 0x00;
      img[o++] = d[p];
      img[o++] = d[p + 1];
      p += 2;
    }
  }
  img[o++] = 0xFD;
  *out_length = o;
  return img;
}

// Peels off the gzip and tar layers, converts foreign formats, unpacks the body and creates the
// devices. The caller's bytes are copied first, so the player keeps no pointer to them.
bool S98PLAYER::Load(const uint8_t *bytes, uint32_t length) {
  Close();
  if (!bytes || length < kMinImage) return false;
  uint8_t *buf = static_cast<uint8_t *>(std::malloc(length));
  if (!buf) return false;
  std::memcpy(buf, bytes, length);
  uint64_t len = length;
  if (buf[0] == 0x1F && buf[1] == 0x8B) {
    uint8_t *out;
    uint64_t out_len;
    bool ok = s98_gunzip(buf, len, &out, &out_len);
    std::free(buf);
    if (!ok) return false;
    if (out_len > 0xFFFFFFFFull) {
      std::free(out);
      return false;
    }
    buf = out;
    len = out_len;
  }
  uint64_t head = 0;
  if (len > 511) head = s98_skip_tar_headers(buf, len);
  if (len - head < kMinImage) {
    std::free(buf);
    return false;
  }
  // From here on the member owns the buffer, so the failing exits below leave it for Close, while
  // those above had to free it themselves.
  image_ = buf;
  header_ = uint32_t(head);
  length_ = uint32_t(len - head);

  const uint8_t *h = image_ + header_;
  uint32_t magic = bytes_be32(h);
  bool version3 = false;
  uint32_t version = 2;
  if (magic >= 0x53393830u && magic <= 0x53393833u) {  // "S980" .. "S983"
    version = h[3] - '0';
    version3 = version == 3;
  } else if (magic >= 0x53393834u && magic <= 0x5339385Au) {  // "S984" .. "S98Z"
    return false;
  } else {
    uint32_t out_len = 0;
    // Data without a known signature is taken as MYM, because that format's own header is
    // optional.
    uint8_t *img = std::memcmp(h, "X1F", 3) == 0 ? s98_convert_x1f(h, length_, &out_len)
                                                 : s98_convert_mym(h, length_, &out_len);
    if (!img) return false;
    // The old image is freed only now because the converter was still reading from it.
    std::free(image_);
    image_ = img;
    header_ = 0;
    length_ = out_len;
    h = image_;
  }

  uint32_t unpacked = bytes_le32(h + 12);
  uint32_t data_offset = bytes_le32(h + 20);
  uint32_t loop_offset = bytes_le32(h + 24);
  if (unpacked) {
    // Version 2 may state its header length; otherwise the data offset serves as the length.
    uint32_t header_len = version == 2 ? bytes_le32(h + 28) : 0;
    if (!header_len) header_len = data_offset;
    // The header must lie inside the data, and the unpacked image inside the block limit.
    if (header_len > length_ || uint64_t(header_len) + unpacked > QZ_MAX_BLOCK) return false;
    uint64_t total = uint64_t(header_len) + unpacked;
    uint8_t *img = static_cast<uint8_t *>(std::malloc(total));
    if (!img) return false;
    // The header is kept in front of the unpacked body, so the header's offsets apply to the
    // joined image.
    std::memcpy(img, h, header_len);
    uLongf dest_len = unpacked;
    int r = uncompress(img + header_len, &dest_len, h + header_len, length_ - header_len);
    if (r != Z_OK) {
      std::free(img);
      return false;
    }
    std::free(image_);
    image_ = img;
    header_ = 0;
    // uncompress stored the real size in dest_len, which may be less than the header announced.
    length_ = uint32_t(header_len + dest_len);
    h = image_;
  }
  // Offsets outside the image give an empty stream and no loop.
  data_ = data_offset < length_ ? data_offset : length_;
  has_loop_ = loop_offset != 0 && loop_offset < length_;
  loop_ = has_loop_ ? loop_offset : 0;

  numerator_ = bytes_le32(h + 4);
  denominator_ = bytes_le32(h + 8);
  // Missing timing values become 10 and 1000, or 100 syncs per second.
  if (!numerator_) numerator_ = 10;
  if (!denominator_) denominator_ = 1000;

  ReadDevices(version3);
  return true;
}

void S98PLAYER::ReadDevices(bool version3) {
  const uint8_t *h = Image();
  // The slot count marks a device number without a device; Execute skips writes to such numbers.
  std::memset(map_, kSlots, sizeof(map_));
  count_ = 0;
  uint32_t entries = 0;
  bool use_default = false;
  if (version3) {
    uint32_t n = bytes_le32(h + 28);
    // A zero count asks for the default device, while a count with the top bit set yields no
    // devices at all.
    if (n == 0) use_default = true;
    else if (n < 0x80000000u) entries = n < uint32_t(kSlots) ? n : uint32_t(kSlots);
  } else if (bytes_le32(h + 32)) {
    // Older versions carry no count: if the first entry has a type, all slots are tried and the
    // empty ones give no device.
    entries = kSlots;
  } else {
    use_default = true;
  }
  if (use_default) {
    S98DEVICEIF *d = s98_create_device(S98_TYPE_OPNA, 7987200, kRate);
    if (d) {
      devices_[0] = d;
      map_[0] = 0;
      count_ = 1;
    }
    return;
  }
  for (uint32_t j = 0; j < entries; ++j) {
    uint64_t at = 32 + uint64_t(j) * 16;
    S98DEVICEIF *d = nullptr;
    uint32_t pan = 0;
    if (bytes_fit(length_, at, 16)) {
      const uint32_t type = bytes_le32(h + at), clock = bytes_le32(h + at + 4);
      d = s98_create_device(type, clock, kRate);
      pan = bytes_le32(h + at + 8);
      // Type 0 is an empty entry; any other type without a device is a chip not played here.
      if (type != 0 && !s98_device_name(type))
        std::printf("S98 device %u is a chip of type %u, which is not played: its part is silent.\n",
                    unsigned(j), unsigned(type));
      else if (type != 0 && clock > s98_device_max_clock(type))
        std::printf("S98 device %u (%s) runs at %u Hz, above the %u Hz served: its part is silent.\n",
                    unsigned(j), s98_device_name(type), unsigned(clock),
                    unsigned(s98_device_max_clock(type)));
    }
    // Missing devices are stored as null and still counted, so an entry's index stays equal to the
    // device number used in the commands.
    devices_[count_] = d;
    if (d) {
      map_[j] = uint8_t(j);
      d->SetPan(pan);
    }
    count_++;
  }
}
