// The channel window (the 120 mute switches) and the about box.
#include "frontend/gui.h"
#include <gdk/gdkkeysyms.h>
#include "core/channels.h"
#include <cstdlib>
#include <libintl.h>

// Builds the channel window and the about box, both on the GTK thread. The channel window lists
// one row per channel. A click on a switch flips that channel's flag in the core, then rewrites
// the row from the flag. The window's last on-screen size travels from the configure handler
// through data kept on the widget to the destroy handler, which stores it here for the next
// opening. The about box is a fixed layout that keeps no state.
static int chan_width = 300, chan_height = 450;

void gui_chanview_size(int *width, int *height) {
  if (width) *width = chan_width;
  if (height) *height = chan_height;
}

// The size the window last had on screen. By the time "destroy" runs the window is
// already unmapped, and GTK would answer its default size instead of the user's.
static gboolean on_chanview_configure(GtkWidget *widget, GdkEventConfigure *event, gpointer) {
  if (event->width > 0 && event->height > 0) {
    // The size is packed into the pointer itself, so nothing is allocated or has to be freed with
    // the window.
    g_object_set_data(G_OBJECT(widget), "qz-width", GINT_TO_POINTER(event->width));
    g_object_set_data(G_OBJECT(widget), "qz-height", GINT_TO_POINTER(event->height));
  }
  // FALSE lets GTK's own configure handling run afterwards; TRUE would stop it and the window
  // would not follow its new size.
  return FALSE;
}

static void on_chanview_destroy(GtkWidget *widget, gpointer) {
  // Data that was never set reads back as null, hence 0, so a window destroyed before its first
  // configure event falls through to gtk_window_get_size.
  int w = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "qz-width"));
  int h = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "qz-height"));
  if (w <= 0 || h <= 0) gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
  if (w > 0 && h > 0) {
    chan_width = w;
    chan_height = h;
  }
}

// Rewrites one row from the core's current state. The row's position is the channel index, so
// index 5 becomes the top-level path "5"; an index without a row changes nothing.
static void set_channel_row(GtkTreeStore *store, int index) {
  GtkTreeIter iter;
  GtkTreePath *path = gtk_tree_path_new_from_indices(index, -1);
  bool have = gtk_tree_model_get_iter(GTK_TREE_MODEL(store), &iter, path);
  gtk_tree_path_free(path);
  if (!have) return;
  // The store copies the string, so the temporary from gui_utf8 need only last for this call. The
  // column and value pairs must end with -1.
  gtk_tree_store_set(store, &iter, 0, gui_utf8(channel_get_name(index)).c_str(), 1,
                     channel_on(index) ? TRUE : FALSE, -1);
}

// The path arrives as text, "17" for the eighteenth row, and must parse to an index within the
// table before it is used. Text without leading digits leaves end at path and is ignored.
void on_channel_toggled(GtkCellRendererToggle *, gchar *path, gpointer store) {
  if (!path) return;
  char *end = nullptr;
  long index = strtol(path, &end, 10);
  if (end == path || index < 0 || index >= CHANNEL_COUNT) return;
  // The flip maps 1 to 0 and 0 to 1. It is a separate load and store rather than one atomic step,
  // so it relies on no other thread writing the same switch in between.
  channel_enable[index].store(1 - channel_enable[index].load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
  set_channel_row(GTK_TREE_STORE(store), int(index));
}

// Returns the window built but still hidden; the caller shows it. Widgets are stored on the window
// under their names, the way lookup_widget finds them.
GtkWidget *create_chanview(int width, int height) {
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, "chanview");
  g_object_set_data(G_OBJECT(win), "chanview", win);
  gtk_window_set_title(GTK_WINDOW(win), dgettext("zeviver", "Sondravellumix: channels"));
  gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  gtk_window_set_resizable(GTK_WINDOW(win), TRUE);

  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_show(scrolled);
  gtk_container_add(GTK_CONTAINER(win), scrolled);
  // With no horizontal scrolling the window asks for at least the width of its columns; only the
  // long list of rows scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  // The extra reference belongs to the window's data and is dropped with it, so the name never
  // points at a freed widget.
  g_object_set_data_full(G_OBJECT(win), "scrolledwindow1", g_object_ref(scrolled), g_object_unref);

  GtkWidget *tree = gtk_tree_view_new();
  gtk_widget_show(tree);
  gtk_container_add(GTK_CONTAINER(scrolled), tree);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree), FALSE);
  gtk_tree_view_set_enable_search(GTK_TREE_VIEW(tree), FALSE);
  g_object_set_data_full(G_OBJECT(win), "chantreeview", g_object_ref(tree), g_object_unref);

  g_signal_connect(win, "destroy", G_CALLBACK(on_chanview_destroy), nullptr);
  g_signal_connect(win, "configure_event", G_CALLBACK(on_chanview_configure), nullptr);

  GtkTreeStore *store = gtk_tree_store_new(2, G_TYPE_STRING, G_TYPE_BOOLEAN);
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(tree), FALSE);
  gtk_tree_view_set_model(GTK_TREE_VIEW(tree), GTK_TREE_MODEL(store));
  g_object_unref(store);   // the view holds it

  GtkCellRenderer *toggle = gtk_cell_renderer_toggle_new();
  // The store is passed without a reference of its own. The view keeps it alive, and the renderer
  // that sends this signal belongs to the same view.
  g_signal_connect(toggle, "toggled", G_CALLBACK(on_channel_toggled), store);
  // The switch is drawn from column 1 of the store. A toggle renderer does not change its own
  // state on a click, so without the store update in the handler the mark would stay as it was.
  GtkTreeViewColumn *status = gtk_tree_view_column_new_with_attributes("Status", toggle, "active", 1, nullptr);
  GtkTreeViewColumn *channel =
      gtk_tree_view_column_new_with_attributes("Channel", gui_text_renderer(), "text", 0, nullptr);
  gtk_tree_view_append_column(GTK_TREE_VIEW(tree), channel);
  gtk_tree_view_append_column(GTK_TREE_VIEW(tree), status);

  // Rows are appended in index order at top level, so row position equals channel index.
  // on_channel_toggled and set_channel_row both depend on that; sorting or grouping the rows would
  // switch the wrong channels.
  for (int i = 0; i < CHANNEL_COUNT; i++) {
    GtkTreeIter iter;
    gtk_tree_store_append(store, &iter, nullptr);
    gtk_tree_store_set(store, &iter, 0, gui_utf8(channel_get_name(i)).c_str(), 1,
                       channel_on(i) ? TRUE : FALSE, -1);
  }
  return win;
}

