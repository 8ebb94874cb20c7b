#include "sound/scsp/scsp.h"

#include <cstdio>
#include <cstring>

#include "checked.h"
#include "sound/scsp/scsp_chip.h"

// The slot bodies (one per slot kind) are forced inline into the sample loop where checked.h
// says so.
#define SCSP_INLINE QZ_HOT_INLINE
#define SCSP_INLINE_LAMBDA QZ_HOT_INLINE_LAMBDA

namespace {

// Slot words (index in the slot's 16).
enum { kW0 = 0, kWSaLow = 1, kWLsa = 2, kWLea = 3, kWEnv1 = 4, kWEnv2 = 5, kWLevel = 6,
       kWMod = 7, kWPitch = 8, kWLfo = 9, kWSend = 10, kWMix = 11 };
// Common words (index from 0x400).
enum { kCRing = 1, kCMibuf = 2, kCMobuf = 3, kCMonitor = 4, kCDmaLow = 9, kCDmaHigh = 10,
       kCDmaCtl = 11, kCTimerA = 12, kCScieb = 15, kCScipd = 16, kCScire = 17, kCScilv0 = 18 };

struct Map {
  using State = SCSP_State;
  using Slot = SCSP_Slot;
  using Dsp = SCSPDSP_State;
  static constexpr int kSlots = SCSP_SLOTS;
  static constexpr uint32_t kRamSize = SCSP_RAM_SIZE;
  static constexpr int kSdlBits = 3;
  static constexpr double kSdlDb[8] = {0, -36, -30, -24, -18, -12, -6, 0};
  static constexpr int kW0 = ::kW0, kWEnv1 = ::kWEnv1, kWEnv2 = ::kWEnv2, kWPitch = ::kWPitch,
                       kWLfo = ::kWLfo;
  static constexpr uint16_t kKeyOn = 0x0800, kKeyEx = 0x1000;
  static constexpr int kCMidi = kCMibuf, kCTimerA = ::kCTimerA, kTimerStride = 1,
                       kCScipd = ::kCScipd, kCScilv0 = ::kCScilv0;
  static constexpr int kOutShift = 2;
  static void start_slot(State *s, Slot &sl);
  static void keyed_on(State *s, Slot &sl);
  static void after_key_on_pass(State *s);
  static void slots(State *s, int32_t &left, int32_t &right);
  static void dsp_step(Dsp *d) { SCSPDSP_Step(d); }
  static void signal_irq(State *s);
};
ScspChip<Map> g;

// What the sample loop selects a slot's body by: PCM8B, LPCTL, the two LFOs' depths and
// FM, from words 0, 7 and 9; "silent" while the voice is off or SSCTL is not 0 (such a slot
// takes no turn). SDIR (word 6) passes the sample by the amplitude LFO, so it clears that.
enum : uint8_t { kKindPcm8 = 1, kKindPlfo = 8, kKindAlfo = 16, kKindFm = 32, kKindSilent = 64 };
uint8_t slot_kind(const SCSP_Slot &sl) {
  const uint16_t *r = sl.regs;
  return uint8_t(((r[kW0] >> 4) & 7) | ((r[kWLfo] & 0xE0) ? kKindPlfo : 0) |
                 ((r[kWLfo] & 7) && !(r[kWLevel] & 0x100) ? kKindAlfo : 0) |
                 ((r[kWMod] & 0x3FFF) ? kKindFm : 0) |
                 ((!sl.v.active || (r[kW0] & 0x180)) ? kKindSilent : 0));
}

// A voice that has ended: KEYONB reads 0 and the slot takes no more turns.
inline void end_voice(SCSP_Slot &sl) {
  sl.regs[kW0] &= 0xF7FF;
  sl.kind |= kKindSilent;
}

void Map::keyed_on(State *, Slot &sl) { sl.v.hold = (sl.regs[kWEnv1] >> 5) & 1; }
void Map::after_key_on_pass(State *s) {
  for (SCSP_Slot &sl : s->slots) sl.kind = slot_kind(sl);
}

void refresh_gains(SCSP_State *s, SCSP_Slot &sl) {
  const uint16_t *r = sl.regs;
  // SDIR: the sample goes by the envelope and TL.
  const int tl = (r[kWLevel] & 0x100) ? 0 : r[kWLevel] & 0xFF;
  sl.v.gain_stack = g.left[0xE000 | tl];
  scsp_voice_gains(sl.v, g.left, g.right, r[kWSend] & 7, r[kWMix] >> 13, (r[kWMix] >> 8) & 31, tl);
  if (sl.number < 16)
    scsp_return_gains(&s->return_gain[0][sl.number], &s->return_gain[1][sl.number], g.left, g.right,
                      (r[kWMix] >> 5) & 7, r[kWMix] & 31);
}

void write_slot(SCSP_State *s, SCSP_Slot &sl, int w) {
  const uint16_t d = sl.regs[w];
  if (w == kW0 || w == kWMod || w == kWLfo || w == kWLevel) sl.kind = slot_kind(sl);
  if (w == kW0 || w == kWSaLow) sl.sa = (uint32_t(sl.regs[kW0] & 0xF) << 16) | sl.regs[kWSaLow];
  if (w == kWSend) sl.mix_ix = uint8_t((d >> 3) & 15);
  if (w == kWLsa || w == kWLea) {
    sl.lsa12 = uint32_t(sl.regs[kWLsa]) << 12;
    sl.lea12 = uint32_t(sl.regs[kWLea]) << 12;
    sl.end12 = sl.lsa12 > sl.lea12 ? sl.lsa12 : sl.lea12;
  }
  if (w == kWMod) {
    sl.fm_x = uint8_t(d & 63);
    sl.fm_y = uint8_t((d >> 6) & 63);
    sl.fm_shift = uint8_t(16 - ((d >> 11) & 7));
  }
  if (w == kWLevel || w == kWSend || w == kWMix) refresh_gains(s, sl);
  else g.write_voice(s, sl, w);
}

// The top of the monitored slot's position, four bits so it stays out of MSLC.
void slot_monitor(SCSP_State *s) {
  uint16_t &w = s->common[kCMonitor];
  const uint32_t t = (s->slots[w >> 11].v.pos >> 24) & 0xF;
  w = uint16_t((w & 0xF87F) | (t << 7));
}

void midi_pop(SCSP_State *s) { g.midi_pop(s); }
void call_irq(SCSP_State *s, int32_t level) { g.call_irq(s, level); }

void run_dma(SCSP_State *s) {
  const uint16_t ctl = s->common[kCDmaCtl];
  if (!s->message_allowed || s->message_allowed())
    std::printf("SCSP: DMA transfer START\nDMEA: %04x DRGA: %04x DTLG: %04x\nDGATE: %d  DDIR: %d\n",
                s->dma_mem, s->dma_reg, s->dma_len, (ctl >> 14) & 1, (ctl >> 13) & 1);
  // The transfer walks its addresses and moves no data.
  s->dma_mem += s->dma_len;
  s->dma_reg = uint16_t(s->dma_reg + s->dma_len);
  s->dma_len = 0;
  s->common[kCDmaCtl] &= 0xEFFF;
}

void write_common(SCSP_State *s, uint32_t a, uint16_t data, uint16_t keep) {
  const int k = (a - 0x400) >> 1;
  if (a == 0x404) midi_pop(s);
  if (a == 0x408) slot_monitor(s);
  uint16_t &w = s->common[k];
  w = uint16_t((w & keep) | (data & ~keep));
  switch (a) {
    case 0x402:
      s->dsp.RBP = w & 0x3F;
      s->dsp.RBL = 0x2000u << ((w >> 7) & 3);
      break;
    case 0x406: scsp_midi_push(s->midi, uint8_t(w)); break;
    case 0x412:
    case 0x414:
      s->dma_mem = (uint32_t((s->common[kCDmaHigh] >> 12) & 0xF) << 16) | (s->common[kCDmaLow] & 0xFFFE);
      if (a == 0x414) s->dma_reg = s->common[kCDmaHigh] & 0xFFE;
      break;
    case 0x416:
      s->dma_len = w & 0xFFE;
      if (w & 0x1000) run_dma(s);
      break;
    case 0x418:
    case 0x41A:
    case 0x41C: g.write_timer(s, k - kCTimerA); break;
    case 0x422:
      if (s->master) {
        s->common[kCScipd] &= uint16_t(~w);
        if (w & 0x40) call_irq(s, -s->irq_level[0]);
        if (w & 0x180) call_irq(s, -s->irq_level[1]);
        scsp_timers_ack(s->timer, s->common[kCScipd], 0);
      }
      break;
    case 0x424:
    case 0x426:
    case 0x428: g.write_irq_levels(s); break;
    default: break;
  }
}

inline int32_t ram16(const uint8_t *ram, uint32_t a) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  int16_t w;
  std::memcpy(&w, ram + a, 2);
  return w;
#else
  return int16_t(ram[a] | (ram[a + 1] << 8));
#endif
}

