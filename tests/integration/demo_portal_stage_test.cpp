// The demo's portal stage (level 14, reached with the movie holding L2 at the title): three
// gates in the game's portal records over the terrain stage's ground, drawn by the demo's own
// portal renderer and draws. The guest RAM of stage frames, dumped by the program headless,
// goes into the render-path fixture, where each draw call the demo's renderer made (its record
// in g_portal_calls: the draw, a0, the clip rectangle, the OT depth and the GTE rotation) is
// made again through the portal path's hooks; the native preview triangles are held against
// the demo's packets of that call: the opening's fill one for one, the dome's faces (both sides
// cut the faces crossing the clip rectangle at its edges, each in its own arithmetic) one for
// one away from the rectangle's edges. A one-bit change of the near gate's record after its
// packets were written (R2 held, the negative control) loses the near gate's pairs. Under Xvfb
// on lavapipe the native portals against RefCore's picture, both isolated to the portal path,
// at 4:3, 16:9 and in the window a player gets, over the whole frame and over the gates' own
// pixels, and the ground under the gates drawn from the retained terrain cache against the CPU
// walk's. Pictures land in <build>/test-pictures/demo-portal-stage.
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/portal/path_portal.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_portal.h"
#include "tests/support/movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_picture.h"
#include "tests/support/test_triangles.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Guest frames inside the stage (entered about guest frame 60, 300 demo frames of two).
const int FRAMES[] = {150, 301, 452};
// The control's movie holds R2 from this guest frame on.
const int CONTROL_FROM = 200;
const int CONTROL_FRAME = 260;
// The picture ticks (the demo's frame counter, half the guest frame's).
const int TICKS[] = {100, 200, 280};
const uint32_t LEVEL_WORD = 0x8007596Cu;
const uint32_t CALL_WORDS = 15; // one PortalCall of the demo
const uint32_t CLOSE_FN = 0x8004FEA0u;

uint32_t word(const std::string &ram, uint32_t guest)
{
    uint32_t v = 0;
    memcpy(&v, ram.data() + (guest & 0x1FFFFFu), 4);
    return v;
}

// One draw call of the demo's renderer, as it recorded it.
struct DemoCall {
    uint32_t fn, a0, clip[4], ot, rot[5], first, end, flat;
    int y0() const { return (int16_t)(clip[0] >> 16); }
    int y1() const { return (int16_t)(clip[1] >> 16); }
    int x0() const { return (int16_t)(clip[2] >> 16); }
    int x1() const { return (int16_t)(clip[3] >> 16); }
};

std::vector<DemoCall> demo_calls(const std::string &ram, uint32_t record)
{
    std::vector<DemoCall> out;
    const uint32_t n = word(ram, record);
    for (uint32_t i = 0; i < n && i < 8; i++) {
        uint32_t w[CALL_WORDS];
        for (uint32_t k = 0; k < CALL_WORDS; k++) w[k] = word(ram, record + 4 + 4 * (CALL_WORDS * i + k));
        DemoCall c;
        memcpy(&c, w, sizeof c);
        out.push_back(c);
    }
    return out;
}

// A call's packets: the fills (F3) and the dome's faces (G3).
void demo_triangles(const std::string &ram, const DemoCall &c, std::vector<TestTri> *flat,
                    std::vector<TestTri> *dome)
{
    for (uint32_t p = c.first; p < c.end;) {
        const uint32_t len = word(ram, p) >> 24, code = word(ram, p + 4) >> 24;
        if (code == 0x20) {
            EXPECT_EQ(len, 4u);
            TestTri t;
            for (int k = 0; k < 3; k++) {
                const uint32_t xy = word(ram, p + 8 + 4 * (uint32_t)k);
                t.v[k] = {(double)(int16_t)(xy & 0xFFFF), (double)(int16_t)(xy >> 16), word(ram, p + 4) & 0xFFFFFF};
            }
            flat->push_back(t);
        } else if (code == 0x30) {
            EXPECT_EQ(len, 6u);
            TestTri t;
            for (int k = 0; k < 3; k++) {
                const uint32_t xy = word(ram, p + 8 + 8 * (uint32_t)k);
                t.v[k] = {(double)(int16_t)(xy & 0xFFFF), (double)(int16_t)(xy >> 16),
                          word(ram, p + 4 + 8 * (uint32_t)k) & 0xFFFFFF};
            }
            dome->push_back(t);
        } else {
            ADD_FAILURE() << std::hex << p << ": code " << code;
        }
        p += 4 * (len + 1);
    }
}

