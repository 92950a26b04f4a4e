// The demo's moby stage (the sky stage's level, reached with the movie holding Select at the
// title) against the native moby modules: the guest RAM of stage frames, dumped by the program
// headless, goes into the render-path fixture, where the native draw-list capture pulls every
// record of the demo's list and the record walk builds its triangles; those are held against
// the demo's own packets of the same frame (the range the demo's moby draw leaves in
// g_moby_packets): every triangle on both sides paired within 4 px, the vertices' mean
// distance within 1 px, the colours and texture coordinates of the pairs the same. A headless
// run with the program's moby verification over guest frames 300-400 holds its lines too.
#include "core/host/base/env_switches.h"
#include "core/native/paths/moby/moby_build.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_drawlist.h"
#include "core/native/paths/moby/moby_faceset.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/moby/moby_idle.h"
#include "core/native/paths/moby/moby_occl.h"
#include "core/native/paths/moby/moby_pull.h"
#include "core/native/paths/moby/moby_reveal.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/moby/moby_walk.h"
#include "core/native/paths/path_camera.h"
#include "core/native/interp_objects.h"
#include "core/host/base/game_addresses.h"
#include "core/runtime/guest_window.h"
#include "core/runtime/memory.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/sky_stage_movie.h"
#include "tests/support/test_env.h"
#include "tests/support/test_triangles.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace {

// Guest frames inside the stage's objects' time (stage frames 0-299 are about guest frames
// 4-602), across one and a half periods (32 stage frames, 64 guest frames).
const int FRAMES[] = {300, 310, 322, 333, 345, 356, 364, 377, 388, 400};
const uint32_t DRAW_LIST = 0x800712F4u;
// The headless verification's window: the stage draws its mobys every second guest frame.
const int VERIFIED_FIRST = 300, VERIFIED_LAST = 400;

uint32_t word(const std::string &ram, uint32_t guest)
{
    uint32_t v = 0;
    memcpy(&v, ram.data() + (guest & 0x1FFFFFu), 4);
    return v;
}

// The demo's packets from first to end, as triangles: a quad is (0, 1, 2) and (1, 2, 3).
std::vector<TestTri> demo_triangles(const std::string &ram, uint32_t first, uint32_t end)
{
    std::vector<TestTri> out;
    for (uint32_t p = first; p < end;) {
        const uint32_t len = word(ram, p) >> 24, code = word(ram, p + 4) >> 24;
        const bool textured = code & 4, quad = code & 8;
        const int n = quad ? 4 : 3, step = textured ? 3 : 2;
        EXPECT_EQ(code & 0xF0u, 0x30u) << std::hex << p;
        EXPECT_EQ(len, (uint32_t)(n * step)) << std::hex << p;
        TestVertex v[4];
        for (int k = 0; k < n; k++) {
            const uint32_t at = p + 4 + 4 * (uint32_t)(k * step);
            const uint32_t xy = word(ram, at + 4);
            v[k].colour = word(ram, at) & 0xFFFFFF;
            v[k].x = (int16_t)(xy & 0xFFFF);
            v[k].y = (int16_t)(xy >> 16);
            const uint32_t uv = textured ? word(ram, at + 8) : 0;
            v[k].u = (int)(uv & 0xFF);
            v[k].v = (int)(uv >> 8 & 0xFF);
        }
        out.push_back({{v[0], v[1], v[2]}, textured});
        if (quad) out.push_back({{v[1], v[2], v[3]}, textured});
        p += 4 * (len + 1);
    }
    return out;
}

class DemoMobyCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string failure;
        ASSERT_TRUE(test_booted_demo("demo-moby-capture", &s_home, &s_program, &failure)) << failure;
        const std::string movie = test_sky_stage_movie(s_home);
        const RunResult nm = test_run({"/usr/bin/mipsel-linux-gnu-nm", test_demo_dir() + "/demo.elf"}, s_home);
        std::istringstream in(nm.output);
        for (std::string addr, kind, sym; in >> addr >> kind >> sym;)
            for (const auto &[name, at] : {std::pair<const char *, uint32_t *>{"g_moby_packets", &s_packets},
                                           {"moby_probe", &s_probe},
                                           {"g_shaded_packets", &s_shaded_packets},
                                           {"g_moby_spec_packets", &s_spec_packets},
                                           {"g_moby_regular_list", &s_regular_list}})
                if (sym == name) *at = (uint32_t)std::stoul(addr.substr(addr.size() - 8), nullptr, 16);
        ASSERT_NE(s_packets, 0u) << nm.output;
        ASSERT_NE(s_spec_packets, 0u) << nm.output;
        ASSERT_NE(s_regular_list, 0u) << nm.output;
        ASSERT_NE(s_shaded_packets, 0u) << nm.output;
        ASSERT_NE(s_probe, 0u) << nm.output;
        s_verified = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", movie, "--headless",
                               "--frame-limit", std::to_string(VERIFIED_LAST + 2)},
                              s_home,
                              {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null",
                               "TINDREL_MOBY_VERIFY=" + std::to_string(VERIFIED_FIRST) + "-" +
                                   std::to_string(VERIFIED_LAST)});
        for (int f : FRAMES) {
            const std::string ram = s_home + "/ram-" + std::to_string(f) + ".bin";
            const RunResult r = test_run({s_program, test_demo_dir() + "/demo.cue", "--bk2", movie,
                                          "--headless", "--frame-limit", std::to_string(f + 2),
                                          "--ram-dump-on-frame", std::to_string(f), "--ram-dump-output", ram},
                                         s_home, {"SDL_AUDIODRIVER=dummy", "ALSOFT_DRIVERS=null"});
            ASSERT_EQ(r.exit_code, 0) << r.output;
            s_rams.push_back(test_read_file(ram));
            s_outputs.push_back(r.output);
            ASSERT_EQ(s_rams.back().size(), (size_t)PSX_RAM_BYTES) << r.output;
        }
    }
    // The RAM image in the fixture, the demo's GTE set-up (OFX 160, OFY 120, H 256) and the
    // moby modules reset.
    static CPUState *load(const std::string &ram, bool keep_idle = false)
    {
        CPUState *cpu = gf_reset();
        memcpy(psx_ram_base(), ram.data(), PSX_RAM_BYTES);
        cpu->cop2_ctrl[24] = 160u << 16;
        cpu->cop2_ctrl[25] = 120u << 16;
        cpu->cop2_ctrl[26] = 256;
        env_switches_reread();
        moby_native_tables_reset();
        if (!keep_idle) moby_native_idle_reset_for_test();
        moby_native_pull_reset_for_test();
        moby_native_build_reset_for_test();
        moby_native_walk_reset_for_test();
        moby_native_feed_reset_for_test();
        moby_native_face_set_reset();
        moby_native_occl_reset_for_test();
        moby_native_reveal_reset_for_test();
        moby_native_shaded_reset_for_test();
        interp_obj_reset_for_tests();
        guest_hud_object_range_set(kelto_hud_lo_address, kelto_hud_hi_address);
        NativeCamera cam;
        path_camera_snapshot(cpu, &cam);
        moby_native_set_camera(&cam);
        return cpu;
    }
    static std::vector<TestTri> sink_triangles(void)
    {
        const MobyTriSink &s = *moby_native_main_sink();
        std::vector<TestTri> out;
        for (int32_t i = 0; i < s.count; i++) {
            TestTri t;
            t.textured = s.tris[i].textured != 0;
            t.object = s.moby[i];
            for (int k = 0; k < 3; k++) {
                const MobyFeedVertex &v = s.tris[i].v[k];
                t.v[k] = {v.sx, v.sy, v.colour & 0xFFFFFF, v.u, v.v};
            }
            out.push_back(t);
        }
        return out;
    }
    // The native shaded pass over the demo's shaded list in one RAM image; flip, when non-zero,
    // changes that one bit of the word at the address first.
    static std::vector<TestTri> shaded_triangles(const std::string &ram, uint32_t flip_at = 0, uint32_t flip = 0,
                                                 bool keep_idle = false)
    {
        CPUState *cpu = load(ram, keep_idle);
        if (flip) gf_write32(flip_at, word(ram, flip_at) ^ flip);
        moby_native_set_pass_name("SHD");
        moby_native_route(cpu);
        moby_native_set_pass_name("");
        return sink_triangles();
    }
    // The native triangles of the demo's draw list in one RAM image, with its record count. The
    // special draw filled the list afresh after the regular pass captured it: the regular draw's
    // list, which the demo keeps, goes back in its place.
    static std::vector<TestTri> native_triangles(const std::string &ram, int *records)
    {
        CPUState *cpu = load(ram);
        for (uint32_t k = 0; k < 14 * 56 / 4; k++) gf_write32(DRAW_LIST + 4 * k, word(ram, s_regular_list + 4 * k));
        moby_native_set_pass_name("REG");
        *records = moby_native_animsw_census(cpu);
        moby_native_walk(cpu);
        moby_native_set_pass_name("");
        return sink_triangles();
    }
    // The native special pass over the list as the special draw left it; flip, when non-zero,
    // changes that one bit of the word at the address first.
    static std::vector<TestTri> special_triangles(const std::string &ram, int *records, uint32_t flip_at = 0,
                                                  uint32_t flip = 0)
    {
        CPUState *cpu = load(ram);
        if (flip) gf_write32(flip_at, word(ram, flip_at) ^ flip);
        moby_native_set_pass_name("SPEC");
        *records = moby_native_animsw_census(cpu);
        moby_native_walk(cpu);
        moby_native_set_pass_name("");
        return sink_triangles();
    }
    static std::string s_home, s_program;
    static uint32_t s_packets, s_probe, s_shaded_packets, s_spec_packets, s_regular_list;
    static std::vector<std::string> s_rams, s_outputs;
    static RunResult s_verified;
};
RunResult DemoMobyCapture::s_verified;
std::string DemoMobyCapture::s_home, DemoMobyCapture::s_program;
uint32_t DemoMobyCapture::s_packets, DemoMobyCapture::s_probe, DemoMobyCapture::s_shaded_packets,
    DemoMobyCapture::s_spec_packets, DemoMobyCapture::s_regular_list;
