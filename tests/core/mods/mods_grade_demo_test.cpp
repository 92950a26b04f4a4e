// tests/core/mods/mods_grade_demo_test.cpp: the example mod grade on the demo disc in a window
// under Xvfb on lavapipe: its shader compiled once and cached (the cache passes spirv-val), the
// native picture of frame 400 grey while RefCore's and a run without the mod are coloured, and
// the next start compiling nothing. Pictures in <build>/test-pictures/mods-grade.
#include "tests/support/test_env.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The share of a picture's pixels whose three channels lie within 3 of each other; -1 when the
// file does not load.
double grey_share(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px || w <= 0 || h <= 0) return -1.0;
    long grey = 0;
    for (long i = 0; i < (long)w * h; i++) {
        const int r = px[i * 3], g = px[i * 3 + 1], b = px[i * 3 + 2];
        const int hi = std::max(r, std::max(g, b)), lo = std::min(r, std::min(g, b));
        if (hi - lo <= 3) grey++;
    }
    stbi_image_free(px);
    return (double)grey / ((double)w * h);
}

class GradeDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("grade-home");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/mods-grade";
        fs::create_directories(s_pictures);
    }
    // A window run of 420 frames with a screenshot of frame 400 into <stem>-400-{og,vk}.png.
    static RunResult run(const std::string &stem, const std::string &mods, bool grade)
    {
        for (const char *k : {"og", "vk"}) fs::remove(s_pictures + "/" + stem + "-400-" + k + ".png");
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", mods,
                                         "--window", "640x480", "--renderer", "vk", "--frame-limit", "420",
                                         "--screenshot-on-frame", "400", "--screenshot-output",
                                         s_pictures + "/" + stem + "-{n}.png"};
        if (grade) argv.insert(argv.end(), {"--mods", "grade"});
        return test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    }
    static std::string picture(const std::string &stem, const char *kind)
    {
        return s_pictures + "/" + stem + "-400-" + kind + ".png";
    }
    static std::string s_home, s_program, s_pictures;
};
std::string GradeDemo::s_home, GradeDemo::s_program, GradeDemo::s_pictures;

TEST_F(GradeDemo, TheNativePictureTurnsGreyAndTheCacheHolds)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string mods = test_make_dir("grade-mods");
    fs::copy(test_source_dir() + "/demo/mods/grade", mods + "/grade", fs::copy_options::recursive);

    const RunResult first = run("grade", mods, true);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    EXPECT_FALSE(has(first.output, "[rhi/vk] validation:")) << first.output;
    EXPECT_TRUE(has(first.output, "grade: shader shaders/grade.frag compiled (")) << first.output;
    EXPECT_TRUE(has(first.output, "mod:grade: grey strength 1.00")) << first.output;
    const std::string spv = mods + "/grade/.build/shaders/shaders_grade.frag.spv";
    ASSERT_TRUE(fs::exists(spv));
    EXPECT_EQ(std::system(("spirv-val --target-env vulkan1.0 '" + spv + "'").c_str()), 0);
    const double vk = grey_share(picture("grade", "vk")), og = grey_share(picture("grade", "og"));
    printf("grade: grey share native %.4f, RefCore %.4f\n", vk, og);
    EXPECT_GE(vk, 0.98) << picture("grade", "vk");
    EXPECT_GE(og, 0.0) << picture("grade", "og");
    EXPECT_LT(og, 0.9) << "RefCore's picture stays coloured";

    const RunResult plain = run("plain", test_make_dir("no-mods"), false);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;
    const double vk_plain = grey_share(picture("plain", "vk"));
    EXPECT_GE(vk_plain, 0.0);
    EXPECT_LT(vk_plain, 0.9) << "without the mod the native picture is coloured";

    const RunResult again = run("again", mods, true);
    ASSERT_EQ(again.exit_code, 0) << again.output;
    EXPECT_FALSE(has(again.output, "compiled (")) << again.output;
    EXPECT_GE(grey_share(picture("again", "vk")), 0.98);
}

} // namespace
