// Shared set-up of the in-process front-end tests: the real window with the tone engine,
// the null sound device, and a log watch that fails a test on any GLib/GTK warning.
#pragma once
#include "frontend/gui.h"
#include "frontend/audio/oss.h"
#include "frontend/audio/wav.h"
#include "core/qz.h"
#include "core/list.h"
#include "support/audio_check.h"
#include "tone_engine.h"
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Fontconfig keeps its caches until the process ends; that is not ours to free.
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace guitest {

inline std::vector<std::string> &log_messages() {
  static std::vector<std::string> messages;
  return messages;
}

inline void log_watch(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    log_messages().push_back(std::string(domain ? domain : "?") + ": " + (message ? message : ""));
    fprintf(stderr, "LOGGED: %s: %s\n", domain ? domain : "?", message ? message : "");
  }
}

// Runs main-loop turns for ms milliseconds (for checks that something does not happen).
inline void spin(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) gui_loop_turn();
}

// Runs main-loop turns until pred holds; pred's last answer. A wait is for an event, never
// for a time: ms is what the event takes on an idle machine, and the wait gives up only
// after a generous ceiling far above it (at least two minutes), so a loaded machine makes a
// test slower, never failed.
constexpr int kWaitCeilingMs = 120000;
inline bool spin_until(const std::function<bool()> &pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > kWaitCeilingMs ? ms : kWaitCeilingMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    gui_loop_turn();
  }
  return true;
}

inline std::string tone_file(const std::string &dir, const std::string &name, double hz, int ms, int songs) {
  std::string path = dir + "/" + name;
  std::string text = "TONE " + std::to_string(hz) + " " + std::to_string(ms) + " " + std::to_string(songs) + "\n";
  qztest::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  return path;
}

inline bool sensitive(const char *name) {
  GtkWidget *w = gui_widget(name);
  return w && GTK_WIDGET_SENSITIVE(w);
}
inline bool menu_sensitive(const char *label) {
  GtkWidget *w = gui_menu_item(label);
  return w && GTK_WIDGET_SENSITIVE(w);
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = false;
    if (!once) {
      once = true;
      setenv("QZ_AUDIO", "null", 1);
      g_log_set_default_handler(log_watch, nullptr);
      for (const char *d : {"Gtk", "Gdk", "GLib", "GLib-GObject", "Pango", "GdkPixbuf", "GLib-GIO"})
        g_log_set_handler(d, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          log_watch, nullptr);
    }
    tone_install();
    log_messages().clear();
    static int argc = 1;
    static char arg0[] = "gui_test";
    static char *args[] = {arg0, nullptr};
    static char **argv = args;
    gui_startup(&argc, &argv);
    spin_until([] { return gui_mainwin && GTK_WIDGET_MAPPED(gui_mainwin) && gui_scope_pixmap(); }, 3000);
    dir = qztest::temp_dir();
  }
  void TearDown() override {
    gui_shutdown();
    EXPECT_TRUE(log_messages().empty()) << "GLib/GTK said: " << log_messages().front();
  }
  std::string dir;
};

}  // namespace guitest
