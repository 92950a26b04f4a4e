// The dormant effect paths on a real guest image: inert with this game's profile, and with a test
// profile that enables them, the packets of fake routines paired with the object tables'
// predictions when their counts agree, and the in-between legs on tracked records.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_objects.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/effects/path_dormant.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/feature_modules_internal.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_dormant.h"
#include "tests/support/test_env.h"
#include "recomp/src/psx_cpu.h"
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

namespace {

// Drives the glow, glint, zap, tracer and particle modules with fake guest routines and checks the
// triangles they feed the scene. Each fixture's enable function installs a profile, writes records
// into guest memory, starts its module and, apart from glow and tracers, picks the packets through
// g_draw. dispatch() then plays the guest call, in which packets are paired with predictions made
// from the records. The in-between tests go on from a drawn frame: they latch it, record two
// ticks, begin another frame and ask for the state halfway. TearDown() clears the switches listed
// here, so a test that sets a new one must add it.
const char *const SWITCHES[] = {"TINDREL_GLOW_CENSUS",     "TINDREL_GLINT_CENSUS",
                                "TINDREL_ZAP_CENSUS",      "TINDREL_TRACER_CENSUS",
                                "TINDREL_PARTICLE_CENSUS", "TINDREL_GLINT",
                                "TINDREL_ZAP_TRACE",       "TINDREL_PART_EXTENT_CENSUS",
                                "TINDREL_PART_REBASE_DBG", "TINDREL_GLOW_REBASE_DBG"};

// In the fixed point of these matrices 4096 stands for 1.0.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
// Guest addresses for the two hooked routines and the records, spaced so that the tests' data do
// not overlap; the packet buffer lies higher, from 0x80180000.
const uint32_t HOOK = 0x80030000u, HOOK2 = 0x80030100u, OBJECTS = 0x80130000u, TABLE = 0x80140000u,
               LIST = 0x80150000u;

int g_fans;
void draw_fans(void)
{
    for (int f = 0; f < g_fans; f++) {
        // Bits 5 and 6 of a draw-mode packet hold the rate, and a paired item's blend is the rate
        // plus one.
        const uint32_t mode = 0xE1000000u | 1u << 5; // rate 1: blend 2
        gf_packet(&mode, 1);
        const GfVertex v[3] = {{0, 0, 0, 0, 0x102030u}, {10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}};
        gf_poly(GF_GOURAUD | GF_SEMI, v);
    }
}
// What the fake routines at HOOK and HOOK2 write.
void (*g_draw)(void) = draw_fans;
// Both hooks stay on this one function while g_draw changes, so a test can switch packets without
// registering a routine again.
void glow_routine(CPUState *, uint32_t)
{
    g_draw();
}

class DormantPaths : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        dormant_paths_reset_for_test();
        // Other fixtures point g_draw at their own packets, so the fans are put back before each
        // test.
        g_draw = draw_fans;
        // With this camera x is depth, and y = z = 40000 is straight ahead. A larger y moves a
        // point to the left, by one pixel per unit at depth 1000.
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 40000, 40000}, 0);
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(HOOK, glow_routine);
        gf_fake_function(HOOK2, glow_routine);
        g_native.active = g_native.owns_display = 1;
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    void TearDown() override
    {
        // Comes first so that the tick clock and the record store are back to normal even after a
        // test that stopped at a failed ASSERT.
        untrack();
        g_native.active = g_native.owns_display = 0;
        game_profile_set_for_test(nullptr);
        for (const char *name : SWITCHES)
            unsetenv(name);
        // The switches are read again after the variables are gone, so that the next test does not
        // see this one's values.
        env_switches_reread();
        dormant_paths_reset_for_test();
    }
    // Objects at depths 1000 and 2000 straight ahead, live, depth bias 0.
    void enable(void)
    {
        // Starting from the game's own profile keeps the fields that are not named here valid.
        profile_ = game_profile();
        profile_.glow_hook = HOOK;
        profile_.glow_objects = OBJECTS;
        profile_.glow_object_count = 2;
        profile_.glow_object_stride = 64;
        profile_.glow_pos_offset = 0;
        profile_.glow_state_offset = 12;
        // Range, near, far and margins are wide enough to let both objects through, which leaves
        // the number of fans to decide the pairing.
        profile_.glow_range = 100000;
        profile_.glow_near = 1;
        profile_.glow_far = 60000;
        profile_.glow_margin_x = 100000;
        profile_.glow_margin_y = 100000;
        profile_.glow_front_id = 0xFFFFFFFFu;
        game_profile_set_for_test(&profile_);
        for (int32_t i = 0; i < 2; i++)
            gf_dormant_object(OBJECTS + 64 * (uint32_t)i, 0, {1000 * (i + 1), 40000, 40000}, 12, 1);
        // Init reads the hook address from the current profile, so it comes after
        // game_profile_set_for_test.
        glow_native_init(nullptr);
    }
    // The return value is 1 when a hook of m took the call and 0 when none has this address.
    int dispatch(uint32_t addr, const FeatureModule *m = glow_native_module())
    {
        return feature_hooks_dispatch_list(m, 1, gf_cpu(), addr);
    }
    // Starts an empty scene under a new frame number and rewinds the packet buffer. Tests call it
    // before they build a census switch from tindrel_frame, because the switch must name the frame
    // that is dispatched.
    void next_frame(void)
    {
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
    }
    void set_profile(void) { game_profile_set_for_test(&profile_); }
    // Two ticks of the records at addrs (bytes each): previous changes the first tick's copy.
    void track(const std::vector<uint32_t> &addrs, uint32_t bytes,
               const std::function<void(size_t, uint8_t *)> &previous)
    {
        // About a thirtieth of a second between the two captures, in nanoseconds.
        const int64_t period = 33333333, t1 = 1000000000;
        canon_set_tick_period_ns(period);
        interp_obj_configure(nullptr, 64, 16);
        ASSERT_TRUE(interp_obj_alloc());
        for (int tick = 0; tick < 2; tick++) {
            host_set_tick_capture_ns(t1 + tick * period);
            interp_obj_begin_tick();
            for (size_t i = 0; i < addrs.size(); i++) {
                // Room for 64 bytes: bytes must not be larger, and has to be a multiple of 4
                // because the copy goes word by word.
                uint8_t rec[64] = {};
                for (uint32_t k = 0; k < bytes; k += 4) {
                    const uint32_t w = gf_read32(addrs[i] + k);
                    memcpy(rec + k, &w, 4);
                }
                // The second tick is left as it is in guest memory, so what previous changes is
                // where the record came from. It gets the index into addrs, not the address.
                if (tick == 0) previous(i, rec);
                interp_obj_capture(addrs[i], rec, bytes);
            }
            interp_obj_end_tick();
        }
        tracked_ = true;
    }
    void untrack(void)
    {
        // Makes the call harmless in tests that tracked nothing, as TearDown() calls it for each
        // one.
        if (!tracked_) return;
        host_set_tick_capture_ns(0);
        canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
        interp_obj_reset_for_tests();
        tracked_ = false;
    }
    // Set once both ticks are in, and cleared by untrack().
    bool tracked_ = false;
    GameProfile profile_;
    // Shared by the fixtures derived from this one, so frame numbers keep rising over the whole
    // run.
    static inline uint32_t next_frame_ = 15000;
};

