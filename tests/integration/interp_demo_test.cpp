// The tick capture on the demo disc, headless: with a render rate above the VBL rate the
// capture initialises this game's five regions and switches on, and the object tracker's
// debug line comes every 120 frames; the legacy pacer leaves it off; with run-ahead the led
// ticks keep the tracker going through the level and the run ends cleanly.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The frames of the tracker's debug lines.
std::set<int> objdbg_frames(const std::string &out)
{
    std::set<int> frames;
    const std::regex line(R"(\[interp-objs f=(\d+)\] tracked=\d+ paired=\d+ spawned=\d+ despawned=\d+)");
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        frames.insert(std::stoi((*m)[1]));
    return frames;
}

class InterpDemo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string cue = test_demo_dir() + "/demo.cue";
        ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
        s_home = test_make_dir("interp-demo");
        s_program = test_install_program(s_home);
        const RunResult first = run({"--frame-limit", "1", "--ingest", cue}, {});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static RunResult run(std::vector<std::string> args, std::vector<std::string> env)
    {
        args.insert(args.begin(), {s_program, "--headless"});
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("ALSOFT_DRIVERS=null");
        return test_run(args, s_home, env);
    }
    static std::string s_home, s_program;
};
std::string InterpDemo::s_home, InterpDemo::s_program;

TEST_F(InterpDemo, SixtyFramesASecondSwitchCaptureOnAndTheTrackerReports)
{
    const RunResult r = run({"--render-fps", "60", "--frame-limit", "250"}, {"TINDREL_INTERP_OBJDBG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "interp: initialised: 5 regions, 1200 bytes/snapshot")) << r.output;
    EXPECT_TRUE(has(r.output, "interp: capture enabled (render-fps=60 > sim ~30 Hz)")) << r.output;
    EXPECT_TRUE(has(r.output, "[interp-objs f=240] ")) << r.output;
}

TEST_F(InterpDemo, TheLegacyPacerLeavesCaptureOff)
{
    const RunResult r = run({"--render-fps", "0", "--frame-limit", "250"}, {"TINDREL_INTERP_OBJDBG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "interp: initialised: 5 regions, 1200 bytes/snapshot")) << r.output;
    EXPECT_FALSE(has(r.output, "capture enabled")) << r.output;
    EXPECT_TRUE(objdbg_frames(r.output).empty()) << r.output;
}

// The frames of the stored snapshots' debug lines.
std::vector<int> stored_frames(const std::string &out)
{
    std::vector<int> frames;
    const std::regex line(R"(\[cap-roll f=(\d+) tick=\d+\])");
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
        frames.push_back(std::stoi((*m)[1]));
    return frames;
}

// Run-ahead captures its led ticks through the level: a snapshot for every submitted frame
// (every second VBL, four VBLs ahead of the committed one), the tracker's lines before the
// level as without it, and a clean end. In the level only the VBLs with a submitted frame are
// captured, and those end on odd frames here, so the tracker's line of every 120th frame does
// not come there.
TEST_F(InterpDemo, RunAheadKeepsCapturingThroughTheLevel)
{
    const RunResult r = run({"--render-fps", "60", "--runahead", "2", "--frame-limit", "910"},
                            {"TINDREL_INTERP_OBJDBG=1", "TINDREL_CAP_ROLL_DBG=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "armed: leading presentation by 2 tick(s)")) << r.output;
    const std::set<int> objdbg = objdbg_frames(r.output);
    EXPECT_TRUE(objdbg.count(120) && objdbg.count(240)) << r.output;
    int in_level = 0, last = 0;
    for (int f : stored_frames(r.output)) {
        if (f < 600) continue;
        in_level++;
        last = f;
    }
    EXPECT_GE(in_level, 140) << r.output;
    EXPECT_GE(last, 905) << "led past the committed frame limit's last ticks";
}

} // namespace
