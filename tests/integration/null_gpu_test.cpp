// RefCore's window mode on the demo disc under Xvfb on lavapipe. A windowed native run keeps
// RefCore without a window or GL (null-GPU) and plays on the native window alone: to its frame
// limit, with the player screenshot key (F12) writing the native window's picture of the game,
// and with a savestate saved and loaded in the mode going on as with RefCore's window. Headless
// runs, --renderer refcore and RefCore screenshots open RefCore's window; without a Vulkan
// driver the null-GPU start opens RefCore's window after all and shows the game in it.
// Pictures land in <build>/test-pictures/null-gpu.
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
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

bool bright(const unsigned char *p) { return p[0] > 200 && p[1] > 200 && p[2] > 150; }

// The pixels of p in [x0, x1) x [y0, y1), given in the console's 320 x 240, that are bright.
int bright_in(const Picture &p, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0 * p.h / 240; y < y1 * p.h / 240; y++)
        for (int x = x0 * p.w / 320; x < x1 * p.w / 320; x++) n += bright(p.at(x, y));
    return n;
}

const char NULL_GPU[] = "RefX_Initialise: null-GPU (library-only: no window/GL) (headless=0)";
const char OPENING[] = "RefX_Initialise: opening window (headless=";
const char NO_DISPLAY[] = "native renderer unavailable but RefCore is in null-GPU mode — no display "
                          "path this run";

class NullGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("null-gpu", &s_home, &s_program, &failure)) << failure;
        s_out = test_binary_dir() + "/test-pictures/null-gpu";
        fs::create_directories(s_out);
    }
    static RunResult run(const std::vector<std::string> &extra, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> argv = {s_program, "--window", "640x480"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, test_demo_env(env));
    }
    static std::string s_home, s_program, s_out;
};
std::string NullGpu::s_home, NullGpu::s_program, NullGpu::s_out;

TEST_F(NullGpu, RefCoresWindowOpensOnlyWhenSomethingAsksForItsPicture)
{
    const std::string never = "1000000"; // a target the run never reaches
    const struct {
        const char *what;
        std::vector<std::string> args, env;
        const char *mode;
        bool late_window; // a null-GPU start that opens RefCore's window after all
    } cases[] = {
        {"a windowed native run", {}, {}, NULL_GPU, false},
        {"without a Vulkan driver",
         {},
         {"VK_ICD_FILENAMES=/nonexistent/no-driver.json"},
         NULL_GPU,
         true},
        {"headless", {"--headless"}, {}, OPENING, false},
        {"--renderer refcore", {"--renderer", "refcore"}, {}, OPENING, false},
        {"a RefCore screenshot target",
         {"--screenshot-on-frame", never, "--screenshot-output", s_out + "/never.png"},
         {},
         OPENING,
         false},
        {"present screenshots",
         {"--screenshot-presents-start", never, "--screenshot-output", s_out + "/never.png"},
         {},
         OPENING,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--frame-limit", "120"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(args, c.env);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, c.mode)) << r.output;
        EXPECT_TRUE(has(r.output, "tindrel-exit: reason=frame-limit frames=120")) << r.output;
        EXPECT_FALSE(has(r.output, NO_DISPLAY)) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        if (c.late_window) {
            EXPECT_TRUE(has(r.output, "RefX_Initialise: opening window (headless=0)")) << r.output;
            EXPECT_TRUE(has(r.output, "showing RefCore's own GL window instead")) << r.output;
            EXPECT_TRUE(has(r.output, "RefCore OT rasterization: ON")) << r.output;
            EXPECT_FALSE(has(r.output, "pictures: 0 drawn")) << r.output;
            continue;
        }
        if (c.mode != NULL_GPU) continue;
        EXPECT_TRUE(has(r.output, "RefCore OT rasterization: OFF (the native scene is the picture)"))
            << r.output;
        EXPECT_TRUE(has(r.output, "pictures: 0 drawn, 0 replaced unseen; display read-backs: 0 (0 "
                                  "from the GPU)"))
            << r.output;
        EXPECT_FALSE(has(r.output, "showing RefCore's own GL window")) << r.output;
    }
}

// F12 is the player screenshot: the native window's picture, which in null-GPU mode is the
// only picture there is. On the title the demo draws "TINDREL DEMO" in bright text near the
// top and its star in the middle.
TEST_F(NullGpu, ThePlayerScreenshotIsTheNativeWindowsPicture)
{
    const std::string dir = test_make_dir("null-gpu-shot");
    const std::string log = dir + "/run.log";
    RunResult r;
    std::atomic<int> done{0};
    std::thread game([&] {
        r = run({"--log-file", log, "--max-runtime-seconds", "240"});
        done.store(1);
    });
    bool started = false;
    for (int i = 0; i < 1800 && !done.load() && !started; i++) {
        started = has(test_read_file(log), "loop: frame=65 ");
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(started) << "the game's loop never reached frame 65";
    RunResult focus;
    for (int attempt = 0; attempt < 60 && !done.load(); attempt++) {
        focus = test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                          "windowfocus", "--sync"},
                         s_home, {});
        if (focus.exit_code == 0) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_EQ(focus.exit_code, 0) << focus.output;
    const std::string shot = s_out + "/player-title.png";
    fs::remove(shot);
    test_take_player_screenshot(s_home, shot, [&] { return done.load() != 0; });
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    game.join();
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, NULL_GPU)) << r.output;
    EXPECT_TRUE(has(r.output, "tindrel-exit: reason=user-quit")) << r.output;
    Picture p;
    ASSERT_TRUE(p.load(shot)) << shot << "\n" << r.output;
    EXPECT_EQ(p.w, 640);
    EXPECT_EQ(p.h, 480);
    EXPECT_GT(bright_in(p, 112, 60, 208, 68), 4 * 60) << "the title's text";
    EXPECT_EQ(bright_in(p, 112, 80, 208, 100), 0);
    const unsigned char *top_left = p.at(8, 8), *bottom_right = p.at(630, 470);
    EXPECT_GT(top_left[2], top_left[0]) << "blue at the top left";
    EXPECT_GT(bottom_right[0], bottom_right[2]) << "red at the bottom right";
}

