// THUMB-state interpreter. Until it is written, THUMB state only uses up its budget.
#include "cpu/arm7_gsf/arm7.h"

namespace {
constexpr int32_t kThumbCost[16] = {2, 2, 2, 1, 2, 2, 2, 2, 4, 2, 4, 2, 4, 2, 2, 2};
}

int32_t gba_thumb_cost(uint32_t address) { return kThumbCost[(address >> 24) & 0xF]; }

int32_t gba_thumb_execute(int32_t budget) { return budget; }
