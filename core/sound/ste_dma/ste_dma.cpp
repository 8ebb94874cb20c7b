// STE DMA sound: register writes act at once; the play position moves only in mw_mix,
// once per frame. Sample addresses stay inside the 512 KB memory.
#include "ste_dma.h"

#include <algorithm>
#include <cstring>
#include "engine.h"

namespace {

constexpr uint32_t kRamMask = 0x7FFFF;

struct State {
  uint8_t reg[64];
  // Both are 24.8 fixed point, so a frame can advance by a fraction of a byte. The end is a
  // latched copy: new frame registers count only after a control write or when pass_end reaches
  // the end.
  uint32_t position, end;  // byte address << 8
  int mode = 1;
  uint32_t rate = 0;
} S;

// Both tables are in 1/1024 units and indexed by mode. In mode 1 a YM value of 1000 and a sample
// of 10 give (768000 + 655360) >> 10 = 1390; mode 2 drops the YM.
const int32_t kDmaGain[3] = {4135, 65536, 262144};
const int32_t kYmWeight[3] = {768, 768, 0};

uint32_t frame_start() { return uint32_t(S.reg[3]) << 24 | uint32_t(S.reg[5]) << 16 | uint32_t(S.reg[7]) << 8; }
uint32_t frame_end() { return uint32_t(S.reg[0x0F]) << 24 | uint32_t(S.reg[0x11]) << 16 | uint32_t(S.reg[0x13]) << 8; }

void mw_command(uint32_t command) {
  uint32_t function = command >> 6, arg = command & 0x3F;
  // An argument of 3 keeps the old mode, so S.mode stays a valid index into the three-entry
  // tables.
  if (function == 0 && (arg & 3) != 3) S.mode = int(arg & 3);
  // Functions 1-5 (tone and volumes) change nothing heard; 6 and 7 are ignored.
}

void transfer() {
  uint32_t d = uint32_t(S.reg[0x22]) << 8 | S.reg[0x23];
  uint32_t m = uint32_t(S.reg[0x24]) << 8 | S.reg[0x25];
  // Slides mask and data together until the top two mask bits are set; the data bits under them
  // must then be binary 10. With mask 0x07FF, data 0x0401 shifts by five to 0x8020, passes, and
  // ends as command 1, which selects mode 1.
  while (m && (m & 0xC000) != 0xC000) {
    d <<= 1;
    m <<= 1;
  }
  if (((d >> 14) & 3) != 2) return;
  d <<= 2;
  m <<= 2;
  if (!m) return;
  // Looks for nine adjacent mask bits; a mask with a shorter run shifts out to zero and sends
  // nothing.
  while ((m & 0xFF80) != 0xFF80) {
    m <<= 1;
    if (!m) return;
    d <<= 1;
  }
  mw_command((d >> 7) & 0x1FF);
}

uint32_t read_byte(uint32_t a) {
  uint32_t n = a & 0x3F;
  uint32_t counter = S.position >> 8;
  if (n == 0x09) return (counter >> 16) & 0xFF;
  if (n == 0x0B) return (counter >> 8) & 0xFF;
  if (n == 0x0D) return counter & 0xFF;
  if (n <= 0x20 && !(n & 1)) return 0;
  return S.reg[n];
}

void write_byte(uint32_t a, uint32_t v) {
  uint32_t n = a & 0x3F;
  if (n == 0x09 || n == 0x0B || n == 0x0D) return;
  if (n <= 0x20 && !(n & 1)) return;
  if (n == 0x01) {
    S.reg[1] = uint8_t(v & 3);
    S.position = frame_start();
    S.end = frame_end();
    return;
  }
  S.reg[n] = uint8_t(v);
  // The low byte starts the transfer, so 0x22 and the mask must already be in place.
  if (n == 0x23) transfer();
}

uint32_t mw_read_b(uint32_t a, uint32_t) { return read_byte(a); }
void mw_write_b(uint32_t a, uint32_t v, uint32_t) { write_byte(a, v); }

void mw_clear() {
  std::memset(S.reg, 0, 0x26);
  S.position = S.end = 0;
  S.mode = 1;
}

int mw_reset() {
  mw_clear();
  return 0;
}

inline uint32_t sat16(int64_t v) { return uint32_t(int32_t(std::clamp<int64_t>(v, -32768, 32767))) & 0xFFFF; }
inline int32_t sample(const uint8_t *memory, uint32_t address) {
  return int8_t(memory[address & kRamMask]);
}

// At the latched end: wrap with the loop bit, else stop. False when stopped.
bool pass_end() {
  if (S.position < S.end) return true;
  if (S.reg[1] & 2) {
    // Carries the overshoot past the old end into the new pass, so looping keeps its pitch.
    S.position = S.position - S.end + frame_start();
    S.end = frame_end();
    return true;
  }
  S.reg[1] = 0;
  S.position = frame_start();
  S.end = frame_end();
  return false;
}

}  // namespace

io_plugin mw_io = {nullptr,
                   "STE-MicroWire",
                   0xFFFF8900,
                   0xFFFF8925,
                   mw_read_b,
                   io_read_w_bytes<mw_read_b>,
                   io_read_l_bytes<mw_read_b>,
                   mw_write_b,
                   io_write_w_bytes<mw_write_b>,
                   io_write_l_bytes<mw_write_b>,
                   io_no_interrupt,
                   io_no_next_interrupt,
                   io_no_adjust_cycle,
                   mw_reset};

int mw_init() {
  mw_clear();
  if (!S.rate) S.rate = QZ_RATE;
  return 0;
}

uint32_t mw_sampling_rate(uint32_t rate) {
  if (rate) S.rate = rate;
  return S.rate;
}

int mw_mixer_mode() { return S.mode; }

void mw_mix(int32_t *buffer, const uint8_t *memory, uint32_t count) {
  if (!count) return;
  if (!S.rate) S.rate = QZ_RATE;
  const int32_t y = kYmWeight[S.mode], g = kDmaGain[S.mode];
  uint32_t i = 0;
  if ((S.reg[1] & 1) && pass_end()) {
    uint32_t f = S.reg[0x21] & 3;
    bool mono = (S.reg[0x21] & 0x80) != 0;
    // Stereo moves two bytes per frame, hence the extra shift. At 48000 Hz output, rate 3 gives
    // 267 in mono and 534 in stereo, where 256 is one byte.
    uint32_t step = ((50066u >> (3 - f)) << (mono ? 8 : 9)) / S.rate;
    for (; i < count; ++i) {
      int64_t s = int64_t(y) * buffer[i];
      uint32_t at = S.position >> 8;
      if (mono) {
        uint32_t v = sat16((s + int64_t(g) * sample(memory, at)) >> 10);
        buffer[i] = int32_t(v << 16 | v);
      } else {
        at &= ~1u;
        uint32_t l = sat16((s + int64_t(g) * sample(memory, at)) >> 10);
        uint32_t r = sat16((s + int64_t(g) * sample(memory, at + 1)) >> 10);
        buffer[i] = int32_t(r << 16 | l);
      }
      S.position += step;
      if (!pass_end()) {
        // This frame is already mixed; skipping it keeps the loop below from scaling it again as
        // YM input.
        ++i;
        break;
      }
    }
  }
  for (; i < count; ++i) {
    uint32_t v = sat16((int64_t(y) * buffer[i]) >> 10);
    buffer[i] = int32_t(v << 16 | v);
  }
}
