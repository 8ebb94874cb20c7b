// YM2612 (OPN2) FM chip: bus, registers, timers, rate set-up, reset and lifecycle.
// The shared tables are in ym2612_tables.cpp; the envelope generator, LFO and sample
// update in ym2612_update.cpp.
#include "sound/ym2612/ym2612.h"

#include <cstdlib>
#include <cstring>

#include "sound/ym2612/ym2612_internal.h"

namespace ym2612_detail {

// Allocated by ym2612_init and freed by ym2612_shutdown; while it is non-null another ym2612_init
// returns -1.
Chip *g_chips = nullptr;
int g_chip_count = 0;

}  // namespace ym2612_detail

using namespace ym2612_detail;

// Hosts that need to flush rendering before a register change define their own.
__attribute__((weak)) void ym2612_update_request(int) {}

namespace {

// Truncation toward zero into 32 bits; values beyond the range wrap instead of being
// undefined (only reachable with absurd clocks).
uint32_t trunc_u32(double x) {
  // The negated test also catches NaN, which fails both comparisons, so the int64_t cast below
  // only sees values it can hold.
  if (!(x > -9.0e18 && x < 9.0e18)) return 0;
  return uint32_t(int64_t(x));
}
int32_t trunc_s32(double x) { return int32_t(trunc_u32(x)); }

// Calls the handler only when the line changes, so it has to run after each change to status or
// irqmask. Both flags share one line, and clearing one leaves it raised while the other is still
// set.
void irq_check(Chip &c) {
  if (!c.irq && (c.status & c.irqmask)) {
    c.irq = 1;
    if (c.irq_handler) c.irq_handler(c.index, 1);
  } else if (c.irq && !(c.status & c.irqmask)) {
    c.irq = 0;
    if (c.irq_handler) c.irq_handler(c.index, 0);
  }
}

// Defers the phase step calculation (refresh_operator), so several register writes in a row need
// only one.
void mark_refresh(Channel &ch) { ch.op[0].incr = -1; }

void set_prescaler(Chip &c) {
  // Chip samples (clock / 144) per output sample; the tables below scale with it. A clock of
  // 6912000 at rate 48000 gives 1.0, and rate 0 gives 0 and so zero steps.
  c.freqbase = c.rate ? (double(c.clock) / double(c.rate)) / 144.0 : 0.0;
  c.eg_timer_add = trunc_u32(c.freqbase * 65536.0);
  // With freqbase 1.0, eg_timer_add is 65536 and this limit is reached after three samples.
  c.eg_timer_overflow = 3 * 65536;
  c.timer_base = 1.0 / (double(c.clock) / 144.0);
  for (int d = 0; d < 4; ++d) {
    for (int k = 0; k < 32; ++k) {
      double v = double(kDetuneBase[d][k]) * 1024.0 * c.freqbase * 65536.0 / double(1 << 20);
      c.dt_tab[d][k] = trunc_s32(v);
      // Rows 4-7 are rows 0-3 negated, so bit 2 of DT acts as the sign. Negating as unsigned
      // avoids signed overflow.
      c.dt_tab[d + 4][k] = int32_t(0u - uint32_t(c.dt_tab[d][k]));
    }
  }
  for (int i = 0; i < 4096; ++i) c.fn_table[i] = trunc_u32(double(i) * 32.0 * c.freqbase * 64.0);
  static const int kLfoSamples[8] = {108, 77, 71, 67, 62, 44, 8, 5};
  for (int r = 0; r < 8; ++r)
    c.lfo_freq[r] = trunc_u32((double(1 << 24) / double(kLfoSamples[r])) * c.freqbase);
}

void set_timers(Chip &c, uint32_t v) {
  if (v & 0x20) {
    c.status &= ~2u;
    irq_check(c);
  }
  if (v & 0x10) {
    c.status &= ~1u;
    irq_check(c);
  }
  // A non-zero count marks a running timer. Writing the start bit again therefore does not restart
  // it, and a new timer value is picked up only after a stop and start.
  if (v & 2) {
    if (c.tbc == 0) {
      // Ranges from 16 to 4096, so a started timer cannot look stopped; tb = 200 gives 56 << 4 =
      // 896.
      c.tbc = (256 - int32_t(c.tb)) << 4;
      if (c.timer_handler) c.timer_handler(c.index, 1, c.tbc, c.timer_base);
    }
  } else if (c.tbc != 0) {
    c.tbc = 0;
    if (c.timer_handler) c.timer_handler(c.index, 1, 0, c.timer_base);
  }
  if (v & 1) {
    if (c.tac == 0) {
      c.tac = 1024 - c.ta;
      if (c.timer_handler) c.timer_handler(c.index, 0, c.tac, c.timer_base);
    }
  } else if (c.tac != 0) {
    c.tac = 0;
    if (c.timer_handler) c.timer_handler(c.index, 0, 0, c.timer_base);
  }
}

void key_on(Operator &op) {
  // The key flag keeps a repeated key-on from restarting the phase and the attack.
  if (!op.key) {
    op.key = 1;
    op.phase = 0;
    op.state = EG_ATT;
  }
}

void key_off(Operator &op) {
  if (op.key) {
    op.key = 0;
    // Relies on the order of the EG_ constants: an operator that is already off or releasing keeps
    // its state.
    if (op.state > EG_REL) op.state = EG_REL;
  }
}

void write_mode(Chip &c, int r, int v) {
  switch (r) {
    case 0x22:
      c.lfo_inc = (v & 8) ? c.lfo_freq[v & 7] : 0;
      break;
    case 0x24:
      c.ta = (v << 2) | (c.ta & 3);
      break;
    case 0x25:
      c.ta = (c.ta & 0x3FC) | (v & 3);
      break;
    case 0x26:
      c.tb = uint8_t(v);
      break;
    case 0x27:
      c.mode = uint32_t(v);
      set_timers(c, uint32_t(v));
      break;
    case 0x28: {
      int ch = v & 3;
      if (ch == 3) break;
      if (v & 4) ch += 3;
      Channel &chan = c.ch[ch];
      // Bits 4..7 address operators 1, 2, 3, 4 = register-order slots 0, 2, 1, 3.
      static const int kSlot[4] = {0, 2, 1, 3};
      // One write sets all four operators, and a clear bit releases. 0x35 selects channel index 1
      // + 3 = 4, keys slots 0 and 2 and releases slots 1 and 3.
      for (int b = 0; b < 4; ++b) {
        Operator &op = chan.op[kSlot[b]];
        if (v & (0x10 << b))
          key_on(op);
        else
          key_off(op);
      }
      break;
    }
    default:
      break;
  }
}

void write_reg(Chip &c, int r, int v) {
  int cn = r & 3;
  if (cn == 3) return;
  // Bit 8 of r carries the bank: 0x1B5 has low bits 1 and so reaches channel index 4.
  if (r >= 0x100) cn += 3;
  Channel &ch = c.ch[cn];
  Operator &op = ch.op[(r >> 2) & 3];
  const int reg = r & 0xF0;
  switch (reg) {
    case 0x30:
      // Stored doubled so that MUL 0 can mean one half; refresh_operator shifts the product right
      // by one to compensate.
      op.mul = (v & 0x0F) ? uint32_t(v & 0x0F) * 2 : 1;
      op.dt = c.dt_tab[(v >> 4) & 7];
      mark_refresh(ch);
      break;
    case 0x40:
      op.tl = uint32_t(v & 0x7F) << 3;
      break;
    case 0x50: {
      // Either 0 or 34 to 94. Adding a key scale of at most 31 stays inside the 128-entry rate
      // tables, and 94 always takes the fastest branch of rate_lookup_attack.
      op.ar = (v & 0x1F) ? 32 + ((v & 0x1F) << 1) : 0;
      uint8_t old = op.ksr_shift;
      op.ksr_shift = uint8_t(3 - (v >> 6));
      // The lookup below still uses the old ksr; refresh_operator works out the new one and then
      // repeats all four lookups.
      if (op.ksr_shift != old) mark_refresh(ch);
      rate_lookup_attack(op.ar, op.ksr, op.eg_sh[0], op.eg_sel[0]);
      break;
    }
    case 0x60:
      op.d1r = (v & 0x1F) ? 32 + ((v & 0x1F) << 1) : 0;
      rate_lookup(op.d1r, op.ksr, op.eg_sh[1], op.eg_sel[1]);
      op.am_mask = (v & 0x80) ? ~0u : 0u;
      break;
    case 0x70:
      op.d2r = (v & 0x1F) ? 32 + ((v & 0x1F) << 1) : 0;
      rate_lookup(op.d2r, op.ksr, op.eg_sh[2], op.eg_sel[2]);
      break;
    case 0x80:
      op.sl = kSustainLevel[v >> 4];
      op.rr = 34 + (uint32_t(v & 0x0F) << 2);
      rate_lookup(op.rr, op.ksr, op.eg_sh[3], op.eg_sel[3]);
      break;
    case 0x90:
      op.ssg = uint8_t(v & 0x0F);
      op.ssgn = (v & 4) ? 2 : 0;
      break;
    case 0xA0:
      switch ((r >> 2) & 3) {
        case 0: {
          // The high bits come from a latch shared by all channels, so 0xA4-0xA6 must be written
          // first. Latch 0x22 then low byte 0x69 gives block 4 and fn 617, hence fc =
          // fn_table[1234] >> 3.
          uint32_t fn = (uint32_t(c.fn_h & 7) << 8) + uint32_t(v);
          uint32_t blk = c.fn_h >> 3;
          ch.kcode = uint8_t((blk << 2) | kKeyCode[fn >> 7]);
          ch.fc = c.fn_table[fn * 2] >> (7 - blk);
          ch.block_fnum = (blk << 11) | fn;
          mark_refresh(ch);
          break;
        }
        case 1:
          c.fn_h = uint8_t(v & 0x3F);
          break;
        case 2:
          if (r < 0x100) {
            uint32_t fn = (uint32_t(c.sl3_fn_h & 7) << 8) + uint32_t(v);
            uint32_t blk = c.sl3_fn_h >> 3;
            int n = r & 3;
            c.sl3_kcode[n] = uint8_t((blk << 2) | kKeyCode[fn >> 7]);
            c.sl3_fc[n] = c.fn_table[fn * 2] >> (7 - blk);
            mark_refresh(c.ch[2]);
          }
          break;
        case 3:
          if (r < 0x100) c.sl3_fn_h = uint8_t(v & 0x3F);
          break;
      }
      break;
    case 0xB0:
      switch ((r >> 2) & 3) {
        case 0: {
          int fb = (v >> 3) & 7;
          // The algorithm fixes where each operator's output goes (ym2612_update.cpp).
          ch.alg = uint8_t(v & 7);
          ch.fb = uint8_t(fb ? fb + 6 : 0);
          break;
        }
        case 1:
          ch.pms = (v & 7) * 32;
          ch.ams = kAmShift[(v >> 4) & 3];
          c.pan[cn * 2] = (v & 0x80) ? ~0u : 0u;
          c.pan[cn * 2 + 1] = (v & 0x40) ? ~0u : 0u;
          break;
        default:
          break;
      }
      break;
    default:
      break;
  }
}

}  // namespace

