// Transport through the real front end with the tone engine: the commands the engine
// sees, the song spin, button states, advancing at a song's end, "Next File", archives.
#include "player/gui_harness.h"
#include "core/engine.h"
#include <algorithm>
#include <clocale>

using guitest::menu_sensitive;
using guitest::sensitive;
using guitest::spin;
using guitest::spin_until;

namespace {

// Adds nothing to the window fixture but a suite name of its own. The tests count on a fresh list
// for each test, in which the first row added gets id 1.
class Transport : public guitest::Window {};

// The actions (not the queries) the engine has been asked to do.
std::vector<std::pair<int32_t, int32_t>> actions() {
  // Keeps the log's order, so front() is the first action since the last tone_reset_log(). Each
  // pair is the command and its argument.
  std::vector<std::pair<int32_t, int32_t>> out;
  for (auto &c : tone_command_log())
    if (c.first == COMMAND_PREV || c.first == COMMAND_NEXT || c.first == COMMAND_RESTART ||
        c.first == COMMAND_JUMP)
      out.push_back(c);
  return out;
}

// The spin button counts songs from 1, while tone_song() and the argument of COMMAND_JUMP count
// from 0: a spin value of 3 is song 2 to the engine.
int spin_value() { return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(gui_widget("songspin"))); }
void spin_range(double *lo, double *hi) { gtk_spin_button_get_range(GTK_SPIN_BUTTON(gui_widget("songspin")), lo, hi); }
// Reads the engine's song under gui_mutex. The mutex is not recursive, so a caller must not
// already hold it.
int locked_song() {
  std::lock_guard<std::mutex> g(gui_mutex);
  return tone_song();
}

// One row with three songs is taken through songs 0, 1, 2 and back to 1, then stopped. Each step
// starts from the song the step before has reached, so the blocks cannot be reordered or dropped
// singly.
TEST_F(Transport, PlaySongsJumpAndStop) {
  // Play with nothing selected does nothing.
  gui_play();
  EXPECT_FALSE(gui_playing);

  gui_add_path(guitest::tone_file(dir, "three.tone", 300, 60000, 3).c_str());
  // Cleared after the row is added, so that the first action found below comes from Play and not
  // from the intake.
  tone_reset_log();
  gui_play();
  ASSERT_TRUE(gui_playing);
  // From here to the range check nothing spins the main loop: gui_play itself must have set the
  // id, the buttons and the song range by the time it returns.
  EXPECT_EQ(gui_current_id, 1);
  EXPECT_FALSE(sensitive("playbut"));
  EXPECT_FALSE(menu_sensitive("Play"));
  EXPECT_TRUE(sensitive("stopbut"));
  EXPECT_TRUE(menu_sensitive("Stop"));
  double lo = 0, hi = 0;
  spin_range(&lo, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  // The first render jumps to the first song; no restart is left over from the load.
  ASSERT_TRUE(spin_until([] { return !actions().empty(); }, 2000));
  EXPECT_EQ(actions().front(), std::make_pair(int32_t(COMMAND_JUMP), int32_t(0)));
  // The refresh shows the song information and the song controls.
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0; }, 2000));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("label1"))), "System:");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("label10"))), "Test tone (.tone)");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("label11"))), "Tone 300 Hz");
  EXPECT_TRUE(sensitive("ffbut"));
  EXPECT_TRUE(menu_sensitive("Next"));
  EXPECT_FALSE(sensitive("rewbut"));
  EXPECT_TRUE(sensitive("songspin"));
  EXPECT_TRUE(sensitive("jumpbut"));
  EXPECT_EQ(spin_value(), 1);

  // Playing again while playing does nothing.
  tone_reset_log();
  // The log is cleared just before this call, so a jump or restart sent by a second Play would
  // show up. It is not cleared again in this test, and the search near the end relies on that.
  gui_play();
  EXPECT_TRUE(actions().empty());

  gui_next_song();
  // Waits for both the engine's song and the information refresh, since the spin button and the
  // song buttons are compared right afterwards. Song 1 of 0 to 2 has a neighbour on each side, so
  // both buttons must be sensitive.
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0 && locked_song() == 1; }, 3000));
  EXPECT_EQ(spin_value(), 2);
  EXPECT_TRUE(sensitive("rewbut"));
  EXPECT_TRUE(sensitive("ffbut"));

  // Setting the value and clicking the button together make the jump; 3 in the spin button must
  // reach the engine as a jump to song 2.
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(gui_widget("songspin")), 3);
  gtk_button_clicked(GTK_BUTTON(gui_widget("jumpbut")));
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0 && locked_song() == 2; }, 3000));
  EXPECT_FALSE(sensitive("ffbut"));
  EXPECT_TRUE(sensitive("rewbut"));
  EXPECT_EQ(spin_value(), 3);
  gui_next_song();   // the last song has no next
  // Nothing is expected to happen, so there is no condition to wait for; the fixed spin gives an
  // unwanted song change time to appear.
  spin(100);
  EXPECT_EQ(locked_song(), 2);

  gui_prev_song();
  ASSERT_TRUE(spin_until([] { return locked_song() == 1; }, 3000));
  // Searches for each command instead of comparing the whole list, so further actions in between
  // do not matter. Next and Previous carry argument 0, the jump its zero-based song.
  auto acts = actions();
  EXPECT_NE(std::find(acts.begin(), acts.end(), std::make_pair(int32_t(COMMAND_NEXT), int32_t(0))), acts.end());
  EXPECT_NE(std::find(acts.begin(), acts.end(), std::make_pair(int32_t(COMMAND_JUMP), int32_t(2))), acts.end());
  EXPECT_NE(std::find(acts.begin(), acts.end(), std::make_pair(int32_t(COMMAND_PREV), int32_t(0))), acts.end());

  gui_stop();
  EXPECT_FALSE(gui_playing);
  EXPECT_EQ(gui_current_id, -1);
  EXPECT_TRUE(sensitive("playbut"));
  EXPECT_FALSE(sensitive("stopbut"));
  EXPECT_FALSE(sensitive("songspin"));
  EXPECT_FALSE(sensitive("jumpbut"));
  EXPECT_EQ(spin_value(), 1);
}