std::vector<std::string> DemoMobyCapture::s_rams, DemoMobyCapture::s_outputs;

TEST_F(DemoMobyCapture, EveryNativeMobyTriangleIsTheDemos)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    size_t most = 0;
    for (size_t i = 0; i < s_rams.size(); i++) {
        const std::string &ram = s_rams[i];
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        ASSERT_EQ(word(ram, 0x8007596Cu), 11u) << "the dump is taken on the stage level";
        ASSERT_NE(word(ram, 0x80075828u), 0u) << "the stage's pool\n" << s_outputs[i];
        const std::vector<TestTri> demo = demo_triangles(ram, word(ram, s_packets), word(ram, s_packets + 4));
        int records = 0;
        const std::vector<TestTri> native = native_triangles(ram, &records);
        const TriComparison c = test_tri_compare(native, demo);
        printf("frame %d: records=%d native=%zu demo=%zu matched=%zu mean=%.2fpx vertex mean=%.2fpx "
               "(%+.2f, %+.2f) colour=%zu uv=%zu/%zu\n%s",
               FRAMES[i], records, c.native, c.demo, c.matched, c.mean, c.vertex_mean, c.dx, c.dy, c.colour_same,
               c.uv_same, c.textured, c.unmatched.c_str());
        EXPECT_GE(records, 6);
        EXPECT_GT(c.demo, 0u);
        EXPECT_EQ(c.matched, c.native) << "every native triangle has its packet";
        EXPECT_EQ(c.matched, c.demo) << "every packet has its native triangle";
        EXPECT_LE(c.vertex_mean, 1.0) << "the GTE's floored pixels against the exact ones";
        EXPECT_GE((double)c.colour_same, 0.99 * (double)c.matched);
        EXPECT_EQ(c.uv_same, c.textured);
        most = std::max(most, c.native);
        // A pulled vertex on screen far from every packet vertex lies on no drawn face: only the
        // faces turned away use it (the bottom's centre, the crate's far bottom corner).
        int hidden = 0;
        const MobyProjVertex *pulled = moby_native_vertices();
        for (int32_t k = 0; k < moby_native_vertex_count(); k++) {
            const MobyProjVertex &p = pulled[k];
            if (p.flags || p.sx < 0 || p.sx > 512 || p.sy < 0 || p.sy > 240) continue;
            const auto near = [&](const std::vector<TestTri> &tris, double d) {
                for (const TestTri &t : tris)
                    for (const TestVertex &q : t.v)
                        if (std::hypot(q.x - p.sx, q.y - p.sy) <= d) return true;
                return false;
            };
            if (near(demo, 2.0)) continue;
            hidden++;
            EXPECT_FALSE(near(native, 0.01)) << "a drawn vertex (" << p.sx << ", " << p.sy << ") without its packet";
        }
        printf("  %d pulled vertices on no drawn face\n", hidden);
    }
    EXPECT_GE(most, 100u) << "a frame of at least 100 moby triangles";
}

