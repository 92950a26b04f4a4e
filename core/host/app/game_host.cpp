// core/host/app/game_host.cpp: the game's level and cutscene names.
#include "core/host/app/game_host.h"
#include "core/host/base/game_levels.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"

// Levels are numbered by world (tens 1..6) and level in it (units 0..5): the WAD's 36 level
// slots as the skip-to-level drive finds them. Any other number, 0 among them, names no level
// and would fast-forward until the drive gives up (or, for 0, be taken without a word).
int kelto_parse_level(const char *text)
{
    const int level = levelwarp_parse_level(text);
    if (level < 0) return level;
    return level > 0 && kelto_level_index(level) >= 0 ? level : -1;
}
int kelto_parse_cutscene(const char *text) { return credits_skip_parse(text); }
