// Alt+Enter typed through the X server (xdotool) toggles fullscreen on whichever window shows the
// game: the native Vulkan window on lavapipe, or RefCore's GL window when no Vulkan driver is
// found. Xvfb runs no window manager, so the X window keeps its geometry: the program's log says
// what SDL was asked.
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
        std::vector<std::string> lines; // all of them, in the log, once toggled
    } cases[] = {
        {"the native window", {}, {"native: fullscreen on (borderless desktop)"}},
        {"RefCore's window without a Vulkan driver",
         {"VK_ICD_FILENAMES=/nonexistent/no-driver.json"},
         {"native display unavailable", "boot: RefCore window fullscreen on (borderless desktop)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string log = test_make_dir("fullscreen-log") + "/tindrel.log";
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        env.insert(env.end(), c.env.begin(), c.env.end());
        RunResult run;
        std::atomic<int> done{0};
        // The guard ends a run whose window never got the key; Escape ends it once toggled.
        std::thread game([&] {
            run = test_run({s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods, "--window",
                            "640x480", "--log-file", log, "--max-runtime-seconds", "240"},
                           s_home, env);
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
        // Alt+Enter held for half a second, so a pass of the loop sees it held, every 10 s until
        // the log tells the toggle (a busy machine may stall a pass longer); a second toggle
        // before the first was logged only adds an "off".
        bool seen = false;
        for (int poll = 0; poll < 900 && !done.load() && !seen; poll++) {
            if (poll % 50 == 0) {
                const RunResult key = test_run({"/usr/bin/xdotool", "keydown", "alt+Return", "sleep", "0.5",
                                                "keyup", "alt+Return"},
                                               s_home, {});
                EXPECT_EQ(key.exit_code, 0) << key.output;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            seen = has_all(test_read_file(log), c.lines);
        }
        if (!done.load()) test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        game.join();
        EXPECT_EQ(run.exit_code, 0) << run.output;
        for (const auto &line : c.lines) EXPECT_TRUE(has(run.output, line)) << line << "\n" << run.output;
        EXPECT_FALSE(has(run.output, "fullscreen toggle: no window shows the game")) << run.output;
        EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
    }
}

} // namespace