// The special draw's nuggets, one flat metal and one environment-mapped: the native special
// pass over the list the special draw left against the special draw's packets, every triangle
// paired both ways. Their plain faces have the packets' colours; the special faces are the demo's
// fixed-point second reckoning of the native path's floating-point rules, so a channel may be 2
// apart (the metal shade is -1.19 x byte 2 x the cosine of normal and light, truncated: the GTE's
// sixteenths of a model unit and a 4.12 unit normal move the cosine by a few 4096ths, up to 0.3 of
// a step of the shade, and truncation turns that into 1, twice over a rounding edge), while every
// texture coordinate is the same (the demo keeps the mapping's angles to 2^19ths of a turn, a
// 4096th of a texel of u, and rounds once, as the exact angles are). One bit changed in a special
// face's record (its third vertex) loses that face's pairs; its special bit cleared loses the
// tolerance.
TEST_F(DemoMobyCapture, EveryNativeSpecialTriangleIsTheDemos)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    for (size_t i = 0; i < s_rams.size(); i++) {
        const std::string &ram = s_rams[i];
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        const std::vector<TestTri> demo = demo_triangles(ram, word(ram, s_spec_packets), word(ram, s_spec_packets + 4));
        int records = 0;
        const std::vector<TestTri> native = special_triangles(ram, &records);
        const TriComparison c = test_tri_compare(native, demo);
        printf("frame %d: special records=%d native=%zu demo=%zu matched=%zu vertex mean=%.2fpx colour=%zu "
               "worst channel=%d uv=%zu/%zu worst uv=%d\n%s",
               FRAMES[i], records, c.native, c.demo, c.matched, c.vertex_mean, c.colour_same, c.colour_worst,
               c.uv_same, c.textured, c.uv_worst, c.unmatched.c_str());
        ASSERT_EQ(records, 2) << "the metal and the environment-mapped nugget";
        EXPECT_GE(c.demo, 20u);
        EXPECT_GT(c.textured, 0u) << "environment-mapped faces";
        EXPECT_EQ(c.matched, c.native) << "every native triangle has its packet";
        EXPECT_EQ(c.matched, c.demo) << "every packet has its native triangle";
        EXPECT_LE(c.vertex_mean, 1.2) << "the GTE floors both axes";
        EXPECT_LE(c.colour_worst, 2);
        EXPECT_EQ(c.uv_same, c.textured) << "worst texture coordinate " << c.uv_worst << " apart";

        // The first record's face list: its first face is the top's, a special triangle.
        const uint32_t header = word(ram, DRAW_LIST + 4), faces = word(ram, header + 20);
        ASSERT_NE(word(ram, faces + 4) & 4u, 0u) << "a special record";
        const TriComparison moved = test_tri_compare(special_triangles(ram, &records, faces + 4, 1u << 4), demo);
        EXPECT_LT(moved.matched, moved.demo) << "one bit of a special face's vertex is seen";
        const TriComparison plain = test_tri_compare(special_triangles(ram, &records, faces + 4, 4u), demo);
        EXPECT_GT(plain.colour_worst, 2) << "a special face drawn plain is seen";
    }
}

// The shaded objects: the native shaded pass over the demo's shaded list against the packets of
// the demo's shaded draw, every triangle paired both ways with the same colours (the colour
// table's and the lit block's flat-lit ones), every object routed as a world object but the
// screen-anchored gem and the HUD gem, HUD objects. One bit of the first object's position
// changed loses pairs, and so does one bit of the screen-anchored gem's screen x.
const uint32_t SHADED_LIST = 0x800720F4u;

