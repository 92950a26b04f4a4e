// The demo drawn whole by the native renderer, under Xvfb on lavapipe with validation: a
// 1,200-frame run (the title, Start, level 10 under the movie's pad, Select back to the title,
// and its timeout into level 10 again) whose presents show the scene after the first frames of
// each scene, its native pictures against RefCore's; the paths' verification lines on a title
// and a level-10 frame, headless; at 16:9 the floor and the sky reaching both side edges with
// the HUD at its anchors; at 120 presents a second the cube's in-between centres on the segment
// of its canonical ones, and the pace log's presents per tick. Pictures land in
// <build>/test-pictures/demo-whole.
#include "tests/support/movie.h"
#include "tests/support/terrain_pictures.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The movie: Start at 200 leaves the title, the d-pad turns and tilts the camera, L1 moves the
// cube, Select at 700 goes back to the title, which times out into level 10 again.
const std::vector<MovieHold> MOVIE = {{200, 215, MOVIE_START}, {250, 290, MOVIE_RIGHT}, {300, 320, MOVIE_UP},
                                      {330, 370, MOVIE_L1},    {440, 500, MOVIE_R1},    {700, 715, MOVIE_SELECT}};
const int RUN_FRAMES = 1200, SCENES_ENTERED = 4;
const int SHOT_FRAMES[] = {120, 400, 580};
// The least share of -og pixels within one 5-bit step of -vk at each shot.
const double SHOT_AGREEMENT = 0.95;
// Presents of the first frames of a scene (and of its load) that may show VRAM before the
// scene's first present of its own.
const int FIRST_PRESENTS = 12;
const int TITLE_FRAME = 100, LEVEL_FRAME = 400;
// A level frame before the d-pad moves the camera from where the level starts it.
const int LEVEL_STILL_FRAME = 240;
// The cube: class-table entry 5. L1 moves it while the camera stands still.
const char CUBE_CLASS[] = "5";
const int MOVE_FIRST = 340, MOVE_LAST = 368;

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

const unsigned char *at(const Picture &p, int x, int y) { return &p.rgb[((size_t)y * p.w + x) * 3]; }

// Every channel within one 5-bit step.
bool close8(const unsigned char *p, const unsigned char *q)
{
    return std::abs(p[0] - q[0]) <= 8 && std::abs(p[1] - q[1]) <= 8 && std::abs(p[2] - q[2]) <= 8;
}

void expect_clean(const RunResult &r)
{
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Vulkan vk window up")) << r.output;
    EXPECT_FALSE(has(r.output, "[rhi/vk] validation:")) << r.output;
}

// The scenes the demo entered, in order.
std::vector<int> scenes(const std::string &out)
{
    std::vector<int> s;
    const std::regex line("demo: scene (\\d+)");
    for (const std::string &l : test_lines_with(out, "demo: scene ")) {
        std::smatch m;
        if (std::regex_search(l, m, line)) s.push_back(std::stoi(m[1]));
    }
    return s;
}

// What each "[present]" line showed, with the scene entries between them in output order:
// "scene", "vram-fb", ... or "enter" for a "demo: scene" line.
std::vector<std::string> present_kinds(const std::string &out)
{
    std::vector<std::string> kinds;
    const std::regex present("\\[present\\] #\\d+ kind=\\S+ shows=(\\S+) frame=");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (has(line, "demo: scene ")) kinds.push_back("enter");
        else if (std::regex_search(line, m, present)) kinds.push_back(m[1]);
    }
    return kinds;
}

// The clear colour of the native scene at a frame from the load census's scene lines: the
// draw environment's colour, else the sky's background (0x00BBGGRR words).
bool clear_colour(const std::string &out, int frame, unsigned char rgb[3])
{
    const std::regex line("\\[census f=(\\d+) SCENE\\] .* denv=([0-9a-f]{8}) sbg=([0-9a-f]{8})");
    bool found = false;
    for (const std::string &l : test_lines_with(out, "[census f=")) {
        std::smatch m;
        if (!std::regex_search(l, m, line) || std::stoi(m[1]) > frame) continue;
        const uint32_t denv = (uint32_t)std::stoul(m[2], nullptr, 16), sbg = (uint32_t)std::stoul(m[3], nullptr, 16);
        const uint32_t w = denv ? denv : sbg;
        rgb[0] = (unsigned char)(w & 0xFF);
        rgb[1] = (unsigned char)(w >> 8 & 0xFF);
        rgb[2] = (unsigned char)(w >> 16 & 0xFF);
        found = true;
    }
    return found;
}

