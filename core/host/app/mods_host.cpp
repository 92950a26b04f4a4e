// core/host/app/mods_host.cpp: the mod system's request from the options record.
#include "core/host/app/mods_host.h"
#include "core/host/app/game_host.h"

ModsRequest host_mods_request(const HostOptions *o)
{
    ModsRequest r = {};
    r.mods_dir = o->mods_dir;
    r.mods = o->mods;
    r.headless = o->headless;
    r.game_id = kelto_game_id();
    return r;
}
