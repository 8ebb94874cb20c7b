// X68000 sound board: sample loop, output filters and resampler, ADPCM with its DMA
// channel and PPI, and the PCM8 mixer.
#include "eng_mdx/x68k_sound.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "sound/msm6258/msm6258.h"
#include "sound/opm_x68k/opm_x68k.h"
#include "engine.h"

namespace {

constexpr int32_t kRateTable[8] = {46875, 62500, 93750, 125000, 187500, 187500, 187500, 0};
constexpr int32_t kRateIndex[8] = {2, 3, 4, 4, 0, 1, 2, 2};
constexpr int32_t kPcm8Mul[16] = {2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 80};
constexpr int kPhases44 = 441, kPhases48 = 96, kTaps = 64;
// Output frames per block of generate_blocks, and the internal samples that can take (the
// block path runs at QZ_RATE and 48000 Hz; the lower of the two needs the most).
constexpr uint32_t kBlockFrames = 256;
constexpr int kBlockSamples = int(kBlockFrames * 62500 / QZ_RATE) + 2;

// DMA channel register numbers and CSR/CCR bits.
enum : int {
  kCsr = 0x00, kCer = 0x01, kDcr = 0x04, kOcr = 0x05, kScr = 0x06, kCcr = 0x07,
  kMtc = 0x0A, kMar = 0x0C, kDar = 0x14, kBtc = 0x1A, kBar = 0x1C, kNiv = 0x25,
  kEiv = 0x27, kMfc = 0x29, kCpr = 0x2D, kDfc = 0x31, kBfc = 0x39, kGcr = 0x3F,
};
constexpr uint8_t kCoc = 0x80, kBtcBit = 0x40, kErr = 0x10, kAct = 0x08, kPct = 0x02,
                  kPcs = 0x01;
constexpr uint8_t kStr = 0x80, kCnt = 0x40, kSab = 0x10, kInt = 0x08;

struct Pcm8Channel {
  uint32_t mode;
  int32_t rate_num, vol_num, mul, pan, rate;
  uint8_t state;
  uint32_t addr;
  int32_t len;
  uint32_t chain_ptr;
  int32_t chain_count, chain_mode;
  Msm6258 dec;
  int32_t pending, has_pending, latch;
  int32_t pcm_value, pcm_prev, out;
  int64_t xprev, f1, f1prev, f2;
  int32_t counter;
};

struct SideFilter {
  // OPM path
  int64_t y = 0, x_prev = 0, v_prev = 0, t = 0;
  // ADPCM/PCM8 path
  int64_t x1 = 0, x2 = 0, y1 = 0, y2 = 0, z_prev = 0, w_prev = 0;
  bool settled = false;  // the last step, with silent input, changed nothing
  int64_t settled_out = 0;
  // 22050 Hz path
  int64_t a1 = 0, a2 = 0, b1 = 0, b2 = 0, o1 = 0, o2 = 0, p1 = 0, p2 = 0;
};

struct State {
  int32_t state = 0;
  int32_t opm_on = 0, adpcm_on = 0;
  int32_t internal_rate = 22050, output_rate = 22050;
  int32_t phases = 0, set = 0;
  int32_t opm_unit = 62500, opm_wait_init = 240;
  int32_t ints[3] = {0, 0, 0};
  int32_t real = 0;

  OpmX68k opm;

  // ADPCM voice
  Msm6258 dec;
  int64_t a_xprev = 0, a_f1 = 0, a_f1prev = 0, a_f2 = 0, a_y22 = 0;
  int32_t a_rate = 187500, a_counter = 0;
  int32_t a_pending = 0, a_has_pending = 0, a_data = 0;
  uint8_t a_status = 0xC7;
  uint8_t regs[64];
  void (*dma_end)() = nullptr;
  void (*dma_err)() = nullptr;
  uint32_t mem_base = 0;
  uint8_t portc = 0x0B;
  int32_t ct = 0;

  Pcm8Channel pcm8[8];

  SideFilter side[2];
  int64_t acc[2] = {0, 0};
  int16_t ring[2][128];
  int32_t ring_pos = 0, rate_acc = 0, phase = 0, cnt22 = 0;

  int16_t *out = nullptr;
  int32_t out_len = 0, out_idx = 0;

  void (*render_cb)() = nullptr;
  uint32_t (*hook)() = nullptr;
  uint32_t total_volume = 0;
  x68k_memory_reader reader = x68k_default_memory_reader;
  const uint8_t *mem = nullptr;
  uint32_t mem_size = 0;

  int16_t fir44[kPhases44][kTaps];
  int16_t fir48[kPhases48][kTaps];
  bool fir_ready = false;
  int64_t blk_l[kBlockSamples], blk_r[kBlockSamples], blk_a[kBlockSamples][2];
  bool pcm8_live = false;  // a PCM8 channel may be playing
  // PCM8 channels made late in a block: the flag, the block's current sample, the samples
  // made per channel, and the mixer sums (the ADPCM voice's, then each channel's added).
  bool pcm8_block = false;
  int pcm8_pos = 0;
  int pcm8_done[8] = {};
  int64_t blk_m[kBlockSamples][2];
  bool exact = false;  // the reference paths everywhere (see x68k_sound_exact)
  bool wide = true;    // AVX2 loops where the processor has them
};

State g;

uint32_t reg16(int r) { return uint32_t(g.regs[r] << 8) | g.regs[r + 1]; }
uint32_t reg32(int r) {
  return (uint32_t(g.regs[r]) << 24) | (uint32_t(g.regs[r + 1]) << 16) |
         (uint32_t(g.regs[r + 2]) << 8) | g.regs[r + 3];
}
void put16(int r, uint32_t v) { g.regs[r] = uint8_t(v >> 8); g.regs[r + 1] = uint8_t(v); }
void put32(int r, uint32_t v) {
  for (int i = 0; i < 4; ++i) g.regs[r + i] = uint8_t(v >> (24 - 8 * i));
}

void recompute_adpcm_rate() {
  g.a_rate = kRateTable[kRateIndex[((g.portc >> 2) & 3) + 4 * g.ct] & 7];
}
void on_ct(int ct) {
  g.ct = ct & 1;
  recompute_adpcm_rate();
}

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// Windowed-sinc interpolation kernels, one per output phase, each scaled to unity gain.
void build_fir_set(int16_t (*dst)[kTaps], int phases, int32_t out_rate, double cutoff,
                   int32_t target) {
  const double pi = std::acos(-1.0), beta = 7.0;
  for (int p = 0; p < phases; ++p) {
    int64_t acc = (int64_t(p + 1) * 62500) % out_rate;
    double centre = 32.0 - double(acc) / out_rate;
    double h[kTaps], sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      double x = k - centre;
      double s = x == 0 ? 1.0 : std::sin(2 * pi * cutoff * x) / (2 * pi * cutoff * x);
      double r = x / 32.5;
      double w = r * r < 1 ? bessel_i0(beta * std::sqrt(1 - r * r)) / bessel_i0(beta) : 0;
      h[k] = s * w;
      sum += h[k];
    }
    int32_t total = 0;
    for (int k = 0; k < kTaps; ++k) {
      dst[p][k] = int16_t(std::lround(h[k] * target / sum));
      total += dst[p][k];
    }
    int big = dst[p][31] > dst[p][32] ? 31 : 32;
    dst[p][big] = int16_t(dst[p][big] + (target - total));
  }
}

