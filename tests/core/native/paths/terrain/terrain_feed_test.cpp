// The terrain feed on hand-made triangle lists and injected portal planes: the list one to one
// without portals, the path tag, the fill category and dilation, the sort key's near band, the
// rim cull and its colours, the transparency cover, the broadphase check and the scene depth;
// the kept feed of an unchanged list against a fresh one, and each input that makes it fresh.
#include "core/host/base/env_switches.h"
#include "core/native/game_lookups.h"
#include "core/native/native_ui_services.h"
#include "core/native/native_mod_services.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_feed.h"
#include "core/native/paths/terrain/terrain_tunables.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks how the feed turns built terrain triangles into scene triangles, and when it may repeat
// its last result. feed() hands over a list, opens a new frame, runs the feed and reads the scene
// back; portal planes must be given before it. The first fixture looks at single rules on small
// lists. TerrainFeedKept feeds one mixed list repeatedly and tells a replay from a new feed by a
// replay counter and the serial of the scene's kept run. Switches, service tables and g_native are
// global, so the fixtures restore them.
const char *const SWITCHES[] = {
    "TINDREL_TERRAIN_FILL_DILATE", "TINDREL_TERRAIN_NEARBAND_CONTEST",
    "TINDREL_PORTAL_RIM_CULL",     "TINDREL_PORTAL_RIM_SHOW",
    "TINDREL_PORTAL_RIM_BROAD",    "TINDREL_TERRAIN_TIERONLY",
    "TINDREL_PORTAL_GUARD",        "TINDREL_TERRAIN_NOTEX",
    "TINDREL_TERRAIN_TIERCOLOR",   "TINDREL_TERRAIN_OT_BIAS",
    "TINDREL_TERRAIN_FLAT",        "TINDREL_TERRAIN_PXPROBE",
};
const int32_t UNTEXTURED_SLOT = 21;
const double H = 256, CX = 256, CY = 120;
const double PLANE_DEPTH = 1000; // world units

int32_t untextured_instance(void)
{
    return UNTEXTURED_SLOT;
}

// A triangle at screen (x, y) pairs, every vertex at view depth w (world units).
TerrainTri tri(float x0, float y0, float x1, float y1, float x2, float y2, double w)
{
    TerrainTri t;
    memset(&t, 0, sizeof t);
    const float xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int k = 0; k < 3; k++) {
        t.x[k] = xs[k];
        t.y[k] = ys[k];
        // The list keeps depth in units of 16: w = 1000 is stored as 62.5.
        t.z[k] = w / 16.0;
        t.rgb[k] = 0x00102030u + (uint32_t)k;
        t.u[k] = 4.0f * (float)k;
        t.v[k] = 2.0f + (float)k;
    }
    t.tile = 0xFFFF;
    t.depth = 16;
    return t;
}

// A square opening at depth 1000 over screen x 200..312, y 60..180.
PortalPlane opening(void)
{
    PortalPlane p;
    memset(&p, 0, sizeof p);
    p.portal = 0x80123450u;
    p.a = p.b = 0;
    // With a and b zero, 1/w is c everywhere: the plane faces the viewer at depth 1000.
    p.c = 1.0 / PLANE_DEPTH;
    const float sx[4] = {200, 312, 312, 200}, sy[4] = {60, 60, 180, 180};
    p.min_x = 200;
    p.max_x = 312;
    p.min_y = 60;
    p.max_y = 180;
    p.n = p.point_count = 4;
    for (int k = 0; k < 4; k++) {
        p.x[k] = sx[k];
        p.y[k] = sy[k];
        // The screen corner taken back to view space: x 200 gives 1000 x (200 - 256) / 256 =
        // -218.75.
        p.cx[k] = PLANE_DEPTH * (sx[k] - CX) / H;
        p.cy[k] = PLANE_DEPTH * (sy[k] - CY) / H;
        p.cz[k] = PLANE_DEPTH;
    }
    return p;
}

