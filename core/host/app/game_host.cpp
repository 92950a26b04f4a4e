// core/host/app/game_host.cpp: the game's identity.
#include "core/host/app/game_host.h"
#include "core/ui/credits_skip.h"
#include "core/ui/levelwarp.h"

const char *kelto_game_id(void) { return "kelto-1"; }
const char *kelto_game_title(void) { return "Keltovar"; }
const char *kelto_disc_serial(void) { return "KLTV_506.13"; }

int kelto_parse_level(const char *text) { return levelwarp_parse_level(text); }
int kelto_parse_cutscene(const char *text) { return credits_skip_parse(text); }
