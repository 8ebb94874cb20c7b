/*
 * Adapts the shared ScspChip template to a 64-slot chip and exposes it as AICA functions over one
 * global instance. Map gives the template its register positions and hooks. Register writes land
 * in arrays of 16-bit words and at once refresh what is derived from them, such as gains, timers
 * and DSP settings. For a playing slot, a sample is fetched or decoded, interpolated, enveloped
 * and mixed towards the outputs and the DSP inputs. AICA_Start has to come first: without a chip,
 * register reads return 0 and writes do nothing.
 */
#include "sound/aica/aica.h"

#include "sound/scsp/scsp_chip.h"

namespace {

// Works as a mask because the RAM size is a power of two: 0x800000 gives 0x7FFFFF, and addresses
// past the end wrap to 0.
constexpr uint32_t kRamMask = AICA_RAM_SIZE - 1;

// Slot words (index in the slot's 64).
enum { kW0 = 0, kWSaLow = 2, kWLsa = 4, kWLea = 6, kWEnv1 = 8, kWEnv2 = 10, kWPitch = 12,
       kWLfo = 14, kWSend = 16, kWMix = 18, kWTl = 20 };
// Common words (index = low byte of the address / 2).
enum { kCRing = 0x02, kCMidi = 0x04, kCMonitorCtl = 0x06, kCMonitor = 0x08, kCCa = 0x0A,
       kCTimerA = 0x48, kCScieb = 0x4E, kCScipd = 0x50, kCScire = 0x52, kCScilv0 = 0x54 };

struct Map {
  using State = AICA_State;
  using Slot = AICA_Slot;
  using Dsp = AICADSP_State;
  static constexpr int kSlots = AICA_SLOTS;
  static constexpr uint32_t kRamSize = AICA_RAM_SIZE;
  static constexpr int kSdlBits = 4;
  static constexpr double kSdlDb[16] = {0, -42, -39, -36, -33, -30, -27, -24,
                                        -21, -18, -15, -12, -9, -6, -3, 0};
  static constexpr int kW0 = ::kW0, kWEnv1 = ::kWEnv1, kWEnv2 = ::kWEnv2, kWPitch = ::kWPitch,
                       kWLfo = ::kWLfo;
  static constexpr uint16_t kKeyOn = 0x4000, kKeyEx = 0x8000;
  // Timer words lie two apart, as the registers are four bytes apart: 0x90, 0x94 and 0x98 are
  // words 0x48, 0x4A and 0x4C.
  static constexpr int kCMidi = ::kCMidi, kCTimerA = ::kCTimerA, kTimerStride = 2,
                       kCScipd = ::kCScipd, kCScilv0 = ::kCScilv0;
  static constexpr int kOutShift = 3;
  static void start_slot(State *s, Slot &sl);
  static void keyed_on(State *s, Slot &sl);
  static void after_key_on_pass(State *) {}
  static void slots(State *s, int32_t &left, int32_t &right);
  static void dsp_step(Dsp *d) { AICADSP_Step(d); }
  static void signal_irq(State *s);
};
ScspChip<Map> g;

void call_irq(AICA_State *s, int32_t level) { g.call_irq(s, level); }

const int32_t kAdpcmDiff[16] = {1, 3, 5, 7, 9, 11, 13, 15, -1, -3, -5, -7, -9, -11, -13, -15};
const int32_t kAdpcmScale[8] = {230, 230, 230, 230, 307, 409, 512, 614};

// Decodes one 4-bit code, moving value by the old step before the step itself adapts. From value 0
// and step 127, code 7 gives 15 * 127 / 8 = 238 and a new step of (614 * 127) >> 8 = 304. Value is
// held to 16 bits and step to 127..0x6000.
inline int32_t adpcm_step(int32_t &value, int code, int32_t &step) {
  int32_t v = value + kAdpcmDiff[code & 15] * step / 8;
  value = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
  int32_t s = (kAdpcmScale[code & 7] * step) >> 8;
  step = s < 127 ? 127 : s > 0x6000 ? 0x6000 : s;
  return value;
}

// Joins a 22-bit byte address: 0x12 in the low six bits of word 0 and 0x3456 in the low word give
// 0x123456.
uint32_t start_address(const uint16_t *r) { return (uint32_t(r[kW0] & 0x3F) << 16) | r[kWSaLow]; }

void Map::keyed_on(State *, Slot &sl) {
  const uint16_t *r = sl.regs;
  sl.v.hold = 0;
  sl.last_step = 0;
  if (((r[kW0] >> 7) & 3) >= 2) {
    // The loop-start value and step are taken when the decoder first passes LSA codes,
    // instead of decoding LSA codes here at every key-on.
    sl.adpcm_value = 0;
    sl.adpcm_step = 127;
    sl.adpcm_count = 0;
    sl.adpcm_byte = start_address(r) & kRamMask;
    sl.loop_value = 0;
    sl.loop_step = 127;
    // LSA is latched here, so a later register write does not move the point where the loop state
    // is captured.
    sl.loop_target = r[kWLsa];
    // With LSA 0 the loop state is the initial 0 and 127 set above, so there is nothing to
    // capture.
    sl.loop_known = sl.loop_target == 0;
  }
}

void refresh_gains(AICA_Slot &sl) {
  const uint16_t *r = sl.regs;
  scsp_voice_gains(sl.v, g.left, g.right, (r[kWSend] >> 4) & 15, (r[kWMix] >> 8) & 15, r[kWMix] & 31,
                   r[kWTl] >> 8);
}

void refresh_return(AICA_State *s, int k) {
  const uint16_t w = s->effect[2 * k];
  scsp_return_gains(&s->return_gain[0][k], &s->return_gain[1][k], g.left, g.right, (w >> 8) & 15, w & 31);
}

// Send, mix and level words only feed the cached gains; the other words go to the shared voice
// code, which holds its own derived state.
void write_slot(AICA_State *s, AICA_Slot &sl, int w) {
  if (w == kWSend || w == kWMix || w == kWTl) refresh_gains(sl);
  else g.write_voice(s, sl, w);
}

void midi_pop(AICA_State *s) { g.midi_pop(s); }

void ca_refresh(AICA_State *s) {
  const int slot = (s->common[kCMonitorCtl] >> 8) & 63;
  // The position has 12 fraction bits, so this shift counts blocks of 4096 samples: sample 0x5000
  // reads as 5.
  s->common[kCCa] = uint16_t(s->slots[slot].v.pos >> 24);
}

// The common word with low byte b, with its read actions.
uint16_t read_common(AICA_State *s, uint32_t b) {
  // The pop and the position refresh come before the load, so the value returned is the one they
  // leave behind.
  if (b == 0x08) midi_pop(s);
  if (b == 0x14) ca_refresh(s);
  const uint16_t v = s->common[b >> 1];
  if (b == 0x10) s->common[kCMonitor] &= 0x7FFF;
  return v;
}

void write_common(AICA_State *s, uint32_t b, uint16_t data, uint16_t keep) {
  if (b == 0x08) midi_pop(s);
  if (b == 0x14) ca_refresh(s);
  uint16_t &w = s->common[b >> 1];
  // Bits set in keep survive: 0x1234 with keep 0xFF00 and data 0x0056 becomes 0x1256. The actions
  // below use this merged word, not the raw data.
  w = uint16_t((w & keep) | (data & ~keep));
  switch (b) {
    case 0x04:
      s->dsp.RBP = w & 0xFFF;
      // A field of 2 gives a ring of 0x2000 << 2 = 0x8000 words.
      s->dsp.RBL = 0x2000u << ((w >> 13) & 3);
      break;
    case 0x08: scsp_midi_push(s->midi, uint8_t(w)); break;
    case 0x90:
    case 0x94:
    case 0x98:
      g.write_timer(s, ((b >> 1) - kCTimerA) >> 1);
      break;
    case 0xA4:
      if (s->master) scsp_timers_ack(s->timer, s->common[kCScipd], w);
      break;
    case 0xA8:
    case 0xAC:
    case 0xB0: g.write_irq_levels(s); break;
    default: break;
  }
}

inline int32_t ram16(const uint8_t *ram, uint32_t a) {
  // Each byte address is masked by itself, so a word starting at the last RAM byte takes its high
  // byte from address 0.
  return int16_t(ram[a & kRamMask] | (ram[(a + 1) & kRamMask] << 8));
}

// Steps 2-8 of a playing slot: answers the enveloped sample e.
__attribute__((always_inline)) inline int32_t slot_sample(AICA_State *s, AICA_Slot &sl) {
  uint16_t *r = sl.regs;
  SCSP_Voice &v = sl.v;
  const uint16_t w0 = r[kW0], lfo = r[kWLfo];

  uint32_t step = v.step;
  // With a depth of 0 the pitch LFO is not called at all, so its phase stands still.
  if (lfo & 0xE0) step = scsp_lfo_step(step, scsp_lfo(v.plfo));

  const int pcms = (w0 >> 7) & 3;
  const uint32_t sa = start_address(r);
  const uint32_t a1 = v.pos >> 12, a2 = v.next >> 12;
  int32_t s1, s2;
  if (pcms == 0) {
    // Shifting by 11 rather than 12 turns samples into bytes, and the mask drops the leftover
    // half: position 5.5 (0x5800) gives 11, then byte 10.
    s1 = ram16(s->ram, sa + ((v.pos >> 11) & 0x7FFFFE));
    s2 = ram16(s->ram, sa + ((v.next >> 11) & 0x7FFFFE));
  } else if (pcms == 1) {
    // Scaled by 256 so that 8-bit samples share the 16-bit range of the other formats.
    s1 = int8_t(s->ram[(sa + a1) & kRamMask]) * 256;
    s2 = int8_t(s->ram[(sa + a2) & kRamMask]) * 256;
  } else {
    // Forward decoding up to the next position, at most what two of the larger of this
    // and the last step need: a hostile loop cannot make the run grow without end.
    s1 = sl.adpcm_value;
    const uint32_t big = (step > sl.last_step ? step : sl.last_step) >> 12;
    uint32_t budget = 2 * big + 4;
    while (sl.adpcm_count < a2 && budget--) {
      const uint8_t byte = s->ram[sl.adpcm_byte];
      // The low four bits of a byte are the earlier code; the byte address moves on only after the
      // high four.
      const int code = sl.adpcm_count & 1 ? byte >> 4 : byte & 15;
      if (sl.adpcm_count & 1) sl.adpcm_byte = (sl.adpcm_byte + 1) & kRamMask;
      adpcm_step(sl.adpcm_value, code, sl.adpcm_step);
      sl.adpcm_count++;
      s->adpcm_decodes++;
      if (sl.adpcm_count == a1) s1 = sl.adpcm_value;
      if (!sl.loop_known && sl.adpcm_count == sl.loop_target) {
        sl.loop_value = sl.adpcm_value;
        sl.loop_step = sl.adpcm_step;
        sl.loop_known = 1;
      }
    }
    s2 = sl.adpcm_value;
  }
  sl.last_step = step;
  const int32_t f = v.pos & 0xFFF;
  int32_t smp = ((4096 - f) * s1 + f * s2) >> 12;

  // The sample above used the old position. From here on the position is prepared for the next
  // call, including loop and end tests.
  v.pos += step;
  v.next = v.pos + 0x1000;

  const uint32_t lsa = r[kWLsa], lea = r[kWLea];
  const bool lpslnk = r[kWEnv2] & 0x4000;
  // With the link bit set, reaching the loop start cuts a running attack short.
  if ((v.pos >> 12) >= lsa && lpslnk && v.state == kEnvAttack) v.state = kEnvDecay1;

  const uint32_t n1 = v.pos >> 12, n2 = v.next >> 12;
  if (!(w0 & 0x200)) {
    // The test uses the position one sample ahead, so the slot stops before a sample at LEA is
    // blended in. The key-on bit is cleared too, so the register shows the slot as released.
    if (n2 >= lsa && n2 >= lea) {
      if (sl.monitored) s->common[kCMonitor] |= 0x8000;
      r[kW0] &= 0xBFFF;
      v.active = 0;
    }
  } else if (n2 >= lea) {
    if (sl.monitored) s->common[kCMonitor] |= 0x8000;
    const uint32_t len = (lea - lsa) * 4096;
    // The two positions wrap separately. With LSA 100 and LEA 200, a position of 199.5 has next at
    // 200.5: only next moves, to 100.5, so PCM interpolates across the seam from the loop's last
    // sample to its first.
    v.next -= len;
    if (n1 >= lea) v.pos -= len;
    if (pcms >= 2) {
      sl.adpcm_count = lsa;
      // Two codes share a byte, and the count restarts at LSA itself so that its parity still
      // picks the right half: LSA 7 resumes in byte 3 at the high four bits.
      sl.adpcm_byte = (sa + lsa / 2) & kRamMask;
      // A loop reached before the decoder ever got to LSA keeps the running value.
      if (pcms == 2 && sl.loop_known) {
        sl.adpcm_value = sl.loop_value;
        sl.adpcm_step = sl.loop_step;
      }
    }
  }

  if (lfo & 7) smp = (smp * scsp_lfo(v.alfo)) >> 12;

  const int32_t gain = scsp_envelope<true>(v, lpslnk, r[kWEnv1] & 0xF800, g.tables.env);
  // Catches a voice that is no longer active after the envelope call, so the key-on bit falls here
  // as it does at the sample end.
  if (!v.active) r[kW0] &= 0xBFFF;
  if (sl.monitored && !(s->common[kCMonitorCtl] & 0x4000))
    s->common[kCMonitor] |= uint16_t((v.state << 13) | (0x3FF - (v.level >> 16)));
  return (smp * gain) >> 12;
}

inline void slot_turn(AICA_State *s, AICA_Slot &sl, int32_t &left, int32_t &right) {
  // Returning before slot_sample freezes the slot: position, LFOs and envelope do not advance.
  if (!sl.v.active || (sl.regs[kW0] & 0x400)) return;
  const int32_t e = slot_sample(s, sl);
  scsp_voice_mix(sl.v, e, s->dsp.MIXS[sl.regs[kWSend] & 15], left, right);
}

__attribute__((always_inline)) inline void Map::slots(State *s, int32_t &left, int32_t &right) {
  const int mslc = (s->common[kCMonitorCtl] >> 8) & 63;
  for (AICA_Slot &sl : s->slots) {
    // Set before the slot's turn because slot_sample consults it when updating the monitor word.
    sl.monitored = sl.number == mslc;
    slot_turn(s, sl, left, right);
  }
}

// Reports one source per call, in fixed order: waiting MIDI input, then bit 6, then bits 7 and 8.
// MIDI does not look at the enable word; the others need both pending and enable bits. Pending
// 0xC0 with enable 0x80 leaves 0x80 and picks level 1.
void Map::signal_irq(AICA_State *s) {
  if (!scsp_midi_empty(s->midi)) {
    s->irq_level_word = uint16_t(s->irq_level[2]);
    call_irq(s, 1);
    return;
  }
  const uint16_t both = s->common[kCScipd] & s->common[kCScieb];
  int src = -1;
  if (both & 0x40) src = 0;
  else if (both & 0x180) src = 1;
  if (src < 0) return;
  // Stored before the callback, so that code reading 0x2D00 in response finds this request's
  // level.
  s->irq_level_word = uint16_t(s->irq_level[src]);
  call_irq(s, 1);
}

void Map::start_slot(State *, Slot &sl) {
  sl.adpcm_step = sl.loop_step = 127;
  refresh_gains(sl);
}

}  // namespace

