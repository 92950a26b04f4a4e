// The shaded moby pass on kit objects and shaded models: the list's end and skipped entries,
// the range test and extended detail, HUD routing by depth spread, billboard projection, table
// colours and their grey past the table, quads, the normal-lit colour, and a vertex table that
// fills inside an object; the face, position and miss lines, the untagged billboard count and
// the colour check's record line.
#include "core/native/canon_curves.h"
#include "core/native/game_profile.h"
#include "core/native/interp_capture.h"
#include "core/native/interp_objects.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/game_models.h"
#include "core/native/paths/moby/moby_capture.h"
#include "core/native/paths/moby/moby_feed.h"
#include "core/native/paths/moby/moby_helpers.h"
#include "core/native/paths/verify/moby_pass_diag.h"
#include "core/native/paths/moby/moby_shaded.h"
#include "core/native/paths/moby/moby_tables.h"
#include "core/native/paths/path_camera.h"
#include "core/host/base/env_switches.h"
#include "core/runtime/vbl.h"
#include "tests/support/test_env.h"
#include "core/runtime/guest_window.h"
#include "recomp/src/psx_cpu.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_moby.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint32_t OBJ = 0x80120000u;
const uint32_t MODEL = 0x00150000u; // class entry with bit 31 clear: positions follow the header

class MobyShaded : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        moby_native_tables_reset();
        moby_native_feed_reset_for_test();
        moby_native_shaded_reset_for_test();
        guest_hud_object_range_set(0, 0);
        g_nolod_extended.store(0);
        gf_sine_table();
        NativeCamera cam{};
        cam.matrix[0] = cam.matrix[4] = cam.matrix[8] = 4096;
        cam.h = cam.eff_h = 256;
        cam.fov_factor = 1;
        cam.ofx = 256;
        cam.ofy = 120;
        moby_native_set_camera(&cam);
    }
    void TearDown() override
    {
        guest_hud_object_range_set(0, 0);
        g_nolod_extended.store(0);
    }
    // Objects at OBJ + 0x100 i, all of class 3, then the list's end.
    void list(const std::vector<GfLevelObject> &objects, uint32_t end = 0)
    {
        std::vector<uint32_t> at;
        for (size_t i = 0; i < objects.size(); i++) {
            at.push_back(OBJ + 0x100 * (uint32_t)i);
            GfLevelObject ob = objects[i];
            ob.cls = 3;
            gf_level_object(at.back(), ob);
        }
        gf_shaded_list(at, end);
        gf_write32(game_profile().class_table + 12, MODEL);
    }
    GfLevelObject billboard(int32_t x, int32_t y, int32_t z, uint8_t top)
    {
        GfLevelObject o{};
        o.pos[0] = x;
        o.pos[1] = y;
        o.pos[2] = z;
        o.range = 0x80;
        o.angles[3] = top;
        return o;
    }
};

const std::vector<GfShadedVertex> TRI = {{0, 0, 0}, {0, 10, 0}, {0, 0, 10}};