// The box of the pixels in [x0, x1) x [y0, y1) far from the clear colour and bright (the HUD's
// text); false when there is none.
struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
};
bool bright_box(const Picture &p, int x0, int y0, int x1, int y1, Box *b)
{
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            const unsigned char *q = at(p, x, y);
            if (q[0] + q[1] + q[2] < 3 * 170) continue;
            b->x0 = std::min(b->x0, x);
            b->y0 = std::min(b->y0, y);
            b->x1 = std::max(b->x1, x);
            b->y1 = std::max(b->y1, y);
        }
    return b->x1 >= 0;
}

class DemoNativeWhole : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-whole", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/demo-whole";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_movie(s_home, "demo-whole", MOVIE);
    }
    static std::vector<std::string> env(std::vector<std::string> more)
    {
        more.push_back("SDL_AUDIODRIVER=dummy");
        more.push_back("ALSOFT_DRIVERS=null");
        return more;
    }
    // The movie played; windowed runs take the native renderer in a window of the given size,
    // with no host text over the pictures.
    static RunResult run(const char *window, const std::vector<std::string> &extra,
                         const std::vector<std::string> &more_env)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie};
        if (window)
            argv.insert(argv.end(), {"--window", window, "--renderer", "vk", "--perf-stats", "off", "--version-osd", "off"});
        else
            argv.push_back("--headless");
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test_run(argv, s_home, env(more_env));
    }
    static std::string picture(const std::string &stem, int frame, const char *kind)
    {
        return s_pictures + "/" + stem + "-" + std::to_string(frame) + "-" + kind + ".png";
    }
    static std::string s_home, s_program, s_pictures, s_movie;
};
std::string DemoNativeWhole::s_home, DemoNativeWhole::s_program, DemoNativeWhole::s_pictures, DemoNativeWhole::s_movie;

