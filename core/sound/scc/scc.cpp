// SCC wave-table chip.
#include "sound/scc/scc.h"

#include <cstdlib>

#include "sound/chip_mask.h"
#include "engine.h"

namespace {

// Rerun on every rate or quality change. Counters hold a sample index above 22 fraction bits. With
// quality on, the chip steps at half its clock, so base_incr stands for two clocks; otherwise one
// step covers clk / rate clocks.
void internal_refresh(SCC *s) {
  if (s->quality) {
    s->base_incr = 2u << 22;
    s->realstep = uint32_t((1u << 31) / s->rate);
    // Both periods are in units of 1/2^31 second. A 3579545 Hz clock and a rate of 44100 give
    // sccstep 1199 and realstep 48695, about 40.6 chip steps per output sample.
    s->sccstep = uint32_t((1u << 31) / (s->clk / 2));
    s->scctime = 0;
  } else {
    s->base_incr = uint32_t(double(s->clk) * double(1 << 22) / double(s->rate));
  }
}

// The channels' samples times their volumes, rebuilt after a change.
void refresh_levels(SCC *s) {
  // Waveform and volume writes clear level_ok; a mask change is noticed only by this comparison.
  if (!s->level_ok || s->level_mask != s->mask) {
    s->level_silent = 0;
    for (int i = 0; i < 5; ++i) {
      const bool heard = !(s->mask & (1u << i));
      bool silent = true;
      for (int j = 0; j < 32; ++j) {
        // The extremes are -128 × 15 >> 4 = -120 and 127 × 15 >> 4 = 119, so five channels times
        // 16 still fit 16 bits.
        s->level[i][j] = heard ? (int32_t(s->wave[i][j]) * int32_t(s->volume[i])) >> 4 : 0;
        silent &= s->level[i][j] == 0;
      }
      if (silent) s->level_silent |= 1u << i;
    }
    s->level_mask = s->mask;
    s->level_ok = 1;
  }
}

// `len` steps with the state in locals, the registers holding still meanwhile: each
// channel's counter, the end of a cycle rotating the waveform and applying the enable.
void run_steps(SCC *s, int16_t *out, uint32_t len) {
  const int32_t(*const level)[32] = s->level;
  uint32_t enable = s->ch_enable;
  const uint32_t enable_next = s->ch_enable_next;
  uint32_t count[5], offset[5], phase[5], incr[5], rotate[5];
  for (int i = 0; i < 5; ++i) {
    count[i] = s->count[i], offset[i] = s->offset[i], phase[i] = s->phase[i];
    incr[i] = s->incr[i], rotate[i] = s->rotate[i];
  }
  for (uint32_t k = 0; k < len; ++k) {
    int32_t mix = 0;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
      const uint32_t bit = 1u << i;
      uint32_t c = count[i] + incr[i];
      // Bit 27 is the carry out of a 32-sample cycle: 5 index bits over 22 fraction bits.
      if (c & (1u << 27)) {
        c &= (1u << 27) - 1;
        // Adding 31 modulo 32 moves the offset back one sample a cycle; a rotate mask of 0 returns
        // it to 0.
        offset[i] = (offset[i] + 31) & rotate[i];
        enable = (enable & ~bit) | (enable_next & bit);
      }
      count[i] = c;
      if (enable & bit) {
        const uint32_t ph = ((c >> 22) + offset[i]) & 0x1F;
        phase[i] = ph;
        mix += level[i][ph];
      }
    }
    out[k] = int16_t(mix * 16);
  }
  for (int i = 0; i < 5; ++i) s->count[i] = count[i], s->offset[i] = offset[i], s->phase[i] = phase[i];
  s->ch_enable = enable;
}

inline int16_t step(SCC *s) {
  refresh_levels(s);
  int16_t v;
  run_steps(s, &v, 1);
  return v;
}

