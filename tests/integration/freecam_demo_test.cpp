// The free camera and the camera lock on the demo disc: the keys from an input script (F, "]",
// F again) and their lines, the movie lock while a movie records, the lock's pose warning, and
// the sky-stage movie replayed in the native window (lavapipe, validation on) with the lock
// held at a scripted pose: the view comes from the pose while every gameplay hash stays the one
// of the run without it; and the keys of the free camera, typed through the X server (xdotool,
// by keycode) in a windowed run, moving the camera only: Space rises and is no Select, which in
// level 10 sends the demo to its title, until the free camera is off again.
#include "tests/support/sky_stage_movie.h"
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

bool has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

class FreecamDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(s_cue)) << "the demo disc is built by the normal build: " << s_cue;
        s_home = test_make_dir("freecam-demo");
        s_program = test_install_program(s_home);
        s_out = test_binary_dir() + "/test-pictures/freecam-demo";
        fs::create_directories(s_out);
        const RunResult first = test_run(
            {s_program, "--headless", "--frame-limit", "1", "--ingest", s_cue}, s_home, env());
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static std::vector<std::string> env(std::vector<std::string> more = {})
    {
        more.push_back("SDL_AUDIODRIVER=dummy");
        more.push_back("ALSOFT_DRIVERS=null");
        return more;
    }
    // A headless run of n VBLs with an input script (a line per key edge, counted in passes).
    static RunResult scripted(const std::string &name, const std::string &script,
                              std::vector<std::string> args, std::vector<std::string> more_env = {})
    {
        const std::string path = s_out + "/" + name + ".txt";
        test_write_file(path, script);
        std::vector<std::string> argv = {s_program, s_cue, "--headless", "--input-lock"};
        argv.insert(argv.end(), args.begin(), args.end());
        more_env.push_back("TINDREL_MOUSE_INJECT=" + path);
        return test_run(argv, s_home, env(more_env));
    }
    static std::string s_cue, s_home, s_program, s_out;
};
std::string FreecamDemo::s_cue, FreecamDemo::s_home, FreecamDemo::s_program, FreecamDemo::s_out;

TEST_F(FreecamDemo, KeysToggleAndStepTheSpeed)
{
    const RunResult r = scripted("keys",
                                 "100 keydown F\n102 keyup F\n110 keydown ]\n112 keyup ]\n"
                                 "120 keydown F\n122 keyup F\n",
                                 {"--frame-limit", "200"}, {"TINDREL_CAMLOCK_POSE=100,200"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output,
                    "freecam: ON — WASD move, arrows look, Space/LShift up/down, [ ] speed (step "
                    "2/4), T teleport Kelto here"))
        << r.output;
    EXPECT_TRUE(has(r.output, "speed step 3/4")) << r.output;
    EXPECT_TRUE(has(r.output, "OFF — camera returned to the game")) << r.output;
    EXPECT_TRUE(has(r.output, "TINDREL_CAMLOCK_POSE needs at least x,y,z (got 2 numbers)"))
        << r.output;
}

TEST_F(FreecamDemo, RecordingAMovieRefusesTheFreeCamera)
{
    const std::string movie = s_out + "/recorded.bk2";
    const RunResult r = scripted("record", "100 keydown F\n102 keyup F\n",
                                 {"--frame-limit", "200", "--bk2-record", movie});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "engage refused: a bk2 movie is replaying or recording")) << r.output;
    EXPECT_FALSE(has(r.output, "freecam: ON")) << r.output;
}

