// core/disc/recomp_extract.h: copies the recompiler's inputs out of the disc image: the boot
// executable as "PSX.EXE" and the code overlays carved from the WAD as "<name>.ovl", a level's
// named by its level id ("level_10").
#pragma once
#include "core/host/base/game_addresses.h"
#include "core/host/base/game_levels.h"
#include <string>

enum {
    EXTRACT_WAD_LBA = kelto_wad_info.first_sector,
    EXTRACT_LEVEL_OVERLAYS = KELTO_LEVELS,
    EXTRACT_CREDITS_ENTRY = 648,
};

// 0 when the boot executable and every overlay with data were written, -1 otherwise.
int extract_recomp_inputs(const char *disc, const char *out_dir);
// Whether the disc's WAD holds the credits overlay: 1 yes, 0 its entry is empty, -1 the disc
// or its WAD cannot be read. Logs nothing.
int extract_wad_has_credits(const char *disc);
