// Detection and dispatch to the current engine row.
#include "engine.h"
#include "base.h"
#include "hooks.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Keeps the index of one current table row and forwards the core's calls to that row's function
// pointers. Detection picks the row, prep and start bring it up, and stop drops it; gen, command
// and the row's own information rows run only while engine_running is set. A row that refuses prep
// or start is forgotten by setting engine_current to -1, after which the forwarding calls return
// 0. engine_rate outlives the row.
const engine_entry *engine_table = engine_table_rows;
uint8_t song_finished = 0;
int32_t engine_current = -1;
uint8_t engine_running = 0;
int32_t engine_rate = -1;

// An index means nothing in another table, so the selection is dropped. The old row's stop is not
// called from here; a running song has to go through engine_stop first.
void engine_set_table(const engine_entry *rows) {
  engine_table = rows ? rows : engine_table_rows;  // the bus routes notice the new table
  engine_current = -1;
  engine_running = 0;
}

const engine_entry *engine_current_row() {
  return engine_current >= 0 ? &engine_table[engine_current] : nullptr;
}

// True when ext, compared without letter case, ends name.
static bool ends_with_ext(const char *name, size_t name_len, const char *ext) {
  // An empty extension would match every name, since zero characters compare equal.
  if (!ext || !*ext) return false;
  size_t ext_len = strlen(ext);
  if (ext_len > name_len) return false;
  return strcasecmp(name + name_len - ext_len, ext) == 0;
}

int32_t engine_detect(uint32_t signature, const char *path, uint8_t select) {
  int found = -1;
  // Rows without a signature hold 0 too, so searching for 0 would stop at the first of them.
  if (signature != 0) {
    for (int i = 0; engine_table[i].type != 0; i++) {
      if (engine_table[i].signature == signature) { found = i; break; }
    }
  }
  if (found < 0 && path) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    size_t len = strlen(name);
    for (int i = 0; engine_table[i].type != 0; i++) {
      if (ends_with_ext(name, len, engine_table[i].ext) ||
          ends_with_ext(name, len, engine_table[i].ext2)) {
        found = i;
        break;
      }
    }
  }
  // With select 0 this is a pure probe; otherwise a failed search also clears the earlier
  // selection.
  if (select) engine_current = found;
  return found >= 0 ? 1 : 0;
}

int32_t engine_prep(qz_file *file, uint8_t *bytes) {
  const engine_entry *row = engine_current_row();
  if (!row) return 0;
  qz_set_sjis(0);
  // engine_rate starts at -1, so the first prepared row reports its rate; later only a change
  // does.
  if (int32_t(row->rate) != engine_rate) {
    engine_rate = int32_t(row->rate);
    gui_set_frame_rate(engine_rate);
  }
  if (!row->prep || row->prep(file, bytes) != 1) {
    // The row has refused the file: the core never calls into it again for this load.
    engine_current = -1;
    return 0;
  }
  return 1;
}

int32_t engine_start(uint8_t *bytes, uint32_t length) {
  const engine_entry *row = engine_current_row();
  if (!row) return 0;
  if (row->start && row->start(bytes, length) == 1) {
    engine_running = 1;
    return 1;
  }
  // engine_stop will find no row after this, so a row that fails here must itself release what its
  // prep and start acquired.
  engine_current = -1;
  return 0;
}

int32_t engine_gen(int16_t *buffer, uint32_t frames) {
  const engine_entry *row = engine_current_row();
  if (!row || !engine_running || !row->gen) return 0;
  return row->gen(buffer, frames);
}

int32_t engine_command(int32_t cmd, int32_t param) {
  const engine_entry *row = engine_current_row();
  if (!row || !engine_running || !row->command) return 0;
  return row->command(cmd, param);
}

int32_t engine_stop() {
  const engine_entry *row = engine_current_row();
  if (!row) return 0;
  bool was_running = engine_running;
  engine_running = 0;
  // Only an engine that started owns anything to release.
  if (was_running && row->stop) row->stop();
  engine_current = -1;
  return 1;
}

int32_t engine_fill_info(engine_info *info) {
  const engine_entry *row = engine_current_row();
  if (!row) return 0;
  memset(info, 0, sizeof(*info));
  engine_info_row(info, 0, "System:", "%s", row->name ? row->name : "");
  if (engine_running && row->fill_info) row->fill_info(info);
  return 1;
}

int32_t engine_get_rate() { return engine_rate; }

// Whole frames per call: 44100 / 50 = 882 and 44100 / 60 = 735, both without remainder.
uint32_t engine_frames() {
  int32_t rate = engine_rate > 0 ? engine_rate : 50;
  return QZ_RATE / uint32_t(rate);
}

void engine_info_row(engine_info *info, int row, const char *label, const char *fmt, ...) {
  if (!info || row < 0 || row >= 9) return;
  snprintf(info->label[row], sizeof info->label[row], "%s", label ? label : "");
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(info->value[row], sizeof info->value[row], fmt, ap);
  va_end(ap);
}
