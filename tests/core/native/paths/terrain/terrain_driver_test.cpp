// The terrain driver on a guest level: the fake terrain draw at the profile's hook writes three
// GT4 packets; the interval of path 3, the capture and its histogram, the LOD override around the
// draw, who wants the draw, the nested call, extended detail without primitives, and the
// in-between leg with its vertex-animation switch.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_scene.h"
#include "core/native/native_settings.h"
#include "core/native/native_state.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/render_paths.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/native/paths/terrain/terrain_feed.h"
#include "core/runtime/vbl.h"
#include "recomp/src/psx_cpu.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <vector>

namespace {

// Runs the terrain hook on a level in guest memory and reads back what it recorded, captured and
// fed to the scene. SetUp clears the terrain modules, builds the level, sets up the packet buffer
// and places the fake draw at the hook's address, so hook() goes through the driver and may come
// back into fake_terrain_draw. The globals below carry values between that draw and the test.
// Native mode starts off, so a test that wants triangles in the scene calls level() and
// native_on(true) before hook().
const char *const SWITCHES[] = {"TINDREL_ENV_LODDIST", "TINDREL_TERRAIN_VANIM",
                                "TINDREL_TERRAIN_VERIFY", "TINDREL_TERRAIN_TANIM"};

int g_packets = 3;       // packets the fake draw writes
uint32_t g_lod_seen = 0; // the LOD word as the fake draw read it
// SetUp puts -1 back, so an answer of 0 proves that the nested call was reached.
int g_nested = -1;       // the nested hook's answer

void fake_terrain_draw(CPUState *cpu, uint32_t)
{
    g_lod_seen = cpu->read32(cpu, game_profile().terrain_lod_distance);
    // x, y, u, v and colour of a square 30 pixels wide. As a Gouraud textured quad its packet code
    // is 0x20 + 0x10 + 0x08 + 0x04 = 0x3C, which the capture test looks for.
    const GfVertex v[4] = {{10, 10, 0, 0, 0x102030}, {40, 10, 31, 0, 0x102030},
                           {10, 40, 0, 31, 0x102030}, {40, 40, 31, 31, 0x102030}};
    for (int i = 0; i < g_packets; i++)
        gf_poly(GF_GOURAUD | GF_TEXTURED | GF_QUAD, v, 0x7C00, 0x0005);
}

void nested_terrain_draw(CPUState *cpu, uint32_t addr)
{
    fake_terrain_draw(cpu, addr);
    // Enters the hook a second time from inside the running draw. Were this call dispatched too,
    // it would land in this function again and recurse without end.
    g_nested = terrain_native_hook(cpu, addr);
}

class TerrainDriver : public ::testing::Test {
  protected:
    void SetUp() override
    {
        workpool_set_workers(1);
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        terrain_native_driver_reset_for_tests();
        terrain_native_feed_reset_for_tests();
        render_path_reset_for_test();
        for (const char *s : SWITCHES)
            unsetenv(s);
        // The switches are held between reads, so a change of the environment needs a reread
        // before the code under test sees it.
        env_switches_reread();
        nolod_reset_for_tests();
        g_packets = 3;
        g_nested = -1;
        tb_level();
        gf_prim_buffer(0x80180000u, 0x801C0000u);
        gf_fake_function(game_profile().terrain_hook, fake_terrain_draw);
        // The frame number rises through all the tests and is never reused, so nothing kept under
        // an earlier frame's number matches this one.
        tindrel_frame = next_frame_++;
        native_scene_begin_frame((int32_t)tindrel_frame);
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        nolod_reset_for_tests();
        native_on(false);
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        terrain_native_driver_reset_for_tests();
        render_path_reset_for_test();
    }
    static void native_on(bool on)
    {
        g_native.active = on;
        g_native.owns_display = on;
    }
    static void setenv_now(const char *name, const char *value)
    {
        setenv(name, value, 1);
        env_switches_reread();
    }
    // One sector of HP quads in front of the camera; animated when list B names it.
    uint32_t level(uint32_t shift = 0, uint32_t addr = 0)
    {
        // With addr 0 the sector gets a new place and is entered in the sector table and the
        // visibility list. With an address it is rewritten there, and the table entry from the
        // first call still leads to it.
        const uint32_t at = gf_terrain_sector(tb_sector(500, 200, 0, 4, 0, 6, shift), 0, addr);
        if (!addr) {
            gf_terrain_sector_table({at});
            gf_terrain_visibility(0, 0xFF);
        }
        return at;
    }
    int hook()
    {
        return terrain_native_hook(gf_cpu(), game_profile().terrain_hook);
    }
    static std::vector<float> xs(const std::vector<SceneTri> &tris)
    {
        std::vector<float> out;
        for (const SceneTri &t : tris)
            for (const SceneVertex &v : t.v)
                out.push_back(v.x);
        return out;
    }
    static inline uint32_t next_frame_ = 7000;
};

TEST_F(TerrainDriver, TheDrawRunsUnderTheHookItsIntervalIsPathThreeAndItsPacketsAreCaptured)
{
    level();
    native_on(true);
    const uint32_t before = gf_prim_cursor();
    gf_cpu()->gpr[4] = 7;
    EXPECT_EQ(hook(), 1);
    EXPECT_EQ(gf_calls(game_profile().terrain_hook).dispatched, 1);
    EXPECT_EQ(terrain_native_hook_arg(), 7u) << "a0 is the occlusion group";
    size_t n = 0;
    const PolybufInterval *iv = render_path_intervals(0, &n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(iv[0].path, (uint32_t)RP_TERRAIN);
    EXPECT_EQ(iv[0].begin, before);
    EXPECT_EQ(iv[0].end, gf_prim_cursor());
    uint32_t captured = 0;
    const TerrainCapturePrim *prims = terrain_native_captured(&captured);
    ASSERT_EQ(captured, 3u);
    EXPECT_EQ(prims[0].code, 0x3C);
    EXPECT_EQ(prims[0].vertex_count, 4);
    EXPECT_EQ(prims[0].x[3], 40.0f);
    EXPECT_EQ(terrain_native_code_histogram()[0x3C], 3u);
    EXPECT_EQ(terrain_native_packets_walked(), 3u);
    // The scene reader shows the fed triangles: the level's LP quads, tagged terrain.
    const std::vector<SceneTri> tris = gf_scene_tris();
    ASSERT_FALSE(tris.empty());
    for (const SceneTri &t : tris)
        EXPECT_EQ(t.tag >> 28, 2u);
    uint32_t built = 0;
    terrain_native_tris(&built);
    EXPECT_EQ(tris.size(), built);
}

TEST_F(TerrainDriver, TheLodOverrideHoldsOnlyDuringTheDraw)
{
    const uint32_t own = (uint32_t)TB_THRESHOLD << 4;
    const struct {
        const char *value;
        uint32_t seen;
    } cases[] = {{"0x1000", 0x1000}, {"-5", own}, {"", own}};
    // A hex value is taken; a negative one and an empty one leave the level's own word in place.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        terrain_native_driver_reset_for_tests();
        setenv_now("TINDREL_ENV_LODDIST", c.value);
        native_on(true);
        EXPECT_EQ(hook(), 1);
        EXPECT_EQ(g_lod_seen, c.seen);
        // Read after the hook has returned: the override must be gone by now, whichever value the
        // draw saw.
        EXPECT_EQ(gf_read32(game_profile().terrain_lod_distance), own);
    }
}

TEST_F(TerrainDriver, WhoWantsTheDraw)
{
    level();
    // Nobody: the game draws its terrain alone.
    EXPECT_EQ(hook(), 0);
    // Nothing dispatched and an answer of 0: the caller still has the draw to do.
    EXPECT_EQ(gf_calls(game_profile().terrain_hook).dispatched, 0);
    // An isolation list alone: the draw runs and is recorded, nothing is built.
    render_path_set_isolation_quiet("terrain");
    EXPECT_EQ(hook(), 1);
    EXPECT_EQ(gf_calls(game_profile().terrain_hook).dispatched, 1);
    size_t n = 0;
    render_path_intervals(0, &n);
    EXPECT_EQ(n, 1u);
    uint32_t captured = 0;
    terrain_native_captured(&captured);
    EXPECT_EQ(captured, 0u);
    EXPECT_TRUE(gf_scene_tris().empty());
}

TEST_F(TerrainDriver, ANestedCallGoesOnUnreplaced)
{
    native_on(true);
    gf_fake_function(game_profile().terrain_hook, nested_terrain_draw);
    EXPECT_EQ(hook(), 1);
    EXPECT_EQ(g_nested, 0);
}

TEST_F(TerrainDriver, NoPrimitivesBuildsOnlyWithExtendedDetail)
{
    level();
    native_on(true);
    g_packets = 0;
    EXPECT_EQ(hook(), 1);
    // The drawn state is read through a latch, so the latch has to come after the hook and before
    // the query.
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_TERRAIN), 0);
    EXPECT_TRUE(gf_scene_tris().empty());

    // Clears the record of the first call, so the second verdict rests on extended detail alone.
    render_path_reset_for_test();
    nolod_toggle(1, 0);
    EXPECT_EQ(hook(), 1);
    render_path_latch_drawn();
    EXPECT_EQ(render_path_drawn_canon(RP_TERRAIN), 1);
    EXPECT_FALSE(gf_scene_tris().empty());
}