// Every vertex at least three pixels inside the call's clip rectangle: a face the clip left
// whole (the native rectangle takes in the outline's exact bounds, a pixel more at most).
bool inside(const TestTri &t, const DemoCall &c)
{
    for (const TestVertex &v : t.v)
        if (v.x < c.x0() + 3 || v.x > c.x1() - 3 || v.y < c.y0() + 3 || v.y > c.y1() - 3) return false;
    return true;
}

int dispatch_hook(CPUState *cpu, uint32_t addr)
{
    switch (addr) {
    case PORTAL_CLOSE_FN: return portal_native_close_hook(cpu, addr);
    case PORTAL_SECONDARY_FN: return portal_native_secondary_hook(cpu, addr);
    case PORTAL_BLENDED_FN: return portal_native_blended_hook(cpu, addr);
    default: return 0;
    }
}

// The native preview of one call: the dumped RAM, the demo's GTE screen and the call's rotation,
// OT depth and rectangle, through the portal path's hooks. Its preview triangles (category 7,
// the portal group) in emission order; the portal masks (category 8) are not drawing.
std::vector<TestTri> native_triangles(const std::string &ram, const DemoCall &c)
{
    static uint32_t s_frame = 5000;
    CPUState *cpu = gf_reset();
    memcpy(psx_ram_base(), ram.data(), PSX_RAM_BYTES);
    cpu->cop2_ctrl[24] = 160u << 16;
    cpu->cop2_ctrl[25] = 120u << 16;
    cpu->cop2_ctrl[26] = 256;
    for (int i = 0; i < 5; i++) cpu->cop2_ctrl[i] = c.rot[i];
    render_path_reset_for_test();
    portal_native_reset_for_test();
    gf_portal_ot_depth(c.ot);
    g_native.active = g_native.owns_display = 1;
    tindrel_frame = ++s_frame;
    gf_portal_render_fn({{c.fn, c.a0, (int16_t)c.y0(), (int16_t)c.y1(), (int16_t)c.x0(), (int16_t)c.x1()}},
                        dispatch_hook);
    EXPECT_EQ(portal_native_render_hook(cpu, PORTAL_RENDER_FN), 1);
    g_native.active = g_native.owns_display = 0;
    std::vector<TestTri> out;
    for (const SceneTri &t : gf_scene_tris()) {
        if (t.tag >> 28 != 9 || t.category != 7) continue;
        TestTri tri;
        for (int k = 0; k < 3; k++) tri.v[k] = {t.v[k].x, t.v[k].y, t.v[k].rgba & 0xFFFFFF};
        out.push_back(tri);
    }
    return out;
}

// One call's figures: the fills paired; the demo's whole dome faces against every native dome
// triangle, and the native whole ones against every dome packet.
struct CallPairs {
    TriComparison flat, dome, dome_native_whole;
    size_t dome_demo = 0, dome_native = 0;
    bool rect = false; // the fill is the clip rectangle's two triangles
};

