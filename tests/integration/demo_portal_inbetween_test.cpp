// The in-between presents of the portal stage's gates (the stage reached with the movie holding
// L2 at the title), in the native window on lavapipe with the native renderer isolated to the
// portal and terrain paths (the gates stand on the ground). As for the sky stage's paths: the
// intermediate screenshot pins the capture clock for one in-between present after the canonical
// present of a target frame, at the latest tick's capture time plus TINDREL_INTERMEDIATE_ALPHA
// ticks; TINDREL_SCENE_BOXDBG prints every triangle of every present around it; the two ticks'
// builds are the presents of a run at the console's rate (--render-fps 0), the same movie giving
// the same ticks. The targets are ticks on which the
// camera turns (the stage's yaw steps every eight of its frames) as it creeps forwards: at
// fraction 0 the replayed openings are the earlier tick's build, at 1 the later tick's, at 1/2
// every vertex lies between. The openings are told apart by their tag (the draw's kind: the near
// gate's close draw, the far gate's secondary, the long gate's blended) and category (the
// opening's content, 7, and its mask, 8); a fill's three vertices share one colour, the dome's
// faces do not, and a dome face the clip rectangle left whole is known by its three vertex
// colours (each of the dome's grid vertices has its own). A build with one bit of a vertex
// changed, and a present that ignores its fraction, must fail those checks. Pictures land in
// <build>/test-pictures/demo-portal-inbetween.
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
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

// Guest frames of the stage (entered about guest frame 60) on which the yaw steps between the
// two ticks before the target's in-between present.
const int TARGETS[] = {184, 200, 216};
const int DUMP_FIRST = 178, DUMP_LAST = 220, FRAMES = 224;
const char *const FRACTIONS[] = {"0", "0.5", "1"};

struct Vertex {
    double x, y;
    unsigned rgba;
};
using Tri = std::array<Vertex, 3>;

// One present: its scene frame and its triangles by row key ("category/tag/fill" or
// "category/tag/dome"), in scene order.
struct Present {
    int frame = -1;
    std::map<std::string, std::vector<Tri>> tris;
};

struct Presents {
    RunResult run;
    std::vector<Present> list;
    std::map<int, size_t> inter; // per target, the index of its in-between present
};

// One scene-box line's triangle: "[sbox] f=N #K cat=C ... tag=XXXXXXXX ... v=(x,y,z..,RGBA)"
// three times; its group is "C/XXXXXXXX". Read by hand: the runs print tens of thousands of
// these lines, too many for the regex library in the sanitizer build.
bool sbox_tri(const std::string &l, std::string *group, Tri *t)
{
    if (l.rfind("[sbox] f=", 0) != 0) return false;
    const size_t c = l.find(" cat=");
    if (c == std::string::npos) return false;
    const size_t c_end = l.find(' ', c + 5);
    const size_t g = c_end == std::string::npos ? c_end : l.find(" tag=", c_end);
    const size_t v = g == std::string::npos ? g : l.find(" v=(", g);
    if (v == std::string::npos || g + 13 > l.size()) return false;
    *group = l.substr(c + 5, c_end - c - 5) + "/" + l.substr(g + 5, 8);
    size_t at = v + 3;
    for (Vertex &vx : *t) {
        const size_t close = at < l.size() && l[at] == '(' ? l.find(')', at) : std::string::npos;
        if (close == std::string::npos) return false;
        const size_t comma = l.rfind(',', close);
        char *end = nullptr;
        vx.x = std::strtod(l.c_str() + at + 1, &end);
        if (*end != ',') return false;
        vx.y = std::strtod(end + 1, &end);
        if (*end != ',' || end[1] != 'z' || comma + 9 != close) return false;
        vx.rgba = (unsigned)std::strtoul(l.substr(comma + 1, 8).c_str(), nullptr, 16);
        at = close + 1;
    }
    return true;
}