class TerrainFeed : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        terrain_native_feed_reset_for_tests();
        terrain_native_tunables_reset_for_tests();
        // The serial grows from test to test, so a feed kept from an earlier test can't pass for
        // one of this test's.
        terrain_native_set_build_serial(0x5000 + next_frame_);
        const TerrainProjection proj = {H, CX, CY, 1.0};
        terrain_native_set_projection(&proj);
        NativeModServices mods = {};
        mods.material_terrain_untextured_instance = untextured_instance;
        native_mod_services_set_ops(&mods);
        terrain_native_feed_set_planes_for_tests(nullptr, 0);
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        native_mod_services_set_ops(nullptr);
        terrain_native_feed_set_tris_for_tests(nullptr, 0);
        terrain_native_feed_reset_for_tests();
        g_native.active = 0;
        // Tests put addresses here that are no real pipeline or buffer, so they must not outlive
        // the test.
        g_native.pipe_terrain_key = nullptr;
        g_native.key_vb = nullptr;
    }
    // Resets the feed besides rereading the switches; tests that use portal planes give them again
    // after it.
    static void setenv_now(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
        terrain_native_feed_reset_for_tests();
    }
    std::vector<SceneTri> feed(const std::vector<TerrainTri> &list)
    {
        // The feed gets a pointer, so the list is copied into the fixture, where it lives on for
        // later feeds.
        list_ = list;
        terrain_native_feed_set_tris_for_tests(list_.data(), (uint32_t)list_.size());
        tindrel_frame = next_frame_++;
        // A new frame starts a new scene, so the result holds this feed's triangles alone.
        native_scene_begin_frame((int32_t)tindrel_frame);
        terrain_native_conform_feed(gf_cpu());
        return gf_scene_tris();
    }
    void with_opening(void)
    {
        const PortalPlane p = opening();
        terrain_native_feed_set_planes_for_tests(&p, 1);
    }
    std::vector<TerrainTri> list_;
    static inline uint32_t next_frame_ = 9000;
};

TEST_F(TerrainFeed, WithoutPortalsTheSceneIsTheListOneToOne)
{
    std::vector<TerrainTri> list;
    for (int i = 0; i < 3; i++) {
        TerrainTri t = tri(10.0f * i, 5, 10.0f * i + 8, 5, 10.0f * i, 15, 500 + 100 * i);
        t.textured = i != 1;
        t.sector = (uint16_t)i;
        list.push_back(t);
    }
    const std::vector<SceneTri> out = feed(list);
    ASSERT_EQ(out.size(), list.size());
    for (size_t i = 0; i < out.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].category, SCENE_CAT_WORLD);
        EXPECT_EQ(out[i].textured, (int32_t)list[i].textured);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(out[i].v[k].x, list[i].x[k]);
            EXPECT_EQ(out[i].v[k].y, list[i].y[k]);
            EXPECT_EQ(out[i].v[k].u, list[i].u[k]);
            EXPECT_EQ(out[i].v[k].v, list[i].v[k]);
            EXPECT_EQ(out[i].v[k].rgba, list[i].rgb[k] | 0xff000000u);
        }
    }
}

TEST_F(TerrainFeed, TheTagOfAnUntexturedHpTriangle)
{
    TerrainTri t = tri(10, 10, 20, 10, 10, 20, 500);
    t.sector = 5;
    const std::vector<SceneTri> out = feed({t});
    ASSERT_EQ(out.size(), 1u);
    // Slot 21 at bit 16 adds 0x150000 and the sector sits at the bottom, so the whole tag is
    // 0x22150005.
    EXPECT_EQ(out[0].tag, 0x22000005u | (uint32_t)UNTEXTURED_SLOT << 16);
}

TEST_F(TerrainFeed, AFillPassTriangleIsWorldFillAndDilates)
{
    TerrainTri t = tri(10.7f, 20.2f, 0, 0, 0, 20, 500);
    t.pass2 = 1;
    t.lp_flag = 1;
    std::vector<SceneTri> out = feed({t});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].category, SCENE_CAT_WORLDFILL);
    EXPECT_EQ(out[0].v[0].x, 10.7f) << "no dilation by default";

    setenv_now("TINDREL_TERRAIN_FILL_DILATE", "1");
    out = feed({t});
    ASSERT_EQ(out.size(), 1u);
    // The corner at 10.7, 20.2 moves to the whole pixels 11 and 21, right and down, away from the
    // other two corners.
    EXPECT_EQ(out[0].v[0].x, 11.0f);
    EXPECT_EQ(out[0].v[0].y, 21.0f);
}

