// VGM engine: executes a log's commands until the pending wait covers the request, renders
// the chips in between and mixes them by which chips the log has written. With the core's
// loop option on, the loop section plays twice more after the first pass.
#include "eng_vgm/vgm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "channels.h"
#include "engine.h"
#include "qz.h"
#include "sound/sn76496/sn76496.h"
#include "sound/ym2413/ym2413.h"
#include "sound/ym2612/ym2612.h"
#include "bytes.h"
#include "mix/clamp.h"

namespace {

// Doubles as the shortest accepted file and the fixed start of the command data. Positions in the
// data count from here, which is why the loop point has this size subtracted.
constexpr uint32_t kHeaderSize = 0x40;
constexpr int kTextSlots = 11;
constexpr int kSlotSize = 256;

const char *const kCorruptHeader = "VGM: File has corrupt information in header - aborting.";
const char *const kBadClock = "VGM: Chip clock outside 1 kHz to 100 MHz - aborting.";
constexpr uint32_t kMinClock = 1000, kMaxClock = 100000000;

struct State {
  const uint8_t *file;  // the core's loaded bytes
  uint64_t file_len;
  // Header values.
  uint32_t version, sn_clock, ym2413_clock, gd3_offset, total_samples, loop_offset,
      loop_samples, ym2612_clock, ym2151_clock;
  uint32_t length_seconds, loop_seconds;
  bool has_loop;
  int64_t loop_point;  // in the command data; may lie outside it
  // Command data and playback.
  const uint8_t *data;
  uint64_t data_len;
  // Playback has reached the end once pos equals data_len; code that finds a cut-off command moves
  // it there.
  uint64_t pos;
  // Samples still to be rendered before the next command may run. Commands execute only while this
  // is zero.
  uint32_t wait;
  uint32_t loop_counter;
  uint64_t bank_start, bank_ptr;  // offsets into the command data
  // Chips.
  bool sn_present, ym2413_present, ym2612_present;
  // Set by a chip's first register write and cleared only by vgm_start, so a restart keeps the mix
  // that render() has settled on.
  bool sn_written, ym2413_written, ym2612_written;
  ym2413_chip *opll;
  // Texts.
  char text[kTextSlots][kSlotSize];
  // Mixing buffers of buffer_len samples each.
  int16_t *psg, *fm_left, *fm_right;
  uint32_t buffer_len;
};

State g;

// GD3 stores track, game, system and author as pairs, English first and then the original
// language. The odd slots up to 7 are still read, because each string's start is known only from
// the end of the one before.
enum { GD3_TRACK = 0, GD3_GAME = 2, GD3_SYSTEM = 4, GD3_AUTHOR = 6, GD3_DATE = 8, GD3_RIPPER = 9,
       GD3_NOTES = 10 };

void message(const char *text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

// Releases buffers and chips, whichever are held.
void release_all() {
  // Every pointer and flag is cleared after its release, so a second call finds nothing left to
  // free. vgm_start relies on this when it runs after vgm_stop.
  std::free(g.psg);
  std::free(g.fm_left);
  std::free(g.fm_right);
  g.psg = g.fm_left = g.fm_right = nullptr;
  g.buffer_len = 0;
  if (g.opll) ym2413_destroy(g.opll);
  g.opll = nullptr;
  if (g.ym2612_present) ym2612_shutdown();
  g.ym2612_present = false;
  g.ym2413_present = false;
  g.sn_present = false;
}

// Runs after each ym2413_reset, both at start and on the restart command.
void opll_set_pans() {
  for (uint32_t i = 0; i < 14; i++) ym2413_set_pan(g.opll, i, 3);
}

// One GD3 string into a slot; returns the position after its terminator (or the file end).
uint64_t read_gd3_string(uint64_t pos, char *slot) {
  // Counts all characters of the string, also those beyond the slot, so an overlong text is cut at
  // 255 while the position still moves on to its real end.
  uint32_t units = 0;
  while (pos + 1 < g.file_len) {
    const uint16_t u = bytes_le16(g.file + pos);
    pos += 2;
    if (u == 0) break;
    // Only the low byte of each UTF-16 unit is kept, which is exact for Latin-1 characters; U+00E9
    // becomes 0xE9, and latin1_to_utf8 later expands it for display.
    if (units < kSlotSize - 1) slot[units] = char(u & 0xFF);
    units++;
  }
  if (pos + 1 >= g.file_len && pos < g.file_len) pos = g.file_len;  // odd trailing byte
  slot[units < kSlotSize - 1 ? units : kSlotSize - 1] = 0;
  // Empty and one-character strings both end up as this placeholder.
  if (units < 2) std::snprintf(slot, kSlotSize, "<unknown>");
  return pos;
}

// Renders n samples of the chips into interleaved stereo output.
void render(int16_t *out, uint32_t n) {
  // Works in pieces that fit the mixing buffers. The PSG's weight depends on its company: a sample
  // of 1000 enters as 500 beside the YM2413, as 1000 beside the YM2612 and as 2000 alone.
  while (n > 0) {
    const uint32_t chunk = n < g.buffer_len ? n : g.buffer_len;
    // The buffer must be silent first, since it is mixed in below even when the log never wrote to
    // the PSG.
    std::memset(g.psg, 0, chunk * sizeof(int16_t));
    if (g.sn_written) sn76496_update(g.psg, int(chunk));
    // A written YM2413 takes precedence over the YM2612. With its channel switched off, control
    // falls through to the branches below.
    if (g.ym2413_written && channel_on(CHANNEL_VGM + 4)) {
      int32_t o[2];
      for (uint32_t i = 0; i < chunk; i++) {
        ym2413_update_stereo(g.opll, o);
        const int32_t psg = g.psg[i] >> 1;
        out[2 * i] = mix_clamp16(psg + 2 * o[0]);
        out[2 * i + 1] = mix_clamp16(psg + 2 * o[1]);
      }
    } else if (g.ym2612_written) {
      std::memset(g.fm_left, 0, chunk * sizeof(int16_t));
      std::memset(g.fm_right, 0, chunk * sizeof(int16_t));
      int16_t *bufs[2] = {g.fm_left, g.fm_right};
      ym2612_update(0, bufs, int(chunk));
      for (uint32_t i = 0; i < chunk; i++) {
        out[2 * i] = mix_clamp16(int32_t(g.psg[i]) + g.fm_left[i]);
        out[2 * i + 1] = mix_clamp16(int32_t(g.psg[i]) + g.fm_right[i]);
      }
    } else {
      // The PSG alone (the common Master System case): one loop the compiler can widen.
      const int16_t *__restrict psg = g.psg;
      int16_t *__restrict o = out;
      for (size_t i = 0; i < chunk; i++) {
        const int16_t v = mix_clamp16(2 * int32_t(psg[i]));
        o[2 * i] = v;
        o[2 * i + 1] = v;
      }
    }
    out += 2 * chunk;
    n -= chunk;
  }
}

// True when `count` operand bytes follow the opcode at the read position; otherwise the
// command is cut off and the data ends here.
inline bool have_operands(uint64_t count) {
  // For an opcode at 10 with two operands, 10 + 1 + 2 = 13 must not exceed data_len, as bytes 10
  // to 12 are read. On failure the position is already at the end, so callers just leave.
  if (g.pos + 1 + count <= g.data_len) return true;
  g.pos = g.data_len;
  return false;
}

// Runs the one command at the read position, which must lie inside the data. Each path moves the
// position forward, even for unknown or truncated commands; the loop in vgm_gen depends on that to
// finish.
void execute_command() {
  const uint8_t *d = g.data;
  const uint8_t op = d[g.pos];
  switch (op) {
    case 0x4F:
      if (have_operands(1)) g.pos += 2;
      break;
    case 0x50:
      if (!have_operands(1)) break;
      // Writes for a chip the header did not ask for are dropped, but their operands are still
      // stepped over to keep the stream aligned.
      if (g.sn_present) {
        sn76496_write(d[g.pos + 1]);
        g.sn_written = true;
      }
      g.pos += 2;
      break;
    case 0x51:
      if (!have_operands(2)) break;
      if (g.ym2413_present) {
        ym2413_write_reg(g.opll, d[g.pos + 1], d[g.pos + 2]);
        g.ym2413_written = true;
      }
      g.pos += 3;
      break;
    case 0x52:
    case 0x53:
      if (!have_operands(2)) break;
      if (g.ym2612_present) {
        // Each register bank of the YM2612 has an address port and a data port: 0x52 uses 0 and 1,
        // 0x53 uses 2 and 3. The address has to go first.
        const int port = op == 0x52 ? 0 : 2;
        ym2612_write(0, port, d[g.pos + 1]);
        ym2612_write(0, port + 1, d[g.pos + 2]);
        g.ym2612_written = true;
      }
      g.pos += 3;
      break;
    case 0x61:
      if (!have_operands(2)) break;
      g.wait += bytes_le16(d + g.pos + 1);
      g.pos += 3;
      break;
    case 0x62:
      // One frame at 60 Hz: 44100 / 60 = 735 samples. The next opcode is the 50 Hz frame, 44100 /
      // 50 = 882.
      g.wait += 735;
      g.pos += 1;
      break;
    case 0x63:
      g.wait += 882;
      g.pos += 1;
      break;
    case 0x66:
      // Anything after the end command is ignored. Whether the loop section follows is decided in
      // vgm_gen.
      g.pos = g.data_len;
      break;
    case 0x67: {
      if (!have_operands(1)) break;
      if (d[g.pos + 1] != 0x66) {
        message("VGM: Data block without 0x66 marker; probable corrupt file.");
        // Only the opcode is skipped, so the byte after it is taken as the next command.
        g.pos += 1;
        break;
      }
      // The six bytes are the marker, the type and a 32-bit size; with the opcode they put the
      // block's contents at pos + 7.
      if (!have_operands(6)) break;
      const uint8_t type = d[g.pos + 2];
      const uint64_t size = bytes_le32(d + g.pos + 3);
      if (type != 0) {
        message("VGM: Data block with data type not supported by Sondravellumix.");
        message("VGM: File may not play correctly.");
      }
      const uint64_t start = g.pos + 7;
      g.bank_start = g.bank_ptr = start;
      const uint64_t end = start + size;  // 64-bit: a huge size cannot wrap
      g.pos = end < g.data_len ? end : g.data_len;
      break;
    }
    case 0xE0:
      if (!have_operands(4)) break;
      // The sum may point beyond the data; it is checked only when a sample byte is fetched.
      g.bank_ptr = g.bank_start + bytes_le32(d + g.pos + 1);
      g.pos += 5;
      break;
    default:
      if (op >= 0x54 && op <= 0x5F) {
        // Writes to chips this engine does not play; all of them carry two operand bytes.
        if (have_operands(2)) g.pos += 3;
      } else if (op >= 0x70 && op <= 0x7F) {
        // The low digit counts from one: 0x70 waits 1 sample and 0x7F waits 16.
        g.wait += uint32_t(op & 0x0F) + 1;
        g.pos += 1;
      } else if (op >= 0x80 && op <= 0x8F) {
        if (g.ym2612_present) {
          // A read outside the loaded bytes writes nothing; the wait stands.
          if (g.bank_ptr < g.data_len) {
            // Register 0x2A is the YM2612's DAC data, so this pair of writes outputs one PCM
            // sample.
            ym2612_write(0, 0, 0x2A);
            ym2612_write(0, 1, d[g.bank_ptr]);
            g.ym2612_written = true;
          }
          g.bank_ptr++;
        }
        // Unlike the 0x7n group nothing is added: 0x83 waits 3 samples, and 0x80 waits none,
        // letting the next command run at the same instant.
        g.wait += uint32_t(op & 0x0F);
        g.pos += 1;
      } else {
        std::printf("unknown VGM command 0x%.2X\n", op);
        std::fflush(stdout);
        g.pos += 1;
      }
      break;
  }
}

// Latin-1 bytes to UTF-8, cut at a character boundary to fit `size` with the terminator.
void latin1_to_utf8(const char *src, char *dst, size_t size) {
  size_t o = 0;
  for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s; s++) {
    if (*s < 0x80) {
      if (o + 1 >= size) break;
      dst[o++] = char(*s);
    } else {
      if (o + 2 >= size) break;
      // A Latin-1 byte from 0x80 up needs two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 |
      // 0x29 = 0xA9.
      dst[o++] = char(0xC0 | (*s >> 6));
      dst[o++] = char(0x80 | (*s & 0x3F));
    }
  }
  dst[o] = 0;
}

}  // namespace