// Steps 2-11 of a playing slot of the given kind (slot_kind): answers the enveloped sample
// e. `sp` is the sound stack's position for this slot's turn.
template <int kKind>
SCSP_INLINE int32_t slot_sample(SCSP_State *s, SCSP_Slot &sl, uint32_t sp) {
  constexpr bool kPcm8 = kKind & kKindPcm8, kPlfo = kKind & kKindPlfo, kAlfo = kKind & kKindAlfo;
  constexpr bool kFm = kKind & kKindFm;
  constexpr int kLoop = (kKind >> 1) & 3;
  uint16_t *r = sl.regs;
  SCSP_Voice &v = sl.v;
  const uint16_t w0 = r[kW0];

  uint32_t step = v.step;
  if (kPlfo) step = scsp_lfo_step(step, scsp_lfo(v.plfo));

  // FM: the mean of two stack words, scaled by the modulation level (in bytes for 8-bit
  // samples, words for 16-bit).
  // (x · 1024) >> (26 - m) is x >> (16 - m) for the stack's 16-bit words.
  int32_t off = 0;
  if (kFm) {
    const int32_t a = s->stack[(sp + sl.fm_x) & 63];
    const int32_t b = s->stack[(sp + sl.fm_y) & 63];
    off = ((a + b) / 2) >> sl.fm_shift;
  }
  uint32_t pos = v.pos, next = v.next;
  const uint32_t sa = sl.sa;
  // (4096 - f)·s1 + f·s2, one product fewer; 8-bit samples are s·256, whose factor 256 comes
  // out of the shift exactly.
  int32_t smp;
  if (kPcm8) {
    const int32_t s1 = int8_t(s->ram[((sa + (pos >> 12) + uint32_t(off)) ^ 1) & 0x7FFFF]);
    const int32_t s2 = int8_t(s->ram[((sa + (next >> 12) + uint32_t(off)) ^ 1) & 0x7FFFF]);
    smp = (s1 * 4096 + int32_t(pos & 0xFFF) * (s2 - s1)) >> 4;
  } else {
    const uint32_t o = sa + uint32_t(off * 2);
    const int32_t s1 = ram16(s->ram, (o + (pos >> 12) * 2) & 0x7FFFE);
    const int32_t s2 = ram16(s->ram, (o + (next >> 12) * 2) & 0x7FFFE);
    smp = (s1 * 4096 + int32_t(pos & 0xFFF) * (s2 - s1)) >> 12;
  }
  if (w0 & 0x600) {
    if (w0 & 0x200) smp ^= 0x7FFF;
    if (w0 & 0x400) smp = int16_t(smp - 0x8000);
  }

  bool back = v.backwards;
  if (back) pos -= step;
  else pos += step;
  next = pos + 0x1000;

  // Loop points compared in 20.12 (a >= lsa is p >= lsa << 12), kept by register writes.
  const uint32_t lsa12 = sl.lsa12, lea12 = sl.lea12;
  if (v.state == kEnvAttack && !back && pos >= lsa12 && (r[kWEnv2] & 0x4000)) v.state = kEnvDecay1;

  auto loop = [&](uint32_t &p) SCSP_INLINE_LAMBDA {
    switch (kLoop) {
      case 0:
        if (p >= sl.end12) {
          v.active = 0;
          end_voice(sl);
        }
        break;
      case 1:
        if (p >= lea12) p += lsa12 - lea12;
        break;
      case 2:
        if (p >= lsa12) {
          if (!back) {
            p = lsa12 + lea12 - p;
            back = true;
          } else if (int32_t(p) < 0) {
            p += lea12 - lsa12;
          }
        } else if (back) {
          p += lea12 - lsa12;
        }
        break;
      default:
        if (p >= lea12) {
          p = 2 * lea12 - p;
          back = true;
        } else if ((p < lsa12 || int32_t(p) < 0) && back) {
          p = 2 * lsa12 - p;
          back = false;
        }
        break;
    }
  };
  loop(pos);
  loop(next);
  v.pos = pos;
  v.next = next;
  if (kLoop >= 2) v.backwards = back;  // modes 0 and 1 never turn

  if (kAlfo) smp = (smp * scsp_lfo(v.alfo)) >> 12;

  // A held second decay (D2R 0) is where most of a note's samples are spent; only a release
  // can end the voice here.
  int32_t gain;
  if (v.state == kEnvDecay2 && !(r[kWEnv1] & 0xF800)) {
    gain = g.tables.env[v.level >> 16];
  } else {
    gain = scsp_envelope<false>(v, r[kWEnv2] & 0x4000, r[kWEnv1] & 0xF800, g.tables.env);
    if (!v.active) end_voice(sl);
  }
  // SDIR: the envelope runs (a release still ends the voice) but the sample passes it by.
  if (r[kWLevel] & 0x100) return smp;
  return (smp * gain) >> 12;
}

