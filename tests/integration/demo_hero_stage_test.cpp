// The demo's hero stage (the sky stage's level, reached with the movie holding Select at the
// title): headless, the hero, shadow and flame verifications on every stage frame and the
// stage's own counts of shared screen words and cap slivers; under Xvfb on lavapipe the native
// hero and flame against RefCore's pictures, both isolated to the path. Pictures land in
// <build>/test-pictures/demo-hero-stage.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The stage's hero walks under the sky from about guest frame 4 to 602 (two a demo frame);
// the headless runs end inside it.
const int FIRST_STAGE_FRAME = 10;
const int HEADLESS_FRAMES = 560;
// The picture ticks (the demo's frame counter, half the guest frame's).
const int HERO_TICKS[] = {150, 200, 250};
const int FLAME_TICKS[] = {150, 210, 250};   // 210 is on a super stretch

// The share of og's pixels within one 5-bit step of vk's pixel at the same place (vk scaled to
// og's size, nearest).
// Below the HUD's two lines only: the native picture carries the stage's HUD, which the
// reference isolated to one path does not draw.
double share_below_hud(const Picture &og, const Picture &vk)
{
    size_t close = 0;
    const int top = og.h * 48 / 240;
    for (int y = top; y < og.h; y++)
        for (int x = 0; x < og.w; x++)
            close += close8(og.at(x, y), vk.at(x * vk.w / og.w, y * vk.h / og.h));
    return (double)close / ((double)og.w * (og.h - top));
}

// The frame number of a "[tag f=N]" line.
int frame_of(const std::string &line)
{
    const size_t at = line.find(" f=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 3);
}

class DemoHeroStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-hero-stage");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/demo-hero-stage";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, env());
        ASSERT_EQ(first.exit_code, 0) << first.output;
        s_verified = run(false, {"--frame-limit", std::to_string(HEADLESS_FRAMES)}, verify_env({}));
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    static std::vector<std::string> verify_env(std::vector<std::string> more)
    {
        const std::string from = "=" + std::to_string(FIRST_STAGE_FRAME);
        for (const char *s : {"TINDREL_KELTO_VERIFY", "TINDREL_PLAYER_VERIFY", "TINDREL_SHADOW_VERIFY",
                              "TINDREL_FLAME_VERIFY"}) {
            more.push_back(std::string(s) + "=1");
            more.push_back(std::string(s) + "_FRAME" + from);
        }
        return more;
    }
    static RunResult run(bool windowed, const std::vector<std::string> &extra,
                         const std::vector<std::string> &more_env)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie};
        if (windowed)
            argv.insert(argv.end(), {"--window", "640x480", "--renderer", "vk"});
        else
            argv.push_back("--headless");
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, env(more_env));
    }
    // The hero's per-call lines of the stage's frames.
    static std::vector<std::string> stage_lines(const std::string &out, const std::string &tag)
    {
        std::vector<std::string> lines;
        for (const std::string &line : test_lines_with(out, tag))
            if (frame_of(line) >= FIRST_STAGE_FRAME) lines.push_back(line);
        return lines;
    }
    static std::string picture(const std::string &stem, int tick, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(tick) + "-" + kind + ".png";
    }
    // The path's native pictures against RefCore's, both isolated to the path, at three ticks.
    static void expect_path_matches_reference(const std::string &path, const int (&at)[3]);
    static std::string s_home, s_program, s_pictures, s_movie;
    static RunResult s_verified;
};
std::string DemoHeroStage::s_home, DemoHeroStage::s_program, DemoHeroStage::s_pictures,
    DemoHeroStage::s_movie;
RunResult DemoHeroStage::s_verified;

TEST_F(DemoHeroStage, EveryNativeHeroTriangleIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 11")) << "Select at the title enters the stage";
    const std::vector<std::string> verify = stage_lines(r.output, "[player-verify f=");
    ASSERT_GE(verify.size(), 200u) << r.output;
    const std::regex line("tris=(\\d+) prims=(\\d+)  precision=([0-9.]+)% recall=([0-9.]+)% "
                          "mean=[0-9.]+px colour=([0-9.]+)% material=([0-9.]+)% uv=([0-9.]+)%");
    for (const std::string &l : verify) {
        SCOPED_TRACE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line));
        EXPECT_GT(std::stoi(m[1]), 0);
        for (int i = 3; i <= 7; i++)
            EXPECT_EQ(m[i], "100.0");
    }
    const std::vector<std::string> index = stage_lines(r.output, "[player-index f=");
    ASSERT_GE(index.size(), 200u);
    for (const std::string &l : index) {
        SCOPED_TRACE(l);
        EXPECT_TRUE(has(l, "<=4px=100.0%"));
    }
    const std::vector<std::string> counts = test_lines_with(r.output, "stage: collisions=");
    ASSERT_GE(counts.size(), 2u) << "a count every 100 stage frames";
    for (const std::string &l : counts)
        EXPECT_EQ(l, "stage: collisions=0 slivers=0");
}