void build_fir() {
  if (g.fir_ready) return;
  build_fir_set(g.fir44, kPhases44, QZ_RATE, 0.33, 32713);
  build_fir_set(g.fir48, kPhases48, 48000, 0.36, 32808);
  g.fir_ready = true;
}

void set_rates(int32_t rate) {
  if (rate == QZ_RATE || rate == 48000) {
    g.internal_rate = 62500;
    g.output_rate = rate;
    g.phases = rate == QZ_RATE ? kPhases44 : kPhases48;
    g.set = rate == QZ_RATE ? 0 : 1;
  } else {
    g.internal_rate = g.output_rate = 22050;
    g.phases = 0;
  }
}

void build_tables() {
  g.opm.build_tables(g.opm_unit, g.internal_rate);
  g.opm.tick_gain = g.internal_rate;
  build_fir();
}

void clear_output_path() {
  for (auto &s : g.side) s = SideFilter();
  std::memset(g.ring, 0, sizeof g.ring);
  g.ring_pos = 0;
  g.rate_acc = 0;
  g.phase = 0;
  g.acc[0] = g.acc[1] = 0;
  g.out_idx = 0;
  g.cnt22 = 0;
}

void dma_reset_regs() {
  std::memset(g.regs, 0xFF, sizeof g.regs);
  g.regs[kCsr] = 0; g.regs[kCer] = 0; g.regs[kDcr] = 0x80; g.regs[kOcr] = 0x32;
  g.regs[kScr] = 0x04; g.regs[kCcr] = 0x08;
  put16(kMtc, 0); put32(kMar, 0); put32(kDar, 0x00E92003); put16(kBtc, 0); put32(kBar, 0);
  g.regs[kNiv] = 0x6A; g.regs[kEiv] = 0x6B; g.regs[kMfc] = 0x05; g.regs[kCpr] = 0x01;
  g.regs[kDfc] = 0x05; g.regs[kBfc] = 0x05; g.regs[kGcr] = 0x00;
}

void adpcm_clear_decoder() {
  g.dec.clear();
  g.a_xprev = g.a_f1 = g.a_f1prev = g.a_f2 = g.a_y22 = 0;
  g.a_pending = g.a_has_pending = 0;
}

void pcm8_idle(Pcm8Channel &c) {
  c.state = 0xC7;
  c.len = 0;
  c.addr = 0;
  c.chain_ptr = 0;
  c.chain_count = 0;
  c.chain_mode = 0;
  c.dec.clear();
  c.pending = c.has_pending = c.latch = 0;
  c.pcm_value = c.pcm_prev = c.out = 0;
  c.xprev = c.f1 = c.f1prev = c.f2 = 0;
  c.counter = 0;
  c.rate = 187500;
}

// Applies a mode word; false when the pan is 0 (the channel is then idle).
bool pcm8_apply_mode(Pcm8Channel &c, uint32_t mode) {
  uint32_t vol = (mode >> 16) & 0xFF, rate = (mode >> 8) & 0xFF, pan = mode & 0xFF;
  if (vol != 0xFF) { c.vol_num = int32_t(vol & 0x0F); c.mul = kPcm8Mul[c.vol_num]; }
  if (rate != 0xFF) { c.rate_num = int32_t(rate & 7); c.rate = kRateTable[c.rate_num]; }
  c.mode = uint32_t(c.vol_num << 16) | uint32_t(c.rate_num << 8) | uint32_t(c.pan);
  if (pan != 0xFF) {
    c.pan = int32_t(pan & 3);
    c.mode = (c.mode & ~0xFFu) | uint32_t(c.pan);
    if (c.pan == 0) {
      c.state = 0xC7;
      c.len = 0;
      return false;
    }
  }
  return true;
}

void full_reset() {
  g.opm.reset();
  g.opm.ct_changed = on_ct;
  clear_output_path();
  g.portc = 0x0B;
  g.ct = 0;
  g.a_rate = 187500;
  g.a_counter = 0;
  adpcm_clear_decoder();
  g.a_status = 0xC7;
  g.a_data = 0;
  dma_reset_regs();
  g.dma_end = g.dma_err = nullptr;
  for (auto &c : g.pcm8) pcm8_idle(c);
  g.total_volume = 256;
  g.render_cb = nullptr;
  g.hook = nullptr;
  g.reader = x68k_default_memory_reader;
}

void dma_finish() {
  g.regs[kCsr] = uint8_t((g.regs[kCsr] & ~kAct) | kCoc);
  if ((g.regs[kCcr] & kInt) && g.dma_end) g.dma_end();
}

void dma_error(int code) {
  g.regs[kCsr] = uint8_t((g.regs[kCsr] & ~kAct) | kCoc | kErr);
  g.regs[kCer] = uint8_t(code);
  if ((g.regs[kCcr] & kInt) && g.dma_err) g.dma_err();
}

