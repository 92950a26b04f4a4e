// The terrain frame build fanned out over 8 workers against the serial walk: a 64-sector level
// of about 3,000 faces, canonical and in-between with vertex animation, gives the same triangle
// list field for field; so does a level of more sectors than the sector cache holds, whose
// parallel pass walks ahead of the lookups that take its records' slots.
#include "core/host/base/env_switches.h"
#include "core/host/base/workpool.h"
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Compares by ==, member by member with no tolerance, so bytes between members play no part.
// Sector and face are compared too, so two lists match only if their triangles also come in the
// same order.
bool same_tri(const TerrainTri &a, const TerrainTri &b)
{
    for (int k = 0; k < 3; k++)
        if (a.x[k] != b.x[k] || a.y[k] != b.y[k] || a.z[k] != b.z[k] || a.rgb[k] != b.rgb[k] ||
            a.u[k] != b.u[k] || a.v[k] != b.v[k])
            return false;
    return a.textured == b.textured && a.page_x == b.page_x && a.page_y == b.page_y &&
           a.clut_x == b.clut_x && a.clut_y == b.clut_y && a.depth == b.depth &&
           a.blend == b.blend && a.flags == b.flags && a.tile == b.tile &&
           a.lp_flag == b.lp_flag && a.near_queue == b.near_queue && a.hq == b.hq &&
           a.pass2 == b.pass2 && a.fill_class == b.fill_class && a.sector == b.sector &&
           a.face == b.face && a.tile_change == b.tile_change && a.depth_key == b.depth_key &&
           a.depth_offset == b.depth_offset;
}

// Builds group 0 once and returns a copy of the triangles, so that a later build can be compared
// with this one. A nonzero serial sets the timers switch, which keeps the walk serial; zero clears
// it so the build may fan out. The switch stays as the last call left it, so each test unsets it
// at its end.
std::vector<TerrainTri> build_with(int serial, TerrainBuildStats *st)
{
    if (serial)
        setenv("TINDREL_TERRAIN_TIMERS", "1", 1);
    else
        unsetenv("TINDREL_TERRAIN_TIMERS");
    env_switches_reread();
    terrain_native_build(gf_cpu(), 0);
    uint32_t n = 0;
    const TerrainTri *t = terrain_native_tris(&n);
    terrain_native_build_stats(st);
    return std::vector<TerrainTri>(t, t + n);
}

// The size check comes first because the loop indexes b by a's length. A failed ASSERT leaves only
// this helper, so the calling test still runs its clean-up.
void expect_same(const std::vector<TerrainTri> &a, const std::vector<TerrainTri> &b,
                 const char *what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); i++)
        ASSERT_TRUE(same_tri(a[i], b[i])) << what << " triangle " << i;
}

std::vector<GfTerrainSector> sectors(uint32_t shift)
{
    std::vector<GfTerrainSector> s;
    // With the threshold 4000 and radius 150, sectors 0 to 28 end before it (3800 + 150 = 3950),
    // 29 to 31 straddle it, and 32 onwards start beyond it (4200 - 150 = 4050).
    for (uint32_t i = 0; i < 64; i++) {
        // Depths 1000 to 7300: near HP, straddling and far LP sectors.
        GfTerrainSector one = tb_sector(1000 + 100 * i, 150, 20, 27, 0, 7, i % 4 == 0 ? shift : 0);
        s.push_back(one);
    }
    return s;
}