namespace ym2612_detail {
// Bypasses the host hook and the plan.dirty mark that ym2612_write adds.
void opn_write_reg(Chip &c, int r, int v) { write_reg(c, r, v); }
}  // namespace ym2612_detail

int ym2612_init(int chips, uint32_t clock, uint32_t rate, ym2612_timer_handler timer_handler,
                ym2612_irq_handler irq_handler) {
  if (g_chips) return -1;
  if (chips < 1) chips = 1;
  Chip *arr = static_cast<Chip *>(std::calloc(size_t(chips), sizeof(Chip)));
  if (!arr) return -1;
  opn_init_tables();
  // Must be set before the loop, because ym2612_reset finds its chip through g_chips.
  g_chips = arr;
  g_chip_count = chips;
  for (int i = 0; i < chips; ++i) {
    Chip &c = arr[i];
    c.type = 14;
    c.index = uint8_t(i);
    c.clock = clock;
    c.rate = rate;
    c.timer_handler = timer_handler;
    c.irq_handler = irq_handler;
    c.mute_mask = 255;
    for (int k = 0; k < 6; ++k)
      for (int o = 0; o < 4; ++o) c.ch[k].op[o].dt = c.dt_tab[0];
    ym2612_reset(i);
  }
  return 0;
}

void ym2612_shutdown() {
  std::free(g_chips);
  g_chips = nullptr;
  g_chip_count = 0;
}