CallPairs pair_call(const std::string &ram, const DemoCall &c)
{
    std::vector<TestTri> dflat, ddome;
    demo_triangles(ram, c, &dflat, &ddome);
    const std::vector<TestTri> native = native_triangles(ram, c);
    CallPairs r;
    const size_t nflat = std::min(native.size(), dflat.size());
    r.flat = test_tri_compare(std::vector<TestTri>(native.begin(), native.begin() + (long)nflat), dflat);
    std::vector<TestTri> nd, nall, dd;
    for (size_t i = nflat; i < native.size(); i++) {
        nall.push_back(native[i]);
        if (inside(native[i], c)) nd.push_back(native[i]);
    }
    for (const TestTri &t : ddome)
        if (inside(t, c)) dd.push_back(t);
    r.rect = dflat.size() == 2;
    for (const TestTri &t : dflat)
        for (const TestVertex &v : t.v)
            r.rect = r.rect && (v.x == c.x0() || v.x == c.x1()) && (v.y == c.y0() || v.y == c.y1());
    r.dome_demo = ddome.size();
    r.dome_native = native.size() - nflat;
    r.dome = test_tri_compare(nall, dd);
    r.dome_native_whole = test_tri_compare(nd, ddome);
    return r;
}

class DemoPortalStage : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // No rim round the openings: the game's fills have none, so every native fill has its packet.
        setenv("TINDREL_PORTAL_APERTURE_MARGIN", "0", 1);
        s_home = test_make_dir("demo-portal-stage");
        std::string failure;
        s_program = test_install_booted_program(s_home, &failure);
        ASSERT_FALSE(s_program.empty()) << failure;
        s_pictures = test_binary_dir() + "/test-pictures/demo-portal-stage";
        fs::remove_all(s_pictures);
        fs::create_directories(s_pictures);
        s_movie = test_movie(s_home, "portal-stage", {{40, 55, MOVIE_L2}});
        s_control_movie = test_movie(s_home, "portal-control", {{40, 55, MOVIE_L2}, {CONTROL_FROM, 100000, MOVIE_R2}});
        const RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, s_home);
        std::istringstream in(nm.output);
        for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
            if (sym == "g_portal_calls") s_calls = (uint32_t)std::stoul(addr.substr(addr.size() - 8), nullptr, 16);
        ASSERT_NE(s_calls, 0u) << nm.output;
        for (int f : FRAMES) s_rams.push_back(dump(s_movie, f));
    }
    static std::vector<std::string> env()
    {
        return {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"};
    }
    static std::string dump(const std::string &movie, int frame)
    {
        const std::string ram = s_home + "/ram-" + std::to_string(frame) + ".bin";
        const RunResult r = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--headless",
                                      "--frame-limit", std::to_string(frame + 2), "--ram-dump-on-frame",
                                      std::to_string(frame), "--ram-dump-output", ram},
                                     s_home, env());
        EXPECT_EQ(r.exit_code, 0) << r.output;
        std::string out = test_read_file(ram);
        EXPECT_EQ(out.size(), (size_t)PSX_RAM_BYTES) << r.output;
        return out;
    }
    static std::string s_home, s_program, s_pictures, s_movie, s_control_movie;
    static uint32_t s_calls;
    static std::vector<std::string> s_rams;
};
std::string DemoPortalStage::s_home, DemoPortalStage::s_program, DemoPortalStage::s_pictures,
    DemoPortalStage::s_movie, DemoPortalStage::s_control_movie;
uint32_t DemoPortalStage::s_calls;
std::vector<std::string> DemoPortalStage::s_rams;

