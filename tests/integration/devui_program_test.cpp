// The developer overlay on the demo disc under Xvfb: asked to open in a run that is headless or
// on the reference renderer, the program says the overlay is inert there, and a windowed run
// without the request says nothing of it; a windowed Vulkan run (lavapipe, validation on) with
// --devui-open 1 opens it at boot, drawn in the player's screenshots (test-pictures/ui/
// devui-open.png) until the devui key closes it; Escape, typed through the X server, closes it
// (devui-escaped.png) and the devui key (M, by keycode) opens it again (devui-reopened.png).
#include "tests/support/test_env.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

const char INERT[] = "--devui-open is inert in this run: the dev config overlay exists only in a "
                     "windowed native-vk session";

TEST(DevuiProgram, OpenRequestIsInertOutsideAWindowedVulkanRun)
{
    const std::string home = test_make_dir("devui-program");
    std::string failure;
    const std::string program = test_install_booted_program(home, &failure);
    ASSERT_FALSE(program.empty()) << failure;
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

    const struct {
        std::vector<std::string> args;
        std::vector<std::string> extra_env;
        bool inert;
    } cases[] = {
        {{"--headless", "--devui-open", "1"}, {}, true},
        {{"--renderer", "refcore", "--devui-open", "1"}, {}, true},
        {{"--headless"}, {"TINDREL_DEVUI_OPEN=1"}, true},
        {{"--headless", "--devui-open", "0"}, {"TINDREL_DEVUI_OPEN=1"}, false},
        {{"--renderer", "refcore"}, {}, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {program, "--disc", cue, "--frame-limit", "20"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::vector<std::string> e = env;
        e.insert(e.end(), c.extra_env.begin(), c.extra_env.end());
        const RunResult r = test_run(argv, home, e);
        std::string what;
        for (const auto &a : argv) what += a + " ";
        EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.output;
        EXPECT_EQ(r.output.find(INERT) != std::string::npos, c.inert) << what << "\n" << r.output;
    }
}

// The share of the title bar's pixels in the overlay's title colours (active or not), and its
// bright text pixels, in a player screenshot: the window's first place is (24, 24).
struct TitleBar {
    double background = 0;
    int text = 0;
};
TitleBar title_bar(const std::string &png)
{
    TitleBar t;
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(png.c_str(), &w, &h, &n, 3);
    EXPECT_NE(px, nullptr) << png;
    if (!px) return t;
    auto near = [](const unsigned char *q, int r, int g, int b) {
        return std::abs(q[0] - r) <= 16 && std::abs(q[1] - g) <= 16 && std::abs(q[2] - b) <= 16;
    };
    int all = 0, bg = 0;
    for (int y = 26; y < 40 && y < h; y++)
        for (int x = 30; x < 500 && x < w; x++, all++) {
            const unsigned char *q = &px[((size_t)y * w + x) * 3];
            bg += near(q, 41, 74, 122) || near(q, 10, 10, 10);
            t.text += q[0] > 180 && q[1] > 180 && q[2] > 180;
        }
    stbi_image_free(px);
    t.background = all ? (double)bg / all : 0;
    return t;
}

TEST(DevuiProgram, OpenAtBootInAWindowedVulkanRunUntilTheKeyClosesIt)
{
    const std::string home = test_make_dir("devui-window");
    std::string failure;
    const std::string program = test_install_booted_program(home, &failure);
    ASSERT_FALSE(program.empty()) << failure;
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};

    // The devui action has no default key (a developer instrument): the run binds M. Each
    // picture is asked for twice, a second apart, and the second kept (a screenshot request
    // makes a rarely presenting window present); after the key the last of four, as a loaded
    // machine may take the first before the toggle reached a present.
    const std::string config = home + "/tindrel.toml", script = home + "/devui.txt";
    test_write_file(config, "[keys.host]\ndevui = \"M\"\n");
    test_write_file(script, "5000ms shot\n6000ms shot\n7000ms keydown M\n7500ms keyup M\n"
                            "8500ms shot\n9500ms shot\n10500ms shot\n11500ms shot\n"
                            "12000ms keydown Escape\n");
    std::vector<std::string> e = env;
    e.push_back("TINDREL_MOUSE_INJECT=" + script);
    const RunResult r = test_run({program, "--renderer", "vk", "--window", "640x480", "--config",
                                  config, "--devui-open", "1", "--max-runtime-seconds", "600"},
                                 home, e);
    // Escape, the script's last step, ends the run once every picture was asked for, however
    // slow the loop is; the time limit only stops a hang.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("tindrel-exit: reason=user-quit"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("dev config overlay ready (M toggles) — open at boot (--devui-open)"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find(INERT), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[rhi/vk] validation:"), std::string::npos) << r.output;

    std::vector<std::string> shots;
    for (const auto &f : fs::recursive_directory_iterator(home))
        if (f.is_regular_file() && f.path().filename().string().rfind("tindrel-", 0) == 0 &&
            f.path().extension() == ".png")
            shots.push_back(f.path().string());
    std::sort(shots.begin(), shots.end(), [](const std::string &a, const std::string &b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
    ASSERT_EQ(shots.size(), 6u) << r.output;
    const std::string pictures = test_binary_dir() + "/test-pictures/ui";
    fs::create_directories(pictures);
    fs::copy_file(shots[1], pictures + "/devui-open.png", fs::copy_options::overwrite_existing);
    fs::copy_file(shots[5], pictures + "/devui-closed.png", fs::copy_options::overwrite_existing);
    const TitleBar open = title_bar(shots[1]), closed = title_bar(shots[5]);
    EXPECT_GT(open.background, 0.6) << "the title bar at (24, 24)";
    EXPECT_GT(open.text, 40) << "the title's text";
    EXPECT_LT(closed.background, 0.2) << "no overlay after the key";
}

// The overlay opened at boot; Escape closes it (its key repeats quit nothing), and the devui key
// the configuration binds opens it again. A script asks for a picture every second; the newest after each key is kept.
TEST(DevuiProgram, EscapeClosesAndTheKeyReopens)
{
    const std::string home = test_make_dir("devui-reopen");
    const std::string program = test_install_program(home);
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string config = home + "/tindrel.toml", script = home + "/shots.txt";
    const std::string log = home + "/run.log";
    test_write_file(config, "[keys.host]\ndevui = \"M\"\n");
    std::string shots;
    for (int s = 2; s < 240; s++) shots += std::to_string(s * 1000) + "ms shot\n";
    test_write_file(script, shots);
    RunResult run;
    std::atomic<int> done{0};
    std::thread game([&] {
        run = test_run({program, cue, "--renderer", "vk", "--window", "640x480", "--config", config,
                        "--devui-open", "1", "--max-runtime-seconds", "240", "--log-file", log},
                       home,
                       {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_MOUSE_INJECT=" + script});
        done.store(1);
    });
    auto loop_lines = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("loop: frame="); at != std::string::npos;
             at = text.find("loop: frame=", at + 1))
            n++;
        return n;
    };
    auto wait_lines = [&](size_t more) {
        const size_t before = loop_lines();
        for (int i = 0; i < 1200 && !done.load() && loop_lines() < before + more; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    // A key is held past the X server's auto-repeat delay and a loop line (64 frames), so its
    // repeats come in and the loop sees it held; what it did is given two more loop lines to
    // reach a picture, and the newest picture then shows it.
    auto press = [&](const char *key) {
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", key}, home, {}).exit_code, 0) << key;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        wait_lines(1);
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keyup", key}, home, {}).exit_code, 0) << key;
        wait_lines(2);
        std::string newest;
        for (const auto &f : fs::recursive_directory_iterator(home))
            if (f.is_regular_file() && f.path().filename().string().rfind("tindrel-", 0) == 0 &&
                f.path().extension() == ".png" &&
                (newest.empty() || fs::last_write_time(f.path()) > fs::last_write_time(newest)))
                newest = f.path().string();
        return newest;
    };
    for (int i = 0; i < 1800 && !done.load() && loop_lines() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                        "windowfocus", "--sync"},
                       home, {})
                  .exit_code,
              0);
    // Escape goes by name: xdotool reads "9", its keycode, as the digit key.
    const std::string closed = press("Escape");
    const std::string reopened = press("58"); // M
    // Escape closes the reopened overlay first, then quits.
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    game.join();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("dev config overlay ready (M toggles) — open at boot"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("[rhi/vk] validation:"), std::string::npos) << run.output;
    ASSERT_FALSE(closed.empty()) << run.output;
    ASSERT_FALSE(reopened.empty()) << run.output;
    const std::string pictures = test_binary_dir() + "/test-pictures/ui";
    fs::create_directories(pictures);
    fs::copy_file(closed, pictures + "/devui-escaped.png", fs::copy_options::overwrite_existing);
    fs::copy_file(reopened, pictures + "/devui-reopened.png", fs::copy_options::overwrite_existing);
    EXPECT_LT(title_bar(closed).background, 0.2) << "no overlay after Escape";
    EXPECT_GT(title_bar(reopened).background, 0.6) << "the title bar at (24, 24) after M";
}

} // namespace
