// core/host/app/mods_host.h: the options the mod system takes, as its request record, and the
// tables through which the runtime and the mods' services reach each other.
#pragma once
#include "core/host/settings/cli.h"
#include "core/mods/mod_select.h"

// The request for this run's options (pointers into *o; the game's own id).
ModsRequest host_mods_request(const HostOptions *o);
// Registers the mod system's entries in the runtime's tables (the mod-set tag for cards and
// savestates, the running override for the crash report, the generation and the run-ahead and
// rewind gates) and the input layer's pads as the mods' host services. Boot, once.
void host_mods_install_tables(void);
// Installs "recomp/manifest/sdk_symbols.txt" beside the program as the SDK symbol table (no
// file: no table). Start-up.
void host_mods_install_sdk_symbols(void);
