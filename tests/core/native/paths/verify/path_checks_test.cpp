// The paths' check tables: the verification library fills every entry of all three (an entry
// added to a table but not to the install would leave that check silently idle), a null table
// or entry keeps the idle one, and the idle entries are safe to call and answer "off".
#include "core/native/paths/hero/hero_checks.h"
#include "core/native/paths/moby/moby_checks.h"
#include "core/native/paths/terrain/terrain_checks.h"
#include "core/native/paths/verify/path_checks.h"
#include <gtest/gtest.h>
#include <cstring>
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

} // namespace