int32_t rd(uint32_t addr) { return g.reader(addr); }

// Reads n bytes big-endian at addr; false when one of them cannot be read.
bool rd_be(uint32_t addr, int n, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    int32_t b = rd(addr + uint32_t(i));
    if (b < 0) return false;
    v = (v << 8) | uint32_t(b);
  }
  *out = v;
  return true;
}

int dma_next_array() {
  uint32_t btc = reg16(kBtc);
  if (btc == 0) { dma_finish(); return 1; }
  put16(kBtc, btc - 1);
  uint32_t bar = reg32(kBar), addr, len;
  if (!rd_be(bar + g.mem_base, 4, &addr) || !rd_be(bar + g.mem_base + 4, 2, &len)) {
    dma_error(11);
    return 1;
  }
  put32(kBar, bar + 6);
  put32(kMar, addr);
  put16(kMtc, len);
  if (len == 0) { dma_error(13); return 1; }
  return 0;
}

int dma_next_link() {
  uint32_t bar = reg32(kBar);
  if (bar + g.mem_base == 0) { dma_finish(); return 1; }
  uint32_t addr, len, next;
  if (!rd_be(bar + g.mem_base, 4, &addr) || !rd_be(bar + g.mem_base + 4, 2, &len) ||
      !rd_be(bar + g.mem_base + 6, 4, &next)) {
    dma_error(11);
    return 1;
  }
  put32(kMar, addr);
  put16(kMtc, len);
  put32(kBar, next);
  if (len == 0) { dma_error(13); return 1; }
  return 0;
}

// One ADPCM step: returns the filtered voice, or false when the step ended without output.
bool adpcm_step(int32_t per_sample, int32_t *voice) {
  g.a_counter -= g.a_rate;
  while (g.a_counter < 0) {
    if (g.a_has_pending) {
      g.dec.decode(uint32_t(g.a_pending));
      g.a_has_pending = 0;
    } else {
      uint8_t csr = g.regs[kCsr], ccr = g.regs[kCcr];
      uint32_t mtc = reg16(kMtc);
      if (!(csr & kAct) || (ccr & 0x20) || mtc == 0) { g.a_counter = 0; return false; }
      uint32_t mar = reg32(kMar);
      int32_t b = rd(mar + g.mem_base);
      if (b < 0) {
        dma_error(9);
        g.a_counter = 0;
        return false;
      }
      g.a_data = b;
      static const int32_t kMove[4] = {0, 1, -1, 1};
      put32(kMar, mar + uint32_t(kMove[(g.regs[kScr] >> 2) & 3]));
      put16(kMtc, --mtc);
      if (mtc == 0) {
        uint8_t ocr = g.regs[kOcr];
        if (g.regs[kCcr] & kCnt) {
          g.regs[kCcr] = uint8_t(g.regs[kCcr] & ~kCnt);
          put16(kMtc, reg16(kBtc));
          put32(kMar, reg32(kBar));
          g.regs[kMfc] = g.regs[kBfc];
          if (reg16(kMtc) == 0) {
            dma_error(13);
          } else {
            g.regs[kCsr] |= kBtcBit;
            if ((g.regs[kCcr] & kInt) && g.dma_end) g.dma_end();
          }
        } else if (!(ocr & 0x08)) {
          dma_finish();
        } else if (ocr & 0x04) {
          dma_next_link();
        } else {
          dma_next_array();
        }
      }
      g.dec.decode(uint32_t(g.a_data) & 0x0F);
      g.a_pending = (g.a_data >> 4) & 0x0F;
      g.a_has_pending = 1;
    }
    g.a_counter += per_sample;
  }
  int64_t x = g.dec.output;
  g.a_f1 = 512 * (x - g.a_xprev) + g.a_f1 - (g.a_f1 >> 10) - (g.a_f1 >> 5);
  g.a_xprev = x;
  g.a_f2 = g.a_f2 + g.a_f1 - g.a_f1prev - (g.a_f2 >> 8) - (g.a_f2 >> 9) - (g.a_f2 >> 12);
  g.a_f1prev = g.a_f1;
  *voice = int32_t(g.a_f2 >> 9);
  return true;
}

// The 22050 Hz voice filter of the ADPCM, fed the decoder's output.
int32_t adpcm_voice_22k() {
  int64_t x = g.dec.output;
  g.a_y22 = (459 * g.a_y22 + 512 * x - 512 * g.a_xprev) >> 9;
  g.a_xprev = x;
  return int32_t(g.a_y22);
}

// Fetches one byte for a PCM8 channel; false stops it.
bool pcm8_fetch(Pcm8Channel &c, int32_t *byte) {
  if (c.len == 0) return false;
  int32_t b = rd(c.addr);
  if (b < 0) return false;
  c.latch = b;
  ++c.addr;
  if (--c.len == 0 && c.chain_mode) {
    uint32_t addr, len;
    bool ok = false;
    if (c.chain_mode & 4) {
      if (c.chain_ptr && rd_be(c.chain_ptr, 4, &addr) && rd_be(c.chain_ptr + 4, 2, &len)) {
        uint32_t next;
        if (rd_be(c.chain_ptr + 6, 4, &next)) {
          c.chain_ptr = next;
          ok = len != 0;
          c.addr = addr;
          c.len = int32_t(len);
        }
      }
    } else if (c.chain_count > 0) {
      --c.chain_count;
      if (rd_be(c.chain_ptr, 4, &addr) && rd_be(c.chain_ptr + 4, 2, &len)) {
        c.chain_ptr += 6;
        ok = len != 0;
        c.addr = addr;
        c.len = int32_t(len);
      }
    }
    if (!ok) c.len = 0;  // plays the latched byte, stops at the next fetch
  }
  *byte = b;
  return true;
}

