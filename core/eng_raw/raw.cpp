// RAW engine: register writes of chip 0 replayed tick by tick; waits, chip selects,
// clock changes and an end marker are events of their own.
#include "eng_raw/raw.h"
#include "engine.h"
#include "sound/ym3812/ym3812.h"
#include "bytes.h"
#include "mix/trk_mix.h"
#include <cstdio>
#include <cstring>

namespace {
constexpr uint32_t kPitClock = 1193180;
constexpr uint32_t kEventsStart = 10;

struct State {
  const uint8_t *data;
  uint32_t end;
  uint32_t pos;
  uint32_t chip;
  uint32_t wait;
  trk::clock clock;        // per_tick: the tick length in samples; left: samples to the next tick
  int32_t pending_length;  // a clock change, taken as the tick length when the gen call ends
};

State S;

void no_timer(int, double) {}
void no_irq(int, int) {}
void no_update(int, int) {}

// Samples per tick for a PIT divisor; 0 means 16 ticks per second. A divisor so small
// that ticks would come faster than samples still gives one tick per sample.
int32_t tick_length(uint32_t divisor) {
  int32_t n = divisor ? int32_t(QZ_RATE / (kPitClock / divisor)) : int32_t(QZ_RATE / 16);
  return n < 1 ? 1 : n;
}

uint32_t header_divisor() { return bytes_le16(S.data + 8); }

void rewind() {
  S.chip = 0;
  S.pos = kEventsStart;
  S.pending_length = 0;
  S.wait = 0;
  S.clock = trk::clock();
  S.clock.per_tick = tick_length(header_divisor());
  S.clock.left = S.clock.per_tick;
}

void run_tick() {
  if (S.pos >= S.end) {
    song_finished = 1;
  } else if (S.wait > 0) {
    S.wait--;
  } else {
    while (S.pos + 2 <= S.end) {
      const uint8_t d = S.data[S.pos];
      const uint8_t r = S.data[S.pos + 1];
      S.pos += 2;
      if (r == 0x00) {
        S.wait = uint8_t(d - 1);
        break;
      }
      if (r == 0x02) {
        if (d != 0) {
          S.chip = d - 1u;
        } else {
          if (S.pos + 2 > S.end) {  // a clock change cut short
            S.pos = S.end;
            break;
          }
          uint32_t divisor = bytes_le16(S.data + S.pos);
          S.pos += 2;
          if (divisor) S.pending_length = tick_length(divisor);
        }
        continue;
      }
      if (r == 0xFF) {
        if (d == 0xFF) {
          S.pos = S.end;
          break;
        }
        continue;
      }
      if (S.chip == 0) {
        ym3812_write(0, 0, r);
        ym3812_write(0, 1, d);
      }
    }
    if (S.pos + 2 > S.end) S.pos = S.end;  // an incomplete last event is not used
  }
}
}  // namespace

int32_t raw_prep(qz_file *, uint8_t *) { return 1; }

int32_t raw_start(uint8_t *bytes, uint32_t length) {
  if (ym3812_create(2, 3579545, int(QZ_RATE)) != 0) {
    printf("3812 create failed\n");
    return 0;
  }
  ym3812_set_timer_handler(0, no_timer, 0);
  ym3812_set_irq_handler(0, no_irq, 0);
  ym3812_set_update_handler(0, no_update, 0);
  if (!bytes || length < kEventsStart || memcmp(bytes, "RAWADATA", 8) != 0) {
    ym3812_destroy();
    S.data = nullptr;
    printf("Not a valid .RAW file\n");
    return 0;
  }
  S.data = bytes;
  S.end = length;
  rewind();
  return 1;
}

int32_t raw_gen(int16_t *buffer, uint32_t frames) {
  if (!S.data) {
    memset(buffer, 0, size_t(frames) * 4);
    return 1;
  }
  trk::render_mono(buffer, frames, S.clock, 1, [](int16_t *b, int n) { ym3812_update(0, b, n); },
                   run_tick);
  if (S.pending_length) {
    S.clock.per_tick = S.pending_length;
    S.pending_length = 0;
  }
  return 1;
}

int32_t raw_stop() {
  ym3812_destroy();
  S.data = nullptr;
  return 1;
}

int32_t raw_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !S.data) return 0;
  rewind();
  ym3812_reset(0);
  return 1;
}

int32_t raw_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Name: ", "(no metadata in .RAW files)");
  return 1;
}