// A state saved and loaded in null-GPU mode holds the CPU's VRAM image: loaded on the title and
// run on, the state 100 frames later is the one saved by the same load in a run where RefCore
// keeps its window but draws nothing either (native-only screenshots at a target never
// reached).
TEST_F(NullGpu, ASavestateRoundTripGoesOnAsWithRefCoresWindow)
{
    const std::string saved = s_out + "/level600.state";
    fs::remove(saved);
    const RunResult a = run({"--frame-limit", "610", "--state-save-on-frame", "600",
                             "--state-save-output", saved});
    ASSERT_EQ(a.exit_code, 0) << a.output;
    EXPECT_TRUE(has(a.output, NULL_GPU)) << a.output;
    ASSERT_TRUE(has(a.output, "saved " + saved + " (frame=600)")) << a.output;
    const struct {
        const char *name;
        std::vector<std::string> args;
        const char *mode;
    } loads[] = {
        {"null-gpu", {}, NULL_GPU},
        {"window",
         {"--screenshot-on-frame", "1000000", "--screenshot-native-only", "--screenshot-output",
          s_out + "/never.png"},
         "RefX_Initialise: opening window (headless=0)"},
    };
    std::string states[2];
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(loads[i].name);
        const std::string out = s_out + "/" + loads[i].name + "700.state";
        fs::remove(out);
        std::vector<std::string> args = {"--frame-limit",       "710", "--state-load-on-frame", "100",
                                         "--state-load-input",  saved, "--state-save-on-frame", "700",
                                         "--state-save-output", out};
        args.insert(args.end(), loads[i].args.begin(), loads[i].args.end());
        const RunResult r = run(args);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, loads[i].mode)) << r.output;
        EXPECT_TRUE(has(r.output, "loaded " + saved + " (frame=600)")) << r.output;
        EXPECT_TRUE(has(r.output, "saved " + out + " (frame=700)")) << r.output;
        states[i] = test_read_file(out);
    }
    ASSERT_EQ(states[0].size(), states[1].size());
    EXPECT_TRUE(states[0] == states[1]) << "the null-GPU run's state at 700 differs";
}

} // namespace
