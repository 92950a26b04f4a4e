// The in-between presents of the sky stage's hero, shadows, flame, particles and tracers (the
// stage reached with the movie holding Select at the title), in the native window on lavapipe
// with the native renderer isolated to the paths. The intermediate screenshot pins the capture
// clock for one in-between present after the canonical present of a target frame, at the latest
// tick's capture time plus TINDREL_INTERMEDIATE_ALPHA ticks; TINDREL_SCENE_BOXDBG prints every
// triangle of every present around it. The two ticks' builds are the presents of a run at the
// console's rate (--render-fps 0: no tick capture, each present the paths' own build of its
// tick), the same movie giving the same ticks: at fraction 0 the in-between present is the
// earlier tick's build, at 1 the later tick's, at 1/2 every vertex lies between the two. A
// build with one bit of a vertex changed, and a present that ignores its fraction, must fail
// those checks. Pictures land in <build>/test-pictures/demo-stage-inbetween.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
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

// Stage frames (guest frames; the demo's tick is two of them): between the two ticks before the
// in-between present of 386 the hero's shadow changes keyframes and the flame grows a strand and
// drops a cap; 384 and 400 bring neither.
const int TARGETS[] = {384, 386, 400};
const int DUMP_FIRST = 376, DUMP_LAST = 404, FRAMES = 406;
const char *const FRACTIONS[] = {"0", "0.5", "1"};

// One triangle's screen points (x0, y0, x1, y1, x2, y2).
using Tri = std::array<double, 6>;

// One present: its scene frame and its triangles by tag, in scene order.
struct Present {
    int frame = -1;
    std::map<std::string, std::vector<Tri>> tris;
};

// A run's presents and, per target, the index of its in-between present.
struct Presents {
    RunResult run;
    std::vector<Present> list;
    std::map<int, size_t> inter;
};

Presents presents_of(const RunResult &r)
{
    static const std::regex tri("^\\[sbox\\] f=\\d+ #\\d+ .* tag=([0-9A-F]{8}) .* v=\\(([-0-9.]+),([-0-9.]+),z[^)]*\\)"
                                "\\(([-0-9.]+),([-0-9.]+),z[^)]*\\)\\(([-0-9.]+),([-0-9.]+),z");
    static const std::regex end("^\\[sbox\\] f=(\\d+) present tested=");
    static const std::regex shot("wrote intermediate alpha=[0-9.]+ native -vk on frame \\d+ \\(target=(\\d+), "
                                 "paired=1, bracketed=1\\)");
    Presents p;
    p.run = r;
    Present open;
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, shot)) {
            // The shot's present is the last one drawn before its line.
            if (!p.list.empty()) p.inter[std::stoi(m[1])] = p.list.size() - 1;
        } else if (std::regex_search(l, m, end)) {
            open.frame = std::stoi(m[1]);
            p.list.push_back(open);
            open = {};
        } else if (std::regex_search(l, m, tri)) {
            Tri t;
            for (int k = 0; k < 6; k++) t[(size_t)k] = std::stod(m[2 + k]);
            open.tris[m[1]].push_back(t);
        }
    }
    return p;
}

// How far an in-between present may lie from a tick's build (the largest coordinate difference,
// pixels), by tag. The lines print tenths of a pixel.
struct Row {
    const char *tag, *what;
    double at0, at1;
};
const Row ROWS[] = {
    {"30000000", "the hero", 0.15, 0.15},
    {"70000001", "the hero's shadow", 0.15, 0.15},
    // The shadow list's sizes and the ground words' tilts are the later tick's: the demo's
    // grow a pixel a tick.
    {"70000000", "the object shadows", 1.5, 0.15},
    // The strands' vertices are the game's arrays, which the present reads as the later tick
    // left them: the demo sways them half a pixel a tick.
    {"40000000", "the flame's strips", 1.0, 0.15},
    {"40000001", "the flame's caps", 1.0, 0.15},
    // The particles' heads and the tracers' points are the later tick's; only the camera, the
    // sizes, angles, colours and tails go between: a tick of the fountain's and the comets'
    // own motion is under 4 pixels, the camera's turn 7.
    {"50000000", "the particles' round sprites", 4.0, 0.15},
    {"50000002", "the particles' turned sprites", 4.0, 0.15},
    {"50000003", "the particles' stretched sprites", 4.0, 0.15},
    {"50000101", "the particles' streaks", 4.0, 0.15},
    {"50000200", "the glows", 0.15, 0.15},
    {"50000400", "the sparkles", 0.15, 0.15},
    {"80000000", "the tracers", 4.0, 0.15},
};

// The largest coordinate difference between two lists of the same triangles; -1 when their
// counts differ.
double farthest(const std::vector<Tri> &a, const std::vector<Tri> &b)
{
    if (a.size() != b.size()) return -1;
    double worst = 0;
    for (size_t i = 0; i < a.size(); i++)
        for (size_t k = 0; k < 6; k++) worst = std::max(worst, std::fabs(a[i][k] - b[i][k]));
    return worst;
}

