// The canonical 2D carry on the demo disc, headless on lavapipe: every canonical present rolls
// the carry lists through the native display table, and with the epoch probe on each roll says
// so; the demo's 2D is RefCore's, so nothing is carried and nothing is swapped (the title's
// scene, drawn by the paths, has triangles of its own).
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(OverlayCarryDemo, EveryCanonicalPresentRollsAnEmptyCarry)
{
    const std::string cue = test_demo_dir() + "/demo.cue";
    ASSERT_TRUE(fs::exists(cue)) << "the demo disc is built by the normal build: " << cue;
    const std::string home = test_make_dir("overlay-carry-demo");
    const std::string program = test_install_program(home);
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null",
                                          "TINDREL_CARRY_EPOCH_PROBE=1"};
    const RunResult r = test_run({program, cue, "--headless", "--renderer", "vk", "--frame-limit",
                                  "80", "--screenshot-on-frame", "50"},
                                 home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::regex probe(R"(\[carry f=(\d+)\] epoch=\d+ (carry_n=.*) scene_n=\d+ (.*)\n)");
    int lines = 0;
    for (std::sregex_iterator m(r.output.begin(), r.output.end(), probe), end; m != end; ++m) {
        lines++;
        EXPECT_EQ((*m)[2].str() + " " + (*m)[3].str(),
                  "carry_n=0 mismatch=0 stale=0 reapplied=0 eligible=0 swap=0");
    }
    // One roll per canonical present: the demo submits a frame every other VBL.
    EXPECT_GE(lines, 30) << r.output;
    EXPECT_EQ(r.output.find("[rhi/vk] validation:"), std::string::npos) << r.output;
}

} // namespace