TEST_F(TerrainFeed, TheNearBandContestGivesOpaqueHqTrianglesANegativeKey)
{
    g_native.active = 1;
    // Neither address is a real pipeline or buffer. It matters here that the pointers are set, so
    // nothing on this path may use what they point to.
    g_native.pipe_terrain_key = reinterpret_cast<rhi_pipeline *>(&g_native);
    g_native.key_vb = reinterpret_cast<rhi_buffer *>(&g_native);
    TerrainTri hq = tri(10, 10, 20, 10, 10, 20, 800);
    hq.hq = 1;
    TerrainTri plain = tri(10, 10, 20, 10, 10, 20, 800);
    plain.depth_offset = 2;
    std::vector<SceneTri> out = feed({hq, plain});
    ASSERT_EQ(out.size(), 2u);
    // The HQ triangle's key is -(depth + 0.5). The plain one gets depth_offset x 128 + depth + 0.5
    // = 256 + 800.5 = 1056.5.
    EXPECT_FLOAT_EQ(out[0].koff, -800.5f);
    EXPECT_FLOAT_EQ(out[1].koff, 2 * 128 + 800.5f);

    setenv_now("TINDREL_TERRAIN_NEARBAND_CONTEST", "0");
    out = feed({hq});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].koff, 0.0f);
}

TEST_F(TerrainFeed, ATriangleFlatInTheOpeningIsCulledOrShownRed)
{
    with_opening();
    // Needed because the broadphase rejects this triangle's sector, as the broadphase check
    // further down reports for the same triangle.
    setenv_now("TINDREL_PORTAL_RIM_BROAD", "0"); // classify every triangle
    with_opening();
    // Inside the opening on screen and 64 units behind its plane, near enough to count as the
    // portal's rim.
    const TerrainTri flat = tri(240, 100, 270, 100, 240, 130, PLANE_DEPTH + 64);
    const TerrainTri far_off = tri(10, 10, 20, 10, 10, 20, 500);
    std::vector<SceneTri> out = feed({flat, far_off});
    ASSERT_EQ(out.size(), 1u) << "the rim triangle is the portal's";
    EXPECT_EQ(out[0].v[0].x, 10.0f);

    setenv_now("TINDREL_PORTAL_RIM_CULL", "0");
    // With CULL at 0 the rim triangle stays in the scene, so SHOW has something to paint.
    setenv("TINDREL_PORTAL_RIM_SHOW", "1", 1);
    env_switches_reread();
    with_opening();
    out = feed({flat});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].textured, 0);
    for (const SceneVertex &v : out[0].v)
        EXPECT_EQ(v.rgba, 0xff0000ffu) << "red: accepted";
}

TEST_F(TerrainFeed, SemiTransparentTerrainBehindTheOpeningIsCovered)
{
    with_opening();
    // Twice the plane's depth, hence behind the opening. The opaque twin differs in blend alone,
    // so the drop can't come from its place.
    TerrainTri semi = tri(240, 100, 270, 100, 240, 130, 2 * PLANE_DEPTH);
    semi.blend = 1;
    TerrainTri opaque = semi;
    opaque.blend = 0;
    const std::vector<SceneTri> out = feed({semi, opaque});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].blend, 0);
}

TEST_F(TerrainFeed, TheBroadphaseCheckReportsARimFaceItRejected)
{
    setenv_now("TINDREL_PORTAL_RIM_BROAD", "2");
    with_opening();
    TerrainTri flat = tri(240, 100, 270, 100, 240, 130, PLANE_DEPTH + 64);
    flat.sector = 3;
    flat.face = 9;
    std::vector<SceneTri> out;
    const std::string err = test_capture_stderr([&] { out = feed({flat}); });
    // With the value 2 the face is still culled, and the disagreement with the broadphase is
    // reported besides.
    EXPECT_TRUE(out.empty());
    // feed() has moved tindrel_frame to the frame it fed, so reading it afterwards gives the
    // number in the message.
    EXPECT_NE(err.find("[rim-broad] VIOLATION f=" + std::to_string(tindrel_frame) +
                       " sec=3 face=9 (rim face in a sector the broadphase rejected)\n"),
              std::string::npos)
        << err;
}