// Every gate's fill, and every dome face the clip rectangle left whole, paired one for one;
// the near gate a fan over its outline, the long gate (its near end behind the eye) its
// rectangle, the far gate's and the long gate's domes cut by their rectangles.
TEST_F(DemoPortalStage, EveryNativePreviewTriangleIsTheDemos)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    for (size_t i = 0; i < s_rams.size(); i++) {
        const std::string &ram = s_rams[i];
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        ASSERT_EQ(word(ram, LEVEL_WORD), 14u) << "the dump is taken on the portal stage";
        const std::vector<DemoCall> calls = demo_calls(ram, s_calls);
        ASSERT_EQ(calls.size(), 3u) << "all three gates are drawn";
        int rects = 0, cut = 0;
        for (const DemoCall &c : calls) {
            SCOPED_TRACE("draw " + std::to_string(c.fn));
            const CallPairs p = pair_call(ram, c);
            printf("frame %d fn %08X rect x[%d,%d] y[%d,%d]: fill native=%zu demo=%zu matched=%zu mean=%.2fpx "
                   "colour=%zu; dome native=%zu demo=%zu, demo whole %zu matched=%zu mean=%.2fpx colour=%zu, native whole %zu "
                   "matched=%zu\n",
                   FRAMES[i], c.fn, c.x0(), c.x1(), c.y0(), c.y1(), p.flat.native, p.flat.demo, p.flat.matched,
                   p.flat.vertex_mean, p.flat.colour_same, p.dome_native, p.dome_demo, p.dome.demo, p.dome.matched,
                   p.dome.vertex_mean, p.dome.colour_same, p.dome_native_whole.native, p.dome_native_whole.matched);
            EXPECT_GE(p.flat.demo, 2u);
            EXPECT_EQ(c.flat, p.flat.demo) << "the fill's packets as the draw counted them";
            EXPECT_EQ(p.flat.matched, p.flat.demo) << p.flat.unmatched;
            EXPECT_EQ(p.flat.matched, p.flat.native) << p.flat.unmatched;
            EXPECT_EQ(p.flat.colour_same, p.flat.matched);
            EXPECT_LE(p.flat.vertex_mean, 1.5) << "the GTE's floored pixels against the exact ones";
            rects += p.rect;
            if (c.fn == CLOSE_FN) {
                EXPECT_EQ(p.dome_demo, 0u);
                EXPECT_EQ(p.dome_native, 0u);
                continue;
            }
            EXPECT_GT(p.dome.demo, 0u) << "some dome face lies whole inside the rectangle";
            EXPECT_EQ(p.dome.matched, p.dome.demo) << p.dome.unmatched;
            EXPECT_EQ(p.dome_native_whole.matched, p.dome_native_whole.native) << p.dome_native_whole.unmatched;
            EXPECT_LE(p.dome.vertex_mean, 1.5);
            EXPECT_EQ(p.dome.colour_same, p.dome.matched) << "the faded colours round alike";
            cut += p.dome_native > p.dome_native_whole.native;
        }
        EXPECT_EQ(rects, 1) << "the long gate, behind the eye at one end, fills its rectangle";
        EXPECT_GE(cut, 1) << "a dome is cut by its rectangle";
    }
}

// The negative control: R2 held moves the near gate's first point by 512 units after its
// packets were written; its fill no longer pairs, the other gates' still do.
TEST_F(DemoPortalStage, TheOneBitControlLosesTheNearGatesPairs)
{
    const std::string ram = dump(s_control_movie, CONTROL_FRAME);
    ASSERT_EQ(word(ram, LEVEL_WORD), 14u);
    const std::vector<DemoCall> calls = demo_calls(ram, s_calls);
    ASSERT_EQ(calls.size(), 3u);
    for (const DemoCall &c : calls) {
        const CallPairs p = pair_call(ram, c);
        printf("control fn %08X: fill native=%zu demo=%zu matched=%zu\n", c.fn, p.flat.native, p.flat.demo,
               p.flat.matched);
        EXPECT_EQ(p.flat.native, p.flat.demo) << "the counts stay";
        if (c.fn == CLOSE_FN)
            EXPECT_LT(p.flat.matched, p.flat.demo) << "the near gate's fan no longer pairs";
        else
            EXPECT_EQ(p.flat.matched, p.flat.demo);
    }
}

