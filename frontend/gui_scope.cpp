// The scope: the last buffer as a wave over green guide lines, and the elapsed time in
// a seven-segment font drawn with lines.
#include "frontend/gui.h"
#include "frontend/audio/oss.h"
#include "frontend/audio/wav.h"
#include <cstring>
#include <vector>

// Paints into an off-screen pixmap that expose events copy to the window, so drawing does not
// depend on when the window needs repainting. A configure event creates the pixmap and its GC at
// the widget's size; until then, and after the widget is destroyed, drawing and exposing return
// early. Each drawing pass goes from background to guides, wave and time, so later parts cover
// earlier ones.
static GdkPixmap *scope_pixmap = nullptr;
static GdkGC *scope_gc = nullptr;
static int scope_w = 0, scope_h = 0;

GdkPixmap *gui_scope_pixmap() { return scope_pixmap; }

namespace {

// Both ends are offsets from the glyph's top left corner, in a cell 16 pixels wide and high.
struct segment { int x1, y1, x2, y2; };
// Bit n stands for segments[n], which draw_glyph relies on, so both orders must change together.
// The digit 1 is UR | LR = 36, which draws entries 2 and 5.
enum { TOP = 1, UL = 2, UR = 4, MID = 8, LL = 16, LR = 32, BOT = 64 };
const segment segments[7] = {
  {2, 0, 13, 0},    // top
  {0, 2, 0, 7},     // upper left
  {15, 2, 15, 7},   // upper right
  {2, 8, 13, 8},    // middle
  {0, 9, 0, 13},    // lower left
  {15, 9, 15, 13},  // lower right
  {2, 15, 13, 15},  // bottom
};
const int digit_glyphs[10] = {
  TOP | UL | UR | LL | LR | BOT,
  UR | LR,
  TOP | UR | MID | LL | BOT,
  TOP | UR | MID | LR | BOT,
  UL | UR | MID | LR,
  TOP | UL | MID | LR | BOT,
  TOP | UL | MID | LL | LR | BOT,
  TOP | UR | LR,
  TOP | UL | UR | MID | LL | LR | BOT,
  TOP | UL | UR | MID | LR | BOT,
};
const int mark_glyph = UL | LL | BOT;

void set_colour(guint16 r, guint16 g, guint16 b) {
  GdkColor c;
  c.pixel = 0;
  c.red = r;
  c.green = g;
  c.blue = b;
  // GDK works out the pixel from the red, green and blue parts, so the 0 in c.pixel has no effect.
  gdk_gc_set_rgb_fg_color(scope_gc, &c);
}

void draw_glyph(int glyph, int x, int y) {
  for (int s = 0; s < 7; s++) {
    if (!(glyph & (1 << s))) continue;
    const segment &g = segments[s];
    gdk_draw_line(scope_pixmap, scope_gc, x + g.x1, y + g.y1, x + g.x2, y + g.y2);
  }
}

}  // namespace