TEST_F(TerrainFeed, SceneDepthIsWOverWPlus4096)
{
    TerrainTri t = tri(10, 10, 20, 10, 10, 20, 0);
    t.z[0] = 1000.0 / 16;
    t.z[1] = 1.0 / 16;
    // Half a unit lies below the least depth of 1, so this vertex gets the same scene depth as w =
    // 1, which is 1/4097.
    t.z[2] = 0.5 / 16;
    const std::vector<SceneTri> out = feed({t});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].v[0].z, (float)(1000.0 / 5096.0));
    EXPECT_EQ(out[0].v[1].z, (float)(1.0 / 4097.0));
    EXPECT_EQ(out[0].v[2].z, 0.00024408103f);
    EXPECT_EQ(out[0].v[0].w, 1000.0f);
}

TEST_F(TerrainFeed, TheTierFilter)
{
    TerrainTri lp = tri(10, 10, 20, 10, 10, 20, 500);
    lp.lp_flag = 1;
    const TerrainTri hp = tri(30, 10, 40, 10, 30, 20, 500);
    const struct {
        const char *value;
        size_t fed;
        float first_x;
    } cases[] = {{"1", 1, 10}, {"2", 1, 30}, {"3", 2, 10}};
    // The value works as two bits, 1 for LP and 2 for HP; 3 feeds both in list order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        setenv_now("TINDREL_TERRAIN_TIERONLY", c.value);
        const std::vector<SceneTri> out = feed({lp, hp});
        ASSERT_EQ(out.size(), c.fed);
        EXPECT_EQ(out[0].v[0].x, c.first_x);
    }
}

// The kept feed's world: portals drawn recently or not, a plane margin, and tile material slots
// that a material's callback may move from one frame to the next.
bool g_recent;
// The callbacks below are plain functions without a context argument, so a test steers them
// through these globals.
float g_margin = 128;
int32_t g_slot_base = 40;
int g_picker;
bool recent(void)
{
    return g_recent;
}
float margin(void)
{
    return g_margin;
}
int32_t tile_instance(int32_t tile)
{
    return g_slot_base + tile;
}
int picker_on(void)
{
    return g_picker;
}

// Compares raw memory, which is stricter than comparing fields: a float that differs in its last
// bit, or in the sign of a zero, counts as a difference.
bool same_bytes(const std::vector<SceneTri> &a, const std::vector<SceneTri> &b)
{
    return a.size() == b.size() && !memcmp(a.data(), b.data(), a.size() * sizeof(SceneTri));
}