TEST_F(DormantPaths, ThisGamesProfileLeavesEveryMemberInert)
{
    // The range takes in each frame number used here, so a module that did any work would show
    // itself on stderr.
    for (const char *name : SWITCHES)
        setenv(name, "0-100000", 1);
    // This switch takes a level and not a frame range, so the value from the loop is replaced.
    setenv("TINDREL_GLINT", "2", 1);
    env_switches_reread();
    const FeatureModule *modules[] = {glow_native_module(), glint_native_module(),
                                      zap_native_module(), tracers_native_module(),
                                      particles_native_module()};
    for (const FeatureModule *m : modules) {
        SCOPED_TRACE(m->name);
        m->init(nullptr);
        // With the game's profile init leaves the hook at guest address 0, so the call at HOOK
        // matches nothing and dispatch gives 0.
        EXPECT_EQ(m->hooks[0].guest_addr, 0u);
        g_fans = 2;
        const std::string err = test_capture_stderr(
            [&] { EXPECT_EQ(feature_hooks_dispatch_list(m, 1, gf_cpu(), HOOK), 0); });
        EXPECT_TRUE(err.empty()) << err;
        EXPECT_TRUE(gf_scene_tris().empty());
    }
}

TEST_F(DormantPaths, FansPairWithThePredictionsOnlyWhenTheCountsAgree)
{
    enable();
    // z is d / (d + 4096), so slot 15 gives d = 1793 and z = 1793 / 5889. The match is on the
    // whole count: with three fans and two objects no fan gets a depth.
    const struct {
        const char *what;
        int fans;
        std::vector<float> depths;
    } cases[] = {
        // Slots 1000 >> 7 = 7 and 2000 >> 7 = 15: d = 128 slot - 127.
        {"two fans, two objects", 2, {769.0f / 4865.0f, 1793.0f / 5889.0f}},
        {"three fans", 3, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_fans = c.fans;
        // Without a new frame the second case would find the first one's two triangles in the
        // scene as well.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        EXPECT_EQ(dispatch(HOOK), 1);
        const std::vector<SceneTri> tris = gf_scene_tris();
        ASSERT_EQ(tris.size(), c.depths.size());
        for (size_t i = 0; i < tris.size(); i++) {
            EXPECT_EQ(tris[i].tag, DORMANT_GLOW_TAG);
            // The blend comes from the draw-mode packet, so it is 2 for the unpaired fans too.
            EXPECT_EQ(tris[i].blend, 2);
            EXPECT_FLOAT_EQ(tris[i].v[0].z, c.depths[i]);
            EXPECT_EQ(tris[i].v[0].rgba, 0xFF102030u);
        }
    }
}

TEST_F(DormantPaths, TheCensusLineCountsFansAndPredictions)
{
    enable();
    setenv("TINDREL_GLOW_CENSUS", std::to_string(tindrel_frame).c_str(), 1);
    env_switches_reread();
    // Code 32 is a semi-transparent gouraud triangle and E1 the draw mode ahead of it, three of
    // each. The two accepted predictions do not match three fans, hence unpaired=3.
    g_fans = 3;
    const std::string err = test_capture_stderr([&] { dispatch(HOOK); });
    EXPECT_NE(err.find(" codes: 32:3 E1:3 tris=3 fans=3 accepted=2 fed_tris=3 unpaired=3\n"),
              std::string::npos)
        << err;
}

TEST_F(DormantPaths, TheRebaseLegLerpsAnOwnerThatMovedAndSnapsOneThatMovedTooFar)
{
    enable();
    g_fans = 2;
    EXPECT_EQ(dispatch(HOOK), 1);
    // Marks the frame just dispatched as the drawn one; it must come before the next frame begins,
    // as the rebase below starts from it.
    render_path_latch_drawn();
    // Object 0 came from 100 units to the side, object 1 from 5000 units away.
    const int64_t period = 33333333, t1 = 1000000000;
    canon_set_tick_period_ns(period);
    interp_obj_configure(nullptr, 64, 16);
    ASSERT_TRUE(interp_obj_alloc());
    for (int tick = 0; tick < 2; tick++) {
        host_set_tick_capture_ns(t1 + tick * period);
        interp_obj_begin_tick();
        for (uint32_t i = 0; i < 2; i++) {
            uint32_t rec[16] = {};
            for (uint32_t k = 0; k < 16; k++)
                rec[k] = gf_read32(OBJECTS + 64 * i + 4 * k);
            // Object 0 is shifted sideways by 100, object 1 in depth from 2000 to 7000. A change
            // in depth keeps a point on the view axis, so it is counts[1] that tells the snap.
            if (tick == 0) rec[i == 0 ? 1 : 0] += i == 0 ? 100u : 5000u;
            interp_obj_capture(OBJECTS + 64 * i, rec, sizeof rec);
        }
        interp_obj_end_tick();
    }
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    // At 0.5 object 0 is halfway between y = 40100 and y = 40000, which is 50 units to the side.
    glow_native_rebase(gf_cpu(), 1, 0.5f);
    uint32_t counts[2];
    glow_native_rebase_counts(counts);
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(counts[1], 1u);
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 2u);
    // Half of the 100 units back toward y = 40100 at depth 1000: 50 px to the left.
    EXPECT_FLOAT_EQ(tris[0].v[0].x, 0.0f - 50.0f);
    EXPECT_FLOAT_EQ(tris[1].v[0].x, 0.0f) << "snapped: as captured";
    host_set_tick_capture_ns(0);
    canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
    interp_obj_reset_for_tests();
    // The counts outlive the reset of the record store. Both maxima are 50, as one unit is one
    // pixel at depth 1000, and the snapped object adds nothing to them.
    const std::string report = test_capture_stderr(glow_native_rebase_report);
    EXPECT_EQ(report, "[glow-rebase] lerped=1 snapped=1 worldmax=50.000 screenmax=50.000\n");
}