// The file is good enough to get a row but its contents do not load. Play still enters the playing
// state, with the song range reduced to 1 to 1 and silence as output, so that Stop has something
// to end.
TEST_F(Transport, FileThatFailsToLoadStillStops) {
  std::string path = dir + "/bad.tone";
  qztest::write_file(path, {'T', 'O', 'N', 'E', ' ', 'x'});
  gui_add_path(path.c_str());
  ASSERT_TRUE(gui_has_row(1));
  gui_play();
  EXPECT_TRUE(gui_playing);
  double lo = 0, hi = 0;
  spin_range(&lo, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 1);
  spin(200);
  // Copies 735 pairs of samples, 1470 values, from the output buffer; the spin before it lets
  // playback fill that buffer first.
  EXPECT_TRUE(qztest::is_silent(std::vector<int16_t>(oss_get_buffer(), oss_get_buffer() + 735 * 2)));
  gui_stop();
  EXPECT_FALSE(gui_playing);
}

TEST_F(Transport, AdvancesThroughThreeRowsThenStops) {
  for (int k = 0; k < 3; k++)
    gui_add_path(guitest::tone_file(dir, "t" + std::to_string(k) + ".tone", 200 + 100 * k, 250, 1).c_str());
  std::vector<int32_t> played;
  gui_play();
  ASSERT_TRUE(gui_playing);
  // The condition doubles as a recorder: on each poll it notes the current id if it differs from
  // the last one noted, so polls seeing 1, 1, 2, 3, 3 give {1, 2, 3}. Testing gui_playing first
  // keeps the -1 left by the final stop out of the list.
  ASSERT_TRUE(spin_until([&] {
    if (gui_playing && (played.empty() || played.back() != gui_current_id)) played.push_back(gui_current_id);
    return !gui_playing;
  }, 5000));
  EXPECT_EQ(played, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(gui_current_id, -1);
  EXPECT_TRUE(sensitive("playbut"));
  EXPECT_FALSE(sensitive("stopbut"));
}

// Long songs keep rows from ending by themselves, so each change of id comes from "Next File". The
// ids are checked without spinning: the move is complete when the call returns.
TEST_F(Transport, NextFileSkipsNothingAndStopsAtADeletedRow) {
  for (int k = 0; k < 3; k++)
    gui_add_path(guitest::tone_file(dir, "n" + std::to_string(k) + ".tone", 440, 60000, 1).c_str());
  gui_play();
  EXPECT_EQ(gui_current_id, 1);
  gui_next_file();
  EXPECT_EQ(gui_current_id, 2);
  EXPECT_EQ(gui_selected_id(), 2);
  gui_next_file();
  EXPECT_EQ(gui_current_id, 3);
  gui_next_file();   // the highest row: nothing happens
  EXPECT_EQ(gui_current_id, 3);
  EXPECT_TRUE(gui_playing);
  gui_stop();

  // Delete the middle row: its id is not given out again, and "Next File" from the
  // first row selects and plays nothing.
  gui_select_id(2);
  gui_delete_selected();
  EXPECT_FALSE(gui_has_row(2));
  gui_add_path(guitest::tone_file(dir, "n3.tone", 440, 60000, 1).c_str());
  // Ids 1 to 3 were used up by the loop, so the new row is 4 although 2 is vacant.
  EXPECT_TRUE(gui_has_row(4));
  // Clears the old selection so that row 1 is the one selected when Play looks for its row.
  gui_unselect_id(gui_selected_id());
  gui_select_id(1);
  gui_play();
  EXPECT_EQ(gui_current_id, 1);
  gui_next_file();
  // The step goes from id 1 to id 2 and does not search on to row 3, which still exists; playback
  // ends instead.
  EXPECT_FALSE(gui_playing);
  EXPECT_EQ(gui_selected_id(), -1);
}

// Activating the items emits the same signal as a click, so the menu's own handlers are tested.
// The first file needs two songs: "Next" and "Previous" move inside it, while "Next File" leaves
// it for row 2.
TEST_F(Transport, StatusIconMenuDrivesTransport) {
  gui_add_path(guitest::tone_file(dir, "m0.tone", 440, 60000, 2).c_str());
  gui_add_path(guitest::tone_file(dir, "m1.tone", 440, 60000, 1).c_str());
  gtk_menu_item_activate(GTK_MENU_ITEM(gui_menu_item("Play")));
  ASSERT_TRUE(gui_playing);
  EXPECT_FALSE(menu_sensitive("Play"));
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0; }, 3000));
  EXPECT_TRUE(menu_sensitive("Next"));
  EXPECT_FALSE(menu_sensitive("Previous"));
  gtk_menu_item_activate(GTK_MENU_ITEM(gui_menu_item("Next")));
  ASSERT_TRUE(spin_until([] { return locked_song() == 1; }, 3000));
  gtk_menu_item_activate(GTK_MENU_ITEM(gui_menu_item("Previous")));
  ASSERT_TRUE(spin_until([] { return locked_song() == 0; }, 3000));
  gtk_menu_item_activate(GTK_MENU_ITEM(gui_menu_item("Next File")));
  EXPECT_EQ(gui_current_id, 2);
  gtk_menu_item_activate(GTK_MENU_ITEM(gui_menu_item("Stop")));
  EXPECT_FALSE(gui_playing);
  EXPECT_TRUE(menu_sensitive("Play"));
  EXPECT_FALSE(menu_sensitive("Stop"));
}