TEST_F(DemoMobyCapture, EveryNativeShadedTriangleIsTheDemos)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    for (size_t i = 0; i < s_rams.size(); i++) {
        const std::string &ram = s_rams[i];
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        const std::vector<TestTri> demo =
            demo_triangles(ram, word(ram, s_shaded_packets), word(ram, s_shaded_packets + 4));
        const std::vector<TestTri> native = shaded_triangles(ram);
        int32_t routed = 0;
        moby_native_shaded_records(&routed);
        const TriComparison c = test_tri_compare(native, demo);
        printf("frame %d: shaded records=%d native=%zu demo=%zu matched=%zu mean=%.2fpx vertex mean=%.2fpx "
               "(%+.2f, %+.2f) colour=%zu\n%s",
               FRAMES[i], routed, c.native, c.demo, c.matched, c.mean, c.vertex_mean, c.dx, c.dy, c.colour_same,
               c.unmatched.c_str());
        ASSERT_EQ(routed, 8);
        for (int32_t r = 0; r < routed - 2; r++) EXPECT_STREQ(moby_native_shaded_route(r), "ACTOR");
        EXPECT_STREQ(moby_native_shaded_route(routed - 2), "HUD3D") << "the screen-anchored gem, near its OT";
        EXPECT_STREQ(moby_native_shaded_route(routed - 1), "HUD3D(static)") << "the HUD gem";
        EXPECT_GE(c.demo, 12u);
        EXPECT_EQ(c.matched, c.native) << "every native triangle has its packet";
        EXPECT_EQ(c.matched, c.demo) << "every packet has its native triangle";
        // The GTE floors both axes: a vertex lies up to 1.4 px from its exact place.
        EXPECT_LE(c.vertex_mean, 1.2) << "the GTE's floored pixels against the exact ones";
        EXPECT_EQ(c.colour_same, c.matched);

        // 128 quarter units further left: the object's triangles move about 10 px.
        const uint32_t object = word(ram, SHADED_LIST);
        const TriComparison moved = test_tri_compare(shaded_triangles(ram, object + 16, 1u << 7), demo);
        EXPECT_LT(moved.matched, moved.demo) << "one bit of the object's position is seen";
        const uint32_t anchored = word(ram, SHADED_LIST + 4 * (uint32_t)(routed - 2));
        ASSERT_NE(word(ram, anchored + 80) & 0x80u, 0u) << "range bit 7";
        const TriComparison shifted = test_tri_compare(shaded_triangles(ram, anchored + 12, 1u << 3), demo);
        EXPECT_LT(shifted.matched, shifted.demo) << "8 px of the anchored gem's screen x are seen";
    }
}

// The collectables (classes 14 and 83), which the demo leaves still: with the program's idle
// wobble on, the frame an object is first seen it lies where the demo draws it, and ten frames
// on it has turned away from there, class 83 further than class 14; the other objects have not.
// The largest vertex move of each shaded record from its place with the wobble off.
std::vector<double> record_moves(const std::vector<MobyProjVertex> &still)
{
    int32_t count = 0;
    const ShadedMobyRecord *r = moby_native_shaded_records(&count);
    const MobyProjVertex *v = moby_native_shaded_vertices();
    std::vector<double> out;
    for (int32_t i = 0; i < count; i++) {
        double most = 0;
        for (int32_t k = r[i].first_vertex; k < r[i].first_vertex + r[i].vertex_count; k++)
            most = std::max(most, (double)std::hypot(v[k].sx - still[k].sx, v[k].sy - still[k].sy));
        out.push_back(most);
    }
    return out;
}

