// --debug-triangle on the demo disc, headless: the boot logs the switch and RefCore's picture
// of a frame shows the fixed orange triangle, which the same frame without the switch does not
// have. Pictures land in <build>/test-pictures/debug-triangle.
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The triangle's colour (255, 64, 32).
bool orange(const unsigned char *p) { return p[0] > 230 && p[1] > 40 && p[1] < 90 && p[2] < 60; }

// Orange pixels in a box inside the triangle, in the console's 320 x 240 display coordinates:
// (256, 24), (48, 200), (464, 200) covers x 120..300 for y 140..190.
int orange_inside(const Picture &p)
{
    int n = 0;
    for (int y = 140; y < 190; y++)
        for (int x = 120; x < 300; x++) n += orange(p.at(x * p.w / 320, y * p.h / 240));
    return n;
}

const int SHOT_FRAME = 60;

TEST(DebugTriangleDemo, TheReferencePictureShowsTheTriangleOnlyWithTheSwitch)
{
    std::string home, program, failure;
    ASSERT_TRUE(test_booted_demo("debug-triangle", &home, &program, &failure)) << failure;
    const std::string pictures = test_binary_dir() + "/test-pictures/debug-triangle";
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    const struct {
        const char *stem;
        bool on;
    } runs[] = {{"plain", false}, {"triangle", true}};
    int inside[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(runs[i].stem);
        std::vector<std::string> argv = {program, "--headless", "--disc", test_demo_dir() + "/demo.cue",
                                         "--frame-limit", std::to_string(SHOT_FRAME + 10),
                                         "--screenshot-on-frame", std::to_string(SHOT_FRAME),
                                         "--screenshot-output", pictures + "/" + runs[i].stem + ".png"};
        if (runs[i].on) argv.push_back("--debug-triangle");
        const RunResult r = test_run(argv, home, test_demo_env());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(has(r.output, "debug-triangle enabled — emitting hardcoded POLY_F3 each frame"),
                  runs[i].on)
            << r.output;
        Picture p;
        const std::string path = pictures + "/" + runs[i].stem + "-og.png";
        ASSERT_TRUE(p.load(path)) << path << "\n" << r.output;
        inside[i] = orange_inside(p);
    }
    const int box = 180 * 50;
    EXPECT_LT(inside[0], box / 100) << "the demo's own picture has next to no orange there";
    EXPECT_GT(inside[1], box * 9 / 10) << "the triangle covers the box";
}

} // namespace