// The hero's shadow: every stage frame's 16 game triangles paired with the native fan.
TEST_F(DemoHeroStage, EveryNativeShadowTriangleIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = stage_lines(r.output, "[shadow-kelto f=");
    ASSERT_FALSE(lines.empty()) << r.output;
    const std::regex line("native=(\\d+) G3=(\\d+) cmp=(\\d+) mean\\|dSXY\\|=[0-9.]+ worst=([0-9.]+)px "
                          "over2px=\\d+/\\d+ rgbMismatch=(\\d+)");
    double worst = 0;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        EXPECT_FALSE(has(l, "VACUOUS"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line));
        EXPECT_EQ(m[1], "16");
        EXPECT_EQ(m[2], "16");
        EXPECT_EQ(m[3], "16");
        EXPECT_LE(std::stod(m[4]), 2.5);
        EXPECT_EQ(m[5], "0");
        worst = std::max(worst, std::stod(m[4]));
    }
    printf("hero shadow: %zu frames, worst %.1f px\n", lines.size(), worst);
}

// The object shadows: each verified stage frame's game triangles paired with the native ones.
TEST_F(DemoHeroStage, EveryNativeObjectShadowTriangleIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = stage_lines(r.output, "[shadow-moby f=");
    ASSERT_FALSE(lines.empty()) << r.output;
    const std::regex line("native=(\\d+) FT3=(\\d+) cmp=(\\d+) mean\\|dSXY\\|=[0-9.]+ worst=([0-9.]+)px "
                          "over2px=\\d+/\\d+ floorX=\\d+/\\d+ floorY\\+-1=(\\d+)/(\\d+) dRGBmax=\\d+ "
                          "rgbMismatch=(\\d+)");
    double worst = 0;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        EXPECT_FALSE(has(l, "VACUOUS"));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line));
        EXPECT_GT(std::stoi(m[1]), 0);
        EXPECT_EQ(m[1], m[2]);
        EXPECT_EQ(m[1], m[3]);
        EXPECT_LE(std::stod(m[4]), 2.5);
        EXPECT_EQ(m[5], m[6]) << "every vertex within a line of the game's";
        EXPECT_EQ(m[7], "0");
        worst = std::max(worst, std::stod(m[4]));
    }
    printf("object shadows: %zu frames, worst %.1f px\n", lines.size(), worst);
}

// The negative control: with the model's x one bit over the counts stay and the matches fall.
TEST_F(DemoHeroStage, TheBitShiftControlLosesTheMatches)
{
    const RunResult r = run(false, {"--frame-limit", "200"},
                            verify_env({"TINDREL_PLAYER_VERIFY_BITSHIFT=1"}));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::regex line("\\[player-verify f=(\\d+)\\] parts=\\d+ verts=\\d+ faces=\\d+ tris=(\\d+) "
                          "prims=(\\d+)  precision=([0-9.]+)% recall=([0-9.]+)%");
    std::map<int, std::string> plain;
    for (const std::string &l : stage_lines(s_verified.output, "[player-verify f=")) {
        std::smatch m;
        if (std::regex_search(l, m, line)) plain[std::stoi(m[1])] = m[2].str() + "/" + m[3].str();
    }
    int compared = 0;
    for (const std::string &l : stage_lines(r.output, "[player-verify f=")) {
        SCOPED_TRACE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line));
        EXPECT_TRUE(has(l, "[NEGATIVE CONTROL: model X one bit over]"));
        EXPECT_LT(std::stod(m[4]), 50.0);
        EXPECT_LT(std::stod(m[5]), 50.0);
        const auto same = plain.find(std::stoi(m[1]));
        if (same == plain.end()) continue;
        EXPECT_EQ(m[2].str() + "/" + m[3].str(), same->second);
        compared++;
    }
    EXPECT_GE(compared, 50);
}

