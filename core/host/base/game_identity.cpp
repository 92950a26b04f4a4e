// core/host/base/game_identity.cpp: the game's identity.
#include "core/host/base/game_identity.h"

// Returns fixed identity strings with static lifetime, so callers must never free them.
const char *kelto_game_id(void)
{
    return "kelto-1";
}
const char *kelto_game_title(void)
{
    return "Keltovar";
}
const char *kelto_disc_serial(void)
{
    return "KLTV_506.13";
}
