// Start-up, the hand-made main loop, the audio thread, the fill callback and the
// transport commands.
#include "frontend/gui.h"
#include "frontend/audio/oss.h"
#include "frontend/audio/wav.h"
#include "core/qz.h"
#include "core/engine.h"
#include "core/list.h"
#include <clocale>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

// Runs the player on two threads. The audio thread pumps the sound device, whose callback renders
// under gui_mutex and raises flags; the GTK thread polls those flags in its own loop, redraws,
// refreshes the labels and moves on to the next row. Calls into the engine are made with gui_mutex
// held, while the atomics are read without it. Start-up must finish before the loop runs, and
// shut-down joins the audio thread before it takes the rest apart.
std::mutex gui_mutex;
std::atomic<int32_t> gui_playing{0};
std::atomic<int32_t> gui_advance{0};
std::atomic<int32_t> gui_thread_run{0};
std::atomic<int32_t> gui_quit{0};
std::atomic<int32_t> gui_redraw{0};
std::atomic<int32_t> gui_rate{60};

int32_t gui_info_countdown = 0;
int32_t gui_current_id = -1;
int32_t gui_highest_id = 0;
int32_t gui_song = 0;
int32_t gui_wav_request = 0;
std::string gui_wav_path;
int32_t gui_wav_indicator = 0;

GtkWidget *gui_mainwin = nullptr;

static std::thread gui_audio;
static GtkStatusIcon *gui_status_icon = nullptr;
static GtkWidget *gui_menu = nullptr;
// The pointers are borrowed from the menu, so the map is emptied whenever the menu is rebuilt or
// destroyed.
static std::map<std::string, GtkWidget *> gui_menu_items;

GtkWidget *gui_menu_item(const char *label) {
  auto it = gui_menu_items.find(label);
  return it == gui_menu_items.end() ? nullptr : it->second;
}

// ---- the audio side ----------------------------------------------------------------

void gui_fill_audio(uint32_t frames, int16_t *buffer) {
  {
    std::lock_guard<std::mutex> lock(gui_mutex);
    // This runs on the audio thread, so the end of a tune is only flagged; the main loop does the
    // stopping and the GTK work.
    if (qz_render(buffer, frames) == 1) gui_advance = 1;
  }
  gui_redraw = 1;
}

// Polls about 60 times a second. A cleared run flag is noticed after the current pump and sleep,
// so joining the thread takes only a short while.
static void gui_audio_thread() {
  while (gui_thread_run.load(std::memory_order_relaxed)) {
    if (gui_playing.load(std::memory_order_relaxed)) oss_pump();
    usleep(16666);
  }
}

// The core calls this when a prepared row changes the rate; engine_frames() follows it.
void gui_apply_frame_rate(int32_t rate) {
  if (rate <= 0) return;
  gui_rate = rate;
  oss_set_frames(engine_frames());
}

// ---- transport ---------------------------------------------------------------------

static void set_spin_value(int value) {
  GtkWidget *spin = gui_widget("songspin");
  if (spin) gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), value);
}

// Starts the selected row; does nothing while something plays or when no row is selected.
void gui_play() {
  if (gui_playing) return;
  int32_t id = gui_selected_id();
  if (id < 0) return;
  // A container is not played itself: the selection moves to the row after it, so container 3
  // starts row 4. The check against the highest id keeps the step from running past the last row.
  if (list_is_container(id) && id != gui_highest_id) {
    gui_unselect_id(id);
    id++;
    gui_select_id(id);
  }
  wav_close();
  int32_t min = 0, max = 0;
  {
    // Loading, opening the recording and choosing the song share one lock, so no render can fall
    // between them and the recording begins with the tune.
    std::lock_guard<std::mutex> lock(gui_mutex);
    qz_unload();
    qz_load_and_start(id);
    if (gui_wav_request) wav_set_path(gui_wav_path.c_str());
    wav_set_logging(gui_wav_request);
    wav_start();
    gui_song = qz_ask_engine(COMMAND_GET_MIN);
    // Replaces the restart the load queued: the first render jumps to the first song.
    qz_set_command(COMMAND_JUMP, gui_song);
    min = qz_ask_engine(COMMAND_GET_MIN);
    max = qz_ask_engine(COMMAND_GET_MAX);
  }
  // Songs count from the engine's minimum, while the spin button shows them plus one: 0 to 11
  // appears as 1 to 12. A maximum below the minimum is treated as a single song.
  if (max < min) max = min;
  GtkWidget *spin = gui_widget("songspin");
  if (spin) gtk_spin_button_set_range(GTK_SPIN_BUTTON(spin), min + 1, max + 1);
  // The mark shows only a recording that really is open.
  gui_wav_indicator = wav_is_recording();
  gui_sensitive("playbut", false);
  gui_menu_sensitive("Play", false);
  gui_sensitive("stopbut", true);
  gui_menu_sensitive("Stop", true);
  gui_current_id = id;
  // A leftover end-of-tune flag must be cleared before playing is set; the other way round, an end
  // reported by the first render could be lost.
  gui_advance = 0;
  gui_playing = 1;
  // The next loop turn that finds a redraw request counts this down to 0 and fills in the labels.
  gui_info_countdown = 1;
}

