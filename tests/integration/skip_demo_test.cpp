// Skip-to-level on the demo disc in the native window: the title hands the level over through its
// words, the fast-forward ends as the level plays, and the window shows the level from there on; a
// level the disc does not hold is refused and the title plays on (the credits skip:
// demo_levels_test).
// Pictures land in <build>/test-pictures/skip-demo.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The distinct colours of a picture (a black window has one).
size_t colours_in(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px) return 0;
    std::set<unsigned> seen;
    for (size_t i = 0; i < (size_t)w * h; i++)
        seen.insert((unsigned)px[3 * i] << 16 | (unsigned)px[3 * i + 1] << 8 | px[3 * i + 2]);
    stbi_image_free(px);
    return seen.size();
}

struct SkipCase {
    const char *name;
    std::vector<std::string> args;
    int level;        // 0: the skip is refused
    const char *line; // a further line the run prints, or null
};

class SkipDemo : public ::testing::TestWithParam<SkipCase> {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("skip-demo");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/skip-demo";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
    }
    static std::string s_home, s_program, s_pictures;
};
std::string SkipDemo::s_home, SkipDemo::s_program, SkipDemo::s_pictures;

// The run lasts 240 VBLs, the title's own way to level 10 300: a skip that waits for the title
// never reaches a level, and one that holds the presents back shows nothing.
TEST_P(SkipDemo, TheSkipEndsInTheLevelShown)
{
    const SkipCase &c = GetParam();
    std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--renderer", "vk",
                                     "--window", "640x480", "--frame-limit", "240",
                                     "--screenshot-on-frame", "200", "--screenshot-output",
                                     s_pictures + "/" + c.name + "-{n}.png"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    if (c.line) { EXPECT_TRUE(has(r.output, c.line)) << r.output; }
    std::vector<std::string> scenes;
    for (const std::string &l : test_lines_with(r.output, "demo: scene "))
        scenes.push_back(l.substr(l.find("demo: scene ")));
    if (c.level == 0) {
        // Refused: the title plays on at its own pace.
        EXPECT_FALSE(has(r.output, "induced demo-transition")) << r.output;
        EXPECT_EQ(scenes, (std::vector<std::string>{"demo: scene 0"})) << r.output;
    } else {
        const std::string level = std::to_string(c.level);
        EXPECT_TRUE(has(r.output, "[skip-to-level] induced demo-transition: level=" + level + " ")) << r.output;
        EXPECT_TRUE(has(r.output, "[skip-to-level] level playable — presents resume at frame=")) << r.output;
        EXPECT_EQ(scenes, (std::vector<std::string>{"demo: scene 0", "demo: scene " + level})) << r.output;
    }

    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex(R"(pace: .*; (\d+)\+\d+\+\d+ present)"))) << r.output;
    EXPECT_GT(std::stoi(m[1]), 50) << "the level's frames are presented";
    const std::string shot = s_pictures + "/" + c.name + "-200-vk.png";
    ASSERT_TRUE(fs::exists(shot)) << r.output;
    EXPECT_GT(colours_in(shot), 50u) << shot << " is not the level's picture";
}

const SkipCase CASES[] = {
    {"level10", {"--skip-to-level", "10"}, 10, nullptr},
    {"level12", {"--skip-to-level", "12"}, 12, nullptr},
    {"no_such_level", {"--skip-to-level", "20"}, 0,
     "[skip-to-level] level=20 has no WAD TOC data (unclaimed slot?) — refusing; for a custom level use "
     "TINDREL_CUSTOM_WARP"},
};

INSTANTIATE_TEST_SUITE_P(Skips, SkipDemo, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.name); });

} // namespace