AICA_State *AICA_Start(AICA_Config *config) {
  return config ? g.start(config->ram, config->irq, config->message_allowed) : nullptr;
}
void AICA_Free() { g.free(); }
void AICA_AttachRam(int, void *ram) { g.attach_ram(ram); }

uint16_t AICA_ReadReg(uint32_t reg) {
  AICA_State *s = g.chip;
  if (!s) return 0;
  const uint32_t a = (reg * 2) & 0xFFFF;
  // Slots are 0x80 bytes apart: address 0x198 is slot 3, word 12.
  if (a < 0x2000) return s->slots[a >> 7].regs[(a & 0x7F) >> 1];
  if (a < 0x2045) return s->effect[(a - 0x2000) >> 1];
  if (a < 0x28BE) return read_common(s, a & 0xFF);
  if (a == 0x2D00) return s->irq_level_word;
  if (a == 0x2D04) return s->irq_clear_word;
  return 0;
}

void AICA_WriteReg(uint32_t reg, uint32_t data32, uint32_t keep32) {
  AICA_State *s = g.chip;
  if (!s) return;
  const uint32_t a = (reg * 2) & 0xFFFF;
  const uint16_t data = uint16_t(data32), keep = uint16_t(keep32);
  auto merge = [data, keep](uint16_t &w) { w = uint16_t((w & keep) | (data & ~keep)); };
  if (a < 0x2000) {
    AICA_Slot &sl = s->slots[a >> 7];
    const int w = (a & 0x7F) >> 1;
    merge(sl.regs[w]);
    write_slot(s, sl, w);
  } else if (a < 0x2045) {
    const uint32_t k = (a - 0x2000) >> 1;
    merge(s->effect[k]);
    // Only even words below 32 have a cached return gain, one for each of the 16 DSP outputs; the
    // remaining words are just stored.
    if (!(k & 1) && k < 32) refresh_return(s, int(k >> 1));
  } else if (a < 0x2800) {
    // Aliases of the common words by the low byte: nothing is stored, but the access
    // actions of three words still happen.
    const uint32_t b = a & 0xFF;
    if (b == 0x08) midi_pop(s);
    else if (b == 0x10) s->common[kCMonitor] &= 0x7FFF;
    else if (b == 0x14) ca_refresh(s);
  } else if (a < 0x28BE) {
    write_common(s, a & 0xFF, data, keep);
  } else if (a == 0x2D00) {
    merge(s->irq_level_word);
  } else if (a == 0x2D04) {
    merge(s->irq_clear_word);
    // Tests the merged word, so bits kept from an earlier write also drop the line.
    if (s->irq_clear_word) call_irq(s, 0);
  } else if (a >= 0x3000 && a < 0x3200) {
    // Unlike the registers above, masked bits become 0 here instead of keeping their old value.
    // Addresses off a four-byte boundary store nothing but still set the written flag.
    if (!(a & 3)) s->dsp.COEF[(a - 0x3000) >> 2] = data & ~keep;
    s->dsp.written = 1;
  } else if (a >= 0x3200 && a < 0x3300) {
    if (!(a & 3)) s->dsp.MADRS[(a - 0x3200) >> 2] = data & ~keep;
    s->dsp.written = 1;
  } else if (a >= 0x3400 && a < 0x3C00) {
    const uint32_t off = a - 0x3400;
    // Address 0x3418 has offset 0x18, which is step 1, word 2, stored at index 6.
    if (!(off & 3)) s->dsp.MPRO[((off >> 4) << 2) | ((off >> 2) & 3)] = data & ~keep;
    s->dsp.written = 1;
    // This address is off the four-byte grid, so it stores no program word and acts purely as the
    // start trigger.
    if (a == 0x3BFE) AICADSP_Begin(&s->dsp);
  }
}