// Adding the second row leaves the first selected, so Play and the deletion act on the same row.
// Playback must stop and not pass on to the remaining row.
TEST_F(Transport, DeletingThePlayingRowStops) {
  gui_add_path(guitest::tone_file(dir, "p.tone", 440, 60000, 1).c_str());
  gui_add_path(guitest::tone_file(dir, "q.tone", 440, 60000, 1).c_str());
  gui_play();
  ASSERT_TRUE(gui_playing);
  gui_delete_selected();
  EXPECT_FALSE(gui_playing);
  EXPECT_EQ(gui_current_id, -1);
  EXPECT_TRUE(sensitive("playbut"));
}

// An archive entry with two members, built through the list as the core's intake does.
void add_archive(const std::string &archive_path, const std::string &display) {
  // Held until the function returns, covering the ids, the display name and the list together.
  // Callers must therefore not hold gui_mutex.
  std::lock_guard<std::mutex> g(gui_mutex);
  qz_file *archive = qz_new_file(archive_path.c_str());
  archive->is_container = 1;
  archive->type = ENGINE_ZIP;
  // Taken before the members' ids, though the archive enters the list later, so the archive has
  // the lowest id: after one existing row it is 2 and its members are 3 and 4.
  archive->id = list_get_next_id();
  // Must be set before the rows are added, as it is the name in brackets that ends the members'
  // titles.
  gui_display_name = display;
  for (const char *name : {"first.tone", "second.tone"}) {
    qz_file *m = qz_new_file(name);
    decode_file_contents(m);
    m->parent = archive;
    m->id = list_get_next_id();
    // The count is 0 just for the first member, so the archive is added once, ahead of the member
    // that names it as parent.
    if (archive->count == 0) list_add(archive);
    archive->count++;
    list_add(m);
  }
}

