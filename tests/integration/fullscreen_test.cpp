// Alt+Enter typed through the X server (xdotool, by keycode) toggles fullscreen on whichever
// window shows the game: the native Vulkan window on lavapipe (RefCore then has no window of its
// own), or RefCore's GL window when no Vulkan driver is found and a reference screenshot target
// keeps that window, with and without a window manager (openbox). Without one the X window
// keeps its geometry: the program's log says what SDL was asked. The keys are tapped, as a quick
// hand or a window manager's focus hand-over leaves them, between two passes of the loop; with
// Alt let go before Return, the Return reaches no pad (the title does not start the level).
// The window manager's run saves a player screenshot of the fullscreen window in
// <build>/test-pictures/input/.
#include "tests/support/test_env.h"
#include <atomic>
#include <cstdlib>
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
        const RunResult focus = test_focus_game_window(s_home, [&] { return done.load() != 0; });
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

// The frame of the last "loop: frame=N" line before at in log (-1 when none).
int loop_frame_before(const std::string &log, size_t at)
{
    const std::string lead = "loop: frame=";
    const size_t found = log.rfind(lead, at);
    return found == std::string::npos ? -1 : atoi(log.c_str() + found + lead.size());
}

// Alt let go before Return, as a quick hand does: the window goes fullscreen and the game sees
// no Start (which on the title enters level 10 at once; left alone the title lasts 300 frames).
// Judged over at least 64 frames after the toggle, all before the title's own end.
TEST_F(Fullscreen, AltLetGoFirstPressesNothingInTheGame)
{
    const std::string dir = test_make_dir("fullscreen-alt-first");
    const std::string log = dir + "/tindrel.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game([&] {
        run = test_run({s_program, test_demo_dir() + "/demo.cue", "--mods-dir", s_mods, "--window", "640x480",
                        "--log-file", log, "--max-runtime-seconds", "240"},
                       s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        done.store(1);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const RunResult focus = test_focus_game_window(s_home, [&] { return done.load() != 0; });
    EXPECT_EQ(focus.exit_code, 0) << focus.output;
    auto wait_for = [&](auto ready) {
        for (int i = 0; i < 1800 && !done.load(); i++) {
            if (ready(test_read_file(log))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ready(test_read_file(log));
    };
    EXPECT_TRUE(wait_for([](const std::string &text) { return has(text, "loop: frame=65 "); }));
    // Alt (keycode 64), Return (36), Alt up, then Return up a moment later.
    const RunResult key = test_run({"/usr/bin/xdotool", "keydown", "64", "sleep", "0.2", "keydown", "36", "sleep",
                                    "0.3", "keyup", "64", "sleep", "0.3", "keyup", "36"},
                                   s_home, {});
    EXPECT_EQ(key.exit_code, 0) << key.output;
    const std::string toggled = "native: fullscreen on (borderless desktop)";
    ASSERT_TRUE(wait_for([&](const std::string &text) { return has(text, toggled); })) << test_read_file(log);
    const int before = loop_frame_before(test_read_file(log), test_read_file(log).find(toggled));
    const std::string later = "loop: frame=" + std::to_string(before + 128) + " ";
    const bool judged = before >= 0 && before + 128 < 300 && wait_for([&](const std::string &text) {
                            return has(text, later);
                        });
    const std::string seen = test_read_file(log);
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    game.join();
    ASSERT_TRUE(judged) << "the toggle came after frame " << before << ", too late to judge\n" << seen;
    EXPECT_FALSE(has(seen.substr(0, seen.find(later)), "demo: scene 10")) << "Start reached the game\n" << seen;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(has(run.output, "[rhi/vk] validation:")) << run.output;
}

} // namespace