// ---- glint ----

// One star (a draw-mode packet and eight quads about the centre (100, 100)) and one cross.
void draw_glints(void)
{
    const uint32_t mode = 0xE1000000u | 1u << 5;
    gf_packet(&mode, 1);
    for (int k = 0; k < 8; k++) {
        // The third vertex is the same (100, 100) in the eight quads; this shared point is what
        // the census reports as the star's centre.
        const GfVertex v[4] = {{(int16_t)(100 + 2 * k), 90, 0, 0, 0x0000FFu},
                               {(int16_t)(101 + 2 * k), 90, 0, 0, 0},
                               {100, 100, 0, 0, 0},
                               {(int16_t)(102 + 2 * k), 90, 0, 0, 0}};
        gf_poly(GF_GOURAUD | GF_SEMI | GF_QUAD, v);
    }
    // A cross is two lines over the same midpoint: (200, 50) to (220, 50) and (210, 40) to (210,
    // 60).
    const GfVertex a[2] = {{200, 50, 0, 0, 0x00FF00u}, {220, 50, 0, 0, 0}};
    const GfVertex b[2] = {{210, 40, 0, 0, 0x00FF00u}, {210, 60, 0, 0, 0}};
    gf_line(0, a, 2);
    gf_line(0, b, 2);
}

class DormantGlint : public DormantPaths {
  protected:
    // A near object 1000 and a far one 4000 ahead on the halved vector.
    void enable_glint(void)
    {
        profile_ = game_profile();
        profile_.glint_hook = HOOK;
        profile_.glint_objects = OBJECTS;
        profile_.glint_object_count = 2;
        profile_.glint_object_stride = 64;
        profile_.glint_pos_offset = 0;
        profile_.glint_state_offset = 12;
        profile_.glint_range = 100000;
        profile_.glint_near = 1;
        profile_.glint_far = 60000;
        profile_.glint_margin_x = 100000;
        profile_.glint_margin_y = 100000;
        // The split is compared with the halved distance: 2000 / 2 = 1000 is near and belongs to a
        // star, 8000 / 2 = 4000 is far and belongs to a cross.
        profile_.glint_near_split = 2000;
        set_profile();
        gf_dormant_object(OBJECTS, 0, {2000, 40000, 40000}, 12, 1);
        gf_dormant_object(OBJECTS + 64, 0, {8000, 40000, 40000}, 12, 1);
        glint_native_init(nullptr);
        // Replaces the fans that SetUp() chose.
        g_draw = draw_glints;
    }
};

