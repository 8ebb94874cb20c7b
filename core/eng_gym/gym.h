// Mega Drive GYM register-log engine (YM2612 + SN76496, one log frame per gen call).
#pragma once
#include "engine.h"

ENGINE_FUNCTIONS(gym);