// One internal sample of a playing PCM8 channel (state bit 7 clear): its counter, the
// bytes it takes, its filter; false when it stops now (it then gives nothing), else its
// filtered, scaled output in *out.
inline bool pcm8_channel_step(Pcm8Channel &c, int32_t per_sample, bool k22, int64_t *out) {
  c.counter -= c.rate;
  while (c.counter < 0) {
    int32_t b, b2;
    bool stopped = false;
    if (c.rate_num <= 4) {
      if (c.has_pending) {
        c.dec.decode(uint32_t(c.pending));
        c.has_pending = 0;
      } else if (pcm8_fetch(c, &b)) {
        c.dec.decode(uint32_t(b) & 0x0F);
        c.pending = (b >> 4) & 0x0F;
        c.has_pending = 1;
      } else {
        stopped = true;
      }
      if (!stopped) c.out = c.dec.output;
    } else {
      int32_t s = 0;
      if (c.rate_num == 5) {
        if (!pcm8_fetch(c, &b) || !pcm8_fetch(c, &b2)) stopped = true;
        else s = int16_t(uint16_t((b << 8) | b2));
      } else {
        if (!pcm8_fetch(c, &b)) stopped = true;
        else s = int8_t(uint8_t(b));
      }
      if (!stopped) {
        c.pcm_value += s - c.pcm_prev;
        c.pcm_prev = s;
        if (c.pcm_value > 2047) c.pcm_value = 2047;
        if (c.pcm_value < -2047) c.pcm_value = -2047;
        c.out = (c.pcm_value & ~3) * 256;
      }
    }
    if (stopped) {
      c.counter = 0;
      c.state = 0xC7;
      return false;
    }
    c.counter += per_sample;
  }
  int64_t x = c.out, v;
  if (k22) {
    c.f2 = (459 * c.f2 + 512 * x - 512 * c.xprev) >> 9;
    c.xprev = x;
    v = (c.f2 * g.total_volume) >> 8;
  } else {
    c.f1 = 512 * (x - c.xprev) + c.f1 - (c.f1 >> 5) - (c.f1 >> 10);
    c.xprev = x;
    c.f2 = c.f2 + c.f1 - c.f1prev - (c.f2 >> 9) - (c.f2 >> 8) - (c.f2 >> 12);
    c.f1prev = c.f1;
    v = c.f2 >> 9;
  }
  *out = (v * c.mul) >> 4;
  return true;
}

void pcm8_step(int32_t per_sample, bool k22) {
  // With every channel idle a step changes nothing; the flag is raised by every start.
  if (!g.pcm8_live && !g.exact) return;
  bool live = false;
  for (auto &c : g.pcm8) {
    if (c.state & 0x80) continue;
    live = true;
    int64_t v;
    if (!pcm8_channel_step(c, per_sample, k22, &v)) continue;
    if (c.pan & 1) g.acc[0] += v;
    if (c.pan & 2) g.acc[1] += v;
  }
  g.pcm8_live = live;
}

// In a block (generate_blocks) the PCM8 channels are made late, a channel at a time: the
// samples of channel ch from the last one made up to (not including) the block's current
// sample are added into the block's mixer sums. Everything that reads or changes a channel
// calls this first, so each sample is made from the state that the per-sample loop would
// have had; the channels depend on nothing else (the sound memory is only read).
void pcm8_catch_up(int ch) {
  if (!g.pcm8_block) return;
  const int upto = g.pcm8_pos;
  int s = g.pcm8_done[ch];
  if (s >= upto) return;
  g.pcm8_done[ch] = upto;
  Pcm8Channel &c = g.pcm8[ch];
  if (c.state & 0x80) return;
  Pcm8Channel k = c;  // in registers, apart from the sums
  const int64_t ml = (k.pan & 1) ? -1 : 0, mr = (k.pan & 2) ? -1 : 0;
  for (; s < upto; ++s) {
    int64_t v;
    if (!pcm8_channel_step(k, 750000, false, &v)) break;
    g.blk_m[s][0] += v & ml;
    g.blk_m[s][1] += v & mr;
  }
  c = k;
}

void pcm8_catch_up_all() {
  for (int ch = 0; ch < 8; ++ch) pcm8_catch_up(ch);
}

int32_t clamp32767(int64_t v) { return int32_t(v < -32767 ? -32767 : (v > 32767 ? 32767 : v)); }
int64_t clamp7ffff(int64_t v) {
  return int32_t(v < -0x7FFFF ? -0x7FFFF : (v > 0x7FFFF ? 0x7FFFF : v));
}

void emit(int64_t l, int64_t r) {
  if (g.hook) {
    uint32_t h = g.hook();
    l += int16_t(h & 0xFFFF);
    r += int16_t(h >> 16);
  }
  if (!g.out) return;
  g.out[2 * g.out_idx] = int16_t(clamp32767(l));
  g.out[2 * g.out_idx + 1] = int16_t(clamp32767(r));
  if (++g.out_idx >= g.out_len) g.out_idx = 0;
}

// One side of the OPM's output filter (state y, x_prev, v_prev, t): its sum in, the
// filtered side out.
struct OpmSide {
  int64_t y, x_prev, v_prev, t;
  explicit OpmSide(const SideFilter &f) : y(f.y), x_prev(f.x_prev), v_prev(f.v_prev), t(f.t) {}
  void put(SideFilter &f) const { f.y = y; f.x_prev = x_prev; f.v_prev = v_prev; f.t = t; }
  int64_t step(int64_t s) {
    int64_t x = (s & ~int64_t(0x3FF)) * 16;
    y = y + x - x_prev - (y >> 10) - (y >> 12);
    x_prev = x;
    int64_t v = (y >> 9) * 29;
    int64_t sv = v_prev + v + 70 * t;
    t = sv >> 7;
    v_prev = v;
    return sv >> 12;
  }
};

// The OPM's output filter: its two sums in, the filtered sides out.
void opm_filter(const int64_t *s, int64_t *o) {
  for (int i = 0; i < 2; ++i) {
    OpmSide f(g.side[i]);
    o[i] = f.step(s[i]);
    f.put(g.side[i]);
  }
}

// One internal sample of the ADPCM voice and the PCM8 mixer through their filter, added
// into o.
// The ADPCM voice's part of the mixer sums.
void adpcm_voice_part() {
  g.acc[0] = g.acc[1] = 0;
  if (!(g.a_status & 0x80)) {
    int32_t v;
    if (adpcm_step(750000, &v)) {
      if (!(g.portc & 2)) g.acc[0] += v;
      if (!(g.portc & 1)) g.acc[1] += v;
    }
  }
}