// TINDREL_PORTAL_COVER_CHECK on the stage: at the first scene drawn from frame 200 on (a present
// of the ring, which carries the portal records of its own production), one
// line for each portal the terrain conformed to, the near and far gates (the long gate, behind
// the eye at one end, projects no outline), each pixel inside covered by its opening or by the
// ground in front of it.
TEST_F(DemoPortalStage, TheCoverCheckFindsNoHoleInTheGates)
{
    std::vector<std::string> e = env();
    e.push_back("TINDREL_PORTAL_COVER_CHECK=200");
    const RunResult r = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--renderer", "vk",
                                  "--window", "640x480", "--frame-limit", "220", "--perf-stats", "off",
                                  "--version-osd", "off"},
                                 s_home, e);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> lines = test_lines_with(r.output, "[pcover f=");
    ASSERT_EQ(lines.size(), 2u) << r.output;
    int first_frame = -1;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        int f = 0, pi = -1, pn = 0, in = 0, preview = 0, front = 0, empty = 0, viol = -1, tviol = -1;
        double m = 0, x = 0, y = 0, tx = 0, ty = 0;
        ASSERT_EQ(sscanf(lines[i].c_str(),
                         "[pcover f=%d] pi=%d pn=%d M=%lf in=%d preview=%d front=%d empty=%d VIOL=%d first=(%lf,%lf) "
                         "TVIOL=%d tfirst=(%lf,%lf)",
                         &f, &pi, &pn, &m, &in, &preview, &front, &empty, &viol, &x, &y, &tviol, &tx, &ty),
                  14);
        printf("%s\n", lines[i].c_str());
        // A busy machine may skip presents: the first drawn is of a later frame then.
        EXPECT_GE(f, 200);
        if (i) {
            EXPECT_EQ(f, first_frame) << "both lines of one scene";
        }
        first_frame = f;
        EXPECT_EQ(pi, (int)i);
        EXPECT_EQ(pn, 4);
        EXPECT_EQ(m, 128.0) << "the plane margin";
        EXPECT_GT(in, 1000) << "the gate is on screen";
        EXPECT_GT(preview, in / 2);
        EXPECT_EQ(preview + front + empty, in);
        EXPECT_EQ(viol, 0);
        EXPECT_EQ(tviol, 0);
    }
}

std::string shot_lines(const std::string &out)
{
    std::string lines;
    for (const std::string &l : test_lines_with(out, "screenshot")) lines += l + "\n";
    return lines;
}

// Two pictures of one comparison loaded, or which failed with the screenshot lines of its run.
::testing::AssertionResult load_pair(Picture *a, const std::string &a_path, const std::string &a_out, Picture *b,
                                     const std::string &b_path, const std::string &b_out)
{
    if (!a->load(a_path)) return ::testing::AssertionFailure() << a_path << "\n" << shot_lines(a_out);
    if (!b->load(b_path)) return ::testing::AssertionFailure() << b_path << "\n" << shot_lines(b_out);
    return ::testing::AssertionSuccess();
}

// The share of og's pixels within one 5-bit step of vk's pixel at the same place (vk's 4:3
// centre, which a wider picture widens round, scaled to og's size, nearest).
double share(const Picture &og, const Picture &vk)
{
    size_t close = 0;
    const int centre = vk.h * 4 / 3, left = (vk.w - centre) / 2;
    for (int y = 0; y < og.h; y++)
        for (int x = 0; x < og.w; x++)
            close += close8(og.at(x, y), vk.at(left + x * centre / og.w, y * vk.h / og.h));
    return (double)close / ((double)og.w * og.h);
}

// The share of og's drawn pixels (those not of its top left corner's colour, the background)
// within one 5-bit step of vk's, placed as in share.
double drawn_share(const Picture &og, const Picture &vk)
{
    size_t close = 0, n = 0;
    const int centre = vk.h * 4 / 3, left = (vk.w - centre) / 2;
    const unsigned char *bg = og.at(0, 0);
    for (int y = 0; y < og.h; y++)
        for (int x = 0; x < og.w; x++) {
            if (close8(og.at(x, y), bg)) continue;
            n++;
            close += close8(og.at(x, y), vk.at(left + x * centre / og.w, y * vk.h / og.h));
        }
    return n ? (double)close / (double)n : 0.0;
}

