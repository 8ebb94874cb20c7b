// VGM / VGZ log engine: timed register writes for the SN76496, YM2413 and YM2612 with
// waits in samples at the output rate, an optional loop point and a GD3 tag of song texts.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(vgm);
