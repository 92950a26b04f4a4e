// The sky stage's effects (the stage reached with the movie holding Select at the title): the
// fountain of particles, the glows, the sparkles and the star drawn by the demo's own routines
// from the game's effect records. Headless, the particle path's comparison lines pair the
// native rebuild of every stage frame with the packets the routines wrote, and a one-bit change
// of a record after its packet was written (the stage's negative control, R1 held) must show in
// them; under Xvfb on lavapipe the native effects and tracers against RefCore's pictures, both
// isolated to the effect paths, at 4:3 and 16:9. Pictures land in
// <build>/test-pictures/demo-effects-stage.
#include "tests/support/movie.h"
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
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The stage's effects run from about guest frame 4 to 602 (two a demo frame); the headless
// runs end inside it.
const int FIRST_STAGE_FRAME = 10;
const int HEADLESS_FRAMES = 400;
// The negative control's movie holds R1 from this frame on.
const int CONTROL_FROM = 200;
// The picture ticks (the demo's frame counter, half the guest frame's); 190 is on one of the
// star's dark stretches.
const int TICKS[] = {150, 190, 250};

// The share of og's pixels within one 5-bit step of vk's pixel at the same place (vk's 4:3
// centre, which a wider picture widens round, scaled to og's size, nearest), below the HUD's two
// lines, which the isolated reference does not draw.
double share_below_hud(const Picture &og, const Picture &vk)
{
    size_t close = 0;
    const int top = og.h * 48 / 240, centre = vk.h * 4 / 3, left = (vk.w - centre) / 2;
    for (int y = top; y < og.h; y++)
        for (int x = 0; x < og.w; x++)
            close += close8(og.at(x, y), vk.at(left + x * centre / og.w, y * vk.h / og.h));
    return (double)close / ((double)og.w * (og.h - top));
}

int frame_of(const std::string &line)
{
    const size_t at = line.find(" f=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 3);
}

// One "[part-ab]" line's figures.
struct PartLine {
    int frame = -1, native = 0, prim = 0, cmp = 0, over4 = 0, dots = 0, lines = 0, fp_mis = 0, streaks = 0,
        glines = 0;
    double worst = 0, dot_worst = 0, streak_worst = 0;
};

bool parse_part(const std::string &l, PartLine *p)
{
    static const std::regex re("\\[part-ab f=(\\d+)\\] FT4 native=(\\d+) prim=(\\d+) cmp=(\\d+) "
                               "mean\\|dSXY\\|=[0-9.]+ worst=([0-9.]+)px over4=(\\d+)/\\d+ nnCtr=[0-9.]+  "
                               "sel0:nat=(\\d+) line=(\\d+) nn=[0-9.]+/([0-9.]+) fpMis=(\\d+)  "
                               "sel1:nat=(\\d+) gline=(\\d+) nn=[0-9.]+/([0-9.]+)");
    std::smatch m;
    if (!std::regex_search(l, m, re)) return false;
    p->frame = std::stoi(m[1]);
    p->native = std::stoi(m[2]);
    p->prim = std::stoi(m[3]);
    p->cmp = std::stoi(m[4]);
    p->worst = std::stod(m[5]);
    p->over4 = std::stoi(m[6]);
    p->dots = std::stoi(m[7]);
    p->lines = std::stoi(m[8]);
    p->dot_worst = std::stod(m[9]);
    p->fp_mis = std::stoi(m[10]);
    p->streaks = std::stoi(m[11]);
    p->glines = std::stoi(m[12]);
    p->streak_worst = std::stod(m[13]);
    return true;
}

class DemoEffectsStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-effects-stage");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/demo-effects-stage";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        s_control_movie = test_movie(s_home, "effects-control",
                                     {{0, 119, MOVIE_SELECT}, {CONTROL_FROM, 100000, MOVIE_R1}});
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, env());
        ASSERT_EQ(first.exit_code, 0) << first.output;
        s_verified = run(s_movie, false, {"--frame-limit", std::to_string(HEADLESS_FRAMES)}, verify_env());
    }
    static std::vector<std::string> env(std::vector<std::string> more = {}) { return test_demo_env(more); }
    static std::vector<std::string> verify_env()
    {
        return env({"TINDREL_PARTICLE_VERIFY=1", "TINDREL_PARTICLE_VERIFY_FRAME=" + std::to_string(FIRST_STAGE_FRAME)});
    }
    static RunResult run(const std::string &movie, bool windowed, const std::vector<std::string> &extra,
                         const std::vector<std::string> &environment)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", movie};
        if (windowed)
            argv.insert(argv.end(), {"--renderer", "vk"});
        else
            argv.push_back("--headless");
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, environment);
    }
    static std::vector<std::string> stage_lines(const std::string &out, const std::string &tag)
    {
        std::vector<std::string> lines;
        for (const std::string &line : test_lines_with(out, tag))
            if (frame_of(line) >= FIRST_STAGE_FRAME) lines.push_back(line);
        return lines;
    }
    static std::string s_home, s_program, s_pictures, s_movie, s_control_movie;
    static RunResult s_verified;
};
std::string DemoEffectsStage::s_home, DemoEffectsStage::s_program, DemoEffectsStage::s_pictures,
    DemoEffectsStage::s_movie, DemoEffectsStage::s_control_movie;
