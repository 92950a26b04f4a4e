// The in-between moby present on the demo's moby stage (the sky stage's level, reached with the
// movie), in the native window on lavapipe with the native renderer isolated to the moby path,
// presenting at the game's rate. The intermediate screenshot is the seam: it turns fixed-step
// capture on and pins the capture clock for one in-between present of one tick, at the tick's
// capture time plus TINDREL_INTERMEDIATE_ALPHA ticks. TINDREL_MOBY_TRIDBG prints every feed's
// moby triangles around it: the in-between feed at fraction 1 is the canonical build of the
// current tick, at 0 that of the previous tick, and at 0.5 every moby's centroid lies between the
// two. Pictures land in <build>/test-pictures/moby-demo-inter.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cmath>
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

// A stage frame (the stage draws its mobys on the even guest frames) and the frames whose feeds
// are printed around it.
const int TARGET = 346, DUMP_FIRST = 340, DUMP_LAST = 350;

struct Tri {
    uint32_t moby, key;
    double x[3], y[3];
};

// One feed: its guest frame and its triangles in the order fed.
struct Feed {
    int frame = -1;
    std::vector<Tri> tris;
};

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The printed feeds in order. A feed ends where the frame changes or a (moby, key) pair comes
// again: the in-between feed follows its frame's canonical feed. The shaded pass feeds the
// stage's shaded objects after each regular build, every triangle with vertex key 0 (which no
// drawn regular triangle has): the feeds are the regular objects'.
std::vector<Feed> feeds_of(const std::string &out)
{
    const std::regex line("^\\[mtri\\] vbl=(\\d+) m=([0-9A-F]{8}) k=([0-9A-F]{8}) .* v0=([-0-9.]+),([-0-9.]+),\\S+ "
                          "v1=([-0-9.]+),([-0-9.]+),\\S+ v2=([-0-9.]+),([-0-9.]+),\\S+$");
    std::vector<Feed> feeds;
    std::map<std::pair<uint32_t, uint32_t>, int> seen;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_search(l, m, line)) continue;
        Tri t;
        const int frame = std::stoi(m[1]);
        t.moby = (uint32_t)std::stoul(m[2], nullptr, 16);
        t.key = (uint32_t)std::stoul(m[3], nullptr, 16);
        if (t.key == 0) continue;
        for (int k = 0; k < 3; k++) {
            t.x[k] = std::stod(m[4 + 2 * k]);
            t.y[k] = std::stod(m[5 + 2 * k]);
        }
        if (feeds.empty() || feeds.back().frame != frame || seen.count({t.moby, t.key})) {
            feeds.push_back({frame, {}});
            seen.clear();
        }
        seen[{t.moby, t.key}] = 1;
        feeds.back().tris.push_back(t);
    }
    return feeds;
}

std::map<std::pair<uint32_t, uint32_t>, Tri> by_key(const Feed &f)
{
    std::map<std::pair<uint32_t, uint32_t>, Tri> out;
    for (const Tri &t : f.tris) out[{t.moby, t.key}] = t;
    return out;
}

// The largest vertex distance between two feeds of the same triangles; -1 when their counts or
// keys differ.
double distance(const Feed &a, const Feed &b)
{
    if (a.tris.size() != b.tris.size()) return -1;
    const auto ka = by_key(a), kb = by_key(b);
    double worst = 0;
    for (const auto &[key, t] : ka) {
        const auto other = kb.find(key);
        if (other == kb.end()) return -1;
        for (int k = 0; k < 3; k++)
            worst = std::max(worst, std::hypot(t.x[k] - other->second.x[k], t.y[k] - other->second.y[k]));
    }
    return worst;
}

std::map<uint32_t, std::pair<double, double>> centroids(const Feed &f)
{
    std::map<uint32_t, std::pair<double, double>> sum;
    std::map<uint32_t, int> n;
    for (const Tri &t : f.tris)
        for (int k = 0; k < 3; k++) {
            sum[t.moby].first += t.x[k];
            sum[t.moby].second += t.y[k];
            n[t.moby]++;
        }
    for (auto &[moby, c] : sum) {
        c.first /= n[moby];
        c.second /= n[moby];
    }
    return sum;
}

// One run's feeds around the seam: the in-between feed, and the canonical builds of the current
// and the previous tick (the last two new builds before it; a present's re-extract feeds an
// earlier build again: the canonical present shows the previous tick's, the stage's odd frames
// their even frame's).
struct Legs {
    RunResult run;
    Feed inter, current, previous;
    bool found = false;
};

