// The terrain frame build on a guest level: the LOD decision around the threshold, extended
// LOD, the visibility modes, an empty table, the 65,536-triangle cap, the parallel pass walking
// records before a lookup takes their slots, a view of more sectors than the cache's slots
// decoded once, an in-between build keeping the tick's triangles and the deferred-queue census.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/native_settings.h"
#include "core/native/native_toggles.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const SWITCHES[] = {"TINDREL_TERRAIN_ALLVIS", "TINDREL_TERRAIN_TIMERS",
                                "TINDREL_TERRAIN_LP_ADMIT", "TINDREL_TERRAIN_FOGSCALE",
                                "TINDREL_TERRAIN_FOGDPCS"};

class TerrainBuild : public ::testing::Test {
  protected:
    void SetUp() override
    {
        workpool_set_workers(4);
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        nolod_reset_for_tests();
        native_set_terrain_visibility(0);
        native_set_aspect(0);
        terrain_inter_active = false;
        tb_level();
    }
    void TearDown() override
    {
        for (const char *s : SWITCHES)
            unsetenv(s);
        env_switches_reread();
        nolod_reset_for_tests();
        native_set_terrain_visibility(0);
        native_set_aspect(0);
        terrain_native_cache_reset();
        terrain_native_build_reset_for_tests();
    }
    // Writes the sectors, their table, every one visible to the game.
    void level(const std::vector<GfTerrainSector> &sectors)
    {
        std::vector<uint32_t> addr;
        for (const auto &s : sectors)
            addr.push_back(gf_terrain_sector(s));
        gf_terrain_sector_table(addr);
        for (uint32_t i = 0; i < addr.size(); i++)
            gf_terrain_visibility(i, 0xFF);
    }
    // Triangles per sector index: {LP-pass, HP-pass}.
    std::map<int, std::pair<int, int>> build(int32_t group = 0)
    {
        terrain_native_build(gf_cpu(), group);
        uint32_t n = 0;
        const TerrainTri *t = terrain_native_tris(&n);
        std::map<int, std::pair<int, int>> out;
        for (uint32_t i = 0; i < n; i++)
            (t[i].lp_flag ? out[t[i].sector].first : out[t[i].sector].second)++;
        return out;
    }
    std::vector<uint16_t> visible()
    {
        uint32_t n = 0;
        const uint16_t *v = terrain_native_visible_list(&n);
        return std::vector<uint16_t>(v, v + n);
    }
};

TEST_F(TerrainBuild, LodAroundTheThreshold)
{
    // L = 4000. Near: HP only; far: LP only; straddling: both; cbin - r = L: no HP; forced LP
    // near the camera.
    level({tb_sector(1000, 100, 4, 4), tb_sector(6000, 100, 4, 4), tb_sector(4000, 100, 4, 4),
           tb_sector(4100, 100, 4, 4), tb_sector(1000, 100, 4, 4, 0x8000)});
    auto tris = build();
    const TerrainSectorBin *bins = terrain_native_bins();
    ASSERT_EQ(visible().size(), 5u);
    const struct {
        int hp, lp;
    } expect[] = {{1, 0}, {0, 1}, {1, 1}, {0, 1}, {1, 1}};
    for (int p = 0; p < 5; p++) {
        EXPECT_EQ(bins[p].draw_hp, expect[p].hp) << p;
        EXPECT_EQ(bins[p].draw_lp, expect[p].lp) << p;
        EXPECT_DOUBLE_EQ(bins[p].cbin, p == 1 ? 6000 : p == 2 ? 4000 : p == 3 ? 4100 : 1000);
    }
    EXPECT_GT(tris[0].second, 0);
    EXPECT_EQ(tris[0].first, 0);
    EXPECT_GT(tris[1].first, 0);
    EXPECT_EQ(tris[1].second, 0);
    EXPECT_EQ(tris[3].second, 0);
}

