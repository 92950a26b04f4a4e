// core/host/base/game_levels.cpp: see game_levels.h.
#include "core/host/base/game_levels.h"

// Converts between level ids and dense table indexes, refusing bad input with -1: id 23 gives 3 +
// 12 - 6 = 9, and index 9 gives 10 + 10 + 3 = 23.
int32_t kelto_level_index(int32_t id)
{
    if (id < KELTO_FIRST_LEVEL || id > KELTO_SLOT_LEVEL || id % 10 > 5) return -1;
    return id % 10 + 6 * (id / 10) - 6;
}

int32_t kelto_level_id(int32_t index)
{
    if (index < 0 || index >= KELTO_LEVELS) return -1;
    return 10 * (index / 6) + KELTO_FIRST_LEVEL + index % 6;
}

int kelto_level_is_retail(int32_t id)
{
    return id != KELTO_SLOT_LEVEL && kelto_level_index(id) >= 0;
}

// No range check here: 0 and 70 also give 1.
int kelto_level_is_homeworld(int32_t id)
{
    return id % 10 == 0;
}
