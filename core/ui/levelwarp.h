// core/ui/levelwarp.h: level warp. For now the level table and the level-name resolver that
// --skip-to-level and mods use.
#pragma once
#include <cstddef>
#include <cstdint>

// One row of the game's level table; the level id is homeworld * 10 + index within it.
struct LevelTableRow {
    const char *slug;
    const char *title;
    int32_t level_id;
};

// A level number (any number is accepted) or a slug of the level or alias table; -1 after
// printing "valid level names:" and the table to stderr.
int levelwarp_parse_level(const char *text);
// The level table and its row count.
const LevelTableRow *levelwarp_level_table(size_t *out_count);
