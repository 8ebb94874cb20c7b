// The Atari ST video shifter as a 68000 io plug-in (page 0x82), reduced to what music
// drivers read: the sync mode byte at 0xFF820A (0xFE 50 Hz, 0xFC 60 Hz) and the
// resolution byte at 0xFF8260. Every other offset reads 0 and ignores writes.
#pragma once
#include <cstdint>

#include "cpu/m68k/emu68.h"

extern io_plugin shifter_io;