// Every present past the first frames of each scene shows the scene; the exit census counts the
// same; the native pictures agree with RefCore's. RefCore shows the console's displayed buffer
// a frame behind and the pacer places the presents by the clock, so each native picture is held
// against the reference pictures of its frame and both neighbours, and the closest must agree.
TEST_F(DemoNativeWhole, TheWholeRunPresentsTheScenes)
{
    ASSERT_FALSE(s_movie.empty());
    std::string shots;
    for (int f : SHOT_FRAMES)
        for (int g = f - 2; g <= f + 2; g += 2) shots += (shots.empty() ? "" : ",") + std::to_string(g);
    // Textures mapped affine, as the console maps them, so the pictures compare like for like.
    const RunResult r = run("640x480",
                            {"--frame-limit", std::to_string(RUN_FRAMES), "--screenshot-on-frame", shots,
                             "--screenshot-output", s_pictures + "/whole-{n}.png", "--texture-mapping",
                             "affine"},
                            {"TINDREL_PRESENT_TRACE=1", "TINDREL_UISPRITE_CENSUS=1"});
    expect_clean(r);
    EXPECT_EQ(scenes(r.output), (std::vector<int>{0, 10, 0, 10})) << r.output;

    // Runs of presents after each scene's entry: none but the scene's once it showed.
    int shown = 0, before = 0, most_before = 0, late = 0, scene = 0, other = 0;
    bool in_scene = false, booted = false;
    for (const std::string &k : present_kinds(r.output)) {
        if (k == "enter") {
            in_scene = false;
            booted = true;
            before = 0;
            continue;
        }
        if (!booted) continue; // the boot's presents, before the title
        if (k == "scene") {
            scene++;
            if (!in_scene) shown++;
            in_scene = true;
            continue;
        }
        other++;
        if (in_scene) late++;
        else most_before = std::max(most_before, ++before);
    }
    printf("%d scene presents, %d others; %d of the %d scenes showed themselves, %d other presents after\n", scene,
           other, shown, SCENES_ENTERED, late);
    EXPECT_EQ(shown, SCENES_ENTERED);
    EXPECT_LE(most_before, FIRST_PRESENTS) << "presents of a scene's first frames before it showed itself";
    EXPECT_EQ(late, 0) << "a present other than the scene's past its first frames";
    EXPECT_LE(other, SCENES_ENTERED * FIRST_PRESENTS);

    // The exit census: its scene and VRAM counts are the trace's.
    const std::regex census("present-census: \\S+: \\d+ frame\\(s\\): (\\d+) scene, (\\d+) vram-fb, (\\d+) refcore-ref");
    int c_scene = 0, c_vram = 0, c_ref = 0;
    for (const std::string &l : test_lines_with(r.output, "present-census: ")) {
        std::smatch m;
        if (!std::regex_search(l, m, census)) continue;
        printf("%s\n", l.c_str());
        c_scene += std::stoi(m[1]);
        c_vram += std::stoi(m[2]);
        c_ref += std::stoi(m[3]);
    }
    EXPECT_EQ(c_scene, scene) << r.output;
    EXPECT_GE(c_vram + c_ref, other);
    EXPECT_LE(c_vram, SCENES_ENTERED * FIRST_PRESENTS);

    // Level 10's HUD through the UI sprite path.
    const std::regex ui("\\[census f=(\\d+) UI-SPRITE\\] fed=\\d+ sprt=(\\d+) ");
    int sprites = 0;
    for (const std::string &l : test_lines_with(r.output, "[census f=")) {
        std::smatch m;
        if (std::regex_search(l, m, ui) && std::stoi(m[1]) > 300 && std::stoi(m[1]) <= 700 && std::stoi(m[2]) > 0)
            sprites++;
    }
    EXPECT_GT(sprites, 0) << "no UI sprites in level 10";

    for (const int f : SHOT_FRAMES) {
        SCOPED_TRACE(f);
        Picture vk;
        ASSERT_TRUE(vk.load(picture("whole", f, "vk"))) << picture("whole", f, "vk");
        double best = 0;
        for (int g = f - 2; g <= f + 2; g += 2) {
            Picture og;
            ASSERT_TRUE(og.load(picture("whole", g, "og"))) << picture("whole", g, "og");
            best = std::max(best, share_within_8(og, vk));
        }
        printf("frame %d: %.1f%% of the -og pixels within one 5-bit step of -vk\n", f, best * 100);
        EXPECT_GE(best, SHOT_AGREEMENT);
    }
}