// The mixer sums through the ADPCM/PCM8 filter, added into o.
void adpcm_filter(int64_t *o);

void adpcm_part(int64_t *o) {
  if (g.adpcm_on) {
    adpcm_voice_part();
    pcm8_step(750000, false);
  }
  adpcm_filter(o);
}

void adpcm_filter(int64_t *o) {
  for (int i = 0; i < 2; ++i) {
    SideFilter &f = g.side[i];
    int64_t x = clamp7ffff(g.acc[i]) * 26;
    // Silent input into a filter that has settled (a step left it as it was): it stays
    // there, giving the same output, until sound comes in.
    if (x == 0 && f.settled && !g.exact) {
      o[i] += f.settled_out;
      continue;
    }
    const int64_t before[6] = {f.x1, f.x2, f.y1, f.y2, f.z_prev, f.w_prev};
    int64_t y = (x + 2 * f.x1 + f.x2 - 617 * f.y2 + 1537 * f.y1) >> 10;
    f.x2 = f.x1; f.x1 = x; f.y2 = f.y1; f.y1 = y;
    int64_t z = y * 356;
    int64_t w = (f.z_prev + z + 312 * f.w_prev) >> 10;
    f.z_prev = z;
    f.w_prev = w;
    f.settled_out = (w * 506) >> 13;
    o[i] += f.settled_out;
    f.settled = x == 0 && before[0] == f.x1 && before[1] == f.x2 && before[2] == f.y1 &&
                before[3] == f.y2 && before[4] == f.z_prev && before[5] == f.w_prev;
  }
}

void ring_push(const int64_t *o) {
  g.ring_pos = g.ring_pos == 0 ? 63 : g.ring_pos - 1;
  for (int i = 0; i < 2; ++i) {
    int16_t s = int16_t(clamp32767(o[i]));
    g.ring[i][g.ring_pos] = s;
    g.ring[i][g.ring_pos + 64] = s;
  }
}

// One output sample of the resampler: the 64 taps of phase c over the ring from rs.
// Each half of a phase has an absolute tap sum below 65536, so its 32-bit sum of 16-bit
// products, and every partial sum of it, cannot overflow.
int64_t fir_exact(const int16_t *c, const int16_t *rs) {
  int32_t s0 = 0, s1 = 0;
  for (int k = 0; k < kTaps / 2; ++k) s0 += int32_t(c[k]) * rs[k];
  for (int k = kTaps / 2; k < kTaps; ++k) s1 += int32_t(c[k]) * rs[k];
  return (int64_t(s0) + s1) >> 15;
}

// The same sum, eight products at a time: each 32-bit lane holds a partial sum of one
// half, so no lane overflows and the halves add up exactly as above.
inline int64_t fir_fast(const int16_t *c, const int16_t *rs) {
#ifdef __SSE2__
  auto half = [&](int at) {
    __m128i acc = _mm_setzero_si128();
    for (int k = at; k < at + kTaps / 2; k += 8)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k)),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(rs + k))));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    return int32_t(_mm_cvtsi128_si32(acc));
  };
  return (int64_t(half(0)) + half(kTaps / 2)) >> 15;
#else
  return fir_exact(c, rs);
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QZ_X68K_AVX2 1
bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