// The hero verification: its run aggregates and every per-frame line of the stage.
TEST_F(DemoHeroStage, TheHeroVerificationPassesOnEveryFrame)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    for (const char *tag : {"[kelto-agg FINAL]", "[kelto-walk FINAL]", "[kelto-mat FINAL]"}) {
        const std::vector<std::string> final = test_lines_with(r.output, tag);
        ASSERT_EQ(final.size(), 1u) << tag << "\n" << r.output;
        SCOPED_TRACE(final[0]);
        EXPECT_TRUE(has(final[0], "=> PASS"));
        const std::smatch m = [&] {
            std::smatch s;
            std::regex_search(final[0], s, std::regex("frames=(\\d+)"));
            return s;
        }();
        ASSERT_FALSE(m.empty());
        EXPECT_GE(std::stoi(m[1]), 200);
    }
    const std::vector<std::string> verify = stage_lines(r.output, "[kelto-verify f=");
    ASSERT_FALSE(verify.empty());
    for (const std::string &l : verify) {
        SCOPED_TRACE(l);
        EXPECT_TRUE(has(l, "match<=4px=100.0%"));
    }
}

// The run's screenshot lines, for a picture that is missing.
std::string shot_lines(const std::string &out)
{
    std::string lines;
    for (const std::string &l : test_lines_with(out, "screenshot")) lines += l + "\n";
    return lines;
}

// The canonical picture of a tick against RefCore's, both isolated to the path, at the forced
// affine texture mapping and at the default one. The canonical present of tick T is built at the
// tick's capture time, which shows the previous tick's state; RefCore's picture of tick T - 1 is
// the console's displayed buffer at that present, the same state. Both pictures are keyed on the
// tick, so the figure is the same every run.
void DemoHeroStage::expect_path_matches_reference(const std::string &path, const int (&at)[3])
{
    std::string ticks;
    for (int t : at)
        ticks += (ticks.empty() ? "" : ",") + std::to_string(t - 1) + "," + std::to_string(t);
    for (const bool affine : {true, false}) {
        const std::string stem = path + (affine ? "" : "-default");
        SCOPED_TRACE(stem);
        std::vector<std::string> extra = {"--render-paths", path, "--frame-limit", "520", "--perf-stats", "off",
                                          "--version-osd", "off", "--screenshot-on-tick", ticks,
                                          "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"};
        if (affine) extra.insert(extra.end(), {"--texture-mapping", "affine"});
        const RunResult r = run(true, extra, {});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        for (int t : at) {
            SCOPED_TRACE(t);
            Picture vk, og;
            const std::string vk_path = picture(stem, t, "vk"), og_path = picture(stem, t - 1, "og");
            ASSERT_TRUE(vk.load(vk_path)) << vk_path;
            ASSERT_TRUE(og.load(og_path)) << og_path << "\n" << shot_lines(r.output);
            EXPECT_GE(drawn_below_hud(vk), 50) << "the path is on screen";
            const double share = share_below_hud(og, vk);
            printf("%s tick %d: %.1f%% of the -og pixels within one 5-bit step of -vk\n", stem.c_str(), t,
                   share * 100);
            EXPECT_GE(share, 0.95);
        }
    }
}

// The native hero against RefCore's, both isolated to the hero's path, on three stage ticks.
TEST_F(DemoHeroStage, TheNativeHeroMatchesTheReferencePicture)
{
    ASSERT_FALSE(s_movie.empty());
    expect_path_matches_reference("kelto", HERO_TICKS);
}

