// The main window's layout and start-up state, the scope, the playlist's drops, the
// channel window and the about box, in process under a display.
#include "player/gui_harness.h"
#include "core/channels.h"
#include <cstring>

using guitest::sensitive;
using guitest::menu_sensitive;
using guitest::spin;
using guitest::spin_until;

namespace {

// The empty subclass only brings the fixture into this unnamed namespace under a short name; all
// its behaviour comes from guitest::Window.
class Window : public guitest::Window {};

// Finds a widget that was attached to the main window as object data. An unknown key gives null,
// and the cast is unchecked, so a key must hold a widget pointer.
GtkWidget *named(const char *key) {
  return static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(gui_mainwin), key));
}

TEST_F(Window, LayoutFollowsTheWidgetTable) {
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gui_mainwin)), "Sondravellumix");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(gui_mainwin)));
  EXPECT_EQ(gui_mainwin->allocation.width, 688);
  EXPECT_EQ(gui_mainwin->allocation.height, 524);
  GtkWidget *fixed = gui_widget("fixed1");
  ASSERT_TRUE(fixed);
  // Positions count from the corner of fixed1, and a null stock marks a widget that is not checked
  // as a stock button. Names starting with "qz-" are looked up through named(), the rest through
  // gui_widget().
  struct { const char *name; int x, y, w, h; const char *stock; } table[] = {
    {"drawingarea1", 8, 8, 352, 152, nullptr},
    {"label1", 16, 168, 110, 17, nullptr},
    {"label9", 16, 360, 110, 17, nullptr},
    {"label10", 128, 168, 240, 17, nullptr},
    {"label18", 128, 360, 240, 17, nullptr},
    {"rewbut", 14, 392, 90, 27, "gtk-media-previous"},
    {"stopbut", 120, 392, 70, 27, "gtk-media-stop"},
    {"playbut", 200, 392, 70, 27, "gtk-media-play"},
    {"ffbut", 288, 392, 70, 27, "gtk-media-next"},
    {"jlabel", 0, 440, 50, 25, nullptr},
    {"songspin", 48, 440, 50, 25, nullptr},
    {"jumpbut", 104, 435, 90, 35, "gtk-jump-to"},
    {"qz-wavbut", 200, 435, 60, 35, nullptr},
    {"qz-chanbut", 270, 435, 95, 35, nullptr},
    {"aboutbut", 16, 480, 85, 34, "gtk-about"},
    {"button2", 144, 480, 80, 34, "gtk-delete"},
    {"addbut", 272, 480, 90, 34, "gtk-open"},
  };
  for (auto &t : table) {
    GtkWidget *w = strncmp(t.name, "qz-", 3) == 0 ? named(t.name) : gui_widget(t.name);
    ASSERT_TRUE(w) << t.name;
    // An allocation is relative to the enclosing GDK window, not to the container, so the
    // container's own origin is taken off. If fixed1 began at y = 25, jumpbut at 460 would give
    // the 435 of the table.
    EXPECT_EQ(w->allocation.x - fixed->allocation.x, t.x) << t.name;
    EXPECT_EQ(w->allocation.y - fixed->allocation.y, t.y) << t.name;
    EXPECT_EQ(w->allocation.width, t.w) << t.name;
    EXPECT_EQ(w->allocation.height, t.h) << t.name;
    if (t.stock) {
      // For a stock button the label is the stock id, not the text on screen, so the comparison
      // does not depend on the language. The use-stock flag shows that the id is not displayed
      // literally.
      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w)), t.stock) << t.name;
      EXPECT_TRUE(gtk_button_get_use_stock(GTK_BUTTON(w))) << t.name;
    }
  }
  // Both widgets are in the table above, whose ASSERT ends the test when one is missing, so they
  // can be used here without another check.
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named("qz-wavbut"))), "WAV...");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(named("qz-chanbut"))), "Channels...");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("jlabel"))), "Song");
  GtkAdjustment *adj = gtk_spin_button_get_adjustment(GTK_SPIN_BUTTON(gui_widget("songspin")));
  EXPECT_EQ(adj->value, 1);
  EXPECT_EQ(adj->lower, 0);
  EXPECT_EQ(adj->upper, 100);
  EXPECT_EQ(adj->page_increment, 10);
  EXPECT_FALSE(gtk_tree_view_get_headers_visible(GTK_TREE_VIEW(gui_widget("treeview1"))));
  GtkTreeViewColumn *col = gtk_tree_view_get_column(GTK_TREE_VIEW(gui_widget("treeview1")), 0);
  ASSERT_TRUE(col);
  EXPECT_STREQ(gtk_tree_view_column_get_title(col), "Music file");
}