Presents presents_of(const RunResult &r)
{
    static const std::regex end("^\\[sbox\\] f=(\\d+) present tested=");
    static const std::regex shot("wrote intermediate alpha=[0-9.]+ native -vk on frame \\d+ \\(target=(\\d+), "
                                 "paired=1, bracketed=1\\)");
    Presents p;
    p.run = r;
    Present open;
    std::map<std::string, unsigned> fill_colour; // the present's first colour of each group
    std::istringstream in(r.output);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        std::string group;
        Tri t;
        if (has(l, "wrote intermediate alpha=") && std::regex_search(l, m, shot)) {
            if (!p.list.empty()) p.inter[std::stoi(m[1])] = p.list.size() - 1;
        } else if (has(l, " present tested=") && std::regex_search(l, m, end)) {
            open.frame = std::stoi(m[1]);
            p.list.push_back(open);
            open = {};
            fill_colour.clear();
        } else if ((has(l, " cat=7 ") || has(l, " cat=8 ")) && sbox_tri(l, &group, &t)) {
            // Each opening's fill comes first, in one colour; a dome's cut piece may be as well,
            // but not in the fill's.
            if (!fill_colour.count(group)) fill_colour[group] = t[0].rgba;
            const bool fill = t[0].rgba == fill_colour[group] && t[1].rgba == t[0].rgba && t[2].rgba == t[0].rgba;
            open.tris[group + (fill ? "/fill" : "/dome")].push_back(t);
        }
    }
    return p;
}

// How far an in-between present may lie from a tick's build: the largest coordinate
// difference, pixels (the lines print tenths).
const double TOL = 0.15;

// The rows: the category, tag and fill or dome of one gate's opening. A gate reaching behind the
// eye keeps the rectangle its tick captured (the outline cannot be projected again): at every
// fraction its fill and mask are the later tick's.
struct Row {
    const char *key, *what;
    bool dome, captured;
};
const Row ROWS[] = {
    {"7/90000000/fill", "the near gate's fill and rim", false, false},
    {"7/90000001/fill", "the far gate's fill and rim", false, false},
    {"7/90000001/dome", "the far gate's dome", true, false},
    {"7/90000002/fill", "the long gate's rectangle", false, true},
    {"7/90000002/dome", "the long gate's dome", true, false},
    {"8/00000000/fill", "the outlines' apertures", false, false},
    {"8/90000000/fill", "the near gate's aperture rim", false, false},
    {"8/90000001/fill", "the far gate's aperture rim", false, false},
    {"8/90000002/fill", "the long gate's rectangle mask", false, true},
    // Without an outline there is no aperture: the dome's faces are their own mask.
    {"8/90000002/dome", "the long gate's dome as its mask", true, false},
};

// Pairs of triangles to hold against each other, with the index of each pair's first in a:
// a fill row one for one in scene order (false when the counts differ); a dome row by the
// faces whose three vertex colours both lists hold once, each vertex with its own colour's.
using Pairs = std::vector<std::pair<Tri, Tri>>;
bool pairs(const std::vector<Tri> &a, const std::vector<Tri> &b, bool dome, Pairs *out,
           std::vector<size_t> *index = nullptr)
{
    out->clear();
    if (index) index->clear();
    if (!dome) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++) {
            out->push_back({a[i], b[i]});
            if (index) index->push_back(i);
        }
        return true;
    }
    auto key = [](const Tri &t) {
        std::array<unsigned, 3> k = {t[0].rgba, t[1].rgba, t[2].rgba};
        std::sort(k.begin(), k.end());
        return k;
    };
    auto once = [&](const std::vector<Tri> &l) {
        std::map<std::array<unsigned, 3>, int> n;
        std::map<std::array<unsigned, 3>, std::pair<Tri, size_t>> at;
        for (size_t i = 0; i < l.size(); i++) {
            const auto k = key(l[i]);
            if (k[0] == k[1] || k[1] == k[2]) continue; // a cut face's piece may repeat a colour
            n[k]++;
            at[k] = {l[i], i};
        }
        for (const auto &[k, c] : n)
            if (c > 1) at.erase(k);
        return at;
    };
    // A piece cut next to a face's vertex may keep its colours: only faces two pixels inside
    // the dome's extent (the clip rectangle it fills) in both lists are whole.
    auto inside = [](const std::vector<Tri> &l) {
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (const Tri &t : l)
            for (const Vertex &v : t) {
                x0 = std::min(x0, v.x), x1 = std::max(x1, v.x);
                y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
            }
        return [=](const Tri &t) {
            for (const Vertex &v : t)
                if (v.x < x0 + 2 || v.x > x1 - 2 || v.y < y0 + 2 || v.y > y1 - 2) return false;
            return true;
        };
    };
    const auto ka = once(a), kb = once(b);
    const auto in_a = inside(a), in_b = inside(b);
    for (const auto &[k, ta] : ka) {
        const auto it = kb.find(k);
        if (it == kb.end() || !in_a(ta.first) || !in_b(it->second.first)) continue;
        Tri tb;
        for (size_t v = 0; v < 3; v++)
            for (size_t w = 0; w < 3; w++)
                if (it->second.first[w].rgba == ta.first[v].rgba) tb[v] = it->second.first[w];
        out->push_back({ta.first, tb});
        if (index) index->push_back(ta.second);
    }
    return true;
}

