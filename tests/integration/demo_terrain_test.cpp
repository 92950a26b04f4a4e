// The demo's terrain stage, reached with the movie holding L1 at the title: headless, the
// terrain's verification pairs the native terrain, built from the records the demo lays out,
// with the packets the demo's own terrain hook writes on the same frames.
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

std::vector<std::string> lines_with(const std::string &out, const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (has(line, text)) lines.push_back(line.substr(line.find(text)));
    return lines;
}

// Guest frames of the stage (L1 at movie frames 40-55, the path from about guest frame 60):
// near the path's start, half-way and late.
const int VIEW_FRAMES[] = {200, 600, 1000};

class DemoTerrainStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-terrain-stage");
        s_program = test_install_program(s_home);
        s_movie = test_terrain_stage_movie(s_home);
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, env({}));
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static std::vector<std::string> env(std::vector<std::string> more)
    {
        more.push_back("SDL_AUDIODRIVER=dummy");
        more.push_back("ALSOFT_DRIVERS=null");
        return more;
    }
    static RunResult run(int frame_limit, const std::vector<std::string> &more_env)
    {
        return test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--headless",
                         "--frame-limit", std::to_string(frame_limit)},
                        s_home, env(more_env));
    }
    static std::string s_home, s_program, s_movie;
};
std::string DemoTerrainStage::s_home, DemoTerrainStage::s_program, DemoTerrainStage::s_movie;

TEST_F(DemoTerrainStage, NativeTerrainLandsOnTheDemosPackets)
{
    ASSERT_FALSE(s_movie.empty());
    const std::regex ab("\\[terrain-ab\\] sectors=(\\d+) nativeV=(\\d+) tris=(\\d+) capturedV=(\\d+)  "
                        "mean=([0-9.]+) median=([0-9.]+) p90=([0-9.]+) worst=([0-9.]+)  "
                        "<=1px=(\\d+)% <=2px=(\\d+)%");
    const std::regex color("\\[terrain-color\\] matched=(\\d+) .* exact=(\\d+)%");
    for (const int frame : VIEW_FRAMES) {
        SCOPED_TRACE(frame);
        const RunResult r = run(frame + 40, {"TINDREL_TERRAIN_VERIFY=1",
                                             "TINDREL_TERRAIN_VERIFY_FRAME=" + std::to_string(frame)});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "demo: scene 12")) << "L1 at the title enters the terrain stage";
        const std::vector<std::string> reports = lines_with(r.output, "[terrain-ab]");
        ASSERT_FALSE(reports.empty()) << r.output;
        for (const std::string &line : reports) {
            SCOPED_TRACE(line);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, ab)) << r.output;
            EXPECT_GT(std::stoi(m[2]), 0);
            EXPECT_GT(std::stoi(m[4]), 0);
            EXPECT_LE(std::stod(m[6]), 1.0);
            EXPECT_LE(std::stod(m[7]), 1.5);
            EXPECT_GE(std::stoi(m[10]), 99);
        }
        const std::vector<std::string> colours = lines_with(r.output, "[terrain-color]");
        ASSERT_FALSE(colours.empty()) << r.output;
        for (const std::string &line : colours) {
            SCOPED_TRACE(line);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, color)) << r.output;
            EXPECT_GT(std::stoi(m[1]), 0);
            EXPECT_GE(std::stoi(m[2]), 99);
        }
    }
}

} // namespace
