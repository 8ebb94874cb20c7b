// The playlist view: rows announced by the core, selection, delete, double click, the
// file choosers and drops of file URIs.
#include "frontend/gui.h"
#include "frontend/audio/wav.h"
#include "core/qz.h"
#include "core/list.h"
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Keeps a GTK tree of rows in step with the ids of the core's list, and turns clicks, choosers and
// dropped URIs into calls on the core and the player. Rows are kept by id, so an id finds its row
// at once, while going from a row back to its id takes a scan up to gui_highest_id. An added path
// goes through gui_add_path, which stores the display name and holds gui_mutex while the core adds
// the file; gui_view_add_row then builds the row's text from that name. gui_setup_playlist has to
// come first, because without a store no row is added.
std::string gui_display_name;

static GtkTreeStore *playlist_store = nullptr;
// Iterators of a GtkTreeStore stay usable as long as their row exists, so they can be kept here. A
// slot means something only while row_valid is set for the same id.
static std::vector<GtkTreeIter> row_iter(LIST_SLOTS);
static std::vector<char> row_valid(LIST_SLOTS, 0);
static int32_t row_count = 0;
static bool playlist_empty = true;

GtkCellRenderer *gui_text_renderer() {
  static GtkCellRenderer *renderer = nullptr;
  if (!renderer) {
    renderer = gtk_cell_renderer_text_new();
    // Takes over the floating reference, so the shared renderer outlives the columns it is packed
    // into.
    g_object_ref_sink(renderer);
  }
  return renderer;
}

static GtkTreeView *playlist_view() {
  GtkWidget *w = gui_widget("treeview1");
  return w ? GTK_TREE_VIEW(w) : nullptr;
}

// The range is tested before the array is read, so callers may pass -1 or an id that is too large.
// Slot 0 is never a row.
static bool valid_id(int32_t id) { return id > 0 && id < LIST_SLOTS && row_valid[id]; }
bool gui_has_row(int32_t id) { return valid_id(id); }

// Returns the lowest selected id, which need not be the topmost row on screen, or -1 when nothing
// is selected or the view is gone.
int32_t gui_selected_id() {
  GtkTreeView *view = playlist_view();
  if (!view) return -1;
  GtkTreeSelection *sel = gtk_tree_view_get_selection(view);
  for (int32_t id = 1; id <= gui_highest_id && id < LIST_SLOTS; id++)
    if (row_valid[id] && gtk_tree_selection_iter_is_selected(sel, &row_iter[id])) return id;
  return -1;
}

void gui_select_id(int32_t id) {
  GtkTreeView *view = playlist_view();
  if (!view || !valid_id(id)) return;
  // A child of a collapsed row cannot be selected: open the way to it first.
  GtkTreePath *path = gtk_tree_model_get_path(GTK_TREE_MODEL(playlist_store), &row_iter[id]);
  gtk_tree_view_expand_to_path(view, path);
  gtk_tree_path_free(path);
  gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), &row_iter[id]);
}

void gui_unselect_id(int32_t id) {
  GtkTreeView *view = playlist_view();
  if (!view || !valid_id(id)) return;
  gtk_tree_selection_unselect_iter(gtk_tree_view_get_selection(view), &row_iter[id]);
}

// Either output may be null when the caller does not want it. The parent comes back as -1 for a
// top-level row.
bool gui_row_info(int32_t id, std::string *text, int32_t *parent) {
  if (!valid_id(id)) return false;
  if (text) {
    gchar *t = nullptr;
    // The model returns a newly allocated copy of the string, so it must be freed here.
    gtk_tree_model_get(GTK_TREE_MODEL(playlist_store), &row_iter[id], 0, &t, -1);
    *text = t ? t : "";
    g_free(t);
  }
  if (parent) {
    *parent = -1;
    GtkTreeIter up;
    if (gtk_tree_model_iter_parent(GTK_TREE_MODEL(playlist_store), &up, &row_iter[id])) {
      for (int32_t i = 1; i <= gui_highest_id && i < LIST_SLOTS; i++) {
        // A GtkTreeStore keeps its node pointer in user_data, so equal pointers mean the same row.
        // The stamp is equal for all rows of a store and would tell nothing.
        if (row_valid[i] && row_iter[i].user_data == up.user_data) { *parent = i; break; }
      }
    }
  }
  return true;
}

// The title of a member: the first information row named like a title with a real value.
static std::string member_title(const engine_info &info, int32_t id) {
  // An empty label ends the list early. If no row qualifies, the path of the file stands in for
  // the title.
  for (int k = 0; k < 9 && info.label[k][0]; k++) {
    const char *label = info.label[k];
    const char *value = info.value[k];
    // The matches are case-sensitive substrings: a value of "unknown artist" is passed over, while
    // "Unknown" would be taken.
    if ((strstr(label, "Title") || strstr(label, "Name")) && value[0] &&
        !strstr(value, "unknown") && !strstr(value, "n/a"))
      return std::string(value, strnlen(value, 255));
  }
  qz_file *f = list_get_by_id(id);
  return f && f->path ? f->path : "";
}