void gui_draw_scope() {
  if (!scope_pixmap || !scope_gc) return;
  const int w = scope_w, h = scope_h;
  set_colour(0, 0, 0);
  gdk_draw_rectangle(scope_pixmap, scope_gc, TRUE, 0, 0, w, h);

  set_colour(0, 0xE000, 0);
  gdk_draw_line(scope_pixmap, scope_gc, 0, h / 2, w, h / 2);
  set_colour(0, 0xA000, 0);
  gdk_draw_line(scope_pixmap, scope_gc, 0, h / 4, w, h / 4);
  gdk_draw_line(scope_pixmap, scope_gc, 0, h / 2 + h / 4, w, h / 2 + h / 4);

  const int frames = int(oss_get_frames());
  const int mid = h / 2;
  if (w > 0 && mid > 0 && frames > 0) {
    // The audio thread renders into the buffer under gui_mutex: draw a copy.
    std::vector<int16_t> samples(size_t(frames) * 2);
    {
      std::lock_guard<std::mutex> lock(gui_mutex);
      memcpy(samples.data(), oss_get_buffer(), samples.size() * sizeof(int16_t));
    }
    const int step = frames / w;
    // Scales a full-range sample to fit the height. With h = 152, mid is 76 and the divisor 431 +
    // 1 = 432, so samples reach at most 75 either way and y stays within 1 to 151.
    const int divisor = 32768 / mid + 1;
    std::vector<GdkPoint> points(static_cast<size_t>(w));
    for (int x = 0; x < w; x++) {
      size_t i = size_t(x) * size_t(step);
      if (i + 1 >= samples.size()) i = samples.size() - 2;
      int s = (int(samples[i]) + int(samples[i + 1])) / 2;
      points[size_t(x)].x = x;
      points[size_t(x)].y = mid + s / divisor;
    }
    set_colour(0xFFFF, 0xFFFF, 0xFFFF);
    gdk_draw_lines(scope_pixmap, scope_gc, points.data(), w);
  }

  if (gui_playing) {
    const uint64_t count = oss_get_buffer_count();
    // A rate that is not positive falls back to 60, which also keeps the divisions below from
    // dividing by zero.
    const int rate = gui_rate.load(std::memory_order_relaxed) > 0 ? gui_rate.load() : 60;
    // The time is counted in buffers: 4530 buffers at a rate of 60 are 75 seconds with 30 left
    // over, shown as 01:15:30.
    const uint64_t seconds = count / uint64_t(rate);
    char text[16];
    // Minutes wrap at 100 so the text keeps its eight places.
    snprintf(text, sizeof(text), "%02d:%02d:%02d", int((seconds / 60) % 100), int(seconds % 60),
             int(count % uint64_t(rate)) % 100);
    // Positions of the digits in the text. The colons at 2 and 5 are not drawn; wider gaps in xs
    // stand for them.
    static const int place[6] = {0, 1, 3, 4, 6, 7};
    static const int xs[6] = {8, 26, 62, 80, 116, 134};
    set_colour(0x8000, 0x8000, 0xFFFF);
    for (int k = 0; k < 6; k++) {
      char c = text[place[k]];
      if (c >= '0' && c <= '9') draw_glyph(digit_glyphs[c - '0'], xs[k], h - 18);
    }
    // The mark shows only while a recording file is really open.
    gui_wav_indicator = wav_is_recording();
    if (gui_wav_indicator) draw_glyph(mark_glyph, 332, h - 18);
  }
}

// Clearing the pointers turns a later gui_draw_scope or gui_expose_scope into a no-op.
static void scope_destroyed(GtkWidget *, gpointer) {
  if (scope_pixmap) g_object_unref(scope_pixmap);
  if (scope_gc) g_object_unref(scope_gc);
  scope_pixmap = nullptr;
  scope_gc = nullptr;
}

gboolean gui_configure_scope(GtkWidget *widget, GdkEventConfigure *, gpointer) {
  if (scope_pixmap) g_object_unref(scope_pixmap);
  if (scope_gc) g_object_unref(scope_gc);
  scope_w = widget->allocation.width;
  scope_h = widget->allocation.height;
  // GDK needs a pixmap of at least 1 by 1, while scope_w and scope_h keep the real size. A depth
  // of -1 takes the window's own.
  scope_pixmap = gdk_pixmap_new(widget->window, scope_w > 0 ? scope_w : 1, scope_h > 0 ? scope_h : 1, -1);
  scope_gc = gdk_gc_new(scope_pixmap);
  // Configure events repeat with each size change; this mark connects the destroy handler just
  // once.
  if (!g_object_get_data(G_OBJECT(widget), "qz-scope")) {
    g_object_set_data(G_OBJECT(widget), "qz-scope", widget);
    g_signal_connect(widget, "destroy", G_CALLBACK(scope_destroyed), nullptr);
  }
  // A new pixmap has undefined contents, so it is painted before an expose can copy it.
  gui_draw_scope();
  return TRUE;
}

gboolean gui_expose_scope(GtkWidget *widget, GdkEventExpose *event, gpointer) {
  if (!scope_pixmap) return FALSE;
  gdk_draw_drawable(widget->window, widget->style->fg_gc[GTK_WIDGET_STATE(widget)], scope_pixmap,
                    event->area.x, event->area.y, event->area.x, event->area.y, event->area.width,
                    event->area.height);
  return FALSE;
}