TEST_F(Window, StartUpSensitivityAndBlankLabels) {
  for (const char *w : {"playbut", "stopbut", "ffbut", "rewbut", "songspin", "jumpbut", "button2"})
    EXPECT_FALSE(sensitive(w)) << w;
  for (const char *w : {"addbut", "aboutbut"}) EXPECT_TRUE(sensitive(w)) << w;
  for (const char *m : {"Play", "Stop", "Previous", "Next"}) EXPECT_FALSE(menu_sensitive(m)) << m;
  EXPECT_TRUE(menu_sensitive("Next File"));
  // A blank label holds one space, not an empty string, and all eighteen labels must exist under
  // consecutive names.
  for (int n = 1; n <= 18; n++) {
    std::string name = "label" + std::to_string(n);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget(name.c_str()))), " ") << name;
  }
  // The first added file makes Play and Delete sensitive, and is selected.
  gui_add_path(guitest::tone_file(dir, "a.tone", 440, 500, 1).c_str());
  EXPECT_TRUE(sensitive("playbut"));
  EXPECT_TRUE(menu_sensitive("Play"));
  EXPECT_TRUE(sensitive("button2"));
  // Expecting id 1 relies on each test starting with a fresh list. The deletion below acts on this
  // selection and is then checked through the same id.
  EXPECT_EQ(gui_selected_id(), 1);
  // Deleting the last row makes everything insensitive again.
  gui_delete_selected();
  EXPECT_FALSE(gui_has_row(1));
  EXPECT_FALSE(sensitive("playbut"));
  EXPECT_FALSE(sensitive("button2"));
}

// Colour of one scope pixel as 0xRRGGBB.
uint32_t scope_pixel(GdkPixbuf *pb, int x, int y) {
  // Rows may be padded, so y advances by the rowstride and not by width times channels; the
  // channel count makes it work with or without alpha. Nothing checks the bounds: x and y must lie
  // inside the picture.
  const guchar *p = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) +
                    x * gdk_pixbuf_get_n_channels(pb);
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Copies the whole scope pixmap into a new pixbuf, which the caller must unref. It is a snapshot,
// so a picture has to be taken again after each gui_draw_scope().
GdkPixbuf *scope_picture() {
  GdkPixmap *pm = gui_scope_pixmap();
  int w = 0, h = 0;
  gdk_drawable_get_size(pm, &w, &h);
  return gdk_pixbuf_get_from_drawable(nullptr, pm, gdk_drawable_get_colormap(pm), 0, 0, 0, 0, w, h);
}

int64_t room_none() { return 0; }
int64_t room_always() { return 1 << 30; }
// Claims every byte as written and discards the data, so buffers are counted without any sound
// hardware.
int64_t swallow(const void *, uint32_t bytes) { return bytes; }
const oss_device never_room = {"full", room_none, swallow, nullptr};
const oss_device always_room = {"open", room_always, swallow, nullptr};
// The number of writes that one_room still accepts. room_once() offers space only while it is
// positive, and each write takes one off, whatever its size.
int one_room_budget = 0;
int64_t room_once() { return one_room_budget > 0 ? 1 << 20 : 0; }
int64_t swallow_once(const void *, uint32_t bytes) { one_room_budget--; return bytes; }
const oss_device one_room = {"one", room_once, swallow_once, nullptr};