__attribute__((target("avx2"))) inline __m256i ld(const int16_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Both sides' sums at once, sixteen products at a time, the halves kept apart as above.
__attribute__((target("avx2"))) void fir_avx2(const int16_t *c, const int16_t *rl,
                                              const int16_t *rr, int64_t *l, int64_t *r) {
  const __m256i c0 = ld(c), c1 = ld(c + 16), c2 = ld(c + 32), c3 = ld(c + 48);
  // Per side: lanes of the first half's partial sums, then of the second's.
  const __m256i lf = _mm256_add_epi32(_mm256_madd_epi16(c0, ld(rl)), _mm256_madd_epi16(c1, ld(rl + 16)));
  const __m256i ls = _mm256_add_epi32(_mm256_madd_epi16(c2, ld(rl + 32)), _mm256_madd_epi16(c3, ld(rl + 48)));
  const __m256i rf = _mm256_add_epi32(_mm256_madd_epi16(c0, ld(rr)), _mm256_madd_epi16(c1, ld(rr + 16)));
  const __m256i rs = _mm256_add_epi32(_mm256_madd_epi16(c2, ld(rr + 32)), _mm256_madd_epi16(c3, ld(rr + 48)));
  // hadd pairs lanes within each 128-bit half: after two rounds lane k of each half holds
  // a quarter of one of the four sums; the two halves then add up.
  __m256i x = _mm256_hadd_epi32(_mm256_hadd_epi32(lf, ls), _mm256_hadd_epi32(rf, rs));
  __m128i y = _mm_add_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
  alignas(16) int32_t v[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(v), y);
  *l = (int64_t(v[0]) + v[1]) >> 15;
  *r = (int64_t(v[2]) + v[3]) >> 15;
}
#endif

void internal_sample() {
  int64_t o[2] = {0, 0};
  if (g.opm_on) {
    int64_t s[2];
    g.opm.sample(&s[0], &s[1]);
    opm_filter(s, o);
  }
  adpcm_part(o);
  ring_push(o);
}

// One output frame from the ring.
void output_frame() {
  const int16_t *c = g.set == 0 ? g.fir44[g.phase] : g.fir48[g.phase];
  const int16_t *rl = &g.ring[0][g.ring_pos], *rr = &g.ring[1][g.ring_pos];
  int64_t l, r;
  if (g.exact) {
    l = fir_exact(c, rl);
    r = fir_exact(c, rr);
  } else {
#ifdef QZ_X68K_AVX2
    if (g.wide && has_avx2()) {
      fir_avx2(c, rl, rr, &l, &r);
    } else {
      l = fir_fast(c, rl);
      r = fir_fast(c, rr);
    }
#else
    l = fir_fast(c, rl);
    r = fir_fast(c, rr);
#endif
  }
  if (++g.phase >= g.phases) g.phase = 0;
  emit(-((l * g.total_volume) >> 8), -((r * g.total_volume) >> 8));
}

void generate(uint32_t frames) {
  for (uint32_t n = 0; n < frames; ++n) {
    g.rate_acc += g.internal_rate;
    while (g.rate_acc >= g.output_rate) {
      g.rate_acc -= g.output_rate;
      internal_sample();
    }
    output_frame();
  }
}

// generate's samples made in blocks: first every internal sample's chip ticks, ADPCM and
// PCM8 in order (the driver runs from the ticks and drives them all), the OPM's operators
// a channel at a time; then the OPM filter, the ring and the output frames. Nothing in the
// second pass feeds the first (with a sample hook, which could, generate is used).
void generate_blocks(uint32_t frames) {
  while (frames) {
    uint32_t n = frames < kBlockFrames ? frames : kBlockFrames;
    frames -= n;
    // As the frame loop below counts them (the rate accumulator stays below the output rate).
    const int m = int((int64_t(g.rate_acc) + int64_t(n) * g.internal_rate) / g.output_rate);
    if (g.opm_on) {
      std::memset(g.blk_l, 0, sizeof(int64_t) * size_t(m));
      std::memset(g.blk_r, 0, sizeof(int64_t) * size_t(m));
      g.opm.begin_block(g.blk_l, g.blk_r);
    }
    if (g.adpcm_on) {
      g.pcm8_block = true;
      for (int &d : g.pcm8_done) d = 0;
      for (int j = 0; j < m; ++j) {
        g.pcm8_pos = j;
        if (g.opm_on) g.opm.block_sample();
        adpcm_voice_part();
        g.blk_m[j][0] = g.acc[0];
        g.blk_m[j][1] = g.acc[1];
      }
      g.pcm8_pos = m;
      pcm8_catch_up_all();
      g.pcm8_block = false;
      bool live = false;
      for (auto &c : g.pcm8) live = live || !(c.state & 0x80);
      g.pcm8_live = live;
      int64_t any = 0;
      for (int j = 0; j < m; ++j) any |= g.blk_m[j][0] | g.blk_m[j][1];
      if (any == 0 && g.side[0].settled && g.side[1].settled && m > 0) {
        // Silence into settled filters: each sample gives what the last step gave.
        for (int j = 0; j < m; ++j) {
          g.blk_a[j][0] = g.side[0].settled_out;
          g.blk_a[j][1] = g.side[1].settled_out;
        }
        g.acc[0] = g.acc[1] = 0;
      } else {
        for (int j = 0; j < m; ++j) {
          g.acc[0] = g.blk_m[j][0];
          g.acc[1] = g.blk_m[j][1];
          g.blk_a[j][0] = g.blk_a[j][1] = 0;
          adpcm_filter(g.blk_a[j]);
        }
      }
    } else {
      for (int j = 0; j < m; ++j) {
        if (g.opm_on) g.opm.block_sample();
        g.blk_a[j][0] = g.blk_a[j][1] = 0;
        adpcm_filter(g.blk_a[j]);
      }
    }
    if (g.opm_on) g.opm.end_block();
    int j = 0;
    // The filter's state in registers over the block.
    OpmSide fl(g.side[0]), fr(g.side[1]);
    for (uint32_t k = 0; k < n; ++k) {
      g.rate_acc += g.internal_rate;
      while (g.rate_acc >= g.output_rate) {
        g.rate_acc -= g.output_rate;
        int64_t o[2] = {g.blk_a[j][0], g.blk_a[j][1]};
        if (g.opm_on) {
          o[0] += fl.step(g.blk_l[j]);
          o[1] += fr.step(g.blk_r[j]);
        }
        ring_push(o);
        ++j;
      }
      output_frame();
    }
    fl.put(g.side[0]);
    fr.put(g.side[1]);
  }
}

void generate_22k(uint32_t frames) {
  for (uint32_t n = 0; n < frames; ++n) {
    int64_t o[2] = {0, 0};
    if (g.opm_on) {
      int64_t s[2];
      g.opm.sample(&s[0], &s[1]);
      for (int i = 0; i < 2; ++i) {
        SideFilter &f = g.side[i];
        int64_t x = ((s[i] & ~int64_t(0x3FF)) >> 5) * 18;
        int64_t y = (x + 2 * f.a1 + f.a2 + 3 * f.b1 - 11 * f.b2) >> 6;
        f.a2 = f.a1; f.a1 = x; f.b2 = f.b1; f.b1 = y;
        o[i] = -((y * g.total_volume) >> 13);
      }
    }
    if (g.adpcm_on) {
      g.cnt22 -= 15625;
      if (g.cnt22 < 0) {
        g.cnt22 += 22050;
        g.acc[0] = g.acc[1] = 0;
        if (!(g.a_status & 0x80)) {
          int32_t v;
          if (adpcm_step(187500, &v)) {
            v = adpcm_voice_22k();
            v = int32_t((int64_t(v) * g.total_volume) >> 8);
            if (!(g.portc & 2)) g.acc[0] += v;
            if (!(g.portc & 1)) g.acc[1] += v;
          }
        }
        pcm8_step(187500, true);
        for (int i = 0; i < 2; ++i) g.acc[i] = clamp7ffff(g.acc[i]) * 40;
      }
    }
    for (int i = 0; i < 2; ++i) {
      SideFilter &f = g.side[i];
      int64_t x = g.acc[i];
      int64_t v = x + 2 * f.o1 + f.o2 - 61 * f.p2 + 157 * f.p1;
      f.o2 = f.o1; f.o1 = x; f.p2 = f.p1; f.p1 = v >> 8;
      o[i] -= v >> 12;
    }
    emit(o[0], o[1]);
  }
}

void render_frames(int16_t *buffer, uint32_t frames) {
  g.out = buffer;
  g.out_idx = 0;
  if (g.internal_rate == 22050) generate_22k(frames);
  else if (g.exact || g.hook) generate(frames);
  else generate_blocks(frames);
}

int32_t do_start(int32_t st, int32_t rate, int32_t opm_on, int32_t adpcm_on) {
  if (g.state != 0) return -5;
  g.state = st;
  g.opm_on = opm_on;
  g.adpcm_on = adpcm_on;
  set_rates(rate);
  build_tables();
  full_reset();
  return 0;
}

struct Construct {
  Construct() {
    g.opm.construct();
    for (auto &c : g.pcm8) {
      c = Pcm8Channel();
      pcm8_idle(c);
      pcm8_apply_mode(c, 0x080403);
    }
    dma_reset_regs();
  }
};
Construct construct_once;

}  // namespace

