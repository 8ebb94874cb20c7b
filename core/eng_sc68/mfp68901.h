// The Atari ST's MC68901 multi-function peripheral as a 68000 io plug-in (page 0xFA):
// the register file and the four timers with their level-6 interrupts. Time is kept in
// units of 1/192 of a 68000 cycle; one timer count is 625 units.
//
// Registers (index i answers at 0xFFFFFA00 + 2i + 1):
//   0 GPIP  1 AER  2 DDR  3 IERA  4 IERB  5 IPRA  6 IPRB  7 ISRA  8 ISRB  9 IMRA
//   10 IMRB 11 VR  12 TACR 13 TBCR 14 TCDCR 15 TADR 16 TBDR 17 TCDR 18 TDDR
//   19 SCR  20 UCR 21 RSR 22 TSR 23 UDR   24-31 plain bytes
// Timer enable bits: A 0x20 and B 0x01 in IERA/IMRA, C 0x20 and D 0x10 in IERB/IMRB.
// Vector address of a timer: (VR >> 4) * 64 + 0x34 (A), 0x20 (B), 0x14 (C), 0x10 (D).
#pragma once
#include <cstdint>

#include "cpu/m68k/emu68.h"

extern io_plugin mfp_io;

int mfp_init();
// The prescaler field's units per timer count: 625 times the divisors 0, 4, 10, 16, 50,
// 64, 100, 200.
extern const uint32_t mfp_prescale_units[8];