class TerrainFeedKept : public TerrainFeed {
  protected:
    void SetUp() override
    {
        TerrainFeed::SetUp();
        g_recent = true;
        g_margin = 128;
        g_slot_base = 40;
        g_picker = 0;
        NativeModServices mods = {};
        mods.material_terrain_untextured_instance = untextured_instance;
        mods.material_terrain_instance = tile_instance;
        native_mod_services_set_ops(&mods);
        NativeUiServices ui = {};
        ui.fillpick_enabled = picker_on;
        native_ui_services_set_ops(&ui);
        terrain_game_ops_set_portal(recent, nullptr);
        terrain_game_ops_set_plane_margin(margin);
        // With these set the feed has its sort keys and occlusion grid; clearing key_vb is one of
        // the changed inputs tested below.
        g_native.active = 1;
        g_native.pipe_terrain_key = reinterpret_cast<rhi_pipeline *>(&g_native);
        g_native.key_vb = reinterpret_cast<rhi_buffer *>(&g_native);
        setenv_now("TINDREL_PORTAL_GUARD", "1");
        // Textured tiles (one twice), untextured, a fill-pass triangle, an opaque HQ one, a
        // near-queue one the guard draws again, and one in a portal opening.
        for (int i = 0; i < 8; i++) {
            // Sector, face, flags, offset and depth key differ from one triangle to the next, so a
            // replay that mixed up two of them would show.
            TerrainTri t = tri(30.0f * i, 10, 30.0f * i + 20, 10, 30.0f * i, 30, 400 + 50 * i);
            t.sector = (uint16_t)(10 + i);
            t.face = (uint16_t)i;
            t.textured = i < 4;
            t.tile = i < 4 ? (uint16_t)(i == 3 ? 1 : 2 + i) : 0xFFFF;
            t.flags = 0x100u + (uint32_t)i;
            t.depth_offset = (uint16_t)i;
            t.depth_key = 100.0f * (float)i;
            list_.push_back(t);
        }
        list_[4].pass2 = list_[4].lp_flag = 1;
        list_[5].hq = 1;
        list_[6].near_queue = 1;
        list_[6].pass2 = 1; // sort key 0, so the guard draws it again
        // Lies in the opening's screen area and 64 behind its plane, so handing over the plane
        // changes what becomes of it.
        list_.push_back(tri(240, 100, 270, 100, 240, 130, PLANE_DEPTH + 64));
    }
    void TearDown() override
    {
        terrain_game_ops_set_portal(nullptr, nullptr);
        terrain_game_ops_set_plane_margin(nullptr);
        native_ui_services_set_ops(nullptr);
        TerrainFeed::TearDown();
    }
    // The same list fed again in a new scene of the next frame.
    std::vector<SceneTri> again(void)
    {
        // No list is handed over here, so to the feed the input is the same and it may replay.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        terrain_native_conform_feed(gf_cpu());
        return gf_scene_tris();
    }
    // A feed from scratch: the list handed over anew.
    std::vector<SceneTri> fresh(void)
    {
        const std::vector<TerrainTri> list = list_;
        return feed(list);
    }
    // The serial of the scene's kept run, which must cover the whole scene (0: none).
    static uint32_t run_serial(void)
    {
        SceneKeptRun run;
        if (!native_scene_kept_run(&run)) return 0;
        EXPECT_EQ(run.first, 0);
        EXPECT_EQ(run.count, (int32_t)gf_scene_tris().size());
        return run.serial;
    }
};

TEST_F(TerrainFeedKept, AnUnchangedListFeedsTheSameBytesAgain)
{
    const std::vector<SceneTri> first = fresh();
    ASSERT_EQ(first.size(), list_.size() + 1) << "every triangle and the guard's copy";
    // The guard's copy follows its source at index 6, which moves the last two list entries up by
    // one.
    EXPECT_EQ(first[7].category, SCENE_CAT_PORTALGUARD);
    EXPECT_EQ(first[0].tag >> 16 & 0x1FF, 42u) << "tile 2's slot";
    const uint32_t replays = terrain_native_feed_replays_for_tests();
    const uint32_t serial = run_serial();
    EXPECT_NE(serial, 0u) << "the fed triangles are the scene's kept run";
    const std::vector<SceneTri> kept = again();
    // The counter shows which way the feed went; the bytes show that it made no difference to the
    // scene.
    EXPECT_EQ(terrain_native_feed_replays_for_tests(), replays + 1);
    EXPECT_TRUE(same_bytes(kept, first));
    EXPECT_EQ(run_serial(), serial) << "the replay repeats the run";

    // The slots are this frame's: a callback that moves them moves the kept triangles' tags.
    g_slot_base = 60;
    const std::vector<SceneTri> moved = again();
    EXPECT_EQ(terrain_native_feed_replays_for_tests(), replays + 2);
    EXPECT_EQ(moved[0].tag >> 16 & 0x1FF, 62u);
    g_slot_base = 40;
    EXPECT_TRUE(same_bytes(again(), first)) << "and back";
    g_slot_base = 60;
    // A fresh feed under the same base must match the replay in every byte, not just in the slot
    // checked above.
    EXPECT_TRUE(same_bytes(moved, fresh()));
}