void ym2612_reset(int chip) {
  Chip &c = g_chips[chip];
  c.mute_mask = 255;
  set_prescaler(c);
  c.irqmask = 3;
  irq_check(c);
  // Clears both flags and stops the timers while tac and tbc still hold their counts. Zeroing
  // those first would skip the handler's stop calls.
  write_mode(c, 0x27, 0x30);
  c.eg_timer = 0;
  c.eg_cnt = 0;
  c.status = 0;
  irq_check(c);
  c.mode = 0;
  c.ta = 0;
  c.tac = 0;
  c.tb = 0;
  c.tbc = 0;
  for (Channel &ch : c.ch) {
    ch.fc = 0;
    for (Operator &op : ch.op) {
      op.ssg = 0;
      op.ssgn = 0;
      op.state = EG_OFF;
      op.volume = kMaxAtt;
      op.vol_out = kMaxAtt;
    }
  }
  static const int kPan[6] = {0xB6, 0x1B6, 0xB5, 0x1B5, 0xB4, 0x1B4};
  for (int r : kPan) write_reg(c, r, 0xC0);
  // Descending order writes the 0xA4-0xA6 latch before 0xA0-0xA2 apply it, so block and F-number
  // both end at 0. Starting at 0xB2 leaves the pan registers set above alone.
  for (int r = 0xB2; r >= 0x30; --r) {
    write_reg(c, r, 0);
    write_reg(c, r | 0x100, 0);
  }
  c.dac_enable = 0;
  c.plan.dirty = true;
}

