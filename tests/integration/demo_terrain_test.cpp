// The demo's terrain stage, reached with the movie holding L1 at the title: headless, the
// terrain's verification pairs the native terrain, built from the records the demo lays out,
// with the packets the demo's own terrain hook writes on the same frames.
#include "tests/support/terrain_stage_movie.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

struct Views {
    std::map<std::string, int> first; // view name -> first guest frame
    std::string loddist;
};

// demo/layout/terrain_views.txt: "name first-guest-frame" rows and "loddist VALUE".
Views read_views()
{
    Views v;
    std::istringstream in(test_read_file(test_source_dir() + "/demo/layout/terrain_views.txt"));
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream row(line);
        std::string name, value;
        if (!(row >> name >> value)) continue;
        if (name == "loddist")
            v.loddist = value;
        else
            v.first[name] = std::stoi(value);
    }
    return v;
}

struct Report {
    double median = 0, p90 = 0;
    int native = 0, captured = 0, within2 = 0, colour_exact = -1, walked = -1;
    int textured = -1, tpage_exact = -1, clut_exact = -1, uv_scored = -1, uv_mismatch = -1;
    std::string uv_lines; // the "[uvdbg-" lines, for a failure's message
    int defer_near = -1, classifier_only = -1, queue_only = -1, colour_near_exact = -1;
};

class DemoTerrainStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-terrain-stage", &s_home, &s_program, &failure)) << failure;
        s_movie = test_terrain_stage_movie(s_home);
    }
    static std::vector<std::string> env(std::vector<std::string> more)
    {
        more.push_back("SDL_AUDIODRIVER=dummy");
        more.push_back("ALSOFT_DRIVERS=null");
        return more;
    }
    static RunResult run(int frame_limit, const std::vector<std::string> &more_env)
    {
        return test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--headless",
                         "--lod", "original",
                         "--frame-limit", std::to_string(frame_limit)},
                        s_home, env(more_env));
    }
    // The reports of a run verifying from the view's first frame on (at least one), and the
    // run's output when asked.
    static std::vector<Report> verify(int frame, std::vector<std::string> more_env,
                                      std::string *output = nullptr)
    {
        more_env.push_back("TINDREL_TERRAIN_VERIFY=1");
        more_env.push_back("TINDREL_TERRAIN_VERIFY_FRAME=" + std::to_string(frame));
        more_env.push_back("TINDREL_TERRAIN_UVDBG=1");
        const RunResult r = run(frame + 8, more_env);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(has(r.output, "demo: scene 12")) << "L1 at the title enters the terrain stage";
        const std::regex ab("\\[terrain-ab\\] sectors=\\d+ nativeV=(\\d+) tris=\\d+ capturedV=(\\d+)  "
                            "mean=[0-9.]+ median=([0-9.]+) p90=([0-9.]+) worst=[0-9.]+  "
                            "<=1px=\\d+% <=2px=(\\d+)%");
        const std::regex faces("\\[terrain-faces\\] walked=(\\d+) ");
        const std::regex colour("\\[terrain-color\\] matched=\\d+ .* exact=(\\d+)%");
        const std::regex uv("\\[uvdbg-summary\\] matched=(\\d+)  tpage/bpp-exact=\\d+ \\((\\d+)%\\)  "
                            "clut-exact=\\d+ \\((\\d+)%\\)");
        const std::regex corner("\\[uvdbg-uvcorner\\] scored=(\\d+) uv-mismatch=(\\d+) ");
        const std::regex defer("\\[terrain-defer\\] .*classifier: near=(\\d+) .*"
                               "classifierOnly=(\\d+) queueOnly=(\\d+)");
        const std::regex colour_near("\\[terrain-color-near\\] matched=\\d+ .* exact=(\\d+)%");
        std::vector<Report> reports;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!reports.empty() && has(line, "[uvdbg-")) reports.back().uv_lines += line + "\n";
            if (std::regex_search(line, m, ab)) {
                Report rep;
                rep.native = std::stoi(m[1]);
                rep.captured = std::stoi(m[2]);
                rep.median = std::stod(m[3]);
                rep.p90 = std::stod(m[4]);
                rep.within2 = std::stoi(m[5]);
                reports.push_back(rep);
            } else if (!reports.empty() && std::regex_search(line, m, faces)) {
                reports.back().walked = std::stoi(m[1]);
            } else if (!reports.empty() && std::regex_search(line, m, colour)) {
                reports.back().colour_exact = std::stoi(m[1]);
            } else if (!reports.empty() && std::regex_search(line, m, uv)) {
                reports.back().textured = std::stoi(m[1]);
                reports.back().tpage_exact = std::stoi(m[2]);
                reports.back().clut_exact = std::stoi(m[3]);
            } else if (!reports.empty() && std::regex_search(line, m, corner)) {
                reports.back().uv_scored = std::stoi(m[1]);
                reports.back().uv_mismatch = std::stoi(m[2]);
            } else if (!reports.empty() && std::regex_search(line, m, defer)) {
                reports.back().defer_near = std::stoi(m[1]);
                reports.back().classifier_only = std::stoi(m[2]);
                reports.back().queue_only = std::stoi(m[3]);
            } else if (!reports.empty() && std::regex_search(line, m, colour_near)) {
                reports.back().colour_near_exact = std::stoi(m[1]);
            }
        }
        EXPECT_FALSE(reports.empty()) << r.output;
        if (output) *output = r.output;
        return reports;
    }
    // lp and hp: nearly every vertex within 2 px, exact colours; hp and band: the faces walked.
    static void expect_view(const std::string &name, const std::vector<Report> &reports)
    {
        for (const Report &rep : reports) {
            SCOPED_TRACE(name);
            EXPECT_GT(rep.native, 0);
            EXPECT_GT(rep.captured, 0);
            EXPECT_LE(rep.median, 1.0);
            EXPECT_LE(rep.p90, 1.5);
            if (name != "band") {
                EXPECT_GE(rep.within2, 99);
                EXPECT_GE(rep.colour_exact, 99);
            }
            if (name != "lp") {
                EXPECT_GE(rep.walked, 2500);
            }
            // hp and band show the textured sectors in their near rows: every textured
            // triangle names the page, depth, CLUT (in band, the face's fog row) and corners
            // the demo's packet there names.
            if (name != "lp") {
                const int exact = name == "band" ? 99 : 100;
                EXPECT_GT(rep.textured, 0) << rep.uv_lines;
                EXPECT_GE(rep.tpage_exact, exact) << rep.uv_lines;
                EXPECT_GE(rep.clut_exact, exact) << rep.uv_lines;
                EXPECT_GT(rep.uv_scored, 0) << rep.uv_lines;
                EXPECT_EQ(rep.uv_mismatch, 0) << rep.uv_lines;
            }
        }
    }
    static std::string s_home, s_program, s_movie;
};
std::string DemoTerrainStage::s_home, DemoTerrainStage::s_program, DemoTerrainStage::s_movie;

