// .spu engine: a sound-RAM snapshot with voice registers, then a log of register writes,
// either as timed events or as an opcode stream, replayed one output frame at a time.
#include <cstdio>
#include <cstring>

#include "base.h"
#include "bytes.h"
#include "eng_psf/psf.h"
#include "sound/spu/spu.h"

namespace {

constexpr uint32_t kRegisters = 0x80000;
constexpr uint32_t kLogStart = 0x80208;
constexpr uint32_t kEventSize = 12;
constexpr uint32_t kTextSize = 129;  // 128 bytes of text and the terminator
constexpr uint32_t kEventMark = 0xAC44;  // the event format's mark word

struct State {
  const uint8_t *file;
  uint32_t length;
  bool events;
  uint32_t tick, next_tick, end_tick;
  uint32_t event_count, event_index;
  uint32_t pos;
  bool stream_dead;  // an unknown opcode or an entry past the end stopped the replay
  char game[kTextSize], song[kTextSize], company[kTextSize];
};
State g;

bool replay_over() {
  if (g.events) return g.event_index >= g.event_count;
  return g.stream_dead || g.tick >= g.end_tick;
}

void read_header() {
  g.pos = kLogStart;
  g.event_index = 0;
  g.stream_dead = false;
  if (g.events) {
    g.event_count = bytes_le32(g.file + 0x80204);
    g.tick = 0;
  } else {
    g.end_tick = bytes_le32(g.file + 0x80200);
    g.tick = bytes_le32(g.file + 0x80204);
  }
}

// Carries out the opcode entry at the stream position; false when the replay stops.
bool run_entry() {
  const uint8_t *f = g.file;
  uint64_t left = g.length - g.pos;
  if (left < 1) return false;
  uint8_t op = f[g.pos];
  uint64_t size;
  switch (op) {
    case 0: size = 11; break;
    case 1: case 3: size = 9; break;
    case 2: case 5:
      if (left < 5) return false;
      size = 9 + uint64_t(bytes_le32(f + g.pos + 1));
      break;
    case 4: size = 16421; break;
    default:
      std::printf("Unknown opcode %d\n", op);
      std::fflush(stdout);
      return false;
  }
  if (size > left) return false;
  const uint8_t *e = f + g.pos;
  if (op == 0) spu_write_register(bytes_le32(e + 1), bytes_le16(e + 5));
  else if (op == 1) spu_read_register(bytes_le32(e + 1));
  g.next_tick = bytes_le32(e + size - 4);
  g.pos += uint32_t(size);
  return true;
}

void convert_text(uint32_t offset, char *dst) {
  char field[65];
  std::memcpy(field, g.file + offset, 64);
  field[64] = 0;
  qz_sjis_to_utf8(field, dst, kTextSize);
}

}  // namespace

int32_t spu_prep(qz_file *, uint8_t *) { return 1; }

int32_t spu_start(uint8_t *data, uint32_t length) {
  if (length < 3 || std::memcmp(data, "SPU", 3) != 0) return 0;
  if (length < kLogStart) {
    std::printf("SPU: file too short\n");
    std::fflush(stdout);
    return 0;
  }
  g.file = data;
  g.length = length;
  spu_init();
  spu_open();
  spu_set_length(-1, 0);
  spu_inject_ram(data);
  // The block is the 256 halfword registers from 0x1F801C00 on, as the logs hold them: the
  // voices, then the main volume, key and control registers and the reverb settings.
  for (uint32_t n = 0; n < 256; ++n)
    spu_write_register(0x1F801C00u + 2 * n, bytes_le16(data + kRegisters + 2 * n));
  g.events = false;
  if (bytes_le32(data + 0x80200) == kEventMark) {
    uint64_t count = bytes_le32(data + 0x80204);
    g.events = bytes_fit(length, kLogStart, count * kEventSize);
  }
  read_header();
  if (!g.events) g.next_tick = g.tick;
  convert_text(0x04, g.game);
  convert_text(0x44, g.song);
  convert_text(0x84, g.company);
  qz_set_sjis(1);
  return 1;
}

int32_t spu_gen(int16_t *buffer, uint32_t frames) {
  std::memset(buffer, 0, size_t(frames) * 4);
  // A replay that is over reports the end in both formats: an opcode log whose end tick
  // falls on the last frame of a call ends in the next call, not in silence for ever.
  if (replay_over()) {
    song_finished = 1;
    return 1;
  }
  for (uint32_t i = 0; i < frames; ++i) {
    if (g.events) {
      while (g.event_index < g.event_count) {
        const uint8_t *e = g.file + g.pos;
        if (bytes_le32(e) != g.tick) break;
        spu_write_register(bytes_le32(e + 4), bytes_le16(e + 8));
        ++g.event_index;
        g.pos += kEventSize;
      }
    } else if (g.tick >= g.end_tick || g.stream_dead) {
      song_finished = 1;
    } else {
      while (g.tick == g.next_tick) {
        if (!run_entry()) {
          g.stream_dead = true;
          song_finished = 1;
          break;
        }
      }
    }
    ++g.tick;
    spu_async(384);
  }
  psf_output_target = buffer;
  psf_output_capacity = frames * 4;
  spu_flush();
  return 1;
}

int32_t spu_stop() {
  spu_close();
  return 1;
}

int32_t spu_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  read_header();
  return 1;
}

int32_t spu_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Game: ", "%.128s", g.game);
  engine_info_row(info, 2, "Song: ", "%.128s", g.song);
  engine_info_row(info, 3, "Company: ", "%.128s", g.company);
  return 1;
}
