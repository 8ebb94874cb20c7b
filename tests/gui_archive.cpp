// Archive members in the playlist view: the archive row with its recognised members
// beneath it, titled from the members themselves.
#include "player/gui_harness.h"

namespace {

using guitest::Window;

// Each installed tool packs the same three files and the resulting archive goes into the same
// window, so the list grows from one kind to the next. A tool that is missing skips its kind
// without failing the test.
TEST_F(Window, ArchiveMembersAppearBeneathTheArchiveRow) {
  const struct {
    const char *tool, *name, *cmd;
  } kinds[] = {
      {"zip", "songs.zip", "zip -q -X"},
      {"gcab", "songs.cab", "gcab -c -z"},
      {"7zz", "songs.7z", "7zz a -bd -bso0 -bsp0"},
  };
  const std::string src = dir + "/src";
  ASSERT_EQ(qztest::run("mkdir -p " + src + "/sub"), 0);
  guitest::tone_file(src, "a.tone", 440, 500, 1);
  guitest::tone_file(src + "/sub", "b.tone", 660, 500, 1);
  qztest::write_file(src + "/notes.txt", {'h', 'i'});
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.name);
    if (!qztest::have_program(k.tool)) continue;
    std::string arc = dir + "/" + k.name;
    ASSERT_EQ(qztest::run("cd " + src + " && " + k.cmd + " " + arc + " a.tone sub/b.tone notes.txt >/dev/null 2>&1"), 0);
    // Ids are checked relative to this value because earlier kinds have left their rows: with 3
    // here, the archive is row 4 and its members rows 5 and 6.
    int32_t before = list_last_id();
    ASSERT_EQ(gui_add_path(arc.c_str()), 1);
    // notes.txt is packed too but must get no row, hence three new ids and not four.
    ASSERT_EQ(list_last_id(), before + 3) << "the archive row and two members";
    std::string text;
    int32_t parent = 0;
    ASSERT_TRUE(gui_row_info(before + 1, &text, &parent));
    EXPECT_EQ(text, k.name);
    EXPECT_EQ(parent, -1);
    std::vector<std::string> members;
    for (int32_t id = before + 2; id <= before + 3; id++) {
      ASSERT_TRUE(gui_row_info(id, &text, &parent));
      EXPECT_EQ(parent, before + 1);
      members.push_back(text);
    }
    // Sorted because the order in which a tool stores the members is not part of the check.
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::string>{std::string("Tone 440 Hz (") + k.name + ")",
                                                 std::string("Tone 660 Hz (") + k.name + ")"}));
  }
}

}  // namespace