// Pixels that differ from the picture's top left corner (the background).
size_t drawn(const Picture &p)
{
    size_t n = 0;
    const unsigned char *bg = p.at(0, 0);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) n += !close8(p.at(x, y), bg);
    return n;
}

// The native portals against RefCore's, both isolated to the portal path, at 4:3, 16:9 and in
// the default window (wider than the demo's 4:3 picture). The canonical present of tick T shows
// the previous tick's state, RefCore's picture of tick T - 1 the same. Most of the frame is the
// background, so the gates' own pixels must agree too: a dome that leaves part of an opening to
// its fill, or covers what the other side leaves to it, fails there.
TEST_F(DemoPortalStage, TheNativePortalsMatchTheReferencePicture)
{
    std::string ticks;
    for (int t : TICKS) ticks += (ticks.empty() ? "" : ",") + std::to_string(t - 1) + "," + std::to_string(t);
    const struct {
        const char *stem, *window, *aspect;
    } views[] = {{"portal", "640x480", "4:3"},
                 {"portal-wide", "854x480", "16:9"},
                 {"portal-default", nullptr, nullptr}};
    for (const auto &view : views) {
        const std::string stem = view.stem;
        SCOPED_TRACE(stem);
        std::vector<std::string> argv = {s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie,
                                         "--renderer", "vk"};
        if (view.window) argv.insert(argv.end(), {"--window", view.window, "--aspect", view.aspect});
        argv.insert(argv.end(), {"--render-paths", "portal", "--frame-limit", "600", "--perf-stats", "off",
                                 "--version-osd", "off", "--screenshot-on-tick", ticks, "--screenshot-output",
                                 s_pictures + "/" + stem + "-{n}.png"});
        const RunResult r = test_run(argv, s_home, env());
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(r.output.find("Vulkan vk window up") != std::string::npos) << r.output;
        EXPECT_TRUE(r.output.find("[rhi/vk] validation:") == std::string::npos) << r.output;
        for (int t : TICKS) {
            SCOPED_TRACE(t);
            Picture vk, og;
            const std::string vk_path = s_pictures + "/" + stem + "-" + std::to_string(t) + "-vk.png";
            const std::string og_path = s_pictures + "/" + stem + "-" + std::to_string(t - 1) + "-og.png";
            ASSERT_TRUE(load_pair(&vk, vk_path, r.output, &og, og_path, r.output));
            const size_t nv = drawn(vk), no = drawn(og);
            EXPECT_GE(nv, 2000u) << "the portals are on screen natively";
            EXPECT_GE(no, 2000u) << "the portals are on screen in the reference";
            const double s = share(og, vk), d = drawn_share(og, vk);
            printf("%s tick %d: %.1f%% of the -og pixels within one 5-bit step of -vk, %.1f%% of the drawn "
                   "ones (drawn %zu / %zu)\n",
                   stem.c_str(), t, s * 100, d * 100, no, nv);
            EXPECT_GE(s, 0.95);
            EXPECT_GE(d, 0.95) << "the gates themselves agree";
        }
    }
}

// The number that follows key in line, or -1.
long number_after(const std::string &line, const std::string &key)
{
    const size_t at = line.find(key);
    return at == std::string::npos ? -1 : strtol(line.c_str() + at + key.size(), nullptr, 10);
}