void AICA_Render(int, void *, int16_t *const *out, int n) { g.render(out, n); }
void AICA_PushMidiIn(int, uint8_t byte) { g.push_midi_in(byte); }
uint8_t AICA_PopMidiOut() { return g.pop_midi_out(); }

void AICA_ADPCMReset(int32_t *value, int32_t *step) {
  *value = 0;
  *step = 127;
}
int32_t AICA_ADPCMStep(int32_t *value, int code, int32_t *step) {
  return adpcm_step(*value, code, *step);
}

void AICA_SetupLfo(SCSP_Lfo *lfo, int lfof, int waveform, int depth, int amplitude) {
  g.setup_lfo(lfo, lfof, waveform, depth, amplitude);
}
int32_t AICA_StepPitchLfo(SCSP_Lfo *lfo) { return scsp_lfo(*lfo); }
int32_t AICA_StepAmpLfo(SCSP_Lfo *lfo) { return scsp_lfo(*lfo); }
// Applies the same two checks as slot_turn but returns the enveloped sample unmixed. It advances
// the slot like a rendered sample, and slot must not be null.
int32_t AICA_SlotSample(AICA_State *state, AICA_Slot *slot) {
  if (!state || !slot->v.active || (slot->regs[kW0] & 0x400)) return 0;
  return slot_sample(state, *slot);
}
void AICA_AdvanceTimers(AICA_State *state, int n) { g.advance_timers_api(state, n); }
int32_t AICA_SignalIrq(AICA_State *state) { return g.signal_irq_api(state); }

int32_t AICA_LevelGain(uint32_t index, int right) { return g.level_gain(index, right); }