// The paths' verification lines on a title frame and a level-10 frame, headless.
TEST_F(DemoNativeWhole, ThePathsVerifyOnATitleAndALevelFrame)
{
    ASSERT_FALSE(s_movie.empty());
    const std::regex cyc("\\[cyc-verify f=\\d+\\] gte=(\\d+) .* floor-match\\(\\+-1\\)=\\d+/\\d+\\(([0-9.]+)%\\) .* "
                         "colour-exact=\\d+/\\d+\\(([0-9.]+)%\\)");
    const std::regex verify("\\[moby-verify vbl=\\d+\\] recs=(\\d+) .* clean-match\\(<=4px\\)=(\\d+)/(\\d+)\\(");
    const std::regex walk("\\[moby-walk REG vbl=\\d+\\] .* ONSCREEN precision=\\d+/(\\d+)\\(([0-9.]+)%\\) "
                          "recall=\\d+/(\\d+)\\(([0-9.]+)%\\)");
    const std::regex ab("\\[terrain-ab\\] sectors=\\d+ nativeV=\\d+ tris=\\d+ capturedV=\\d+  mean=[0-9.]+ "
                        "median=([0-9.]+) p90=([0-9.]+) worst=[0-9.]+  <=1px=\\d+% <=2px=(\\d+)%");
    const struct {
        const char *scene;
        int frame;
        bool sky, terrain;
    } cases[] = {{"title", TITLE_FRAME, true, false}, {"level 10", LEVEL_FRAME, false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scene);
        const std::string f = std::to_string(c.frame);
        std::vector<std::string> e = {"TINDREL_MOBY_VERIFY=" + f + "-" + std::to_string(c.frame + 12)};
        if (c.sky) e.insert(e.end(), {"TINDREL_CYC_VERIFY=1", "TINDREL_CYC_VERIFY_FRAME=" + f});
        if (c.terrain) e.insert(e.end(), {"TINDREL_TERRAIN_VERIFY=1", "TINDREL_TERRAIN_VERIFY_FRAME=" + f});
        const RunResult r = run(nullptr, {"--frame-limit", std::to_string(c.frame + 40)}, e);
        ASSERT_EQ(r.exit_code, 0) << r.output;

        const std::vector<std::string> sky = test_lines_with(r.output, "[cyc-verify f=");
        if (c.sky) {
            EXPECT_FALSE(sky.empty()) << r.output;
        }
        for (const std::string &l : sky) {
            SCOPED_TRACE(l);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, cyc));
            EXPECT_GT(std::stoi(m[1]), 0);
            EXPECT_EQ(m[2], "100.0");
            EXPECT_GE(std::stod(m[3]), 99.0);
        }
        const std::vector<std::string> mobys = test_lines_with(r.output, "[moby-verify vbl=");
        int checked = 0;
        for (const std::string &l : mobys) {
            SCOPED_TRACE(l);
            std::smatch m;
            if (!std::regex_search(l, m, verify)) continue; // a frame with no records
            checked++;
            EXPECT_GT(std::stoi(m[3]), 0);
            EXPECT_EQ(m[2], m[3]) << "every vertex a clean match";
        }
        EXPECT_GT(checked, 0) << r.output;
        // A line with nothing on screen on either side (the shaded draw's known packet checked
        // against the regular pass's walk) has no precision or recall to hold.
        std::vector<std::string> walks;
        for (const std::string &l : test_lines_with(r.output, "[moby-walk REG vbl=")) {
            SCOPED_TRACE(l.substr(0, 120));
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, walk));
            if (m[1] == "0" && m[3] == "0") continue;
            walks.push_back(l);
            EXPECT_EQ(m[2], "100.0");
            EXPECT_EQ(m[4], "100.0");
        }
        EXPECT_FALSE(walks.empty()) << r.output;
        const std::vector<std::string> terrain = test_lines_with(r.output, "[terrain-ab] sectors=");
        if (c.terrain) {
            EXPECT_FALSE(terrain.empty()) << r.output;
        }
        for (const std::string &l : terrain) {
            SCOPED_TRACE(l);
            std::smatch m;
            ASSERT_TRUE(std::regex_search(l, m, ab));
            EXPECT_LE(std::stod(m[1]), 1.0);
            EXPECT_LE(std::stod(m[2]), 1.5);
            EXPECT_GE(std::stoi(m[3]), 99);
        }
        printf("%s: %zu cyc-verify, %d moby-verify, %zu moby-walk REG, %zu terrain-ab lines\n", c.scene, sky.size(),
               checked, walks.size(), terrain.size());
    }
}

