// QSound: register writes through the data latch, and channel-by-channel rendering.
#include "sound/qsound/qsound.h"

#include <cstring>

#include "mix/clamp.h"
#include "engine.h"

namespace {

// Rendering advances address, so it is the play position as well as the start register.
struct Channel {
  int32_t bank, address, pitch, reg3, loop, end, volume, pan, reg9, key;
  int32_t left_gain, right_gain;
  int32_t sample;    // last sample read
  int32_t fraction;  // 16.16 position accumulator
};

// sqrt(i) × 45.25483399593904 for i = 0-32, truncated (entries 2, 8, 18 and 32 fall just
// short of 64, 128, 192 and 256, which double precision would round up to).
constexpr int32_t kPan[33] = {0,   45,  63,  78,  90,  101, 110, 119, 127, 135, 143,
                              150, 156, 163, 169, 175, 181, 186, 191, 197, 202, 207,
                              212, 217, 221, 226, 230, 235, 239, 243, 247, 251, 255};

constexpr int kPiece = 256;  // samples summed in 32 bits at a time

struct State {
  Channel ch[QSOUND_CHANNELS];
  int32_t latch;
  float ratio;
  const int8_t *rom;
};
State S;

}  // namespace

int32_t qsound_start(const qsound_config *config) {
  S = State();
  // Only the pointer is kept, so the ROM must stay valid while rendering; null gives silence.
  S.rom = config->rom;
  // A pitch value of 0x1000 becomes 0x10000, one ROM sample per output sample, when clock / 166
  // equals the output rate.
  S.ratio = float(config->clock) / 166.0f / float(QZ_RATE) * 16.0f;
  return 0;
}

void qsound_write_data_high(uint8_t value) { S.latch = (int32_t(value) << 8) | (S.latch & 0xFF); }
void qsound_write_data_low(uint8_t value) { S.latch = (S.latch & 0xFF00) | value; }
uint8_t qsound_read_status() { return 0x80; }

void qsound_write_command(uint8_t r) {
  const int32_t d = S.latch & 0xFFFF;
  if (r < 0x80) {
    Channel &c = S.ch[r >> 3];
    switch (r & 7) {
      case 0: S.ch[((r >> 3) + 1) & 15].bank = (d & 0x7F) << 16; break;
      case 1: c.address = d; break;
      case 2:
        c.pitch = int32_t(float(d) * S.ratio);
        if (d == 0) c.key = 0;
        break;
      case 3: c.reg3 = d; break;
      case 4: c.loop = d; break;
      case 5: c.end = d; break;
      case 6:
        if (d == 0) {
          c.key = 0;
        } else if (c.key == 0) {
          // A new volume on a playing channel leaves its position alone. Key-on does not reload
          // address, so after a finished sample register 8n+1 has to be written again first.
          c.key = 1;
          c.fraction = 0;
          c.sample = 0;
        }
        c.volume = d;
        break;
      default: break;
    }
  } else if (r < 0x90) {
    Channel &c = S.ch[r - 0x80];
    // d = 0x20 gives p = 16 and kPan[16] = 181 on both sides; the square-root gains keep the
    // summed power about level across the range.
    int32_t p = (d - 0x10) & 0x3F;
    if (p > 32) p = 32;
    c.right_gain = kPan[p];
    c.left_gain = kPan[32 - p];
    c.pan = d;
  } else if (r >= 0xBA && r < 0xBA + QSOUND_CHANNELS) {
    S.ch[r - 0xBA].reg9 = d;
  }
}

// Adds count samples of one keyed channel to the sums; keys it off at a sample end.
static void render_channel(Channel &c, int32_t *sum_l, int32_t *sum_r, int count) {
  const int32_t lf = (c.volume * c.left_gain) >> 8, rf = (c.volume * c.right_gain) >> 8;
  const int8_t *rom = S.rom + c.bank;
  int32_t address = c.address, fraction = c.fraction, sample = c.sample;
  const int32_t pitch = c.pitch, end = c.end, loop = c.loop;
  for (int i = 0; i < count; i++) {
    // Whole steps move the address and the fraction is carried: pitch 0x18000 advances by 1 and 2
    // in turn. Without a whole step the last sample repeats.
    const int32_t n = fraction >> 16;
    fraction &= 0xFFFF;
    if (n > 0) {
      address += n;
      if (address >= end) {
        if (loop == 0) {
          // Breaking out leaves the remaining sums untouched, so the channel is silent from this
          // sample on.
          c.key = 0;
          break;
        }
        // Overshoot past the end is dropped: end 0x2000 with loop 0x800 resumes at 0x1800. The
        // mask keeps the address inside the bank when loop exceeds end.
        address = (end - loop) & 0xFFFF;
      }
      sample = rom[address];
    }
    sum_l[i] += (sample * lf) >> 6;
    sum_r[i] += (sample * rf) >> 6;
    fraction += pitch;
  }
  c.address = address;
  c.fraction = fraction;
  c.sample = sample;
}

void qsound_update(int16_t *left, int16_t *right, int count) {
  // A channel adds at most 130558 in magnitude per side, about 2.1 million over 16 channels, so
  // the sums cannot overflow before the clamp.
  int32_t sum_l[kPiece], sum_r[kPiece];
  while (count > 0) {
    const int n = count < kPiece ? count : kPiece;
    std::memset(sum_l, 0, sizeof(int32_t) * size_t(n));
    std::memset(sum_r, 0, sizeof(int32_t) * size_t(n));
    if (S.rom)
      for (Channel &c : S.ch)
        if (c.key) render_channel(c, sum_l, sum_r, n);
    for (int i = 0; i < n; i++) {
      left[i] = mix_clamp16(sum_l[i]);
      right[i] = mix_clamp16(sum_r[i]);
    }
    left += n;
    right += n;
    count -= n;
  }
}

qsound_voice qsound_voice_state(int channel) {
  const Channel &c = S.ch[channel & 15];
  return {c.bank, c.address, c.pitch, c.loop, c.end, c.volume, c.key, c.left_gain, c.right_gain};
}
