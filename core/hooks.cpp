// Upcalls from the core to the front end, through the hooks the front end installs.
#include "hooks.h"

static qz_gui_hooks gui_hooks = {nullptr, nullptr, nullptr};

void qz_set_gui_hooks(const qz_gui_hooks *hooks) {
  gui_hooks = hooks ? *hooks : qz_gui_hooks{nullptr, nullptr, nullptr};
}
void gui_add_row(int32_t id, int32_t parent_id) { if (gui_hooks.add_row) gui_hooks.add_row(id, parent_id); }
void gui_remove_row(int32_t id) { if (gui_hooks.remove_row) gui_hooks.remove_row(id); }
void gui_set_frame_rate(int32_t rate) { if (gui_hooks.set_frame_rate) gui_hooks.set_frame_rate(rate); }