// The largest coordinate difference of the pairs.
double farthest(const Pairs &p)
{
    double worst = 0;
    for (const auto &[a, b] : p)
        for (size_t v = 0; v < 3; v++)
            worst = std::max({worst, std::fabs(a[v].x - b[v].x), std::fabs(a[v].y - b[v].y)});
    return worst;
}

// A dome row holds at least this many whole faces in both lists.
const size_t DOME_PAIRS_MIN = 20;

// "" when the present's triangles of a row are the build's within tol pixels, else why not.
std::string same_within(const std::vector<Tri> &present, const std::vector<Tri> &build, const Row &row, double tol)
{
    Pairs p;
    if (!pairs(present, build, row.dome, &p))
        return std::to_string(present.size()) + " triangles against the build's " + std::to_string(build.size());
    if (p.size() < (row.dome ? DOME_PAIRS_MIN : 1)) return std::to_string(p.size()) + " triangles paired";
    const double worst = farthest(p);
    if (worst <= tol) return "";
    char why[96];
    snprintf(why, sizeof why, "a vertex %.1f px from the build's (at most %.2f)", worst, tol);
    return why;
}

// "" when every vertex of mid lies in the box of its two builds' vertices (half a pixel round
// it), and those that moved over 2 px lie a quarter of the way from either end at least.
std::string between(const std::vector<Tri> &mid, const std::vector<Tri> &a, const std::vector<Tri> &b, const Row &row)
{
    Pairs pa, pb;
    std::vector<size_t> ia, ib;
    if (!pairs(mid, a, row.dome, &pa, &ia) || !pairs(mid, b, row.dome, &pb, &ib)) return "the counts differ";
    std::map<size_t, Tri> later; // by mid's index
    for (size_t i = 0; i < pb.size(); i++) later[ib[i]] = pb[i].second;
    int moved = 0, held = 0;
    for (size_t i = 0; i < pa.size(); i++) {
        const auto it = later.find(ia[i]);
        if (it == later.end()) continue;
        held++;
        const Tri &m = pa[i].first, &p = pa[i].second, &q = it->second;
        for (size_t v = 0; v < 3; v++) {
            const double mx[2] = {m[v].x, m[v].y}, px[2] = {p[v].x, p[v].y}, qx[2] = {q[v].x, q[v].y};
            for (int c = 0; c < 2; c++)
                if (mx[c] < std::min(px[c], qx[c]) - 0.5 || mx[c] > std::max(px[c], qx[c]) + 0.5)
                {
                    char why[160];
                    snprintf(why, sizeof why, "a vertex (%.1f,%.1f) outside its builds' (%.1f,%.1f) and (%.1f,%.1f)",
                             mx[0], mx[1], px[0], px[1], qx[0], qx[1]);
                    return why;
                }
            const double span = std::hypot(qx[0] - px[0], qx[1] - px[1]);
            if (span <= 2.0) continue;
            moved++;
            if (std::hypot(mx[0] - px[0], mx[1] - px[1]) < 0.25 * span ||
                std::hypot(mx[0] - qx[0], mx[1] - qx[1]) < 0.25 * span)
                return "a vertex at an end";
        }
    }
    if (held < (row.dome ? (int)DOME_PAIRS_MIN : 1)) return std::to_string(held) + " triangles held in all three";
    return moved ? "" : "nothing moved";
}