RunResult DemoEffectsStage::s_verified;

// The particles: every stage frame's sprite quads (FT4) paired one for one with the native
// quads, its dots (flat lines of two pixels) and streaks (gouraud lines) with the native ones.
TEST_F(DemoEffectsStage, EveryNativeParticleIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "demo: scene 11")) << "Select at the title enters the stage";
    const std::vector<std::string> lines = stage_lines(r.output, "[part-ab f=");
    ASSERT_GE(lines.size(), 150u) << r.output;
    double worst = 0;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        PartLine p;
        ASSERT_TRUE(parse_part(l, &p));
        EXPECT_GT(p.native, 0);
        EXPECT_EQ(p.native, p.prim);
        EXPECT_EQ(p.native, p.cmp);
        // The console projects in whole pixels, the particles' centres in 4-unit steps (about a
        // pixel each): a corner lands within 4 pixels (|dx| + |dy|) of the native one.
        EXPECT_LE(p.worst, 4.0);
        EXPECT_EQ(p.over4, 0);
        EXPECT_GT(p.dots, 0);
        EXPECT_EQ(p.dots, p.lines);
        EXPECT_LE(p.dot_worst, 4.0);
        EXPECT_EQ(p.fp_mis, 0) << "every dot is two pixels by one";
        EXPECT_GT(p.streaks, 0);
        EXPECT_EQ(p.streaks, p.glines);
        EXPECT_LE(p.streak_worst, 4.0);
        worst = std::max(worst, p.worst);
    }
    printf("particles: %zu frames, worst quad corner %.1f px\n", lines.size(), worst);
}

// The glows, the sparkles and the star: each native vertex beside a vertex of the routines'
// packets, the counts alike; the star's fan of 16 whenever it shows.
TEST_F(DemoEffectsStage, EveryNativeGlowSparkleAndStarIsTheGames)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    struct Kind {
        const char *tag, *pattern;
        int least;    // the fewest native pieces a frame
    };
    const Kind kinds[] = {
        {"[glow-ab f=", "native_tri=(\\d+) prim_g3=(\\d+) nn=[0-9.]+ worst=([0-9.]+)px", 16},
        {"[sparkle-ab f=", "native_line=(\\d+) prim_line=(\\d+) nn=[0-9.]+ worst=([0-9.]+)px", 2},
        {"[dstar-ab f=", "native_tri=(\\d+) prim22=(\\d+) nn=[0-9.]+ worst=([0-9.]+)px", 16},
    };
    std::map<std::string, size_t> frames;
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.tag);
        const std::vector<std::string> lines = stage_lines(r.output, k.tag);
        ASSERT_GE(lines.size(), 100u) << r.output;
        frames[k.tag] = lines.size();
        const std::regex re(k.pattern);
        for (const std::string &l : lines) {
            SCOPED_TRACE(l);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, re));
            const int native = std::stoi(m[1]);
            EXPECT_GE(native, k.least);
            EXPECT_EQ(native, std::stoi(m[2]));
            EXPECT_LE(std::stod(m[3]), 4.0);
        }
    }
    // A dark star writes nothing, and an empty routine is not compared.
    // The star goes dark from stage tick 180 on, for 60 ticks.
    EXPECT_LE(frames["[dstar-ab f="] + 10, frames["[glow-ab f="]) << "the star goes dark";
}

