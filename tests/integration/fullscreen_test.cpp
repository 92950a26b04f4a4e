// Alt+Enter typed through the X server (xdotool, by keycode) toggles fullscreen on whichever
// window shows the game: the native Vulkan window on lavapipe (RefCore then has no window of its
// own), or RefCore's GL window when no Vulkan driver is found and a reference screenshot target
// keeps that window, with and without a window manager (openbox). Without one the X window
// keeps its geometry: the program's log says what SDL was asked. The keys are tapped, as a quick
// hand or a window manager's focus hand-over leaves them, between two passes of the loop.
// The window manager's run saves a player screenshot of the fullscreen window in
// <build>/test-pictures/input/.
#include "tests/support/test_env.h"
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

bool has_all(const std::string &out, const std::vector<std::string> &texts)
{
    for (const auto &t : texts)
        if (!has(out, t)) return false;
    return true;
}

class Fullscreen : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("fullscreen");
        s_program = test_install_program(s_home);
        s_mods = test_make_dir("fullscreen-mods");
    }
    static std::string s_home, s_program, s_mods;
};
std::string Fullscreen::s_home, Fullscreen::s_program, Fullscreen::s_mods;

TEST_F(Fullscreen, AltEnterReachesTheWindowShown)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const struct {
        const char *what;
        std::vector<std::string> env;
        std::vector<std::string> args;
        std::vector<std::string> lines; // all of them, in the log, once toggled
        bool window_manager;
    } cases[] = {
        {"the native window",
         {},
         {},
         {"boot: RefX_Initialise: null-GPU (library-only: no window/GL) (headless=0)",
          "native: fullscreen on (borderless desktop)"},
         false},
        // A reference screenshot target the run never reaches keeps RefCore's window, which is
        // then the display.
        {"RefCore's window without a Vulkan driver",
         {"VK_ICD_FILENAMES=/nonexistent/no-driver.json"},
         {"--screenshot-on-frame", "1000000"},
         {"native display unavailable", "boot: RefCore window fullscreen on (borderless desktop)"},
         false},
        {"the native window under openbox", {}, {}, {"native: fullscreen on (borderless desktop)"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = test_make_dir("fullscreen-log");
        const std::string log = dir + "/tindrel.log";
        std::thread wm;
        if (c.window_manager) {
            // openbox runs its start-up command once it manages the screen.
            const std::string ready = dir + "/openbox-ready";
            wm = std::thread([&, ready] {
                test_run({"/usr/bin/openbox", "--startup", "/usr/bin/touch " + ready}, s_home, {});
            });
            for (int i = 0; i < 600 && !fs::exists(ready); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(fs::exists(ready)) << "openbox did not start";
        }
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        RunResult run;
        std::atomic<int> done{0};
        // The guard ends a run whose window never got the key; Escape ends it once toggled.
        std::thread game([&] {
            std::vector<std::string> argv = {s_program,  test_demo_dir() + "/demo.cue",
                                             "--mods-dir", s_mods,
                                             "--window",   "640x480",
                                             "--log-file", log,
                                             "--max-runtime-seconds", "240"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            run = test_run(argv, s_home, env);
            done.store(1);
        });
        // test_run's pipes are inheritable: xdotool starts only once the program has been spawned.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A window found while the program starts up may be gone before it is focused (X's
        // BadWindow): the search is made again until the focus holds.
        RunResult focus;
        for (int attempt = 0; attempt < 60 && !done.load(); attempt++) {
            focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                              "Keltovar", "windowfocus", "--sync"},
                             s_home, {});
            if (focus.exit_code == 0) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(focus.exit_code, 0) << focus.output;
        // The keys wait for the game's loop (frame 65 in the log): a busy machine takes long to
        // get there. Then Alt (keycode 64) and Return (36) are tapped, every 10 s until the log
        // tells the toggle; a second toggle before the first was logged only adds an "off".
        for (int i = 0; i < 1800 && !done.load(); i++) {
            if (has(test_read_file(log), "loop: frame=65 ")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        bool seen = false;
        for (int poll = 0; poll < 900 && !done.load() && !seen; poll++) {
            if (poll % 50 == 0) {
                const RunResult key = test_run({"/usr/bin/xdotool", "keydown", "64", "keydown", "36",
                                                "keyup", "36", "keyup", "64"},
                                               s_home, {});
                EXPECT_EQ(key.exit_code, 0) << key.output;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            seen = has_all(test_read_file(log), c.lines);
        }
        EXPECT_TRUE(seen) << test_read_file(log);
        if (c.window_manager && seen) {
            const std::string shot = dir + "/fullscreen-openbox.png";
            EXPECT_TRUE(test_take_player_screenshot(s_home, shot, [&] { return done.load(); }));
            const std::string pictures = test_binary_dir() + "/test-pictures/input";
            fs::create_directories(pictures);
            if (fs::exists(shot))
                fs::copy_file(shot, pictures + "/fullscreen-openbox.png",
                              fs::copy_options::overwrite_existing);
        }
        if (!done.load()) test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        game.join();
        if (c.window_manager) {
            test_run({"/usr/bin/openbox", "--exit"}, s_home, {});
            wm.join();
        }
        EXPECT_EQ(run.exit_code, 0) << run.output;
        for (const auto &line : c.lines) EXPECT_TRUE(has(run.output, line)) << line << "\n" << run.output;
        EXPECT_FALSE(has(run.output, "fullscreen toggle: no window shows the game")) << run.output;
        EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
    }
}

} // namespace