class DemoPortalInBetween : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-portal-inbetween", &s_home, &s_program, &failure)) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/demo-portal-inbetween";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_movie(s_home, "portal-stage", {{40, 55, MOVIE_L2}});
        ASSERT_FALSE(s_movie.empty());
        std::string targets;
        for (int t : TARGETS) targets += (targets.empty() ? "" : ",") + std::to_string(t);
        const std::string box = "TINDREL_SCENE_BOXDBG=-10000,-10000,10000,10000," + std::to_string(DUMP_FIRST) + "," +
                                std::to_string(DUMP_LAST);
        s_builds = presents_of(run({"--render-fps", "0"}, {box}));
        for (int i = 0; i < 3; i++)
            s_at[i] = presents_of(run({"--render-fps", "30", "--screenshot-intermediate-on-frame", targets,
                                       "--screenshot-output", s_pictures + "/portal-" + FRACTIONS[i] + "-{n}.png"},
                                      {box, std::string("TINDREL_INTERMEDIATE_ALPHA=") + FRACTIONS[i]}));
    }
    static RunResult run(const std::vector<std::string> &extra, std::vector<std::string> env)
    {
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--window",
                                         "640x480", "--renderer", "vk", "--render-paths", "portal,terrain", "--frame-limit",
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
    struct Bracket {
        const Present *earlier = nullptr, *later = nullptr, *at[3] = {};
    };
    // The two ticks' builds before a target's in-between presents and the in-between present
    // of each fraction; "" when all are there, else what is missing.
    static std::string bracket(int target, Bracket *out)
    {
        for (int i = 0; i < 3; i++) {
            const auto it = s_at[i].inter.find(target);
            if (it == s_at[i].inter.end()) return std::string("no in-between present at fraction ") + FRACTIONS[i];
            out->at[i] = &s_at[i].list[it->second];
            if (out->at[i]->frame != out->at[0]->frame) return "the fractions' presents on different frames";
        }
        for (const Present &p : s_builds.list) {
            if (p.frame > out->at[0]->frame) break;
            out->earlier = out->later;
            out->later = &p;
        }
        if (!out->earlier) return "no two builds before frame " + std::to_string(out->at[0]->frame);
        if (out->later->frame - out->earlier->frame != 2) return "the builds are not a tick apart";
        return "";
    }
    // f(bracket, row) for each target and each row.
    template <class F> static void for_each_bracket(F f)
    {
        expect_clean(s_builds);
        for (const Presents &p : s_at) expect_clean(p);
        for (int target : TARGETS) {
            SCOPED_TRACE("target frame " + std::to_string(target));
            Bracket b;
            ASSERT_EQ(bracket(target, &b), "");
            for (const Row &row : ROWS) {
                SCOPED_TRACE(row.what);
                f(b, row);
            }
        }
    }
    static std::vector<Tri> tris(const Present *p, const char *key)
    {
        const auto it = p->tris.find(key);
        return it == p->tris.end() ? std::vector<Tri>{} : it->second;
    }
    static std::string s_home, s_program, s_pictures, s_movie;
    static Presents s_builds, s_at[3];
};
std::string DemoPortalInBetween::s_home, DemoPortalInBetween::s_program, DemoPortalInBetween::s_pictures,
    DemoPortalInBetween::s_movie;
Presents DemoPortalInBetween::s_builds, DemoPortalInBetween::s_at[3];

