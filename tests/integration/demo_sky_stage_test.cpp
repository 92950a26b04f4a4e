// The demo's sky stage, reached with the movie holding Select at the title: headless, the
// sky's verification pairs every native triangle with the game's (16 reports from frame 200);
// under Xvfb on lavapipe the native sky and the exit's edge fill match RefCore's picture (in a
// 4:3 window, and the sky in the wider window a player gets too), the load census and the
// transition probe show the stage's sky, the exit's fill and its freeze.
// Pictures land in <build>/test-pictures/demo-sky-stage.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The stage's frames (guest frames, two a demo frame): its sky from about 4 to 602, the exit's
// two edge fills, the cross-fade (phase 1) to about 644, the freeze (phase 0) to about 708.
const int SKY_FRAMES[] = {300, 400, 500};
// Frames where the stage's sky call names one occlusion group (the group turns every 50 guest
// frames: every sector, then groups 0, 1, 2), which a wider view than the game's overrides.
const int GROUP_FRAMES[] = {200, 400};
const int CROSS_FADE_FRAMES[] = {620, 630};
const int FREEZE_FIRST = 650, FREEZE_LAST = 700;

class DemoSkyStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-sky-stage", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/demo-sky-stage";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    // A run of the movie; windowed runs take the native renderer and their screenshots, in a
    // 4:3 window or, with no size, in the window a player gets (wider than the demo's picture).
    static RunResult run(bool windowed, const std::vector<std::string> &extra,
                         const std::vector<std::string> &more_env, const char *window = "640x480")
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie};
        if (windowed && window)
            argv.insert(argv.end(), {"--window", window});
        if (windowed)
            argv.insert(argv.end(), {"--renderer", "vk"});
        else
            argv.push_back("--headless");
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, env(more_env));
    }
    static std::string picture(const std::string &stem, int frame, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-" + kind + ".png";
    }
    // The reference renderer shows the console's displayed buffer, a demo frame behind the
    // native draw; the screenshot writers make up for it at the presents they take, which the
    // pacer places by the clock. So each native picture is held against the reference pictures
    // of its own demo frame and both neighbours (two guest frames apart), and the closest must
    // agree; pictures a demo frame apart share only about 96% while the camera turns. A wider
    // native picture is held against the reference by its 4:3 centre.
    static void expect_pictures_agree(const std::string &stem, const int *frames, int n,
                                      double floor)
    {
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(frames[i]);
            Picture vk;
            ASSERT_TRUE(vk.load(picture(stem, frames[i], "vk"))) << picture(stem, frames[i], "vk");
            double best = 0;
            int best_frame = 0;
            for (int f = frames[i] - 2; f <= frames[i] + 2; f += 2) {
                Picture og;
                ASSERT_TRUE(og.load(picture(stem, f, "og"))) << picture(stem, f, "og");
                const double share = share_within_8_centre(og, vk);
                if (share > best) {
                    best = share;
                    best_frame = f;
                }
            }
            printf("%s frame %d: %.1f%% of the -og pixels of frame %d within one 5-bit step of -vk\n",
                   stem.c_str(), frames[i], best * 100, best_frame);
            EXPECT_GE(best, floor);
        }
    }
    // The targets with their neighbours, for --screenshot-on-frame.
    static std::string frame_list(const int *frames, int n)
    {
        std::string list;
        for (int i = 0; i < n; i++)
            for (int f = frames[i] - 2; f <= frames[i] + 2; f += 2)
                list += (list.empty() ? "" : ",") + std::to_string(f);
        return list;
    }
    static std::string s_home, s_program, s_pictures, s_movie;
};
std::string DemoSkyStage::s_home, DemoSkyStage::s_program, DemoSkyStage::s_pictures,
    DemoSkyStage::s_movie;

