// SC68 and SNDH files read into a disk, verified, recognised by URL and written back.
#include "eng_sc68/file/sc68file.h"

#include <cstring>

#include "archive/ice.h"
#include "eng_sc68/file/support68.h"

// Turns SC68 and SNDH byte streams into a disk of tracks, and a disk back into an SC68 file.
// SC68file_read_header classifies the stream, then SC68file_load hands it to the chunk reader or
// the SNDH reader, or unpacks ICE data and starts again on the result. Both readers put the file's
// bytes in the same allocation as the disk, point texts and music into them, and finish in
// validate, which fills the gaps. Saving runs the writer twice, first on a null stream to learn
// the length that the base chunk must state.
const char kSc68Header[56] = "SC68 Music-file / (c) Vandermoltrixcape / Brimvolk-Qa  ";
// The other fixed opening: the base chunk follows directly after these 12 bytes, whereas the text
// header takes 56.
const uint8_t kSc68LeadIn[12] = {'S', 'C', '6', '8', 0, 0x02, 0xFF, 0xA9, 0xDF, 0xEB, 0xD1, 0};

namespace {

constexpr uint32_t kSndhMagic = 0x534E4448u;  // "SNDH"
// 67108864 bytes: the limit is tested on the size the packed header claims, before any output
// memory is requested.
constexpr uint32_t kMaxIceOutput = 64u << 20;
constexpr uint32_t kMaxRate = 1000;

struct State {
  int ice_depth = 0;  // ICE layers being unpacked by nested loads and verifies
};
State S;

// SNDH values are big-endian while SC68 chunks are little-endian; joining single bytes also works
// at any alignment.
inline uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const char *name_of(stream68 *is) {
  const char *n = stream68_name(is);
  return n ? n : "<nil>";
}

// Takes ownership of disk, which may be null, and returns nullptr so that a reader can fail in a
// single return statement.
sc68_disk *load_failed(stream68 *is, sc68_disk *disk, const char *reason) {
  err68_push("SC68file_load(%s) : Failed (%s)", name_of(is), reason);
  heap68_free(disk);
  return nullptr;
}

// The pad bytes stay zero after the file's data, so a text that runs to the very end of the file
// still has a terminator.
sc68_disk *new_disk(uint32_t data_size, uint32_t pad) {
  sc68_disk *d = static_cast<sc68_disk *>(heap68_calloc(sizeof(sc68_disk) + data_size + pad));
  if (d) d->data_size = data_size;
  return d;
}

// Index of the byte after the first "SNDH" found the header reader's way: bytes 0-3,
// then bytes 6, 7, ... shifted in one at a time. -1 when there is none.
int64_t find_sndh(const uint8_t *p, uint32_t n) {
  if (n < 4) return -1;
  uint32_t v = be32(p);
  if (v == kSndhMagic) return 4;
  // Bytes 4 and 5 are left out of the window. With the tag in bytes 12 to 15 the match comes at i
  // = 15 and the result is 16, the first byte after it.
  for (uint32_t i = 6; i < n; ++i) {
    v = v << 8 | p[i];
    if (v == kSndhMagic) return int64_t(i) + 1;
  }
  return -1;
}

// The disk's defaults, times and flags; nullptr (disk freed) when it cannot play.
sc68_disk *validate(stream68 *is, sc68_disk *d) {
  if (d->track_count <= 0) {
    err68_push("No music defined");
    return load_failed(is, d, "validation test");
  }
  if (d->default_track < 0 || d->default_track >= d->track_count) d->default_track = 0;
  // Has to be settled before the loop, because a first track without a name takes the disk's.
  if (!d->name) d->name = "???";
  d->total_time = 0;
  d->hardware = 0;
  const sc68_music_entry *prev = nullptr;
  const char *composer = nullptr;
  for (int i = 0; i < d->track_count; ++i) {
    sc68_music_entry &e = d->tracks[i];
    if (!e.load_address) e.load_address = 0x8000;
    // Must come before the frame and time sums, which divide by the rate.
    if (!e.replay_rate) e.replay_rate = 50;
    // A frame must yield samples and fit the frame buffers.
    if (e.replay_rate > kMaxRate) e.replay_rate = kMaxRate;
    // A frame count takes precedence over a time: 3000 frames at 50 per second give 60000 ms.
    // Without one, 60000 ms at 50 gives 3000 frames. The products are made in 64 bits because they
    // can exceed 32.
    if (e.frames)
      e.time = uint32_t(uint64_t(e.frames) * 1000 / e.replay_rate);
    else
      e.frames = uint32_t(uint64_t(e.replay_rate) * e.time / 1000);
    // Start is the sum of the earlier times: tracks of 60000 and 30000 ms start at 0 and 60000.
    e.start = d->total_time;
    d->total_time += e.time;
    if (!e.hardware) e.hardware = kSc68HwYm;
    d->hardware |= e.hardware;
    if (!e.name) e.name = prev ? prev->name : d->name;
    if (!e.author) e.author = prev ? prev->author : "???";
    // The composer carries over separately from the author. If track 1 names only author A, A
    // becomes its composer; a track 2 by author B with no composer still gets A.
    if (e.composer)
      composer = e.composer;
    else if (composer)
      e.composer = composer;
    else
      e.composer = composer = e.author;
    // The bytes are shared, not copied. write_disk compares these pointers to store shared music
    // once.
    if (!e.data && prev) {
      e.data = prev->data;
      e.data_size = prev->data_size;
    }
    // Only the first track can fail here, since each later one inherits data from a track that
    // passed.
    if (!e.data) {
      err68_push("music #%d as no data", i);
      return load_failed(is, d, "validation test");
    }
    prev = &e;
  }
  return d;
}

bool is_id(const uint8_t *p, const char *id) { return p[0] == uint8_t(id[0]) && p[1] == uint8_t(id[1]); }

// The chunk's integer: its own bytes (at most 4), little-endian.
uint32_t chunk_int(const uint8_t *body, int32_t size) {
  uint8_t b[4] = {0, 0, 0, 0};
  // Missing bytes stay zero: a two-byte body 32 00 reads as 50, and an empty one as 0.
  std::memcpy(b, body, size_t(size < 4 ? size : 4));
  return le32(b);
}

sc68_disk *load_sc68(stream68 *is, int32_t n) {
  int left = stream68_length(is) - stream68_tell(is);
  if (left < 0 || n > left) return load_failed(is, nullptr, "read data");
  // Files in use store the base chunk's size without its own 8 bytes: their chunks
  // then run 8 bytes past n. Those bytes are read too when the file has them.
  const int32_t declared = n;
  if (left - n >= 8) n += 8;
  sc68_disk *d = new_disk(uint32_t(n), 3);
  if (!d) return load_failed(is, nullptr, "memory allocation");
  uint8_t *data = d->data();
  if (stream68_read(is, data, n) != n) return load_failed(is, d, "read data");
  if (n == 0) return validate(is, d);
  if (n < 8 || !is_id(data, "SC")) return load_failed(is, d, "prematured end of file");

  static const char *const kTrackIds[] = {"MN", "AN", "CN", "RE", "D0", "AT",
                                          "FR", "TI", "FQ", "LP", "TY", "DA"};
  int64_t remaining = n;
  uint32_t pos = 0;
  sc68_music_entry *cur = nullptr;
  for (;;) {
    const uint8_t *chunk = data + pos;
    const uint8_t *id = chunk + 2;
    int32_t size = int32_t(le32(chunk + 4));
    // The subtraction keeps a huge size from overflowing the test. remaining is at least 8 here,
    // ensured by the length check before the loop and by the one that ends each round.
    if (size < 0 || size > remaining - 8) return load_failed(is, d, "prematured end of file");
    const uint8_t *body = chunk + 8;
    const char *text = reinterpret_cast<const char *>(body);
    if (is_id(id, "FN")) {
      // Texts are not copied: they point into the disk's own bytes and live exactly as long as the
      // disk.
      d->name = text;
    } else if (is_id(id, "DF")) {
      d->default_track = int32_t(chunk_int(body, size));
    } else if (is_id(id, "MU")) {
      // When the track table is full, reading stops and the tracks gathered so far are kept.
      if (d->track_count == kSc68MaxTracks) break;
      cur = &d->tracks[d->track_count++];
      cur->loops = 1;
    } else if (is_id(id, "EF")) {
      break;
    } else {
      bool track_chunk = false;
      for (const char *t : kTrackIds) track_chunk |= is_id(id, t);
      // A track's chunks need an "MU" before them. The failure names the chunk that came too
      // early, while chunks of unknown kinds are simply stepped over.
      if (track_chunk && !cur) {
        char reason[3] = {char(id[0]), char(id[1]), 0};
        return load_failed(is, d, reason);
      }
      if (track_chunk) {
        uint32_t v = chunk_int(body, size);
        if (is_id(id, "MN")) cur->name = text;
        else if (is_id(id, "AN")) cur->author = text;
        else if (is_id(id, "CN")) cur->composer = text;
        else if (is_id(id, "RE")) cur->replay = text;
        else if (is_id(id, "D0")) cur->d0 = v;
        else if (is_id(id, "AT")) cur->load_address = v;
        else if (is_id(id, "FR")) cur->frames = v;
        // A time too long for the millisecond count (0xFFFFFFFF in files in use)
        // is not known.
        else if (is_id(id, "TI")) cur->time = v < 0xFFFFFFFFu / 1000 ? v * 1000 : 0;
        else if (is_id(id, "FQ")) cur->replay_rate = v;
        else if (is_id(id, "LP")) cur->loops = v;
        else if (is_id(id, "TY")) cur->hardware = size ? body[0] & 15u : 0;
        else if (is_id(id, "DA")) {
          cur->data = body;
          cur->data_size = uint32_t(size);
        }
      }
    }
    remaining -= 8 + int64_t(size);
    // Chunks may end at either length. With 108 bytes of chunks and a declared 100, an 8-byte "EF"
    // at the end is not even reached: 100 bytes are used up just before it.
    if (remaining == 0 || n - remaining == declared) break;
    if (remaining < 8) return load_failed(is, d, "prematured end of file");
    pos += 8 + uint32_t(size);
    if (!is_id(data + pos, "SC")) return load_failed(is, d, "prematured end of file");
  }
  return validate(is, d);
}

// A run of decimal digits at p, stopping at stop; saturates. Moves p past it.
uint32_t digits(const uint8_t *data, uint32_t &p, uint32_t stop) {
  uint64_t v = 0;
  while (p < stop && data[p] >= '0' && data[p] <= '9') {
    v = v * 10 + (data[p++] - '0');
    // Holding v at 2147483647 each round keeps the next multiplication by ten far within 64 bits
    // and lets the result fit a signed int.
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  }
  return uint32_t(v);
}

bool tag_is(const uint8_t *p, const char *tag) { return !std::memcmp(p, tag, std::strlen(tag)); }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Cleans the zero-terminated text at data[p] in place (controls and blanks inside it
// become blanks, trailing ones go) and returns the position after its zero byte.
uint32_t clean_text(uint8_t *data, uint32_t p) {
  char *text = reinterpret_cast<char *>(data + p);
  // The return value uses the length before trimming, so the scan resumes at the right byte. "Abc"
  // followed by a blank and a tab becomes "Abc", yet the result is p + 6.
  size_t len = std::strlen(text), last = 0;
  for (size_t i = 0; i < len; ++i) {
    if (uint8_t(text[i]) <= 0x20) text[i] = ' ';
    else last = i + 1;
  }
  text[last] = 0;
  return p + uint32_t(len) + 1;
}

// Where the per-track tables of an SNDH header lie (0: not given).
struct SndhTables {
  uint32_t time = 0;   // "TIME": a big-endian word of seconds per track
  uint32_t frames = 0; // "FRMS": a big-endian long of frames per track (0: not known)
  uint32_t names = 0;  // "!#SN": a big-endian word per track, the offset of its name
};

// The SNDH reader. The header is a run of tags after "SNDH" up to "HDNS": texts
// ("COMM", "TITL", "RIPP", "CONV", "YEAR", "FLAG"), decimal numbers ("##" track count,
// "!#" default track, "TA"/"TB"/"TC"/"TD" timer and "!V" vertical blank rates, "TIME"
// in its old decimal form) and per-track tables ("TIME" words, "FRMS" longs, "!#SN"
// name offsets). Zero bytes between tags pad them to even positions. A file without
// "##" holds one track.
sc68_disk *load_sndh(stream68 *is) {
  int length = stream68_length(is);
  // The rewind is needed because the header reader has already consumed bytes, and the music here
  // is the whole file, header included.
  if (length <= 32 || stream68_seek_to(is, 0) != 0) return load_failed(is, nullptr, "read header");
  sc68_disk *d = new_disk(uint32_t(length), 4);
  if (!d) return load_failed(is, nullptr, "read header");
  uint8_t *data = d->data();
  if (stream68_read(is, data, length) != length) return load_failed(is, d, "read header");
  const uint32_t n = uint32_t(length);
  sc68_music_entry &first = d->tracks[0];
  // Only the first track is given the data; validate passes the same pointer on to the others.
  first.data = data;
  first.data_size = n;
  first.replay = "sndh_ice";

  int64_t found = find_sndh(data, n);
  if (found < 0) {
    msg68_debug("NO MAGIC ! What the heck\n");
    return load_failed(is, d, "read header");
  }
  uint32_t pos = uint32_t(found), timer = 0, seconds = 0, unknown = 0, default_track = 0;
  int64_t count = -1;  // -1: no "##"
  SndhTables tables;
  // Tags are compared four bytes at a time, so the scan ends early enough to keep them inside the
  // file. The length check above keeps this from wrapping below zero.
  const uint32_t stop = n - 4;
  // Tracks the per-track tables are read for while the count is not known yet.
  auto known = [&] { return uint32_t(count > 0 ? (count > kSc68MaxTracks ? kSc68MaxTracks : count) : 1); };
  while (pos < stop) {
    const uint8_t *p = data + pos;
    if (tag_is(p, "HDNS")) break;  // the header's end
    if (!p[0]) {  // padding between tags
      ++pos;
      continue;
    }
    if (tag_is(p, "COMM") || tag_is(p, "TITL") || tag_is(p, "RIPP") || tag_is(p, "CONV") ||
        tag_is(p, "FLAG")) {
      char *text = reinterpret_cast<char *>(data + pos + 4);
      if (tag_is(p, "COMM")) first.author = text;
      if (tag_is(p, "TITL")) d->name = text;
      pos = clean_text(data, pos + 4);
    } else if (tag_is(p, "MuMo")) {
      msg68_debug("FOUND MuMo (don't know what to do ith that)\n");
      pos += 4;
    } else if (tag_is(p, "TIME")) {
      pos += 4;
      // A digit tells the old form from the table: as the high byte of a table word, '0' would
      // mean at least 48 * 256 = 12288 seconds.
      if (is_digit(data[pos])) {
        seconds = digits(data, pos, stop);
      } else {
        tables.time = pos;
        pos += 2 * known();
      }
    } else if (tag_is(p, "FRMS")) {
      tables.frames = pos + 4;
      // Steps over the tag and one long per track, so 16 bytes for three tracks.
      pos += 4 + 4 * known();
    } else if (tag_is(p, "!#SN")) {
      // The names follow their offsets; the scan goes on after the last of them.
      tables.names = pos;
      // Name offsets count from the tag itself. With two tracks the tag and offsets fill 8 bytes,
      // so a first name stored right behind them has offset 8. after starts there and grows to the
      // end of the furthest name.
      uint32_t after = pos + 4 + 2 * known();
      for (uint32_t k = 0; k < known() && pos + 6 + 2 * k <= n; ++k) {
        uint32_t at = pos + (uint32_t(data[pos + 4 + 2 * k]) << 8 | data[pos + 5 + 2 * k]);
        // Offsets that point into the tag or beyond the file are passed over.
        if (at >= pos + 4 && at < n) {
          uint32_t end = at + uint32_t(std::strlen(reinterpret_cast<char *>(data + at))) + 1;
          if (end > after) after = end;
        }
      }
      pos = after;
    } else if (tag_is(p, "YEAR")) {
      pos += 4;
      // The number is read only to move pos past it.
      digits(data, pos, stop);
    } else if (tag_is(p, "**")) {
      pos += 4;
    } else if (tag_is(p, "##")) {
      pos += 2;
      count = digits(data, pos, stop);
    } else if (tag_is(p, "!#")) {
      // "!#SN" has to be tested before this shorter tag, or a name table would be taken for a
      // default track.
      pos += 2;
      default_track = digits(data, pos, stop);
    } else if (tag_is(p, "TA") || tag_is(p, "TB") || tag_is(p, "TC") || tag_is(p, "TD")) {
      pos += 2;
      timer = digits(data, pos, stop);
    } else if (tag_is(p, "!V")) {
      pos += 2;
      uint32_t v = digits(data, pos, stop);
      // A timer rate beats the vertical blank rate in whichever order they come, since a later
      // timer tag overwrites this one. Of several timer tags the last counts.
      if (!timer) timer = v;
    } else {
      ++unknown;
      msg68_debug("UNKNOWN TAG #%02u [%c%c%c%c] at %u\n", unknown, p[0], p[1], p[2], p[3], pos);
      // Unknown bytes are stepped over singly in search of the next tag. Eight without a known tag
      // between them end the scan; zero padding neither counts nor resets the tally.
      if (unknown >= 8) break;
      ++pos;
      continue;
    }
    unknown = 0;
  }
  // A text ending in the pad bytes can leave pos one past n. Names must start before this point,
  // so clean_text is not let loose on the music behind the header.
  const uint32_t header_end = pos < n ? pos : n;
  if (count < 0) count = 1;
  if (count > kSc68MaxTracks) count = kSc68MaxTracks;
  // Reached for an explicit "##" of 0; a file without the tag has just been given one track.
  if (count <= 0) {
    err68_push("No music defined");
    return load_failed(is, d, "validation test");
  }
  d->track_count = int32_t(count);
  // Files count tracks from 1 and the disk from 0, so 3 is stored as 2. Zero or a number beyond
  // the last track leaves the first as default.
  if (default_track >= 1 && default_track <= uint32_t(count)) d->default_track = int32_t(default_track - 1);
  uint64_t ms = uint64_t(seconds) * 1000;
  for (int i = 0; i < d->track_count; ++i) {
    sc68_music_entry &e = d->tracks[i];
    e.d0 = uint32_t(i + 1);
    e.loops = 1;
    e.replay_rate = timer;
    e.time = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(ms);
    const uint32_t k = uint32_t(i);
    // A table entry replaces the decimal time: the word 00 78 is 120 seconds, stored as 120000 ms.
    // Even 65535 seconds fit 32 bits.
    if (tables.time && tables.time + 2 * k + 2 <= n)
      e.time = (uint32_t(data[tables.time + 2 * k]) << 8 | data[tables.time + 2 * k + 1]) * 1000;
    // A nonzero count here makes validate work the time out anew and discard the one just set.
    if (tables.frames && tables.frames + 4 * k + 4 <= n) e.frames = be32(data + tables.frames + 4 * k);
    if (tables.names && tables.names + 4 + 2 * k + 2 <= n) {
      uint32_t at = tables.names + (uint32_t(data[tables.names + 4 + 2 * k]) << 8 | data[tables.names + 5 + 2 * k]);
      if (at >= tables.names + 4 && at < header_end) {
        e.name = reinterpret_cast<const char *>(data + at);
        clean_text(data, at);
      }
    }
  }
  return validate(is, d);
}

// Unpacks an ICE stream and hands the bytes to fn through a memory stream; counts the
// layers so that packed data reproducing itself ends.
template <typename Fn>
auto through_ice(stream68 *is, Fn fn) -> decltype(fn(is)) {
  // The header reader has moved the stream, so it is rewound for ice_load. Every failure returns
  // the result type's zero value: nullptr for a load, 0 for a verify.
  if (S.ice_depth >= kSc68IceDepth || stream68_seek_to(is, 0) != 0) return decltype(fn(is))();
  int size = 0;
  void *bytes = ice_load(is, &size);
  if (!bytes) return decltype(fn(is))();
  auto result = decltype(fn(is))();
  stream68 *ms = stream68_mem_create(bytes, size, kStream68Read);
  if (ms && !stream68_open(ms)) {
    ++S.ice_depth;
    result = fn(ms);
    --S.ice_depth;
  }
  stream68_destroy(ms);
  // The unpacked bytes end here, so fn must not return anything that points into them. A loaded
  // disk qualifies because its reader copied the file into the disk's own storage.
  heap68_free(bytes);
  return result;
}

}  // namespace

int gzip_is_magic(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  // The caller must supply at least three readable bytes; the third one is gzip's code for the
  // deflate method.
  return p && p[0] == 0x1F && p[1] == 0x8B && p[2] == 0x08;
}

void *gzip_load(const char *name, int *size) {
  err68_push("gzip_load(%s) : no zlib support", name ? name : "<nil>");
  if (size) *size = 0;
  return nullptr;
}

// For an SC68 file the stream is left at the first chunk after the base chunk's head, where
// load_sc68 begins, and the result is a byte count. ICE and SNDH data give a kind code instead,
// and their readers rewind.
int32_t SC68file_read_header(stream68 *is) {
  uint8_t id[56] = {};
  int got = stream68_read(is, id, 12);
  if (got != 12) return err68_push("missing ID bytes (%d)", got);
  if (!std::memcmp(id, kSc68Header, 12)) {
    // The header's text names the format's authors, and writers differ in what they
    // put after "SC68 Music-file / ": any printable text ending at byte 55 is taken.
    if (stream68_read(is, id + 12, 44) != 44 || std::memcmp(id, kSc68Header, 18) || id[55])
      return err68_push("Not SC68 file : Missing ID");
    for (int i = 18; i < 55; ++i)
      if (id[i] < 0x20 || id[i] > 0x7E) return err68_push("Not SC68 file : Missing ID");
  } else if (!std::memcmp(id, "SC68", 4) && std::memcmp(id, kSc68LeadIn, 12)) {
    // A shorter ID text: "SC68", printable characters and a zero byte, then the base
    // chunk.
    const int at = stream68_tell(is) - 12;
    int more = stream68_read(is, id + 12, 44);
    int z = 4;
    while (z < 12 + (more > 0 ? more : 0) && id[z] >= 0x20 && id[z] <= 0x7E) ++z;
    // Too many bytes were read, so the stream goes back to just after the zero byte, counted from
    // where the ID began. With "SC68 abc" z is 8 and the base chunk is expected 9 bytes in.
    if (z >= 12 + (more > 0 ? more : 0) || id[z] || stream68_seek_to(is, at + z + 1) < 0)
      return err68_push("Not SC68 file : Missing ID");
  } else if (std::memcmp(id, kSc68LeadIn, 12)) {
    if (gzip_is_magic(id)) return kSc68KindGzip;
    if (ice_is_magic(id)) return kSc68KindIce;
    // Brings id to 32 bytes, the span in which the "SNDH" tag must appear.
    if (stream68_read(is, id + 12, 20) != 20 || find_sndh(id, 32) < 0)
      return err68_push("Not SC68 file : Missing ID");
    return kSc68KindSndh;
  }
  uint8_t base[8] = {};
  if (stream68_read(is, base, 4) != 4 || std::memcmp(base, "SC68", 4))
    return err68_push("Not SC68 file : Missing BASE Chunk");
  if (stream68_read(is, base + 4, 4) != 4) return err68_push("Not SC68 file : Weird BASE Chunk size");
  uint32_t size = le32(base + 4);
  // The unsigned test also refuses sizes with the top bit set, so the result is between 1 and
  // 2147483639.
  if (size <= 8 || size > 0x7FFFFFFFu) return err68_push("Not SC68 file : Weird BASE Chunk size");
  return int32_t(size - 8);
}

sc68_disk *SC68file_load(stream68 *is) {
  int32_t kind = SC68file_read_header(is);
  if (kind == kSc68KindIce) {
    // The unpacked bytes go through the whole recognition again, so they may be SC68, SNDH or a
    // further ICE layer.
    sc68_disk *d = through_ice(is, [](stream68 *ms) { return SC68file_load(ms); });
    return d ? d : load_failed(is, nullptr, "read header");
  }
  if (kind == kSc68KindSndh) return load_sndh(is);
  if (kind < 0) return load_failed(is, nullptr, "read header");
  return load_sc68(is, kind);
}

// The disk keeps its own copy of the bytes, so data may be released once this returns.
sc68_disk *SC68file_load_mem(const void *data, int size) {
  stream68 *is = stream68_mem_create(data, size, kStream68Read);
  if (!is) return nullptr;
  sc68_disk *d = stream68_open(is) ? nullptr : SC68file_load(is);
  stream68_destroy(is);
  return d;
}

sc68_disk *SC68file_load_url(const char *url) {
  stream68_info info = {5, -1, -1, -1};
  stream68 *is = stream68_create_url(url, kStream68Read, &info);
  if (!is) return nullptr;
  sc68_disk *d = SC68file_load(is);
  stream68_destroy(is);
  // Track, loop and time requests apply only to a music resource, the type 4 that default_open
  // reports.
  if (!d || info.kind != 4) return d;
  msg68_debug("On the fly path: #%d/%d/%d\n", info.track, info.loop, info.time);
  // Requests count from 1: for 3, tracks[2] is copied into slot 0 and the disk shrinks to that
  // track. Totals and hardware must follow, as they described all the tracks. A number out of
  // range leaves the disk whole.
  if (info.track >= 1 && info.track <= d->track_count) {
    d->tracks[0] = d->tracks[info.track - 1];
    d->tracks[0].start = 0;
    d->tracks[0].track_number = uint32_t(info.track);
    d->track_count = 1;
    d->default_track = 0;
    d->total_time = d->tracks[0].time;
    d->hardware = d->tracks[0].hardware;
  }
  if (info.loop != -1)
    for (int i = 0; i < d->track_count; ++i) d->tracks[i].loops = uint32_t(info.loop);
  // The time is in seconds and applies to each remaining track. At a rate of 50, 90 gives 90000 ms
  // and 4500 frames, and the starts are added up again.
  if (info.time != -1) {
    d->total_time = 0;
    for (int i = 0; i < d->track_count; ++i) {
      sc68_music_entry &e = d->tracks[i];
      e.time = uint32_t(uint64_t(uint32_t(info.time)) * 1000);
      e.frames = uint32_t(uint64_t(e.replay_rate) * e.time / 1000);
      e.start = d->total_time;
      d->total_time += e.time;
    }
  }
  return d;
}

int SC68file_verify(stream68 *is) {
  int32_t kind = SC68file_read_header(is);
  if (kind == kSc68KindIce) {
    // Zero is what through_ice returns when it cannot unpack, but it is also a successful verify.
    // Adding 1 inside and taking it off outside turns that failure into -1.
    int r = through_ice(is, [](stream68 *ms) { return SC68file_verify(ms) + 1; });
    return r - 1;
  }
  // Only the opening is judged: a recognised file with damaged chunks or tags still passes here.
  return kind >= 0 || kind == kSc68KindSndh ? 0 : -1;
}

int SC68file_verify_mem(const void *data, int size) {
  stream68 *is = stream68_mem_create(data, size, kStream68Read);
  if (!is || stream68_open(is)) {
    stream68_destroy(is);
    return -1;
  }
  int r = SC68file_verify(is);
  stream68_destroy(is);
  return r;
}

int SC68file_verify_url(const char *url) {
  stream68 *is = stream68_create_url(url, kStream68Read, nullptr);
  if (!is) return -1;
  int r = SC68file_verify(is);
  stream68_destroy(is);
  return r;
}

int SC68file_is_our_url(const char *url, const char *exts, int *is_local) {
  if (is_local) *is_local = 0;
  if (!url || !*url) return 0;
  // A list is a run of zero-terminated strings closed by an empty one; the literal's own final
  // zero supplies that here.
  static const char kDefault[] = ".sc68\0.sndh\0.snd\0";
  if (!exts) exts = kDefault;
  char protocol[16];
  bool has_protocol = str68_protocol(protocol, sizeof protocol, url) == 0;
  if (has_protocol && !str68_strcmp(protocol, "RSC68")) {
    if (is_local) *is_local = 1;
    return 1;
  }
  if (has_protocol && !str68_strcmp(protocol, "SC68")) {
    if (is_local) {
      char inner[16];
      const char *rest = url + 7;
      *is_local = str68_is_local_protocol(str68_protocol(inner, sizeof inner, rest) ? nullptr : inner);
    }
    return 1;
  }
  if (is_local) *is_local = str68_is_local_protocol(has_protocol ? protocol : nullptr);
  // Looking only behind the last slash keeps a dot in a folder name from passing for an extension.
  const char *slash = std::strrchr(url, '/');
  const char *name = slash ? slash + 1 : url;
  const char *endp = name + std::strlen(name);
  const char *ext = nullptr;
  for (const char *p = endp; p > name && endp - p < 15;) {
    --p;
    if (*p != '.') continue;
    // A ".gz" ending is peeled off and the search goes on: "tune.sc68.gz" yields ".sc68".
    if (endp - p == 3 && str68_toupper(p[1]) == 'G' && str68_toupper(p[2]) == 'Z') {
      endp = p;
      continue;
    }
    ext = p;
    break;
  }
  if (!ext) return 0;
  // After such a peel the extension is not zero-terminated, so it is compared by length and
  // characters, ignoring case.
  size_t len = size_t(endp - ext);
  for (const char *e = exts; *e; e += std::strlen(e) + 1) {
    if (std::strlen(e) != len) continue;
    size_t i = 0;
    while (i < len && str68_toupper(uint8_t(e[i])) == str68_toupper(uint8_t(ext[i]))) ++i;
    if (i == len) return 1;
  }
  return 0;
}

// ---- writing -------------------------------------------------------------------------

int SC68file_write_chunk(stream68 *os, const char *id, const void *data, int size) {
  uint8_t head[8] = {'S', 'C', uint8_t(id[0]), uint8_t(id[1]), 0, 0, 0, 0};
  // Bodies are padded to an even size: 5 bytes are declared as 6 and followed by one zero.
  uint32_t even = (uint32_t(size) + 1) & ~1u;
  for (int i = 0; i < 4; ++i) head[4 + i] = uint8_t(even >> (8 * i));
  if (stream68_write(os, head, 8) != 8) return -1;
  // With null data only the head is written, which lets the base chunk announce the size of
  // everything that follows it.
  if (size > 0 && data) {
    if (stream68_write(os, data, size) != size) return -1;
    if (size & 1) {
      uint8_t zero = 0;
      if (stream68_write(os, &zero, 1) != 1) return -1;
    }
  }
  return 0;
}

namespace {

int write_int(stream68 *os, const char *id, uint32_t v) {
  // A zero gets no chunk. write_disk uses this to leave out a load address of 0x8000 and a rate of
  // 50, which validate restores.
  if (!v) return 0;
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  return SC68file_write_chunk(os, id, b, 4);
}

int write_text(stream68 *os, const char *id, const char *text) {
  if (!text || !*text) return 0;
  // The zero byte is stored too, because the reader uses the text in place.
  return SC68file_write_chunk(os, id, text, int(std::strlen(text) + 1));
}

bool differs(const char *a, const char *b) {
  return a && *a && (!b || std::strcmp(a, b));
}

// Writes the whole file; a message for the first failure, nullptr when done.
const char *write_disk(stream68 *os, const sc68_disk *d, uint32_t base_size) {
  if (d->track_count < 1 || d->track_count > kSc68MaxTracks) return "tracks error";
  if (stream68_write(os, kSc68Header, 56) != 56) return "header write error";
  int e = SC68file_write_chunk(os, "68", nullptr, int(base_size));
  e |= write_text(os, "FN", d->name);
  e |= write_int(os, "DF", uint32_t(d->default_track));
  // These start as validate does: a first track named like the disk needs no "MN", but its author
  // is written. Later tracks store just what differs from the track before.
  const char *name = d->name, *author = nullptr, *composer = nullptr;
  const uint8_t *data = nullptr;
  for (int i = 0; i < d->track_count && !e; ++i) {
    const sc68_music_entry &m = d->tracks[i];
    e |= SC68file_write_chunk(os, "MU", nullptr, 0);
    if (differs(m.name, name)) e |= write_text(os, "MN", m.name);
    if (differs(m.author, author)) e |= write_text(os, "AN", m.author);
    if (differs(m.composer, composer)) e |= write_text(os, "CN", m.composer);
    name = m.name;
    author = m.author;
    composer = m.composer;
    e |= write_text(os, "RE", m.replay);
    e |= write_int(os, "D0", m.d0);
    e |= write_int(os, "AT", m.load_address == 0x8000 ? 0 : m.load_address);
    e |= write_int(os, "FR", m.frames);
    // Rounded up to whole seconds, so 1500 ms is stored as 2 and a short track does not become 0.
    e |= write_int(os, "TI", uint32_t((uint64_t(m.time) + 999) / 1000));
    e |= write_int(os, "FQ", m.replay_rate == 50 ? 0 : m.replay_rate);
    e |= write_int(os, "LP", m.loops);
    uint8_t ty[4] = {uint8_t((m.hardware & kSc68HwYm) | (m.hardware & kSc68HwAmiga) |
                             ((m.hardware & (kSc68HwSte | 8)) ? kSc68HwSte : 0)),
                     0, 0, 0};
    e |= SC68file_write_chunk(os, "TY", ty, 4);
    // Tracks sharing one block of music store it with the first of them; on loading, validate
    // hands it to those that follow.
    if (m.data != data) {
      e |= SC68file_write_chunk(os, "DA", m.data, int(m.data_size));
      data = m.data;
    }
  }
  e |= SC68file_write_chunk(os, "EF", nullptr, 0);
  return e ? "chunk write error" : nullptr;
}

}  // namespace

int SC68file_save(stream68 *os, const sc68_disk *disk, int) {
  const char *name = name_of(os);
  if (!os) return err68_push("SC68file_save(%s) : %s", name, "null stream error");
  if (!disk) return err68_push("SC68file_save(%s) : %s", name, "tracks error");
  stream68 *null = stream68_null_create(stream68_name(os));
  if (!null || stream68_open(null)) {
    stream68_destroy(null);
    return err68_push("SC68file_save(%s) : %s", name, "open error");
  }
  // The size passed here may be 0, since the field takes four bytes whatever its value and the
  // length is unaffected.
  const char *why = write_disk(null, disk, 0);
  int length = stream68_length(null);
  stream68_destroy(null);
  if (why) return err68_push("SC68file_save(%s) : %s", name, why);
  if (length < 57) return err68_push("SC68file_save(%s) : %s", name, "weird stream length error");
  // The base chunk's size counts what follows its 8 bytes, as in the files in use.
  why = write_disk(os, disk, uint32_t(length - 64));
  if (why) return err68_push("SC68file_save(%s) : %s", name, why);
  return 0;
}

int SC68file_save_mem(void *buffer, int size, const sc68_disk *disk, int flags) {
  stream68 *os = stream68_mem_create(buffer, size, kStream68Write);
  if (!os || stream68_open(os)) {
    stream68_destroy(os);
    return err68_push("SC68file_save(%s) : %s", "<nil>", "open error");
  }
  int r = SC68file_save(os, disk, flags);
  stream68_destroy(os);
  return r;
}

int SC68file_save_url(const char *url, const sc68_disk *disk, int flags) {
  stream68 *os = stream68_create_url(url, kStream68Write, nullptr);
  if (!os) return err68_push("SC68file_save(%s) : %s", url ? url : "<nil>", "open error");
  int r = SC68file_save(os, disk, flags);
  stream68_destroy(os);
  return r;
}

// ---- ICE streams ---------------------------------------------------------------------

void *ice_load(stream68 *is, int *size) {
  if (size) *size = 0;
  const char *name = name_of(is);
  uint8_t header[kIceHeaderSize] = {};
  if (stream68_read(is, header, 12) != 12) {
    err68_push("ice_load(%s) : no header", name);
    return nullptr;
  }
  int32_t available = 0;
  int32_t unpacked = ice_depacked_size(header, &available);
  if (unpacked < 0) {
    err68_push("ice_load(%s) : not ICE!", name);
    return nullptr;
  }
  int left = stream68_length(is) - stream68_tell(is);
  // Checked before allocating, so the header cannot ask for more input than the stream still
  // holds.
  if (available < 0 || left < 0 || available > left) {
    err68_push("ice_load(%s) : read failed", name);
    return nullptr;
  }
  uint8_t *in = static_cast<uint8_t *>(heap68_alloc(size_t(available) + 12));
  if (!in) {
    err68_push("ice_load(%s) : alloc input buffer failed", name);
    return nullptr;
  }
  // ice_depack takes the packed data with its header in front, so the 12 bytes already read are
  // put back.
  std::memcpy(in, header, 12);
  if (stream68_read(is, in + 12, available) != available) {
    heap68_free(in);
    err68_push("ice_load(%s) : read failed", name);
    return nullptr;
  }
  // A claimed size over the limit is treated like a failed allocation. The extra byte keeps the
  // request above zero for an empty result.
  uint8_t *out = uint32_t(unpacked) > kMaxIceOutput
                     ? nullptr
                     : static_cast<uint8_t *>(heap68_alloc(size_t(unpacked) + 1));
  if (!out) {
    heap68_free(in);
    err68_push("ice_load(%s) : alloc output buffer failed", name);
    return nullptr;
  }
  int r = ice_depack(out, in);
  heap68_free(in);
  if (r) {
    heap68_free(out);
    return nullptr;
  }
  if (size) *size = unpacked;
  return out;
}

// The caller owns the returned bytes and frees them with heap68_free; on failure it gets nullptr
// and a size of 0.
void *ice_load_file(const char *path, int *size) {
  if (size) *size = 0;
  stream68 *is = stream68_file_create(path, kStream68Read);
  if (!is) return nullptr;
  void *out = stream68_open(is) ? nullptr : ice_load(is, size);
  stream68_destroy(is);
  return out;
}