// The negative control: R1 held moves one turned sprite's record one bit after its packet was
// written. From then on every frame's quads no longer all pair, while the counts stay; before
// it the frames match as in the plain run.
TEST_F(DemoEffectsStage, TheOneBitControlLosesTheMatch)
{
    const RunResult r = run(s_control_movie, false, {"--frame-limit", "300"}, verify_env());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    int before = 0, after = 0;
    for (const std::string &l : stage_lines(r.output, "[part-ab f=")) {
        SCOPED_TRACE(l);
        PartLine p;
        ASSERT_TRUE(parse_part(l, &p));
        EXPECT_EQ(p.native, p.prim) << "the control changes no count";
        // A movie frame is a guest frame; the line's frame counter counts the same.
        if (p.frame < CONTROL_FROM) {
            EXPECT_EQ(p.over4, 0);
            before++;
        } else if (p.frame > CONTROL_FROM + 4) {
            EXPECT_GE(p.over4, 1);
            EXPECT_GE(p.worst, 6.0);
            after++;
        }
    }
    EXPECT_GE(before, 50);
    EXPECT_GE(after, 30);
}

std::string shot_lines(const std::string &out)
{
    std::string lines;
    for (const std::string &l : test_lines_with(out, "screenshot")) lines += l + "\n";
    return lines;
}

// The native effects against RefCore's, both isolated to the effect paths, at 4:3 and 16:9.
// The canonical present of tick T shows the previous tick's state, RefCore's picture of tick
// T - 1 the same.
TEST_F(DemoEffectsStage, TheNativeEffectsMatchTheReferencePicture)
{
    std::string ticks;
    for (int t : TICKS)
        ticks += (ticks.empty() ? "" : ",") + std::to_string(t - 1) + "," + std::to_string(t);
    for (const char *aspect : {"4:3", "16:9"}) {
        const bool wide = aspect[0] == '1';
        const std::string stem = wide ? "effects-wide" : "effects";
        SCOPED_TRACE(stem);
        const std::string window = wide ? "854x480" : "640x480";
        const RunResult r = run(s_movie, true,
                                {"--window", window, "--aspect", aspect, "--render-paths",
                                 "particles,glow,sparkle,tracer", "--frame-limit", "520", "--perf-stats", "off",
                                 "--version-osd", "off", "--screenshot-on-tick", ticks, "--screenshot-output",
                                 s_pictures + "/" + stem + "-{n}.png"},
                                env());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
        EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
        for (int t : TICKS) {
            SCOPED_TRACE(t);
            Picture vk, og;
            const std::string vk_path = s_pictures + "/" + stem + "-" + std::to_string(t) + "-vk.png";
            const std::string og_path = s_pictures + "/" + stem + "-" + std::to_string(t - 1) + "-og.png";
            ASSERT_TRUE(vk.load(vk_path)) << vk_path << "\n" << shot_lines(r.output);
            ASSERT_TRUE(og.load(og_path)) << og_path << "\n" << shot_lines(r.output);
            EXPECT_GE(drawn_below_hud(vk), 500) << "the effects are on screen";
            const double share = share_below_hud(og, vk);
            printf("%s tick %d: %.1f%% of the -og pixels within one 5-bit step of -vk\n", stem.c_str(), t,
                   share * 100);
            EXPECT_GE(share, 0.95);
        }
    }
}

} // namespace
