// The free camera's terrain poses over sectors of known extents in a real guest RAM image: the
// sweep corners and their yaw, the top-down height against a fit worked out by hand, the
// projection distance without H, the 30,000 clamp, and the tables that give no pose.
#include "core/native/game_profile.h"
#include "core/native/paths/terrain/terrain_pose.h"
#include "tests/support/guest_fixture.h"
#include "tests/support/guest_fixture_terrain.h"
#include "tests/support/test_env.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

namespace {

GfTerrainSector sector_at(uint32_t ox, uint32_t oy, std::vector<GfTerrainVertex> lp,
                          std::vector<GfTerrainVertex> hp = {})
{
    GfTerrainSector s = {};
    s.radius = 500;
    s.origin_x = ox;
    s.origin_y = oy;
    s.lp_vertices = std::move(lp);
    s.hp_vertices = std::move(hp);
    s.hp_offset_words = -1;
    return s;
}

class TerrainPose : public ::testing::Test {
  protected:
    void SetUp() override
    {
        gf_reset();
        gf_terrain_reset();
        gf_gte_screen(256 << 16, 120 << 16, 300);
    }
    // X 1000..1300, Y 2000..2100, highest z 20 (an HP vertex of the second sector).
    void known_level()
    {
        gf_terrain_sector_table(
            {gf_terrain_sector(sector_at(1000, 2000, {{0, 0, 0}, {100, 50, 10}})), 0,
             gf_terrain_sector(sector_at(1200, 2000, {{0, 0, 5}}, {{100, 100, 20}}))});
    }
};

TEST_F(TerrainPose, SweepCorners)
{
    known_level();
    // Centre (1150, 2050), 30% of the extent: 90 across, 30 along y; 64 above z 20.
    const struct {
        int32_t n;
        int32_t x, y, yaw;
    } cases[] = {
        {0, 1060 * 16, 2020 * 16, 0},    {1, 1240 * 16, 2020 * 16, 1024},
        {2, 1240 * 16, 2080 * 16, 2048}, {3, 1060 * 16, 2080 * 16, -1024},
        {4, 1060 * 16, 2020 * 16, 0},    {-1, 1060 * 16, 2080 * 16, -1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        FreecamPose p = {1, 2, 3, 4, 5};
        ASSERT_EQ(terrain_native_sweep_pose(gf_cpu(), c.n, &p), 1);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.z, (64 + 20) * 16);
        EXPECT_EQ(p.yaw, c.yaw);
        EXPECT_EQ(p.pitch, 0);
    }
}

TEST_F(TerrainPose, TopDownHeightFitsTheLevelWithTwoPercentToSpare)
{
    known_level();
    const struct {
        const char *what;
        uint16_t h;
        double fit; // the highest vertex's reach: 150 off the centre in x at the distance
    } cases[] = {
        {"H 300", 300, 150.0 * 300 / 244 + 20},
        {"H 0 takes 400", 0, 150.0 * 400 / 244 + 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gf_gte_screen(256 << 16, 120 << 16, c.h);
        FreecamPose p = {};
        std::string err;
        err = test_capture_stderr([&] { ASSERT_EQ(terrain_native_topdown_pose(gf_cpu(), &p), 1); });
        EXPECT_EQ(err, "");
        EXPECT_EQ(p.x, 1150 * 16);
        EXPECT_EQ(p.y, 2050 * 16);
        EXPECT_EQ(p.z, (int32_t)(1.02 * c.fit * 16));
        EXPECT_EQ(p.yaw, 0);
        EXPECT_EQ(p.pitch, 992);
    }
}

TEST_F(TerrainPose, TooWideALevelIsClampedWithALine)
{
    // 20,000 units along y: 10,000 off the centre needs 30,000 at H 300, 30,600 with the margin.
    gf_terrain_sector_table({gf_terrain_sector(sector_at(0, 0, {{0, 0, 0}})),
                             gf_terrain_sector(sector_at(0, 20000, {{0, 0, 0}}))});
    FreecamPose p = {};
    const std::string err =
        test_capture_stderr([&] { EXPECT_EQ(terrain_native_topdown_pose(gf_cpu(), &p), 1); });
    EXPECT_EQ(err, "[terrain] topdown pose height clamped (30600 -> 30000 world/16): level too "
                   "wide for the .s frustum ceiling \u2014 edges may crop\n");
    EXPECT_EQ(p.z, 480000);
    EXPECT_EQ(p.y, 10000 * 16);
}

TEST_F(TerrainPose, NoTerrainGivesNoPose)
{
    const GameProfile &gp = game_profile();
    const struct {
        const char *what;
        bool table;
        uint32_t count;
        bool sectors;
    } cases[] = {
        {"no table", false, 2, true},
        {"count 0", true, 0, true},
        {"count 1025", true, 1025, true},
        {"only null pointers", true, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.sectors)
            known_level();
        else
            gf_terrain_sector_table({0, 0});
        if (!c.table) gf_write32(gp.terrain_sectors, 0);
        gf_write32(gp.terrain_sector_count, c.count);
        const FreecamPose before = {11, 22, 33, 44, 55};
        FreecamPose p = before;
        EXPECT_EQ(terrain_native_sweep_pose(gf_cpu(), 0, &p), 0);
        EXPECT_EQ(terrain_native_topdown_pose(gf_cpu(), &p), 0);
        EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    }
}

} // namespace
