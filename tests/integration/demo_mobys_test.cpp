// The demo's mobys on the sky stage's level (the movie holds Select at the title) in the native
// window on lavapipe, the native renderer isolated to the moby path: the ranking's lines against
// the demo's ordering table, the native pictures against RefCore's (also isolated to the path);
// under a 16:9 camera the reveal's trace of the probe and the probe's revealed triangles against
// its listed ones a period later. Pictures land in <build>/test-pictures/demo-mobys.
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Guest frames 300-400 lie in the stage; it draws on the even ones. P = 32 stage frames, 64
// guest frames: the probe's cull alternates period by period. The pictures are keyed on the
// tick (the stage's frame, half the guest frame's).
const int FIRST = 300, LAST = 400, PERIOD = 64;
const int PICTURE_TICKS[] = {163, 170, 195};

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

int vbl_of(const std::string &line)
{
    const size_t at = line.find("vbl=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 4);
}

// The share of the picture away from its clear colour (the corner's), below the HUD's two lines.
double drawn_share(const Picture &p)
{
    return (double)drawn_below_hud(p) / ((double)p.w * p.h);
}

// One "[mtri]" line's triangle.
struct MTri {
    uint32_t key;
    double x[3], y[3];
};

class DemoMobys : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_home = test_make_dir("demo-mobys");
        s_program = test_install_program(s_home);
        s_pictures = test_binary_dir() + "/test-pictures/demo-mobys";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_sky_stage_movie(s_home);
        const RunResult first = test_run({s_program, "--headless", "--frame-limit", "1", "--ingest",
                                          test_demo_dir() + "/demo.cue"},
                                         s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
        ASSERT_EQ(first.exit_code, 0) << first.output;
        const RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, s_home);
        std::istringstream in(nm.output);
        for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
            if (sym == "moby_probe") s_probe = addr.substr(addr.size() - 8);
        ASSERT_FALSE(s_probe.empty()) << nm.output;
        for (char &c : s_probe)
            c = (char)toupper(c);

        std::string ticks;
        for (int t : PICTURE_TICKS)
            ticks += (ticks.empty() ? "" : ",") + std::to_string(t - 1) + "," + std::to_string(t);
        s_four_three = run({"--texture-mapping", "affine", "--screenshot-on-tick", ticks, "--screenshot-output",
                            s_pictures + "/moby-{n}.png"},
                           {"TINDREL_MOBY_RANK=1", "TINDREL_MOBY_RANK_DBG=1"});
        s_default = run({"--screenshot-on-tick", ticks, "--screenshot-output", s_pictures + "/moby-default-{n}.png"},
                        {});
        s_canonical = run({"--texture-mapping", "affine", "--render-fps", "30"}, {"TINDREL_MOBY_RANK=1", "TINDREL_MOBY_RANK_DBG=1"});
        // The probe sits at x about -50 in the GTE's screen, off the 4:3 view; the box holds it
        // and nothing else.
        s_wide_pictures = run({"--texture-mapping", "affine", "--aspect", "16:9", "--screenshot-on-tick", ticks,
                               "--screenshot-output", s_pictures + "/moby-wide-{n}.png"},
                              {}, "640x360");
        s_wide = run({"--texture-mapping", "affine", "--aspect", "16:9"},
                     {"TINDREL_MOBY_RANK=1", "TINDREL_MOBY_RANK_DBG=1", "TINDREL_MOBY_TRACE=0x" + s_probe,
                      "TINDREL_MOBY_TRIDBG=-200,0,10,240," + std::to_string(FIRST) + "," +
                          std::to_string(FIRST + PERIOD)});
    }
    static RunResult run(std::vector<std::string> extra, std::vector<std::string> env,
                         const std::string &window = "640x480")
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window",
                                         window, "--renderer", "vk", "--render-paths", "moby", "--frame-limit", std::to_string(LAST + 10),
                                         "--perf-stats", "off", "--version-osd", "off"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        env.push_back("SDL_AUDIODRIVER=dummy");
        env.push_back("ALSOFT_DRIVERS=null");
        return test_run(argv, s_home, env);
    }
    static std::string picture(const std::string &stem, int tick, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(tick) + "-" + kind + ".png";
    }
    // The probe's triangles of one frame's first feed, by key: a key seen again starts the
    // frame's next feed (a present's re-extract).
    static std::multimap<uint32_t, MTri> probe_triangles(const std::string &out, int frame)
    {
        std::multimap<uint32_t, MTri> tris;
        const std::regex line("^\\[mtri\\] vbl=(\\d+) m=([0-9A-F]{8}) k=([0-9A-F]{8}) .* v0=([-0-9.]+),([-0-9.]+),\\S+ "
                              "v1=([-0-9.]+),([-0-9.]+),\\S+ v2=([-0-9.]+),([-0-9.]+),\\S+$");
        for (const std::string &l : test_lines_with(out, "[mtri] vbl=" + std::to_string(frame) + " ")) {
            std::smatch m;
            if (!std::regex_search(l, m, line) || m[2] != s_probe) continue;
            MTri t;
            t.key = (uint32_t)std::stoul(m[3], nullptr, 16);
            if (tris.count(t.key)) break;
            for (int k = 0; k < 3; k++) {
                t.x[k] = std::stod(m[4 + 2 * k]);
                t.y[k] = std::stod(m[5 + 2 * k]);
            }
            tris.emplace(t.key, t);
        }
        return tris;
    }
    static void expect_ranked(const RunResult &r, const std::set<int> &revealed);
    static std::map<int, std::string> probe_decisions(const RunResult &r);
    static std::string s_home, s_program, s_pictures, s_movie, s_probe;
    static RunResult s_four_three, s_default, s_wide, s_wide_pictures, s_canonical;
};
std::string DemoMobys::s_home, DemoMobys::s_program, DemoMobys::s_pictures, DemoMobys::s_movie, DemoMobys::s_probe;
RunResult DemoMobys::s_four_three, DemoMobys::s_default, DemoMobys::s_wide, DemoMobys::s_wide_pictures,
    DemoMobys::s_canonical;