// One slot's sample through the body of its kind.
#define SCSP_KIND(k) \
  case k: return slot_sample<k>(s, sl, sp);
#define SCSP_KIND8(k) \
  SCSP_KIND(k) SCSP_KIND(k + 1) SCSP_KIND(k + 2) SCSP_KIND(k + 3) SCSP_KIND(k + 4) SCSP_KIND(k + 5) \
  SCSP_KIND(k + 6) SCSP_KIND(k + 7)
SCSP_INLINE int32_t slot_sample_any(SCSP_State *s, SCSP_Slot &sl, uint32_t sp,
                                                             uint8_t kind) {
  switch (kind) {
    SCSP_KIND8(0) SCSP_KIND8(8) SCSP_KIND8(16) SCSP_KIND8(24)
    SCSP_KIND8(32) SCSP_KIND8(40) SCSP_KIND8(48) SCSP_KIND8(56)
  }
  return 0;
}
#undef SCSP_KIND
#undef SCSP_KIND8

SCSP_INLINE void slot_turn(SCSP_State *s, SCSP_Slot &sl, uint32_t sp, int32_t &left, int32_t &right) {
  const uint8_t kind = sl.kind;
  if (kind >= kKindSilent) return;
  const int32_t e = slot_sample_any(s, sl, sp, kind);
  if (!(sl.regs[kWLevel] & 0x200)) s->stack[sp] = int16_t((e * sl.v.gain_stack) >> 13);
  scsp_voice_mix(sl.v, e, s->dsp.MIXS[sl.mix_ix], left, right);
}