TEST_F(MobyShaded, RoutingByHudRangeNearOtAndDepthSpread)
{
    struct Case {
        uint8_t far_z; // b0 of vertex 2: the depth spread is twice it
        uint8_t top;   // near-OT when top >= z >> 7 (z 1000: 7)
        bool hud;
        const char *label;
        int route;
    } cases[] = {{47, 10, false, "HUDflat", 1}, {48, 10, false, "HUD3D", 2},
                 {47, 0, true, "HUD3D(static)", 2}, {48, 0, false, "ACTOR", 0}};
    for (const Case &c : cases) {
        std::vector<GfShadedVertex> v = TRI;
        v[2].b0 = c.far_z;
        gf_shaded_model(MODEL, v, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
        list({billboard(100, 50, 1000, c.top)});
        guest_hud_object_range_set(c.hud ? OBJ : 0, c.hud ? OBJ + 0x100 : 0);
        const int n = moby_native_route(gf_cpu());
        ASSERT_EQ(n, 1) << c.label;
        int32_t count = 0;
        const ShadedMobyRecord *r = moby_native_shaded_records(&count);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(r[0].vz_spread, 2 * c.far_z);
        EXPECT_EQ(std::string(moby_native_shaded_route(0)), c.label);
        EXPECT_EQ(moby_native_main_sink()->route[0], c.route) << c.label;
        // The billboard projection: the object's x, y are the screen offsets.
        EXPECT_FLOAT_EQ(moby_native_main_sink()->tris[0].v[0].sx, 100.0f) << c.label;
        EXPECT_FLOAT_EQ(moby_native_main_sink()->tris[0].v[0].sy, 50.0f) << c.label;
    }
}

TEST_F(MobyShaded, ListEndSkippedEntriesAndRange)
{
    gf_shaded_model(MODEL, TRI, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
    GfLevelObject zero = billboard(10, 10, 1000, 0);
    zero.range = 0;
    GfLevelObject far{};
    far.pos[2] = 1000000; // far beyond 256 x 1 x 4 from the camera
    far.range = 1;
    list({zero, far, billboard(10, 10, 1000, 0)}, 0);
    gf_write32(moby_game_ops().shaded_list + 16, OBJ); // past the 0 entry: never read
    EXPECT_EQ(moby_native_route(gf_cpu()), 1);
    EXPECT_EQ(moby_native_shaded_census().out_of_range, 1u) << "range byte 0 is not counted";

    g_nolod_extended.store(1);
    moby_native_shaded_reset_for_test();
    int32_t count = 0;
    moby_native_route(gf_cpu());
    moby_native_shaded_records(&count);
    EXPECT_EQ(count, 2) << "extended detail refuses no object for range";
    EXPECT_EQ(moby_native_shaded_census().out_of_range, 0u);
}

TEST_F(MobyShaded, TableColoursQuadsAndLitFaces)
{
    // Table of four words (16 bytes): offset 12 is its last word, 16 is past it.
    std::vector<GfShadedVertex> quad = {{0, 0, 0}, {0, 10, 0}, {0, 0, 10}, {0, 1, 1}};
    gf_shaded_model(MODEL, quad, {0x010203, 0x040506, 0x070809, 0x0A0B0C},
                 {// (0, 2, 1) faces away, (2, 3, 1) faces the camera.
                  gf_shaded_face_u(0, 2, 1, 3), gf_shaded_face_v(0, 4, 12, 16),
                  // normal-lit: n = (0, 0, 64)
                  gf_shaded_face_u(0, 1, 2, 2, 3), 64u << 24,
                  // flat-lit
                  gf_shaded_face_u(0, 1, 2, 2, 1), 64u << 24});
    const MobyGameOps &o = moby_game_ops();
    // The light vector sits in the environment block's second three words; the first three
    // are not light.
    gf_write32(o.spec_env, 4096);
    gf_write32(o.spec_env + 4, 4096);
    gf_write32(o.spec_env + 8, 0);
    gf_write32(o.spec_env + 0x0C, 0);
    gf_write32(o.spec_env + 0x10, 0);
    gf_write32(o.spec_env + 0x14, 4096);
    gf_write32(o.colour_pairs, 0x00102030u);
    gf_write32(o.colour_pairs + 4, 0x00404040u);
    list({billboard(100, 50, 1000, 0)});
    ASSERT_EQ(moby_native_route(gf_cpu()), 4);
    const MobyTriSink &s = *moby_native_main_sink();
    EXPECT_EQ(s.tris[0].v[0].colour, 0x010203u);
    EXPECT_EQ(s.tris[0].v[2].colour, 0x0A0B0Cu) << "offset 12: the table's last word";
    EXPECT_EQ(s.tris[1].v[1].colour, 0x808080u) << "offset 16 = the table size: grey";
    EXPECT_EQ(moby_native_shaded_kinds()[1], 0);
    // r = M n >> 12 = (0, 0, 64); I = 4096 x 64 >> 8 = 1024; channel = (1024 x 1024 >> 12) + B.
    EXPECT_EQ(s.tris[2].v[0].colour, 0x203040u);
    EXPECT_EQ(moby_native_shaded_kinds()[2], 2);
    EXPECT_EQ(moby_native_shaded_kinds()[3], 1);
    EXPECT_EQ(s.tris[3].blend, 1) << "flat-lit with colour word >> 22 = 0";
}

// A flat-lit face takes the game's light: the material's light factor times the turned normal,
// summed against the light's components, brightens every channel.
TEST_F(MobyShaded, FlatLitFacesTakeTheGamesLight)
{
    gf_shaded_model(MODEL, TRI, {0x112233}, {gf_shaded_face_u(0, 1, 2, 2, 1), 64u << 24});
    const MobyGameOps &o = moby_game_ops();
    gf_write32(o.spec_env + 0x0C, 0);
    gf_write32(o.spec_env + 0x10, 0);
    gf_write32(o.spec_env + 0x14, 4096);
    // The colour word's top ten bits name the table's second word: light factor 16, base
    // colour 0x102030.
    gf_write32(o.material_table + 4, 0x08102030u);
    list({billboard(100, 50, 1000, 0)});
    gf_write32(OBJ + 76, 4u << 22);
    ASSERT_EQ(moby_native_route(gf_cpu()), 1);
    // l = (0, 0, 64 x 16): each channel's sixteenths raised by 4096 x 1024 / 4096, then x 255 / 256.
    const MobyTriSink &s = *moby_native_main_sink();
    EXPECT_EQ(s.tris[0].v[0].colour, 0x4F5F6Fu) << "unlit it would be 0x0F1F2F";
    EXPECT_EQ(s.tris[0].blend, 0);
    EXPECT_EQ(moby_native_shaded_kinds()[0], 1);
}

// The shaded colour check's record line: the record without a colour table whose lit vertex
// colours match the game's output, compared vertex by vertex, its rotation bytes doubled, and
// the rotation census over the records.
TEST_F(MobyShaded, TheColourCheckComparesTheLitVerticesWithTheGamesOutput)
{
    gf_shaded_model(MODEL, TRI, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
    list({billboard(100, 50, 1000, 0), billboard(120, 50, 1000, 0)});
    gf_write32(OBJ + 68, 0x00030201u);
    gf_write32(OBJ + 0x100 + 68, 0);
    // The objects' class takes the model without a colour table (a KSEG0 entry): both records
    // compute the same colours and the first is taken.
    gf_write32(game_profile().class_table + 12, MODEL | 0x80000000u);
    ASSERT_GT(moby_native_route(gf_cpu()), 0);
    const MobyGameOps &o = moby_game_ops();
    for (int32_t k = 0; k < 3; k++) {
        const uint32_t lit = moby_native_shaded_vertex_colour(gf_cpu(), 0, k);
        gf_write32(o.shaded_list_end + 4u * (uint32_t)k, k == 2 ? lit ^ 0x000003u : lit);
    }
    moby_native_diag_reset_for_test();
    tindrel_frame = 700;
    const std::string err = test_capture_stderr([] { moby_native_diag_shaded(gf_cpu(), 0, 0); });
    EXPECT_NE(err.find("[shaded-pcol vbl=700] rec=0 cls=0x3 vcount=3 euler{Y=6 X=4 Z=2} R->RT exact=2/3 "
                       "meanChErr=0.33 nohl=0 | census{Yonly=1 Xrot=1 Zrot=1 of 2}\n"),
              std::string::npos)
        << err;
}

// The colour check runs the shaded pass again after the regular pass, also when the native
// renderer does not own the display: its walk lines name the shaded pass, not the last one.
TEST_F(MobyShaded, TheColourCheckNamesTheShadedPass)
{
    gf_shaded_model(MODEL, TRI, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
    list({billboard(100, 50, 1000, 0)});
    moby_native_set_pass_name("REG");
    moby_native_diag_reset_for_test();
    tindrel_frame = 702;
    const std::string err = test_capture_stderr([] { moby_native_diag_shaded(gf_cpu(), 0, 0); });
    EXPECT_NE(err.find("[moby-walk SHD vbl=702]"), std::string::npos) << err;
    EXPECT_EQ(err.find("[moby-walk REG"), std::string::npos) << err;
    EXPECT_STREQ(moby_native_pass_name(), "SHD");
    moby_native_set_pass_name("");
}

TEST_F(MobyShaded, VertexTableFillingInsideAnObject)
{
    // 33 objects of 255 vertices: the 33rd stores 32 of them, and its face over 100..102 reads
    // nothing past the table.
    std::vector<GfShadedVertex> v(255, GfShadedVertex{0, 0, 0});
    v[1] = {0, 10, 0};
    v[2] = {0, 0, 10};
    v[101] = {0, 10, 0};
    v[102] = {0, 0, 10};
    gf_shaded_model(MODEL, v, {0x111111, 0x222222, 0x333333},
                 {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0), gf_shaded_face_u(100, 101, 102, 102), gf_shaded_face_v(0, 4, 8, 0)});
    std::vector<GfLevelObject> objects(33, billboard(100, 50, 1000, 0));
    list(objects);
    EXPECT_EQ(moby_native_route(gf_cpu()), 32 * 2 + 1);
    int32_t count = 0;
    const ShadedMobyRecord *r = moby_native_shaded_records(&count);
    ASSERT_EQ(count, 33);
    EXPECT_EQ(r[32].vertex_count, 32);
}

TEST_F(MobyShaded, DebugLinesAndTheUntaggedBillboardCount)
{
    gf_shaded_model(MODEL, TRI, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
    GfLevelObject solid{};
    solid.pos[0] = 40;
    solid.pos[1] = -8;
    solid.pos[2] = 4;
    solid.range = 1;
    struct Case {
        const char *name, *sw, *value;
        uint32_t frame;
        bool bill;
        const char *want; // nullptr: no line
    } cases[] = {
        {"faces of the class", "TINDREL_SHADED_FACEDBG", "3", 1, true,
         "] moby=80120000 cls=003 face=0 idx=0,1,2,2 p0=(100.00,50.00)"},
        {"a triangle: second area 0, integer area 10 x 6", "TINDREL_SHADED_FACEDBG", "3", 0, true,
         " TRI ncl1=65.536 ncl2=0.000 int1=60 emit=1\n"},
        {"faces in frames F and F+1", "TINDREL_SHADED_FACEDBG", "3,0x10", 17, true, "[shface vbl=17]"},
        {"not after F+1", "TINDREL_SHADED_FACEDBG", "3,16", 18, true, nullptr},
        {"not before F", "TINDREL_SHADED_FACEDBG", "3,16", 15, true, nullptr},
        {"another class", "TINDREL_SHADED_FACEDBG", "4", 0, true, nullptr},
        {"a billboard's position", "TINDREL_SHADED_POSTRACE", "10", 15, true,
         "[bb-pos vbl=15] moby=80120000 key=80120000 cls=003 bf=(100.00,50.00,1000.00) raw=(100,50,1000)\n"},
        {"a 3D object's position", "TINDREL_SHADED_POSTRACE", "10", 10, false,
         "[gem-pos vbl=10] moby=80120000 hit=0 fp=(40.00,-8.00,4.00) raw=(40,-8,4)\n"},
        {"six frames only", "TINDREL_SHADED_POSTRACE", "10", 16, false, nullptr},
        {"a 3D object without an interpolated position", "TINDREL_SHADED_INTERP_MISS", "1", 3, false,
         "[shaded-interp-MISS vbl=3] moby=80120000 cls=003 pos=(40,-8,4)\n"},
        {"a billboard is no miss", "TINDREL_SHADED_INTERP_MISS", "1", 3, true, nullptr},
        {"the miss switch off", "TINDREL_SHADED_INTERP_MISS", "0", 3, false, nullptr},
    };
    const char *all[] = {"TINDREL_SHADED_FACEDBG", "TINDREL_SHADED_POSTRACE", "TINDREL_SHADED_INTERP_MISS"};
    for (const Case &c : cases) {
        for (const char *n : all)
            unsetenv(n);
        setenv(c.sw, c.value, 1);
        env_switches_reread();
        moby_native_shaded_reset_for_test();
        tindrel_frame = c.frame;
        list({c.bill ? billboard(100, 50, 1000, 10) : solid});
        const std::string out = test_capture_stderr([] { moby_native_route(gf_cpu()); });
        if (c.want)
            EXPECT_NE(out.find(c.want), std::string::npos) << c.name << "\n" << out;
        else
            EXPECT_EQ(out, "") << c.name;
    }
    for (const char *n : all)
        unsetenv(n);
    env_switches_reread();
    tindrel_frame = 0;

    // An untagged billboard: in no HUD range and near-OT clear; counted only with the census on.
    struct Count {
        uint8_t top;
        bool hud;
        int on;
        uint32_t want;
    } counts[] = {{0, false, 1, 1}, {10, false, 1, 0}, {0, true, 1, 0}, {0, false, 0, 0}};
    for (const Count &c : counts) {
        fov_census.bb_untagged.store(0);
        fov_census_on.store(c.on);
        guest_hud_object_range_set(c.hud ? OBJ : 0, c.hud ? OBJ + 0x100 : 0);
        list({billboard(100, 50, 1000, c.top)});
        moby_native_route(gf_cpu());
        EXPECT_EQ(fov_census.bb_untagged.load(), c.want) << (int)c.top << " " << c.hud << " " << c.on;
    }
    fov_census_on.store(0);
    fov_census.bb_untagged.store(0);
}

TEST_F(MobyShaded, BillboardsBetweenTicksFollowTheirTrackedPair)
{
    // Tracked from (100, 50, 1000) at T0 to (120, 60, 1200) at T1, the guest holding the second.
    // Between ticks the billboard is drawn one tick behind: w = (now - T1) / (T1 - T0).
    const int64_t P = CANON_DEFAULT_TICK_PERIOD_NS, T0 = 1000000000;
    gf_shaded_model(MODEL, TRI, {0x112233, 0x445566, 0x778899}, {gf_shaded_face_u(0, 1, 2, 2), gf_shaded_face_v(0, 4, 8, 0)});
    struct Case {
        const char *name;
        int32_t prev[3];
        uint16_t prev_cls;
        int64_t span, now; // T1 - T0, and the present's time after T1
        bool interpolating;
        float x, y, depth;
    } cases[] = {
        {"half a tick after T1", {100, 50, 1000}, 3, P, P / 2, true, 110, 55, 1100},
        {"at T1: the previous tick", {100, 50, 1000}, 3, P, 0, true, 100, 50, 1000},
        {"before T1: clamped to the previous tick", {100, 50, 1000}, 3, P, -P, true, 100, 50, 1000},
        {"a tick or more after T1: the current tick", {100, 50, 1000}, 3, P, 3 * P, true, 120, 60, 1200},
        {"not between ticks: the guest position", {100, 50, 1000}, 3, P, P / 2, false, 120, 60, 1200},
        {"another class before", {100, 50, 1000}, 4, P, P / 2, true, 120, 60, 1200},
        {"a planar step of 64", {56, 60, 1000}, 3, P, P / 2, true, 88, 60, 1100},
        {"a planar step over 64", {56, 59, 1000}, 3, P, P / 2, true, 120, 60, 1200},
        {"a stale pair", {100, 50, 1000}, 3, 2 * P, P, true, 120, 60, 1200},
    };
    for (const Case &c : cases) {
        GfLevelObject prev = billboard(c.prev[0], c.prev[1], c.prev[2], 0);
        prev.cls = c.prev_cls;
        GfLevelObject cur = billboard(120, 60, 1200, 0);
        cur.cls = 3;
        gf_level_object(OBJ, prev);
        const std::vector<uint8_t> before = gf_object_bytes(OBJ);
        gf_level_object(OBJ, cur);
        const int64_t t1 = T0 + c.span;
        gf_track_pairs({{moby_native_object_key(OBJ), before, gf_object_bytes(OBJ)}}, T0, t1);
        list({cur});
        interp_set_fixed_now(t1 + c.now);
        moby_native_set_alpha(c.interpolating ? 1.0f : 0.0f);
        ASSERT_EQ(moby_native_route(gf_cpu()), 1) << c.name;
        const MobyFeedVertex &v = moby_native_main_sink()->tris[0].v[0];
        EXPECT_FLOAT_EQ(v.sx, c.x) << c.name;
        EXPECT_FLOAT_EQ(v.sy, c.y) << c.name;
        EXPECT_FLOAT_EQ(v.depth, c.depth) << c.name;
    }
    moby_native_set_alpha(0);
    interp_set_fixed_now(0);
    interp_obj_reset_for_tests();
}

} // namespace
