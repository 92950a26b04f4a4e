// The free camera and the camera lock on the demo disc: the keys from an input script (F, "]",
// F again) and their lines, the movie lock while a movie records, the lock's pose warning, and
// the sky-stage movie replayed in the native window (lavapipe, validation on) with the lock
// held at a scripted pose: the view comes from the pose while every gameplay hash stays the one
// of the run without it.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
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
        std::string failure;
        s_program = test_install_booted_program(s_home, &failure);
        ASSERT_FALSE(s_program.empty()) << failure;
        s_out = test_binary_dir() + "/test-pictures/freecam-demo";
        fs::create_directories(s_out);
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

} // namespace
