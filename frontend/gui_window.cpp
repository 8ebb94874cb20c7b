// The main window's layout, widget lookup by name, the program image and text checks.
#include "frontend/gui.h"
#include <gdk/gdkkeysyms.h>
#include <cmath>
#include <cstring>

// Registers widget on its toplevel under name (the toplevel holds a reference).
static void hookup(GtkWidget *toplevel, GtkWidget *widget, const char *name) {
  if (toplevel == widget) {
    // The toplevel is stored without a reference, since one to itself would keep it alive for
    // good.
    g_object_set_data(G_OBJECT(toplevel), name, widget);
    return;
  }
  g_object_set_data_full(G_OBJECT(toplevel), name, g_object_ref(widget), g_object_unref);
}

GtkWidget *lookup_widget(GtkWidget *widget, const char *name) {
  GtkWidget *toplevel = widget;
  for (;;) {
    // A menu sits in a popup window of its own, so the search goes on from the widget it is
    // attached to and so reaches the window where the names are registered.
    GtkWidget *parent = GTK_IS_MENU(toplevel) ? gtk_menu_get_attach_widget(GTK_MENU(toplevel))
                                              : toplevel->parent;
    if (!parent) break;
    toplevel = parent;
  }
  GtkWidget *found = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(toplevel), name));
  if (!found) g_warning("Widget not found: %s", name);
  return found;
}

// Returns null once on_mainwin_destroy has cleared gui_mainwin, which makes gui_sensitive harmless
// to call during shutdown.
GtkWidget *gui_widget(const char *name) {
  return gui_mainwin ? lookup_widget(gui_mainwin, name) : nullptr;
}

void gui_sensitive(const char *name, bool on) {
  GtkWidget *w = gui_widget(name);
  if (w) gtk_widget_set_sensitive(w, on);
}

void gui_menu_sensitive(const char *label, bool on) {
  GtkWidget *w = gui_menu_item(label);
  if (w) gtk_widget_set_sensitive(w, on);
}

std::string gui_utf8(const char *text) {
  if (!text) return std::string();
  if (g_utf8_validate(text, -1, nullptr)) return text;
  // Not UTF-8: old tracker and tag texts are ISO-8859-1, every byte one character.
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
    if (*p < 0x80) {
      out += char(*p);
    } else {
      // Splits the byte into a two-byte sequence: 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29
      // = 0xA9.
      out += char(0xC0 | (*p >> 6));
      out += char(0x80 | (*p & 0x3F));
    }
  }
  return out;
}

// The program's picture: a white wave across a blue disc, drawn once.
GdkPixbuf *gui_icon_pixbuf() {
  static GdkPixbuf *icon = nullptr;
  if (icon) return icon;
  // Static because the pixbuf uses this memory directly instead of copying it, and the pixbuf is
  // kept for the whole run.
  static guint8 pixels[128 * 128 * 4];
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 128; x++) {
      guint8 *p = pixels + (y * 128 + x) * 4;
      // The centre lies between pixels 63 and 64, which makes the disc symmetric in a 128-pixel
      // square.
      double dx = x - 63.5, dy = y - 63.5;
      double r = std::sqrt(dx * dx + dy * dy);
      // A sine with a period of 48 pixels and a swing of 30 around row 64: at x = 12 it reaches
      // row 94. Pixels less than 4 rows from it are white.
      double wave = 64 + 30 * std::sin(x * 2 * M_PI / 48.0);
      bool on_wave = std::fabs(y - wave) < 4.0 && r < 58;
      // Outside the disc even the alpha is 0, so the corners are transparent.
      if (r >= 62) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (on_wave) {
        p[0] = p[1] = p[2] = 255;
        p[3] = 255;
      } else {
        p[0] = 0x20;
        // Green rises from 64 at the top to 127 at the bottom, which shades the disc.
        p[1] = guint8(0x40 + y / 2);
        p[2] = 0xE0;
        // The rim between radius 58 and 62 is partly transparent to soften the edge. The wave
        // stops at 58, so it never reaches the rim.
        p[3] = r > 58 ? 160 : 255;
      }
    }
  }
  icon = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 128, 128, 128 * 4,
                                  nullptr, nullptr);
  return icon;
}