// `len` plain steps.
void render_plain(SCC *s, int16_t *out, uint32_t len) {
  refresh_levels(s);
  const int32_t(*const level)[32] = s->level;
  uint32_t enable = s->ch_enable;
  const uint32_t enable_next = s->ch_enable_next;
  // Offsets count too: one left from an earlier rotation persists until its channel's next cycle
  // end, which only run_steps handles.
  const bool rotating = s->rotate[0] | s->rotate[1] | s->rotate[2] | s->rotate[3] | s->rotate[4] |
                        s->offset[0] | s->offset[1] | s->offset[2] | s->offset[3] | s->offset[4];
  uint32_t wide = 0;  // a counter or step at 2^27 or above (low output rates)
  for (int i = 0; i < 5; ++i) wide |= s->count[i] | s->incr[i];
  // The enable comparison takes five bits because a reset leaves 0xFF while a register write keeps
  // 0x1F. With counter and step below 2^27 their sum stays under 2^28, so masking matches the
  // carry test in run_steps.
  if (!rotating && !((enable ^ enable_next) & 0x1F) && wide < (1u << 27)) {
    // Nothing changes at the end of a cycle: each counter just wraps at 2^27, and a
    // channel's sample is its counter's top five bits (silent channels read zeros).
    int16_t lv[5][32];
    uint32_t c[5], incr[5];
    for (int i = 0; i < 5; ++i) {
      const bool heard = (enable & (1u << i)) && !(s->level_silent & (1u << i));
      for (int j = 0; j < 32; ++j) lv[i][j] = heard ? int16_t(level[i][j] * 16) : 0;
      c[i] = s->count[i], incr[i] = s->incr[i];
    }
    for (uint32_t k = 0; k < len; ++k) {
      int32_t mix = 0;
#pragma GCC unroll 5
      for (int i = 0; i < 5; ++i) {
        c[i] = (c[i] + incr[i]) & ((1u << 27) - 1);
        mix += lv[i][c[i] >> 22];
      }
      out[k] = int16_t(mix);
    }
    for (int i = 0; i < 5; ++i) {
      s->count[i] = c[i];
      // As in run_steps, the phase moves only for enabled channels and only if a sample was
      // rendered.
      if (len && (enable & (1u << i))) s->phase[i] = c[i] >> 22;
    }
    return;
  }
  run_steps(s, out, len);
}

}  // namespace

void SCC_render(SCC *s, int16_t *out, uint32_t n) {
  if (!s->quality) {
    render_plain(s, out, n);
    return;
  }
  for (uint32_t k = 0; k < n; ++k) out[k] = SCC_calc(s);
}

void SCC_begin_run(SCC *s, int16_t *out, const uint32_t *now) { sample_run_begin(s->run, out, now); }

void SCC_end_run(SCC *s, uint32_t n) { sample_run_end(s, s->run, n, SCC_render); }

// The chip's own entry points (each chip of the KSS machine exports its own set, as its header lists).
SCC *SCC_new(uint32_t clock, uint32_t rate) {
  // Zeroed memory has every channel disabled and the bank register away from 0x3F, so the standard
  // window stays shut until SCC_reset or a bank write.
  SCC *s = static_cast<SCC *>(std::calloc(1, sizeof(SCC)));
  if (!s) return nullptr;
  s->clk = clock;
  s->rate = rate ? rate : QZ_RATE;
  internal_refresh(s);
  return s;
}

void SCC_delete(SCC *s) { std::free(s); }

void SCC_setRate(SCC *s, uint32_t rate) {
  s->rate = rate ? rate : QZ_RATE;
  internal_refresh(s);
}

void SCC_setQuality(SCC *s, uint32_t on) {
  s->quality = on;
  internal_refresh(s);
}

void SCC_setType(SCC *s, uint32_t type) { s->type = type; }

uint32_t SCC_setMask(SCC *s, uint32_t mask) { return chip_set_mask(s, mask); }
uint32_t SCC_toggleMask(SCC *s, uint32_t bits) { return chip_toggle_mask(s, bits); }