void gui_view_add_row(int32_t id, int32_t parent_id) {
  if (!playlist_store || id <= 0 || id >= LIST_SLOTS) return;
  row_count++;
  // Bounds the id scans in this view. Removing a row does not lower it, which is why the scans
  // still test row_valid.
  if (id > gui_highest_id) gui_highest_id = id;
  gui_sensitive("button2", true);
  if (playlist_empty) {
    gui_sensitive("playbut", true);
    gui_menu_sensitive("Play", true);
    playlist_empty = false;
  }
  std::string text;
  GtkTreeIter *parent = nullptr;
  // A parent that has no row is treated like -1: the new row goes to the top level under the plain
  // display name.
  if (parent_id == -1 || !valid_id(parent_id)) {
    text = gui_display_name;
  } else {
    // Reading a member's title loads it: whatever played stops for good, with the
    // controls showing it (the adder holds gui_mutex already).
    gui_stop_locked();
    gui_playing = 0;
    wav_close();
    qz_unload();
    qz_load_and_start(id);
    engine_info info;
    qz_get_info(&info);
    // Ends each label and value at index 255 at the latest, so the string searches in member_title
    // stop there.
    for (int k = 0; k < 9; k++) info.label[k][255] = info.value[k][255] = 0;
    qz_unload();
    // A member titled "Intro" inside set.zip is shown as "Intro (set.zip)".
    text = gui_utf8(member_title(info, id).c_str()) + " (" + gui_display_name + ")";
    parent = &row_iter[parent_id];
  }
  gtk_tree_store_append(playlist_store, &row_iter[id], parent);
  gtk_tree_store_set(playlist_store, &row_iter[id], 0, text.c_str(), -1);
  // Set only once the append has filled the iterator, and before the selection calls below, since
  // gui_select_id ignores an id that is not valid.
  row_valid[id] = 1;
  bool any_selected = gui_selected_id() > 0;
  // An existing selection is left alone; otherwise the new row becomes the selected one.
  if (!any_selected) gui_select_id(id);
}

void gui_view_remove_row(int32_t id) {
  if (!valid_id(id)) return;
  if (id == gui_current_id) gui_stop();
  // GTK drops child rows together with their parent, but only this id's slot is cleared here, so
  // the members of a container have to be removed before it.
  gtk_tree_store_remove(playlist_store, &row_iter[id]);
  row_valid[id] = 0;
  row_count--;
  // With the last row gone, the controls that need a song are switched off. Setting playlist_empty
  // makes the next added row enable Play again.
  if (row_count <= 0) {
    row_count = 0;
    for (const char *w : {"button2", "playbut", "stopbut", "ffbut", "rewbut", "songspin", "jumpbut"})
      gui_sensitive(w, false);
    for (const char *m : {"Play", "Stop", "Previous", "Next"}) gui_menu_sensitive(m, false);
    playlist_empty = true;
  }
}

// Asks the core's list to drop the entry and touches no row itself.
void gui_delete_selected() {
  int32_t id = gui_selected_id();
  if (id > 0) list_remove(id);
}

void gui_chdir_to_file(const char *path) {
  if (!path) return;
  const char *slash = strrchr(path, '/');
  if (!slash) return;
  // The slash stays in the folder, so "/a.mod" gives "/" and not an empty string. A path without a
  // slash leaves the working directory as it is.
  std::string folder(path, size_t(slash - path) + 1);
  if (chdir(folder.c_str()) != 0) perror(folder.c_str());
}

int32_t gui_add_path(const char *path) {
  if (!path) return 0;
  gchar *base = g_filename_display_basename(path);
  // Must be set before qz_add_file, because gui_view_add_row reads it while the file is being
  // added.
  gui_display_name = base;
  g_free(base);
  std::lock_guard<std::mutex> lock(gui_mutex);
  return qz_add_file(path);
}

// Whether the playlist holds path already (the core then says so itself).
static bool already_open(const char *path) {
  std::string full = path;
  // The lookup gets an absolute path: a.mod in /music becomes /music/a.mod, and in / it becomes
  // /a.mod without a doubled slash. If getcwd fails, the path is used as given.
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + (cwd[strlen(cwd) - 1] == '/' ? "" : "/") + path;
  }
  std::lock_guard<std::mutex> lock(gui_mutex);
  return list_find_by_name(full.c_str()) != 0;
}