// Row 1 is short and ends by itself. Playback must then pass over row 2, the archive, and land on
// row 3, its first member.
TEST_F(Transport, AdvancingIntoACollapsedArchivePlaysItsFirstMember) {
  gui_add_path(guitest::tone_file(dir, "before.tone", 440, 200, 1).c_str());
  add_archive(dir + "/songs.zip", "songs.zip");
  std::string text;
  int32_t parent = 0;
  ASSERT_TRUE(gui_row_info(3, &text, &parent));
  EXPECT_EQ(parent, 2);
  // The stub-free reader may or may not extract the member: its title is then its name.
  EXPECT_EQ(text.substr(text.size() - std::string(" (songs.zip)").size()), " (songs.zip)");
  GtkTreeView *view = GTK_TREE_VIEW(gui_widget("treeview1"));
  // Hides the member rows, so the later check on the selection shows that a member under a closed
  // archive can still be selected.
  gtk_tree_view_collapse_all(view);
  EXPECT_EQ(gui_selected_id(), 1);
  gui_play();
  ASSERT_TRUE(spin_until([] { return gui_current_id == 3; }, 5000));
  EXPECT_TRUE(gui_playing);
  EXPECT_EQ(gui_selected_id(), 3);
  // "Next File" moves on to the second member inside the archive.
  gui_next_file();
  EXPECT_EQ(gui_current_id, 4);
  EXPECT_EQ(gui_selected_id(), 4);
  gui_stop();
}

// A real zip: member rows carry their titles and the archive's display name, and Play on
// the archive row plays its first member.
TEST_F(Transport, ZipMembersShowTitlesAndPlay) {
  if (!qztest::have_program("zip")) GTEST_SKIP() << "zip missing";
  guitest::tone_file(dir, "low.tone", 440, 60000, 1);
  guitest::tone_file(dir, "high.tone", 660, 60000, 1);
  qztest::write_file(dir + "/notes.txt", {'h', 'i'});
  // The zip is given its members in the order low, notes, high, and the ids follow it: low is row
  // 2, high is row 3, and notes.txt gets no row, so there is no row 4.
  ASSERT_EQ(qztest::run("cd '" + dir + "' && zip -q songs.zip low.tone notes.txt high.tone"), 0);
  if (!gui_add_path((dir + "/songs.zip").c_str())) GTEST_SKIP() << "no zip reader";
  std::string text;
  int32_t parent = 0;
  ASSERT_TRUE(gui_row_info(1, &text, &parent));
  EXPECT_EQ(text, "songs.zip");
  EXPECT_EQ(parent, -1);
  ASSERT_TRUE(gui_row_info(2, &text, &parent));
  EXPECT_EQ(text, "Tone 440 Hz (songs.zip)");
  EXPECT_EQ(parent, 1);
  ASSERT_TRUE(gui_row_info(3, &text, &parent));
  EXPECT_EQ(text, "Tone 660 Hz (songs.zip)");
  EXPECT_FALSE(gui_has_row(4));
  EXPECT_EQ(gui_selected_id(), 1);
  gui_play();
  // Row 1, the archive, was selected; Play starts its first member instead and moves the selection
  // there.
  EXPECT_EQ(gui_current_id, 2);
  EXPECT_EQ(gui_selected_id(), 2);
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0; }, 3000));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("label11"))), "Tone 440 Hz");
  gui_stop();
}

// The list is changed from outside the transport functions while a row plays. The stop must have
// happened by the time add_archive returns, buttons included, since nothing spins before the
// checks.
TEST_F(Transport, AddingAMemberWhilePlayingLeavesAConsistentStop) {
  gui_add_path(guitest::tone_file(dir, "long.tone", 440, 60000, 1).c_str());
  gui_play();
  ASSERT_TRUE(gui_playing);
  add_archive(dir + "/more.zip", "more.zip");
  EXPECT_FALSE(gui_playing);
  EXPECT_EQ(gui_current_id, -1);
  EXPECT_TRUE(sensitive("playbut"));
  EXPECT_FALSE(sensitive("stopbut"));
  gui_play();   // Play works again at once
  EXPECT_TRUE(gui_playing);
  gui_stop();
}

