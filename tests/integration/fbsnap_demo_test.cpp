// The framebuffer snapshots on the demo disc, headless: with TINDREL_FBSNAP_CENSUS every draw
// environment the demo installs is noted on one of its two draw buffers' areas, alternately;
// with TINDREL_FBSNAP=0 nothing is noted. Both runs end well.
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char AREA0[] = "[fbsnap] drawenv area 0 clip=0,240 320x240 ofs=0,240 isbg=1 had_px=0";
const char AREA1[] = "[fbsnap] drawenv area 1 clip=0,0 320x240 ofs=0,0 isbg=1 had_px=0";

class FbsnapDemo : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("fbsnap-demo");
        s_program = test_install_program(s_home);
        const RunResult r = run({"--ingest", test_demo_dir() + "/demo.cue", "--frame-limit", "1"});
        ASSERT_EQ(r.exit_code, 0) << r.output;
    }
    static RunResult run(std::vector<std::string> args, const std::vector<std::string> &env = {})
    {
        args.insert(args.begin(), {s_program, "--headless"});
        std::vector<std::string> e = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
        e.insert(e.end(), env.begin(), env.end());
        return test_run(args, s_home, e);
    }
    static std::string s_home, s_program;
};
std::string FbsnapDemo::s_home, FbsnapDemo::s_program;

// The census lines of a run, in order.
std::vector<std::string> fbsnap_lines(const std::string &output)
{
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("[fbsnap]", 0) == 0) out.push_back(l);
    return out;
}

TEST_F(FbsnapDemo, TheTwoDrawBuffersAreNotedEveryFrameAndNothingWhenSwitchedOff)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    RunResult r = run({cue, "--frame-limit", "60"}, {"TINDREL_FBSNAP_CENSUS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = fbsnap_lines(r.output);
    ASSERT_GE(lines.size(), 20u) << r.output;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_TRUE(lines[i] == AREA0 || lines[i] == AREA1) << i << ": " << lines[i];
    for (size_t i = 1; i < lines.size(); i++)
        EXPECT_NE(lines[i], lines[i - 1]) << "the buffers alternate, line " << i;

    r = run({cue, "--frame-limit", "60"}, {"TINDREL_FBSNAP_CENSUS=1", "TINDREL_FBSNAP=0"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(fbsnap_lines(r.output).empty()) << r.output;
}

} // namespace