void SCC_reset(SCC *s) {
  s->mode = 0;
  // The type falls back to standard, so an enhanced chip needs SCC_setType after each reset.
  s->type = SCC_STANDARD;
  s->active = 0;
  s->bank_reg = 0x3F;
  s->mode_reg = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) s->wave[i][j] = 0;
    s->count[i] = 0;
    s->freq[i] = 0;
    s->phase[i] = 0;
    s->volume[i] = 0;
    s->offset[i] = 0;
    s->rotate[i] = 0;
  }
  s->mask = 0;
  s->ch_enable = 0xFF;
  s->ch_enable_next = 0xFF;
  s->cycle_4bit = 0;
  s->cycle_8bit = 0;
  s->refresh = 0;
  s->level_ok = 0;
  s->out = s->prev = s->next = 0;
}

void SCC_writeReg(SCC *s, uint32_t adr, uint32_t val) {
  // During a run, the samples already due are rendered with the old register values before this
  // write changes them.
  if (s->run.out) sample_run_sync(s, s->run, SCC_render);
  adr &= 0xFF;
  val &= 0xFF;
  if (adr < 0xA0) {
    const uint32_t ch = adr >> 5;
    // A rotating channel's waveform cannot be written; the byte is dropped.
    if (!s->rotate[ch]) {
      s->level_ok = 0;
      s->wave[ch][adr & 0x1F] = int8_t(val);
      if (s->mode == 0 && ch == 3) s->wave[4][adr & 0x1F] = int8_t(val);
    }
  } else if (adr >= 0xC0 && adr < 0xCA) {
    const uint32_t ch = (adr & 0x0F) >> 1;
    if (adr & 1) s->freq[ch] = ((val & 0x0F) << 8) | (s->freq[ch] & 0xFF);
    else s->freq[ch] = (s->freq[ch] & 0xF00) | val;
    if (s->refresh) s->count[ch] = 0;
    uint32_t f = s->freq[ch];
    // The test bits cut the frequency to its low 8 or top 4 bits; with both set the result is 0,
    // which stops the counter.
    if (s->cycle_8bit) f &= 0xFF;
    if (s->cycle_4bit) f >>= 8;
    // A sample lasts f + 1 clocks: f = 253 at 3579545 Hz repeats the waveform 3579545 / (32 ×
    // 254), about 440 times a second. At 8 or below the counter stands still, so an enabled
    // channel holds one level and a pending enable change waits until it moves again.
    s->incr[ch] = f <= 8 ? 0 : s->base_incr / (f + 1);
  } else if (adr >= 0xD0 && adr < 0xD5) {
    s->volume[adr & 0x0F] = val & 0x0F;
    s->level_ok = 0;
  } else if (adr == 0xE0) {
    s->mode = val & 1;
  } else if (adr == 0xE1) {
    s->ch_enable_next = val & 0x1F;
  } else if (adr == 0xE2) {
    // The two shortening bits act from the next frequency write, where incr is worked out.
    s->cycle_4bit = val & 1;
    s->cycle_8bit = val & 2;
    s->refresh = val & 32;
    for (int i = 0; i < 5; ++i) s->rotate[i] = (val & 0x40) ? 0x1F : 0;
    if (val & 0x80) s->rotate[3] = s->rotate[4] = 0x1F;
  }
}

namespace {

// The channel registers of a window offset r (0x00-0x8F); false when r is not one.
bool window_reg(uint32_t r, uint32_t *reg) {
  // For example, 0x80 becomes 0xC0, the first frequency byte, and 0x8A becomes 0xD0, the first
  // volume.
  if (r <= 0x7F) *reg = r;
  else if (r <= 0x89) *reg = r + 0x40;
  else if (r <= 0x8E) *reg = r + 0x46;
  else if (r == 0x8F) *reg = 0xE1;
  else return false;
  return true;
}

void set_mode_reg(SCC *s, uint32_t val) {
  s->mode_reg = val & 0xFF;
  // Bit 5 picks the mode, so 0x20 gives mode 1.
  SCC_writeReg(s, 0xE0, (val >> 5) & 1);
}

}  // namespace