// The shadows in the whole picture, where the window shows them among the sky, the hero and
// the mobys: RefCore's picture isolated to the shadow path marks the shadows' pixels, those its
// whole picture shows uncovered are kept, and there the native whole picture of a tick must agree
// with RefCore's of the tick before (as the paths' pictures do), at the forced affine texture
// mapping and at the default one. Each path alone matches its reference, but the native shadows
// are clipped to the ground the other paths draw, and the stage has none.
TEST_F(DemoHeroStage, TheWholeNativePictureShowsTheShadows)
{
    ASSERT_FALSE(s_movie.empty());
    const int AT[] = {200, 250};
    std::string ticks;
    for (int t : AT)
        ticks += (ticks.empty() ? "" : ",") + std::to_string(t - 1) + "," + std::to_string(t);
    for (const bool affine : {true, false}) {
        const std::string mapping = affine ? "" : "-default";
        SCOPED_TRACE(mapping);
        for (const char *stem : {"shadow-alone", "whole"}) {
            std::vector<std::string> args = {"--frame-limit", "520", "--perf-stats", "off", "--version-osd",
                                             "off", "--screenshot-on-tick", ticks, "--screenshot-output",
                                             s_pictures + "/" + stem + mapping + "-{n}.png"};
            if (std::string(stem) == "shadow-alone") args.insert(args.begin(), {"--render-paths", "shadow"});
            if (affine) args.insert(args.end(), {"--texture-mapping", "affine"});
            const RunResult r = run(true, args, {});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        }
        for (int t : AT) {
            SCOPED_TRACE(t);
            Picture vk, mask, og;
            ASSERT_TRUE(vk.load(picture("whole" + mapping, t, "vk")));
            ASSERT_TRUE(mask.load(picture("shadow-alone" + mapping, t - 1, "og")));
            ASSERT_TRUE(og.load(picture("whole" + mapping, t - 1, "og")));
            int marked = 0, close = 0;
            for (int y = og.h * 48 / 240; y < og.h; y++)
                for (int x = 0; x < og.w; x++) {
                    // A shadow pixel that RefCore's whole picture shows uncovered.
                    if (close8(mask.at(x, y), mask.at(0, 0)) || !close8(og.at(x, y), mask.at(x, y))) continue;
                    marked++;
                    close += close8(og.at(x, y), vk.at(x * vk.w / og.w, y * vk.h / og.h));
                }
            const double share = marked ? (double)close / marked : 0;
            printf("whole%s tick %d: %.1f%% of the %d shadow pixels of -og within one 5-bit step of -vk\n",
                   mapping.c_str(), t, share * 100, marked);
            EXPECT_GE(marked, 2000) << "RefCore draws the shadows";
            EXPECT_GE(share, 0.6) << "the native picture hides the shadows";
        }
    }
}

// The hero's flame: every verified stage frame's game quads (GT4) and caps (G3) paired with the
// native ones, plain and super frames among them.
TEST_F(DemoHeroStage, EveryNativeFlameQuadAndCapIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> strips = stage_lines(r.output, "[flame-strip f=");
    const std::vector<std::string> caps = stage_lines(r.output, "[flame-cap   f=");
    ASSERT_GE(strips.size(), 100u) << r.output;
    EXPECT_EQ(strips.size(), caps.size());
    const std::regex strip("quads native=(\\d+) prims\\(GT4\\)=(\\d+) cmp=(\\d+) mean\\|dSXY\\|=[0-9.]+ "
                           "worst=([0-9.]+)px @q-?\\d+ over4px=(\\d+)/\\d+");
    const std::regex cap("caps native=(\\d+) prims\\(G3\\)=(\\d+) cmp=(\\d+) mean\\|dSXY\\|=[0-9.]+ "
                         "worst=([0-9.]+)px over4px=(\\d+)/\\d+");
    double worst = 0;
    std::map<std::string, int> quads_seen;
    for (const auto &[lines, re] : {std::make_pair(&strips, &strip), std::make_pair(&caps, &cap)})
        for (const std::string &l : *lines) {
            SCOPED_TRACE(l);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, *re));
            EXPECT_GT(std::stoi(m[1]), 0);
            EXPECT_EQ(m[1], m[2]);
            EXPECT_EQ(m[1], m[3]);
            EXPECT_EQ(m[5], "0");
            worst = std::max(worst, std::stod(m[4]));
            if (lines == &strips) quads_seen[m[1]]++;
        }
    EXPECT_GE(quads_seen.size(), 3u) << "the strands grow and shrink";
    int plain = 0, super = 0;
    for (const std::string &l : stage_lines(r.output, "[flame f=")) {
        plain += has(l, " super=0 ");
        super += has(l, " super=1 ");
    }
    EXPECT_GT(plain, 0);
    EXPECT_GT(super, 0);
    printf("flame: %zu frames (%d super), worst %.1f px\n", strips.size(), super, worst);
}

// The native flame against RefCore's, both isolated to the flame's path, on three stage ticks.
TEST_F(DemoHeroStage, TheNativeFlameMatchesTheReferencePicture)
{
    ASSERT_FALSE(s_movie.empty());
    expect_path_matches_reference("flame", FLAME_TICKS);
}

} // namespace
