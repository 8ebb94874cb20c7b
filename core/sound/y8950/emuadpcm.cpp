// Y8950 ADPCM unit.
#include "sound/y8950/emuadpcm.h"

#include <cmath>
#include <cstdlib>
#include "engine.h"

namespace {

// Plays 4-bit samples from one of two memories, giving one output sample per ADPCM_calc call.
// Register writes set the addresses, memory, volume and speed in the ADPCM struct; ADPCM_calc then
// walks play_addr nibble by nibble, and each nibble moves the output by an amount that depends on
// an adapting step size. Uploads through register 0x0F move the same play_addr, which the start
// bit loads, so the start address must be written before that bit.
constexpr uint32_t kMemorySize = 256 * 1024;
const int32_t kStepFactor[8] = {57, 57, 57, 57, 77, 102, 128, 153};

void compute_step(ADPCM *a) {
  // One nibble lasts 2^30 units of play_phase, so delta / 65536 nibbles pass per chip sample (clk
  // / 72). If the rate equals clk / 72, delta 0x8000 gives 2^29, a nibble every second call.
  const double delta = double((uint32_t(a->reg[0x11]) << 8) | a->reg[0x10]);
  a->step = uint32_t(std::trunc(delta * 16384.0 * double(a->clk) / 72.0 / double(a->rate) + 0.5));
}

}  // namespace

ADPCM *ADPCM_new(uint32_t clock, uint32_t rate) {
  ADPCM *a = static_cast<ADPCM *>(std::calloc(1, sizeof(ADPCM)));
  if (!a) return nullptr;
  a->ram = static_cast<uint8_t *>(std::calloc(1, kMemorySize));
  a->rom = static_cast<uint8_t *>(std::calloc(1, kMemorySize));
  if (!a->ram || !a->rom) {
    // free() ignores null, so ADPCM_delete also handles a half-built unit.
    ADPCM_delete(a);
    return nullptr;
  }
  a->clk = clock;
  a->rate = rate ? rate : QZ_RATE;
  a->memory = a->ram;
  a->diff = 127;
  ADPCM_reset(a);
  return a;
}

void ADPCM_delete(ADPCM *a) {
  if (!a) return;
  std::free(a->ram);
  std::free(a->rom);
  std::free(a);
}

void ADPCM_reset(ADPCM *a) {
  for (int i = 0; i < 0x13; ++i) a->reg[i] = 0;
  a->reg[0x04] = 0x18;
  a->memory = a->ram;
  a->mask = 0x7FFFF;
  a->status = 0;
  a->play_flag = 0;
  a->start_addr = a->stop_addr = a->play_addr = 0;
  a->play_phase = 0;
  a->step = 0;
}

void ADPCM_setRate(ADPCM *a, uint32_t rate) { a->rate = rate ? rate : QZ_RATE; }

uint32_t ADPCM_status(ADPCM *a) { return a->status; }

void ADPCM_writeReg(ADPCM *a, uint32_t reg, uint32_t val) {
  reg &= 0x1F;
  val &= 0xFF;
  if (reg > 0x12) return;
  switch (reg) {
    case 0x04:
      // Status bits survive where val has a 1 inside 0x78; 0x80 clears them all. Such a value is
      // not stored as the mask.
      if (val & 0x80) a->status &= val & 0x78;
      else a->reg[0x04] = uint8_t(val);
      return;
    case 0x07:
      if (val & 0x01) {
        a->play_flag = 0;
        return;
      }
      if (val & 0x80) {
        a->play_flag = 1;
        a->play_phase = 0;
        a->play_addr = a->start_addr & a->mask;
        a->output[0] = a->output[1] = 0;
        a->diff = 127;
      }
      a->reg[0x07] = uint8_t(val);
      return;
    case 0x08:
      a->reg[0x08] = uint8_t(val);
      a->memory = (val & 1) ? a->rom : a->ram;
      a->mask = (val & 2) ? 0x1FFFF : 0x7FFFF;
      return;
    case 0x09:
    case 0x0A:
      a->reg[reg] = uint8_t(val);
      a->start_addr = ((uint32_t(a->reg[0x0A]) << 8) | a->reg[0x09]) << 3;
      return;
    case 0x0B:
    case 0x0C:
      a->reg[reg] = uint8_t(val);
      a->stop_addr = ((uint32_t(a->reg[0x0C]) << 8) | a->reg[0x0B]) << 3;
      return;
    case 0x0F:
      a->reg[0x0F] = uint8_t(val);
      if ((a->reg[0x07] & 0x60) == 0x60) {
        a->memory[(a->play_addr >> 1) & (kMemorySize - 1)] = uint8_t(val);
        // Addresses count nibbles, so one uploaded byte advances by 2 and wraps at the selected
        // memory size.
        a->play_addr = (a->play_addr + 2) & a->mask;
        a->status |= 0x88;
      }
      return;
    case 0x10:
    case 0x11:
      a->reg[reg] = uint8_t(val);
      compute_step(a);
      return;
    default:
      a->reg[reg] = uint8_t(val);
      return;
  }
}

int16_t ADPCM_calc(ADPCM *a) {
  // Muting returns before the phase moves, so playback pauses and later resumes at the same place.
  if (a->reg[0x07] & 0x08) return 0;
  if (a->play_flag) {
    a->play_phase += a->step;
    if (a->play_phase >= (1u << 30)) {
      a->play_phase &= (1u << 30) - 1;
      a->play_addr = (a->play_addr + 1) & a->mask;
      if (a->play_addr == (a->stop_addr & a->mask)) {
        if (a->reg[0x07] & 0x10) {
          a->play_addr = a->start_addr & a->mask;
        } else {
          a->play_flag = 0;
          a->status |= 0x90;
        }
      } else {
        a->reg[0x0F] = a->memory[(a->play_addr >> 1) & (kMemorySize - 1)];
      }
      const uint32_t nib = (a->play_addr & 1) ? (a->reg[0x0F] & 0x0F) : (a->reg[0x0F] >> 4);
      a->output[1] = a->output[0];
      // With diff 127, nibble 7 moves the output by (15 * 127) >> 3 = 238 and raises diff to (153
      // * 127) >> 6 = 303. Nibbles with magnitude 0-3 shrink diff, down to the floor of 127.
      const int32_t d = ((int32_t(nib & 7) * 2 + 1) * a->diff) >> 3;
      int32_t o = (nib & 8) ? a->output[0] - d : a->output[0] + d;
      if (o < -32768) o = -32768;
      if (o > 32767) o = 32767;
      a->output[0] = o;
      int32_t s = (kStepFactor[nib & 7] * a->diff) >> 6;
      if (s < 127) s = 127;
      if (s > 24575) s = 24575;
      a->diff = s;
    }
  }
  const int64_t v = int64_t(a->reg[0x12]) * (int64_t(a->output[1]) + a->output[0]);
  // Shifting the negated value after adding 8191 rounds negative results down, so -1 becomes -1
  // and not 0.
  return int16_t(v >= 0 ? v >> 13 : -((-v + 8191) >> 13));
}
