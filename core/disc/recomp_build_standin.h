// core/disc/recomp_build_standin.h: the first-boot module build, until it exists: no build is
// possible, so the attach reports "could not be rebuilt".
#pragma once

// Builds the game module at module_path from the disc. 0 for a linked module; -1 here.
int kelto1_recomp_build_module(const char *disc, const char *module_path);