// Stops playback; have_lock tells that the caller already holds gui_mutex.
static void stop_playback(bool have_lock) {
  if (!gui_playing) return;
  // Cleared first, so the audio thread starts no further pump while the recording is closed and
  // the engine unloaded.
  gui_playing = 0;
  wav_close();
  wav_set_logging(0);
  // A recording request lasts for one playback; the next gui_play records only if it is set again.
  gui_wav_request = 0;
  gui_wav_indicator = 0;
  if (have_lock) {
    qz_unload();
  } else {
    std::lock_guard<std::mutex> lock(gui_mutex);
    qz_unload();
  }
  gui_sensitive("playbut", true);
  gui_menu_sensitive("Play", true);
  gui_sensitive("stopbut", false);
  gui_menu_sensitive("Stop", false);
  gui_sensitive("songspin", false);
  gui_sensitive("jumpbut", false);
  set_spin_value(1);
  gui_current_id = -1;
}

void gui_stop() { stop_playback(false); }
// For the playlist's adder, which holds gui_mutex already.
void gui_stop_locked() { stop_playback(true); }

// Steps only when the engine reports a song in that direction, so gui_song stays put at either
// end. The command is carried out by a later render, and the labels wait for the fourth redraw
// turn.
static void song_step(int32_t ask, int32_t command, int32_t delta) {
  std::lock_guard<std::mutex> lock(gui_mutex);
  if (qz_ask_engine(ask)) {
    qz_set_command(command, 0);
    gui_song += delta;
    gui_info_countdown = 4;
  }
}

void gui_next_song() { song_step(COMMAND_HAS_NEXT, COMMAND_NEXT, 1); }
void gui_prev_song() { song_step(COMMAND_HAS_PREV, COMMAND_PREV, -1); }

void gui_jump() {
  GtkWidget *spin = gui_widget("songspin");
  if (!spin) return;
  // Takes over a number that was typed but not yet confirmed, which would otherwise be missed by
  // the read below.
  gtk_spin_button_update(GTK_SPIN_BUTTON(spin));
  // The button counts from one and the engine from zero, so an entry of 5 jumps to song 4.
  gui_song = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)) - 1;
  {
    std::lock_guard<std::mutex> lock(gui_mutex);
    qz_set_command(COMMAND_JUMP, gui_song);
  }
  gui_info_countdown = 1;
}

void gui_next_file() {
  // The row has to be remembered before gui_stop, which sets gui_current_id back to -1. On the
  // last row nothing happens and playback goes on.
  int32_t ref = gui_current_id != -1 ? gui_current_id : gui_selected_id();
  if (ref < 0 || ref >= gui_highest_id) return;
  gui_stop();
  int32_t sel = gui_selected_id();
  if (sel >= 0) gui_unselect_id(sel);
  gui_select_id(ref + 1);
  gui_play();
}

