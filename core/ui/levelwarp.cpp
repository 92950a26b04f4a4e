// core/ui/levelwarp.cpp: the level table and level-name resolution.
#include "core/ui/levelwarp.h"
#include "core/ui/named_value.h"
#include <cstddef>

struct LevelAlias {
    const char *slug;
    int32_t level_id;
};

// The level and alias tables are the game's own content, which the program does not carry:
// both are empty, so levels are chosen by number.
static const LevelTableRow *const LEVELS = nullptr;
static const size_t LEVEL_COUNT = 0;
static const LevelAlias *const ALIASES = nullptr;
static const size_t ALIAS_COUNT = 0;

static_assert(sizeof(LevelTableRow) == 24 && offsetof(LevelTableRow, level_id) == 16,
              "level rows are described to the named-value lookup by these offsets");

int levelwarp_parse_level(const char *text)
{
    const NamedTable levels = {LEVELS, sizeof(LevelTableRow), LEVEL_COUNT,
                               offsetof(LevelTableRow, slug), offsetof(LevelTableRow, level_id)};
    const NamedTable aliases = {ALIASES, sizeof(LevelAlias), ALIAS_COUNT,
                                offsetof(LevelAlias, slug), offsetof(LevelAlias, level_id)};
    return named_value_parse(text, "level", &levels, &aliases, NAMED_ACCEPT_ANY_NUMBER);
}

const LevelTableRow *levelwarp_level_table(size_t *out_count)
{
    if (out_count) *out_count = LEVEL_COUNT;
    return LEVELS;
}