TEST_F(DemoTerrainStage, NativeTerrainLandsOnTheDemosPackets)
{
    ASSERT_FALSE(s_movie.empty());
    const Views views = read_views();
    for (const char *name : {"lp", "hp"}) {
        ASSERT_TRUE(views.first.count(name)) << name;
        expect_view(name, verify(views.first.at(name), {}));
    }
    // band, with the bin check at its first frame: every visible sector's HP verdict is the
    // one the demo's HP sector list gives.
    ASSERT_TRUE(views.first.count("band"));
    const int band = views.first.at("band");
    std::string out;
    expect_view("band", verify(band, {"TINDREL_TERRAIN_BINCHECK=" + std::to_string(band)}, &out));
    const std::vector<std::string> bins = test_lines_with(out, "[bincheck] ");
    EXPECT_FALSE(bins.empty()) << out;
    EXPECT_TRUE(has(out, "[bincheck-hdr] frame=" + std::to_string(band) + " hpList=")) << out;
    for (const std::string &line : bins) EXPECT_FALSE(has(line, "MISMATCH")) << line;
}

// near: the near HQ cells the native terrain picks are exactly the cells the demo queued, and
// their 8-bit quadrants (some mirrored through the UV pattern table) name the pages, CLUTs and
// corners of the demo's sub-quads; the unfogged near colours agree exactly.
TEST_F(DemoTerrainStage, NearViewDrawsTheQueuedCells)
{
    ASSERT_FALSE(s_movie.empty());
    const Views views = read_views();
    ASSERT_TRUE(views.first.count("near"));
    for (const Report &rep : verify(views.first.at("near"), {})) {
        expect_view("near", {rep});
        EXPECT_GT(rep.defer_near, 0);
        EXPECT_EQ(rep.classifier_only, 0);
        EXPECT_EQ(rep.queue_only, 0);
        EXPECT_GE(rep.colour_near_exact, 99);
    }
}

// anim: the hp view's flight again while three sectors' vertices move every frame, one tile
// scrolls a texel a frame and another takes the next tile's record every eight frames; the
// native side must see every change on the frame the demo makes it. The animation lists hold
// four entries (one of them 0) naming three sectors, the scroll list one descriptor.
TEST_F(DemoTerrainStage, AnimatedTerrainLandsOnTheDemosPackets)
{
    ASSERT_FALSE(s_movie.empty());
    const Views views = read_views();
    ASSERT_TRUE(views.first.count("anim"));
    std::string out;
    expect_view("anim", verify(views.first.at("anim"),
                               {"TINDREL_TERRAIN_VANIMDBG=1", "TINDREL_TERRAIN_TANIMDBG=1"}, &out));
    const std::vector<std::string> scans = test_lines_with(out, "[vanim-scan ");
    ASSERT_FALSE(scans.empty()) << out;
    EXPECT_TRUE(has(scans.back(), " entries=4 desc=3 cached=3 ")) << scans.back();
    const std::vector<std::string> tanim = test_lines_with(out, "[tanim f=");
    ASSERT_FALSE(tanim.empty()) << out;
    EXPECT_TRUE(has(tanim.back(), " tile=4 ")) << tanim.back();
}

// level2: the second terrain level, entered at the end of the stage's path, its ground made
// over at the same addresses; the native side follows the level change.
TEST_F(DemoTerrainStage, SecondTerrainLevelLandsOnTheDemosPackets)
{
    ASSERT_FALSE(s_movie.empty());
    const Views views = read_views();
    ASSERT_TRUE(views.first.count("level2"));
    std::string out;
    expect_view("level2", verify(views.first.at("level2"), {}, &out));
    EXPECT_TRUE(has(out, "demo: scene 13")) << out;
}

// The LOD word is read at every call of the terrain hook, so the override of the word around
// the game's call acts on both sides alike.
TEST_F(DemoTerrainStage, HpViewPassesWithTheLodOverride)
{
    ASSERT_FALSE(s_movie.empty());
    const Views views = read_views();
    ASSERT_TRUE(views.first.count("hp"));
    ASSERT_FALSE(views.loddist.empty());
    expect_view("hp", verify(views.first.at("hp"), {"TINDREL_ENV_LODDIST=" + views.loddist}));
}

} // namespace