TEST_F(DemoSkyStage, EveryNativeSkyTriangleLandsOnTheGames)
{
    ASSERT_FALSE(s_movie.empty());
    const RunResult r = run(false, {"--frame-limit", "260"},
                            {"TINDREL_CYC_VERIFY=1", "TINDREL_CYC_VERIFY_FRAME=200"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 11")) << "Select at the title enters the sky stage";
    EXPECT_EQ(test_lines_with(r.output, "[cyc-dump f=").size(), 1u) << r.output;
    const std::vector<std::string> reports = test_lines_with(r.output, "[cyc-verify f=");
    ASSERT_EQ(reports.size(), 16u) << r.output;
    const std::regex report(
        "\\[cyc-verify f=(\\d+)\\] gte=(\\d+) native=(\\d+) matched=(\\d+) \\| ONSCREEN verts=\\d+ "
        "mean=([0-9.]+)px max=([0-9.]+)px floor-match\\(\\+-1\\)=\\d+/\\d+\\(([0-9.]+)%\\) "
        "bias=[-0-9.]+px \\| offscreen\\(saturated\\)=\\d+ \\| colour-exact=\\d+/\\d+\\(([0-9.]+)%\\) "
        "F3/G3-disagree=(\\d+) \\| worst-onscreen native\\(([-0-9.]+),([-0-9.]+)\\)vs gte\\(([-0-9.]+),([-0-9.]+)\\)");
    std::set<std::string> worst;
    for (const std::string &line : reports) {
        SCOPED_TRACE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, report));
        EXPECT_GE(std::stoi(m[1]), 200);
        const int gte = std::stoi(m[2]);
        EXPECT_GT(gte, 0);
        EXPECT_EQ(std::stoi(m[3]), gte);
        EXPECT_EQ(std::stoi(m[4]), gte);
        EXPECT_LE(std::stod(m[5]), 1.0);
        EXPECT_LE(std::stod(m[6]), 2.0);
        EXPECT_EQ(m[7], "100.0");
        EXPECT_GE(std::stod(m[8]), 99.0);
        EXPECT_EQ(m[9], "0");
        worst.insert(m[12].str() + "," + m[13].str());
    }
    EXPECT_GE(worst.size(), 8u) << "the camera turns, so the worst point moves";
}

TEST_F(DemoSkyStage, TheNativeSkyAndEdgeFillMatchTheReferencePicture)
{
    ASSERT_FALSE(s_movie.empty());
    std::string frames = frame_list(SKY_FRAMES, 3);
    // No host text over the pictures: the reference renderer draws none.
    const RunResult sky = run(true,
                              {"--render-paths", "cyclorama", "--frame-limit", "520", "--perf-stats",
                               "off", "--version-osd", "off", "--screenshot-on-frame", frames,
                               "--screenshot-output",
                               s_pictures + "/cyclorama-{n}.png"},
                              {"TINDREL_LOAD_CENSUS=1"});
    ASSERT_EQ(sky.exit_code, 0) << sky.output;
    EXPECT_TRUE(has(sky.output, "Vulkan vk window up")) << sky.output;
    EXPECT_FALSE(has(sky.output, "[rhi/vk] validation:")) << sky.output;
    expect_pictures_agree("cyclorama", SKY_FRAMES, 3, 0.97);
    const std::regex stage_sky("\\[census f=(\\d+) SCENE\\] n=\\d+ .* sky=([1-9]\\d*) ");
    bool sky_seen = false;
    for (const std::string &line : test_lines_with(sky.output, "[census f=")) {
        std::smatch m;
        sky_seen |= std::regex_search(line, m, stage_sky) && std::stoi(m[1]) >= 100;
    }
    EXPECT_TRUE(sky_seen) << sky.output;

    frames = frame_list(CROSS_FADE_FRAMES, 2);
    const RunResult exit = run(true,
                               {"--render-paths", "transition", "--frame-limit", "720", "--perf-stats",
                                "off", "--version-osd", "off", "--screenshot-on-frame", frames,
                                "--screenshot-output",
                                s_pictures + "/transition-{n}.png"},
                               {"TINDREL_LOAD_CENSUS=1", "TINDREL_TRANSITION_PROBE=1"});
    ASSERT_EQ(exit.exit_code, 0) << exit.output;
    EXPECT_FALSE(has(exit.output, "[rhi/vk] validation:")) << exit.output;
    expect_pictures_agree("transition", CROSS_FADE_FRAMES, 2, 0.95);

    // The census: the fill (18 triangles and the sky's) in the exit, the freeze in phase 0.
    const std::regex scene("\\[census f=(\\d+) SCENE\\] n=\\d+ wor=(\\d+) .* freeze=(\\d)");
    int fills = 0, frozen = 0;
    for (const std::string &line : test_lines_with(exit.output, "[census f=")) {
        std::smatch m;
        if (!std::regex_search(line, m, scene)) continue;
        const int f = std::stoi(m[1]);
        if (f >= CROSS_FADE_FRAMES[0] && f <= FREEZE_LAST) fills += std::stoi(m[2]) >= 18;
        if (f >= FREEZE_FIRST && f <= FREEZE_LAST) frozen += m[3] == "1";
    }
    EXPECT_GT(fills, 0) << exit.output;
    EXPECT_GT(frozen, 0) << exit.output;

    // The probe: after the stage's first sky frame, the level's two edge fills of its own and
    // the rest from inside the level-transition routine.
    const std::regex probe("\\[TRANSITION-PROBE f=(\\d+)\\] func_8004F000 .*\\(ra=0x([0-9a-f]{8})\\)");
    int inside = 0, outside = 0;
    for (const std::string &line : test_lines_with(exit.output, "[TRANSITION-PROBE f=")) {
        std::smatch m;
        if (!std::regex_search(line, m, probe) || std::stoi(m[1]) < 10) continue;
        const unsigned long ra = std::stoul(m[2], nullptr, 16);
        (ra >= 0x8001C694ul && ra <= 0x8001CA37ul ? inside : outside)++;
    }
    EXPECT_EQ(outside, 2) << exit.output;
    EXPECT_GE(inside, 20) << exit.output;
}