bool g_exact_kinds = false;

// The slots' turns; the sound stack advances by one position a turn, playing or not.
SCSP_INLINE void Map::slots(State *s, int32_t &left, int32_t &right) {
  if (g_exact_kinds)
    for (SCSP_Slot &sl : s->slots) sl.kind = slot_kind(sl);
  uint32_t sp = s->stack_pos;
  for (int n = 0; n < SCSP_SLOTS; n++) {
    slot_turn(s, s->slots[n], sp, left, right);
    sp = (sp + 1) & 63;
  }
  s->stack_pos = uint8_t(sp);
}

void Map::signal_irq(SCSP_State *s) {
  if (!scsp_midi_empty(s->midi)) {
    call_irq(s, s->irq_level[2]);
    return;
  }
  const uint16_t pending = s->common[kCScipd];
  if (!pending) return;
  const uint16_t both = pending & s->common[kCScieb];
  if (both & 0x40) call_irq(s, s->irq_level[0]);
  else if (both & 0x180) call_irq(s, s->irq_level[1]);
  else call_irq(s, 0);
}

void Map::start_slot(State *s, Slot &sl) {
  sl.kind = slot_kind(sl);
  refresh_gains(s, sl);
}

}  // namespace

SCSP_State *SCSP_Start(SCSP_Config *config) {
  return config ? g.start(config->ram, config->irq, config->message_allowed) : nullptr;
}
void SCSP_Free() { g.free(); }
void SCSP_AttachRam(int, void *ram) { g.attach_ram(ram); }

