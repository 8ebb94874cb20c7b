// WonderSwan sound unit. Registers live in the machine's port array; this module keeps
// the channel phases, steps and the noise and sweep state.
#include "sound/wswan_apu/wswan_apu.h"

#include <cstring>

#include "mix/clamp.h"
#include "engine.h"

namespace {

struct Channel {
  uint32_t wave;          // RAM offset of the channel's 16 bytes
  int32_t left, right;    // 0-15
  uint32_t phase;         // 16-bit fraction
  uint32_t step;          // 16.16
  uint32_t position;      // 0-31
  // The wave table decoded and scaled for both sides (see kRightUnit), with the bytes and
  // volumes it came from.
  bool decoded;
  uint8_t bytes[16];
  int32_t decoded_left, decoded_right;
  int32_t wave_pair[32];
};

struct State {
  Channel ch[4];
  int32_t sweep_reload, sweep_counter;
  int8_t sweep_amount;
  uint32_t sweep_frequency;
  uint32_t taps;
  uint32_t noise;
  int32_t voice_left, voice_right;
  int32_t master;
  uint32_t wave_base;
};
State S;

constexpr uint32_t kTapMask[8] = {0x03, 0x33, 0x1B, 0x53, 0x05, 0x09, 0x11, 0x1D};
// Odd parity of every value the taps can select (all taps lie in bits 0-6).
struct OddTable {
  uint8_t v[128];
  constexpr OddTable() : v() {
    for (int i = 0; i < 128; i++) {
      int bits = 0;
      for (int b = 0; b < 7; b++) bits += (i >> b) & 1;
      v[i] = uint8_t(bits & 1);
    }
  }
};
constexpr OddTable kOdd;
// A frame's two sides summed in one word: left + right * kRightUnit. Every side's sum stays
// within +-8832 (three channels of +-1920 and the voice of +-3072), so the low half holds the
// left sum exactly as a signed 16-bit value and the rest is the right sum.
constexpr int32_t kRightUnit = 65536;
constexpr int32_t kDmaPeriod[4] = {256, 192, 154, 128};

// Steps of the 2048 frequency values, built once.
struct StepTable {
  uint32_t v[2048];
  StepTable() {
    for (uint32_t f = 0; f < 2048; f++) {
      uint32_t q = uint32_t(WSR_CPU_CLOCK) / (2048 - f);
      v[f] = uint32_t(double(q) * 65536.0 / double(QZ_RATE));
    }
  }
};
const StepTable kSteps;

// The 16-bit value of a register pair after a write of v to one of its ports.
uint16_t pair(uint32_t port, uint8_t v) {
  return port & 1 ? uint16_t(wsr_ports[port - 1] | (v << 8)) : uint16_t(v | (wsr_ports[port + 1] << 8));
}

}  // namespace

uint32_t wsr_sound_step(uint16_t f) {
  return f == 0xFFFF ? 0 : kSteps.v[f & 0x7FF];
}

uint32_t wsr_sound_wave_base() { return S.wave_base; }

void wsr_sound_reset() {
  std::memset(&S, 0, sizeof S);
  S.noise = 1;
  S.master = 4;
}

uint8_t wsr_sound_read(uint32_t port) { return wsr_ports[port & 0xFF]; }

void wsr_sound_write(uint32_t port, uint8_t v) {
  port &= 0xFF;
  wsr_audio_catch_up();
  wsr_ports[port] = v;
  switch (port) {
    case 0x52:
      if (v & 0x80) wsr_set_timer(2, kDmaPeriod[v & 3]);
      break;
    case 0x80: case 0x81: S.ch[0].step = wsr_sound_step(pair(port, v)); break;
    case 0x82: case 0x83: S.ch[1].step = wsr_sound_step(pair(port, v)); break;
    case 0x84: case 0x85:
      S.sweep_frequency = pair(port, v);
      S.ch[2].step = wsr_sound_step(uint16_t(S.sweep_frequency));
      break;
    case 0x86: case 0x87: S.ch[3].step = wsr_sound_step(pair(port, v)); break;
    case 0x88: case 0x89: case 0x8A: case 0x8B:
      S.ch[port - 0x88].left = v >> 4;
      S.ch[port - 0x88].right = v & 0x0F;
      break;
    case 0x8C: S.sweep_amount = int8_t(v); break;
    case 0x8D: S.sweep_reload = S.sweep_counter = (int32_t(v) + 1) * 32; break;
    case 0x8E:
      S.taps = v & 7;
      if (v & 8) S.noise = 1;
      break;
    case 0x8F:
      S.wave_base = uint32_t(v) * 64;
      for (int n = 0; n < 4; n++) S.ch[n].wave = S.wave_base + 16 * uint32_t(n);
      break;
    case 0x91: wsr_ports[0x91] = v | 0x80; break;
    case 0x94:
      S.voice_left = ((v >> 2) & 3) * 8;
      S.voice_right = (v & 3) * 8;
      break;
    default: break;
  }
}

