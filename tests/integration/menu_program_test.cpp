// The settings menu and the notifications on the demo disc under Xvfb on lavapipe, driven by a
// mouse and key script (TINDREL_MOUSE_INJECT): O opens the menu, a click on WOBBLE sets it, a
// click on SETTINGS saves, two clicks on EXIT GAME quit. Player screenshots before and while the
// menu is open (its labels drawn, the WOBBLE notification right of the panel), and of three
// sample notifications, land in <build>/test-pictures/ui/. Keys typed through the X server
// (xdotool, by keycode) in level 10: Down moves the highlighted row, Return acts on it, and the
// open panel hides the game's HUD behind it (menu-cursor.png).
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The mean of f over [x0, x1) x [y0, y1) of p (fractions of the height).
template <typename F> double region_mean(const Picture &p, double x0, double y0, double x1, double y1, F f)
{
    const int ax = std::max(0, (int)(x0 * p.h)), bx = std::min(p.w, (int)(x1 * p.h));
    const int ay = std::max(0, (int)(y0 * p.h)), by = std::min(p.h, (int)(y1 * p.h));
    double sum = 0;
    size_t all = 0;
    for (int y = ay; y < by; y++)
        for (int x = ax; x < bx; x++, all++) sum += f(p.at(x, y));
    return all ? sum / (double)all : 0.0;
}

// The share of p's pixels in [x0, x1) x [y0, y1) (fractions of the height) that pass test.
template <typename F> double region_share(const Picture &p, double x0, double y0, double x1, double y1, F test)
{
    const int ax = std::max(0, (int)(x0 * p.h)), bx = std::min(p.w, (int)(x1 * p.h));
    const int ay = std::max(0, (int)(y0 * p.h)), by = std::min(p.h, (int)(y1 * p.h));
    size_t hit = 0, all = 0;
    for (int y = ay; y < by; y++)
        for (int x = ax; x < bx; x++, all++) hit += test(p.at(x, y));
    return all ? (double)hit / (double)all : 0.0;
}


// The boxes of the notification stack at the top-left corner: runs of lit pixels down the
// brightest column near the left edge, above the floor (two fifths of the height).
int boxes_at_left(const Picture &p)
{
    auto lit = [](const unsigned char *q) { return q[0] + q[1] >= 120; };
    const int above_floor = p.h * 2 / 5;
    int best = 0, best_count = -1;
    for (int x = 0; x < (int)(0.03 * p.h); x++) {
        int count = 0;
        for (int y = 0; y < above_floor; y++) count += lit(p.at(x, y));
        if (count > best_count) best = x, best_count = count;
    }
    int boxes = 0;
    bool inside = false;
    for (int y = 0; y < above_floor; y++) {
        const bool on = lit(p.at(best, y));
        if (on && !inside) boxes++;
        inside = on;
    }
    return boxes;
}

// Whether the label column carries more bright text in the open menu's picture than in the
// closed one's (the shares go to the failure message).
::testing::AssertionResult labels_drawn(const Picture &open, const Picture &closed)
{
    auto text = [](const unsigned char *q) { return q[0] + q[1] >= 300; };
    const double labels_open = region_share(open, 0.05, 0.2, 0.3, 0.8, text);
    const double labels_closed = region_share(closed, 0.05, 0.2, 0.3, 0.8, text);
    if (labels_open > labels_closed + 0.02) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << labels_open << " vs " << labels_closed;
}

// Saves a player screenshot as <pictures>/name and loads it into p.
bool keep_shot(const std::string &shot, const std::string &pictures, const char *name, Picture *p)
{
    fs::copy_file(shot, pictures + "/" + name, fs::copy_options::overwrite_existing);
    return p->load(shot);
}

class MenuProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("menu-program", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/ui";
        fs::create_directories(s_pictures);
    }
    static std::vector<std::string> env(std::vector<std::string> extra)
    {
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null",
                                      "TINDREL_MOUSE_PROBE=1"};
        e.insert(e.end(), extra.begin(), extra.end());
        return e;
    }
    // The player screenshots a run wrote, oldest first.
    static std::set<std::string> shots(void)
    {
        std::set<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(s_home))
            if (e.is_regular_file() && e.path().filename().string().rfind("tindrel-", 0) == 0 &&
                e.path().extension() == ".png")
                out.insert(e.path().string());
        return out;
    }
    static std::vector<std::string> new_shots(const std::set<std::string> &before)
    {
        std::vector<std::string> out;
        for (const std::string &s : shots())
            if (!before.count(s)) out.push_back(s);
        std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        return out;
    }
    static std::string s_home, s_program, s_pictures;
};
std::string MenuProgram::s_home, MenuProgram::s_program, MenuProgram::s_pictures;