// "" when the present's triangles of a tag are the build's within tol pixels, else why not.
std::string same_within(const std::vector<Tri> &present, const std::vector<Tri> &build, double tol)
{
    if (present.size() != build.size())
        return std::to_string(present.size()) + " triangles against the build's " + std::to_string(build.size());
    if (present.empty()) return "no triangles";
    const double worst = farthest(present, build);
    if (worst <= tol) return "";
    char why[96];
    snprintf(why, sizeof why, "a vertex %.1f px from the build's (at most %.2f)", worst, tol);
    return why;
}

// "" when every vertex of mid lies in the box of its two builds' vertices (half a pixel round
// it), and those that moved over 2 px lie a quarter of the way from either end at least.
std::string between(const std::vector<Tri> &mid, const std::vector<Tri> &a, const std::vector<Tri> &b)
{
    if (mid.size() != a.size() || mid.size() != b.size()) return "the counts differ";
    int moved = 0;
    for (size_t i = 0; i < mid.size(); i++)
        for (size_t v = 0; v < 3; v++) {
            const double *m = &mid[i][2 * v], *p = &a[i][2 * v], *q = &b[i][2 * v];
            for (int c = 0; c < 2; c++)
                if (m[c] < std::min(p[c], q[c]) - 0.5 || m[c] > std::max(p[c], q[c]) + 0.5)
                    return "triangle " + std::to_string(i) + " vertex " + std::to_string(v) + " outside its builds";
            const double span = std::hypot(q[0] - p[0], q[1] - p[1]);
            if (span <= 2.0) continue;
            moved++;
            if (std::hypot(m[0] - p[0], m[1] - p[1]) < 0.25 * span || std::hypot(m[0] - q[0], m[1] - q[1]) < 0.25 * span)
                return "triangle " + std::to_string(i) + " vertex " + std::to_string(v) + " at an end";
        }
    return moved ? "" : "nothing moved";
}

// One group of isolated paths: the console-rate run and the three in-between runs.
struct Group {
    const char *name, *paths;
    Presents builds, at[3];
};

class DemoStageInBetween : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-stage-inbetween", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/demo-stage-inbetween";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        ASSERT_FALSE(s_movie.empty());
        std::string targets;
        for (int t : TARGETS) targets += (targets.empty() ? "" : ",") + std::to_string(t);
        const std::string box = "TINDREL_SCENE_BOXDBG=-10000,-10000,10000,10000," + std::to_string(DUMP_FIRST) + "," +
                                std::to_string(DUMP_LAST);
        for (Group &g : s_groups) {
            g.builds = presents_of(run(g.paths, {"--render-fps", "0"}, {box}));
            for (int i = 0; i < 3; i++)
                g.at[i] = presents_of(run(g.paths,
                                          {"--render-fps", "30", "--screenshot-intermediate-on-frame", targets,
                                           "--screenshot-output",
                                           s_pictures + "/" + g.name + "-" + FRACTIONS[i] + "-{n}.png"},
                                          {box, std::string("TINDREL_INTERMEDIATE_ALPHA=") + FRACTIONS[i]}));
        }
    }
    static RunResult run(const char *paths, const std::vector<std::string> &extra, std::vector<std::string> env)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window",
                                         "640x480", "--renderer", "vk", "--render-paths", paths, "--frame-limit",
                                         std::to_string(FRAMES), "--perf-stats", "off", "--version-osd", "off"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, test_demo_env(env));
    }
    static void expect_clean(const Presents &p)
    {
        ASSERT_EQ(p.run.exit_code, 0) << p.run.output;
        EXPECT_TRUE(has(p.run.output, "Vulkan vk window up")) << p.run.output;
        EXPECT_FALSE(has(p.run.output, "[rhi/vk] validation:")) << p.run.output;
    }
    // The two ticks' builds before a target's in-between presents (the console-rate run's last
    // two presents by their frame, a tick apart) and the in-between present of each fraction;
    // "" when all are there, else what is missing.
    struct Bracket {
        const Present *earlier = nullptr, *later = nullptr, *at[3] = {};
    };
    static std::string bracket(const Group &g, int target, Bracket *out)
    {
        for (int i = 0; i < 3; i++) {
            const auto it = g.at[i].inter.find(target);
            if (it == g.at[i].inter.end()) return std::string("no in-between present at fraction ") + FRACTIONS[i];
            out->at[i] = &g.at[i].list[it->second];
            if (out->at[i]->frame != out->at[0]->frame) return "the fractions' presents on different frames";
        }
        for (const Present &p : g.builds.list) {
            if (p.frame > out->at[0]->frame) break;
            out->earlier = out->later;
            out->later = &p;
        }
        if (!out->earlier) return "no two builds before frame " + std::to_string(out->at[0]->frame);
        if (out->later->frame - out->earlier->frame != 2) return "the builds are not a tick apart";
        return "";
    }
    // f(bracket, row) for each target of each group and each row whose tag the later build draws.
    template <class F> static void for_each_bracket(F f)
    {
        for (const Group &g : s_groups) {
            SCOPED_TRACE(g.name);
            expect_clean(g.builds);
            for (const Presents &p : g.at) expect_clean(p);
            for (int target : TARGETS) {
                SCOPED_TRACE("target frame " + std::to_string(target));
                Bracket b;
                ASSERT_EQ(bracket(g, target, &b), "");
                for (const Row &row : ROWS) {
                    const auto later = b.later->tris.find(row.tag);
                    if (later == b.later->tris.end()) continue;
                    SCOPED_TRACE(row.what);
                    f(b, row);
                }
            }
        }
    }
    static std::vector<Tri> tris(const Present *p, const char *tag)
    {
        const auto it = p->tris.find(tag);
        return it == p->tris.end() ? std::vector<Tri>{} : it->second;
    }
    static std::string s_home, s_program, s_pictures, s_movie;
    static Group s_groups[2];
};
std::string DemoStageInBetween::s_home, DemoStageInBetween::s_program, DemoStageInBetween::s_pictures,
    DemoStageInBetween::s_movie;