// The retained terrain cache forced on lavapipe (TINDREL_TERRAIN_CACHE_FORCE), the native
// renderer isolated to the ground and the gates: every build on the stage claims its visible
// sectors for the cache, none left to the CPU walk for a portal (the terrain conforms to the
// gates' planes, which the cache's draw state carries: the freeze line's rim and cover counts),
// and the cached picture is the CPU walk's (--terrain-cache 0) on the same ticks. Each canonical
// present of the cache draws from programs compiled once, so the run presents its ticks.
TEST_F(DemoPortalStage, TheTerrainCacheClaimsTheStageAndDrawsTheCpuWalksPicture)
{
    const int ticks[] = {100, 120};
    const std::string on_ticks = std::to_string(ticks[0]) + "," + std::to_string(ticks[1]);
    const auto run = [&](const std::string &stem, std::vector<std::string> e, const char *cache) {
        e.insert(e.end(), {"TINDREL_TERRAIN_GPU_CENSUS=1", "TINDREL_FREEZE_DBG=1"});
        return test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", s_movie, "--renderer", "vk", "--window",
                         "640x480", "--render-paths", "terrain,portal", "--terrain-cache", cache, "--frame-limit",
                         "250", "--perf-stats", "off", "--version-osd", "off", "--screenshot-on-tick", on_ticks,
                         "--screenshot-native-only", "--screenshot-output", s_pictures + "/" + stem + "-{n}.png"},
                        s_home, e);
    };
    std::vector<std::string> forced = env();
    forced.push_back("TINDREL_TERRAIN_CACHE_FORCE=1");
    const RunResult cached = run("terrain-cache", forced, "1");
    const RunResult walked = run("terrain-walk", env(), "0");
    for (const RunResult *r : {&cached, &walked}) {
        ASSERT_EQ(r->exit_code, 0) << r->output;
        EXPECT_TRUE(r->output.find("Vulkan vk window up") != std::string::npos) << r->output;
        EXPECT_TRUE(r->output.find("[rhi/vk] validation:") == std::string::npos) << r->output;
    }
    // The stage's canonical builds (the stage entered about guest frame 60).
    int builds = 0;
    long claimed = 0;
    for (const std::string &l : test_lines_with(cached.output, "[tgpu-cen f=")) {
        if (number_after(l, "[tgpu-cen f=") < 150 || number_after(l, " sub=") != 0) continue;
        SCOPED_TRACE(l);
        builds++;
        claimed += number_after(l, " secs=");
        EXPECT_GT(number_after(l, " secs="), 0) << "sectors claimed for the cache";
        EXPECT_EQ(number_after(l, " portal="), 0) << "none left to the CPU walk for a portal";
    }
    EXPECT_GT(builds, 40);
    EXPECT_EQ(test_lines_with(walked.output, "[tgpu-cen f=").size(), 0u) << "no claims without the cache";
    int rim_states = 0;
    for (const std::string &l : test_lines_with(cached.output, "[freeze f="))
        rim_states += number_after(l, " rim=") >= 2 && number_after(l, " cov=") >= 2;
    printf("terrain cache: %d stage builds, %.1f sectors claimed a build, %d draws with the gates' planes\n", builds,
           builds ? (double)claimed / builds : 0.0, rim_states);
    EXPECT_GT(rim_states, 0) << "the cache draws with the gates' planes";
    for (int t : ticks) {
        SCOPED_TRACE(t);
        Picture cache, walk;
        const std::string cache_path = s_pictures + "/terrain-cache-" + std::to_string(t) + "-vk.png";
        const std::string walk_path = s_pictures + "/terrain-walk-" + std::to_string(t) + "-vk.png";
        ASSERT_TRUE(load_pair(&cache, cache_path, cached.output, &walk, walk_path, walked.output));
        for (const Picture *p : {&cache, &walk}) EXPECT_GE(drawn(*p), 20000u) << "the ground is on screen";
        const double s = share_within_8(walk, cache);
        EXPECT_GE(s, 0.99);
        printf("terrain cache tick %d: %.1f%% of the CPU walk's pixels within one 5-bit step of the cache's, "
               "%.1f%% of the drawn ones (drawn %zu / %zu)\n",
               t, s * 100, share_within_8_drawn(walk, cache) * 100, drawn(walk), drawn(cache));
    }
}

} // namespace
