// The terrain's diagnostics on a guest level: the face dump once per table and count, the
// vertex-hash census (empty and after a hashed lookup), the visibility census line and the comma
// list with its cut.
#include "core/host/base/env_switches.h"
#include "core/native/paths/terrain/terrain_cache.h"
#include "core/native/paths/verify/terrain_diag.h"
#include "core/native/paths/terrain/terrain_driver.h"
#include "core/runtime/vbl.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>

namespace {

// The smallest sector with both levels: three vertices and one face each. The LP and HP
// coordinates differ, 1 to 9 against 10 to 18, so a dump that mixed up the two lists would show
// it.
GfTerrainSector small_sector(void)
{
    GfTerrainSector s = {};
    s.radius = 100;
    s.lp_vertices = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    s.lp_colours = {0x102030u};
    s.lp_faces = {{{0, 1, 2, 2}, {0, 0, 0, 0}, 3, 0, 1, 0, 0}};
    s.hp_vertices = {{10, 11, 12}, {13, 14, 15}, {16, 17, 18}};
    s.hp_colours_a = {0x1u};
    s.hp_colours_b = {0x2u};
    GfHpFace f = {};
    // The last two corners share vertex 2, as in the LP face, so each four-corner face is really a
    // triangle.
    f.v[0] = 0, f.v[1] = 1, f.v[2] = f.v[3] = 2;
    f.texture = 0xFF;
    s.hp_faces = {f};
    s.hp_offset_words = -1;
    return s;
}

// Works on the caches and diagnostics directly, without a frame build. Frame 321 is the number the
// census lines have to show.
class TerrainDiag : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        terrain_native_cache_reset();
        terrain_native_diag_reset_for_tests();
        terrain_native_driver_reset_for_tests();
        unsetenv("TINDREL_TERRAIN_VHASH_CENSUS");
        env_switches_reread();
        tindrel_frame = 321;
    }
    void TearDown() override
    {
        unsetenv("TINDREL_TERRAIN_VHASH_CENSUS");
        env_switches_reread();
        terrain_native_cache_reset();
    }
    static bool has(const std::string &text, const std::string &what)
    {
        return text.find(what) != std::string::npos;
    }
};

TEST_F(TerrainDiag, TheFaceDumpPrintsOncePerTableAndCount)
{
    const uint32_t sector = gf_terrain_sector(small_sector());
    // The second entry is zero, an empty place in the table, and is used when the dump is asked
    // for two sectors.
    const uint32_t table = gf_terrain_sector_table({sector, 0});
    CPUState *cpu = gf_cpu();
    std::string out = test_capture_stderr([&] { terrain_native_face_dump(cpu, table, 1); });
    EXPECT_TRUE(has(out, "[fc-hdr] level=")) << out;
    EXPECT_TRUE(has(out, " sectors=1\n")) << out;
    EXPECT_TRUE(has(out, "[fc-sec] s=0 flags=0000 rad=100 nLpV=3 nLpF=1 nHpV=3 nHpF=1\n")) << out;
    EXPECT_TRUE(has(out, "[fc-lpv] s=0 1,2,3 4,5,6 7,8,9\n")) << out;
    EXPECT_TRUE(has(out, "[fc-hpv] s=0 10,11,12 13,14,15 16,17,18\n")) << out;
    EXPECT_TRUE(has(out, "[fc-lpf] s=0 f=0 a=3 b=")) << out;
    EXPECT_TRUE(has(out, " i=0,1,2,2\n")) << out;
    EXPECT_TRUE(has(out, "[fc-hpf] s=0 f=0 ")) << out;

    out = test_capture_stderr([&] { terrain_native_face_dump(cpu, table, 1); });
    EXPECT_EQ(out, "") << "the same table and count";
    // The count is part of what the dump remembers: the same table with 2 instead of 1 prints
    // again, and the empty second entry raises the header's number without a line of its own.
    out = test_capture_stderr([&] { terrain_native_face_dump(cpu, table, 2); });
    EXPECT_TRUE(has(out, " sectors=2\n")) << out;
    EXPECT_EQ(out.find("[fc-sec] s=1"), std::string::npos) << "an empty entry prints nothing";
}

