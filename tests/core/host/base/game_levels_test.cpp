// The game's level ids and indexes: either side of every world's six levels, the free slot,
// the homeworlds, and the round trip over all 36 indexes.
#include "core/host/base/game_levels.h"
#include <gtest/gtest.h>

TEST(GameLevels, IdsIndexesAndRetail)
{
    const struct {
        int32_t id, index, retail, homeworld;
    } rows[] = {
        {-1, -1, 0, 0},  {0, -1, 0, 1},  {9, -1, 0, 0},  {10, 0, 1, 1},   {15, 5, 1, 0},
        {16, -1, 0, 0},  {19, -1, 0, 0}, {20, 6, 1, 1},  {25, 11, 1, 0},  {26, -1, 0, 0},
        {45, 23, 1, 0},  {59, -1, 0, 0}, {60, 30, 1, 1}, {64, 34, 1, 0},  {65, 35, 0, 0},
        {66, -1, 0, 0},  {70, -1, 0, 1}, {1000, -1, 0, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(kelto_level_index(r.id), r.index);
        EXPECT_EQ(kelto_level_is_retail(r.id), r.retail);
        EXPECT_EQ(kelto_level_is_homeworld(r.id), r.homeworld);
    }
    for (int32_t i = 0; i < KELTO_LEVELS; i++) EXPECT_EQ(kelto_level_index(kelto_level_id(i)), i) << i;
    EXPECT_EQ(kelto_level_id(-1), -1);
    EXPECT_EQ(kelto_level_id(36), -1);
    EXPECT_EQ(kelto_level_id(KELTO_SLOT_INDEX), KELTO_SLOT_LEVEL);
}
