// The YM loader: LHA unpacking, the nine kinds of file and de-interleaving. Every read
// stays inside the loaded bytes: declared counts and sizes are cut to what is present.
#include "eng_ym/ym_song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/archive.h"
#include "archive/lh5.h"
#include "base.h"
#include "bytes.h"

namespace {

// The 8-byte check string after the id of "YM5!", "YM6!", "MIX1" and "YMT1"/"YMT2" files:
// the files in circulation carry "LeOnArD!"; "KaRbOnX!" is accepted as well.
constexpr const char *kChecks[] = {"LeOnArD!", "KaRbOnX!"};

bool check_string_ok(const std::vector<uint8_t> &f) {
  if (f.size() < 12) return false;
  for (const char *c : kChecks)
    if (std::memcmp(f.data() + 4, c, 8) == 0) return true;
  return false;
}

// Four characters as the big-endian id of a file.
constexpr uint32_t engine_id(const char *s) {
  // Each character goes through uint8_t first so that one above 127 cannot sign-extend into the
  // higher bytes. "YM2!" gives 0x594D3221, which ymSong_parse compares with the first four bytes
  // of the file.
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
constexpr uint32_t kLhaUnpackedSize = 11;
constexpr uint32_t kLhaLevel = 20;
constexpr uint32_t kLhaNameLength = 21;
constexpr uint32_t kLhaDataAfterName = 24;
constexpr int32_t kDefaultRate = 50;
constexpr int32_t kMaxRate = 1000;

// Undivided volume levels >> 7: 4-bit drum levels to 8-bit samples.
constexpr uint8_t kDrum4Bit[16] = {0, 1, 2, 2, 4, 6, 9, 12, 17, 24, 35, 48, 72, 103, 165, 255};

// A cursor over the file copy that never reads past its end.
struct Reader {
  const uint8_t *p;
  uint32_t len;
  uint32_t pos = 0;
  // Needs pos at or below len: the parsers start at 12 only after check_string_ok has found 12
  // bytes, and the methods never move pos past len.
  uint32_t left() const { return len - pos; }
  uint32_t be32() {
    uint32_t v = bytes_be32_at(p, len, pos);
    pos = left() >= 4 ? pos + 4 : len;
    return v;
  }
  uint16_t be16() {
    uint16_t v = bytes_be16_at(p, len, pos);
    pos = left() >= 2 ? pos + 2 : len;
    return v;
  }
  void skip(uint32_t n) { pos += n < left() ? n : left(); }
  // A zero-terminated text; one without its zero runs to the end of the file.
  std::string text() {
    uint32_t start = pos;
    while (pos < len && p[pos]) ++pos;
    std::string s(reinterpret_cast<const char *>(p + start), pos - start);
    if (pos < len) ++pos;
    return s;
  }
  // Returns what is there when fewer than n bytes remain, so callers take the size from the result
  // and not from the declared count.
  std::vector<uint8_t> bytes(uint32_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> v(p + pos, p + pos + n);
    pos += n;
    return v;
  }
};

bool fail(ymSong *song, const char *text) {
  song->last_error = text;
  return false;
}

void set_texts(ymSong *song, const char *author, const char *comment, const char *type,
               const char *player) {
  song->name.clear();
  song->author = author;
  song->comment = comment;
  song->type = type;
  song->player = player;
}

// The player rate and loop frame the renderer can use.
void sanitise_timing(ymSong *song) {
  // ymSong_compute divides by the rate, so zero must not remain. A loop frame outside the song
  // falls back to frame 0, which needs frame_count to be final before this runs.
  if (song->player_rate <= 0) song->player_rate = kDefaultRate;
  if (song->player_rate > kMaxRate) song->player_rate = kMaxRate;
  if (song->loop_frame < 0 || song->loop_frame >= song->frame_count) song->loop_frame = 0;
}

// Frames present: at most the declared count, at most what the bytes after pos hold.
int32_t frames_present(const Reader &r, uint32_t declared, uint32_t frame_bytes) {
  // Only whole frames count: 1000 bytes left at 16 per frame give 62. r must already stand at the
  // first frame, and frame_bytes must not be zero.
  uint32_t have = r.left() / frame_bytes;
  uint32_t n = declared < have ? declared : have;
  return n > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(n);
}

bool parse_headerless(ymSong *song, uint32_t id) {
  uint32_t len = uint32_t(song->file.size());
  // Everything after the id is taken as 14 bytes per frame. The division also drops the 4 loop
  // bytes that end a YM3b file: 1408 bytes give 1404 / 14 = 100 frames.
  song->frame_count = int32_t((len - 4) / 14);
  song->loop_frame = 0;
  if (id == engine_id("YM2!")) {
    song->song_type = YM_TYPE_V2;
    set_texts(song, "Unknown", "Converted by Karbonx.", "YM 2", "YM-Chip driver.");
  } else if (id == engine_id("YM3!")) {
    song->song_type = YM_TYPE_V3;
    set_texts(song, "Unknown", "", "YM 3", "YM-Chip driver.");
  } else {
    song->song_type = YM_TYPE_V3;
    set_texts(song, "Unknown", "", "YM 3b (loop)", "YM-Chip driver.");
    // Stored little-endian, unlike the id; a value outside the song becomes 0 later in
    // sanitise_timing.
    song->loop_frame = len >= 8 ? int32_t(bytes_le32(song->file.data() + len - 4)) : 0;
  }
  ymChip_set_clock(&song->chip, 2000000);
  song->player_rate = 50;
  song->frame_size = 14;
  song->attributes = YM_ATTR_INTERLEAVED | YM_ATTR_TIME_CONTROL;
  song->frame_data = 4;
  return true;
}

bool parse_ym56(ymSong *song, uint32_t id) {
  // Starts behind the id and the check string. The fields are read one after another, so the order
  // of the reads below is the file layout and must not change.
  Reader r{song->file.data(), uint32_t(song->file.size()), 12};
  uint32_t frames = r.be32();
  uint32_t attributes = r.be32();
  uint32_t drum_count = r.be16();
  uint32_t clock = r.be32();
  song->player_rate = r.be16();
  song->loop_frame = int32_t(r.be32());
  r.skip(r.be16());
  song->drums.clear();
  // The test of left() ends the loop when the file runs out, however large the declared count is.
  for (uint32_t i = 0; i < drum_count && r.left() > 0; ++i) {
    ymSample s;
    s.bytes = r.bytes(r.be32());
    s.size = uint32_t(s.bytes.size());
    // Only the low 4 bits are the level: 0x0F becomes 255 and 0x08 becomes 17.
    if (attributes & YM_ATTR_DRUM4BIT)
      for (uint8_t &b : s.bytes) b = kDrum4Bit[b & 15];
    song->drums.push_back(std::move(s));
  }
  song->name = r.text();
  song->author = r.text();
  song->comment = r.text();
  song->frame_data = r.pos;
  song->frame_count = frames_present(r, frames, 16);
  song->song_type = id == engine_id("YM5!") ? YM_TYPE_V5 : YM_TYPE_V6;
  song->type = id == engine_id("YM5!") ? "YM 5" : "YM 6";
  song->player = "YM-Chip driver.";
  song->frame_size = 16;
  song->attributes = YM_ATTR_INTERLEAVED | YM_ATTR_TIME_CONTROL;
  ymChip_set_clock(&song->chip, clock);
  return true;
}

bool parse_mix1(ymSong *song) {
  Reader r{song->file.data(), uint32_t(song->file.size()), 12};
  uint32_t attributes = r.be32();
  uint32_t sample_length = r.be32();
  uint32_t block_count = r.be32();
  std::vector<ymMixBlock> blocks;
  for (uint32_t i = 0; i < block_count && r.left() >= 12; ++i) {
    ymMixBlock b;
    b.start = r.be32();
    b.length = r.be32();
    b.repeat = r.be16();
    b.frequency = r.be16();
    blocks.push_back(b);
  }
  song->name = r.text();
  song->author = r.text();
  song->comment = r.text();
  song->sample_data = r.bytes(sample_length);
  uint32_t have = uint32_t(song->sample_data.size());
  // With bit 0 clear the samples are unsigned, while the renderer reads them as int8_t. Adding 128
  // modulo 256 converts them: 128 becomes 0, the middle level, and 255 becomes 127.
  if (!(attributes & 1))
    for (uint8_t &b : song->sample_data) b = uint8_t(b + 128);
  // Blocks are cut to the sample data; blocks left empty are dropped.
  song->blocks.clear();
  for (ymMixBlock b : blocks) {
    // This test comes first so that have - b.start below cannot wrap. With 1000 bytes, a block at
    // 900 of length 200 is cut to 100.
    if (b.start >= have) continue;
    if (b.length > have - b.start) b.length = have - b.start;
    if (b.length == 0) continue;
    song->blocks.push_back(b);
  }
  if (song->blocks.empty()) return fail(song, "Not a valid YM format !");
  song->song_type = YM_TYPE_MIX1;
  song->type = "MIX1";
  song->player = "Digi-Mix driver.";
  song->current_block = -1;
  song->attributes = YM_ATTR_SIGNED;
  // No frames and no rate: ymSong_get_length gives 0, and ymSong_compute branches to the block
  // renderer before it divides by the rate.
  song->frame_count = 0;
  song->player_rate = 0;
  song->loop_frame = 0;
  return true;
}

bool parse_tracker(ymSong *song, uint32_t id) {
  bool v2 = id == engine_id("YMT2");
  Reader r{song->file.data(), uint32_t(song->file.size()), 12};
  song->voice_count = r.be16();
  song->player_rate = r.be16();
  uint32_t frames = r.be32();
  song->loop_frame = int32_t(r.be32());
  uint32_t sample_count = r.be16();
  uint32_t attributes = r.be32();
  // voice_count is the bound for song->voices and the cells of a frame, so a count outside 1 to
  // kYmMaxVoices is refused before either is used.
  if (song->voice_count < 1 || song->voice_count > kYmMaxVoices) {
    song->voice_count = 0;
    return fail(song, "Not a valid YM format !");
  }
  song->name = r.text();
  song->author = r.text();
  song->comment = r.text();
  song->drums.clear();
  for (uint32_t i = 0; i < sample_count && r.left() > 0; ++i) {
    ymSample s;
    uint32_t size = r.be16();
    // A loop as long as the sample repeats all of it; that is what YMT1 entries get, since only
    // YMT2 entries carry a loop length.
    uint32_t loop = size;
    if (v2) {
      loop = r.be16();
      r.skip(2);
    }
    s.bytes = r.bytes(size);
    s.size = uint32_t(s.bytes.size());
    // mix_voice steps back from the end by the loop length, so it may not exceed the size.
    s.loop = loop < s.size ? loop : s.size;
    song->drums.push_back(std::move(s));
  }
  song->frame_data = r.pos;
  song->frame_count = frames_present(r, frames, uint32_t(song->voice_count) * 4);
  if (song->frame_count == 0) return fail(song, "Not a valid YM format !");
  song->song_type = YM_TYPE_TRACKER;
  song->type = v2 ? "YM-T2" : "YM-T1";
  song->player = "Universal Tracker";
  song->frame_size = 16;
  ymChip_set_clock(&song->chip, 2000000);
  // YMT2 keeps the shift in the top four bits: 0x30000001 gives shift 3 and leaves 0x00000001 as
  // attributes.
  song->freq_shift = v2 ? int32_t(attributes >> 28) : 0;
  song->attributes = (v2 ? attributes & 0x0FFFFFFFu : attributes) | YM_ATTR_TIME_CONTROL;
  sanitise_timing(song);
  // Also reorders interleaved cells, so it must follow the assignments of voice_count,
  // frame_count, frame_data and attributes.
  ymSong_tracker_volume_table(song, 100);
  return true;
}

// lh5_decode's callbacks over the one unpacking in progress.
struct Lh5Job {
  // The callbacks have no context argument, so the job sits in one shared object and two
  // unpackings must not overlap.
  const uint8_t *src;
  uint32_t src_left;
  uint8_t *dst;
  uint32_t dst_size, dst_pos;
} lh5_job;

int32_t lh5_read(uint8_t *buffer, int32_t n) {
  uint32_t k = uint32_t(n) < lh5_job.src_left ? uint32_t(n) : lh5_job.src_left;
  if (n <= 0 || k == 0) return 0;
  std::memcpy(buffer, lh5_job.src, k);
  lh5_job.src += k;
  lh5_job.src_left -= k;
  return int32_t(k);
}

int32_t lh5_write(const uint8_t *buffer, int32_t n) {
  uint32_t room = lh5_job.dst_size - lh5_job.dst_pos;
  uint32_t k = n > 0 && uint32_t(n) < room ? uint32_t(n) : room;
  if (n <= 0 || k == 0) return -1;
  std::memcpy(lh5_job.dst + lh5_job.dst_pos, buffer, k);
  lh5_job.dst_pos += k;
  return int32_t(k);
}

// malloc(0) may return null, which would look like a failed allocation, so at least one byte is
// asked for.
void *lh5_alloc(uint32_t size) { return std::malloc(size ? size : 1); }
void lh5_free(void *block) { std::free(block); }

}  // namespace

bool ym_lh5_unpack(const uint8_t *packed, uint32_t packed_length, uint8_t *destination,
                   uint32_t unpacked_size) {
  lh5_job = {packed, packed_length, destination, unpacked_size, 0};
  bool ok = lh5_decode(lh5_read, lh5_write, lh5_alloc, lh5_free, unpacked_size) == 0;
  lh5_job = {};
  return ok;
}

void ymSong_unload(ymSong *song) {
  song->loaded = 0;
  song->end = 0;
  song->paused = 1;
  song->name.clear();
  song->author.clear();
  song->comment.clear();
  song->type.clear();
  song->player.clear();
  // clear() would keep the capacity; swapping with an empty temporary frees the memory at once.
  std::vector<uint8_t>().swap(song->file);
  std::vector<ymSample>().swap(song->drums);
  std::vector<uint8_t>().swap(song->sample_data);
  std::vector<ymMixBlock>().swap(song->blocks);
  song->frame_count = 0;
  song->voice_count = 0;
  song->frame_data = 0;
  song->file_length = 0;
  // The voices hold raw pointers into song->drums, which has just been freed.
  for (ymTrackerVoice &v : song->voices) v = ymTrackerVoice();
}

// Replaces song->file by its unpacked content. A file without the "-lh5-" mark at offset 2 is not
// an error: the result is true and its bytes stay unchanged.
bool ymSong_depack(ymSong *song) {
  std::vector<uint8_t> &f = song->file;
  if (f.size() < 7 || f[0] == 0 || std::memcmp(f.data() + 2, "-lh5-", 5) != 0) return true;
  uint32_t len = uint32_t(f.size());
  if (len <= kLhaNameLength) return fail(song, "LH5 Depacking Error !");
  if (f[kLhaLevel] != 0) return fail(song, "LHARC Header must be 0 !");
  uint32_t unpacked = bytes_le32(f.data() + kLhaUnpackedSize);
  uint32_t data = kLhaDataAfterName + f[kLhaNameLength];
  if (data > len) return fail(song, "LH5 Depacking Error !");
  // The size is the header's own claim, so it is tested before memory is taken for it.
  if (!archive_size_allowed(unpacked, "YM unpacked data")) return fail(song, "MALLOC Failed !");
  std::vector<uint8_t> out;
  try {
    out.resize(unpacked);
  } catch (const std::bad_alloc &) {
    return fail(song, "MALLOC Failed !");
  }
  if (!ym_lh5_unpack(f.data() + data, len - data, out.data(), unpacked))
    return fail(song, "LH5 Depacking Error !");
  f.swap(out);
  song->file_length = unpacked;
  return true;
}

// Turns register-by-register order into frame-by-frame order. With 2 registers and 3 frames, a0 a1
// a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2: b0 moves from src[1 * 3 + 0] to out[0 * 2 + 1].
bool ymSong_deinterleave(ymSong *song) {
  uint32_t r = uint32_t(song->frame_size), n = uint32_t(song->frame_count);
  std::vector<uint8_t> out;
  try {
    out.resize(uint64_t(r) * n);
  } catch (const std::bad_alloc &) {
    return fail(song, "Malloc error in deInterleave()\n");
  }
  const uint8_t *src = song->file.data() + song->frame_data;
  for (uint32_t reg = 0; reg < r; ++reg)
    for (uint32_t f = 0; f < n; ++f) out[uint64_t(f) * r + reg] = src[uint64_t(reg) * n + f];
  // From here the file holds nothing but frames, so frame_data must become 0. The drums survive
  // because the parser copied them out.
  song->file.swap(out);
  song->frame_data = 0;
  song->attributes &= ~YM_ATTR_INTERLEAVED;
  return true;
}

bool ymSong_parse(ymSong *song) {
  const std::vector<uint8_t> &f = song->file;
  if (f.size() < 4) return fail(song, "Unknow YM format !");
  uint32_t id = bytes_be32(f.data());
  bool checked = id == engine_id("YM5!") || id == engine_id("YM6!") || id == engine_id("MIX1") ||
                 id == engine_id("YMT1") || id == engine_id("YMT2");
  if (checked && !check_string_ok(f))
    return fail(song, "Not a valid YM format !");
  bool ok;
  if (id == engine_id("YM2!") || id == engine_id("YM3!") || id == engine_id("YM3b"))
    ok = parse_headerless(song, id);
  else if (id == engine_id("YM4!"))
    return fail(song, "No more YM4! support. Use YM5! format.");
  else if (id == engine_id("YM5!") || id == engine_id("YM6!"))
    ok = parse_ym56(song, id);
  else if (id == engine_id("MIX1"))
    return parse_mix1(song);
  else if (id == engine_id("YMT1") || id == engine_id("YMT2"))
    return parse_tracker(song, id);
  else
    return fail(song, "Unknow YM format !");
  // MIX1 and tracker songs have returned above with their own checks; only register dumps reach
  // the shared ones here.
  if (!ok) return false;
  if (song->frame_count <= 0) return fail(song, "Not a valid YM format !");
  sanitise_timing(song);
  if (song->attributes & YM_ATTR_INTERLEAVED) return ymSong_deinterleave(song);
  return true;
}

// Whatever the song held is dropped first, so bytes must not point into song->file. On failure the
// song is left unloaded with the reason in last_error.
bool ymSong_load_memory(ymSong *song, const uint8_t *bytes, uint32_t length) {
  ymSong_stop(song);
  ymSong_unload(song);
  song->last_error.clear();
  song->file_length = length;
  try {
    song->file.assign(bytes, bytes + length);
  } catch (const std::bad_alloc &) {
    return fail(song, "MALLOC Error");
  }
  if (!ymSong_depack(song) || !ymSong_parse(song)) {
    std::string error = song->last_error;
    ymSong_unload(song);
    song->last_error = error;
    return false;
  }
  song->file_length = uint32_t(song->file.size());
  ymChip_reset(&song->chip);
  song->loaded = 1;
  // A loaded song plays without a call of ymSong_play.
  song->paused = 0;
  return true;
}

// A failure to open or read returns before ymSong_load_memory, so a song loaded earlier stays as
// it was apart from last_error.
bool ymSong_load_file(ymSong *song, const char *path) {
  FILE *in = std::fopen(path, "rb");
  if (!in) return fail(song, "File not Found");
  std::fseek(in, 0, SEEK_END);
  long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  if (size < 0 || uint64_t(size) > QZ_MAX_BLOCK) {
    std::fclose(in);
    return fail(song, "File is corrupted.");
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size_t(size));
  } catch (const std::bad_alloc &) {
    std::fclose(in);
    return fail(song, "MALLOC Error");
  }
  size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  if (got != bytes.size()) return fail(song, "File is corrupted.");
  return ymSong_load_memory(song, bytes.data(), uint32_t(bytes.size()));
}
