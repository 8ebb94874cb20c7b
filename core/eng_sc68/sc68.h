// Atari ST / Amiga engine for SNDH and SC68 files: the rows' glue to the api68 player
// layer. One handle per file; the layer moves on to the next track by itself.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(sc68);
