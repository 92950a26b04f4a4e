// tests/core/mods/mods_caption_demo_test.cpp: the example mod caption on the demo disc in a
// window under Xvfb on lavapipe: its present hook's draw_text caption stands yellow low on the
// left of the native picture of frame 400, which a run without the mod does not have. Pictures
// in <build>/test-pictures/mods-caption.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The yellow pixels (red and green high, blue low) in the picture's bottom left quarter; -1
// when the file does not load.
long yellow_bottom_left(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *px = stbi_load(path.c_str(), &w, &h, &n, 3);
    if (!px || w <= 0 || h <= 0) return -1;
    long yellow = 0;
    for (int y = h / 2; y < h; y++)
        for (int x = 0; x < w / 2; x++) {
            const unsigned char *p = px + ((long)y * w + x) * 3;
            if (p[0] >= 200 && p[1] >= 200 && p[2] <= 80) yellow++;
        }
    stbi_image_free(px);
    return yellow;
}

class CaptionDemo : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("caption-home");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/mods-caption";
        fs::create_directories(s_pictures);
    }
    // A window run of 420 frames with a screenshot of frame 400 into <stem>-400-{og,vk}.png.
    static RunResult run(const std::string &stem, const std::string &mods, bool caption)
    {
        for (const char *k : {"og", "vk"}) fs::remove(s_pictures + "/" + stem + "-400-" + k + ".png");
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--mods-dir", mods,
                                         "--window", "640x480", "--renderer", "vk", "--frame-limit", "420",
                                         "--screenshot-on-frame", "400", "--screenshot-output",
                                         s_pictures + "/" + stem + "-{n}.png"};
        if (caption) argv.insert(argv.end(), {"--mods", "caption"});
        return test_run(argv, s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    }
    static std::string picture(const std::string &stem) { return s_pictures + "/" + stem + "-400-vk.png"; }
    static std::string s_home, s_program, s_pictures;
};
std::string CaptionDemo::s_home, CaptionDemo::s_program, CaptionDemo::s_pictures;

TEST_F(CaptionDemo, ThePresentHookCaptionStandsOnTheNativePicture)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string mods = test_make_dir("caption-mods");
    fs::copy(test_source_dir() + "/demo/mods/caption", mods + "/caption", fs::copy_options::recursive);

    const RunResult with = run("caption", mods, true);
    ASSERT_EQ(with.exit_code, 0) << with.output;
    EXPECT_FALSE(has(with.output, "[rhi/vk] validation:")) << with.output;
    EXPECT_TRUE(has(with.output, "caption: first present, F ")) << with.output;
    const RunResult plain = run("plain", test_make_dir("caption-none"), false);
    ASSERT_EQ(plain.exit_code, 0) << plain.output;

    const long captioned = yellow_bottom_left(picture("caption")), bare = yellow_bottom_left(picture("plain"));
    printf("caption: yellow pixels bottom left %ld with the mod, %ld without\n", captioned, bare);
    ASSERT_GE(bare, 0) << picture("plain");
    EXPECT_GE(captioned, bare + 200) << picture("caption");
}

} // namespace