TEST_F(DormantGlint, StarsTakeTheNearPredictionAndCrossesTheFarOne)
{
    enable_glint();
    // The depth uses the full distance and not the halved one: 2000 / (2000 + 4096) and 8000 /
    // (8000 + 4096).
    const float near_depth = 2000.0f / 6096.0f, far_depth = 8000.0f / 12096.0f;
    const struct {
        const char *level;
        // Counted in triangles: eight quads of two make 16, and two lines, each drawn as a band of
        // two, make 4. An empty level draws both kinds, 1 only the stars and 0 neither, while the
        // hook still takes the call.
        size_t stars, crosses;
    } cases[] = {{"", 16, 4}, {"1", 16, 0}, {"0", 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        setenv("TINDREL_GLINT", c.level, 1);
        env_switches_reread();
        next_frame();
        EXPECT_EQ(dispatch(HOOK, glint_native_module()), 1);
        const std::vector<SceneTri> tris = gf_scene_tris();
        ASSERT_EQ(tris.size(), c.stars + c.crosses);
        for (size_t i = 0; i < tris.size(); i++) {
            // The star's triangles are fed before the cross's, so the index tells them apart.
            const bool star = i < c.stars;
            EXPECT_EQ(tris[i].tag, star ? DORMANT_GLINT_STAR_TAG : DORMANT_GLINT_CROSS_TAG);
            EXPECT_FLOAT_EQ(tris[i].v[0].z, star ? near_depth : far_depth);
            EXPECT_EQ(tris[i].blend, star ? 2 : 0);
        }
    }
}

TEST_F(DormantGlint, TheCensusCountsStarsCrossesAndPivots)
{
    enable_glint();
    // Before the switch is set, since the census names this frame by its number.
    next_frame();
    setenv("TINDREL_GLINT_CENSUS", std::to_string(tindrel_frame).c_str(), 1);
    env_switches_reread();
    // The misses add the two axes: 156 + 20 = 176 for the star and 46 + 70 = 116 for the cross,
    // with a mean of 146. The census counts lines under crosses, so a single far prediction goes
    // with crosses=2.
    const std::string err = test_capture_stderr([&] { dispatch(HOOK, glint_native_module()); });
    // Pivots: the star's centre (100, 100) and the cross's midpoint (210, 50) from (256, 120).
    EXPECT_NE(
        err.find(" codes: 3A:8 40:2 E1:1 stars=1 centre_ok=1 rim_max=17 crosses=2 pred_near=1 "
                 "pred_far=1 fed_star_tris=16 fed_cross_tris=4 unpaired=0 pivot:n=2 "
                 "mean=146.00 worst=176.00\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("] centre=(100,100) depth=0.328084 blend=2\n"), std::string::npos) << err;
    // The second line starts at (210, 40) and carries the same far depth, 8000 / 12096 = 0.661376,
    // as its cross.
    EXPECT_NE(err.find("] a=(210,40) depth=0.661376\n"), std::string::npos) << err;
}

TEST_F(DormantGlint, OneFarPredictionTooManyLeavesEveryItemUnpaired)
{
    enable_glint();
    profile_.glint_object_count = 3;
    set_profile();
    // Halved, 9000 is 4500 and so past the split: two far predictions now stand against one cross.
    // The star loses its depth as well, although there is still one near object for it.
    gf_dormant_object(OBJECTS + 128, 0, {9000, 40000, 40000}, 12, 1);
    next_frame();
    EXPECT_EQ(dispatch(HOOK, glint_native_module()), 1);
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 20u);
    for (const SceneTri &t : tris) {
        EXPECT_EQ(t.v[0].z, 0.0f);
        // Here an unpaired star falls back to blend 1, not the 2 that its draw-mode packet would
        // give; the opaque lines stay at 0.
        EXPECT_EQ(t.blend, t.tag == DORMANT_GLINT_STAR_TAG ? 1 : 0) << "unpaired: 1 when semi";
    }
}

TEST_F(DormantGlint, TheRebaseLegTurnsAndMovesTheNearOwnerAndSnapsTheFarOne)
{
    enable_glint();
    next_frame();
    EXPECT_EQ(dispatch(HOOK, glint_native_module()), 1);
    render_path_latch_drawn();
    // The near object came from 200 units up with byte 0 one higher (a turn); the far one jumped.
    track({OBJECTS, OBJECTS + 64}, 64, [](size_t i, uint8_t *rec) {
        // The near object's word 1 is its sideways axis, the far object's word 0 its depth. A far
        // object that was 5000 units further off is beyond what the leg will interpolate.
        uint32_t w;
        memcpy(&w, rec + (i == 0 ? 4 : 0), 4);
        w += i == 0 ? 200u : 5000u;
        memcpy(rec + (i == 0 ? 4 : 0), &w, 4);
        // Byte 12 is 1 in guest memory, so an earlier 2 makes a change of one step, which the leg
        // turns into a rotation.
        if (i == 0) rec[12] = 2;
    });
    // The turn needs the guest's sine table, so it has to be written before the rebase runs.
    gf_sine_table();
    next_frame();
    glint_native_rebase(gf_cpu(), 1, 0.5f);
    uint32_t counts[3];
    glint_native_rebase_counts(counts);
    // These counts are in packets and not in triangles: eight quads and two lines.
    EXPECT_EQ(counts[0], 8u) << "lerped: the star's quads";
    EXPECT_EQ(counts[1], 2u) << "snapped: the cross's lines";
    EXPECT_EQ(counts[2], 8u) << "rotated";
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 20u);
    // Half of 200 units up on the halved vector at depth 1000: the pivot 50 px to the left; the
    // centre keeps its distance from it (to the sine table's rounding).
    const double before = std::hypot(100.0 - 256.0, 100.0 - 120.0);
    // Vertex 2 of the first triangle is the star's centre. It lay hypot(156, 20), about 157.3 px,
    // from the old pivot (256, 120) and must be as far from the new one at (206, 120).
    EXPECT_NEAR(std::hypot(tris[0].v[2].x - 206.0, tris[0].v[2].y - 120.0), before, 0.1);
    // A shift without a turn would put the centre at 100 - 50 = 50.
    EXPECT_NE(tris[0].v[2].x, 50.0f);
    // The sixteen star triangles come first, so index 16 opens the first line's band, half a pixel
    // above y = 50.
    EXPECT_FLOAT_EQ(tris[16].v[0].y, 49.5f) << "snapped: the band as captured";
    const std::string report = test_capture_stderr(glint_native_rebase_report);
    EXPECT_EQ(report, "[glint-rebase] lerped=8 snapped=2 rotated=8\n");
}

