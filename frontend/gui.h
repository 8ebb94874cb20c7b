// The GTK front end: main window, playlist view, scope, channel window, about box,
// the main loop and the audio thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <gtk/gtk.h>

// ---- state shared by the GTK thread and the audio thread ----------------------------
extern std::mutex gui_mutex;
extern std::atomic<int32_t> gui_playing;
extern std::atomic<int32_t> gui_advance;
extern std::atomic<int32_t> gui_thread_run;
extern std::atomic<int32_t> gui_quit;
extern std::atomic<int32_t> gui_redraw;
extern std::atomic<int32_t> gui_rate;

// ---- GTK-thread state ---------------------------------------------------------------
extern int32_t gui_info_countdown;
extern int32_t gui_current_id;
extern int32_t gui_highest_id;
extern int32_t gui_song;
extern int32_t gui_wav_request;
extern std::string gui_wav_path;
extern int32_t gui_wav_indicator;
extern std::string gui_display_name;

extern GtkWidget *gui_mainwin;

// ---- start-up, main loop, shut-down -----------------------------------------------
// Everything main does before its loop: core, toolkit, sound, window, thread, arguments.
void gui_startup(int *argc, char ***argv);
// One turn of the main loop.
void gui_loop_turn();
// Turns until the main window is gone.
void gui_run();
// After the loop: finishes a recording, ends the audio thread, empties the playlist.
void gui_shutdown();
// startup, run, shutdown; the program's exit status.
int gui_main(int argc, char **argv);

// ---- window ------------------------------------------------------------------------
GtkWidget *create_mainwin();
// A widget registered on the toplevel of any widget of that window, by name.
GtkWidget *lookup_widget(GtkWidget *widget, const char *name);
GtkWidget *gui_widget(const char *name);  // on the main window
GtkWidget *gui_menu_item(const char *label);  // status-icon menu item
// Makes the named main-window widget, or the status-icon menu item, (in)sensitive when it exists.
void gui_sensitive(const char *name, bool on);
void gui_menu_sensitive(const char *label, bool on);
GdkPixbuf *gui_icon_pixbuf();            // the program's 128 x 128 image (owned)
// Valid UTF-8 for a widget: valid UTF-8 as it is, any other text read as ISO-8859-1.
std::string gui_utf8(const char *text);

// ---- transport ---------------------------------------------------------------------
void gui_play();
void gui_stop();
// Stop for a caller that already holds gui_mutex.
void gui_stop_locked();
void gui_next_song();
void gui_prev_song();
void gui_jump();
void gui_next_file();
void gui_refresh();
void gui_fill_audio(uint32_t frames, int16_t *buffer);
void gui_apply_frame_rate(int32_t rate);

// ---- playlist view -----------------------------------------------------------------
void gui_setup_playlist();
// Drops every row position (the view is gone).
void gui_forget_playlist();
// The core's hooks (the core's gui_add_row, gui_remove_row and gui_set_frame_rate
// forward to these).
void gui_view_add_row(int32_t id, int32_t parent_id);
void gui_view_remove_row(int32_t id);
// First selected row in id order, or -1.
int32_t gui_selected_id();
void gui_select_id(int32_t id);    // expands to the row first
void gui_unselect_id(int32_t id);
bool gui_has_row(int32_t id);
// Text and parent id of a row (-1 for a top-level row); false when there is none.
bool gui_row_info(int32_t id, std::string *text, int32_t *parent);
void gui_delete_selected();
void gui_chdir_to_file(const char *path);
// Adds a file under gui_mutex with its display name; the core's result.
int32_t gui_add_path(const char *path);
// Adds the files named on the command line (argv[1] on); each one that cannot be read or
// that nothing takes gets one line on standard error naming it.
void gui_add_arguments(int argc, char **argv);
// Adds every file:// URI of a text/uri-list selection; the number of files offered.
int gui_drop_selection(GtkSelectionData *data);
void gui_open_chooser();
void gui_wav_chooser();

// ---- scope ------------------------------------------------------------------------
void gui_draw_scope();
GdkPixmap *gui_scope_pixmap();
gboolean gui_configure_scope(GtkWidget *widget, GdkEventConfigure *event, gpointer data);
gboolean gui_expose_scope(GtkWidget *widget, GdkEventExpose *event, gpointer data);

// ---- channel window and about box ---------------------------------------------------
GtkWidget *create_chanview(int width, int height);
GtkWidget *gui_open_chanview();     // with the remembered size
void gui_chanview_size(int *width, int *height);
void on_channel_toggled(GtkCellRendererToggle *cell, gchar *path, gpointer store);
GtkWidget *create_aboutbox();
GtkCellRenderer *gui_text_renderer();   // shared by the playlist and the channel window