TEST_F(TerrainFeedKept, EachChangedInputFeedsAfresh)
{
    PortalPlane moved_plane = opening();
    // Just the plane equation changes, to depth 1040; the corner points stay.
    moved_plane.c = 1.0 / (PLANE_DEPTH + 40);
    const PortalPlane plane = opening();
    const struct {
        const char *input;
        std::function<void()> change;
    } cases[] = {
        {"the build", [] { terrain_native_set_build_serial(terrain_native_build_serial() + 1); }},
        {"NOTEX", [] { setenv("TINDREL_TERRAIN_NOTEX", "1", 1); }},
        {"TIERCOLOR", [] { setenv("TINDREL_TERRAIN_TIERCOLOR", "1", 1); }},
        {"TIERONLY", [] { setenv("TINDREL_TERRAIN_TIERONLY", "2", 1); }},
        {"OT_BIAS", [] { setenv("TINDREL_TERRAIN_OT_BIAS", "0", 1); }},
        {"FLAT", [] { setenv("TINDREL_TERRAIN_FLAT", "1", 1); }},
        {"portal planes appear", [&] { terrain_native_feed_set_planes_for_tests(&plane, 1); }},
        {"a portal plane moves",
         [&] {
             // The first plane is fed and kept before the second replaces it, so the case tests a
             // move and not a first appearance.
             terrain_native_feed_set_planes_for_tests(&plane, 1);
             again();
             terrain_native_feed_set_planes_for_tests(&moved_plane, 1);
         }},
        {"the plane margin", [] { g_margin = 64; }},
        {"portals drawn recently", [] { g_recent = false; }},
        {"the occlusion grid", [] { g_native.key_vb = nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        fresh();
        // Brings the feed to where it replays, so a fresh feed after the change must come from
        // that change.
        ASSERT_EQ(again().size(), list_.size() + 1);
        c.change();
        env_switches_reread();
        const uint32_t replays = terrain_native_feed_replays_for_tests();
        const uint32_t serial = run_serial();
        const std::vector<SceneTri> changed = again();
        EXPECT_EQ(terrain_native_feed_replays_for_tests(), replays) << "fed afresh";
        const uint32_t changed_serial = run_serial();
        EXPECT_NE(changed_serial, serial) << "a new run";
        // The changed feed must equal one made from scratch under the same input, so no stale part
        // survives in it.
        EXPECT_TRUE(same_bytes(changed, fresh()));
        const uint32_t fresh_serial = run_serial();
        EXPECT_TRUE(same_bytes(again(), changed)) << "and kept from then on";
        // fresh() opened a run of its own, so the replay must carry that later serial and not the
        // changed feed's.
        EXPECT_EQ(run_serial(), fresh_serial);
        // Of the three feeds since the count was read, the last alone was a replay.
        EXPECT_EQ(terrain_native_feed_replays_for_tests(), replays + 1);
        // The guard stays on, as SetUp left it and the size check counts its copy. The other
        // inputs go back for the next case.
        for (const char *s : SWITCHES)
            if (strcmp(s, "TINDREL_PORTAL_GUARD") != 0) unsetenv(s);
        env_switches_reread();
        terrain_native_feed_set_planes_for_tests(nullptr, 0);
        g_margin = 128;
        g_recent = true;
        g_native.key_vb = reinterpret_cast<rhi_buffer *>(&g_native);
    }
}

TEST_F(TerrainFeedKept, ThePickerAndPassDiagnosticsFeedEveryCall)
{
    const struct {
        const char *input;
        std::function<void()> on;
    } cases[] = {
        {"the fill picker", [] { g_picker = 1; }},
        {"a pixel probe", [] { setenv_now("TINDREL_TERRAIN_PXPROBE", "5000,5000"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        c.on();
        const uint32_t replays = terrain_native_feed_replays_for_tests();
        const std::vector<SceneTri> first = fresh();
        // The output stays the same from call to call, yet each call does the full work and leaves
        // no run to replay.
        EXPECT_TRUE(same_bytes(again(), first));
        EXPECT_TRUE(same_bytes(again(), first));
        EXPECT_EQ(terrain_native_feed_replays_for_tests(), replays);
        EXPECT_EQ(run_serial(), 0u) << "no kept run";
        g_picker = 0;
        unsetenv("TINDREL_TERRAIN_PXPROBE");
        setenv_now("TINDREL_PORTAL_GUARD", "1");
    }
}

} // namespace
