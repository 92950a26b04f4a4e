// The built-in post-effects on the demo disc under Xvfb on lavapipe with the validation layer:
// raster quantisation and dither on, the GPU timer report names both passes, the run ends
// cleanly, and the native screenshot holds 15-bit colour. Pictures land in
// <build>/test-pictures/native-postfx-demo.
#include "tests/support/test_env.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text)
{
    return out.find(text) != std::string::npos;
}

TEST(NativePostfxDemo, QuantizeAndDitherRunOnTheDemo)
{
    ASSERT_TRUE(fs::exists(test_demo_dir() + "/demo.cue"));
    const std::string home = test_make_dir("native-postfx-demo");
    const std::string pictures = test_binary_dir() + "/test-pictures/native-postfx-demo";
    fs::create_directories(pictures);
    // The run below gets the pattern demo-{n}.png; the picture read back is the one for target
    // 150, with the suffix -vk.
    const std::string shot = pictures + "/demo-150-vk.png";
    // A picture left by an earlier run would load below even if this run wrote none.
    fs::remove(shot);
    const RunResult r = test_run(
        {test_install_program(home), test_demo_dir() + "/demo.cue", "--renderer", "vk", "--perf-stats", "off", "--window",
         "640x480", "--raster-quantize", "1", "--dither", "1", "--frame-limit", "200",
         "--screenshot-on-frame", "150", "--screenshot-output", pictures + "/demo-{n}.png"},
        home,
        {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_GPU_TIMERS=1",
         "TINDREL_GPU_TIMERS_VERBOSE=1",
         "VK_LAYER_ENABLES=VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "[gpu-pass f=")) << r.output;
    size_t at = 0;
    bool named = false;
    // Looks at one timer line after another until a single line holds both names; the passes on
    // two separate lines do not count.
    while (!named && (at = r.output.find("[gpu-pass f=", at)) != std::string::npos) {
        // On a last line without a newline the inner find gives npos, and substr then cuts at the
        // end of the output.
        const std::string line = r.output.substr(at, r.output.find('\n', at) - at);
        named = has(line, " raster-quantize ") && has(line, " psx-dither ");
        // Steps past this match, or the next find would return the same line forever.
        at += 1;
    }
    EXPECT_TRUE(named) << "a timer line names both passes: " << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    EXPECT_FALSE(has(r.output, "pipeline build FAILED")) << r.output;

    int w = 0, h = 0, n = 0;
    // Asks for 3 channels whatever the PNG holds, so the buffer is w * h * 3 bytes.
    unsigned char *px = stbi_load(shot.c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << shot << "\n" << r.output;
    std::set<int> levels;
    size_t off_grid = 0;
    for (size_t i = 0; i < (size_t)w * h * 3; i++) {
        levels.insert(px[i]);
        const int v5 = px[i] >> 3;
        // Widens the 5-bit level back to 8 bits, rounded to nearest: 132 gives level 16 and (4080
        // + 15) / 31 = 132, on the grid; 130 also gives level 16, so 132 comes back and it counts
        // as off.
        const int back = (v5 * 255 + 15) / 31;
        off_grid += px[i] != back;
    }
    stbi_image_free(px);
    EXPECT_LE(levels.size(), 32u) << "15-bit colour";
    EXPECT_EQ(off_grid, 0u) << "every channel is a 5-bit level";
}

} // namespace
