// The paths' check tables: the verification library fills every entry of all three (an entry
// added to a table but not to the install would leave that check silently idle), a null table
// or entry keeps the idle one, the idle entries are safe to call and answer "off", and a
// terrain build with diagnostics switched on draws the same triangles with the idle table.
#include "core/host/base/env_switches.h"
#include "core/native/paths/hero/hero_checks.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/terrain/terrain_anim.h"
#include "core/native/paths/terrain/terrain_build.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/verify/path_checks.h"
#include "core/native/paths/verify/terrain_diag_build.h"
#include "core/native/paths/verify/terrain_diag_emit.h"
#include "tests/core/native/paths/terrain/terrain_build_fixture.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every table is a record of function pointers only: its entries as words.
template <typename Ops> std::vector<uintptr_t> entries(const Ops &ops)
{
    static_assert(sizeof(Ops) % sizeof(uintptr_t) == 0, "a table holds only function pointers");
    std::vector<uintptr_t> words(sizeof(Ops) / sizeof(uintptr_t));
    memcpy(words.data(), &ops, sizeof(Ops));
    return words;
}

template <typename Ops>
void expect_all_filled(const char *what, const Ops &(*table)(void), void (*set)(const Ops *))
{
    SCOPED_TRACE(what);
    set(nullptr);
    const std::vector<uintptr_t> idle = entries(table());
    path_checks_install();
    const std::vector<uintptr_t> filled = entries(table());
    for (size_t i = 0; i < idle.size(); i++) {
        EXPECT_NE(idle[i], 0u) << "idle entry " << i << " is null";
        EXPECT_NE(filled[i], idle[i]) << "entry " << i << " left idle by the install";
    }
    set(nullptr);
    EXPECT_EQ(entries(table()), idle) << "a null table restores the idle one";
}

TEST(PathChecks, InstallFillsEveryEntry)
{
    expect_all_filled<HeroCheckOps>("hero", hero_checks, hero_checks_set_ops);
    expect_all_filled<MobyCheckOps>("moby", moby_checks, moby_checks_set_ops);
    expect_all_filled<TerrainCheckOps>("terrain", terrain_checks, terrain_checks_set_ops);
}

TEST(PathChecks, NullEntryKeepsTheIdleOne)
{
    terrain_checks_set_ops(nullptr);
    const std::vector<uintptr_t> idle = entries(terrain_checks());
    TerrainCheckOps partial{};
    partial.terrain_native_diag_emit_mask = [](uint32_t, int, int, uint32_t) -> uint32_t {
        return TERRAIN_DIAG_FARDBG;
    };
    terrain_checks_set_ops(&partial);
    EXPECT_EQ(terrain_checks().terrain_native_diag_emit_mask(1, 0, 0, 0), TERRAIN_DIAG_FARDBG);
    const std::vector<uintptr_t> now = entries(terrain_checks());
    size_t changed = 0;
    for (size_t i = 0; i < idle.size(); i++) changed += now[i] != idle[i];
    EXPECT_EQ(changed, 1u);
    terrain_checks_set_ops(nullptr);
}

// Without the library the paths ask and get "off": no switch, no mask, no census, no timer, an
// empty text where a line formats a list.
TEST(PathChecks, IdleEntriesAnswerOff)
{
    hero_checks_set_ops(nullptr);
    moby_checks_set_ops(nullptr);
    terrain_checks_set_ops(nullptr);
    EXPECT_EQ(hero_checks().kelto_verify_enabled(), 0);
    EXPECT_EQ(hero_checks().player_verify_enabled(), 0);
    EXPECT_EQ(moby_checks().moby_native_diag_traced(0xFFFF), 0);
    const TerrainCheckOps &t = terrain_checks();
    EXPECT_EQ(t.terrain_native_diag_emit_mask(1000, 1, 1, 100), 0u);
    EXPECT_EQ(t.terrain_native_diag_facemap_begin(1000), 0);
    EXPECT_EQ(t.terrain_native_diag_timers_on(), 0);
    EXPECT_EQ(t.terrain_native_diag_now_us(), 0);
    std::atomic<uint32_t> *count = nullptr;
    EXPECT_EQ(t.terrain_native_diag_census_arm(1000, &count), nullptr);
    EXPECT_EQ(count, nullptr);
    char text[8] = "stale";
    const uint32_t values[15] = {1, 2, 3};
    t.terrain_native_list_format(text, sizeof text, values, nullptr);
    EXPECT_STREQ(text, "");
    t.terrain_native_list_format(text, 0, values, nullptr); // a zero size writes nothing
}