TEST_F(DemoPortalInBetween, AtFractionsZeroAndOneTheOpeningsAreTheTwoTicksBuilds)
{
    for_each_bracket([&](const Bracket &b, const Row &row) {
        const std::vector<Tri> later = tris(b.later, row.key);
        const std::vector<Tri> earlier = row.captured ? later : tris(b.earlier, row.key);
        EXPECT_FALSE(later.empty()) << "the later build draws it";
        EXPECT_EQ(same_within(tris(b.at[0], row.key), earlier, row, TOL), "") << "at fraction 0";
        EXPECT_EQ(same_within(tris(b.at[2], row.key), later, row, TOL), "") << "at fraction 1";
        Pairs p0, p1, builds;
        pairs(tris(b.at[0], row.key), earlier, row.dome, &p0);
        pairs(tris(b.at[2], row.key), later, row.dome, &p1);
        pairs(tris(b.earlier, row.key), later, row.dome, &builds);
        printf("%s on frame %d: %zu/%zu triangles, fraction 0 %.1f px from the %s build (%zu paired), 1 %.1f px "
               "from the later (%zu paired), the builds %.1f px apart\n",
               row.what, b.at[2]->frame, tris(b.earlier, row.key).size(), later.size(), farthest(p0),
               row.captured ? "later" : "earlier", p0.size(), farthest(p1), p1.size(), farthest(builds));
    });
    EXPECT_TRUE(fs::exists(s_pictures + "/portal-0.5-" + std::to_string(TARGETS[0]) + "-vk.png"));
}

TEST_F(DemoPortalInBetween, AtOneHalfEveryVertexLiesBetweenTheTwoBuilds)
{
    int moved = 0;
    for_each_bracket([&](const Bracket &b, const Row &row) {
        const std::vector<Tri> mid = tris(b.at[1], row.key), a = tris(b.earlier, row.key), c = tris(b.later, row.key);
        if (row.captured) {
            EXPECT_EQ(same_within(mid, c, row, TOL), "") << "the captured rectangle";
            return;
        }
        EXPECT_EQ(between(mid, a, c, row), "");
        moved++;
    });
    EXPECT_EQ(moved, (int)(std::size(TARGETS) * (std::size(ROWS) - 2)));
}

// The dome's face nearest its middle (a fill's first triangle): a vertex that an 8 px change
// keeps inside the dome.
size_t middle_face(const Pairs &p, bool dome)
{
    if (!dome) return 0;
    double cx = 0, cy = 0;
    for (const auto &pr : p) cx += pr.second[0].x / (double)p.size(), cy += pr.second[0].y / (double)p.size();
    size_t best = 0;
    for (size_t i = 1; i < p.size(); i++)
        if (std::hypot(p[i].second[0].x - cx, p[i].second[0].y - cy) <
            std::hypot(p[best].second[0].x - cx, p[best].second[0].y - cy))
            best = i;
    return best;
}

// The negative controls: a build with bit 3 of one vertex's x flipped (8 px), and a present that
// ignores its fraction (fraction 1's present taken for fraction 0's, fraction 0's for fraction
// 1's and for the half's), each fail the checks above.
TEST_F(DemoPortalInBetween, TheChecksCatchAOneBitChangeAndAnIgnoredFraction)
{
    int controls = 0;
    for_each_bracket([&](const Bracket &b, const Row &row) {
        const std::vector<Tri> later = tris(b.later, row.key);
        const std::vector<Tri> earlier = row.captured ? later : tris(b.earlier, row.key);
        Pairs p;
        pairs(tris(b.at[0], row.key), earlier, row.dome, &p);
        ASSERT_FALSE(p.empty());
        const Vertex &v = p[middle_face(p, row.dome)].second[0];
        std::vector<Tri> flipped = earlier;
        int changed = 0;
        for (Tri &t : flipped)
            if (!changed && t[0].x == v.x && t[0].y == v.y && t[0].rgba == v.rgba) {
                const double x = t[0].x, whole = std::floor(x);
                t[0].x = (double)((long long)whole ^ 8) + (x - whole);
                changed++;
            }
        ASSERT_EQ(changed, 1);
        EXPECT_NE(same_within(tris(b.at[0], row.key), flipped, row, TOL), "") << "one bit of a build";
        if (!row.captured) {
            EXPECT_NE(same_within(tris(b.at[2], row.key), earlier, row, TOL), "")
                << "fraction 1's present as fraction 0's";
            EXPECT_NE(same_within(tris(b.at[0], row.key), later, row, TOL), "")
                << "fraction 0's present as fraction 1's";
            EXPECT_NE(between(tris(b.at[0], row.key), earlier, later, row), "") << "fraction 0's present as the half's";
        }
        controls++;
    });
    EXPECT_EQ(controls, (int)(std::size(ROWS) * std::size(TARGETS)));
}

} // namespace