TEST_F(Window, ScopeDrawsWaveLinesAndTime) {
  // Before anything plays: black, three green lines, a flat wave at the centre.
  gui_draw_scope();
  GdkPixbuf *pb = scope_picture();
  ASSERT_TRUE(pb);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 352);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 152);
  EXPECT_EQ(scope_pixel(pb, 100, 10), 0x000000u);
  EXPECT_EQ(scope_pixel(pb, 100, 76), 0xFFFFFFu);   // silence lies on the centre line
  // The lines lie at the quarters of the 152 rows: 38, 76 and 114. The flat wave covers the middle
  // one in this picture.
  EXPECT_EQ(scope_pixel(pb, 100, 38), 0x00A000u);
  EXPECT_EQ(scope_pixel(pb, 100, 114), 0x00A000u);
  EXPECT_EQ(scope_pixel(pb, 10, 140), 0x000000u);   // no digits while stopped
  g_object_unref(pb);

  // Every sample at 32767 draws the wave on row 76 + 75 = 151.
  int16_t *buf = oss_get_buffer();
  for (int i = 0; i < 735 * 2; i++) buf[i] = 32767;
  gui_draw_scope();
  pb = scope_picture();
  // A constant signal must give a line one pixel thick, so row 150 stays black. At x = 0 this also
  // rules out a stroke leading from the centre to the first sample.
  for (int x : {0, 1, 175, 350}) {
    EXPECT_EQ(scope_pixel(pb, x, 151), 0xFFFFFFu) << x;
    EXPECT_EQ(scope_pixel(pb, x, 150), 0x000000u) << x;
  }
  // With the wave moved away, the centre line shows in its own green, brighter than the 0x00A000
  // of the other two.
  EXPECT_EQ(scope_pixel(pb, 100, 76), 0x00E000u);
  g_object_unref(pb);
  for (int i = 0; i < 735 * 2; i++) buf[i] = 0;

  // 3721 buffers at 60 Hz read 01:02:01 (the audio thread pumps only while playing).
  oss_reset_buffer_count();
  // With unlimited room a pump may add several buffers, so the loop below stops as soon as a full
  // pump could pass 3721.
  oss_set_device(&always_room);
  while (oss_get_buffer_count() + OSS_MAX_BUFFERS_PER_PUMP <= 3721) oss_pump();
  oss_set_device(&one_room);
  // The remainder goes in singly: a budget of 1 lets each pump make one write, so the count lands
  // exactly on 3721 instead of jumping over it.
  while (oss_get_buffer_count() < 3721) {
    one_room_budget = 1;
    oss_pump();
  }
  oss_set_device(&never_room);   // nothing more is written once gui_playing is set
  // Segment masks indexed by digit. For example, 1 is 0x24 = 4 + 32, upper right and lower right,
  // and 0 is 0x77, everything but the middle.
  static const int glyph[10] = {0x77, 0x24, 0x5D, 0x6D, 0x2E, 0x6B, 0x7B, 0x25, 0x7F, 0x6F};
  // Bits: 1 top, 2 upper left, 4 upper right, 8 middle, 16 lower left, 32 lower right, 64 bottom.
  static const int segs[7][4] = {{2, 0, 13, 0}, {0, 2, 0, 7}, {15, 2, 15, 7}, {2, 8, 13, 8},
                                 {0, 9, 0, 13}, {15, 9, 15, 13}, {2, 15, 13, 15}};
  auto expect_glyph = [&](GdkPixbuf *p, int bits, int x0, int y0, const char *what) {
    for (int s = 0; s < 7; s++) {
      // Row s of segs holds the two end points of the segment for bit s. Probing halfway avoids
      // the corners where neighbours meet: the middle segment from (2, 8) to (13, 8) is read at
      // (7, 8).
      int mx = (segs[s][0] + segs[s][2]) / 2, my = (segs[s][1] + segs[s][3]) / 2;
      // Unlit segments are checked for black too, so a digit with a segment too many fails as
      // well.
      uint32_t want = (bits >> s) & 1 ? 0x8080FFu : 0x000000u;
      EXPECT_EQ(scope_pixel(p, x0 + mx, y0 + my), want) << what << " segment " << s;
    }
  };
  ASSERT_EQ(oss_get_buffer_count(), 3721u);
  // The flag is up for this one draw only. It turns the digits on but also lets the audio thread
  // pump, which is why the device without room had to be set first.
  gui_playing = 1;
  gui_draw_scope();
  gui_playing = 0;
  pb = scope_picture();
  // 3721 = 62 * 60 + 1: the 62 seconds read 01:02, and the one buffer left over gives the last 01.
  const char *digits = "010201";
  // Left edges of the six digits: 18 pixels apart within a pair and 36 from one pair to the next.
  // The top row is 152 - 18 = 134, so the bottom segment lies on row 149.
  static const int xs[6] = {8, 26, 62, 80, 116, 134};
  for (int k = 0; k < 6; k++) expect_glyph(pb, glyph[digits[k] - '0'], xs[k], 152 - 18, "digit");
  EXPECT_EQ(scope_pixel(pb, 332, 152 - 18 + 5), 0x000000u);   // no recording, no mark
  g_object_unref(pb);
  oss_set_device(oss_null_device());
}

