// The engine table: one row per playable format, in detection order.
// Rows appear as their engines are built; the terminator stays last.
#include "engine.h"

const engine_entry engine_table_rows[] = {
  {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};
