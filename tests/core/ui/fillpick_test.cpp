// The fill-tag picker with targets set as the terrain sets them and the session file in a
// private folder: verdicts, undo, the file's order and header, the full list, a failing write,
// the earlier run's file kept, labels with blanks, and the inspector in a headless overlay frame.
#include "core/host/base/env_switches.h"
#include "core/ui/devui.h"
#include "core/ui/fillpick.h"
#include "tests/support/test_env.h"
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Drives the picker as a player would: a target is set, verdicts are recorded, cleared or undone
// on it, and the outcome is read back from the session list, the log on stderr and the session
// file. The picker's state is global, so the fixture points it at a fresh file, resets it and
// switches it on before a test, and resets it again afterwards. Aiming has to come before
// recording, because a verdict goes to the target set last. The last test reaches the same state
// through mouse clicks on the inspector.
FillPickTarget target(int32_t sector, int32_t face, const char *label = "level3", uint32_t level = 3)
{
    FillPickTarget t = {};
    t.valid = 1;
    t.level = level;
    snprintf(t.label, sizeof t.label, "%s", label);
    t.sector = sector;
    t.face = face;
    t.tag = fillpick_verdict_of(level, sector, face);
    return t;
}

// The label changes only the name that is written out. The level stays 3, so a verdict recorded
// after this is looked up as (3, sector, face) whatever the label says.
void aim(int32_t sector, int32_t face, const char *label = "level3")
{
    const FillPickTarget t = target(sector, face, label);
    fillpick_set_target(&t);
}

