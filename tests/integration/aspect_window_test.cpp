// The window a fixed aspect sizes, on the demo disc under Xvfb on lavapipe: `--aspect 16:9`
// alone opens the window at the game's picture shape and gives it the demo's once the picture
// is known, so the widened picture fills it to both sides; the settings menu's ASPECT row (keys
// typed through the X server) resizes the window from the window's own thread. What the window
// shows is read back from the X server (ffmpeg's x11grab) and saved in
// <build>/test-pictures/aspect.
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// The visible window of the game, as the X server has it.
bool window_geometry(const std::string &home, Geometry *g)
{
    const RunResult r = test_run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Keltovar",
                                  "getwindowgeometry", "--shell"},
                                 home, {});
    if (r.exit_code != 0) return false;
    Geometry got;
    int fields = 0;
    for (size_t at = 0; at < r.output.size();) {
        const size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? r.output.size() : end + 1;
        int v = 0;
        if (sscanf(line.c_str(), "X=%d", &v) == 1) got.x = v, fields++;
        else if (sscanf(line.c_str(), "Y=%d", &v) == 1) got.y = v, fields++;
        else if (sscanf(line.c_str(), "WIDTH=%d", &v) == 1) got.w = v, fields++;
        else if (sscanf(line.c_str(), "HEIGHT=%d", &v) == 1) got.h = v, fields++;
    }
    if (fields != 4 || got.w <= 0 || got.h <= 0) return false;
    *g = got;
    return true;
}

// The share of black pixels (every channel 8 or less) in the columns [x0, x1).
double black_share(const Picture &p, int x0, int x1)
{
    size_t black = 0, all = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = x0; x < x1; x++, all++) {
            const unsigned char *c = p.at(x, y);
            black += c[0] <= 8 && c[1] <= 8 && c[2] <= 8;
        }
    return all ? (double)black / (double)all : 1.0;
}

// The window's pixels as a PNG at path.
bool grab(const std::string &home, const Geometry &g, const std::string &path)
{
    const char *display = getenv("DISPLAY");
    if (!display) return false;
    fs::remove(path);
    const RunResult r = test_run({"/usr/bin/ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                  std::to_string(g.w) + "x" + std::to_string(g.h), "-i",
                                  std::string(display) + "+" + std::to_string(g.x) + "," + std::to_string(g.y),
                                  "-frames:v", "1", path},
                                 home, {});
    return r.exit_code == 0 && fs::exists(path);
}

// The size in the log's "window AxB -> WxH" line after from, or false.
bool resized_to(const std::string &log, const std::string &from, int *w, int *h)
{
    const std::string lead = "native: window " + from + " -> ";
    const size_t at = log.find(lead);
    return at != std::string::npos && sscanf(log.c_str() + at + lead.size(), "%dx%d", w, h) == 2;
}

class AspectWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("aspect-window");
        s_program = test_install_program(s_home);
        s_mods = test_make_dir("aspect-window-mods");
        s_pictures = test_binary_dir() + "/test-pictures/aspect";
        fs::create_directories(s_pictures);
    }
    // The demo in its window until the test presses Escape (or the guard ends it).
    static std::thread play(std::vector<std::string> extra, const std::string &log, RunResult *run,
                            std::atomic<int> *done)
    {
        std::vector<std::string> argv = {s_program,   test_demo_dir() + "/demo.cue", "--mods-dir", s_mods,
                                         "--log-file", log, "--max-runtime-seconds", "300", "--perf-stats",
                                         "off",        "--version-osd", "off"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::thread([argv, run, done] {
            *run = test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
            done->store(1);
        });
    }
    // Polls the log every 200 ms, polls times at most (four minutes), until ready says so.
    template <typename F>
    static bool wait_for(const std::string &log, const std::atomic<int> &done, F ready, int polls = 1200)
    {
        for (int poll = 0; poll < polls && !done.load(); poll++) {
            if (ready(test_read_file(log))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return ready(test_read_file(log));
    }
    // Grabs the window until it has size w x h and its picture reaches the sides (both, or the
    // right one alone), at most 20 times, since a grab made while the window is redrawn at its new
    // size may miss; the last grab stays at path. The share of black pixels in the four columns
    // at each side (a bar is black through and through).
    static void grab_filled(int w, int h, bool both, const std::string &path, double *left, double *right)
    {
        *left = *right = 1.0;
        for (int attempt = 0; attempt < 20; attempt++) {
            Geometry g;
            Picture p;
            if (window_geometry(s_home, &g) && g.w == w && g.h == h && grab(s_home, g, path) && p.load(path)) {
                *left = black_share(p, 0, 4);
                *right = black_share(p, p.w - 4, p.w);
                if ((!both || *left < 0.05) && *right < 0.05) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    // Escape until the program ends (with the menu open, the first one may close the menu).
    static void quit(const std::atomic<int> &done)
    {
        for (int i = 0; i < 30 && !done.load(); i++) {
            test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
            for (int w = 0; w < 10 && !done.load(); w++) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    static std::string s_home, s_program, s_mods, s_pictures;
};
std::string AspectWindow::s_home, AspectWindow::s_program, AspectWindow::s_mods, AspectWindow::s_pictures;

// 853 x 448 is the game's picture widened to 16:9; the demo's picture has 240 rows, not the
// game's 224, so the window narrows to the widened picture's shape and no black bar is left.
TEST_F(AspectWindow, SixteenByNineAloneFillsTheWindowItSized)
{
    const std::string log = test_make_dir("aspect-window-log") + "/tindrel.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game = play({"--aspect", "16:9"}, log, &run, &done);
    const bool level = wait_for(log, done, [](const std::string &text) { return has(text, "demo: scene 10"); });
    // The picture's size is known from the first frames on: a window still at its first size a
    // minute after the level began is not resized at all, and its picture is checked as it is.
    int w = 0, h = 0;
    const bool fitted =
        level && wait_for(log, done, [&](const std::string &text) { return resized_to(text, "853x448", &w, &h); }, 300);
    Geometry g;
    if (level && !fitted && window_geometry(s_home, &g)) w = g.w, h = g.h;
    double left = 1, right = 1;
    const std::string path = s_pictures + "/sixteen-by-nine-window.png";
    if (level) grab_filled(w, h, true, path, &left, &right);
    quit(done);
    game.join();
    ASSERT_TRUE(level) << run.output;
    EXPECT_TRUE(fitted) << run.output;
    EXPECT_TRUE(has(run.output, "boot: auto window size 853x448 (--aspect=1.7778 × crop 1.0714)")) << run.output;
    EXPECT_EQ(h, 448);
    EXPECT_NEAR(w, 448 * 16 / 9, 1) << "the demo's 640 x 480 picture widened to 16:9 at 448 rows";
    EXPECT_LT(left, 0.05) << "black at the window's left side: " << path;
    EXPECT_LT(right, 0.05) << "black at the window's right side: " << path;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
}

// O opens the menu, Down moves to ASPECT, Right sets 4:3 there: the window of the player's
// 640 x 448 takes the 4:3 picture's shape (the menu runs on the simulation thread; the window's
// own thread makes the size).
TEST_F(AspectWindow, TheMenusAspectRowResizesTheWindow)
{
    const std::string log = test_make_dir("aspect-window-menu-log") + "/tindrel.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game = play({"--window", "640x448"}, log, &run, &done);
    // A window found while the program starts may be gone before it is focused: tried again.
    bool focused = false;
    for (int attempt = 0; attempt < 120 && !done.load() && !focused; attempt++) {
        focused = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                            "windowfocus", "--sync"},
                           s_home, {})
                      .exit_code == 0;
        if (!focused) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Each key is typed again every few seconds until the log shows what it did (a busy
    // machine may let a pass miss a short press).
    auto press_until = [&](const char *key, const std::string &line) {
        return wait_for(log, done, [&, n = 0](const std::string &text) mutable {
            if (has(text, line)) return true;
            if (n++ % 15 == 0)
                test_run({"/usr/bin/xdotool", "keydown", key, "sleep", "0.2", "keyup", key}, s_home, {});
            return false;
        });
    };
    const bool level = wait_for(log, done, [](const std::string &text) { return has(text, "demo: scene 10"); });
    const bool opened = level && press_until("o", "menu: opened: [DISPLAY]");
    const bool on_row = opened && press_until("Down", "menu: cursor: [ASPECT]");
    const bool set = on_row && press_until("Right", "aspect -> 1.3333 (Hor+ widen (fixed))");
    int w = 0, h = 0;
    const bool resized =
        set && wait_for(log, done, [&](const std::string &text) { return resized_to(text, "640x448", &w, &h); });
    double left = 1, right = 1;
    const std::string path = s_pictures + "/menu-four-by-three-window.png";
    // The menu's panel covers the left side.
    if (resized) grab_filled(w, h, false, path, &left, &right);
    quit(done);
    game.join();
    ASSERT_TRUE(focused) << run.output;
    ASSERT_TRUE(resized) << "level " << level << " opened " << opened << " on the row " << on_row << " set " << set
                         << "\n"
                         << run.output;
    EXPECT_EQ(h, 448);
    EXPECT_NEAR(w, 448 * 4 / 3, 1) << "the demo's 640 x 480 picture at 448 rows";
    EXPECT_LT(right, 0.05) << path;
    EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
}

} // namespace