int32_t vgm_prep(qz_file *, uint8_t *) { return 1; }

int32_t vgm_start(uint8_t *bytes, uint32_t length) {
  release_all();  // a start without a stop in between must not leak chips
  // Must come after release_all, because it wipes the pointers and flags that say what is held.
  g = State{};
  if (!bytes) return 0;
  // A wrong signature is refused without a message. Files under four bytes cannot be compared and
  // fall to the size check.
  if (length >= 4 && std::memcmp(bytes, "Vgm ", 4) != 0) return 0;
  if (length < kHeaderSize) {
    message(kCorruptHeader);
    return 0;
  }
  g.file = bytes;
  g.file_len = length;

  // The header's end offset counts from its own position, 4, so it should equal the length less 4.
  // A mismatch only warns.
  if (uint64_t(length) - 4 != bytes_le32(bytes + 0x04))
    message("VGM: File length does not match header; possible corrupt track.");

  g.version = bytes_le32(bytes + 0x08);
  g.sn_clock = bytes_le32(bytes + 0x0C);
  g.ym2413_clock = bytes_le32(bytes + 0x10);
  g.gd3_offset = bytes_le32(bytes + 0x14);
  g.total_samples = bytes_le32(bytes + 0x18);
  g.loop_offset = bytes_le32(bytes + 0x1C);
  g.loop_samples = bytes_le32(bytes + 0x20);
  g.ym2612_clock = bytes_le32(bytes + 0x2C);
  g.ym2151_clock = bytes_le32(bytes + 0x30);
  // Logs up to version 1.01 have no separate YM2612 clock. Both chips are then started from the
  // same value, and the written flags decide which one is heard.
  if (g.version <= 0x101) g.ym2612_clock = g.ym2413_clock;

  // No chip that played such music ran below 1 kHz or above 100 MHz; clocks outside that
  // range (the top bits are flags of later chip kinds) would drive the emulators far
  // outside their tables.
  for (uint32_t clock : {g.sn_clock, g.ym2413_clock, g.ym2612_clock})
    if (clock != 0 && (clock < kMinClock || clock > kMaxClock)) {
      message(kBadClock);
      return 0;
    }

  g.data = bytes + kHeaderSize;
  g.data_len = length - kHeaderSize;
  g.length_seconds = g.total_samples / QZ_RATE;
  if (g.loop_offset != 0) {
    g.has_loop = true;
    // The stored offset counts from its own field at 0x1C. An offset of 0x24 gives 0x1C + 0x24 -
    // 0x40 = 0, the first command. Signed, because small offsets point into the header; vgm_gen
    // checks the range before jumping.
    g.loop_point = int64_t(0x1C) + int64_t(g.loop_offset) - int64_t(kHeaderSize);
    g.loop_seconds = g.loop_samples / QZ_RATE;
  }

  g.buffer_len = engine_frames();
  // With a length of zero, render() would take empty pieces and never finish.
  if (g.buffer_len == 0) g.buffer_len = 1;
  g.psg = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  g.fm_left = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  g.fm_right = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  if (!g.psg || !g.fm_left || !g.fm_right) {
    message("Failed allocating VGM memory buffers.");
    release_all();
    return 0;
  }

  if (g.sn_clock) {
    if (sn76496_init(g.sn_clock, QZ_RATE) != 0) {
      message("VGM: Unable to initialise SN76496 core.");
      release_all();
      return 0;
    }
    // Set only once the chip has started, so that release_all shuts down no chip that failed to
    // initialise.
    g.sn_present = true;
  }
  if (g.ym2413_clock) {
    g.opll = ym2413_create(g.ym2413_clock, QZ_RATE);
    if (!g.opll) {
      message("VGM: Failed init YM2413 core.");
      release_all();
      return 0;
    }
    ym2413_reset(g.opll);
    ym2413_load_patch_set(g.opll, 0);
    opll_set_pans();
    g.ym2413_present = true;
  }
  if (g.ym2612_clock) {
    if (ym2612_init(1, g.ym2612_clock, QZ_RATE, nullptr, nullptr) != 0) {
      message("VGM: Failed init YM2612 core.");
      release_all();
      return 0;
    }
    g.ym2612_present = true;
  }

  if (g.ym2151_clock) {
    message("VGM: Warning -- header has asked for a YM2151, which we don't support yet.");
    message("VGM: There be no sound output from this file!");
  }

  if (g.gd3_offset) {
    const uint64_t mark = 0x14 + uint64_t(g.gd3_offset);
    // The tag's four-byte mark must lie wholly in the file: an offset of 0x100 puts it at 0x114
    // and needs at least 0x118 bytes. The sums are 64-bit, so a huge offset cannot wrap past this
    // test.
    if (g.file_len < uint64_t(g.gd3_offset) + 0x18) {
      message(kCorruptHeader);
      release_all();
      return 0;
    }
    if (std::memcmp(bytes + mark, "Gd3 ", 4) != 0) {
      message("VGM: File header indicated GD3 tag, but none was found.");
    } else {
      // Skips the mark, the tag version and the tag length, four bytes each: 0x14 + 12 = 0x20.
      uint64_t pos = uint64_t(g.gd3_offset) + 0x20;
      // When the file ends early, the remaining slots read as "<unknown>".
      for (int i = 0; i < kTextSlots; i++) pos = read_gd3_string(pos, g.text[i]);
    }
  }

  g.pos = 0;
  g.wait = 0;
  g.loop_counter = 0;
  g.bank_start = g.bank_ptr = 0;
  return 1;
}