// The switch wins when it holds a number; a text it refuses leaves the setting's scale.
TEST_F(TerrainBuild, FogScaleFromTheSwitchOrTheSetting)
{
    const struct {
        const char *scale, *dpcs;
        float setting;
        double expect;
    } cases[] = {
        {nullptr, nullptr, 0, 4.0},  {"2.5", nullptr, 0, 2.5},  {"abc", nullptr, 0, 4.0},
        {"", nullptr, 0, 4.0},       {"abc", nullptr, 2, 2.0},  {"-1", nullptr, 0, 1.0},
        {nullptr, "0", 2, 1.0},      {"abc", "0", 0, 1.0},      {"8", "0", 0, 8.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.scale ? c.scale : "(unset)") + " dpcs " + (c.dpcs ? c.dpcs : "(unset)"));
        if (c.scale) setenv("TINDREL_TERRAIN_FOGSCALE", c.scale, 1);
        else unsetenv("TINDREL_TERRAIN_FOGSCALE");
        if (c.dpcs) setenv("TINDREL_TERRAIN_FOGDPCS", c.dpcs, 1);
        else unsetenv("TINDREL_TERRAIN_FOGDPCS");
        env_switches_reread();
        g_nolod_fog_scale.store(c.setting);
        EXPECT_DOUBLE_EQ(terrain_native_fog_scale(), c.expect);
    }
    g_nolod_fog_scale.store(0);
}

TEST_F(TerrainBuild, ExtendedLod)
{
    level({tb_sector(1000, 100, 4, 4), tb_sector(6000, 100, 4, 4), tb_sector(6000, 100, 4, 0),
           tb_sector(6000, 100, 4, 4, 0x8000)});
    nolod_toggle(1, 0);
    build();
    const TerrainSectorBin *bins = terrain_native_bins();
    const struct {
        int hp, lp;
    } expect[] = {{1, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(bins[p].draw_hp, expect[p].hp) << p;
        EXPECT_EQ(bins[p].draw_lp, expect[p].lp) << p;
    }
}

TEST_F(TerrainBuild, VisibilityModes)
{
    const GameProfile &gp = game_profile();
    // Sector 3 lies far to the side of the view.
    GfTerrainSector side = tb_sector(1000, 100, 2, 2);
    side.centre_y = 1900;
    level({tb_sector(1000, 100, 2, 2), tb_sector(2000, 100, 2, 2), tb_sector(3000, 100, 2, 2),
           side});
    gf_terrain_visibility(1, 0);
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{0, 2, 3})) << "game";

    const uint8_t captured[2] = {0, 1};
    terrain_native_set_captured_vis(captured, 2);
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{1})) << "captured, shorter than the count";
    terrain_native_set_captured_vis(nullptr, -1);

    native_set_terrain_visibility(1);
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{0, 1, 2})) << "frustum";
    native_set_terrain_visibility(0);

    setenv("TINDREL_TERRAIN_ALLVIS", "1", 1);
    env_switches_reread();
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{0, 1, 2, 3})) << "allvis";
    unsetenv("TINDREL_TERRAIN_ALLVIS");
    env_switches_reread();

    // Widened: without a group list every sector; a group list selects its own; a negative
    // group selects none, so every sector again.
    native_set_aspect(16.0f / 9.0f);
    ASSERT_EQ(gp.terrain_wide_vis_game, 0u);
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{0, 1, 2, 3})) << "widened, no groups";
    gf_terrain_occ_groups({{2, 0, 0xFF}});
    build(0);
    EXPECT_EQ(visible(), (std::vector<uint16_t>{2, 0})) << "widened, group 0";
    build(-1);
    EXPECT_EQ(visible(), (std::vector<uint16_t>{0, 1, 2, 3})) << "widened, negative group";
}

