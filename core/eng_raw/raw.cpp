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
constexpr uint32_t PIT_CLOCK = 1193180;
constexpr uint32_t EVENTS_START = 10;

const uint8_t *raw_data;
uint32_t raw_end;
uint32_t raw_pos;
uint32_t raw_chip;
uint32_t raw_wait;
trk::clock raw_clock;        // per_tick: the tick length in samples; left: samples to the next tick
int32_t raw_pending_length;  // a clock change, taken as the tick length when the gen call ends

void no_timer(int, double) {}
void no_irq(int, int) {}
void no_update(int, int) {}

// Samples per tick for a PIT divisor; 0 means 16 ticks per second. A divisor so small
// that ticks would come faster than samples still gives one tick per sample.
int32_t tick_length(uint32_t divisor) {
  int32_t n = divisor ? int32_t(QZ_RATE / (PIT_CLOCK / divisor)) : int32_t(QZ_RATE / 16);
  return n < 1 ? 1 : n;
}

uint32_t header_divisor() { return bytes_le16(raw_data + 8); }

void rewind() {
  raw_chip = 0;
  raw_pos = EVENTS_START;
  raw_pending_length = 0;
  raw_wait = 0;
  raw_clock = trk::clock();
  raw_clock.per_tick = tick_length(header_divisor());
  raw_clock.left = raw_clock.per_tick;
}

void run_tick() {
  if (raw_pos >= raw_end) {
    song_finished = 1;
  } else if (raw_wait > 0) {
    raw_wait--;
  } else {
    while (raw_pos + 2 <= raw_end) {
      const uint8_t d = raw_data[raw_pos];
      const uint8_t r = raw_data[raw_pos + 1];
      raw_pos += 2;
      if (r == 0x00) {
        raw_wait = uint8_t(d - 1);
        break;
      }
      if (r == 0x02) {
        if (d != 0) {
          raw_chip = d - 1u;
        } else {
          if (raw_pos + 2 > raw_end) {  // a clock change cut short
            raw_pos = raw_end;
            break;
          }
          uint32_t divisor = bytes_le16(raw_data + raw_pos);
          raw_pos += 2;
          if (divisor) raw_pending_length = tick_length(divisor);
        }
        continue;
      }
      if (r == 0xFF) {
        if (d == 0xFF) {
          raw_pos = raw_end;
          break;
        }
        continue;
      }
      if (raw_chip == 0) {
        ym3812_write(0, 0, r);
        ym3812_write(0, 1, d);
      }
    }
    if (raw_pos + 2 > raw_end) raw_pos = raw_end;  // an incomplete last event is not used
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
  if (!bytes || length < EVENTS_START || memcmp(bytes, "RAWADATA", 8) != 0) {
    ym3812_destroy();
    raw_data = nullptr;
    printf("Not a valid .RAW file\n");
    return 0;
  }
  raw_data = bytes;
  raw_end = length;
  rewind();
  return 1;
}

int32_t raw_gen(int16_t *buffer, uint32_t frames) {
  if (!raw_data) {
    memset(buffer, 0, size_t(frames) * 4);
    return 1;
  }
  trk::render_mono(buffer, frames, raw_clock, 1, [](int16_t *b, int n) { ym3812_update(0, b, n); },
                   run_tick);
  if (raw_pending_length) {
    raw_clock.per_tick = raw_pending_length;
    raw_pending_length = 0;
  }
  return 1;
}

int32_t raw_stop() {
  ym3812_destroy();
  raw_data = nullptr;
  return 1;
}

int32_t raw_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !raw_data) return 0;
  rewind();
  ym3812_reset(0);
  return 1;
}

int32_t raw_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Name: ", "(no metadata in .RAW files)");
  return 1;
}
