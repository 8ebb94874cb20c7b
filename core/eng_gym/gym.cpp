// Mega Drive GYM engine: a 428-byte header of texts, then a stream of YM2612 and SN76496
// register writes cut into frames of 1/60 s. One log frame is played per gen call; the
// frame's DAC writes are spread evenly over the samples it renders.
#include "eng_gym/gym.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channels.h"
#include "engine.h"
#include "sound/sn76496/sn76496.h"
#include "sound/ym2612/ym2612.h"
#include "mix/clamp.h"

namespace {

constexpr uint32_t kHeaderSize = 428;
constexpr uint32_t kFmClock = 7670442;
constexpr uint32_t kPsgClock = 3579580;

// Header fields: offset, size.
struct Field {
  uint32_t offset, size;
};
constexpr Field kName = {4, 32}, kGame = {36, 32}, kPublisher = {68, 32},
                kEmulator = {100, 32}, kDumper = {132, 32}, kComments = {164, 256};
constexpr Field kTexts[6] = {kName, kGame, kPublisher, kEmulator, kDumper, kComments};

struct State {
  uint8_t *header = nullptr;        // the loaded file (owned by the core)
  const uint8_t *stream = nullptr;  // command stream at offset 428
  uint32_t stream_len = 0;
  uint32_t pos = 0;
  uint64_t seconds = 0;
  bool running = false;

  int16_t *fm_left = nullptr;
  int16_t *fm_right = nullptr;
  int16_t *psg = nullptr;
  uint32_t buffer_len = 0;   // samples per buffer
  std::vector<uint8_t> dac;  // DAC bytes of the frame being played
};

State g;

void release_buffers() {
  std::free(g.fm_left);
  std::free(g.fm_right);
  std::free(g.psg);
  g.fm_left = g.fm_right = g.psg = nullptr;
  g.buffer_len = 0;
}

// Frames in the stream, walking commands with their operand counts. A command whose
// operands run past the end ends the stream.
uint64_t count_frames(const uint8_t *s, uint32_t len) {
  uint64_t frames = 0;
  uint32_t pos = 0;
  while (pos < len) {
    switch (s[pos]) {
      case 0x00: ++frames; pos += 1; break;
      case 0x01:
      case 0x02:
        if (len - pos < 3) return frames;
        pos += 3;
        break;
      case 0x03:
        if (len - pos < 2) return frames;
        pos += 2;
        break;
      default: pos += 1; break;
    }
  }
  return frames;
}

// Reads commands up to and including the next end-of-frame; DAC bytes go to g.dac
// (at most `limit` of them), everything else to the chips.
void read_frame(uint32_t limit) {
  g.dac.clear();
  const uint8_t *s = g.stream;
  const uint32_t len = g.stream_len;
  while (g.pos < len) {
    const uint8_t op = s[g.pos];
    if (op == 0x00) {
      ++g.pos;
      return;
    }
    if (op == 0x01 || op == 0x02) {
      if (len - g.pos < 3) {
        g.pos = len;
        return;
      }
      const uint8_t reg = s[g.pos + 1], val = s[g.pos + 2];
      g.pos += 3;
      if (op == 0x01) {
        if (reg == 0x2A) {
          if (g.dac.size() < limit) g.dac.push_back(val);
        } else {
          ym2612_write(0, 0, reg);
          ym2612_write(0, 1, val);
        }
      } else {
        ym2612_write(0, 2, reg);
        ym2612_write(0, 3, val);
      }
    } else if (op == 0x03) {
      if (len - g.pos < 2) {
        g.pos = len;
        return;
      }
      sn76496_write(s[g.pos + 1]);
      g.pos += 2;
    } else {
      ++g.pos;
    }
  }
}

void render_fm(uint32_t at, uint32_t n) {
  int16_t *bufs[2] = {g.fm_left + at, g.fm_right + at};
  ym2612_update(0, bufs, int(n));
}

}  // namespace

int32_t gym_prep(qz_file *, uint8_t *) { return 1; }