// ---- zap ----

void draw_beam(void)
{
    // Four triangles for a beam of two segments, two to each segment.
    for (int k = 0; k < 4; k++) {
        const GfVertex v[3] = {{(int16_t)(10 * k), 0, 0, 0, 0x112233u},
                               {(int16_t)(10 * k + 5), 0, 0, 0, 0},
                               {(int16_t)(10 * k), 5, 0, 0, 0}};
        gf_poly(0, v);
    }
}

class DormantZap : public DormantPaths {
  protected:
    // Object 0 reached (head 1000 ahead, tail 2000), object 1 live far away; a beam of two
    // segments, each entry at depth 300.
    void enable_zap(uint32_t far_state)
    {
        profile_ = game_profile();
        profile_.zap_hook = HOOK;
        profile_.zap_objects = OBJECTS;
        profile_.zap_object_count = 2;
        profile_.zap_object_stride = 64;
        profile_.zap_pos_offset = 0;
        profile_.zap_state_offset = 24;
        // Object 1 stands at 100000, well outside this range, so it can be live without being
        // reached.
        profile_.zap_range = 5000;
        profile_.zap_depth_limit = 1000;
        profile_.zap_beam_table = TABLE;
        set_profile();
        // Six words of position, head then tail, which puts the state at byte 24.
        gf_dormant_object(OBJECTS, 0, {1000, 40000, 40000, 2000, 40000, 40000}, 24, 2);
        gf_dormant_object(OBJECTS + 64, 0, {100000, 40000, 40000, 100000, 40000, 40000}, 24,
                          far_state);
        std::vector<GfBeamEntry> beam;
        // The depth word is 16.16 fixed point: 300u << 16 reads as 300 and gives z = 300 / 4396.
        for (uint32_t e = 0; e < 6; e++)
            beam.push_back({e + 1, 300u << 16});
        gf_beam_table(TABLE, beam);
        zap_native_init(nullptr);
        g_draw = draw_beam;
    }
};