TEST_F(TerrainBuild, FrustumTestsTheDisplayedView)
{
    // The camera pitched down by atan 0.7, the second matrix without the pitch: the sector on
    // the unpitched axis lies above the frame, the one 0.7 below it lies on the view axis.
    const int16_t pitched[9] = {4096, 0, 0, 0, 3355, -2349, 0, 2349, 3355};
    const int16_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int32_t pos[3] = {0, 1000 * 16, 1000 * 16};
    GfTerrainSector below = tb_sector(1000, 100, 2, 2);
    below.centre_z = 300;
    below.origin_z = 250;
    level({tb_sector(1000, 100, 2, 2), below});
    gf_camera(pitched, id, pos, 0);
    native_set_terrain_visibility(1);
    build();
    EXPECT_EQ(visible(), (std::vector<uint16_t>{1}));
}

TEST_F(TerrainBuild, EmptyTableGivesNoTriangles)
{
    level({});
    for (int frustum = 0; frustum < 2; frustum++) {
        native_set_terrain_visibility(frustum);
        EXPECT_TRUE(build().empty());
        EXPECT_TRUE(visible().empty());
    }
}

// An in-between build keeps the last build's triangles while the tick, the camera and the
// game's visibility stay; a moved camera or a sector hidden between two presents builds anew,
// and the rebuilt triangles are those of a canonical build under the same inputs.
TEST_F(TerrainBuild, InBetweenBuildKeepsTheTicksTrianglesWhileItsInputsStay)
{
    static const int16_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    static const int32_t moved[3] = {0, 1000 * 16 + 64, 1000 * 16};
    const struct {
        const char *what;
        void (*change)(void);
        uint32_t kept;
    } cases[] = {
        {"nothing changed", [] {}, 1},
        {"the camera moved", [] { gf_camera(id, id, moved, 0); }, 0},
        {"a sector hidden", [] { gf_terrain_visibility(1, 0); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tb_level();
        level({tb_sector(1000, 100, 4, 4), tb_sector(6000, 100, 4, 4), tb_sector(4000, 100, 4, 4)});
        terrain_inter_active = false;
        build();
        c.change();
        terrain_inter_active = true;
        const auto inter = build();
        terrain_inter_active = false;
        TerrainBuildStats st;
        terrain_native_build_stats(&st);
        EXPECT_EQ(st.kept, c.kept);
        uint32_t n_inter = 0;
        const TerrainTri *t = terrain_native_tris(&n_inter);
        const std::vector<TerrainTri> kept(t, t + n_inter);
        // A canonical build of the same inputs.
        const auto canon = build();
        uint32_t n_canon = 0;
        t = terrain_native_tris(&n_canon);
        ASSERT_EQ(n_inter, n_canon);
        EXPECT_EQ(inter, canon);
        for (uint32_t i = 0; i < n_canon; i++)
            EXPECT_EQ(memcmp(&kept[i].x, &t[i].x, sizeof t[i].x + sizeof t[i].y), 0) << "triangle " << i;
    }
}

TEST_F(TerrainBuild, MergeCapCutsTheLastPositions)
{
    // 140 sectors of 255 HP quads: 71,400 triangles wanted. The first build is serial, the
    // second fans out and merges.
    std::vector<GfTerrainSector> s(140, tb_sector(1000, 100, 0, 255));
    level(s);
    for (int pass = 0; pass < 2; pass++) {
        auto tris = build();
        TerrainBuildStats st;
        terrain_native_build_stats(&st);
        EXPECT_EQ(st.fanned, (uint32_t)pass);
        EXPECT_EQ(st.conflicts, 0u);
        EXPECT_LE(st.tris, (uint32_t)TERRAIN_EMIT_CAPACITY) << pass;
        EXPECT_GE(st.tris, (uint32_t)TERRAIN_EMIT_CAPACITY - 2 * TERRAIN_EMIT_SLACK) << pass;
        EXPECT_EQ(tris[0].second, 510) << pass;
        EXPECT_EQ(tris.count(139), 0u) << pass;
    }
}

TEST_F(TerrainBuild, TheParallelPassWalksRecordsBeforeTheirSlotsAreTaken)
{
    // 17 sectors with one home slot: the 17th lookup takes the slot of the first record of the
    // build, so the first 16 positions are walked before it.
    std::vector<uint32_t> addr;
    for (uint32_t a = 0x80140000u; a < 0x801C0000u && addr.size() < 17; a += 4)
        if (terrain_native_home_slot(a) == 40 && (addr.empty() || a - addr.back() >= 1024))
            addr.push_back(a);
    ASSERT_EQ(addr.size(), 17u);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_sector(tb_sector(1000 + 10 * i, 100, 0, 4), 0, addr[i]);
    gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < 17; i++)
        gf_terrain_visibility(i, 0xFF);
    setenv("TINDREL_TERRAIN_TIMERS", "1", 1); // a diagnostic: the walk stays serial
    env_switches_reread();
    const auto serial = build();
    unsetenv("TINDREL_TERRAIN_TIMERS");
    env_switches_reread();
    for (int pass = 0; pass < 2; pass++) {
        ::testing::internal::CaptureStderr();
        const auto parallel = build();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[terrain-walk]"), std::string::npos) << err;
        TerrainBuildStats st;
        terrain_native_build_stats(&st);
        EXPECT_EQ(st.conflicts, 0u) << pass;
        EXPECT_GE(st.walks, 2u) << pass;
        EXPECT_EQ(parallel, serial) << pass;
        EXPECT_EQ(parallel.size(), 17u) << pass;
    }
}

// A view of 654 sectors, as many as level 10 shows, cycles through the cache's 511 slots: after
// the first build every lookup finds its record, in a slot or kept beside them, serial or
// fanned out, and the triangles stay those of the first build.
TEST_F(TerrainBuild, AViewOfMoreSectorsThanTheSlotsIsDecodedOnce)
{
    const uint32_t count = 654;
    level(std::vector<GfTerrainSector>(count, tb_sector(1000, 100, 0, 1, 0, 2)));
    const auto first = build();
    TerrainCacheStats before, after;
    terrain_native_cache_stats(&before);
    EXPECT_EQ(before.misses, count);
    for (int pass = 0; pass < 4; pass++) {
        if (pass == 2) {
            setenv("TINDREL_TERRAIN_TIMERS", "1", 1); // a diagnostic: the walk stays serial
            env_switches_reread();
        }
        EXPECT_EQ(build(), first) << pass;
        terrain_native_cache_stats(&after);
        EXPECT_EQ(after.misses - before.misses, 0u) << pass;
        EXPECT_EQ(after.hits - before.hits, count) << pass;
        EXPECT_EQ(after.decode_serial, before.decode_serial) << pass;
        EXPECT_GT(after.taken_back - before.taken_back, 0u) << pass;
        before = after;
    }
}

TEST_F(TerrainBuild, QueueCensusSortsAndStopsAt4096)
{
    gf_terrain_deferred_queue(1, {0x80030008u, 5, 0x80010002u, 0x80020001u, 0});
    terrain_native_queue_census(gf_cpu());
    const TerrainQueueCensus *q = terrain_native_queue();
    EXPECT_EQ(q->headers[1], 1u);
    EXPECT_EQ(q->cells[1], 3u);
    ASSERT_EQ(q->count, 3u);
    EXPECT_EQ(q->list[0], 0x80010000u);
    EXPECT_EQ(q->list[1], 0x80020000u);
    EXPECT_EQ(q->list[2], 0x80030008u);

    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 4100; i++)
        words.push_back(0x80100000u + 16 * (4100 - i));
    words.push_back(0);
    gf_terrain_deferred_queue(0, words);
    gf_terrain_deferred_queue(1, {0});
    terrain_native_queue_census(gf_cpu());
    EXPECT_EQ(q->cells[0], 4100u);
    ASSERT_EQ(q->count, (uint32_t)TERRAIN_QUEUE_CELLS);
    for (uint32_t i = 1; i < q->count; i++)
        ASSERT_LT(q->list[i - 1], q->list[i]);
    EXPECT_EQ(q->list[0], 0x80100000u + 16 * 5);
}

} // namespace