// The stage's drawing frames ranked from the demo's ordering table, no validation message. A
// frame is recorded by its canonical feed only, so at the default rate too (with in-between
// presents) every line has the floored screen's shift (within 1 px) and at least 95 % of its
// triangles matched (but the probe's while the reveal adds it, which have no primitive in the
// table).
void DemoMobys::expect_ranked(const RunResult &r, const std::set<int> &revealed)
{
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    const std::regex line("FRESH vbl=(\\d+) prims=(\\d+) snap=(\\d+) shift=\\(([-0-9.]+),([-0-9.]+)\\) matched=(\\d+)");
    std::set<int> ranked;
    for (const std::string &l : test_lines_with(r.output, "[moby-rank] FRESH vbl=")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line)) << l;
        const int frame = std::stoi(m[1]);
        if (frame < FIRST || frame > LAST) continue;
        SCOPED_TRACE(l);
        ranked.insert(frame);
        EXPECT_GT(std::stoi(m[3]), 0);
        EXPECT_LE(std::stoi(m[6]), std::stoi(m[3]));
        EXPECT_LE(std::fabs(std::stod(m[4])), 1.0);
        EXPECT_LE(std::fabs(std::stod(m[5])), 1.0);
        if (!revealed.count(frame)) {
            EXPECT_GE(std::stod(m[6]), 0.95 * std::stod(m[3]));
        }
    }
    EXPECT_GE(ranked.size(), 40u) << "the stage's drawing frames ranked";
}

// The reveal's decision on the probe by guest frame: "REVEALED" or "REG-dedup".
std::map<int, std::string> DemoMobys::probe_decisions(const RunResult &r)
{
    std::map<int, std::string> kind;
    for (const std::string &l : test_lines_with(r.output, "[moby-trace vbl=")) {
        const int frame = vbl_of(l);
        if (frame < FIRST || frame > LAST) continue;
        SCOPED_TRACE(l);
        EXPECT_TRUE(has(l, "] " + s_probe + " "));
        const char *k = has(l, " REVEALED ") ? "REVEALED" : has(l, "skip=REG-dedup") ? "REG-dedup" : nullptr;
        if (!k) continue;
        auto [at, added] = kind.emplace(frame, k);
        EXPECT_EQ(at->second, k) << "one decision a frame";
    }
    return kind;
}

TEST_F(DemoMobys, TheRankingRanksTheStagesDrawingFrames)
{
    expect_ranked(s_four_three, {});
}

TEST_F(DemoMobys, TheRankingRanksTheStagesDrawingFramesAtSixteenByNine)
{
    std::set<int> revealed;
    for (const auto &[frame, k] : probe_decisions(s_wide))
        if (k == "REVEALED") revealed.insert(frame);
    EXPECT_FALSE(revealed.empty());
    expect_ranked(s_wide, revealed);
}

// Presenting at the game's rate (no in-between presents) every frame is recorded by its canonical
// feed: each stage frame's line has the floored screen's shift, every triangle matched.
TEST_F(DemoMobys, EveryCanonicalFrameRanksWithTheFlooredShift)
{
    const RunResult &r = s_canonical;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
    const std::regex line("FRESH vbl=(\\d+) prims=(\\d+) snap=(\\d+) shift=\\(([-0-9.]+),([-0-9.]+)\\) matched=(\\d+)");
    int ranked = 0;
    for (const std::string &l : test_lines_with(r.output, "[moby-rank] FRESH vbl=")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, line)) << l;
        const int frame = std::stoi(m[1]);
        if (frame < FIRST || frame > LAST) continue;
        SCOPED_TRACE(l);
        ranked++;
        EXPECT_LE(std::fabs(std::stod(m[4])), 1.0);
        EXPECT_LE(std::fabs(std::stod(m[5])), 1.0);
        EXPECT_GT(std::stoi(m[3]), 0);
        EXPECT_GE(std::stod(m[6]), 0.95 * std::stod(m[3]));
    }
    EXPECT_GE(ranked, 45);
}

