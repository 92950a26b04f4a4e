// core/host/app/mods_host.h: the options the mod system takes, as its request record.
#pragma once
#include "core/host/settings/cli.h"
#include "core/mods/mod_select.h"

// The request for this run's options (pointers into *o; the game's own id).
ModsRequest host_mods_request(const HostOptions *o);