TEST_F(DormantZap, OneReachedObjectPairsTheBeamSegmentsAndTheFrameGathersTheCalls)
{
    // Object 0 is the same in both cases. A state of 200 on the far object is enough to bring the
    // reached count to 0, and with nothing accepted the four triangles stay unpaired at depth 0.
    const struct {
        const char *what;
        uint32_t far_state;
        float depth;
        const char *line;
    } cases[] = {
        {"one reached", 1, 300.0f / 4396.0f,
         " live=2 reached=1 accepted=1 predicted=4 fed_tris=4 unpaired=0\n"},
        {"a state above 128", 200, 0.0f,
         " live=2 reached=0 accepted=0 predicted=0 fed_tris=4 unpaired=4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one test body, so the module's state from the first is dropped before
        // enable_zap() starts it again.
        dormant_paths_reset_for_test();
        enable_zap(c.far_state);
        next_frame();
        setenv("TINDREL_ZAP_CENSUS", std::to_string(tindrel_frame).c_str(), 1);
        env_switches_reread();
        const std::string err =
            test_capture_stderr([&] { EXPECT_EQ(dispatch(HOOK, zap_native_module()), 1); });
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_NE(err.find("] 0 a=(0,0) b=(5,0) c=(0,5) rgb=112233 uv=(0,0) tp=0 depth="),
                  std::string::npos)
            << err;
        std::vector<SceneTri> tris = gf_scene_tris();
        ASSERT_EQ(tris.size(), 4u);
        for (const SceneTri &t : tris) {
            EXPECT_EQ(t.tag, DORMANT_BEAM_TAG);
            EXPECT_FLOAT_EQ(t.v[0].z, c.depth);
        }
        // A second call of the frame draws both calls' items.
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        EXPECT_EQ(dispatch(HOOK, zap_native_module()), 1);
        EXPECT_EQ(gf_scene_tris().size(), 4u + 8u);
    }
    unsetenv("TINDREL_ZAP_CENSUS");
}

TEST_F(DormantZap, TheInBetweenLegMovesTheBeamWithItsOwner)
{
    enable_zap(1);
    next_frame();
    EXPECT_EQ(dispatch(HOOK, zap_native_module()), 1);
    render_path_latch_drawn();
    double head[2], tail[2];
    // The module names the record that owns the beam, here object 0, which is the one that has to
    // be tracked below.
    EXPECT_EQ(zap_native_owner(head, tail), OBJECTS);
    // The owner came from 200 units to the side (head and tail alike).
    track({OBJECTS}, 64, [](size_t, uint8_t *rec) {
        // Words 1 and 4 are the sideways axis of head and tail, so the whole beam is shifted
        // without a turn.
        for (int k : {1, 4}) {
            uint32_t w;
            memcpy(&w, rec + 4 * k, 4);
            w += 200u;
            memcpy(rec + 4 * k, &w, 4);
        }
    });
    // Only the scene moves on to the next number; tindrel_frame stays on the frame that was
    // dispatched.
    native_scene_begin_frame((int32_t)tindrel_frame + 1);
    setenv("TINDREL_ZAP_TRACE", "1", 1);
    env_switches_reread();
    // Halfway, head and tail are 100 units to the side: 256 - 100 = 156 at depth 1000 and 256 - 50
    // = 206 at depth 2000.
    const std::string err = test_capture_stderr([&] { zap_native_inter(gf_cpu(), 1, 0.5f); });
    // 100 units at depth 1000 move the head 100 px, at depth 2000 the tail 50 px.
    EXPECT_NE(err.find(" leg=inter alpha=0.500] live=2 rec=80130000 head=(156.00,120.00) "
                       "tail=(206.00,120.00)\n"),
              std::string::npos)
        << err;
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    // The beam's vertices lie left of the head: they move with it.
    EXPECT_FLOAT_EQ(tris[0].v[0].x, -100.0f);
    // In this leg the depth comes from the owner's head, 1000 / (1000 + 4096), and no longer from
    // the beam table's 300.
    EXPECT_FLOAT_EQ(tris[0].v[0].z, 1000.0f / 5096.0f);
}

// ---- tracers ----

void draw_two_tris(void)
{
    // One triangle for each of the two segments between the ring's three points.
    for (int k = 0; k < 2; k++) {
        const GfVertex v[3] = {{0, 0, 0, 0, 0x445566u}, {8, 0, 0, 0, 0}, {0, 8, 0, 0, 0}};
        gf_poly(0, v);
    }
}
void draw_one_tri(void)
{
    const GfVertex v[3] = {{0, 0, 0, 0, 0x445566u}, {8, 0, 0, 0, 0}, {0, 8, 0, 0, 0}};
    gf_poly(0, v);
}

class DormantTracers : public DormantPaths {
  protected:
    // Object 0: a ring of three points 1000, 1200 and 1400 ahead; object 1 outside the box.
    void enable_tracers(void)
    {
        profile_ = game_profile();
        // The module has two hooks in one profile: the ribbon's at HOOK and the mesh's at HOOK2.
        // The fake routine is the same for both, so g_draw has to suit the one being called.
        profile_.tracer_ribbon_hook = HOOK;
        profile_.tracer_mesh_hook = HOOK2;
        profile_.tracer_objects = OBJECTS;
        profile_.tracer_object_count = 2;
        profile_.tracer_object_stride = 64;
        profile_.tracer_ring_offset = 8;
        profile_.tracer_ring_header = 4;
        profile_.tracer_max_length = 8;
        profile_.tracer_box = 50000;
        profile_.tracer_depth_limit = 60000;
        profile_.tracer_mesh_vertices = TABLE;
        set_profile();
        // The points are stored from the farthest to the nearest, at half the distances given
        // above.
        gf_ribbon_object(OBJECTS, 4, 8, 2,
                         {{700, 10000, 10000}, {600, 10000, 10000}, {500, 10000, 10000}});
        // Two points far ahead: the object counts as live, but its distance keeps it out of the
        // box, so it adds no predictions.
        gf_ribbon_object(OBJECTS + 64, 4, 8, 0, {{30000, 10000, 10000}, {30000, 10000, 10000}});
        tracers_native_init(nullptr);
    }
};

TEST_F(DormantTracers, TheRibbonPairsItsSegmentsAndCountsTheBoxedObject)
{
    enable_tracers();
    // enable_tracers() leaves g_draw alone, so each test picks the packets for its hook.
    g_draw = draw_two_tris;
    next_frame();
    setenv("TINDREL_TRACER_CENSUS", std::to_string(tindrel_frame).c_str(), 1);
    env_switches_reread();
    const std::string err =
        test_capture_stderr([&] { EXPECT_EQ(dispatch(HOOK, tracers_native_module()), 1); });
    EXPECT_NE(err.find(" ribbon] polybuf "), std::string::npos) << err;
    EXPECT_NE(err.find(" codes: 20:2 fed_tris=2 predicted=2 unpaired=0 live=2 boxed=1 tick=2\n"),
              std::string::npos)
        << err;
    float depths[4];
    int live, boxed;
    // Three points make two segments; the 4 is the room in depths.
    ASSERT_EQ(tracers_native_ribbon_predictions(depths, 4, &live, &boxed), 2);
    // A segment's depth is the sum of its two ends, 1000 + 1200 = 2200 and then 1200 + 1400 =
    // 2600. The nearest segment comes first, the reverse of the order in which the points were
    // written.
    EXPECT_FLOAT_EQ(depths[0], 2200.0f / 6296.0f);
    EXPECT_FLOAT_EQ(depths[1], 2600.0f / 6696.0f);
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 2u);
    EXPECT_EQ(tris[0].tag, DORMANT_BEAM_TAG);
    EXPECT_FLOAT_EQ(tris[0].v[0].z, depths[0]);
    EXPECT_FLOAT_EQ(tris[1].v[0].z, depths[1]);
}

