// core/host/app/game_host.cpp: the game's level and cutscene names.
#include "core/host/app/game_host.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"

int kelto_parse_level(const char *text) { return levelwarp_parse_level(text); }
int kelto_parse_cutscene(const char *text) { return credits_skip_parse(text); }