void wsr_sweep_step() {
  if (S.sweep_amount == 0 || !(wsr_ports[0x90] & 0x40)) return;
  if (S.sweep_counter < 0) {
    S.sweep_counter = S.sweep_reload;
    S.sweep_frequency = (S.sweep_frequency + uint32_t(int32_t(S.sweep_amount))) & 0x7FF;
    wsr_audio_catch_up();
    S.ch[2].step = wsr_sound_step(uint16_t(S.sweep_frequency));
  }
  S.sweep_counter--;
}

void wsr_sound_dma_step() {
  uint8_t *p = wsr_ports;
  if ((p[0x52] & 0x88) != 0x80) return;
  uint32_t source = (uint32_t(p[0x4C]) << 16) | (uint32_t(p[0x4B]) << 8) | p[0x4A];
  uint32_t count = (uint32_t(p[0x4F]) << 8) | p[0x4E];
  uint8_t b = uint8_t(wsr_mem_read(source & 0xFFFFF));
  wsr_audio_catch_up();
  p[0x89] = b;
  if (int32_t(count) - 1 > 31) {
    wsr_set_timer(2, kDmaPeriod[p[0x52] & 3]);
    count--;
  } else {
    p[0x52] &= 0x7F;
    count = 0;
  }
  source++;
  p[0x4A] = uint8_t(source);
  p[0x4B] = uint8_t(source >> 8);
  p[0x4C] = uint8_t(source >> 16);
  p[0x4E] = uint8_t(count);
  p[0x4F] = uint8_t(count >> 8);
}

void wsr_sound_render(int16_t *out, int count) {
  const uint8_t control = wsr_ports[0x90];
  const uint32_t width = 15 - S.taps, top = 1u << width, mask = top - 1, taps = kTapMask[S.taps];
  const int32_t master = S.master;
  // Channel by channel into sums of up to 256 frames; the channels never touch each other.
  int32_t pair[256];
  for (int at = 0; at < count; at += 256) {
    const int m = count - at < 256 ? count - at : 256;
    std::memset(pair, 0, sizeof(int32_t) * size_t(m));
    for (int n = 0; n < 4; n++) {
      Channel &c = S.ch[n];
      if (n == 1 && (control & 0x20)) {
        const int32_t voice = int32_t(wsr_ports[0x89]) - 128;
        const int32_t both = voice * S.voice_left + voice * S.voice_right * kRightUnit;
        for (int i = 0; i < m; i++) pair[i] += both;
        continue;
      }
      if (!(control & (1 << n))) continue;
      const int32_t vl = c.left, vr = c.right;
      if (n == 3 && (control & 0x80)) {
        const int32_t high = 127 * vl + 127 * vr * kRightUnit, low = -128 * vl - 128 * vr * kRightUnit;
        const uint32_t step = c.step;
        uint32_t noise = S.noise, phase = c.phase;
        for (int i = 0; i < m; i++) {
          uint32_t sum = phase + step;
          phase = sum & 0xFFFF;
          for (uint32_t k = sum >> 16; k > 0; k--) {
            uint32_t x = noise & mask;
            if (x == 0) x = mask;
            if (kOdd.v[x & taps]) x |= top;
            noise = x >> 1;
          }
          pair[i] += (noise & 1) ? high : low;
        }
        S.noise = noise;
        c.phase = phase;
        continue;
      }
      // The wave table cannot change inside a call: every write to it renders up to the
      // write first. Its 32 samples are kept decoded, scaled for each side; a byte written
      // since is decoded again (all of them after a volume change).
      const uint8_t *bytes = wsr_ram + (c.wave & 0xFFF0);  // at most 0x3FF0 + 16
      const bool all = !c.decoded || c.decoded_left != vl || c.decoded_right != vr;
      if (all || std::memcmp(bytes, c.bytes, 16) != 0) {
        for (uint32_t k = 0; k < 16; k++) {
          const uint8_t byte = bytes[k];
          if (!all && byte == c.bytes[k]) continue;
          c.bytes[k] = byte;
          const int32_t low = int32_t(byte & 0x0F) * 16 - 128, high = int32_t(byte >> 4) * 16 - 128;
          c.wave_pair[2 * k] = low * vl + low * vr * kRightUnit;
          c.wave_pair[2 * k + 1] = high * vl + high * vr * kRightUnit;
        }
        c.decoded_left = vl;
        c.decoded_right = vr;
        c.decoded = true;
      }
      const int32_t *wave = c.wave_pair;
      uint32_t phase = c.phase, position = c.position;
      const uint32_t step = c.step;
      for (int i = 0; i < m; i++) {
        uint32_t sum = phase + step;
        phase = sum & 0xFFFF;
        position = (position + (sum >> 16)) & 31;
        pair[i] += wave[position];
      }
      c.phase = phase;
      c.position = position;
    }
    int16_t *o = out + 2 * at;
    for (int i = 0; i < m; i++) {
      const int32_t left = int16_t(uint16_t(pair[i]));
      const int32_t right = (pair[i] - left) >> 16;  // an exact multiple of kRightUnit
      o[2 * i] = mix_clamp16(left * master);
      o[2 * i + 1] = mix_clamp16(right * master);
    }
  }
  wsr_ports[0x92] = uint8_t(S.noise);
  wsr_ports[0x93] = uint8_t((S.noise >> 8) & 0x7F);
}