int32_t vgm_gen(int16_t *buffer, uint32_t frames) {
  // The end: no data, no pending wait, loop passes done. (A stream that ends on a wait
  // without 0x66 still plays that wait and its loop passes.)
  if (!g.data || (g.pos >= g.data_len && g.wait == 0 && !(qz_vgm_loop && g.loop_counter < 2))) {
    std::memset(buffer, 0, size_t(frames) * 2 * sizeof(int16_t));
    song_finished = 1;
    return 1;
  }
  // Bits passed on are set for the channels that are switched on.
  if (g.ym2612_written) {
    uint32_t mask = 0;
    for (int k = 0; k < 6; k++)
      if (channel_on(CHANNEL_VGM + 5 + k)) mask |= 1u << k;
    ym2612_set_mute_mask(0, mask);
  }
  sn76496_set_mute(channel_on(CHANNEL_VGM + 0), channel_on(CHANNEL_VGM + 1),
                   channel_on(CHANNEL_VGM + 2), channel_on(CHANNEL_VGM + 3));

  int16_t *out = buffer;
  uint32_t remaining = frames;
  // Alternates between running commands and rendering the wait they leave. For 1000 frames and
  // waits of 735, the first pass renders 735, the second renders the missing 265 and leaves 470
  // for the next call.
  for (;;) {
    if (g.pos < g.data_len || g.wait > 0) {
      if (g.wait == 0) execute_command();
      if (g.wait >= remaining) {
        g.wait -= remaining;
        render(out, remaining);
        return 1;
      }
      if (g.wait > 0) {
        render(out, g.wait);
        out += 2 * size_t(g.wait);
        remaining -= g.wait;
        g.wait = 0;
      }
    } else if (qz_vgm_loop && g.loop_counter < 2) {
      // Counted even without a usable loop point. The position then stays at the end, the counter
      // reaches 2 and the song finishes. The chips are not reset between passes.
      g.loop_counter++;
      if (g.has_loop && g.loop_point >= 0 && uint64_t(g.loop_point) < g.data_len)
        g.pos = uint64_t(g.loop_point);
    } else {
      // The commands have run out in mid-buffer: the chips sound on in their last state to fill
      // it, and the next call reports the end.
      render(out, remaining);
      return 1;
    }
  }
}

