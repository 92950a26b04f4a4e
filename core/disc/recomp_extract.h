// core/disc/recomp_extract.h: copies the recompiler's inputs out of the disc image: the boot
// executable as "PSX.EXE" and the code overlays carved from the WAD (first sector at LBA 37)
// as "<name>.ovl".
#pragma once
#include <string>

enum { EXTRACT_WAD_LBA = 37, EXTRACT_LEVEL_OVERLAYS = 36, EXTRACT_CREDITS_ENTRY = 648 };

// The level id of the i-th level overlay (0..35): 10-15, 20-25, ..., 60-65.
int extract_level_id(int i);
// 0 when the boot executable and every overlay with data were written, -1 otherwise.
int extract_recomp_inputs(const char *disc, const char *out_dir);
// Whether the disc's WAD holds the credits overlay: 1 yes, 0 its entry is empty, -1 the disc
// or its WAD cannot be read. Logs nothing.
int extract_wad_has_credits(const char *disc);