// At 16:9 the picture widens: in the side bands outside the 4:3 centre no pixel of a row shows
// the clear colour where the 4:3 picture's edge column shows floor or sky (rows next to a change
// in the edge column left out); the HUD's text keeps its size and height and sits at the same
// place or at the same distance from the window's edge.
TEST_F(DemoNativeWhole, AtSixteenByNineTheSceneReachesBothEdges)
{
    ASSERT_FALSE(s_movie.empty());
    const struct {
        const char *stem;
        int frame;
        bool hud;
    } cases[] = {{"title", 120, false}, {"level", LEVEL_STILL_FRAME, true}};
    std::string shots;
    for (const auto &c : cases) shots += (shots.empty() ? "" : ",") + std::to_string(c.frame);
    RunResult runs[2];
    const char *aspects[2] = {"4:3", "16:9"};
    for (int a = 0; a < 2; a++) {
        const std::string stem = a ? "wide" : "narrow";
        runs[a] = run("1280x720",
                      {"--aspect", aspects[a], "--frame-limit", std::to_string(LEVEL_STILL_FRAME + 10),
                       "--screenshot-on-frame", shots,
                       "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"},
                      {"TINDREL_LOAD_CENSUS=1"});
        expect_clean(runs[a]);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stem);
        Picture narrow, wide;
        ASSERT_TRUE(narrow.load(picture("narrow", c.frame, "vk"))) << picture("narrow", c.frame, "vk");
        ASSERT_TRUE(wide.load(picture("wide", c.frame, "vk"))) << picture("wide", c.frame, "vk");
        ASSERT_EQ(narrow.w, wide.w);
        ASSERT_EQ(narrow.h, wide.h);
        unsigned char clear[3];
        ASSERT_TRUE(clear_colour(runs[1].output, c.frame, clear)) << runs[1].output;
        const int centre = narrow.h * 4 / 3, left = (narrow.w - centre) / 2, right = left + centre;
        ASSERT_GT(left, 8);
        auto is_clear = [&](const Picture &p, int x, int y) { return close8(at(p, x, y), clear); };
        int rows = 0, holes = 0;
        for (int side = 0; side < 2; side++) {
            const int edge = side ? right - 3 : left + 2, x0 = side ? right : 0, x1 = side ? wide.w : left;
            for (int y = 4; y < narrow.h - 4; y++) {
                bool steady = true;
                for (int d = -4; d <= 4; d++) steady &= is_clear(narrow, edge, y + d) == is_clear(narrow, edge, y);
                if (!steady || is_clear(narrow, edge, y)) continue;
                rows++;
                for (int x = x0; x < x1; x++) holes += is_clear(wide, x, y);
            }
        }
        printf("%s frame %d: clear colour %02x%02x%02x, %d edge rows of floor or sky, %d clear pixels beside them\n",
               c.stem, c.frame, clear[0], clear[1], clear[2], rows, holes);
        EXPECT_GT(rows, narrow.h / 4) << "the 4:3 picture's edges show floor or sky";
        EXPECT_EQ(holes, 0);
        if (!c.hud) continue;
        Box a, b;
        ASSERT_TRUE(bright_box(narrow, left, 0, left + centre / 2, narrow.h / 8, &a));
        ASSERT_TRUE(bright_box(wide, 0, 0, left + centre / 2, wide.h / 8, &b));
        printf("HUD's top line: x %d..%d y %d..%d at 4:3, x %d..%d y %d..%d at 16:9\n", a.x0, a.x1, a.y0, a.y1, b.x0,
               b.x1, b.y0, b.y1);
        EXPECT_NEAR(b.y0, a.y0, 2);
        EXPECT_NEAR(b.y1 - b.y0, a.y1 - a.y0, 2);
        EXPECT_NEAR(b.x1 - b.x0, a.x1 - a.x0, 2);
        EXPECT_TRUE(std::abs(b.x0 - a.x0) <= 2 || std::abs(b.x0 - (a.x0 - left)) <= 2)
            << "at the centre's anchor or at the window edge's";
    }
}

// One "[moby-screen" line of the cube: its leg and projected centre.
struct Centre {
    bool canonical;
    int vbl;
    double x, y;
};