void gui_refresh() {
  engine_info info;
  int32_t has_next, has_prev;
  {
    // Everything needed is copied out under the lock and the widgets are updated after it, so slow
    // GTK work does not hold up the audio thread.
    std::lock_guard<std::mutex> lock(gui_mutex);
    qz_get_info(&info);
    has_next = qz_ask_engine(COMMAND_HAS_NEXT);
    has_prev = qz_ask_engine(COMMAND_HAS_PREV);
  }
  char name[16];
  // Captions go to label1 to label9 and values to label10 to label18: k = 0 fills label1 and
  // label10. A row with an empty value blanks its caption too.
  for (int k = 0; k < 9; k++) {
    info.label[k][255] = 0;
    info.value[k][255] = 0;
    bool shown = info.value[k][0] != 0;
    snprintf(name, sizeof(name), "label%d", k + 1);
    GtkWidget *l = gui_widget(name);
    if (l) gtk_label_set_text(GTK_LABEL(l), shown ? gui_utf8(info.label[k]).c_str() : " ");
    snprintf(name, sizeof(name), "label%d", k + 10);
    l = gui_widget(name);
    if (l) gtk_label_set_text(GTK_LABEL(l), shown ? gui_utf8(info.value[k]).c_str() : " ");
  }
  gui_info_countdown = 0;
  gui_sensitive("ffbut", has_next);
  gui_menu_sensitive("Next", has_next);
  gui_sensitive("rewbut", has_prev);
  gui_menu_sensitive("Previous", has_prev);
  bool songs = has_next || has_prev;
  gui_sensitive("songspin", songs);
  gui_sensitive("jumpbut", songs);
  set_spin_value(songs ? gui_song + 1 : 1);
}

// ---- start-up and the main loop ---------------------------------------------------

static void on_menu_play(GtkMenuItem *, gpointer) { gui_play(); }
static void on_menu_stop(GtkMenuItem *, gpointer) { gui_stop(); }
static void on_menu_prev(GtkMenuItem *, gpointer) { gui_prev_song(); }
static void on_menu_next(GtkMenuItem *, gpointer) { gui_next_song(); }
static void on_menu_next_file(GtkMenuItem *, gpointer) { gui_next_file(); }

static void on_status_activate(GtkStatusIcon *, gpointer) {
  if (!gui_mainwin) return;
  gtk_widget_show(gui_mainwin);
  gtk_window_deiconify(GTK_WINDOW(gui_mainwin));
}

