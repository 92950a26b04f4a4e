// The dormant glow path on a real guest image: inert with this game's profile, and with a test
// profile that enables it, the fans of a fake glow routine paired with the object table's
// predictions when their counts agree.
#include "core/host/base/env_switches.h"
#include "core/host/base/host_flags.h"
#include "core/native/canon_curves.h"
#include "core/native/interp_objects.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_state.h"
#include "core/native/paths/path_dormant.h"
#include "core/native/paths/render_paths.h"
#include "core/runtime/feature_modules_internal.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

namespace {

// Runs the glow module against a fake guest routine and checks the triangles it feeds the scene.
// SetUp() fixes the camera and puts glow_routine at HOOK; enable() installs a test profile, writes
// two objects into guest memory and starts the module. dispatch() then plays the guest call: the
// routine writes its packets, the module pairs them with the objects, and gf_scene_tris() gives
// depth, blend and colour. Profile, environment switches and tick clock outlive a test, so
// whatever a test changes in them has to be put back.
const int16_t IDENTITY[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
const uint32_t HOOK = 0x80030000u, OBJECTS = 0x80130000u;

// Read by glow_routine while the dispatch runs, so a test sets it beforehand.
int g_fans;
void glow_routine(CPUState *, uint32_t)
{
    for (int f = 0; f < g_fans; f++) {
        // The rate sits in bits 5 and 6 of the draw-mode packet. The scene's blend is one more
        // than the rate, which is why rate 1 comes back as 2.
        const uint32_t mode = 0xE1000000u | 1u << 5; // rate 1: blend 2
        gf_packet(&mode, 1);
        const GfVertex v[3] = {{0, 0, 0, 0, 0x102030u}, {10, 0, 0, 0, 0}, {0, 10, 0, 0, 0}};
        gf_poly(GF_GOURAUD | GF_SEMI, v);
    }
}

class DormantPaths : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        render_path_reset_for_test();
        dormant_paths_reset_for_test();
        // The view runs along x, so an object at (1000, 40000, 40000) is 1000 ahead and lands on
        // the screen centre (256, 120) set on the next line. With a projection distance of 1000,
        // one unit sideways at depth 1000 is one pixel.
        gf_camera(IDENTITY, IDENTITY, (const int32_t[3]){0, 40000, 40000}, 0);
        gf_gte_screen(256 << 16, 120 << 16, 1000);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(HOOK, glow_routine);
        g_native.active = g_native.owns_display = 1;
        // The counter is static and goes on rising from test to test, so no two tests share a
        // frame number.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    void TearDown() override
    {
        g_native.active = g_native.owns_display = 0;
        // Null takes the test profile out before profile_ is destroyed with the fixture.
        game_profile_set_for_test(nullptr);
        unsetenv("TINDREL_GLOW_CENSUS");
        env_switches_reread();
        dormant_paths_reset_for_test();
    }
    // Objects at depths 1000 and 2000 straight ahead, live, depth bias 0.
    void enable(void)
    {
        // A copy of the game's profile, so fields not set below keep the game's values.
        profile_ = game_profile();
        profile_.glow_hook = HOOK;
        profile_.glow_objects = OBJECTS;
        profile_.glow_object_count = 2;
        profile_.glow_object_stride = 64;
        profile_.glow_pos_offset = 0;
        profile_.glow_state_offset = 12;
        profile_.glow_range = 100000;
        profile_.glow_near = 1;
        profile_.glow_far = 60000;
        profile_.glow_margin_x = 100000;
        profile_.glow_margin_y = 100000;
        profile_.glow_front_id = 0xFFFFFFFFu;
        game_profile_set_for_test(&profile_);
        for (uint32_t i = 0; i < 2; i++) {
            gf_write32(OBJECTS + 64 * i, 1000 * (i + 1));
            gf_write32(OBJECTS + 64 * i + 4, 40000);
            gf_write32(OBJECTS + 64 * i + 8, 40000);
            gf_write32(OBJECTS + 64 * i + 12, 1);
        }
        // Has to follow the profile and the objects: the module's hook address comes from the
        // profile in force at init.
        glow_native_init(nullptr);
    }
    int dispatch(uint32_t addr)
    {
        // Gives 1 when the module's hook took the call and 0 when no hook has this address.
        return feature_hooks_dispatch_list(glow_native_module(), 1, gf_cpu(), addr);
    }
    GameProfile profile_;
    static inline uint32_t next_frame_ = 15000;
};

TEST_F(DormantPaths, ThisGamesProfileLeavesTheGlowInert)
{
    // The range covers the frame numbers from 15000 up, so a module that did run would print a
    // census line and fail the check on stderr.
    setenv("TINDREL_GLOW_CENSUS", "0-100000", 1);
    env_switches_reread();
    glow_native_init(nullptr);
    EXPECT_EQ(glow_native_module()->hooks[0].guest_addr, 0u);
    g_fans = 2;
    const std::string err = test_capture_stderr([&] { EXPECT_EQ(dispatch(HOOK), 0); });
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_TRUE(gf_scene_tris().empty());
}

TEST_F(DormantPaths, FansPairWithThePredictionsOnlyWhenTheCountsAgree)
{
    enable();
    // A paired vertex has z = d / (d + 4096): slot 7 gives d = 769 and z = 769 / 4865. With three
    // fans against two objects not even the first two are paired, and each z is 0.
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
        // A new frame for each case, or the first case's two triangles would be counted with the
        // second's three.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        EXPECT_EQ(dispatch(HOOK), 1);
        const std::vector<SceneTri> tris = gf_scene_tris();
        ASSERT_EQ(tris.size(), c.depths.size());
        for (size_t i = 0; i < tris.size(); i++) {
            EXPECT_EQ(tris[i].tag, DORMANT_GLOW_TAG);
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
    // One fan more than there are objects: the census still reports two accepted predictions, but
    // counts the three fans as unpaired.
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
            for (uint32_t k = 0; k < 16; k++) rec[k] = gf_read32(OBJECTS + 64 * i + 4 * k);
            // Only the earlier tick is changed; the later one matches guest memory. Word 1 is the
            // sideways axis and word 0 the depth, so object 1 goes from 7000 to 2000.
            if (tick == 0) rec[i == 0 ? 1 : 0] += i == 0 ? 100u : 5000u;
            interp_obj_capture(OBJECTS + 64 * i, rec, sizeof rec);
        }
        interp_obj_end_tick();
    }
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    // Halfway between the ticks object 0 stands at y = 40050.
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
    // Clock, tick period and record store are global, so they go back to their defaults here.
    host_set_tick_capture_ns(0);
    canon_set_tick_period_ns(CANON_DEFAULT_TICK_PERIOD_NS);
    interp_obj_reset_for_tests();
}

} // namespace