TEST_F(DormantTracers, TheMeshPairsFromItsIndexListAndTheLegFeedsTheFrameAgain)
{
    enable_tracers();
    g_draw = draw_one_tri;
    // The record at a0: the index list at +8, shift 2 at +16; four vertices at depth 100 each.
    gf_mesh_record(LIST, LIST + 64, 2, {0x03020100u});
    gf_mesh_vertices(TABLE, {100u << 16, 100u << 16, 100u << 16, 100u << 16});
    next_frame();
    // Register 4 is a0, where the mesh routine is handed its record, so it has to be set before
    // the dispatch.
    gf_cpu()->gpr[4] = LIST;
    EXPECT_EQ(dispatch(HOOK2, tracers_native_module()), 1);
    std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 1u);
    // The four depths of 100 add up to 400; the quarter and the shift of 2 cancel out, so d stays
    // 400 and z is 400 / 4496.
    EXPECT_FLOAT_EQ(tris[0].v[0].z, 400.0f / 4496.0f) << "400 x 0.25 x 2^2";
    render_path_latch_drawn();
    native_scene_begin_frame((int32_t)tindrel_frame + 1);
    // No ticks were tracked here, and the leg still feeds the latched frame's one triangle into
    // the new scene.
    tracers_native_inter(gf_cpu(), 1, 0.5f);
    EXPECT_EQ(gf_scene_tris().size(), 1u);
}

// ---- particles ----

// A flat triangle, a flat triangle and a gouraud semi-transparent line.
void draw_particles(void)
{
    for (int k = 0; k < 2; k++) {
        const GfVertex v[3] = {{0, 0, 0, 0, 0x0000FFu}, {10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}};
        gf_poly(0, v);
    }
    const GfVertex l[2] = {{300, 100, 0, 0, 0x0000FFu}, {300, 120, 0, 0, 0x00FF00u}};
    // No draw-mode packet goes ahead of this line, so its rate is 0 and its blend is expected to
    // be 1.
    gf_line(GF_GOURAUD | GF_SEMI, l, 2);
}

class DormantParticles : public DormantPaths {
  protected:
    // LIST itself holds a pointer to the first record, so the records start a little after it.
    static constexpr uint32_t RECS = LIST + 64;
    // Records of 32 bytes: a class 0 particle 1000 ahead, an inactive one, an invisible class 2,
    // a class 5 (past the three classes), a class 1 streak 500 to 600 ahead, the end.
    void enable_particles(void)
    {
        profile_ = game_profile();
        profile_.particles_hook = HOOK;
        profile_.particles_list = LIST;
        profile_.particles_stride = 32;
        profile_.particles_class_offset = 0;
        profile_.particles_pos_offset = 4;
        profile_.particles_visible_offset = 16;
        profile_.particles_class_count = 3;
        set_profile();
        // The module reaches the records through this pointer and not at a fixed address.
        gf_write32(LIST, RECS);
        // The class is the high byte of the first word: 0x0100 is class 1, 0x8000 an inactive
        // record and 0xFF00 the end. Positions are in quarter units, so 10000 matches the camera's
        // 40000 and 1000 gives d = 4000.
        const GfDormantParticle recs[6] = {
            {0x0000, 10, {1000, 10000, 10000}, {}, 1},
            {0x8000, 0, {}, {}, 1},
            {0x0200, 0, {}, {}, 0},
            {0x0500, 0, {}, {}, 1},
            {0x0100, 10, {500, 10000, 10000}, {600, 10000, 10000}, 1},
            {0xFF00, 0, {}, {}, 0},
        };
        for (uint32_t i = 0; i < 6; i++)
            gf_dormant_particle(RECS + 32 * i, 0, 4, 16, recs[i]);
        particles_native_init(nullptr);
        g_draw = draw_particles;
    }
};