TEST_F(TerrainDriver, TheInBetweenLegFollowsTheCanonicalFrameAndTheVertexSwitch)
{
    const uint32_t sector = level();
    // Sector 0 is the one level() made, so its vertices count as animated.
    gf_terrain_anim_list(game_profile().terrain_anim_list_b, {0});
    native_on(true);
    // Not drawn in the last canonical frame: nothing.
    terrain_native_inter(gf_cpu(), 0.5f, 1);
    EXPECT_TRUE(gf_scene_tris().empty());

    EXPECT_EQ(hook(), 1);
    level(40, sector); // the game moves the animated sector's vertices
    // A second canonical frame, so there are two vertex states to blend: shift 0 from the first
    // hook and shift 40 from the next one.
    tindrel_frame = next_frame_++;
    native_scene_begin_frame((int32_t)tindrel_frame);
    EXPECT_EQ(hook(), 1);
    const std::vector<float> canonical = xs(gf_scene_tris());
    ASSERT_FALSE(canonical.empty());
    // Without the latch the leg would find no drawn canonical frame and add nothing, as in the
    // check at the top.
    render_path_latch_drawn();

    const struct {
        const char *vanim; // null: unset
        bool blended;
    } cases[] = {{"0", false}, {"", true}, {nullptr, true}};
    // Of the three settings, 0 alone turns the blend off; an empty string counts as unset.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vanim ? c.vanim : "unset");
        if (c.vanim)
            setenv("TINDREL_TERRAIN_VANIM", c.vanim, 1);
        else
            unsetenv("TINDREL_TERRAIN_VANIM");
        env_switches_reread();
        tindrel_frame = next_frame_++; // the switch is read again in a new frame
        native_scene_begin_frame((int32_t)tindrel_frame);
        terrain_native_inter(gf_cpu(), 0.5f, 1);
        EXPECT_FALSE(terrain_inter_active) << "the words are cleared after the leg";
        EXPECT_FALSE(terrain_inter_vanim);
        const std::vector<float> inter = xs(gf_scene_tris());
        // Sizes first: with equal counts, a difference comes from moved vertices and not from
        // missing triangles.
        ASSERT_EQ(inter.size(), canonical.size());
        EXPECT_EQ(inter != canonical, c.blended);
    }
}

} // namespace