static GtkWidget *place(GtkWidget *win, GtkWidget *fixed, GtkWidget *w, const char *name,
                        int x, int y, int width, int height) {
  // Sizes, positions and shows the widget. A null name skips the registration, so lookup_widget
  // will not find it; the WAV and channel buttons are placed that way.
  gtk_widget_set_size_request(w, width, height);
  gtk_fixed_put(GTK_FIXED(fixed), w, x, y);
  gtk_widget_show(w);
  if (name) hookup(win, w, name);
  return w;
}

static GtkWidget *stock_button(const char *stock) {
  return gtk_button_new_from_stock(stock);
}

// Handlers of the window's own widgets.
static void on_mainwin_destroy(GtkWidget *, gpointer) {
  // Cleared first of all so that later lookups by name return null instead of reaching into a
  // destroyed window. The quit flag is left for the main loop to notice.
  gui_mainwin = nullptr;
  gui_quit = 1;
}
// FALSE lets the tree view handle its keys itself.
static gboolean on_treeview1_key_press_event(GtkWidget *, GdkEventKey *, gpointer) { return FALSE; }
static void on_stopbut_clicked(GtkButton *, gpointer) { gui_stop(); }
static void on_playbut_clicked(GtkButton *, gpointer) { gui_play(); }
static void on_ffbut_clicked(GtkButton *, gpointer) { gui_next_song(); }
static void on_rewbut_clicked(GtkButton *, gpointer) { gui_prev_song(); }
static void on_jumpbut_clicked(GtkButton *, gpointer) { gui_jump(); }
static void on_addbut_clicked(GtkButton *, gpointer) { gui_open_chooser(); }
static void on_button2_clicked(GtkButton *, gpointer) { gui_delete_selected(); }
static void on_aboutbut_clicked(GtkButton *, gpointer) {
  GtkWidget *about = create_aboutbox();
  gtk_widget_show(about);
}
static void on_wavbut_clicked(GtkButton *, gpointer) { gui_wav_chooser(); }
static void on_chanbut_clicked(GtkButton *, gpointer) { gui_open_chanview(); }