GtkWidget *gui_open_chanview() {
  GtkWidget *win = create_chanview(chan_width, chan_height);
  gtk_widget_show(win);
  return win;
}

// ---- about box ------------------------------------------------------------------------

static void on_aboutbox_destroy(GtkWidget *, gpointer) {}
static void on_about_ok(GtkButton *, gpointer box) { gtk_widget_destroy(GTK_WIDGET(box)); }

// Builds a new box on each call and returns it hidden. Closing it destroys it, so the caller must
// not keep the pointer afterwards.
GtkWidget *create_aboutbox() {
  GtkWidget *box = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(box, "aboutbox");
  g_object_set_data(G_OBJECT(box), "aboutbox", box);
  // Since the window cannot be resized, this request is its actual size, and the fixed coordinates
  // below are chosen against it.
  gtk_widget_set_size_request(box, 660, 240);
  gtk_window_set_title(GTK_WINDOW(box), "About Sondravellumix...");
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_modal(GTK_WINDOW(box), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(box), FALSE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
  // Centring on the parent and being destroyed with it both work through this link; without a main
  // window the box simply stands alone.
  if (gui_mainwin) gtk_window_set_transient_for(GTK_WINDOW(box), GTK_WINDOW(gui_mainwin));
  gtk_window_set_icon(GTK_WINDOW(box), gui_icon_pixbuf());

  GtkWidget *fixed = gtk_fixed_new();
  gtk_widget_show(fixed);
  gtk_container_add(GTK_CONTAINER(box), fixed);
  g_object_set_data_full(G_OBJECT(box), "fixed1", g_object_ref(fixed), g_object_unref);

  GtkWidget *ok = gtk_button_new_from_stock("gtk-ok");
  gtk_widget_set_size_request(ok, 80, 40);
  // The button spans 560 to 640 across and 176 to 216 down, leaving 20 pixels to the right edge
  // and 24 below.
  gtk_fixed_put(GTK_FIXED(fixed), ok, 560, 176);
  gtk_widget_show(ok);
  // The flag must be set before the button is made the window's default, because GTK accepts only
  // a widget that can be one.
  GTK_WIDGET_SET_FLAGS(ok, GTK_CAN_DEFAULT);
  gtk_window_set_default(GTK_WINDOW(box), ok);
  g_object_set_data_full(G_OBJECT(box), "button1", g_object_ref(ok), g_object_unref);
  GtkAccelGroup *accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(box), accel);
  // Return presses the button through the window's accelerators, whichever widget has the focus.
  gtk_widget_add_accelerator(ok, "clicked", accel, GDK_Return, GdkModifierType(0), GTK_ACCEL_VISIBLE);

  GtkWidget *title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title), "<b>Sondravellumix</b> 0.1");
  gtk_misc_set_alignment(GTK_MISC(title), 0, 0);
  gtk_widget_set_size_request(title, 230, 50);
  gtk_fixed_put(GTK_FIXED(fixed), title, 24, 24);
  gtk_widget_show(title);
  g_object_set_data_full(G_OBJECT(box), "abouttxt1", g_object_ref(title), g_object_unref);

  GtkWidget *thanks = gtk_label_new(nullptr);
  // The text is Pango markup, so a literal ampersand or angle bracket added here must be escaped.
  gtk_label_set_markup(GTK_LABEL(thanks),
                       "A player for the music of game consoles, arcade boards and home computers,\n"
                       "made by emulating their sound chips and processors sample by sample.\n\n"
                       "<i>Thanks to everyone who documented these machines\n"
                       "and kept their music alive.</i>");
  gtk_misc_set_alignment(GTK_MISC(thanks), 0, 0);
  gtk_widget_set_size_request(thanks, 600, 150);
  gtk_fixed_put(GTK_FIXED(fixed), thanks, 8, 80);
  gtk_widget_show(thanks);
  g_object_set_data_full(G_OBJECT(box), "label2", g_object_ref(thanks), g_object_unref);

  g_signal_connect(ok, "clicked", G_CALLBACK(on_about_ok), box);
  g_signal_connect(box, "destroy", G_CALLBACK(on_aboutbox_destroy), nullptr);
  return box;
}
