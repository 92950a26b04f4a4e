// core/disc/recomp_build_standin.cpp: see recomp_build_standin.h.
#include "core/disc/recomp_build_standin.h"

// Fails at once without reading disc or module_path, even null.
int kelto1_recomp_build_module(const char *disc, const char *module_path) { return -1; }