uint16_t SCSP_ReadReg(uint32_t reg) {
  SCSP_State *s = g.chip;
  if (!s) return 0;
  const uint32_t a = (reg * 2) & 0xFFFF;
  if (a < 0x400) return s->slots[a >> 5].regs[(a & 0x1F) >> 1];
  if (a < 0x430) {
    if (a == 0x404) midi_pop(s);
    if (a == 0x408) slot_monitor(s);
    return s->common[(a - 0x400) >> 1];
  }
  if (a >= 0x600 && a < 0x680) return uint16_t(s->stack[(a - 0x600) >> 1]);
  return 0;
}

void SCSP_WriteReg(uint32_t reg, uint32_t data32, uint32_t keep32) {
  SCSP_State *s = g.chip;
  if (!s) return;
  const uint32_t a = (reg * 2) & 0xFFFF;
  const uint16_t data = uint16_t(data32), keep = uint16_t(keep32);
  if (a < 0x400) {
    SCSP_Slot &sl = s->slots[a >> 5];
    const int w = (a & 0x1F) >> 1;
    sl.regs[w] = uint16_t((sl.regs[w] & keep) | (data & ~keep));
    write_slot(s, sl, w);
  } else if (a < 0x430) {
    write_common(s, a, data, keep);
  } else if (a >= 0x600 && a < 0x680) {
    int16_t &e = s->stack[(a - 0x600) >> 1];
    e = int16_t((uint16_t(e) & keep) | (data & ~keep));
  } else if (a >= 0x700 && a < 0x780) {
    s->dsp.COEF[(a - 0x700) >> 1] = data & ~keep;
    s->dsp.written = 1;
  } else if (a >= 0x780 && a < 0x7C0) {
    s->dsp.MADRS[(a - 0x780) >> 1] = data & ~keep;
    s->dsp.written = 1;
  } else if (a >= 0x800 && a < 0xC00) {
    s->dsp.MPRO[(a - 0x800) >> 1] = data & ~keep;
    s->dsp.written = 1;
    if (a == 0xBF0) SCSPDSP_Begin(&s->dsp);
  }
}

void SCSP_Render(int, void *, int16_t *const *out, int n) { g.render(out, n); }
void SCSP_PushMidiIn(int, uint8_t byte) { g.push_midi_in(byte); }
uint8_t SCSP_PopMidiOut() { return g.pop_midi_out(); }

void SCSP_SetupLfo(SCSP_Lfo *lfo, int lfof, int waveform, int depth, int amplitude) {
  g.setup_lfo(lfo, lfof, waveform, depth, amplitude);
}
int32_t SCSP_StepPitchLfo(SCSP_Lfo *lfo) { return scsp_lfo(*lfo); }
int32_t SCSP_StepAmpLfo(SCSP_Lfo *lfo) { return scsp_lfo(*lfo); }
int32_t SCSP_SlotSample(SCSP_State *state, SCSP_Slot *slot) {
  if (!state || !slot->v.active || (slot->regs[kW0] & 0x180)) return 0;
  return slot_sample_any(state, *slot, state->stack_pos, slot->kind & 63);
}
void SCSP_AdvanceTimers(SCSP_State *state, int n) { g.advance_timers_api(state, n); }
int32_t SCSP_SignalIrq(SCSP_State *state) { return g.signal_irq_api(state); }

void SCSP_SetExactKinds(int on) { g_exact_kinds = on != 0; }

const SCSP_Tables *SCSP_GetTables() {
  g.ensure_tables();
  return &g.tables;
}
int32_t SCSP_LevelGain(uint32_t index, int right) { return g.level_gain(index, right); }
