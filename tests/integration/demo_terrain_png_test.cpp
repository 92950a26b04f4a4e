// The demo's terrain stage under Xvfb on lavapipe: the native terrain (--render-paths terrain,
// from the demo's records) against RefCore's picture of the same frames isolated to the terrain
// (from the demo's own packets). Pictures land in <build>/test-pictures/demo-terrain-stage.
#include "tests/support/terrain_pictures.h"
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// 30 guest frames into the lp, hp, band and near views of demo/layout/terrain_views.txt.
const int VIEW_FRAMES[] = {330, 730, 1130, 1530};

} // namespace

TEST(DemoTerrainStagePictures, NativeTerrainMatchesTheReferencePicture)
{
    const std::string home = test_make_dir("demo-terrain-stage-png");
    const std::string program = test_install_program(home);
    const std::string pictures = test_binary_dir() + "/test-pictures/demo-terrain-stage";
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    const std::string movie = test_terrain_stage_movie(home);
    ASSERT_FALSE(movie.empty());
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
                 home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    // Each target with its neighbours: the reference renderer shows the console's displayed
    // buffer a demo frame behind the native draw, and the pacer places presents by the clock.
    std::string frames;
    for (const int f : VIEW_FRAMES)
        for (int g = f - 2; g <= f + 2; g += 2) frames += (frames.empty() ? "" : ",") + std::to_string(g);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--window",
                                  "640x480", "--renderer", "vk", "--render-paths", "terrain", "--terrain-visibility", "game",
                                  "--lod", "original",
                                  "--frame-limit", "1570", "--perf-stats", "off", "--version-osd", "off",
                                  "--screenshot-on-frame", frames, "--screenshot-output",
                                  pictures + "/terrain-{n}.png"},
                                 home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 12")) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    for (const int f : VIEW_FRAMES) {
        SCOPED_TRACE(f);
        const std::string vk_path = pictures + "/terrain-" + std::to_string(f) + "-vk.png";
        Picture vk;
        ASSERT_TRUE(vk.load(vk_path)) << vk_path;
        int best_frame = 0;
        const double best = best_share_near(pictures, vk, f, &best_frame);
        printf("terrain frame %d: %.1f%% of the -og pixels of frame %d within one 5-bit step of -vk\n", f,
               best * 100, best_frame);
        EXPECT_GE(best, 0.95);
    }
}

// The anim view and the second terrain level (level2), 30 frames into each: the native terrain
// follows the rewritten vertices, the scrolled and swapped tiles, and the level change.
TEST(DemoTerrainStagePictures, AnimatedAndSecondLevelTerrainMatchTheReferencePicture)
{
    const int frames_at[] = {1930, 2230};
    const std::string home = test_make_dir("demo-terrain-anim-png");
    const std::string program = test_install_program(home);
    const std::string pictures = test_binary_dir() + "/test-pictures/demo-terrain-anim";
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    const std::string movie = test_terrain_stage_movie(home);
    ASSERT_FALSE(movie.empty());
    const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
                 home, env);
    ASSERT_EQ(first.exit_code, 0) << first.output;
    std::string frames;
    for (const int f : frames_at)
        for (int g = f - 2; g <= f + 2; g += 2) frames += (frames.empty() ? "" : ",") + std::to_string(g);
    const RunResult r = test_run({program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--window",
                                  "640x480", "--renderer", "vk", "--render-paths", "terrain",
                                  "--terrain-visibility", "game", "--lod", "original",
                                  "--frame-limit", "2240", "--perf-stats", "off", "--version-osd", "off",
                                  "--screenshot-on-frame", frames, "--screenshot-output",
                                  pictures + "/terrain-{n}.png"},
                                 home, env);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 13")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    for (const int f : frames_at) {
        SCOPED_TRACE(f);
        Picture vk;
        const std::string vk_path = pictures + "/terrain-" + std::to_string(f) + "-vk.png";
        ASSERT_TRUE(vk.load(vk_path)) << vk_path;
        const double best = best_share_near(pictures, vk, f);
        printf("terrain frame %d: %.1f%% of the -og pixels within one 5-bit step of -vk\n", f, best * 100);
        EXPECT_GE(best, 0.95);
    }
}