// A scope squeezed to a few pixels draws without dividing by zero or reading past the buffer.
TEST_F(Window, TinyScopeAreaIsSafe) {
  GtkWidget *area = gui_widget("drawingarea1");
  // At one pixel, terms like width - 1 or height / 2 become zero. The 2000 columns outnumber the
  // 735 sample pairs filled in the test above, so the wave has to be stretched.
  for (auto size : {std::make_pair(1, 1), std::make_pair(3, 1), std::make_pair(1, 3), std::make_pair(2000, 2)}) {
    gtk_widget_set_size_request(area, size.first, size.second);
    // A size request takes effect only while the main loop runs. Without waiting for the pixmap to
    // reach the new size, the draw below would still use the old one.
    ASSERT_TRUE(spin_until([&] {
      int w = 0, h = 0;
      gdk_drawable_get_size(gui_scope_pixmap(), &w, &h);
      return w == size.first && h == size.second;
    }, 2000)) << size.first << "x" << size.second;
    gui_playing = 1;
    // There is no expectation here; getting through the draw is the test. Playing adds the time
    // digits, which are taller than any of these areas.
    gui_draw_scope();
    gui_playing = 0;
  }
}

TEST_F(Window, DroppedUriListsAddFiles) {
  guitest::tone_file(dir, "a.tone", 440, 500, 1);
  guitest::tone_file(dir, "b.tone", 440, 500, 1);
  guitest::tone_file(dir, "my song.tone", 440, 500, 1);
  guitest::tone_file(dir, "c.tone", 440, 500, 1);
  guitest::tone_file(dir, "d.tone", 440, 500, 1);
  guitest::tone_file(dir, "e.tone", 440, 500, 1);
  // The cases share one list and run in order: the last one expects a.tone to be refused because
  // the first has added it. An empty rows means that the drop adds nothing.
  struct { std::string text; std::vector<std::string> rows; } cases[] = {
    {"file://" + dir + "/a.tone\r\n", {"a.tone"}},
    {"file://" + dir + "/b.tone", {"b.tone"}},                      // no line ending
    {"file://" + dir + "/my%20song.tone\r\n", {"my song.tone"}},     // percent-decoded
    {"file://localhost" + dir + "/c.tone\r\n", {"c.tone"}},
    {"# a comment\r\nfile://" + dir + "/d.tone\r\n", {"d.tone"}},
    {"http://example.invalid/e.tone\r\nfile://elsewhere" + dir + "/e.tone\r\n", {}},
    {"file://" + dir + "/missing.tone\r\n", {}},
    {"file://" + dir + "/e.tone\r\n\r\nfile://" + dir + "/a.tone\r\n", {"e.tone"}},  // a is already open
  };
  GdkAtom uri_list = gdk_atom_intern("text/uri-list", FALSE);
  for (auto &c : cases) {
    // New rows are recognised by id: whatever lies above the last id from before the drop was
    // added by it, and got lists the rows in id order.
    int32_t before = list_last_id();
    GtkSelectionData *sd = g_new0(GtkSelectionData, 1);
    sd->target = uri_list;
    sd->display = gdk_display_get_default();
    // Format 8 means plain bytes, and the length is passed explicitly without a terminator. The
    // text must therefore be parsed correctly even when it does not end in a line break.
    gtk_selection_data_set(sd, uri_list, 8, reinterpret_cast<const guchar *>(c.text.data()), int(c.text.size()));
    gui_drop_selection(sd);
    gtk_selection_data_free(sd);
    std::vector<std::string> got;
    for (int32_t id = before + 1; id <= list_last_id(); id++) {
      std::string text;
      if (gui_row_info(id, &text, nullptr)) got.push_back(text);
    }
    EXPECT_EQ(got, c.rows) << c.text;
  }
  // The view accepts copies only.
  GtkWidget *view = gui_widget("treeview1");
  GtkTargetList *targets = gtk_drag_dest_get_target_list(view);
  ASSERT_TRUE(targets);
  // The starting value 99 differs from the expected 0, so the check below proves that the lookup
  // filled it in.
  guint info = 99;
  EXPECT_TRUE(gtk_target_list_find(targets, gdk_atom_intern("text/uri-list", FALSE), &info));
  EXPECT_EQ(info, 0u);
}