void SCC_write(SCC *s, uint32_t adr, uint32_t val) {
  adr &= 0xFFFF;
  val &= 0xFF;
  // While bit 4 is set only the mode register answers; writing it with bit 4 clear lifts this.
  if (s->mode_reg & 0x10) {
    if (adr == 0xBFFE || adr == 0xBFFF) set_mode_reg(s, val);
    return;
  }
  // Bit 2 shuts off the bank register too, so this precedes the bank test.
  if ((s->mode_reg & 0x04) && adr <= 0x9FFF) return;
  if ((adr & 0xF800) == 0x9000) {
    s->bank_reg = val & 0x3F;
    return;
  }
  uint32_t reg;
  if (s->type == SCC_STANDARD) {
    if (s->bank_reg != 0x3F || (adr & 0xF800) != 0x9800) return;
    const uint32_t r = adr & 0xFF;
    if (window_reg(r, &reg)) SCC_writeReg(s, reg, val);
    else if (r >= 0xE0) SCC_writeReg(s, 0xE2, val);
    return;
  }
  if (s->type != SCC_ENHANCED) return;
  // These two addresses lie inside the 0xB800 window, so they must be taken before it.
  if (adr == 0xBFFE || adr == 0xBFFF) {
    set_mode_reg(s, val);
    return;
  }
  if ((adr & 0xF800) == 0xB000) {
    s->active = val & 0x80;
    return;
  }
  // In mode 1 channel 4 has its own waveform at window offsets 0xA0-0xBF, which become registers
  // 0x80-0x9F.
  if (s->mode == 1) {
    if (s->active != 0x80 || (adr & 0xF800) != 0xB800) return;
    const uint32_t r = adr & 0xFF;
    if (window_reg(r, &reg)) SCC_writeReg(s, reg, val);
    else if (r >= 0xA0 && r <= 0xBF) SCC_writeReg(s, r - 0x20, val);
    else if (r >= 0xC0 && r <= 0xDF) SCC_writeReg(s, 0xE2, val);
    return;
  }
  if (s->bank_reg != 0x3F || (adr & 0xF800) != 0x9800) return;
  const uint32_t r = adr & 0xFF;
  if (window_reg(r, &reg)) SCC_writeReg(s, reg, val);
  else if (r >= 0xC0 && r <= 0xDF) SCC_writeReg(s, 0xE2, val);
}

int32_t SCC_read(SCC *s, uint32_t adr) {
  if (s->mode == 0 && s->bank_reg == 0x3F && (adr & 0xF800) == 0x9800 && (adr & 0xFF) <= 0x7F)
    return s->wave[(adr & 0xFF) >> 5][adr & 0x1F];
  if (s->mode == 1 && s->active == 0x80 && (adr & 0xF800) == 0xB800) {
    const uint32_t r = adr & 0xFF;
    if (r <= 0x7F) return s->wave[r >> 5][r & 0x1F];
    if (r >= 0xA0 && r <= 0xBF) return s->wave[4][r & 0x1F];
  }
  return 0;
}

int32_t SCC_readReg(SCC *s, uint32_t reg) {
  if (reg < 0xA0) return s->wave[reg >> 5][reg & 0x1F];
  return 0;
}

int16_t SCC_calc(SCC *s) {
  if (!s->quality) return step(s);
  // Steps the chip until its time covers one output period. From scctime 0 with the periods 48695
  // and 1199, 41 steps reach 49159 and 464 carries over to the next call.
  while (s->realstep > s->scctime) {
    s->scctime += s->sccstep;
    s->prev = s->next;
    s->next = step(s);
  }
  s->scctime -= s->realstep;
  // The carried time is how far next lies past the output instant: 464 of 1199 gives (next × 735 +
  // prev × 464) / 1199.
  s->out = int32_t((int64_t(s->next) * (s->sccstep - s->scctime) + int64_t(s->prev) * s->scctime) /
                   int64_t(s->sccstep));
  return int16_t(s->out);
}