TEST_F(DemoMobyCapture, TheCollectablesWobbleOnlyNatively)
{
    ASSERT_GE(s_rams.size(), 2u);
    const std::string &first = s_rams[0], &later = s_rams[1];
    shaded_triangles(later);
    int32_t count = 0;
    const ShadedMobyRecord *recs = moby_native_shaded_records(&count);
    ASSERT_EQ(count, 8);
    std::vector<int32_t> classes;
    for (int32_t i = 0; i < count; i++) classes.push_back(recs[i].klass);
    const MobyProjVertex *v = moby_native_shaded_vertices();
    const std::vector<MobyProjVertex> still(v, v + recs[count - 1].first_vertex + recs[count - 1].vertex_count);

    setenv("TINDREL_MOBY_IDLE", "1", 1);
    tindrel_frame = (uint32_t)FRAMES[0];
    const std::vector<TestTri> seen = shaded_triangles(first);
    const std::vector<TestTri> demo = demo_triangles(first, word(first, s_shaded_packets), word(first, s_shaded_packets + 4));
    const TriComparison c = test_tri_compare(seen, demo);
    EXPECT_EQ(c.matched, c.demo) << "first seen, every collectable where the demo draws it\n" << c.unmatched;
    EXPECT_EQ(c.matched, c.native);
    tindrel_frame = (uint32_t)FRAMES[1];
    shaded_triangles(later, 0, 0, true);
    const std::vector<double> moved = record_moves(still);
    unsetenv("TINDREL_MOBY_IDLE");
    env_switches_reread();
    moby_native_idle_reset_for_test();
    ASSERT_EQ(moved.size(), classes.size());
    double by14 = 0, by83 = 0;
    for (size_t i = 0; i < moved.size(); i++) {
        SCOPED_TRACE("class " + std::to_string(classes[i]));
        printf("class %d: moved %.2f px\n", classes[i], moved[i]);
        if (classes[i] == 14) by14 = moved[i];
        else if (classes[i] == 83) by83 = moved[i];
        else EXPECT_LT(moved[i], 0.01);
    }
    EXPECT_GT(by14, 0.3);
    EXPECT_GT(by83, 2 * by14) << "class 83 wobbles four times as far";
}

// Under a 16:9 camera the reveal admits the probe exactly while the demo's own 4:3 cull drops it
// (every second period), and no other object: the rest are in the demo's list or ceded to it;
// the revealed probe's triangles are those of the listed probe a period later.
// The probe's triangles of the last walk, by their vertex keys.
std::map<uint32_t, TestTri> probe_triangles(uint32_t probe)
{
    const MobyTriSink &s = *moby_native_main_sink();
    std::map<uint32_t, TestTri> out;
    for (int32_t i = 0; i < s.count; i++) {
        if (s.moby[i] != probe) continue;
        TestTri t;
        t.textured = s.tris[i].textured != 0;
        for (int k = 0; k < 3; k++) t.v[k] = {s.tris[i].v[k].sx, s.tris[i].v[k].sy, s.tris[i].v[k].colour, 0, 0};
        out[s.key[i]] = t;
    }
    return out;
}

TEST_F(DemoMobyCapture, TheRevealAdmitsOnlyTheProbeWhileTheDemoCullsIt)
{
    ASSERT_EQ(s_rams.size(), std::size(FRAMES));
    std::map<int, std::map<uint32_t, TestTri>> probe;   // by guest frame
    int revealed = 0, listed = 0;
    for (size_t i = 0; i < s_rams.size(); i++) {
        SCOPED_TRACE("guest frame " + std::to_string(FRAMES[i]));
        int records = 0;
        native_triangles(s_rams[i], &records);
        bool in_list = false;
        for (int r = 0; r < records; r++) {
            const uint32_t object = moby_native_records()[r].object;
            moby_native_list_add(moby_native_registered(), object);
            in_list |= object == s_probe;
        }
        NativeCamera cam = *moby_native_camera();
        cam.stretch = 1.333f;
        cam.left_bound = -85.25f;
        cam.right_bound = 597.25f;
        cam.stretched = 1;
        moby_native_set_camera(&cam);
        const int admitted = moby_native_admit(gf_cpu());
        const int total = moby_native_record_count();
        ASSERT_EQ(total, records + admitted);
        if (in_list) {
            EXPECT_EQ(admitted, 0);
            listed++;
        } else {
            ASSERT_EQ(admitted, 1);
            const MobyBuildRecord &r = moby_native_records()[records];
            EXPECT_EQ(r.object, s_probe);
            EXPECT_EQ(r.list_record, 0u);
            EXPECT_GT(r.vertex_count, 0);
            revealed++;
        }
        moby_native_walk(gf_cpu());
        probe[FRAMES[i]] = probe_triangles(s_probe);
    }
    EXPECT_GE(revealed, 3);
    EXPECT_GE(listed, 3);
    // A period apart (64 guest frames) the camera and the probe's view are the same: revealed in
    // the first, listed in the second, the same triangles.
    const std::map<uint32_t, TestTri> &a = probe[300], &b = probe[364];
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    for (const auto &t : a) {
        const auto same = b.find(t.first);
        ASSERT_NE(same, b.end()) << std::hex << t.first;
        for (int k = 0; k < 3; k++) {
            EXPECT_LE(std::hypot(t.second.v[k].x - same->second.v[k].x, t.second.v[k].y - same->second.v[k].y), 0.5);
            EXPECT_EQ(t.second.v[k].colour, same->second.v[k].colour);
        }
    }
}