int32_t gym_start(uint8_t *bytes, uint32_t length) {
  if (!bytes || length < kHeaderSize) {
    std::printf("GYM file too short: %u bytes, the header alone takes %u.\n", length,
                kHeaderSize);
    return 0;
  }
  g.header = bytes;
  g.stream = bytes + kHeaderSize;
  g.stream_len = length - kHeaderSize;
  g.pos = 0;

  for (const Field &f : kTexts)
    if (bytes[f.offset] == 0) std::memcpy(bytes + f.offset, "<unknown>", 10);

  std::printf("\nWARNING: .gym format files cannot accurately represent sampled sounds.\n");
  std::printf("Sondravellumix will attempt a reconstructed output, but for better results\n");
  std::printf("you should use VGM format files instead.\n\n");
  std::fflush(stdout);

  release_buffers();  // nothing is held unless a previous start was never stopped
  g.buffer_len = engine_frames();
  if (g.buffer_len == 0) g.buffer_len = 1;
  g.fm_left = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  g.fm_right = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  g.psg = static_cast<int16_t *>(std::calloc(g.buffer_len, sizeof(int16_t)));
  if (!g.fm_left || !g.fm_right || !g.psg) {
    std::printf("Failed allocating FM memory buffers.\n");
    release_buffers();
    ym2612_shutdown();
    g.header = nullptr;
    return 0;
  }

  if (ym2612_init(1, kFmClock, QZ_RATE, nullptr, nullptr) != 0) {
    std::printf("Failed init YM2612 core.\n");
    release_buffers();
    g.header = nullptr;
    return 0;
  }
  if (sn76496_init(kPsgClock, QZ_RATE) != 0) {
    std::printf("Failed init SN76496 core.\n");
    release_buffers();
    ym2612_shutdown();
    g.header = nullptr;
    return 0;
  }

  g.seconds = count_frames(g.stream, g.stream_len) * (QZ_RATE / 60) / QZ_RATE;
  g.running = true;
  return 1;
}

int32_t gym_gen(int16_t *buffer, uint32_t frames) {
  if (!g.running || g.pos >= g.stream_len) {
    std::memset(buffer, 0, size_t(frames) * 2 * sizeof(int16_t));
    song_finished = 1;
    return 1;
  }

  uint32_t mask = 0;
  for (int k = 0; k < 6; ++k)
    if (channel_on(CHANNEL_GYM + k)) mask |= 1u << k;
  ym2612_set_mute_mask(0, mask);
  sn76496_set_mute(channel_on(CHANNEL_GYM + 6), channel_on(CHANNEL_GYM + 7),
                   channel_on(CHANNEL_GYM + 8), channel_on(CHANNEL_GYM + 9));

  read_frame(frames);

  // Slice k of n begins at k * frames / n; its DAC byte is written just before it.
  // A request longer than the buffers is rendered in buffer-sized pieces.
  const uint64_t n = g.dac.size();
  uint64_t next = 0;  // index of the next slice to begin
  auto slice_start = [&](uint64_t k) { return uint32_t(k * frames / n); };
  for (uint32_t a = 0; a < frames;) {
    const uint32_t piece = frames - a < g.buffer_len ? frames - a : g.buffer_len;
    const uint32_t end = a + piece;
    for (uint32_t p = a; p < end;) {
      if (next < n && slice_start(next) == p) {
        ym2612_write(0, 0, 0x2A);
        ym2612_write(0, 1, g.dac[next]);
        ++next;
      }
      uint32_t stop = end;
      if (next < n && slice_start(next) < stop) stop = slice_start(next);
      render_fm(p - a, stop - p);
      p = stop;
    }
    std::memset(g.psg, 0, piece * sizeof(int16_t));
    sn76496_update(g.psg, int(piece));
    int16_t *out = buffer + size_t(a) * 2;
    for (uint32_t j = 0; j < piece; ++j) {
      const int32_t psg = g.psg[j];
      out[2 * j] = mix_clamp16((int32_t(g.fm_left[j]) + psg) >> 1);
      out[2 * j + 1] = mix_clamp16((int32_t(g.fm_right[j]) + psg) >> 1);
    }
    a = end;
  }
  return 1;
}

int32_t gym_stop() {
  release_buffers();
  ym2612_shutdown();
  g.running = false;
  g.header = nullptr;
  g.stream = nullptr;
  g.stream_len = 0;
  g.pos = 0;
  std::vector<uint8_t>().swap(g.dac);
  return 1;
}

int32_t gym_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !g.running) return 0;
  g.pos = 0;
  ym2612_reset(0);
  sn76496_reset();
  return 1;
}

int32_t gym_fill_info(engine_info *info) {
  if (!g.header) return 1;
  static const char *const kLabels[6] = {"Name: ",     "Game: ",   "Publisher: ",
                                         "Emulator: ", "Dumper: ", "Comments: "};
  for (int i = 0; i < 6; ++i) {
    const Field &f = kTexts[i];
    // At most the field's width, and at most 255 characters so the terminator fits.
    const int width = int(f.size < 255 ? f.size : 255);
    engine_info_row(info, i + 1, kLabels[i], "%.*s", width,
                    reinterpret_cast<const char *>(g.header + f.offset));
  }
  engine_info_row(info, 7, "Length: ", "%" PRIu64 ":%.2" PRIu64, g.seconds / 60, g.seconds % 60);
  return 1;
}