// In the window a player gets (wider than the demo's 4:3 picture, so the native view widens and
// draws every sector whatever the group), the native sky's 4:3 centre matches RefCore's whole
// picture at frames where the sky call names one group: a group leaves out only what is out
// of sight, so no band sector shows natively that the game leaves out.
TEST_F(DemoSkyStage, TheWidenedNativeSkyMatchesTheReferencePicture)
{
    ASSERT_FALSE(s_movie.empty());
    const RunResult r = run(true,
                            {"--render-paths", "cyclorama", "--frame-limit", "420", "--perf-stats", "off",
                             "--version-osd", "off", "--screenshot-on-frame", frame_list(GROUP_FRAMES, 2),
                             "--screenshot-output", s_pictures + "/cyclorama-wide-{n}.png"},
                            {}, nullptr);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    Picture vk;
    ASSERT_TRUE(vk.load(picture("cyclorama-wide", GROUP_FRAMES[0], "vk")));
    EXPECT_GT(vk.w * 3, vk.h * 4) << "the default window is wider than 4:3";
    expect_pictures_agree("cyclorama-wide", GROUP_FRAMES, 2, 0.95);
}

// Host text from the demo's own 3D font (its class table's glyph models): the performance lines
// are drawn from glyphs harvested from guest RAM.
TEST_F(DemoSkyStage, PerformanceLinesDrawTheDemoFont)
{
    const RunResult r = run(true, {"--frame-limit", "120", "--perf-stats", "fps"},
                            {"TINDREL_TEXT_GLYPH_CENSUS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Validation")) << r.output;
    const std::regex census("\\[text-glyph vbl=\\d+\\] consumer=perf verts=(\\d+) glyph_verts=(\\d+) source=ram");
    int drawn = 0;
    for (const std::string &line : test_lines_with(r.output, "[text-glyph vbl=")) {
        std::smatch m;
        if (std::regex_search(line, m, census) && std::stoi(m[1]) > 0 && m[1] == m[2]) drawn++;
    }
    EXPECT_GT(drawn, 0) << r.output;
}

// The stage's HUD through the UI sprite path: its sprites claimed at the game's add routine,
// released and every release ranked by the chain of the table being submitted; the version line
// in the demo font.
TEST_F(DemoSkyStage, TheHudGoesThroughTheUiSpritePath)
{
    const RunResult r = run(true,
                            {"--frame-limit", "260", "--screenshot-on-frame", "200",
                             "--screenshot-output", s_pictures + "/hud-{n}.png"},
                            {"TINDREL_UISPRITE_CENSUS=1", "TINDREL_UISPRITE_TRACE=1",
                             "TINDREL_TEXT_GLYPH_CENSUS=1"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    const std::regex census("\\[census f=(\\d+) UI-SPRITE\\] fed=(\\d+) sprt=(\\d+) ");
    const std::regex rank("\\[uirank f=\\d+\\] chain=(\\d+) ranked=(\\d+)");
    const std::regex version("\\[text-glyph vbl=\\d+\\] consumer=version verts=(\\d+) "
                             "glyph_verts=(\\d+) source=ram");
    int sprites = 0, ranked = 0, versions = 0;
    for (const std::string &line : test_lines_with(r.output, "[census f=")) {
        std::smatch m;
        if (std::regex_search(line, m, census) && std::stoi(m[3]) > 0 && !sprites++)
            printf("%s\n", line.c_str());
    }
    for (const std::string &line : test_lines_with(r.output, "[uirank f=")) {
        std::smatch m;
        if (std::regex_search(line, m, rank) && std::stoi(m[2]) > 0 && !ranked++)
            printf("%s\n", line.c_str());
    }
    printf("%d release(s) ranked of %zu\n", ranked, test_lines_with(r.output, "[uirank f=").size());
    for (const std::string &line : test_lines_with(r.output, "[text-glyph vbl=")) {
        std::smatch m;
        if (std::regex_search(line, m, version) && std::stoi(m[1]) > 0 && m[1] == m[2]) versions++;
    }
    EXPECT_GT(sprites, 0) << r.output;
    EXPECT_GT(ranked, 0) << r.output;
    EXPECT_EQ((size_t)ranked, test_lines_with(r.output, "[uirank f=").size()) << "every release ranked";
    EXPECT_GT(versions, 0) << r.output;
}

} // namespace