// The program's own verification over the window, headless: each pass's pulled vertices
// against the demo's packets, the record walk's triangles against them (on screen, every one
// both ways), their colours and texture coordinates; a third of the passes draw over 100
// triangles, and the near-clamp crate's saturated vertices come in some of those.
std::vector<std::string> lines_with(const std::string &out, const std::string &tag)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at + 1))
            lines.push_back(line.substr(at));
    return lines;
}

// The lines with the tag of the passes named pass: a pass prints its vertex lines before its
// walk line, which names it.
std::vector<std::string> pass_lines(const std::string &out, const std::string &tag, const std::string &pass)
{
    std::vector<std::string> lines, pending;
    const std::string walk = "[moby-walk ";
    for (size_t at = out.find('['); at != std::string::npos; at = out.find('[', at + 1)) {
        if (out.compare(at, tag.size(), tag) == 0) {
            pending.push_back(out.substr(at, out.find('\n', at) - at));
        } else if (out.compare(at, walk.size(), walk) == 0) {
            if (out.compare(at + walk.size(), pass.size() + 1, pass + " ") == 0)
                lines.insert(lines.end(), pending.begin(), pending.end());
            pending.clear();
        }
    }
    return lines;
}

TEST_F(DemoMobyCapture, TheVerificationHoldsOnEveryStageFrame)
{
    const RunResult &r = s_verified;
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const std::vector<std::string> verify = pass_lines(r.output, "[moby-verify vbl=", "REG");
    ASSERT_GE(verify.size(), 45u) << r.output;
    const std::regex v("vbl=(\\d+)\\] recs=(\\d+) blend=\\d+ primVerts=\\d+ divergent\\(satNN\\)=(\\d+) \\| "
                       "clean-match\\(<=4px\\)=(\\d+)/(\\d+)\\([0-9.]+%\\) mean=([0-9.]+)px");
    std::map<int, int> saturated;   // by guest frame
    for (const std::string &l : verify) {
        SCOPED_TRACE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, v));
        const int frame = std::stoi(m[1]);
        EXPECT_GE(frame, VERIFIED_FIRST);
        EXPECT_LE(frame, VERIFIED_LAST);
        EXPECT_GE(std::stoi(m[2]), 6);
        EXPECT_GT(std::stoi(m[5]), 0);
        EXPECT_EQ(m[4], m[5]) << "every vertex a clean match";
        EXPECT_LE(std::stod(m[6]), 1.0);
        saturated[frame] = std::stoi(m[3]);
    }
    const std::vector<std::string> walk = lines_with(r.output, "[moby-walk REG vbl=");
    std::vector<std::string> walk2;   // the regular passes' second lines, printed on their first
    for (const std::string &l : walk)
        if (l.find("[moby-walk2 vbl=") != std::string::npos) walk2.push_back(l.substr(l.find("[moby-walk2 vbl=")));
    EXPECT_EQ(walk.size(), verify.size());
    EXPECT_EQ(walk2.size(), verify.size());
    const std::regex w("vbl=(\\d+)\\] recs=\\d+ faces=\\d+ walkTris=(\\d+) primTris=(\\d+) \\| ONSCREEN "
                       "precision=(\\d+)/(\\d+)\\([0-9.]+%\\) recall=(\\d+)/(\\d+)\\([0-9.]+%\\) onscrUnmatched=(\\d+)");
    int large = 0, large_clamped = 0;
    for (const std::string &l : walk) {
        SCOPED_TRACE(l.substr(0, 160));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, w)) << l;
        EXPECT_EQ(m[4], m[5]) << "every walked triangle on screen has its packet";
        EXPECT_EQ(m[6], m[7]) << "every packet on screen has its walked triangle";
        EXPECT_EQ(m[8], "0");
        EXPECT_GT(std::stoi(m[5]), 0);
        if (std::stoi(m[2]) < 100) continue;
        large++;
        large_clamped += saturated[std::stoi(m[1])] > 0;
    }
    EXPECT_GE(large, 20) << "passes of at least 100 walked triangles";
    EXPECT_GT(large_clamped, 0) << "the near-clamp crate in a pass of at least 100 triangles";
    // The line counts the pulled vertices with no packet vertex near, those of the faces turned
    // away among them (the crystals' bottom centres, the boxes' far lower corners): a few a
    // model, never most of them. The dumps above hold that none of them is on a drawn face.
    const std::vector<std::string> rev = pass_lines(r.output, "[moby-rev vbl=", "REG");
    EXPECT_EQ(rev.size(), verify.size());
    const std::regex rv("within 2px: (\\d+)/(\\d+)");
    for (const std::string &l : rev) {
        SCOPED_TRACE(l.substr(0, 80));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, rv));
        EXPECT_GT(std::stoi(m[2]), 0);
        EXPECT_LE(4 * std::stoi(m[1]), std::stoi(m[2]));
    }
    const std::regex w2("col=(\\d+)/(\\d+) uv=(\\d+)/(\\d+)");
    for (const std::string &l : walk2) {
        SCOPED_TRACE(l.substr(0, 40));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, w2));
        EXPECT_GT(std::stoi(m[2]), 0);
        EXPECT_GE(std::stod(m[1]), 0.99 * std::stod(m[2]));
        EXPECT_EQ(m[3], m[4]);
        EXPECT_GT(std::stoi(m[4]), 0);
    }
    // The special passes: the two nuggets' pulled vertices against the special draw's packets,
    // their walked triangles paired both ways on screen, and the texture coordinates of all nine
    // environment-mapped faces on screen those of the packets (their colours, within the
    // fixed-point reckoning's tolerance, are held on the RAM images above).
    const std::vector<std::string> spec_verify = pass_lines(r.output, "[moby-verify vbl=", "SPEC");
    const std::vector<std::string> spec_walk = lines_with(r.output, "[moby-walk SPEC vbl=");
    EXPECT_GE(spec_verify.size(), 45u);
    EXPECT_EQ(spec_walk.size(), spec_verify.size());
    for (const std::string &l : spec_verify) {
        SCOPED_TRACE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, v));
        EXPECT_EQ(m[2], "2");
        EXPECT_EQ(m[4], m[5]) << "every vertex a clean match";
        EXPECT_GT(std::stoi(m[5]), 0);
        EXPECT_LE(std::stod(m[6]), 1.2) << "the GTE's floored pixels against the exact ones";
    }
    for (const std::string &l : spec_walk) {
        SCOPED_TRACE(l.substr(0, 160));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, w)) << l;
        EXPECT_EQ(m[4], m[5]);
        EXPECT_EQ(m[6], m[7]);
        EXPECT_EQ(m[8], "0");
        EXPECT_GE(std::stoi(m[5]), 20);
        ASSERT_TRUE(std::regex_search(l, m, w2)) << l;
        EXPECT_EQ(m[3], m[4]) << "every environment-mapped face's texture coordinates";
        EXPECT_EQ(m[4], "9");
    }

    // The shaded pass's colour check: its walk lines pair every triangle both ways, and every
    // vertex it pairs has the packet's colour.
    const std::vector<std::string> shaded = lines_with(r.output, "[moby-walk SHD vbl=");
    EXPECT_GE(shaded.size(), 10u) << r.output.substr(0, 4000);
    for (const std::string &l : shaded) {
        SCOPED_TRACE(l.substr(0, 160));
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, w)) << l;
        EXPECT_EQ(m[4], m[5]);
        EXPECT_EQ(m[6], m[7]);
        EXPECT_EQ(m[8], "0");
        EXPECT_GE(std::stoi(m[5]), 10);
    }
    const std::vector<std::string> colours = lines_with(r.output, "[shaded-color vbl=");
    EXPECT_EQ(colours.size(), shaded.size());
    // The check pairs a triangle only within 1 px, which the GTE's floored corners often miss.
    const std::regex sc("verts=(\\d+) exact=(\\d+)");
    int checked = 0;
    for (const std::string &l : colours) {
        SCOPED_TRACE(l);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, sc));
        EXPECT_EQ(m[1], m[2]);
        checked += std::stoi(m[1]);
    }
    EXPECT_GE(checked, 30) << "vertices whose colours the check compared";
}

} // namespace
