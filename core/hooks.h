// Upcalls from the core to the front end; without a front end they do nothing.
#pragma once
#include <cstdint>

struct qz_gui_hooks {
  void (*add_row)(int32_t id, int32_t parent_id);
  void (*remove_row)(int32_t id);
  void (*set_frame_rate)(int32_t rate);
};
void qz_set_gui_hooks(const qz_gui_hooks *hooks);
void gui_add_row(int32_t id, int32_t parent_id);
void gui_remove_row(int32_t id);
void gui_set_frame_rate(int32_t rate);