static void on_status_popup(GtkStatusIcon *icon, guint button, guint time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

static void build_menu() {
  gui_menu = gtk_menu_new();
  // Takes a real reference in place of the floating one; gui_shutdown releases it after destroying
  // the menu.
  g_object_ref_sink(gui_menu);
  // The labels are also the lookup keys for gui_menu_item and gui_menu_sensitive, so a changed
  // label must be changed in those calls as well.
  static const struct { const char *label; GCallback cb; } items[] = {
    {"Play", G_CALLBACK(on_menu_play)},
    {"Stop", G_CALLBACK(on_menu_stop)},
    {"Previous", G_CALLBACK(on_menu_prev)},
    {"Next", G_CALLBACK(on_menu_next)},
    {"Next File", G_CALLBACK(on_menu_next_file)},
  };
  gui_menu_items.clear();
  for (const auto &it : items) {
    GtkWidget *mi = gtk_menu_item_new_with_label(it.label);
    g_signal_connect(mi, "activate", it.cb, nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(gui_menu), mi);
    gtk_widget_show(mi);
    gui_menu_items[it.label] = mi;
  }
}

// Can run again after gui_shutdown: GTK is initialised once per process, and the rest of the state
// is set afresh.
void gui_startup(int *argc, char ***argv) {
  static bool toolkit_ready = false;
  qz_init();
  if (!toolkit_ready) {
    gtk_init(argc, argv);
    toolkit_ready = true;
  }
  // Engines that read or print decimals must not follow the user's locale.
  setlocale(LC_NUMERIC, "C");
  static const qz_gui_hooks hooks = {gui_view_add_row, gui_view_remove_row, gui_apply_frame_rate};
  qz_set_gui_hooks(&hooks);

  oss_open(int(QZ_RATE));
  oss_set_callback(gui_fill_audio);
  // One sixtieth of a second per buffer, 735 frames at 44100, matching the rate of 60 set below
  // until a loaded row changes it.
  oss_set_frames(QZ_RATE / 60);
  gui_rate = 60;

  gui_mainwin = create_mainwin();
  GdkPixbuf *icon = gui_icon_pixbuf();
  gtk_window_set_icon(GTK_WINDOW(gui_mainwin), icon);
  gui_status_icon = gtk_status_icon_new_from_pixbuf(icon);
  gtk_status_icon_set_tooltip(gui_status_icon, "Sondravellumix");

  build_menu();
  g_signal_connect(gui_status_icon, "activate", G_CALLBACK(on_status_activate), nullptr);
  g_signal_connect(gui_status_icon, "popup-menu", G_CALLBACK(on_status_popup), gui_menu);

  qz_vgm_loop = 1;
  qz_normalize = 0;
  gui_playing = 0;
  gui_highest_id = 0;
  gui_current_id = -1;
  gui_song = 0;
  gui_wav_request = 0;
  gui_wav_indicator = 0;
  gui_wav_path.clear();

  gui_setup_playlist();
  char name[16];
  for (int n = 1; n <= 18; n++) {
    snprintf(name, sizeof(name), "label%d", n);
    // No null check here, so the main window must have all of label1 to label18 registered.
    gtk_label_set_text(GTK_LABEL(gui_widget(name)), " ");
  }
  gui_info_countdown = 0;

  for (const char *w : {"playbut", "stopbut", "ffbut", "rewbut", "songspin", "jumpbut", "button2"})
    gui_sensitive(w, false);
  for (const char *m : {"Next", "Previous", "Play", "Stop"}) gui_menu_sensitive(m, false);

  gtk_widget_show(gui_mainwin);
  // Set before the thread is created; otherwise its loop could see 0 and end at once.
  gui_thread_run = 1;
  gui_advance = 0;
  gui_redraw = 0;
  gui_audio = std::thread(gui_audio_thread);

  // Comes last because added rows go to the playlist view, which must be set up by then. gtk_init
  // has already taken its own options out of the arguments.
  if (argc && argv) gui_add_arguments(*argc, *argv);
  gui_quit = 0;
}

void gui_loop_turn() {
  gtk_main_iteration_do(FALSE);
  // Reads and clears the flag in one step, so a request raised meanwhile is kept for the next
  // turn. Several buffers rendered between two turns count as one redraw, and as one step of the
  // countdown.
  if (gui_redraw.exchange(0)) {
    if (gui_mainwin) {
      gui_draw_scope();
      GtkWidget *area = gui_widget("drawingarea1");
      if (area && area->window) gtk_widget_queue_draw(area);
    }
    if (gui_info_countdown && --gui_info_countdown == 0 && gui_mainwin) gui_refresh();
  } else {
    // GTK is polled without blocking, so this pause of about 8 ms keeps an idle loop from using a
    // whole processor.
    usleep(8333);
  }
  if (gui_advance && gui_mainwin) {
    int32_t id = gui_current_id;
    gui_stop();
    // Cleared after the stop, so an end flagged by a render just before the unload is dropped too.
    // The row id was saved earlier because the stop resets it.
    gui_advance = 0;
    // After the last row playback just ends; with 7 as the highest id, row 6 leads to 7 and row 7
    // to nothing.
    if (id > 0 && id < gui_highest_id) {
      int32_t sel = gui_selected_id();
      if (sel >= 0) gui_unselect_id(sel);
      gui_select_id(id + 1);
      gui_play();
    }
  }
}

void gui_run() {
  while (!gui_quit) gui_loop_turn();
}

void gui_shutdown() {
  gui_thread_run = 0;
  // From here on nothing renders, so the rows can be removed without gui_mutex. The caller must
  // not hold that mutex, or a render waiting for it would never let the join return.
  if (gui_audio.joinable()) gui_audio.join();
  gui_playing = 0;
  // A recording still open is finished with its sizes.
  wav_close();
  wav_set_logging(0);
  {
    std::lock_guard<std::mutex> lock(gui_mutex);
    qz_unload();
  }
  // Detached before the rows are removed, so the core does not call into a view that is being
  // taken down.
  qz_set_gui_hooks(nullptr);
  for (int32_t id = 1; id <= list_last_id(); id++) list_remove(id);
  if (gui_mainwin) gtk_widget_destroy(gui_mainwin);
  gui_mainwin = nullptr;
  if (gui_status_icon) g_object_unref(gui_status_icon);
  gui_status_icon = nullptr;
  if (gui_menu) {
    gtk_widget_destroy(gui_menu);
    g_object_unref(gui_menu);
  }
  gui_menu = nullptr;
  gui_menu_items.clear();
  gui_forget_playlist();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

int gui_main(int argc, char **argv) {
  gui_startup(&argc, &argv);
  gui_run();
  gui_shutdown();
  return 0;
}
