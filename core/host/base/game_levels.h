// core/host/base/game_levels.h: the game's level ids and their table indexes. The game numbers
// its 36 levels 10-15, 20-25, ..., 60-65; id 65 (index 35) is the free slot the game never uses
// and custom levels borrow. Every caller that turns an id into an index goes through here, so
// an id such as 16, whose formula lands on another level's index, is refused alike. Any thread.
#pragma once
#include <cstdint>

enum {
    KELTO_LEVELS = 36,
    KELTO_FIRST_LEVEL = 10,
    KELTO_SLOT_LEVEL = 65,
    KELTO_SLOT_INDEX = 35,
    KELTO_EGG_ROWS = 18, // the game's egg totals have a row only for the first 18 indexes
};

// The table index 0..35 of a level id, or -1 for an id that names no level.
int32_t kelto_level_index(int32_t id);
// The level id of a table index 0..35, or -1.
int32_t kelto_level_id(int32_t index);
// 1 for the 35 levels the game plays (every level id but the free slot), else 0.
int kelto_level_is_retail(int32_t id);
// 1 for an id that is a multiple of 10 (a homeworld: 10, 20, ... 60), else 0; the warp writes
// the opposite into the game's homeworld flag.
int kelto_level_is_homeworld(int32_t id);