int32_t vgm_stop() {
  release_all();
  // Without data vgm_gen gives silence and reports the end. Texts and lengths stay for
  // vgm_fill_info until the next start.
  g.data = nullptr;
  g.data_len = 0;
  g.pos = 0;
  return 1;
}

int32_t vgm_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART) return 0;
  g.pos = 0;
  g.wait = 0;
  g.loop_counter = 0;
  g.bank_start = g.bank_ptr = 0;
  if (g.sn_present) sn76496_reset();
  if (g.ym2413_present) {
    ym2413_reset(g.opll);
    opll_set_pans();
  }
  if (g.ym2612_present) ym2612_reset(0);
  return 1;
}

int32_t vgm_fill_info(engine_info *info) {
  static const struct {
    const char *label;
    int slot;
  } kRows[7] = {{"Track: ", GD3_TRACK},   {"Game: ", GD3_GAME},     {"System: ", GD3_SYSTEM},
                {"Author: ", GD3_AUTHOR}, {"Date: ", GD3_DATE},     {"Ripper: ", GD3_RIPPER},
                {"Notes: ", GD3_NOTES}};
  for (int i = 0; i < 7; i++) {
    char text[sizeof info->value[0]];
    latin1_to_utf8(g.text[kRows[i].slot], text, sizeof text);
    engine_info_row(info, i + 1, kRows[i].label, "%s", text);
  }
  const int len = int(g.length_seconds);
  if (g.has_loop) {
    const int loop = int(g.loop_seconds);
    // The precision pads seconds to two digits, so 125 seconds shows as 2:05.
    engine_info_row(info, 8, "Length: ", "%i:%.2i (plus %i:%.2i loop x2)", len / 60, len % 60,
                    loop / 60, loop % 60);
  } else {
    engine_info_row(info, 8, "Length: ", "%i:%.2i", len / 60, len % 60);
  }
  return 1;
}