TEST_F(Transport, RecordingFollowsPlayAcrossSongsAndStop) {
  gui_add_path(guitest::tone_file(dir, "rec.tone", 500, 60000, 2).c_str());
  // Request and path have to be in place before Play, which starts the recording; the indicator is
  // read straight after it.
  gui_wav_request = 1;
  gui_wav_path = dir + "/rec.wav";
  gui_play();
  EXPECT_EQ(gui_wav_indicator, 1);
  // 10 buffers of each song (the count starts with the recording): a wait for the audio
  // thread's work, not for a time.
  ASSERT_TRUE(spin_until([] { return oss_get_buffer_count() >= 10; }, 300));
  gui_next_song();   // the open recording goes on
  ASSERT_TRUE(spin_until([] { return locked_song() == 1; }, 300));
  // Read once song 1 is in place, so the next ten buffers belong to the second song.
  const uint64_t at = oss_get_buffer_count();
  ASSERT_TRUE(spin_until([at] { return oss_get_buffer_count() >= at + 10; }, 300));
  EXPECT_TRUE(wav_is_recording());
  gui_stop();
  EXPECT_FALSE(wav_is_recording());
  EXPECT_EQ(gui_wav_indicator, 0);
  std::vector<int16_t> wav = qztest::read_wav(dir + "/rec.wav");
  // Guards the slices below: more than 22050 values are more than 11025 per channel, enough for a
  // head and a tail of 4410 each without overlap.
  ASSERT_GT(wav.size(), 44100u / 2);
  std::vector<double> left = qztest::channel(wav, 0);
  std::vector<double> head(left.begin(), left.begin() + 4410);
  std::vector<double> tail(left.end() - 4410, left.end());
  // The head must hold the first song at 500 Hz and the tail the second at twice that, which
  // proves that one file spans the song change.
  EXPECT_NEAR(qztest::peak_frequency(head, 100, 2000), 500, 5);
  EXPECT_NEAR(qztest::peak_frequency(tail, 100, 2000), 1000, 10);

  // A path that cannot be opened: no file, no mark.
  gui_wav_request = 1;
  gui_wav_path = dir + "/no/such/dir/x.wav";
  // Captures what a failed open may print and drops it; the text is not compared.
  testing::internal::CaptureStderr();
  gui_play();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(gui_playing);
  EXPECT_EQ(gui_wav_indicator, 0);
  gui_stop();
}

// Texts from tags and file names that are not UTF-8 reach the widgets made valid, so
// Pango never complains (the fixture fails on any warning); decimals stay in C style.
TEST_F(Transport, TextsReachWidgetsAsValidUtf8) {
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
  // In UTF-8 the byte E9 opens a three-byte sequence, and the dot after it cannot continue one, so
  // this name is invalid.
  std::string latin1 = std::string("caf") + char(0xE9) + ".tone";
  std::string path = guitest::tone_file(dir, latin1, 440, 60000, 1);
  std::string text = "TONE 440 60000 1 Ch" + std::string(1, char(0xE9)) + "rie " + char(0x82) + char(0xA0) + "\n";
  // Replaces the contents tone_file wrote, keeping the file's name, so both the name and the text
  // inside are invalid UTF-8. The bytes 82 and A0 are continuation bytes with no lead byte.
  qztest::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
  gui_add_path(path.c_str());
  std::string row;
  ASSERT_TRUE(gui_row_info(1, &row, nullptr));
  EXPECT_TRUE(g_utf8_validate(row.c_str(), -1, nullptr));
  // Compares just the ASCII start, leaving open what the invalid byte is turned into.
  EXPECT_EQ(row.substr(0, 3), "caf");
  gui_play();
  ASSERT_TRUE(spin_until([] { return gui_info_countdown == 0; }, 3000));
  const char *shown = gtk_label_get_text(GTK_LABEL(gui_widget("label13")));
  EXPECT_TRUE(g_utf8_validate(shown, -1, nullptr));
  EXPECT_EQ(std::string(shown).substr(0, 2), "Ch");
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(gui_widget("label4"))), "Comment:");
  gui_stop();
}

TEST_F(Transport, DoubleClickSwitchesToTheClickedRow) {
  gui_add_path(guitest::tone_file(dir, "x.tone", 440, 60000, 1).c_str());
  gui_add_path(guitest::tone_file(dir, "y.tone", 550, 60000, 1).c_str());
  gui_play();
  EXPECT_EQ(gui_current_id, 1);
  // Moves the selection by hand to the row the double click is to play, because the event below is
  // made up and sent straight to the view.
  gui_unselect_id(1);
  gui_select_id(2);
  GtkWidget *view = gui_widget("treeview1");
  GdkEvent *ev = gdk_event_new(GDK_2BUTTON_PRESS);
  // gdk_event_free releases the event's window, so the event needs a reference of its own; without
  // it the view's window would lose one.
  ev->button.window = GDK_WINDOW(g_object_ref(gtk_tree_view_get_bin_window(GTK_TREE_VIEW(view))));
  ev->button.button = 1;
  ev->button.x = 5;
  ev->button.y = 5;
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "button_press_event", ev, &handled);
  gdk_event_free(ev);
  EXPECT_TRUE(gui_playing);
  // Row 1 was still playing, and a plain Play does nothing in that state, so the handler has to
  // end the old row before it starts the new one.
  EXPECT_EQ(gui_current_id, 2);
  gui_stop();
}

}  // namespace
