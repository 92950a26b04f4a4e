// The terrain lookups of the game adapter: the fill-face search over injected tables (heap
// copies of their exact size, so a read past the last row trips the sanitizer), the unmasked
// key, the shipped rows, the art-fix colour and the level slug through the overlays' table.
#include "core/native/game_lookups.h"
#include "core/native/native_ui_services.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

class GameLookups : public ::testing::Test {
  protected:
    void TearDown() override
    {
        kelto_fill_face_set_table_for_test(nullptr, 0);
        kelto_artfix_set_table_for_test(nullptr, 0);
        native_ui_services_set_ops(nullptr);
    }
    // Installs a heap copy of exactly the rows given.
    void install(const std::vector<FillFaceRow> &rows)
    {
        table_ = std::make_unique<FillFaceRow[]>(rows.size());
        std::copy(rows.begin(), rows.end(), table_.get());
        kelto_fill_face_set_table_for_test(table_.get(), rows.size());
    }
    std::unique_ptr<FillFaceRow[]> table_;
};

TEST_F(GameLookups, FillFaceSearchFindsEveryRowAndNothingElse)
{
    // Tables of 1 to 9 rows put the first, middle and last row at every search depth.
    for (size_t n = 1; n <= 9; n++) {
        SCOPED_TRACE(n);
        std::vector<FillFaceRow> rows;
        for (size_t i = 0; i < n; i++)
            rows.push_back({10, uint16_t(5 * i + 1), 7});
        install(rows);
        for (const FillFaceRow &r : rows)
            EXPECT_EQ(kelto_fill_face_listed(r.level, r.sector, r.face), 1);
        EXPECT_EQ(kelto_fill_face_listed(10, 0, 0), 0);     // below the first row
        EXPECT_EQ(kelto_fill_face_listed(10, 2, 7), 0);     // between rows
        EXPECT_EQ(kelto_fill_face_listed(99, 255, 255), 0); // above the last row
    }
    install({});
    EXPECT_EQ(kelto_fill_face_listed(10, 1, 7), 0);
}

TEST_F(GameLookups, FillFaceKeyIsOredNotMasked)
{
    install({{10, 1, 5}, {20, 3, 0}, {61, 239, 7}});
    EXPECT_EQ(kelto_fill_face_listed(20, 2, 256), 1); // 256 lands in the sector bits
    EXPECT_EQ(kelto_fill_face_listed(20, 3, 0), 1);
    EXPECT_EQ(kelto_fill_face_listed(20, 2, 0), 0);
}

TEST_F(GameLookups, ShippedFillFaceRowIsFound)
{
    EXPECT_EQ(kelto_fill_face_listed(61, 239, 7), 1);
    EXPECT_EQ(kelto_fill_face_listed(61, 239, 8), 0);
    EXPECT_EQ(terrain_game_ops()->kelto_fill_face_listed(61, 239, 7), 1);
}

TEST_F(GameLookups, ArtFixColour)
{
    for (int face = 4; face <= 7; face++) {
        SCOPED_TRACE(face);
        uint32_t colour = 0x12345678;
        EXPECT_EQ(kelto_artfix_colour(11, 205, face, &colour), 1);
        EXPECT_EQ(colour, 0x00FF7F60u);
    }
    const struct {
        int32_t level, sector, face;
    } misses[] = {{11, 205, 8}, {11, 205, 3}, {11, 204, 4}, {12, 205, 4}, {-1, 205, 4}};
    for (const auto &m : misses) {
        SCOPED_TRACE(m.face);
        uint32_t colour = 0x12345678;
        EXPECT_EQ(kelto_artfix_colour(m.level, m.sector, m.face, &colour), 0);
        EXPECT_EQ(colour, 0x12345678u);
    }
    // The first equal row wins.
    const ArtFixRow rows[] = {{1, 2, 3, 0xAA}, {1, 2, 3, 0xBB}};
    kelto_artfix_set_table_for_test(rows, 2);
    uint32_t colour = 0;
    EXPECT_EQ(terrain_game_ops()->kelto_artfix_colour(1, 2, 3, &colour), 1);
    EXPECT_EQ(colour, 0xAAu);
}

const NativeLevelRow TEST_LEVELS[] = {{"sunny_beach", "Sunny Beach", 12},
                                      {"dark_hollow", "Dark Hollow", 61}};
const NativeLevelRow *test_levels(size_t *out_count)
{
    *out_count = 2;
    return TEST_LEVELS;
}

TEST_F(GameLookups, LevelDisplayName)
{
    char buf[32];
    kelto_level_display_name(61, buf, sizeof buf); // idle: no rows
    EXPECT_STREQ(buf, "level61");
    char small[4];
    kelto_level_display_name(61, small, sizeof small);
    EXPECT_STREQ(small, "lev");

    const NativeUiServices ui = {.levelwarp_level_table = test_levels};
    native_ui_services_set_ops(&ui);
    kelto_level_display_name(61, buf, sizeof buf);
    EXPECT_STREQ(buf, "dark_hollow");
    kelto_level_display_name(61, small, sizeof small);
    EXPECT_STREQ(small, "dar");
    terrain_game_ops()->kelto_level_display_name(13, buf, sizeof buf);
    EXPECT_STREQ(buf, "level13");
    kelto_level_display_name(7, nullptr, 0); // nothing to write into
}

TEST_F(GameLookups, TerrainOpsSlots)
{
    const TerrainGameOps *ops = terrain_game_ops();
    EXPECT_EQ(ops->portal_native_recent, nullptr);
    EXPECT_EQ(ops->portal_native_planes, nullptr);
    EXPECT_EQ(ops->terrain_native_plane_margin, nullptr);
    EXPECT_EQ(ops->kelto_fill_face_listed, &kelto_fill_face_listed);
    EXPECT_EQ(ops->kelto_level_display_name, &kelto_level_display_name);
    EXPECT_EQ(ops->kelto_artfix_colour, &kelto_artfix_colour);

    // The portal part's slots, as boot sets them.
    auto recent = []() { return true; };
    auto planes = [](CPUState *, const NativeCamera *, PortalPlane *, int) { return 3; };
    terrain_game_ops_set_portal(recent, planes);
    EXPECT_TRUE(ops->portal_native_recent());
    EXPECT_EQ(ops->portal_native_planes(nullptr, nullptr, nullptr, 0), 3);
    terrain_game_ops_set_portal(nullptr, nullptr);
    EXPECT_EQ(ops->portal_native_recent, nullptr);
}

} // namespace