void gui_add_arguments(int argc, char **argv) {
  for (int i = 1; argv && i < argc; i++) {
    const char *path = argv[i];
    // gui_add_path has released gui_mutex by the time already_open locks it again; the mutex is
    // not recursive, so the two must not be nested.
    if (!path || gui_add_path(path) == 1 || already_open(path)) continue;
    struct stat st;
    // The type is checked before opening, because fopen on a named pipe could block until a writer
    // appears.
    FILE *f = stat(path, &st) == 0 && S_ISREG(st.st_mode) ? fopen(path, "rb") : nullptr;
    if (!f) {
      fprintf(stderr, "%s: cannot be read; not added.\n", path);
      continue;
    }
    fclose(f);
    fprintf(stderr, "%s: no engine or archive reader takes this file; not added.\n", path);
  }
}

// ---- drag and drop -------------------------------------------------------------------

int gui_drop_selection(GtkSelectionData *data) {
  if (!data) return 0;
  gchar **uris = gtk_selection_data_get_uris(data);
  if (!uris) return 0;
  int offered = 0;
  for (gchar **u = uris; *u; u++) {
    gchar *host = nullptr;
    gchar *file = g_filename_from_uri(*u, &host, nullptr);
    // Only files of this machine: other schemes and other hosts are skipped.
    if (file && (!host || strcmp(host, "localhost") == 0)) {
      // Counts the files handed on, not those accepted: the result of gui_add_path is not looked
      // at.
      offered++;
      gui_add_path(file);
    }
    g_free(host);
    g_free(file);
  }
  g_strfreev(uris);
  return offered;
}

static void on_drag_data_received(GtkWidget *widget, GdkDragContext *context, gint, gint,
                                  GtkSelectionData *data, guint info, guint, gpointer) {
  // An info of 0 is the one registered for text/uri-list in gui_setup_playlist.
  if (!widget || !context || !data || data->length < 0 || info != 0) return;
  if (data->length == 0) return;
  gui_drop_selection(data);
}

static gboolean on_treeview_button_press(GtkWidget *, GdkEventButton *event, gpointer) {
  if (event && event->type == GDK_2BUTTON_PRESS) {
    // GDK sends the plain presses before the double press, so the tree view has had its chance to
    // select the row by now. Returning FALSE lets its own handling go on.
    gui_stop();
    gui_play();
  }
  return FALSE;
}

void gui_forget_playlist() {
  std::fill(row_valid.begin(), row_valid.end(), 0);
  row_count = 0;
  playlist_empty = true;
  // Gives up this code's own reference; a view that still shows the store holds another.
  if (playlist_store) g_object_unref(playlist_store);
  playlist_store = nullptr;
}

void gui_setup_playlist() {
  gui_forget_playlist();
  GtkTreeView *view = playlist_view();
  if (!view) return;
  playlist_store = gtk_tree_store_new(1, G_TYPE_STRING);
  GtkTreeViewColumn *column =
      gtk_tree_view_column_new_with_attributes("Music file", gui_text_renderer(), "text", 0, nullptr);
  gtk_tree_view_append_column(view, column);
  gtk_tree_view_set_model(view, GTK_TREE_MODEL(playlist_store));
  gtk_tree_view_set_headers_visible(view, FALSE);
  gtk_tree_view_set_fixed_height_mode(view, FALSE);
  static const GtkTargetEntry targets[] = {{const_cast<gchar *>("text/uri-list"), 0, 0}};
  // Only copies are offered: a move would ask the source to delete what was dropped.
  gtk_drag_dest_set(GTK_WIDGET(view), GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(view, "drag_data_received", G_CALLBACK(on_drag_data_received), nullptr);
  g_signal_connect(view, "button_press_event", G_CALLBACK(on_treeview_button_press), nullptr);
  gui_highest_id = 0;
}

// ---- choosers ------------------------------------------------------------------------

void gui_open_chooser() {
  GtkWidget *dialog = gtk_file_chooser_dialog_new(
      "Choose music", GTK_WINDOW(gui_mainwin), GTK_FILE_CHOOSER_ACTION_OPEN, "gtk-cancel",
      GTK_RESPONSE_CANCEL, "gtk-open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList *files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList *f = files; f; f = f->next) {
      const char *path = static_cast<const char *>(f->data);
      gui_chdir_to_file(path);
      gui_add_path(path);
      // The caller owns both the names and the list, so each name is freed here and the nodes
      // after the loop.
      g_free(f->data);
    }
    g_slist_free(files);
  }
  gtk_widget_destroy(dialog);
  GtkTreeView *view = playlist_view();
  if (view) gtk_tree_view_set_fixed_height_mode(view, FALSE);
}

// Opens no output file: it leaves the chosen path and a request flag for the player to pick up.
void gui_wav_chooser() {
  GtkWidget *dialog = gtk_file_chooser_dialog_new(
      "Save song (.wav)", GTK_WINDOW(gui_mainwin), GTK_FILE_CHOOSER_ACTION_SAVE, "gtk-cancel",
      GTK_RESPONSE_CANCEL, "gtk-save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar *path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      gui_chdir_to_file(path);
      gui_wav_request = 1;
      gui_wav_path = path;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
}