Group DemoStageInBetween::s_groups[2] = {{"hero", "kelto,shadow,flame", {}, {}},
                                         {"effects", "particles,glow,sparkle,tracer", {}, {}}};

TEST_F(DemoStageInBetween, AtFractionsZeroAndOneThePresentsAreTheTwoTicksBuilds)
{
    std::map<std::string, int> checked;
    for_each_bracket([&](const Bracket &b, const Row &row) {
        EXPECT_EQ(same_within(tris(b.at[0], row.tag), tris(b.earlier, row.tag), row.at0), "") << "at fraction 0";
        EXPECT_EQ(same_within(tris(b.at[2], row.tag), tris(b.later, row.tag), row.at1), "") << "at fraction 1";
        printf("%s on frame %d: fraction 0 %.1f px from the earlier build, 1 %.1f px from the later, the "
               "builds %.1f px apart\n",
               row.what, b.at[2]->frame, farthest(tris(b.at[0], row.tag), tris(b.earlier, row.tag)),
               farthest(tris(b.at[2], row.tag), tris(b.later, row.tag)),
               farthest(tris(b.earlier, row.tag), tris(b.later, row.tag)));
        checked[row.what]++;
    });
    for (const Row &row : ROWS) EXPECT_EQ(checked[row.what], (int)std::size(TARGETS)) << row.what << " on screen";
    EXPECT_TRUE(fs::exists(s_pictures + "/hero-0.5-400-vk.png"));
    EXPECT_TRUE(fs::exists(s_pictures + "/effects-0.5-400-vk.png"));
}

// Halfway, where both builds and the present draw the same triangles (the flame's strands grow
// between the ticks of 386).
TEST_F(DemoStageInBetween, AtOneHalfEveryVertexLiesBetweenTheTwoBuilds)
{
    std::map<std::string, int> checked;
    for_each_bracket([&](const Bracket &b, const Row &row) {
        const std::vector<Tri> mid = tris(b.at[1], row.tag), a = tris(b.earlier, row.tag), c = tris(b.later, row.tag);
        if (a.size() != c.size()) return;
        EXPECT_EQ(between(mid, a, c), "");
        checked[row.what]++;
    });
    for (const Row &row : ROWS) EXPECT_GE(checked[row.what], 2) << row.what;
}

// The negative controls: the earlier build with bit 3 of one vertex's x flipped (8 px), and a
// present that ignores its fraction (fraction 1's present taken for fraction 0's, fraction 0's
// for fraction 1's and for the half's), each fail the checks above.
TEST_F(DemoStageInBetween, TheChecksCatchAOneBitChangeAndAnIgnoredFraction)
{
    int controls = 0;
    for_each_bracket([&](const Bracket &b, const Row &row) {
        std::vector<Tri> flipped = tris(b.earlier, row.tag);
        ASSERT_FALSE(flipped.empty());
        const double x = flipped[0][0], whole = std::floor(x);
        flipped[0][0] = (double)((long long)whole ^ 8) + (x - whole);
        EXPECT_NE(same_within(tris(b.at[0], row.tag), flipped, row.at0), "") << "one bit of a build";
        if (flipped.size() == tris(b.later, row.tag).size()) {
            EXPECT_NE(between(tris(b.at[0], row.tag), tris(b.earlier, row.tag), tris(b.later, row.tag)), "")
                << "fraction 0's present as the half's";
        }
        EXPECT_NE(same_within(tris(b.at[2], row.tag), tris(b.earlier, row.tag), row.at0), "")
            << "fraction 1's present as fraction 0's";
        EXPECT_NE(same_within(tris(b.at[0], row.tag), tris(b.later, row.tag), row.at1), "")
            << "fraction 0's present as fraction 1's";
        controls++;
    });
    EXPECT_EQ(controls, (int)(std::size(ROWS) * std::size(TARGETS)));
}

} // namespace