TEST_F(FreecamDemo, TheLockedViewIsRenderOnly)
{
    const std::string movie = test_sky_stage_movie(s_home);
    ASSERT_FALSE(movie.empty());
    std::string logs[2];
    for (int locked = 0; locked < 2; locked++) {
        const std::string hashes = s_out + (locked ? "/locked.csv" : "/free.csv");
        std::vector<std::string> e = env();
        if (locked) e.push_back("TINDREL_CAMLOCK_POSE=100,200,300");
        const RunResult r =
            test_run({s_program, s_cue, "--bk2", movie, "--window", "640x480", "--renderer", "vk",
                      "--frame-limit", "300", "--gameplay-hash-log", hashes},
                     s_home, e);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        if (locked) {
            EXPECT_TRUE(has(r.output, "scripted pose (100, 200, 300) yaw=0 pitch=0")) << r.output;
            EXPECT_TRUE(has(r.output, "[camlock] pos=(100, 200, 300) yaw=0 pitch=0")) << r.output;
        }
        logs[locked] = test_read_file(hashes);
    }
    ASSERT_FALSE(logs[0].empty());
    EXPECT_EQ(logs[0], logs[1]);
}

// Level 10's picture with the free camera on and Space held lands in
// <build>/test-pictures/freecam-demo/space-held.png.
TEST_F(FreecamDemo, TheFreeCamerasKeysReachNoPad)
{
    const std::string dir = test_make_dir("freecam-keys"), log = dir + "/run.log";
    RunResult run;
    std::atomic<int> done{0};
    std::thread game([&] {
        run = test_run({s_program, s_cue, "--window", "640x480", "--max-runtime-seconds", "240",
                        "--log-file", log},
                       s_home, env());
        done.store(1);
    });
    auto logged = [&](const std::string &what) { return has(test_read_file(log), what); };
    auto wait_for = [&](const std::string &what) {
        for (int i = 0; i < 1800 && !done.load() && !logged(what); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return logged(what);
    };
    auto scenes = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("demo: scene "); at != std::string::npos;
             at = text.find("demo: scene ", at + 1))
            n++;
        return n;
    };
    // The loop logs a line every 64 frames: a key is held until two more lines are in the log
    // (and at least two seconds), so its level is seen by the loop on a busy machine too.
    auto loop_lines = [&] {
        const std::string text = test_read_file(log);
        size_t n = 0;
        for (size_t at = text.find("loop: frame="); at != std::string::npos;
             at = text.find("loop: frame=", at + 1))
            n++;
        return n;
    };
    auto hold = [&](const char *keycode) {
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", keycode}, s_home, {}).exit_code, 0);
        const size_t before = loop_lines();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 1200 && !done.load() && loop_lines() < before + 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(test_run({"/usr/bin/xdotool", "keyup", keycode}, s_home, {}).exit_code, 0);
    };
    ASSERT_TRUE(wait_for("demo: scene 10")) << test_read_file(log);
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Keltovar",
                        "windowfocus", "--sync"},
                       s_home, {})
                  .exit_code,
              0);
    const size_t in_level = scenes();
    hold("41"); // F: the free camera on
    EXPECT_TRUE(wait_for("freecam: ON")) << test_read_file(log);
    EXPECT_EQ(test_run({"/usr/bin/xdotool", "keydown", "65"}, s_home, {}).exit_code, 0); // Space
    const std::string shot = s_out + "/space-held.png";
    fs::remove(shot);
    for (int poll = 0; poll < 300 && !done.load() && !fs::exists(shot); poll++) {
        if (poll % 25 == 0) test_run({"/usr/bin/xdotool", "key", "96"}, s_home, {}); // F12
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const auto &e : fs::recursive_directory_iterator(s_home))
            if (e.is_regular_file() && e.path().extension() == ".png" &&
                e.path().filename().string().rfind("tindrel-", 0) == 0) {
                fs::rename(e.path(), shot);
                break;
            }
    }
    EXPECT_TRUE(fs::exists(shot));
    hold("65");
    EXPECT_EQ(scenes(), in_level) << "Space reached the game as Select:\n" << test_read_file(log);
    hold("41"); // F: the free camera off, and Space is Select again
    EXPECT_TRUE(wait_for("freecam: OFF")) << test_read_file(log);
    hold("65");
    for (int i = 0; i < 1800 && !done.load() && scenes() == in_level; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(scenes(), in_level) << "Space is no Select with the free camera off:\n"
                                  << test_read_file(log);
    for (int i = 0; i < 20 && !done.load(); i++) {
        test_run({"/usr/bin/xdotool", "key", "Escape"}, s_home, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    game.join();
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

} // namespace