int32_t x68k_sound_start(int32_t rate, int32_t opm_on, int32_t adpcm_on, int32_t p1,
                         int32_t p2, int32_t p3, double p4) {
  if (g.state != 0) return -5;
  g.ints[0] = p1; g.ints[1] = p2; g.ints[2] = p3;
  g.real = p4 < 0.1 ? 0 : int32_t(p4);
  return do_start(1, rate, opm_on, adpcm_on);
}

int32_t x68k_sound_start_pull(int32_t rate, int32_t opm_on, int32_t adpcm_on, int32_t p1) {
  if (g.state != 0) return -5;
  g.ints[0] = p1; g.ints[1] = 5; g.ints[2] = 200; g.real = 1;
  int32_t r = do_start(2, rate, opm_on, adpcm_on);
  g.out_len = -1;
  return r;
}

void x68k_sound_stop() { g.state = 0; }
void x68k_sound_exact(int on) {
  g.exact = on == 1;
  g.opm.exact = g.exact;
  g.wide = on != 2;
  g.opm.wide = g.wide;
}
void x68k_sound_reset() {
  pcm8_catch_up_all();
  full_reset();
}
int32_t x68k_sound_state() { return g.state; }
int32_t x68k_internal_rate() { return g.internal_rate; }
int32_t x68k_output_rate() { return g.output_rate; }

int32_t x68k_sound_set_rate(int32_t rate) {
  if (g.state == 0) return -4;
  int32_t st = g.state;
  g.state = 0;
  set_rates(rate);
  build_tables();
  g.opm.rate_reset();
  clear_output_path();
  g.a_counter = 0;
  g.state = st;
  return 0;
}

int32_t x68k_opm_set_clock(int32_t clock) {
  if ((clock >> 6) <= 0) return -6;
  g.opm_unit = clock >> 6;
  if (g.state != 0) {
    int32_t st = g.state;
    g.state = 0;
    build_tables();
    g.opm.rate_reset();
    clear_output_path();
    g.a_counter = 0;
    g.state = st;
  }
  return 0;
}

void x68k_sound_render(int16_t *buffer, uint32_t frames) {
  g.out_len = int32_t(frames);
  uint8_t latch = g.opm.latch();
  render_frames(buffer, frames);
  if (g.render_cb) g.render_cb();
  g.opm.select(latch);
}

int32_t x68k_sound_get_pcm(int16_t *buffer, uint32_t frames) {
  if (g.state != 2) return -4;
  render_frames(buffer, frames);
  g.out = nullptr;
  return 0;
}

void (*x68k_set_render_callback(void (*cb)()))() { g.render_cb = cb; return cb; }
uint32_t (*x68k_set_sample_hook(uint32_t (*hook)()))() { g.hook = hook; return hook; }
uint32_t x68k_total_volume(uint32_t v) {
  pcm8_catch_up_all();
  if (v <= 0xFFFF) g.total_volume = v;
  return g.total_volume;
}

void x68k_opm_select(uint32_t reg) { g.opm.select(reg); }
void x68k_opm_write(uint32_t data) { g.opm.write(data); }
uint32_t x68k_opm_status() { return g.opm.status(); }
void (*x68k_opm_set_interrupt(void (*cb)()))() { return g.opm.set_interrupt(cb); }
int32_t x68k_opm_wait(int32_t n) { return g.opm.wait(n); }
OpmX68k &x68k_opm() { return g.opm; }

uint32_t x68k_adpcm_status() { return g.a_status; }
void x68k_adpcm_command(uint32_t cmd) {
  if (cmd & 2) {
    g.a_status &= 0x7F;
  } else if (cmd & 1) {
    g.a_status |= 0x80;
    adpcm_clear_decoder();
  }
}
uint32_t x68k_adpcm_rate() { return uint32_t(g.a_rate); }
uint32_t x68k_ppi_read() { return g.portc; }
void x68k_ppi_write(uint32_t v) {
  g.portc = uint8_t(v);
  recompute_adpcm_rate();
}
void x68k_ppi_control(uint32_t v) {
  if (v & 0x80) return;
  int bit = (v >> 1) & 7;
  if (v & 1) g.portc = uint8_t(g.portc | (1 << bit));
  else g.portc = uint8_t(g.portc & ~(1 << bit));
  recompute_adpcm_rate();
}

uint32_t x68k_dma_read(uint32_t reg) {
  if (reg > 63) return 0;
  if (reg == kCsr && !(g.a_status & 0x80)) {
    g.regs[kCsr] |= kPct;
    return g.regs[kCsr] | kPcs;
  }
  return g.regs[reg];
}