// Files named on the command line that are not added each get one line on standard error.
TEST_F(Window, CommandLineRefusalsNameTheFile) {
  guitest::tone_file(dir, "good.tone", 440, 500, 1);
  qztest::write_file(dir + "/notes.txt", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'});
  std::string good = dir + "/good.tone", text = dir + "/notes.txt", missing = dir + "/missing.tone";
  // The first entry stands for the program's own name and must be skipped, as no message is
  // expected for it. The directory exists but has to be refused like an unreadable file.
  std::vector<std::string> names = {"player", good, text, missing, dir, good};
  std::vector<char *> argv;
  // The pointers lead into the strings of names, so that vector must not change or go away while
  // argv is in use.
  for (auto &n : names) argv.push_back(&n[0]);
  int32_t before = list_last_id();
  testing::internal::CaptureStderr();
  gui_add_arguments(int(argv.size()), argv.data());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            text + ": no engine or archive reader takes this file; not added.\n" +
            missing + ": cannot be read; not added.\n" +
            dir + ": cannot be read; not added.\n")
      << "the second good.tone is already open, which the core says itself";
  // Only the first good.tone takes an id; neither the refused names nor the duplicate use one up.
  EXPECT_EQ(list_last_id(), before + 1);
}

// Texts for the window: UTF-8 (also what Shift-JIS tags were turned into) passes through;
// anything else is ISO-8859-1, as old module names are.
TEST(Utf8ForWidgets, Latin1FallbackAndUtf8PassThrough) {
  // Each Latin-1 byte from 0x80 up becomes two: 0xE9 gives 0xC0 | 0xE9 >> 6 = 0xC3 and 0x80 | 0xE9
  // & 0x3F = 0xA9. In the first case the 0xE9 at the end lacks its continuation bytes, so the text
  // is not valid UTF-8 and the fallback applies.
  struct Case { const char *in, *out; } cases[] = {
    {"Caf\xE9", "Caf\xC3\xA9"},                        // Latin-1 e acute
    {"\xE9t\xE9 \xFF\x80", "\xC3\xA9t\xC3\xA9 \xC3\xBF\xC2\x80"},
    {"Caf\xC3\xA9", "Caf\xC3\xA9"},                    // already UTF-8
    {"\xE3\x81\x82", "\xE3\x81\x82"},                  // a kana from a Shift-JIS tag
    {"plain", "plain"},
    {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(gui_utf8(c.in), c.out) << c.in;
}

TEST_F(Window, ChannelWindowTogglesAndRemembersItsSize) {
  GtkWidget *win = gui_open_chanview();
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(win)), "Sondravellumix: channels");
  GtkWidget *tree = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(win), "chantreeview"));
  ASSERT_TRUE(tree);
  GtkTreeModel *model = gtk_tree_view_get_model(GTK_TREE_VIEW(tree));
  EXPECT_EQ(gtk_tree_model_iter_n_children(model, nullptr), 120);
  EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(tree), 0)), "Channel");
  EXPECT_STREQ(gtk_tree_view_column_get_title(gtk_tree_view_get_column(GTK_TREE_VIEW(tree), 1)), "Status");
  spin_until([&] { return GTK_WIDGET_MAPPED(win); }, 2000);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win), &w, &h);
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 450);

  // Toggling row 14 mutes switch 14 and back.
  GtkTreeIter iter;
  // A row's index is its channel number. The iterator is read again after each toggle's effect is
  // wanted, so the handler must change the row in place.
  ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &iter, nullptr, CHANNEL_GYM));
  gchar *name = nullptr;
  gboolean on = FALSE;
  gtk_tree_model_get(model, &iter, 0, &name, 1, &on, -1);
  EXPECT_STREQ(name, channel_get_name(CHANNEL_GYM));
  EXPECT_TRUE(on);
  // gtk_tree_model_get() hands out its own copy of a string column, which the caller frees.
  g_free(name);
  // Calls the handler directly, with the row path as text as a toggle renderer would send it. The
  // renderer is null here, so the handler must do without it. The switch and the row's tick are
  // both checked, since they have to change together.
  on_channel_toggled(nullptr, const_cast<gchar *>("14"), model);
  EXPECT_FALSE(channel_on(CHANNEL_GYM));
  gtk_tree_model_get(model, &iter, 1, &on, -1);
  EXPECT_FALSE(on);
  on_channel_toggled(nullptr, const_cast<gchar *>("14"), model);
  EXPECT_TRUE(channel_on(CHANNEL_GYM));
  // With 120 rows the last valid path is 119, so this is the first one past the end.
  on_channel_toggled(nullptr, const_cast<gchar *>("120"), model);   // out of range: ignored

  // A resize by the user (not through GTK) is what the next window opens with.
  gdk_window_resize(win->window, 350, 500);
  // The new size is known to GTK only once the event for it has been handled, so this must come
  // before the window is destroyed.
  spin_until([&] { gtk_window_get_size(GTK_WINDOW(win), &w, &h); return w == 350 && h == 500; }, 2000);
  gtk_widget_destroy(win);
  // Asked after the window is gone, so the size must have been kept outside it.
  gui_chanview_size(&w, &h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 500);
  win = gui_open_chanview();
  spin_until([&] { return GTK_WIDGET_MAPPED(win); }, 2000);
  gtk_window_get_size(GTK_WINDOW(win), &w, &h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 500);
  gtk_widget_destroy(win);
}

TEST_F(Window, AboutBoxOpensAndCloses) {
  GtkWidget *box = create_aboutbox();
  gtk_widget_show(box);
  spin_until([&] { return GTK_WIDGET_MAPPED(box); }, 2000);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(box)), "About Sondravellumix...");
  EXPECT_EQ(box->allocation.width, 660);
  EXPECT_EQ(box->allocation.height, 240);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
  GtkWidget *ok = static_cast<GtkWidget *>(g_object_get_data(G_OBJECT(box), "button1"));
  ASSERT_TRUE(ok);
  bool gone = false;
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast. The
  // flag is a local variable, so the box has to be destroyed before the test returns.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer flag) { *static_cast<bool *>(flag) = true; }), &gone);
  // The click is emitted synchronously, so the box is already gone on return without running the
  // main loop, and it must not be touched afterwards.
  gtk_button_clicked(GTK_BUTTON(ok));
  EXPECT_TRUE(gone);
}

}  // namespace