TEST_F(DormantParticles, TheListWalksByClassInStepWithTheItems)
{
    enable_particles();
    next_frame();
    setenv("TINDREL_PARTICLE_CENSUS", std::to_string(tindrel_frame).c_str(), 1);
    env_switches_reread();
    const std::string err =
        test_capture_stderr([&] { EXPECT_EQ(dispatch(HOOK, particles_native_module()), 1); });
    int count;
    // The inactive and the invisible record use up no packet, so the three packets go to records
    // 0, 3 and 4 in list order.
    const DormantItem *items = particles_native_items(&count);
    ASSERT_EQ(count, 3);
    // Class 5 still takes its triangle, which keeps the later items in step, but it has no owner
    // and only a depth of d = 1. The streak takes the depth of its nearer end, 4 x 500 = 2000.
    const struct {
        int klass;
        uint32_t owner;
        float depth;
    } want[] = {
        {0, RECS, 4000.0f / 8096.0f}, {5, 0, 1.0f / 4097.0f}, {1, RECS + 128, 2000.0f / 6096.0f}};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].klass, want[i].klass);
        EXPECT_EQ(items[i].owner, want[i].owner);
        EXPECT_FLOAT_EQ(items[i].depth, want[i].depth);
    }
    EXPECT_DOUBLE_EQ(items[2].screen2[0], 256.0) << "the streak's second point, straight ahead";
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    // The tag carries the packet code in its low bits: 0x20 for a flat triangle, 0x52 for a
    // semi-transparent gouraud line.
    EXPECT_EQ(tris[0].tag, DORMANT_PARTICLE_POLY_TAG | 0x20u);
    EXPECT_EQ(tris[2].tag, DORMANT_PARTICLE_LINE_TAG | 0x52u);
    EXPECT_EQ(tris[2].blend, 1);
    EXPECT_FLOAT_EQ(tris[2].v[0].x, 300.5f) << "the band: half a pixel either side";
    EXPECT_EQ(tris[2].v[2].rgba, 0xFF00FF00u) << "the gouraud line's far colour";
    EXPECT_NE(err.find(" codes: 20:2 52:1 fed_tris=4 pairs: c0:n=1 mean="), std::string::npos)
        << err;
    // The line's middle (300, 110) is 44 and 10 px from the predicted (256, 120), and hypot(44,
    // 10) = 45.12. The class 5 item is the unpaired one.
    EXPECT_NE(err.find(" c1:n=1 mean=45.12 worst=45.1 unpaired=1\n"), std::string::npos) << err;
}

TEST_F(DormantParticles, TheRebaseLegLerpsAMovedParticleAndSnapsAReusedRecord)
{
    enable_particles();
    next_frame();
    EXPECT_EQ(dispatch(HOOK, particles_native_module()), 1);
    render_path_latch_drawn();
    // The class 0 particle came from 40 units up; the streak's record was reused (life went up).
    track({RECS, RECS + 128}, 32, [](size_t i, uint8_t *rec) {
        if (i == 0) {
            // Positions are 16-bit here: x is at byte 4 and y at byte 6, so the copy and the
            // addition must stay two bytes wide.
            uint16_t y;
            memcpy(&y, rec + 6, 2);
            y += 40;
            memcpy(rec + 6, &y, 2);
        } else {
            // An earlier byte 2 of 20 makes the record count as reused, so the streak must not be
            // moved from a stranger's position.
            rec[2] = 20;
        }
    });
    next_frame();
    setenv("TINDREL_PART_EXTENT_CENSUS", "1", 1);
    env_switches_reread();
    const std::string err =
        test_capture_stderr([&] { particles_native_rebase(gf_cpu(), 1, 0.5f); });
    EXPECT_NE(err.find("a=0.500 prims=3] c0:n=1 ext="), std::string::npos) << err;
    // Four counts for each class: lerped, snapped, rotated and reused.
    uint32_t c0[4], c1[4];
    particles_native_rebase_counts(0, c0);
    particles_native_rebase_counts(1, c1);
    EXPECT_EQ(c0[0], 1u);
    EXPECT_EQ(c1[1], 1u);
    // A reused record is counted twice, as snapped and as reused.
    EXPECT_EQ(c1[3], 1u);
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    // 20 quarter units up at depth 1000: 20 px to the left.
    EXPECT_FLOAT_EQ(tris[0].v[0].x, -20.0f) << err;
    EXPECT_FLOAT_EQ(tris[2].v[0].x, 300.5f) << "snapped: as captured";
    const std::string report = test_capture_stderr(particles_native_rebase_report);
    EXPECT_EQ(report,
              "[part-rebase] c0:lerp=1 snap=0 rot=0 reuse=0 c1:lerp=0 snap=1 rot=0 reuse=1\n");
}

TEST_F(DormantParticles, AClassTwoParticleTurnsWithItsRecord)
{
    enable_particles();
    // Writes over the first record after init, which works because the list is read when the hook
    // is dispatched.
    gf_dormant_particle(RECS, 0, 4, 16, {0x0200, 10, {1000, 10000, 10000}, {}, 1});
    // The turn is worked out from this table, so it must be in guest memory before the rebase.
    gf_sine_table();
    next_frame();
    EXPECT_EQ(dispatch(HOOK, particles_native_module()), 1);
    render_path_latch_drawn();
    // Its angle, the high byte of the second position word, was 8 steps on a tick ago.
    track({RECS}, 32, [](size_t, uint8_t *rec) { rec[11] = 8; });
    next_frame();
    particles_native_rebase(gf_cpu(), 1, 0.5f);
    uint32_t c2[4];
    particles_native_rebase_counts(2, c2);
    EXPECT_EQ(c2[0], 1u);
    // A turned particle counts as lerped too, so both counts are 1.
    EXPECT_EQ(c2[2], 1u) << "rotated";
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_EQ(tris.size(), 4u);
    // Turned about the predicted point (256, 120), which did not move: the distance stays.
    EXPECT_NEAR(std::hypot(tris[0].v[0].x - 256.0, tris[0].v[0].y - 120.0),
                std::hypot(256.0, 120.0), 0.2);
    // The distance check alone would also hold for a triangle that never turned; a changed x shows
    // that it did.
    EXPECT_NE(tris[0].v[0].x, 0.0f);
}

} // namespace