// The distance of p from the segment ab.
double segment_distance(const Centre &p, const Centre &a, const Centre &b)
{
    const double dx = b.x - a.x, dy = b.y - a.y, len = dx * dx + dy * dy;
    double t = len > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len : 0;
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// At 120 presents a second in level 10 while L1 moves the cube, on the offline capture clock
// (`--record-cfr`, a virtual clock with four presents per tick): each in-between pass's centre
// of the cube lies on the segment between the canonical centres around it (within 1 px), and
// the pace log gives every tick of the move its canonical present and three in-between ones.
// On the wall clock how many a tick gets is the present policy's answer to the machine's speed;
// the virtual clock stands still while a present is made, so the count is the clock's.
TEST_F(DemoNativeWhole, InBetweenPresentsDrawTheCubeBetweenItsTicks)
{
    ASSERT_FALSE(s_movie.empty());
    const std::string pace = s_home + "/inter.tdpl";
    fs::remove(pace);
    const int PER_TICK = 4;
    const RunResult r = run("320x240", {"--record-cfr", "119.652", "--frame-limit", std::to_string(MOVE_LAST + 20),
                                        "--pace-log", pace},
                            {"TINDREL_MOBY_POSTRACE_CLS=" + std::string(CUBE_CLASS)});
    expect_clean(r);
    EXPECT_TRUE(has(r.output, "offline capture clock, 4 present(s) per tick")) << r.output.substr(0, 4000);

    const std::regex screen("\\[moby-screen vbl=(\\d+)\\] leg=(inter|CANON) now=[-0-9.]+ m=[0-9a-f]{8} cls=[0-9a-f]+ "
                            "n=\\d+ c=\\(([-0-9.]+),([-0-9.]+)\\)");
    std::vector<Centre> centres;
    for (const std::string &l : test_lines_with(r.output, "[moby-screen vbl=")) {
        std::smatch m;
        if (!std::regex_search(l, m, screen)) continue;
        const int vbl = std::stoi(m[1]);
        if (vbl < MOVE_FIRST || vbl > MOVE_LAST) continue;
        centres.push_back({m[2] == "CANON", vbl, std::stod(m[3]), std::stod(m[4])});
    }
    // An in-between centre, after canonical k in the output, belongs to the tick before k or to
    // the one after.
    int inbetween = 0, on = 0, moved = 0;
    double worst = 0;
    std::vector<size_t> canon;
    for (size_t i = 0; i < centres.size(); i++)
        if (centres[i].canonical) canon.push_back(i);
    for (size_t k = 1; k + 1 < canon.size(); k++) {
        const Centre &a = centres[canon[k - 1]], &b = centres[canon[k]], &c = centres[canon[k + 1]];
        moved += std::hypot(b.x - a.x, b.y - a.y) >= 1.0;
        for (size_t i = canon[k] + 1; i < canon[k + 1]; i++) {
            const double d = std::min(segment_distance(centres[i], a, b), segment_distance(centres[i], b, c));
            worst = std::max(worst, d);
            inbetween++;
            on += d <= 1.0;
        }
    }
    printf("%zu canonical centres (%d a pixel or more from the last), %d in-between, %d within 1 px of their "
           "segment, worst %.2f px\n",
           canon.size(), moved, inbetween, on, worst);
    EXPECT_GE(canon.size(), 8u) << r.output.substr(0, 4000);
    EXPECT_GT(moved, 0) << "the cube moves";
    EXPECT_GT(inbetween, 0);
    EXPECT_EQ(on, inbetween);

    // The pace log: each present record (kind 2; category 0 canonical, 1 in-between) and each
    // renderer skip (kind 3) counted in the tick of the VBL (kind 1, its number at byte 4, its
    // start at byte 8) running at its time. A pass notes its presents before its VBL, on the
    // same time of the virtual clock.
    const std::string log = test_read_file(pace);
    ASSERT_GE(log.size(), 64u);
    uint32_t first = 0;
    memcpy(&first, log.data() + 8, 4);
    struct Note {
        int kind, sub;
        int64_t t;
    };
    std::vector<std::pair<int64_t, uint32_t>> vbls; // start, number
    std::vector<Note> notes;
    for (size_t at = first; at + 64 <= log.size(); at += 64) {
        uint32_t number = 0;
        int64_t t = 0;
        memcpy(&number, log.data() + at + 4, 4);
        memcpy(&t, log.data() + at + 8, 8);
        if (log[at] == 1) vbls.push_back({t, number});
        if (log[at] == 2 || log[at] == 3) notes.push_back({log[at], log[at + 1], t});
    }
    ASSERT_FALSE(vbls.empty());
    std::sort(vbls.begin(), vbls.end());
    struct Tick {
        int canonical = 0, inbetween = 0, skips = 0;
    };
    std::map<uint32_t, Tick> ticks;
    for (const Note &n : notes) {
        const auto v = std::upper_bound(vbls.begin(), vbls.end(), std::make_pair(n.t, UINT32_MAX));
        if (v == vbls.begin()) continue;
        Tick &tick = ticks[std::prev(v)->second / 2];
        if (n.kind == 3) tick.skips++;
        else if (n.sub == 0) tick.canonical++;
        else if (n.sub == 1) tick.inbetween++;
    }
    std::map<std::string, int> histogram;
    std::string off;
    int held = 0;
    for (const auto &[number, n] : ticks) {
        const std::string shown = std::to_string(n.canonical) + "+" + std::to_string(n.inbetween) +
                                  (n.skips ? ", " + std::to_string(n.skips) + " skipped" : "");
        histogram[shown]++;
        if (number < MOVE_FIRST / 2 || number > MOVE_LAST / 2) continue;
        held++;
        if (n.canonical != 1 || n.inbetween != PER_TICK - 1 || n.skips)
            off += " tick " + std::to_string(number) + ": " + shown + ";";
    }
    std::string shown;
    for (const auto &[n, count] : histogram) shown += " " + std::to_string(count) + "x(" + n + ")";
    printf("presents per tick (canonical+in-between):%s\n", shown.c_str());
    EXPECT_EQ(held, MOVE_LAST / 2 - MOVE_FIRST / 2 + 1);
    EXPECT_EQ(off, "") << "each tick of the move: 1 canonical and " << PER_TICK - 1 << " in-between presents";
}

// The title's text at 120 presents a second: an in-between present, pinned half a tick past a
// title tick, draws "TINDREL DEMO" and "PRESS START" as the canonical present of that tick does.
// Each character is a text moby of the regular draw whose class names a glyph model, and there
// are more of them than the draw list holds, so the title calls the draw twice a frame. Bright
// pixels are the text's (the sky is dark, and the star's colours add up to one full channel);
// the two pictures' bright pixels must be the same ones, in the title's half and in the press
// line's half.
TEST_F(DemoNativeWhole, InBetweenPresentsDrawTheTitleText)
{
    ASSERT_FALSE(s_movie.empty());
    // A title frame in the blink's phase that shows "PRESS START", and so does the next tick.
    const int frame = 120;
    const std::string f = std::to_string(frame);
    // At the game's rate every present is a canonical one.
    const RunResult canon = run("640x480", {"--render-fps", "30", "--frame-limit", std::to_string(frame + 6),
                                            "--screenshot-on-frame", f, "--screenshot-output",
                                            s_pictures + "/title-text-canon.png"},
                                {});
    expect_clean(canon);
    const RunResult inter = run("640x480", {"--render-fps", "120", "--frame-limit", std::to_string(frame + 6),
                                            "--screenshot-intermediate-on-frame", f, "--screenshot-output",
                                            s_pictures + "/title-text-inter.png"},
                                {"TINDREL_INTERMEDIATE_ALPHA=0.5"});
    expect_clean(inter);
    EXPECT_TRUE(std::regex_search(inter.output, std::regex("wrote intermediate alpha=0.500 native -vk on frame \\d+ "
                                                           "\\(target=" + f + ", paired=1, bracketed=1\\)")))
        << inter.output;

    Picture a, b;
    ASSERT_TRUE(a.load(s_pictures + "/title-text-canon-vk.png"));
    ASSERT_TRUE(b.load(s_pictures + "/title-text-inter-vk.png"));
    ASSERT_EQ(a.w, b.w);
    ASSERT_EQ(a.h, b.h);
    auto bright = [](const Picture &p, int x, int y) {
        const unsigned char *q = at(p, x, y);
        return q[0] + q[1] + q[2] >= 3 * 170;
    };
    const char *halves[2] = {"TINDREL DEMO", "PRESS START"};
    for (int half = 0; half < 2; half++) {
        SCOPED_TRACE(halves[half]);
        int in_canon = 0, in_inter = 0, both = 0;
        for (int y = half * a.h / 2; y < (half + 1) * a.h / 2; y++)
            for (int x = 0; x < a.w; x++) {
                const bool p = bright(a, x, y), q = bright(b, x, y);
                in_canon += p;
                in_inter += q;
                both += p && q;
            }
        printf("%s: %d bright pixels canonical, %d in between, %d in both\n", halves[half], in_canon, in_inter,
               both);
        EXPECT_GT(in_canon, 200) << "the canonical present shows the text";
        EXPECT_GE(both, in_canon * 98 / 100) << "the in-between present draws the text the canonical one draws";
        EXPECT_LE(in_inter, in_canon * 102 / 100);
    }
}

} // namespace