void x68k_dma_write(uint32_t reg, uint32_t value) {
  if (reg > 63) return;
  uint8_t v = uint8_t(value);
  bool active = g.regs[kCsr] & kAct;
  switch (reg) {
    case kCsr:
      g.regs[kCsr] = uint8_t(g.regs[kCsr] & ~(v & 0xF6));
      if (v & 0x10) g.regs[kCer] = 0;
      return;
    case kDcr: case kOcr: case kScr: case kMtc: case kMtc + 1:
    case kMar: case kMar + 1: case kMar + 2: case kMar + 3:
    case kDar: case kDar + 1: case kDar + 2: case kDar + 3: case kMfc: case kDfc:
      if (active) dma_error(2);
      else g.regs[reg] = v;
      return;
    case kBtc: case kBtc + 1: case kBar: case kBar + 1: case kBar + 2: case kBar + 3:
    case kNiv: case kEiv: case kCpr: case kBfc: case kGcr:
      g.regs[reg] = v;
      return;
    case kCcr: break;
    default: return;
  }
  g.regs[kCcr] = v & 0x78;
  auto fail = [&](int code) {
    dma_error(code);
    g.regs[kCcr] = v & 0x28;
  };
  if (v & kStr) {
    if (g.regs[kCsr] & 0xF8) { fail(2); return; }
    g.regs[kCsr] |= kAct;
    if ((g.regs[kDcr] & 0x08) || (g.regs[kScr] & 3)) {
      std::printf("taking it\n");
      fail(10);
      return;
    }
    uint8_t ocr = g.regs[kOcr] & 0xB0;
    if (ocr != 0x00 && ocr != 0x30) { fail(1); return; }
  }
  if (v & kCnt) {
    if (!(g.regs[kCsr] & kAct) || (g.regs[kCsr] & kBtcBit)) { fail(2); return; }
    if (g.regs[kOcr] & 0x08) { fail(1); return; }
  }
  if ((v & kSab) && (g.regs[kCsr] & kAct)) { fail(17); return; }
  if (v & kStr) {
    if (g.regs[kOcr] & 0x08) {
      uint8_t before = g.regs[kCsr];
      int r = (g.regs[kOcr] & 0x04) ? dma_next_link() : dma_next_array();
      if (r == 1) {
        if ((g.regs[kCsr] & kErr) && !(before & kErr)) g.regs[kCcr] = v & 0x28;
        return;
      }
    }
    if (reg16(kMtc) == 0) dma_error(13);
  }
}

void (*x68k_dma_set_end_callback(void (*cb)()))() { g.dma_end = cb; return cb; }
void (*x68k_dma_set_error_callback(void (*cb)()))() { g.dma_err = cb; return cb; }
void x68k_set_memory_base(uint32_t base) { g.mem_base = base; }

int32_t x68k_pcm8_out(int32_t ch, uint32_t addr, uint32_t mode, int32_t length) {
  pcm8_catch_up(ch & 7);
  Pcm8Channel &c = g.pcm8[ch & 7];
  if (length < 0) return x68k_pcm8_status(ch);
  if (length == 0) { c.len = 0; return 0; }
  c.addr = addr;
  c.state = 0xC7;
  c.len = 0;
  c.chain_mode = 0;
  if (!pcm8_apply_mode(c, mode)) return 0;
  c.len = length;
  c.dec.clear();
  c.pending = c.has_pending = 0;
  c.pcm_value = c.pcm_prev = c.out = 0;
  c.xprev = c.f1 = c.f1prev = c.f2 = 0;
  c.state = 0x47;
  g.pcm8_live = true;
  return 0;
}

static int32_t pcm8_chain_start(Pcm8Channel &c, uint32_t table, uint32_t mode, int32_t count,
                                bool link) {
  c.state = 0xC7;
  c.len = 0;
  c.chain_ptr = table;
  c.chain_count = link ? 0 : count;
  if (!pcm8_apply_mode(c, mode)) return 0;
  c.chain_mode = link ? 0x0C : 0x08;
  uint32_t addr, len, next;
  if (link) {
    if (c.chain_ptr && rd_be(c.chain_ptr, 4, &addr) && rd_be(c.chain_ptr + 4, 2, &len) &&
        rd_be(c.chain_ptr + 6, 4, &next)) {
      c.addr = addr; c.len = int32_t(len); c.chain_ptr = next;
    }
  } else if (c.chain_count > 0) {
    --c.chain_count;
    if (rd_be(c.chain_ptr, 4, &addr) && rd_be(c.chain_ptr + 4, 2, &len)) {
      c.addr = addr; c.len = int32_t(len); c.chain_ptr += 6;
    }
  }
  c.dec.clear();
  c.pending = c.has_pending = 0;
  c.pcm_value = c.pcm_prev = c.out = 0;
  c.xprev = c.f1 = c.f1prev = c.f2 = 0;
  c.state = 0x47;
  g.pcm8_live = true;
  return 0;
}

int32_t x68k_pcm8_out_array(int32_t ch, uint32_t table, uint32_t mode, int32_t count) {
  pcm8_catch_up(ch & 7);
  Pcm8Channel &c = g.pcm8[ch & 7];
  if (count < 0) return x68k_pcm8_status(ch);
  if (count == 0) { c.len = 0; return 0; }
  return pcm8_chain_start(c, table, mode, count, false);
}
int32_t x68k_pcm8_out_link(int32_t ch, uint32_t table, uint32_t mode) {
  pcm8_catch_up(ch & 7);
  return pcm8_chain_start(g.pcm8[ch & 7], table, mode, 0, true);
}
int32_t x68k_pcm8_set_mode(int32_t ch, uint32_t mode) {
  pcm8_catch_up(ch & 7);
  pcm8_apply_mode(g.pcm8[ch & 7], mode);
  return 0;
}
int32_t x68k_pcm8_status(int32_t ch) {
  pcm8_catch_up(ch & 7);
  const Pcm8Channel &c = g.pcm8[ch & 7];
  if (c.len == 0) return 0;
  if (c.chain_mode & 4) return -2;
  if (c.chain_mode & 8) return -1;
  return c.len;
}
uint32_t x68k_pcm8_get_mode(int32_t ch) { return g.pcm8[ch & 7].mode; }
int32_t x68k_pcm8_reset() {
  pcm8_catch_up_all();
  for (auto &c : g.pcm8) pcm8_idle(c);
  return 0;
}

x68k_memory_reader x68k_set_memory_reader(x68k_memory_reader reader) {
  pcm8_catch_up_all();
  g.reader = reader ? reader : x68k_default_memory_reader;
  return reader;
}
int32_t x68k_default_memory_reader(uint32_t addr) {
  if (!g.mem || addr >= g.mem_size) return -1;
  return g.mem[addr];
}
void x68k_set_sound_memory(const uint8_t *base, uint32_t size) {
  pcm8_catch_up_all();
  g.mem = base;
  g.mem_size = base ? size : 0;
}

const int16_t *x68k_fir_phase(int set, int phase) {
  build_fir();
  return set == 0 ? g.fir44[phase % kPhases44] : g.fir48[phase % kPhases48];
}
