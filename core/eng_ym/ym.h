// YM register-dump player rows: YM2!, YM3!, YM3b, YM5!, YM6!, MIX1, YMT1 and YMT2 files,
// also LH5-packed, played in mono on both channels.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(ym);