std::vector<std::string> body(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(test_read_file(path));
    int n = 0;
    for (std::string l; std::getline(in, l); n++)
        if (n >= 4) out.push_back(l);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Fillpick : public ::testing::Test {
protected:
    // The variable is set before the switches are reread, and the picker is reset before it is
    // switched on, so that this test's path and an empty list are in force. The capture swallows
    // the line printed on switching on.
    void SetUp() override
    {
        path_ = test_make_dir("fillpick") + "/tags.session";
        setenv("TINDREL_FILLPICK_OUT", path_.c_str(), 1);
        env_switches_reread();
        fillpick_reset();
        test_capture_stderr([] { fillpick_set_enabled(1); });
    }
    void TearDown() override
    {
        fillpick_reset();
        unsetenv("TINDREL_FILLPICK_OUT");
        env_switches_reread();
    }
    std::string path_;
};

TEST_F(Fillpick, AChangedVerdictRemembersTheOneBeforeAndUndoesInTwoSteps)
{
    aim(5, 9);
    // The second verdict replaces the first on the same face, so both log lines count one session
    // verdict. The history is now clear, FILL, NOFILL.
    const std::string log = test_capture_stderr([] {
        fillpick_record_verdict(1);
        fillpick_record_verdict(0);
    });
    EXPECT_NE(log.find("fillpick: FILL level3 sec=5 face=9  (1 session verdict(s))"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("fillpick: NOFILL level3 sec=5 face=9  (1 session verdict(s))"),
              std::string::npos);
    EXPECT_EQ(fillpick_session_count(), 1);
    EXPECT_EQ(fillpick_verdict_of(3, 5, 9), 0);
    // The verdict word is padded to six characters so the columns line up: NOFILL is followed by
    // one blank, FILL by three.
    EXPECT_EQ(body(path_), std::vector<std::string>{"NOFILL level3 5 9"});
    const uint32_t g = fillpick_generation();
    EXPECT_NE(test_capture_stderr(fillpick_undo).find("undo -> FILL level3 sec=5 face=9"),
              std::string::npos);
    // An undo is a change like any other: the generation must move on, so a reader that compares
    // it with a remembered value sees that the verdicts differ.
    EXPECT_GT(fillpick_generation(), g);
    EXPECT_EQ(fillpick_verdict_of(3, 5, 9), 1);
    EXPECT_EQ(body(path_), std::vector<std::string>{"FILL   level3 5 9"});
    EXPECT_NE(test_capture_stderr(fillpick_undo).find("undo -> CLEAR level3 sec=5 face=9"),
              std::string::npos);
    // Undoing the first verdict takes the entry out of the list, so the count falls to 0. Clearing
    // a recorded face by verdict -1 is different: that entry stays and is still counted.
    EXPECT_EQ(fillpick_session_count(), 0);
    EXPECT_EQ(fillpick_verdict_of(3, 5, 9), -1);
    EXPECT_TRUE(body(path_).empty());
    EXPECT_NE(test_capture_stderr(fillpick_undo).find("nothing to undo"), std::string::npos);
}

// A clear that changes nothing must have no effect at all: no log line, no entry, no new
// generation and no file. The missing file also shows that switching the picker on does not create
// one.
TEST_F(Fillpick, ClearOnAFaceWithoutAnEntryWritesNothing)
{
    aim(1, 2);
    const uint32_t g = fillpick_generation();
    EXPECT_EQ(test_capture_stderr([] { fillpick_record_verdict(-1); }), "");
    EXPECT_EQ(fillpick_session_count(), 0);
    EXPECT_EQ(fillpick_generation(), g);
    EXPECT_FALSE(exists(path_));
    // With the target taken away, a verdict has no face to go to and is answered with a message.
    fillpick_set_target(nullptr);
    EXPECT_NE(test_capture_stderr([] { fillpick_record_verdict(1); })
                  .find("nothing under the crosshair"),
              std::string::npos);
}

TEST_F(Fillpick, TheFileListsEntriesInTheOrderLastChangedWithoutClearedOnes)
{
    // Four fills give the order 1, 2, 3, 4. Changing face 2 makes it 1, 3, 4, 2, and clearing face
    // 3 makes it 1, 4, 2, 3, of which the file shows the first three.
    test_capture_stderr([] {
        for (int face : {1, 2, 3, 4}) {
            aim(7, face);
            fillpick_record_verdict(1);
        }
        aim(7, 2);
        fillpick_record_verdict(0); // moves to the end
        aim(7, 3);
        fillpick_record_verdict(-1); // cleared: held, not written
    });
    EXPECT_EQ(fillpick_session_count(), 4);
    const std::vector<std::string> want = {"FILL   level3 7 1", "FILL   level3 7 4",
                                           "NOFILL level3 7 2"};
    EXPECT_EQ(body(path_), want);
    // rfind with position 0 can match only at the start of the text, so this checks that the
    // header is the very first line.
    const std::string text = test_read_file(path_);
    EXPECT_EQ(text.rfind("# tindrel fill-tag pick session \u2014 verdicts recorded in-game with the "
                         "P-key inspector.\n",
                         0),
              0u);
    EXPECT_NE(text.find(path_), std::string::npos);
    EXPECT_NE(text.find("\n# verdict level sector face\n"), std::string::npos);
    // The start value 9 is no verdict, so the -1 checked below must have come from the call. The
    // null arguments are columns this test does not ask for.
    int32_t face = 0, verdict = 9;
    ASSERT_EQ(fillpick_session_row(3, nullptr, nullptr, nullptr, &face, &verdict), 1);
    EXPECT_EQ(face, 3);
    EXPECT_EQ(verdict, -1);
    // Four rows are numbered 0 to 3, so row 4 is past the end and gives 0.
    EXPECT_EQ(fillpick_session_row(4, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(Fillpick, OffKeepsTheListAndOnShowsIt)
{
    test_capture_stderr([] {
        aim(1, 1);
        fillpick_record_verdict(1);
        aim(1, 2);
        fillpick_record_verdict(0);
    });
    EXPECT_NE(test_capture_stderr([] { fillpick_set_enabled(0); })
                  .find("OFF (2 session verdict(s) held)"),
              std::string::npos);
    EXPECT_EQ(fillpick_enabled(), 0);
    FillPickTarget t;
    EXPECT_EQ(fillpick_get_target(&t), 0); // switching clears the target
    const std::string on = test_capture_stderr([] { fillpick_set_enabled(1); });
    EXPECT_NE(on.find("ON \u2014 crosshair picks the LP face under it. H preview all LP faces, "
                      "Y=FILL N=NOFILL B=clear U=undo. session -> " +
                      path_),
              std::string::npos)
        << on;
    EXPECT_EQ(fillpick_session_count(), 2);
    // Switching on what is already on prints nothing.
    EXPECT_EQ(test_capture_stderr([] { fillpick_set_enabled(1); }), "");
    EXPECT_NE(test_capture_stderr([] { fillpick_set_preview(1); })
                  .find("preview (draw untagged LP candidates) ON"),
              std::string::npos);
    EXPECT_EQ(fillpick_preview_active(), 1);
    // Switching the picker off also ends the preview, which was on just before.
    test_capture_stderr([] { fillpick_set_enabled(0); });
    EXPECT_EQ(fillpick_preview_active(), 0);
}

TEST_F(Fillpick, AFullSessionRefusesNewFacesButChangesListedOnes)
{
    // Faces 0 to 1023 take all 1024 places, so face 1024 below is the first one refused.
    test_capture_stderr([] {
        for (int face = 0; face < FILLPICK_MAX_ENTRIES; face++) {
            aim(2, face);
            fillpick_record_verdict(1);
        }
    });
    aim(2, FILLPICK_MAX_ENTRIES);
    EXPECT_NE(test_capture_stderr([] { fillpick_record_verdict(1); })
                  .find("session full (1024 entries)"),
              std::string::npos);
    EXPECT_EQ(fillpick_session_count(), FILLPICK_MAX_ENTRIES);
    // Face 17 is already listed, so changing it needs no new place. It moves to the end of the
    // list and is therefore the last line of the file.
    aim(2, 17);
    test_capture_stderr([] { fillpick_record_verdict(0); });
    EXPECT_EQ(fillpick_verdict_of(3, 2, 17), 0);
    EXPECT_EQ(body(path_).back(), "NOFILL level3 2 17");
}

TEST_F(Fillpick, AnUnwritablePathWarnsAndKeepsTheList)
{
    // The parent folders do not exist, so the file cannot be created. The verdict must survive in
    // memory all the same.
    const std::string bad = test_make_dir("fillpick") + "/no/such/folder/tags.session";
    setenv("TINDREL_FILLPICK_OUT", bad.c_str(), 1);
    env_switches_reread();
    fillpick_reset();
    test_capture_stderr([] { fillpick_set_enabled(1); });
    aim(4, 4);
    EXPECT_NE(test_capture_stderr([] { fillpick_record_verdict(1); }).find("cannot write " + bad),
              std::string::npos);
    EXPECT_EQ(fillpick_session_count(), 1);
    EXPECT_EQ(fillpick_verdict_of(3, 4, 4), 1);
    // Starts at 1 so that the 0 expected below can only be the result of the failed write.
    int wrote = 1;
    test_capture_stderr([&] { wrote = fillpick_write_session(); });
    EXPECT_EQ(wrote, 0);
}

TEST_F(Fillpick, AnEarlierRunsFileIsKeptAndLabelsLoseTheirBlanks)
{
    // The old file appears after the picker was switched on and before the first verdict, so it is
    // the first write that has to move it aside to ".1".
    test_write_file(path_, "FILL   old 1 1\n");
    test_capture_stderr([] {
        aim(8, 1, "A B");
        fillpick_record_verdict(1);
        // The file's columns are separated by blanks, so a blank or a tab inside a label would
        // shift them. Each becomes an underscore. This second verdict also rewrites the file,
        // which must not push the first rewrite into ".1".
        aim(8, 2, "tab\there");
        fillpick_record_verdict(1);
    });
    EXPECT_EQ(test_read_file(path_ + ".1"), "FILL   old 1 1\n");
    const std::vector<std::string> want = {"FILL   A_B 8 1", "FILL   tab_here 8 2"};
    EXPECT_EQ(body(path_), want);
    // Later rewrites of this run replace the file and leave the kept one alone.
    EXPECT_EQ(test_read_file(path_ + ".1"), "FILL   old 1 1\n");
}

// Needs no fixture, since the answer comes from the target's fields alone. A smaller depth is
// nearer: with the LP at 100, an HP at 130 is 30 behind and gives 0, one at 60 is 40 in front and
// gives 1, and no HP gives 2.
TEST(FillpickSightline, NamesTheCaseByDepth)
{
    FillPickTarget t = {};
    t.lp_depth = 100;
    char line[160];
    EXPECT_EQ(fillpick_sightline(&t, line, sizeof line), 2);
    EXPECT_STREQ(line, "no HP on this sightline -> LP is the only cover");
    t.hp_valid = 1;
    t.hp_sector = 1;
    t.hp_face = 4;
    t.hp_depth = 130;
    EXPECT_EQ(fillpick_sightline(&t, line, sizeof line), 0);
    EXPECT_STREQ(line, "HP s1/f4 is 30 BEHIND the LP -> LP punches through");
    t.hp_depth = 60;
    EXPECT_EQ(fillpick_sightline(&t, line, sizeof line), 1);
    EXPECT_STREQ(line, "HP s1/f4 is 40 in front -> LP is hidden anyway");
}

int picker_on(void) { return fillpick_enabled(); }

// Aims at the middle of the button's rectangle, then draws one frame with the mouse button down
// and one with it up, because an ImGui button acts on the release. The inspector must already have
// been drawn, so the test draws a frame before the first click. A failed ASSERT leaves only this
// function, not the test.
void click(const char *label)
{
    float r[4];
    ASSERT_EQ(fillpick_test_rect(label, r), 1) << label;
    ImGuiIO &io = ImGui::GetIO();
    io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
    io.MouseDown[0] = true;
    devui_frame_headless(1.0f / 60);
    io.MouseDown[0] = false;
    devui_frame_headless(1.0f / 60);
}

TEST_F(Fillpick, TheInspectorInAnOverlayFrame)
{
    // The overlay is neither opened by the environment nor toggled here, so the inspector has to
    // appear through the query and draw hooks alone.
    unsetenv("TINDREL_DEVUI_OPEN");
    env_switches_reread();
    devui_set_fillpick_query(picker_on);
    devui_set_fillpick_draw(fillpick_draw_inspector);
    ASSERT_EQ(devui_init_headless(1280, 720), 1);
    FillPickTarget t = target(6, 11);
    t.lp_depth = 500;
    t.hp_valid = 1;
    t.hp_sector = 2;
    t.hp_face = 3;
    t.hp_depth = 650;
    fillpick_set_target(&t);
    devui_frame_headless(1.0f / 60);
    ImGuiWindow *w = ImGui::FindWindowByName("fill-tag inspector (P)");
    ASSERT_NE(w, nullptr);
    // The window is 376 wide and starts at 880, so its right edge is at 1256. That leaves 24
    // pixels to the edge of the screen, the same as at the top.
    EXPECT_FLOAT_EQ(w->Pos.x, 1280 - 400);
    EXPECT_FLOAT_EQ(w->Pos.y, 24);
    EXPECT_FLOAT_EQ(w->Size.x, 376);
    EXPECT_FLOAT_EQ(w->Size.y, 340);
    EXPECT_GT(ImGui::GetForegroundDrawList()->VtxBuffer.Size, 0); // the crosshair
    test_capture_stderr([] { click("FILL (Y)"); });
    EXPECT_EQ(fillpick_verdict_of(3, 6, 11), 1);
    test_capture_stderr([] { click("NOFILL (N)"); });
    EXPECT_EQ(fillpick_verdict_of(3, 6, 11), 0);
    test_capture_stderr([] { click("undo (U)"); });
    EXPECT_EQ(fillpick_verdict_of(3, 6, 11), 1);
    test_capture_stderr([] { click("clear (B)"); });
    EXPECT_EQ(fillpick_verdict_of(3, 6, 11), -1);
    // The cleared face keeps its entry, so the count is 1 although its verdict is -1.
    EXPECT_EQ(fillpick_session_count(), 1);
    // Off: the frame draws no inspector.
    test_capture_stderr([] { fillpick_set_enabled(0); });
    devui_frame_headless(1.0f / 60);
    // ImGui keeps a window it has once created, so the lookup still finds it. Only Active tells
    // whether the last frame drew it.
    EXPECT_FALSE(ImGui::FindWindowByName("fill-tag inspector (P)")->Active);
    devui_shutdown();
    // The hooks are global and would otherwise stay set for tests that run later in the same
    // process.
    devui_set_fillpick_draw(nullptr);
    devui_set_fillpick_query(nullptr);
}

} // namespace
