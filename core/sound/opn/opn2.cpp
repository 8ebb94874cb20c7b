// OPN2 (six FM channels and the DAC) and OPNB (ADPCM-A and ROM-fed ADPCM-B).
#include <cmath>
#include <cstdlib>

#include "sound/opn/opn.h"

namespace FM {

namespace {
// Position 0 plus positions 1 to 32768; WriteRegister stops queueing once daccount_ is 32768, so
// that is the highest index used.
constexpr uint32_t kDacBuffer = 32769;
int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

// ---------------------------------------------------------------------------------------
// OPN2

OPN2::OPN2() { csmch_ = &ch_[2]; }

OPN2::~OPN2() { std::free(dacbuf_); }

// A zero rate or a clock out of range fails before any state changes. The DAC queue is allocated
// once and reused by later calls.
bool OPN2::Configure(uint32_t clock, uint32_t rate, bool spread) {
  if (!rate || clock / 144 == 0 || clock / 48 >= (1u << 24)) return false;
  spread_ = spread;
  if (!dacbuf_) {
    dacbuf_ = static_cast<uint8_t *>(std::calloc(kDacBuffer, 1));
    if (!dacbuf_) return false;
  }
  ChangeRate(clock, rate);
  ConfigureCommon();
  ResetChip();
  return true;
}

// The base reset runs first because it sets its own statusmask_, which is replaced here. Bit 7 of
// reginterrupt_ must be set or MixFm leaves out channels 4 to 6.
void OPN2::ResetChip() {
  OPNABase::ResetChip();
  // 128 is the DAC's midpoint, which MixInto turns into 0, so the held byte is silent.
  if (dacbuf_) dacbuf_[0] = 128;
  daccount_ = 0;
  dacactive_ = false;
  ch6fm_ = true;
  daclatest_ = 0;
  dacpan_ = 3;
  statusmask_ = ~0u;
  reginterrupt_ = 0xFF;
}

void OPN2::WriteRegister(uint32_t addr, uint32_t data) {
  addr &= 0x1FF;
  data &= 0xFF;
  switch (addr) {
    case 0x2A:
      daclatest_ = uint8_t(data);
      // Bytes of this mix period go to positions 1..count; position 0 holds the byte that
      // carries over from the last period.
      if (dacbuf_ && daccount_ <= 0x7FFF) dacbuf_[++daccount_] = uint8_t(data);
      return;
    // Switching on takes effect at once. Switching off frees channel 6 for FM, but dacactive_
    // stays set until the end of the next MixInto, so bytes already queued are still played.
    case 0x2B:
      if (data & 0x80) {
        dacactive_ = true;
        ch6fm_ = false;
      } else {
        ch6fm_ = true;
      }
      return;
    // Dropped so that the base never changes reginterrupt_ or the prescaler through these.
    case 0x29: case 0x2D: case 0x2E: case 0x2F: return;
    case 0x1B6:
      dacpan_ = uint8_t((data >> 6) & 3);
      OPNABase::WriteRegister(addr, data);
      return;
    default: OPNABase::WriteRegister(addr, data); return;
  }
}

void OPN2::MixInto(int32_t *buffer, uint32_t frames) {
  MixFm(buffer, frames);
  if (!dacbuf_) return;
  const bool left = dacpan_ & 2, right = dacpan_ & 1;
  auto put = [&](uint32_t f, uint8_t b) {
    int32_t v = (int32_t(b) - 128) * 64;
    if (left) buffer[2 * f] += v;
    if (right) buffer[2 * f + 1] += v;
  };
  // While the DAC is off its bytes are not heard, but the last one becomes the held byte.
  if (!dacactive_) {
    dacbuf_[0] = dacbuf_[daccount_];
    daccount_ = 0;
  } else if (!spread_) {
    for (uint32_t f = 0; f < frames; ++f) put(f, daclatest_);
  } else if (frames > 0) {
    if (daccount_ == 0) {
      for (uint32_t f = 0; f < frames; ++f) put(f, dacbuf_[0]);
    } else if (daccount_ >= 32768) {
      // A full queue is not spread: its last byte is held for the whole period.
      dacbuf_[0] = dacbuf_[daccount_];
      daccount_ = 0;
      for (uint32_t f = 0; f < frames; ++f) put(f, dacbuf_[0]);
    } else {
      // 16.16 steps through the queue. 3 bytes over 6 frames give a step of 32768 and positions 1,
      // 1, 2, 2, 3, 3; 10 bytes over 4 frames give 2.5 and positions 1, 3, 6, 8, skipping the
      // rest.
      const uint32_t step = (daccount_ * 65536u) / frames;
      const uint32_t end = daccount_ * 65536u;
      uint32_t a = 0, f = 0;
      for (; f < frames && a < end; ++f, a += step) put(f, dacbuf_[1 + (a >> 16)]);
      dacbuf_[0] = dacbuf_[daccount_];
      daccount_ = 0;
      for (; f < frames; ++f) put(f, dacbuf_[0]);
    }
  }
  dacactive_ = !ch6fm_;
}

// ---------------------------------------------------------------------------------------
// OPNB

OPNB::OPNB() {
  // A value of 0 or less makes DecodeAdpcmB count memaddr_ in nibbles and read the ROM linearly.
  granuality_ = -1;
  adpcmmask_ = 0;
  adpcmnotice_ = 0x8000;
  csmch_ = &ch_[2];
  static constexpr int32_t kF[16] = {1, 3, 5, 7, 9, 11, 13, 15, -1, -3, -5, -7, -9, -11, -13, -15};
  for (int i = 0; i < 49; ++i) {
    // One row of 16 signed deltas per step size, each row 1.1 times the last. Row 0 has s = 48, so
    // nibble 0 gives 6, nibble 7 gives 90 and nibble 8 gives -6.
    int32_t s = int32_t(std::pow(1.1, i) * 16 * 3);
    for (int j = 0; j < 16; ++j) jedi_[i * 16 + j] = s * kF[j] / 8;
  }
}

// The ROM pointers are stored, not copied, so the caller must keep both ROMs alive. A null ROM
// gets size 0.
bool OPNB::Configure(uint32_t clock, uint32_t rate, uint32_t, uint8_t *adpcma,
                     uint32_t adpcma_size, uint8_t *adpcmb, uint32_t adpcmb_size) {
  if (!rate || clock / 144 == 0 || clock / 48 >= (1u << 24)) return false;
  ChangeRate(clock, rate);
  ConfigureCommon();
  adpcmabuf_ = adpcma;
  adpcmasize_ = adpcma ? adpcma_size : 0;
  adpcmbuf_ = adpcmb;
  adpcmsize_ = adpcmb ? adpcmb_size : 0;
  // The mask covers the smallest power of two that holds the ROM: 0x180000 bytes give 0x1FFFFF.
  for (int k = 0; k <= 24; ++k)
    if ((uint64_t(1) << k) >= adpcmb_size) {
      adpcmmask_ = uint32_t((uint64_t(1) << k) - 1);
      break;
    }
  limitaddr_ = adpcmmask_;
  ResetChip();
  fmvolume_ = 16384;
  psg_.SetLevel(0);
  adpcmvol_ = 65536;
  adpcmatvol_ = 0;
  for (auto &a : adpcma_) a.volume = 0;
  SetMuteMask(0);
  return true;
}

bool OPNB::ChangeRate(uint32_t clock, uint32_t rate) {
  OPNABase::ChangeRate(clock, rate);
  // 65536 stands for one nibble, so a voice plays clock / 432 nibbles a second. 8 MHz at 44100 Hz
  // gives 27519, about 0.42 nibble per frame.
  adpcmastep_ = rate ? int32_t(double(clock) / 54.0 * 8192.0 / rate) : 0;
  return true;
}

void OPNB::ResetChip() {
  OPNABase::ResetChip();
  statusmask_ = ~0u;
  adpcmakey_ = 0;
  reginterrupt_ = 0xFF;
  for (auto &a : adpcma_) {
    a.pan = 0; a.level = 0; a.volume = 0;
    a.pos = a.step = a.start = a.stop = 0;
    a.adpcmx = a.adpcmd = 0;
  }
}

void OPNB::SetAdpcmBLevel(int level) {
  // 40 units are a factor of ten; the cap is the formula's own value at 20.
  if (level >= 20) adpcmvol_ = 207243;
  else if (level <= -192) adpcmvol_ = 0;
  else adpcmvol_ = int32_t(65536.0 * std::pow(10.0, level / 40.0));
}

void OPNB::SetAdpcmATotalLevel(int level) { adpcmatvol_ = level >= 20 ? -13 : -(level * 2 / 3); }

void OPNB::SetAdpcmALevel(int ch, int level) {
  // The double modulo maps any channel number, negative too, into 0 to 5; -1 becomes 5.
  adpcma_[(ch % 6 + 6) % 6].volume = level >= 20 ? -13 : -(level * 2 / 3);
}

uint32_t OPNB::ReadRegister(uint32_t addr) const {
  return addr < 16 ? psg_.ReadRegister(addr) : 0;
}

void OPNB::WriteRegister(uint32_t addr, uint32_t data) {
  addr &= 0x1FF;
  data &= 0xFF;
  switch (addr) {
    // Only the start, repeat and stop bits pass, so the memory access modes cannot be selected.
    case 0x10: WriteAdpcmBRegister(0x00, data & 0x91); return;
    case 0x11: control2_ = uint8_t(data & 0xC0); return;
    case 0x12: case 0x13:
      adpcmreg_[addr - 0x12] = uint8_t(data);
      // 256-byte pages in nibbles: page 0x12 becomes 0x2400, which is byte 0x1200. The stop
      // address adds one page, so the named page is still played.
      startaddr_ = (adpcmreg_[1] * 256u + adpcmreg_[0]) << 9;
      memaddr_ = startaddr_;
      return;
    case 0x14: case 0x15:
      adpcmreg_[addr - 0x14 + 2] = uint8_t(data);
      stopaddr_ = (adpcmreg_[3] * 256u + adpcmreg_[2] + 1) << 9;
      return;
    case 0x19: case 0x1A: case 0x1B: WriteAdpcmBRegister(addr - 0x10, data); return;
    case 0x1C:
      // A set bit masks its flag and also clears it if already raised: bits 0 to 5 for the ADPCM-A
      // voices, bit 7 for ADPCM-B.
      statusmask_ = ~((data & 0xBF) << 8);
      status_ &= statusmask_;
      UpdateInterrupt();
      return;
    case 0x29: case 0x2D: case 0x2E: case 0x2F: return;
    case 0x100:
      if (!(data & 0x80)) {
        adpcmakey_ |= uint8_t(data & 0x3F);
        for (int c = 0; c < 6; ++c)
          if (data & (1u << c)) {
            ClearStatus(0x100u << c);
            adpcma_[c].pos = adpcma_[c].start;
            adpcma_[c].step = 0;
            adpcma_[c].adpcmx = 0;
            adpcma_[c].adpcmd = 0;
          }
      } else {
        adpcmakey_ &= uint8_t(~data);
      }
      return;
    case 0x101: adpcmatl_ = int8_t(~data & 63); return;
    case 0x108: case 0x109: case 0x10A: case 0x10B: case 0x10C: case 0x10D: {
      AdpcmA &a = adpcma_[addr & 7];
      a.pan = uint8_t(data >> 6);
      a.level = int8_t(~data & 31);
      return;
    }
    case 0x110: case 0x111: case 0x112: case 0x113: case 0x114: case 0x115:
    case 0x118: case 0x119: case 0x11A: case 0x11B: case 0x11C: case 0x11D: {
      adpcmareg_[addr - 0x110] = uint8_t(data);
      uint32_t c = addr & 7;
      adpcma_[c].pos = adpcma_[c].start = (adpcmareg_[c + 8] * 256u + adpcmareg_[c]) << 9;
      return;
    }
    case 0x120: case 0x121: case 0x122: case 0x123: case 0x124: case 0x125:
    case 0x128: case 0x129: case 0x12A: case 0x12B: case 0x12C: case 0x12D: {
      adpcmareg_[addr - 0x110] = uint8_t(data);
      uint32_t c = addr & 7;
      adpcma_[c].stop = (adpcmareg_[c + 24] * 256u + adpcmareg_[c + 16] + 1) << 9;
      return;
    }
    default: OPNABase::WriteRegister(addr, data); return;
  }
}

void OPNB::MixAdpcmA(int32_t *buffer, uint32_t frames) {
  static constexpr int32_t kIndexStep[8] = {-16, -16, -16, -16, 32, 80, 112, 144};
  if (adpcmatvol_ >= 128 || !(adpcmakey_ & 0x3F)) return;
  const int32_t *level = LevelTable();
  for (int c = 0; c < 6; ++c) {
    AdpcmA &r = adpcma_[c];
    if (!(adpcmakey_ & (1u << c))) continue;
    // The clamp keeps the index db + 32 within 1 to 159 of the 160 entries.
    int32_t db = clampi(r.volume + adpcmatvol_ + adpcmatl_ + r.level, -31, 127);
    int32_t vol = level[db + 32] >> 4;
    int32_t lmask = (r.pan & 2) ? -1 : 0;
    int32_t rmask = (r.pan & 1) ? -1 : 0;
    // A muted voice is still decoded, so its position and end flag keep their timing.
    if (rhythmmask_ & (1u << c)) lmask = rmask = 0;
    int32_t *dest = buffer;
    for (uint32_t f = 0; f < frames; ++f) {
      r.step += uint32_t(adpcmastep_);
      if (r.pos >= r.stop) {
        RaiseStatus(0x100u << c);
        adpcmakey_ &= uint8_t(~(1u << c));
        break;
      }
      // pos counts nibbles, high one first; the byte fetched at an even position is kept for the
      // odd one.
      for (; r.step > 0x10000; r.step -= 0x10000) {
        uint32_t n;
        if (!(r.pos & 1)) {
          uint32_t i = r.pos >> 1;
          r.nibble = adpcmabuf_ && i < adpcmasize_ ? adpcmabuf_[i] : 0;
          n = r.nibble >> 4;
        } else {
          n = r.nibble & 15;
        }
        r.pos++;
        // adpcmd is the row number times 16, so the nibble is added directly and 768 selects the
        // last of the 49 rows.
        r.adpcmx = clampi(r.adpcmx + jedi_[r.adpcmd + n], -6144, 6143);
        r.adpcmd = clampi(r.adpcmd + kIndexStep[n & 7], 0, 768);
      }
      int32_t s = (vol * r.adpcmx) >> 10;
      dest[0] += s & lmask;
      dest[1] += s & rmask;
      dest += 2;
    }
  }
}

void OPNB::MixInto(int32_t *buffer, uint32_t frames) {
  MixFm(buffer, frames);
  psg_.MixInto(buffer, frames);
  MixAdpcm(buffer, frames);
  MixAdpcmA(buffer, frames);
}

}  // namespace FM