// Builds and wires the window but neither shows it nor sets gui_mainwin. The caller has to do
// both, and gui_widget finds nothing before gui_mainwin is set.
GtkWidget *create_mainwin() {
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(win, "mainwin");
  gtk_widget_set_size_request(win, 688, 524);
  gtk_window_set_title(GTK_WINDOW(win), "Sondravellumix");
  gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  // Registers the window under its own name too, so lookup_widget can return it like any other
  // widget.
  hookup(win, win, "mainwin");

  GtkAccelGroup *accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(win), accel);

  GtkWidget *hbox1 = gtk_hbox_new(FALSE, 0);
  gtk_widget_show(hbox1);
  gtk_container_add(GTK_CONTAINER(win), hbox1);
  hookup(win, hbox1, "hbox1");

  GtkWidget *scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_show(scrolled);
  // The list takes the spare width, while the fixed panel packed after it keeps its own.
  gtk_box_pack_start(GTK_BOX(hbox1), scrolled, TRUE, TRUE, 0);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  hookup(win, scrolled, "scrolledwindow1");

  GtkWidget *tree = gtk_tree_view_new();
  gtk_widget_show(tree);
  gtk_container_add(GTK_CONTAINER(scrolled), tree);
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(tree), FALSE);
  hookup(win, tree, "treeview1");

  GtkWidget *fixed = gtk_fixed_new();
  gtk_widget_show(fixed);
  gtk_box_pack_start(GTK_BOX(hbox1), fixed, FALSE, TRUE, 0);
  hookup(win, fixed, "fixed1");

  // This size becomes the scope's pixmap size through the configure event.
  GtkWidget *area = place(win, fixed, gtk_drawing_area_new(), "drawingarea1", 8, 8, 352, 152);

  char name[16];
  for (int n = 1; n <= 9; n++) {
    // The buffer can be reused for each name because GObject keeps its own copy of a data key.
    snprintf(name, sizeof(name), "label%d", n);
    GtkWidget *l = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
    // Rows are 24 pixels apart: label1 is at y = 168 and label9 at 360.
    place(win, fixed, l, name, 16, 168 + 24 * (n - 1), 110, 17);
  }
  for (int n = 10; n <= 18; n++) {
    snprintf(name, sizeof(name), "label%d", n);
    GtkWidget *l = gtk_label_new("");
    gtk_misc_set_alignment(GTK_MISC(l), 0, 0.5);
    // A long value is cut with an ellipsis instead of running over its neighbours.
    gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
    // Label n stands beside label n - 9, so label10 is on the row of label1. Code that fills the
    // pairs depends on this numbering.
    place(win, fixed, l, name, 128, 168 + 24 * (n - 10), 240, 17);
  }

  GtkWidget *rewbut = place(win, fixed, stock_button("gtk-media-previous"), "rewbut", 14, 392, 90, 27);
  GtkWidget *stopbut = place(win, fixed, stock_button("gtk-media-stop"), "stopbut", 120, 392, 70, 27);
  GtkWidget *playbut = place(win, fixed, stock_button("gtk-media-play"), "playbut", 200, 392, 70, 27);
  GtkWidget *ffbut = place(win, fixed, stock_button("gtk-media-next"), "ffbut", 288, 392, 70, 27);
  place(win, fixed, gtk_label_new("Song"), "jlabel", 0, 440, 50, 25);

  // Page size 0: the toolkit warns that a spin button with a page size is deprecated.
  GtkObject *adj = gtk_adjustment_new(1, 0, 100, 1, 10, 0);
  GtkWidget *spin = gtk_spin_button_new(GTK_ADJUSTMENT(adj), 1, 0);
  // Refuses anything but digits when typing; the adjustment keeps the number between 0 and 100,
  // starting at 1.
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(spin), TRUE);
  place(win, fixed, spin, "songspin", 48, 440, 50, 25);

  GtkWidget *jumpbut = place(win, fixed, stock_button("gtk-jump-to"), "jumpbut", 104, 435, 90, 35);
  // Return triggers the jump from anywhere in the window, so a number typed into the spin button
  // can be confirmed without the mouse.
  gtk_widget_add_accelerator(jumpbut, "clicked", accel, GDK_Return, GdkModifierType(0),
                             GTK_ACCEL_VISIBLE);
  GtkWidget *wavbut = place(win, fixed, gtk_button_new_with_mnemonic("WAV..."), nullptr, 200, 435, 60, 35);
  GtkWidget *chanbut =
      place(win, fixed, gtk_button_new_with_mnemonic("Channels..."), nullptr, 270, 435, 95, 35);
  GtkWidget *aboutbut = place(win, fixed, stock_button("gtk-about"), "aboutbut", 16, 480, 85, 34);
  GtkWidget *button2 = place(win, fixed, stock_button("gtk-delete"), "button2", 144, 480, 80, 34);
  GtkWidget *addbut = place(win, fixed, stock_button("gtk-open"), "addbut", 272, 480, 90, 34);
  // Found by tests and tools, though the layout gives them no name.
  g_object_set_data(G_OBJECT(win), "qz-wavbut", wavbut);
  g_object_set_data(G_OBJECT(win), "qz-chanbut", chanbut);

  g_signal_connect(win, "destroy", G_CALLBACK(on_mainwin_destroy), nullptr);
  g_signal_connect(tree, "key_press_event", G_CALLBACK(on_treeview1_key_press_event), nullptr);
  // Connected before the window is realized, so the first configure event can create the pixmap
  // that the expose handler copies.
  g_signal_connect(area, "expose_event", G_CALLBACK(gui_expose_scope), nullptr);
  g_signal_connect(area, "configure_event", G_CALLBACK(gui_configure_scope), nullptr);
  g_signal_connect(stopbut, "clicked", G_CALLBACK(on_stopbut_clicked), nullptr);
  g_signal_connect(playbut, "clicked", G_CALLBACK(on_playbut_clicked), nullptr);
  g_signal_connect(ffbut, "clicked", G_CALLBACK(on_ffbut_clicked), nullptr);
  g_signal_connect(rewbut, "clicked", G_CALLBACK(on_rewbut_clicked), nullptr);
  g_signal_connect(jumpbut, "clicked", G_CALLBACK(on_jumpbut_clicked), nullptr);
  g_signal_connect(addbut, "clicked", G_CALLBACK(on_addbut_clicked), nullptr);
  g_signal_connect(button2, "clicked", G_CALLBACK(on_button2_clicked), nullptr);
  g_signal_connect(aboutbut, "clicked", G_CALLBACK(on_aboutbut_clicked), nullptr);
  g_signal_connect(wavbut, "clicked", G_CALLBACK(on_wavbut_clicked), nullptr);
  g_signal_connect(chanbut, "clicked", G_CALLBACK(on_chanbut_clicked), nullptr);
  return win;
}