TEST(TerrainBuildThreaded, FanOutMatchesTheSerialWalk)
{
    workpool_set_workers(8);
    setenv("TINDREL_TERRAIN_FANOUT_MIN", "0", 1);
    env_switches_reread();
    gf_reset();
    gf_terrain_reset();
    terrain_native_cache_reset();
    terrain_native_build_reset_for_tests();
    terrain_inter_active = false;
    tb_level();
    const GameProfile &gp = game_profile();
    std::vector<uint32_t> addr;
    for (const auto &s : sectors(0))
        addr.push_back(gf_terrain_sector(s));
    gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < addr.size(); i++)
        gf_terrain_visibility(i, 0xFF);
    // These must be the same indices that sectors() shifts, every fourth one, or the moved
    // vertices would belong to sectors not marked as animated.
    std::vector<uint16_t> animated;
    for (uint16_t i = 0; i < 64; i += 4)
        animated.push_back(i);
    gf_terrain_anim_list(gp.terrain_anim_list_b, animated);

    TerrainBuildStats st;
    const auto canon_serial = build_with(1, &st);
    // The level holds 64 * (20 + 27) = 3008 faces.
    EXPECT_GT(st.faces, 2900u);
    EXPECT_EQ(st.fanned, 0u);
    const auto canon_fanned = build_with(0, &st);
    // Without this check a build that stayed serial would match the serial list and prove nothing.
    EXPECT_EQ(st.fanned, 1u);
    EXPECT_GT(canon_fanned.size(), 1000u);
    expect_same(canon_serial, canon_fanned, "canonical");

    // The animated sectors move by 30 units; the in-between builds blend them half way.
    const auto moved = sectors(30);
    // Written over the old address, so the sector table still points at it.
    for (uint32_t i = 0; i < 64; i += 4)
        gf_terrain_sector(moved[i], 0, addr[i]);
    // Only the build's effect is wanted, not its list: still canonical, it takes in the moved
    // vertices before the in-between builds blend. A vertex at x offset 50 moves to 80, so alpha
    // 0.5 puts it at 65.
    build_with(1, &st);
    terrain_inter_active = true;
    terrain_inter_vanim = true;
    terrain_inter_alpha = 0.5;
    const auto inter_serial = build_with(1, &st);
    const auto inter_fanned = build_with(0, &st);
    EXPECT_EQ(st.fanned, 1u);
    expect_same(inter_serial, inter_fanned, "in-between");
    // Guards against a blend that does nothing, which would also make both in-between lists equal.
    // One differing triangle is enough, and unequal sizes settle it before indexing.
    bool differs = canon_serial.size() != inter_serial.size();
    for (size_t i = 0; !differs && i < canon_serial.size(); i++)
        differs = !same_tri(canon_serial[i], inter_serial[i]);
    EXPECT_TRUE(differs) << "the blend moved the animated sectors";
    terrain_inter_active = false;
    terrain_inter_vanim = false;
    unsetenv("TINDREL_TERRAIN_FANOUT_MIN");
    unsetenv("TINDREL_TERRAIN_TIMERS");
    env_switches_reread();
}

TEST(TerrainBuildThreaded, MoreSectorsThanTheCacheFanOutWithoutAConflict)
{
    workpool_set_workers(8);
    gf_reset();
    gf_terrain_reset();
    terrain_native_cache_reset();
    terrain_native_build_reset_for_tests();
    terrain_inter_active = false;
    tb_level();
    // 654 sectors of one HP quad each, as many as level 10 shows; the cache keeps 511.
    const uint32_t count = 654;
    std::vector<uint32_t> addr;
    // A 2 x 2 grid has a single cell, which the one quad fills. At least 654 - 511 = 143 sectors
    // can't have a slot at the same time as the others.
    for (uint32_t i = 0; i < count; i++)
        addr.push_back(gf_terrain_sector(tb_sector(1000 + 5 * i, 100, 0, 1, 0, 2)));
    gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < count; i++)
        gf_terrain_visibility(i, 0xFF);

    TerrainBuildStats st;
    const auto serial = build_with(1, &st);
    EXPECT_EQ(st.visible, count);
    // The first pass starts from the cache as the serial build left it, the second from the state
    // a fanned-out build left.
    for (int pass = 0; pass < 2; pass++) {
        const auto fanned = build_with(0, &st);
        EXPECT_EQ(st.conflicts, 0u) << pass;
        EXPECT_EQ(st.fanned, 1u) << pass;
        // More than one walk shows that the parallel pass was split, with records walked before
        // later lookups reuse their slots.
        EXPECT_GT(st.walks, 1u) << pass;
        expect_same(serial, fanned, pass ? "second parallel build" : "first parallel build");
    }
    unsetenv("TINDREL_TERRAIN_TIMERS");
    env_switches_reread();
}

} // namespace
