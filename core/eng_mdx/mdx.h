// X68000 MDX engine: MDX songs with PDX sample banks, played by the MDX driver on the
// emulated X68000 sound board.
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(mdx);

// The warning printed when a named PDX cannot be used.
extern const char *const kMdxPdxWarning;