// A 640x480 window: the panel is 480 points high; row i's centre is at 0.2198 + 0.0442 i.
constexpr int H = 480;
int row_y(int row) { return row == 14 ? (int)(0.93 * H) : (int)((0.2198 + 0.0442 * row) * H); }

TEST_F(MenuProgram, KeysClicksSaveAndQuit)
{
    const std::string dir = test_make_dir("menu-program-run");
    const std::string config = dir + "/tindrel.toml", script = dir + "/menu.txt";
    test_write_file(config, "# the run's settings\n");
    // Each key is held for half a second and each step leaves a second for the loop; the first
    // step comes 5 s in, after the first frames of a slow machine. The window here presents
    // rarely and a screenshot request makes it present, so each picture is asked for twice, a
    // second apart, and the second is kept; the open menu's last of five, so that the
    // notification's fade-in has had passes. A step after a shot waits for its picture.
    const std::string x = std::to_string(H / 10);
    test_write_file(script,
                    "5000ms shot\n6000ms shot\n"
                    "7000ms keydown O\n7500ms keyup O\n"
                    "8500ms move " + x + " " + std::to_string(row_y(7)) + "\n"
                    "9000ms down left\n9100ms up left\n"
                    "11000ms shot\n12000ms shot\n13000ms shot\n14000ms shot\n15000ms shot\n"
                    "16000ms move " + x + " " + std::to_string(row_y(13)) + "\n"
                    "16500ms down left\n16600ms up left\n"
                    "17500ms move " + x + " " + std::to_string(row_y(14)) + "\n"
                    "18000ms down left\n18100ms up left\n"
                    "19000ms down left\n19100ms up left\n");
    const std::set<std::string> before = shots();
    // The notification stays 30 s: a loaded machine may take the open menu's pictures long after
    // the click that posts it.
    const RunResult r = test_run({s_program, "--renderer", "vk", "--window", "640x480", "--config",
                                  config, "--max-runtime-seconds", "60", "--osd-timeout", "30"},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "menu: opened: [DISPLAY] = WINDOWED")) << r.output;
    EXPECT_TRUE(has(r.output, "menu: set: [WOBBLE] = ON")) << r.output;
    EXPECT_TRUE(has(r.output, "vertex-precision ->")) << r.output;
    EXPECT_TRUE(has(r.output, "menu: set: [SETTINGS] = SAVED 1\n")) << r.output << test_read_file(config);
    EXPECT_TRUE(has(r.output, "menu: exit requested")) << r.output;
    EXPECT_TRUE(has(r.output, "tindrel-exit: reason=user-quit")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    const std::string saved = test_read_file(config);
    const size_t block = saved.find("[saved]");
    ASSERT_NE(block, std::string::npos) << saved;
    EXPECT_NE(saved.find("vertex_precision", block), std::string::npos) << saved;

    const std::vector<std::string> taken = new_shots(before);
    ASSERT_EQ(taken.size(), 7u) << r.output;
    Picture closed, open;
    ASSERT_TRUE(keep_shot(taken[1], s_pictures, "menu-closed.png", &closed));
    ASSERT_TRUE(keep_shot(taken[6], s_pictures, "menu-open.png", &open));
    ASSERT_EQ(open.h, H);
    // The open panel darkens the window's left 0.62 heights: the picture steps down just inside
    // its edge; the closed picture has no such step, only the scene's own (the title's gradient
    // brightens to the right, its star's arms turn past), well above the open one's.
    auto edge_ratio = [](const Picture &p) {
        auto level = [](const unsigned char *q) { return (q[0] + q[1] + q[2]) / 765.0; };
        const double in = region_mean(p, 0.55, 0.2, 0.61, 0.95, level);
        const double out = region_mean(p, 0.63, 0.2, 0.69, 0.95, level);
        return out > 0 ? in / out : 1.0;
    };
    EXPECT_LT(edge_ratio(open), 0.7);
    EXPECT_GT(edge_ratio(closed), edge_ratio(open) + 0.3);
    // The label column carries bright text while the menu is open.
    EXPECT_TRUE(labels_drawn(open, closed));
    // The WOBBLE notification's text sits at the top, right of the panel's edge. A loaded
    // machine may take the first open-menu pictures before the click's notification has faded
    // in, so the brightest of the five is held.
    auto lit = [](const unsigned char *q) { return q[0] + q[1] >= 120; };
    double beside_open = 0;
    for (size_t i = 2; i < taken.size(); i++) {
        Picture p;
        ASSERT_TRUE(p.load(taken[i]));
        beside_open = std::max(beside_open, region_share(p, 0.63, 0.0, 1.0, 0.08, lit));
    }
    const double beside_closed = region_share(closed, 0.63, 0.0, 1.0, 0.08, lit);
    EXPECT_GT(beside_open, beside_closed + 0.01) << beside_open << " vs " << beside_closed;
}