int ym2612_write(int chip, int port, int value) {
  Chip &c = g_chips[chip];
  const int v = value & 0xFF;
  // A DAC byte changes only dac_level, so a stream of samples does not force the plan to be
  // rebuilt.
  if ((port & 1) && !((port & 2) == 0 && c.address == 0x2A)) c.plan.dirty = true;
  switch (port & 3) {
    case 0:
      c.address = uint8_t(v);
      c.bank = 0;
      break;
    case 2:
      c.address = uint8_t(v);
      c.bank = 1;
      break;
    case 1:
      if (c.bank != 0) break;
      if (c.address == 0x2A) {
        ym2612_update_request(chip);
        // Centres the unsigned byte: 0 gives -32768, 128 gives 0 and 255 gives 32512.
        c.dac_level = (v - 128) * 256;
      } else if (c.address == 0x2B) {
        c.dac_enable = v & 0x80;
      } else if ((c.address & 0xF0) == 0x20) {
        ym2612_update_request(chip);
        write_mode(c, c.address, v);
      } else {
        ym2612_update_request(chip);
        write_reg(c, c.address, v);
      }
      break;
    case 3:
      if (c.bank != 1) break;
      ym2612_update_request(chip);
      write_reg(c, 0x100 | c.address, v);
      break;
  }
  return c.irq;
}

int ym2612_read_status(int chip) { return g_chips[chip].status; }

void ym2612_set_mute_mask(int chip, uint32_t mask) {
  Chip &c = g_chips[chip];
  if (c.mute_mask != int32_t(mask)) c.plan.dirty = true;
  c.mute_mask = int32_t(mask);
}