TEST_F(TerrainDiag, TheVertexHashCensus)
{
    setenv("TINDREL_TERRAIN_VHASH_CENSUS", "1", 1);
    env_switches_reread();
    std::string out = test_capture_stderr([] { terrain_native_vhash_census(); });
    // With no lookup made there is nothing to report, and the census stays silent instead of
    // printing zeros.
    EXPECT_EQ(out, "") << "nothing hashed";
    TerrainCacheStats st;
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.vhash_hashed, 0u);
    EXPECT_EQ(st.vhash_count, 0u);

    const uint32_t sector = gf_terrain_sector(small_sector());
    const uint32_t table = gf_terrain_sector_table({sector});
    CPUState *cpu = gf_cpu();
    // The first lookup fills the cache and is not hashed. The two after it find the entry and are
    // hashed, which makes hashed=2.
    terrain_native_sector_lookup(cpu, sector, 0, 0, 0, 0, table, 1);
    terrain_native_sector_lookup(cpu, sector, 0, 0, 0, 0, table, 1); // a hit: hashed
    // Changes the first LP vertex from 1,2,3 to 2,2,3 in guest memory, behind the cache's back.
    // The next lookup hashes a different value, which makes moved=1, and the line names sector 0.
    gf_write32(sector + 28, gf_terrain_vertex_word({2, 2, 3}));      // the vertex moves
    terrain_native_sector_lookup(cpu, sector, 0, 0, 0, 0, table, 1);
    out = test_capture_stderr([] { terrain_native_vhash_census(); });
    EXPECT_EQ(out, "[vhash] frame=321 hashed=2 moved=1 0\n");
    // Printing also empties the counters, so the following census starts from zero.
    terrain_native_cache_stats(&st);
    EXPECT_EQ(st.vhash_hashed, 0u) << "printed and cleared";
    EXPECT_EQ(st.vhash_changes, 0u);
    EXPECT_EQ(st.vhash_count, 0u);
}

TEST_F(TerrainDiag, TheVisibilityCensusComparesTheCandidates)
{
    for (uint32_t i : {0u, 2u, 3u})
        gf_terrain_visibility(i, 0xFF);
    // Visible are 0, 2 and 3. Of these the candidates lack sector 2, hence
    // missingFromCandidates=1. Candidate 1 is hidden and 2000 lies far beyond the four sectors;
    // neither adds to the visible or the missing count.
    const uint16_t candidates[] = {0, 1, 3, 2000};
    const std::string out = test_capture_stderr(
        [&] { terrain_native_vis_census(gf_cpu(), 4, 5, 7, candidates, 4, 4, 1); });
    EXPECT_EQ(out, "[terrain-vis] frame=321 group=5 occCnt=7 candidates=4  vis4:3=3 "
                   "missingFromCandidates=1  n=4 (sectors=4 ws=1)\n");
    EXPECT_TRUE(terrain_native_vis_census_printed());
}

// The text is cut wherever the buffer ends, even in the middle of a pair, with one byte kept for
// the ending zero. Size 7 holds six characters, "1,2,3,", and size 12 holds eleven, "1/10,2/20,3".
// Size 1 has room for the zero alone.
TEST_F(TerrainDiag, TheListFormatAndItsCut)
{
    uint32_t v[15], w[15];
    for (uint32_t i = 0; i < 15; i++) {
        v[i] = i + 1;
        w[i] = 10 * (i + 1);
    }
    const struct {
        size_t size;
        bool pairs;
        const char *want;
    } cases[] = {
        {64, false, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
        {7, false, "1,2,3,"},
        {6, false, "1,2,3"},
        {12, true, "1/10,2/20,3"},
        {1, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.want);
        char buf[64];
        // Filled with a visible letter, so that a missing ending zero would show up as trailing x
        // characters in the comparison.
        memset(buf, 'x', sizeof buf);
        terrain_native_list_format(buf, c.size, v, c.pairs ? w : nullptr);
        EXPECT_STREQ(buf, c.want);
    }
}

} // namespace