TEST_F(MenuProgram, ThreeSampleNotificationsStack)
{
    const std::string dir = test_make_dir("menu-program-osd"), script = dir + "/osd.txt";
    // A loaded machine may show the three boxes still sliding into their stack in the first
    // pictures: three are taken after the first, and one of them must show the stack.
    test_write_file(script, "5000ms shot\n6000ms shot\n7000ms shot\n8000ms shot\n"
                            "9000ms keydown Escape\n9500ms keyup Escape\n");
    const std::set<std::string> before = shots();
    const RunResult r = test_run({s_program, "--renderer", "vk", "--window", "640x480",
                                  "--max-runtime-seconds", "40"},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script, "TINDREL_OSD_DEMO=3"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> taken = new_shots(before);
    ASSERT_EQ(taken.size(), 4u) << r.output;
    // The boxes' left borders: the column near the left edge brightest above the floor, and
    // down it runs of border separated by gaps. The stack starts under level 10's HUD text and
    // its third box begins above two fifths of the height, where the floor reaches the left
    // edge.
    std::string shown; // the first picture with the stack, else the last
    std::vector<int> counts;
    for (size_t i = 1; i < taken.size(); i++) {
        Picture p;
        ASSERT_TRUE(p.load(taken[i]));
        counts.push_back(boxes_at_left(p));
        if (shown.empty() && counts.back() == 3) shown = taken[i];
    }
    fs::copy_file(shown.empty() ? taken.back() : shown, s_pictures + "/toasts.png",
                  fs::copy_options::overwrite_existing);
    EXPECT_NE(std::find(counts.begin(), counts.end(), 3), counts.end())
        << "panels in the pictures: " << ::testing::PrintToString(counts);
}

// The reference renderer's picture in the window carries the same overlays: the menu open at
// boot (its labels drawn), three sample notifications composited beside it, and the FPS lines
// built; the menu's pictures land in menu-refcore-open.png and menu-refcore-closed.png.
TEST_F(MenuProgram, TheMenuDemoOpensAtBootWithTheReferenceRenderer)
{
    const std::string dir = test_make_dir("menu-program-demo"), script = dir + "/demo.txt";
    const std::string log = dir + "/run.log";
    test_write_file(script, "5000ms shot\n5500ms shot\n"
                            "6000ms keydown Down\n6500ms keyup Down\n7500ms keydown Escape\n"
                            "8000ms keyup Escape\n9000ms shot\n9500ms shot\n"
                            "10000ms keydown Escape\n10500ms keyup Escape\n");
    const std::set<std::string> before = shots();
    const RunResult r = test_run({s_program, "--renderer", "refcore", "--window", "640x480",
                                  "--max-runtime-seconds", "40", "--log-file", log},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script, "TINDREL_MENU_DEMO=1",
                                              "TINDREL_OSD_DEMO=3", "TINDREL_TEXT_GLYPH_CENSUS=1"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t opened = r.output.find("menu: opened: [DISPLAY] = WINDOWED");
    ASSERT_NE(opened, std::string::npos) << r.output;
    EXPECT_NE(r.output.find("menu: cursor: [ASPECT] = ", opened), std::string::npos) << r.output;
    const std::string logged = test_read_file(log);
    EXPECT_TRUE(has(logged, "toast(s) composited")) << logged;
    EXPECT_FALSE(has(logged, "census: 0 toast(s) composited")) << logged;
    for (const char *consumer : {"perf", "menu", "osd"})
        EXPECT_TRUE(has(r.output, std::string("consumer=") + consumer + " verts=")) << consumer;

    const std::vector<std::string> taken = new_shots(before);
    ASSERT_EQ(taken.size(), 4u) << r.output;
    Picture open, closed;
    ASSERT_TRUE(keep_shot(taken[1], s_pictures, "menu-refcore-open.png", &open));
    ASSERT_TRUE(keep_shot(taken[3], s_pictures, "menu-refcore-closed.png", &closed));
    ASSERT_EQ(open.h, H);
    EXPECT_TRUE(labels_drawn(open, closed));
    // The first notification right of the panel: under its frame's top band (two rows at this
    // height) a dark gap, then the glyphs' tops, whole; cut tops would begin at the band.
    auto olive = [](const unsigned char *q) { return q[0] + q[1] >= 60 && q[2] < q[1]; };
    const int column = (int)(0.65 * H);
    int top = 0;
    while (top < H / 10 && !olive(open.at(column, top))) top++;
    ASSERT_LT(top, H / 10) << "no notification frame right of the panel";
    const double gap = region_share(open, 0.66, (top + 2.0) / H, 1.0, (top + 4.0) / H, olive);
    EXPECT_LT(gap, 0.02) << "glyphs at the frame's top band, from row " << top;
}

// The time keys show their lines in level 10: Tab held ("TURBO: ON"), Backspace held with a
// history ("REWIND"), F7 then F8 held ("PAUSED" and "FRAME STEP"); each is pictured several
// times while its key is held (a slow machine posts a line later than a fast one), and the best
// picture of each counts. The last F7 pauses to the end of the run, and its line is built while
// paused. The pictures land in hotkey-*.png.
TEST_F(MenuProgram, TimeKeysShowTheirLines)
{
    const std::string dir = test_make_dir("menu-program-hotkeys"), script = dir + "/keys.txt";
    const std::string log = dir + "/run.log";
    test_write_file(script, "7000ms shot\n"
                            "8000ms keydown Tab\n8500ms shot\n9000ms shot\n9500ms shot\n10000ms keyup Tab\n"
                            "13000ms keydown Backspace\n13500ms shot\n14000ms shot\n14500ms shot\n"
                            "15000ms shot\n15500ms keyup Backspace\n"
                            "18500ms keydown F7\n18800ms keyup F7\n"
                            "19500ms keydown F8\n19800ms shot\n20200ms shot\n20600ms shot\n21000ms keyup F8\n"
                            "21500ms keydown F7\n21800ms keyup F7\n"
                            "26000ms keydown F7\n26300ms keyup F7\n");
    const std::set<std::string> before = shots();
    const RunResult r = test_run({s_program, "--renderer", "vk", "--window", "640x480", "--rewind",
                                  "30", "--max-runtime-seconds", "30", "--log-file", log},
                                 s_home, env({"TINDREL_MOUSE_INJECT=" + script,
                                              "TINDREL_TEXT_GLYPH_CENSUS=1"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> taken = new_shots(before);
    ASSERT_EQ(taken.size(), 11u) << r.output;
    const struct {
        const char *name;
        size_t first, count;
        int want;
    } keys[] = {{"plain", 0, 1, 0}, {"turbo", 1, 3, 1}, {"rewind", 4, 4, 1}, {"step", 8, 3, 2}};
    for (const auto &k : keys) {
        int best = -1;
        for (size_t i = k.first; i < k.first + k.count; i++) {
            Picture p;
            const std::string name = std::string("hotkey-") + k.name + "-" + std::to_string(i - k.first) + ".png";
            ASSERT_TRUE(keep_shot(taken[i], s_pictures, name.c_str(), &p));
            best = std::max(best, boxes_at_left(p));
        }
        if (k.want == 0) EXPECT_EQ(best, 0) << k.name;
        else EXPECT_GE(best, k.want) << k.name;
    }
    // The last pause's frame: the notifications' text is built again at it, while paused.
    const std::string logged = test_read_file(log), key = "paused at tindrel_frame=";
    const size_t at = logged.rfind(key);
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string frame = std::to_string(atoi(logged.c_str() + at + key.size()));
    EXPECT_TRUE(has(r.output, "[text-glyph vbl=" + frame + "] consumer=osd verts=")) << frame;
}

// O opens the menu in level 10, Down four times reaches SHOW FPS, Return turns it off. The
// cursor's row is drawn white, the others not; the game's HUD ("LEVEL 10" at the top left)
// shows in the closed picture and not through the open panel.
TEST_F(MenuProgram, ReturnActsOnTheHighlightedRow)
{
    const std::string dir = test_make_dir("menu-program-keys"), log = dir + "/run.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game([&] {
        run = test_run({s_program, "--renderer", "vk", "--window", "640x480", "--max-runtime-seconds",
                        "240", "--log-file", log},
                       s_home, env({}));
        done.store(1);
    });
    auto logged = [&](const std::string &what) { return has(test_read_file(log), what); };
    auto wait_for = [&](const std::string &what) {
        for (int i = 0; i < 1800 && !done.load() && !logged(what); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return logged(what);
    };
    auto key = [&](const char *keycode) {
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", keycode, "sleep", "0.3", "keyup", keycode},
                           s_home, {})
                      .exit_code,
                  0)
            << keycode;
    };
    // F12 (keycode 96) until a new player screenshot is written, then until no more arrive for
    // 5 s: on a busy machine a repeated press writes its picture late, and a late picture must
    // not be taken for the next shot's.
    const std::set<std::string> before = shots();
    auto shot = [&] {
        const size_t had = new_shots(before).size();
        size_t seen = had;
        int quiet = 0;
        for (int poll = 0; poll < 600 && !done.load(); poll++) {
            if (seen == had && poll % 100 == 0) key("96");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::vector<std::string> taken = new_shots(before);
            quiet = taken.size() == seen ? quiet + 1 : 0;
            seen = taken.size();
            if (seen > had && quiet >= 25) return taken.back();
        }
        return std::string();
    };
    EXPECT_TRUE(wait_for("demo: scene 10")) << test_read_file(log);
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                        "windowfocus", "--sync"},
                       s_home, {})
                  .exit_code,
              0);
    // The level fades in: the closed picture is the first with the HUD lit.
    auto lit = [](const unsigned char *q) { return q[0] + q[1] + q[2] >= 300; };
    std::string closed_shot;
    Picture closed;
    for (int i = 0; i < 10 && !done.load(); i++) {
        closed_shot = shot();
        if (!closed_shot.empty() && closed.load(closed_shot) && region_share(closed, 0.03, 0.02, 0.09, 0.08, lit) > 0.05)
            break;
    }
    key("32"); // O
    EXPECT_TRUE(wait_for("menu: opened: [DISPLAY]")) << test_read_file(log);
    const char *const rows[] = {"ASPECT", "FPS", "FOV", "SHOW FPS"};
    for (const char *row : rows) {
        key("116"); // Down
        EXPECT_TRUE(wait_for(std::string("menu: cursor: [") + row + "]")) << row;
    }
    key("36"); // Return
    EXPECT_TRUE(wait_for("menu: set: [SHOW FPS] = OFF")) << test_read_file(log);
    const std::string open_shot = shot();
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    game.join();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
    ASSERT_FALSE(closed_shot.empty());
    ASSERT_FALSE(open_shot.empty());
    fs::copy_file(open_shot, s_pictures + "/menu-cursor.png", fs::copy_options::overwrite_existing);
    Picture open;
    ASSERT_TRUE(open.load(open_shot));
    ASSERT_EQ(open.h, H);
    auto white = [](const unsigned char *q) { return q[0] > 200 && q[1] > 200 && q[2] > 200; };
    auto band = [&](const Picture &p, int row) {
        const double c = 0.2198 + 0.0442 * row;
        return region_share(p, 0.05, c - 0.01, 0.6, c + 0.01, white);
    };
    EXPECT_GT(band(open, 4), 0.02) << "the cursor's row (SHOW FPS) is drawn white";
    for (int row : {0, 3, 5, 13}) EXPECT_LT(band(open, row), 0.002) << "row " << row;
    // "LEVEL 10": the game's HUD at the top left.
    EXPECT_GT(region_share(closed, 0.03, 0.02, 0.09, 0.08, lit), 0.05) << "the HUD in the closed picture";
    EXPECT_LT(region_share(open, 0.03, 0.02, 0.09, 0.08, lit), 0.01) << "the HUD through the open panel";
}

} // namespace