// The canonical picture of a tick against RefCore's, both isolated to the moby path, at the
// forced affine texture mapping and at the default one. The canonical present of tick T shows
// the previous tick's state, which RefCore's picture of tick T - 1 (the console's displayed
// buffer at that present) shows too; keyed on the tick, the figure is the same every run. The
// default mapping corrects the textures for perspective where the console maps them affinely:
// the nearest mobys' textures differ, and about 5 % of the pixels with them. Under 16:9 (a
// window of that shape, 640 x 360, whose 4:3 centre lies on whole pixels) RefCore's 4:3
// picture is held against the native picture's 4:3 centre.
TEST_F(DemoMobys, TheNativeMobysMatchTheReferencePicture)
{
    struct Case {
        const RunResult &run;
        const char *stem;
        double least;
        bool wide;
    };
    const Case cases[] = {{s_four_three, "moby", 0.95, false},
                          {s_default, "moby-default", 0.94, false},
                          {s_wide_pictures, "moby-wide", 0.95, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stem);
        ASSERT_EQ(c.run.exit_code, 0) << c.run.output;
        EXPECT_FALSE(has(c.run.output, "[rhi/vk] validation:")) << c.run.output;
        for (int t : PICTURE_TICKS) {
            SCOPED_TRACE(t);
            Picture vk, og;
            ASSERT_TRUE(vk.load(picture(c.stem, t, "vk"))) << picture(c.stem, t, "vk");
            ASSERT_TRUE(og.load(picture(c.stem, t - 1, "og"))) << picture(c.stem, t - 1, "og");
            const double drawn = drawn_share(vk);
            EXPECT_GE(drawn, 0.01) << "the mobys cover at least 1% of the picture";
            const double share = c.wide ? share_within_8_centre(og, vk) : share_within_8(og, vk);
            printf("%s tick %d: mobys on %.1f%% of the picture, %.1f%% of the -og pixels within one 5-bit step "
                   "of -vk\n",
                   c.stem, t, drawn * 100, share * 100);
            EXPECT_GE(share, c.least);
        }
    }
}

// Under 16:9 the reveal admits the probe on the frames where the demo's cull drops it and finds
// it in the demo's list on the others: each traced frame one or the other, both kinds in runs
// of the period.
TEST_F(DemoMobys, TheRevealTakesTheProbeOnlyWhileTheDemoCullsIt)
{
    const RunResult &r = s_wide;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::map<int, std::string> kind = probe_decisions(r);
    ASSERT_GE(kind.size(), 40u) << r.output.substr(0, 4000);
    int revealed = 0, listed = 0, runs = 1;
    std::string last;
    for (const auto &[frame, k] : kind) {
        (k == "REVEALED" ? revealed : listed)++;
        if (!last.empty() && k != last) runs++;
        last = k;
    }
    EXPECT_GE(revealed, 20);
    EXPECT_GE(listed, 20);
    EXPECT_LE(runs, 3) << "frames 300-400 span two changes of period at most";
    // The frame PERIOD later has the other decision.
    for (const auto &[frame, k] : kind) {
        const auto later = kind.find(frame + PERIOD);
        if (later == kind.end() || frame % PERIOD <= 8 || frame % PERIOD >= PERIOD - 8) continue;
        EXPECT_NE(later->second, k) << frame;
    }
}

// The probe revealed at FIRST and listed a period later, under the same camera: the same
// triangles by key, every vertex within 0.5 px.
TEST_F(DemoMobys, TheRevealedProbeIsTheListedProbe)
{
    const RunResult &r = s_wide;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::multimap<uint32_t, MTri> a = probe_triangles(r.output, FIRST),
                                        b = probe_triangles(r.output, FIRST + PERIOD);
    ASSERT_FALSE(a.empty()) << r.output.substr(0, 4000);
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        ASSERT_EQ(i->first, j->first);
        for (int k = 0; k < 3; k++)
            EXPECT_LE(std::hypot(i->second.x[k] - j->second.x[k], i->second.y[k] - j->second.y[k]), 0.5)
                << std::hex << i->first;
    }
    const std::vector<std::string> trace = test_lines_with(r.output, "[moby-trace vbl=" + std::to_string(FIRST) + "]");
    EXPECT_TRUE(std::any_of(trace.begin(), trace.end(), [](const std::string &l) { return has(l, "REVEALED"); }));
    const std::vector<std::string> later =
        test_lines_with(r.output, "[moby-trace vbl=" + std::to_string(FIRST + PERIOD) + "]");
    EXPECT_TRUE(std::any_of(later.begin(), later.end(), [](const std::string &l) { return has(l, "skip=REG-dedup"); }));
}

} // namespace