struct BuildRun {
    std::vector<TerrainTri> tris;
    std::string out;
};

// One frame build of a near and a far sector; idle: the tables emptied after the fixture's
// reset filled them.
BuildRun build_level(bool idle)
{
    gf_reset();
    gf_terrain_reset();
    terrain_native_cache_reset();
    terrain_native_build_reset_for_tests();
    terrain_native_diag_build_reset_for_tests();
    terrain_native_diag_emit_reset_for_tests();
    terrain_inter_active = false;
    tb_level();
    std::vector<uint32_t> addr = {gf_terrain_sector(tb_sector(1000, 100, 4, 4)),
                                  gf_terrain_sector(tb_sector(6000, 100, 4, 4))};
    gf_terrain_sector_table(addr);
    for (uint32_t i = 0; i < addr.size(); i++)
        gf_terrain_visibility(i, 0xFF);
    if (idle) terrain_checks_set_ops(nullptr);
    BuildRun r;
    r.out = test_capture_stderr([] { terrain_native_build(gf_cpu(), 0); });
    uint32_t n = 0;
    const TerrainTri *t = terrain_native_tris(&n);
    r.tris.assign(t, t + n);
    return r;
}

TEST(PathChecks, TerrainDrawsTheSameWithoutTheLibrary)
{
    const char *const SWITCHES[] = {"TINDREL_TERRAIN_NEARCEN", "TINDREL_TERRAIN_TIMERS",
                                    "TINDREL_TERRAIN_FARDBG"};
    for (const char *sw : SWITCHES)
        setenv(sw, "1", 1);
    env_switches_reread();
    const BuildRun with = build_level(false), without = build_level(true);
    for (const char *sw : SWITCHES)
        unsetenv(sw);
    env_switches_reread();
    terrain_native_cache_reset();
    terrain_native_build_reset_for_tests();
    terrain_native_diag_build_reset_for_tests();
    terrain_native_diag_emit_reset_for_tests();
    path_checks_install();

    EXPECT_NE(with.out.find("[nearcen]"), std::string::npos) << with.out;
    EXPECT_NE(with.out.find("[fardbg-face]"), std::string::npos) << with.out;
    EXPECT_EQ(without.out.find("[nearcen]"), std::string::npos) << without.out;
    EXPECT_EQ(without.out.find("[fardbg-face]"), std::string::npos) << without.out;
    ASSERT_GT(with.tris.size(), 0u);
    ASSERT_EQ(with.tris.size(), without.tris.size());
    for (size_t i = 0; i < with.tris.size(); i++) {
        SCOPED_TRACE("triangle " + std::to_string(i));
        const TerrainTri &a = with.tris[i], &b = without.tris[i];
        EXPECT_EQ(memcmp(a.x, b.x, sizeof a.x), 0);
        EXPECT_EQ(memcmp(a.y, b.y, sizeof a.y), 0);
        EXPECT_EQ(memcmp(a.z, b.z, sizeof a.z), 0);
        EXPECT_EQ(memcmp(a.rgb, b.rgb, sizeof a.rgb), 0);
        EXPECT_EQ(memcmp(a.u, b.u, sizeof a.u), 0);
        EXPECT_EQ(memcmp(a.v, b.v, sizeof a.v), 0);
        EXPECT_EQ(a.sector, b.sector);
        EXPECT_EQ(a.face, b.face);
        EXPECT_EQ(a.lp_flag, b.lp_flag);
        EXPECT_EQ(a.depth, b.depth);
        EXPECT_EQ(a.flags, b.flags);
    }
}

} // namespace
