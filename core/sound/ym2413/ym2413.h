// YM2413 (OPLL) FM sound chip: nine two-operator channels, or six channels plus five
// rhythm instruments (bass drum, high-hat, snare drum, tom-tom, top cymbal). Fifteen
// instruments are built in, one is user-defined (registers 0x00-0x07), three are the
// rhythm instruments. Chips live on the heap; all chips share one set of lookup tables
// that depend on the clock and rate of the most recent create (or set_quality /
// set_rate). Not re-entrant.
//
// Register map (register number taken modulo 64):
//   0x00, 0x01  user modulator / carrier: AM (7), PM (6), EG (5), KR (4), ML (3-0)
//   0x02        user modulator KL (7-6), TL (5-0)
//   0x03        user carrier KL (7-6), carrier WF (4), modulator WF (3), FB (2-0)
//   0x04, 0x05  user modulator / carrier AR (7-4), DR (3-0)
//   0x06, 0x07  user modulator / carrier SL (7-4), RR (3-0)
//   0x0E        rhythm: bit 5 rhythm mode; keys bit 4 BD, 3 SD, 2 TOM, 1 CYM, 0 HH
//   0x10-0x18   F-number bits 7-0 of channels 0-8
//   0x20-0x28   sustain (5), key (4), block (3-1), F-number bit 8 (0)
//   0x30-0x38   instrument (7-4), volume attenuation (3-0) in 3 dB steps;
//               in rhythm mode 0x36 low = BD, 0x37 = HH (high) / SD (low),
//               0x38 = TOM (high) / CYM (low)
//
// Bus: ym2413_write_port with an even port latches the address, an odd port writes it.
//
// Stereo: 16 pan entries of 0-3 (bit 1 feeds output 0, bit 0 output 1): entries 0-8 the
// melodic channels, 9 BD, 10 HH, 11 SD, 12 TOM, 13 CYM. Reset sets entries 0-13 to 2,
// so the whole chip sounds on output 0 until pans are set.
//
// Mute mask: bits 0-8 channels 0-8, bit 9 HH, 10 CYM, 11 TOM, 12 SD, 13 BD (set = muted).
#pragma once
#include <cstdint>

// One operator's instrument parameters.
struct ym2413_patch {
  int32_t TL, FB, EG, ML, AR, DR, SL, RR, KR, KL, AM, PM, WF;
};

struct ym2413_chip;

// A new chip at `clock` Hz producing samples at `rate` Hz (built-in set 0 loaded, reset),
// or nullptr when memory runs out. Brings the shared tables up to date.
ym2413_chip *ym2413_create(uint32_t clock, uint32_t rate);
void ym2413_destroy(ym2413_chip *chip);
// Silences every slot, writes 0 to all 64 registers, pans 0-13 back to 2, mask cleared.
// The patches, pan entries 14 and 15 and the quality flag stay. nullptr is ignored.
void ym2413_reset(ym2413_chip *chip);
// Copies built-in set (set % 2) into all 19 instruments (the user instrument included).
void ym2413_load_patch_set(ym2413_chip *chip, int32_t set);
// Non-zero: compute at clock / 72 Hz and interpolate to the output rate.
void ym2413_set_quality(ym2413_chip *chip, uint32_t quality);
// Changes the output rate the shared tables are built for.
void ym2413_set_rate(ym2413_chip *chip, uint32_t rate);
// Pan entry (entry % 16) = pan & 3.
void ym2413_set_pan(ym2413_chip *chip, uint32_t entry, uint32_t pan);
void ym2413_write_port(ym2413_chip *chip, uint32_t port, uint32_t value);
void ym2413_write_reg(ym2413_chip *chip, uint32_t reg, uint32_t value);
// One mono output sample.
int16_t ym2413_update(ym2413_chip *chip);
// One stereo output sample, routed by the pan entries.
void ym2413_update_stereo(ym2413_chip *chip, int32_t out[2]);
// Set / flip mute-mask bits; both return the previous mask (0 and no change for nullptr).
uint32_t ym2413_set_mask(ym2413_chip *chip, uint32_t mask);
uint32_t ym2413_toggle_mask(ym2413_chip *chip, uint32_t mask);

// Instrument dumps: 8 bytes laid out as registers 0x00-0x07.
// 19 dumps (instruments 0-18) into the chip's patches.
void ym2413_set_patches_from_dump(ym2413_chip *chip, const uint8_t *dump);
void ym2413_dump_to_patch(const uint8_t *dump, ym2413_patch *patch);        // patch[2]
void ym2413_patch_to_dump(const ym2413_patch *patch, uint8_t *dump);        // patch[2]
// Patch number 0-37 (2i modulator, 2i + 1 carrier of instrument i).
void ym2413_copy_patch(ym2413_chip *chip, int32_t num, const ym2413_patch *patch);
void ym2413_get_default_patch(int32_t set, int32_t num, ym2413_patch *patch);
// Recomputes every slot's derived values from its current patch and registers.
void ym2413_force_refresh(ym2413_chip *chip);