class MobyDemoInter : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("moby-demo-inter", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/moby-demo-inter";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        s_one = legs("1");
        s_zero = legs("0");
        s_half = legs("0.5");
    }
    static Legs legs(const std::string &alpha)
    {
        Legs l;
        l.run = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window", "640x480",
                          "--renderer", "vk", "--texture-mapping", "affine", "--render-paths", "moby",
                          "--render-fps", "30", "--frame-limit", std::to_string(DUMP_LAST + 2), "--perf-stats",
                          "off", "--version-osd", "off", "--screenshot-intermediate-on-frame",
                          std::to_string(TARGET), "--screenshot-output", s_pictures + "/inter-" + alpha + ".png"},
                         s_home,
                         {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null", "TINDREL_INTERMEDIATE_ALPHA=" + alpha,
                          "TINDREL_MOBY_TRIDBG=-4096,-4096,4096,4096," + std::to_string(DUMP_FIRST) + "," +
                              std::to_string(DUMP_LAST)});
        std::smatch m;
        const std::regex shot("wrote intermediate alpha=[0-9.]+ native -vk on frame (\\d+) \\(target=" +
                              std::to_string(TARGET) + ", paired=1, bracketed=1\\)");
        if (!std::regex_search(l.run.output, m, shot)) return l;
        const int frame = std::stoi(m[1]);
        const std::vector<Feed> feeds = feeds_of(l.run.output);
        // The shot's frame has two feeds, the canonical one and the in-between one.
        size_t at = feeds.size();
        for (size_t i = 1; i < feeds.size(); i++)
            if (feeds[i].frame == frame && feeds[i - 1].frame == frame) at = i;
        if (at == feeds.size()) return l;
        l.inter = feeds[at];
        std::vector<Feed> builds;
        for (size_t i = 0; i < at; i++) {
            const bool again = std::any_of(builds.begin(), builds.end(), [&](const Feed &b) {
                const double d = distance(b, feeds[i]);
                return d >= 0 && d <= 0.5;
            });
            if (!again) builds.push_back(feeds[i]);
        }
        if (builds.size() < 2) return l;
        l.current = builds[builds.size() - 1];
        l.previous = builds[builds.size() - 2];
        l.found = true;
        return l;
    }
    static void expect_run(const Legs &l)
    {
        ASSERT_EQ(l.run.exit_code, 0) << l.run.output;
        EXPECT_TRUE(has(l.run.output, "Vulkan vk window up")) << l.run.output;
        EXPECT_FALSE(has(l.run.output, "[rhi/vk] validation:")) << l.run.output;
        EXPECT_TRUE(has(l.run.output, "deterministic capture enabled (1 intermediate screenshot target(s)"))
            << l.run.output;
        ASSERT_TRUE(l.found) << "a bracketed in-between feed after two canonical builds\n" << l.run.output;
        EXPECT_GE(l.current.tris.size(), 100u);
        // The two ticks differ: the objects move along their paths and the camera turns.
        EXPECT_GT(distance(l.current, l.previous), 4.0);
    }
    static std::string s_home, s_program, s_pictures, s_movie;
    static Legs s_one, s_zero, s_half;
};
std::string MobyDemoInter::s_home, MobyDemoInter::s_program, MobyDemoInter::s_pictures, MobyDemoInter::s_movie;
Legs MobyDemoInter::s_one, MobyDemoInter::s_zero, MobyDemoInter::s_half;

TEST_F(MobyDemoInter, AtFractionOneTheInBetweenMobysAreTheCurrentTicksBuild)
{
    expect_run(s_one);
    const double d = distance(s_one.inter, s_one.current);
    EXPECT_GE(d, 0) << "the same count and keys";
    EXPECT_LE(d, 0.5);
    EXPECT_TRUE(fs::exists(s_pictures + "/inter-1-vk.png"));
}

TEST_F(MobyDemoInter, AtFractionZeroTheInBetweenMobysAreThePreviousTicksBuild)
{
    expect_run(s_zero);
    const double d = distance(s_zero.inter, s_zero.previous);
    EXPECT_GE(d, 0) << "the same count and keys";
    EXPECT_LE(d, 0.5);
}

// Halfway, every moby's centroid lies in the box of its two ticks' centroids (half a pixel
// around it, for the probe, which stays put on screen while the camera turns).
TEST_F(MobyDemoInter, AtOneHalfEachMobyLiesBetweenTheTwoTicks)
{
    expect_run(s_half);
    const auto mid = centroids(s_half.inter), now = centroids(s_half.current), before = centroids(s_half.previous);
    EXPECT_EQ(mid.size(), now.size());
    int moved = 0;
    for (const auto &[moby, c] : mid) {
        SCOPED_TRACE(moby);
        ASSERT_TRUE(now.count(moby) && before.count(moby));
        const auto &a = before.at(moby), &b = now.at(moby);
        EXPECT_GE(c.first, std::min(a.first, b.first) - 0.5);
        EXPECT_LE(c.first, std::max(a.first, b.first) + 0.5);
        EXPECT_GE(c.second, std::min(a.second, b.second) - 0.5);
        EXPECT_LE(c.second, std::max(a.second, b.second) + 0.5);
        const double span = std::hypot(b.first - a.first, b.second - a.second);
        if (span > 2.0) {
            moved++;
            // Strictly inside: a quarter of the way from either end at least.
            EXPECT_GE(std::hypot(c.first - a.first, c.second - a.second), 0.25 * span);
            EXPECT_GE(std::hypot(c.first - b.first, c.second - b.second), 0.25 * span);
        }
    }
    EXPECT_GE(moved, 6) << "mobys that moved between the ticks";
}

} // namespace
