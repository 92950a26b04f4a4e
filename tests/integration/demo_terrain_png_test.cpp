// The demo's terrain stage under Xvfb on lavapipe: the native terrain (--render-paths terrain,
// from the demo's records) against RefCore's picture of the same frames isolated to the terrain
// (from the demo's own packets), at the default settings (frustum visibility) and with the game's
// own visibility verdict. Pictures land in <build>/test-pictures/demo-terrain-stage/<setting> and
// demo-terrain-anim/<setting>.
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

// Each run's settings: none given (a user's defaults), and the game's visibility verdict. The
// default frustum visibility also draws the sectors the game hides (those straddling the near
// plane or reaching past the screen's edges), so there the native picture must agree on the
// pixels the reference draws; with the game's verdict on the whole picture.
const struct {
    const char *name;
    std::vector<std::string> args;
    double (*share)(const Picture &, const Picture &);
    const char *measured; // the -og pixels the share counts
} SETTINGS[] = {{"default", {}, share_within_8_drawn, "drawn"},
                {"game", {"--terrain-visibility", "game", "--lod", "original"}, share_within_8, "all"}};

// One run of the stage with the setting's arguments, saving each frame's pictures and its two
// neighbours' into pictures.
RunResult run_stage(const std::string &program, const std::string &home, const std::string &movie,
                    const std::vector<std::string> &args, const std::vector<int> &at, int frame_limit,
                    const std::string &pictures)
{
    std::string frames;
    for (const int f : at)
        for (int g = f - 2; g <= f + 2; g += 2) frames += (frames.empty() ? "" : ",") + std::to_string(g);
    std::vector<std::string> argv = {program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--window",
                                     "640x480", "--renderer", "vk", "--render-paths", "terrain"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> tail = {"--frame-limit", std::to_string(frame_limit), "--perf-stats", "off",
                                           "--version-osd", "off", "--screenshot-on-frame", frames,
                                           "--screenshot-output", pictures + "/terrain-{n}.png"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    fs::remove_all(pictures);
    fs::create_directories(pictures);
    return test_run(argv, home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
}

} // namespace

TEST(DemoTerrainStagePictures, NativeTerrainMatchesTheReferencePicture)
{
    const std::string home = test_make_dir("demo-terrain-stage-png");
    const std::string program = test_install_program(home);
    const std::string movie = test_terrain_stage_movie(home);
    ASSERT_FALSE(movie.empty());
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
                 home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(first.exit_code, 0) << first.output;
    // Each target with its neighbours: the reference renderer shows the console's displayed
    // buffer a demo frame behind the native draw, and the pacer places presents by the clock.
    for (const auto &setting : SETTINGS) {
        SCOPED_TRACE(setting.name);
        const std::string pictures =
            test_binary_dir() + "/test-pictures/demo-terrain-stage/" + setting.name;
        const RunResult r = run_stage(program, home, movie, setting.args,
                                      std::vector<int>(std::begin(VIEW_FRAMES), std::end(VIEW_FRAMES)),
                                      1570, pictures);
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
            const double best = best_share_near(pictures, vk, f, &best_frame, setting.share);
            printf("%s: terrain frame %d: %.1f%% of the -og pixels (%s) of frame %d within one 5-bit step of -vk\n",
                   setting.name, f, best * 100, setting.measured, best_frame);
            EXPECT_GE(best, 0.95);
        }
    }
}

// The anim view and the second terrain level (level2), 30 frames into each: the native terrain
// follows the rewritten vertices, the scrolled and swapped tiles, and the level change.
TEST(DemoTerrainStagePictures, AnimatedAndSecondLevelTerrainMatchTheReferencePicture)
{
    const int frames_at[] = {1930, 2230};
    const std::string home = test_make_dir("demo-terrain-anim-png");
    const std::string program = test_install_program(home);
    const std::string movie = test_terrain_stage_movie(home);
    ASSERT_FALSE(movie.empty());
    const RunResult first =
        test_run({program, "--headless", "--frame-limit", "1", "--ingest", test_demo_dir() + "/demo.cue"},
                 home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
    ASSERT_EQ(first.exit_code, 0) << first.output;
    for (const auto &setting : SETTINGS) {
        SCOPED_TRACE(setting.name);
        const std::string pictures = test_binary_dir() + "/test-pictures/demo-terrain-anim/" + setting.name;
        const RunResult r = run_stage(program, home, movie, setting.args,
                                      std::vector<int>(std::begin(frames_at), std::end(frames_at)), 2240,
                                      pictures);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "demo: scene 13")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        for (const int f : frames_at) {
            SCOPED_TRACE(f);
            Picture vk;
            const std::string vk_path = pictures + "/terrain-" + std::to_string(f) + "-vk.png";
            ASSERT_TRUE(vk.load(vk_path)) << vk_path;
            const double best = best_share_near(pictures, vk, f, nullptr, setting.share);
            printf("%s: terrain frame %d: %.1f%% of the -og pixels (%s) within one 5-bit step of -vk\n",
                   setting.name, f, best * 100, setting.measured);
            EXPECT_GE(best, 0.95);
        }
    }
}
